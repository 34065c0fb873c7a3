/*
 * Checks the module frame codec: builders that turn a command set into framed bytes, either plain
 * or SM4-CBC encrypted under a channel's key and IV, and parsers that split a received frame back
 * into a status byte, a status word or raw bytes. Requests are compared byte for byte against
 * golden frames. Replies are fed in both well-formed and malformed, with sentinel values in the
 * set to show that a refused reply writes nothing. A null crypt parameter selects the plain path
 * and a CmdCryptParam the encrypted one; in every frame shown the flag byte at offset 5 is 00 for
 * plain and 01 for encrypted. Each frame is an eight-byte header, LEN payload bytes and a two-byte
 * CRC, so its size is LEN + 10.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmdProtocal_Crc16.h"
#include "CmdProtocal_ModuleFrame.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Turns a hex string into bytes, skipping spaces so golden frames can be grouped by field. Digits
// are taken in pairs, so an odd trailing digit is dropped and an empty string gives no bytes; "EF
// 01" becomes {0xEF, 0x01}.
Bytes hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Frame around `payload` with a correct CRC behind it.
Bytes frameOf(const Bytes &payload, uint8_t flag = 0)
{
    // Header layout: four sync bytes, a zero reserved byte, the flag, then LEN as two big-endian
    // bytes cut from the payload size. A five-byte payload gives 00 05.
    Bytes f = {0xEF,
               0x01,
               0xFF,
               0xFF,
               0x00,
               flag,
               static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    // The CRC covers only the payload, not the header, and is appended high byte first.
    const uint16_t crc = crc16_calc(payload.data(), payload.size());
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

// A sixteen-byte key written as 32 hex digits. The zero and counting IVs let the golden cases show
// that the IV reaches the cipher exactly as held.
const char *kKey = "0123456789abcdeffedcba9876543210";
const char *kZeroIv = "00000000000000000000000000000000";
const char *kCountIv = "000102030405060708090a0b0c0d0e0f";

// Channel parameters as a transport holds them (algorithm 3, mode 2).
struct Channel {
    CmdCryptParam param;
    Channel(const char *key, const char *iv)
    {
        const Bytes k = hex(key), v = hex(iv);
        EXPECT_EQ(param.setSymmKey(3, 2, k.data(), k.size(), v.data(), v.size()), CosRet::OK);
    }
};

// An in-set with its reply buffer, its status fields set to a sentinel so a
// failure that touches them shows.
template <typename Set> struct InSet {
    Set set;
    InSet() { EXPECT_EQ(set.resetInData(), CosRet::OK); }
    // Copies exactly m_inDataLen bytes from the reply buffer, so it shows what the parser counted
    // as data rather than the buffer's capacity.
    Bytes data() const { return Bytes(set.m_inData, set.m_inData + set.m_inDataLen); }
};

// ---------------------------------------------------------------- requests

TEST(ModuleFrameBuild, PlainCommandWithoutData)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0xA1, nullptr, 0), CosRet::OK);
    Bytes frame;
    ASSERT_EQ(ModuleFrame_BuildSModule(nullptr, set, frame), CosRet::OK);
    // LEN 00 01 counts the lone command byte 0xA1, since there is no data.
    EXPECT_EQ(frame, hex("EF 01 FF FF 00 00 00 01 A1 B4 83"));
}

TEST(ModuleFrameBuild, PlainCommandWithData)
{
    const Bytes data = hex("00 05 03 00 00");
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0x31, data.data(), data.size()), CosRet::OK);
    Bytes frame;
    ASSERT_EQ(ModuleFrame_BuildSModule(nullptr, set, frame), CosRet::OK);
    // The payload is the command byte followed by the five data bytes, so LEN is 6.
    EXPECT_EQ(frame, hex("EF 01 FF FF 00 00 00 06 31 00 05 03 00 00 42 C8"));
}

// Encrypted golden frames: SM4-CBC/PKCS#7 ciphertexts computed with an
// independent SM4 implementation; the first is the standard's own block.
TEST(ModuleFrameBuild, EncryptedGoldenFrames)
{
    // Each case gives the IV, the command byte, the data in hex and the expected frame. The
    // plaintext that gets encrypted is the command byte followed by the data.
    const struct {
        const char *iv;
        uint8_t cmd;
        const char *data;
        const char *frame;
    } cases[] = {
        // One command byte padded to one block.
        {kZeroIv, 0xA1, "", "EF01FFFF 00 01 0010 af9517c6908f2ea2a15d63548ea42fdc FEDA"},
        // The IV is used as held.
        {kCountIv, 0xA1, "", "EF01FFFF 00 01 0010 7c8c43ad423ad0c35ecaf415c49062fb F067"},
        // A whole block grows by a block of padding; its first block is the
        // SM4 standard's example (plaintext = key).
        {kZeroIv, 0x01, "23456789abcdeffedcba9876543210",
         "EF01FFFF 00 01 0020 681edf34d206965e86b3e94f536e4246 677d307e844d7aa24579d556490dc7aa 592A"},
        {kCountIv, 0x40, "4142434445464748494a4b4c4d4e4f",
         "EF01FFFF 00 01 0020 36aaca68e9ee16652f05037b0dbe7296 e6226cff93b409097992db4eefc569fe 294C"},
    };
    for (const auto &c : cases) {
        // A fresh channel for each case, so no IV state can carry over from one case to the next.
        Channel channel(kKey, c.iv);
        const Bytes data = hex(c.data);
        CmdSet_SModule set;
        // Empty data is passed as a null pointer with length 0, the same form a plain command
        // without data uses.
        ASSERT_EQ(set.compose(c.cmd, data.empty() ? nullptr : data.data(), data.size()), CosRet::OK);
        Bytes frame;
        ASSERT_EQ(ModuleFrame_BuildSModule(&channel.param, set, frame), CosRet::OK);
        EXPECT_EQ(frame, hex(c.frame)) << c.frame;
        // The build must not write a chained IV back into the parameter: the held IV stays equal
        // to the one that was set.
        EXPECT_EQ(Bytes(channel.param.m_iv, channel.param.m_iv + 16), hex(c.iv)) << "IV left unchanged";
    }
}

TEST(ModuleFrameBuild, SameRequestSameFrameOnEveryCall)
{
    // Every frame starts a fresh chain from the held IV.
    Channel channel(kKey, kCountIv);
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0xA1, nullptr, 0), CosRet::OK);
    Bytes first, second;
    ASSERT_EQ(ModuleFrame_BuildSModule(&channel.param, set, first), CosRet::OK);
    ASSERT_EQ(ModuleFrame_BuildSModule(&channel.param, set, second), CosRet::OK);
    EXPECT_EQ(first, second);
}

TEST(ModuleFrameBuild, ApduPayloadPlainAndEncrypted)
{
    CmdSet_UartUKeyEx set;
    // The four APDU header bytes form the whole payload, so the plain frame has LEN 4. Encrypted,
    // they pad to one block and LEN becomes 0x10.
    ASSERT_EQ(set.compose(0x80, 0xCA, 0x00, 0x00), CosRet::OK);
    Bytes plain, encrypted;
    ASSERT_EQ(ModuleFrame_BuildUartUKeyEx(nullptr, set, plain), CosRet::OK);
    EXPECT_EQ(plain, hex("EF 01 FF FF 00 00 00 04 80 CA 00 00 54 8E"));

    Channel channel(kKey, kCountIv);
    ASSERT_EQ(ModuleFrame_BuildUartUKeyEx(&channel.param, set, encrypted), CosRet::OK);
    EXPECT_EQ(encrypted, hex("EF01FFFF 00 01 0010 5b06e6315022de039ba6c81f902a6ca2 1A5E"));
}

TEST(ModuleFrameBuild, CallerBuiltFrameGetsItsCrcOnly)
{
    // A caller-built frame already carries its header and one payload byte. The builder only
    // appends the CRC.
    Bytes nine = hex("EF 01 FF FF 00 01 00 01 5A");
    CmdSet_SModuleBin set;
    ASSERT_EQ(set.compose(nine.data(), nine.size()), CosRet::OK);
    Bytes frame;
    ASSERT_EQ(ModuleFrame_BuildSModuleBin(set, frame), CosRet::OK);
    EXPECT_EQ(frame, hex("EF 01 FF FF 00 01 00 01 5A FD DF"));

    // Eight bytes are a header with no payload. The builder refuses them with ARGUMENTBAD and
    // leaves the output as it was.
    Bytes eight(nine.begin(), nine.begin() + 8);
    ASSERT_EQ(set.compose(eight.data(), eight.size()), CosRet::OK);
    Bytes untouched = {0x11};
    EXPECT_EQ(ModuleFrame_BuildSModuleBin(set, untouched), CosRet::ARGUMENTBAD);
    EXPECT_EQ(untouched, Bytes{0x11});
}

TEST(ModuleFrameBuild, AppendsBehindExistingBytes)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0xA1, nullptr, 0), CosRet::OK);
    // The output vector is appended to, not replaced, so a prefix already in it stays ahead of the
    // frame.
    Bytes out = hex("56 52 51 4C C0 00 0B");
    ASSERT_EQ(ModuleFrame_BuildSModule(nullptr, set, out), CosRet::OK);
    EXPECT_EQ(out, hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83"));
}

TEST(ModuleFrameBuild, LengthLimits)
{
    // The buffer holds 0xFFFF bytes, so m_dataLen can later be raised to 0xFFFF and still point
    // into it.
    Bytes data(0xFFFF, 0x5A);
    CmdSet_SModule set;

    // The command byte and 65534 data bytes fill LEN exactly.
    set.m_cmd = 0x10;
    set.m_data = data.data();
    set.m_dataLen = 0xFFFE;
    Bytes frame;
    ASSERT_EQ(ModuleFrame_BuildSModule(nullptr, set, frame), CosRet::OK);
    // 1 command byte plus 0xFFFE data bytes makes a 0xFFFF-byte payload; adding 10 bytes of header
    // and CRC gives the frame size.
    ASSERT_EQ(frame.size(), 0xFFFFu + 10);
    EXPECT_EQ(frame[6], 0xFF);
    EXPECT_EQ(frame[7], 0xFF);

    // One more data byte makes the payload 0x10000, which LEN cannot hold. The build is refused
    // and the output is left untouched.
    set.m_dataLen = 0xFFFF;
    Bytes untouched = {0x11};
    EXPECT_EQ(ModuleFrame_BuildSModule(nullptr, set, untouched), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(untouched, Bytes{0x11});
    // UINT64_MAX checks that adding the command byte to the length does not wrap round to a small
    // value.
    set.m_dataLen = UINT64_MAX;
    EXPECT_EQ(ModuleFrame_BuildSModule(nullptr, set, untouched), CosRet::DATA_LEN_ERROR);

    // Encrypted, the padded length must still fit: 65519 plain bytes pad to 65520.
    Channel channel(kKey, kZeroIv);
    // 1 + 0xFFEE = 65519 plain bytes. PKCS#7 adds one byte to reach 65520 = 0xFFF0, so LEN reads
    // FF F0.
    set.m_dataLen = 0xFFEE;
    frame.clear();
    ASSERT_EQ(ModuleFrame_BuildSModule(&channel.param, set, frame), CosRet::OK);
    EXPECT_EQ(frame[6], 0xFF);
    EXPECT_EQ(frame[7], 0xF0);
    // 1 + 0xFFEF = 65520 is already a whole number of blocks, so padding adds a full block. That
    // makes 65536 bytes, one more than LEN can hold.
    set.m_dataLen = 0xFFEF;
    EXPECT_EQ(ModuleFrame_BuildSModule(&channel.param, set, untouched), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(untouched, Bytes{0x11});
}

TEST(ModuleFrameBuild, ArgumentFailuresWriteNothing)
{
    Bytes out = {0x11};
    CmdSet_SModule set;
    set.m_cmd = 0xA1;
    set.m_dataLen = 3; // a length without data
    EXPECT_EQ(ModuleFrame_BuildSModule(nullptr, set, out), CosRet::ARGUMENTBAD);

    CmdSet_UartUKeyEx uncomposed;
    // A set that was never composed is refused on its command type.
    EXPECT_EQ(ModuleFrame_BuildUartUKeyEx(nullptr, uncomposed, out), CosRet::CMD_TYPE_INVALID);

    CmdSet_SModuleBin bin;
    // A default binary set holds no frame at all.
    EXPECT_EQ(ModuleFrame_BuildSModuleBin(bin, out), CosRet::ARGUMENTBAD);

    // A null payload pointer paired with a non-zero length.
    EXPECT_EQ(ModuleFrame_Build(nullptr, nullptr, 4, out), CosRet::ARGUMENTBAD);
    // None of the failing calls above added a byte to out.
    EXPECT_EQ(out, Bytes{0x11});
}

TEST(ModuleFrameBuild, ChannelWithoutUsableKeyOrIv)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0xA1, nullptr, 0), CosRet::OK);
    Bytes out = {0x11};

    // A default CmdCryptParam holds neither a key nor an IV.
    CmdCryptParam empty;
    EXPECT_EQ(ModuleFrame_BuildSModule(&empty, set, out), CosRet::ARGUMENTBAD);

    CmdCryptParam noIv;
    const Bytes key = hex(kKey);
    // The key is set, but the IV is given as a null pointer with length 0.
    ASSERT_EQ(noIv.setSymmKey(3, 2, key.data(), key.size(), nullptr, 0), CosRet::OK);
    EXPECT_EQ(ModuleFrame_BuildSModule(&noIv, set, out), CosRet::ARGUMENTBAD);

    // A short key would be used zero-extended: refused instead.
    CmdCryptParam shortKey;
    const Bytes iv = hex(kZeroIv);
    // Only the first 8 of the key's 16 bytes are set.
    ASSERT_EQ(shortKey.setSymmKey(3, 2, key.data(), 8, iv.data(), iv.size()), CosRet::OK);
    EXPECT_EQ(ModuleFrame_BuildSModule(&shortKey, set, out), CosRet::ARGUMENTBAD);
    EXPECT_EQ(out, Bytes{0x11});
}

// ------------------------------------------------------------------ replies

TEST(ModuleFrameParse, StatusReplies)
{
    // Each case gives a received frame, the status expected from its first payload byte and the
    // data expected after that byte.
    const struct {
        const char *frame;
        uint8_t status;
        const char *data;
    } cases[] = {
        {"EF 01 FF FF 00 00 00 01 00 00 00", 0x00, ""},
        {"EF 01 FF FF 00 00 00 01 E0 E7 0E", 0xE0, ""},
        {"EF 01 FF FF 00 00 00 03 00 12 34 D1 86", 0x00, "12 34"},
        // Sync, reserved byte and the flag's other bits are not checked.
        {"00 00 00 00 7F FE 00 01 E0 E7 0E", 0xE0, ""},
        // LEN may fall short of the frame; the CRC is the frame's last two bytes.
        {"EF 01 FF FF 00 00 00 01 E0 99 99 E7 0E", 0xE0, ""},
    };
    for (const auto &c : cases) {
        const Bytes frame = hex(c.frame);
        // A fresh InSet for each case, so a reply buffer left over from an earlier case cannot
        // mask a wrong length.
        InSet<CmdSet_SModule> in;
        ASSERT_EQ(ModuleFrame_ParseSModule(nullptr, frame.data(), frame.size(), in.set), CosRet::OK)
            << c.frame;
        EXPECT_EQ(in.set.m_status, c.status) << c.frame;
        EXPECT_EQ(in.data(), hex(c.data)) << c.frame;
    }
}

TEST(ModuleFrameParse, EncryptedStatusReply)
{
    Channel channel(kKey, kCountIv);
    // The encrypted reply has LEN 0x20, two ciphertext blocks. The test expects status 0x00 and
    // sixteen data bytes once it is decrypted.
    const Bytes frame = hex("EF01FFFF 00 01 0020 5ca1cd7d8a35d31506be1b5ec2ddbbea"
                            "72aea8f10ef236fc18123872c0089dfd E85E");
    InSet<CmdSet_SModule> in;
    ASSERT_EQ(ModuleFrame_ParseSModule(&channel.param, frame.data(), frame.size(), in.set), CosRet::OK);
    EXPECT_EQ(in.set.m_status, 0x00);
    EXPECT_EQ(in.data(), hex("101112131415161718191a1b1c1d1e1f"));
}

TEST(ModuleFrameParse, RoundTripThroughTheChannel)
{
    Channel channel(kKey, kCountIv);
    // 100 bytes of counting data plus the command byte give 101 plain bytes, which pad to 112,
    // seven blocks.
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    CmdSet_SModule out;
    ASSERT_EQ(out.compose(0xE4, data.data(), data.size()), CosRet::OK);
    Bytes frame;
    ASSERT_EQ(ModuleFrame_BuildSModule(&channel.param, out, frame), CosRet::OK);
    // 10 bytes of header and CRC plus 112 ciphertext bytes.
    EXPECT_EQ(frame.size(), 10u + 112);

    InSet<CmdSet_SModule> in;
    ASSERT_EQ(ModuleFrame_ParseSModule(&channel.param, frame.data(), frame.size(), in.set), CosRet::OK);
    // The parser reads the request's first plain byte, command 0xE4, back as the status, because
    // both sit at the start of the payload.
    EXPECT_EQ(in.set.m_status, 0xE4);
    EXPECT_EQ(in.data(), data);
}

// Every malformed status reply: its code, the set untouched, nothing read
// beyond the frame (each frame is its own exact-size heap block).
TEST(ModuleFrameParse, MalformedStatusReplies)
{
    constexpr CosRet kInvalid = CosRet::RECEIVE_DATA_INVALID;
    const Bytes encryptedA1 = hex("EF01FFFF 00 01 0010 af9517c6908f2ea2a15d63548ea42fdc FEDA");
    // LEN 20 with 15 payload bytes asks for 30 bytes in a 25-byte frame. A LEN one beyond asks for
    // 12 in 11. An encrypted frame without a channel is an argument fault, while a plain frame on
    // a keyed channel is bad data.
    const struct {
        const char *what;
        Bytes frame;
        bool keyed;
        CosRet rc;
    } cases[] = {
        {"1 byte", hex("EF"), false, kInvalid},
        {"10 bytes", hex("EF 01 FF FF 00 00 00 00 00 00"), false, kInvalid},
        {"header only", hex("EF 01 FF FF 00 00 00 01"), false, kInvalid},
        {"LEN 20, 15 payload bytes", hex("EF01FFFF 00 00 0014 000102030405060708090a0b0c0d0e 0000"), false,
         kInvalid},
        {"LEN one beyond", hex("EF 01 FF FF 00 00 00 02 E0 E7 0E"), false, kInvalid},
        {"LEN FFFF", hex("EF 01 FF FF 00 00 FF FF E0 E7 0E"), false, kInvalid},
        {"bad CRC high", hex("EF 01 FF FF 00 00 00 01 E0 E6 0E"), false, kInvalid},
        {"bad CRC low", hex("EF 01 FF FF 00 00 00 01 E0 E7 0F"), false, kInvalid},
        {"payload bit flipped", hex("EF 01 FF FF 00 00 00 01 E1 E7 0E"), false, kInvalid},
        {"empty payload", hex("EF 01 FF FF 00 00 00 00 00 00 00"), false, kInvalid},
        {"encrypted without channel", encryptedA1, false, CosRet::ARGUMENTBAD},
        {"plain reply on keyed channel", hex("EF 01 FF FF 00 00 00 01 00 00 00"), true, kInvalid},
        {"encrypted empty payload", hex("EF 01 FF FF 00 01 00 00 00 00 00"), true, kInvalid},
        {"bad padding", hex("EF01FFFF 00 01 0010 06989c613da668ad2a8df782e1a8f96a 8A13"), true,
         CosRet::CRYPTO_FAIL},
        {"ciphertext not whole blocks", frameOf(hex("0102030405"), 0x01), true, CosRet::CRYPTO_FAIL},
    };
    // One keyed channel serves every case. A case marked keyed false parses on the plain path.
    Channel channel(kKey, kCountIv);
    for (const auto &c : cases) {
        InSet<CmdSet_SModule> in;
        // A sentinel status: any write to the status shows up as a mismatch.
        in.set.m_status = 0x5A;
        const uint64_t before = in.set.m_inDataLen;
        const Bytes frame = c.frame; // exact-size block
        EXPECT_EQ(
            ModuleFrame_ParseSModule(c.keyed ? &channel.param : nullptr, frame.data(), frame.size(), in.set),
            c.rc)
            << c.what;
        EXPECT_EQ(in.set.m_status, 0x5A) << c.what;
        EXPECT_EQ(in.set.m_inDataLen, before) << c.what;
    }
}

TEST(ModuleFrameParse, NullOrEmptyFrame)
{
    InSet<CmdSet_SModule> in;
    const uint8_t byte = 0xEF;
    // A null frame is an argument fault, while a zero-length frame at a valid pointer is a bad
    // reply.
    EXPECT_EQ(ModuleFrame_ParseSModule(nullptr, nullptr, 11, in.set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(ModuleFrame_ParseSModule(nullptr, &byte, 0, in.set), CosRet::RECEIVE_DATA_INVALID);
}

TEST(ModuleFrameParse, ReplyConventionForData)
{
    // Payload 00 followed by five bytes gives status 0x00 and 5 bytes of data.
    const Bytes frame = frameOf(hex("00 01 02 03 04 05"));

    // Without a reply buffer: status and the length only.
    CmdSet_SModule sizeOnly;
    // A default set has no reply buffer, so the parser records only the status and the 5 bytes it
    // would have copied.
    ASSERT_EQ(ModuleFrame_ParseSModule(nullptr, frame.data(), frame.size(), sizeOnly), CosRet::OK);
    EXPECT_EQ(sizeOnly.m_status, 0x00);
    EXPECT_EQ(sizeOnly.m_inDataLen, 5u);

    // A buffer too small: status stored first, no partial copy counted.
    InSet<CmdSet_SModule> small;
    // Room for 4 of the 5 data bytes. The call fails, the status is written anyway, and
    // m_inDataLen keeps the capacity 4.
    small.set.m_inDataLen = 4;
    small.set.m_status = 0x5A;
    EXPECT_EQ(ModuleFrame_ParseSModule(nullptr, frame.data(), frame.size(), small.set),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(small.set.m_status, 0x00);
    EXPECT_EQ(small.set.m_inDataLen, 4u);
}

TEST(ModuleFrameParse, ApduReplies)
{
    // The payload's last two bytes are the status word, high byte first, and anything before them
    // is data; 6A 82 becomes 0x6A82.
    const struct {
        const char *what;
        Bytes frame;
        uint16_t sw;
        Bytes data;
    } cases[] = {
        {"status word only", frameOf(hex("90 00")), 0x9000, {}},
        {"data and status word", frameOf(hex("01 02 03 6A 82")), 0x6A82, hex("01 02 03")},
    };
    for (const auto &c : cases) {
        InSet<CmdSet_UartUKeyEx> in;
        ASSERT_EQ(ModuleFrame_ParseUartUKeyEx(nullptr, c.frame.data(), c.frame.size(), in.set), CosRet::OK)
            << c.what;
        EXPECT_EQ(in.set.m_sw, c.sw) << c.what;
        EXPECT_EQ(in.data(), c.data) << c.what;
    }

    Channel channel(kKey, kCountIv);
    // The test expects data 01 02 03 and status word 0x9000 from this single decrypted block.
    const Bytes encrypted = hex("EF01FFFF 00 01 0010 99de2e9fdbe0481b3ae1ffd594df85d0 C4B5");
    InSet<CmdSet_UartUKeyEx> in;
    ASSERT_EQ(ModuleFrame_ParseUartUKeyEx(&channel.param, encrypted.data(), encrypted.size(), in.set),
              CosRet::OK);
    EXPECT_EQ(in.set.m_sw, 0x9000);
    EXPECT_EQ(in.data(), hex("01 02 03"));
}

TEST(ModuleFrameParse, MalformedApduReplies)
{
    constexpr CosRet kInvalid = CosRet::RECEIVE_DATA_INVALID;
    // Unlike a status reply, an APDU reply whose frame is one byte longer than LEN + 10 is
    // refused.
    Bytes oneMore = frameOf(hex("90 00"));
    oneMore.push_back(0x00);
    // A 13-byte frame whose LEN is raised from 3 to 4, so it asks for 14 bytes.
    Bytes oneLess = frameOf(hex("01 90 00"));
    oneLess[7] = 0x04; // LEN + 10 one beyond the frame
    const struct {
        const char *what;
        Bytes frame;
        bool keyed;
        CosRet rc;
    } cases[] = {
        {"9 bytes", hex("EF 01 FF FF 00 00 00 00 00"), false, kInvalid},
        {"frame one byte longer than LEN", oneMore, false, kInvalid},
        {"LEN one beyond the frame", oneLess, false, kInvalid},
        {"bad CRC", hex("EF 01 FF FF 00 00 00 02 90 00 00 01"), false, kInvalid},
        {"one payload byte", frameOf(hex("90")), false, kInvalid},
        {"empty payload", frameOf({}), false, kInvalid},
        {"encrypted without channel", frameOf(Bytes(16, 0x00), 0x01), false, CosRet::ARGUMENTBAD},
        {"plain reply on keyed channel", frameOf(hex("90 00")), true, kInvalid},
        {"bad padding", hex("EF01FFFF 00 01 0010 06989c613da668ad2a8df782e1a8f96a 8A13"), true,
         CosRet::CRYPTO_FAIL},
    };
    Channel channel(kKey, kCountIv);
    for (const auto &c : cases) {
        InSet<CmdSet_UartUKeyEx> in;
        // A sentinel status word: any write shows up as a mismatch.
        in.set.m_sw = 0x5A5A;
        const uint64_t before = in.set.m_inDataLen;
        const Bytes frame = c.frame;
        EXPECT_EQ(ModuleFrame_ParseUartUKeyEx(c.keyed ? &channel.param : nullptr, frame.data(), frame.size(),
                                              in.set),
                  c.rc)
            << c.what;
        EXPECT_EQ(in.set.m_sw, 0x5A5A) << c.what;
        EXPECT_EQ(in.set.m_inDataLen, before) << c.what;
    }
}

TEST(ModuleFrameParse, CallerBuiltFrameReplies)
{
    // Returned without its CRC and never decrypted, whatever the flag says.
    const Bytes frame = frameOf(hex("00 11 22"), 0x01);
    InSet<CmdSet_SModuleBin> in;
    // The in-data is the whole frame minus its two CRC bytes, header included.
    ASSERT_EQ(ModuleFrame_ParseSModuleBin(frame.data(), frame.size(), in.set), CosRet::OK);
    EXPECT_EQ(in.data(), Bytes(frame.begin(), frame.end() - 2));

    // Here ten bytes are an argument fault, while LEN and CRC faults are bad data.
    const struct {
        const char *what;
        Bytes frame;
        CosRet rc;
    } bad[] = {
        {"10 bytes", hex("EF 01 FF FF 00 00 00 00 00 00"), CosRet::ARGUMENTBAD},
        {"LEN beyond the frame", hex("EF 01 FF FF 00 00 00 05 E0 E7 0E"), CosRet::RECEIVE_DATA_INVALID},
        {"bad CRC", hex("EF 01 FF FF 00 00 00 01 E0 E7 0F"), CosRet::RECEIVE_DATA_INVALID},
    };
    for (const auto &c : bad) {
        InSet<CmdSet_SModuleBin> target;
        const uint64_t before = target.set.m_inDataLen;
        EXPECT_EQ(ModuleFrame_ParseSModuleBin(c.frame.data(), c.frame.size(), target.set), c.rc) << c.what;
        EXPECT_EQ(target.set.m_inDataLen, before) << c.what;
    }
    // A null frame pointer with a non-zero length.
    EXPECT_EQ(ModuleFrame_ParseSModuleBin(nullptr, 11, in.set), CosRet::ARGUMENTBAD);
}

} // namespace
