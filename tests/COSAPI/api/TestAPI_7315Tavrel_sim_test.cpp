// The radio-terminal key's self-test object through COSAPI_Connect and the
// key's real transport against the simulated key (RTK): the index-file
// packets as the key receives them, and the usage counter.
#include <gtest/gtest.h>

#include <vector>

#include "../KeyStoreConnection.h"
#include "BaseAPIEx_CCIDKey.h"
#include "TestAPI_7315Tavrel.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::keystore::RadioTerminalKey;

// Together with noSleep, the clock SetUp gives the transport: time stays at zero and a requested
// sleep returns at once, so no wait in the transport costs real time.
uint64_t zeroNow()
{
    return 0;
}
void noSleep(uint64_t) {}

class RadioTerminalSelfTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Connects to the simulated key through the library; rtk is declared before connection, so
        // it is destroyed after it and outlives every exchange the connection makes.
        connection = std::make_unique<keystore_test::Connection>(rtk, 114, 188, true);
        test = connection->test();
        // A failed ASSERT here ends SetUp and gtest skips the test body, so the bodies call the
        // 7315Tavrel methods through test without checking its type again.
        ASSERT_NE(dynamic_cast<TestAPI_7315Tavrel *>(test), nullptr);
        auto *transport = dynamic_cast<BaseAPIEx_7315Tavrel *>(connection->transport());
        ASSERT_NE(transport, nullptr);
        transport->setClock(BaseAPIEx_Clock{zeroNow, noSleep});
    }

    static Bytes records(size_t count)
    {
        // Fills count records of kRecordSize bytes with a position-dependent pattern; the i / 251
        // term shifts it every 251 bytes so it does not repeat every 256, and a payload taken from
        // the wrong offset fails the comparison.
        Bytes b(TestAPI_7315Tavrel::kRecordSize * count);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 13 + i / 251);
        return b;
    }

    RadioTerminalKey rtk;
    std::unique_ptr<keystore_test::Connection> connection;
    TestAPI *test = nullptr;
};

TEST_F(RadioTerminalSelfTest, IndexFileGoesOutInThreePacketsPerRecord)
{
    const Bytes data = records(2);
    ASSERT_EQ(test->writeIndexFile(connection->handle(), nullptr, 3, 2, data.data()), CosRet::OK);
    const auto packets = rtk.indexPackets();
    ASSERT_EQ(packets.size(), 6u);
    const uint16_t numbers[] = {6, 6, 6, 7, 7, 7};
    const size_t sizes[] = {3077, 3077, 2055, 3077, 3077, 2055};
    const uint16_t lengthFields[] = {0x0C00, 0x0C00, 0x0800, 0x0C00, 0x0C00, 0x0800};
    size_t offset = 0;
    // Each packet is a 5-byte header (big-endian number, part index 0, 1 or 2, big-endian length
    // field) and the next slice of data; with payloads of 3072, 3072 and 2050 bytes per record,
    // offset must end at 2 × 8194 = 16388, the whole buffer.
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes &p = packets[i];
        ASSERT_EQ(p.size(), sizes[i]);
        EXPECT_EQ((p[0] << 8) | p[1], numbers[i]);
        EXPECT_EQ(p[2], i % 3);
        EXPECT_EQ((p[3] << 8) | p[4], lengthFields[i]);
        EXPECT_EQ(Bytes(p.begin() + 5, p.end()), Bytes(data.begin() + static_cast<long>(offset),
                                                       data.begin() + static_cast<long>(offset + p.size() - 5)));
        offset += p.size() - 5;
    }
    EXPECT_EQ(offset, data.size());
    // One sequence number for the whole call, frame type 70 05.
    const auto sequences = rtk.framer().sequences();
    ASSERT_EQ(sequences.size(), 6u);
    for (uint16_t s : sequences)
        EXPECT_EQ(s, sequences[0]);
    EXPECT_EQ(rtk.framer().types().front(), std::make_pair(uint8_t{0x70}, uint8_t{0x05}));
}

TEST_F(RadioTerminalSelfTest, RecordNumbersWrapAndArgumentsAreChecked)
{
    const Bytes data = records(1);
    ASSERT_EQ(test->writeIndexFile(connection->handle(), nullptr, 0x7F, 1, data.data()), CosRet::OK);
    EXPECT_EQ((rtk.indexPackets()[0][0] << 8) | rtk.indexPackets()[0][1], 0x7F);
    // 0x80 and a null buffer are refused and a zero count succeeds, none of them sending a packet,
    // so the key still holds only the three packets of the 0x7F call.
    EXPECT_EQ(test->writeIndexFile(connection->handle(), nullptr, 0x80, 1, data.data()), CosRet::ARGUMENTBAD);
    EXPECT_EQ(test->writeIndexFile(connection->handle(), nullptr, 1, 1, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(test->writeIndexFile(connection->handle(), nullptr, 1, 0, data.data()), CosRet::OK);
    EXPECT_EQ(rtk.received().size(), 3u);
    // A failed exchange ends the call after the packets sent so far.
    rtk.framer().script({0, false, false, false, uint16_t{3}});
    EXPECT_NE(test->writeIndexFile(connection->handle(), nullptr, 2, 1, data.data()), CosRet::OK);
    EXPECT_EQ(rtk.received().size(), 3u);
}

TEST_F(RadioTerminalSelfTest, UsageCounterTakesBytesSevenOneTwoThree)
{
    // Answer bytes 0..7 are 00..77; the counter is built big-endian from bytes 7, 1, 2 and 3,
    // giving 0x77112233, and the type 5 is the single byte the key receives.
    rtk.setUsageAnswer({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    uint32_t usage = 0;
    ASSERT_EQ(test->getQuantumKeyUsage(connection->handle(), nullptr, 5, &usage), CosRet::OK);
    EXPECT_EQ(usage, 0x77112233u);
    EXPECT_EQ(rtk.usageTypes(), Bytes{5});
    EXPECT_EQ(rtk.framer().types().back(), std::make_pair(uint8_t{0x70}, uint8_t{0x04}));
    // A seven-byte answer is refused and the output keeps the 1 set before the call.
    rtk.setUsageAnswer({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    usage = 1;
    EXPECT_EQ(test->getQuantumKeyUsage(connection->handle(), nullptr, 5, &usage), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(usage, 1u);
    EXPECT_EQ(test->getQuantumKeyUsage(connection->handle(), nullptr, 5, nullptr), CosRet::ARGUMENTBAD);
    // The module classes' slots are not the key's.
    EXPECT_EQ(test->testSM4(connection->handle(), nullptr, 1), CosRet::NOT_SUPPORTED);
}

} // namespace
