/*
 * Exercises the SM2 signature, encryption and key functions of CommUtil_PubKey.h with a fixed
 * example key pair. digestE rebuilds the signed digest e = SM3(Z || msg) with CommUtil_sm3, so the
 * full and the digest-only ("core") signature paths can be checked against each other. The shared
 * helpers follow the library's length protocol: sign and decrypt pass fixed room, while encrypt
 * first asks for the size with a null output. Other checks cover identifier handling, tampering
 * with each ciphertext part, short buffers, malformed lengths and invalid keys, and concurrent use
 * from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../CryptoTestHex.h"
#include "CommUtil_Crypto.h"
#include "CommUtil_PubKey.h"

namespace
{

using namespace cryptotest;

// The full verify reports a mismatch as kFinal; the core verify reports it as kFail.
constexpr uint32_t kOk = 0, kBad = 0x80000002, kSmall = 0x8000000B, kSetup = 0x8000000C, kFinal = 0x8000000D,
                   kFail = 0x8000000E;

// The key pair of the GM/T 0003.5 (GB/T 32918.5) examples on the recommended curve.
const Bytes kPriv = fromHex("3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8");
// 64 bytes: x followed by y, with no point-format prefix byte.
const Bytes kPub = fromHex("09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
                           "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13");
// Its signature example: "message digest" under the identifier "1234567812345678".
const Bytes kExampleMsg = fromText("message digest");
// r followed by s, 32 bytes each.
const Bytes kExampleSig = fromHex("f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3"
                                  "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa");
// An empty identifier, passed as null, verifies the same as this value.
const Bytes kDefaultId = fromText("1234567812345678");

// e = SM3(Z || msg), Z = SM3(ENTL || ID || a || b || Gx || Gy || xA || yA), computed here.
Bytes digestE(const Bytes &id, const Bytes &pub, const Bytes &msg)
{
    Bytes z;
    // ENTL is the identifier length in bits as two big-endian bytes; 16 bytes give 128 bits, the
    // bytes 0x00 0x80.
    const unsigned bits = static_cast<unsigned>(id.size() * 8);
    z.push_back(static_cast<unsigned char>(bits >> 8));
    z.push_back(static_cast<unsigned char>(bits));
    z.insert(z.end(), id.begin(), id.end());
    // These four values are appended in the order the comment above gives, so Z is hashed over the
    // same bytes as in the library.
    for (const char *h : {"fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffc",
                          "28e9fa9e9d9f5e344d5a9e4bcf6509a7f39789f515ab8f92ddbcbd414d940e93",
                          "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7",
                          "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0"}) {
        const Bytes v = fromHex(h);
        z.insert(z.end(), v.begin(), v.end());
    }
    z.insert(z.end(), pub.begin(), pub.end());
    // zd first holds the 32-byte Z; the message is appended to it before the second hash.
    Bytes zd(32);
    uint64_t len = 32;
    EXPECT_EQ(CommUtil_sm3(z.data(), z.size(), zd.data(), &len), kOk);
    zd.insert(zd.end(), msg.begin(), msg.end());
    Bytes e(32);
    len = 32;
    EXPECT_EQ(CommUtil_sm3(zd.data(), zd.size(), e.data(), &len), kOk);
    return e;
}

uint32_t sign(const Bytes &priv, const Bytes &id, const Bytes &msg, Bytes &sig)
{
    // The signature is always 64 bytes, so no size query is made. An empty id becomes a null
    // pointer so the library's default identifier applies.
    sig.assign(64, 0);
    uint64_t len = sig.size();
    const uint32_t rc = CommUtil_sm2_signature(priv.data(), priv.size(), id.empty() ? nullptr : id.data(),
                                               id.size(), msg.data(), msg.size(), sig.data(), &len);
    sig.resize(len);
    return rc;
}

uint32_t verify(const Bytes &pub, const Bytes &id, const Bytes &msg, const Bytes &sig)
{
    return CommUtil_sm2_verify_signature(pub.data(), pub.size(), id.empty() ? nullptr : id.data(), id.size(),
                                         msg.data(), msg.size(), sig.data(), sig.size());
}

uint32_t encrypt(const Bytes &pub, const Bytes &msg, Bytes &out)
{
    uint64_t len = 0;
    if (const uint32_t rc = CommUtil_sm2_encrypt(pub.data(), pub.size(), msg.data(), msg.size(), nullptr, &len);
        rc != kOk)
        return rc;
    out.assign(len, 0);
    const uint32_t rc = CommUtil_sm2_encrypt(pub.data(), pub.size(), msg.data(), msg.size(), out.data(), &len);
    out.resize(len);
    return rc;
}

uint32_t decrypt(const Bytes &priv, const Bytes &in, Bytes &out)
{
    // The ciphertext length is enough room, since the plaintext is 96 bytes shorter. On failure
    // out is emptied so that stale 0xEE bytes never compare equal to a message.
    out.assign(in.size(), 0xEE);
    uint64_t len = out.size();
    const uint32_t rc = CommUtil_sm2_decrypt(priv.data(), priv.size(), in.data(), in.size(), out.data(), &len);
    out.resize(rc == kOk ? len : 0);
    return rc;
}

TEST(CommUtilSm2, ExampleKeyAndSignatureOfTheStandard)
{
    Bytes pub(64);
    uint64_t len = pub.size();
    // The first argument 3 is the one these tests use for every SM2 key derivation.
    ASSERT_EQ(CommUtil_ec_private2public_ex(3, kPriv.data(), kPriv.size(), pub.data(), &len), kOk);
    EXPECT_EQ(toHex(pub), toHex(kPub));

    // Verifies with the default identifier, given or left out.
    EXPECT_EQ(verify(kPub, {}, kExampleMsg, kExampleSig), kOk);
    EXPECT_EQ(verify(kPub, kDefaultId, kExampleMsg, kExampleSig), kOk);
    // A different identifier changes Z and so e, which the full verify reports as kFinal.
    EXPECT_EQ(verify(kPub, fromText("ALICE123@YAHOO.COM"), kExampleMsg, kExampleSig), kFinal);
    // The ready digest of the example is the standard's e.
    const Bytes e = digestE(kDefaultId, kPub, kExampleMsg);
    EXPECT_EQ(toHex(e), "f0b43e94ba45accaace692ed534382eb17e6ab5a19ce7b31f4486fdfc0d28640");
    // The core verify takes the ready 32-byte e, so it agrees with the full path only if digestE
    // builds Z as the library does.
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(kPub.data(), 64, e.data(), e.size(), kExampleSig.data(), 64), kOk);
}

TEST(CommUtilSm2, SignatureRoundTripsUnderItsIdentifier)
{
    const Bytes msg = pattern(100, 4);
    const Bytes alice = fromText("ALICE123@YAHOO.COM");
    struct Case {
        const char *what;
        Bytes signId, verifyId;
        uint32_t expected;
    } cases[] = {
        {"none, none", {}, {}, kOk},
        {"none, default", {}, kDefaultId, kOk},
        {"default, none", kDefaultId, {}, kOk},
        {"alice, alice", alice, alice, kOk},
        {"alice, none", alice, {}, kFinal},
        {"none, alice", {}, alice, kFinal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes sig;
        ASSERT_EQ(sign(kPriv, c.signId, msg, sig), kOk);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_EQ(verify(kPub, c.verifyId, msg, sig), c.expected);
        // The signature is over SM3(Z || msg), Z from the identifier it was made with.
        const Bytes e = digestE(c.signId.empty() ? kDefaultId : c.signId, kPub, msg);
        EXPECT_EQ(CommUtil_sm2_verify_signature_core(kPub.data(), 64, e.data(), 32, sig.data(), 64), kOk);
    }
    Bytes sig;
    ASSERT_EQ(sign(kPriv, {}, msg, sig), kOk);
    Bytes other = msg;
    other[0] ^= 1;
    EXPECT_EQ(verify(kPub, {}, other, sig), kFinal);
    // Byte 63 is the last byte of s.
    sig[63] ^= 1;
    EXPECT_EQ(verify(kPub, {}, msg, sig), kFinal);

    // Size query and short room.
    uint64_t len = 0;
    // Unlike the RSA signature, a null output here is a size query and returns kOk.
    EXPECT_EQ(CommUtil_sm2_signature(kPriv.data(), 32, nullptr, 0, msg.data(), msg.size(), nullptr, &len), kOk);
    EXPECT_EQ(len, 64u);
    Bytes small(63);
    len = small.size();
    EXPECT_EQ(CommUtil_sm2_signature(kPriv.data(), 32, nullptr, 0, msg.data(), msg.size(), small.data(), &len),
              kSmall);
    EXPECT_EQ(len, 64u);
}

TEST(CommUtilSm2, SignatureOverAReadyDigest)
{
    const Bytes e = pattern(32, 6);
    Bytes sig(64);
    uint64_t len = sig.size();
    ASSERT_EQ(CommUtil_sm2_signature_core(kPriv.data(), 32, e.data(), 32, sig.data(), &len), kOk);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(kPub.data(), 64, e.data(), 32, sig.data(), 64), kOk);
    Bytes bad = sig;
    // Bit 0x40 of the first byte of r is changed.
    bad[0] ^= 0x40;
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(kPub.data(), 64, e.data(), 32, bad.data(), 64), kFail);
    Bytes otherE = e;
    otherE[31] ^= 1;
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(kPub.data(), 64, otherE.data(), 32, sig.data(), 64), kFail);
}

TEST(CommUtilSm2, SixteenBytesEncryptToOneHundredTwelveAndBack)
{
    const Bytes key = fromHex("00112233445566778899aabbccddeeff");
    Bytes cipher;
    ASSERT_EQ(encrypt(kPub, key, cipher), kOk);
    // 112 = 64 bytes of C1 (x||y) + 32 of C3 + 16 of C2. The tests index the parts at offsets 0,
    // 64 and 96.
    ASSERT_EQ(cipher.size(), 112u);
    Bytes back;
    ASSERT_EQ(decrypt(kPriv, cipher, back), kOk);
    EXPECT_EQ(back, key);

    // C1 is fresh on every call.
    Bytes again;
    ASSERT_EQ(encrypt(kPub, key, again), kOk);
    // Only C1 is compared, because a fresh random value makes the two ciphertexts differ there.
    EXPECT_NE(toHex(Bytes(again.begin(), again.begin() + 64)), toHex(Bytes(cipher.begin(), cipher.begin() + 64)));

    // Every byte of C3 is checked.
    for (size_t i = 64; i < 96; ++i) {
        Bytes bad = cipher;
        bad[i] ^= 0x01;
        EXPECT_EQ(decrypt(kPriv, bad, back), kFail) << "byte " << i;
    }
    // A changed C2 byte fails the same check; a C1 off the curve fails too.
    Bytes bad = cipher;
    // Byte 100 lies in C2; the decrypted text then no longer matches C3, so the result is kFail.
    bad[100] ^= 0x80;
    EXPECT_EQ(decrypt(kPriv, bad, back), kFail);
    bad = cipher;
    bad[63] ^= 0x01;
    // Byte 63 is the last byte of C1's y. This also gives kFail, whereas an off-curve public key
    // gives kSetup.
    EXPECT_EQ(decrypt(kPriv, bad, back), kFail);
}

TEST(CommUtilSm2, DecryptsTheOpensslToolsCiphertext)
{
    // openssl pkeyutl -encrypt (OpenSSL 3.0) of "encryption standard" to the
    // example key, made when the test was written; its DER fields laid out
    // as C1x C1y C3 C2 (C1x had a leading 00 in DER).
    const Bytes cipher = fromHex("daaac62b9d353e70050173c151c951453ebcdf535b1a09ab39f8cf819cd3399c"
                                 "2676da36b164f587d4f42abb080884a94c179eb8f102c5e8888b56e56505e582"
                                 "5019e7ad82f922576775107ed25d652d2d824100e4341f4051cb09db672bd0a6"
                                 "236d49882dfb36fc35ffed155d28b7733e38af");
    // The ciphertext is 115 bytes: 96 of overhead plus the 19-byte message.
    Bytes plain;
    ASSERT_EQ(decrypt(kPriv, cipher, plain), kOk);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "encryption standard");
}

TEST(CommUtilSm2, SizesAndShortRoom)
{
    const Bytes msg = pattern(16);
    uint64_t len = 0;
    ASSERT_EQ(CommUtil_sm2_encrypt(kPub.data(), 64, msg.data(), msg.size(), nullptr, &len), kOk);
    EXPECT_EQ(len, 112u);
    Bytes out(111);
    len = out.size();
    EXPECT_EQ(CommUtil_sm2_encrypt(kPub.data(), 64, msg.data(), msg.size(), out.data(), &len), kSmall);
    EXPECT_EQ(len, 112u);

    Bytes cipher;
    ASSERT_EQ(encrypt(kPub, msg, cipher), kOk);
    len = 0;
    // The decrypt size query reports the ciphertext length minus 96, here 16.
    EXPECT_EQ(CommUtil_sm2_decrypt(kPriv.data(), 32, cipher.data(), cipher.size(), nullptr, &len), kOk);
    EXPECT_EQ(len, 16u);
    len = 15;
    EXPECT_EQ(CommUtil_sm2_decrypt(kPriv.data(), 32, cipher.data(), cipher.size(), out.data(), &len), kSmall);
    EXPECT_EQ(len, 16u);

    // 96 bytes hold an empty message; 95 are too short.
    len = 7;
    // len is preset to 7 to show it is overwritten: 96 − 96 gives 0, with kOk.
    EXPECT_EQ(CommUtil_sm2_decrypt(kPriv.data(), 32, cipher.data(), 96, nullptr, &len), kOk);
    EXPECT_EQ(len, 0u);
    len = out.size();
    EXPECT_EQ(CommUtil_sm2_decrypt(kPriv.data(), 32, cipher.data(), 95, out.data(), &len), kBad);
}

TEST(CommUtilSm2, GeneratedKeysArePairsOfFixedLength)
{
    // Each generated private key, run through the derivation, must give back the public key it
    // came with.
    for (int i = 0; i < 16; ++i) {
        Bytes pub(64), priv(32);
        uint64_t pubLen = pub.size(), privLen = priv.size();
        ASSERT_EQ(CommUtil_sm2_genkey(pub.data(), &pubLen, priv.data(), &privLen), kOk);
        EXPECT_EQ(pubLen, 64u);
        EXPECT_EQ(privLen, 32u);
        Bytes derived(64);
        uint64_t len = derived.size();
        ASSERT_EQ(CommUtil_ec_private2public_ex(3, priv.data(), 32, derived.data(), &len), kOk);
        EXPECT_EQ(derived, pub);
    }
    Bytes pub(64), priv(32);
    // A short public-key buffer gives kSmall and has its needed size of 64 written back, like the
    // private key's 32 below.
    uint64_t pubLen = 63, privLen = 32;
    EXPECT_EQ(CommUtil_sm2_genkey(pub.data(), &pubLen, priv.data(), &privLen), kSmall);
    EXPECT_EQ(pubLen, 64u);
    pubLen = 64;
    privLen = 31;
    EXPECT_EQ(CommUtil_sm2_genkey(pub.data(), &pubLen, priv.data(), &privLen), kSmall);
    EXPECT_EQ(privLen, 32u);
    // A null private-length pointer gives kBad even though both buffers are large enough.
    EXPECT_EQ(CommUtil_sm2_genkey(pub.data(), &pubLen, priv.data(), nullptr), kBad);
}

TEST(CommUtilSm2, MalformedKeysAndLengthsAreRefused)
{
    const Bytes msg = pattern(16);
    const Bytes e = pattern(32);
    Bytes cipher;
    ASSERT_EQ(encrypt(kPub, msg, cipher), kOk);
    Bytes big(256, 0x11), out(256);
    uint64_t len = 0;
    // The comma expression resets len to the full room and returns its address, so every call
    // starts with the same capacity.
    auto room = [&] { return len = out.size(), &len; };

    // The private key must be exactly 32 bytes; 0, 31 and 33 bracket it.
    for (uint64_t privLen : {uint64_t{0}, uint64_t{31}, uint64_t{33}}) {
        SCOPED_TRACE(privLen);
        EXPECT_EQ(CommUtil_sm2_signature(big.data(), privLen, nullptr, 0, msg.data(), 16, out.data(), room()), kBad);
        EXPECT_EQ(CommUtil_sm2_signature_core(big.data(), privLen, e.data(), 32, out.data(), room()), kBad);
        EXPECT_EQ(CommUtil_sm2_decrypt(big.data(), privLen, cipher.data(), cipher.size(), out.data(), room()), kBad);
    }
    // The public key must be exactly 64 bytes.
    for (uint64_t pubLen : {uint64_t{0}, uint64_t{63}, uint64_t{65}}) {
        SCOPED_TRACE(pubLen);
        EXPECT_EQ(CommUtil_sm2_verify_signature(big.data(), pubLen, nullptr, 0, msg.data(), 16, kExampleSig.data(),
                                                64),
                  kBad);
        EXPECT_EQ(CommUtil_sm2_verify_signature_core(big.data(), pubLen, e.data(), 32, kExampleSig.data(), 64), kBad);
        EXPECT_EQ(CommUtil_sm2_encrypt(big.data(), pubLen, msg.data(), 16, out.data(), room()), kBad);
    }
    // The digest-only functions need e to be exactly 32 bytes.
    for (uint64_t eLen : {uint64_t{0}, uint64_t{31}, uint64_t{33}}) {
        EXPECT_EQ(CommUtil_sm2_signature_core(kPriv.data(), 32, big.data(), eLen, out.data(), room()), kBad);
        EXPECT_EQ(CommUtil_sm2_verify_signature_core(kPub.data(), 64, big.data(), eLen, kExampleSig.data(), 64), kBad);
    }
    // Empty messages, missing length pointers, a missing or odd signature.
    EXPECT_EQ(CommUtil_sm2_signature(kPriv.data(), 32, nullptr, 0, msg.data(), 0, out.data(), room()), kBad);
    EXPECT_EQ(CommUtil_sm2_signature(kPriv.data(), 32, nullptr, 0, msg.data(), 16, out.data(), nullptr), kBad);
    EXPECT_EQ(CommUtil_sm2_encrypt(kPub.data(), 64, msg.data(), 0, out.data(), room()), kBad);
    EXPECT_EQ(CommUtil_sm2_encrypt(kPub.data(), 64, msg.data(), 16, out.data(), nullptr), kBad);
    EXPECT_EQ(CommUtil_sm2_verify_signature(kPub.data(), 64, nullptr, 0, msg.data(), 0, kExampleSig.data(), 64),
              kBad);
    EXPECT_EQ(CommUtil_sm2_verify_signature(kPub.data(), 64, nullptr, 0, msg.data(), 16, nullptr, 64), kBad);
    EXPECT_EQ(CommUtil_sm2_verify_signature(kPub.data(), 64, nullptr, 0, msg.data(), 16, kExampleSig.data(), 63),
              kBad);

    // Keys of the right length that are not keys: a point off the curve, a
    // scalar of 0 or of the group order.
    Bytes offCurve = kPub;
    // Changing the last byte of y moves the point off the curve. The lengths still pass, so the
    // failure is kSetup.
    offCurve[63] ^= 1;
    EXPECT_EQ(CommUtil_sm2_encrypt(offCurve.data(), 64, msg.data(), 16, out.data(), room()), kSetup);
    EXPECT_EQ(verify(offCurve, {}, kExampleMsg, kExampleSig), kSetup);
    const Bytes zero(32, 0);
    const Bytes order = fromHex("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123");
    // Both scalars have the right length yet are outside the valid range, so signing and
    // decryption fail with kSetup.
    for (const Bytes *d : {&zero, &order}) {
        EXPECT_EQ(CommUtil_sm2_signature(d->data(), 32, nullptr, 0, msg.data(), 16, out.data(), room()), kSetup);
        EXPECT_EQ(CommUtil_sm2_decrypt(d->data(), 32, cipher.data(), cipher.size(), out.data(), room()), kSetup);
    }
}

TEST(CommUtilSm2, ThreadsShareNothing)
{
    // Threads do not assert directly; each failure raises this atomic counter, which is checked
    // once after every thread is joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (unsigned i = 0; i < 8; ++i) {
                // The seed t * 8 + i gives each thread and iteration a different message and
                // length, 16 to 23 bytes.
                const Bytes msg = pattern(16 + i, t * 8 + i);
                Bytes cipher, back, sig;
                if (encrypt(kPub, msg, cipher) != kOk || decrypt(kPriv, cipher, back) != kOk || back != msg ||
                    sign(kPriv, {}, msg, sig) != kOk || verify(kPub, {}, msg, sig) != kOk)
                    ++failures;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
