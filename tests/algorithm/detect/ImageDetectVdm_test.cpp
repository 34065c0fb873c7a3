// VDM routines: vertical-line removal, grey conversion, edge length, the
// block and network coverages, the mask area and the area score.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "IDTestUtil.h"
#include "ImageDetectVdm.h"
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "g3_table.h"
#include "synth.h"

namespace
{

// The removal as stated: low byte of (p - column mean) - smallest difference.
std::vector<uint8_t> removeRef(const std::vector<uint8_t> &p, int w, int h)
{
    std::vector<int> d(p.size());
    int lo = 1 << 20;
    for (int x = 0; x < w; ++x) {
        int s = 0;
        for (int y = 0; y < h; ++y) {
            s += p[size_t(y) * w + x];
        }
        for (int y = 0; y < h; ++y) {
            d[size_t(y) * w + x] = p[size_t(y) * w + x] - s / h;
            lo = std::min(lo, d[size_t(y) * w + x]);
        }
    }
    std::vector<uint8_t> out(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        out[i] = uint8_t((d[i] - lo) & 0xFF);
    }
    return out;
}

TEST(VdmLineRemoval, ColumnOffsetsVanish)
{
    // Each column uniform: every pixel equals its column mean.
    std::vector<uint8_t> cols(30 * 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 30; ++x) {
            cols[size_t(y) * 30 + x] = uint8_t(7 * x);
        }
    }
    IPremove_vertical_line_byte(cols.data(), 30, 8);
    EXPECT_EQ(cols, std::vector<uint8_t>(cols.size(), 0));

    // Uniform grey with one column offset.
    std::vector<uint8_t> grey(30 * 8, 90);
    for (int y = 0; y < 8; ++y) {
        grey[size_t(y) * 30 + 11] = 140;
    }
    IPremove_vertical_line_byte(grey.data(), 30, 8);
    EXPECT_EQ(grey, std::vector<uint8_t>(grey.size(), 0));

    // A spread of differences beyond 255 wraps: column 0 is 0, 0, 0, 255
    // (mean 63), column 1 is 255, 255, 255, 0 (mean 191); the smallest
    // difference is -191 and 192 - (-191) = 383 keeps its low byte, 127.
    std::vector<uint8_t> wide = {0, 255, 0, 255, 0, 255, 255, 0};
    const std::vector<uint8_t> expect = removeRef(wide, 2, 4);
    IPremove_vertical_line_byte(wide.data(), 2, 4);
    EXPECT_EQ(wide, expect);
    EXPECT_EQ(wide[6], 127);

    const synth::Image n = synth::noise(40, 12, 30, 20, 3);
    std::vector<uint8_t> px = n.px;
    IPremove_vertical_line_byte(px.data(), 40, 12);
    EXPECT_EQ(px, removeRef(n.px, 40, 12));
}

TEST(VdmLineRemoval, LostMemoryLeavesTheImage)
{
    const synth::Image n = synth::noise(40, 12, 30, 20, 4);
    for (uint64_t k : {1, 2}) { // the column means, then the differences
        std::vector<uint8_t> px = n.px;
        KSTestFailNthAlloc(k);
        IPremove_vertical_line_byte(px.data(), 40, 12);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(px, n.px) << k;
    }
    KSTestFailNthAlloc(1);
    EXPECT_EQ(count_mean_clumn(n.px.data(), 40, 12), nullptr);
    KSTestFailNthAlloc(0);
    uint8_t *m = count_mean_clumn(n.px.data(), 40, 12);
    ASSERT_NE(m, nullptr);
    int s = 0;
    for (int y = 0; y < 12; ++y) {
        s += n.px[size_t(y) * 40 + 5];
    }
    EXPECT_EQ(m[5], s / 12);
    KSFree(m);
    EXPECT_EQ(count_mean_clumn(n.px.data(), 40, 0), nullptr);
}

TEST(VdmGreyAndEdges, WorkedCases)
{
    uint8_t v[4] = {64, 63, 1, 0};
    IDvdm_to_gray(v, 2, 2);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 252);
    EXPECT_EQ(v[2], 4);

    const uint8_t two[4] = {255, 0, 255, 255};
    EXPECT_EQ(IDcheck_edge_length(two, 2, 2), 1);
    const uint8_t row[5] = {255, 0, 255, 0, 255};
    EXPECT_EQ(IDcheck_edge_length(row, 5, 1), 0);
    // The last row and column are never counted themselves.
    const uint8_t corner[9] = {0, 0, 0, 0, 0, 0, 0, 0, 255};
    EXPECT_EQ(IDcheck_edge_length(corner, 3, 3), 0);
    const uint8_t ring[9] = {255, 255, 255, 255, 0, 255, 255, 255, 255};
    EXPECT_EQ(IDcheck_edge_length(ring, 3, 3), 2); // (1,0) above and (0,1) left of the hole

    const uint8_t mask[6] = {0, 1, 0, 255, 0, 9};
    EXPECT_EQ(IDmask_area(mask, 3, 2), 3);
    EXPECT_EQ(IDmask_area(mask, 0, 2), 0);
    EXPECT_EQ(IDmask_area(mask, -3, -2), 0);

    EXPECT_EQ(IDnormalize_vdm_converage_score(100, 120, 25, 0), 136);
    EXPECT_EQ(IDnormalize_vdm_converage_score(100, 120, 25, 3000), -1);
    EXPECT_EQ(IDnormalize_vdm_converage_score(1, 4, 4, 0), 256);
}

TEST(VdmBlockCoverage, GridOfElevenBlocks)
{
    // Strong texture everywhere: every block is covered.
    const synth::Image tex = synth::checkerboard(120, 25, 2, 10, 240);
    const synth::Image one = synth::checkerboard(19, 18, 2, 10, 240); // one block: (2, 1)
    const uint64_t perBlock = idtest::allocations_of(
        [&] { EXPECT_EQ(IP613_check_vdm_coverage(one.px.data(), 19, 18, 10, 10), 100); });
    ASSERT_GT(perBlock, 0u);
    // 120 x 25 at steps 10: x = 2, 12, ..., 102 and y = 1: eleven blocks
    // (eleven samples and network runs), over the divisor 1 x 11.
    const uint64_t all = idtest::allocations_of(
        [&] { EXPECT_EQ(IP613_check_vdm_coverage(tex.px.data(), 120, 25, 10, 10), 100); });
    EXPECT_EQ(all, 11 * perBlock);
    const synth::Image flat = synth::constant(120, 25, 100);
    EXPECT_EQ(IP613_check_vdm_coverage(flat.px.data(), 120, 25, 10, 10), 0);
    // The divisor exceeds the blocks tried: 120 x 36 at steps 10 tries
    // y = 1, 11 (two rows of 11) but divides by 3 x 11.
    const synth::Image tall = synth::checkerboard(120, 36, 2, 10, 240);
    EXPECT_EQ(IP613_check_vdm_coverage(tall.px.data(), 120, 36, 10, 10), 22 * 100 / 33);
}

TEST(VdmBlockCoverage, RefusedSizesStepsAndLostMemory)
{
    const synth::Image tex = synth::checkerboard(120, 25, 2, 10, 240);
    // A 6 x 6 image: the divisor truncates to 0 and no block fits.
    EXPECT_EQ(IP613_check_vdm_coverage(tex.px.data(), 6, 6, 10, 10), 0);
    EXPECT_EQ(IP613_check_vdm_coverage(tex.px.data(), 120, 25, 0, 10), 0);
    EXPECT_EQ(IP613_check_vdm_coverage(tex.px.data(), 120, 25, 10, -1), 0);
    EXPECT_EQ(IP613_check_vdm_coverage(nullptr, 120, 25, 10, 10), -1);
    KSTestFailNthAlloc(1); // the first block's copy
    EXPECT_EQ(IP613_check_vdm_coverage(tex.px.data(), 120, 25, 10, 10), -1);
    KSTestFailNthAlloc(2); // the network's work area
    EXPECT_EQ(IP613_check_vdm_coverage(tex.px.data(), 120, 25, 10, 10), -1);
    KSTestFailNthAlloc(0);

    EXPECT_EQ(sample_block(tex.px.data(), 120, 25, 105, 0), nullptr); // past the right edge
    EXPECT_EQ(sample_block(tex.px.data(), 120, 25, 0, 10), nullptr);  // past the last row
    int32_t *b = sample_block(tex.px.data(), 120, 25, 104, 9);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[255], tex.at(119, 24));
    EXPECT_EQ(b[17], tex.at(105, 10));
    KSFree(b);
}

// A VDM table whose every weight is 0 except the output bias: the network
// answers bias / 256.
std::vector<int32_t> biasOnly(int32_t out)
{
    std::vector<int32_t> t(1777, 0);
    t.back() = out * 256;
    return t;
}

TEST(VdmNetworkCoverage, ClampsScalesAndRefuses)
{
    const synth::Image img = synth::noise(120, 25, 30, 15, 9);
    struct Case {
        int32_t out, coverage;
    };
    for (const Case &c : {Case{-5, 0}, Case{0, 0}, Case{555, 55}, Case{1000, 100}, Case{1234, 100}}) {
        const std::vector<int32_t> t = biasOnly(c.out);
        int32_t cov = -9;
        EXPECT_EQ(IPml_vdm_RI528(img.px.data(), 120, 25, t.data(), &cov), 0) << c.out;
        EXPECT_EQ(cov, c.coverage) << c.out;
    }
    const std::vector<int32_t> t = biasOnly(500);
    int32_t cov = -9;
    EXPECT_EQ(IPml_vdm_RI528(img.px.data(), 120, 24, t.data(), &cov), -1000);
    EXPECT_EQ(IPml_vdm_RI528(nullptr, 120, 25, t.data(), &cov), -1000);
    EXPECT_EQ(IPml_vdm_RI528(img.px.data(), 120, 25, nullptr, &cov), -1000);
    EXPECT_EQ(IPml_vdm_RI528(img.px.data(), 120, 25, t.data(), nullptr), -1000);
    EXPECT_EQ(cov, -9);
    // The network gives no result (a registered table of another length):
    // no coverage, not a clamped 0.
    EXPECT_EQ(IPml_vdm_RI528(img.px.data(), 120, 25, VGG_WEIGHT, &cov), -1001);
    EXPECT_EQ(cov, -9);
    for (uint64_t k : {1, 2, 3}) { // the copy, the network input, the network's work area
        KSTestFailNthAlloc(k);
        EXPECT_EQ(IPml_vdm_RI528(img.px.data(), 120, 25, t.data(), &cov), -1001) << k;
        KSTestFailNthAlloc(0);
        EXPECT_EQ(cov, -9);
    }
}

TEST(VdmNetworkCoverage, RuleTableRisesWithTexture)
{
    // The rule table's scale: kit-style ridges (greys 40..215) over a growing
    // share of the width of a flat image.
    int32_t last = -1;
    for (int share : {0, 30, 60, 120}) {
        synth::Image img = synth::constant(120, 25, 200);
        const synth::Image ridges = synth::sinusoid(120, 25, 9.0, 30.0, 175.0, 0.0, 127.5);
        for (int y = 0; y < 25; ++y) {
            for (int x = 0; x < share; ++x) {
                img.at(x, y) = ridges.at(x, y);
            }
        }
        int32_t cov = -1;
        ASSERT_EQ(IPml_vdm_RI528(img.px.data(), 120, 25, WGT_VDM_528, &cov), 0);
        EXPECT_GE(cov, last) << share;
        last = cov;
        if (share == 0) {
            EXPECT_EQ(cov, 0);
        }
    }
    EXPECT_GE(last, 90);
}

} // namespace
