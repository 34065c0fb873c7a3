// Finger-image tests and block quality: the supporting filters, the
// likeness score, the dark-area percentage, the ridge tests, the block
// network test with its hole filling, the block-quality score and the BSD
// edge ratio; refused sizes and lost memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "IDImage.h"
#include "IDImageStats.h"
#include "IDTestUtil.h"
#include "ImageDetectFinger.h"
#include "ImageDetectVdm.h"
#include "KernelSysLibHooks.h"
#include "dl_api.h"
#include "g3_table.h"
#include "synth.h"

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes grating(int w, int h, double period = 8.0, double angle = 30.0)
{
    return synth::sinusoid(w, h, period, angle, 200.0, 0.0).px;
}

TEST(FingerSupport, IntensitySumsAndOtsu)
{
    const Bytes b = {10, 20, 30, 40, 50, 60};
    EXPECT_EQ(IPcount_intensity(b.data(), 3, 2, 3, 0), 210u);
    EXPECT_EQ(IPcount_intensity(b.data(), 3, 2, 2, 0), 10u + 20 + 40 + 50);
    EXPECT_EQ(IPcount_intensity(b.data(), 3, 2, 3, 15), 0u); // 10 is below the floor
    EXPECT_EQ(IPcount_average_intensity(b.data(), 3, 2, 3, 0), 35u);
    EXPECT_EQ(IPcount_average_intensity(b.data(), 3, 0, 3, 0), 0u);

    Bytes two(40 * 10, 50);
    std::fill(two.begin() + 200, two.end(), 200);
    uint8_t up = 1, low = 1;
    EXPECT_EQ(IPotsu_info(two.data(), 40, 10, &up, &low), 50);
    EXPECT_EQ(low, 50);
    EXPECT_EQ(up, 200);
    const Bytes flat(100, 77);
    EXPECT_EQ(IPotsu_info(flat.data(), 10, 10, &up, &low), 0);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(low, 0);
    const Bytes bright(100, 240);
    EXPECT_EQ(IPotsu_info_w(bright.data(), 10, 10, &up, &low), 0);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(low, 0);
    // From 240 up left out: the 250s do not count.
    Bytes three(300, 50);
    std::fill(three.begin() + 100, three.begin() + 200, 150);
    std::fill(three.begin() + 200, three.end(), 250);
    EXPECT_EQ(IPotsu_info_w(three.data(), 30, 10, &up, &low), 50);
    EXPECT_EQ(up, 150);
    EXPECT_EQ(IPotsu_gap_w(three.data(), 30, 10), 100);
    // Three equal classes: both splits separate alike, the first wins.
    EXPECT_EQ(IPotsu_info(three.data(), 30, 10, &up, &low), 50);
}

TEST(FingerSupport, BrightClipFillAndDilation)
{
    // 64 levels, eight pixels each: n = 512 / 8 = 64, the eight brightest go to 255.
    Bytes img(512);
    for (int i = 0; i < 512; ++i) {
        img[size_t(i)] = uint8_t(100 + 2 * (i % 64));
    }
    IPvrb_foot3(img.data(), 32, 16, 8);
    for (int i = 0; i < 512; ++i) {
        const int v = 100 + 2 * (i % 64);
        ASSERT_EQ(img[size_t(i)], v >= 100 + 2 * 56 ? 255 : v) << i;
    }
    Bytes all(16, 3);
    IPvrb_foot3(all.data(), 4, 4, 100); // n = 0: only 255s would change
    EXPECT_EQ(all, Bytes(16, 3));
    Bytes v2 = {0, 100, 200, 250};
    IPvrb2(v2.data(), 2, 2, 55);
    EXPECT_EQ(v2, (Bytes{0, 100, 255, 255}));

    Bytes f = {10, 50, 99, 100, 200};
    fill_gray_part(f.data(), 5, 1, 100, 30);
    EXPECT_EQ(f, (Bytes{0, 20, 69, 100, 200}));

    // One dark pixel darkens its lower and right neighbours; those spread on.
    Bytes d(4 * 3, 200);
    d[0] = 10;
    dilate_image(d.data(), 4, 3, 100, 150);
    EXPECT_EQ(d[1], 50);  // right of (0,0), counter 1
    EXPECT_EQ(d[4], 50);  // below (0,0)
    EXPECT_EQ(d[2], 50);  // darkened by (1,0), whose counter was 1: its own counter rose by 2
    EXPECT_EQ(d[3], 200); // so (2,0) spreads no further
    EXPECT_EQ(d[8], 50);  // below (0,1)
    KSTestFailNthAlloc(1);
    Bytes kept(4 * 3, 200);
    kept[0] = 10;
    dilate_image(kept.data(), 4, 3, 100, 150);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(kept[1], 200);
}

// Median of nine, the plain way.
uint8_t med9(const Bytes &p, int w, int x, int y)
{
    uint8_t v[9];
    int k = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            v[k++] = p[size_t(y + dy) * w + x + dx];
        }
    }
    std::nth_element(v, v + 4, v + 9);
    return v[4];
}

TEST(FingerSupport, MedianReadsOnlyUnfilteredValues)
{
    Bytes three = {9, 1, 8, 2, 200, 3, 7, 4, 6};
    IPimage_medium_filter(three.data(), 3, 3);
    EXPECT_EQ(three, (Bytes{9, 1, 8, 2, 6, 3, 7, 4, 6}));

    const synth::Image n = synth::noise(23, 3, 128, 60, 2);
    Bytes rows = n.px;
    IPimage_medium_filter(rows.data(), 23, 3);
    for (int x = 0; x < 23; ++x) {
        EXPECT_EQ(rows[size_t(x)], n.px[size_t(x)]);
        EXPECT_EQ(rows[size_t(46 + x)], n.px[size_t(46 + x)]);
        EXPECT_EQ(rows[size_t(23 + x)], (x == 0 || x == 22) ? n.px[size_t(23 + x)] : med9(n.px, 23, x, 1));
    }
    Bytes narrow = {1, 200, 3, 4, 250, 6};
    IPimage_medium_filter(narrow.data(), 2, 3);
    EXPECT_EQ(narrow, (Bytes{1, 200, 3, 4, 250, 6}));

    std::mt19937 rng(8);
    for (int t = 0; t < 20; ++t) {
        const int w = 3 + int(rng() % 30), h = 3 + int(rng() % 30);
        const synth::Image src = synth::noise(w, h, 128, 70, rng());
        Bytes out = src.px;
        IPimage_medium_filter(out.data(), w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                ASSERT_EQ(out[size_t(y) * w + x], border ? src.at(x, y) : med9(src.px, w, x, y));
            }
        }
    }
    Bytes keep = n.px;
    KSTestFailNthAlloc(1);
    IPimage_medium_filter(keep.data(), 23, 3);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(keep, n.px);
}

TEST(FingerLikeness, WhiteGratingNoiseAndRefusals)
{
    Bytes white(64 * 48, 250);
    int32_t corners = 7, edges = 7;
    EXPECT_EQ(IPis_fp_image_lite_core(white.data(), 64, 48, &corners, &edges, 0), 0);
    EXPECT_EQ(corners, 0);
    EXPECT_EQ(edges, 0);

    Bytes g = grating(64, 64);
    EXPECT_EQ(IPis_fp_image_lite_core(g.data(), 64, 64, nullptr, nullptr, 0), 256);
    Bytes noise = synth::noise(64, 64, 128, 60, 5).px;
    EXPECT_LT(IPis_fp_image_lite_core(noise.data(), 64, 64, &corners, &edges, 0), 64);

    // mode 2 writes the 4 x 4 block orientations over the image.
    Bytes m2 = grating(64, 64, 8.0, 0.0);
    EXPECT_EQ(IPis_fp_image_lite_core(m2.data(), 64, 64, nullptr, nullptr, 2), 256);
    for (int i = 0; i < 16; ++i) {
        EXPECT_LE(idtest::code_distance(m2[size_t(i)], 60), 2) << i;
    }

    // Below one block both ways the score has no blocks to divide by.
    Bytes small(15 * 40, 100);
    const Bytes before = small;
    corners = edges = 7;
    EXPECT_EQ(IPis_fp_image_lite_core(small.data(), 15, 40, &corners, &edges, 1), -1001);
    EXPECT_EQ(IPis_fp_image_lite_core(small.data(), 40, 15, &corners, &edges, 1), -1001);
    EXPECT_EQ(IPis_fp_image_lite_core(nullptr, 40, 40, &corners, &edges, 1), -1001);
    EXPECT_EQ(small, before);
    EXPECT_EQ(corners, 7);
    // The two images, then orientation and coherence, fail with -1002; the
    // filters between them skip their work when theirs fail.
    int refused = 0;
    for (uint64_t k = 1; k <= 40; ++k) {
        KSTestFailNthAlloc(k);
        const int32_t rc = IPis_fp_image_lite_core(g.data(), 64, 64, nullptr, nullptr, 0);
        KSTestFailNthAlloc(0);
        EXPECT_TRUE(rc == -1002 || (rc >= 0 && rc <= 256)) << k;
        refused += rc == -1002 ? 1 : 0;
        if (k <= 2) {
            EXPECT_EQ(rc, -1002) << k;
        }
    }
    EXPECT_EQ(refused, 4);
}

TEST(FingerLikeness, DarkCornersCountedAndTakenBack)
{
    // Ridges everywhere, one corner painted black: dark and not coherent.
    Bytes g = grating(96, 64);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            g[size_t(y) * 96 + x] = 0;
        }
    }
    int32_t corners = -1, edges = -1;
    IPis_fp_image_lite_core(g.data(), 96, 64, &corners, &edges, 0);
    EXPECT_GE(corners, 1);
    EXPECT_GE(edges, corners);
}

TEST(FingerDarkArea, PercentageWrapperAndFailures)
{
    Bytes g = grating(60, 40);
    int32_t gap = -1;
    const int32_t pct = navi_count_percentage(g.data(), 60, 40, &gap);
    EXPECT_GT(pct, 0);
    EXPECT_LE(pct, 100);
    EXPECT_GT(gap, 9);
    int32_t out = -1;
    IPnavi_is_fp_image_percentage(g.data(), 60, 40, &out);
    EXPECT_EQ(out, pct);

    EXPECT_EQ(navi_count_percentage(g.data(), 0, 40, nullptr), -1);
    EXPECT_EQ(navi_count_percentage(nullptr, 60, 40, nullptr), -1);
    out = -1;
    IPnavi_is_fp_image_percentage(g.data(), 0, 40, &out);
    EXPECT_EQ(out, 0);
    IPnavi_is_fp_image_percentage(g.data(), 60, 40, nullptr); // does nothing
    const Bytes flat(60 * 40, 100);
    EXPECT_EQ(navi_count_percentage(flat.data(), 60, 40, nullptr), -2);

    // The work copy (1) and the dilation's counter maps (3, 4): -3. The
    // median's ring (2) only skips the median.
    for (uint64_t k : {1, 3, 4}) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(navi_count_percentage(g.data(), 60, 40, nullptr), -3) << k;
        KSTestFailNthAlloc(0);
    }
    KSTestFailNthAlloc(2);
    EXPECT_GE(navi_count_percentage(g.data(), 60, 40, nullptr), 0);
    KSTestFailNthAlloc(0);
}

TEST(FingerRidgeTests, UniformPassesNothingGratingsPass)
{
    const Bytes flat(60 * 40, 120);
    EXPECT_EQ(IPis_fp_image_raw(flat.data(), 60, 40, 5), 0);
    // Diagonal ridges cross both rows and columns.
    const Bytes g = grating(64, 64, 7.0, 45.0);
    EXPECT_EQ(IPis_fp_image_raw(g.data(), 64, 64, 5), 12);
    int32_t pct = -9;
    EXPECT_EQ(IPis_fp_image_raw_info(g.data(), 64, 64, &pct), 12);
    EXPECT_EQ(pct, navi_count_percentage(g.data(), 64, 64, nullptr));
    // 40 rows: a column holds at most four windows that jump 9 after a hit,
    // so only the six row tests can pass.
    const Bytes low = grating(64, 40, 7.0, 45.0);
    EXPECT_EQ(IPis_fp_image_raw(low.data(), 64, 40, 5), 6);
    EXPECT_EQ(IPis_fp_image_raw(g.data(), 0, 40, 5), 0);
}

// A 292-value table that answers "finger" for every block shown to it:
// zero weights give equal outputs, and bias 1 makes out1 < out0 + 1.
const std::vector<int32_t> &everyBlockFinger()
{
    static const std::vector<int32_t> t(292, 0);
    return t;
}

// Grid image of nx x ny blocks of 32 (no gaps) with per-block means.
Bytes gridImage(int nx, int ny, const std::vector<int> &means)
{
    const int w = 32 * nx, h = 32 * ny;
    Bytes img(size_t(w) * h);
    const Bytes tex = grating(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int m = means[size_t((y / 32) * nx + x / 32)];
            img[size_t(y) * w + x] = m == 128 ? tex[size_t(y) * w + x] : uint8_t(m);
        }
    }
    return img;
}

TEST(FingerBlockNet, EveryBlockFingerOnThreeByFive)
{
    const Bytes img = gridImage(3, 5, std::vector<int>(15, 128));
    IDBlockDetectRecord rec;
    memset(&rec, 0xAB, sizeof rec);
    EXPECT_EQ(vgg_finger_detect(img.data(), 96, 160, 3, 5, 0, VGG_WEIGHT, 0, &rec), 1);
    EXPECT_EQ(rec.count, 15);
    EXPECT_EQ(rec.percent, 100);
    for (int k = 0; k < 15; ++k) {
        EXPECT_EQ(rec.flags[k], 1) << k;
        EXPECT_EQ(rec.offsets[k], int16_t((k / 3) * 32 * 96 + (k % 3) * 32)) << k;
    }
    EXPECT_EQ(rec.flags[15], 0);
    for (uint8_t z : rec.zero) {
        EXPECT_EQ(z, 0);
    }
    // Flat blocks are not finger for the rule table.
    const Bytes flat = gridImage(3, 5, std::vector<int>(15, 100));
    EXPECT_EQ(vgg_finger_detect(flat.data(), 96, 160, 3, 5, 0, VGG_WEIGHT, 0, &rec), 0);
    EXPECT_EQ(rec.percent, 0);
}

TEST(FingerBlockNet, OutOfRangeMeansNeverReachTheNetworkAndHolesFill)
{
    // Table says finger to all it sees; the blocks of mean 30 and 230 get 0.
    std::vector<int> means(12, 128);
    means[0] = 30;
    means[11] = 230;
    const Bytes img = gridImage(4, 3, means);
    IDBlockDetectRecord rec{};
    EXPECT_EQ(vgg_finger_detect(img.data(), 128, 96, 4, 3, 1, everyBlockFinger().data(), 0, &rec), 1);
    EXPECT_EQ(rec.flags[0], 0);
    EXPECT_EQ(rec.flags[11], 0);
    EXPECT_EQ(rec.percent, 10 * 100 / 12);

    // An inner hole with eight finger neighbours is filled.
    std::vector<int> hole(9, 128);
    hole[4] = 30;
    const Bytes h = gridImage(3, 3, hole);
    EXPECT_EQ(vgg_finger_detect(h.data(), 96, 96, 3, 3, 1, everyBlockFinger().data(), 0, &rec), 1);
    EXPECT_EQ(rec.flags[4], 1);
    EXPECT_EQ(rec.percent, 100);
    // Seven neighbours whose first marked neighbour is also a seven: both
    // fill (row order, the first one's change counting for the second).
    std::vector<int> pair(16, 128);
    pair[5] = pair[6] = 30;
    const Bytes p = gridImage(4, 4, pair);
    EXPECT_EQ(vgg_finger_detect(p.data(), 128, 128, 4, 4, 1, everyBlockFinger().data(), 0, &rec), 1);
    EXPECT_EQ(rec.flags[5], 1);
    EXPECT_EQ(rec.flags[6], 1);
    // An edge block is never filled.
    std::vector<int> edge(9, 128);
    edge[1] = 30;
    const Bytes e = gridImage(3, 3, edge);
    EXPECT_EQ(vgg_finger_detect(e.data(), 96, 96, 3, 3, 1, everyBlockFinger().data(), 0, &rec), 1);
    EXPECT_EQ(rec.flags[1], 0);
}

TEST(FingerBlockNet, RefusedGridsLeaveTheRecord)
{
    const Bytes img = grating(132, 64);
    struct Case {
        int w, h, nx, ny;
    };
    const Case cases[] = {
        {108, 21, 5, 3},  // blocks taller than the image: rows before and past it
        {20, 64, 1, 2},   // narrower than a block, one column
        {64, 20, 2, 1},   // lower than a block, one row
        {100, 64, 0, 2},  // no blocks
        {100, 64, 16, 16} // 256 blocks: more than the record holds
    };
    for (const Case &c : cases) {
        IDBlockDetectRecord rec;
        memset(&rec, 0xAB, sizeof rec);
        IDBlockDetectRecord before = rec;
        const Bytes part(img.begin(), img.begin() + c.w * c.h);
        EXPECT_EQ(vgg_finger_detect(part.data(), c.w, c.h, c.nx, c.ny, 0, VGG_WEIGHT, 0, &rec), 0) << c.w;
        EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0) << c.w;
    }
    IDBlockDetectRecord rec;
    memset(&rec, 0xAB, sizeof rec);
    const Bytes win(108 * 21, 128);
    EXPECT_EQ(IPvgg_finger_detect(nullptr, win.data(), 108, 21, &rec), 0);
    EXPECT_EQ(rec.count, 0xAB);
    // The work area (1) and the network's scratch (2).
    const Bytes g = gridImage(3, 5, std::vector<int>(15, 128));
    for (uint64_t k : {1, 2}) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(vgg_finger_detect(g.data(), 96, 160, 3, 5, 0, VGG_WEIGHT, 0, &rec), 0) << k;
        KSTestFailNthAlloc(0);
        EXPECT_EQ(rec.count, 0xAB);
    }
    // An image no larger than one block is taken whole.
    const Bytes one = grating(30, 30);
    EXPECT_EQ(vgg_finger_detect(one.data(), 30, 30, 2, 2, 1, everyBlockFinger().data(), 0, &rec), 1);
    EXPECT_EQ(rec.count, 1);
}

TEST(FingerBlockNet, SamplerCopiesBlocksAndOffsets)
{
    const Bytes img = grating(100, 40);
    IDBlockSampling s{img.data(), 100, 40, 3, 1, 32};
    std::vector<int32_t> out(3 * 1024);
    int16_t off[3] = {0, 0, 0};
    EXPECT_EQ(vgg_sample_blocks(&s, out.data(), off), 3);
    // Equal gaps: g = (100 - 96) * 1024 / 4 = 1024, so x = 1, 34, 67; y = 4.
    EXPECT_EQ(off[0], 4 * 100 + 1);
    EXPECT_EQ(off[1], 4 * 100 + 34);
    EXPECT_EQ(off[2], 4 * 100 + 67);
    EXPECT_EQ(out[1024 + 33], img[size_t(5) * 100 + 35]);
    s.h = 20;
    EXPECT_EQ(vgg_sample_blocks(&s, out.data(), off), 0);
    EXPECT_EQ(vgg_sample_blocks(nullptr, out.data(), off), 0);
}

// What the block-quality routine should give: the three-type network on the
// given bytes as nx x ny blocks.
void directQuality(const uint8_t *img, int w, int h, int nx, int ny, int32_t *pct, int32_t *q)
{
    mlqty_blocks rec{};
    *q = MLfinger_detect_three_type_616_16(img, w, h, nx, ny, VGG_WEIGHT_BLOCK_QTY_RI528_ZA616, &rec);
    *pct = rec.percent;
}

TEST(FingerBlockQuality, WindowsAndResampling)
{
    EXPECT_EQ(&IDVGG_WEIGHT_BLOCK_QTY_RI528_ZA616[0], &VGG_WEIGHT_BLOCK_QTY_RI528_ZA616[0]);
    // Any size but 132 x 32: the centre 108 x 21 window as 7 x 2 blocks.
    for (const auto &sz : {std::pair<int, int>{120, 25}, {108, 21}, {140, 40}}) {
        const synth::Image img = synth::noise(sz.first, sz.second, 128, 50, 7);
        Bytes win(108 * 21);
        const int x0 = (sz.first - 108) / 2, y0 = (sz.second - 21) / 2;
        for (int y = 0; y < 21; ++y) {
            memcpy(&win[size_t(y) * 108], &img.px[size_t(y0 + y) * sz.first + x0], 108);
        }
        int32_t pct = -1, q = -1, epct = -2, eq = -2;
        directQuality(win.data(), 108, 21, 7, 2, &epct, &eq);
        EXPECT_EQ(IDapi_get_img_qty616(img.px.data(), sz.first, sz.second, &pct, &q), 0);
        EXPECT_EQ(q, eq);
        EXPECT_EQ(pct, epct);
        q = -1;
        EXPECT_EQ(IDapi_get_img_qty(img.px.data(), sz.first, sz.second, &q), 0);
        EXPECT_EQ(q, eq);
    }
    // 132 x 32: resampled to 94 x 23, 6 x 2 blocks.
    const synth::Image img = synth::sinusoid(132, 32, 9.0, 20.0, 180.0, 0.0);
    IDImage *small = resample_image(img.px.data(), 132, 32, 94, 23);
    ASSERT_NE(small, nullptr);
    int32_t epct = -2, eq = -2;
    directQuality(small[0], 94, 23, 6, 2, &epct, &eq);
    IDFreeImage(small, 23);
    int32_t pct = -1, q = -1;
    EXPECT_EQ(IDapi_get_img_qty617(img.px.data(), 132, 32, &pct, &q), 0);
    EXPECT_EQ(q, eq);
    EXPECT_EQ(pct, epct);
    q = -1;
    EXPECT_EQ(IDapi_get_img_qty(img.px.data(), 132, 32, &q), 0);
    EXPECT_EQ(q, eq);
    // Flat: all background, score 0.
    const Bytes flat(120 * 25, 128);
    EXPECT_EQ(IDapi_get_img_qty616(flat.data(), 120, 25, &pct, &q), 0);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(pct, 0);
}

TEST(FingerBlockQuality, RefusalsAndFailuresWriteNothing)
{
    const synth::Image img = synth::noise(120, 25, 128, 50, 7);
    int32_t pct = -9, q = -9;
    EXPECT_EQ(IDapi_get_img_qty616(img.px.data(), 107, 25, &pct, &q), -1001);
    EXPECT_EQ(IDapi_get_img_qty616(img.px.data(), 120, 20, &pct, &q), -1001);
    EXPECT_EQ(IDapi_get_img_qty(img.px.data(), 100, 25, &q), -1001);
    EXPECT_EQ(IDapi_get_img_qty616(nullptr, 120, 25, &pct, &q), -1001);
    EXPECT_EQ(IDapi_get_img_qty616(img.px.data(), 120, 25, nullptr, &q), -1001);
    EXPECT_EQ(IDapi_get_img_qty617(img.px.data(), 120, 25, &pct, nullptr), -1001);
    EXPECT_EQ(IDapi_get_img_qty617(img.px.data(), 20, 20, &pct, &q), -1001); // too small for a block
    // 616: copy, record, network scratch. 617: resampled image, copy, record, scratch.
    for (uint64_t k : {1, 2, 3}) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(IDapi_get_img_qty616(img.px.data(), 120, 25, &pct, &q), -1001) << k;
        KSTestFailNthAlloc(0);
    }
    const synth::Image big = synth::noise(132, 32, 128, 50, 7);
    for (uint64_t k : {1, 2, 3, 4}) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(IDapi_get_img_qty617(big.px.data(), 132, 32, &pct, &q), -1001) << k;
        KSTestFailNthAlloc(0);
    }
    EXPECT_EQ(pct, -9);
    EXPECT_EQ(q, -9);
}

TEST(FingerBsdEdge, RatioOfEdgeToShare)
{
    const Bytes flat(60 * 40, 128);
    Bytes out(60 * 40, 7);
    EXPECT_EQ(_IPcount_percentage_bsd2(flat.data(), 60, 40, out.data()), 0);
    EXPECT_EQ(out, Bytes(out.size(), 255));
    // A textured square: edge length x 100 over the share.
    synth::Image f = synth::constant(60, 60, 128);
    const synth::Image tex = synth::checkerboard(24, 24, 2, 40, 220);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            f.at(18 + x, 18 + y) = tex.at(x, y);
        }
    }
    Bytes fg(60 * 60);
    const int32_t r = _IPcount_percentage_bsd2(f.px.data(), 60, 60, fg.data());
    idtest::ImagePtr a = idtest::bytes(f);
    const int32_t share = IDcount_percentage_bsd_opt(a.get(), 60, 60, nullptr, 2, 128);
    ASSERT_GT(share, 0);
    EXPECT_EQ(r, IDcheck_edge_length(fg.data(), 60, 60) * 100 / share);
    EXPECT_GT(IDcheck_edge_length(fg.data(), 60, 60), 40); // the square's outline
    EXPECT_EQ(r, IPcount_percentageBSD2(f.px.data(), 60, 60));
    EXPECT_EQ(_IPcount_percentage_bsd2(nullptr, 60, 60, nullptr), -1001);
    for (uint64_t k : {1, 2}) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(IPcount_percentageBSD2(f.px.data(), 60, 60), -1002) << k;
        KSTestFailNthAlloc(0);
    }
}

} // namespace
