// The ECC cipher blob's two forms, the ECC reply readers and the exact bytes
// an ECC operation sends, without a device: a link whose exchange records the
// serialised APDU.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CmdSet_APDU.h"
#include "KeyStoreAPIs.h"
#include "SKFEcc.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using namespace skf;

// Reads two hex digits at a time and stops before a lone trailing digit; std::stoi throws on a
// non-hex pair.
Bytes hex(const char *s)
{
    Bytes out;
    for (; s[0] != 0 && s[1] != 0; s += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return out;
}

// Joins the parts in order into one byte vector.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Converts a host-form blob to device form, with the leading bit-length field, and reports a
// failed conversion through EXPECT.
Bytes deviceForm(uint32_t bits, const Bytes &host)
{
    BeWriter w;
    EXPECT_EQ(eccBlobHostToDevice(bits, host.data(), host.size(), w), CosRet::OK);
    return Bytes(w.data(), w.data() + w.size());
}

// The published SM2 encryption example on the recommended curve: C1 (X || Y,
// X happens to start with 04), C3, C2 of "encryption standard".
const Bytes kC1 = hex("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                      "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
// kC3 is the 32-byte hash part and kC2 is the 19-byte (0x13) cipher part.
const Bytes kC3 = hex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
const Bytes kC2 = hex("21886CA989CA9C7D58087307CA93092D651EFA");

// Host form is X||Y (64 bytes) || hash (32) || cipher. Device form puts a four-byte big-endian bit
// length in front and a four-byte cipher length before the cipher, so 112 host bytes become 120.
TEST(EccBlob, PartExampleBothWays)
{
    Bytes point(64), hash(32), cipher(16);
    for (size_t i = 0; i < point.size(); ++i)
        point[i] = static_cast<uint8_t>(i);
    std::memset(hash.data(), 0xAB, hash.size());
    std::memset(cipher.data(), 0xCD, cipher.size());
    const Bytes host = cat({point, hash, cipher});
    ASSERT_EQ(host.size(), 112u);
    const Bytes device = deviceForm(256, host);
    // {0,0,1,0} is 256 in big-endian order and {0,0,0,0x10} is the 16-byte cipher length.
    EXPECT_EQ(device, cat({{0, 0, 1, 0}, point, hash, {0, 0, 0, 0x10}, cipher}));
    ASSERT_EQ(device.size(), 120u);

    WipedBytes back;
    uint32_t bits = 0;
    uint64_t end = 0;
    // A trailer of 0 means nothing may follow the blob; end receives the offset just past it, here
    // 120.
    ASSERT_EQ(eccBlobDeviceToHost(device.data(), device.size(), 0, &bits, back, &end), CosRet::OK);
    EXPECT_EQ(Bytes(back.data(), back.data() + back.size()), host);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(end, 120u);
}

TEST(EccBlob, PublishedEncryptionExample)
{
    const Bytes host = cat({kC1, kC3, kC2});
    ASSERT_EQ(host.size(), 115u);
    const Bytes device = deviceForm(256, host);
    // 64 + 32 + 19 = 115 host bytes, plus eight bytes of fields, gives 123.
    EXPECT_EQ(device, cat({{0, 0, 1, 0}, kC1, kC3, {0, 0, 0, 0x13}, kC2}));
    EXPECT_EQ(device.size(), 123u);
    WipedBytes back;
    uint32_t bits = 0;
    ASSERT_EQ(eccBlobDeviceToHost(device.data(), device.size(), 0, &bits, back), CosRet::OK);
    EXPECT_EQ(Bytes(back.data(), back.data() + back.size()), host);

    // Without the leading bits field, as extECCDecrypt sends it.
    BeWriter w;
    // Passing false leaves out the leading bits field, so the output equals the device form minus
    // its first four bytes.
    ASSERT_EQ(eccBlobHostToDevice(256, host.data(), host.size(), w, false), CosRet::OK);
    EXPECT_EQ(Bytes(w.data(), w.data() + w.size()), Bytes(device.begin() + 4, device.end()));
}

TEST(EccBlob, ShortestHostBlobsAndRefusals)
{
    // 96 = 64 + 32 is the shortest host blob, with an empty cipher and a cipher length of 0. At 95
    // bytes the call is refused and nothing is written.
    const Bytes exact(96, 7);
    EXPECT_EQ(deviceForm(256, exact), cat({{0, 0, 1, 0}, exact, {0, 0, 0, 0}}));
    BeWriter w;
    EXPECT_EQ(eccBlobHostToDevice(256, exact.data(), 95, w), CosRet::ARGUMENTBAD);
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(eccBlobHostToDevice(256, nullptr, 96, w), CosRet::ARGUMENTBAD);
    // A bit length near 2^32 cannot wrap Q + 32.
    EXPECT_EQ(eccBlobHostToDevice(0xFFFFFFF8u, exact.data(), exact.size(), w), CosRet::ARGUMENTBAD);
}

// Each case names a reply, the number of bytes that must follow the blob, the expected code and
// the bit length left behind. Layout errors found after the bits field has been read leave 256.
TEST(EccBlob, DeviceFormRepliesThatBreakTheLayout)
{
    const Bytes good = deviceForm(256, Bytes(112, 1));
    struct Case {
        const char *name;
        Bytes reply;
        uint64_t trailer;
        CosRet rc;
        uint32_t bitsAfter; // 0: not written
    };
    // The cipher length occupies bytes 100 to 103 (4 + 64 + 32 = 100). Setting its low byte to
    // 0x11 asks for 17 bytes where only 16 remain.
    Bytes lPastEnd = good;
    lPastEnd[103] = 0x11;
    Bytes lHuge = good;
    // A length of 0xFFFFFFF0 must be refused; adding it to the offset would go far past the end of
    // the reply.
    lHuge[100] = 0xFF, lHuge[101] = 0xFF, lHuge[102] = 0xFF, lHuge[103] = 0xF0;
    Bytes bits0 = good;
    // Clearing byte 2 makes the bit length 0; bits255 makes it 0x000000FF. Neither is stored
    // before the refusal, whereas the near-2^32 value is stored and then refused.
    bits0[2] = 0;
    Bytes bits255 = good;
    bits255[2] = 0, bits255[3] = 0xFF;
    Bytes bitsHuge = good;
    bitsHuge[0] = 0xFF, bitsHuge[1] = 0xFF, bitsHuge[2] = 0xFF, bitsHuge[3] = 0xF8;
    const Case cases[] = {
        {"three bytes", {0, 0, 1}, 0, CosRet::RECEIVE_DATA_INVALID, 0},
        {"no cipher length", Bytes(good.begin(), good.begin() + 100), 0, CosRet::RECEIVE_DATA_INVALID, 256},
        {"one cipher byte short", Bytes(good.begin(), good.end() - 1), 0, CosRet::RECEIVE_DATA_INVALID, 256},
        {"L past the end", lPastEnd, 0, CosRet::RECEIVE_DATA_INVALID, 256},
        {"L = 0xFFFFFFF0", lHuge, 0, CosRet::RECEIVE_DATA_INVALID, 256},
        {"no room for the handle", good, 2, CosRet::RECEIVE_DATA_INVALID, 256},
        {"one byte of the handle", cat({good, {1}}), 2, CosRet::RECEIVE_DATA_INVALID, 256},
        {"handle and extra bytes", cat({good, {0, 9, 1, 2, 3}}), 2, CosRet::OK, 256},
        {"bits 0", bits0, 0, CosRet::RECEIVE_DATA_INVALID, 0},
        {"bits 255", bits255, 0, CosRet::RECEIVE_DATA_INVALID, 0},
        {"bits near 2^32", bitsHuge, 0, CosRet::RECEIVE_DATA_INVALID, 0xFFFFFFF8u},
    };
    // A trailer of 2 requires a two-byte handle after the blob: zero or one extra byte is refused,
    // and bytes beyond the handle are accepted.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An exact copy on the heap, so a read past the reply is caught by
        // the sanitizers.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.reply.size() + 1]);
        std::memcpy(copy.get(), c.reply.data(), c.reply.size());
        WipedBytes host;
        uint32_t bits = 0;
        EXPECT_EQ(eccBlobDeviceToHost(copy.get(), c.reply.size(), c.trailer, &bits, host), c.rc);
        EXPECT_EQ(bits, c.bitsAfter);
    }
}

// The signature reply is a four-byte bit length followed by 64 bytes for 256 bits. The trailing 10
// bytes are ignored, and out points into the reply at offset 4 rather than holding a copy.
TEST(EccReplies, SignatureKeyAndPlainReaders)
{
    const Bytes sig = cat({{0, 0, 1, 0}, Bytes(64, 5), Bytes(10, 9)});
    uint32_t bits = 0;
    ReplyView out;
    ASSERT_EQ(readEccSignatureReply({sig.data(), sig.size()}, &bits, out), CosRet::OK);
    EXPECT_EQ(out.length, 64u);
    EXPECT_EQ(out.data, sig.data() + 4);
    bits = 7;
    // With 67 bytes, 256 is stored in bits before the signature is found to be short.
    EXPECT_EQ(readEccSignatureReply({sig.data(), 67}, &bits, out), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(bits, 256u);
    // A bit length of 260 is refused before bits is written, so bits keeps 7.
    const Bytes bits260 = {0, 0, 1, 4, 0};
    bits = 7;
    EXPECT_EQ(readEccSignatureReply({bits260.data(), bits260.size()}, &bits, out),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(bits, 7u);

    // Bit lengths 32 to 35 give 8 bytes both ways: ECC wins.
    const Bytes k33 = cat({{0, 0, 0, 33}, Bytes(8, 1)});
    uint8_t flag = 9;
    ASSERT_EQ(readPublicKeyReply({k33.data(), k33.size()}, &bits, &flag, out), CosRet::OK);
    EXPECT_EQ(flag, 1);
    // A zero bit length is refused and leaves both flag and bits untouched.
    const Bytes k0 = {0, 0, 0, 0};
    flag = 9;
    bits = 7;
    EXPECT_EQ(readPublicKeyReply({k0.data(), k0.size()}, &bits, &flag, out), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(flag, 9);
    EXPECT_EQ(bits, 7u);

    // A declared length of 0xFFFFFFF0 exceeds the two bytes that follow it.
    const Bytes plain = {0xFF, 0xFF, 0xFF, 0xF0, 1, 2};
    EXPECT_EQ(readLengthPrefixedReply({plain.data(), plain.size()}, out), CosRet::RECEIVE_DATA_INVALID);
    // A byte beyond the declared length is accepted; the view covers only the declared 2 bytes.
    const Bytes plain2 = {0, 0, 0, 2, 1, 2, 3};
    ASSERT_EQ(readLengthPrefixedReply({plain2.data(), plain2.size()}, out), CosRet::OK);
    EXPECT_EQ(out.length, 2u);
    // An empty reply is refused.
    EXPECT_EQ(readLengthPrefixedReply({nullptr, 0}, out), CosRet::RECEIVE_DATA_INVALID);
}

// ---- exact command bytes through a recording link

Bytes g_sent;

// Supplies no cipher parameters, so commands go out unwrapped.
CmdCryptParam *noCipher(void *)
{
    return nullptr;
}

std::unique_ptr<ProtocalParam> wbfRecord(uint16_t)
{
    return std::make_unique<ProtocalParam_WBFKey>();
}

// Serialises the command twice, first with a null buffer to learn the size and then into g_sent.
// Returning NOT_SUPPORTED ends the operation before any reply would be read.
CosRet recordExchange(void *, void *, _cosDeviceContext *, CmdCryptParam *, ProtocalParam *, CmdSet *command,
                      CmdSet *)
{
    const auto &set = static_cast<const CmdSet_UKeyEx &>(*command);
    uint64_t n = 0;
    EXPECT_EQ(set.serialize(nullptr, &n), CosRet::OK);
    g_sent.assign(n, 0);
    EXPECT_EQ(set.serialize(g_sent.data(), &n), CosRet::OK);
    // Stop after the command left: the bytes are all this test wants.
    return CosRet::NOT_SUPPORTED;
}

TEST(EccCommandBytes, GenKeyPairGoldenAndSignTypes)
{
    // The link row routes every exchange to recordExchange.
    const LinkRow row = {Link::UKey, "recording", CmdSetId::UKeyEx, 0xFFFF,        0xFFFF,
                         0xFFFF,     wbfRecord,   noCipher,         recordExchange};
    SKFAPI_SKFUKey api(nullptr);
    int transport = 0;
    const RecvParser_SKF parser;
    // Builds a new CryptoFrame for each operation over the same API, transport and parser.
    auto frame = [&] { return CryptoFrame{api, Operation(row, &transport, &parser, 0)}; };

    uint8_t key[64];
    uint64_t keyLength = sizeof key;
    CryptoFrame f = frame();
    g_sent.clear();
    EXPECT_EQ(genECCKeyPair(f, nullptr, nullptr, 1, 2, 256, key, &keyLength), CosRet::NOT_SUPPORTED);
    // Traced: 80 70 00 00 is the header, 00 00 08 an extended Lc of 8, 00 01 00 02 the two ids, 00
    // 00 01 00 the bit length 256, and 00 00 the Le.
    EXPECT_EQ(g_sent, (Bytes{0x80, 0x70, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00,
                             0x01, 0x00, 0x00, 0x00}));

    const Bytes data = {0xDA, 0x7A};
    const uint8_t id[1] = {0x11};
    uint32_t bits = 0;
    uint8_t sig[64];
    uint64_t sigLength = sizeof sig;
    CryptoFrame g = frame();
    EXPECT_EQ(
        eccSignData(g, nullptr, nullptr, 1, 2, 1, id, 0, data.data(), data.size(), &bits, sig, &sigLength),
        CosRet::NOT_SUPPORTED);
    // Sign type 1 gives P1 = 01 and Lc 0x0A, with four zero bytes between the ids and the data.
    EXPECT_EQ(g_sent, (Bytes{0x80, 0x74, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00,
                             0x00, 0x00, 0xDA, 0x7A, 0x00, 0x00}));
    CryptoFrame h = frame();
    EXPECT_EQ(eccSignData(h, nullptr, nullptr, 1, 2, 2, nullptr, 99, data.data(), data.size(), &bits, sig,
                          &sigLength),
              CosRet::NOT_SUPPORTED);
    // Type 2 gives P1 = 02 and reads neither the null id nor its length of 99, so only the ids and
    // the data remain (Lc 6).
    EXPECT_EQ(g_sent, (Bytes{0x80, 0x74, 0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0xDA, 0x7A,
                             0x00, 0x00}));
}

} // namespace
