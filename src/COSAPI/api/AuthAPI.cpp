/*
 * Gives every PIN operation of the base interface a body that returns NOT_SUPPORTED without
 * reading its arguments or contacting the device, so a family class overrides only the operations
 * its device offers and inherits this answer for the rest.
 */
#include "AuthAPI.h"

// Defined here rather than inline in the header, so the virtual destructor has one out-of-line
// definition for the class.
AuthAPI::~AuthAPI() = default;

CosRet AuthAPI::initPIN(void *, _cosDeviceContext *, uint8_t, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet AuthAPI::verifyPIN(void *, _cosDeviceContext *, uint8_t, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet AuthAPI::changePIN(void *, _cosDeviceContext *, uint8_t, const uint8_t *, uint64_t, const uint8_t *,
                          uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet AuthAPI::reloadPIN(void *, _cosDeviceContext *, uint8_t, const uint8_t *, uint64_t, uint8_t,
                          const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

// The count output is left unwritten, so a caller must check the return code before reading it.
CosRet AuthAPI::getRetryCount(void *, _cosDeviceContext *, uint8_t, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet AuthAPI::getPINInitState(void *, _cosDeviceContext *, uint8_t, uint8_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet AuthAPI::clearPINState(void *, _cosDeviceContext *, uint8_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet AuthAPI::getPINVerifyState(void *, _cosDeviceContext *, uint8_t, uint8_t *)
{
    return CosRet::NOT_SUPPORTED;
}
