// Otsu thresholds, the grey-gap remapping, percentile thresholds, histograms
// and two-level thresholding.
#include "img_ref.h"
#include "img_util.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Expands (grey level, count) pairs into bytes in the order given, so {{50, 2}, {200, 1}} gives
// 50, 50, 200 and a count of 0 adds nothing.
std::vector<uint8_t> levels(std::initializer_list<std::pair<int, int>> counts)
{
    std::vector<uint8_t> v;
    for (const auto &c : counts) {
        v.insert(v.end(), static_cast<size_t>(c.second), static_cast<uint8_t>(c.first));
    }
    return v;
}

// Between-class criterion w0 w1 (m0 - m1)^2 in doubles for the split after t.
double criterion(const std::vector<int64_t> &hist, int t)
{
    // w0 and w1 are the pixel counts on each side of the split and s0 and s1 their grey sums. With
    // 10 pixels at 50 and 10 at 200 and t = 50: w0 = w1 = 10, d = 50 - 200 = -150, so the result
    // is 10 * 10 * 22500 = 2250000.
    double w0 = 0, s0 = 0, w1 = 0, s1 = 0;
    for (int i = 0; i < 256; ++i) {
        (i <= t ? w0 : w1) += double(hist[size_t(i)]);
        (i <= t ? s0 : s1) += double(i) * double(hist[size_t(i)]);
    }
    // A split with one side empty scores 0, so a t below the first level or at or past the last
    // one never beats a real split.
    if (w0 == 0 || w1 == 0) {
        return 0;
    }
    const double d = s0 / w0 - s1 / w1;
    return w0 * w1 * d * d;
}

} // namespace

// Each case lists the bytes, the expected Otsu threshold, and the bright and dark values that
// otsu_info_all reports. In the three-level case the expected dark 50 is the mean of the 14 bytes
// at or below 60, (7 * 40 + 7 * 60) / 14, and the expected bright 200 is the mean of the bytes
// above it. A single level expects 0 for all three values.
TEST(ImgThreshold, WorkedExamples)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int threshold, bright, dark;
    };
    const Case cases[] = {
        {levels({{90, 20}}), 0, 0, 0},
        {levels({{50, 10}, {200, 10}}), 50, 200, 50},
        {levels({{40, 7}, {60, 7}, {200, 7}}), 60, 200, 50},
    };
    for (const Case &c : cases) {
        const int n = int(c.bytes.size());
        // Both outputs start at 99, which no case expects, so a call that leaves them unwritten
        // fails the checks.
        uint8_t bright = 99, dark = 99;
        EXPECT_EQ(get_threshold_value_Otsu(c.bytes.data(), n), c.threshold);
        EXPECT_EQ(otsu_info_all(c.bytes.data(), n, &bright, &dark, 0), c.threshold);
        EXPECT_EQ(bright, c.bright);
        EXPECT_EQ(dark, c.dark);
        // With null outputs the threshold must still match, so the means are optional for the
        // caller.
        EXPECT_EQ(otsu_info_all(c.bytes.data(), n, nullptr, nullptr, 0), c.threshold);
    }
    // One level and 50/200: auto_gap leaves the bytes alone.
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> b = cases[i].bytes;
        // A return of 0 goes with unchanged bytes, as the next check confirms.
        EXPECT_EQ(auto_gap(b.data(), int(b.size()), 150, 80, 0), 0);
        EXPECT_EQ(b, cases[i].bytes);
    }
    std::vector<uint8_t> b = cases[2].bytes;
    // On the three-level set each level rises by 30 (40 to 70, 60 to 90, 200 to 230), so the level
    // order and the gaps between levels are kept. A return of 1 goes with changed bytes.
    EXPECT_EQ(auto_gap_by_otsu(b.data(), 7, 3, 150, 80), 1);
    EXPECT_EQ(b, levels({{70, 7}, {90, 7}, {230, 7}}));
    // Parameter checks: gap 0, base 0, base + gap > 255 (as bytes: 256 + 80 is 80).
    b = cases[2].bytes;
    EXPECT_EQ(auto_gap(b.data(), 21, 0, 80, 0), 0);
    EXPECT_EQ(auto_gap(b.data(), 21, 150, 0, 0), 0);
    EXPECT_EQ(auto_gap(b.data(), 21, 200, 80, 0), 0);
    EXPECT_EQ(b, cases[2].bytes);
    // A base of 256 + 150 gives the same remapping as base 150 in the auto_gap_by_otsu call above.
    EXPECT_EQ(auto_gap(b.data(), 21, 256 + 150, 80, 0), 1);
    EXPECT_EQ(b, levels({{70, 7}, {90, 7}, {230, 7}}));
}

// With the flag set, an image made only of levels 240 to 255 yields 0, while without the flag it
// yields 240. In the mixed set the 40 bytes of 250 would outweigh the rest, yet with the flag the
// result, 60 with bright 200 and dark 50, equals the three-level case of the worked examples.
TEST(ImgThreshold, ExclusionFlagDropsBrightValues)
{
    const std::vector<uint8_t> bright = levels({{240, 5}, {250, 5}, {255, 3}});
    EXPECT_EQ(otsu_info_all(bright.data(), 13, nullptr, nullptr, 1), 0);
    EXPECT_EQ(otsu_info_all(bright.data(), 13, nullptr, nullptr, 0), 240);
    // 40/60/200 plus many excluded 250s: the flag keeps the three-level split.
    std::vector<uint8_t> mixed = levels({{40, 7}, {60, 7}, {200, 7}, {250, 40}});
    uint8_t hi = 0, lo = 0;
    EXPECT_EQ(otsu_info_all(mixed.data(), int(mixed.size()), &hi, &lo, 1), 60);
    EXPECT_EQ(hi, 200);
    EXPECT_EQ(lo, 50);
}

TEST(ImgThreshold, OtsuAgreesWithADoubleReference)
{
    synth::Rng rng(17);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> bytes;
        std::vector<int64_t> hist(256, 0);
        // One to three modes centred at 60, 130 or 200 (60 + 70 m), each spread by 25 * normal and
        // clamped to 0..255. n runs from 50 to 4049.
        const int modes = 1 + rng.below(3);
        const int n = 50 + rng.below(4000);
        for (int i = 0; i < n; ++i) {
            const int m = rng.below(modes);
            const int v = std::min(255, std::max(0, int(60 + 70 * m + 25 * rng.normal())));
            bytes.push_back(uint8_t(v));
            ++hist[size_t(v)];
        }
        const int t = get_threshold_value_Otsu(bytes.data(), n);
        double best = 0;
        int bestT = 0;
        // The reference scans only occupied levels and takes the first level whose criterion beats
        // the best so far.
        for (int i = 0; i < 256; ++i) {
            if (hist[size_t(i)] == 0) {
                continue;
            }
            const double c = criterion(hist, i);
            // The relative margin of 1e-12 keeps the lowest of levels whose criteria differ only
            // by double rounding.
            if (c > best * (1 + 1e-12)) {
                best = c;
                bestT = i;
            }
        }
        // Equal up to the truncation of the integer criterion.
        EXPECT_GE(criterion(hist, t), best * (1 - 1e-6)) << trial << " " << t << " vs " << bestT;
        // The rectangle form gives the same over a whole image.
        const int w = n / 10;
        if (w > 0) {
            synth::Image img(w, 10);
            std::copy(bytes.begin(), bytes.begin() + w * 10, img.px.begin());
            G3ByteImagePtr blk = img_ref::to_block(img);
            // img_roi bounds are x-min, x-max, y-min, y-max, all inclusive; this one covers the
            // whole w x 10 image.
            const img_roi all = {0, w - 1, 0, 9};
            EXPECT_EQ(get_threshold_value_ROI_Otsu(blk.get(), 0, 0, &all), get_threshold_value_Otsu(img.px.data(), w * 10));
        }
    }
    // A large image (the 64-bit products would overflow without wider intermediates).
    const synth::Image big = synth::noise(1024, 1024, 128, 60, 3);
    const int t = get_threshold_value_Otsu(big.px.data(), 1024 * 1024);
    // Over a million pixels the threshold must fall strictly between 100 and 156.
    EXPECT_GT(t, 100);
    EXPECT_LT(t, 156);
}

TEST(ImgThreshold, RoiOtsuUsesTheRectangleOnly)
{
    synth::Image img = synth::constant(10, 10, 250);
    // A 4 x 4 checkerboard of 40 and 60 sits at x 3..6, y 2..5 inside a field of 250. The
    // rectangle covers exactly the checkerboard, so the 250s must not count, and the expected
    // result is the darker level, 40.
    for (int y = 2; y <= 5; ++y) {
        for (int x = 3; x <= 6; ++x) {
            img.at(x, y) = (x + y) % 2 ? 40 : 60;
        }
    }
    G3ByteImagePtr blk = img_ref::to_block(img);
    const img_roi r = {3, 6, 2, 5};
    EXPECT_EQ(get_threshold_value_ROI_Otsu(blk.get(), 10, 10, &r), 40);
    // x-min above x-max makes the rectangle empty, and the result is 0.
    const img_roi empty = {6, 3, 2, 5};
    EXPECT_EQ(get_threshold_value_ROI_Otsu(blk.get(), 10, 10, &empty), 0);
}

TEST(ImgThreshold, PercentileOfAHistogram)
{
    // 100 pixels lie in bins 3, 7 and 9, with cumulative counts 10, 40 and 100. The expected
    // result is the first bin whose cumulative count reaches the given percent of w * h. At 10
    // percent the target is 10 and bin 3 reaches it; at 11 percent bin 3 falls short, giving 7. At
    // 0 percent bin 0 already reaches 0.
    int32_t hist[256] = {};
    hist[3] = 10;
    hist[7] = 30;
    hist[9] = 60;
    EXPECT_EQ(get_threshold_value_histo(10, 10, hist, 256, 0), 0);
    EXPECT_EQ(get_threshold_value_histo(10, 10, hist, 256, 10), 3);
    EXPECT_EQ(get_threshold_value_histo(10, 10, hist, 256, 11), 7);
    EXPECT_EQ(get_threshold_value_histo(10, 10, hist, 256, 100), 9);
    // Never reached (the histogram holds fewer pixels than w x h): the bin count.
    EXPECT_EQ(get_threshold_value_histo(20, 10, hist, 256, 100), 256);
    // With 8 bins only bins 0..7 are scanned (cumulative 40, below 200), so the result is 8. With
    // 0 bins the result is 0.
    EXPECT_EQ(get_threshold_value_histo(20, 10, hist, 8, 100), 8);
    EXPECT_EQ(get_threshold_value_histo(10, 10, hist, 0, 50), 0);
}

TEST(ImgThreshold, HistogramsAndBinarisation)
{
    const synth::Image img = synth::noise(12, 9, 128, 60, 4);
    int32_t hist[256] = {};
    hist[0] = 5;
    // The 5 preset in bin 0 survives, so get_image_histo adds to the table rather than clearing
    // it: 5 plus the 108 pixels of 12 x 9.
    get_image_histo(img.px.data(), 12, 9, hist);
    int64_t total = 0;
    for (int v : hist) {
        total += v;
    }
    EXPECT_EQ(total, 5 + 108);
    // The rectangle form with a stride.
    int32_t rh[256] = {};
    const img_roi r = {2, 4, 1, 3};
    // 12 is the row stride; the expected table is a naive count of the 9 pixels at x 2..4, y 1..3.
    get_image_histo_roi(img.px.data(), 12, 0, rh, &r);
    int32_t want[256] = {};
    for (int y = 1; y <= 3; ++y) {
        for (int x = 2; x <= 4; ++x) {
            ++want[img.at(x, y)];
        }
    }
    EXPECT_EQ(std::vector<int32_t>(rh, rh + 256), std::vector<int32_t>(want, want + 256));

    std::vector<uint8_t> b = img.px;
    // With threshold 0 no pixel is below it, so every byte takes the high value 254.
    binarize_image_th(b.data(), 12, 9, 0, 1, 254);
    EXPECT_EQ(b, std::vector<uint8_t>(b.size(), 254));
    b = img.px;
    // Pixels below 128 take the low value 0, all others 255.
    binarize_image_th(b.data(), 12, 9, 128, 0, 255);
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(b[i], img.px[i] < 128 ? 0 : 255);
    }
    b = img.px;
    // Only pixels inside the rectangle are binarised; outside it every byte keeps its original
    // value.
    binarize_image_th_roi(b.data(), 12, 0, 128, 0, 255, &r);
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 12; ++x) {
            const bool in = x >= 2 && x <= 4 && y >= 1 && y <= 3;
            const uint8_t p = img.at(x, y);
            EXPECT_EQ(b[size_t(y) * 12 + x], in ? (p < 128 ? 0 : 255) : p);
        }
    }
    const img_roi empty = {4, 2, 1, 3};
    b = img.px;
    // An empty rectangle (x-min 4 above x-max 2) leaves the image untouched.
    binarize_image_th_roi(b.data(), 12, 0, 128, 0, 255, &empty);
    EXPECT_EQ(b, img.px);
}
