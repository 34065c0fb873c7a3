// The two-way synchronisation as a table of cases against the stand-in's
// SQLite database and the simulated module, then the failures that must
// leave both sides as they were.
#include <sqlite3.h>

#include "DatabaseTestUtil.h"
#include "database/ruvex_owner_record.h"

namespace
{

using namespace db_test;
using Keys = std::set<std::pair<int, int>>;

// Every uid the cases seed features under. storedKeys reads back only these, so a uid left out
// here would hide its rows from every check.
const std::vector<int> kAllUids = {0, 1, 500, 1000, 4242, 65534, 70000};

// One feature row to seed: its uid, its index and the samples it holds.
struct SeedFeature {
    int uid;
    int index;
    std::vector<Sample> samples;
};

// One row of the table: the slots on the module, the feature rows in the database, the three
// connection switches, and the slots and (uid, index) keys that must remain after both steps.
struct SyncCase {
    // Also becomes the instance's test name, so each id must be unique and made of identifier
    // characters.
    const char *id; // the case's test name
    const char *name;
    std::vector<unsigned> slots;
    std::vector<SeedFeature> features;
    bool binding;
    bool sync;
    bool bios;
    std::vector<unsigned> slotsAfter;
    Keys featuresAfter;
};

// A sample row that does not read as a storage record. The cases expect such a row never to be
// deleted, and expect it to keep the slots that have no recorded owner.
const Sample kGarbage{-1, true, "no record"};

// Trace of the first two rows. The module holds no slots. With binding on, 1000/0 and 500/0
// (second field true) go, while 1000/1 and 70000/2 (false) stay, as does the unreadable 1000/2.
// With binding off, the false rows go too.
const SyncCase kCases[] = {
    {"ModuleEmptyBindingOn",
     "module empty, database full, binding on: only this module's features go",
     {},
     {{1000, 0, {{3, true}}}, {1000, 1, {{4, false}}}, {500, 0, {{7, true}}}, {70000, 2, {{9, false}}},
      {1000, 2, {kGarbage}}},
     true, true, false, {}, Keys{{1000, 1}, {70000, 2}, {1000, 2}}},
    {"ModuleEmptyBindingOff",
     "module empty, database full, binding off: every examined feature that reads goes, the unreadable row stays",
     {},
     {{1000, 0, {{3, true}}}, {1000, 1, {{4, false}}}, {500, 0, {{7, true}}}, {70000, 2, {{9, false}}},
      {1000, 2, {kGarbage}}},
     false, true, false, {}, Keys{{1000, 2}}},
    {"DatabaseEmpty",
     "database empty, module full: every template goes", {1, 2, 3}, {}, true, true, false, {}, Keys{}},
    {"UsersOfAnyUid",
     "users of any uid keep their templates and features",
     {2, 5, 6, 7, 8},
     {{500, 0, {{5, true}}}, {70000, 0, {{6, true}}}, {1, 0, {{7, true}}}, {65534, 1, {{8, true}}},
      {0, 0, {{2, true}}}},
     true, true, false, {2, 5, 6, 7, 8}, Keys{{500, 0}, {70000, 0}, {1, 0}, {65534, 1}, {0, 0}}},
    {"SecondSampleNamesAPresentSlot",
     "a feature whose first sample names a gone slot and the second a present one stays",
     {4},
     {{1000, 0, {{9, true}, {4, true}}}},
     true, true, false, {4}, Keys{{1000, 0}}},
    {"BindingOnAnotherModulesFeature",
     "binding on: another module's feature stays, this module's slot it names is not kept for it",
     {2, 3},
     {{1000, 0, {{2, false}}}, {1000, 1, {{3, true}}}, {1000, 2, {{6, false}}}},
     true, true, false, {3}, Keys{{1000, 0}, {1000, 1}, {1000, 2}}},
    {"BindingOffAnotherModulesFeature",
     "binding off: a feature of another module counts by its slot",
     {2, 3},
     {{1000, 0, {{2, false}}}, {1000, 1, {{6, false}}}},
     false, true, false, {2}, Keys{{1000, 0}}},
    {"AccountNotListed",
     "a feature of an account the list does not hold is left in the database",
     {},
     {{4242, 0, {{3, true}}}},
     true, true, false, {}, Keys{{4242, 0}}},
    {"UnreadableRowBindingOn",
     "an unreadable row of a listed user keeps every slot without a recorded owner (binding on)",
     {2, 5},
     {{1000, 0, {{2, true}}}, {1000, 1, {kGarbage}}},
     true, true, false, {2, 5}, Keys{{1000, 0}, {1000, 1}}},
    {"UnreadableRowBindingOff",
     "an unreadable row of a listed user keeps every slot without a recorded owner (binding off)",
     {2, 5},
     {{1000, 0, {{2, true}}}, {500, 1, {kGarbage}}},
     false, true, false, {2, 5}, Keys{{1000, 0}, {500, 1}}},
    {"BiosMode",
     "BIOS fingerprint mode leaves both sides alone",
     {1, 2},
     {{1000, 0, {{9, true}}}},
     true, true, true, {1, 2}, Keys{{1000, 0}}},
    {"SyncSwitchedOff",
     "synchronisation switched off leaves both sides alone",
     {1, 2},
     {{1000, 0, {{9, true}}}},
     true, false, false, {1, 2}, Keys{{1000, 0}}},
};

// A failing case prints as what it says.
void PrintTo(const SyncCase &c, std::ostream *os)
{
    *os << c.name;
}

// The module command the deletion fault attaches to. The device tests attach their deletion fault
// to the same number.
constexpr uint8_t kDeleteCommand = 0x0C;

class Sync : public BridgeFixture
{
protected:
    // Enrols each slot with finger 10 + slot, then writes each feature row. It has to run before
    // connect, so that the connection sees this state.
    void seedAll(const SyncCase &c)
    {
        for (unsigned s : c.slots)
            sim.enrolSlot(s, 10 + s);
        for (const SeedFeature &f : c.features)
            seed(f.uid, f.index, f.samples);
    }
};

// Parameterised form of Sync: each SyncCase from kCases is one instance.
class SyncTable : public Sync, public ::testing::WithParamInterface<SyncCase>
{
};

TEST_P(SyncTable, BothSidesEndAsExpected)
{
    const SyncCase &c = GetParam();
    SCOPED_TRACE(c.name);
    seedAll(c);
    // The switches are given at connection: record binding, synchronisation on, and BIOS mode.
    connect(c.binding, c.sync, c.bios);
    config_test::LogCapture log;
    // The database step runs before the device step, as in every test here. Both must return kOk,
    // even where they change nothing.
    EXPECT_EQ(ruvex_sync_invalid_db(&m_dev), kOk);
    EXPECT_EQ(ruvex_sync_invalid_device_record(&m_dev), kOk);
    // Compares the module's remaining slots and every feature key under kAllUids against the case.
    EXPECT_EQ(sim.usedSlots(), c.slotsAfter);
    EXPECT_EQ(storedKeys(kAllUids), c.featuresAfter);
    // No sample text and no serial reach the log.
    for (const char *leak : {"AQAAAAAAAAB", "WlpaWlpa", "PDw8PDw8", "5a5a", "3c3c", "5A5A", "3C3C"})
        EXPECT_FALSE(log.contains(leak)) << leak;

    // A second run changes nothing more.
    EXPECT_EQ(ruvex_sync_invalid_db(&m_dev), kOk);
    EXPECT_EQ(ruvex_sync_invalid_device_record(&m_dev), kOk);
    // Both sides must match the same expectations after the repeat.
    EXPECT_EQ(sim.usedSlots(), c.slotsAfter);
    EXPECT_EQ(storedKeys(kAllUids), c.featuresAfter);
}

// Names each instance by its id rather than by its position in kCases.
INSTANTIATE_TEST_SUITE_P(Cases, SyncTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SyncCase> &info) {
                             return std::string(info.param.id);
                         });

// Slots 2 and 3 on the module, a feature for each, one of them stale: the
// state every failure case starts from.
class SyncFailure : public Sync
{
protected:
    // Base SetUp comes first. Slot 4 has no feature, so a successful device step deletes it.
    // Feature 1000/1 names the absent slot 9, so a successful database step deletes that row.
    // Either change shows that a failure case did not hold both sides.
    void SetUp() override
    {
        Sync::SetUp();
        sim.enrolSlot(2, 1);
        sim.enrolSlot(3, 1);
        sim.enrolSlot(4, 1);
        seed(1000, 0, {{2, true}});
        seed(1000, 1, {{9, true}}); // stale
        seed(70000, 0, {{3, true}});
        connect();
    }
    void expectUnchanged()
    {
        EXPECT_EQ(sim.usedSlots(), (std::vector<unsigned>{2, 3, 4}));
        // Points the framework back at the fixture's database before reading, because a test may
        // have moved it elsewhere.
        ASSERT_EQ(bio_sto_set_db_path(dbPath().c_str()), 0);
        EXPECT_EQ(storedKeys(kAllUids), (Keys{{1000, 0}, {1000, 1}, {70000, 0}}));
    }
    // Runs SQL on the database apart from the framework's calls.
    void sql(const char *statement)
    {
        // Opens a connection of its own, so a rename is already in the file when the framework
        // next reads it.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
};

TEST_F(SyncFailure, UnreachableDatabaseChangesNeitherSide)
{
    // A path under a directory that does not exist makes the database unreachable. Both steps then
    // fail, and the module keeps slot 4.
    ASSERT_EQ(bio_sto_set_db_path((m_dir.path() + "/no-such-dir/features.db").c_str()), 0);
    EXPECT_EQ(ruvex_sync_invalid_db(&m_dev), kRuvexDbFailure);
    EXPECT_EQ(ruvex_sync_invalid_device_record(&m_dev), kRuvexDbFailure);
    expectUnchanged();
}

TEST_F(SyncFailure, FailedFeatureReadDeletesNoTemplate)
{
    // Every read now fails inside the database, after the connection opened.
    sql("ALTER TABLE samples RENAME COLUMN data TO payload");
    // With the column renamed, both steps fail. The device step must not delete slot 4 when it
    // cannot read which features name slots.
    EXPECT_EQ(ruvex_sync_invalid_db(&m_dev), kRuvexDbFailure);
    EXPECT_EQ(ruvex_sync_invalid_device_record(&m_dev), kRuvexDbFailure);
    // Restoring the column name lets the same fixture show what a successful run would have
    // changed.
    sql("ALTER TABLE samples RENAME COLUMN payload TO data");
    expectUnchanged();

    // The same database read properly: the stale feature and slot 4 go.
    EXPECT_EQ(ruvex_sync_invalid_db(&m_dev), kOk);
    EXPECT_EQ(ruvex_sync_invalid_device_record(&m_dev), kOk);
    EXPECT_EQ(sim.usedSlots(), (std::vector<unsigned>{2, 3}));
    EXPECT_EQ(storedKeys(kAllUids), (Keys{{1000, 0}, {70000, 0}}));
}

TEST_F(SyncFailure, UnreadableAccountSourceChangesNeitherSide)
{
    ::setenv("ZEL_T7410_PASSWD", m_dir.file("missing").c_str(), 1);
    EXPECT_EQ(ruvex_sync_invalid_db(&m_dev), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(ruvex_sync_invalid_device_record(&m_dev), toU32(CosRet::FILE_NOT_FOUND));
    expectUnchanged();
}

TEST_F(SyncFailure, RefusedTemplateDeletionEndsTheDeviceStep)
{
    // The module answers the deletion command as busy, with status 0xE5. Only the device step runs
    // here: it reports failure and slot 4 stays.
    sim.addFault(fpsim::Fault::onCommand(kDeleteCommand, fpsim::FaultKind::Busy, 0xE5));
    EXPECT_NE(ruvex_sync_invalid_device_record(&m_dev), kOk);
    EXPECT_EQ(sim.usedSlots(), (std::vector<unsigned>{2, 3, 4}));
}

// The owners the driver recorded at enrolment decide for their slots,
// whether or not the account list holds them.
class OwnerRule : public Sync
{
protected:
    // Records uid as the owner of a slot on the module identified by kOwnSerial.
    void own(unsigned slot, int uid)
    {
        ASSERT_EQ(ruvex_owner_set(kOwnSerial.data(), slot, uid), kOk);
    }
    // Reads the whole owner file back. A failed load fails the test, and whatever was read is
    // still returned.
    std::vector<RuvexSlotOwner> owners()
    {
        std::vector<RuvexSlotOwner> list;
        EXPECT_EQ(ruvex_owner_load(&list), kOk);
        return list;
    }
    // uid is only an out value for the lookup; the result says whether an entry for the slot
    // exists.
    bool owned(unsigned slot)
    {
        int32_t uid = -1;
        return ruvex_owner_find(owners(), kOwnSerial.data(), slot, &uid);
    }
};

TEST_F(OwnerRule, AnUnlistedOwnersSlotStaysWhileTheirFeatureNamesIt)
{
    // Each slot is enrolled with a finger equal to its own number.
    for (unsigned slot : {3u, 6u, 7u, 9u, 11u})
        sim.enrolSlot(slot, slot);
    connect();
    own(3, 4242); // named by 4242's feature: stays
    own(6, 4242); // named by nothing: goes
    own(9, 4243); // 4243 has a row that does not read: stays
    own(11, 4242);
    seed(4242, 0, {{3, true}});
    seed(4243, 0, {kGarbage});
    seed(1000, 0, {{11, true}}); // a listed user names it: stays whatever the owner says
    // Slot 7 has no owner and no feature: the listed accounts decide, it goes.
    config_test::LogCapture log;
    // Traced outcome. Slot 3 stays because 4242's readable feature names it. Slot 6 goes: it is
    // owned but no feature names it. Slot 9 stays because its owner's row does not read. Slot 11
    // stays because listed user 1000 names it. Slot 7 goes: it has no owner and no feature.
    EXPECT_EQ(ruvex_sync_invalid_db(&m_dev), kOk);
    EXPECT_EQ(ruvex_sync_invalid_device_record(&m_dev), kOk);
    EXPECT_EQ(sim.usedSlots(), (std::vector<unsigned>{3, 9, 11}));
    EXPECT_TRUE(owned(3));
    EXPECT_FALSE(owned(6)) << "a deleted slot's owner is forgotten";
    EXPECT_TRUE(owned(9));
    EXPECT_TRUE(log.contains("the feature database row of uid 4243, index 0")) << "the bad row is named";
    // Unlisted users' features are not the database step's business.
    EXPECT_EQ(storedKeys({4242, 4243, 1000}), (Keys{{4242, 0}, {4243, 0}, {1000, 0}}));
}

TEST_F(OwnerRule, CorruptOwnerFileKeepsEverySlot)
{
    for (unsigned slot : {3u, 6u})
        sim.enrolSlot(slot, slot);
    connect();
    // The first line is accepted as the header. The second lacks the three fields a line needs, so
    // the whole file is refused.
    config_test::writeText(ruvex_owner_path(), "t7410-slot-owners 1\nnot-a-line\n");
    config_test::LogCapture log;
    // The corrupt file ends the device step with IN_DATA_INVALID before any deletion. Slots 3 and
    // 6 have no features at all, yet both stay, and the log names the file and the failing line.
    EXPECT_EQ(ruvex_sync_invalid_device_record(&m_dev), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(sim.usedSlots(), (std::vector<unsigned>{3, 6}));
    EXPECT_TRUE(log.contains("the slot owner file \"" + ruvex_owner_path() + "\" is corrupt (line 2: expected three "
                             "fields"));
}

} // namespace
