// Grey minimum/maximum filters, the single-precision Otsu level, the finger
// coverage measures and the empty-sensor test.
#include <string.h>

#include "IDImageInternal.h"
#include "ImageDetectLib.h"
#include "KernelSysLib.h"

#define G3_LOG_FILE "ImageDetectLibCoverage.cpp"

using idimg::area;
using idimg::WorkBuf;

namespace
{

// Owning holder of an IDImage (null when the allocation failed).
class Img
{
public:
    Img(int32_t w, int32_t h) : p_(IDAllocByteImage(w, h)) {}
    // Freed when the holder goes out of scope, so the functions below can return early after
    // allocating several images. Copying is deleted so that each image has one holder and is freed
    // once.
    ~Img() { IDFree2DImage(p_); }
    Img(const Img &) = delete;
    Img &operator=(const Img &) = delete;
    bool ok() const { return p_ != nullptr; }
    IDImage *get() const { return p_; }

private:
    IDImage *p_;
};

// Passed as the choice rule to slide_line: Less makes it a minimum filter, Greater a maximum
// filter.
struct Less {
    bool operator()(int32_t a, int32_t b) const { return a < b; }
};
struct Greater {
    bool operator()(int32_t a, int32_t b) const { return a > b; }
};

// One line of n pixels at the given stride: dst[i] = extreme of src over
// i - r .. i + r (clipped). The running extreme takes each entering pixel and
// the window is scanned again only when the leaving pixel was the extreme.
template <typename Better>
void slide_line(uint8_t *dst, const uint8_t *src, int32_t n, ptrdiff_t stride, int32_t r, Better better)
{
    // best carries the extreme of the previous window. lo and hi clip the window to 0..n-1: with r
    // = 3, pixel 0 sees 0..3 and pixel n-1 sees n-4..n-1.
    int32_t best = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = i - r > 0 ? i - r : 0;
        const int32_t hi = i + r < n - 1 ? i + r : n - 1;
        const int32_t leaving = i - r - 1;
        // A full rescan is needed at i = 0 and whenever the pixel that just left equals best,
        // since best may have come from it (a tie also rescans, which keeps the result exact).
        // Otherwise only the entering pixel i + r can change best.
        if (i == 0 || (leaving >= 0 && src[leaving * stride] == best)) {
            best = src[lo * stride];
            for (int32_t j = lo + 1; j <= hi; ++j) {
                if (better(src[j * stride], best)) {
                    best = src[j * stride];
                }
            }
        } else if (i + r < n && better(src[(i + r) * stride], best)) {
            best = src[(i + r) * stride];
        }
        dst[i * stride] = static_cast<uint8_t>(best);
    }
}

// k = 1 gives radius 0, which is a plain copy. k below 1 and empty sizes are refused.
bool filter_args(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k)
{
    return dst != nullptr && src != nullptr && w > 0 && h > 0 && k >= 1;
}

// alongColumns: each column filtered over its rows; else each row over its
// columns.
template <typename Better>
int32_t filter(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k, bool alongColumns, Better better)
{
    if (!filter_args(dst, src, w, h, k)) {
        return ID_ERR_ARGUMENT;
    }
    // An even k widens the window: k = 12 gives r = 6 and a 13-pixel window, while k = 7 gives r =
    // 3 and 7 pixels.
    const int32_t r = k / 2;
    // Columns are walked from row 0's pointer with stride w, so both images must keep their rows
    // back to back in one block.
    if (alongColumns) {
        for (int32_t x = 0; x < w; ++x) {
            slide_line(dst[0] + x, src[0] + x, h, w, r, better);
        }
    } else {
        for (int32_t y = 0; y < h; ++y) {
            slide_line(dst[y], src[y], w, 1, r, better);
        }
    }
    return ID_OK;
}

// Two passes give the extreme over the full (2r+1) square: columns into a temporary, then rows
// into dst. Because the first pass writes into the temporary, dst may be the same image as src.
// The inner return codes are not checked because the arguments were already checked.
template <typename Better>
int32_t filter2(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k, Better better)
{
    if (!filter_args(dst, src, w, h, k)) {
        return ID_ERR_ARGUMENT;
    }
    Img work(w, h);
    if (!work.ok()) {
        return ID_ERR_ARGUMENT;
    }
    filter(work.get(), src, w, h, k, true, better);
    filter(dst, work.get(), w, h, k, false, better);
    return ID_OK;
}

// Dark (finger) split of an eroded image at its Otsu level.
struct Split {
    // The level comes from otsu_threshold. Only pixels strictly below it count as finger.
    int32_t threshold;
    int64_t dark; // finger pixels
    double sigma; // between-class variance, shares times squared mean gap
};

// Marks finger pixels (eroded value below the Otsu level) with 255 in mask
// and inner (each when given), background with 0.
Split split_dark(IDImage *eroded, int32_t w, int32_t h, IDImage *mask, IDImage *inner)
{
    // The eroded image is read as one block of w * h bytes starting at eroded[0].
    const size_t n = area(w, h);
    const uint8_t *a = eroded[0];
    int32_t hist[256] = {0};
    for (size_t i = 0; i < n; ++i) {
        ++hist[a[i]];
    }
    Split s;
    s.threshold = otsu_threshold(hist, static_cast<int32_t>(n));
    int64_t nd = 0;
    int64_t sd = 0;
    int64_t sb = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool finger = a[i] < s.threshold;
        const uint8_t m = finger ? 255 : 0;
        if (mask != nullptr) {
            mask[0][i] = m;
        }
        if (inner != nullptr) {
            inner[0][i] = m;
        }
        if (finger) {
            ++nd;
            sd += a[i];
        } else {
            sb += a[i];
        }
    }
    const int64_t nb = static_cast<int64_t>(n) - nd;
    // An empty class keeps mean 0 instead of dividing by zero. Its share is then 0, so sigma is 0
    // and the image is treated as uniform.
    const double mud = sd == 0 ? 0.0 : static_cast<double>(sd) / static_cast<double>(nd);
    const double mub = sb == 0 ? 0.0 : static_cast<double>(sb) / static_cast<double>(nb);
    const double total = static_cast<double>(n);
    s.dark = nd;
    // Example: half the pixels at 50 and half at 150 give 0.5 * 0.5 * 100^2 = 2500, which is above
    // kUniformSigma.
    s.sigma =
        (static_cast<double>(nd) / total) * (static_cast<double>(nb) / total) * (mud - mub) * (mud - mub);
    return s;
}

// Below this between-class variance, the eroded image is taken as one flat region rather than dark
// against bright.
constexpr double kUniformSigma = 1500.0;

// The mask is optional here, as everywhere in this file.
void fill_mask(IDImage *mask, int32_t w, int32_t h, uint8_t v)
{
    if (mask != nullptr) {
        memset(mask[0], v, area(w, h));
    }
}

// Coverage after filling rows less covered than some row above and some row
// below, up to the smaller of the two largest shares; rows is 3h entries.
int32_t filled_coverage(IDImage *inner, int32_t w, int32_t h, int64_t *rowSum, int32_t *rows)
{
    // Example with o = {50, 20, 60}: row 1 lies below 50 above it and 60 below it, so it counts as
    // 50. The total 160 over 3 rows gives 53.
    int32_t *o = rows;
    int32_t *below = rows + h;     // maximum of o[y .. h-1]
    int32_t *above = rows + 2 * h; // maximum of o[0 .. y]
    for (int32_t y = 0; y < h; ++y) {
        int64_t s = 0;
        for (int32_t x = 0; x < w; ++x) {
            s += inner[y][x];
        }
        rowSum[y] = s;
        // Percent of row y that is finger, from 0 to 100, since inner holds only 0 or 255.
        o[y] = static_cast<int32_t>(s * 100 / (int64_t{w} * 255));
    }
    below[h - 1] = o[h - 1];
    for (int32_t y = h - 2; y >= 0; --y) {
        below[y] = o[y] > below[y + 1] ? o[y] : below[y + 1];
    }
    above[0] = o[0];
    for (int32_t y = 1; y < h; ++y) {
        above[y] = o[y] > above[y - 1] ? o[y] : above[y - 1];
    }
    // Row 0 is taken as is. The last row can never be raised either, because below[h-1] equals
    // o[h-1].
    int64_t total = o[0];
    for (int32_t y = 1; y < h; ++y) {
        int32_t k = o[y];
        if (o[y] < above[y] && o[y] < below[y]) {
            k = above[y] < below[y] ? above[y] : below[y];
        }
        total += k;
    }
    // The integer mean truncates.
    return static_cast<int32_t>(total / h);
}

// kEmptyMargin goes to the first two arguments of the score functions. kEmptyRadius is the radius
// of the mirror padding and the box filter.
constexpr int32_t kEmptyMargin = 50;
constexpr int32_t kEmptyRadius = 20;

} // namespace

// ---------------------------------------------------------------- grey filters

int32_t IDMinimumRowImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k)
{
    // Passes alongColumns = true, so each column is filtered vertically over k rows. The Col
    // variants filter along rows.
    return filter(dst, src, w, h, k, true, Less());
}
int32_t IDMinimumColImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k)
{
    return filter(dst, src, w, h, k, false, Less());
}
int32_t IDMaximumRowImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k)
{
    return filter(dst, src, w, h, k, true, Greater());
}
int32_t IDMaximumColImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k)
{
    return filter(dst, src, w, h, k, false, Greater());
}
// Square minimum over a (2 * (k / 2) + 1)-pixel window.
int32_t IDMinimumImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k)
{
    return filter2(dst, src, w, h, k, Less());
}
int32_t IDMaximumImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k)
{
    return filter2(dst, src, w, h, k, Greater());
}

// Level j puts grey values 0..j in the first class. sigma is w0 * w1 * gap^2, left unnormalised.
// Only levels 1..254 are tried, and 0 comes back when no level leaves both sides non-empty, e.g. a
// single grey level.
int32_t otsu_threshold(const int32_t *hist, int32_t total)
{
    int64_t sumAll = 0;
    for (int32_t i = 0; i < 256; ++i) {
        sumAll += int64_t{i} * hist[i];
    }
    int64_t w0 = hist[0];
    int64_t s = 0;
    float best = 0.0f;
    int32_t level = 0;
    for (int32_t j = 1; j < 255; ++j) {
        w0 += hist[j];
        const int64_t w1 = total - w0;
        // s is only added to past this check. A skipped level either has w0 == 0, so there is
        // nothing to add, or w1 == 0, in which case every later level is skipped too; so the sums
        // stay correct.
        if (w0 == 0 || w1 == 0) {
            continue;
        }
        s += int64_t{j} * hist[j];
        const float mu0 = static_cast<float>(s) / static_cast<float>(w0);
        const float mu1 = static_cast<float>(sumAll - s) / static_cast<float>(w1);
        const float d = mu0 - mu1;
        const float sigma = static_cast<float>(w0) * static_cast<float>(w1) * d * d;
        // With >=, a later level with an equal score replaces an earlier one.
        if (sigma >= best) {
            best = sigma;
            level = j;
        }
    }
    return level;
}

// ---------------------------------------------------------------- coverage

int32_t IPPartialDetect(IDImage *mask, IDImage *img, IDImage *stretched, int32_t range, int32_t w, int32_t h,
                        int32_t *coverage, int32_t *threshold)
{
    // The image must be at least 5 x 5. When range is 199 or less, the stretched image is the one
    // eroded, so it must be given.
    if (img == nullptr || coverage == nullptr || threshold == nullptr || w < 5 || h < 5 ||
        (range <= 199 && stretched == nullptr)) {
        return ID_ERR_ARGUMENT;
    }
    G3_LOG(4, "IPPartialDetect==>start %d", *coverage);
    Img eroded(w, h);
    Img inner(w, h);
    WorkBuf<int64_t> rowSum(static_cast<size_t>(h));
    WorkBuf<int32_t> rows(static_cast<size_t>(h) * 3);
    if (!eroded.ok() || !inner.ok() || !rowSum.ok() || !rows.ok()) {
        return ID_ERR_ARGUMENT;
    }
    // A midpoint that cannot be measured ends the call: taking it as 0 would
    // call a bright empty image fully covered.
    int32_t mid = 0;
    if (image_data_variant_mean(img[0], w, h, &mid) < 0) {
        return ID_ERR_ARGUMENT;
    }
    // A 12-wide minimum (13-pixel window) grows dark areas, closing bright gaps narrower than the
    // window before the split.
    if (IDMinimumImage(eroded.get(), range > 199 ? img : stretched, w, h, 12) != ID_OK) {
        G3_LOG(3, "IDMinimumImage fail\n");
        return ID_ERR_ARGUMENT;
    }
    const Split s = split_dark(eroded.get(), w, h, mask, inner.get());
    *threshold = s.threshold;
    // Flat image: a midpoint above 210 counts as empty (0 percent, mask 0); anything darker counts
    // as fully covered.
    if (s.sigma < kUniformSigma) {
        const bool bright = mid > 210;
        fill_mask(mask, w, h, bright ? 0 : 255);
        *coverage = bright ? 0 : 100;
    } else {
        const int32_t pct = static_cast<int32_t>(s.dark * 100 / static_cast<int64_t>(area(w, h)));
        int32_t cov = pct;
        // Only partial coverage is refined, and the row-filled value can raise it but never lower
        // it. For example, 40 percent dark with filled rows giving 55 reports 55.
        if (pct >= 1 && pct <= 99) {
            const int32_t c = filled_coverage(inner.get(), w, h, rowSum.get(), rows.get());
            cov = c > pct ? c : pct;
        }
        *coverage = cov;
    }
    G3_LOG(4, "IPPartialDetect==>finish %d", *coverage);
    return ID_OK;
}

int32_t IPCoveragePCTAPI(IDImage *mask, IDImage *img, IDImage *stretched, int32_t w, int32_t h, int32_t range,
                         int32_t covThreshold, int32_t *coverage, int32_t *covClass)
{
    if (coverage == nullptr || covClass == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    G3_LOG(4, "IPPartialDetectAPI==>start");
    int32_t threshold = 0;
    // On failure covClass is -1. Otherwise it is 4 when the uncovered share exceeds covThreshold
    // and 3 if not: coverage 70 with threshold 20 leaves 30 > 20, giving 4.
    if (IPPartialDetect(mask, img, stretched, range, w, h, coverage, &threshold) != ID_OK) {
        *covClass = -1;
        return ID_ERR_STEP;
    }
    *covClass = 100 - *coverage > covThreshold ? 4 : 3;
    G3_LOG(4, "IPPartialDetectAPI==>finish");
    return ID_OK;
}

// covClass is set to -1 before the image is checked, so every later failure leaves it defined.
int32_t IDCoveragePercentage(uint8_t *maskOut, int32_t *coverage, int32_t *covClass, IDDetectInput in)
{
    if (coverage == nullptr || covClass == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    *covClass = -1;
    if (in.image == nullptr || in.width < 5 || in.height < 5) {
        return ID_ERR_ARGUMENT;
    }
    const int32_t w = in.width;
    const int32_t h = in.height;
    Img copy(w, h);
    Img mask(w, h);
    Img stretched(w, h);
    if (!copy.ok() || !mask.ok() || !stretched.ok()) {
        return ID_ERR_COPY;
    }
    // Works on a copy, so in.image is only read. The copy's range decides whether the copy or its
    // stretched version is eroded.
    memcpy(copy.get()[0], in.image, area(w, h));
    const int32_t range = image_data_range_roi(copy.get()[0], w, h);
    IDMaxMinNorImage(stretched.get()[0], copy.get()[0], w, h);
    const int32_t rc = IPCoveragePCTAPI(mask.get(), copy.get(), stretched.get(), w, h, range, in.coverage,
                                        coverage, covClass);
    // The mask is copied out whatever rc is.
    if (maskOut != nullptr) {
        memcpy(maskOut, mask.get()[0], area(w, h));
    }
    return rc;
}

// A reduced test with a 7-wide erosion, no midpoint test and no row filling. A flat image is
// always reported as 100 percent with a full mask.
int32_t IDPartialDetection(IDImage *mask, IDImage *img, int32_t w, int32_t h, int32_t *coverage)
{
    if (img == nullptr || coverage == nullptr || w < 3 || h < 3) {
        return ID_ERR_ARGUMENT;
    }
    const int32_t range = image_data_range_roi(img[0], w, h);
    Img eroded(w, h);
    Img stretched(w, h);
    if (!eroded.ok() || !stretched.ok()) {
        return ID_ERR_ARGUMENT;
    }
    IDImage *source = img;
    // The image is stretched only when its range is under 200.
    if (range < 200) {
        IDMaxMinNorImage(stretched.get()[0], img[0], w, h);
        source = stretched.get();
    }
    if (IDMinimumImage(eroded.get(), source, w, h, 7) != ID_OK) {
        G3_LOG(3, "IDMinimumImage fail\n");
        return ID_ERR_STEP;
    }
    const Split s = split_dark(eroded.get(), w, h, mask, nullptr);
    if (s.sigma < kUniformSigma) {
        fill_mask(mask, w, h, 255);
        *coverage = 100;
    } else {
        *coverage = static_cast<int32_t>(s.dark * 100 / static_cast<int64_t>(area(w, h)));
    }
    return ID_OK;
}

// ---------------------------------------------------------------- empty sensor

void idCrop(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t n)
{
    // Drops n pixels on every side and packs the interior into dst as rows of w - 2n bytes, back
    // to back from dst[0]; with w = 108 and n = 2 each row is 104 bytes. Nothing is written when
    // the interior would be empty.
    if (dst == nullptr || src == nullptr || n < 0 || w - 2 * n <= 0 || h - 2 * n <= 0) {
        return;
    }
    uint8_t *out = dst[0];
    const size_t cw = static_cast<size_t>(w - 2 * n);
    for (int32_t y = n; y < h - n; ++y) {
        memcpy(out, src[y] + n, cw);
        out += cw;
    }
}

// Reflects about the edge pixel without repeating it: x = -1 reads 1 and x = w reads w - 2.
// Keeping a below w and h keeps every reflected index inside the image. dst is written as one (w +
// 2a)-wide block from dst[0].
void IDMirrorCopy(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t a)
{
    if (dst == nullptr || src == nullptr || a < 0 || a >= w || a >= h) {
        return;
    }
    const int32_t pw = w + 2 * a;
    for (int32_t y = -a; y < h + a; ++y) {
        const int32_t sy = y < 0 ? -y : (y < h ? y : 2 * h - 2 - y);
        uint8_t *row = dst[0] + static_cast<size_t>(y + a) * static_cast<size_t>(pw);
        const uint8_t *s = src[sy];
        for (int32_t x = -a; x < w + a; ++x) {
            const int32_t sx = x < 0 ? -x : (x < w ? x : 2 * w - 2 - x);
            row[x + a] = s[sx];
        }
    }
}

// Pads by a mirrored pixels, smooths the padded image with IDSmoothImage at a, then crops the same
// a away, so dst is again w x h.
int32_t IDBoxfilterboard101(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t a)
{
    if (dst == nullptr || src == nullptr || a < 0 || a >= w || a >= h) {
        return ID_ERR_ARGUMENT;
    }
    const int32_t pw = w + 2 * a;
    const int32_t ph = h + 2 * a;
    Img padded(pw, ph);
    if (!padded.ok()) {
        return ID_ERR_ARGUMENT;
    }
    IDMirrorCopy(padded.get(), src, w, h, a);
    IDSmoothImage(pw, ph, padded.get(), a);
    idCrop(dst, padded.get(), pw, ph, a);
    return ID_OK;
}

int32_t IDgetEmptyscore(int32_t, int32_t, int32_t g, int32_t mid1, int32_t s1, int32_t, int32_t, int32_t)
{
    if (s1 <= 4 && mid1 > 235 && g <= 21) {
        // Example: midpoint 247 gives ((741 - 630) >> 2) + 70 = 97.
        return ((3 * mid1 - 630) >> 2) + 70;
    }
    if (g >= 22 && g <= 100 && mid1 >= 191 && s1 <= 15) {
        // The score falls linearly with range: g = 22 gives 39 + 45 = 84, and g = 100 gives 45.
        const float v = (1.0f - static_cast<float>(g - 21) / 79.0f) * 40.0f;
        return static_cast<int32_t>(v) + 45;
    }
    return static_cast<int32_t>(static_cast<float>(mid1) / 255.0f * 50.0f);
}

int32_t IDgetEmptyscore616(int32_t x, int32_t, int32_t g, int32_t mid1, int32_t s1, int32_t mid3, int32_t s3,
                           int32_t mid2)
{
    // x / 10 rounded in 1/1024 steps. With x = 50, m is 5.
    const int32_t m = (x * 1024 / 10 + 512) / 1024;
    // With m = 5 this needs range at most 21, midpoint at least 236 and spread at most 4. Midpoint
    // 247 then scores (741 - 630) / 4 + 70 = 97.
    if (g <= m + 16 && mid1 >= 241 - m && s1 <= 4) {
        return (3 * mid1 - 630) / 4 + 70;
    }
    // Example: midpoint 200 and spread 10 give d = 190 and 70 + (475 - 350) / 8 = 85.
    if (mid1 >= 150 && s1 <= 39) {
        const int32_t d = mid1 - s1;
        return 70 + (5 * (d / 2) - 350) / 8;
    }
    if (s3 > 19) {
        return s3 / 10;
    }
    // Example: a box-filtered midpoint of 189 gives 567 / 23 + 10 = 34.
    if (mid3 <= 189) {
        return (3 * mid3) / 23 + 10;
    }
    // Example: a dilated midpoint of 250 gives 30 + 40 = 70.
    if (mid2 > 209) {
        return ((3 * mid2 - 630) >> 2) + 40;
    }
    return mid2 / 25 + 40;
}

int32_t IDEmptyDetectionAPI(IDImage *img, int32_t w, int32_t h, int32_t high, int32_t low, int32_t range,
                            int32_t *score, int32_t *emptyClass)
{
    if (score == nullptr || emptyClass == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    *emptyClass = -1;
    // The 20-pixel reflection needs more than 20 pixels in each direction.
    if (img == nullptr || w <= kEmptyRadius || h <= kEmptyRadius) {
        return ID_ERR_ARGUMENT;
    }
    G3_LOG(4, "IDEmptyDetectionAPI==>start");
    // The first two measures use the image with a two-pixel border cropped off. The box-filter
    // measure uses the whole image.
    const int32_t cw = w - 4;
    const int32_t ch = h - 4;
    Img inner(cw, ch);
    Img dilated(cw, ch);
    Img box(w, h);
    if (!inner.ok() || !dilated.ok() || !box.ok()) {
        return ID_ERR_ARGUMENT;
    }
    idCrop(inner.get(), img, w, h, 2);
    int32_t mid1 = 0;
    // image_data_variant_mean returns a negative value on failure, which is checked for each of
    // the three measures.
    const int32_t s1 = image_data_variant_mean(inner.get()[0], cw, ch, &mid1);
    if (s1 < 0) {
        return ID_ERR_ARGUMENT;
    }
    G3_LOG(3, "%d %d %d", __LINE__, mid1, s1);
    // mid2 and s2 describe the 7 x 7 maximum-filtered interior.
    if (IDMaximumImage(dilated.get(), inner.get(), cw, ch, 7) != ID_OK) {
        return ID_ERR_ARGUMENT;
    }
    int32_t mid2 = 0;
    const int32_t s2 = image_data_variant_mean(dilated.get()[0], cw, ch, &mid2);
    if (s2 < 0) {
        return ID_ERR_ARGUMENT;
    }
    G3_LOG(3, "%d %d %d", __LINE__, mid2, s2);
    if (IDBoxfilterboard101(box.get(), img, w, h, kEmptyRadius) != ID_OK) {
        return ID_ERR_ARGUMENT;
    }
    int32_t mid3 = 0;
    const int32_t s3 = image_data_variant_mean(box.get()[0], w, h, &mid3);
    if (s3 < 0) {
        return ID_ERR_ARGUMENT;
    }
    G3_LOG(3, "%d %d %d", __LINE__, mid3, s3);
    // 108 x 21 images use the 616 scoring. The class is then 1 at or above high, 5 at or above
    // low, and 0 otherwise.
    const int32_t s = (w == 108 && h == 21)
                          ? IDgetEmptyscore616(kEmptyMargin, kEmptyMargin, range, mid1, s1, mid3, s3, mid2)
                          : IDgetEmptyscore(kEmptyMargin, kEmptyMargin, range, mid1, s1, mid3, s3, mid2);
    *score = s;
    *emptyClass = s >= high ? 1 : (s >= low ? 5 : 0);
    G3_LOG(4, "IDEmptyDetectionAPI==>finish");
    return ID_OK;
}

// Copies in.image so that only the copy is filtered, and measures its range before the API call.
int32_t IDEmptyDetection(int32_t *score, int32_t *emptyClass, IDDetectInput in)
{
    if (score == nullptr || emptyClass == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    *emptyClass = -1;
    if (in.image == nullptr || in.width <= kEmptyRadius || in.height <= kEmptyRadius) {
        return ID_ERR_ARGUMENT;
    }
    Img copy(in.width, in.height);
    if (!copy.ok()) {
        return ID_ERR_COPY;
    }
    memcpy(copy.get()[0], in.image, area(in.width, in.height));
    const int32_t range = image_data_range_roi(copy.get()[0], in.width, in.height);
    return IDEmptyDetectionAPI(copy.get(), in.width, in.height, in.emptyHigh, in.emptyLow, range, score,
                               emptyClass);
}
