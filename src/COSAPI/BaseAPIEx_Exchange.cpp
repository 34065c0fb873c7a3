/*
 * Shared steps of one exchange. `context` copies the caller's device context and sets the
 * direction, and `wrap` has the protocol write the command into a bounded buffer. `prepareRequest`
 * runs those two in that order, and `sendRequest` adds a send-only `transfer`. `transfer` passes
 * every transport failure through `transportCode`. `BaseAPIEx_SystemClock` pairs the tick counter
 * with a sleep whose length is clamped to fit an int.
 */
#include "BaseAPIEx_Exchange.h"

#include <climits>
#include <new>
#include <openssl/crypto.h>

#include "BaseAPIEx.h"
#include "BaseAPIEx_Clock.h"
#include "CommUtil_Helper.h"
#include "DeviceIo.h"

namespace baseapiex
{

CosRet transportCode(uint32_t code)
{
    return COSCommon_ConvertRet(static_cast<DevRet>(code));
}

CosRet transfer(void *handle, const _deviceContext &context, const uint8_t *out, uint64_t outLen, uint8_t *in,
                uint64_t *inLen)
{
    // The capacity is taken before the call because the transport overwrites *inLen with the
    // received length. It is 0 when there is no receive buffer.
    const uint64_t capacity = in != nullptr && inLen != nullptr ? *inLen : 0;
    const uint32_t rc =
        DeviceIo_SendCmd_Ex(handle, &context, out, outLen, in, in != nullptr ? inLen : nullptr);
    if (rc != 0)
        return transportCode(rc);
    // A reported length above what was offered is refused, so no caller unwraps past the buffer's
    // end.
    if (in != nullptr && inLen != nullptr && *inLen > capacity)
        return CosRet::RECEIVE_DATA_INVALID;
    return CosRet::OK;
}

CosRet wrap(CmdProtocal *protocol, const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set,
            ExchangeBuffer &out, uint64_t &outLen)
{
    if (protocol == nullptr)
        return CosRet::ARGUMENTBAD;
    if (!out.ok())
        return CosRet::HOST_MEMORY;
    // The protocol reads outLen as the capacity and writes back the length it produced. A result
    // above the capacity is refused before `used` records it.
    outLen = out.size();
    const CosRet rc = protocol->wrapCmd(crypt, param, set, out.data(), &outLen);
    if (rc != CosRet::OK)
        return rc;
    if (outLen > out.size())
        return CosRet::BUFFER_TOO_SMALL;
    out.used(outLen);
    return CosRet::OK;
}

CosRet context(const _cosDeviceContext *source, uint32_t direction, _deviceContext &destination)
{
    const CosRet rc = BaseAPIEx::init_devctx(source, &destination);
    if (rc != CosRet::OK)
        return rc;
    // For kSendAndReceive (0), the direction copied by `init_devctx` is kept.
    if (direction != kSendAndReceive)
        destination.direction = direction;
    return CosRet::OK;
}

CosRet prepareRequest(CmdProtocal *protocol, const _cosDeviceContext *context, uint32_t direction,
                      const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *command,
                      _deviceContext &deviceContext, ExchangeBuffer &out, uint64_t &outLen)
{
    const CosRet rc = baseapiex::context(context, direction, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    return wrap(protocol, crypt, param, command, out, outLen);
}

CosRet sendRequest(CmdProtocal *protocol, void *handle, const _cosDeviceContext *context,
                   const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *command)
{
    _deviceContext deviceContext;
    ExchangeBuffer out;
    uint64_t outLen = 0;
    const CosRet rc =
        prepareRequest(protocol, context, kSendOnly, crypt, param, command, deviceContext, out, outLen);
    if (rc != CosRet::OK)
        return rc;
    return transfer(handle, deviceContext, out.data(), outLen, nullptr, nullptr);
}

void pause(uint64_t ms)
{
    // For example, 3,000,000,000 ms is larger than INT_MAX, so it sleeps INT_MAX ms instead.
    if (ms != 0)
        CommUtil_Sleep(ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
}

} // namespace baseapiex

const BaseAPIEx_Clock &BaseAPIEx_SystemClock()
{
    // This is a function-local static, so it is built once, on first use, even with several
    // threads.
    static const BaseAPIEx_Clock clock = {CommUtil_GetTickCount, baseapiex::pause};
    return clock;
}
