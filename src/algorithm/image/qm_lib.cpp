// Quick matcher: pre-filters, keypoints, descriptors, quality measures and
// the Hamming-distance matcher on 16-bit images.
#include "qm_lib.h"

#include "KernelSysLib.h"
#include "g3_extract.h"
#include "g3_lib_image.h"
#include "g3_lib_matrix.h"
#include "g3_match.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

// Divided by a grey range it gives a 10-bit fixed-point gain that maps the range onto 0..255;
// range 160 gives 1632.
constexpr int32_t kStretchNumerator = 261120; // 255 << 10
constexpr int32_t kHistDivisor = 16;          // 6.25 % / 93.75 % points
constexpr int32_t kEdgeMargin = 7;            // keypoints keep 7 pixels off every edge
constexpr int32_t kMinSide = 15;              // sides of 14 or fewer give no keypoints
constexpr int32_t kNearBox = 4;               // keypoint and pair neighbourhood
constexpr int32_t kMaxSide = 65535;

// Copied by qm_alloc_option and read field by field wherever opt is null.
const qm_option kDefaults = {50, 16, 0, 0, 0, 7, 22, 120, 0};

int16_t saturate16(int32_t v)
{
    return static_cast<int16_t>(std::min(32767, std::max(-32768, v)));
}

// Two's complement reading of the low 16 bits.
int16_t wrap16(uint32_t v)
{
    // Example: 0x18000 keeps 0x8000 and reads −32768; 0xFFFF reads −1.
    const uint32_t u = v & 0xFFFFu;
    return static_cast<int16_t>(u < 0x8000u ? int32_t(u) : int32_t(u) - 0x10000);
}

// Clamps a stored count to 0..hi before it indexes fixed arrays.
int32_t clamp_count(int32_t n, int32_t hi)
{
    return std::min(hi, std::max(0, n));
}

// The central W x H window of a w x h byte image.
struct Window {
    // base points at the window's top-left pixel; stride is the full image width.
    uint8_t *base;
    int32_t stride;
    int32_t w;
    int32_t h;
    uint8_t *row(int32_t y) const { return base + size_t(y) * size_t(stride); }
};

// Centred window no larger than out. Example: w 100 and out width 80 give x0 10.
Window central(uint8_t *pixels, int32_t w, int32_t h, const matrix16 *out)
{
    const int32_t W = std::min<int32_t>(w, out->width);
    const int32_t H = std::min<int32_t>(h, out->height);
    const int32_t x0 = (w - W) / 2;
    const int32_t y0 = (h - H) / 2;
    return {pixels + size_t(y0) * size_t(w) + size_t(x0), w, W, H};
}

// Grey distance between the levels where 1/c of the pixels is reached from the dark and from the
// bright end; c 16 gives the 6.25% and 93.75% points. Example: 10 000 pixels need 625 from each
// side. An empty window passes both tests at once: low 0, high 255, result 255.
int32_t hist_spread(const Window &win, int32_t c, int32_t *high, int32_t *low)
{
    if (c < 1) {
        c = 1;
    }
    int32_t hist[256] = {};
    for (int32_t y = 0; y < win.h; ++y) {
        const uint8_t *r = win.row(y);
        for (int32_t x = 0; x < win.w; ++x) {
            ++hist[r[x]];
        }
    }
    const int64_t n = int64_t(win.w) * win.h / c;
    int32_t lo = 256;
    int64_t sum = 0;
    for (int32_t g = 0; g < 256; ++g) {
        sum += hist[g];
        if (sum >= n) {
            lo = g;
            break;
        }
    }
    int32_t hi = -1;
    sum = 0;
    for (int32_t g = 255; g >= 0; --g) {
        sum += hist[g];
        if (sum >= n) {
            hi = g;
            break;
        }
    }
    if (high != nullptr) {
        *high = hi;
    }
    if (low != nullptr) {
        *low = lo;
    }
    return hi - lo;
}

// v < lo -> 0, else ((v - lo) * k + 512) >> 10 saturated to int16; nothing
// when the values leave no range (hi = lo). With hi < lo (only 0 and 255
// present) k is negative and every value maps to 0.
void stretch(matrix16 *out, int32_t W, int32_t H, int32_t hi, int32_t lo)
{
    if (hi == lo) {
        return;
    }
    // Example: hi 200, lo 40 give k 1632, so 120 maps to 128 and 200 to 255.
    const int64_t k = kStretchNumerator / (hi - lo);
    for (int32_t y = 0; y < H; ++y) {
        int16_t *r = out->rows[y];
        for (int32_t x = 0; x < W; ++x) {
            const int32_t v = r[x];
            if (v < lo) {
                r[x] = 0;
            } else {
                const int64_t s = ((int64_t(v) - lo) * k + 512) >> 10;
                r[x] = saturate16(int32_t(std::max<int64_t>(std::min<int64_t>(s, 32767), -32768)));
            }
        }
    }
}

// The 16-bit result goes back into the source window, clamped to 0..255.
void write_back(const Window &win, const matrix16 *out)
{
    for (int32_t y = 0; y < win.h; ++y) {
        uint8_t *r = win.row(y);
        for (int32_t x = 0; x < win.w; ++x) {
            r[x] = static_cast<uint8_t>(std::min<int32_t>(std::max<int32_t>(out->rows[y][x], 0), 255));
        }
    }
}

// Box sum over columns x0..x1, rows y0..y1 of a modulo-2^32 summed-area table.
int32_t box_sum(const int_matrix *s, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    // Indices of −1 read as 0, so boxes touching row or column 0 need no special case; unsigned
    // arithmetic lets wrapped table entries cancel.
    auto at = [s](int32_t x, int32_t y) -> uint32_t {
        return (x < 0 || y < 0) ? 0u : static_cast<uint32_t>(s->rows[y][x]);
    };
    const uint32_t v = at(x1, y1) - at(x0 - 1, y1) - at(x1, y0 - 1) + at(x0 - 1, y0 - 1);
    return static_cast<int32_t>(v);
}

// Binary descriptor from box sums around (x, y) in the image, Ix and Iy tables: four 5×5 quadrants
// sharing the centre row and column, then a 3×3 grid of 3×3 cells over x−4..x+4. Pairwise
// comparisons give 3·6 + 3·36 = 126 bits. Points within 4 pixels of an edge keep an all-zero
// descriptor.
void describe(const int_matrix *const sat[3], qm_feature *e, int32_t W, int32_t H)
{
    memset(e->desc, 0, sizeof e->desc);
    const int32_t x = e->x;
    const int32_t y = e->y;
    if (x - kNearBox < 0 || y - kNearBox < 0 || x + kNearBox >= W || y + kNearBox >= H) {
        return;
    }
    int32_t bit = 0;
    int32_t v1[12];
    for (int32_t g = 0; g < 3; ++g) {
        const int_matrix *s = sat[g];
        v1[g * 4 + 0] = box_sum(s, x - 4, y - 4, x, y);
        v1[g * 4 + 1] = box_sum(s, x, y - 4, x + 4, y);
        v1[g * 4 + 2] = box_sum(s, x - 4, y, x, y + 4);
        v1[g * 4 + 3] = box_sum(s, x, y, x + 4, y + 4);
    }
    // bit carries on, so the grid bits follow the quadrant bits.
    qm_binary_comparison(v1, e->desc, &bit, 4);
    int32_t v2[27];
    for (int32_t g = 0; g < 3; ++g) {
        for (int32_t by = 0; by < 3; ++by) {
            for (int32_t bx = 0; bx < 3; ++bx) {
                const int32_t x0 = x - 4 + 3 * bx;
                const int32_t y0 = y - 4 + 3 * by;
                v2[g * 9 + by * 3 + bx] = box_sum(sat[g], x0, y0, x0 + 2, y0 + 2);
            }
        }
    }
    qm_binary_comparison(v2, e->desc, &bit, 9);
}

// Descriptors of every entry of rec; false (descriptors unwritten) when a
// summed-area table cannot be allocated.
bool describe_all(const matrix16 *img, const matrix16 *ix, const matrix16 *iy, qm_features *rec)
{
    // Tables of image, Ix and Iy, in the order describe reads them.
    int_matrix *sat[3] = {create_progressive_accumulate_matrix(img), create_progressive_accumulate_matrix(ix),
                          create_progressive_accumulate_matrix(iy)};
    const bool ok = sat[0] != nullptr && sat[1] != nullptr && sat[2] != nullptr;
    if (ok) {
        const int32_t n = clamp_count(rec->count, QM_MAX_FEATURES);
        for (int32_t i = 0; i < n; ++i) {
            describe(sat, &rec->entries[i], img->width, img->height);
        }
    }
    for (int_matrix *s : sat) {
        matrix_free(s);
    }
    return ok;
}

// Percent of 5×5 windows, stepped by 2, that are not background. The contrast f places grey limits
// on the stretched scale: t1 ≈ 255·(f−10)/f and, above 30, t2 ≈ 255·(2f/3)/f. Example: f 50 gives
// t1 204 and t2 168. Background means brighter than t1, response energy at most 249, or low energy
// with mean at least t2. f 0 returns 0.
int32_t coverage_percent(const matrix16 *img, const matrix16 *resp, int32_t f)
{
    if (f == 0) {
        return 0;
    }
    const int32_t W = img->width;
    const int32_t H = img->height;
    const int32_t t1 = ((kStretchNumerator / f) * (f - 10) + 512) >> 10;
    int32_t t2 = t1;
    int32_t area = 625;
    if (f > 30) {
        t2 = ((kStretchNumerator / f) * (2 * f / 3) + 512) >> 10;
        // Higher contrast lowers the energy limit: 625 up to 100, then 500, 375, and 250 above
        // 230.
        area = f <= 100 ? 625 : f <= 200 ? 500 : f <= 230 ? 375 : 250;
    }
    int32_t windows = 0;
    int32_t background = 0;
    for (int32_t bottom = 4; bottom <= H - 1; bottom += 2) {
        for (int32_t left = 0; left <= W - 5; left += 2) {
            int32_t sum = 0;
            int32_t energy = 0;
            for (int32_t y = bottom - 4; y <= bottom; ++y) {
                for (int32_t x = left; x < left + 5; ++x) {
                    sum += img->rows[y][x];
                    energy += std::abs(int32_t(resp->rows[y][x]));
                }
            }
            const int32_t mean = sum / 25;
            ++windows;
            if (mean > t1 || energy <= 249 || (energy < area && mean >= t2)) {
                ++background;
            }
        }
    }
    return windows == 0 ? 0 : (windows - background) * 100 / windows;
}

// Keypoints are response values above threshold that beat all eight neighbours, found row by row
// at least 7 pixels inside, up to QM_MAX_FEATURES. A peak within 4 pixels of an earlier entry is
// dropped unless stronger; cls records the sign of Ixx. Entries come out ordered by y, which
// qm_feat_is_near relies on.
void scan_keypoints(const matrix16 *resp, const matrix16 *ixx, int32_t threshold, qm_features *rec)
{
    const int32_t W = resp->width;
    const int32_t H = resp->height;
    if (W < kMinSide || H < kMinSide) {
        return;
    }
    int32_t strength[QM_MAX_FEATURES] = {};
    int32_t n = 0;
    for (int32_t y = kEdgeMargin; y <= H - 1 - kEdgeMargin && n < QM_MAX_FEATURES; ++y) {
        for (int32_t x = kEdgeMargin; x <= W - 1 - kEdgeMargin && n < QM_MAX_FEATURES; ++x) {
            const int32_t r = resp->rows[y][x];
            if (r <= threshold) {
                continue;
            }
            bool peak = true;
            for (int32_t dy = -1; dy <= 1 && peak; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    // A tie with any neighbour rejects the point, so flat plateaus yield no
                    // keypoint.
                    if ((dx != 0 || dy != 0) && r <= resp->rows[y + dy][x + dx]) {
                        peak = false;
                        break;
                    }
                }
            }
            if (!peak) {
                continue;
            }
            const int32_t s = std::abs(r);
            int32_t near = -1;
            for (int32_t i = 0; i < n; ++i) {
                if (std::abs(x - rec->entries[i].x) <= kNearBox &&
                    std::abs(y - rec->entries[i].y) <= kNearBox) {
                    near = i;
                    break;
                }
            }
            int32_t slot;
            if (near < 0) {
                slot = n++;
            } else if (s > strength[near]) {
                slot = n - 1; // only the last entry is replaced, keeping the row order
            } else {
                continue;
            }
            qm_feature &e = rec->entries[slot];
            e.x = static_cast<int16_t>(x);
            e.y = static_cast<int16_t>(y);
            e.cls = ixx->rows[y][x] < 0 ? 1 : 0;
            strength[slot] = s;
        }
    }
    rec->count = n;
}

// Computes Ix, Iy, second derivatives and a determinant-of-Hessian response, then optional HOG
// quality and coverage, keypoints and descriptors, all into a copy of feat that replaces it only
// on success. rec.contrast must already hold the prefilter contrast for coverage. Returns the
// keypoint count, or -1 on allocation or HOG failure.
int32_t feature_point(const matrix16 *img, qm_features *feat, const qm_option *opt)
{
    const int32_t W = img->width;
    const int32_t H = img->height;
    matrix16 *ix = matrix16_create(W, H);
    matrix16 *iy = matrix16_create(W, H);
    matrix16 *ixx = matrix16_create(W, H);
    matrix16 *ixy = matrix16_create(W, H);
    matrix16 *iyy = matrix16_create(W, H);
    int32_t result = -1;
    if (ix != nullptr && iy != nullptr && ixx != nullptr && ixy != nullptr && iyy != nullptr) {
        matrix16_sobel(img, ix, iy);
        matrix16_sobel(ix, ixx, ixy);
        matrix16_sobel(iy, nullptr, iyy);
        // The response overwrites Ixy, which is read only here.
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                const uint32_t a = uint16_t(ixx->rows[y][x]);
                const uint32_t b = uint16_t(iyy->rows[y][x]);
                const uint32_t c = uint16_t(ixy->rows[y][x]);
                // The low 16 bits of a product are the same whether operands are read as signed or
                // unsigned, so this is Ixx·Iyy − Ixy² reduced to 16-bit two's complement.
                ixy->rows[y][x] = wrap16(a * b - c * c);
            }
        }
        const matrix16 *resp = ixy;
        qm_features rec;
        memcpy(&rec, feat, sizeof rec);
        rec.count = 0;
        rec.percent = 0;
        rec.hog = 0;
        bool ok = true;
        if (opt != nullptr && opt->hog_switch != 0) {
            const int32_t q = qty_by_hog(ix, iy, W, H);
            ok = q >= 0;
            // Only the low byte of the HOG score is stored.
            rec.hog = static_cast<uint8_t>(q & 0xFF);
        }
        if (ok && opt != nullptr && opt->coverage_switch != 0) {
            rec.percent = static_cast<uint8_t>(coverage_percent(img, resp, rec.contrast));
        }
        if (ok) {
            scan_keypoints(resp, ixx, opt != nullptr ? opt->response_threshold : kDefaults.response_threshold,
                           &rec);
            // Descriptors are built only when keypoints exist.
            ok = rec.count == 0 || describe_all(img, ix, iy, &rec);
        }
        if (ok) {
            memcpy(feat, &rec, sizeof rec);
            result = rec.count;
        }
    }
    matrix16_free(ix);
    matrix16_free(iy);
    matrix16_free(ixx);
    matrix16_free(ixy);
    matrix16_free(iyy);
    return result;
}

// Extraction of the central window; the record is written only on success.
int32_t extract(uint8_t *pixels, int32_t w, int32_t h, int32_t ww, int32_t wh, qm_features *feat,
                const qm_option *opt, bool want_percent)
{
    // Inputs must be non-empty and at most 65535 a side; the working matrix is the central min(w,
    // ww)×min(h, wh) window. Returns -1 on bad input or failure, else the keypoint count or, with
    // want_percent, the coverage percent.
    if (pixels == nullptr || feat == nullptr || opt == nullptr || w < 1 || h < 1 || ww < 1 || wh < 1 ||
        w > kMaxSide || h > kMaxSide) {
        return -1;
    }
    matrix16 *m = matrix16_create(std::min(w, ww), std::min(h, wh));
    if (m == nullptr) {
        return -1;
    }
    int32_t contrast = 0;
    // Prefilters 0 and 1 return the contrast that feeds coverage; any other value copies the
    // window unfiltered with contrast 0.
    if (opt->prefilter == 0) {
        contrast = qm_quick_blur(pixels, w, h, m, opt);
    } else if (opt->prefilter == 1) {
        contrast = qm_gaussian_normalize_image(pixels, w, h, m, opt);
    } else {
        const Window win = central(pixels, w, h, m);
        for (int32_t y = 0; y < win.h; ++y) {
            for (int32_t x = 0; x < win.w; ++x) {
                m->rows[y][x] = win.row(y)[x];
            }
        }
    }
    qm_features rec;
    memcpy(&rec, feat, sizeof rec);
    rec.contrast = static_cast<uint8_t>(contrast & 0xFF);
    int32_t r = feature_point(m, &rec, opt);
    matrix16_free(m);
    if (r < 0) {
        return -1;
    }
    memcpy(feat, &rec, sizeof rec);
    return want_percent ? rec.percent : r;
}

} // namespace

extern "C" {

qm_option *qm_alloc_option(void)
{
    // Options start from kDefaults; release them with qm_free_option.
    auto *opt = static_cast<qm_option *>(KSAlloc(sizeof(qm_option)));
    if (opt != nullptr) {
        *opt = kDefaults;
    }
    return opt;
}

void qm_free_option(qm_option *opt)
{
    KSFree(opt);
}

int32_t qm_extract(uint8_t *pixels, int32_t w, int32_t h, qm_features *feat, const qm_option *opt)
{
    return extract(pixels, w, h, w, h, feat, opt, false);
}

int32_t qm_extract_partial(uint8_t *pixels, int32_t w, int32_t h, int32_t window_w, int32_t window_h,
                           qm_features *feat, const qm_option *opt)
{
    return extract(pixels, w, h, window_w, window_h, feat, opt, false);
}

int32_t qm_extract_perc(uint8_t *pixels, int32_t w, int32_t h, qm_features *feat, const qm_option *opt)
{
    return extract(pixels, w, h, w, h, feat, opt, true);
}

int32_t qm_extract_partial_perc(uint8_t *pixels, int32_t w, int32_t h, int32_t window_w, int32_t window_h,
                                qm_features *feat, const qm_option *opt)
{
    return extract(pixels, w, h, window_w, window_h, feat, opt, true);
}

int32_t qm_extract_feature_point(const matrix16 *img, qm_features *feat, const qm_option *opt)
{
    if (img == nullptr || feat == nullptr) {
        return -1;
    }
    return feature_point(img, feat, opt);
}

int32_t qm_extract_desc(const matrix16 *img, const matrix16 *ix, const matrix16 *iy, qm_features *feat)
{
    if (img == nullptr || ix == nullptr || iy == nullptr || feat == nullptr) {
        return -1;
    }
    return describe_all(img, ix, iy, feat) ? 0 : -1;
}

// For each of three groups of n values, every pair i < m sets the next bit when v[i] > v[m]; bit
// advances even past QM_DESC_BYTES·8, so positions stay fixed. n values give n(n−1)/2 bits per
// group.
void qm_binary_comparison(const int32_t *values, uint8_t *desc, int32_t *bit, int32_t n)
{
    for (int32_t g = 0; g < 3; ++g) {
        const int32_t *v = values + g * n;
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t m = i + 1; m < n; ++m) {
                const int32_t pos = (*bit)++;
                if (pos >= 0 && pos < QM_DESC_BYTES * 8 && v[i] > v[m]) {
                    desc[pos >> 3] = static_cast<uint8_t>(desc[pos >> 3] | (1u << (pos & 7)));
                }
            }
        }
    }
}

// Summed-area table: entry (x, y) sums all pixels at or above row y and at or left of column x,
// kept modulo 2^32. Example: rows 1 2 / 3 4 give 1 3 / 4 10. The caller frees it with matrix_free.
int_matrix *create_progressive_accumulate_matrix(const matrix16 *img)
{
    if (img == nullptr) {
        return nullptr;
    }
    const int32_t W = img->width;
    const int32_t H = img->height;
    int_matrix *s = matrix_alloc(W, H);
    if (s == nullptr) {
        return nullptr;
    }
    for (int32_t y = 0; y < H; ++y) {
        uint32_t run = 0;
        for (int32_t x = 0; x < W; ++x) {
            run += static_cast<uint32_t>(int32_t(img->rows[y][x]));
            const uint32_t above = y > 0 ? static_cast<uint32_t>(s->rows[y - 1][x]) : 0u;
            s->rows[y][x] = static_cast<int32_t>(run + above);
        }
    }
    return s;
}

// Scores orientation consistency over 5×5 cells starting at pixel 1: each cell sums (gx² + gy²)/32
// into 13 direction bins, bins 0..11 become percentages and bin 12 keeps the largest raw bin.
// Returns result·255/cells, 0 for null or small input, -1 on allocation failure.
int32_t qty_by_hog(const matrix16 *ix, const matrix16 *iy, int32_t w, int32_t h)
{
    if (ix == nullptr || iy == nullptr || w < 7 || h < 7) {
        return 0;
    }
    w = std::min<int32_t>(w, std::min(ix->width, iy->width));
    h = std::min<int32_t>(h, std::min(ix->height, iy->height));
    // Example: w 32 gives 30/5 = 6 cells across, covering pixels 1..30.
    const int32_t cw = (w - 2) / 5;
    const int32_t ch = (h - 2) / 5;
    const int32_t cells = cw * ch;
    if (cw < 1 || ch < 1) {
        return 0;
    }
    constexpr int32_t kBins = 13;
    auto *bins = static_cast<uint16_t *>(KSCAlloc(uint64_t(cells) * kBins, sizeof(uint16_t)));
    if (bins == nullptr) {
        return -1;
    }
    for (int32_t j = 0; j < ch; ++j) {
        for (int32_t i = 0; i < cw; ++i) {
            uint16_t *b = bins + size_t(j * cw + i) * kBins;
            for (int32_t y = 1 + 5 * j; y < 6 + 5 * j; ++y) {
                for (int32_t x = 1 + 5 * i; x < 6 + 5 * i; ++x) {
                    const int32_t gx = ix->rows[y][x];
                    const int32_t gy = iy->rows[y][x];
                    const uint32_t sq = uint32_t(gx * gx) + uint32_t(gy * gy);
                    const auto mag = static_cast<uint16_t>(sq >> 5);
                    int32_t dir = g3_atan2(gy, gx);
                    // Directions above 180 fold back by 180, so opposite gradients share a bin;
                    // dividing by 15 gives bins 15 wide.
                    if (dir > 180) {
                        dir -= 180;
                    }
                    const int32_t k = std::min(std::max(dir, 0) / 15, kBins - 1);
                    b[k] = static_cast<uint16_t>(b[k] + mag);
                }
            }
            int32_t total = 0;
            int32_t top = 0;
            for (int32_t k = 0; k < 12; ++k) {
                total += b[k];
                top = std::max<int32_t>(top, b[k]);
            }
            if (total != 0) {
                for (int32_t k = 0; k < 12; ++k) {
                    b[k] = static_cast<uint16_t>(int32_t(b[k]) * 100 / total);
                }
                b[12] = static_cast<uint16_t>(top);
            }
        }
    }
    int32_t last_bin = 0;
    int32_t last_cell = 0;
    bool flag = true;
    int32_t result = 0;
    for (int32_t c = 0; c < cells; ++c) {
        const uint16_t *b = bins + size_t(c) * kBins;
        // Cells whose strongest raw bin is 49 or less are skipped as flat.
        if (b[12] <= 49) {
            continue;
        }
        int32_t l = -1;
        for (int32_t k = 0; k < 12; ++k) {
            // l is the first pair of adjacent bins, cyclically, holding more than 49% of the cell.
            if (b[k] + b[(k + 1) % 12] > 49) {
                l = k;
                break;
            }
        }
        if (l < 0) {
            continue;
        }
        const int32_t e = std::abs(l - last_bin);
        last_bin = l;
        // A jump of 2..10 bins from the last counted cell breaks continuity; 0, 1 or 11
        // (neighbours across the wrap) adds 1, plus 1 when it resumes within 3 cells after a
        // break.
        if (e > 1 && e < 11) {
            flag = false;
        } else {
            result += 1;
            if (!flag && c - last_cell < 3) {
                result += 1;
            }
            flag = true;
        }
        last_cell = c;
    }
    KSFree(bins);
    return result * 255 / cells;
}

// When the histogram spread does not exceed the contrast gate it is returned and out is not
// written. Otherwise out gets a blur of the central window stretched to 0..255, and the low byte
// of the blurred range is returned.
int32_t qm_quick_blur(uint8_t *pixels, int32_t w, int32_t h, matrix16 *out, const qm_option *opt)
{
    if (pixels == nullptr || out == nullptr || w < 1 || h < 1) {
        return 0;
    }
    const Window win = central(pixels, w, h, out);
    const int32_t spread = hist_spread(win, kHistDivisor, nullptr, nullptr);
    const int32_t gate = opt != nullptr ? opt->contrast_gate : kDefaults.contrast_gate;
    if (spread <= gate) {
        return spread & 0xFF;
    }
    int32_t hi = 0;
    int32_t lo = 255;
    for (int32_t y = 0; y < win.h; ++y) {
        for (int32_t x = 0; x < win.w; ++x) {
            int32_t sum = 0;
            int32_t count = 0;
            for (int32_t yy = std::max(0, y - 1); yy <= std::min(win.h - 1, y + 1); ++yy) {
                for (int32_t xx = std::max(0, x - 1); xx <= std::min(win.w - 1, x + 1); ++xx) {
                    sum += win.row(yy)[xx];
                    ++count;
                }
            }
            // Interior pixels weigh the centre 8/16 and each neighbour 1/16; border pixels take
            // the plain mean of the neighbours present. Example: 160 among eight 80s gives (800 +
            // 1120 + 8)/16 = 120.
            const int32_t v = count == 9 ? (sum + 7 * win.row(y)[x] + 8) / 16 : sum / count;
            out->rows[y][x] = static_cast<int16_t>(v);
            // Values 0 and 255 are left out of hi and lo, so saturated pixels do not set the
            // stretch range.
            if (v <= 254) {
                hi = std::max(hi, v);
            }
            if (v >= 1) {
                lo = std::min(lo, v);
            }
        }
    }
    stretch(out, win.w, win.h, hi, lo);
    if (opt != nullptr && opt->write_back != 0) {
        write_back(win, out);
    }
    return (hi - lo) & 0xFF;
}

// Separable 3-tap smoothing with weights 5533, 21702, 5533 out of 32768 (about 0.17, 0.66, 0.17),
// edges repeated, then stretched as in qm_quick_blur. Returns the histogram spread byte whether or
// not smoothing ran.
int32_t qm_gaussian_normalize_image(uint8_t *pixels, int32_t w, int32_t h, matrix16 *out,
                                    const qm_option *opt)
{
    if (pixels == nullptr || out == nullptr || w < 1 || h < 1) {
        return 0;
    }
    const Window win = central(pixels, w, h, out);
    const int32_t r = hist_spread(win, kHistDivisor, nullptr, nullptr) & 0xFF;
    const int32_t gate = opt != nullptr ? opt->contrast_gate : kDefaults.contrast_gate;
    if (gate >= r) {
        return r;
    }
    constexpr int32_t kSide = 5533;
    constexpr int32_t kMid = 21702;
    // Horizontal pass into the output, then the vertical pass in place,
    // column by column, carrying the unfiltered value of the row above.
    for (int32_t y = 0; y < win.h; ++y) {
        const uint8_t *src = win.row(y);
        for (int32_t x = 0; x < win.w; ++x) {
            const int32_t l = src[std::max(0, x - 1)];
            const int32_t rr = src[std::min(win.w - 1, x + 1)];
            out->rows[y][x] = static_cast<int16_t>((kSide * (l + rr) + kMid * src[x] + 16384) >> 15);
        }
    }
    for (int32_t x = 0; x < win.w; ++x) {
        int32_t up = out->rows[0][x];
        for (int32_t y = 0; y < win.h; ++y) {
            const int32_t cur = out->rows[y][x];
            const int32_t down = y + 1 < win.h ? out->rows[y + 1][x] : cur;
            out->rows[y][x] = static_cast<int16_t>((kSide * (up + down) + kMid * cur + 16384) >> 15);
            up = cur;
        }
    }
    int32_t hi = 1;
    int32_t lo = 32767;
    for (int32_t y = 0; y < win.h; ++y) {
        for (int32_t x = 0; x < win.w; ++x) {
            const int32_t v = out->rows[y][x];
            // Only exact 255 and 0 are excluded from the range; hi starts at 1 and lo at 32767.
            if (v != 255) {
                hi = std::max(hi, v);
            }
            if (v != 0) {
                lo = std::min(lo, v);
            }
        }
    }
    stretch(out, win.w, win.h, hi, lo);
    if (opt != nullptr && opt->write_back != 0) {
        write_back(win, out);
    }
    return r;
}

// Null or negative input becomes an empty image, which reports 255 with high 255 and low 0.
int32_t hist_diff(const uint8_t *pixels, int32_t w, int32_t h, int32_t c, int32_t *high, int32_t *low)
{
    if (pixels == nullptr || w < 0 || h < 0) {
        w = 0;
        h = 0;
    }
    const Window win = {const_cast<uint8_t *>(pixels), w, w, h};
    return hist_spread(win, c, high, low);
}

// Tries up to three seed pairs and returns the best alignment score. A feature of a seeds with its
// closest same-class b feature when the distance is below max_pair_distance and beats the second
// closest by min_gap; the three closest seeds are kept. Each seed shifts b onto a, pairs other
// features of a with near b features and scores 40 − distance per pair.
int32_t qm_match(const qm_features *a, qm_features *b, qm_match_detail *detail, const qm_option *opt)
{
    if (a == nullptr || b == nullptr || detail == nullptr) {
        return 0;
    }
    const qm_option &o = opt != nullptr ? *opt : kDefaults;
    const int32_t na = clamp_count(a->count, QM_MAX_FEATURES);
    const int32_t nb = clamp_count(b->count, QM_MAX_FEATURES);
    const int32_t saved_b = b->count;
    // b->count is clamped while matching so qm_feat_is_near and qm_shift_feature stay within the
    // nb columns of dist; it is restored on every return.
    b->count = nb;

    struct Candidate {
        int32_t i, j, distance;
    };
    Candidate cand[3] = {{0, 0, 255}, {0, 0, 255}, {0, 0, 255}};
    static_assert(QM_MAX_FEATURES <= 255, "pair indices are bytes");
    uint8_t dist[QM_MAX_FEATURES][QM_MAX_FEATURES];
    for (int32_t i = 0; i < na; ++i) {
        const qm_feature &ea = a->entries[i];
        int32_t best = 255;
        int32_t second = 255;
        int32_t best_j = -1;
        for (int32_t j = 0; j < nb; ++j) {
            const qm_feature &eb = b->entries[j];
            int32_t d = 255;
            if (ea.cls == eb.cls) {
                uint64_t wa[2];
                uint64_t wb[2];
                memcpy(wa, ea.desc, sizeof wa);
                memcpy(wb, eb.desc, sizeof wb);
                // Distance is diff_feature over the two XORed 64-bit words of the first 16
                // descriptor bytes.
                d = diff_feature(wa[0] ^ wb[0]) + diff_feature(wa[1] ^ wb[1]);
            }
            dist[i][j] = static_cast<uint8_t>(d);
            if (d < best) {
                second = best;
                best = d;
                best_j = j;
            } else if (d < second) {
                second = d;
            }
        }
        if (best_j >= 0 && best < o.max_pair_distance && second - best >= o.min_gap) {
            for (int32_t s = 0; s < 3; ++s) {
                // Insertion keeps cand ordered by distance; equal distances keep the earlier
                // feature first.
                if (cand[s].distance > best) {
                    for (int32_t t = 2; t > s; --t) {
                        cand[t] = cand[t - 1];
                    }
                    cand[s] = {i, best_j, best};
                    break;
                }
            }
        }
    }

    int32_t best_score = 0;
    qm_match_detail best_detail;
    memset(&best_detail, 0, sizeof best_detail);
    for (const Candidate &c : cand) {
        if (c.distance == 255) {
            break;
        }
        detail->count = 0;
        detail->dx = wrap16(uint32_t(int32_t(b->entries[c.j].x) - a->entries[c.i].x));
        detail->dy = wrap16(uint32_t(int32_t(b->entries[c.j].y) - a->entries[c.i].y));
        // Subtracting b − a moves the seed's b feature onto its a feature; the opposite shift
        // below restores b.
        qm_shift_feature(b, detail->dx, detail->dy);
        int32_t score = 0;
        for (int32_t k = 0; k < na; ++k) {
            if (k == c.i) {
                continue;
            }
            const int32_t n = qm_feat_is_near(b, &a->entries[k]);
            if (n >= 0 && dist[k][n] < o.max_pair_distance && detail->count < QM_MAX_PAIRS) {
                qm_pair &p = detail->pairs[detail->count++];
                p.a = static_cast<uint8_t>(k);
                p.b = static_cast<uint8_t>(n);
                p.distance = dist[k][n];
                score += 40 - dist[k][n];
            }
        }
        qm_shift_feature(b, -detail->dx, -detail->dy);
        // A score reaching early_score returns at once, leaving detail with this seed's pairs.
        if (score >= o.early_score) {
            b->count = saved_b;
            return score;
        }
        if (score > best_score) {
            best_score = score;
            qm_copy_match_detail(&best_detail, detail);
        }
    }
    b->count = saved_b;
    // Otherwise detail ends with the best seed's pairs, or empty with no shift when no seed
    // scored.
    if (best_score > 0) {
        qm_copy_match_detail(detail, &best_detail);
    } else {
        detail->count = 0;
        detail->dx = 0;
        detail->dy = 0;
    }
    return best_score;
}

void qm_shift_feature(qm_features *set, int32_t dx, int32_t dy)
{
    if (set == nullptr) {
        return;
    }
    const int32_t n = clamp_count(set->count, QM_MAX_FEATURES);
    for (int32_t i = 0; i < n; ++i) {
        qm_feature &e = set->entries[i];
        // Wrapping to 16 bits makes a shift and its negation cancel exactly.
        e.x = wrap16(uint32_t(int32_t(e.x)) - uint32_t(dx));
        e.y = wrap16(uint32_t(int32_t(e.y)) - uint32_t(dy));
    }
}

// Index of the first entry within squared distance 9 of p (and within 4 on each axis), or -1.
// Entries must be ordered by y: the scan stops at the first one more than 4 rows below p. Example:
// offset (3, 0) matches, (2, 3) does not (13).
int32_t qm_feat_is_near(const qm_features *set, const qm_feature *p)
{
    if (set == nullptr || p == nullptr) {
        return -1;
    }
    const int32_t n = clamp_count(set->count, QM_MAX_FEATURES);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t dy = set->entries[i].y - p->y;
        if (dy < -kNearBox) {
            continue;
        }
        if (dy > kNearBox) {
            return -1;
        }
        const int32_t dx = set->entries[i].x - p->x;
        if (std::abs(dx) <= kNearBox && dx * dx + dy * dy < 10) {
            return i;
        }
    }
    return -1;
}

void qm_copy_match_detail(qm_match_detail *dst, const qm_match_detail *src)
{
    if (dst == nullptr || src == nullptr || dst == src) {
        return;
    }
    // Only the first count pairs are copied, with count clamped to QM_MAX_PAIRS.
    const int32_t n = clamp_count(src->count, QM_MAX_PAIRS);
    dst->count = static_cast<int16_t>(n);
    dst->dx = src->dx;
    dst->dy = src->dy;
    memcpy(dst->pairs, src->pairs, size_t(n) * sizeof(qm_pair));
}

// Position in detail->pairs whose a index equals index, or -1.
int32_t qm_find_matched_feat(int32_t index, const qm_match_detail *detail)
{
    if (detail == nullptr) {
        return -1;
    }
    const int32_t n = clamp_count(detail->count, QM_MAX_PAIRS);
    for (int32_t i = 0; i < n; ++i) {
        if (detail->pairs[i].a == index) {
            return i;
        }
    }
    return -1;
}

// Position in detail->pairs whose b index equals index, or -1.
int32_t qm_find_matched_featv(int32_t index, const qm_match_detail *detail)
{
    if (detail == nullptr) {
        return -1;
    }
    const int32_t n = clamp_count(detail->count, QM_MAX_PAIRS);
    for (int32_t i = 0; i < n; ++i) {
        if (detail->pairs[i].b == index) {
            return i;
        }
    }
    return -1;
}

int32_t qm_copy_features(qm_features *dst, const qm_features *src)
{
    if (dst == nullptr || src == nullptr) {
        return 0;
    }
    // Copies the header up to entries plus the used entries only; memmove allows overlapping
    // records. Returns the bytes copied, 0 for null.
    const int32_t n = clamp_count(src->count, QM_MAX_FEATURES);
    const size_t bytes = offsetof(qm_features, entries) + size_t(n) * sizeof(qm_feature);
    memmove(dst, src, bytes);
    dst->count = n;
    return static_cast<int32_t>(bytes);
}

qm_features *qm_clone_features(const qm_features *src)
{
    if (src == nullptr) {
        return nullptr;
    }
    auto *copy = static_cast<qm_features *>(KSCAlloc(1, sizeof(qm_features)));
    if (copy != nullptr) {
        qm_copy_features(copy, src);
    }
    return copy;
}

// One allocation holds the header, h row pointers and w·h samples, so matrix16_free releases it
// with a single KSFree. Zero sides are accepted; negative sides or sides above 65535 return null.
matrix16 *matrix16_create(int32_t w, int32_t h)
{
    if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide) {
        return nullptr;
    }
    const uint64_t head = sizeof(matrix16) + uint64_t(h) * sizeof(int16_t *);
    auto *block = static_cast<uint8_t *>(KSCAlloc(1, head + uint64_t(w) * uint64_t(h) * sizeof(int16_t)));
    if (block == nullptr) {
        return nullptr;
    }
    auto *m = reinterpret_cast<matrix16 *>(block);
    m->width = static_cast<uint16_t>(w);
    m->height = static_cast<uint16_t>(h);
    m->rows = reinterpret_cast<int16_t **>(block + sizeof(matrix16));
    auto *data = reinterpret_cast<int16_t *>(block + head);
    for (int32_t y = 0; y < h; ++y) {
        m->rows[y] = data + size_t(y) * size_t(w);
    }
    return m;
}

void matrix16_free(matrix16 *m)
{
    KSFree(m);
}

void matrix16_sobel(const matrix16 *src, matrix16 *x_out, matrix16 *y_out)
{
    if (src == nullptr) {
        return;
    }
    const int32_t W = src->width;
    const int32_t H = src->height;
    // Divides by 8 rounding half away from zero, then saturates: 12 gives 2, −12 gives −2, 11
    // gives 1.
    auto round8 = [](int32_t v) { return saturate16(v >= 0 ? (v + 4) / 8 : -((-v + 4) / 8)); };
    // Rows are computed into the outputs only after the row below has been
    // read, so an output may not alias src; the outputs are separate images.
    for (int32_t y = 0; y < H; ++y) {
        // Rows and columns beyond the edge repeat the edge pixel.
        const int16_t *up = src->rows[std::max(0, y - 1)];
        const int16_t *mid = src->rows[y];
        const int16_t *down = src->rows[std::min(H - 1, y + 1)];
        for (int32_t x = 0; x < W; ++x) {
            const int32_t l = std::max(0, x - 1);
            const int32_t r = std::min(W - 1, x + 1);
            if (x_out != nullptr) {
                const int32_t sx = (up[r] + down[r] + 2 * mid[r]) - (up[l] + down[l] + 2 * mid[l]);
                x_out->rows[y][x] = round8(sx);
            }
            if (y_out != nullptr) {
                const int32_t sy = (down[l] + 2 * down[x] + down[r]) - (up[l] + 2 * up[x] + up[r]);
                y_out->rows[y][x] = round8(sy);
            }
        }
    }
}

// Copies w·h bytes into img[0], reading the G3 image as one contiguous block as the routines above
// do; null for null or empty input.
uint8_t **clone_raw_image(const uint8_t *pixels, int32_t w, int32_t h)
{
    if (pixels == nullptr || w < 1 || h < 1) {
        return nullptr;
    }
    uint8_t **img = G3AllocByteImage(w, h);
    if (img != nullptr) {
        memcpy(img[0], pixels, size_t(w) * size_t(h));
    }
    return img;
}

} // extern "C"
