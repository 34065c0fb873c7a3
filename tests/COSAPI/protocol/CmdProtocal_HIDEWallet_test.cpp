// The e-wallet protocol's bodies: length, data and padding under
// AES-256-CBC, checked against OpenSSL's EVP directly, and the plain forms.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <vector>

#include "CmdProtocal_HIDEWallet.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// FIPS-197 appendix C.3: the AES-256 key 00..1F, plaintext
// 00112233445566778899AABBCCDDEEFF, ciphertext 8EA2B7CA516745BFEAFC49904B496089.
Bytes fipsKey()
{
    Bytes k(32);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(i);
    return k;
}
const Bytes kFipsPlain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const Bytes kFipsCipher = {0x8E, 0xA2, 0xB7, 0xCA, 0x51, 0x67, 0x45, 0xBF,
                           0xEA, 0xFC, 0x49, 0x90, 0x4B, 0x49, 0x60, 0x89};

// Runs AES-256-CBC through OpenSSL's EVP in one pass. Padding is turned off, so the input must be
// a whole number of 16-byte blocks. Each EVP step is checked with EXPECT, which reports a failure
// and lets the test carry on. Decrypting gives the raw body, with its length field and padding
// bytes still in place, so tests can compare it byte for byte.
Bytes evpCbc(const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The 16 spare bytes give EVP room for a final block. The vector is cut back to what Update
    // and Final wrote once they have run.
    Bytes out(in.size() + 16);
    int n = 0;
    int tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
    // With padding left on, EVP would add its own block when encrypting and strip one when
    // decrypting. That would hide the body's own padding bytes, which are exactly what the tests
    // compare.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// A channel record with the FIPS-197 key and a zero IV.
struct Channel {
    CmdCryptParam crypt;
    Channel()
    {
        crypt.allocBuffers();
        const Bytes key = fipsKey();
        const uint8_t iv[16] = {};
        crypt.setSymmKey(2, 2, key.data(), key.size(), iv, sizeof iv);
    }
};

// Wraps a set using the two-call size rule. The first call passes a null output, so it only
// reports the size. The second call writes into a buffer of that size, and the result is cut to
// the size it reports back.
Bytes wrap(CmdProtocal &p, const CmdCryptParam *crypt, const CmdSet &set)
{
    uint64_t size = 0;
    EXPECT_EQ(p.wrapCmd(crypt, nullptr, &set, nullptr, &size), CosRet::OK);
    Bytes out(size);
    EXPECT_EQ(p.wrapCmd(crypt, nullptr, &set, out.data(), &size), CosRet::OK);
    out.resize(size);
    return out;
}

// Builds an expected plaintext body: the head bytes (a length field and the data), then padCount
// copies of padValue. For example, body({00 05 + five bytes}, 9, 0x09) gives 2 + 5 + 9 = 16 bytes,
// one block.
Bytes body(std::initializer_list<int> head, size_t padCount, uint8_t padValue)
{
    Bytes b;
    for (int v : head)
        b.push_back(static_cast<uint8_t>(v));
    b.insert(b.end(), padCount, padValue);
    return b;
}

const Bytes kZeroIv(16, 0);

} // namespace

TEST(EWalletBody, CipherIsAes256CbcOfFips197)
{
    // The cipher under the bodies: the FIPS-197 block through decryptData's
    // cipher gives 00 11 ..., a length field of 17 past a 16-byte body.
    uint64_t len = 16;
    Bytes out(16);
    EXPECT_EQ(CmdProtocal_HIDEWallet::decryptData(fipsKey().data(), kZeroIv.data(), kFipsCipher.data(), 16,
                                                  out.data(), &len),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(evpCbc(fipsKey(), kZeroIv, kFipsPlain, true), kFipsCipher);
}

TEST(EWalletBody, ShortApduIsFramedLengthDataPadding)
{
    Channel ch;
    CmdProtocal_HIDEWallet p;
    CmdSet_UKey apdu;
    // A five-byte APDU becomes the length field 00 05 followed by those 5 bytes, 7 bytes in all.
    // It is then padded with 9 bytes of value 09 to fill 16, so the wire is exactly one block.
    apdu.compose(0x80, 0x4A, 0, 0, 0);
    const Bytes wire = wrap(p, &ch.crypt, apdu);
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_EQ(evpCbc(fipsKey(), kZeroIv, wire, false),
              body({0x00, 0x05, 0x80, 0x4A, 0x00, 0x00, 0x00}, 9, 0x09));
}

TEST(EWalletBody, PaddingFillsToTheBlock)
{
    // Each row gives n payload bytes, the ciphertext size and the pad byte value. The body is 2 +
    // n bytes, rounded up to a whole block. For n=1 that is 3 bytes, so 13 bytes of value 13 are
    // added. For n=15 it is 17 bytes, so 15 bytes of 15 bring it to 32. For n=14 and n=30 the body
    // already fills a block, so no pad bytes are added and the pad value is never used.
    const struct {
        size_t n;
        size_t size;
        uint8_t pad;
    } rows[] = {{1, 16, 13}, {14, 16, 0}, {15, 32, 15}, {16, 32, 14}, {30, 32, 0}, {31, 48, 15}};
    const Bytes key = fipsKey();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.n);
        Bytes payload(row.n);
        for (size_t i = 0; i < row.n; ++i)
            payload[i] = static_cast<uint8_t>(0xA0 + i);
        uint64_t size = 0;
        ASSERT_EQ(CmdProtocal_HIDEWallet::encryptData(key.data(), kZeroIv.data(), payload.data(), row.n,
                                                      nullptr, &size),
                  CosRet::OK);
        EXPECT_EQ(size, row.size);
        Bytes out(size);
        ASSERT_EQ(CmdProtocal_HIDEWallet::encryptData(key.data(), kZeroIv.data(), payload.data(), row.n,
                                                      out.data(), &size),
                  CosRet::OK);
        // The expected plaintext starts with the payload length as two bytes, high byte first.
        // Then comes the payload, then size - n - 2 pad bytes.
        Bytes expected{static_cast<uint8_t>(row.n >> 8), static_cast<uint8_t>(row.n)};
        expected.insert(expected.end(), payload.begin(), payload.end());
        expected.insert(expected.end(), row.size - row.n - 2, row.pad);
        EXPECT_EQ(evpCbc(key, kZeroIv, out, false), expected);

        // And back.
        Bytes plain(out.size());
        // plainLen goes in as the room in plain. It comes back as the payload length, with
        // decryptData having stripped the length field and the padding.
        uint64_t plainLen = plain.size();
        ASSERT_EQ(CmdProtocal_HIDEWallet::decryptData(key.data(), kZeroIv.data(), out.data(), out.size(),
                                                      plain.data(), &plainLen),
                  CosRet::OK);
        plain.resize(plainLen);
        EXPECT_EQ(plain, payload);
    }
}

TEST(EWalletBody, SizesAndArguments)
{
    const Bytes key = fipsKey();
    const Bytes in(20, 1);
    // For 20 bytes the body is 2 + 20 = 22, which rounds up to 32. So a room of 31 gives
    // BUFFER_TOO_SMALL, and len is set to the 32 needed.
    uint64_t len = 31;
    Bytes out(64);
    EXPECT_EQ(
        CmdProtocal_HIDEWallet::encryptData(key.data(), kZeroIv.data(), in.data(), 20, out.data(), &len),
        CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    // An empty input, a null input and a null length pointer are each refused with ARGUMENTBAD.
    EXPECT_EQ(CmdProtocal_HIDEWallet::encryptData(key.data(), kZeroIv.data(), in.data(), 0, out.data(), &len),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(CmdProtocal_HIDEWallet::encryptData(key.data(), kZeroIv.data(), nullptr, 4, out.data(), &len),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(
        CmdProtocal_HIDEWallet::encryptData(key.data(), kZeroIv.data(), in.data(), 4, out.data(), nullptr),
        CosRet::ARGUMENTBAD);
    // The length field holds 16 bits.
    const Bytes big(0x10000, 0);
    // 0x10000 bytes is one more than a 16-bit length field can hold. It is refused with
    // DATA_LEN_ERROR even on a size query with a null output.
    EXPECT_EQ(CmdProtocal_HIDEWallet::encryptData(key.data(), kZeroIv.data(), big.data(), big.size(), nullptr,
                                                  &len),
              CosRet::DATA_LEN_ERROR);

    // For decryption, the room asked for is the ciphertext's length. Here a room of 15 for a
    // 16-byte input comes back as 16, not the length of the payload inside.
    len = 15;
    EXPECT_EQ(
        CmdProtocal_HIDEWallet::decryptData(key.data(), kZeroIv.data(), in.data(), 16, out.data(), &len),
        CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    // A null output is answered with OK and the input's length, 16, like a size query.
    EXPECT_EQ(CmdProtocal_HIDEWallet::decryptData(key.data(), kZeroIv.data(), in.data(), 16, nullptr, &len),
              CosRet::OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(CmdProtocal_HIDEWallet::decryptData(key.data(), kZeroIv.data(), in.data(), 0, out.data(), &len),
              CosRet::ARGUMENTBAD);
    // Not a whole block: the cipher's final step.
    len = 64;
    EXPECT_NE(
        CmdProtocal_HIDEWallet::decryptData(key.data(), kZeroIv.data(), in.data(), 20, out.data(), &len),
        CosRet::OK);
}

TEST(EWalletBody, RepliesUnwrapOnlyWhenLengthAndPaddingCheck)
{
    Channel ch;
    CmdProtocal_HIDEWallet p;
    // The announced length is 2, and those two bytes are exactly the status word 90 00. That
    // leaves an empty reply, and 12 bytes of 0C fill the block.
    const Bytes good = body({0x00, 0x02, 0x90, 0x00}, 12, 0x0C);
    {
        CmdSet_UKey reply;
        reply.resetInData();
        ASSERT_EQ(p.unwrapCmd(&ch.crypt, nullptr, evpCbc(fipsKey(), kZeroIv, good, true).data(), 16, &reply),
                  CosRet::OK);
        EXPECT_EQ(reply.m_sw, 0x9000);
        EXPECT_EQ(reply.m_inDataLen, 0u);
    }
    Bytes changedPad = good;
    // Index 9 lies inside the padding, at positions 4 to 15, and is not its last byte. Refusing
    // this body shows the padding is checked beyond its final byte.
    changedPad[9] = 0x0B;
    Bytes pastBody = good;
    pastBody[1] = 0x0F;                                        // 15 announced, 14 in the body
    const Bytes tooShort = body({0x00, 0x01, 0x90}, 13, 0x0D); // one byte: no status word
    const struct {
        const char *name;
        Bytes plain;
    } bad[] = {{"changed padding byte", changedPad},
               {"length past the body", pastBody},
               {"no status word", tooShort}};
    for (const auto &row : bad) {
        SCOPED_TRACE(row.name);
        CmdSet_UKey reply;
        reply.resetInData();
        const Bytes wire = evpCbc(fipsKey(), kZeroIv, row.plain, true);
        EXPECT_EQ(p.unwrapCmd(&ch.crypt, nullptr, wire.data(), wire.size(), &reply),
                  CosRet::RECEIVE_DATA_INVALID);
    }
    // A byte stream is decrypted into the set whole.
    CmdSet_BinStream stream;
    stream.resetInData();
    // For a byte stream there is no status word to split. The announced 3 bytes go into m_inData
    // as they are, and the 11 bytes of 0B are dropped.
    const Bytes streamBody = body({0x00, 0x03, 0x01, 0x02, 0x03}, 11, 0x0B);
    const Bytes wire = evpCbc(fipsKey(), kZeroIv, streamBody, true);
    ASSERT_EQ(p.unwrapCmd(&ch.crypt, nullptr, wire.data(), wire.size(), &stream), CosRet::OK);
    EXPECT_EQ(Bytes(stream.m_inData, stream.m_inData + stream.m_inDataLen), (Bytes{1, 2, 3}));
}

TEST(EWalletBody, PlainFormsWithoutCipherAndForLittleEndianApdus)
{
    Channel ch;
    CmdProtocal_HIDEWallet p;
    CmdSet_UKey apdu;
    apdu.compose(0x80, 0x4A, 0, 0, 0);
    // With a null crypt, the APDU goes out exactly as composed: no length field, no padding, and
    // any length.
    EXPECT_EQ(wrap(p, nullptr, apdu), (Bytes{0x80, 0x4A, 0x00, 0x00, 0x00}));
    CmdSet_UKeyEx ex;
    ex.compose(0x80, 0x30, 0, 0, 0x19);
    EXPECT_EQ(wrap(p, nullptr, ex), (Bytes{0x80, 0x30, 0x00, 0x00, 0x00, 0x00, 0x19}));
    const uint8_t raw[] = {1, 2, 3};
    CmdSet_BinStream stream;
    stream.compose(raw, 3);
    EXPECT_EQ(wrap(p, nullptr, stream), (Bytes{1, 2, 3}));

    // Little-endian APDUs go plain on an encrypted channel, both ways.
    CmdSet_UKeyEx_LittleEndian little;
    const uint8_t data[] = {0xAA, 0xBB};
    little.compose(0x80, 0xD0, 0x01, 0x02, data, 2);
    // The channel is keyed, yet the little-endian APDU comes out as nine plain bytes. Nine is not
    // a multiple of 16, so no cipher block was made.
    EXPECT_EQ(wrap(p, &ch.crypt, little), (Bytes{0x80, 0xD0, 0x01, 0x02, 0x00, 0x02, 0x00, 0xAA, 0xBB}));
    CmdSet_UKeyEx_LittleEndian reply;
    reply.resetInData();
    const uint8_t answer[] = {0x42, 0x90, 0x00};
    // The last two bytes, 90 00, become the status word, and the single byte 42 left before them
    // is the reply data.
    ASSERT_EQ(p.unwrapCmd(&ch.crypt, nullptr, answer, 3, &reply), CosRet::OK);
    EXPECT_EQ(reply.m_sw, 0x9000);
    EXPECT_EQ(reply.m_inDataLen, 1u);

    // A plain reply on an encrypted channel is refused.
    CmdSet_UKey ukey;
    ukey.resetInData();
    // Unlike the little-endian set, a UKey reply on a keyed channel is expected to be ciphertext.
    // Three plain bytes are therefore refused.
    EXPECT_NE(p.unwrapCmd(&ch.crypt, nullptr, answer, 3, &ukey), CosRet::OK);
    // Other sets are not the wallet's.
    CmdSet_Reader readerSet;
    // CMDSET_NOT_SUPPORT comes back even though the output and size pointers are null, so the set
    // type is judged before those arguments.
    EXPECT_EQ(p.wrapCmd(nullptr, nullptr, &readerSet, nullptr, nullptr), CosRet::CMDSET_NOT_SUPPORT);
}
