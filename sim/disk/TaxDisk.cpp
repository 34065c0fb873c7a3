/*
 * Simulates a card that answers APDUs. The constructor routes each supported INS to answer(),
 * which logs the APDU, serves a queued scripted reply if there is one, and otherwise checks CLA,
 * the INS form and the length before running the INS. Every reply is the data followed by a
 * big-endian two-byte status word. State shared across calls includes an xorshift generator seeded
 * from the config, the last challenge, the stored key, the external-auth log, and authState and
 * workMode, which are held in m_config and changed in place.
 */
#include "fpsim/disk/TaxDisk.h"

namespace fpsim::disk
{

namespace
{

constexpr uint8_t kCla = 0x80;
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kWrongP1 = 0x6A86;
constexpr uint16_t kWrongCla = 0x6E00;
constexpr uint16_t kWrongIns = 0x6D00;
constexpr size_t kKeyLength = 64;

// The APDU form each INS takes: 2 (Le) or 3 (Lc and data).
int caseOf(uint8_t ins)
{
    switch (ins) {
    case 0x84:
    case 0xA2:
    case 0xA4:
    case 0xB0:
    case 0xB6:
    case 0xBA:
        // Form 2 is 5 bytes ending in Le; form 3 is 5 bytes plus Lc data bytes. Unlisted INS
        // values give 0 and are answered kWrongIns.
        return 2;
    case 0xA0:
    case 0xA6:
    case 0xA8:
    case 0xAC:
    case 0xAE:
    case 0xAF:
    case 0xB8:
        return 3;
    default:
        return 0;
    }
}

// 0x9000 is appended as 90 00.
Bytes withSw(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

} // namespace

// A seed of 0 becomes 1, since an xorshift state of zero stays zero forever.
TaxDisk::TaxDisk(DiskSim &disk, TaxDiskConfig config)
    : m_config(std::move(config)), m_random(m_config.seed != 0 ? m_config.seed : 1)
{
    // The APDU handlers run under the disk's lock; they take only this one.
    for (uint8_t ins : {0x84, 0xA0, 0xA2, 0xA4, 0xA6, 0xA8, 0xAC, 0xAE, 0xAF, 0xB0, 0xB6, 0xB8, 0xBA})
        disk.onApdu(ins, [this](const Bytes &apdu) { return answer(apdu); });
}

// An xorshift step with shifts 13, 7 and 17; each output byte is bits 24..31 of the new state.
uint8_t TaxDisk::nextRandom()
{
    m_random ^= m_random << 13;
    m_random ^= m_random >> 7;
    m_random ^= m_random << 17;
    return static_cast<uint8_t>(m_random >> 24);
}

Bytes TaxDisk::answer(const Bytes &apdu)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Every APDU is logged, including rejected and scripted ones. The reads below assume at least
    // five bytes where apdu[4] is used.
    m_apdus.push_back(apdu);
    const uint8_t ins = apdu[1], p1 = apdu[2];
    auto script = m_scripts.find(ins);
    // A scripted reply skips every check, even CLA and length.
    if (script != m_scripts.end() && !script->second.empty()) {
        auto [data, sw] = script->second.front();
        script->second.pop_front();
        return withSw(std::move(data), sw);
    }
    if (apdu[0] != kCla)
        return withSw({}, kWrongCla);
    const int form = caseOf(ins);
    if (form == 0)
        return withSw({}, kWrongIns);
    // For example, form 3 with Lc 0x40 must be exactly 69 bytes long.
    if ((form == 2 && apdu.size() != 5) || (form == 3 && (apdu.size() < 5 || apdu.size() != 5u + apdu[4])))
        return withSw({}, kWrongLength);
    const Bytes data = form == 3 ? Bytes(apdu.begin() + 5, apdu.end()) : Bytes();
    // Le 0 asks for 256 bytes.
    const size_t le = form == 2 ? (apdu[4] == 0 ? 256 : apdu[4]) : 0;

    switch (ins) {
    case 0x84: {
        Bytes r(le);
        for (uint8_t &b : r)
            b = nextRandom();
        // Each challenge is freshly generated and kept for lastChallenge().
        m_lastChallenge = r;
        return withSw(std::move(r), kOk);
    }
    case 0xA0:
        if (data.size() != kKeyLength)
            return withSw({}, kWrongLength);
        // Replaces any earlier key; only a 64-byte payload is accepted.
        m_key = data;
        return withSw({}, kOk);
    case 0xA2:
        return withSw(m_config.protectPubKey, kOk);
    case 0xA4:
        // p1 0..3 indexes exportedKeys directly.
        if (p1 > 3)
            return withSw({}, kWrongP1);
        return withSw(m_config.exportedKeys[p1], kOk);
    case 0xA6:
    case 0xA8:
    case 0xAC:
        // These three INS echo their data back unchanged.
        return withSw(data, kOk);
    case 0xAE:
    case 0xAF:
        // Both INS values are logged with their data and never checked.
        m_externalAuths.emplace_back(ins, data);
        return withSw({}, kOk);
    case 0xB0:
        return withSw(Bytes(m_config.authState.begin(), m_config.authState.end()), kOk);
    case 0xB6:
        // Clears all three state bytes; B0 then reads 00 00 00.
        m_config.authState = {0, 0, 0};
        return withSw({}, kOk);
    case 0xB8:
        if (data.size() != 1)
            return withSw({}, kWrongLength);
        m_config.workMode = data[0];
        return withSw({}, kOk);
    default: // 0xBA
        return withSw({m_config.workMode}, kOk);
    }
}

void TaxDisk::script(uint8_t ins, Bytes data, uint16_t sw)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_scripts[ins].emplace_back(std::move(data), sw);
}

std::vector<Bytes> TaxDisk::apdus() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_apdus;
}

Bytes TaxDisk::lastChallenge() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_lastChallenge;
}

std::optional<Bytes> TaxDisk::initialisedKey() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_key;
}

std::vector<std::pair<uint8_t, Bytes>> TaxDisk::externalAuths() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_externalAuths;
}

std::array<uint8_t, 3> TaxDisk::authState() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_config.authState;
}

uint8_t TaxDisk::workMode() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_config.workMode;
}

} // namespace fpsim::disk
