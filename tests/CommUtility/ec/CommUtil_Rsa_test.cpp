/*
 * Drives the RSA functions of CommUtil_PubKey.h with fixture keys of 128 and 256 bytes. Signatures
 * must match fixed expected hex and verify. Raw encryption is checked block by block against a
 * modular power computed with OpenSSL BIGNUM. Padded encryption must round-trip with the
 * ciphertext length the tests derive. Every call follows the same length protocol: a null output
 * pointer asks for the size, a short buffer gets kSmall with the needed size written back, and
 * malformed lengths or pointers give kBad.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "../CryptoTestHex.h"
#include "CommUtil_PubKey.h"
#include "RsaFixture.h"

namespace
{

using namespace cryptotest;

// Return codes compared against call results; only kOk is zero. Each check names the one it
// expects, so a case that moves from one code to another fails even when it still fails.
constexpr uint32_t kOk = 0, kBad = 0x80000002, kSmall = 0x8000000B, kSetup = 0x8000000C, kFail = 0x8000000E;

// Modulus n and private exponent d as big-endian bytes, the form BN_bin2bn reads below; the tests
// pass d with the same length as n.
struct RsaKey {
    Bytes n, d;
};
// The function-local static is built once, on first use, so each fixture hex string is decoded
// only once and every test gets the same bytes.
const RsaKey &key1024()
{
    static const RsaKey k{fromHex(rsafixture::kN1024), fromHex(rsafixture::kD1024)};
    return k;
}
const RsaKey &key2048()
{
    static const RsaKey k{fromHex(rsafixture::kN2048), fromHex(rsafixture::kD2048)};
    return k;
}

using EncFn = uint32_t (*)(const unsigned char *, uint64_t, const unsigned char *, uint64_t, unsigned char *,
                           uint64_t *);
using DecFn = uint32_t (*)(const unsigned char *, uint64_t, const unsigned char *, uint64_t, const unsigned char *,
                           uint64_t, unsigned char *, uint64_t *);

// Size query, then the real call into exactly that much room.
uint32_t encrypt(EncFn f, const Bytes &n, const Bytes &in, Bytes &out)
{
    uint64_t len = 0;
    if (const uint32_t rc = f(n.data(), n.size(), in.data(), in.size(), nullptr, &len); rc != kOk)
        return rc;
    out.assign(len, 0);
    const uint32_t rc = f(n.data(), n.size(), in.data(), in.size(), out.data(), &len);
    // The call writes the length it produced back into len, and out is trimmed to it.
    out.resize(len);
    return rc;
}

// Same two-call pattern as encrypt, with the private key pair given before the input.
uint32_t decrypt(DecFn f, const RsaKey &k, const Bytes &in, Bytes &out)
{
    uint64_t len = 0;
    if (const uint32_t rc = f(k.n.data(), k.n.size(), k.d.data(), k.d.size(), in.data(), in.size(), nullptr, &len);
        rc != kOk)
        return rc;
    out.assign(len, 0);
    const uint32_t rc = f(k.n.data(), k.n.size(), k.d.data(), k.d.size(), in.data(), in.size(), out.data(), &len);
    out.resize(len);
    return rc;
}

// Signing with these keys gives the same bytes on every run, so they are compared with fixed hex;
// verification must then reject each change of message or signature.
TEST(CommUtilRsa, SignatureMatchesTheOpensslToolAndVerifies)
{
    const Bytes abc = fromText("abc");
    const struct {
        const RsaKey &key;
        const char *expected;
    } cases[] = {{key1024(), rsafixture::kSigAbc1024}, {key2048(), rsafixture::kSigAbc2048}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.n.size());
        // 300 bytes is room for either modulus size; len goes in as the capacity and comes back as
        // the signature length.
        Bytes sig(300, 0);
        uint64_t len = sig.size();
        ASSERT_EQ(CommUtil_rsa_private_sig(c.key.n.data(), c.key.n.size(), c.key.d.data(), c.key.d.size(),
                                           abc.data(), abc.size(), sig.data(), &len),
                  kOk);
        sig.resize(len);
        EXPECT_EQ(toHex(sig), c.expected);
        EXPECT_EQ(CommUtil_rsa_public_verify(c.key.n.data(), c.key.n.size(), abc.data(), abc.size(), sig.data(),
                                             sig.size()),
                  kOk);
        // Another message, a changed signature, a truncated signature.
        const Bytes abd = fromText("abd");
        EXPECT_EQ(CommUtil_rsa_public_verify(c.key.n.data(), c.key.n.size(), abd.data(), abd.size(), sig.data(),
                                             sig.size()),
                  kFail);
        Bytes bad = sig;
        // Flipping one low bit inside the signature must break verification.
        bad[10] ^= 0x01;
        EXPECT_EQ(CommUtil_rsa_public_verify(c.key.n.data(), c.key.n.size(), abc.data(), abc.size(), bad.data(),
                                             bad.size()),
                  kFail);
        // A signature one byte short gives kFail, the bad-signature code, not kBad.
        EXPECT_EQ(CommUtil_rsa_public_verify(c.key.n.data(), c.key.n.size(), abc.data(), abc.size(), sig.data(),
                                             sig.size() - 1),
                  kFail);
    }
}

TEST(CommUtilRsa, SignatureNeedsRoomForTheWholeModulus)
{
    const RsaKey &k = key2048();
    const Bytes data = pattern(40);
    Bytes sig(255, 0);
    uint64_t len = sig.size();
    EXPECT_EQ(CommUtil_rsa_private_sig(k.n.data(), k.n.size(), k.d.data(), k.d.size(), data.data(), data.size(),
                                       sig.data(), &len),
              kSmall);
    // On kSmall the needed size is still written back: the 256-byte modulus length.
    EXPECT_EQ(len, 256u);
}

TEST(CommUtilRsa, ModulusLongerThanTheSignatureBlockIsRefused)
{
    // A 384-byte modulus is a multiple of 128 but does not fit the 256-byte block.
    Bytes n(384, 0xC5), d(384, 0x17);
    // The key bytes are filler; only the modulus length is under test here.
    const Bytes data = pattern(8);
    Bytes sig(512, 0);
    uint64_t len = sig.size();
    EXPECT_EQ(CommUtil_rsa_private_sig(n.data(), n.size(), d.data(), d.size(), data.data(), data.size(), sig.data(),
                                       &len),
              kBad);
}

// Raw mode applies c = m^e mod n to each modulus-sized block with no padding, so the result can be
// recomputed here with e = 65537.
TEST(CommUtilRsa, RawEncryptionIsTheTextbookPowerAndDecrypts)
{
    const RsaKey &k = key1024();
    // Two blocks, each below n (first byte 0).
    Bytes plain = pattern(256, 5);
    // A zero leading byte keeps each 128-byte block below a modulus whose first byte is nonzero.
    plain[0] = 0;
    plain[128] = 0;
    Bytes cipher;
    ASSERT_EQ(encrypt(CommUtil_rsa_public_encrypt, k.n, plain, cipher), kOk);
    ASSERT_EQ(cipher.size(), 256u);

    // Block 2 checked against m^65537 mod n computed here.
    BN_CTX *ctx = BN_CTX_new();
    // Offset 128 selects the second block, so block boundaries are checked and not only the first
    // block.
    BIGNUM *m = BN_bin2bn(plain.data() + 128, 128, nullptr);
    BIGNUM *n = BN_bin2bn(k.n.data(), 128, nullptr);
    BIGNUM *e = BN_new();
    BIGNUM *c = BN_new();
    BN_set_word(e, 65537);
    ASSERT_EQ(BN_mod_exp(c, m, e, n, ctx), 1);
    Bytes expected(128);
    // Left-padding to 128 bytes keeps a result with leading zero bytes comparable with the
    // fixed-width ciphertext block.
    BN_bn2binpad(c, expected.data(), 128);
    EXPECT_EQ(toHex(Bytes(cipher.begin() + 128, cipher.end())), toHex(expected));
    BN_free(m), BN_free(n), BN_free(e), BN_free(c), BN_CTX_free(ctx);

    Bytes back;
    ASSERT_EQ(decrypt(CommUtil_rsa_private_decrypt, k, cipher, back), kOk);
    // Raw decryption returns whole blocks, so the zero leading bytes come back unchanged.
    EXPECT_EQ(back, plain);
}

TEST(CommUtilRsa, PaddedEncryptionSplitsIntoBlocksAndRoundTrips)
{
    for (const RsaKey *k : {&key1024(), &key2048()}) {
        const uint64_t size = k->n.size();
        SCOPED_TRACE(size);
        // One byte more than a block holds: two blocks.
        for (uint64_t len : {uint64_t{1}, size - 11, size - 10, 3 * size}) {
            const Bytes plain = pattern(len, 9);
            Bytes cipher;
            ASSERT_EQ(encrypt(CommUtil_rsa_public_encrypt_padding, k->n, plain, cipher), kOk) << len;
            // Blocks needed are ceil(len / (size − 11)), written as (len + size − 12) / (size −
            // 11). For size 128 and len 384: 500 / 117 = 4 blocks, which is 512 bytes.
            EXPECT_EQ(cipher.size(), size * ((len + size - 12) / (size - 11))) << len;
            Bytes back;
            ASSERT_EQ(decrypt(CommUtil_rsa_private_decrypt_padding, *k, cipher, back), kOk) << len;
            EXPECT_EQ(back, plain) << len;
        }
    }
    // The worked size: 118 bytes under a 128-byte modulus give 256 bytes.
    const Bytes plain = pattern(118);
    uint64_t len = 0;
    // A null output pointer makes this a pure size query.
    ASSERT_EQ(CommUtil_rsa_public_encrypt_padding(key1024().n.data(), 128, plain.data(), plain.size(), nullptr, &len),
              kOk);
    EXPECT_EQ(len, 256u);
}

TEST(CommUtilRsa, ShortOutputStoresTheSize)
{
    const RsaKey &k = key1024();
    const Bytes plain = pattern(50);
    Bytes cipher;
    ASSERT_EQ(encrypt(CommUtil_rsa_public_encrypt_padding, k.n, plain, cipher), kOk);

    // 50 bytes fit one 117-byte payload, so 128 bytes are needed and 127 is one short.
    Bytes out(127);
    uint64_t len = out.size();
    EXPECT_EQ(CommUtil_rsa_public_encrypt_padding(k.n.data(), 128, plain.data(), plain.size(), out.data(), &len),
              kSmall);
    EXPECT_EQ(len, 128u);
    // Padded decryption reports the exact 50-byte plaintext length when 49 bytes of room are too
    // few.
    len = 49;
    EXPECT_EQ(CommUtil_rsa_private_decrypt_padding(k.n.data(), 128, k.d.data(), 128, cipher.data(), cipher.size(),
                                                   out.data(), &len),
              kSmall);
    EXPECT_EQ(len, 50u);
}

TEST(CommUtilRsa, OperationFailuresGiveTheirCodes)
{
    const RsaKey &k = key1024();
    // A raw block not below n.
    const Bytes high(128, 0xFF);
    Bytes out(128);
    uint64_t len = out.size();
    // An all-0xFF block is at least n, so the raw operation fails with kFail instead of reducing
    // the block.
    EXPECT_EQ(CommUtil_rsa_public_encrypt(k.n.data(), 128, high.data(), high.size(), out.data(), &len), kFail);
    // A block that does not carry PKCS #1 padding.
    Bytes raw = pattern(128, 3);
    raw[0] = 0;
    Bytes cipher;
    // This raw ciphertext decrypts to bytes that carry no valid padding, which the padded
    // decryption must reject.
    ASSERT_EQ(encrypt(CommUtil_rsa_public_encrypt, k.n, raw, cipher), kOk);
    len = out.size();
    EXPECT_EQ(CommUtil_rsa_private_decrypt_padding(k.n.data(), 128, k.d.data(), 128, cipher.data(), cipher.size(),
                                                   out.data(), &len),
              kFail);
    // A modulus with a zero first byte is not a 128-byte key.
    Bytes n0 = k.n;
    n0[0] = 0;
    const Bytes abc = fromText("abc");
    // The result is kSetup, not kBad: the length 128 passes its check, and the key built from it
    // is refused.
    EXPECT_EQ(CommUtil_rsa_public_verify(n0.data(), n0.size(), abc.data(), abc.size(), out.data(), 128), kSetup);
}

TEST(CommUtilRsa, MalformedLengthsAreRefused)
{
    const RsaKey &k = key1024();
    const Bytes data = pattern(128, 2);
    Bytes out(512);
    struct Case {
        const char *what;
        uint64_t nLen, dLen, dataLen;
    } cases[] = {
        {"no modulus", 0, 128, 128},     {"127-byte modulus", 127, 127, 127}, {"129-byte modulus", 129, 129, 128},
        {"d shorter than n", 128, 127, 128}, {"d longer than n", 128, 129, 128}, {"empty data", 128, 128, 0},
    };
    // Padding both buffers to 256 bytes keeps the 129-byte cases reading inside their vectors.
    Bytes n = k.n, d = k.d;
    n.resize(256, 1);
    d.resize(256, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t len = out.size();
        EXPECT_EQ(CommUtil_rsa_private_sig(n.data(), c.nLen, d.data(), c.dLen, data.data(), c.dataLen, out.data(),
                                           &len),
                  kBad);
        len = out.size();
        EXPECT_EQ(CommUtil_rsa_private_decrypt(n.data(), c.nLen, d.data(), c.dLen, data.data(), c.dataLen,
                                               out.data(), &len),
                  kBad);
        len = out.size();
        EXPECT_EQ(CommUtil_rsa_private_decrypt_padding(n.data(), c.nLen, d.data(), c.dLen, data.data(), c.dataLen,
                                                       out.data(), &len),
                  kBad);
        // Verification and padded encryption take no d. Only the cases with a modulus length that
        // is not a multiple of 128, or with empty data, are malformed for them; a zero-length
        // modulus passes the % 128 test and is skipped.
        if (c.nLen % 128 != 0 || c.dataLen == 0) {
            EXPECT_EQ(CommUtil_rsa_public_verify(n.data(), c.nLen, data.data(), c.dataLen, out.data(), 128), kBad);
            len = out.size();
            EXPECT_EQ(CommUtil_rsa_public_encrypt_padding(n.data(), c.nLen, data.data(), c.dataLen, out.data(), &len),
                      kBad);
        }
    }
    // Raw encryption takes whole blocks only: 129 bytes under a 128-byte modulus.
    const Bytes in129 = pattern(129);
    uint64_t len = out.size();
    // Raw encryption takes whole blocks only; this length is not a multiple of the modulus size.
    EXPECT_EQ(CommUtil_rsa_public_encrypt(k.n.data(), 128, in129.data(), in129.size(), out.data(), &len), kBad);
    // Ciphertext that is not whole blocks.
    len = out.size();
    EXPECT_EQ(CommUtil_rsa_private_decrypt(k.n.data(), 128, k.d.data(), 128, in129.data(), in129.size(), out.data(),
                                           &len),
              kBad);
    // Missing pointers.
    EXPECT_EQ(CommUtil_rsa_public_encrypt(k.n.data(), 128, data.data(), 128, out.data(), nullptr), kBad);
    EXPECT_EQ(CommUtil_rsa_public_verify(nullptr, 128, data.data(), 128, out.data(), 128), kBad);
    len = out.size();
    // Unlike the encryption functions, signing treats a null output as an error, not as a size
    // query.
    EXPECT_EQ(CommUtil_rsa_private_sig(k.n.data(), 128, k.d.data(), 128, data.data(), 1, nullptr, &len), kBad);
    // A first argument of 4 is refused with kBad even though every other argument is well formed.
    EXPECT_EQ(CommUtil_Inner_rsa_public_encrypt(4, k.n.data(), 128, data.data(), 128, out.data(), &len), kBad);
}

} // namespace
