/*
 * Implements the radio-terminal key's device object. The device-info calls report nothing.
 * initdevice takes the transport's exchange lock. Both sendCommand forms carry raw bytes through
 * one binary-stream exchange, and each exchange is stamped with a value from m_sequence. The
 * variadic form only unpacks its arguments and defers to the typed form.
 */
#include "DevAPI_7315Tavrel.h"

#include <cstdarg>
#include <cstring>

#include "DevAPI_Common.h"
#include "CmdSet_Stream.h"

CosRet DevAPI_7315Tavrel::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, 0);
}

CosRet DevAPI_7315Tavrel::getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI_7315Tavrel::initdevice(void *, _cosDeviceContext *, const uint8_t *path, uint64_t length)
{
    return DevAPI_InitLock(m_transport, path, length);
}

CosRet DevAPI_7315Tavrel::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    // The four variadic arguments are read in the order bytes, length, out, outLength; the caller
    // must pass length as a uint64_t, since va_arg of a narrower promoted type is undefined.
    va_list args;
    va_start(args, context);
    const auto *bytes = va_arg(args, const uint8_t *);
    const auto length = va_arg(args, uint64_t);
    auto *out = va_arg(args, uint8_t *);
    auto *outLength = va_arg(args, uint64_t *);
    va_end(args);
    return sendCommand(handle, context, bytes, length, out, outLength);
}

CosRet DevAPI_7315Tavrel::sendCommand(void *handle, _cosDeviceContext *context, const uint8_t *bytes,
                                      uint64_t length, uint8_t *out, uint64_t *outLength)
{
    if (out != nullptr && outLength == nullptr)
        return CosRet::ARGUMENTBAD;
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // m_sequence.next() is called before the request is composed, so it is called even when
    // compose then fails.
    ProtocalParam_7315Tavrel param(m_sequence.next());
    CmdSet_BinStream request;
    CosRet rc = request.compose(bytes, length);
    if (rc != CosRet::OK)
        return rc;
    CmdSet_BinStream reply;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    rc = m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &request, &reply);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t n = reply.m_inDataLen;
    // Example: a 10-byte reply with *outLength 8 sets *outLength to 10 and returns with nothing
    // copied.
    if (out != nullptr && n > *outLength) {
        *outLength = n;
        return CosRet::BUFFER_TOO_SMALL;
    }
    if (out != nullptr && n != 0)
        std::memcpy(out, reply.m_inData, n);
    // With out null and outLength given, the call serves as a length query: the reply's length is
    // stored and nothing is copied.
    if (outLength != nullptr)
        *outLength = n;
    return CosRet::OK;
}
