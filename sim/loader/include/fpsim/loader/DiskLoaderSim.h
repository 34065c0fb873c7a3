// LDR: the fingerprint disk's boot loader as the bulk-only row reaches it, for
// the device-row adapter (fpsim/deviceio/DeviceRow.h). Written without the
// library's headers.
//
// Each request is one command-block length byte, the command block, then
// the data when writing. The loader's block is FC, the command byte, then up
// to 14 parameter bytes (little-endian fields):
//
//   C0  handshake     read: the model code (4 bytes unless configured otherwise)
//   C1  run           params 00 00 mode 00: recorded (0 user COS, 1 test-COS reboot)
//   C3  erase         params 00 00 addr32 form16: form 0 erases the 4 KB sector
//                     at addr (0xFF), form 2 clears the user COS (recorded)
//   C4  read flash    params len16 addr32: read, the flash bytes there
//   C5  write flash   params len16 addr32, len data bytes: stored in the flash
//
// The flash is an image in RAM (0xFF when erased) holding the serial record
// at 0x79000 (length byte, characters). As the bulk-only row: a direction
// other than 1 and 2, or a special operation, gives 0x8000000A. A block that
// is not FC, an unknown command, a read where a write belongs (or the other
// way), an address outside the flash or a C5 whose data length differs from
// its length field fail with 0x80000003 (the device's failed command) and
// change nothing.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "fpsim/DeviceSimulator.h"

namespace fpsim::loader
{

using Bytes = std::vector<uint8_t>;

struct LoaderConfig {
    Bytes modelCode = {'Z', 'L', 'D', '1'}; // answered to C0 as it is (a wrong or short one is a fault)
    Bytes serial = {'L', 'D', 'R', '-', '0', '0', '0', '1'};
    uint8_t serialLengthByte = 0xFF; // 0xFF: the serial's length; else written as given
    uint32_t flashSize = 0x80000;
};

// One command the loader took (or refused).
struct LoaderCommand {
    uint8_t cmd = 0;
    Bytes params; // the bytes after FC cmd in the block (14 for a 16-byte block)
    Bytes data;
    uint32_t direction = 0;
    uint64_t readLength = 0;
    uint32_t code = 0;         // what the loader answered
    uint32_t address() const;  // params 2..5 (C3) or 2..5 (C4, C5), little-endian
    uint16_t length16() const; // params 0..1, little-endian (C4, C5)
};

class DiskLoaderSim : public DeviceSimulator
{
public:
    static constexpr uint32_t kFailedCommand = 0x80000003;
    static constexpr uint32_t kRefused = 0x8000000A;
    static constexpr uint32_t kSerialAddress = 0x79000;
    static constexpr uint32_t kSectorSize = 0x1000;

    explicit DiskLoaderSim(const LoaderConfig &config = {});

    DeviceAnswer exchange(const DeviceCall &call) override;

    // The next command `cmd` fails with `code` (one-shot), unchanged state.
    void failNext(uint8_t cmd, uint32_t code = kFailedCommand);
    void setModelCode(const Bytes &code);

    std::vector<LoaderCommand> history() const;
    // C1 modes in order.
    std::vector<uint8_t> runs() const;
    Bytes flash(uint32_t address, uint32_t length) const;
    unsigned userClears() const;

private:
    uint32_t apply(const LoaderCommand &c, bool reads, Bytes &reply);

    mutable std::mutex mutex_;
    LoaderConfig config_;
    Bytes flash_;
    std::vector<LoaderCommand> history_;
    std::vector<uint8_t> runs_;
    std::map<uint8_t, std::vector<uint32_t>> failures_;
    unsigned userClears_ = 0;
};

} // namespace fpsim::loader
