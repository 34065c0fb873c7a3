// Fixed-point kernels of feature extraction: the generated tables, the scale
// conversions, smoothing, border copies and correlation against plain
// references, the dilated Scharr derivative and the failure paths.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "g3_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace
{

// Lets Matrix own an int_matrix and release it with matrix_free, so each matrix is freed even when
// an ASSERT leaves the test early.
struct MatrixDeleter {
    void operator()(int_matrix *m) const { matrix_free(m); }
};
using Matrix = std::unique_ptr<int_matrix, MatrixDeleter>;

// Values are drawn uniformly from the inclusive range lo..hi. The default 0..8192 matches the
// range normalize_to gives for bytes.
Matrix randomMatrix(int32_t w, int32_t h, std::mt19937 &rng, int32_t lo = 0, int32_t hi = 8192)
{
    Matrix m(matrix_alloc(w, h));
    std::uniform_int_distribution<int32_t> d(lo, hi);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            m->rows[y][x] = d(rng);
        }
    }
    return m;
}

std::vector<int32_t> values(const int_matrix *m)
{
    // Reads width*height values starting at rows[0], which holds only while a matrix keeps its
    // rows in one contiguous block.
    return std::vector<int32_t>(m->rows[0], m->rows[0] + static_cast<size_t>(m->width) * m->height);
}

// Start of kernel k in the packed 1-D table, the sum of the lengths before it: k = 1 starts at 5,
// k = 3 at 15, and all 11 kernels fill 85 entries.
int32_t start1d(int k)
{
    return std::accumulate(KSIZE, KSIZE + k, 0);
}

// The same for the packed 2-D table, where kernel k takes KSIZE[k] squared entries: k = 1 starts
// at 25, and the whole table holds 707.
int32_t start2d(int k)
{
    int32_t s = 0;
    for (int i = 0; i < k; ++i) {
        s += KSIZE[i] * KSIZE[i];
    }
    return s;
}

// Positions outside a line of n: mode 0 repeats the edge; mode 4 mirrors
// without the edge (-1 -> 1); "mirror" repeats the edge (-1 -> 0).
int replicate(int i, int n)
{
    // For n = 5, -2 -> 0 and 6 -> 4.
    return std::clamp(i, 0, n - 1);
}
int reflect101(int i, int n)
{
    // Reflects only once, so it holds for offsets up to n - 1 past either edge; for n = 5, -2 -> 2
    // and 5 -> 3.
    return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i);
}
int reflect(int i, int n)
{
    // For n = 5, -1 -> 0, -2 -> 1 and 5 -> 4.
    return i < 0 ? -i - 1 : (i >= n ? 2 * n - 1 - i : i);
}

// Correlation in doubles: sum / 16384 without rounding.
std::vector<double> refCorrelate(const int_matrix *src, const int_matrix *k, int mode)
{
    // The kernel is applied unflipped and anchored at its centre (width/2, height/2). Positions
    // that mode 8 skips stay NaN so the caller can tell them apart. Mode 4 mirrors without the
    // edge, and every other mode clamps.
    const int W = src->width, H = src->height, hx = k->width / 2, hy = k->height / 2;
    std::vector<double> out(static_cast<size_t>(W) * H, NAN);
    for (int i = 0; i < H; ++i) {
        for (int j = 0; j < W; ++j) {
            if (mode == 8 && (i < hy || i >= H - hy || j < hx || j >= W - hx)) {
                continue;
            }
            double s = 0;
            for (int r = 0; r < k->height; ++r) {
                for (int c = 0; c < k->width; ++c) {
                    const int y = i - hy + r, x = j - hx + c;
                    const int yy = mode == 4 ? reflect101(y, H) : replicate(y, H);
                    const int xx = mode == 4 ? reflect101(x, W) : replicate(x, W);
                    s += double(src->rows[yy][xx]) * k->rows[r][c];
                }
            }
            // No rounding here; the caller allows up to 0.5 of difference from the engine's
            // integers.
            out[static_cast<size_t>(i) * W + j] = s / 16384.0;
        }
    }
    return out;
}

class Kernels : public ::testing::Test
{
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
    // A fixed seed makes the random matrices, and so any failure, repeat from run to run.
    std::mt19937 rng{20261212};
};

} // namespace

TEST_F(Kernels, TablesHoldTheirStatedValues)
{
    // KSIZE has 11 kernels: three each of 5, 7 and 9 taps, and two of 11.
    const std::vector<int> ksize(KSIZE, KSIZE + 11);
    EXPECT_EQ(ksize, (std::vector<int>{5, 5, 5, 7, 7, 7, 9, 9, 9, 11, 11}));
    EXPECT_EQ(std::vector<int32_t>(GAUSSIAN_1D_TBL_2E14, GAUSSIAN_1D_TBL_2E14 + 5),
              (std::vector<int32_t>{1785, 8003, 13193, 8002, 1785}));
    EXPECT_EQ(std::vector<int32_t>(GAUSSIAN_TBL + 10, GAUSSIAN_TBL + 15),
              (std::vector<int32_t>{359, 1611, 2656, 1611, 359}));
    // Each 1-D kernel must sum to exactly 32768, while each 2-D kernel need only land within
    // 16377..16395, around 16384.
    for (int k = 0; k < 11; ++k) {
        SCOPED_TRACE(k);
        const int n = KSIZE[k];
        const int32_t *one = GAUSSIAN_1D_TBL_2E14 + start1d(k);
        EXPECT_EQ(std::accumulate(one, one + n, 0), 32768);
        const int32_t *two = GAUSSIAN_TBL + start2d(k);
        const int32_t sum = std::accumulate(two, two + n * n, 0);
        EXPECT_GE(sum, 16377);
        EXPECT_LE(sum, 16395);
        for (int r = 0; r < n; ++r) { // symmetric in both axes and the diagonal
            for (int c = 0; c < n; ++c) {
                // This line checks transposition and the next the vertical flip; together they
                // also imply the horizontal flip.
                EXPECT_EQ(two[r * n + c], two[c * n + r]);
                EXPECT_EQ(two[r * n + c], two[(n - 1 - r) * n + c]);
            }
        }
    }
    EXPECT_EQ(start1d(11), 85);
    EXPECT_EQ(start2d(11), 707);
    // ATAN_X8 and GAUSS25_1D_2e14 are pinned at single entries and slices, enough to catch a table
    // that is shifted or regenerated differently.
    EXPECT_EQ(std::vector<int>(ATAN_X8, ATAN_X8 + 4), (std::vector<int>{0, 4, 7, 11}));
    EXPECT_EQ(ATAN_X8[127], 358);
    EXPECT_EQ(ATAN_X8[128], 360);
    EXPECT_EQ(std::vector<int32_t>(GAUSS25_1D_2e14 + 55, GAUSS25_1D_2e14 + 66),
              (std::vector<int32_t>{57, 118, 207, 308, 392, 425, 392, 308, 207, 118, 57}));
    EXPECT_EQ(GAUSS25_1D_2e14[0], 0); // corner pair dx^2 + dy^2 > 36
    EXPECT_EQ(GAUSS25_1D_2e14[1], 0);
    EXPECT_GT(GAUSS25_1D_2e14[2], 0);
    // COS_2E16 and SIN_2E16 are indexed by whole degrees and scaled by 65536, so the sine at 30 is
    // 32768, half of 65536.
    const struct {
        int d;
        int32_t c, s;
    } trig[] = {{0, 65536, 0},  {30, 56756, 32768}, {45, 46341, 46341}, {60, 32768, 56756},
                {90, 0, 65536}, {180, -65536, 0},   {270, 0, -65536},   {359, 65526, -1144}};
    for (const auto &t : trig) {
        EXPECT_EQ(COS_2E16[t.d], t.c) << t.d;
        EXPECT_EQ(SIN_2E16[t.d], t.s) << t.d;
    }
}

TEST_F(Kernels, ScaleConversionsMapTheStatedPoints)
{
    const uint8_t in[] = {0, 128, 255, 1};
    int32_t out[4];
    // Bytes map onto 0..8192: 0 -> 0, 255 -> 8192, 128 -> 4112 and 1 -> 32.
    normalize_to(out, in, 4);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{0, 4112, 8192, 32}));

    Matrix m(matrix_alloc(2, 2));
    m->rows[0][0] = 8192;
    m->rows[0][1] = 4112;
    m->rows[1][0] = 0;
    m->rows[1][1] = -16; // arithmetic shift: (-32640 + 32768) >> 16 = 0
    uint8_t back[4];
    // Going back, 8192 returns to 255 and 4112 to 128, undoing normalize_to at these points.
    reverse_to(m.get(), back);
    EXPECT_EQ(std::vector<int>(back, back + 4), (std::vector<int>{255, 128, 0, 0}));

    // Every byte survives the round trip.
    std::vector<uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);
    uint8_t *rows[1] = {all.data()};
    // convert_to builds a 256 x 1 matrix from row pointers. reverse_to must return every byte
    // exactly, so the two conversions invert each other over all 256 values.
    Matrix wide(convert_to(rows, 256, 1));
    ASSERT_NE(wide, nullptr);
    std::vector<uint8_t> again(256);
    reverse_to(wide.get(), again.data());
    EXPECT_EQ(again, all);
}

TEST_F(Kernels, OneDimensionalKernelsKeepAConstantAndCapLargeIndexes)
{
    // A constant stays unchanged for every index from 10 to 25, so each kernel reached this way
    // sums to its unit and its border handling adds nothing.
    for (int index = 10; index <= 25; ++index) {
        SCOPED_TRACE(index);
        Matrix m(matrix_alloc(23, 17));
        matrix_fill_value(m.get(), 5000);
        // With a null second argument, the result is written back into m.
        ASSERT_EQ(gaussian_1D_convolution(m.get(), nullptr, index), 0);
        EXPECT_EQ(values(m.get()), std::vector<int32_t>(23 * 17, 5000));
    }
    Matrix a = randomMatrix(31, 19, rng);
    Matrix b(matrix_clone(a.get()));
    // Index 25 and index 20 give identical output on random data, which is the capping the test
    // name refers to.
    ASSERT_EQ(gaussian_1D_convolution(a.get(), nullptr, 25), 0);
    ASSERT_EQ(gaussian_1D_convolution(b.get(), nullptr, 20), 0);
    EXPECT_EQ(values(a.get()), values(b.get()));
}

TEST_F(Kernels, SmoothingIndexesWithoutAKernelAreRefused)
{
    Matrix m = randomMatrix(20, 20, rng);
    const std::vector<int32_t> before = values(m.get());
    Matrix dst(matrix_create(20, 20));
    // These 2-D indexes are refused with -1889, and the 1-D call refuses index 9 the same way.
    // Neither call touches the source, and dst keeps the zeros matrix_create gave it.
    for (const int index : {-5, 0, 9, 21, 1000}) {
        EXPECT_EQ(gaussian_2D_convolution(m.get(), dst.get(), index), -1889) << index;
    }
    EXPECT_EQ(gaussian_1D_convolution(m.get(), nullptr, 9), -1889);
    EXPECT_EQ(values(m.get()), before);
    EXPECT_EQ(values(dst.get()), std::vector<int32_t>(400, 0));
}

TEST_F(Kernels, CorrelationRoundsHalvesAwayFromZero)
{
    Matrix k(matrix_alloc(1, 1));
    // 8192 is half of 16384, so this 1 x 1 kernel halves its input and odd inputs land exactly on
    // a half: 3 -> 1.5 -> 2, -3 -> -2, 1 -> 1 and -1 -> -1.
    k->rows[0][0] = 8192;
    const struct {
        int32_t in, out;
    } cases[] = {{1, 1}, {-1, -1}, {3, 2}, {-3, -2}, {2, 1}, {-2, -1}, {0, 0}};
    for (const auto &c : cases) {
        // A 1 x 1 kernel has half-size 0, so even mode 8 leaves no border and computes the only
        // pixel. Source and destination are the same matrix here.
        for (const int mode : {0, 4, 8}) {
            Matrix m(matrix_alloc(1, 1));
            m->rows[0][0] = c.in;
            ASSERT_EQ(matrix_convolution_2e14(m.get(), k.get(), m.get(), mode), 0);
            EXPECT_EQ(m->rows[0][0], c.out) << c.in << " mode " << mode;
        }
    }
    Matrix n(matrix_alloc(3, 1));
    n->rows[0][0] = -8192;
    n->rows[0][1] = 8192;
    n->rows[0][2] = 24575;
    // Divides by 16384 with the same rounding: -0.5 -> -1, 0.5 -> 1, and 24575 / 16384, just under
    // 1.5, -> 1.
    matrix_normaize_2e14(n.get());
    EXPECT_EQ(values(n.get()), (std::vector<int32_t>{-1, 1, 1}));
}

TEST_F(Kernels, BorderCopiesEqualAPaddedReference)
{
    const struct {
        int w, h, bx, by;
    } cases[] = {{1, 1, 0, 0}, {1, 1, 3, 2}, {6, 4, 2, 3}, {9, 7, 5, 0}, {5, 8, 0, 5}, {12, 11, 4, 4}};
    for (const auto &c : cases) {
        Matrix src = randomMatrix(c.w, c.h, rng, -100, 100);
        for (const int mode : {0, 4}) {
            SCOPED_TRACE(testing::Message()
                         << c.w << "x" << c.h << " b=" << c.bx << "," << c.by << " mode " << mode);
            Matrix out(matrix_copy_make_border(src.get(), c.bx, c.by, mode));
            // Mode 0 fits any size. Mode 4 reflects once, so a border of b needs at least b + 1
            // pixels along that axis and otherwise yields null.
            const bool fits = mode == 0 || (c.w >= c.bx + 1 && c.h >= c.by + 1);
            if (!fits) {
                EXPECT_EQ(out, nullptr);
                continue;
            }
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(out->width, c.w + 2 * c.bx);
            ASSERT_EQ(out->height, c.h + 2 * c.by);
            for (int y = 0; y < out->height; ++y) {
                for (int x = 0; x < out->width; ++x) {
                    // Every output pixel must equal the source pixel its border rule maps it to,
                    // after shifting by the border width.
                    const int sy = mode == 0 ? replicate(y - c.by, c.h) : reflect101(y - c.by, c.h);
                    const int sx = mode == 0 ? replicate(x - c.bx, c.w) : reflect101(x - c.bx, c.w);
                    ASSERT_EQ(out->rows[y][x], src->rows[sy][sx]) << x << "," << y;
                }
            }
        }
    }
    // Mode 4 needs bx + 1 columns and by + 1 rows; negative borders never fit.
    Matrix small = randomMatrix(3, 3, rng);
    // On 3 x 3, borders of 3 are refused and borders of 2 accepted; a negative border yields null
    // even in mode 0.
    EXPECT_EQ(Matrix(matrix_copy_make_border(small.get(), 3, 1, 4)), nullptr);
    EXPECT_EQ(Matrix(matrix_copy_make_border(small.get(), 1, 3, 4)), nullptr);
    EXPECT_NE(Matrix(matrix_copy_make_border(small.get(), 2, 2, 4)), nullptr);
    EXPECT_EQ(Matrix(matrix_copy_make_border(small.get(), -1, 0, 0)), nullptr);
    // Another mode: src pasted on a zero border.
    Matrix other(matrix_copy_make_border(small.get(), 1, 1, 2));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->rows[0][0], 0);
    EXPECT_EQ(other->rows[1][1], small->rows[0][0]);
}

TEST_F(Kernels, CorrelationMatchesDoublesInEveryMode)
{
    // Kernels range from 5 x 1 and 1 x 7 up to 11 x 11, with taps up to ±16384 against values up
    // to ±8192.
    const struct {
        int w, h, kw, kh;
    } cases[] = {{17, 13, 3, 3}, {20, 9, 5, 1}, {9, 20, 1, 7}, {25, 25, 11, 11}, {12, 30, 7, 5}};
    for (const auto &c : cases) {
        Matrix src = randomMatrix(c.w, c.h, rng, -8192, 8192);
        Matrix k = randomMatrix(c.kw, c.kh, rng, -16384, 16384);
        for (const int mode : {0, 4, 8}) {
            SCOPED_TRACE(testing::Message()
                         << c.w << "x" << c.h << " k " << c.kw << "x" << c.kh << " mode " << mode);
            Matrix dst(matrix_alloc(c.w, c.h));
            // Pre-filling with 77777 makes any pixel that mode 8 leaves unwritten show up in the
            // check below.
            matrix_fill_value(dst.get(), 77777);
            ASSERT_EQ(matrix_convolution_2e14(src.get(), k.get(), dst.get(), mode), 0);
            const std::vector<double> want = refCorrelate(src.get(), k.get(), mode);
            for (int i = 0; i < c.h; ++i) {
                for (int j = 0; j < c.w; ++j) {
                    const double w = want[static_cast<size_t>(i) * c.w + j];
                    if (std::isnan(w)) {
                        ASSERT_EQ(dst->rows[i][j], 77777); // mode 8 leaves the border
                    } else {
                        // The engine rounds to an integer, so it may be at most 0.5 away from the
                        // unrounded reference.
                        ASSERT_LE(std::fabs(dst->rows[i][j] - w), 0.5) << j << "," << i;
                    }
                }
            }
            // In place gives the same result.
            Matrix same(matrix_clone(src.get()));
            ASSERT_EQ(matrix_convolution_2e14(same.get(), k.get(), same.get(), mode), 0);
            // Mode 8 is skipped because the in-place buffer keeps source values on the unwritten
            // border while dst keeps 77777.
            if (mode != 8) {
                EXPECT_EQ(values(same.get()), values(dst.get()));
            }
        }
    }
}

TEST_F(Kernels, SeparableSmoothingMatchesDoubles)
{
    // Indexes 0, 3, 7 and 10 cover the four kernel lengths 5, 7, 9 and 11.
    for (const int k : {0, 3, 7, 10}) {
        const int n = KSIZE[k];
        const int32_t *taps = GAUSSIAN_1D_TBL_2E14 + start1d(k);
        for (const int mode : {0, 1}) {
            // An n x n image gives the shortest line each kernel runs on, and 40 x 23 and 13 x 37
            // cover both orientations.
            for (const auto &[w, h] : {std::pair{n, n}, std::pair{40, 23}, std::pair{13, 37}}) {
                SCOPED_TRACE(testing::Message() << "k " << k << " mode " << mode << " " << w << "x" << h);
                Matrix m = randomMatrix(w, h, rng);
                // Two passes in doubles with the same border rule.
                const auto pos = [mode](int i, int len) {
                    return mode == 0 ? replicate(i, len) : reflect(i, len);
                };
                std::vector<double> mid(static_cast<size_t>(w) * h), want(mid.size());
                // The reference filters rows first, then columns, dividing each pass by 32768, the
                // sum of each 1-D kernel.
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        double s = 0;
                        for (int t = 0; t < n; ++t) {
                            s += m->rows[y][pos(x - n / 2 + t, w)] * double(taps[t]);
                        }
                        mid[static_cast<size_t>(y) * w + x] = s / 32768.0;
                    }
                }
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        double s = 0;
                        for (int t = 0; t < n; ++t) {
                            s += mid[static_cast<size_t>(pos(y - n / 2 + t, h)) * w + x] * taps[t];
                        }
                        want[static_cast<size_t>(y) * w + x] = s / 32768.0;
                    }
                }
                ASSERT_EQ(convolution_symmetric(m.get(), taps, n, mode), 0);
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        // The engine rounds after each of its two passes, so a difference of up to
                        // 1 is allowed.
                        ASSERT_LE(std::fabs(m->rows[y][x] - want[static_cast<size_t>(y) * w + x]), 1.0)
                            << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST_F(Kernels, IndexTableHasItsFourParts)
{
    std::vector<int32_t> t(static_cast<size_t>(kernel_idx_size(5)));
    ASSERT_EQ(t.size(), 12u);
    // Read as positions -2 through 9 of a line of 8, mode 0 clamps them into 0..7. Mode 1 mirrors
    // with the edge repeated: -1 -> 0, -2 -> 1, 8 -> 7 and 9 -> 6.
    build_kernel_idx_v2(8, 5, 0, t.data());
    EXPECT_EQ(t, (std::vector<int32_t>{0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7}));
    build_kernel_idx_v2(8, 5, 1, t.data());
    EXPECT_EQ(t, (std::vector<int32_t>{1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 6}));
}

TEST_F(Kernels, ShortLinesAndBadKernelsAreRefused)
{
    const int32_t *k10 = GAUSSIAN_1D_TBL_2E14 + start1d(10);
    // An 11-tap kernel fits neither a line of 10 in either axis nor a 1 x 1 image. Both calls
    // return -1002 and leave the data untouched, with index 20 refused the same way.
    for (const auto &[w, h] : {std::pair{10, 30}, std::pair{30, 10}, std::pair{1, 1}}) {
        Matrix m = randomMatrix(w, h, rng);
        const std::vector<int32_t> before = values(m.get());
        EXPECT_EQ(convolution_symmetric(m.get(), k10, 11, 0), -1002);
        EXPECT_EQ(gaussian_1D_convolution(m.get(), nullptr, 20), -1002);
        EXPECT_EQ(values(m.get()), before);
    }
    Matrix m = randomMatrix(20, 20, rng);
    // An even length of 4 and a length of 0 are refused, even on an image large enough.
    EXPECT_EQ(convolution_symmetric(m.get(), k10, 4, 0), -1002);
    EXPECT_EQ(convolution_symmetric(m.get(), k10, 0, 0), -1002);
    std::vector<int32_t> table(static_cast<size_t>(kernel_idx_size(11)));
    // The transposing variant also refuses a width of 10 for the 11-tap kernel.
    EXPECT_EQ(convolution_symmetric_1D_separate_transpose(m->rows, 10, 20, m->rows, k10, 11, table.data()),
              -1002);
}

TEST_F(Kernels, ScharrOfARampIsOneInside)
{
    const int W = 20, H = 8;
    Matrix ramp(matrix_alloc(W, H));
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Each pixel holds its column index, a slope of 1 per column and 0 per row.
            ramp->rows[y][x] = x;
        }
    }
    Matrix dx(matrix_alloc(W, H)), dy(matrix_alloc(W, H));
    ASSERT_EQ(compute_scharr_derivatives(ramp.get(), dx.get(), 1, 0, 1), 0);
    ASSERT_EQ(compute_scharr_derivatives(ramp.get(), dy.get(), 0, 1, 1), 0);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // The mirrored border makes the edge columns flat.
            EXPECT_EQ(dx->rows[y][x], (x == 0 || x == W - 1) ? 0 : 1) << x << "," << y;
            EXPECT_EQ(dy->rows[y][x], 0);
        }
    }
    // Spacing 3 on a ramp of 1 per column: difference 6 over taps summing to
    // 2 x ((1 + 1536) / 3) + (1 + 5120) / 3 = 2731 of 16384.
    ASSERT_EQ(compute_scharr_derivatives(ramp.get(), dx.get(), 1, 0, 3), 0);
    // 6 * 2731 = 16386; adding 8192 gives 24578, and 24578 / 16384 truncates to 1.
    EXPECT_EQ(dx->rows[4][10], (6 * 2731 * 16384 / 16384 + 8192) / 16384);
    EXPECT_EQ(dx->rows[4][10], 1);
}

TEST_F(Kernels, ScharrRefusesSpacingZeroAndSmallImages)
{
    Matrix m = randomMatrix(10, 10, rng);
    Matrix dst(matrix_create(10, 10));
    // Spacing 0 and negative spacing are refused, as are spacing 10 on a 10-wide image and an
    // order of 2. None of these writes dst, which keeps its zeros, while spacing 9 is accepted.
    EXPECT_EQ(compute_scharr_derivatives(m.get(), dst.get(), 1, 0, 0), -1002);
    EXPECT_EQ(compute_scharr_derivatives(m.get(), dst.get(), 1, 0, -2), -1002);
    EXPECT_EQ(compute_scharr_derivatives(m.get(), dst.get(), 1, 0, 10), -1002); // needs 11 columns
    EXPECT_EQ(compute_scharr_derivatives(m.get(), dst.get(), 2, 0, 1), -1002);
    EXPECT_EQ(values(dst.get()), std::vector<int32_t>(100, 0));
    EXPECT_EQ(compute_scharr_derivatives(m.get(), dst.get(), 1, 0, 9), 0);
}

TEST_F(Kernels, AllocationFailuresLeaveTheOutputUnchanged)
{
    Matrix src = randomMatrix(30, 24, rng);
    const std::vector<int32_t> before = values(src.get());
    // Each operation, failing at every allocation it makes, until it succeeds.
    const struct {
        const char *name;
        std::function<int32_t(int_matrix *)> run;
    } ops[] = {
        {"1-D", [](int_matrix *m) { return gaussian_1D_convolution(m, nullptr, 13); }},
        {"2-D", [](int_matrix *m) { return gaussian_2D_convolution(m, m, 13); }},
        {"scharr", [](int_matrix *m) { return compute_scharr_derivatives(m, m, 1, 1, 2); }},
    };
    for (const auto &op : ops) {
        bool done = false;
        // Each run fails the nth allocation, from the first upward. Once n passes the number of
        // allocations an operation makes, it succeeds and the loop stops, so each operation must
        // succeed by n = 9.
        for (uint64_t n = 1; n < 10 && !done; ++n) {
            // A fresh clone each round keeps one run's output from feeding the next.
            Matrix m(matrix_clone(src.get()));
            KSTestFailNthAlloc(n);
            const int32_t rc = op.run(m.get());
            KSTestFailNthAlloc(0);
            if (rc == 0) {
                done = true;
            } else {
                // Every allocation failure must surface as -1000, and for the two smoothing
                // operations m must keep its values.
                EXPECT_EQ(rc, -1000) << op.name << " n=" << n;
                if (std::string(op.name) != "scharr") { // the derivative's output is scratch
                    EXPECT_EQ(values(m.get()), before) << op.name << " n=" << n;
                }
            }
        }
        EXPECT_TRUE(done) << op.name;
    }
    // With the first allocation failing, the border copy returns null instead of a matrix.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(matrix_copy_make_border(src.get(), 2, 2, 0), nullptr);
}
