// The HID rows, the HID transport and the HID key protocol against a
// simulated HID key on a simulated USB bus: real libusb calls, nothing
// replaced. The test splits frames into reports itself, the way the HID
// transport classes will.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CmdProtocal_HIDKey.h"
#include "DeviceIo.h"
#include "Hid.h"
#include "fpsim/HidKeyModule.h"
#include "fpsim/usb/UsbTestbed.h"
#include "../support/RegistryConnections.h"

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSharedProduct = 0x0F22; // listed under types 46 and 90
// The size of every HID report. reportsOf pads each report to this size, and exchange accepts only
// full-size ones.
constexpr size_t kReport = 64;
// The four bytes that open every report in both directions.
const Bytes kTag = {'V', 'R', 'Q', 'L'};

// Describes a HID-class device at 5D3B:0F22. kernelDriver starts it with a kernel driver bound to
// the interface, and outTimesOut makes its OUT reports time out.
fpsim::usb::TestbedOptions hidKey(bool kernelDriver = false, bool outTimesOut = false)
{
    fpsim::usb::TestbedOptions o;
    o.device.kind = fpsim::usb::InterfaceKind::Hid;
    o.device.vendorId = 0x5D3B;
    o.device.productId = kSharedProduct;
    o.device.hid.kernelDriverBound = kernelDriver;
    o.device.hid.outReportsTimeOut = outTimesOut;
    return o;
}

// A message in 64-byte reports: tag, C0, length, data; then tag, sequence, data.
std::vector<Bytes> reportsOf(const Bytes &message)
{
    // The first report has 7 header bytes (the tag, C0 and a two-byte big-endian length) and room
    // for 57 data bytes. Each later report has 5 header bytes (the tag and a sequence counted from
    // 0) and room for 59. A 70-byte message gives a first report with 57 data bytes and a second
    // with sequence 0 and 13. The do-while gives an empty message one report with length 0.
    std::vector<Bytes> reports;
    size_t at = 0;
    uint8_t seq = 0;
    do {
        Bytes r(kTag);
        if (reports.empty()) {
            r.insert(r.end(),
                     {0xC0, static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())});
        } else {
            r.push_back(seq++);
        }
        const size_t take = std::min(kReport - r.size(), message.size() - at);
        r.insert(r.end(), message.begin() + static_cast<long>(at),
                 message.begin() + static_cast<long>(at + take));
        at += take;
        r.resize(kReport, 0x00);
        reports.push_back(r);
    } while (at < message.size());
    return reports;
}

_deviceContext direction(uint32_t d, uint64_t timeoutMs = 0)
{
    // Direction 1 writes and direction 2 reads, as send and receive use them. A zero timeout
    // leaves timeoutGiven clear.
    _deviceContext c{};
    c.direction = d;
    c.timeoutGiven = timeoutMs != 0;
    c.timeout = timeoutMs;
    return c;
}

class HidTransportTest : public ::testing::Test
{
protected:
    void start(bool kernelDriver = false, bool outTimesOut = false)
    {
        // Each test calls this instead of SetUp, so it chooses the kernel-driver and OUT-timeout
        // behaviour before the bed exists.
        m_bed = std::make_unique<fpsim::usb::UsbTestbed>(m_sim, hidKey(kernelDriver, outTimesOut));
    }

    void TearDown() override
    {
        m_connections.closeAll();
        m_bed.reset();
    }

    void *connect(uint32_t type, uint32_t expected = 0)
    {
        void *handle = nullptr;
        EXPECT_EQ(m_connections.connect(type, m_bed->path(), &handle), expected);
        return handle;
    }

    void disconnect(void *handle) { m_connections.disconnect(handle); }

    // Writes one report and passes no reply buffer.
    static uint32_t send(void *handle, const Bytes &report, uint64_t timeoutMs = 0)
    {
        const _deviceContext c = direction(1, timeoutMs);
        return DeviceIo_SendCmd_Ex(handle, &c, report.data(), report.size(), nullptr, nullptr);
    }

    // capacity sizes both the buffer and the length passed in. The report is trimmed to the length
    // read, or emptied on failure.
    static uint32_t receive(void *handle, Bytes &report, uint64_t capacity = kReport, uint64_t timeoutMs = 0)
    {
        const _deviceContext c = direction(2, timeoutMs);
        report.assign(capacity, 0);
        uint64_t length = capacity;
        const uint32_t rc = DeviceIo_SendCmd_Ex(handle, &c, nullptr, 0, report.data(), &length);
        report.resize(rc == 0 ? length : 0);
        return rc;
    }

    // Writes a message report by report and reads the reply message back.
    Bytes exchange(void *handle, const Bytes &message)
    {
        for (const Bytes &r : reportsOf(message))
            EXPECT_EQ(send(handle, r), 0u);
        Bytes report;
        EXPECT_EQ(receive(handle, report), 0u);
        // A short first report, or one without the tag, ends the exchange with an empty reply.
        if (report.size() != kReport || !std::equal(kTag.begin(), kTag.end(), report.begin()))
            return {};
        // The reply length is big-endian in bytes 5 and 6. The first report carries up to 57 bytes
        // from offset 7, and each continuation carries up to 59 from offset 5. A 102-byte reply
        // therefore arrives as 57 bytes, then 45.
        const size_t total = static_cast<size_t>(report[5] << 8 | report[6]);
        Bytes reply(report.begin() + 7, report.begin() + 7 + static_cast<long>(std::min(total, kReport - 7)));
        while (reply.size() < total) {
            EXPECT_EQ(receive(handle, report), 0u);
            if (report.size() != kReport)
                return {};
            const size_t take = std::min(total - reply.size(), kReport - 5);
            reply.insert(reply.end(), report.begin() + 5, report.begin() + 5 + static_cast<long>(take));
        }
        return reply;
    }

    fpsim::HidKeyModule m_sim;
    std::unique_ptr<fpsim::usb::UsbTestbed> m_bed;
    test_support::RegistryConnections m_connections;
};

TEST_F(HidTransportTest, SharedProductIsListedUnderBothItsTypesWithOnePath)
{
    start();
    _deviceEnumElement elements[8] = {};
    uint64_t count = 8;
    // The same device is listed twice, once under type 46 and once under type 90, with one path
    // for both.
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(elements[0].type, 46u); // slot order
    EXPECT_EQ(elements[1].type, 90u);
    EXPECT_STREQ(elements[0].path, m_bed->path().c_str());
    EXPECT_STREQ(elements[1].path, m_bed->path().c_str());

    // The row enumerator's buffer: the path, its NUL and the closing NUL.
    char buffer[32];
    uint64_t length = sizeof buffer, n = 0;
    // The loader row's enumerator finds the device and the other row's finds none. The returned
    // length covers the path and both NULs.
    ASSERT_EQ(Hid_EnumDevice_VQ430Loader_Ex(nullptr, buffer, &length, &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(std::string(buffer, length), m_bed->path() + std::string("\0\0", 2));
    length = sizeof buffer;
    ASSERT_EQ(Hid_EnumDevice_VQ430_Ex(nullptr, buffer, &length, &n), 0u);
    EXPECT_EQ(n, 0u);
}

TEST_F(HidTransportTest, ConnectionFindsTheInterruptEndpoints)
{
    start();
    // Connecting records the device's identifiers, the interrupt endpoints 0x81 and 0x02, and the
    // path. kernelDriverMark is 255 until a claim; later tests see it become 0 once a claim
    // detaches the kernel driver.
    void *handle = connect(46);
    ASSERT_NE(handle, nullptr);
    const auto *dev = test_support::transportOf<USB_HID_DEVICE>(handle);
    EXPECT_EQ(dev->vendorId, 0x5D3B);
    EXPECT_EQ(dev->productId, kSharedProduct);
    EXPECT_EQ(dev->interruptIn, 0x81);
    EXPECT_EQ(dev->interruptOut, 0x02);
    EXPECT_EQ(dev->kernelDriverMark, 255);
    EXPECT_STREQ(dev->path, m_bed->path().c_str());
    // The interface is not claimed at connect.
    EXPECT_EQ(m_bed->counters().claims, 0u);

    // An address with no device on the bus is refused with 0x80000001.
    _deviceEnumElement gone{};
    gone.type = 46;
    std::strcpy(gone.path, "0001:007e:00");
    void *none = nullptr;
    EXPECT_EQ(DeviceIo_Connect_Ex(&gone, nullptr, &none), 0x80000001u);
}

TEST_F(HidTransportTest, ModuleFrameTravelsReportByReport)
{
    start();
    const Bytes data(70, 0x3C); // the reply needs a continuation report
    m_sim.setCommandReply(0xA7, 0x00, data);
    void *handle = connect(90);
    ASSERT_NE(handle, nullptr);

    // The protocol wraps the 0xA7 module command into a frame. The test splits that frame into
    // reports and sends them itself.
    CmdProtocal_HIDKey protocol;
    CmdSet_SModule request;
    const Bytes arg = {0x01, 0x02};
    request.compose(0xA7, arg.data(), arg.size());
    Bytes frame(64);
    uint64_t frameLength = frame.size();
    ASSERT_EQ(protocol.wrapCmd(nullptr, nullptr, &request, frame.data(), &frameLength), CosRet::OK);
    frame.resize(frameLength);

    // The first report, byte for byte.
    const Bytes first = reportsOf(frame)[0];
    // The expected bytes are the tag, C0 and length 0x000D (a 13-byte frame), then the frame's
    // first 11 bytes, ending with the command 0xA7 and its two arguments.
    const Bytes head = {'V',  'R',  'Q',  'L',  0xC0, 0x00, 0x0D, 0xEF, 0x01,
                        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0xA7, 0x01, 0x02};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), first.begin()));

    // The simulator must see exactly one message, equal to the frame, so the reports were put back
    // together in order. The reassembled reply must unwrap to status 0 and the 70 configured
    // bytes.
    const Bytes reply = exchange(handle, frame);
    ASSERT_EQ(m_sim.messages().size(), 1u);
    EXPECT_EQ(m_sim.messages().front(), frame);
    CmdSet_SModule in;
    in.resetInData();
    ASSERT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &in), CosRet::OK);
    EXPECT_EQ(in.m_status, 0x00);
    EXPECT_EQ(Bytes(in.m_inData, in.m_inData + in.m_inDataLen), data);
}

TEST_F(HidTransportTest, ApduInOneSendThenReceiveExchange)
{
    start();
    m_sim.setApduReply(0x84, 0x9000, {1, 2, 3, 4, 5, 6, 7, 8});
    void *handle = connect(46);
    ASSERT_NE(handle, nullptr);
    CmdProtocal_HIDKey protocol;
    CmdSet_UKey apdu;
    // The 5-byte APDU fits in one report. With no context, a single DeviceIo_SendCmd_Ex call
    // writes it and reads back one 64-byte report.
    apdu.compose(0x00, 0x84, 0x00, 0x00, 8);
    Bytes frame(16);
    uint64_t frameLength = frame.size();
    ASSERT_EQ(protocol.wrapCmd(nullptr, nullptr, &apdu, frame.data(), &frameLength), CosRet::OK);
    frame.resize(frameLength);

    const Bytes report = reportsOf(frame)[0];
    Bytes reply(kReport);
    uint64_t length = reply.size();
    ASSERT_EQ(DeviceIo_SendCmd_Ex(handle, nullptr, report.data(), report.size(), reply.data(), &length), 0u);
    ASSERT_EQ(length, kReport);
    ASSERT_EQ(reply[6], 10); // 8 data bytes and the status word
    CmdSet_UKey in;
    in.resetInData();
    // The reply payload starts at offset 7, after the first-report header. Its 10 bytes unwrap to
    // status 0x9000 and 8 data bytes.
    ASSERT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data() + 7, 10, &in), CosRet::OK);
    EXPECT_EQ(in.m_sw, 0x9000);
    EXPECT_EQ(in.m_inDataLen, 8u);
}

TEST_F(HidTransportTest, ReceiveReadsOneReportAtMostTheCapacity)
{
    start();
    // The 102-byte reply (100 data bytes and the status word) needs two reports: 57 bytes, then
    // 45.
    m_sim.setApduReply(0x11, 0x9000, Bytes(100, 0x22)); // 102 bytes: two reports
    void *handle = connect(46);
    ASSERT_NE(handle, nullptr);
    const Bytes message(100, 0x11);
    for (const Bytes &r : reportsOf(message))
        ASSERT_EQ(send(handle, r), 0u);
    Bytes report;
    // A capacity beyond the connection's buffer is clamped, not overrun.
    ASSERT_EQ(receive(handle, report, 200000), 0u);
    // Each read returns one report and never more than 64 bytes. The second read gets the
    // continuation, whose sequence byte at offset 4 is 0.
    EXPECT_EQ(report.size(), kReport);
    ASSERT_EQ(receive(handle, report, kReport), 0u);
    EXPECT_EQ(report.size(), kReport);
    EXPECT_EQ(report[4], 0x00); // first continuation
    // A read of nothing cannot be asked for.
    EXPECT_EQ(receive(handle, report, 0), 0x80000002u);
}

TEST_F(HidTransportTest, ReadTimeoutIsReturnedAndTheKeyStaysUsable)
{
    start();
    // NoReply withholds one reply, so the first read ends with 0x80000013 after 200 ms. The key
    // then answers a full exchange with 90 00.
    m_sim.addFault(fpsim::HidKeyModule::Fault::NoReply);
    void *handle = connect(46);
    ASSERT_NE(handle, nullptr);
    const Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    for (const Bytes &r : reportsOf(apdu))
        ASSERT_EQ(send(handle, r, 200), 0u);
    Bytes report;
    EXPECT_EQ(receive(handle, report, kReport, 200), 0x80000013u);
    EXPECT_EQ(exchange(handle, apdu), Bytes({0x90, 0x00}));
    EXPECT_EQ(m_bed->counters().claims, 1u); // transfers claim; a timeout claims nothing more
}

TEST_F(HidTransportTest, SendTimeoutIsReturnedWithoutASecondWrite)
{
    // OUT reports time out on this bed. The send must return 0x80000013, the bed records one
    // discarded write, and nothing reaches the simulator, so the report was not written again.
    start(false, true);
    void *handle = connect(46);
    ASSERT_NE(handle, nullptr);
    const Bytes report = reportsOf({0x00, 0x84, 0x00, 0x00, 0x08})[0];
    EXPECT_EQ(send(handle, report, 100), 0x80000013u);
    EXPECT_EQ(m_bed->counters().discards, 1u); // one write, given up once
    EXPECT_TRUE(m_sim.messages().empty());
}

TEST_F(HidTransportTest, KernelDriverIsDetachedAfterTheInputOutputErrorAndAttachedAgainAtDisconnect)
{
    // With a kernel driver bound, the connection starts unclaimed. After the send, the driver is
    // detached and kernelDriverMark is 0. Only disconnect attaches the driver again.
    start(true);
    ASSERT_TRUE(m_bed->kernelDriverBound());
    void *handle = connect(90);
    ASSERT_NE(handle, nullptr);
    const Bytes report = reportsOf({0x00, 0x84, 0x00, 0x00, 0x08})[0];
    ASSERT_EQ(send(handle, report), 0u); // fails, claims (detaching usbhid), succeeds
    EXPECT_FALSE(m_bed->kernelDriverBound());
    const auto *dev = test_support::transportOf<USB_HID_DEVICE>(handle);
    EXPECT_EQ(dev->kernelDriverMark, 0);
    Bytes reply;
    ASSERT_EQ(receive(handle, reply), 0u);
    EXPECT_EQ(reply[7], 0x90);
    // Counted once the reply is back: the bed hands requests over on its own thread.
    EXPECT_EQ(m_sim.messages().size(), 1u); // the report reached the key once
    disconnect(handle);
    EXPECT_TRUE(m_bed->kernelDriverBound());
}

TEST_F(HidTransportTest, ALaterClaimKeepsTheDetachedDriverToAttachAtDisconnect)
{
    start(true);
    void *handle = connect(90);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(send(handle, reportsOf({0x00, 0x84, 0x00, 0x00, 0x08})[0]), 0u); // claims, detaching usbhid
    auto *dev = test_support::transportOf<USB_HID_DEVICE>(handle);
    ASSERT_EQ(dev->kernelDriverMark, 0);
    // A claim of the interface the connection already holds detaches nothing
    // and must not forget the driver the first one detached.
    EXPECT_EQ(Hid_Inner_claim_interface(dev), 0u);
    // kernelDriverMark staying 0 after the second claim is what leaves disconnect below to attach
    // the driver again.
    EXPECT_EQ(dev->kernelDriverMark, 0);
    disconnect(handle);
    EXPECT_TRUE(m_bed->kernelDriverBound());
}

TEST_F(HidTransportTest, ReceiveAlsoClaimsAfterTheInputOutputError)
{
    // The receive path gets the same handling as send: the input/output error leads to a claim
    // that detaches the driver.
    start(true);
    void *handle = connect(46);
    ASSERT_NE(handle, nullptr);
    Bytes report;
    // Nothing to read: the claim succeeds, the retried read times out.
    EXPECT_EQ(receive(handle, report, kReport, 100), 0x80000013u);
    EXPECT_FALSE(m_bed->kernelDriverBound());
}

TEST_F(HidTransportTest, AVendorClassDeviceIsNotAHidDevice)
{
    // This bed gives the HID rows' identifiers to a vendor-class interface. Enumeration with no
    // buffer counts no device, and connecting as type 46 fails with 0x80000001. The bed is built
    // here because start() always makes a HID interface.
    fpsim::usb::TestbedOptions o;
    o.device.vendorId = 0x5D3B;
    o.device.productId = kSharedProduct; // the HID rows' identifiers, but a vendor-class interface
    m_bed = std::make_unique<fpsim::usb::UsbTestbed>(m_sim, o);
    uint64_t count = 0;
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
    connect(46, 0x80000001u);
}

} // namespace
