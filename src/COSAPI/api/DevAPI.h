// Device management of a connected device. Every family derives its device
// object from DevAPI and overrides what its hardware offers; everything else
// answers NOT_SUPPORTED without touching its arguments.
//
// Every operation but getSupportedDevInfo takes the connection's transport
// handle and the caller's device context first. The operations with variable
// arguments read them in the typed form noted beside each; a family overrides
// one with a thin entry that reads those arguments and calls a typed member.
// A progress callback has the form void (*)(void *argument, uint64_t progress).
#pragma once
#include <cstdint>

#include "COSAPI_Types.h"
#include "COSCommon.h"
#include "DeviceContext.h"

class DevAPI
{
public:
    DevAPI() = default;
    virtual ~DevAPI();

    // Mask of the _COSAPI_DevInfo groups the family can fill.
    virtual CosRet getSupportedDevInfo(uint32_t *mask) = 0;
    virtual CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                                 _COSAPI_DevInfo *info) = 0;
    virtual CosRet formatDevice(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *data,
                                uint64_t length);
    virtual CosRet signWithSM2(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length,
                               uint8_t *signature, uint64_t *signatureLength);
    // Prepares the device for use; the base has nothing to prepare.
    virtual CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path, uint64_t length);
    // Closes the transport handle, as its last step: a failure leaves the
    // handle held, and COSAPI_DisConnect then closes and frees it itself.
    virtual CosRet uninitdevice(void *handle, _cosDeviceContext *context);
    virtual CosRet clearCOS(void *handle, _cosDeviceContext *context, ...);
    // ...: const uint8_t *image, uint64_t length, callback, void *argument
    virtual CosRet downloadCOS(void *handle, _cosDeviceContext *context, ...);
    // ...: const uint8_t *image, uint64_t length, callback, void *argument, int form
    virtual CosRet updateCOS(void *handle, _cosDeviceContext *context, ...);
    // ...: uint64_t value1, uint64_t value2, int form
    virtual CosRet toLoader(void *handle, _cosDeviceContext *context, ...);
    virtual CosRet getChallenge(void *handle, _cosDeviceContext *context, uint8_t *challenge,
                                uint64_t *length);
    virtual CosRet externalAuth(void *handle, _cosDeviceContext *context, ...);
    // ...: uint64_t offset, const uint8_t *data, uint64_t length
    virtual CosRet writeISO(void *handle, _cosDeviceContext *context, ...);
    // ...: uint64_t offset, uint8_t *buffer, uint64_t *length
    virtual CosRet readISO(void *handle, _cosDeviceContext *context, ...);
    // ...: const uint8_t *serial, uint64_t length
    virtual CosRet writeSN(void *handle, _cosDeviceContext *context, ...);
    virtual CosRet switchSerialParameter(void *handle, _cosDeviceContext *context, uint32_t baudRate,
                                         uint8_t flowControl, uint8_t dataBits, uint8_t parity,
                                         uint8_t stopBits);
    virtual CosRet setCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                   uint64_t length);
    virtual CosRet importCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                      uint64_t length);
    // ...: const uint8_t *command, uint64_t length, uint8_t *reply, uint64_t *replyLength
    virtual CosRet sendCommand(void *handle, _cosDeviceContext *context, ...);
    // ...: as sendCommand
    virtual CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...);
    virtual CosRet shuffle(void *handle, _cosDeviceContext *context);
    virtual CosRet setUSBSelectiveSuspend(void *handle, _cosDeviceContext *context, uint64_t idleMs);

    DevAPI(const DevAPI &) = delete;
    DevAPI &operator=(const DevAPI &) = delete;
};
