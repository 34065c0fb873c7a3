/*
 * Converts SM2 keys, signatures and cipher texts between OpenSSL's EVP_PKEY and DER forms and the
 * fixed-width raw byte forms the key store uses, and runs SM2 signing, verification, encryption
 * and decryption on them. Keys are built from raw X||Y or a raw scalar through an OSSL_PARAM set,
 * signatures move as r||s, and cipher texts move as X||Y||C3||C2. signDigest and encrypt end by
 * turning OpenSSL's DER output into raw form, while verifyDigest and decrypt start by turning raw
 * form back into DER, so each pair of converters must stay the inverse of the other. Failures come
 * back as an empty result, a null key or false.
 */
#include "fpsim/keystore/Sm2Forms.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "fpsim/keystore/KeyStoreCrypto.h"

namespace fpsim::keystore::sm2
{
namespace
{

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Takes ownership of a BIGNUM so it is wiped and freed on scope exit; a null input stays null.
Bn bn(BIGNUM *b)
{
    return Bn(b, BN_clear_free);
}

Ctx ctxOf(EVP_PKEY *key)
{
    // A null key gives a null context without calling into OpenSSL, so callers only test the
    // context.
    return Ctx(key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr, EVP_PKEY_CTX_free);
}

Key wrap(EVP_PKEY *key)
{
    return Key(key, EVP_PKEY_free);
}

// A key from its parameters: the group, the public point and (when given)
// the private scalar.
Key fromParams(const Bytes &point04, const BIGNUM *d)
{
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point04.data(),
                                         point04.size()) != 1 ||
        (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1))
        return nullptr;
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld.get());
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    // The selection is EVP_PKEY_KEYPAIR when d is given and EVP_PKEY_PUBLIC_KEY otherwise; both
    // the builder and the context name the "SM2" group, so the key carries that curve.
    const bool ok = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                    EVP_PKEY_fromdata(ctx.get(), &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                      params) == 1;
    // params is released whether or not the import worked; EVP_PKEY_free accepts null, so key is
    // freed on failure without a check.
    OSSL_PARAM_free(params);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return wrap(key);
}

// ---- a minimal DER reader and writer for the cipher text's SEQUENCE

void putLength(Bytes &out, size_t n)
{
    // Lengths below 128 use the DER short form. Longer ones use 0x80 | count of big-endian length
    // bytes, followed by those bytes. Example: 300 gives 82 01 2C, and 127 gives 7F.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    Bytes digits;
    for (size_t v = n; v != 0; v >>= 8)
        digits.insert(digits.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

void putTlv(Bytes &out, uint8_t tag, const uint8_t *p, size_t n)
{
    out.push_back(tag);
    putLength(out, n);
    out.insert(out.end(), p, p + n);
}

// A positive INTEGER from 32 unsigned big-endian bytes.
void putInteger(Bytes &out, const uint8_t *p)
{
    // Leading zero bytes are dropped, but at least one byte is kept, so 32 zero bytes encode as 02
    // 01 00.
    size_t skip = 0;
    while (skip < kScalarBytes - 1 && p[skip] == 0)
        ++skip;
    Bytes content;
    // A set top bit would read as negative in DER, so a 00 is prepended. Example: 00 9A followed
    // by 30 bytes skips one zero, then gains a 00 in front of 9A, giving 02 20 00 9A and so on.
    if ((p[skip] & 0x80) != 0)
        content.push_back(0);
    content.insert(content.end(), p + skip, p + kScalarBytes);
    putTlv(out, 0x02, content.data(), content.size());
}

// Reads one TLV of `tag` at `at`; false when it does not fit.
bool getTlv(const Bytes &in, size_t &at, uint8_t tag, size_t &start, size_t &length)
{
    // Only definite lengths with one to four length bytes are accepted. On failure, at may already
    // be past the tag and length, so callers give up on the whole parse.
    if (at + 2 > in.size() || in[at] != tag)
        return false;
    size_t n = in[at + 1];
    at += 2;
    if (n >= 0x80) {
        const size_t digits = n & 0x7F;
        if (digits == 0 || digits > 4 || at + digits > in.size())
            return false;
        n = 0;
        for (size_t i = 0; i < digits; ++i)
            n = n << 8 | in[at + i];
        at += digits;
    }
    // Written as n > size - at, not at + n > size, so a huge long-form length cannot wrap around.
    if (n > in.size() - at)
        return false;
    start = at;
    length = n;
    at += n;
    return true;
}

// A positive INTEGER to 32 bytes (BN_bn2binpad refuses a longer one).
bool getInteger(const Bytes &in, size_t &at, Bytes &out)
{
    size_t start = 0, n = 0;
    // Empty and negative (top bit set) INTEGERs are refused; a leading 00 is allowed and BN_bin2bn
    // drops it.
    if (!getTlv(in, at, 0x02, start, n) || n == 0 || (in[start] & 0x80) != 0)
        return false;
    Bn v = bn(BN_bin2bn(in.data() + start, static_cast<int>(n), nullptr));
    const size_t from = out.size();
    // Appends exactly kScalarBytes to out, left-padded with zeros, so two calls place X and then Y
    // back to back.
    out.resize(from + kScalarBytes);
    return v && BN_bn2binpad(v.get(), out.data() + from, kScalarBytes) == static_cast<int>(kScalarBytes);
}

} // namespace

Key generate()
{
    return wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

Key fromPublic(const Bytes &xy)
{
    if (xy.size() != kPointBytes)
        return nullptr;
    // 0x04 marks the uncompressed point form that OSSL_PKEY_PARAM_PUB_KEY takes here.
    Bytes point04{0x04};
    point04.insert(point04.end(), xy.begin(), xy.end());
    return fromParams(point04, nullptr);
}

Key fromPrivate(const Bytes &d)
{
    if (d.size() != kScalarBytes)
        return nullptr;
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                              EC_GROUP_free);
    Bn k = bn(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    // d must lie in [1, n-1] for the SM2 order n. The public point d·G is then derived, because
    // fromParams always pushes a public key.
    if (!group || !k || BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return nullptr;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
    Bytes point04(1 + kPointBytes);
    // point2oct must write exactly 1 + kPointBytes bytes (04 || X || Y); any other length is
    // refused.
    if (!p || EC_POINT_mul(group.get(), p.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, point04.data(),
                           point04.size(), nullptr) != point04.size())
        return nullptr;
    return fromParams(point04, k.get());
}

Bytes publicXY(const EVP_PKEY *key)
{
    Bytes point04(1 + kPointBytes);
    size_t n = 0;
    // Only the uncompressed 04 form of exactly 1 + kPointBytes bytes is accepted; the prefix is
    // stripped to leave X||Y.
    if (key == nullptr ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point04.data(), point04.size(), &n) !=
            1 ||
        n != point04.size() || point04[0] != 0x04)
        return {};
    return Bytes(point04.begin() + 1, point04.end());
}

Bytes privateD(const EVP_PKEY *key)
{
    BIGNUM *raw = nullptr;
    if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        return {};
    Bn d = bn(raw);
    Bytes out(kScalarBytes);
    // Left-pads d to kScalarBytes; BN_bn2binpad fails for a longer value, which gives empty.
    if (BN_bn2binpad(d.get(), out.data(), kScalarBytes) != static_cast<int>(kScalarBytes))
        return {};
    return out;
}

Bytes z(const Bytes &id, const Bytes &xy)
{
    return KeyStoreCrypto::sm2Z(id, xy);
}

Bytes digestE(const Bytes &id, const Bytes &xy, const Bytes &message)
{
    // e = SM3(Z || M), where KeyStoreCrypto::sm2Z computes Z from the identifier and the public
    // X||Y; an empty Z stops the digest.
    Bytes in = z(id, xy);
    if (in.empty())
        return {};
    in.insert(in.end(), message.begin(), message.end());
    Bytes out(kHashBytes);
    unsigned n = 0;
    if (EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr) != 1 || n != kHashBytes)
        return {};
    return out;
}

Bytes signDigest(EVP_PKEY *key, const Bytes &e)
{
    Ctx ctx = ctxOf(key);
    if (!ctx || e.size() != kHashBytes || EVP_PKEY_sign_init(ctx.get()) != 1)
        return {};
    // EVP_PKEY_get_size gives the largest DER signature; n is trimmed to the real length before
    // conversion to r||s.
    Bytes der(EVP_PKEY_get_size(key) > 0 ? static_cast<size_t>(EVP_PKEY_get_size(key)) : 0);
    size_t n = der.size();
    if (EVP_PKEY_sign(ctx.get(), der.data(), &n, e.data(), e.size()) != 1)
        return {};
    der.resize(n);
    return signatureToRaw(der);
}

bool verifyDigest(EVP_PKEY *key, const Bytes &e, const Bytes &rs)
{
    // rs is re-encoded as DER first; an rs of the wrong length gives empty DER, so verification
    // fails.
    const Bytes der = signatureToDer(rs);
    Ctx ctx = ctxOf(key);
    return !der.empty() && ctx && e.size() == kHashBytes && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

Bytes encrypt(EVP_PKEY *key, const Bytes &plain)
{
    Ctx ctx = ctxOf(key);
    size_t n = 0;
    // The first call, with null output, only reports the DER cipher text size; the second call
    // writes the cipher text.
    if (!ctx || plain.empty() || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
        return {};
    Bytes der(n);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, plain.data(), plain.size()) != 1)
        return {};
    der.resize(n);
    return cipherToRaw(der);
}

bool decrypt(EVP_PKEY *key, const Bytes &raw, Bytes &plain)
{
    const Bytes der = cipherToDer(raw);
    Ctx ctx = ctxOf(key);
    size_t n = 0;
    if (der.empty() || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
        return false;
    plain.assign(n, 0);
    // The partly written plaintext is wiped before clearing, so no decrypted bytes stay in plain.
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, der.data(), der.size()) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        plain.clear();
        return false;
    }
    plain.resize(n);
    return true;
}

Bytes signatureToRaw(const Bytes &der)
{
    const unsigned char *p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
    Bytes rs(2 * kScalarBytes);
    // r and s are each left-padded to 32 bytes; a value that needs more bytes fails.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), kScalarBytes) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + kScalarBytes, kScalarBytes) != 32)
        return {};
    return rs;
}

Bytes signatureToDer(const Bytes &rs)
{
    if (rs.size() != 2 * kScalarBytes)
        return {};
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM *r = BN_bin2bn(rs.data(), kScalarBytes, nullptr);
    BIGNUM *s = BN_bin2bn(rs.data() + kScalarBytes, kScalarBytes, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed here only when
    // it was not reached or failed.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    // Two-pass i2d: the first call gives the size, the second encodes. p is advanced by i2d, while
    // der.data() stays at the start.
    const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (n <= 0)
        return {};
    Bytes der(static_cast<size_t>(n));
    unsigned char *p = der.data();
    i2d_ECDSA_SIG(sig.get(), &p);
    return der;
}

Bytes cipherToRaw(const Bytes &der)
{
    size_t at = 0, start = 0, n = 0;
    // The outer SEQUENCE must span the whole input; parsing then restarts inside its value.
    if (!getTlv(der, at, 0x30, start, n) || at != der.size())
        return {};
    at = start;
    Bytes raw;
    size_t hash = 0, hashLength = 0, cipher = 0, cipherLength = 0;
    // Expects INTEGER X, INTEGER Y, an OCTET STRING C3 of kHashBytes and an OCTET STRING C2, with
    // nothing after. X and Y land in raw as padded fields, then C3 and C2 are copied.
    if (!getInteger(der, at, raw) || !getInteger(der, at, raw) || !getTlv(der, at, 0x04, hash, hashLength) ||
        hashLength != kHashBytes || !getTlv(der, at, 0x04, cipher, cipherLength) || at != der.size())
        return {};
    raw.insert(raw.end(), der.begin() + static_cast<std::ptrdiff_t>(hash),
               der.begin() + static_cast<std::ptrdiff_t>(hash + hashLength));
    raw.insert(raw.end(), der.begin() + static_cast<std::ptrdiff_t>(cipher),
               der.begin() + static_cast<std::ptrdiff_t>(cipher + cipherLength));
    return raw;
}

Bytes cipherToDer(const Bytes &raw)
{
    // C2 may be empty, so the shortest raw input is the point plus the hash.
    if (raw.size() < kPointBytes + kHashBytes)
        return {};
    Bytes body;
    putInteger(body, raw.data());
    putInteger(body, raw.data() + kScalarBytes);
    putTlv(body, 0x04, raw.data() + kPointBytes, kHashBytes);
    putTlv(body, 0x04, raw.data() + kPointBytes + kHashBytes, raw.size() - kPointBytes - kHashBytes);
    Bytes der;
    putTlv(der, 0x30, body.data(), body.size());
    return der;
}

} // namespace fpsim::keystore::sm2
