// The registry and the CCID transport against the simulated card reader on a
// simulated USB bus: real libusb calls, nothing replaced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CCID.h"
#include "DeviceIo.h"
#include "fpsim/CcidReader.h"
#include "fpsim/usb/UsbTestbed.h"
#include "../support/RegistryConnections.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using fpsim::CcidFault;
using fpsim::CcidReader;

// These are the registry types the reader should appear under. 13 is for the fixture's reader at
// 04E6:5720, and 52 is for the loader identifiers 0925:9026.
constexpr uint32_t kReaderType = 13;
constexpr uint32_t kLoaderType = 52;
// This is an ISO 7816 SELECT header with a zero last byte. The simulated reader answers it with
// status 90 00 unless a fault or a handler says otherwise.
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x00};

using test_support::msSince;

// Reaches the USB_CCID_DEVICE behind a registry handle. Tests use it to read the transport's
// endpoints, buffer length, thread and running flag directly.
constexpr auto transportOf = test_support::transportOf<USB_CCID_DEVICE>;

// Sends standard output to a file for as long as it lives, so that what the
// slot-change thread prints can be read while it runs.
class StdoutCapture
{
public:
    // Flushing first keeps output that is already buffered out of the file. mkstemp creates the
    // file and fills in the XXXXXX, and descriptor 1 is saved in m_saved. dup2 then points
    // descriptor 1 at the file, so later writes to stdout from any thread land there.
    StdoutCapture()
    {
        std::fflush(stdout);
        char name[] = "/tmp/ccid_stdout_XXXXXX";
        m_fd = mkstemp(name);
        m_name = name;
        m_saved = dup(STDOUT_FILENO);
        dup2(m_fd, STDOUT_FILENO);
    }
    // The final flush pushes what was printed during the capture into the file. Only then is
    // descriptor 1 pointed back at the saved one. Both extra descriptors are closed and the file
    // is removed.
    ~StdoutCapture()
    {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        close(m_fd);
        unlink(m_name.c_str());
    }
    // Each call flushes stdout and reopens the file from the start. It therefore returns
    // everything printed since the capture began, or an empty string if the file cannot be opened.
    std::string text() const
    {
        std::fflush(stdout);
        std::string out;
        FILE *f = std::fopen(m_name.c_str(), "r");
        if (f == nullptr)
            return out;
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }
    // Waits (at most 3 s) until the output holds `expected`.
    bool waitFor(const std::string &expected) const
    {
        // Polls every 20 ms and gives up once more than 3000 ms have passed since the first check.
        const auto start = Clock::now();
        while (text().find(expected) == std::string::npos) {
            if (msSince(start) > 3000)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_name;
};

// Builds options for a CCID-class device with the given vendor and product. Every other option
// keeps its default.
fpsim::usb::TestbedOptions readerOn(uint16_t vendor, uint16_t product)
{
    fpsim::usb::TestbedOptions options;
    options.device.kind = fpsim::usb::InterfaceKind::Ccid;
    options.device.vendorId = vendor;
    options.device.productId = product;
    return options;
}

class CcidTransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test starts with a fresh reader at 04E6:5720. Tests that need other identifiers or
        // endpoints build their own testbed.
        m_bed = std::make_unique<fpsim::usb::UsbTestbed>(m_reader, readerOn(0x04E6, 0x5720));
    }

    void TearDown() override
    {
        // Connections still open are closed through the registry while the simulated reader is
        // still attached. Only after that is the bed torn down.
        m_connections.closeAll();
        m_bed.reset();
    }

    // Builds "0001:", the bus address as four hex digits, then ":00:", and appends text. With
    // address 2 it gives "0001:0002:00:Simulated CCID Reader".
    std::string readerPath(const std::string &text = "Simulated CCID Reader") const
    {
        char path[64];
        std::snprintf(path, sizeof path, "0001:%04x:00:", m_bed->address());
        return path + text;
    }

    uint32_t connect(const std::string &path, void **handle)
    {
        // Connections go through m_connections, whose closeAll in TearDown closes whatever a test
        // leaves open.
        return m_connections.connect(kReaderType, path, handle);
    }

    void *connect()
    {
        // EXPECT_EQ is used instead of ASSERT_EQ because a fatal assertion cannot be used in a
        // function that returns a value. A failed connect returns null, which every caller asserts
        // against.
        void *handle = nullptr;
        EXPECT_EQ(connect(readerPath(), &handle), 0u);
        return handle;
    }

    void disconnect(void *handle) { m_connections.disconnect(handle); }

    static uint32_t exchange(void *handle, const Bytes &request, Bytes *reply,
                             const _deviceContext *context = nullptr)
    {
        // The length goes in as the 1024-byte capacity and comes back as the reply size. On a
        // non-zero return the reply is emptied. reply may be null when only the return code
        // matters.
        Bytes buffer(1024);
        uint64_t length = buffer.size();
        const uint32_t rc =
            DeviceIo_SendCmd_Ex(handle, context, request.data(), request.size(), buffer.data(), &length);
        buffer.resize(rc == 0 ? length : 0);
        if (reply != nullptr)
            *reply = buffer;
        return rc;
    }

    CcidReader m_reader;
    std::unique_ptr<fpsim::usb::UsbTestbed> m_bed;
    test_support::RegistryConnections m_connections;
};

TEST_F(CcidTransportTest, EnumeratesTheReaderWithItsInterfaceString)
{
    // count goes in as the capacity of 16 and comes back as the number of devices found. Only the
    // one simulated reader is on the bus.
    std::vector<_deviceEnumElement> elements(16);
    uint64_t count = elements.size();
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(elements[0].type, kReaderType);
    EXPECT_EQ(std::string(elements[0].path), readerPath());
}

// This test is built outside the fixture because it needs the loader identifiers 0925:9026 and an
// empty interface string.
TEST(CcidLoaderRow, LoaderIdentifiersGiveTheLoaderType)
{
    CcidReader reader;
    auto options = readerOn(0x0925, 0x9026);
    options.device.interfaceString = "";
    fpsim::usb::UsbTestbed bed(reader, options);
    _deviceEnumElement element{};
    uint64_t count = 1;
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, &element, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(element.type, kLoaderType);
    // An empty interface string leaves the fourth field empty.
    EXPECT_EQ(std::string(element.path), "0001:0002:00:");
}

TEST_F(CcidTransportTest, ResetGivesTheAtrAndAnApduGetsItsStatusWord)
{
    void *handle = connect();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(std::string(transportOf(handle)->interfaceString), "Simulated CCID Reader");
    EXPECT_EQ(transportOf(handle)->classDescriptor[0], 54);
    EXPECT_EQ(transportOf(handle)->classDescriptor[1], 0x21);
    EXPECT_EQ(transportOf(handle)->interruptIn, 0x83);

    // The 16-byte ATR the simulated reader gives on reset.
    const Bytes atr = {0x3B, 0x8C, 0x80, 0x01, 0x50, 0x4B, 0x9D, 0x74,
                       0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B};
    uint64_t length = 0;
    // This is a size query. With no buffer, the call succeeds and only sets length to 16. A 4-byte
    // buffer returns 0x80000006, with length again set to the 16 needed. A 64-byte buffer receives
    // the ATR, with length trimmed to 16.
    ASSERT_EQ(DeviceIo_Reset_Ex(handle, nullptr, nullptr, &length), 0u);
    EXPECT_EQ(length, atr.size());
    Bytes small(4);
    length = small.size();
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, nullptr, small.data(), &length), 0x80000006u);
    EXPECT_EQ(length, atr.size());
    Bytes buffer(64);
    length = buffer.size();
    ASSERT_EQ(DeviceIo_Reset_Ex(handle, nullptr, buffer.data(), &length), 0u);
    buffer.resize(length);
    EXPECT_EQ(buffer, atr);

    Bytes reply;
    ASSERT_EQ(exchange(handle, kSelect, &reply), 0u);
    EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
    disconnect(handle);

    // Every message counted from 0, the power-off last.
    const auto seen = m_reader.history();
    // Five messages arrive in order. First come three CCID power-ons (0x62), one per reset,
    // including the sizing call and the too-small one. Then comes one transfer block (0x6F)
    // carrying the SELECT, and finally the power-off (0x63) sent at disconnect. Each uses slot 0,
    // and each sequence number equals its index, so connecting sent no message of its own.
    ASSERT_EQ(seen.size(), 5u);
    const uint8_t types[] = {0x62, 0x62, 0x62, 0x6F, 0x63};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].type, types[i]) << i;
        EXPECT_EQ(seen[i].sequence, i) << i;
        EXPECT_EQ(seen[i].slot, 0) << i;
    }
    EXPECT_EQ(seen[3].data, kSelect);
}

TEST_F(CcidTransportTest, OnlyTheFirstThreeFieldsOfAPathNameTheReader)
{
    // Only the first three fields are matched, so a path whose fourth field differs still
    // connects. A path with too few fields returns 0x80000010 and clears the handle. An unknown
    // address (0063) or interface (01) returns 0x80000001. The first handle is overwritten here
    // and stays open until TearDown's closeAll.
    void *handle = nullptr;
    EXPECT_EQ(connect(readerPath("Some other text"), &handle), 0u);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(connect("0001:0002", &handle), 0x80000010u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(connect("0001:0063:00:", &handle), 0x80000001u);
    EXPECT_EQ(connect("0001:0002:01:", &handle), 0x80000001u);
}

TEST_F(CcidTransportTest, MalformedRepliesGiveTheirCodesAndTheNextExchangeWorks)
{
    void *handle = connect();
    ASSERT_NE(handle, nullptr);
    // Each fault spoils a single exchange, which must return the listed code. The exchange right
    // after must succeed, so a bad reply does not leave the transport out of step. A time
    // extension is not an error: the exchange succeeds with the real reply.
    const struct {
        CcidFault fault;
        uint32_t code;
    } cases[] = {
        {CcidFault::ShortReply, 0x8000000C},    {CcidFault::WrongType, 0x8000000C},
        {CcidFault::WrongSequence, 0x8000000C}, {CcidFault::WrongSlot, 0x8000000C},
        {CcidFault::LengthBeyond, 0x8000000C},  {CcidFault::ErrorByte, 0x80000018},
        {CcidFault::TimeExtension, 0},
    };
    for (const auto &c : cases) {
        m_reader.addFault(c.fault);
        Bytes reply;
        EXPECT_EQ(exchange(handle, kSelect, &reply), c.code) << static_cast<int>(c.fault);
        if (c.code == 0) {
            EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
        }
        ASSERT_EQ(exchange(handle, kSelect, &reply), 0u) << static_cast<int>(c.fault);
        EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
    }

    // A reply larger than the caller's buffer: the size needed.
    m_reader.setApduHandler([](const Bytes &) { return Bytes(300, 0x5A); });
    // From here on, every APDU gets 300 bytes back. With 100 bytes of room, the call returns
    // 0x80000006 and sets length to the 300 needed, just as the reset does for the ATR.
    Bytes buffer(100);
    uint64_t length = buffer.size();
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, nullptr, kSelect.data(), kSelect.size(), buffer.data(), &length),
              0x80000006u);
    EXPECT_EQ(length, 300u);
}

TEST_F(CcidTransportTest, WithheldReplyTimesOutAndSpecialOperationsAreRefused)
{
    void *handle = connect();
    ASSERT_NE(handle, nullptr);
    // The withheld reply must end with 0x80000013 after the 200 ms the context asks for, well
    // inside the 5 s bound, rather than blocking.
    m_reader.addFault(CcidFault::NoReply);
    _deviceContext context{};
    context.timeoutGiven = 1;
    context.timeout = 200;
    const auto start = Clock::now();
    EXPECT_EQ(exchange(handle, kSelect, nullptr, &context), 0x80000013u);
    EXPECT_LT(msSince(start), 5000);

    // specialOp 8 is refused with 0x8000000A. A null request of zero length is refused with
    // 0x80000002.
    context.specialOp = 8;
    EXPECT_EQ(exchange(handle, kSelect, nullptr, &context), 0x8000000Au);
    uint64_t length = 0;
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, nullptr, nullptr, 0, nullptr, &length), 0x80000002u);
}

TEST_F(CcidTransportTest, SequenceNumberWrapsAfter256Messages)
{
    void *handle = connect();
    ASSERT_NE(handle, nullptr);
    // Connecting adds no message, so the history holds exactly these 257 exchanges. The one-byte
    // sequence field reaches 255 on the 256th message and wraps to 0 on the 257th.
    for (int i = 0; i < 257; ++i)
        ASSERT_EQ(exchange(handle, kSelect, nullptr), 0u) << i;
    const auto seen = m_reader.history();
    ASSERT_EQ(seen.size(), 257u);
    EXPECT_EQ(seen[255].sequence, 255);
    EXPECT_EQ(seen[256].sequence, 0);
}

TEST_F(CcidTransportTest, SlotChangesArePrinted)
{
    // The capture starts before connect, so anything the slot-change thread prints from its first
    // moment goes to the file.
    StdoutCapture capture;
    void *handle = connect();
    ASSERT_NE(handle, nullptr);
    m_bed->sendInterrupt(CcidReader::slotChange(false));
    EXPECT_TRUE(capture.waitFor("slot 0 disconnected\n")) << capture.text();
    // These are raw CCID NotifySlotChange messages (0x50). 0x0C sets slot 1's present and changed
    // bits, so slot 1 is reported connected. 0x00 changes nothing, and the exact text checked
    // below shows it printed no line.
    m_bed->sendInterrupt({0x50, 0x0C});
    EXPECT_TRUE(capture.waitFor("slot 1 connected\n")) << capture.text();
    m_bed->sendInterrupt({0x50, 0x00});
    m_bed->sendInterrupt(CcidReader::slotChange(true));
    EXPECT_TRUE(capture.waitFor("slot 0 connected\n")) << capture.text();
    EXPECT_EQ(capture.text(), "slot 0 disconnected\nslot 1 connected\nslot 0 connected\n");
    // Exchanges go on beside the thread.
    EXPECT_EQ(exchange(handle, kSelect, nullptr), 0u);
}

TEST_F(CcidTransportTest, UnpluggingEndsTheThreadAndDisconnectStillSucceeds)
{
    // The interrupt thread is running after connect. After an unplug it must clear running within
    // 3 s, and exchanges must fail. Disconnect must still finish within 2 s.
    void *handle = connect();
    ASSERT_NE(handle, nullptr);
    USB_CCID_DEVICE *dev = transportOf(handle);
    EXPECT_EQ(dev->running, 1);
    m_bed->unplug();
    const auto start = Clock::now();
    while (dev->running != 0 && msSince(start) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dev->running, 0);
    EXPECT_NE(exchange(handle, kSelect, nullptr), 0u);
    const auto closing = Clock::now();
    disconnect(handle);
    EXPECT_LT(msSince(closing), 2000);
}

TEST_F(CcidTransportTest, DisconnectRightAfterConnectStopsTheThread)
{
    // Runs five back-to-back connect and disconnect cycles. Each disconnect must stop the thread
    // it has just started within 2 s.
    for (int i = 0; i < 5; ++i) {
        void *handle = connect();
        ASSERT_NE(handle, nullptr);
        const auto closing = Clock::now();
        disconnect(handle);
        EXPECT_LT(msSince(closing), 2000) << i;
    }
}

TEST_F(CcidTransportTest, SlotStatusIsAnsweredWithASlotStatusMessage)
{
    void *handle = connect();
    ASSERT_NE(handle, nullptr);
    // A GetSlotStatus (0x65) is answered by a slot status message, and its 10 bytes, the CCID
    // header alone, end up in bufferLength. With a WrongType fault, the second request returns
    // 0x8000000C. Its sequence number is 1, so the counter moved on after the first.
    EXPECT_EQ(CCID_Inner_GetSlotStatus(transportOf(handle), nullptr), 0u);
    EXPECT_EQ(transportOf(handle)->bufferLength, 10u);
    m_reader.addFault(CcidFault::WrongType);
    EXPECT_EQ(CCID_Inner_GetSlotStatus(transportOf(handle), nullptr), 0x8000000Cu);
    const auto seen = m_reader.history();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, 0x65);
    EXPECT_EQ(seen[1].sequence, 1);
}

TEST_F(CcidTransportTest, ResetWithoutACardFails)
{
    // With no card present, the reset returns 0x80000018, the same code an error byte in a reply
    // gives.
    m_reader.setCardPresent(false);
    void *handle = connect();
    ASSERT_NE(handle, nullptr);
    uint64_t length = 0;
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, nullptr, nullptr, &length), 0x80000018u);
}

} // namespace

namespace
{

TEST(CcidWithoutInterrupt, ReaderWithoutInterruptEndpointConnectsWithoutAThread)
{
    // This test is built outside the fixture so it can turn off the interrupt IN endpoint. The
    // connection then records no endpoint and starts no thread, yet exchanges still work. It is
    // not opened through m_connections, so it is disconnected here explicitly.
    CcidReader reader;
    auto options = readerOn(0x23A4, 0x020B);
    options.device.interruptInEndpoint = 0;
    fpsim::usb::UsbTestbed bed(reader, options);
    _deviceEnumElement element{};
    uint64_t count = 1;
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, &element, &count), 0u);
    ASSERT_EQ(count, 1u);
    void *handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0u);
    USB_CCID_DEVICE *dev = transportOf(handle);
    EXPECT_EQ(dev->interruptIn, 0);
    EXPECT_EQ(dev->thread, nullptr);
    Bytes reply(16);
    uint64_t length = reply.size();
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, nullptr, kSelect.data(), kSelect.size(), reply.data(), &length),
              0u);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
}

} // namespace
