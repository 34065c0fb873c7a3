/*
 * HID transports. `BaseAPIEx_HIDBase` owns the protocol it is given and a named `CommMutex` lock,
 * and it can force the record's read-trailing flag. `sendCommand` fills a `HidReportLayout` from
 * the record's tags and lets the derived line class add its marker bytes. It holds the lock for
 * the whole exchange, then runs `hidExchange`: wrap, write reports, read reports, unwrap. For the
 * e-wallet, a COMMAND_INVALID read triggers one resend with the other plain channel byte.
 */
#include "BaseAPIEx_HID.h"

#include <cstring>
#include <new>

#include "BaseAPIEx_Exchange.h"
#include "BaseAPIEx_HIDReports.h"
#include "CmdProtocal_HIDEWallet.h"
#include "CmdProtocal_HIDKey.h"
#include "CommMutex.h"
#include "CommMutexGuard.h"

using baseapiex::ExchangeBuffer;

namespace
{

constexpr uint64_t kMaxLockName = 512;
const char kLockPrefix[] = "COSAPI_Lock_";

// Report-level transport calls of one exchange: direction and the record's
// timeout set on copies of the caller's context.
struct HidChannel {
    // The handle is set by aggregate initialisation at the call site, not by `init`.
    void *handle;
    _deviceContext send{};
    _deviceContext receive{};

    CosRet init(const _cosDeviceContext *context, uint64_t timeout)
    {
        CosRet rc = baseapiex::context(context, baseapiex::kSendOnly, send);
        if (rc != CosRet::OK)
            return rc;
        rc = baseapiex::context(context, baseapiex::kReceiveOnly, receive);
        if (rc != CosRet::OK)
            return rc;
        // Both copies get the record's timeout, so every report write and read has the same limit.
        for (_deviceContext *c : {&send, &receive}) {
            c->timeoutGiven = 1;
            c->timeout = timeout;
        }
        return CosRet::OK;
    }
    HidReportWriter writer()
    {
        // The lambda captures `this`, so it may only be used while the channel object lives, here
        // inside `hidExchange`.
        return [this](const uint8_t *report, uint64_t length) {
            return baseapiex::transfer(handle, send, report, length, nullptr, nullptr);
        };
    }
    HidReportReader reader()
    {
        return [this](uint8_t *report, uint64_t *length) {
            return baseapiex::transfer(handle, receive, nullptr, 0, report, length);
        };
    }
};

// Wrap, write, read, unwrap. `retryMarker` (e-wallet) is asked for a new
// channel byte when the device refuses the one used; null for HID keys.
template <typename Retry>
CosRet hidExchange(CmdProtocal *protocol, void *handle, const _cosDeviceContext *context,
                   CmdCryptParam *crypt, ProtocalParam *param, HidReportLayout layout, uint64_t timeout,
                   CmdSet *command, CmdSet *reply, Retry retryMarker)
{
    HidChannel channel{handle};
    CosRet rc = channel.init(context, timeout);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer out;
    uint64_t outLen = 0;
    rc = baseapiex::wrap(protocol, crypt, param, command, out, outLen);
    if (rc != CosRet::OK)
        return rc;
    rc = HidReports_Write(layout, out.data(), outLen, channel.writer());
    if (rc != CosRet::OK)
        return rc;

    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    uint64_t inLen = in.size();
    rc = HidReports_Read(layout, channel.reader(), in.data(), &inLen);
    // Only layouts with `channelSwitch` retry, and only once; a second failure is returned as it
    // is.
    if (rc == CosRet::COMMAND_INVALID && layout.channelSwitch) {
        layout.marker = retryMarker();
        rc = HidReports_Write(layout, out.data(), outLen, channel.writer());
        if (rc != CosRet::OK)
            return rc;
        // The first read overwrote inLen, so the capacity is restored before reading again.
        inLen = in.size();
        rc = HidReports_Read(layout, channel.reader(), in.data(), &inLen);
    }
    if (rc != CosRet::OK)
        return rc;
    // Marking the received bytes as used means they are wiped when `in` is destroyed.
    in.used(inLen);
    return protocol->unwrapCmd(crypt, param, in.data(), inLen, reply);
}

template <typename Record> void tags(HidReportLayout &layout, const Record &param)
{
    layout.sendTag = param.m_sendTag;
    layout.sendTagLen = param.m_sendTagLen;
    layout.recvTag = param.m_recvTag;
    layout.recvTagLen = param.m_recvTagLen;
    layout.reportLen = param.m_reportLen;
    layout.markerPos = param.m_typePos;
    layout.readTrailing = param.m_readTrailing != 0;
}

} // namespace

BaseAPIEx_HIDLock::~BaseAPIEx_HIDLock()
{
    if (m_handle != nullptr)
        CommMutex::getInstance()->destroy(m_handle);
}

std::string BaseAPIEx_HIDLock::lockName(const char *name, uint64_t length)
{
    // At most min(length, 512) characters are read. From "a&b&c" the text from the second '&' is
    // kept, giving "COSAPI_Lock_&c". "a&b" has no second '&', so the whole text gives
    // "COSAPI_Lock_a&b".
    std::string text(name, strnlen(name, length < kMaxLockName ? length : kMaxLockName));
    size_t at = text.find('&');
    if (at != std::string::npos)
        at = text.find('&', at + 1);
    return kLockPrefix + (at == std::string::npos ? text : text.substr(at));
}

CosRet BaseAPIEx_HIDLock::create(const char *name, uint64_t length)
{
    if (name == nullptr)
        return CosRet::ARGUMENTBAD;
    std::string lock;
    // Building the string can throw `bad_alloc`; that is reported as HOST_MEMORY.
    try {
        lock = lockName(name, length);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
    void *made = nullptr;
    const UtilRet rc = CommMutex::getInstance()->create(lock.c_str(), &made);
    if (rc != UtilRet::OK)
        return COSCommon_ConvertRet(rc);
    // The new mutex is made before the old one is destroyed, so a failed create leaves the
    // previous lock in place.
    if (m_handle != nullptr)
        CommMutex::getInstance()->destroy(m_handle);
    m_handle = made;
    return CosRet::OK;
}

CosRet BaseAPIEx_HIDLock::hold(std::unique_ptr<CommMutexGuard> &guard) const
{
    // With no lock created, the exchange runs unlocked and this still returns OK.
    if (m_handle == nullptr)
        return CosRet::OK;
    // The guard lives in the caller's pointer, so the lock is held until `sendCommand` returns.
    guard.reset(new (std::nothrow) CommMutexGuard(m_handle));
    if (!guard)
        return CosRet::HOST_MEMORY;
    if (guard->result() != UtilRet::OK)
        return COSCommon_ConvertRet(guard->result());
    return CosRet::OK;
}

// ---- shared shape

template <typename Line, typename Param>
BaseAPIEx_HIDBase<Line, Param>::BaseAPIEx_HIDBase(CmdProtocal *protocol)
{
    m_cmdProtocal = protocol;
    m_cryptParam.allocBuffers();
}

template <typename Line, typename Param>
BaseAPIEx_HIDBase<Line, Param>::BaseAPIEx_HIDBase(CmdProtocal *protocol, uint8_t readTrailing)
    : BaseAPIEx_HIDBase(protocol)
{
    // From now on `sendCommand` writes m_readTrailing into every record it is given.
    m_overrideTrailing = true;
    m_readTrailing = readTrailing;
}

template <typename Line, typename Param> BaseAPIEx_HIDBase<Line, Param>::~BaseAPIEx_HIDBase()
{
    // The protocol was passed in and is owned here. A null from a failed nothrow new is rejected
    // by `sendCommand` as ARGUMENTBAD.
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

template <typename Line, typename Param>
CosRet BaseAPIEx_HIDBase<Line, Param>::initCommunicateMutex(const char *name, uint64_t length)
{
    return m_lock.create(name, length);
}

template <typename Line, typename Param>
CosRet BaseAPIEx_HIDBase<Line, Param>::sendCommand(void *handle, const _cosDeviceContext *context,
                                                   CmdCryptParam *crypt, CmdControlParam *, Param *param,
                                                   CmdSet *command, CmdSet *reply)
{
    if (m_cmdProtocal == nullptr || param == nullptr)
        return CosRet::ARGUMENTBAD;
    // This changes the caller's record before the exchange.
    if (m_overrideTrailing)
        param->m_readTrailing = m_readTrailing;
    std::unique_ptr<CommMutexGuard> guard;
    const CosRet locked = m_lock.hold(guard);
    if (locked != CosRet::OK)
        return locked;
    // The line class must derive from this base, so the downcast reaches `markers` and
    // `refusedMarker`.
    Line &line = static_cast<Line &>(*this);
    HidReportLayout layout;
    tags(layout, *param);
    // The line's marker settings are applied after the tags.
    line.markers(layout, *param, crypt);
    return hidExchange(m_cmdProtocal, handle, context, crypt, param, layout, param->m_timeout, command, reply,
                       [&line, crypt] { return line.refusedMarker(crypt); });
}

// The member templates are defined in this file, so both lines are instantiated here explicitly.
template class BaseAPIEx_HIDBase<BaseAPIEx_HIDKey, ProtocalParam_HIDKey>;
template class BaseAPIEx_HIDBase<BaseAPIEx_HIDEWallet, ProtocalParam_HIDEWallet>;

// ---- HID key

BaseAPIEx_HIDKey::BaseAPIEx_HIDKey() : BaseAPIEx_HIDBase(new (std::nothrow) CmdProtocal_HIDKey()) {}

BaseAPIEx_HIDKey::BaseAPIEx_HIDKey(uint8_t readTrailing)
    : BaseAPIEx_HIDBase(new (std::nothrow) CmdProtocal_HIDKey(), readTrailing)
{
}

void BaseAPIEx_HIDKey::markers(HidReportLayout &layout, const ProtocalParam_HIDKey &param,
                               CmdCryptParam *) const
{
    layout.hasMarker = param.m_hasType != 0;
    layout.marker = param.m_type;
    // Other markers are skipped only when the record asks for a type byte.
    layout.skipOtherMarkers = layout.hasMarker;
}

uint8_t BaseAPIEx_HIDKey::refusedMarker(CmdCryptParam *)
{
    // HID key layouts never set `channelSwitch`, so this value is never used for a resend.
    return 0;
}

// ---- HID e-wallet

BaseAPIEx_HIDEWallet::BaseAPIEx_HIDEWallet() : BaseAPIEx_HIDBase(new (std::nothrow) CmdProtocal_HIDEWallet())
{
}

BaseAPIEx_HIDEWallet::BaseAPIEx_HIDEWallet(uint8_t readTrailing)
    : BaseAPIEx_HIDBase(new (std::nothrow) CmdProtocal_HIDEWallet(), readTrailing)
{
}

CosRet BaseAPIEx_HIDEWallet::switchPalinChannelID()
{
    // Alternates between kPlainChannelD0 and kPlainChannelC0; any other value becomes D0.
    m_plainChannel = m_plainChannel == kPlainChannelD0 ? kPlainChannelC0 : kPlainChannelD0;
    return CosRet::OK;
}

uint8_t BaseAPIEx_HIDEWallet::channelByte(const CmdCryptParam *crypt) const
{
    // With a cipher record, its m_channelID is used; without one, the current plain channel.
    return crypt != nullptr ? crypt->m_channelID : m_plainChannel;
}

void BaseAPIEx_HIDEWallet::markers(HidReportLayout &layout, const ProtocalParam_HIDEWallet &,
                                   CmdCryptParam *crypt) const
{
    layout.hasMarker = true;
    layout.marker = channelByte(crypt);
    layout.channelSwitch = true;
}

uint8_t BaseAPIEx_HIDEWallet::refusedMarker(CmdCryptParam *crypt)
{
    // The switch is kept in m_plainChannel, so later plain exchanges start from the new byte.
    switchPalinChannelID();
    return channelByte(crypt);
}
