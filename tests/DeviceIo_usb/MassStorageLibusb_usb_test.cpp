// The bulk-only transport against a simulated mass-storage device on the
// simulated USB bus: real libusb calls, the wrappers checked by the device.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceIo.h"
#include "MassStorageLibusb.h"
#include "fpsim/BulkOnlyDevice.h"
#include "fpsim/usb/UsbTestbed.h"
#include "../support/RegistryConnections.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::BulkOnlyDevice;

constexpr uint32_t kLoaderType = 28;
constexpr uint32_t kSendOnly = 1;
constexpr uint32_t kReceiveOnly = 2;

fpsim::usb::TestbedOptions loaderOnTheBus()
{
    fpsim::usb::TestbedOptions options;
    options.device.vendorId = 0x706B;
    options.device.productId = 0x807A;
    options.device.kind = fpsim::usb::InterfaceKind::MassStorage;
    return options;
}

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

// A request: block length, the block, then (sending) the data.
Bytes request(const Bytes &block, const Bytes &data = {})
{
    Bytes out{static_cast<uint8_t>(block.size())};
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

_deviceContext direction(uint32_t dir, uint64_t timeoutMs = 3000)
{
    _deviceContext context{};
    context.direction = dir;
    context.timeoutGiven = 1;
    context.timeout = timeoutMs;
    return context;
}

const Bytes kWriteBlock = {BulkOnlyDevice::kVendorWrite, 0x00, 0x01};
const Bytes kReadBlock = {BulkOnlyDevice::kVendorRead, 0x00, 0x01};

class BulkOnlyTransportTest : public ::testing::Test
{
protected:
    void SetUp() override { m_bed = std::make_unique<fpsim::usb::UsbTestbed>(m_device, loaderOnTheBus()); }

    void TearDown() override
    {
        m_connections.closeAll();
        m_handle = nullptr;
        m_bed.reset();
    }

    void *connect()
    {
        EXPECT_EQ(m_connections.connect(kLoaderType, m_bed->path(), &m_handle), 0u);
        return m_handle;
    }

    uint32_t write(const Bytes &block, const Bytes &data, const _deviceContext &context = direction(kSendOnly))
    {
        const Bytes req = request(block, data);
        uint8_t unused = 0;
        uint64_t unusedLength = 0;
        return DeviceIo_SendCmd_Ex(m_handle, &context, req.data(), req.size(), &unused, &unusedLength);
    }

    uint32_t read(const Bytes &block, size_t length, Bytes *reply,
                  const _deviceContext &context = direction(kReceiveOnly))
    {
        const Bytes req = request(block);
        Bytes buffer(length + 1, 0xEE);
        uint64_t got = length;
        const uint32_t rc = DeviceIo_SendCmd_Ex(m_handle, &context, req.data(), req.size(), buffer.data(), &got);
        EXPECT_EQ(buffer[length], 0xEE) << "written past the reply length";
        buffer.resize(rc == 0 ? got : 0);
        if (reply != nullptr)
            *reply = buffer;
        return rc;
    }

    BulkOnlyDevice m_device;
    std::unique_ptr<fpsim::usb::UsbTestbed> m_bed;
    test_support::RegistryConnections m_connections;
    void *m_handle = nullptr;
};

TEST_F(BulkOnlyTransportTest, TheLoaderRowFindsTheBulkOnlyInterface)
{
    EXPECT_EQ(m_bed->path(), "0001:0002:00");
    _deviceEnumElement elements[4] = {};
    uint64_t count = 4;
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(elements[0].type, kLoaderType);
    EXPECT_STREQ(elements[0].path, "0001:0002:00");

    // Every validator of the same pair finds it, the others do not; the
    // enumerators no row lists work all the same.
    for (size_t i = 0; i < g_MassStorage_FamilyRowCount_Libusb; ++i) {
        const MassStorage_FamilyRow_Libusb &row = g_MassStorage_FamilyRows_Libusb[i];
        bool listed = false;
        for (uint32_t p = 0; p < row.count; ++p)
            listed = listed || (row.vendors[p] == 0x706B && row.products[p] == 0x807A);
        char buffer[64];
        uint64_t length = sizeof buffer, found = 0;
        ASSERT_EQ(row.enumerator(nullptr, buffer, &length, &found), 0u) << i;
        EXPECT_EQ(found, listed ? 1u : 0u) << i;
        if (listed) {
            EXPECT_EQ(std::string(buffer, length), std::string("0001:0002:00\0\0", 14));
        }
    }
    uint64_t length = 0, found = 0;
    ASSERT_EQ(MassStorage_Inner_EnumDevice_Ex_Libusb(nullptr, nullptr, &length, &found), 0u);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(length, 14u);
}

TEST_F(BulkOnlyTransportTest, VendorCommandsCarryDataBothWaysWithCountingTags)
{
    ASSERT_NE(connect(), nullptr);
    const auto *dev = test_support::transportOf<USB_MASS_DEVICE>(m_handle);
    EXPECT_EQ(dev->bulkIn, 0x82);
    EXPECT_EQ(dev->bulkOut, 0x01);
    EXPECT_EQ(dev->tag, 1u);

    const Bytes data = pattern(512);
    ASSERT_EQ(write(kWriteBlock, data), 0u);
    EXPECT_EQ(m_device.block(), data);
    Bytes reply;
    ASSERT_EQ(read(kReadBlock, 512, &reply), 0u);
    EXPECT_EQ(reply, data); // a full data stage, then the status wrapper on its own

    // A command without data reads its status directly.
    ASSERT_EQ(write({BulkOnlyDevice::kTestUnitReady, 0, 0, 0, 0, 0}, {}), 0u);

    const auto history = m_device.history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].tag, 1u);
    EXPECT_EQ(history[0].flags, 0x00);
    EXPECT_EQ(history[0].dataLength, 512u);
    EXPECT_EQ(history[0].lun, 0u);
    EXPECT_EQ(history[0].block, kWriteBlock);
    EXPECT_EQ(history[1].tag, 2u);
    EXPECT_EQ(history[1].flags, 0x80);
    EXPECT_EQ(history[1].dataLength, 512u);
    EXPECT_EQ(history[1].block, kReadBlock);
    EXPECT_EQ(history[2].tag, 3u);
    EXPECT_EQ(history[2].dataLength, 0u);
    EXPECT_TRUE(history[2].dataOut.empty());
}

TEST_F(BulkOnlyTransportTest, ShortDataStageEndsAtTheShortPacket)
{
    ASSERT_NE(connect(), nullptr);
    for (size_t kept : {size_t{0}, size_t{100}, size_t{512}, size_t{700}}) {
        m_device.setBlock(pattern(kept));
        Bytes reply;
        ASSERT_EQ(read(kReadBlock, 1024, &reply, direction(kReceiveOnly, 2000)), 0u) << kept;
        EXPECT_EQ(reply, pattern(kept));
    }
    // The connection is still in step afterwards.
    m_device.setBlock(pattern(64));
    Bytes reply;
    ASSERT_EQ(read(kReadBlock, 64, &reply), 0u);
    EXPECT_EQ(reply, pattern(64));
}

TEST_F(BulkOnlyTransportTest, ResidueCutsTheReplyAndFailsAWrite)
{
    ASSERT_NE(connect(), nullptr);
    // The device sends 64 bytes but says only 40 of them count.
    m_device.onCommand(0xD0, [](const BulkOnlyDevice::Command &) {
        BulkOnlyDevice::Answer answer;
        answer.data = pattern(64);
        answer.residue = 24;
        return answer;
    });
    Bytes reply;
    ASSERT_EQ(read({0xD0}, 64, &reply), 0u);
    const Bytes sent = pattern(64);
    EXPECT_EQ(reply, Bytes(sent.begin(), sent.begin() + 40));

    // A write that passes without the device taking all of it is a failure.
    m_device.onCommand(0xD1, [](const BulkOnlyDevice::Command &) {
        BulkOnlyDevice::Answer answer;
        answer.residue = 16;
        return answer;
    });
    EXPECT_EQ(write({0xD1}, pattern(32)), 0x80000003u);
}

TEST_F(BulkOnlyTransportTest, StatusWrapperFaults)
{
    ASSERT_NE(connect(), nullptr);
    m_device.setBlock(pattern(32));
    // Command failed.
    Bytes reply;
    EXPECT_EQ(read({0xEE}, 32, &reply), 0x8000000Bu);
    EXPECT_EQ(write({0xEE}, pattern(8)), 0x8000000Bu);
    // Phase error.
    m_device.onCommand(0xD2, [](const BulkOnlyDevice::Command &) {
        BulkOnlyDevice::Answer answer;
        answer.status = 2;
        return answer;
    });
    EXPECT_EQ(write({0xD2}, {}), 0x80000003u);
    // Bad signature and another command's tag, on both directions.
    m_device.addFault(BulkOnlyDevice::Fault::BadSignature);
    EXPECT_EQ(read(kReadBlock, 32, &reply), 0x8000000Cu);
    m_device.addFault(BulkOnlyDevice::Fault::WrongTag);
    EXPECT_EQ(read(kReadBlock, 32, &reply), 0x8000000Cu);
    m_device.addFault(BulkOnlyDevice::Fault::BadSignature);
    EXPECT_EQ(write(kWriteBlock, pattern(4)), 0x8000000Cu);
    m_device.addFault(BulkOnlyDevice::Fault::WrongTag);
    EXPECT_EQ(write(kWriteBlock, pattern(4)), 0x8000000Cu);
    // None of this put the connection out of step.
    ASSERT_EQ(read(kReadBlock, 32, &reply), 0u);
    EXPECT_EQ(reply, pattern(4));
}

TEST_F(BulkOnlyTransportTest, NoAnswerEndsAtTheTimeout)
{
    ASSERT_NE(connect(), nullptr);
    m_device.addFault(BulkOnlyDevice::Fault::NoStatus);
    Bytes reply;
    EXPECT_EQ(read(kReadBlock, 16, &reply, direction(kReceiveOnly, 300)), 0x80000013u);
    m_device.addFault(BulkOnlyDevice::Fault::NoStatus);
    EXPECT_EQ(write(kWriteBlock, pattern(4), direction(kSendOnly, 300)), 0x80000003u);
}

TEST_F(BulkOnlyTransportTest, StalledWrappersAreClearedAndSentAgainUpToFiveTimes)
{
    ASSERT_NE(connect(), nullptr);
    m_device.setBlock(pattern(8));
    // The command wrapper stalls once, the status wrapper once: both cleared.
    m_bed->stall(0x01, 1);
    Bytes reply;
    ASSERT_EQ(read(kReadBlock, 8, &reply), 0u);
    EXPECT_EQ(reply, pattern(8));
    m_bed->stall(0x82, 1);
    ASSERT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}), 0u);
    EXPECT_EQ(m_bed->counters().stalls, 2u);

    // Five stalls of the command wrapper end the command before it reached the device.
    const size_t before = m_device.history().size();
    m_bed->stall(0x01, 5);
    EXPECT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}), 0x80000001u);
    EXPECT_EQ(m_device.history().size(), before);
    // Four are still cleared.
    m_bed->stall(0x01, 4);
    EXPECT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}), 0u);
    // Five stalls of the status wrapper: communication failure.
    m_bed->stall(0x82, 5);
    EXPECT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}), 0x80000003u);
    EXPECT_EQ(m_bed->counters().stalls, 16u);
}

// A device that ends the data stage with a stall: the halt is cleared, the
// status wrapper read, and the command's outcome is what it says; the
// connection stays in step.
TEST_F(BulkOnlyTransportTest, AStalledDataStageIsClearedAndTheStatusDecides)
{
    ASSERT_NE(connect(), nullptr);
    m_device.setBlock(pattern(48));
    struct Case {
        const char *name;
        bool reading;
        uint32_t rc;
        size_t delivered; // bytes of a read's reply
    };
    const Case cases[] = {
        // Nothing of the data stage arrived, and the residue says so: an empty reply.
        {"read", true, 0u, 0},
        // The device took none of the data and failed the command.
        {"write", false, 0x8000000Bu, 0},
    };
    unsigned stalls = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = m_device.history().size();
        m_bed->stallDataStage();
        Bytes reply{0xEE};
        if (c.reading) {
            EXPECT_EQ(read(kReadBlock, 48, &reply), c.rc);
            EXPECT_EQ(reply.size(), c.delivered);
            EXPECT_EQ(m_device.history().size(), before + 1);
        } else {
            EXPECT_EQ(write(kWriteBlock, pattern(16)), c.rc);
            EXPECT_EQ(m_device.history().size(), before); // the data never reached it
            EXPECT_EQ(m_device.block(), pattern(48));
        }
        EXPECT_EQ(m_bed->counters().stalls, ++stalls);
        // The halt was cleared: the next command runs whole.
        ASSERT_EQ(read(kReadBlock, 48, &reply), 0u);
        EXPECT_EQ(reply, pattern(48));
    }
}

// The storage driver holds the interface: the first command wrapper fails
// with an input/output error (busy), the transport claims the interface,
// detaching the driver, and sends the same wrapper once more; the driver gets
// the interface back at disconnect.
TEST(BulkOnlyKernelDriver, ABusyInterfaceIsClaimedAndTheCommandSentOnce)
{
    struct Case {
        const char *name;
        bool reading;
    };
    for (const Case &c : {Case{"write", false}, Case{"read", true}}) {
        SCOPED_TRACE(c.name);
        BulkOnlyDevice device;
        device.setBlock(pattern(24));
        fpsim::usb::TestbedOptions options = loaderOnTheBus();
        options.device.storageDriverBound = true;
        fpsim::usb::UsbTestbed bed(device, options);
        ASSERT_TRUE(bed.kernelDriverBound());
        void *handle = nullptr;
        ASSERT_EQ(MassStorage_Connect_Ex_Libusb(bed.path().c_str(), nullptr, &handle), 0u);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(bed.kernelDriverBound()); // connecting claims nothing

        _deviceContext context = direction(c.reading ? kReceiveOnly : kSendOnly);
        uint8_t reply[24] = {};
        uint64_t replyLength = sizeof reply;
        const Bytes req = c.reading ? request(kReadBlock) : request(kWriteBlock, pattern(24));
        EXPECT_EQ(MassStorage_SendCmd_Ex_Libusb(handle, &context, req.data(), req.size(), reply, &replyLength), 0u);
        if (c.reading) {
            EXPECT_EQ(Bytes(reply, reply + replyLength), pattern(24));
        }
        EXPECT_FALSE(bed.kernelDriverBound());
        EXPECT_EQ(bed.counters().claims, 1u);
        ASSERT_EQ(device.history().size(), 1u); // the command reached the device once

        EXPECT_EQ(MassStorage_DisConnect_Ex_Libusb(handle, nullptr), 0u);
        EXPECT_TRUE(bed.kernelDriverBound());
    }
}

TEST_F(BulkOnlyTransportTest, LunComesFromTheContextWhenItsFlagIsSet)
{
    ASSERT_NE(connect(), nullptr);
    _deviceContext context = direction(kSendOnly);
    context.lunGiven = 1;
    context.lun = 1;
    ASSERT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}, context), 0u);
    context.lun = 16; // beyond the wrapper's four bits
    EXPECT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}, context), 0x80000002u);
    context.lunGiven = 0;
    ASSERT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}, context), 0u);
    const auto history = m_device.history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].lun, 1u);
    EXPECT_EQ(history[1].lun, 0u);
}

TEST_F(BulkOnlyTransportTest, RequestsTheTransportRefuses)
{
    ASSERT_NE(connect(), nullptr);
    const Bytes req = request(kReadBlock);
    uint8_t buffer[16];
    uint64_t length = sizeof buffer;
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, nullptr, req.data(), req.size(), buffer, &length), 0x8000000Au);
    const _deviceContext both = direction(0);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, &both, req.data(), req.size(), buffer, &length), 0x8000000Au);
    const _deviceContext in = direction(kReceiveOnly);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, &in, req.data(), req.size(), nullptr, &length), 0x80000002u);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, &in, nullptr, 0, buffer, &length), 0x80000002u);
    // A read request carries no data; a request shorter than its block; blocks of 0 or 17 bytes.
    const Bytes withData = request(kReadBlock, {1});
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, &in, withData.data(), withData.size(), buffer, &length), 0x80000002u);
    const _deviceContext out = direction(kSendOnly);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, &out, req.data(), 2, buffer, &length), 0x80000002u);
    const Bytes empty = request({});
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, &out, empty.data(), empty.size(), buffer, &length), 0x80000002u);
    const Bytes tooLong = request(Bytes(17, 0));
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, &out, tooLong.data(), tooLong.size(), buffer, &length), 0x80000002u);
    EXPECT_TRUE(m_device.history().empty());
    EXPECT_EQ(MassStorage_SendCmd_Ex_Libusb(nullptr, &in, req.data(), req.size(), buffer, &length), 0x80000002u);
    EXPECT_EQ(MassStorage_Reset_Ex_Libusb(nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(MassStorage_DisConnect_Ex_Libusb(nullptr, nullptr), 0x80000002u);
}

TEST_F(BulkOnlyTransportTest, ConnectToAPathNoDeviceHasIsUnknown)
{
    void *handle = nullptr;
    EXPECT_EQ(MassStorage_Connect_Ex_Libusb("0001:0063:00", nullptr, &handle), 0x80000001u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(MassStorage_Connect_Ex_Libusb("", nullptr, &handle), 0x80000002u);
    EXPECT_EQ(MassStorage_Connect_Ex_Libusb(m_bed->path().c_str(), nullptr, nullptr), 0x80000002u);
}

TEST_F(BulkOnlyTransportTest, AnInterfaceAnotherProgramHoldsIsBusyUntilReleased)
{
    ASSERT_NE(connect(), nullptr);
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle *other = libusb_open_device_with_vid_pid(ctx, 0x706B, 0x807A);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);

    EXPECT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}), 0x80000015u);
    EXPECT_TRUE(m_device.history().empty());

    libusb_release_interface(other, 0);
    libusb_close(other);
    libusb_exit(ctx);
    EXPECT_EQ(write({BulkOnlyDevice::kTestUnitReady}, {}), 0u);
    ASSERT_EQ(m_device.history().size(), 1u);
}

TEST(BulkOnlyOtherDevices, TheVendorClassModuleIsNotABulkOnlyDevice)
{
    BulkOnlyDevice device;
    fpsim::usb::TestbedOptions options;
    options.device.vendorId = 0x706B;
    options.device.productId = 0x807A; // the loader's identifiers, but a vendor-class interface
    fpsim::usb::UsbTestbed bed(device, options);
    uint64_t length = 0, found = 0;
    ASSERT_EQ(MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb(nullptr, nullptr, &length, &found), 0u);
    EXPECT_EQ(found, 0u);
    void *handle = nullptr;
    EXPECT_EQ(MassStorage_Connect_Ex_Libusb(bed.path().c_str(), nullptr, &handle), 0x80000001u);
}

} // namespace
