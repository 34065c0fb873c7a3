/*
 * Checks the library's hash, HMAC, BLAKE2b and PBKDF2 functions against known-answer vectors and
 * against their calling contract for sizes and arguments. Small helpers call a function through a
 * shared pointer type into a 64-byte buffer, then return the result as hex or, on failure, as
 * "code N", so a single EXPECT_EQ covers both outcomes. Most tests loop over a table of rows and
 * tag each failure with the row's source text or size. The contract tests cover size queries with
 * a null output, short buffers, and null or zero-length arguments, which the functions refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "CommUtil_Crypto.h"
#include "CryptoTestHex.h"

namespace
{

using namespace cryptotest;

// Result codes as the tests observe them: kOk on success, kBad for a refused argument, kSmall when
// *outLen is below the size the call needs.
constexpr uint32_t kOk = 0, kBad = 0x80000002, kSmall = 0x8000000B;

using DigestFn = uint32_t (*)(const unsigned char *, uint64_t, unsigned char *, uint64_t *);
using MacFn = uint32_t (*)(const unsigned char *, uint64_t, const unsigned char *, uint64_t, unsigned char *,
                           uint64_t *);

// One million bytes push the hash through many compression calls, not just the final padded block.
const std::string kMillionA(1000000, 'a');
// 56 bytes is 448 bits, so for SHA-1 and SHA-256 the 0x80 byte and the 8-byte length do not fit:
// 56 + 1 + 8 = 65 > 64, and padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

std::string digest(DigestFn fn, const std::string &msg)
{
    // 64 bytes holds the largest output here, SHA-512. len starts at the full buffer, so no row is
    // refused as too small.
    unsigned char out[64];
    uint64_t len = sizeof(out);
    // On success the function overwrites len with the digest size, so toHex prints exactly 20, 32
    // or 64 bytes.
    const uint32_t rc = fn(reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), out, &len);
    // A failure is turned into text so that a mismatch shows the returned code in the test output.
    return rc == kOk ? toHex(out, len) : "code " + std::to_string(rc);
}

TEST(Digest, PublishedVectors)
{
    const struct {
        const char *source;
        DigestFn fn;
        std::string msg;
        const char *want;
    } rows[] = {
        {"FIPS 180 SHA-1 abc", CommUtil_sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"FIPS 180 SHA-1 448 bits", CommUtil_sha1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"FIPS 180 SHA-1 million a", CommUtil_sha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"FIPS 180 SHA-256 abc", CommUtil_sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"FIPS 180 SHA-256 448 bits", CommUtil_sha256, k448,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"FIPS 180 SHA-256 million a", CommUtil_sha256, kMillionA,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"SHA-256 empty", CommUtil_sha256, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"FIPS 180 SHA-512 abc", CommUtil_sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"RIPEMD-160 abc", CommUtil_ripemd160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"RIPEMD-160 empty", CommUtil_ripemd160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"GB/T 32905 SM3 abc", CommUtil_sm3, "abc",
         "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"GB/T 32905 SM3 abcd x16", CommUtil_sm3,
         "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    // Each row's source string is streamed into the failure message, so a mismatch names the
    // vector that failed.
    for (const auto &r : rows)
        EXPECT_EQ(digest(r.fn, r.msg), r.want) << r.source;
}

TEST(Digest, SizeQueryShortBufferAndArguments)
{
    const struct {
        DigestFn fn;
        uint64_t size;
    } rows[] = {{CommUtil_sha1, 20},
                {CommUtil_sha256, 32},
                {CommUtil_sha512, 64},
                {CommUtil_ripemd160, 20},
                {CommUtil_sm3, 32}};
    const unsigned char data[] = "abc";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        uint64_t len = 0;
        // A null output with a valid length pointer is a size query: it succeeds and stores the
        // digest size, for example 20 for SHA-1.
        EXPECT_EQ(r.fn(data, 3, nullptr, &len), kOk);
        EXPECT_EQ(len, r.size);
        unsigned char out[64];
        // One byte short of the digest size.
        len = r.size - 1;
        EXPECT_EQ(r.fn(data, 3, out, &len), kSmall);
        // On kSmall the digest functions leave len as the caller gave it and do not write the
        // needed size.
        EXPECT_EQ(len, r.size - 1);
        // The length pointer is required, also for a size query.
        EXPECT_EQ(r.fn(data, 3, out, nullptr), kBad);
        EXPECT_EQ(r.fn(data, 3, nullptr, nullptr), kBad);
        len = sizeof(out);
        // Null data with a nonzero length is refused.
        EXPECT_EQ(r.fn(nullptr, 3, out, &len), kBad);
        // Null data with length 0 is the empty message: it succeeds and reports the digest size.
        EXPECT_EQ(r.fn(nullptr, 0, out, &len), kOk);
        EXPECT_EQ(len, r.size);
    }
}

// ---- HMAC -------------------------------------------------------------------------------------

std::string mac(MacFn fn, const Bytes &key, const std::string &msg)
{
    unsigned char out[64];
    uint64_t len = sizeof(out);
    // An empty key is passed as nullptr with length 0, so EmptyKeyIsAKey also checks that this
    // pairing is accepted.
    const uint32_t rc = fn(key.empty() ? nullptr : key.data(), key.size(),
                           reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), out, &len);
    return rc == kOk ? toHex(out, len) : "code " + std::to_string(rc);
}

TEST(Hmac, PublishedVectors)
{
    // kaa is 131 bytes, longer than the 64-byte block of SHA-256 and the 128-byte block of
    // SHA-512, so those rows use the path where the key is hashed first.
    const Bytes k0b(20, 0x0b), jefe = fromText("Jefe"), kaa(131, 0xaa);
    const std::string hiThere = "Hi There", what = "what do ya want for nothing?",
                      bigKey = "Test Using Larger Than Block-Size Key - Hash Key First";
    const struct {
        const char *source;
        MacFn fn;
        // The rows hold references, which stay valid because the locals above outlive the loop.
        const Bytes &key;
        const std::string &msg;
        const char *want;
    } rows[] = {
        {"RFC 2202 1", CommUtil_hmac_sha1, k0b, hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 2", CommUtil_hmac_sha1, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 4231 1", CommUtil_hmac_sha256, k0b, hiThere,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 2", CommUtil_hmac_sha256, jefe, what,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 6", CommUtil_hmac_sha256, kaa, bigKey,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 4231 1", CommUtil_hmac_sha512, k0b, hiThere,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"RFC 4231 2", CommUtil_hmac_sha512, jefe, what,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"RFC 4231 6", CommUtil_hmac_sha512, kaa, bigKey,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(mac(r.fn, r.key, r.msg), r.want) << r.source;
}

TEST(Hmac, EmptyKeyIsAKey)
{
    // HMAC-SHA256 with a zero-length key over "abc" (the key is zero-padded to a block).
    EXPECT_EQ(mac(CommUtil_hmac_sha256, Bytes(), "abc"),
              "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
    // The same as a key of 64 zero bytes.
    EXPECT_EQ(mac(CommUtil_hmac_sha256, Bytes(64, 0), "abc"), mac(CommUtil_hmac_sha256, Bytes(), "abc"));
}

TEST(Hmac, SizeQueryShortBufferAndArguments)
{
    const struct {
        MacFn fn;
        uint64_t size;
    } rows[] = {{CommUtil_hmac_sha1, 20}, {CommUtil_hmac_sha256, 32}, {CommUtil_hmac_sha512, 64}};
    const unsigned char key[] = "key", msg[] = "message";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        uint64_t len = 0;
        // A size query works for HMAC the same way it does for the plain digests.
        EXPECT_EQ(r.fn(key, 3, msg, 7, nullptr, &len), kOk);
        EXPECT_EQ(len, r.size);
        unsigned char out[64];
        len = r.size - 1;
        EXPECT_EQ(r.fn(key, 3, msg, 7, out, &len), kSmall);
        EXPECT_EQ(len, r.size - 1);
        len = sizeof(out);
        // Unlike the digests, HMAC refuses a zero-length message even when the pointer is
        // non-null.
        EXPECT_EQ(r.fn(key, 3, msg, 0, out, &len), kBad);
        EXPECT_EQ(r.fn(key, 3, nullptr, 7, out, &len), kBad);
        EXPECT_EQ(r.fn(key, 3, msg, 7, out, nullptr), kBad);
        // A null key with a nonzero length is refused. The refusal in EmptyKeyIsAKey applies only
        // when the length is also 0.
        EXPECT_EQ(r.fn(nullptr, 3, msg, 7, out, &len), kBad);
        // None of the refused calls changed len.
        EXPECT_EQ(len, sizeof(out));
    }
}

// ---- BLAKE2b ---------------------------------------------------------------------------------------

TEST(Blake2b, PublishedVectorsAndLengths)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char out[64];
    // RFC 7693 Appendix A.
    ASSERT_EQ(CommUtil_blake2b(abc, 3, out, 64), kOk);
    EXPECT_EQ(toHex(out, 64), "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // BLAKE2b-256 (the reference implementation's 32-byte output, parameter block digest length 32).
    ASSERT_EQ(CommUtil_blake2b(abc, 3, out, 32), kOk);
    // This is not the first 32 bytes of the 64-byte result above: changing the length changes the
    // whole digest, not just where it is cut.
    EXPECT_EQ(toHex(out, 32), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");

    // One byte is the shortest length the function accepts.
    EXPECT_EQ(CommUtil_blake2b(abc, 3, out, 1), kOk);
    EXPECT_EQ(CommUtil_blake2b(abc, 3, nullptr, 64), kOk);
    // Lengths libb2 refuses are refused here, and nothing is copied.
    unsigned char untouched[80];
    // The 0xCD sentinel shows any byte the refused calls might write.
    std::fill(std::begin(untouched), std::end(untouched), 0xCD);
    // Lengths outside 1 to 64 are refused. Here the tests use 0 and 65.
    EXPECT_EQ(CommUtil_blake2b(abc, 3, untouched, 0), kBad);
    EXPECT_EQ(CommUtil_blake2b(abc, 3, untouched, 65), kBad);
    // The buffer is compared as 80 bytes, past the 65 that were requested, so a write anywhere in
    // it would be caught.
    EXPECT_EQ(toHex(untouched, 80), toHex(Bytes(80, 0xCD)));
    EXPECT_EQ(CommUtil_blake2b(nullptr, 3, out, 64), kBad);
    // A zero-length message with a non-null pointer is refused, unlike the digest functions, which
    // accept an empty input.
    EXPECT_EQ(CommUtil_blake2b(abc, 0, out, 64), kBad);
}

// ---- PBKDF2 ------------------------------------------------------------------------------------------

std::string pbkdf2(CommUtil_PRF prf, uint64_t prfLen, const std::string &pw, const std::string &salt,
                   uint32_t iterations, uint64_t bytes)
{
    // The key length is given in bits as bytes * 8. len starts at the exact byte count, so the
    // call is never refused as short.
    Bytes out(bytes);
    uint64_t len = bytes;
    const uint32_t rc = CommUtil_pbkdf2(prf, prfLen, reinterpret_cast<const unsigned char *>(pw.data()),
                                        pw.size(), reinterpret_cast<const unsigned char *>(salt.data()),
                                        salt.size(), iterations, bytes * 8, out.data(), &len);
    return rc == kOk ? toHex(out) : "code " + std::to_string(rc);
}

TEST(Pbkdf2, PublishedVectors)
{
    using namespace std::string_literals;
    // RFC 6070 (HMAC-SHA1).
    EXPECT_EQ(pbkdf2(CommUtil_hmac_sha1, 20, "password", "salt", 1, 20),
              "0c60c80f961f0e71f3a9b524af6012062fe037a6");
    // With the same password and salt, only the iteration count differs between these rows.
    EXPECT_EQ(pbkdf2(CommUtil_hmac_sha1, 20, "password", "salt", 2, 20),
              "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
    EXPECT_EQ(pbkdf2(CommUtil_hmac_sha1, 20, "password", "salt", 4096, 20),
              "4b007901b765489abead49d926f721d065a429c1");
    // 25 bytes from a 20-byte PRF needs two blocks, and only 5 bytes of the second block are used.
    EXPECT_EQ(pbkdf2(CommUtil_hmac_sha1, 20, "passwordPASSWORDpassword",
                     "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25),
              "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
    // The s-suffixed literals keep the embedded NUL bytes, giving lengths 9 and 5. A plain char
    // pointer would stop at the NUL.
    EXPECT_EQ(pbkdf2(CommUtil_hmac_sha1, 20, "pass\0word"s, "sa\0lt"s, 4096, 16),
              "56fa6aa75548099dcc37d7f03425e0c3");
    // RFC 7914 section 11 (HMAC-SHA256).
    EXPECT_EQ(pbkdf2(CommUtil_hmac_sha256, 32, "passwd", "salt", 1, 64),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Pbkdf2, LengthInBits)
{
    const unsigned char pw[] = "password", salt[] = "salt";
    // 1 bit asks for one byte.
    uint64_t len = 0;
    unsigned char out[64];
    // 1 bit rounds up to (1 + 7) / 8 = 1 byte. Unlike the digests, PBKDF2 writes the needed byte
    // count into len on kSmall.
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 8, salt, 4, 1, 1, out, &len), kSmall);
    EXPECT_EQ(len, 1u);
    // 257 bits with SHA-256 takes two blocks and 33 bytes.
    len = 32;
    // 257 bits rounds up to 33 bytes, which takes two 32-byte PRF blocks. A len of 32 is one byte
    // short, so the call fails and len becomes 33.
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 8, salt, 4, 1, 257, out, &len), kSmall);
    EXPECT_EQ(len, 33u);
    // Retrying with the length the failed call returned succeeds.
    ASSERT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 8, salt, 4, 1, 257, out, &len), kOk);
    EXPECT_EQ(len, 33u);
    // The first 33 bytes of the 64-byte PBKDF2-HMAC-SHA256 output for the same input.
    EXPECT_EQ(toHex(out, 33), pbkdf2(CommUtil_hmac_sha256, 32, "password", "salt", 1, 64).substr(0, 66));
    // With more room the length stays as given; the derived key leads.
    len = 64;
    ASSERT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 8, salt, 4, 1, 257, out, &len), kOk);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(toHex(out, 33), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b4d");
}

// The static counter persists across every call in the process. Every third call fails with
// 0x8000000D, and the others fill *outLen bytes with 0x77.
uint32_t failingPrf(const unsigned char *, uint64_t, const unsigned char *, uint64_t, unsigned char *out,
                    uint64_t *outLen)
{
    static int calls = 0;
    // Which call fails depends on how many calls came before, so this PRF is only predictable on
    // its first use.
    if (++calls % 3 == 0)
        return 0x8000000D;
    std::fill(out, out + *outLen, 0x77);
    return 0;
}

TEST(Pbkdf2, RefusalsAndPrfFailures)
{
    const unsigned char pw[] = "pw", salt[] = "salt";
    unsigned char out[64];
    uint64_t len = sizeof(out);
    // A null PRF is refused, as are each of the other missing or zero inputs below, including zero
    // iterations and zero bits.
    EXPECT_EQ(CommUtil_pbkdf2(nullptr, 20, pw, 2, salt, 4, 1, 160, out, &len), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 0, pw, 2, salt, 4, 1, 160, out, &len), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 20, nullptr, 2, salt, 4, 1, 160, out, &len), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 20, pw, 0, salt, 4, 1, 160, out, &len), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 20, pw, 2, salt, 4, 0, 160, out, &len), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 20, pw, 2, salt, 4, 1, 0, out, &len), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 20, pw, 2, salt, 4, 1, 160, nullptr, &len), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 20, pw, 2, salt, 4, 1, 160, out, nullptr), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 20, pw, 2, nullptr, 4, 1, 160, out, &len), kBad);
    // No salt at all is allowed.
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 20, pw, 2, nullptr, 0, 1, 160, out, &len), kOk);
    // A PRF output length that is not the PRF's own: larger would XOR bytes
    // the PRF never wrote, smaller is the PRF's own "too small".
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha1, 32, pw, 2, salt, 4, 1, 256, out, &len), kBad);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 20, pw, 2, salt, 4, 1, 160, out, &len), kSmall);
    // A PRF failure ends the call with its code and leaves no partial key.
    std::fill(std::begin(out), std::end(out), 0);
    // 512 bits is 64 bytes, which with one iteration and 16-byte blocks takes four PRF calls. On
    // first use of failingPrf, the third call fails before the key is complete.
    EXPECT_EQ(CommUtil_pbkdf2(failingPrf, 16, pw, 2, salt, 4, 1, 512, out, &len), 0x8000000Du);
    // 128 hex zeros is all 64 bytes zero: nothing from the blocks that succeeded is left behind.
    EXPECT_EQ(toHex(out, 64), std::string(128, '0'));
}

} // namespace
