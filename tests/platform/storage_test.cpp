/*
 * Tests the feature store: connecting to a database file, storing feature lists with their
 * samples, reading and cleaning them by uid, biotype, driver and index range, and the argument
 * checks. The Storage fixture points the store at a fresh file and opens one connection for each
 * test. Its store() and read() wrap the calls and free what they get. Features are keyed by uid,
 * biotype, driver and index, and ranges are inclusive, with -1 as an open upper end.
 */
#include "biometric_common.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace
{

const char kDriver[] = "fakefp";

// Builds one unlinked feature whose samples follow in the given order; by default there is a
// single sample, number 1, with data "AAAA".
feature_info *makeFeature(int uid, int biotype, const char *driver, int idx, const char *name,
                          std::vector<std::pair<int, std::string>> samples = {{1, "AAAA"}})
{
    feature_info *f = bio_sto_new_feature_info(uid, biotype, driver, idx, name);
    // tail always points at the link to fill next, so each sample is appended without walking the
    // chain.
    feature_sample **tail = &f->sample;
    for (const auto &s : samples) {
        *tail = bio_sto_new_feature_sample(s.first, bio_sto_new_str(s.second.c_str()));
        tail = &(*tail)->next;
    }
    return f;
}

// Indices in list order, so tests check order as well as content.
std::vector<int> indices(const feature_info *list)
{
    std::vector<int> out;
    for (const feature_info *f = list; f != nullptr; f = f->next) {
        out.push_back(f->index);
    }
    return out;
}

class Storage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.path().empty());
        path = tmp.file("features.db");
        // After these steps the file exists, which NewDatabaseFileIsOwnerOnly inspects.
        ASSERT_EQ(bio_sto_set_db_path(path.c_str()), 0);
        db = bio_sto_connect_db();
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override { bio_sto_disconnect_db(db); }

    // Takes ownership: the list is freed once the store call has succeeded.
    void store(feature_info *f)
    {
        ASSERT_EQ(bio_sto_set_feature_info(db, f), 0);
        bio_sto_free_feature_info_list(f);
    }

    std::vector<int> read(int uid, int first, int last, int biotype = 0, const char *driver = kDriver)
    {
        feature_info *list = bio_sto_get_feature_info(db, uid, biotype, driver, first, last);
        std::vector<int> out = indices(list);
        bio_sto_free_feature_info_list(list);
        return out;
    }

    // Five features of uid 1000 and some of other keys that must never show.
    void storeFive()
    {
        for (int idx = 0; idx < 5; ++idx) {
            store(makeFeature(1000, 0, kDriver, idx, ("finger" + std::to_string(idx)).c_str()));
        }
        // Each of these three differs from uid 1000, biotype 0, fakefp in one field only and sits
        // at index 2, inside most of the ranges tested.
        store(makeFeature(1001, 0, kDriver, 2, "other user"));
        store(makeFeature(1000, 1, kDriver, 2, "other biotype"));
        store(makeFeature(1000, 0, "otherdrv", 2, "other driver"));
    }

    TempDir tmp;
    std::string path;
    sqlite3 *db = nullptr;
};

TEST_F(Storage, NewDatabaseFileIsOwnerOnly)
{
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Storage, ReadsInclusiveRangesAndMinusOneAsNoUpperBound)
{
    storeFive();
    struct Case {
        int first;
        int last;
        std::vector<int> want;
    };
    // first and last are inclusive, -1 means no upper end, a reversed range is empty, and a last
    // past the stored indices is cut to them: 4..100 gives just 4.
    const Case cases[] = {
        {0, -1, {0, 1, 2, 3, 4}},
        {1, 3, {1, 2, 3}},
        {2, -1, {2, 3, 4}},
        {4, 4, {4}},
        {0, 0, {0}},
        {5, -1, {}},
        {3, 1, {}},
        {4, 100, {4}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(read(1000, c.first, c.last), c.want) << c.first << ".." << c.last;
    }
    EXPECT_EQ(read(1001, 0, -1), std::vector<int>{2});
    EXPECT_EQ(read(1000, 0, -1, 1), std::vector<int>{2});
    EXPECT_EQ(read(1000, 0, -1, 0, "otherdrv"), std::vector<int>{2});
    // A uid with nothing stored reads as empty.
    EXPECT_EQ(read(1002, 0, -1), std::vector<int>{});
}

TEST_F(Storage, ReadGivesBackEveryFieldAndSampleInOrder)
{
    // The samples are stored as 1, 3, 2 and must come back in that order, not sorted by number.
    store(makeFeature(1000, 0, kDriver, 7, "right index", {{1, "Zm9v"}, {3, "YmFy"}, {2, "YQ=="}}));
    // A null name and no samples must come back as null, not as empty values.
    store(makeFeature(1000, 0, kDriver, 8, nullptr, {}));

    feature_info *list = bio_sto_get_feature_info(db, 1000, 0, kDriver, 0, -1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->uid, 1000);
    EXPECT_EQ(list->biotype, 0);
    EXPECT_STREQ(list->driver, kDriver);
    EXPECT_EQ(list->index, 7);
    EXPECT_STREQ(list->index_name, "right index");
    std::vector<std::pair<int, std::string>> samples;
    for (feature_sample *s = list->sample; s != nullptr; s = s->next) {
        samples.emplace_back(s->no, s->data);
    }
    std::vector<std::pair<int, std::string>> want = {{1, "Zm9v"}, {3, "YmFy"}, {2, "YQ=="}};
    EXPECT_EQ(samples, want);

    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->index, 8);
    EXPECT_EQ(list->next->index_name, nullptr);
    EXPECT_EQ(list->next->sample, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    print_feature_info(list);
    bio_sto_free_feature_info_list(list);
}

// Each read builds a new list whose strings belong to the caller; changing or replacing them must
// not change the database or a later read.
TEST_F(Storage, ReturnedListIsADeepCopyTheCallerOwns)
{
    store(makeFeature(1000, 0, kDriver, 1, "name"));
    feature_info *first = bio_sto_get_feature_info(db, 1000, 0, kDriver, 0, -1);
    ASSERT_NE(first, nullptr);
    // The caller may change and replace what it owns.
    first->index_name[0] = 'N';
    free(first->index_name);
    first->index_name = bio_sto_new_str("name_longer_than_before");
    first->sample->data[0] = 'B';

    feature_info *second = bio_sto_get_feature_info(db, 1000, 0, kDriver, 0, -1);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->index_name, "name");
    EXPECT_STREQ(second->sample->data, "AAAA");
    // Even the driver strings are separate allocations for each read.
    EXPECT_NE(first->driver, second->driver);
    bio_sto_free_feature_info_list(first);
    bio_sto_free_feature_info_list(second);
}

TEST_F(Storage, SameKeyReplacesTheStoredFeature)
{
    store(makeFeature(1000, 0, kDriver, 3, "old", {{1, "AAAA"}, {2, "BBBB"}}));
    // Same uid, biotype, driver and index: the name and the whole sample list are replaced, so two
    // samples become one.
    store(makeFeature(1000, 0, kDriver, 3, "new", {{1, "CCCC"}}));
    feature_info *list = bio_sto_get_feature_info(db, 1000, 0, kDriver, 0, -1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_STREQ(list->index_name, "new");
    ASSERT_NE(list->sample, nullptr);
    EXPECT_STREQ(list->sample->data, "CCCC");
    EXPECT_EQ(list->sample->next, nullptr);
    bio_sto_free_feature_info_list(list);
}

TEST_F(Storage, StoresAWholeListOrNothing)
{
    feature_info *good = makeFeature(1000, 0, kDriver, 1, "good");
    feature_info *bad = makeFeature(1000, 0, kDriver, 2, "bad");
    // The failure in the second feature must also keep the first, otherwise valid, feature out of
    // the database.
    free(bad->sample->data);
    bad->sample->data = nullptr; // not storable
    good->next = bad;
    EXPECT_EQ(bio_sto_set_feature_info(db, good), -1);
    bio_sto_free_feature_info_list(good);
    // Nothing was written, not even index 1.
    EXPECT_EQ(read(1000, 0, -1), std::vector<int>{});

    feature_info *two = makeFeature(1000, 0, kDriver, 1, "a");
    two->next = makeFeature(1000, 0, kDriver, 2, "b");
    store(two);
    EXPECT_EQ(read(1000, 0, -1), (std::vector<int>{1, 2}));
}

TEST_F(Storage, CleanDeletesOnlyTheRange)
{
    storeFive();
    // Clean takes the same inclusive range as reads: 1..2 leaves 0, 3, 4, then 3..-1 leaves 0.
    EXPECT_EQ(bio_sto_clean_feature_info(db, 1000, 0, kDriver, 1, 2), 0);
    EXPECT_EQ(read(1000, 0, -1), (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(bio_sto_clean_feature_info(db, 1000, 0, kDriver, 3, -1), 0);
    EXPECT_EQ(read(1000, 0, -1), std::vector<int>{0});
    EXPECT_EQ(bio_sto_clean_feature_info(db, 1000, 0, kDriver, 5, -1), 0); // nothing there
    EXPECT_EQ(bio_sto_clean_feature_info(db, 1000, 0, kDriver, 0, -1), 0);
    EXPECT_EQ(read(1000, 0, -1), std::vector<int>{});
    // Other users, types and drivers were never touched.
    EXPECT_EQ(read(1001, 0, -1), std::vector<int>{2});
    EXPECT_EQ(read(1000, 0, -1, 1), std::vector<int>{2});
    EXPECT_EQ(read(1000, 0, -1, 0, "otherdrv"), std::vector<int>{2});
}

TEST_F(Storage, CleanedFeaturesLeaveNoSamplesBehind)
{
    // The re-stored feature under the same key has no samples, so any sample still listed would
    // have survived the clean.
    store(makeFeature(1000, 0, kDriver, 1, "a", {{1, "AAAA"}, {2, "BBBB"}}));
    EXPECT_EQ(bio_sto_clean_feature_info(db, 1000, 0, kDriver, 0, -1), 0);
    store(makeFeature(1000, 0, kDriver, 1, "b", {}));
    feature_info *list = bio_sto_get_feature_info(db, 1000, 0, kDriver, 0, -1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->sample, nullptr);
    bio_sto_free_feature_info_list(list);
}

TEST_F(Storage, QuotesInNamesAreDataNotSql)
{
    // A quote-laden driver key and name must be stored, found and cleaned as plain text, leaving
    // the other feature alone.
    const char *evil = "x' OR '1'='1";
    store(makeFeature(1000, 0, kDriver, 1, "keep"));
    store(makeFeature(1000, 0, evil, 1, "it's \"quoted\"; DROP TABLE features;--"));
    EXPECT_EQ(read(1000, 0, -1, 0, evil), std::vector<int>{1});
    feature_info *list = bio_sto_get_feature_info(db, 1000, 0, evil, 0, -1);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->driver, evil);
    EXPECT_STREQ(list->index_name, "it's \"quoted\"; DROP TABLE features;--");
    bio_sto_free_feature_info_list(list);

    EXPECT_EQ(bio_sto_clean_feature_info(db, 1000, 0, evil, 0, -1), 0);
    EXPECT_EQ(read(1000, 0, -1, 0, evil), std::vector<int>{});
    EXPECT_EQ(read(1000, 0, -1), std::vector<int>{1});
}

TEST_F(Storage, FeaturesOutliveTheConnection)
{
    store(makeFeature(1000, 0, kDriver, 4, "kept"));
    // Reconnecting to the same path must find what the first connection wrote.
    bio_sto_disconnect_db(db);
    db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(read(1000, 0, -1), std::vector<int>{4});
}

TEST_F(Storage, TwoThreadsWritingThroughTheirOwnConnections)
{
    constexpr int kPerThread = 40;
    // Each iteration opens its own connection; at idx 9, 19, 29 and 39 the feature just stored is
    // cleaned again, so 36 of the 40 indices remain for each uid.
    auto writer = [](int uid, int *failures) {
        for (int idx = 0; idx < kPerThread; ++idx) {
            sqlite3 *own = bio_sto_connect_db();
            feature_info *f = makeFeature(uid, 0, kDriver, idx, "t");
            // A failed connect counts as a failure; the two threads use different uids so their
            // results can be checked separately.
            if (own == nullptr || bio_sto_set_feature_info(own, f) != 0) {
                ++*failures;
            }
            bio_sto_free_feature_info_list(f);
            if (idx % 10 == 9 && bio_sto_clean_feature_info(own, uid, 0, kDriver, idx, idx) != 0) {
                ++*failures;
            }
            bio_sto_disconnect_db(own);
        }
    };
    int failA = 0;
    int failB = 0;
    std::thread a(writer, 2000, &failA);
    std::thread b(writer, 3000, &failB);
    a.join();
    b.join();
    EXPECT_EQ(failA, 0);
    EXPECT_EQ(failB, 0);
    std::vector<int> want;
    for (int idx = 0; idx < kPerThread; ++idx) {
        if (idx % 10 != 9) {
            want.push_back(idx);
        }
    }
    EXPECT_EQ(read(2000, 0, -1), want);
    EXPECT_EQ(read(3000, 0, -1), want);
}

// Null handles are refused with -1 or null, the free and print calls take null, and a null or
// empty path is refused.
TEST(StorageArguments, NullHandleAndMissingNamesAreRefused)
{
    feature_info *f = makeFeature(1, 0, kDriver, 0, "n");
    EXPECT_EQ(bio_sto_set_feature_info(nullptr, f), -1);
    EXPECT_EQ(bio_sto_get_feature_info(nullptr, 1, 0, kDriver, 0, -1), nullptr);
    EXPECT_EQ(bio_sto_clean_feature_info(nullptr, 1, 0, kDriver, 0, -1), -1);
    bio_sto_free_feature_info_list(f);
    bio_sto_disconnect_db(nullptr);
    EXPECT_EQ(bio_sto_set_db_path(nullptr), -1);
    EXPECT_EQ(bio_sto_set_db_path(""), -1);
    EXPECT_EQ(bio_sto_new_str(nullptr), nullptr);
    bio_sto_free_feature_info(nullptr);
    bio_sto_free_feature_info_list(nullptr);
    print_feature_info(nullptr);

    TempDir tmp;
    std::string path = tmp.file("x.db");
    ASSERT_EQ(bio_sto_set_db_path(path.c_str()), 0);
    sqlite3 *db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    // Even with a real connection, a missing driver key is refused by read, clean and store.
    EXPECT_EQ(bio_sto_get_feature_info(db, 1, 0, nullptr, 0, -1), nullptr);
    EXPECT_EQ(bio_sto_clean_feature_info(db, 1, 0, nullptr, 0, -1), -1);
    feature_info *noDriver = bio_sto_new_feature_info(1, 0, nullptr, 0, "n");
    EXPECT_EQ(bio_sto_set_feature_info(db, noDriver), -1);
    bio_sto_free_feature_info(noDriver);
    bio_sto_disconnect_db(db);
}

TEST(StorageArguments, DatabaseInAMissingDirectoryIsNotOpened)
{
    TempDir tmp;
    std::string path = tmp.file("missing/x.db");
    // The path is accepted, but connecting does not create the missing directory and gives null.
    ASSERT_EQ(bio_sto_set_db_path(path.c_str()), 0);
    EXPECT_EQ(bio_sto_connect_db(), nullptr);
}

} // namespace

namespace
{

TEST(StorageArguments, AFileThatIsNoDatabaseIsNotOpened)
{
    TempDir tmp;
    std::string path = tmp.file("garbage.db");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 200 copies of a 28-character phrase: 5600 bytes of text that must not be taken for a
    // database.
    for (int i = 0; i < 200; ++i) {
        fputs("this is not a database file ", f);
    }
    fclose(f);
    ASSERT_EQ(bio_sto_set_db_path(path.c_str()), 0);
    EXPECT_EQ(bio_sto_connect_db(), nullptr);
}

} // namespace
