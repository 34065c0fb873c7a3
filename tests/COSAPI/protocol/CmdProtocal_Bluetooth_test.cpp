// The Bluetooth protocol: byte-exact frames of its three sets (the same as
// the HID key protocol's), the module-frame reply checked and split into its
// status byte and data, and malformed replies refused without a read past
// the bytes received.
#include <gtest/gtest.h>

#include <memory>

#include "../EnvelopeTestUtil.h"
#include "ModuleFrameReplyChecks.h"
#include "CmdProtocal_Bluetooth.h"
#include "CmdProtocal_HIDKey.h"

namespace
{

using envtest::Bytes;
using envtest::Channel;
using envtest::hex;
using envtest::inData;

const Bytes kKey = hex("0123456789abcdeffedcba9876543210");
const Bytes kZeroIv(16, 0x00);

// Output room for each wrap, well above the largest frame built here.
const size_t kWrapRoom = 4096;

CosRet wrapInto(CmdProtocal &protocol, const CmdSet *set, Bytes &out, const CmdCryptParam *crypt = nullptr)
{
    ProtocalParam_Bluetooth param;
    return envtest::wrapInto(protocol, &param, set, out, crypt, kWrapRoom);
}

Bytes wrap(const CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_Bluetooth protocol;
    ProtocalParam_Bluetooth param;
    return envtest::wrapOrFail(protocol, &param, set, crypt, kWrapRoom);
}

CosRet unwrap(const Bytes &in, CmdSet &set, const CmdCryptParam *crypt = nullptr)
{
    CmdProtocal_Bluetooth protocol;
    ProtocalParam_Bluetooth param;
    return envtest::unwrapExact(protocol, &param, in, set, crypt);
}

// Builds a module frame whose length field is the payload size and whose CRC is taken over the
// payload only, by the protocol's own crc16_calc; flag 01 marks an encrypted payload.
Bytes statusFrame(const Bytes &payload, uint8_t flag = 0x00)
{
    return envtest::moduleFrame(static_cast<uint16_t>(payload.size()), payload,
                                CmdProtocal_Bluetooth::crc16_calc(payload.data(), payload.size()), flag);
}

// The shared checks' views of this protocol.
const moduleframetest::Unwrap unwrapper = [](const Bytes &in, CmdSet &set, const CmdCryptParam *crypt) {
    return unwrap(in, set, crypt);
};
const moduleframetest::StatusFrame frameOf = [](const Bytes &payload) { return statusFrame(payload); };

// ------------------------------------------------------------------- wrap

TEST(CmdProtocalBluetoothWrap, GoldenFramesOfTheThreeSets)
{
    const Bytes data = hex("11 22 33");

    CmdSet_BinStream stream;
    stream.compose(data.data(), data.size());
    // A byte stream is sent unframed.
    EXPECT_EQ(wrap(stream), data);

    const Bytes caller = hex("EF 01 FF FF 00 00 00 01 A1");
    CmdSet_SModuleBin bin;
    bin.compose(caller.data(), caller.size());
    // The caller gives the header and payload; the protocol appends the two CRC bytes computed
    // over the payload A1.
    EXPECT_EQ(wrap(bin), hex("EF 01 FF FF 00 00 00 01 A1 B4 83"));

    CmdSet_SModule module;
    module.compose(0xA1, nullptr, 0);
    // An SModule set with command A1 and no data builds the same frame, the command byte being the
    // whole payload.
    EXPECT_EQ(wrap(module), hex("EF 01 FF FF 00 00 00 01 A1 B4 83"));

    // On a keyed channel the payload is SM4-CBC with PKCS#7 padding, flag 01.
    Channel channel(kKey, kZeroIv);
    // The 1-byte payload pads to one 16-byte block, so the length field reads 0010 and byte 5
    // holds flag 01.
    EXPECT_EQ(wrap(module, &channel.param),
              hex("EF 01 FF FF 00 01 00 10 af9517c6908f2ea2a15d63548ea42fdc FE DA"));
    // Byte streams ignore the channel.
    EXPECT_EQ(wrap(stream, &channel.param), data);
}

TEST(CmdProtocalBluetoothWrap, ModuleFramesMatchTheHidKeyProtocolByteForByte)
{
    CmdProtocal_Bluetooth bluetooth;
    CmdProtocal_HIDKey hid;
    Channel channel(kKey, hex("00112233445566778899aabbccddeeff"));
    // The payload is the command byte plus the data, so these lengths give payloads of 1, 2, 15,
    // 16, 17 and 301 bytes; under PKCS#7, 15 pads to 16 while 16 gains a full block to 32,
    // covering both sides of the block boundary.
    for (size_t dataLen : {0u, 1u, 14u, 15u, 16u, 300u}) {
        Bytes data(dataLen);
        for (size_t i = 0; i < dataLen; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        CmdSet_SModule set;
        set.compose(0x5C, data.empty() ? nullptr : data.data(), data.size());
        const CmdCryptParam *cryptOf[] = {nullptr, &channel.param};
        for (const CmdCryptParam *crypt : cryptOf) {
            Bytes mine, theirs;
            ASSERT_EQ(wrapInto(bluetooth, &set, mine, crypt), CosRet::OK);
            ASSERT_EQ(wrapInto(hid, &set, theirs, crypt), CosRet::OK);
            EXPECT_EQ(mine, theirs) << "data length " << dataLen << (crypt ? " keyed" : " plain");
        }
    }
}

TEST(CmdProtocalBluetoothWrap, SizeQueryThenExactBufferThenTooSmall)
{
    CmdProtocal_Bluetooth protocol;
    moduleframetest::expectSizeQueryRule(protocol);
}

TEST(CmdProtocalBluetoothWrap, RefusedArgumentsAndSets)
{
    CmdProtocal_Bluetooth protocol;
    uint64_t len = 64;
    Bytes out(64);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, nullptr, out.data(), &len), CosRet::ARGUMENTBAD);

    // Sets the HID key protocol takes but this one does not.
    CmdSet_UKeyEx ukeyEx;
    CmdSet_UKey ukey;
    CmdSet_Reader reader;
    CmdSet_Simplest simplest;
    // param is NULL here as well; the set's kind alone decides the refusal.
    for (const CmdSet *set : std::initializer_list<const CmdSet *>{&ukeyEx, &ukey, &reader, &simplest})
        EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, set, out.data(), &len), CosRet::CMDSET_NOT_SUPPORT)
            << set->getName();

    CmdSet_SModule module;
    module.m_dataLen = 4; // no data pointer
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &module, out.data(), &len), CosRet::ARGUMENTBAD);
    module.m_dataLen = 0;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &module, out.data(), nullptr), CosRet::ARGUMENTBAD);

    const Bytes eight = hex("EF 01 FF FF 00 00 00 01");
    CmdSet_SModuleBin bin;
    bin.compose(eight.data(), eight.size());
    // Eight bytes are a header with no payload byte, and a module binary set must carry at least
    // one.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &bin, out.data(), &len), CosRet::ARGUMENTBAD);

    CmdSet_BinStream stream;
    stream.m_dataLen = 3;
    // A stream claiming 3 bytes with no data pointer is refused like the module set above.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &stream, out.data(), &len), CosRet::ARGUMENTBAD);
    stream.m_dataLen = 0;
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &stream, out.data(), nullptr), CosRet::ARGUMENTBAD);
    // A zero-length stream wraps to an empty frame.
    Bytes empty;
    EXPECT_EQ(wrapInto(protocol, &stream, empty), CosRet::OK);
    EXPECT_TRUE(empty.empty());
}

// ----------------------------------------------------------------- unwrap

TEST(CmdProtocalBluetoothUnwrap, ModuleFrameReplyGivesStatusAndData)
{
    CmdSet_SModule set;
    set.resetInData();
    // The first payload byte becomes m_status and the rest becomes the data.
    ASSERT_EQ(unwrap(statusFrame(hex("00 AB CD")), set), CosRet::OK);
    EXPECT_EQ(set.m_status, 0x00);
    EXPECT_EQ(inData(set), hex("AB CD"));

    // A failing status is delivered as the device gave it.
    CmdSet_SModule failed;
    failed.resetInData();
    // unwrap still reports success; judging the status is left to the caller.
    ASSERT_EQ(unwrap(statusFrame(hex("01")), failed), CosRet::OK);
    EXPECT_EQ(failed.m_status, 0x01);
    EXPECT_EQ(failed.m_inDataLen, 0u);

    ASSERT_NO_FATAL_FAILURE(moduleframetest::expectKeyedModuleReply(unwrapper));

    // Without a reply buffer only the length is told.
    CmdSet_SModule sizeOnly;
    // Without resetInData the set offers no buffer, so only m_inDataLen is set: four payload bytes
    // less the status byte give 3.
    ASSERT_EQ(unwrap(statusFrame(hex("00 01 02 03")), sizeOnly), CosRet::OK);
    EXPECT_EQ(sizeOnly.m_inDataLen, 3u);

    moduleframetest::expectStatusBeforeRoom(unwrapper, frameOf);
}

TEST(CmdProtocalBluetoothUnwrap, StreamAndModuleBinaryReplies)
{
    ASSERT_NO_FATAL_FAILURE(moduleframetest::expectModuleBinaryReply(unwrapper, frameOf));

    CmdSet_BinStream stream;
    stream.resetInData();
    ASSERT_EQ(unwrap(hex("DE AD BE EF"), stream), CosRet::OK);
    EXPECT_EQ(inData(stream), hex("DE AD BE EF"));
}

struct BadReply {
    const char *name;
    // The binary flag chooses which set kind receives the reply, since the two kinds refuse some
    // frames with different codes.
    bool binary; // CMDSET_SMODULEBIN, else CMDSET_SMODULE
    Bytes reply;
    CosRet expected;
};

class CmdProtocalBluetoothBadReply : public ::testing::TestWithParam<BadReply>
{
};

TEST_P(CmdProtocalBluetoothBadReply, IsRefusedWithItsCode)
{
    const BadReply &c = GetParam();
    std::unique_ptr<CmdSet> set;
    if (c.binary)
        set = std::make_unique<CmdSet_SModuleBin>();
    else
        set = std::make_unique<CmdSet_SModule>();
    set->resetInData();
    EXPECT_EQ(unwrap(c.reply, *set), c.expected);
    // resetInData sets m_inDataLen to kCmdSetInDataSize; finding it unchanged shows the refusal
    // came before any copy.
    EXPECT_EQ(set->m_inDataLen, kCmdSetInDataSize); // nothing delivered
}

using moduleframetest::badCrc;

// Builds a frame whose length field says len while the whole frame is total bytes long; 12
// announced payload bytes cannot fit in the 20 bytes given.
Bytes lengthSays(uint16_t len, size_t total)
{
    return moduleframetest::lengthSays(frameOf, len, total);
}

// Ten bytes of EF are refused as invalid reply data for a module set but as a bad argument for a
// binary set; an encrypted frame with no channel to decrypt it is a bad argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdProtocalBluetoothBadReply,
    ::testing::Values(
        BadReply{"ModuleEmpty", false, {}, CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleTenBytes", false, Bytes(10, 0xEF), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleLengthPastEnd", false, lengthSays(12, 20), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleBadCrc", false, badCrc(statusFrame(hex("00 01"))), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleEmptyPayload", false, statusFrame({}), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleEncryptedWithoutChannel", false, statusFrame(Bytes(5, 0x11), 0x01),
                 CosRet::ARGUMENTBAD},
        BadReply{"ModuleBinTenBytes", true, Bytes(10, 0xEF), CosRet::ARGUMENTBAD},
        BadReply{"ModuleBinLengthPastEnd", true, lengthSays(12, 20), CosRet::RECEIVE_DATA_INVALID},
        BadReply{"ModuleBinBadCrc", true, badCrc(statusFrame(hex("00 01"))), CosRet::RECEIVE_DATA_INVALID}),
    [](const ::testing::TestParamInfo<BadReply> &info) { return std::string(info.param.name); });

TEST(CmdProtocalBluetoothUnwrap, RefusedArgumentsAndSets)
{
    CmdProtocal_Bluetooth protocol;
    const Bytes reply = statusFrame(hex("00"));
    CmdSet_SModule set;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, reply.size(), &set), CosRet::ARGUMENTBAD);
    // The static unwrapCmd_SModule applies the same argument checks as unwrapCmd.
    EXPECT_EQ(CmdProtocal_Bluetooth::unwrapCmd_SModule(nullptr, reply.data(), reply.size(), nullptr),
              CosRet::ARGUMENTBAD);
    CmdSet_BinStream stream;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 0, &stream), CosRet::ARGUMENTBAD);
    CmdSet_UKeyEx ukeyEx;
    ukeyEx.resetInData();
    // A set kind this protocol does not unwrap is refused and left as it was.
    EXPECT_EQ(unwrap(hex("90 00"), ukeyEx), CosRet::CMDSET_NOT_SUPPORT);
    EXPECT_EQ(ukeyEx.m_inDataLen, kCmdSetInDataSize);
}

TEST(CmdProtocalBluetoothCrc, KermitCheckValueAndEmptyInput)
{
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x2189 is the standard CRC-16/KERMIT check value for the nine ASCII digits.
    EXPECT_EQ(CmdProtocal_Bluetooth::crc16_calc(check.data(), check.size()), 0x2189);
    // Empty input returns the initial value 0.
    EXPECT_EQ(CmdProtocal_Bluetooth::crc16_calc(nullptr, 0), 0);
}

} // namespace
