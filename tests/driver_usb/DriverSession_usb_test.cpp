// Discovery, opening, closing and detaching as the framework calls them, over
// the real libusb transport with simulated modules on a umockdev bus: how
// many modules discovery finds and which it updates, a reopen that keeps the
// connection and does not synchronise again, a replugged module reconnected,
// and a record never left pointing at a device the manager deleted.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../devices/DeviceTestUtil.h"
#include "biometric_storage.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"
#include "ruvex_ops.h"
#include "../support/DriverMessages.h"

namespace
{

using namespace device_test;
using fpsim::SimModule;
using fpsim::usb::UsbTestbed;

const std::string kImageVersion = "V1.0.3_01|";
constexpr const char *kAccounts = "alice:x:1000:1000::/home/alice:/bin/sh\n";

fpsim::ModuleConfig withFirmware(const std::string &text, uint8_t id = 0x5A)
{
    fpsim::ModuleConfig c;
    c.firmwareText = text;
    c.moduleId = fpsim::Bytes(32, id);
    return c;
}

std::string firmwareTextOf(FingerDevice *dev)
{
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(dev->getContext(), nullptr, kFingerFirmwareTextMask, &info), kOk);
    return info.firmwareVersion;
}

// A framework record configured by the driver, with an empty feature
// database and an account file: a synchronisation at open deletes every
// template of the module, since no feature names one.
class DriverSession : public ConfigFixture
{
protected:
    void SetUp() override
    {
        config_test::writeText(m_dir.file("passwd"), kAccounts);
        ::setenv("ZEL_T7410_PASSWD", m_dir.file("passwd").c_str(), 1);
        ASSERT_EQ(bio_sto_set_db_path(m_dir.file("features.db").c_str()), 0);
    }
    void TearDown() override
    {
        if (m_configured)
            ops_free(&m_dev);
        ConfigFixture::TearDown();
        second.reset();
        bed.reset();
        ::unsetenv("ZEL_T7410_PASSWD");
    }

    void configure(const ConfigShape &shape = ConfigShape{})
    {
        useConfig(shape);
        ASSERT_EQ(ops_configure(&m_dev, nullptr), 0);
        m_configured = true;
    }
    FingerDevice *device() const { return static_cast<FingerDevice *>(m_dev.dev_priv); }

    SimModule sim;
    SimModule other{withFirmware("V1.0.1_01|", 0xA5)};
    std::unique_ptr<UsbTestbed> bed;
    std::unique_ptr<UsbTestbed> second;
    bio_dev m_dev{};
    bool m_configured = false;
};

TEST_F(DriverSession, DiscoverTellsWhetherAModuleIsPresent)
{
    bed = std::make_unique<UsbTestbed>(sim);
    configure();
    bed->unplug();
    EXPECT_EQ(ops_discover(&m_dev), 0) << "no module on the bus";
    bed->plug();
    EXPECT_EQ(ops_discover(&m_dev), 1) << "one module";
    second = std::make_unique<UsbTestbed>(other);
    EXPECT_EQ(ops_discover(&m_dev), 1) << "two modules";
    // Discovery neither connects nor keeps the device.
    EXPECT_EQ(m_dev.dev_priv, nullptr);
    EXPECT_EQ(sim.calibrations(), 0u);
}

// With one module on the bus discovery updates it (and reports it present
// at its new address); with two it leaves both alone.
TEST_F(DriverSession, DiscoverUpdatesTheOnlyModuleButNotOneOfTwo)
{
    sim.setConfig(withFirmware("V1.0.2_01|"));
    bed = std::make_unique<UsbTestbed>(sim);
    second = std::make_unique<UsbTestbed>(other);
    configure();
    config_test::LogCapture two;
    EXPECT_EQ(ops_discover(&m_dev), 1);
    EXPECT_TRUE(
        two.containsAt(LOG_WARNING, driver_messages::severalModules(2, "V1.0.3_01|")));
    EXPECT_EQ(bed->counters().enumerations, 1u);
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);

    second.reset();
    config_test::LogCapture one;
    EXPECT_EQ(ops_discover(&m_dev), 1);
    EXPECT_TRUE(one.contains("update firmware: 100"));
    EXPECT_EQ(bed->counters().enumerations, 3u); // to the loader and back
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 1u);
    ASSERT_EQ(ops_open(&m_dev), 0);
    EXPECT_EQ(firmwareTextOf(device()), kImageVersion);
}

// A module that fails to answer is still reported present: the update's
// result does not decide discovery.
TEST_F(DriverSession, DiscoverReportsAModuleWhoseUpdateFailed)
{
    sim.setConfig(withFirmware("V1.0.2_01|"));
    bed = std::make_unique<UsbTestbed>(sim);
    configure();
    sim.addFault(fpsim::Fault::always(fpsim::FaultKind::NoReply));
    EXPECT_EQ(ops_discover(&m_dev), 1);
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);
}

TEST_F(DriverSession, OpenCloseAndReopenKeepTheConnection)
{
    sim.enrolSlot(3, 13);
    bed = std::make_unique<UsbTestbed>(sim);
    configure();
    bio_set_all_status(&m_dev, 9, 9, 9);
    ASSERT_EQ(ops_open(&m_dev), 0);
    EXPECT_EQ(bio_get_dev_status(&m_dev), 0);
    EXPECT_EQ(bio_get_ops_result(&m_dev), 100);
    EXPECT_EQ(bio_get_notify_mid(&m_dev), 100);
    FingerDevice *first = device();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sim.calibrations(), 1u);
    // The first open synchronised: the template no feature names is gone.
    EXPECT_TRUE(sim.usedSlots().empty());
    EXPECT_EQ(first->m_needSync, 0);

    ops_close(&m_dev);
    EXPECT_EQ(bio_get_dev_status(&m_dev), 0);
    sim.enrolSlot(4, 14);
    const unsigned opens = bed->counters().opens;
    config_test::LogCapture log;
    ASSERT_EQ(ops_open(&m_dev), 0);
    EXPECT_EQ(device(), first);
    EXPECT_FALSE(log.contains("not connected yet"));
    EXPECT_FALSE(log.contains("enter function ruvex_sync_invalid_db"));
    EXPECT_EQ(bed->counters().opens, opens); // the same handle
    EXPECT_EQ(sim.usedSlots(), std::vector<unsigned>{4});
    EXPECT_EQ(sim.calibrations(), 1u);

    // Detached while connected: the mark waits for an open that reconnects.
    ops_detach(&m_dev);
    EXPECT_EQ(first->m_needSync, 1);
    ASSERT_EQ(ops_open(&m_dev), 0);
    EXPECT_EQ(sim.usedSlots(), std::vector<unsigned>{4});
    EXPECT_EQ(first->m_needSync, 1);
}

TEST_F(DriverSession, OpenAfterAReplugReconnects)
{
    bed = std::make_unique<UsbTestbed>(sim);
    configure();
    ASSERT_EQ(ops_open(&m_dev), 0);
    ops_close(&m_dev);
    sim.enrolSlot(6, 16);

    // Back at a new address: the held device's connection is dead and its
    // path gone, so the manager replaces it by the device a fresh
    // enumeration finds, which is synchronised as every new one is.
    bed->unplug();
    bed->plug();
    config_test::LogCapture log;
    ASSERT_EQ(ops_open(&m_dev), 0);
    EXPECT_TRUE(log.contains("not connected yet, connecting"));
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->getElement()->path, bed->path());
    EXPECT_TRUE(log.contains("enter function ruvex_sync_invalid_db"));
    EXPECT_TRUE(sim.usedSlots().empty());
    EXPECT_EQ(device()->m_needSync, 0);
    EXPECT_EQ(sim.calibrations(), 1u); // once per module
}

// The module leaves for good: the open that cannot reconnect makes the
// manager delete the device, and the record's pointer goes with it, so a
// later detach (or anything reading the record) never reaches freed memory.
// Under ASan a dangling pointer here is a heap-use-after-free.
TEST_F(DriverSession, RecordNeverPointsAtADeletedDevice)
{
    bed = std::make_unique<UsbTestbed>(sim);
    configure();
    ASSERT_EQ(ops_open(&m_dev), 0);
    ASSERT_NE(device(), nullptr);

    bed->unplug();
    EXPECT_EQ(ops_open(&m_dev), -1);
    EXPECT_EQ(bio_get_ops_result(&m_dev), 101);
    EXPECT_EQ(m_dev.dev_priv, nullptr);
    ops_detach(&m_dev);
    ops_close(&m_dev);

    // Back on the bus: a new device object, synchronised as every new one is.
    sim.enrolSlot(2, 12);
    bed->plug();
    ASSERT_EQ(ops_open(&m_dev), 0);
    ASSERT_NE(device(), nullptr);
    EXPECT_TRUE(sim.usedSlots().empty());
    ops_detach(&m_dev);
    EXPECT_EQ(device()->m_needSync, 1);
}

} // namespace
