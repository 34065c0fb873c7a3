/*
 * Tests the block and stream cipher wrappers, the DES retail MAC, and the SM4-CBC cipher that
 * keeps contexts between calls. A table of modes records each wrapper's key, IV and block length,
 * so one set of loops covers every mode; ECB wrappers are fitted to the common signature with an
 * ignored IV. run makes one call with a chosen output room and trims the result to the reported
 * length, and the tests build on it for known-answer vectors, padding, capacity checks on entry,
 * argument refusal, round trips and calls from several threads. A death test runs the MAC in a
 * child process where OpenSSL cannot load its legacy provider.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommUtil_Crypto.h"
#include "CommUtil_KeyedCipher.h"
#include "CryptoTestHex.h"

namespace
{

using namespace cryptotest;

// kFinal is the code the tests expect when the final cipher step fails, as with bad padding or a
// partial block without padding.
constexpr uint32_t kOk = 0, kBad = 0x80000002, kNotSupported = 0x80000009, kSmall = 0x8000000B,
                   kFinal = 0x8000000D;

using CipherFn = uint32_t (*)(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                              uint64_t inLen, unsigned char *out, uint64_t *outLen, int padding, int encrypt);
using EcbFn = uint32_t (*)(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                           unsigned char *out, uint64_t *outLen, int padding, int encrypt);

// Adapts an ECB wrapper to CipherFn by dropping the IV argument, so ECB and chaining modes share
// one table.
template <EcbFn F>
uint32_t noIv(const unsigned char *key, const unsigned char *, const unsigned char *in, uint64_t inLen,
              unsigned char *out, uint64_t *outLen, int padding, int encrypt)
{
    return F(key, in, inLen, out, outLen, padding, encrypt);
}

// One row per wrapper: keyLen and ivLen are the byte counts it reads, and block is the unit that
// padded and unpadded lengths are measured in.
struct Mode {
    const char *name;
    CipherFn fn;
    size_t keyLen;
    size_t ivLen; // 0: no IV
    size_t block; // 1: stream mode
};

const Mode kModes[] = {
    {"aes256_ecb", noIv<CommUtil_aes256_ecb>, 32, 0, 16},
    {"aes256_cbc", CommUtil_aes256_cbc, 32, 16, 16},
    {"aes128_ecb", noIv<CommUtil_aes128_ecb>, 16, 0, 16},
    {"aes128_cbc", CommUtil_aes128_cbc, 16, 16, 16},
    {"3des_ede3_ecb", noIv<CommUtil_3des_ede3_ecb>, 24, 0, 8},
    {"3des_ede3_cbc", CommUtil_3des_ede3_cbc, 24, 8, 8},
    {"sm4_ecb", noIv<CommUtil_sm4_ecb>, 16, 0, 16},
    {"sm4_cbc", CommUtil_sm4_cbc, 16, 16, 16},
    {"sm4_ofb", CommUtil_sm4_ofb, 16, 16, 1},
    {"sm4_cfb", CommUtil_sm4_cfb, 16, 16, 1},
};

// Looks a mode up by its table name; an unknown name aborts the run instead of returning a
// reference to nothing.
const Mode &mode(const std::string &name)
{
    for (const auto &m : kModes)
        if (name == m.name)
            return m;
    std::abort();
}

// Runs one call with exactly `room` bytes of output.
uint32_t run(const Mode &m, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out, uint64_t room,
             int padding, int encrypt)
{
    out.assign(room ? room : 1, 0); // never a null buffer, even for no room
    // len starts at exactly the room given, and the wrapper writes the produced length back on
    // success.
    uint64_t len = room;
    const uint32_t rc = m.fn(key.data(), iv.empty() ? nullptr : iv.data(), in.data(), in.size(), out.data(),
                             &len, padding, encrypt);
    // On failure out keeps its full room-sized contents, so callers can inspect what the wrapper
    // left there.
    if (rc == kOk)
        out.resize(len);
    return rc;
}

// ---- Known answers -----------------------------------------------------------------

struct Kat {
    // Printed in the trace so a failing row can be identified.
    const char *source;
    const char *mode;
    const char *key, *iv, *plain, *cipher;
};

const char *const kSp800Plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *const kNowIsTheTime =
    "4e6f77206973207468652074696d6520666f7220616c6c20"; // "Now is the time for all "

// Every row is run with padding off, so plaintexts are whole blocks and each ciphertext is as long
// as its plaintext.
const Kat kKats[] = {
    {"FIPS-197 C.1", "aes128_ecb", "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.3", "aes256_ecb", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.1.1", "aes128_ecb", "2b7e151628aed2a6abf7158809cf4f3c", "", kSp800Plain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"SP 800-38A F.1.5", "aes256_ecb", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
     kSp800Plain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"SP 800-38A F.2.1", "aes128_cbc", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     kSp800Plain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.5", "aes256_cbc", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"SP 800-67 example", "3des_ede3_ecb", "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    // Three equal keys make triple DES single DES: the FIPS 81 CBC example.
    {"FIPS 81 CBC", "3des_ede3_cbc", "0123456789abcdef0123456789abcdef0123456789abcdef", "1234567890abcdef",
     kNowIsTheTime, "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"FIPS 81 ECB", "3des_ede3_ecb", "0123456789abcdef0123456789abcdef0123456789abcdef", "", kNowIsTheTime,
     "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    {"GB/T 32907 example 1", "sm4_ecb", "0123456789abcdeffedcba9876543210", "",
     "0123456789abcdeffedcba9876543210", "681edf34d206965e86b3e94f536e4246"},
    {"draft-ribose-cfrg-sm4 ECB", "sm4_ecb", "0123456789abcdeffedcba9876543210", "",
     "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffffaaaaaaaabbbbbbbb",
     "5ec8143de509cff7b5179f8f474b86192f1d305a7fb17df985f81c8482192304"},
    {"draft-ribose-cfrg-sm4 CBC", "sm4_cbc", "0123456789abcdeffedcba9876543210",
     "000102030405060708090a0b0c0d0e0f", "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffffaaaaaaaabbbbbbbb",
     "78ebb11cc40b0a48312aaeb2040244cb4cb7016951909226979b0d15dc6a8f6d"},
    {"draft-ribose-cfrg-sm4 OFB", "sm4_ofb", "0123456789abcdeffedcba9876543210",
     "000102030405060708090a0b0c0d0e0f", "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffffaaaaaaaabbbbbbbb",
     "ac3236cb861dd316e6413b4e3c7524b71d01aca2487ca582cbf5463e6698539b"},
    {"draft-ribose-cfrg-sm4 CFB", "sm4_cfb", "0123456789abcdeffedcba9876543210",
     "000102030405060708090a0b0c0d0e0f", "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffffaaaaaaaabbbbbbbb",
     "ac3236cb861dd316e6413b4e3c7524b769d4c54ed433b9a0346009beb37b2b3f"},
    {"draft-ribose-cfrg-sm4 CBC, key as IV", "sm4_cbc", "0123456789abcdeffedcba9876543210",
     "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210",
     "2677f46b09c122cc975533105bd4a22af6125f7275ce552c3a2bbcf533de8a3b"},
    {"draft-ribose-cfrg-sm4 OFB, key as IV", "sm4_ofb", "0123456789abcdeffedcba9876543210",
     "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210",
     "693d9a535bad5bb1786f53d7253a7056f2075d28b5235f58d50027e4177d2bce"},
    {"draft-ribose-cfrg-sm4 CFB, key as IV", "sm4_cfb", "0123456789abcdeffedcba9876543210",
     "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210",
     "693d9a535bad5bb1786f53d7253a70569ed258a85a0467cc92aab393dd978995"},
};

TEST(CipherKat, EncryptsAndDecryptsPublishedVectors)
{
    for (const auto &k : kKats) {
        SCOPED_TRACE(std::string(k.source) + " " + k.mode);
        const Mode &m = mode(k.mode);
        const Bytes key = fromHex(k.key), iv = fromHex(k.iv), plain = fromHex(k.plain),
                    cipher = fromHex(k.cipher);
        ASSERT_EQ(key.size(), m.keyLen);
        ASSERT_EQ(iv.size(), m.ivLen);
        Bytes out;
        // Padding 0 and room equal to the input, because the vectors carry no padding block.
        ASSERT_EQ(run(m, key, iv, plain, out, plain.size(), 0, 1), kOk);
        EXPECT_EQ(toHex(out), toHex(cipher));
        ASSERT_EQ(run(m, key, iv, cipher, out, cipher.size(), 0, 0), kOk);
        EXPECT_EQ(toHex(out), toHex(plain));
    }
}

TEST(CipherKat, StreamModesTakeAnyLengthWhateverThePaddingFlag)
{
    // A prefix of a stream-mode ciphertext is the ciphertext of the prefix.
    for (const auto &k : kKats) {
        const Mode &m = mode(k.mode);
        // Only stream modes, with block 1, can take the 20-byte prefix unpadded; block modes are
        // skipped.
        if (m.block != 1)
            continue;
        SCOPED_TRACE(k.source);
        const Bytes key = fromHex(k.key), iv = fromHex(k.iv), cipher = fromHex(k.cipher);
        const Bytes plain = fromHex(k.plain);
        // 20 bytes is a block and a quarter, a length where the padding flag would matter to a
        // block mode.
        const Bytes plain20(plain.begin(), plain.begin() + 20);
        for (int padding : {0, 1}) {
            Bytes out;
            ASSERT_EQ(run(m, key, iv, plain20, out, 20, padding, 1), kOk);
            // The first 40 hex characters are the first 20 bytes of the full ciphertext.
            EXPECT_EQ(toHex(out), toHex(cipher).substr(0, 40));
            Bytes back;
            ASSERT_EQ(run(m, key, iv, out, back, 20, padding, 0), kOk);
            EXPECT_EQ(back, plain20);
        }
    }
}

// ---- Padding and lengths ---------------------------------------------------------

TEST(CipherPadding, Sm4CbcAddsAWholeBlockToWholeBlocks)
{
    const Mode &m = mode("sm4_cbc");
    const Bytes key = pattern(16, 2), iv = pattern(16, 3), plain = pattern(32, 4);
    Bytes padded, bare;
    // 32 bytes are two whole blocks, so padding adds a full 16-byte block: 48 bytes.
    ASSERT_EQ(run(m, key, iv, plain, padded, 48, 1, 1), kOk);
    EXPECT_EQ(padded.size(), 48u);
    ASSERT_EQ(run(m, key, iv, plain, bare, 32, 0, 1), kOk);
    EXPECT_EQ(bare.size(), 32u);
    // The padded output starts with the unpadded one, because CBC chains forward only and the
    // first two blocks see the same input.
    EXPECT_TRUE(std::equal(bare.begin(), bare.end(), padded.begin()));

    // The padding block is sixteen 0x10 bytes.
    Bytes raw;
    // Decrypting with padding off keeps the padding block; hex from offset 64 is bytes 32 to 47.
    ASSERT_EQ(run(m, key, iv, padded, raw, 48, 0, 0), kOk);
    EXPECT_EQ(toHex(raw).substr(64), "10101010101010101010101010101010");

    Bytes back;
    ASSERT_EQ(run(m, key, iv, padded, back, 48, 1, 0), kOk);
    EXPECT_EQ(back, plain);
}

TEST(CipherPadding, BadPaddingFailsInTheFinalStepAndKeepsNoPlaintext)
{
    const Mode &m = mode("sm4_cbc");
    const Bytes key = pattern(16, 2), iv = pattern(16, 3);
    // Three blocks whose last one decrypts to 0x00 bytes: not PKCS#7.
    Bytes plain = pattern(48, 5);
    // Bytes 32 to 47 become zero; encrypted with padding off, the ciphertext's last block decrypts
    // to zeros, which a padded decrypt rejects.
    std::fill(plain.begin() + 32, plain.end(), 0);
    Bytes cipher;
    ASSERT_EQ(run(m, key, iv, plain, cipher, 48, 0, 1), kOk);
    Bytes out(48, 0xEE);
    uint64_t len = out.size();
    // Decrypting with padding expected: the final step fails and len stays at its starting 48.
    EXPECT_EQ(m.fn(key.data(), iv.data(), cipher.data(), cipher.size(), out.data(), &len, 1, 0), kFinal);
    EXPECT_EQ(len, 48u);
    // The two good blocks that the update produced were wiped.
    EXPECT_EQ(toHex(out.data(), 32), std::string(64, '0'));
}

TEST(CipherPadding, PartialBlockWithoutPaddingFailsInTheFinalStep)
{
    const Bytes key = pattern(32, 1), in = pattern(20);
    Bytes out(20);
    uint64_t len = out.size();
    // 20 bytes with padding off is not a whole 16-byte block, so the encryption fails in its final
    // step.
    EXPECT_EQ(CommUtil_aes256_ecb(key.data(), in.data(), in.size(), out.data(), &len, 0, 1), kFinal);
    for (const auto &m : kModes) {
        if (m.block == 1)
            continue;
        SCOPED_TRACE(m.name);
        Bytes o;
        const Bytes k = pattern(m.keyLen), iv = pattern(m.ivLen);
        // block + 3 to encrypt and 2 * block + 1 to decrypt are both partial blocks, refused in
        // the final step although the room equals the input.
        EXPECT_EQ(run(m, k, iv, pattern(m.block + 3), o, m.block + 3, 0, 1), kFinal);
        EXPECT_EQ(run(m, k, iv, pattern(m.block * 2 + 1), o, m.block * 2 + 1, 0, 0), kFinal);
    }
}

TEST(CipherCapacity, CheckedOnEntryByDirection)
{
    for (const auto &m : kModes) {
        SCOPED_TRACE(m.name);
        const Bytes key = pattern(m.keyLen, 9), iv = pattern(m.ivLen, 8);
        for (size_t n : {size_t(1), m.block, m.block * 3, m.block * 3 + 1}) {
            SCOPED_TRACE(n);
            const Bytes plain = pattern(n);
            const bool stream = m.block == 1;
            // Encryption with padding: the padded length, no less.
            const size_t padded = stream ? n : (n / m.block + 1) * m.block;
            Bytes out;
            // One byte short of the padded length is refused with kSmall.
            EXPECT_EQ(run(m, key, iv, plain, out, padded - 1, 1, 1), kSmall);
            ASSERT_EQ(run(m, key, iv, plain, out, padded, 1, 1), kOk);
            EXPECT_EQ(out.size(), padded);
            // Decryption: the input length is enough, even though padding
            // comes off; one byte less is refused before any work.
            const Bytes cipher = out;
            Bytes back;
            // Decryption needs room for the whole ciphertext, though the result after unpadding is
            // shorter.
            EXPECT_EQ(run(m, key, iv, cipher, back, cipher.size() - 1, 1, 0), kSmall);
            ASSERT_EQ(run(m, key, iv, cipher, back, cipher.size(), 1, 0), kOk);
            EXPECT_EQ(back, plain);
            // A block mode cannot run unpadded on a partial block, so those lengths stop here.
            if (!stream && n % m.block != 0)
                continue;
            // Unpadded block modes and stream modes: exactly the input length.
            EXPECT_EQ(run(m, key, iv, plain, out, n - 1, 0, 1), kSmall);
            ASSERT_EQ(run(m, key, iv, plain, out, n, 0, 1), kOk);
            EXPECT_EQ(run(m, key, iv, out, back, n - 1, 0, 0), kSmall);
            ASSERT_EQ(run(m, key, iv, out, back, n, 0, 0), kOk);
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(CipherCapacity, TooSmallLeavesLengthAndBufferAlone)
{
    const Bytes key = pattern(16), iv = pattern(16), in = pattern(32);
    // 32 bytes with padding need 48; 47 bytes of 0xAB show that the refused call writes neither
    // len nor the buffer.
    Bytes out(47, 0xAB);
    uint64_t len = out.size();
    EXPECT_EQ(CommUtil_sm4_cbc(key.data(), iv.data(), in.data(), in.size(), out.data(), &len, 1, 1), kSmall);
    EXPECT_EQ(len, 47u);
    EXPECT_EQ(out, Bytes(47, 0xAB));
}

// ---- Arguments ---------------------------------------------------------------------------

TEST(CipherArguments, MissingOrEmptyRefused)
{
    for (const auto &m : kModes) {
        SCOPED_TRACE(m.name);
        // The IV is 16 bytes for every mode, which also covers the 8 bytes triple DES reads.
        const Bytes key = pattern(m.keyLen), iv = pattern(16), in = pattern(32);
        Bytes out(64);
        uint64_t len = out.size();
        const unsigned char *ivp = iv.data();
        EXPECT_EQ(m.fn(nullptr, ivp, in.data(), 32, out.data(), &len, 1, 1), kBad);
        EXPECT_EQ(m.fn(key.data(), ivp, nullptr, 32, out.data(), &len, 1, 1), kBad);
        // A zero input length is refused just like a null pointer.
        EXPECT_EQ(m.fn(key.data(), ivp, in.data(), 0, out.data(), &len, 1, 1), kBad);
        EXPECT_EQ(m.fn(key.data(), ivp, in.data(), 32, nullptr, &len, 1, 1), kBad);
        EXPECT_EQ(m.fn(key.data(), ivp, in.data(), 32, out.data(), nullptr, 1, 1), kBad);
        // None of the refusals above changed len from its starting 64.
        EXPECT_EQ(len, 64u);
        // Every chaining mode needs its IV, triple-DES CBC included.
        EXPECT_EQ(m.fn(key.data(), nullptr, in.data(), 32, out.data(), &len, 1, 1), m.ivLen ? kBad : kOk);
    }
}

// ---- Round trips -----------------------------------------------------------------------------

TEST(CipherRoundTrip, EveryModeEveryPaddingManyLengths)
{
    for (const auto &m : kModes) {
        const Bytes key = pattern(m.keyLen, 11), iv = pattern(m.ivLen, 12);
        for (int padding : {0, 1}) {
            for (size_t n : {1, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100, 1000, 4096}) {
                // Unpadded block modes only take whole blocks, so other lengths are skipped.
                if (m.block > 1 && padding == 0 && n % m.block != 0)
                    continue;
                SCOPED_TRACE(std::string(m.name) + " padding " + std::to_string(padding) + " n " +
                             std::to_string(n));
                const Bytes plain = pattern(n, static_cast<unsigned>(n));
                Bytes cipher, back;
                // n + 16 covers the largest output, since padding adds at most one 16-byte block.
                ASSERT_EQ(run(m, key, iv, plain, cipher, n + 16, padding, 1), kOk);
                EXPECT_NE(cipher, plain);
                // Decrypt into a buffer of the ciphertext's own length.
                ASSERT_EQ(run(m, key, iv, cipher, back, cipher.size(), padding, 0), kOk);
                EXPECT_EQ(back, plain);
            }
        }
    }
}

TEST(CipherRoundTrip, WrongKeyDoesNotDecrypt)
{
    const Mode &m = mode("aes256_cbc");
    const Bytes iv = pattern(16), plain = pattern(64);
    Bytes cipher, back;
    ASSERT_EQ(run(m, pattern(32, 1), iv, plain, cipher, 80, 1, 1), kOk);
    // Decrypting under a different key: either the padding check fails or the recovered bytes
    // differ.
    const uint32_t rc = run(m, pattern(32, 2), iv, cipher, back, cipher.size(), 1, 0);
    // A wrong key almost always breaks the padding; if not, the text differs.
    EXPECT_TRUE(rc == kFinal || back != plain);
}

TEST(CipherConcurrency, ParallelCallsAgree)
{
    // Takes the sm4_cbc known-answer row so every thread can compare with one fixed ciphertext.
    const Kat &k = *std::find_if(std::begin(kKats), std::end(kKats),
                                 [](const Kat &x) { return std::string(x.mode) == "sm4_cbc"; });
    const Bytes key = fromHex(k.key), iv = fromHex(k.iv), plain = fromHex(k.plain);
    const std::string want = k.cipher;
    std::vector<std::thread> threads;
    // One counter per thread means no shared writes; all eight must stay zero.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                Bytes out(plain.size());
                uint64_t len = out.size();
                if (CommUtil_sm4_cbc(key.data(), iv.data(), plain.data(), plain.size(), out.data(), &len, 0,
                                     1) != kOk ||
                    toHex(out) != want)
                    ++bad[t];
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad, std::vector<int>(8, 0));
}

// ---- DES MAC ---------------------------------------------------------------------------------

uint32_t mac8(const Bytes &key, const Bytes &iv, const Bytes &data, Bytes &out, uint64_t room = 8)
{
    // room defaults to 8, the MAC's length; a smaller room exercises the size check.
    out.assign(room, 0);
    uint64_t len = room;
    const uint32_t rc = CommUtil_2des_mac8(key.data(), iv.data(), data.data(), data.size(), out.data(), &len);
    if (rc == kOk)
        out.resize(len);
    return rc;
}

TEST(DesMac, RetailMacOfIso9797)
{
    // ISO/IEC 9797-1 Annex B, MAC algorithm 3 with padding method 1:
    // K = 0123456789ABCDEF, K' = FEDCBA9876543210, data "Now is the time for all ".
    const Bytes key = fromHex("0123456789abcdef"
                              "fedcba9876543210"
                              "0123456789abcdef");
    Bytes mac;
    // A zero IV is used for this vector.
    ASSERT_EQ(mac8(key, Bytes(8, 0), fromHex(kNowIsTheTime), mac), kOk);
    EXPECT_EQ(toHex(mac), "a1c72e74ea3fa9b6");
}

TEST(DesMac, LastBlockOfSingleDesCbc)
{
    // With the second and third keys equal the last two steps cancel, leaving
    // the last block of single-DES CBC: the FIPS 81 CBC example.
    const Bytes key = fromHex("0123456789abcdef"
                              "1111111111111111"
                              "1111111111111111");
    Bytes mac;
    ASSERT_EQ(mac8(key, fromHex("1234567890abcdef"), fromHex(kNowIsTheTime), mac), kOk);
    EXPECT_EQ(toHex(mac), "683788499a7c05f6");
}

TEST(DesMac, LongDataMatchesTheChainOfTripleDes)
{
    // 8200 bytes run through the chain in several pieces; triple DES with
    // three equal keys gives the same chain in one go.
    const Bytes k1 = fromHex("133457799bbcdff1"), iv = fromHex("0001020304050607"), data = pattern(8200, 3);
    // k1 followed by 16 bytes of 0x5A, so the second and third keys are equal.
    Bytes key = k1;
    key.insert(key.end(), 16, 0x5A);
    Bytes ede3Key = k1;
    ede3Key.insert(ede3Key.end(), k1.begin(), k1.end());
    ede3Key.insert(ede3Key.end(), k1.begin(), k1.end());
    Bytes mac, chain(data.size());
    ASSERT_EQ(mac8(key, iv, data, mac), kOk);
    uint64_t len = chain.size();
    ASSERT_EQ(
        CommUtil_3des_ede3_cbc(ede3Key.data(), iv.data(), data.data(), data.size(), chain.data(), &len, 0, 1),
        kOk);
    // Compares the MAC with the last 8-byte block of the triple-DES CBC output.
    EXPECT_EQ(toHex(mac), toHex(chain.data() + chain.size() - 8, 8));
}

TEST(DesMac, Refusals)
{
    const Bytes key = pattern(24), iv = pattern(8), data = pattern(16);
    Bytes out;
    // 22 bytes is not a whole number of 8-byte blocks, so the final step fails.
    EXPECT_EQ(mac8(key, iv, pattern(22), out), kFinal);
    // Room for 7 is one byte short of the 8-byte MAC.
    EXPECT_EQ(mac8(key, iv, data, out, 7), kSmall);
    out.assign(8, 0);
    uint64_t len = 8;
    EXPECT_EQ(CommUtil_2des_mac8(nullptr, iv.data(), data.data(), 16, out.data(), &len), kBad);
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), nullptr, data.data(), 16, out.data(), &len), kBad);
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), nullptr, 16, out.data(), &len), kBad);
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), data.data(), 0, out.data(), &len), kBad);
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), data.data(), 16, nullptr, &len), kBad);
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), data.data(), 16, out.data(), nullptr), kBad);
}

// ---- SM4-CBC with kept contexts ---------------------------------------------------

// The kept contexts give exactly the one-shot bytes, message after message,
// whichever way and whatever IV, and take up a key changed in place.
TEST(KeyedSm4Cbc, GivesTheOneShotBytesAcrossIvsDirectionsAndKeyChanges)
{
    // One object serves every step, so its kept contexts carry from message to message.
    CommUtil_KeyedSm4Cbc keyed;
    Bytes key = pattern(16, 7);
    struct Step {
        unsigned ivSeed;
        size_t length;
        bool changeKey; // the key's bytes change in the caller's buffer first
    };
    const Step steps[] = {{1, 1, false}, {2, 16, false}, {2, 31, false}, {3, 48, true}, {4, 5, false},
                          {4, 200, true}, {5, 17, false}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.length);
        // Flips one key byte in place; the same buffer is passed again, so the expected bytes only
        // match if the object follows the changed contents.
        if (step.changeKey)
            key[step.length % 16] ^= 0x5A;
        const Bytes iv = pattern(16, step.ivSeed), plain = pattern(step.length, step.ivSeed + 9);
        Bytes expected;
        // The one-shot sm4_cbc wrapper with padding gives the bytes the kept contexts must match.
        ASSERT_EQ(run(mode("sm4_cbc"), key, iv, plain, expected, step.length + 16, 1, 1), kOk);

        Bytes cipher(step.length + 16);
        uint64_t len = cipher.size();
        // The last argument is the direction, 1 to encrypt; the room is the length plus one block.
        ASSERT_EQ(keyed.run(key.data(), iv.data(), plain.data(), plain.size(), cipher.data(), &len, 1), kOk);
        cipher.resize(len);
        EXPECT_EQ(cipher, expected);

        Bytes back(cipher.size());
        len = back.size();
        ASSERT_EQ(keyed.run(key.data(), iv.data(), cipher.data(), cipher.size(), back.data(), &len, 0), kOk);
        back.resize(len);
        EXPECT_EQ(back, plain);
    }
}

TEST(KeyedSm4Cbc, FailuresKeepTheOneShotCodesAndTheNextMessageWorks)
{
    CommUtil_KeyedSm4Cbc keyed;
    const Bytes key = pattern(16, 2), iv = pattern(16, 3);
    // Three blocks whose last one decrypts to 0x00 bytes: not PKCS#7.
    Bytes plain = pattern(48, 5);
    std::fill(plain.begin() + 32, plain.end(), 0);
    Bytes cipher;
    ASSERT_EQ(run(mode("sm4_cbc"), key, iv, plain, cipher, 48, 0, 1), kOk);
    Bytes out(48, 0xEE);
    uint64_t len = out.size();
    // The same bad-padding ciphertext as the one-shot test; this path too is expected to return
    // kFinal and zero the first 32 bytes.
    EXPECT_EQ(keyed.run(key.data(), iv.data(), cipher.data(), cipher.size(), out.data(), &len, 0), kFinal);
    EXPECT_EQ(toHex(out.data(), 32), std::string(64, '0')) << "no plaintext kept";

    const Bytes twenty = pattern(20);
    Bytes small(31);
    len = small.size();
    // 20 bytes padded need 32, so 31 bytes of room is refused.
    EXPECT_EQ(keyed.run(key.data(), iv.data(), twenty.data(), twenty.size(), small.data(), &len, 1), kSmall);
    EXPECT_EQ(keyed.run(nullptr, iv.data(), twenty.data(), twenty.size(), small.data(), &len, 1), kBad);
    EXPECT_EQ(keyed.run(key.data(), nullptr, twenty.data(), twenty.size(), small.data(), &len, 1), kBad);
    EXPECT_EQ(keyed.run(key.data(), iv.data(), twenty.data(), 0, small.data(), &len, 1), kBad);

    // After those failures an ordinary encryption must still match the one-shot output.
    Bytes expected, got(32);
    ASSERT_EQ(run(mode("sm4_cbc"), key, iv, twenty, expected, 32, 1, 1), kOk);
    len = got.size();
    ASSERT_EQ(keyed.run(key.data(), iv.data(), twenty.data(), twenty.size(), got.data(), &len, 1), kOk);
    got.resize(len);
    EXPECT_EQ(got, expected);
}

// One channel used by several threads at once (an abort beside a running
// poll): every message still gets its own IV's bytes.
TEST(KeyedSm4Cbc, SeveralThreadsAtOnce)
{
    CommUtil_KeyedSm4Cbc keyed;
    const Bytes key = pattern(16, 4);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < 200; ++i) {
                // Each thread and round has its own IV and a length from 1 to 40 bytes, so no two
                // threads work on the same message.
                const Bytes iv = pattern(16, t * 1000 + i), plain = pattern(1 + i % 40, t + i);
                Bytes expected(plain.size() + 16), got(plain.size() + 16);
                uint64_t expectedLen = expected.size(), gotLen = got.size();
                const bool encrypt = i % 2 == 0;
                if (!encrypt) {
                    // Decrypt a message of this thread's own making.
                    Bytes c(plain.size() + 16);
                    uint64_t n = c.size();
                    // The one-shot wrapper makes the ciphertext, and its decryption gives the
                    // expected plaintext.
                    CommUtil_sm4_cbc(key.data(), iv.data(), plain.data(), plain.size(), c.data(), &n, 1, 1);
                    c.resize(n);
                    CommUtil_sm4_cbc(key.data(), iv.data(), c.data(), c.size(), expected.data(), &expectedLen, 1, 0);
                    if (keyed.run(key.data(), iv.data(), c.data(), c.size(), got.data(), &gotLen, 0) != kOk)
                        ++wrong[t];
                } else {
                    CommUtil_sm4_cbc(key.data(), iv.data(), plain.data(), plain.size(), expected.data(),
                                     &expectedLen, 1, 1);
                    if (keyed.run(key.data(), iv.data(), plain.data(), plain.size(), got.data(), &gotLen, 1) != kOk)
                        ++wrong[t];
                }
                // A result that differs from the one-shot bytes is counted even when the call
                // returned kOk.
                if (gotLen != expectedLen || !std::equal(got.begin(), got.begin() + gotLen, expected.begin()))
                    ++wrong[t];
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

// Single DES needs OpenSSL's legacy provider. Without it (here: a module
// directory that does not exist, in a fresh process) the MAC says so plainly,
// and the ciphers of the default provider are untouched.
[[noreturn]] void macWithoutLegacyProvider()
{
    // Points module loading at a directory that does not exist, before any cipher call in this
    // process.
    setenv("OPENSSL_MODULES", "/nonexistent/ossl-modules", 1);
    const Bytes key = pattern(24), iv = pattern(8), data = pattern(16);
    Bytes out;
    const uint32_t first = mac8(key, iv, data, out);
    // A second call must give the same answer as the first.
    const uint32_t second = mac8(key, iv, data, out);
    Bytes des3;
    // The triple-DES CBC wrapper is expected to return kOk where the MAC cannot run.
    const uint32_t ede3 = run(mode("3des_ede3_cbc"), key, iv, data, des3, 16, 0, 1);
    // _Exit ends the child at once without exit handlers, carrying the verdict as exit code 0 or
    // 1.
    std::_Exit(first == kNotSupported && second == kNotSupported && ede3 == kOk ? 0 : 1);
}

TEST(DesMacDeathTest, MissingLegacyProviderIsNotSupported)
{
    // The threadsafe style starts the child from the beginning, so nothing was loaded before
    // OPENSSL_MODULES is set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(macWithoutLegacyProvider(), testing::ExitedWithCode(0), "");
}

} // namespace
