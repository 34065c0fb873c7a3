/*
 * Simulates a device that keeps a set of stored slot numbers, a set of verified types and a table
 * of fixed-size name entries. The constructor routes each command in kCommands to handle() and
 * installs idleFor() as the reply-idle hook. handle() and every setter and getter take m_lock.
 * Setters configure the outcomes: enrol and verify statuses with an idle count, a one-shot next
 * slot and a one-shot name reply, plus per-command queues of status overrides that handle()
 * applies after the normal work.
 */
#include "fpsim/disk/FingerprintDisk.h"

namespace fpsim::disk
{

namespace
{

constexpr uint8_t kCommands[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x51, 0x56, 0x57};

BlockReply status(uint8_t s)
{
    BlockReply r;
    r.status = s;
    return r;
}

} // namespace

FingerprintDisk::FingerprintDisk(DiskSim &disk) : m_names(kNameEntries)
{
    for (uint8_t command : kCommands)
        disk.onCommand(command, [this, command](const Bytes &data) { return handle(command, data); });
    disk.onReplyIdle([this](uint8_t command) { return idleFor(command); });
}

// Only enrol (0x01) and verify (0x02) report the pending idle count, but any call clears it. After
// an enrol sets it, the next idleFor(0x01) returns it once, and a later call returns nothing.
std::optional<unsigned> FingerprintDisk::idleFor(uint8_t command)
{
    std::lock_guard<std::mutex> g(m_lock);
    std::optional<unsigned> idle;
    if (command == 0x01 || command == 0x02)
        idle = m_replyIdle;
    m_replyIdle.reset();
    return idle;
}

BlockReply FingerprintDisk::handle(uint8_t command, const Bytes &data)
{
    std::lock_guard<std::mutex> g(m_lock);
    BlockReply reply;
    size_t slot = 0;
    switch (command) {
    case 0x01:
        reply = enrol(data);
        break;
    case 0x02:
        reply.status = m_verifyStatus;
        // The idle count is armed for idleFor; matched bytes are sent only when the configured
        // status is 0.
        m_replyIdle = m_verifyIdle;
        if (m_verifyStatus == 0)
            reply.data = m_matched;
        break;
    case 0x03:
        // Empty data clears every slot and one byte erases that slot, which is not an error if it
        // is absent. Anything longer is rejected.
        if (data.empty())
            m_slots.clear();
        else if (data.size() == 1)
            m_slots.erase(data[0]);
        else
            reply.status = kStatusBadData;
        break;
    case 0x04:
        ++m_aborts;
        reply.status = kStatusCancelled;
        break;
    case 0x05:
        reply.data.assign(m_slots.begin(), m_slots.end());
        break;
    case 0x07:
        ++m_calibrations;
        break;
    case 0x51:
        // A non-zero low nibble goes to the PIN-state hook, or gives unknown command when no hook
        // is set. Otherwise the high nibble is looked up in the verified set.
        if (data.size() != 1)
            reply.status = kStatusBadData;
        else if ((data[0] & 0x0F) != 0)
            reply = m_pinState ? m_pinState(data[0]) : status(DiskSim::kStatusUnknownCommand);
        else
            reply.status = m_verified.count(static_cast<uint8_t>(data[0] >> 4)) ? 0 : kStatusPinVerifyFail;
        break;
    case 0x56:
        // Reads one entry at the header's offset; a pending setNextNameReply payload is returned
        // once instead.
        if (data.size() != 4 || !nameOffset(data, slot)) {
            reply.status = kStatusBadData;
        } else if (m_nameReply) {
            reply.data = *m_nameReply;
            m_nameReply.reset();
        } else {
            reply.data.assign(m_names[slot].begin(), m_names[slot].end());
        }
        break;
    case 0x57:
        // Writes need the 4-byte header followed by exactly one entry.
        if (data.size() != 4 + kNameEntrySize || !nameOffset(data, slot))
            reply.status = kStatusBadData;
        else
            std::copy(data.begin() + 4, data.end(), m_names[slot].begin());
        break;
    default:
        reply.status = DiskSim::kStatusUnknownCommand;
    }
    auto scripted = m_script.find(command);
    // The scripted status replaces only the status, after the handler has run, so side effects
    // such as an enrol inserting its slot still happen. Each call consumes one queued value.
    if (scripted != m_script.end() && !scripted->second.empty()) {
        reply.status = scripted->second.front();
        scripted->second.pop_front();
    }
    return reply;
}

// The slot comes first from an explicit data byte, then from a one-shot setNextEnrolSlot, then
// from the lowest free number 0..255. The idle count is armed even on failure, and the slot is
// stored only when the status is 0.
BlockReply FingerprintDisk::enrol(const Bytes &data)
{
    BlockReply reply;
    if (data.size() > 1) {
        reply.status = kStatusBadData;
        return reply;
    }
    std::optional<uint8_t> slot;
    if (data.size() == 1) {
        slot = data[0];
    } else if (m_nextSlot) {
        slot = m_nextSlot;
        m_nextSlot.reset();
    } else {
        for (unsigned s = 0; s < 256 && !slot; ++s)
            if (!m_slots.count(static_cast<uint8_t>(s)))
                slot = static_cast<uint8_t>(s);
    }
    m_replyIdle = m_enrolIdle;
    reply.status = slot ? m_enrolStatus : 8; // 8: storage full
    if (slot && reply.status == 0)
        m_slots.insert(*slot);
    return reply;
}

bool FingerprintDisk::nameOffset(const Bytes &data, size_t &slot) const
{
    // Offset and length are big-endian. The length must be one entry, and the offset must be
    // entry-aligned and inside the table, so offset 2 * kNameEntrySize gives slot 2.
    const size_t offset = static_cast<size_t>(data[0]) << 8 | data[1];
    const size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
    if (length != kNameEntrySize || offset % kNameEntrySize != 0 || offset / kNameEntrySize >= kNameEntries)
        return false;
    slot = offset / kNameEntrySize;
    return true;
}

void FingerprintDisk::storeSlot(uint8_t slot)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Adds a slot directly, bypassing the enrol outcome and idle count.
    m_slots.insert(slot);
}

std::vector<uint8_t> FingerprintDisk::slots() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return {m_slots.begin(), m_slots.end()};
}

void FingerprintDisk::setNextEnrolSlot(uint8_t slot)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_nextSlot = slot;
}

void FingerprintDisk::setEnrolOutcome(unsigned idleReads, uint8_t s)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_enrolIdle = idleReads;
    m_enrolStatus = s;
}

void FingerprintDisk::setVerifyOutcome(unsigned idleReads, uint8_t s, std::vector<uint8_t> matched)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_verifyIdle = idleReads;
    m_verifyStatus = s;
    m_matched = std::move(matched);
}

void FingerprintDisk::setVerified(uint8_t slot, bool verified)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (verified)
        m_verified.insert(slot);
    else
        m_verified.erase(slot);
}

void FingerprintDisk::scriptStatus(uint8_t command, uint8_t s)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Statuses queue in order per command and are used up one per handled command.
    m_script[command].push_back(s);
}

void FingerprintDisk::setPinStateHook(PinStateHook hook)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_pinState = std::move(hook);
}

void FingerprintDisk::setNameEntry(size_t slot, const std::array<uint8_t, kNameEntrySize> &entry)
{
    std::lock_guard<std::mutex> g(m_lock);
    // at() throws std::out_of_range for a slot past kNameEntries.
    m_names.at(slot) = entry;
}

std::array<uint8_t, FingerprintDisk::kNameEntrySize> FingerprintDisk::nameEntry(size_t slot) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_names.at(slot);
}

void FingerprintDisk::setNextNameReply(Bytes raw)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_nameReply = std::move(raw);
}

unsigned FingerprintDisk::aborts() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_aborts;
}

unsigned FingerprintDisk::calibrations() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_calibrations;
}

} // namespace fpsim::disk
