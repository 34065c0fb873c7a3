// Wet-finger tests: the entropy test, the dark-and-flat count and the
// integer Otsu level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "IDTestUtil.h"
#include "ImageDetectLib.h"
#include "KernelSysLibHooks.h"
#include "img_util_internal.h"

using namespace idtest;

namespace
{

// Fixture whose TearDown switches allocation-failure injection off. A test that stops mid-loop
// with KSTestFailNthAlloc still armed therefore cannot make later tests fail.
class WetTest : public ::testing::Test
{
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
};

} // namespace

// Pins a few IDLOG_2e16 entries, with index 0 and 1 both holding 0, so a regenerated table that
// shifts any of them fails here.
TEST_F(WetTest, LogTableEntries)
{
    EXPECT_EQ(IDLOG_2e16[0], 0);
    EXPECT_EQ(IDLOG_2e16[1], 0);
    EXPECT_EQ(IDLOG_2e16[2], 19728);
    EXPECT_EQ(IDLOG_2e16[10], 65536);
    EXPECT_EQ(IDLOG_2e16[128], 138098);
}

// The cases bracket both ends of the ramp from entropy to percentage: every value up to 579 maps
// to 0, 580 is the first to give 1, 1074 still gives 99, and 1075 and above stay clamped at 100.
TEST_F(WetTest, EntropyPercentageMap)
{
    const struct {
        int entropy, pct;
    } cases[] = {{0, 0}, {574, 0}, {575, 0}, {579, 0}, {580, 1}, {1074, 99}, {1075, 100}, {5000, 100}};
    for (const auto &c : cases) {
        EXPECT_EQ(img_util_internal::wet_percentage_of_entropy(c.entropy), c.pct) << c.entropy;
    }
}

TEST_F(WetTest, EntropyTestOnSensorImages)
{
    // -1 is a sentinel: a call that returned 0 without writing pct would leave it behind and fail
    // the EXPECT_EQ.
    int32_t pct = -1;
    // No dark pixel: one bin each way, entropy 0.
    const std::vector<uint8_t> dry(108 * 21, 40);
    ASSERT_EQ(IDapi_wet_finger_detect(dry.data(), 108, 21, &pct), 0);
    EXPECT_EQ(pct, 0);
    // Evenly dark everywhere: again one count per direction.
    const std::vector<uint8_t> dark(108 * 21, 39);
    ASSERT_EQ(IDget_wet_percentage(dark.data(), 108, 21, &pct), 0);
    EXPECT_EQ(pct, 0);
    // Row y dark in its first y columns, column x dark in rows by the same
    // staircase: the counts spread over many values.
    std::vector<uint8_t> stairs(108 * 21, 200);
    // Row y gets 5*y dark columns, from 0 in row 0 to 100 of 108 in row 20, so the per-row counts
    // take 21 distinct values.
    for (int y = 0; y < 21; ++y) {
        for (int x = 0; x < 5 * y; ++x) {
            stairs[size_t(y) * 108 + x] = 10;
        }
    }
    ASSERT_EQ(IDapi_wet_finger_detect(stairs.data(), 108, 21, &pct), 0);
    // Only a range is checked: the staircase must give a nonzero percentage no larger than 100.
    EXPECT_GT(pct, 0);
    EXPECT_LE(pct, 100);
}

TEST_F(WetTest, EntropyTestRefusesSizesBeyondTheLogTable)
{
    int32_t pct = 5;
    // Sides of 131 in either direction, and sides of 2, are refused with -1001, while the 130 x
    // 130 image below is accepted. So 130 is the largest side these cases allow, and 2 lies below
    // the smallest.
    for (auto wh : {std::pair<int, int>{131, 21}, {108, 131}, {2, 21}, {108, 2}}) {
        const std::vector<uint8_t> px(size_t(wh.first) * wh.second, 10);
        EXPECT_EQ(IDget_wet_percentage(px.data(), wh.first, wh.second, &pct), -1001) << wh.first;
    }
    const std::vector<uint8_t> edge(130 * 130, 10);
    EXPECT_EQ(IDget_wet_percentage(edge.data(), 130, 130, &pct), 0);
    // A null pixel pointer is refused by both entry points with the same -1001.
    EXPECT_EQ(IDget_wet_percentage(nullptr, 108, 21, &pct), -1001);
    EXPECT_EQ(IDapi_wet_finger_detect(nullptr, 108, 21, &pct), -1001);
}

TEST_F(WetTest, EntropyTestAllocationFailures)
{
    // Every seventh pixel dark on a bright field gives a nonuniform image, so the call runs its
    // full path and makes all its allocations.
    std::vector<uint8_t> px(108 * 21, 200);
    for (size_t i = 0; i < px.size(); i += 7) {
        px[i] = 5;
    }
    int32_t pct = 0;
    // allocations_of counts the allocations made by one successful call, and that count bounds the
    // loop below, which fails each allocation in turn.
    const uint64_t n = allocations_of([&] { ASSERT_EQ(IDget_wet_percentage(px.data(), 108, 21, &pct), 0); });
    ASSERT_GE(n, 2u);
    // Every forced failure must report -1001, and pct is preset to 77 each round so the check can
    // tell whether the call got far enough to write it.
    for (uint64_t k = 1; k <= n; ++k) {
        KSTestFailNthAlloc(k);
        pct = 77;
        const int32_t rc = IDget_wet_percentage(px.data(), 108, 21, &pct);
        // Injection is switched off right after the call so the EXPECT macros and the next round
        // allocate normally.
        KSTestFailNthAlloc(0);
        EXPECT_EQ(rc, -1001) << k;
        EXPECT_EQ(pct, k == 1 ? 77 : 0) << k; // zeroed once the copy is made
    }
}

TEST_F(WetTest, IntegerOtsu)
{
    // 40 pixels at 50 and 60 at 200: the expected level is the darker value itself, 50, not a
    // point between the two.
    std::vector<uint8_t> two(100, 50);
    std::fill(two.begin() + 40, two.end(), 200);
    EXPECT_EQ(get_threshold_value_Otsu(two.data(), 100), 50);
    // A single grey level has no split, and the function gives 0, just as it does for a null
    // buffer.
    const std::vector<uint8_t> one(64, 100);
    EXPECT_EQ(get_threshold_value_Otsu(one.data(), 64), 0);
    // 10, 20 close together and 240 far: the split after 20.
    std::vector<uint8_t> three = {10, 10, 10, 20, 20, 20, 240, 240, 240};
    EXPECT_EQ(get_threshold_value_Otsu(three.data(), 9), 20);
    EXPECT_EQ(get_threshold_value_Otsu(nullptr, 9), 0);
}

TEST_F(WetTest, DarkAndFlatCount)
{
    // Flat: no stretch, deviation 0, no Otsu split: only the bias.
    for (auto wh : {std::pair<int, int>{57, 46}, {120, 25}}) {
        const std::vector<uint8_t> flat(size_t(wh.first) * wh.second, 90);
        std::vector<uint8_t> mask(flat.size(), 7);
        int32_t pct = -1;
        ASSERT_EQ(
            IDcount_dark_percentage_bias(mask.data(), flat.data(), wh.first, wh.second, 3, 128, 10, 2, &pct),
            0);
        EXPECT_EQ(pct, 2);
        // A flat image writes nothing into the mask, so the 7 it was filled with survives
        // everywhere.
        EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t v) { return v == 7; }));
        ASSERT_EQ(IDapi_wet_finger_detect(flat.data(), wh.first, wh.second, &pct), 0);
        EXPECT_EQ(pct, 2);
    }
    // Left half dark and flat, right half bright: the dark interior counts,
    // nothing bright does, and the output is the marked share plus the bias.
    const int w = 60, h = 40;
    // Columns 0..29 of each row are set to 20 and columns 30..59 stay at 230.
    std::vector<uint8_t> px(size_t(w) * h, 230);
    for (int y = 0; y < h; ++y) {
        std::fill(px.begin() + y * w, px.begin() + y * w + 30, 20);
    }
    std::vector<uint8_t> mask(px.size(), 0);
    int32_t pct = -1;
    ASSERT_EQ(IDcount_dark_percentage_bias(mask.data(), px.data(), w, h, 3, 128, 10, 2, &pct), 0);
    // Marked pixels are those set to 255. Columns 23..29 near the boundary go unchecked, since
    // only x <= 22 must be marked and x >= 30 must not.
    long marked = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool m = mask[size_t(y) * w + x] == 255;
            marked += m;
            if (x >= 30) {
                EXPECT_FALSE(m) << x << "," << y;
            }
            if (x <= 22) {
                EXPECT_TRUE(m) << x << "," << y;
            }
        }
    }
    // Integer division truncates the share before the bias is added; for example, 1000 marked of
    // 2400 gives 41, plus 2 is 43.
    EXPECT_EQ(pct, int32_t(marked * 100 / (w * h) + 2));
    // Capped at 100.
    ASSERT_EQ(IDcount_dark_percentage_bias(nullptr, px.data(), w, h, 3, 128, 10, 90, &pct), 0);
    EXPECT_EQ(pct, 100);
}

TEST_F(WetTest, DarkAndFlatCountAllocationFailures)
{
    std::vector<uint8_t> px(57 * 46, 230);
    // The top 20 of the 46 rows are dark, the rest bright.
    std::fill(px.begin(), px.begin() + 57 * 20, 20);
    std::vector<uint8_t> mask(px.size(), 0);
    int32_t pct = 0;
    // A fifth argument of -1 and a null pixel pointer are both refused with -1001.
    EXPECT_EQ(IDcount_dark_percentage_bias(mask.data(), px.data(), 57, 46, -1, 128, 10, 2, &pct), -1001);
    EXPECT_EQ(IDcount_dark_percentage_bias(mask.data(), nullptr, 57, 46, 3, 128, 10, 2, &pct), -1001);
    const uint64_t n = allocations_of([&] {
        ASSERT_EQ(IDcount_dark_percentage_bias(mask.data(), px.data(), 57, 46, 3, 128, 10, 2, &pct), 0);
    });
    ASSERT_GE(n, 7u); // copy, mask, three work images, two running sums
    // Each of the n allocations, failed in turn, must turn into -1001.
    for (uint64_t k = 1; k <= n; ++k) {
        KSTestFailNthAlloc(k);
        const int32_t rc = IDcount_dark_percentage_bias(mask.data(), px.data(), 57, 46, 3, 128, 10, 2, &pct);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(rc, -1001) << k;
    }
}
