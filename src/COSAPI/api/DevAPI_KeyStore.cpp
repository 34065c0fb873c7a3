/*
 * Implements the key-store device objects once, as a template over the link, instantiated for four
 * links at the end. getDeviceInfo runs one information exchange through skf::Operation and reads
 * the reply at fixed offsets. sendCommand unpacks its variadic slot, picks the raw command set
 * from this file's row table, runs one exchange through the link row and delivers the reply whole.
 * The parser made in the constructor is owned here and used only by getDeviceInfo.
 */
#include "DevAPI_KeyStore.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"

namespace
{

// Per class: the raw set of sendCommand. The serial keys take the request
// as one APDU in the module frame and return the frame's checked payload;
// the others carry the bytes unchanged in their link's framing.
struct DeviceRow {
    skf::Link link;
    // True selects CmdSet_UKeyBin for both the request and the reply set; false selects
    // CmdSet_BinStream.
    bool rawIsApdu;
};

constexpr DeviceRow kRows[] = {
    {skf::Link::HIDKey, false},
    {skf::Link::Serial, true},
    {skf::Link::UKey, false},
    {skf::Link::UartUKey, false},
};

const DeviceRow &rowOf(skf::Link link)
{
    for (const DeviceRow &row : kRows)
        if (row.link == link)
            return row;
    // A link missing from the table falls back to the first row, the HID key's, whose raw set is
    // not an APDU.
    return kRows[0];
}

// Byte offsets into the information block. The serial starts at 164 and the version word fills
// bytes 198 and 199, so the minimum length checked in getDeviceInfo must reach byte 199.
constexpr uint64_t kSerialAt = 164;
constexpr uint64_t kVersionAt = 198;
// Reported as fixed values; no reply byte feeds the capacity, the first enrol index or the press
// counts.
constexpr uint32_t kCapacity = 10;
constexpr uint32_t kFirstIndex = 0;
constexpr uint32_t kPresses = 10;
constexpr uint32_t kFirstPhasePresses = 8;

} // namespace

template <skf::Link L>
DevAPI_KeyStore<L>::DevAPI_KeyStore(Transport *transport)
    : TransportAPI<DevAPI, Transport>(transport), m_recvParser(new RecvParser_SKF())
{
}

template <skf::Link L> DevAPI_KeyStore<L>::~DevAPI_KeyStore()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

// Leaves m_recvParser null so that getDeviceInfo's op.ready() sees no parser; the destructor's
// later delete of null does nothing.
template <skf::Link L> void DevAPI_KeyStore<L>::dropParser()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

template <skf::Link L> CosRet DevAPI_KeyStore<L>::getSupportedDevInfo(uint32_t *mask)
{
    if (mask == nullptr)
        return CosRet::ARGUMENTBAD;
    *mask = kSupported;
    return CosRet::OK;
}

template <skf::Link L>
CosRet DevAPI_KeyStore<L>::getDeviceInfo(void *handle, Ctx *context, uint32_t flags, _COSAPI_DevInfo *info)
{
    skf::Operation op(skf::linkRow(L), this->m_transport, m_recvParser, 0);
    // ready() runs first, so whatever it rejects fails before the flags or info are looked at.
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    uint32_t supported = 0;
    rc = getSupportedDevInfo(&supported);
    if (rc != CosRet::OK)
        return rc;
    // Example: flags 0x18 passes; flags 0x2 lies outside 0x121818 and returns NOT_SUPPORTED before
    // any exchange; flags 0 passes and still sends the request.
    if ((flags & ~supported) != 0)
        return CosRet::NOT_SUPPORTED;
    // A null info is caught only after the flag check, so unsupported flags take precedence over a
    // missing record.
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    rc = op.exchange(handle, context, skf::Apdu::expect(0x80, 0x04, 0, 0, 0), true);
    if (rc != CosRet::OK)
        return rc;
    rc = op.expectAtLeast(skf::kDevInfoCoreLength);
    if (rc != CosRet::OK)
        return rc;
    const uint8_t *reply = op.data();
    // The version is little-endian: byte 198 = 0x05 and byte 199 = 0x02 give 0x0205.
    if (flags & 0x10)
        info->version =
            static_cast<uint32_t>(reply[kVersionAt]) | static_cast<uint32_t>(reply[kVersionAt + 1]) << 8;
    if (flags & 0x8)
        std::memcpy(info->pbSerialNumber, reply + kSerialAt, sizeof info->pbSerialNumber);
    if (flags & 0x800)
        info->capacity = kCapacity;
    if (flags & 0x1000)
        info->firstEnrollIndex = kFirstIndex;
    // Either press flag fills both press counts.
    if (flags & (0x20000 | 0x100000)) {
        info->enrollPresses = kPresses;
        info->firstPhasePresses = kFirstPhasePresses;
    }
    return CosRet::OK;
}

template <skf::Link L>
CosRet DevAPI_KeyStore<L>::initdevice(void *, Ctx *, const uint8_t *path, uint64_t length)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    return this->m_transport->initCommunicateMutex(reinterpret_cast<const char *>(path), length);
}

template <skf::Link L> CosRet DevAPI_KeyStore<L>::sendCommand(void *handle, Ctx *context, ...)
{
    // The four arguments must be passed with exactly these types, the length as uint64_t included.
    va_list args;
    va_start(args, context);
    const auto *request = va_arg(args, const uint8_t *);
    const auto length = va_arg(args, uint64_t);
    auto *out = va_arg(args, uint8_t *);
    auto *outLength = va_arg(args, uint64_t *);
    va_end(args);
    return sendCommand(handle, context, request, length, out, outLength);
}

template <skf::Link L>
CosRet DevAPI_KeyStore<L>::sendCommand(void *handle, Ctx *context, const uint8_t *request, uint64_t length,
                                       uint8_t *out, uint64_t *outLength)
{
    if (this->m_transport == nullptr || request == nullptr || outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    const skf::LinkRow &link = skf::linkRow(L);
    if (length > link.maxRaw)
        return CosRet::DATA_LEN_ERROR;
    std::unique_ptr<ProtocalParam> record = link.makeRecord(0);
    if (!record)
        return CosRet::HOST_MEMORY;
    std::unique_ptr<CmdSet> command;
    std::unique_ptr<CmdSet> reply;
    CosRet rc = CosRet::OK;
    // Both sets are allocated with nothrow, and compose runs only if the request set exists. A
    // missing set is reported as HOST_MEMORY before compose's result is looked at.
    if (rowOf(L).rawIsApdu) {
        auto *set = new (std::nothrow) CmdSet_UKeyBin();
        command.reset(set);
        reply.reset(new (std::nothrow) CmdSet_UKeyBin());
        if (set != nullptr)
            rc = set->compose(request, length);
    } else {
        auto *set = new (std::nothrow) CmdSet_BinStream();
        command.reset(set);
        reply.reset(new (std::nothrow) CmdSet_BinStream());
        if (set != nullptr)
            rc = set->compose(request, length);
    }
    if (!command || !reply)
        return CosRet::HOST_MEMORY;
    if (rc != CosRet::OK)
        return rc;
    rc = reply->resetInData();
    if (rc != CosRet::OK)
        return rc;
    rc = link.exchange(this->m_transport, handle, context, link.cipher(this->m_transport), record.get(),
                       command.get(), reply.get());
    if (rc != CosRet::OK)
        return rc;
    // The reply data goes out whole under skf::deliver. No status word is checked, so a device
    // error comes back as data.
    return skf::deliver(reply->m_inData, reply->m_inDataLen, out, outLength);
}

// These four match the header's extern declarations; no other link is compiled.
template class DevAPI_KeyStore<skf::Link::HIDKey>;
template class DevAPI_KeyStore<skf::Link::Serial>;
template class DevAPI_KeyStore<skf::Link::UKey>;
template class DevAPI_KeyStore<skf::Link::UartUKey>;
