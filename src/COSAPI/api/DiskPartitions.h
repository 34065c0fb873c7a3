// Readers of the fingerprint and Mevu disks' lock-state and partition-table
// answers (512-byte raw reads) and of the Mevu disk's firmware text, random
// and information record. Each reads only within the bytes given and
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

// The contract of the partition readers of the disk objects on a table
// answer: N from the answer (DiskReply_PartitionCount); a null `luns` sets
// *count to N and returns OK; a capacity *count below N gives
// BUFFER_TOO_SMALL with *count = N; otherwise `read` (one of the
// DiskReply_*Partitions readers) fills the records and *count becomes N.
// `count` must not be null.
template <class Record, class Reader>
CosRet DiskReply_Partitions(const uint8_t *reply, uint64_t length, uint64_t recordSize, Record *luns,
                            uint64_t *count, Reader read)
{
    uint64_t n = 0;
    CosRet rc = DiskReply_PartitionCount(reply, length, recordSize, &n);
    if (rc != CosRet::OK)
        return rc;
    if (luns == nullptr || *count < n) {
        const bool small = luns != nullptr;
        *count = n;
        return small ? CosRet::BUFFER_TOO_SMALL : CosRet::OK;
    }
    rc = read(reply, length, luns, *count);
    if (rc != CosRet::OK)
        return rc;
    *count = n;
    return CosRet::OK;
}

// The Mevu disk's information record (CDB 3C 05 01 .. 01 .. 4F).
struct _Mevu_DiskInfo {
    uint16_t word0;  // bytes 0 (low), 1
    uint16_t word1;  // bytes 2 (low), 3
    char text8[9];   // bytes 4..11, then a zero
    char text16[17]; // bytes 12..27, then a zero
    char text20[21]; // bytes 28..47, then a zero
};

// The version word from the Mevu firmware text (command 0x7F): at the first
// "-v", c[0] = '-', the four bytes in memory c[2] - '0', 0, c[4] - '0',
// c[5] - '0'. RECEIVE_DATA_INVALID without "-v" or with fewer than four
// characters after it.
CosRet DiskReply_MevuVersion(const uint8_t *text, uint64_t length, uint8_t version[4]);
// The random of the Mevu disk (CDB 3C 06 01 .. 01 .. 4F): bytes 2..33 into
// `out` (32 bytes); RECEIVE_DATA_INVALID below 34 bytes.
CosRet DiskReply_MevuRandom(const uint8_t *reply, uint64_t length, uint8_t out[32]);
// The information record: RECEIVE_DATA_INVALID below 48 bytes; the texts are
// copied as bytes and end with the record's own zero.
CosRet DiskReply_MevuDiskInfo(const uint8_t *reply, uint64_t length, _Mevu_DiskInfo *info);
