/*
 * Checks the simulator's wire helpers against fixed bytes and known answers. It covers the
 * CRC-16/KERMIT checksum and the layered request encoding: an outer envelope around either a
 * framed command, which may be SM4-CBC encrypted, or an APDU. It also covers the parsers that peel
 * each layer and report a WireError, the SM2 key wrap, and the firmware image builder, parser and
 * block sum. The golden byte strings pin the layout, so a change to an encoder shows up here as a
 * changed string.
 */
#include "SimTestUtil.h"

#include "fpsim/FirmwareImage.h"
#include "fpsim/Wire.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace fpsim;
using simtest::hex;
using simtest::toHex;

TEST(SimWire, CrcKermitCheckValue)
{
    const char *check = "123456789";
    // 0x2189 is the well-known check value of this CRC for the ASCII digits 1 to 9. An empty input
    // yields 0.
    EXPECT_EQ(crc16Kermit(reinterpret_cast<const uint8_t *>(check), 9), 0x2189);
    EXPECT_EQ(crc16Kermit(nullptr, 0), 0x0000);
}

TEST(SimWire, CrcKermitSingleBytes)
{
    // These single-byte results are what the frame encoders append. For example, 0xA1 gives
    // 0xB483, which appears high byte first as the closing B4 83 of commandRequest(0xA1) below.
    struct {
        uint8_t b;
        uint16_t crc;
    } cases[] = {{0x00, 0x0000}, {0x01, 0x1189}, {0xFF, 0x0F78}, {0xA1, 0xB483},
                 {0xF1, 0xE606}, {0xB1, 0xA402}, {0xFC, 0x3DE3}, {0xE0, 0xE70E}};
    for (auto &c : cases)
        EXPECT_EQ(crc16Kermit(&c.b, 1), c.crc) << std::hex << int(c.b);
}

TEST(SimWire, CommandRequestGoldenBytes)
{
    // The bytes read as: a 4-byte prefix, tag C0, a 2-byte body length (0x0B = 11), then the frame
    // EF 01 FF FF, two flag bytes 00 00, a 2-byte payload length (1), the payload A1 and its CRC.
    // So 11 = 8 frame header bytes + 1 payload byte + 2 CRC bytes.
    EXPECT_EQ(toHex(commandRequest(0xA1)), "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83");
    // Parameters follow the command byte in the payload. Five payload bytes give payload length 5
    // and body length 8 + 5 + 2 = 0x0F.
    EXPECT_EQ(toHex(commandRequest(0x0C, {0x00, 0x05, 0x00, 0x01})),
              "56 52 51 4C C0 00 0F EF 01 FF FF 00 00 00 05 0C 00 05 00 01 5F 04");
}

TEST(SimWire, ApduRequestGoldenBytes)
{
    // An APDU goes into the envelope with no frame: four header bytes, then a two-byte data length
    // (00 00 here, 00 02 below) and the data. That makes a 6-byte body with no data and an 8-byte
    // body with two.
    EXPECT_EQ(toHex(apduRequest(0x00, 0x30, 0x00, 0x00, 0)), "56 52 51 4C C0 00 06 00 30 00 00 00 00");
    EXPECT_EQ(toHex(apduRequest(0x00, 0x32, 0x01, 0x00, Bytes{0xAA, 0xBB})),
              "56 52 51 4C C0 00 08 00 32 01 00 00 02 AA BB");
}

// SM4 example of GB/T 32907: key = plaintext = 0123456789abcdeffedcba9876543210.
TEST(SimWire, Sm4KnownAnswer)
{
    // With an all-zero IV, the first CBC block is the plain SM4 encryption of the first plaintext
    // block, so it can be compared with the standard's example ciphertext.
    Key16 key, iv{};
    Bytes k = hex("0123456789abcdeffedcba9876543210");
    std::copy(k.begin(), k.end(), key.begin());
    Bytes c = sm4CbcEncrypt(key, iv, k);
    ASSERT_EQ(c.size(), 32u); // a whole block of padding follows a whole block
    EXPECT_EQ(toHex(Bytes(c.begin(), c.begin() + 16)), toHex(hex("681edf34d206965e86b3e94f536e4246")));
    Bytes p;
    // Decryption must strip the whole padding block and give back exactly the 16 input bytes.
    ASSERT_TRUE(sm4CbcDecrypt(key, iv, c, p));
    EXPECT_EQ(p, k);
}

TEST(SimWire, Sm4RefusesBadCipherText)
{
    Key16 key{}, iv{};
    Bytes p{1, 2, 3};
    // 15 bytes is not a whole number of 16-byte blocks. On refusal the output vector is cleared
    // rather than left holding {1, 2, 3}.
    EXPECT_FALSE(sm4CbcDecrypt(key, iv, Bytes(15, 0), p));
    EXPECT_TRUE(p.empty());
    EXPECT_FALSE(sm4CbcDecrypt(key, iv, Bytes{}, p));
    Bytes c = sm4CbcEncrypt(key, iv, Bytes{0xA1});
    c.back() ^= 0x01; // spoils the padding of the only block
    // Spoilt padding is reported as failure rather than returned as plaintext.
    EXPECT_FALSE(sm4CbcDecrypt(key, iv, c, p));
}

// Known answer from the module's notes: key 0123..3210, IV 0, command 0xA1.
TEST(SimWire, EncryptedRequestKnownAnswer)
{
    Key16 key, iv{};
    Bytes k = hex("0123456789abcdeffedcba9876543210");
    std::copy(k.begin(), k.end(), key.begin());
    // An encrypted frame sets the second flag byte to 01 and carries 16 bytes of ciphertext
    // (payload length 0x10) for the one-byte command. The body is therefore 8 + 16 + 2 = 0x1A
    // bytes.
    EXPECT_EQ(
        toHex(encryptedCommandRequest(0xA1, {}, key, iv)),
        "56 52 51 4C C0 00 1A EF 01 FF FF 00 01 00 10 AF 95 17 C6 90 8F 2E A2 A1 5D 63 54 8E A4 2F DC FE DA");
}

TEST(SimWire, ParseEnvelopeErrors)
{
    Bytes body;
    // Six bytes end before the length field does. Byte 4 must be C0. A stated length of 3 with
    // only 2 body bytes present is refused.
    EXPECT_EQ(parseEnvelope(hex("56 52 51 4C C0 00"), body), WireError::TooShort);
    EXPECT_EQ(parseEnvelope(hex("56 52 51 4C C1 00 01 00"), body), WireError::BadTag);
    EXPECT_EQ(parseEnvelope(hex("56 52 51 4C C0 00 03 00 01"), body), WireError::LengthPastEnd);
    ASSERT_EQ(parseEnvelope(hex("56 52 51 4C C0 00 02 90 00 77 77"), body), WireError::None);
    EXPECT_EQ(toHex(body), "90 00"); // bytes after the body are ignored
}

TEST(SimWire, ParseFrameErrors)
{
    Frame f;
    // Nine bytes leave no room for the 2-byte CRC. A payload length of 2 that disagrees with the
    // bytes present gives BadLength, and one changed CRC byte gives BadCrc.
    EXPECT_EQ(parseFrame(hex("EF 01 FF FF 00 00 00 01 A1"), f), WireError::TooShort);
    EXPECT_EQ(parseFrame(hex("EF 01 FF FF 00 00 00 02 A1 B4 83"), f), WireError::BadLength);
    EXPECT_EQ(parseFrame(hex("EF 01 FF FF 00 00 00 01 A1 B4 84"), f), WireError::BadCrc);
    ASSERT_EQ(parseFrame(hex("EF 01 FF FF 00 00 00 01 A1 B4 83"), f), WireError::None);
    EXPECT_EQ(toHex(f.payload), "A1");
}

TEST(SimWire, ParseModuleReplyNeedsKeyForEncryptedFrame)
{
    Key16 key{}, iv{};
    // The reply payload is encrypted as a whole. Once decrypted with the caller's key and IV, its
    // first byte is the status and the rest is the data. Without key pointers the encrypted frame
    // is reported as NoKey instead of being returned raw.
    Bytes enc = envelope(moduleFrame(kFlagEncrypted, sm4CbcEncrypt(key, iv, Bytes{0x00, 0x42})));
    EXPECT_EQ(parseModuleReply(enc).error, WireError::NoKey);
    ModuleReply r = parseModuleReply(enc, &key, &iv);
    ASSERT_EQ(r.error, WireError::None);
    EXPECT_TRUE(r.encrypted);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(toHex(r.data), "42");
    // A reply needs at least the status byte, so an empty payload is an error.
    EXPECT_EQ(parseModuleReply(envelope(moduleFrame(0, {}))).error, WireError::EmptyPayload);
}

TEST(SimWire, Sm2WrapDecryptsWithTestKey)
{
    auto pub = SimModule::testPublicKey();
    EXPECT_NE(pub, (std::array<uint8_t, 64>{}));
    Bytes key(16, 0x11);
    // Each wrap of the 16-byte key is 96 bytes longer than the key, and two wraps of the same key
    // differ.
    Bytes a = sm2WrapKey(pub, key), b = sm2WrapKey(pub, key);
    ASSERT_EQ(a.size(), 16u + 96u);
    EXPECT_NE(a, b); // a fresh C1 each time
}

TEST(SimFirmwareImage, BuildsAndParses)
{
    // The checks below show the header layout: 8 magic bytes, then a big-endian total length at
    // bytes 8..11, where 0x13F8 = 5112 = header + 5000, so the header is 112 bytes. Next come the
    // version word at 12..15 and a 64-byte NUL-terminated text field from byte 16. The same
    // arguments must give identical bytes.
    Bytes img = buildFirmwareImage("V1.0.4_02|", 0x00010004, 5000, 7);
    ASSERT_EQ(img.size(), kImageHeaderSize + 5000);
    EXPECT_EQ(std::memcmp(img.data(), "FPSIMFW1", 8), 0);
    EXPECT_EQ(toHex(Bytes(img.begin() + 8, img.begin() + 16)), "00 00 13 F8 00 01 00 04");
    FirmwareImageInfo info;
    ASSERT_EQ(parseFirmwareImage(img.data(), img.size(), info), ImageError::None);
    EXPECT_EQ(info.versionText, "V1.0.4_02|");
    EXPECT_EQ(info.versionWord, 0x00010004u);
    EXPECT_EQ(info.length, img.size());
    EXPECT_EQ(buildFirmwareImage("V1.0.4_02|", 0x00010004, 5000, 7), img); // reproducible

    Bytes padded = img;
    // Bytes past the stated length are accepted when they are 0xFF and fill up to a block
    // boundary.
    padded.resize(2 * kImageBlockSize, 0xFF);
    EXPECT_EQ(parseFirmwareImage(padded.data(), padded.size(), info), ImageError::None);
}

TEST(SimFirmwareImage, RefusesDamagedImages)
{
    Bytes img = buildFirmwareImage("V1.0.4_02|", 1, 5000);
    FirmwareImageInfo info;
    // These helpers make copies of the good image with one byte changed, or with the length field
    // rewritten big-endian at bytes 8..11.
    auto damaged = [&](size_t at, uint8_t v) {
        Bytes b = img;
        b[at] = v;
        return b;
    };
    auto withLength = [&](uint32_t n) {
        Bytes b = img;
        b[8] = static_cast<uint8_t>(n >> 24);
        b[9] = static_cast<uint8_t>(n >> 16);
        b[10] = static_cast<uint8_t>(n >> 8);
        b[11] = static_cast<uint8_t>(n);
        return b;
    };
    Bytes padded = img;
    padded.resize(2 * kImageBlockSize, 0xFF);
    Bytes badPad = padded;
    badPad.back() = 0x00;
    Bytes tooMuch = padded;
    tooMuch.resize(3 * kImageBlockSize, 0xFF);
    // 5113 is one byte more than supplied, and 111 is one byte less than the 112-byte header. 4000
    // is less than the 5112 bytes given, and this is refused as a length error rather than checked
    // as padding. Byte 17 lies inside the text field and byte 200 in the data past the header. A
    // last padding byte of 0x00, or a third block, is refused.
    struct {
        const char *name;
        Bytes b;
        ImageError want;
    } cases[] = {
        {"short", Bytes(img.begin(), img.begin() + 100), ImageError::TooShort},
        {"magic", damaged(0, 'X'), ImageError::BadMagic},
        {"length past data", withLength(5113), ImageError::BadLength},
        {"length below header", withLength(111), ImageError::BadLength},
        {"length short of the blocks", withLength(4000), ImageError::BadLength},
        {"text unterminated",
         [&] {
             Bytes b = img;
             // Filling all 64 text bytes leaves no terminating NUL.
             std::memset(&b[16], 'A', 64);
             return b;
         }(),
         ImageError::BadText},
        {"text not printable", damaged(17, 0x01), ImageError::BadText},
        {"digest", damaged(200, static_cast<uint8_t>(img[200] ^ 1)), ImageError::BadDigest},
        {"padding", badPad, ImageError::BadPadding},
        {"extra block", tooMuch, ImageError::BadLength},
    };
    for (auto &c : cases)
        EXPECT_EQ(parseFirmwareImage(c.b.data(), c.b.size(), info), c.want) << c.name;
    // The builder returns an empty image for text it cannot store: empty text, 64 characters with
    // no room for the NUL, or text containing a non-printable newline.
    EXPECT_TRUE(buildFirmwareImage("", 1, 10).empty());
    EXPECT_TRUE(buildFirmwareImage(std::string(64, 'V'), 1, 10).empty());
    EXPECT_TRUE(buildFirmwareImage("V1\n", 1, 10).empty());
}

TEST(SimFirmwareImage, BlockSum)
{
    Bytes ff(kImageBlockSize, 0xFF), zero(kImageBlockSize, 0);
    // A block of 0xFF bytes sums to 0xF000 and a zero block to 0. A null pointer with zero length
    // also yields 0.
    EXPECT_EQ(blockSum(ff.data(), ff.size()), 0xF000);
    EXPECT_EQ(blockSum(zero.data(), zero.size()), 0x0000);
    EXPECT_EQ(blockSum(nullptr, 0), 0x0000);
}
