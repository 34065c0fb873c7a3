// SM2 over OpenSSL 3 keys of the SM2 type: key generation, signatures with a
// distinguishing identifier (set on the signing context) and over ready
// digests, encryption and decryption in the C1C3C2 layout.
#include "CommUtil_PubKey.h"

#include <cstring>

#include <openssl/asn1t.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include "CommUtil_CryptoAlg.h"
#include "CommUtil_PubKeyKit.h"

using pk::code;
using pk::kPointLen;
using pk::kScalarLen;
using pk::kSigLen;
using pk::Own;

// The ciphertext as OpenSSL's SM2 cipher reads and writes it (GM/T 0009):
// SEQUENCE { C1x INTEGER, C1y INTEGER, C3 OCTET STRING, C2 OCTET STRING }.
struct SM2_Inner_Ciphertext {
    // Affine coordinates of the C1 point as integers, so leading zero bytes are dropped in DER and
    // have to be re-padded when flattened.
    BIGNUM *C1x;
    BIGNUM *C1y;
    // C3 is the hash value and C2 the encrypted message, which is the same length as the
    // plaintext.
    ASN1_OCTET_STRING *C3;
    ASN1_OCTET_STRING *C2;
};
// The ASN.1 macros declare and define new, free, d2i and i2d for the sequence described just
// below.
DECLARE_ASN1_FUNCTIONS(SM2_Inner_Ciphertext)

ASN1_SEQUENCE(SM2_Inner_Ciphertext) = {
    ASN1_SIMPLE(SM2_Inner_Ciphertext, C1x, BIGNUM),
    ASN1_SIMPLE(SM2_Inner_Ciphertext, C1y, BIGNUM),
    ASN1_SIMPLE(SM2_Inner_Ciphertext, C3, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2_Inner_Ciphertext, C2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_Inner_Ciphertext)

IMPLEMENT_ASN1_FUNCTIONS(SM2_Inner_Ciphertext)

namespace
{

constexpr size_t kHashLen = 32; // C3: SM3
// Bytes of C1 (x then y) and C3 that come before C2 in the flat C1C3C2 layout.
constexpr size_t kCipherOverhead = kPointLen + kHashLen;
constexpr unsigned char kDefaultId[] = "1234567812345678";
// sizeof counts the terminating NUL, so it is subtracted to give a 16-byte identifier. This
// identifier is used whenever the caller passes none.
constexpr size_t kDefaultIdLen = sizeof kDefaultId - 1;

// Deleter so a unique_ptr can free a parsed or built ciphertext on every return path.
struct CipherFree {
    void operator()(SM2_Inner_Ciphertext *c) const { SM2_Inner_Ciphertext_free(c); }
};

// One SM2 key: the private scalar (with its public point) or the public point alone.
struct Sm2Key {
    // pk::group may yield null. fromPrivate checks for this, and fromPublic does not use g.
    Own<EC_GROUP> g = pk::group(NID_sm2);
    Own<EVP_PKEY> key;

    // priv is a scalar of kScalarLen bytes that pk::scalar converts against the group. The public
    // point is derived from it so the key pair handed to pk::ecKey carries both halves.
    UtilRet fromPrivate(const unsigned char *priv)
    {
        if (!g)
            return UtilRet::HOST_MEMORY;
        Own<BIGNUM> d;
        if (const UtilRet rc = pk::scalar(g.get(), priv, d); rc != UtilRet::OK)
            return rc;
        // Filled with x then y, the same layout callers pass to fromPublic.
        unsigned char xy[kPointLen];
        if (pk::publicOf(g.get(), d.get(), xy) != UtilRet::OK)
            return UtilRet::CRYPTO_INIT_FAIL;
        key = pk::ecKey("SM2", NID_sm2, d.get(), xy);
        return key ? UtilRet::OK : UtilRet::CRYPTO_INIT_FAIL;
    }
    // xy is the kPointLen-byte public point, x then y. Any failure to build a key from it is
    // reported as CRYPTO_INIT_FAIL.
    UtilRet fromPublic(const unsigned char *xy)
    {
        key = pk::ecKey("SM2", NID_sm2, nullptr, xy);
        return key ? UtilRet::OK : UtilRet::CRYPTO_INIT_FAIL;
    }
};

// A digest-sign or digest-verify context on the key with the identifier set
// on its key context. The digest context does not own the key context it is
// given, so both live here; the digest context goes first.
struct DigestCtx {
    Own<EVP_PKEY_CTX> pctx;
    Own<EVP_MD_CTX> mctx;

    UtilRet init(EVP_PKEY *key, const unsigned char *id, uint64_t idLen, bool sign)
    {
        // A null or empty identifier falls back to the default one, so signing and verifying agree
        // when both sides leave it out.
        if (id == nullptr || idLen == 0) {
            id = kDefaultId;
            idLen = kDefaultIdLen;
        }
        // EVP_PKEY_CTX_set1_id takes an int length, so longer identifiers are refused before the
        // cast.
        if (idLen > static_cast<uint64_t>(INT32_MAX))
            return UtilRet::ARGUMENTBAD;
        pctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        mctx.reset(EVP_MD_CTX_new());
        if (!mctx || !pctx)
            return UtilRet::HOST_MEMORY;
        // The identifier is set before the digest init. Because the key context is attached to
        // mctx first, the init uses that context rather than creating its own, so the identifier
        // applies to this signature.
        if (EVP_PKEY_CTX_set1_id(pctx.get(), id, static_cast<int>(idLen)) != 1)
            return UtilRet::CRYPTO_INIT_FAIL;
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        // SM3 is the hash the digest-sign and digest-verify operations use over the
        // identifier-prefixed message.
        const EVP_MD *sm3 = CommUtil_Inner_Digest(CryptoDigest::SM3);
        if (sm3 == nullptr)
            return UtilRet::CRYPTO_INIT_FAIL;
        const int ok = sign ? EVP_DigestSignInit(mctx.get(), nullptr, sm3, nullptr, key)
                            : EVP_DigestVerifyInit(mctx.get(), nullptr, sm3, nullptr, key);
        return ok == 1 ? UtilRet::OK : UtilRet::CRYPTO_INIT_FAIL;
    }
};

} // namespace

// Generates a fresh SM2 key. The public key is written as x then y, without the leading
// point-format byte, and the private scalar as kScalarLen big-endian bytes.
extern "C" uint32_t CommUtil_sm2_genkey(unsigned char *pub, uint64_t *pubLen, unsigned char *priv,
                                        uint64_t *privLen)
{
    if (pub == nullptr || pubLen == nullptr || priv == nullptr || privLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!ctx)
        return code(UtilRet::HOST_MEMORY);
    EVP_PKEY *k = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &k) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    Own<EVP_PKEY> key(k);

    // The encoded public key is one format byte followed by x and y. Anything other than a
    // full-length uncompressed encoding is refused.
    unsigned char oct[kPointLen + 1];
    size_t octLen = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, oct, sizeof oct,
                                        &octLen) != 1 ||
        octLen != sizeof oct || oct[0] != POINT_CONVERSION_UNCOMPRESSED)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    // Every call generates a new key, and pub is written before priv's size is checked. After
    // BUFFER_TOO_SMALL, call again with both buffers large enough and use only that call's pair.
    if (*pubLen < kPointLen) {
        *pubLen = kPointLen;
        return code(UtilRet::BUFFER_TOO_SMALL);
    }
    std::memcpy(pub, oct + 1, kPointLen);
    *pubLen = kPointLen;

    if (*privLen < kScalarLen) {
        *privLen = kScalarLen;
        return code(UtilRet::BUFFER_TOO_SMALL);
    }
    BIGNUM *d = nullptr;
    // OpenSSL allocates the returned bignum, and dOwn frees it on every path that follows.
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    Own<BIGNUM> dOwn(d);
    // BN_bn2binpad left-pads with zeros to exactly kScalarLen bytes and returns -1 when the scalar
    // does not fit.
    if (BN_bn2binpad(d, priv, static_cast<int>(kScalarLen)) != static_cast<int>(kScalarLen))
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    *privLen = kScalarLen;
    return code(UtilRet::OK);
}

// Hashes the identifier and message with SM3 through digest-sign, then converts the DER signature
// to fixed-length r followed by s.
extern "C" uint32_t CommUtil_sm2_signature(const unsigned char *priv, uint64_t privLen, const unsigned char *id,
                                           uint64_t idLen, const unsigned char *msg, uint64_t msgLen,
                                           unsigned char *sig, uint64_t *sigLen)
{
    if (priv == nullptr || privLen != kScalarLen || msg == nullptr || msgLen == 0 || sigLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    // The size is answered before the key is built, since the signature length is fixed at
    // kSigLen.
    if (auto done = pk::sizeAnswer(sig, sigLen, kSigLen))
        return *done;
    Sm2Key k;
    if (const UtilRet rc = k.fromPrivate(priv); rc != UtilRet::OK)
        return code(rc);
    DigestCtx dc;
    if (const UtilRet rc = dc.init(k.key.get(), id, idLen, true); rc != UtilRet::OK)
        return code(rc);
    if (EVP_DigestSignUpdate(dc.mctx.get(), msg, msgLen) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    // derLen passes the capacity, and DigestSignFinal replaces it with the DER length actually
    // written.
    unsigned char der[80];
    size_t derLen = sizeof der;
    unsigned char rs[kSigLen];
    if (EVP_DigestSignFinal(dc.mctx.get(), der, &derLen) != 1 || !pk::sigFromDer(der, derLen, rs))
        return code(UtilRet::CRYPTO_FINAL_FAIL);
    // The whole caller buffer is zeroed first, so any bytes past kSigLen read as zero.
    std::memset(sig, 0, *sigLen);
    std::memcpy(sig, rs, kSigLen);
    *sigLen = kSigLen;
    return code(UtilRet::OK);
}

// The signature is split into equal halves: a 64-byte signature gives 32-byte r and 32-byte s. An
// odd length is refused.
extern "C" uint32_t CommUtil_sm2_verify_signature(const unsigned char *pub, uint64_t pubLen,
                                                  const unsigned char *id, uint64_t idLen, const unsigned char *msg,
                                                  uint64_t msgLen, const unsigned char *sig, uint64_t sigLen)
{
    if (pub == nullptr || pubLen != kPointLen || msg == nullptr || msgLen == 0 || sig == nullptr || sigLen == 0 ||
        sigLen % 2 != 0)
        return code(UtilRet::ARGUMENTBAD);
    Sm2Key k;
    if (const UtilRet rc = k.fromPublic(pub); rc != UtilRet::OK)
        return code(rc);
    std::vector<unsigned char> der;
    // r and s are re-encoded as the DER signature OpenSSL verifies. A failed conversion is
    // reported as CRYPTO_INIT_FAIL.
    if (!pk::sigToDer(sig, sigLen / 2, sig + sigLen / 2, sigLen / 2, der))
        return code(UtilRet::CRYPTO_INIT_FAIL);
    DigestCtx dc;
    if (const UtilRet rc = dc.init(k.key.get(), id, idLen, false); rc != UtilRet::OK)
        return code(rc);
    if (EVP_DigestVerifyUpdate(dc.mctx.get(), msg, msgLen) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    // Any result other than 1 (a mismatch or an error) becomes CRYPTO_FINAL_FAIL.
    if (EVP_DigestVerifyFinal(dc.mctx.get(), der.data(), der.size()) != 1)
        return code(UtilRet::CRYPTO_FINAL_FAIL);
    return code(UtilRet::OK);
}

// Signs a ready 32-byte digest directly with EVP_PKEY_sign: no identifier is applied and no SM3
// hashing happens here, so digest must already be the value to sign.
extern "C" uint32_t CommUtil_sm2_signature_core(const unsigned char *priv, uint64_t privLen,
                                                const unsigned char *digest, uint64_t digestLen, unsigned char *sig,
                                                uint64_t *sigLen)
{
    if (priv == nullptr || privLen != kScalarLen || digest == nullptr || digestLen != kHashLen ||
        sigLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    if (auto done = pk::sizeAnswer(sig, sigLen, kSigLen))
        return *done;
    Sm2Key k;
    if (const UtilRet rc = k.fromPrivate(priv); rc != UtilRet::OK)
        return code(rc);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    unsigned char der[80];
    size_t derLen = sizeof der;
    if (EVP_PKEY_sign(ctx.get(), der, &derLen, digest, digestLen) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    unsigned char rs[kSigLen];
    if (!pk::sigFromDer(der, derLen, rs))
        return code(UtilRet::CRYPTO_FINAL_FAIL);
    std::memset(sig, 0, *sigLen);
    std::memcpy(sig, rs, kSigLen);
    *sigLen = kSigLen;
    return code(UtilRet::OK);
}

// Checks a signature over a ready 32-byte digest, with no identifier or hashing, after splitting r
// and s the same way as the message variant.
extern "C" uint32_t CommUtil_sm2_verify_signature_core(const unsigned char *pub, uint64_t pubLen,
                                                       const unsigned char *digest, uint64_t digestLen,
                                                       const unsigned char *sig, uint64_t sigLen)
{
    if (pub == nullptr || pubLen != kPointLen || digest == nullptr || digestLen != kHashLen || sig == nullptr ||
        sigLen == 0 || sigLen % 2 != 0)
        return code(UtilRet::ARGUMENTBAD);
    Sm2Key k;
    if (const UtilRet rc = k.fromPublic(pub); rc != UtilRet::OK)
        return code(rc);
    std::vector<unsigned char> der;
    if (!pk::sigToDer(sig, sigLen / 2, sig + sigLen / 2, sigLen / 2, der))
        return code(UtilRet::CRYPTO_INIT_FAIL);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, digestLen) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    return code(UtilRet::OK);
}

// Encrypts with the library's SM2 cipher, which produces DER, then parses it and flattens it into
// C1x, C1y, C3, C2.
extern "C" uint32_t CommUtil_sm2_encrypt(const unsigned char *pub, uint64_t pubLen, const unsigned char *msg,
                                         uint64_t msgLen, unsigned char *out, uint64_t *outLen)
{
    if (pub == nullptr || pubLen != kPointLen || msg == nullptr || msgLen == 0 || outLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    Sm2Key k;
    if (const UtilRet rc = k.fromPublic(pub); rc != UtilRet::OK)
        return code(rc);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.key.get(), nullptr));
    // The first call, with a null output, only gives a size bound. The second writes the
    // ciphertext and sets derLen to its actual length.
    size_t derLen = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &derLen, msg, msgLen) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    std::vector<unsigned char> der(derLen);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &derLen, msg, msgLen) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);

    const unsigned char *p = der.data();
    // d2i advances p. It reads at most derLen bytes of the freshly written DER.
    std::unique_ptr<SM2_Inner_Ciphertext, CipherFree> c(
        d2i_SM2_Inner_Ciphertext(nullptr, &p, static_cast<long>(derLen)));
    if (!c)
        return code(UtilRet::HOST_MEMORY);
    const uint64_t c3Len = static_cast<uint64_t>(ASN1_STRING_length(c->C3));
    const uint64_t c2Len = static_cast<uint64_t>(ASN1_STRING_length(c->C2));
    // C3 must be a 32-byte hash and C2 as long as the message, otherwise the fixed layout below
    // would be wrong.
    if (c3Len != kHashLen || c2Len != msgLen)
        return code(UtilRet::HOST_MEMORY);
    // With SM2's 64-byte point, a 16-byte message gives 64 + 32 + 16 = 112 bytes.
    const uint64_t size = kPointLen + c3Len + c2Len;
    // The size is only known after encrypting, so a size query also runs a full encryption.
    if (auto done = pk::sizeAnswer(out, outLen, size))
        return *done;
    std::memset(out, 0, *outLen);
    constexpr int half = static_cast<int>(kScalarLen);
    // Each coordinate is padded to kScalarLen bytes, because the DER integers may have lost
    // leading zeros. x goes first and y follows at kScalarLen.
    if (BN_bn2binpad(c->C1x, out, half) != half || BN_bn2binpad(c->C1y, out + kScalarLen, half) != half)
        return code(UtilRet::HOST_MEMORY);
    std::memcpy(out + kPointLen, ASN1_STRING_get0_data(c->C3), c3Len);
    std::memcpy(out + kCipherOverhead, ASN1_STRING_get0_data(c->C2), c2Len);
    *outLen = size;
    return code(UtilRet::OK);
}

// Takes the flat C1x, C1y, C3, C2 input, rebuilds the DER the library expects and decrypts it into
// a plaintext of inLen - kCipherOverhead bytes.
extern "C" uint32_t CommUtil_sm2_decrypt(const unsigned char *priv, uint64_t privLen, const unsigned char *in,
                                         uint64_t inLen, unsigned char *out, uint64_t *outLen)
{
    // The input must at least hold C1 and C3. C2's length must fit in an int for
    // ASN1_OCTET_STRING_set.
    if (priv == nullptr || privLen != kScalarLen || in == nullptr || inLen < kCipherOverhead || outLen == nullptr ||
        inLen - kCipherOverhead > static_cast<uint64_t>(INT32_MAX))
        return code(UtilRet::ARGUMENTBAD);
    // For example, a 112-byte input gives a 112 - 96 = 16-byte message.
    const uint64_t msgLen = inLen - kCipherOverhead;
    Sm2Key k;
    if (const UtilRet rc = k.fromPrivate(priv); rc != UtilRet::OK)
        return code(rc);

    // The input layout re-encoded as the DER the library decrypts.
    std::unique_ptr<SM2_Inner_Ciphertext, CipherFree> c(SM2_Inner_Ciphertext_new());
    // The fields allocated by SM2_Inner_Ciphertext_new are filled in place. C1 coordinates are
    // read as big-endian unsigned integers.
    if (!c || BN_bin2bn(in, static_cast<int>(kScalarLen), c->C1x) == nullptr ||
        BN_bin2bn(in + kScalarLen, static_cast<int>(kScalarLen), c->C1y) == nullptr ||
        ASN1_OCTET_STRING_set(c->C3, in + kPointLen, static_cast<int>(kHashLen)) != 1 ||
        ASN1_OCTET_STRING_set(c->C2, in + kCipherOverhead, static_cast<int>(msgLen)) != 1)
        return code(UtilRet::HOST_MEMORY);
    unsigned char *derBuf = nullptr;
    // With a null output pointer, i2d allocates the encoding. The der holder then frees it with
    // OPENSSL_free.
    const int derLen = i2d_SM2_Inner_Ciphertext(c.get(), &derBuf);
    if (derLen <= 0)
        return code(UtilRet::HOST_MEMORY);
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> der(derBuf, [](unsigned char *b) { OPENSSL_free(b); });

    // The size is answered from the input alone, before any decryption.
    if (auto done = pk::sizeAnswer(out, outLen, msgLen))
        return *done;
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.key.get(), nullptr));
    size_t room = 0;
    // room from the first call is an upper bound. The second call replaces it with the real
    // length, which must equal msgLen.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &room, der.get(), static_cast<size_t>(derLen)) != 1)
        return code(UtilRet::CRYPTO_INIT_FAIL);
    // The plaintext is usually a key: kept in wiped memory until copied out.
    pk::SecretBuf plain(room);
    if (plain.p == nullptr)
        return code(UtilRet::HOST_MEMORY);
    if (EVP_PKEY_decrypt(ctx.get(), plain.p, &room, der.get(), static_cast<size_t>(derLen)) != 1 ||
        room != msgLen)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    std::memcpy(out, plain.p, msgLen);
    *outLen = msgLen;
    return code(UtilRet::OK);
}
