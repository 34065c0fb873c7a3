// Finger-image tests: the likeness score, the dark-area percentage and the
// ridge tests, with the intensity sums, Otsu threshold, bright clip, median
// and darkening dilation they use.
#include "ImageDetectFinger.h"

#include <string.h>

#include "IDImage.h"
#include "IDImageInternal.h"
#include "IDImageStats.h"
#include "KernelSysLib.h"

using idimg::area;
using idimg::WorkBuf;

namespace
{

// The shared argument check. Each caller returns its own neutral value when it fails.
bool badImage(const uint8_t *p, int32_t w, int32_t h)
{
    return p == nullptr || w < 1 || h < 1;
}

// Darkening dilation; false (image unchanged) when the counter map cannot be
// allocated.
bool dilate(uint8_t *p, int32_t w, int32_t h, int32_t threshold, int32_t amount)
{
    // g counts how far each pixel has been lowered. A hit from an untouched pixel adds 1, and a
    // hit from an already lowered pixel adds 2.
    WorkBuf<uint8_t> g(area(w, h));
    if (!g.ok()) {
        return false;
    }
    const uint8_t step = static_cast<uint8_t>(amount);
    // Visits every pixel except the last row and column, in row order. A pixel lowered earlier in
    // the pass can therefore spread on when its own turn comes.
    for (int32_t y = 0; y + 1 < h; ++y) {
        for (int32_t x = 0; x + 1 < w; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
            // A pixel spreads only while it is below threshold and its counter is under 2.
            // Darkening started by an untouched pixel therefore reaches at most two steps further.
            if (g[i] >= 2 || p[i] >= threshold) {
                continue;
            }
            const uint8_t rise = g[i] != 0 ? 2 : 1;
            const size_t next[2] = {i + static_cast<size_t>(w), i + 1}; // lower, then right
            for (size_t k : next) {
                // Only neighbours brighter than threshold are lowered.
                if (p[k] > threshold) {
                    p[k] = static_cast<uint8_t>(p[k] - step);
                    g[k] = static_cast<uint8_t>(g[k] + rise);
                }
            }
        }
    }
    return true;
}

// Median of nine by a compare-exchange network (19 exchanges).
uint8_t median9(uint8_t *v)
{
    auto cx = [v](int a, int b) {
        if (v[a] > v[b]) {
            const uint8_t t = v[a];
            v[a] = v[b];
            v[b] = t;
        }
    };
    // v is reordered in place. After the network, v[4] holds the median.
    cx(1, 2), cx(4, 5), cx(7, 8), cx(0, 1), cx(3, 4), cx(6, 7), cx(1, 2), cx(4, 5), cx(7, 8), cx(0, 3);
    cx(5, 8), cx(4, 7), cx(3, 6), cx(1, 4), cx(2, 5), cx(4, 7), cx(4, 2), cx(6, 4), cx(4, 2);
    return v[4];
}

} // namespace

extern "C" {

// Sums rows x cols bytes at the given stride. With a nonzero floor, a single pixel under floor
// makes the result 0. A null image also gives 0.
uint32_t IPcount_intensity(const uint8_t *p, int32_t stride, int32_t rows, int32_t cols, int32_t floor)
{
    uint32_t s = 0;
    for (int32_t r = 0; p != nullptr && r < rows; ++r) {
        const uint8_t *row = p + int64_t{r} * stride;
        for (int32_t c = 0; c < cols; ++c) {
            if (floor != 0 && row[c] < floor) {
                return 0;
            }
            s += row[c];
        }
    }
    return s;
}

// The integer mean rounds down. An empty area, or a pixel under floor, gives 0.
uint32_t IPcount_average_intensity(const uint8_t *p, int32_t stride, int32_t rows, int32_t cols,
                                   int32_t floor)
{
    if (rows < 1 || cols < 1) {
        return 0;
    }
    return IPcount_intensity(p, stride, rows, cols, floor) / static_cast<uint32_t>(int64_t{rows} * cols);
}

uint8_t IPotsu_info_all(const uint8_t *p, int32_t w, int32_t h, uint8_t *upper, uint8_t *lower,
                        int32_t excludeBright)
{
    uint64_t hist[256] = {0};
    uint64_t N = 0, S = 0;
    if (!badImage(p, w, h)) {
        const size_t n = area(w, h);
        for (size_t i = 0; i < n; ++i) {
            // With excludeBright, pixels at 240 and above stay out of the histogram and so out of
            // both class means.
            if (excludeBright != 0 && p[i] >= 240) {
                continue;
            }
            ++hist[p[i]];
        }
        for (int32_t i = 0; i < 256; ++i) {
            N += hist[i];
            S += hist[i] * static_cast<uint64_t>(i);
        }
    }
    uint64_t d = 0, e = 0, best = 0;
    int32_t level = 0;
    uint8_t up = 0, low = 0;
    for (int32_t i = 0; i < 256; ++i) {
        if (hist[i] == 0) {
            continue;
        }
        // Level i joins the lower class. d and e are that class's count and sum; r and u are the
        // upper class's.
        d += hist[i];
        e += hist[i] * static_cast<uint64_t>(i);
        const uint64_t r = N - d, u = S - e;
        // A split that leaves the upper class empty is skipped. An empty image or a single grey
        // level therefore returns level 0 with both means 0.
        if (d == 0 || r == 0) {
            continue;
        }
        // Unsigned 64-bit: wraps by definition and is compared unsigned.
        const uint64_t sep = e * e * r / d - 2 * e * u + u * u * d / r;
        // sep equals d * r * (e/d - u/r)^2, the between-class variance scaled by N. Strict > keeps
        // the first of tied levels. up and low are the two class means.
        if (sep > best) {
            best = sep;
            level = i;
            up = static_cast<uint8_t>(u / r);
            low = static_cast<uint8_t>(e / d);
        }
    }
    if (upper != nullptr) {
        *upper = up;
    }
    if (lower != nullptr) {
        *lower = low;
    }
    return static_cast<uint8_t>(level);
}

uint8_t IPotsu_info(const uint8_t *p, int32_t w, int32_t h, uint8_t *upper, uint8_t *lower)
{
    return IPotsu_info_all(p, w, h, upper, lower, 0);
}

uint8_t IPotsu_info_w(const uint8_t *p, int32_t w, int32_t h, uint8_t *upper, uint8_t *lower)
{
    return IPotsu_info_all(p, w, h, upper, lower, 1);
}

// The gap between the upper and lower class means, with bright pixels excluded. The upper mean is
// never below the lower, so the result lies in 0..255.
int32_t IPotsu_gap_w(const uint8_t *p, int32_t w, int32_t h)
{
    uint8_t up = 0, low = 0;
    IPotsu_info_w(p, w, h, &up, &low);
    return static_cast<uint8_t>(up - low);
}

void IPvrb2(uint8_t *p, int32_t w, int32_t h, int32_t c)
{
    if (badImage(p, w, h)) {
        return;
    }
    // Every pixel at or above 255 - c becomes white. c = 0 touches only 255, and c of 255 or more
    // whitens the whole image.
    const int32_t from = 255 - c;
    const size_t n = area(w, h);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= from) {
            p[i] = 255;
        }
    }
}

void IPvrb_foot3(uint8_t *p, int32_t w, int32_t h, int32_t d)
{
    if (badImage(p, w, h) || d < 1) {
        return;
    }
    const size_t n = area(w, h);
    int64_t hist[256] = {0};
    for (size_t i = 0; i < n; ++i) {
        ++hist[p[i]];
    }
    // Clips the brightest 1/d of the pixels. With 1000 pixels and d = 8, the scan stops at the
    // highest level with 125 or more pixels at or above it, and all of those become 255. With
    // fewer pixels than d, left starts at 0 and only level 255 is clipped, which changes nothing.
    int64_t left = static_cast<int64_t>(n) / d;
    for (int32_t level = 255; level >= 0; --level) {
        left -= hist[level];
        if (left <= 0) {
            IPvrb2(p, w, h, 255 - level);
            return;
        }
    }
    IPvrb2(p, w, h, 256);
}

long IPimage_medium_filter(uint8_t *p, int32_t w, int32_t h)
{
    if (badImage(p, w, h) || w < 3 || h < 3) {
        return 0;
    }
    // Filtered rows wait in a three-row ring and go back into the image once
    // no later row reads the unfiltered one.
    const size_t sw = static_cast<size_t>(w);
    WorkBuf<uint8_t> ring(3 * sw);
    if (!ring.ok()) {
        return 0;
    }
    // Row y-1 is written back at the end of step y, after its last read as row a. The first and
    // last rows and the two edge columns keep their values.
    for (int32_t y = 1; y + 1 < h; ++y) {
        uint8_t *out = ring.get() + static_cast<size_t>(y % 3) * sw;
        const uint8_t *a = p + (static_cast<size_t>(y) - 1) * sw, *b = a + sw, *c = b + sw;
        out[0] = b[0];
        out[w - 1] = b[w - 1];
        for (int32_t x = 1; x + 1 < w; ++x) {
            uint8_t v[9] = {a[x - 1], a[x], a[x + 1], b[x - 1], b[x], b[x + 1], c[x - 1], c[x], c[x + 1]};
            out[x] = median9(v);
        }
        if (y >= 2) {
            memcpy(p + (static_cast<size_t>(y) - 1) * sw, ring.get() + static_cast<size_t>((y - 1) % 3) * sw,
                   sw);
        }
    }
    const int32_t last = h - 2;
    // The last filtered row, h - 2, has no later step, so it is copied here. With h = 3 this is
    // the only write.
    memcpy(p + static_cast<size_t>(last) * sw, ring.get() + static_cast<size_t>(last % 3) * sw, sw);
    // Returns 0 in every case, including when the ring cannot be allocated and the image is left
    // as it was.
    return 0;
}

void fill_gray_part(uint8_t *p, int32_t w, int32_t h, int32_t below, int32_t amount)
{
    if (badImage(p, w, h)) {
        return;
    }
    // Both limits are taken modulo 256, so below = 300 acts as 44. Darkened values clamp at 0.
    const int32_t b = static_cast<uint8_t>(below), a = static_cast<uint8_t>(amount);
    const size_t n = area(w, h);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < b) {
            const int32_t v = p[i] - a;
            p[i] = static_cast<uint8_t>(v < 0 ? 0 : v);
        }
    }
}

void dilate_image(uint8_t *p, int32_t w, int32_t h, int32_t threshold, int32_t amount)
{
    if (!badImage(p, w, h)) {
        dilate(p, w, h, threshold, amount);
    }
}

// Returns 256 times the share of blocks that IDComputeBlockedBadArea does not count as bad, 0 for
// a mean of 245 or more, or an error code. Mode 1 leaves R in p, and modes 2 and 3 leave the block
// maps O and K, overwriting p.
int32_t IPis_fp_image_lite_core(uint8_t *p, int32_t w, int32_t h, int32_t *corners, int32_t *edges,
                                int32_t mode)
{
    // Below one 16 x 16 block the score would divide by zero blocks.
    if (p == nullptr || w < 16 || h < 16) {
        return ID_ERR_ARGUMENT;
    }
    const size_t n = area(w, h);
    IDImage *Q = IDAllocByteImage(w, h);
    IDImage *R = IDAllocByteImage(w, h);
    if (Q == nullptr || R == nullptr) {
        IDFreeImage(Q, h);
        IDFreeImage(R, h);
        return ID_ERR_COPY;
    }
    if (corners != nullptr) {
        *corners = 0;
    }
    if (edges != nullptr) {
        *edges = 0;
    }
    int32_t bw = 0, bh = 0;
    IDComputeBlockedImageSize(w, h, &bw, &bh);
    const int32_t a = static_cast<int32_t>(IPcount_average_intensity(p, w, h, w, 0));
    if (a >= 245) { // an almost white image
        IDFreeImage(Q, h);
        IDFreeImage(R, h);
        return 0;
    }
    // Places the four edge blocks about a third of the way in from each side of the block grid, at
    // block columns t + 1 and bw - t - 2.
    const int32_t t = (bw - 4) / 3;
    // Dark corner (m0..m3) and edge (e0..e3) blocks of the clipped image.
    const bool counting = (corners != nullptr || edges != nullptr) && w > 16 && h > 16;
    const bool edgeBlocks = edges != nullptr && bw > 3;
    int32_t m[8] = {0};
    int32_t T = 0;
    const int32_t mx[8] = {0, w - 17, w - 17, 0, 16 * t + 15, w - 16 * t - 33, w - 16 * t - 33, 16 * t + 15};
    const int32_t my[8] = {0, 0, h - 17, h - 17, 0, 0, h - 17, h - 17};
    if (corners != nullptr || edges != nullptr) {
        memcpy(Q[0], p, n);
        // The brightest eighth is clipped to white before the Otsu level is taken.
        IPvrb_foot3(Q[0], w, h, 8);
        uint8_t U = 0, L = 0;
        const int32_t th = IPotsu_info(Q[0], w, h, &U, &L);
        // T is pulled an eighth of the way from the upper mean toward the Otsu level, then raised
        // to at least 245. For example, U = 200 with level 120 gives 190, so T becomes 245.
        T = U - (U - th) / 8;
        T = T < 245 ? 245 : T;
        if (counting) {
            // Edge blocks are read only when edges is wanted and the grid is more than three
            // blocks wide.
            for (int i = 0; i < (edgeBlocks ? 8 : 4); ++i) {
                m[i] = IDCountCornerIntensity(Q[0] + int64_t{my[i]} * w + mx[i], w, 16);
            }
            for (int i = 0; i < 8; ++i) {
                if (corners != nullptr && i < 4 && m[i] < T) {
                    ++*corners;
                }
                if (edgeBlocks && m[i] < T) {
                    ++*edges;
                }
            }
        }
    }
    memcpy(Q[0], p, n);
    IDPuttyImage(w, h, Q);
    memcpy(R[0], Q[0], n);
    IDSmoothImage(w, h, R, 4);
    // In mode 1, p receives R as it stands after IDNormalizeImage, before R is puttied.
    IDNormalizeImage(w, h, Q, R, 64);
    if (mode == 1) {
        memcpy(p, R[0], n);
    }
    IDPuttyImage(w, h, R);
    IDImage *O = IDAllocByteImage(bw, bh);
    IDImage *K = IDAllocByteImage(bw, bh);
    if (O == nullptr || K == nullptr) {
        IDFreeImage(O, bh);
        IDFreeImage(K, bh);
        IDFreeImage(Q, h);
        IDFreeImage(R, h);
        return ID_ERR_COPY;
    }
    IDComputeBlockedOrientImage(w, h, R, bw, bh, O, K, 50);
    // B is the number of bad blocks out of bw * bh, found with 80 as the passed limit.
    const int32_t B = IDComputeBlockedBadArea(bw, bh, O, K, 80);
    if (mode == 2) {
        memcpy(p, O[0], area(bw, bh));
    } else if (mode == 3) {
        memcpy(p, K[0], area(bw, bh));
    }
    if (counting) {
        // A dark block not darker than the mean and without coherent ridges
        // is taken back.
        const int32_t kx[8] = {0, bw - 1, bw - 1, 0, t + 1, bw - t - 2, bw - t - 2, t + 1};
        const int32_t ky[8] = {0, 0, bh - 1, bh - 1, 0, 0, bh - 1, bh - 1};
        for (int i = 0; i < 8; ++i) {
            const bool back = a <= m[i] && m[i] < T && K[ky[i]][kx[i]] <= 79;
            if (corners != nullptr && i < 4 && back) {
                --*corners;
            }
            if (edgeBlocks && back) {
                --*edges;
            }
        }
    }
    IDFreeImage(O, bh);
    IDFreeImage(K, bh);
    IDFreeImage(Q, h);
    IDFreeImage(R, h);
    // Example: 40 blocks with 10 bad give 256 - 64 = 192.
    return 256 - B * 256 / (bw * bh);
}

// Returns -1 for a bad image, -3 when a buffer cannot be allocated, and -2 when the
// bright-excluded Otsu level is 0. Otherwise it returns the percent of pixels under that level
// after median filtering and darkening.
int32_t navi_count_percentage(const uint8_t *p, int32_t w, int32_t h, int32_t *gap)
{
    if (badImage(p, w, h)) {
        return -1;
    }
    const size_t n = area(w, h);
    WorkBuf<uint8_t> buf(n);
    if (!buf.ok()) {
        return -3;
    }
    memcpy(buf.get(), p, n);
    IPimage_medium_filter(buf.get(), w, h);
    if (gap != nullptr) {
        uint8_t up = 0, low = 0;
        IPotsu_info(buf.get(), w, h, &up, &low);
        *gap = up - low;
    }
    uint8_t U = 0, L = 0;
    const int32_t th = IPotsu_info_w(buf.get(), w, h, &U, &L);
    // Level 0 comes back when no split was found, for example when every pixel is at 240 or above.
    if (th == 0) {
        return -2;
    }
    // Every pixel below the upper mean U drops by U and so clamps to 0: with U = 180, a pixel at
    // 100 becomes 0.
    fill_gray_part(buf.get(), w, h, U, U);
    // Each dilation lowers neighbours brighter than U by U, which leaves them at least 1.
    if (!dilate(buf.get(), w, h, U, U) || !dilate(buf.get(), w, h, U, U)) {
        return -3;
    }
    int64_t dark = 0;
    for (size_t i = 0; i < n; ++i) {
        dark += buf[i] < th ? 1 : 0;
    }
    return static_cast<int32_t>(dark * 100 / static_cast<int64_t>(n));
}

void IPnavi_is_fp_image_percentage(const uint8_t *p, int32_t w, int32_t h, int32_t *out)
{
    if (out == nullptr) {
        return;
    }
    int32_t gap = 0;
    // A gap under 9 between the class means counts as too little contrast and gives 0, as does
    // every error.
    const int32_t pct = navi_count_percentage(p, w, h, &gap);
    *out = (pct < 0 || gap < 9) ? 0 : pct;
}

int32_t IPis_fp_image_raw(const uint8_t *p, int32_t w, int32_t h, int32_t n)
{
    if (badImage(p, w, h)) {
        return 0;
    }
    const int32_t g = IPotsu_gap_w(p, w, h);
    // The limits default to 18 and 27. A half-gap above 17 replaces them: gap 50 gives 25 and 37.
    int32_t e = 18, f = 27;
    if (g != 0 && g / 2 > 17) {
        e = g / 2;
        f = (3 * e) / 2;
    }
    // Rows 5, h/2 and h-5 and the columns at a quarter, a half and three quarters are each checked
    // at both limits. The results of the twelve calls are summed.
    const int32_t rows[3] = {5, h / 2, h - 5};
    const int32_t cols[3] = {w / 4, w / 2, (3 * w) / 4};
    int32_t passed = 0;
    const int32_t limits[2] = {e, f};
    for (int32_t limit : limits) {
        for (int i = 0; i < 3; ++i) {
            passed += IDCheckRowRidge(p, w, h, rows[i], n, limit);
        }
        for (int i = 0; i < 3; ++i) {
            passed += IDCheckColumnRidge(p, w, h, cols[i], n, limit);
        }
    }
    return passed;
}

int32_t IPis_fp_image_raw_info(const uint8_t *p, int32_t w, int32_t h, int32_t *pct)
{
    // pct receives navi_count_percentage's value, negative codes included.
    if (pct != nullptr) {
        *pct = navi_count_percentage(p, w, h, nullptr);
    }
    return IPis_fp_image_raw(p, w, h, 5);
}

} // extern "C"
