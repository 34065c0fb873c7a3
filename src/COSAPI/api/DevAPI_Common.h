// The steps most device objects share before and after their own work: the
// fixed supported-information mask, the checks getDeviceInfo makes first,
// initdevice as the transport's lock name, and a reply handed to the caller.
#pragma once
#include <cstdint>
#include <cstring>

#include "COSAPI_Types.h"
#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "DeviceContext.h"
#include "RecvParser_SKF.h"

// getSupportedDevInfo of an object with a fixed mask: ARGUMENTBAD without a
// pointer, otherwise *mask = supported.
inline CosRet DevAPI_SupportedMask(uint32_t *mask, uint32_t supported)
{
    if (mask == nullptr)
        return CosRet::ARGUMENTBAD;
    *mask = supported;
    return CosRet::OK;
}

// In this order: BASEAPI_INVALID without a transport, RECVPARSER_INVALID
// without a reply parser, ARGUMENTBAD without an information record,
// NOT_SUPPORTED for a mask bit outside `supported`; otherwise OK.
template <class Transport, class Parser>
CosRet DevAPI_InfoChecks(const Transport &transport, const Parser &parser, const _COSAPI_DevInfo *info,
                         uint32_t mask, uint32_t supported)
{
    if (transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (parser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    return (mask & ~supported) != 0 ? CosRet::NOT_SUPPORTED : CosRet::OK;
}

// initdevice: BASEAPI_INVALID without a transport, otherwise the transport's
// lock made from the device path.
template <class Transport> CosRet DevAPI_InitLock(Transport *transport, const uint8_t *path, uint64_t length)
{
    if (transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    return transport->initCommunicateMutex(reinterpret_cast<const char *>(path), length);
}

// One exchange of a composed request whose reply ends in a status word:
// BASEAPI_INVALID without a transport; the reply set readied, the request sent
// with the given cipher and protocol record (either may be NULL) and no
// control record, and the reply's status word mapped (RecvParser_SKF). The
// reply data stay in `reply`.
template <class Transport, class Param, class Reply>
CosRet DevAPI_StatusExchange(Transport *transport, void *handle, const _cosDeviceContext *context,
                             CmdCryptParam *crypt, Param *param, CmdSet &request, Reply &reply)
{
    if (transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    CosRet rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    rc = transport->sendCommand(handle, context, crypt, nullptr, param, &request, &reply);
    if (rc != CosRet::OK)
        return rc;
    return static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(reply.m_sw));
}

// Copies the length reply bytes to out (room already checked) and stores
// their length.
inline CosRet DevAPI_CopyOut(const uint8_t *data, uint64_t length, uint8_t *out, uint64_t *outLength)
{
    if (length != 0)
        std::memcpy(out, data, length);
    *outLength = length;
    return CosRet::OK;
}

// Hands the reply bytes to the caller: NULL `out` answers the length; too
// little room is BUFFER_TOO_SMALL with nothing copied and *outLength
// unchanged.
inline CosRet DevAPI_HandBack(const uint8_t *data, uint64_t length, uint8_t *out, uint64_t *outLength)
{
    if (out == nullptr) {
        *outLength = length;
        return CosRet::OK;
    }
    if (*outLength < length)
        return CosRet::BUFFER_TOO_SMALL;
    return DevAPI_CopyOut(data, length, out, outLength);
}

// The same for the reply data of a command set.
inline CosRet DevAPI_HandBack(const CmdSet &reply, uint8_t *out, uint64_t *outLength)
{
    return DevAPI_HandBack(reply.m_inData, reply.m_inDataLen, out, outLength);
}
