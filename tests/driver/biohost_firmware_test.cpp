// The firmware update through biohost and the simulator's driver on the USB
// test bed, with the bed's pauses as a real module's: a module that stays
// off the bus longer than the bed's usual 100 ms when it switches to its
// boot loader, one that comes back only after the driver has given up, and
// a reply held back during the download. Each scenario is one shell script
// run on one bed, so the module's state carries from one biohost process to
// the next as it would on a machine; a process that waits for the module's
// return waits for its sysfs entry to appear, not for a time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/DriverMessages.h"
#include "../support/ProgramRun.h"

using config_test::TempDir;

namespace
{

using HostRun = test_support::ProgramRun;

const std::string kOlder = "--firmware=V1.0.2_01|";
const std::string kOpened = "open: device opened (result 100)";
const std::string kGaveUp = "ruvex: warning: the firmware update of the fingerprint module did not finish: ";
const std::string kNextOpen = "; the module may be left in its boot loader, and the next open finishes the update "
                              "once the module is on the bus and answers";
const std::string kNodeBlamed = "check that the service can read and write its device node";

class BiohostFirmware : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::writeText(config(), config_test::readText(SAMPLE_CONFIG));
        config_test::writeText(tmp.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
        ::setenv("ZEL_T7410_PASSWD", tmp.file("passwd").c_str(), 1);
        ::setenv("ZEL_T7410_STORAGE_DIR", tmp.file("store").c_str(), 1);
        // ZEL_TEST_DRIVER_LOG=debug shows the driver's every line in a
        // failure's output, for a failure seen once in many runs.
        const char *level = std::getenv("ZEL_TEST_DRIVER_LOG");
        ::setenv("ZEL_T7410_LOG_STDERR", level != nullptr ? level : "notice", 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZEL_T7410_PASSWD");
        ::unsetenv("ZEL_T7410_STORAGE_DIR");
        ::unsetenv("ZEL_T7410_LOG_STDERR");
    }

    // biohost with the simulator's driver, as a shell word list.
    std::string host() const
    {
        return std::string("'") + BIOHOST_PATH + "' --driver '" + DRIVER_SIM_PATH + "' --config '" + config() +
               "' --db '" + tmp.file("features.db") + "'";
    }
    // Runs `script` (sh) on one bed with the bus options; h is biohost.
    // Bounded by timeout(1) within CTest's 300 s for the case: a hang is
    // reported with what the runs printed. (Under the sanitizers on 2 cores
    // shared with busy loops a download alone takes minutes.)
    HostRun onBed(const std::vector<std::string> &bus, const std::string &script)
    {
        std::vector<std::string> args = {"--kill-after=5", "280", FPSIM_RUN_PATH};
        args.insert(args.end(), bus.begin(), bus.end());
        args.insert(args.end(), {"--", "/bin/sh", "-c", "h() { " + host() + " \"$@\"; }; " + script});
        return test_support::runProgram("/usr/bin/timeout", args);
    }
    std::string config() const { return tmp.file("com.zel.t7410.json"); }

    TempDir tmp;
};

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The simulated module's identifier as the refusal record holds it.
std::string simModuleId()
{
    std::string id;
    for (int i = 0; i < 32; ++i)
        id += "5a";
    return id;
}

// A slow hub: the module is off the bus 1.5 s or 3 s at each re-enumeration
// (to its boot loader and back), longer than the driver ever paused. The
// open waits for it and completes the update; the next process finds the
// new firmware and the update on record.
class SlowHub : public BiohostFirmware, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(SlowHub, TheUpdateWaitsForTheModule)
{
    HostRun r = onBed({kOlder, std::string("--off-bus-ms=") + GetParam()},
                      "h --verbose open close; echo \"first: $?\"; h open close; echo \"second: $?\"");
    EXPECT_TRUE(r.has("first: 0")) << r.out;
    EXPECT_TRUE(r.has("second: 0")) << r.out;
    EXPECT_EQ(count(r.out, kOpened), 2u) << r.out;
    EXPECT_FALSE(r.mentions("ruvex: warning: ")) << r.out;
    EXPECT_TRUE(r.has("ruvex: debug: update firmware success")) << r.out;
    EXPECT_FALSE(r.mentions("enum found no")) << r.out;
    // The second process finds the update on record.
    EXPECT_TRUE(r.mentions("records one already")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(OffTheBus, SlowHub, ::testing::Values("1500", "3000"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string("Ms") + i.param;
                         });

// The module leaves for its boot loader and stays away longer than the
// driver looks (20 s against its 10 s): the open ends with the warning that says so and what
// the next open does, not with the device node. Once the module is back (its
// sysfs entry appears) the next open finishes the update.
TEST_F(BiohostFirmware, AModuleThatNeverComesBackIsFinishedByTheNextOpen)
{
    HostRun r = onBed({kOlder, "--off-bus-ms=20000,100"},
                      "h open close; echo \"first: $?\"; "
                      "until [ -e \"$UMOCKDEV_DIR/sys/bus/usb/devices/1-1\" ]; do sleep 0.05; done; "
                      "h open close; echo \"second: $?\"");
    EXPECT_TRUE(r.has("first: 1")) << r.out;
    EXPECT_TRUE(r.mentions(kGaveUp +
                           "after the switch to its boot loader the module did not come back on the bus within 10 s "
                           "(0x80000011)" +
                           kNextOpen))
        << r.out;
    EXPECT_TRUE(r.mentions("ruvex: warning: the fingerprint module cannot be opened (0x80000011): its firmware "
                           "update did not finish (the warning before this line says why, and what the next open "
                           "does)"))
        << r.out;
    EXPECT_FALSE(r.mentions(kNodeBlamed)) << r.out;
    EXPECT_FALSE(r.mentions("none of the device families")) << r.out;
    EXPECT_TRUE(r.has("second: 0")) << r.out;
    EXPECT_TRUE(r.has(std::string("ruvex: notice: ") + driver_messages::kFinishingUpdate)) << r.out;
    EXPECT_EQ(count(r.out, kOpened), 1u) << r.out;
}

// An update that gave up explains the open it belongs to, not a later one
// that fails for another reason: the module away longer than the driver
// looks, the second open of the same process finds no module on the bus.
TEST_F(BiohostFirmware, AGivenUpUpdateExplainsOnlyItsOwnOpen)
{
    HostRun r = onBed({kOlder, "--off-bus-ms=20000,100"}, "h open open; echo \"status: $?\"");
    EXPECT_TRUE(r.has("status: 1")) << r.out;
    EXPECT_EQ(count(r.out, "open: FAILED: opening the device failed (result 101"), 2u) << r.out;
    EXPECT_EQ(count(r.out, kGaveUp), 1u) << r.out;
    EXPECT_EQ(count(r.out, "its firmware update did not finish (the warning before this line says why"), 1u)
        << r.out;
    EXPECT_EQ(count(r.out, "ruvex: warning: the fingerprint module cannot be opened"), 2u) << r.out;
}

// A module whose boot loader takes the whole image but that comes back
// running its old firmware (a hardware revision that silently refuses the
// image): each open uses it with that firmware, the image is sent once in
// all, and the later opens say why they send nothing (one left and came
// back for the switch, once more after the download).
TEST_F(BiohostFirmware, AModuleThatKeepsItsFirmwareIsUsedWithItAndNotRewritten)
{
    HostRun r = onBed({kOlder, "--verbose", "--keeps-firmware"},
                      "h open close; echo \"first: $?\"; h discover open close; echo \"second: $?\"; "
                      "h open close; echo \"third: $?\"");
    for (const char *run : {"first: 0", "second: 0", "third: 0"})
        EXPECT_TRUE(r.has(run)) << run << "\n" << r.out;
    EXPECT_EQ(count(r.out, kOpened), 3u) << r.out;
    EXPECT_EQ(count(r.out, "fpsim-run: left the bus, coming back"), 2u) << r.out;
    EXPECT_TRUE(r.mentions("fpsim-run: request of 4111 bytes")) << r.out;
    const std::string record = tmp.file("store") + "/com.zel.t7410.firmware-refusals";
    EXPECT_TRUE(r.has("ruvex: warning: the fingerprint module did not take the firmware image V1.0.3_01|: its boot "
                      "loader accepted the whole download, but the module came back with its firmware V1.0.2_01| (it "
                      "ran V1.0.2_01| before); it is used with that firmware, and this driver does not send it this "
                      "image again (recorded in \"" +
                      record + "\"; remove that file to try again)"))
        << r.out;
    EXPECT_EQ(count(r.out, "ruvex: warning: "), 1u) << r.out;
    // The discovery and both later opens.
    EXPECT_EQ(count(r.out, "ruvex: notice: no firmware update: this module did not take the driver's image "
                           "V1.0.3_01| before (it kept its firmware V1.0.2_01|), as recorded in \"" +
                               record + "\"; remove that file to try again"),
              3u)
        << r.out;
    EXPECT_EQ(config_test::readText(record), simModuleId() + " V1.0.3_01|\n");
}

// Once the record is removed, the next open tries the image again.
TEST_F(BiohostFirmware, ARemovedRefusalLetsTheNextOpenTryAgain)
{
    HostRun r = onBed({kOlder, "--verbose", "--keeps-firmware"},
                      "h open close; echo \"first: $?\"; rm \"$ZEL_T7410_STORAGE_DIR/com.zel.t7410.firmware-refusals\"; "
                      "h open close; echo \"second: $?\"");
    EXPECT_TRUE(r.has("first: 0")) << r.out;
    EXPECT_TRUE(r.has("second: 0")) << r.out;
    EXPECT_EQ(count(r.out, "fpsim-run: left the bus, coming back"), 4u) << r.out;
    EXPECT_EQ(count(r.out, "ruvex: warning: the fingerprint module did not take the firmware image"), 2u) << r.out;
}

// A damaged record is not trusted: said with its file and line, the update
// is tried, and the refusal rewrites the record whole.
TEST_F(BiohostFirmware, ADamagedRefusalRecordIsNotTrusted)
{
    const std::string record = tmp.file("store") + "/com.zel.t7410.firmware-refusals";
    ASSERT_EQ(::mkdir(tmp.file("store").c_str(), 0700), 0);
    config_test::writeText(record, std::string(64, '5') + " V1.0.3_01|\nnot a line\n");
    HostRun r = onBed({kOlder, "--verbose", "--keeps-firmware"}, "h open close; echo \"first: $?\"");
    EXPECT_TRUE(r.has("first: 0")) << r.out;
    EXPECT_TRUE(r.mentions("ruvex: warning: the firmware refusal record \"" + record +
                           "\" is damaged (bad module identifier, line 2; "))
        << r.out;
    EXPECT_EQ(count(r.out, "fpsim-run: left the bus, coming back"), 2u) << r.out;
    EXPECT_EQ(config_test::readText(record), simModuleId() + " V1.0.3_01|\n");
}

// A module whose boot loader comes back after each download (it rejects the
// image after its reset): every round counts, so the open ends after three
// downloads with the warning that says so, and so does the next open,
// which finds the module in its boot loader.
TEST_F(BiohostFirmware, ABootLoaderBackAfterEachDownloadEndsTheUpdate)
{
    HostRun r = onBed({kOlder, "--verbose", "--loader-returns"},
                      "h open close; echo \"first: $?\"; h open close; echo \"second: $?\"");
    EXPECT_TRUE(r.has("first: 1")) << r.out;
    EXPECT_TRUE(r.has("second: 1")) << r.out;
    // The switch and three downloads, then three downloads.
    EXPECT_EQ(count(r.out, "fpsim-run: left the bus, coming back"), 7u) << r.out;
    EXPECT_EQ(count(r.out, kGaveUp + "the module came back in its boot loader after the download, 3 times "
                                     "(0x8000002c); its boot loader does not start this image"),
              2u)
        << r.out;
    EXPECT_FALSE(r.mentions(kNodeBlamed)) << r.out;
}

// A module that leaves its boot loader at once after the switch: three
// switches, then the module is used with the firmware it runs.
TEST_F(BiohostFirmware, AModuleThatLeavesItsBootLoaderAtOnceIsUsedWithItsFirmware)
{
    HostRun r = onBed({kOlder, "--verbose", "--loader-leaves"}, "h open close; echo \"first: $?\"");
    EXPECT_TRUE(r.has("first: 0")) << r.out;
    EXPECT_EQ(count(r.out, kOpened), 1u) << r.out;
    EXPECT_EQ(count(r.out, "fpsim-run: left the bus, coming back"), 3u) << r.out;
    EXPECT_FALSE(r.mentions("request of 4111 bytes")) << r.out;
    EXPECT_TRUE(r.mentions(kGaveUp + "the module did not stay in its boot loader after the switch, 3 times "
                                     "(0x8000002c); the module keeps its firmware and is used with it"))
        << r.out;
}

// A reply held back 1 s (past the transfer's timeout) at the first, a middle
// and the last block of the download (exchanges 6, 36 and 66: the three
// information reads, the switch, the loader's answer to the connection and
// the download's start come before them). The open starts the download
// again and completes; the next process, started at once, opens the module
// with its new firmware.
class LateBlock : public BiohostFirmware, public ::testing::WithParamInterface<int>
{
};

TEST_P(LateBlock, TheDownloadStartsAgainAndTheOpenCompletes)
{
    HostRun r = onBed({kOlder, "--verbose", "--fault=delay:1000@" + std::to_string(GetParam())},
                      "h open close; echo \"first: $?\"; h discover open close; echo \"second: $?\"");
    // The held reply was a block's (4,096 bytes and the envelope).
    EXPECT_TRUE(r.mentions("fpsim-run: request of 4111 bytes\nfpsim-run: reply held back 1000 ms")) << r.out;
    EXPECT_TRUE(r.has("first: 0")) << r.out;
    EXPECT_TRUE(r.has("second: 0")) << r.out;
    EXPECT_EQ(count(r.out, kOpened), 2u) << r.out;
    EXPECT_TRUE(r.mentions("ruvex: notice: the firmware download through the boot loader failed (0x8000001a): "
                           "starting it again from its first block"))
        << r.out;
    EXPECT_FALSE(r.mentions("ruvex: warning: ")) << r.out;
    EXPECT_TRUE(r.mentions("records one already")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Blocks, LateBlock, ::testing::Values(6, 36, 66),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return "Exchange" + std::to_string(i.param);
                         });

} // namespace
