// Fingerprint-module extension of one partner's module family: caller data,
// per-record templates, hashes and names, FIDO pass-through. Every operation
// belongs to the family; the base fixes only their order.
#pragma once
#include <cstdint>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"
#include "DeviceContext.h"

// Abstract interface: every operation takes the device handle and its context and returns a
// CosRet, and each implementation decides the wire format.
class HSWQAPI
{
public:
    HSWQAPI() = default;
    // Virtual so that an implementation is destroyed correctly through an HSWQAPI pointer; it is
    // defined out of line in its own source file.
    virtual ~HSWQAPI();

    virtual CosRet setSelfData(void *handle, _cosDeviceContext *context, const uint8_t *data,
                               uint64_t length) = 0;
    // Per-slot operations name the slot with a fingerprint record; the getters take a caller
    // buffer and a length pointer.
    virtual CosRet setTemplate(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                               const uint8_t *data, uint64_t length) = 0;
    virtual CosRet getTemplate(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                               uint8_t *buffer, uint64_t *length) = 0;
    virtual CosRet setHash(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                           const uint8_t *data, uint64_t length) = 0;
    virtual CosRet getHash(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                           uint8_t *buffer, uint64_t *length) = 0;
    virtual CosRet setFingerName(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                                 const char *name) = 0;
    virtual CosRet getFingerName(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                                 char *buffer, uint64_t *length) = 0;
    // Passes the caller's command through and returns the device's answer through reply and
    // replyLength.
    virtual CosRet sendFidoCommand(void *handle, _cosDeviceContext *context, const uint8_t *command,
                                   uint64_t length, uint8_t *reply, uint64_t *replyLength) = 0;
    // A single flag byte, set and read back through the device.
    virtual CosRet setMultiFingerFlag(void *handle, _cosDeviceContext *context, uint8_t flag) = 0;
    virtual CosRet getMultiFingerFlag(void *handle, _cosDeviceContext *context, uint8_t *flag) = 0;

    // Copying is deleted, so an object is used only through a pointer or a reference.
    HSWQAPI(const HSWQAPI &) = delete;
    HSWQAPI &operator=(const HSWQAPI &) = delete;
};
