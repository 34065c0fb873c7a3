// Device objects that offer no device management of their own beyond a raw
// pass-through: the Bluetooth keyboard and printer (with the printer's
// configuration object), the serial module driven by caller-composed byte
// streams, and the USB-to-SPI bridge's device object. The CCID card and the
// TF crypto card build their device objects on the same template.
//
// The raw pass-through is the common one (RawPassThrough.h): the request
// goes out as a byte stream (CmdSet_BinStream).
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Direct.h"
#include "BaseAPIEx_Serial.h"
#include "CmdSet_Stream.h"
#include "DefaultAPI.h"
#include "DevAPI_Common.h"
#include "RawPassThrough.h"
#include "RecvParser_SKF.h"
#include "RecvParser_SModule.h"

// The device object of a pass-through family: no device information (mask
// 0), the transport's lock name at initdevice, the raw pass-through.
template <class Transport, class Param> class PassThroughDevAPI : public TransportAPI<DevAPI, Transport>
{
public:
    using TransportAPI<DevAPI, Transport>::TransportAPI;

    CosRet getSupportedDevInfo(uint32_t *mask) override { return DevAPI_SupportedMask(mask, 0); }
    // NOT_SUPPORTED whatever the mask.
    CosRet getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet initdevice(void *, _cosDeviceContext *, const uint8_t *path, uint64_t length) override
    {
        return DevAPI_InitLock(this->m_transport, path, length);
    }
    // ...: const unsigned char *request, unsigned long length, unsigned char
    // *out, unsigned long *outLength.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommand(void *handle, _cosDeviceContext *context, const uint8_t *request, uint64_t length,
                       uint8_t *out, uint64_t *outLength)
    {
        return RawPassThroughWith<Param>(this->m_transport, handle, context,
                                         {request, length, out, outLength});
    }
};

class DevAPI_BluetoothKeyboard : public PassThroughDevAPI<BaseAPIEx_Bluetooth, ProtocalParam_Bluetooth>
{
public:
    using PassThroughDevAPI::PassThroughDevAPI;
};

class DevAPI_BluetoothPrinter : public PassThroughDevAPI<BaseAPIEx_Bluetooth, ProtocalParam_Bluetooth>
{
public:
    using PassThroughDevAPI::PassThroughDevAPI;
};

// The printer's configuration: setPrinterConfig sends the text as module
// command 0x50 (module frame EF 01 FF FF 00 00, payload length high byte
// first, 50 and the text without its NUL, CRC-16/KERMIT high byte first)
// and maps the reply's status byte (RecvParser_SModule). getPrinterConfig
// answers NOT_SUPPORTED.
class PrinterAPI_BluetoothPrinter : public TransportAPI<PrinterAPI, BaseAPIEx_Bluetooth>
{
public:
    static constexpr uint8_t kCmdSetConfig = 0x50;

    explicit PrinterAPI_BluetoothPrinter(BaseAPIEx_Bluetooth *transport);
    ~PrinterAPI_BluetoothPrinter() override;

    // BASEAPI_INVALID without a transport; ARGUMENTBAD for a NULL or empty
    // text (nothing sent).
    CosRet setPrinterConfig(void *handle, _cosDeviceContext *context, const char *config) override;

private:
    std::unique_ptr<RecvParser_SModule> m_parser;
};

// The serial module of caller-composed byte streams. No device
// information at all (NOT_SUPPORTED). sendCommand reads up to 102,400 reply
// bytes; sendCommandEx takes type 2 (byte stream) only and reads at most the
// caller's given *outLength (clamped to 102,400).
class DevAPI_SerialSimple : public PassThroughDevAPI<BaseAPIEx_SerialSimple, ProtocalParam_SerialSimple>
{
public:
    using PassThroughDevAPI::PassThroughDevAPI;
    using PassThroughDevAPI::sendCommand;

    CosRet getSupportedDevInfo(uint32_t *) override { return CosRet::NOT_SUPPORTED; }
    // ...: as sendCommand.
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;
    // NOT_SUPPORTED for a type other than 2, with nothing sent.
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                         const uint8_t *request, uint64_t length, uint8_t *out, uint64_t *outLength);
};

// The USB-to-SPI bridge's device object: the bridge's commands go through
// the connection's SPI object, so everything here keeps the defaults
// (initdevice succeeds with no transport call).
class DevAPI_USBMockSPI : public TransportAPI<DevAPI, BaseAPIEx_USBMockSPI>
{
public:
    explicit DevAPI_USBMockSPI(BaseAPIEx_USBMockSPI *transport);
    ~DevAPI_USBMockSPI() override;

private:
    std::unique_ptr<RecvParser_SKF> m_parser;
};
