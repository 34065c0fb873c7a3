// Version texts: the update decision compares major, minor and patch as whole
// numbers and rewrites only an older module; anything that does not parse
// means no update.
#include <gtest/gtest.h>

#include "FingerDevice.h"

namespace
{

struct UpdateCase {
    const char *target;
    const char *device;
    bool update;
};

class NeedUpdate : public ::testing::TestWithParam<UpdateCase>
{
};

TEST_P(NeedUpdate, DecidesByWholeNumbers)
{
    const UpdateCase &c = GetParam();
    EXPECT_EQ(FingerDevice::check_need_update(c.target, c.device), c.update)
        << "image " << (c.target ? c.target : "(null)") << ", module " << (c.device ? c.device : "(null)");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, NeedUpdate,
    ::testing::Values(
        // Builds are not compared.
        UpdateCase{"V1.0.3_01|", "V1.0.3_07|", false}, UpdateCase{"V1.0.3_01|", "V1.0.3_01|", false},
        // Older modules are rewritten, at any field.
        UpdateCase{"V1.0.3_01|", "V1.0.2_01|", true}, UpdateCase{"V1.0.3_01|", "V0.9.9_99|", true},
        UpdateCase{"V2.0.0_00|", "V1.255.255_00|", true},
        // A newer module is never downgraded.
        UpdateCase{"V1.0.3_01|", "V1.0.4_01|", false}, UpdateCase{"V1.0.3_01|", "V1.1.0_00|", false},
        UpdateCase{"V1.0.3_01|", "V2.0.0_00|", false},
        // Whole numbers, not their low 8 bits: 259 and 3 share them.
        UpdateCase{"V1.0.259_01|", "V1.0.3_01|", true}, UpdateCase{"V1.0.3_01|", "V1.0.259_01|", false},
        UpdateCase{"V1.256.0_01|", "V1.0.9_01|", true},
        UpdateCase{"V1.0.100000000000000_1|", "V1.0.99999999999999_1|", true},
        // The leading character is not examined.
        UpdateCase{"X1.0.3_01|", "v1.0.2_01|", true},
        // Texts that do not parse, on either side.
        UpdateCase{"V1.0.3_01|", "V1.0|", false}, UpdateCase{"V1.0.3_01|", "", false},
        UpdateCase{"V1.0.3_01|", nullptr, false}, UpdateCase{nullptr, "V1.0.2_01|", false},
        UpdateCase{"V1.0.3_01|", "V1.0.2_01", false}, UpdateCase{"V1.0.3_01|", "V1..2_01|", false},
        UpdateCase{"V1.0.3_01|", "V1.0.x_01|", false}, UpdateCase{"V1.0.3_01|", "V1.0.-2_01|", false},
        UpdateCase{"V1.0.3_01|", "V1.0.1234567890123456_01|", false},
        UpdateCase{"V1.0.1234567890123456_01|", "V1.0.2_01|", false}));

TEST(ParseVersion, FieldsOfAVersionText)
{
    uint8_t major = 9, minor = 9, patch = 9, build = 9;
    ASSERT_EQ(FingerDevice::parse_ver_string("V1.0.3_01|", &major, &minor, &patch, &build), 1);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 3);
    EXPECT_EQ(build, 1);
    ASSERT_EQ(FingerDevice::parse_ver_string("V255.254.253_252|", &major, &minor, &patch, &build), 1);
    EXPECT_EQ(major, 255);
    EXPECT_EQ(build, 252);
}

TEST(ParseVersion, RefusesWhatDoesNotParseOrFitAByte)
{
    uint8_t v[4] = {7, 7, 7, 7};
    for (const char *text : {"V1.0|", "", "V1.0.3_01", "V1.0.256_01|", "V.0.3_01|", "V1.0.3_0a|"}) {
        EXPECT_EQ(FingerDevice::parse_ver_string(text, &v[0], &v[1], &v[2], &v[3]), 0) << text;
    }
    EXPECT_EQ(FingerDevice::parse_ver_string(nullptr, &v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[0], 7); // nothing written on a refusal
}

} // namespace
