// The registry and the vendor-class transport against the simulated module on
// a simulated USB bus: real libusb calls, nothing replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommMutex.h"
#include "DeviceIo.h"
#include "USBWBF.h"
#include "fpsim/SimModule.h"
#include "fpsim/Wire.h"
#include "fpsim/usb/UsbTestbed.h"
#include "../support/RegistryConnections.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using fpsim::Fault;
using fpsim::FaultKind;

constexpr uint32_t kModuleType = 117;

// Device-information request 0xA1 in its envelope, byte for byte.
const Bytes kInfoRequest = {0x56, 0x52, 0x51, 0x4C, 0xC0, 0x00, 0x0B, 0xEF, 0x01,
                            0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1, 0xB4, 0x83};

using test_support::msSince;

constexpr auto transportOf = test_support::transportOf<USB_WBF_DEVICE>;

// Reads dev->handle while holding the connection's own CommMutex lock, so the check does not race
// the idle closer, which the tests below see closing the handle in the background.
bool handleOpen(USB_WBF_DEVICE *dev)
{
    CommMutex::getInstance()->lock(dev->lock);
    const bool open = dev->handle != nullptr;
    CommMutex::getInstance()->unlock(dev->lock);
    return open;
}

// Waits (at most 5 s) until the connection's device handle is open or closed.
bool waitForHandle(USB_WBF_DEVICE *dev, bool open)
{
    // Polls every 20 ms and gives up once more than 5000 ms have passed since this start,
    // returning false so the caller's ASSERT fails instead of hanging.
    const auto start = Clock::now();
    while (handleOpen(dev) != open) {
        if (msSince(start) > 5000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Users of a path's lock, 0 when the path has none.
uint32_t lockUsers(const std::string &path)
{
    // Holds the static mutex that guards m_mutex_table, keyed by "USBWBF_Lock_" plus the path, so
    // the users count read here is consistent with concurrent connects and disconnects.
    std::lock_guard<std::mutex> guard(USB_WBF_DEVICE::m_static_mutex);
    auto found = USB_WBF_DEVICE::m_mutex_table.find("USBWBF_Lock_" + path);
    return found == USB_WBF_DEVICE::m_mutex_table.end() ? 0 : found->second.users;
}

// Each test gets a fresh simulated module on a fresh bus, and the registry connections are tracked
// so any the test leaves open are closed in TearDown.
class UsbTransportTest : public ::testing::Test
{
protected:
    void SetUp() override { m_bed = std::make_unique<fpsim::usb::UsbTestbed>(m_sim); }

    void TearDown() override
    {
        // Connections are closed before the bed is reset, so no device handle outlives the bus it
        // was opened on.
        m_connections.closeAll();
        m_bed.reset();
    }

    void *connect(const std::string &path)
    {
        void *handle = nullptr;
        // EXPECT rather than ASSERT, so a failed connect still returns the nullptr handle and the
        // caller's ASSERT_NE ends the test; the path is streamed into the failure message.
        EXPECT_EQ(m_connections.connect(kModuleType, path, &handle), 0u) << path;
        return handle;
    }

    void disconnect(void *handle) { m_connections.disconnect(handle); }

    // One send-then-receive exchange; the reply (when any) goes to *reply.
    static uint32_t exchange(void *handle, const _deviceContext *context, const Bytes &request, Bytes *reply)
    {
        // The 102400-byte buffer is the reply capacity; length goes in as that size and comes back
        // as the reply size. On a nonzero rc the reply is emptied by resizing to 0, and reply may
        // be nullptr when only rc matters.
        Bytes buffer(102400);
        uint64_t length = buffer.size();
        const uint32_t rc =
            DeviceIo_SendCmd_Ex(handle, context, request.data(), request.size(), buffer.data(), &length);
        buffer.resize(rc == 0 ? length : 0);
        if (reply != nullptr)
            *reply = buffer;
        return rc;
    }

    // A device-information reply is accepted when it parses with no wire error, carries status
    // 0x00 and has at least 38 data bytes.
    static void expectDeviceInfo(const Bytes &reply)
    {
        const fpsim::ModuleReply parsed = fpsim::parseModuleReply(reply);
        ASSERT_EQ(parsed.error, fpsim::WireError::None);
        EXPECT_EQ(parsed.status, 0x00);
        EXPECT_GE(parsed.data.size(), 38u);
    }

    // The context is zeroed first, so direction stays 0 (the combined send-and-receive exchange),
    // and timeoutGiven marks the timeout field as meant to be used.
    static _deviceContext withTimeout(uint64_t ms)
    {
        _deviceContext context{};
        context.timeoutGiven = 1;
        context.timeout = ms;
        return context;
    }

    // specialOp 8 starts the idle closer; specialParam points at the idle time in milliseconds, or
    // is nullptr, for which the tests expect the default of 300.
    static _deviceContext idleCloser(uint64_t *idleMs)
    {
        _deviceContext context{};
        context.specialOp = 8;
        context.specialParam = idleMs;
        return context;
    }

    // m_sim is declared before m_bed because SetUp builds the bed from it.
    fpsim::SimModule m_sim;
    std::unique_ptr<fpsim::usb::UsbTestbed> m_bed;
    test_support::RegistryConnections m_connections;
};

TEST_F(UsbTransportTest, EnumerationFindsTheModuleUnderItsDeviceType)
{
    EXPECT_EQ(m_bed->path(), "0001:0002:00");
    uint64_t count = 0;
    // With a null element array only the count is returned: one device on the bus.
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &count), 0u);
    EXPECT_EQ(count, 1u);

    _deviceEnumElement elements[4] = {};
    count = 4;
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(elements[0].type, kModuleType);
    EXPECT_STREQ(elements[0].path, "0001:0002:00");
}

TEST_F(UsbTransportTest, RowEnumeratorWritesPathsWithTheClosingNul)
{
    // Each path is written with its NUL, and the list ends with one more NUL: 12 path characters
    // plus 2 gives 14 bytes.
    const std::string expected("0001:0002:00\0\0", 14);
    char buffer[64];
    // Filling with 0x7F makes any byte the enumerator did not write stand out in the comparison.
    std::memset(buffer, 0x7F, sizeof buffer);
    uint64_t length = sizeof buffer, count = 0;
    ASSERT_EQ(USBWBF_EnumDevice_Common160_Ex(nullptr, buffer, &length, &count), 0u);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::string(buffer, length), expected);

    // Size query, and a buffer one byte short.
    length = 0;
    ASSERT_EQ(USBWBF_EnumDevice_Common160_Ex(nullptr, nullptr, &length, &count), 0u);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(count, 1u);
    length = expected.size() - 1;
    // A 13-byte buffer for a 14-byte result fails with 0x80000006, yet still reports the needed
    // length of 14 and the count of 1.
    EXPECT_EQ(USBWBF_EnumDevice_Common160_Ex(nullptr, buffer, &length, &count), 0x80000006u);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(count, 1u);

    // A row with other identifiers does not list the module.
    length = sizeof buffer;
    // This row's identifiers do not match the simulated module, so it reports count 0 and length 0
    // rather than an error.
    ASSERT_EQ(USBWBF_EnumDevice_Common96_Ex(nullptr, buffer, &length, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(UsbTransportTest, ConnectExchangeAndDisconnect)
{
    void *handle = connect(m_bed->path());
    ASSERT_NE(handle, nullptr);
    const USB_WBF_DEVICE *dev = transportOf(handle);
    EXPECT_EQ(dev->vendorId, 0x4B9D);
    EXPECT_EQ(dev->productId, 0x7410);
    EXPECT_EQ(dev->interfaceNumber, 0);
    // Bit 7 of a USB endpoint address marks IN, so 0x82 is IN endpoint 2 and 0x01 is OUT endpoint
    // 1.
    EXPECT_EQ(dev->bulkIn, 0x82);
    EXPECT_EQ(dev->bulkOut, 0x01);

    Bytes reply;
    ASSERT_EQ(exchange(handle, nullptr, kInfoRequest, &reply), 0u);
    expectDeviceInfo(reply);
    // The simulator's history shows exactly one command reached it: 0xA1, read in full.
    ASSERT_EQ(m_sim.history().size(), 1u);
    EXPECT_TRUE(m_sim.history()[0].readable);
    EXPECT_EQ(m_sim.history()[0].command, 0xA1);

    // The same exchange as a send-only and a receive-only call.
    _deviceContext context = withTimeout(2000);
    // Direction 1 only sends and direction 2 only receives; split this way, the reply must equal
    // the one from the combined exchange.
    context.direction = 1;
    ASSERT_EQ(
        DeviceIo_SendCmd_Ex(handle, &context, kInfoRequest.data(), kInfoRequest.size(), nullptr, nullptr),
        0u);
    context.direction = 2;
    Bytes buffer(102400);
    uint64_t length = buffer.size();
    ASSERT_EQ(DeviceIo_SendCmd_Ex(handle, &context, nullptr, 0, buffer.data(), &length), 0u);
    buffer.resize(length);
    EXPECT_EQ(buffer, reply);

    disconnect(handle);
    // After the only connection is gone the path's lock has no users left.
    EXPECT_EQ(lockUsers(m_bed->path()), 0u);
}

TEST_F(UsbTransportTest, ReplyLargerThanTheCallersBufferReportsItsSize)
{
    void *handle = connect(m_bed->path());
    ASSERT_NE(handle, nullptr);
    Bytes full;
    ASSERT_EQ(exchange(handle, nullptr, kInfoRequest, &full), 0u);

    _deviceContext context = withTimeout(2000);
    context.direction = 1;
    ASSERT_EQ(
        DeviceIo_SendCmd_Ex(handle, &context, kInfoRequest.data(), kInfoRequest.size(), nullptr, nullptr),
        0u);
    context.direction = 2;
    uint8_t small[8];
    uint64_t length = sizeof small;
    // An 8-byte buffer is too small for the reply, so the call fails with 0x80000006 and sets
    // length to the full reply size measured above.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &context, nullptr, 0, small, &length), 0x80000006u);
    EXPECT_EQ(length, full.size());
}

TEST_F(UsbTransportTest, ConnectToAPathNoDeviceHasIsUnknown)
{
    _deviceEnumElement element{};
    element.type = kModuleType;
    std::strcpy(element.path, "0001:0063:00");
    int sentinel = 0;
    void *handle = &sentinel;
    // Connecting to an address with no device fails with 0x80000001, overwrites the non-null
    // sentinel with nullptr and leaves no lock behind for that path.
    EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0x80000001u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lockUsers("0001:0063:00"), 0u);
}

TEST_F(UsbTransportTest, WithheldReplyTimesOutAtTheTimeoutAskedFor)
{
    void *handle = connect(m_bed->path());
    ASSERT_NE(handle, nullptr);
    // The simulator withholds its answer to command 0xA1 once.
    m_sim.addFault(Fault::onCommand(0xA1, FaultKind::NoReply));

    const _deviceContext context = withTimeout(400);
    const auto start = Clock::now();
    EXPECT_EQ(exchange(handle, &context, kInfoRequest, nullptr), 0x80000013u);
    const long waited = msSince(start);
    EXPECT_GE(waited, 400);
    // The upper bound separates the 400 ms asked for from the transport's own default wait.
    EXPECT_LT(waited, 20000); // not the default limit

    // The module is still there and answers the next request.
    Bytes reply;
    ASSERT_EQ(exchange(handle, &context, kInfoRequest, &reply), 0u);
    expectDeviceInfo(reply);
}

TEST_F(UsbTransportTest, UnplugDuringAnExchangeIsATransportFailure)
{
    void *handle = connect(m_bed->path());
    ASSERT_NE(handle, nullptr);
    m_sim.addFault(Fault::onCommand(0xA1, FaultKind::Unplug));

    // A timeout far beyond the test's patience: only the unplug can end the read.
    const _deviceContext context = withTimeout(60000);
    // The unplug ends the read with 0x80000003 long before the 60 s timeout, and once the device
    // is off the bus the same handle keeps failing the same way.
    EXPECT_EQ(exchange(handle, &context, kInfoRequest, nullptr), 0x80000003u);
    EXPECT_TRUE(m_bed->waitForPresence(false, 2000));
    EXPECT_EQ(exchange(handle, &context, kInfoRequest, nullptr), 0x80000003u);
    disconnect(handle);

    // Back on the bus at a new address, the module is found and works again.
    m_sim.replug();
    m_bed->plug();
    ASSERT_TRUE(m_bed->waitForPresence(true, 2000));
    // Replugged, the device takes bus address 0003, so its path changes and a new connection is
    // needed.
    EXPECT_EQ(m_bed->path(), "0001:0003:00");
    void *again = connect(m_bed->path());
    ASSERT_NE(again, nullptr);
    Bytes reply;
    ASSERT_EQ(exchange(again, &context, kInfoRequest, &reply), 0u);
    expectDeviceInfo(reply);
}

TEST_F(UsbTransportTest, TwoConnectionsToOnePathShareOneLock)
{
    const std::string path = m_bed->path();
    void *first = connect(path);
    void *second = connect(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(transportOf(first)->lock, nullptr);
    // Both connections to one path hold the same lock pointer, counted as two users.
    EXPECT_EQ(transportOf(first)->lock, transportOf(second)->lock);
    EXPECT_EQ(lockUsers(path), 2u);

    // Holding the lock through the second connection holds up the first's
    // exchange until it is released.
    void *shared = transportOf(second)->lock;
    // The test thread takes the shared lock itself, so the worker's exchange through the first
    // connection must wait for it.
    ASSERT_EQ(CommMutex::getInstance()->lock(shared), UtilRet::OK);
    const uint64_t before = m_sim.exchanges();
    // Initialised to a nonzero value so that a worker which never finished cannot pass the check
    // below.
    uint32_t rc = 1;
    Bytes reply;
    std::thread worker([&] { rc = exchange(first, nullptr, kInfoRequest, &reply); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms the simulator has seen no new exchange, showing the worker is blocked on the
    // lock rather than on the device.
    EXPECT_EQ(m_sim.exchanges(), before);
    ASSERT_EQ(CommMutex::getInstance()->unlock(shared), UtilRet::OK);
    worker.join();
    ASSERT_EQ(rc, 0u);
    expectDeviceInfo(reply);

    // Closing the first leaves the second with a working lock.
    disconnect(first);
    // Disconnecting one connection drops the users to 1 and leaves the lock usable by the other.
    EXPECT_EQ(lockUsers(path), 1u);
    ASSERT_EQ(exchange(second, nullptr, kInfoRequest, &reply), 0u);
    expectDeviceInfo(reply);
    disconnect(second);
    EXPECT_EQ(lockUsers(path), 0u);
}

TEST_F(UsbTransportTest, IdleCloserClosesAnIdleHandleAndTheNextExchangeReopensIt)
{
    void *handle = connect(m_bed->path());
    ASSERT_NE(handle, nullptr);
    USB_WBF_DEVICE *dev = transportOf(handle);

    // Starting the closer moves no bytes.
    const uint64_t exchangesBefore = m_sim.exchanges();
    const unsigned requestsBefore = m_bed->counters().requests;
    uint64_t idleMs = 300;
    _deviceContext context = idleCloser(&idleMs);
    // An empty request carrying the idle-closer context succeeds without touching the bus: the
    // simulator's exchanges and the bed's request counter are unchanged.
    ASSERT_EQ(exchange(handle, &context, {}, nullptr), 0u);
    EXPECT_EQ(m_sim.exchanges(), exchangesBefore);
    EXPECT_EQ(m_bed->counters().requests, requestsBefore);
    EXPECT_EQ(dev->idleTime, 300u);
    // A second request keeps the closer and its idle time.
    uint64_t other = 5000;
    context = idleCloser(&other);
    ASSERT_EQ(exchange(handle, &context, {}, nullptr), 0u);
    // A closer is already running, so the new 5000 ms request leaves idleTime at 300.
    EXPECT_EQ(dev->idleTime, 300u);

    ASSERT_TRUE(waitForHandle(dev, false));
    const unsigned opensBefore = m_bed->counters().opens;
    Bytes reply;
    ASSERT_EQ(exchange(handle, nullptr, kInfoRequest, &reply), 0u);
    expectDeviceInfo(reply);
    // The idle closer closed the handle, and the next exchange reopened it exactly once before
    // sending.
    EXPECT_EQ(m_bed->counters().opens, opensBefore + 1);

    // And again: closed once more when idle, reopened by the next exchange.
    ASSERT_TRUE(waitForHandle(dev, false));
    ASSERT_EQ(exchange(handle, nullptr, kInfoRequest, &reply), 0u);
    expectDeviceInfo(reply);
}

TEST_F(UsbTransportTest, IdleCloserWithoutParameterUsesItsDefault)
{
    void *handle = connect(m_bed->path());
    ASSERT_NE(handle, nullptr);
    _deviceContext context = idleCloser(nullptr);
    ASSERT_EQ(exchange(handle, &context, {}, nullptr), 0u);
    EXPECT_EQ(transportOf(handle)->idleTime, 300u);
}

TEST_F(UsbTransportTest, ExchangeOnAClosedHandleThatCannotReopenIsAConnectionFailure)
{
    void *handle = connect(m_bed->path());
    ASSERT_NE(handle, nullptr);
    USB_WBF_DEVICE *dev = transportOf(handle);
    uint64_t idleMs = 200;
    const _deviceContext context = idleCloser(&idleMs);
    ASSERT_EQ(exchange(handle, &context, {}, nullptr), 0u);
    ASSERT_TRUE(waitForHandle(dev, false));

    // The handle is already closed by the idle closer, so with the device unplugged the reopen
    // fails: 0x80000008, the handle stays closed, and a second try fails the same way.
    m_bed->unplug();
    ASSERT_TRUE(m_bed->waitForPresence(false, 2000));
    EXPECT_EQ(exchange(handle, nullptr, kInfoRequest, nullptr), 0x80000008u);
    EXPECT_FALSE(handleOpen(dev));
    EXPECT_EQ(exchange(handle, nullptr, kInfoRequest, nullptr), 0x80000008u);
}

} // namespace
