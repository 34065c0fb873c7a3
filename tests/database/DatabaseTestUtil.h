// The bridge's test bed: the driver's configuration, the simulated module
// behind the in-process row, the framework stand-in's SQLite database in a
// temporary directory, an account file, and a device record that holds the
// connected FingerDevice. Features are seeded straight into the database,
// apart from the bridge, with the record made by the record functions.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../devices/DeviceTestUtil.h"
#include "database/ruvex_db.h"
#include "ruvex_storage_record.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"

namespace db_test
{

using namespace device_test;

constexpr uint32_t kModuleType = 117;
constexpr int kBiotype = 0;
constexpr const char *kDriver = "t7410";

const std::vector<uint8_t> kOwnSerial(32, 0x5A); // the simulated module's identifier
const std::vector<uint8_t> kOtherSerial(32, 0x3C);

// Accounts of every range: root, a system account, a low uid, an ordinary
// user, nobody and a directory-sized uid.
constexpr const char *kAccounts = "root:x:0:0:root:/root:/bin/sh\n"
                                  "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                                  "legacy:x:500:500::/home/legacy:/bin/sh\n"
                                  "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                  "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                  "far:x:70000:70000::/home/far:/bin/sh\n";

struct FeatureListFree {
    void operator()(feature_info *f) const { bio_sto_free_feature_info_list(f); }
};
using Features = std::unique_ptr<feature_info, FeatureListFree>;

// One sample to seed: a slot on a module (own or another), template data, or
// a text that is no record.
struct Sample {
    Sample(int s, bool o) : slot(s), own(o) {}
    Sample(int s, bool o, std::string t) : slot(s), own(o), text(std::move(t)) {}
    int slot = -1; // -1: the text below
    bool own = true;
    std::string text;
};

inline std::string sampleText(unsigned slot, const std::vector<uint8_t> &serial)
{
    _COSAPI_FPRecord ref{COSAPI_FPDATA_INDEX, slot, 0};
    auto s = std::make_unique<_ruvex_finger_storage>();
    EXPECT_EQ(ruvex_storage_pack(0, serial.data(), &ref, s.get()), 0u);
    std::string text(kRuvexStorageTextLength + 1, '\0');
    EXPECT_EQ(ruvex_storage_encode(s.get(), text.data(), text.size()), 0u);
    text.resize(kRuvexStorageTextLength);
    return text;
}

class BridgeFixture : public ConfigFixture
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(DeviceIo_AddUserDeviceType(kModuleType, &fpsim::deviceio::functionList()), kOk);
        ASSERT_EQ(bio_sto_set_db_path(dbPath().c_str()), 0);
        config_test::writeText(m_dir.file("passwd"), kAccounts);
        ::setenv("ZEL_T7410_PASSWD", m_dir.file("passwd").c_str(), 1);
        m_name = kDriver;
        m_dev.device_name = m_name.data();
        m_dev.biotype = kBiotype;
    }
    void TearDown() override
    {
        ConfigFixture::TearDown();
        DeviceIo_DeleteUserDeviceType(kModuleType);
        ::unsetenv("ZEL_T7410_PASSWD");
    }

    std::string dbPath() const { return m_dir.file("features.db"); }

    // The configuration with the module's settings, then the connected device.
    void connect(bool binding = true, bool sync = true, bool bios = false)
    {
        CosTypeEntry e;
        e.updateFirmware = 0;
        ConfigShape shape;
        shape.cosTypes = {e};
        config_test::Doc doc = config_test::parse(configText(shape));
        cJSON *type = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "support_cos_types"), 0);
        cJSON_ReplaceItemInObject(type, "sn_binding", cJSON_CreateNumber(binding ? 1 : 0));
        cJSON_ReplaceItemInObject(type, "sync_device_records", cJSON_CreateNumber(sync ? 1 : 0));
        if (bios)
            cJSON_AddArrayToObject(doc.get(), "bios_fingers");
        config_test::writeText(configPath(), config_test::print(doc.get()));
        ::setenv("ZEL_T7410_CONFIG", configPath().c_str(), 1);
        ASSERT_EQ(ConfigManager::getInstance()->loadConfig(1), kOk);
        DeviceManager::getInstance()->disconnect();
        FingerDevice *device = nullptr;
        uint8_t already = 0;
        ASSERT_EQ(DeviceManager::getInstance()->getDevice(&device, &already), kOk);
        m_dev.dev_priv = device;
    }

    void seed(int uid, int index, const std::vector<Sample> &samples, const std::string &name = "")
    {
        feature_info *f = bio_sto_new_feature_info(uid, kBiotype, kDriver, index,
                                                   name.empty() ? ("f" + std::to_string(index)).c_str()
                                                                : name.c_str());
        ASSERT_NE(f, nullptr);
        feature_sample **tail = &f->sample;
        int no = 1;
        for (const Sample &s : samples) {
            const std::string text =
                s.slot >= 0 ? sampleText(static_cast<unsigned>(s.slot), s.own ? kOwnSerial : kOtherSerial)
                            : s.text;
            *tail = bio_sto_new_feature_sample(no++, bio_sto_new_str(text.c_str()));
            ASSERT_NE(*tail, nullptr);
            tail = &(*tail)->next;
        }
        sqlite3 *db = bio_sto_connect_db();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(bio_sto_set_feature_info(db, f), 0);
        bio_sto_disconnect_db(db);
        bio_sto_free_feature_info(f);
    }

    Features stored(int uid, int first = 0, int last = -1)
    {
        sqlite3 *db = bio_sto_connect_db();
        EXPECT_NE(db, nullptr);
        Features f(bio_sto_get_feature_info(db, uid, kBiotype, kDriver, first, last));
        bio_sto_disconnect_db(db);
        return f;
    }

    // (uid, index) of every stored feature of the given users.
    std::set<std::pair<int, int>> storedKeys(const std::vector<int> &uids)
    {
        std::set<std::pair<int, int>> keys;
        for (int uid : uids) {
            Features f = stored(uid);
            for (const feature_info *i = f.get(); i != nullptr; i = i->next)
                keys.emplace(uid, i->index);
        }
        return keys;
    }

    FingerDevice *device() const { return static_cast<FingerDevice *>(m_dev.dev_priv); }

    fpsim::SimModule sim;
    fpsim::deviceio::InProcessDevice inProcess{sim};
    std::string m_name;
    bio_dev m_dev{};
};

} // namespace db_test
