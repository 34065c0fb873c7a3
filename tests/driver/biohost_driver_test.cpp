// The built driver as the framework meets it: loaded by biohost through
// libbiometric.so.0 with a configuration file, its output read line by line.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/ProgramRun.h"

using config_test::TempDir;

namespace
{

using HostRun = test_support::ProgramRun;

// Runs biohost with the built driver and a configuration.
HostRun runBiohost(const std::string &config, const std::string &db, const std::vector<std::string> &commands)
{
    // The driver, configuration and database options come first and the commands follow them, so
    // each command's arguments stay in the order the test gives them.
    std::vector<std::string> args = {"--driver", DRIVER_PATH, "--config", config, "--db", db};
    args.insert(args.end(), commands.begin(), commands.end());
    return test_support::runProgram(BIOHOST_PATH, args);
}

// This is the exact line `info` prints. It names 18 operations, which matches the "18 operations
// offered" line the first test expects.
const char kOperations[] =
    "  operations: configure driver_init free discover open close enroll verify identify "
    "search clean get_feature_list stop_by_user get_dev_status_mesg "
    "get_ops_result_mesg get_notify_mid_mesg attach detach";

// Each test gets its own TempDir, so the configuration copies and the feature database never carry
// over from one test to the next.
class DriverInBiohost : public ::testing::Test
{
protected:
    // A copy of the sample configuration with texts replaced.
    std::string sampleConfig(const std::vector<std::pair<std::string, std::string>> &edits = {})
    {
        std::string text = config_test::readText(SAMPLE_CONFIG);
        // Edits are applied in order, and each one replaces only the first occurrence of its text.
        // A later edit therefore sees the text left by earlier ones.
        for (const auto &edit : edits) {
            size_t at = text.find(edit.first);
            // A text that is not found fails the test, but the copy is still written, unchanged at
            // that point.
            EXPECT_NE(at, std::string::npos) << edit.first;
            if (at != std::string::npos)
                text.replace(at, edit.first.size(), edit.second);
        }
        // Every call writes the same file name, so a second call in one test overwrites the first
        // copy.
        std::string path = tmp.file("com.zel.t7410.json");
        config_test::writeText(path, text);
        return path;
    }
    std::string db() const { return tmp.file("features.db"); }

    TempDir tmp;
};

TEST_F(DriverInBiohost, SampleConfigurationFillsTheRecord)
{
    HostRun r = runBiohost(sampleConfig(), db(), {"info"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> want = {
        "biohost: driver " DRIVER_PATH ": t7410 (ZEL T7410 Fingerprint Module)",
        "biohost: feature database " + db(),
        "== info",
        "  driver id 0, enabled 1",
        "  device name \"t7410\", full name \"ZEL T7410 Fingerprint Module\"",
        "  biotype 0, stotype 2, eigtype 0, vertype 0, idtype 0, bustype 1",
        "  USB identifier 4b9d:7410 \"ZEL T7410 fingerprint module\"",
        kOperations,
        "info: 18 operations offered",
        "biohost: OK: 1 command succeeded (exit status 0)",
    };
    // The whole output is compared line by line and in order, so any extra, missing or reordered
    // line fails the test.
    EXPECT_EQ(r.lines, want) << r.out;
}

TEST_F(DriverInBiohost, SerialConfigurationShowsThePathInsteadOfATable)
{
    // The search texts include the tab after the colon, as the sample file is laid out. If that
    // spacing differs, sampleConfig reports the edit as not found.
    std::string config =
        sampleConfig({{"\"hw_type\":\t\"usb\"", "\"hw_type\": \"uart\""},
                      {"\"uart_paths\":\t[]", "\"uart_paths\": [\"/dev/ttyS3\", \"/dev/ttyS4\"]"}});
    HostRun r = runBiohost(config, db(), {"info"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("  serial path \"/dev/ttyS3\"")) << r.out;
    EXPECT_EQ(r.out.find("USB identifier"), std::string::npos) << r.out;
}

TEST_F(DriverInBiohost, RefusedConfigurationStopsTheHost)
{
    // "uart" with no serial path is valid JSON for the parser, not for the driver.
    HostRun r =
        runBiohost(sampleConfig({{"\"hw_type\":\t\"usb\"", "\"hw_type\": \"uart\""}}), db(), {"info"});
    // A configuration the driver refuses, or a file that does not exist, ends biohost with status
    // 2, unlike failed commands, which end it with status 1.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.lines.back(),
              "biohost: FAILED: the driver refused to configure (ops_configure returned -1) (exit status 2)")
        << r.out;

    HostRun missing = runBiohost(tmp.file("none.json"), db(), {"info"});
    EXPECT_EQ(missing.status, 2) << missing.out;
}

TEST_F(DriverInBiohost, DeviceOperationsReportFailureWithoutADevice)
{
    // The `uid=` and `idx` arguments belong to the command before them. That leaves seven
    // commands, the count the last line reports.
    HostRun r = runBiohost(sampleConfig(), db(),
                           {"discover", "open", "enroll", "uid=1000", "list", "uid=1000", "identify",
                            "uid=1000", "stop", "close"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.has("discover: FAILED: no supported device found (return 0)")) << r.out;
    EXPECT_TRUE(r.has("open: FAILED: opening the device failed (result 101, return -1)")) << r.out;
    EXPECT_TRUE(r.has("enroll: FAILED: enrolment failed (result 202, return -1)")) << r.out;
    // Listing needs no device: the database's features, here none.
    EXPECT_TRUE(r.has("list: 0 features (result 800)")) << r.out;
    EXPECT_TRUE(r.has("identify: FAILED: identification failed (result 402)")) << r.out;
    EXPECT_TRUE(r.has("stop: return 0")) << r.out;
    EXPECT_TRUE(r.has("close: device closed (status 0)")) << r.out;
    EXPECT_EQ(
        r.lines.back(),
        "biohost: FAILED: 4 of 7 commands failed (discover, open, enroll, identify) (exit status 1)")
        << r.out;
}

// The framework finds the driver by ops_configure alone; nothing else of it
// is visible from outside.
TEST(DriverLibrary, ExportsOnlyItsEntry)
{
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here with dlerror.
    // RTLD_LOCAL keeps the library's symbols out of the global scope.
    void *handle = ::dlopen(DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(handle, "ops_configure"), nullptr);
    // These names include C entry points, a mangled C++ member name and symbols of linked code.
    // Each one must resolve to null, which shows that ops_configure is the only exported symbol
    // among those checked.
    for (const char *hidden : {"ops_driver_init", "ops_free", "ops_open", "COSCommon_GetCOSReturnString",
                               "CommUtil_RecLog", "_ZN13ConfigManager11getInstanceEv",
                               "blst_core_verify_pk_in_g1"})
        EXPECT_EQ(::dlsym(handle, hidden), nullptr) << hidden;
    ::dlclose(handle);
}

} // namespace
