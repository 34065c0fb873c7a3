// A fingerprint disk's own behaviour on top of DSK: the PIN store, the
// device commands and the vendor raw commands, installed into a DiskSim's
// tables. Written without the library's headers.
//
// Disk commands (framed):
//   51  verify state: data (type << 4) | 1; 00 when that PIN is verified, else 0D
//   52  PIN info: [type]; data: 00 when initialised (else 01), retries left
//   53  verify: [type] PIN; 00 and the counter reset, 0D and one retry less,
//       0F with reply command D3 once no retry is left
//   54  change: [type] old FF new (split at the first FF); as 53 for the old PIN
//   58  reload: type, PIN (sets that PIN, resets its counter)
//   55  format: 00          7F version text       7E disk identifier
//   7A  module to loader: 00 when the data is the configured 128-byte block, else 0B
//   byte streams (module firmware records): recorded, status 00
// [type]: only on the KEZU form (`typeFirst`); otherwise there is one PIN.
//
// Raw commands (the CDB's first bytes):
//   3B 03 05  block AA 55 connects the controller, 55 AA disconnects
//   3B 07 01  key index at byte 3; block R || Y: Y is checked against
//             AES-256-ECB(k[index], challenge XOR R) with CRYPTO_memcmp; the
//             outcome is recorded (nothing is answered)
//   3B 05 00 / 3C 02 00  ISO area in RAM (sector and count little-endian at 3, 7)
//   3B 05 05 / 3C 02 05  block store of the secure disks in RAM, at any 32-bit
//             disk address (address and count little-endian at 3, 7): a
//             write carries count × 512 bytes (count 0: none), a read
//             answers count × 512, plain; blocks never written read as zeros
//   3B 04     serial number (byte 0 length), trailer word checked when configured
//   3B 01     the mode word switches to the boot loader (counted)
//   3C 03     length byte and serial        3C 05 01  version word, disk text (UTF-16LE)
//   3C 06 01  512 bytes, the challenge at 32..63
//   3C 04 05  lock state of the selector at byte 6 (1..3): its two bytes
//   3B 09 03  lock control (FE, action): the block is recorded
//   3C 04 02  partition table, N at 7 (`lunCount`, else the number of LUNs):
//             24-byte LE records from 8, or with byte 14 = 4F (the Mevu
//             CDB) 28-byte BE records (start, length, attr, 16 extra bytes);
//             records past the configured LUNs are zero, the answer 512 bytes
//   3B 08     partition-table write: the block is recorded
// The Mevu CDB variants (byte 8 = 01, byte 14 = 4F):
//   3C 06 01  512 bytes, `mevuRandom` at 2..33 (plain)
//   3B 07 01  block in AES-256-ECB under the reversed random: the tag at 0
//             (zeros to 32), 0B at 32, the text and a zero at 33 (zeros to
//             65) are checked; the outcome is recorded in authResults
//   3C 05 01  the information record `mevuDiskInfo`, under `channelKey`
// The lock and partition answers are encrypted, and their writes decrypted,
// under `channelKey` when one is set.
// Blocks the host writes with its channel parameters (3B 03 05, 3B 07 01,
// 3B 01) are decrypted under `channelKey` when one is set; the ISO area and
// the serial write are plain. Raw replies are plain.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fpsim/disk/DiskSim.h"

namespace fpsim::disk
{

struct FPDiskDeviceConfig {
    Bytes channelKey;                    // 32 bytes, or empty for a plain disk
    Bytes authKey0, authKey1;            // 32 bytes each
    Bytes modeWord;                      // 7 bytes
    Bytes moduleLoaderBlock;             // 128 bytes
    std::optional<uint32_t> trailerWord; // checked in the serial write block
    bool typeFirst = false;              // the KEZU PIN form
    Bytes pin = {'1', '2', '3', '4', '5', '6'};
    unsigned maxRetries = 5;
    bool pinInitialised = true;
    std::optional<Bytes> pinInfoData;              // replaces the 52 answer's data when set
    Bytes serial = {'S', 'N', '0', '0', '0', '1'}; // any length up to 255
    uint32_t versionWord = 0x01020304;
    std::string diskText = "ZelFPDisk";
    Bytes versionText = {'F', 'P', 'D', 'i', 's', 'k', ' ', 'V', '1', '.', '0', 0};
    Bytes diskId = {0xD1, 0x5C, 0x1D};
    Bytes challenge = Bytes(32, 0x3C);
    size_t isoSectors = 256;
    std::optional<size_t> isoShortReply; // ISO reads deliver only this many bytes
    // Lock state of selectors 1..3: AA 55 locked, 55 AA unlocked, or any pair.
    std::array<std::array<uint8_t, 2>, 3> lockStates = {{{0x55, 0xAA}, {0x55, 0xAA}, {0x55, 0xAA}}};
    struct Lun {
        uint32_t id = 0, type = 0;
        uint64_t start = 0, length = 0;
        uint32_t attr = 0; // the Mevu layout's attribute word
        Bytes extra;       // the Mevu layout's 16 bytes
    };
    std::vector<Lun> luns;
    std::optional<uint8_t> lunCount; // N as answered, whatever the LUNs
    Bytes mevuRandom = Bytes(32, 0x6B);
    Bytes mevuTag, mevuText;          // 18 and 10 characters
    Bytes mevuDiskInfo = Bytes(48, 0); // the record's bytes (to 512 with zeros)
    bool authWriteFault = false;       // 3B 07 01 (both forms) fails as a failed SCSI command
};

class FPDiskDevice
{
public:
    FPDiskDevice(DiskSim &disk, FPDiskDeviceConfig config);

    void configure(const std::function<void(FPDiskDeviceConfig &)> &change);

    bool controllerConnected() const;
    std::vector<bool> authResults() const; // one per 3B 07 01
    unsigned loaderSwitches() const;       // 3B 01 with the right mode word
    unsigned moduleLoaderSwitches() const; // 7A with the right block
    unsigned formats() const;
    std::vector<Bytes> streams() const;
    Bytes serialWritten() const;
    Bytes iso(size_t offset, size_t length) const;
    // The stored block at a disk address (zeros when never written), and
    // the number of block-store writes taken.
    Bytes block(uint32_t address) const;
    unsigned blockWrites() const;
    std::vector<Bytes> lockBlocks() const;      // 3B 09 03, decrypted
    std::vector<Bytes> partitionBlocks() const; // 3B 08, decrypted
    unsigned retriesLeft(uint8_t type = 0) const;
    Bytes pinOf(uint8_t type = 0) const;

private:
    struct Slot {
        Bytes pin;
        unsigned retries;
        bool verified = false;
    };
    BlockReply verifyAgainst(uint8_t type, const Bytes &pin);
    Slot &slot(uint8_t type);
    DeviceAnswer rawWrite(const Bytes &cdb, const Bytes &data);
    DeviceAnswer rawRead(const Bytes &cdb);
    Bytes plain(const Bytes &block) const;
    Bytes sealed(const Bytes &block) const;
    Bytes partitionTable(bool mevu) const;

    mutable std::mutex m_lock;
    FPDiskDeviceConfig m_config;
    std::map<uint8_t, Slot> m_slots;
    bool m_connected = false;
    std::vector<bool> m_auth;
    unsigned m_loader = 0;
    unsigned m_moduleLoader = 0;
    unsigned m_formats = 0;
    std::vector<Bytes> m_streams;
    Bytes m_serialWritten;
    Bytes m_iso;
    std::map<uint32_t, Bytes> m_blocks; // the block store, by disk address
    unsigned m_blockWrites = 0;
    std::vector<Bytes> m_lockBlocks;
    std::vector<Bytes> m_partitionBlocks;
};

} // namespace fpsim::disk
