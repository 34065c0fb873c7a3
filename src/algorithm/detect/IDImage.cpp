// ID image library: the image record, the grey range and spread, the max-min
// stretch and the bilinear resampler, and the constant tables.
#include "IDImage.h"

#include <string.h>

#include "IDImageInternal.h"
#include "KernelSysLib.h"

#include "IDImageTables.inc"

using idimg::WorkBuf;

// Makes one allocation holding h row pointers followed by all rows back to back, and points each
// row at its slice. For w = 3, h = 2 and elemSize = 4, that is two pointers, then 24 pixel bytes.
IDImage *IDAllocTypeImage(int32_t w, int32_t h, int32_t elemSize)
{
    if (w <= 0 || h <= 0 || elemSize <= 0) {
        return nullptr;
    }
    const size_t rows = static_cast<size_t>(h);
    const size_t row = static_cast<size_t>(w) * static_cast<size_t>(elemSize);
    const size_t ptrs = rows * sizeof(IDImage);
    // The first test catches a wrapped w * elemSize product by dividing back. The second keeps
    // ptrs + row * rows within SIZE_MAX.
    if (row / static_cast<size_t>(elemSize) != static_cast<size_t>(w) || row > (SIZE_MAX - ptrs) / rows) {
        return nullptr;
    }
    IDImage *img = static_cast<IDImage *>(KSCAlloc(1, ptrs + row * rows));
    if (img == nullptr) {
        return nullptr;
    }
    // Pixel storage starts right after the table of row pointers, so rows are contiguous and row 0
    // begins the block.
    uint8_t *block = reinterpret_cast<uint8_t *>(img) + ptrs;
    for (size_t i = 0; i < rows; ++i) {
        img[i] = block + i * row;
    }
    return img;
}

IDImage *IDAllocByteImage(int32_t w, int32_t h)
{
    return IDAllocTypeImage(w, h, 1);
}
IDImage *IDAllocIntImage(int32_t w, int32_t h)
{
    return IDAllocTypeImage(w, h, 4);
}

// The whole image is one allocation, so h is not needed and both free functions do the same.
void IDFreeImage(IDImage *img, int32_t /*h*/)
{
    KSFree(img);
}
void IDFree2DImage(IDImage *img)
{
    KSFree(img);
}

void IDCopyByteImage(IDImage *dst, IDImage *src, int32_t w, int32_t h)
{
    if (dst == nullptr || src == nullptr || w <= 0 || h <= 0) {
        return;
    }
    // A single copy of w * h bytes from row 0 relies on the rows being contiguous, as
    // IDAllocTypeImage lays them out.
    memcpy(dst[0], src[0], idimg::area(w, h));
}

// Counts whole 16-pixel blocks, dropping any remainder: 100 x 50 gives 6 x 3.
void IDComputeBlockedImageSize(int32_t w, int32_t h, int32_t *bw, int32_t *bh)
{
    *bw = w / 16;
    *bh = h / 16;
}

namespace
{

// Percentile band of the interior without a frame of `frame` pixels: d the
// smallest value, lo and hi the levels above d between which all but 1 % of
// the pixels lie on each side. False when the work buffer is missing.
struct Band {
    // lo starts at 255 and hi at 0. percentile_band keeps these when no level passes the 1 %
    // count.
    int32_t n = 0, d = 0, lo = 255, hi = 0;
};

bool percentile_band(const uint8_t *img, int32_t w, int32_t h, int32_t frame, Band *band,
                     WorkBuf<uint8_t> &work)
{
    // The interior must be non-empty. Each caller checks the size for its frame first.
    const int32_t iw = w - 2 * frame;
    const int32_t ih = h - 2 * frame;
    if (!work.ok()) {
        return false;
    }
    band->n = iw * ih;
    int32_t m = 255;
    for (int32_t y = 0; y < ih; ++y) {
        // The interior row y lies frame rows down and frame columns in. It is copied into work and
        // scanned for the minimum m.
        const uint8_t *row = img + idimg::area(w, y + frame) + frame;
        memcpy(work.get() + idimg::area(iw, y), row, static_cast<size_t>(iw));
        for (int32_t x = 0; x < iw; ++x) {
            m = row[x] < m ? row[x] : m;
        }
    }
    int32_t hist[256] = {0};
    for (int32_t i = 0; i < band->n; ++i) {
        // m is the interior minimum, so v - m always falls in 0..255.
        ++hist[work[static_cast<size_t>(i)] - m];
    }
    // q is 1 % of the interior: 10000 pixels give q = 100. Under 100 pixels, q = 0, so lo becomes
    // the first non-empty level, which is 0.
    const int32_t q = band->n * 10 / 1000;
    band->d = m;
    band->lo = 255;
    int32_t cum = 0;
    for (int32_t i = 0; i < 256; ++i) {
        cum += hist[i];
        if (cum > q) {
            band->lo = i;
            break;
        }
    }
    // Pixels above level e: n - (H[0] + ... + H[e]).
    int32_t above = 0; // none above 255
    band->hi = 0;
    // At level e, above counts the pixels strictly above e. hi becomes the first e from the top
    // where that count exceeds q. For example, with q = 100 and 150 pixels at 250 and none higher,
    // hi = 249. Level 0 is never tested, so hi stays 0 when nothing passes.
    for (int32_t e = 255; e > 0; --e) {
        if (above > q) {
            band->hi = e;
            break;
        }
        above += hist[e];
    }
    return true;
}

} // namespace

// Returns the spread hi - lo of the 1 % band inside a one-pixel border, or -1 when the work buffer
// is missing.
int32_t image_data_range_roi(const uint8_t *img, int32_t w, int32_t h)
{
    // No interior: the percentile search finds lo = 255 and hi = 0.
    if (w < 3 || h < 3) {
        return -255;
    }
    WorkBuf<uint8_t> work(idimg::area(w - 2, h - 2));
    Band band;
    if (!percentile_band(img, w, h, 1, &band, work)) {
        return -1;
    }
    return band.hi - band.lo;
}

int32_t image_data_variant_mean(const uint8_t *img, int32_t w, int32_t h, int32_t *mid)
{
    if (w < 5 || h < 5) {
        return -1;
    }
    WorkBuf<uint8_t> work(idimg::area(w - 4, h - 4));
    Band band;
    if (!percentile_band(img, w, h, 2, &band, work)) {
        return -1;
    }
    // This is d plus the midpoint of lo and hi, as an absolute grey level. For example, d = 10, lo
    // = 20 and hi = 200 give (20 + 200 + 20) >> 1 = 120.
    const int32_t m = (band.lo + band.hi + 2 * band.d) >> 1;
    *mid = m;
    int64_t sum = 0;
    int64_t count = 0;
    // Averages the absolute distance from mid over pixels whose absolute value lies within d + lo
    // and d + hi. It returns 0 when no pixel is in that band.
    for (int32_t i = 0; i < band.n; ++i) {
        const int32_t v = work[static_cast<size_t>(i)];
        if (v >= band.d + band.lo && v <= band.d + band.hi) {
            sum += v > m ? v - m : m - v;
            ++count;
        }
    }
    return count == 0 ? 0 : static_cast<int32_t>(sum / count);
}

// Copies src to dst and stretches the range from lo to hi onto 0..255. A flat image is left as a
// plain copy.
void IDMaxMinNorImage(uint8_t *dst, const uint8_t *src, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) {
        return;
    }
    const size_t n = idimg::area(w, h);
    int32_t hi = 0;
    int32_t lo = 255;
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        hi = src[i] > hi ? src[i] : hi;
        lo = src[i] < lo ? src[i] : lo;
    }
    if (hi == lo) {
        return;
    }
    // 261120 is 255 * 1024, a fixed-point scale with 10 fractional bits. For lo = 50 and hi = 150,
    // k = 2611, so 150 maps to (100 * 2611 + 512) >> 10 = 255 and 50 maps to 0.
    const int32_t k = 261120 / (hi - lo);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(((dst[i] - lo) * k + 512) >> 10);
    }
}

namespace
{

// Source index and fraction (1/1024) of a position in 1/2^20 pixel. A
// position before the first pixel (scale factor 2 or more) reads the first
// pixel with no fraction.
void sample_at(int64_t pos, int32_t *index, int32_t *frac)
{
    // The division truncates toward zero. A position between -1 pixel and 0 therefore gives index
    // 0 with a fraction of 0 or below, which the caller treats like no fraction.
    int64_t i = pos / (int64_t{1} << 20);
    int64_t f = (pos / 1024) % 1024;
    if (i < 0) {
        i = 0;
        f = 0;
    }
    *index = static_cast<int32_t>(i);
    *frac = static_cast<int32_t>(f);
}

} // namespace

IDImage *resample_image(const uint8_t *src, int32_t sw, int32_t sh, int32_t dw, int32_t dh)
{
    if (src == nullptr || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) {
        return nullptr;
    }
    IDImage *out = IDAllocByteImage(dw, dh);
    if (out == nullptr) {
        return nullptr;
    }
    // The source-to-destination step in 1/1024 pixel: sw = 200 and dw = 100 give 2048.
    const int64_t sx = int64_t{sw} * 1024 / dw;
    const int64_t sy = int64_t{sh} * 1024 / dh;
    for (int32_t i = 0; i < dh; ++i) {
        int32_t r = 0;
        int32_t fy = 0;
        // The position is step * (i - 1/2) in 1/2^20 pixel. With a step of 2048, row 0 is clamped
        // to source row 0 and row 1 reads source row 1 with no fraction.
        sample_at(sy * (1024 * int64_t{i} - 512), &r, &fy);
        // At or past the last source row there is no next row, so the fraction is dropped.
        if (r >= sh - 1) {
            r = sh - 1;
            fy = 0;
        }
        const uint8_t *row = src + idimg::area(sw, r);
        // next equals row when there is no vertical fraction, so no row past the image is read.
        const uint8_t *next = fy > 0 ? row + sw : row;
        for (int32_t j = 0; j < dw; ++j) {
            int32_t c = 0;
            int32_t fx = 0;
            sample_at(sx * (1024 * int64_t{j} - 512), &c, &fx);
            const int64_t a = row[c];
            const int64_t a2 = next[c];
            int64_t v;
            // Three cases: at the last column or with no horizontal fraction, only vertical
            // blending; with no vertical fraction, only horizontal; otherwise full bilinear. The
            // weights total 2^20, and 2^19 rounds to nearest.
            if (c >= sw - 1 || fx <= 0) {
                v = fy > 0 ? (a * 1024 * (1024 - fy) + a2 * 1024 * fy + (1 << 19)) / (1 << 20) : a;
            } else if (fy <= 0) {
                v = ((1024 - fx) * a + fx * row[c + 1] + 512) >> 10;
            } else {
                v = (((1024 - fx) * a + fx * row[c + 1]) * (1024 - fy) +
                     ((1024 - fx) * a2 + fx * next[c + 1]) * fy + (1 << 19)) >>
                    20;
            }
            out[i][j] = static_cast<uint8_t>(v);
        }
    }
    return out;
}
