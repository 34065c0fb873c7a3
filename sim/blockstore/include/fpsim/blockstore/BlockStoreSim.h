// BDS: the block-disk crypto store behind a registry row, for the device-row
// adapter (fpsim/deviceio/DeviceRow.h). Written without the library's
// headers: the operation records are described here by their own layout.
//
// Every exchange is a special operation with no request bytes; the
// context's parameter pointer aims at the operation's record:
//   2  block size  SizeRecord: the store writes its block size
//   3  write       TransferRecord: `length` bytes from `bytes` to the disk,
//                  starting at byte firstBlock x block size
//   4  read        TransferRecord: `length` bytes from the disk into `bytes`
// The disk is RAM of blockCount blocks of the size the test chooses. A
// transfer beyond the disk, a NULL record, or a NULL pointer with a length
// fails with 0x80000003 and moves nothing; an exchange without a special
// operation, or with another code, gives 0x8000000A.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "fpsim/DeviceSimulator.h"

namespace fpsim::blockstore
{

using Bytes = std::vector<uint8_t>;

struct SizeRecord {
    uint64_t size;
};
struct TransferRecord {
    uint64_t firstBlock;
    uint8_t *bytes; // read from for a write, written to for a read
    uint64_t length;
};

// One operation the store was asked for.
struct StoreOp {
    uint32_t op = 0;
    uint64_t firstBlock = 0;
    uint64_t length = 0;
    uint32_t code = 0;
};

class BlockStoreSim : public DeviceSimulator
{
public:
    static constexpr uint32_t kFailed = 0x80000003;
    static constexpr uint32_t kRefused = 0x8000000A;
    static constexpr uint32_t kOpSize = 2;
    static constexpr uint32_t kOpWrite = 3;
    static constexpr uint32_t kOpRead = 4;

    BlockStoreSim(uint64_t blockSize, uint64_t blockCount);

    DeviceAnswer exchange(const DeviceCall &call) override;

    // The next operation `op` fails with `code` and moves nothing (one-shot).
    void failNext(uint32_t op, uint32_t code = kFailed);

    std::vector<StoreOp> ops() const;
    Bytes disk(uint64_t offset, uint64_t length) const;
    uint64_t blockSize() const { return blockSize_; }

private:
    uint32_t apply(uint32_t op, void *record, StoreOp &seen);

    mutable std::mutex mutex_;
    uint64_t blockSize_;
    Bytes disk_;
    std::vector<StoreOp> ops_;
    std::map<uint32_t, std::vector<uint32_t>> failures_;
};

} // namespace fpsim::blockstore
