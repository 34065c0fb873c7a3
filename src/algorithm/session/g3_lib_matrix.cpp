#include "g3_lib_matrix.h"

#include "KernelSysLib.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr int32_t kOutOfMemory = -1000;

// 32-bit products and sums that wrap as the fixed-point formulas expect,
// without signed overflow.
inline int32_t mul32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t add32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

size_t elements(const int_matrix *m)
{
    return m->width > 0 && m->height > 0 ? static_cast<size_t>(m->width) * static_cast<size_t>(m->height) : 0;
}

// One block: header, height row pointers, width x height cells of cellSize.
void *makeBlock(size_t header, int32_t width, int32_t height, size_t cellSize, void ***rowsOut)
{
    if (width < 0 || height < 0) {
        return nullptr;
    }
    size_t cells = 0;
    size_t total = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &cells) ||
        __builtin_mul_overflow(cells, cellSize, &cells) ||
        __builtin_add_overflow(header + static_cast<size_t>(height) * sizeof(void *), cells, &total)) {
        return nullptr;
    }
    uint8_t *block = static_cast<uint8_t *>(KSCAlloc(1, total));
    if (block == nullptr) {
        return nullptr;
    }
    void **rows = reinterpret_cast<void **>(block + header);
    uint8_t *data = reinterpret_cast<uint8_t *>(rows + height);
    for (int32_t r = 0; r < height; ++r) {
        rows[r] = data + static_cast<size_t>(r) * static_cast<size_t>(width) * cellSize;
    }
    *rowsOut = rows;
    return block;
}

// Scharr sums at (r, c) from the given neighbour rows and columns, stored as
// s / 64 rounded half away from zero.
inline int32_t scharrRound(int64_t s)
{
    return static_cast<int32_t>((s + (s > 0 ? 1 : 0) + 31) >> 6);
}

inline void scharrAt(const int_matrix *src, int32_t r, int32_t up, int32_t down, int32_t c, int32_t left,
                     int32_t right, int32_t *gx, int32_t *gy)
{
    const int32_t *const S = src->rows[r];
    const int32_t *const U = src->rows[up];
    const int32_t *const D = src->rows[down];
    if (gx != nullptr) {
        const int64_t sx =
            10 * (int64_t{S[right]} - S[left]) + 3 * (int64_t{U[right]} + D[right] - U[left] - D[left]);
        *gx = scharrRound(sx);
    }
    if (gy != nullptr) {
        const int64_t sy =
            10 * (int64_t{D[c]} - U[c]) + 3 * (int64_t{D[left]} + D[right] - U[left] - U[right]);
        *gy = scharrRound(sy);
    }
}

// Mirror at distance 2, the edge included: -2 -> 1, -1 -> 0, n -> n-2,
// n+1 -> n-1 (as indices of the neighbour before/after).
inline int32_t before2(int32_t i)
{
    return i < 2 ? 1 - i : i - 2;
}
inline int32_t after2(int32_t i, int32_t n)
{
    return i < n - 2 ? i + 2 : (i == n - 2 ? n - 1 : n - 2);
}

// Running-sum window filter over (2 radius + 1)-square windows clipped to the
// matrix. Keeps a ring of the source rows in the window (so dst may be src)
// and one column sum per column; every element costs a constant number of
// additions whatever the radius. weighted: the 3x3 blur's centre weight.
int32_t windowFilter(const int_matrix *src, int_matrix *dst, int32_t radius, bool weighted)
{
    const int32_t W = src->width;
    const int32_t H = src->height;
    if (W <= 0 || H <= 0 || radius < 0) {
        return 0;
    }
    const int64_t span = 2 * int64_t{radius} + 1;
    const int32_t K = static_cast<int32_t>(std::min<int64_t>(span, H));
    const size_t rowBytes = static_cast<size_t>(W) * sizeof(int32_t);
    int32_t *ring = static_cast<int32_t *>(KSAlloc(static_cast<size_t>(K) * rowBytes));
    int64_t *sums = static_cast<int64_t *>(KSCAlloc(static_cast<size_t>(W), sizeof(int64_t)));
    if (ring == nullptr || sums == nullptr) {
        KSFree(ring);
        KSFree(sums);
        return kOutOfMemory;
    }
    auto slot = [ring, K, W](int32_t row) {
        return ring + static_cast<size_t>(row % K) * static_cast<size_t>(W);
    };

    int32_t entered = 0;
    for (int32_t y = 0; y < H; ++y) {
        // The row that leaves goes first: the entering row may take its slot.
        const int64_t leave = int64_t{y} - radius - 1;
        if (leave >= 0) {
            const int32_t *old = slot(static_cast<int32_t>(leave));
            for (int32_t x = 0; x < W; ++x) {
                sums[x] -= old[x];
            }
        }
        const int32_t last = static_cast<int32_t>(std::min<int64_t>(H - 1, int64_t{y} + radius));
        for (; entered <= last; ++entered) {
            int32_t *row = slot(entered);
            memcpy(row, src->rows[entered], rowBytes);
            for (int32_t x = 0; x < W; ++x) {
                sums[x] += row[x];
            }
        }
        const int32_t first = static_cast<int32_t>(std::max<int64_t>(0, int64_t{y} - radius));
        const int64_t rowsIn = last - first + 1;
        const int32_t *centre = slot(y);
        int32_t *out = dst->rows[y];

        int64_t S = 0;
        for (int32_t x = 0; x <= radius && x < W; ++x) {
            S += sums[x];
        }
        for (int32_t x = 0; x < W; ++x) {
            const int64_t c0 = std::max<int64_t>(0, int64_t{x} - radius);
            const int64_t c1 = std::min<int64_t>(W - 1, int64_t{x} + radius);
            const int64_t n = rowsIn * (c1 - c0 + 1);
            if (weighted && n == 9) {
                out[x] = static_cast<int32_t>((8 * S + 2 * int64_t{centre[x]} + 37) / 74);
            } else {
                out[x] = static_cast<int32_t>(S / n);
            }
            if (int64_t{x} + radius + 1 < W) {
                S += sums[x + radius + 1];
            }
            if (int64_t{x} - radius >= 0) {
                S -= sums[x - radius];
            }
        }
    }
    KSFree(ring);
    KSFree(sums);
    return 0;
}

// Runs f(x) for x in begin..end-1, in groups of four so the compiler can
// turn each group into one vector step.
template <typename F> inline void forEach4(int32_t begin, int32_t end, F f)
{
    int32_t x = begin;
    for (; x + 4 <= end; x += 4) {
        for (int32_t k = 0; k < 4; ++k) {
            f(x + k);
        }
    }
    for (; x < end; ++x) {
        f(x);
    }
}

// Row steps of the 3x3 blur, each element-wise; the restrict parameters
// let the compiler turn each group of four into one vector step.
void addRow(uint32_t *__restrict sums, const uint32_t *__restrict row, int32_t W)
{
    forEach4(0, W, [=](int32_t x) { sums[x] += row[x]; });
}

void subtractRow(uint32_t *__restrict sums, const uint32_t *__restrict row, int32_t W)
{
    forEach4(0, W, [=](int32_t x) { sums[x] -= row[x]; });
}

void replaceRow(uint32_t *__restrict sums, const uint32_t *__restrict in, const uint32_t *__restrict out,
                int32_t W)
{
    forEach4(0, W, [=](int32_t x) { sums[x] += in[x] - out[x]; });
}

// a / 74 truncated toward zero for any int32 a, as one double product:
// with the reciprocal rounded up, a multiple of 74 never falls below its
// quotient, and the product's error (below 2^-27) is far smaller than the
// 1/74 that separates any other quotient from the next integer.
const double kInverse74 = 0x1.bacf914c1bad1p-7; // 1/74 rounded up

// Three rows in the window: centre weight 10, neighbours 8; the border
// columns hold 6 cells.
__attribute__((noinline)) void blurMiddleRow(const uint32_t *__restrict s, const uint32_t *__restrict centre,
                                             int32_t *__restrict out, int32_t W)
{
    out[0] = static_cast<int32_t>(s[0] + s[1]) / 6;
    forEach4(1, W - 1, [=](int32_t x) {
        const int32_t a = static_cast<int32_t>(8u * (s[x - 1] + s[x] + s[x + 1]) + 2u * centre[x] + 37u);
        out[x] = static_cast<int32_t>(static_cast<double>(a) * kInverse74);
    });
    out[W - 1] = static_cast<int32_t>(s[W - 2] + s[W - 1]) / 6;
}

// First or last row: two rows in the window.
__attribute__((noinline)) void blurEdgeRow(const uint32_t *__restrict s, int32_t *__restrict out, int32_t W)
{
    out[0] = static_cast<int32_t>(s[0] + s[1]) / 4;
    forEach4(1, W - 1, [=](int32_t x) { out[x] = static_cast<int32_t>(s[x - 1] + s[x] + s[x + 1]) / 6; });
    out[W - 1] = static_cast<int32_t>(s[W - 2] + s[W - 1]) / 4;
}

// The 3x3 blur on matrices of at least 3 x 3: the same running column sums
// as windowFilter, kept in 32 bits (wrapping, as the fixed-point code does;
// exact for elements within +-2^24). Working in place it keeps the three
// source rows of the window in a ring; otherwise it reads the source rows.
int32_t quickBlur3(const int_matrix *src, int_matrix *dst)
{
    const int32_t W = src->width;
    const int32_t H = src->height;
    const bool inPlace = dst->rows[0] == src->rows[0];
    const size_t rowBytes = static_cast<size_t>(W) * sizeof(int32_t);
    uint32_t *ring = inPlace ? static_cast<uint32_t *>(KSAlloc(3 * rowBytes)) : nullptr;
    uint32_t *sums = static_cast<uint32_t *>(KSCAlloc(static_cast<size_t>(W), sizeof(uint32_t)));
    if ((inPlace && ring == nullptr) || sums == nullptr) {
        KSFree(ring);
        KSFree(sums);
        return kOutOfMemory;
    }
    // Source row r as the window sees it (the ring copy when in place).
    auto row = [=](int32_t r) {
        return inPlace ? ring + static_cast<size_t>(r % 3) * static_cast<size_t>(W)
                       : reinterpret_cast<const uint32_t *>(src->rows[r]);
    };
    auto enter = [=](int32_t r) {
        if (inPlace) {
            memcpy(ring + static_cast<size_t>(r % 3) * static_cast<size_t>(W), src->rows[r], rowBytes);
        }
    };
    enter(0);
    addRow(sums, row(0), W);
    for (int32_t y = 0; y < H; ++y) {
        // Row y + 1 enters and row y - 2 leaves; in place the entering row
        // takes the leaving row's slot, so the sums are updated first.
        if (y + 1 < H && y >= 2) {
            replaceRow(sums, reinterpret_cast<const uint32_t *>(src->rows[y + 1]), row(y - 2), W);
            enter(y + 1);
        } else if (y + 1 < H) {
            enter(y + 1);
            addRow(sums, row(y + 1), W);
        } else if (y >= 2) {
            subtractRow(sums, row(y - 2), W);
        }
        if (y > 0 && y < H - 1) {
            blurMiddleRow(sums, row(y), dst->rows[y], W);
        } else {
            blurEdgeRow(sums, dst->rows[y], W);
        }
    }
    KSFree(ring);
    KSFree(sums);
    return 0;
}

} // namespace

extern "C" {

int_matrix *matrix_alloc(int32_t width, int32_t height)
{
    void **rows = nullptr;
    int_matrix *m =
        static_cast<int_matrix *>(makeBlock(sizeof(int_matrix), width, height, sizeof(int32_t), &rows));
    if (m != nullptr) {
        m->width = width;
        m->height = height;
        m->rows = reinterpret_cast<int32_t **>(rows);
    }
    return m;
}

int_matrix *matrix_create(int32_t width, int32_t height)
{
    // The block comes cleared from KSCAlloc.
    return matrix_alloc(width, height);
}

void matrix_free(int_matrix *m)
{
    KSFree(m);
}

int_matrix *matrix_clone(const int_matrix *m)
{
    if (m == nullptr) {
        return nullptr;
    }
    int_matrix *copy = matrix_create(m->width, m->height);
    if (copy != nullptr) {
        matrix_copy(copy, m);
    }
    return copy;
}

void ***alloc_2d_ptr(int32_t width, int32_t height)
{
    void **rows = nullptr;
    if (makeBlock(0, width, height, sizeof(void *), &rows) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void ***>(rows);
}

void free_2d_ptr(void ***table)
{
    KSFree(table);
}

void matrix_copy(int_matrix *dst, const int_matrix *src)
{
    const size_t n = elements(src);
    if (n > 0) {
        memcpy(dst->rows[0], src->rows[0], n * sizeof(int32_t));
    }
}

void matrix_copy_partial(const int_matrix *src, int32_t x, int32_t y, int_matrix *dst)
{
    if (dst->width <= 0) {
        return;
    }
    for (int32_t i = 0; i < dst->height; ++i) {
        memcpy(dst->rows[i], src->rows[y + i] + x, static_cast<size_t>(dst->width) * sizeof(int32_t));
    }
}

void matrix_paste(int_matrix *dst, int32_t x, int32_t y, const int_matrix *src)
{
    if (src->width <= 0) {
        return;
    }
    for (int32_t i = 0; i < src->height; ++i) {
        memcpy(dst->rows[y + i] + x, src->rows[i], static_cast<size_t>(src->width) * sizeof(int32_t));
    }
}

void matrix_horizontal_flip(int_matrix *m)
{
    if (m->width <= 0) {
        return;
    }
    for (int32_t r = 0; r < m->height; ++r) {
        std::reverse(m->rows[r], m->rows[r] + m->width);
    }
}

void matrix_vertical_flip(int_matrix *m)
{
    if (m->width <= 0 || m->height < 2) {
        return;
    }
    const size_t bytes = static_cast<size_t>(m->width) * sizeof(int32_t);
    int32_t *tmp = static_cast<int32_t *>(KSAlloc(bytes));
    if (tmp == nullptr) {
        return;
    }
    for (int32_t r = 0; r < m->height / 2; ++r) {
        int32_t *a = m->rows[r];
        int32_t *b = m->rows[m->height - 1 - r];
        memcpy(tmp, a, bytes);
        memcpy(a, b, bytes);
        memcpy(b, tmp, bytes);
    }
    KSFree(tmp);
}

void matrix_fill_value(int_matrix *m, int32_t value)
{
    const size_t n = elements(m);
    if (n > 0) {
        std::fill(m->rows[0], m->rows[0] + n, value);
    }
}

int32_t matrix_in_range(const int_matrix *m, int32_t x, int32_t y)
{
    return x >= 0 && x < m->width && y >= 0 && y < m->height ? 1 : 0;
}

int32_t bilinear_3int_value(int32_t out[3], const int_matrix *a, const int_matrix *b, const int_matrix *c,
                            int32_t width, int32_t height, int32_t x16, int32_t y16)
{
    if (x16 < 0 || y16 < 0) {
        return 0;
    }
    const int32_t x = x16 >> 16;
    const int32_t y = y16 >> 16;
    if (x >= width || y >= height) {
        return 0;
    }
    const int32_t x1 = std::min(x + 1, width - 1);
    const int32_t y1 = std::min(y + 1, height - 1);
    const int32_t fx = x16 - (x << 16);
    const int32_t fy = y16 - (y << 16);
    const int32_t gx = 65536 - fx;
    const int32_t gy = 65536 - fy;
    const int_matrix *const ms[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        int32_t **M = ms[k]->rows;
        const int32_t top = add32(mul32(M[y][x], gx), mul32(M[y][x1], fx)) >> 16;
        const int32_t bottom = add32(mul32(M[y1][x], gx), mul32(M[y1][x1], fx)) >> 16;
        out[k] = add32(mul32(gy, top), mul32(fy, bottom)) >> 16;
    }
    return 1;
}

int32_t acquire_values_in_matrix(int32_t out[3], const int_matrix *a, const int_matrix *b,
                                 const int_matrix *c, int32_t column, int32_t row)
{
    if (column < 0 || row < 0 || column >= a->width || row >= a->height) {
        return 0;
    }
    out[0] = a->rows[row][column];
    out[1] = b->rows[row][column];
    out[2] = c->rows[row][column];
    return 1;
}

int32_t matrix_max(const int_matrix *m)
{
    const size_t n = elements(m);
    int32_t best = 0;
    for (size_t i = 0; i < n; ++i) {
        best = std::max(best, m->rows[0][i]);
    }
    return best;
}

int32_t matrix_min(const int_matrix *m)
{
    const size_t n = elements(m);
    int32_t best = 2147483647;
    for (size_t i = 0; i < n; ++i) {
        best = std::min(best, m->rows[0][i]);
    }
    return best;
}

void matrix_normalize(int_matrix *m)
{
    const int64_t hi = matrix_max(m);
    const int64_t lo = std::min(matrix_min(m), 8192);
    if (hi == lo) {
        return;
    }
    const int64_t f = 8388608 / (hi - lo);
    const size_t n = elements(m);
    for (size_t i = 0; i < n; ++i) {
        m->rows[0][i] = static_cast<int32_t>(((m->rows[0][i] - lo) * f + 512) >> 10);
    }
}

int32_t Div2E3(int32_t a)
{
    const int64_t v = a;
    return static_cast<int32_t>(v > 0 ? (v + 4) / 8 : (v - 4) / 8);
}

void matrix_scharr_row(const int_matrix *src, int32_t *gx_row, int32_t *gy_row, int32_t row)
{
    const int32_t W = src->width;
    const int32_t up = before2(row);
    const int32_t down = after2(row, src->height);
    for (int32_t c = 0; c < W; ++c) {
        scharrAt(src, row, up, down, c, before2(c), after2(c, W), gx_row != nullptr ? gx_row + c : nullptr,
                 gy_row != nullptr ? gy_row + c : nullptr);
    }
}

void matrix_scharr(const int_matrix *src, int_matrix *gx, int_matrix *gy)
{
    for (int32_t r = 0; r < src->height; ++r) {
        matrix_scharr_row(src, gx != nullptr ? gx->rows[r] : nullptr, gy != nullptr ? gy->rows[r] : nullptr,
                          r);
    }
}

void matrix_scharr_border(const int_matrix *src, int_matrix *gx, int_matrix *gy, int32_t margin)
{
    for (int32_t r = margin; r < src->height - margin; ++r) {
        for (int32_t c = margin; c < src->width - margin; ++c) {
            scharrAt(src, r, r - 2, r + 2, c, c - 2, c + 2, gx != nullptr ? &gx->rows[r][c] : nullptr,
                     gy != nullptr ? &gy->rows[r][c] : nullptr);
        }
    }
}

void matrix_sobel(const int_matrix *src, int_matrix *gx, int_matrix *gy)
{
    const int32_t W = src->width;
    const int32_t H = src->height;
    for (int32_t r = 0; r < H; ++r) {
        const int32_t *U = src->rows[std::max(r - 1, 0)];
        const int32_t *M = src->rows[r];
        const int32_t *D = src->rows[std::min(r + 1, H - 1)];
        for (int32_t c = 0; c < W; ++c) {
            const int32_t l = std::max(c - 1, 0);
            const int32_t rr = std::min(c + 1, W - 1);
            if (gx != nullptr) {
                const int64_t s =
                    int64_t{U[rr]} + D[rr] + 2 * int64_t{M[rr]} - U[l] - D[l] - 2 * int64_t{M[l]};
                gx->rows[r][c] = Div2E3(static_cast<int32_t>(s));
            }
            if (gy != nullptr) {
                const int64_t s =
                    int64_t{D[l]} + 2 * int64_t{D[c]} + D[rr] - U[l] - 2 * int64_t{U[c]} - U[rr];
                gy->rows[r][c] = Div2E3(static_cast<int32_t>(s));
            }
        }
    }
}

int32_t matrix_quick_blur(const int_matrix *src, int_matrix *dst)
{
    if (src->width >= 3 && src->height >= 3) {
        return quickBlur3(src, dst);
    }
    return windowFilter(src, dst, 1, true);
}

int32_t matrix_average(const int_matrix *src, int_matrix *dst, int32_t radius)
{
    return windowFilter(src, dst, radius, false);
}

void matrix_resize(const int_matrix *src, int_matrix *dst)
{
    const int64_t sw = src->width;
    const int64_t sh = src->height;
    const int64_t dw = dst->width;
    const int64_t dh = dst->height;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) {
        return;
    }
    const int64_t ky = sh * 512 / dh;
    const int64_t kx = sw * 512 / dw;
    // Source index and fraction (1/512) of destination index i. The first
    // position lies half a step before the source; where the step is two
    // pixels or more that is before index 0, which is clamped to 0.
    auto locate = [](int64_t k, int64_t i, int64_t size, int32_t *index, int32_t *frac) {
        const int64_t p = k * 256 * (2 * i - 1);
        int64_t idx = p / 262144;
        int64_t f = (p / 512) % 512;
        if (idx < 0) {
            idx = 0;
        }
        if (idx >= size - 1) {
            idx = size - 1;
            f = 0;
        }
        *index = static_cast<int32_t>(idx);
        *frac = static_cast<int32_t>(f);
    };
    for (int64_t i = 0; i < dh; ++i) {
        int32_t y0 = 0;
        int32_t fy = 0;
        locate(ky, i, sh, &y0, &fy);
        const int32_t *r0 = src->rows[y0];
        const int32_t *r1 = fy > 0 ? src->rows[y0 + 1] : r0;
        int32_t *out = dst->rows[i];
        const uint32_t uy = static_cast<uint32_t>(fy);
        for (int64_t j = 0; j < dw; ++j) {
            int32_t x0 = 0;
            int32_t fx = 0;
            locate(kx, j, sw, &x0, &fx);
            const uint32_t ux = static_cast<uint32_t>(fx);
            const uint32_t s00 = static_cast<uint32_t>(r0[x0]);
            uint32_t v = 0;
            if (fy > 0 && fx > 0) {
                const uint32_t s01 = static_cast<uint32_t>(r0[x0 + 1]);
                const uint32_t s10 = static_cast<uint32_t>(r1[x0]);
                const uint32_t s11 = static_cast<uint32_t>(r1[x0 + 1]);
                v = ((s00 * (512 - ux) + s01 * ux) * (512 - uy) + (s10 * (512 - ux) + s11 * ux) * uy +
                     131072) >>
                    18;
            } else if (fy > 0) {
                v = ((s00 * (512 - uy) + static_cast<uint32_t>(r1[x0]) * uy + 256) >> 9) & 0x3fff;
            } else if (fx > 0) {
                v = ((s00 * (512 - ux) + static_cast<uint32_t>(r0[x0 + 1]) * ux + 256) >> 9) & 0x3fff;
            } else {
                v = s00;
            }
            out[j] = static_cast<int32_t>(v);
        }
    }
}
}
