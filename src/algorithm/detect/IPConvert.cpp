// Image conversions of the detection library: working scale, percentile
// stretch, background subtraction, histogram matching, separable filter,
// reconstruction, area resampling and the generator-network entry points.
#include "IPConvert.h"

#include <string.h>

#include "IDImage.h"
#include "IDImageInternal.h"
#include "KernelSysLib.h"
#include "dl_api.h"
#include "g3_table.h"

#define G3_LOG_FILE "IPConvert.cpp"

using idimg::area;
using idimg::WorkBuf;

// ---------------------------------------------------------------- tables

namespace
{

// Per-level increments of the target histogram as runs: last level of the
// run and the increment of each of its levels.
struct Run {
    int32_t last, inc;
};
constexpr Run kCdfRuns[] = {{6, 5},   {26, 6},  {33, 7},  {53, 6},  {64, 5},  {74, 4},  {85, 3},
                            {98, 2},  {120, 1}, {129, 0}, {151, 1}, {164, 2}, {175, 3}, {185, 4},
                            {196, 5}, {216, 6}, {223, 7}, {243, 6}, {254, 5}, {255, 4}};

struct CdfTable {
    int32_t v[256];
};

constexpr CdfTable cdf_from_runs()
{
    CdfTable t{};
    int32_t sum = 0, level = 0;
    for (const Run &r : kCdfRuns) {
        for (; level <= r.last; ++level) {
            sum += r.inc;
            t.v[level] = sum;
        }
    }
    return t;
}
constexpr CdfTable kCdf = cdf_from_runs();
static_assert(kCdf.v[0] == 5 && kCdf.v[6] == 35 && kCdf.v[26] == 155, "rising part of the target histogram");
static_assert(kCdf.v[120] == 500 && kCdf.v[129] == 500, "no pixels at levels 121..129");
static_assert(kCdf.v[255] == 1024, "the target ends at the matching scale");

} // namespace

// The table as computed at build time from the runs above.
const int32_t (&default_hist_cdf)[256] = kCdf.v;

const int32_t gaussian_filter_r3[4] = {72, 134, 195, 221};

// The boundary network's weights are the algorithm's own 7-rows-to-3 table:
// one set of data under both names.
const int32_t (&IDVGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3)[3101] = VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3;

// ---------------------------------------------------------------- scales

void IPcast_to(int32_t *dst, const uint8_t *src, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

void IPnormalize_to(int32_t *values, int32_t n, int32_t high, int32_t low)
{
    const int64_t span = int64_t{high} - low;
    if (span < 1 || n < 1) {
        return;
    }
    const int64_t k = 65535 / span;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t v = values[i];
        values[i] = v < low ? 0 : v > high ? 65535 : static_cast<int32_t>((v - low) * k);
    }
}

int32_t *IPconvert_to(const uint8_t *src, int32_t n, int32_t high, int32_t low)
{
    if (n < 1) {
        return nullptr;
    }
    int32_t *out = static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(n), sizeof(int32_t)));
    if (out != nullptr) {
        IPcast_to(out, src, n);
        IPnormalize_to(out, n, high, low);
    }
    return out;
}

void IPreverse_to(uint8_t *dst, const int32_t *src, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>((static_cast<uint32_t>(src[i]) * 255u + 32768u) >> 16);
    }
}

void IPcount_max_min8(const uint8_t *src, int32_t n, int32_t *high, int32_t *low, int32_t percent)
{
    if (high != nullptr) {
        *high = 255;
    }
    if (low != nullptr) {
        *low = 0;
    }
    if (n < 1) {
        return;
    }
    // 32-bit counters: more than 65,535 equal pixels must not wrap.
    WorkBuf<uint32_t> hist(256);
    if (!hist.ok()) {
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        ++hist[src[i]];
    }
    const int64_t t = int64_t{percent} * n / 100;
    int32_t lo = 255, hi = 0;
    int64_t cum = 0;
    for (int32_t i = 0; i < 256; ++i) {
        cum += hist[static_cast<size_t>(i)];
        if (cum > t) {
            lo = i;
            break;
        }
    }
    cum = 0;
    for (int32_t i = 255; i >= 0; --i) {
        cum += hist[static_cast<size_t>(i)];
        if (cum > t) {
            hi = i;
            break;
        }
    }
    if (high != nullptr) {
        *high = hi;
    }
    if (low != nullptr) {
        *low = lo;
    }
}

void IPmax_min_normalize8(uint8_t *dst, const uint8_t *src, int32_t w, int32_t h, int32_t percent)
{
    if (w <= 0 || h <= 0) {
        return;
    }
    const int64_t n64 = int64_t{w} * h;
    if (n64 > INT32_MAX) {
        return;
    }
    const int32_t n = static_cast<int32_t>(n64);
    int32_t high = 255, low = 0;
    IPcount_max_min8(src, n, &high, &low, percent);
    if (high <= low) {
        // Nothing to stretch: the stretch would map every value to 0 or 1.
        memmove(dst, src, static_cast<size_t>(n));
        return;
    }
    int32_t *work = IPconvert_to(src, n, high, low);
    if (work == nullptr) {
        return;
    }
    IPreverse_to(dst, work, n);
    KSFree(work);
}

// ---------------------------------------------------------------- background and reconstruction

namespace
{

// w x h as a pixel count when both are positive and it fits an int32, else 0.
int32_t pixel_count(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    const int64_t n = int64_t{w} * h;
    return n > INT32_MAX ? 0 : static_cast<int32_t>(n);
}

} // namespace

int32_t *IPbackground_subtract(const uint8_t *src, int32_t h, int32_t w, int32_t radius, int32_t passes)
{
    const int32_t n = pixel_count(w, h);
    if (n == 0 || src == nullptr) {
        return nullptr;
    }
    IDImage *bg = IDAllocByteImage(w, h);
    int32_t *out = static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(n), sizeof(int32_t)));
    if (bg == nullptr || out == nullptr) {
        IDFree2DImage(bg);
        KSFree(out);
        return nullptr;
    }
    memcpy(bg[0], src, static_cast<size_t>(n));
    for (int32_t p = 0; p < passes; ++p) {
        IDSmoothImage(w, h, bg, radius);
    }
    int32_t lo = 255, hi = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t d = int32_t{src[i]} - bg[0][i];
        out[i] = d;
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
    }
    IPnormalize_to(out, n, hi, lo);
    IDFree2DImage(bg);
    return out;
}

void phase_1_process_c(uint8_t *img, int32_t h, int32_t w, int32_t passes)
{
    const int32_t n = pixel_count(w, h);
    if (n == 0 || img == nullptr) {
        return;
    }
    WorkBuf<uint8_t> work(static_cast<size_t>(n));
    if (!work.ok()) {
        return;
    }
    // A copy first, so a stretch that cannot get its own buffer leaves the
    // plain image to work on rather than zeros.
    memcpy(work.get(), img, static_cast<size_t>(n));
    IPmax_min_normalize8(work.get(), work.get(), w, h, 0);
    int32_t *flat = IPbackground_subtract(work.get(), h, w, 2, passes);
    if (flat == nullptr) {
        return;
    }
    IPreverse_to(img, flat, n);
    KSFree(flat);
}

int32_t check_line_byte(const uint8_t *p, int32_t n)
{
    if (n < 1) {
        return -255;
    }
    int32_t lo = 255, hi = 0;
    for (int32_t i = 0; i < n; ++i) {
        lo = p[i] < lo ? p[i] : lo;
        hi = p[i] > hi ? p[i] : hi;
    }
    return hi - lo;
}

int32_t is_avail_block_byte(const uint8_t *p, int32_t n)
{
    // Only the first 8 bytes are looked at; a shorter line is read no further.
    return check_line_byte(p, n < 8 ? n : 8) > 10 ? 1 : 0;
}

int32_t fill_hist_table_byte(const uint8_t *p, int32_t n, int32_t *hist)
{
    if (n < 1) {
        return -1;
    }
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        ++hist[p[i]];
        sum += p[i];
    }
    if (!is_avail_block_byte(p, n)) {
        return -1;
    }
    const int64_t mean = sum / n;
    return mean > 255 ? 255 : static_cast<int32_t>(mean);
}

void hist_match_int(const int32_t *hist, int32_t scale, int32_t n, const int32_t *target, int32_t *map)
{
    if (n < 1) {
        return;
    }
    int64_t cum = 0;
    int32_t k = 0;
    for (int32_t j = 0; j < 256; ++j) {
        cum += hist[j];
        const int64_t c = cum * scale / n;
        int32_t m = k;
        while (m < 256 && target[m] < c) {
            ++m;
        }
        if (m < 256) {
            map[j] = m;
            k = m;
        }
    }
}

namespace
{

// One pass along `count` lines of `len` pixels: line i starts at in + i *
// len; its filtered pixel j goes to out[j * outStride + i * outStep]. Indices
// beyond the line reflect without repeating the edge pixel (len > r).
void filter_lines(const uint8_t *in, int32_t count, int32_t len, uint8_t *out, int32_t outStride,
                  const int32_t *k, int32_t r)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *x = in + int64_t{i} * len;
        for (int32_t j = 0; j < len; ++j) {
            int32_t s = x[j] * k[r] / 1024;
            for (int32_t t = 1; t <= r; ++t) {
                const int32_t a = j - t < 0 ? t - j : j - t;
                const int32_t b = j + t >= len ? 2 * (len - 1) - (j + t) : j + t;
                s += (x[a] + x[b]) * k[r - t] / 1024;
            }
            out[int64_t{j} * outStride + i] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
        }
    }
}

} // namespace

void separable_filter_int(uint8_t *img, int32_t rows, int32_t cols, const int32_t *kernel, int32_t r)
{
    // The reflection reaches r pixels past each end: a shorter line has no
    // such pixels to read.
    if (img == nullptr || kernel == nullptr || r < 0 || rows <= r || cols <= r) {
        return;
    }
    const int32_t n = pixel_count(cols, rows);
    WorkBuf<uint8_t> t(static_cast<size_t>(n));
    if (n == 0 || !t.ok()) {
        return;
    }
    // Rows into the transposed buffer (cols lines of rows pixels), then its
    // lines (the image's columns) back into the image.
    filter_lines(img, rows, cols, t.get(), rows, kernel, r);
    filter_lines(t.get(), cols, rows, img, cols, kernel, r);
}

uint8_t *IPreconstruct_image_int(const uint8_t *src, int32_t w, int32_t h, int32_t passes)
{
    const int32_t n = pixel_count(w, h);
    if (n == 0 || src == nullptr) {
        return nullptr;
    }
    uint8_t *img = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(n)));
    if (img == nullptr) {
        return nullptr;
    }
    memcpy(img, src, static_cast<size_t>(n));
    phase_1_process_c(img, h, w, passes);
    int32_t hist[256] = {};
    int32_t map[256] = {};
    fill_hist_table_byte(img, n, hist);
    hist_match_int(hist, 1024, n, default_hist_cdf, map);
    for (int32_t i = 0; i < n; ++i) {
        img[i] = static_cast<uint8_t>(map[img[i]]);
    }
    separable_filter_int(img, h, w, gaussian_filter_r3, 3);
    return img;
}

// ---------------------------------------------------------------- resampling

namespace
{

// Splits `outCount` outputs of `take` units each over inputs of `hold` units
// each, in order; emit(output, input, units) for every share.
template <typename Emit> void share_units(int32_t outCount, int64_t take, int64_t hold, Emit emit)
{
    int32_t in = 0;
    int64_t left = hold;
    for (int32_t o = 0; o < outCount; ++o) {
        int64_t need = take;
        while (need > 0) {
            const int64_t u = need < left ? need : left;
            emit(o, in, u);
            need -= u;
            left -= u;
            if (left == 0) {
                ++in;
                left = hold;
            }
        }
    }
}

} // namespace

uint8_t *IPresample(const uint8_t *src, int32_t w, int32_t h, int32_t W, int32_t H)
{
    if (src == nullptr || w <= 0 || h <= 0 || W <= 0 || H <= 0 || W >= 65536 || H >= 65536) {
        return nullptr;
    }
    const size_t table = area(W, h);
    WorkBuf<int64_t> sums(table);
    WorkBuf<int64_t> row(static_cast<size_t>(W));
    uint8_t *out = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(W) * static_cast<uint64_t>(H)));
    if (!sums.ok() || !row.ok() || out == nullptr) {
        KSFree(out);
        return nullptr;
    }
    // Horizontal: each source pixel holds W units, each output column takes w.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t *s = src + int64_t{y} * w;
        int64_t *d = sums.get() + int64_t{y} * W;
        share_units(W, w, W, [&](int32_t o, int32_t i, int64_t u) { d[o] += u * s[i]; });
    }
    // Vertical: each table row holds H units, each output row takes h; the
    // weighted rows are summed into one row of totals per output row.
    const uint64_t total = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    int32_t current = 0;
    auto flush = [&](int32_t y) {
        uint8_t *d = out + int64_t{y} * W;
        for (int32_t x = 0; x < W; ++x) {
            d[x] = static_cast<uint8_t>((total / 2 + static_cast<uint64_t>(row[static_cast<size_t>(x)])) /
                                        total);
            row[static_cast<size_t>(x)] = 0;
        }
    };
    share_units(H, h, H, [&](int32_t o, int32_t i, int64_t u) {
        if (o != current) {
            flush(current);
            current = o;
        }
        const int64_t *s = sums.get() + int64_t{i} * W;
        for (int32_t x = 0; x < W; ++x) {
            row[static_cast<size_t>(x)] += u * s[x];
        }
    });
    flush(current);
    return out;
}

// ---------------------------------------------------------------- generator entry points

namespace
{

// Entry-point code of a network's result.
int32_t network_code(int32_t rc)
{
    return rc == 0 ? ID_OK : rc == ML_ERR_MEMORY ? ID_ERR_ARGUMENT : ID_ERR_STEP;
}

// The output side 1.4 n, rounded.
int64_t super_size(int64_t n)
{
    return (7168 * n / 5 + 512) >> 10;
}

} // namespace

int32_t IDgenerate_WettoNormal(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h, const int32_t *weights)
{
    G3_LOG(3, "996100==>");
    if (dst == nullptr || weights == nullptr || src == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    const int32_t rc = network_code(MLgenerate_WettoNormal(src, dst, w, h, weights));
    if (rc != ID_OK) {
        return rc;
    }
    G3_LOG(3, "9961FF==>");
    return ID_OK;
}

int32_t IDgenerate_HeavytoLight(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h,
                                const int32_t *weights)
{
    G3_LOG(3, "997101==>%d %d", w, h);
    if (dst == nullptr || weights == nullptr || src == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    // The heavy-to-light generator has the wet-to-normal network's shape.
    const int32_t rc = network_code(MLgenerate_WettoNormal(src, dst, w, h, weights));
    if (rc != ID_OK) {
        return rc;
    }
    G3_LOG(3, "9971ff==>");
    return ID_OK;
}

int32_t IDgenerate_SuperResolution(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h, int32_t W,
                                   int32_t H, const int32_t *weights)
{
    G3_LOG(3, "996701==>");
    if (w < 1 || h < 1 || W != super_size(w) || H != super_size(int64_t{h} + 6)) {
        return ID_ERR_OUTPUT_SIZE;
    }
    // The boundary network reads the 7 nearest rows (and needs 7 columns) and
    // takes sides up to 4096; refused before anything is allocated.
    if (src == nullptr || dst == nullptr || weights == nullptr || w < 7 || h < 7 || w > 4096 || h > 4096) {
        return ID_ERR_ARGUMENT;
    }
    const int32_t eh = h + 6;
    uint8_t *ext = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(area(w, eh))));
    void *work = KSAlloc(ML_EDGE_WORK_BYTES);
    if (ext == nullptr || work == nullptr) {
        KSFree(ext);
        KSFree(work);
        return ID_ERR_ARGUMENT;
    }
    int32_t ew = w, eh2 = h;
    const int32_t edge =
        MLgenerate_edge_7to3(src, ext, &ew, &eh2, 3, 0, IDVGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, work);
    KSFree(work);
    if (edge != 0) {
        KSFree(ext);
        return network_code(edge);
    }
    IDImage *r = resample_image(ext, ew, eh2, W, H);
    KSFree(ext);
    if (r == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    const int32_t rc = network_code(MLgenerate_SuperResolution(r[0], dst, W, H, weights));
    IDFree2DImage(r);
    if (rc != ID_OK) {
        return rc;
    }
    G3_LOG(3, "9967FF==>");
    return ID_OK;
}
