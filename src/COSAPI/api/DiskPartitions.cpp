/*
 * Decodes disk answers: the lock-state marker, the partition table in the fingerprint layout
 * (24-byte little-endian) and the Mevu layout (28-byte big-endian), a version inside text, a
 * 32-byte random value and a disk-information block. Each reader checks its pointers
 * (ARGUMENTBAD), then the answer's length (RECEIVE_DATA_INVALID), and writes its output only after
 * every check has passed. Both partition readers get their record count from
 * DiskReply_PartitionCount, which bounds it by the bytes received.
 */
#include "DiskPartitions.h"

#include <cstring>

namespace
{

constexpr uint64_t kAnswer = 512;
constexpr uint64_t kCountAt = 7;
constexpr uint64_t kRecordsAt = 8;
constexpr uint64_t kSectorSize = 512;

// Little-endian value of the n bytes at p, n at most 8; for example 10 00 08 00 gives 0x80010.
uint64_t le(const uint8_t *p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

} // namespace

CosRet DiskReply_LockState(const uint8_t *reply, uint64_t length, DiskLockState *state)
{
    if (reply == nullptr || state == nullptr)
        return CosRet::ARGUMENTBAD;
    // Only the first two bytes decide the state; the rest of the answer is ignored.
    if (length < 2)
        return CosRet::RECEIVE_DATA_INVALID;
    if (reply[0] == 0xAA && reply[1] == 0x55)
        *state = DiskLockState::Locked;
    else if (reply[0] == 0x55 && reply[1] == 0xAA)
        *state = DiskLockState::Unlocked;
    else
        *state = DiskLockState::Neither;
    return CosRet::OK;
}

CosRet DiskReply_PartitionCount(const uint8_t *reply, uint64_t length, uint64_t recordSize, uint64_t *count)
{
    if (reply == nullptr || count == nullptr || recordSize == 0)
        return CosRet::ARGUMENTBAD;
    // Bytes past 512 never count as record space.
    const uint64_t usable = length < kAnswer ? length : kAnswer;
    if (usable < kRecordsAt)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t n = reply[kCountAt];
    // N must fit whole records after byte 8: a full answer allows (512 - 8) / 24 = 21 fingerprint
    // or 504 / 28 = 18 Mevu records, while a 100-byte answer allows only 3 fingerprint records.
    if (n > (usable - kRecordsAt) / recordSize)
        return CosRet::RECEIVE_DATA_INVALID;
    *count = n;
    return CosRet::OK;
}

CosRet DiskReply_FPPartitions(const uint8_t *reply, uint64_t length, _COSAPI_LunInfo *luns, uint64_t room)
{
    uint64_t n = 0;
    const CosRet rc = DiskReply_PartitionCount(reply, length, kDiskFPLunRecord, &n);
    if (rc != CosRet::OK)
        return rc;
    // A NULL array is accepted only for an empty table.
    if (luns == nullptr && n != 0)
        return CosRet::ARGUMENTBAD;
    // Too little room fails before any record is written, and the count is not reported back from
    // here.
    if (room < n)
        return CosRet::BUFFER_TOO_SMALL;
    for (uint64_t i = 0; i < n; ++i) {
        // Record layout: id at 0, type at 4, start at 8 and length at 16, each little-endian; the
        // sector size is the fixed 512 and is not read from the record.
        const uint8_t *r = reply + kRecordsAt + kDiskFPLunRecord * i;
        _COSAPI_LunInfo &l = luns[i];
        l.validMask = 0x1F;
        l.lunId = static_cast<uint32_t>(le(r, 4));
        l.lunType = static_cast<uint32_t>(le(r + 4, 4));
        l.lunStart = le(r + 8, 8);
        l.lunLength = le(r + 16, 8);
        l.sectorSize = kSectorSize;
    }
    return CosRet::OK;
}

CosRet DiskReply_MevuPartitions(const uint8_t *reply, uint64_t length, _MevuUSBDevLunInfo *luns,
                                uint64_t room)
{
    uint64_t n = 0;
    const CosRet rc = DiskReply_PartitionCount(reply, length, kDiskMevuLunRecord, &n);
    if (rc != CosRet::OK)
        return rc;
    if (luns == nullptr && n != 0)
        return CosRet::ARGUMENTBAD;
    if (room < n)
        return CosRet::BUFFER_TOO_SMALL;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t *r = reply + kRecordsAt + kDiskMevuLunRecord * i;
        _MevuUSBDevLunInfo &l = luns[i];
        // Start, length and attribute are big-endian words at 0, 4 and 8, and lunExtra takes the
        // bytes from 12.
        l.lunStart = be32(r);
        l.lunLength = be32(r + 4);
        l.lunAttr = be32(r + 8);
        std::memcpy(l.lunExtra, r + 12, sizeof l.lunExtra);
    }
    return CosRet::OK;
}

CosRet DiskReply_MevuVersion(const uint8_t *text, uint64_t length, uint8_t version[4])
{
    if ((text == nullptr && length != 0) || version == nullptr)
        return CosRet::ARGUMENTBAD;
    // Takes the first "-v" in the text and needs six bytes from the '-': "-v1.23" gives 1, 0, 2,
    // 3, with the byte at offset 3 skipped and version[1] always 0.
    for (uint64_t i = 0; i + 1 < length; ++i) {
        if (text[i] != '-' || text[i + 1] != 'v')
            continue;
        if (length - i < 6)
            return CosRet::RECEIVE_DATA_INVALID;
        const uint8_t *c = text + i;
        version[0] = static_cast<uint8_t>(c[2] - '0');
        version[1] = 0;
        version[2] = static_cast<uint8_t>(c[4] - '0');
        version[3] = static_cast<uint8_t>(c[5] - '0');
        return CosRet::OK;
    }
    // Text with no "-v" anywhere, including empty text, is RECEIVE_DATA_INVALID.
    return CosRet::RECEIVE_DATA_INVALID;
}

CosRet DiskReply_MevuRandom(const uint8_t *reply, uint64_t length, uint8_t out[32])
{
    if (reply == nullptr || out == nullptr)
        return CosRet::ARGUMENTBAD;
    if (length < 34)
        return CosRet::RECEIVE_DATA_INVALID;
    // The value is the 32 bytes after a two-byte head, so 34 bytes are needed.
    std::memcpy(out, reply + 2, 32);
    return CosRet::OK;
}

CosRet DiskReply_MevuDiskInfo(const uint8_t *reply, uint64_t length, _Mevu_DiskInfo *info)
{
    if (reply == nullptr || info == nullptr)
        return CosRet::ARGUMENTBAD;
    if (length < 48)
        return CosRet::RECEIVE_DATA_INVALID;
    // Two little-endian words at 0 and 2, then texts of 8, 16 and 20 bytes at 4, 12 and 28: 48
    // bytes in all.
    info->word0 = static_cast<uint16_t>(reply[0] | reply[1] << 8);
    info->word1 = static_cast<uint16_t>(reply[2] | reply[3] << 8);
    // Zeroing the whole arrays first leaves any bytes past the copied lengths at 0.
    std::memset(info->text8, 0, sizeof info->text8);
    std::memset(info->text16, 0, sizeof info->text16);
    std::memset(info->text20, 0, sizeof info->text20);
    std::memcpy(info->text8, reply + 4, 8);
    std::memcpy(info->text16, reply + 12, 16);
    std::memcpy(info->text20, reply + 28, 20);
    return CosRet::OK;
}
