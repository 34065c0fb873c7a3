// The record helpers the database code uses, and what the record log shows:
// type, index and length, never template bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "COSCommon.h"
#include "FingerDevice.h"
#include "deviceConfig/ConfigTestUtil.h"

namespace
{


// Holds one record and frees it when the holder goes out of scope, so an ASSERT that returns early
// still releases it. freeFPRecord is called even when creation failed and r is still null.
struct Record {
    _COSAPI_FPRecord *r = nullptr;
    ~Record() { FingerDevice::freeFPRecord(r); }
};

TEST(FingerRecords, IndexRecordReadsTheFirstFourBytesBigEndian)
{
    // The first four bytes read big-endian give 0x0102. The fifth byte, 0xFF, lies past the four
    // that are read and must not change the value.
    const uint8_t bytes[] = {0x00, 0x00, 0x01, 0x02, 0xFF};
    Record rec;
    ASSERT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_INDEX, bytes, sizeof bytes, &rec.r), 0u);
    EXPECT_EQ(rec.r->type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(rec.r->value, 0x0102u);

    // Three bytes are fewer than an index needs, so the call returns IN_DATA_INVALID and leaves
    // the output pointer null. A null data pointer or a null output pointer gives ARGUMENTBAD
    // instead.
    Record shortOne;
    EXPECT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_INDEX, bytes, 3, &shortOne.r),
              toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(shortOne.r, nullptr);
    EXPECT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_INDEX, nullptr, 4, &shortOne.r),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_INDEX, bytes, 4, nullptr), toU32(CosRet::ARGUMENTBAD));
    // The two-argument overload builds an index record from a number alone, and it also refuses a
    // null output pointer.
    EXPECT_EQ(FingerDevice::newFPRecord(7, nullptr), toU32(CosRet::ARGUMENTBAD));
}

TEST(FingerRecords, IdenticalByTypeIndexAndBytes)
{
    const uint8_t a[] = {1, 2, 3, 4, 5};
    const uint8_t b[] = {1, 2, 3, 4, 6};
    Record i1, i2, i3, d1, d2, d3, d4;
    // i1 and i2 share index 5 and i3 has 6. d4 holds only the first four bytes of a, so it differs
    // from d1 by length alone, while d3 differs from d1 in its last byte.
    ASSERT_EQ(FingerDevice::newFPRecord(5, &i1.r), 0u);
    ASSERT_EQ(FingerDevice::newFPRecord(5, &i2.r), 0u);
    ASSERT_EQ(FingerDevice::newFPRecord(6, &i3.r), 0u);
    ASSERT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_DATA, a, sizeof a, &d1.r), 0u);
    ASSERT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_DATA, a, sizeof a, &d2.r), 0u);
    ASSERT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_DATA, b, sizeof b, &d3.r), 0u);
    ASSERT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_DATA, a, 4, &d4.r), 0u);

    // The expected result is 0 for identical records and IN_DATA_INVALID for any difference in
    // type, index, bytes or length. A null on either side gives ARGUMENTBAD.
    struct Case {
        const _COSAPI_FPRecord *x, *y;
        uint32_t rc;
    } cases[] = {
        {i1.r, i2.r, 0},  {i1.r, i3.r, toU32(CosRet::IN_DATA_INVALID)}, {d1.r, d2.r, 0},
        {d1.r, d3.r, toU32(CosRet::IN_DATA_INVALID)}, {d1.r, d4.r, toU32(CosRet::IN_DATA_INVALID)},
        {i1.r, d1.r, toU32(CosRet::IN_DATA_INVALID)},
        {nullptr, i1.r, toU32(CosRet::ARGUMENTBAD)}, {i1.r, nullptr, toU32(CosRet::ARGUMENTBAD)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FingerDevice::isFingerIdentical(c.x, c.y), c.rc);

    // A zero-initialised record is refused even when it is compared with itself.
    _COSAPI_FPRecord empty{};
    EXPECT_EQ(FingerDevice::isFingerIdentical(&empty, &empty), toU32(CosRet::ARGUMENTBAD));

    Record copy;
    // The copy target is an entry made by newFPList, and after copyFPRecord it must compare
    // identical to its source.
    ASSERT_EQ(FingerDevice::newFPList(1, &copy.r), 0u);
    ASSERT_EQ(FingerDevice::copyFPRecord(d3.r, copy.r), 0u);
    EXPECT_EQ(FingerDevice::isFingerIdentical(copy.r, d3.r), 0u);
    EXPECT_EQ(FingerDevice::copyFPRecord(nullptr, copy.r), toU32(CosRet::ARGUMENTBAD));
}

TEST(FingerRecords, LogShowsTypeIndexAndLengthButNoTemplateBytes)
{
    const uint8_t secret[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x37};
    _COSAPI_FPRecord *list = nullptr;
    ASSERT_EQ(FingerDevice::newFPList(2, &list), 0u);
    ASSERT_EQ(COSAPI_InitFPRecord_Index(&list[0], 42), 0u);
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&list[1], secret, sizeof secret), 0u);
    {
        config_test::LogCapture log;
        // An index entry prints its value, and a data entry prints only its type and length. The
        // negative checks confirm that none of the data bytes reach the captured log in any of
        // three renderings.
        EXPECT_EQ(FingerDevice::printFPRecords(list, 2), 0u);
        EXPECT_TRUE(log.contains("finger[0]: 42"));
        EXPECT_TRUE(log.contains("finger[1]: type 2, length 6"));
        EXPECT_FALSE(log.contains("dead"));
        EXPECT_FALSE(log.contains("DEAD"));
        EXPECT_FALSE(log.contains("de ad"));
    }
    EXPECT_EQ(FingerDevice::printFPRecords(nullptr, 1), toU32(CosRet::ARGUMENTBAD));
    // The list is released with freeFPList and its entry count, not through the Record holder.
    EXPECT_EQ(FingerDevice::freeFPList(list, 2), 0u);
}

} // namespace
