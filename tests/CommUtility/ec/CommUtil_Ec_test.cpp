/*
 * Exercises the elliptic-curve functions of CommUtil through GoogleTest: key derivation,
 * ECDSA-style signing, verification and public-key recovery, point compression and addition,
 * infinity checks, curve orders, and Ed25519 signing. Calls that produce output share one
 * convention: a key-type code picks the curve, inputs come with byte lengths, and the room of the
 * output buffer is passed by pointer and replaced by the length written. Where tested, a null
 * output buffer returns just the needed size. Small helpers wrap hashing, derivation, order lookup
 * and verification. Known vectors anchor correctness first, then malformed lengths and unsupported
 * type codes are checked against the status constants.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "../CryptoTestHex.h"
#include "CommUtil_Crypto.h"
#include "CommUtil_PubKey.h"

namespace
{

using namespace cryptotest;

// Status codes as the tests observe them: kSmall comes back with the needed size stored in the
// length, kSetup marks keys or scalars that fail validation, and kFail marks a signature or point
// that does not check out.
constexpr uint32_t kOk = 0, kNoRecovery = 0x80000001, kBad = 0x80000002, kNotOffered = 0x80000009,
                   kSmall = 0x8000000B, kSetup = 0x8000000C, kFail = 0x8000000E;
// Key-type codes passed to every call. Codes 4 and 5 are also known types: they give kNoRecovery
// from recovery, code 4 gives kNotOffered from get_order, and code 5 gives kNotOffered from every
// call. Codes 6 and above are kBad.
constexpr uint8_t kK1 = 0, kP256 = 1, kEd = 2, kSm2 = 3;

// The written length is never applied to the result, so the digest is always 32 bytes. A failing
// hash shows up only as a test failure, and the buffer is returned as it stands.
Bytes sha256(const Bytes &data)
{
    Bytes d(32);
    uint64_t len = d.size();
    EXPECT_EQ(CommUtil_sha256(data.data(), data.size(), d.data(), &len), kOk);
    return d;
}

// Starts with 64 bytes of room, enough for x then y with no prefix byte, and cuts the result to
// the length written back. For Ed25519 that cut leaves 32 bytes.
Bytes publicOf(uint8_t type, const Bytes &priv)
{
    Bytes pub(64);
    uint64_t len = pub.size();
    EXPECT_EQ(CommUtil_ec_private2public_ex(type, priv.data(), priv.size(), pub.data(), &len), kOk);
    pub.resize(len);
    return pub;
}

// The group order n comes back as 32 big-endian bytes. The signer tests build n/2 and out-of-range
// scalars from it.
Bytes order(uint8_t type)
{
    Bytes n(32);
    uint64_t len = n.size();
    EXPECT_EQ(CommUtil_ec_get_order_ex(type, n.data(), &len), kOk);
    return n;
}

// Returns the raw status so callers can expect kOk, kFail or other codes. For ECDSA types data is
// a 32-byte digest. For Ed25519 it is the message itself.
uint32_t verify(uint8_t type, const Bytes &pub, const Bytes &data, const Bytes &sig)
{
    return CommUtil_ec_verify_signature_ex(type, pub.data(), pub.size(), data.data(), data.size(), sig.data(),
                                           sig.size());
}

// ---- ECDSA verification vectors ---------------------------------------------------------------

struct EcdsaVector {
    const char *source;
    uint8_t type;
    // priv, pub and sig are hex. pub is 64 bytes of x then y, and sig is r then s, 32 bytes each.
    // msg is plain text that gets hashed.
    const char *priv, *pub, *msg, *sig;
};

const EcdsaVector kVectors[] = {
    // RFC 6979 A.2.5, P-256 with SHA-256. s is above n/2: high s is accepted.
    {"RFC 6979 sample", kP256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
     "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
     "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299",
     "sample",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"RFC 6979 test", kP256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
     "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
     "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299",
     "test",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    // secp256k1: made with the openssl command-line tool (OpenSSL 3.0) when the
    // test was written (openssl ecparam -name secp256k1 -genkey; openssl dgst
    // -sha256 -sign), r and s read from its DER.
    {"openssl secp256k1 sample", kK1, "72e008ba2a36783715ad3051cca6121ef5262ee55ca83ab4662e1088f7b1913d",
     "0f0ada865b33fe7fe4f55e51b5b3b24b28075c9855dfbed021d2a01e7dfc5f30"
     "2e54413f134c831af1552278ecf466f3813f42700260ebc9ba7f7924e1c79190",
     "sample",
     "5ab63e6e74460c8e06a18123cdb099aacd7b948e24f22be6bd509ed110c46535"
     "101f8791a0522b6f6f793539a1cfebd88e560862c92d055e2d07630955f4950c"},
    {"openssl secp256k1 abc", kK1, "72e008ba2a36783715ad3051cca6121ef5262ee55ca83ab4662e1088f7b1913d",
     "0f0ada865b33fe7fe4f55e51b5b3b24b28075c9855dfbed021d2a01e7dfc5f30"
     "2e54413f134c831af1552278ecf466f3813f42700260ebc9ba7f7924e1c79190",
     "abc",
     "eee2a77dfae735f0e700c1b1af46c015a6f488fe2a0a3abd4f7bd707884cf8ec"
     "4166376d97d6a8c1b7646c0fe1ccb9233d236636f22a46620a14e39a1bd6c97b"},
};

TEST(CommUtilEcdsa, VerificationVectors)
{
    for (const EcdsaVector &v : kVectors) {
        SCOPED_TRACE(v.source);
        const Bytes pub = fromHex(v.pub);
        // Derivation must reproduce the stored key, which ties each vector's private scalar to its
        // public key.
        EXPECT_EQ(toHex(publicOf(v.type, fromHex(v.priv))), v.pub);
        const Bytes digest = sha256(fromText(v.msg));
        const Bytes sig = fromHex(v.sig);
        EXPECT_EQ(verify(v.type, pub, digest, sig), kOk);

        // A one-bit change in the digest must give kFail, the result for a well-formed signature
        // that does not match.
        Bytes otherDigest = digest;
        otherDigest[0] ^= 1;
        EXPECT_EQ(verify(v.type, pub, otherDigest, sig), kFail);
        Bytes badSig = sig;
        // Byte 40 lies inside s (bytes 32 to 63), so this corrupts s and leaves r intact.
        badSig[40] ^= 1;
        EXPECT_EQ(verify(v.type, pub, digest, badSig), kFail);
        // The same signature under the other curve's key type.
        EXPECT_NE(verify(v.type == kK1 ? kP256 : kK1, pub, digest, sig), kOk);
        // Recovery finds the key under one of the two recovery ids.
        bool found = false;
        // The recovery id chooses between candidate points for r. The vectors record no id, so
        // either id is accepted.
        for (uint8_t id : {0, 1}) {
            Bytes rec(64);
            uint64_t len = rec.size();
            // A call can succeed with the wrong candidate, so the recovered key must also equal
            // pub.
            if (CommUtil_ec_recover_public_ex(v.type, id, digest.data(), 32, sig.data(), 64, rec.data(), &len) ==
                    kOk &&
                rec == pub)
                found = true;
        }
        // At least one of the two ids must give back exactly the stored key.
        EXPECT_TRUE(found);
    }
}

// ---- ECDSA signer ---------------------------------------------------------------------------------

TEST(CommUtilEcdsa, SignerGivesLowSCanonicalSignaturesThatVerify)
{
    // One fixed scalar serves every curve. It starts with 0x0d, so it lies below each order shown
    // later, and publicOf confirms derivation with kOk.
    const Bytes priv = fromHex("0d3a5f6e7c8b9a11223344556677889900aabbccddeeff102030405060708090");
    // kEd is absent because the checks below compare s against a curve order, and get_order
    // refuses Ed25519.
    for (uint8_t type : {kK1, kP256, kSm2}) {
        SCOPED_TRACE(int(type));
        const Bytes pub = publicOf(type, priv);
        // BN_rshift1 halves n and rounds down. Each order here is odd, so the result is (n-1)/2,
        // the largest s a low-s signer may emit.
        BIGNUM *halfN = BN_bin2bn(order(type).data(), 32, nullptr);
        BN_rshift1(halfN, halfN);
        Bytes half(32);
        // Padding to 32 bytes keeps leading zeros, so the two hex strings compared below have
        // equal length and compare in numeric order.
        BN_bn2binpad(halfN, half.data(), 32);
        BN_free(halfN);

        for (int i = 0; i < 24; ++i) {
            const Bytes digest = sha256(pattern(10 + i, i));
            Bytes sig(64);
            uint64_t len = sig.size();
            // Every other signature is checked with the given public key inside the signer.
            const bool withPub = i % 2 == 0;
            // Without a key the pointer is null and the length 0. A non-null pointer with length 0
            // is refused as kBad in the malformed-length test.
            ASSERT_EQ(CommUtil_ec_signature_ex(type, priv.data(), 32, withPub ? pub.data() : nullptr,
                                               withPub ? 64 : 0, digest.data(), 32, sig.data(), &len),
                      kOk);
            ASSERT_EQ(len, 64u);
            EXPECT_EQ(CommUtil_Inner_ec_is_canonical(sig.data(), 64), 1u);
            // Beyond the canonical rule, the first byte of r and of s must have its top bit clear.
            EXPECT_LT(sig[0], 0x80);
            EXPECT_LT(sig[32], 0x80);
            // Low-s check: s as a 64-digit hex string must not exceed (n-1)/2, which covers every
            // curve in the loop.
            EXPECT_LE(toHex(Bytes(sig.begin() + 32, sig.end())), toHex(half)) << "low s";
            // SM2 signatures are checked only for form, because verify refuses kSm2 with kBad.
            if (type != kSm2) {
                EXPECT_EQ(verify(type, pub, digest, sig), kOk);
            }
        }
    }
}

TEST(CommUtilEcdsa, SignerSizesAndKeyChecks)
{
    const Bytes priv = fromHex("0d3a5f6e7c8b9a11223344556677889900aabbccddeeff102030405060708090");
    const Bytes digest = sha256(fromText("x"));
    uint64_t len = 0;
    // A null output with len 0 is a size query: it returns kOk and writes back 64.
    EXPECT_EQ(CommUtil_ec_signature_ex(kP256, priv.data(), 32, nullptr, 0, digest.data(), 32, nullptr, &len), kOk);
    EXPECT_EQ(len, 64u);
    // Short room is "too small" with the size stored.
    Bytes sig(63);
    len = sig.size();
    EXPECT_EQ(CommUtil_ec_signature_ex(kP256, priv.data(), 32, nullptr, 0, digest.data(), 32, sig.data(), &len),
              kSmall);
    EXPECT_EQ(len, 64u);
    // A public key that is not the private key's own.
    Bytes otherPriv = priv;
    // Flipping the lowest bit gives a different valid scalar and so a different public key. The
    // signer rejects the mismatch as kSetup.
    otherPriv[31] ^= 1;
    const Bytes otherPub = publicOf(kP256, otherPriv);
    sig.assign(64, 0);
    len = sig.size();
    EXPECT_EQ(CommUtil_ec_signature_ex(kP256, priv.data(), 32, otherPub.data(), 64, digest.data(), 32, sig.data(),
                                       &len),
              kSetup);
    // Scalars outside 1 .. n-1.
    const Bytes zero(32, 0);
    // Zero lies below the valid range and n is one past its top. Both have the right length and
    // are refused as kSetup, not kBad.
    const Bytes n = order(kK1);
    for (const Bytes *d : {&zero, &n}) {
        len = sig.size();
        EXPECT_EQ(CommUtil_ec_signature_ex(kK1, d->data(), 32, nullptr, 0, digest.data(), 32, sig.data(), &len),
                  kSetup);
        len = sig.size();
        // The 64-byte sig buffer doubles as output room for the derived key.
        EXPECT_EQ(CommUtil_ec_private2public_ex(kK1, d->data(), 32, sig.data(), &len), kSetup);
    }
}

// The cases pin the rule for each 32-byte half. The first byte must be below 0x80, and a zero
// first byte is allowed only when the second byte is 0x80 or more. For example, r = 00 7F gives 0
// and r = 00 80 gives 1.
TEST(CommUtilEcdsa, CanonicalForm)
{
    struct Case {
        unsigned char r0, r1, s0, s1;
        uint32_t expected;
    } cases[] = {
        {0x7F, 0x00, 0x7F, 0x00, 1}, {0x80, 0x00, 0x10, 0x00, 0}, {0x10, 0x00, 0x80, 0x00, 0},
        {0x00, 0x80, 0x00, 0x80, 1}, {0x00, 0x7F, 0x10, 0x00, 0}, {0x10, 0x00, 0x00, 0x7F, 0},
    };
    for (const Case &c : cases) {
        Bytes sig(64, 0x55);
        // Only the first two bytes of each half vary. Everything else stays 0x55, which itself has
        // its top bit clear.
        sig[0] = c.r0, sig[1] = c.r1, sig[32] = c.s0, sig[33] = c.s1;
        EXPECT_EQ(CommUtil_Inner_ec_is_canonical(sig.data(), 64), c.expected);
    }
    // Any length other than 64, or a null pointer, gives kBad rather than 0, so callers must tell
    // an error apart from a non-canonical result.
    Bytes sig(65, 0x11);
    EXPECT_EQ(CommUtil_Inner_ec_is_canonical(sig.data(), 63), kBad);
    EXPECT_EQ(CommUtil_Inner_ec_is_canonical(sig.data(), 65), kBad);
    EXPECT_EQ(CommUtil_Inner_ec_is_canonical(nullptr, 64), kBad);
}

TEST(CommUtilEcdsa, RecoveryRefusals)
{
    // Only the argument under test differs from a well-formed call, and each call is expected to
    // be refused on that argument alone.
    const Bytes digest(32, 1), sig = fromHex(kVectors[0].sig);
    Bytes out(64);
    uint64_t len = out.size();
    // Known types without recovery get kNoRecovery. An unknown code (6) and kSm2 get kBad instead.
    for (uint8_t type : {kEd, uint8_t{4}, uint8_t{5}})
        EXPECT_EQ(CommUtil_ec_recover_public_ex(type, 0, digest.data(), 32, sig.data(), 64, out.data(), &len),
                  kNoRecovery)
            << int(type);
    EXPECT_EQ(CommUtil_ec_recover_public_ex(6, 0, digest.data(), 32, sig.data(), 64, out.data(), &len), kBad);
    EXPECT_EQ(CommUtil_ec_recover_public_ex(kSm2, 0, digest.data(), 32, sig.data(), 64, out.data(), &len), kBad);
    // Only recovery ids 0 and 1 are accepted, and the digest must be exactly 32 bytes.
    EXPECT_EQ(CommUtil_ec_recover_public_ex(kP256, 2, digest.data(), 32, sig.data(), 64, out.data(), &len), kBad);
    EXPECT_EQ(CommUtil_ec_recover_public_ex(kP256, 0, digest.data(), 31, sig.data(), 64, out.data(), &len), kBad);
    // 63 bytes of room give kSmall with the needed 64 written back, matching the other outputs.
    len = 63;
    EXPECT_EQ(CommUtil_ec_recover_public_ex(kP256, 0, digest.data(), 32, sig.data(), 64, out.data(), &len), kSmall);
    EXPECT_EQ(len, 64u);
    // r = 0 is not a signature.
    Bytes zeroR = sig;
    // Zeroing the first 32 bytes sets r to 0, outside 1..n-1.
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
    len = out.size();
    EXPECT_NE(CommUtil_ec_recover_public_ex(kP256, 0, digest.data(), 32, zeroR.data(), 64, out.data(), &len), kOk);
}

// ---- Points -----------------------------------------------------------------------------------------

TEST(CommUtilEcPoints, GeneratorsOrdersAndCompression)
{
    const Bytes one = fromHex("0000000000000000000000000000000000000000000000000000000000000001");
    struct Case {
        uint8_t type;
        const char *compressedG, *n;
    } cases[] = {
        {kK1, "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
         "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"},
        {kP256, "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
         "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
        {kSm2, "0232c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7",
         "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(toHex(order(c.type)), c.n);
        // Deriving from scalar 1 yields the generator G itself, so the expected compressed strings
        // are the generators of each curve.
        const Bytes g = publicOf(c.type, one);
        Bytes comp(33);
        uint64_t len = comp.size();
        // The compressed form is 33 bytes: a prefix byte, then x.
        ASSERT_EQ(CommUtil_ec_point2compress_ex(c.type, g.data(), 64, comp.data(), &len), kOk);
        EXPECT_EQ(len, 33u);
        EXPECT_EQ(toHex(comp), c.compressedG);
        Bytes back(64);
        len = back.size();
        // Decompression must pick the same y that G has, which the prefix byte selects.
        ASSERT_EQ(CommUtil_ec_compress2point_ex(c.type, comp.data(), 33, back.data(), &len), kOk);
        EXPECT_EQ(back, g);
        // G is not the point at infinity, so 0 comes back. Off-curve input gives kFail instead, as
        // shown below.
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(c.type, g.data(), 64), 0u);

        // Size queries and short room.
        len = 0;
        // A null output with len 0 asks only for the compressed size.
        EXPECT_EQ(CommUtil_ec_point2compress_ex(c.type, g.data(), 64, nullptr, &len), kOk);
        EXPECT_EQ(len, 33u);
        len = 63;
        EXPECT_EQ(CommUtil_ec_compress2point_ex(c.type, comp.data(), 33, back.data(), &len), kSmall);
        EXPECT_EQ(len, 64u);
        len = 31;
        EXPECT_EQ(CommUtil_ec_get_order_ex(c.type, back.data(), &len), kSmall);
        EXPECT_EQ(len, 32u);
    }
}

TEST(CommUtilEcPoints, AdditionAndInfinity)
{
    const Bytes one = fromHex("0000000000000000000000000000000000000000000000000000000000000001");
    const Bytes two = fromHex("0000000000000000000000000000000000000000000000000000000000000002");
    for (uint8_t type : {kK1, kP256, kSm2}) {
        SCOPED_TRACE(int(type));
        const Bytes g = publicOf(type, one);
        Bytes sum(64);
        uint64_t len = sum.size();
        // G + G must equal 2G from derivation, which cross-checks addition against scalar
        // multiplication.
        ASSERT_EQ(CommUtil_ec_point_add_ex(type, g.data(), 64, g.data(), 64, sum.data(), &len), kOk);
        EXPECT_EQ(len, 64u);
        EXPECT_EQ(sum, publicOf(type, two));

        // G + (-G): (n - 1) G is -G; the sum is empty.
        Bytes nMinus1 = order(type);
        // Subtracting 1 from the last byte needs no borrow, because every order's last byte is
        // nonzero (0x41, 0x51, 0x23).
        nMinus1[31] -= 1;
        const Bytes minusG = publicOf(type, nMinus1);
        len = sum.size();
        ASSERT_EQ(CommUtil_ec_point_add_ex(type, g.data(), 64, minusG.data(), 64, sum.data(), &len), kOk);
        // A sum at infinity is reported as kOk with length 0, not as an error.
        EXPECT_EQ(len, 0u);

        // A point off the curve does not decode.
        Bytes off = g;
        // Flipping the lowest bit of y moves this point off the curve. Addition, the infinity
        // check and compression all answer kFail.
        off[63] ^= 1;
        len = sum.size();
        EXPECT_EQ(CommUtil_ec_point_add_ex(type, g.data(), 64, off.data(), 64, sum.data(), &len), kFail);
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(type, off.data(), 64), kFail);
        // 33 bytes of room, exactly enough for a compressed point, so the refusal comes from the
        // point alone.
        len = 33;
        EXPECT_EQ(CommUtil_ec_point2compress_ex(type, off.data(), 64, sum.data(), &len), kFail);
    }
    // A compressed x that is not on the curve (x = 5 on secp256k1: 125 + 7 is no square).
    Bytes comp(33, 0);
    comp[0] = 0x02;
    comp[32] = 5;
    Bytes out(64);
    uint64_t len = out.size();
    EXPECT_EQ(CommUtil_ec_compress2point_ex(kK1, comp.data(), 33, out.data(), &len), kFail);
}

TEST(CommUtilEcPoints, MalformedLengthsAreRefused)
{
    Bytes big(128, 0x22), out(128);
    uint64_t len = 0;
    // The lambda resets len to the full 128 bytes of room and returns its address, so each call
    // sees fresh room whatever the previous call wrote.
    auto room = [&] { return len = out.size(), &len; };
    for (uint8_t type : {kK1, kP256, kSm2}) {
        SCOPED_TRACE(int(type));
        // Private scalars must be exactly 32 bytes.
        for (uint64_t bad : {uint64_t{0}, uint64_t{31}, uint64_t{33}})
            EXPECT_EQ(CommUtil_ec_private2public_ex(type, big.data(), bad, out.data(), room()), kBad);
        // Uncompressed points must be exactly 64 bytes, and each addition operand is checked on
        // its own.
        for (uint64_t bad : {uint64_t{0}, uint64_t{63}, uint64_t{65}}) {
            EXPECT_EQ(CommUtil_ec_point2compress_ex(type, big.data(), bad, out.data(), room()), kBad);
            EXPECT_EQ(CommUtil_ec_point_add_ex(type, big.data(), bad, big.data(), 64, out.data(), room()), kBad);
            EXPECT_EQ(CommUtil_ec_point_add_ex(type, big.data(), 64, big.data(), bad, out.data(), room()), kBad);
            EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(type, big.data(), bad), kBad);
        }
        // Compressed points must be exactly 33 bytes.
        for (uint64_t bad : {uint64_t{0}, uint64_t{32}, uint64_t{34}})
            EXPECT_EQ(CommUtil_ec_compress2point_ex(type, big.data(), bad, out.data(), room()), kBad);
        for (uint64_t bad : {uint64_t{0}, uint64_t{31}, uint64_t{33}})
            EXPECT_EQ(CommUtil_ec_signature_ex(type, big.data(), bad, nullptr, 0, big.data(), 32, out.data(), room()),
                      kBad);
        // A digest length of 0 is refused.
        EXPECT_EQ(CommUtil_ec_signature_ex(type, big.data(), 32, nullptr, 0, big.data(), 0, out.data(), room()), kBad);
        // A non-null public-key pointer with length 0 is refused, so a given key must come with
        // its length.
        EXPECT_EQ(CommUtil_ec_signature_ex(type, big.data(), 32, big.data(), 0, big.data(), 32, out.data(), room()),
                  kBad);
        // A null length pointer is refused even when an output buffer is given. get_order below
        // behaves the same.
        EXPECT_EQ(CommUtil_ec_signature_ex(type, big.data(), 32, nullptr, 0, big.data(), 32, out.data(), nullptr),
                  kBad);
        EXPECT_EQ(CommUtil_ec_get_order_ex(type, out.data(), nullptr), kBad);
    }
    const Bytes pub = fromHex(kVectors[0].pub), sig = fromHex(kVectors[0].sig), digest(32, 3);
    // verify checks the public key, digest and signature against 64, 32 and 64 bytes, each
    // independently.
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kP256, pub.data(), 63, digest.data(), 32, sig.data(), 64), kBad);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kP256, pub.data(), 64, digest.data(), 31, sig.data(), 64), kBad);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kP256, pub.data(), 64, digest.data(), 33, sig.data(), 64), kBad);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kP256, pub.data(), 64, digest.data(), 32, sig.data(), 63), kBad);
    // A public key off the curve is a set-up failure.
    Bytes off = pub;
    off[0] ^= 1;
    // Flipping a bit of x moves the key off the curve. verify reports this as kSetup, while the
    // point functions report off-curve input as kFail.
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kP256, off.data(), 64, digest.data(), 32, sig.data(), 64), kSetup);
}

// ---- Key-type codes -----------------------------------------------------------------------------------

TEST(CommUtilEcKeyTypes, CodesNotOfferedAndInvalid)
{
    Bytes buf(128, 0x33), out(128);
    uint64_t len = 0;
    auto room = [&] { return len = out.size(), &len; };
    struct Row {
        uint8_t type;
        uint32_t expected;
    } rows[] = {{5, kNotOffered}, {6, kBad}, {255, kBad}};
    // Several lengths here (48, 8, 96) fit no type, yet code 5 still gets kNotOffered, so the type
    // code is judged before the lengths.
    for (const Row &r : rows) {
        SCOPED_TRACE(int(r.type));
        EXPECT_EQ(CommUtil_ec_private2public_ex(r.type, buf.data(), 32, out.data(), room()), r.expected);
        EXPECT_EQ(CommUtil_ec_point2compress_ex(r.type, buf.data(), 64, out.data(), room()), r.expected);
        EXPECT_EQ(CommUtil_ec_compress2point_ex(r.type, buf.data(), 48, out.data(), room()), r.expected);
        EXPECT_EQ(CommUtil_ec_point_add_ex(r.type, buf.data(), 48, buf.data(), 48, out.data(), room()), r.expected);
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(r.type, buf.data(), 48), r.expected);
        EXPECT_EQ(CommUtil_ec_signature_ex(r.type, buf.data(), 32, nullptr, 0, buf.data(), 8, out.data(), room()),
                  r.expected);
        EXPECT_EQ(CommUtil_ec_verify_signature_ex(r.type, buf.data(), 48, buf.data(), 8, buf.data(), 96), r.expected);
        EXPECT_EQ(CommUtil_ec_get_order_ex(r.type, out.data(), room()), r.expected);
    }
    // Ed25519 has no point arithmetic or order here.
    EXPECT_EQ(CommUtil_ec_point2compress_ex(kEd, buf.data(), 64, out.data(), room()), kNotOffered);
    EXPECT_EQ(CommUtil_ec_compress2point_ex(kEd, buf.data(), 33, out.data(), room()), kNotOffered);
    EXPECT_EQ(CommUtil_ec_point_add_ex(kEd, buf.data(), 64, buf.data(), 64, out.data(), room()), kNotOffered);
    EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(kEd, buf.data(), 64), kNotOffered);
    EXPECT_EQ(CommUtil_ec_get_order_ex(kEd, out.data(), room()), kNotOffered);
    // BLS12-381 has no order here either.
    EXPECT_EQ(CommUtil_ec_get_order_ex(4, out.data(), room()), kNotOffered);
    // ECDSA verification is offered on secp256k1 and P-256 only.
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kSm2, buf.data(), 64, buf.data(), 32, buf.data(), 64), kBad);
}

// ---- Ed25519 -----------------------------------------------------------------------------------------------

struct EdVector {
    // msg is hex as well, decoded to raw bytes rather than taken as text.
    const char *priv, *pub, *msg, *sig;
};

// RFC 8032 section 7.1, TEST 2 and TEST 3.
const EdVector kEdVectors[] = {
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(CommUtilEd25519, Rfc8032Vectors)
{
    for (const EdVector &v : kEdVectors) {
        SCOPED_TRACE(v.msg);
        const Bytes priv = fromHex(v.priv), msg = fromHex(v.msg);
        EXPECT_EQ(toHex(publicOf(kEd, priv)), v.pub);
        Bytes sig(64);
        uint64_t len = sig.size();
        // Ed25519 signs the message itself, not a digest, so msg.size() is passed as the data
        // length.
        ASSERT_EQ(CommUtil_ec_signature_ex(kEd, priv.data(), 32, nullptr, 0, msg.data(), msg.size(), sig.data(), &len),
                  kOk);
        EXPECT_EQ(len, 64u);
        // Ed25519 signing is deterministic, so the bytes must match the vector exactly.
        EXPECT_EQ(toHex(sig), v.sig);
        EXPECT_EQ(verify(kEd, fromHex(v.pub), msg, sig), kOk);
        // Byte 5 lies in the first half of the signature. Changing it must give kFail.
        sig[5] ^= 1;
        EXPECT_EQ(verify(kEd, fromHex(v.pub), msg, sig), kFail);
    }
}

TEST(CommUtilEd25519, EmptyMessageOfTheFirstVectorIsRefused)
{
    // RFC 8032 TEST 1: its key is still derived; its empty message is refused.
    const Bytes priv = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes pub = publicOf(kEd, priv);
    EXPECT_EQ(toHex(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes sig = fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    // A one-byte array gives a non-null pointer, so the refusals below come from the zero length
    // alone.
    const unsigned char empty[1] = {0};
    Bytes out(64);
    uint64_t len = out.size();
    EXPECT_EQ(CommUtil_ec_signature_ex(kEd, priv.data(), 32, nullptr, 0, empty, 0, out.data(), &len), kBad);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kEd, pub.data(), 32, empty, 0, sig.data(), 64), kBad);
}

TEST(CommUtilEd25519, MessagesOfAnyLengthVerify)
{
    const Bytes priv = fromHex(kEdVectors[0].priv), pub = fromHex(kEdVectors[0].pub);
    // Lengths 31, 32 and 33 straddle the digest size, so messages are not held to 32 bytes. 1000
    // covers a longer input.
    for (size_t n : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{1000}}) {
        const Bytes msg = pattern(n, 8);
        Bytes sig(64);
        uint64_t len = sig.size();
        ASSERT_EQ(CommUtil_ec_signature_ex(kEd, priv.data(), 32, nullptr, 0, msg.data(), n, sig.data(), &len), kOk);
        EXPECT_EQ(verify(kEd, pub, msg, sig), kOk) << n;
    }
}

TEST(CommUtilEd25519, SizesAndMalformedLengths)
{
    const Bytes priv = fromHex(kEdVectors[0].priv), msg = fromText("m");
    Bytes out(64);
    uint64_t len = 0;
    // The public-key query asks for 64 bytes of room; 32 are written.
    EXPECT_EQ(CommUtil_ec_private2public_ex(kEd, priv.data(), 32, nullptr, &len), kOk);
    EXPECT_EQ(len, 64u);
    len = 63;
    EXPECT_EQ(CommUtil_ec_private2public_ex(kEd, priv.data(), 32, out.data(), &len), kSmall);
    EXPECT_EQ(len, 64u);
    len = 0;
    EXPECT_EQ(CommUtil_ec_signature_ex(kEd, priv.data(), 32, nullptr, 0, msg.data(), 1, nullptr, &len), kOk);
    EXPECT_EQ(len, 64u);
    len = 63;
    EXPECT_EQ(CommUtil_ec_signature_ex(kEd, priv.data(), 32, nullptr, 0, msg.data(), 1, out.data(), &len), kSmall);
    EXPECT_EQ(len, 64u);

    Bytes big(128, 0x44);
    // Ed25519 private keys must be exactly 32 bytes, so 64 is refused too. verify applies the same
    // rule to the 32-byte public key.
    for (uint64_t bad : {uint64_t{0}, uint64_t{31}, uint64_t{33}, uint64_t{64}}) {
        len = out.size();
        EXPECT_EQ(CommUtil_ec_private2public_ex(kEd, big.data(), bad, out.data(), &len), kBad);
        len = out.size();
        EXPECT_EQ(CommUtil_ec_signature_ex(kEd, big.data(), bad, nullptr, 0, msg.data(), 1, out.data(), &len), kBad);
        EXPECT_EQ(CommUtil_ec_verify_signature_ex(kEd, big.data(), bad, msg.data(), 1, big.data(), 64), kBad);
    }
    // Ed25519 signatures must be exactly 64 bytes.
    for (uint64_t bad : {uint64_t{0}, uint64_t{63}, uint64_t{65}})
        EXPECT_EQ(CommUtil_ec_verify_signature_ex(kEd, big.data(), 32, msg.data(), 1, big.data(), bad), kBad);
    // The inner signer's extra pointer needs a length when given.
    len = out.size();
    EXPECT_EQ(CommUtil_Inner_ed_signature(priv.data(), 32, big.data(), 0, msg.data(), 1, out.data(), &len), kBad);
    len = out.size();
    EXPECT_EQ(CommUtil_Inner_ed_signature(priv.data(), 32, big.data(), 32, msg.data(), 1, out.data(), &len), kOk);
}

} // namespace
