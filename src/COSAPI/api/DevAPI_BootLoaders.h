// Device objects of the boot loaders other than the USB module loader: each
// writes a caller-supplied firmware image in its family's format (the image
// readers are in LoaderImages.h) and reports progress by LoaderImage_Progress:
// the share of the image consumed before each unit, and 100 only after the
// last command has succeeded. An image that does not hold what its headers
// say is refused before the unit concerned is sent (IN_DATA_INVALID; the hex
// and JRX scripts ARGUMENTBAD); a NULL image with a length is ARGUMENTBAD with
// nothing sent.
//
//   object                     transport                  image op      format
//   DevAPI_WBFFPLoader         BaseAPIEx_WBFKey           updateCOS     hex lines, each a raw frame in the
//                                                                       envelope; status at reply byte 8
//   DevAPI_USBZuroBootLoader   BaseAPIEx_WBFKey           downloadCOS   4096-byte packets without envelope
//   DevAPI_SerialFPLoader      BaseAPIEx_SerialFPModule   updateCOS     loader records, each the data of
//                                                                       module command 0xEE (800 ms each)
//   DevAPI_SerialN715Loader    BaseAPIEx_SerialJRX and    updateCOS     module frames, resumed after the
//                              an owned module transport                frames the loader holds
//                                                         downloadCOS   JRX text lines
//   DevAPI_EWalletLoader,      BaseAPIEx_HIDKey           updateCOS     APDU records re-sent with
//   DevAPI_HIDLockFPLoader                                              little-endian Lc
#pragma once
#include <cstdint>

#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
#include "ProtocalParam.h"
#include "RecvParser_SKF.h"
#include "RecvParser_SModule.h"

class COSFeature_FPModule;

using LoaderProgressCallback = void (*)(void *argument, unsigned long progress);

// Hex text script loader (COS type 103).
class DevAPI_WBFFPLoader : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    explicit DevAPI_WBFFPLoader(BaseAPIEx_WBFKey *transport);
    ~DevAPI_WBFFPLoader() override;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // ...: image, length, progress, argument, int selector (1).
    CosRet updateCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: data, length, out, outLength: a caller-built module frame.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    // Type 1 a module frame, 2 raw bytes in the envelope.
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    CosRet updateFPModuleCOS(void *handle, _cosDeviceContext *context, const unsigned char *image,
                             unsigned long length, LoaderProgressCallback progress, void *argument);

private:
    RecvParser_SModule *m_recvParser;
    COSFeature_FPModule *m_feature; // owned; no operation reads it
};

// Raw-packet loader (COS type 160). Packets go out without the envelope:
//   start    10
//   set-up   22 00 00 00 80 00 00 10 00 00 00 00
//   data     21, address LE32 (0x80000000 + 4096 per packet), 01, length LE16, 00 00, bytes
//   end      12 01
// Every reply, the end packet's included, must begin 00 00.
class DevAPI_USBZuroBootLoader : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    static constexpr uint64_t kPacketData = 4096;
    static constexpr uint64_t kPacketHeader = 10;
    static constexpr uint32_t kFirstAddress = 0x80000000u;

    using TransportAPI::TransportAPI;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // ...: image, length, progress, argument.
    CosRet downloadCOS(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    CosRet downloadFPModuleCOS(void *handle, _cosDeviceContext *context, const unsigned char *image,
                               unsigned long length, LoaderProgressCallback progress, void *argument);

private:
    CosRet packet(void *handle, _cosDeviceContext *context, const uint8_t *bytes, uint64_t length);
};

// Serial loader of loader records (COS type 32).
class DevAPI_SerialFPLoader : public TransportAPI<DevAPI, BaseAPIEx_SerialFPModule>
{
public:
    static constexpr uint64_t kRecordTimeoutMs = 800;

    explicit DevAPI_SerialFPLoader(BaseAPIEx_SerialFPModule *transport);
    ~DevAPI_SerialFPLoader() override;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    // 0x10: info byte 36 = the loader's version byte + 1.
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path,
                      uint64_t length) override;
    // Sends nothing: this loader takes its image through updateCOS.
    CosRet downloadCOS(void *handle, _cosDeviceContext *context, ...) override;
    CosRet updateCOS(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    CosRet updateFPModuleCOS(void *handle, _cosDeviceContext *context, const unsigned char *image,
                             unsigned long length, LoaderProgressCallback progress, void *argument);
    CosRet downloadCOSFile(void *handle, _cosDeviceContext *context, const unsigned char *image,
                           unsigned long length, LoaderProgressCallback progress, void *argument);

private:
    RecvParser_SModule *m_recvParser;
};

// Serial loader of the N715 modules (COS type 34): JRX text lines through the
// connection's JRX transport, module commands through a module transport of
// its own on the same line. sendCommand and sendCommandEx go through the
// module transport, the one of the two that carries both CmdSet_BinStream
// and CmdSet_SModuleBin.
class DevAPI_SerialN715Loader : public TransportAPI<DevAPI, BaseAPIEx_SerialJRX>
{
public:
    // The one line speed the loader switches to, and its command.
    static constexpr uint32_t kLoaderBaud = 115200;

    explicit DevAPI_SerialN715Loader(BaseAPIEx_SerialJRX *transport);
    ~DevAPI_SerialN715Loader() override;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    // Always asks the loader's version word: info bytes 36..39.
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path,
                      uint64_t length) override;
    // ...: a JRX text script.
    CosRet downloadCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: a module frame stream, selector 1.
    CosRet updateCOS(void *handle, _cosDeviceContext *context, ...) override;
    CosRet switchSerialParameter(void *handle, _cosDeviceContext *context, uint32_t baudRate,
                                 uint8_t flowControl, uint8_t dataBits, uint8_t parity,
                                 uint8_t stopBits) override;
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    CosRet updateFPModuleCOS(void *handle, _cosDeviceContext *context, const unsigned char *image,
                             unsigned long length, LoaderProgressCallback progress, void *argument);
    CosRet downloadCOSFile(void *handle, _cosDeviceContext *context, const unsigned char *image,
                           unsigned long length, LoaderProgressCallback progress, void *argument);

private:
    RecvParser_SModule *m_recvParser;
    BaseAPIEx_SerialFPModule *m_moduleTransport; // owned
    RecvParser_SModule *m_moduleRecvParser;      // no operation reads it
};

// Loaders of APDU records over HID: the e-wallets' (COS types 31, 35, 38, 65,
// 68, 72, 116, 135, 145, 163) with the default report record, the lock
// modules' (184) with the RV258 record (no trailing report).
template <class Param> class DevAPI_HIDApduLoader : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    explicit DevAPI_HIDApduLoader(BaseAPIEx_HIDKey *transport);
    ~DevAPI_HIDApduLoader() override;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path,
                      uint64_t length) override;
    CosRet updateCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: raw bytes out, the reply back whole.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;

    CosRet updateFPModuleCOS(void *handle, _cosDeviceContext *context, const unsigned char *image,
                             unsigned long length, LoaderProgressCallback progress, void *argument);

private:
    RecvParser_SKF *m_recvParser;
};

extern template class DevAPI_HIDApduLoader<ProtocalParam_HIDKey>;
extern template class DevAPI_HIDApduLoader<ProtocalParam_RV258>;

class DevAPI_EWalletLoader : public DevAPI_HIDApduLoader<ProtocalParam_HIDKey>
{
public:
    using DevAPI_HIDApduLoader::DevAPI_HIDApduLoader;
};

class DevAPI_HIDLockFPLoader : public DevAPI_HIDApduLoader<ProtocalParam_RV258>
{
public:
    using DevAPI_HIDApduLoader::DevAPI_HIDApduLoader;
};
