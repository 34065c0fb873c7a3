/*
 * Simulates the cryptographic command set of a key device under class byte 0x80. Each instruction
 * is registered through on(), which wraps its handler in dispatch(). dispatch() counts every call,
 * may answer it from a queued script, and for container-bound commands checks the object store and
 * the user PIN before the handler sees the body. State shared by all handlers sits behind one
 * recursive mutex: per-container key pairs, session keys found by a 16-bit handle, the single
 * running digest and the scripts. The constructor installs the built-in commands first, then the
 * ECC and key-agreement sets, all on the same engine.
 */
#include "fpsim/keystore/KeyStoreCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "fpsim/keystore/CommandData.h"
#include "fpsim/keystore/KeyStoreAgreement.h"
#include "fpsim/keystore/KeyStoreEcc.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/ObjectStore.h"

namespace fpsim::keystore
{
namespace
{

using namespace command;

constexpr uint8_t kCla = 0x80;
// Only this PIN reference is checked for container-bound commands, through verified() and
// triesLeft().
constexpr uint8_t kUserPin = 1;

// The SM2 curve's a, b, xG and yG (GB/T 32918.5), for the Z value.
const uint8_t kSm2Params[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

std::shared_ptr<EVP_MD_CTX> newDigest(const EVP_MD *md)
{
    // EVP_MD_CTX_free is the deleter, so the context is released however the caller drops it; a
    // failed init returns null rather than a half-set context.
    std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return nullptr;
    return ctx;
}

} // namespace

uint32_t KeyStoreCrypto::be32(const Bytes &b, size_t at)
{
    // Reads four bytes at `at` as a big-endian value, e.g. 00 00 01 00 gives 256; the caller must
    // make sure at+3 is in range.
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

uint16_t KeyStoreCrypto::be16(const Bytes &b, size_t at)
{
    // High byte first, e.g. 01 02 gives 0x0102.
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void KeyStoreCrypto::put16(Bytes &b, uint16_t v)
{
    // Appends high byte first, the order be16 reads, so put16 followed by be16 gives back the same
    // value.
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void KeyStoreCrypto::put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

KeyStoreCrypto::KeyStoreCrypto(ApduEngine &engine, ObjectStore &objects, const KeyStoreSecurity *pins)
    : m_engine(engine), m_objects(objects), m_pins(pins)
{
    // The built-ins include a placeholder for every cryptographic instruction, and the ECC
    // installer then registers its own instructions again with real handlers.
    installBuiltIns();
    installEccCommands(*this);
    installAgreementCommands(*this);
}

KeyStoreCrypto::~KeyStoreCrypto()
{
    // Session key bytes are overwritten before the map frees them.
    for (auto &entry : m_sessionKeys)
        wipe(entry.second.key);
}

void KeyStoreCrypto::on(uint8_t ins, bool containerBound, Handler handler)
{
    m_engine.checkLength(kCla, ins);
    // The handler is captured by value, so the Handler passed in need not outlive this call;
    // `this` is captured, so this object must outlive the engine's use of the callback.
    m_engine.on(kCla, ins, [this, ins, containerBound, handler](const ApduCommand &c) {
        return dispatch(ins, containerBound, handler, c);
    });
}

ApduAnswer KeyStoreCrypto::dispatch(uint8_t ins, bool containerBound, const Handler &handler,
                                    const ApduCommand &c)
{
    // Recursive so that handlers can call locked members such as addSessionKey and findSessionKey
    // while dispatch still holds the lock.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Counted before anything else, so commands() includes scripted answers and calls refused by
    // the checks below.
    ++m_counts[ins];
    auto script = m_scripts.find(ins);
    // A queued script answer takes precedence over the handler and is used once; an empty queue
    // falls through to the real handler.
    if (script != m_scripts.end() && !script->second.empty()) {
        Scripted s = script->second.front();
        script->second.pop_front();
        ApduAnswer a;
        // A script without data returns only the status word.
        if (s.hasData)
            a.data = s.data;
        a.sw = s.sw;
        return a;
    }
    Call call;
    if (containerBound) {
        // Container-bound bodies start with a 2-byte application id and a 2-byte container id,
        // e.g. 00 01 00 03 selects application 1, container 3.
        if (c.data.size() < 4)
            return status(kWrongLength);
        call.app = be16(c.data, 0);
        call.container = be16(c.data, 2);
        ObjectStore::Application *app = m_objects.application(call.app);
        if (app == nullptr)
            return status(kNoApp);
        bool found = false;
        // Container ids are matched against each entry's id field, not against the map key.
        for (const auto &entry : app->containers)
            found = found || entry.second.id == call.container;
        if (!found)
            return status(kNoContainer);
        // Without a security object no PIN is needed; otherwise an unverified user PIN gives
        // kPinLocked when no tries remain and kNotLoggedIn before that.
        if (m_pins != nullptr && !m_pins->verified(call.app, kUserPin))
            return status(m_pins->triesLeft(call.app, kUserPin) == 0 ? kPinLocked : kNotLoggedIn);
        // operator[] creates empty keys for a container that has none yet, so handlers always get
        // a valid pointer.
        call.keys = &m_containers[{call.app, call.container}];
        // The handler sees only what follows the 4-byte prefix.
        call.body.assign(c.data.begin() + 4, c.data.end());
    } else {
        call.body = c.data;
    }
    ApduAnswer a = handler(c, call);
    // The body copy may hold key material, so it is wiped once the handler has returned.
    wipe(call.body);
    return a;
}

void KeyStoreCrypto::scriptSw(uint8_t ins, uint16_t sw)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Answers queue per instruction in call order, and dispatch() uses each one once.
    m_scripts[ins].push_back(Scripted{false, {}, sw});
}

void KeyStoreCrypto::scriptReply(uint8_t ins, const Bytes &data, uint16_t sw)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_scripts[ins].push_back(Scripted{true, data, sw});
}

uint16_t KeyStoreCrypto::addSessionKey(uint16_t app, uint16_t container, uint32_t alg, const Bytes &key)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Each call takes the next value of m_nextHandle; the key bytes are copied into the entry.
    const uint16_t handle = m_nextHandle++;
    SessionKey &k = m_sessionKeys[handle];
    k.app = app;
    k.container = container;
    k.alg = alg;
    k.key = key;
    return handle;
}

std::optional<KeyStoreCrypto::SessionKey> KeyStoreCrypto::sessionKey(uint16_t handle) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto it = m_sessionKeys.find(handle);
    if (it == m_sessionKeys.end())
        return std::nullopt;
    // Returns a copy, so later changes to the stored key are not seen through it.
    return it->second;
}

KeyStoreCrypto::SessionKey *KeyStoreCrypto::findSessionKey(uint16_t handle, uint16_t app, uint16_t container)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto it = m_sessionKeys.find(handle);
    // A handle only matches for the app and container it was created with. The pointer refers to
    // the stored entry and must not be used after destroySessionKey removes it.
    if (it == m_sessionKeys.end() || it->second.app != app || it->second.container != container)
        return nullptr;
    return &it->second;
}

bool KeyStoreCrypto::destroySessionKey(uint16_t handle)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto it = m_sessionKeys.find(handle);
    if (it == m_sessionKeys.end())
        return false;
    // Wiped before erase so the bytes are cleared while the map still owns them.
    wipe(it->second.key);
    m_sessionKeys.erase(it);
    return true;
}

size_t KeyStoreCrypto::sessionKeyCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sessionKeys.size();
}

void KeyStoreCrypto::setContainerKey(uint16_t app, uint16_t container, bool signing, const KeyPair &pair)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Creates the container's entry if it is absent; `signing` selects which of the two pairs is
    // replaced.
    ContainerKeys &keys = m_containers[{app, container}];
    (signing ? keys.signing : keys.exchange) = pair;
}

KeyStoreCrypto::KeyPair KeyStoreCrypto::containerKey(uint16_t app, uint16_t container, bool signing) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto it = m_containers.find({app, container});
    // An unknown container yields a default KeyPair rather than an error.
    if (it == m_containers.end())
        return {};
    return signing ? it->second.signing : it->second.exchange;
}

bool KeyStoreCrypto::digestActive() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_digest != nullptr;
}

unsigned KeyStoreCrypto::commands(uint8_t ins) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto it = m_counts.find(ins);
    // Instructions never dispatched count as 0.
    return it == m_counts.end() ? 0 : it->second;
}

KeyStoreCrypto::KeyPair KeyStoreCrypto::generateSm2()
{
    KeyPair pair;
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // On failure the pair keeps its default type and no key, so callers test pair.key.
    if (key == nullptr)
        return pair;
    pair.type = KeyType::Sm2;
    pair.key.reset(key, EVP_PKEY_free);
    pair.bits = 256;
    return pair;
}

KeyStoreCrypto::KeyPair KeyStoreCrypto::generateRsa(unsigned bits)
{
    KeyPair pair;
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    // As with SM2, a failed generation returns a pair without a key.
    if (key == nullptr)
        return pair;
    pair.type = KeyType::Rsa;
    pair.key.reset(key, EVP_PKEY_free);
    pair.bits = bits;
    return pair;
}

bool KeyStoreCrypto::unsupportedCipher(uint32_t alg)
{
    // The family is the value above the low byte: 0x401 gives family 4 and 0x102 family 1;
    // families 1 and 2 are reported as unsupported.
    const uint32_t family = alg >> 8;
    return family == 0x1 || family == 0x2;
}

Bytes KeyStoreCrypto::sm2Z(const Bytes &id, const Bytes &publicXY)
{
    Bytes z;
    // publicXY must be the 64-byte X||Y. The ID limit keeps its bit length within 16 bits, e.g.
    // 0x1FFF bytes give 65528 bits.
    if (publicXY.size() != 64 || id.size() > 0x1FFF)
        return z;
    std::shared_ptr<EVP_MD_CTX> ctx = newDigest(EVP_sm3());
    if (!ctx)
        return z;
    // ENTL, the ID's length in bits, goes first as two big-endian bytes.
    const uint16_t entl = static_cast<uint16_t>(id.size() * 8);
    const uint8_t entlBytes[2] = {static_cast<uint8_t>(entl >> 8), static_cast<uint8_t>(entl)};
    z.resize(32);
    unsigned n = 0;
    // Hashed in order: ENTL, ID, curve constants, public X||Y. Any failure, or a digest other than
    // 32 bytes, leaves z empty.
    if (EVP_DigestUpdate(ctx.get(), entlBytes, 2) != 1 || EVP_DigestUpdate(ctx.get(), id.data(), id.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), kSm2Params, sizeof kSm2Params) != 1 ||
        EVP_DigestUpdate(ctx.get(), publicXY.data(), publicXY.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), z.data(), &n) != 1 || n != 32)
        z.clear();
    return z;
}

// ---- built-in commands

void KeyStoreCrypto::installBuiltIns()
{
    // The instruction bytes of the cryptographic commands: each can be
    // scripted from the start and answers 6D00 until its handler is added.
    static const uint8_t kCryptoIns[] = {
        0x70, 0x72, 0x74, 0x76, 0x78, 0x80, 0x7A, 0x7C, 0x7E, 0x82, 0x84, 0x86, 0x88, 0xA0,
        0xA2, 0x8C, 0xA4, 0xA6, 0xA8, 0xAA, 0xAC, 0xAE, 0xB0, 0xB2, 0xB4, 0xB6, 0xB8, 0xBA,
        0xBC, 0xBE, 0xC0, 0xC2, 0xC4, 0x52, 0x54, 0x56, 0x58, 0x5E, 0x5A, 0x5C, 0x60, 0x62,
    };
    // Placeholders are registered as not container-bound, so they answer without the app,
    // container or PIN checks.
    for (uint8_t ins : kCryptoIns)
        on(ins, false, [](const ApduCommand &, Call &) { return status(0x6D00); });
    on(0xB4, false, [this](const ApduCommand &c, Call &call) { return digestInit(c, call); });
    // 0xB6 and 0xBA both add the body and finish; 0xB8 only adds it.
    on(0xB6, false, [this](const ApduCommand &c, Call &call) { return digestData(c, call, true); });
    on(0xB8, false, [this](const ApduCommand &c, Call &call) { return digestData(c, call, false); });
    on(0xBA, false, [this](const ApduCommand &c, Call &call) { return digestData(c, call, true); });
    // Key import comes in two framings: 0xA2 carries an explicit length after the algorithm, 0x8C
    // does not.
    on(0xA2, true, [this](const ApduCommand &c, Call &call) { return importKey(c, call, true); });
    on(0x8C, true, [this](const ApduCommand &c, Call &call) { return importKey(c, call, false); });
    on(0xC4, true, [this](const ApduCommand &c, Call &call) { return destroyKey(c, call); });
    installSymmetric();
}

ApduAnswer KeyStoreCrypto::digestInit(const ApduCommand &c, Call &call)
{
    // P2 chooses the hash, and an unknown value is refused before the body is read.
    const EVP_MD *md = hashOf(c.p2);
    if (md == nullptr)
        return status(kHashRefused);
    Bytes z;
    const Bytes &d = call.body;
    // A non-empty body asks for SM2 preprocessing: bits (4) | public key (bits/4 bytes) | ID
    // length (4) | ID, and the resulting Z is hashed first. For 256 bits the key is 64 bytes, so
    // an 8-byte ID gives a body of 4+64+4+8 = 80 bytes.
    if (!d.empty()) {
        if (d.size() < 4)
            return status(kWrongLength);
        const uint32_t bits = be32(d, 0);
        const uint64_t keyLength = bits / 4;
        if (d.size() < 8 + keyLength)
            return status(kWrongLength);
        const uint32_t idLength = be32(d, 4 + keyLength);
        // The size must match exactly, so trailing bytes are refused.
        if (d.size() != 8 + keyLength + idLength)
            return status(kWrongLength);
        // Framing is checked before the bit size, so malformed framing gives kWrongLength rather
        // than kWrongData.
        if (bits != 256)
            return status(kWrongData);
        const Bytes key(d.begin() + 4, d.begin() + 4 + static_cast<std::ptrdiff_t>(keyLength));
        const Bytes id(d.begin() + 8 + static_cast<std::ptrdiff_t>(keyLength), d.end());
        z = sm2Z(id, key);
        if (z.empty())
            return status(kWrongData);
    }
    std::shared_ptr<EVP_MD_CTX> ctx = newDigest(md);
    if (!ctx || (!z.empty() && EVP_DigestUpdate(ctx.get(), z.data(), z.size()) != 1))
        return status(0x6F00);
    // Replaces any digest already running; one digest context serves all applications at a time.
    m_digest = std::move(ctx);
    return status(kOk);
}

ApduAnswer KeyStoreCrypto::digestData(const ApduCommand &, Call &call, bool finish)
{
    // Data or finish without a prior digestInit is refused.
    if (!m_digest)
        return status(kNoContext);
    if (!call.body.empty() && EVP_DigestUpdate(m_digest.get(), call.body.data(), call.body.size()) != 1)
        return status(0x6F00);
    if (!finish)
        return status(kOk);
    ApduAnswer a;
    a.data.resize(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    const bool ok = EVP_DigestFinal_ex(m_digest.get(), a.data.data(), &n) == 1;
    // The context is dropped whether or not finalisation worked, so a new digest needs another
    // init.
    m_digest.reset();
    if (!ok)
        return status(0x6F00);
    // Trimmed from EVP_MAX_MD_SIZE to the real digest length, e.g. 32 bytes for SM3.
    a.data.resize(n);
    return a;
}

ApduAnswer KeyStoreCrypto::importKey(const ApduCommand &, Call &call, bool lengthField)
{
    const Bytes &d = call.body;
    // The header is alg (4), plus with lengthField a 4-byte length that must equal the rest, e.g.
    // 8 header bytes with length 16 before a 16-byte key.
    const size_t head = lengthField ? 8 : 4;
    if (d.size() < head)
        return status(kWrongLength);
    const uint32_t alg = be32(d, 0);
    if (lengthField && be32(d, 4) != d.size() - head)
        return status(kWrongLength);
    // Only family 4 passes, and the key must then be exactly 16 bytes.
    if (unsupportedCipher(alg) || (alg >> 8) != 0x4)
        return status(kAlgRefused);
    if (d.size() - head != 16)
        return status(kWrongData);
    Bytes key(d.begin() + static_cast<std::ptrdiff_t>(head), d.end());
    const uint16_t handle = addSessionKey(call.app, call.container, alg, key);
    // The session store holds its own copy, so this local one is wiped.
    wipe(key);
    ApduAnswer a;
    // The reply is only the 2-byte big-endian handle.
    put16(a.data, handle);
    return a;
}

ApduAnswer KeyStoreCrypto::destroyKey(const ApduCommand &, Call &call)
{
    if (call.body.size() != 2)
        return status(kWrongLength);
    const uint16_t handle = be16(call.body, 0);
    // A handle from another container is reported as missing rather than destroyed.
    if (findSessionKey(handle, call.app, call.container) == nullptr)
        return status(kNoKey);
    destroySessionKey(handle);
    return status(kOk);
}

} // namespace fpsim::keystore
