// The fingerprint commands of a fingerprint disk, added to a DiskSim's command
// table. The disk keeps template slots (0..255), chooses the slot of a new
// template itself or takes the one the host names, and keeps a name area of
// 200 entries of 33 bytes (length byte, 32 name bytes) and a verify flag per
// slot.
//
//   0x01 [slot]   enrol: the reply waits `idleReads` idle answers, then the
//                 outcome; on status 0 the slot is stored (the host's slot
//                 when one byte is sent, else the disk's choice)
//   0x02          verify: idle answers, then the outcome and the matched slots
//   0x03 [slot]   delete one slot, or all without data
//   0x04          abort: the pending reply becomes status 2 (cancelled)
//   0x05          the stored slots, one byte each, ascending
//   0x07          calibrate
//   0x51 b        low nibble 0: verify flag of slot b >> 4 (status 0 verified,
//                 13 not); otherwise a PIN state, answered by the PIN hook
//                 when one is set (status 14 without)
//   0x56 off len  read the name entry at byte offset off (BE16), len 00 21
//   0x57 off len entry   write it
// A malformed request answers status 11. Any reply's status can be scripted
// per command (scriptStatus), one-shot, in the order given.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "fpsim/disk/DiskSim.h"

namespace fpsim::disk
{

class FingerprintDisk
{
public:
    static constexpr size_t kNameEntries = 200;
    static constexpr size_t kNameEntrySize = 33;
    static constexpr uint8_t kStatusWaiting = 37;
    static constexpr uint8_t kStatusPinVerifyFail = 13;
    static constexpr uint8_t kStatusBadData = 11;
    static constexpr uint8_t kStatusCancelled = 2;
    // Answers the PIN-state form of 0x51 (its request byte).
    using PinStateHook = std::function<BlockReply(uint8_t byte)>;

    // Installs the commands in `disk`'s table; `disk` must outlive it and
    // must not be used after it goes.
    explicit FingerprintDisk(DiskSim &disk);

    void storeSlot(uint8_t slot);
    std::vector<uint8_t> slots() const;
    // The slot the disk gives the next enrolment without a named slot (a
    // stored one: the disk reuses it); else the lowest free slot.
    void setNextEnrolSlot(uint8_t slot);
    // Idle answers and status of the next enrolments' outcomes.
    void setEnrolOutcome(unsigned idleReads, uint8_t status);
    // Idle answers, status and matched slots of the verifications.
    void setVerifyOutcome(unsigned idleReads, uint8_t status, std::vector<uint8_t> matched);
    void setVerified(uint8_t slot, bool verified);
    void scriptStatus(uint8_t command, uint8_t status);
    void setPinStateHook(PinStateHook hook);
    // The raw name area entry of a slot, and a raw answer for the next 0x56.
    void setNameEntry(size_t slot, const std::array<uint8_t, kNameEntrySize> &entry);
    std::array<uint8_t, kNameEntrySize> nameEntry(size_t slot) const;
    void setNextNameReply(Bytes raw);
    unsigned aborts() const;
    unsigned calibrations() const;

private:
    BlockReply handle(uint8_t command, const Bytes &data);
    BlockReply enrol(const Bytes &data);
    bool nameOffset(const Bytes &data, size_t &slot) const;
    std::optional<unsigned> idleFor(uint8_t command);

    mutable std::mutex m_lock;
    std::set<uint8_t> m_slots;
    std::optional<uint8_t> m_nextSlot;
    unsigned m_enrolIdle = 0;
    uint8_t m_enrolStatus = 0;
    unsigned m_verifyIdle = 0;
    uint8_t m_verifyStatus = 0;
    std::vector<uint8_t> m_matched;
    std::set<uint8_t> m_verified;
    std::map<uint8_t, std::deque<uint8_t>> m_script;
    PinStateHook m_pinState;
    std::vector<std::array<uint8_t, kNameEntrySize>> m_names;
    std::optional<Bytes> m_nameReply;
    std::optional<unsigned> m_replyIdle; // of the reply just made
    unsigned m_aborts = 0;
    unsigned m_calibrations = 0;
};

} // namespace fpsim::disk
