// ECDSA and point arithmetic on secp256k1, P-256 and the SM2 curve, Ed25519,
// and the entries that pick one of them (or BLS12-381) by key-type code.
#include "CommUtil_PubKey.h"

#include <cstring>
#include <iterator>

#include <openssl/obj_mac.h>

#include "CommUtil_PubKeyKit.h"

using pk::code;
using pk::kCompressedLen;
using pk::kPointLen;
using pk::kScalarLen;
using pk::kSigLen;
using pk::Own;

namespace
{

// Verification and recovery require exactly this digest length; signing accepts any length up to
// INT32_MAX.
constexpr size_t kDigestLen = 32;
// Both Ed25519 private and public raw keys are this many bytes; signatures are kEdSigLen.
constexpr size_t kEdKeyLen = 32;
constexpr size_t kEdSigLen = 64;
// The signer draws until a signature is canonical, about two draws on
// average; a bound keeps a broken generator from holding the caller forever.
constexpr int kMaxSignDraws = 256;

// Only secp256k1 and P-256 pass; verify and recover refuse any other curve, SM2 included, with
// ARGUMENTBAD.
bool recoverable(int curve)
{
    return curve == NID_secp256k1 || curve == NID_X9_62_prime256v1;
}

// A point from its 33-byte compressed form; nullptr when it does not decode.
Own<EC_POINT> pointFromCompressed(const EC_GROUP *g, const unsigned char *in)
{
    // The first byte of the compressed form selects the Y parity; a byte array that names no curve
    // point fails here and yields nullptr.
    Own<EC_POINT> pt(EC_POINT_new(g));
    if (!pt || EC_POINT_oct2point(g, pt.get(), in, kCompressedLen, nullptr) != 1)
        return nullptr;
    return pt;
}

// ---- Key-type codes ------------------------------------------------------------------------

enum class KeyKind { Ecdsa, Ed25519, Bls, NotOffered, Invalid };

// A key-type code's family and its OpenSSL curve; the curve is NID_undef outside ECDSA.
struct KeyType {
    KeyKind kind;
    int curve;
};

// Indexed by key-type code: 0 secp256k1, 1 P-256, 2 Ed25519, 3 ECDSA on the SM2 curve, 4
// BLS12-381, 5 not offered. Reordering the table changes what every code means to callers.
constexpr KeyType kKeyTypes[] = {
    {KeyKind::Ecdsa, NID_secp256k1},        {KeyKind::Ecdsa, NID_X9_62_prime256v1},
    {KeyKind::Ed25519, NID_ED25519},        {KeyKind::Ecdsa, NID_sm2},
    {KeyKind::Bls, NID_undef},              {KeyKind::NotOffered, NID_undef},
};

// Codes past the table are Invalid. For example, type 5 gives NotOffered, while type 9 gives
// Invalid.
KeyType keyType(uint8_t type)
{
    return type < std::size(kKeyTypes) ? kKeyTypes[type] : KeyType{KeyKind::Invalid, NID_undef};
}

// Separates a code that exists but is not offered (NOT_SUPPORTED) from one outside the table
// (ARGUMENTBAD).
uint32_t refusal(KeyKind kind)
{
    return code(kind == KeyKind::Invalid ? UtilRet::ARGUMENTBAD : UtilRet::NOT_SUPPORTED);
}

// ---- Ed25519 ------------------------------------------------------------------------------

UtilRet edKey(const unsigned char *raw, bool isPrivate, Own<EVP_PKEY> &key)
{
    // Builds the key from the raw bytes, as private or public by the flag; on failure key is left
    // null and CRYPTO_INIT_FAIL is returned.
    key.reset(isPrivate ? EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, raw, kEdKeyLen)
                        : EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw, kEdKeyLen));
    return key ? UtilRet::OK : UtilRet::CRYPTO_INIT_FAIL;
}

// ECDSA signing and checking with one private key. OpenSSL 3.0's EC key
// manager refuses keys on the SM2 curve outside the SM2 key type, whose
// signatures are SM2's own, so ECDSA on that curve uses the EC_KEY routines
// (kept by 3.0, marked deprecated); the other curves go through EVP.
class EcdsaSigner
{
public:
    EcdsaSigner() = default;
    EcdsaSigner(const EcdsaSigner &) = delete;
    EcdsaSigner &operator=(const EcdsaSigner &) = delete;

    // Must succeed before sign or check is called. The SM2 curve leaves before EVP. The other
    // curves get one key and two contexts, each initialised once, so the signing loop reuses them
    // on every draw.
    bool init(const EC_GROUP *g, int curve, const BIGNUM *d, const unsigned char xy[kPointLen])
    {
        if (curve == NID_sm2)
            return initLegacy(g, d, xy);
        key_ = pk::ecKey("EC", curve, d, xy);
        if (!key_)
            return false;
        sign_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
        verify_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
        return sign_ && verify_ && EVP_PKEY_sign_init(sign_.get()) == 1 && EVP_PKEY_verify_init(verify_.get()) == 1;
    }

    // Signs the digest as given, without hashing. The DER form of two 32-byte integers is at most
    // 72 bytes and fits the 80-byte buffer. It is decoded back so the caller can read r and s; on
    // failure the result is nullptr.
    Own<ECDSA_SIG> sign(const unsigned char *digest, uint64_t len) const
    {
        if (legacy_)
            return Own<ECDSA_SIG>(legacySign(digest, len));
        unsigned char der[80];
        size_t derLen = sizeof der;
        if (EVP_PKEY_sign(sign_.get(), der, &derLen, digest, len) != 1)
            return nullptr;
        const unsigned char *p = der;
        return Own<ECDSA_SIG>(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    }

    // The EVP verify takes DER, so the signature is re-encoded. The buffer i2d allocates is freed
    // on every path.
    bool check(const unsigned char *digest, uint64_t len, const ECDSA_SIG *sig) const
    {
        if (legacy_)
            return legacyVerify(digest, len, sig);
        unsigned char *der = nullptr;
        const int derLen = i2d_ECDSA_SIG(sig, &der);
        const bool ok = derLen > 0 && EVP_PKEY_verify(verify_.get(), der, static_cast<size_t>(derLen), digest, len) == 1;
        OPENSSL_free(der);
        return ok;
    }

    // Only the legacy key needs freeing by hand; the EVP members release themselves.
    ~EcdsaSigner() { legacyFree(); }

private:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Builds the public point from X||Y, then sets group, private and public key in that order;
    // any step failing makes init return false.
    bool initLegacy(const EC_GROUP *g, const BIGNUM *d, const unsigned char xy[kPointLen])
    {
        Own<EC_POINT> q = pk::pointFromXY(g, xy);
        legacy_ = EC_KEY_new();
        return q && legacy_ != nullptr && EC_KEY_set_group(legacy_, g) == 1 &&
               EC_KEY_set_private_key(legacy_, d) == 1 && EC_KEY_set_public_key(legacy_, q.get()) == 1;
    }
    ECDSA_SIG *legacySign(const unsigned char *digest, uint64_t len) const
    {
        return ECDSA_do_sign(digest, static_cast<int>(len), legacy_);
    }
    bool legacyVerify(const unsigned char *digest, uint64_t len, const ECDSA_SIG *sig) const
    {
        return ECDSA_do_verify(digest, static_cast<int>(len), sig, legacy_) == 1;
    }
    void legacyFree() { EC_KEY_free(legacy_); } // clears the private key
#pragma GCC diagnostic pop

    // Used on the EVP path, that is, for every curve but SM2.
    Own<EVP_PKEY> key_;
    Own<EVP_PKEY_CTX> sign_, verify_;
    // Non-null marks the SM2 path; sign and check test this pointer to choose their route.
    EC_KEY *legacy_ = nullptr;
};

} // namespace

// ---- Points --------------------------------------------------------------------------------

extern "C" uint32_t CommUtil_Inner_ec_private2public(int curve, const unsigned char *priv, uint64_t privLen,
                                                     unsigned char *pub, uint64_t *pubLen)
{
    // The size query is answered before any curve work, so a caller can learn kPointLen without a
    // valid key. Scalar and public-key failures pass their own codes through.
    if (priv == nullptr || privLen != kScalarLen || pubLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(pub, pubLen, kPointLen))
        return *done;
    Own<EC_GROUP> g = pk::group(curve);
    if (!g)
        return code(UtilRet::HOST_MEMORY);
    Own<BIGNUM> d;
    if (const UtilRet rc = pk::scalar(g.get(), priv, d); rc != UtilRet::OK)
        return code(rc);
    if (const UtilRet rc = pk::publicOf(g.get(), d.get(), pub); rc != UtilRet::OK)
        return code(rc);
    *pubLen = kPointLen;
    return code(UtilRet::OK);
}

// Takes the uncompressed X||Y form. A point that does not decode, or an encoding of unexpected
// length, gives CRYPTO_UPDATE_FAIL.
extern "C" uint32_t CommUtil_Inner_ec_point2compress(int curve, const unsigned char *point, uint64_t pointLen,
                                                     unsigned char *out, uint64_t *outLen)
{
    if (point == nullptr || pointLen != kPointLen || outLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(out, outLen, kCompressedLen))
        return *done;
    Own<EC_GROUP> g = pk::group(curve);
    if (!g)
        return code(UtilRet::HOST_MEMORY);
    Own<EC_POINT> pt = pk::pointFromXY(g.get(), point);
    if (!pt || EC_POINT_point2oct(g.get(), pt.get(), POINT_CONVERSION_COMPRESSED, out, kCompressedLen, nullptr) !=
                   kCompressedLen)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    *outLen = kCompressedLen;
    return code(UtilRet::OK);
}

// The inverse of point2compress: a compressed point in, X||Y padded out.
extern "C" uint32_t CommUtil_Inner_ec_compress2point(int curve, const unsigned char *in, uint64_t inLen,
                                                     unsigned char *point, uint64_t *pointLen)
{
    if (in == nullptr || inLen != kCompressedLen || pointLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(point, pointLen, kPointLen))
        return *done;
    Own<EC_GROUP> g = pk::group(curve);
    if (!g)
        return code(UtilRet::HOST_MEMORY);
    Own<EC_POINT> pt = pointFromCompressed(g.get(), in);
    if (!pt || pk::pointXY(g.get(), pt.get(), point) != UtilRet::OK)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    *pointLen = kPointLen;
    return code(UtilRet::OK);
}

// Both inputs are X||Y points. When the sum is the point at infinity, as for P plus its negation,
// the call returns OK with *sumLen 0 and writes nothing, so callers must check the length.
extern "C" uint32_t CommUtil_Inner_ec_point_add(int curve, const unsigned char *a, uint64_t aLen,
                                                const unsigned char *b, uint64_t bLen, unsigned char *sum,
                                                uint64_t *sumLen)
{
    if (a == nullptr || aLen != kPointLen || b == nullptr || bLen != kPointLen || sumLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(sum, sumLen, kPointLen))
        return *done;
    Own<EC_GROUP> g = pk::group(curve);
    if (!g)
        return code(UtilRet::HOST_MEMORY);
    Own<EC_POINT> pa = pk::pointFromXY(g.get(), a);
    Own<EC_POINT> pb = pk::pointFromXY(g.get(), b);
    Own<EC_POINT> ps(EC_POINT_new(g.get()));
    if (!pa || !pb || !ps || EC_POINT_add(g.get(), ps.get(), pa.get(), pb.get(), nullptr) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    if (EC_POINT_is_at_infinity(g.get(), ps.get())) {
        *sumLen = 0;
        return code(UtilRet::OK);
    }
    if (pk::pointXY(g.get(), ps.get(), sum) != UtilRet::OK)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    *sumLen = kPointLen;
    return code(UtilRet::OK);
}

// Returns 1 or 0 on success. Every error code has its top bit set, so it cannot be mistaken for
// either.
extern "C" uint32_t CommUtil_Inner_ec_point_is_infinity(int curve, const unsigned char *point, uint64_t pointLen)
{
    if (point == nullptr || pointLen != kPointLen)
        return code(UtilRet::ARGUMENTBAD);
    Own<EC_GROUP> g = pk::group(curve);
    if (!g)
        return code(UtilRet::HOST_MEMORY);
    Own<EC_POINT> pt = pk::pointFromXY(g.get(), point);
    if (!pt)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    return EC_POINT_is_at_infinity(g.get(), pt.get()) ? 1u : 0u;
}

// Writes the group order n big-endian, left-padded to kScalarLen; a null order only reports the
// size.
extern "C" uint32_t CommUtil_Inner_ec_get_order(int curve, unsigned char *order, uint64_t *orderLen)
{
    if (orderLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(order, orderLen, kScalarLen))
        return *done;
    Own<EC_GROUP> g = pk::group(curve);
    const BIGNUM *n = g ? EC_GROUP_get0_order(g.get()) : nullptr;
    if (n == nullptr || BN_bn2binpad(n, order, static_cast<int>(kScalarLen)) != static_cast<int>(kScalarLen))
        return code(UtilRet::HOST_MEMORY);
    *orderLen = kScalarLen;
    return code(UtilRet::OK);
}

// ---- ECDSA ---------------------------------------------------------------------------------

extern "C" uint32_t CommUtil_Inner_ec_is_canonical(const unsigned char *sig, uint64_t sigLen)
{
    // Returns 1 only when both halves pass. For example, a half starting 0x00 0x80 passes, one
    // starting 0x00 0x7F fails, and one starting 0x81 fails.
    if (sig == nullptr || sigLen != kSigLen)
        return code(UtilRet::ARGUMENTBAD);
    // A value is canonical when its first byte has the top bit clear and a
    // zero first byte is followed by one with the top bit set.
    auto canonical = [](const unsigned char *v) { return v[0] < 0x80 && (v[0] != 0 || v[1] >= 0x80); };
    return canonical(sig) && canonical(sig + kScalarLen) ? 1u : 0u;
}

// digest is signed as given. The INT32_MAX bound keeps the int casts on the legacy path in range.
// Nearly every setup failure is reported as CRYPTO_INIT_FAIL, whatever its cause.
extern "C" uint32_t CommUtil_Inner_ec_signature(int curve, const unsigned char *priv, uint64_t privLen,
                                                const unsigned char *pub, uint64_t pubLen,
                                                const unsigned char *digest, uint64_t digestLen, unsigned char *sig,
                                                uint64_t *sigLen)
{
    if (priv == nullptr || privLen != kScalarLen || sigLen == nullptr || digest == nullptr || digestLen == 0 ||
        digestLen > static_cast<uint64_t>(INT32_MAX) ||
        (pub != nullptr && pubLen == 0))
        return code(UtilRet::ARGUMENTBAD);
    Own<EC_GROUP> g = pk::group(curve);
    Own<BN_CTX> bnCtx(BN_CTX_new());
    if (!g || !bnCtx)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    const BIGNUM *n = EC_GROUP_get0_order(g.get());
    // halfN is floor(n / 2), the bound for the low-s rule.
    Own<BIGNUM> halfN(BN_dup(n));
    if (!halfN || BN_rshift1(halfN.get(), halfN.get()) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    Own<BIGNUM> d;
    if (pk::scalar(g.get(), priv, d) != UtilRet::OK)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    unsigned char xy[kPointLen];
    if (pk::publicOf(g.get(), d.get(), xy) != UtilRet::OK)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    // A given public key must be the private key's own: its halves are X and Y.
    if (pub != nullptr) {
        // The halves are compared as numbers padded to kScalarLen, so halves longer than that with
        // leading zero bytes still match. An odd length, a length over 512 bytes, or a different
        // key gives CRYPTO_INIT_FAIL.
        const uint64_t half = pubLen / 2;
        Own<BIGNUM> x(BN_bin2bn(pub, static_cast<int>(half), nullptr));
        Own<BIGNUM> y(BN_bin2bn(pub + half, static_cast<int>(half), nullptr));
        unsigned char given[kPointLen];
        if (pubLen % 2 != 0 || pubLen > 2 * 256 || !x || !y ||
            BN_bn2binpad(x.get(), given, static_cast<int>(kScalarLen)) != static_cast<int>(kScalarLen) ||
            BN_bn2binpad(y.get(), given + kScalarLen, static_cast<int>(kScalarLen)) != static_cast<int>(kScalarLen) ||
            CRYPTO_memcmp(given, xy, kPointLen) != 0)
            return code(UtilRet::CRYPTO_INIT_FAIL);
    }
    // When pub was given, each draw is also verified with the same key before use.
    EcdsaSigner signer;
    if (!signer.init(g.get(), curve, d.get(), xy))
        return code(UtilRet::CRYPTO_INIT_FAIL);

    unsigned char block[kSigLen];
    bool done = false;
    for (int draw = 0; draw < kMaxSignDraws && !done; ++draw) {
        Own<ECDSA_SIG> es = signer.sign(digest, digestLen);
        if (!es || (pub != nullptr && !signer.check(digest, digestLen, es.get())))
            return code(UtilRet::CRYPTO_UPDATE_FAIL);
        // Copied because ECDSA_SIG_get0_s gives the signature's own value, which must not be
        // changed.
        Own<BIGNUM> s(BN_dup(ECDSA_SIG_get0_s(es.get())));
        if (!s)
            return code(UtilRet::HOST_MEMORY);
        // Low s: s above n/2 becomes n - s, the other valid signature.
        if (BN_cmp(s.get(), halfN.get()) > 0 && BN_sub(s.get(), n, s.get()) != 1)
            return code(UtilRet::CRYPTO_UPDATE_FAIL);
        // r and s are each padded to kScalarLen, r first; block therefore holds the r||s form the
        // canonical test reads.
        constexpr int half = static_cast<int>(kScalarLen);
        if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), block, half) != half ||
            BN_bn2binpad(s.get(), block + kScalarLen, half) != half)
            return code(UtilRet::CRYPTO_UPDATE_FAIL);
        // A draw whose padded r or s fails the canonical test is dropped, and the next sign call
        // yields a new r. After kMaxSignDraws failures the call gives CRYPTO_UPDATE_FAIL.
        done = CommUtil_Inner_ec_is_canonical(block, sizeof block) == 1;
    }
    if (!done)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    // The size query is answered only after a signature has been made, so even a length query
    // needs a usable key and digest.
    if (auto answer = pk::sizeAnswer(sig, sigLen, kSigLen))
        return *answer;
    std::memcpy(sig, block, kSigLen);
    *sigLen = kSigLen;
    return code(UtilRet::OK);
}

// Takes r||s and a 32-byte digest, rebuilds DER through pk::sigToDer and verifies with a
// public-only key. A mismatch gives CRYPTO_UPDATE_FAIL.
extern "C" uint32_t CommUtil_Inner_ec_verify_signature(int curve, const unsigned char *pub, uint64_t pubLen,
                                                       const unsigned char *digest, uint64_t digestLen,
                                                       const unsigned char *sig, uint64_t sigLen)
{
    if (pub == nullptr || pubLen != kPointLen || digest == nullptr || digestLen != kDigestLen || sig == nullptr ||
        sigLen != kSigLen || !recoverable(curve))
        return code(UtilRet::ARGUMENTBAD);
    Own<EVP_PKEY> key = pk::ecKey("EC", curve, nullptr, pub);
    if (!key)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    std::vector<unsigned char> der;
    if (!pk::sigToDer(sig, kScalarLen, sig + kScalarLen, kScalarLen, der))
        return code(UtilRet::CRYPTO_INIT_FAIL);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, digestLen) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    return code(UtilRet::OK);
}

// recId is 0 or 1 and only picks R's Y parity; R is always taken with x = r. The digest is read as
// a big-endian number e.
extern "C" uint32_t CommUtil_Inner_ec_recover_public(int curve, uint8_t recId, const unsigned char *digest,
                                                     uint64_t digestLen, const unsigned char *sig, uint64_t sigLen,
                                                     unsigned char *pub, uint64_t *pubLen)
{
    if (sig == nullptr || sigLen != kSigLen || digest == nullptr || digestLen != kDigestLen || pubLen == nullptr ||
        recId > 1 || !recoverable(curve))
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(pub, pubLen, kPointLen))
        return *done;
    Own<EC_GROUP> g = pk::group(curve);
    Own<BN_CTX> bnCtx(BN_CTX_new());
    Own<BIGNUM> r(BN_bin2bn(sig, static_cast<int>(kScalarLen), nullptr));
    Own<BIGNUM> s(BN_bin2bn(sig + kScalarLen, static_cast<int>(kScalarLen), nullptr));
    Own<BIGNUM> e(BN_bin2bn(digest, static_cast<int>(kDigestLen), nullptr));
    Own<BIGNUM> rInv(BN_new());
    Own<BIGNUM> minusE(BN_new());
    if (!g || !bnCtx || !r || !s || !e || !rInv || !minusE)
        return code(UtilRet::HOST_MEMORY);
    Own<EC_POINT> q(EC_POINT_new(g.get()));
    Own<EC_POINT> out(EC_POINT_new(g.get()));
    if (!q || !out)
        return code(UtilRet::HOST_MEMORY);

    // R: the point with x = r and the parity of the recovery id.
    unsigned char compressed[kCompressedLen];
    // recId 0 gives prefix 0x02 (even Y); 1 gives 0x03 (odd Y).
    compressed[0] = static_cast<unsigned char>(0x02 + recId);
    std::memcpy(compressed + 1, sig, kScalarLen);
    Own<EC_POINT> bigR = pointFromCompressed(g.get(), compressed);
    if (!bigR)
        return code(UtilRet::CRYPTO_INIT_FAIL);

    // Q = r^-1 (s R - e G), as (n - e mod n) G + s R, then times r^-1 mod n.
    const BIGNUM *n = EC_GROUP_get0_order(g.get());
    // e is first reduced mod n, then negated as n - e mod n, so e ≡ 0 stays 0. One EC_POINT_mul
    // forms (-e)G + sR; the second multiplies by r^-1. An r with no inverse mod n, such as 0, ends
    // here with CRYPTO_UPDATE_FAIL.
    if (BN_nnmod(minusE.get(), e.get(), n, bnCtx.get()) != 1 ||
        BN_mod_sub(minusE.get(), n, minusE.get(), n, bnCtx.get()) != 1 ||
        BN_mod_inverse(rInv.get(), r.get(), n, bnCtx.get()) == nullptr ||
        EC_POINT_mul(g.get(), q.get(), minusE.get(), bigR.get(), s.get(), bnCtx.get()) != 1 ||
        EC_POINT_mul(g.get(), out.get(), nullptr, q.get(), rInv.get(), bnCtx.get()) != 1 ||
        pk::pointXY(g.get(), out.get(), pub) != UtilRet::OK)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    *pubLen = kPointLen;
    return code(UtilRet::OK);
}

// ---- Ed25519 -------------------------------------------------------------------------------

extern "C" uint32_t CommUtil_Inner_ed_private2public(const unsigned char *priv, uint64_t privLen,
                                                     unsigned char *pub, uint64_t *pubLen)
{
    // Only 32 bytes are written and reported in *pubLen.
    if (priv == nullptr || privLen != kEdKeyLen || pubLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    // The room asked for is that of an EC point; the key written is 32 bytes.
    if (auto done = pk::sizeAnswer(pub, pubLen, kPointLen))
        return *done;
    Own<EVP_PKEY> key;
    if (const UtilRet rc = edKey(priv, true, key); rc != UtilRet::OK)
        return code(rc);
    size_t len = kEdKeyLen;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != kEdKeyLen)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    *pubLen = kEdKeyLen;
    return code(UtilRet::OK);
}

// Signs the whole message in one pass, with no digest named. len starts at the caller's room,
// which sizeAnswer has already checked.
extern "C" uint32_t CommUtil_Inner_ed_signature(const unsigned char *priv, uint64_t privLen,
                                                const unsigned char *extra, uint64_t extraLen,
                                                const unsigned char *msg, uint64_t msgLen, unsigned char *sig,
                                                uint64_t *sigLen)
{
    if (priv == nullptr || privLen != kEdKeyLen || (extra != nullptr && extraLen == 0) || msg == nullptr ||
        msgLen == 0 || sigLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(sig, sigLen, kEdSigLen))
        return *done;
    Own<EVP_PKEY> key;
    if (const UtilRet rc = edKey(priv, true, key); rc != UtilRet::OK)
        return code(rc);
    Own<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx)
        return code(UtilRet::HOST_MEMORY);
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    size_t len = static_cast<size_t>(*sigLen);
    if (EVP_DigestSign(ctx.get(), sig, &len, msg, msgLen) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    *sigLen = len;
    return code(UtilRet::OK);
}

// The signature must be exactly 64 bytes and the message non-empty; a failed check gives
// CRYPTO_UPDATE_FAIL, and a key OpenSSL will not build gives CRYPTO_INIT_FAIL.
extern "C" uint32_t CommUtil_Inner_ed_verify_signature(const unsigned char *pub, uint64_t pubLen,
                                                       const unsigned char *msg, uint64_t msgLen,
                                                       const unsigned char *sig, uint64_t sigLen)
{
    if (pub == nullptr || pubLen != kEdKeyLen || msg == nullptr || msgLen == 0 || sig == nullptr ||
        sigLen != kEdSigLen)
        return code(UtilRet::ARGUMENTBAD);
    Own<EVP_PKEY> key;
    if (const UtilRet rc = edKey(pub, false, key); rc != UtilRet::OK)
        return code(rc);
    Own<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx)
        return code(UtilRet::HOST_MEMORY);
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    if (EVP_DigestVerify(ctx.get(), sig, sigLen, msg, msgLen) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    return code(UtilRet::OK);
}

// ---- Entries by key-type code --------------------------------------------------------------

extern "C" uint32_t CommUtil_ec_private2public_ex(uint8_t type, const unsigned char *priv, uint64_t privLen,
                                                  unsigned char *pub, uint64_t *pubLen)
{
    // ECDSA curves, Ed25519 and BLS each derive their own form; codes 5 and beyond the table are
    // refused through refusal.
    const KeyType t = keyType(type);
    switch (t.kind) {
    case KeyKind::Ecdsa:
        return CommUtil_Inner_ec_private2public(t.curve, priv, privLen, pub, pubLen);
    case KeyKind::Ed25519:
        return CommUtil_Inner_ed_private2public(priv, privLen, pub, pubLen);
    case KeyKind::Bls:
        return CommUtil_Inner_blst_private2public(priv, privLen, pub, pubLen);
    default:
        return refusal(t.kind);
    }
}

extern "C" uint32_t CommUtil_ec_point2compress_ex(uint8_t type, const unsigned char *point, uint64_t pointLen,
                                                  unsigned char *out, uint64_t *outLen)
{
    const KeyType t = keyType(type);
    if (t.kind == KeyKind::Ecdsa)
        return CommUtil_Inner_ec_point2compress(t.curve, point, pointLen, out, outLen);
    if (t.kind == KeyKind::Bls)
        return CommUtil_Inner_blst_point2compress(point, pointLen, out, outLen);
    // Point forms are not offered for Ed25519, so it is treated as NotOffered and gives
    // NOT_SUPPORTED, while an unknown code gives ARGUMENTBAD.
    return refusal(t.kind == KeyKind::Ed25519 ? KeyKind::NotOffered : t.kind);
}

extern "C" uint32_t CommUtil_ec_compress2point_ex(uint8_t type, const unsigned char *in, uint64_t inLen,
                                                  unsigned char *point, uint64_t *pointLen)
{
    const KeyType t = keyType(type);
    if (t.kind == KeyKind::Ecdsa)
        return CommUtil_Inner_ec_compress2point(t.curve, in, inLen, point, pointLen);
    if (t.kind == KeyKind::Bls)
        return CommUtil_Inner_blst_compress2point(in, inLen, point, pointLen);
    return refusal(t.kind == KeyKind::Ed25519 ? KeyKind::NotOffered : t.kind);
}

extern "C" uint32_t CommUtil_ec_point_add_ex(uint8_t type, const unsigned char *a, uint64_t aLen,
                                             const unsigned char *b, uint64_t bLen, unsigned char *sum,
                                             uint64_t *sumLen)
{
    const KeyType t = keyType(type);
    if (t.kind == KeyKind::Ecdsa)
        return CommUtil_Inner_ec_point_add(t.curve, a, aLen, b, bLen, sum, sumLen);
    if (t.kind == KeyKind::Bls)
        return CommUtil_Inner_blst_point_add(a, aLen, b, bLen, sum, sumLen);
    return refusal(t.kind == KeyKind::Ed25519 ? KeyKind::NotOffered : t.kind);
}

extern "C" uint32_t CommUtil_ec_point_is_infinity_ex(uint8_t type, const unsigned char *point, uint64_t pointLen)
{
    const KeyType t = keyType(type);
    if (t.kind == KeyKind::Ecdsa)
        return CommUtil_Inner_ec_point_is_infinity(t.curve, point, pointLen);
    if (t.kind == KeyKind::Bls)
        return CommUtil_Inner_blst_point_is_infinity(point, pointLen);
    return refusal(t.kind == KeyKind::Ed25519 ? KeyKind::NotOffered : t.kind);
}

// For ECDSA, data is the digest to sign. For Ed25519 and BLS it is the message itself, which they
// hash as part of signing.
extern "C" uint32_t CommUtil_ec_signature_ex(uint8_t type, const unsigned char *priv, uint64_t privLen,
                                             const unsigned char *pub, uint64_t pubLen, const unsigned char *data,
                                             uint64_t dataLen, unsigned char *sig, uint64_t *sigLen)
{
    const KeyType t = keyType(type);
    switch (t.kind) {
    case KeyKind::Ecdsa:
        return CommUtil_Inner_ec_signature(t.curve, priv, privLen, pub, pubLen, data, dataLen, sig, sigLen);
    case KeyKind::Ed25519:
        return CommUtil_Inner_ed_signature(priv, privLen, nullptr, 0, data, dataLen, sig, sigLen);
    case KeyKind::Bls:
        return CommUtil_Inner_blst_signature(priv, privLen, data, dataLen, sig, sigLen);
    default:
        return refusal(t.kind);
    }
}

// The same split: ECDSA expects a 32-byte digest; Ed25519 and BLS take the message.
extern "C" uint32_t CommUtil_ec_verify_signature_ex(uint8_t type, const unsigned char *pub, uint64_t pubLen,
                                                    const unsigned char *data, uint64_t dataLen,
                                                    const unsigned char *sig, uint64_t sigLen)
{
    const KeyType t = keyType(type);
    switch (t.kind) {
    case KeyKind::Ecdsa:
        return CommUtil_Inner_ec_verify_signature(t.curve, pub, pubLen, data, dataLen, sig, sigLen);
    case KeyKind::Ed25519:
        return CommUtil_Inner_ed_verify_signature(pub, pubLen, data, dataLen, sig, sigLen);
    case KeyKind::Bls:
        return CommUtil_Inner_blst_verify_signature(pub, pubLen, data, dataLen, sig, sigLen);
    default:
        return refusal(t.kind);
    }
}

// Unlike the other entries, a known code whose family offers no recovery gets UNKNOWN rather than
// NOT_SUPPORTED.
extern "C" uint32_t CommUtil_ec_recover_public_ex(uint8_t type, uint8_t recId, const unsigned char *digest,
                                                  uint64_t digestLen, const unsigned char *sig, uint64_t sigLen,
                                                  unsigned char *pub, uint64_t *pubLen)
{
    const KeyType t = keyType(type);
    switch (t.kind) {
    case KeyKind::Ecdsa:
        return CommUtil_Inner_ec_recover_public(t.curve, recId, digest, digestLen, sig, sigLen, pub, pubLen);
    case KeyKind::Invalid:
        return code(UtilRet::ARGUMENTBAD);
    default:
        return code(UtilRet::UNKNOWN); // recovery is not offered for the key type
    }
}

// Only the ECDSA curves report an order; Ed25519, BLS and code 5 all give NOT_SUPPORTED.
extern "C" uint32_t CommUtil_ec_get_order_ex(uint8_t type, unsigned char *order, uint64_t *orderLen)
{
    const KeyType t = keyType(type);
    if (t.kind == KeyKind::Ecdsa)
        return CommUtil_Inner_ec_get_order(t.curve, order, orderLen);
    return refusal(t.kind == KeyKind::Ed25519 ? KeyKind::NotOffered : t.kind);
}
