// Grey-level filters, normalisation, medians, resampling and geometry of the
// image utility library, against plain references and worked examples.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "img_ref.h"
#include "img_util.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

using img_ref::bytes_of;
using img_ref::to_block;

namespace {

class ImgUtil : public ::testing::Test {
protected:
    // Disarms the allocation hook after every test, so an ASSERT that leaves a test early cannot
    // leave a failure armed for the next test.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

struct Dim {
    int w, h;
};
// The sizes are a single pixel, wide and tall odd shapes, a medium image and the VO520 capture
// size.
const Dim kDims[] = {{1, 1}, {7, 5}, {5, 9}, {30, 17}, {57, 46}};

// The radii are 0 (identity), 1, 3, 12 (wider than the smaller images) and one past the image in
// every direction.
std::vector<int> radii_for(Dim d) { return {0, 1, 3, 12, std::max(d.w, d.h) + 3}; }

} // namespace

TEST_F(ImgUtil, BoxFiltersEqualTheNaiveWindowAverages)
{
    uint64_t seed = 1;
    for (const Dim d : kDims) {
        const synth::Image src = synth::noise(d.w, d.h, 128, 60, seed++);
        const synth::Image other = synth::noise(d.w, d.h, 120, 50, seed++);
        G3ByteImagePtr s = to_block(src);
        G3ByteImagePtr m = to_block(other);
        G3ByteImagePtr out(G3AllocByteImage(d.w, d.h));
        for (const int r : radii_for(d)) {
            SCOPED_TRACE(testing::Message() << d.w << "x" << d.h << " r=" << r);
            // Each filter is compared with the naive clipped-window reference for every size and
            // radius, so border clipping and truncation must match exactly.
            ASSERT_EQ(G3SmoothImage(out.get(), s.get(), d.w, d.h, r), 0);
            EXPECT_EQ(bytes_of(out.get(), d.w, d.h), img_ref::window_mean(d.w, d.h, r, [&](int x, int y) { return src.at(x, y); }));

            for (const int floor : {0, 9}) {
                ASSERT_EQ(G3GetVarImage(out.get(), s.get(), m.get(), d.w, d.h, r, floor), 0);
                std::vector<uint8_t> want = img_ref::window_mean(d.w, d.h, r, [&](int x, int y) { return std::abs(other.at(x, y) - src.at(x, y)); });
                for (uint8_t &v : want) {
                    // The floor is applied after the truncated mean, not to each difference.
                    v = static_cast<uint8_t>(std::max<int>(v, floor));
                }
                EXPECT_EQ(bytes_of(out.get(), d.w, d.h), want);
            }

            G3ByteImagePtr dark = to_block(src);
            // block_avg works in place, hence a fresh copy. It averages the darkness max(0, 170 -
            // p).
            ASSERT_EQ(block_avg(d.w, d.h, dark.get(), 170, r), 0);
            EXPECT_EQ(bytes_of(dark.get(), d.w, d.h), img_ref::window_mean(d.w, d.h, r, [&](int x, int y) { return std::max(0, 170 - src.at(x, y)); }));

            ASSERT_EQ(G3MedianImage(out.get(), s.get(), d.w, d.h, r), 0);
            EXPECT_EQ(bytes_of(out.get(), d.w, d.h), img_ref::window_median(src, r));
        }
        // A radius covering both sides gives every pixel the truncated image mean.
        int64_t sum = 0;
        for (uint8_t p : src.px) {
            sum += p;
        }
        // A radius of max(w, h) reaches every pixel from every position, so the output is the
        // truncated image mean everywhere.
        ASSERT_EQ(G3SmoothImage(out.get(), s.get(), d.w, d.h, std::max(d.w, d.h)), 0);
        EXPECT_EQ(bytes_of(out.get(), d.w, d.h), std::vector<uint8_t>(src.px.size(), static_cast<uint8_t>(sum / int64_t(src.px.size()))));
        ASSERT_EQ(G3SmoothImage(out.get(), s.get(), d.w, d.h, 0), 0);
        // Radius 0 must copy the source exactly.
        EXPECT_EQ(bytes_of(out.get(), d.w, d.h), src.px);
    }
}

TEST_F(ImgUtil, CornerWindowOfRadiusOneHoldsFourPixels)
{
    synth::Image img = synth::constant(4, 4, 200);
    img.at(0, 0) = 10;
    img.at(1, 0) = 21;
    img.at(0, 1) = 30;
    img.at(1, 1) = 90;
    G3ByteImagePtr s = to_block(img);
    G3ByteImagePtr out(G3AllocByteImage(4, 4));
    ASSERT_EQ(G3MedianImage(out.get(), s.get(), 4, 4, 1), 0);
    // The clipped window at (0, 0) holds 10, 21, 30 and 90. With an even count, the median is (21
    // + 30) / 2 = 25 and the mean is 151 / 4 = 37.
    EXPECT_EQ(out.get()[0][0], (21 + 30) / 2);
    ASSERT_EQ(G3SmoothImage(out.get(), s.get(), 4, 4, 1), 0);
    EXPECT_EQ(out.get()[0][0], (10 + 21 + 30 + 90) / 4);
}

TEST_F(ImgUtil, QuickSelectReturnsEveryRank)
{
    synth::Rng rng(5);
    for (int n : {1, 2, 6, 7, 49, 200}) {
        std::vector<uint8_t> v(static_cast<size_t>(n));
        for (uint8_t &b : v) {
            // Small sizes draw from 0..3 so that ties are common.
            b = static_cast<uint8_t>(rng.below(n < 10 ? 4 : 256));
        }
        std::vector<uint8_t> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < n; ++k) {
            // A fresh copy for each rank, since QuickSelect may reorder its buffer.
            std::vector<uint8_t> work = v;
            EXPECT_EQ(QuickSelect(work.data(), n, k), sorted[static_cast<size_t>(k)]) << n << " " << k;
        }
    }
    const uint8_t a = 0x80, b = 0x7F;
    // 0x80 must compare above 0x7F, so the comparison is on unsigned bytes.
    EXPECT_GT(PixelCmp(&a, &b), 0);
    EXPECT_EQ(PixelCmp(&a, &a), 0);
}

TEST_F(ImgUtil, MediumFilterIsTheInteriorThreeByThreeMedian)
{
    for (const Dim d : {Dim{3, 3}, Dim{10, 7}, Dim{57, 46}}) {
        const synth::Image src = synth::noise(d.w, d.h, 128, 70, 77);
        std::vector<uint8_t> buf = src.px;
        ASSERT_EQ(medium_filter(buf.data(), d.w, d.h), 0);
        const std::vector<uint8_t> med = img_ref::window_median(src, 1);
        for (int y = 0; y < d.h; ++y) {
            for (int x = 0; x < d.w; ++x) {
                const bool border = x == 0 || y == 0 || x == d.w - 1 || y == d.h - 1;
                const size_t i = static_cast<size_t>(y) * d.w + x;
                // Only interior pixels take the 3 x 3 median. The outer rows and columns keep
                // their source values.
                ASSERT_EQ(buf[i], border ? src.px[i] : med[i]) << x << "," << y;
            }
        }
    }
    std::vector<uint8_t> tiny = {1, 9, 3, 7};
    // A 2 x 2 image has no interior, so nothing changes.
    EXPECT_EQ(medium_filter(tiny.data(), 2, 2), 0);
    EXPECT_EQ(tiny, (std::vector<uint8_t>{1, 9, 3, 7}));
}

TEST_F(ImgUtil, MovingNormalizeIsSmoothDeviationAndStretch)
{
    const synth::Image src = synth::noise(30, 20, 120, 40, 3);
    G3ByteImagePtr img = to_block(src);
    ASSERT_EQ(moving_normalize(img.get(), 30, 20, 2, 3, 5), 0);
    const std::vector<uint8_t> mean = img_ref::window_mean(30, 20, 2, [&](int x, int y) { return src.at(x, y); });
    // The deviation is the radius-3 mean of |smoothed - source|, using the smoothed image, not a
    // fresh mean.
    const std::vector<uint8_t> dev = img_ref::window_mean(30, 20, 3, [&](int x, int y) { return std::abs(mean[size_t(y) * 30 + x] - src.at(x, y)); });
    for (size_t i = 0; i < src.px.size(); ++i) {
        const int d = std::max<int>(dev[i], 5);
        const int hi = std::min(mean[i] + d, 255), lo = std::max(mean[i] - d, 0);
        const int p = src.px[i];
        // Each pixel is stretched from mean ± max(dev, 5) onto 0..255. For example, mean 100 with
        // dev 3 gives lo 95 and hi 105, so p = 100 becomes 5 * 255 / 10 = 127.
        const int want = hi == lo ? p : p <= lo ? 0 : p >= hi ? 255 : (p - lo) * 255 / (hi - lo);
        ASSERT_EQ(img.get()[0][i], want) << i;
    }
    // A zero width or height is refused with -1002.
    EXPECT_EQ(moving_normalize(img.get(), 0, 20, 2, 3, 5), -1002);
    EXPECT_EQ(moving_normalize(img.get(), 30, 0, 2, 3, 5), -1002);
}

TEST_F(ImgUtil, MaxMinStretch)
{
    synth::Image img = synth::ramp_x(8, 2, 10, 17);
    G3ByteImagePtr b = to_block(img);
    max_min_normalize(b.get(), 8, 2);
    EXPECT_EQ(b.get()[0][0], 0);
    EXPECT_EQ(b.get()[1][7], 255);
    // The expected value encodes a range of 7 and an offset of 1, with a fixed-point factor 255 *
    // 1024 / 7 rounded back: (37302 + 512) / 1024 = 36.
    EXPECT_EQ(b.get()[0][1], (1 * (261120 / 7) + 512) / 1024);
    G3ByteImagePtr flat = to_block(synth::constant(5, 5, 77));
    max_min_normalize(flat.get(), 5, 5);
    // A flat image has no range and stays as it is, both in place and through the copying form.
    EXPECT_EQ(bytes_of(flat.get(), 5, 5), std::vector<uint8_t>(25, 77));
    G3ByteImagePtr dst(G3CAllocByteImage(5, 5));
    G3MaxMinNorImage(dst.get(), flat.get(), 5, 5);
    EXPECT_EQ(bytes_of(dst.get(), 5, 5), std::vector<uint8_t>(25, 77));
}

TEST_F(ImgUtil, IntensityNormalizeFollowsItsSteps)
{
    // A kit capture: white level, darkness by block_avg, rescale to the deepest.
    const synth::Master m = synth::make_master(12);
    const synth::Image src = synth::make_capture(m, 57, 46, 4).img;
    G3ByteImagePtr img = to_block(src);
    ASSERT_EQ(intensity_normalize(img.get(), 57, 46, 5), 0);
    int hist[256] = {};
    for (uint8_t p : src.px) {
        ++hist[p];
    }
    int L = 255, acc = 0;
    for (int v = 255; v >= 0; --v) {
        acc += hist[v];
        if (acc > int(src.px.size()) / 8) {
            // The white level L is the highest grey value at which the pixels at or above it
            // exceed an eighth of the image.
            L = v;
            break;
        }
    }
    const std::vector<uint8_t> D = img_ref::window_mean(57, 46, 2, [&](int x, int y) { return std::max(0, L - src.at(x, y)); });
    const int F = *std::max_element(D.begin(), D.end());
    for (size_t i = 0; i < src.px.size(); ++i) {
        const int p = src.px[i];
        // Pixels below L with some darkness are scaled by F / D toward the deepest darkness and
        // clamped at 0. Pixels with no darkness or at or above L become L.
        const int want = (D[i] == 0 || p >= L) ? L : std::max(0, L - (L - p) * F / D[i]);
        ASSERT_EQ(img.get()[0][i], want) << i;
    }
    // More than an eighth at 255: the white level is 255 and 255 stays 255.
    synth::Image white = synth::noise(16, 16, 100, 30, 8);
    for (int i = 0; i < 40; ++i) {
        // 40 pixels at 255 exceed 256 / 8 = 32, so L is 255.
        white.px[size_t(i) * 6] = 255;
    }
    G3ByteImagePtr w = to_block(white);
    ASSERT_EQ(intensity_normalize(w.get(), 16, 16, 5), 0);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(w.get()[0][size_t(i) * 6], 255);
    }
    // A flat image maps to its white level (itself).
    G3ByteImagePtr flat = to_block(synth::constant(9, 9, 140));
    ASSERT_EQ(intensity_normalize(flat.get(), 9, 9, 5), 0);
    // All pixels sit at 140, which becomes L, and p >= L maps each to L.
    EXPECT_EQ(bytes_of(flat.get(), 9, 9), std::vector<uint8_t>(81, 140));
}

TEST_F(ImgUtil, BackgroundSubtractionOfAFlatImageIs128)
{
    // A flat input must give 128 everywhere, whether it is black, mid-grey or white.
    for (uint8_t v : {0, 77, 255}) {
        G3ByteImagePtr img = to_block(synth::constant(13, 7, v));
        ASSERT_EQ(background_subtraction(img.get(), 13, 7, 6), 0);
        EXPECT_EQ(bytes_of(img.get(), 13, 7), std::vector<uint8_t>(91, 128));
    }
}

namespace {

// Double-precision bilinear sample at the same positions (step in 1/1024).
double bilinear_ref(const synth::Image &s, double X, double Y)
{
    // Positions are clamped to the image first, so samples before row or column 0 use the edge.
    X = std::max(0.0, std::min(X, double(s.w - 1)));
    Y = std::max(0.0, std::min(Y, double(s.h - 1)));
    // x0 is capped at w - 2 so that x0 + 1 stays inside. For a one-pixel side, at() clamps the
    // neighbour instead.
    const int x0 = std::min(int(X), s.w - 2 < 0 ? 0 : s.w - 2), y0 = std::min(int(Y), s.h - 2 < 0 ? 0 : s.h - 2);
    const double fx = X - x0, fy = Y - y0;
    auto at = [&](int x, int y) { return double(s.at(std::min(x, s.w - 1), std::min(y, s.h - 1))); };
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

} // namespace

TEST_F(ImgUtil, ResampleVO520ToTheWorkingSize)
{
    const synth::Image src = synth::noise(57, 46, 128, 50, 21);
    // Exactly w x h bytes: ASan reports any read past the source.
    std::vector<uint8_t> exact(src.px);
    G3ByteImagePtr out(resample_image(exact.data(), 57, 46, 107, 86));
    ASSERT_TRUE(out);
    // Steps are in 1/1024: 58368 / 107 = 545 and 47104 / 86 = 547.
    const int sx = 57 * 1024 / 107, sy = 46 * 1024 / 86;
    ASSERT_EQ(sx, 545);
    // Row 0 samples before the first source row: horizontal weights only.
    auto a = [&](int x, int y) { return int(src.at(x, y)); };
    EXPECT_EQ(out.get()[0][0], a(0, 0));
    // Column 1 samples at 545 - 272.5, which gives weight 272 on a(1, 0) and 752 on a(0, 0),
    // rounded with +512 and shifted by 10.
    EXPECT_EQ(out.get()[0][1], ((1024 - 272) * a(0, 0) + 272 * a(1, 0) + 512) >> 10);
    EXPECT_EQ(out.get()[0][2], ((1024 - 817) * a(0, 0) + 817 * a(1, 0) + 512) >> 10);
    for (int i = 0; i < 86; ++i) {
        for (int j = 0; j < 107; ++j) {
            const double X = (j * sx - sx / 2.0) / 1024.0, Y = (i * sy - sy / 2.0) / 1024.0;
            // A tolerance of 1 absorbs the fixed-point rounding against the double reference.
            ASSERT_NEAR(out.get()[i][j], bilinear_ref(src, X, Y), 1.0) << j << "," << i;
        }
    }
}

TEST_F(ImgUtil, ResampleToTheSameSizeAveragesTwoByTwo)
{
    const synth::Image src = synth::noise(9, 6, 128, 60, 22);
    std::vector<uint8_t> exact(src.px);
    G3ByteImagePtr out(resample_image(exact.data(), 9, 6, 9, 6));
    ASSERT_TRUE(out);
    auto a = [&](int x, int y) { return int(src.at(x, y)); };
    EXPECT_EQ(out.get()[0][0], a(0, 0));
    for (int j = 1; j < 9; ++j) {
        // At the same size the step is 1024, so column j samples halfway between j - 1 and j with
        // weights of 512 each.
        EXPECT_EQ(out.get()[0][j], (512 * a(j - 1, 0) + 512 * a(j, 0) + 512) >> 10);
    }
    for (int i = 1; i < 6; ++i) {
        // Both stages keep their 10-bit weights, so the product is rounded once with 1 << 19 and
        // shifted by 20.
        EXPECT_EQ(out.get()[i][0], (a(0, i - 1) * 1024 * 512 + a(0, i) * 1024 * 512 + (1 << 19)) >> 20);
        for (int j = 1; j < 9; ++j) {
            const int sum = (512 * a(j - 1, i - 1) + 512 * a(j, i - 1)) * 512 + (512 * a(j - 1, i) + 512 * a(j, i)) * 512;
            EXPECT_EQ(out.get()[i][j], (sum + (1 << 19)) >> 20) << j << "," << i;
        }
    }
    // A reduction by more than 2 stays inside the source.
    G3ByteImagePtr small(resample_image(exact.data(), 9, 6, 2, 2));
    ASSERT_TRUE(small);
    // A zero destination width gives null.
    EXPECT_EQ(resample_image(exact.data(), 9, 6, 0, 2), nullptr);
}

TEST_F(ImgUtil, NormalizeStretchesSixteenBitRanges)
{
    int16_t **s = reinterpret_cast<int16_t **>(G3CAllocTypeImage(4, 2, 2));
    G3ByteImagePtr d(G3CAllocByteImage(4, 2));
    const int16_t vals[8] = {-100, 0, 50, 100, 300, 200, 100, -100};
    memcpy(s[0], vals, sizeof vals);
    normalize(s, 4, 2, d.get());
    for (int i = 0; i < 8; ++i) {
        // The range is -100..300, 400 wide. For example, 50 becomes 150 * 255 / 400 = 95.
        EXPECT_EQ(d.get()[0][i], (vals[i] + 100) * 255 / 400) << i;
    }
    // The rectangle: columns 1..2 of rows 0 and 1 -> range 0..200 there; the rest untouched.
    memset(d.get()[0], 7, 8);
    const img_roi roi = {1, 2, 0, 1};
    normalize_roi(s, 4, 2, d.get(), &roi);
    EXPECT_EQ(d.get()[0][0], 7);
    EXPECT_EQ(d.get()[0][1], 0);
    // Inside the rectangle the values are 0, 50, 200 and 100, so 0..200 is stretched: 50 becomes
    // 63 and 200 becomes 255.
    EXPECT_EQ(d.get()[0][2], 50 * 255 / 200);
    EXPECT_EQ(d.get()[1][1], 255);
    EXPECT_EQ(d.get()[1][3], 7);
    // Flat non-negative input has no range: 0 is written.
    for (int i = 0; i < 8; ++i) {
        s[0][i] = 42;
    }
    memset(d.get()[0], 7, 8);
    normalize(s, 4, 2, d.get());
    EXPECT_EQ(bytes_of(d.get(), 4, 2), std::vector<uint8_t>(8, 0));
    memset(d.get()[0], 7, 8);
    normalize_roi(s, 4, 2, d.get(), &roi);
    EXPECT_EQ(d.get()[0][1], 0);
    EXPECT_EQ(d.get()[0][0], 7);
    // s is not held by a smart pointer, so it is freed explicitly.
    G3FreeImage(s);
}

TEST_F(ImgUtil, CropAndClipKeepOwnershipClear)
{
    const synth::Image src = synth::noise(10, 8, 128, 60, 30);
    // Owning forms: success replaces the image, failure leaves it.
    G3ByteImagePtr img = to_block(src);
    // The 4 x 3 crop is centred: offsets (10 - 4) / 2 = 3 and (8 - 3) / 2 = 2.
    ASSERT_EQ(crop_image_owned(img, 10, 8, 4, 3), 0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(img.get()[i][j], src.at(j + 3, i + 2));
        }
    }
    img = to_block(src);
    uint8_t **before = img.get();
    EXPECT_EQ(crop_image_owned(img, 10, 8, 11, 3), -1002);
    EXPECT_EQ(img.get(), before);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(crop_image_owned(img, 10, 8, 4, 3), -1000);
    EXPECT_EQ(img.get(), before);
    EXPECT_EQ(bytes_of(img.get(), 10, 8), src.px);

    // The margins are left 1, top 2, right 3 and bottom 1, leaving 6 x 5.
    ASSERT_EQ(clip_image_owned(img, 10, 8, 1, 2, 3, 1), 0);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 6; ++j) {
            EXPECT_EQ(img.get()[i][j], src.at(j + 1, i + 2));
        }
    }
    img = to_block(src);
    before = img.get();
    // Margins that use up the whole width, or a negative margin, are refused.
    EXPECT_EQ(clip_image_owned(img, 10, 8, 5, 0, 5, 0), -1002);
    EXPECT_EQ(clip_image_owned(img, 10, 8, -1, 0, 0, 0), -1002);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(clip_image_owned(img, 10, 8, 1, 1, 1, 1), -1000);
    EXPECT_EQ(img.get(), before);

    // Plain forms: clip_image hands back its input when it cannot clip;
    // crop_image frees its input in every case (ASan checks the leak).
    uint8_t **raw = img.release();
    // Margins of 6 and 4 leave no columns.
    EXPECT_EQ(clip_image(raw, 10, 8, 6, 0, 4, 0), raw);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(clip_image(raw, 10, 8, 1, 1, 1, 1), raw);
    uint8_t **clipped = clip_image(raw, 10, 8, 1, 1, 1, 1);
    ASSERT_NE(clipped, nullptr);
    EXPECT_EQ(clipped[0][0], src.at(1, 1));
    KSTestFailNthAlloc(1);
    // The failing crop must return null while still consuming clipped.
    EXPECT_EQ(crop_image(clipped, 8, 6, 2, 2), nullptr);
    uint8_t **again = to_block(src).release();
    uint8_t **cropped = crop_image(again, 10, 8, 2, 2);
    ASSERT_NE(cropped, nullptr);
    // Centred 2 x 2 crop of 10 x 8: offsets 4 and 3.
    EXPECT_EQ(cropped[0][0], src.at(4, 3));
    G3FreeImage(cropped);
}

TEST_F(ImgUtil, CropCentralChecksItsBounds)
{
    const synth::Image src = synth::noise(57, 46, 128, 60, 31);
    std::vector<uint8_t> buf = src.px;
    // The auxiliary API's 108 x 21 window does not fit a 57 x 46 image.
    EXPECT_EQ(crop_central_image8_g3(buf.data(), 57, 46, 108, 21), -1002);
    EXPECT_EQ(crop_central_image8_g3(buf.data(), 57, 46, 20, 47), -1002);
    EXPECT_EQ(buf, src.px);
    ASSERT_EQ(crop_central_image8_g3(buf.data(), 57, 46, 20, 10), 0);
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 20; ++j) {
            // The result is packed with a stride of 20 from the buffer start, taken at offsets (57
            // - 20) / 2 = 18 and (46 - 10) / 2 = 18.
            ASSERT_EQ(buf[size_t(i) * 20 + j], src.at(j + 18, i + 18));
        }
    }
    buf = src.px;
    ASSERT_EQ(crop_central_image8_g3(buf.data(), 57, 46, 57, 46), 0);
    // A window the size of the image leaves it unchanged.
    EXPECT_EQ(buf, src.px);
}

TEST_F(ImgUtil, FlipModes)
{
    const synth::Image src = synth::noise(5, 3, 128, 60, 32);
    G3ByteImagePtr s = to_block(src);
    G3ByteImagePtr d = to_block(synth::constant(5, 3, 9));
    for (int mode : {0, 4, -1}) {
        FlipImage(d.get(), s.get(), 5, 3, mode);
        // Modes 0, 4 and -1 write nothing, so the destination keeps its 9s.
        EXPECT_EQ(bytes_of(d.get(), 5, 3), std::vector<uint8_t>(15, 9));
    }
    FlipImage(d.get(), s.get(), 5, 3, 1);
    // Mode 1 mirrors columns, mode 2 mirrors rows, and mode 3 does both.
    EXPECT_EQ(d.get()[1][0], src.at(4, 1));
    FlipImage(d.get(), s.get(), 5, 3, 2);
    EXPECT_EQ(d.get()[0][3], src.at(3, 2));
    FlipImage(d.get(), s.get(), 5, 3, 3);
    EXPECT_EQ(d.get()[0][0], src.at(4, 2));
    EXPECT_EQ(d.get()[2][1], src.at(3, 0));
}

TEST_F(ImgUtil, EveryAllocationFailureLeavesTheImage)
{
    const synth::Image src = synth::noise(20, 15, 128, 60, 40);
    struct Op {
        const char *name;
        std::function<int32_t(uint8_t **, uint8_t **)> run; // (image, scratch destination)
        bool in_place;
    };
    const std::vector<Op> ops = {
        {"G3SmoothImage", [](uint8_t **s, uint8_t **d) { return G3SmoothImage(d, s, 20, 15, 3); }, false},
        {"G3GetVarImage", [](uint8_t **s, uint8_t **d) { return G3GetVarImage(d, s, s, 20, 15, 3, 0); }, false},
        {"G3MedianImage", [](uint8_t **s, uint8_t **d) { return G3MedianImage(d, s, 20, 15, 3); }, false},
        {"moving_normalize", [](uint8_t **s, uint8_t **) { return moving_normalize(s, 20, 15, 2, 3, 0); }, true},
        {"block_avg", [](uint8_t **s, uint8_t **) { return block_avg(20, 15, s, 200, 2); }, true},
        {"intensity_normalize", [](uint8_t **s, uint8_t **) { return intensity_normalize(s, 20, 15, 5); }, true},
        {"background_subtraction", [](uint8_t **s, uint8_t **) { return background_subtraction(s, 20, 15, 6); }, true},
        {"medium_filter", [](uint8_t **s, uint8_t **) { return medium_filter(s[0], 20, 15); }, true},
    };
    for (const Op &op : ops) {
        // Count the allocations of a successful run, then fail each in turn.
        G3ByteImagePtr img = to_block(src), dst = to_block(synth::constant(20, 15, 3));
        // Counts the allocations of a successful run, then fails each one in turn.
        const uint64_t before = KSTestAllocCalls();
        ASSERT_EQ(op.run(img.get(), dst.get()), 0) << op.name;
        const uint64_t calls = KSTestAllocCalls() - before;
        ASSERT_GE(calls, 1u) << op.name;
        for (uint64_t k = 1; k <= calls; ++k) {
            img = to_block(src);
            dst = to_block(synth::constant(20, 15, 3));
            KSTestFailNthAlloc(k);
            EXPECT_EQ(op.run(img.get(), dst.get()), -1000) << op.name << " failing call " << k;
            KSTestFailNthAlloc(0);
            // Every failure must leave the source intact. For in-place operations, this means
            // nothing is written before all allocations succeed.
            EXPECT_EQ(bytes_of(img.get(), 20, 15), src.px) << op.name;
            if (!op.in_place) {
                // Operations with a separate destination must leave it untouched, still all 3s.
                EXPECT_EQ(bytes_of(dst.get(), 20, 15), std::vector<uint8_t>(300, 3)) << op.name;
            }
        }
    }
    KSTestFailNthAlloc(1);
    // Left armed here. TearDown disarms the hook afterwards.
    EXPECT_EQ(resample_image(src.px.data(), 20, 15, 30, 20), nullptr);
}
