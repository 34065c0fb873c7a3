// Feeds arbitrary answers to the disks' lock-state and partition-table
// readers and to the Mevu disk's version-text, random and information readers, with a fuzzed room for the
// records. No reader may read past its input or write past the room; a success never reports more records
// than fit the bytes given or 512.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DiskPartitions.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint64_t room = data[0] % 24; // 0 .. 23 records
    ++data;
    --size;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(copy.get(), data, size);
    const uint64_t usable = size < 512 ? size : 512;

    DiskLockState state = DiskLockState::Neither;
    if (DiskReply_LockState(copy.get(), size, &state) == CosRet::OK)
        check(size >= 2);

    for (uint64_t record : {kDiskFPLunRecord, kDiskMevuLunRecord}) {
        uint64_t n = 0;
        if (DiskReply_PartitionCount(copy.get(), size, record, &n) == CosRet::OK)
            check(8 + n * record <= usable);
    }

    std::vector<_COSAPI_LunInfo> fp(room);
    if (DiskReply_FPPartitions(copy.get(), size, room == 0 ? nullptr : fp.data(), room) == CosRet::OK) {
        const uint64_t n = copy[7];
        check(n <= room && 8 + n * kDiskFPLunRecord <= usable);
        for (uint64_t i = 0; i < n; ++i)
            check(fp[i].validMask == 0x1F && fp[i].sectorSize == 512);
    }
    std::vector<_MevuUSBDevLunInfo> mevu(room);
    if (DiskReply_MevuPartitions(copy.get(), size, room == 0 ? nullptr : mevu.data(), room) == CosRet::OK)
        check(copy[7] <= room && 8 + copy[7] * kDiskMevuLunRecord <= usable);
    uint8_t version[4];
    if (DiskReply_MevuVersion(copy.get(), size, version) == CosRet::OK)
        check(size >= 6);
    uint8_t random[32];
    if (DiskReply_MevuRandom(copy.get(), size, random) == CosRet::OK)
        check(size >= 34);
    _Mevu_DiskInfo info;
    if (DiskReply_MevuDiskInfo(copy.get(), size, &info) == CosRet::OK)
        check(info.text8[8] == 0 && info.text16[16] == 0 && info.text20[20] == 0);
    return 0;
}
