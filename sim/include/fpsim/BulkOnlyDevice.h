// A simulated USB mass-storage device that speaks the bulk-only transport: it
// takes one request as a command block wrapper (31 bytes: "USBC", tag, data
// transfer length, flags, LUN, block length, 16-byte block, little-endian)
// followed by the data stage of a command with data to the device, and
// answers with the data stage of a command with data from the device followed
// by the 13-byte status wrapper ("USBS", tag, residue, status). On the USB
// test bed use InterfaceKind::MassStorage, which cuts the bulk traffic so.
//
// Built-in vendor commands (first byte of the command block):
//   kVendorWrite: keeps the data stage as the device's block; status 0.
//   kVendorRead:  sends the kept block, at most the length asked for; a
//                 shorter block is a short data stage (residue = the rest).
//   kTestUnitReady: status 0.
// Any other command fails (status 1, residue = the whole data length).
// Tests replace or add commands with onCommand and spoil the next answers
// with faults. A wrapper without the "USBC" signature is not answered (the
// device stalls; the host's read times out). Thread-safe.
#pragma once
#include "fpsim/ByteModule.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace fpsim
{

class BulkOnlyDevice : public ByteModule
{
public:
    static constexpr uint8_t kTestUnitReady = 0x00;
    static constexpr uint8_t kVendorRead = 0xC1;
    static constexpr uint8_t kVendorWrite = 0xC2;

    // One command as the device received it.
    struct Command {
        uint32_t tag = 0;
        uint32_t dataLength = 0;
        uint8_t flags = 0; // 0x80: data from the device
        uint8_t lun = 0;
        std::vector<uint8_t> block; // the block length's bytes
        std::vector<uint8_t> dataOut;
        bool dataIn() const { return (flags & 0x80) != 0; }
    };

    // What the device does with one command.
    struct Answer {
        std::vector<uint8_t> data; // data stage (commands with data from the device), cut to the length asked
        uint8_t status = 0;        // 0 passed, 1 failed, 2 phase error
        std::optional<uint32_t> residue; // default: the bytes of the data stage not moved
    };
    using Handler = std::function<Answer(const Command &)>;

    enum class Fault {
        BadSignature, // the status wrapper starts "USBT" instead of "USBS"
        WrongTag,     // the status wrapper carries the command's tag + 1
        NoStatus,     // nothing at all is sent back
    };

    BulkOnlyDevice() = default;

    // Answers commands whose block starts with `opcode` with `handler`.
    void onCommand(uint8_t opcode, Handler handler);
    // Spoils the next command's answer; faults queue, one per command.
    void addFault(Fault fault);
    // The device's block (what kVendorWrite stored, what kVendorRead sends).
    void setBlock(std::vector<uint8_t> block);
    std::vector<uint8_t> block() const;
    // Every wrapper the device accepted, in order.
    std::vector<Command> history() const;

    Reply handle(const std::vector<uint8_t> &request) override;

    // Byte builders for tests, written from the wrapper layouts above.
    static std::vector<uint8_t> commandWrapper(uint32_t tag, uint32_t dataLength, uint8_t flags, uint8_t lun,
                                               const std::vector<uint8_t> &block);
    static std::vector<uint8_t> statusWrapper(uint32_t tag, uint32_t residue, uint8_t status);

private:
    Answer builtIn(const Command &command);

    mutable std::mutex m_mutex;
    std::map<uint8_t, Handler> m_handlers;
    std::deque<Fault> m_faults;
    std::vector<uint8_t> m_block;
    std::vector<Command> m_history;
};

} // namespace fpsim
