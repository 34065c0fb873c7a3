// Device object of the boot loader of the USB vendor-class fingerprint
// modules (COS types 185, 189, 200 and 204). The loader speaks APDUs
// (CmdSet_UKeyEx2: CLA INS P1 P2, then a 16-bit big-endian Le, or Lc and the
// data) inside the transport's envelope; every status word goes through
// RecvParser_SKF, and only 90 00 is success.
//
//   command          CLA INS P1 P2   after the header
//   serial number    00 30 00 00     Le 00 00 (reply: at least 9 data bytes)
//   version word     00 31 00 00     Le 00 00 (reply: at least 4 data bytes)
//   download start   00 32 00 00     Le 00 00
//   download block   00 32 01 00     Lc 10 02, 4096 image bytes, their 16-bit sum (high byte first)
//   download end     00 32 02 00     Le 00 00
//   close            00 33 00 00     Le 00 00
//
// A firmware update sends the image opaque, in 4096-byte blocks (the last one
// padded with 0xFF), between start and end, then closes; the first failure
// ends it with nothing more sent. Every exchange uses the caller's context
// and its timeout.
#pragma once
#include <cstdint>

#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
#include "RecvParser_SKF.h"

class CmdSet;

class DevAPI_WBFFPLoader2 : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    // Download block size and the size of one block command's data.
    static constexpr uint64_t kBlockSize = 4096;
    static constexpr uint64_t kBlockCommandSize = kBlockSize + 2;
    // Device-information groups the loader fills: serial number and version word.
    static constexpr uint32_t kSupportedDevInfo = COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_VERSION;

    using ProgressCallback = void (*)(void *argument, unsigned long progress);

    explicit DevAPI_WBFFPLoader2(BaseAPIEx_WBFKey *transport);
    ~DevAPI_WBFFPLoader2() override;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // ...: const unsigned char *image, unsigned long length, ProgressCallback,
    // void *argument, int selector (1; any other ARGUMENTBAD, nothing sent).
    CosRet updateCOS(void *handle, _cosDeviceContext *context, ...) override;
    // ...: const unsigned char *frame, unsigned long length, unsigned char *out,
    // unsigned long *outLength.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;
    // ...: as sendCommand; the type is not read.
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    // The download: start, the blocks, end and close. `progress` (may be
    // NULL) receives the share of the image already sent before each block
    // and 100 once after the close was acknowledged, never after a failure.
    // `image` may be NULL only when `length` is 0.
    CosRet updateFPModuleCOS(void *handle, _cosDeviceContext *context, const unsigned char *image,
                             unsigned long length, ProgressCallback progress, void *argument);

    // A caller-built module frame out (the protocol adds its checksum), the
    // reply frame back without its checksum; no status byte is interpreted.
    // out NULL asks for the reply length.
    CosRet sendFrame(void *handle, _cosDeviceContext *context, const unsigned char *frame,
                     unsigned long length, unsigned char *out, unsigned long *outLength);
    // The same with raw bytes in the envelope, out and back.
    CosRet sendStream(void *handle, _cosDeviceContext *context, const unsigned char *data,
                      unsigned long length, unsigned char *out, unsigned long *outLength);

    // The block checksum: the 16-bit wrapping sum of the bytes. ARGUMENTBAD
    // for NULL data; a length of 0 gives 0.
    static CosRet calc_add_sum(const unsigned char *data, unsigned long length, unsigned short &sum);

protected:
    // One APDU exchange with a fresh reply set; the mapped status word.
    CosRet exchangeApdu(void *handle, _cosDeviceContext *context, CmdSet &command, CmdSet &reply);
    // A command without data (Le 00 00) whose reply carries only its status.
    CosRet simpleCommand(void *handle, _cosDeviceContext *context, uint8_t ins, uint8_t p1);
    CosRet sendBlock(void *handle, _cosDeviceContext *context, const unsigned char *block,
                     unsigned char *body);
    template <class Set>
    CosRet passThrough(void *handle, _cosDeviceContext *context, const unsigned char *data,
                       unsigned long length, unsigned char *out, unsigned long *outLength);

    // Readiness mark: made by the constructor, deleted by the destructor.
    RecvParser_SKF *m_recvParser = nullptr;
};
