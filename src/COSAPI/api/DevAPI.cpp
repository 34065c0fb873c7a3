/*
 * Supplies DevAPI's non-pure operations. All of them answer NOT_SUPPORTED and ignore their
 * arguments, except two: initdevice answers OK with nothing done, and uninitdevice closes the
 * transport through DeviceIo_DisConnect_Ex, turning its DevRet into a CosRet with
 * COSCommon_ConvertRet. A family overrides only what its hardware offers, and the rest fall
 * through to these bodies.
 */
#include "DevAPI.h"

#include "BaseAPIEx.h"
#include "DeviceIo.h"

// DevAPI holds no state, so the defaulted destructor has nothing to release. A family's destructor
// still runs through this virtual one when the object is deleted through a DevAPI pointer.
DevAPI::~DevAPI() = default;

CosRet DevAPI::formatDevice(void *, _cosDeviceContext *, uint8_t, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::signWithSM2(void *, _cosDeviceContext *, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

// Answers OK so that a family with nothing to prepare passes the setup step without overriding it.
CosRet DevAPI::initdevice(void *, _cosDeviceContext *, const uint8_t *, uint64_t)
{
    return CosRet::OK;
}

// A failure from the close is passed up after conversion, and nothing else is done with the handle
// here.
CosRet DevAPI::uninitdevice(void *handle, _cosDeviceContext *context)
{
    // The transport layer's close, reached through the handle's registry row.
    return COSCommon_ConvertRet(static_cast<DevRet>(DeviceIo_DisConnect_Ex(handle, context)));
}

// The variadic bodies read no va_list, so whatever form the caller passes after the context, the
// answer is the same.
CosRet DevAPI::clearCOS(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::downloadCOS(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::updateCOS(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::toLoader(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::getChallenge(void *, _cosDeviceContext *, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::externalAuth(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::writeISO(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::readISO(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::writeSN(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::switchSerialParameter(void *, _cosDeviceContext *, uint32_t, uint8_t, uint8_t, uint8_t,
                                     uint8_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::setCommCryptKey(void *, _cosDeviceContext *, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::importCommCryptKey(void *, _cosDeviceContext *, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::sendCommand(void *, _cosDeviceContext *, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::sendCommandEx(void *, _cosDeviceContext *, _COSAPI_CMDSET_TYPE, ...)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::shuffle(void *, _cosDeviceContext *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI::setUSBSelectiveSuspend(void *, _cosDeviceContext *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}
