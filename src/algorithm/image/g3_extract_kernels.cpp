// Fixed-point kernels of feature extraction: scale conversions, Gaussian
// smoothing by index, 2-D correlation with border modes, the separable
// transposing pass and the dilated Scharr derivative.
#include "g3_extract.h"

#include "KernelSysLib.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include "g3_extract_tables.inc"
}

namespace
{

// The result codes the header documents: memory, an unusable argument or size, and a smoothing
// index outside its range.
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kBadRequest = -1002;
constexpr int32_t kBadSetting = -1889;

// First entry of kernel k in the 1-D and 2-D tables.
int32_t kernel1dStart(int32_t k)
{
    // Kernels are stored back to back, so the start of kernel k is the summed sizes of kernels
    // 0..k-1.
    int32_t at = 0;
    for (int32_t i = 0; i < k; ++i) {
        at += KSIZE[i];
    }
    return at;
}

int32_t kernel2dStart(int32_t k)
{
    // The same offset for the 2-D table, where kernel i takes KSIZE[i]² entries.
    int32_t at = 0;
    for (int32_t i = 0; i < k; ++i) {
        at += KSIZE[i] * KSIZE[i];
    }
    return at;
}

// S / 16384 rounded to nearest, halves away from zero.
inline int32_t round2e14(int64_t s)
{
    // Positive sums add half and shift; negative sums subtract half and divide, which truncates
    // toward zero, so halves go away from zero. For example, 8192 gives 1, -8192 gives -1, -8191
    // gives 0.
    return static_cast<int32_t>(s > 0 ? (s + 8192) >> 14 : (s - 8192) / 16384);
}

bool sameSize(const int_matrix *a, const int_matrix *b)
{
    return a->width == b->width && a->height == b->height;
}

bool borderFits(const int_matrix *src, int32_t bx, int32_t by, int32_t mode)
{
    if (src == nullptr || bx < 0 || by < 0 || src->width < 1 || src->height < 1) {
        return false;
    }
    // A mirrored border of by rows reads source row by, so mode 4 needs at least by + 1 rows, and
    // likewise for columns. The far edge reads row H-1-by, which the same bound keeps
    // non-negative.
    return mode != G3_BORDER_REFLECT101 || (src->width >= bx + 1 && src->height >= by + 1);
}

// Fills the border of dst (src pasted at (bx, by)) by repeating the edges.
void fillReplicate(const int_matrix *src, int_matrix *dst, int32_t bx, int32_t by)
{
    const int32_t W = src->width;
    const int32_t H = src->height;
    for (int32_t r = 0; r < dst->height; ++r) {
        // Rows above and below the source clamp to its first and last row. Columns are then padded
        // with the row's first and last element.
        const int32_t *s = src->rows[std::clamp(r - by, 0, H - 1)];
        int32_t *d = dst->rows[r];
        std::fill(d, d + bx, s[0]);
        memcpy(d + bx, s, sizeof(int32_t) * static_cast<size_t>(W));
        std::fill(d + bx + W, d + bx + W + bx, s[W - 1]);
    }
}

// Mirror without repeating the edge: row -1 reads row 1, row H reads H - 2.
// Piece by piece this equals the flipped bands and corners: top band = rows
// 1..by flipped, bottom = rows H-1-by..H-2 flipped, and likewise columns.
void fillReflect101(const int_matrix *src, int_matrix *dst, int32_t bx, int32_t by)
{
    const int32_t W = src->width;
    const int32_t H = src->height;
    const auto mirror = [](int32_t p, int32_t n) { return p < 0 ? -p : (p >= n ? 2 * (n - 1) - p : p); };
    for (int32_t r = 0; r < dst->height; ++r) {
        const int32_t *s = src->rows[mirror(r - by, H)];
        int32_t *d = dst->rows[r];
        for (int32_t c = 0; c < bx; ++c) {
            // Column -(bx - c) mirrors to bx - c, and column W + c mirrors to W - 2 - c. For
            // example, with W=5 and bx=2 the left border is s[2], s[1] and the right border is
            // s[3], s[2].
            d[c] = s[bx - c];
        }
        memcpy(d + bx, s, sizeof(int32_t) * static_cast<size_t>(W));
        for (int32_t c = 0; c < bx; ++c) {
            d[bx + W + c] = s[W - 2 - c];
        }
    }
}

} // namespace

extern "C" {

void normalize_to(int32_t *out, const uint8_t *in, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        // 2105376 / 65536 is about 32.125, so 255 maps to 8192. The largest product, 255 x 2105376
        // + 32768, still fits in 32 unsigned bits.
        out[i] = static_cast<int32_t>((in[i] * 2105376u + 32768u) >> 16);
    }
}

int_matrix *convert_to(uint8_t **img, int32_t width, int32_t height)
{
    if (img == nullptr) {
        return nullptr;
    }
    int_matrix *m = matrix_alloc(width, height);
    // rows[0] is filled as one contiguous width x height block. Nothing is converted for
    // non-positive sizes.
    if (m != nullptr && width > 0 && height > 0) {
        normalize_to(m->rows[0], img[0], width * height);
    }
    return m;
}

void reverse_to(const int_matrix *m, uint8_t *out)
{
    if (m == nullptr || m->width <= 0 || m->height <= 0) {
        return;
    }
    const int32_t *v = m->rows[0];
    const int64_t n = int64_t{m->width} * m->height;
    for (int64_t i = 0; i < n; ++i) {
        // 8192 x 2040 + 32768 shifted by 16 gives 255, so the scale of normalize_to maps back to
        // 0..255.
        out[i] = static_cast<uint8_t>((int64_t{v[i]} * 2040 + 32768) >> 16);
    }
}

int_matrix *matrix_copy_make_border(const int_matrix *src, int32_t bx, int32_t by, int32_t mode)
{
    if (!borderFits(src, bx, by, mode)) {
        return nullptr;
    }
    // The padded size is computed in 64 bits so that a border pushing a side past INT32_MAX is
    // refused instead of wrapping.
    const int64_t w = int64_t{src->width} + 2 * int64_t{bx};
    const int64_t h = int64_t{src->height} + 2 * int64_t{by};
    if (w > INT32_MAX || h > INT32_MAX) {
        return nullptr;
    }
    const bool filled = mode == G3_BORDER_REPLICATE || mode == G3_BORDER_REFLECT101;
    // An unsupported mode gets a zero border rather than unset elements.
    int_matrix *dst = filled ? matrix_alloc(static_cast<int32_t>(w), static_cast<int32_t>(h))
                             : matrix_create(static_cast<int32_t>(w), static_cast<int32_t>(h));
    if (dst == nullptr) {
        return nullptr;
    }
    if (mode == G3_BORDER_REPLICATE) {
        fillReplicate(src, dst, bx, by);
    } else if (mode == G3_BORDER_REFLECT101) {
        fillReflect101(src, dst, bx, by);
    } else {
        matrix_paste(dst, bx, by, src);
    }
    return dst;
}

int32_t matrix_convolution_2e14(const int_matrix *src, const int_matrix *kernel, int_matrix *dst,
                                int32_t mode)
{
    if (src == nullptr || kernel == nullptr || dst == nullptr || !sameSize(src, dst) || kernel->width < 1 ||
        kernel->height < 1) {
        return kBadRequest;
    }
    const int32_t kw = kernel->width;
    const int32_t kh = kernel->height;
    const int32_t hx = kw / 2;
    const int32_t hy = kh / 2;
    const int32_t W = src->width;
    const int32_t H = src->height;
    int_matrix *B = nullptr;
    int32_t r0 = 0, r1 = H, c0 = 0, c1 = W; // output rows and columns computed
    int32_t off = 0;                        // B row/column of the window's top-left, relative to output
    // Mode 8 filters an unpadded clone. Only rows hy..H-hy-1 and columns hx..W-hx-1 are written,
    // and the window starts hy rows and hx columns before the output pixel. Other dst elements
    // keep their values.
    if (mode == G3_BORDER_NONE) {
        B = matrix_clone(src);
        r0 = hy;
        r1 = H - hy;
        c0 = hx;
        c1 = W - hx;
        off = -1;
    } else {
        if (!borderFits(src, hx, hy, mode)) {
            return kBadRequest;
        }
        // In padded modes, the window of output (i, j) starts at (i, j) of B. With a 3 x 3 kernel,
        // output (0, 0) reads source rows and columns -1..1. Working on the copy B is what lets
        // dst be src.
        B = matrix_copy_make_border(src, hx, hy, mode);
    }
    if (B == nullptr) {
        return kOutOfMemory;
    }
    for (int32_t i = r0; i < r1; ++i) {
        const int32_t top = off < 0 ? i - hy : i;
        int32_t *out = dst->rows[i];
        for (int32_t j = c0; j < c1; ++j) {
            const int32_t left = off < 0 ? j - hx : j;
            int64_t S = 0;
            for (int32_t r = 0; r < kh; ++r) {
                const int32_t *b = B->rows[top + r] + left;
                const int32_t *k = kernel->rows[r];
                for (int32_t c = 0; c < kw; ++c) {
                    S += int64_t{b[c]} * k[c];
                }
            }
            out[j] = round2e14(S);
        }
    }
    matrix_free(B);
    return 0;
}

void matrix_normaize_2e14(int_matrix *m)
{
    if (m == nullptr || m->width <= 0 || m->height <= 0) {
        return;
    }
    int32_t *v = m->rows[0];
    const int64_t n = int64_t{m->width} * m->height;
    for (int64_t i = 0; i < n; ++i) {
        v[i] = round2e14(v[i]);
    }
}

int32_t kernel_idx_size(int32_t k)
{
    // The index table holds half left entries, k - 1 leading and k - 1 trailing positions, and
    // half right entries. For an odd k, 2 x half equals k & ~1, so k = 5 needs 2 + 4 + 4 + 2 = 12
    // entries.
    return 2 * k + (k & ~1) - 2;
}

void build_kernel_idx_v2(int32_t n, int32_t k, int32_t mode, int32_t *table)
{
    const int32_t half = k / 2;
    int32_t *t = table;
    // Example n=10, k=5, mode 0: the table is 0,0 | 0,1,2,3 | 6,7,8,9 | 9,9. Output j < half reads
    // table[j..j+k-1].
    for (int32_t p = -half; p <= -1; ++p) { // position p = -m reads m - 1
        *t++ = mode == 0 ? 0 : -p - 1;
    }
    for (int32_t p = 0; p <= k - 2; ++p) {
        *t++ = p;
    }
    for (int32_t p = n - k + 1; p <= n - 1; ++p) {
        *t++ = p;
    }
    for (int32_t m = 1; m <= half; ++m) { // position n - 1 + m reads n - m
        *t++ = mode == 0 ? n - 1 : n - m;
    }
}

int32_t convolution_symmetric_1D_separate_transpose(int32_t **src, int32_t W, int32_t H, int32_t **dst,
                                                    const int32_t *kernel, int32_t k, const int32_t *table)
{
    // W >= k keeps the left and right table blocks within the line. Output j goes to dst row j, so
    // dst must have W rows of at least H elements.
    if (k < 1 || (k & 1) == 0 || W < k) {
        return kBadRequest;
    }
    const int32_t half = k / 2;
    // right points at the trailing block: output W - half + m covers positions W-k+1+m .. W-1+m,
    // which are right[m .. m+k-1].
    const int32_t *right = table + half + k - 1; // window of output W - half + m starts at right[m]
    for (int32_t i = 0; i < H; ++i) {
        const int32_t *row = src[i];
        for (int32_t j = 0; j < half; ++j) {
            int64_t S = 0;
            for (int32_t t = 0; t < k; ++t) {
                S += int64_t{row[table[j + t]]} * kernel[t];
            }
            // The kernels sum to 32768, so a constant line keeps its value after the rounded
            // shift.
            dst[j][i] = static_cast<int32_t>((S + 16384) >> 15);
        }
        for (int32_t j = half; j < W - half; ++j) {
            const int32_t *p = row + j - half;
            int64_t S = 0;
            for (int32_t t = 0; t < k; ++t) {
                S += int64_t{p[t]} * kernel[t];
            }
            dst[j][i] = static_cast<int32_t>((S + 16384) >> 15);
        }
        for (int32_t m = 0; m < half; ++m) {
            int64_t S = 0;
            for (int32_t t = 0; t < k; ++t) {
                S += int64_t{row[right[m + t]]} * kernel[t];
            }
            dst[W - half + m][i] = static_cast<int32_t>((S + 16384) >> 15);
        }
    }
    return 0;
}

int32_t convolution_symmetric(int_matrix *m, const int32_t *kernel, int32_t k, int32_t mode)
{
    if (m == nullptr || kernel == nullptr || k < 1 || (k & 1) == 0 || m->width < k || m->height < k) {
        return kBadRequest;
    }
    const int32_t W = m->width;
    const int32_t H = m->height;
    // T has the transposed shape. The first pass filters m's rows into T's rows, and the second
    // filters T's rows, the original columns, back into m in the original orientation.
    int_matrix *T = matrix_alloc(H, W); // transposed shape
    auto *table =
        static_cast<int32_t *>(KSAlloc(sizeof(int32_t) * static_cast<uint64_t>(kernel_idx_size(k))));
    // Both buffers are checked before any pass runs, so m is left untouched on failure.
    if (T == nullptr || table == nullptr) {
        matrix_free(T);
        KSFree(table);
        return kOutOfMemory;
    }
    // The table size depends only on k, so one buffer serves both lines; it is rebuilt for the
    // column length H before the second pass. The pass results are not checked because the tests
    // above already guarantee an odd k and both sides at least k.
    build_kernel_idx_v2(W, k, mode, table);
    convolution_symmetric_1D_separate_transpose(m->rows, W, H, T->rows, kernel, k, table);
    build_kernel_idx_v2(H, k, mode, table);
    convolution_symmetric_1D_separate_transpose(T->rows, H, W, m->rows, kernel, k, table);
    KSFree(table);
    matrix_free(T);
    return 0;
}

int32_t gaussian_2D_convolution(const int_matrix *src, int_matrix *dst, int32_t index)
{
    if (index < G3_SMOOTH_INDEX_MIN || index > G3_SMOOTH_INDEX_MAX) {
        return kBadSetting;
    }
    // Index 10..20 selects kernel 0..10. For example, index 12 starts at KSIZE[0]² + KSIZE[1]² in
    // GAUSSIAN_TBL. The kernels sum to about 16384, so rounding by 2^14 keeps the 0..8192 scale.
    const int32_t k = index - G3_SMOOTH_INDEX_MIN;
    const int32_t n = KSIZE[k];
    int_matrix *K = matrix_alloc(n, n);
    if (K == nullptr) {
        return kOutOfMemory;
    }
    memcpy(K->rows[0], GAUSSIAN_TBL + kernel2dStart(k), sizeof(int32_t) * static_cast<size_t>(n * n));
    const int32_t rc = matrix_convolution_2e14(src, K, dst, G3_BORDER_REPLICATE);
    matrix_free(K);
    return rc;
}

int32_t gaussian_1D_convolution(int_matrix *m, int_matrix *unused, int32_t index)
{
    (void)unused;
    if (index < G3_SMOOTH_INDEX_MIN) {
        return kBadSetting;
    }
    // Indexes above 20 all use kernel 10. Mode 0 repeats the edge samples.
    const int32_t k = std::min(index - G3_SMOOTH_INDEX_MIN, 10);
    return convolution_symmetric(m, GAUSSIAN_1D_TBL_2E14 + kernel1dStart(k), KSIZE[k], 0);
}

int32_t compute_scharr_derivatives(const int_matrix *src, int_matrix *dst, int32_t x_order, int32_t y_order,
                                   int32_t s)
{
    // s is limited to 1..1024, and a side of at least s + 1 is the mirrored-border need of the 2s
    // + 1 tap kernels.
    if (src == nullptr || dst == nullptr || s < 1 || s > 1024 || (x_order != 0 && x_order != 1) ||
        (y_order != 0 && y_order != 1) || !sameSize(src, dst) || src->width < s + 1 || src->height < s + 1) {
        return kBadRequest;
    }
    const int32_t n = 2 * s + 1;
    int_matrix *horizontal = matrix_create(n, 1);
    int_matrix *vertical = matrix_create(1, n);
    int32_t rc = kOutOfMemory;
    if (horizontal != nullptr && vertical != nullptr) {
        // Both kernels keep their 2s + 1 taps contiguously (rows[0]).
        const auto fill = [s, n](int32_t order, int32_t *taps) {
            if (order == 0) {
                // Order 0 smooths with rounded 1536/s at both ends and 5120/s at the centre; the
                // taps in between stay zero from matrix_create. For example, s=1 gives 1536, 5120,
                // 1536 (3:10:3), and s=2 gives 768, 0, 2560, 0, 768.
                taps[0] = taps[n - 1] = (s / 2 + 1536) / s;
                taps[s] = (s / 2 + 5120) / s;
            } else {
                // Order 1 takes the sample s to the right minus the sample s to the left. ±16384
                // cancels the 2^14 rounding, so the result is that plain difference.
                taps[0] = -16384;
                taps[n - 1] = 16384;
            }
        };
        fill(x_order, horizontal->rows[0]);
        fill(y_order, vertical->rows[0]);
        // Rows are filtered first, then columns. The second call reads and writes dst, which the
        // working copy inside matrix_convolution_2e14 allows.
        rc = matrix_convolution_2e14(src, horizontal, dst, G3_BORDER_REFLECT101);
        if (rc == 0) {
            rc = matrix_convolution_2e14(dst, vertical, dst, G3_BORDER_REFLECT101);
        }
    }
    matrix_free(horizontal);
    matrix_free(vertical);
    return rc;
}

} // extern "C"
