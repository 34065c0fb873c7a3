// The database bridge against the stand-in's SQLite database and the
// simulated module: what a written feature holds, which references each
// reader hands back, how serial binding and vanished slots show, and that no
// sample bytes reach the log.
#include "DatabaseTestUtil.h"

namespace
{

using namespace db_test;

class Bridge : public BridgeFixture
{
};

// Collects the value field of the first count records, which for index records is the module slot.
std::vector<uint64_t> slotsOf(const _COSAPI_FPRecord *list, uint64_t count)
{
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < count; ++i)
        out.push_back(list[i].value);
    return out;
}

// Walks the linked list through next, keeping each index_name in order.
std::vector<std::string> namesOf(const feature_info *list)
{
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.emplace_back(list->index_name);
    return out;
}

TEST_F(Bridge, EnrolledSlotFiveIsFiledAsOneExactSample)
{
    // Slot 5 is enrolled on the simulated module before connecting, so the write below refers to a
    // template that exists.
    sim.enrolSlot(5, 1);
    connect();
    // Captures everything logged from here on for the checks further down.
    config_test::LogCapture log;
    _COSAPI_FPRecord slot{COSAPI_FPDATA_INDEX, 5, 0};
    // Writes uid 1000, index 3, with a record of index type naming slot 5.
    ASSERT_EQ(ruvex_db_write(&m_dev, 1000, 3, "right thumb", &slot), kOk);

    Features f = stored(1000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->next, nullptr);
    EXPECT_EQ(f->uid, 1000);
    EXPECT_EQ(f->index, 3);
    EXPECT_STREQ(f->index_name, "right thumb");
    EXPECT_STREQ(f->driver, kDriver);
    ASSERT_NE(f->sample, nullptr);
    EXPECT_EQ(f->sample->next, nullptr);
    EXPECT_EQ(f->sample->no, 1);
    // The sample text is built from the slot and this module's serial, and has a fixed length.
    EXPECT_EQ(f->sample->data, sampleText(5, kOwnSerial));
    ASSERT_EQ(std::strlen(f->sample->data), 41020u);
    EXPECT_EQ(std::string(f->sample->data, 68),
              "AQAAAAAAAABaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWgEEAAAAAAAABQAA");

    // Neither the sample text nor the serial (a module identifier) is logged.
    EXPECT_FALSE(log.contains(std::string(f->sample->data, 24)));
    EXPECT_FALSE(log.contains("WlpaWlpa"));
    EXPECT_FALSE(log.contains("5a 5a"));
    EXPECT_FALSE(log.contains("5A5A"));

    // Bad arguments and records the sample cannot hold write nothing.
    std::vector<uint8_t> big(kRuvexStorageDataSize + 1, 1);
    _COSAPI_FPRecord tooLong{};
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&tooLong, big.data(), big.size()), kOk);
    EXPECT_EQ(ruvex_db_write(&m_dev, 1000, 4, "x", &tooLong), 0x80000035u);
    COSAPI_FreeFPRecord(&tooLong);
    EXPECT_EQ(ruvex_db_write(&m_dev, 1000, 4, nullptr, &slot), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(ruvex_db_write(&m_dev, 1000, 4, "x", nullptr), toU32(CosRet::ARGUMENTBAD));
    // A zero-initialized device has no connection and is rejected as a bad argument.
    bio_dev noDevice{};
    EXPECT_EQ(ruvex_db_write(&noDevice, 1000, 4, "x", &slot), toU32(CosRet::ARGUMENTBAD));
    // Only the first write was stored; none of the refused calls added a row.
    EXPECT_EQ(storedKeys({1000}), (std::set<std::pair<int, int>>{{1000, 3}}));
}

TEST_F(Bridge, ReadRangeCountsOnlyTemplatesOnThisModule)
{
    for (unsigned s : {3u, 5u})
        sim.enrolSlot(s, s);
    // Each seed call gives uid, index and its samples as a slot plus whether it carries this
    // module's serial; -1 with text stores that text as the sample.
    seed(1000, 0, {{5, true}});
    seed(1000, 1, {{3, false}});  // another module's slot 3
    seed(1000, 2, {{8, true}});   // this module's slot 8, since deleted
    seed(1000, 3, {{9, true}, {5, true}}); // two samples, the second still there
    seed(1000, 4, {{-1, true, "not a record"}});

    // With binding, only samples of this module count: index 0 and the second sample of index 3,
    // both slot 5, give 2. Without binding, index 1's slot 3 counts too, giving 3; slots 8 and 9
    // are not enrolled and index 4 is not a record.
    for (bool binding : {true, false}) {
        SCOPED_TRACE(binding);
        connect(binding);
        // Preset to 99 so the check sees the count overwritten.
        uint64_t count = 99;
        // A null list pointer asks only for the count.
        ASSERT_EQ(ruvex_db_read_range(&m_dev, 1000, 0, -1, nullptr, &count), kOk);
        EXPECT_EQ(count, binding ? 2u : 3u);

        _COSAPI_FPRecord *list = nullptr;
        ASSERT_EQ(ruvex_db_read_range(&m_dev, 1000, 0, -1, &list, &count), kOk);
        EXPECT_EQ(slotsOf(list, count), binding ? (std::vector<uint64_t>{5, 5}) : (std::vector<uint64_t>{5, 3, 5}));
        FingerDevice::freeFPList(list, count);

        // The slot is gone: nothing counted, nothing to hand out.
        ASSERT_EQ(ruvex_db_read_single(&m_dev, 1000, 2, nullptr, &count), kOk);
        EXPECT_EQ(count, 0u);
        list = nullptr;
        EXPECT_EQ(ruvex_db_read_single(&m_dev, 1000, 2, &list, &count), toU32(CosRet::DEV_DATA_NOT_FOUND));
        EXPECT_EQ(list, nullptr);
        // A user without features.
        ASSERT_EQ(ruvex_db_read_range(&m_dev, 2000, 0, -1, nullptr, &count), kOk);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(ruvex_db_read_range(&m_dev, 2000, 0, -1, &list, &count), toU32(CosRet::DEV_DATA_NOT_FOUND));
    }
    // count is required even when no list is asked for.
    EXPECT_EQ(ruvex_db_read_range(&m_dev, 1000, 0, -1, nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(Bridge, SlotSampleTooShortForAnIndexEndsTheRead)
{
    sim.enrolSlot(5, 1);
    connect();
    _COSAPI_FPRecord slot{COSAPI_FPDATA_INDEX, 5, 0};
    auto s = std::make_unique<_ruvex_finger_storage>();
    // Packs a valid sample for slot 5 with this module's serial, then cuts its first length to 3,
    // too short to hold an index.
    ASSERT_EQ(ruvex_storage_pack(0, kOwnSerial.data(), &slot, s.get()), kOk);
    s->length[0] = 3;
    // One byte more than kRuvexStorageTextLength, for the terminating NUL.
    std::string text(kRuvexStorageTextLength + 1, '\0');
    ASSERT_EQ(ruvex_storage_encode(s.get(), text.data(), text.size()), kOk);
    seed(1000, 0, {{-1, true, text.c_str()}});
    uint64_t count = 0;
    // The short sample makes both readers fail with IN_DATA_INVALID instead of skipping it, and
    // the info list stays null.
    EXPECT_EQ(ruvex_db_read_range(&m_dev, 1000, 0, -1, nullptr, &count), toU32(CosRet::IN_DATA_INVALID));
    feature_info *list = nullptr;
    EXPECT_EQ(ruvex_db_read_infolist(&m_dev, 1000, 0, -1, &list), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(list, nullptr);
}

TEST_F(Bridge, InfoListMarksFeaturesWhoseTemplateIsNotHere)
{
    for (unsigned s : {3u, 5u})
        sim.enrolSlot(s, s);
    // The same layout as the range test, with names so each feature can be told apart in the list.
    seed(1000, 0, {{5, true}}, "thumb");
    seed(1000, 1, {{3, false}}, "index");
    seed(1000, 2, {{8, true}}, "ring");
    seed(1000, 3, {{5, true}, {9, true}}, "little");
    seed(1000, 4, {{-1, true, "not a record"}}, "bad");

    const std::string invalid = kRuvexInvalidSuffix;
    config_test::LogCapture log;
    for (bool binding : {true, false}) {
        SCOPED_TRACE(binding);
        connect(binding);
        feature_info *list = nullptr;
        ASSERT_EQ(ruvex_db_read_infolist(&m_dev, 1000, 0, -1, &list), kOk);
        Features owned(list);
        // Features whose template is missing keep their place, with kRuvexInvalidSuffix appended.
        // "little" has slot 5 present and 9 missing yet is marked, so one missing sample is
        // enough; "index" is marked only under binding, where another module's slot 3 does not
        // count.
        EXPECT_EQ(namesOf(list), (std::vector<std::string>{"thumb", binding ? "index" + invalid : "index",
                                                           "ring" + invalid, "little" + invalid,
                                                           "bad" + invalid}));
        // A range without features: no list.
        list = reinterpret_cast<feature_info *>(1);
        // The list is preset to a non-null value that is never dereferenced, so the check sees the
        // reader reset it.
        ASSERT_EQ(ruvex_db_read_infolist(&m_dev, 1000, 10, 20, &list), kOk);
        EXPECT_EQ(list, nullptr);
    }
    // The binding pass logs its setting, while no sample text or serial fragment may appear.
    EXPECT_TRUE(log.contains("sn_binding = 1"));
    for (const char *leak : {"AQAAAAAAAAB", "WlpaWlpa", "PDw8PDw8", "5a5a", "3c3c", "5A5A", "3C3C"})
        EXPECT_FALSE(log.contains(leak)) << leak;
}

TEST_F(Bridge, VerifyResultsKeepOnlyTheFeaturesTheyName)
{
    for (unsigned s : {3u, 5u, 7u})
        sim.enrolSlot(s, s);
    seed(1000, 0, {{5, true}}, "a");
    seed(1000, 1, {{3, true}}, "b");
    seed(1000, 2, {{7, true}, {3, true}}, "c");
    seed(1000, 3, {{3, false}}, "d"); // slot 3 of another module
    connect();

    _COSAPI_VerifyFPResult *results = nullptr;
    ASSERT_EQ(COSAPI_NewVerifyFPResult(1, &results), kOk);
    // One verify result naming slot 3.
    ASSERT_EQ(COSAPI_InitFPRecord_Index(&results[0].record, 3), kOk);
    feature_info *list = nullptr;
    ASSERT_EQ(ruvex_db_read_infolist_from_verify_result(&m_dev, 1000, 0, -1, results, 1, &list), kOk);
    Features owned(list);
    // b and c are kept because a sample of each is this module's slot 3; a is slot 5 and d is slot
    // 3 of another module.
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"b", "c"}));

    // With no results the call succeeds and hands back no list.
    ASSERT_EQ(ruvex_db_read_infolist_from_verify_result(&m_dev, 1000, 0, -1, results, 0, &list), kOk);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ruvex_db_read_infolist_from_verify_result(&m_dev, 1000, 0, -1, nullptr, 1, &list),
              toU32(CosRet::ARGUMENTBAD));
    COSAPI_DeleteVerifyFPResult(results, 1);
}

TEST_F(Bridge, DeleteRangeLeavesTheModuleAlone)
{
    sim.enrolSlot(5, 1);
    connect();
    for (int i = 0; i < 4; ++i)
        seed(1000, i, {{5, true}});
    seed(1001, 1, {{5, true}});
    // Indexes 1 to 2 inclusive go; uid 1001 at index 1 is untouched.
    ASSERT_EQ(ruvex_db_delete_range(&m_dev, 1000, 1, 2), kOk);
    EXPECT_EQ(storedKeys({1000, 1001}), (std::set<std::pair<int, int>>{{1000, 0}, {1000, 3}, {1001, 1}}));
    // 0 to -1 covers every remaining index of uid 1000.
    ASSERT_EQ(ruvex_db_delete_range(&m_dev, 1000, 0, -1), kOk);
    EXPECT_EQ(storedKeys({1000, 1001}), (std::set<std::pair<int, int>>{{1001, 1}}));
    // Deleting database rows leaves slot 5 enrolled on the module.
    EXPECT_EQ(sim.usedSlots(), (std::vector<unsigned>{5}));
}

TEST_F(Bridge, UnreachableDatabaseIsAnErrorForEveryCall)
{
    sim.enrolSlot(5, 1);
    connect();
    // A path inside a missing directory, so opening the database fails.
    ASSERT_EQ(bio_sto_set_db_path((m_dir.path() + "/no-such-dir/features.db").c_str()), 0);
    _COSAPI_FPRecord slot{COSAPI_FPDATA_INDEX, 5, 0};
    uint64_t count = 0;
    feature_info *list = nullptr;
    EXPECT_EQ(ruvex_db_write(&m_dev, 1000, 0, "x", &slot), kRuvexDbFailure);
    EXPECT_EQ(ruvex_db_read_range(&m_dev, 1000, 0, -1, nullptr, &count), kRuvexDbFailure);
    EXPECT_EQ(ruvex_db_read_infolist(&m_dev, 1000, 0, -1, &list), kRuvexDbFailure);
    EXPECT_EQ(list, nullptr);
    // Even null results with count 0 fail with kRuvexDbFailure here, unlike the empty-result
    // success above.
    EXPECT_EQ(ruvex_db_read_infolist_from_verify_result(&m_dev, 1000, 0, -1, nullptr, 0, &list), kRuvexDbFailure);
    EXPECT_EQ(ruvex_db_delete_range(&m_dev, 1000, 0, -1), kRuvexDbFailure);
}

// ------------------------------------------------------------ account list

TEST_F(Bridge, EveryListedAccountIsExaminedWhateverItsUid)
{
    config_test::writeText(m_dir.file("passwd"), std::string(kAccounts) + "broken line without fields\n");
    uint64_t count = 0;
    // A null buffer asks only for the count.
    ASSERT_EQ(ruvex_get_possible_uids(nullptr, &count), kOk);
    ASSERT_EQ(count, 6u);
    std::vector<int32_t> uids(count);
    uint64_t small = 2;
    // A capacity of 2 is refused with BUFFER_TOO_SMALL, and the needed count, 6, is written back.
    EXPECT_EQ(ruvex_get_possible_uids(uids.data(), &small), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(small, 6u);
    ASSERT_EQ(ruvex_get_possible_uids(uids.data(), &count), kOk);
    // Uids 0, 65534 and 70000 are listed along with the rest.
    EXPECT_EQ(uids, (std::vector<int32_t>{0, 1, 500, 1000, 65534, 70000}));
    EXPECT_EQ(ruvex_get_possible_uids(nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));

    ::setenv("ZEL_T7410_PASSWD", m_dir.file("missing").c_str(), 1);
    // An override naming a file that does not exist gives FILE_NOT_FOUND.
    EXPECT_EQ(ruvex_get_possible_uids(nullptr, &count), toU32(CosRet::FILE_NOT_FOUND));

    // Without the override the system's own account database is listed; it
    // always knows root.
    ::unsetenv("ZEL_T7410_PASSWD");
    std::vector<int32_t> system;
    ASSERT_EQ(ruvex_read_account_uids(&system), kOk);
    EXPECT_NE(std::find(system.begin(), system.end(), 0), system.end());
}

} // namespace
