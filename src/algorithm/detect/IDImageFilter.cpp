// ID image library: box means, local contrast normalisation, ridge
// orientation and coherence per block and per pixel, incoherent areas and
// smoothing along the ridges.
#include <string.h>

#include "IDImage.h"
#include "IDImageInternal.h"
#include "KernelSysLib.h"

using idimg::area;
using idimg::window_sums;
using idimg::WorkBuf;

namespace
{

// Rejects a null record or a width or height of zero or less; the public entry points that call it
// then return with nothing written.
bool valid(int32_t w, int32_t h, IDImage *img)
{
    return img != nullptr && w > 0 && h > 0;
}

// Clipped box mean of img written back in place; `full` turns the sum of a
// full window into the result (nullptr: plain division).
// False (img unchanged) when memory is out.
template <typename Full> bool box_mean(int32_t w, int32_t h, IDImage *img, int32_t r, Full full)
{
    // The window sums read pixels as rows enter and leave the window, so they must come from this
    // untouched copy while img is overwritten row by row.
    WorkBuf<uint8_t> copy(area(w, h));
    if (!copy.ok()) {
        return false;
    }
    memcpy(copy.get(), img[0], area(w, h));
    const uint8_t *src = copy.get();
    // Only interior pixels see the full (2r+1)^2 window; a clipped border window divides by its
    // own pixel count, e.g. r = 1 covers 9 pixels inside, 6 on an edge and 4 at a corner.
    const int64_t fullCount = int64_t{2 * r + 1} * (2 * r + 1);
    // The column totals are taken before the first pixel is written.
    return window_sums(
        w, h, r, [&](int32_t x, int32_t y) { return int64_t{src[area(w, y) + x]}; },
        [&](int32_t x, int32_t y, int64_t s, int64_t n) {
            // n == fullCount picks the full-window rule; for r = 1 a corner pixel whose four
            // covered pixels sum to 400 becomes 100.
            img[y][x] = static_cast<uint8_t>(n == fullCount ? full(s, n) : s / n);
        });
}

// Three-by-three mean; a window of nine 255s sums to 2295 and comes out as 286 + 2 - 35 = 253,
// while clipped border windows use exact division.
bool putty(int32_t w, int32_t h, IDImage *img)
{
    // s / 9 by shifts: within 3 below and 1 above the exact quotient.
    return box_mean(w, h, img, 1, [](int64_t s, int64_t) { return (s >> 3) + (s >> 10) - (s >> 6); });
}

bool smooth(int32_t w, int32_t h, IDImage *img, int32_t r)
{
    // A radius of zero or less is reported as success with img unchanged, since the || skips
    // box_mean entirely.
    return r <= 0 || box_mean(w, h, img, r, [](int64_t s, int64_t n) { return s / n; });
}

// Local mean absolute deviation |mean - src| over the clipped window and the
// stretch bounds of one pixel.
struct Stretch {
    // lo and hi bound the local grey window [mean - deviation, mean + deviation], clamped to
    // 0..255.
    int32_t lo, hi;
};

// u is the local mean and t the deviation; e.g. u = 200, t = 80 gives lo = 120 and hi = 255.
Stretch bounds(int32_t u, int32_t t)
{
    Stretch b;
    b.lo = t > u ? 0 : u - t;
    b.hi = u + t > 255 ? 255 : u + t;
    return b;
}

// Linear stretch of lo..hi onto 0..255 with values outside clipped; callers only reach it with hi
// > lo, so the divisor is never zero. Example: v = 180 with lo = 120, hi = 255 gives 60 * 255 /
// 135 = 113.
int32_t stretched(int32_t v, Stretch b)
{
    if (v <= b.lo) {
        return 0;
    }
    if (v >= b.hi) {
        return 255;
    }
    return (v - b.lo) * 255 / (b.hi - b.lo);
}

// t per pixel into dev (w x h bytes). False when memory is out.
bool mean_deviation(int32_t w, int32_t h, IDImage *src, IDImage *mean, int32_t r, uint8_t *dev)
{
    // The deviation is the windowed mean of |mean - src| per pixel, divided by the clipped pixel
    // count at borders, so it stays within 0..255.
    WorkBuf<uint8_t> diff(area(w, h));
    if (!diff.ok()) {
        return false;
    }
    const size_t n = area(w, h);
    for (size_t i = 0; i < n; ++i) {
        const int32_t d = int32_t{mean[0][i]} - src[0][i];
        diff[i] = static_cast<uint8_t>(d < 0 ? -d : d);
    }
    const uint8_t *dp = diff.get();
    // A negative r is treated as 0, making the deviation each pixel's own |mean - src|.
    return window_sums(
        w, h, r < 0 ? 0 : r, [&](int32_t x, int32_t y) { return int64_t{dp[area(w, y) + x]}; },
        [&](int32_t x, int32_t y, int64_t s, int64_t cnt) {
            dev[area(w, y) + x] = static_cast<uint8_t>(s / cnt);
        });
}

} // namespace

void IDPuttyImage(int32_t w, int32_t h, IDImage *img)
{
    if (valid(w, h, img)) {
        putty(w, h, img);
    }
}

void IDSmoothImage(int32_t w, int32_t h, IDImage *img, int32_t r)
{
    if (valid(w, h, img)) {
        smooth(w, h, img, r);
    }
}

// mean holds the caller's local mean on entry and is overwritten with the stretched image; when an
// allocation fails it is left holding the mean.
void IDNormalizeImage(int32_t w, int32_t h, IDImage *src, IDImage *mean, int32_t r)
{
    if (!valid(w, h, src) || mean == nullptr) {
        return;
    }
    // All deviations are taken from the untouched mean before the loop below overwrites it; each
    // pixel then reads its own mean just before replacing it.
    WorkBuf<uint8_t> dev(area(w, h));
    if (!dev.ok() || !mean_deviation(w, h, src, mean, r, dev.get())) {
        return;
    }
    const size_t n = area(w, h);
    for (size_t i = 0; i < n; ++i) {
        const Stretch b = bounds(mean[0][i], dev[i]);
        const int32_t v = src[0][i];
        // lo == hi only when the deviation is 0; the pixel then keeps its source grey.
        mean[0][i] = static_cast<uint8_t>(b.lo == b.hi ? v : stretched(v, b));
    }
}

namespace
{

// False (nothing written) when memory is out.
bool normalize2(int32_t w, int32_t h, IDImage *src, IDImage *mean, int32_t r, int32_t minRange,
                IDImage *range)
{
    // Same stretch as IDNormalizeImage, except that pixels whose spread is at most minRange count
    // as flat and are refilled afterwards from contrasted pixels of similar grey.
    const size_t n = area(w, h);
    // flat starts zeroed and marks the flat pixels for the second pass.
    WorkBuf<uint8_t> flat(n);
    if (!flat.ok()) {
        return false;
    }
    WorkBuf<uint8_t> dev(n);
    if (!dev.ok() || !mean_deviation(w, h, src, mean, r, dev.get())) {
        return false;
    }
    // 64 bins by source grey / 4 (greys 128..131 share bin 32), each collecting the stretched
    // values of contrasted pixels.
    int64_t binSum[64] = {0};
    int64_t binCount[64] = {0};
    int64_t flatSum = 0;
    int64_t flatCount = 0;
    // Only the low byte of minRange counts, compared against a spread of 0..255.
    const uint8_t minR = static_cast<uint8_t>(minRange);
    for (size_t i = 0; i < n; ++i) {
        const Stretch b = bounds(mean[0][i], dev[i]);
        const uint8_t spread = static_cast<uint8_t>(b.hi - b.lo);
        const int32_t v = src[0][i];
        // range receives every pixel's spread hi - lo, flat or not.
        range[0][i] = spread;
        if (spread > minR) {
            const int32_t f = stretched(v, b);
            mean[0][i] = static_cast<uint8_t>(f);
            binSum[v / 4] += f;
            ++binCount[v / 4];
        } else {
            mean[0][i] = static_cast<uint8_t>(v);
            flat[i] = 1;
            flatSum += v;
            ++flatCount;
        }
    }
    // A bin with a single entry already holds its value; empty bins stay 0 and are never read.
    for (int i = 0; i < 64; ++i) {
        if (binCount[i] > 1) {
            binSum[i] /= binCount[i];
        }
    }
    // flatSum becomes the mean source grey of the flat pixels, the fallback for a bin that no
    // contrasted pixel reached.
    if (flatCount > 1) {
        flatSum /= flatCount;
    }
    // Example: a flat pixel of grey 130 takes the mean stretched value of contrasted pixels with
    // greys 128..131, or flatSum when there were none.
    for (size_t i = 0; i < n; ++i) {
        if (flat[i] != 0) {
            const int32_t bin = src[0][i] / 4;
            mean[0][i] = static_cast<uint8_t>(binCount[bin] > 0 ? binSum[bin] : flatSum);
        }
    }
    return true;
}

} // namespace

void IDNormalizeImage2(int32_t w, int32_t h, IDImage *src, IDImage *mean, int32_t r, int32_t minRange,
                       IDImage *range)
{
    if (valid(w, h, src) && mean != nullptr && range != nullptr) {
        normalize2(w, h, src, mean, r, minRange, range);
    }
}

// In place: 3 x 3 putty into first, a radius-3 box mean of that into second, then normalize2 with
// deviation radius 4 and minimum spread 3 writes the result into second (third takes the spreads,
// unused here) before it is copied back.
void _Normalize_image(uint8_t *buf, int32_t w, int32_t h)
{
    if (buf == nullptr || w <= 0 || h <= 0) {
        return;
    }
    IDImage *first = IDAllocByteImage(w, h);
    IDImage *second = IDAllocByteImage(w, h);
    IDImage *third = IDAllocByteImage(w, h);
    // Any step that cannot allocate leaves buf as it was, rather than
    // handing back a partly normalised image.
    if (first != nullptr && second != nullptr && third != nullptr) {
        const size_t n = area(w, h);
        memcpy(first[0], buf, n);
        if (putty(w, h, first)) {
            // second is copied only after the putty so the local mean comes from the puttied
            // image, which is also normalize2's source.
            memcpy(second[0], first[0], n);
            if (smooth(w, h, second, 3) && normalize2(w, h, first, second, 4, 3, third)) {
                memcpy(buf, second[0], n);
            }
        }
    }
    // IDFreeImage accepts null, so all three are released whichever allocation failed.
    IDFreeImage(third, h);
    IDFreeImage(second, h);
    IDFreeImage(first, h);
}

// ---------------------------------------------------------------- orientation rule

uint8_t IDOrientCode(int64_t u, int64_t v)
{
    // Zero U: a positive V gives 90 and any other V, including V = 0 for a flat area, gives 30.
    if (u == 0) {
        return v > 0 ? 90 : 30;
    }
    const int64_t a = u < 0 ? -u : u;
    const int64_t c = v < 0 ? -v : v;
    int32_t o;
    // The table is indexed by 128 times the smaller magnitude over the larger, rounded, so the
    // index always lies in 0..128 (equal magnitudes give 128); the +8 and >> 4 round the table
    // value down to code steps.
    if (a < c) {
        o = (488 - ATAN128X8_IDisfp[(128 * a + c / 2) / c]) >> 4;
    } else {
        o = (ATAN128X8_IDisfp[(128 * c + a / 2) / a] + 8) >> 4;
    }
    // U > 0 centres the code on 60 with V's sign choosing the side; for U < 0 a negative V gives o
    // and any other V gives 120 - o, where o == 0 maps to 0 so the code stays in 0..119.
    if (u > 0) {
        return static_cast<uint8_t>(v >= 0 ? 60 + o : 60 - o);
    }
    if (v < 0) {
        return static_cast<uint8_t>(o);
    }
    return static_cast<uint8_t>(o == 0 ? 0 : 120 - o);
}

// Returns about 65025 x ((A - B)^2 + 4X^2) / (A + B)^2: 65025 when all gradients share one
// direction, 0 when A = B and X = 0; each term is quartered first to keep the squares small.
int64_t IDCoherence2(int64_t a, int64_t b, int64_t x, int32_t minEnergy)
{
    const int64_t e = minEnergy & 0xFF;
    if (a + b < e * e) {
        return 0;
    }
    const int64_t f = (a >> 2) + (b >> 2);
    // scale is truncated, so the result can exceed 65025: a = 4000, b = x = 0 gives f = 1000,
    // scale = 15 and 1000000 / 15 = 66666, hence the callers' clamps; while f < 255 the scale, and
    // the result, is 0.
    const int64_t scale = f * f / 65025;
    if (scale == 0) {
        return 0;
    }
    const int64_t d = (a >> 2) - (b >> 2);
    const int64_t x2 = (x >> 2) * 2;
    return (d * d + x2 * x2) / scale;
}

// Each range reads a table indexed by q shifted right, coarser for larger q (exact below 256,
// steps of 128 from 16384, index at most 380); the estimate s is rounded up when q > s(s + 1),
// which for integers means q > (s + 1/2)^2.
int32_t IDTableSqrt(int32_t q)
{
    int32_t s;
    if (q < 256) {
        s = IDSqrt8[q];
    } else if (q <= 1023) {
        s = IDSqrt10[(q >> 4) - 16];
    } else if (q <= 4095) {
        s = IDSqrt12[(q >> 5) - 32];
    } else if (q <= 16383) {
        s = IDSqrt14[(q >> 6) - 64];
    } else {
        s = IDSqrt16[(q >> 7) - 128];
    }
    return q > s * (s + 1) ? s + 1 : s;
}

namespace
{

// Gradients with weights 1, 4, 1 at (x, y), 1 <= x <= w-2, 1 <= y <= h-2.
struct Grad {
    int64_t gx, gy;
};

// gx is the right column minus the left and gy the lower row minus the upper, each weighted 1, 4,
// 1; callers keep x and y off the frame.
Grad gradient(IDImage *img, int32_t x, int32_t y)
{
    const uint8_t *a = img[y - 1];
    const uint8_t *m = img[y];
    const uint8_t *b = img[y + 1];
    Grad g;
    g.gx = (int64_t{a[x + 1]} + 4 * m[x + 1] + b[x + 1]) - (int64_t{a[x - 1]} + 4 * m[x - 1] + b[x - 1]);
    g.gy = (int64_t{b[x - 1]} + 4 * b[x] + b[x + 1]) - (int64_t{a[x - 1]} + 4 * a[x] + a[x + 1]);
    return g;
}

} // namespace

// Blocks are 16 x 16 pixels from the top left; bw <= w / 16 and bh <= h / 16 keep every block
// inside the image, and pixels right of or below the last block are not read.
void IDComputeBlockedOrientImage(int32_t w, int32_t h, IDImage *img, int32_t bw, int32_t bh, IDImage *orient,
                                 IDImage *coherence, int32_t minEnergy)
{
    if (!valid(w, h, img) || orient == nullptr || coherence == nullptr || bw <= 0 || bh <= 0 || bw > w / 16 ||
        bh > h / 16) {
        return;
    }
    // Per block: sums of gx^2, gy^2, gx*gy (64 bits: a full-contrast grating
    // overflows 32-bit nine-block sums).
    WorkBuf<int64_t> sums(area(bw, bh) * 3);
    if (!sums.ok()) {
        return;
    }
    for (int32_t by = 0; by < bh; ++by) {
        // The first block row and column start at 1 and a block ending on the image edge stops at
        // h - 2 or w - 2, because each gradient needs a neighbour on every side.
        const int32_t y0 = by == 0 ? 1 : 16 * by;
        const int32_t y1 = 16 * by + 16 == h ? h - 2 : 16 * by + 15;
        for (int32_t bx = 0; bx < bw; ++bx) {
            const int32_t x0 = bx == 0 ? 1 : 16 * bx;
            const int32_t x1 = 16 * bx + 16 == w ? w - 2 : 16 * bx + 15;
            // The sums start at zero from the zeroed work buffer.
            int64_t *s = &sums[(area(bw, by) + bx) * 3];
            for (int32_t y = y0; y <= y1; ++y) {
                for (int32_t x = x0; x <= x1; ++x) {
                    const Grad g = gradient(img, x, y);
                    s[0] += g.gx * g.gx;
                    s[1] += g.gy * g.gy;
                    s[2] += g.gx * g.gy;
                }
            }
        }
    }
    // Each block's orientation and coherence come from the 3 x 3 blocks around it, clipped at the
    // grid edge.
    for (int32_t by = 0; by < bh; ++by) {
        for (int32_t bx = 0; bx < bw; ++bx) {
            int64_t sxx = 0;
            int64_t syy = 0;
            int64_t sxy = 0;
            for (int32_t ny = by - 1; ny <= by + 1; ++ny) {
                for (int32_t nx = bx - 1; nx <= bx + 1; ++nx) {
                    if (ny < 0 || ny >= bh || nx < 0 || nx >= bw) {
                        continue;
                    }
                    const int64_t *s = &sums[(area(bw, ny) + nx) * 3];
                    sxx += s[0];
                    syy += s[1];
                    sxy += s[2];
                }
            }
            // 2304 is nine blocks of 256 pixels; edge blocks divide by the same 2304, scaling all
            // three terms alike. 82944 is 2304 x 36, matching the per-pixel division by 36 in
            // IDComputeOrientImage.
            const int64_t gxx = (sxx + 1152) / 2304;
            const int64_t gyy = (syy + 1152) / 2304;
            const int64_t gxy = (sxy + 1152) / 2304;
            orient[by][bx] = IDOrientCode(gxx - gyy, 2 * gxy);
            const int64_t q =
                IDCoherence2((sxx + 1152) / 82944, (syy + 1152) / 82944, (sxy + 1152) / 82944, minEnergy);
            // The squared coherence is square-rooted into 0..255; values from 65025 up saturate at
            // 255.
            coherence[by][bx] = static_cast<uint8_t>(q >= 65025 ? 255 : IDTableSqrt(static_cast<int32_t>(q)));
        }
    }
}

// A block is marked with orient 255 (127 after IDOrientSmoothImage's mask, above every code) when
// at most half of its clipped 3 x 3 neighbourhood has coherence above the low byte of threshold;
// e.g. a corner block with 2 of 4 above is marked. Coherence is only read, so marks never feed
// back.
int32_t IDComputeBlockedBadArea(int32_t bw, int32_t bh, IDImage *orient, IDImage *coherence,
                                int32_t threshold)
{
    if (orient == nullptr || coherence == nullptr || bw <= 0 || bh <= 0) {
        return 0;
    }
    const uint8_t th = static_cast<uint8_t>(threshold);
    int32_t marked = 0;
    for (int32_t by = 0; by < bh; ++by) {
        for (int32_t bx = 0; bx < bw; ++bx) {
            int32_t n = 0;
            int32_t k = 0;
            for (int32_t ny = by - 1; ny <= by + 1; ++ny) {
                for (int32_t nx = bx - 1; nx <= bx + 1; ++nx) {
                    if (ny < 0 || ny >= bh || nx < 0 || nx >= bw) {
                        continue;
                    }
                    ++n;
                    k += coherence[ny][nx] > th ? 1 : 0;
                }
            }
            if (k <= n / 2) {
                orient[by][bx] = 255;
                ++marked;
            }
        }
    }
    return marked;
}

// coherence2 may be null; when given it is a 32-bit image of squared coherence on the 65025 scale,
// not square-rooted.
void IDComputeOrientImage(int32_t w, int32_t h, IDImage *img, IDImage *orient, IDImage *coherence2, int32_t r,
                          int32_t minEnergy)
{
    if (!valid(w, h, img) || orient == nullptr || r < 0) {
        return;
    }
    // Gradient products per pixel; pixels without gradients contribute 0.
    const size_t n = area(w, h);
    // Frame pixels keep zero products from the zeroed buffer.
    WorkBuf<int64_t> prod(n * 3);
    WorkBuf<int64_t> out(n * 3);
    if (!prod.ok() || !out.ok()) {
        return;
    }
    for (int32_t y = 1; y < h - 1; ++y) {
        for (int32_t x = 1; x < w - 1; ++x) {
            const Grad g = gradient(img, x, y);
            int64_t *p = &prod[(area(w, y) + x) * 3];
            p[0] = g.gx * g.gx;
            p[1] = g.gy * g.gy;
            p[2] = g.gx * g.gy;
        }
    }
    // Every window sum is divided by the full (2r+1)^2 with rounding, even where the window is
    // clipped, so border pixels get smaller but equally scaled products.
    const int64_t d = int64_t{2 * r + 1} * (2 * r + 1);
    // One window pass per product; a failed pass returns before orient is written.
    for (int k = 0; k < 3; ++k) {
        const bool done = window_sums(
            w, h, r, [&](int32_t x, int32_t y) { return prod[(area(w, y) + x) * 3 + k]; },
            [&](int32_t x, int32_t y, int64_t s, int64_t) {
                out[(area(w, y) + x) * 3 + k] = (s + d / 2) / d;
            });
        if (!done) {
            return;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const int64_t *g = &out[i * 3];
        orient[0][i] = IDOrientCode(g[0] - g[1], 2 * g[2]);
        if (coherence2 != nullptr) {
            // Dividing by 36 matches the blocked routine's 82944 / 2304; the 64-bit ratio is
            // clamped to INT32_MAX before being stored.
            const int64_t q = IDCoherence2(g[0] / 36, g[1] / 36, g[2] / 36, minEnergy);
            reinterpret_cast<int32_t *>(coherence2[0])[i] =
                static_cast<int32_t>(q > INT32_MAX ? INT32_MAX : q);
        }
    }
}

// A pixel is bad when at most half of its clipped window has squared coherence above threshold;
// bad pixels get bit 7 of orient set. The result is the mean squared coherence of the good pixels,
// 0 when there are none or memory is out.
int32_t IDComputeBadArea(int32_t w, int32_t h, IDImage *orient, IDImage *coherence2, int32_t r,
                         int32_t threshold)
{
    if (orient == nullptr || coherence2 == nullptr || w <= 0 || h <= 0 || r < 0) {
        return 0;
    }
    const int32_t *coh = reinterpret_cast<const int32_t *>(coherence2[0]);
    const size_t n = area(w, h);
    WorkBuf<uint8_t> bad(n);
    if (!bad.ok()) {
        return 0;
    }
    int64_t sum = 0;
    int64_t good = 0;
    // Marks are gathered in bad first, so orient stays unchanged if the window pass cannot
    // allocate.
    const bool done = window_sums(
        w, h, r, [&](int32_t x, int32_t y) { return int64_t{coh[area(w, y) + x] > threshold ? 1 : 0}; },
        [&](int32_t x, int32_t y, int64_t k, int64_t cnt) {
            const size_t i = area(w, y) + x;
            if (k > cnt / 2) {
                sum += coh[i];
                ++good;
            } else {
                bad[i] = 1;
            }
        });
    if (!done) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        if (bad[i] != 0) {
            orient[0][i] |= 0x80;
        }
    }
    return good == 0 ? 0 : static_cast<int32_t>(sum / good);
}

// Each pixel becomes a weighted mean of the untouched copy along its ridge code; codes whose low
// seven bits exceed 119 (255 masks to 127) take a plain clipped 3 x 3 mean instead.
void IDOrientSmoothImage(int32_t w, int32_t h, IDImage *img, IDImage *orient)
{
    if (!valid(w, h, img) || orient == nullptr) {
        return;
    }
    WorkBuf<uint8_t> copy(area(w, h));
    if (!copy.ok()) {
        return;
    }
    memcpy(copy.get(), img[0], area(w, h));
    const uint8_t *src = copy.get();
    auto at = [&](int32_t x, int32_t y) { return int64_t{src[area(w, y) + x]}; };
    auto inside = [&](int32_t x, int32_t y) { return x >= 0 && x < w && y >= 0 && y < h; };
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Masking drops IDComputeBadArea's mark, so marked pixels are still filtered along
            // their code.
            const int32_t code = orient[y][x] & 0x7F;
            int64_t sum = 0;
            int64_t weight = 0;
            if (code > 119) {
                for (int32_t ny = y - 1; ny <= y + 1; ++ny) {
                    for (int32_t nx = x - 1; nx <= x + 1; ++nx) {
                        if (inside(nx, ny)) {
                            sum += at(nx, ny);
                            ++weight;
                        }
                    }
                }
            } else {
                // A filter row holds the centre weight, the tap count, then 18 dy, 18 dx and 18
                // weights; each tap is applied at both (dx, dy) and (-dx, -dy).
                const int32_t *f = idFilter[code];
                sum = f[0] * at(x, y);
                weight = f[0];
                for (int32_t t = 0; t < f[1]; ++t) {
                    const int32_t dy = f[2 + t];
                    const int32_t dx = f[20 + t];
                    const int32_t wt = f[38 + t];
                    // Taps outside the image are dropped with their weight, so border pixels are
                    // renormalised rather than darkened.
                    if (inside(x + dx, y + dy)) {
                        sum += wt * at(x + dx, y + dy);
                        weight += wt;
                    }
                    if (inside(x - dx, y - dy)) {
                        sum += wt * at(x - dx, y - dy);
                        weight += wt;
                    }
                }
            }
            // weight includes the centre term, which in the 3 x 3 case makes it at least 1.
            img[y][x] = static_cast<uint8_t>(sum / weight);
        }
    }
}
