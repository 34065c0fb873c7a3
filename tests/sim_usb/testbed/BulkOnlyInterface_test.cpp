// The bed with a mass-storage interface: descriptors of class 8, subclass 6,
// protocol 0x50, bulk OUT bytes cut into command block wrappers and their data
// stages, and replies sent as a data stage and a status wrapper.
#include "fpsim/usb/UsbTestbed.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::Reply;
using fpsim::usb::InterfaceKind;
using fpsim::usb::TestbedOptions;
using fpsim::usb::UsbTestbed;

constexpr uint8_t kOut = 0x01, kIn = 0x82;
constexpr unsigned kTimeoutMs = 2000;

// A wrapper written from the bulk-only layout: "USBC", tag, length, flags, LUN, block.
Bytes cbw(uint32_t tag, uint32_t length, uint8_t flags)
{
    Bytes out{'U', 'S', 'B', 'C'};
    for (uint32_t v : {tag, length})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out.insert(out.end(), {flags, 0, 1, 0xC1});
    out.resize(31, 0);
    return out;
}

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 3 + 1);
    return b;
}

// Records every request; answers `reply(request)`.
class Recorder : public fpsim::ByteModule
{
public:
    std::function<Bytes(const Bytes &)> reply;

    Reply handle(const Bytes &request) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        Reply r;
        r.bytes = reply(request);
        return r;
    }
    std::vector<Bytes> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
};

class BulkOnlyBedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestbedOptions options;
        options.device.kind = InterfaceKind::MassStorage;
        bed_ = std::make_unique<UsbTestbed>(module_, options);
        ASSERT_EQ(libusb_init(&ctx_), 0);
        handle_ = libusb_open_device_with_vid_pid(ctx_, 0x4B9D, 0x7410);
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    }
    void TearDown() override
    {
        if (handle_ != nullptr)
            libusb_close(handle_);
        if (ctx_ != nullptr)
            libusb_exit(ctx_);
        bed_.reset();
    }

    void send(const Bytes &bytes)
    {
        int done = 0;
        ASSERT_EQ(libusb_bulk_transfer(handle_, kOut, const_cast<uint8_t *>(bytes.data()),
                                       static_cast<int>(bytes.size()), &done, kTimeoutMs),
                  0);
        ASSERT_EQ(done, static_cast<int>(bytes.size()));
    }
    Bytes receive(size_t room)
    {
        Bytes buffer(room);
        int done = 0;
        EXPECT_EQ(libusb_bulk_transfer(handle_, kIn, buffer.data(), static_cast<int>(room), &done, kTimeoutMs),
                  0);
        buffer.resize(static_cast<size_t>(done));
        return buffer;
    }

    Recorder module_;
    std::unique_ptr<UsbTestbed> bed_;
    libusb_context *ctx_ = nullptr;
    libusb_device_handle *handle_ = nullptr;
};

TEST_F(BulkOnlyBedTest, InterfaceIsMassStorageBulkOnly)
{
    libusb_config_descriptor *config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle_), &config), 0);
    const libusb_interface_descriptor &setting = config->interface[0].altsetting[0];
    EXPECT_EQ(setting.bInterfaceClass, 0x08);
    EXPECT_EQ(setting.bInterfaceSubClass, 0x06);
    EXPECT_EQ(setting.bInterfaceProtocol, 0x50);
    EXPECT_EQ(setting.bNumEndpoints, 2);
    libusb_free_config_descriptor(config);
}

TEST_F(BulkOnlyBedTest, WrappersAndOutDataStagesAreCutIntoRequests)
{
    module_.reply = [](const Bytes &) { return Bytes(13, 0x5A); };
    const Bytes data = pattern(700);
    Bytes out = cbw(1, 700, 0x00);
    out.insert(out.end(), data.begin(), data.end());
    // In pieces that cut through the wrapper and the data stage.
    send(Bytes(out.begin(), out.begin() + 10));
    send(Bytes(out.begin() + 10, out.begin() + 100));
    send(Bytes(out.begin() + 100, out.end()));
    EXPECT_EQ(receive(13), Bytes(13, 0x5A));
    // A command with data from the device is the wrapper alone.
    const Bytes in = cbw(2, 64, 0x80);
    module_.reply = [](const Bytes &) { return Bytes(13, 0x33); };
    send(in);
    // A reply of only the status wrapper is an empty data stage, then the status.
    EXPECT_EQ(receive(64), Bytes{});
    EXPECT_EQ(receive(13), Bytes(13, 0x33));
    const auto requests = module_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], out);
    EXPECT_EQ(requests[1], in);
}

TEST_F(BulkOnlyBedTest, DataStageAndStatusGoOutAsTwoTransfers)
{
    const Bytes status(13, 0xA5);
    for (size_t stage : {size_t{0}, size_t{100}, size_t{512}, size_t{1024}}) {
        module_.reply = [&](const Bytes &) {
            Bytes r = pattern(stage);
            r.insert(r.end(), status.begin(), status.end());
            return r;
        };
        send(cbw(static_cast<uint32_t>(stage + 1), 1024, 0x80));
        // A full data stage of a multiple of 512 bytes has no zero-length
        // packet after it; a short one ends with a short packet.
        EXPECT_EQ(receive(1024), pattern(stage)) << stage;
        EXPECT_EQ(receive(13), status) << stage;
    }
}

} // namespace

namespace
{

TEST_F(BulkOnlyBedTest, StalledTransfersMoveNoBytes)
{
    module_.reply = [](const Bytes &) { return Bytes(13, 0x11); };
    bed_->stall(kOut, 1);
    Bytes out = cbw(9, 0, 0x00);
    int done = -1;
    EXPECT_EQ(libusb_bulk_transfer(handle_, kOut, out.data(), static_cast<int>(out.size()), &done, kTimeoutMs),
              LIBUSB_ERROR_PIPE);
    EXPECT_EQ(done, 0);
    ASSERT_EQ(libusb_clear_halt(handle_, kOut), 0);
    send(out);
    bed_->stall(kIn, 1);
    Bytes in(13);
    EXPECT_EQ(libusb_bulk_transfer(handle_, kIn, in.data(), 13, &done, kTimeoutMs), LIBUSB_ERROR_PIPE);
    ASSERT_EQ(libusb_clear_halt(handle_, kIn), 0);
    EXPECT_EQ(receive(13), Bytes(13, 0x11));
    EXPECT_EQ(module_.requests().size(), 1u);
    EXPECT_EQ(bed_->counters().stalls, 2u);
}

// A stalled data stage: from the device, the module's data is dropped and
// its status wrapper follows with the dropped bytes added to its residue; to
// the device, the OUT data transfer stalls, the module never sees the
// command and the device refuses it in a status wrapper of its own.
TEST_F(BulkOnlyBedTest, StalledDataStagesDropTheDataAndReportIt)
{
    const auto csw = [](uint32_t tag, uint32_t residue, uint8_t status) {
        Bytes out{'U', 'S', 'B', 'S'};
        for (uint32_t v : {tag, residue})
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        out.push_back(status);
        return out;
    };
    module_.reply = [&](const Bytes &request) {
        Bytes r = request[12] == 0x80 ? pattern(100) : Bytes{};
        const Bytes status = csw(request[4], 4, 0);
        r.insert(r.end(), status.begin(), status.end());
        return r;
    };
    struct Case {
        const char *name;
        uint32_t tag;
        uint8_t flags;
        uint32_t length;
        Bytes status;        // the wrapper the host reads after clearing the halt
        size_t moduleSees;   // requests the module has seen by then
    };
    const Case cases[] = {
        {"from the device", 21, 0x80, 104, csw(21, 104, 0), 1},
        {"to the device", 22, 0x00, 300, csw(22, 300, 1), 1},
    };
    unsigned stalls = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bed_->stallDataStage();
        send(cbw(c.tag, c.length, c.flags));
        Bytes stage(c.length);
        int done = -1;
        const uint8_t endpoint = c.flags == 0x80 ? kIn : kOut;
        EXPECT_EQ(libusb_bulk_transfer(handle_, endpoint, stage.data(), static_cast<int>(stage.size()), &done,
                                       kTimeoutMs),
                  LIBUSB_ERROR_PIPE);
        EXPECT_EQ(done, 0);
        EXPECT_EQ(bed_->counters().stalls, ++stalls);
        ASSERT_EQ(libusb_clear_halt(handle_, endpoint), 0);
        EXPECT_EQ(receive(13), c.status);
        EXPECT_EQ(module_.requests().size(), c.moduleSees);
    }
    // One stall each: the next command moves its data again.
    send(cbw(23, 104, 0x80));
    EXPECT_EQ(receive(104), pattern(100));
    EXPECT_EQ(receive(13), csw(23, 4, 0));
}

// A mass-storage interface the kernel's storage driver holds: transfers and
// claims are busy until a host detaches the driver; attaching it gives the
// driver the interface back.
TEST(BulkOnlyBedDriver, TheStorageDriverHoldsTheInterfaceUntilDetached)
{
    Recorder module;
    module.reply = [](const Bytes &) { return Bytes(13, 0x77); };
    TestbedOptions options;
    options.device.kind = InterfaceKind::MassStorage;
    options.device.storageDriverBound = true;
    UsbTestbed bed(module, options);
    EXPECT_TRUE(bed.kernelDriverBound());
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle *handle = libusb_open_device_with_vid_pid(ctx, 0x4B9D, 0x7410);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1);
    Bytes out = cbw(1, 0, 0x00);
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle, kOut, out.data(), 31, &done, kTimeoutMs), LIBUSB_ERROR_IO);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    EXPECT_FALSE(bed.kernelDriverBound());
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_EQ(libusb_bulk_transfer(handle, kOut, out.data(), 31, &done, kTimeoutMs), 0);
    // The module answers on the bed's own thread: its status wrapper is what
    // shows it has seen the command.
    Bytes status(13);
    EXPECT_EQ(libusb_bulk_transfer(handle, kIn, status.data(), 13, &done, kTimeoutMs), 0);
    EXPECT_EQ(status, Bytes(13, 0x77));
    ASSERT_EQ(libusb_release_interface(handle, 0), 0);
    ASSERT_EQ(libusb_attach_kernel_driver(handle, 0), 0);
    EXPECT_TRUE(bed.kernelDriverBound());
    libusb_close(handle);
    libusb_exit(ctx);
    EXPECT_EQ(module.requests().size(), 1u);
}

} // namespace
