/*
 * Drives the fingerprint keys and modules that take APDUs. An FPKeyAPI holds one Profile, which
 * gives the class byte, the command of each operation, the delete and entry formats, feature
 * switches and the sensor-image method. It also holds one skf::LinkRow, which gives the transport
 * record, the cipher lookup and the send function. Each operation checks ready(), then the profile
 * switch (NOT_SUPPORTED when off), then its arguments, and sends through a fresh skf::Operation
 * built from the link, the transport and the SKF parser. Enrolment uses m_slots: enrollFP
 * snapshots the slot list before sending, and getEnrollFPState compares after the device reports
 * success.
 */
#include "FPAPI_Keys.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "BaseAPIEx.h"
#include "DefaultAPI.h"
#include "RecvParser_SKF.h"

namespace fpkey
{
namespace
{

using Form = Command::Form;

// Builders for the three Command forms. Fields that a form does not use stay zero or null.
constexpr Command header(uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0)
{
    return {Form::Header, ins, p1, p2, 0, nullptr};
}
constexpr Command withLe(uint8_t ins, uint8_t p1, uint8_t p2, uint16_t le)
{
    return {Form::Le, ins, p1, p2, le, nullptr};
}
constexpr Command withText(uint8_t ins, const char *text)
{
    return {Form::Text, ins, 0, 0, 0, text};
}

// Text commands send these bytes without the terminating NUL, because apduOf uses strlen;
// kEnrolText therefore goes out as 13 bytes.
constexpr const char kEnrolText[] = "u2f enroll fp";
constexpr const char kVerifyText[] = "u2f verify fp";
constexpr const char kDeleteText[] = "u2f delete fp";

// Profile of FPAPI_Key. Three commands carry text and two are empty. A single delete puts the slot
// in P1 with the delete text, and several records are sent one request each. One entry column is
// Entry::None, and images are polled.
constexpr Profile kKey = {
    0xFE, true,
    withText(0x71, kEnrolText), withLe(0x75, 0, 0, 1), withText(0x72, kVerifyText), withLe(0x75, 0, 0, 1),
    Command{}, header(0x10), withLe(0x76, 0x80, 0, 0), withText(0x73, kDeleteText), Command{},
    OneDelete::P1Text, ManyDelete::EachInTurn, Entry::SlotByte, Entry::None, false, false, false, false, false,
    Image::Polled, false};

// Profile of FPAPI_ModuleKey. Every command uses the Le form. A single delete sends P1 0x01 with
// the slot in P2 and the index as data. More than one record is ARGUMENTBAD, entries are
// Identifier32, and images come in blocks.
constexpr Profile kModuleKey = {
    0xFE, true,
    withLe(0x71, 0, 0, 0), withLe(0x75, 0, 0, 1), withLe(0x72, 0, 0, 0), withLe(0x75, 0, 0, 0),
    withLe(0x75, 0x01, 0, 0), withLe(0x74, 0, 0, 0), withLe(0x76, 0x80, 0, 0), withLe(0x73, 0, 0, 0), Command{},
    OneDelete::P2Byte, ManyDelete::ArgumentBad, Entry::Identifier32, Entry::Identifier32, false, false, false,
    false, false, Image::Blocks, true};

// SKF profiles share class byte 0x80 and differ only in listUserIdForData. A single delete sends
// the slot in P1 with no data, more than one record is NOT_SUPPORTED, and there is no sensor
// image.
constexpr Profile skfProfile(bool listUserIdForData)
{
    return {0x80, true,
            withLe(0xF1, 0, 0, 0), withLe(0xF5, 0, 0, 0), withLe(0xF2, 0, 0, 0), withLe(0xF5, 0, 0, 0),
            withLe(0xF5, 0x01, 0, 0), withLe(0xF4, 0, 0, 0), withLe(0xF6, 0x80, 0, 0), withLe(0xF3, 0, 0, 0),
            withLe(0x7F, 0, 0, 0),
            OneDelete::P1NoData, ManyDelete::NotSupported, Entry::SlotByte, Entry::SlotByte, listUserIdForData,
            true, true, true, true, Image::None, false};
}

constexpr Profile kSKFKey = skfProfile(true);
constexpr Profile kSKFOther = skfProfile(false);

// Clearing fullSet and verifyById makes enrolment, verification, lists, deletes and verify-by-id
// return NOT_SUPPORTED. abortFP, which checks no switch, still sends.
constexpr Profile abortOnly()
{
    Profile p = skfProfile(false);
    p.fullSet = false;
    p.verifyById = false;
    return p;
}
constexpr Profile kSKFAbortOnly = abortOnly();

// Link rows of the HID fingerprint keys (type byte C0) and of the abort-only
// SKF module (type byte D0 with the transport's channel).
template <class Record> std::unique_ptr<ProtocalParam> makeRecord(uint16_t)
{
    // nothrow: an allocation failure yields an empty pointer instead of an exception. The uint16_t
    // argument is unused.
    return std::unique_ptr<ProtocalParam>(new (std::nothrow) Record());
}
// For links without a channel, every exchange is sent plain.
CmdCryptParam *noCipher(void *)
{
    return nullptr;
}
// Reads the HID transport's current parameter at each exchange, so a channel set up after
// construction is used.
CmdCryptParam *hidChannel(void *transport)
{
    return static_cast<BaseAPIEx_HIDKey *>(transport)->m_curCryptParam;
}
// Casts the transport and record back to their HID types and sends with no control parameter.
CosRet throughHid(void *transport, void *handle, _cosDeviceContext *context, CmdCryptParam *crypt,
                  ProtocalParam *record, CmdSet *command, CmdSet *reply)
{
    return static_cast<BaseAPIEx_HIDKey *>(transport)->sendCommand(
        handle, context, crypt, nullptr, static_cast<ProtocalParam_HIDKey *>(record), command, reply);
}

constexpr uint64_t kHidMessage = 0xFFFF;

// Plain HID link, used by FPAPI_Key and FPAPI_ModuleKey for their ordinary commands.
const skf::LinkRow kHidKeyLink = {skf::Link::HIDKey, "FPAPI_Key", CmdSetId::UKeyEx, kHidMessage, kHidMessage,
                                  kHidMessage, makeRecord<ProtocalParam_HIDKey>, noCipher, throughHid};
// The same link with the transport's channel. FPAPI_Key uses it only for polled sensor images.
const skf::LinkRow kHidKeyImageLink = {skf::Link::HIDKey, "FPAPI_Key", CmdSetId::UKeyEx, kHidMessage,
                                       kHidMessage, kHidMessage, makeRecord<ProtocalParam_HIDKey>, hidChannel,
                                       throughHid};
// Link of the abort-only SKF module: its own HID record type, with the transport's channel.
const skf::LinkRow kHidSKFModuleLink = {skf::Link::HIDKey, "FPAPI_HIDMOSSKFModule", CmdSetId::UKeyEx,
                                        kHidMessage, kHidMessage, kHidMessage,
                                        makeRecord<ProtocalParam_HIDSKFKey>, hidChannel, throughHid};

// Applies the profile's class byte. The Le form asks for le reply bytes, the Text form sends the
// text as data, and Header or any other form sends only CLA, INS, P1 and P2.
skf::Apdu apduOf(uint8_t cla, const Command &c)
{
    switch (c.form) {
    case Form::Le:
        return skf::Apdu::expect(cla, c.ins, c.p1, c.p2, c.le);
    case Form::Text:
        return skf::Apdu::send(cla, c.ins, c.p1, c.p2, reinterpret_cast<const uint8_t *>(c.text),
                               std::strlen(c.text));
    default:
        return skf::Apdu::header(cla, c.ins, c.p1, c.p2);
    }
}

} // namespace
} // namespace fpkey

using namespace fpkey;

// The parser is allocated without throwing. On failure m_parser stays null, and every operation
// hands that to linkReady through ready().
FPKeyAPI::FPKeyAPI(BaseAPIEx *base, void *transport, const Profile &profile, const skf::LinkRow &link,
                   const skf::LinkRow *imageLink)
    : m_base(base), m_transport(transport), m_profile(profile), m_link(link), m_imageLink(imageLink),
      m_parser(new (std::nothrow) RecvParser_SKF()), m_clock(BaseAPIEx_SystemClock())
{
}

FPKeyAPI::~FPKeyAPI()
{
    delete m_parser;
}

CosRet FPKeyAPI::ready() const
{
    return linkReady(m_transport, m_parser);
}

CosRet FPKeyAPI::run(skf::Operation &op, void *handle, _cosDeviceContext *context, const Command &command,
                     bool wantData) const
{
    return op.exchange(handle, context, apduOf(m_profile.cla, command), wantData);
}

CosRet FPKeyAPI::send(void *handle, _cosDeviceContext *context, const Command &command) const
{
    // A one-shot command whose reply data is not wanted; each call gets its own Operation.
    skf::Operation op(m_link, m_transport, m_parser, 0);
    return run(op, handle, context, command, false);
}

CosRet FPKeyAPI::readState(skf::Operation &op, void *handle, _cosDeviceContext *context, const Command &command,
                           CosRet *state) const
{
    // An exchange failure returns before *state is touched. Otherwise fpkey::readState turns the
    // reply bytes into *state.
    const CosRet rc = run(op, handle, context, command, true);
    if (rc != CosRet::OK)
        return rc;
    return fpkey::readState(op.data(), op.dataLength(), state);
}

UserIdFill FPKeyAPI::userIdFill(void *handle, _cosDeviceContext *context, bool wanted)
{
    // Returns an empty function when the profile does not ask for user IDs. Otherwise, each time
    // it runs, the function fetches the key's user ID through its own getUserID exchange and
    // stores it in the record as data.
    if (!wanted)
        return nullptr;
    return [this, handle, context](_COSAPI_FPRecord &r) {
        uint8_t id[kIdentifierLength];
        CosRet rc = getUserID(handle, context, 0, id);
        if (rc == CosRet::OK)
            rc = static_cast<CosRet>(COSAPI_InitFPRecord_Data(&r, id, sizeof(id)));
        return rc;
    };
}

CosRet FPKeyAPI::enrollFP(void *handle, _cosDeviceContext *context, const _COSAPI_EnrollFPMessage *)
{
    CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.fullSet)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    // The message is ignored. The slot list is taken before the enrol command so that
    // getEnrollFPState can compare against it. A failed list fetch stops the enrolment with
    // nothing sent.
    rc = m_slots.before(
        [&](_COSAPI_FPRecord *records, uint64_t *count) { return getFPList(handle, context, records, count); });
    if (rc != CosRet::OK)
        return rc;
    return send(handle, context, m_profile.enrol);
}

CosRet FPKeyAPI::getEnrollFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *,
                                  _COSAPI_FPRecord *out)
{
    CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.fullSet)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    CosRet state = CosRet::OK;
    {
        skf::Operation op(m_link, m_transport, m_parser, 0);
        rc = readState(op, handle, context, m_profile.enrolState, &state);
    }
    if (rc != CosRet::OK)
        return rc;
    // A state other than OK, such as a wait or a device error, is returned as is, and no list is
    // read.
    if (state != CosRet::OK)
        return state;
    const FPSlotLists::Lister lister = [&](_COSAPI_FPRecord *records, uint64_t *count) {
        return getFPList(handle, context, records, count);
    };
    // Non-SKF profiles let m_slots.after fill out directly.
    if (!m_profile.skfEnrolOut)
        return m_slots.after(lister, out);

    // SKF profiles go through a local record. A caller whose out record is of data type gets the
    // user ID instead of the slot; any other caller gets a copy of the new slot record.
    _COSAPI_FPRecord local{};
    rc = m_slots.after(lister, &local);
    if (rc == CosRet::OK && out != nullptr) {
        if (out->type == COSAPI_FPDATA_DATA) {
            uint8_t id[kIdentifierLength];
            rc = getUserID(handle, context, 0, id);
            if (rc == CosRet::OK)
                rc = static_cast<CosRet>(COSAPI_InitFPRecord_Data(out, id, sizeof(id)));
        } else {
            // No new slot leaves `local` empty: `out` is emptied, ARGUMENTBAD.
            rc = static_cast<CosRet>(COSAPI_CopyFPRecord(out, &local));
        }
    }
    // local is freed on every path, failures included.
    COSAPI_FreeFPRecord(&local);
    return rc;
}

CosRet FPKeyAPI::verifyFP(void *handle, _cosDeviceContext *context, const _COSAPI_VerifyFPMessage *)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.fullSet)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    return send(handle, context, m_profile.verify);
}

CosRet FPKeyAPI::verifyFP(void *handle, _cosDeviceContext *context, uint16_t id)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.verifyById)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    // The id goes as two data bytes, high byte first: id 0x0102 sends 01 02. They are sent under
    // the verify command's INS, P1 and P2, whatever that command's form.
    const uint8_t data[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
    skf::Operation op(m_link, m_transport, m_parser, 0);
    return op.exchange(handle, context,
                       skf::Apdu::send(m_profile.cla, m_profile.verify.ins, m_profile.verify.p1,
                                       m_profile.verify.p2, data, sizeof(data)),
                       false);
}

CosRet FPKeyAPI::getVerifyFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *,
                                  _COSAPI_VerifyFPResult *results, uint64_t *count)
{
    CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.fullSet)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    skf::Operation op(m_link, m_transport, m_parser, 0);
    rc = run(op, handle, context, m_profile.verifyState, true);
    // On SKF profiles, a status word 6Fxx ends the call with rc and *count left as passed, and no
    // state byte is read.
    if (rc != CosRet::OK || (m_profile.skfVerifyState && (op.sw() >> 8) == 0x6F))
        return rc;
    if (op.dataLength() == 0 || op.data() == nullptr)
        return CosRet::RECEIVE_DATA_INVALID;
    const auto state = static_cast<CosRet>(RecvParser_SKF::fpState2COSRet(op.data()[0]));
    // The first reply byte is the state. SKF profiles also count a match without authentication,
    // and that state, not OK, is what the call returns after filling entries.
    const bool match =
        state == CosRet::OK || (m_profile.skfVerifyState && state == CosRet::DEV_FP_VERIFY_OK_WITHOUT_AUTH);
    if (!match)
        return state;
    // Profiles without matched entries report the match with *count 0 and no further exchange.
    if (m_profile.matchEntry == Entry::None) {
        *count = 0;
        return CosRet::OK;
    }
    // Reuses op for the matched-entries command. fillEntries gets the entry format, the reply, an
    // accessor for results[i].record, whether results is non-null, count and the optional user-ID
    // filler.
    rc = run(op, handle, context, m_profile.matched, true);
    if (rc != CosRet::OK)
        return rc;
    rc = fillEntries(
        m_profile.matchEntry, op.data(), op.dataLength(),
        [results](uint64_t i) -> _COSAPI_FPRecord & { return results[i].record; }, results != nullptr, count,
        userIdFill(handle, context, m_profile.matchUserIdForData));
    return rc != CosRet::OK ? rc : state;
}

CosRet FPKeyAPI::abortFP(void *handle, _cosDeviceContext *context)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    // abortFP checks no profile switch, so every profile, including the abort-only one, can send
    // it.
    return send(handle, context, m_profile.abort);
}

CosRet FPKeyAPI::getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records, uint64_t *count)
{
    CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.fullSet)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    skf::Operation op(m_link, m_transport, m_parser, 0);
    rc = run(op, handle, context, m_profile.list, true);
    if (rc != CosRet::OK)
        return rc;
    // Same call shape as the matched-entry path, with records reached through the accessor.
    return fillEntries(
        m_profile.listEntry, op.data(), op.dataLength(),
        [records](uint64_t i) -> _COSAPI_FPRecord & { return records[i]; }, records != nullptr, count,
        userIdFill(handle, context, m_profile.listUserIdForData));
}

CosRet FPKeyAPI::deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                          uint64_t count)
{
    CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.fullSet)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    // A null array deletes every slot with the profile's delete-all command, and count is ignored.
    if (records == nullptr)
        return send(handle, context, m_profile.deleteAll);
    switch (m_profile.manyDelete) {
    case ManyDelete::EachInTurn:
        if (count == 0)
            return CosRet::CMD_TYPE_INVALID; // nothing to compose
        break;
    case ManyDelete::ArgumentBad:
        if (count != 1)
            return CosRet::ARGUMENTBAD;
        break;
    case ManyDelete::NotSupported:
        if (count != 1)
            return CosRet::NOT_SUPPORTED;
        break;
    }
    // Every record is checked before anything is sent: an index above 254
    // would wrap P1/P2 to another slot or to 00, the delete-all request.
    for (uint64_t i = 0; i < count; ++i)
        if (records[i].type != COSAPI_FPDATA_INDEX || records[i].value > kMaxSlotIndex)
            return CosRet::ARGUMENTBAD;
    // Example with index 4, so the slot byte is 5. P1Text sends deleteAll's INS, P1 5 and the
    // delete text. P2Byte sends P1 0x01, P2 5 and data byte 4. P1NoData sends P1 5 and no data. A
    // failed exchange stops the loop, and earlier slots stay deleted.
    for (uint64_t i = 0; i < count; ++i) {
        const auto index = static_cast<uint8_t>(records[i].value);
        const auto slot = static_cast<uint8_t>(index + 1);
        const Command &all = m_profile.deleteAll;
        skf::Apdu apdu;
        switch (m_profile.oneDelete) {
        case OneDelete::P1Text:
            apdu = skf::Apdu::send(m_profile.cla, all.ins, slot, 0, reinterpret_cast<const uint8_t *>(all.text),
                                   std::strlen(all.text));
            break;
        case OneDelete::P2Byte:
            apdu = skf::Apdu::send(m_profile.cla, all.ins, 0x01, slot, &index, 1);
            break;
        case OneDelete::P1NoData:
            apdu = skf::Apdu::send(m_profile.cla, all.ins, slot, 0, nullptr, 0);
            break;
        }
        skf::Operation op(m_link, m_transport, m_parser, 0);
        rc = op.exchange(handle, context, apdu, false);
        if (rc != CosRet::OK)
            return rc;
    }
    return CosRet::OK;
}

CosRet FPKeyAPI::exportBlob(void *handle, _cosDeviceContext *context, uint8_t ins, uint8_t *buffer,
                            uint64_t *length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.exportImport)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    skf::Operation op(m_link, m_transport, m_parser, 0);
    rc = op.exchange(handle, context, skf::Apdu::expect(m_profile.cla, ins, 0, 0, 0), true);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t n = op.dataLength();
    // A null buffer is a size query that sets *length to the reply size. A buffer that is too
    // small returns BUFFER_TOO_SMALL with *length unchanged.
    if (buffer != nullptr) {
        if (*length < n)
            return CosRet::BUFFER_TOO_SMALL;
        if (n != 0)
            std::memcpy(buffer, op.data(), n);
    }
    *length = n;
    return CosRet::OK;
}

CosRet FPKeyAPI::importBlob(void *handle, _cosDeviceContext *context, uint8_t ins, const uint8_t *data,
                            uint64_t length)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.exportImport)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    if (data == nullptr)
        return CosRet::ARGUMENTBAD;
    // Data beyond 65,535 bytes does not fit Lc: DATA_LEN_ERROR, nothing sent.
    skf::Operation op(m_link, m_transport, m_parser, 0);
    return op.exchange(handle, context, skf::Apdu::send(m_profile.cla, ins, 0, 0, data, length), false);
}

CosRet FPKeyAPI::getEnrollFPData(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint64_t *length)
{
    // The four blob calls differ only in instruction byte and direction, and each is gated by
    // exportImport.
    return exportBlob(handle, context, 0x7F, buffer, length);
}

CosRet FPKeyAPI::getEnrollFPModule(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint64_t *length)
{
    return exportBlob(handle, context, 0x7D, buffer, length);
}

CosRet FPKeyAPI::importFPData(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length)
{
    return importBlob(handle, context, 0x7E, data, length);
}

CosRet FPKeyAPI::importFPModule(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length)
{
    return importBlob(handle, context, 0x7C, data, length);
}

CosRet FPKeyAPI::enrollImage(void *handle, _cosDeviceContext *context)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK || !m_profile.exportImport)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    // Sends instruction 0x77 in Le form on the plain link. polledImage sends the same instruction
    // header-only on its image link.
    return send(handle, context, withLe(0x77, 0, 0, 0));
}

CosRet FPKeyAPI::getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                                uint64_t *length)
{
    // Dispatches by the profile's image method. Each helper does its own ready() and argument
    // checks.
    switch (m_profile.image) {
    case Image::Polled:
        return polledImage(handle, context, kind, buffer, length);
    case Image::Blocks:
        return blockImage(handle, context, kind, buffer, length);
    case Image::None:
        break;
    }
    return CosRet::NOT_SUPPORTED;
}

CosRet FPKeyAPI::polledImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                             uint64_t *length)
{
    // Exchanges run on a copy of the caller's context built by init_cosctx. The image link is used
    // when the class has one, which here is only FPAPI_Key.
    _cosDeviceContext copy{};
    BaseAPIEx::init_cosctx(context, &copy);
    const skf::LinkRow &link = m_imageLink != nullptr ? *m_imageLink : m_link;
    std::vector<uint8_t> image;
    // The body is a lambda so that abortFP runs after it on every exit, success or failure.
    auto body = [&]() -> CosRet {
        CosRet rc = ready();
        if (rc != CosRet::OK)
            return rc;
        if (length == nullptr)
            return CosRet::ARGUMENTBAD;
        if (kind != 3)
            return CosRet::NOT_SUPPORTED;
        // One Operation serves the start command, the polls and the block reads.
        skf::Operation op(link, m_transport, m_parser, 0);
        rc = op.exchange(handle, &copy, skf::Apdu::header(m_profile.cla, 0x77, 0, 0), false);
        if (rc != CosRet::OK)
            return rc;
        // Poll until the key is ready, with a pause between polls and an
        // overall deadline.
        const uint64_t start = m_clock.now();
        for (;;) {
            rc = op.exchange(handle, &copy, skf::Apdu::header(m_profile.cla, 0x78, 0, 0), true);
            if (rc != CosRet::OK)
                return rc;
            if (op.dataLength() == 0 || op.data() == nullptr)
                return CosRet::RECEIVE_DATA_INVALID;
            const auto state = static_cast<CosRet>(RecvParser_SKF::fpState2COSRet(op.data()[0]));
            if (state == CosRet::OK)
                break;
            // Waiting, no finger, a partial finger and wait-for-finger-off keep polling. Any other
            // state ends the capture with that state.
            if (state != CosRet::DEV_WAITING && state != CosRet::DEV_FP_NO_FINGER &&
                state != CosRet::DEV_FP_NOT_FULL_FINGER && state != CosRet::DEV_FP_WAIT_FINGEROFF)
                return state;
            if (m_clock.now() - start >= kImagePollDeadlineMs)
                return CosRet::DEV_TIMEOUT;
            m_clock.sleep(kImagePollPauseMs);
        }
        if (op.dataLength() < 2)
            return CosRet::IN_DATA_INVALID;
        // The ready reply's second byte is the block count. reserve may throw, which becomes
        // HOST_MEMORY.
        const uint8_t blocks = op.data()[1];
        try {
            image.reserve(static_cast<size_t>(blocks) * kImageBlockMax);
        } catch (const std::bad_alloc &) {
            return CosRet::HOST_MEMORY;
        }
        // Block k is read with P1 0x01 and P2 k, so a count of 3 reads P2 0, 1 and 2. A block
        // longer than kImageBlockMax is rejected, which keeps the image within the reserved size.
        for (unsigned k = 0; k < blocks; ++k) {
            rc = op.exchange(handle, &copy,
                             skf::Apdu::header(m_profile.cla, 0x78, 0x01, static_cast<uint8_t>(k)), true);
            if (rc != CosRet::OK)
                return rc;
            if (op.dataLength() > kImageBlockMax)
                return CosRet::IN_DATA_INVALID;
            if (op.dataLength() != 0)
                image.insert(image.end(), op.data(), op.data() + op.dataLength());
        }
        // The whole image is captured even for a size query, so a size query followed by a read
        // captures twice.
        if (buffer == nullptr) {
            *length = image.size();
            return CosRet::OK;
        }
        if (image.size() > *length)
            return CosRet::BUFFER_TOO_SMALL;
        if (!image.empty())
            std::memcpy(buffer, image.data(), image.size());
        *length = image.size();
        return CosRet::OK;
    };
    // The abort's result never replaces the body's result.
    const CosRet result = body();
    (void)abortFP(handle, &copy);
    return result;
}

CosRet FPKeyAPI::blockImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                            uint64_t *length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (kind != 1)
        return CosRet::NOT_SUPPORTED;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    // Blocks are read on the plain link with the caller's own context. The first reply byte is the
    // block count.
    skf::Operation op(m_link, m_transport, m_parser, 0);
    rc = op.exchange(handle, context, skf::Apdu::expect(m_profile.cla, 0x79, 0, 0, 0), true);
    if (rc != CosRet::OK)
        return rc;
    if (op.dataLength() == 0 || op.data() == nullptr)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint8_t blocks = op.data()[0];
    uint64_t total = 0;
    for (unsigned k = 0; k < blocks; ++k) {
        rc = op.exchange(handle, context,
                         skf::Apdu::expect(m_profile.cla, 0x79, 0x01, static_cast<uint8_t>(k), 0), true);
        if (rc != CosRet::OK)
            return rc;
        const uint64_t n = op.dataLength();
        // When the buffer overflows, *length reports the bytes needed up to this block, not the
        // full image. With *length 100 and blocks of 60 and 60, the second block returns
        // BUFFER_TOO_SMALL with *length 120, and the first block is already copied.
        if (buffer != nullptr) {
            if (*length < total + n) {
                *length = total + n;
                return CosRet::BUFFER_TOO_SMALL;
            }
            if (n != 0)
                std::memcpy(buffer + total, op.data(), n);
        }
        total += n;
    }
    *length = total;
    return CosRet::OK;
}

CosRet FPKeyAPI::getUserID(void *handle, _cosDeviceContext *context, uint64_t, uint8_t *out)
{
    CosRet rc = ready();
    // Profiles whose user-ID command has Form::None return NOT_SUPPORTED. The index argument is
    // unused, and readUserId fills out from the reply.
    if (rc != CosRet::OK || m_profile.userId.form == Form::None)
        return rc != CosRet::OK ? rc : CosRet::NOT_SUPPORTED;
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    skf::Operation op(m_link, m_transport, m_parser, 0);
    rc = run(op, handle, context, m_profile.userId, true);
    if (rc != CosRet::OK)
        return rc;
    return readUserId(op.data(), op.dataLength(), out);
}

// Each class passes the transport both as BaseAPIEx and as the untyped pointer that the link
// functions cast back. Only FPAPI_Key also gets an image link.
FPAPI_Key::FPAPI_Key(BaseAPIEx_HIDKey *transport)
    : FPKeyAPI(transport, transport, kKey, kHidKeyLink, &kHidKeyImageLink)
{
}

FPAPI_ModuleKey::FPAPI_ModuleKey(BaseAPIEx_HIDKey *transport)
    : FPKeyAPI(transport, transport, kModuleKey, kHidKeyLink, nullptr)
{
}

// SKF classes take their link from skf::linkRow by transport kind. Only FPAPI_SKFKey fills listed
// data entries with the user ID.
FPAPI_SKFKey::FPAPI_SKFKey(BaseAPIEx_HIDKey *transport)
    : FPKeyAPI(transport, transport, kSKFKey, skf::linkRow(skf::Link::HIDKey), nullptr)
{
}

FPAPI_SKFSerial::FPAPI_SKFSerial(BaseAPIEx_SerialFPModule *transport)
    : FPKeyAPI(transport, transport, kSKFOther, skf::linkRow(skf::Link::Serial), nullptr)
{
}

FPAPI_SKFUKey::FPAPI_SKFUKey(BaseAPIEx_WBFKey *transport)
    : FPKeyAPI(transport, transport, kSKFOther, skf::linkRow(skf::Link::UKey), nullptr)
{
}

FPAPI_SKFUartUKey::FPAPI_SKFUartUKey(BaseAPIEx_WBFKey *transport)
    : FPKeyAPI(transport, transport, kSKFOther, skf::linkRow(skf::Link::UartUKey), nullptr)
{
}

// Abort-only profile, on its own HID link row.
FPAPI_HIDMOSSKFModule::FPAPI_HIDMOSSKFModule(BaseAPIEx_HIDKey *transport)
    : FPKeyAPI(transport, transport, kSKFAbortOnly, kHidSKFModuleLink, nullptr)
{
}
