/*
 * Computes message digests, HMACs, BLAKE2b and PBKDF2 for C callers, returning codes as uint32_t.
 * The digest and HMAC wrappers share one size convention: with out null, *outLen receives the
 * output size; otherwise *outLen must hold at least that size and then receives the bytes written.
 * OpenSSL contexts sit in unique_ptrs with the deleters below, so every early return frees them.
 * PBKDF2 calls a caller-supplied PRF repeatedly and keeps its intermediate blocks in SecretBuf
 * buffers that are cleansed before release.
 */
#include "CommUtil_Crypto.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <blake2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "CommUtil_CryptoAlg.h"
#include "CommUtil_Helper.h"
#include "CommUtil_Ret.h"

namespace
{

// Deleter that lets a unique_ptr free an EVP_MD_CTX on any return path.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};

// Size query first: for SHA256 with out null, *outLen becomes 32 and nothing is hashed. Empty
// input is allowed, with data null only when dataLen is 0.
uint32_t runDigest(CryptoDigest which, const unsigned char *data, uint64_t dataLen, unsigned char *out,
                   uint64_t *outLen)
{
    if (outLen == nullptr || (data == nullptr && dataLen != 0))
        return toU32(UtilRet::ARGUMENTBAD);
    const EVP_MD *md = CommUtil_Inner_Digest(which);
    if (md == nullptr)
        return toU32(UtilRet::NOT_SUPPORTED);
    const uint64_t size = static_cast<uint64_t>(EVP_MD_get_size(md));
    if (out == nullptr) {
        *outLen = size;
        return toU32(UtilRet::OK);
    }
    if (*outLen < size)
        return toU32(UtilRet::BUFFER_TOO_SMALL);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    // The update is skipped for empty input, so a null data pointer never reaches OpenSSL.
    if (dataLen != 0 && EVP_DigestUpdate(ctx.get(), data, dataLen) != 1)
        return toU32(UtilRet::CRYPTO_UPDATE_FAIL);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1)
        return toU32(UtilRet::CRYPTO_FINAL_FAIL);
    *outLen = n;
    return toU32(UtilRet::OK);
}

// The output size comes from the caller, not from OpenSSL; the wrappers pass 20, 32 or 64. Unlike
// runDigest, an empty message is rejected. Because the size check comes before the HMAC fetch, a
// size query succeeds even where HMAC is unavailable.
uint32_t runHmac(const char *digest, uint64_t size, const unsigned char *key, uint64_t keyLen,
                 const unsigned char *msg, uint64_t msgLen, unsigned char *out, uint64_t *outLen)
{
    if (msg == nullptr || msgLen == 0 || outLen == nullptr || (key == nullptr && keyLen != 0))
        return toU32(UtilRet::ARGUMENTBAD);
    if (out == nullptr) {
        *outLen = size;
        return toU32(UtilRet::OK);
    }
    if (*outLen < size)
        return toU32(UtilRet::BUFFER_TOO_SMALL);
    EVP_MAC *hmac = CommUtil_Inner_Hmac();
    if (hmac == nullptr)
        return toU32(UtilRet::NOT_SUPPORTED);

    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac));
    if (!ctx)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    // A buffer size of 0 makes OpenSSL take the digest name's length from its terminating NUL.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is a valid HMAC key; OpenSSL wants a pointer for it all the same.
    static const unsigned char kNoKey = 0;
    if (EVP_MAC_init(ctx.get(), key != nullptr ? key : &kNoKey, keyLen, params) != 1)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    if (EVP_MAC_update(ctx.get(), msg, msgLen) != 1)
        return toU32(UtilRet::CRYPTO_UPDATE_FAIL);
    size_t n = 0;
    // *outLen is the capacity of out, already checked to be at least size.
    if (EVP_MAC_final(ctx.get(), out, &n, *outLen) != 1)
        return toU32(UtilRet::CRYPTO_FINAL_FAIL);
    *outLen = n;
    return toU32(UtilRet::OK);
}

// Working memory that is wiped before it is released: PBKDF2 blocks are key material.
struct SecretBuf {
    unsigned char *p;
    size_t n;
    // At least one byte is allocated, so a zero length still yields a non-null pointer. The
    // allocation check in pbkdf2 then fails only on real exhaustion; calloc also zeroes the
    // buffer.
    explicit SecretBuf(size_t len) : p(static_cast<unsigned char *>(std::calloc(len ? len : 1, 1))), n(len) {}
    ~SecretBuf()
    {
        // Only n bytes are cleansed; for n of 0 that is none, and the extra byte was never
        // written.
        if (p != nullptr)
            OPENSSL_cleanse(p, n);
        std::free(p);
    }
    SecretBuf(const SecretBuf &) = delete;
    SecretBuf &operator=(const SecretBuf &) = delete;
};

} // namespace

extern "C" uint32_t CommUtil_sha1(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                                  uint64_t *outLen)
{
    return runDigest(CryptoDigest::SHA1, data, dataLen, out, outLen);
}

extern "C" uint32_t CommUtil_sha256(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                                    uint64_t *outLen)
{
    return runDigest(CryptoDigest::SHA256, data, dataLen, out, outLen);
}

extern "C" uint32_t CommUtil_sha512(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                                    uint64_t *outLen)
{
    return runDigest(CryptoDigest::SHA512, data, dataLen, out, outLen);
}

extern "C" uint32_t CommUtil_ripemd160(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                                       uint64_t *outLen)
{
    return runDigest(CryptoDigest::RIPEMD160, data, dataLen, out, outLen);
}

extern "C" uint32_t CommUtil_sm3(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                                 uint64_t *outLen)
{
    return runDigest(CryptoDigest::SM3, data, dataLen, out, outLen);
}

extern "C" uint32_t CommUtil_hmac_sha1(const unsigned char *key, uint64_t keyLen, const unsigned char *msg,
                                       uint64_t msgLen, unsigned char *out, uint64_t *outLen)
{
    return runHmac("SHA1", 20, key, keyLen, msg, msgLen, out, outLen);
}

extern "C" uint32_t CommUtil_hmac_sha256(const unsigned char *key, uint64_t keyLen, const unsigned char *msg,
                                         uint64_t msgLen, unsigned char *out, uint64_t *outLen)
{
    return runHmac("SHA256", 32, key, keyLen, msg, msgLen, out, outLen);
}

extern "C" uint32_t CommUtil_hmac_sha512(const unsigned char *key, uint64_t keyLen, const unsigned char *msg,
                                         uint64_t msgLen, unsigned char *out, uint64_t *outLen)
{
    return runHmac("SHA512", 64, key, keyLen, msg, msgLen, out, outLen);
}

extern "C" uint32_t CommUtil_blake2b(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                                     uint64_t digestLen)
{
    // There is no size query here: digestLen must lie between 1 and BLAKE2B_OUTBYTES. With out
    // null, the digest is computed and discarded.
    if (data == nullptr || dataLen == 0 || digestLen == 0 || digestLen > BLAKE2B_OUTBYTES)
        return toU32(UtilRet::ARGUMENTBAD);
    unsigned char digest[BLAKE2B_OUTBYTES];
    // A null key with a key length of 0 gives plain, unkeyed BLAKE2b.
    if (blake2b(digest, data, nullptr, digestLen, dataLen, 0) != 0)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    if (out != nullptr)
        std::memcpy(out, digest, digestLen);
    return toU32(UtilRet::OK);
}

// Derives the key by the PBKDF2 scheme. prfLen is the PRF's output size, and the password serves
// as the PRF key for every call.
extern "C" uint32_t CommUtil_pbkdf2(CommUtil_PRF prf, uint64_t prfLen, const unsigned char *password,
                                    uint64_t passwordLen, const unsigned char *salt, uint64_t saltLen,
                                    uint32_t iterations, uint64_t bits, unsigned char *out, uint64_t *outLen)
{
    if (prf == nullptr || prfLen == 0 || password == nullptr || passwordLen == 0 || iterations == 0 ||
        bits == 0 || out == nullptr || outLen == nullptr || (salt == nullptr && saltLen != 0))
        return toU32(UtilRet::ARGUMENTBAD);
    // Bits are rounded up to whole bytes: 100 bits gives 12 + 1 = 13 bytes.
    const uint64_t keyLen = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    // Unlike the digests, out is required, and a buffer that is too small reports the size it
    // needs.
    if (*outLen < keyLen) {
        *outLen = keyLen;
        return toU32(UtilRet::BUFFER_TOO_SMALL);
    }
    // The block number is 32 bits wide (RFC 8018, 5.2 step 1).
    const uint64_t blocks = keyLen / prfLen + (keyLen % prfLen != 0 ? 1 : 0);
    // Worked example: a keyLen of 64 with a prfLen of 20 gives 3 + 1 = 4 blocks. The size checks
    // keep the size_t casts below from truncating and saltLen + 4 from overflowing.
    if (blocks > 0xFFFFFFFFu || saltLen > SIZE_MAX - 4 || prfLen > SIZE_MAX)
        return toU32(UtilRet::ARGUMENTBAD);

    // msg holds the salt followed by a 4-byte block index.
    SecretBuf msg(static_cast<size_t>(saltLen) + 4);
    SecretBuf u(static_cast<size_t>(prfLen));
    SecretBuf prev(static_cast<size_t>(prfLen));
    SecretBuf t(static_cast<size_t>(prfLen));
    if (msg.p == nullptr || u.p == nullptr || prev.p == nullptr || t.p == nullptr)
        return toU32(UtilRet::HOST_MEMORY);
    if (saltLen != 0)
        std::memcpy(msg.p, salt, static_cast<size_t>(saltLen));

    // The PRF must fill exactly prfLen bytes, or the XOR would mix in bytes it never wrote.
    auto callPrf = [&](const unsigned char *m, uint64_t mLen, unsigned char *dst) -> uint32_t {
        // produced goes in as the capacity of dst and must come back unchanged. A nonzero PRF code
        // is passed through as it is.
        uint64_t produced = prfLen;
        const uint32_t rc = prf(password, passwordLen, m, mLen, dst, &produced);
        if (rc != 0)
            return rc;
        return produced == prfLen ? toU32(UtilRet::OK) : toU32(UtilRet::ARGUMENTBAD);
    };

    const uint64_t room = *outLen;
    uint64_t written = 0;
    // A failing PRF leaves no partial key behind.
    auto fail = [&](uint32_t rc) {
        // Only the blocks already copied to out are wiped; the SecretBufs wipe the rest.
        OPENSSL_cleanse(out, static_cast<size_t>(written));
        return rc;
    };
    for (uint64_t i = 1; i <= blocks; ++i) {
        // The block index is written big-endian after the salt: for i = 1 the bytes are 00 00 00
        // 01.
        unsigned char *num = msg.p + saltLen;
        num[0] = static_cast<unsigned char>(i >> 24);
        num[1] = static_cast<unsigned char>(i >> 16);
        num[2] = static_cast<unsigned char>(i >> 8);
        num[3] = static_cast<unsigned char>(i);
        uint32_t rc = callPrf(msg.p, saltLen + 4, u.p);
        if (rc != 0)
            return fail(rc);
        // T starts as U1, and each later U_j = PRF(U_{j-1}) is XORed into it.
        std::memcpy(t.p, u.p, static_cast<size_t>(prfLen));
        for (uint64_t j = 2; j <= iterations; ++j) {
            // The previous U is copied aside because the PRF writes its new output into u.p.
            std::memcpy(prev.p, u.p, static_cast<size_t>(prfLen));
            rc = callPrf(prev.p, prfLen, u.p);
            if (rc != 0)
                return fail(rc);
            uint64_t xorLen = prfLen;
            // The XOR runs in place, with t.p as both an input and the output.
            rc = CommUtil_XorData(t.p, prfLen, u.p, prfLen, t.p, &xorLen);
            if (rc != 0)
                return fail(rc);
        }
        // The last block is cut to the remaining room: with a room of 40 and a prfLen of 32, the
        // first block takes 32 bytes and the second takes 8.
        const uint64_t take = room - written < prfLen ? room - written : prfLen;
        std::memcpy(out + written, t.p, static_cast<size_t>(take));
        written += take;
    }
    return toU32(UtilRet::OK);
}
