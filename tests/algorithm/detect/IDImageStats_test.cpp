// ID image library measuring routines: roots, the dominant-orientation
// window, ridge tests, dark groups (against a plain recursive walk), bad-point
// repair and the BSD share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "IDImageStats.h"
#include "IDTestUtil.h"
#include "KernelSysLibHooks.h"
#include "synth.h"

using idtest::bytes;
using idtest::filled;
using idtest::ImagePtr;
using idtest::pixels;

namespace
{

// Nearest integer root by floating point, fixed up exactly in integers.
int64_t nearestRootRef(int64_t x)
{
    // Starting from the double root can be off by one for large x, so the two loops below correct
    // it against exact integer squares.
    int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(x)));
    while (r * r > x) {
        --r;
    }
    // After both loops r*r <= x < (r+1)^2. For example, x = 65280 gives r = 255 and x - r^2 = 255,
    // which is not above r, so the result is 255; x = 65281 leaves 256 > 255 and rounds up to 256.
    while ((r + 1) * (r + 1) <= x) {
        ++r;
    }
    // x - r^2 > r  <=>  x > (r + 1/2)^2 - 1/4, i.e. beyond the midpoint.
    return x - r * r > r ? r + 1 : r;
}

// Every input below 2^20 and 2^24 is compared with the reference; ASSERT stops at the first
// mismatch and streams the failing input.
TEST(IDRoots, NearestRootOverTheirWholeRanges)
{
    for (int32_t x = 0; x < (1 << 20); ++x) {
        ASSERT_EQ(IDsqrt_2e10(x), nearestRootRef(x)) << x;
    }
    for (int32_t x = 0; x < (1 << 24); ++x) {
        ASSERT_EQ(IDsqrt_2e12(x), nearestRootRef(x)) << x;
    }
}

TEST(IDRoots, WorkedValuesAndBitPairRoots)
{
    // 65026 and 65280 both lie past 255^2 = 65025 but below the midpoint 255.5^2 = 65280.25, so
    // they round down; 65281 is the first to round up. 1046530 is 1023^2 + 1.
    EXPECT_EQ(IDsqrt_2e10(65026), 255);
    EXPECT_EQ(IDsqrt_2e10(65280), 255);
    EXPECT_EQ(IDsqrt_2e10(65281), 256);
    EXPECT_EQ(IDsqrt_2e12(1046530), 1023);
    // Outside their ranges: still the nearest root, never a table overrun.
    EXPECT_EQ(IDsqrt_2e10(1 << 24), 4096);
    EXPECT_EQ(IDsqrt_2e12(2147395600), 46340);
    // A negative argument is expected to give 0.
    EXPECT_EQ(IDsqrt_2e10(-4), 0);

    // Unlike the rounding IDsqrt functions, isqrt is expected to give the floor root (15 gives 3,
    // not 4), up to 65535 for the largest 32-bit value.
    const struct {
        uint32_t a, r;
    } cases[] = {
        {0, 0}, {1, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {1u << 30, 1u << 15}, {0xFFFFFFFFu, 65535}};
    for (const auto &c : cases) {
        EXPECT_EQ(isqrt(c.a), c.r) << c.a;
        EXPECT_EQ(isqrt_v2(c.a), int64_t{c.r}) << c.a;
    }
    // The fixed seed makes the 200000 random cases repeat on every run. The check works in 64
    // bits, so (r+1)^2 cannot wrap when a is near 2^32.
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t a = rng();
        const uint64_t r = isqrt(a);
        ASSERT_TRUE(r * r <= a && (r + 1) * (r + 1) > a) << a;
        ASSERT_EQ(isqrt_v2(a), int64_t(r));
    }
    EXPECT_EQ(isqrt_v2(-9), 0);
}

TEST(IDStatistics, VarianceSumsAndBlocks)
{
    // The expected value is the truncated quotient 14 / 4 = 3 itself, not a square root of it.
    const uint8_t v[4] = {1, 2, 3, 6}; // mean 3: (4 + 1 + 0 + 9) / 4
    EXPECT_EQ(IDcount_stddev(v, 4), 3);
    // A count of zero and a negative count give different results: -1 and 0.
    EXPECT_EQ(IDcount_stddev(v, 0), -1);
    EXPECT_EQ(IDcount_stddev(v, -2), 0);
    // 1 + 2 + 3 + 6 = 12.
    EXPECT_EQ(IDcont_block_intensity(v, 4), 12);

    ImagePtr img = filled(40, 40, 10);
    img.get()[20][20] = 200;
    ImagePtr mask = filled(2, 2, 0);
    mask.get()[1][1] = 255; // the block holding (20, 20) and the other 3 unmasked
    EXPECT_EQ(IDcount_avg_delta(img.get(), 40, 40, mask.get()), 2560);
    // The rows of an image share one contiguous block, so 4 bytes from row 0 cover all four cells
    // of the 2 x 2 mask. With every block masked, the result drops to 0.
    memset(mask.get()[0], 255, 4);
    EXPECT_EQ(IDcount_avg_delta(img.get(), 40, 40, mask.get()), 0);

    // Three calls go in. Each bucket ends with 64 pixels of grey 10 (640 / 64), so the calls
    // together add exactly one 8 x 8 sum of the flat corner to each bucket.
    int32_t sums[2] = {0, 0}, counts[2] = {0, 0};
    IDsum_block(img.get()[0], 40, 0, 10, sums, counts);
    IDsum_block(img.get()[0], 40, 0, 90, sums, counts);
    IDsum_block(img.get()[0], 40, 0, 121, sums, counts);
    EXPECT_EQ(sums[0], 640);
    EXPECT_EQ(counts[0], 64);
    EXPECT_EQ(sums[1], 640);
    EXPECT_EQ(counts[1], 64);

    uint8_t block[9];
    // The 3 x 3 copy starts at (19, 19), so its centre, block[4], is the bright pixel at (20, 20).
    IDput_data_into_array(img.get()[0], 40, 19, 19, block, 3);
    EXPECT_EQ(block[4], 200);
    EXPECT_EQ(block[0], 10);
}

TEST(IDCountDir, WindowsOfOneAndOfAWholeTurn)
{
    // The histogram has 120 bins that wrap around. Its only positive bins are 7 and 50 (9 each)
    // and 90 (4).
    int32_t hist[120] = {0};
    hist[7] = 9;
    hist[50] = 9; // a tie: the first start wins
    hist[90] = 4;
    int32_t best = -1;
    // With a window of one bin, bin 7 beats the equal bin 50. best is the window's last bin plus
    // one, so (7 + 1 - 1) % 120 + 1 = 8, matching the reference formula below.
    EXPECT_EQ(IDcount_dir(hist, 1, &best), 9);
    EXPECT_EQ(best, 8);
    // A whole-turn window sums every bin, 9 + 9 + 4 = 22. Start 0 is the first to reach that sum,
    // and its end gives 119 + 1 = 120.
    EXPECT_EQ(IDcount_dir(hist, 120, &best), 22);
    EXPECT_EQ(best, 120);
    // A window of two turns counts each bin twice: 2 x 22.
    EXPECT_EQ(IDcount_dir(hist, 240, &best), 44);
    // The lowercase variant gives the same maximum without reporting where it lies.
    EXPECT_EQ(idcount_dir(hist, 1), 9);

    // Against a plain sum of every window, wraps included.
    std::mt19937 rng(3);
    for (int32_t &h : hist) {
        // Values run from -10 to 39, so negative bins make the choice of window matter.
        h = int32_t(rng() % 50) - 10;
    }
    // Windows up to 250 bins, more than two turns, are checked because the reference wraps with
    // the modulo.
    for (int32_t k = 1; k <= 250; ++k) {
        int64_t top = 0;
        int32_t at = -1;
        for (int32_t s = 0; s < 120; ++s) {
            int64_t sum = 0;
            for (int32_t i = 0; i < k; ++i) {
                sum += hist[(s + i) % 120];
            }
            // The comparison is strict and top starts at 0. So only a positive sum is ever
            // recorded, and on a tie the earliest start is kept.
            if (sum > top) {
                top = sum;
                at = (s + k - 1) % 120 + 1;
            }
        }
        best = -1;
        ASSERT_EQ(IDcount_dir(hist, k, &best), top) << k;
        ASSERT_EQ(best, at) << k;
    }

    int32_t zero[120] = {0};
    best = 77;
    EXPECT_EQ(IDcount_dir(zero, 5, &best), 0);
    EXPECT_EQ(best, 77); // left unchanged when no sum is positive
    // A zero or negative window length gives 0.
    EXPECT_EQ(IDcount_dir(hist, 0, &best), 0);
    EXPECT_EQ(IDcount_dir(hist, -200, &best), 0);
}

TEST(IDCorners, CountsAndTheRefusedSizes)
{
    // The image is 40 wide and 30 high on grey 128. The dark block covers x 0..15 and y 0..15; the
    // bright block covers x 23..38 and y 13..28.
    ImagePtr img = filled(40, 30, 128);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            img.get()[y][x] = 20;            // dark top-left corner
            img.get()[13 + y][23 + x] = 250; // bright bottom-right corner block
        }
    }
    EXPECT_EQ(IDCheckImageCorner(img.get(), 40, 30, 200), 2);
    EXPECT_EQ(IDCheckImageCornerByIntensity(img.get(), 40, 30, 100), 1);
    // The 16 x 16 block from the origin holds only grey 20, so the result equals that grey.
    EXPECT_EQ(IDCountCornerIntensity(img.get()[0], 40, 16), 20);
    // A 4 x 4 block starting at x = 20 lies in the plain grey 128 area and counts 0.
    EXPECT_EQ(IDCountCorner(img.get()[0] + 20, 40, 4), 0);
    // Below 17 x 17 the corner blocks would leave the image: nothing counted.
    ImagePtr small = filled(16, 40, 0);
    EXPECT_EQ(IDCheckImageCorner(small.get(), 16, 40, 0), 0);
    EXPECT_EQ(IDCheckImageCornerByIntensity(small.get(), 16, 40, 255), 0);
    EXPECT_EQ(IDCheckImageCornerByIntensity(small.get(), 40, 16, 255), 0);
}

TEST(IDRidges, WindowContrastAndBands)
{
    uint8_t lo = 0, hi = 0;
    const uint8_t flat[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // A flat run has no contrast. lo and hi still receive its level.
    EXPECT_EQ(IDFindMinMaxInWindow(flat, 8, &lo, &hi, 1), 0);
    EXPECT_EQ(lo, 9);
    EXPECT_EQ(hi, 9);
    const uint8_t near[8] = {10, 200, 100, 100, 100, 100, 100, 100};
    // In these three windows the extremes are always 10 and 200. Only their distance apart
    // changes: 1, 3 or 6 samples. Only 3 apart gives the 190 difference.
    EXPECT_EQ(IDFindMinMaxInWindow(near, 8, &lo, &hi, 1), 0); // 1 apart
    const uint8_t far[8] = {10, 100, 100, 200, 100, 100, 100, 100};
    EXPECT_EQ(IDFindMinMaxInWindow(far, 8, &lo, &hi, 1), 190); // 3 apart
    const uint8_t tooFar[8] = {10, 100, 100, 100, 100, 100, 200, 100};
    EXPECT_EQ(IDFindMinMaxInWindow(tooFar, 8, &lo, &hi, 1), 0); // 6 apart
    // Every other byte: the samples are 10, 100, 200 (extremes 2 apart).
    const uint8_t strided[6] = {10, 0, 100, 0, 200, 0};
    EXPECT_EQ(IDFindMinMaxInWindow(strided, 3, &lo, &hi, 2), 190);
    // With zero samples, lo and hi keep their starting values 255 and 0.
    EXPECT_EQ(IDFindMinMaxInWindow(near, 0, &lo, &hi, 1), 0);
    EXPECT_EQ(lo, 255);
    EXPECT_EQ(hi, 0);

    // Vertical ridges (grey varying along x), period 7.
    const synth::Image g = synth::sinusoid(60, 20, 7.0, 0.0, 200.0, 0.0);
    // The band is 5 rows centred on the given row, so row r covers r - 2 .. r + 2. Rows 2 to 17
    // are the only centres that stay within 0..19.
    EXPECT_EQ(IDCheckRowRidge(g.px.data(), 60, 20, 1, 5, 30), 0);  // band from row -1
    EXPECT_EQ(IDCheckRowRidge(g.px.data(), 60, 20, 2, 5, 30), 1);  // band from row 0
    EXPECT_EQ(IDCheckRowRidge(g.px.data(), 60, 20, 17, 5, 30), 1); // rows 15..19
    EXPECT_EQ(IDCheckRowRidge(g.px.data(), 60, 20, 18, 5, 30), 0); // would reach row 20
    // The same ridges fail a threshold of 250.
    EXPECT_EQ(IDCheckRowRidge(g.px.data(), 60, 20, 10, 5, 250), 0);
    const synth::Image flatImg = synth::constant(60, 20, 90);
    // Zero contrast fails even a threshold of 0.
    EXPECT_EQ(IDCheckRowRidge(flatImg.px.data(), 60, 20, 10, 5, 0), 0);
    // The same ridges turned: columns carry them.
    const synth::Image t = synth::sinusoid(20, 60, 7.0, 90.0, 200.0, 0.0);
    EXPECT_EQ(IDCheckColumnRidge(t.px.data(), 20, 60, 10, 5, 30), 1);
    EXPECT_EQ(IDCheckColumnRidge(t.px.data(), 20, 60, 18, 5, 30), 0);
    // Vertical ridges are constant down a column, so the column test finds nothing.
    EXPECT_EQ(IDCheckColumnRidge(g.px.data(), 60, 20, 30, 5, 30), 0); // no contrast down a column
}

// The recursive walk as stated, for small images only.
int32_t visitRef(std::vector<uint8_t> &map, const std::vector<uint8_t> &img, int w, int h, int x, int y,
                 int th, int label, int *size)
{
    // 255 marks an unvisited cell, and any other value makes the walk return -1 at once.
    uint8_t &m = map[size_t(y) * w + x];
    if (m != 255) {
        return -1;
    }
    // A pixel above the threshold is marked 254, visited but not dark, and does not spread.
    if (img[size_t(y) * w + x] > th) {
        m = 254;
        return 0;
    }
    m = uint8_t(label);
    // The pixel is labelled before the cap check. For an 8 x 8 image the cap is 16, so the 17th
    // pixel still gets the label but returns -1 without spreading.
    if (++*size > w * h / 4) {
        return -1;
    }
    // The order is down, up, left, right. Once the cap is hit, which pixels got the label depends
    // on this order, so the stack version must follow it. Results of the inner calls are ignored.
    if (y < h - 1) {
        visitRef(map, img, w, h, x, y + 1, th, label, size);
    }
    if (y > 0) {
        visitRef(map, img, w, h, x, y - 1, th, label, size);
    }
    if (x > 0) {
        visitRef(map, img, w, h, x - 1, y, th, label, size);
    }
    if (x < w - 1) {
        visitRef(map, img, w, h, x + 1, y, th, label, size);
    }
    return 1;
}

TEST(IDDarkGroups, ExplicitStackLabelsLikeTheRecursiveWalk)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        // Sizes run from 1 to 24 on each side. Dark pixels are 0..127 and bright ones 129..255, so
        // no pixel ever equals the threshold 128.
        const int w = 1 + int(rng() % 24), h = 1 + int(rng() % 24);
        const int dark = int(rng() % 100);
        std::vector<uint8_t> px(size_t(w) * h);
        for (uint8_t &p : px) {
            p = (int(rng() % 100) < dark) ? uint8_t(rng() % 128) : uint8_t(129 + rng() % 127);
        }
        ImagePtr img = bytes(w, h, px);
        ImagePtr map = filled(w, h, 255);
        std::vector<uint8_t> ref(px.size(), 255);
        int label = 1;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int s1 = 0, s2 = 0;
                // Every pixel is used as a seed with a fresh label. Seeds that are already visited
                // must return -1 in both versions.
                const int r1 = IDVisitMap(img.get(), w, h, map.get(), x, y, 128, label, &s1);
                const int r2 = visitRef(ref, px, w, h, x, y, 128, label, &s2);
                ASSERT_EQ(r1, r2);
                ASSERT_EQ(s1, s2);
                // Labels cycle 1..250, so they never collide with the marks 254 and 255.
                label = label % 250 + 1;
            }
        }
        ASSERT_EQ(pixels(map.get(), w, h), ref) << w << "x" << h;
    }
}

TEST(IDDarkGroups, CountsLargestAndSmallShare)
{
    ImagePtr white = filled(30, 30, 200);
    int32_t half = -1, largest = -1;
    // From these cases the return value is one more than the number of counted groups. half is 1
    // when twice the small groups reach that value. For an all-white image that is 2 x 0 < 1.
    EXPECT_EQ(IDFindBlackGroupCount(white.get(), 30, 30, &half, &largest), 1);
    EXPECT_EQ(largest, 0);
    EXPECT_EQ(half, 0); // 2 x 0 < 1

    ImagePtr img = filled(40, 40, 200);
    auto square = [&](int x0, int y0, int n) {
        for (int y = y0; y < y0 + n; ++y) {
            for (int x = x0; x < x0 + n; ++x) {
                img.get()[y][x] = 30;
            }
        }
    };
    square(1, 1, 3);    // 9 pixels: counted, small
    // A 4-pixel square is below the counting size, so the result counts only the 9- and 144-pixel
    // groups: 2 + 1 = 3.
    square(10, 1, 2);   // 4 pixels: too small to count
    square(20, 20, 12); // 144 pixels: counted, not small
    EXPECT_EQ(IDFindBlackGroupCount(img.get(), 40, 40, &half, &largest), 3);
    EXPECT_EQ(largest, 144);
    EXPECT_EQ(half, 0); // 2 x 1 < 3
    square(30, 1, 3);
    // largest may be null.
    EXPECT_EQ(IDFindBlackGroupCount(img.get(), 40, 40, &half, nullptr), 4);
    EXPECT_EQ(half, 1); // 2 x 2 >= 4
}

TEST(IDDarkGroups, LargeDarkImageAndLostMemory)
{
    // For an all-dark 300 x 300 image the walk's cap is 300 * 300 / 4 = 22500 pixels.
    ImagePtr dark = filled(300, 300, 0);
    int32_t half = -1, largest = -1;
    const int32_t g = IDFindBlackGroupCount(dark.get(), 300, 300, &half, &largest);
    EXPECT_GE(g, 2);
    EXPECT_LE(g, 254);
    EXPECT_GT(largest, 300 * 300 / 4); // the walk stops spreading past the cap

    // KSTestFailNthAlloc(k) makes the k-th allocation fail, and 0 turns failure off again. On
    // either failure the call returns -1002 and leaves both outputs untouched.
    for (uint64_t k : {1, 2}) { // the map, then the walk's stack
        half = largest = -7;
        KSTestFailNthAlloc(k);
        EXPECT_EQ(IDFindBlackGroupCount(dark.get(), 300, 300, &half, &largest), -1002) << k;
        KSTestFailNthAlloc(0);
        EXPECT_EQ(half, -7);
        EXPECT_EQ(largest, -7);
    }
}

// Holds a w x h grey image and a same-size mask where 1 marks a bad pixel.
struct BadFixture {
    int w, h;
    std::vector<uint8_t> img, mask;
};

BadFixture rampWithBad(int w, int h, int bx, int by)
{
    // Brightening from top to bottom: horizontal ridges, code 0, direction 0.
    BadFixture f{w, h, synth::ramp_y(w, h, 20, 220).px, std::vector<uint8_t>(size_t(w) * h, 0)};
    // The mask gets exactly one bad pixel, at (bx, by).
    f.mask[size_t(by) * w + bx] = 1;
    return f;
}

TEST(IDBadPoints, RepairAlongTheOrientation)
{
    // No bad pixel: done after one pass, nothing changed.
    BadFixture f = rampWithBad(24, 20, 5, 5);
    f.mask.assign(f.mask.size(), 0);
    const std::vector<uint8_t> before = f.img;
    // The last argument is the number of passes; with a clean mask the image is unchanged.
    EXPECT_EQ(IPbadpointfix(f.img.data(), 24, 20, f.mask.data(), 3), 0);
    EXPECT_EQ(f.img, before);

    // First row, direction 0: left and right neighbours at 16 each.
    f = rampWithBad(24, 20, 10, 0);
    // The neighbours are set to 40 and 61, so the weighted mean is (16 * 40 + 16 * 61) / 32 = 1616
    // / 32 = 50, truncated from 50.5.
    f.img[9] = 40;
    f.img[11] = 61;
    EXPECT_EQ(IDComputeBadPointOrientImage(f.img.data(), f.mask.data(), 10, 0, 24, 20, 16), 0);
    EXPECT_EQ(IPbadpointfix(f.img.data(), 24, 20, f.mask.data(), 1), 0);
    EXPECT_EQ(f.img[10], (16 * 40 + 16 * 61) / 32);
    // A repaired pixel's mask becomes 2.
    EXPECT_EQ(f.mask[10], 2);

    // Last row: its neighbours lie in row h - 1, never used: stays bad.
    f = rampWithBad(24, 20, 10, 19);
    const uint8_t kept = f.img[19 * 24 + 10];
    // The return value 1 is the one pixel still bad; both the pixel and its mask keep their
    // values.
    EXPECT_EQ(IPbadpointfix(f.img.data(), 24, 20, f.mask.data(), 2), 1);
    EXPECT_EQ(f.img[19 * 24 + 10], kept);
    EXPECT_EQ(f.mask[19 * 24 + 10], 1);
    EXPECT_EQ(IDFixByDir(f.img.data() + 19 * 24, f.mask.data() + 19 * 24, 24, 20, 10, 19, 0), -1);

    // A null image or a negative pass count is rejected with -1. Zero passes returns 0.
    EXPECT_EQ(IPbadpointfix(nullptr, 24, 20, f.mask.data(), 1), -1);
    EXPECT_EQ(IPbadpointfix(f.img.data(), 24, 20, f.mask.data(), -1), -1);
    EXPECT_EQ(IPbadpointfix(f.img.data(), 24, 20, f.mask.data(), 0), 0);
}

TEST(IDBadPoints, VerticalGratingColumnRepaired)
{
    const int w = 40, h = 30, col = 17;
    // The grating has period 8. Rows 3 to 26 of column 17 are overwritten with 255 and masked.
    const synth::Image g = synth::sinusoid(w, h, 8.0, 0.0, 180.0, 0.0);
    std::vector<uint8_t> img = g.px, mask(size_t(w) * h, 0);
    for (int y = 3; y < h - 3; ++y) {
        img[size_t(y) * w + col] = 255; // a broken column
        mask[size_t(y) * w + col] = 1;
    }
    // Orientation codes span 120 for 180 degrees, so 60 is a quarter turn from the fixture's
    // direction 0.
    EXPECT_EQ(IDComputeBadPointOrientImage(img.data(), mask.data(), col, 10, w, h, 16), 60);
    EXPECT_EQ(IPbadpointfix(img.data(), w, h, mask.data(), 2), 0);
    for (int y = 0; y < h; ++y) {
        // Every row must match the clean grating exactly, including the rows that were never
        // broken.
        ASSERT_EQ(img[size_t(y) * w + col], g.at(col, y)) << y;
    }
}

TEST(IDBsdShare, UniformTexturedSquareAndSmallImages)
{
    ImagePtr flat = filled(60, 50, 128);
    ImagePtr out = filled(60, 50, 7);
    // On a flat image the result is 0 and every output pixel is set to 255.
    EXPECT_EQ(IDcount_percentage_bsd_opt2(flat.get(), 60, 50, out.get(), 0, 128, 1), 0);
    for (uint8_t v : pixels(out.get(), 60, 50)) {
        ASSERT_EQ(v, 255);
    }

    // A 24 x 24 textured square in a flat field.
    synth::Image f = synth::constant(60, 60, 128);
    const synth::Image tex = synth::checkerboard(24, 24, 2, 40, 220);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            // A 24 x 24 checkerboard fills x and y 18..41 of a flat 60 x 60 field.
            f.at(18 + x, 18 + y) = tex.at(x, y);
        }
    }
    ImagePtr img = bytes(f);
    ImagePtr fg = filled(60, 60, 7);
    const int32_t share = IDcount_percentage_bsd_opt(img.get(), 60, 60, fg.get(), 2, 128);
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 60; ++x) {
            // The square must be 0 and everything more than 6 pixels outside it must be 255. The
            // ring between is not checked.
            const bool inside = x >= 18 && x < 42 && y >= 18 && y < 42;
            const bool far = x < 12 || x >= 48 || y < 12 || y >= 48;
            if (inside) {
                ASSERT_EQ(fg.get()[y][x], 0) << x << "," << y;
            } else if (far) {
                ASSERT_EQ(fg.get()[y][x], 255) << x << "," << y;
            }
        }
    }
    // The bounds are area * 128 / 3600 for the bare square (576 gives 20) and for the square grown
    // by 3 on each side (900 gives 32).
    EXPECT_GE(share, 24 * 24 * 128 / 3600);
    EXPECT_LE(share, 30 * 30 * 128 / 3600);

    // Below 6 x 6: refused before any read, out untouched.
    ImagePtr tiny = filled(5, 9, 0);
    ImagePtr tinyOut = filled(5, 9, 7);
    // 5 x 9 and 9 x 5 each have one side below 6. Both return 0, and the null output passes
    // because nothing is written.
    EXPECT_EQ(IDcount_percentage_bsd_opt2(tiny.get(), 5, 9, tinyOut.get(), 0, 128, 1), 0);
    EXPECT_EQ(tinyOut.get()[0][0], 7);
    EXPECT_EQ(IDcount_percentage_bsd_opt2(tiny.get(), 9, 5, nullptr, 0, 128, 1), 0);
}

} // namespace
