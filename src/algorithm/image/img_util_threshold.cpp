// Otsu thresholds, the grey-gap remapping built on them, percentile
// thresholds, histograms and two-level thresholding.
#include "img_util.h"

#include <algorithm>

namespace {

// w0 and w1 start at 1, so the class means in otsu_info_all come out 0 instead of dividing by zero
// when no split wins.
struct OtsuSplit {
    int32_t threshold = 0;
    int64_t w0 = 1, w1 = 1, s0 = 0, s1 = 0; // of the winning split
};

// floor(a^2 * b / c) for non-negative a, b and positive c. The quotient is at
// most 255^2 * b * c-sized and fits in 64 bits for every real image; the
// product before the division does not always, so it is formed in 128 bits.
inline int64_t sq_mul_div(int64_t a, int64_t b, int64_t c)
{
    // With a million pixels a can reach 2.55·10^8, and a²·b about 6.5·10^22, well past 2^63.
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * static_cast<unsigned __int128>(a) *
                                static_cast<unsigned __int128>(b);
    return static_cast<int64_t>(p / static_cast<unsigned __int128>(c));
}

// The split after level i maximising
//   B(i) = floor(s0^2 w1 / w0) - 2 s0 s1 + floor(s1^2 w0 / w1)
// over levels with a count of their own that leave w1 > 0; the first of equal
// maxima wins, and the best starts at 0 with threshold 0.
OtsuSplit otsu(const int64_t hist[256], int64_t total)
{
    // B equals w0·w1·(μ0 − μ1)² apart from the floors, so the largest B is Otsu's between-class
    // maximum in integers. Example: 50 pixels at 10 and 50 at 200 give, at level 10, B = 250000 −
    // 10^7 + 10^8 = 2500·190²; level 200 leaves w1 = 0 and is skipped, so the threshold is 10.
    int64_t sum = 0;
    for (int32_t i = 0; i < 256; ++i) {
        sum += i * hist[i];
    }
    OtsuSplit best;
    int64_t bestB = 0;
    int64_t w0 = 0;
    int64_t s0 = 0;
    for (int32_t i = 0; i < 256; ++i) {
        w0 += hist[i];
        s0 += i * hist[i];
        const int64_t w1 = total - w0;
        if (hist[i] == 0 || w1 <= 0) {
            continue;
        }
        const int64_t s1 = sum - s0;
        const int64_t B = sq_mul_div(s0, w1, w0) - 2 * s0 * s1 + sq_mul_div(s1, w0, w1);
        if (B > bestB) {
            bestB = B;
            best.threshold = i;
            best.w0 = w0;
            best.w1 = w1;
            best.s0 = s0;
            best.s1 = s1;
        }
    }
    return best;
}

} // namespace

int32_t get_threshold_value_Otsu(const uint8_t *bytes, int32_t n)
{
    int64_t hist[256] = {};
    for (int32_t i = 0; i < n; ++i) {
        ++hist[bytes[i]];
    }
    // With n ≤ 0 nothing is counted and, total being 0, no level passes, giving threshold 0.
    return otsu(hist, n > 0 ? n : 0).threshold;
}

int32_t get_threshold_value_ROI_Otsu(uint8_t **img, int32_t, int32_t, const img_roi *roi)
{
    // ROI bounds are inclusive; a null or inverted ROI gives 0. The image sizes are unused, so the
    // ROI must lie inside img.
    if (roi == nullptr || roi->x_end < roi->x_begin || roi->y_end < roi->y_begin) {
        return 0;
    }
    int64_t hist[256] = {};
    for (int32_t y = roi->y_begin; y <= roi->y_end; ++y) {
        for (int32_t x = roi->x_begin; x <= roi->x_end; ++x) {
            ++hist[img[y][x]];
        }
    }
    const int64_t area = (int64_t{roi->x_end} - roi->x_begin + 1) * (int64_t{roi->y_end} - roi->y_begin + 1);
    return otsu(hist, area).threshold;
}

// flag > 0 leaves values 240 and above out of both histogram and total. bright and dark receive
// the truncated means above and at-or-below the threshold.
int32_t otsu_info_all(const uint8_t *bytes, int32_t n, uint8_t *bright, uint8_t *dark, int32_t flag)
{
    int64_t hist[256] = {};
    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (flag > 0 && bytes[i] >= 240) {
            continue;
        }
        ++hist[bytes[i]];
        ++total;
    }
    const OtsuSplit s = otsu(hist, total);
    if (bright != nullptr) {
        *bright = static_cast<uint8_t>(s.s1 / s.w1);
    }
    if (dark != nullptr) {
        *dark = static_cast<uint8_t>(s.s0 / s.w0);
    }
    return s.threshold;
}

// Remaps bytes in place so the dark class mean lands near base and the bright mean near base +
// gap, linearly on each side of the Otsu threshold. gap and base are cut to their low 8 bits; a
// zero, base + gap above 255 or a degenerate split leaves the bytes unchanged and returns 0.
int32_t auto_gap(uint8_t *bytes, int32_t n, int32_t gap_in, int32_t base_in, int32_t flag)
{
    const int32_t gap = static_cast<uint8_t>(gap_in);
    const int32_t base = static_cast<uint8_t>(base_in);
    if (gap == 0 || base == 0 || base + gap > 255) {
        return 0;
    }
    uint8_t hiB = 0;
    uint8_t loB = 0;
    const int32_t thr = otsu_info_all(bytes, n, &hiB, &loB, flag);
    const int32_t hi = hiB;
    const int32_t lo = loB;
    if (lo == 0 || thr == lo || thr == hi || hi == 0) {
        return 0;
    }
    if (n <= 0) {
        return 1;
    }
    // Example: base 50, gap 100, lo 60, thr 100, hi 180 give r = 50 + 4000/120 = 83, slopeLo and
    // slopeHi 13 sixteenths, so 60 maps to 51 and 180 to 148.
    const int32_t r = static_cast<uint8_t>(base + gap * (thr - lo) / (hi - lo));
    const int32_t slopeLo = ((r - base) * 16) / (thr - lo);
    const int32_t slopeHi = ((base + gap - r) * 16) / (hi - thr);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = bytes[i];
        const int32_t v = p < thr ? r - ((thr - p) * slopeLo) / 16 : r + ((p - thr) * slopeHi) / 16;
        bytes[i] = static_cast<uint8_t>(std::min(255, std::max(0, v)));
    }
    return 1;
}

int32_t auto_gap_by_otsu(uint8_t *bytes, int32_t w, int32_t h, int32_t gap, int32_t base)
{
    return auto_gap(bytes, w * h, static_cast<uint8_t>(gap), static_cast<uint8_t>(base), 0);
}

// Smallest bin whose cumulative count reaches pct percent of w·h, or bins when the total never
// does. Example: w·h 100 and pct 5 need a cumulative count of 5.
int32_t get_threshold_value_histo(int32_t w, int32_t h, const int32_t *hist, int32_t bins, int32_t pct)
{
    if (bins <= 0) {
        return 0;
    }
    const int64_t target = int64_t{w} * h * pct;
    int64_t c = hist[0];
    if (c * 100 >= target) {
        return 0;
    }
    for (int32_t i = 1;; ++i) {
        if (i >= bins) {
            return bins;
        }
        c += hist[i];
        if (c * 100 >= target) {
            return i;
        }
    }
}

// hist is added to, not cleared, so the caller zeroes it or it accumulates over calls.
void get_image_histo(const uint8_t *bytes, int32_t w, int32_t h, int32_t *hist)
{
    const int64_t n = int64_t{w} * h;
    for (int64_t i = 0; i < n; ++i) {
        ++hist[bytes[i]];
    }
}

// Rows are stride bytes apart and ROI bounds inclusive; like get_image_histo it only adds to hist.
void get_image_histo_roi(const uint8_t *block, int32_t stride, int32_t, int32_t *hist, const img_roi *roi)
{
    if (roi == nullptr) {
        return;
    }
    for (int32_t y = roi->y_begin; y <= roi->y_end; ++y) {
        const uint8_t *row = block + static_cast<ptrdiff_t>(stride) * y;
        for (int32_t x = roi->x_begin; x <= roi->x_end; ++x) {
            ++hist[row[x]];
        }
    }
}

// Values below th become low, the rest high.
void binarize_image_th(uint8_t *bytes, int32_t w, int32_t h, int32_t th, uint8_t low, uint8_t high)
{
    const int64_t n = int64_t{w} * h;
    for (int64_t i = 0; i < n; ++i) {
        bytes[i] = bytes[i] < th ? low : high;
    }
}

void binarize_image_th_roi(uint8_t *block, int32_t stride, int32_t, int32_t th, uint8_t low, uint8_t high,
                           const img_roi *roi)
{
    if (roi == nullptr) {
        return;
    }
    for (int32_t y = roi->y_begin; y <= roi->y_end; ++y) {
        uint8_t *row = block + static_cast<ptrdiff_t>(stride) * y;
        for (int32_t x = roi->x_begin; x <= roi->x_end; ++x) {
            row[x] = row[x] < th ? low : high;
        }
    }
}
