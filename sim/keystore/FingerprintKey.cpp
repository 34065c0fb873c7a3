/*
 * Simulates a fingerprint key behind ApduEngine in three families that differ in CLA (80 for Skf,
 * FE otherwise), INS numbers and reply layout. The constructor registers handle() for each INS of
 * its family; handle() first serves any status word queued by scriptSw(), then dispatches by INS.
 * Enrol and verify only start an operation: each later state read pops one state queued by
 * pushStates(), and once that queue is empty finish() commits the result, a new slot after a
 * successful enrol or the match list after a verify. Test setters and handlers share one mutex,
 * and the private helpers assume it is already held.
 */
#include "fpsim/keystore/FingerprintKey.h"

#include <algorithm>

namespace fpsim::keystore
{
namespace
{
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint8_t kCancelled = 0xE3;

// The INS numbers of one family.
struct Table {
    uint8_t enrol, verify, del, abort, state, list;
};
// HidKey differs from ModuleKey only in its abort INS, 0x10 instead of 0x74.
constexpr Table kHidKey = {0x71, 0x72, 0x73, 0x10, 0x75, 0x76};
constexpr Table kModuleKey = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76};
constexpr Table kSkf = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6};

const Table &tableOf(FingerprintFamily f)
{
    // Any family that is neither HidKey nor ModuleKey uses the Skf numbers.
    return f == FingerprintFamily::HidKey ? kHidKey : f == FingerprintFamily::ModuleKey ? kModuleKey : kSkf;
}
} // namespace

FingerprintKey::FingerprintKey(ApduEngine &engine, FingerprintFamily family)
    : m_family(family), m_cla(family == FingerprintFamily::Skf ? 0x80 : 0xFE)
{
    // Default user id A0..BF (32 bytes), which Skf returns for INS 7F until setUserId() replaces
    // it.
    for (uint8_t i = 0; i < 32; ++i)
        m_userId.push_back(static_cast<uint8_t>(0xA0 + i));
    const Table &t = tableOf(family);
    std::vector<uint8_t> ins = {t.enrol, t.verify, t.del, t.abort, t.state, t.list};
    // Each family also registers its extra INS; any of them not matched in handle() is answered 6D
    // 00.
    if (family == FingerprintFamily::HidKey)
        ins.insert(ins.end(), {0x77, 0x78});
    else if (family == FingerprintFamily::ModuleKey)
        ins.insert(ins.end(), {0x77, 0x79, 0x7C, 0x7D, 0x7E, 0x7F});
    else
        ins.push_back(0x7F);
    for (uint8_t i : ins)
        engine.on(m_cla, i, [this](const ApduCommand &c) { return handle(c); });
}

// Deterministic 32-byte identifier: byte j is slot XOR (7j + 1), so slot 2 starts 03 0A; tests can
// recompute it without asking the key.
Bytes FingerprintKey::identifierOf(uint8_t slot)
{
    Bytes id(32);
    for (size_t j = 0; j < id.size(); ++j)
        id[j] = static_cast<uint8_t>(slot ^ (j * 7 + 1));
    return id;
}

// Adds a slot directly, bypassing the enrol state machine.
void FingerprintKey::store(uint8_t slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots[slot] = identifierOf(slot);
}

std::vector<uint8_t> FingerprintKey::slots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint8_t> out;
    for (const auto &s : m_slots)
        out.push_back(s.first);
    return out;
}

void FingerprintKey::setNextEnrolSlot(uint8_t slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextSlot = slot;
}

void FingerprintKey::pushStates(const std::vector<uint8_t> &states)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_states.insert(m_states.end(), states.begin(), states.end());
}

void FingerprintKey::setFinalState(uint8_t state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finalState = state;
}

void FingerprintKey::setMatches(const std::vector<uint8_t> &slots)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_matches = slots;
}

void FingerprintKey::setUserId(const Bytes &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userId = id;
}

void FingerprintKey::setImage(const Bytes &image, size_t blockSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image = image;
    // A block size of 0 becomes 1 so the block count in image() never divides by zero.
    m_blockSize = blockSize == 0 ? 1 : blockSize;
}

void FingerprintKey::setImageWait(unsigned polls, uint8_t state, bool forever)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_imageWait = polls;
    m_imageWaitState = state;
    m_imageWaitForever = forever;
}

void FingerprintKey::setExports(const Bytes &enrolData, const Bytes &templ)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enrolData = enrolData;
    m_template = templ;
}

Bytes FingerprintKey::imported(uint8_t ins) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_imported.find(ins);
    return it == m_imported.end() ? Bytes{} : it->second;
}

void FingerprintKey::scriptSw(uint8_t ins, uint16_t sw)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sw[ins].push_back(sw);
}

std::optional<uint16_t> FingerprintKey::verifyId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verifyId;
}

unsigned FingerprintKey::aborts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aborts;
}

// A slot forced by setNextEnrolSlot() wins; otherwise the lowest free slot is chosen, e.g. {0, 1,
// 3} gives 2. If 0 through 254 are all taken, 255 is returned even when it is used too.
uint8_t FingerprintKey::chooseSlot() const
{
    if (m_nextSlot)
        return *m_nextSlot;
    uint8_t s = 0;
    while (m_slots.count(s) != 0 && s < 255)
        ++s;
    return s;
}

void FingerprintKey::finish()
{
    // Only a final state of E1, D1 or F1 counts as a successful enrol; on any other state no slot
    // is added and a forced slot stays pending for the next enrol.
    if (m_op == Op::Enrol && (m_finalState == 0xE1 || m_finalState == 0xD1 || m_finalState == 0xF1)) {
        const uint8_t s = chooseSlot();
        m_slots[s] = identifierOf(s);
        m_nextSlot.reset();
    }
    if (m_op == Op::Verify) {
        m_matched.clear();
        // Matches set by setMatches() take precedence; without them a verify matches every
        // enrolled slot.
        if (m_matches) {
            m_matched = *m_matches;
        } else {
            for (const auto &s : m_slots)
                m_matched.push_back(s.first);
        }
    }
    m_op = Op::None;
    // With m_op back at None, later state reads keep repeating this final state.
    m_lastState = m_finalState;
}

ApduAnswer FingerprintKey::stateRead(const ApduCommand &c)
{
    // P1 01 reads the match list instead of polling: ModuleKey returns a 32-byte identifier for
    // each match, the other families one slot byte each.
    if (c.p1 == 0x01) {
        Bytes out;
        for (uint8_t s : m_matched) {
            if (m_family == FingerprintFamily::ModuleKey) {
                const Bytes id = identifierOf(s);
                out.insert(out.end(), id.begin(), id.end());
            } else {
                out.push_back(s);
            }
        }
        return {out, kOk};
    }
    // With no operation running, the queued states are left untouched and the last state is
    // repeated.
    if (m_op != Op::None) {
        if (!m_states.empty()) {
            m_lastState = m_states.front();
            m_states.pop_front();
        } else {
            finish();
        }
    }
    return {{m_lastState}, kOk};
}

ApduAnswer FingerprintKey::deleteSlots(const ApduCommand &c)
{
    // P1 0 clears every slot; any other P1 names slot P1 - 1.
    if (c.p1 == 0) {
        m_slots.clear();
        return {{}, kOk};
    }
    uint8_t slot = static_cast<uint8_t>(c.p1 - 1);
    if (m_family == FingerprintFamily::ModuleKey) {
        // ModuleKey needs P1 01, with P2 and the single data byte agreeing on the slot, e.g. P2 04
        // and data 03 delete slot 3.
        if (c.p1 != 0x01 || c.p2 == 0 || c.data.size() != 1 || c.data[0] != c.p2 - 1)
            return {{}, kWrongData};
        slot = c.data[0];
    }
    return {{}, m_slots.erase(slot) != 0 ? kOk : kNotFound};
}

ApduAnswer FingerprintKey::image(const ApduCommand &c)
{
    // Block count rounded up, e.g. a 1000-byte image in 256-byte blocks gives 4 blocks, and the
    // last one holds 232 bytes.
    const size_t blocks = (m_image.size() + m_blockSize - 1) / m_blockSize;
    if (c.p1 == 0x01) {
        const size_t k = c.p2;
        // P1 01 fetches block P2; a block number past the end answers 6A 80.
        if (k >= blocks)
            return {{}, kWrongData};
        const size_t from = k * m_blockSize;
        const size_t to = std::min(m_image.size(), from + m_blockSize);
        return {Bytes(m_image.begin() + static_cast<std::ptrdiff_t>(from),
                      m_image.begin() + static_cast<std::ptrdiff_t>(to)),
                kOk};
    }
    // ModuleKey reports the block count at once, with no wait and no ready state in front.
    if (m_family == FingerprintFamily::ModuleKey)
        return {{static_cast<uint8_t>(blocks)}, kOk};
    // The other families first report the wait state: forever if so set, otherwise for the given
    // number of polls before E1 and the block count.
    if (m_imageWaitForever)
        return {{m_imageWaitState}, kOk};
    if (m_imageWait > 0) {
        --m_imageWait;
        return {{m_imageWaitState}, kOk};
    }
    return {{0xE1, static_cast<uint8_t>(blocks)}, kOk};
}

ApduAnswer FingerprintKey::handle(const ApduCommand &c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A scripted status word is consumed once per INS and replaces normal handling, state reads
    // and enrol included.
    auto scripted = m_sw.find(c.ins);
    if (scripted != m_sw.end() && !scripted->second.empty()) {
        const uint16_t sw = scripted->second.front();
        scripted->second.pop_front();
        return {{}, sw};
    }
    const Table &t = tableOf(m_family);
    if (c.ins == t.enrol) {
        m_op = Op::Enrol;
        m_lastState = 0xE0;
        return {{}, kOk};
    }
    if (c.ins == t.verify) {
        m_op = Op::Verify;
        m_lastState = 0xE0;
        // An Skf verify with exactly two data bytes records the big-endian id the host asked for.
        if (m_family == FingerprintFamily::Skf && c.data.size() == 2)
            m_verifyId = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
        return {{}, kOk};
    }
    // Every abort is counted, but the state becomes E3 only if an operation was running.
    if (c.ins == t.abort) {
        ++m_aborts;
        if (m_op != Op::None) {
            m_op = Op::None;
            m_lastState = kCancelled;
        }
        return {{}, kOk};
    }
    if (c.ins == t.state)
        return stateRead(c);
    if (c.ins == t.list) {
        Bytes out;
        for (const auto &s : m_slots) {
            if (m_family == FingerprintFamily::ModuleKey)
                out.insert(out.end(), s.second.begin(), s.second.end());
            else
                out.push_back(s.first);
        }
        return {out, kOk};
    }
    if (c.ins == t.del)
        return deleteSlots(c);
    // Order matters: for Skf, 7F returns the user id before the switch below could return the
    // enrol data.
    if (m_family == FingerprintFamily::Skf && c.ins == 0x7F)
        return {m_userId, kOk};
    if (m_family == FingerprintFamily::HidKey && c.ins == 0x77) {
        return {{}, kOk};
    }
    // Both 78 (HidKey) and 79 (ModuleKey) read the image.
    if (c.ins == 0x78 || c.ins == 0x79)
        return image(c);
    switch (c.ins) {
    case 0x77:
        return {{}, kOk};
    case 0x7D:
        return {m_template, kOk};
    case 0x7F:
        return {m_enrolData, kOk};
    case 0x7C:
    case 0x7E:
        // Imported data is kept per INS and read back through imported().
        m_imported[c.ins] = c.data;
        return {{}, kOk};
    default:
        return {{}, 0x6D00};
    }
}

} // namespace fpsim::keystore
