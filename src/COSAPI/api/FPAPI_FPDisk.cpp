/*
 * Implements the fingerprint operations of the USB fingerprint disks once, as a template over the
 * transport holder, and varies per class only through the row of kFPDiskClasses chosen at
 * construction. Each public operation calls ready(), then checks its own arguments, then sends one
 * or more Merisk commands through exchange(). exchange() composes the command, chooses a
 * send-only, read-once or write-then-read transfer on the transport, and maps the reply status to
 * a CosRet. Enrolment state spans calls: enrollFP leaves either a saved host-named slot or a
 * slot-list snapshot in m_lists, and getEnrollFPState reads it back when polled.
 */
#include "FPAPI_FPDisk.h"

#include "CmdControlParam.h"
#include "CmdSet_Stream.h"
#include "FPDiskReplies.h"
#include "RecvParser_Merisk.h"

namespace
{

using Row = FPDiskClassRow;

// The class differences, by FPDiskClass.
constexpr FPDiskClassRow kFPDiskClasses[] = {
    {"FPAPI_FPDiskBase", Row::Channel::ByFlag, Row::NewSlot::ChosenByDisk},
    {"FPAPI_MevuDisk", Row::Channel::Always, Row::NewSlot::ChosenByDisk},
    {"FPAPI_FPDiskKEZU", Row::Channel::Always, Row::NewSlot::NamedByHost},
};

// Indexes the table by the enum's value, so kFPDiskClasses must list its rows in FPDiskClass
// order: Base is 0, Mevu 1 and KEZU 2, which gives KEZU the NamedByHost row.
const FPDiskClassRow &classRow(FPDiskClass cls)
{
    return kFPDiskClasses[static_cast<size_t>(cls)];
}

} // namespace

template <class Holder>
template <class... HolderArgs>
FPDiskFingerprints<Holder>::FPDiskFingerprints(FPDiskClass cls, bool channelFlag, HolderArgs... holderArgs)
    : Holder(holderArgs...), m_row(classRow(cls)), m_recvParser(new RecvParser_Merisk)
{
    // The channel key is taken when the row always wants it, or when the row follows the flag and
    // the flag is set. Without a transport, m_crypt stays null. For example, FPAPI_FPDiskBase
    // built with false leaves m_crypt null, while FPAPI_MevuDisk always points it at the
    // transport's m_cryptParam.
    const bool keyed = m_row.channel == Row::Channel::Always || channelFlag;
    if (keyed && this->m_transport != nullptr)
        m_crypt = &this->m_transport->m_cryptParam;
}

// Releases the parser that the constructor allocated.
template <class Holder> FPDiskFingerprints<Holder>::~FPDiskFingerprints()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

template <class Holder> CosRet FPDiskFingerprints<Holder>::ready() const
{
    return linkReady(this->m_transport, m_recvParser);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::exchange(void *handle, _cosDeviceContext *context, Exchange kind,
                                            uint8_t command, const uint8_t *data, uint64_t length,
                                            CmdSet_Merisk *reply)
{
    CmdSet_Merisk out;
    // A zero length passes no data pointer to compose, so callers with no payload may pass any
    // pointer with length 0.
    CosRet ret = out.compose(command, length == 0 ? nullptr : data, length);
    if (ret != CosRet::OK)
        return ret;
    CmdSet_Merisk scratch;
    // Callers that ignore the reply pass null, and scratch gives the read and the status mapping
    // below a target anyway.
    CmdSet_Merisk *in = reply != nullptr ? reply : &scratch;
    ProtocalParam_Mevu param;
    BaseAPIEx_Mevu *transport = this->m_transport;
    switch (kind) {
    case Exchange::SendOnly: {
        CmdControlParam control;
        // Send-only prefixes the command with the vendor write block. It returns the transport's
        // code directly, because there is no reply status to map.
        param.m_cdbPrefix = m_thirdPartyWrite;
        param.m_cdbPrefixLength = sizeof m_thirdPartyWrite;
        return transport->sendOutput(handle, context, m_crypt, &control, &param, &out);
    }
    case Exchange::ReadOnce: {
        CmdControlParam once;
        // A zero wait makes this a single poll. A disk with nothing to report answers idle, and
        // that answer becomes DEV_WAITING so callers keep polling.
        once.m_waitWhileIdle = 0;
        param.m_cdbPrefix = m_thirdPartyRead;
        param.m_cdbPrefixLength = sizeof m_thirdPartyRead;
        ret = transport->sendInput(handle, context, m_crypt, &once, &param, in);
        if (ret == CosRet::DEV_RETURN_IDLE)
            return CosRet::DEV_WAITING;
        break;
    }
    case Exchange::WriteThenRead: {
        CmdControlParam control;
        // The combined exchange leaves param without a prefix, so the transport supplies its own
        // block pair.
        ret = transport->sendCommand(handle, context, m_crypt, &control, &param, &out, in);
        break;
    }
    }
    if (ret != CosRet::OK)
        return ret;
    // Reached only after a read. The reply's command and status bytes decide the result.
    return static_cast<CosRet>(RecvParser_Merisk::receiveData2COSRet(in->m_cmd, in->m_status));
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::enrollFP(void *handle, _cosDeviceContext *context,
                                            const _COSAPI_EnrollFPMessage *message)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // Host-named slots (the KEZU row) save the slot for getEnrollFPState and send it as the single
    // data byte. A record that slotByte rejects sends nothing.
    if (m_row.newSlot == Row::NewSlot::NamedByHost) {
        uint8_t slot = 0;
        if (message == nullptr || fpdisk::slotByte(&message->record, slot) != CosRet::OK)
            return CosRet::ARGUMENTBAD;
        m_savedSlot = slot;
        return exchange(handle, context, Exchange::SendOnly, CMD_ENROLL, &slot, 1, nullptr);
    }
    // Disk-chosen slots: the slot list is fetched through getFPList before enrolment, for
    // m_lists.after in getEnrollFPState to work against. A failed list fetch stops here, before
    // CMD_ENROLL is sent.
    ret = m_lists.before([&](_COSAPI_FPRecord *records, uint64_t *count) {
        return this->getFPList(handle, context, records, count);
    });
    if (ret != CosRet::OK)
        return ret;
    return exchange(handle, context, Exchange::SendOnly, CMD_ENROLL, nullptr, 0, nullptr);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::getEnrollFPState(void *handle, _cosDeviceContext *context,
                                                    const _COSAPI_GetFPStatusParam *,
                                                    _COSAPI_FPRecord *record)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    CmdSet_Merisk reply; // status only: no data buffer
    // Command 0 with no data is a read-once poll. DEV_WAITING and any device error return before
    // record is touched.
    ret = exchange(handle, context, Exchange::ReadOnce, 0, nullptr, 0, &reply);
    if (ret != CosRet::OK)
        return ret;
    // Host-named slots report the slot that enrollFP saved. A null record only acknowledges
    // completion.
    if (m_row.newSlot == Row::NewSlot::NamedByHost)
        return record == nullptr ? CosRet::OK
                                 : static_cast<CosRet>(COSAPI_InitFPRecord_Index(record, m_savedSlot));
    // Disk-chosen slots: m_lists.after gets a fresh lister over getFPList and fills record.
    return m_lists.after([&](_COSAPI_FPRecord *records,
                             uint64_t *count) { return this->getFPList(handle, context, records, count); },
                         record);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::verifyFP(void *handle, _cosDeviceContext *context,
                                            const _COSAPI_VerifyFPMessage *)
{
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // The message is ignored. The outcome of the match is fetched later by getVerifyFPState.
    return exchange(handle, context, Exchange::SendOnly, CMD_VERIFY, nullptr, 0, nullptr);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::getVerifyFPState(void *handle, _cosDeviceContext *context,
                                                    const _COSAPI_GetFPStatusParam *,
                                                    _COSAPI_VerifyFPResult *results, uint64_t *count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    // The reply needs an in-data buffer to receive the result bytes. If preparing it fails,
    // nothing is sent.
    ret = reply.resetInData();
    if (ret == CosRet::OK)
        ret = exchange(handle, context, Exchange::ReadOnce, 0, nullptr, 0, &reply);
    if (ret != CosRet::OK)
        return ret;
    return fpdisk::slotResults(reply.m_inData, reply.m_inDataLen, results, count);
}

template <class Holder> CosRet FPDiskFingerprints<Holder>::abortFP(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    return exchange(handle, context, Exchange::SendOnly, CMD_ABORT, nullptr, 0, nullptr);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::calibrateFP(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    CmdSet_Merisk reply;
    // The combined exchange makes the disk's reply status, not just the write, decide the result.
    // The reply gets no in-data buffer.
    return exchange(handle, context, Exchange::WriteThenRead, CMD_CALIBRATE, nullptr, 0, &reply);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::getFPList(void *handle, _cosDeviceContext *context,
                                             _COSAPI_FPRecord *records, uint64_t *count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    ret = reply.resetInData();
    if (ret == CosRet::OK)
        ret = exchange(handle, context, Exchange::WriteThenRead, CMD_LIST, nullptr, 0, &reply);
    if (ret != CosRet::OK)
        return ret;
    // slotRecords turns the reply bytes into records and *count.
    return fpdisk::slotRecords(reply.m_inData, reply.m_inDataLen, records, count);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::deleteFP(void *handle, _cosDeviceContext *context,
                                            const _COSAPI_FPRecord *records, uint64_t count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // A null records array deletes every slot with one data-less command, and count is ignored. A
    // non-null array with count 0 sends nothing and returns OK.
    if (records == nullptr) {
        CmdSet_Merisk reply;
        return exchange(handle, context, Exchange::WriteThenRead, CMD_DELETE, nullptr, 0, &reply);
    }
    // Each record is checked just before its command: the slots deleted
    // before a bad record stay deleted.
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t slot = 0;
        ret = fpdisk::slotByte(&records[i], slot);
        if (ret != CosRet::OK)
            return ret;
        CmdSet_Merisk reply;
        ret = exchange(handle, context, Exchange::WriteThenRead, CMD_DELETE, &slot, 1, &reply);
        if (ret != CosRet::OK)
            return ret;
    }
    return CosRet::OK;
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::writeFPName(void *handle, _cosDeviceContext *context,
                                               const _COSAPI_FPRecord *record, const char *name)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // Names are addressed only by index records. nameWriteRequest builds the fixed-size request
    // and can reject the slot or the name before anything is sent.
    if (record == nullptr || record->type != COSAPI_FPDATA_INDEX)
        return CosRet::ARGUMENTBAD;
    uint8_t request[fpdisk::kNameWriteSize];
    ret = fpdisk::nameWriteRequest(record->value, name, request);
    if (ret != CosRet::OK)
        return ret;
    CmdSet_Merisk reply;
    return exchange(handle, context, Exchange::WriteThenRead, CMD_WRITE_NAME, request, sizeof request,
                    &reply);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::readFPName(void *handle, _cosDeviceContext *context,
                                              const _COSAPI_FPRecord *record, char *name, uint64_t *length)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (name == nullptr || length == nullptr || record == nullptr || record->type != COSAPI_FPDATA_INDEX)
        return CosRet::ARGUMENTBAD;
    // Only the request head goes out. The name comes back as reply in-data, which nameEntry copies
    // into name and *length.
    uint8_t head[fpdisk::kNameRequestHead];
    ret = fpdisk::nameRequestHead(record->value, head);
    if (ret != CosRet::OK)
        return ret;
    CmdSet_Merisk reply;
    ret = reply.resetInData();
    if (ret == CosRet::OK)
        ret = exchange(handle, context, Exchange::WriteThenRead, CMD_READ_NAME, head, sizeof head, &reply);
    if (ret != CosRet::OK)
        return ret;
    return fpdisk::nameEntry(reply.m_inData, reply.m_inDataLen, name, length);
}

template <class Holder>
CosRet FPDiskFingerprints<Holder>::getFPVerifyState(void *handle, _cosDeviceContext *context,
                                                    const _COSAPI_FPRecord *record, uint8_t *verified)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    uint8_t byte = 0;
    // verifyFlagByte packs the record's slot into the single data byte. Any rejection becomes
    // ARGUMENTBAD with nothing sent.
    if (verified == nullptr || fpdisk::verifyFlagByte(record, byte) != CosRet::OK)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    ret = exchange(handle, context, Exchange::WriteThenRead, CMD_VERIFY_FLAG, &byte, 1, &reply);
    // The exchange's code, whether success or failure, goes to verifyFlag, which decides both the
    // return value and *verified.
    return fpdisk::verifyFlag(ret, verified);
}

// The template's members are defined only here, so both holders that the public classes use are
// instantiated here. The header's extern declarations keep other files from instantiating them.
template class FPDiskFingerprints<FPDiskBaseHolder>;
template class FPDiskFingerprints<MevuDiskHolder>;

// channelCipher is passed twice: once as channelFlag for the ByFlag row, and once to the
// CipherFlagAPI holder.
FPAPI_FPDiskBase::FPAPI_FPDiskBase(BaseAPIEx_MevuVQ *transport, bool channelCipher)
    : FPDiskFingerprints(FPDiskClass::Base, channelCipher, transport, channelCipher)
{
}
FPAPI_FPDiskBase::~FPAPI_FPDiskBase() = default;

FPAPI_MevuDisk::FPAPI_MevuDisk(BaseAPIEx_Mevu *transport) : FPAPI_MevuDisk(FPDiskClass::Mevu, transport) {}
// The protected form lets FPAPI_FPDiskKEZU reuse this class with its own row. The true flag has no
// effect, since both the Mevu and KEZU rows use Channel::Always.
FPAPI_MevuDisk::FPAPI_MevuDisk(FPDiskClass cls, BaseAPIEx_Mevu *transport)
    : FPDiskFingerprints(cls, true, transport)
{
}
FPAPI_MevuDisk::~FPAPI_MevuDisk() = default;

// The VQ transport is passed up as a BaseAPIEx_Mevu and also kept in its own type for
// transportVQ().
FPAPI_FPDiskKEZU::FPAPI_FPDiskKEZU(BaseAPIEx_MevuVQ *transport)
    : FPAPI_MevuDisk(FPDiskClass::KEZU, transport), m_transportVQ(transport)
{
}
FPAPI_FPDiskKEZU::~FPAPI_FPDiskKEZU() = default;
