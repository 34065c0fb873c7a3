// A host program that knows nothing but libusb: it finds the fingerprint module
// 0x4B9D:0x7410, claims its vendor-class interface and exchanges envelopes on
// the bulk endpoints. CTest runs it under fpsim-run (see CMakeLists.txt), so
// what answers is the simulated module on the umockdev bus.
//
// Environment (set by the CTest entries):
//   SIM_USB_WITHHELD_CMD  command byte (hex) whose reply the bed withholds
//   SIM_USB_TO_LOADER     data (hex) sent with the to-loader command 0xFD
//   SIM_USB_TO_LOADER_VANISHES  set when the module leaves without answering 0xFD
//   SIM_USB_MATCH_SLOT    slot the scripted user's finger is enrolled in
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../support/ProgressWait.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendor = 0x4B9D;
constexpr uint16_t kProduct = 0x7410;
constexpr int kReadSize = 102400;
constexpr unsigned kTimeoutMs = 2000;

// CRC-16/KERMIT, bit by bit: reflected 0x1021, init 0, sent high byte first.
uint16_t crcKermit(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc =
                (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// "VRQL" C0 | L | EF 01 FF FF 00 00 | LEN | command data | CRC
Bytes request(uint8_t command, const Bytes &data = {})
{
    const size_t len = 1 + data.size(), body = len + 10;
    const uint8_t head[] = {
        0x56, 0x52, 0x51, 0x4C, 0xC0, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body), 0xEF,
        0x01, 0xFF, 0xFF, 0x00, 0x00, static_cast<uint8_t>(len >> 8),  static_cast<uint8_t>(len)};
    Bytes out(7 + body);
    std::copy(std::begin(head), std::end(head), out.begin());
    out[15] = command;
    std::copy(data.begin(), data.end(), out.begin() + 16);
    const uint16_t crc = crcKermit(out.data() + 15, len);
    out[15 + len] = static_cast<uint8_t>(crc >> 8);
    out[16 + len] = static_cast<uint8_t>(crc);
    return out;
}

Bytes fromHex(const char *text)
{
    Bytes out;
    for (size_t i = 0; text != nullptr && text[i] != '\0' && text[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text + i, 2), nullptr, 16)));
    return out;
}

// A reply must be one whole envelope holding one module frame with a good CRC.
::testing::AssertionResult wellFormedReply(const Bytes &r)
{
    if (r.size() < 18)
        return ::testing::AssertionFailure() << "reply of " << r.size() << " bytes is too short";
    if (!std::equal(r.begin(), r.begin() + 5, Bytes{0x56, 0x52, 0x51, 0x4C, 0xC0}.begin()))
        return ::testing::AssertionFailure() << "bad envelope prefix";
    const size_t body = static_cast<size_t>(r[5]) << 8 | r[6];
    if (7 + body != r.size())
        return ::testing::AssertionFailure()
               << "envelope says " << body << " body bytes, got " << r.size() - 7;
    if (r[7] != 0xEF || r[8] != 0x01 || r[9] != 0xFF || r[10] != 0xFF || r[11] != 0x00)
        return ::testing::AssertionFailure() << "bad frame header";
    const size_t len = static_cast<size_t>(r[13]) << 8 | r[14];
    if (len + 10 != body || len == 0)
        return ::testing::AssertionFailure() << "frame LEN " << len << " does not fit L " << body;
    const uint16_t crc = crcKermit(r.data() + 15, len);
    if (r[15 + len] != (crc >> 8) || r[16 + len] != (crc & 0xFF))
        return ::testing::AssertionFailure() << "bad CRC";
    return ::testing::AssertionSuccess();
}

struct Module {
    int count = 0; // matching devices on the bus
    libusb_device *device = nullptr;
    uint8_t bus = 0, address = 0, interface = 0, in = 0, out = 0;
    bool vendorClass = false;
};

// Finds the module the way the library's transport does: by identifiers, then
// the first alternate setting of class 0xFF and its first bulk IN and OUT endpoints.
Module find(libusb_device **list, ssize_t n)
{
    Module m;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(list[i], &dd) != 0 || dd.idVendor != kVendor ||
            dd.idProduct != kProduct)
            continue;
        ++m.count;
        m.device = list[i];
        m.bus = libusb_get_bus_number(list[i]);
        m.address = libusb_get_device_address(list[i]);
        libusb_config_descriptor *cfg = nullptr;
        if (libusb_get_config_descriptor(list[i], 0, &cfg) != 0)
            continue;
        for (int k = 0; k < cfg->bNumInterfaces && !m.vendorClass; ++k) {
            const libusb_interface &intf = cfg->interface[k];
            for (int a = 0; a < intf.num_altsetting && !m.vendorClass; ++a) {
                const libusb_interface_descriptor &alt = intf.altsetting[a];
                if (alt.bInterfaceClass != 0xFF)
                    continue;
                m.vendorClass = true;
                m.interface = alt.bInterfaceNumber;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                    if ((ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                        continue;
                    if ((ep.bEndpointAddress & 0x80) != 0 && m.in == 0)
                        m.in = ep.bEndpointAddress;
                    if ((ep.bEndpointAddress & 0x80) == 0 && m.out == 0)
                        m.out = ep.bEndpointAddress;
                }
            }
        }
        libusb_free_config_descriptor(cfg);
    }
    return m;
}

class LibusbClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(libusb_init(&ctx_), 0);
        rescan();
    }
    void TearDown() override
    {
        closeHandle();
        if (list_ != nullptr)
            libusb_free_device_list(list_, 1);
        libusb_exit(ctx_);
    }

    void rescan()
    {
        if (list_ != nullptr)
            libusb_free_device_list(list_, 1);
        const ssize_t n = libusb_get_device_list(ctx_, &list_);
        ASSERT_GE(n, 0);
        module_ = find(list_, n);
    }

    // Opens and claims, as the library does at connect and after an idle close.
    void openAndClaim()
    {
        ASSERT_EQ(module_.count, 1);
        ASSERT_EQ(libusb_open(module_.device, &handle_), 0);
        ASSERT_EQ(libusb_claim_interface(handle_, module_.interface), 0);
    }
    void closeHandle()
    {
        if (handle_ != nullptr)
            libusb_close(handle_);
        handle_ = nullptr;
    }

    int write(const uint8_t *p, size_t n)
    {
        int done = 0;
        return libusb_bulk_transfer(handle_, module_.out, const_cast<uint8_t *>(p), static_cast<int>(n),
                                    &done, kTimeoutMs) == 0 &&
                       done == static_cast<int>(n)
                   ? 0
                   : -1;
    }
    int read(Bytes &reply, unsigned timeoutMs)
    {
        reply.assign(kReadSize, 0);
        int got = 0;
        const int rc = libusb_bulk_transfer(handle_, module_.in, reply.data(), kReadSize, &got, timeoutMs);
        reply.resize(rc == 0 ? static_cast<size_t>(got) : 0);
        return rc;
    }
    Bytes exchange(const Bytes &req)
    {
        Bytes reply;
        EXPECT_EQ(write(req.data(), req.size()), 0);
        EXPECT_EQ(read(reply, kTimeoutMs), 0);
        return reply;
    }

    libusb_context *ctx_ = nullptr;
    libusb_device **list_ = nullptr;
    libusb_device_handle *handle_ = nullptr;
    Module module_;
};

TEST(Envelope, ProductIdRequestIsByteExact)
{
    const Bytes expected{0x56, 0x52, 0x51, 0x4C, 0xC0, 0x00, 0x0B, 0xEF, 0x01,
                         0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1, 0xB4, 0x83};
    EXPECT_EQ(request(0xA1), expected);
    const char *check = "123456789";
    EXPECT_EQ(crcKermit(reinterpret_cast<const uint8_t *>(check), 9), 0x2189);
}

TEST_F(LibusbClient, FindsTheModuleWithAVendorClassInterface)
{
    EXPECT_EQ(module_.count, 1);
    EXPECT_TRUE(module_.vendorClass);
    EXPECT_NE(module_.in, 0);
    EXPECT_NE(module_.out, 0);
    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(module_.device, &dd), 0);
    EXPECT_EQ(dd.bNumConfigurations, 1);
    char path[16];
    std::snprintf(path, sizeof path, "%04x:%04x:%02x", module_.bus, module_.address, module_.interface);
    EXPECT_EQ(std::strlen(path), 12u);
}

TEST_F(LibusbClient, ExchangesAProductIdRequest)
{
    openAndClaim();
    const Bytes reply = exchange(request(0xA1));
    EXPECT_TRUE(wellFormedReply(reply));
    ASSERT_GE(reply.size(), 16u);
    EXPECT_EQ(reply[15], 0x00) << "status byte";
}

TEST_F(LibusbClient, CollectsARequestWrittenInPieces)
{
    openAndClaim();
    const Bytes req = request(0xA1);
    ASSERT_EQ(write(req.data(), 3), 0); // inside the envelope header
    ASSERT_EQ(write(req.data() + 3, 9), 0);
    ASSERT_EQ(write(req.data() + 12, req.size() - 12), 0);
    Bytes reply;
    ASSERT_EQ(read(reply, kTimeoutMs), 0);
    EXPECT_TRUE(wellFormedReply(reply));
}

TEST_F(LibusbClient, ReopensAndClaimsAgainAfterAnIdleClose)
{
    for (int round = 0; round < 3; ++round) {
        openAndClaim();
        EXPECT_TRUE(wellFormedReply(exchange(request(0xA1)))) << "round " << round;
        closeHandle(); // as the idle closer does: no release first
    }
}

TEST_F(LibusbClient, WithheldReplyTimesOutAtTheRequestedTimeout)
{
    const char *cmd = std::getenv("SIM_USB_WITHHELD_CMD");
    if (cmd == nullptr)
        GTEST_SKIP() << "no withheld command configured";
    openAndClaim();
    const Bytes req = request(fromHex(cmd).at(0));
    ASSERT_EQ(write(req.data(), req.size()), 0);
    constexpr unsigned timeoutMs = 300;
    Bytes reply;
    const auto start = Clock::now();
    EXPECT_EQ(read(reply, timeoutMs), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeoutMs));
    // The module stays usable: the next request gets its own reply.
    EXPECT_TRUE(wellFormedReply(exchange(request(0xA1))));
}

TEST_F(LibusbClient, ScriptedPressMatchesTheEnrolledSlot)
{
    const char *slotText = std::getenv("SIM_USB_MATCH_SLOT");
    if (slotText == nullptr)
        GTEST_SKIP() << "no enrolled slot configured";
    const unsigned slot = static_cast<unsigned>(std::stoul(slotText));
    openAndClaim();
    // Verify against slots 0..99 (first BE16, count BE16), then poll: the script has the
    // user wait once, then press the enrolled finger.
    Bytes reply = exchange(request(0x32, {0x00, 0x00, 0x00, 0x64}));
    ASSERT_TRUE(wellFormedReply(reply));
    EXPECT_EQ(reply[15], 0x00);
    reply = exchange(request(0xF1));
    ASSERT_TRUE(wellFormedReply(reply));
    EXPECT_EQ(reply[15], 0xE0) << "waiting";
    reply = exchange(request(0xF1));
    ASSERT_TRUE(wellFormedReply(reply));
    ASSERT_GE(reply.size(), 22u);
    EXPECT_EQ(reply[15], 0x00) << "match";
    EXPECT_EQ(static_cast<unsigned>(reply[16] << 8 | reply[17]), slot);
}

int LIBUSB_CALL onHotplug(libusb_context *, libusb_device *dev, libusb_hotplug_event event, void *user)
{
    auto *seen = static_cast<std::vector<std::pair<bool, int>> *>(user);
    seen->emplace_back(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, libusb_get_device_address(dev));
    return 0;
}

// A loader reply: one whole envelope whose body is data || SW1 SW2.
::testing::AssertionResult loaderReplyOk(const Bytes &r)
{
    if (r.size() < 9 || !std::equal(r.begin(), r.begin() + 5, Bytes{0x56, 0x52, 0x51, 0x4C, 0xC0}.begin()))
        return ::testing::AssertionFailure() << "not an envelope of at least 2 body bytes";
    if (7 + (static_cast<size_t>(r[5]) << 8 | r[6]) != r.size())
        return ::testing::AssertionFailure() << "envelope length does not match";
    if (r[r.size() - 2] != 0x90 || r[r.size() - 1] != 0x00)
        return ::testing::AssertionFailure() << "status word is not 90 00";
    return ::testing::AssertionSuccess();
}

class ToLoaderAndBack : public LibusbClient
{
protected:
    void SetUp() override
    {
        LibusbClient::SetUp();
        ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
        ASSERT_EQ(libusb_hotplug_register_callback(
                      ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
                      kVendor, kProduct, LIBUSB_HOTPLUG_MATCH_ANY, onHotplug, &seen_, &hotplug_),
                  0);
    }
    void TearDown() override
    {
        libusb_hotplug_deregister_callback(ctx_, hotplug_);
        LibusbClient::TearDown();
    }

    // Waits for the module to leave from `address` and to come back; returns the new address.
    // `before` is the number of hotplug events seen before the request that sent it away
    // (libusb may deliver them while that request is still running).
    int awaitReenumeration(int address, size_t before)
    {
        const auto deadline = Clock::now() + test_support::kStallLimit; // only a module that never returns
        while (seen_.size() < before + 2 && Clock::now() < deadline) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        }
        if (seen_.size() != before + 2) {
            ADD_FAILURE() << "saw " << seen_.size() - before << " hotplug events, want 2";
            return -1;
        }
        EXPECT_EQ(seen_[before], std::make_pair(false, address));
        EXPECT_TRUE(seen_[before + 1].first);
        EXPECT_NE(seen_[before + 1].second, address);
        // A fresh enumeration finds the module once, at its new address.
        rescan();
        EXPECT_EQ(module_.count, 1);
        EXPECT_EQ(module_.address, seen_[before + 1].second);
        return seen_[before + 1].second;
    }

    std::vector<std::pair<bool, int>> seen_; // (arrived, address)
    libusb_hotplug_callback_handle hotplug_ = 0;
};

TEST_F(ToLoaderAndBack, ModuleReenumeratesAsTheLoaderAndAgainAsTheModule)
{
    openAndClaim();
    const int first = module_.address;
    size_t mark = seen_.size();
    const Bytes toLoader = request(0xFD, fromHex(std::getenv("SIM_USB_TO_LOADER")));
    ASSERT_EQ(write(toLoader.data(), toLoader.size()), 0);
    Bytes reply;
    if (std::getenv("SIM_USB_TO_LOADER_VANISHES") != nullptr) {
        // The module leaves instead of answering: the read ends with "no device".
        EXPECT_EQ(read(reply, kTimeoutMs), LIBUSB_ERROR_NO_DEVICE);
    } else {
        ASSERT_EQ(read(reply, kTimeoutMs), 0);
        EXPECT_TRUE(wellFormedReply(reply));
        EXPECT_EQ(reply.at(15), 0x00) << "status byte";
    }
    closeHandle();
    const int loader = awaitReenumeration(first, mark);
    ASSERT_GT(loader, 0);

    // The loader answers APDUs in the same envelope: its serial number (00 30), then the close (00 33).
    openAndClaim();
    const Bytes serial{0x56, 0x52, 0x51, 0x4C, 0xC0, 0x00, 0x06, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00};
    EXPECT_TRUE(loaderReplyOk(exchange(serial)));
    const Bytes close{0x56, 0x52, 0x51, 0x4C, 0xC0, 0x00, 0x04, 0x00, 0x33, 0x00, 0x00};
    mark = seen_.size();
    EXPECT_TRUE(loaderReplyOk(exchange(close)));
    closeHandle();
    ASSERT_GT(awaitReenumeration(loader, mark), 0);

    openAndClaim();
    const Bytes back = exchange(request(0xA1));
    EXPECT_TRUE(wellFormedReply(back));
    EXPECT_EQ(back.at(15), 0x00) << "status byte";
}

} // namespace
