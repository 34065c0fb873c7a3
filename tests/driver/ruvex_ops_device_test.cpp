// Discovery and opening in process, against simulated modules behind the
// in-process transport row: the serial path discovery writes into the record,
// and a manager deletion that clears every record pointing at the device.
#include <gtest/gtest.h>

#include <string>

#include "../devices/DeviceTestUtil.h"
#include "biometric_storage.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"
#include "ruvex_ops.h"

namespace
{

using namespace device_test;

constexpr uint32_t kModuleType = 117;

class OpsDevice : public ConfigFixture
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(DeviceIo_AddUserDeviceType(kModuleType, &fpsim::deviceio::functionList()), kOk);
        ASSERT_EQ(bio_sto_set_db_path(m_dir.file("features.db").c_str()), 0);
        config_test::writeText(m_dir.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
        ::setenv("ZEL_T7410_PASSWD", m_dir.file("passwd").c_str(), 1);
    }
    void TearDown() override
    {
        for (bio_dev *dev : {&m_dev, &m_other})
            ops_free(dev);
        ConfigFixture::TearDown();
        DeviceIo_DeleteUserDeviceType(kModuleType);
        ::unsetenv("ZEL_T7410_PASSWD");
    }
    void configure(const ConfigShape &shape)
    {
        useConfig(shape);
        ASSERT_EQ(ops_configure(&m_dev, nullptr), 0);
        ASSERT_EQ(ops_configure(&m_other, nullptr), 0);
    }

    fpsim::SimModule sim;
    fpsim::SimModule second;
    fpsim::deviceio::InProcessDevice device{sim};
    bio_dev m_dev{};
    bio_dev m_other{};
};

// On serial hardware the record gets the path of the first element of the
// filtered list, which follows the configured paths, not the bus order.
TEST_F(OpsDevice, SerialDiscoveryWritesTheFirstConfiguredPathFound)
{
    device.addModule(second);
    CosTypeEntry e;
    e.updateFirmware = 0;
    ConfigShape shape;
    shape.hwType = "uart";
    shape.cosTypes = {e};
    shape.uartPaths = {"/dev/ttyS9", device.path(1), device.path(0)};
    configure(shape);
    EXPECT_STREQ(m_dev.serial_path, "/dev/ttyS9");
    EXPECT_EQ(ops_discover(&m_dev), 1);
    EXPECT_EQ(std::string(m_dev.serial_path), device.path(1));

    // Nothing on the configured paths: no device, the path stays.
    shape.uartPaths = {"/dev/ttyS8"};
    useConfig(shape);
    EXPECT_EQ(ops_discover(&m_dev), 0);
    EXPECT_EQ(std::string(m_dev.serial_path), device.path(1));
}

// Two records opened on the one device: when the manager deletes it, both
// pointers are cleared; a record released with ops_free is not written.
TEST_F(OpsDevice, DeletingTheDeviceClearsEveryRecordThatPointsAtIt)
{
    CosTypeEntry e;
    e.updateFirmware = 0;
    ConfigShape shape;
    shape.cosTypes = {e};
    configure(shape);
    ASSERT_EQ(ops_open(&m_dev), 0);
    ASSERT_EQ(ops_open(&m_other), 0);
    ASSERT_NE(m_dev.dev_priv, nullptr);
    EXPECT_EQ(m_other.dev_priv, m_dev.dev_priv);

    ops_free(&m_other);
    void *const stale = m_other.dev_priv;
    device.unplug();
    EXPECT_EQ(ops_open(&m_dev), -1);
    EXPECT_EQ(m_dev.dev_priv, nullptr);
    EXPECT_EQ(m_other.dev_priv, stale) << "a released record is no longer the manager's to clear";
    m_other.dev_priv = nullptr;

    // A device deleted by the manager's own disconnect clears it too.
    device.plug();
    ASSERT_EQ(ops_open(&m_dev), 0);
    ASSERT_NE(m_dev.dev_priv, nullptr);
    DeviceManager::getInstance()->disconnect();
    EXPECT_EQ(m_dev.dev_priv, nullptr);
    ops_detach(&m_dev);
    EXPECT_EQ(ops_open(&m_dev), 0);
}

TEST_F(OpsDevice, NullRecordsAreRefusedOrIgnored)
{
    EXPECT_EQ(ops_open(nullptr), -1);
    ops_detach(nullptr);
    bio_dev empty{};
    ops_detach(&empty);
    EXPECT_EQ(DeviceManager::getInstance()->publishDevice(nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(DeviceManager::getInstance()->publishDevice(&empty.dev_priv, nullptr),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(empty.dev_priv, nullptr);
}

} // namespace
