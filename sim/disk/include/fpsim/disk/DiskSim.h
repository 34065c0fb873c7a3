// DSK: a secure or fingerprint USB disk as the SCSI row reaches it, for the
// device-row adapter (fpsim/deviceio/DeviceRow.h). Written without the
// library's headers: its own CRC-16/KERMIT and its own AES-256-ECB (EVP).
//
// Each exchange's request is what the SCSI row receives: one CDB-length
// byte, the CDB, then the data when writing.
// - Write 3B 02 05 … (direction 1) with a 512-byte block: decrypted under the
//   family key when one is configured, its CRC checked (over bytes 2..L-1,
//   stored at L, L the big-endian word at 0), the trailer word checked when
//   one is configured. A command block (55 AA 00 at 2, command at 5, n at 8)
//   goes to the command table, command 0 to the APDU table by INS; any other
//   block is a byte stream and goes to the stream handler. The answer becomes
//   the pending reply. A block that fails its checks is counted
//   (rejectedBlocks) and answered with status 0x0B.
// - Read 3C 01 05 … (direction 2): the configured number of idle answers
//   (00 D0 00 01, then zeros), then the pending reply block: 55 AA 00,
//   command, 00, status, n (big-endian), data, CRC over bytes 0..7+n, zeros
//   to 512; both encrypted like the request. With nothing pending: idle.
// - Any other CDB goes to the raw table by opcode (unknown: 0x80000003, the
//   SCSI row's failed command). When the table has a row for 3B or 3C, only
//   3B 02 05 and 3C 01 05 carry blocks; other CDBs of that opcode go to it.
// - As the SCSI row: direction other than 1 and 2, or a special-operation
//   code, gives 0x8000000A; a CDB longer than 16 bytes or a request shorter
//   than its CDB 0x80000002.
// Faults, one-shot, on the next reply block read: a wrong CRC, an n larger
// than the data, a reply of 8 bytes (sent as they are, unencrypted), and an
// idle answer that never ends (until clearFaults).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "fpsim/DeviceSimulator.h"

namespace fpsim::disk
{

using Bytes = std::vector<uint8_t>;

struct DiskConfig {
    Bytes familyKey;                     // 32-byte AES-256 key; empty for the plain disks
    std::optional<uint32_t> trailerWord; // the word expected at offset 508, when checked
    // A keyed disk that also takes plain blocks (the secure disks' APDU
    // pass-through): a block that checks in the clear is taken so, and its
    // reply goes back in the clear.
    bool acceptPlain = false;
};

// A handler's answer for one block: the reply's status, data, and command
// byte (the request's when not given).
struct BlockReply {
    uint8_t status = 0;
    Bytes data;
    std::optional<uint8_t> command;
};

// One block the disk accepted or refused.
struct DiskRecord {
    Bytes cdb;
    Bytes block; // after decryption
    bool accepted = false;
    bool commandBlock = false; // 55 AA 00 form
    uint8_t command = 0;
    Bytes data; // the command's data (the APDU for command 0), or the stream
};

enum class DiskFault { WrongCrc, LengthBeyond, ShortReply, EndlessIdle };

class DiskSim : public DeviceSimulator
{
public:
    using CommandHandler = std::function<BlockReply(const Bytes &data)>;
    // Returns the response data followed by SW1 SW2.
    using ApduHandler = std::function<Bytes(const Bytes &apdu)>;
    using StreamHandler = std::function<BlockReply(const Bytes &stream)>;
    using RawHandler =
        std::function<DeviceAnswer(const DeviceCall &call, const Bytes &cdb, const Bytes &data)>;

    static constexpr uint8_t kWriteOpcode = 0x3B;
    static constexpr uint8_t kReadOpcode = 0x3C;
    static constexpr uint8_t kStatusBadBlock = 0x0B;
    static constexpr uint8_t kStatusUnknownCommand = 0x0E;

    explicit DiskSim(DiskConfig config = {});

    DeviceAnswer exchange(const DeviceCall &call) override;

    // The tables: command byte (1..255), APDU INS, raw opcode.
    void onCommand(uint8_t command, CommandHandler handler);
    void onApdu(uint8_t ins, ApduHandler handler);
    void onStream(StreamHandler handler);
    void onRaw(uint8_t opcode, RawHandler handler);
    // Asked, under the disk's lock, each time a command's reply becomes
    // pending: a number overrides setIdleAnswers for that reply.
    using IdleHook = std::function<std::optional<unsigned>(uint8_t command)>;
    void onReplyIdle(IdleHook hook);

    // Idle answers before each reply block.
    void setIdleAnswers(unsigned count);
    void addFault(DiskFault fault);
    void clearFaults();

    std::vector<DiskRecord> history() const;
    unsigned rejectedBlocks() const;
    unsigned idleAnswersGiven() const;

    // The disk's CRC-16/KERMIT and cipher, for tests that build blocks.
    static uint16_t crc(const uint8_t *data, size_t length);
    // AES-256-ECB without padding; the length must be a multiple of 16.
    static Bytes aes256Ecb(const Bytes &key, const Bytes &in, bool encrypt);

private:
    DeviceAnswer write(const Bytes &cdb, const Bytes &data);
    DeviceAnswer read(const DeviceCall &call);
    BlockReply dispatch(DiskRecord &record);
    Bytes replyBlock(const BlockReply &reply, uint8_t command, std::optional<DiskFault> fault) const;
    Bytes seal(Bytes block) const;

    mutable std::mutex m_lock;
    DiskConfig m_config;
    std::vector<std::pair<uint8_t, CommandHandler>> m_commands;
    std::vector<std::pair<uint8_t, ApduHandler>> m_apdus;
    std::vector<std::pair<uint8_t, RawHandler>> m_raw;
    StreamHandler m_stream;
    IdleHook m_idleHook;
    std::optional<std::pair<BlockReply, uint8_t>> m_pending;
    unsigned m_idleAnswers = 0;
    unsigned m_idleLeft = 0;
    std::deque<DiskFault> m_faults;
    bool m_endlessIdle = false;
    bool m_replyPlain = false; // the last block came in the clear
    std::vector<DiskRecord> m_history;
    unsigned m_rejected = 0;
    unsigned m_idleGiven = 0;
};

} // namespace fpsim::disk
