/*
 * Simulates a loader's APDU side. answer() parses each message as an extended-length APDU, logs
 * it, and routes it by CLA and INS to a handler registered with on(), then appends SW1 SW2 to the
 * data that handler returns. Messages that do not parse go to a separate log and are echoed back
 * unchanged, or answered 67 00 when checkLength() marked their CLA/INS. One mutex guards the
 * handler table, both logs and the random state, and handlers run with it held. The constructor
 * registers a challenge handler for 80 50 whose bytes come from a seeded xorshift generator.
 */
#include "fpsim/keystore/ApduEngine.h"

namespace fpsim::keystore
{
namespace
{

constexpr uint16_t kUnknownIns = 0x6D00;
constexpr uint8_t kChallengeCla = 0x80;
constexpr uint8_t kChallengeIns = 0x50;
constexpr uint32_t kDefaultChallenge = 8;

// Packs CLA into the high byte and INS into the low one, so 80 50 becomes 0x8050 and each pair
// owns exactly one table entry.
uint16_t key(uint8_t cla, uint8_t ins)
{
    return static_cast<uint16_t>(cla << 8 | ins);
}

// Big-endian read of two bytes, e.g. 01 00 gives 256; the caller must already know that at + 1 is
// in range.
uint32_t be16(const Bytes &b, size_t at)
{
    return static_cast<uint32_t>(b[at] << 8 | b[at + 1]);
}

} // namespace

// A zero seed is replaced by 1, since an all-zero xorshift state stays zero and would yield only
// zero bytes.
ApduEngine::ApduEngine(uint64_t seed) : m_state(seed == 0 ? 1 : seed)
{
    on(kChallengeCla, kChallengeIns, [this](const ApduCommand &c) {
        // Called with m_mutex held by answer().
        ApduAnswer a;
        // Le 0 asks for the default of 8 bytes; the bytes are kept so tests can read them back
        // through lastChallenge().
        const uint32_t n = c.le == 0 ? kDefaultChallenge : c.le;
        for (uint32_t i = 0; i < n; ++i)
            a.data.push_back(nextRandom());
        m_lastChallenge = a.data;
        return a;
    });
}

void ApduEngine::on(uint8_t cla, uint8_t ins, ApduHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[key(cla, ins)] = std::move(handler);
}

void ApduEngine::checkLength(uint8_t cla, uint8_t ins)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lengthChecked[key(cla, ins)] = true;
}

uint8_t ApduEngine::nextRandom()
{
    // xorshift64*: deterministic for a seed, independent of the C library's
    // generator.
    m_state ^= m_state >> 12;
    m_state ^= m_state << 25;
    m_state ^= m_state >> 27;
    // The top byte of the product is the output, so each call advances the state once and yields
    // one byte.
    return static_cast<uint8_t>((m_state * 0x2545F4914F6CDD1DULL) >> 56);
}

bool ApduEngine::parse(const Bytes &m, ApduCommand &out)
{
    // Only CLA 00, 80, 84 and FE are treated as APDUs; anything else takes the unparsed path in
    // answer().
    if (m.size() < 4 || (m[0] != 0x00 && m[0] != 0x80 && m[0] != 0x84 && m[0] != 0xFE))
        return false;
    ApduCommand c;
    c.cla = m[0];
    c.ins = m[1];
    c.p1 = m[2];
    c.p2 = m[3];
    if (m.size() == 4) {
        c.kase = 1;
    } else if (m.size() == 7 && m[4] == 0) {
        c.kase = 2;
        c.le = be16(m, 5);
    } else if (m.size() > 7 && m[4] == 0) {
        const size_t lc = be16(m, 5);
        // With Lc = 3, a 10-byte message is case 3 and a 12-byte one is case 4 with a trailing Le;
        // any other size is rejected.
        if (m.size() == 7 + lc)
            c.kase = 3;
        else if (m.size() == 9 + lc)
            c.kase = 4;
        else
            return false;
        c.data.assign(m.begin() + 7, m.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
        if (c.kase == 4)
            c.le = be16(m, 7 + lc);
    } else {
        return false;
    }
    out = std::move(c);
    return true;
}

Bytes ApduEngine::answer(const Bytes &message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ApduCommand c;
    if (!parse(message, c)) {
        m_raw.push_back(message);
        // Unparsed messages that still look extended-length get 67 00, but only for pairs marked
        // by checkLength(); every other unparsed message is returned as it came.
        if (message.size() >= 7 && message[4] == 0 && m_lengthChecked.count(key(message[0], message[1])) != 0)
            return {0x67, 0x00};
        return message;
    }
    m_apdus.push_back(c);
    ApduAnswer a;
    const auto it = m_handlers.find(key(c.cla, c.ins));
    if (it == m_handlers.end())
        a.sw = kUnknownIns;
    else
        a = it->second(c);
    // The handler's data comes first and the status word last, high byte first.
    Bytes reply = std::move(a.data);
    reply.push_back(static_cast<uint8_t>(a.sw >> 8));
    reply.push_back(static_cast<uint8_t>(a.sw));
    return reply;
}

std::vector<ApduCommand> ApduEngine::apdus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_apdus;
}

std::vector<Bytes> ApduEngine::rawStreams() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_raw;
}

Bytes ApduEngine::lastChallenge() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastChallenge;
}

// Only the logs are cleared; handlers, length marks, the generator state and the last challenge
// survive.
void ApduEngine::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apdus.clear();
    m_raw.clear();
}

} // namespace fpsim::keystore
