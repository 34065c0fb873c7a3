// Device objects that offer no device management of their own beyond a raw
// pass-through: the Bluetooth keyboard and printer (with the printer's
// configuration object), the serial module driven by caller-composed byte
// streams, and the USB-to-SPI bridge's device object.
//
// The raw pass-through (DevAPI_RawPassThrough) is one routine for every
// family that has it: the request goes out as a byte stream
// (CmdSet_BinStream) through the family's transport and protocol record,
// with no channel cipher and no control record, and the whole reply comes
// back; no status is interpreted.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

#include "BaseAPIEx_Direct.h"
#include "BaseAPIEx_Serial.h"
#include "CmdSet_Stream.h"
#include "DefaultAPI.h"
#include "RecvParser_SKF.h"
#include "RecvParser_SModule.h"

// Transport NULL, request NULL or length pointer NULL: BASEAPI_INVALID. The
// reply set holds `replyCapacity` bytes at most (clamped to the 102,400-byte
// reply buffer). With `out` NULL only *outLength = reply length; a given
// *outLength below the reply: *outLength = reply length, BUFFER_TOO_SMALL;
// otherwise the reply is copied and its length stored.
template <class Param, class Transport>
CosRet DevAPI_RawPassThrough(Transport *transport, void *handle, _cosDeviceContext *context,
                             const uint8_t *request, uint64_t length, uint8_t *out, uint64_t *outLength,
                             uint64_t replyCapacity = kCmdSetInDataSize)
{
    if (transport == nullptr || request == nullptr || outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_BinStream command;
    CosRet rc = command.compose(request, length);
    if (rc != CosRet::OK)
        return rc;
    CmdSet_BinStream reply;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    reply.m_inDataLen = replyCapacity < kCmdSetInDataSize ? replyCapacity : kCmdSetInDataSize;
    Param param;
    rc = transport->sendCommand(handle, context, nullptr, nullptr, &param, &command, &reply);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t n = reply.m_inDataLen;
    if (out != nullptr && *outLength < n) {
        *outLength = n;
        return CosRet::BUFFER_TOO_SMALL;
    }
    if (out != nullptr && n != 0)
        std::memcpy(out, reply.m_inData, n);
    *outLength = n;
    return CosRet::OK;
}

// The device object of a pass-through family: no device information (mask
// 0), the transport's lock name at initdevice, the raw pass-through.
template <class Transport, class Param> class PassThroughDevAPI : public TransportAPI<DevAPI, Transport>
{
public:
    using TransportAPI<DevAPI, Transport>::TransportAPI;

    CosRet getSupportedDevInfo(uint32_t *mask) override
    {
        if (mask == nullptr)
            return CosRet::ARGUMENTBAD;
        *mask = 0;
        return CosRet::OK;
    }
    // NOT_SUPPORTED whatever the mask.
    CosRet getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *) override
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet initdevice(void *, _cosDeviceContext *, const uint8_t *path, uint64_t length) override
    {
        if (this->m_transport == nullptr)
            return CosRet::BASEAPI_INVALID;
        return this->m_transport->initCommunicateMutex(reinterpret_cast<const char *>(path), length);
    }
    // ...: const unsigned char *request, unsigned long length, unsigned char
    // *out, unsigned long *outLength.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommand(void *handle, _cosDeviceContext *context, const uint8_t *request, uint64_t length,
                       uint8_t *out, uint64_t *outLength)
    {
        return DevAPI_RawPassThrough<Param>(this->m_transport, handle, context, request, length, out,
                                            outLength);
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
