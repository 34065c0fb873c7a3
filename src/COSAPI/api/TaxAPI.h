// Tax-disk operations. Every operation answers NOT_SUPPORTED unless a family
// overrides it.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

// Interface base with non-pure virtuals that default to NOT_SUPPORTED, so a derived family can be
// built while implementing any subset; copying is deleted, so instances are used through pointers
// or references.
class TaxAPI
{
public:
    TaxAPI() = default;
    virtual ~TaxAPI();

    // In TaxAPI_TaxDisk, length is the number of challenge bytes wanted and buffer must hold that
    // many.
    virtual CosRet getChallenge(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint64_t length);
    virtual CosRet initKey(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint64_t length);
    virtual CosRet importManagePubKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                      uint64_t length);
    virtual CosRet readProtectPubKey(void *handle, _cosDeviceContext *context, uint8_t *buffer,
                                     uint64_t *length);
    // In TaxAPI_TaxDisk, kind 0 to 3 is sent as P1 and larger values are ARGUMENTBAD.
    virtual CosRet exportKeys(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                              uint64_t *length);
    virtual CosRet internalAuth(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                uint64_t length, uint8_t *out, uint64_t *outLength);
    virtual CosRet openDiskOnline(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                  uint64_t length, uint8_t *out, uint64_t *outLength);
    virtual CosRet openDiskOffline(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                   uint64_t length, uint8_t *out, uint64_t *outLength);
    // TaxAPI_TaxDisk accepts kind 0 or 3 and sends only the second block.
    virtual CosRet externalAuth(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *first,
                                uint64_t firstLength, const uint8_t *second, uint64_t secondLength);
    // In TaxAPI_TaxDisk, kind 0 to 2 picks one byte of the device's answer as the state.
    virtual CosRet getAuthState(void *handle, _cosDeviceContext *context, uint32_t kind, uint32_t *state);
    virtual CosRet clearAuthState(void *handle, _cosDeviceContext *context);
    virtual CosRet setWorkMode(void *handle, _cosDeviceContext *context, uint8_t mode);
    virtual CosRet getWorkMode(void *handle, _cosDeviceContext *context, uint8_t *mode);

    TaxAPI(const TaxAPI &) = delete;
    TaxAPI &operator=(const TaxAPI &) = delete;
};
