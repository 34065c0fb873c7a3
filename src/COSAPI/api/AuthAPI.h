// PIN management of a connected device. Every operation answers NOT_SUPPORTED
// unless a family overrides it; the meaning of PIN kinds and states is the
// family's.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

// Base of the PIN interface. Family classes derive from it and override the virtual operations.
// Each call receives the connection handle and the device context, and `kind` selects which PIN is
// meant.
class AuthAPI
{
public:
    AuthAPI() = default;
    // Virtual, so deleting a family object through an AuthAPI pointer runs the derived destructor
    // as well.
    virtual ~AuthAPI();

    virtual CosRet initPIN(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *pin,
                           uint64_t length);
    virtual CosRet verifyPIN(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *pin,
                             uint64_t length);
    virtual CosRet changePIN(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *oldPin,
                             uint64_t oldLength, const uint8_t *newPin, uint64_t newLength);
    // Carries two PIN kinds and two PINs, the authorising pair and the new pair. The disk family
    // sends only the second pair.
    virtual CosRet reloadPIN(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *pin,
                             uint64_t length, uint8_t newKind, const uint8_t *newPin, uint64_t newLength);
    // The retry count is written as a 64-bit value, while the two state queries below write a
    // single byte.
    virtual CosRet getRetryCount(void *handle, _cosDeviceContext *context, uint8_t kind, uint64_t *count);
    virtual CosRet getPINInitState(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *state);
    virtual CosRet clearPINState(void *handle, _cosDeviceContext *context, uint8_t kind);
    virtual CosRet getPINVerifyState(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *state);

    // Copying and assignment are deleted here, and derived classes inherit that, so a family
    // object holding its transport and cipher pointers cannot be duplicated by value.
    AuthAPI(const AuthAPI &) = delete;
    AuthAPI &operator=(const AuthAPI &) = delete;
};
