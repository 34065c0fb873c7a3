// The serial byte-stream module (COS type 142) against RAW behind the
// device-row adapter: the read lengths of sendCommand and sendCommandEx, the
// clamp of a caller's length, replies longer than the caller's room; and the
// SPI bridge's device object (COS type 141), which sends nothing.
#include <gtest/gtest.h>

#include <vector>

#include "../EnvelopeTestUtil.h"
#include "COSAPI.h"
#include "DiskKeyCardAPIs.h"
#include "RowConnection.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/serialecho/SerialEchoSim.h"

namespace
{

using envtest::Bytes;
using envtest::counting;
using envtest::hex;
using fpsim::deviceio::DeviceRow;
using fpsim::serialecho::SerialEchoSim;

constexpr uint32_t kSerialDeviceType = 123; // a type the registry does not list
constexpr uint32_t kSerialSimpleCos = 142;
constexpr uint32_t kMockSPICos = 141;

class SerialBed
{
public:
    SerialBed() : row(raw, {"sim-serial-0"})
    {
        EXPECT_EQ(row.registerAs(kSerialDeviceType), 0u);
        EXPECT_EQ(conn.open(row, kSerialSimpleCos), CosRet::OK);
    }
    uint32_t sendEx(uint32_t type, const Bytes &request, uint8_t *out, uint64_t *length)
    {
        return COSAPI_SendCommandEx(conn.context(), nullptr, type, request.data(), request.size(), out,
                                    length);
    }

    SerialEchoSim raw;
    DeviceRow row;
    rowconn::Connection conn;
};

TEST(SerialSimple, SendCommandReadsUpTo102400)
{
    SerialBed bed;
    const Bytes request = hex("55AA0102");
    Bytes reply(64);
    uint64_t length = reply.size();
    ASSERT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, request.data(), request.size(), reply.data(),
                                 &length),
              0u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(length)), request);
    EXPECT_EQ(bed.raw.writes().back(), request);
    EXPECT_EQ(bed.raw.readLengths().back(), 102400u);

    // A reply longer than the caller's room: refused with the length needed.
    bed.raw.setExtra(counting(20));
    uint8_t small[8];
    length = sizeof small;
    EXPECT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, request.data(), request.size(), small, &length),
              toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(length, 24u);
}

TEST(SerialSimple, SendCommandExReadsAtMostTheGivenLength)
{
    SerialBed bed;
    const Bytes request = counting(12, 1);
    uint8_t out[32];

    // Type 1 is refused with nothing sent.
    uint64_t length = sizeof out;
    EXPECT_EQ(bed.sendEx(1, request, out, &length), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_TRUE(bed.row.exchanges().empty());

    // A given length of 8 asks the line for 8 and gets 8.
    length = 8;
    ASSERT_EQ(bed.sendEx(2, request, out, &length), 0u);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(Bytes(out, out + 8), counting(8, 1));
    EXPECT_EQ(bed.raw.readLengths().back(), 8u);

    // A device that answers more than asked: the line still delivers 8.
    bed.raw.setOverAnswer(true);
    length = 8;
    ASSERT_EQ(bed.sendEx(2, request, out, &length), 0u);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(bed.row.exchanges().back().delivered.size(), 8u);
    bed.raw.setOverAnswer(false);

    // A NULL output with a given length returns the reply length only.
    length = 20;
    ASSERT_EQ(bed.sendEx(2, request, nullptr, &length), 0u);
    EXPECT_GE(length, 12u);
    EXPECT_EQ(bed.raw.readLengths().back(), 20u);

    // A length of 0 cannot receive any reply byte.
    length = 0;
    EXPECT_NE(bed.sendEx(2, request, nullptr, &length), 0u);

    // A given length past the reply buffer is clamped to it.
    std::vector<uint8_t> big(200000);
    length = big.size();
    ASSERT_EQ(bed.sendEx(2, request, big.data(), &length), 0u);
    EXPECT_EQ(bed.raw.readLengths().back(), 102400u);

    const size_t before = bed.row.exchanges().size();
    EXPECT_EQ(COSAPI_SendCommandEx(bed.conn.context(), nullptr, 2, nullptr, 0, out, &length),
              toU32(CosRet::BASEAPI_INVALID));
    EXPECT_EQ(COSAPI_SendCommandEx(bed.conn.context(), nullptr, 2, request.data(), 1, out, nullptr),
              toU32(CosRet::BASEAPI_INVALID));
    EXPECT_EQ(bed.row.exchanges().size(), before);
}

TEST(SerialSimple, NoDeviceInformation)
{
    SerialBed bed;
    uint32_t mask = 0;
    EXPECT_EQ(bed.conn.instance().m_devAPI->getSupportedDevInfo(&mask), CosRet::NOT_SUPPORTED);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.conn.context(), nullptr, 0, &info), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_TRUE(bed.row.exchanges().empty());
}

TEST(USBMockSPI, DeviceObjectSendsNothing)
{
    SerialEchoSim raw;
    DeviceRow row(raw, {"sim-spi-0"});
    ASSERT_EQ(row.registerAs(kSerialDeviceType), 0u);
    rowconn::Connection conn;
    ASSERT_EQ(conn.open(row, kMockSPICos), CosRet::OK);
    ASSERT_NE(dynamic_cast<DevAPI_USBMockSPI *>(conn.instance().m_devAPI), nullptr);
    _COSAPI_DevInfo info{};
    uint32_t mask = 0;
    EXPECT_EQ(conn.instance().m_devAPI->getSupportedDevInfo(&mask), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn.context(), nullptr, 0, &info), toU32(CosRet::NOT_SUPPORTED));
    const Bytes request = hex("01");
    uint8_t out[4];
    uint64_t length = sizeof out;
    EXPECT_EQ(COSAPI_SendCommand(conn.context(), nullptr, request.data(), 1, out, &length),
              toU32(CosRet::NOT_SUPPORTED));
    EXPECT_TRUE(row.exchanges().empty());
}

} // namespace
