/*
 * Checks the AES routines against published vectors and against OpenSSL's EVP ciphers, and pins
 * down how they treat odd input. Small helpers build byte buffers (hex text, counting bytes) and
 * wrap AESEncrypt and AESDecrypt, which work in place on a buffer. Each test encrypts, compares,
 * then decrypts and expects the original back. Further tests cover key expansion, field
 * arithmetic, the CTR counter, a trailing partial block, rejected parameters and the CBC wrappers.
 */
#include "AES.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time; an odd trailing digit is dropped, and non-hex text makes
// std::stoul throw.
Bytes hex(const std::string &h)
{
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Byte i holds i modulo 256, so counting(16) is 00 01 ... 0f, the key used in FIPS-197 Appendix C.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i);
    }
    return b;
}

// Works in place, so data holds the ciphertext afterwards. Sizes are narrowed to uint32_t as the
// library takes them.
int32_t encrypt(Bytes &data, const Bytes &key, const uint8_t *iv, int32_t mode)
{
    return AESEncrypt(data.data(), key.data(), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(key.size()),
                      iv, mode);
}

int32_t decrypt(Bytes &data, const Bytes &key, const uint8_t *iv, int32_t mode)
{
    return AESDecrypt(data.data(), key.data(), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(key.size()),
                      iv, mode);
}

// FIPS-197 Appendix C: one block under 128-, 192- and 256-bit keys.
TEST(AES, Fips197AppendixC)
{
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    const struct {
        size_t keyLen;
        const char *cipher;
    } cases[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto &c : cases) {
        const Bytes key = counting(c.keyLen);
        Bytes data = plain;
        ASSERT_EQ(encrypt(data, key, nullptr, AES_MODE_ECB), AES_OK);
        EXPECT_EQ(data, hex(c.cipher)) << c.keyLen;
        ASSERT_EQ(decrypt(data, key, nullptr, AES_MODE_ECB), AES_OK);
        EXPECT_EQ(data, plain) << c.keyLen;
    }
}

// FIPS-197 Appendix A: the last word of each key expansion.
TEST(AES, KeyExpansionAppendixA)
{
    const struct {
        const char *key;
        int32_t rounds;
        uint32_t lastWord;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 10, 0xb6630ca6U},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12, 0x01002202U},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14, 0x706c631eU},
    };
    for (const auto &c : cases) {
        const Bytes key = hex(c.key);
        uint32_t w[60] = {};
        ASSERT_EQ(KeyExpan32(key.data(), static_cast<uint32_t>(key.size()), w, 0), c.rounds);
        // A key expansion of r rounds has 4 * (r + 1) words, so index 4 * r + 3 is the last one:
        // word 43 for AES-128, 51 for AES-192, 59 for AES-256, which is why w holds 60 words.
        EXPECT_EQ(w[4 * c.rounds + 3], c.lastWord) << c.key;
        uint8_t bytes[240] = {};
        // The byte form must be the word form laid out big-endian. 240 bytes is 60 words of 4
        // bytes.
        ASSERT_EQ(KeyExpan(key.data(), static_cast<uint32_t>(key.size()), bytes, 0), c.rounds);
        for (int i = 0; i < 4 * (c.rounds + 1); ++i) {
            // Packs four bytes with the first as the high byte, e.g. 2b 7e 15 16 becomes
            // 0x2b7e1516.
            const uint32_t fromBytes = (uint32_t(bytes[4 * i]) << 24) | (uint32_t(bytes[4 * i + 1]) << 16) |
                                       (uint32_t(bytes[4 * i + 2]) << 8) | bytes[4 * i + 3];
            EXPECT_EQ(fromBytes, w[i]) << i;
        }
    }
}

TEST(AES, FieldArithmeticAndInvMixColumns)
{
    // FIPS-197 section 4.2 examples.
    EXPECT_EQ(Multiplication(0x57, 0x83), 0xc1);
    // 0x57 times 0x13 in GF(2^8) is the sum of 0x57 times 0x01, 0x02 and 0x10, which gives 0xfe.
    EXPECT_EQ(Multiplication(0x57, 0x13), 0xfe);
    // InvMixColumns of a known MixColumns output column returns the input
    // (db 13 53 45 -> 8e 4d a1 bc).
    uint8_t col[4] = {0x8e, 0x4d, 0xa1, 0xbc};
    // Transforms col in place; the 32-bit variant below takes the same column packed with its
    // first byte high.
    MatrixMultiplication(col);
    EXPECT_EQ(Bytes(col, col + 4), hex("db135345"));
    EXPECT_EQ(MatrixMultiplication32(0x8e4da1bcU), 0xdb135345U);
}

// SP 800-38A F.2, F.3, F.4 and F.5 with AES-128.
TEST(AES, Sp80038aModes)
{
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes ctrIv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const struct {
        int32_t mode;
        const Bytes *iv;
        const char *cipher;
    } cases[] = {
        {AES_MODE_CBC, &iv,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {AES_MODE_OFB, &iv,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
        {AES_MODE_CFB, &iv,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
        {AES_MODE_CTR, &ctrIv,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    };
    for (const auto &c : cases) {
        // Snapshot taken before any call, so the final check catches a write to the IV by either
        // encrypt or decrypt.
        const Bytes ivBefore = *c.iv;
        Bytes data = plain;
        ASSERT_EQ(encrypt(data, key, c.iv->data(), c.mode), AES_OK);
        EXPECT_EQ(data, hex(c.cipher)) << "mode " << c.mode;
        // Decryption gets the same unchanged IV as encryption, which works only because encryption
        // left it unchanged.
        ASSERT_EQ(decrypt(data, key, c.iv->data(), c.mode), AES_OK);
        EXPECT_EQ(data, plain) << "mode " << c.mode;
        EXPECT_EQ(*c.iv, ivBefore) << "the IV is read, never written";
    }
}

const EVP_CIPHER *evpCipher(int32_t mode, size_t keyLen)
{
    // Any key length other than 16 or 24 selects the 256-bit cipher. The callers pass only 16, 24
    // or 32.
    const int k = keyLen == 16 ? 0 : (keyLen == 24 ? 1 : 2);
    switch (mode) {
    case AES_MODE_ECB: {
        const EVP_CIPHER *t[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
        return t[k];
    }
    case AES_MODE_CBC: {
        const EVP_CIPHER *t[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
        return t[k];
    }
    case AES_MODE_OFB: {
        const EVP_CIPHER *t[] = {EVP_aes_128_ofb(), EVP_aes_192_ofb(), EVP_aes_256_ofb()};
        return t[k];
    }
    case AES_MODE_CFB: {
        const EVP_CIPHER *t[] = {EVP_aes_128_cfb128(), EVP_aes_192_cfb128(), EVP_aes_256_cfb128()};
        return t[k];
    }
    // Every mode value not named above maps to CTR.
    default: {
        const EVP_CIPHER *t[] = {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()};
        return t[k];
    }
    }
}

Bytes evpEncrypt(const Bytes &plain, const Bytes &key, const Bytes &iv, int32_t mode)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // ECB takes no IV, so none is handed to OpenSSL for it.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, evpCipher(mode, key.size()), nullptr, key.data(),
                                 mode == AES_MODE_ECB ? nullptr : iv.data()),
              1);
    // Padding is off, so the output length equals the input length. The input is always whole
    // blocks, and the Final call then adds nothing.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The extra 16 bytes are room for a final block; the resize below trims the buffer to what was
    // written.
    Bytes out(plain.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

TEST(AES, RandomBuffersAgreeWithOpenSsl)
{
    // A fixed seed makes every run test the same buffers, so a failure can be reproduced.
    std::mt19937 rng(20261212);
    auto randomBytes = [&rng](size_t n) {
        Bytes b(n);
        for (auto &x : b) {
            x = static_cast<uint8_t>(rng());
        }
        return b;
    };
    // Walks every integer from AES_MODE_ECB to AES_MODE_CTR, each with 16-, 24- and 32-byte keys
    // and 8 random buffers.
    for (int32_t mode = AES_MODE_ECB; mode <= AES_MODE_CTR; ++mode) {
        for (size_t keyLen : {16u, 24u, 32u}) {
            for (int round = 0; round < 8; ++round) {
                // 1 to 40 blocks, i.e. 16 to 640 bytes, always a whole number of blocks.
                const size_t blocks = 1 + rng() % 40;
                const Bytes plain = randomBytes(16 * blocks);
                const Bytes key = randomBytes(keyLen);
                Bytes iv = randomBytes(16);
                if (round == 0) {
                    iv.assign(16, 0xFF); // the counter wraps in CTR
                }
                Bytes data = plain;
                ASSERT_EQ(encrypt(data, key, iv.data(), mode), AES_OK);
                ASSERT_EQ(data, evpEncrypt(plain, key, iv, mode)) << "mode " << mode << " key " << keyLen;
                ASSERT_EQ(decrypt(data, key, iv.data(), mode), AES_OK);
                ASSERT_EQ(data, plain) << "mode " << mode << " key " << keyLen;
            }
        }
    }
}

TEST(AES, TrailingPartialBlockIsLeftAlone)
{
    const Bytes key = counting(32);
    // 40 bytes are two full blocks plus 8 trailing bytes. Only the first 32 are transformed; the
    // last 8 stay as they were.
    const Bytes plain = counting(40);
    Bytes data = plain;
    ASSERT_EQ(encrypt(data, key, nullptr, AES_MODE_ECB), AES_OK);
    EXPECT_NE(Bytes(data.begin(), data.begin() + 32), Bytes(plain.begin(), plain.begin() + 32));
    EXPECT_EQ(Bytes(data.begin() + 32, data.end()), Bytes(plain.begin() + 32, plain.end()));
    ASSERT_EQ(decrypt(data, key, nullptr, AES_MODE_ECB), AES_OK);
    EXPECT_EQ(data, plain);

    const Bytes iv(16, 0x5A);
    for (int32_t mode = AES_MODE_ECB; mode <= AES_MODE_CTR; ++mode) {
        // 15 bytes is less than one block. Even the stream-style modes (OFB, CFB, CTR) leave it
        // untouched and still report AES_OK.
        Bytes shortData = counting(15);
        EXPECT_EQ(encrypt(shortData, key, iv.data(), mode), AES_OK);
        EXPECT_EQ(shortData, counting(15)) << mode;
        EXPECT_EQ(decrypt(shortData, key, iv.data(), mode), AES_OK);
        EXPECT_EQ(shortData, counting(15)) << mode;
    }
}

TEST(AES, CtrCounterWrapsToZero)
{
    const Bytes key = counting(16);
    Bytes data(32, 0);
    const Bytes ones(16, 0xFF);
    // With the IV all 0xFF, the second block's counter is that value plus one. It wraps to all
    // zeros, and its keystream is E(0). The plaintext is zero, so the second ciphertext block is
    // that keystream itself.
    ASSERT_EQ(encrypt(data, key, ones.data(), AES_MODE_CTR), AES_OK);
    Bytes zeroCounterPad(16, 0); // E(0) in ECB
    ASSERT_EQ(encrypt(zeroCounterPad, key, nullptr, AES_MODE_ECB), AES_OK);
    EXPECT_EQ(Bytes(data.begin() + 16, data.end()), zeroCounterPad);

    uint8_t n[3] = {0x01, 0xFF, 0xFF};
    // The carry runs from the last byte toward the first: 01 FF FF becomes 02 00 00.
    ArrayIncrement(n, 3);
    EXPECT_EQ(Bytes(n, n + 3), hex("020000"));
}

TEST(AES, UnsupportedKeyLengthOrModeLeavesDataAndReportsError)
{
    const Bytes iv(16, 1);
    const Bytes plain = counting(48);
    for (size_t keyLen : {0u, 15u, 40u, 64u}) {
        // For length 0, a one-byte key still gives a non-null pointer, so only the stated length
        // is at fault.
        const Bytes key = counting(keyLen == 0 ? 1 : keyLen);
        for (int32_t mode = AES_MODE_ECB; mode <= AES_MODE_CTR; ++mode) {
            Bytes data = plain;
            EXPECT_EQ(AESEncrypt(data.data(), key.data(), 48, static_cast<uint32_t>(keyLen), iv.data(), mode),
                      AES_ERR_PARAM);
            EXPECT_EQ(AESDecrypt(data.data(), key.data(), 48, static_cast<uint32_t>(keyLen), iv.data(), mode),
                      AES_ERR_PARAM);
            EXPECT_EQ(data, plain) << keyLen << " " << mode;
        }
    }
    const Bytes key = counting(24);
    // Mode values outside the supported range, on both sides.
    for (int32_t mode : {0, 6, -1}) {
        Bytes data = plain;
        EXPECT_EQ(encrypt(data, key, iv.data(), mode), AES_ERR_PARAM);
        EXPECT_EQ(decrypt(data, key, iv.data(), mode), AES_ERR_PARAM);
        EXPECT_EQ(data, plain) << mode;
    }
    // A chaining mode without its IV is refused the same way.
    Bytes data = plain;
    EXPECT_EQ(encrypt(data, key, nullptr, AES_MODE_CBC), AES_ERR_PARAM);
    EXPECT_EQ(data, plain);
    // Non-standard lengths inside 16..39 run (Nk = length / 4) and round-trip.
    for (uint32_t keyLen : {17u, 28u, 39u}) {
        const Bytes odd = counting(keyLen);
        Bytes d = plain;
        ASSERT_EQ(encrypt(d, odd, nullptr, AES_MODE_ECB), AES_OK);
        EXPECT_NE(d, plain);
        ASSERT_EQ(decrypt(d, odd, nullptr, AES_MODE_ECB), AES_OK);
        EXPECT_EQ(d, plain) << keyLen;
    }
}

TEST(AES, CbcWrappersShareOneIv)
{
    const Bytes key = counting(32);
    const Bytes plain = counting(64);
    Bytes data = plain;
    // Arguments are data, key, key length 32 and data length 64; the wrappers return 1 on success
    // rather than AES_OK.
    EXPECT_EQ(QVBAESCipher(data.data(), key.data(), 32, 64), 1);
    EXPECT_NE(data, plain);
    // The round trip only succeeds if both wrappers start from the same IV, which is never passed
    // in.
    EXPECT_EQ(QVBAESDeCipher(data.data(), key.data(), 32, 64), 1);
    EXPECT_EQ(data, plain);
    // Equal plaintext blocks give different ciphertext blocks: they are chained.
    Bytes zeros(32, 0);
    // Two equal zero blocks encrypted together. If each block were encrypted alone, both halves
    // would match.
    QVBAESCipher(zeros.data(), key.data(), 32, 32);
    EXPECT_NE(Bytes(zeros.begin(), zeros.begin() + 16), Bytes(zeros.begin() + 16, zeros.end()));
}

} // namespace
