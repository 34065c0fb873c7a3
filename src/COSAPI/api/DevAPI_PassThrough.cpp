/*
 * Implements the out-of-line parts of the pass-through device objects. The template's variadic
 * sendCommand unpacks its four arguments and forwards them to the typed overload, which hands them
 * to RawPassThroughWith. The template is instantiated here for four transport and parameter pairs.
 * The Bluetooth printer's configuration object composes one module command from the text,
 * exchanges it and maps the reply's status byte. The serial module adds a typed sendCommandEx that
 * accepts only the byte-stream type and bounds the reply by the caller's *outLength.
 */
#include "DevAPI_PassThrough.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "BaseAPIEx_CCIDKey.h"

template <class Transport, class Param>
CosRet PassThroughDevAPI<Transport, Param>::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    // The four values are read in a fixed order (request, length, out, outLength), so the caller
    // must pass them in that order with those types. va_end runs before the forward, so the list
    // is closed on every path.
    va_list args;
    va_start(args, context);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    return sendCommand(handle, context, a.data, a.length, a.out, a.outLength);
}

// sendCommand is defined only in this file, so each transport pair that a device class uses needs
// an explicit instantiation here, or its variadic override would have no definition to link
// against.
template class PassThroughDevAPI<BaseAPIEx_Bluetooth, ProtocalParam_Bluetooth>;
template class PassThroughDevAPI<BaseAPIEx_SerialSimple, ProtocalParam_SerialSimple>;
template class PassThroughDevAPI<BaseAPIEx_CCIDKey, ProtocalParam_CCIDKey>;
template class PassThroughDevAPI<BaseAPIEx_Prosk, ProtocalParam_Prosk>;

// ---- printer

PrinterAPI_BluetoothPrinter::PrinterAPI_BluetoothPrinter(BaseAPIEx_Bluetooth *transport)
    : TransportAPI(transport), m_parser(new (std::nothrow) RecvParser_SModule())
{
}

PrinterAPI_BluetoothPrinter::~PrinterAPI_BluetoothPrinter() = default;

CosRet PrinterAPI_BluetoothPrinter::setPrinterConfig(void *handle, _cosDeviceContext *context,
                                                     const char *config)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (config == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule command;
    CosRet rc =
        command.compose(kCmdSetConfig, reinterpret_cast<const uint8_t *>(config), std::strlen(config));
    if (rc != CosRet::OK)
        return rc;
    // Only the reply's status byte is read: the set has no reply buffer.
    CmdSet_SModule reply;
    ProtocalParam_Bluetooth param;
    // The transport's current cipher parameter goes with the command, and a fresh default
    // Bluetooth parameter is built for each call.
    rc = m_transport->sendCommand(handle, context, m_transport->m_curCryptParam, nullptr, &param, &command,
                                  &reply);
    if (rc != CosRet::OK)
        return rc;
    // A successful exchange only means a reply came back; the device's verdict is its status byte,
    // translated to a CosRet by the parser's static mapping.
    return static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(reply.m_status));
}

// ---- serial module

CosRet DevAPI_SerialSimple::sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                          ...)
{
    va_list args;
    va_start(args, type);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    return sendCommandEx(handle, context, type, a.data, a.length, a.out, a.outLength);
}

CosRet DevAPI_SerialSimple::sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                          const uint8_t *request, uint64_t length, uint8_t *out,
                                          uint64_t *outLength)
{
    // outLength is checked here because it is dereferenced below to give the reply limit; out may
    // still be NULL.
    if (m_transport == nullptr || request == nullptr || outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (type != COSAPI_CMDSET_BYTE_STREAM)
        return CosRet::NOT_SUPPORTED;
    // The caller's *outLength is read once, before the exchange, and becomes the limit on reply
    // bytes.
    return RawPassThroughWith<ProtocalParam_SerialSimple>(m_transport, handle, context,
                                                          {request, length, out, outLength}, *outLength);
}

// ---- SPI bridge

DevAPI_USBMockSPI::DevAPI_USBMockSPI(BaseAPIEx_USBMockSPI *transport)
    : TransportAPI(transport), m_parser(new (std::nothrow) RecvParser_SKF())
{
}

DevAPI_USBMockSPI::~DevAPI_USBMockSPI() = default;
