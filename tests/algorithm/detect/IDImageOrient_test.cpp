// Orientation rule, coherence, table square root, blocked and per-pixel
// orientation, bad areas and smoothing along the ridges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "IDTestUtil.h"
#include "KernelSysLibHooks.h"

using namespace idtest;

namespace
{

class IDOrientTest : public ::testing::Test
{
protected:
    // Disarms allocation failure after every test, so a test that stops mid-injection cannot leak
    // failures into the next one.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

struct Blocked {
    int bw = 0, bh = 0;
    std::vector<uint8_t> orient, coherence;
};

// The outputs are pre-filled with 77, so any block the routine skips would stand out in the
// returned bytes.
Blocked blocked(const synth::Image &img, int minEnergy = 0)
{
    Blocked b;
    IDComputeBlockedImageSize(img.w, img.h, &b.bw, &b.bh);
    ImagePtr src = bytes(img);
    ImagePtr o = filled(b.bw, b.bh, 77);
    ImagePtr c = filled(b.bw, b.bh, 77);
    IDComputeBlockedOrientImage(img.w, img.h, src.get(), b.bw, b.bh, o.get(), c.get(), minEnergy);
    b.orient = pixels(o.get(), b.bw, b.bh);
    b.coherence = pixels(c.get(), b.bw, b.bh);
    return b;
}

// Stripes along the ridge angle (degrees, 0 horizontal, 90 vertical).
synth::Image grating(int w, int h, double period, double ridgeDeg, double contrast = 200.0)
{
    // The sinusoid's angle is turned by 90 degrees, so the stripes run along ridgeDeg.
    return synth::sinusoid(w, h, period, ridgeDeg + 90.0, contrast, 0.0);
}

TEST_F(IDOrientTest, TablesFollowTheirRules)
{
    // Entry i is atan(i / 128) measured in eighths of a 1.5-degree code. For example, i = 128
    // gives 45 degrees, which is 30 codes, times 8 = 240.
    const int atan0[17] = {0, 2, 5, 7, 10, 12, 14, 17, 19, 21, 24, 26, 29, 31, 33, 36, 38};
    for (int i = 0; i <= 16; ++i) {
        EXPECT_EQ(ATAN128X8_IDisfp[i], atan0[i]) << i;
    }
    EXPECT_EQ(ATAN128X8_IDisfp[128], 240);
    for (int i = 0; i <= 128; ++i) {
        EXPECT_EQ(ATAN128X8_IDisfp[i], std::lround(std::atan(i / 128.0) * 960.0 / M_PI)) << i;
    }
    EXPECT_EQ(IDSqrt16[383], 255);
    // The table square root must round to nearest over its whole range. The top value 65024 gives
    // 254.998, which rounds to 255.
    for (int q = 0; q <= 65024; ++q) {
        ASSERT_EQ(IDTableSqrt(q), std::lround(std::sqrt(double(q)))) << q;
    }
}

TEST_F(IDOrientTest, OrientationRuleCodes)
{
    struct Case {
        int64_t u, v;
        int code;
    } cases[] = {
        {0, 0, 30},    {0, 5, 90},     {0, -5, 30},    {-10, 0, 0},  {10, 0, 60},   {10, 10, 75},
        {10, -10, 45}, {-10, -10, 15}, {-10, 10, 105}, {-100, 1, 0}, {100, 27, 65}, {-100, -27, 5},
    };
    // (-100, 1): o = 0 gives code 0, not 120.
    for (const Case &c : cases) {
        EXPECT_EQ(IDOrientCode(c.u, c.v), c.code) << c.u << " " << c.v;
    }
    // The code is half the angle of (U, V) turned by 90 degrees, within a code.
    for (int deg = 0; deg < 360; deg += 3) {
        const double a = deg * M_PI / 180.0;
        const int64_t u = std::llround(10000 * std::cos(a));
        const int64_t v = std::llround(10000 * std::sin(a));
        // The expected code is (deg / 2 + 90) / 1.5, wrapped to 120. Checked against the table
        // above: deg 0 gives 60, matching (10, 0); deg 90 gives 90, matching (0, 5); deg 180 gives
        // 120, which wraps to 0, matching (-10, 0).
        const int want = int(std::lround((deg / 2.0 + 90.0) / 1.5)) % 120;
        EXPECT_LE(code_distance(IDOrientCode(u, v), want), 1) << deg;
    }
}

TEST_F(IDOrientTest, CoherenceRule)
{
    EXPECT_EQ(IDCoherence2(0, 0, 0, 0), 0);
    // f = 250 + 0 is below 255: f^2 / 65025 = 0 gives 0.
    EXPECT_EQ(IDCoherence2(1000, 0, 0, 0), 0);
    // f = 1000: f^2 / 65025 = 15; q = 1000^2 / 15.
    EXPECT_EQ(IDCoherence2(4000, 0, 0, 0), 1000000 / 15);
    // Equal first and second arguments with a zero third cancel to no preferred direction, which
    // gives 0.
    EXPECT_EQ(IDCoherence2(2000, 2000, 0, 0), 0);
    // Energy below e^2 (low byte of minEnergy).
    EXPECT_EQ(IDCoherence2(4000, 0, 0, 64), 0);
    // The cut falls between 63 and 64. Their squares, 3969 and 4096, bracket the 4000 passed here,
    // and 256 + 63 keeps only the 63.
    EXPECT_EQ(IDCoherence2(4000, 0, 0, 256 + 63), 1000000 / 15);
    // Negative cross products shift arithmetically.
    EXPECT_EQ(IDCoherence2(2000, 2000, -2001, 0), ((-2001 >> 2) * 2) * ((-2001 >> 2) * 2) / 15);
}

TEST_F(IDOrientTest, RampsFlatAndPeriodTwoStripes)
{
    // A ramp brightening downwards gives code 0 in every block. One brightening to the right gives
    // code 60.
    const Blocked down = blocked(synth::ramp_y(64, 64, 20, 230));
    const Blocked right = blocked(synth::ramp_x(64, 64, 20, 230));
    for (size_t i = 0; i < down.orient.size(); ++i) {
        EXPECT_EQ(down.orient[i], 0);
        EXPECT_EQ(right.orient[i], 60);
    }
    // Each of these has no measurable orientation. On a 48 x 48 image every one of the nine blocks
    // falls back to code 30, the (0, 0) code, with coherence 0.
    const synth::Image flats[] = {synth::constant(48, 48, 90), synth::checkerboard(48, 48, 1, 0, 255),
                                  grating(48, 48, 2.0, 0.0), grating(48, 48, 2.0, 90.0)};
    for (const synth::Image &f : flats) {
        const Blocked b = blocked(f);
        EXPECT_EQ(b.orient, std::vector<uint8_t>(9, 30));
        EXPECT_EQ(b.coherence, std::vector<uint8_t>(9, 0));
    }
    // Per pixel as well: the ramps everywhere, the border included.
    ImagePtr src = bytes(synth::ramp_x(20, 12, 0, 250));
    ImagePtr o = filled(20, 12, 99);
    // A null coherence output is accepted. The ramp must give 60 even in border pixels, whose
    // windows are clipped.
    IDComputeOrientImage(20, 12, src.get(), o.get(), nullptr, 2, 0);
    EXPECT_EQ(pixels(o.get(), 20, 12), std::vector<uint8_t>(240, 60));
}

TEST_F(IDOrientTest, GratingsGiveTheirCodesWithHighCoherence)
{
    for (int k = 0; k < 8; ++k) {
        // The eight angles lie 22.5 degrees apart. The expected code is deg / 1.5; for example,
        // 67.5 gives 45. The tolerance of two codes is 3 degrees.
        const double deg = 22.5 * k;
        const Blocked b = blocked(grating(96, 96, 8.0, deg));
        const int want = int(std::lround(deg / 1.5));
        for (size_t i = 0; i < b.orient.size(); ++i) {
            EXPECT_LE(code_distance(b.orient[i], want), 2) << deg << " block " << i;
            EXPECT_GT(b.coherence[i], 200) << deg << " block " << i;
        }
    }
}

TEST_F(IDOrientTest, FullContrastPeriodFourGratingDoesNotOverflow)
{
    synth::Image img(64, 64);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // These are full-contrast stripes with period 4. Each one gives 0-to-255 steps, the
            // largest gradients a byte image can hold. The blocks must still read code 60 with
            // coherence saturated at 255.
            img.at(x, y) = (x / 2) % 2 == 0 ? 0 : 255;
        }
    }
    const Blocked b = blocked(img);
    EXPECT_EQ(b.orient, std::vector<uint8_t>(16, 60));
    EXPECT_EQ(b.coherence, std::vector<uint8_t>(16, 255));
}

TEST_F(IDOrientTest, BlockedBadArea)
{
    // 1 x 1 grid: bad unless the coherence exceeds the threshold.
    for (const auto &c : {std::pair<int, bool>{99, false}, {100, true}, {150, true}}) {
        ImagePtr o = filled(1, 1, 12);
        ImagePtr coh = filled(1, 1, 100);
        EXPECT_EQ(IDComputeBlockedBadArea(1, 1, o.get(), coh.get(), c.first), c.second ? 1 : 0) << c.first;
        EXPECT_EQ(o.get()[0][0], c.second ? 255 : 12) << c.first;
    }
    // 4 x 3 grid, coherent left half: a block keeps its code when more than
    // half of its clipped neighbourhood is coherent; only the low byte of the
    // threshold counts.
    ImagePtr o = filled(4, 3, 40);
    ImagePtr coh = bytes(4, 3, {200, 200, 10, 10, 200, 200, 10, 10, 200, 200, 10, 10});
    // Only the low byte of the threshold counts, so 256 + 150 acts as 150. Column 1 blocks see 4
    // of 6 or 6 of 9 coherent neighbours and are kept. Column 2 blocks see 3 of 9 and are marked,
    // as are those in column 3, making 6 in all.
    EXPECT_EQ(IDComputeBlockedBadArea(4, 3, o.get(), coh.get(), 256 + 150), 6);
    EXPECT_EQ(pixels(o.get(), 4, 3),
              (std::vector<uint8_t>{40, 40, 255, 255, 40, 40, 255, 255, 40, 40, 255, 255}));
}

TEST_F(IDOrientTest, PixelOrientationOfAGratingAndItsCoherence)
{
    ImagePtr src = bytes(grating(40, 40, 8.0, 45.0));
    ImagePtr o = filled(40, 40, 0);
    ImagePtr c2(IDAllocIntImage(40, 40));
    IDComputeOrientImage(40, 40, src.get(), o.get(), c2.get(), 4, 0);
    // The 6-pixel margin keeps the radius-4 windows away from the border. A 45-degree grating
    // reads code 30.
    for (int y = 6; y < 34; ++y) {
        for (int x = 6; x < 34; ++x) {
            EXPECT_LE(code_distance(o.get()[y][x], 30), 2) << x << "," << y;
            EXPECT_GT(IDRow32(c2.get(), y)[x], 200 * 200) << x << "," << y;
        }
    }
}

TEST_F(IDOrientTest, PixelBadArea)
{
    // Left two columns incoherent (0), right three coherent (100), 5 x 5, r 1.
    ImagePtr o = filled(5, 5, 10);
    ImagePtr c2(IDAllocIntImage(5, 5));
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            IDRow32(c2.get(), y)[x] = x < 2 ? 0 : 100;
        }
    }
    EXPECT_EQ(IDComputeBadArea(5, 5, o.get(), c2.get(), 1, 50), 100);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            // Marked pixels keep their code with bit 0x80 set, so 10 becomes 0x8A and 3 becomes
            // 0x83. Column 1 sees only one coherent column among three and is marked; column 2
            // sees two and is kept.
            EXPECT_EQ(o.get()[y][x], x < 2 ? 0x8A : 10) << x << "," << y;
        }
    }
    // Nothing coherent: all marked, result 0. r <= -h: 0 at once.
    ImagePtr o2 = filled(5, 5, 3);
    // A threshold of 1000 is above every coherence, so every pixel is marked and the result is 0.
    EXPECT_EQ(IDComputeBadArea(5, 5, o2.get(), c2.get(), 1, 1000), 0);
    EXPECT_EQ(pixels(o2.get(), 5, 5), std::vector<uint8_t>(25, 0x83));
    ImagePtr o3 = filled(5, 5, 3);
    // A radius of -5 reaches -h on this 5-row image. The routine returns 0 and leaves the codes
    // untouched.
    EXPECT_EQ(IDComputeBadArea(5, 5, o3.get(), c2.get(), -5, 50), 0);
    EXPECT_EQ(pixels(o3.get(), 5, 5), std::vector<uint8_t>(25, 3));
}

TEST_F(IDOrientTest, OrientationRoutinesLeaveOutputsWhenMemoryIsOut)
{
    const synth::Image g = grating(48, 40, 8.0, 30.0);
    ImagePtr src = bytes(g);
    auto blockedRun = [&](uint64_t failAt) {
        ImagePtr o = filled(3, 2, 201);
        ImagePtr c = filled(3, 2, 202);
        KSTestFailNthAlloc(failAt);
        IDComputeBlockedOrientImage(48, 40, src.get(), 3, 2, o.get(), c.get(), 0);
        KSTestFailNthAlloc(0);
        // Returns true only when both outputs still hold their fill values. The unfailed run must
        // return false, which shows the routine writes them.
        return pixels(o.get(), 3, 2) == std::vector<uint8_t>(6, 201) &&
               pixels(c.get(), 3, 2) == std::vector<uint8_t>(6, 202);
    };
    EXPECT_FALSE(blockedRun(0));
    // The two images the lambda fills are subtracted from the count, so only the routine's own
    // allocations are failed.
    const uint64_t nb = allocations_of([&] { blockedRun(0); }) - 2;
    for (uint64_t k = 1; k <= nb; ++k) {
        EXPECT_TRUE(blockedRun(k)) << k;
    }

    auto pixelRun = [&](uint64_t failAt) {
        ImagePtr o = filled(48, 40, 201);
        ImagePtr c(IDAllocIntImage(48, 40));
        KSTestFailNthAlloc(failAt);
        IDComputeOrientImage(48, 40, src.get(), o.get(), c.get(), 3, 0);
        KSTestFailNthAlloc(0);
        for (int i = 0; i < 48 * 40; ++i) {
            // The int image is read as one contiguous run of 48 * 40 values. Any nonzero value
            // counts as a write.
            if (reinterpret_cast<int32_t *>(c.get()[0])[i] != 0) {
                return false;
            }
        }
        return pixels(o.get(), 48, 40) == std::vector<uint8_t>(48 * 40, 201);
    };
    EXPECT_FALSE(pixelRun(0));
    const uint64_t np = allocations_of([&] { pixelRun(0); }) - 2;
    ASSERT_GE(np, 2u);
    for (uint64_t k = 1; k <= np; ++k) {
        EXPECT_TRUE(pixelRun(k)) << k;
    }

    ImagePtr c2(IDAllocIntImage(48, 40));
    auto badRun = [&](uint64_t failAt) {
        ImagePtr o = filled(48, 40, 5);
        KSTestFailNthAlloc(failAt);
        // On each injected failure the bad-area routine must return 0 and leave the codes as they
        // were.
        const int32_t r = IDComputeBadArea(48, 40, o.get(), c2.get(), 2, -1);
        KSTestFailNthAlloc(0);
        return r == 0 && pixels(o.get(), 48, 40) == std::vector<uint8_t>(48 * 40, 5);
    };
    // Only the code image is built inside the lambda, since c2 is allocated outside it, so one is
    // subtracted.
    const uint64_t nbad = allocations_of([&] { badRun(0); }) - 1;
    ASSERT_GE(nbad, 1u);
    for (uint64_t k = 1; k <= nbad; ++k) {
        EXPECT_TRUE(badRun(k)) << k;
    }
}

TEST_F(IDOrientTest, FilterTableFollowsItsRules)
{
    for (int c = 0; c < 120; ++c) {
        // Each row holds, in order: the centre weight, the tap count n, then 18 dy, 18 dx and 18
        // weights. Slots from n onwards stay zero.
        const int32_t *f = idFilter[c];
        const int n = f[1];
        ASSERT_GE(n, 5) << c;
        ASSERT_LE(n, 15) << c;
        long total = f[0];
        for (int t = 0; t < 18; ++t) {
            const int dy = f[2 + t], dx = f[20 + t], wt = f[38 + t];
            if (t >= n) {
                EXPECT_EQ(dy | dx | wt, 0) << c;
                continue;
            }
            EXPECT_LE(std::abs(dy), 6);
            EXPECT_LE(std::abs(dx), 6);
            // Each tap listed stands for a mirrored pair, so its weight counts twice in the total.
            EXPECT_TRUE(dy < 0 || (dy == 0 && dx < 0)) << c << " tap " << t; // one of each mirror pair
            EXPECT_GT(wt, 0);
            total += 2L * wt;
            // Only pixels whose square reaches the unit-wide strip along the
            // line: centres within 1/2 + sqrt(2)/2 of it.
            const double a = c * 1.5 * M_PI / 180.0;
            // 1.21 lies just above 1/2 + sqrt(2)/2, which is about 1.207.
            EXPECT_LT(std::fabs(-dx * std::sin(a) + dy * std::cos(a)), 1.21) << c << " tap " << t;
        }
        // Every row sums to the same total. For code 0 that is 10201 + 2 * 5 * 10201 = 11 * 10201
        // = 112211.
        EXPECT_EQ(total, 112211) << c;
    }
    // Code 0 runs its five taps along x and code 60 along y. Both use equal weights of 10201.
    for (int c : {0, 60}) {
        EXPECT_EQ(idFilter[c][0], 10201);
        EXPECT_EQ(idFilter[c][1], 5);
        for (int t = 0; t < 5; ++t) {
            EXPECT_EQ(idFilter[c][2 + t], c == 0 ? 0 : t - 5);
            EXPECT_EQ(idFilter[c][20 + t], c == 0 ? t - 5 : 0);
            EXPECT_EQ(idFilter[c][38 + t], 10201);
        }
    }
    const int dy30[12] = {-4, -4, -3, -3, -3, -2, -2, -2, -1, -1, -1, 0};
    const int dx30[12] = {-4, -3, -4, -3, -2, -3, -2, -1, -2, -1, 0, -1};
    // The 45-degree row needs 12 taps to cover the diagonal strip. Its centre weight drops to
    // 9337, so the total still reaches 112211.
    EXPECT_EQ(idFilter[30][1], 12);
    for (int t = 0; t < 12; ++t) {
        EXPECT_EQ(idFilter[30][2 + t], dy30[t]);
        EXPECT_EQ(idFilter[30][20 + t], dx30[t]);
    }
    EXPECT_EQ(idFilter[30][0], 9337);
}

TEST_F(IDOrientTest, OrientSmoothLeavesUniformImages)
{
    const int dims[][2] = {{1, 1}, {3, 2}, {14, 13}, {30, 20}};
    for (const auto &d : dims) {
        const int w = d[0], h = d[1];
        ImagePtr img = filled(w, h, 173);
        std::vector<uint8_t> codes(size_t(w) * h);
        for (size_t i = 0; i < codes.size(); ++i) {
            // The codes mix ordinary values, values with 0x80 set and 255. A uniform image must
            // come out unchanged whatever the codes say.
            codes[i] = uint8_t(i % 5 == 4 ? 255 : (i * 7) % 120 | (i % 3 == 0 ? 0x80 : 0));
        }
        ImagePtr o = bytes(w, h, codes);
        IDOrientSmoothImage(w, h, img.get(), o.get());
        EXPECT_EQ(pixels(img.get(), w, h), std::vector<uint8_t>(size_t(w) * h, 173)) << w << "x" << h;
    }
}

TEST_F(IDOrientTest, OrientSmoothAlongTheRidgesRestoresAGrating)
{
    for (double deg : {0.0, 30.0, 67.5, 135.0}) {
        const synth::Image clean = grating(60, 60, 9.0, deg, 150.0);
        synth::Image noisy = clean;
        synth::Rng rng(uint64_t(deg * 10) + 1);
        for (size_t i = 0; i < noisy.px.size(); ++i) {
            // The noise has standard deviation 30 and is clamped to a byte, and every angle gets
            // its own seed.
            const int v = int(clean.px[i]) + int(std::lround(rng.normal() * 30.0));
            noisy.px[i] = uint8_t(std::min(255, std::max(0, v)));
        }
        auto error = [&](int code) {
            ImagePtr img = bytes(noisy);
            ImagePtr o = filled(60, 60, uint8_t(code));
            IDOrientSmoothImage(60, 60, img.get(), o.get());
            long e = 0;
            for (int y = 6; y < 54; ++y) {
                for (int x = 6; x < 54; ++x) {
                    const int d = int(img.get()[y][x]) - clean.at(x, y);
                    e += d * d;
                }
            }
            return e;
        };
        const int code = int(std::lround(deg / 1.5)) % 120;
        // Smoothing along the true code must give less than half the squared error of smoothing
        // across it. The code 60 away is 90 degrees off. Only the interior is measured.
        EXPECT_LT(error(code) * 2, error((code + 60) % 120)) << deg;
    }
}

TEST_F(IDOrientTest, SyntheticPrintsFollowTheKitOrientationField)
{
    synth::ImpressionParams p;
    p.rotation = 0.0; // capture and master orientations then agree
    p.elastic = 0.0;
    int checked = 0, close = 0;
    for (uint32_t finger = 0; finger < 4; ++finger) {
        const synth::Master m =
            synth::make_master(synth::seed_of(synth::kKitVersion, 99, finger, synth::kMasterImpression));
        const synth::Capture cap =
            synth::make_capture(m, 256, 360, synth::seed_of(synth::kKitVersion, 99, finger, 1), p);
        const Blocked b = blocked(cap.img);
        for (int by = 0; by < b.bh; ++by) {
            for (int bx = 0; bx < b.bw; ++bx) {
                // The kit's labels are read per 16-pixel block. Blocks labelled below 1 are
                // skipped.
                if (cap.block_label(16 * bx, 16 * by, 16) < 1) {
                    continue;
                }
                const synth::Point mp = cap.t.to_master(16 * bx + 8, 16 * by + 8);
                const int mx = int(std::lround(mp.x)), my = int(std::lround(mp.y));
                // Blocks whose centre maps outside the master, or lies within 40 pixels of a
                // singular point, are skipped.
                if (mx < 0 || my < 0 || mx >= m.w || my >= m.h || m.singular_distance(mp.x, mp.y) < 40.0) {
                    continue;
                }
                // The master's angle, in degrees, divided by 1.5 and wrapped to 120 gives the
                // expected code. A block counts as close within 7 codes, which is 10.5 degrees.
                const int want = int(std::lround(m.orient_at(mx, my) * 180.0 / M_PI / 1.5)) % 120;
                ++checked;
                close += code_distance(b.orient[size_t(by) * b.bw + bx], want) <= 7 ? 1 : 0;
            }
        }
    }
    // More than 100 checked blocks are required before the 85 percent rule is applied. The rule is
    // tested in integers: close * 100 against checked * 85.
    ASSERT_GT(checked, 100);
    RecordProperty("blocks_within_7_codes", std::to_string(close) + " of " + std::to_string(checked));
    EXPECT_GE(close * 100, checked * 85) << close << " of " << checked;
}

} // namespace
