// The device session over the real libusb transport: simulated modules on a
// umockdev bus, nothing of the library replaced. Connection with its retries,
// the firmware update through the boot loader (the module leaves the bus and
// comes back at new addresses), two modules on the bus, and the calibration
// once per module across reconnects and restarts.
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../devices/DeviceTestUtil.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"
#include "ruvex_util.h"
#include "../support/DriverMessages.h"

namespace
{

using namespace device_test;
using fpsim::Fault;
using fpsim::FaultKind;
using fpsim::SimModule;
using fpsim::usb::UsbTestbed;

const std::string kImageVersion = "V1.0.3_01|";

std::string hexOf(uint8_t byte)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s += digits[byte >> 4];
        s += digits[byte & 0xF];
    }
    return s;
}

fpsim::ModuleConfig withFirmware(const std::string &text)
{
    fpsim::ModuleConfig c;
    c.firmwareText = text;
    return c;
}

uint32_t open(FingerDevice **out)
{
    uint8_t already = 0;
    return DeviceManager::getInstance()->getDevice(out, &already);
}

std::string firmwareTextOf(FingerDevice *dev)
{
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(dev->getContext(), nullptr, kFingerFirmwareTextMask, &info), kOk);
    return info.firmwareVersion;
}

class UsbSession : public ConfigFixture
{
protected:
    void TearDown() override
    {
        ConfigFixture::TearDown();
        second.reset();
        bed.reset();
    }

    SimModule sim;
    std::unique_ptr<UsbTestbed> bed;
    SimModule other{[] {
        fpsim::ModuleConfig c = withFirmware("V1.0.1_01|");
        c.moduleId = fpsim::Bytes(32, 0xA5);
        return c;
    }()};
    std::unique_ptr<UsbTestbed> second;
};

TEST_F(UsbSession, OlderModuleIsUpdatedOnceThroughItsLoader)
{
    sim.setConfig(withFirmware("V1.0.2_01|"));
    bed = std::make_unique<UsbTestbed>(sim);
    useConfig(ConfigShape{});
    const std::string before = bed->path();

    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_TRUE(log.contains("to loader success"));
    EXPECT_TRUE(log.contains("connect loader success"));
    EXPECT_TRUE(log.contains("update firmware: 0"));
    EXPECT_TRUE(log.contains("update firmware: 100"));
    EXPECT_EQ(firmwareTextOf(dev), kImageVersion);
    // To the loader and back: two new addresses, and the device followed.
    EXPECT_NE(bed->path(), before);
    EXPECT_EQ(dev->getElement()->path, bed->path());
    EXPECT_EQ(sim.mode(), fpsim::Mode::Main);
    EXPECT_EQ(countOps(configPath(), "update_firmware", "0000000000000000"), 1u);

    // A restart with the module as it is now: nothing more to do.
    DeviceManager::getInstance()->disconnect();
    reloadConfig();
    config_test::LogCapture again;
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_TRUE(again.containsAt(LOG_NOTICE, "no firmware update: the configuration file \"" + configPath() +
                                                 "\" records one already (an \"update_firmware\" entry in "
                                                 "\"operation_logs\"), and one update is made per file; only to "
                                                 "update another module or to a newer image, stop the service and "
                                                 "remove that entry"));
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 1u);
}

// A hub that takes its time: at each re-enumeration the module stays off the
// bus far longer than this program's shortened pauses. The connection looks
// for the boot loader, then for the module after the download, until each is
// back, and ends at the module's new path with the image's firmware.
TEST_F(UsbSession, TheUpdateWaitsForASlowHub)
{
    sim.setConfig(withFirmware("V1.0.2_01|"));
    fpsim::usb::TestbedOptions options;
    options.offBusMs = 1500;
    bed = std::make_unique<UsbTestbed>(sim, options);
    useConfig(ConfigShape{});
    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_TRUE(log.contains("update firmware success"));
    EXPECT_FALSE(log.contains("enum found no"));
    EXPECT_EQ(firmwareTextOf(dev), kImageVersion);
    EXPECT_EQ(bed->counters().enumerations, 3u);
    EXPECT_EQ(dev->getElement()->path, bed->path());
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 1u);
}

// The module goes to its boot loader and is not back when the driver stops
// looking: the connection fails with a warning that says so and what the
// next open does; plugged in (in its boot loader), the next open finishes
// the update.
TEST_F(UsbSession, AModuleNotBackInTimeIsFinishedByTheNextOpen)
{
    sim.setConfig(withFirmware("V1.0.2_01|"));
    fpsim::usb::TestbedOptions options;
    options.offBusMsEach = {600000, 100};
    bed = std::make_unique<UsbTestbed>(sim, options);
    useConfig(ConfigShape{});
    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    EXPECT_NE(open(&dev), kOk);
    EXPECT_TRUE(log.containsAt(LOG_WARNING,
                               "the firmware update of the fingerprint module did not finish: after the switch to "
                               "its boot loader the module did not come back on the bus within 10 s (0x80000011); "
                               "the module may be left in its boot loader, and the next open finishes the update "
                               "once the module is on the bus and answers"));
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);
    ASSERT_FALSE(bed->present());

    bed->plug();
    config_test::LogCapture next;
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_TRUE(next.containsAt(LOG_NOTICE, driver_messages::kFinishingUpdate));
    EXPECT_EQ(firmwareTextOf(dev), kImageVersion);
    EXPECT_EQ(sim.mode(), fpsim::Mode::Main);
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 1u);
}

TEST_F(UsbSession, NewerOrEqualModuleIsNotRewritten)
{
    for (const char *text : {"V1.0.4_01|", "V1.0.3_01|"}) {
        SCOPED_TRACE(text);
        sim.setConfig(withFirmware(text));
        bed = std::make_unique<UsbTestbed>(sim);
        useConfig(ConfigShape{});
        config_test::LogCapture log;
        FingerDevice *dev = nullptr;
        ASSERT_EQ(open(&dev), kOk);
        EXPECT_TRUE(
            log.containsAt(LOG_NOTICE, "is not older than the driver's image " + std::string(kImageVersion)));
        EXPECT_EQ(firmwareTextOf(dev), text);
        EXPECT_EQ(bed->counters().enumerations, 1u); // never left the bus
        EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);
        DeviceManager::getInstance()->disconnect();
        bed.reset();
    }
}

TEST_F(UsbSession, TwoModulesOnTheBusMeanNoUpdate)
{
    sim.setConfig(withFirmware("V1.0.2_01|"));
    bed = std::make_unique<UsbTestbed>(sim);
    second = std::make_unique<UsbTestbed>(other);
    useConfig(ConfigShape{});
    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_TRUE(
        log.containsAt(LOG_WARNING, driver_messages::severalModules(2, "V1.0.3_01|")));
    EXPECT_EQ(bed->counters().enumerations, 1u);
    EXPECT_EQ(second->counters().enumerations, 1u);
    EXPECT_EQ(sim.config().firmwareText, "V1.0.2_01|");
    EXPECT_EQ(other.mode(), fpsim::Mode::Main);
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);
}

TEST_F(UsbSession, CalibratesOncePerModuleAcrossReconnectsAndRestarts)
{
    bed = std::make_unique<UsbTestbed>(sim);
    useConfig(ConfigShape{});
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    EXPECT_EQ(sim.calibrations(), 1u);

    // The module re-enumerates: the held device reconnects at the new address.
    bed->unplug();
    bed->plug();
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_EQ(dev->getElement()->path, bed->path());
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    // A restart reads the entry back from the file.
    DeviceManager::getInstance()->disconnect();
    reloadConfig();
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    EXPECT_EQ(sim.calibrations(), 1u);
    EXPECT_EQ(countOps(configPath(), "calibrate", hexOf(0x5A)), 1u);
}

// With selective suspend the transport closes the idle handle after 800 ms
// and opens it again for the next command.
TEST_F(UsbSession, SelectiveSuspendClosesTheIdleHandleAndReopensIt)
{
    bed = std::make_unique<UsbTestbed>(sim);
    ConfigShape shape;
    shape.cosTypes[0].selectiveSuspend = 1;
    useConfig(shape);
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    const unsigned opens = bed->counters().opens;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    uint8_t already = 0;
    ASSERT_EQ(DeviceManager::getInstance()->getDevice(&dev, &already), kOk);
    EXPECT_EQ(already, 1);
    EXPECT_GT(bed->counters().opens, opens);
}

struct UsbRetryCase {
    const char *name;
    FaultKind kind;
    uint32_t code;
};

class UsbRetry : public UsbSession, public ::testing::WithParamInterface<UsbRetryCase>
{
};

// Every reply withheld or spoiled: each connection ends at its first
// command; five connections in all, the firmware step's included.
TEST_P(UsbRetry, RetryableFailureIsTriedExactlyFiveTimes)
{
    bed = std::make_unique<UsbTestbed>(sim);
    useConfig(ConfigShape{});
    sim.addFault(Fault::always(GetParam().kind));
    const uint64_t before = sim.exchanges();
    FingerDevice *dev = nullptr;
    EXPECT_EQ(open(&dev), GetParam().code);
    EXPECT_EQ(sim.exchanges() - before, 5u);
}

INSTANTIATE_TEST_SUITE_P(Codes, UsbRetry,
                         ::testing::Values(UsbRetryCase{"NoReply", FaultKind::NoReply,
                                                        toU32(CosRet::DEV_TIMEOUT)},
                                           UsbRetryCase{"BadCrc", FaultKind::BadCrc,
                                                        toU32(CosRet::RECEIVE_DATA_INVALID)}),
                         [](const auto &info) { return std::string(info.param.name); });

// Run by CTest under fpsim-run, whose options put the modules on the bus;
// DEVICES_USB_EXPECT says what the driver should do with them.
class FpsimRun : public ConfigFixture
{
protected:
    void SetUp() override
    {
        const char *expect = std::getenv("DEVICES_USB_EXPECT");
        if (expect == nullptr)
            GTEST_SKIP() << "runs under fpsim-run only";
        m_expect = expect;
    }
    std::string m_expect;
};

TEST_F(FpsimRun, SessionWithTheModulesOnTheBus)
{
    useConfig(ConfigShape{});
    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    if (m_expect == "updated") {
        EXPECT_TRUE(log.contains("update firmware: 100"));
        EXPECT_EQ(firmwareTextOf(dev), kImageVersion);
        EXPECT_EQ(countOps(configPath(), "update_firmware"), 1u);
    } else if (m_expect == "kept") {
        EXPECT_TRUE(
            log.containsAt(LOG_NOTICE, "is not older than the driver's image " + std::string(kImageVersion)));
        EXPECT_EQ(firmwareTextOf(dev), "V1.0.4_01|");
        EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);
    } else if (m_expect == "two") {
        EXPECT_TRUE(
            log.containsAt(LOG_WARNING, driver_messages::severalModules(2, "V1.0.3_01|")));
        EXPECT_EQ(firmwareTextOf(dev), "V1.0.2_01|");
        EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);
    } else {
        FAIL() << "unknown expectation " << m_expect;
    }

    // A second process: no second update, no second calibration.
    DeviceManager::getInstance()->disconnect();
    reloadConfig();
    config_test::LogCapture again;
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    EXPECT_FALSE(again.contains("to loader success"));
    EXPECT_FALSE(again.contains("calibrating..."));
    EXPECT_EQ(countOps(configPath(), "calibrate"), 1u);
}

} // namespace
