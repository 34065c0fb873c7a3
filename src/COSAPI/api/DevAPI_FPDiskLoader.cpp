/*
 * Drives the fingerprint disk's boot loader with CmdSet_NUQ commands over a BaseAPIEx_SimpleDisk
 * transport: writes go out with no reply read, and reads name the exact reply length. initdevice
 * opens the transport's communication mutex, then does the handshake, whose reply must equal
 * kModelCode. downloadCOS writes three images and then runs the user COS. updateCOS erases the
 * parameter sector and the update sectors, writes two images with progress, then runs the user
 * COS. The test-COS object only locks its transport and reboots through a separate simple-disk
 * transport of its own.
 */
#include "DevAPI_FPDiskLoader.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "CommUtil_Helper.h"
#include "DevAPI_Common.h"
#include "LocalStorage.h"

namespace
{

constexpr uint8_t kHandshakeParams[] = {0x04, 0x00, 'N', 'U', 'Q', 0x00};
// Run and reboot both go with kCmdRun and differ only in byte 2 (0 or 1). The clear block has
// eraseFlashData's 8-byte layout, with zeros where the address goes and 02 at byte 6.
constexpr uint8_t kRunUserParams[] = {0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kRebootParams[] = {0x00, 0x00, 0x01, 0x00};
constexpr uint8_t kClearUserParams[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
// readCommand asks for exactly this many bytes, and handshake rejects a reply of any other length.
constexpr uint64_t kHandshakeReplyLength = sizeof(DevAPI_FPDiskLoader::kModelCode);

// Keeps only the low 16 bits; for example 0x1234 becomes 34 12. It carries block and record
// lengths in the loader parameters.
void putLe16(uint8_t *out, uint64_t value)
{
    out[0] = static_cast<uint8_t>(value & 0xFF);
    out[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}


// One loader write on any loader transport.
CosRet loaderWrite(BaseAPIEx_SimpleDisk *transport, void *handle, _cosDeviceContext *context, uint8_t cmd,
                   const uint8_t *param, uint64_t paramLen, const uint8_t *data, uint64_t dataLen)
{
    // The test COS allocates its loader transport with nothrow, so a failed allocation ends here
    // as BASEAPI_INVALID rather than as a null dereference.
    if (transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_NUQ set;
    const CosRet rc = set.compose(cmd, param, paramLen, data, dataLen);
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_SimpleDisk record;
    // A read length of 0 makes the exchange write-only, so no reply is awaited.
    record.m_readLength = 0;
    return transport->sendOutput(handle, context, nullptr, nullptr, &record, &set);
}

} // namespace

// ---- loader

CosRet DevAPI_FPDiskLoader::writeCommand(void *handle, _cosDeviceContext *context, uint8_t cmd,
                                         const uint8_t *param, uint64_t paramLen, const uint8_t *data,
                                         uint64_t dataLen)
{
    return loaderWrite(m_transport, handle, context, cmd, param, paramLen, data, dataLen);
}

CosRet DevAPI_FPDiskLoader::readCommand(void *handle, _cosDeviceContext *context, uint8_t cmd,
                                        const uint8_t *param, uint64_t paramLen, uint64_t readLength,
                                        CmdSet_NUQ &reply)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // The same set carries both the outgoing command and the reply. Resetting its in-data after
    // compose gives the reply a fresh buffer, into which sendInput reads readLength bytes.
    CosRet rc = reply.compose(cmd, param, paramLen, nullptr, 0);
    if (rc != CosRet::OK)
        return rc;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_SimpleDisk record;
    record.m_readLength = readLength;
    return m_transport->sendInput(handle, context, nullptr, nullptr, &record, &reply);
}

CosRet DevAPI_FPDiskLoader::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, kSupportedDevInfo);
}

CosRet DevAPI_FPDiskLoader::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                                          _COSAPI_DevInfo *info)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    uint32_t supported = 0;
    CosRet rc = getSupportedDevInfo(&supported);
    if (rc != CosRet::OK)
        return rc;
    // Any requested bit outside the supported mask fails the whole call. A mask without the
    // serial-number bit returns OK and leaves info untouched.
    if ((mask & ~supported) != 0)
        return CosRet::NOT_SUPPORTED;
    if ((mask & COSAPI_DEVINFO_SERIALNUMBER) == 0)
        return CosRet::OK;
    // Bytes 0..1 hold the record length (LE16) and bytes 2..5 hold the flash address (LE32);
    // FPDiskLoader_SerialRecord then parses the reply into pbSerialNumber.
    uint8_t param[6];
    putLe16(param, kSerialRecordLength);
    CommUtil_PutLe32(param + 2, kSerialAddress);
    CmdSet_NUQ reply;
    rc = readCommand(handle, context, kCmdReadFlash, param, sizeof param, kSerialRecordLength, reply);
    if (rc != CosRet::OK)
        return rc;
    return FPDiskLoader_SerialRecord(reply.m_inData, reply.m_inDataLen, info->pbSerialNumber);
}

CosRet DevAPI_FPDiskLoader::initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path,
                                       uint64_t length)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    const CosRet rc = m_transport->initCommunicateMutex(reinterpret_cast<const char *>(path), length);
    if (rc != CosRet::OK)
        return rc;
    // A wrong model code in the reply gives DEV_AUTH_FAIL after the mutex is already set up.
    return handshake(handle, context);
}

CosRet DevAPI_FPDiskLoader::clearCOS(void *handle, _cosDeviceContext *context, ...)
{
    return clearUserCOS(handle, context);
}

CosRet DevAPI_FPDiskLoader::downloadCOS(void *handle, _cosDeviceContext *context, ...)
{
    struct Image {
        const unsigned char *data;
        unsigned long length;
        unsigned long address;
    } images[3];
    va_list args;
    // The caller passes three (data, length, address) triples in this order and these exact types.
    // Every data pointer is checked before any write, so a null one sends nothing.
    va_start(args, context);
    for (Image &image : images) {
        image.data = va_arg(args, const unsigned char *);
        image.length = va_arg(args, unsigned long);
        image.address = va_arg(args, unsigned long);
    }
    va_end(args);
    for (const Image &image : images)
        if (image.data == nullptr)
            return CosRet::ARGUMENTBAD;
    for (const Image &image : images) {
        // Images go in order without progress. The first failure returns at once, and the user COS
        // is then not run.
        const CosRet rc = downloadCOSFile(handle, context, image.data, image.length, image.address);
        if (rc != CosRet::OK)
            return rc;
    }
    return switchToUserCOS(handle, context);
}

CosRet DevAPI_FPDiskLoader::updateCOS(void *handle, _cosDeviceContext *context, ...)
{
    struct Image {
        const unsigned char *data;
        unsigned long length;
        unsigned long address;
    } images[2];
    va_list args;
    va_start(args, context);
    for (Image &image : images) {
        image.data = va_arg(args, const unsigned char *);
        image.length = va_arg(args, unsigned long);
        image.address = va_arg(args, unsigned long);
    }
    // After the two triples come the progress callback, its argument and an int mode, which must
    // equal kUpdateMode.
    const auto progress = va_arg(args, Progress);
    void *argument = va_arg(args, void *);
    const int mode = va_arg(args, int);
    va_end(args);
    if (mode != kUpdateMode || images[0].data == nullptr || images[1].data == nullptr)
        return CosRet::ARGUMENTBAD;

    // The parameter sector is erased first, then sectors 0 to kUpdateSectors-1 at
    // sector*kSectorSize. The first failed erase stops the erasing, and the check at the top of
    // the image loop then returns before any write.
    CosRet rc = eraseFlashData(handle, context, kParamSector);
    for (uint32_t sector = 0; rc == CosRet::OK && sector < kUpdateSectors; ++sector)
        rc = eraseFlashData(handle, context, sector * kSectorSize);
    for (const Image &image : images) {
        if (rc != CosRet::OK)
            return rc;
        rc = updateCOSFile(handle, context, image.data, image.length, image.address, progress, argument);
    }
    // The user COS is run only when every erase and both image writes succeeded.
    if (rc != CosRet::OK)
        return rc;
    return switchToUserCOS(handle, context);
}

CosRet DevAPI_FPDiskLoader::handshake(void *handle, _cosDeviceContext *context)
{
    CmdSet_NUQ reply;
    const CosRet rc = readCommand(handle, context, kCmdHandshake, kHandshakeParams, sizeof kHandshakeParams,
                                  kHandshakeReplyLength, reply);
    if (rc != CosRet::OK)
        return rc;
    // Both the length and the bytes must match kModelCode; a short reply fails even if its bytes
    // are a prefix.
    if (reply.m_inDataLen != kHandshakeReplyLength ||
        std::memcmp(reply.m_inData, kModelCode, kHandshakeReplyLength) != 0)
        return CosRet::DEV_AUTH_FAIL;
    return CosRet::OK;
}

CosRet DevAPI_FPDiskLoader::switchToUserCOS(void *handle, _cosDeviceContext *context)
{
    return writeCommand(handle, context, kCmdRun, kRunUserParams, sizeof kRunUserParams);
}

CosRet DevAPI_FPDiskLoader::clearUserCOS(void *handle, _cosDeviceContext *context)
{
    return writeCommand(handle, context, kCmdErase, kClearUserParams, sizeof kClearUserParams);
}

CosRet DevAPI_FPDiskLoader::eraseFlashData(void *handle, _cosDeviceContext *context, uint32_t address)
{
    uint8_t param[8] = {};
    // Bytes 0..1 and 6..7 stay zero; the address fills bytes 2..5 little-endian.
    CommUtil_PutLe32(param + 2, static_cast<uint32_t>(address));
    return writeCommand(handle, context, kCmdErase, param, sizeof param);
}

CosRet DevAPI_FPDiskLoader::downloadCOSFile(void *handle, _cosDeviceContext *context,
                                            const unsigned char *data, unsigned long length,
                                            unsigned long address)
{
    return updateCOSFile(handle, context, data, length, address, nullptr, nullptr);
}

CosRet DevAPI_FPDiskLoader::updateCOSFile(void *handle, _cosDeviceContext *context, const unsigned char *data,
                                          unsigned long length, unsigned long address, Progress progress,
                                          void *argument)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (data == nullptr && length != 0)
        return CosRet::ARGUMENTBAD;
    // Data goes in chunks of at most kWriteBlock, each naming its own length and address+offset.
    // With a block of 256, a 600-byte image goes as 256, 256 and 88 bytes at address, +256 and
    // +512. Progress reports 42, 85 and 100, computed in double and then truncated. A zero length
    // sends nothing and reports no progress, and null data is accepted in that case.
    for (unsigned long offset = 0; offset < length;) {
        const unsigned long block = length - offset < kWriteBlock ? length - offset : kWriteBlock;
        uint8_t param[6];
        putLe16(param, block);
        // The target address is truncated to 32 bits.
        CommUtil_PutLe32(param + 2, static_cast<uint32_t>(address + offset));
        const CosRet rc =
            writeCommand(handle, context, kCmdWriteFlash, param, sizeof param, data + offset, block);
        if (rc != CosRet::OK)
            return rc;
        offset += block;
        if (progress != nullptr)
            progress(argument, static_cast<unsigned long>(offset * 100.0 / length));
    }
    return CosRet::OK;
}

CosRet DevAPI_FPDiskLoader::readFileData(FILE *file, unsigned char *buffer, unsigned long *length)
{
    if (file == nullptr || length == nullptr)
        return CosRet::ARGUMENTBAD;
    // On entry *length is the buffer's room. On OK or BUFFER_TOO_SMALL it is replaced by the size
    // LocalStorage reported, and that code is returned; ARGUMENTBAD passes through unchanged.
    uint64_t size = *length;
    const uint32_t rc = LocalStorage::readFileData(file, buffer, &size);
    if (rc == static_cast<uint32_t>(CosRet::OK) || rc == static_cast<uint32_t>(CosRet::BUFFER_TOO_SMALL)) {
        *length = size;
        return static_cast<CosRet>(rc);
    }
    if (rc == static_cast<uint32_t>(CosRet::ARGUMENTBAD))
        return CosRet::ARGUMENTBAD;
    // The stream could not be measured, or ended (or failed) before its size.
    return CosRet::UNKOWN;
}

// ---- test COS

DevAPI_FPDiskTestCOS::DevAPI_FPDiskTestCOS(BaseAPIEx_MevuVQ *transport)
    : TransportAPI(transport), m_loader(new (std::nothrow) BaseAPIEx_SimpleDisk())
{
}

DevAPI_FPDiskTestCOS::~DevAPI_FPDiskTestCOS() = default;

CosRet DevAPI_FPDiskTestCOS::getSupportedDevInfo(uint32_t *mask)
{
    // Reports an empty mask, consistent with getDeviceInfo refusing every request.
    return DevAPI_SupportedMask(mask, 0);
}

CosRet DevAPI_FPDiskTestCOS::getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI_FPDiskTestCOS::initdevice(void *, _cosDeviceContext *, const uint8_t *path, uint64_t length)
{
    // Only the lock is set up; the handle and context are unused, and no handshake is made.
    return DevAPI_InitLock(m_transport, path, length);
}

CosRet DevAPI_FPDiskTestCOS::clearCOS(void *handle, _cosDeviceContext *context, ...)
{
    return reboot(handle, context);
}

CosRet DevAPI_FPDiskTestCOS::reboot(void *handle, _cosDeviceContext *context)
{
    // Goes through m_loader, a simple-disk transport separate from m_transport, with kCmdRun and
    // byte 2 set to 1. If m_loader failed to allocate, the result is BASEAPI_INVALID.
    return loaderWrite(m_loader.get(), handle, context, DevAPI_FPDiskLoader::kCmdRun, kRebootParams,
                       sizeof kRebootParams, nullptr, 0);
}
