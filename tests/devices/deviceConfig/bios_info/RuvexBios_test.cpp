// The BIOS fingerprint mode's reads over generated firmware tables: the
// user's slot found through the account name, the features made from slot
// references and from verify results, and the day numbers of dates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../../DeviceTestUtil.h"
#include "../BiosTableUtil.h"
#include "bios_info/bios_account.h"
#include "bios_info/ruvex_bios.h"
#include "COSCommon.h"
#include "ruvex_storage_record.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"

namespace
{

using namespace device_test;

// Device type id under which the simulator's function list is registered in SetUp and removed in
// TearDown.
constexpr uint32_t kModuleType = 117;

// Accounts in the passwd layout, with root as uid 0, alice 1000, bob 1001 and carol 1002. The
// tests pass these uids to the readers.
constexpr const char *kAccounts = "root:x:0:0:root:/root:/bin/sh\n"
                                  "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                  "bob:x:1001:1001::/home/bob:/bin/sh\n"
                                  "carol:x:1002:1002::/home/carol:/bin/sh\n";

// Deleter for Features, so a returned list goes through bio_sto_free_feature_info_list even when
// an assertion ends the test early.
struct FeatureListFree {
    void operator()(feature_info *f) const { bio_sto_free_feature_info_list(f); }
};
using Features = std::unique_ptr<feature_info, FeatureListFree>;

// Frees a reference list with its count on scope exit. After a failed read it is handed a null
// list and zero count.
struct Refs {
    _COSAPI_FPRecord *list = nullptr;
    uint64_t count = 0;
    ~Refs() { FingerDevice::freeFPList(list, count); }
};

// The slot a feature's sample names.
uint64_t sampleSlot(const feature_info *f)
{
    // A missing sample is recorded as a failure and gives ~0, which the four-byte decode below can
    // never produce.
    EXPECT_NE(f->sample, nullptr);
    if (f->sample == nullptr)
        return ~0ull;
    auto s = std::make_unique<_ruvex_finger_storage>();
    EXPECT_EQ(ruvex_storage_decode(f->sample->data, s.get()), kOk);
    EXPECT_EQ(s->type, COSAPI_FPDATA_INDEX);
    // The slot is stored big-endian in the first four data bytes, so 00 00 00 09 gives 9.
    return static_cast<uint64_t>(s->data[0]) << 24 | s->data[1] << 16 | s->data[2] << 8 | s->data[3];
}

class BiosMode : public ConfigFixture
{
protected:
    void SetUp() override
    {
        // Registers the in-process simulator's entry points under kModuleType before any
        // configuration is loaded.
        ASSERT_EQ(DeviceIo_AddUserDeviceType(kModuleType, &fpsim::deviceio::functionList()), kOk);
        config_test::writeText(m_dir.file("passwd"), kAccounts);
        ::setenv("ZEL_T7410_PASSWD", m_dir.file("passwd").c_str(), 1);
        ::setenv("ZEL_T7410_BIOS_INFO", m_dir.file("bios_info").c_str(), 1);
        // The firmware enrolled alice in slot 5, bob in 7, carol in 9.
        const auto bytes = bios_test::table({{"root", 1, false}, {"alice", 5, false}, {"bob", 7, false},
                                             {"carol", 9, true}});
        config_test::writeText(m_dir.file("bios_info"), std::string(bytes.begin(), bytes.end()));
        m_name = "t7410";
        // device_name points into m_name's buffer, so m_name must stay alive and unchanged while
        // m_dev is used.
        m_dev.device_name = m_name.data();
    }
    void TearDown() override
    {
        // Runs in reverse of setup: the slot published in connect is dropped first and the device
        // type last.
        DeviceManager::getInstance()->forgetSlot(&m_dev.dev_priv);
        ConfigFixture::TearDown();
        DeviceIo_DeleteUserDeviceType(kModuleType);
        ::unsetenv("ZEL_T7410_PASSWD");
        ::unsetenv("ZEL_T7410_BIOS_INFO");
    }

    // The configuration with "bios_fingers" (JSON text of the array, or none),
    // then the connected device in the record.
    void connect(const char *biosFingers, int recordIsVector = 0)
    {
        CosTypeEntry e;
        e.updateFirmware = 0;
        // A nonzero value gives a module that lists templates by data, which one test needs.
        e.recordIsVector = recordIsVector;
        ConfigShape shape;
        shape.cosTypes = {e};
        config_test::Doc doc = config_test::parse(configText(shape));
        // Null leaves the key out entirely, which the mode treats as off, unlike an empty array.
        if (biosFingers != nullptr)
            cJSON_AddItemToObject(doc.get(), "bios_fingers", cJSON_Parse(biosFingers));
        config_test::writeText(configPath(), config_test::print(doc.get()));
        ::setenv("ZEL_T7410_CONFIG", configPath().c_str(), 1);
        // The loaded configuration reaches the tests only through the device obtained next.
        ASSERT_EQ(ConfigManager::getInstance()->loadConfig(1), kOk);
        FingerDevice *device = nullptr;
        uint8_t already = 0;
        ASSERT_EQ(DeviceManager::getInstance()->getDevice(&device, &already), kOk);
        // Stores the device in m_dev.dev_priv, which device() and the readers use.
        ASSERT_EQ(DeviceManager::getInstance()->publishDevice(&m_dev.dev_priv, device), kOk);
    }

    // In the table, slot 5 is alice's, 7 is bob's and 9 is carol's, while 40 has no record.
    static constexpr const char *kFingers = R"([{"finger_id": 5, "user_type": "common"},
        {"finger_id": 7, "user_type": "root"}, {"finger_id": 40, "user_type": "secadm"},
        {"finger_id": 9, "user_type": "common"}])";

    FingerDevice *device() const { return static_cast<FingerDevice *>(m_dev.dev_priv); }

    fpsim::SimModule sim;
    // Declared after sim because it is built from it, and members are initialised in declaration
    // order.
    fpsim::deviceio::InProcessDevice inProcess{sim};
    std::string m_name;
    bio_dev m_dev{};
};

TEST_F(BiosMode, UsersTemplateIsTheSlotEnrolledForTheirAccount)
{
    // Three slots hold templates, so alice's slot 5 is second in the module's list.
    for (unsigned slot : {3u, 5u, 7u})
        sim.enrolSlot(slot, 10 + slot);
    connect(kFingers);
    config_test::LogCapture log;
    Refs refs;
    // uid 1000 resolves to alice through the account file and alice to slot 5 through the table.
    // Slot 5 is configured, so one reference comes back.
    ASSERT_EQ(ruvex_bios_finger_read(&m_dev, 1000, &refs.list, &refs.count), kOk);
    ASSERT_EQ(refs.count, 1u);
    EXPECT_EQ(refs.list[0].type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(refs.list[0].value, 5u);
    EXPECT_TRUE(log.contains("user name: alice"));
    // biosIndex 0 is slot 5's position in kFingers. fpList[1] below is its position among the
    // enrolled slots 3, 5 and 7.
    EXPECT_TRUE(log.contains("biosIndex = 0, fingerIndex = 5"));
    // The module's serial is its identifier, never the table's fixed one:
    // logged, and the read goes on; neither serial's bytes reach the log.
    EXPECT_TRUE(log.contains("matched fpList[1].data.fingerIndex = 5, but sn not matched"));
    EXPECT_FALSE(log.contains("0123456789")) << "serial bytes in the log";

    Refs bob;
    // bob, uid 1001, resolves the same way to slot 7.
    ASSERT_EQ(ruvex_bios_finger_read(&m_dev, 1001, &bob.list, &bob.count), kOk);
    ASSERT_EQ(bob.count, 1u);
    EXPECT_EQ(bob.list[0].value, 7u);
}

// Compat markers ("+", "-name") in the account file name no account, even
// when the C library reads a uid of 0 for them.
TEST_F(BiosMode, CompatMarkersInTheAccountFileAreNoAccounts)
{
    // Marker lines come before the real accounts, and uid 0 must still resolve to root, not to a
    // marker's empty or adm name.
    config_test::writeText(m_dir.file("passwd"), std::string(" -\n+::0:0:::\n-adm:x:0:0:::\n") + kAccounts);
    std::string name;
    ASSERT_TRUE(ruvex_bios_account_name(0, name));
    EXPECT_EQ(name, "root");
    config_test::writeText(m_dir.file("passwd"), " -\n+::0:0:::\n");
    name.clear();
    // With only markers, no account has uid 0, so the lookup fails and leaves the name untouched.
    EXPECT_FALSE(ruvex_bios_account_name(0, name));
    EXPECT_TRUE(name.empty());
}

TEST_F(BiosMode, ReadFailuresHaveTheirCodes)
{
    // Only alice's slot holds a template, so bob's lookup reaches the module and finds nothing.
    sim.enrolSlot(5, 15);
    connect(kFingers);
    struct Case {
        const char *what;
        int32_t uid;
        uint32_t code;
    };
    // root is uid 0 with table slot 1, which kFingers does not list. bob's slot 7 is listed but
    // not enrolled.
    const Case cases[] = {
        {"no account for the uid", 4242, toU32(CosRet::NOT_SUPPORTED)},
        {"an account the table does not name", 0, toU32(CosRet::NOT_SUPPORTED)},
        {"no template in the account's slot", 1001, toU32(CosRet::DEV_DATA_NOT_FOUND)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Refs refs;
        EXPECT_EQ(ruvex_bios_finger_read(&m_dev, c.uid, &refs.list, &refs.count), c.code);
        EXPECT_EQ(refs.list, nullptr);
        // Preset to a non-null value, so the check below shows that a failure clears the output.
        feature_info *out = reinterpret_cast<feature_info *>(1);
        EXPECT_EQ(ruvex_bios_read_infolist(&m_dev, c.uid, &out), c.code);
        EXPECT_EQ(out, nullptr);
    }
    Refs refs;
    // Each null output pointer, a null device and a device with no private data are argument
    // errors.
    EXPECT_EQ(ruvex_bios_finger_read(&m_dev, 1000, nullptr, &refs.count), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(ruvex_bios_finger_read(&m_dev, 1000, &refs.list, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(ruvex_bios_finger_read(nullptr, 1000, &refs.list, &refs.count), toU32(CosRet::ARGUMENTBAD));
    // A zeroed record has no private device pointer.
    bio_dev empty{};
    EXPECT_EQ(ruvex_bios_finger_read(&empty, 1000, &refs.list, &refs.count), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(ruvex_bios_read_infolist(&m_dev, 1000, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(ruvex_bios_read_infolist(&empty, 1000, nullptr), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(BiosMode, EmptyModuleAndModeOffAreRefused)
{
    // Nothing is enrolled, so the account resolves but the module has no template, which is a data
    // error.
    connect(kFingers);
    Refs refs;
    EXPECT_EQ(ruvex_bios_finger_read(&m_dev, 1000, &refs.list, &refs.count),
              toU32(CosRet::DEV_DATA_NOT_FOUND));

    sim.enrolSlot(5, 15);
    // Disconnecting lets the next connect obtain and publish a fresh device under the new
    // configuration.
    DeviceManager::getInstance()->disconnect();
    connect(nullptr);
    EXPECT_EQ(ruvex_bios_finger_read(&m_dev, 1000, &refs.list, &refs.count), toU32(CosRet::NOT_SUPPORTED));
    // An empty array turns the mode on with no user in it.
    DeviceManager::getInstance()->disconnect();
    connect("[]");
    EXPECT_EQ(ruvex_bios_finger_read(&m_dev, 1000, &refs.list, &refs.count), toU32(CosRet::NOT_SUPPORTED));
}

// A module whose records carry template data names no slot to look up.
TEST_F(BiosMode, ModuleListingTemplatesByDataIsRefused)
{
    sim.enrolSlot(5, 15);
    std::array<uint8_t, 64> record{};
    record[1] = 5;
    record[3] = 32;
    std::fill(record.begin() + 4, record.begin() + 36, uint8_t{0xC5});
    sim.setTableRecord(5, record);
    // recordIsVector 1 makes the device report data records, which the assertion confirms before
    // the read is refused.
    connect(kFingers, 1);
    ASSERT_EQ(device()->getDevFeature()->m_fpdata_type, COSAPI_FPDATA_DATA);
    Refs refs;
    // The read is refused as unsupported even though slot 5 holds a template, and no list is
    // handed out.
    EXPECT_EQ(ruvex_bios_finger_read(&m_dev, 1000, &refs.list, &refs.count), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(refs.list, nullptr);
}

// Two entries for one account: the first listed is used.
TEST_F(BiosMode, FirstEntryForAnAccountWins)
{
    const auto bytes = bios_test::table({{"alice", 5, false}, {"alice", 6, false}, {"bob", 7, false}});
    config_test::writeText(m_dir.file("bios_info"), std::string(bytes.begin(), bytes.end()));
    sim.enrolSlot(5, 15);
    sim.enrolSlot(6, 16);
    // The table lists alice's slot 5 before 6, but the configuration lists 6 first, and 6 is what
    // comes back.
    connect(R"([{"finger_id": 6, "user_type": "common"}, {"finger_id": 5, "user_type": "common"}])");
    Refs refs;
    ASSERT_EQ(ruvex_bios_finger_read(&m_dev, 1000, &refs.list, &refs.count), kOk);
    EXPECT_EQ(refs.list[0].value, 6u);
}

TEST_F(BiosMode, UsersFeatureListHoldsTheirOneFinger)
{
    sim.enrolSlot(9, 19);
    connect(kFingers);
    feature_info *made = nullptr;
    // carol is uid 1002 with table slot 9. Her record is the fourth, taken because it is marked in
    // use.
    ASSERT_EQ(ruvex_bios_read_infolist(&m_dev, 1002, &made), kOk);
    Features list(made);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->uid, 1002);
    EXPECT_EQ(list->index, 0);
    // index_name joins uid and index, and driver is the device name set in SetUp.
    EXPECT_STREQ(list->index_name, "finger_1002_0");
    EXPECT_STREQ(list->driver, "t7410");
    EXPECT_EQ(sampleSlot(list.get()), 9u);
}

// Each new feature goes to the head: the list runs from the last reference
// to the first, from template references and from verify results alike.
TEST_F(BiosMode, FeaturesRunFromTheLastReferenceToTheFirst)
{
    connect(kFingers);
    // Slots 4 and 12 are not in kFingers, so references become features without a check against
    // the configuration.
    const uint64_t slots[] = {4, 9, 12};
    _COSAPI_FPRecord refs[3];
    _COSAPI_VerifyFPResult results[3];
    for (size_t i = 0; i < 3; ++i) {
        refs[i] = _COSAPI_FPRecord{COSAPI_FPDATA_INDEX, slots[i], 0};
        results[i] = _COSAPI_VerifyFPResult{refs[i], 0};
    }
    feature_info *fromRefs = nullptr;
    feature_info *fromResults = nullptr;
    ASSERT_EQ(ruvex_bios_records_2_infolist(&m_dev, 1000, refs, 3, &fromRefs), kOk);
    ASSERT_EQ(ruvex_bios_verify_results_2_infolist(&m_dev, 1000, results, 3, &fromResults), kOk);
    for (feature_info *made : {fromRefs, fromResults}) {
        // Owns one list per pass, so each is freed at the end of its iteration.
        Features list(made);
        std::vector<std::string> names;
        std::vector<int> indexes;
        std::vector<uint64_t> named;
        for (const feature_info *f = list.get(); f != nullptr; f = f->next) {
            names.push_back(f->index_name);
            indexes.push_back(f->index);
            named.push_back(sampleSlot(f));
            EXPECT_EQ(f->uid, 1000);
        }
        // Slot 12, made last from index 2, heads the list.
        EXPECT_EQ(names, (std::vector<std::string>{"finger_1000_2", "finger_1000_1", "finger_1000_0"}));
        EXPECT_EQ(indexes, (std::vector<int>{2, 1, 0}));
        EXPECT_EQ(named, (std::vector<uint64_t>{12, 9, 4}));
    }
}

TEST_F(BiosMode, FeatureListEdgeCases)
{
    connect(kFingers);
    _COSAPI_FPRecord ref{COSAPI_FPDATA_INDEX, 4, 0};
    feature_info *out = reinterpret_cast<feature_info *>(1);
    // A zero count is no error and gives an empty list.
    EXPECT_EQ(ruvex_bios_records_2_infolist(&m_dev, 1000, &ref, 0, &out), kOk);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<feature_info *>(1);
    // A null array with a nonzero count is refused and still clears the output.
    EXPECT_EQ(ruvex_bios_records_2_infolist(&m_dev, 1000, nullptr, 1, &out), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ruvex_bios_verify_results_2_infolist(&m_dev, 1000, nullptr, 1, nullptr),
              toU32(CosRet::ARGUMENTBAD));
    // A failure after some features were made frees them (ASan sees leaks)
    // and hands out nothing: the second reference is an empty record.
    _COSAPI_FPRecord mixed[2] = {ref, _COSAPI_FPRecord{0, 0, 0}};
    out = reinterpret_cast<feature_info *>(1);
    // Only failure is checked here, not which code is returned.
    EXPECT_NE(ruvex_bios_records_2_infolist(&m_dev, 1000, mixed, 2, &out), kOk);
    EXPECT_EQ(out, nullptr);
    // No device in the record: the features cannot carry its serial.
    bio_dev empty{};
    // The device check applies even with one valid reference.
    EXPECT_EQ(ruvex_bios_records_2_infolist(&empty, 1000, &ref, 1, &out), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(out, nullptr);
}

class GetDays : public ::testing::Test
{
protected:
    // Saves TZ so TearDown can restore or remove it, since tests change it through useZone.
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (m_hadTz)
            m_tz = tz;
    }
    void TearDown() override
    {
        if (m_hadTz)
            ::setenv("TZ", m_tz.c_str(), 1);
        else
            ::unsetenv("TZ");
        // tzset rereads TZ, so later local-time conversions in this process see the restored zone.
        tzset();
    }
    static void useZone(const char *zone)
    {
        ::setenv("TZ", zone, 1);
        tzset();
    }
    bool m_hadTz = false;
    std::string m_tz;
};

TEST_F(GetDays, DayNumbersOfLocalMidnights)
{
    struct Case {
        const char *zone;
        uint16_t year;
        uint8_t month, day;
        int32_t days;
    };
    // The values equal the seconds of the date's local midnight, kept as 32 signed bits, divided
    // by 86,400 toward zero, plus two. In UTC, 1970-01-01 is 0 s, giving 2. In CST-8, 2000-01-01
    // is 946,656,000 s, or 10,956 days, giving 10,958. In UTC, 2038-01-20 is 2,147,558,400 s,
    // which wraps to -2,147,408,896, then gives -24,854 and finally -24,852.
    const Case cases[] = {
        {"UTC0", 1970, 1, 1, 2},
        {"UTC0", 1970, 1, 2, 3},
        {"UTC0", 2000, 1, 1, 10959},
        {"UTC0", 2024, 2, 29, 19784},
        {"UTC0", 1969, 12, 31, 1},      // -86,400 s: minus one day
        {"UTC0", 1969, 12, 30, 0},
        {"CST-8", 2000, 1, 1, 10958},   // midnight east of Greenwich is the day before in UTC
        {"CST-8", 1970, 1, 1, 2},       // -28,800 s truncates toward zero
        {"EST5", 2000, 1, 1, 10959},
        // Past 2038 the low 32 bits of the seconds turn negative.
        {"UTC0", 2038, 1, 19, 24857},
        {"UTC0", 2038, 1, 20, -24852},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                     std::to_string(c.day));
        useZone(c.zone);
        EFI_TIME t{};
        t.Year = c.year;
        t.Month = c.month;
        t.Day = c.day;
        t.Hour = 13; // the time of day plays no part
        EXPECT_EQ(get_days(&t), c.days);
    }
}

} // namespace
