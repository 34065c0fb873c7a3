// Image conversions: working scale and percentile stretch, histogram
// matching, separable filter, reconstruction, area resampling and the
// generator entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "IDTestUtil.h"
#include "IPConvert.h"
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "dl_api.h"
#include "g3_table.h"

using namespace idtest;
using Bytes = std::vector<uint8_t>;

namespace
{

class IPConvertTest : public ::testing::Test
{
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
};

// Buffers handed back by the routines under test, freed with KSFree.
template <typename T> struct KsPtr {
    T *p;
    explicit KsPtr(T *q) : p(q) {}
    ~KsPtr() { KSFree(p); }
    KsPtr(const KsPtr &) = delete;
    KsPtr &operator=(const KsPtr &) = delete;
};

Bytes random_bytes(size_t n, uint32_t seed, int lo = 0, int hi = 255)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    Bytes b(n);
    for (auto &v : b) {
        v = static_cast<uint8_t>(d(rng));
    }
    return b;
}

Bytes capture(uint32_t finger)
{
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, 29, finger, synth::kMasterImpression));
    return synth::make_capture(m, synth::Sensor::RI528, synth::seed_of(synth::kKitVersion, 29, finger, 1))
        .img.px;
}

int32_t super_size(int32_t n)
{
    return static_cast<int32_t>((int64_t{7168} * n / 5 + 512) >> 10);
}

// Captures what the routine logs at level 3.
template <typename F> std::string logged(F f)
{
    const uint32_t saved = g_log_level;
    g_log_level = 3;
    testing::internal::CaptureStdout();
    f();
    const std::string out = testing::internal::GetCapturedStdout();
    g_log_level = saved;
    return out;
}

// ---------------------------------------------------------------- scales

TEST_F(IPConvertTest, NormalizeMapsTheBandAndClampsOutside)
{
    std::vector<int32_t> v{5, 10, 11, 30, 31, -4, 1000};
    IPnormalize_to(v.data(), int32_t(v.size()), 30, 10);
    // k = 65535 / 20 = 3276.
    EXPECT_EQ(v, (std::vector<int32_t>{0, 0, 3276, 65520, 65535, 0, 65535}));

    const std::vector<int32_t> flat{-3, 7, 500};
    for (int32_t lowOff : {0, 1}) {
        std::vector<int32_t> w = flat;
        IPnormalize_to(w.data(), 3, 7, 7 + lowOff); // high - low = 0 or -1: unchanged
        EXPECT_EQ(w, flat);
    }
    KsPtr<int32_t> conv(IPconvert_to(Bytes{0, 128, 255}.data(), 3, 255, 0));
    ASSERT_NE(conv.p, nullptr);
    EXPECT_EQ(std::vector<int32_t>(conv.p, conv.p + 3), (std::vector<int32_t>{0, 128 * 257, 65535}));
    EXPECT_EQ(IPconvert_to(Bytes{1}.data(), 0, 255, 0), nullptr);
}

TEST_F(IPConvertTest, ReverseRoundsBackToBytes)
{
    const std::vector<int32_t> v{0, 128, 32767, 32768, 65535, 128 * 257};
    Bytes out(v.size());
    IPreverse_to(out.data(), v.data(), int32_t(v.size()));
    EXPECT_EQ(out, (Bytes{0, 0, 127, 128, 255, 128}));
    // The working scale of every byte comes back to the byte.
    for (int b = 0; b < 256; ++b) {
        const int32_t s = b * 257;
        uint8_t r = 0;
        IPreverse_to(&r, &s, 1);
        ASSERT_EQ(r, b);
    }
}

TEST_F(IPConvertTest, PercentileLevels)
{
    Bytes ramp;
    for (int v = 10; v <= 200; ++v) {
        ramp.push_back(uint8_t(v));
    }
    int32_t hi = -1, lo = -1;
    IPcount_max_min8(ramp.data(), int32_t(ramp.size()), &hi, &lo, 0);
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 200);
    // 191 values, 10 %: t = 19, the 20th value from each end.
    IPcount_max_min8(ramp.data(), int32_t(ramp.size()), &hi, &lo, 10);
    EXPECT_EQ(lo, 29);
    EXPECT_EQ(hi, 181);

    // 65,536 equal pixels must not wrap the counter.
    Bytes big(65536, 5);
    big.insert(big.end(), 1000, 250);
    IPcount_max_min8(big.data(), int32_t(big.size()), &hi, &lo, 1);
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 250);

    // Nothing counted (and a failed histogram) leaves the defaults; null outputs are allowed.
    IPcount_max_min8(ramp.data(), 0, &hi, &lo, 0);
    EXPECT_EQ(hi, 255);
    EXPECT_EQ(lo, 0);
    KSTestFailNthAlloc(1);
    IPcount_max_min8(ramp.data(), int32_t(ramp.size()), &hi, &lo, 0);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(hi, 255);
    EXPECT_EQ(lo, 0);
    IPcount_max_min8(ramp.data(), int32_t(ramp.size()), nullptr, nullptr, 0);
}

TEST_F(IPConvertTest, PercentileStretch)
{
    // A flat image is left as it is (the plain stretch would give all 0).
    for (uint8_t v : {uint8_t(0), uint8_t(128), uint8_t(255)}) {
        const Bytes flat(12 * 5, v);
        Bytes out(flat.size(), 0x33);
        IPmax_min_normalize8(out.data(), flat.data(), 12, 5, 0);
        EXPECT_EQ(out, flat);
    }
    // Levels 50..150 stretch to 0..255; the ends hit exactly.
    Bytes img;
    for (int v = 50; v <= 150; ++v) {
        img.push_back(uint8_t(v));
    }
    Bytes out(img.size());
    IPmax_min_normalize8(out.data(), img.data(), int32_t(img.size()), 1, 0);
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 255);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_EQ(out[50], (uint32_t(50 * (65535 / 100)) * 255 + 32768) >> 16);
    // In place, and a failed working buffer leaves the bytes alone.
    Bytes inPlace = img;
    IPmax_min_normalize8(inPlace.data(), inPlace.data(), int32_t(img.size()), 1, 0);
    EXPECT_EQ(inPlace, out);
    Bytes untouched = img;
    KSTestFailNthAlloc(2); // the histogram succeeds, the working buffer does not
    IPmax_min_normalize8(untouched.data(), untouched.data(), int32_t(img.size()), 1, 0);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(untouched, img);
}

// ---------------------------------------------------------------- lines and histograms

TEST_F(IPConvertTest, LineSpreadAndBlockAvailability)
{
    EXPECT_EQ(check_line_byte(nullptr, 0), -255);
    EXPECT_EQ(check_line_byte(Bytes{7}.data(), 1), 0);
    EXPECT_EQ(check_line_byte(Bytes{9, 3, 250, 4}.data(), 4), 247);

    // Only the first 8 bytes count.
    const Bytes spread11{100, 100, 111, 100, 100, 100, 100, 100, 0, 255};
    const Bytes spread10{100, 100, 110, 100, 100, 100, 100, 100, 0, 255};
    EXPECT_NE(is_avail_block_byte(spread11.data(), 10), 0);
    EXPECT_EQ(is_avail_block_byte(spread10.data(), 10), 0);
    // A line shorter than 8 is read no further than its end.
    EXPECT_NE(is_avail_block_byte(Bytes{0, 40}.data(), 2), 0);
    EXPECT_EQ(is_avail_block_byte(Bytes{0}.data(), 0), 0);

    int32_t hist[256] = {};
    EXPECT_EQ(fill_hist_table_byte(spread11.data(), 10, hist), (100 * 7 + 111 + 255) / 10);
    EXPECT_EQ(fill_hist_table_byte(spread10.data(), 10, hist), -1);
    EXPECT_EQ(hist[100], 14);
    EXPECT_EQ(hist[0], 2);
    EXPECT_EQ(hist[255], 2);
    EXPECT_EQ(fill_hist_table_byte(spread10.data(), 0, hist), -1);
    EXPECT_EQ(hist[100], 14);
}

TEST_F(IPConvertTest, TargetHistogramFromItsRuns)
{
    const std::pair<int, int32_t> fixed[] = {{0, 5}, {6, 35}, {26, 155}, {120, 500}, {129, 500}, {255, 1024}};
    for (auto [i, v] : fixed) {
        EXPECT_EQ(default_hist_cdf[i], v) << i;
    }
    for (int i = 1; i < 256; ++i) {
        const int32_t inc = default_hist_cdf[i] - default_hist_cdf[i - 1];
        EXPECT_EQ(inc == 0, i >= 121 && i <= 129) << i;
        EXPECT_LE(inc, 7);
        EXPECT_GE(inc, 0);
    }
    // Two humps: the steepest increments lie near 30 and 225.
    EXPECT_EQ(default_hist_cdf[33] - default_hist_cdf[32], 7);
    EXPECT_EQ(default_hist_cdf[220] - default_hist_cdf[219], 7);
    EXPECT_EQ(sizeof(default_hist_cdf), 256 * sizeof(int32_t));
    EXPECT_EQ((std::vector<int32_t>(gaussian_filter_r3, gaussian_filter_r3 + 4)),
              (std::vector<int32_t>{72, 134, 195, 221}));
}

TEST_F(IPConvertTest, HistogramMatchingToTheTarget)
{
    // Random histograms of various pixel counts.
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        int32_t hist[256] = {};
        int32_t n = 0;
        const int used = 1 + int(rng() % 256);
        for (int i = 0; i < used; ++i) {
            const int32_t c = int32_t(rng() % 3000);
            hist[rng() % 256] += c;
            n += c;
        }
        if (n == 0) {
            continue;
        }
        int32_t map[256];
        std::fill(std::begin(map), std::end(map), -7);
        hist_match_int(hist, 1024, n, default_hist_cdf, map);
        int64_t cum = 0;
        int32_t prev = 0;
        for (int j = 0; j < 256; ++j) {
            cum += hist[j];
            const int64_t c = cum * 1024 / n;
            ASSERT_GE(map[j], prev);
            ASSERT_FALSE(map[j] >= 121 && map[j] <= 129) << j;
            ASSERT_GE(default_hist_cdf[map[j]], c);
            if (c == 0) {
                ASSERT_EQ(map[j], 0);
            }
            if (cum == n) {
                ASSERT_EQ(map[j], 255);
            }
            // The first level of the target at or above c, unless an earlier
            // level already moved the search further.
            if (map[j] > prev) {
                ASSERT_LT(default_hist_cdf[map[j] - 1], c);
            }
            prev = map[j];
        }
    }
    // A target that never reaches the count leaves those map entries alone.
    int32_t hist[256] = {};
    hist[10] = 4;
    hist[20] = 4;
    int32_t low[256];
    for (int i = 0; i < 256; ++i) {
        low[i] = i < 100 ? 512 : 600; // at most 600 < 1024
    }
    int32_t map[256];
    std::fill(std::begin(map), std::end(map), -7);
    hist_match_int(hist, 1024, 8, low, map);
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[10], 0);
    EXPECT_EQ(map[19], 0);
    EXPECT_EQ(map[20], -7);
    EXPECT_EQ(map[255], -7);
    hist_match_int(hist, 1024, 0, low, map); // nothing to match
    EXPECT_EQ(map[0], 0);
}

// ---------------------------------------------------------------- separable filter

// Straightforward filter of one line with the reflection −i → i.
Bytes filter_ref_line(const Bytes &x, const int32_t *k, int r)
{
    const int n = int(x.size());
    auto at = [&](int i) { return int(x[size_t(i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i)]); };
    Bytes out(x.size());
    for (int j = 0; j < n; ++j) {
        int s = at(j) * k[r] / 1024;
        for (int t = 1; t <= r; ++t) {
            s += (at(j - t) + at(j + t)) * k[r - t] / 1024;
        }
        out[size_t(j)] = uint8_t(std::clamp(s, 0, 255));
    }
    return out;
}

Bytes filter_ref(const Bytes &img, int rows, int cols, const int32_t *k, int r)
{
    Bytes mid(img.size()), out(img.size());
    for (int y = 0; y < rows; ++y) {
        const Bytes line(img.begin() + y * cols, img.begin() + (y + 1) * cols);
        const Bytes f = filter_ref_line(line, k, r);
        std::copy(f.begin(), f.end(), mid.begin() + y * cols);
    }
    for (int x = 0; x < cols; ++x) {
        Bytes line(static_cast<size_t>(rows));
        for (int y = 0; y < rows; ++y) {
            line[size_t(y)] = mid[size_t(y * cols + x)];
        }
        const Bytes f = filter_ref_line(line, k, r);
        for (int y = 0; y < rows; ++y) {
            out[size_t(y * cols + x)] = f[size_t(y)];
        }
    }
    return out;
}

TEST_F(IPConvertTest, SeparableFilter)
{
    // Each product is divided on its own: 200 -> 199 -> 196.
    Bytes flat(20 * 9, 200);
    separable_filter_int(flat.data(), 9, 20, gaussian_filter_r3, 3);
    EXPECT_EQ(flat, Bytes(20 * 9, 196));

    // A single bright pixel spreads symmetrically about itself.
    Bytes dot(15 * 15, 0);
    dot[7 * 15 + 7] = 255;
    separable_filter_int(dot.data(), 15, 15, gaussian_filter_r3, 3);
    for (int y = 0; y < 15; ++y) {
        for (int x = 0; x < 15; ++x) {
            const uint8_t v = dot[size_t(y * 15 + x)];
            ASSERT_EQ(v, dot[size_t(y * 15 + 14 - x)]);
            ASSERT_EQ(v, dot[size_t(x * 15 + y)]);
            ASSERT_EQ(v != 0, std::abs(x - 7) <= 3 && std::abs(y - 7) <= 3) << x << "," << y;
        }
    }
    EXPECT_EQ(dot[7 * 15 + 7], (255 * 221 / 1024) * 221 / 1024);

    // Random images, edges included, against the plain two-pass filter; rows != cols catches a mixed-up
    // transpose.
    const int sizes[][2] = {{4, 4}, {5, 11}, {25, 120}, {46, 57}, {7, 4}};
    for (auto [rows, cols] : sizes) {
        const Bytes img = random_bytes(size_t(rows * cols), uint32_t(rows * 1000 + cols));
        Bytes got = img;
        separable_filter_int(got.data(), rows, cols, gaussian_filter_r3, 3);
        ASSERT_EQ(got, filter_ref(img, rows, cols, gaussian_filter_r3, 3)) << rows << "x" << cols;
    }

    // Too short for the reflection (fewer than r + 1 columns or rows): unchanged.
    for (auto [rows, cols] : {std::pair{9, 3}, std::pair{3, 9}, std::pair{1, 1}}) {
        const Bytes img = random_bytes(size_t(rows * cols), 3);
        Bytes got = img;
        separable_filter_int(got.data(), rows, cols, gaussian_filter_r3, 3);
        EXPECT_EQ(got, img);
    }
    // A kernel summing past 1024 saturates instead of wrapping the byte.
    const int32_t strong[4] = {0, 0, 0, 2048};
    Bytes sat(8 * 8, 200);
    separable_filter_int(sat.data(), 8, 8, strong, 3);
    EXPECT_EQ(sat, Bytes(8 * 8, 255));
    // A failed work buffer leaves the image unchanged.
    const Bytes img = random_bytes(100, 4);
    Bytes got = img;
    KSTestFailNthAlloc(1);
    separable_filter_int(got.data(), 10, 10, gaussian_filter_r3, 3);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(got, img);
}

// ---------------------------------------------------------------- background and reconstruction

TEST_F(IPConvertTest, BackgroundSubtraction)
{
    // A ramp background under a fine pattern: after subtraction the pattern
    // is what is left, so the columns of equal pattern phase agree.
    const int w = 40, h = 20;
    Bytes img(size_t(w * h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img[size_t(y * w + x)] = uint8_t(40 + 3 * x + ((x + y) % 2 ? 30 : 0));
        }
    }
    KsPtr<int32_t> out(IPbackground_subtract(img.data(), h, w, 2, 2));
    ASSERT_NE(out.p, nullptr);
    const auto [mn, mx] = std::minmax_element(out.p, out.p + w * h);
    EXPECT_EQ(*mn, 0);
    EXPECT_GE(*mx, 65535 - 65535 / 300);
    // Away from the edges bright and dark pattern pixels separate.
    for (int y = 6; y < h - 6; ++y) {
        for (int x = 6; x < w - 6; ++x) {
            const bool bright = (x + y) % 2 != 0;
            ASSERT_EQ(out.p[y * w + x] > 32768, bright) << x << "," << y;
        }
    }
    EXPECT_EQ(IPbackground_subtract(img.data(), 0, w, 2, 1), nullptr);
    EXPECT_EQ(IPbackground_subtract(img.data(), h, -1, 2, 1), nullptr);
    for (uint64_t k : {1, 2}) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(IPbackground_subtract(img.data(), h, w, 2, 1), nullptr) << k;
        KSTestFailNthAlloc(0);
    }

    // phase_1_process_c: unchanged when its work buffer fails, else in place.
    Bytes p = img;
    KSTestFailNthAlloc(1);
    phase_1_process_c(p.data(), h, w, 2);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(p, img);
    phase_1_process_c(p.data(), h, w, 2);
    EXPECT_NE(p, img);
    // A stretch without its buffer still subtracts the background of the
    // plain image (here already spanning 0..255, where the stretch changes nothing).
    Bytes q = random_bytes(img.size(), 12);
    q[0] = 0;
    q[1] = 255;
    Bytes q2 = q;
    phase_1_process_c(q.data(), h, w, 1);
    KSTestFailNthAlloc(3); // work copy, stretch histogram, then the stretch buffer
    phase_1_process_c(q2.data(), h, w, 1);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(q2, q);
}

TEST_F(IPConvertTest, ReconstructionOfACapture)
{
    for (uint32_t finger : {1u, 2u, 3u}) {
        const Bytes src = capture(finger);
        const int w = 120, h = 25;
        ASSERT_EQ(src.size(), size_t(w * h));
        KsPtr<uint8_t> out(IPreconstruct_image_int(src.data(), w, h, 2));
        ASSERT_NE(out.p, nullptr);

        // The same steps by hand: before the blur no pixel lies in 121..129.
        Bytes step = src;
        phase_1_process_c(step.data(), h, w, 2);
        int32_t hist[256] = {};
        int32_t map[256] = {};
        fill_hist_table_byte(step.data(), w * h, hist);
        hist_match_int(hist, 1024, w * h, default_hist_cdf, map);
        int32_t matched[256] = {};
        for (auto &v : step) {
            v = uint8_t(map[v]);
            ++matched[v];
        }
        for (int lv = 121; lv <= 129; ++lv) {
            EXPECT_EQ(matched[lv], 0) << lv;
        }
        // Both humps are populated.
        EXPECT_GT(std::accumulate(matched, matched + 121, 0), w * h / 4);
        EXPECT_GT(std::accumulate(matched + 130, matched + 256, 0), w * h / 4);
        separable_filter_int(step.data(), h, w, gaussian_filter_r3, 3);
        EXPECT_EQ(Bytes(out.p, out.p + w * h), step);
    }
    const Bytes src = capture(1);
    EXPECT_EQ(IPreconstruct_image_int(src.data(), 0, 25, 2), nullptr);
    EXPECT_EQ(IPreconstruct_image_int(nullptr, 120, 25, 2), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(IPreconstruct_image_int(src.data(), 120, 25, 2), nullptr);
    KSTestFailNthAlloc(0);
}

// ---------------------------------------------------------------- area resampling

// Exact area average rounded to nearest, from the overlap of source and
// output pixels counted in 1/(W*H) pixel units.
Bytes area_ref(const Bytes &src, int w, int h, int W, int H)
{
    Bytes out(size_t(W * H));
    auto overlap = [](int64_t i, int64_t n, int64_t o, int64_t N) {
        // source pixel i of n, output pixel o of N, in units of 1/N source pixel
        const int64_t a = std::max(i * N, o * n), b = std::min((i + 1) * N, (o + 1) * n);
        return b > a ? b - a : 0;
    };
    const int64_t total = int64_t(w) * h;
    for (int Y = 0; Y < H; ++Y) {
        for (int X = 0; X < W; ++X) {
            int64_t s = 0;
            for (int y = 0; y < h; ++y) {
                const int64_t uy = overlap(y, h, Y, H);
                if (uy == 0) {
                    continue;
                }
                for (int x = 0; x < w; ++x) {
                    s += uy * overlap(x, w, X, W) * src[size_t(y * w + x)];
                }
            }
            out[size_t(Y * W + X)] = uint8_t((s + total / 2) / total);
        }
    }
    return out;
}

TEST_F(IPConvertTest, ResampleIsTheExactAreaAverage)
{
    const Bytes img = random_bytes(120 * 25, 9);
    KsPtr<uint8_t> same(IPresample(img.data(), 120, 25, 120, 25));
    ASSERT_NE(same.p, nullptr);
    EXPECT_EQ(Bytes(same.p, same.p + img.size()), img);

    const Bytes even = random_bytes(10 * 6, 10);
    KsPtr<uint8_t> half(IPresample(even.data(), 10, 6, 5, 3));
    ASSERT_NE(half.p, nullptr);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            const int s = even[size_t(2 * y * 10 + 2 * x)] + even[size_t(2 * y * 10 + 2 * x + 1)] +
                          even[size_t((2 * y + 1) * 10 + 2 * x)] + even[size_t((2 * y + 1) * 10 + 2 * x + 1)];
            ASSERT_EQ(half.p[y * 5 + x], (s + 2) / 4);
        }
    }

    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        const int w = 1 + int(rng() % 40), h = 1 + int(rng() % 40);
        const int W = 1 + int(rng() % 40), H = 1 + int(rng() % 40);
        const Bytes src = random_bytes(size_t(w * h), uint32_t(round));
        KsPtr<uint8_t> out(IPresample(src.data(), w, h, W, H));
        ASSERT_NE(out.p, nullptr);
        ASSERT_EQ(Bytes(out.p, out.p + W * H), area_ref(src, w, h, W, H))
            << w << "x" << h << "->" << W << "x" << H;
    }
    // Full-scale pixels over a large source need sums beyond 32 bits.
    const Bytes white(size_t(3000) * 2000, 255);
    KsPtr<uint8_t> one(IPresample(white.data(), 3000, 2000, 1, 1));
    ASSERT_NE(one.p, nullptr);
    EXPECT_EQ(one.p[0], 255);
}

TEST_F(IPConvertTest, ResampleRefusals)
{
    const Bytes img(16, 1);
    const int bad[][4] = {{4, 4, 65536, 1}, {4, 4, 1, 65536}, {0, 4, 2, 2},
                          {4, -1, 2, 2},    {4, 4, 0, 2},     {4, 4, 2, -3}};
    for (const auto &b : bad) {
        EXPECT_EQ(IPresample(img.data(), b[0], b[1], b[2], b[3]), nullptr) << b[0] << b[1] << b[2] << b[3];
    }
    EXPECT_EQ(IPresample(nullptr, 4, 4, 2, 2), nullptr);
    KsPtr<uint8_t> wide(IPresample(img.data(), 4, 4, 65535, 1));
    EXPECT_NE(wide.p, nullptr);
    for (uint64_t k : {1, 2, 3}) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(IPresample(img.data(), 4, 4, 3, 3), nullptr) << k;
        KSTestFailNthAlloc(0);
    }
}

// ---------------------------------------------------------------- generator entry points

TEST_F(IPConvertTest, WetAndHeavyGenerators)
{
    const int w = 57, h = 46;
    const Bytes src = random_bytes(size_t(w * h), 21);
    Bytes dst(src.size(), 0x33);
    std::string log = logged([&] {
        EXPECT_EQ(IDgenerate_WettoNormal(src.data(), dst.data(), w, h, Feb04_w2n_2000_W2N_table), 0);
    });
    EXPECT_EQ(dst, src); // identity table
    EXPECT_NE(log.find("996100==>"), std::string::npos);
    EXPECT_NE(log.find("9961FF==>"), std::string::npos);
    EXPECT_NE(log.find("IPConvert.cpp"), std::string::npos);

    // Heavy to light runs the same front end with the caller's table.
    Bytes want(src.size());
    ASSERT_EQ(MLgenerate_WettoNormal(src.data(), want.data(), w, h, Jul16_h2l_2499_H2L_table), 0);
    log = logged([&] {
        EXPECT_EQ(IDgenerate_HeavytoLight(src.data(), dst.data(), w, h, Jul16_h2l_2499_H2L_table), 0);
    });
    EXPECT_EQ(dst, want);
    EXPECT_NE(log.find("997101==>57 46"), std::string::npos);
    EXPECT_NE(log.find("9971ff==>"), std::string::npos);
    // The default threshold keeps level 3 quiet.
    testing::internal::CaptureStdout();
    IDgenerate_WettoNormal(src.data(), dst.data(), w, h, Feb04_w2n_2000_W2N_table);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    using Gen = int32_t (*)(const uint8_t *, uint8_t *, int32_t, int32_t, const int32_t *);
    for (Gen g : {Gen(IDgenerate_WettoNormal), Gen(IDgenerate_HeavytoLight)}) {
        Bytes out(src.size(), 0x44);
        EXPECT_EQ(g(nullptr, out.data(), w, h, Feb04_w2n_2000_W2N_table), -1001);
        EXPECT_EQ(g(src.data(), nullptr, w, h, Feb04_w2n_2000_W2N_table), -1001);
        EXPECT_EQ(g(src.data(), out.data(), w, h, nullptr), -1001);
        // A table of another network, or no pixels: the network refuses, nothing is written.
        EXPECT_EQ(g(src.data(), out.data(), w, h, VGG_WEIGHT), -1000);
        EXPECT_EQ(g(src.data(), out.data(), 0, h, Feb04_w2n_2000_W2N_table), -1000);
        KSTestFailNthAlloc(1);
        EXPECT_EQ(g(src.data(), out.data(), w, h, Feb04_w2n_2000_W2N_table), -1001);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(out, Bytes(src.size(), 0x44));
    }
}

TEST_F(IPConvertTest, SuperResolutionSizes)
{
    EXPECT_EQ(super_size(120), 168);
    EXPECT_EQ(super_size(25 + 6), 43);
    const Bytes src = random_bytes(120 * 25, 31);
    Bytes dst(168 * 44, 0x55);
    EXPECT_EQ(IDgenerate_SuperResolution(src.data(), dst.data(), 120, 25, 167, 43, Mar22_srz_e200_SRZ_table),
              -1003);
    EXPECT_EQ(IDgenerate_SuperResolution(src.data(), dst.data(), 120, 25, 168, 44, Mar22_srz_e200_SRZ_table),
              -1003);
    EXPECT_EQ(IDgenerate_SuperResolution(src.data(), dst.data(), 0, 25, 0, 43, Mar22_srz_e200_SRZ_table),
              -1003);
    EXPECT_EQ(IDgenerate_SuperResolution(nullptr, dst.data(), 120, 25, 168, 43, Mar22_srz_e200_SRZ_table),
              -1001);
    EXPECT_EQ(IDgenerate_SuperResolution(src.data(), nullptr, 120, 25, 168, 43, Mar22_srz_e200_SRZ_table),
              -1001);
    EXPECT_EQ(IDgenerate_SuperResolution(src.data(), dst.data(), 120, 25, 168, 43, nullptr), -1001);
    // Fewer than 7 rows (or columns): the boundary network has nothing to read.
    EXPECT_EQ(IDgenerate_SuperResolution(src.data(), dst.data(), 120, 6, 168, super_size(12),
                                         Mar22_srz_e200_SRZ_table),
              -1001);
    EXPECT_EQ(IDgenerate_SuperResolution(src.data(), dst.data(), 6, 25, super_size(6), 43,
                                         Mar22_srz_e200_SRZ_table),
              -1001);
    EXPECT_EQ(IDgenerate_SuperResolution(src.data(), dst.data(), 4097, 25, int32_t(super_size(4097)), 43,
                                         Mar22_srz_e200_SRZ_table),
              -1001);
    // Every failed allocation: -1001, destination untouched.
    for (uint64_t k = 1; k <= 30; ++k) {
        KSTestFailNthAlloc(k);
        const int32_t rc =
            IDgenerate_SuperResolution(src.data(), dst.data(), 120, 25, 168, 43, Mar22_srz_e200_SRZ_table);
        KSTestFailNthAlloc(0);
        if (rc == 0) {
            break;
        }
        ASSERT_EQ(rc, -1001) << k;
        ASSERT_EQ(dst, Bytes(168 * 44, 0x55)) << k;
    }
}

TEST_F(IPConvertTest, SuperResolutionIsTheResampledExtendedImage)
{
    EXPECT_EQ(&IDVGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3[0], &VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3[0]);
    EXPECT_EQ(sizeof(IDVGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3), 12404u);
    struct Case {
        int w, h;
        Bytes px;
    };
    std::vector<Case> cases{
        {120, 25, capture(4)}, {57, 46, random_bytes(57 * 46, 41)}, {7, 7, random_bytes(49, 42)}};
    for (const Case &c : cases) {
        // The boundary rows come from the 7-to-3 network, then the bilinear resampler.
        const int W = super_size(c.w), H = super_size(c.h + 6);
        Bytes ext(size_t(c.w * (c.h + 6)));
        Bytes work(ML_EDGE_WORK_BYTES);
        int32_t ew = c.w, eh = c.h;
        ASSERT_EQ(MLgenerate_edge_7to3(c.px.data(), ext.data(), &ew, &eh, 3, 0,
                                       VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, work.data()),
                  0);
        ImagePtr want(resample_image(ext.data(), ew, eh, W, H));
        ASSERT_NE(want, nullptr);

        Bytes dst(size_t(W * H), 0x66);
        const std::string log = logged([&] {
            EXPECT_EQ(
                IDgenerate_SuperResolution(c.px.data(), dst.data(), c.w, c.h, W, H, Mar22_srz_e200_SRZ_table),
                0);
        });
        EXPECT_EQ(dst, pixels(want.get(), W, H)) << c.w << "x" << c.h;
        EXPECT_NE(log.find("996701==>"), std::string::npos);
        EXPECT_NE(log.find("9967FF==>"), std::string::npos);
    }
}

} // namespace
