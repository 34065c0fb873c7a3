// Grey-level filters, normalisation, medians, resampling and geometry.
#include "img_util.h"
#include "img_util_internal.h"

#include "KernelSysLib.h"

#include <algorithm>
#include <cstring>

using img_util_internal::box_mean_pass;
using img_util_internal::clamp_radius;

namespace {

inline uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Pixel count in size_t, so large sizes do not overflow int32_t arithmetic.
inline size_t area(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

} // namespace

// ---------------------------------------------------------------- box filters

int32_t G3SmoothImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h, int32_t r)
{
    // An empty image is not an error; only a failed scratch allocation returns -1000.
    if (w <= 0 || h <= 0) {
        return 0;
    }
    // One int per column of scratch for box_mean_pass; the reader gives source pixels, the row
    // hook does nothing, and the writer stores each mean.
    int32_t *col = static_cast<int32_t *>(KSAlloc(sizeof(int32_t) * static_cast<uint64_t>(w)));
    if (col == nullptr) {
        return -1000;
    }
    box_mean_pass(
        w, h, clamp_radius(r, w, h), col, [src](int32_t j, int32_t x) { return int32_t{src[j][x]}; },
        [](int32_t) {}, [dst](int32_t y, int32_t x, int32_t v) { dst[y][x] = static_cast<uint8_t>(v); });
    KSFree(col);
    return 0;
}

int32_t G3GetVarImage(uint8_t **dst, uint8_t **src, uint8_t **mean, int32_t w, int32_t h, int32_t r, int32_t floor)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    int32_t *col = static_cast<int32_t *>(KSAlloc(sizeof(int32_t) * static_cast<uint64_t>(w)));
    if (col == nullptr) {
        return -1000;
    }
    // Each output is the box mean of the absolute difference between the mean image and the
    // source, raised to at least floor, so a flat area still gets a deviation of floor.
    box_mean_pass(
        w, h, clamp_radius(r, w, h), col,
        [src, mean](int32_t j, int32_t x) {
            const int32_t d = int32_t{mean[j][x]} - int32_t{src[j][x]};
            return d < 0 ? -d : d;
        },
        [](int32_t) {}, [dst, floor](int32_t y, int32_t x, int32_t v) { dst[y][x] = static_cast<uint8_t>(v < floor ? floor : v); });
    KSFree(col);
    return 0;
}

void G3NormalizeImage(uint8_t **img, uint8_t **mean, uint8_t **dev, int32_t w, int32_t h)
{
    // Maps each pixel's window from mean - dev to mean + dev, cut to 0..255, linearly onto 0..255:
    // mean 100, dev 20 and pixel 110 give (110 - 80) * 255 / 40 = 191; a zero deviation leaves the
    // pixel as it is.
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int32_t m = mean[y][x];
            const int32_t d = dev[y][x];
            const int32_t hi = std::min(m + d, 255);
            const int32_t lo = std::max(m - d, 0);
            if (hi == lo) {
                continue;
            }
            const int32_t p = img[y][x];
            if (p <= lo) {
                img[y][x] = 0;
            } else if (p >= hi) {
                img[y][x] = 255;
            } else {
                img[y][x] = static_cast<uint8_t>((p - lo) * 255 / (hi - lo));
            }
        }
    }
}

int32_t moving_normalize(uint8_t **img, int32_t w, int32_t h, int32_t mean_radius, int32_t dev_radius,
                         int32_t dev_floor)
{
    // Unlike the other filters here an empty image is an argument error, and rc stays -1000 when
    // either temporary image cannot be allocated.
    if (w < 1 || h < 1) {
        return -1002;
    }
    uint8_t **mean = G3AllocByteImage(w, h);
    uint8_t **dev = G3AllocByteImage(w, h);
    int32_t rc = -1000;
    if (mean != nullptr && dev != nullptr) {
        // Order matters: the deviation is measured from the smoothed mean, then both are used to
        // stretch img in place.
        rc = G3SmoothImage(mean, img, w, h, mean_radius);
        if (rc == 0) {
            rc = G3GetVarImage(dev, img, mean, w, h, dev_radius, dev_floor);
        }
        if (rc == 0) {
            G3NormalizeImage(img, mean, dev, w, h);
        }
    }
    G3FreeImage(dev);
    G3FreeImage(mean);
    return rc;
}

void G3MaxMinNorImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) {
        return;
    }
    // Treats the image as one contiguous run of w * h bytes starting at row 0.
    const size_t n = area(w, h);
    const uint8_t *s = src[0];
    uint8_t *d = dst[0];
    const auto mm = std::minmax_element(s, s + n);
    const int32_t mn = *mm.first;
    const int32_t mx = *mm.second;
    // A flat image has no range to stretch and is copied unchanged.
    if (mx == mn) {
        if (d != s) {
            memcpy(d, s, n);
        }
        return;
    }
    // g is the gain 255 / (max - min) in 1/1024 units: min 50 and max 200 give g = 1740, so 200
    // maps to (150 * 1740 + 512) / 1024 = 255 and 125 to 127.
    const int32_t g = 261120 / (mx - mn);
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<uint8_t>(((s[i] - mn) * g + 512) / 1024);
    }
}

void max_min_normalize(uint8_t **img, int32_t w, int32_t h) { G3MaxMinNorImage(img, img, w, h); }

int32_t block_avg(int32_t w, int32_t h, uint8_t **img, int32_t level, int32_t r)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    // Each output is the box mean of how far the pixel lies below level, with pixels above level
    // counting as 0.
    r = clamp_radius(r, w, h);
    // Copies of the source rows still inside the window: the output rows are
    // written back into the image while later rows still need the originals.
    const int32_t slots = std::min(h, 2 * r + 1);
    const size_t ringBytes = area(w, slots);
    // The column scratch follows the row ring in the same allocation, rounded up to a 4-byte
    // boundary: w = 10 with 5 slots gives 50 ring bytes and an offset of 52.
    const size_t colOffset = (ringBytes + 3) & ~static_cast<size_t>(3);
    uint8_t *block = static_cast<uint8_t *>(KSAlloc(colOffset + sizeof(int32_t) * static_cast<size_t>(w)));
    if (block == nullptr) {
        return -1000;
    }
    uint8_t *ring = block;
    int32_t *col = reinterpret_cast<int32_t *>(block + colOffset);
    // Row j lives in slot j mod slots; the row hook copies row j into its slot and the reader
    // takes pixels only from slots, never from img.
    auto slot = [ring, slots, w](int32_t j) { return ring + static_cast<size_t>(j % slots) * static_cast<size_t>(w); };
    box_mean_pass(
        w, h, r, col,
        [&slot, level](int32_t j, int32_t x) {
            const int32_t d = level - int32_t{slot(j)[x]};
            return d > 0 ? d : 0;
        },
        [&slot, img, w](int32_t j) { memcpy(slot(j), img[j], static_cast<size_t>(w)); },
        [img](int32_t y, int32_t x, int32_t v) { img[y][x] = static_cast<uint8_t>(v); });
    KSFree(block);
    return 0;
}

int32_t intensity_normalize(uint8_t **img, int32_t w, int32_t h, int32_t window)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    const size_t n = area(w, h);
    int64_t hist[256] = {};
    const uint8_t *p = img[0];
    for (size_t i = 0; i < n; ++i) {
        ++hist[p[i]];
    }
    // White level: the first level from the top at which more than an eighth
    // of the pixels lie at or above it.
    const int64_t eighth = static_cast<int64_t>(n) / 8;
    int32_t level = 255;
    int64_t acc = 0;
    for (int32_t v = 255; v >= 0; --v) {
        acc += hist[v];
        if (acc > eighth) {
            level = v;
            break;
        }
    }
    uint8_t **dark = G3AllocByteImage(w, h);
    if (dark == nullptr) {
        return -1000;
    }
    G3CopyByteImage(dark, img, w, h);
    // dark holds the local mean darkness below level over a window of radius window / 2; any
    // failure here is reported as -1000.
    if (block_avg(w, h, dark, level, window / 2) != 0) {
        G3FreeImage(dark);
        return -1000;
    }
    const uint8_t *d = dark[0];
    // deepest is the largest local darkness anywhere; each pixel's own darkness is scaled by
    // deepest / D, so faint regions are deepened to match the darkest one.
    const int32_t deepest = *std::max_element(d, d + n);
    uint8_t *q = img[0];
    for (size_t i = 0; i < n; ++i) {
        const int32_t D = d[i];
        const int32_t v = q[i];
        // Pixels with no local darkness, or at or above the white level, are set to level itself.
        if (D == 0 || v >= level) {
            q[i] = static_cast<uint8_t>(level);
        } else {
            // Level 200, pixel 150, D 25 and deepest 50 give 200 - 50 * 50 / 25 = 100; results
            // below 0 are held at 0.
            const int32_t out = level - (level - v) * deepest / D;
            q[i] = static_cast<uint8_t>(out <= 0 ? 0 : out);
        }
    }
    G3FreeImage(dark);
    return 0;
}

int32_t background_subtraction(uint8_t **img, int32_t w, int32_t h, int32_t window)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    uint8_t **mean = G3AllocByteImage(w, h);
    if (mean == nullptr) {
        return -1000;
    }
    if (G3SmoothImage(mean, img, w, h, window / 2) != 0) {
        G3FreeImage(mean);
        return -1000;
    }
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Local mean removed and mid-grey 128 added back, clamped: pixel 90 over a mean of 120
            // gives 98.
            img[y][x] = clamp_byte(int32_t{img[y][x]} - int32_t{mean[y][x]} + 128);
        }
    }
    G3FreeImage(mean);
    return 0;
}

// ---------------------------------------------------------------- medians

int PixelCmp(const void *a, const void *b)
{
    // Byte comparator for G3Qsort; the difference of two bytes always fits in int.
    return int{*static_cast<const uint8_t *>(a)} - int{*static_cast<const uint8_t *>(b)};
}

uint8_t QuickSelect(uint8_t *bytes, int32_t n, int32_t k)
{
    // Returns the k-th smallest byte; n must be at least 1, k at either end uses a minimum or
    // maximum scan, and otherwise the bytes are partially reordered so position k holds the
    // answer.
    if (n <= 1) {
        return bytes[0];
    }
    if (k <= 0) {
        return G3ByteMin(bytes, n);
    }
    if (k >= n - 1) {
        return G3ByteMax(bytes, n);
    }
    int32_t lo = 0;
    int32_t hi = n - 1;
    // Hoare partition around the value at k, then the range shrinks to the side still holding k
    // until it is a single slot.
    while (lo < hi) {
        const uint8_t pivot = bytes[k];
        int32_t i = lo;
        int32_t j = hi;
        do {
            while (bytes[i] < pivot) {
                ++i;
            }
            while (pivot < bytes[j]) {
                --j;
            }
            if (i <= j) {
                std::swap(bytes[i], bytes[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j < k) {
            lo = i;
        }
        if (k < i) {
            hi = j;
        }
    }
    return bytes[k];
}

int32_t medium_filter(uint8_t *block, int32_t w, int32_t h)
{
    if (w < 3 || h < 3) {
        return 0;
    }
    const size_t W = static_cast<size_t>(w);
    uint8_t *ring = static_cast<uint8_t *>(KSAlloc(3 * W));
    if (ring == nullptr) {
        return -1000;
    }
    // up / mid hold the unfiltered rows y - 1 and y; row y + 1 is still
    // unfiltered in the image, so each filtered row can go back at once.
    uint8_t *up = ring;
    uint8_t *mid = ring + W;
    uint8_t *out = ring + 2 * W;
    memcpy(up, block, W);
    memcpy(mid, block + W, W);
    for (int32_t y = 1; y < h - 1; ++y) {
        const uint8_t *down = block + static_cast<size_t>(y + 1) * W;
        // The first and last columns, like the first and last rows, keep their original values.
        out[0] = mid[0];
        out[w - 1] = mid[w - 1];
        for (int32_t x = 1; x < w - 1; ++x) {
            uint8_t v[9] = {up[x - 1], up[x], up[x + 1], mid[x - 1], mid[x], mid[x + 1], down[x - 1], down[x], down[x + 1]};
            // Median of the 3 by 3 neighbourhood: the fifth of nine values after nth_element.
            std::nth_element(v, v + 4, v + 9);
            out[x] = v[4];
        }
        memcpy(block + static_cast<size_t>(y) * W, out, W);
        // The old mid becomes up, and row y + 1 is copied into mid while still unfiltered; the
        // image row itself is overwritten on the next pass.
        std::swap(up, mid);
        memcpy(mid, down, W);
    }
    KSFree(ring);
    return 0;
}

int32_t G3MedianImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h, int32_t r)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    r = clamp_radius(r, w, h);
    const int32_t side = 2 * r + 1;
    // Window buffer sized for the largest window, which can be no bigger than the image itself.
    const size_t cap = std::min(static_cast<size_t>(side) * static_cast<size_t>(side), area(w, h));
    uint8_t *win = static_cast<uint8_t *>(KSAlloc(cap));
    if (win == nullptr) {
        return -1000;
    }
    for (int32_t y = 0; y < h; ++y) {
        const int32_t y0 = std::max(0, y - r);
        const int32_t y1 = std::min(h - 1, y + r);
        for (int32_t x = 0; x < w; ++x) {
            const int32_t x0 = std::max(0, x - r);
            const int32_t x1 = std::min(w - 1, x + r);
            // Windows are clipped at the edges, so n varies: with r = 1 a corner window holds 4
            // pixels and the median is the mean of the two middle ones.
            const int32_t cols = x1 - x0 + 1;
            int32_t n = 0;
            for (int32_t yy = y0; yy <= y1; ++yy) {
                memcpy(win + n, src[yy] + x0, static_cast<size_t>(cols));
                n += cols;
            }
            int32_t med;
            // Small windows are sorted; larger ones use QuickSelect, twice for even n, which works
            // because QuickSelect accepts the bytes in any order.
            if (n < 7) {
                G3Qsort(win, n, 1, PixelCmp);
                med = (n & 1) ? win[n / 2] : (win[n / 2 - 1] + win[n / 2]) / 2;
            } else if (n & 1) {
                med = QuickSelect(win, n, n / 2);
            } else {
                const int32_t a = QuickSelect(win, n, n / 2 - 1);
                const int32_t b = QuickSelect(win, n, n / 2);
                med = (a + b) / 2;
            }
            dst[y][x] = static_cast<uint8_t>(med);
        }
    }
    KSFree(win);
    return 0;
}

// ---------------------------------------------------------------- resampling

namespace {

// Source index and fraction (1/1024) of a target position, and clamping of
// positions before the image (reductions by 2 or more) to index 0.
inline void sample_position(int64_t pos, int32_t last, int32_t *index, int32_t *frac)
{
    // pos is in 1/2^20 source pixels; the index is pos / 2^20 and the fraction the next 10 bits,
    // both clamped so the last index has no fraction and no read goes past the edge.
    int64_t i = pos / (int64_t{1} << 20);
    int64_t f = (pos / 1024) % 1024;
    if (i < 0) {
        i = 0;
        f = 0;
    }
    if (i >= last) {
        i = last;
        f = 0;
    }
    *index = static_cast<int32_t>(i);
    *frac = static_cast<int32_t>(f);
}

} // namespace

uint8_t **resample_image(const uint8_t *src, int32_t w, int32_t h, int32_t nw, int32_t nh)
{
    if (src == nullptr || w <= 0 || h <= 0 || nw <= 0 || nh <= 0) {
        return nullptr;
    }
    uint8_t **out = G3AllocByteImage(nw, nh);
    if (out == nullptr) {
        return nullptr;
    }
    // sx and sy are source pixels per target pixel in 1/1024 units, and target j is placed at (j -
    // 1/2) steps: for 200 to 100 the step is 2048, so j = 1 reads source 1 and j = 0 is clamped to
    // 0.
    const int64_t sx = (int64_t{w} * 1024) / nw;
    const int64_t sy = (int64_t{h} * 1024) / nh;
    for (int32_t i = 0; i < nh; ++i) {
        int32_t yi = 0;
        int32_t fy = 0;
        sample_position(int64_t{i} * sy * 1024 - sy * 512, h - 1, &yi, &fy);
        const uint8_t *r0 = src + static_cast<size_t>(yi) * static_cast<size_t>(w);
        // The second row is used only when there is a vertical fraction, which the clamp in
        // sample_position keeps off the last row.
        const uint8_t *r1 = fy > 0 ? r0 + w : r0;
        for (int32_t j = 0; j < nw; ++j) {
            int32_t xi = 0;
            int32_t fx = 0;
            sample_position(int64_t{j} * sx * 1024 - sx * 512, w - 1, &xi, &fx);
            const int64_t a = r0[xi];
            int64_t v;
            // Bilinear mix with 1/1024 weights and rounding; only the needed neighbours are read,
            // a single pixel when both fractions are 0.
            if (fx <= 0) {
                v = fy <= 0 ? a : (a * 1024 * (1024 - fy) + int64_t{r1[xi]} * 1024 * fy + (1 << 19)) >> 20;
            } else {
                const int64_t b = r0[xi + 1];
                if (fy <= 0) {
                    v = ((1024 - fx) * a + fx * b + 512) >> 10;
                } else {
                    const int64_t c = r1[xi];
                    const int64_t d = r1[xi + 1];
                    v = (((1024 - fx) * a + fx * b) * (1024 - fy) + ((1024 - fx) * c + fx * d) * fy + (1 << 19)) >> 20;
                }
            }
            out[i][j] = static_cast<uint8_t>(v);
        }
    }
    return out;
}

// ---------------------------------------------------------------- 16-bit to bytes

namespace {

// Maps mn..mx linearly onto 0..255 over the inclusive rectangle x0..x1, y0..y1.
void stretch16(int16_t **src, uint8_t **dst, int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t mn, int32_t mx)
{
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) {
            // A flat range has no stretch: it maps to 0.
            dst[y][x] = mx == mn ? 0 : static_cast<uint8_t>((int32_t{src[y][x]} - mn) * 255 / (mx - mn));
        }
    }
}

} // namespace

void normalize(int16_t **src, int32_t w, int32_t h, uint8_t **dst)
{
    if (w <= 0 || h <= 0) {
        return;
    }
    const size_t n = area(w, h);
    const int16_t *s = src[0];
    // Scans all w * h values as one contiguous block for the range, then stretches the whole
    // image.
    int32_t mn = s[0];
    int32_t mx = 0;
    for (size_t i = 0; i < n; ++i) {
        mn = std::min<int32_t>(mn, s[i]);
        mx = std::max<int32_t>(mx, s[i]);
    }
    stretch16(src, dst, 0, w - 1, 0, h - 1, mn, mx);
}

void normalize_roi(int16_t **src, int32_t w, int32_t h, uint8_t **dst, const img_roi *roi)
{
    if (roi == nullptr) {
        return;
    }
    // The rectangle is kept inside the image.
    const int32_t x0 = std::max(0, roi->x_begin);
    const int32_t x1 = std::min(w - 1, roi->x_end);
    const int32_t y0 = std::max(0, roi->y_begin);
    const int32_t y1 = std::min(h - 1, roi->y_end);
    if (x1 < x0 || y1 < y0) {
        return;
    }
    // Only pixels inside the clipped rectangle are measured and written; the rest of dst is left
    // as it was.
    int32_t mn = 65535;
    int32_t mx = 0;
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) {
            mn = std::min<int32_t>(mn, src[y][x]);
            mx = std::max<int32_t>(mx, src[y][x]);
        }
    }
    stretch16(src, dst, x0, x1, y0, y1, mn, mx);
}

// ---------------------------------------------------------------- geometry

namespace {

int32_t copy_window(G3ByteImagePtr &img, int32_t w, int32_t left, int32_t top, int32_t nw, int32_t nh)
{
    uint8_t **out = G3AllocByteImage(nw, nh);
    if (out == nullptr) {
        return -1000;
    }
    for (int32_t i = 0; i < nh; ++i) {
        // Reads the source as one contiguous block with rows w bytes apart; the handle's reset
        // then replaces the old image with the copy.
        memcpy(out[i], img.get()[0] + static_cast<size_t>(top + i) * static_cast<size_t>(w) + static_cast<size_t>(left),
               static_cast<size_t>(nw));
    }
    img.reset(out);
    return 0;
}

} // namespace

int32_t crop_image_owned(G3ByteImagePtr &img, int32_t w, int32_t h, int32_t nw, int32_t nh)
{
    if (!img || nw < 1 || nh < 1 || nw > w || nh > h) {
        return -1002;
    }
    // The window is centred, rounding down: width 101 cropped to 50 starts at column 25.
    return copy_window(img, w, (w - nw) / 2, (h - nh) / 2, nw, nh);
}

int32_t clip_image_owned(G3ByteImagePtr &img, int32_t w, int32_t h, int32_t left, int32_t top, int32_t right,
                         int32_t bottom)
{
    if (!img || left < 0 || top < 0 || right < 0 || bottom < 0) {
        return -1002;
    }
    // Margins are taken off in 64 bits so large margins cannot overflow before the size check.
    const int64_t nw = int64_t{w} - left - right;
    const int64_t nh = int64_t{h} - top - bottom;
    if (nw <= 0 || nh <= 0) {
        return -1002;
    }
    return copy_window(img, w, left, top, static_cast<int32_t>(nw), static_cast<int32_t>(nh));
}

uint8_t **crop_image(uint8_t **img, int32_t w, int32_t h, int32_t nw, int32_t nh)
{
    // Takes ownership of img, so on success the old image has been replaced and only the crop is
    // returned.
    G3ByteImagePtr owned(img);
    if (crop_image_owned(owned, w, h, nw, nh) != 0) {
        return nullptr; // the input goes with the handle
    }
    return owned.release();
}

uint8_t **clip_image(uint8_t **img, int32_t w, int32_t h, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    G3ByteImagePtr owned(img);
    // The result code is ignored: on any error the handle still holds the input.
    clip_image_owned(owned, w, h, left, top, right, bottom);
    return owned.release(); // the new image, or the input unchanged
}

int32_t crop_central_image8_g3(uint8_t *buf, int32_t w, int32_t h, int32_t nw, int32_t nh)
{
    if (buf == nullptr || nw < 1 || nh < 1 || nw > w || nh > h) {
        return -1002;
    }
    // Crops in place inside one buffer: rows move up in order, and each destination starts no
    // later than its source since nw <= w, so memmove never copies over a row not yet read.
    const size_t oy = static_cast<size_t>((h - nh) / 2);
    const size_t ox = static_cast<size_t>((w - nw) / 2);
    for (size_t i = 0; i < static_cast<size_t>(nh); ++i) {
        memmove(buf + i * static_cast<size_t>(nw), buf + (oy + i) * static_cast<size_t>(w) + ox, static_cast<size_t>(nw));
    }
    return 0;
}

void FlipImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h, int32_t mode)
{
    if (w <= 0 || h <= 0) {
        return;
    }
    // Mode 1 mirrors each row, 2 reverses the row order, 3 reverses the whole contiguous buffer,
    // turning the image by 180 degrees; any other mode writes nothing.
    switch (mode) {
    case 1:
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                dst[y][x] = src[y][w - 1 - x];
            }
        }
        break;
    case 2:
        for (int32_t y = 0; y < h; ++y) {
            memcpy(dst[y], src[h - 1 - y], static_cast<size_t>(w));
        }
        break;
    case 3: {
        const size_t n = area(w, h);
        for (size_t k = 0; k < n; ++k) {
            dst[0][k] = src[0][n - 1 - k];
        }
        break;
    }
    default:
        break;
    }
}
