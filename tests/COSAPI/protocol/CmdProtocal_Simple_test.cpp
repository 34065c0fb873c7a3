// The serial simple, JRX loader and mock-SPI protocols: byte-exact requests,
// decoded replies and the refusal of every malformed reply line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_Simple.h"

namespace
{

using envtest::Bytes;
using envtest::hex;
using envtest::inData;

// Copies the characters of a string into bytes without a terminator. The JRX reply tests use it to
// spell reply lines.
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Wraps `set` with `protocol`, or fails the test.
Bytes wrap(CmdProtocal &protocol, const CmdSet &set)
{
    return envtest::wrapOrFail(protocol, nullptr, set, nullptr, 1024);
}

CosRet unwrap(CmdProtocal &protocol, const Bytes &in, CmdSet &set)
{
    return envtest::unwrapExact(protocol, nullptr, in, set);
}

// ---------------------------------------------------------------- serial simple

TEST(CmdProtocalSerialSimple, StreamGoesOutUnchangedAndEveryByteComesBack)
{
    // This protocol reports an empty name, as do the other two in this file.
    CmdProtocal_SerialSimple protocol;
    EXPECT_TRUE(protocol.getName().empty());
    const Bytes stream = hex("0102a0ff");
    CmdSet_BinStream out;
    ASSERT_EQ(out.compose(stream.data(), stream.size()), CosRet::OK);
    EXPECT_EQ(wrap(protocol, out), stream);

    // A zero-length stream with a non-null pointer wraps to empty output. Compare the WBFKey
    // envelope, which refuses a null pointer with zero length.
    const uint8_t none = 0;
    CmdSet_BinStream empty;
    ASSERT_EQ(empty.compose(&none, 0), CosRet::OK);
    EXPECT_EQ(wrap(protocol, empty), Bytes{});

    CmdSet_BinStream in;
    // The reply is copied unchanged, trailing 0d0a included, so no line ending is stripped.
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(protocol, hex("55aa0d0a"), in), CosRet::OK);
    EXPECT_EQ(inData(in), hex("55aa0d0a"));
}

TEST(CmdProtocalSerialSimple, RefusesOtherSetsMissingArgumentsAndShortBuffers)
{
    CmdProtocal_SerialSimple protocol;
    CmdSet_SModule module;
    uint64_t len = 16;
    uint8_t out[16];
    // The module set is refused in both directions, whatever the buffers hold.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &module, out, &len), CosRet::CMDSET_NOT_SUPPORT);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, out, 1, &module), CosRet::CMDSET_NOT_SUPPORT);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, nullptr, out, &len), CosRet::ARGUMENTBAD);

    CmdSet_BinStream set;
    set.m_dataLen = 3; // a length without its data
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out, &len), CosRet::ARGUMENTBAD);
    const Bytes stream = hex("010203");
    ASSERT_EQ(set.compose(stream.data(), stream.size()), CosRet::OK);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out, nullptr), CosRet::ARGUMENTBAD);
    len = 0;
    // A null output buffer turns the call into a size query, which returns the stream length 3
    // because nothing is added.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &len), CosRet::OK); // size query
    EXPECT_EQ(len, 3u);
    len = 2;
    // A capacity of 2 for 3 stream bytes fails with BUFFER_TOO_SMALL.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out, &len), CosRet::BUFFER_TOO_SMALL);

    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 0, &set), CosRet::ARGUMENTBAD);
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // A capacity of 1 for a two-byte reply fails with BUFFER_TOO_SMALL.
    set.m_inDataLen = 1;
    EXPECT_EQ(unwrap(protocol, hex("0102"), set), CosRet::BUFFER_TOO_SMALL);
}

// ------------------------------------------------------------------ JRX loader

TEST(CmdProtocalSerialJRX, RequestLinesAreByteExact)
{
    CmdProtocal_SerialJRX protocol;
    const Bytes go = hex("474f");
    CmdSet_JRXTextCmd textCmd;
    ASSERT_EQ(textCmd.compose(go.data(), go.size()), CosRet::OK);
    // A text command goes out as 0x55, the same lead byte the replies open with as 'U', then its
    // bytes unchanged, then a line feed 0x0a.
    EXPECT_EQ(wrap(protocol, textCmd), hex("55474f0a"));

    const Bytes bin = hex("01ab");
    CmdSet_JRXBinCmd binCmd;
    ASSERT_EQ(binCmd.compose(bin.data(), bin.size()), CosRet::OK);
    // A binary command's bytes are sent as upper-case ASCII hex digits. 01 ab becomes 30 31 41 42,
    // so every data byte takes two bytes on the line, between the same lead byte and line feed.
    EXPECT_EQ(wrap(protocol, binCmd), hex("5530314142" "0a"));

    CmdSet_JRXTextCmd emptyText;
    ASSERT_EQ(emptyText.compose(go.data(), 0), CosRet::OK);
    // An empty text command is allowed and is just the lead byte and the line feed.
    EXPECT_EQ(wrap(protocol, emptyText), hex("550a"));
}

TEST(CmdProtocalSerialJRX, RequestRefusals)
{
    CmdProtocal_SerialJRX protocol;
    uint8_t out[64];
    uint64_t len = sizeof out;
    CmdSet_JRXBinCmd bin;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &bin, out, &len), CosRet::ARGUMENTBAD); // no data pointer
    const Bytes data = hex("00");
    ASSERT_EQ(bin.compose(data.data(), 0), CosRet::OK);
    // An empty binary command is refused, unlike the empty text command above.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &bin, out, &len), CosRet::ARGUMENTBAD); // empty binary command
    ASSERT_EQ(bin.compose(data.data(), 1), CosRet::OK);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &bin, out, nullptr), CosRet::ARGUMENTBAD);
    len = 3;
    // One binary byte needs 1 + 2 + 1 = 4 output bytes, so a capacity of 3 is too small, and the
    // size query below returns 4.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &bin, out, &len), CosRet::BUFFER_TOO_SMALL);
    len = 0;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &bin, nullptr, &len), CosRet::OK);
    EXPECT_EQ(len, 4u);

    CmdSet_JRXTextCmd textCmd;
    // A text set that was never composed has no data pointer and is refused.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &textCmd, out, &len), CosRet::ARGUMENTBAD);
    CmdSet_BinStream other;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &other, out, &len), CosRet::CMDSET_NOT_SUPPORT);
}

// One reply line, the return code expected from both JRX sets, and the status word and data
// checked only when that code is OK.
struct JRXReplyCase {
    const char *name;
    Bytes line;
    CosRet rc;
    uint16_t sw;
    Bytes data;
};

class CmdProtocalSerialJRXReply : public ::testing::TestWithParam<JRXReplyCase>
{
};

TEST_P(CmdProtocalSerialJRXReply, DecodesOrRefuses)
{
    const JRXReplyCase &c = GetParam();
    CmdProtocal_SerialJRX protocol;
    // Both sets read replies alike.
    CmdSet_JRXTextCmd textSet;
    CmdSet_JRXBinCmd binSet;
    // The same line is read into each set in turn, each after resetInData gives it a fresh buffer.
    for (CmdSet *set : {static_cast<CmdSet *>(&textSet), static_cast<CmdSet *>(&binSet)}) {
        ASSERT_EQ(set->resetInData(), CosRet::OK);
        EXPECT_EQ(unwrap(protocol, c.line, *set), c.rc);
    }
    if (c.rc == CosRet::OK) {
        EXPECT_EQ(textSet.m_sw, c.sw);
        EXPECT_EQ(binSet.m_sw, c.sw);
        EXPECT_EQ(inData(textSet), c.data);
        EXPECT_EQ(inData(binSet), c.data);
    }
}

// As the cases show, a reply is 'U', then hex digits and a line feed. The last four digits are the
// status word and the pairs before them are data. Lower-case digits are accepted, but a lower-case
// lead, an odd digit count, a non-hex digit, a carriage return in place of the line feed, or fewer
// than four digits are refused. A zero byte ends the digits. In ZeroByteEndsTheBody the digits
// before the zero are 9000 and the rest is ignored. In ZeroByteLeavesTooLittle only 90 remains,
// too little for a status word.
INSTANTIATE_TEST_SUITE_P(
    JRXReplyLines, CmdProtocalSerialJRXReply,
    ::testing::Values(
        JRXReplyCase{"StatusOnly", text("U9000\n"), CosRet::OK, 0x9000, {}},
        JRXReplyCase{"DataAndStatus", text("U0102039000\n"), CosRet::OK, 0x9000, hex("010203")},
        JRXReplyCase{"LowerCaseDigits", text("U9a00\n"), CosRet::OK, 0x9A00, {}},
        JRXReplyCase{"OddDigits", text("U900\n"), CosRet::ARGUMENTBAD, 0, {}},
        JRXReplyCase{"NotHex", text("U90G0\n"), CosRet::ARGUMENTBAD, 0, {}},
        JRXReplyCase{"LowerCaseLead", text("u9000\n"), CosRet::ARGUMENTBAD, 0, {}},
        JRXReplyCase{"NoLineFeed", text("U9000\r"), CosRet::ARGUMENTBAD, 0, {}},
        JRXReplyCase{"TooShort", text("U90\n"), CosRet::ARGUMENTBAD, 0, {}},
        JRXReplyCase{"OneDecodedByte", hex("553930" "0000" "0a"), CosRet::ARGUMENTBAD, 0, {}},
        JRXReplyCase{"ZeroByteEndsTheBody", hex("55393030300030310a"), CosRet::OK, 0x9000, {}},
        JRXReplyCase{"ZeroByteLeavesTooLittle", hex("553930003030300a"), CosRet::ARGUMENTBAD, 0, {}},
        JRXReplyCase{"EmptyBody", hex("5500000000000a"), CosRet::ARGUMENTBAD, 0, {}}),
    [](const ::testing::TestParamInfo<JRXReplyCase> &info) { return std::string(info.param.name); });

TEST(CmdProtocalSerialJRX, StatusWordIsKeptWhenTheReplyBufferIsTooSmall)
{
    CmdProtocal_SerialJRX protocol;
    CmdSet_JRXBinCmd set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    set.m_inDataLen = 2;
    // Three data bytes meet a capacity of 2, so the call fails, yet the status word 0x6A82 has
    // already been stored.
    EXPECT_EQ(unwrap(protocol, text("U0102036A82\n"), set), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(set.m_sw, 0x6A82);
    // A null reply is refused even with a nonzero length, and so is a null set.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 6, &set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 6, nullptr), CosRet::ARGUMENTBAD);
}

// ------------------------------------------------------------ mock-SPI bridge

TEST(CmdProtocalUSBMockSPI, FramesOfEachKindAreByteExact)
{
    CmdProtocal_USBMockSPI protocol;
    ProtocalParam_USBMockSPI param;
    const Bytes data = hex("1122");
    CmdSet_Simplest withData;
    ASSERT_EQ(withData.compose(0x10, data.data(), data.size()), CosRet::OK);
    // A data frame is the command byte, a 16-bit big-endian data length, then the data: 10, 0002,
    // 1122.
    EXPECT_EQ(wrap(protocol, withData), hex("1000021122"));

    CmdSet_Simplest noData;
    ASSERT_EQ(noData.compose(0x11, nullptr, 0), CosRet::OK);
    // With no data the length field is still sent, as 0000.
    EXPECT_EQ(wrap(protocol, noData), hex("110000"));

    CmdSet_Simplest value;
    // The value form sends the command byte and then the value as 16 bits big-endian: 64 becomes
    // 0040.
    ASSERT_EQ(value.compose(0xA2, 64), CosRet::OK);
    EXPECT_EQ(wrap(protocol, value), hex("a20040"));

    CmdSet_Simplest bare;
    ASSERT_EQ(bare.compose(0x10, data.data(), data.size()), CosRet::OK);
    // The bare form sends only the command byte, and data left in the set by the earlier compose
    // is not sent.
    ASSERT_EQ(bare.compose(0x30), CosRet::OK); // data left in the set is not sent
    EXPECT_EQ(wrap(protocol, bare), hex("30"));
    bare.m_kind = 9;
    // A kind value outside those composed here is framed like the bare form.
    EXPECT_EQ(wrap(protocol, bare), hex("30"));
}

TEST(CmdProtocalUSBMockSPI, RequestRefusals)
{
    CmdProtocal_USBMockSPI protocol;
    uint8_t out[8];
    uint64_t len = sizeof out;
    CmdSet_Simplest set;
    set.m_kind = 1;
    set.m_dataLen = 2; // length without data
    // A data length without a data pointer is refused before any size check.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out, &len), CosRet::ARGUMENTBAD);
    static const uint8_t big[0x10000] = {};
    set.m_data = big;
    set.m_dataLen = sizeof big; // beyond the 16-bit length field
    // 0x10000 bytes cannot be written in the 16-bit length field, so the wrap fails with
    // DATA_LEN_ERROR.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out, &len), CosRet::DATA_LEN_ERROR);
    ASSERT_EQ(set.compose(0x01, 5), CosRet::OK);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out, nullptr), CosRet::ARGUMENTBAD);
    len = 2;
    // The value form needs 3 bytes, so a capacity of 2 is too small.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out, &len), CosRet::BUFFER_TOO_SMALL);
    CmdSet_BinStream other;
    len = sizeof out;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &other, out, &len), CosRet::CMDSET_NOT_SUPPORT);
}

TEST(CmdProtocalUSBMockSPI, RepliesAreAStatusByteAndData)
{
    CmdProtocal_USBMockSPI protocol;
    CmdSet_Simplest set;
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // The first reply byte is the status and any later bytes are data. A single byte therefore
    // gives status 0 and a data length of 0.
    ASSERT_EQ(unwrap(protocol, hex("00"), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0x00);
    EXPECT_EQ(set.m_inDataLen, 0u);

    ASSERT_EQ(set.resetInData(), CosRet::OK);
    ASSERT_EQ(unwrap(protocol, hex("05aabbcc"), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0x05);
    EXPECT_EQ(inData(set), hex("aabbcc"));

    ASSERT_EQ(set.resetInData(), CosRet::OK);
    set.m_inDataLen = 1;
    // Two data bytes meet a capacity of 1. The call fails, but status 0x07 is still stored.
    EXPECT_EQ(unwrap(protocol, hex("07aabb"), set), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(set.m_status, 0x07);

    const uint8_t byte = 0;
    // An empty reply is RECEIVE_DATA_INVALID, while a null pointer is ARGUMENTBAD, so the two
    // failures can be told apart.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, &byte, 0, &set), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 1, &set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, &byte, 1, nullptr), CosRet::ARGUMENTBAD);
    CmdSet_BinStream other;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, &byte, 1, &other), CosRet::CMDSET_NOT_SUPPORT);
}

TEST(CmdProtocalSimple, SerialSimpleRefusesTheModuleSetAndNoneSyncs)
{
    CmdProtocal_SerialSimple simple;
    CmdProtocal_SerialJRX jrx;
    CmdProtocal_USBMockSPI spi;
    CmdSet_SModule module;
    uint8_t out[8];
    uint64_t len = sizeof out;
    EXPECT_EQ(simple.wrapCmd(nullptr, nullptr, &module, out, &len), CosRet::CMDSET_NOT_SUPPORT);
    // None of the three protocols supports a sync byte length query, and each reports an empty
    // name.
    for (CmdProtocal *p : {static_cast<CmdProtocal *>(&simple), static_cast<CmdProtocal *>(&jrx),
                           static_cast<CmdProtocal *>(&spi)}) {
        EXPECT_EQ(p->getSyncByteLen(&len), CosRet::NOT_SUPPORTED);
        EXPECT_TRUE(p->getName().empty());
    }
}

} // namespace
