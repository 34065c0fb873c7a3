/*
 * Runs the fixed-key cipher wrappers, a DES MAC and a keyed SM4-CBC object over OpenSSL EVP. Each
 * public wrapper passes its cipher id to runCipher, which checks the arguments and output room
 * through roomNeeded, builds a fresh context and hands it to runThrough. runThrough feeds the
 * input in int-sized pieces and wipes any partial output on failure. desMac chains single-DES CBC
 * through a small buffer and finishes with two ECB blocks under the other key parts.
 * CommUtil_KeyedSm4Cbc::run keeps one decrypting and one encrypting context while the key stays
 * the same, resets only the IV on each call, and falls back to the one-shot CommUtil_sm4_cbc when
 * its mutex is busy.
 */
#include "CommUtil_Crypto.h"
#include "CommUtil_KeyedCipher.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "CommUtil_CryptoAlg.h"
#include "CommUtil_Ret.h"

namespace
{

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths: longer inputs go through in pieces of whole blocks.
constexpr uint64_t kChunk = 1u << 30;

// Room the output needs for inLen bytes (see CommUtil_Crypto.h); false when
// that overflows.
bool roomNeeded(const EVP_CIPHER *cipher, uint64_t inLen, bool pad, bool enc, uint64_t *need)
{
    const uint64_t block = static_cast<uint64_t>(EVP_CIPHER_get_block_size(cipher));
    // Padding adds 1 to block bytes; everything else yields at most the input.
    *need = inLen;
    // Only padded encryption with a real block size grows the output. With block 16, inLen 30
    // gives (1+1)*16 = 32 and inLen 32 gives (2+1)*16 = 48. OFB and CFB report block size 1, so
    // for them need stays inLen.
    if (enc && pad && block > 1) {
        // Rounding up adds at most one block, so an inLen at or below UINT64_MAX - block keeps the
        // product in range.
        if (inLen > UINT64_MAX - block)
            return false;
        *need = (inLen / block + 1) * block;
    }
    return true;
}

// Runs the whole input through a context that has its key and IV. Every path
// but success wipes what it wrote, so a failed decryption leaves no partial
// plaintext.
uint32_t runThrough(EVP_CIPHER_CTX *ctx, const unsigned char *in, uint64_t inLen, unsigned char *out,
                    uint64_t *outLen)
{
    // A fresh context never emits more than it was given over its updates.
    uint64_t done = 0;
    // kChunk fits in an int and is a multiple of every block size here, so each piece is a whole
    // number of blocks.
    for (uint64_t off = 0; off < inLen;) {
        const uint64_t piece = inLen - off < kChunk ? inLen - off : kChunk;
        int n = 0;
        if (EVP_CipherUpdate(ctx, out + done, &n, in + off, static_cast<int>(piece)) != 1) {
            // Only the done bytes already written are wiped; the rest of out was never touched.
            OPENSSL_cleanse(out, done);
            return toU32(UtilRet::CRYPTO_UPDATE_FAIL);
        }
        done += static_cast<uint64_t>(n);
        off += piece;
    }
    // The final block goes through a local buffer and is copied only when it fits.
    unsigned char tail[EVP_MAX_BLOCK_LENGTH];
    int t = 0;
    // The final block goes to tail first because the room left in out may be smaller than a whole
    // block.
    if (EVP_CipherFinal_ex(ctx, tail, &t) != 1) {
        OPENSSL_cleanse(out, done);
        OPENSSL_cleanse(tail, sizeof(tail));
        return toU32(UtilRet::CRYPTO_FINAL_FAIL);
    }
    // The subtraction relies on the callers' room check, which keeps done at or below *outLen.
    if (t < 0 || static_cast<uint64_t>(t) > *outLen - done) {
        OPENSSL_cleanse(out, done);
        OPENSSL_cleanse(tail, sizeof(tail));
        return toU32(UtilRet::BUFFER_TOO_SMALL);
    }
    std::memcpy(out + done, tail, static_cast<size_t>(t));
    OPENSSL_cleanse(tail, sizeof(tail));
    *outLen = done + static_cast<uint64_t>(t);
    return toU32(UtilRet::OK);
}

// Runs the whole input through one new cipher context.
uint32_t runCipher(CryptoCipher which, bool hasIv, const unsigned char *key, const unsigned char *iv,
                   const unsigned char *in, uint64_t inLen, unsigned char *out, uint64_t *outLen, int padding,
                   int encrypt)
{
    // An empty input is rejected. The IV is required only when hasIv is set; the ECB wrappers pass
    // false.
    if (key == nullptr || in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr ||
        (hasIv && iv == nullptr))
        return toU32(UtilRet::ARGUMENTBAD);
    // A nullptr here means the running OpenSSL lacks the algorithm.
    const EVP_CIPHER *cipher = CommUtil_Inner_Cipher(which);
    if (cipher == nullptr)
        return toU32(UtilRet::NOT_SUPPORTED);

    const bool enc = encrypt != 0;
    const bool pad = padding != 0;
    uint64_t need = 0;
    // Room is checked before any context exists, so a too-small buffer returns with nothing
    // written.
    if (!roomNeeded(cipher, inLen, pad, enc, &need))
        return toU32(UtilRet::ARGUMENTBAD);
    if (*outLen < need)
        return toU32(UtilRet::BUFFER_TOO_SMALL);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    // Padding is set after init, as EVP expects. The early returns free the context through
    // CipherCtx.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key, hasIv ? iv : nullptr, enc ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    return runThrough(ctx.get(), in, inLen, out, outLen);
}

// One 8-byte single-DES ECB block under an 8-byte key.
uint32_t desBlock(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *ecb, const unsigned char *key,
                  const unsigned char *in, unsigned char *out, bool enc)
{
    // Reuses the caller's context with a new key. Padding is off, so exactly 8 bytes must come out
    // of the update and none out of the final step; any other count is an error.
    int n = 0, t = 0;
    if (EVP_CipherInit_ex2(ctx, ecb, key, nullptr, enc ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    if (EVP_CipherUpdate(ctx, out, &n, in, 8) != 1 || n != 8)
        return toU32(UtilRet::CRYPTO_UPDATE_FAIL);
    if (EVP_CipherFinal_ex(ctx, out + n, &t) != 1 || t != 0)
        return toU32(UtilRet::CRYPTO_FINAL_FAIL);
    return toU32(UtilRet::OK);
}

// Example: with 16 data bytes, CBC under key bytes 0-7 gives two blocks. The second block is
// decrypted under bytes 8-15, and that result is encrypted under bytes 16-23 to give the MAC.
uint32_t desMac(const unsigned char *key, const unsigned char *iv, const unsigned char *data,
                uint64_t dataLen, unsigned char mac[8])
{
    const EVP_CIPHER *cbc = CommUtil_Inner_Cipher(CryptoCipher::DES_CBC);
    const EVP_CIPHER *ecb = CommUtil_Inner_Cipher(CryptoCipher::DES_ECB);
    if (cbc == nullptr || ecb == nullptr)
        return toU32(UtilRet::NOT_SUPPORTED);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    if (EVP_CipherInit_ex2(ctx.get(), cbc, key, iv, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return toU32(UtilRet::CRYPTO_INIT_FAIL);

    // Only the last ciphertext block matters: run the chain through a small
    // buffer instead of a copy of the whole input.
    constexpr int kPiece = 4096;
    // Holds the output of one piece plus the block slack EVP may add.
    unsigned char buf[kPiece + EVP_MAX_BLOCK_LENGTH];
    unsigned char last[8] = {};
    for (uint64_t off = 0; off < dataLen;) {
        const int piece = dataLen - off < kPiece ? static_cast<int>(dataLen - off) : kPiece;
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), buf, &n, data + off, piece) != 1)
            return toU32(UtilRet::CRYPTO_UPDATE_FAIL);
        // kPiece is a multiple of 8 and padding is off, so each full piece yields whole blocks.
        // last keeps the final 8 bytes of the newest output, which at the end is the last CBC
        // block.
        if (n >= 8)
            std::memcpy(last, buf + n - 8, 8);
        off += static_cast<uint64_t>(piece);
    }
    int t = 0;
    uint32_t rc = toU32(UtilRet::OK);
    // A trailing partial block, for example 4 bytes left from dataLen 20, makes this final step
    // fail.
    if (EVP_CipherFinal_ex(ctx.get(), buf, &t) != 1 || t != 0)
        rc = toU32(UtilRet::CRYPTO_FINAL_FAIL);
    unsigned char mid[8];
    // Each ECB step runs only when every earlier step succeeded; the same context is
    // re-initialised for both.
    if (rc == 0)
        rc = desBlock(ctx.get(), ecb, key + 8, last, mid, false);
    if (rc == 0)
        rc = desBlock(ctx.get(), ecb, key + 16, mid, mac, true);
    // Wiped on every path, whatever rc is.
    OPENSSL_cleanse(buf, sizeof(buf));
    OPENSSL_cleanse(last, sizeof(last));
    OPENSSL_cleanse(mid, sizeof(mid));
    return rc;
}

} // namespace

// ECB modes take no IV, so nullptr is passed and hasIv is false.
extern "C" uint32_t CommUtil_aes256_ecb(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                                        unsigned char *out, uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::AES_256_ECB, false, key, nullptr, in, inLen, out, outLen, padding,
                     encrypt);
}

extern "C" uint32_t CommUtil_aes256_cbc(const unsigned char *key, const unsigned char *iv,
                                        const unsigned char *in, uint64_t inLen, unsigned char *out,
                                        uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::AES_256_CBC, true, key, iv, in, inLen, out, outLen, padding, encrypt);
}

extern "C" uint32_t CommUtil_aes128_ecb(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                                        unsigned char *out, uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::AES_128_ECB, false, key, nullptr, in, inLen, out, outLen, padding,
                     encrypt);
}

extern "C" uint32_t CommUtil_aes128_cbc(const unsigned char *key, const unsigned char *iv,
                                        const unsigned char *in, uint64_t inLen, unsigned char *out,
                                        uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::AES_128_CBC, true, key, iv, in, inLen, out, outLen, padding, encrypt);
}

extern "C" uint32_t CommUtil_3des_ede3_ecb(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                                           unsigned char *out, uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::DES_EDE3_ECB, false, key, nullptr, in, inLen, out, outLen, padding,
                     encrypt);
}

extern "C" uint32_t CommUtil_3des_ede3_cbc(const unsigned char *key, const unsigned char *iv,
                                           const unsigned char *in, uint64_t inLen, unsigned char *out,
                                           uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::DES_EDE3_CBC, true, key, iv, in, inLen, out, outLen, padding, encrypt);
}

extern "C" uint32_t CommUtil_sm4_ecb(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                                     unsigned char *out, uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::SM4_ECB, false, key, nullptr, in, inLen, out, outLen, padding, encrypt);
}

extern "C" uint32_t CommUtil_sm4_cbc(const unsigned char *key, const unsigned char *iv,
                                     const unsigned char *in, uint64_t inLen, unsigned char *out,
                                     uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::SM4_CBC, true, key, iv, in, inLen, out, outLen, padding, encrypt);
}

// OFB has block size 1, so even with padding on, the room needed is just inLen.
extern "C" uint32_t CommUtil_sm4_ofb(const unsigned char *key, const unsigned char *iv,
                                     const unsigned char *in, uint64_t inLen, unsigned char *out,
                                     uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::SM4_OFB, true, key, iv, in, inLen, out, outLen, padding, encrypt);
}

extern "C" uint32_t CommUtil_sm4_cfb(const unsigned char *key, const unsigned char *iv,
                                     const unsigned char *in, uint64_t inLen, unsigned char *out,
                                     uint64_t *outLen, int padding, int encrypt)
{
    return runCipher(CryptoCipher::SM4_CFB, true, key, iv, in, inLen, out, outLen, padding, encrypt);
}

extern "C" uint32_t CommUtil_2des_mac8(const unsigned char *key, const unsigned char *iv,
                                       const unsigned char *data, uint64_t dataLen, unsigned char *out,
                                       uint64_t *outLen)
{
    if (key == nullptr || iv == nullptr || data == nullptr || dataLen == 0 || out == nullptr ||
        outLen == nullptr)
        return toU32(UtilRet::ARGUMENTBAD);
    // The room is checked before any DES work, so a short buffer costs nothing.
    if (*outLen < 8)
        return toU32(UtilRet::BUFFER_TOO_SMALL);
    // The MAC is built in a local buffer, and out is written only on success.
    unsigned char mac[8];
    const uint32_t rc = desMac(key, iv, data, dataLen, mac);
    if (rc == 0) {
        std::memcpy(out, mac, 8);
        *outLen = 8;
    }
    OPENSSL_cleanse(mac, sizeof(mac));
    return rc;
}

// ---------------------------------------------------------------- keyed SM4-CBC

CommUtil_KeyedSm4Cbc::~CommUtil_KeyedSm4Cbc()
{
    drop();
}

// Both contexts are freed and the stored key is wiped. m_keyed is cleared, so the next run
// rebuilds everything.
void CommUtil_KeyedSm4Cbc::drop()
{
    // Freeing a context wipes its key schedule.
    for (EVP_CIPHER_CTX *&c : m_contexts) {
        EVP_CIPHER_CTX_free(c);
        c = nullptr;
    }
    OPENSSL_cleanse(m_key, sizeof m_key);
    m_keyed = false;
}

uint32_t CommUtil_KeyedSm4Cbc::run(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                                   uint64_t inLen, unsigned char *out, uint64_t *outLen, int encrypt)
{
    if (key == nullptr || iv == nullptr || in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return toU32(UtilRet::ARGUMENTBAD);
    // A concurrent caller does not wait. It takes the one-shot path with padding on, which gives
    // the same output as the cached contexts would.
    std::unique_lock<std::mutex> hold(m_lock, std::try_to_lock);
    if (!hold.owns_lock())
        return CommUtil_sm4_cbc(key, iv, in, inLen, out, outLen, 1, encrypt);
    const EVP_CIPHER *cipher = CommUtil_Inner_Cipher(CryptoCipher::SM4_CBC);
    if (cipher == nullptr)
        return toU32(UtilRet::NOT_SUPPORTED);
    const bool enc = encrypt != 0;
    uint64_t need = 0;
    if (!roomNeeded(cipher, inLen, true, enc, &need))
        return toU32(UtilRet::ARGUMENTBAD);
    if (*outLen < need)
        return toU32(UtilRet::BUFFER_TOO_SMALL);

    // CRYPTO_memcmp compares without an early exit. Any different key rebuilds both contexts.
    if (!m_keyed || CRYPTO_memcmp(m_key, key, kKeyLength) != 0) {
        drop();
        // Direction 0 decrypts and 1 encrypts, matching the index chosen below. A failure halfway
        // frees the context already made.
        for (int direction = 0; direction < 2; ++direction) {
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            m_contexts[direction] = c;
            if (c == nullptr || EVP_CipherInit_ex2(c, cipher, key, nullptr, direction, nullptr) != 1 ||
                EVP_CIPHER_CTX_set_padding(c, 1) != 1) {
                drop();
                return toU32(UtilRet::CRYPTO_INIT_FAIL);
            }
        }
        // The key is stored only after both contexts are ready, so m_keyed is never set while a
        // context is missing.
        std::memcpy(m_key, key, kKeyLength);
        m_keyed = true;
    }
    EVP_CIPHER_CTX *ctx = m_contexts[enc ? 1 : 0];
    // Only the IV is set: the key schedule stays.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, enc ? 1 : 0, nullptr) != 1) {
        // The contexts may be in an unknown state here, so they are dropped and rebuilt on the
        // next call.
        drop();
        return toU32(UtilRet::CRYPTO_INIT_FAIL);
    }
    // runThrough receives a context that already holds the key and the new IV, as it requires.
    const uint32_t rc = runThrough(ctx, in, inLen, out, outLen);
    // A context a failure left in an unknown state is not used again.
    if (rc != toU32(UtilRet::OK))
        drop();
    return rc;
}
