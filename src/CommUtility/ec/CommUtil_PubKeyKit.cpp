/*
 * Turns the fixed-size raw encodings used by the public-key wrappers into OpenSSL EC objects and
 * back. A curve number gives a group, 32 bytes give a private scalar checked against the group
 * order, and X || Y gives a point checked to lie on the curve. publicOf multiplies the scalar by
 * the generator. ecKey packs the group name, point and optional scalar into an EVP key, so it
 * needs a checked scalar and point first. sigFromDer and sigToDer move signatures between DER and
 * r || s.
 */
#include "CommUtil_PubKeyKit.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/objects.h>

namespace pk
{

Own<EC_GROUP> group(int curve)
{
    return Own<EC_GROUP>(EC_GROUP_new_by_curve_name(curve));
}

UtilRet scalar(const EC_GROUP *g, const unsigned char *priv, Own<BIGNUM> &d)
{
    d.reset(BN_secure_new());
    if (!d)
        return UtilRet::HOST_MEMORY;
    // Always reads exactly 32 big-endian bytes, because the length of priv is not passed; the
    // caller must supply that many.
    if (BN_bin2bn(priv, static_cast<int>(kScalarLen), d.get()) == nullptr)
        return UtilRet::CRYPTO_INIT_FAIL;
    const BIGNUM *order = EC_GROUP_get0_order(g);
    // Rejects both 0 and any value at or above the order, so a scalar exactly equal to the order
    // gives CRYPTO_INIT_FAIL.
    if (order == nullptr || BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0)
        return UtilRet::CRYPTO_INIT_FAIL;
    return UtilRet::OK;
}

UtilRet pointXY(const EC_GROUP *g, const EC_POINT *pt, unsigned char xy[kPointLen])
{
    unsigned char oct[kPointLen + 1];
    // Infinity is tested first because it would encode as a single byte. The size check then
    // accepts only the 65-byte uncompressed form, 0x04 || X || Y.
    if (EC_POINT_is_at_infinity(g, pt) ||
        EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr) != sizeof oct)
        return UtilRet::CRYPTO_UPDATE_FAIL;
    // Drops the 0x04 prefix byte, leaving the 64-byte X || Y.
    std::memcpy(xy, oct + 1, kPointLen);
    return UtilRet::OK;
}

Own<EC_POINT> pointFromXY(const EC_GROUP *g, const unsigned char xy[kPointLen])
{
    unsigned char oct[kPointLen + 1];
    oct[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(oct + 1, xy, kPointLen);
    Own<EC_POINT> pt(EC_POINT_new(g));
    // Decoding checks that the point lies on the curve.
    if (!pt || EC_POINT_oct2point(g, pt.get(), oct, sizeof oct, nullptr) != 1)
        return nullptr;
    return pt;
}

UtilRet publicOf(const EC_GROUP *g, const BIGNUM *d, unsigned char xy[kPointLen])
{
    Own<EC_POINT> pt(EC_POINT_new(g));
    if (!pt)
        return UtilRet::HOST_MEMORY;
    // Only the generator term is given, so the result is d x G.
    if (EC_POINT_mul(g, pt.get(), d, nullptr, nullptr, nullptr) != 1)
        return UtilRet::CRYPTO_UPDATE_FAIL;
    return pointXY(g, pt.get(), xy);
}

Own<EVP_PKEY> ecKey(const char *keyType, int curve, const BIGNUM *d, const unsigned char xy[kPointLen])
{
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    // For example, NID_X9_62_prime256v1 gives "prime256v1".
    const char *groupName = OBJ_nid2sn(curve);
    if (!bld || groupName == nullptr)
        return nullptr;
    unsigned char oct[kPointLen + 1];
    oct[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(oct + 1, xy, kPointLen);
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct) != 1)
        return nullptr;
    if (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)
        return nullptr;
    Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY *key = nullptr;
    // The selection must match what was pushed: a key pair only when the private scalar was added.
    const int selection = d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return Own<EVP_PKEY>(key);
}

bool sigFromDer(const unsigned char *der, size_t derLen, unsigned char rs[kSigLen])
{
    const unsigned char *p = der;
    Own<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig)
        return false;
    const BIGNUM *r = ECDSA_SIG_get0_r(sig.get());
    const BIGNUM *s = ECDSA_SIG_get0_s(sig.get());
    constexpr int half = static_cast<int>(kScalarLen);
    // BN_bn2binpad returns -1 for a value longer than 32 bytes, so this fails. A shorter value is
    // zero-filled on the left, e.g. a 31-byte r gets one leading 0.
    return BN_bn2binpad(r, rs, half) == half && BN_bn2binpad(s, rs + kScalarLen, half) == half;
}

bool sigToDer(const unsigned char *r, size_t rLen, const unsigned char *s, size_t sLen,
              std::vector<unsigned char> &der)
{
    der.clear();
    Own<ECDSA_SIG> sig(ECDSA_SIG_new());
    Own<BIGNUM> br(BN_bin2bn(r, static_cast<int>(rLen), nullptr));
    Own<BIGNUM> bs(BN_bin2bn(s, static_cast<int>(sLen), nullptr));
    // Ownership passes to sig only when set0 returns 1, so the releases come after this check.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1)
        return false;
    br.release(); // owned by sig now
    bs.release();
    unsigned char *buf = nullptr;
    // With buf null, i2d allocates the buffer; it is copied out and then freed with OPENSSL_free.
    const int n = i2d_ECDSA_SIG(sig.get(), &buf);
    if (n <= 0)
        return false;
    der.assign(buf, buf + n);
    OPENSSL_free(buf);
    return true;
}

} // namespace pk
