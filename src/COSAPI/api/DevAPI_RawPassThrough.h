// The raw pass-through of the loader and lock-module device objects: the
// caller's bytes composed into `Set`, sent through the transport's combined
// exchange with `param` (may be NULL) and no cipher or control record, and the
// reply handed back unread. Transport, outLength or data NULL give
// BASEAPI_INVALID; out NULL asks for the reply length; a *outLength below the
// reply gives BUFFER_TOO_SMALL with nothing copied and *outLength unchanged.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "COSCommon.h"
#include "DeviceContext.h"

struct RawPassThroughArgs {
    const unsigned char *data;
    unsigned long length;
    unsigned char *out;
    unsigned long *outLength;
};

// The four arguments after the context (and type) of sendCommand(Ex).
inline RawPassThroughArgs RawPassThrough_Read(va_list args)
{
    RawPassThroughArgs a;
    a.data = va_arg(args, const unsigned char *);
    a.length = va_arg(args, unsigned long);
    a.out = va_arg(args, unsigned char *);
    a.outLength = va_arg(args, unsigned long *);
    return a;
}

template <class Set, class Transport, class Param>
CosRet RawPassThrough(Transport *transport, Param *param, void *handle, const _cosDeviceContext *context,
                      const RawPassThroughArgs &a)
{
    if (transport == nullptr || a.outLength == nullptr || a.data == nullptr)
        return CosRet::BASEAPI_INVALID;
    Set command;
    Set reply;
    CosRet rc = command.compose(a.data, a.length);
    if (rc != CosRet::OK)
        return rc;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    rc = transport->sendCommand(handle, context, nullptr, nullptr, param, &command, &reply);
    if (rc != CosRet::OK)
        return rc;
    if (a.out == nullptr) {
        *a.outLength = reply.m_inDataLen;
        return CosRet::OK;
    }
    if (*a.outLength < reply.m_inDataLen)
        return CosRet::BUFFER_TOO_SMALL;
    if (reply.m_inDataLen > 0)
        std::memcpy(a.out, reply.m_inData, reply.m_inDataLen);
    *a.outLength = reply.m_inDataLen;
    return CosRet::OK;
}
