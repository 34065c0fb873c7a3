// Key management of one customer's crypto card: key slots, main and work
// keys, bulk cipher with a work key, certificates. Every operation answers
// NOT_SUPPORTED unless a family overrides it.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

// Every member is virtual. Families such as NFRVAPI_ProskTF override the operations they support,
// and the rest keep the defaults in NFRVAPI.cpp.
class NFRVAPI
{
public:
    NFRVAPI() = default;
    virtual ~NFRVAPI();

    // key selects a slot, and buffer and length form an output pair. The ProskTF override takes
    // slots 1 to 3 and, for a NULL buffer, only stores the length.
    virtual CosRet getKeyID(void *handle, _cosDeviceContext *context, uint32_t key, uint8_t *buffer,
                            uint32_t *length);
    // The ProskTF override writes exactly two bytes to loaded, so it must have room for them.
    virtual CosRet keyLoaded(void *handle, _cosDeviceContext *context, uint32_t key, uint8_t *loaded);
    // kind and bits go together in the ProskTF override: kind 0 takes 1024, 1152 or 2048 bits, and
    // kind 1 takes only 256.
    virtual CosRet genKeyPair(void *handle, _cosDeviceContext *context, uint32_t key, uint32_t kind,
                              uint32_t bits);
    virtual CosRet exportPubKey(void *handle, _cosDeviceContext *context, uint32_t key, uint8_t *buffer,
                                uint32_t *length);
    // The ProskTF override reads keyId as 13 bytes and requires keyLength to be 16.
    virtual CosRet importMainKey(void *handle, _cosDeviceContext *context, const uint8_t *keyId,
                                 const uint8_t *keyData, uint32_t keyDataLength, uint32_t keyLength,
                                 uint32_t algorithm);
    virtual CosRet importWorkKey(void *handle, _cosDeviceContext *context, const uint8_t *keyId,
                                 const uint8_t *keyData, uint32_t keyDataLength, uint32_t keyLength,
                                 uint32_t algorithm, uint8_t option1, uint8_t option2);
    virtual CosRet encryptWithWorkKey(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                      uint32_t length, const uint8_t *keyId, uint8_t *out,
                                      uint32_t *outLength);
    virtual CosRet decryptWithWorkKey(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                      uint32_t length, const uint8_t *keyId, uint8_t *out,
                                      uint32_t *outLength);
    // There is no slot argument; the ProskTF override sends the command once for each P1 from 0 to
    // 3.
    virtual CosRet destroySEKey(void *handle, _cosDeviceContext *context);
    virtual CosRet whoAmI(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint32_t *length);
    virtual CosRet getFlashID(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint32_t *length);
    virtual CosRet writeCert(void *handle, _cosDeviceContext *context, uint32_t slot, const uint8_t *cert,
                             uint32_t length);
    virtual CosRet deleteCert(void *handle, _cosDeviceContext *context, uint32_t slot);
    virtual CosRet readCert(void *handle, _cosDeviceContext *context, uint32_t slot, uint8_t *buffer,
                            uint32_t *length);
    virtual CosRet getFreeSpaceSize(void *handle, _cosDeviceContext *context, uint32_t *size);
    virtual CosRet deleteAllCerts(void *handle, _cosDeviceContext *context);

    // Copying is deleted, so objects are only passed and held by pointer or reference.
    NFRVAPI(const NFRVAPI &) = delete;
    NFRVAPI &operator=(const NFRVAPI &) = delete;
};
