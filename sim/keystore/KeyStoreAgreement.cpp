/*
 * Adds four commands to KeyStoreCrypto. 82 starts an SM2 key agreement as initiator and returns an
 * ephemeral point with a pending handle, and 86 finishes it with the responder's keys. 84 answers
 * an agreement as responder in one step, and 72 imports an SM2 encryption pair wrapped under the
 * container's signing key. Each completed agreement derives a 16-byte key, stores it with
 * addSessionKey() for the call's application and container, and returns that key's handle. The 82
 * and 86 handlers share a map of pending agreements keyed by a counter, and private scalars and
 * derived keys are wiped as soon as they are used.
 */
#include "fpsim/keystore/KeyStoreAgreement.h"

#include <map>
#include <memory>
#include <openssl/crypto.h>

#include "fpsim/keystore/CommandData.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/Sm2Forms.h"
#include "fpsim/keystore/Sm2KeyExchange.h"

namespace fpsim::keystore
{
namespace
{

using namespace command;

using Call = KeyStoreCrypto::Call;
using KeyPair = KeyStoreCrypto::KeyPair;

constexpr uint32_t kBits = 256;
constexpr size_t kHash = 32;
constexpr size_t kAgreedKey = 16;
constexpr uint32_t kSm4Ecb = 0x401;

// A public key as sent: bit length, then bits/4 bytes. 0 when read, else
// the status word.
uint16_t readKey(Reader &r, Bytes &xy)
{
    uint32_t bits = 0;
    // Length errors come before value errors: a 256-bit key reads 64 bytes of X||Y, and only then
    // are the bit count and point checked.
    if (!r.u32(bits))
        return kWrongLength;
    if (!r.bytes(bits / 4, xy))
        return kWrongLength;
    if (bits != kBits || !sm2::fromPublic(xy))
        return kWrongData;
    return 0;
}

// The container's SM2 encryption pair as d and X||Y.
uint16_t exchangePair(const Call &call, Bytes &d, Bytes &xy)
{
    // The caller gets d in clear and must wipe it.
    const KeyPair &pair = call.keys->exchange;
    if (pair.type != KeyStoreCrypto::KeyType::Sm2 || !pair.key)
        return kNoKeyPair;
    d = sm2::privateD(pair.key.get());
    xy = sm2::publicXY(pair.key.get());
    return d.empty() || xy.empty() ? kNoKeyPair : 0;
}

bool sm4(uint32_t alg)
{
    // Only SM4 algorithm ids are accepted, those whose high bits are 0x4, such as 0x401.
    return !KeyStoreCrypto::unsupportedCipher(alg) && (alg >> 8) == 0x4;
}

// An agreement started by 82 and ended by 86.
struct Pending {
    uint16_t app = 0;
    uint16_t container = 0;
    uint32_t alg = 0;
    // The initiator's ephemeral scalar and its own id, both needed again when 86 computes the key.
    Bytes r;
    Bytes id;
};

struct AgreementState {
    std::map<uint32_t, Pending> pending;
    // Handles start at 1, and the destructor wipes the scalars of agreements that never finished.
    uint32_t next = 1;
    ~AgreementState()
    {
        for (auto &entry : pending)
            wipe(entry.second.r);
    }
};

// [bits(4) || ephemeral X||Y ||] handle(4)
ApduAnswer handleReply(uint32_t handle, const Bytes *ephemeral)
{
    ApduAnswer a;
    if (ephemeral != nullptr) {
        KeyStoreCrypto::put32(a.data, kBits);
        a.data.insert(a.data.end(), ephemeral->begin(), ephemeral->end());
    }
    KeyStoreCrypto::put32(a.data, handle);
    return a;
}

ApduAnswer startAgreement(AgreementState &state, Call &call)
{
    Reader r(call.body);
    uint32_t alg = 0;
    Bytes id;
    // The body is the algorithm and the initiator's id, with nothing after them.
    if (!r.u32(alg) || !r.field(id) || !r.done())
        return status(kWrongLength);
    Bytes d, xy;
    if (const uint16_t sw = exchangePair(call, d, xy))
        return status(sw);
    // The private key is only checked for existence here, so no handle is issued for a container
    // without a pair; it is read again in 86.
    wipe(d);
    if (!sm4(alg))
        return status(kAlgRefused);
    const sm2kx::Curve &curve = sm2kx::recommendedCurve();
    Pending p{call.app, call.container, alg, sm2kx::randomScalar(curve), id};
    const Bytes ephemeral = sm2kx::multiplyBase(curve, p.r);
    if (ephemeral.empty())
        return status(kAgreementFailed);
    const uint32_t handle = state.next++;
    state.pending[handle] = std::move(p);
    return handleReply(handle, &ephemeral);
}

ApduAnswer respond(KeyStoreCrypto &core, Call &call)
{
    Reader r(call.body);
    uint32_t alg = 0;
    Bytes pa, ra, ownId, peerId;
    if (!r.u32(alg))
        return status(kWrongLength);
    if (const uint16_t sw = readKey(r, pa))
        return status(sw);
    if (const uint16_t sw = readKey(r, ra))
        return status(sw);
    if (!r.field(ownId) || !r.field(peerId) || !r.done())
        return status(kWrongLength);
    Bytes d, xy;
    if (const uint16_t sw = exchangePair(call, d, xy))
        return status(sw);
    if (!sm4(alg)) {
        wipe(d);
        return status(kAlgRefused);
    }
    const sm2kx::Curve &curve = sm2kx::recommendedCurve();
    sm2kx::Party self{d, sm2kx::randomScalar(curve)};
    wipe(d);
    const Bytes rb = sm2kx::multiplyBase(curve, self.r);
    Bytes key;
    // The third argument is always the initiator's Z and the fourth the responder's: here the
    // peer's, built from its id and public key, then this container's own.
    const bool ok = !rb.empty() && sm2kx::agree(curve, self, {pa, ra}, sm2kx::z(curve, peerId, pa),
                                                sm2kx::z(curve, ownId, xy), kAgreedKey, key);
    wipe(self.d);
    wipe(self.r);
    if (!ok)
        return status(kAgreementFailed);
    const uint16_t handle = core.addSessionKey(call.app, call.container, alg, key);
    wipe(key);
    return handleReply(handle, &rb);
}

ApduAnswer finishAgreement(KeyStoreCrypto &core, AgreementState &state, Call &call)
{
    Reader r(call.body);
    uint32_t handle = 0;
    Bytes pb, rb, peerId;
    if (!r.u32(handle))
        return status(kWrongLength);
    if (const uint16_t sw = readKey(r, pb))
        return status(sw);
    if (const uint16_t sw = readKey(r, rb))
        return status(sw);
    if (!r.field(peerId) || !r.done())
        return status(kWrongLength);
    const auto it = state.pending.find(handle);
    // A handle is found only from the same application and container that started it; otherwise 6A
    // 82 comes back as if it did not exist.
    if (it == state.pending.end() || it->second.app != call.app || it->second.container != call.container)
        return status(kNotFound);
    Bytes d, xy;
    if (const uint16_t sw = exchangePair(call, d, xy))
        return status(sw);
    const sm2kx::Curve &curve = sm2kx::recommendedCurve();
    sm2kx::Party self{d, it->second.r};
    wipe(d);
    Bytes key;
    // Here this container is the initiator, so its own Z comes first, the reverse of respond().
    const bool ok = sm2kx::agree(curve, self, {pb, rb}, sm2kx::z(curve, it->second.id, xy),
                                 sm2kx::z(curve, peerId, pb), kAgreedKey, key);
    wipe(self.d);
    wipe(self.r);
    const uint32_t alg = it->second.alg;
    wipe(it->second.r);
    // Once the pair is read, the pending entry is erased even if agreement fails, so each handle
    // can be finished once.
    state.pending.erase(it);
    if (!ok)
        return status(kAgreementFailed);
    const uint16_t keyHandle = core.addSessionKey(call.app, call.container, alg, key);
    wipe(key);
    return handleReply(keyHandle, nullptr);
}

ApduAnswer importPair(Call &call)
{
    Reader r(call.body);
    uint32_t version = 0, alg = 0, bits = 0, publicBits = 0;
    Bytes c1, c3, c2, publicXY, encrypted;
    // The SM2-wrapped SM4 key arrives as C1, C3 and C2, followed by the public key and the
    // SM4-encrypted private key.
    if (!r.u32(version) || !r.u32(alg) || !r.u32(bits) || !r.bytes(bits / 4, c1) || !r.bytes(kHash, c3) ||
        !r.field(c2) || !r.u32(publicBits) || !r.bytes(publicBits / 4, publicXY) || !r.field(encrypted) ||
        !r.done())
        return status(kWrongLength);
    if (bits != kBits || publicBits != kBits)
        return status(kWrongData);
    const KeyPair &signing = call.keys->signing;
    if (signing.type != KeyStoreCrypto::KeyType::Sm2 || !signing.key)
        return status(kNoKeyPair);
    if (alg != kSm4Ecb)
        return status(kAlgRefused);
    // The parts are joined back as C1 || C3 || C2 before decryption with the signing key, which
    // must yield exactly 16 bytes.
    Bytes raw = c1;
    raw.insert(raw.end(), c3.begin(), c3.end());
    raw.insert(raw.end(), c2.begin(), c2.end());
    Bytes symmetric;
    const bool opened = sm2::decrypt(signing.key.get(), raw, symmetric) && symmetric.size() == 16;
    Bytes plain = opened ? KeyStoreSecurity::sm4Ecb(symmetric, encrypted, false) : Bytes();
    wipe(symmetric);
    // d alone, or d right-aligned in 64 bytes with zeros above.
    Bytes d;
    // The zero check on the upper half uses a constant-time comparison.
    if (plain.size() == 32 ||
        (plain.size() == 64 && CRYPTO_memcmp(plain.data(), Bytes(32, 0).data(), 32) == 0))
        d.assign(plain.end() - 32, plain.end());
    wipe(plain);
    const sm2::Key pair = d.empty() ? nullptr : sm2::fromPrivate(d);
    wipe(d);
    if (!pair)
        return status(kDecryptFailed);
    // The decrypted d must reproduce the public key that was sent, or the import is refused.
    if (sm2::publicXY(pair.get()) != publicXY)
        return status(kNoKeyPair);
    KeyPair imported;
    imported.type = KeyStoreCrypto::KeyType::Sm2;
    imported.key = pair;
    imported.bits = kBits;
    // The import replaces the container's exchange pair, which the agreement commands use from
    // then on.
    call.keys->exchange = imported;
    return status(0x9000);
}

} // namespace

void installAgreementCommands(KeyStoreCrypto &core)
{
    // Pending agreements live as long as the handlers; the core's lock
    // serialises every handler.
    auto state = std::make_shared<AgreementState>();
    // Both 82 and 86 capture the same shared state, so one pending map serves them; capturing core
    // by reference requires it to outlive its handlers.
    core.on(0x82, true, [state](const ApduCommand &, Call &call) { return startAgreement(*state, call); });
    core.on(0x84, true, [&core](const ApduCommand &, Call &call) { return respond(core, call); });
    core.on(0x86, true,
            [&core, state](const ApduCommand &, Call &call) { return finishAgreement(core, *state, call); });
    core.on(0x72, true, [](const ApduCommand &, Call &call) { return importPair(call); });
}

} // namespace fpsim::keystore
