// The disk transports against the simulated disk (DSK) behind the device-row
// adapter, registered for the fingerprint-disk device type 108: the real
// transport class, disk protocol and row run down to DeviceIo_SendCmd_Ex,
// with the device-held values from the test values on both sides.
#include <gtest/gtest.h>

#include "../support/DeviceTestValues.h"
#include "BaseAPIEx_Disk.h"
#include "CmdControlParam.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "DeviceIo.h"
#include "EnvelopeTestUtil.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/disk/DiskSim.h"

namespace
{

using envtest::Bytes;
using envtest::hex;
using envtest::inData;
using fpsim::deviceio::DeviceRow;
using fpsim::disk::BlockReply;
using fpsim::disk::DiskConfig;
using fpsim::disk::DiskFault;
using fpsim::disk::DiskSim;

// The fingerprint-disk device type whose row the test takes (COS type 177).
constexpr uint32_t kDiskDeviceType = 108;

// Fake clock value that steppingNow returns. SetUp resets it to 0 before each test.
uint64_t g_now = 0;
// Amount the fake clock moves on each reading. At 0 (the SetUp value) time never passes, so idle
// polling is never cut off by the 15-second limit.
uint64_t g_step = 0;
// Returns the current fake time and then moves it on by g_step. With g_step 500, successive
// readings give 0, 500, 1000 and so on.
uint64_t steppingNow()
{
    const uint64_t t = g_now;
    g_now += g_step;
    return t;
}
// Sleep hook that returns at once, so idle polling costs no real time in these tests.
void noSleep(uint64_t) {}

// Builds a disk configuration that holds a copy of the 32-byte family key and the trailer word
// shared with the test values. The disk checks each block against these and rejects any block that
// fails.
DiskConfig keyedDisk(const std::array<uint8_t, 32> &key)
{
    DiskConfig c;
    c.familyKey.assign(key.begin(), key.end());
    c.trailerWord = test_values::kDiskTrailerWord;
    return c;
}

class DiskSimTest : public ::testing::Test
{
protected:
    // SetUp resets the fake clock, installs the 0x52 handler, registers the row and connects.
    // Every test then uses the same handle, and TearDown disconnects it.
    void SetUp() override
    {
        g_now = 0;
        g_step = 0;
        // The reply data is CA FE followed by the request data. For example, request 01 02 gives
        // CA FE 01 02, and an empty request gives just CA FE.
        disk.onCommand(0x52, [](const Bytes &data) {
            BlockReply r;
            r.data = {0xCA, 0xFE};
            r.data.insert(r.data.end(), data.begin(), data.end());
            return r;
        });
        // Registration must succeed before element() is read, because the connect call looks the
        // device up through that element.
        ASSERT_EQ(row.registerAs(kDiskDeviceType), 0u);
        const _deviceEnumElement e = row.element();
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    }
    // Disconnecting must return 0. This also holds after tests that leave an injected row
    // condition used up.
    void TearDown() override { EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u); }

    // Composes command 0x52 and clears the reply. It installs the stepping clock and sends with
    // the transport's own crypt parameters and a default protocol record. Its EXPECTs do not stop
    // the test, so the caller checks the returned code.
    template <class Transport, class Param>
    CosRet merisk52(Transport &transport, CmdSet_Merisk &reply, const Bytes &data = {},
                    CmdControlParam *control = nullptr)
    {
        CmdSet_Merisk command;
        // Empty data is passed as a null pointer with length 0, not as a pointer into an empty
        // vector.
        EXPECT_EQ(command.compose(0x52, data.empty() ? nullptr : data.data(), data.size()), CosRet::OK);
        EXPECT_EQ(reply.resetInData(), CosRet::OK);
        Param param;
        // The clock is set on every call, so a transport reused within a test still reads the fake
        // clock.
        transport.setClock({steppingNow, noSleep});
        return transport.sendCommand(handle, nullptr, &transport.m_cryptParam, control, &param, &command,
                                     &reply);
    }

    // Members are built in declaration order, so this comes before disk and row as well as before
    // any transport.
    test_values::ScopedDeviceValues values; // before the transports are made
    // The disk holds the safe-disk channel key. Transports keyed from that setting
    // (BaseAPIEx_MevuVQ, BaseAPIEx_SafeDisk) are accepted, and BaseAPIEx_Mevu is refused.
    DiskSim disk{keyedDisk(test_values::kSafeDiskChannelKey)};
    DeviceRow row{disk, {"sim-fpdisk-0"}};
    void *handle = nullptr;
};

TEST_F(DiskSimTest, MevuVQCommandRunsUnderTheTransportsKey)
{
    BaseAPIEx_MevuVQ transport;
    CmdSet_Merisk reply;
    // Extra parentheses keep the comma in the template arguments from splitting the macro's
    // arguments.
    ASSERT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply, hex("01 02"))), CosRet::OK);
    EXPECT_EQ(reply.m_cmd, 0x52);
    EXPECT_EQ(reply.m_status, 0x00);
    EXPECT_EQ(inData(reply), hex("CA FE 01 02"));

    // The disk decrypted and checked the block (CRC and trailer word).
    ASSERT_EQ(disk.history().size(), 1u);
    EXPECT_TRUE(disk.history()[0].accepted);
    EXPECT_EQ(disk.history()[0].command, 0x52);
    EXPECT_EQ(disk.history()[0].data, hex("01 02"));
    EXPECT_EQ(disk.rejectedBlocks(), 0u);
    // One exchange is one write followed by one read.
    const auto calls = row.exchanges();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].call.direction, 1u);
    // The write carries a length byte, a 16-byte command block and a 512-byte data block: 1 + 16 +
    // 512 = 529 bytes.
    EXPECT_EQ(calls[0].call.request.size(), 1u + 16u + 512u);
    EXPECT_EQ(calls[1].call.direction, 2u);
    // The read asks for a full 512-byte block.
    EXPECT_EQ(calls[1].call.readLength, 512u);
}

TEST_F(DiskSimTest, ApduTravelsAsCommandZero)
{
    // The handler answers as many 0x5A bytes as the APDU's last (Le) byte asks for, then 90 00.
    // With Le 8 that is eight 0x5A bytes and 90 00.
    disk.onApdu(0x84, [](const Bytes &apdu) {
        Bytes r(apdu.back(), 0x5A); // Le random bytes
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    });
    BaseAPIEx_MevuVQ transport;
    CmdSet_UKey command, reply;
    // CLA 00, INS 84, P1 00, P2 00, Le 8. This is the APDU the disk is expected to see whole as
    // the block's data.
    ASSERT_EQ(command.compose(0x00, 0x84, 0x00, 0x00, uint64_t{8}), CosRet::OK);
    ASSERT_EQ(reply.resetInData(), CosRet::OK);
    ProtocalParam_Mevu param;
    ASSERT_EQ(
        transport.sendCommand(handle, nullptr, &transport.m_cryptParam, nullptr, &param, &command, &reply),
        CosRet::OK);
    // The transport takes the last two bytes as the status word and leaves the eight data bytes in
    // the reply.
    EXPECT_EQ(reply.m_sw, 0x9000);
    EXPECT_EQ(inData(reply), Bytes(8, 0x5A));
    EXPECT_EQ(disk.history().back().data, hex("00 84 00 00 08"));
}

TEST_F(DiskSimTest, IdleAnswersAreReadThrough)
{
    // The disk answers idle three times before giving the handler's reply.
    disk.setIdleAnswers(3);
    BaseAPIEx_MevuVQ transport;
    CmdSet_Merisk reply;
    ASSERT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply)), CosRet::OK);
    EXPECT_EQ(inData(reply), hex("CA FE"));
    EXPECT_EQ(disk.idleAnswersGiven(), 3u);
    // One write, then four reads: three idle answers and the real one. With g_step 0 the time
    // limit is never reached.
    EXPECT_EQ(row.exchanges().size(), 1u + 4u);

    // Read once: the first idle answer is the result.
    CmdControlParam once;
    // A zero m_waitWhileIdle makes the transport read once. It returns the idle answer as
    // DEV_RETURN_IDLE instead of polling again.
    once.m_waitWhileIdle = 0;
    EXPECT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply, {}, &once)),
              CosRet::DEV_RETURN_IDLE);
}

TEST_F(DiskSimTest, NeverEndingIdleStopsAfter15Seconds)
{
    // From now on the disk answers idle on every read.
    disk.addFault(DiskFault::EndlessIdle);
    // Each clock reading moves 500 ms on.
    g_step = 500;
    {
        BaseAPIEx_MevuVQ transport;
        CmdSet_Merisk reply;
        EXPECT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply)), CosRet::DEV_TIMEOUT);
    }
    // Each clock reading moves 500 ms on; the reads happen at 500 ... 15,000 ms
    // after the start (30 of them), the next reading is past the limit.
    EXPECT_EQ(disk.idleAnswersGiven(), 30u);
    // The secure-disk transport has the same bound.
    g_now = 0;
    // A fresh transport of the other type, with the clock reset to 0, must stop after the same
    // number of reads.
    BaseAPIEx_SafeDisk safe;
    CmdSet_Merisk reply;
    EXPECT_EQ((merisk52<BaseAPIEx_SafeDisk, ProtocalParam_SafeDisk>(safe, reply)), CosRet::DEV_TIMEOUT);
    // The disk's counter is not reset, so 60 is the 30 from before plus 30 more.
    EXPECT_EQ(disk.idleAnswersGiven(), 60u);
}

TEST_F(DiskSimTest, MalformedRepliesAndTransportFaults)
{
    BaseAPIEx_MevuVQ transport;
    CmdSet_Merisk reply;
    // Each entry adds one condition to the disk and names the code the transport must turn it
    // into.
    const struct {
        const char *name;
        DiskFault fault;
        CosRet expected;
    } diskFaults[] = {
        {"wrong CRC", DiskFault::WrongCrc, CosRet::RECEIVE_DATA_INVALID},
        {"n larger than the reply", DiskFault::LengthBeyond, CosRet::RECEIVE_DATA_INVALID},
        {"8-byte reply on a keyed channel", DiskFault::ShortReply, CosRet::CRYPTO_FAIL},
    };
    // Each added condition lasts for one exchange. This is why the codes differ entry by entry and
    // the final exchange succeeds.
    for (const auto &c : diskFaults) {
        SCOPED_TRACE(c.name);
        disk.addFault(c.fault);
        EXPECT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply)), c.expected);
    }
    // Faults of the bus: a device-layer timeout never reaches the caller as
    // the library's 0x80000013.
    row.injectNoReply();
    // No reply from the row becomes DEV_TIMEOUT.
    EXPECT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply)), CosRet::DEV_TIMEOUT);
    // A failing code from the row on the write ends the exchange as COMMUNICATE_FAIL, before any
    // read.
    row.injectCode(0x80000003);
    EXPECT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply)), CosRet::COMMUNICATE_FAIL);
    EXPECT_EQ(row.exchanges().back().call.direction, 1u) << "the write failed, nothing was read";
    // A 100-byte read instead of 512 gives CRYPTO_FAIL on this keyed channel, just like the disk's
    // 8-byte reply.
    row.injectShortRead(100);
    EXPECT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply)), CosRet::CRYPTO_FAIL);
    // Afterwards the disk answers again.
    EXPECT_EQ((merisk52<BaseAPIEx_MevuVQ, ProtocalParam_Mevu>(transport, reply)), CosRet::OK);
}

TEST_F(DiskSimTest, ShortReplyOfAPlainDisk)
{
    // A disk with a default configuration (no family key), paired below with an unkeyed transport
    // (null crypt parameters).
    DiskSim plain(DiskConfig{});
    // An empty reply for command 0x52.
    plain.onCommand(0x52, [](const Bytes &) { return BlockReply{}; });
    DeviceRow plainRow(plain, {"sim-plain-0"});
    // Registered under a type number other than the fixture's row, which stays registered as
    // kDiskDeviceType for the whole test.
    ASSERT_EQ(plainRow.registerAs(kDiskDeviceType + 1), 0u);
    void *h = nullptr;
    const _deviceEnumElement e = plainRow.element();
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0u);
    BaseAPIEx_Mevu transport;
    CmdSet_Merisk command, reply;
    ASSERT_EQ(command.compose(0x52, nullptr, 0), CosRet::OK);
    ProtocalParam_Mevu param;
    ASSERT_EQ(transport.sendCommand(h, nullptr, nullptr, nullptr, &param, &command, &reply), CosRet::OK);
    plain.addFault(DiskFault::ShortReply);
    // On the unkeyed channel the short reply gives RECEIVE_DATA_INVALID, not the CRYPTO_FAIL seen
    // on the keyed channel.
    EXPECT_EQ(transport.sendCommand(h, nullptr, nullptr, nullptr, &param, &command, &reply),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(h, nullptr), 0u);
}

TEST_F(DiskSimTest, ABlockUnderAnotherKeyIsRefusedByTheDisk)
{
    // BaseAPIEx_Mevu is keyed from the Mevu channel setting, which the key tests show differs from
    // the safe-disk key this disk holds.
    BaseAPIEx_Mevu otherKey; // the Mevu key, not the one this disk holds
    CmdSet_Merisk reply;
    EXPECT_EQ((merisk52<BaseAPIEx_Mevu, ProtocalParam_Mevu>(otherKey, reply)), CosRet::RECEIVE_DATA_INVALID);
    // The disk counts the block it could not check as rejected. The transport sees the disk's
    // answer as RECEIVE_DATA_INVALID.
    EXPECT_EQ(disk.rejectedBlocks(), 1u);
}

} // namespace
