// Device objects of the fingerprint disk while it runs its boot loader
// (DevAPI_FPDiskLoader, COS type 23) and while it runs its test COS
// (DevAPI_FPDiskTestCOS, COS type 26). Loader commands are CmdSet_NUQ sets
// framed by CmdProtocal_SimpleDisk; each is either a write (no reply) or a
// read of a fixed length. The loader's replies are raw bytes: success is the
// transport's success. Parameter fields are little-endian.
//
//   command         parameter bytes                 direction
//   C0 handshake    04 00 'N' 'U' 'Q' 00            read 4: the loader's model code
//   C1 run          00 00 00 00 (user COS)          write
//                   00 00 01 00 (test COS reboot)
//   C3 erase        00 00 addr32 00 00 (one 4 KB sector)   write
//                   00 00 00 00 00 00 02 00 (the user COS)
//   C4 read flash   len16 addr32 (32 bytes at 0x79000)     read 32: the serial record
//   C5 write flash  len16 addr32, data (at most 32,768)    write
//
// Serial record at 0x79000: byte 0 is the length n (0..31), bytes 1..n the
// serial number's characters.
//
// A multi-step operation stops at its first failure without undoing earlier
// steps, and the switch to the user COS is sent only after every earlier step
// succeeded.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "BaseAPIEx_Disk.h"
#include "DefaultAPI.h"
#include "FPDiskLoaderRecord.h"

class DevAPI_FPDiskLoader : public TransportAPI<DevAPI, BaseAPIEx_SimpleDisk>
{
public:
    using Progress = void (*)(void *argument, unsigned long progress);

    static constexpr uint8_t kCmdHandshake = 0xC0;
    static constexpr uint8_t kCmdRun = 0xC1;
    static constexpr uint8_t kCmdErase = 0xC3;
    static constexpr uint8_t kCmdReadFlash = 0xC4;
    static constexpr uint8_t kCmdWriteFlash = 0xC5;
    // The model code the loader answers the handshake with: a fixed,
    // documented constant of this library, not a secret.
    static constexpr uint8_t kModelCode[4] = {'Z', 'L', 'D', '1'};
    static constexpr uint32_t kSerialAddress = 0x79000;
    static constexpr uint64_t kSerialRecordLength = 32;
    static constexpr uint64_t kWriteBlock = 32768;
    static constexpr uint32_t kSectorSize = 0x1000;
    // updateCOS erases this sector first, then kUpdateSectors sectors from 0.
    static constexpr uint32_t kParamSector = 0x7F000;
    static constexpr uint32_t kUpdateSectors = 33;
    static constexpr int kUpdateMode = 2;
    static constexpr uint32_t kSupportedDevInfo = COSAPI_DEVINFO_SERIALNUMBER;

    using TransportAPI::TransportAPI;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // The lock name on the transport, then the handshake.
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path,
                      uint64_t length) override;
    // clearUserCOS.
    CosRet clearCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: three times (const unsigned char *image, unsigned long length,
    // unsigned long address); a NULL image is ARGUMENTBAD with nothing sent.
    // The images in order, then the switch to the user COS.
    CosRet downloadCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: twice (const unsigned char *image, unsigned long length, unsigned
    // long address), Progress, void *argument, int mode (2, else ARGUMENTBAD
    // with nothing sent). The 34 sector erases, the two images, the switch.
    CosRet updateCOS(void *handle, _cosDeviceContext *context, ...) override;

    CosRet handshake(void *handle, _cosDeviceContext *context);
    CosRet switchToUserCOS(void *handle, _cosDeviceContext *context);
    CosRet clearUserCOS(void *handle, _cosDeviceContext *context);
    CosRet eraseFlashData(void *handle, _cosDeviceContext *context, uint32_t address);
    CosRet downloadCOSFile(void *handle, _cosDeviceContext *context, const unsigned char *data,
                           unsigned long length, unsigned long address);
    // As downloadCOSFile; `progress` (may be NULL) receives the share of this
    // image written, in percent, after each block.
    CosRet updateCOSFile(void *handle, _cosDeviceContext *context, const unsigned char *data,
                         unsigned long length, unsigned long address, Progress progress, void *argument);
    // The whole content of an open stream. NULL stream or length:
    // ARGUMENTBAD; NULL buffer: *length = size; *length below the size:
    // *length = size, BUFFER_TOO_SMALL; a stream that ends early or fails:
    // UNKOWN.
    static CosRet readFileData(FILE *file, unsigned char *buffer, unsigned long *length);

private:
    CosRet writeCommand(void *handle, _cosDeviceContext *context, uint8_t cmd, const uint8_t *param,
                        uint64_t paramLen, const uint8_t *data = nullptr, uint64_t dataLen = 0);
    CosRet readCommand(void *handle, _cosDeviceContext *context, uint8_t cmd, const uint8_t *param,
                       uint64_t paramLen, uint64_t readLength, CmdSet_NUQ &reply);
};

class DevAPI_FPDiskTestCOS : public TransportAPI<DevAPI, BaseAPIEx_MevuVQ>
{
public:
    explicit DevAPI_FPDiskTestCOS(BaseAPIEx_MevuVQ *transport);
    ~DevAPI_FPDiskTestCOS() override;

    // Mask 0.
    CosRet getSupportedDevInfo(uint32_t *mask) override;
    // NOT_SUPPORTED whatever the mask.
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // The lock name on the disk transport; nothing is sent.
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path,
                      uint64_t length) override;
    // reboot.
    CosRet clearCOS(void *handle, _cosDeviceContext *context, ...) override;
    // C1 00 00 01 00 as a loader write through the object's own loader
    // transport.
    CosRet reboot(void *handle, _cosDeviceContext *context);

    BaseAPIEx_SimpleDisk *loaderTransport() const { return m_loader.get(); }

private:
    std::unique_ptr<BaseAPIEx_SimpleDisk> m_loader;
};
