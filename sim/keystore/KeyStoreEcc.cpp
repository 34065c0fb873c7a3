/*
 * Adds the SM2 commands to a KeyStoreCrypto. They cover key generation in a container, signing
 * with the container's signing key, verifying, and wrapping session keys under a caller's public
 * key. They also cover encrypting, decrypting and signing with keys given in the command. Each
 * handler parses its body with a Reader, turning a parse failure into kWrongLength and a bad value
 * into kWrongData. publicKeyOf and privateKeyOf parse keys for several handlers, encryptUnder
 * sends cipher texts out in the layout deviceBlob builds, and Secret holds bytes that are cleansed
 * when it goes out of scope.
 */
#include "fpsim/keystore/KeyStoreEcc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "fpsim/keystore/CommandData.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/Sm2Forms.h"

namespace fpsim::keystore
{
namespace
{

using namespace command;

using Call = KeyStoreCrypto::Call;
using KeyPair = KeyStoreCrypto::KeyPair;

constexpr uint32_t kBits = 256;
constexpr size_t kSessionKeyBytes = 16;

// Bytes that may hold a key or plain text, wiped when released.
struct Secret {
    Bytes b;
    // Cleansed in the destructor, so every return path of a handler clears the bytes.
    ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

// The device form of a raw cipher text: bits | X||Y | C3 | L | C2.
Bytes deviceBlob(const Bytes &raw)
{
    // raw is X||Y || C3 || C2, and L is what remains after the point and hash, i.e. C2's length;
    // raw must be at least head bytes long.
    const size_t head = sm2::kPointBytes + sm2::kHashBytes;
    Bytes out;
    // The leading bits field is always 256.
    KeyStoreCrypto::put32(out, kBits);
    out.insert(out.end(), raw.begin(), raw.begin() + head);
    KeyStoreCrypto::put32(out, static_cast<uint32_t>(raw.size() - head));
    out.insert(out.end(), raw.begin() + head, raw.end());
    return out;
}

// The public key of the command: X||Y of a 256-bit key on the curve.
ApduAnswer publicKeyOf(uint32_t bits, const Bytes &xy, sm2::Key &key)
{
    // Returns 0x9000 with key set on success; any other status is returned by the caller as it is.
    if (bits != kBits || xy.size() != sm2::kPointBytes)
        return status(kWrongData);
    key = sm2::fromPublic(xy);
    // A point that sm2::fromPublic rejects leaves key empty and gives kWrongData.
    return status(key ? 0x9000 : kWrongData);
}

ApduAnswer encryptUnder(uint32_t bits, const Bytes &xy, const Bytes &plain)
{
    sm2::Key key;
    ApduAnswer a = publicKeyOf(bits, xy, key);
    if (a.sw != 0x9000)
        return a;
    const Bytes raw = sm2::encrypt(key.get(), plain);
    if (raw.empty())
        return status(kEncryptFailed);
    return reply(deviceBlob(raw));
}

ApduAnswer genKeyPair(const ApduCommand &, Call &call)
{
    Reader r(call.body);
    uint32_t bits = 0;
    // The body is exactly the 4-byte bit size, which must be 256.
    if (!r.u32(bits) || r.left() != 0)
        return status(kWrongLength);
    if (bits != kBits)
        return status(kWrongData);
    KeyPair pair;
    pair.key = sm2::generate();
    if (!pair.key)
        return status(0x6F00);
    pair.type = KeyStoreCrypto::KeyType::Sm2;
    pair.bits = kBits;
    // Replaces the container's signing pair; the reply is the new public X||Y.
    call.keys->signing = pair;
    return reply(sm2::publicXY(pair.key.get()));
}

ApduAnswer signData(const ApduCommand &c, Call &call)
{
    const KeyPair &pair = call.keys->signing;
    Reader r(call.body);
    Secret e;
    // With P1 1 the body is ID length (4) | ID | message, and e is computed from the ID, the
    // pair's own public key and the message. With P1 2 the body is e itself, one hash long.
    if (c.p1 == 1) {
        uint32_t idLength = 0;
        Bytes id;
        if (!r.u32(idLength) || !r.bytes(idLength, id))
            return status(kWrongLength);
        // The key type is checked after the ID is read, so a short body is reported before a
        // missing key.
        if (pair.type != KeyStoreCrypto::KeyType::Sm2)
            return status(kNoKeyPair);
        Secret message;
        message.b = r.rest();
        e.b = sm2::digestE(id, sm2::publicXY(pair.key.get()), message.b);
        if (e.b.empty())
            return status(kWrongData);
    } else if (c.p1 == 2) {
        e.b = r.rest();
        if (e.b.size() != sm2::kHashBytes)
            return status(kWrongData);
        if (pair.type != KeyStoreCrypto::KeyType::Sm2)
            return status(kNoKeyPair);
    } else {
        return status(kWrongP1P2);
    }
    const Bytes rs = sm2::signDigest(pair.key.get(), e.b);
    if (rs.empty())
        return status(kSignFailed);
    Bytes out;
    // The reply is bits (4) followed by r||s.
    KeyStoreCrypto::put32(out, kBits);
    out.insert(out.end(), rs.begin(), rs.end());
    return reply(out);
}

ApduAnswer verify(const ApduCommand &, Call &call)
{
    Reader r(call.body);
    uint32_t bits = 0, dataLength = 0;
    Bytes xy, e;
    if (!r.u32(bits))
        return status(kWrongLength);
    if (bits != kBits)
        return status(kWrongData);
    // Body: bits (4) | X||Y | data length (4) | e | r||s, where the signature takes all remaining
    // bytes.
    if (!r.bytes(sm2::kPointBytes, xy) || !r.u32(dataLength) || !r.bytes(dataLength, e))
        return status(kWrongLength);
    const Bytes rs = r.rest();
    sm2::Key key;
    ApduAnswer a = publicKeyOf(bits, xy, key);
    if (a.sw != 0x9000)
        return a;
    // e must be one hash long and r||s two scalars long; other sizes are refused before verifying.
    if (e.size() != sm2::kHashBytes || rs.size() != 2 * sm2::kScalarBytes)
        return status(kWrongData);
    return status(sm2::verifyDigest(key.get(), e, rs) ? 0x9000 : kVerifyFailed);
}

ApduAnswer exportPublic(const ApduCommand &c, Call &call)
{
    if (!call.body.empty())
        return status(kWrongLength);
    if (c.p1 > 1)
        return status(kWrongP1P2);
    // P1 1 exports the signing pair and P1 0 the exchange pair.
    const KeyPair &pair = c.p1 == 1 ? call.keys->signing : call.keys->exchange;
    Bytes out;
    // The bits field comes first for both key types.
    KeyStoreCrypto::put32(out, pair.bits);
    if (pair.type == KeyStoreCrypto::KeyType::Sm2) {
        const Bytes xy = sm2::publicXY(pair.key.get());
        out.insert(out.end(), xy.begin(), xy.end());
        return reply(out);
    }
    if (pair.type != KeyStoreCrypto::KeyType::Rsa)
        return status(kNoKeyPair);
    // RSA: the modulus (bits/8 bytes) then the public exponent (4 bytes).
    BIGNUM *n = nullptr, *e = nullptr;
    const size_t at = out.size();
    // For 2048 bits this reserves 256 modulus bytes plus 4 exponent bytes after the 4-byte bits
    // field.
    out.resize(at + pair.bits / 8 + 4);
    const bool ok = EVP_PKEY_get_bn_param(pair.key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                    EVP_PKEY_get_bn_param(pair.key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                    BN_bn2binpad(n, out.data() + at, static_cast<int>(pair.bits / 8)) > 0 &&
                    BN_bn2binpad(e, out.data() + at + pair.bits / 8, 4) == 4;
    // Freed on every path; BN_free accepts the null left by a failed lookup.
    BN_free(n);
    BN_free(e);
    return ok ? reply(out) : status(0x6F00);
}

ApduAnswer exportSessionKey(KeyStoreCrypto &core, Call &call)
{
    Reader r(call.body);
    uint32_t alg = 0, bits = 0;
    // Body: alg (4) | X||Y | bits (4). The bits field trails, and everything between the alg and
    // the last four bytes is taken as the key.
    if (!r.u32(alg) || r.left() < 4)
        return status(kWrongLength);
    Bytes xy;
    r.bytes(r.left() - 4, xy);
    r.u32(bits);
    if (KeyStoreCrypto::unsupportedCipher(alg) || (alg >> 8) != 0x4)
        return status(kAlgRefused);
    Secret key;
    key.b.resize(kSessionKeyBytes);
    // A fresh 16-byte key is made on each call.
    if (RAND_bytes(key.b.data(), static_cast<int>(key.b.size())) != 1)
        return status(0x6F00);
    ApduAnswer a = encryptUnder(bits, xy, key.b);
    if (a.sw != 0x9000)
        return a;
    // The key is stored only after encryption worked; its 2-byte handle is appended after the
    // cipher blob.
    KeyStoreCrypto::put16(a.data, core.addSessionKey(call.app, call.container, alg, key.b));
    return a;
}

ApduAnswer exportSessionKeyEx(KeyStoreCrypto &core, Call &call)
{
    Reader r(call.body);
    uint16_t handle = 0;
    uint32_t bits = 0;
    // Body: handle (2) | bits (4) | X||Y as the rest.
    if (!r.u16(handle) || !r.u32(bits))
        return status(kWrongLength);
    const KeyStoreCrypto::SessionKey *key = core.findSessionKey(handle, call.app, call.container);
    if (key == nullptr)
        return status(kNoKey);
    // Encrypts the stored key's bytes again under the given key; the handle must belong to this
    // app and container.
    return encryptUnder(bits, r.rest(), key->key);
}

ApduAnswer extEncrypt(const ApduCommand &, Call &call)
{
    Reader r(call.body);
    uint32_t bits = 0, plainLength = 0;
    Bytes xy;
    Secret plain;
    if (!r.u32(bits) || !r.bytes(sm2::kPointBytes, xy) || !r.u32(plainLength) ||
        !r.bytes(plainLength, plain.b) || r.left() != 0)
        return status(kWrongLength);
    // An empty plain text is refused even though the framing allows it.
    if (plain.b.empty())
        return status(kWrongData);
    return encryptUnder(bits, xy, plain.b);
}

// The private key of a command: d of a 256-bit key.
ApduAnswer privateKeyOf(Reader &r, sm2::Key &key)
{
    uint32_t bits = 0;
    Secret d;
    // Reads from the caller's Reader, so the caller continues after bits and d.
    if (!r.u32(bits))
        return status(kWrongLength);
    if (bits != kBits)
        return status(kWrongData);
    if (!r.bytes(sm2::kScalarBytes, d.b))
        return status(kWrongLength);
    key = sm2::fromPrivate(d.b);
    return status(key ? 0x9000 : kWrongData);
}

ApduAnswer extDecrypt(const ApduCommand &, Call &call)
{
    Reader r(call.body);
    sm2::Key key;
    ApduAnswer a = privateKeyOf(r, key);
    if (a.sw != 0x9000)
        return a;
    Bytes raw, cipher;
    uint32_t cipherLength = 0;
    // After the key comes X||Y||C3 | C2 length (4) | C2, the deviceBlob layout without its bits
    // field.
    if (!r.bytes(sm2::kPointBytes + sm2::kHashBytes, raw) || !r.u32(cipherLength) ||
        !r.bytes(cipherLength, cipher) || r.left() != 0)
        return status(kWrongLength);
    // Rebuilt into the raw X||Y||C3||C2 form that sm2::decrypt takes.
    raw.insert(raw.end(), cipher.begin(), cipher.end());
    Secret plain;
    if (!sm2::decrypt(key.get(), raw, plain.b))
        return status(kDecryptFailed);
    Bytes out;
    // The reply is the plain-text length (4) followed by the plain text.
    KeyStoreCrypto::put32(out, static_cast<uint32_t>(plain.b.size()));
    out.insert(out.end(), plain.b.begin(), plain.b.end());
    return reply(out);
}

ApduAnswer extSign(const ApduCommand &, Call &call)
{
    Reader r(call.body);
    sm2::Key key;
    ApduAnswer a = privateKeyOf(r, key);
    if (a.sw != 0x9000)
        return a;
    uint32_t dataLength = 0;
    Bytes e;
    if (!r.u32(dataLength) || !r.bytes(dataLength, e) || r.left() != 0)
        return status(kWrongLength);
    if (e.size() != sm2::kHashBytes)
        return status(kWrongData);
    Bytes rs = sm2::signDigest(key.get(), e);
    // Unlike signData, the reply is r||s without a leading bits field.
    return rs.empty() ? status(kSignFailed) : reply(std::move(rs));
}

} // namespace

void installEccCommands(KeyStoreCrypto &core)
{
    // Instructions flagged true run with the app, container and PIN checks and receive that
    // container's keys.
    core.on(0x70, true, genKeyPair);
    core.on(0x74, true, signData);
    core.on(0x76, false, verify);
    // core is captured by reference and must outlive these handlers.
    core.on(0x78, true, [&core](const ApduCommand &, Call &call) { return exportSessionKey(core, call); });
    core.on(0x80, true, [&core](const ApduCommand &, Call &call) { return exportSessionKeyEx(core, call); });
    core.on(0x7A, false, extEncrypt);
    core.on(0x7C, false, extDecrypt);
    core.on(0x7E, false, extSign);
    core.on(0x88, true, exportPublic);
}

} // namespace fpsim::keystore
