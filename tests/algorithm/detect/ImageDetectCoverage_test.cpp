// Grey min/max filters, the single-precision Otsu level, finger coverage and
// the empty-sensor test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "IDTestUtil.h"
#include "ImageDetectLib.h"
#include "KernelSysLibHooks.h"

using namespace idtest;

namespace
{

class CoverageTest : public ::testing::Test
{
protected:
    // Each test arms allocation failures with KSTestFailNthAlloc(k) and disarms them with 0.
    // Resetting to 0 here means a test that stops early on a failed ASSERT cannot leave a failure
    // armed for the next test.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

// Builds a w x h image in which each byte comes from rng.below(256). The tests pass a different
// seed for each size, so every case gets its own image, and a failing case can be reproduced from
// its seed.
std::vector<uint8_t> random_bytes(int w, int h, uint64_t seed)
{
    synth::Rng rng(seed);
    std::vector<uint8_t> px(size_t(w) * h);
    for (uint8_t &p : px) {
        p = uint8_t(rng.below(256));
    }
    return px;
}

// Plain window extreme, dy/dx half-sizes, clipped.
std::vector<uint8_t> plain_window(const std::vector<uint8_t> &px, int w, int h, int ry, int rx, bool max)
{
    std::vector<uint8_t> out(px.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // 0 is the identity for max and 255 for min, so the first pixel read always replaces
            // the start value.
            int best = max ? 0 : 255;
            // The window is clipped to the image and not padded. Near a border only the pixels
            // that exist are compared, so the window there is smaller.
            for (int yy = std::max(0, y - ry); yy <= std::min(h - 1, y + ry); ++yy) {
                for (int xx = std::max(0, x - rx); xx <= std::min(w - 1, x + rx); ++xx) {
                    const int v = px[size_t(yy) * w + xx];
                    best = max ? std::max(best, v) : std::min(best, v);
                }
            }
            out[size_t(y) * w + x] = uint8_t(best);
        }
    }
    return out;
}

// Image of bg with dark (v) rectangles [x0, x1) x [y0, y1).
struct Rect {
    // Half-open bounds: x1 and y1 are one past the last dark column and row, so a width is simply
    // x1 - x0.
    int x0, y0, x1, y1;
};
// Later rectangles overwrite earlier ones, but every rectangle uses the same value v, so overlaps
// make no difference.
std::vector<uint8_t> rects(int w, int h, uint8_t bg, uint8_t v, const std::vector<Rect> &list)
{
    std::vector<uint8_t> px(size_t(w) * h, bg);
    for (const Rect &r : list) {
        for (int y = r.y0; y < r.y1; ++y) {
            for (int x = r.x0; x < r.x1; ++x) {
                px[size_t(y) * w + x] = v;
            }
        }
    }
    return px;
}

IDDetectInput input_of(const std::vector<uint8_t> &px, int w, int h)
{
    // Value-initialised, so any field not set below starts at zero. The empty-detection tests
    // override emptyHigh and emptyLow; the other fields stay at these values in every test.
    IDDetectInput in{};
    in.image = px.data();
    in.width = w;
    in.height = h;
    in.emptyHigh = 85;
    in.emptyLow = 45;
    in.water = 50;
    in.coverage = 30;
    return in;
}

// Coverage of IPPartialDetect on the image (mask optional).
int32_t partial(const std::vector<uint8_t> &px, int w, int h, std::vector<uint8_t> *mask = nullptr,
                int32_t *rc = nullptr)
{
    // Sets up the same inputs the detector expects: a max-min stretched copy (st), the grey range
    // of the original, and a mask image for it to write.
    ImagePtr img = bytes(w, h, px);
    ImagePtr st(IDAllocByteImage(w, h));
    ImagePtr m(IDAllocByteImage(w, h));
    IDMaxMinNorImage(st.get()[0], img.get()[0], w, h);
    const int32_t range = image_data_range_roi(img.get()[0], w, h);
    // -7 is never a valid coverage or threshold, so a call that fails to write them shows up in
    // the result.
    int32_t cov = -7, thr = -7;
    const int32_t code = IPPartialDetect(m.get(), img.get(), st.get(), range, w, h, &cov, &thr);
    if (rc != nullptr) {
        *rc = code;
    }
    if (mask != nullptr) {
        *mask = pixels(m.get(), w, h);
    }
    return cov;
}

bool all_equal(const std::vector<uint8_t> &v, uint8_t x)
{
    // Returns true for an empty vector, so callers always compare against a full w * h image.
    return std::all_of(v.begin(), v.end(), [x](uint8_t p) { return p == x; });
}

} // namespace

TEST_F(CoverageTest, OtsuKeepsLaterLevelOnTiesNeverPicks255AndNeedsTwoLevels)
{
    int32_t hist[256] = {0};
    hist[10] = 5;
    hist[20] = 5;
    EXPECT_EQ(otsu_threshold(hist, 10), 19); // every level 10..19 splits alike: the last wins
    std::fill(hist, hist + 256, 0);
    hist[0] = 5;
    hist[255] = 5;
    // With only levels 0 and 255, every split from 0 to 254 separates them equally well. The
    // later-tie rule picks 254, and 255 is never chosen because it would leave nothing above the
    // threshold.
    EXPECT_EQ(otsu_threshold(hist, 10), 254);
    for (int level : {0, 100, 255}) {
        std::fill(hist, hist + 256, 0);
        hist[level] = 42;
        // A histogram with a single level has no between-class variance anywhere, and the result
        // is 0 whatever that level is.
        EXPECT_EQ(otsu_threshold(hist, 42), 0) << level;
    }
    // Three levels: the split isolating the larger, farther group.
    std::fill(hist, hist + 256, 0);
    hist[50] = 100;
    hist[60] = 100;
    hist[200] = 100;
    // Worked numbers: splitting 50 | 60,200 gives (1/3)(2/3)(130-50)^2 = 1422. Splitting 50,60 |
    // 200 gives (2/3)(1/3)(200-55)^2 = 4833. The second split wins, and levels 60..199 all tie, so
    // the last one, 199, is chosen.
    EXPECT_EQ(otsu_threshold(hist, 300), 199);
}

TEST_F(CoverageTest, SlidingFiltersEqualPlainWindow)
{
    // Pre-incremented for each (k, w, h) combination, so no two sizes share an image.
    uint64_t seed = 1;
    for (int k : {1, 2, 6, 7, 12, 13}) {
        // The radius is k / 2, so k = 6 and k = 7 both give a 7-wide window, and k = 1 gives
        // radius 0, where the output must equal the input.
        const int r = k / 2;
        for (int w : {1, 2, 5, 13, 40}) {
            for (int h : {1, 3, 9}) {
                const std::vector<uint8_t> px = random_bytes(w, h, ++seed);
                ImagePtr src = bytes(w, h, px);
                ImagePtr dst(IDAllocByteImage(w, h));
                for (bool max : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "k " << k << " " << w << "x" << h << " max " << max);
                    // The pairing checks Row filters against a vertical window (ry = r, rx = 0)
                    // and Col filters against a horizontal one, so each name is tested against the
                    // direction the reference gives it.
                    ASSERT_EQ((max ? IDMaximumRowImage : IDMinimumRowImage)(dst.get(), src.get(), w, h, k),
                              0);
                    EXPECT_EQ(pixels(dst.get(), w, h), plain_window(px, w, h, r, 0, max));
                    ASSERT_EQ((max ? IDMaximumColImage : IDMinimumColImage)(dst.get(), src.get(), w, h, k),
                              0);
                    EXPECT_EQ(pixels(dst.get(), w, h), plain_window(px, w, h, 0, r, max));
                    ASSERT_EQ((max ? IDMaximumImage : IDMinimumImage)(dst.get(), src.get(), w, h, k), 0);
                    EXPECT_EQ(pixels(dst.get(), w, h), plain_window(px, w, h, r, r, max));
                }
            }
        }
    }
    // Runs of equal values: the leaving pixel equals the extreme without
    // being its only holder.
    const std::vector<uint8_t> runs = {5, 5, 5, 9, 9, 1, 1, 7, 7, 7, 3, 3, 8, 8, 8, 8, 2};
    ImagePtr src = bytes(17, 1, runs);
    ImagePtr dst(IDAllocByteImage(17, 1));
    // k = 2, 4 and 6 give radii 1, 2 and 3, so the window edge lands both inside runs of equal
    // values and at their ends.
    for (int k : {2, 4, 6}) {
        ASSERT_EQ(IDMinimumColImage(dst.get(), src.get(), 17, 1, k), 0);
        EXPECT_EQ(pixels(dst.get(), 17, 1), plain_window(runs, 17, 1, 0, k / 2, false)) << k;
        ASSERT_EQ(IDMaximumColImage(dst.get(), src.get(), 17, 1, k), 0);
        EXPECT_EQ(pixels(dst.get(), 17, 1), plain_window(runs, 17, 1, 0, k / 2, true)) << k;
    }
}

TEST_F(CoverageTest, FiltersRefuseBadArgumentsAndReportWorkImageFailure)
{
    // Every refusal below must return -1001 without touching b. The all_equal check afterwards
    // confirms b still holds 2 after a zero or negative k, a null image or a zero width.
    ImagePtr a = filled(8, 8, 1), b = filled(8, 8, 2);
    EXPECT_EQ(IDMinimumImage(b.get(), a.get(), 8, 8, 0), -1001);
    EXPECT_EQ(IDMaximumRowImage(b.get(), a.get(), 8, 8, -3), -1001);
    EXPECT_EQ(IDMinimumColImage(nullptr, a.get(), 8, 8, 3), -1001);
    EXPECT_EQ(IDMaximumImage(b.get(), nullptr, 8, 8, 3), -1001);
    EXPECT_EQ(IDMinimumImage(b.get(), a.get(), 0, 8, 3), -1001);
    EXPECT_TRUE(all_equal(pixels(b.get(), 8, 8), 2));
    // Failing the first allocation (the work image) must also give -1001. The failure is armed
    // again before the maximum filter, and TearDown disarms it.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(IDMinimumImage(b.get(), a.get(), 8, 8, 3), -1001);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(IDMaximumImage(b.get(), a.get(), 8, 8, 3), -1001);
}

TEST_F(CoverageTest, UniformImages)
{
    std::vector<uint8_t> mask;
    int32_t rc = -5;
    // Bright and flat: no finger for the full measure...
    EXPECT_EQ(partial(std::vector<uint8_t>(108 * 21, 240), 108, 21, &mask, &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(all_equal(mask, 0));
    // ...but the lighter variant has no brightness test.
    ImagePtr img = filled(108, 21, 240);
    // The mask starts at 7, so the all-255 check proves the lighter variant wrote every pixel.
    ImagePtr m = filled(108, 21, 7);
    int32_t cov = -1;
    EXPECT_EQ(IDPartialDetection(m.get(), img.get(), 108, 21, &cov), 0);
    EXPECT_EQ(cov, 100);
    EXPECT_TRUE(all_equal(pixels(m.get(), 108, 21), 255));
    // Dark and flat: covered.
    EXPECT_EQ(partial(std::vector<uint8_t>(108 * 21, 30), 108, 21, &mask), 100);
    EXPECT_TRUE(all_equal(mask, 255));
    // Without a mask image.
    EXPECT_EQ(IDPartialDetection(nullptr, img.get(), 108, 21, &cov), 0);
    EXPECT_EQ(cov, 100);
}

TEST_F(CoverageTest, LessCoveredRowsFillUpToTheSmallerNeighbourShare)
{
    // 60 x 40, dark 30 on bright 240. After the 13 x 13 erosion (dark grows
    // by 6): rows 0..15 dark in columns 0..35 (60 %), rows 16..23 in 0..15
    // (26 %), rows 24..39 in 0..47 (80 %). Pixel share 61 %; the middle rows
    // fill to min(60, 80) = 60, so the row mean is (16*60 + 8*60 + 16*80)/40 = 68.
    const int w = 60, h = 40;
    const auto px = rects(w, h, 240, 30, {{0, 0, 30, 10}, {0, 10, 10, 30}, {0, 30, 42, 40}});
    std::vector<uint8_t> mask;
    EXPECT_EQ(partial(px, w, h, &mask), 68);
    // The mask is the eroded split, not the filled rows.
    EXPECT_EQ(mask[size_t(20) * w + 15], 255);
    EXPECT_EQ(mask[size_t(20) * w + 16], 0);
    // The lighter variant (7 x 7, no filling) reports the pixel share: dark
    // grows by 3: rows 0..12 x 33, 13..26 x 13, 27..39 x 45.
    ImagePtr img = bytes(w, h, px);
    int32_t cov = -1;
    ASSERT_EQ(IDPartialDetection(nullptr, img.get(), w, h, &cov), 0);
    // Worked numbers: (429 + 182 + 585) * 100 / 2400 = 119600 / 2400 = 49, with the fraction
    // truncated by integer division.
    EXPECT_EQ(cov, (13 * 33 + 14 * 13 + 13 * 45) * 100 / (w * h));
}

TEST_F(CoverageTest, CoverageClassAtTheThreshold)
{
    // Dark columns 0..c-1 grow to c + 6 columns of 100.
    const struct {
        int darkCols, coverage, cls;
    } cases[] = {{64, 70, 3}, {63, 69, 4}, {94, 100, 3}};
    for (const auto &c : cases) {
        const auto px = rects(100, 20, 240, 30, {{0, 0, c.darkCols, 20}});
        // Filled with 9 so the checks show the mask was written. Column 0 is always dark (255);
        // column 99 is dark only when coverage reaches 100.
        std::vector<uint8_t> mask(100 * 20, 9);
        int32_t cov = -1, cls = -9;
        IDDetectInput in = input_of(px, 100, 20);
        ASSERT_EQ(IDCoveragePercentage(mask.data(), &cov, &cls, in), 0);
        EXPECT_EQ(cov, c.coverage);
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(mask[0], 255);
        EXPECT_EQ(mask[99], c.coverage == 100 ? 255 : 0);
    }
}

TEST_F(CoverageTest, CoverageRefusesBadInputAndReportsEveryAllocationFailure)
{
    const auto px = rects(40, 30, 240, 30, {{0, 0, 20, 30}});
    int32_t cov = 0, cls = 0;
    IDDetectInput in = input_of(px, 40, 30);
    IDDetectInput bad = in;
    bad.image = nullptr;
    // With a null image the call refuses with -1001 and still sets the class to -1.
    EXPECT_EQ(IDCoveragePercentage(nullptr, &cov, &cls, bad), -1001);
    EXPECT_EQ(cls, -1);
    EXPECT_EQ(IDCoveragePercentage(nullptr, nullptr, &cls, in), -1001);
    const std::vector<uint8_t> small(4 * 30, 30);
    // A 4-column image is refused. This is the same width limit IPPartialDetect applies below.
    EXPECT_EQ(IDCoveragePercentage(nullptr, &cov, &cls, input_of(small, 4, 30)), -1001);

    // allocations_of counts the allocations of one successful run. Each allocation index from 1 to
    // n is then failed in turn.
    const uint64_t n = allocations_of([&] { ASSERT_EQ(IDCoveragePercentage(nullptr, &cov, &cls, in), 0); });
    ASSERT_GE(n, 8u);
    for (uint64_t k = 1; k <= n; ++k) {
        KSTestFailNthAlloc(k);
        cls = 0;
        const int32_t rc = IDCoveragePercentage(nullptr, &cov, &cls, in);
        KSTestFailNthAlloc(0);
        // The three copies give -1002; any allocation inside the measure
        // (the midpoint's included) fails the step. The 4th is the grey
        // range's own buffer, whose failure only steers the erosion to the
        // stretched copy.
        if (k == 4) {
            EXPECT_EQ(rc, 0);
            continue;
        }
        EXPECT_EQ(rc, k <= 3 ? -1002 : -1000) << k;
        EXPECT_EQ(cls, -1) << k;
    }
}

TEST_F(CoverageTest, PartialDetectFailsWhenTheMidpointCannotBeMeasured)
{
    // A bright flat image with a lost midpoint would read as fully covered.
    ImagePtr img = filled(50, 30, 240);
    ImagePtr st = filled(50, 30, 240);
    int32_t cov = 0, thr = 0;
    // The successful run gives coverage 0, the value a bright flat image should get. Every failing
    // run must return -1001 instead of a higher coverage.
    const uint64_t n = allocations_of(
        [&] { ASSERT_EQ(IPPartialDetect(nullptr, img.get(), st.get(), 0, 50, 30, &cov, &thr), 0); });
    EXPECT_EQ(cov, 0);
    for (uint64_t k = 1; k <= n; ++k) {
        KSTestFailNthAlloc(k);
        // 55 is a sentinel: a failed run must leave the coverage output unwritten.
        cov = 55;
        EXPECT_EQ(IPPartialDetect(nullptr, img.get(), st.get(), 0, 50, 30, &cov, &thr), -1001) << k;
        KSTestFailNthAlloc(0);
        EXPECT_EQ(cov, 55) << k;
    }
    // A missing stretched image, or a width of only 4, is refused as well.
    EXPECT_EQ(IPPartialDetect(nullptr, img.get(), nullptr, 0, 50, 30, &cov, &thr), -1001);
    EXPECT_EQ(IPPartialDetect(nullptr, img.get(), st.get(), 0, 4, 30, &cov, &thr), -1001);
}

TEST_F(CoverageTest, CropAndMirrorPadding)
{
    // 4 x 3 source, values 10*y + x.
    std::vector<uint8_t> px;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            px.push_back(uint8_t(10 * y + x));
        }
    }
    ImagePtr src = bytes(4, 3, px);
    ImagePtr pad = filled(8, 7, 99);
    // The border a = 2 makes the padded image (4 + 2*2) x (3 + 2*2) = 8 x 7. The reflection does
    // not repeat the edge pixel: column -1 reads column 1, and column 4 reads column 2. Rows
    // follow the same rule, so row -2 reads row 2 and row 4 reads row 0.
    IDMirrorCopy(pad.get(), src.get(), 4, 3, 2);
    const std::vector<uint8_t> want = {
        22, 21, 20, 21, 22, 23, 22, 21, //
        12, 11, 10, 11, 12, 13, 12, 11, //
        2,  1,  0,  1,  2,  3,  2,  1,  //
        12, 11, 10, 11, 12, 13, 12, 11, //
        22, 21, 20, 21, 22, 23, 22, 21, //
        12, 11, 10, 11, 12, 13, 12, 11, //
        2,  1,  0,  1,  2,  3,  2,  1,
    };
    EXPECT_EQ(pixels(pad.get(), 8, 7), want);
    ImagePtr back = filled(4, 3, 0);
    // Cropping the same border a back out of the padded image returns exactly the original 4 x 3
    // pixels.
    idCrop(back.get(), pad.get(), 8, 7, 2);
    EXPECT_EQ(pixels(back.get(), 4, 3), px);
    // a must stay below w and h: nothing is written.
    ImagePtr untouched = filled(10, 9, 99);
    // a = 3 is not below h = 3, so the mirror copy writes nothing. The box filter with the same
    // border refuses with -1001 and also writes nothing.
    IDMirrorCopy(untouched.get(), src.get(), 4, 3, 3);
    EXPECT_TRUE(all_equal(pixels(untouched.get(), 10, 9), 99));
    EXPECT_EQ(IDBoxfilterboard101(untouched.get(), src.get(), 4, 3, 3), -1001);
    EXPECT_TRUE(all_equal(pixels(untouched.get(), 10, 9), 99));
}

TEST_F(CoverageTest, EmptyScoreRules)
{
    const struct {
        bool is616;
        int g, mid1, s1, mid3, s3, mid2, score;
    } cases[] = {
        {false, 50, 200, 10, 0, 0, 0, 70},                     // rule 2: (1 - 29/79) * 40 -> 25, + 45
        {false, 50, 100, 10, 0, 0, 0, 19},                     // rule 3: 100/255*50 -> 19
        {false, 0, 240, 0, 0, 0, 0, 92},                       // rule 1
        {false, 21, 236, 4, 0, 0, 0, 89},                      // rule 1 at its edge: (708 - 630) >> 2 = 19
        {false, 22, 236, 4, 0, 0, 0, 84},                      // g 22: rule 2, (1 - 1/79) * 40 -> 39
        {true, 21, 236, 4, 0, 0, 0, 89},                       // rule 2 of the 108 x 21 score
        {true, 22, 236, 4, 0, 0, 0, 70 + (5 * 116 - 350) / 8}, // g above m + 16: rule 3
        {true, 50, 150, 39, 0, 0, 0, 70 + (5 * 55 - 350) / 8}, // negative quotient truncates: 61
        {true, 50, 149, 0, 100, 20, 0, 2},                     // rule 4
        {true, 50, 149, 0, 189, 19, 0, 34},                    // rule 5: 567/23 = 24, + 10
        {true, 50, 149, 0, 190, 19, 210, 40},                  // rule 6: (630 - 630) >> 2 = 0, + 40
        {true, 50, 149, 0, 190, 19, 209, 48},                  // rule 7: 209/25 = 8, + 40
    };
    for (const auto &c : cases) {
        // Both scorers get the same first two arguments (50, 50). Only the inputs listed in the
        // table change from case to case.
        const int32_t s = c.is616 ? IDgetEmptyscore616(50, 50, c.g, c.mid1, c.s1, c.mid3, c.s3, c.mid2)
                                  : IDgetEmptyscore(50, 50, c.g, c.mid1, c.s1, c.mid3, c.s3, c.mid2);
        EXPECT_EQ(s, c.score) << c.is616 << " g " << c.g << " mid1 " << c.mid1 << " s1 " << c.s1;
    }
    // Pins truncation toward zero: -75 / 8 is -9 in C++, which gives 61. Flooring would give -10
    // and 60.
    EXPECT_EQ(70 + (5 * 55 - 350) / 8, 61);
}

TEST_F(CoverageTest, EmptyDetectionOfFlatBrightImages)
{
    const struct {
        int w, h, high, low, score, cls;
    } cases[] = {
        {108, 21, 85, 45, 92, 1}, // 108 x 21 score, sensor 29 thresholds
        {57, 46, 95, 45, 92, 5},  // general score, sensor 19 thresholds
        {57, 46, 92, 45, 92, 1},  // at the high threshold
        {57, 46, 93, 92, 92, 5},  // at the low threshold
        {57, 46, 94, 93, 92, 0},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> px(size_t(c.w) * c.h, 240);
        IDDetectInput in = input_of(px, c.w, c.h);
        in.emptyHigh = c.high;
        in.emptyLow = c.low;
        int32_t score = -9, cls = -9;
        ASSERT_EQ(IDEmptyDetection(&score, &cls, in), 0);
        EXPECT_EQ(score, c.score) << c.w;
        EXPECT_EQ(cls, c.cls) << c.w << " " << c.high << " " << c.low;
    }
}

TEST_F(CoverageTest, EmptyDetectionRefusesSmallImagesAndReportsAllocationFailures)
{
    int32_t score = 0, cls = 0;
    // Each size is refused with -1001 and class -1 by both the struct entry point and the API
    // entry point.
    for (auto wh : {std::pair<int, int>{108, 20}, {20, 30}, {5, 5}}) {
        // Exactly w x h bytes: a read past them would show under the sanitizer.
        const std::vector<uint8_t> px(size_t(wh.first) * wh.second, 240);
        cls = 7;
        EXPECT_EQ(IDEmptyDetection(&score, &cls, input_of(px, wh.first, wh.second)), -1001);
        EXPECT_EQ(cls, -1);
        ImagePtr img = bytes(wh.first, wh.second, px);
        cls = 7;
        EXPECT_EQ(IDEmptyDetectionAPI(img.get(), wh.first, wh.second, 85, 45, 0, &score, &cls), -1001);
        EXPECT_EQ(cls, -1);
    }
    const std::vector<uint8_t> px(108 * 21, 240);
    const IDDetectInput in = input_of(px, 108, 21);
    const uint64_t n = allocations_of([&] { ASSERT_EQ(IDEmptyDetection(&score, &cls, in), 0); });
    // At least 5 allocations are expected. Each one is then failed in turn; the comment below
    // names the failures that still succeed.
    ASSERT_GE(n, 5u);
    for (uint64_t k = 1; k <= n; ++k) {
        KSTestFailNthAlloc(k);
        cls = 7;
        const int32_t rc = IDEmptyDetection(&score, &cls, in);
        KSTestFailNthAlloc(0);
        // 2: the grey range's buffer (range -1 scores like 0 here); 10, 11: the
        // box smoothing's two buffers, whose loss leaves the flat image as it is.
        if (k == 2 || k == 10 || k == 11) {
            EXPECT_EQ(rc, 0) << k;
            continue;
        }
        // Only the first allocation reports -1002; every other failure that is not tolerated gives
        // -1001 and class -1.
        EXPECT_EQ(rc, k == 1 ? -1002 : -1001) << k;
        EXPECT_EQ(cls, -1) << k;
    }
}

TEST_F(CoverageTest, PartialContactCapturesCoverLessThanFullOnes)
{
    int lower = 0;
    const int masters = 20;
    for (int i = 0; i < masters; ++i) {
        // Both captures come from the same master and differ only in the contact parameter, so any
        // difference in coverage comes from that parameter alone.
        const synth::Master m = synth::make_master(synth::seed_of(1, 29, uint32_t(i), 0));
        synth::ImpressionParams full = synth::standard_params(synth::Sensor::RI528);
        full.contact = 0.0;
        synth::ImpressionParams part = full;
        part.contact = 1.0;
        const synth::Capture a = synth::make_capture(m, 57, 46, 11, full);
        const synth::Capture b = synth::make_capture(m, 57, 46, 11, part);
        int32_t ca = -1, cb = -1, cls = 0;
        ASSERT_EQ(IDCoveragePercentage(nullptr, &ca, &cls, input_of(a.img.px, 57, 46)), 0);
        ASSERT_EQ(IDCoveragePercentage(nullptr, &cb, &cls, input_of(b.img.px, 57, 46)), 0);
        // Counts the masters whose contact-1.0 capture covers strictly less. The final check
        // requires this for all 20, while each contact-0.0 capture must reach at least 90.
        lower += cb < ca;
        EXPECT_GE(ca, 90) << i;
    }
    EXPECT_EQ(lower, masters);
}
