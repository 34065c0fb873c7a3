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
#include "RawPassThrough.h"
#include "RecvParser_LockModule.h"
#include "RecvParser_SKF.h"

// The commands both modules have, each in its family's own form.
enum class LockCommand : uint8_t { ToLoader, Clear };

// What the two modules share: the reply parser they own, the switch to the
// loader (selector 1, a context copy of 1000 ms), the clearing of the user
// firmware (a context copy as given) and the raw pass-through; each module
// says how its commands and raw frames travel.
template <class Transport, class Parser> class DevAPI_LockModule : public TransportAPI<DevAPI, Transport>
{
public:
    static constexpr uint64_t kToLoaderTimeoutMs = 1000;

    explicit DevAPI_LockModule(Transport *transport);
    ~DevAPI_LockModule() override;

    // No arguments after the context.
    CosRet clearCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: two values (not read), int selector (1).
    CosRet toLoader(void *handle, _cosDeviceContext *context, ...) override;
    // ...: data, length, out, outLength: a caller-built frame, the reply back
    // whole.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    // The same after the type: 1 a module frame, 2 raw bytes.
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    CosRet fpModuleToLoader(void *handle, _cosDeviceContext *context);
    CosRet clearUserCOS(void *handle, _cosDeviceContext *context);

protected:
    // One command on a context made for it; the module's answer mapped.
    virtual CosRet lockCommand(void *handle, const _cosDeviceContext *context, LockCommand command) = 0;
    // The raw frame of sendCommand (`type` NULL) or sendCommandEx.
    virtual CosRet rawFrame(void *handle, const _cosDeviceContext *context, const _COSAPI_CMDSET_TYPE *type,
                            const RawPassThroughArgs &args) = 0;

    Parser *m_recvParser;
};

class DevAPI_HIDLockFPModule : public DevAPI_LockModule<BaseAPIEx_HIDKey, RecvParser_SKF>
{
public:
    static constexpr uint32_t kSupportedDevInfo = COSAPI_DEVINFO_FIRMWARETEXT;

    using DevAPI_LockModule::DevAPI_LockModule;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;

protected:
    CosRet lockCommand(void *handle, const _cosDeviceContext *context, LockCommand command) override;
    // A ready APDU (sendCommand) or a module frame or raw bytes (sendCommandEx).
    CosRet rawFrame(void *handle, const _cosDeviceContext *context, const _COSAPI_CMDSET_TYPE *type,
                    const RawPassThroughArgs &args) override;
};

class DevAPI_SerialLockFPModule
    : public DevAPI_LockModule<BaseAPIEx_SerialLockFPModule, RecvParser_LockModule>
{
public:
    using DevAPI_LockModule::DevAPI_LockModule;

    static constexpr uint64_t kLineSpeedTimeoutMs = 800;
    // Line speeds the module takes: multiples of 9600 from 9600 to 115200.
    static constexpr uint32_t kBaudUnit = 9600;
    static constexpr uint32_t kMaxBaud = 115200;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // The module's line speed; the host side of the line is not changed.
    CosRet switchSerialParameter(void *handle, _cosDeviceContext *context, uint32_t baudRate,
                                 uint8_t flowControl, uint8_t dataBits, uint8_t parity,
                                 uint8_t stopBits) override;

protected:
    CosRet lockCommand(void *handle, const _cosDeviceContext *context, LockCommand command) override;
    // A caller-built package; the protocol adds its sum.
    CosRet rawFrame(void *handle, const _cosDeviceContext *context, const _COSAPI_CMDSET_TYPE *type,
                    const RawPassThroughArgs &args) override;

private:
    CosRet package(void *handle, const _cosDeviceContext *context, uint8_t code, const uint8_t *payload,
                   uint64_t length);
};

extern template class DevAPI_LockModule<BaseAPIEx_HIDKey, RecvParser_SKF>;
extern template class DevAPI_LockModule<BaseAPIEx_SerialLockFPModule, RecvParser_LockModule>;
