/*
 * Adds the RSA commands to a KeyStoreCrypto. They cover key generation, import of an SM4-enveloped
 * pair, PKCS#1 v1.5 signing and verifying, session keys wrapped under a caller's public key, and
 * raw public and private operations. Keys travel in fixed-width big-endian forms: a public key is
 * modulus (bits/8) || exponent (4), and a whole pair adds d (bits/8) and five CRT values (bits/16
 * each) in kPairParams order. publicFrom, pairFromBytes and keyFrom turn forms into OpenSSL keys,
 * and publicBytes and pairBytes turn keys back into forms. The object keeps the last key of the
 * raw private operation, so repeated calls with one form reuse it.
 */
#include "fpsim/keystore/KeyStoreRsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "fpsim/keystore/CommandData.h"

namespace fpsim::keystore
{
namespace
{

using namespace command;

using KeyPair = KeyStoreCrypto::KeyPair;
using Call = KeyStoreCrypto::Call;

// The algorithm id that importPair requires.
constexpr uint32_t kSm4Ecb = 0x401;
// Upper bound on key sizes for generation, pair forms and the raw private operation.
constexpr unsigned kMaxBits = 2048;
constexpr size_t kSm4KeyLength = 16;

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

BigNum bn(const uint8_t *p, size_t n)
{
    // Reads big-endian bytes; BN_clear_free zeroes the value when it is released.
    return BigNum(BN_bin2bn(p, static_cast<int>(n), nullptr), BN_clear_free);
}

BigNum param(EVP_PKEY *key, const char *name)
{
    BIGNUM *v = nullptr;
    // A missing parameter leaves v null, which callers see through the returned BigNum.
    EVP_PKEY_get_bn_param(key, name, &v);
    return BigNum(v, BN_clear_free);
}

bool put(Bytes &out, const BIGNUM *v, size_t width)
{
    // Writes v left-padded to exactly width bytes, e.g. 65537 into 4 bytes as 00 01 00 01; a null
    // or too-wide value fails before out grows.
    if (v == nullptr || static_cast<size_t>(BN_num_bytes(v)) > width)
        return false;
    const size_t at = out.size();
    out.resize(at + width);
    return BN_bn2binpad(v, out.data() + at, static_cast<int>(width)) == static_cast<int>(width);
}

// Order of the values in the pair form and in keyFrom's input; the first two alone make a public
// key.
const char *const kPairParams[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

// An RSA key from its values (public only when `count` is 2).
KeyPair keyFrom(unsigned bits, BigNum *values, size_t count)
{
    KeyPair pair;
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    if (!bld)
        return pair;
    // Any null value, e.g. from a failed BN_bin2bn, gives an empty pair.
    for (size_t i = 0; i < count; ++i)
        if (!values[i] || OSSL_PARAM_BLD_push_BN(bld.get(), kPairParams[i], values[i].get()) != 1)
            return pair;
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld.get());
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    const bool ok =
        params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &key, count == 2 ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params) == 1;
    // Freed whether or not the key was built; the key itself ends up owned by pair.
    OSSL_PARAM_free(params);
    if (!ok)
        return pair;
    pair.type = KeyStoreCrypto::KeyType::Rsa;
    pair.key.reset(key, EVP_PKEY_free);
    // keyFrom itself does not compare bits with the key's real size.
    pair.bits = bits;
    return pair;
}

// A public key in the byte form: modulus (bits/8) || exponent (4).
KeyPair publicFrom(unsigned bits, const Bytes &form)
{
    const size_t b = bits / 8;
    // For 2048 bits the form is 256 + 4 = 260 bytes; any other size, or bits below 8, gives an
    // empty pair.
    if (b == 0 || form.size() != b + 4)
        return {};
    BigNum values[2] = {bn(form.data(), b), bn(form.data() + b, 4)};
    return keyFrom(bits, values, 2);
}

PkeyCtx pkeyCtx(const KeyPair &pair)
{
    return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, pair.key.get(), nullptr), EVP_PKEY_CTX_free);
}

// PKCS#1 v1.5 encryption of `plain` under `pair`.
bool encryptPkcs1(const KeyPair &pair, const Bytes &plain, Bytes &out)
{
    PkeyCtx ctx = pkeyCtx(pair);
    size_t n = 0;
    // The first call only reports the output size; the second encrypts into a buffer of that size.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
        return false;
    out.resize(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plain.data(), plain.size()) != 1)
        return false;
    out.resize(n);
    return true;
}

// Raw RSA (no padding): the public operation, or the private one. The input
// is the modulus' length and below it.
uint16_t rawRsa(const KeyPair &pair, bool privateOp, const Bytes &in, Bytes &out)
{
    const size_t b = pair.bits / 8;
    // Both the input and the key must be exactly bits/8 bytes, e.g. 128 for a 1024-bit key.
    if (in.size() != b || static_cast<size_t>(EVP_PKEY_get_size(pair.key.get())) != b)
        return kWrongData;
    BigNum n = param(pair.key.get(), OSSL_PKEY_PARAM_RSA_N);
    BigNum x = bn(in.data(), in.size());
    const uint16_t refused = privateOp ? kDecryptFailed : kEncryptFailed;
    // Without padding the value must be below the modulus; otherwise the refusal for the operation
    // is returned.
    if (!n || !x || BN_cmp(x.get(), n.get()) >= 0)
        return refused;
    PkeyCtx ctx = pkeyCtx(pair);
    size_t length = b;
    out.resize(b);
    const bool ok = ctx &&
                    (privateOp ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
                    (privateOp ? EVP_PKEY_decrypt(ctx.get(), out.data(), &length, in.data(), in.size())
                               : EVP_PKEY_encrypt(ctx.get(), out.data(), &length, in.data(), in.size())) == 1;
    if (!ok)
        return refused;
    // A raw result is the modulus' length, left-padded.
    if (length < b) {
        out.resize(length);
        out.insert(out.begin(), b - length, 0);
    }
    return 0x9000;
}

// DigestInfo prefix of SM3 (OID 1.2.156.10197.1.401), which OpenSSL's RSA
// does not carry: SM3 signatures are made and checked over it directly.
const uint8_t kSm3DigestInfo[] = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                  0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};

// The digest a signature covers: the data hashed (P1 1) or the data as the
// ready digest (P1 2, of the hash's length).
uint16_t digestOf(const ApduCommand &c, const Bytes &data, const EVP_MD *&md, Bytes &digest)
{
    // The hash is checked before P1, so a bad P2 is reported ahead of a bad P1.
    md = hashOf(c.p2);
    if (md == nullptr)
        return kHashRefused;
    if (c.p1 != 1 && c.p1 != 2)
        return kWrongP1P2;
    const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
    if (c.p1 == 2) {
        // A ready digest must be exactly the hash's size, e.g. 32 bytes for SHA-256.
        if (data.size() != size)
            return kWrongData;
        digest = data;
        return 0x9000;
    }
    digest.resize(size);
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &n, md, nullptr) != 1 || n != size)
        return 0x6F00;
    return 0x9000;
}

// Sets PKCS#1 v1.5 padding and the digest; SM3 goes as its DigestInfo.
bool pkcs1For(EVP_PKEY_CTX *ctx, const EVP_MD *md, const Bytes &digest, Bytes &signedBytes)
{
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1)
        return false;
    // No signature digest is set for SM3, so OpenSSL pads the prefixed bytes exactly as given.
    if (EVP_MD_is_a(md, "SM3")) {
        signedBytes.assign(kSm3DigestInfo, kSm3DigestInfo + sizeof kSm3DigestInfo);
        signedBytes.insert(signedBytes.end(), digest.begin(), digest.end());
        return true;
    }
    signedBytes = digest;
    // For other hashes, setting md lets OpenSSL add the DigestInfo itself.
    return EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
}

ApduAnswer signData(const ApduCommand &c, Call &call)
{
    // Signs with the container's signing pair, which must be RSA.
    const KeyPair &key = call.keys->signing;
    if (key.type != KeyStoreCrypto::KeyType::Rsa)
        return status(kNoKeyPair);
    const EVP_MD *md = nullptr;
    Bytes digest, tbs;
    const uint16_t sw = digestOf(c, call.body, md, digest);
    if (sw != 0x9000)
        return status(sw);
    // Sized from the key and trimmed to the length EVP_PKEY_sign reports.
    Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key.key.get())));
    size_t n = sig.size();
    PkeyCtx ctx = pkeyCtx(key);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !pkcs1For(ctx.get(), md, digest, tbs) ||
        EVP_PKEY_sign(ctx.get(), sig.data(), &n, tbs.data(), tbs.size()) != 1)
        return status(kSignFailed);
    sig.resize(n);
    return reply(std::move(sig));
}

ApduAnswer verify(const ApduCommand &c, Call &call)
{
    Reader f(call.body);
    uint32_t bits = 0, m = 0, s = 0;
    Bytes keyForm, data, sig;
    // Body: bits (4) | public form (bits/8 + 4) | data length (4) | data | signature length (2) |
    // signature, with nothing after.
    if (!f.u32(bits) || !f.bytes(static_cast<size_t>(bits / 8) + 4, keyForm) || !f.u32(m) ||
        !f.bytes(m, data) || !f.u16(s) || !f.bytes(s, sig) || f.left() != 0)
        return status(kWrongLength);
    const EVP_MD *md = nullptr;
    Bytes digest, tbs;
    const uint16_t sw = digestOf(c, data, md, digest);
    if (sw != 0x9000)
        return status(sw);
    const KeyPair key = publicFrom(bits, keyForm);
    // The signature must be exactly one modulus long.
    if (!key.key || s != bits / 8)
        return status(kWrongData);
    PkeyCtx ctx = pkeyCtx(key);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && pkcs1For(ctx.get(), md, digest, tbs) &&
                    EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
    return status(ok ? 0x9000 : kVerifyFailed);
}

// The fresh pair a generate command asks for: its data is the bit length
// (2 bytes; 512 to kMaxBits, a multiple of 16). 0, or the status word.
uint16_t generate(const Call &call, KeyPair &pair)
{
    Reader f(call.body);
    uint32_t bits = 0;
    if (!f.u16(bits) || f.left() != 0)
        return kWrongLength;
    // A multiple of 16 keeps bits/16, the CRT field width, exact: 1040 gives 65-byte fields, while
    // 1032 is refused.
    if (bits < 512 || bits > kMaxBits || bits % 16 != 0)
        return kWrongData;
    // A failed generation leaves pair empty while still returning 0; callers then see an empty
    // byte form.
    pair = KeyStoreCrypto::generateRsa(bits);
    return 0;
}

ApduAnswer generateWhole(const ApduCommand &, Call &call)
{
    KeyPair pair;
    if (const uint16_t sw = generate(call, pair))
        return status(sw);
    // The whole private form goes back to the caller, and nothing is kept in a container.
    Bytes form = KeyStoreRsa::pairBytes(pair);
    if (form.empty())
        return status(0x6F00);
    return reply(std::move(form));
}

ApduAnswer generateInContainer(const ApduCommand &, Call &call)
{
    KeyPair pair;
    if (const uint16_t sw = generate(call, pair))
        return status(sw);
    Bytes pub = KeyStoreRsa::publicBytes(pair);
    if (pub.empty())
        return status(0x6F00);
    // Stored as the exchange pair only after its public form was built.
    call.keys->exchange = pair;
    return reply(std::move(pub));
}

bool sm4EcbDecrypt(const Bytes &key, const Bytes &in, Bytes &out)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // The 16 spare bytes cover what DecryptUpdate may write beyond the input's length; with the
    // default padding, Final checks and strips it.
    out.assign(in.size() + 16, 0);
    int n = 0, tail = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
    if (!ok) {
        wipe(out);
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n + tail));
    return true;
}

ApduAnswer importPair(const ApduCommand &, Call &call)
{
    Reader f(call.body);
    uint32_t alg = 0, w = 0, bits = 0, e = 0;
    Bytes wrapped, enveloped;
    // Body: alg (4) | wrapped length (4) | wrapped key | bits (4) | enveloped length (4) |
    // enveloped pair form.
    if (!f.u32(alg) || !f.u32(w) || !f.bytes(w, wrapped) || !f.u32(bits) || !f.u32(e) ||
        !f.bytes(e, enveloped) || f.left() != 0)
        return status(kWrongLength);
    if (alg != kSm4Ecb)
        return status(kAlgRefused);
    const KeyPair &signing = call.keys->signing;
    if (signing.type != KeyStoreCrypto::KeyType::Rsa)
        return status(kNoKeyPair);
    // The SM4 key is unwrapped with the container's signing pair using PKCS#1 v1.5.
    Bytes key(static_cast<size_t>(EVP_PKEY_get_size(signing.key.get())));
    size_t n = key.size();
    PkeyCtx ctx = pkeyCtx(signing);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), key.data(), &n, wrapped.data(), wrapped.size()) != 1)
        return status(kDecryptFailed);
    key.resize(n);
    Bytes form;
    // The unwrapped key must be 16 bytes before it is used for SM4-ECB.
    const bool opened = key.size() == kSm4KeyLength && sm4EcbDecrypt(key, enveloped, form);
    wipe(key);
    if (!opened)
        return status(kWrongData);
    // Parsed with the consistency check on; the result replaces the container's exchange pair.
    const KeyPair pair = KeyStoreRsa::pairFromBytes(bits, form, true);
    wipe(form);
    if (!pair.key)
        return status(kWrongData);
    call.keys->exchange = pair;
    return status(0x9000);
}

} // namespace

Bytes KeyStoreRsa::publicBytes(const KeyPair &pair)
{
    Bytes out;
    // Empty for non-RSA or keyless pairs, and when a value does not fit its width.
    if (pair.type != KeyStoreCrypto::KeyType::Rsa || !pair.key)
        return out;
    BigNum n = param(pair.key.get(), OSSL_PKEY_PARAM_RSA_N);
    BigNum e = param(pair.key.get(), OSSL_PKEY_PARAM_RSA_E);
    if (!put(out, n.get(), pair.bits / 8) || !put(out, e.get(), 4))
        out.clear();
    return out;
}

Bytes KeyStoreRsa::pairBytes(const KeyPair &pair)
{
    Bytes out;
    // Also empty above kMaxBits; for 1024 bits the form is 128 + 4 + 128 + 5 × 64 = 580 bytes.
    if (pair.type != KeyStoreCrypto::KeyType::Rsa || !pair.key || pair.bits > kMaxBits)
        return out;
    const size_t b = pair.bits / 8, h = pair.bits / 16;
    const size_t widths[] = {b, 4, b, h, h, h, h, h};
    for (size_t i = 0; i < 8; ++i) {
        BigNum v = param(pair.key.get(), kPairParams[i]);
        if (!put(out, v.get(), widths[i])) {
            // Partly written key material is wiped before the empty result is returned.
            wipe(out);
            out.clear();
            return out;
        }
    }
    return out;
}

KeyStoreCrypto::KeyPair KeyStoreRsa::pairFromBytes(unsigned bits, const Bytes &form, bool check)
{
    const size_t b = bits / 8, h = bits / 16;
    // The size must be exactly 2b + 4 + 5h, e.g. 1156 bytes for 2048 bits.
    if (bits == 0 || bits > kMaxBits || form.size() != 2 * b + 4 + 5 * h)
        return {};
    const size_t widths[] = {b, 4, b, h, h, h, h, h};
    // Each BigNum needs its deleter at construction, so they start null and are filled below.
    BigNum values[8] = {{nullptr, BN_clear_free}, {nullptr, BN_clear_free}, {nullptr, BN_clear_free},
                        {nullptr, BN_clear_free}, {nullptr, BN_clear_free}, {nullptr, BN_clear_free},
                        {nullptr, BN_clear_free}, {nullptr, BN_clear_free}};
    size_t at = 0;
    for (size_t i = 0; i < 8; ++i) {
        // Fields are read back to back at their fixed widths.
        values[i] = bn(form.data() + at, widths[i]);
        at += widths[i];
    }
    KeyPair pair = keyFrom(bits, values, 8);
    if (!pair.key)
        return {};
    // The modulus must really be bits/8 bytes, so the stated size matches the key.
    if (static_cast<unsigned>(EVP_PKEY_get_size(pair.key.get())) != b)
        return {};
    // With `check` the values must form one key (n = p q, e d = 1 modulo
    // lcm(p - 1, q - 1), the CRT values).
    if (check) {
        PkeyCtx ctx = pkeyCtx(pair);
        if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1)
            return {};
    }
    return pair;
}

KeyStoreRsa::~KeyStoreRsa()
{
    // Cached private key bytes are cleared with the object.
    wipe(m_lastForm);
}

KeyStoreRsa::KeyStoreRsa(KeyStoreCrypto &crypto) : m_crypto(crypto)
{
    crypto.on(0x52, false, generateWhole);
    crypto.on(0x54, true, generateInContainer);
    crypto.on(0x56, true, importPair);
    crypto.on(0x58, true, signData);
    crypto.on(0x5E, false, verify);
    // This handler and the two that use m_crypto or the cache capture this, so this object must
    // outlive them in the engine.
    crypto.on(0x5A, true, [this](const ApduCommand &, Call &call) {
        // Body: alg (4) | bits (4) | public form as the rest.
        Reader f(call.body);
        uint32_t alg = 0, bits = 0;
        Bytes keyForm;
        if (!f.u32(alg) || !f.u32(bits) || !f.rest(keyForm))
            return status(kWrongLength);
        if (KeyStoreCrypto::unsupportedCipher(alg) || (alg >> 8) != 0x4)
            return status(kAlgRefused);
        const KeyPair key = publicFrom(bits, keyForm);
        if (!key.key)
            return status(kWrongData);
        Bytes session(kSm4KeyLength);
        Bytes wrapped;
        // A fresh 16-byte key is wrapped under the given public key and stored only after the wrap
        // worked.
        if (RAND_bytes(session.data(), static_cast<int>(session.size())) != 1 ||
            !encryptPkcs1(key, session, wrapped)) {
            wipe(session);
            return status(kEncryptFailed);
        }
        Bytes out;
        // The reply is the 2-byte handle followed by the wrapped key.
        KeyStoreCrypto::put16(out, m_crypto.addSessionKey(call.app, call.container, alg, session));
        wipe(session);
        out.insert(out.end(), wrapped.begin(), wrapped.end());
        return reply(std::move(out));
    });
    crypto.on(0x5C, true, [this](const ApduCommand &, Call &call) {
        Reader f(call.body);
        uint32_t handle = 0, bits = 0;
        Bytes keyForm;
        // Body: handle (2) | bits (4) | public form as the rest; the handle must belong to this
        // app and container.
        if (!f.u16(handle) || !f.u32(bits) || !f.rest(keyForm))
            return status(kWrongLength);
        const KeyStoreCrypto::SessionKey *session =
            m_crypto.findSessionKey(static_cast<uint16_t>(handle), call.app, call.container);
        if (session == nullptr)
            return status(kNoKey);
        const KeyPair key = publicFrom(bits, keyForm);
        if (!key.key)
            return status(kWrongData);
        Bytes wrapped;
        // Wraps the stored key's bytes again under the new public key; no new session key is made.
        if (!encryptPkcs1(key, session->key, wrapped))
            return status(kEncryptFailed);
        return reply(std::move(wrapped));
    });
    crypto.on(0x60, false, [](const ApduCommand &, Call &call) {
        Reader f(call.body);
        uint32_t bits = 0, m = 0;
        Bytes keyForm, in, out;
        // Body: bits (4) | public form | input length (4) | input; rawRsa then requires the input
        // to be one modulus long.
        if (!f.u32(bits) || !f.bytes(static_cast<size_t>(bits / 8) + 4, keyForm) || !f.u32(m) ||
            !f.bytes(m, in) || f.left() != 0)
            return status(kWrongLength);
        const KeyPair key = publicFrom(bits, keyForm);
        if (!key.key)
            return status(kWrongData);
        const uint16_t sw = rawRsa(key, false, in, out);
        return sw == 0x9000 ? reply(std::move(out)) : status(sw);
    });
    crypto.on(0x62, false, [this](const ApduCommand &, Call &call) {
        Reader f(call.body);
        uint32_t bits = 0, m = 0;
        Bytes form, in, out;
        if (!f.u32(bits))
            return status(kWrongLength);
        // bits is range-checked before it sizes the form read below.
        if (bits == 0 || bits > kMaxBits)
            return status(kWrongData);
        // The form length follows from bits, e.g. 580 bytes for 1024.
        if (!f.bytes(2 * static_cast<size_t>(bits / 8) + 4 + 5 * static_cast<size_t>(bits / 16), form) ||
            !f.u32(m) || !f.bytes(m, in) || f.left() != 0) {
            wipe(form);
            return status(kWrongLength);
        }
        // The caller's key, taken as it comes: no consistency check on the
        // path of every private operation. The last key is kept, so a run of
        // operations with one key builds it (and its blinding) once.
        if (bits != m_lastBits || form != m_lastForm) {
            wipe(m_lastForm);
            m_lastForm = form;
            m_lastBits = bits;
            // A form that fails to parse is cached too, so repeating it gives kWrongData again
            // without parsing it again.
            m_lastKey = pairFromBytes(bits, form, false);
        }
        wipe(form);
        const KeyPair key = m_lastKey;
        if (!key.key)
            return status(kWrongData);
        const uint16_t sw = rawRsa(key, true, in, out);
        return sw == 0x9000 ? reply(std::move(out)) : status(sw);
    });
}

} // namespace fpsim::keystore
