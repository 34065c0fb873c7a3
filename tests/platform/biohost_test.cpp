// biohost run as a program against the test-only fake driver: its output is
// what a person sees, so the tests read it line by line.
#include "test_support.h"
#include "../support/ProgramRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using HostRun = test_support::ProgramRun;

// Runs the built biohost program with the given arguments and returns its exit status and output,
// which the tests read both whole and as lines.
HostRun runBiohost(const std::vector<std::string> &args)
{
    return test_support::runProgram(BIOHOST_PATH, args);
}

class Biohost : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }

    // Each test gets a fresh temporary directory, so f.db starts empty in every test and is shared
    // by all full() calls within it; the commands follow the driver and database options.
    HostRun full(std::vector<std::string> commands)
    {
        std::vector<std::string> args = {"--driver", FAKE_DRIVER_FULL_PATH, "--db", tmp.file("f.db")};
        args.insert(args.end(), commands.begin(), commands.end());
        return runBiohost(args);
    }

    TempDir tmp;
};

TEST_F(Biohost, RunsTheCommandsInOrderAndShowsEachStep)
{
    HostRun r = full({"--config=/etc/fake.json", "open", "enroll", "uid=1000", "idx=2", "name=left thumb",
                      "list", "uid=1000", "verify", "uid=1000", "idx=2", "identify", "uid=1000", "close"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The driver saw the configuration path through its environment.
    EXPECT_TRUE(
        r.has("biohost: driver " FAKE_DRIVER_FULL_PATH ": fakefp (Fake driver, config /etc/fake.json)"))
        << r.out;
    // The bar is 30 characters with 30 × p / 100 filled, rounded down: 25% gives 7 marks, 50%
    // gives 15, 75% gives 22. The percentage and message come from the fake driver's "%d%%\n%s"
    // notification text. Six commands run, so the summary counts 6.
    std::vector<std::string> want = {
        "== open",
        "  正在打开设备",
        "open: device opened (result 100)",
        "== enroll uid=1000 idx=2 name=left thumb",
        "  [------------------------------]   0%  请按压传感器",
        "  [#######-----------------------]  25%  很好，请继续录入",
        "  [###############---------------]  50%  很好，请继续录入",
        "  [######################--------]  75%  很好，请继续录入",
        "  [##############################] 100%  很好，请继续录入",
        "enroll: enrolled uid 1000 index 2 \"left thumb\"",
        "== list uid=1000 first=0 last=-1",
        "  uid 1000  index 2  \"left thumb\"  (biotype 0, driver fakefp, 1 sample)",
        "list: 1 feature (result 800)",
        "== verify uid=1000 idx=2",
        "  请按压传感器",
        "verify: match (result 300)",
        "== identify uid=1000 first=0 last=-1",
        "identify: identified (result 400)",
        "== close",
        "close: device closed (status 0)",
        "biohost: OK: 6 commands succeeded (exit status 0)",
    };
    // The comparison starts at the third line, past the two lines printed before the first
    // command.
    ASSERT_GE(r.lines.size(), want.size() + 2) << r.out;
    std::vector<std::string> got(r.lines.begin() + 2, r.lines.end());
    EXPECT_EQ(got, want) << r.out;
}

TEST_F(Biohost, FailuresAreNamedAndSetTheExitStatus)
{
    // The database starts empty, so verify and search find nothing and fail, while list (result
    // 800 even when empty) and delete succeed: 2 of 4.
    HostRun r =
        full({"verify", "uid=1000", "idx=5", "search", "uid=1000", "list", "uid=1000", "delete", "uid=1000"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.has("verify: FAILED: no match (result 301)")) << r.out;
    EXPECT_TRUE(r.has("search: FAILED: nothing found (result 601)")) << r.out;
    EXPECT_TRUE(r.has("  (no features)")) << r.out;
    EXPECT_TRUE(r.has("list: 0 features (result 800)")) << r.out;
    EXPECT_TRUE(r.has("delete: features deleted (result 700)")) << r.out;
    EXPECT_EQ(r.lines.back(), "biohost: FAILED: 2 of 4 commands failed (verify, search) (exit status 1)");
}

// A command that states its result is judged by it alone: the expected
// failure counts as a success, an unexpected success as a failure.
TEST_F(Biohost, ExpectedResultsJudgeTheirCommands)
{
    // Each expect= names the result code the command must report; 301 and 601 are what an empty
    // database gives for verify and search.
    HostRun r = full({"verify", "uid=1000", "idx=5", "expect=301", "search", "uid=1000", "expect=601", "list",
                      "uid=1000", "expect=800"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("== verify uid=1000 idx=5 expect=301")) << r.out;
    EXPECT_TRUE(r.has("verify: as expected: no match (result 301)")) << r.out;
    EXPECT_TRUE(r.has("search: as expected: nothing found (result 601)")) << r.out;
    EXPECT_TRUE(r.has("list: as expected: 0 features (result 800)")) << r.out;
    EXPECT_EQ(r.lines.back(),
              "biohost: OK: every result as expected: 3 commands, the expected failures verify 301, search 601 "
              "(exit status 0)");

    // This run reuses the same f.db; the enrolment makes verify match with 300, so expecting 301
    // fails, and list reports 800, not the expected 801.
    HostRun wrong = full({"enroll", "uid=1000", "idx=2", "verify", "uid=1000", "idx=2", "expect=301", "list",
                          "uid=1000", "expect=801"});
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_TRUE(wrong.has("verify: FAILED: expected result 301, got: match (result 300)")) << wrong.out;
    EXPECT_TRUE(wrong.has("list: FAILED: expected result 801, got: 1 feature (result 800)")) << wrong.out;
    EXPECT_EQ(wrong.lines.back(), "biohost: FAILED: 2 of 3 commands failed (verify, list) (exit status 1)");

    // A setting a command does not take is a usage error with exit status 2, not a command
    // failure.
    HostRun bad = full({"close", "expect=0"});
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_TRUE(bad.mentions("close takes no setting 'expect'")) << bad.out;
}

TEST_F(Biohost, DeleteRemovesOnlyTheRangeFromTheDatabase)
{
    // Three enrolments without a name get finger0 to finger2; deleting first=1 last=1 removes only
    // index 1, and the search then shows the two that are left.
    HostRun r =
        full({"enroll", "uid=1000", "idx=0", "enroll", "uid=1000", "idx=1", "enroll", "uid=1000", "idx=2",
              "delete", "uid=1000", "first=1", "last=1", "search", "uid=1000", "first=0", "last=-1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("  uid 1000  index 0  \"finger0\"  (biotype 0, driver fakefp, 1 sample)")) << r.out;
    EXPECT_FALSE(r.mentions("index 1  ")) << r.out;
    EXPECT_TRUE(r.has("  uid 1000  index 2  \"finger2\"  (biotype 0, driver fakefp, 1 sample)")) << r.out;
    EXPECT_TRUE(r.has("search: found (result 600)")) << r.out;
}

TEST_F(Biohost, StopAfterStopsTheRunningOperationFromASecondThread)
{
    // The name wait makes the fake driver block until stopped; stop-after=0 sends the stop from a
    // second thread at once, so the enrolment ends cancelled with 203 and the later stop command
    // still returns 0.
    HostRun r = full({"enroll", "uid=1000", "name=wait", "stop-after=0", "stop"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.has("  请按压传感器")) << r.out;
    EXPECT_TRUE(r.has("  stop: requested after 0 ms, return 0")) << r.out;
    EXPECT_TRUE(r.has("enroll: FAILED: enrolment cancelled (result 203, return -1)")) << r.out;
    EXPECT_TRUE(r.has("stop: return 0")) << r.out;
}

TEST_F(Biohost, NotificationsWithoutPlainTextAreShownSafely)
{
    // Index 99 makes the fake driver send three extra notifications: one whose text holds escape
    // codes, shown with '?' in place of each escape byte, one with no driver text that falls back
    // to the framework's, and one with no text at all, shown by its number.
    HostRun r = full({"verify", "uid=1000", "idx=99"});
    EXPECT_TRUE(r.has("  ?[31mescape?[0m")) << r.out;
    EXPECT_TRUE(r.has("  the device timed out")) << r.out;
    EXPECT_TRUE(r.has("  notification 1234")) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(Biohost, NamesFromTheDatabaseCannotSteerTheTerminal)
{
    // The name carries an escape and a BEL byte; both come back from the database and are printed
    // as '?'.
    HostRun r = full({"enroll", "idx=1", "name=a\x1b]0;x\x07z", "list"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.mentions("\"a?]0;x?z\"")) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(Biohost, OperationsTheDriverLacksAreReportedUnavailable)
{
    // The bare build installs only configure and free, so each of the ten operations fails as
    // unavailable; no --config was given, so the full name reads config (none).
    HostRun r = runBiohost({"--driver", FAKE_DRIVER_BARE_PATH, "--db", tmp.file("f.db"), "discover", "open",
                            "enroll", "verify", "identify", "search", "list", "delete", "stop", "close"});
    EXPECT_EQ(r.status, 1) << r.out;
    for (const char *word :
         {"discover", "open", "enroll", "verify", "identify", "search", "list", "delete", "stop", "close"}) {
        EXPECT_TRUE(
            r.has(std::string(word) + ": FAILED: not available: the driver offers no " + word + " operation"))
            << word << "\n"
            << r.out;
    }
    EXPECT_TRUE(r.mentions("config (none)")) << r.out;
    EXPECT_EQ(r.lines.back(),
              "biohost: FAILED: 10 of 10 commands failed (discover, open, enroll, verify, identify, "
              "search, list, delete, stop, close) (exit status 1)");
}

TEST_F(Biohost, InfoShowsTheRecordTheDriverFilled)
{
    // Info only reads the record ops_configure filled, so it succeeds even on the bare driver,
    // whose two operations are configure and free.
    HostRun r = runBiohost({"--driver", FAKE_DRIVER_BARE_PATH, "--db", tmp.file("f.db"), "info"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> want = {
        "== info",
        "  driver id 0, enabled 1",
        "  device name \"fakefp\", full name \"Fake driver, config (none)\"",
        "  biotype 0, stotype 0, eigtype 0, vertype 0, idtype 0, bustype 0",
        "  no USB identifiers and no serial path",
        "  operations: configure free",
        "info: 2 operations offered",
        "biohost: OK: 1 command succeeded (exit status 0)",
    };
    ASSERT_GE(r.lines.size(), want.size() + 2) << r.out;
    std::vector<std::string> got(r.lines.begin() + 2, r.lines.end());
    EXPECT_EQ(got, want) << r.out;
}

TEST_F(Biohost, UsageErrorsAndUnloadableDriversExitWithTwo)
{
    // Each argument list is malformed, such as an empty run, an option without its value, a
    // setting before any command, an unknown command, a uid that is not a non-negative number, a
    // setting the command does not take, a last below -1, an out-of-range delay or an empty name.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--db"},
        {"--bogus", "open"},
        {"uid=1", "open"},
        {"fly"},
        {"enroll", "uid=x"},
        {"enroll", "uid=-1"},
        {"enroll", "first=1"},
        {"open", "uid=1"},
        {"info", "uid=1"},
        {"list", "last=-2"},
        {"verify", "stop-after=99999999999"},
        {"enroll", "name="},
    };
    for (const auto &args : bad) {
        HostRun r = runBiohost(args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(r.mentions("usage: biohost")) << r.out;
        EXPECT_EQ(r.lines.back(), "biohost: FAILED: usage error (exit status 2)") << r.out;
    }

    // A driver file that cannot be loaded and a library lacking ops_configure both end with exit
    // status 2, each with its own message.
    HostRun missing = runBiohost({"--driver", tmp.file("none.so"), "--db", tmp.file("f.db"), "open"});
    EXPECT_EQ(missing.status, 2) << missing.out;
    EXPECT_TRUE(missing.mentions("biohost: FAILED: cannot load the driver: ")) << missing.out;

    HostRun noEntry = runBiohost({"--driver", BIOMETRIC_LIB_PATH, "--db", tmp.file("f.db"), "open"});
    EXPECT_EQ(noEntry.status, 2) << noEntry.out;
    EXPECT_EQ(noEntry.lines.back(),
              "biohost: FAILED: the driver " BIOMETRIC_LIB_PATH " has no ops_configure (exit status 2)");

    HostRun help = runBiohost({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.mentions("usage: biohost")) << help.out;
}

TEST_F(Biohost, DefaultDatabaseLivesUnderTheStateDirectory)
{
    std::string state = tmp.file("state");
    // The variable is set in this process so the child inherits it, and removed right after so
    // later tests are not affected; without --db the database goes under it, its directory with
    // mode 0700 and the file with 0600.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    HostRun r = runBiohost({"--driver", FAKE_DRIVER_FULL_PATH, "enroll", "uid=5", "list", "uid=5"});
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("biohost: feature database " + state + "/biometric/features.db")) << r.out;
    struct stat st;
    ASSERT_EQ(stat((state + "/biometric").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((state + "/biometric/features.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
