// Keypoints, orientations and descriptors of feature extraction: the
// arctangent, sub-pixel refinement, the candidate scan on hand-built
// responses, keypoints of kit images, descriptor bit order, the learned
// descriptor's patch, settings, allocation failures and a quarter-turn check.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "g3_extract.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

namespace
{

// Each deleter hands the pointer to the library's matching free call, so matrices, work records,
// feature sets and byte images are released on every exit from a test, including an ASSERT that
// returns early.
struct MatrixDeleter {
    void operator()(int_matrix *m) const { matrix_free(m); }
};
using Matrix = std::unique_ptr<int_matrix, MatrixDeleter>;
struct WorkDeleter {
    void operator()(g3_extract_work *w) const { free_extract(w); }
};
using Work = std::unique_ptr<g3_extract_work, WorkDeleter>;
struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;
struct ImageDeleter {
    void operator()(uint8_t **img) const { G3FreeImage(img); }
};
using Bytes = std::unique_ptr<uint8_t *, ImageDeleter>;

// The option types handed to g3api_set_opt; the quarter-turn test pairs them with
// synth::Sensor::VO520 and synth::Sensor::RI528.
constexpr int32_t kVO520 = 19;
constexpr int32_t kRI528 = 29;

// Starts from a zeroed option and lets g3api_set_opt fill it; a non-zero return is recorded as a
// test failure, but the option is still returned.
g3_option optionFor(int32_t type)
{
    g3_option o{};
    EXPECT_EQ(g3api_set_opt(type, &o), 0);
    return o;
}

Bytes toBytes(const synth::Image &img)
{
    Bytes b(G3AllocByteImage(img.w, img.h));
    // Copies all w*h pixels in one block starting at row 0, so this relies on G3AllocByteImage
    // storing its rows back to back.
    memcpy(b.get()[0], img.px.data(), img.px.size());
    return b;
}

// A work record as the pipeline leaves it: the image on the 0..8192 scale,
// smoothed with the 1-D kernel of the index, and a mask without background.
Work makeWork(const synth::Image &img, int32_t smoothIndex, uint8_t **byteImage = nullptr)
{
    Work w(alloc_extract(nullptr));
    // b is released when makeWork returns, so only the converted matrix stays in the record; a
    // caller that needs byte_image passes its own buffer.
    Bytes b = toBytes(img);
    w->image = convert_to(b.get(), img.w, img.h);
    EXPECT_EQ(gaussian_1D_convolution(w->image, nullptr, smoothIndex), 0);
    // A zeroed mask marks no pixel as background; the candidate tests mark background by writing
    // 255.
    w->mask = G3CAllocByteImage(img.w, img.h);
    w->byte_image = byteImage;
    w->width = img.w;
    w->height = img.h;
    return w;
}

// Runs the phases up to refinement; the refined positions stay in the work record.
Set refine(g3_extract_work *w, const g3_option &o)
{
    // The phases must run in this order: derivatives feed the response, the response feeds the
    // candidate scan, and refinement fills the sub-pixel arrays of the work record for the set it
    // is given.
    EXPECT_EQ(g3_kp_derivatives(w, &o), 0);
    g3_kp_response(w, &o);
    g3_features *set = nullptr;
    EXPECT_EQ(g3_kp_candidates(w, &o, &set), 0);
    g3_kp_refine(w, &o, set);
    return Set(set);
}

// Smallest angle between two directions in degrees, e.g. 350 and 10: fmod gives 340, and min(340,
// 20) is 20.
double circularDiff(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

int popcount(const uint8_t *d, int n)
{
    int c = 0;
    for (int i = 0; i < n; ++i) {
        c += __builtin_popcount(d[i]);
    }
    return c;
}

// Counts differing bits over the whole descriptor array, including bytes past the code's used
// length.
int hamming(const g3_feature &a, const g3_feature &b)
{
    int c = 0;
    for (size_t i = 0; i < sizeof(a.descriptor); ++i) {
        c += __builtin_popcount(static_cast<unsigned>(a.descriptor[i] ^ b.descriptor[i]));
    }
    return c;
}

// Bits are numbered from the low bit of each byte, e.g. bit 9 is bit 1 of byte 1.
bool bitAt(const uint8_t *d, int b)
{
    return ((d[b / 8] >> (b % 8)) & 1) != 0;
}

class Keypoints : public ::testing::Test
{
protected:
    // Turns allocation-failure injection off after every test, so a test that fails mid-loop does
    // not make later tests' allocations fail.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

} // namespace

TEST_F(Keypoints, Atan2GivesTheStatedDirections)
{
    // y comes first, as in std::atan2. (0, 0) has no direction and is expected to give 270; (-1,
    // 1000) is about -0.06 degrees and is expected to round to 0 rather than 359.
    const struct {
        int32_t y, x, deg;
    } cases[] = {{0, 0, 270}, {5, 0, 90},    {-5, 0, 270}, {0, 5, 0},     {0, -5, 180},
                 {1, 1, 45},  {-1, 1000, 0}, {1, -1, 135}, {-1, -1, 225}, {-1, 1, 315}};
    for (const auto &c : cases) {
        EXPECT_EQ(g3_atan2(c.y, c.x), c.deg) << c.y << "," << c.x;
    }
    // Every point of a 401 x 401 grid, the origin included, must give an integer in [0, 360)
    // within one degree of the exact angle.
    for (int32_t y = -200; y <= 200; ++y) {
        for (int32_t x = -200; x <= 200; ++x) {
            const int32_t got = g3_atan2(y, x);
            ASSERT_GE(got, 0);
            ASSERT_LT(got, 360);
            if (x == 0 && y == 0) {
                continue;
            }
            double want = std::atan2(double(y), double(x)) * 180.0 / M_PI;
            // std::atan2 returns -180..180, so negative results are shifted, e.g. (-1, -1) gives
            // -135, compared as 225.
            ASSERT_LE(circularDiff(got, want < 0 ? want + 360 : want), 1.0) << y << "," << x;
        }
    }
    // Large components do not overflow the table index.
    EXPECT_EQ(g3_atan2(INT32_MAX, INT32_MAX), 45);
    // INT32_MIN + 1 is -INT32_MAX, so both components have the same magnitude and the exact
    // direction is 315.
    EXPECT_EQ(g3_atan2(INT32_MIN + 1, INT32_MAX), 315);
}

TEST_F(Keypoints, RefinementFitsAQuadraticInSixtyFourBits)
{
    // R = A - a (x - x0)^2 - b (y - y0)^2 - c (x - x0)(y - y0) around (20, 20):
    // with a, b near 10^6 the Hessian determinant passes 2^31.
    const struct {
        double a, b, c, x0, y0;
    } cases[] = {{1.2e6, 0.9e6, 0.3e6, 20.3, 19.8}, {3e3, 4e3, 0, 19.6, 20.45}, {2e6, 2e6, -1e6, 20.0, 20.2}};
    for (const auto &q : cases) {
        Matrix R(matrix_create(40, 40));
        for (int y = 18; y <= 22; ++y) {
            for (int x = 18; x <= 22; ++x) {
                const double dx = x - q.x0, dy = y - q.y0;
                // With A = 2e9 every sample stays positive and below INT32_MAX. The second
                // difference of an exact quadratic is -2a, so the first fixture gives dxx about
                // -2.4e6 and dyy about -1.8e6, a product near 4.3e12.
                R->rows[y][x] = int32_t(std::lround(2e9 - q.a * dx * dx - q.b * dy * dy - q.c * dx * dy));
            }
        }
        int32_t x16 = 0, y16 = 0;
        // Arguments are the response, the integer maximum (x, y), an edge margin, and 16.16
        // fixed-point outputs; 1 means kept. A tolerance of 1e-3 pixel is about 66 units of
        // 1/65536.
        ASSERT_EQ(g3_refine_keypoint(R.get(), 20, 20, 10, &x16, &y16), 1);
        EXPECT_NEAR(x16 / 65536.0, q.x0, 1e-3);
        EXPECT_NEAR(y16 / 65536.0, q.y0, 1e-3);
        // The determinant of the first two fixtures does not fit 32 bits.
        const int64_t dxx = int64_t{R->rows[20][21]} + R->rows[20][19] - 2 * int64_t{R->rows[20][20]};
        const int64_t dyy = int64_t{R->rows[21][20]} + R->rows[19][20] - 2 * int64_t{R->rows[20][20]};
        if (q.a > 1e5) {
            EXPECT_GT(std::llabs(dxx * dyy), int64_t{INT32_MAX});
        }
    }
    // Flat: dropped. Beyond one pixel: dropped. Too close to the right edge: dropped.
    Matrix flat(matrix_create(40, 40));
    int32_t x16 = 0, y16 = 0;
    EXPECT_EQ(g3_refine_keypoint(flat.get(), 20, 20, 10, &x16, &y16), 0);
    Matrix slope(matrix_create(40, 40));
    for (int y = 19; y <= 21; ++y) {
        for (int x = 19; x <= 21; ++x) {
            // The 1000 x slope puts the fitted peak where 1000 - 2(x - 20) is 0, at x = 520, 500
            // pixels away.
            slope->rows[y][x] = 1000 * x - (x - 20) * (x - 20) - (y - 20) * (y - 20);
        }
    }
    EXPECT_EQ(g3_refine_keypoint(slope.get(), 20, 20, 10, &x16, &y16), 0);
    Matrix peak(matrix_create(40, 40));
    peak->rows[20][30] = 100;
    EXPECT_EQ(g3_refine_keypoint(peak.get(), 30, 20, 10, &x16, &y16), 0); // 30 is not below 40 - 10
    // With margin 5, 30 is below 35. The lone spike has equal zero neighbours, so the offset is
    // exactly 0 and x16 is 30 * 65536.
    EXPECT_EQ(g3_refine_keypoint(peak.get(), 30, 20, 5, &x16, &y16), 1);
    EXPECT_EQ(x16, 30 * 65536);
}

// Candidate scan on a hand-built response.
class Candidates : public Keypoints
{
protected:
    // Builds a zeroed 60 x 50 response and an all-foreground mask with the VO520 settings. Tests
    // call SetUp again to start over; resetting work frees the previous record.
    void SetUp() override
    {
        opt = optionFor(kVO520);
        work.reset(alloc_extract(nullptr));
        work->width = 60;
        work->height = 50;
        work->response = matrix_create(60, 50);
        work->mask = G3CAllocByteImage(60, 50);
    }
    // Returns candidate positions as (x, y) in the set's order; the set is freed on return.
    std::vector<std::pair<int, int>> scan()
    {
        g3_features *set = nullptr;
        EXPECT_EQ(g3_kp_candidates(work.get(), &opt, &set), 0);
        Set owned(set);
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < set->count; ++i) {
            out.emplace_back(set->entries[i].x, set->entries[i].y);
        }
        return out;
    }
    g3_option opt{};
    Work work;
};

TEST_F(Candidates, CloseEqualMaximaKeepTheFirstAndStrongerOnesReplace)
{
    int32_t **R = work->response->rows;
    // Row-major scan: (20, 20) is met first. (22, 21) is at distance^2 4 + 1 = 5 with an equal
    // value, so the first one stays.
    R[20][20] = 5000;
    R[21][22] = 5000; // distance^2 5 < 7: dropped
    R[20][25] = 5000; // distance^2 25: kept
    R[30][30] = 900;  // at or below the threshold (1000): never a candidate
    R[30][40] = 4000;
    work->mask[30][40] = 255; // background
    EXPECT_EQ(scan(), (std::vector<std::pair<int, int>>{{20, 20}, {25, 20}}));

    SetUp();
    R = work->response->rows;
    R[20][20] = 5000;
    // A stronger close maximum takes over the earlier entry's slot, so (22, 21) is listed before
    // (25, 20) even though it is scanned later. The two are at distance^2 9 + 1 = 10 and both
    // stay.
    R[21][22] = 6000; // stronger: overwrites the first in place
    R[20][25] = 5000;
    EXPECT_EQ(scan(), (std::vector<std::pair<int, int>>{{22, 21}, {25, 20}}));
}

TEST_F(Candidates, AFullBufferStopsTheScan)
{
    opt.max_keypoints = 5;
    int32_t **R = work->response->rows;
    // Nine peaks per row at spacing 4 (distance^2 16), so none suppress each other; the buffer
    // fills with row 12's first five, x = 12, 16, 20, 24 and 28.
    for (int y = 12; y < 38; y += 4) {
        for (int x = 12; x < 48; x += 4) {
            R[y][x] = 2000 + 10 * y; // later rows are stronger and still ignored
        }
    }
    const auto got = scan();
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], std::make_pair(12 + 4 * int(i), 12));
    }
    // A buffer of size 0 gives an empty set rather than an error.
    opt.max_keypoints = 0;
    EXPECT_TRUE(scan().empty());
}

TEST_F(Keypoints, BlobsAreFoundAtTheirSubPixelPositionsWithTheirClass)
{
    const std::vector<synth::Blob> blobs = {
        {30.3, 25.6, 2.0, 120}, {55.7, 34.2, 2.2, -120}, {80.45, 22.85, 2.4, 120}, {45.1, 40.9, 1.8, -110}};
    // Blobs at fractional centres on a grey 128 background, two bright and two dark, far enough
    // apart to be found separately.
    const synth::Image img = synth::blobs(110, 64, 128, blobs);
    for (const int32_t type : {kVO520, kRI528}) {
        SCOPED_TRACE(type);
        g3_option o = optionFor(type);
        // The smoothing index comes from the option so the image matches what the pipeline would
        // produce for that type.
        Work w = makeWork(img, o.smooth_size);
        Set set = refine(w.get(), o);
        ASSERT_EQ(set->count, int32_t(blobs.size()));
        for (const synth::Blob &b : blobs) {
            int found = -1;
            for (int i = 0; i < set->count; ++i) {
                // The integer entry must be within one pixel of the true centre; if several are,
                // the last one is used.
                if (std::hypot(set->entries[i].x - b.x, set->entries[i].y - b.y) < 1.0) {
                    found = i;
                }
            }
            ASSERT_GE(found, 0) << b.x << "," << b.y;
            // sub_x and sub_y share the set's indexing and hold 16.16 positions, which must fall
            // within 1/8 pixel of the true centre.
            EXPECT_NEAR(w->sub_x[found] / 65536.0, b.x, 0.125);
            EXPECT_NEAR(w->sub_y[found] / 65536.0, b.y, 0.125);
            // A bright blob must carry flag 1 and a dark one flag 0.
            EXPECT_EQ(set->entries[found].flag, b.amp > 0 ? 1 : 0);
        }
    }
}

TEST_F(Keypoints, ExtraOrientationsComeAfterAllRefinedEntries)
{
    // Upright elliptic blobs: their gradients point mostly left and right, so
    // the window opposite the main one is about as strong.
    synth::Image img(110, 64, 128);
    for (const auto &[cx, cy, amp] :
         {std::tuple{30.3, 25.6, 120.0}, {55.7, 34.2, -120.0}, {80.4, 30.1, 120.0}}) {
        for (int y = 0; y < img.h; ++y) {
            for (int x = 0; x < img.w; ++x) {
                // Widths 1.8 across and 3.2 down; each blob is added to the current value and
                // clamped, so the third blob sits on top of the first two's tails.
                const double dx = (x - cx) / 1.8, dy = (y - cy) / 3.2;
                const double v = img.at(x, y) + amp * std::exp(-(dx * dx + dy * dy) / 2);
                img.at(x, y) = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
            }
        }
    }
    g3_option o = optionFor(kRI528);
    o.orientation_param = 0; // a round blob's orientation is weak
    // With ratio 0 no extra orientation may be added; with 900 at least one is added and at most
    // one per refined entry.
    for (const int32_t ratio : {0, 900}) {
        SCOPED_TRACE(ratio);
        o.second_angle_ratio = ratio;
        Work w = makeWork(img, o.smooth_size);
        Set set = refine(w.get(), o);
        const int32_t refined = set->count;
        ASSERT_EQ(refined, 3);
        // Copied before describing, since describing appends entries to the same set and the
        // originals are compared afterwards.
        std::vector<g3_feature> before(set->entries, set->entries + refined);
        ASSERT_EQ(g3_kp_describe(w.get(), &o, set.get()), 0);
        if (ratio == 0) {
            EXPECT_EQ(set->count, refined);
            continue;
        }
        ASSERT_GT(set->count, refined);
        EXPECT_LE(set->count, 2 * refined);
        for (int i = 0; i < refined; ++i) {
            EXPECT_EQ(set->entries[i].x, before[i].x);
            EXPECT_EQ(set->entries[i].y, before[i].y);
        }
        for (int i = refined; i < set->count; ++i) {
            const g3_feature &e = set->entries[i];
            const auto it = std::find_if(before.begin(), before.end(),
                                         [&](const g3_feature &b) { return b.x == e.x && b.y == e.y; });
            ASSERT_NE(it, before.end());
            // The first refined entries keep their order (checked above), so the index into before
            // also finds the main entry in the described set.
            const g3_feature &main = set->entries[it - before.begin()];
            EXPECT_EQ(e.flag, main.flag);
            EXPECT_GT(circularDiff(e.angle, main.angle), 8.0); // outside the suppressed window
        }
    }
}

// Descriptor of one entry on a linear ramp: kind 0 (mean) orders the cells,
// kinds 1 and 2 (the constant gradient turned into the keypoint's frame) are
// equal in every cell.
class Descriptors : public Keypoints
{
protected:
    // Scales the bytes onto the 0..8192 matrix, takes Scharr gradients of it, and points info at
    // the fixture's matrices.
    void build(const synth::Image &img)
    {
        Bytes b = toBytes(img);
        image.reset(convert_to(b.get(), img.w, img.h));
        gx.reset(matrix_alloc(img.w, img.h));
        gy.reset(matrix_alloc(img.w, img.h));
        matrix_scharr(image.get(), gx.get(), gy.get());
        point();
    }
    // Exactly linear image v = 8000 + ax x + ay y with its constant gradient.
    void linear(int w, int h, int32_t ax, int32_t ay)
    {
        image.reset(matrix_alloc(w, h));
        gx.reset(matrix_alloc(w, h));
        gy.reset(matrix_alloc(w, h));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                image->rows[y][x] = 8000 + ax * x + ay * y;
                gx->rows[y][x] = ax;
                gy->rows[y][x] = ay;
            }
        }
        point();
    }
    // info only refers to the fixture's matrices, so it is valid only while they are kept;
    // byte_image stays unset except in the learned-descriptor test.
    void point()
    {
        info = g3_extract_info{};
        info.norm_image = image.get();
        info.grad_x = gx.get();
        info.grad_y = gy.get();
        info.byte_width = uint16_t(image->width);
        info.byte_height = uint16_t(image->height);
    }
    // The position is truncated to 16.16 fixed point, e.g. 46.5 becomes 3047424. A revoked
    // descriptor comes back with angle -1.
    g3_feature describe(int16_t angle, double x, double y, const g3_option &o)
    {
        g3_feature e{};
        e.angle = angle;
        get_feature_data(&e, &info, int32_t(x * 65536), int32_t(y * 65536), &o);
        return e;
    }
    // Expected bits: pair (i, m) of kind 0 set when cell i's x band comes
    // before cell m's (the mean falls along the frame's x axis).
    static std::vector<bool> rampBits(int kinds)
    {
        std::vector<bool> bits;
        // For grids n = 2, 3 and 4 there are n^2 (n^2 - 1) / 2 pairs: 6, 36 and 120, 162 per kind
        // and 486 for three. Cell i lies in band i / n, so bits are set only where the first
        // cell's band comes earlier along the frame's x axis.
        for (int n = 2; n <= 4; ++n) {
            for (int t = 0; t < kinds; ++t) {
                for (int i = 0; i < n * n; ++i) {
                    for (int m = i + 1; m < n * n; ++m) {
                        bits.push_back(t == 0 && i / n < m / n);
                    }
                }
            }
        }
        return bits;
    }
    Matrix image, gx, gy;
    g3_extract_info info{};
};

TEST_F(Descriptors, ThreeKindsFill486BitsInOrder)
{
    g3_option o = optionFor(kVO520);
    const std::vector<bool> want = rampBits(3);
    ASSERT_EQ(want.size(), 486u);
    // Falling along x with angle 0, and falling along y with angle 90 (the
    // frame's x axis then points down): the same code.
    linear(64, 64, -100, 0);
    // Mode 1 samples bilinearly and mode 0 at the nearest pixel; on an exactly linear image both
    // must give the same bits.
    for (const int mode : {1, 0}) {
        o.descriptor_mode = mode;
        const g3_feature e = describe(0, 32, 32, o);
        ASSERT_EQ(e.angle, 0);
        std::vector<bool> got;
        for (int b = 0; b < 486; ++b) {
            got.push_back(bitAt(e.descriptor, b));
        }
        EXPECT_EQ(got, want) << "mode " << mode;
        // Bit 485 is bit 5 of byte 60, so bits 6 and 7 of byte 60 and bytes 61 to 63 must stay
        // clear.
        EXPECT_EQ(popcount(e.descriptor + 61, 3) + ((e.descriptor[60] >> 6) & 3), 0); // nothing past bit 485
    }
    o.descriptor_mode = 1;
    const g3_feature ex = describe(0, 32, 32, o);
    linear(64, 64, 0, -100);
    // At angle 90 a step along the frame's x axis is a step down the image, so an image falling
    // downwards gives the same cell order as one falling rightwards at angle 0, and the Hamming
    // distance is 0.
    const g3_feature ey = describe(90, 32, 32, o);
    EXPECT_EQ(hamming(ex, ey), 0);
    // Kind counts below 3 shorten the code: K = 1 has 162 bits.
    o.descriptor_type = 1;
    // Only the mean kind remains, on the y-falling image with angle 90: the same 162 bits, and all
    // 512 bits past them clear.
    const g3_feature e1 = describe(90, 32, 32, o);
    const std::vector<bool> want1 = rampBits(1);
    for (int b = 0; b < 512; ++b) {
        ASSERT_EQ(bitAt(e1.descriptor, b), b < 162 && want1[size_t(b)]) << b;
    }
}

TEST_F(Descriptors, CellsWithTooFewSamplesRevokeEvenWithoutBits)
{
    g3_option o = optionFor(kVO520);
    build(synth::noise(64, 48, 128, 40, 7));
    for (const int32_t kinds : {0, 3}) {
        o.descriptor_type = kinds;
        // With zero kinds no bit is written, but the sample count per cell is still checked and
        // the angle is kept.
        const g3_feature inside = describe(30, 32, 24, o);
        EXPECT_EQ(inside.angle, 30);
        if (kinds == 0) {
            EXPECT_EQ(popcount(inside.descriptor, 64), 0);
        } else {
            EXPECT_GT(popcount(inside.descriptor, 64), 0);
        }
        // 3 pixels from the left edge: the outer cells lie outside.
        EXPECT_EQ(describe(30, 3, 24, o).angle, -1) << kinds;
        EXPECT_EQ(describe(0, 32, 46.5, o).angle, -1) << kinds;
    }
}

// The descriptor as the plain definition reads: every cell of every grid
// samples its own offsets. get_feature_data samples each offset once and
// must give the same bytes, revocation included, at every margin (the
// largest past its lattice, where it samples directly).
g3_feature directDescriptor(int16_t angle, int32_t x16, int32_t y16, const g3_extract_info &info,
                            const g3_option &o)
{
    g3_feature e{};
    e.angle = angle;
    // L is the cell side in 1/1024 pixel. For r = 8 and n = 2, L = 17 * 1024 / 2 = 8704 (8.5
    // pixels), samples = 9, and u0 = -8704, so cell 0 starts at U = -9 and cell 1 at U = 0.
    const int32_t r = o.border_margin;
    const int32_t K = o.descriptor_type;
    // Divides rounding half away from zero, e.g. rdiv(-1536, 1024) is -2 and rdiv(1536, 1024) is
    // 2.
    const auto rdiv = [](int64_t a, int64_t d) { return a >= 0 ? (a + d / 2) / d : -((-a + d / 2) / d); };
    // c and s act as 16.16 fixed-point factors, since their products with whole-pixel offsets are
    // added to the 16.16 position.
    const int32_t c = COS_2E16[angle];
    const int32_t s = SIN_2E16[angle];
    const int_matrix *img = info.norm_image;
    int bit = 0;
    for (int32_t n = 2; n <= 4; ++n) {
        const int32_t L = (2 * r + 1) * 1024 / n;
        const int32_t u0 = -(1024 * r + 512);
        const int32_t samples = (L + 1023) / 1024;
        int32_t values[3][16];
        for (int32_t a = 0; a < n; ++a) {
            const int32_t U = int32_t(rdiv(u0 + a * L, 1024));
            for (int32_t b = 0; b < n; ++b) {
                const int32_t V = int32_t(rdiv(u0 + b * L, 1024));
                int64_t sumI = 0, sumX = 0, sumY = 0, sumG = 0;
                int32_t N = 0;
                for (int32_t i = 0; i < samples; ++i) {
                    for (int32_t j = 0; j < samples; ++j) {
                        // Turns the offset (U + i, V + j) by the angle: X = x + c u - s v and Y =
                        // y + s u + c v.
                        const int32_t X = x16 + c * (U + i) - s * (V + j);
                        const int32_t Y = y16 + s * (U + i) + c * (V + j);
                        int32_t val[3];
                        const int32_t got =
                            o.descriptor_mode == 1
                                ? bilinear_3int_value(val, img, info.grad_x, info.grad_y, img->width,
                                                      img->height, X, Y)
                                : acquire_values_in_matrix(val, img, info.grad_x, info.grad_y,
                                                           (X + 32768) >> 16, (Y + 32768) >> 16);
                        // A return of 0 means no sample; it is left out of the cell's count and
                        // sums.
                        if (got == 0) {
                            continue;
                        }
                        sumI += val[0];
                        sumX += val[1];
                        sumY += val[2];
                        sumG += int64_t{val[1]} * val[1] + int64_t{val[2]} * val[2];
                        ++N;
                    }
                }
                // One thin cell revokes the whole descriptor. Bits of the smaller grids already
                // written stay in e, and the byte comparison covers them too.
                if (N < 12) {
                    e.angle = -1;
                    return e;
                }
                const int32_t cell = a * n + b;
                const auto clamp32 = [](int64_t v) {
                    return int32_t(std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX));
                };
                // Cell index a * n + b puts the frame's x band first, which rampBits relies on.
                values[0][cell] = int32_t(sumI / N);
                if (K == 2) {
                    values[1][cell] = clamp32(sumG / N);
                } else if (K == 3) {
                    // The gradient sums are divided by 16 and the turned products by 4096;
                    // together that is 65536, which removes the 16.16 scale of c and s. The first
                    // value runs along the frame's x axis, the second along its y axis.
                    const int64_t gxs = rdiv(sumX, 16);
                    const int64_t gys = rdiv(sumY, 16);
                    values[1][cell] = clamp32(rdiv(c * gxs + s * gys, 4096) / N);
                    values[2][cell] = clamp32(rdiv(c * gys - s * gxs, 4096) / N);
                }
            }
        }
        for (int32_t t = 0; t < K; ++t) {
            for (int32_t i = 0; i < n * n; ++i) {
                for (int32_t m = i + 1; m < n * n; ++m, ++bit) {
                    // A bit is set when the earlier cell's value is strictly greater; equal values
                    // leave it clear.
                    if (values[t][i] > values[t][m]) {
                        e.descriptor[bit / 8] |= uint8_t(1u << (bit % 8));
                    }
                }
            }
        }
    }
    return e;
}

TEST_F(Descriptors, SharedSamplesGiveTheDirectDefinitionsBytes)
{
    g3_option o = optionFor(kRI528);
    build(synth::noise(90, 70, 128, 60, 11));
    std::mt19937 rng(88);
    int revoked = 0, kept = 0;
    // Random 16.16 positions over the whole 90 x 70 image, so some fall near the edges and must be
    // revoked identically; the fixed seed keeps the points the same on every run.
    for (const int32_t margin : {5, 8, 9, 12, 15, 16}) {
        for (const int mode : {1, 0}) {
            for (const int32_t kinds : {1, 2, 3}) {
                o.border_margin = margin;
                o.descriptor_mode = mode;
                o.descriptor_type = kinds;
                for (int k = 0; k < 40; ++k) {
                    const int16_t angle = int16_t(rng() % 360);
                    const int32_t x16 = int32_t(rng() % (90u << 16));
                    const int32_t y16 = int32_t(rng() % (70u << 16));
                    g3_feature got{};
                    got.angle = angle;
                    get_feature_data(&got, &info, x16, y16, &o);
                    const g3_feature want = directDescriptor(angle, x16, y16, info, o);
                    ASSERT_EQ(got.angle, want.angle) << margin << " " << mode << " " << kinds << " " << k;
                    ASSERT_EQ(memcmp(got.descriptor, want.descriptor, 64), 0)
                        << margin << " " << mode << " " << kinds << " " << k;
                    (want.angle < 0 ? revoked : kept) += 1;
                }
            }
        }
    }
    EXPECT_GT(revoked, 20); // points near the edges
    EXPECT_GT(kept, 200);
}

namespace
{
// Records what the learned descriptor hands its network: call count, patch side, a copy of the
// patch, and the value to return. Tests reset it before use.
struct NetCall {
    int calls = 0;
    int side = 0;
    std::vector<uint8_t> patch;
    int32_t result = 0;
};
NetCall g_net;
int32_t testNet(const uint8_t *patch, int32_t n, const int32_t *, uint8_t *descriptor, void *)
{
    ++g_net.calls;
    g_net.side = n;
    g_net.patch.assign(patch, patch + n * n);
    // Leaves a mark in the first byte so the test can see that the network's output reaches the
    // entry.
    descriptor[0] |= 0xA5;
    return g_net.result;
}
} // namespace

TEST_F(Descriptors, LearnedDescriptorGetsTheTurnedPatch)
{
    const synth::Image img = synth::ramp_x(64, 48, 0, 252);
    Bytes bytes = toBytes(img);
    build(img);
    info.byte_image = bytes.get();
    g3_option o = optionFor(kVO520);
    o.ml_descriptor = 1;
    o.descriptor_net = testNet;
    g_net = NetCall{};
    g3_feature e{};
    e.angle = 0;
    get_feature_data_ML(&e, &info, 32 << 16, 24 << 16, &o);
    ASSERT_EQ(g_net.calls, 1);
    // The patch is 18 x 18, centred on (32, 24) and starting 9 pixels before it.
    ASSERT_EQ(g_net.side, 18);
    EXPECT_EQ(e.angle, 0);
    EXPECT_EQ(e.descriptor[0], 0xA5);
    // Angle 0: patch column i is image column 23 + i (origin 32 - 9).
    for (int k = 0; k < 18; ++k) {
        for (int i = 0; i < 18; ++i) {
            ASSERT_EQ(g_net.patch[size_t(k * 18 + i)], img.at(23 + i, 15 + k)) << i << "," << k;
        }
    }
    // Angle 90: patch column i runs down the image, row k leftwards from column 41.
    e.angle = 90;
    get_feature_data_ML(&e, &info, 32 << 16, 24 << 16, &o);
    ASSERT_EQ(g_net.calls, 2);
    for (int k = 0; k < 18; ++k) {
        for (int i = 0; i < 18; ++i) {
            // At angle 90, patch row k reads image column 41 - k and patch column i reads image
            // row 15 + i.
            ASSERT_EQ(g_net.patch[size_t(k * 18 + i)], img.at(41 - k, 15 + i)) << i << "," << k;
        }
    }
    // Refusals: a failing network, a patch past 18 x 18, no network, too few samples.
    g_net.result = -1;
    e.angle = 0;
    // The network returns -1 here, so the entry is revoked; its call still counts before
    // callsBefore is taken.
    get_feature_data_ML(&e, &info, 32 << 16, 24 << 16, &o);
    EXPECT_EQ(e.angle, -1);
    g_net.result = 0;
    const int callsBefore = g_net.calls;
    g3_option big = o;
    big.border_margin = 10;
    e.angle = 0;
    // A border margin of 10 asks for a patch larger than 18 x 18 and is refused.
    get_feature_data_ML(&e, &info, 32 << 16, 24 << 16, &big);
    EXPECT_EQ(e.angle, -1);
    g3_option none = o;
    none.descriptor_net = nullptr;
    e.angle = 0;
    get_feature_data_ML(&e, &info, 32 << 16, 24 << 16, &none);
    EXPECT_EQ(e.angle, -1);
    e.angle = 0;
    get_feature_data_ML(&e, &info, 2 << 16, 24 << 16, &o);
    EXPECT_EQ(e.angle, -1);
    // None of the last three refusals may reach the network.
    EXPECT_EQ(g_net.calls, callsBefore);
}

TEST_F(Keypoints, CropOfATurnedRegion)
{
    const synth::Image img = synth::ramp_x(40, 30, 0, 234);
    Bytes bytes = toBytes(img);
    // With these values the 8 x 8 output takes the unturned pixels whose corner is the centre
    // minus 4, e.g. output (0, 0) is image (16, 11).
    g3_crop_region crop{8, 20 << 16, 15 << 16, 65536, 0, nullptr};
    ASSERT_EQ(rotate_crop_img_region_u8(bytes.get(), 40, 30, &crop), 0);
    // The output buffer is allocated by the crop call and freed here with the byte-image deleter.
    Bytes out(crop.out);
    for (int k = 0; k < 8; ++k) {
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(out.get()[k][i], img.at(16 + i, 11 + k));
        }
    }
    // Centred on the corner: the samples left of and above it stay 0.
    g3_crop_region corner{8, 0, 0, 65536, 0, nullptr};
    ASSERT_EQ(rotate_crop_img_region_u8(bytes.get(), 40, 30, &corner), 0);
    Bytes c(corner.out);
    EXPECT_EQ(c.get()[0][0], 0);
    // Centred on (0, 0), output (4, 4) is image (0, 0), and rows and columns 0 to 3 fall outside
    // the image.
    EXPECT_EQ(c.get()[4][4], img.at(0, 0));
    EXPECT_EQ(c.get()[7][7], img.at(3, 3));
    g3_crop_region bad{-1, 0, 0, 65536, 0, nullptr};
    // A negative side is refused with -2.
    EXPECT_EQ(rotate_crop_img_region_u8(bytes.get(), 40, 30, &bad), -2);
}

TEST_F(Keypoints, BadSettingsAndInputsAreRefusedBeforeAnyWork)
{
    const synth::Image img = synth::blobs(64, 48, 128, {{30.3, 25.6, 2.5, 90}});
    const g3_option base = optionFor(kRI528);
    const struct {
        const char *what;
        std::function<void(g3_option &)> change;
        int32_t rc;
    } cases[] = {
        {"derivative method 3", [](g3_option &o) { o.derivative_method = 3; }, -1889},
        {"derivative method -1", [](g3_option &o) { o.derivative_method = -1; }, -1889},
        {"bin width 0 with extra orientations", [](g3_option &o) { o.angle_histogram = 640; }, -1889},
        {"descriptor kinds 4", [](g3_option &o) { o.descriptor_type = 4; }, -1889},
        {"window above 360", [](g3_option &o) { o.angle_histogram = 3618; }, -1889},
        {"margin 2 with Scharr", [](g3_option &o) { o.keypoint_margin = 2; }, -1889},
        {"spacing 0", [](g3_option &o) { o.derivative_method = 0, o.smooth_size = 6; }, -1002},
    };
    for (const auto &c : cases) {
        g3_option o = base;
        c.change(o);
        Work w = makeWork(img, 13);
        int32_t rc = 0;
        EXPECT_EQ(feature_detection(w.get(), &o, &rc), nullptr) << c.what;
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(w->mask, nullptr) << c.what;
    }
    // Bin width 0 is fine without extra orientations.
    g3_option o = base;
    // The last decimal digit of angle_histogram serves as the bin width (see the quarter-turn
    // test), so 640 has width 0.
    o.angle_histogram = 640;
    o.second_angle_ratio = 0;
    Work w = makeWork(img, 13);
    int32_t rc = -1;
    Set set(feature_detection(w.get(), &o, &rc));
    EXPECT_EQ(rc, 0);
    EXPECT_NE(set, nullptr);
    // No mask: refused.
    Work nomask = makeWork(img, 13);
    // The mask is freed here and cleared so the work deleter does not free it again.
    G3FreeImage(nomask->mask);
    nomask->mask = nullptr;
    EXPECT_EQ(feature_detection(nomask.get(), &base, &rc), nullptr);
    EXPECT_EQ(rc, -1002);
}

TEST_F(Keypoints, LearnedDescriptorWithoutANetworkRevokesEverything)
{
    const synth::Image img = synth::blobs(80, 60, 128, {{30.3, 25.6, 2.0, 120}, {50.7, 34.2, 2.2, -120}});
    Bytes bytes = toBytes(img);
    g3_option o = optionFor(kRI528);
    o.orientation_param = 0;
    o.ml_descriptor = 1;
    o.descriptor_net = nullptr;
    Work w = makeWork(img, o.smooth_size, bytes.get());
    int32_t rc = -1;
    Set set(feature_detection(w.get(), &o, &rc));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(rc, 0);
    // Every descriptor is revoked, so the set comes back empty while rc is still 0.
    EXPECT_EQ(set->count, 0); // the pipeline reports -1001
    // With a network every keypoint gets its 16 bytes.
    o.descriptor_net = testNet;
    g_net = NetCall{};
    Work w2 = makeWork(img, o.smooth_size, bytes.get());
    Set set2(feature_detection(w2.get(), &o, &rc));
    ASSERT_NE(set2, nullptr);
    EXPECT_GE(set2->count, 2);
    // Each kept keypoint calls the network exactly once.
    EXPECT_EQ(g_net.calls, set2->count);
}

TEST_F(Keypoints, EveryAllocationFailureReturnsNullWithoutLeaks)
{
    const synth::Image img = synth::blobs(90, 60, 128, {{30.3, 25.6, 2.0, 120}, {55.7, 34.2, 2.2, -120}});
    for (const int32_t method : {0, 1, 2}) {
        g3_option o = optionFor(kRI528);
        o.orientation_param = 0;
        o.keypoint_threshold = 100; // the derivative methods differ in scale
        o.derivative_method = method;
        bool done = false;
        // Fails the 1st, 2nd, ... allocation until the pipeline gets past all of them and
        // succeeds; 99 is the upper bound tried.
        for (uint64_t n = 1; n < 100 && !done; ++n) {
            Work w = makeWork(img, 13);
            int32_t rc = 0;
            KSTestFailNthAlloc(n);
            Set set(feature_detection(w.get(), &o, &rc));
            // Injection is turned off at once so the checks and the work deleter allocate
            // normally.
            KSTestFailNthAlloc(0);
            if (set != nullptr) {
                EXPECT_EQ(rc, 0);
                EXPECT_GT(set->count, 0);
                done = true;
            } else {
                EXPECT_EQ(rc, -1000) << "method " << method << " n=" << n;
            }
            // Success and failure alike must leave the work record's mask, response and sub_x
            // cleared.
            EXPECT_EQ(w->mask, nullptr);
            EXPECT_EQ(w->response, nullptr);
            EXPECT_EQ(w->sub_x, nullptr);
        }
        EXPECT_TRUE(done) << method;
    }
}

TEST_F(Keypoints, AQuarterTurnTurnsKeypointsAnglesAndKeepsDescriptors)
{
    // Kit captures at the resampled sizes of VO520 (107 x 86) and RI528
    // (218 x 56) from the standard sets, and the same images turned
    // clockwise: (x, y) -> (H - 1 - y, x), angles + 90 degrees.
    const struct {
        synth::Sensor sensor;
        int32_t type;
        int w, h;
    } kinds[] = {{synth::Sensor::VO520, kVO520, 107, 86}, {synth::Sensor::RI528, kRI528, 218, 56}};
    for (const auto &kind : kinds) {
        const synth::StandardSet set = synth::standard_set(kind.sensor, 0, 4, 2);
        const g3_option o = optionFor(kind.type);
        // Angles within one histogram bin of the expected one count as matching.
        const double bin = double(o.angle_histogram % 10);
        int total = 0, matched = 0, angleOk = 0;
        std::vector<int> distances;
        for (const synth::Finger &f : set.fingers) {
            const synth::Master m = synth::make_master(f.master_seed);
            for (const synth::Impression &imp : f.impressions) {
                const synth::Capture cap =
                    synth::make_capture(m, kind.w, kind.h, imp.seed, synth::standard_params(kind.sensor));
                const synth::Image turned = synth::rotate90(cap.img);
                Work wa = makeWork(cap.img, o.smooth_size);
                Work wb = makeWork(turned, o.smooth_size);
                int32_t rc = 0;
                Set a(feature_detection(wa.get(), &o, &rc));
                ASSERT_NE(a, nullptr);
                Set b(feature_detection(wb.get(), &o, &rc));
                ASSERT_NE(b, nullptr);
                total += a->count;
                for (int i = 0; i < a->count; ++i) {
                    const g3_feature &p = a->entries[i];
                    // The clockwise turn maps (x, y) to (H - 1 - y, x), e.g. with H = 86, (10, 20)
                    // becomes (65, 10).
                    const int tx = kind.h - 1 - p.y, ty = p.x;
                    int best = -1;
                    double bestAngle = 1e9;
                    for (int j = 0; j < b->count; ++j) {
                        const g3_feature &q = b->entries[j];
                        // Among entries within one pixel of the turned position and with the same
                        // flag, the one whose angle is closest to the original plus 90 is kept.
                        if (std::abs(q.x - tx) <= 1 && std::abs(q.y - ty) <= 1 && q.flag == p.flag) {
                            const double d = circularDiff(q.angle, (p.angle + 90) % 360);
                            if (d < bestAngle) {
                                best = j;
                                bestAngle = d;
                            }
                        }
                    }
                    if (best < 0) {
                        continue;
                    }
                    ++matched;
                    // Descriptors are compared only for keypoints whose turned angle agrees within
                    // one bin.
                    if (bestAngle <= bin) {
                        ++angleOk;
                        distances.push_back(hamming(p, b->entries[best]));
                    }
                }
            }
        }
        std::sort(distances.begin(), distances.end());
        ASSERT_FALSE(distances.empty());
        // Indices size / 2 and size * 9 / 10, e.g. 50 distances give indices 25 and 45.
        const int median = distances[distances.size() / 2];
        const int p90 = distances[distances.size() * 9 / 10];
        std::printf("quarter turn, %s: %d keypoints, %d at the turned position, %d within one bin, "
                    "Hamming median %d, 90th percentile %d of 486\n",
                    synth::sensor_name(kind.sensor), total, matched, angleOk, median, p90);
        EXPECT_GT(total, 40);
        EXPECT_GE(matched * 10, total * 9);
        EXPECT_GE(angleOk * 10, matched * 9);
        // 486 / 10 is 48 in integer division, so both the median and the 90th percentile must be
        // at most 48 differing bits.
        EXPECT_LE(median, 486 / 10);
        EXPECT_LE(p90, 486 / 10);
    }
}
