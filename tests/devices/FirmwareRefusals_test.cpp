// The record of images modules did not take: what parses, what spoils the
// whole record (and at which line), and that what is written reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirmwareRefusals.h"

namespace
{

// The identifier is 64 hexadecimal characters. kLine is one complete line: identifier, space,
// version and newline.
const std::string kId(64, 'a');
const std::string kLine = kId + " V1.0.3_01|\n";

struct ParseCase {
    const char *name;
    std::string text;
    FirmwareRefusalsError error;
    size_t line;
    size_t count;
};

class RefusalsParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(RefusalsParse, WholeOrNothing)
{
    const ParseCase &c = GetParam();
    // out starts with one element and line at 99, so every case checks that both are overwritten.
    // On error out is emptied, and line names the failing line, counted from 1. On success, and
    // for TooLarge, line is 0.
    std::vector<FirmwareRefusal> out{FirmwareRefusal{}};
    size_t line = 99;
    EXPECT_EQ(Ruvex_ParseFirmwareRefusals(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size(),
                                          &out, &line),
              c.error);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(out.size(), c.count);
}

std::string many(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += kLine;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RefusalsParse,
    ::testing::Values(
        ParseCase{"Empty", "", FirmwareRefusalsError::None, 0, 0},
        ParseCase{"One", kLine, FirmwareRefusalsError::None, 0, 1},
        ParseCase{"UpperCaseHex", std::string(64, 'F') + " V1.0.3_01|\n", FirmwareRefusalsError::None, 0, 1},
        ParseCase{"Two", kLine + std::string(64, '0') + " V2\n", FirmwareRefusalsError::None, 0, 2},
        ParseCase{"Cut", kLine.substr(0, kLine.size() - 1), FirmwareRefusalsError::Unterminated, 1, 0},
        ParseCase{"CutInIdentifier", kLine + kId.substr(0, 10), FirmwareRefusalsError::BadIdentifier, 2, 0},
        ParseCase{"ShortIdentifier", kId.substr(1) + " V1\n", FirmwareRefusalsError::BadIdentifier, 1, 0},
        ParseCase{"NotHex", "g" + kId.substr(1) + " V1\n", FirmwareRefusalsError::BadIdentifier, 1, 0},
        ParseCase{"NoSpace", kId + "V1\n", FirmwareRefusalsError::BadIdentifier, 1, 0},
        ParseCase{"EmptyVersion", kId + " \n", FirmwareRefusalsError::BadVersion, 1, 0},
        ParseCase{"SpaceInVersion", kId + " V1 x\n", FirmwareRefusalsError::BadVersion, 1, 0},
        ParseCase{"ControlInVersion", kId + " V1\r\n", FirmwareRefusalsError::BadVersion, 1, 0},
        ParseCase{"NulInVersion", kId + " V1" + std::string(1, '\0') + "\n",
                  FirmwareRefusalsError::BadVersion, 1, 0},
        ParseCase{"LongVersion", kId + " " + std::string(128, 'V') + "\n", FirmwareRefusalsError::BadVersion,
                  1, 0},
        ParseCase{"EmptyLine", kLine + "\n", FirmwareRefusalsError::BadIdentifier, 2, 0},
        ParseCase{"MostLines", many(kFirmwareRefusalsMax), FirmwareRefusalsError::None, 0,
                  kFirmwareRefusalsMax},
        ParseCase{"TooManyLines", many(kFirmwareRefusalsMax + 1), FirmwareRefusalsError::TooLarge, 0, 0},
        ParseCase{"TooManyBytes", std::string(kFirmwareRefusalsBytesMax + 1, 'a'),
                  FirmwareRefusalsError::TooLarge, 0, 0}),
    [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

TEST(RefusalsFormat, ReadsBackAndKeepsTheNewest)
{
    std::vector<FirmwareRefusal> written;
    // kFirmwareRefusalsMax + 3 entries are written, each with its own identifier byte and version.
    for (size_t i = 0; i < kFirmwareRefusalsMax + 3; ++i) {
        FirmwareRefusal r;
        r.moduleId.fill(static_cast<uint8_t>(i));
        r.imageVersion = "V1.0." + std::to_string(i) + "_01|";
        written.push_back(r);
    }
    // Only the newest kFirmwareRefusalsMax entries are kept, dropping the first three, so read[i]
    // matches written[i + 3].
    const std::string text = Ruvex_FormatFirmwareRefusals(written);
    std::vector<FirmwareRefusal> read;
    size_t line = 0;
    ASSERT_EQ(Ruvex_ParseFirmwareRefusals(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &read,
                                          &line),
              FirmwareRefusalsError::None);
    ASSERT_EQ(read.size(), kFirmwareRefusalsMax);
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].moduleId, written[i + 3].moduleId);
        EXPECT_EQ(read[i].imageVersion, written[i + 3].imageVersion);
    }
}

TEST(RefusalsFormat, VersionTexts)
{
    // A version must be non-empty and contain no space, and 128 characters is too long.
    EXPECT_TRUE(Ruvex_FirmwareRefusalVersionOk("V1.0.3_01|"));
    EXPECT_FALSE(Ruvex_FirmwareRefusalVersionOk(""));
    EXPECT_FALSE(Ruvex_FirmwareRefusalVersionOk("V1 0"));
    EXPECT_FALSE(Ruvex_FirmwareRefusalVersionOk(std::string(128, 'V')));
    // Each error has a readable name, shown here for BadIdentifier.
    EXPECT_STREQ(Ruvex_FirmwareRefusalsErrorName(FirmwareRefusalsError::BadIdentifier),
                 "bad module identifier");
}

} // namespace
