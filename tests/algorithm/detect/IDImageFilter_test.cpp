// Box means and local contrast normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "IDTestUtil.h"
#include "KernelSysLibHooks.h"

using namespace idtest;

namespace
{

class IDFilterTest : public ::testing::Test
{
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
};

// Fills w * h bytes in row-major order, each one drawn from rng.below(256). The bytes depend only
// on the seed, so a failing case repeats exactly.
std::vector<uint8_t> random_bytes(int w, int h, uint64_t seed)
{
    synth::Rng rng(seed);
    std::vector<uint8_t> px(size_t(w) * h);
    for (uint8_t &p : px) {
        p = uint8_t(rng.below(256));
    }
    return px;
}

// Clipped window sum and pixel count, straight from the definition.
void window(const std::vector<uint8_t> &px, int w, int h, int x, int y, int r, long *s, long *n)
{
    *s = 0;
    *n = 0;
    // Rows and columns are clamped to the image. With r = 1, a corner pixel sees a 2 x 2 window (n
    // = 4), an edge pixel sees 2 x 3 (n = 6), and an interior pixel sees 3 x 3 (n = 9).
    for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
        for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
            *s += px[size_t(yy) * w + xx];
            ++*n;
        }
    }
}

// Border pixels have clipped windows, so they keep the exact value. Interior pixels take the
// nine-pixel shortcut. For example, 200: s = 1800, giving 225 + 1 - 28 = 198. For 255: s = 2295,
// giving 286 + 2 - 35 = 253. For 9: s = 81, giving 10 + 0 - 1 = 9.
TEST_F(IDFilterTest, PuttyUniformInteriorGoesThroughTheNinthShortcut)
{
    for (const auto &c : {std::pair<uint8_t, uint8_t>{200, 198}, {9, 9}, {0, 0}, {255, 253}}) {
        ImagePtr img = filled(6, 5, c.first);
        IDPuttyImage(6, 5, img.get());
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 6; ++x) {
                const bool border = x == 0 || y == 0 || x == 5 || y == 4;
                EXPECT_EQ(img.get()[y][x], border ? c.first : c.second)
                    << int(c.first) << " " << x << "," << y;
            }
        }
    }
}

TEST_F(IDFilterTest, PuttyMatchesClippedMeansAndTheShortcut)
{
    const int dims[][2] = {{1, 1}, {2, 3}, {7, 5}, {31, 17}};
    for (const auto &d : dims) {
        const int w = d[0], h = d[1];
        // The seed comes from the dimensions, so each size gets its own fixed pixels.
        const std::vector<uint8_t> px = random_bytes(w, h, uint64_t(w * 100 + h));
        ImagePtr img = bytes(w, h, px);
        IDPuttyImage(w, h, img.get());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                long s, n;
                window(px, w, h, x, y, 1, &s, &n);
                // A full window uses the shifts s/8 + s/1024 - s/64. That is about 0.1104 s rather
                // than s/9, and it never rounds up. Any clipped window uses exact integer
                // division.
                const long want = n == 9 ? (s >> 3) + (s >> 10) - (s >> 6) : s / n;
                ASSERT_EQ(img.get()[y][x], want) << w << "x" << h << " at " << x << "," << y;
                // The guard skips the 1 x 1 and 2 x 3 images. In those, a pixel can be a corner
                // and an edge at once, or lie on two opposite sides.
                if (w > 2 && h > 2 && ((x == 0 || x == w - 1) && (y == 0 || y == h - 1))) {
                    EXPECT_EQ(n, 4); // corner
                }
                if (w > 2 && h > 2 && x == 0 && y > 0 && y < h - 1) {
                    EXPECT_EQ(n, 6); // edge
                }
            }
        }
    }
}

TEST_F(IDFilterTest, SmoothMatchesClippedWindowMeans)
{
    const int dims[][2] = {{1, 1}, {3, 2}, {9, 4}, {40, 33}, {5, 60}};
    // Radius 0 leaves every pixel as it is. Radius 20 is wider than most of the sizes, so windows
    // clip on both sides. Smoothing uses plain s / n with no shortcut.
    for (int r : {0, 1, 2, 4, 20}) {
        for (const auto &d : dims) {
            const int w = d[0], h = d[1];
            const std::vector<uint8_t> px = random_bytes(w, h, uint64_t(r * 7919 + w * 31 + h));
            ImagePtr img = bytes(w, h, px);
            IDSmoothImage(w, h, img.get(), r);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    long s, n;
                    window(px, w, h, x, y, r, &s, &n);
                    ASSERT_EQ(img.get()[y][x], s / n)
                        << "r " << r << " " << w << "x" << h << " at " << x << "," << y;
                }
            }
        }
    }
    // On a uniform image every clipped window averages to the same 201, so nothing may drift.
    ImagePtr flat = filled(13, 9, 201);
    IDSmoothImage(13, 9, flat.get(), 3);
    EXPECT_EQ(pixels(flat.get(), 13, 9), std::vector<uint8_t>(13 * 9, 201));
}

TEST_F(IDFilterTest, BoxMeansLeaveTheImageWhenMemoryIsOut)
{
    const std::vector<uint8_t> px = random_bytes(12, 10, 5);
    // For k = 1 and k = 2, each routine's first or second allocation fails. Afterwards the image
    // must still equal px, so a failed allocation leaves the pixels untouched.
    for (uint64_t k = 1; k <= 2; ++k) {
        ImagePtr a = bytes(12, 10, px);
        KSTestFailNthAlloc(k);
        IDPuttyImage(12, 10, a.get());
        KSTestFailNthAlloc(k);
        IDSmoothImage(12, 10, a.get(), 3);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(pixels(a.get(), 12, 10), px);
    }
}

TEST_F(IDFilterTest, NormalizeKeepsTheSourceWhereMeanEqualsSource)
{
    const std::vector<uint8_t> px = random_bytes(17, 11, 9);
    ImagePtr src = bytes(17, 11, px);
    // The result lands in the mean image. When the mean equals the source, each pixel sits at its
    // band's centre and comes back unchanged.
    ImagePtr mean = bytes(17, 11, px);
    IDNormalizeImage(17, 11, src.get(), mean.get(), 2);
    EXPECT_EQ(pixels(mean.get(), 17, 11), px);
    EXPECT_EQ(pixels(src.get(), 17, 11), px);
}

TEST_F(IDFilterTest, NormalizeStretchesAroundTheLocalMean)
{
    // |mean - src| = 5, 10: t = 7. Pixel 0: lo 93, hi 107, v 105 -> 12 * 255 / 14.
    // Pixel 1: lo 103, v 100 -> 0.
    ImagePtr src = bytes(2, 1, {105, 100});
    ImagePtr mean = bytes(2, 1, {100, 110});
    IDNormalizeImage(2, 1, src.get(), mean.get(), 1);
    // 12 * 255 / 14 is 218.57, which truncates to 218.
    EXPECT_EQ(pixels(mean.get(), 2, 1), (std::vector<uint8_t>{218, 0}));
    // Bounds clip at 0 and 255. Middle pixels: t = 42 / 3 = 14; u = 4 gives
    // lo 0, hi 18 (6 -> 85); u = 251 gives lo 237, hi 255 (249 -> 170). Ends:
    // t = 22 / 2 = 11 around 20 and 235, sources beyond the band.
    ImagePtr s2 = bytes(3, 1, {0, 6, 0});
    ImagePtr m2 = bytes(3, 1, {20, 4, 20});
    IDNormalizeImage(3, 1, s2.get(), m2.get(), 1);
    EXPECT_EQ(pixels(m2.get(), 3, 1), (std::vector<uint8_t>{0, 85, 0}));
    ImagePtr s3 = bytes(3, 1, {255, 249, 255});
    ImagePtr m3 = bytes(3, 1, {235, 251, 235});
    IDNormalizeImage(3, 1, s3.get(), m3.get(), 1);
    EXPECT_EQ(pixels(m3.get(), 3, 1), (std::vector<uint8_t>{255, 170, 255}));
}

TEST_F(IDFilterTest, Normalize2FillsFlatPixelsFromBinsOrTheFlatMean)
{
    // r = 0: t = |mean - src| per pixel. Pixels 0 and 2 are stretched (range
    // 20 > 3) to 0 and 255; pixel 1 (range 0) shares bin 10 with pixel 0 and
    // takes its mean 0; pixel 3 has an empty bin and takes (41 + 100) / 2.
    ImagePtr src = bytes(4, 1, {40, 41, 200, 100});
    ImagePtr mean = bytes(4, 1, {50, 41, 190, 100});
    // The range image starts at 99, so the expected 20s and 0s show it is overwritten. It receives
    // hi - lo, that is twice t: 20 for the stretched pixels and 0 for the flat ones.
    ImagePtr range = filled(4, 1, 99);
    IDNormalizeImage2(4, 1, src.get(), mean.get(), 0, 3, range.get());
    EXPECT_EQ(pixels(mean.get(), 4, 1), (std::vector<uint8_t>{0, 0, 255, 70}));
    EXPECT_EQ(pixels(range.get(), 4, 1), (std::vector<uint8_t>{20, 0, 20, 0}));

    // Mean equal to the source everywhere: every pixel is flat and becomes
    // the low byte of the mean source value.
    const std::vector<uint8_t> px = random_bytes(9, 7, 3);
    long sum = 0;
    for (uint8_t p : px) {
        sum += p;
    }
    ImagePtr s2 = bytes(9, 7, px);
    ImagePtr m2 = bytes(9, 7, px);
    ImagePtr r2 = filled(9, 7, 1);
    // A threshold of 0 with every range 0 means no pixel's range exceeds it, so all 63 are flat.
    // They share one fill, the truncated mean of the source.
    IDNormalizeImage2(9, 7, s2.get(), m2.get(), 2, 0, r2.get());
    EXPECT_EQ(pixels(m2.get(), 9, 7), std::vector<uint8_t>(63, uint8_t(sum / 63)));
    EXPECT_EQ(pixels(r2.get(), 9, 7), std::vector<uint8_t>(63, 0));
}

TEST_F(IDFilterTest, Normalize2WritesNothingWhenAnyAllocationFails)
{
    const std::vector<uint8_t> px = random_bytes(15, 12, 21);
    const std::vector<uint8_t> mpx = random_bytes(15, 12, 22);
    auto run = [&](uint64_t failAt, std::vector<uint8_t> *m, std::vector<uint8_t> *rg) {
        ImagePtr src = bytes(15, 12, px);
        ImagePtr mean = bytes(15, 12, mpx);
        ImagePtr range = filled(15, 12, 7);
        KSTestFailNthAlloc(failAt);
        IDNormalizeImage2(15, 12, src.get(), mean.get(), 2, 3, range.get());
        KSTestFailNthAlloc(0);
        *m = pixels(mean.get(), 15, 12);
        *rg = pixels(range.get(), 15, 12);
    };
    std::vector<uint8_t> m, rg;
    // The allocations counted for the unfailed run, less the three images the lambda builds
    // itself, leave the calls that IDNormalizeImage2 makes.
    const uint64_t calls = allocations_of([&] { run(0, &m, &rg); }) - 3;
    // The unfailed run must change the mean. Otherwise the unchanged-output checks below would
    // pass trivially.
    EXPECT_NE(m, mpx);
    ASSERT_GE(calls, 1u);
    for (uint64_t k = 1; k <= calls; ++k) {
        run(k, &m, &rg);
        EXPECT_EQ(m, mpx) << k;
        EXPECT_EQ(rg, std::vector<uint8_t>(15 * 12, 7)) << k;
    }
}

TEST_F(IDFilterTest, NormalizeImageBufferChainAndItsFailures)
{
    const synth::Image grating = synth::sinusoid(40, 30, 8.0, 30.0, 120.0, 0.0);
    std::vector<uint8_t> buf = grating.px;
    // The count covers every allocation inside _Normalize_image, so the loop below fails each one
    // in turn.
    const uint64_t calls = allocations_of([&] { _Normalize_image(buf.data(), 40, 30); });
    EXPECT_NE(buf, grating.px);

    // The chain by hand gives the same bytes.
    ImagePtr first = bytes(grating);
    // The chain runs in this order: putty the copy, smooth a second copy with radius 3, then
    // normalise the puttied image against it with radius 4 and threshold 3. The result is written
    // into the smoothed image.
    IDPuttyImage(40, 30, first.get());
    ImagePtr second = bytes(40, 30, pixels(first.get(), 40, 30));
    IDSmoothImage(40, 30, second.get(), 3);
    ImagePtr third = filled(40, 30, 0);
    IDNormalizeImage2(40, 30, first.get(), second.get(), 4, 3, third.get());
    EXPECT_EQ(buf, pixels(second.get(), 40, 30));

    // Whichever allocation fails, the caller's buffer must come back exactly as given.
    for (uint64_t k = 1; k <= calls; ++k) {
        std::vector<uint8_t> b = grating.px;
        KSTestFailNthAlloc(k);
        _Normalize_image(b.data(), 40, 30);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(b, grating.px) << "allocation " << k << " of " << calls;
    }
}

} // namespace
