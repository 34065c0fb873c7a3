// The firmware update on the simulated USB bus: the module is in its boot
// loader, the library connects the loader's COS type over the real libusb
// transport and sends the built-in test image.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "COSAPI.h"
#include "firmware/FirmwareImage.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"
#include "../support/FirmwareUpdateCheck.h"
#include "../support/ProgressWait.h"

namespace
{

using fwtest::Progress;

constexpr uint32_t kLoaderCosType = 204;

class FirmwareUpdateUsb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fwtest::toLoaderWithOlderFirmware(sim);
        // The testbed is built after the simulator is in its loader, so it presents the loader on
        // the bus.
        bed = std::make_unique<fpsim::usb::UsbTestbed>(sim);
        _COSAPI_ENUM_ELEMENT element{};
        element.cosType = kLoaderCosType;
        std::strcpy(element.path, bed->path().c_str());
        ASSERT_EQ(COSAPI_Connect(&element, nullptr, &context), 0u);
        // Taken after connecting, so later command counts exclude the connect's exchanges.
        from = sim.history().size();
    }
    void TearDown() override
    {
        if (context != nullptr)
            COSAPI_DisConnect(context, nullptr);
        // The library disconnects first, then the testbed goes, so the disconnect still has a bus
        // to talk to.
        bed.reset();
    }

    fpsim::SimModule sim;
    std::unique_ptr<fpsim::usb::UsbTestbed> bed;
    _COSAPIContext *context = nullptr;
    size_t from = 0;
};

TEST_F(FirmwareUpdateUsb, BuiltInImageInstallsAndTheModuleComesBack)
{
    // The loader's bus address, kept to detect the re-enumeration after the close.
    const unsigned loaderAddress = bed->address();
    Progress progress;
    ASSERT_EQ(T7410Firmware_Update(context, nullptr, T7410Firmware_BuiltIn(), Progress::record, &progress),
              0u);
    EXPECT_EQ(progress.values, fwtest::expectedProgress(248736));
    EXPECT_EQ(progress.values.size(), 62u);
    EXPECT_EQ(fwtest::loaderCommandsSince(sim, from).size(), 64u);

    // The close re-enumerates: the module leaves and comes back with the new
    // firmware (the limit only catches a module that never comes back).
    const auto start = std::chrono::steady_clock::now();
    // Waits until the device has a new address and is present again; a module still at the old
    // address, or absent between leaving and returning, keeps the loop polling every 10 ms.
    while ((bed->address() == loaderAddress || !bed->present()) &&
           std::chrono::steady_clock::now() - start < test_support::kStallLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(bed->present());
    EXPECT_NE(bed->address(), loaderAddress);
    EXPECT_EQ(sim.mode(), fpsim::Mode::Main);
    EXPECT_EQ(sim.config().firmwareText, "V1.0.3_01|");
}

TEST_F(FirmwareUpdateUsb, RefusedBlockStopsWithoutEndCloseOr100)
{
    // The third exchange after the start is block 3, the same refusal as in the in-process test.
    sim.addFault(fpsim::Fault::atExchange(sim.exchanges() + 3, fpsim::FaultKind::Busy));
    Progress progress;
    EXPECT_EQ(T7410Firmware_Update(context, nullptr, T7410Firmware_BuiltIn(), Progress::record, &progress),
              0x8000001Cu);
    EXPECT_EQ(progress.values, (std::vector<uint64_t>{0, 1, 3}));
    const std::vector<uint8_t> commands = fwtest::loaderCommandsSince(sim, from);
    EXPECT_EQ(commands, (std::vector<uint8_t>{0x32, 0x32, 0x32, 0x32}));
    EXPECT_EQ(sim.mode(), fpsim::Mode::Loader);
}

TEST_F(FirmwareUpdateUsb, ImageWhoseDigestDoesNotMatchIsNotSent)
{
    _T7410FirmwareImage damaged = *T7410Firmware_BuiltIn();
    // Here the digest is altered instead of the body; either way the mismatch must stop the update
    // before any exchange.
    damaged.sha256[5] ^= 0x10;
    const uint64_t exchanges = sim.exchanges();
    Progress progress;
    EXPECT_EQ(T7410Firmware_Update(context, nullptr, &damaged, Progress::record, &progress), 0x8000000Eu);
    EXPECT_EQ(sim.exchanges(), exchanges);
    EXPECT_TRUE(progress.values.empty());
}

TEST_F(FirmwareUpdateUsb, ZeroLengthDownloadFailsAtTheEndWithoutCloseOr100)
{
    Progress progress;
    // A zero-length download passes no image, so it reaches the loader and the loader's end reply
    // refuses it.
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(context, nullptr, nullptr, 0, Progress::record, &progress),
              0x8000000Eu);
    EXPECT_EQ(fwtest::loaderCommandsSince(sim, from), (std::vector<uint8_t>{0x32, 0x32}));
    EXPECT_TRUE(progress.values.empty());
    EXPECT_EQ(sim.mode(), fpsim::Mode::Loader);
}

} // namespace
