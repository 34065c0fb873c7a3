/*
 * Implements the shared body of the HID key device family, the hidkey helpers it and the e-wallet
 * use, and the multi-card reader. Each exchange builds a fresh protocol record chosen by the
 * Framing and passes it with the command and reply sets to hidkey::run, and deliver copies a reply
 * out under a common size-query convention. getDeviceInfo checks the transport, the parser, the
 * info pointer and the requested bits, then hands the mask to the subclass's fetchInfo, which
 * sends one info command for each requested group. The key family always exchanges plain, while
 * the reader passes the transport's current cipher.
 */
#include "DevAPI_HIDKeys.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "DevAPI_Common.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "HIDExchange.h"
#include "HIDKeyReplies.h"

using Ctx = _cosDeviceContext;

namespace hidkey
{

// A null out returns OK with *outLen = n, so callers can size a buffer first; when *outLen is
// below n it returns BUFFER_TOO_SMALL and leaves *outLen unchanged; data is not read when n is 0.
CosRet deliver(const uint8_t *data, uint64_t n, uint8_t *out, uint64_t *outLen)
{
    if (outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    if (out == nullptr) {
        *outLen = n;
        return CosRet::OK;
    }
    if (*outLen < n)
        return CosRet::BUFFER_TOO_SMALL;
    if (n != 0)
        std::memcpy(out, data, n);
    *outLen = n;
    return CosRet::OK;
}

namespace
{

CosRet ready(const BaseAPIEx_HIDKey *transport, const RecvParser_SKF *parser)
{
    // The transport is checked first, so a null transport wins over a dropped parser.
    if (transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (parser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    return CosRet::OK;
}

std::unique_ptr<ProtocalParam_HIDKey> record(Framing framing)
{
    // Legacy gets the legacy record and every other Framing the plain key record; the nothrow
    // allocation turns a failure into a null pointer.
    if (framing == Framing::Legacy)
        return std::unique_ptr<ProtocalParam_HIDKey>(new (std::nothrow) ProtocalParam_HIDLegacyKey());
    return std::unique_ptr<ProtocalParam_HIDKey>(new (std::nothrow) ProtocalParam_HIDKey());
}

// The common exchange with the framing's record.
template <class Set>
CosRet exchange(BaseAPIEx_HIDKey *transport, void *handle, Ctx *context, CmdCryptParam *crypt,
                Framing framing, Set &command, Set &reply)
{
    // The record lives only for this exchange and is freed by unique_ptr on return; a null record
    // gives HOST_MEMORY before anything is sent.
    std::unique_ptr<ProtocalParam_HIDKey> param = record(framing);
    if (!param)
        return CosRet::HOST_MEMORY;
    return run(transport, handle, context, crypt, *param, command, reply);
}

// An APDU of case 2 (header and Le) and its reply.
template <class Set>
CosRet expect(BaseAPIEx_HIDKey *transport, void *handle, Ctx *context, Framing framing, uint8_t cla,
              uint8_t ins, uint64_t le, Set &reply)
{
    Set command;
    // Only the header and Le are composed, with P1 and P2 zero, and the exchange is always plain.
    command.compose(cla, ins, 0, 0, le);
    return exchange(transport, handle, context, nullptr, framing, command, reply);
}

} // namespace
} // namespace hidkey

using hidkey::Framing;

// ---- shared body

DevAPI_HIDKeyFamily::DevAPI_HIDKeyFamily(BaseAPIEx_HIDKey *transport, uint32_t supported, Framing framing)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SKF()), m_supported(supported),
      m_framing(framing)
{
}

DevAPI_HIDKeyFamily::~DevAPI_HIDKeyFamily()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

// After this, rawCommand and every method that calls ready fail with RECVPARSER_INVALID, since
// only the constructor allocates a parser.
void DevAPI_HIDKeyFamily::dropParser()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

CosRet DevAPI_HIDKeyFamily::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, m_supported);
}

CosRet DevAPI_HIDKeyFamily::getDeviceInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info)
{
    CosRet rc = hidkey::ready(m_transport, m_recvParser);
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    uint32_t supported = 0;
    rc = getSupportedDevInfo(&supported);
    if (rc != CosRet::OK)
        return rc;
    // For example DevAPI_HIDKey supports 0x8, so mask 0x18 returns NOT_SUPPORTED with nothing
    // sent, while mask 0 reaches fetchInfo, which then sends nothing.
    if ((mask & ~supported) != 0)
        return CosRet::NOT_SUPPORTED;
    return fetchInfo(handle, context, mask, info);
}

CosRet DevAPI_HIDKeyFamily::initdevice(void *, Ctx *, const uint8_t *path, uint64_t length)
{
    return DevAPI_InitLock(m_transport, path, length);
}

CosRet DevAPI_HIDKeyFamily::rawCommand(void *handle, Ctx *context, const uint8_t *command, uint64_t length,
                                       uint8_t *out, uint64_t *outLength)
{
    // A null command or reply-length pointer also gives BASEAPI_INVALID, unlike the ARGUMENTBAD of
    // deliver; out may be null to ask for the reply size.
    if (m_transport == nullptr || command == nullptr || outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    CmdSet_BinStream request;
    CmdSet_BinStream reply;
    CosRet rc = request.compose(command, length);
    if (rc != CosRet::OK)
        return rc;
    // Always plain: crypt is null whatever the transport's current cipher.
    rc = hidkey::exchange(m_transport, handle, context, nullptr, m_framing, request, reply);
    if (rc != CosRet::OK)
        return rc;
    return hidkey::deliver(reply.m_inData, reply.m_inDataLen, out, outLength);
}

namespace
{

// Le of the 80 30 info command, shared by the HID key and the legacy key; the two differ in the
// command set class and in the function that stores the serial.
constexpr uint64_t kKeyInfoLe = 25;

} // namespace

// ---- HID key

DevAPI_HIDKey::DevAPI_HIDKey(BaseAPIEx_HIDKey *transport) : DevAPI_HIDKeyFamily(transport, 0x8, Framing::Key)
{
}
DevAPI_HIDKey::~DevAPI_HIDKey() = default;

CosRet DevAPI_HIDKey::fetchInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info)
{
    // Only bit 0x8 triggers 80 30; any other mask returns OK without an exchange.
    if ((mask & 0x8) == 0)
        return CosRet::OK;
    CmdSet_UKeyEx reply;
    const CosRet rc = hidkey::expect(m_transport, handle, context, m_framing, 0x80, 0x30, kKeyInfoLe, reply);
    if (rc != CosRet::OK)
        return rc;
    return hidkey::readKeySerial(reply.m_inData, reply.m_inDataLen, info);
}

CosRet DevAPI_HIDKey::writeSN(void *handle, Ctx *context, ...)
{
    va_list args;
    va_start(args, context);
    // Reads serial, then length, the length as uint64_t exactly.
    const auto *serial = va_arg(args, const uint8_t *);
    const auto length = va_arg(args, uint64_t);
    va_end(args);
    return writeSN(handle, context, serial, length);
}

CosRet DevAPI_HIDKey::writeSN(void *handle, Ctx *context, const uint8_t *serial, uint64_t length)
{
    CosRet rc = hidkey::ready(m_transport, m_recvParser);
    if (rc != CosRet::OK)
        return rc;
    if (serial == nullptr)
        return CosRet::ARGUMENTBAD;
    // Checked before sending; a zero length with a non-null serial is allowed and sends 80 38 with
    // no data.
    if (length > CmdSet_UKey::kMaxLength)
        return CosRet::DATA_LEN_ERROR;
    CmdSet_UKey command;
    CmdSet_UKey reply;
    command.compose(0x80, 0x38, 0, 0, serial, length);
    // The reply body is discarded; only the exchange's status is returned.
    return hidkey::exchange(m_transport, handle, context, nullptr, m_framing, command, reply);
}

CosRet DevAPI_HIDKey::getChallenge(void *handle, Ctx *context, uint8_t *challenge, uint64_t *length)
{
    CosRet rc = hidkey::ready(m_transport, m_recvParser);
    if (rc != CosRet::OK)
        return rc;
    if (challenge == nullptr || length == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_UKey reply;
    // Le 0 leaves the length to the device, and deliver's size check runs only after the exchange.
    rc = hidkey::expect(m_transport, handle, context, m_framing, 0x00, 0xFA, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    return hidkey::deliver(reply.m_inData, reply.m_inDataLen, challenge, length);
}

CosRet DevAPI_HIDKey::sendCommand(void *handle, Ctx *context, ...)
{
    va_list args;
    va_start(args, context);
    // The va_list is consumed by rawCommand, and va_end runs only after it returns.
    const CosRet rc = rawCommand(handle, context, args);
    va_end(args);
    return rc;
}

// ---- legacy HID key

DevAPI_HIDLegacyKey::DevAPI_HIDLegacyKey(BaseAPIEx_HIDKey *transport)
    : DevAPI_HIDKeyFamily(transport, 0x8, Framing::Legacy)
{
}
DevAPI_HIDLegacyKey::~DevAPI_HIDLegacyKey() = default;

CosRet DevAPI_HIDLegacyKey::fetchInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info)
{
    if ((mask & 0x8) == 0)
        return CosRet::OK;
    CmdSet_UKey reply;
    const CosRet rc = hidkey::expect(m_transport, handle, context, m_framing, 0x80, 0x30, kKeyInfoLe, reply);
    if (rc != CosRet::OK)
        return rc;
    return hidkey::readLegacySerial(reply.m_inData, reply.m_inDataLen, info);
}

CosRet DevAPI_HIDLegacyKey::sendCommand(void *handle, Ctx *context, ...)
{
    va_list args;
    va_start(args, context);
    const CosRet rc = rawCommand(handle, context, args);
    va_end(args);
    return rc;
}

// ---- module key

CosRet DevAPI_HIDKeyFamily::rawCommand(void *handle, Ctx *context, va_list args)
{
    // Consumes command, length, out and outLength in that order; each must be passed with exactly
    // these types.
    const auto *command = va_arg(args, const uint8_t *);
    const auto length = va_arg(args, uint64_t);
    auto *out = va_arg(args, uint8_t *);
    auto *outLength = va_arg(args, uint64_t *);
    return rawCommand(handle, context, command, length, out, outLength);
}

namespace
{

// One device-information group of the module key: its bit, its command
// (extended APDU with Le 0) and how its reply is checked and stored.
struct ModuleGroup {
    uint32_t bit;
    uint8_t cla;
    uint8_t ins;
    CosRet (*store)(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info);
};

// Groups run in table order, bits 0x10, 0x8 and 0x8000, together the 0x8018 supported mask; e.g.
// mask 0x8008 sends 80 39 and then FE 77.
constexpr ModuleGroup kModuleGroups[] = {
    {0x10, 0x80, 0x3A, hidkey::readModuleVersion},
    {0x8, 0x80, 0x39, hidkey::readModuleSerial},
    {0x8000, 0xFE, 0x77, hidkey::readModuleText},
};

} // namespace

DevAPI_ModuleKey::DevAPI_ModuleKey(BaseAPIEx_HIDKey *transport)
    : DevAPI_HIDKeyFamily(transport, 0x8018, Framing::Key)
{
}
DevAPI_ModuleKey::~DevAPI_ModuleKey() = default;

CosRet DevAPI_ModuleKey::fetchInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info)
{
    // The first failure returns at once; fields stored by earlier groups stay in info.
    for (const ModuleGroup &group : kModuleGroups) {
        if ((mask & group.bit) == 0)
            continue;
        // Extended command set with Le 0, so the reply length is left to the device.
        CmdSet_UKeyEx reply;
        CosRet rc = hidkey::expect(m_transport, handle, context, m_framing, group.cla, group.ins, 0, reply);
        if (rc != CosRet::OK)
            return rc;
        rc = group.store(reply.m_inData, reply.m_inDataLen, info);
        if (rc != CosRet::OK)
            return rc;
    }
    return CosRet::OK;
}

// ---- multi-card reader

DevAPI_HIDMultiCard::DevAPI_HIDMultiCard(BaseAPIEx_HIDKey *transport)
    : DevAPI_HIDKeyFamily(transport, 0x10, Framing::Key),
      m_feature(new (std::nothrow) COSFeature_USBMultiCard())
{
}

DevAPI_HIDMultiCard::~DevAPI_HIDMultiCard()
{
    delete m_feature;
    m_feature = nullptr;
}

CosRet DevAPI_HIDMultiCard::fetchInfo(void *, Ctx *, uint32_t mask, _COSAPI_DevInfo *info)
{
    // Nothing is sent: bit 0x10 only stores version 0, and info is non-null because getDeviceInfo
    // checked it.
    if (mask & 0x10)
        info->version = 0;
    return CosRet::OK;
}

// The parser is allocated with nothrow; a null parser makes every command method return
// RECVPARSER_INVALID through ready.
ReaderAPI_HIDMultiCard::ReaderAPI_HIDMultiCard(BaseAPIEx_HIDKey *transport)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SKF())
{
}

ReaderAPI_HIDMultiCard::~ReaderAPI_HIDMultiCard()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

void ReaderAPI_HIDMultiCard::dropParser()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

CosRet ReaderAPI_HIDMultiCard::readerCommand(void *handle, Ctx *context, uint8_t command, uint64_t slot,
                                             const uint8_t *data, uint64_t length, uint8_t *out,
                                             uint64_t *outLength)
{
    // Relies on the caller's ready check, since it reads m_transport->m_curCryptParam without
    // testing m_transport.
    CmdSet_Reader request;
    CmdSet_Reader reply;
    // The slot is cut to its low 8 bits, e.g. slot 257 addresses slot 1.
    CosRet rc = request.compose(command, static_cast<uint8_t>(slot), 0, data, length);
    if (rc != CosRet::OK)
        return rc;
    // Unlike the key family, this passes the transport's current cipher, so reader commands are
    // encrypted whenever a channel record is current.
    rc = hidkey::exchange(m_transport, handle, context, m_transport->m_curCryptParam, Framing::Key, request,
                          reply);
    // A null outLength skips delivery, which is how powerOff discards the reply; the exchange
    // status is returned as it is.
    if (rc != CosRet::OK || outLength == nullptr)
        return rc;
    return hidkey::deliver(reply.m_inData, reply.m_inDataLen, out, outLength);
}

CosRet ReaderAPI_HIDMultiCard::powerOn(void *handle, Ctx *context, uint64_t slot, uint8_t *atr,
                                       uint64_t *atrLength)
{
    const CosRet rc = hidkey::ready(m_transport, m_recvParser);
    if (rc != CosRet::OK)
        return rc;
    if (atrLength == nullptr)
        return CosRet::ARGUMENTBAD;
    // Reader command 0x20 with no data; atr may be null to learn the ATR length first.
    return readerCommand(handle, context, 0x20, slot, nullptr, 0, atr, atrLength);
}

CosRet ReaderAPI_HIDMultiCard::powerOff(void *handle, Ctx *context, uint64_t slot)
{
    const CosRet rc = hidkey::ready(m_transport, m_recvParser);
    if (rc != CosRet::OK)
        return rc;
    // Reader command 0x24; only the exchange status comes back.
    return readerCommand(handle, context, 0x24, slot, nullptr, 0, nullptr, nullptr);
}

CosRet ReaderAPI_HIDMultiCard::sendAPDU(void *handle, Ctx *context, uint64_t slot, const uint8_t *command,
                                        uint64_t length, uint8_t *reply, uint64_t *replyLength)
{
    const CosRet rc = hidkey::ready(m_transport, m_recvParser);
    if (rc != CosRet::OK)
        return rc;
    // Empty or over-long APDUs are refused before anything is sent; kMaxDataLen bounds the data of
    // one reader command.
    if (command == nullptr || replyLength == nullptr || length == 0)
        return CosRet::ARGUMENTBAD;
    if (length > CmdSet_Reader::kMaxDataLen)
        return CosRet::DATA_LEN_ERROR;
    return readerCommand(handle, context, 0x22, slot, command, length, reply, replyLength);
}

// Both resets return NOT_SUPPORTED without touching the transport.
CosRet ReaderAPI_HIDMultiCard::warmReset(void *, Ctx *, uint64_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet ReaderAPI_HIDMultiCard::coldReset(void *, Ctx *, uint64_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}
