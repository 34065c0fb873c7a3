// Repair of bad pixels along the ridge orientation and the integer square
// roots of the ID image library.
#include "IDImageStats.h"

extern "C" {

// Weights of the eight neighbours in IDFixByDir's order (upper row left to right, left, right,
// lower row left to right) for each of eight directions; every row sums to 32, as two 16s on a
// line through the pixel or four 8s.
const uint8_t IDBO_WGT[64] = {
    0,  0,  0,  16, 16, 0,  0,  0,  // d = 0: horizontal
    8,  0,  0,  8,  8,  0,  0,  8,  // 1
    16, 0,  0,  0,  0,  0,  0,  16, // 2: upper left to lower right
    8,  8,  0,  0,  0,  0,  8,  8,  // 3
    0,  16, 0,  0,  0,  0,  16, 0,  // 4: vertical
    0,  8,  8,  0,  0,  8,  8,  0,  // 5
    0,  0,  16, 0,  0,  16, 0,  0,  // 6: lower left to upper right
    0,  0,  8,  8,  8,  8,  0,  0,  // 7
};

// 92686 is the table's value for 2^16 x sqrt(2) (exactly 92682); kept, the
// correction steps absorb it.
const int32_t MUL_TBL_2E16[5] = {65536, 92686, 131072, 185364, 262144};

// Orientation code from averaged gradient products over a window clipped to 1..w-2 and 1..h-2,
// using only pixels whose 3 x 3 mask neighbourhood is all zero, so bad and repaired (mask 2)
// pixels add nothing; 255 when none qualifies.
int32_t IDComputeBadPointOrientImage(const uint8_t *img, const uint8_t *mask, int32_t x, int32_t y, int32_t w,
                                     int32_t h, int32_t window)
{
    const int32_t r = window / 2;
    if (img == nullptr || mask == nullptr || r < 0) {
        return 255;
    }
    auto px = [&](int32_t i, int32_t k) { return int64_t{img[int64_t{k} * w + i]}; };
    auto good3x3 = [&](int32_t i, int32_t k) {
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if (mask[int64_t{k + dy} * w + i + dx] != 0) {
                    return false;
                }
            }
        }
        return true;
    };
    const int32_t x0 = x - r < 1 ? 1 : x - r, x1 = x + r > w - 2 ? w - 2 : x + r;
    const int32_t y0 = y - r < 1 ? 1 : y - r, y1 = y + r > h - 2 ? h - 2 : y + r;
    int64_t n = 0, sxx = 0, syy = 0, sxy = 0;
    for (int32_t k = y0; k <= y1; ++k) {
        for (int32_t i = x0; i <= x1; ++i) {
            if (!good3x3(i, k)) {
                continue;
            }
            // Columns and rows here weigh 1, 1, 1 rather than 1, 4, 1; only the ratios of the
            // averaged products reach IDOrientCode.
            const int64_t gx = (px(i + 1, k - 1) + px(i + 1, k) + px(i + 1, k + 1)) -
                               (px(i - 1, k - 1) + px(i - 1, k) + px(i - 1, k + 1));
            const int64_t gy = (px(i - 1, k + 1) + px(i, k + 1) + px(i + 1, k + 1)) -
                               (px(i - 1, k - 1) + px(i, k - 1) + px(i + 1, k - 1));
            sxx += gx * gx;
            syy += gy * gy;
            sxy += gx * gy;
            ++n;
        }
    }
    if (n == 0) {
        return 255;
    }
    const int64_t gxx = (sxx + n / 2) / n, gyy = (syy + n / 2) / n, gxy = (sxy + n / 2) / n;
    return IDOrientCode(gxx - gyy, 2 * gxy);
}

// imgRow and maskRow point at row y, so neighbours sit at offsets of dy * w from them. Only mask
// bit 0 excludes a neighbour, so repaired pixels (mask 2) serve as sources; -1 when no weighted
// neighbour is usable.
int32_t IDFixByDir(uint8_t *imgRow, const uint8_t *maskRow, int32_t w, int32_t h, int32_t x, int32_t y,
                   int32_t d)
{
    if (imgRow == nullptr || maskRow == nullptr || d < 0 || d > 7) {
        return -1;
    }
    static const int32_t kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    static const int32_t kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    int64_t sum = 0, weight = 0;
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t nx = x + kDx[k], ny = y + kDy[k];
        const int32_t wt = IDBO_WGT[8 * d + k];
        // The last row and column are never used (as the repair was tuned).
        if (wt == 0 || nx < 0 || nx > w - 2 || ny < 0 || ny > h - 2) {
            continue;
        }
        const int64_t off = int64_t{kDy[k]} * w + nx;
        if ((maskRow[off] & 1) != 0) {
            continue;
        }
        sum += int64_t{wt} * imgRow[off];
        weight += wt;
    }
    return weight > 0 ? static_cast<int32_t>(sum / weight) : -1;
}

// Repeats passes until no pixel with mask bit 0 remains or maxPasses runs out; returns 0 when all
// were repaired, otherwise the count still left after the last pass.
int32_t IPbadpointfix(uint8_t *img, int32_t w, int32_t h, uint8_t *mask, int32_t maxPasses)
{
    if (img == nullptr || mask == nullptr || maxPasses < 0) {
        return -1;
    }
    if (maxPasses == 0 || h <= 0 || w <= 0) {
        return 0;
    }
    int32_t left = 0;
    for (int32_t pass = 0; pass < maxPasses; ++pass) {
        left = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const int64_t i = int64_t{y} * w + x;
                if ((mask[i] & 1) == 0) {
                    continue;
                }
                const int32_t a = IDComputeBadPointOrientImage(img, mask, x, y, w, h, 16);
                if (a != 255) {
                    // Maps code 0..119 to one of eight directions of about 15 codes: a = 0 gives
                    // 1918 / 4096 = 0, a = 22 gives 7946 / 4096 = 1, and a = 119 gives 8, wrapped
                    // to 0.
                    const int32_t d = ((274 * a + 1918) / 4096) % 8;
                    const int32_t v = IDFixByDir(img + int64_t{y} * w, mask + int64_t{y} * w, w, h, x, y, d);
                    if (v >= 0) {
                        img[i] = static_cast<uint8_t>(v);
                        // Mask 2 clears bit 0, so the pixel is not visited again and later pixels
                        // of the same pass already use its new value.
                        mask[i] = 2;
                        continue;
                    }
                }
                ++left;
            }
        }
        if (left == 0) {
            return 0;
        }
    }
    return left;
}

namespace
{
int32_t highBit(uint32_t x)
{
    // __builtin_clz is undefined for 0; both callers pass only positive values.
    return 31 - __builtin_clz(x);
}

int32_t highBit64(uint64_t x)
{
    return 63 - __builtin_clzll(x);
}

// Rounded square root of 0 <= y <= 65535 from the tables.
int32_t tableRoot(int32_t y)
{
    if (y <= 65024) {
        return IDTableSqrt(y);
    }
    const int32_t s = IDSqrt16[(y >> 7) - 128];
    return y > s * (s + 1) ? s + 1 : s;
}

// Moves the estimate r to the nearest integer root of x.
int32_t correct(int64_t x, int64_t r)
{
    for (;;) {
        // Steps down while x < r^2 - r, then up while x - r^2 > r + 1/2, ending on the nearest
        // root.
        while (r * r - x > 0 && r <= r * r - x) {
            --r;
        }
        if (2 * (x - r * r) > 2 * r + 1) {
            ++r;
            continue;
        }
        return static_cast<int32_t>(r);
    }
}

// Nearest root of any non-negative x, bit by bit: the floor root, then one
// up when x lies beyond (r + 1/2)^2.
int32_t nearestRoot(int64_t x)
{
    const int64_t r = isqrt_v2(x);
    return static_cast<int32_t>(x - r * r > r ? r + 1 : r);
}
} // namespace

int32_t IDsqrt_2e10(int32_t x)
{
    if (x < 0) {
        return 0;
    }
    // Negative x gives 0; up to 65025 = 255^2 the tables answer directly.
    if (x <= 65025) {
        return tableRoot(x);
    }
    // Here k >= 1; up to k = 4 (x below 2^20) the root of x >> k is scaled by sqrt(2^k) in 16.16.
    // Example: x = 100000, k = 1, rounded root of 50000 is 224, times 92686 gives 317, and
    // correct() steps down to 316.
    const int32_t k = highBit(static_cast<uint32_t>(x)) - 15;
    if (k > 4) {
        return nearestRoot(x);
    }
    const int64_t r = (int64_t{tableRoot(x >> k)} * MUL_TBL_2E16[k] + 32768) >> 16;
    return correct(x, r);
}

int32_t IDsqrt_2e12(int32_t x)
{
    // 1046529 = 1023^2; above it k is 0 until 2^20 and reaches 4 below 2^24, larger values going
    // bit by bit.
    if (x <= 1046529) {
        return IDsqrt_2e10(x);
    }
    const int32_t k = highBit(static_cast<uint32_t>(x)) - 19;
    if (k > 4) {
        return nearestRoot(x);
    }
    const int64_t r = (int64_t{IDsqrt_2e10(x >> k)} * MUL_TBL_2E16[k] + 32768) >> 16;
    return correct(x, r);
}

uint32_t isqrt(uint32_t a)
{
    return static_cast<uint32_t>(isqrt_v2(a));
}

int64_t isqrt_v2(int64_t a)
{
    // Floor square root, digit by digit from the top power of four; a = 10 starts at b = 4 and
    // ends with res = 3. Zero or negative a gives 0.
    if (a <= 0) {
        return 0;
    }
    // The largest power of four not above a (2^30 for 2^30 <= a < 2^32).
    int64_t b = int64_t{1} << (highBit64(static_cast<uint64_t>(a)) & ~1);
    int64_t res = 0;
    while (b != 0) {
        if (a >= res + b) {
            a -= res + b;
            res = res / 2 + b;
        } else {
            res /= 2;
        }
        b /= 4;
    }
    return res;
}

} // extern "C"
