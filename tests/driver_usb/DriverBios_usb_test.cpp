// The BIOS fingerprint mode over the real libusb transport: a module whose
// firmware enrolled two accounts' fingers (the slots its BIOS list names),
// the firmware's user table and a configuration naming the slots. The
// driver's verifications find each account's own slot; enrolment and
// deletion leave the module's slots as the firmware made them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../devices/DeviceTestUtil.h"
#include "../devices/deviceConfig/BiosTableUtil.h"
#include "COSAPI.h"
#include "biometric_storage.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"
#include "ruvex_ops.h"

namespace
{

using namespace device_test;
using fpsim::UserEvent;

// SetUp writes these passwd-format lines to a file and points ZEL_T7410_PASSWD at it.
constexpr const char *kAccounts = "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                  "bob:x:1001:1001::/home/bob:/bin/sh\n";
constexpr int kAlice = 1000;
constexpr int kBob = 1001;
// Slots the firmware enrolled (and lists in its BIOS list) and their fingers.
constexpr unsigned kAliceSlot = 5, kBobSlot = 12;
constexpr uint32_t kAliceFinger = 21, kBobFinger = 22;

class DriverBiosMode : public ConfigFixture
{
protected:
    void SetUp() override
    {
        config_test::writeText(m_dir.file("passwd"), kAccounts);
        // Root sits at slot 1, alongside alice's and bob's firmware slots. The table's bytes are
        // written to the file unchanged.
        const auto table = bios_test::table({{"root", 1, false},
                                             {"alice", static_cast<uint8_t>(kAliceSlot), false},
                                             {"bob", static_cast<uint8_t>(kBobSlot), false}});
        config_test::writeText(m_dir.file("bios_info"), std::string(table.begin(), table.end()));
        ::setenv("ZEL_T7410_PASSWD", m_dir.file("passwd").c_str(), 1);
        ::setenv("ZEL_T7410_BIOS_INFO", m_dir.file("bios_info").c_str(), 1);
        ASSERT_EQ(bio_sto_set_db_path(m_dir.file("features.db").c_str()), 0);

        sim.enrolSlot(kAliceSlot, kAliceFinger);
        sim.enrolSlot(kBobSlot, kBobFinger);
        // One bit per slot, low bit first within each byte. capacity / 8 + 1 bytes leaves room for
        // a partial last byte. Slot 5 sets bit 5 of byte 0, and slot 12 sets bit 4 of byte 1.
        fpsim::Bytes bitmap(sim.config().capacity / 8 + 1, 0);
        for (unsigned slot : {kAliceSlot, kBobSlot})
            bitmap[slot / 8] = static_cast<uint8_t>(bitmap[slot / 8] | 1u << (slot % 8));
        sim.setBiosBitmap(bitmap);
        // The testbed is built only after the slots and bitmap are in place.
        bed = std::make_unique<fpsim::usb::UsbTestbed>(sim);

        config_test::Doc doc = config_test::parse(configText(ConfigShape{}));
        // The default configuration gains the two slots, 5 and 12, before it is written and
        // loaded.
        cJSON_AddItemToObject(doc.get(), "bios_fingers",
                              cJSON_Parse(R"([{"finger_id": 5, "user_type": "common"},
                                              {"finger_id": 12, "user_type": "secadm"}])"));
        config_test::writeText(configPath(), config_test::print(doc.get()));
        ::setenv("ZEL_T7410_CONFIG", configPath().c_str(), 1);
        // Loading, configuring and opening run in this order, after all three environment
        // variables are set.
        ASSERT_EQ(ConfigManager::getInstance()->loadConfig(1), kOk);
        ASSERT_EQ(ops_configure(&m_dev, nullptr), 0);
        ASSERT_EQ(ops_open(&m_dev), 0);
    }
    void TearDown() override
    {
        // The device is closed and freed before the base teardown and before the testbed goes
        // away.
        ops_close(&m_dev);
        ops_free(&m_dev);
        ConfigFixture::TearDown();
        bed.reset();
        ::unsetenv("ZEL_T7410_PASSWD");
        ::unsetenv("ZEL_T7410_BIOS_INFO");
    }
    std::vector<int> numbers()
    {
        return {bio_get_dev_status(&m_dev), bio_get_ops_result(&m_dev), bio_get_notify_mid(&m_dev)};
    }

    fpsim::SimModule sim;
    std::unique_ptr<fpsim::usb::UsbTestbed> bed;
    bio_dev m_dev{};
};

TEST_F(DriverBiosMode, EachAccountMatchesItsFirmwareSlotOnly)
{
    // The module's BIOS list names the configured slots.
    auto *device = static_cast<FingerDevice *>(m_dev.dev_priv);
    ASSERT_NE(device, nullptr);
    // count goes in as the capacity, 128, and comes back as the number of records filled. Two are
    // expected, in slot order.
    std::vector<_COSAPI_FPRecord> records(128);
    uint64_t count = records.size();
    ASSERT_EQ(COSAPI_GetFPList_BIOS(device->getContext(), nullptr, records.data(), &count), kOk);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(records[0].value, kAliceSlot);
    EXPECT_EQ(records[1].value, kBobSlot);

    struct Case {
        const char *what;
        int uid;
        uint32_t finger;
        int ret;
        std::vector<int> numbers;
    };
    // Each account is tried with its own finger and with the other's. Only its own slot gives 0
    // and (0, 300, 300). A finger enrolled in the other account's slot gives -1 and (0, 301, 301).
    const Case cases[] = {
        {"alice's finger", kAlice, kAliceFinger, 0, {0, 300, 300}},
        {"bob's finger for alice", kAlice, kBobFinger, -1, {0, 301, 301}},
        {"bob's finger", kBob, kBobFinger, 0, {0, 300, 300}},
        {"alice's finger for bob", kBob, kAliceFinger, -1, {0, 301, 301}},
    };
    for (const Case &c : cases) {
        // Each verification consumes one queued good press.
        sim.pushEvent(UserEvent::good(c.finger));
        EXPECT_EQ(ops_verify(&m_dev, 0, c.uid, 1), c.ret) << c.what;
        EXPECT_EQ(numbers(), c.numbers) << c.what;
    }

    // Enrolment and deletion are refused and touch no slot.
    EXPECT_EQ(ops_enroll(&m_dev, 0, kAlice, 2, "thumb"), -1);
    // The refused enrolment leaves result and notification at 202, and the refused deletion at
    // 701.
    EXPECT_EQ(numbers(), (std::vector<int>{0, 202, 202}));
    EXPECT_EQ(ops_clean(&m_dev, 0, kAlice, 0, -1), -1);
    EXPECT_EQ(numbers(), (std::vector<int>{0, 701, 701}));
    // Only the two firmware slots remain used.
    EXPECT_EQ(sim.usedSlots(), (std::vector<unsigned>{kAliceSlot, kBobSlot}));
}

} // namespace
