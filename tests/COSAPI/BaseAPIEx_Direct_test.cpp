// The transports without framing of their own (USB-to-SPI bridge, TF crypto
// card, block disk) against a recording row, and the set tables of the APDU
// family protocols.
#include <gtest/gtest.h>

#include <fpsim/Wire.h>

#include "BaseAPIEx_Direct.h"
#include "CmdProtocal_HIDEWallet.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "EnvelopeTestUtil.h"
#include "RecordingRow.h"

namespace
{

using envtest::hex;
using envtest::inData;
using recording::Bytes;

// Adds nothing: the tests use RowTest's handle, its scripted replies and its call record.
class DirectTest : public recording::RowTest
{
};

// The bridge has no combined exchange. Output and input are separate calls, with direction 1 and
// direction 2.
TEST_F(DirectTest, BridgeWritesAndReadsSeparately)
{
    BaseAPIEx_USBMockSPI transport;
    ProtocalParam_USBMockSPI param;
    CmdSet_Simplest out, in;
    // The command byte is followed by the value in big-endian order, which gives 12 03 04 on the
    // wire.
    ASSERT_EQ(out.compose(0x12, uint64_t{0x0304}), CosRet::OK);
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in),
              CosRet::NOT_SUPPORTED);
    ASSERT_EQ(transport.sendOutput(handle, nullptr, nullptr, nullptr, &param, &out), CosRet::OK);
    reply(hex("00 AA BB"));
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in), CosRet::OK);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].direction, 1u);
    EXPECT_EQ(calls()[0].request, hex("12 03 04"));
    EXPECT_EQ(calls()[1].direction, 2u);
    EXPECT_EQ(calls()[1].replyCapacity, 102400u);
    // The first reply byte becomes m_status and the rest is data. An empty reply is rejected, and
    // a row timeout maps to DEV_TIMEOUT.
    EXPECT_EQ(in.m_status, 0x00);
    EXPECT_EQ(inData(in), hex("AA BB"));

    reply({});
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in),
              CosRet::RECEIVE_DATA_INVALID);
    fail(toU32(DevRet::TIMEOUT));
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in), CosRet::DEV_TIMEOUT);
}

// The Lc field is written as three bytes, 00 00 02, before the two data bytes. The context's 500
// ms timeout reaches the row because timeoutGiven is set.
TEST_F(DirectTest, CryptoCardExchangesAnApduInOneCall)
{
    BaseAPIEx_Prosk transport;
    ProtocalParam_Prosk param;
    const Bytes data = hex("AA BB");
    CmdSet_UKeyEx out, in;
    ASSERT_EQ(out.compose(0x80, 0x10, 0x00, 0x00, data.data(), data.size()), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    reply(hex("01 90 00"));
    _cosDeviceContext context{};
    context.timeoutGiven = 1;
    context.timeout = 500;
    ASSERT_EQ(transport.sendCommand(handle, &context, nullptr, nullptr, &param, &out, &in), CosRet::OK);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].request, hex("80 10 00 00 00 00 02 AA BB"));
    EXPECT_EQ(calls()[0].direction, 0u);
    EXPECT_EQ(calls()[0].timeout, 500u);
    EXPECT_EQ(in.m_sw, 0x9000);
    EXPECT_EQ(inData(in), hex("01"));

    // A one-byte reply cannot hold a status word, so it is RECEIVE_DATA_INVALID.
    reply(hex("90"));
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in),
              CosRet::RECEIVE_DATA_INVALID);
    fail(toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in),
              CosRet::COMMUNICATE_FAIL);
    EXPECT_EQ(transport.sendOutput(handle, nullptr, nullptr, nullptr, &param, &out), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in), CosRet::NOT_SUPPORTED);
}

// The transport starts with no crypt parameter. The 12 fixed bytes end in command 0x50 and the
// payload "cfg", and two CRC bytes follow.
TEST_F(DirectTest, BluetoothExchangesAModuleFrameInOneCall)
{
    BaseAPIEx_Bluetooth transport;
    EXPECT_EQ(transport.m_curCryptParam, nullptr);
    ProtocalParam_Bluetooth param;
    const Bytes text = {'c', 'f', 'g'};
    CmdSet_SModule out, in;
    ASSERT_EQ(out.compose(0x50, text.data(), text.size()), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    reply(fpsim::moduleFrame(0, hex("00 07")));
    ASSERT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in), CosRet::OK);
    EXPECT_EQ(in.m_status, 0x00);
    EXPECT_EQ(inData(in), hex("07"));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].direction, 0u);
    EXPECT_EQ(Bytes(calls()[0].request.begin(), calls()[0].request.begin() + 12),
              hex("EF 01 FF FF 00 00 00 04 50 63 66 67"));
    EXPECT_EQ(calls()[0].request.size(), 14u) << "the payload's CRC follows";

    // Flipping the last byte of an otherwise valid module frame must be caught as
    // RECEIVE_DATA_INVALID.
    Bytes badCrc = fpsim::moduleFrame(0, hex("00 07"));
    badCrc.back() ^= 0xFF;
    reply(badCrc);
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in),
              CosRet::RECEIVE_DATA_INVALID);

    fail(toU32(DevRet::TIMEOUT));
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in),
              CosRet::DEV_TIMEOUT);
    EXPECT_EQ(transport.sendOutput(handle, nullptr, nullptr, nullptr, &param, &out), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in), CosRet::NOT_SUPPORTED);
}

// Only the context's special operation reaches the row: no request bytes and no reply buffer. A
// write timeout still maps to DEV_TIMEOUT.
TEST_F(DirectTest, BlockDiskPassesOnlyTheContext)
{
    BaseAPIEx_ProskCryptStore transport;
    uint64_t size = 0;
    _cosDeviceContext context{};
    context.specialOp = 2;
    context.specialParam = &size;
    ASSERT_EQ(transport.sendCommand(handle, &context, nullptr, nullptr, nullptr, nullptr, nullptr),
              CosRet::OK);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].specialOp, 2u);
    EXPECT_FALSE(calls()[0].hasRequest);
    EXPECT_FALSE(calls()[0].replyBuffer);
    failWrite(toU32(DevRet::TIMEOUT));
    EXPECT_EQ(transport.sendCommand(handle, &context, nullptr, nullptr, nullptr, nullptr, nullptr),
              CosRet::DEV_TIMEOUT);
    EXPECT_EQ(transport.sendOutput(handle, nullptr, nullptr, nullptr, nullptr, nullptr),
              CosRet::NOT_SUPPORTED);
}

// For each protocol, wrapCmd is checked against every set, then with a null set, which is expected
// to give ARGUMENTBAD.
TEST(ApduFamilyProtocols, EachAcceptsItsOwnSets)
{
    CmdProtocal_HIDEWallet wallet;
    CmdProtocal_CCIDKey ccid;
    CmdProtocal_Prosk prosk;
    CmdProtocal_ProskCryptStore store;
    CmdSet_UKey ukey;
    CmdSet_UKeyEx ukeyEx;
    CmdSet_UKeyEx_LittleEndian little;
    CmdSet_BinStream stream;
    CmdSet_SModule module;
    ASSERT_EQ(ukey.compose(0x00, 0x84, 0x00, 0x00, 8), CosRet::OK);
    ASSERT_EQ(ukeyEx.compose(0x00, 0x84, 0x00, 0x00, 8), CosRet::OK);
    ASSERT_EQ(little.compose(0x00, 0x84, 0x00, 0x00, 8), CosRet::OK);
    ASSERT_EQ(stream.compose(nullptr, 0), CosRet::OK);
    // `module` is left uncomposed; every row rejects it.
    const CmdSet *sets[] = {&ukey, &ukeyEx, &little, &stream, &module};
    // Accepted per protocol, in the order of `sets`.
    const struct {
        CmdProtocal *protocol;
        bool accepts[5];
    } rows[] = {
        {&wallet, {true, true, true, true, false}},
        {&ccid, {true, true, false, true, false}},
        {&prosk, {false, true, false, true, false}},
        {&store, {false, false, false, false, false}},
    };
    for (const auto &row : rows) {
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(sets[i]->getName());
            uint64_t len = 0;
            const CosRet rc = row.protocol->wrapCmd(nullptr, nullptr, sets[i], nullptr, &len);
            EXPECT_EQ(rc, row.accepts[i] ? CosRet::OK : CosRet::CMDSET_NOT_SUPPORT);
            const uint8_t answer[2] = {0x90, 0x00};
            // A set that wrapCmd rejects must also be rejected by unwrapCmd, even with a plain 90
            // 00 answer.
            if (!row.accepts[i]) {
                EXPECT_EQ(row.protocol->unwrapCmd(nullptr, nullptr, answer, 2, const_cast<CmdSet *>(sets[i])),
                          CosRet::CMDSET_NOT_SUPPORT);
            }
        }
        uint64_t len = 0;
        EXPECT_EQ(row.protocol->wrapCmd(nullptr, nullptr, nullptr, nullptr, &len), CosRet::ARGUMENTBAD);
    }
}

} // namespace
