/*
 * Tests the BLS12-381 path of the generic elliptic-curve API (key type kBls) against vectors from
 * an independent implementation in BlsVectors.h and against the hash-to-curve vectors shipped with
 * blst. Private keys are 32-byte little-endian scalars, public keys are 48-byte compressed G1
 * points (96 bytes uncompressed), and signatures are 96-byte compressed G2 points. Small helpers
 * wrap derivation, signing, verification, addition and decompression, so that tests can compare
 * hex strings. The tests cover correctness, one-bit tampering, group-law cases, size queries,
 * argument refusals, subgroup and range checks, concurrent use, and the wiping of the scalar held
 * by bls::SecretScalar.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include <cJSON.h>

#include "../CryptoTestHex.h"
#include "BlsVectors.h"
#include "CommUtil_Bls.h"
#include "CommUtil_PubKey.h"

namespace
{

using namespace cryptotest;

constexpr uint8_t kBls = 4;
// kDecode comes back where bytes do not decode to a point and kRefused where a check on decoded
// values fails; kNoRecovery and kNotOffered mark operations this key type lacks.
constexpr uint32_t kOk = 0, kNoRecovery = 0x80000001, kBad = 0x80000002, kNotOffered = 0x80000009,
                   kSmall = 0x8000000B, kDecode = 0x8000000C, kRefused = 0x8000000D;

// The group order r, little-endian as the private keys are.
const char kOrderLe[] = "01000000fffffffffe5bfeff02a4bd5305d8a10908d83933487d9d2953a7ed73";

Bytes publicOf(const Bytes &priv)
{
    // The helpers use EXPECT rather than ASSERT because a gtest ASSERT needs a void function; a
    // failure still marks the calling test failed.
    Bytes pub(48);
    uint64_t len = pub.size();
    EXPECT_EQ(CommUtil_ec_private2public_ex(kBls, priv.data(), priv.size(), pub.data(), &len), kOk);
    EXPECT_EQ(len, 48u);
    return pub;
}

Bytes sign(const Bytes &priv, const Bytes &msg)
{
    Bytes sig(96);
    uint64_t len = sig.size();
    // The null pointer and 0 are passed in every BLS signing call in these tests.
    EXPECT_EQ(CommUtil_ec_signature_ex(kBls, priv.data(), priv.size(), nullptr, 0, msg.data(), msg.size(),
                                       sig.data(), &len),
              kOk);
    EXPECT_EQ(len, 96u);
    return sig;
}

uint32_t verify(const Bytes &pub, const Bytes &msg, const Bytes &sig)
{
    return CommUtil_ec_verify_signature_ex(kBls, pub.data(), pub.size(), msg.data(), msg.size(), sig.data(),
                                           sig.size());
}

uint32_t add(const Bytes &a, const Bytes &b, Bytes &sum)
{
    // sum is reset to 48 bytes first, so the room passed in is right whatever the vector held
    // before.
    sum.assign(48, 0);
    uint64_t len = sum.size();
    const uint32_t rc =
        CommUtil_ec_point_add_ex(kBls, a.data(), a.size(), b.data(), b.size(), sum.data(), &len);
    if (rc == kOk) {
        EXPECT_EQ(len, 48u);
    }
    return rc;
}

uint32_t decompress(const Bytes &in, Bytes &point)
{
    // The room is set for the 96-byte uncompressed form, and the code is returned to the caller
    // because some tests expect a failure.
    point.assign(96, 0);
    uint64_t len = point.size();
    return CommUtil_ec_compress2point_ex(kBls, in.data(), in.size(), point.data(), &len);
}

Bytes identity()
{
    Bytes p(48, 0);
    // 0xc0 sets the compression and infinity flags with every other bit zero, which is the one
    // valid compressed encoding of the identity.
    p[0] = 0xc0;
    return p;
}

// The other point with the same x: the sign flag flipped.
Bytes negated(Bytes p)
{
    // 0x20 is the sign bit of y in the compressed encoding.
    p[0] ^= 0x20;
    return p;
}

Bytes scalarLe(unsigned v)
{
    Bytes k(32, 0);
    // The value sits in byte 0, e.g. 7 gives 07 followed by 31 zero bytes.
    k[0] = static_cast<unsigned char>(v);
    return k;
}

// ---- Hash to G2
// --------------------------------------------------------------------------------------------

std::string readText(const std::string &path)
{
    // An unreadable file gives an empty string, which the caller asserts against.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "0x<c0>,0x<c1>" to the serialised order c1 || c0.
Bytes fp2(const char *text)
{
    const std::string s = text;
    const size_t comma = s.find(',');
    return [&] {
        // substr(2, ...) skips the 0x of c0 and substr(comma + 3) skips the comma and the 0x of
        // c1, so "0xaa,0xbb" gives the bytes bb aa.
        Bytes c0 = fromHex(s.substr(2, comma - 2)), c1 = fromHex(s.substr(comma + 3));
        c1.insert(c1.end(), c0.begin(), c0.end());
        return c1;
    }();
}

// The hash-to-curve standard's vectors for BLS12381G2_XMD:SHA-256_SSWU_RO_, as
// shipped with blst, through the hash the signer uses (only the tag differs).
TEST(CommUtilBlsHash, HashToCurveStandardVectors)
{
    // The path is built from ZEL_SOURCE_DIR, so the test needs the source tree with blst present.
    const std::string path = std::string(ZEL_SOURCE_DIR) +
                             "/third_party/blst/bindings/vectors/hash_to_curve/BLS12381G2_XMD_SHA-256_SSWU_RO_.json";
    const std::string text = readText(path);
    ASSERT_FALSE(text.empty()) << path;
    cJSON *root = cJSON_Parse(text.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "ciphersuite")->valuestring, "BLS12381G2_XMD:SHA-256_SSWU_RO_");
    const std::string dst = cJSON_GetObjectItem(root, "dst")->valuestring;
    const cJSON *vectors = cJSON_GetObjectItem(root, "vectors");
    // Five vectors are expected, so a changed file shows up as a count mismatch rather than as
    // fewer checks.
    ASSERT_EQ(cJSON_GetArraySize(vectors), 5);
    const cJSON *v = nullptr;
    cJSON_ArrayForEach(v, vectors)
    {
        const std::string msg = cJSON_GetObjectItem(v, "msg")->valuestring;
        SCOPED_TRACE(msg.substr(0, 20));
        const cJSON *p = cJSON_GetObjectItem(v, "P");
        // The expected point is x and then y, each as c1 || c0, which is blst's 192-byte
        // uncompressed G2 layout.
        Bytes expected = fp2(cJSON_GetObjectItem(p, "x")->valuestring);
        const Bytes y = fp2(cJSON_GetObjectItem(p, "y")->valuestring);
        expected.insert(expected.end(), y.begin(), y.end());

        blst_p2 h;
        // The file's own tag is passed here, not bls::kTag.
        bls::hashToG2(h, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(),
                      reinterpret_cast<const unsigned char *>(dst.data()), dst.size());
        Bytes got(192);
        blst_p2_serialize(got.data(), &h);
        EXPECT_EQ(toHex(got), toHex(expected));
    }
    cJSON_Delete(root);
}

// With the key 1 a signature is the hash of the message itself: the signer
// hashes with the ciphersuite tag.
TEST(CommUtilBlsHash, SignatureOfKeyOneIsTheTaggedHash)
{
    // Read as a C string, kTag has to end exactly where this text does.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bls::kTag)),
              "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_");
    const Bytes msg = fromText("abc");
    blst_p2 h;
    bls::hashToG2(h, msg.data(), msg.size(), bls::kTag, bls::kTagLen);
    Bytes expected(96);
    blst_p2_compress(expected.data(), &h);
    // Key 1 multiplies the hash by one, so the signature equals the compressed hash of "abc" under
    // kTag.
    EXPECT_EQ(toHex(sign(scalarLe(1), msg)), toHex(expected));
}

// ---- Independent vectors and round trips
// --------------------------------------------------------------------

TEST(CommUtilBls, IndependentImplementationVectors)
{
    for (const blsvec::SignRow &v : blsvec::kSign) {
        SCOPED_TRACE(v.msg);
        const Bytes priv = fromHex(v.priv), msg = fromHex(v.msg), pub = fromHex(v.pub);
        // Each row checks derivation, decompression to the full form and compression back,
        // deterministic signing and verification.
        EXPECT_EQ(toHex(publicOf(priv)), v.pub);

        Bytes full;
        ASSERT_EQ(decompress(pub, full), kOk);
        EXPECT_EQ(toHex(full), v.pubFull);
        Bytes again(48);
        uint64_t len = again.size();
        ASSERT_EQ(CommUtil_ec_point2compress_ex(kBls, full.data(), full.size(), again.data(), &len), kOk);
        EXPECT_EQ(len, 48u);
        EXPECT_EQ(toHex(again), v.pub);

        const Bytes sig = sign(priv, msg); // deterministic: the same as the other implementation's
        EXPECT_EQ(toHex(sig), v.sig);
        EXPECT_EQ(verify(pub, msg, sig), kOk);
        // A real public key is never the identity.
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(kBls, pub.data(), 48), 0u);
    }
}

// One bit changed anywhere (message, either key, signature) and the check fails:
// a changed point either does not decode or does not verify.
TEST(CommUtilBls, OneBitChangesFail)
{
    const blsvec::SignRow &v = blsvec::kSign[3]; // the 200-byte message
    const Bytes priv = fromHex(v.priv), msg = fromHex(v.msg), pub = fromHex(v.pub), sig = fromHex(v.sig);
    ASSERT_EQ(verify(pub, msg, sig), kOk);
    // Message bits count from the low bit of each byte; 0 and 7 are the ends of the first byte and
    // 1599 is the last bit of the 200 bytes.
    for (size_t bit : {0u, 7u, 800u, 1599u}) {
        Bytes m = msg;
        m[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        EXPECT_EQ(verify(pub, m, sig), kRefused) << bit;
    }
    for (size_t bit : {0u, 100u, 250u}) { // the top bits could pass r
        Bytes k = priv;
        k[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        // A changed key signs validly for its own public key, but its signature does not verify
        // under the original key, and the original signature does not verify under its public key.
        EXPECT_EQ(verify(pub, msg, sign(k, msg)), kRefused) << bit;
        EXPECT_EQ(verify(publicOf(k), msg, sig), kRefused) << bit;
    }
    for (size_t bit : {2u, 100u, 383u}) { // x bits, including the sign flag
        Bytes p = pub;
        // Point bits count from the top bit of byte 0, the encoding's order; bit 2 is the sign
        // flag that follows the compression and infinity flags.
        p[bit / 8] ^= static_cast<unsigned char>(0x80u >> (bit % 8));
        const uint32_t rc = verify(p, msg, sig);
        // A changed x may fall off the curve (kDecode) or land on another point (kRefused); either
        // result is accepted.
        EXPECT_TRUE(rc == kDecode || rc == kRefused) << bit << " " << std::hex << rc;
    }
    for (size_t bit : {2u, 300u, 767u}) {
        Bytes s = sig;
        s[bit / 8] ^= static_cast<unsigned char>(0x80u >> (bit % 8));
        const uint32_t rc = verify(pub, msg, s);
        EXPECT_TRUE(rc == kDecode || rc == kRefused) << bit << " " << std::hex << rc;
    }
}

TEST(CommUtilBls, SumOfPublicKeysIsPublicKeyOfSumOfScalars)
{
    for (const blsvec::SumRow &v : blsvec::kSums) {
        SCOPED_TRACE(v.sum);
        Bytes sum;
        // Adding the public keys of a and b has to give the public key of sum, the sum of the two
        // scalars.
        ASSERT_EQ(add(publicOf(fromHex(v.a)), publicOf(fromHex(v.b)), sum), kOk);
        EXPECT_EQ(toHex(sum), v.pub);
        EXPECT_EQ(toHex(publicOf(fromHex(v.sum))), v.pub);
    }
    // P + P is 2P (the doubling case of the addition), P + (-P) the identity.
    const Bytes p = publicOf(scalarLe(7));
    Bytes sum;
    ASSERT_EQ(add(p, p, sum), kOk);
    EXPECT_EQ(toHex(sum), toHex(publicOf(scalarLe(14))));
    // negated flips only the sign flag, which gives -P for the same x.
    ASSERT_EQ(add(p, negated(p), sum), kOk);
    EXPECT_EQ(toHex(sum), toHex(identity()));
    EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(kBls, sum.data(), 48), 1u);
    // The identity is neutral.
    ASSERT_EQ(add(identity(), p, sum), kOk);
    EXPECT_EQ(toHex(sum), toHex(p));
}

TEST(CommUtilBls, InfinityOnlyForTheIdentityEncoding)
{
    const Bytes g = fromHex(blsvec::kSign[0].pub); // the generator (key 1)
    // Each variant alters one part of the identity encoding: the sign flag set, a stray low byte,
    // or only the infinity flag without compression.
    Bytes inf = identity(), infSign = identity(), infJunk = identity(), infNoFlag = identity(), xZero(48, 0);
    infSign[0] |= 0x20;
    infJunk[47] = 1;
    infNoFlag[0] = 0x40;
    xZero[0] = 0x80; // (0, 2): on the curve, refused by the decoder as outside the group
    struct Row {
        const char *what;
        const Bytes &point;
        uint32_t expected;
    } rows[] = {
        {"identity", inf, 1u},
        {"generator", g, 0u},
        {"negated generator", negated(g), 0u},
        {"identity with sign flag", infSign, kDecode},
        {"identity with a non-zero byte", infJunk, kDecode},
        {"infinity flag without compression flag", infNoFlag, kDecode},
        {"x = 0", xZero, kDecode},
        {"x off the curve", fromHex(blsvec::kG1OffCurve), kDecode},
    };
    // Only the exact identity encoding yields 1, valid points yield 0, and every malformed
    // encoding yields kDecode rather than an answer.
    for (const Row &r : rows)
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(kBls, r.point.data(), r.point.size()), r.expected)
            << r.what;
}

// Decompression reads the 48 input bytes only, whatever the output holds,
// also when the output is the input's own buffer.
TEST(CommUtilBls, DecompressionReadsOnlyTheInput)
{
    const Bytes pub = fromHex(blsvec::kSign[2].pub);
    // Input and output share buf, and the 0xA5 filler past byte 48 must not affect the result.
    Bytes buf(96, 0xA5);
    std::memcpy(buf.data(), pub.data(), 48);
    uint64_t len = buf.size();
    ASSERT_EQ(CommUtil_ec_compress2point_ex(kBls, buf.data(), 48, buf.data(), &len), kOk);
    EXPECT_EQ(len, 96u);
    EXPECT_EQ(toHex(buf), blsvec::kSign[2].pubFull);
}

TEST(CommUtilBls, SizeQueriesAndSmallOutputs)
{
    const Bytes priv = fromHex(blsvec::kSign[2].priv), pub = fromHex(blsvec::kSign[2].pub),
                full = fromHex(blsvec::kSign[2].pubFull), msg = fromText("m");
    Bytes out(96, 0);
    struct Row {
        const char *what;
        uint64_t size;
        // Each row wraps one call that takes the output and the room, together with the size that
        // call produces.
        std::function<uint32_t(unsigned char *, uint64_t *)> call;
    } rows[] = {
        {"private2public", 48,
         [&](unsigned char *o, uint64_t *l) {
             return CommUtil_ec_private2public_ex(kBls, priv.data(), 32, o, l);
         }},
        {"point2compress", 48,
         [&](unsigned char *o, uint64_t *l) {
             return CommUtil_ec_point2compress_ex(kBls, full.data(), 96, o, l);
         }},
        {"compress2point", 96,
         [&](unsigned char *o, uint64_t *l) {
             return CommUtil_ec_compress2point_ex(kBls, pub.data(), 48, o, l);
         }},
        {"point_add", 48,
         [&](unsigned char *o, uint64_t *l) {
             return CommUtil_ec_point_add_ex(kBls, pub.data(), 48, pub.data(), 48, o, l);
         }},
        {"signature", 96,
         [&](unsigned char *o, uint64_t *l) {
             return CommUtil_ec_signature_ex(kBls, priv.data(), 32, nullptr, 0, msg.data(), 1, o, l);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A null output returns the size; room one short gives kSmall and sets len to the needed
        // size; a null len is refused; exact room succeeds.
        uint64_t len = 1000;
        EXPECT_EQ(r.call(nullptr, &len), kOk);
        EXPECT_EQ(len, r.size);
        len = r.size - 1;
        EXPECT_EQ(r.call(out.data(), &len), kSmall);
        EXPECT_EQ(len, r.size);
        EXPECT_EQ(r.call(out.data(), nullptr), kBad);
        len = r.size;
        EXPECT_EQ(r.call(out.data(), &len), kOk);
        EXPECT_EQ(len, r.size);
    }
}

// ---- Refusals
// ------------------------------------------------------------------------------------------------

TEST(CommUtilBls, WrongLengthsAndMissingArguments)
{
    const Bytes big(200, 0x11), priv = fromHex(blsvec::kSign[2].priv), pub = fromHex(blsvec::kSign[2].pub),
                                sig = fromHex(blsvec::kSign[2].sig), msg = fromHex(blsvec::kSign[2].msg);
    Bytes out(200);
    uint64_t len = 0;
    // room() resets len to the full 200 bytes before each call and returns its address, so only
    // the argument under test is wrong.
    auto room = [&] { return len = out.size(), &len; };
    // Private keys have to be exactly 32 bytes; 48 is a public key's size.
    for (uint64_t bad : {0, 31, 33, 48}) {
        EXPECT_EQ(CommUtil_ec_private2public_ex(kBls, priv.data(), bad, out.data(), room()), kBad) << bad;
        EXPECT_EQ(
            CommUtil_ec_signature_ex(kBls, priv.data(), bad, nullptr, 0, msg.data(), 8, out.data(), room()),
            kBad)
            << bad;
    }
    // Compressed points have to be exactly 48 bytes.
    for (uint64_t bad : {0, 47, 49, 64, 96}) {
        EXPECT_EQ(CommUtil_ec_compress2point_ex(kBls, big.data(), bad, out.data(), room()), kBad) << bad;
        EXPECT_EQ(CommUtil_ec_point_add_ex(kBls, pub.data(), bad, pub.data(), 48, out.data(), room()), kBad)
            << bad;
        EXPECT_EQ(CommUtil_ec_point_add_ex(kBls, pub.data(), 48, pub.data(), bad, out.data(), room()), kBad)
            << bad;
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(kBls, big.data(), bad), kBad) << bad;
        EXPECT_EQ(CommUtil_ec_verify_signature_ex(kBls, pub.data(), bad, msg.data(), 8, sig.data(), 96), kBad)
            << bad;
    }
    // Uncompressed points and signatures have to be 96 bytes; 48 is the compressed G1 size and 192
    // that of an uncompressed G2 point.
    for (uint64_t bad : {0, 48, 95, 97, 192})
        EXPECT_EQ(CommUtil_ec_point2compress_ex(kBls, big.data(), bad, out.data(), room()), kBad) << bad;
    for (uint64_t bad : {0, 48, 95, 97, 192})
        EXPECT_EQ(CommUtil_ec_verify_signature_ex(kBls, pub.data(), 48, msg.data(), 8, sig.data(), bad), kBad)
            << bad;
    // A missing or empty message.
    EXPECT_EQ(CommUtil_ec_signature_ex(kBls, priv.data(), 32, nullptr, 0, msg.data(), 0, out.data(), room()),
              kBad);
    EXPECT_EQ(CommUtil_ec_signature_ex(kBls, priv.data(), 32, nullptr, 0, nullptr, 8, out.data(), room()),
              kBad);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kBls, pub.data(), 48, msg.data(), 0, sig.data(), 96), kBad);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kBls, pub.data(), 48, nullptr, 8, sig.data(), 96), kBad);
    // Missing buffers.
    EXPECT_EQ(CommUtil_ec_private2public_ex(kBls, nullptr, 32, out.data(), room()), kBad);
    EXPECT_EQ(CommUtil_ec_point2compress_ex(kBls, nullptr, 96, out.data(), room()), kBad);
    EXPECT_EQ(CommUtil_ec_compress2point_ex(kBls, nullptr, 48, out.data(), room()), kBad);
    EXPECT_EQ(CommUtil_ec_point_add_ex(kBls, nullptr, 48, pub.data(), 48, out.data(), room()), kBad);
    EXPECT_EQ(CommUtil_ec_point_add_ex(kBls, pub.data(), 48, nullptr, 48, out.data(), room()), kBad);
    EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(kBls, nullptr, 48), kBad);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kBls, nullptr, 48, msg.data(), 8, sig.data(), 96), kBad);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(kBls, pub.data(), 48, msg.data(), 8, nullptr, 96), kBad);
    // Recovery and the order are not offered for this key type.
    EXPECT_EQ(CommUtil_ec_recover_public_ex(kBls, 0, big.data(), 32, big.data(), 64, out.data(), room()),
              kNoRecovery);
    EXPECT_EQ(CommUtil_ec_get_order_ex(kBls, out.data(), room()), kNotOffered);
}

// A zero key (whose public key is the identity) and keys not below r.
TEST(CommUtilBls, PrivateKeysOutsideTheGroupOrderAreRefused)
{
    // Byte 0 of r is its least significant and holds 0x01, so adding or subtracting one there
    // needs no carry or borrow.
    Bytes r = fromHex(kOrderLe), rPlus1 = r, ones(32, 0xff), zero(32, 0), rMinus1 = r;
    rPlus1[0] += 1;
    rMinus1[0] -= 1;
    const Bytes msg = fromText("abc");
    Bytes out(96);
    uint64_t len = 0;
    for (const Bytes *k : {&zero, &r, &rPlus1, &ones}) {
        SCOPED_TRACE(toHex(*k));
        len = out.size();
        EXPECT_EQ(CommUtil_ec_private2public_ex(kBls, k->data(), 32, out.data(), &len), kBad);
        len = out.size();
        EXPECT_EQ(CommUtil_ec_signature_ex(kBls, k->data(), 32, nullptr, 0, msg.data(), 3, out.data(), &len),
                  kBad);
        // A null output does not get past the key check: the size query also fails for a bad key.
        EXPECT_EQ(CommUtil_ec_signature_ex(kBls, k->data(), 32, nullptr, 0, msg.data(), 3, nullptr, &len),
                  kBad);
    }
    // r - 1 is the largest key: its public key is the generator negated.
    EXPECT_EQ(toHex(publicOf(rMinus1)), toHex(negated(fromHex(blsvec::kSign[0].pub))));
}

// The key-validation step of the scheme: a public key at infinity or outside
// G1's prime-order subgroup and a signature outside G2's are refused, so no
// crafted key verifies what its owner never signed.
TEST(CommUtilBls, VerificationRefusesNonGroupMembers)
{
    const blsvec::SignRow &v = blsvec::kSign[2];
    const Bytes pub = fromHex(v.pub), msg = fromHex(v.msg), sig = fromHex(v.sig);
    Bytes sigInf(96, 0);
    // 0xc0 followed by zeros is the identity in G2's 96-byte compressed form.
    sigInf[0] = 0xc0;
    // The identity as public key, with the identity as signature (which
    // satisfies the pairing equation for every message) and with a real one.
    EXPECT_EQ(verify(identity(), msg, sigInf), kRefused);
    EXPECT_EQ(verify(identity(), msg, sig), kRefused);
    EXPECT_EQ(verify(pub, msg, sigInf), kRefused);

    // On the curve but outside the subgroup: it decodes, as any curve point
    // does, and is refused as a public key.
    const Bytes outside = fromHex(blsvec::kG1OutsideSubgroup);
    Bytes full;
    ASSERT_EQ(decompress(outside, full), kOk);
    EXPECT_EQ(toHex(full), blsvec::kG1OutsideSubgroupFull);
    EXPECT_EQ(verify(outside, msg, sig), kRefused);
    EXPECT_EQ(verify(pub, msg, fromHex(blsvec::kG2OutsideSubgroup)), kRefused);

    // Off the curve: refused where it is decoded.
    const Bytes offCurve = fromHex(blsvec::kG1OffCurve);
    // An off-curve key fails at decoding with kDecode, before any group check.
    EXPECT_EQ(verify(offCurve, msg, sig), kDecode);
    EXPECT_EQ(decompress(offCurve, full), kDecode);
    Bytes sum;
    EXPECT_EQ(add(pub, offCurve, sum), kDecode);
    EXPECT_EQ(add(offCurve, pub, sum), kDecode);
}

TEST(CommUtilBls, SerialisedPointsThatDoNotDecode)
{
    const Bytes good = fromHex(blsvec::kSign[2].pubFull);
    Bytes offCurve = good, flagged = good, xTooBig = good;
    // Flipping the last bit of y moves the point off the curve.
    offCurve[95] ^= 1;
    // A compression flag on a 96-byte point: the decoder would read its first
    // 48 bytes as a compressed point and ignore the rest.
    flagged[0] |= 0x80;
    // Repeated 0x1f bytes make x at least the field prime while leaving the three flag bits clear.
    std::memset(xTooBig.data(), 0x1f, 48); // x not below the field prime
    for (const Bytes *p : {&offCurve, &flagged, &xTooBig}) {
        Bytes out(48);
        uint64_t len = out.size();
        EXPECT_EQ(CommUtil_ec_point2compress_ex(kBls, p->data(), 96, out.data(), &len), kDecode) << toHex(*p);
    }
}

// No shared state: signers and verifiers in several threads at once.
TEST(CommUtilBls, SeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // One thread per vector signs and verifies four times; any wrong signature or failed check
    // leaves good short of the total.
    for (const blsvec::SignRow &v : blsvec::kSign)
        threads.emplace_back([&v, &good] {
            const Bytes priv = fromHex(v.priv), msg = fromHex(v.msg), pub = fromHex(v.pub);
            for (int i = 0; i < 4; ++i) {
                Bytes sig(96);
                uint64_t len = sig.size();
                if (CommUtil_ec_signature_ex(kBls, priv.data(), 32, nullptr, 0, msg.data(), msg.size(),
                                             sig.data(), &len) == kOk &&
                    toHex(sig) == v.sig &&
                    CommUtil_ec_verify_signature_ex(kBls, pub.data(), 48, msg.data(), msg.size(), sig.data(),
                                                    96) == kOk)
                    ++good;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), 4 * static_cast<int>(std::size(blsvec::kSign)));
}

// ---- Private scalars in working memory
// ----------------------------------------------------------------------

TEST(CommUtilBls, PrivateScalarIsWipedOnLeave)
{
    const Bytes priv = fromHex(blsvec::kSign[3].priv);
    // The scalar is built by placement new in a raw buffer, so the memory can still be read after
    // its destructor runs.
    alignas(bls::SecretScalar) unsigned char storage[sizeof(bls::SecretScalar)];
    auto *s = new (storage) bls::SecretScalar(priv.data());
    EXPECT_TRUE(s->usable());
    // While the object is alive, the buffer holds non-zero bytes.
    EXPECT_NE(std::memcmp(storage, Bytes(sizeof storage, 0).data(), sizeof storage), 0);
    s->~SecretScalar();
    // After destruction, every byte of the object is zero.
    EXPECT_EQ(toHex(storage, sizeof storage), std::string(2 * sizeof storage, '0'));
}

} // namespace
