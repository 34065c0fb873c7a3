// The HID key protocol: byte-exact frames for every command set, and replies
// refused for each way they can be malformed, reading nothing past the bytes
// received.
#include <gtest/gtest.h>

#include <memory>

#include "../EnvelopeTestUtil.h"
#include "ModuleFrameReplyChecks.h"
#include "CmdProtocal_HIDKey.h"

namespace
{

using envtest::Bytes;
using envtest::Channel;
using envtest::hex;
using envtest::inData;

// The golden ciphertext in the keyed-channel test is made with this 16-byte key and the zero IV.
const Bytes kKey = hex("0123456789abcdeffedcba9876543210");
const Bytes kZeroIv(16, 0x00);

// Each helper makes a fresh protocol and parameter, so no state carries from one case to the next.
CosRet wrapInto(const CmdSet *set, Bytes &out, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_HIDKey protocol;
    ProtocalParam_HIDKey param;
    return envtest::wrapInto(protocol, &param, set, out, crypt);
}

Bytes wrap(const CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_HIDKey protocol;
    ProtocalParam_HIDKey param;
    return envtest::wrapOrFail(protocol, &param, set, crypt);
}

// Unwraps with no protocol parameter, so only the crypt argument says whether the channel is
// keyed.
CosRet unwrap(const Bytes &in, CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_HIDKey protocol;
    return envtest::unwrapExact(protocol, nullptr, in, set, crypt);
}

// Builds a reply frame whose length field is the payload size. Its CRC is crc16_calc over the
// payload alone. For example, payload 00 AB CD gives a length of 3. The flag and reserved bytes
// default to 00 and can be set to test how they are handled.
Bytes statusFrame(const Bytes &payload, uint8_t flag = 0x00, uint8_t reserved = 0x00)
{
    return envtest::moduleFrame(static_cast<uint16_t>(payload.size()), payload,
                                CmdProtocal_HIDKey::crc16_calc(payload.data(), payload.size()), flag,
                                reserved);
}

// The shared checks' views of this protocol.
const moduleframetest::Unwrap unwrapper = [](const Bytes &in, CmdSet &set, const CmdCryptParam *crypt) {
    return unwrap(in, set, crypt);
};
const moduleframetest::StatusFrame frameOf = [](const Bytes &payload) { return statusFrame(payload); };

// ------------------------------------------------------------------- wrap

TEST(CmdProtocalHIDKeyWrap, GoldenFramesOfEveryCommandSet)
{
    const Bytes data = hex("11 22 33");

    CmdSet_UKey ukey;
    ukey.compose(0x00, 0xA4, 0x04, 0x00, data.data(), data.size(), 0x10);
    // The short APDU form: four header bytes, a one-byte data length 03, the data, then the
    // expected reply length 10.
    EXPECT_EQ(wrap(ukey), hex("00 A4 04 00 03 11 22 33 10"));

    CmdSet_UKeyEx ukeyEx;
    ukeyEx.compose(0x80, 0xCA, 0x01, 0x02, data.data(), data.size());
    // The extended form writes the data length as three bytes, 00 00 03. With no expected length
    // composed, nothing follows the data.
    EXPECT_EQ(wrap(ukeyEx), hex("80 CA 01 02 00 00 03 11 22 33"));

    CmdSet_UKeyEx_LittleEndian little;
    little.compose(0x80, 0xD0, 0x00, 0x00, 0x0102);
    // The value 0x0102 appears after a 00 as 02 01, low byte first.
    EXPECT_EQ(wrap(little), hex("80 D0 00 00 00 02 01"));

    CmdSet_SModule module;
    module.compose(0xA1, nullptr, 0);
    // Fixed bytes EF 01 FF FF, two flag bytes, the length 00 01 counting the one command byte A1,
    // then two CRC bytes.
    EXPECT_EQ(wrap(module), hex("EF 01 FF FF 00 00 00 01 A1 B4 83"));

    CmdSet_Reader reader;
    reader.compose(0x12, 0x01, 0x02, data.data(), data.size());
    // The reader frame is 80, then cmd, p1, p2, a one-byte length and the data, with nothing after
    // it.
    EXPECT_EQ(wrap(reader), hex("80 12 01 02 03 11 22 33"));

    CmdSet_BinStream stream;
    stream.compose(data.data(), data.size());
    EXPECT_EQ(wrap(stream), data);

    const Bytes caller = hex("EF 01 FF FF 00 00 00 01 A1");
    CmdSet_SModuleBin bin;
    bin.compose(caller.data(), caller.size());
    // The caller gives the frame without its CRC. The protocol appends the same two CRC bytes as
    // the composed SModule frame, so the two outputs match.
    EXPECT_EQ(wrap(bin), hex("EF 01 FF FF 00 00 00 01 A1 B4 83"));

    const Bytes raw = hex("00 84 00 00 08");
    CmdSet_UKeyBin ukeyBin;
    ukeyBin.compose(raw.data(), raw.size());
    EXPECT_EQ(wrap(ukeyBin), raw);
}

TEST(CmdProtocalHIDKeyWrap, ModuleFrameOnAKeyedChannelIsEncryptedAndPadded)
{
    Channel channel(kKey, kZeroIv);
    CmdSet_SModule set;
    set.compose(0xA1, nullptr, 0);
    const Bytes frame = wrap(set, &channel.param);
    // Against the plain frame above, one header byte goes from 00 to 01 and the length becomes 00
    // 10 (16). The single command byte was encrypted as one padded block, followed by a new CRC.
    EXPECT_EQ(frame, hex("EF 01 FF FF 00 01 00 10 af9517c6908f2ea2a15d63548ea42fdc FE DA"));
    // Only module frames read the cipher: an APDU goes out plain.
    CmdSet_UKey apdu;
    apdu.compose(0x00, 0x84, 0x00, 0x00, 8);
    EXPECT_EQ(wrap(apdu, &channel.param), hex("00 84 00 00 08"));
}

TEST(CmdProtocalHIDKeyWrap, SizeQueryThenExactBufferThenTooSmall)
{
    CmdProtocal_HIDKey protocol;
    moduleframetest::expectSizeQueryRule(protocol);
}

TEST(CmdProtocalHIDKeyWrap, RefusedArguments)
{
    CmdProtocal_HIDKey protocol;
    uint64_t len = 64;
    Bytes out(64);
    // A null set is refused with ARGUMENTBAD before any set type is checked.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, nullptr, out.data(), &len), CosRet::ARGUMENTBAD);

    CmdSet_Simplest other;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &other, out.data(), &len), CosRet::CMDSET_NOT_SUPPORT);
    CmdSet_UKeyEx2 ex2; // a set of the USB loader, not of this protocol
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &ex2, out.data(), &len), CosRet::CMDSET_NOT_SUPPORT);

    CmdSet_UKey ukey;
    ukey.compose(0x00, 0xA4, 0x04, 0x00, nullptr, 3); // a data length without data
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &ukey, out.data(), &len), CosRet::ARGUMENTBAD);
    CmdSet_UKey uncomposed;
    // An uncomposed APDU gets CMD_TYPE_INVALID, a different code from the missing-data case above.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &uncomposed, out.data(), &len), CosRet::CMD_TYPE_INVALID);

    CmdSet_SModule module;
    module.m_dataLen = 4; // no data pointer
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &module, out.data(), &len), CosRet::ARGUMENTBAD);
    module.m_dataLen = 0;
    // With no data at all, a null length pointer is still refused.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &module, out.data(), nullptr), CosRet::ARGUMENTBAD);

    const Bytes eight = hex("EF 01 FF FF 00 00 00 01");
    CmdSet_SModuleBin bin;
    bin.compose(eight.data(), eight.size());
    // Eight bytes are refused, one fewer than the nine-byte frame accepted in the golden test.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &bin, out.data(), &len), CosRet::ARGUMENTBAD);

    CmdSet_BinStream stream;
    // A stream length with no data pointer is refused. An empty stream with a real length pointer
    // wraps to zero bytes and returns OK.
    stream.m_dataLen = 3;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &stream, out.data(), &len), CosRet::ARGUMENTBAD);
    stream.m_dataLen = 0;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &stream, out.data(), nullptr), CosRet::ARGUMENTBAD);
    Bytes empty;
    EXPECT_EQ(wrapInto(&stream, empty), CosRet::OK);
    EXPECT_TRUE(empty.empty());

    // The reader's length byte cannot announce more than 255 bytes.
    Bytes big(256, 0x5A);
    CmdSet_Reader reader;
    reader.m_data = big.data();
    reader.m_dataLen = big.size();
    // 256 does not fit the one-byte length. 255 does, and the size is 5 frame bytes (80, cmd, p1,
    // p2, length) plus 255, giving 260.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &reader, out.data(), &len), CosRet::DATA_LEN_ERROR);
    reader.m_dataLen = 255;
    uint64_t size = 0;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &reader, nullptr, &size), CosRet::OK);
    EXPECT_EQ(size, 260u);
}

// ----------------------------------------------------------------- unwrap

TEST(CmdProtocalHIDKeyUnwrap, ApduAndReaderRepliesSplitTheStatusWord)
{
    CmdSet_UKey ukey;
    ukey.resetInData();
    // The last two bytes give the status word, high byte first, and everything before them is the
    // data.
    ASSERT_EQ(unwrap(hex("01 02 03 90 00"), ukey), CosRet::OK);
    EXPECT_EQ(ukey.m_sw, 0x9000);
    EXPECT_EQ(inData(ukey), hex("01 02 03"));

    CmdSet_UKeyEx ukeyEx;
    ukeyEx.resetInData();
    // A reply of exactly two bytes is accepted, with empty data.
    ASSERT_EQ(unwrap(hex("6A 82"), ukeyEx), CosRet::OK); // exactly the status word
    EXPECT_EQ(ukeyEx.m_sw, 0x6A82);
    EXPECT_EQ(ukeyEx.m_inDataLen, 0u);

    CmdSet_UKeyEx_LittleEndian little;
    little.resetInData();
    ASSERT_EQ(unwrap(hex("AA 61 10"), little), CosRet::OK);
    EXPECT_EQ(little.m_sw, 0x6110); // the status word stays high byte first
    EXPECT_EQ(inData(little), hex("AA"));

    CmdSet_Reader reader;
    reader.resetInData();
    ASSERT_EQ(unwrap(hex("3B 9F 90 00"), reader), CosRet::OK);
    EXPECT_EQ(reader.m_sw, 0x9000);
    EXPECT_EQ(inData(reader), hex("3B 9F"));

    // Without a reply buffer only the length is told.
    CmdSet_UKey sizeOnly;
    ASSERT_EQ(unwrap(hex("01 02 03 90 00"), sizeOnly), CosRet::OK);
    EXPECT_EQ(sizeOnly.m_inDataLen, 3u);
}

TEST(CmdProtocalHIDKeyUnwrap, RawApduReplyKeepsItsStatusWord)
{
    CmdSet_UKeyBin set;
    set.resetInData();
    ASSERT_EQ(unwrap(hex("01 02 90 00"), set), CosRet::OK);
    // The raw set keeps the whole reply, status word included, but a single byte is still refused
    // as too short to hold one.
    EXPECT_EQ(inData(set), hex("01 02 90 00"));
    EXPECT_EQ(unwrap(hex("90"), set), CosRet::RECEIVE_DATA_INVALID);
}

TEST(CmdProtocalHIDKeyUnwrap, ModuleFrameReplies)
{
    CmdSet_SModule set;
    set.resetInData();
    // The payload's first byte becomes m_status and the rest becomes the data.
    ASSERT_EQ(unwrap(statusFrame(hex("00 AB CD")), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0x00);
    EXPECT_EQ(inData(set), hex("AB CD"));

    // Byte 4 is not checked; bytes after LEN + 10 are allowed, the CRC is the last two.
    Bytes odd = statusFrame(hex("E7"), 0x00, 0x5A);
    CmdSet_SModule second;
    second.resetInData();
    ASSERT_EQ(unwrap(odd, second), CosRet::OK);
    EXPECT_EQ(second.m_status, 0xE7);

    // The keyed-reply checks run with fatal failures caught, so the status-before-room checks
    // below still run if they fail.
    ASSERT_NO_FATAL_FAILURE(moduleframetest::expectKeyedModuleReply(unwrapper));

    moduleframetest::expectStatusBeforeRoom(unwrapper, frameOf);
}

TEST(CmdProtocalHIDKeyUnwrap, ModuleBinaryReplyIsTheFrameWithoutItsCrc)
{
    moduleframetest::expectModuleBinaryReply(unwrapper, frameOf);
}

// Each row names a case, the set to unwrap into, the reply bytes and the code expected. The name
// also becomes the test's name.
struct BadReply {
    const char *name;
    CmdSetId set;
    Bytes reply;
    CosRet expected;
};

// Any id without its own case falls to CmdSet_UKeyEx. That default is how the UKeyEx rows are
// built.
std::unique_ptr<CmdSet> makeSet(CmdSetId id)
{
    switch (id) {
    case CmdSetId::UKey:
        return std::make_unique<CmdSet_UKey>();
    case CmdSetId::Reader:
        return std::make_unique<CmdSet_Reader>();
    case CmdSetId::SModule:
        return std::make_unique<CmdSet_SModule>();
    case CmdSetId::SModuleBin:
        return std::make_unique<CmdSet_SModuleBin>();
    default:
        return std::make_unique<CmdSet_UKeyEx>();
    }
}

class CmdProtocalHIDKeyBadReply : public ::testing::TestWithParam<BadReply>
{
};

TEST_P(CmdProtocalHIDKeyBadReply, IsRefusedWithItsCode)
{
    const BadReply &c = GetParam();
    auto set = makeSet(c.set);
    set->resetInData();
    EXPECT_EQ(unwrap(c.reply, *set), c.expected);
    // m_inDataLen is expected to still equal kCmdSetInDataSize after resetInData and the refused
    // reply, which shows no length was delivered.
    EXPECT_EQ(set->m_inDataLen, kCmdSetInDataSize); // nothing delivered
}

using moduleframetest::badCrc;

// Builds a frame whose length field says len but which holds total bytes. For (12, 20), a frame
// needs 12 + 10 = 22 bytes, so 20 bytes ends the frame before the length it announces.
Bytes lengthSays(uint16_t len, size_t total)
{
    return moduleframetest::lengthSays(frameOf, len, total);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CmdProtocalHIDKeyBadReply,
    ::testing::Values(
        BadReply{"ApduEmpty", CmdSetId::UKey, {}, CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ApduOneByte", CmdSetId::UKeyEx, hex("90"), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ReaderOneByte", CmdSetId::Reader, hex("90"), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleTenBytes", CmdSetId::SModule, Bytes(10, 0xEF), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleLengthPastEnd", CmdSetId::SModule, lengthSays(12, 20), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleBadCrc", CmdSetId::SModule, badCrc(statusFrame(hex("00 01"))),
                 CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleEmptyPayload", CmdSetId::SModule, statusFrame({}), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleBinTenBytes", CmdSetId::SModuleBin, Bytes(10, 0xEF), CosRet::ARGUMENTBAD},
        BadReply{"ModuleBinLengthPastEnd", CmdSetId::SModuleBin, lengthSays(12, 20),
                 CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleBinBadCrc", CmdSetId::SModuleBin, badCrc(statusFrame(hex("00 01"))),
                 CosRet::RECEIVE_DATA_INVALID}),
    [](const ::testing::TestParamInfo<BadReply> &info) { return std::string(info.param.name); });

TEST(CmdProtocalHIDKeyUnwrap, RefusedArguments)
{
    CmdProtocal_HIDKey protocol;
    const Bytes reply = hex("90 00");
    CmdSet_UKey set;
    // A null set and a null input with a nonzero length are each refused before the reply is read.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 2, &set), CosRet::ARGUMENTBAD);
    CmdSet_Simplest other;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &other),
              CosRet::CMDSET_NOT_SUPPORT);
    CmdSet_BinStream stream;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 0, &stream), CosRet::ARGUMENTBAD);
    stream.resetInData();
    // A stream reply is handed over whole, so 90 00 stays in the data instead of becoming a status
    // word.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &stream), CosRet::OK);
    EXPECT_EQ(inData(stream), reply);
}

} // namespace
