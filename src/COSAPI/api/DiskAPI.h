// Disk blocks, partitions and locks of a connected disk. Block access,
// sector size and locking have no default; the partition table and the lock
// state answer NOT_SUPPORTED unless a family overrides them.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

// One logical unit of a disk, in an array the caller provides.
struct _COSAPI_LunInfo {
    uint32_t validMask; // bit 0 lunId, 1 lunType, 2 lunStart, 3 lunLength, 4 sectorSize
    uint32_t lunId;
    uint32_t lunType;
    uint64_t lunStart;
    uint64_t lunLength;
    uint64_t sectorSize;
};

class DiskAPI
{
public:
    DiskAPI() = default;
    virtual ~DiskAPI();

    virtual CosRet readBlockData(void *handle, _cosDeviceContext *context, uint64_t position, uint8_t *buffer,
                                 uint64_t length) = 0;
    virtual CosRet writeBlockData(void *handle, _cosDeviceContext *context, uint64_t position,
                                  const uint8_t *data, uint64_t length) = 0;
    virtual CosRet getSectorSize(void *handle, _cosDeviceContext *context, uint64_t *size) = 0;
    virtual CosRet lockDisk(void *handle, _cosDeviceContext *context, uint64_t partition) = 0;
    virtual CosRet unlockDisk(void *handle, _cosDeviceContext *context, uint64_t partition) = 0;
    virtual CosRet getPartitionInfo(void *handle, _cosDeviceContext *context, _COSAPI_LunInfo *luns,
                                    uint64_t *count);
    virtual CosRet setPartitionInfo(void *handle, _cosDeviceContext *context, const _COSAPI_LunInfo *luns,
                                    uint64_t count);
    virtual CosRet getLockStatus(void *handle, _cosDeviceContext *context, uint64_t partition,
                                 uint8_t *locked);

    DiskAPI(const DiskAPI &) = delete;
    DiskAPI &operator=(const DiskAPI &) = delete;
};
