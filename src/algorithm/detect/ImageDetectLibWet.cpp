// Wet-finger entry point, the dark-and-flat count and the integer Otsu level.
#include <string.h>

#include "IDImageInternal.h"
#include "ImageDetectLib.h"
#include "KernelSysLib.h"

#define G3_LOG_FILE "ImageDetectLibWet.cpp"

using idimg::area;
using idimg::WorkBuf;

namespace
{

// Clipped box mean of value(x, y) with radius r into out (w x h bytes).
template <typename Value> bool box_mean(int32_t w, int32_t h, int32_t r, Value value, uint8_t *out)
{
    // window_sums hands the callback each pixel's window sum s and the number n of pixels in that
    // window; both lambdas below yield values 0..255, so the truncated mean s / n also stays in
    // 0..255 and fits the byte.
    return idimg::window_sums(w, h, r, value, [&](int32_t x, int32_t y, int64_t s, int64_t n) {
        out[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
            static_cast<uint8_t>(s / n);
    });
}

} // namespace

// Integer Otsu threshold of n bytes. It returns the lowest level that maximises n² times the
// between-class variance. It returns 0 for null or empty input, and also when every byte has one
// value, because the only non-empty bin then leaves w1 at 0.
int32_t get_threshold_value_Otsu(const uint8_t *bytes, int32_t n)
{
    if (bytes == nullptr || n <= 0) {
        return 0;
    }
    uint64_t hist[256] = {0};
    uint64_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
        ++hist[bytes[i]];
        total += bytes[i];
    }
    const uint64_t count = static_cast<uint64_t>(n);
    uint64_t w0 = 0;
    uint64_t d = 0;
    uint64_t best = 0;
    int32_t level = 0;
    // Each non-empty level i closes the lower class: w0 and d are its count and sum, and w1 and
    // rest are those of the upper class. Example bytes {10,10,200,200}: at i=10, w0=2, d=20, w1=2,
    // rest=400 and v=400-16000+160000=144400; at i=200, w1=0, so 10 is returned.
    for (int32_t i = 0; i < 256; ++i) {
        // An empty bin leaves w0, d and hence v unchanged, so skipping it cannot move the choice.
        if (hist[i] == 0) {
            continue;
        }
        w0 += hist[i];
        d += hist[i] * static_cast<uint64_t>(i);
        const uint64_t w1 = count - w0;
        if (w0 == 0 || w1 == 0) {
            continue;
        }
        const uint64_t rest = total - d;
        // Unsigned arithmetic wraps by definition; the comparison is unsigned.
        const uint64_t v = d * d * w1 / w0 - 2 * d * rest + rest * rest * w0 / w1;
        // Strict comparison keeps the lowest level among equal scores.
        if (v > best) {
            best = v;
            level = i;
        }
    }
    return level;
}

// IDMaxMinNorImage fills S from img. M is the radius-r box mean of S, and d is the box mean of |M
// - S|, a local flatness measure. A pixel counts when M is below both darkLimit and the Otsu level
// of M, and d is below flatLimit. img, mask, S and M are all indexed through row 0 as flat w x h
// blocks.
int32_t count_dark_percentage_bias_core(IDImage *mask, IDImage *img, int32_t w, int32_t h, int32_t r,
                                        int32_t darkLimit, int32_t flatLimit, int32_t bias, int32_t *pct)
{
    if (img == nullptr || pct == nullptr || w <= 0 || h <= 0 || r < 0) {
        return ID_ERR_ARGUMENT;
    }
    const size_t n = area(w, h);
    WorkBuf<uint8_t> s(n);
    WorkBuf<uint8_t> m(n);
    WorkBuf<uint8_t> d(n);
    if (!s.ok() || !m.ok() || !d.ok()) {
        return ID_ERR_ARGUMENT;
    }
    const uint8_t *S = s.get();
    const uint8_t *M = m.get();
    const size_t stride = static_cast<size_t>(w);
    IDMaxMinNorImage(s.get(), img[0], w, h);
    if (!box_mean(
            w, h, r, [&](int32_t x, int32_t y) { return int64_t{S[y * stride + x]}; }, m.get()) ||
        !box_mean(
            w, h, r,
            [&](int32_t x, int32_t y) {
                const size_t i = y * stride + x;
                return int64_t{M[i] > S[i] ? M[i] - S[i] : S[i] - M[i]};
            },
            d.get())) {
        return ID_ERR_ARGUMENT;
    }
    // The Otsu level is taken over the smoothed M, not S. The test below is strict, so a pixel
    // exactly at t is not counted.
    const int32_t otsu = get_threshold_value_Otsu(M, static_cast<int32_t>(n));
    const int32_t t = darkLimit < otsu ? darkLimit : otsu;
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (M[i] < t && d[i] < flatLimit) {
            ++count;
            if (mask != nullptr) {
                mask[0][i] = 255;
            }
        }
    }
    // The percentage truncates, and the bias is added after the division; the result is capped
    // only above 100. For example, n = 2000 with 300 counted pixels gives 15 + 2 = 17.
    const int64_t out = count * 100 / static_cast<int64_t>(n) + bias;
    *pct = static_cast<int32_t>(out > 100 ? 100 : out);
    return ID_OK;
}

// Works on copies held in library images so the core can take non-const IDImage rows. A supplied
// mask is copied in, marked and copied back, so bytes the core does not set keep the caller's
// values. A failed allocation also returns ID_ERR_ARGUMENT; r is checked only by the core.
int32_t IDcount_dark_percentage_bias(uint8_t *mask, const uint8_t *img, int32_t w, int32_t h, int32_t r,
                                     int32_t darkLimit, int32_t flatLimit, int32_t bias, int32_t *pct)
{
    if (img == nullptr || pct == nullptr || w <= 0 || h <= 0) {
        return ID_ERR_ARGUMENT;
    }
    IDImage *copy = IDAllocByteImage(w, h);
    if (copy == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    memcpy(copy[0], img, area(w, h));
    int32_t rc = ID_ERR_ARGUMENT;
    if (mask == nullptr) {
        rc = count_dark_percentage_bias_core(nullptr, copy, w, h, r, darkLimit, flatLimit, bias, pct);
    } else {
        IDImage *m = IDAllocByteImage(w, h);
        if (m != nullptr) {
            memcpy(m[0], mask, area(w, h));
            rc = count_dark_percentage_bias_core(m, copy, w, h, r, darkLimit, flatLimit, bias, pct);
            memcpy(mask, m[0], area(w, h));
            IDFreeImage(m, h);
        }
    }
    IDFreeImage(copy, h);
    return rc;
}

int32_t IDapi_wet_finger_detect(const uint8_t *img, int32_t w, int32_t h, int32_t *pct)
{
    G3_LOG(3, "995500==>");
    if (img == nullptr || pct == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    // 108 x 21 images go to the entropy test IDget_wet_percentage. Every other size uses the
    // dark-and-flat count with radius 3, dark limit 128, flat limit 10 and bias 2.
    const int32_t rc = (w == 108 && h == 21)
                           ? IDget_wet_percentage(img, w, h, pct)
                           : IDcount_dark_percentage_bias(nullptr, img, w, h, 3, 128, 10, 2, pct);
    G3_LOG(3, "9955FF==>%d", *pct);
    return rc;
}
