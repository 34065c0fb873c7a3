// RSA on a raw modulus and private exponent (no CRT parameters), public
// exponent 65537, over OpenSSL 3 EVP keys built from the numbers.
#include "CommUtil_PubKey.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "CommUtil_Crypto.h"
#include "CommUtil_CryptoAlg.h"
#include "CommUtil_PubKeyKit.h"

using pk::code;
using pk::Own;

namespace
{

// modulusOk accepts only lengths that are whole multiples of this many bytes. For example, a
// 256-byte (2048-bit) modulus passes and a 200-byte one is refused as a bad argument.
constexpr uint64_t kModulusUnit = 128;
// Signatures are built in a block of this size: a longer modulus is refused.
constexpr uint64_t kSigBlock = 256;
// Callers never pass e: rsaKey writes this value into every key, public or private, so all keys
// here share it.
constexpr unsigned long kPublicExponent = 65537;
// PKCS#1 v1.5 encryption padding takes at least 11 bytes of each block. With a 256-byte modulus,
// each block carries at most 245 message bytes.
constexpr uint64_t kPkcs1Overhead = 11;

// Refuses a null or empty modulus and any length that is not a whole number of kModulusUnit bytes.
bool modulusOk(const unsigned char *n, uint64_t nLen)
{
    return n != nullptr && nLen != 0 && nLen % kModulusUnit == 0;
}

// The private exponent must come padded to exactly the modulus length, so a short d with its
// leading zeros dropped is refused.
bool privateOk(const unsigned char *n, uint64_t nLen, const unsigned char *d, uint64_t dLen)
{
    return modulusOk(n, nLen) && d != nullptr && dLen == nLen;
}

// The key from n, 65537 and, for the private operations, d. A modulus with
// a zero first byte is not a key of its length: refused with the set-up code.
UtilRet rsaKey(const unsigned char *n, uint64_t nLen, const unsigned char *d, uint64_t dLen, Own<EVP_PKEY> &key)
{
    // The modulus is read as big-endian unsigned bytes. The length goes to OpenSSL as an int.
    Own<BIGNUM> bn(BN_bin2bn(n, static_cast<int>(nLen), nullptr));
    Own<BIGNUM> be(BN_new());
    Own<BIGNUM> bd;
    if (!bn || !be || BN_set_word(be.get(), kPublicExponent) != 1)
        return UtilRet::CRYPTO_INIT_FAIL;
    // BN_num_bytes counts only significant bytes. A 256-byte buffer starting with 0x00 counts as
    // 255 and fails this test.
    if (static_cast<uint64_t>(BN_num_bytes(bn.get())) != nLen)
        return UtilRet::CRYPTO_INIT_FAIL;
    // A null d selects a public-only key: no d is pushed, and the key is later built with
    // EVP_PKEY_PUBLIC_KEY.
    if (d != nullptr) {
        // d is held in a bignum from OpenSSL's secure allocator. A d whose bytes are all zero is
        // refused with the set-up code.
        bd.reset(BN_secure_new());
        if (!bd || BN_bin2bn(d, static_cast<int>(dLen), bd.get()) == nullptr || BN_is_zero(bd.get()))
            return UtilRet::CRYPTO_INIT_FAIL;
    }
    // The builder collects n, e and, only when d was given, d, and turns them into the parameter
    // list that EVP_PKEY_fromdata reads.
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1 ||
        (bd && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get()) != 1))
        return UtilRet::CRYPTO_INIT_FAIL;
    Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    // The context is created by algorithm name in the default library context, so the key comes
    // from whichever provider serves RSA.
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return UtilRet::CRYPTO_INIT_FAIL;
    EVP_PKEY *k = nullptr;
    // The selection must match the pushed parameters: a key pair when d is present, otherwise only
    // the public key.
    if (EVP_PKEY_fromdata(ctx.get(), &k, bd ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return UtilRet::CRYPTO_INIT_FAIL;
    // key is replaced only here, after every step succeeded. On any failure the caller's key
    // holder is left as it was.
    key.reset(k);
    return UtilRet::OK;
}

// A context for one operation with its padding and, for signatures, SHA-256.
using InitFn = int (*)(EVP_PKEY_CTX *);
// init is one of the EVP_PKEY_*_init functions. The padding can only be set once the context is
// initialised for an operation, so the order here is required. Setting SHA-256 as the signature
// digest makes PKCS#1 signing wrap the 32-byte digest in its DigestInfo.
UtilRet opContext(EVP_PKEY *key, InitFn init, int padding, bool sha256, Own<EVP_PKEY_CTX> &ctx)
{
    ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        return UtilRet::CRYPTO_INIT_FAIL;
    if (sha256 && EVP_PKEY_CTX_set_signature_md(ctx.get(), CommUtil_Inner_Digest(CryptoDigest::SHA256)) != 1)
        return UtilRet::CRYPTO_INIT_FAIL;
    return UtilRet::OK;
}

// len passes the capacity of digest, 32 bytes. A nonzero code from CommUtil_sha256 is handed back
// to the caller unchanged.
uint32_t sha256(const unsigned char *data, uint64_t dataLen, unsigned char digest[32])
{
    uint64_t len = 32;
    return CommUtil_sha256(data, dataLen, digest, &len);
}

} // namespace

// Signs the SHA-256 of data with PKCS#1 v1.5 padding. The signature is exactly nLen bytes.
extern "C" uint32_t CommUtil_rsa_private_sig(const unsigned char *n, uint64_t nLen, const unsigned char *d,
                                             uint64_t dLen, const unsigned char *data, uint64_t dataLen,
                                             unsigned char *sig, uint64_t *sigLen)
{
    // Together with the 128-byte unit, the kSigBlock limit lets only 128- and 256-byte moduli
    // through. sig must be non-null even when the caller is only asking for the size.
    if (!privateOk(n, nLen, d, dLen) || nLen > kSigBlock || data == nullptr || dataLen == 0 || sig == nullptr ||
        sigLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    // Size query: when the buffer is too small, the needed length (nLen) is written back before
    // any hashing or key work is done.
    if (*sigLen < nLen) {
        *sigLen = nLen;
        return code(UtilRet::BUFFER_TOO_SMALL);
    }
    unsigned char digest[32];
    if (const uint32_t rc = sha256(data, dataLen, digest); rc != 0)
        return rc;
    Own<EVP_PKEY> key;
    if (const UtilRet rc = rsaKey(n, nLen, d, dLen, key); rc != UtilRet::OK)
        return code(rc);
    Own<EVP_PKEY_CTX> ctx;
    if (const UtilRet rc = opContext(key.get(), EVP_PKEY_sign_init, RSA_PKCS1_PADDING, true, ctx);
        rc != UtilRet::OK)
        return code(rc);
    // The signature first goes to this fixed 256-byte stack block. len starts as its capacity, and
    // EVP_PKEY_sign replaces it with the length it wrote, which must equal nLen.
    unsigned char block[kSigBlock];
    size_t len = sizeof block;
    if (EVP_PKEY_sign(ctx.get(), block, &len, digest, sizeof digest) != 1 || len != nLen)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    // sig is written only after signing succeeded, so a failed call leaves the caller's buffer
    // untouched.
    std::memcpy(sig, block, len);
    *sigLen = len;
    return code(UtilRet::OK);
}

// sigLen is not compared with nLen here. EVP_PKEY_verify judges it, and any result other than 1 (a
// mismatch or an error) becomes CRYPTO_UPDATE_FAIL.
extern "C" uint32_t CommUtil_rsa_public_verify(const unsigned char *n, uint64_t nLen, const unsigned char *data,
                                               uint64_t dataLen, const unsigned char *sig, uint64_t sigLen)
{
    if (!modulusOk(n, nLen) || data == nullptr || dataLen == 0 || sig == nullptr || sigLen == 0)
        return code(UtilRet::ARGUMENTBAD);
    unsigned char digest[32];
    if (const uint32_t rc = sha256(data, dataLen, digest); rc != 0)
        return rc;
    Own<EVP_PKEY> key;
    if (const UtilRet rc = rsaKey(n, nLen, nullptr, 0, key); rc != UtilRet::OK)
        return code(rc);
    Own<EVP_PKEY_CTX> ctx;
    if (const UtilRet rc = opContext(key.get(), EVP_PKEY_verify_init, RSA_PKCS1_PADDING, true, ctx);
        rc != UtilRet::OK)
        return code(rc);
    if (EVP_PKEY_verify(ctx.get(), sig, sigLen, digest, sizeof digest) != 1)
        return code(UtilRet::CRYPTO_UPDATE_FAIL);
    return code(UtilRet::OK);
}

// Splits the input into chunks, encrypts each one as a separate RSA block and concatenates the
// k-byte results. Only PKCS#1 v1.5 padding and no padding are accepted.
extern "C" uint32_t CommUtil_Inner_rsa_public_encrypt(int padding, const unsigned char *n, uint64_t nLen,
                                                      const unsigned char *in, uint64_t inLen, unsigned char *out,
                                                      uint64_t *outLen)
{
    if ((padding != RSA_PKCS1_PADDING && padding != RSA_NO_PADDING) || !modulusOk(n, nLen) || in == nullptr ||
        inLen == 0 || outLen == nullptr)
        return code(UtilRet::ARGUMENTBAD);
    const uint64_t k = nLen;
    // f is the number of message bytes per block. With k = 128 and PKCS#1, f = 117, so 300 input
    // bytes make (300 + 116) / 117 = 3 blocks, the last carrying 300 - 234 = 66 bytes, and 384
    // output bytes.
    const uint64_t f = padding == RSA_PKCS1_PADDING ? k - kPkcs1Overhead : k;
    // Without padding, each block must be exactly one modulus long. For example, 256 bytes with k
    // = 128 makes 2 blocks, while 200 bytes is refused.
    if (padding == RSA_NO_PADDING && inLen % k != 0)
        return code(UtilRet::ARGUMENTBAD);
    const uint64_t blocks = (inLen + f - 1) / f;
    // Guards the blocks * k product used for the output size against wrapping.
    if (blocks > UINT64_MAX / k)
        return code(UtilRet::ARGUMENTBAD);
    // When pk::sizeAnswer yields a code for this out, outLen and needed size, that code is
    // returned before any key is built.
    if (auto done = pk::sizeAnswer(out, outLen, blocks * k))
        return *done;

    Own<EVP_PKEY> key;
    if (const UtilRet rc = rsaKey(n, nLen, nullptr, 0, key); rc != UtilRet::OK)
        return code(rc);
    Own<EVP_PKEY_CTX> ctx;
    if (const UtilRet rc = opContext(key.get(), EVP_PKEY_encrypt_init, padding, false, ctx); rc != UtilRet::OK)
        return code(rc);
    // Block b reads its chunk at b * f and writes its ciphertext at b * k. Only the last chunk can
    // be shorter than f.
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t pos = b * f;
        const uint64_t take = inLen - pos < f ? inLen - pos : f;
        size_t len = k;
        // Each block must produce exactly k bytes. On failure the whole output region is wiped so
        // no partial ciphertext is left, and *outLen is not updated.
        if (EVP_PKEY_encrypt(ctx.get(), out + b * k, &len, in + pos, take) != 1 || len != k) {
            OPENSSL_cleanse(out, blocks * k);
            return code(UtilRet::CRYPTO_UPDATE_FAIL);
        }
    }
    *outLen = blocks * k;
    return code(UtilRet::OK);
}

// Reverses the blocked encryption: the input must be a whole number of modulus-length blocks, each
// decrypted on its own, and the plaintexts are joined.
extern "C" uint32_t CommUtil_Inner_rsa_private_decrypt(int padding, const unsigned char *n, uint64_t nLen,
                                                       const unsigned char *d, uint64_t dLen,
                                                       const unsigned char *in, uint64_t inLen, unsigned char *out,
                                                       uint64_t *outLen)
{
    if ((padding != RSA_PKCS1_PADDING && padding != RSA_NO_PADDING) || !privateOk(n, nLen, d, dLen) ||
        in == nullptr || inLen == 0 || outLen == nullptr || inLen % nLen != 0)
        return code(UtilRet::ARGUMENTBAD);
    const uint64_t k = nLen;
    Own<EVP_PKEY> key;
    if (const UtilRet rc = rsaKey(n, nLen, d, dLen, key); rc != UtilRet::OK)
        return code(rc);
    Own<EVP_PKEY_CTX> ctx;
    if (const UtilRet rc = opContext(key.get(), EVP_PKEY_decrypt_init, padding, false, ctx); rc != UtilRet::OK)
        return code(rc);

    // The message is secret: it is gathered in wiped working memory.
    pk::SecretBuf msg(static_cast<size_t>(inLen));
    // inLen bytes are always enough, because each block yields at most k bytes (checked below), so
    // the sum cannot exceed inLen.
    if (msg.p == nullptr)
        return code(UtilRet::HOST_MEMORY);
    uint64_t msgLen = 0;
    for (uint64_t pos = 0; pos < inLen; pos += k) {
        size_t len = k;
        // len starts as the capacity of one block. With PKCS#1, a block's plaintext may be
        // shorter, so the next block is appended right after the bytes actually produced.
        if (EVP_PKEY_decrypt(ctx.get(), msg.p + msgLen, &len, in + pos, k) != 1 || len > k)
            return code(UtilRet::CRYPTO_UPDATE_FAIL);
        msgLen += len;
    }
    // The plaintext length is only known after decrypting everything, so even a size query runs
    // the whole decryption.
    if (auto done = pk::sizeAnswer(out, outLen, msgLen))
        return *done;
    std::memcpy(out, msg.p, msgLen);
    *outLen = msgLen;
    return code(UtilRet::OK);
}

// Raw RSA: the input must be a multiple of the modulus length.
extern "C" uint32_t CommUtil_rsa_public_encrypt(const unsigned char *n, uint64_t nLen, const unsigned char *in,
                                                uint64_t inLen, unsigned char *out, uint64_t *outLen)
{
    return CommUtil_Inner_rsa_public_encrypt(RSA_NO_PADDING, n, nLen, in, inLen, out, outLen);
}

// PKCS#1 v1.5 encryption, in chunks of up to nLen - 11 bytes.
extern "C" uint32_t CommUtil_rsa_public_encrypt_padding(const unsigned char *n, uint64_t nLen,
                                                        const unsigned char *in, uint64_t inLen, unsigned char *out,
                                                        uint64_t *outLen)
{
    return CommUtil_Inner_rsa_public_encrypt(RSA_PKCS1_PADDING, n, nLen, in, inLen, out, outLen);
}

// Raw RSA decryption, with each block's output kept at full modulus length.
extern "C" uint32_t CommUtil_rsa_private_decrypt(const unsigned char *n, uint64_t nLen, const unsigned char *d,
                                                 uint64_t dLen, const unsigned char *in, uint64_t inLen,
                                                 unsigned char *out, uint64_t *outLen)
{
    return CommUtil_Inner_rsa_private_decrypt(RSA_NO_PADDING, n, nLen, d, dLen, in, inLen, out, outLen);
}

// PKCS#1 v1.5 decryption: padding is stripped from each block before the results are joined.
extern "C" uint32_t CommUtil_rsa_private_decrypt_padding(const unsigned char *n, uint64_t nLen,
                                                         const unsigned char *d, uint64_t dLen,
                                                         const unsigned char *in, uint64_t inLen, unsigned char *out,
                                                         uint64_t *outLen)
{
    return CommUtil_Inner_rsa_private_decrypt(RSA_PKCS1_PADDING, n, nLen, d, dLen, in, inLen, out, outLen);
}
