/*
 * Simulates the PIN and authentication-key side of a smart-card key store as APDU handlers
 * registered on an ApduEngine. The 0x50 command arms an 8-byte one-shot challenge. External
 * authentication, PIN verify, PIN change and auth-key change each consume that challenge through
 * takeChallenge, so the client must fetch a fresh challenge before every such command. PINs live
 * in m_pins, keyed by application id and PIN type, each holding a SHA-1-derived key, a try counter
 * and a verified flag. Getters and length overrides let tests inspect state and reshape answer
 * sizes.
 */
#include "fpsim/keystore/KeyStoreSecurity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace fpsim::keystore
{
namespace
{

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kLocked = 0x6983;
constexpr uint16_t kBadMac = 0x6988;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A88;
constexpr size_t kKey = 16;
constexpr size_t kChallenge = 8;
constexpr size_t kMac = 4;

// Builds an answer that carries only a status word and no data.
ApduAnswer status(uint16_t sw)
{
    ApduAnswer a;
    a.sw = sw;
    return a;
}

// Runs one EVP cipher pass over data with padding off. Any failure returns an empty vector,
// including a key shorter than 16 bytes or data that is not a multiple of 16 bytes, so callers
// test the size rather than a flag.
Bytes cipher(const EVP_CIPHER *type, const Bytes &key, const Bytes *iv, const Bytes &data, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Reserves one spare block because EVP may write up to a block more than its input; the final
    // resize trims to the bytes actually produced.
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    if (!ctx || key.size() < kKey || data.size() % 16 != 0 ||
        EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), iv ? iv->data() : nullptr, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return {};
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

bool equal(const Bytes &a, const uint8_t *b, size_t n)
{
    // Compares in constant time; a length mismatch returns false before any byte is compared.
    return a.size() == n && CRYPTO_memcmp(a.data(), b, n) == 0;
}

void wipe(Bytes &b)
{
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
}

uint16_t appOf(const ApduCommand &c)
{
    // Reads the big-endian application id from the first two data bytes, so 0x12 0x34 gives
    // 0x1234. Every caller checks the data size before calling.
    return static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
}

} // namespace

// Forcing the low bit on keeps m_state non-zero; a zero state would stay zero under nextRandom's
// xor-shifts. The info block and the default auth key are filled with fixed patterns.
KeyStoreSecurity::KeyStoreSecurity(uint64_t seed) : m_info(kInfoLength), m_authKey(kKey), m_state(seed | 1)
{
    for (size_t i = 0; i < m_info.size(); ++i)
        m_info[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < kKey; ++i)
        m_authKey[i] = static_cast<uint8_t>(0x11 * (i + 1));
}

// Derives the 16-byte PIN key: the PIN is truncated or zero-padded to 16 bytes, hashed with SHA-1,
// and the first 16 of the 20 digest bytes are kept. PINs that agree in their first 16 bytes
// therefore give the same key.
Bytes KeyStoreSecurity::pinKey(const Bytes &pin)
{
    Bytes padded(16, 0);
    std::copy(pin.begin(), pin.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(pin.size(), 16)),
              padded.begin());
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(padded.data(), padded.size(), digest);
    Bytes key(digest, digest + kKey);
    OPENSSL_cleanse(digest, sizeof digest);
    wipe(padded);
    return key;
}

Bytes KeyStoreSecurity::frame(const Bytes &data)
{
    // Frames data as two length bytes (low byte first), the data, a 0x80 marker, then zeros up to
    // a multiple of 16, always leaving room for the marker. An 8-byte challenge gives 16 bytes (08
    // 00, data, 80, five zeros); 14 bytes of data give 32, since 14 + 2 already fills the first
    // block.
    const size_t n = 16 * ((data.size() + 2) / 16 + 1);
    Bytes out(n, 0);
    out[0] = static_cast<uint8_t>(data.size());
    out[1] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), out.begin() + 2);
    out[2 + data.size()] = 0x80;
    return out;
}

Bytes KeyStoreSecurity::sm4Ecb(const Bytes &key, const Bytes &data, bool encrypt)
{
    return cipher(EVP_sm4_ecb(), key, nullptr, data, encrypt);
}

Bytes KeyStoreSecurity::sm4Cbc(const Bytes &key, const Bytes &iv, const Bytes &data)
{
    return cipher(EVP_sm4_cbc(), key, &iv, data, true);
}

// Builds the MAC input from the header, a 0x00 and a two-byte Lc counting body plus MAC, then the
// body, 0x80 and zeros to a 16-byte boundary. It runs SM4-CBC with an IV of the first 8 challenge
// bytes plus 8 zeros, and returns the first 4 bytes of the last cipher block. For a 34-byte body,
// Lc is 38 and the 42-byte input pads to 48.
Bytes KeyStoreSecurity::mac(const Bytes &key, const Bytes &challenge, const Bytes &header, const Bytes &body)
{
    // A short challenge or a header that is not exactly CLA INS P1 P2 yields an empty MAC, which
    // equal() then rejects.
    if (challenge.size() < kChallenge || header.size() != 4)
        return {};
    Bytes input(header);
    const size_t lc = body.size() + kMac;
    input.push_back(0x00);
    input.push_back(static_cast<uint8_t>(lc >> 8));
    input.push_back(static_cast<uint8_t>(lc));
    input.insert(input.end(), body.begin(), body.end());
    input.push_back(0x80);
    while (input.size() % 16 != 0)
        input.push_back(0x00);
    Bytes iv(challenge.begin(), challenge.begin() + kChallenge);
    iv.resize(16, 0);
    const Bytes out = sm4Cbc(key, iv, input);
    wipe(input);
    if (out.size() < 16)
        return {};
    return Bytes(out.end() - 16, out.end() - 12);
}

void KeyStoreSecurity::install(ApduEngine &engine)
{
    engine.on(0x80, 0x50, [this](const ApduCommand &c) { return challenge(c); });
    // Stores a label of up to 32 bytes; longer data is refused and the old label kept.
    engine.on(0x80, 0x02, [this](const ApduCommand &c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (c.data.size() > 32)
            return status(kWrongLength);
        m_label = c.data;
        return status(kOk);
    });
    engine.on(0x80, 0x04, [this](const ApduCommand &) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ApduAnswer a;
        a.data = m_info;
        // A non-negative m_infoLength truncates the block or pads it with 0xEE, so tests can force
        // short or long answers.
        if (m_infoLength >= 0)
            a.data.resize(static_cast<size_t>(m_infoLength), 0xEE);
        return a;
    });
    engine.on(0x80, 0x10, [this](const ApduCommand &c) {
        // takeChallenge locks m_mutex itself, so it must run before this non-recursive lock is
        // taken. The challenge is consumed even when the check fails.
        const Bytes ch = takeChallenge();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ch.empty())
            return status(kSecurityNotSatisfied);
        Bytes block(ch);
        block.resize(16, 0);
        // The client must return the challenge, zero-padded to 16 bytes and SM4-ECB encrypted
        // under the auth key. A wrong cryptogram also clears an earlier m_authenticated.
        const Bytes expected = sm4Ecb(m_authKey, block);
        m_authenticated = c.data.size() == expected.size() && equal(expected, c.data.data(), c.data.size());
        return status(m_authenticated ? kOk : kSecurityNotSatisfied);
    });
    engine.on(0x84, 0x12, [this](const ApduCommand &c) { return changeAuthKey(c); });
    engine.on(0x80, 0x12, [this](const ApduCommand &c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (c.data.size() != kKey)
            return status(kWrongLength);
        m_authKey = c.data;
        return status(kOk);
    });
    engine.on(0x80, 0x18, [this](const ApduCommand &c) { return verify(c); });
    // P2 selects the PIN to change, and that same PIN's key authenticates the change. The 0x1A
    // form instead sets the user PIN, authenticated by the admin PIN's key.
    engine.on(0x84, 0x16, [this](const ApduCommand &c) { return change(c, c.p2, c.p2); });
    engine.on(0x84, 0x1A, [this](const ApduCommand &c) { return change(c, kUserPin, kAdminPin); });
    engine.on(0x80, 0x14, [this](const ApduCommand &c) { return pinInfo(c); });
    engine.on(0x80, 0x1C, [this](const ApduCommand &c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (c.data.size() != 2)
            return status(kWrongLength);
        // Clears the verified flag of every PIN type under the application named in the data; try
        // counters are left untouched.
        for (auto &entry : m_pins)
            if (entry.first.first == appOf(c))
                entry.second.verified = false;
        return status(kOk);
    });
}

uint8_t KeyStoreSecurity::nextRandom()
{
    // Performs an xor-shift step, then a multiply; only the top byte of the product is returned.
    m_state ^= m_state >> 12;
    m_state ^= m_state << 25;
    m_state ^= m_state >> 27;
    return static_cast<uint8_t>((m_state * 0x2545F4914F6CDD1DULL) >> 56);
}

ApduAnswer KeyStoreSecurity::challenge(const ApduCommand &c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Uses Le as the byte count, or 8 when Le is 0, unless m_randomLength overrides it.
    size_t n = c.le == 0 ? kChallenge : c.le;
    if (m_randomLength >= 0)
        n = static_cast<size_t>(m_randomLength);
    ApduAnswer a;
    for (size_t i = 0; i < n; ++i)
        a.data.push_back(nextRandom());
    // Only an answer of at least 8 bytes arms a challenge, and only its first 8 bytes are kept. A
    // shorter answer disarms it, so the next protected command fails with kSecurityNotSatisfied or
    // kBadMac.
    if (a.data.size() >= kChallenge)
        m_challenge.assign(a.data.begin(), a.data.begin() + kChallenge);
    else
        m_challenge.clear();
    // Keeps a copy for inspection, since takeChallenge empties m_challenge.
    m_lastChallenge = m_challenge;
    return a;
}

Bytes KeyStoreSecurity::takeChallenge()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes ch;
    // Swapping out the challenge empties it, so each challenge serves at most one command.
    ch.swap(m_challenge);
    return ch;
}

bool KeyStoreSecurity::macOk(const ApduCommand &c, const Bytes &challenge, const Bytes &key, Bytes &body)
{
    // Fails when there is no challenge or the data is shorter than the MAC. Otherwise body
    // receives everything before the trailing 4 bytes, whether or not the MAC then matches.
    if (c.data.size() < kMac || challenge.empty())
        return false;
    body.assign(c.data.begin(), c.data.end() - kMac);
    const Bytes expected = mac(key, challenge, {c.cla, c.ins, c.p1, c.p2}, body);
    return equal(expected, c.data.data() + body.size(), kMac);
}

ApduAnswer KeyStoreSecurity::verify(const ApduCommand &c)
{
    const Bytes ch = takeChallenge();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Data is the two-byte application id followed by a 16-byte cryptogram.
    if (c.data.size() != 2 + 16)
        return status(kWrongLength);
    const auto it = m_pins.find({appOf(c), c.p2});
    if (it == m_pins.end())
        return status(kNotFound);
    Pin &pin = it->second;
    // A locked PIN answers kLocked before the challenge is checked, though the challenge is
    // already consumed.
    if (pin.tries == 0)
        return status(kLocked);
    if (ch.empty())
        return status(kSecurityNotSatisfied);
    // The cryptogram is the framed challenge encrypted under the PIN key; success restores the
    // full try count.
    const Bytes expected = sm4Ecb(pin.key, frame(ch));
    if (equal(expected, c.data.data() + 2, 16)) {
        pin.tries = pin.maxTries;
        pin.verified = true;
        return status(kOk);
    }
    pin.verified = false;
    --pin.tries;
    // Each miss costs one try, and the low bits of the status carry the tries left, so 2 left
    // gives 0x63C2. The miss that reaches zero answers kLocked.
    return status(pin.tries == 0 ? kLocked : static_cast<uint16_t>(0x63C0 | pin.tries));
}

ApduAnswer KeyStoreSecurity::change(const ApduCommand &c, uint8_t type, uint8_t authType)
{
    const Bytes ch = takeChallenge();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Data is the application id (2), the new PIN framed and encrypted as 32 bytes, and a 4-byte
    // MAC.
    if (c.data.size() != 2 + 32 + kMac)
        return status(kWrongLength);
    const auto target = m_pins.find({appOf(c), type});
    const auto auth = m_pins.find({appOf(c), authType});
    if (target == m_pins.end() || auth == m_pins.end())
        return status(kNotFound);
    if (auth->second.tries == 0)
        return status(kLocked);
    Bytes body;
    // A bad MAC answers kBadMac without costing the authenticating PIN a try.
    if (!macOk(c, ch, auth->second.key, body))
        return status(kBadMac);
    Bytes block = sm4Ecb(auth->second.key, Bytes(body.begin() + 2, body.end()), false);
    // The decrypted frame must hold exactly 16 PIN bytes: length bytes 16 and 0, with the 0x80
    // marker at index 18.
    const bool framed = block.size() == 32 && block[0] == 16 && block[1] == 0 && block[18] == 0x80;
    if (!framed) {
        wipe(block);
        return status(kWrongData);
    }
    // The key is derived from all 16 framed bytes. A PIN sent zero-padded therefore matches what
    // setPin derives for the unpadded PIN.
    target->second.key = pinKey(Bytes(block.begin() + 2, block.begin() + 18));
    target->second.tries = target->second.maxTries;
    target->second.verified = false;
    wipe(block);
    wipe(body);
    return status(kOk);
}

ApduAnswer KeyStoreSecurity::changeAuthKey(const ApduCommand &c)
{
    const Bytes ch = takeChallenge();
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes body;
    if (!macOk(c, ch, m_authKey, body))
        return status(kBadMac);
    if (body.empty() || body.size() % 16 != 0)
        return status(kWrongLength);
    // The body is decrypted with SM4-ECB under the same auth key that checked the MAC, and only
    // its first 16 bytes become the new key.
    Bytes key = sm4Ecb(m_authKey, body, false);
    key.resize(kKey);
    wipe(m_authKey);
    m_authKey = key;
    wipe(key);
    wipe(body);
    return status(kOk);
}

ApduAnswer KeyStoreSecurity::pinInfo(const ApduCommand &c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (c.data.size() != 2)
        return status(kWrongLength);
    const auto it = m_pins.find({appOf(c), c.p2});
    if (it == m_pins.end())
        return status(kNotFound);
    ApduAnswer a;
    // Answers max tries, tries left and a zero byte; a non-negative m_pinInfoLength truncates or
    // zero-pads this.
    a.data = {it->second.maxTries, it->second.tries, 0};
    if (m_pinInfoLength >= 0)
        a.data.resize(static_cast<size_t>(m_pinInfoLength), 0);
    return a;
}

void KeyStoreSecurity::setInfo(const Bytes &block)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = block;
}

Bytes KeyStoreSecurity::info() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

Bytes KeyStoreSecurity::label() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_label;
}

void KeyStoreSecurity::setAuthKey(const Bytes &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_authKey = key;
}

Bytes KeyStoreSecurity::authKey() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_authKey;
}

bool KeyStoreSecurity::authenticated() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_authenticated;
}

void KeyStoreSecurity::setPin(uint16_t app, uint8_t type, const Bytes &pin, uint8_t maxTries)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adds or replaces a PIN, storing only its derived key, resetting the counter to maxTries and
    // clearing verified.
    Pin &p = m_pins[{app, type}];
    p.key = pinKey(pin);
    p.maxTries = maxTries;
    p.tries = maxTries;
    p.verified = false;
}

uint8_t KeyStoreSecurity::triesLeft(uint16_t app, uint8_t type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_pins.find({app, type});
    // An unknown PIN reads as 0 tries, the same as a locked one.
    return it == m_pins.end() ? 0 : it->second.tries;
}

bool KeyStoreSecurity::verified(uint16_t app, uint8_t type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_pins.find({app, type});
    return it != m_pins.end() && it->second.verified;
}

Bytes KeyStoreSecurity::lastChallenge() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastChallenge;
}

void KeyStoreSecurity::setRandomLength(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative n turns the override off, as the handlers test for n >= 0. The same holds for the
    // two setters below.
    m_randomLength = n;
}

void KeyStoreSecurity::setInfoLength(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_infoLength = n;
}

void KeyStoreSecurity::setPinInfoLength(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pinInfoLength = n;
}

} // namespace fpsim::keystore
