// Readers of the fingerprint and Mevu disks' lock-state and partition-table
// answers (512-byte raw reads). Each reads only within the bytes given and
// writes its output only on success.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DiskAPI.h"

// A LUN of the Mevu disk as its table gives it, in host byte order.
struct _MevuUSBDevLunInfo {
    uint32_t lunStart;
    uint32_t lunLength;
    uint32_t lunAttr; // low four bits: the type code
    uint8_t lunExtra[16];
};

// Every LUN of a Mevu disk: at most four.
struct _MevuUSBDevLunInfoAll {
    uint64_t count;
    _MevuUSBDevLunInfo luns[4];
};

enum class DiskLockState { Locked, Unlocked, Neither };

// The first two answer bytes: AA 55 locked, 55 AA unlocked, anything else
// neither. RECEIVE_DATA_INVALID below two bytes.
CosRet DiskReply_LockState(const uint8_t *reply, uint64_t length, DiskLockState *state);

// Record sizes of the two table layouts.
constexpr uint64_t kDiskFPLunRecord = 24;   // LE id, type (u32), start, length (u64)
constexpr uint64_t kDiskMevuLunRecord = 28; // BE start, length, attr (u32), 16 bytes

// N, byte 7 of a partition-table answer. The answer is read up to 512 bytes;
// RECEIVE_DATA_INVALID when it holds no byte 7 or when N records of
// `recordSize` bytes from offset 8 pass the bytes received or 512 (more than
// 21 fingerprint or 18 Mevu records).
CosRet DiskReply_PartitionCount(const uint8_t *reply, uint64_t length, uint64_t recordSize, uint64_t *count);
// The N records of a checked answer (DiskReply_PartitionCount first) into
// `luns` (room for N): fingerprint layout, validMask 0x1F, sector size 512.
CosRet DiskReply_FPPartitions(const uint8_t *reply, uint64_t length, _COSAPI_LunInfo *luns, uint64_t room);
// The same for the Mevu layout.
CosRet DiskReply_MevuPartitions(const uint8_t *reply, uint64_t length, _MevuUSBDevLunInfo *luns,
                                uint64_t room);
