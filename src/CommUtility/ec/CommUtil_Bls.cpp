// BLS12-381 signatures and G1 point arithmetic over blst (key type 4):
// public keys in G1, signatures in G2, the basic scheme's ciphersuite tag.
#include "CommUtil_Bls.h"

#include <cstring>

#include <openssl/crypto.h>

#include "CommUtil_PubKey.h"
#include "CommUtil_PubKeyKit.h"

using pk::code;

namespace bls
{

const unsigned char kTag[] = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_";
static_assert(sizeof "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_" - 1 == kTagLen);

void hashToG2(blst_p2 &out, const unsigned char *msg, size_t msgLen, const unsigned char *tag, size_t tagLen)
{
    blst_hash_to_g2(&out, msg, msgLen, tag, tagLen, nullptr, 0);
}

SecretScalar::SecretScalar(const unsigned char le[kPrivLen])
{
    blst_scalar_from_lendian(&s_, le);
}

SecretScalar::~SecretScalar()
{
    OPENSSL_cleanse(&s_, sizeof s_);
}

bool SecretScalar::usable() const
{
    return blst_sk_check(&s_);
}

} // namespace bls

namespace
{

using namespace bls;

// The compression flag of the ZCash encoding (top bit of the first byte).
constexpr unsigned char kCompressedFlag = 0x80;

bool g1FromCompressed(const unsigned char *in, blst_p1_affine &out)
{
    return blst_p1_uncompress(&out, in) == BLST_SUCCESS;
}

} // namespace

extern "C" uint32_t CommUtil_Inner_blst_private2public(const unsigned char *priv, uint64_t privLen,
                                                       unsigned char *pub, uint64_t *pubLen)
{
    if (priv == nullptr || privLen != kPrivLen || pubLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    const SecretScalar sk(priv);
    // A zero key's public key is the identity, which signs everything.
    if (!sk.usable())
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(pub, pubLen, kG1CompLen))
        return *done;
    // The serialised form carries the sign and infinity flags already; with
    // the compression flag its first half is the compressed point.
    unsigned char full[kG1FullLen];
    blst_sk_to_pk2_in_g1(full, nullptr, sk.get());
    full[0] |= kCompressedFlag;
    std::memcpy(pub, full, kG1CompLen);
    *pubLen = kG1CompLen;
    return code(UtilRet::OK);
}

extern "C" uint32_t CommUtil_Inner_blst_point2compress(const unsigned char *point, uint64_t pointLen,
                                                       unsigned char *out, uint64_t *outLen)
{
    if (point == nullptr || pointLen != kG1FullLen || outLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(out, outLen, kG1CompLen))
        return *done;
    // The decoder takes a first byte with the compression flag as a 48-byte
    // point and ignores the rest: a 96-byte point never carries the flag.
    blst_p1_affine p;
    if ((point[0] & kCompressedFlag) != 0 || blst_p1_deserialize(&p, point) != BLST_SUCCESS)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    blst_p1_affine_compress(out, &p);
    *outLen = kG1CompLen;
    return code(UtilRet::OK);
}

extern "C" uint32_t CommUtil_Inner_blst_compress2point(const unsigned char *in, uint64_t inLen,
                                                       unsigned char *point, uint64_t *pointLen)
{
    if (in == nullptr || inLen != kG1CompLen || pointLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(point, pointLen, kG1FullLen))
        return *done;
    blst_p1_affine p;
    if (!g1FromCompressed(in, p))
        return code(UtilRet::CRYPTO_INIT_FAIL);
    blst_p1_affine_serialize(point, &p);
    *pointLen = kG1FullLen;
    return code(UtilRet::OK);
}

extern "C" uint32_t CommUtil_Inner_blst_point_add(const unsigned char *a, uint64_t aLen,
                                                  const unsigned char *b, uint64_t bLen, unsigned char *sum,
                                                  uint64_t *sumLen)
{
    if (a == nullptr || aLen != kG1CompLen || b == nullptr || bLen != kG1CompLen || sumLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(sum, sumLen, kG1CompLen))
        return *done;
    blst_p1_affine pa, pb;
    if (!g1FromCompressed(a, pa) || !g1FromCompressed(b, pb))
        return code(UtilRet::CRYPTO_INIT_FAIL);
    // Projective sum; the doubling-aware form, so that P + P is 2P.
    blst_p1 s;
    blst_p1_from_affine(&s, &pa);
    blst_p1_add_or_double_affine(&s, &s, &pb);
    blst_p1_compress(sum, &s);
    *sumLen = kG1CompLen;
    return code(UtilRet::OK);
}

extern "C" uint32_t CommUtil_Inner_blst_point_is_infinity(const unsigned char *point, uint64_t pointLen)
{
    if (point == nullptr || pointLen != kG1CompLen)
        return code(UtilRet::ARGUMENTBAD);
    blst_p1_affine p;
    if (!g1FromCompressed(point, p))
        return code(UtilRet::CRYPTO_INIT_FAIL);
    return blst_p1_affine_is_inf(&p) ? 1u : 0u;
}

extern "C" uint32_t CommUtil_Inner_blst_signature(const unsigned char *priv, uint64_t privLen,
                                                  const unsigned char *msg, uint64_t msgLen,
                                                  unsigned char *sig, uint64_t *sigLen)
{
    if (priv == nullptr || privLen != kPrivLen || msg == nullptr || msgLen == 0 || sigLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    const SecretScalar sk(priv);
    if (!sk.usable())
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(sig, sigLen, kSigLen))
        return *done;
    blst_p2 h;
    hashToG2(h, msg, msgLen, kTag, kTagLen);
    unsigned char full[2 * kSigLen];
    blst_sign_pk2_in_g1(full, nullptr, &h, sk.get());
    full[0] |= kCompressedFlag;
    std::memcpy(sig, full, kSigLen);
    *sigLen = kSigLen;
    return code(UtilRet::OK);
}

extern "C" uint32_t CommUtil_Inner_blst_verify_signature(const unsigned char *pub, uint64_t pubLen,
                                                         const unsigned char *msg, uint64_t msgLen,
                                                         const unsigned char *sig, uint64_t sigLen)
{
    if (pub == nullptr || pubLen != kG1CompLen || msg == nullptr || msgLen == 0 || sig == nullptr ||
        sigLen != kSigLen)
        return code(UtilRet::ARGUMENTBAD);
    blst_p1_affine pk;
    blst_p2_affine s;
    if (!g1FromCompressed(pub, pk) || blst_p2_uncompress(&s, sig) != BLST_SUCCESS)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    // Besides the pairing check, blst refuses a public key at infinity or
    // outside G1's prime-order subgroup and a signature outside G2's: a key
    // of small order would otherwise verify signatures it never made.
    if (blst_core_verify_pk_in_g1(&pk, &s, true, msg, msgLen, kTag, kTagLen, nullptr, 0) != BLST_SUCCESS)
        return code(UtilRet::CRYPTO_FINAL_FAIL);
    return code(UtilRet::OK);
}
