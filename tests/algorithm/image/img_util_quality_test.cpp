// Coverage and quality measures.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "img_ref.h"
#include "img_util.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using img_ref::bytes_of;
using img_ref::to_block;

namespace {

class ImgQuality : public ::testing::Test {
protected:
    // Turning failure injection off here keeps an assertion that fails mid-test from leaking armed
    // failures into later tests.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

// Left half ridges, right half the flat empty-sensor grey.
synth::Image half_ridges(int w, int h)
{
    synth::Image img = synth::sinusoid(w, h, 8.0, 20.0, 170.0, 0.0, 130.0);
    for (int y = 0; y < h; ++y) {
        for (int x = w / 2; x < w; ++x) {
            // Only the left half keeps the sinusoid, so about half the blocks should count as
            // ridges.
            img.at(x, y) = 245;
        }
    }
    return img;
}

// Block variance of the 6 x 6 block at (x, y), truncating as defined.
int block_var(const synth::Image &img, int x0, int y0)
{
    // The block must lie fully inside the image; there is no bounds check.
    int s = 0;
    for (int y = y0; y < y0 + 6; ++y) {
        for (int x = x0; x < x0 + 6; ++x) {
            s += img.at(x, y);
        }
    }
    // Both the mean and the final variance truncate, as integer division does; e.g. sum 3610 gives
    // mean 100.
    const int m = s / 36;
    int q = 0;
    for (int y = y0; y < y0 + 6; ++y) {
        for (int x = x0; x < x0 + 6; ++x) {
            q += (img.at(x, y) - m) * (img.at(x, y) - m);
        }
    }
    return q / 36;
}

// The gradient-coherence coverage written out directly, with the energy and
// coherence either in 64 bits or wrapping in unsigned 32 bits.
int coverage_ref(const synth::Image &img, bool wrap32)
{
    const int w = img.w, h = img.h;
    int64_t sum = 0;
    for (uint8_t p : img.px) {
        sum += p;
    }
    // Mean and variance of the whole image truncate, like block_var.
    const int64_t mean = sum / int64_t(img.px.size());
    int64_t q = 0;
    for (uint8_t p : img.px) {
        q += (p - mean) * (p - mean);
    }
    const int64_t V = q / int64_t(img.px.size());
    // The threshold is clamped to 4900 to 7056: V = 0 gives 2617, raised to 4900; V = 50 gives
    // 5917; V of 68 or more reaches the cap of 7056.
    const int64_t T = std::min<int64_t>(7056, std::max<int64_t>(4900, 66 * V + 2617));
    int64_t cnt[3] = {}, ms[3] = {};
    auto p = [&](int x, int y) { return int(img.at(x, y)); };
    // Blocks of 12 by 12 start at 1 and step by 12 while x0 < w - 12, so the 3 by 3 kernel around
    // every block pixel stays inside the image.
    for (int y0 = 1; y0 < h - 12; y0 += 12) {
        for (int x0 = 1; x0 < w - 12; x0 += 12) {
            int64_t xx = 0, yy = 0, xy = 0, S = 0;
            for (int y = y0; y < y0 + 12; ++y) {
                for (int x = x0; x < x0 + 12; ++x) {
                    // The kernel weighs the centre row or column by 4 and its neighbours by 1.
                    const int gx = p(x + 1, y - 1) + 4 * p(x + 1, y) + p(x + 1, y + 1) - p(x - 1, y - 1) - 4 * p(x - 1, y) - p(x - 1, y + 1);
                    const int gy = p(x - 1, y + 1) + 4 * p(x, y + 1) + p(x + 1, y + 1) - p(x - 1, y - 1) - 4 * p(x, y - 1) - p(x + 1, y - 1);
                    xx += gx * gx;
                    yy += gy * gy;
                    xy += gx * gy;
                    S += p(x, y);
                }
            }
            // The energy t sums the squared gradients, each divided by 128 before adding.
            const int64_t t = xx / 128 + yy / 128;
            int64_t u, c;
            const int64_t a = std::llabs(xy) >> 9, b = std::llabs(xx - yy) >> 10;
            if (wrap32) {
                // With wrap32, each product and sum is truncated to unsigned 32 bits, which is
                // where high-contrast blocks lose their energy.
                u = uint32_t(uint32_t(t / 8) * uint32_t(t / 8)) / 65025u;
                c = uint32_t(uint32_t(a * a) + uint32_t(b * b));
            } else {
                u = (t / 8) * (t / 8) / 65025;
                c = a * a + b * b;
            }
            int cls = 0;
            // A block stays class 0 when its scaled energy u is 0 or t does not exceed the
            // threshold T.
            if (u != 0 && t > T) {
                const int64_t k2 = wrap32 ? int64_t(uint32_t(25600 * u)) : 25600 * u;
                const int64_t k1 = wrap32 ? int64_t(uint32_t(6400 * u)) : 6400 * u;
                // Class 2 needs c of at least 25600 u and class 1 at least 6400 u; both limits
                // wrap too in 32-bit mode.
                cls = c >= k2 ? 2 : (c >= k1 ? 1 : 0);
            }
            ++cnt[cls];
            // Each class also sums its blocks' truncated means, S / 144, for the reference level
            // below.
            ms[cls] += S / 144;
        }
    }
    // The reference level M is the mean block mean of the highest class that has any block.
    const int cls = cnt[2] ? 2 : (cnt[1] ? 1 : 0);
    const int64_t M = ms[cls] / cnt[cls];
    const std::vector<uint8_t> sm = img_ref::window_mean(w, h, 12, [&](int x, int y) { return p(x, y); });
    // Pixels are counted as finger where the window mean lies below the midpoint between M and
    // 255.
    const int64_t th = M + (255 - M) / 2;
    int64_t finger = 0;
    for (uint8_t v : sm) {
        finger += v < th;
    }
    // Coverage is the finger share scaled to 128, and 0 whenever no block reached class 1 or 2.
    return cnt[1] + cnt[2] == 0 ? 0 : int(finger * 128 / int64_t(img.px.size()));
}

} // namespace

TEST_F(ImgQuality, BlockStatisticsCoverageOfSimpleImages)
{
    // Constant: coverage 0, every mask pixel background.
    G3ByteImagePtr flat = to_block(synth::constant(30, 24, 140));
    // The mask is prefilled with 9 so each pixel the function writes shows up as 0 or 255.
    G3ByteImagePtr mask = to_block(synth::constant(30, 24, 9));
    int32_t cov = -1;
    ASSERT_EQ(count_percentage_bsd(flat.get(), 30, 24, mask.get(), &cov), 0);
    EXPECT_EQ(cov, 0);
    EXPECT_EQ(bytes_of(mask.get(), 30, 24), std::vector<uint8_t>(720, 255));
    // Half ridges, half flat white: about half of 128.
    G3ByteImagePtr half = to_block(half_ridges(60, 48));
    mask = to_block(synth::constant(60, 48, 9));
    ASSERT_EQ(count_percentage_bsd(half.get(), 60, 48, mask.get(), &cov), 0);
    EXPECT_NEAR(cov, 64, 8);
    // Mask 0 marks ridge pixels and 255 marks background, here the flat 245 half.
    EXPECT_EQ(mask.get()[20][5], 0);
    EXPECT_EQ(mask.get()[20][55], 255);
    // A null mask is accepted and does not change the coverage.
    ASSERT_EQ(count_percentage_bsd(half.get(), 60, 48, nullptr, &cov), 0);
    EXPECT_NEAR(cov, 64, 8);
    // Full ridges everywhere: 128 only when nothing is background.
    G3ByteImagePtr ridges = to_block(synth::sinusoid(60, 48, 8.0, 20.0, 170.0, 0.0, 130.0));
    ASSERT_EQ(count_percentage_bsd(ridges.get(), 60, 48, mask.get(), &cov), 0);
    // The equivalence holds both ways: 128 without an all-ridge mask, or an all-ridge mask with
    // less than 128, both fail.
    EXPECT_EQ(cov == 128, bytes_of(mask.get(), 60, 48) == std::vector<uint8_t>(2880, 0));
}

TEST_F(ImgQuality, BrightnessModeAndFlagRules)
{
    // Ridges on the left third, a flat dark third (60) and a slightly
    // textured bright third (about 225 +- 5: variance above 14, below m).
    const int w = 72, h = 36;
    synth::Image img = synth::sinusoid(w, h, 8.0, 0.0, 180.0, 0.0, 130.0);
    const synth::Image grain = synth::noise(w, h, 225, 5, 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 24; x < w; ++x) {
            img.at(x, y) = x < 48 ? 60 : grain.at(x, y);
        }
    }
    G3ByteImagePtr b = to_block(img);
    G3ByteImagePtr mask = to_block(synth::constant(w, h, 0));
    int32_t cov = 0;
    // Columns 10, 36 and 60 sit in the ridge, dark and bright thirds; row 18 is mid-height.
    const int dark = 36, bright = 60, ridge = 10, row = 18;
    struct Case {
        int mode, flag;
        uint8_t dark, bright;
    };
    const Case cases[] = {
        {0, 0, 255, 255}, // flat dark by V <= 14; bright grain passes the mode-0 test (at least g)
        {1, 0, 255, 0},   // mode 1 vetoes the bright grain (brighter than g)
        {0, 1, 0, 255},   // flag 1: the dark flat (below 3/4 of the mean) escapes V <= 14, mode 0 vetoes it
        {1, 1, 255, 0},   // flag 1, mode 1: the dark flat is at most g: background
        {2, 0, 255, 255}, // any other mode never vetoes
    };
    for (const Case &c : cases) {
        // The mode is the fifth argument and the flag the seventh; the same mask is rewritten for
        // every case.
        ASSERT_EQ(count_percentage_bsd_opt2(b.get(), w, h, mask.get(), c.mode, 128, c.flag, &cov), 0);
        EXPECT_EQ(mask.get()[row][dark], c.dark) << c.mode << "/" << c.flag;
        EXPECT_EQ(mask.get()[row][bright], c.bright) << c.mode << "/" << c.flag;
        EXPECT_EQ(mask.get()[row][ridge], 0) << c.mode << "/" << c.flag;
    }
    // The fixture holds what the cases assume.
    EXPECT_GT(block_var(img, 54, 12), 14);
    EXPECT_LT(block_var(img, 54, 12), 375);
}

TEST_F(ImgQuality, GradientCoverageComputesEnergyIn64Bits)
{
    // Full-contrast ridges on the left, faint dark ridges in the middle and a
    // flat grey on the right: the energy terms of the left blocks pass 2^32,
    // and 32-bit arithmetic would give them another class, another reference
    // mean and another coverage.
    synth::Image img = synth::sinusoid(72, 40, 8.0, 90.0, 255.0, 0.0, 127.5);
    const synth::Image low = synth::sinusoid(72, 40, 8.0, 90.0, 60.0, 0.0, 60.0);
    for (int y = 0; y < 40; ++y) {
        for (int x = 24; x < 72; ++x) {
            img.at(x, y) = x < 48 ? low.at(x, y) : 180;
        }
    }
    G3ByteImagePtr b = to_block(img);
    G3ByteImagePtr mask = to_block(synth::constant(72, 40, 9));
    int32_t cov = -1;
    ASSERT_EQ(count_percentage(b.get(), 72, 40, mask.get(), &cov), 0);
    // The function must match the 64-bit reference exactly.
    EXPECT_EQ(cov, coverage_ref(img, false));
    // The two references differ on this image, so a 32-bit implementation would fail the line
    // above.
    EXPECT_NE(coverage_ref(img, true), coverage_ref(img, false));
    EXPECT_GT(cov, 0);
    // Column 70 lies in the flat grey third, which has no gradient energy.
    EXPECT_EQ(mask.get()[20][70], 255);
    // A kit capture agrees with the reference too.
    const synth::Master m = synth::make_master(44);
    const synth::Image cap = synth::make_capture(m, 107, 86, 3).img;
    G3ByteImagePtr c = to_block(cap);
    G3ByteImagePtr cm(G3AllocByteImage(107, 86));
    ASSERT_EQ(count_percentage(c.get(), 107, 86, cm.get(), &cov), 0);
    // A synthetic capture of another size checks the same agreement on a realistic image.
    EXPECT_EQ(cov, coverage_ref(cap, false));
    // Flat: no textured block, coverage 0.
    G3ByteImagePtr flat = to_block(synth::constant(30, 30, 100));
    G3ByteImagePtr fm(G3AllocByteImage(30, 30));
    ASSERT_EQ(count_percentage(flat.get(), 30, 30, fm.get(), &cov), 0);
    // Every block of a constant image has zero gradient, stays class 0, and the coverage is 0.
    EXPECT_EQ(cov, 0);
}

TEST_F(ImgQuality, StddevMapAndMaskPainting)
{
    const synth::Image img = synth::noise(18, 14, 128, 10, 6);
    int32_t mw = 0, mh = 0, gv = -1;
    // The map is returned on the heap and freed with KSFree below; gv receives a global variation
    // value.
    uint8_t *map = count_stddev_map(img.px.data(), 18, 14, &gv, &mw, &mh);
    ASSERT_NE(map, nullptr);
    // The map is 3 by 2 for 18 by 14 pixels, 18 / 6 and 14 / 6 truncated.
    EXPECT_EQ(mw, 3);
    EXPECT_EQ(mh, 2);
    // Visited: x = 0, 6 (x < 12) and y = 0, 6 (y < 8): entries 0..3; 4, 5 stay 0.
    EXPECT_EQ(map[0], std::min(255, block_var(img, 0, 0)));
    EXPECT_EQ(map[1], std::min(255, block_var(img, 6, 0)));
    EXPECT_EQ(map[2], std::min(255, block_var(img, 0, 6)));
    EXPECT_EQ(map[3], std::min(255, block_var(img, 6, 6)));
    EXPECT_EQ(map[4], 0);
    EXPECT_EQ(map[5], 0);
    G3ByteImagePtr b = to_block(img);
    // The global value must equal what variations() computes on the same image.
    EXPECT_EQ(gv, variations(b.get(), 18, 14));
    std::vector<uint8_t> mask(18 * 14, 1);
    draw_map_mask(mask.data(), 18, 14, map, mw, mh);
    for (int y = 0; y < 14; ++y) {
        for (int x = 0; x < 18; ++x) {
            // Painting covers x below 12 and y below 12, a 2 by 2 grid of 6-pixel squares, from
            // the first four map entries.
            const bool painted = x < 12 && y < 12;
            const uint8_t want = painted ? map[(y / 6) * 2 + x / 6] : 1; // entries in visiting order
            ASSERT_EQ(mask[size_t(y) * 18 + x], want) << x << "," << y;
        }
    }
    // A map of another size paints nothing; a square touching the edge neither.
    std::vector<uint8_t> untouched(18 * 14, 1);
    // The map dimensions 2 by 2 do not match the map the image size gives, so nothing is painted.
    draw_map_mask(untouched.data(), 18, 14, map, 2, 2);
    mark_square(untouched.data(), 18, 14, 12, 0, 6, 9);
    EXPECT_EQ(untouched, std::vector<uint8_t>(18 * 14, 1));
    KSFree(map);
    // Width 5 is below one 6-pixel block, so no map is made; a null gv pointer is accepted here.
    EXPECT_EQ(count_stddev_map(img.px.data(), 5, 14, nullptr, &mw, &mh), nullptr);
}

TEST_F(ImgQuality, VdmSpreadKeepsTheWrapOfTimesFour)
{
    const synth::Image grey = synth::constant(30, 24, 100);
    int32_t spread = -1;
    // A constant image gives zero variance in every block, so the spread is 0; the mask may be
    // null.
    ASSERT_EQ(check_vdm_sbsd(grey.px.data(), 30, 24, nullptr, &spread), 0);
    EXPECT_EQ(spread, 0);
    // Reference with the low-8-bit product, and a saturating one to show
    // the image tells them apart.
    const synth::Image img = synth::noise(30, 24, 64, 12, 8);
    const std::vector<uint8_t> sm = img_ref::window_mean(30, 24, 1, [&](int x, int y) { return img.at(x, y); });
    auto spread_ref = [&](bool wrap) {
        synth::Image t(30, 24);
        for (size_t i = 0; i < sm.size(); ++i) {
            // Wrapping keeps the low 8 bits of the product: a mean of 70 gives 280, stored as 24,
            // where saturating gives 255.
            t.px[i] = wrap ? uint8_t(sm[i] * 4) : uint8_t(std::min(255, sm[i] * 4));
        }
        std::vector<int> e(5 * 4, 0);
        int k = 0;
        // The loops fill 12 of the 20 slots (3 rows by 4 columns); the other 8 stay 0 and still
        // enter both sums over 20.
        for (int y = 0; y < 24 - 6; y += 6) {
            for (int x = 0; x < 30 - 6; x += 6) {
                e[size_t(k++)] = std::min(255, block_var(t, x, y));
            }
        }
        int s = 0;
        for (int v : e) {
            s += v;
        }
        const int m = s / 20;
        int q = 0;
        for (int v : e) {
            q += (v - m) * (v - m);
        }
        return q / 20;
    };
    std::vector<uint8_t> mask(720, 3);
    ASSERT_EQ(check_vdm_sbsd(img.px.data(), 30, 24, mask.data(), &spread), 0);
    EXPECT_EQ(spread, spread_ref(true));
    EXPECT_NE(spread_ref(true), spread_ref(false));
    // Index 29 is the last column of row 0, outside every block the function marks.
    EXPECT_EQ(mask[size_t(29)], 3); // right strip untouched
}

TEST_F(ImgQuality, DarkShareAndPartialMask)
{
    const synth::Master m = synth::make_master(50);
    // Four captures with wetness 0.3 to 1.2 keep the results within range.
    for (uint64_t s = 1; s <= 4; ++s) {
        synth::ImpressionParams p;
        p.wetness = 0.3 * double(s);
        p.contact = 0.5;
        const synth::Image cap = synth::make_capture(m, 57, 46, s, p).img;
        G3ByteImagePtr b = to_block(cap);
        uint32_t share = 999;
        ASSERT_EQ(count_dark_percentage_bias(nullptr, b.get(), 57, 46, 3, 128, 10, 2, &share), 0);
        // The bias of 2 is added to the share, so it is at least 2 and at most 100.
        EXPECT_GE(share, 2u);
        EXPECT_LE(share, 100u);
        uint8_t plain = 0;
        ASSERT_EQ(count_dark_percentage(nullptr, b.get(), 57, 46, 3, 128, 10, &plain), 0);
        EXPECT_LE(plain, 100);
    }
    // Dark flat left half: counted and painted; the stretched mean's Otsu
    // split lies between the halves.
    synth::Image img = synth::noise(40, 20, 30, 3, 1);
    const synth::Image right = synth::noise(40, 20, 200, 3, 2);
    for (int y = 0; y < 20; ++y) {
        for (int x = 20; x < 40; ++x) {
            img.at(x, y) = right.at(x, y);
        }
    }
    G3ByteImagePtr b = to_block(img);
    G3ByteImagePtr mask = to_block(synth::constant(40, 20, 0));
    uint32_t share = 0;
    ASSERT_EQ(count_dark_percentage_bias(mask.get(), b.get(), 40, 20, 3, 128, 10, 2, &share), 0);
    EXPECT_EQ(mask.get()[10][2], 255);
    EXPECT_EQ(mask.get()[10][37], 0);
    const int painted = int(std::count(mask.get()[0], mask.get()[0] + 800, 255));
    // The share is the painted percentage plus the bias, capped at 100; e.g. 400 painted pixels
    // give 2 + 50 = 52.
    EXPECT_EQ(share, uint32_t(std::min(100, 2 + painted * 100 / 800)));
    uint8_t plain = 0;
    mask = to_block(synth::constant(40, 20, 0));
    ASSERT_EQ(count_dark_percentage(mask.get(), b.get(), 40, 20, 3, 128, 10, &plain), 0);
    // Without the bias the value is just the painted percentage, truncated.
    EXPECT_EQ(plain, int(std::count(mask.get()[0], mask.get()[0] + 800, 255)) * 100 / 800);
    // The dark left half is half the image, so well over 30 percent.
    EXPECT_GT(plain, 30);
    // Partial mask: bright and flat only.
    mask = to_block(synth::constant(40, 20, 0));
    ASSERT_EQ(get_partial_mask(mask.get(), b.get(), 40, 20, 4, 128, 14), 0);
    EXPECT_EQ(mask.get()[10][37], 255);
    EXPECT_EQ(mask.get()[10][2], 0);
    EXPECT_EQ(mask.get()[10][20], 0); // at the edge the deviation is high
}

TEST_F(ImgQuality, SmallImagesAndAllocationFailures)
{
    G3ByteImagePtr small = to_block(synth::constant(13, 14, 50));
    G3ByteImagePtr mask = to_block(synth::constant(13, 14, 9));
    int32_t cov = 77;
    // 13 by 14 is too small for count_percentage: -1002 with neither cov nor mask written.
    EXPECT_EQ(count_percentage(small.get(), 13, 14, mask.get(), &cov), -1002);
    EXPECT_EQ(count_percentage_bsd_opt2(small.get(), 5, 14, mask.get(), 0, 128, 0, &cov), -1002);
    EXPECT_EQ(check_vdm_sbsd(small.get()[0], 13, 5, nullptr, &cov), -1002);
    // None of the three rejected calls has touched cov or the mask.
    EXPECT_EQ(cov, 77);
    EXPECT_EQ(bytes_of(mask.get(), 13, 14), std::vector<uint8_t>(182, 9));

    const synth::Image img = half_ridges(40, 30);
    G3ByteImagePtr b = to_block(img);
    struct Op {
        const char *name;
        std::function<int32_t(uint8_t **mask, int32_t *out)> run;
        // True only for the bsd measure, which zeroes its output and mask before a buffer can
        // fail.
        bool clears_mask; // mask and output already written when a buffer fails
    };
    const std::vector<Op> ops = {
        {"bsd", [&](uint8_t **mk, int32_t *o) { return count_percentage_bsd(b.get(), 40, 30, mk, o); }, true},
        {"gradient", [&](uint8_t **mk, int32_t *o) { return count_percentage(b.get(), 40, 30, mk, o); }, false},
        {"vdm", [&](uint8_t **mk, int32_t *o) { return check_vdm_sbsd(b.get()[0], 40, 30, mk[0], o); }, false},
        {"partial", [&](uint8_t **mk, int32_t *) { return get_partial_mask(mk, b.get(), 40, 30, 4, 128, 14); }, false},
        {"dark bias", [&](uint8_t **mk, int32_t *o) { return count_dark_percentage_bias(mk, b.get(), 40, 30, 3, 128, 10, 2, reinterpret_cast<uint32_t *>(o)); }, false},
        {"dark", [&](uint8_t **mk, int32_t *o) {
             // The byte result is copied to *o only on success, so a failed call leaves out at 77
             // for the check below.
             uint8_t s = 0;
             const int32_t rc = count_dark_percentage(mk, b.get(), 40, 30, 3, 128, 10, &s);
             if (rc == 0) {
                 *o = s;
             }
             return rc;
         }, false},
    };
    for (const Op &op : ops) {
        G3ByteImagePtr mk = to_block(synth::constant(40, 30, 9));
        int32_t out = 77;
        // The successful run counts its allocations, and each one is then failed in turn.
        const uint64_t before = KSTestAllocCalls();
        ASSERT_EQ(op.run(mk.get(), &out), 0) << op.name;
        const uint64_t calls = KSTestAllocCalls() - before;
        for (uint64_t k = 1; k <= calls; ++k) {
            mk = to_block(synth::constant(40, 30, 9));
            out = 77;
            KSTestFailNthAlloc(k);
            EXPECT_EQ(op.run(mk.get(), &out), -1000) << op.name << " call " << k;
            KSTestFailNthAlloc(0);
            // Operations that write first must leave a zeroed output and mask; the others must
            // leave both as they were.
            if (op.clears_mask) {
                EXPECT_EQ(out, 0) << op.name;
                EXPECT_EQ(bytes_of(mk.get(), 40, 30), std::vector<uint8_t>(1200, 0)) << op.name;
            } else {
                EXPECT_EQ(out, 77) << op.name;
                // The gradient measure's mask is not checked after a failure; only its output must
                // stay 77.
                if (std::string(op.name) != "gradient") {
                    EXPECT_EQ(bytes_of(mk.get(), 40, 30), std::vector<uint8_t>(1200, 9)) << op.name;
                }
            }
        }
    }
}
