/*
 * Simulates the loader over a flash image held in RAM. exchange checks the bulk-only call and the
 * command block, then splits the block into a command byte, parameters and trailing data. It then
 * either pops a failure code queued by failNext or lets apply act on the flash. Every call that
 * passes the direction check is recorded in the history with its answer code, accepted or not. One
 * mutex guards all state, so the inspection getters can run while exchanges go on.
 */
#include "fpsim/loader/DiskLoaderSim.h"

#include <algorithm>

namespace fpsim::loader
{

namespace
{

constexpr uint8_t kVendorOpcode = 0xFC;
constexpr uint8_t kHandshake = 0xC0;
constexpr uint8_t kRun = 0xC1;
constexpr uint8_t kErase = 0xC3;
constexpr uint8_t kReadFlash = 0xC4;
constexpr uint8_t kWriteFlash = 0xC5;
constexpr uint16_t kEraseSector = 0;
constexpr uint16_t kClearUser = 2;

// Reads a little-endian 32-bit field at `at`. A block too short for it yields 0, though apply
// checks the parameter size before any address is read.
uint32_t le32(const Bytes &b, size_t at)
{
    if (b.size() < at + 4)
        return 0;
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t le16(const Bytes &b, size_t at)
{
    if (b.size() < at + 2)
        return 0;
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

} // namespace

uint32_t LoaderCommand::address() const
{
    return le32(params, 2);
}

uint16_t LoaderCommand::length16() const
{
    return le16(params, 0);
}

// The flash starts fully erased (every byte 0xFF), apart from the serial record written below.
DiskLoaderSim::DiskLoaderSim(const LoaderConfig &config) : config_(config), flash_(config.flashSize, 0xFF)
{
    // The serial record is written only when the flash reaches 32 bytes past 0x79000, which the
    // default 0x80000 does. Example: serial "LDR-0001" gives length byte 8, the eight characters,
    // then 23 zero bytes, filling 32 bytes.
    if (kSerialAddress + 32 <= flash_.size()) {
        // Clamped to 31, so the characters fit in the 31 bytes after the length byte.
        const size_t n = std::min<size_t>(config.serial.size(), 31);
        flash_[kSerialAddress] =
            config.serialLengthByte == 0xFF ? static_cast<uint8_t>(n) : config.serialLengthByte;
        std::fill(flash_.begin() + kSerialAddress + 1, flash_.begin() + kSerialAddress + 32, 0);
        std::copy_n(config.serial.begin(), n, flash_.begin() + kSerialAddress + 1);
    }
}

DeviceAnswer DiskLoaderSim::exchange(const DeviceCall &call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    LoaderCommand c;
    c.direction = call.direction;
    c.readLength = call.readLength;
    // Refused before anything is recorded, so these calls never appear in the history.
    if ((call.direction != 1 && call.direction != 2) || call.specialOp != 0)
        return DeviceAnswer::fail(kRefused);
    const Bytes &r = call.request;
    // The first byte counts the block. A value of at least 2 makes the FC and the command byte
    // exist, and the size check then makes r[2] readable. A malformed block is recorded with the
    // failure code and changes nothing.
    if (r.empty() || r[0] < 2 || r[0] > 16 || r.size() < 1u + r[0] || r[1] != kVendorOpcode) {
        c.code = kFailedCommand;
        history_.push_back(c);
        return DeviceAnswer::fail(kFailedCommand);
    }
    c.cmd = r[2];
    // Parameters are the block after FC and the command byte, and whatever follows the block is
    // data. Example: 08 FC C4 plus six bytes gives those six bytes as params and empty data.
    c.params.assign(r.begin() + 3, r.begin() + 1 + r[0]);
    c.data.assign(r.begin() + 1 + r[0], r.end());

    Bytes reply;
    // Queued failures for a command are consumed first-in first-out and replace apply entirely, so
    // the flash and counters stay unchanged and the reply stays empty.
    auto failure = failures_.find(c.cmd);
    if (failure != failures_.end() && !failure->second.empty()) {
        c.code = failure->second.front();
        failure->second.erase(failure->second.begin());
    } else {
        c.code = apply(c, call.direction == 2, reply);
    }
    history_.push_back(c);
    // Any non-zero code is a failure, and the reply is discarded.
    if (c.code != 0)
        return DeviceAnswer::fail(c.code);
    return DeviceAnswer::ok(std::move(reply));
}

uint32_t DiskLoaderSim::apply(const LoaderCommand &c, bool reads, Bytes &reply)
{
    // The range test is done in 64 bits without overflow: the address is checked first, then the
    // length against the bytes that remain after it.
    const auto inFlash = [&](uint64_t address, uint64_t length) {
        return address <= flash_.size() && length <= flash_.size() - address;
    };
    switch (c.cmd) {
    case kHandshake:
        if (!reads)
            return kFailedCommand;
        reply = config_.modelCode;
        return 0;
    // The mode is params[2] of the 00 00 mode 00 parameters.
    case kRun:
        if (reads || c.params.size() < 4)
            return kFailedCommand;
        runs_.push_back(c.params[2]);
        return 0;
    case kErase: {
        if (reads || c.params.size() < 8)
            return kFailedCommand;
        // The form sits at params 6..7, after the 32-bit address at 2..5. A user clear is only
        // counted, and its address is not checked.
        const uint16_t form = le16(c.params, 6);
        if (form == kClearUser) {
            ++userClears_;
            return 0;
        }
        const uint32_t address = c.address();
        // Example: 0x79000 is sector-aligned (0x79000 % 0x1000 == 0), so it erases
        // 0x79000..0x79FFF, which wipes the serial record.
        if (form != kEraseSector || address % kSectorSize != 0 || !inFlash(address, kSectorSize))
            return kFailedCommand;
        std::fill_n(flash_.begin() + address, kSectorSize, 0xFF);
        return 0;
    }
    case kReadFlash: {
        if (!reads || c.params.size() < 6 || !inFlash(c.address(), c.length16()))
            return kFailedCommand;
        reply.assign(flash_.begin() + c.address(), flash_.begin() + c.address() + c.length16());
        return 0;
    }
    case kWriteFlash: {
        // The data must match the length field exactly, for example length 0x0010 with 16 data
        // bytes.
        if (reads || c.params.size() < 6 || c.data.size() != c.length16() ||
            !inFlash(c.address(), c.length16()))
            return kFailedCommand;
        std::copy(c.data.begin(), c.data.end(), flash_.begin() + c.address());
        return 0;
    }
    default:
        return kFailedCommand;
    }
}

// Codes queue per command byte, and each exchange of that command pops one.
void DiskLoaderSim::failNext(uint8_t cmd, uint32_t code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[cmd].push_back(code);
}

void DiskLoaderSim::setModelCode(const Bytes &code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.modelCode = code;
}

std::vector<LoaderCommand> DiskLoaderSim::history() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

std::vector<uint8_t> DiskLoaderSim::runs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
}

Bytes DiskLoaderSim::flash(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses the same overflow-free range test as apply. An out-of-range request yields an empty
    // result.
    if (address > flash_.size() || length > flash_.size() - address)
        return {};
    return Bytes(flash_.begin() + address, flash_.begin() + address + length);
}

unsigned DiskLoaderSim::userClears() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return userClears_;
}

} // namespace fpsim::loader
