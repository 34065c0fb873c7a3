// The USB test bed in-process: this program re-executes itself under umockdev's
// preload (fpsim_usb_autopreload), owns a bed with a scripted module and talks
// to it through libusb like any host would.
#include "fpsim/usb/UsbTestbed.h"

#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../../support/ProgressWait.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using fpsim::Reply;
using fpsim::usb::TestbedOptions;
using fpsim::usb::UsbTestbed;

// The two bulk endpoints the bed's vendor interface exposes; the 0x80 bit marks IN.
// DescribesTheModuleOnTheBus checks them against the descriptors.
constexpr uint8_t kOut = 0x01, kIn = 0x82;
// The default wait for every bulk transfer. Tests that expect a timeout pass a shorter value to
// read.
constexpr unsigned kTimeoutMs = 2000;

// Envelope around a body: "VRQL" C0, body length (big-endian u16), body.
Bytes envelope(const Bytes &body)
{
    // For example, a two-byte body gives 56 52 51 4C C0 00 02 followed by the body, 9 bytes in
    // all. The bed uses these two length bytes to cut requests out of the OUT stream.
    Bytes out{0x56,
              0x52,
              0x51,
              0x4C,
              0xC0,
              static_cast<uint8_t>(body.size() >> 8),
              static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Byte i is i*7+seed truncated to 8 bits, so equal lengths with different seeds differ; seed 5
// starts 05 0C 13.
Bytes pattern(size_t n, uint8_t seed = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// Only bytes is set; every other field keeps Reply's defaults.
Reply bytesReply(Bytes b)
{
    Reply r;
    r.bytes = std::move(b);
    return r;
}

// Records every request; answers with `answer`, or echoes the request.
class ScriptedModule : public fpsim::ByteModule
{
public:
    std::function<Reply(const Bytes &)> answer;

    // The lock is held while answer runs, so an answer must not call requests() on the same
    // module, because std::mutex is not recursive.
    Reply handle(const Bytes &request) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        return answer ? answer(request) : bytesReply(request);
    }
    // Returns a copy taken under the lock, so a test thread can read while the bed's thread
    // appends.
    std::vector<Bytes> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
};

// Polls every 5 ms. It returns false only once kStallLimit has passed with the condition still
// false.
bool eventually(const std::function<bool()> &condition)
{
    const auto deadline = Clock::now() + test_support::kStallLimit; // only what never happens
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class UsbTestbedTest : public ::testing::Test
{
protected:
    // Each call makes a new bed and context. TheModuleLeavesAfterItsLastReply calls TearDown,
    // clears ctx_ and then calls this again for each case.
    void start(TestbedOptions options = {})
    {
        bed_ = std::make_unique<UsbTestbed>(module_, std::move(options));
        // libusb looks at the bed only once it exists (UMOCKDEV_DIR is set by then).
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    // Releases things in the reverse order of setup: handles, then device references, then the
    // context, and the bed last. handles_ is not cleared here, so a second TearDown is only
    // harmless when close() has already emptied it.
    void TearDown() override
    {
        for (auto *h : handles_)
            libusb_close(h);
        devices_.clear();
        if (ctx_ != nullptr)
            libusb_exit(ctx_);
        bed_.reset();
    }

    // Takes its own reference on the last matching device so it outlives the freed list. That
    // reference is parked in devices_ and dropped when devices_ is cleared.
    libusb_device *findModule(libusb_context *ctx, int *count = nullptr)
    {
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device *found = nullptr;
        int matches = 0;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor dd{};
            if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == 0x4B9D &&
                dd.idProduct == 0x7410) {
                ++matches;
                found = libusb_ref_device(list[i]);
            }
        }
        if (list != nullptr)
            libusb_free_device_list(list, 1);
        if (count != nullptr)
            *count = matches;
        // A unique_ptr holding null skips its deleter, so a miss stores an empty entry that costs
        // nothing.
        devices_.emplace_back(found, &libusb_unref_device);
        return found;
    }
    // open(false) leaves the interface unclaimed, for tests that claim it themselves or only use
    // control transfers.
    libusb_device_handle *open(bool claim = true)
    {
        libusb_device *dev = findModule(ctx_);
        EXPECT_NE(dev, nullptr);
        libusb_device_handle *h = nullptr;
        if (dev == nullptr || libusb_open(dev, &h) != 0)
            return nullptr;
        // The handle is recorded before the claim, so TearDown still closes it when the claim
        // fails.
        handles_.push_back(h);
        if (claim) {
            EXPECT_EQ(libusb_claim_interface(h, 0), 0);
        }
        return h;
    }
    // Removing the handle from handles_ first keeps TearDown from closing it a second time.
    void close(libusb_device_handle *h)
    {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
        libusb_close(h);
    }

    static int write(libusb_device_handle *h, const Bytes &b)
    {
        int done = 0;
        const int rc = libusb_bulk_transfer(h, kOut, const_cast<uint8_t *>(b.data()),
                                            static_cast<int>(b.size()), &done, kTimeoutMs);
        // A short write returns -100. That value is outside libusb's error codes, the lowest of
        // which is LIBUSB_ERROR_OTHER (-99).
        return rc != 0 ? rc : (done == static_cast<int>(b.size()) ? 0 : -100);
    }
    static int read(libusb_device_handle *h, Bytes &out, size_t room = 102400,
                    unsigned timeoutMs = kTimeoutMs)
    {
        out.assign(room, 0);
        int got = 0;
        const int rc = libusb_bulk_transfer(h, kIn, out.data(), static_cast<int>(room), &got, timeoutMs);
        // The buffer is trimmed to the bytes received even when rc is an error, so a timed-out
        // read leaves what did arrive.
        out.resize(static_cast<size_t>(got));
        return rc;
    }

    ScriptedModule module_;
    std::unique_ptr<UsbTestbed> bed_;
    libusb_context *ctx_ = nullptr;
    std::vector<libusb_device_handle *> handles_;
    std::vector<std::unique_ptr<libusb_device, void (*)(libusb_device *)>> devices_;
};

TEST_F(UsbTestbedTest, DescribesTheModuleOnTheBus)
{
    // The first appearance is bus 1, address 2. path() formats these as bus:address:interface in
    // hex with widths 4, 4 and 2.
    start();
    libusb_device *dev = findModule(ctx_);
    ASSERT_NE(dev, nullptr);
    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
    EXPECT_EQ(dd.bcdUSB, 0x0200);
    EXPECT_EQ(dd.bNumConfigurations, 1);
    EXPECT_EQ(libusb_get_bus_number(dev), 1);
    EXPECT_EQ(libusb_get_device_address(dev), 2);
    EXPECT_EQ(libusb_get_device_speed(dev), LIBUSB_SPEED_HIGH);
    EXPECT_EQ(bed_->path(), "0001:0002:00");
    EXPECT_TRUE(bed_->present());

    libusb_config_descriptor *cfg = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    const libusb_interface_descriptor &alt = cfg->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceClass, 0xFF);
    ASSERT_EQ(alt.bNumEndpoints, 2);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, kOut);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, kIn);
    for (int e = 0; e < 2; ++e) {
        EXPECT_EQ(alt.endpoint[e].bmAttributes & 0x03, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[e].wMaxPacketSize, 512);
    }
    libusb_free_config_descriptor(cfg);
}

TEST_F(UsbTestbedTest, AnswersStandardControlRequestsAndStallsOthers)
{
    start();
    // Standard control requests need no claimed interface.
    libusb_device_handle *h = open(false);
    ASSERT_NE(h, nullptr);
    uint8_t buf[64] = {};
    ASSERT_EQ(libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, buf, sizeof buf), 18);
    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &dd), 0);
    // The device descriptor stores idVendor little-endian at offsets 8 and 9, and idProduct at 10
    // and 11.
    EXPECT_EQ(buf[8] | buf[9] << 8, dd.idVendor);
    EXPECT_EQ(buf[10] | buf[11] << 8, dd.idProduct);
    // The total is 9 (configuration) + 9 (interface) + 2×7 (endpoints) = 32 bytes.
    EXPECT_EQ(libusb_get_descriptor(h, LIBUSB_DT_CONFIG, 0, buf, sizeof buf), 32);
    EXPECT_EQ(libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_STATUS, 0, 0, buf, 2, kTimeoutMs), 2);
    // A vendor-type IN request; the bed stalls it.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x01, 0, 0, buf, 8, kTimeoutMs), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 1, buf, sizeof buf), LIBUSB_ERROR_PIPE);
}

TEST_F(UsbTestbedTest, CollectsRequestsByTheirEnvelopeLength)
{
    start();
    // Kind::None means nothing is sent back. The case loop only counts and compares the requests
    // the module saw, and never reads.
    module_.answer = [](const Bytes &) { return Reply{Reply::Kind::None, {}, 0, false}; };
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    // a is 7 header bytes plus 11 body bytes = 18; b is 307; empty is the 7-byte header with
    // length 00 00.
    const Bytes a = envelope(pattern(11)), b = envelope(pattern(300, 5)), empty = envelope({});
    struct Case {
        const char *name;
        std::vector<Bytes> writes;
        std::vector<Bytes> expected;
    };
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    std::vector<Bytes> byByte;
    for (uint8_t x : a)
        byByte.push_back({x});
    // The split at 6 puts the length field's high byte in the first write and its low byte in the
    // second. The byte-by-byte case makes the bed hold 17 partial writes before it can cut a.
    const std::vector<Case> cases{
        {"whole", {a}, {a}},
        {"one byte at a time", byByte, {a}},
        {"split inside the length field",
         {Bytes(a.begin(), a.begin() + 6), Bytes(a.begin() + 6, a.end())},
         {a}},
        {"two envelopes in one transfer", {both}, {a, b}},
        {"empty body", {empty}, {empty}},
    };
    // The module keeps every request, so each case's requests start at index seen.
    size_t seen = 0;
    for (const Case &c : cases) {
        for (const Bytes &w : c.writes)
            ASSERT_EQ(write(h, w), 0) << c.name;
        // The module gets its requests on the bed's own thread.
        ASSERT_TRUE(eventually([&] { return module_.requests().size() >= seen + c.expected.size(); }));
        const auto requests = module_.requests();
        ASSERT_EQ(requests.size(), seen + c.expected.size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(requests[seen + i], c.expected[i]) << c.name;
        seen = requests.size();
    }
    // The cases cut 1 + 1 + 1 + 2 + 1 = 6 requests.
    EXPECT_EQ(bed_->counters().requests, seen);
}

// The bool parameter becomes options.scatterGather. The name generator maps true to OneUrb and
// false to ContinuationUrbs.
class ReplyLengths : public UsbTestbedTest, public ::testing::WithParamInterface<bool>
{
};

// Every length arrives whole in one read, whether libusb submits one URB or a chain
// of 16 KiB continuation URBs; lengths that are multiples of 512 end with a
// zero-length packet instead of leaving the host waiting.
TEST_P(ReplyLengths, ArriveWholeInOneRead)
{
    TestbedOptions options;
    options.scatterGather = GetParam();
    start(options);
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    // The lengths straddle the 512-byte packet size and the 16384-byte URB size. 102399 is one
    // byte under read's default room, so each read is a short one that ends the transfer.
    for (size_t length :
         {1u, 18u, 511u, 512u, 513u, 1024u, 16384u, 16385u, 32768u, 40000u, 65536u, 102399u}) {
        const Bytes reply = pattern(length, static_cast<uint8_t>(length));
        // reply is captured by reference. The bed answers while this iteration's reply is still
        // alive, because the read below waits for it.
        module_.answer = [&reply](const Bytes &) { return bytesReply(reply); };
        ASSERT_EQ(write(h, envelope({0x01})), 0);
        Bytes got;
        ASSERT_EQ(read(h, got), 0) << length;
        EXPECT_EQ(got, reply) << length;
    }
    // Twelve lengths give twelve replies.
    EXPECT_EQ(bed_->counters().replies, 12u);
}

INSTANTIATE_TEST_SUITE_P(ScatterGather, ReplyLengths, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "OneUrb" : "ContinuationUrbs"; });

TEST_F(UsbTestbedTest, ReplyLongerThanTheReadWaitsForTheNextRead)
{
    start();
    const Bytes reply = pattern(150);
    module_.answer = [&reply](const Bytes &) { return bytesReply(reply); };
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({})), 0);
    Bytes all, got;
    // 150 bytes read through a 64-byte buffer come out as 64, 64 and 22. Each read leaves the
    // remainder queued for the next read instead of dropping it.
    for (size_t expected : {64u, 64u, 22u}) {
        ASSERT_EQ(read(h, got, 64), 0);
        EXPECT_EQ(got.size(), expected);
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all, reply);
}

TEST_F(UsbTestbedTest, FullReadOfAReplyOfExactlyThatLengthLeavesTheZeroLengthPacket)
{
    start();
    const Bytes reply = pattern(1024);
    module_.answer = [&reply](const Bytes &) { return bytesReply(reply); };
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({})), 0);
    Bytes got;
    // 1024 is a multiple of 512, so a zero-length packet follows. A read with exactly 1024 bytes
    // of room completes on the full data, which leaves the zero-length packet queued for the next
    // read to return as 0 bytes.
    ASSERT_EQ(read(h, got, 1024), 0);
    EXPECT_EQ(got, reply);
    ASSERT_EQ(read(h, got, 1024), 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(UsbTestbedTest, WithheldReplyTimesOutAndTheModuleStaysUsable)
{
    start();
    bool withhold = true;
    module_.answer = [&withhold](const Bytes &r) {
        return withhold ? Reply{Reply::Kind::None, {}, 0, false} : bytesReply(r);
    };
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({0x08})), 0);
    Bytes got;
    const auto begin = Clock::now();
    // The reply is withheld, so the read runs out its full 250 ms. The withheld request counts as
    // a discard.
    EXPECT_EQ(read(h, got, 102400, 250), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(250));
    EXPECT_GE(bed_->counters().discards, 1u);

    // From here the module echoes again. The read gets the echo of next, not anything left from
    // the withheld request.
    withhold = false;
    const Bytes next = envelope({0xA1});
    ASSERT_EQ(write(h, next), 0);
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, next);
}

TEST_F(UsbTestbedTest, DelayedRepliesKeepTheirOrder)
{
    start();
    module_.answer = [](const Bytes &r) {
        Reply reply = bytesReply(r);
        // Only a request whose last byte is 1 is delayed, by 150 ms. The echo of 2 waits behind
        // it, so the reads get 1 then 2, and the first read takes at least 150 ms.
        reply.delayMs = r.back() == 1 ? 150 : 0;
        return reply;
    };
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    const auto begin = Clock::now();
    ASSERT_EQ(write(h, envelope({1})), 0);
    ASSERT_EQ(write(h, envelope({2})), 0);
    Bytes got;
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, envelope({1}));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(150));
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, envelope({2}));
}

TEST_F(UsbTestbedTest, UnplugEndsTheReadWithNoDeviceUntilPluggedBackIn)
{
    start();
    // An Unplug reply sends no bytes and takes the device off the bus, so the pending read ends
    // with NO_DEVICE.
    module_.answer = [](const Bytes &) { return Reply{Reply::Kind::Unplug, {}, 0, false}; };
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({0xFD})), 0);
    Bytes got;
    EXPECT_EQ(read(h, got), LIBUSB_ERROR_NO_DEVICE);
    ASSERT_TRUE(bed_->waitForPresence(false, 5000));
    EXPECT_EQ(write(h, envelope({})), LIBUSB_ERROR_NO_DEVICE);
    // The removal reaches the open handle's claim path a moment after the
    // bus forgets the device: under load a claim can still slip through
    // first, so it must fail within a bounded time.
    int claim = 0;
    // Gives the removal up to 200 tries of 10 ms, about 2 seconds, to reach the claim path. Each
    // claim that succeeds is released, so the next try is a fresh claim.
    for (int i = 0; i < 200 && (claim = libusb_claim_interface(h, 0)) == 0; ++i) {
        libusb_release_interface(h, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(claim, 0);

    // A fresh context enumerates the bus anew, so its count reflects the bed's current state.
    libusb_context *fresh = nullptr;
    ASSERT_EQ(libusb_init(&fresh), 0);
    int count = -1;
    findModule(fresh, &count);
    EXPECT_EQ(count, 0);

    module_.answer = nullptr;
    // Clearing answer first makes the module echo again after the plug-in. The new appearance
    // takes address 3, the one after 2.
    bed_->plug();
    EXPECT_TRUE(bed_->present());
    EXPECT_EQ(bed_->path(), "0001:0003:00");
    findModule(fresh, &count);
    EXPECT_EQ(count, 1);
    // The device reference that findModule took through fresh is dropped before that context is
    // exited.
    devices_.clear();
    libusb_exit(fresh);

    // The old handle belongs to the departed appearance, so it is closed and a new one is opened
    // on the module at its new address.
    close(h);
    h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({7})), 0);
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, envelope({7}));
}

// Runs inside libusb_handle_events_timeout_completed. It appends (arrived, address) to the vector
// passed as user data.
int LIBUSB_CALL recordHotplug(libusb_context *, libusb_device *dev, libusb_hotplug_event event, void *user)
{
    auto *seen = static_cast<std::vector<std::pair<bool, int>> *>(user);
    seen->emplace_back(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, libusb_get_device_address(dev));
    return 0;
}

TEST_F(UsbTestbedTest, ReplyThenReenumerationIsSeenByHotplug)
{
    TestbedOptions options;
    options.offBusMs = 50;
    start(options);
    std::vector<std::pair<bool, int>> seen;
    libusb_hotplug_callback_handle cb = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, 0x4B9D,
                  0x7410, LIBUSB_HOTPLUG_MATCH_ANY, recordHotplug, &seen, &cb),
              0);
    // The echo is delivered first; after it, reenumerate makes the module leave and come back.
    module_.answer = [](const Bytes &r) {
        Reply reply = bytesReply(r);
        reply.reenumerate = true;
        return reply;
    };
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({0x42})), 0);
    Bytes got;
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, envelope({0x42}));
    close(h);
    // Hotplug callbacks only run while events are handled, so the loop pumps events in 50 ms
    // slices until both events arrive.
    const auto deadline = Clock::now() + test_support::kStallLimit; // only what never happens
    while (seen.size() < 2 && Clock::now() < deadline) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    libusb_hotplug_deregister_callback(ctx_, cb);
    // The module left from address 2 and arrived at 3. The enumeration count of 2 includes the
    // first appearance.
    const std::vector<std::pair<bool, int>> expected{{false, 2}, {true, 3}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(bed_->counters().enumerations, 2u);
    EXPECT_EQ(bed_->address(), 3u);
}

// A module restarts after its last reply whatever the host reads: a host
// that gave up on the late reply (the loader's delayed close) or never reads
// it still sees the module leave and come back, and the next open finds it
// there with nothing of the old reply left.
TEST_F(UsbTestbedTest, TheModuleLeavesAfterItsLastReplyWhetherOrNotTheHostReadsIt)
{
    struct Case {
        const char *name;
        unsigned delayMs;  // the reply's
        unsigned readMs;   // how long the host waits for it; 0: it never asks
    };
    for (const Case &c : {Case{"a late reply the host gave up on", 600, 100},
                          Case{"a reply the host never asks for", 0, 0}}) {
        SCOPED_TRACE(c.name);
        // Each case starts on a fresh bed and context. ctx_ is cleared by hand because TearDown
        // leaves the pointer set.
        TearDown();
        ctx_ = nullptr;
        start();
        // Only the 0x33 request is delayed and asks for a restart. c is captured by reference and
        // stays alive for the whole iteration.
        module_.answer = [&c](const Bytes &r) {
            Reply reply = bytesReply(r);
            if (r.back() == 0x33) {
                reply.delayMs = c.delayMs;
                reply.reenumerate = true;
            }
            return reply;
        };
        libusb_device_handle *h = open();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(write(h, envelope({0x33})), 0);
        Bytes got;
        // In the first case, a 100 ms read against a 600 ms delay times out. The second case never
        // reads at all.
        if (c.readMs > 0) {
            EXPECT_EQ(read(h, got, 102400, c.readMs), LIBUSB_ERROR_TIMEOUT);
        }
        close(h);
        // Two enumerations with the module present means it left and came back. The address moves
        // to 3.
        ASSERT_TRUE(eventually([&] { return bed_->counters().enumerations == 2 && bed_->present(); }))
            << "the module never left the bus";
        EXPECT_EQ(bed_->path(), "0001:0003:00");
        h = open();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(write(h, envelope({7})), 0);
        ASSERT_EQ(read(h, got), 0);
        EXPECT_EQ(got, envelope({7})) << "the old reply is gone with the old appearance";
        close(h);
    }
}

// The restart a held-back reply asks for is its own appearance's: when the
// module left and came back before the reply was due (a reset of the
// module, a re-enumeration), the new appearance stays on the bus when the
// reply's time comes, and the reply is not delivered to it.
TEST_F(UsbTestbedTest, AHeldBackReplyRestartsOnlyItsOwnAppearance)
{
    std::mutex linesMutex;
    std::vector<std::string> lines;
    TestbedOptions options;
    // The bed logs from its own thread, so the lines are guarded by a mutex.
    options.log = [&](const std::string &line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(line);
    };
    auto logged = [&](const std::string &text) {
        std::lock_guard<std::mutex> lock(linesMutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    start(std::move(options));
    module_.answer = [](const Bytes &r) {
        Reply reply = bytesReply(r);
        if (r.back() == 0x33) {
            reply.delayMs = 300;
            reply.reenumerate = true;
        }
        return reply;
    };
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({0x33})), 0);
    // Waiting for this log line makes sure the owner's re-enumeration below happens while the 300
    // ms delay is still running.
    ASSERT_TRUE(eventually([&] { return logged("reply held back"); }));
    close(h);
    bed_->reenumerate();
    ASSERT_TRUE(eventually([&] { return bed_->counters().enumerations == 2 && bed_->present(); }));
    // The reply's time comes, and then its restart's: either the restart is
    // refused, or (wrongly) the new appearance leaves.
    ASSERT_TRUE(eventually([&] {
        return logged("no restart") || logged("leaving all the same") || bed_->counters().enumerations > 2;
    }));
    // Only the "no restart" outcome is accepted; the enumeration count must stay at 2.
    EXPECT_FALSE(logged("leaving all the same"));
    EXPECT_EQ(bed_->counters().enumerations, 2u) << "the new appearance was made to leave";
    EXPECT_TRUE(bed_->present());
    h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({7})), 0);
    Bytes got;
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, envelope({7})) << "the old reply is not the new appearance's";
    close(h);
}

TEST_F(UsbTestbedTest, ReenumerateOnRequestOfTheOwner)
{
    start();
    // A re-enumeration the owner asks for takes the module to address 3, just like one a reply
    // asks for.
    bed_->reenumerate();
    ASSERT_TRUE(eventually([&] { return bed_->counters().enumerations == 2 && bed_->present(); }));
    EXPECT_EQ(bed_->path(), "0001:0003:00");
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({3})), 0);
    Bytes got;
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, envelope({3}));
}

TEST_F(UsbTestbedTest, ClosingWithoutReleaseThenReopeningWorks)
{
    start();
    // close() never releases the interface first. Each round must still reopen and claim, so the
    // counters read 3 and 3.
    for (uint8_t round = 0; round < 3; ++round) {
        libusb_device_handle *h = open();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(write(h, envelope({round})), 0);
        Bytes got;
        ASSERT_EQ(read(h, got), 0);
        EXPECT_EQ(got, envelope({round}));
        close(h);
    }
    const auto c = bed_->counters();
    EXPECT_EQ(c.opens, 3u);
    EXPECT_EQ(c.claims, 3u);
}

TEST_F(UsbTestbedTest, ASecondHandleCannotClaimWhileTheFirstHoldsTheInterface)
{
    start();
    libusb_device_handle *first = open();
    libusb_device_handle *second = open(false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The second handle's claim is refused while first holds interface 0. It succeeds once first
    // is closed.
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    close(first);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
}

TEST_F(UsbTestbedTest, AutoDetachClaimsAndReleases)
{
    start();
    libusb_device_handle *h = open(false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    // After a claim, the usbfs binding is not reported as a kernel driver.
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0); // usbfs itself does not count
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    // With auto-detach on, a claim of the absent interface 1 fails as INVALID_PARAM; with it off,
    // the same claim fails as NOT_FOUND.
    EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_INVALID_PARAM); // no such interface
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(UsbTestbedTest, ResetDropsAPartialRequestAndKeepsTheModuleUsable)
{
    start();
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    const Bytes req = envelope({9, 9});
    // These 4 bytes stop short of the length field. Clearing the IN halt and resetting the device
    // drop them, so the full request that follows is the only one the module sees.
    ASSERT_EQ(write(h, Bytes(req.begin(), req.begin() + 4)), 0);
    EXPECT_EQ(libusb_clear_halt(h, kIn), 0);
    EXPECT_EQ(libusb_reset_device(h), 0);
    ASSERT_EQ(write(h, req), 0);
    Bytes got;
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, req);
    EXPECT_EQ(module_.requests().size(), 1u);
}

TEST_F(UsbTestbedTest, UnknownEndpointIsRefused)
{
    start();
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    uint8_t b[4] = {};
    int done = 0;
    // Neither 0x83 nor 0x03 appears in the interface's endpoints.
    EXPECT_NE(libusb_bulk_transfer(h, 0x83, b, 4, &done, 100), 0);
    EXPECT_NE(libusb_bulk_transfer(h, 0x03, b, 4, &done, 100), 0);
}

} // namespace

namespace
{

// Two beds in one process: both modules on the bus at once, each at its own
// port and address, each answering its own requests; a re-enumerating module
// skips the address the other holds.
// Modules 0x4B9D:0x7410 libusb lists now.
int modulesListed(libusb_context *ctx)
{
    // Counts only; no device reference outlives the freed list.
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    int matches = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == 0x4B9D && dd.idProduct == 0x7410)
            ++matches;
    }
    if (list != nullptr)
        libusb_free_device_list(list, 1);
    return matches;
}

TEST_F(UsbTestbedTest, TwoModulesShareTheBusAtDistinctAddresses)
{
    start();
    ScriptedModule second;
    second.answer = [](const Bytes &) { return bytesReply(envelope({0x22})); };
    module_.answer = [](const Bytes &) { return bytesReply(envelope({0x11})); };
    // A second bed made with default options shares the first bed's root directory, so both
    // modules are on bus 1, at addresses 2 and 3.
    auto other = std::make_unique<UsbTestbed>(second);
    EXPECT_EQ(bed_->rootDir(), other->rootDir());
    EXPECT_EQ(bed_->path(), "0001:0002:00");
    EXPECT_EQ(other->path(), "0001:0003:00");

    EXPECT_EQ(modulesListed(ctx_), 2);

    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    std::vector<std::pair<int, Bytes>> answers; // address, reply
    // Every listed device is opened, so the check for two answers holds only while the bus lists
    // nothing but the two modules.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_handle *h = nullptr;
        ASSERT_EQ(libusb_open(list[i], &h), 0);
        handles_.push_back(h);
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);
        ASSERT_EQ(write(h, envelope({0xA7})), 0);
        Bytes reply;
        ASSERT_EQ(read(h, reply), 0);
        answers.emplace_back(libusb_get_device_address(list[i]), reply);
    }
    libusb_free_device_list(list, 1);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto &[address, reply] : answers)
        EXPECT_EQ(reply, envelope({static_cast<uint8_t>(address == 2 ? 0x11 : 0x22)})) << address;
    EXPECT_EQ(module_.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    for (auto *h : handles_)
        libusb_close(h);
    handles_.clear();

    // The first module comes back past the second one's address.
    bed_->unplug();
    bed_->plug();
    // Address 3 is still held by the second module, so the replugged first module takes 4.
    EXPECT_EQ(bed_->path(), "0001:0004:00");
    // The second leaves the bed; the first stays, alone.
    other.reset();
    // Destroying the second bed takes its module off the bus, which leaves one match.
    EXPECT_EQ(modulesListed(ctx_), 1);
    EXPECT_TRUE(bed_->present());
}

// Re-enumerations while clients come and go, as hosts that re-scan the bus
// after a firmware update do: every libusb_init makes a uevent listener in the
// bed and every libusb_exit removes it, so the bed's uevents meet listeners
// made and removed under them. The bed must complete every re-enumeration (a
// listener that vanished mid-delivery once aborted its owner) and stay usable.
TEST_F(UsbTestbedTest, ReenumeratesManyTimesWhileClientsComeAndGo)
{
    TestbedOptions options;
    options.offBusMs = 1;
    start(options);
    // A few seconds in CI (the old bed aborted within 30 on 2 busy cores);
    // scripts/usb-bed-stress runs many more.
    unsigned times = 30;
    // The environment variable overrides the count. A non-numeric value parses as 0, which runs no
    // rounds.
    if (const char *n = std::getenv("ZEL_BED_STRESS_REENUMERATIONS"))
        times = static_cast<unsigned>(std::strtoul(n, nullptr, 10));
    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0};
    // Creates, binds and closes uevent netlink sockets in a tight loop until stop is set, while
    // the main thread re-enumerates.
    std::thread clients([&] {
        while (!stop) {
            // What a client's libusb_init and libusb_exit do to the bed: a
            // uevent listener made, bound and closed. (Not libusb itself: its
            // contexts leak devices that arrive while they are torn down.)
            const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
            sockaddr_nl addr{};
            addr.nl_family = AF_NETLINK;
            addr.nl_groups = 2; // udev's group
            if (fd >= 0) {
                (void)::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
                ::close(fd);
            }
            ++rounds;
        }
    });
    unsigned done = 0;
    for (; done < times; ++done) {
        const unsigned before = bed_->counters().enumerations;
        bed_->reenumerate();
        // The loop stops at the first re-enumeration that does not complete, so done reports how
        // many did.
        if (!eventually([&] { return bed_->counters().enumerations > before && bed_->present(); }))
            break;
    }
    stop = true;
    clients.join();
    EXPECT_EQ(done, times) << "a re-enumeration did not complete";
    // At least one listener round must have run, or nothing overlapped the re-enumerations.
    EXPECT_GT(rounds.load(), 0u);
    // After all the churn, the module must still answer an ordinary request.
    libusb_device_handle *h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(h, envelope({9})), 0);
    Bytes got;
    ASSERT_EQ(read(h, got), 0);
    EXPECT_EQ(got, envelope({9}));
}

} // namespace
