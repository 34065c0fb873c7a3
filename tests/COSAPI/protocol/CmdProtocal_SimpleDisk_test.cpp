// The disk boot loader's protocol: byte-exact command blocks, the parameter
// limit, size queries and raw replies.
#include <gtest/gtest.h>

#include <vector>

#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_SimpleDisk.h"
#include "CmdSet_Stream.h"

namespace
{

using envtest::Bytes;
using envtest::concat;
using envtest::counting;
using envtest::hex;
using envtest::inData;

// One framing case: the command byte, parameter bytes and data given to CmdSet_NUQ::compose, and
// the exact bytes wrapCmd must write for them.
struct WrapCase {
    const char *name;
    uint8_t cmd;
    Bytes params;
    Bytes data;
    Bytes expected;
};

class SimpleDiskWrap : public ::testing::TestWithParam<WrapCase>
{
};

// Each case runs in a fixed order. A size query with a null output buffer comes first. Then a
// buffer one byte smaller than the queried size must be refused. Last, the wrap into exactly the
// queried size is compared byte for byte.
TEST_P(SimpleDiskWrap, FramesTheBlockAndData)
{
    const WrapCase &c = GetParam();
    CmdSet_NUQ set;
    // Empty vectors are passed as null pointers, the same way the refusal tests call compose with
    // nullptr and a zero length.
    ASSERT_EQ(set.compose(c.cmd, c.params.empty() ? nullptr : c.params.data(), c.params.size(),
                          c.data.empty() ? nullptr : c.data.data(), c.data.size()),
              CosRet::OK);
    CmdProtocal_SimpleDisk protocol;
    uint64_t size = 0;
    ASSERT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &size), CosRet::OK);
    ASSERT_EQ(size, c.expected.size());
    Bytes out(size);
    // One byte short of the queried size; for NoParams that is 2 of the 3 header bytes.
    uint64_t small = size - 1;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out.data(), &small), CosRet::BUFFER_TOO_SMALL);
    ASSERT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out.data(), &size), CosRet::OK);
    EXPECT_EQ(out, c.expected);
}

// The expected blocks take two forms. With no parameters they are a three-byte header 02 FC cmd
// followed directly by the data. With any parameter the header is 10 FC cmd and the parameters are
// padded with zero bytes to fourteen. OneParam shows this as 3 + 1 + 13 zeros = 17 bytes, and
// WriteBlock has 6 parameter bytes plus 8 zeros. FourteenParams needs no padding.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SimpleDiskWrap,
    ::testing::Values(
        WrapCase{"NoParams", 0xC1, {}, {}, hex("02 FC C1")},
        WrapCase{"NoParamsWithData", 0xC5, {}, hex("AA BB"), hex("02 FC C5 AA BB")},
        WrapCase{"OneParam", 0xC3, hex("07"), {}, hex("10 FC C3 07 00000000 00000000 00000000 00")},
        WrapCase{
            "Handshake", 0xC0, hex("04 00 4E 55 51 00"), {}, hex("10 FC C0 04004E555100 00000000 00000000")},
        WrapCase{"WriteBlock", 0xC5, hex("0300 00800000"), hex("010203"),
                 hex("10 FC C5 0300 00800000 00000000 00000000 010203")},
        WrapCase{"FourteenParams", 0xC4, counting(14, 1), {}, concat({hex("10 FC C4"), counting(14, 1)})}),
    [](const ::testing::TestParamInfo<WrapCase> &info) { return info.param.name; });

TEST(CmdProtocalSimpleDisk, RefusesWhatTheBlockCannotCarry)
{
    CmdProtocal_SimpleDisk protocol;
    // Fifteen parameter bytes, one more than the fourteen a block holds, so even the size query
    // fails with DATA_LEN_ERROR.
    const Bytes params = counting(15);
    CmdSet_NUQ set;
    ASSERT_EQ(set.compose(0xC4, params.data(), params.size(), nullptr, 0), CosRet::OK);
    uint64_t size = 0;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &size), CosRet::DATA_LEN_ERROR);

    CmdSet_NUQ ok;
    ASSERT_EQ(ok.compose(0xC0, nullptr, 0, nullptr, 0), CosRet::OK);
    // A null set or a null size pointer is refused before anything is framed.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, nullptr, nullptr, &size), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &ok, nullptr, nullptr), CosRet::ARGUMENTBAD);
    // A data count without data, as a caller could leave it in the set.
    ok.m_dataLen = 4;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &ok, nullptr, &size), CosRet::ARGUMENTBAD);
    // compose itself refuses a data length with no data pointer, so that state can only be reached
    // by writing the field directly, as above.
    EXPECT_EQ(ok.compose(0xC5, nullptr, 0, nullptr, 3), CosRet::ARGUMENTBAD);

    CmdSet_BinStream other;
    // A set of another type is refused in both directions with CMDSET_NOT_SUPPORT.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &other, nullptr, &size), CosRet::CMDSET_NOT_SUPPORT);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, params.data(), 1, &other), CosRet::CMDSET_NOT_SUPPORT);
}

TEST(CmdProtocalSimpleDisk, ReplyIsCopiedRawWithinTheCapacity)
{
    CmdProtocal_SimpleDisk protocol;
    CmdSet_NUQ set;
    const Bytes reply = hex("5A4C4431");
    // Without a buffer only the length is recorded.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &set), CosRet::OK);
    // The reported length is the full reply, 4 bytes, although no byte was copied.
    EXPECT_EQ(set.m_inDataLen, 4u);
    // resetInData gives the set a reply buffer, so the next unwrap copies the reply unchanged.
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    ASSERT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &set), CosRet::OK);
    EXPECT_EQ(inData(set), reply);
    ASSERT_EQ(set.resetInData(), CosRet::OK);
    // The capacity is cut to 3, one below the 4-byte reply, which makes the copy fail with
    // BUFFER_TOO_SMALL.
    set.m_inDataLen = 3;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &set),
              CosRet::BUFFER_TOO_SMALL);
    // A null reply pointer is refused even when its length is zero.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 0, &set), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), 4, nullptr), CosRet::ARGUMENTBAD);
}

} // namespace
