// The record-file store: free-slot search, record layout, the group and file
// rules (names, modes, links), the file operations, and the valid-record
// helpers against the simulated module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "COSCommon.h"
#include "DeviceTestUtil.h"
#include "FingerStorage.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"

namespace
{

using namespace device_test;

// ------------------------------------------------------------ free slots

TEST(FingerStorageIndex, FindsTheFirstFreeSlotOfTheSortedSet)
{
    // start is where the search begins, slots are the occupied indices, and expected is the first
    // free index at or after start.
    struct Case {
        uint64_t start;
        std::vector<uint64_t> slots;
        uint64_t expected;
    };
    // With start 10 and {3, 10, 11, 13}, slots 10 and 11 are taken and 12 is free, while 3 lies
    // below the start and is ignored. A repeated 10 counts once. Starting at UINT64_MAX with only
    // UINT64_MAX - 1 taken returns UINT64_MAX itself, so the search must not wrap around.
    const Case cases[] = {
        {10, {3, 10, 11, 13}, 12}, {10, {3, 4}, 10},        {10, {}, 10},
        {0, {0, 1, 2}, 3},         {0, {1, 2}, 0},          {10, {10, 10, 11}, 12}, // repetitions
        {5, {5, 6, 7, 9}, 8},      {UINT64_MAX, {UINT64_MAX - 1}, UINT64_MAX},
    };
    // The fixed seed gives the same shuffles on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (const Case &c : cases) {
        std::vector<uint64_t> slots = c.slots;
        // Each case is tried in six orders, so the result must not depend on the slots being
        // sorted.
        for (int shuffle = 0; shuffle < 6; ++shuffle) {
            uint64_t index = 0;
            ASSERT_EQ(FingerStorage::findFreeIndex(c.start, slots.data(), slots.size(), &index), kOk);
            EXPECT_EQ(index, c.expected) << c.start << " shuffle " << shuffle;
            // The same slots are wrapped as index records, so the record overload of findFreeIndex
            // must agree with the uint64_t overload.
            std::vector<_COSAPI_FPRecord> records;
            for (uint64_t s : slots)
                records.push_back(_COSAPI_FPRecord{COSAPI_FPDATA_INDEX, s, 0});
            ASSERT_EQ(FingerStorage::findFreeIndex(c.start, records.data(), records.size(), &index), kOk);
            EXPECT_EQ(index, c.expected) << c.start << " shuffle " << shuffle;
            // The shuffle comes after both checks, so the first pass uses the order listed in the
            // case.
            std::shuffle(slots.begin(), slots.end(), random);
        }
    }
    // Listed out of order, 13 before 11: the occupied 11 must not be handed out.
    const uint64_t unordered[] = {3, 13, 10, 11};
    uint64_t index = 0;
    ASSERT_EQ(FingerStorage::findFreeIndex(10, unordered, 4, &index), kOk);
    EXPECT_EQ(index, 12u);

    // A null array with a count of 0 is accepted and returns start. A null array with a count of
    // 1, or a null output pointer, gives ARGUMENTBAD.
    EXPECT_EQ(FingerStorage::findFreeIndex(10, static_cast<const uint64_t *>(nullptr), 0, &index), kOk);
    EXPECT_EQ(index, 10u);
    EXPECT_EQ(FingerStorage::findFreeIndex(10, static_cast<const uint64_t *>(nullptr), 1, &index),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(FingerStorage::findFreeIndex(10, unordered, 4, nullptr), toU32(CosRet::ARGUMENTBAD));
}

// ---------------------------------------------------------------- records

_COSAPI_DevInfo deviceInfo()
{
    // A fixed version and serial bytes 0xA0 to 0xBF let the layout test find each field at a known
    // offset.
    _COSAPI_DevInfo info{};
    info.version = 0x01020304;
    for (int i = 0; i < 32; ++i)
        info.pbSerialNumber[i] = static_cast<uint8_t>(0xA0 + i);
    return info;
}

// The record goes through fpRecord2StoreData under EXPECT, so a failure is reported but the record
// is still returned to the caller.
_vq_store_data indexRecord(const char *name, uint64_t slot)
{
    _vq_store_data record;
    const _COSAPI_DevInfo info = deviceInfo();
    const _COSAPI_FPRecord reference{COSAPI_FPDATA_INDEX, slot, 0};
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, name, &reference, &record), kOk);
    return record;
}

uint32_t storeRecord(const char *group, const _vq_store_data &record)
{
    return FingerStorage::storeFinger(group, &record);
}

// This filter accepts every record, because a return of 0 means accept for isSameRecord and
// getValidRecords.
uint32_t acceptAll(const _vq_store_data *, void *)
{
    return 0;
}

TEST(FingerStorageRecord, LaysOutTheRecordFileByteForByte)
{
    // The expected layout is as follows: bytes 0 to 3 are zero and 4 to 7 hold the version least
    // significant first. 8 to 39 hold the serial, 40 the name, 168 the type and 169 to 172 the
    // length, little-endian, here 4. 173 to 176 hold the slot.
    const _vq_store_data r = indexRecord("right thumb", 0x01020304);
    const auto *b = reinterpret_cast<const uint8_t *>(&r);
    const uint8_t head[] = {0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
    EXPECT_EQ(b[8], 0xA0);
    EXPECT_EQ(b[39], 0xBF);
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 40), "right thumb");
    EXPECT_EQ(b[168], 1);
    const uint8_t length[] = {4, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b + 169, length, 4), 0);
    const uint8_t slot[] = {0x01, 0x02, 0x03, 0x04}; // most significant first
    EXPECT_EQ(std::memcmp(b + 173, slot, 4), 0);

    // For a data reference, value carries the buffer's address and the third field its length,
    // here 100 bytes.
    const std::vector<uint8_t> data(100, 0x5C);
    const _COSAPI_FPRecord dataRef{COSAPI_FPDATA_DATA, reinterpret_cast<uintptr_t>(data.data()), data.size()};
    _vq_store_data d;
    const _COSAPI_DevInfo info = deviceInfo();
    ASSERT_EQ(FingerStorage::fpRecord2StoreData(&info, "x", &dataRef, &d), kOk);
    EXPECT_EQ(d.type, 2);
    EXPECT_EQ(FingerStorage::storeDataLength(&d), 100u);
    // The data store record matches the reference it was built from. The index record r does not
    // match a data reference.
    EXPECT_EQ(FingerStorage::isSameRecord(&d, &dataRef, acceptAll, nullptr), kOk);
    EXPECT_EQ(FingerStorage::isSameRecord(&r, &dataRef, acceptAll, nullptr), toU32(CosRet::IN_DATA_INVALID));

    // Refusals: empty or oversized data, a name too long for its field, an unknown type.
    const _COSAPI_FPRecord empty{COSAPI_FPDATA_DATA, reinterpret_cast<uintptr_t>(data.data()), 0};
    // A length of zero and a length of kStoreDataMax + 1 are both refused with DATA_LEN_ERROR.
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, "x", &empty, &d), toU32(CosRet::DATA_LEN_ERROR));
    const std::vector<uint8_t> big(kStoreDataMax + 1);
    const _COSAPI_FPRecord oversized{COSAPI_FPDATA_DATA, reinterpret_cast<uintptr_t>(big.data()), big.size()};
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, "x", &oversized, &d), toU32(CosRet::DATA_LEN_ERROR));
    // A 128-character name is refused while 127 characters are accepted. The name field runs for
    // 128 bytes, from offset 40 to 168, so one byte stays free for the terminator.
    const std::string longName(128, 'n');
    const _COSAPI_FPRecord index{COSAPI_FPDATA_INDEX, 1, 0};
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, longName.c_str(), &index, &d),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, longName.substr(1).c_str(), &index, &d), kOk);
    // Type 7 is neither an index nor data, so it gives NOT_SUPPORTED.
    const _COSAPI_FPRecord other{7, 1, 0};
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, "x", &other, &d), toU32(CosRet::NOT_SUPPORTED));
}

TEST(FingerStorageRecord, MatchesTemplateReferencesThroughTheFilter)
{
    const _vq_store_data r = indexRecord("a", 12);
    const _COSAPI_FPRecord same{COSAPI_FPDATA_INDEX, 12, 0}, other{COSAPI_FPDATA_INDEX, 13, 0};
    EXPECT_EQ(FingerStorage::isSameRecord(&r, &same, acceptAll, nullptr), kOk);
    EXPECT_EQ(FingerStorage::isSameRecord(&r, &other, acceptAll, nullptr), toU32(CosRet::IN_DATA_INVALID));
    // A filter's non-zero result is passed back unchanged even when the slots match. A null filter
    // gives ARGUMENTBAD.
    auto refuse = [](const _vq_store_data *, void *) -> uint32_t { return 0x12345678; };
    EXPECT_EQ(FingerStorage::isSameRecord(&r, &same, refuse, nullptr), 0x12345678u);
    EXPECT_EQ(FingerStorage::isSameRecord(&r, &same, nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
    // A length beyond the data field never matches.
    _vq_store_data bad = r;
    // The type is set to data and the length bytes to 0xFF 0xFF, which is 65535, past the data
    // field. A reference of that length, pointing at the record itself, must still not match.
    bad.type = 2;
    bad.length[0] = 0xFF;
    bad.length[1] = 0xFF;
    const _COSAPI_FPRecord data{COSAPI_FPDATA_DATA, reinterpret_cast<uintptr_t>(&bad), 0xFFFF};
    EXPECT_EQ(FingerStorage::isSameRecord(&bad, &data, acceptAll, nullptr), toU32(CosRet::IN_DATA_INVALID));
}

TEST(FingerStorageRecord, NameRules)
{
    // Letters, digits, '_' and '-' are accepted, including a single digit.
    for (const char *good : {"group", "user_1000", "A-b_9", "0"})
        EXPECT_EQ(FingerStorage::validateGroupName(good), kOk) << good;
    const std::string tooLong(256, 'a');
    // The refused names are empty, dot names, path separators, spaces, any dot, absolute paths,
    // control and non-ASCII characters, and a 256-character name.
    for (const char *bad : {"", ".", "..", "a/b", "../etc", "a b", "a.b", "/abs", "grp\n", "é", tooLong.c_str()})
        EXPECT_EQ(FingerStorage::validateGroupName(bad), toU32(CosRet::ARGUMENTBAD)) << bad;
    EXPECT_EQ(FingerStorage::validateGroupName(nullptr), toU32(CosRet::ARGUMENTBAD));

    // Record file names must be digits only, and an empty text passes. Letters give
    // IN_DATA_INVALID and null gives ARGUMENTBAD.
    EXPECT_EQ(FingerStorage::validateRecordFileName("0123"), kOk);
    EXPECT_EQ(FingerStorage::validateRecordFileName(""), kOk);
    EXPECT_EQ(FingerStorage::validateRecordFileName("12a"), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(FingerStorage::validateRecordFileName(nullptr), toU32(CosRet::ARGUMENTBAD));
}

// ------------------------------------------------------------------ files

class Store : public ::testing::Test
{
protected:
    // Each test points the storage environment variable at a fresh path inside its own temporary
    // directory. The store root is not created here, so the tests can see which operations create
    // it.
    void SetUp() override
    {
        m_root = m_dir.path() + "/store";
        ::setenv("ZEL_T7410_STORAGE_DIR", m_root.c_str(), 1);
    }
    // The variable is unset so that later tests do not inherit this store root.
    void TearDown() override { ::unsetenv("ZEL_T7410_STORAGE_DIR"); }

    std::string group(const std::string &name) const { return m_root + "/" + name; }
    // Returns the sorted names in a directory, leaving out "." and "..". A directory that cannot
    // be opened gives an empty list.
    std::vector<std::string> entries(const std::string &dir) const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // lstat reads a link's own mode rather than its target's, and only the permission bits are
    // kept.
    static mode_t modeOf(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // The first call passes a null buffer to learn the count, and the second fills a buffer of
    // that size. The names come back in the order readFingers returns them.
    std::vector<std::string> namesIn(const char *g)
    {
        uint64_t n = 0;
        EXPECT_EQ(FingerStorage::readFingers(g, nullptr, &n), kOk);
        std::vector<_vq_store_data> records(n);
        EXPECT_EQ(FingerStorage::readFingers(g, records.data(), &n), kOk);
        std::vector<std::string> names;
        for (uint64_t i = 0; i < n; ++i)
            names.push_back(records[i].name);
        return names;
    }

    config_test::TempDir m_dir;
    std::string m_root;
};

// Under umask 022, group and others would keep read access by default. The checks for 0700 and
// 0600 therefore show that the store sets these modes itself.
TEST_F(Store, StoresIntoTheLowestFreeIndexWithPrivateModes)
{
    ::umask(022);
    // Three stores into an empty group land in files 0, 1 and 2, since each takes the lowest free
    // index.
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(storeRecord("g", indexRecord(n, 1)), kOk);
    EXPECT_EQ(entries(group("g")), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(modeOf(m_root), 0700u);
    EXPECT_EQ(modeOf(group("g")), 0700u);
    EXPECT_EQ(modeOf(group("g") + "/1"), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat((group("g") + "/1").c_str(), &st), 0);
    // A record file holds exactly kStoreDataSize bytes.
    EXPECT_EQ(st.st_size, static_cast<off_t>(kStoreDataSize));

    // Files 0, 1 and 3: the next goes to 2.
    ASSERT_EQ(::rename((group("g") + "/2").c_str(), (group("g") + "/3").c_str()), 0);
    // With files 0, 1 and 3 present, "d" fills 2. namesIn then lists "d" before "c", which shows
    // that reading follows the file index order.
    ASSERT_EQ(storeRecord("g", indexRecord("d", 1)), kOk);
    EXPECT_EQ(namesIn("g"), (std::vector<std::string>{"a", "b", "d", "c"}));

    // Refused group names write nothing anywhere.
    for (const char *bad : {"../escape", "a/b", "", "x y"})
        EXPECT_EQ(storeRecord(bad, indexRecord("e", 1)), toU32(CosRet::ARGUMENTBAD)) << bad;
    // After the refused names, the temporary directory still holds only store/g, so no write
    // escaped through "..", a separator or an empty name.
    EXPECT_EQ(entries(m_root), (std::vector<std::string>{"g"}));
    EXPECT_EQ(entries(m_dir.path()), (std::vector<std::string>{"store"}));
}

TEST_F(Store, ReadsCountsAndIgnoresEntriesThatAreNotRecordFiles)
{
    // n starts at 5 to show that a missing group resets the count to 0 and is not an error.
    uint64_t n = 5;
    EXPECT_EQ(FingerStorage::readFingers("missing", nullptr, &n), kOk);
    EXPECT_EQ(n, 0u);
    for (const char *name : {"a", "b"})
        ASSERT_EQ(storeRecord("g", indexRecord(name, 1)), kOk);
    const std::string g = group("g");
    // A hidden name, a non-digit name, a zero-padded name, a directory and a symlink are all
    // skipped. Link 5 points at the valid file 0 and is still not read.
    config_test::writeText(g + "/.2", "hidden");
    config_test::writeText(g + "/3x", "letters");
    config_test::writeText(g + "/007", "leading zeros");
    ASSERT_EQ(::mkdir((g + "/4").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((g + "/0").c_str(), (g + "/5").c_str()), 0);
    EXPECT_EQ(namesIn("g"), (std::vector<std::string>{"a", "b"}));

    // A buffer of one for two records gives BUFFER_TOO_SMALL and sets n to the count needed.
    std::vector<_vq_store_data> one(1);
    n = 1;
    EXPECT_EQ(FingerStorage::readFingers("g", one.data(), &n), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(FingerStorage::readFingers("g", one.data(), nullptr), toU32(CosRet::ARGUMENTBAD));

    // A file longer than a record, or one whose length field runs past the
    // data, is refused by name; a shorter file reads zero-filled.
    _vq_store_data r;
    // 9 is a valid record file name, so these contents reach the size and field checks of
    // read_file.
    config_test::writeText(g + "/9", std::string(kStoreDataSize + 1, '\0'));
    EXPECT_EQ(FingerStorage::read_file((g + "/9").c_str(), &r), toU32(CosRet::IN_DATA_INVALID));
    std::string bad(kStoreDataSize, '\0');
    // Bytes 169 and 170 make the length field 0x7801 little-endian, over the limit.
    bad[169] = '\x01';
    bad[170] = '\x78'; // 0x7801 > 30,720
    config_test::writeText(g + "/9", bad);
    EXPECT_EQ(FingerStorage::read_file((g + "/9").c_str(), &r), toU32(CosRet::IN_DATA_INVALID));
    // The name field, bytes 40 to 167, is filled with no NUL, so the file is refused.
    std::string unterminated(kStoreDataSize, '\0');
    std::fill(unterminated.begin() + 40, unterminated.begin() + 168, 'n');
    config_test::writeText(g + "/9", unterminated);
    EXPECT_EQ(FingerStorage::read_file((g + "/9").c_str(), &r), toU32(CosRet::IN_DATA_INVALID));
    // While file 9 is bad, readFingers fails for the whole group and reports n as 0, not a partial
    // count.
    n = 3;
    std::vector<_vq_store_data> three(3);
    EXPECT_EQ(FingerStorage::readFingers("g", three.data(), &n), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(n, 0u);
    // A 40-byte file covers the bytes up to the end of the serial. The rest reads as zero, so the
    // name is empty and the file is accepted.
    config_test::writeText(g + "/9", std::string(40, '\x11'));
    EXPECT_EQ(FingerStorage::read_file((g + "/9").c_str(), &r), kOk);
    EXPECT_EQ(r.serialNumber[31], 0x11);
    EXPECT_EQ(r.name[0], '\0');
    EXPECT_EQ(FingerStorage::read_file((g + "/none").c_str(), &r), toU32(CosRet::FILE_NOT_FOUND));
}

TEST_F(Store, DeletesRenamesAndReorders)
{
    for (const char *name : {"a", "b", "c", "d"})
        ASSERT_EQ(storeRecord("g", indexRecord(name, 1)), kOk);
    // Deletion matches records by contents. A freshly built "b" record removes file 1 and leaves a
    // gap without renumbering.
    const _vq_store_data b = indexRecord("b", 1);
    ASSERT_EQ(FingerStorage::deleteFingers("g", &b, 1), kOk);
    EXPECT_EQ(entries(group("g")), (std::vector<std::string>{"0", "2", "3"}));
    EXPECT_EQ(FingerStorage::deleteFingers("g", nullptr, 1), toU32(CosRet::ARGUMENTBAD));
    // An unknown group gives FILE_NOT_FOUND.
    EXPECT_EQ(FingerStorage::deleteFingers("none", &b, 1), toU32(CosRet::FILE_NOT_FOUND));

    // The rename rewrites the matching record's name, and an unknown old name still succeeds with
    // nothing changed. An empty new name, or one of 128 characters, gives ARGUMENTBAD. The
    // rewritten file keeps mode 0600.
    ASSERT_EQ(FingerStorage::renameFinger("g", "c", "see"), kOk);
    EXPECT_EQ(namesIn("g"), (std::vector<std::string>{"a", "see", "d"}));
    EXPECT_EQ(FingerStorage::renameFinger("g", "nobody", "x"), kOk);
    EXPECT_EQ(FingerStorage::renameFinger("g", "a", ""), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(FingerStorage::renameFinger("g", "a", std::string(128, 'n').c_str()),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(modeOf(group("g") + "/2"), 0600u);

    // Files 0, 2 and 3 (and a stranger) become 0, 1 and 2 in the same order.
    config_test::writeText(group("g") + "/x1", "not a record");
    ASSERT_EQ(FingerStorage::reorderFinger("g"), kOk);
    EXPECT_EQ(entries(group("g")), (std::vector<std::string>{"0", "1", "2", "x1"}));
    EXPECT_EQ(namesIn("g"), (std::vector<std::string>{"a", "see", "d"}));
    EXPECT_EQ(FingerStorage::reorderFinger("empty"), kOk);
}

TEST_F(Store, RemovalOfTheWholeStoreNeverFollowsALink)
{
    ASSERT_EQ(storeRecord("one", indexRecord("a", 1)), kOk);
    ASSERT_EQ(storeRecord("two", indexRecord("b", 2)), kOk);
    // With plain records only, the whole store root is removed.
    ASSERT_EQ(FingerStorage::deleteAllFingers(), kOk);
    EXPECT_FALSE(config_test::exists(m_root));

    // A link to a directory outside the store: the removal leaves the link
    // (and so the store) and never touches the target.
    const std::string outside = m_dir.path() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    config_test::writeText(outside + "/precious", "keep");
    ASSERT_EQ(storeRecord("one", indexRecord("a", 1)), kOk);
    // The link sits inside group one. The removal returns UNKOWN and keeps both the link and the
    // group, and the target's file survives.
    ASSERT_EQ(::symlink(outside.c_str(), group("one/link").c_str()), 0);
    EXPECT_EQ(FingerStorage::deleteAllFingers(), toU32(CosRet::UNKOWN));
    EXPECT_TRUE(config_test::exists(outside + "/precious"));
    EXPECT_EQ(entries(group("one")), (std::vector<std::string>{"link"}));
    // The link is removed by hand so that the next deleteAllFingers can succeed.
    ASSERT_EQ(::unlink(group("one/link").c_str()), 0);

    // The store directory itself a link: refused, the target kept.
    ASSERT_EQ(FingerStorage::deleteAllFingers(), kOk);
    // Once the root itself is a link, both deleteAllFingers and rmdir with a trailing slash give
    // FILE_NOT_FOUND. The slash would otherwise resolve through the link.
    ASSERT_EQ(::symlink(outside.c_str(), m_root.c_str()), 0);
    EXPECT_EQ(FingerStorage::deleteAllFingers(), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(FingerStorage::rmdir((m_root + "/").c_str()), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_TRUE(config_test::exists(outside + "/precious"));
    EXPECT_EQ(FingerStorage::rmdir(nullptr), toU32(CosRet::ARGUMENTBAD));
}

// ------------------------------------------------------ valid-record helpers

class StoreWithModule : public Store
{
protected:
    // A simulated module with capacity 200 is registered as in-process device 117, and a COSAPI
    // context is connected to its path.
    void SetUp() override
    {
        Store::SetUp();
        fpsim::ModuleConfig config;
        config.capacity = 200;
        sim.setConfig(config);
        ASSERT_EQ(device.registerAs(117), kOk);
        _COSAPI_ENUM_ELEMENT e{202, {}};
        std::snprintf(e.path, sizeof(e.path), "%s", device.path().c_str());
        ASSERT_EQ(COSAPI_Connect(&e, nullptr, &context), kOk);
    }
    void TearDown() override
    {
        // The context is disconnected only if the connection succeeded.
        if (context != nullptr)
            COSAPI_DisConnect(context, nullptr);
        Store::TearDown();
    }

    fpsim::SimModule sim;
    fpsim::deviceio::InProcessDevice device{sim};
    _COSAPIContext *context = nullptr;
};

TEST_F(StoreWithModule, ValidRecordsDropTheFilesOfTemplatesTheModuleNoLongerHolds)
{
    // More templates than one list of 100 holds: the record of slot 150 is
    // valid and must survive.
    for (unsigned slot = 0; slot < 160; ++slot)
        sim.enrolSlot(slot, slot);
    sim.clearSlot(7);
    for (uint64_t slot : {3u, 7u, 150u})
        ASSERT_EQ(storeRecord("g", indexRecord(slot == 7 ? "gone" : "kept", slot)), kOk);
    ASSERT_EQ(storeRecord("g", indexRecord("other", 5)), kOk);

    uint64_t count = 0;
    // The count query with a null output also deletes the record of cleared slot 7, as the later
    // namesIn shows.
    ASSERT_EQ(FingerStorage::getValidRecords("g", context, COSAPI_FPDATA_INDEX, nullptr, &count, acceptAll,
                                             nullptr, nullptr),
              kOk);
    EXPECT_EQ(count, 3u); // 3, 150 and "other" at 5
    EXPECT_EQ(namesIn("g"), (std::vector<std::string>{"kept", "kept", "other"}));

    std::vector<_COSAPI_FPRecord> refs(1);
    count = 1;
    // The last argument selects records by name, and "kept" matches two. A buffer of one gives
    // BUFFER_TOO_SMALL with a count of 2.
    EXPECT_EQ(FingerStorage::getValidRecords("g", context, COSAPI_FPDATA_INDEX, refs.data(), &count, acceptAll,
                                             nullptr, "kept"),
              toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(count, 2u);
    refs.resize(2);
    ASSERT_EQ(FingerStorage::getValidRecords("g", context, COSAPI_FPDATA_INDEX, refs.data(), &count, acceptAll,
                                             nullptr, "kept"),
              kOk);
    ASSERT_EQ(count, 2u);
    // References come back in file order, so slot 3 comes before slot 150.
    EXPECT_EQ(refs[0].value, 3u);
    EXPECT_EQ(refs[1].value, 150u);

    std::vector<_vq_store_data> stores(3);
    count = 3;
    // getValidStores returns whole store records instead of references, including "other".
    ASSERT_EQ(FingerStorage::getValidStores("g", context, COSAPI_FPDATA_INDEX, stores.data(), &count, acceptAll,
                                            nullptr, nullptr),
              kOk);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(stores[2].name, "other");

    // A filter keeps other callers' records out, and they are not deleted.
    sim.clearSlot(5);
    // Slot 5 is now empty, but this filter returns 1 for "other", so that record is neither
    // counted nor deleted.
    auto onlyKept = [](const _vq_store_data *r, void *) -> uint32_t { return std::strcmp(r->name, "kept") == 0 ? 0 : 1; };
    count = 0;
    ASSERT_EQ(FingerStorage::getValidRecords("g", context, COSAPI_FPDATA_INDEX, nullptr, &count, onlyKept, nullptr,
                                             nullptr),
              kOk);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(namesIn("g"), (std::vector<std::string>{"kept", "kept", "other"}));
    // A null filter gives ARGUMENTBAD.
    EXPECT_EQ(FingerStorage::getValidRecords("g", context, COSAPI_FPDATA_INDEX, nullptr, &count, nullptr, nullptr,
                                             nullptr),
              toU32(CosRet::ARGUMENTBAD));
}

TEST_F(StoreWithModule, AModuleListThatCannotBeReadDeletesNothing)
{
    sim.enrolSlot(1, 1);
    ASSERT_EQ(storeRecord("g", indexRecord("gone", 9)), kOk);
    // A bad-CRC reply makes getValidRecords fail. The record for slot 9, which the module lacks,
    // stays on disk.
    sim.addFault(fpsim::Fault::onCommand(0x1F, fpsim::FaultKind::BadCrc));
    uint64_t count = 0;
    EXPECT_NE(FingerStorage::getValidRecords("g", context, COSAPI_FPDATA_INDEX, nullptr, &count, acceptAll, nullptr,
                                             nullptr),
              kOk);
    EXPECT_EQ(namesIn("g"), (std::vector<std::string>{"gone"}));
}

} // namespace
