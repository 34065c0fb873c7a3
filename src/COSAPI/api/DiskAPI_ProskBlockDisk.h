// The block-disk crypto store (COS type 44): a storage device read and
// written by blocks with no command set or frame of its own. Every operation
// is one special operation of the transport, named by a private copy of the
// caller's device context whose parameter pointer aims at one of the records
// below; the transport moves the data directly between the device and the
// caller's buffer.
//
//   code  operation   record
//   2     block size  _device_paramter_getsize_sd (the transport stores size)
//   3     write       _device_paramter_write_sd
//   4     read        _device_paramter_read_sd
//
// Block counts are scaled by the fixed sector size of 512 bytes. A count
// whose byte length would not fit 64 bits, a NULL data or buffer pointer
// with a count above 0, and a NULL size result are refused (ARGUMENTBAD)
// before the transport is called; a count of 0 still calls it, with length 0.
// The caller's context is never modified.
#pragma once
#include <cstdint>

#include "BaseAPIEx_Direct.h"
#include "DefaultAPI.h"

extern "C" {

struct _device_paramter_getsize_sd {
    uint64_t size; // the device's block size in bytes
};

struct _device_paramter_write_sd {
    uint64_t firstBlock; // block where writing starts
    const uint8_t *data; // the caller's bytes
    uint64_t length;     // bytes: block count x 512
};

struct _device_paramter_read_sd {
    uint64_t firstBlock; // block where reading starts
    uint8_t *buffer;     // the caller's buffer, filled by the transport
    uint64_t length;     // bytes: block count x 512
};
}

// No device information (mask 0; any requested bit NOT_SUPPORTED), the lock
// name at initdevice, no pass-through.
class DevAPI_ProskBlockDisk : public TransportAPI<DevAPI, BaseAPIEx_ProskCryptStore>
{
public:
    using TransportAPI::TransportAPI;

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path,
                      uint64_t length) override;
};

class DiskAPI_ProskBlockDisk : public TransportAPI<DiskAPI, BaseAPIEx_ProskCryptStore>
{
public:
    static constexpr uint64_t kSectorSize = 512;

    explicit DiskAPI_ProskBlockDisk(BaseAPIEx_ProskCryptStore *transport);

    // `position` is the first block, `length` the block count.
    CosRet readBlockData(void *handle, _cosDeviceContext *context, uint64_t position, uint8_t *buffer,
                         uint64_t length) override;
    CosRet writeBlockData(void *handle, _cosDeviceContext *context, uint64_t position, const uint8_t *data,
                          uint64_t length) override;
    // What the transport reports; the caller's result is untouched on failure.
    CosRet getSectorSize(void *handle, _cosDeviceContext *context, uint64_t *size) override;
    // NOT_SUPPORTED, as are the partition and lock-status slots.
    CosRet lockDisk(void *handle, _cosDeviceContext *context, uint64_t partition) override;
    CosRet unlockDisk(void *handle, _cosDeviceContext *context, uint64_t partition) override;

    // Store the code and the record's address in the context and fill the
    // record. ARGUMENTBAD for a NULL context or record.
    static CosRet init_getsize_sd_context(_cosDeviceContext *context, _device_paramter_getsize_sd *record);
    static CosRet init_write_sd_context(_cosDeviceContext *context, _device_paramter_write_sd *record,
                                        uint64_t firstBlock, const uint8_t *data, uint64_t length);
    static CosRet init_read_sd_context(_cosDeviceContext *context, _device_paramter_read_sd *record,
                                       uint64_t firstBlock, uint8_t *buffer, uint64_t length);

    uint64_t sectorSize() const { return m_sectorSize; }

private:
    // The byte length of `count` blocks; ARGUMENTBAD when it passes 64 bits
    // or when `pointer` is NULL with a count above 0.
    CosRet byteLength(const void *pointer, uint64_t count, uint64_t &bytes) const;
    // One special operation under a private copy of the caller's context;
    // `name` names the operation and its record in the copy.
    template <class Name> CosRet run(void *handle, const _cosDeviceContext *context, Name name);

    uint64_t m_sectorSize;
};
