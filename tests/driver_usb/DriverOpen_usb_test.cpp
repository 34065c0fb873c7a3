// Operations that lose the module. Unplugged at each exchange of an open that
// has to connect, calibrate and synchronise, the open fails with its numbers
// and touches neither side; back on the bus, the next open succeeds and the
// finger is still there on both sides. A delete without the module deletes
// nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../devices/DeviceTestUtil.h"
#include "biometric_storage.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"
#include "ruvex_ops.h"

namespace
{

using namespace device_test;
using fpsim::Fault;
using fpsim::FaultKind;
using fpsim::SimModule;
using fpsim::UserEvent;
using fpsim::usb::UsbTestbed;

constexpr int kAlice = 1000;
constexpr uint32_t kThumb = 7;

class OpenLosesTheModule : public ConfigFixture
{
protected:
    void SetUp() override
    {
        config_test::writeText(m_dir.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
        ::setenv("ZEL_T7410_PASSWD", m_dir.file("passwd").c_str(), 1);
        ASSERT_EQ(bio_sto_set_db_path(m_dir.file("features.db").c_str()), 0);
        bed = std::make_unique<UsbTestbed>(sim);
        useConfig(ConfigShape{});
        ASSERT_EQ(ops_configure(&m_dev, nullptr), 0);
    }
    void TearDown() override
    {
        ops_close(&m_dev);
        ops_free(&m_dev);
        ConfigFixture::TearDown();
        bed.reset();
        ::unsetenv("ZEL_T7410_PASSWD");
    }
    // The next open has to connect anew, calibrate (an operation log without
    // this module) and synchronise (a new device object).
    void forgetTheConnection()
    {
        DeviceManager::getInstance()->disconnect();
        useConfig(ConfigShape{});
    }
    size_t features()
    {
        feature_info *list = ops_get_feature_list(&m_dev, 0, kAlice, 0, -1);
        size_t n = 0;
        for (const feature_info *f = list; f != nullptr; f = f->next)
            n += std::string(f->index_name) == "thumb";
        bio_sto_free_feature_info_list(list);
        return n;
    }

    SimModule sim;
    std::unique_ptr<UsbTestbed> bed;
    bio_dev m_dev{};
};

// Every exchange of the open, shared out over a few tests so that none runs long.
constexpr uint64_t kShards = 3;

class OpenLosesTheModuleAt : public OpenLosesTheModule, public ::testing::WithParamInterface<uint64_t>
{
};

TEST_P(OpenLosesTheModuleAt, EachExchangeTheOpenFailsAndNothingIsLost)
{
    ASSERT_EQ(ops_open(&m_dev), 0);
    for (unsigned i = 0; i < sim.config().presses; ++i) {
        sim.pushEvent(UserEvent::good(kThumb));
        sim.pushEvent(UserEvent::lift());
    }
    ASSERT_EQ(ops_enroll(&m_dev, 0, kAlice, 1, "thumb"), 0);
    const std::vector<unsigned> slots = sim.usedSlots();
    ASSERT_EQ(slots.size(), 1u);

    forgetTheConnection();
    const uint64_t start = sim.exchanges();
    ASSERT_EQ(ops_open(&m_dev), 0);
    const uint64_t count = sim.exchanges() - start;
    ASSERT_GE(count, 3u) << "connection, calibration and synchronisation each speak to the module";

    for (uint64_t k = GetParam(); k < count; k += kShards) {
        SCOPED_TRACE("unplugged at exchange " + std::to_string(k) + " of " + std::to_string(count));
        forgetTheConnection();
        sim.addFault(Fault::atExchange(sim.exchanges() + k, FaultKind::Unplug));
        bio_set_all_status(&m_dev, 9, 9, 9);
        EXPECT_EQ(ops_open(&m_dev), -1);
        EXPECT_EQ(bio_get_dev_status(&m_dev), 0);
        EXPECT_EQ(bio_get_ops_result(&m_dev), 101);
        EXPECT_EQ(bio_get_notify_mid(&m_dev), 101);
        EXPECT_EQ(sim.usedSlots(), slots);

        sim.replug();
        bed->plug();
        ASSERT_TRUE(bed->waitForPresence(true, 5000));
        EXPECT_EQ(ops_open(&m_dev), 0) << "back on the bus the next open connects";
        EXPECT_EQ(bio_get_ops_result(&m_dev), 100);
        EXPECT_EQ(sim.usedSlots(), slots);
        EXPECT_EQ(features(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, OpenLosesTheModuleAt, ::testing::Range<uint64_t>(0, kShards));

// A delete whose templates cannot be read (the module is gone) deletes no
// row either: the user's finger is on both sides or on neither.
TEST_F(OpenLosesTheModule, DeleteWithTheModuleGoneDeletesNothing)
{
    ASSERT_EQ(ops_open(&m_dev), 0);
    for (unsigned i = 0; i < sim.config().presses; ++i) {
        sim.pushEvent(UserEvent::good(kThumb));
        sim.pushEvent(UserEvent::lift());
    }
    ASSERT_EQ(ops_enroll(&m_dev, 0, kAlice, 1, "thumb"), 0);
    const std::vector<unsigned> slots = sim.usedSlots();
    bed->unplug();
    EXPECT_EQ(ops_clean(&m_dev, 0, kAlice, 0, -1), -1);
    EXPECT_EQ(bio_get_ops_result(&m_dev), 701);
    EXPECT_EQ(sim.usedSlots(), slots);
    bio_dev fresh{};
    ASSERT_EQ(ops_configure(&fresh, nullptr), 0);
    feature_info *list = ops_get_feature_list(&fresh, 0, kAlice, 0, -1);
    ASSERT_NE(list, nullptr) << "the row stays";
    EXPECT_STREQ(list->index_name, "thumb");
    bio_sto_free_feature_info_list(list);
    ops_free(&fresh);
}

} // namespace
