// The BIOS fingerprint mode as the framework meets it: the simulator's driver
// loaded by biohost on the simulated bus, a module whose firmware-enrolled
// slots are in its BIOS list, the firmware's user table and a configuration
// that names those slots. Enrolment and deletion are refused; verification,
// identification, search and the feature list work on the slot enrolled for
// the user's account and on no other.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../devices/deviceConfig/BiosTableUtil.h"
#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/ProgramRun.h"

using config_test::TempDir;

namespace
{

using HostRun = test_support::ProgramRun;

// alice (1000) has finger 21 in slot 5, bob (1001) finger 22 in slot 7, both
// enrolled by the firmware; finger 23 sits in slot 3, which no account owns.
constexpr const char *kAccounts = "root:x:0:0:root:/root:/bin/sh\n"
                                  "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                  "bob:x:1001:1001::/home/bob:/bin/sh\n";

class BiosModeOnTheBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::Doc doc = config_test::parse(config_test::readText(SAMPLE_CONFIG));
        ASSERT_TRUE(doc);
        cJSON_AddItemToObject(doc.get(), "bios_fingers",
                              cJSON_Parse(R"([{"finger_id": 5, "user_type": "common"},
                                              {"finger_id": 7, "user_type": "common"}])"));
        config_test::writeText(config(), config_test::print(doc.get()));
        config_test::writeText(tmp.file("passwd"), kAccounts);
        const auto table = bios_test::table({{"root", 1, false}, {"alice", 5, false}, {"bob", 7, false}});
        config_test::writeText(tmp.file("bios_info"), std::string(table.begin(), table.end()));
        ::setenv("ZEL_T7410_PASSWD", tmp.file("passwd").c_str(), 1);
        ::setenv("ZEL_T7410_BIOS_INFO", tmp.file("bios_info").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZEL_T7410_PASSWD");
        ::unsetenv("ZEL_T7410_BIOS_INFO");
    }

    HostRun run(const std::string &events, const std::vector<std::string> &commands)
    {
        std::vector<std::string> args = {"--bios=5:21", "--bios=7:22", "--enrol=3:23", "--events=" + events,
                                         "--",          BIOHOST_PATH,  "--driver",     DRIVER_SIM_PATH,
                                         "--config",    config(),      "--db",         tmp.file("features.db")};
        args.insert(args.end(), commands.begin(), commands.end());
        return test_support::runProgram(FPSIM_RUN_PATH, args);
    }
    std::string config() const { return tmp.file("com.zel.t7410.json"); }

    TempDir tmp;
};

TEST_F(BiosModeOnTheBus, OperationsUseTheSlotEnrolledForTheAccount)
{
    // One press per operation that reads a finger, in order.
    HostRun r = run("good:21,good:22,good:23,good:22,good:21,good:21",
                    {"open",   "enroll",   "uid=1000", "idx=1", "name=thumb", "verify", "uid=1000", "idx=1",
                     "verify", "uid=1000", "idx=1",    "verify", "uid=1000",  "idx=1",  "verify",   "uid=1001",
                     "idx=1",  "identify", "uid=1000", "search", "uid=1000",  "list",   "uid=1000", "delete",
                     "uid=1000", "close"});
    struct Expect {
        const char *what;
        std::string line;
    };
    const Expect expected[] = {
        {"enrolment is refused", "enroll: FAILED: enrolment failed (result 202, return -1)"},
        {"alice's own finger", "verify: match (result 300)"},
        {"bob's finger for alice", "verify: FAILED: no match (result 301, return -1)"},
        {"a template no account owns", "verify: FAILED: no match (result 301, return -1)"},
        {"bob's own finger", "verify: match (result 300)"},
        {"identify", "identify: identified (result 400)"},
        {"search", "search: found (result 600)"},
        {"the search's feature", "  uid 1000  index 0  \"finger_1000_0\"  (biotype 0, driver t7410, 1 sample)"},
        {"the list", "list: 1 feature (result 800)"},
        {"deletion is refused", "delete: FAILED: deleting features failed (result 701, return -1)"},
    };
    for (const Expect &e : expected)
        EXPECT_TRUE(r.has(e.line)) << e.what << "\n" << r.out;
    EXPECT_EQ(r.lines.back(),
              "biohost: FAILED: 4 of 11 commands failed (enroll, verify, verify, delete) (exit status 1)")
        << r.out;
}

// A user the firmware table does not name has no template in this mode,
// whatever the module holds.
TEST_F(BiosModeOnTheBus, AnAccountTheFirmwareDoesNotKnowHasNoTemplate)
{
    HostRun r = run("good:23", {"open", "verify", "uid=0", "idx=1", "list", "uid=0", "close"});
    EXPECT_TRUE(r.has("verify: FAILED: verification failed (result 302, return -1)")) << r.out;
    EXPECT_TRUE(r.has("list: FAILED: listing features failed (result 801)")) << r.out;
}

} // namespace
