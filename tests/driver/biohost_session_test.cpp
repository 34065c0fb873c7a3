// The simulator's driver loaded by biohost, with simulated modules on the bus
// that fpsim-run builds around it: discovery with one and with two modules
// (the firmware update tried only with one), then open, close and reopen.
#include <gtest/gtest.h>

#include <algorithm>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/DriverMessages.h"
#include "../support/ProgramRun.h"

using config_test::TempDir;

namespace
{

using HostRun = test_support::ProgramRun;

// Number of operation-log entries of this operation in the file.
size_t countOps(const std::string &path, const std::string &operation)
{
    config_test::Doc doc = config_test::parse(config_test::readText(path));
    const cJSON *entry = nullptr;
    size_t n = 0;
    const cJSON *logs = doc ? cJSON_GetObjectItem(doc.get(), "operation_logs") : nullptr;
    cJSON_ArrayForEach(entry, logs)
    {
        const cJSON *op = cJSON_GetObjectItem(entry, "operation");
        n += cJSON_IsString(op) && operation == op->valuestring;
    }
    return n;
}

class BiohostOnTheBus : public ::testing::Test
{
protected:
    void SetUp() override { config_test::writeText(config(), config_test::readText(SAMPLE_CONFIG)); }

    // fpsim-run with its options, then biohost with the commands.
    HostRun run(const std::vector<std::string> &busOptions, const std::vector<std::string> &commands)
    {
        std::vector<std::string> args = busOptions;
        args.insert(args.end(), {"--", BIOHOST_PATH, "--driver", DRIVER_SIM_PATH, "--config", config(), "--db",
                                 tmp.file("features.db")});
        args.insert(args.end(), commands.begin(), commands.end());
        return test_support::runProgram(FPSIM_RUN_PATH, args);
    }
    std::string config() const { return tmp.file("com.zel.t7410.json"); }

    TempDir tmp;
};

TEST_F(BiohostOnTheBus, OneOlderModuleIsFoundUpdatedAndOpenedTwice)
{
    HostRun r = run({"--firmware=V1.0.2_01|"}, {"discover", "open", "close", "open", "close"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("discover: a supported device is present")) << r.out;
    EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
    EXPECT_TRUE(r.has("close: device closed (status 0)")) << r.out;
    EXPECT_EQ(r.lines.back(), "biohost: OK: 5 commands succeeded (exit status 0)") << r.out;
    EXPECT_EQ(countOps(config(), "update_firmware"), 1u);
    EXPECT_EQ(countOps(config(), "calibrate"), 1u);
}

TEST_F(BiohostOnTheBus, TwoModulesAreFoundAndNeitherIsUpdated)
{
    HostRun r = run({"--firmware=V1.0.2_01|", "--second-module"}, {"discover", "open", "close"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("discover: a supported device is present")) << r.out;
    EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
    EXPECT_EQ(countOps(config(), "update_firmware"), 0u);
    EXPECT_EQ(countOps(config(), "calibrate"), 1u); // the first module only
    // Said at the discovery and at the open, each module counted once.
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(),
                         "ruvex: warning: " + driver_messages::severalModules(2, "V1.0.3_01|")),
              2)
        << r.out;
}

// The framework's whole round through the built driver: enrolment with its
// progress texts, the verifications (match and no match), identify, search,
// list, delete, and a stop from biohost's second thread during an enrolment
// and during a verification.
TEST_F(BiohostOnTheBus, BiometricOperationsEndToEnd)
{
    const std::string presses = "good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift";
    // The notices too: each stop names the operation it ends.
    ::setenv("ZEL_T7410_LOG_STDERR", "notice", 1);
    HostRun r = run({"--events=" + presses + ",good:7,good:8,good:7,good:7"},
                    {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "verify", "uid=1000", "idx=1", "verify",
                     "uid=1000", "idx=1", "identify", "uid=1000", "search", "uid=1000", "list", "uid=1000",
                     "enroll", "uid=1000", "idx=2", "stop-after=800", "verify", "uid=1000", "idx=1",
                     "stop-after=800", "delete", "uid=1000", "list", "uid=1000", "close"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.has("  [####--------------------------]  16%  很好，请继续放下和抬起手指") ||
                r.has("  [####--------------------------]  16%  很好，每次触摸时移动一下你的手指") ||
                r.has("  [####--------------------------]  16%  很好，请继续录入"))
        << r.out;
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    EXPECT_TRUE(r.has("verify: match (result 300)")) << r.out;
    EXPECT_TRUE(r.has("verify: FAILED: no match (result 301, return -1)")) << r.out;
    EXPECT_TRUE(r.has("identify: identified (result 400)")) << r.out;
    EXPECT_TRUE(r.has("search: found (result 600)")) << r.out;
    EXPECT_TRUE(r.has("list: 1 feature (result 800)")) << r.out;
    EXPECT_TRUE(r.has("enroll: FAILED: enrolment cancelled (result 203, return -1)")) << r.out;
    EXPECT_TRUE(r.has("verify: FAILED: verification cancelled (result 303, return -1)")) << r.out;
    const auto count = [&r](const std::string &line) { return std::count(r.lines.begin(), r.lines.end(), line); };
    EXPECT_EQ(count("ruvex: notice: the enrolment is stopped, as the framework asked"), 1) << r.out;
    EXPECT_EQ(count("ruvex: notice: the comparison (a verification, identification or search) is stopped, as the "
                    "framework asked"),
              1)
        << r.out;
    EXPECT_TRUE(r.has("delete: features deleted (result 700)")) << r.out;
    EXPECT_TRUE(r.has("list: 0 features (result 800)")) << r.out;
    EXPECT_EQ(r.lines.back(), "biohost: FAILED: 3 of 12 commands failed (verify, enroll, verify) (exit status 1)")
        << r.out;
    ::unsetenv("ZEL_T7410_LOG_STDERR");
}

// fpsim-run's faults reach the driver at the exchange chosen: the module gone
// at the first request leaves nothing to open; a fault the bed cannot apply
// is a usage error.
TEST_F(BiohostOnTheBus, FaultsSpoilTheExchangeChosen)
{
    HostRun gone = run({"--fault=unplug@0"}, {"open"});
    EXPECT_EQ(gone.status, 1) << gone.out;
    EXPECT_TRUE(gone.mentions("open: FAILED: ")) << gone.out;

    HostRun late = run({"--fault=unplug@1000"}, {"open"});
    EXPECT_EQ(late.status, 0) << late.out;
    EXPECT_TRUE(late.has("open: device opened (result 100)")) << late.out;

    for (const char *bad : {"--fault=bogus@1", "--fault=noreply", "--fault=delay@3", "--fault=badcrc:2@1",
                            "--fault=short:0@1", "--fault=wrongtag:100@1", "--fault=busy@x",
                            "--fault=noreply@cmd=", "--fault=noreply@cmd=100", "--fault=noreply@cmd=zz"}) {
        HostRun r = run({bad}, {"open"});
        EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
        EXPECT_TRUE(r.mentions(std::string("fpsim-run: bad option ") + bad)) << r.out;
    }
}

} // namespace
