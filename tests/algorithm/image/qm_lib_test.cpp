// Quick matcher: registration of overlapping kit windows, the summed-area
// table, Sobel and descriptor against naive recomputations, the histogram
// spread and pre-filter gates, keypoint limits, the quality measures, the
// matcher's candidate rules, and every allocation-failure path.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "g3_lib_image.h"
#include "g3_lib_matrix.h"
#include "qm_lib.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Owns one matrix16 from matrix16_create and frees it at scope end. Copying is deleted so the
// matrix is freed once. m is null when creation fails, which callers check.
struct M16 {
    matrix16 *m;
    M16(int w, int h) : m(matrix16_create(w, h)) {}
    ~M16() { matrix16_free(m); }
    M16(const M16 &) = delete;
    M16 &operator=(const M16 &) = delete;
};

// Returns the defaults by value and frees the allocated option at once, so each test edits its own
// stack copy.
qm_option defaults()
{
    qm_option *p = qm_alloc_option();
    EXPECT_NE(p, nullptr);
    const qm_option o = *p;
    qm_free_option(p);
    return o;
}

// Takes every byte of the record, including unused entries, so comparisons catch a write anywhere
// in it.
Bytes record_bytes(const qm_features &f)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&f);
    return Bytes(p, p + sizeof f);
}

// Window of a kit image (row-major bytes, stride = its width).
synth::Image cut(const synth::Image &src, int x0, int y0, int w, int h)
{
    synth::Image out(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            out.at(x, y) = src.at(x0 + x, y0 + y);
        }
    }
    return out;
}

// Sums the inclusive box (x0, y0)..(x1, y1) in int, so it does not wrap at 16 bits.
int naive_box(const matrix16 *m, int x0, int y0, int x1, int y1)
{
    int s = 0;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            s += m->rows[y][x];
        }
    }
    return s;
}

void fill_random(matrix16 *m, uint64_t seed, int lo, int hi)
{
    synth::Rng rng(seed);
    for (int y = 0; y < m->height; ++y) {
        for (int x = 0; x < m->width; ++x) {
            // below(hi - lo + 1) makes both lo and hi reachable.
            m->rows[y][x] = static_cast<int16_t>(lo + rng.below(hi - lo + 1));
        }
    }
}

class QmTest : public ::testing::Test
{
protected:
    // Resets the failure injection so that a test stopped early cannot make allocations fail in
    // the next test.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

// ------------------------------------------------------------------ records

TEST_F(QmTest, OptionDefaultsAndRecordLayout)
{
    const qm_option o = defaults();
    // The option record is nine int32 fields (36 bytes), and the defaults are pinned field by
    // field.
    const int32_t want[9] = {50, 16, 0, 0, 0, 7, 22, 120, 0};
    EXPECT_EQ(0, memcmp(&o, want, sizeof want));
    EXPECT_EQ(sizeof(qm_option), 36u);
    // These offsets and sizes pin byte-packed layouts, for example qm_pair is 3 bytes and
    // qm_features puts percent at 4, contrast at 5 and hog at 6.
    EXPECT_EQ(offsetof(qm_features, percent), 4u);
    EXPECT_EQ(offsetof(qm_features, contrast), 5u);
    EXPECT_EQ(offsetof(qm_features, hog), 6u);
    EXPECT_EQ(offsetof(qm_feature, cls), 4u);
    EXPECT_EQ(offsetof(qm_feature, desc), 5u);
    EXPECT_EQ(sizeof(qm_pair), 3u);
    EXPECT_EQ(offsetof(qm_match_detail, pairs), 6u);

    M16 m(5, 3);
    ASSERT_NE(m.m, nullptr);
    EXPECT_EQ(m.m->width, 5);
    EXPECT_EQ(m.m->height, 3);
    for (int y = 0; y < 3; ++y) {
        // Row y starts 5 * y elements after row 0, so the matrix is one contiguous block.
        EXPECT_EQ(m.m->rows[y], m.m->rows[0] + 5 * y); // rows follow each other
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(m.m->rows[y][x], 0);
        }
    }
    // A negative width and a height of 65536 are refused, and freeing null is accepted.
    EXPECT_EQ(matrix16_create(-1, 3), nullptr);
    EXPECT_EQ(matrix16_create(3, 65536), nullptr);
    matrix16_free(nullptr);

    const Bytes raw = {1, 2, 3, 4, 5, 6};
    // Row pointers over a copy of the raw bytes; row 1 holds the second 3 bytes. It is released
    // with G3FreeImage.
    uint8_t **img = clone_raw_image(raw.data(), 3, 2);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(Bytes(img[1], img[1] + 3), Bytes({4, 5, 6}));
    G3FreeImage(img);
}

// ------------------------------------------------------------------ kernels

TEST_F(QmTest, SummedAreaTableMatchesNaiveSums)
{
    // Sizes include 1 x 1, and values span the full int16 range so the sums exceed 16 bits. Entry
    // (x, y) must equal the sum of the inclusive box from (0, 0).
    for (const auto &sz : {std::pair<int, int>{1, 1}, {7, 3}, {33, 20}}) {
        M16 m(sz.first, sz.second);
        fill_random(m.m, 7 + sz.first, -32768, 32767);
        int_matrix *s = create_progressive_accumulate_matrix(m.m);
        ASSERT_NE(s, nullptr);
        for (int y = 0; y < sz.second; ++y) {
            for (int x = 0; x < sz.first; ++x) {
                EXPECT_EQ(s->rows[y][x], naive_box(m.m, 0, 0, x, y)) << x << "," << y;
            }
        }
        matrix_free(s);
    }
}

TEST_F(QmTest, SobelMatchesNaiveWithHalvesAwayFromZero)
{
    M16 src(13, 9), gx(13, 9), gy(13, 9);
    fill_random(src.m, 99, -300, 300);
    matrix16_sobel(src.m, gx.m, gy.m);
    // The reference repeats edge pixels for neighbours outside the matrix.
    auto at = [&](int x, int y) { return int(src.m->rows[std::clamp(y, 0, 8)][std::clamp(x, 0, 12)]); };
    // Divides by 8 rounding halves away from zero: 12 gives 2, -12 gives -2, 11 gives 1.
    auto round8 = [](int v) {
        const int q = std::abs(v) / 8 + ((std::abs(v) % 8) >= 4 ? 1 : 0);
        return v < 0 ? -q : q;
    };
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 13; ++x) {
            const int sx = at(x + 1, y - 1) + at(x + 1, y + 1) + 2 * at(x + 1, y) - at(x - 1, y - 1) -
                           at(x - 1, y + 1) - 2 * at(x - 1, y);
            const int sy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                           2 * at(x, y - 1) - at(x + 1, y - 1);
            EXPECT_EQ(gx.m->rows[y][x], round8(sx));
            EXPECT_EQ(gy.m->rows[y][x], round8(sy));
        }
    }
    // Halves: 4 -> 1 and -4 -> -1 (a step of 1 across one column gives 4).
    M16 step(3, 3), sx(3, 3);
    for (int y = 0; y < 3; ++y) {
        step.m->rows[y][2] = 1;
    }
    matrix16_sobel(step.m, sx.m, nullptr);
    EXPECT_EQ(sx.m->rows[1][1], 1);
    step.m->rows[0][2] = step.m->rows[1][2] = step.m->rows[2][2] = -1;
    matrix16_sobel(step.m, sx.m, nullptr);
    EXPECT_EQ(sx.m->rows[1][1], -1);
    // A full-range step gives 32768, saturated to 32767.
    for (int y = 0; y < 3; ++y) {
        // The step is 32767 - (-32768) = 65535 per row; the rows weigh 1, 2 and 1, giving 262140,
        // and 262140 / 8 = 32767.5.
        step.m->rows[y][0] = -32768;
        step.m->rows[y][2] = 32767;
    }
    matrix16_sobel(step.m, sx.m, nullptr);
    EXPECT_EQ(sx.m->rows[1][1], 32767);
}

TEST_F(QmTest, DescriptorBitsMatchNaiveBoxComparisons)
{
    const int W = 24, H = 20;
    M16 img(W, H), ix(W, H), iy(W, H);
    // Three 24 x 20 matrices play the intensity and the two derivatives, each random.
    fill_random(img.m, 1, 0, 400);
    fill_random(ix.m, 2, -500, 500);
    fill_random(iy.m, 3, -500, 500);
    qm_features f{};
    const int pts[][2] = {{4, 4}, {10, 9}, {19, 15}, {3, 10}, {20, 10}};
    f.count = 5;
    for (int i = 0; i < 5; ++i) {
        f.entries[i].x = int16_t(pts[i][0]);
        f.entries[i].y = int16_t(pts[i][1]);
        // Descriptors start as 0xA5 so that bits left unwritten show up.
        memset(f.entries[i].desc, 0xA5, QM_DESC_BYTES);
    }
    ASSERT_EQ(qm_extract_desc(img.m, ix.m, iy.m, &f), 0);
    const matrix16 *g[3] = {img.m, ix.m, iy.m};
    for (int i = 0; i < 3; ++i) {
        const int x = pts[i][0], y = pts[i][1];
        std::vector<int> bits;
        for (const matrix16 *m : g) {
            // For each matrix, four 5 x 5 quadrant boxes share the centre row and column;
            // comparing every pair gives 6 bits.
            const int v[4] = {naive_box(m, x - 4, y - 4, x, y), naive_box(m, x, y - 4, x + 4, y),
                              naive_box(m, x - 4, y, x, y + 4), naive_box(m, x, y, x + 4, y + 4)};
            for (int a = 0; a < 4; ++a) {
                for (int b = a + 1; b < 4; ++b) {
                    bits.push_back(v[a] > v[b]);
                }
            }
        }
        for (const matrix16 *m : g) {
            int v[9];
            for (int k = 0; k < 9; ++k) {
                // For each matrix, nine 3 x 3 boxes tile x-4..x+4 by y-4..y+4; comparing every
                // pair gives 36 bits. That makes (6 + 36) * 3 = 126 bits in all.
                const int x0 = x - 4 + 3 * (k % 3), y0 = y - 4 + 3 * (k / 3);
                v[k] = naive_box(m, x0, y0, x0 + 2, y0 + 2);
            }
            for (int a = 0; a < 9; ++a) {
                for (int b = a + 1; b < 9; ++b) {
                    bits.push_back(v[a] > v[b]);
                }
            }
        }
        ASSERT_EQ(bits.size(), 126u);
        for (int k = 0; k < 128; ++k) {
            // Bit k sits in byte k / 8 at position k % 8 counting from the low bit, and bits 126
            // and 127 must be 0.
            const int got = (f.entries[i].desc[k / 8] >> (k % 8)) & 1;
            EXPECT_EQ(got, k < 126 ? bits[size_t(k)] : 0) << "entry " << i << " bit " << k;
        }
    }
    // Entries whose box leaves the image get a cleared descriptor.
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(Bytes(f.entries[i].desc, f.entries[i].desc + 16), Bytes(16, 0));
    }
}

// ------------------------------------------------------------------ histogram and pre-filters

TEST_F(QmTest, HistDiffPercentiles)
{
    // 256 x 16: column c holds grey c, 16 pixels per level.
    synth::Image ramp = synth::ramp_x(256, 16, 0, 255);
    struct Case {
        int c, high, low;
    } cases[] = {
        {16, 240, 15}, // n = 256: 16 levels from each end
        {256, 255, 0}, // n = 16: level 255 alone has n
        {1, 0, 255},   // n = all pixels
        {0, 0, 255},   // a divisor below 1 counts as 1
    };
    for (const Case &k : cases) {
        int32_t hi = -7, lo = -7;
        EXPECT_EQ(hist_diff(ramp.px.data(), 256, 16, k.c, &hi, &lo), k.high - k.low) << k.c;
        EXPECT_EQ(hi, k.high);
        EXPECT_EQ(lo, k.low);
    }
    const synth::Image flat = synth::constant(20, 20, 77);
    // Null outputs are accepted; a single level gives 0.
    EXPECT_EQ(hist_diff(flat.px.data(), 20, 20, 16, nullptr, nullptr), 0);
}

TEST_F(QmTest, LowContrastImageGivesSpreadAndNoKeypoints)
{
    // A low-contrast sinusoid whose spread at divisor 16 lies in 1..16.
    const synth::Image img = synth::sinusoid(60, 40, 8.0, 30.0, 12.0, 0.0);
    const int32_t spread = hist_diff(img.px.data(), 60, 40, 16, nullptr, nullptr);
    ASSERT_GT(spread, 0);
    ASSERT_LE(spread, 16);
    for (int32_t pre : {0, 1}) {
        qm_option o = defaults();
        o.prefilter = pre;
        o.coverage_switch = 1;
        qm_features f;
        // Filling with 0xEE shows which parts of the record are written.
        memset(&f, 0xEE, sizeof f);
        Bytes px = img.px;
        EXPECT_EQ(qm_extract(px.data(), 60, 40, &f, &o), 0);
        // Even with no keypoints the record carries the spread and zeroes count and percent, with
        // both pre-filters.
        EXPECT_EQ(f.contrast, spread);
        EXPECT_EQ(f.count, 0);
        EXPECT_EQ(f.percent, 0);
        EXPECT_EQ(f.entries[0].desc[0], 0xEE); // no descriptors written
    }
}

TEST_F(QmTest, FlatFilteredImageSkipsTheStretch)
{
    // With the gate below 0 a constant image is processed: every filtered
    // value is the same (hi = lo), so the values stay as filtered.
    qm_option o = defaults();
    // A gate of -1 lets even a zero spread through, and write_back copies the filtered values into
    // px, which must stay 100.
    o.contrast_gate = -1;
    o.write_back = 1;
    for (int32_t pre : {0, 1}) {
        Bytes px(30 * 20, 100);
        M16 m(30, 20);
        const int32_t r = pre == 0 ? qm_quick_blur(px.data(), 30, 20, m.m, &o)
                                   : qm_gaussian_normalize_image(px.data(), 30, 20, m.m, &o);
        EXPECT_EQ(r, 0);
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 30; ++x) {
                ASSERT_EQ(m.m->rows[y][x], 100);
            }
        }
        EXPECT_EQ(px, Bytes(30 * 20, 100));
    }
}

TEST_F(QmTest, QuickBlurWeightsAndStretch)
{
    // 4 x 4 image: centre weights 8 where the 3 x 3 fits, plain mean elsewhere.
    const Bytes px = {0, 0, 0, 0, 0, 160, 0, 0, 0, 0, 0, 0, 0, 0, 0, 240};
    Bytes copy = px; // the gate is 0: processed
    qm_option o = defaults();
    o.contrast_gate = 0;
    M16 m(4, 4);
    const int32_t r = qm_quick_blur(copy.data(), 4, 4, m.m, &o);
    // Before the stretch: (1,1) = (160 + 7*160 + 8)/16 = 80, (2,2) = (400 + 8)/16 = 25,
    // (0,0) = 160/4 = 40, (3,3) = 240/4 = 60, (2,1) = (160 + 8)/16 = 10 ... hi = 80, lo = 10.
    EXPECT_EQ(r, 70);
    // 261120 is 255 * 1024, and 261120 / 70 = 3730, a scale in 1/1024 units. Then (1, 1) becomes
    // (70 * 3730 + 512) >> 10 = 255 and (0, 0) becomes (30 * 3730 + 512) >> 10 = 109.
    const int32_t k = 261120 / 70;
    EXPECT_EQ(m.m->rows[1][1], ((80 - 10) * k + 512) >> 10);
    EXPECT_EQ(m.m->rows[0][0], ((40 - 10) * k + 512) >> 10);
    EXPECT_EQ(m.m->rows[1][3], 0); // (3,1) = 160 / 6 = 26 ... clipped mean
}

// ------------------------------------------------------------------ keypoints on kit images

synth::Image kit_capture(synth::Sensor s, uint32_t finger, uint32_t imp)
{
    // The master and the capture are seeded from the kit version, sensor and finger, so each
    // sensor, finger and impression gives the same image on every run.
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, uint32_t(s), finger, synth::kMasterImpression));
    return synth::make_capture(m, s, synth::seed_of(synth::kKitVersion, uint32_t(s), finger, imp),
                               synth::standard_params(s))
        .img;
}

TEST_F(QmTest, SmallImagesGiveNoKeypointsAndListsStayOrdered)
{
    const synth::Master m = synth::make_master(5);
    const synth::Image master = synth::master_image(m);
    qm_option o = defaults();
    for (int pre : {0, 1}) {
        o.prefilter = pre;
        // A side of 14 and a 10-row image both give 0 keypoints with either pre-filter.
        for (const auto &sz : {std::pair<int, int>{14, 80}, {80, 14}, {14, 14}, {200, 10}}) {
            synth::Image img = cut(master, 60, 60, sz.first, sz.second);
            qm_features f{};
            EXPECT_EQ(qm_extract(img.px.data(), img.w, img.h, &f, &o), 0) << sz.first << "x" << sz.second;
        }
        synth::Image big = cut(master, 40, 40, 200, 200);
        qm_features f{};
        const int32_t n = qm_extract(big.px.data(), big.w, big.h, &f, &o);
        // Every keypoint must lie at x in 7..192 and y at least 7, with y not decreasing along the
        // list.
        EXPECT_EQ(n, 100); // the list fills and the scan stops
        for (int i = 1; i < n; ++i) {
            EXPECT_LE(f.entries[i - 1].y, f.entries[i].y);
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_GE(f.entries[i].x, 7);
            EXPECT_GE(f.entries[i].y, 7);
            EXPECT_LE(f.entries[i].x, 200 - 8);
        }
    }
    // o still has prefilter 1 from the last pass of the loop above.
    for (synth::Sensor s : {synth::Sensor::RI528, synth::Sensor::VO520}) {
        synth::Image img = kit_capture(s, 1, 2);
        qm_features f{};
        const int32_t n = qm_extract(img.px.data(), img.w, img.h, &f, &o);
        ASSERT_GE(n, 0);
        for (int i = 1; i < n; ++i) {
            EXPECT_LE(f.entries[i - 1].y, f.entries[i].y);
        }
    }
}

TEST_F(QmTest, PartialWindowReadsTheCentreWithTheImageStride)
{
    const synth::Master m = synth::make_master(8);
    const synth::Image master = synth::master_image(m);
    // The centre window starts at ((120 - 80) / 2, (90 - 60) / 2) = (20, 15) of the full buffer.
    const synth::Image full = cut(master, 50, 50, 120, 90);
    const synth::Image centre = cut(full, 20, 15, 80, 60);
    for (int pre : {0, 1, 2}) {
        qm_option o = defaults();
        o.prefilter = pre;
        o.write_back = 1;
        Bytes a = full.px, b = centre.px;
        qm_features fa{}, fb{};
        const int32_t na = qm_extract_partial(a.data(), 120, 90, 80, 60, &fa, &o);
        const int32_t nb = qm_extract(b.data(), 80, 60, &fb, &o);
        ASSERT_GT(na, 0);
        EXPECT_EQ(na, nb);
        // Byte equality of the records means the partial call reads the centre window with stride
        // 120 exactly as if it had been cut out. Prefilter 2 is checked as well.
        EXPECT_EQ(record_bytes(fa), record_bytes(fb));
        // Written back into the same central window, the border untouched.
        for (int y = 0; y < 90; ++y) {
            for (int x = 0; x < 120; ++x) {
                const bool in = x >= 20 && x < 100 && y >= 15 && y < 75;
                const uint8_t want = in ? b[size_t(y - 15) * 80 + size_t(x - 20)] : full.at(x, y);
                ASSERT_EQ(a[size_t(y) * 120 + size_t(x)], want) << pre << " " << x << "," << y;
            }
        }
    }
}

TEST_F(QmTest, FullRangeImagesStayDefined)
{
    // Full-range 16-bit values drive the Sobel saturation, the response taken
    // modulo 2^16 and the 16-bit magnitudes and bin sums of the quality
    // measure; the sanitizer build checks they stay defined.
    qm_option o = defaults();
    o.coverage_switch = 1;
    o.hog_switch = 1;
    // The lowest possible response threshold lets every response through, so the scan sees the
    // extremes.
    o.response_threshold = -32768;
    for (uint64_t seed : {1u, 2u, 3u}) {
        M16 m(60, 48);
        fill_random(m.m, seed, -32768, 32767);
        qm_features f{};
        // Each seed stores a different contrast (40, 80, 120) in the record before extraction.
        f.contrast = uint8_t(40 * seed);
        const int32_t n = qm_extract_feature_point(m.m, &f, &o);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, 100);
        EXPECT_LE(f.percent, 100);
        for (int i = 1; i < n; ++i) {
            EXPECT_LE(f.entries[i - 1].y, f.entries[i].y);
        }
    }
}

// ------------------------------------------------------------------ quality measures

TEST_F(QmTest, RidgeFlowQualityParallelRidgesHighNoiseLow)
{
    qm_option o = defaults();
    o.hog_switch = 1;
    synth::Image ridges = synth::sinusoid(120, 64, 9.0, 25.0, 160.0, 0.0);
    synth::Image noise = synth::noise(120, 64, 128.0, 50.0, 3);
    qm_features fr{}, fn{};
    ASSERT_GE(qm_extract(ridges.px.data(), 120, 64, &fr, &o), 0);
    ASSERT_GE(qm_extract(noise.px.data(), 120, 64, &fn, &o), 0);
    // Parallel ridges: nearly every cell keeps its dominant direction.
    EXPECT_GE(fr.hog, 200);
    EXPECT_LE(fn.hog, 120);
    RecordProperty("hog_ridges", fr.hog);
    RecordProperty("hog_noise", fn.hog);
    std::printf("hog: parallel ridges %d, isotropic noise %d\n", fr.hog, fn.hog);
    // No 5 x 5 cell: 0.
    M16 d(6, 30);
    EXPECT_EQ(qty_by_hog(d.m, d.m, 6, 30), 0);
}

TEST_F(QmTest, CoverageOfAHalfEmptyCaptureIsNearHalf)
{
    qm_option o = defaults();
    o.coverage_switch = 1;
    for (synth::Sensor s : {synth::Sensor::RI528, synth::Sensor::VO520}) {
        synth::Image img = kit_capture(s, 0, 1);
        qm_features full{};
        ASSERT_GE(qm_extract(img.px.data(), img.w, img.h, &full, &o), 0);
        for (int y = 0; y < img.h; ++y) {
            for (int x = img.w / 2; x < img.w; ++x) {
                // Painting the right half a flat 235 removes ridges there.
                img.at(x, y) = 235; // bare sensor: bright, no ridges
            }
        }
        qm_features half{};
        ASSERT_GE(qm_extract(img.px.data(), img.w, img.h, &half, &o), 0);
        std::printf("coverage %s: full %d, half %d\n", synth::sensor_name(s), full.percent, half.percent);
        EXPECT_GE(full.percent, 80);
        // Coverage must drop to within 12 of 50 percent from at least 80, and qm_extract_perc must
        // report the same percent as the full extraction.
        EXPECT_NEAR(half.percent, 50, 12);
        EXPECT_EQ(qm_extract_perc(img.px.data(), img.w, img.h, &half, &o), half.percent);
    }
    // No 5 x 5 window: 0.
    M16 m(4, 30);
    qm_features f{};
    f.contrast = 100;
    // A 4-wide matrix yields no keypoints and a percent of 0.
    EXPECT_EQ(qm_extract_feature_point(m.m, &f, &o), 0);
    EXPECT_EQ(f.percent, 0);
}

// ------------------------------------------------------------------ matching

TEST_F(QmTest, RegistrationOfOverlappingWindowsGivesTheOffset)
{
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, 29, 3, synth::kMasterImpression));
    const synth::Image master = synth::master_image(m);
    const int X = 100, Y = 120, W = 100, H = 64;
    // Offsets reach 17 pixels horizontally and 9 vertically, both signs.
    const int offsets[][2] = {{0, 0}, {3, 1}, {-6, 4}, {10, -5}, {-2, -9}, {17, 0}};
    qm_option o = defaults();
    o.prefilter = 1;
    for (const auto &d : offsets) {
        // B's window starts (dx, dy) before A's, so B = A + (dx, dy).
        synth::Image a = cut(master, X, Y, W, H);
        synth::Image b = cut(master, X - d[0], Y - d[1], W, H);
        qm_features fa{}, fb{};
        ASSERT_GT(qm_extract(a.px.data(), W, H, &fa, &o), 10);
        ASSERT_GT(qm_extract(b.px.data(), W, H, &fb, &o), 10);
        const qm_features fb_before = fb;
        qm_match_detail det;
        // 0xCC makes any field the matcher leaves unwritten visible.
        memset(&det, 0xCC, sizeof det);
        const int32_t score = qm_match(&fa, &fb, &det, &o);
        EXPECT_GT(score, 0) << d[0] << "," << d[1];
        EXPECT_EQ(det.dx, d[0]);
        EXPECT_EQ(det.dy, d[1]);
        ASSERT_GT(det.count, 2);
        int sum = 0;
        int exact = 0;
        for (int p = 0; p < det.count; ++p) {
            const qm_feature &ea = fa.entries[det.pairs[p].a];
            const qm_feature &eb = fb.entries[det.pairs[p].b];
            // Residual of each pair after removing the known offset; a squared length below 10
            // keeps it within 3 pixels on each axis.
            const int ex = eb.x - ea.x - d[0], ey = eb.y - ea.y - d[1];
            exact += ex == 0 && ey == 0;
            EXPECT_LT(ex * ex + ey * ey, 10);
            sum += 40 - det.pairs[p].distance;
        }
        // Nearly every pair joins the same ridge point of both windows; the
        // rest joined the first near entry of B's row-ordered walk, a
        // neighbour of the same point.
        EXPECT_GE(exact * 10, det.count * 9) << exact << " of " << det.count;
        // The score is the sum over pairs of 40 minus the descriptor distance.
        EXPECT_EQ(sum, score);
        // The matcher may move B during the search, but B must be byte-identical afterwards.
        EXPECT_EQ(record_bytes(fb), record_bytes(fb_before)); // B restored
    }
}

// Hand-built sets: random, well separated descriptors, one class.
struct Sets {
    qm_features a{}, b{};
};

void random_desc(uint8_t *d, synth::Rng &rng)
{
    for (int i = 0; i < QM_DESC_BYTES; ++i) {
        d[i] = uint8_t(rng.next());
    }
    // Clears the top two bits of byte 15, so only the 126 bits a real descriptor can set are used.
    d[15] &= 0x3F; // 126 bits in use
}

TEST_F(QmTest, NoClassEqualPairsAndTiedBestGiveNothing)
{
    synth::Rng rng(11);
    qm_features a{}, b{};
    a.count = b.count = 3;
    for (int i = 0; i < 3; ++i) {
        random_desc(a.entries[i].desc, rng);
        // B gets identical descriptors and positions but a different class, so distance alone
        // would pair them.
        b.entries[i] = a.entries[i];
        a.entries[i].cls = 0;
        b.entries[i].cls = 1;
        a.entries[i].y = b.entries[i].y = int16_t(10 * i);
    }
    qm_match_detail det;
    memset(&det, 0x55, sizeof det);
    // A null option runs the matcher with its defaults, and no pair means score, count and offsets
    // are all 0.
    EXPECT_EQ(qm_match(&a, &b, &det, nullptr), 0);
    EXPECT_EQ(det.count, 0);
    EXPECT_EQ(det.dx, 0);
    EXPECT_EQ(det.dy, 0);

    // Same class, but every A entry has two equal-distance B entries.
    qm_features t{};
    t.count = 6;
    for (int i = 0; i < 3; ++i) {
        b.entries[i].cls = 0;
        t.entries[2 * i] = b.entries[i];
        t.entries[2 * i + 1] = b.entries[i];
        // Each B entry now has a copy at x = 50 with the same descriptor, so every A entry has two
        // B entries at equal distance.
        t.entries[2 * i + 1].x = 50;
    }
    memset(&det, 0x55, sizeof det);
    EXPECT_EQ(qm_match(&a, &t, &det, nullptr), 0);
    EXPECT_EQ(det.count, 0);
    // Break the tie: the registration is found.
    t.entries[1].desc[0] ^= 0xFF;
    EXPECT_GT(qm_match(&a, &t, &det, nullptr), 0);
}

TEST_F(QmTest, EarlyScoreEndsTheSearchAtTheFirstRegistrationReachingIt)
{
    synth::Rng rng(21);
    qm_features a{};
    a.count = 11;
    struct Spot {
        int x, y, bx, by, flip;
    };
    std::vector<Spot> spots;
    // Group 1 (A0..A4) sits at B = A + (3, 2): A0 exact, the others 2 bits off.
    for (int i = 0; i < 5; ++i) {
        // Group 1: A0 is an exact copy, while A1..A4 differ by 2 bits (distance 38 each once
        // scored).
        spots.push_back({10, 10 + 10 * i, 13, 12 + 10 * i, i == 0 ? 0 : 2});
    }
    // Group 2 (A5..A10) at B = A + (-5, 4), each 1 bit off.
    for (int i = 0; i < 6; ++i) {
        // Group 2: six entries, each 1 bit off (39 each), whose B copies lie at offset (-5, 4).
        spots.push_back({60, 15 + 10 * i, 55, 19 + 10 * i, 1});
    }
    std::vector<qm_feature> bl;
    for (int i = 0; i < 11; ++i) {
        qm_feature &e = a.entries[i];
        random_desc(e.desc, rng);
        e.x = int16_t(spots[size_t(i)].x);
        e.y = int16_t(spots[size_t(i)].y);
        qm_feature f = e;
        f.x = int16_t(spots[size_t(i)].bx);
        f.y = int16_t(spots[size_t(i)].by);
        if (spots[size_t(i)].flip == 2) {
            f.desc[3] ^= 0x03;
        } else if (spots[size_t(i)].flip == 1) {
            f.desc[7] ^= 0x20;
        }
        bl.push_back(f);
    }
    // B is ordered by y, as extracted lists are, and the stable sort keeps equal rows in place.
    std::stable_sort(bl.begin(), bl.end(),
                     [](const qm_feature &p, const qm_feature &q) { return p.y < q.y; });
    qm_features b{};
    b.count = 11;
    std::copy(bl.begin(), bl.end(), b.entries);
    // Unrelated descriptors are far apart.
    for (int i = 0; i < 11; ++i) {
        for (int j = i + 1; j < 11; ++j) {
            int d = 0;
            for (int k = 0; k < 16; ++k) {
                d += __builtin_popcount(unsigned(a.entries[i].desc[k] ^ a.entries[j].desc[k]));
            }
            ASSERT_GE(d, 30);
        }
    }
    qm_match_detail det;
    // Defaults: the first candidate (A0, distance 0) scores 4 x 38 = 152 >= 120.
    EXPECT_EQ(qm_match(&a, &b, &det, nullptr), 152);
    EXPECT_EQ(det.count, 4);
    EXPECT_EQ(det.dx, 3);
    EXPECT_EQ(det.dy, 2);
    // Lookup is by A index and returns the pair index. The anchor A0 has no pair, while A1 is pair
    // 0.
    EXPECT_EQ(qm_find_matched_feat(0, &det), -1); // the anchor itself is not a pair
    EXPECT_EQ(qm_find_matched_feat(1, &det), 0);
    // Without the early end the later candidate (group 2) wins: 5 x 39.
    qm_option o = defaults();
    o.early_score = 1000;
    // With early_score at 1000 no candidate ends the search, so group 2 scores five pairs of 39 =
    // 195, beating group 1's 152; its anchor is not counted.
    EXPECT_EQ(qm_match(&a, &b, &det, &o), 195);
    EXPECT_EQ(det.count, 5);
    EXPECT_EQ(det.dx, -5);
    EXPECT_EQ(det.dy, 4);
    qm_match_detail copy;
    memset(&copy, 0, sizeof copy);
    qm_copy_match_detail(&copy, &det);
    // Only the header and the 5 pairs in use are compared.
    EXPECT_EQ(0, memcmp(&copy, &det, offsetof(qm_match_detail, pairs) + 5 * sizeof(qm_pair)));
    // qm_find_matched_featv looks up by B index; 200 matches no pair, which gives -1.
    EXPECT_GE(qm_find_matched_featv(copy.pairs[2].b, &copy), 0);
    EXPECT_EQ(qm_find_matched_featv(200, &copy), -1);
}

TEST_F(QmTest, NearEntryWalkAndFeatureCopies)
{
    qm_features s{};
    s.count = 4;
    const int16_t xy[4][2] = {{0, 0}, {20, 6}, {11, 9}, {10, 20}};
    for (int i = 0; i < 4; ++i) {
        s.entries[i].x = xy[i][0];
        s.entries[i].y = xy[i][1];
    }
    struct Case {
        int16_t x, y;
        int32_t want;
    } cases[] = {
        {0, 0, 0},    {2, 2, 0},   {3, 2, -1},   {10, 8, 2},    {13, 10, 2},
        {14, 10, -1}, {10, 18, 3}, {10, 25, -1}, {30, -20, -1},
    };
    for (const Case &c : cases) {
        qm_feature p{};
        p.x = c.x;
        p.y = c.y;
        EXPECT_EQ(qm_feat_is_near(&s, &p), c.want) << c.x << "," << c.y;
    }
    // (3, -2) is added to every entry, so (20, 6) becomes (17, 8).
    qm_shift_feature(&s, 3, -2);
    EXPECT_EQ(s.entries[1].x, 17);
    EXPECT_EQ(s.entries[1].y, 8);

    qm_features dst;
    memset(&dst, 0x77, sizeof dst);
    // Copies the header and count entries and returns that byte count; the bytes after them keep
    // 0x77.
    EXPECT_EQ(qm_copy_features(&dst, &s), int32_t(offsetof(qm_features, entries) + 4 * sizeof(qm_feature)));
    EXPECT_EQ(0, memcmp(&dst, &s, offsetof(qm_features, entries) + 4 * sizeof(qm_feature)));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&dst.entries[4])[0], 0x77);
    qm_features *c = qm_clone_features(&s);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 4);
    EXPECT_EQ(c->entries[3].y, s.entries[3].y);
    // The clone comes from the kernel allocator, so it is released with KSFree.
    KSFree(c);
}

// ------------------------------------------------------------------ failures

TEST_F(QmTest, NullOptionAndBadArgumentsAreRefused)
{
    synth::Image img = synth::sinusoid(40, 40, 8.0, 0.0, 150.0, 0.0);
    qm_features f;
    memset(&f, 0x3C, sizeof f);
    const Bytes before = record_bytes(f);
    const qm_option o = defaults();
    // A null option, null pixels, zero width, a negative window height and a null record each
    // return -1, and none writes the record.
    EXPECT_EQ(qm_extract(img.px.data(), 40, 40, &f, nullptr), -1);
    EXPECT_EQ(qm_extract(nullptr, 40, 40, &f, &o), -1);
    EXPECT_EQ(qm_extract(img.px.data(), 0, 40, &f, &o), -1);
    EXPECT_EQ(qm_extract_partial(img.px.data(), 40, 40, 40, -3, &f, &o), -1);
    EXPECT_EQ(qm_extract(img.px.data(), 40, 40, nullptr, &o), -1);
    EXPECT_EQ(record_bytes(f), before);
}

TEST_F(QmTest, EveryAllocationFailureLeavesTheRecordUnchanged)
{
    qm_option o = defaults();
    o.coverage_switch = 1;
    o.hog_switch = 1;
    for (int pre : {0, 1}) {
        o.prefilter = pre;
        const synth::Image img = kit_capture(synth::Sensor::VO520, 2, 3);
        int failures = 0;
        // Fails the k-th allocation for k = 1, 2, ... until a run succeeds. Every failing run must
        // return a negative value and leave the record byte-identical.
        for (uint64_t k = 1; k < 40; ++k) {
            qm_features f;
            memset(&f, 0x5A, sizeof f);
            const Bytes before = record_bytes(f);
            Bytes px = img.px;
            KSTestFailNthAlloc(k);
            const int32_t rc = qm_extract(px.data(), img.w, img.h, &f, &o);
            KSTestFailNthAlloc(0);
            if (rc >= 0) {
                EXPECT_GT(rc, 0);
                break;
            }
            ++failures;
            EXPECT_EQ(record_bytes(f), before) << "allocation " << k;
        }
        // The 16-bit image, five derivative images, the quality cells and
        // three summed-area tables.
        EXPECT_EQ(failures, 10);
    }
    KSTestFailNthAlloc(1);
    // Each single-allocation routine reports its first failed allocation as null or -1.
    EXPECT_EQ(qm_alloc_option(), nullptr);
    KSTestFailNthAlloc(1);
    qm_features s{};
    EXPECT_EQ(qm_clone_features(&s), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(matrix16_create(4, 4), nullptr);
    M16 m(20, 20);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(create_progressive_accumulate_matrix(m.m), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(qty_by_hog(m.m, m.m, 20, 20), -1);
    s.count = 1;
    // (8, 8) in a 20 x 20 matrix keeps the 9 x 9 box inside, and 0x99 marks unwritten descriptor
    // bytes.
    s.entries[0].x = s.entries[0].y = 8;
    memset(s.entries[0].desc, 0x99, 16);
    // Failing any of the first three allocations returns -1 before any descriptor byte changes.
    for (uint64_t k = 1; k <= 3; ++k) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(qm_extract_desc(m.m, m.m, m.m, &s), -1);
        EXPECT_EQ(s.entries[0].desc[5], 0x99); // descriptors unwritten
    }
    KSTestFailNthAlloc(0);
    EXPECT_EQ(qm_extract_desc(m.m, m.m, m.m, &s), 0);
    // On all-zero matrices every box sum is equal, so no comparison sets a bit and byte 5 becomes
    // 0.
    EXPECT_EQ(s.entries[0].desc[5], 0);
}

} // namespace
