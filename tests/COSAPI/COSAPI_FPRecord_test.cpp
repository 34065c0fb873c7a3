/*
 * Exercises the fingerprint record helpers. A _COSAPI_FPRecord here is empty (type 0), an index
 * (type 1, value is the number), or data (type 2, value is the address of an owned block of length
 * bytes). The init, copy and free functions move a record between these states and release a block
 * only when the record held data. The enroll-message, verify-message and verify-result helpers
 * build on the record, and their New and Delete calls allocate arrays whose elements start empty
 * and tear them down. Every test frees what it creates, so the sanitizer build can catch leaks and
 * wrong releases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"
#include "../support/Sanitizers.h"

// Leaks are caught by LeakSanitizer in the sanitizer build; a release of an
// index as if it were data is caught by AddressSanitizer.

namespace
{

// The success return these functions give, compared as a raw uint32.
constexpr uint32_t kOk = 0;

// value is an integer field, so the data bytes are reached by treating it as an address; this is
// only meaningful for a type-2 record.
const uint8_t *bytesOf(const _COSAPI_FPRecord &r)
{
    return reinterpret_cast<const uint8_t *>(r.value);
}

// Copies length bytes out so contents can be compared with ==; a zero length gives an empty
// vector.
std::vector<uint8_t> dataOf(const _COSAPI_FPRecord &r)
{
    return std::vector<uint8_t>(bytesOf(r), bytesOf(r) + r.length);
}

// Seven arbitrary bytes used as the data payload throughout.
const std::vector<uint8_t> kTemplate = {0x00, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};

// Builds a type-2 record on a freshly emptied record; the caller owns the block and must free it,
// and a failed init is recorded as a test failure.
_COSAPI_FPRecord dataRecord(const std::vector<uint8_t> &bytes = kTemplate)
{
    _COSAPI_FPRecord r;
    COSAPI_InitFPRecord(&r);
    EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, bytes.data(), bytes.size()), kOk);
    return r;
}

void expectEmpty(const _COSAPI_FPRecord &r)
{
    EXPECT_EQ(r.type, 0u);
    EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(r.length, 0u);
}

// Under AddressSanitizer an impossible allocation aborts the process instead of failing, so the
// allocation-failure test has to skip there.
bool underAddressSanitizer()
{
#if ZEL_UNDER_ASAN
    return true;
#else
    return false;
#endif
}

TEST(FPRecord, NullArgumentsAreRefused)
{
    _COSAPI_FPRecord r;
    COSAPI_InitFPRecord(&r);
    const uint8_t byte = 1;
    // Each Init, Free, Copy and New function checked here refuses null with ARGUMENTBAD, including
    // either side of Copy and the output pointer of New.
    EXPECT_EQ(COSAPI_InitFPRecord(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_InitFPRecord_Index(nullptr, 1), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_InitFPRecord_Data(nullptr, &byte, 1), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_InitFPRecord_Buffer(nullptr, 1), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_FreeFPRecord(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_CopyFPRecord(nullptr, &r), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_CopyFPRecord(&r, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_NewFPRecord(1, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_InitEnrollFPMessage(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_FreeEnrollFPMessage(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_NewEnrollFPMessage(1, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_InitVerifyFPMessage(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_FreeVerifyFPMessage(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_NewVerifyFPMessage(1, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_InitVerifyFPResult(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_FreeVerifyFPResult(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_NewVerifyFPResult(1, nullptr), toU32(CosRet::ARGUMENTBAD));
    // The delete functions ignore a missing array whatever the count.
    COSAPI_DeleteFPRecord(nullptr, 5);
    COSAPI_DeleteEnrollFPMessage(nullptr, 5);
    COSAPI_DeleteVerifyFPMessage(nullptr, 5);
    COSAPI_DeleteVerifyFPResult(nullptr, 5);
}

TEST(FPRecord, InitialisersSetTypeValueAndLength)
{
    // Garbage in all three fields shows that Init overwrites them rather than reading them.
    _COSAPI_FPRecord r{7, 0x1234, 99};
    EXPECT_EQ(COSAPI_InitFPRecord(&r), kOk);
    expectEmpty(r);

    r.length = 5; // an index leaves a length it finds
    // From empty, becoming an index sets type 1 and the value and leaves the length at 5; from
    // data, DataToIndexAndBackWithoutLeak shows the length reset to 0.
    EXPECT_EQ(COSAPI_InitFPRecord_Index(&r, 42), kOk);
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.value, 42u);
    EXPECT_EQ(r.length, 5u);

    r = dataRecord();
    EXPECT_EQ(r.type, 2u);
    EXPECT_EQ(dataOf(r), kTemplate);
    EXPECT_EQ(COSAPI_InitFPRecord_Buffer(&r, 300), kOk); // releases the template
    EXPECT_EQ(r.type, 2u);
    // Buffer leaves a type-2 record owning a fresh block of exactly the requested length; the
    // memset shows all 300 bytes are writable.
    EXPECT_EQ(r.length, 300u);
    EXPECT_NE(r.value, 0u);
    std::memset(reinterpret_cast<uint8_t *>(r.value), 0xAB, 300); // the whole buffer is ours
    EXPECT_EQ(COSAPI_FreeFPRecord(&r), kOk);
    expectEmpty(r);
}

TEST(FPRecord, DataOverAnIndexReleasesNothing)
{
    // An index that looks like a pointer: releasing it would crash or corrupt.
    _COSAPI_FPRecord r;
    COSAPI_InitFPRecord(&r);
    COSAPI_InitFPRecord_Index(&r, 0x10);
    // Because the record was type 1, Data must not release 0x10 as an address; it just replaces
    // it.
    EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, kTemplate.data(), kTemplate.size()), kOk);
    EXPECT_EQ(r.type, 2u);
    EXPECT_EQ(dataOf(r), kTemplate);
    COSAPI_FreeFPRecord(&r);
}

TEST(FPRecord, DataToIndexAndBackWithoutLeak)
{
    _COSAPI_FPRecord r = dataRecord();
    // The data block is released when the record becomes an index.
    EXPECT_EQ(COSAPI_InitFPRecord_Index(&r, 3), kOk);
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.value, 3u);
    EXPECT_EQ(r.length, 0u);
    // Data copies only the count it is given, here the first two bytes.
    EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, kTemplate.data(), 2), kOk);
    EXPECT_EQ(dataOf(r), std::vector<uint8_t>(kTemplate.begin(), kTemplate.begin() + 2));
    EXPECT_EQ(COSAPI_InitFPRecord_Index(&r, 4), kOk);
    EXPECT_EQ(COSAPI_FreeFPRecord(&r), kOk); // an index is never released as data
    expectEmpty(r);
}

TEST(FPRecord, DataFromItsOwnBytes)
{
    _COSAPI_FPRecord r = dataRecord();
    // The source lies inside the block being replaced, so Data must copy the bytes before it
    // releases the old block; the result is the last five bytes.
    EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, bytesOf(r) + 2, r.length - 2), kOk);
    EXPECT_EQ(dataOf(r), std::vector<uint8_t>(kTemplate.begin() + 2, kTemplate.end()));
    COSAPI_FreeFPRecord(&r);
}

TEST(FPRecord, MissingBytesLeaveTheRecordAlone)
{
    _COSAPI_FPRecord r = dataRecord();
    // The argument check happens before anything is released, so the old data survives.
    EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, nullptr, 4), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(dataOf(r), kTemplate);
    COSAPI_FreeFPRecord(&r);
}

TEST(FPRecord, ZeroLengthDataStillHasABlock)
{
    const uint8_t byte = 0;
    _COSAPI_FPRecord r;
    COSAPI_InitFPRecord(&r);
    // A zero length still allocates, so a type-2 record has a non-zero value and only length shows
    // it is empty.
    EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, &byte, 0), kOk);
    EXPECT_EQ(r.type, 2u);
    EXPECT_EQ(r.length, 0u);
    EXPECT_NE(r.value, 0u);
    COSAPI_FreeFPRecord(&r);
}

TEST(FPRecord, AllocationFailureChangesNothing)
{
    if (underAddressSanitizer())
        GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations";
    _COSAPI_FPRecord r = dataRecord();
    // UINT64_MAX bytes cannot be allocated; the record keeps its old block and contents.
    EXPECT_EQ(COSAPI_InitFPRecord_Buffer(&r, UINT64_MAX), toU32(CosRet::HOST_MEMORY));
    EXPECT_EQ(dataOf(r), kTemplate);
    COSAPI_FreeFPRecord(&r);

    // records and results start pointing at something non-null, so the test can see New reset them
    // to null on failure.
    _COSAPI_FPRecord *records = reinterpret_cast<_COSAPI_FPRecord *>(&r);
    EXPECT_EQ(COSAPI_NewFPRecord(UINT64_MAX, &records), toU32(CosRet::HOST_MEMORY));
    EXPECT_EQ(records, nullptr);
    _COSAPI_VerifyFPResult *results = reinterpret_cast<_COSAPI_VerifyFPResult *>(&r);
    // Half of UINT64_MAX elements is still far beyond memory, so New fails here as well.
    EXPECT_EQ(COSAPI_NewVerifyFPResult(UINT64_MAX / 2, &results), toU32(CosRet::HOST_MEMORY));
    EXPECT_EQ(results, nullptr);
}

TEST(FPRecordCopy, IndexAndData)
{
    // Written directly as {type, value, length}: an index of 9.
    _COSAPI_FPRecord index{1, 9, 0};
    _COSAPI_FPRecord dst = dataRecord(); // its data are released by the copy
    EXPECT_EQ(COSAPI_CopyFPRecord(&dst, &index), kOk);
    EXPECT_EQ(dst.type, 1u);
    EXPECT_EQ(dst.value, 9u);
    EXPECT_EQ(dst.length, 0u);

    _COSAPI_FPRecord src = dataRecord();
    EXPECT_EQ(COSAPI_CopyFPRecord(&dst, &src), kOk);
    EXPECT_EQ(dst.type, 2u);
    EXPECT_NE(dst.value, src.value); // a deep copy
    EXPECT_EQ(dataOf(dst), kTemplate);
    COSAPI_FreeFPRecord(&src);
    EXPECT_EQ(dataOf(dst), kTemplate); // outlives its source
    // Data over data: the old block goes.
    _COSAPI_FPRecord other = dataRecord({1, 2, 3});
    EXPECT_EQ(COSAPI_CopyFPRecord(&dst, &other), kOk);
    EXPECT_EQ(dataOf(dst), (std::vector<uint8_t>{1, 2, 3}));
    COSAPI_FreeFPRecord(&other);
    COSAPI_FreeFPRecord(&dst);
}

TEST(FPRecordCopy, EmptyOrUnknownSourceEmptiesTheDestination)
{
    // Type 0 is empty, and 3 and 0xFFFFFFFF are types the copy does not know. Either way the
    // destination is released and emptied, whether it held data or an index, and the call reports
    // ARGUMENTBAD.
    for (uint32_t type : {0u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        _COSAPI_FPRecord src{type, 0, 0};
        _COSAPI_FPRecord dst = dataRecord();
        EXPECT_EQ(COSAPI_CopyFPRecord(&dst, &src), toU32(CosRet::ARGUMENTBAD));
        expectEmpty(dst);
        _COSAPI_FPRecord indexDst{1, 5, 0};
        EXPECT_EQ(COSAPI_CopyFPRecord(&indexDst, &src), toU32(CosRet::ARGUMENTBAD));
        expectEmpty(indexDst);
    }
}

TEST(FPRecordCopy, DataSourceWithoutBytesIsRefused)
{
    // A type-2 source with value 0 counts as having no bytes, even though its length says 16.
    _COSAPI_FPRecord src{2, 0, 16};
    _COSAPI_FPRecord dst = dataRecord();
    EXPECT_EQ(COSAPI_CopyFPRecord(&dst, &src), toU32(CosRet::ARGUMENTBAD));
    expectEmpty(dst);
}

TEST(FPRecordCopy, OntoItself)
{
    _COSAPI_FPRecord r = dataRecord();
    // Copying a record onto itself must not release the block before reading it, so the contents
    // survive.
    EXPECT_EQ(COSAPI_CopyFPRecord(&r, &r), kOk);
    EXPECT_EQ(dataOf(r), kTemplate);
    COSAPI_FreeFPRecord(&r);
    COSAPI_InitFPRecord_Index(&r, 12);
    EXPECT_EQ(COSAPI_CopyFPRecord(&r, &r), kOk);
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.value, 12u);
}

TEST(FPRecordArray, NewGivesEmptyRecordsAndDeleteReleasesTheirData)
{
    _COSAPI_FPRecord *list = nullptr;
    // New gives records that are all empty; Delete frees each element's data, whatever its type,
    // and then the array.
    ASSERT_EQ(COSAPI_NewFPRecord(100, &list), kOk);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 100; ++i)
        expectEmpty(list[i]);
    COSAPI_InitFPRecord_Index(&list[0], 1);
    COSAPI_InitFPRecord_Data(&list[1], kTemplate.data(), kTemplate.size());
    COSAPI_InitFPRecord_Buffer(&list[99], 64);
    COSAPI_DeleteFPRecord(list, 100);

    _COSAPI_FPRecord *none = nullptr;
    // A zero count still gives a non-null block, which Delete accepts with count 0.
    ASSERT_EQ(COSAPI_NewFPRecord(0, &none), kOk);
    EXPECT_NE(none, nullptr); // an empty block, not a failure
    COSAPI_DeleteFPRecord(none, 0);
}

TEST(EnrollFPMessage, InitFreeNewDelete)
{
    _COSAPI_EnrollFPMessage m;
    // The 0x5A fill means Init has to clear every field.
    std::memset(&m, 0x5A, sizeof m);
    EXPECT_EQ(COSAPI_InitEnrollFPMessage(&m), kOk);
    expectEmpty(m.record);
    EXPECT_EQ(m.presses, 0u);
    EXPECT_EQ(m.option1 | m.option2 | m.option3, 0);

    m.record = dataRecord();
    m.presses = 6;
    m.option1 = m.option2 = m.option3 = 1;
    // Free releases the embedded record and zeroes the press count and all three options.
    EXPECT_EQ(COSAPI_FreeEnrollFPMessage(&m), kOk);
    expectEmpty(m.record);
    EXPECT_EQ(m.presses, 0u);
    EXPECT_EQ(m.option1 | m.option2 | m.option3, 0);

    _COSAPI_EnrollFPMessage *list = nullptr;
    ASSERT_EQ(COSAPI_NewEnrollFPMessage(3, &list), kOk);
    for (int i = 0; i < 3; ++i) {
        expectEmpty(list[i].record);
        EXPECT_EQ(list[i].presses, 0u);
    }
    COSAPI_InitFPRecord_Index(&list[0].record, 2);
    COSAPI_InitFPRecord_Data(&list[2].record, kTemplate.data(), kTemplate.size());
    COSAPI_DeleteEnrollFPMessage(list, 3);
}

TEST(VerifyFPMessage, RangeOwnsItsRecordListDoesNot)
{
    _COSAPI_VerifyFPMessage m;
    std::memset(&m, 0x5A, sizeof m);
    EXPECT_EQ(COSAPI_InitVerifyFPMessage(&m), kOk);
    EXPECT_EQ(m.kind, 0u);
    // Compares the whole union body with a value-initialised message, so both the range and the
    // list members are covered.
    const _COSAPI_VerifyFPMessage zero{};
    EXPECT_EQ(std::memcmp(&m.body, &zero.body, sizeof m.body), 0);

    // Range: the embedded record is the message's and goes with it.
    m.kind = COSAPI_VERIFY_RANGE;
    m.body.range.record = dataRecord();
    m.body.range.count = 10;
    EXPECT_EQ(COSAPI_FreeVerifyFPMessage(&m), kOk);
    EXPECT_EQ(m.kind, 0u);
    expectEmpty(m.body.range.record);
    EXPECT_EQ(m.body.range.count, 0u);

    // List: the caller's array is left exactly as it was.
    _COSAPI_FPRecord *records = nullptr;
    ASSERT_EQ(COSAPI_NewFPRecord(2, &records), kOk);
    COSAPI_InitFPRecord_Data(&records[0], kTemplate.data(), kTemplate.size());
    COSAPI_InitFPRecord_Index(&records[1], 7);
    m.kind = COSAPI_VERIFY_LIST;
    m.body.list.records = records;
    m.body.list.count = 2;
    EXPECT_EQ(COSAPI_FreeVerifyFPMessage(&m), kOk);
    EXPECT_EQ(m.kind, 0u);
    // Free on a list message only drops the pointer and count; the caller still owns records and
    // must delete them.
    EXPECT_EQ(m.body.list.records, nullptr);
    EXPECT_EQ(records[0].type, 2u);
    EXPECT_EQ(dataOf(records[0]), kTemplate);
    EXPECT_EQ(records[1].value, 7u);
    COSAPI_DeleteFPRecord(records, 2);

    _COSAPI_VerifyFPMessage *list = nullptr;
    ASSERT_EQ(COSAPI_NewVerifyFPMessage(2, &list), kOk);
    EXPECT_EQ(list[1].kind, 0u);
    list[0].kind = COSAPI_VERIFY_RANGE;
    // Delete frees the record of a range element, so an owned record inside an array of messages
    // does not leak.
    COSAPI_InitFPRecord_Data(&list[0].body.range.record, kTemplate.data(), kTemplate.size());
    COSAPI_DeleteVerifyFPMessage(list, 2);
}

TEST(VerifyFPResult, InitFreeNewDelete)
{
    _COSAPI_VerifyFPResult r;
    std::memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(COSAPI_InitVerifyFPResult(&r), kOk);
    expectEmpty(r.record);
    EXPECT_EQ(r.value, 0u);
    r.record = dataRecord();
    r.value = 0x1234;
    // Free releases the record and zeroes the numeric value.
    EXPECT_EQ(COSAPI_FreeVerifyFPResult(&r), kOk);
    expectEmpty(r.record);
    EXPECT_EQ(r.value, 0u);

    _COSAPI_VerifyFPResult *results = nullptr;
    ASSERT_EQ(COSAPI_NewVerifyFPResult(100, &results), kOk);
    for (int i = 0; i < 100; ++i) {
        expectEmpty(results[i].record);
        EXPECT_EQ(results[i].value, 0u);
    }
    COSAPI_InitFPRecord_Index(&results[0].record, 4);
    COSAPI_InitFPRecord_Data(&results[1].record, kTemplate.data(), kTemplate.size());
    COSAPI_DeleteVerifyFPResult(results, 100);
}

} // namespace
