// Coverage and quality measures: block-statistics and gradient-coherence
// coverage, block variance maps, the VDM spread, the bright-flat partial mask
// and the dark-flat share.
#include "img_util.h"

#include "KernelSysLib.h"

#include <algorithm>
#include <cstring>

namespace {

// Side of the square window behind every block statistic here; the block loops, the map sizes and
// mark_square all use it.
constexpr int32_t kBlock = 6;

// Pixel count formed in size_t, so w·h cannot overflow int32.
inline size_t area(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

// Sum and variance (truncated mean, truncated average of squares) of the
// 6 x 6 window with top-left (x, y).
inline void block_stats(const uint8_t *p, int32_t stride, int32_t x, int32_t y, int32_t *sum, int32_t *var)
{
    // The first pass sums the 36 pixels and the second squares deviations from the truncated mean.
    // Example: eighteen pixels at 0 and eighteen at 10 give sum 180, mean 5, each deviation 5,
    // variance 900/36 = 25. Rows are stride bytes apart, so p is a plain buffer, not a row-pointer
    // image.
    int32_t s = 0;
    for (int32_t dy = 0; dy < kBlock; ++dy) {
        const uint8_t *r = p + static_cast<size_t>(y + dy) * static_cast<size_t>(stride) + static_cast<size_t>(x);
        for (int32_t dx = 0; dx < kBlock; ++dx) {
            s += r[dx];
        }
    }
    const int32_t mean = s / 36;
    int32_t q = 0;
    for (int32_t dy = 0; dy < kBlock; ++dy) {
        const uint8_t *r = p + static_cast<size_t>(y + dy) * static_cast<size_t>(stride) + static_cast<size_t>(x);
        for (int32_t dx = 0; dx < kBlock; ++dx) {
            const int32_t d = r[dx] - mean;
            q += d * d;
        }
    }
    *sum = s;
    *var = q / 36;
}

// Visits the 6 x 6 blocks whose top-left corner lies before the last 6
// columns and rows, row by row: f(k, x, y) for the k-th.
template <class F> void for_each_block(int32_t w, int32_t h, F f)
{
    // k counts visited blocks in row order and indexes the per-block arrays. With w 20, x takes 0,
    // 6 and 12 (all below 14) but not 18.
    int32_t k = 0;
    for (int32_t y = 0; y < h - kBlock; y += kBlock) {
        for (int32_t x = 0; x < w - kBlock; x += kBlock) {
            f(k++, x, y);
        }
    }
}

// Population variance of n bytes around the truncated mean; n must be positive, which callers
// ensure by rejecting empty images. Example: bytes 0, 2, 4 give mean 2 and (4 + 0 + 4)/3 = 2.
int32_t variance_of(const uint8_t *p, size_t n)
{
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += p[i];
    }
    const int64_t mean = sum / static_cast<int64_t>(n);
    int64_t q = 0;
    for (size_t i = 0; i < n; ++i) {
        q += (p[i] - mean) * (p[i] - mean);
    }
    return static_cast<int32_t>(q / static_cast<int64_t>(n));
}

} // namespace

int32_t variations(uint8_t **img, int32_t w, int32_t h)
{
    // Empty images report 0 instead of reaching the division by n in variance_of; img[0] is read
    // as one contiguous w·h block.
    if (w <= 0 || h <= 0) {
        return 0;
    }
    return variance_of(img[0], area(w, h));
}

// Coverage on a 0..128 scale: a pixel counts as finger unless the 6×6 window around it is
// background. Block variances set the texture limit m, and the mean sum of textured blocks sets
// the level g that vetoes flat windows by mode. Returns -1002 for sides under 6, -1000 when the
// scratch arrays cannot be allocated, else 0.
int32_t count_percentage_bsd_opt2(uint8_t **img, int32_t w, int32_t h, uint8_t **mask, int32_t mode, int32_t scale,
                                  int32_t flag, int32_t *coverage)
{
    if (w < kBlock || h < kBlock) {
        return -1002;
    }
    const size_t n = area(w, h);
    *coverage = 0;
    // The mask starts all zero; only background pixels are set to 255 below.
    if (mask != nullptr) {
        memset(mask[0], 0, n);
    }
    const size_t blocks = static_cast<size_t>(w / kBlock) * static_cast<size_t>(h / kBlock);
    int32_t *bvar = static_cast<int32_t *>(KSCAlloc(blocks, sizeof(int32_t)));
    int32_t *bsum = static_cast<int32_t *>(KSCAlloc(blocks, sizeof(int32_t)));
    if (bvar == nullptr || bsum == nullptr) {
        KSFree(bvar);
        KSFree(bsum);
        return -1000;
    }
    const uint8_t *p = img[0];
    int32_t vmax = 0;
    for_each_block(w, h, [&](int32_t k, int32_t x, int32_t y) {
        block_stats(p, w, x, y, &bsum[k], &bvar[k]);
        vmax = std::max(vmax, bvar[k]);
    });
    // Texture limit: 15/128 of the largest block variance, at least 20. Example: vmax 1000 gives
    // 15000 >> 7 = 117.
    const int32_t m = std::max(20, (15 * vmax) >> 7);
    int64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        total += p[i];
    }
    // e is compared with a 36-pixel window sum, so Y > e means the window mean exceeds 27/36 = 3/4
    // of the image mean. Example: image mean 100 gives e 2700, met by windows averaging above 75.
    const int64_t e = (total / static_cast<int64_t>(n)) * 27;
    int64_t textured = 0;
    int64_t texturedSum = 0;
    for (size_t k = 0; k < blocks; ++k) {
        if (bvar[k] > m) {
            ++textured;
            texturedSum += bsum[k];
        }
    }
    int64_t g = 0;
    if (textured > 0) {
        const int64_t A = (texturedSum / textured) * 9 / 8;
        // g is 9/8 of the mean sum of textured blocks, scaled by scale/128 with rounding: scale
        // 128 keeps it, 64 halves it. With no textured block g stays 0.
        g = (A * scale + 64) / 128;
    }
    int64_t finger = 0;
    for (int32_t y = 0; y < h; ++y) {
        // The window's top-left is (x−2, y−2) clamped so the 6×6 window stays inside: pixel (0,0)
        // uses rows 0..5, and the last rows all use the window starting at h−6.
        const int32_t y0 = std::min(std::max(y - 2, 0), h - kBlock);
        for (int32_t x = 0; x < w; ++x) {
            const int32_t x0 = std::min(std::max(x - 2, 0), w - kBlock);
            int32_t Y = 0;
            int32_t V = 0;
            block_stats(p, w, x0, y0, &Y, &V);
            // Mode 0 vetoes windows darker than g, mode 1 brighter ones; any other mode never
            // vetoes.
            const bool veto = (mode == 0 && Y < g) || (mode == 1 && Y > g);
            // Background when nearly flat (variance at most 14) and, with flag set, brighter than
            // e; or when the variance is at most m and the window is not vetoed.
            const bool background = (V <= 14 && (flag == 0 || Y > e)) || (V <= m && !veto);
            if (background) {
                if (mask != nullptr) {
                    mask[y][x] = 255;
                }
            } else {
                // Coverage is finger·128/n: half the pixels as finger gives 64.
                ++finger;
            }
        }
    }
    *coverage = static_cast<int32_t>(finger * 128 / static_cast<int64_t>(n));
    KSFree(bvar);
    KSFree(bsum);
    return 0;
}

int32_t count_percentage_bsd_opt(uint8_t **img, int32_t w, int32_t h, uint8_t **mask, int32_t mode, int32_t scale,
                                 int32_t *coverage)
{
    // Flag 0 drops the e brightness test, so variance at most 14 alone makes background.
    return count_percentage_bsd_opt2(img, w, h, mask, mode, scale, 0, coverage);
}

int32_t count_percentage_bsd(uint8_t **img, int32_t w, int32_t h, uint8_t **mask, int32_t *coverage)
{
    // Mode 0 and scale 128 make g exactly 9/8 of the mean textured block sum.
    return count_percentage_bsd_opt2(img, w, h, mask, 0, 128, 0, coverage);
}

// Coverage from 12×12 gradient-coherence blocks: each block gets class 0, 1 or 2, the mean grey of
// the highest class present sets a brightness threshold, and smoothed pixels at or above it are
// masked as background. mask must be non-null. Returns -1002 for sides under 14, -1000 when the
// smoothed image cannot be allocated, or the smoothing error.
int32_t count_percentage(uint8_t **img, int32_t w, int32_t h, uint8_t **mask, int32_t *coverage)
{
    // At least 14 a side guarantees one block, since the first block at 1 needs 1 < h − 12.
    if (w < 14 || h < 14) {
        return -1002;
    }
    uint8_t **smooth = G3AllocByteImage(w, h);
    if (smooth == nullptr) {
        return -1000;
    }
    const int32_t V = variations(img, w, h);
    const size_t n = area(w, h);
    memset(mask[0], 0, n);
    // Energy threshold T = 66V + 2617 clamped to 4900..7056. Example: V 50 gives 5917; V 100 gives
    // 9217, capped to 7056.
    const int64_t T = std::min<int64_t>(7056, std::max<int64_t>(4900, int64_t{66} * V + 2617));

    int64_t count[3] = {0, 0, 0};
    int64_t meanSum[3] = {0, 0, 0};
    // Blocks start at 1 and end at most at h − 2, so every gradient's x ± 1 and y ± 1 neighbours
    // exist.
    for (int32_t y0 = 1; y0 < h - 12; y0 += 12) {
        for (int32_t x0 = 1; x0 < w - 12; x0 += 12) {
            int32_t gxx = 0;
            int32_t gyy = 0;
            int32_t gxy = 0;
            int32_t S = 0;
            for (int32_t y = y0; y < y0 + 12; ++y) {
                const uint8_t *r0 = img[y - 1];
                const uint8_t *r1 = img[y];
                const uint8_t *r2 = img[y + 1];
                for (int32_t x = x0; x < x0 + 12; ++x) {
                    // Differences across the neighbouring column (gx) or row (gy), each weighted
                    // 1-4-1.
                    const int32_t gx = (r0[x + 1] + 4 * r1[x + 1] + r2[x + 1]) - (r0[x - 1] + 4 * r1[x - 1] + r2[x - 1]);
                    const int32_t gy = (r2[x - 1] + 4 * r2[x] + r2[x + 1]) - (r0[x - 1] + 4 * r0[x] + r0[x + 1]);
                    gxx += gx * gx;
                    gyy += gy * gy;
                    gxy += gx * gy;
                    // S sums the 144 centre pixels for the block mean.
                    S += r1[x];
                }
            }
            // Energy and coherence in 64 bits: on full-contrast ridges
            // (t / 8 near 7 x 10^4) the squares no longer fit 32 bits.
            const int64_t t = gxx / 128 + gyy / 128;
            // u is a scaled square of the energy and the yardstick for the coherence test; u is
            // non-zero only once t/8 reaches 255 (t at least 2040), and blocks failing that or t >
            // T stay class 0.
            const int64_t u = ((t / 8) * (t / 8)) / 65025;
            int cls = 0;
            if (u != 0 && t > T) {
                const int64_t a = (gxy < 0 ? -int64_t{gxy} : int64_t{gxy}) >> 9;
                const int64_t dd = int64_t{gxx} - gyy;
                const int64_t b = (dd < 0 ? -dd : dd) >> 10;
                const int64_t c = a * a + b * b;
                // c grows with the anisotropy |gxy| and |gxx − gyy|: class 2 once c reaches
                // 25600·u, class 1 at 6400·u, a 2:1 step in the square-rooted measure.
                cls = c >= 25600 * u ? 2 : (c >= 6400 * u ? 1 : 0);
            }
            ++count[cls];
            meanSum[cls] += S / 144;
        }
    }
    // The most coherent class that has a block supplies the reference mean; if classes 1 and 2 are
    // empty, class 0 holds every block, so count[cls] is never 0.
    const int cls = count[2] > 0 ? 2 : (count[1] > 0 ? 1 : 0);
    const int64_t M = meanSum[cls] / count[cls];
    const int32_t rc = G3SmoothImage(smooth, img, w, h, 12);
    if (rc != 0) {
        G3FreeImage(smooth);
        return rc;
    }
    // Threshold halfway from M to white. Example: M 100 gives 100 + 155/2 = 177.
    const int64_t th = M + (255 - M) / 2;
    int64_t finger = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (smooth[y][x] >= th) {
                mask[y][x] = 255;
            } else {
                // When every block is class 0 the coverage is forced to 0, though the mask is
                // still drawn.
                ++finger;
            }
        }
    }
    *coverage = (count[1] + count[2] == 0) ? 0 : static_cast<int32_t>(finger * 128 / static_cast<int64_t>(n));
    G3FreeImage(smooth);
    return 0;
}

// One byte per visited 6×6 block holding its truncated variance capped at 255, stored in visiting
// order; the caller frees the map with KSFree. global_var, when given, receives the variance of
// all w·h bytes. Returns null for sides under 6 or failed allocation.
uint8_t *count_stddev_map(const uint8_t *block, int32_t w, int32_t h, int32_t *global_var, int32_t *map_w,
                          int32_t *map_h)
{
    if (w < kBlock || h < kBlock) {
        return nullptr;
    }
    const size_t entries = static_cast<size_t>(w / kBlock) * static_cast<size_t>(h / kBlock);
    uint8_t *map = static_cast<uint8_t *>(KSCAlloc(entries, 1));
    if (map == nullptr) {
        return nullptr;
    }
    for_each_block(w, h, [&](int32_t k, int32_t x, int32_t y) {
        int32_t s = 0;
        int32_t v = 0;
        block_stats(block, w, x, y, &s, &v);
        map[k] = static_cast<uint8_t>(std::min(v, 255));
    });
    *map_w = w / kBlock;
    *map_h = h / kBlock;
    if (global_var != nullptr) {
        *global_var = variance_of(block, area(w, h));
    }
    return map;
}

// Fills a size×size square with value; a square starting off the image or reaching the last row or
// column (x + size ≥ w) is skipped whole, not clipped.
void mark_square(uint8_t *buf, int32_t w, int32_t h, int32_t x, int32_t y, int32_t size, uint8_t value)
{
    if (x < 0 || y < 0 || size <= 0 || x + size >= w || y + size >= h) {
        return;
    }
    for (int32_t r = y; r < y + size; ++r) {
        memset(buf + static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(x), value,
               static_cast<size_t>(size));
    }
}

// Paints each map entry over its 6×6 block; the map sizes must equal w/6 and h/6 as
// count_stddev_map reports them, or nothing is drawn.
void draw_map_mask(uint8_t *mask, int32_t w, int32_t h, const uint8_t *map, int32_t map_w, int32_t map_h)
{
    if (map_w != w / kBlock || map_h != h / kBlock || h <= kBlock) {
        return;
    }
    for_each_block(w, h, [&](int32_t k, int32_t x, int32_t y) { mark_square(mask, w, h, x, y, kBlock, map[k]); });
}

// Spread of local texture: the image is smoothed with radius 1, scaled by 4 with wrap, turned into
// 6×6 block variances, and the variance of those map values goes to spread. mask, when given,
// receives the map drawn as blocks. Returns -1002 for sides under 6, -1000 on allocation or
// smoothing failure.
int32_t check_vdm_sbsd(const uint8_t *block, int32_t w, int32_t h, uint8_t *mask, int32_t *spread)
{
    if (w < kBlock || h < kBlock) {
        return -1002;
    }
    const size_t n = area(w, h);
    uint8_t **copy = G3AllocByteImage(w, h);
    uint8_t **smooth = G3AllocByteImage(w, h);
    int32_t rc = -1000;
    if (copy != nullptr && smooth != nullptr) {
        // The block is copied into a G3 image because G3SmoothImage takes row-pointer images.
        memcpy(copy[0], block, n);
        rc = G3SmoothImage(smooth, copy, w, h, 1);
    }
    G3FreeImage(copy);
    if (rc != 0) {
        G3FreeImage(smooth);
        return -1000;
    }
    // Times 4 keeping the low 8 bits: values of 64 and more wrap, as the
    // VDM grey conversion does.
    uint8_t *p = smooth[0];
    for (size_t i = 0; i < n; ++i) {
        // Example: 50 becomes 200, and 70 becomes 280 − 256 = 24.
        p[i] = static_cast<uint8_t>(p[i] * 4);
    }
    int32_t mw = 0;
    int32_t mh = 0;
    uint8_t *map = count_stddev_map(p, w, h, nullptr, &mw, &mh);
    if (map == nullptr) {
        G3FreeImage(smooth);
        return -1000;
    }
    const int32_t entries = mw * mh;
    int64_t sum = 0;
    for (int32_t k = 0; k < entries; ++k) {
        sum += map[k];
    }
    // entries is at least 1, since both sides are at least 6.
    const int64_t mean = sum / entries;
    int64_t q = 0;
    for (int32_t k = 0; k < entries; ++k) {
        q += (map[k] - mean) * (map[k] - mean);
    }
    if (mask != nullptr) {
        draw_map_mask(mask, w, h, map, mw, mh);
    }
    *spread = static_cast<int32_t>(q / entries);
    KSFree(map);
    G3FreeImage(smooth);
    return 0;
}

namespace {

// Local level and deviation images of src (mean or median by `median`);
// false when an image cannot be allocated (nothing allocated then).
struct LevelDev {
    uint8_t **level = nullptr;
    uint8_t **dev = nullptr;
    // Both images are released when the LevelDev leaves scope, so callers can return on failure
    // without freeing.
    ~LevelDev()
    {
        G3FreeImage(level);
        G3FreeImage(dev);
    }
    // level is the radius-r mean (G3SmoothImage) or median (G3MedianImage); dev comes from
    // G3GetVarImage against that level. Any failure gives -1000.
    int32_t make(uint8_t **src, int32_t w, int32_t h, int32_t r, bool median)
    {
        level = G3AllocByteImage(w, h);
        dev = G3AllocByteImage(w, h);
        if (level == nullptr || dev == nullptr) {
            return -1000;
        }
        const int32_t rc = median ? G3MedianImage(level, src, w, h, r) : G3SmoothImage(level, src, w, h, r);
        if (rc != 0) {
            return -1000;
        }
        return G3GetVarImage(dev, src, level, w, h, r, 0) != 0 ? -1000 : 0;
    }
};

// Pixels with level < dark and dev < limit, painted into mask when given.
int64_t count_dark_flat(const LevelDev &ld, uint8_t **mask, int32_t w, int32_t h, int32_t dark, int32_t limit)
{
    int64_t count = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (ld.level[y][x] < dark && ld.dev[y][x] < limit) {
                ++count;
                if (mask != nullptr) {
                    // Pixels outside the selection keep whatever the mask held.
                    mask[y][x] = 255;
                }
            }
        }
    }
    return count;
}

} // namespace

// Marks bright flat pixels: local mean at least min_mean and deviation below dev_limit. The mask
// is only written with 255 and never cleared, so earlier marks stay. Empty sizes return 0 without
// touching the mask.
int32_t get_partial_mask(uint8_t **mask, uint8_t **src, int32_t w, int32_t h, int32_t r, int32_t min_mean,
                         int32_t dev_limit)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    LevelDev ld;
    if (ld.make(src, w, h, r, false) != 0) {
        return -1000;
    }
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (ld.level[y][x] >= min_mean && ld.dev[y][x] < dev_limit) {
                mask[y][x] = 255;
            }
        }
    }
    return 0;
}

// Dark-flat share in percent of the image after G3MaxMinNorImage, plus bias, capped at 100. The
// dark limit is the smaller of dark and the Otsu threshold of the local-mean image. Example: 30%
// dark-flat pixels with bias 10 gives 40; with bias 80 the result is 100.
int32_t count_dark_percentage_bias(uint8_t **mask, uint8_t **src, int32_t w, int32_t h, int32_t r, int32_t dark,
                                   int32_t dev_limit, int32_t bias, uint32_t *share)
{
    if (w <= 0 || h <= 0) {
        return -1002;
    }
    uint8_t **stretched = G3AllocByteImage(w, h);
    if (stretched == nullptr) {
        return -1000;
    }
    G3MaxMinNorImage(stretched, src, w, h);
    LevelDev ld;
    const int32_t rc = ld.make(stretched, w, h, r, false);
    // stretched is only the input of make; level and dev are separate images, so it is freed at
    // once.
    G3FreeImage(stretched);
    if (rc != 0) {
        return -1000;
    }
    // Otsu reads ld.level[0] as one contiguous w·h block.
    const int32_t otsu = get_threshold_value_Otsu(ld.level[0], w * h);
    const int64_t count = count_dark_flat(ld, mask, w, h, std::min(dark, otsu), dev_limit);
    *share = static_cast<uint32_t>(std::min<int64_t>(100, bias + count * 100 / static_cast<int64_t>(area(w, h))));
    return 0;
}

// Same measure on src directly with median levels, no bias and no cap: the share is a truncated
// percentage.
int32_t count_dark_percentage(uint8_t **mask, uint8_t **src, int32_t w, int32_t h, int32_t r, int32_t dark,
                              int32_t dev_limit, uint8_t *share)
{
    if (w <= 0 || h <= 0) {
        return -1002;
    }
    LevelDev ld;
    if (ld.make(src, w, h, r, true) != 0) {
        return -1000;
    }
    const int32_t otsu = get_threshold_value_Otsu(ld.level[0], w * h);
    const int64_t count = count_dark_flat(ld, mask, w, h, std::min(dark, otsu), dev_limit);
    *share = static_cast<uint8_t>(count * 100 / static_cast<int64_t>(area(w, h)));
    return 0;
}
