/*
 * Simulates a RAM block store. exchange() checks the special operation code, then either consumes
 * a failure queued by failNext() for that operation or lets apply() move bytes between the
 * caller's TransferRecord and disk_. Every accepted call, failed or not, is appended to ops_ for
 * ops(). One mutex guards the disk, the log and the failure queues, so a test may inspect them
 * from another thread.
 */
#include "fpsim/blockstore/BlockStoreSim.h"

#include <algorithm>
#include <cstring>

namespace fpsim::blockstore
{

BlockStoreSim::BlockStoreSim(uint64_t blockSize, uint64_t blockCount)
    : blockSize_(blockSize), disk_(blockSize * blockCount, 0)
{
}

DeviceAnswer BlockStoreSim::exchange(const DeviceCall &call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused codes return before any StoreOp is made, so ops() never lists them.
    if (call.specialOp != kOpSize && call.specialOp != kOpWrite && call.specialOp != kOpRead)
        return DeviceAnswer::fail(kRefused);
    StoreOp seen;
    seen.op = call.specialOp;
    auto failure = failures_.find(call.specialOp);
    // Queued failures for this operation are consumed in the order failNext() added them; the
    // record's block and length are still logged, but no bytes move.
    if (failure != failures_.end() && !failure->second.empty()) {
        seen.code = failure->second.front();
        failure->second.erase(failure->second.begin());
        if (call.specialOp != kOpSize && call.specialParam != nullptr) {
            const auto *record = static_cast<const TransferRecord *>(call.specialParam);
            seen.firstBlock = record->firstBlock;
            seen.length = record->length;
        }
    } else {
        seen.code = apply(call.specialOp, call.specialParam, seen);
    }
    ops_.push_back(seen);
    return seen.code == 0 ? DeviceAnswer::ok() : DeviceAnswer::fail(seen.code);
}

uint32_t BlockStoreSim::apply(uint32_t op, void *param, StoreOp &seen)
{
    if (param == nullptr)
        return kFailed;
    if (op == kOpSize) {
        static_cast<SizeRecord *>(param)->size = blockSize_;
        return 0;
    }
    auto *record = static_cast<TransferRecord *>(param);
    seen.firstBlock = record->firstBlock;
    seen.length = record->length;
    // An empty transfer succeeds before any range check, even past the disk's end or with null
    // bytes.
    if (record->length == 0)
        return 0;
    // Comparing firstBlock with the block count before multiplying keeps firstBlock * blockSize_
    // from overflowing. With 512-byte blocks and 4 blocks (2048 bytes), firstBlock 4 passes here
    // with offset 2048 and then any nonzero length fails below, while firstBlock 3 takes at most
    // 512 bytes.
    if (record->bytes == nullptr || blockSize_ == 0 || record->firstBlock > disk_.size() / blockSize_)
        return kFailed;
    const uint64_t offset = record->firstBlock * blockSize_;
    if (record->length > disk_.size() - offset)
        return kFailed;
    if (op == kOpWrite)
        std::memcpy(disk_.data() + offset, record->bytes, record->length);
    else
        std::memcpy(record->bytes, disk_.data() + offset, record->length);
    return 0;
}

void BlockStoreSim::failNext(uint32_t op, uint32_t code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[op].push_back(code);
}

std::vector<StoreOp> BlockStoreSim::ops() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ops_;
}

Bytes BlockStoreSim::disk(uint64_t offset, uint64_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A view out of range returns an empty vector, never a partial one.
    if (offset > disk_.size() || length > disk_.size() - offset)
        return {};
    return Bytes(disk_.begin() + static_cast<std::ptrdiff_t>(offset),
                 disk_.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

} // namespace fpsim::blockstore
