/*
 * Checks how the BIOS user table named by ZEL_T7410_BIOS_INFO is read, and how the "bios_fingers"
 * configuration section is matched against it. Each fixture test points that variable at a file in
 * its own temporary directory, writes a table built by bios_test::table, then calls a reader:
 * get_bios_user_info for the record list, get_user_name_and_sn_by_bio_id for one account, and
 * DevConfigAll or DevConfigBIOSFinger for the parsed section. SetUp sets the variable and TearDown
 * removes it, so a test rewrites the file to change the table unless it sets the variable itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BiosTableUtil.h"
#include "ConfigTestUtil.h"
#include "COSCommon.h"
#include "DevConfigAll.h"
#include "bios_info/bios_info.h"

using namespace config_test;

namespace
{

// Success code of the readers, compared against their uint32_t results.
constexpr uint32_t kOk = 0;

using bios_test::table;

class BiosInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The readers find the table only through this variable, so each test gets a fresh file
        // and never sees another test's table.
        m_path = m_dir.file("bios_info");
        ::setenv("ZEL_T7410_BIOS_INFO", m_path.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZEL_T7410_BIOS_INFO"); }
    // Rewrites the whole file, so a second call replaces the earlier table rather than adding to
    // it.
    void writeTable(const std::vector<unsigned char> &bytes)
    {
        writeText(m_path, std::string(bytes.begin(), bytes.end()));
    }

    LogCapture m_log;
    TempDir m_dir;
    std::string m_path;
};

TEST_F(BiosInfoTest, TakesTheFirstThreeRecordsAndThoseInUse)
{
    const std::string longName(32, 'n'); // fills the field: no terminator in the file
    // The third field marks a record as in use. Records past the third are kept only when it is
    // set, so carol is dropped and five come back.
    writeTable(table({{"root", 1, false},
                      {longName, 2, false},
                      {"", 0, false},
                      {"bob", 5, true},
                      {"carol", 6, false},
                      {"dave", 7, true}}));
    _USER_INFO users[kBiosUserMax];
    uint64_t count = 0;
    ASSERT_EQ(get_bios_user_info(users, &count), 0u);
    ASSERT_EQ(count, 5u);
    EXPECT_STREQ(users[0].userName, "root");
    EXPECT_EQ(std::string(users[1].userName), longName);
    EXPECT_STREQ(users[2].userName, "");
    EXPECT_STREQ(users[3].userName, "bob");
    EXPECT_EQ(users[3].bioId, 5);
    EXPECT_STREQ(users[4].userName, "dave");
    EXPECT_EQ(users[0].year, 2024);

    // Two records, both in use, still give a count of three: the first three positions are always
    // taken, and the missing third reads as zeros.
    writeTable(table({{"a", 1, true}, {"b", 2, true}}));
    ASSERT_EQ(get_bios_user_info(users, &count), 0u);
    EXPECT_EQ(count, 3u);

    // A short table reads as zeros past its end.
    writeText(m_path, std::string(100, '\0'));
    // An all-zero file still yields three records, one for each always-taken position.
    ASSERT_EQ(get_bios_user_info(users, &count), 0u);
    EXPECT_EQ(count, 3u);
}

TEST_F(BiosInfoTest, LooksUpAnAccountByBioId)
{
    writeTable(table({{"root", 1, false}, {"alice", 2, false}, {"", 0, false}, {"alice2", 2, true}}));
    std::string name;
    std::vector<uint8_t> sn;
    // Two records carry bio id 2, and the lookup returns the first, alice.
    ASSERT_EQ(get_user_name_and_sn_by_bio_id(2, name, sn), kOk);
    EXPECT_EQ(name, "alice"); // the first one listed
    std::vector<uint8_t> expected;
    // The expected serial is sixteen bytes counting up from 0x30 to 0x3F.
    for (uint8_t c = 0x30; c <= 0x3F; ++c)
        expected.push_back(c);
    EXPECT_EQ(sn, expected);
    // No record has bio id 9, which is a data error, distinct from the file error below.
    EXPECT_EQ(get_user_name_and_sn_by_bio_id(9, name, sn), toU32(CosRet::DEV_DATA_NOT_FOUND));

    // Unreadable (a directory): no waiting, the table counts as unreadable.
    ::setenv("ZEL_T7410_BIOS_INFO", m_dir.path().c_str(), 1);
    EXPECT_EQ(get_user_name_and_sn_by_bio_id(2, name, sn), toU32(CosRet::FILE_NOT_FOUND));
}

TEST_F(BiosInfoTest, SectionMapsSlotsToAccounts)
{
    writeTable(table(
        {{"root", 1, false}, {"alice", 2, false}, {"", 0, false}, {"bob", 5, true}, {"carol", 6, false}}));
    Doc doc = parse(baseConfigText());
    cJSON *fingers = cJSON_AddArrayToObject(doc.get(), "bios_fingers");
    // 261 maps to bob. 6 names carol, who is past the first three and not in use. 1 is root, and 2
    // is alice with a capitalised type.
    const std::pair<int, const char *> elements[] = {
        {261, "common"}, {6, "root"}, {1, "secadm"}, {2, "Root"}};
    for (const auto &[id, type] : elements) {
        cJSON *f = cJSON_CreateObject();
        cJSON_AddNumberToObject(f, "finger_id", id);
        cJSON_AddStringToObject(f, "user_type", type);
        cJSON_AddItemToArray(fingers, f);
    }
    const std::string text = print(doc.get());

    DevConfigAll config;
    ASSERT_EQ(config.parseJson(text.c_str()), kOk);
    const DevConfigBIOSFinger *bios = config.getBiosFingers();
    EXPECT_EQ(bios->getValid(), 1);
    // 261 is bio id 5 (bob) but stays slot 261; bio id 6 is not a taken record.
    ASSERT_EQ(bios->getUserDetailCount(), 3u);
    EXPECT_EQ(bios->getUserDetail(0).fingerId, 261);
    EXPECT_EQ(bios->getUserDetail(0).userName, "bob");
    // userType comes from userTypeFromString, so "common" gives 4 and "secadm" gives 2.
    EXPECT_EQ(bios->getUserDetail(0).userType, 4);
    EXPECT_EQ(bios->getUserDetail(1).userName, "root");
    EXPECT_EQ(bios->getUserDetail(1).userType, 2);
    EXPECT_EQ(bios->getUserDetail(2).userName, "alice");
    EXPECT_EQ(bios->getUserDetail(2).userType, 0); // case-sensitive
    // The serial is carried in full, sixteen bytes as in the bio id lookup.
    EXPECT_EQ(bios->getUserDetail(0).serial.size(), 16u);

    // A malformed element drops every entry and leaves the mode off.
    DevConfigBIOSFinger section;
    // The second element lacks user_type, so the whole parse fails even though the first element
    // is well formed.
    EXPECT_EQ(
        section.parseJson(R"({"bios_fingers": [{"finger_id": 1, "user_type": "root"}, {"finger_id": 2}]})"),
        toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(section.getValid(), 0);
    EXPECT_EQ(section.getUserDetailCount(), 0u);
    // A document without a bios_fingers key is also invalid for the section parser on its own.
    EXPECT_EQ(section.parseJson("{}"), toU32(CosRet::IN_DATA_INVALID));
}

// Matching is exact: any other spelling, including a change of case or an empty string, gives 0.
TEST(DevConfigBIOSFinger, UserTypes)
{
    EXPECT_EQ(DevConfigBIOSFinger::userTypeFromString("root"), 1);
    EXPECT_EQ(DevConfigBIOSFinger::userTypeFromString("secadm"), 2);
    EXPECT_EQ(DevConfigBIOSFinger::userTypeFromString("auditadm"), 3);
    EXPECT_EQ(DevConfigBIOSFinger::userTypeFromString("common"), 4);
    EXPECT_EQ(DevConfigBIOSFinger::userTypeFromString("Common"), 0);
    EXPECT_EQ(DevConfigBIOSFinger::userTypeFromString(""), 0);
}

} // namespace
