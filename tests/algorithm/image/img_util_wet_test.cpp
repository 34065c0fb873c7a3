// Wet-finger measures and histogram statistics.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "img_ref.h"
#include "img_util.h"
#include "img_util_internal.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

using img_ref::to_block;

namespace {

class ImgWet : public ::testing::Test {
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
};

// Shannon entropy (hundredths of a bit, rounded) of the counts of dark
// (<= 39) pixels over the interior lines, in doubles.
int entropy_ref(const synth::Image &img, bool rows)
{
    std::map<int, int> freq;
    const int lines = rows ? img.h : img.w;
    for (int i = 1; i < lines - 1; ++i) {
        int c = 0;
        const int len = rows ? img.w : img.h;
        for (int j = 1; j < len - 1; ++j) {
            c += (rows ? img.at(j, i) : img.at(i, j)) <= 39;
        }
        ++freq[c];
    }
    double e = 0;
    for (const auto &f : freq) {
        const double p = double(f.second) / double(lines - 2);
        e -= p * std::log2(p);
    }
    return int(std::floor(e * 100 + 0.5));
}

} // namespace

TEST_F(ImgWet, LogTableFollowsItsRule)
{
    EXPECT_EQ(LOG_2e16[0], 0);
    EXPECT_EQ(LOG_2e16[1], 0);
    EXPECT_EQ(LOG_2e16[2], 19728);
    EXPECT_EQ(LOG_2e16[10], 65536);
    EXPECT_EQ(LOG_2e16[100], 131072);
    for (int k = 1; k <= 128; ++k) {
        EXPECT_EQ(LOG_2e16[k], int32_t(std::floor(std::log10(double(k)) * 65536.0 + 0.5))) << k;
        EXPECT_EQ(img_util_internal::log_2e16(k), LOG_2e16[k]);
    }
    // Beyond the table, the same rule.
    EXPECT_EQ(img_util_internal::log_2e16(1000), 3 * 65536);
    EXPECT_EQ(img_util_internal::log_2e16(200), int32_t(std::floor(std::log10(200.0) * 65536.0 + 0.5)));
}

TEST_F(ImgWet, EntropyAndPercentage)
{
    // Two equally frequent counts: one bit.
    int32_t hist[20] = {};
    hist[3] = 4;
    hist[5] = 4;
    EXPECT_EQ(get_entropy100(hist, 2, 1, 20, 10), 100);
    // One count only: zero.
    int32_t one[20] = {};
    one[7] = 8;
    EXPECT_EQ(get_entropy100(one, 1, 1, 20, 10), 0);
    // The combined entropy to percentage rule.
    const std::pair<int, int> rule[] = {{0, 0}, {574, 0}, {575, 0}, {579, 0}, {580, 1}, {1074, 99}, {1075, 100}, {2000, 100}};
    for (const auto &r : rule) {
        EXPECT_EQ(img_util_internal::wet_percentage_of_entropy(r.first), r.second) << r.first;
    }
    KSTestFailNthAlloc(2);
    EXPECT_EQ(get_entropy100(hist, 2, 1, 20, 10), -1000);
}

TEST_F(ImgWet, EqualCountsEverywhereGiveZero)
{
    // Dark diagonals every 5 pixels over a 20 x 10 interior: 4 per row, 2 per column.
    synth::Image img = synth::constant(22, 12, 200);
    for (int y = 1; y <= 10; ++y) {
        for (int x = 1; x <= 20; ++x) {
            if ((x - 1 + y - 1) % 5 == 0) {
                img.at(x, y) = 10;
            }
        }
    }
    G3ByteImagePtr b = to_block(img);
    uint32_t pct = 99;
    ASSERT_EQ(get_wet_percentage(b.get(), 22, 12, &pct), 0);
    EXPECT_EQ(pct, 0u);
    // Rows with chosen counts: half the rows 3, half 5 -> one bit by rows.
    synth::Image rows = synth::constant(20, 10, 200);
    for (int y = 1; y <= 8; ++y) {
        for (int x = 1; x <= (y <= 4 ? 3 : 5); ++x) {
            rows.at(x, y) = 0;
        }
    }
    G3ByteImagePtr r = to_block(rows);
    int32_t *counts = FindStrength(r.get()[0], 20, 10, 1);
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 3);
    EXPECT_EQ(counts[8], 5);
    int32_t distinct = 0;
    int32_t *hist = get_non_zero_hist(counts, &distinct, 1, 20, 10);
    ASSERT_NE(hist, nullptr);
    EXPECT_EQ(distinct, 2);
    EXPECT_EQ(get_entropy100(hist, distinct, 1, 20, 10), 100);
    KSFree(hist);
    KSFree(counts);
}

TEST_F(ImgWet, WetPercentageAgreesWithADoubleEntropy)
{
    // Kit captures at the two host sizes and a tall image (column counts
    // reach past the row table's w bins: the histogram is sized for both).
    struct Case {
        int w, h;
        double wet;
    };
    const Case cases[] = {{120, 25, 0.0}, {120, 25, 0.6}, {57, 46, 0.3}, {20, 60, 0.5}, {140, 132, 0.4}};
    const synth::Master m = synth::make_master(60);
    uint64_t seed = 1;
    for (const Case &c : cases) {
        synth::ImpressionParams p;
        p.wetness = c.wet;
        p.contact = 0.4;
        const synth::Image img = synth::make_capture(m, c.w, c.h, seed++, p).img;
        G3ByteImagePtr b = to_block(img);
        uint32_t pct = 999;
        ASSERT_EQ(get_wet_percentage(b.get(), c.w, c.h, &pct), 0);
        const int combined = entropy_ref(img, true) + entropy_ref(img, false);
        const int want = img_util_internal::wet_percentage_of_entropy(combined);
        EXPECT_NEAR(int(pct), want, 1) << c.w << "x" << c.h;
    }
    G3ByteImagePtr tiny = to_block(synth::constant(2, 9, 0));
    uint32_t pct = 5;
    EXPECT_EQ(get_wet_percentage(tiny.get(), 2, 9, &pct), -1002);
    EXPECT_EQ(pct, 0u);
    // Every allocation failing in turn: -1000 and 0.
    G3ByteImagePtr b = to_block(synth::noise(30, 20, 60, 40, 2));
    for (uint64_t k = 1; k <= 6; ++k) {
        pct = 5;
        KSTestFailNthAlloc(k);
        EXPECT_EQ(get_wet_percentage(b.get(), 30, 20, &pct), -1000) << k;
        KSTestFailNthAlloc(0);
        EXPECT_EQ(pct, 0u);
    }
}

TEST_F(ImgWet, BlockHelpers)
{
    const uint8_t span10[64] = {100, 110, 105, 100, 100, 100, 100, 100};
    const uint8_t span11[64] = {100, 111, 105, 100, 100, 100, 100, 100};
    EXPECT_EQ(check_line(span10, 8), 10);
    EXPECT_EQ(check_line(span10, 0), -255);
    EXPECT_EQ(is_avail_block(span10, 64), 0);
    EXPECT_EQ(is_avail_block(span11, 64), 2);
    int32_t hist[256] = {};
    EXPECT_EQ(fill_hist_table(span10, 64, hist), -1);
    EXPECT_EQ(hist[0], 56); // the bytes are added all the same
    EXPECT_EQ(fill_hist_table(span11, 64, hist), (100 + 111 + 105 + 500) / 64);
    int32_t empty[256] = {};
    EXPECT_EQ(find_hist_avg(empty, 0, 255), 0);
    EXPECT_EQ(find_hist_avg(hist, 200, 100), 0);
    int32_t two[256] = {};
    two[40] = 3;
    two[200] = 1;
    EXPECT_EQ(find_hist_avg(two, 0, 255), 80);
    int32_t b = -1, d = -1;
    get_hist_mlr(two, &b, &d);
    EXPECT_EQ(d, 40);
    EXPECT_EQ(b, 200);
    get_hist_mlr(empty, &b, &d);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(d, 0);
    int32_t acc[256] = {};
    joint_histogram(two, acc);
    joint_histogram(two, acc);
    EXPECT_EQ(acc[40], 6);

    // count_correlation: inside, covering, low side, high side, above.
    struct Case {
        int L, R, overlap;
    };
    const Case cases[] = {{60, 100, (40 + 1) * 128 / 151}, {40, 200, 128}, {30, 100, (50 + 1) * 128 / 151},
                          {100, 220, (100 + 1) * 128 / 151}, {210, 230, 0}};
    for (const Case &c : cases) {
        wet_block wb = {c.L, c.R, 0, -1};
        count_correlation(&wb, 200, 50);
        EXPECT_EQ(wb.range_overlap, c.overlap) << c.L << "-" << c.R;
    }
}

TEST_F(ImgWet, BlockDetector)
{
    // Flat: no usable block, 255.
    G3ByteImagePtr flat = to_block(synth::constant(32, 16, 120));
    int32_t v = -1;
    ASSERT_EQ(wet_finger_detector(flat.get(), 32, 16, &v), 0);
    EXPECT_EQ(v, 255);
    // Blocks spanning the image's grey range (40/200) and narrow dark blocks
    // (40/60): the narrow ones are wet, half of the candidates.
    synth::Image img(32, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 32; ++x) {
            const bool narrow = ((x / 8) + (y / 8)) % 2 == 1;
            img.at(x, y) = (x + y) % 2 ? 40 : (narrow ? 60 : 200);
        }
    }
    G3ByteImagePtr b = to_block(img);
    ASSERT_EQ(wet_finger_detector(b.get(), 32, 16, &v), 0);
    EXPECT_EQ(v, 50);
    wet_block wb = {};
    int32_t acc[256] = {};
    fill_block_data(b.get(), 32, 16, 8, 0, &wb, acc);
    EXPECT_EQ(wb.mean, 50);
    EXPECT_EQ(wb.dark_mean, 40);
    EXPECT_EQ(wb.bright_mean, 60);
    EXPECT_EQ(acc[60], 32);
    // A bright block (mean 211) adds nothing and is no candidate.
    synth::Image bright = synth::constant(8, 8, 211);
    bright.at(0, 0) = 200;
    bright.at(1, 0) = 222;
    bright.at(2, 0) = 211; // mean stays 211, first-row span 22
    G3ByteImagePtr bb = to_block(bright);
    int32_t acc2[256] = {};
    wet_block w2 = {};
    fill_block_data(bb.get(), 8, 8, 0, 0, &w2, acc2);
    EXPECT_EQ(w2.mean, 211);
    EXPECT_EQ(std::vector<int32_t>(acc2, acc2 + 256), std::vector<int32_t>(256, 0));
    ASSERT_EQ(wet_finger_detector(bb.get(), 8, 8, &v), 0);
    EXPECT_EQ(v, 255);
    // Kit captures stay in range.
    const synth::Master m = synth::make_master(61);
    for (uint64_t s = 1; s <= 3; ++s) {
        synth::ImpressionParams p;
        p.wetness = 0.3 * double(s);
        G3ByteImagePtr c = to_block(synth::make_capture(m, 57, 46, s, p).img);
        ASSERT_EQ(wet_finger_detector(c.get(), 57, 46, &v), 0);
        EXPECT_TRUE((v >= 0 && v <= 100) || v == 255) << v;
    }
    KSTestFailNthAlloc(1);
    v = 9;
    EXPECT_EQ(wet_finger_detector(b.get(), 32, 16, &v), -1000);
    EXPECT_EQ(v, 0);
}
