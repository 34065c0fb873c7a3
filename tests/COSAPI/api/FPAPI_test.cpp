/*
 * Tests FPAPI's fingerprint-record helpers: the comparison of two records and findDiff, which
 * collects the records of one list that do not appear in a reference list. A table of record pairs
 * drives both the static isFPRecordsIdentical and the instance method isFPRecordsEqual, and each
 * row expects the same code from both. The findDiff cases treat the count argument as in-out: on
 * entry it is the room in the output array, and on return it is the number of new records. They
 * also check which output slots are written and which stay untouched. Records owns every input
 * record and frees it when the test ends, and OutArray allocates and deletes the output arrays the
 * way callers do.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "COSCommon.h"
#include "FPAPI.h"

namespace
{

// The success value that every toU32 result is compared against.
constexpr uint32_t kOk = 0;

// Adds nothing to FPAPI; it gives the table test a concrete object whose isFPRecordsEqual is then
// called through an FPAPI reference.
class PlainFPAPI : public FPAPI
{
};

// Records that own their data; released with the fixture.
class Records
{
public:
    // Frees every record handed out. The returned copies share the kept records' data pointers, so
    // they stay usable only while this object lives.
    ~Records()
    {
        for (_COSAPI_FPRecord &r : m_records)
            COSAPI_FreeFPRecord(&r);
    }
    // An index record with the slot as its value and length 0, kept so that it is freed together
    // with the data records.
    _COSAPI_FPRecord index(uint64_t slot) { return keep({COSAPI_FPDATA_INDEX, slot, 0}); }
    _COSAPI_FPRecord data(const std::vector<uint8_t> &bytes)
    {
        _COSAPI_FPRecord r;
        // The record is initialised before either fill call writes into it.
        COSAPI_InitFPRecord(&r);
        // An empty vector has no bytes to point at: give the record an empty block.
        if (bytes.empty())
            EXPECT_EQ(COSAPI_InitFPRecord_Buffer(&r, 0), kOk);
        else
            EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, bytes.data(), bytes.size()), kOk);
        // Returns a copy that shares the buffer; only the kept copy is passed to
        // COSAPI_FreeFPRecord.
        return keep(r);
    }

private:
    // Stores one copy for the destructor and returns another. Both hold the same value, so the
    // caller must not free its copy.
    _COSAPI_FPRecord keep(const _COSAPI_FPRecord &r)
    {
        m_records.push_back(r);
        return r;
    }
    std::vector<_COSAPI_FPRecord> m_records;
};

// Each row names a pair of record pointers, either of which may be nullptr, and the one code that
// both comparison functions must return for that pair.
TEST(FPRecordComparison, Table)
{
    Records keep;
    // The empty type, written directly; a pair of these is expected to be rejected as a bad
    // argument rather than counted as equal.
    const _COSAPI_FPRecord empty{COSAPI_FPDATA_EMPTY, 0, 0};
    const _COSAPI_FPRecord idx3 = keep.index(3);
    const _COSAPI_FPRecord idx3OddLength{COSAPI_FPDATA_INDEX, 3,
                                         9}; // an index record's length is not compared
    const _COSAPI_FPRecord idx4 = keep.index(4);
    const _COSAPI_FPRecord dataA = keep.data({1, 2, 3, 4});
    const _COSAPI_FPRecord dataA2 = keep.data({1, 2, 3, 4});
    const _COSAPI_FPRecord dataB = keep.data({1, 2, 3, 5});
    const _COSAPI_FPRecord dataShort = keep.data({1, 2, 3});
    const _COSAPI_FPRecord dataNone1 = keep.data({});
    const _COSAPI_FPRecord dataNone2 = keep.data({});
    // A data record made without any COSAPI init call, with value 0 and length 0. The table
    // expects it to equal a data record given an empty block through InitFPRecord_Buffer(…, 0).
    const _COSAPI_FPRecord dataNullEmpty{COSAPI_FPDATA_DATA, 0, 0};
    const _COSAPI_FPRecord dataClaimsBytes{COSAPI_FPDATA_DATA, 0, 4}; // malformed: no bytes behind it
    // Type 7 fills the "unknown type on both" row, which expects ARGUMENTBAD even though both
    // sides are the same object.
    const _COSAPI_FPRecord unknown{7, 3, 0};

    struct Row {
        const char *name;
        const _COSAPI_FPRecord *first;
        const _COSAPI_FPRecord *second;
        uint32_t expected;
    };
    // The rows sort into three outcomes. Missing pointers, empty or unknown types, mixed index and
    // data, and a data record claiming bytes it lacks give ARGUMENTBAD. Same-type records with a
    // different index, byte or length give DEV_FP_COMMON_ERROR. Matching records give kOk.
    const Row rows[] = {
        {"first missing", nullptr, &idx3, toU32(CosRet::ARGUMENTBAD)},
        {"second missing", &idx3, nullptr, toU32(CosRet::ARGUMENTBAD)},
        {"two empty records", &empty, &empty, toU32(CosRet::ARGUMENTBAD)},
        {"index 3 and 3", &idx3, &idx3, kOk},
        {"index 3 and 3 with another length", &idx3, &idx3OddLength, kOk},
        {"index 3 and 4", &idx3, &idx4, toU32(CosRet::DEV_FP_COMMON_ERROR)},
        {"index and data", &idx3, &dataA, toU32(CosRet::ARGUMENTBAD)},
        {"data and index", &dataA, &idx3, toU32(CosRet::ARGUMENTBAD)},
        {"same bytes in two copies", &dataA, &dataA2, kOk},
        {"one byte differs", &dataA, &dataB, toU32(CosRet::DEV_FP_COMMON_ERROR)},
        {"lengths differ", &dataA, &dataShort, toU32(CosRet::DEV_FP_COMMON_ERROR)},
        {"two empty data records", &dataNone1, &dataNone2, kOk},
        {"empty data without a block", &dataNullEmpty, &dataNone1, kOk},
        {"data claiming bytes it lacks", &dataClaimsBytes, &dataA, toU32(CosRet::ARGUMENTBAD)},
        {"data claiming bytes it lacks, second", &dataA, &dataClaimsBytes, toU32(CosRet::ARGUMENTBAD)},
        {"unknown type on both", &unknown, &unknown, toU32(CosRet::ARGUMENTBAD)},
        {"empty and index", &empty, &idx3, toU32(CosRet::ARGUMENTBAD)},
    };
    PlainFPAPI derived;
    // Calls through the base reference, so the table also covers isFPRecordsEqual as FPAPI exposes
    // it.
    FPAPI &api = derived;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both functions run on every row, with the first two arguments of isFPRecordsEqual left
        // as nullptr.
        EXPECT_EQ(toU32(FPAPI::isFPRecordsIdentical(row.first, row.second)), row.expected);
        EXPECT_EQ(toU32(api.isFPRecordsEqual(nullptr, nullptr, row.first, row.second)), row.expected);
    }
}

// Out arrays come from COSAPI_NewFPRecord, as callers make them.
struct OutArray {
    // Allocates n records with COSAPI_NewFPRecord; the destructor deletes them with the same
    // count, so count must not change.
    explicit OutArray(uint64_t n) : count(n) { EXPECT_EQ(COSAPI_NewFPRecord(n, &records), kOk); }
    ~OutArray() { COSAPI_DeleteFPRecord(records, count); }
    _COSAPI_FPRecord *records = nullptr;
    uint64_t count;
};

// The after list holds 1, 2, 7, 8, 9 and the reference holds 1 and 2, so three records are new.
// Room for only two means 7 and 8 are copied, the call returns BUFFER_TOO_SMALL, and the count
// reports all three.
TEST(FindDiff, TooLittleRoomCopiesWhatFitsAndCountsAll)
{
    Records keep;
    const std::vector<_COSAPI_FPRecord> after = {keep.index(1), keep.index(2), keep.index(7), keep.index(8),
                                                 keep.index(9)};
    const std::vector<_COSAPI_FPRecord> before = {keep.index(1), keep.index(2)};
    OutArray out(3);
    // The third position is beyond the room given and must stay as it is.
    ASSERT_EQ(COSAPI_InitFPRecord_Index(&out.records[2], 0xBEEF), kOk);
    // The room passed is 2, one less than the array really holds, so that slot 2 can show findDiff
    // does not write past the room it was given.
    uint64_t outCount = 2;
    EXPECT_EQ(toU32(FPAPI::findDiff(after.data(), after.size(), before.data(), before.size(), out.records,
                                    &outCount)),
              toU32(CosRet::BUFFER_TOO_SMALL));
    // The total number of new records, not the number copied.
    EXPECT_EQ(outCount, 3u);
    EXPECT_EQ(out.records[0].type, uint32_t{COSAPI_FPDATA_INDEX});
    EXPECT_EQ(out.records[0].value, 7u);
    EXPECT_EQ(out.records[1].value, 8u);
    EXPECT_EQ(out.records[2].value, 0xBEEFu);
}

// From 4, 1, 6 against a reference of 1, the new records 4 and 6 come out in the after list's
// order and exactly fill the room of 2.
TEST(FindDiff, ExactRoomSucceeds)
{
    Records keep;
    const std::vector<_COSAPI_FPRecord> after = {keep.index(4), keep.index(1), keep.index(6)};
    const std::vector<_COSAPI_FPRecord> before = {keep.index(1)};
    OutArray out(2);
    uint64_t outCount = 2;
    EXPECT_EQ(toU32(FPAPI::findDiff(after.data(), after.size(), before.data(), before.size(), out.records,
                                    &outCount)),
              kOk);
    EXPECT_EQ(outCount, 2u);
    EXPECT_EQ(out.records[0].value, 4u);
    EXPECT_EQ(out.records[1].value, 6u);
}

// With no output array and no room, findDiff only counts: 1, 3 and 4 are new, so the count is 3
// and the call succeeds.
TEST(FindDiff, WithoutOutArrayOnlyCounts)
{
    Records keep;
    const std::vector<_COSAPI_FPRecord> after = {keep.index(1), keep.index(2), keep.index(3), keep.index(4)};
    const std::vector<_COSAPI_FPRecord> before = {keep.index(2)};
    uint64_t outCount = 0; // no room, but nothing is to be copied
    EXPECT_EQ(
        toU32(FPAPI::findDiff(after.data(), after.size(), before.data(), before.size(), nullptr, &outCount)),
        kOk);
    EXPECT_EQ(outCount, 3u);
}

// Only the {1, 2, 3} data record is absent from the reference; the {9, 9} record and index 5 both
// match entries there.
TEST(FindDiff, DataRecordsAreDeepCopies)
{
    Records keep;
    const std::vector<_COSAPI_FPRecord> after = {keep.data({9, 9}), keep.data({1, 2, 3}), keep.index(5)};
    const std::vector<_COSAPI_FPRecord> before = {keep.index(5), keep.data({9, 9})};
    OutArray out(1);
    uint64_t outCount = 1;
    ASSERT_EQ(toU32(FPAPI::findDiff(after.data(), after.size(), before.data(), before.size(), out.records,
                                    &outCount)),
              kOk);
    ASSERT_EQ(outCount, 1u);
    const _COSAPI_FPRecord &got = out.records[0];
    EXPECT_EQ(got.type, uint32_t{COSAPI_FPDATA_DATA});
    ASSERT_EQ(got.length, 3u);
    // The copy points at a different buffer with the same three bytes, so the output owns its own
    // data and OutArray's delete does not touch the input.
    EXPECT_NE(got.value, after[1].value);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(got.value),
                          reinterpret_cast<const void *>(after[1].value), 3),
              0);
}

// A null reference list with count 0 is accepted, and every record of the after list counts as
// new.
TEST(FindDiff, NoReferencesMeansEverythingIsNew)
{
    Records keep;
    const std::vector<_COSAPI_FPRecord> after = {keep.index(1), keep.index(2)};
    uint64_t outCount = 0;
    EXPECT_EQ(toU32(FPAPI::findDiff(after.data(), after.size(), nullptr, 0, nullptr, &outCount)), kOk);
    EXPECT_EQ(outCount, 2u);
}

// Both 3 and 1 appear in the reference, so nothing is new and the count becomes 0 even though room
// for 2 was given.
TEST(FindDiff, NothingNewGivesZero)
{
    Records keep;
    const std::vector<_COSAPI_FPRecord> after = {keep.index(3), keep.index(1)};
    const std::vector<_COSAPI_FPRecord> before = {keep.index(1), keep.index(2), keep.index(3)};
    OutArray out(2);
    uint64_t outCount = 2;
    EXPECT_EQ(toU32(FPAPI::findDiff(after.data(), after.size(), before.data(), before.size(), out.records,
                                    &outCount)),
              kOk);
    EXPECT_EQ(outCount, 0u);
    // Relies on fresh slots from COSAPI_NewFPRecord having the empty type, showing that no slot
    // was written.
    EXPECT_EQ(out.records[0].type, uint32_t{COSAPI_FPDATA_EMPTY});
}

// A null count pointer, or a null list paired with a count of 1, is rejected before outCount is
// written.
TEST(FindDiff, ArgumentChecks)
{
    Records keep;
    const _COSAPI_FPRecord one = keep.index(1);
    uint64_t outCount = 77;
    EXPECT_EQ(toU32(FPAPI::findDiff(&one, 1, &one, 1, nullptr, nullptr)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(FPAPI::findDiff(nullptr, 1, &one, 1, nullptr, &outCount)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(FPAPI::findDiff(&one, 1, nullptr, 1, nullptr, &outCount)), toU32(CosRet::ARGUMENTBAD));
    // All three rejected calls left the count at its starting value of 77.
    EXPECT_EQ(outCount, 77u);
    // An empty list has nothing new, whatever the references are.
    EXPECT_EQ(toU32(FPAPI::findDiff(&one, 0, nullptr, 0, nullptr, &outCount)), kOk);
    EXPECT_EQ(outCount, 0u);
}

// Index 4 is new and copied into slot 0. The empty record after it fails, so the call stops there
// with ARGUMENTBAD and index 6 is never reached.
TEST(FindDiff, ARecordThatCannotBeCopiedStopsTheSearch)
{
    Records keep;
    // An empty record matches nothing and cannot be copied.
    const std::vector<_COSAPI_FPRecord> after = {keep.index(4), {COSAPI_FPDATA_EMPTY, 0, 0}, keep.index(6)};
    const std::vector<_COSAPI_FPRecord> before = {keep.index(1)};
    OutArray out(3);
    uint64_t outCount = 3;
    EXPECT_EQ(toU32(FPAPI::findDiff(after.data(), after.size(), before.data(), before.size(), out.records,
                                    &outCount)),
              toU32(CosRet::ARGUMENTBAD));
    // On this failure the count is not updated; it still holds the room of 3 passed in.
    EXPECT_EQ(outCount, 3u);
    EXPECT_EQ(out.records[2].type, uint32_t{COSAPI_FPDATA_EMPTY});
}

} // namespace
