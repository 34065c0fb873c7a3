// The integer matrix against plain double-precision references.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "g3_lib_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{

using Grid = std::vector<std::vector<double>>;

// Lets unique_ptr release a matrix through matrix_free, so each Matrix below is freed when it
// leaves scope, including when an ASSERT returns from the test early.
struct MatrixDeleter {
    void operator()(int_matrix *m) const { matrix_free(m); }
};
using Matrix = std::unique_ptr<int_matrix, MatrixDeleter>;

// Every cell is written with a value drawn uniformly from lo to hi inclusive, so the result does
// not depend on what matrix_alloc leaves in the block. With the defaults, values run from 0 to
// 8192.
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

// Returns the element as a double so that reference sums cannot overflow 32 bits; x is the column
// and y the row.
double at(const int_matrix *m, int x, int y)
{
    return m->rows[y][x];
}

// Mirror with the edge included: -1 -> 0, -2 -> 1, n -> n-1, n+1 -> n-2.
int reflect(int i, int n)
{
    // Example with n = 5: -1 gives 0, -2 gives 1, 5 gives 4 and 6 gives 3.
    return i < 0 ? -i - 1 : (i >= n ? 2 * n - 1 - i : i);
}
// Repeats the edge cell: with n = 5, -1 gives 0 and 5 gives 4. The Sobel reference uses this,
// while the Scharr reference uses reflect.
int clampTo(int i, int n)
{
    return std::min(std::max(i, 0), n - 1);
}

struct Size {
    int32_t w;
    int32_t h;
};
// Sizes as small as 2 in one dimension put every cell within two of an edge. There the reflected
// Scharr taps land on the opposite side: with n = 2, reflect(3, 2) is 0.
const Size kSizes[] = {{218, 56}, {107, 86}, {2, 2}, {3, 7}, {17, 2}, {5, 5}};

class MatrixTest : public ::testing::Test
{
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
    // A fixed seed makes every random matrix the same from run to run, so a failing case can be
    // repeated.
    std::mt19937 rng_{20261212};
};

TEST_F(MatrixTest, DerivativesMatchReference)
{
    // The Scharr reference takes taps two cells away with weights 10 and 3, then divides by 64 and
    // rounds half away from zero. The Sobel reference takes taps one cell away with weights 1 and
    // 2, then divides by 8 and rounds.
    for (const Size s : kSizes) {
        Matrix src = randomMatrix(s.w, s.h, rng_, -8192, 8192);
        Matrix gx(matrix_create(s.w, s.h)), gy(matrix_create(s.w, s.h));
        Matrix sx(matrix_create(s.w, s.h)), sy(matrix_create(s.w, s.h));
        matrix_scharr(src.get(), gx.get(), gy.get());
        matrix_sobel(src.get(), sx.get(), sy.get());
        for (int y = 0; y < s.h; ++y) {
            for (int x = 0; x < s.w; ++x) {
                auto S = [&](int dx, int dy) {
                    return at(src.get(), reflect(x + dx, s.w), reflect(y + dy, s.h));
                };
                // On a ramp where each value equals x, this gives 10*4 + 3*(4+4-(-4)-(-4))/2...
                // more simply 40 + 24 = 64, so the result is 64/64 = 1; the ramp test below checks
                // exactly that.
                const double ex = 10 * (S(2, 0) - S(-2, 0)) + 3 * (S(2, -2) + S(2, 2) - S(-2, -2) - S(-2, 2));
                const double ey = 10 * (S(0, 2) - S(0, -2)) + 3 * (S(-2, 2) + S(2, 2) - S(-2, -2) - S(2, -2));
                ASSERT_EQ(gx->rows[y][x], std::round(ex / 64))
                    << s.w << "x" << s.h << " at " << x << "," << y;
                ASSERT_EQ(gy->rows[y][x], std::round(ey / 64))
                    << s.w << "x" << s.h << " at " << x << "," << y;

                auto C = [&](int dx, int dy) {
                    return at(src.get(), clampTo(x + dx, s.w), clampTo(y + dy, s.h));
                };
                const double bx = C(1, -1) + 2 * C(1, 0) + C(1, 1) - C(-1, -1) - 2 * C(-1, 0) - C(-1, 1);
                const double by = C(-1, 1) + 2 * C(0, 1) + C(1, 1) - C(-1, -1) - 2 * C(0, -1) - C(1, -1);
                ASSERT_EQ(sx->rows[y][x], std::round(bx / 8));
                ASSERT_EQ(sy->rows[y][x], std::round(by / 8));
            }
        }
        // With no x output only y is computed; the border variant agrees
        // with the full one inside its margin and leaves the rest alone.
        Matrix onlyY(matrix_create(s.w, s.h));
        matrix_scharr(src.get(), nullptr, onlyY.get());
        // The whole block is compared through rows[0], which relies on the data being contiguous,
        // as the layout test checks.
        EXPECT_EQ(0, memcmp(onlyY->rows[0], gy->rows[0], s.w * s.h * 4));
        Matrix bx(matrix_create(s.w, s.h)), by(matrix_create(s.w, s.h));
        // Filling bx with 77 makes any write outside the margin visible. by is left as
        // matrix_create returned it, and the test expects its border cells to read 0.
        matrix_fill_value(bx.get(), 77);
        matrix_scharr_border(src.get(), bx.get(), by.get(), 2);
        for (int y = 0; y < s.h; ++y) {
            for (int x = 0; x < s.w; ++x) {
                // With a margin of 2, a 5x5 matrix has only (2,2) inside, and a 2x2 or 17x2 matrix
                // has no inside cells at all.
                const bool inside = x >= 2 && y >= 2 && x < s.w - 2 && y < s.h - 2;
                ASSERT_EQ(bx->rows[y][x], inside ? gx->rows[y][x] : 77);
                ASSERT_EQ(by->rows[y][x], inside ? gy->rows[y][x] : 0);
            }
        }
    }
}

TEST_F(MatrixTest, ScharrOfRampAndSobelSkipsNullOutputs)
{
    Matrix ramp(matrix_create(12, 9));
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 12; ++x) {
            ramp->rows[y][x] = x;
        }
    }
    Matrix gx(matrix_create(12, 9)), gy(matrix_create(12, 9));
    matrix_scharr(ramp.get(), gx.get(), gy.get());
    // Only rows 2 to 6 and columns 2 to 9 are checked, where no tap reaches past an edge.
    for (int y = 2; y < 7; ++y) {
        for (int x = 2; x < 10; ++x) {
            EXPECT_EQ(gx->rows[y][x], 1); // the x sum is 64
            EXPECT_EQ(gy->rows[y][x], 0);
        }
    }
    // The first call has both outputs null and must only return. The second fills gx alone: on the
    // ramp the Sobel x sum is (1+2+1)*2 = 8, and 8/8 = 1.
    matrix_sobel(ramp.get(), nullptr, nullptr);
    matrix_sobel(ramp.get(), gx.get(), nullptr);
    EXPECT_EQ(gx->rows[4][4], 1);
}

// Expected blur / box mean from the definition, in doubles.
double windowMean(const int_matrix *m, int x, int y, int radius, bool weighted, int *cells)
{
    double sum = 0;
    int n = 0;
    // The window is clipped to the matrix, so a corner cell with radius 1 averages 4 cells and an
    // edge cell averages 6.
    for (int yy = std::max(0, y - radius); yy <= std::min(m->height - 1, y + radius); ++yy) {
        for (int xx = std::max(0, x - radius); xx <= std::min(m->width - 1, x + radius); ++xx) {
            sum += at(m, xx, yy);
            ++n;
        }
    }
    *cells = n;
    // The weights are 8 for each of the nine cells plus 2 more for the centre, 8*9 + 2 = 74. So
    // the centre weighs 10 and each neighbour weighs 8.
    if (weighted && n == 9) {
        return (8 * sum + 2 * at(m, x, y)) / 74;
    }
    return sum / n;
}

TEST_F(MatrixTest, BlurAndBoxMeanMatchReference)
{
    for (const Size s : kSizes) {
        for (int radius : {0, 1, 2, 4, 8}) {
            Matrix src = randomMatrix(s.w, s.h, rng_);
            Matrix out(matrix_create(s.w, s.h));
            // A return of 0 means success. Inputs here run from 0 to 8192, so floor of the mean
            // equals truncation.
            ASSERT_EQ(matrix_average(src.get(), out.get(), radius), 0);
            for (int y = 0; y < s.h; ++y) {
                for (int x = 0; x < s.w; ++x) {
                    int n = 0;
                    const double e = windowMean(src.get(), x, y, radius, false, &n);
                    ASSERT_EQ(out->rows[y][x], std::floor(e))
                        << s.w << "x" << s.h << " r" << radius << " at " << x << "," << y;
                }
            }
            // In place gives the same.
            Matrix inPlace(matrix_clone(src.get()));
            // Filtering into the source must give the same cells as filtering into a separate
            // matrix.
            ASSERT_EQ(matrix_average(inPlace.get(), inPlace.get(), radius), 0);
            ASSERT_EQ(0, memcmp(inPlace->rows[0], out->rows[0], s.w * s.h * 4));
        }
        // The lower bound of -8192 brings in negative sums, where truncation toward zero differs
        // from floor.
        for (const int32_t lo : {0, -8192}) {
            Matrix src = randomMatrix(s.w, s.h, rng_, lo, 8192);
            Matrix out(matrix_create(s.w, s.h));
            ASSERT_EQ(matrix_quick_blur(src.get(), out.get()), 0);
            for (int y = 0; y < s.h; ++y) {
                for (int x = 0; x < s.w; ++x) {
                    int n = 0;
                    const double e = windowMean(src.get(), x, y, 1, true, &n);
                    // Centre cells add half of the divisor before the
                    // division; every division truncates toward zero.
                    const double expected = n == 9 ? std::trunc(e + 37.0 / 74) : std::trunc(e);
                    // For a full window, adding 37/74 (that is, 0.5) before truncating rounds
                    // positive means to the nearest integer. Clipped windows truncate only.
                    ASSERT_EQ(out->rows[y][x], expected) << s.w << "x" << s.h << " at " << x << "," << y;
                }
            }
            ASSERT_EQ(matrix_quick_blur(src.get(), src.get()), 0);
            ASSERT_EQ(0, memcmp(src->rows[0], out->rows[0], s.w * s.h * 4));
        }
    }
}

TEST_F(MatrixTest, BlurOfConstantAndNegativeValues)
{
    Matrix c(matrix_create(9, 6));
    matrix_fill_value(c.get(), 4321);
    // Every window of a constant matrix averages to that constant: for a full window, (74*4321 +
    // 37)/74 truncates to 4321, and a clipped window divides by its own cell count.
    ASSERT_EQ(matrix_quick_blur(c.get(), c.get()), 0);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 9; ++x) {
            EXPECT_EQ(c->rows[y][x], 4321) << x << "," << y; // border too
        }
    }
    // Exact over the documented element range (+-2^24), where the window
    // sums come close to 32 bits.
    Matrix big = randomMatrix(50, 20, rng_, -(1 << 24), 1 << 24);
    Matrix out(matrix_create(50, 20));
    // At ±2^24, eight times a nine-cell sum reaches 72 * 2^24, about 1.21e9, which is still below
    // 2^31, about 2.15e9.
    ASSERT_EQ(matrix_quick_blur(big.get(), out.get()), 0);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 50; ++x) {
            int cells = 0;
            const double e = windowMean(big.get(), x, y, 1, true, &cells);
            ASSERT_EQ(out->rows[y][x], cells == 9 ? std::trunc(e + 37.0 / 74) : std::trunc(e))
                << x << "," << y;
        }
    }
    // Divisions truncate toward zero.
    Matrix n(matrix_create(3, 1));
    n->rows[0][0] = -1;
    n->rows[0][1] = 0;
    n->rows[0][2] = 0;
    // The left cell's window holds -1 and 0, so the mean is -0.5. Truncation gives 0, where floor
    // would give -1.
    ASSERT_EQ(matrix_average(n.get(), n.get(), 1), 0);
    EXPECT_EQ(n->rows[0][0], 0);
}

TEST_F(MatrixTest, FilterBufferFailureLeavesDestination)
{
    // Every buffer the filter takes is refused in turn: the call says -1000
    // and leaves dst as it was (ASan checks that nothing taken is kept).
    struct Case {
        // A radius of 0 selects matrix_quick_blur, and any other radius calls matrix_average with
        // that radius.
        int radius; // 0: the weighted 3x3 blur
        bool inPlace;
        Size size;
    };
    for (const Case c : {Case{0, false, {20, 6}}, Case{0, true, {20, 6}}, Case{0, false, {2, 2}},
                         Case{1, false, {20, 6}}, Case{8, true, {20, 3}}, Case{8, false, {4, 3}}}) {
        Matrix src = randomMatrix(c.size.w, c.size.h, rng_);
        const Matrix before(matrix_clone(src.get()));
        Matrix other(matrix_create(c.size.w, c.size.h));
        int_matrix *dst = c.inPlace ? src.get() : other.get();
        // Filling other with -5 makes any partial write visible. In the in-place cases, dst is src
        // itself.
        matrix_fill_value(other.get(), -5);
        const Matrix dstBefore(matrix_clone(dst));
        int32_t rc = -1000;
        int failures = 0;
        // Each pass refuses one allocation later than the last: pass 1 refuses the first, pass 2
        // the second, and so on, until the call gets every buffer it asks for and returns 0.
        for (uint64_t fail = 1; rc == -1000; ++fail) {
            KSTestFailNthAlloc(fail);
            rc = c.radius == 0 ? matrix_quick_blur(src.get(), dst) : matrix_average(src.get(), dst, c.radius);
            // Clears the injected failure before the checks, as TearDown does, so the comparison
            // and the next pass start clean.
            KSTestFailNthAlloc(0);
            if (rc == -1000) {
                ++failures;
                ASSERT_EQ(0, memcmp(dst->rows[0], dstBefore->rows[0], c.size.w * c.size.h * 4));
            }
        }
        EXPECT_EQ(rc, 0);
        // At least one refused allocation proves the filter took a buffer at all, so the loop did
        // test failure.
        EXPECT_GE(failures, 1);
    }
}

TEST_F(MatrixTest, NormaliseMatchesReference)
{
    Matrix two(matrix_create(2, 1));
    two->rows[0][0] = 100;
    two->rows[0][1] = 300;
    // The min 100 maps to 0 and the max 300 maps to (300-100)*8192/200 = 8192.
    matrix_normalize(two.get());
    EXPECT_EQ(two->rows[0][0], 0);
    EXPECT_EQ(two->rows[0][1], 8192);

    Matrix flat(matrix_create(4, 4));
    matrix_fill_value(flat.get(), 1234);
    matrix_normalize(flat.get());
    // Every cell equal means the range is zero, and the values are left as they were.
    EXPECT_EQ(flat->rows[3][3], 1234);

    for (const Size s : kSizes) {
        Matrix m = randomMatrix(s.w, s.h, rng_, -3000, 20000);
        Matrix ref(matrix_clone(m.get()));
        matrix_normalize(m.get());
        // The reference stretches at least the range 0 to 8192. The tolerance grows with the
        // spread: for -3000 to 20000 it is about 1 + 23000/1024, roughly 23.5.
        const double hi = std::max(0, matrix_max(ref.get()));
        const double lo = std::min(8192, matrix_min(ref.get()));
        for (int i = 0; i < s.w * s.h; ++i) {
            const double e = (ref->rows[0][i] - lo) * 8192 / (hi - lo);
            ASSERT_NEAR(m->rows[0][i], e, 1 + (hi - lo) / 1024);
        }
    }
}

TEST_F(MatrixTest, StatisticsAndRounding)
{
    Matrix neg(matrix_create(3, 2));
    matrix_fill_value(neg.get(), -7);
    neg->rows[1][2] = -9;
    // All cells are negative, yet the max reads 0. An empty matrix gives the starting values,
    // INT32_MAX for the min and 0 for the max.
    EXPECT_EQ(matrix_max(neg.get()), 0);
    EXPECT_EQ(matrix_min(neg.get()), -9);
    Matrix empty(matrix_create(0, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(matrix_min(empty.get()), 2147483647);
    EXPECT_EQ(matrix_max(empty.get()), 0);
    struct Div {
        int32_t in;
        int32_t out;
    };
    // The cases show division by 8 rounding half away from zero: 4 gives 1, 12 gives 2, -12 gives
    // -2. INT32_MAX/8 = 268435455.875 rounds to 268435456 without overflowing.
    for (const Div d : {Div{4, 1}, Div{3, 0}, Div{-4, -1}, Div{-3, 0}, Div{12, 2}, Div{-12, -2}, Div{0, 0},
                        Div{INT32_MAX, 268435456}, Div{INT32_MIN, -268435456}}) {
        EXPECT_EQ(Div2E3(d.in), d.out) << d.in;
    }
}

TEST_F(MatrixTest, ResizeMatchesReference)
{
    const Size pairs[][2] = {{{120, 25}, {223, 46}}, {{223, 46}, {120, 25}}, {{40, 40}, {10, 10}},
                             {{57, 46}, {107, 86}},  {{9, 9}, {9, 9}},       {{64, 8}, {16, 30}}};
    for (const auto &p : pairs) {
        const Size s = p[0];
        const Size d = p[1];
        // Smooth content keeps the 1/512 fraction steps small.
        Matrix src(matrix_alloc(s.w, s.h));
        for (int y = 0; y < s.h; ++y) {
            for (int x = 0; x < s.w; ++x) {
                src->rows[y][x] = static_cast<int32_t>(4096 + 3000 * std::sin(x * 0.21) * std::cos(y * 0.17));
            }
        }
        Matrix dst(matrix_create(d.w, d.h));
        matrix_resize(src.get(), dst.get());
        // The scale is kept in steps of 1/512. Example, 120 wide to 223 wide: kx =
        // floor(61440/223) = 275.
        const double ky = std::floor(s.h * 512.0 / d.h);
        const double kx = std::floor(s.w * 512.0 / d.w);
        auto position = [](double k, int i, int size) {
            // Samples at k/512 * (i - 0.5), clamped to the source. In the 120-to-223 case, column
            // 0 clamps to 0 and column 1 lands at 275/1024, about 0.27.
            const double p = std::max(0.0, k * (2 * i - 1) / 1024);
            return std::min(p, size - 1.0);
        };
        for (int i = 0; i < d.h; ++i) {
            for (int j = 0; j < d.w; ++j) {
                const double py = position(ky, i, s.h);
                const double px = position(kx, j, s.w);
                const int y0 = static_cast<int>(py), x0 = static_cast<int>(px);
                const int y1 = std::min(y0 + 1, s.h - 1), x1 = std::min(x0 + 1, s.w - 1);
                const double fy = py - y0, fx = px - x0;
                const double e = (at(src.get(), x0, y0) * (1 - fx) + at(src.get(), x1, y0) * fx) * (1 - fy) +
                                 (at(src.get(), x0, y1) * (1 - fx) + at(src.get(), x1, y1) * fx) * fy;
                // Allows 8 units for the fixed-point steps; the smooth sine content keeps
                // neighbouring values close.
                ASSERT_NEAR(dst->rows[i][j], e, 8)
                    << s.w << "x" << s.h << "->" << d.w << "x" << d.h << " at " << j << "," << i;
            }
        }
        // Row 0 of a shrink by two or more samples source row 0 (the index
        // before the first row is clamped).
        if (s.h >= 2 * d.h) {
            // For the first row the reference position is negative and clamps to 0 with no
            // fraction, so the value must equal source row 0 exactly.
            EXPECT_EQ(dst->rows[0][0], src->rows[0][0]);
        }
    }
}

TEST_F(MatrixTest, BilinearSamplingMatchesReference)
{
    const int w = 31, h = 17;
    Matrix a = randomMatrix(w, h, rng_), b = randomMatrix(w, h, rng_, -8192, 8192),
           c = randomMatrix(w, h, rng_);
    // Coordinates are 16.16 fixed point: the high bits give the cell, the low 16 bits give the
    // fraction. Valid values run from 0 up to, but not including, size*65536.
    std::uniform_int_distribution<int32_t> px(0, w * 65536 - 1), py(0, h * 65536 - 1);
    for (int k = 0; k < 2000; ++k) {
        const int32_t x16 = px(rng_), y16 = py(rng_);
        int32_t out[3] = {};
        ASSERT_EQ(bilinear_3int_value(out, a.get(), b.get(), c.get(), w, h, x16, y16), 1);
        const int x = x16 >> 16, y = y16 >> 16;
        const int x1 = std::min(x + 1, w - 1), y1 = std::min(y + 1, h - 1);
        const double fx = (x16 & 0xFFFF) / 65536.0, fy = (y16 & 0xFFFF) / 65536.0;
        const int_matrix *ms[3] = {a.get(), b.get(), c.get()};
        for (int m = 0; m < 3; ++m) {
            const double e = (at(ms[m], x, y) * (1 - fx) + at(ms[m], x1, y) * fx) * (1 - fy) +
                             (at(ms[m], x, y1) * (1 - fx) + at(ms[m], x1, y1) * fx) * fy;
            ASSERT_NEAR(out[m], e, 2.0);
        }
    }
    int32_t out[3] = {-1, -1, -1};
    // A coordinate at or past the far edge, or below zero, returns 0 and leaves out unchanged,
    // which is why out[0] still reads -1.
    EXPECT_EQ(bilinear_3int_value(out, a.get(), b.get(), c.get(), w, h, w * 65536, 0), 0);
    EXPECT_EQ(bilinear_3int_value(out, a.get(), b.get(), c.get(), w, h, 0, h * 65536), 0);
    EXPECT_EQ(bilinear_3int_value(out, a.get(), b.get(), c.get(), w, h, -1, 0), 0);
    EXPECT_EQ(out[0], -1);
    // Column w-1 with a fraction of 0.5: the right neighbour clamps onto the same column, so both
    // samples agree and the result is exact.
    ASSERT_EQ(bilinear_3int_value(out, a.get(), b.get(), c.get(), w, h, (w - 1) * 65536 + 32768, 5 * 65536),
              1);
    EXPECT_EQ(out[0], a->rows[5][w - 1]);
    EXPECT_EQ(out[1], b->rows[5][w - 1]);
    EXPECT_EQ(out[2], c->rows[5][w - 1]);

    int32_t v[3] = {9, 9, 9};
    // The position must lie within 0 to w-1 and 0 to h-1; outside it, 0 is returned and v keeps
    // its 9s.
    EXPECT_EQ(acquire_values_in_matrix(v, a.get(), b.get(), c.get(), w, 0), 0);
    EXPECT_EQ(acquire_values_in_matrix(v, a.get(), b.get(), c.get(), 0, -1), 0);
    EXPECT_EQ(v[0], 9);
    ASSERT_EQ(acquire_values_in_matrix(v, a.get(), b.get(), c.get(), w - 1, h - 1), 1);
    EXPECT_EQ(v[1], b->rows[h - 1][w - 1]);
}

TEST_F(MatrixTest, LayoutCopiesAndFlips)
{
    Matrix m = randomMatrix(6, 4, rng_);
    // One block: header, row pointers, contiguous data.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(m->rows),
              reinterpret_cast<uint8_t *>(m.get()) + sizeof(int_matrix));
    // The row pointers take four slots, and the data starts right after them.
    EXPECT_EQ(m->rows[0], reinterpret_cast<int32_t *>(m->rows + 4));
    // Row 3 begins 3*6 = 18 elements after row 0.
    EXPECT_EQ(m->rows[3], m->rows[0] + 18);

    Matrix part(matrix_create(3, 2));
    matrix_copy_partial(m.get(), 2, 1, part.get());
    // The part starts at column 2, row 1, so part[1][2] is m[1+1][2+2].
    EXPECT_EQ(part->rows[1][2], m->rows[2][4]);
    Matrix target(matrix_create(6, 4));
    matrix_paste(target.get(), 3, 2, part.get());
    // Pasting at column 3, row 2 puts part[1][2] at target[2+1][3+2]. Cells outside the paste stay
    // 0.
    EXPECT_EQ(target->rows[3][5], m->rows[2][4]);
    EXPECT_EQ(target->rows[1][5], 0);

    Matrix flipped(matrix_clone(m.get()));
    matrix_horizontal_flip(flipped.get());
    EXPECT_EQ(flipped->rows[1][0], m->rows[1][5]);
    matrix_vertical_flip(flipped.get());
    // The horizontal flip swaps columns 0 and 5, then the vertical flip swaps rows 0 and 3. So
    // cell (0,3) holds m's (5,0).
    EXPECT_EQ(flipped->rows[3][0], m->rows[0][5]);
    KSTestFailNthAlloc(1); // no temporary row: unchanged
    matrix_vertical_flip(flipped.get());
    EXPECT_EQ(flipped->rows[3][0], m->rows[0][5]);

    Matrix odd = randomMatrix(3, 5, rng_);
    Matrix oddRef(matrix_clone(odd.get()));
    matrix_vertical_flip(odd.get());
    // With an odd height of 5, the middle row 2 stays and row 0 swaps with row 4.
    EXPECT_EQ(odd->rows[2][1], oddRef->rows[2][1]);
    EXPECT_EQ(odd->rows[0][1], oddRef->rows[4][1]);

    // A position counts as in range only when 0 <= x < width and 0 <= y < height; (5,3) is the
    // last cell.
    EXPECT_EQ(matrix_in_range(m.get(), 5, 3), 1);
    EXPECT_EQ(matrix_in_range(m.get(), 6, 0), 0);
    EXPECT_EQ(matrix_in_range(m.get(), 0, -1), 0);

    Matrix copy(matrix_create(6, 4));
    matrix_copy(copy.get(), m.get());
    EXPECT_EQ(0, memcmp(copy->rows[0], m->rows[0], 24 * 4));

    void ***table = alloc_2d_ptr(5, 3);
    ASSERT_NE(table, nullptr);
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 5; ++col) {
            EXPECT_EQ(table[r][col], nullptr);
        }
    }
    table[2][4] = table;
    // There are three row pointers, then the cells: row 2, column 4 is 2*5 + 4 = 14 cells on.
    EXPECT_EQ(table[2] + 4, reinterpret_cast<void **>(table + 3) + 14);
    free_2d_ptr(table);

    EXPECT_EQ(matrix_alloc(-1, 2), nullptr);
    EXPECT_EQ(matrix_create(INT32_MAX, INT32_MAX), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(matrix_clone(m.get()), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(alloc_2d_ptr(2, 2), nullptr);
    matrix_free(nullptr);
}

} // namespace
