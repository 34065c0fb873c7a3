// The USB envelope: byte-exact requests for every command set, and replies
// refused for each way they can be malformed, reading nothing past the bytes
// received.
#include <gtest/gtest.h>

#include <fpsim/Wire.h>

#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_WBFKey.h"

namespace
{

using envtest::Bytes;
using envtest::Channel;
using envtest::concat;
using envtest::envelope;
using envtest::envelopeWith;
using envtest::hex;
using envtest::inData;

const Bytes kKey = hex("0123456789abcdeffedcba9876543210");
const Bytes kZeroIv(16, 0x00);

// Each call builds a fresh protocol and a default parameter, so no state carries from one wrap to
// the next. A null crypt parameter means a plain channel.
Bytes wrap(const CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    return envtest::wrapOrFail(protocol, &param, set, crypt);
}

CosRet unwrap(const Bytes &in, CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    return envtest::unwrapExact(protocol, &param, in, set, crypt);
}

TEST(ProtocalParamWBFKey, DefaultPrefixesAreSeparateCopiesOfTheTag)
{
    ProtocalParam_WBFKey param;
    ASSERT_EQ(param.m_sendPrefixLen, 5u);
    ASSERT_EQ(param.m_recvPrefixLen, 5u);
    // The two prefixes are separate arrays holding the same five bytes, so changing or freeing one
    // leaves the other intact.
    EXPECT_NE(param.m_sendPrefix, param.m_recvPrefix);
    EXPECT_EQ(Bytes(param.m_sendPrefix, param.m_sendPrefix + 5), hex("56 52 51 4C C0"));
    EXPECT_EQ(Bytes(param.m_recvPrefix, param.m_recvPrefix + 5), hex("56 52 51 4C C0"));
}

TEST(CmdProtocalWBFKeyWrap, ModuleCommandIsByteExact)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0xA1, nullptr, 0), CosRet::OK);
    // The envelope is the 5-byte prefix, a 16-bit big-endian body length L (here 000B = 11), then
    // the body. The body is a module frame: EF 01 FF FF, a zero byte, an encryption flag byte (0
    // here), a 16-bit payload length LEN, the payload (the command byte A1), and a 2-byte CRC. The
    // frame is therefore LEN + 10 bytes: 1 + 10 = 11 = L, for 18 bytes in all.
    EXPECT_EQ(wrap(set), hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83"));
}

TEST(CmdProtocalWBFKeyWrap, ModuleCommandOnAKeyedChannelIsEncrypted)
{
    Channel channel(kKey, kZeroIv);
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0xA1, nullptr, 0), CosRet::OK);
    // On a keyed channel the flag byte becomes 01 and the one-byte payload grows to a 16-byte
    // encrypted block. LEN is then 0x10 and L is 0x1A = 16 + 10.
    EXPECT_EQ(wrap(set, &channel.param),
              hex("56 52 51 4C C0 00 1A EF 01 FF FF 00 01 00 10 af9517c6908f2ea2a15d63548ea42fdc FE DA"));
}

TEST(CmdProtocalWBFKeyWrap, ModuleCommandWithDataMatchesTheSimulatorsBuilder)
{
    const Bytes data = hex("00 05 06 00 00");
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0x31, data.data(), data.size()), CosRet::OK);
    EXPECT_EQ(wrap(set), fpsim::commandRequest(0x31, data));
}

TEST(CmdProtocalWBFKeyWrap, ApduSetsCarryTheApduAsTheBody)
{
    CmdSet_UKeyEx2 loader;
    ASSERT_EQ(loader.compose(0x00, 0x30, 0x00, 0x00), CosRet::OK);
    // APDU sets go out without a module frame or CRC. The APDU bytes themselves are the body, so a
    // four-byte header gives L = 4.
    EXPECT_EQ(wrap(loader), hex("56 52 51 4C C0 00 04 00 30 00 00"));

    CmdSet_UKeyEx2 loaderLe;
    ASSERT_EQ(loaderLe.compose(0x00, 0x31, 0x00, 0x00, uint64_t{0}), CosRet::OK);
    // An Le of 0 adds two zero bytes, making L = 6, and the simulator's APDU builder produces the
    // same bytes.
    EXPECT_EQ(wrap(loaderLe), hex("56 52 51 4C C0 00 06 00 31 00 00 00 00"));
    EXPECT_EQ(wrap(loaderLe), fpsim::apduRequest(0x00, 0x31, 0x00, 0x00, 0));

    CmdSet_UKeyEx key;
    const Bytes data = hex("11 22 33");
    ASSERT_EQ(key.compose(0x80, 0xCA, 0x01, 0x02, data.data(), data.size()), CosRet::OK);
    // With data the header is followed by 00 00 03, which carries the data length 3, and then the
    // data, making L = 10.
    EXPECT_EQ(wrap(key), hex("56 52 51 4C C0 00 0A 80 CA 01 02 00 00 03 11 22 33"));
}

TEST(CmdProtocalWBFKeyWrap, UartApduTravelsInAModuleFrame)
{
    CmdSet_UartUKeyEx set;
    ASSERT_EQ(set.compose(0x80, 0xCA, 0x00, 0x00), CosRet::OK);
    // A UART APDU goes inside a module frame with the APDU as its whole payload. LEN is 4 and L is
    // 0x0E = 4 + 10.
    EXPECT_EQ(wrap(set), hex("56 52 51 4C C0 00 0E EF 01 FF FF 00 00 00 04 80 CA 00 00 54 8E"));
}

TEST(CmdProtocalWBFKeyWrap, CallerBuiltFrameGetsItsCrcAndNoEncryption)
{
    const Bytes frame = hex("EF 01 FF FF 00 00 00 01 A1");
    CmdSet_SModuleBin set;
    ASSERT_EQ(set.compose(frame.data(), frame.size()), CosRet::OK);
    Channel channel(kKey, kZeroIv);
    // A frame the caller built without its CRC has the CRC appended and is never encrypted, even
    // on a keyed channel. The output equals the plain module command above.
    EXPECT_EQ(wrap(set, &channel.param), hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83"));

    CmdSet_SModuleBin tooShort;
    ASSERT_EQ(tooShort.compose(frame.data(), 8), CosRet::OK);
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    uint64_t len = 0;
    // Eight bytes are refused as too short to be a frame.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &tooShort, nullptr, &len), CosRet::ARGUMENTBAD);
}

TEST(CmdProtocalWBFKeyWrap, StreamsWithAndWithoutEnvelope)
{
    const Bytes data = hex("01 02 03");
    CmdSet_BinStream stream;
    ASSERT_EQ(stream.compose(data.data(), data.size()), CosRet::OK);
    // A stream becomes the envelope body directly, with no module frame or CRC, so L is the stream
    // length.
    EXPECT_EQ(wrap(stream), hex("56 52 51 4C C0 00 03 01 02 03"));

    CmdSet_BinStream empty;
    ASSERT_EQ(empty.compose(data.data(), 0), CosRet::OK);
    // An empty stream still produces the prefix and a zero length.
    EXPECT_EQ(wrap(empty), hex("56 52 51 4C C0 00 00"));

    CmdSet_PureBinStream pure;
    ASSERT_EQ(pure.compose(data.data(), data.size()), CosRet::OK);
    Channel channel(kKey, kZeroIv);
    // A pure stream leaves as its bytes alone, with no envelope and no encryption even on a keyed
    // channel.
    EXPECT_EQ(wrap(pure, &channel.param), data);
}

TEST(CmdProtocalWBFKeyWrap, MissingArgumentsAreRefused)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    ProtocalParam_HIDKey otherFamily;
    uint64_t len = 100;
    uint8_t out[100];

    CmdSet_BinStream nullStream;
    ASSERT_EQ(nullStream.compose(nullptr, 0), CosRet::OK);
    // Here a null data pointer is refused even with zero length, unlike the serial simple
    // protocol.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &nullStream, out, &len), CosRet::ARGUMENTBAD);

    CmdSet_SModule cmd;
    ASSERT_EQ(cmd.compose(0xA1, nullptr, 0), CosRet::OK);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &cmd, out, &len), CosRet::ARGUMENTBAD);
    // A parameter of another protocol family is refused just like a missing one.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &otherFamily, &cmd, out, &len), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &cmd, out, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, nullptr, out, &len), CosRet::ARGUMENTBAD);

    ProtocalParam_WBFKey noPrefix;
    delete[] noPrefix.m_sendPrefix;
    noPrefix.m_sendPrefix = nullptr;
    // With the send prefix cleared to null the wrap is refused.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &noPrefix, &cmd, out, &len), CosRet::ARGUMENTBAD);

    // Raw bytes need no envelope parameters.
    CmdSet_PureBinStream pure;
    ASSERT_EQ(pure.compose(out, 4), CosRet::OK);
    uint64_t pureLen = 0;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &pure, nullptr, &pureLen), CosRet::OK);
    EXPECT_EQ(pureLen, 4u);
}

TEST(CmdProtocalWBFKeyWrap, SetsOfOtherProtocolsAreNotAccepted)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    CmdSet_UKey shortApdu;
    ASSERT_EQ(shortApdu.compose(0x00, 0x84, 0x00, 0x00, uint64_t{8}), CosRet::OK);
    uint64_t len = 0;
    // A short-APDU set of another protocol is refused in both directions.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &shortApdu, nullptr, &len), CosRet::CMDSET_NOT_SUPPORT);
    const Bytes reply = hex("56 52 51 4C C0 00 02 90 00");
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &param, reply.data(), reply.size(), &shortApdu),
              CosRet::CMDSET_NOT_SUPPORT);
}

TEST(CmdProtocalWBFKeyWrap, SizeQueryAndTooSmallABuffer)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    CmdSet_SModule set;
    ASSERT_EQ(set.compose(0xA1, nullptr, 0), CosRet::OK);
    uint64_t len = 0;
    ASSERT_EQ(protocol.wrapCmd(nullptr, &param, &set, nullptr, &len), CosRet::OK);
    // The size query returns the 18 bytes of the plain module command framed above.
    EXPECT_EQ(len, 18u);

    Bytes out(17, 0xEE);
    len = out.size();
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &set, out.data(), &len), CosRet::BUFFER_TOO_SMALL);
    // On a too-small buffer the output is not written at all, not even partly.
    EXPECT_EQ(out, Bytes(17, 0xEE)) << "nothing written";
}

TEST(CmdProtocalWBFKeyWrap, FailuresOfTheSetAndOfTheCipherComeThrough)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    uint64_t len = 0;
    CmdSet_UKeyEx2 uncomposed;
    // An error from the set itself, here a set never composed, is returned unchanged.
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &uncomposed, nullptr, &len), CosRet::CMD_TYPE_INVALID);

    CmdCryptParam noKey;
    CmdSet_SModule cmd;
    ASSERT_EQ(cmd.compose(0xA1, nullptr, 0), CosRet::OK);
    // A crypt parameter without a key makes the encryption step fail, and its ARGUMENTBAD is
    // returned.
    EXPECT_EQ(protocol.wrapCmd(&noKey, &param, &cmd, nullptr, &len), CosRet::ARGUMENTBAD);
}

TEST(CmdProtocalWBFKeyWrap, BodyBeyondTheLengthFieldIsRefused)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    const Bytes big(65536, 0x5A);
    uint64_t len = 0;

    CmdSet_BinStream largest;
    ASSERT_EQ(largest.compose(big.data(), 65535), CosRet::OK);
    ASSERT_EQ(protocol.wrapCmd(nullptr, &param, &largest, nullptr, &len), CosRet::OK);
    // L is 16 bits, so 65535 is the largest body and the whole request is 7 + 65535 bytes.
    EXPECT_EQ(len, 7u + 65535u);

    CmdSet_BinStream over;
    ASSERT_EQ(over.compose(big.data(), big.size()), CosRet::OK);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &over, nullptr, &len), CosRet::DATA_LEN_ERROR);

    // A module frame adds 10 bytes to its payload (command byte and data):
    // 65525 payload bytes still fit the envelope, 65526 do not.
    CmdSet_SModule fits;
    ASSERT_EQ(fits.compose(0x10, big.data(), 65524), CosRet::OK);
    ASSERT_EQ(protocol.wrapCmd(nullptr, &param, &fits, nullptr, &len), CosRet::OK);
    // 65524 data bytes plus the command byte make a 65525-byte payload, and adding the 10 frame
    // bytes gives exactly 65535.
    EXPECT_EQ(len, 7u + 65535u);
    CmdSet_SModule tooLong;
    ASSERT_EQ(tooLong.compose(0x10, big.data(), 65525), CosRet::OK);
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &tooLong, nullptr, &len), CosRet::DATA_LEN_ERROR);
}

TEST(CmdProtocalWBFKeyUnwrap, ApduReplyGivesStatusWordAndData)
{
    CmdSet_UKeyEx2 set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // An APDU reply body is the data followed by SW1 SW2, so L = 2 gives status 9000 and no data.
    ASSERT_EQ(unwrap(hex("56 52 51 4C C0 00 02 90 00"), set), CosRet::OK);
    EXPECT_EQ(set.m_sw, 0x9000);
    EXPECT_EQ(set.m_inDataLen, 0u);

    CmdSet_UKeyEx key;
    ASSERT_EQ(key.resetInData(), CosRet::OK);
    // Bytes after the body are ignored.
    ASSERT_EQ(unwrap(hex("56 52 51 4C C0 00 05 01 02 03 6A 80 FF FF"), key), CosRet::OK);
    EXPECT_EQ(key.m_sw, 0x6A80);
    EXPECT_EQ(inData(key), hex("01 02 03"));
}

TEST(CmdProtocalWBFKeyUnwrap, MalformedApduRepliesAreRefused)
{
    struct Case {
        const char *reply;
        CosRet expected;
    } cases[] = {
        {"56", CosRet::RECEIVE_DATA_INVALID},                            // one byte
        {"56 52 51 4C C0 00 02 90", CosRet::RECEIVE_DATA_INVALID},       // shorter than P + 4
        {"56 52 51 4C C0 00 01 90 00", CosRet::RECEIVE_DATA_INVALID},    // L too small for SW1 SW2
        {"56 52 51 4C C1 00 02 90 00", CosRet::RECEIVE_DATA_INVALID},    // more-follows tag
        {"56 52 51 4D C0 00 02 90 00", CosRet::RECEIVE_DATA_INVALID},    // wrong tag
        {"56 52 51 4C C0 00 04 01 90 00", CosRet::RECEIVE_DATA_INVALID}, // L past the bytes received
        {"56 52 51 4C C0 FF FF 90 00", CosRet::RECEIVE_DATA_INVALID},
    };
    // Each refusal must leave the set as it was. The length stays at its reset value and the
    // preset status word 0x1234 is kept, which shows nothing is written before the reply is judged
    // valid.
    for (const Case &c : cases) {
        CmdSet_UKeyEx2 set;
        ASSERT_EQ(set.resetInData(), CosRet::OK);
        set.m_sw = 0x1234;
        EXPECT_EQ(unwrap(hex(c.reply), set), c.expected) << c.reply;
        EXPECT_EQ(set.m_inDataLen, kCmdSetInDataSize) << c.reply;
        EXPECT_EQ(set.m_sw, 0x1234) << c.reply;
    }
}

TEST(CmdProtocalWBFKeyUnwrap, MissingArgumentsAreRefused)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    ProtocalParam_HIDKey otherFamily;
    const Bytes reply = hex("56 52 51 4C C0 00 02 90 00");
    CmdSet_UKeyEx2 set;
    // A missing or other-family parameter, a null reply and a null set are each refused.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &otherFamily, reply.data(), reply.size(), &set),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &param, nullptr, reply.size(), &set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, &param, reply.data(), reply.size(), nullptr), CosRet::ARGUMENTBAD);
}

TEST(CmdProtocalWBFKeyUnwrap, ModuleReplyGivesStatusAndData)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // A module reply's first payload byte is the status and the rest of the payload is data.
    // Payload 00 gives status 0 and no data.
    ASSERT_EQ(unwrap(hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 00 00 00"), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0x00);
    EXPECT_EQ(set.m_inDataLen, 0u);

    ASSERT_EQ(set.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 E0 E7 0E"), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0xE0);

    const Bytes data = hex("00 03 00 64");
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // Status 00 is put before the data, so the data comes back without the status byte.
    ASSERT_EQ(unwrap(fpsim::envelope(fpsim::moduleFrame(0, concat({Bytes{0x00}, data}))), set), CosRet::OK);
    EXPECT_EQ(inData(set), data);
}

TEST(CmdProtocalWBFKeyUnwrap, ModuleReplyWithoutAReplyBufferStillReportsItsLength)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.m_inData, nullptr);
    // Before resetInData the set has no reply buffer. The unwrap still succeeds, stores status E4
    // and reports the 3 data bytes it would have copied.
    ASSERT_EQ(unwrap(fpsim::envelope(fpsim::moduleFrame(0, hex("E4 01 02 03"))), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0xE4);
    EXPECT_EQ(set.m_inDataLen, 3u);
}

TEST(CmdProtocalWBFKeyUnwrap, ModuleReplyTooLargeForTheBufferKeepsItsStatus)
{
    CmdSet_SModule set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    set.m_inDataLen = 2;
    // Three data bytes meet a capacity of 2. The status is stored, while the recorded length stays
    // at 2 instead of growing to the reply size.
    EXPECT_EQ(unwrap(fpsim::envelope(fpsim::moduleFrame(0, hex("00 01 02 03"))), set),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(set.m_status, 0x00);
    EXPECT_EQ(set.m_inDataLen, 2u);
}

TEST(CmdProtocalWBFKeyUnwrap, ModuleRepliesWhoseLengthsDisagreeAreRefused)
{
    // Every case below is refused with the set's preset status and reset length left as they were.
    // The body length L must equal LEN + 10 exactly, so extra bytes inside L are refused even when
    // they would form a valid CRC. This differs from APDU replies, where only bytes past L are
    // ignored. An encrypted flag on a plain channel gives ARGUMENTBAD instead of
    // RECEIVE_DATA_INVALID.
    const Bytes frame = fpsim::moduleFrame(0, hex("E0 AA")); // 12 bytes, LEN 2
    const auto sized = [](const Bytes &f, size_t n) { return Bytes(f.begin(), f.begin() + n); };
    struct Case {
        const char *what;
        Bytes reply;
        CosRet expected;
    } cases[] = {
        {"L = LEN + 10 + 1: the CRC is read from the wrong place", envelope(concat({frame, hex("0E")})),
         CosRet::RECEIVE_DATA_INVALID},
        {"L = LEN + 10 + 2 with other trailing bytes", envelope(concat({frame, hex("12 34")})),
         CosRet::RECEIVE_DATA_INVALID},
        {"L = LEN + 10 - 1", envelope(sized(frame, frame.size() - 1)), CosRet::RECEIVE_DATA_INVALID},
        {"LEN larger than the frame", envelope(hex("EF 01 FF FF 00 00 00 05 00 00 00")),
         CosRet::RECEIVE_DATA_INVALID},
        {"L past the bytes received", envelopeWith(0xC0, static_cast<uint16_t>(frame.size() + 1), frame),
         CosRet::RECEIVE_DATA_INVALID},
        {"L = 10, an empty frame", envelope(hex("EF 01 FF FF 00 00 00 00 00 00")),
         CosRet::RECEIVE_DATA_INVALID},
        {"more-follows tag", envelopeWith(0xC1, static_cast<uint16_t>(frame.size()), frame),
         CosRet::RECEIVE_DATA_INVALID},
        {"bad CRC", envelope(hex("EF 01 FF FF 00 00 00 01 00 12 34")), CosRet::RECEIVE_DATA_INVALID},
        {"only the prefix and one length byte", hex("56 52 51 4C C0 00"), CosRet::RECEIVE_DATA_INVALID},
        {"encrypted flag on a plain channel", envelope(hex("EF 01 FF FF 00 01 00 01 00 00 00")),
         CosRet::ARGUMENTBAD},
    };
    for (const Case &c : cases) {
        CmdSet_SModule set;
        ASSERT_EQ(set.resetInData(), CosRet::OK);
        set.m_status = 0x77;
        EXPECT_EQ(unwrap(c.reply, set), c.expected) << c.what;
        EXPECT_EQ(set.m_status, 0x77) << c.what;
        EXPECT_EQ(set.m_inDataLen, kCmdSetInDataSize) << c.what;
    }
}

TEST(CmdProtocalWBFKeyUnwrap, KeyedChannelRepliesAreDecryptedAndPlainOnesRefused)
{
    // The simulator needs its own key type, so kKey is copied into one to encrypt with the same
    // key the channel holds.
    const fpsim::Key16 key = [] {
        fpsim::Key16 k{};
        std::copy(kKey.begin(), kKey.end(), k.begin());
        return k;
    }();
    const fpsim::Key16 iv{};
    Channel channel(kKey, kZeroIv);
    const Bytes payload = hex("00 AA BB");

    CmdSet_SModule set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // The simulator encrypts the payload with SM4-CBC and sets the frame's flag to 1. After
    // decryption the status is 00 and the data is AA BB.
    const Bytes encrypted = fpsim::envelope(fpsim::moduleFrame(1, fpsim::sm4CbcEncrypt(key, iv, payload)));
    ASSERT_EQ(unwrap(encrypted, set, &channel.param), CosRet::OK);
    EXPECT_EQ(set.m_status, 0x00);
    EXPECT_EQ(inData(set), hex("AA BB"));

    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // On a keyed channel an unencrypted reply frame is refused, so a keyed channel accepts only
    // encrypted replies.
    EXPECT_EQ(unwrap(fpsim::envelope(fpsim::moduleFrame(0, payload)), set, &channel.param),
              CosRet::RECEIVE_DATA_INVALID);
}

TEST(CmdProtocalWBFKeyUnwrap, UartApduReplyNeedsAnExactFrame)
{
    const Bytes good = fpsim::moduleFrame(0, hex("01 02 90 00"));
    CmdSet_UartUKeyEx set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // A UART APDU reply is a module frame whose payload is the data followed by the status word,
    // with no separate status byte in front.
    ASSERT_EQ(unwrap(envelope(good), set), CosRet::OK);
    EXPECT_EQ(set.m_sw, 0x9000);
    EXPECT_EQ(inData(set), hex("01 02"));

    struct Case {
        const char *what;
        Bytes reply;
    } cases[] = {
        {"L one more than LEN + 10", envelope(concat({good, hex("00")}))},
        {"L one less than LEN + 10", envelopeWith(0xC0, static_cast<uint16_t>(good.size() - 1), good)},
        {"payload shorter than the status word", envelope(fpsim::moduleFrame(0, hex("90")))},
        {"wrong tag", envelopeWith(0xC2, static_cast<uint16_t>(good.size()), good)},
        {"L past the bytes received", envelopeWith(0xC0, static_cast<uint16_t>(good.size() + 1), good)},
    };
    // Every malformed case gives RECEIVE_DATA_INVALID: L differing from LEN + 10, a payload
    // shorter than two bytes, a wrong tag, or L beyond the bytes received.
    for (const Case &c : cases) {
        CmdSet_UartUKeyEx bad;
        ASSERT_EQ(bad.resetInData(), CosRet::OK);
        EXPECT_EQ(unwrap(c.reply, bad), CosRet::RECEIVE_DATA_INVALID) << c.what;
    }
}

TEST(CmdProtocalWBFKeyUnwrap, CallerBuiltFrameReplyComesBackWithoutItsCrc)
{
    const Bytes frame = fpsim::moduleFrame(0, hex("00 01 02"));
    CmdSet_SModuleBin set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(envelope(frame), set), CosRet::OK);
    // The reply to a caller-built frame is the whole frame, header included, with only its CRC
    // removed.
    EXPECT_EQ(inData(set), Bytes(frame.begin(), frame.end() - 2));

    Bytes badCrc = frame;
    badCrc.back() ^= 0x01;
    // Flipping one bit of the CRC makes the reply fail.
    EXPECT_EQ(unwrap(envelope(badCrc), set), CosRet::RECEIVE_DATA_INVALID);
    // Too short to hold a frame at all.
    EXPECT_EQ(unwrap(hex("56 52 51 4C C0 00 05 01 02 03 04 05"), set), CosRet::ARGUMENTBAD);
    // Enough bytes received, but a length field too small for a frame.
    EXPECT_EQ(unwrap(hex("56 52 51 4C C0 00 05 01 02 03 04 05 06 07 08 09 0A 0B"), set),
              CosRet::RECEIVE_DATA_INVALID);
    // L = 10: an empty frame whose CRC matches, followed by one stray byte.
    EXPECT_EQ(unwrap(hex("56 52 51 4C C0 00 0A EF 01 FF FF 00 00 00 00 00 00 AA"), set),
              CosRet::RECEIVE_DATA_INVALID);
    // The more-follows tag C1 is refused here as for the other sets.
    EXPECT_EQ(unwrap(envelopeWith(0xC1, static_cast<uint16_t>(frame.size()), frame), set),
              CosRet::RECEIVE_DATA_INVALID);
}

TEST(CmdProtocalWBFKeyUnwrap, StreamsWithAndWithoutEnvelope)
{
    CmdSet_BinStream stream;
    ASSERT_EQ(stream.resetInData(), CosRet::OK);
    // L = 3 takes three bytes, and the trailing 0D is ignored.
    ASSERT_EQ(unwrap(hex("56 52 51 4C C0 00 03 0A 0B 0C 0D"), stream), CosRet::OK);
    EXPECT_EQ(inData(stream), hex("0A 0B 0C"));
    ASSERT_EQ(stream.resetInData(), CosRet::OK);
    // L = 4 with only three bytes received is refused, so the copy never reads past what arrived.
    EXPECT_EQ(unwrap(hex("56 52 51 4C C0 00 04 0A 0B 0C"), stream), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(unwrap(hex("56 52 51 4C C0 00"), stream), CosRet::RECEIVE_DATA_INVALID);

    CmdSet_PureBinStream pure;
    ASSERT_EQ(pure.resetInData(), CosRet::OK);
    // A pure stream takes the reply whole, without parsing it. A more-follows tag and a length of
    // FFFF, which an envelope would refuse, come back unchanged.
    ASSERT_EQ(unwrap(hex("56 52 51 4C C1 FF FF"), pure), CosRet::OK);
    EXPECT_EQ(inData(pure), hex("56 52 51 4C C1 FF FF"));
}

TEST(CmdProtocalWBFKey, CrcIsTheModuleFramesChecksum)
{
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The nine digits 1 to 9 are the usual CRC check input, and 0x2189 is this CRC's value for
    // them. Empty input gives 0.
    EXPECT_EQ(CmdProtocal_WBFKey::crc16_calc(check.data(), check.size()), 0x2189);
    EXPECT_EQ(CmdProtocal_WBFKey::crc16_calc(nullptr, 0), 0);
}

} // namespace
