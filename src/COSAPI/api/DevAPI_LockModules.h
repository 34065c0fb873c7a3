// Device objects of the fingerprint lock modules: switch to the boot loader,
// clear the user firmware, raw frames; the HID module also reads its firmware
// text, the serial one also changes its line speed.
//
// HID (COS type 183), short APDUs with the RV258 report record (no trailing
// report), status words through RecvParser_SKF:
//   firmware text   80 FB 00 00, Le 00     reply of at most 127 bytes
//   to loader       80 FE 00 00, Lc 04     the to-loader guard; 1000 ms
//   clear           80 1A 00 00, Le 00
// Serial (COS type 159), command packages to address FF FF FF FF, each one
// write and one read, confirmation codes through RecvParser_LockModule:
//   to loader       FE   the to-loader guard; 1000 ms
//   clear           1A   the clear guard
//   line speed      0E   04, speed / 9600; 800 ms
// The guards are in LockModuleGuards.h.
#pragma once
#include <cstdint>

#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "DefaultAPI.h"
#include "RecvParser_LockModule.h"
#include "RecvParser_SKF.h"

class DevAPI_HIDLockFPModule : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    static constexpr uint32_t kSupportedDevInfo = COSAPI_DEVINFO_FIRMWARETEXT;
    static constexpr uint64_t kToLoaderTimeoutMs = 1000;

    explicit DevAPI_HIDLockFPModule(BaseAPIEx_HIDKey *transport);
    ~DevAPI_HIDLockFPModule() override;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // No arguments after the context.
    CosRet clearCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: two values (not read), int selector (1).
    CosRet toLoader(void *handle, _cosDeviceContext *context, ...) override;
    // ...: a ready APDU, sent as it is; the reply back whole.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    CosRet fpModuleToLoader(void *handle, _cosDeviceContext *context);
    CosRet clearUserCOS(void *handle, _cosDeviceContext *context);

private:
    RecvParser_SKF *m_recvParser;
};

class DevAPI_SerialLockFPModule : public TransportAPI<DevAPI, BaseAPIEx_SerialLockFPModule>
{
public:
    static constexpr uint64_t kToLoaderTimeoutMs = 1000;
    static constexpr uint64_t kLineSpeedTimeoutMs = 800;
    // Line speeds the module takes: multiples of 9600 from 9600 to 115200.
    static constexpr uint32_t kBaudUnit = 9600;
    static constexpr uint32_t kMaxBaud = 115200;

    explicit DevAPI_SerialLockFPModule(BaseAPIEx_SerialLockFPModule *transport);
    ~DevAPI_SerialLockFPModule() override;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    CosRet clearCOS(void *handle, _cosDeviceContext *context, ...) override;
    CosRet toLoader(void *handle, _cosDeviceContext *context, ...) override;
    // The module's line speed; the host side of the line is not changed.
    CosRet switchSerialParameter(void *handle, _cosDeviceContext *context, uint32_t baudRate,
                                 uint8_t flowControl, uint8_t dataBits, uint8_t parity,
                                 uint8_t stopBits) override;
    // ...: a caller-built package; the protocol adds its sum.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    CosRet fpModuleToLoader(void *handle, _cosDeviceContext *context);
    CosRet clearUserCOS(void *handle, _cosDeviceContext *context);

private:
    CosRet package(void *handle, const _cosDeviceContext *context, uint8_t code, const uint8_t *payload,
                   uint64_t length);

    RecvParser_LockModule *m_recvParser;
};
