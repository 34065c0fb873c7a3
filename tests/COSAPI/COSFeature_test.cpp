#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "COSFeature.h"
#include "CommUtil_Helper.h"

namespace
{

constexpr uint32_t kOk = 0;
constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD); // keeps the table rows short
// This is a fresh object's customer code, and also the one a customer rule writes when no row
// matches its input. A refused call leaves whatever code was there.
constexpr uint32_t kUnknown = 0xFFFF;

// The flags of a feature set, in field order.
struct Flags {
    // All eleven fields are single bytes, so the struct has no padding. That lets operator==
    // memcmp it and lets describe walk it as sizeof(Flags) consecutive bytes in field order. The
    // fifth flag, selfReport, is 0 in every expected set below.
    uint8_t secureChannel, listVerify, deviceCheck, feature4, selfReport, productIdQuery, feature7, feature9,
        feature10, feature11, feature12;
    bool operator==(const Flags &o) const { return std::memcmp(this, &o, sizeof(*this)) == 0; }
};

// Copies the members in the same order as the Flags fields; any other order would make describe
// report a flag at the wrong position.
Flags flagsOf(const COSFeature_FPModule &f)
{
    return {f.m_secureChannel,   f.m_listVerify,     f.m_deviceCheck, f.m_feature4,
            f.m_selfReportState, f.m_productIdQuery, f.m_feature7,    f.m_feature9,
            f.m_feature10,       f.m_feature11,      f.m_feature12};
}

// Writes one character per flag in field order; for example, kBase4 gives "11110000000".
std::string describe(const Flags &f)
{
    const uint8_t *b = &f.secureChannel;
    std::string s;
    for (size_t i = 0; i < sizeof(Flags); ++i)
        s += b[i] ? '1' : '0';
    return s;
}

constexpr Flags kNone = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr Flags kBase = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};     // channel, list verification, device check
constexpr Flags kBase4 = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};    // ... and feature 4
constexpr Flags kBase4Pid = {1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0}; // ... and product identifier query
constexpr Flags kAll = {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1};      // ... and features 7, 9 to 12

// The 16 information bytes with the line digit at byte 6.
std::vector<uint8_t> info(uint8_t digit, size_t length = 16)
{
    // Every byte except the digit is 'A', so only byte 6 can steer a rule. A length of 6 or less
    // gets no digit at all.
    std::vector<uint8_t> bytes(length, 'A');
    if (length > 6)
        bytes[6] = digit;
    return bytes;
}

struct Row {
    const char *name;
    _COSAPI_COSTYPE cosType;
    std::vector<uint8_t> version;
    std::optional<std::vector<uint8_t>> info; // nullopt: no information bytes
    uint32_t ret;
    Flags flags;
    uint32_t customer;
};

void runRows(const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new object, because flags set by one call are never cleared and would
        // carry into the next row.
        COSFeature_FPModule set;
        const uint8_t *infoBytes = row.info ? row.info->data() : nullptr;
        const uint64_t infoLength = row.info ? row.info->size() : 0;
        // An empty version vector becomes a null pointer with length 0, which is how the "no
        // version" row checks that a missing version is refused.
        const uint8_t *version = row.version.empty() ? nullptr : row.version.data();
        EXPECT_EQ(toU32(set.setFeatures(row.cosType, version, row.version.size(), infoBytes, infoLength)),
                  row.ret);
        // Comparing the strings rather than the Flags values prints both bit patterns when a row
        // fails.
        EXPECT_EQ(describe(flagsOf(set)), describe(row.flags));
        EXPECT_EQ(set.m_customerCode, row.customer);
    }
}

TEST(COSFeatureFPModule, StartsWithNothingAndAnUnknownCustomer)
{
    COSFeature_FPModule set;
    EXPECT_TRUE(flagsOf(set) == kNone);
    EXPECT_EQ(set.m_customerCode, kUnknown);
}

// Product line 1: the rule by line digit and revision, then the customer by
// line digit unless the module reports its product identifier.
TEST(COSFeatureFPModule, ProductLine1)
{
    runRows({
        {"digit 0, revision 1: nothing", 202, {0x01, 0, 0, 1}, info('0'), kOk, kNone, 0},
        {"digit 0, revision 0: nothing", 202, {0x01, 0, 0, 0}, info('0'), kOk, kNone, 0},
        {"digit 0, revision 2", 202, {0x01, 0, 0, 2}, info('0'), kOk, kBase, 0},
        {"digit 1, revision 7, serial type", 20, {0x01, 0, 0, 7}, info('1'), kOk, kBase, 1},
        {"digit 1, revision 8, type 51", 51, {0x01, 0, 0, 8}, info('1'), kOk, kBase4, 14},
        {"digit 1, other type", 202, {0x01, 0, 0, 8}, info('1'), kOk, kBase4, kUnknown},
        {"digit 1, serial type 52", 52, {0x01, 0, 0, 2}, info('1'), kOk, kBase, 1},
        {"digit 2, revision 5", 202, {0x01, 0x77, 0x00, 0x05}, info('2'), kOk, kBase, 3},
        {"digit 2, revision 11", 202, {0x01, 0, 0, 11}, info('2'), kOk, kBase4, 3},
        {"digit 2, revision 12: own product id",
         202,
         {0x01, 0x77, 0x00, 0x0C},
         info('2'),
         kOk,
         kBase4Pid,
         kUnknown},
        {"digit 3, revision 10", 202, {0x01, 0, 0x00, 0x0A}, info('3'), kOk, kBase4, 2},
        {"digit 3, revision 13", 202, {0x01, 0, 0, 13}, info('3'), kOk, kBase4Pid, kUnknown},
        {"digit 3, revision 14", 202, {0x01, 0, 0, 14}, info('3'), kOk, kAll, kUnknown},
        {"digit 4, revision 1: nothing", 202, {0x01, 0, 0, 1}, info('4'), kOk, kNone, 4},
        {"digit 4, revision 7", 202, {0x01, 0, 0, 7}, info('4'), kOk, kBase, 4},
        {"digit 4, revision 9", 202, {0x01, 0, 0, 9}, info('4'), kOk, kBase4, 4},
        {"digit 4, revision 10: own product id",
         202,
         {0x01, 0, 0x00, 0x0A},
         info('4'),
         kOk,
         kBase4Pid,
         kUnknown},
        {"digit 4, revision 14", 202, {0x01, 0, 0, 14}, info('4'), kOk, kAll, kUnknown},
        {"other digit, revision 0", 202, {0x01, 0, 0, 0}, info('X'), kOk, kBase4, kUnknown},
        {"other digit, revision 11", 202, {0x01, 0, 0, 11}, info('X'), kOk, kBase4, kUnknown},
        {"other digit, revision 12", 202, {0x01, 0, 0, 12}, info('X'), kOk, kBase4Pid, kUnknown},
        {"other digit, revision 14", 202, {0x01, 0, 0, 14}, info('X'), kOk, kAll, kUnknown},
        {"digit '5' is another digit", 20, {0x01, 0, 0, 1}, info('5'), kOk, kBase4, kUnknown},
        {"digit 0x00 is another digit", 20, {0x01, 0, 0, 1}, info(0x00), kOk, kBase4, kUnknown},
        {"digit 0x01 is not '1'", 20, {0x01, 0, 0, 1}, info(0x01), kOk, kBase4, kUnknown},
        // The revision is bytes 2 and 3, high byte first; byte 1 plays no part.
        {"revision 0x0100", 202, {0x01, 0, 0x01, 0x00}, info('0'), kOk, kAll, kUnknown},
        {"revision 0x0C00", 202, {0x01, 0, 0x0C, 0x00}, info('0'), kOk, kAll, kUnknown},
        {"byte 1 ignored", 202, {0x01, 0xFF, 0x00, 0x01}, info('0'), kOk, kNone, 0},
        // The line is the low four bits of byte 0.
        {"high bits of byte 0 ignored", 202, {0xF1, 0, 0, 5}, info('2'), kOk, kBase, 3},
        {"longer inputs are fine", 202, {0x01, 0, 0, 5, 9, 9}, info('2', 32), kOk, kBase, 3},
        // Refusals leave everything as it was.
        {"only 8 information bytes", 202, {0x01, 0, 0, 14}, info('3', 8), kArgumentBad, kNone, kUnknown},
        {"15 information bytes", 202, {0x01, 0, 0, 14}, info('3', 15), kArgumentBad, kNone, kUnknown},
        {"no information bytes", 202, {0x01, 0, 0, 14}, std::nullopt, kArgumentBad, kNone, kUnknown},
        {"3-byte version", 202, {0x01, 0, 0}, info('3'), kArgumentBad, kNone, kUnknown},
        {"1-byte version", 202, {0x01}, info('3'), kArgumentBad, kNone, kUnknown},
    });
}

// Product lines 2 to 4: the rule by revision, then the customer by COS type,
// and for serial types without a row by product line.
TEST(COSFeatureFPModule, ProductLines2To4)
{
    runRows({
        {"line 2, revision 1: nothing, serial 20",
         20,
         {0x02, 0x00, 0x00, 0x01},
         std::nullopt,
         kOk,
         kNone,
         13},
        {"line 2, revision 0: nothing", 20, {0x02, 0x00, 0x00, 0x00}, std::nullopt, kOk, kNone, 13},
        {"line 2, byte 1 is 2", 20, {0x02, 0x02, 0x00, 0x02}, std::nullopt, kOk, kBase, 13},
        {"line 2, byte 1 is 3", 52, {0x02, 0x03, 0x00, 0x06}, std::nullopt, kOk, kBase, 4},
        {"line 2, byte 1 is 1", 18, {0x02, 0x01, 0x00, 0x07}, std::nullopt, kOk, kBase4, kUnknown},
        {"line 2, byte 1 is 0xFF", 34, {0x02, 0xFF, 0x00, 0x07}, std::nullopt, kOk, kBase4, kUnknown},
        {"line 3, serial 32", 32, {0x03, 0x00, 0x00, 0x0A}, std::nullopt, kOk, kBase4, 5},
        {"line 4, serial 34", 34, {0x04, 0x00, 0x00, 0x05}, std::nullopt, kOk, kBase, 6},
        {"line 3, type 75", 75, {0x03, 0x00, 0x00, 0x0A}, std::nullopt, kOk, kBase4, 32},
        {"line 3, type 75, revision 11: own product id",
         75,
         {0x03, 0x5A, 0x00, 0x0B},
         std::nullopt,
         kOk,
         kBase4Pid,
         kUnknown},
        {"type 33", 33, {0x02, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, 12},
        {"type 24", 24, {0x03, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, 5},
        {"type 53", 53, {0x04, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, 4},
        {"type 61", 61, {0x02, 0x07, 0x00, 0x02}, std::nullopt, kOk, kBase, 4},
        {"type 63", 63, {0x03, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, 4},
        {"type 66", 66, {0x04, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, 16},
        {"type 150", 150, {0x02, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, 16},
        {"type 151", 151, {0x03, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, 16},
        {"other type", 202, {0x03, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, kUnknown},
        {"other type, line 2", 51, {0x02, 0x00, 0x00, 0x02}, std::nullopt, kOk, kBase, kUnknown},
        {"revision 6", 202, {0x04, 0x00, 0x00, 0x06}, std::nullopt, kOk, kBase, kUnknown},
        {"revision 7", 202, {0x04, 0x00, 0x00, 0x07}, std::nullopt, kOk, kBase4, kUnknown},
        {"revision 10", 202, {0x04, 0x00, 0x00, 0x0A}, std::nullopt, kOk, kBase4, kUnknown},
        {"revision 0xFFFF never earns the rest",
         202,
         {0x04, 0x00, 0xFF, 0xFF},
         std::nullopt,
         kOk,
         kBase4Pid,
         kUnknown},
        {"information bytes not needed", 20, {0x03, 0x00, 0x00, 0x02}, info('9', 2), kOk, kBase, 5},
        {"3-byte version", 20, {0x03, 0x00, 0x00}, std::nullopt, kArgumentBad, kNone, kUnknown},
    });
}

// Product line 5: five flags whatever the revision, no customer rule; every
// other line sets nothing.
TEST(COSFeatureFPModule, ProductLine5AndOthers)
{
    runRows({
        {"line 5, revision 0", 20, {0x05, 0x00, 0x00, 0x00}, std::nullopt, kOk, kBase4Pid, kUnknown},
        {"line 5, revision 0xFFFF", 20, {0x05, 0xAB, 0xFF, 0xFF}, std::nullopt, kOk, kBase4Pid, kUnknown},
        {"line 5, 2-byte version", 20, {0x05, 0x00}, std::nullopt, kArgumentBad, kNone, kUnknown},
        {"line 0", 20, {0x00, 0x00, 0x00, 0x20}, info('0'), kOk, kNone, kUnknown},
        {"line 6", 20, {0x06, 0x00, 0x00, 0x20}, info('0'), kOk, kNone, kUnknown},
        {"line 6, one byte", 20, {0x06}, std::nullopt, kOk, kNone, kUnknown},
        {"line 15", 20, {0x0F, 0x00, 0x00, 0x20}, info('0'), kOk, kNone, kUnknown},
        {"line 0 in 0x10", 20, {0x10, 0x00, 0x00, 0x20}, info('0'), kOk, kNone, kUnknown},
        {"no version", 20, {}, info('0'), kArgumentBad, kNone, kUnknown},
    });
    // A version pointer with length 0 is refused too.
    COSFeature_FPModule set;
    // A non-null version with length 0 is refused just like a missing one, so the check covers the
    // length as well as the pointer.
    const uint8_t version[4] = {0x05, 0, 0, 0};
    EXPECT_EQ(toU32(set.setFeatures(20, version, 0, nullptr, 0)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_TRUE(flagsOf(set) == kNone);
}

TEST(COSFeatureFPModule, FlagsAreNeverCleared)
{
    COSFeature_FPModule set;
    const uint8_t full[4] = {0x01, 0, 0, 14};
    const uint8_t early[4] = {0x01, 0, 0, 1};
    const std::vector<uint8_t> digit3 = info('3');
    ASSERT_EQ(toU32(set.setFeatures(202, full, 4, digit3.data(), 16)), kOk);
    ASSERT_TRUE(flagsOf(set) == kAll);
    // The second call, with revision 1 on the same line and digit, succeeds but leaves every flag
    // set, so setFeatures only ever turns flags on.
    EXPECT_EQ(toU32(set.setFeatures(202, early, 4, digit3.data(), 16)), kOk);
    EXPECT_TRUE(flagsOf(set) == kAll);
    // A refused call leaves what earlier calls set.
    EXPECT_EQ(toU32(set.setFeatures(202, full, 4, digit3.data(), 8)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_TRUE(flagsOf(set) == kAll);
}

TEST(COSFeatureFPModule, CustomerChangesOnlyWhenACustomerRuleRuns)
{
    COSFeature_FPModule set;
    const uint8_t line1[4] = {0x01, 0, 0, 5};
    const uint8_t line5[4] = {0x05, 0, 0, 5};
    const uint8_t line1Other[4] = {0x01, 0, 0, 0};
    const std::vector<uint8_t> digit2 = info('2');
    const std::vector<uint8_t> other = info('Z');
    ASSERT_EQ(toU32(set.setFeatures(202, line1, 4, digit2.data(), 16)), kOk);
    EXPECT_EQ(set.m_customerCode, 3u);
    ASSERT_EQ(toU32(set.setFeatures(202, line5, 4, nullptr, 0)), kOk);
    EXPECT_EQ(set.m_customerCode, 3u); // no customer rule for line 5
    ASSERT_EQ(set.m_productIdQuery, 1);
    // Once the module reports its product identifier, the customer rule is skipped.
    ASSERT_EQ(toU32(set.setFeatures(202, line1Other, 4, other.data(), 16)), kOk);
    EXPECT_EQ(set.m_customerCode, 3u);

    COSFeature_FPModule second;
    ASSERT_EQ(toU32(second.setFeatures(202, line1, 4, digit2.data(), 16)), kOk);
    ASSERT_EQ(toU32(second.setFeatures(202, line1Other, 4, other.data(), 16)), kOk);
    EXPECT_EQ(second.m_customerCode, kUnknown); // an unknown digit overwrites with the unknown customer
}

TEST(COSFeatureFPModule, RulesCalledOnTheirOwn)
{
    const uint8_t version[4] = {0x01, 0, 0, 20};
    const std::vector<uint8_t> digit4 = info('4');
    {
        COSFeature_FPModule set;
        // setJ7Customers reads only the digit, so a null version with length 0 is accepted here
        // although setFeatures refuses it. It still needs sixteen non-null information bytes.
        EXPECT_EQ(toU32(set.setJ7Customers(202, nullptr, 0, digit4.data(), 16)), kOk);
        EXPECT_EQ(set.m_customerCode, 4u);
        // The refusals for 15 bytes and for null information bytes both leave customer 4 in place.
        EXPECT_EQ(toU32(set.setJ7Customers(202, version, 4, digit4.data(), 15)), toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(toU32(set.setJ7Customers(202, version, 4, nullptr, 16)), toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(set.m_customerCode, 4u);
        EXPECT_TRUE(flagsOf(set) == kNone); // customer rules set no flag
    }
    {
        COSFeature_FPModule set;
        EXPECT_EQ(toU32(set.setJ7Features(version, 4, digit4.data(), 16)), kOk);
        EXPECT_TRUE(flagsOf(set) == kAll);
        EXPECT_EQ(set.m_customerCode, kUnknown); // feature rules set no customer
    }
    {
        // A serial type on a line the Mevu customers do not list.
        COSFeature_FPModule set;
        // The customer is preset to something other than kUnknown, so a kUnknown afterwards proves
        // the rule wrote it rather than left the default.
        set.m_customerCode = 77;
        EXPECT_EQ(toU32(set.setMevuCustomers(20, version, 4, nullptr, 0)), kOk);
        EXPECT_EQ(set.m_customerCode, kUnknown);
        // The remaining rule methods refuse a null version, or one shorter than 4 bytes, before
        // touching any flag.
        EXPECT_EQ(toU32(set.setMevuCustomers(20, nullptr, 4, nullptr, 0)), toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(toU32(set.setMevuFeatures(nullptr, 4, nullptr, 0)), toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(toU32(set.setZLKFeatures(version, 3, nullptr, 0)), toU32(CosRet::ARGUMENTBAD));
        EXPECT_TRUE(flagsOf(set) == kNone);
    }
}

// isSerialCOSType answers with a status, OK or IN_DATA_INVALID, not a bool. The refused list
// includes neighbours such as 17, 19, 33 and 51, so a range test used in place of the exact five
// values would be caught.
TEST(COSFeatureFPModule, SerialCOSTypes)
{
    for (_COSAPI_COSTYPE t : {18u, 20u, 32u, 34u, 52u})
        EXPECT_EQ(toU32(COSFeature_FPModule::isSerialCOSType(t)), kOk) << t;
    for (_COSAPI_COSTYPE t : {0u, 17u, 19u, 33u, 47u, 51u, 102u, 157u, 202u, 0xFFFFFFFFu})
        EXPECT_EQ(toU32(COSFeature_FPModule::isSerialCOSType(t)), toU32(CosRet::IN_DATA_INVALID)) << t;
}

// Construction records the host byte order in m_littleEndian and zeroes m_reserved; none of the
// calls below, made through the COSFeature base, changes either field.
TEST(COSFeatureUSBMultiCard, KnowsTheHostByteOrderAndSetsNothing)
{
    COSFeature_USBMultiCard set;
    EXPECT_EQ(set.m_littleEndian, CommUtil_IsLittleEndian() ? 1 : 0);
    EXPECT_EQ(set.m_reserved, 0);
    COSFeature &base = set;
    const uint8_t version[4] = {1, 2, 3, 4};
    // Without a COS type, a non-null version of at least 4 bytes succeeds, while a shorter or null
    // version is refused.
    EXPECT_EQ(toU32(base.setFeatures(version, 4, nullptr, 0)), kOk);
    EXPECT_EQ(toU32(base.setFeatures(version, 3, nullptr, 0)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(base.setFeatures(nullptr, 4, nullptr, 0)), toU32(CosRet::ARGUMENTBAD));
    // The overload that takes a COS type is not supported by this feature set, whatever version it
    // is given.
    EXPECT_EQ(toU32(base.setFeatures(21u, version, 4, nullptr, 0)), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(set.m_littleEndian, CommUtil_IsLittleEndian() ? 1 : 0);
    EXPECT_EQ(set.m_reserved, 0);
}

} // namespace
