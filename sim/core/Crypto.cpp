/*
 * Wraps OpenSSL for the simulator: SM4-CBC for the channel, SM2 encryption, decryption and
 * signing, SHA-256, and random bytes. sm2Key rebuilds SM2 keys from raw bytes on every call. The
 * private operations share one built-in test scalar, whose public point is derived once by
 * sm2TestPublicKey. OpenSSL's SM2 cipher reads and writes DER, so local helpers convert between
 * that SEQUENCE and the flat C1x C1y C3 C2 layout, and signatures are converted from DER to r ||
 * s. Every OpenSSL object is held in Own, so each early return frees it.
 */
#include "Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace fpsim::detail
{

namespace
{

// The simulated module's channel-key pair: a fixed test key, never a secret.
constexpr std::array<uint8_t, 32> kTestPrivateKey = {
    0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3, 0x8A, 0xC6, 0xD3, 0x9F, 0x95,
    0x88, 0x93, 0x93, 0x69, 0x28, 0x60, 0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};

// One deleter type with an overload per OpenSSL type, so Own<T> picks the matching free function.
// BIGNUMs are cleared before they are freed.
struct Free {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
    void operator()(BIGNUM *p) const { BN_clear_free(p); }
    void operator()(EC_GROUP *p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
template <class T> using Own = std::unique_ptr<T, Free>;

// Builds an SM2 key from the public point and, when given, the private scalar.
Own<EVP_PKEY> sm2Key(const std::array<uint8_t, 64> &pub, const std::array<uint8_t, 32> *priv)
{
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld)
        return nullptr;
    // OpenSSL takes the public key as an uncompressed point: 0x04, then X, then Y, 65 bytes in
    // all.
    uint8_t point[65];
    point[0] = 0x04;
    std::memcpy(point + 1, pub.data(), pub.size());
    Own<BIGNUM> d;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
        return nullptr;
    if (priv != nullptr) {
        d.reset(BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr));
        if (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
            return nullptr;
    }
    Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0)
        return nullptr;
    EVP_PKEY *key = nullptr;
    // Selecting the whole keypair when a scalar is given lets one helper serve encryption (public
    // key only) as well as decryption and signing.
    int selection = priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0)
        return nullptr;
    return Own<EVP_PKEY>(key);
}

// DER of the SM2 ciphertext: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3,
// OCTET STRING C2 }, the form OpenSSL's SM2 cipher reads and writes.
void derLength(Bytes &out, size_t n)
{
    // Uses the short form below 128, one length byte up to 255, and two bytes above that. The
    // two-byte form reaches 65535, which is why c1c3c2ToDer caps C2.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
    }
}

void derItem(Bytes &out, uint8_t tag, const uint8_t *p, size_t n)
{
    out.push_back(tag);
    derLength(out, n);
    out.insert(out.end(), p, p + n);
}

void derUnsigned(Bytes &out, const uint8_t *p, size_t n)
{
    // Leading zero bytes are stripped, keeping at least one, and 0x00 is added when the top bit is
    // set so the INTEGER stays positive. Example: a 32-byte x starting 00 00 8A becomes a 31-byte
    // INTEGER starting 00 8A.
    while (n > 1 && *p == 0) {
        ++p;
        --n;
    }
    Bytes v;
    if (*p & 0x80)
        v.push_back(0x00);
    v.insert(v.end(), p, p + n);
    derItem(out, 0x02, v.data(), v.size());
}

bool c1c3c2ToDer(const Bytes &in, Bytes &der)
{
    // Requires x, y and C3 (96 bytes); an empty C2 is allowed. The 0xFF00 cap keeps the outer
    // SEQUENCE within derLength's two-byte form.
    if (in.size() < 96 || in.size() - 96 > 0xFF00)
        return false;
    Bytes seq;
    derUnsigned(seq, in.data(), 32);
    derUnsigned(seq, in.data() + 32, 32);
    derItem(seq, 0x04, in.data() + 64, 32);
    derItem(seq, 0x04, in.data() + 96, in.size() - 96);
    der.clear();
    derItem(der, 0x30, seq.data(), seq.size());
    return true;
}

// Reads one DER item at `pos`, never past `end`.
bool derRead(const Bytes &in, size_t &pos, size_t end, uint8_t tag, size_t &start, size_t &len)
{
    // Accepts only the short form and the 0x81 and 0x82 long forms. The final bound is written as
    // n > end - p, and since p never passes end here, the subtraction cannot wrap.
    if (pos + 2 > end || in[pos] != tag)
        return false;
    size_t p = pos + 1;
    size_t n = in[p++];
    if (n == 0x81 || n == 0x82) {
        size_t k = n & 0x7F;
        if (p + k > end)
            return false;
        n = 0;
        for (size_t i = 0; i < k; ++i)
            n = (n << 8) | in[p++];
    } else if (n >= 0x80) {
        return false;
    }
    if (n > end - p)
        return false;
    start = p;
    len = n;
    pos = p + n;
    return true;
}

bool derIntTo32(const Bytes &in, size_t start, size_t len, uint8_t *out)
{
    // Strips leading zeros, including the sign byte DER adds, then right-aligns the value into 32
    // bytes. A value still longer than 32 bytes fails.
    while (len > 0 && in[start] == 0) {
        ++start;
        --len;
    }
    if (len > 32)
        return false;
    std::memset(out, 0, 32 - len);
    std::memcpy(out + 32 - len, in.data() + start, len);
    return true;
}

bool derToC1c3c2(const Bytes &der, Bytes &out)
{
    size_t pos = 0, s = 0, n = 0;
    if (!derRead(der, pos, der.size(), 0x30, s, n))
        return false;
    size_t end = s + n;
    pos = s;
    size_t xs, xn, ys, yn, hs, hn, cs, cn;
    // C3 must be exactly 32 bytes, while C2 takes whatever length the DER states.
    if (!derRead(der, pos, end, 0x02, xs, xn) || !derRead(der, pos, end, 0x02, ys, yn) ||
        !derRead(der, pos, end, 0x04, hs, hn) || !derRead(der, pos, end, 0x04, cs, cn) || hn != 32)
        return false;
    // Output layout: x at offset 0, y at 32, C3 at 64, and C2 from 96.
    out.assign(96 + cn, 0);
    if (!derIntTo32(der, xs, xn, out.data()) || !derIntTo32(der, ys, yn, out.data() + 32))
        return false;
    std::memcpy(out.data() + 64, der.data() + hs, 32);
    std::memcpy(out.data() + 96, der.data() + cs, cn);
    return true;
}

} // namespace

bool sm4Cbc(bool encrypt, const Key16 &key, const Key16 &iv, const Bytes &in, Bytes &out)
{
    out.clear();
    // Ciphertext must be a non-empty multiple of 16. Encryption accepts any length, and with
    // PKCS#7 padding even an empty input yields one 16-byte block.
    if (!encrypt && (in.empty() || in.size() % 16 != 0))
        return false;
    Own<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return false;
    // The extra 16 bytes leave room for the padding block that EVP_CipherFinal_ex may add. On
    // decryption, bad padding makes the final call fail.
    Bytes buf(in.size() + 16);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), buf.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), buf.data() + n1, &n2) != 1)
        return false;
    buf.resize(static_cast<size_t>(n1 + n2));
    out = std::move(buf);
    return true;
}

bool sm2Encrypt(const std::array<uint8_t, 64> &publicKey, const Bytes &msg, Bytes &out)
{
    out.clear();
    if (msg.empty())
        return false;
    Own<EVP_PKEY> key = sm2Key(publicKey, nullptr);
    if (!key)
        return false;
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t n = 0;
    // The first call, with a null buffer, only reports the maximum output size. The second call
    // writes the output and sets n to the real length.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size()) <= 0)
        return false;
    Bytes der(n);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, msg.data(), msg.size()) <= 0)
        return false;
    der.resize(n);
    // Converts OpenSSL's DER into the C1x C1y C3 C2 layout that callers exchange.
    return derToC1c3c2(der, out);
}

bool sm2DecryptWithTestKey(const Bytes &cipher, Bytes &msg)
{
    msg.clear();
    Bytes der;
    if (!c1c3c2ToDer(cipher, der))
        return false;
    Own<EVP_PKEY> key = sm2Key(sm2TestPublicKey(), &kTestPrivateKey);
    if (!key)
        return false;
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) <= 0)
        return false;
    Bytes buf(n);
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &n, der.data(), der.size()) <= 0)
        return false;
    buf.resize(n);
    msg = std::move(buf);
    return true;
}

bool sm2SignWithTestKey(const Bytes &digest, Bytes &signature)
{
    signature.clear();
    if (digest.size() != 32)
        return false;
    Own<EVP_PKEY> key = sm2Key(sm2TestPublicKey(), &kTestPrivateKey);
    if (!key)
        return false;
    // OpenSSL's SM2 signature over a ready digest: the bytes are e itself.
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) <= 0)
        return false;
    Bytes der(n);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &n, digest.data(), digest.size()) <= 0)
        return false;
    der.resize(n);
    // SEQUENCE { INTEGER r, INTEGER s } -> r || s, 32 bytes each.
    size_t pos = 0, s = 0, len = 0, rs = 0, rn = 0, ss = 0, sn = 0;
    // OpenSSL signs in DER. r and s are read from it and right-aligned into 32 bytes each, so a
    // short r or s gets leading zeros.
    if (!derRead(der, pos, der.size(), 0x30, s, len))
        return false;
    pos = s;
    Bytes out(64, 0);
    if (!derRead(der, pos, s + len, 0x02, rs, rn) || !derRead(der, pos, s + len, 0x02, ss, sn) ||
        !derIntTo32(der, rs, rn, out.data()) || !derIntTo32(der, ss, sn, out.data() + 32))
        return false;
    signature = std::move(out);
    return true;
}

std::array<uint8_t, 64> sm2TestPublicKey()
{
    // Computed once as the test scalar times the curve generator and cached in a function-local
    // static. If any OpenSSL step fails, the array is returned as it was initialised.
    static const std::array<uint8_t, 64> pub = [] {
        std::array<uint8_t, 64> out{};
        Own<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
        Own<BIGNUM> d(BN_bin2bn(kTestPrivateKey.data(), static_cast<int>(kTestPrivateKey.size()), nullptr));
        if (!group || !d)
            return out;
        Own<EC_POINT> p(EC_POINT_new(group.get()));
        uint8_t oct[65];
        if (p && EC_POINT_mul(group.get(), p.get(), d.get(), nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct,
                               nullptr) == sizeof oct)
            std::memcpy(out.data(), oct + 1, out.size());
        return out;
    }();
    return pub;
}

std::array<uint8_t, 32> sha256(const uint8_t *data, size_t len)
{
    std::array<uint8_t, 32> out{};
    unsigned n = 0;
    // Single-shot digest; n receives the output length, which is 32 for SHA-256.
    EVP_Digest(data, len, out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

void randomBytes(uint8_t *out, size_t len)
{
    if (RAND_bytes(out, static_cast<int>(len)) != 1)
        std::memset(out, 0xA5, len); // keeps the simulator running; values are not secrets
}

} // namespace fpsim::detail
