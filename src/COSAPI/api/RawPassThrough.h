// The raw pass-through of every device object that has one (card families,
// boot loaders, lock modules, Bluetooth, serial byte stream): the caller's
// bytes composed into a command set, sent through the family's transport with
// its protocol record and no channel cipher or control record, and the whole
// reply handed back, status included and never interpreted.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "COSAPI_Types.h"
#include "COSCommon.h"
#include "CmdSet_Stream.h"
#include "DeviceContext.h"

// The four pass-through arguments after the context (and type) of
// sendCommand(Ex).
struct RawPassThroughArgs {
    const uint8_t *data;
    uint64_t length;
    uint8_t *out;
    uint64_t *outLength;
};

inline RawPassThroughArgs RawPassThrough_Read(va_list args)
{
    RawPassThroughArgs a;
    a.data = va_arg(args, const unsigned char *);
    a.length = va_arg(args, unsigned long);
    a.out = va_arg(args, unsigned char *);
    a.outLength = va_arg(args, unsigned long *);
    return a;
}

// Transport, data or outLength NULL: BASEAPI_INVALID. The request is composed
// into `Set`; `param` is the family's protocol record (may be NULL). The reply
// set reads at most `replyCapacity` bytes (clamped to the 102,400-byte reply
// buffer). With `out` NULL only *outLength = reply length; a *outLength below
// the reply: *outLength = reply length, BUFFER_TOO_SMALL, nothing copied;
// otherwise the reply is copied and its length stored.
template <class Set = CmdSet_BinStream, class Transport, class Param>
CosRet RawPassThrough(Transport *transport, Param *param, void *handle, const _cosDeviceContext *context,
                      const RawPassThroughArgs &a, uint64_t replyCapacity = kCmdSetInDataSize)
{
    if (transport == nullptr || a.data == nullptr || a.outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    Set command;
    CosRet rc = command.compose(a.data, a.length);
    if (rc != CosRet::OK)
        return rc;
    Set reply;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    reply.m_inDataLen = replyCapacity < kCmdSetInDataSize ? replyCapacity : kCmdSetInDataSize;
    rc = transport->sendCommand(handle, context, nullptr, nullptr, param, &command, &reply);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t n = reply.m_inDataLen;
    if (a.out != nullptr && *a.outLength < n) {
        *a.outLength = n;
        return CosRet::BUFFER_TOO_SMALL;
    }
    if (a.out != nullptr && n != 0)
        std::memcpy(a.out, reply.m_inData, n);
    *a.outLength = n;
    return CosRet::OK;
}

// The same with a fresh protocol record of type `Param` made for the exchange.
template <class Param, class Set = CmdSet_BinStream, class Transport>
CosRet RawPassThroughWith(Transport *transport, void *handle, const _cosDeviceContext *context,
                          const RawPassThroughArgs &a, uint64_t replyCapacity = kCmdSetInDataSize)
{
    Param param;
    return RawPassThrough<Set>(transport, &param, handle, context, a, replyCapacity);
}

// sendCommandEx of the loader and lock-module families: type 1 (a module
// frame, composed into `FrameSet`) or 2 (raw bytes); NOT_SUPPORTED for any
// other type, after the argument checks.
template <class FrameSet, class Transport, class Param>
CosRet RawPassThroughByType(Transport *transport, Param *param, void *handle,
                            const _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                            const RawPassThroughArgs &a)
{
    if (transport == nullptr || a.data == nullptr || a.outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    switch (type) {
    case COSAPI_CMDSET_MODULE_FRAME:
        return RawPassThrough<FrameSet>(transport, param, handle, context, a);
    case COSAPI_CMDSET_BYTE_STREAM:
        return RawPassThrough<CmdSet_BinStream>(transport, param, handle, context, a);
    default:
        return CosRet::NOT_SUPPORTED;
    }
}
