/*
 * Simulates a card that takes only extended APDUs with CLA 80 and answers data followed by a
 * two-byte status word. exchange logs every request, checks the framing and dispatches by INS to
 * the PIN, key, bulk-cipher and certificate handlers. These share one tries counter and verified
 * flag, the key maps and slots, and a single session (instruction, total, position, data) used by
 * bulk ciphering, certificate upload and certificate read, so starting any of these overwrites
 * another's progress. TfConfig can change reply shapes and refusals, and setConfig also resets the
 * tries.
 */
#include "fpsim/tfcard/TfCardSim.h"

#include <algorithm>

namespace fpsim::tfcard
{

namespace
{

constexpr uint32_t kCallNotSupported = 0x8000000A;
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kBadData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A88;
constexpr uint16_t kLocked = 0x6983;
constexpr uint16_t kRefused = 0x6985;
constexpr uint16_t kBadP1P2 = 0x6A86;
constexpr uint16_t kBadIns = 0x6D00;
constexpr uint16_t kBadCla = 0x6E00;
constexpr size_t kIdLength = 13;

uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The card's "cipher": a byte shift by key and position.
uint8_t keyByte(const Bytes &key, uint64_t position)
{
    // Cycles the key by position and XORs in position*7+1 truncated to a byte; with a 16-byte key,
    // position 17 gives key[1] ^ 0x78.
    return static_cast<uint8_t>(key[position % key.size()] ^ static_cast<uint8_t>(position * 7 + 1));
}

} // namespace

TfCardSim::TfCardSim(TfConfig config) : m_config(std::move(config)), m_tries(m_config.maxTries) {}

void TfCardSim::setConfig(const TfConfig &config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
    m_tries = config.maxTries;
}

TfConfig TfCardSim::config() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

DeviceAnswer TfCardSim::exchange(const DeviceCall &call)
{
    // Rejected before the lock, so such calls are not logged.
    if (call.specialOp != 0)
        return DeviceAnswer::fail(kCallNotSupported);
    std::lock_guard<std::mutex> lock(m_mutex);
    const Bytes &r = call.request;
    m_requests.push_back(r);
    Reply reply{{}, kWrongLength};
    // Byte 4 must be 00 and the total length exactly 7 plus the BE16 Lc at bytes 5..6; 80 20 00 00
    // 00 00 04 plus four bytes is 11. Other shapes get 6700, right shapes with another CLA 6E00.
    if (r.size() >= 7 && r[4] == 0x00 && r.size() == 7u + be16(&r[5])) {
        Apdu apdu{r[0], r[1], r[2], r[3], Bytes(r.begin() + 7, r.end())};
        reply = apdu.cla == 0x80 ? handle(apdu) : Reply{{}, kBadCla};
    }
    Bytes out = reply.data;
    out.push_back(static_cast<uint8_t>(reply.sw >> 8));
    out.push_back(static_cast<uint8_t>(reply.sw));
    return DeviceAnswer::ok(out);
}

TfCardSim::Reply TfCardSim::handle(const Apdu &a)
{
    switch (a.ins) {
    case 0x20:
    case 0x8C:
    case 0x8E:
        return pin(a);
    case 0x8A:
        return setPin(a);
    case 0x42:
    case 0x46:
    case 0x48:
    case 0x4A:
    case 0x4C:
    case 0x4E:
        return keys(a);
    case 0x50:
    case 0x52:
        return bulk(a);
    case 0x82:
    case 0x84:
    case 0x86:
        return certs(a);
    case 0x54:
        // Bit P1 of refuseDestroy chooses refusal; 0b0100 refuses only P1 2.
        if (a.p1 > 3)
            return {{}, kBadP1P2};
        return {{}, (m_config.refuseDestroy >> a.p1) & 1 ? kRefused : kOk};
    case 0x56: {
        Bytes id = {'T', 'F', 'C', 'A', 'R', 'D', '-', 'S', 'N', 2, 0, 2, 6, 'X', 'Y', 'Z'};
        return {id, kOk};
    }
    case 0x92:
        return {{0xF1, 0xA5, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, kOk};
    // Free space goes out as three big-endian bytes, so the top byte of the 32-bit value is
    // dropped.
    case 0x88: {
        const uint32_t s = m_config.freeSpace;
        return {{static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)}, kOk};
    }
    default:
        return {{}, kBadIns};
    }
}

TfCardSim::Reply TfCardSim::checkPin(const Bytes &given)
{
    // A locked card refuses before comparing, so even the right PIN cannot unlock it.
    if (m_tries == 0)
        return {{}, kLocked};
    if (given == m_config.pin) {
        m_tries = m_config.maxTries;
        m_verified = true;
        return {{}, kOk};
    }
    // A wrong PIN clears verification and reports the tries left as 63Cx; from 3 tries it answers
    // 63C2, and reaching 0 answers 6983.
    m_verified = false;
    --m_tries;
    if (m_tries == 0)
        return {{}, kLocked};
    return {{}, static_cast<uint16_t>(0x63C0 | m_tries)};
}

TfCardSim::Reply TfCardSim::pin(const Apdu &a)
{
    if (a.ins == 0x8C)
        return {{static_cast<uint8_t>(m_config.pinInitialised ? 1 : 0)}, kOk};
    if (a.ins == 0x8E) {
        m_verified = false;
        return {{}, kOk};
    }
    // Empty data asks for the tries left, in one or two bytes as configured.
    if (a.data.empty()) {
        if (m_config.retryReplyTwoBytes)
            return {{0x00, m_tries}, kOk};
        return {{m_tries}, kOk};
    }
    return checkPin(a.data);
}

TfCardSim::Reply TfCardSim::setPin(const Apdu &a)
{
    const Bytes &d = a.data;
    // P1 00 sets a PIN without the old one: data 0A, length, PIN, such as 0A 04 31 32 33 34; it
    // also resets the tries and leaves m_verified untouched.
    if (a.p1 == 0x00) {
        if (d.size() < 3 || d[0] != 0x0A || d.size() != 2u + d[1])
            return {{}, kBadData};
        m_config.pin.assign(d.begin() + 2, d.end());
        m_config.pinInitialised = true;
        m_tries = m_config.maxTries;
        return {{}, kOk};
    }
    if (a.p1 != 0x01)
        return {{}, kBadP1P2};
    // P1 01 changes it: old length, old PIN, 0A, new length, new PIN, such as 04 31 32 33 34 0A 04
    // 35 36 37 38 (11 bytes); the old PIN goes through checkPin, so a wrong one costs a try.
    if (d.empty() || d.size() < 1u + d[0] + 2)
        return {{}, kBadData};
    const size_t oldLen = d[0];
    const size_t at = 1 + oldLen;
    if (d[at] != 0x0A || d.size() != at + 2 + d[at + 1])
        return {{}, kBadData};
    const Reply check = checkPin(Bytes(d.begin() + 1, d.begin() + static_cast<long>(at)));
    if (check.sw != kOk)
        return check;
    m_config.pin.assign(d.begin() + static_cast<long>(at) + 2, d.end());
    return {{}, kOk};
}

TfCardSim::Reply TfCardSim::keys(const Apdu &a)
{
    const Bytes &d = a.data;
    switch (a.ins) {
    case 0x4C:
        // 13-byte ID, then 0x10, then key bytes of any nonzero length; an existing ID is
        // overwritten.
        if (d.size() < kIdLength + 2 || d[kIdLength] != 0x10)
            return {{}, kBadData};
        m_mainKeys[Bytes(d.begin(), d.begin() + kIdLength)] = Bytes(d.begin() + kIdLength + 1, d.end());
        return {{}, kOk};
    case 0x4E:
        // Exactly ID, 16 key bytes and two trailing bytes; the trailing two are not kept.
        if (d.size() != kIdLength + 16 + 2)
            return {{}, kBadData};
        m_workKeys[Bytes(d.begin(), d.begin() + kIdLength)] =
            Bytes(d.begin() + kIdLength, d.begin() + kIdLength + 16);
        return {{}, kOk};
    case 0x48: {
        // Data picks slot 1..3; kind 1 takes size index P2 0..2, kind 2 needs P2 0.
        if (d.size() != 1 || d[0] < 1 || d[0] > 3 || (a.p1 != 1 && a.p1 != 2) || (a.p1 == 1 && a.p2 > 2) ||
            (a.p1 == 2 && a.p2 != 0))
            return {{}, kBadData};
        Slot &s = m_slots[d[0]];
        s.loaded = true;
        s.kind = a.p1;
        s.size = a.p2;
        return {{}, kOk};
    }
    default:
        break;
    }
    if (a.p1 < 1 || a.p1 > 3)
        return {{}, kBadP1P2};
    const Slot &s = m_slots[a.p1];
    switch (a.ins) {
    case 0x42: {
        // Each slot has a fixed ID: byte i is A0 + P1*10 + i, so slot 2 starts C0 C1.
        Bytes id(kIdLength, 0);
        for (size_t i = 0; i < kIdLength; ++i)
            id[i] = static_cast<uint8_t>(0xA0 + a.p1 * 0x10 + i);
        return {id, kOk};
    }
    case 0x46:
        return {{static_cast<uint8_t>(s.loaded ? 1 : 0), s.kind}, kOk};
    case 0x4A: {
        // With the override the configured bytes come back whatever the slot holds; otherwise the
        // kind byte is followed by 128, 144 or 256 bytes for kind 1 by size index, or 64 for other
        // kinds.
        if (m_config.exportOverride)
            return {m_config.exportReply, kOk};
        if (!s.loaded)
            return {{}, kNotFound};
        static const size_t kRsa[] = {128, 144, 256};
        const size_t n = s.kind == 1 ? kRsa[s.size] : 64;
        Bytes out{s.kind};
        for (size_t i = 0; i < n; ++i)
            out.push_back(static_cast<uint8_t>(i * 3 + a.p1));
        return {out, kOk};
    }
    default:
        return {{}, kBadIns};
    }
}

TfCardSim::Reply TfCardSim::bulk(const Apdu &a)
{
    const Bytes &d = a.data;
    // P1 00 opens a session from a 13-byte work-key ID and a BE16 total, bound to this INS; later
    // chunks must use the same INS.
    if (a.p1 == 0x00) {
        if (d.size() != kIdLength + 2)
            return {{}, kBadData};
        const auto key = m_workKeys.find(Bytes(d.begin(), d.begin() + kIdLength));
        if (key == m_workKeys.end())
            return {{}, kNotFound};
        m_sessionIns = a.ins;
        m_sessionKey = key->second;
        m_sessionTotal = be16(&d[kIdLength]);
        m_sessionPos = 0;
        return {{}, kOk};
    }
    if ((a.p1 != 0x01 && a.p1 != 0x02) || m_sessionIns != a.ins)
        return {{}, 0x6985};
    // P1 01 chunks must be exactly 4000 bytes and P1 02 at most 4000, never past the total; total
    // 9000 goes as 4000, 4000, 1000. A refused chunk does not move the position.
    if (m_sessionPos + d.size() > m_sessionTotal || d.size() > 4000 || (a.p1 == 0x01 && d.size() != 4000))
        return {{}, kWrongLength};
    Bytes out(d.size());
    for (size_t i = 0; i < d.size(); ++i) {
        const uint8_t k = keyByte(m_sessionKey, m_sessionPos + i);
        // 50 adds the key byte and 52 subtracts it, so 52 over the same positions and key undoes
        // 50.
        out[i] = static_cast<uint8_t>(a.ins == 0x50 ? d[i] + k : d[i] - k);
    }
    m_sessionPos += d.size();
    // The last chunk closes the session even when it falls short, and the computed output is then
    // dropped for a 6700.
    if (a.p1 == 0x02) {
        m_sessionIns = 0;
        if (m_sessionPos != m_sessionTotal)
            return {{}, kWrongLength};
    }
    // Drops the last byte of every non-empty chunk reply.
    if (m_config.shortChunkReplies && !out.empty())
        out.pop_back();
    return {out, kOk};
}

TfCardSim::Reply TfCardSim::certs(const Apdu &a)
{
    const Bytes &d = a.data;
    // P1 00 with no data clears every certificate; P1 01 deletes one by BE32 index, 6A88 if
    // absent.
    if (a.ins == 0x86) {
        if (a.p1 == 0x00 && d.empty()) {
            m_certs.clear();
            return {{}, kOk};
        }
        if (a.p1 != 0x01 || d.size() != 4)
            return {{}, kBadData};
        return {{}, m_certs.erase(be32(d.data())) != 0 ? kOk : kNotFound};
    }
    if (a.ins == 0x82) {
        if (a.p1 == 0x00) {
            // BE16 total then BE32 index whose low byte must equal P2; index 00 00 01 07 needs P2
            // 07.
            if (d.size() != 6 || (be32(&d[2]) & 0xFF) != a.p2)
                return {{}, kBadData};
            m_sessionIns = 0x82;
            m_sessionTotal = be16(d.data());
            m_sessionIndex = be32(&d[2]);
            m_sessionData.clear();
            return {{}, kOk};
        }
        // The certificate is stored only when P1 02 completes the exact total, replacing any at
        // that index; a short finish stores nothing but still closes the session.
        if (m_sessionIns != 0x82 || (a.p1 != 0x01 && a.p1 != 0x02) || d.size() > 4000 ||
            m_sessionData.size() + d.size() > m_sessionTotal)
            return {{}, kWrongLength};
        m_sessionData.insert(m_sessionData.end(), d.begin(), d.end());
        if (a.p1 == 0x02) {
            m_sessionIns = 0;
            if (m_sessionData.size() != m_sessionTotal)
                return {{}, kWrongLength};
            m_certs[m_sessionIndex] = m_sessionData;
        }
        return {{}, kOk};
    }
    // 0x84
    if (a.p1 == 0x00) {
        if (d.size() != 4)
            return {{}, kBadData};
        const auto cert = m_certs.find(be32(d.data()));
        if (cert == m_certs.end())
            return {{}, kNotFound};
        m_sessionIns = 0x84;
        m_sessionData = cert->second;
        m_sessionPos = 0;
        // The reply is the BE16 length, plus 00 when configured; the certificate is copied so
        // later deletes do not affect the read.
        const size_t n = cert->second.size();
        Bytes header{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        if (m_config.certHeaderThreeBytes)
            header.push_back(0x00);
        return {header, kOk};
    }
    if (m_sessionIns != 0x84 || (a.p1 != 0x01 && a.p1 != 0x02) || d.size() != 2)
        return {{}, kBadData};
    // Each chunk asks a BE16 count and gets at most what remains; past the end it gets empty data
    // with 9000.
    const size_t want = be16(d.data());
    const size_t n = std::min(want, m_sessionData.size() - m_sessionPos);
    Bytes out(m_sessionData.begin() + static_cast<long>(m_sessionPos),
              m_sessionData.begin() + static_cast<long>(m_sessionPos + n));
    m_sessionPos += n;
    if (a.p1 == 0x02)
        m_sessionIns = 0;
    if (m_config.shortChunkReplies && !out.empty())
        out.pop_back();
    return {out, kOk};
}

std::vector<Bytes> TfCardSim::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Only the request log is cleared; PIN, keys, certificates and session stay.
void TfCardSim::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

uint8_t TfCardSim::triesLeft() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tries;
}

bool TfCardSim::verified() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verified;
}

Bytes TfCardSim::certificate(uint32_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_certs.find(index);
    return it == m_certs.end() ? Bytes{} : it->second;
}

bool TfCardSim::hasWorkKey(const Bytes &keyId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workKeys.count(keyId) != 0;
}

bool TfCardSim::hasMainKey(const Bytes &keyId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mainKeys.count(keyId) != 0;
}

} // namespace fpsim::tfcard
