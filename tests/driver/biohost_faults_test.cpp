// The built driver under faults, through biohost on the simulated bus that
// fpsim-run builds: a database that refuses a deletion, rows that are not
// records, the slot owners synchronisation asks, broken configuration files,
// and the enrolment's progress. Each second run starts with the module
// holding the first run's slot and ends with an enrolment whose free slot
// (in the driver's log) shows whether that slot is still taken. Then module
// steps spoilt on the way (a list, the module identifier, a deletion) and a
// stop as the enrolment completes, with the slots the module holds at the end.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/FileAcl.h"
#include "../support/ProgramRun.h"
#include "database/ruvex_owner_record.h"
#include "../support/DriverMessages.h"

using config_test::TempDir;

namespace
{

using HostRun = test_support::ProgramRun;

const std::string kPresses8 = "good:8,lift,good:8,lift,good:8,lift,good:8,lift,good:8,lift,good:8,lift";
const std::string kPresses7 = "good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift";

class BiohostFaults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::writeText(config(), config_test::readText(SAMPLE_CONFIG));
        // The account list holds alice (1000) only.
        config_test::writeText(tmp.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
        ::setenv("ZEL_T7410_PASSWD", tmp.file("passwd").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZEL_T7410_PASSWD"); }

    HostRun run(const std::vector<std::string> &busOptions, const std::vector<std::string> &commands,
                bool verbose = false)
    {
        std::vector<std::string> args = busOptions;
        args.insert(args.end(), {"--", BIOHOST_PATH, "--driver", DRIVER_SIM_PATH, "--config", config(), "--db",
                                 db()});
        if (verbose)
            args.push_back("--verbose");
        args.insert(args.end(), commands.begin(), commands.end());
        return test_support::runProgram(FPSIM_RUN_PATH, args);
    }
    // As run(), ended by SIGTERM (exit status 124) when it still runs after
    // `bound`: a run that waits without end is reported, not hung on.
    HostRun boundedRun(const std::vector<std::string> &busOptions, const std::vector<std::string> &commands,
                       std::chrono::seconds bound = std::chrono::seconds(120))
    {
        std::vector<std::string> args = {"--kill-after=10", std::to_string(bound.count()), FPSIM_RUN_PATH};
        args.insert(args.end(), busOptions.begin(), busOptions.end());
        args.insert(args.end(), {"--", BIOHOST_PATH, "--driver", DRIVER_SIM_PATH, "--config", config(), "--db",
                                 db(), "--verbose"});
        args.insert(args.end(), commands.begin(), commands.end());
        return test_support::runProgram("/usr/bin/timeout", args);
    }
    std::string config() const { return tmp.file("com.zel.t7410.json"); }
    std::string db() const { return tmp.file("features.db"); }
    std::string owners() const { return tmp.file(kRuvexOwnerFileName); }

    // The slot the owner file gives uid, or -1.
    long ownedSlot(int uid)
    {
        const std::string text = config_test::readText(owners());
        std::vector<RuvexSlotOwner> list;
        std::string why;
        if (ruvex_owner_parse(text.data(), text.size(), &list, &why) != 0)
            return -1;
        for (const RuvexSlotOwner &o : list)
            if (o.uid == uid)
                return o.slot;
        return -1;
    }
    void sql(const std::string &statement)
    {
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(handle);
        sqlite3_close(handle);
    }
    int rows(int uid)
    {
        sqlite3 *handle = nullptr;
        sqlite3_stmt *q = nullptr;
        int n = -1;
        if (sqlite3_open(db().c_str(), &handle) == SQLITE_OK &&
            sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM features WHERE uid = ?1", -1, &q, nullptr) ==
                SQLITE_OK) {
            sqlite3_bind_int(q, 1, uid);
            if (sqlite3_step(q) == SQLITE_ROW)
                n = sqlite3_column_int(q, 0);
        }
        sqlite3_finalize(q);
        sqlite3_close(handle);
        return n;
    }

    TempDir tmp;
};

// The same bed for what the records keep through faults and limits (the
// identifier read short, the slots enrolment uses, the owner file's size):
// single-threaded, so a suite of its own outside the threaded ones.
class BiohostRecords : public BiohostFaults
{
};

// The enrolment shows its 100 % when it completes, and records its owner.
TEST_F(BiohostFaults, EnrolmentReachesOneHundredPercentAndRecordsItsOwner)
{
    HostRun r = run({"--events=" + kPresses7}, {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("  [##############################] 100%  成功")) << r.out;
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    EXPECT_GE(ownedSlot(1000), 0) << config_test::readText(owners());
    EXPECT_EQ(r.out.find("ruvex: debug:"), std::string::npos) << "without --verbose only warnings and errors";
}

struct FaultCase {
    const char *name;
    int uid;                           // enrolled at index 1 by the first run
    const char *sql;                   // run on the database between the runs, or null
    bool dropOwners;                   // the owner file is removed between the runs
    std::string events;                // what the user does before the closing enrolment
    std::vector<std::string> commands; // between "open" and the closing enrolment
    std::vector<std::string> lines;    // printed by the second run
    std::vector<std::string> mentions; // carried by its output or the driver's log
    int rowsAfter;                     // features of uid afterwards (the closing enrolment's included)
    bool slotKept;                     // the first run's slot is still taken on the module
};

const FaultCase kFaultCases[] = {
    {"a database that refuses the deletion: delete fails, row and template stay", 1000,
     "CREATE TRIGGER refuse BEFORE DELETE ON features BEGIN SELECT RAISE(ABORT, 'read-only store'); END;",
     false, "good:7,", {"delete", "uid=1000", "list", "uid=1000", "verify", "uid=1000", "idx=1"},
     {"delete: FAILED: deleting features failed (result 701, return -1)", "list: 1 feature (result 800)",
      "verify: match (result 300)"},
     {"ruvex: error: ", "the feature database refused to delete the features of uid 1000, indices 0 to the last"},
     2, true},
    {"a sample that is not base64: listed as invalid, template kept", 1000,
     "UPDATE samples SET data = 'not base64 @@@';", false, "", {"list", "uid=1000"},
     {"open: device opened (result 100)", "list: 1 feature (result 800)"},
     {"thumb_无效指纹", "the feature database row of uid 1000, index 1 (driver \"t7410\"), sample 1, is not a valid "
                        "record"},
     2, true},
    {"a record that does not parse: listed as invalid, template kept", 1000, "UPDATE samples SET data = 'QUJDRA==';",
     false, "", {"list", "uid=1000"}, {"open: device opened (result 100)", "list: 1 feature (result 800)"},
     {"thumb_无效指纹", "the feature database row of uid 1000, index 1"}, 2, true},
    {"a sample that is not base64, no owner on record: template kept", 1000,
     "UPDATE samples SET data = 'not base64 @@@';", true, "", {"list", "uid=1000"},
     {"open: device opened (result 100)", "list: 1 feature (result 800)"}, {"thumb_无效指纹"}, 2, true},
    {"an account the system does not list keeps its slot by its recorded owner", 5000, nullptr, false, "good:7,",
     {"verify", "uid=5000", "idx=1"}, {"open: device opened (result 100)", "verify: match (result 300)"}, {}, 2,
     true},
    {"no owner on record: the unlisted account's slot is cleaned as before", 5000, nullptr, true, "",
     {"verify", "uid=5000", "idx=1"},
     {"open: device opened (result 100)", "verify: FAILED: verification failed (result 302, return -1)"},
     {"delete invalid device record"}, 2, false},
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class BiohostFaultTable : public BiohostFaults, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(BiohostFaultTable, ResultsRowsAndSlotsAfterwards)
{
    const FaultCase &c = GetParam();
    const std::string uid = "uid=" + std::to_string(c.uid);
    HostRun first = run({"--events=" + kPresses7}, {"open", "enroll", uid, "idx=1", "name=thumb", "close"});
    ASSERT_EQ(first.status, 0) << first.out;
    const long slot = ownedSlot(c.uid);
    ASSERT_GE(slot, 0);
    if (c.sql != nullptr)
        sql(c.sql);
    if (c.dropOwners) {
        ASSERT_EQ(std::remove(owners().c_str()), 0);
    }

    std::vector<std::string> commands = {"open"};
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    commands.insert(commands.end(), {"enroll", uid, "idx=2", "name=index", "close"});
    HostRun r = run({"--enrol=" + std::to_string(slot) + ":7", "--events=" + c.events + kPresses8}, commands,
                    true);
    for (const std::string &line : c.lines)
        EXPECT_TRUE(r.has(line)) << line << "\n" << r.out;
    for (const std::string &text : c.mentions)
        EXPECT_TRUE(r.mentions(text)) << text << "\n" << r.out;
    EXPECT_TRUE(r.has("enroll: enrolled " + std::string(uid).replace(0, 4, "uid ") + " index 2 \"index\""))
        << r.out;
    EXPECT_EQ(rows(c.uid), c.rowsAfter);
    // The closing enrolment takes the first free slot.
    const long next = c.slotKept ? slot + 1 : slot;
    EXPECT_TRUE(r.mentions("freeIndex = " + std::to_string(next) + "\n")) << r.out;
    if (c.slotKept) {
        EXPECT_FALSE(r.mentions("delete invalid device record")) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, BiohostFaultTable, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// One module step spoilt on the road, through biohost on the simulated bus:
// the first run enrols finger 7 for uid 1000 (slot 0); the second starts with
// the module holding it, spoils one request of a command (fpsim-run's
// --fault=KIND@cmd=HH#K) and runs the case's commands. Afterwards the
// database's rows and the module's slots (fpsim-run --show-slots) must say
// the same, and no finger is lost or invented.
struct StepCase {
    const char *name;
    std::vector<std::string> faults;    // fpsim-run --fault= each
    std::string events;                 // what the user does in the second run
    std::vector<std::string> commands;  // the second run's
    std::vector<std::string> lines;     // printed by it
    std::vector<std::string> mentions;  // carried by its output or the driver's log
    int rowsAfter;                      // features of uid 1000 afterwards
    std::string slotsAfter;             // the module's slots holding a template at the end
};

const std::string kSlotsAtEnd = "fpsim-run: slots holding a template at the end: ";

const StepCase kStepCases[] = {
    {"an empty reply to the first list read of the synchronisation: nothing is deleted", {"shortdata@cmd=1F#1"},
     "good:7", {"list", "uid=1000", "verify", "uid=1000", "idx=1"},
     {"open: device opened (result 100)", "list: 1 feature (result 800)", "verify: match (result 300)"},
     {"leave function ruvex_sync_invalid_db, return code 0x8000000f"}, 1, "0"},
    {"an empty list at the enrolment's free-slot read: the enrolment fails, slot 0 is not enrolled over",
     {"shortdata@cmd=1F#4"}, kPresses8, {"enroll", "uid=1000", "idx=2", "name=index"},
     {"enroll: FAILED: enrolment failed (result 202, return -1)"},
     {"COSAPI_GetFPList return RECEIVE_DATA_INVALID"}, 1, "0"},
    {"an empty module identifier: the connection is made again, the finger keeps its slot", {"shortdata@cmd=FC#1"},
     kPresses8, {"list", "uid=1000", "enroll", "uid=1000", "idx=2", "name=index"},
     {"open: device opened (result 100)", "list: 1 feature (result 800)",
      "enroll: enrolled uid 1000 index 2 \"index\""},
     {"the fingerprint module reported no module identifier"}, 2, "0 1"},
    {"the module busy at the deletion: 701, and the next open on the same connection removes the template",
     {"busy@cmd=0C#1"}, "", {"delete", "uid=1000", "open", "list", "uid=1000"},
     {"delete: FAILED: deleting features failed (result 701, return -1)", "list: 0 features (result 800)"},
     {"the next open removes them", "enter function ruvex_sync_invalid_device_record",
      "delete invalid device record: fpList[0].data.fingerIndex = 0"},
     0, "none"},
    {"a spoilt reply after the module deleted: the slots read again, 700", {"badcrc@cmd=0C#1"}, "",
     {"delete", "uid=1000", "list", "uid=1000"},
     {"delete: features deleted (result 700)", "list: 0 features (result 800)"},
     {"but none of the templates is left"}, 0, "none"},
    {"a spoilt reply after the module deleted and the slots' second read spoilt too: 701, the log says it cannot "
     "tell", {"badcrc@cmd=0C#1", "badcrc@cmd=1F#4"}, "", {"delete", "uid=1000", "open", "list", "uid=1000"},
     {"delete: FAILED: deleting features failed (result 701, return -1)", "list: 0 features (result 800)"},
     {"its slots could not be read again, so whether it deleted them cannot be told"}, 0, "none"},
};

void PrintTo(const StepCase &c, std::ostream *os)
{
    *os << c.name;
}

class BiohostStepTable : public BiohostFaults, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(BiohostStepTable, ResultsRowsAndSlotsAfterwards)
{
    const StepCase &c = GetParam();
    HostRun first = run({"--events=" + kPresses7}, {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(ownedSlot(1000), 0);

    std::vector<std::string> commands = {"open"};
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    commands.push_back("close");
    std::vector<std::string> bus = {"--enrol=0:7", "--show-slots"};
    for (const std::string &fault : c.faults)
        bus.push_back("--fault=" + fault);
    if (!c.events.empty())
        bus.push_back("--events=" + c.events);
    HostRun r = run(bus, commands, true);
    for (const std::string &line : c.lines)
        EXPECT_TRUE(r.has(line)) << line << "\n" << r.out;
    for (const std::string &text : c.mentions)
        EXPECT_TRUE(r.mentions(text)) << text << "\n" << r.out;
    // A deletion whose outcome was not read does not claim one.
    if (r.mentions("cannot be told")) {
        EXPECT_FALSE(r.mentions("the module did not delete their templates")) << r.out;
    }
    EXPECT_EQ(rows(1000), c.rowsAfter) << r.out;
    EXPECT_TRUE(r.has(kSlotsAtEnd + c.slotsAfter)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Steps, BiohostStepTable, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// An open that fails for a cause its error line names: the module's
// identifier read empty or cut to 4 bytes at every read, the module pulled
// while it is being opened (at the calibration, at the synchronisation's
// list read). The open's last line at warning or above is that error: no
// guess of another cause follows it (a late answer to a gone process, the
// device node's access), since none of them was seen.
struct OpenFailureCase {
    const char *name;
    std::string fault;  // fpsim-run --fault=
    std::string error;  // the error line that names the cause
};

const OpenFailureCase kOpenFailureCases[] = {
    {"identifier empty at every read", "shortdata@cmd=FC",
     "ruvex: error: the fingerprint module reported no module identifier: the connection is refused"},
    {"identifier cut to 4 bytes at every read", "shortdata:4@cmd=FC",
     "ruvex: error: the fingerprint module's identifier came back as 4 bytes and the 0xFF filling, fewer than the 8 "
     "that tell one module from another"},
    {"module pulled at the calibration", "unplug@cmd=40",
     "ruvex: error: the fingerprint module stopped answering while it was being opened (0x"},
    {"module pulled at the synchronisation's list read", "unplug@cmd=1F#1",
     "ruvex: error: the fingerprint module stopped answering while it was being opened (0x"},
};

void PrintTo(const OpenFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class BiohostOpenFailure : public BiohostFaults, public ::testing::WithParamInterface<OpenFailureCase>
{
};

TEST_P(BiohostOpenFailure, TheLastLineNamesTheCauseSeen)
{
    const OpenFailureCase &c = GetParam();
    HostRun r = run({"--fault=" + c.fault}, {"open", "close"});
    EXPECT_TRUE(r.has("open: FAILED: opening the device failed (result 101, return -1)")) << r.out;
    std::string last;
    bool inOpen = false;
    for (const std::string &line : r.lines) {
        if (line == "== open")
            inOpen = true;
        else if (line.rfind("open: ", 0) == 0)
            inOpen = false;
        else if (inOpen && (line.rfind("ruvex: warning: ", 0) == 0 || line.rfind("ruvex: error: ", 0) == 0))
            last = line;
    }
    EXPECT_EQ(last.rfind(c.error, 0), 0u) << "the open's last warning or error is not the cause seen: " << last
                                          << "\n" << r.out;
    EXPECT_FALSE(r.mentions("a process that used it before")) << r.out;
    EXPECT_FALSE(r.mentions("check that the service can read and write its device node")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(OpenFailures, BiohostOpenFailure, ::testing::ValuesIn(kOpenFailureCases),
                         [](const ::testing::TestParamInfo<OpenFailureCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// The module identifier's reply cut to 16 of its 32 bytes (a well-formed
// frame; the rest of the field is the 0xFF filling, so it is not the empty
// identifier) when a new process opens after an enrolment. Taken as it
// stands, the open's synchronisation would find no owner for slot 0 and
// delete it, and the next good open the row. The finger must keep its slot
// and its row through that open and the next good one (which starts with the
// slots the first left).
TEST_F(BiohostFaults, AModuleIdentifierCutShortNeverCostsAFinger)
{
    HostRun first = run({"--events=" + kPresses7}, {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(ownedSlot(1000), 0);

    const std::vector<std::string> commands = {"open", "list", "uid=1000", "verify", "uid=1000", "idx=1", "close"};
    HostRun cut = run({"--enrol=0:7", "--fault=shortdata:16@cmd=FC#1", "--show-slots", "--events=good:7"}, commands,
                      true);
    EXPECT_TRUE(cut.mentions("two different module identifiers")) << cut.out;
    EXPECT_FALSE(cut.mentions("delete invalid device record")) << cut.out;
    EXPECT_TRUE(cut.has(kSlotsAtEnd + "0")) << cut.out;
    EXPECT_EQ(rows(1000), 1) << cut.out;

    std::vector<std::string> bus = {"--show-slots", "--events=good:7"};
    if (cut.has(kSlotsAtEnd + "0"))
        bus.push_back("--enrol=0:7");
    HostRun next = run(bus, commands, true);
    for (const char *line : {"open: device opened (result 100)", "list: 1 feature (result 800)",
                             "verify: match (result 300)"})
        EXPECT_TRUE(next.has(line)) << line << "\n" << next.out;
    EXPECT_TRUE(next.has(kSlotsAtEnd + "0")) << next.out;
    EXPECT_EQ(rows(1000), 1) << next.out;
}

// The module identifier's reply cut short alike on both reads of a
// connection attempt, or on every read of a process: a finger enrolled
// before the cut and one enrolled during it both survive, and the next
// process that reads it whole finds rows, owner lines and slots agreeing,
// every line naming the whole identifier or the cut one. With a finger on
// record the cut identifier is taken for the recorded one to find it, and
// nothing verifies meanwhile; the enrolment files the cut one either way,
// which the whole read keeps but never verifies (another module of a batch
// may read the same cut): only the finger filed whole verifies.
TEST_F(BiohostRecords, AnIdentifierCutShortOnEveryReadNeverCostsAFinger)
{
    struct Case {
        const char *name;
        std::vector<std::string> cut;
        bool enrolledBefore;
    };
    // A fault that spoils a request keeps it from the next fault's count:
    // the second #1 is the attempt's second read.
    const std::vector<std::string> bothReads = {"--fault=shortdata:16@cmd=FC#1", "--fault=shortdata:16@cmd=FC#1"};
    const std::vector<Case> cases = {
        {"both reads of the attempt, a finger before", bothReads, true},
        {"every read, a finger before", {"--fault=shortdata:16@cmd=FC"}, true},
        {"both reads of the attempt, no finger before", bothReads, false},
        {"every read cut to 8 bytes, no finger before", {"--fault=shortdata:8@cmd=FC"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(db().c_str());
        ::unlink(owners().c_str());
        std::vector<std::string> cutBus = c.cut;
        cutBus.insert(cutBus.end(), {"--show-slots", "--events=" + kPresses8 + ",good:7"});
        std::vector<std::string> cutRun = {"open", "enroll", "uid=1000", "idx=2", "name=index", "list", "uid=1000"};
        std::string held = "0";
        if (c.enrolledBefore) {
            HostRun before = run({"--events=" + kPresses7}, {"open", "enroll", "uid=1000", "idx=1", "name=thumb",
                                                             "close"});
            ASSERT_EQ(before.status, 0) << before.out;
            ASSERT_EQ(ownedSlot(1000), 0);
            cutBus.push_back("--enrol=0:7");
            cutRun.insert(cutRun.end(), {"verify", "uid=1000", "idx=1"});
            held = "0 1";
        }
        cutRun.push_back("close");
        const size_t fingers = c.enrolledBefore ? 2 : 1;
        const std::string listed = "list: " + std::to_string(fingers) + (fingers == 1 ? " feature" : " features") +
                                   " (result 800)";

        HostRun cut = run(cutBus, cutRun, true);
        EXPECT_TRUE(cut.has("enroll: enrolled uid 1000 index 2 \"index\"")) << cut.out;
        EXPECT_TRUE(cut.has(listed)) << cut.out;
        if (c.enrolledBefore) {
            EXPECT_TRUE(cut.has("verify: FAILED: verification failed (result 302, return -1)")) << cut.out;
            EXPECT_TRUE(cut.mentions("the reply was cut short, so the recorded identifier is used")) << cut.out;
        }
        EXPECT_FALSE(cut.mentions("two different module identifiers")) << "both reads cut alike\n" << cut.out;
        EXPECT_FALSE(cut.mentions("delete invalid device record")) << cut.out;
        EXPECT_FALSE(cut.mentions("remove invalid info")) << cut.out;
        EXPECT_TRUE(cut.has(kSlotsAtEnd + held)) << cut.out;
        EXPECT_EQ(rows(1000), static_cast<int>(fingers)) << cut.out;

        // The next good open, then one more: nothing is lost, and the
        // records agree with the slots.
        // verify idx=1 (finger 7) comes first, then idx=2 (finger 8).
        std::vector<std::string> goodBus = {"--show-slots", "--events=good:7,good:8"};
        std::vector<std::string> goodRun = {"open", "list", "uid=1000"};
        if (c.enrolledBefore) {
            goodBus.insert(goodBus.end(), {"--enrol=0:7", "--enrol=1:8"});
            goodRun.insert(goodRun.end(), {"verify", "uid=1000", "idx=1"});
        }
        goodRun.insert(goodRun.end(), {"verify", "uid=1000", "idx=2"});
        if (!c.enrolledBefore) {
            goodBus.push_back("--enrol=0:8");
        }
        goodRun.push_back("close");
        for (int pass = 0; pass < 2; ++pass) {
            HostRun next = run(goodBus, goodRun, true);
            EXPECT_TRUE(next.has("open: device opened (result 100)")) << next.out;
            EXPECT_TRUE(next.has(listed)) << next.out;
            const std::string out = next.out;
            size_t matches = 0;
            for (size_t at = out.find("verify: match (result 300)"); at != std::string::npos;
                 at = out.find("verify: match (result 300)", at + 1))
                ++matches;
            // Only the finger filed under the identifier read whole.
            EXPECT_EQ(matches, c.enrolledBefore ? 1u : 0u) << next.out;
            EXPECT_TRUE(next.mentions("the feature database row of uid 1000, index 2 (driver \"t7410\") was filed "
                                      "under a module identifier of"))
                << next.out;
            EXPECT_FALSE(next.mentions("delete invalid device record")) << next.out;
            EXPECT_TRUE(next.has(kSlotsAtEnd + held)) << next.out;
            EXPECT_EQ(rows(1000), static_cast<int>(fingers)) << next.out;
            // One line per finger, each naming the module: its identifier
            // read whole (the bed's module answers 32 x 5A) or cut.
            const std::string text = config_test::readText(owners());
            std::vector<RuvexSlotOwner> lines;
            std::string why;
            ASSERT_EQ(ruvex_owner_parse(text.data(), text.size(), &lines, &why), 0u) << why;
            EXPECT_EQ(lines.size(), fingers) << text;
            const std::vector<uint8_t> whole(kRuvexOwnerSerialSize, 0x5A);
            for (const RuvexSlotOwner &o : lines) {
                int32_t uid = -1;
                EXPECT_TRUE(ruvex_owner_find(lines, whole.data(), o.slot, &uid) && uid == 1000) << text;
            }
        }
    }
}

// A module whose identifier is 16 bytes long answers it so every time: it is
// its identifier, and the module works as any other.
TEST_F(BiohostFaults, AModuleWithAShortIdentifierWorks)
{
    HostRun r = run({"--fault=shortdata:16@cmd=FC", "--events=" + kPresses7 + ",good:7", "--show-slots"},
                    {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "verify", "uid=1000", "idx=1", "close",
                     "open", "list", "uid=1000", "close"},
                    true);
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    EXPECT_TRUE(r.has("verify: match (result 300)")) << r.out;
    EXPECT_TRUE(r.has("list: 1 feature (result 800)")) << r.out;
    EXPECT_FALSE(r.mentions("two different module identifiers")) << r.out;
    EXPECT_TRUE(r.has(kSlotsAtEnd + "0")) << r.out;
}

// One process's open of a module of a batch: its identifier cut to `cut`
// bytes on every read (0: read whole), an enrolment of the module's own
// finger for `enrol` (0: none), then that finger pressed for each
// verification (uid, whether it must match); or, refused, an open that fails
// (too short a form, or one that begins two identifiers on record).
struct BatchVerify {
    int uid;
    bool match;
};
struct BatchStep {
    char module;
    size_t cut;
    int enrol;
    std::vector<BatchVerify> verifies;
    bool named = false; // a row under another form of the identifier is named at notice
    bool refused = false;
};
struct BatchCase {
    std::string name;
    std::vector<BatchStep> steps;
    std::string bare = ""; // modules holding their finger in slot 0 with no row from the start
};

// Modules of one batch whose identifiers share their first 16 bytes (A, B),
// and C, whose identifier truly ends in the 0xFF filling after 24 bytes; one
// plugged in at a time, each holding its own finger (A 7, B 8, C 9) in slot
// 0 once enrolled. A row verifies only on a connection that read, byte for
// byte, the identifier it was filed under: a row filed while an identifier
// read short, or a connection whose read was cut and taken for a longer
// identifier on record, opens nothing, whichever module came first. Nothing
// is deleted on the way, and every run is a fresh process.
class BiohostBatch : public BiohostRecords, public ::testing::WithParamInterface<BatchCase>
{
protected:
    static std::string id(char module)
    {
        std::string hex;
        for (int i = 0; i < 16; ++i)
            hex += "11";
        for (int i = 0; i < 16; ++i)
            hex += module == 'A' ? "A1" : module == 'B' ? "B2" : i < 8 ? "C3" : "FF";
        return hex;
    }
    static unsigned finger(char module) { return module == 'A' ? 7 : module == 'B' ? 8 : 9; }

    void runSteps(const BatchCase &c)
    {
        config_test::writeText(tmp.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                                   "bob:x:1001:1001::/home/bob:/bin/sh\n"
                                                   "carol:x:1002:1002::/home/carol:/bin/sh\n");
        std::set<char> held(c.bare.begin(), c.bare.end());
        std::map<int, int> enrolled; // uid: rows
        for (const BatchStep &step : c.steps) {
            SCOPED_TRACE(std::string("module ") + step.module + ", identifier cut to " + std::to_string(step.cut));
            const std::string f = std::to_string(finger(step.module));
            std::vector<std::string> bus = {"--module-id=" + id(step.module), "--show-slots"};
            if (held.count(step.module) != 0)
                bus.push_back("--enrol=0:" + f);
            if (step.cut != 0)
                bus.push_back("--fault=shortdata:" + std::to_string(step.cut) + "@cmd=FC");
            std::vector<std::string> commands = {"open"};
            std::string events;
            if (step.enrol != 0) {
                commands.insert(commands.end(), {"enroll", "uid=" + std::to_string(step.enrol), "idx=1",
                                                 "name=u" + std::to_string(step.enrol)});
                events = kPresses7;
                std::replace(events.begin(), events.end(), '7', f[0]);
            }
            std::set<int> uids;
            for (const BatchVerify &v : step.verifies) {
                commands.insert(commands.end(), {"verify", "uid=" + std::to_string(v.uid), "idx=1"});
                events += (events.empty() ? "" : ",") + std::string("good:") + f;
                uids.insert(v.uid);
            }
            for (int uid : uids)
                commands.insert(commands.end(), {"list", "uid=" + std::to_string(uid)});
            commands.push_back("close");
            if (!events.empty())
                bus.push_back("--events=" + events);
            HostRun r = run(bus, commands, true);
            EXPECT_FALSE(r.mentions("delete invalid device record")) << r.out;
            EXPECT_FALSE(r.mentions("remove invalid info")) << r.out;
            EXPECT_FALSE(r.mentions("synchronisation deleted")) << r.out;
            if (step.refused) {
                EXPECT_TRUE(r.has("open: FAILED: opening the device failed (result 101, return -1)")) << r.out;
                EXPECT_TRUE(r.mentions(step.cut < 8 ? "fewer than the 8 that tell one module from another"
                                                    : "name more than one identifier that begins with them"))
                    << r.out;
            } else {
                EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
                if (step.enrol != 0) {
                    EXPECT_TRUE(r.has("enroll: enrolled uid " + std::to_string(step.enrol) + " index 1 \"u" +
                                      std::to_string(step.enrol) + "\""))
                        << r.out;
                    held.insert(step.module);
                    ++enrolled[step.enrol];
                }
                // The verifications' outcomes in order, and the list of each
                // uid: a row that verifies nothing here is marked invalid.
                size_t at = 0;
                for (const BatchVerify &v : step.verifies) {
                    at = r.out.find("\nverify: ", at);
                    ASSERT_NE(at, std::string::npos) << r.out;
                    ++at;
                    EXPECT_EQ(r.out.compare(at, 26, "verify: match (result 300)") == 0, v.match)
                        << "uid " << v.uid << "\n" << r.out;
                    if (enrolled.count(v.uid) != 0 && !v.match) {
                        EXPECT_FALSE(r.has("  uid " + std::to_string(v.uid) + "  index 1  \"u" +
                                           std::to_string(v.uid) + "\"  (biotype 0, driver t7410, 1 sample)"))
                            << "listed as valid, yet verifies nothing\n" << r.out;
                    }
                }
                EXPECT_EQ(r.mentions("was filed under a module identifier of"), step.named) << r.out;
            }
            EXPECT_TRUE(r.has(kSlotsAtEnd + (held.count(step.module) != 0 ? "0" : "none"))) << r.out;
            for (const auto &[uid, count] : enrolled)
                EXPECT_EQ(rows(uid), count) << "uid " << uid << "\n" << r.out;
        }
    }
};

TEST_P(BiohostBatch, NoFingerVerifiesThroughAnotherFormOfItsModulesIdentifier)
{
    runSteps(GetParam());
}

// A row filed under a short form, the module read whole (either module
// first); a module read short and taken for another on record, whole rows
// of the other (its own finger held without a row, or enrolled); each with
// the short forms of 8, 12 and 16 bytes that A and B share.
std::vector<BatchCase> batchCases()
{
    std::vector<BatchCase> cases;
    for (size_t cut : {8u, 12u, 16u}) {
        const std::string n = std::to_string(cut);
        // A's row whole, then B's filed under the short form (taken for A's
        // identifier meanwhile): neither finger opens the other's row, and
        // B's own row, once B reads whole, opens nothing either.
        cases.push_back({"AThenBFiledUnder" + n,
                         {{'A', 0, 1000, {{1000, true}}},
                          {'B', cut, 1001, {{1001, false}, {1000, false}}, true},
                          {'A', 0, 0, {{1001, false}, {1000, true}}, true},
                          {'B', 0, 0, {{1001, false}, {1000, false}}, true}}});
        // B's row filed under the short form first (nothing on record: the
        // short form is all that module is known by, and it verifies on
        // it), then A's whole.
        cases.push_back({"BFiledUnder" + n + "ThenA",
                         {{'B', cut, 1001, {{1001, true}}},
                          {'A', 0, 1000, {{1001, false}, {1000, true}}, true},
                          {'B', 0, 0, {{1001, false}, {1000, false}}, true},
                          {'A', 0, 0, {{1001, false}, {1000, true}}, true}}});
        // Only A's row on record; B, holding its finger with no row, read
        // short and taken for A: it opens nothing and deletes nothing.
        cases.push_back({"AThenBReadTo" + n,
                         {{'A', 0, 1000, {{1000, true}}},
                          {'B', cut, 0, {{1000, false}}, true},
                          {'A', 0, 0, {{1000, true}}}},
                         "B"});
        // B's row whole, then A read short taken for B's identifier.
        cases.push_back({"BThenAReadTo" + n,
                         {{'B', 0, 1001, {{1001, true}}},
                          {'A', cut, 1000, {{1001, false}, {1000, false}}, true},
                          {'B', 0, 0, {{1001, true}, {1000, false}}, true},
                          {'A', 0, 0, {{1001, false}, {1000, false}}, true}}});
    }
    // C's identifier ends in the filling at every read: it works as any
    // other, and no row of A or B verifies on it, nor its row on them.
    cases.push_back({"AThenCWhoseIdentifierEndsInFilling",
                     {{'A', 0, 1000, {{1000, true}}},
                      {'C', 0, 1002, {{1002, true}, {1000, false}}},
                      {'C', 0, 0, {{1002, true}, {1000, false}}},
                      {'A', 0, 0, {{1002, false}, {1000, true}}}}});
    // Both on record: a short read of either is refused (which one it is
    // cannot be told); under 8 bytes a read names no module.
    cases.push_back({"AAndBThenEachReadShort",
                     {{'A', 0, 1000, {{1000, true}}},
                      {'B', 0, 1001, {{1001, true}, {1000, false}}},
                      {'A', 16, 0, {}, false, true},
                      {'B', 8, 0, {}, false, true},
                      {'B', 7, 0, {}, false, true}}});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Cases, BiohostBatch, ::testing::ValuesIn(batchCases()),
                         [](const ::testing::TestParamInfo<BatchCase> &info) { return info.param.name; });

// A module that reports 120 template slots while the driver's lists carry
// 100 records: the module already holds 99 templates (synchronisation off,
// so the driver keeps them). The hundredth enrolment takes the last slot a
// list can carry; the next one is refused as storage full, and the module
// keeps working for verification and lists. The cap is logged once, however
// many connections.
TEST_F(BiohostFaults, EnrolmentStopsAtWhatTheListsCarry)
{
    std::string text = config_test::readText(SAMPLE_CONFIG);
    const std::string sync = "\"sync_device_records\":\t1";
    ASSERT_NE(text.find(sync), std::string::npos);
    text.replace(text.find(sync), sync.size(), "\"sync_device_records\":\t0");
    config_test::writeText(config(), text);

    std::vector<std::string> bus = {"--slots=120", "--show-slots",
                                    "--events=" + kPresses7 + "," + kPresses7 + ",good:7"};
    std::string held;
    for (unsigned slot = 0; slot < 99; ++slot) {
        bus.push_back("--enrol=" + std::to_string(slot) + ":" + std::to_string(100 + slot));
        held += " " + std::to_string(slot);
    }
    HostRun r = run(bus,
                    {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "enroll", "uid=1000", "idx=2",
                     "name=again", "list", "uid=1000", "verify", "uid=1000", "idx=1", "close", "open", "close"},
                    true);
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    EXPECT_TRUE(r.mentions("freeIndex = 99\n")) << r.out;
    EXPECT_TRUE(r.has("enroll: FAILED: enrolment failed (result 202, return -1)")) << r.out;
    EXPECT_TRUE(r.mentions("ruvex: warning: enrolment refused: the module is full (storage full): slots 0 to 99, "
                           "those this driver may use, all hold a template (the module reports 120 slots, the driver "
                           "lists at most 100 templates); delete a fingerprint to enrol another"))
        << r.out;
    EXPECT_TRUE(r.has("list: 1 feature (result 800)")) << r.out;
    EXPECT_TRUE(r.has("verify: match (result 300)")) << r.out;
    EXPECT_TRUE(r.has(kSlotsAtEnd.substr(0, kSlotsAtEnd.size() - 1) + held + " 99")) << r.out;
    const std::string cap = "the fingerprint module reports 120 template slots, but the driver lists at most 100";
    const size_t at = r.out.find(cap);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(cap, at + 1), std::string::npos) << "logged once:\n" << r.out;
    EXPECT_EQ(rows(1000), 1);
}

// A module of 200 slots with the first slot past what one list carries: the
// slots from the start index on that a list can carry are used, whatever
// their numbers, with or without a total count in the configuration (one
// larger than the slots there are is cut to them). The warning, when the
// list's room is the limit, names both limits as they are.
TEST_F(BiohostRecords, AStartIndexPastTheListsRoomStillEnrols)
{
    struct Case {
        const char *start;
        const char *total;
        const char *warning; // empty: none
    };
    const std::string cap = "the fingerprint module reports 200 template slots, but the driver lists at most 100 "
                            "templates: ";
    for (const Case &c : {Case{"150", "0", ""}, Case{"150", "80", ""},
                          Case{"50", "0", "enrolment uses the 100 slots from 50 to 149 only, of the 150 from slot "
                                          "50 on"}}) {
        SCOPED_TRACE(std::string("start_enroll_id ") + c.start + ", max_total_record_count " + c.total);
        std::string text = config_test::readText(SAMPLE_CONFIG);
        const std::string key = "\"max_total_record_count\":\t0";
        ASSERT_NE(text.find(key), std::string::npos);
        text.replace(text.find(key), key.size(),
                     std::string("\"max_total_record_count\":\t") + c.total + ",\n\t\t\t\"start_enroll_id\":\t" +
                         c.start);
        config_test::writeText(config(), text);
        ::unlink(db().c_str());
        ::unlink(owners().c_str());
        HostRun r = run({"--slots=200", "--show-slots", "--events=" + kPresses7 + ",good:7"},
                        {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "list", "uid=1000", "verify",
                         "uid=1000", "idx=1", "close"},
                        true);
        EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
        EXPECT_TRUE(r.mentions(std::string("freeIndex = ") + c.start + "\n")) << r.out;
        EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
        EXPECT_TRUE(r.has("list: 1 feature (result 800)")) << r.out;
        EXPECT_TRUE(r.has("verify: match (result 300)")) << r.out;
        EXPECT_TRUE(r.has(kSlotsAtEnd + c.start)) << r.out;
        if (c.warning[0] != '\0')
            EXPECT_TRUE(r.mentions("ruvex: warning: " + cap + c.warning)) << r.out;
        else
            EXPECT_FALSE(r.mentions(cap)) << r.out;
        EXPECT_FALSE(r.mentions("slots below")) << r.out;
        EXPECT_FALSE(r.mentions("is not one of the module's")) << r.out;
        EXPECT_EQ(ownedSlot(1000), std::stol(c.start));
    }
}

// An owner file grown past its limit by modules swapped over the years
// (8,200 lines of another module's slots): the enrolment goes on, the
// oldest other lines make room with a notice, and the file keeps 8,192.
TEST_F(BiohostRecords, AnOwnerFileGrownPastItsLimitNeitherStopsEnrolmentNorGrows)
{
    std::string text = "t7410-slot-owners 1\n";
    for (unsigned slot = 0; slot < 8200; ++slot)
        text += std::string(64, 'C') + " " + std::to_string(slot) + " 1001\n";
    config_test::writeText(owners(), text);
    HostRun r =
        run({"--events=" + kPresses7}, {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"}, true);
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    EXPECT_FALSE(r.mentions("corrupt")) << r.out;
    EXPECT_TRUE(r.mentions("ruvex: notice: the slot owner file \"" + owners() +
                           "\" held 8200 lines, and keeps at most 8192: the 10 oldest lines of other modules' slots "
                           "are dropped"))
        << r.out;
    const std::string after = config_test::readText(owners());
    std::vector<RuvexSlotOwner> lines;
    std::string why;
    ASSERT_EQ(ruvex_owner_parse(after.data(), after.size(), &lines, &why), 0u) << why;
    EXPECT_EQ(lines.size(), kRuvexOwnerMaxEntries);
    EXPECT_EQ(ownedSlot(1001), 10) << "the oldest lines (slots 0 to 9) went";
    EXPECT_EQ(lines.back().slot, 0u) << "the new line is last";
    EXPECT_EQ(lines.back().uid, 1000);
    EXPECT_EQ(rows(1000), 1);
}

// A finger of an account the system does not list (uid 1001: gone from the
// account list, or one a directory service will not enumerate), on a
// module away while the owner file reached its limit and dropped that
// module's line. When the module returns, its slot has no line and no
// listed account's feature names it; the file says the module's lines were
// dropped, so the slot is kept: the template, its row and the finger stay,
// and no notice says a template went. With the file full of the returning
// module's lines alone, none of them goes.
TEST_F(BiohostRecords, AnOwnerFileTrimNeverCostsAFinger)
{
    const std::string away = std::string(64, 'C');
    const std::vector<std::string> awayBus = {"--module-id=" + away, "--show-slots"};
    HostRun enrolled = run({"--module-id=" + away, "--events=" + kPresses7},
                           {"open", "enroll", "uid=1001", "idx=1", "name=thumb", "close"});
    ASSERT_TRUE(enrolled.has("enroll: enrolled uid 1001 index 1 \"thumb\"")) << enrolled.out;
    ASSERT_EQ(ownedSlot(1001), 0);
    // Its line first (the oldest), then a third module's lines up to the limit.
    std::string text = config_test::readText(owners());
    for (unsigned slot = 0; slot + 1 < kRuvexOwnerMaxEntries; ++slot)
        text += std::string(64, 'D') + " " + std::to_string(slot) + " 1002\n";
    config_test::writeText(owners(), text);

    // The bed's own module enrols: the file drops the oldest lines.
    HostRun trim = run({"--events=" + kPresses8}, {"open", "enroll", "uid=1000", "idx=1", "name=index", "close"},
                       true);
    EXPECT_TRUE(trim.has("enroll: enrolled uid 1000 index 1 \"index\"")) << trim.out;
    EXPECT_TRUE(trim.mentions("oldest lines of other modules' slots are dropped")) << trim.out;
    EXPECT_EQ(ownedSlot(1001), -1) << "its line went";

    // The module returns, twice: the finger is there each time.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> bus = awayBus;
        bus.insert(bus.end(), {"--enrol=0:7", "--events=good:7"});
        HostRun back = run(bus, {"open", "list", "uid=1001", "verify", "uid=1001", "idx=1", "close"}, true);
        EXPECT_TRUE(back.has("verify: match (result 300)")) << back.out;
        EXPECT_TRUE(back.has("list: 1 feature (result 800)")) << back.out;
        EXPECT_FALSE(back.mentions("delete invalid device record")) << back.out;
        EXPECT_FALSE(back.mentions("synchronisation deleted")) << back.out;
        EXPECT_TRUE(back.has(kSlotsAtEnd + "0")) << back.out;
        EXPECT_EQ(rows(1001), 1) << back.out;
    }
    const std::string after = config_test::readText(owners());
    std::vector<RuvexSlotOwner> lines;
    std::string why;
    ASSERT_EQ(ruvex_owner_parse(after.data(), after.size(), &lines, &why), 0u) << why;
    EXPECT_LE(lines.size(), kRuvexOwnerMaxEntries);
}

// A folder for the files beside a configuration, its owner's, removed at
// the end; biohost runs on the bed as root or as that user (nobody), with
// the configuration named.
struct OwnersFolder {
    static constexpr uid_t kNobody = 65534;
    std::string dir;
    std::string why; // why the test cannot run here, when it cannot

    explicit OwnersFolder(bool needsRoot)
    {
        if (needsRoot && ::geteuid() != 0) {
            why = "files of another user need the test to run as root";
            return;
        }
        if (needsRoot)
            why = test_support::unreachableBy(kNobody, kNobody, {FPSIM_RUN_PATH, BIOHOST_PATH, DRIVER_SIM_PATH});
        char pattern[] = "/tmp/file-owners-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            why = std::string("no folder under /tmp: ") + std::strerror(errno);
            return;
        }
        dir = pattern;
        if (needsRoot && (::chown(dir.c_str(), kNobody, kNobody) != 0 || ::chmod(dir.c_str(), 0755) != 0))
            why = std::string("the folder cannot be given to nobody: ") + std::strerror(errno);
    }
    ~OwnersFolder()
    {
        if (!dir.empty())
            (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    HostRun host(const std::string &config, bool asNobody, const std::vector<std::string> &bus,
                 const std::vector<std::string> &commands) const
    {
        std::vector<std::string> args;
        if (asNobody)
            args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
        args.push_back(FPSIM_RUN_PATH);
        args.insert(args.end(), bus.begin(), bus.end());
        args.insert(args.end(), {"--", BIOHOST_PATH, "--driver", DRIVER_SIM_PATH, "--config", config, "--db",
                                 dir + (asNobody ? "/nobody.db" : "/root.db")});
        args.insert(args.end(), commands.begin(), commands.end());
        if (asNobody)
            return test_support::runProgram("/usr/bin/setpriv", args);
        const std::string program = args.front();
        return test_support::runProgram(program, std::vector<std::string>(args.begin() + 1, args.end()));
    }
};

const std::string kRewrittenBy = "was rewritten by uid";

// Files beside the configuration keep their owner, group, mode and access
// control list when another user rewrites them. As root, a run on a
// configuration and owner file of the service's user (nobody) that grant a
// second account read-write by an ACL, and their lock, leaves them as they
// were, and the service can open the module after it. As the service's
// user: root's configuration that the service may write is written in
// place and stays root's, without a warning; one it may not write becomes
// the service's with a warning, whose fix (given back, and the service let
// write it) keeps the next rewrite from changing or saying anything.
TEST(BiohostFileOwners, ARewriteByAnotherUserKeepsTheFilesOwner)
{
    constexpr uid_t kNobody = OwnersFolder::kNobody;
    constexpr uid_t kSomeone = 1234;
    OwnersFolder folder(true);
    if (!folder.why.empty())
        GTEST_SKIP() << folder.why;
    const std::string &dir = folder.dir;
    const std::string config = dir + "/com.zel.t7410.json";
    const std::string owners = dir + "/" + kRuvexOwnerFileName;
    const std::string lock = owners + ".lock";
    const std::string sample = config_test::readText(SAMPLE_CONFIG);
    struct File {
        std::string path;
        mode_t mode;
        bool acl;
    };
    const File files[] = {{config, 0600, true}, {owners, 0640, true}, {lock, 0600, false}};
    config_test::writeText(config, sample);
    config_test::writeText(owners, "t7410-slot-owners 1\n");
    config_test::writeText(lock, "");
    for (const File &f : files) {
        ASSERT_EQ(::chown(f.path.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(f.path.c_str(), f.mode), 0);
        if (f.acl &&
            !test_support::setAcl(f.path, test_support::kAccessAcl, test_support::aclGranting(kSomeone, f.mode)))
            GTEST_SKIP() << "the file system under /tmp keeps no ACL: " << std::strerror(errno);
    }
    struct Before {
        mode_t mode;
        std::string acl;
    };
    std::vector<Before> before;
    for (const File &f : files) {
        struct stat st = {};
        ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
        before.push_back(
            {static_cast<mode_t>(st.st_mode & 07777), test_support::xattrOf(f.path, test_support::kAccessAcl)});
        EXPECT_EQ(before.back().acl.empty(), !f.acl);
    }

    HostRun root = folder.host(config, false, {"--events=" + kPresses7},
                               {"discover", "open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    ASSERT_EQ(root.status, 0) << root.out;
    EXPECT_NE(config_test::readText(config), sample) << "the open records its calibration";
    EXPECT_GE(config_test::readText(owners).size(), std::string("t7410-slot-owners 1\n").size() + 64)
        << "the enrolment's owner line";
    for (size_t i = 0; i < std::size(files); ++i) {
        const File &f = files[i];
        struct stat st = {};
        ASSERT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
        EXPECT_EQ(st.st_uid, kNobody) << f.path;
        EXPECT_EQ(st.st_gid, kNobody) << f.path;
        EXPECT_EQ(st.st_mode & 07777, before[i].mode) << f.path;
        EXPECT_EQ(test_support::xattrOf(f.path, test_support::kAccessAcl), before[i].acl) << f.path;
    }
    EXPECT_FALSE(root.mentions(kRewrittenBy)) << root.out;
    HostRun service = folder.host(config, true, {}, {"discover", "open", "close"});
    EXPECT_TRUE(service.has("open: device opened (result 100)")) << service.out;

    // The other way: root's configuration, rewritten by the service's user,
    // first one it may write, then one it may not.
    auto rootsConfig = [&](mode_t mode) {
        config_test::writeText(config, sample);
        ASSERT_EQ(::chown(config.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(config.c_str(), mode), 0);
    };
    auto owner = [&](uid_t uid, mode_t mode) {
        struct stat st = {};
        ASSERT_EQ(::stat(config.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, uid);
        EXPECT_EQ(st.st_mode & 07777, mode);
    };
    rootsConfig(0666);
    HostRun inPlace = folder.host(config, true, {}, {"discover", "open", "close"});
    EXPECT_TRUE(inPlace.has("open: device opened (result 100)")) << inPlace.out;
    EXPECT_NE(config_test::readText(config), sample) << "the open records its calibration";
    EXPECT_FALSE(inPlace.mentions(kRewrittenBy)) << inPlace.out;
    owner(0, 0666);

    // Root's 0600 file that an ACL lets the service read: the service's
    // file is neither root's nor the group's, and the ACL's mask (read) is
    // not turned into group bits for the service's group.
    rootsConfig(0600);
    ASSERT_TRUE(test_support::setAcl(config, test_support::kAccessAcl, test_support::aclGranting(kNobody, 0600, 4)));
    HostRun moved = folder.host(config, true, {}, {"discover", "open", "close"});
    EXPECT_TRUE(moved.has("open: device opened (result 100)")) << moved.out;
    EXPECT_TRUE(moved.mentions("ruvex: warning: the configuration file \"" + config + "\" " + kRewrittenBy +
                               " 65534 (nobody), which may neither write the file nor give a file to another user: "
                               "it belonged to uid 0 (root), gid 0 (root) and now belongs to uid 65534 (nobody), "
                               "gid 65534"))
        << moved.out;
    const std::string fix = "chown 0:0 \"" + config + "\"; setfacl -m u:65534:rw \"" + config + "\"";
    EXPECT_TRUE(moved.mentions(fix)) << moved.out;
    owner(kNobody, 0600);
    EXPECT_EQ(test_support::xattrOf(config, test_support::kAccessAcl), "");
    // The message's fix, as chown and setfacl make it.
    ASSERT_EQ(::chown(config.c_str(), 0, 0), 0);
    ASSERT_TRUE(test_support::setAcl(config, test_support::kAccessAcl, test_support::aclGranting(kNobody, 0600)));
    const std::string granted = test_support::xattrOf(config, test_support::kAccessAcl);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The calibration is recorded once per module: the sample again,
        // written over the file, which keeps what it carries.
        config_test::writeText(config, sample);
        HostRun fixed = folder.host(config, true, {}, {"discover", "open", "close"});
        EXPECT_TRUE(fixed.has("open: device opened (result 100)")) << fixed.out;
        EXPECT_NE(config_test::readText(config), sample) << "the open records its calibration";
        EXPECT_FALSE(fixed.mentions(kRewrittenBy)) << fixed.out;
        owner(0, 0660); // the mask shown as the group bits
        EXPECT_EQ(test_support::xattrOf(config, test_support::kAccessAcl), granted);
    }
}

// A configuration installed for the service's user as the install steps say
// (install -o the user: the group stays root's) is written in place by the
// service, without a warning, run after run, and keeps its owner, group and
// mode. Installed 0400, the service may not write it and replaces it: the
// group becomes the service's with a warning, whose fix (the group given
// back, the owner's write bit) lets later rewrites keep it, silently.
TEST(BiohostFileOwners, AConfigurationInstalledForTheServiceDrawsNoWarning)
{
    constexpr uid_t kNobody = OwnersFolder::kNobody;
    OwnersFolder folder(true);
    if (!folder.why.empty())
        GTEST_SKIP() << folder.why;
    const std::string config = folder.dir + "/com.zel.t7410.json";
    const std::string sample = config_test::readText(SAMPLE_CONFIG);
    struct Run {
        mode_t installed; // 0: as the run before left it
        bool warned;
        gid_t gid;
        mode_t mode;
    };
    const Run runs[] = {{0600, false, 0, 0600}, {0, false, 0, 0600},           {0400, true, kNobody, 0400},
                        {0, false, kNobody, 0400}, {0, false, 0, 0600} /* the fix, first */};
    for (size_t i = 0; i < std::size(runs); ++i) {
        const Run &run = runs[i];
        SCOPED_TRACE(i);
        if (run.installed != 0) {
            ::unlink(config.c_str());
            config_test::writeText(config, sample);
            ASSERT_EQ(::chown(config.c_str(), kNobody, 0), 0);
            ASSERT_EQ(::chmod(config.c_str(), run.installed), 0);
        } else {
            // The calibration is recorded once per module: the sample again,
            // written over the file, which keeps its owner, group and mode.
            config_test::writeText(config, sample);
        }
        if (i == std::size(runs) - 1) { // the fix the warning wrote
            ASSERT_EQ(::chown(config.c_str(), kNobody, 0), 0);
            ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
        }
        HostRun r = folder.host(config, true, {"--events=" + kPresses7},
                                {"discover", "open", "enroll", "uid=1000", "idx=" + std::to_string(i + 1),
                                 "name=thumb", "close"});
        EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
        EXPECT_TRUE(r.mentions("enroll: enrolled uid 1000")) << r.out;
        EXPECT_NE(config_test::readText(config), sample) << "the open records its calibration";
        EXPECT_EQ(r.mentions(kRewrittenBy), run.warned) << r.out;
        if (run.warned) {
            EXPECT_TRUE(r.mentions("it belonged to uid 65534 (nobody), gid 0 (root) and now belongs to uid 65534 "
                                   "(nobody), gid 65534"))
                << r.out;
            EXPECT_TRUE(r.mentions("chown 65534:0 \"" + config + "\"; chmod u+w \"" + config + "\"")) << r.out;
        }
        struct stat st = {};
        ASSERT_EQ(::stat(config.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, run.gid);
        EXPECT_EQ(st.st_mode & 07777, run.mode);
    }
}

// A configuration named through a symbolic link is the link's target: the
// open rewrites the target and the link stays, and the slot-owner file and
// its lock are made beside the target, in the folder made for it, not
// beside the link.
TEST(BiohostFileOwners, AConfigurationLinkLeadsToItsTarget)
{
    OwnersFolder folder(false);
    ASSERT_FALSE(folder.dir.empty()) << folder.why;
    const std::string named = folder.dir + "/named";
    const std::string real = folder.dir + "/real";
    ASSERT_EQ(::mkdir(named.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const std::string sample = config_test::readText(SAMPLE_CONFIG);
    config_test::writeText(real + "/com.zel.t7410.json", sample);
    const std::string link = named + "/com.zel.t7410.json";
    ASSERT_EQ(::symlink("../real/com.zel.t7410.json", link.c_str()), 0);

    HostRun r = folder.host(link, false, {"--events=" + kPresses7},
                            {"discover", "open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    struct stat st = {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(config_test::readText(real + "/com.zel.t7410.json"), sample) << "the open records its calibration";
    EXPECT_EQ(::access((real + "/" + kRuvexOwnerFileName).c_str(), F_OK), 0);
    EXPECT_EQ(::access((real + "/" + kRuvexOwnerFileName + ".lock").c_str(), F_OK), 0);
    EXPECT_EQ(::access((named + "/" + kRuvexOwnerFileName).c_str(), F_OK), -1);
    EXPECT_EQ(::access((named + "/" + kRuvexOwnerFileName + ".lock").c_str(), F_OK), -1);
}

// Where a stop fell against the completing poll, from the order of the lines
// on the run's one output: the bed's "held back" line comes once the poll's
// request is in, its "delivered" line once the late reply went out (the
// polling ends with it), and biohost says that it asks for the stop just
// before it calls the driver.
enum class StopFell { Before, During, After };

StopFell whereTheStopFell(const HostRun &r)
{
    const size_t none = r.lines.size();
    size_t held = none, delivered = none, stop = none;
    for (size_t i = 0; i < r.lines.size(); ++i) {
        const std::string &l = r.lines[i];
        if (held == none && l == "fpsim-run: reply held back 1700 ms")
            held = i;
        else if (held != none && delivered == none && l.rfind("fpsim-run: reply of ", 0) == 0 &&
                 l.size() > 16 && l.compare(l.size() - 16, 16, " bytes delivered") == 0)
            delivered = i;
        else if (stop == none && l.rfind("  stop: asking the driver after ", 0) == 0)
            stop = i;
    }
    if (stop == none || (delivered != none && stop > delivered))
        return StopFell::After; // or never asked: the enrolment had ended
    if (held == none || stop < held)
        return StopFell::Before;
    return delivered != none ? StopFell::During : StopFell::After;
}

// A stop that comes as the enrolment completes: the completing poll's reply is
// held back (within the poll's 2 s) and the stop falls while it is on its
// way, between the poll's request and the end of the polling. The enrolment
// that completed is reported with its row; were it reported as cancelled, its
// template would stay with no row naming it. A stop that falls elsewhere must
// leave the two sides agreeing too, but it is not the race: the stop time is
// moved (later after one that came too early, earlier after one too late)
// until a stop falls inside (the presses before the last one take a
// machine's time, which the test does not know).
TEST_F(BiohostFaults, AStopAsTheEnrolmentCompletesKeepsRowAndTemplateTogether)
{
    bool reached = false;
    int stopAfter = 1500, early = -1, late = -1;
    for (int attempt = 0; attempt < 8 && !reached && !HasFailure(); ++attempt) {
        SCOPED_TRACE("stop-after=" + std::to_string(stopAfter));
        std::remove(db().c_str());
        std::remove(owners().c_str());
        // The sixth press is the eleventh poll, the one that completes.
        HostRun r = run({"--verbose", "--events=" + kPresses7, "--fault=delay:1700@cmd=F1#11", "--show-slots"},
                        {"open", "enroll", "uid=1000", "idx=1", "name=thumb",
                         "stop-after=" + std::to_string(stopAfter)});
        if (r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) {
            EXPECT_EQ(rows(1000), 1) << r.out;
            EXPECT_TRUE(r.has(kSlotsAtEnd + "0")) << r.out;
        } else {
            EXPECT_TRUE(r.has("enroll: FAILED: enrolment cancelled (result 203, return -1)")) << r.out;
            EXPECT_EQ(rows(1000), 0) << r.out;
            EXPECT_TRUE(r.has(kSlotsAtEnd + "none")) << r.out;
        }
        switch (whereTheStopFell(r)) {
        case StopFell::During:
            reached = true;
            break;
        case StopFell::Before:
            early = stopAfter;
            stopAfter = late < 0 ? stopAfter + 1000 : (early + late) / 2;
            break;
        case StopFell::After:
            late = stopAfter;
            stopAfter = (std::max(early, 0) + late) / 2;
            break;
        }
    }
    EXPECT_TRUE(reached) << "no stop fell between the completing poll's request and the end of the polling";
}


// The owner file lists the slots that hold a template: the owner filed before
// an enrolment that was then cancelled names an empty slot, and the next
// synchronisation (the open after it, on the same connection and in the next
// process alike) drops that line while it keeps the line of a real template.
TEST_F(BiohostFaults, ACancelledEnrolmentLeavesNoOwnerLine)
{
    HostRun first = run({"--events=" + kPresses7}, {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(ownedSlot(1000), 0);
    // alice's second finger is stopped after two presses; bob (5000, not in
    // the account list) is stopped too, in the next process.
    HostRun r = run({"--enrol=0:7", "--events=good:8,lift,good:8,lift,wait", "--show-slots"},
                    {"open", "enroll", "uid=1000", "idx=2", "name=index", "stop-after=1500", "open", "close"});
    EXPECT_TRUE(r.has("enroll: FAILED: enrolment cancelled (result 203, return -1)")) << r.out;
    EXPECT_TRUE(r.has(kSlotsAtEnd + "0")) << r.out;
    std::vector<RuvexSlotOwner> lines;
    std::string why;
    std::string text = config_test::readText(owners());
    ASSERT_EQ(ruvex_owner_parse(text.data(), text.size(), &lines, &why), 0u) << why;
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].slot, 0u);
    EXPECT_EQ(lines[0].uid, 1000);

    HostRun other = run({"--enrol=0:7", "--events=good:8,lift,wait"},
                        {"open", "enroll", "uid=5000", "idx=1", "name=thumb", "stop-after=1000", "close"});
    EXPECT_TRUE(other.has("enroll: FAILED: enrolment cancelled (result 203, return -1)")) << other.out;
    HostRun next = run({"--enrol=0:7", "--show-slots"}, {"open", "close"});
    EXPECT_EQ(next.status, 0) << next.out;
    text = config_test::readText(owners());
    ASSERT_EQ(ruvex_owner_parse(text.data(), text.size(), &lines, &why), 0u) << why;
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].uid, 1000);
}

// A module an update left in its boot loader (firmware erased) is finished by
// the next open, whether or not an earlier update is on record: it runs main
// firmware again, and the row and the slot enrolled before still agree (the
// finger verifies against its slot).
struct LoaderCase {
    const char *name;
    std::string firstFirmware; // fpsim-run's option for the enrolling run (an older one is updated)
};

class BiohostLoader : public BiohostFaults, public ::testing::WithParamInterface<LoaderCase>
{
};

TEST_P(BiohostLoader, TheNextOpenFinishesTheUpdate)
{
    const LoaderCase &c = GetParam();
    HostRun first = run({c.firstFirmware, "--events=" + kPresses7},
                        {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    ASSERT_EQ(first.status, 0) << first.out;
    const long slot = ownedSlot(1000);
    ASSERT_GE(slot, 0);
    HostRun r = run({"--in-loader", "--enrol=" + std::to_string(slot) + ":7", "--events=good:7"},
                    {"open", "verify", "uid=1000", "idx=1", "list", "uid=1000", "close"}, true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
    EXPECT_TRUE(r.mentions("update firmware success")) << r.out;
    EXPECT_TRUE(r.has(std::string("ruvex: notice: ") + driver_messages::kFinishingUpdate)) << r.out;
    EXPECT_TRUE(r.has("verify: match (result 300)")) << r.out;
    EXPECT_TRUE(r.has("list: 1 feature (result 800)")) << r.out;
    EXPECT_EQ(rows(1000), 1);
    EXPECT_EQ(ownedSlot(1000), slot);
}

INSTANTIATE_TEST_SUITE_P(Cases, BiohostLoader,
                         ::testing::Values(LoaderCase{"NoUpdateOnRecord", "--firmware=V1.0.3_01|"},
                                           LoaderCase{"AnEarlierUpdateOnRecord", "--firmware=V1.0.2_01|"}),
                         [](const ::testing::TestParamInfo<LoaderCase> &i) {
                             return std::string(i.param.name);
                         });

// After an update the notice says the update on record is the one just made,
// and does not send the user to remove it; a later process says that one
// update is made per file, and when removing the entry is the way on.
TEST_F(BiohostFaults, TheNoticeAfterAnUpdateNamesItAsTheOneOnRecord)
{
    ::setenv("ZEL_T7410_LOG_STDERR", "notice", 1);
    HostRun r = run({"--firmware=V1.0.2_01|"}, {"discover", "open", "close"});
    HostRun later = run({}, {"open", "close"});
    ::unsetenv("ZEL_T7410_LOG_STDERR");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string onRecord = "ruvex: notice: no firmware update: the update this process made is the one on "
                                 "record in the configuration file \"" + config() + "\"";
    EXPECT_TRUE(r.mentions(onRecord)) << r.out;
    EXPECT_FALSE(r.mentions("remove that entry")) << r.out;
    EXPECT_EQ(later.status, 0) << later.out;
    EXPECT_TRUE(later.mentions("records one already (an \"update_firmware\" entry in \"operation_logs\"), and one "
                               "update is made per file; only to update another module or to a newer image, stop "
                               "the service and remove that entry"))
        << later.out;
}

// A configuration the driver refuses says why on biohost's standard error:
// the file, the field and what was expected.
TEST_F(BiohostFaults, BrokenConfigurationsSayWhatIsWrong)
{
    const std::string sample = config_test::readText(SAMPLE_CONFIG);
    auto replaced = [&sample](const std::string &from, const std::string &to) {
        std::string text = sample;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string refused = "ruvex: error: ";
    struct Case {
        const char *name;
        std::string text; // empty: no file at all
        std::string why;
    };
    const Case cases[] = {
        {"truncated", sample.substr(0, sample.size() / 2),
         "\" is refused: the text is not valid JSON (it breaks off or is malformed at line "},
        {"a text where a number belongs", replaced("\"uart_baudrate\":\t115200", "\"uart_baudrate\":\t\"fast\""),
         "\" is refused: \"uart_baudrate\" is a text (\"fast\"): expected a number"},
        {"a missing key", replaced("\"uart_baudrate\":\t115200,", ""),
         "\" is refused: \"uart_baudrate\" is missing: expected a number"},
        {"a section without a field", replaced("\"bustype\":\t1", "\"bus\":\t1"),
         "\" is refused: \"driver_config\" member \"bustype\" is missing: expected a number"},
        {"an element of an array", replaced("\"cos_type\":\t202", "\"cos_type\":\t\"202\""),
         "\" is refused: \"support_cos_types\" element 0 member \"cos_type\" is a text (\"202\"): expected a "
         "number"},
        {"missing", "",
         "\" cannot be opened: No such file or directory (named by the variable ZEL_T7410_CONFIG; without it the "
         "driver reads \"/usr/lib/biometric-authentication/drivers/t7410//com.zel.t7410.json\")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file(std::string("broken-") + std::to_string(&c - cases) + ".json");
        if (!c.text.empty())
            config_test::writeText(path, c.text);
        HostRun r = test_support::runProgram(BIOHOST_PATH, {"--driver", DRIVER_SIM_PATH, "--config", path, "--db",
                                                            db(), "discover"});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(r.mentions(refused + "the configuration file \"" + path + c.why)) << r.out;
        EXPECT_EQ(r.lines.back(),
                  "biohost: FAILED: the driver refused to configure (ops_configure returned -1) (exit status 2)")
            << r.out;
        EXPECT_FALSE(r.mentions("ruvex: debug:")) << r.out;
    }
    // --verbose shows the driver's whole log.
    HostRun verbose = test_support::runProgram(
        BIOHOST_PATH, {"--driver", DRIVER_SIM_PATH, "--config", config(), "--db", db(), "--verbose", "info"});
    EXPECT_EQ(verbose.status, 0) << verbose.out;
    EXPECT_TRUE(verbose.mentions("ruvex: debug: ")) << verbose.out;
    EXPECT_TRUE(verbose.mentions("enter function ops_configure")) << verbose.out;
}

// A comparison the module keeps spoiling, stopped by the user a second in.
// Each exchange waits no longer than its timeout, and the stop ends the
// operation at the next one: cancelled, where it once went on through every
// reconnection and fresh start (a never answered start: 80 s) or was refused
// while the driver reconnected (short data on every poll: without end). The
// bound only catches a run that goes on after the stop.
struct StopCase {
    const char *name;
    std::string fault;   // fpsim-run's option
    std::string command; // the operation stopped
    std::string result;  // its line
    const char *absent;  // never in the driver's log, or null
};

class BiohostStops : public BiohostFaults, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(BiohostStops, EndTheSpoiledComparison)
{
    const StopCase &c = GetParam();
    constexpr auto kBound = std::chrono::seconds(65); // one exchange's timeout (20 s) and ample room
    const auto began = std::chrono::steady_clock::now();
    HostRun r = run({c.fault, "--events=" + kPresses7 + ",good:7,good:7,good:7,good:7,good:7,good:7"},
                    {"open", "enroll", "uid=1000", "idx=1", "name=thumb", c.command, "uid=1000",
                     "stop-after=1000", "close"},
                    true);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(r.mentions("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    EXPECT_TRUE(r.mentions("  stop: requested after 1000 ms, return 0")) << r.out;
    EXPECT_TRUE(r.mentions(c.result)) << r.out;
    if (c.absent != nullptr) {
        EXPECT_FALSE(r.mentions(c.absent)) << r.out;
    }
    EXPECT_LT(took, kBound) << r.out;
    EXPECT_EQ(rows(1000), 1);
    EXPECT_GE(ownedSlot(1000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BiohostStops,
    ::testing::Values(StopCase{"StartNeverAnswered", "--withhold=33", "identify",
                               "identify: FAILED: identification cancelled (result 403)", "need reconnected"},
                      StopCase{"ShortDataOnEveryPoll", "--fault=shortdata@cmd=F1", "search",
                               "search: FAILED: search cancelled (result 603)", nullptr}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

// A stop asked in the first moments of an operation, swept over its start
// (0 to 35 ms after the driver shows it busy: while it reads the database,
// takes the device, lists the slots, starts the module), through biohost's
// second thread. Every operation ends as cancelled and each stop returns 0;
// one that once came before the loop took the device was lost, or waited
// inside the driver for an operation that waited for a finger. No finger
// comes after the first enrolment, so the bound catches an operation the
// stop did not end.
TEST_F(BiohostFaults, AStopAtAnyMomentOfTheStartEndsTheOperation)
{
    const int delays[] = {0, 5, 10, 20, 35};
    struct Swept {
        std::vector<std::string> command; // without its stop-after
        std::string result;               // its line once cancelled
    };
    const Swept swept[] = {
        {{"enroll", "uid=1000", "idx=2", "name=index"}, "enroll: FAILED: enrolment cancelled (result 203, return -1)"},
        {{"verify", "uid=1000", "idx=1"}, "verify: FAILED: verification cancelled (result 303, return -1)"},
        {{"identify", "uid=1000"}, "identify: FAILED: identification cancelled (result 403)"},
        {{"search", "uid=1000"}, "search: FAILED: search cancelled (result 603)"},
    };
    std::vector<std::string> commands = {"open", "enroll", "uid=1000", "idx=1", "name=thumb"};
    for (const Swept &op : swept)
        for (int delay : delays) {
            commands.insert(commands.end(), op.command.begin(), op.command.end());
            commands.push_back("stop-after=" + std::to_string(delay));
        }
    commands.push_back("close");
    HostRun r = boundedRun({"--events=" + kPresses7 + ",wait", "--show-slots"}, commands);
    EXPECT_NE(r.status, 124) << "still running after 120 s: a stop was lost or hung\n" << r.out;
    EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 1 \"thumb\"")) << r.out;
    auto count = [&r](const std::string &line) {
        size_t n = 0;
        for (size_t at = r.out.find(line); at != std::string::npos; at = r.out.find(line, at + 1))
            ++n;
        return n;
    };
    for (const Swept &op : swept)
        EXPECT_EQ(count(op.result), std::size(delays)) << op.result << "\n" << r.out;
    for (int delay : delays)
        EXPECT_EQ(count("  stop: requested after " + std::to_string(delay) + " ms, return 0"), std::size(swept))
            << delay << " ms\n" << r.out;
    EXPECT_EQ(rows(1000), 1);
    EXPECT_TRUE(r.has(kSlotsAtEnd + "0")) << "no stopped enrolment left a template\n" << r.out;
}

// Another process holds the flock beside the slot owner file and never lets
// it go (a tool stopped mid-update, a frozen process). An enrolment once
// waited for it for ever while holding the device's mutexes, and so did the
// stop meant to end it; an open whose synchronisation forgets an owner, and
// a deletion, hung the same way. Now each ends within the lock's wait limit,
// the log names the lock file, and a stop ends the enrolment's wait at once
// (cancelled, not the lock's failure 5 s on). Nothing is enrolled, and what
// was deleted is reported as deleted.
struct LockCase {
    const char *name;
    const char *firstUid;              // enrolled at index 1 (slot 0) by a first run, or null
    const char *sql;                   // run on the database between the runs, or null
    std::vector<std::string> commands; // between "open" and "close", with the lock held
    std::vector<std::string> lines;    // printed
    bool lockNamed;                    // the log names the lock file as held
    int rows;                          // features of uid 1000 afterwards
    std::string slotsAfter;
};

class BiohostOwnerLock : public BiohostFaults, public ::testing::WithParamInterface<LockCase>
{
};

TEST_P(BiohostOwnerLock, EndsInBoundedTimeAndNamesTheLock)
{
    const LockCase &c = GetParam();
    std::vector<std::string> bus = {"--show-slots", "--events=" + kPresses7};
    if (c.firstUid != nullptr) {
        HostRun first = run({"--events=" + kPresses7},
                            {"open", "enroll", std::string("uid=") + c.firstUid, "idx=1", "name=thumb", "close"});
        ASSERT_EQ(first.status, 0) << first.out;
        bus = {"--show-slots", "--enrol=0:7"};
    }
    if (c.sql != nullptr)
        sql(c.sql);
    const std::string lockPath = owners() + ".lock";
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string before = config_test::readText(owners());

    std::vector<std::string> commands = {"open"};
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    commands.push_back("close");
    HostRun r = boundedRun(bus, commands);
    ::close(held);
    EXPECT_NE(r.status, 124) << "still running after 120 s\n" << r.out;
    for (const std::string &line : c.lines)
        EXPECT_TRUE(r.has(line)) << line << "\n" << r.out;
    EXPECT_EQ(r.mentions("the slot owner lock \"" + lockPath + "\" is held by another process"), c.lockNamed)
        << r.out;
    EXPECT_EQ(rows(1000), c.rows) << r.out;
    EXPECT_TRUE(r.has(kSlotsAtEnd + c.slotsAfter)) << r.out;
    EXPECT_EQ(config_test::readText(owners()), before) << "the owner file is not changed without its lock";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BiohostOwnerLock,
    ::testing::Values(
        LockCase{"Enrolment", nullptr, nullptr, {"enroll", "uid=1000", "idx=1", "name=thumb"},
                 {"enroll: FAILED: enrolment failed (result 202, return -1)"}, true, 0, "none"},
        LockCase{"EnrolmentStopped", nullptr, nullptr,
                 {"enroll", "uid=1000", "idx=1", "name=thumb", "stop-after=1000"},
                 {"enroll: FAILED: enrolment cancelled (result 203, return -1)",
                  "  stop: requested after 1000 ms, return 0"},
                 false, 0, "none"},
        LockCase{"OpenThatForgetsAnOwner", "5000", "DELETE FROM samples; DELETE FROM features;", {},
                 {"open: device opened (result 100)"}, true, 0, "none"},
        LockCase{"Deletion", "1000", nullptr, {"delete", "uid=1000"},
                 {"delete: features deleted (result 700)"}, true, 0, "none"}),
    [](const ::testing::TestParamInfo<LockCase> &i) { return std::string(i.param.name); });

// A synchronisation that must forget several owners while another process
// holds the owner lock waits for it once: the first refused change ends the
// tries (each would wait as long and fail alike), the slots are still
// deleted, and the lines stay for the next synchronisation.
TEST_F(BiohostFaults, ASynchronisationWaitsForAHeldOwnerLockOnce)
{
    const std::string presses = kPresses7 + "," + std::regex_replace(kPresses7, std::regex("good:7"), "good:8") +
                                "," + std::regex_replace(kPresses7, std::regex("good:7"), "good:9");
    HostRun first = run({"--events=" + presses}, {"open", "enroll", "uid=5000", "idx=1", "name=a", "enroll",
                                                  "uid=5000", "idx=2", "name=b", "enroll", "uid=5000", "idx=3",
                                                  "name=c", "close"});
    ASSERT_EQ(first.status, 0) << first.out;
    sql("DELETE FROM samples; DELETE FROM features;");
    const std::string lockPath = owners() + ".lock";
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    HostRun r = boundedRun({"--show-slots", "--enrol=0:7", "--enrol=1:8", "--enrol=2:9"}, {"open", "close"});
    ::close(held);
    EXPECT_NE(r.status, 124) << "still running after 120 s\n" << r.out;
    EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
    EXPECT_TRUE(r.has(kSlotsAtEnd + "none")) << r.out;
    const std::string waited = "the slot owner lock \"" + lockPath + "\" is held by another process";
    const size_t at = r.out.find(waited);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(waited, at + 1), std::string::npos) << "waited for the lock more than once:\n" << r.out;
}

// A module that stops answering status polls (0xF1) while everything else
// answers: the connection is made again at each lost poll, and each lost
// poll once earned a reconnect budget of its own, so the comparison went on
// for ever. The verification's one budget ends it as a failure, with no
// stop; the row and the slot stay.
TEST_F(BiohostFaults, PollsNeverAnsweredEndTheComparisonAsAFailure)
{
    HostRun first = run({"--events=" + kPresses7}, {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(ownedSlot(1000), 0);
    struct Case {
        std::vector<std::string> command;
        std::string result;
    };
    for (const Case &c : {Case{{"verify", "uid=1000", "idx=1"}, "verify: FAILED: "},
                          Case{{"identify", "uid=1000"}, "identify: FAILED: "}}) {
        SCOPED_TRACE(c.command[0]);
        std::vector<std::string> commands = {"open"};
        commands.insert(commands.end(), c.command.begin(), c.command.end());
        commands.push_back("close");
        HostRun r = boundedRun({"--enrol=0:7", "--withhold=F1", "--events=good:7", "--show-slots"}, commands);
        EXPECT_NE(r.status, 124) << "still running after 120 s\n" << r.out;
        EXPECT_TRUE(r.mentions(c.result)) << r.out;
        EXPECT_FALSE(r.mentions("cancelled")) << r.out;
        EXPECT_TRUE(r.mentions("communicate failed, reconnectCount = 3")) << r.out;
        EXPECT_FALSE(r.mentions("reconnectCount = 4")) << r.out;
        EXPECT_EQ(rows(1000), 1);
        EXPECT_EQ(ownedSlot(1000), 0);
        EXPECT_TRUE(r.has(kSlotsAtEnd + "0")) << r.out;
    }
}

// A level set in ZEL_T7410_LOG_STDERR is kept, --verbose still shows every
// line; and an open without a module says where to look.
TEST_F(BiohostFaults, LogLevelFromTheEnvironment)
{
    const std::string nothing = "ruvex: warning: the fingerprint module cannot be opened: none of the device "
                                "families in \"support_cos_types\" is on the bus; check that the module is plugged "
                                "in (lsusb -d 4b9d:7410) and that the service can read and write its device node";
    struct Level {
        const char *variable; // null: unset
        bool verbose;
        bool warnings;
    };
    for (const Level &l : {Level{nullptr, false, true}, Level{"error", false, false}, Level{"error", true, true}}) {
        SCOPED_TRACE(std::string(l.variable != nullptr ? l.variable : "(unset)") + (l.verbose ? " --verbose" : ""));
        if (l.variable != nullptr)
            ::setenv("ZEL_T7410_LOG_STDERR", l.variable, 1);
        std::vector<std::string> args = {"--driver", DRIVER_SIM_PATH, "--config", config(), "--db", db()};
        if (l.verbose)
            args.push_back("--verbose");
        args.insert(args.end(), {"open", "expect=101"});
        HostRun r = test_support::runProgram(BIOHOST_PATH, args);
        ::unsetenv("ZEL_T7410_LOG_STDERR");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.mentions(nothing), l.warnings) << r.out;
        EXPECT_EQ(r.mentions("ruvex: debug: "), l.verbose) << r.out;
    }
}

} // namespace
