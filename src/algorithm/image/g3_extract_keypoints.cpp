// Keypoints of feature extraction: Hessian response, candidate scan,
// sub-pixel refinement, orientation histogram and descriptors.
#include "g3_dl_interface.h"
#include "g3_extract.h"

#include "KernelSysLib.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace
{

// Status codes of this file: kOutOfMemory when an allocation fails, kBadRequest when the work area
// is missing or its image, size or mask cannot be used, and kBadSetting when the option set is
// rejected.
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kBadRequest = -1002;
constexpr int32_t kBadSetting = -1889;

// Orientation histogram window and descriptor limits.
constexpr int32_t kAngleRadius = 5;     // GAUSS25 window: dx, dy = -5 .. 5
// The learned descriptor uses the same count: its patch is dropped once 12 or more of its samples
// lie outside the image.
constexpr int32_t kMinCellSamples = 12; // a cell needs more than 11 samples
constexpr int32_t kMaxKinds = 3;        // value kinds per cell
// get_feature_data_ML takes a patch side of twice border_margin, so it accepts border_margin 1 to
// 9 only.
constexpr int32_t kMaxPatch = 18;       // side of the learned descriptor's patch
// Stored keypoint responses are clipped to this value in g3_kp_candidates, while the scan and the
// spacing test compare full responses.
constexpr int32_t kResponseCap = 8191;

// One strict local maximum of the Hessian response: its pixel, its response as unsigned, and the
// mask's class byte (1 when the second x derivative was negative).
struct Candidate {
    int32_t x;
    int32_t y;
    uint32_t response;
    uint8_t cls;
};

// Saturates instead of wrapping, e.g. 3000000000 becomes 2147483647, so overflowing 64-bit sums
// keep their sign when stored as int32.
inline int32_t clampToInt32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// a / d rounded to nearest, halves away from zero (d > 0).
inline int64_t roundDiv(int64_t a, int64_t d)
{
    // Worked: roundDiv(5, 2) = 3, roundDiv(-5, 2) = -3 and roundDiv(4, 3) = 1.
    return a >= 0 ? (a + d / 2) / d : -((-a + d / 2) / d);
}

// One sample of the descriptor: the image and both derivatives at (X, Y)
// in 16.16, bilinear (mode 1) or at the nearest pixel, and the squared
// gradient; got is 0 outside the image.
struct Sample {
    int32_t val[3];
    int32_t got;
    // g stays 0 for a sample outside the image because samplePoint value-initialises the Sample.
    int64_t g;
};

// bilinear_3int_value in line (the descriptor's hottest call): the same
// wrapping 32-bit products and sums.
inline int32_t bilinear3(int32_t out[3], const int_matrix *a, const int_matrix *b, const int_matrix *c,
                         int32_t W, int32_t H, int32_t x16, int32_t y16)
{
    // Negative 16.16 coordinates are rejected before the shift, which would otherwise give a
    // negative pixel index.
    if (x16 < 0 || y16 < 0) {
        return 0;
    }
    const int32_t x = x16 >> 16;
    const int32_t y = y16 >> 16;
    if (x >= W || y >= H) {
        return 0;
    }
    // The right and bottom neighbours are clamped, so a point in the last column or row blends the
    // edge pixel with itself.
    const int32_t x1 = std::min(x + 1, W - 1);
    const int32_t y1 = std::min(y + 1, H - 1);
    // fx and fy are the 16-bit fractions and gx, gy their complements, so each weight pair sums to
    // 65536; x16 = 0x18000 gives x = 1 and fx = gx = 32768, an even blend of columns 1 and 2.
    const uint32_t fx = static_cast<uint32_t>(x16 - (x << 16));
    const uint32_t fy = static_cast<uint32_t>(y16 - (y << 16));
    const uint32_t gx = 65536u - fx;
    const uint32_t gy = 65536u - fy;
    const int_matrix *const ms[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        const int32_t *r0 = ms[k]->rows[y];
        const int32_t *r1 = ms[k]->rows[y1];
        // The unsigned sum is cast back to int32 before the shift, so negative derivatives shift
        // arithmetically and keep their sign.
        const int32_t top =
            static_cast<int32_t>(static_cast<uint32_t>(r0[x]) * gx + static_cast<uint32_t>(r0[x1]) * fx) >>
            16;
        const int32_t bottom =
            static_cast<int32_t>(static_cast<uint32_t>(r1[x]) * gx + static_cast<uint32_t>(r1[x1]) * fx) >>
            16;
        out[k] =
            static_cast<int32_t>(gy * static_cast<uint32_t>(top) + fy * static_cast<uint32_t>(bottom)) >> 16;
    }
    // The return plays the part of got: 1 inside the image, 0 outside.
    return 1;
}

inline Sample samplePoint(const int_matrix *img, const int_matrix *gx, const int_matrix *gy, int32_t W,
                          int32_t H, int32_t X, int32_t Y, int32_t mode)
{
    Sample p{};
    // Any mode other than 1 rounds the 16.16 position to the nearest pixel by adding half a pixel
    // (32768) before the shift.
    p.got = mode == 1 ? bilinear3(p.val, img, gx, gy, W, H, X, Y)
                      : acquire_values_in_matrix(p.val, img, gx, gy, (X + 32768) >> 16, (Y + 32768) >> 16);
    if (p.got != 0) {
        p.g = int64_t{p.val[1]} * p.val[1] + int64_t{p.val[2]} * p.val[2];
    }
    return p;
}

// The whole offsets a descriptor samples, up to a border margin of 15.
constexpr int32_t kLatticeSide = 32;
struct Lattice {
    // About 24 KB of Samples, held on the stack of get_feature_data and indexed by offset minus
    // the smallest offset lo.
    Sample at[kLatticeSide][kLatticeSide];
};

int64_t abs64(int64_t v)
{
    return v < 0 ? -v : v;
}

// Direction of (x, y) in whole degrees from the eighth-degree arctangent table.
int32_t atan2Deg(int64_t y, int64_t x)
{
    // Directions on an axis come out as exact multiples of 90 without the table.
    if (x == 0) {
        return y <= 0 ? 270 : 90;
    }
    if (y == 0) {
        return x <= 0 ? 180 : 0;
    }
    const int64_t a = abs64(x);
    const int64_t b = abs64(y);
    // The table index is the smaller component over the larger, scaled to 0..128 and rounded, so d
    // is the first-quadrant angle in eighths of a degree; when |y| exceeds |x| it is taken from
    // 720, which is 90 degrees in eighths.
    const int32_t d = a >= b ? ATAN_X8[(b * 128 + a / 2) / a] : 720 - ATAN_X8[(a * 128 + b / 2) / b];
    // Adding 4 before >> 3 rounds eighths to whole degrees; the quadrant constants 1444 and 2884
    // are 180 and 360 degrees in eighths plus that same 4.
    if (x > 0) {
        if (y > 0) {
            return (d + 4) >> 3;
        }
        // A d of 4 or less would round to 360, so a direction just below the positive x axis is
        // returned as 0, keeping the result in 0..359.
        return d <= 4 ? 0 : (2884 - d) >> 3;
    }
    // Left half plane: 180 minus the first-quadrant angle above the axis, 180 plus it below.
    return y > 0 ? (1444 - d) >> 3 : (1444 + d) >> 3;
}

// Frees the second derivatives, the response and the mask and nulls their pointers, so
// free_extract or a later run does not free them twice; grad_x, grad_y and the image stay in the
// work area.
void releaseTransient(g3_extract_work *w)
{
    matrix_free(w->grad_xx);
    matrix_free(w->grad_xy);
    matrix_free(w->grad_yy);
    matrix_free(w->response);
    G3FreeImage(w->mask);
    w->grad_xx = w->grad_xy = w->grad_yy = w->response = nullptr;
    w->mask = nullptr;
}

bool matches(const int_matrix *m, int32_t W, int32_t H)
{
    // A null matrix never matches.
    return m != nullptr && m->width == W && m->height == H;
}

// Derivatives of the image by the option's method. 0, or -1002 when the
// dilated Scharr cannot be taken at this size and spacing.
int32_t derivatives(g3_extract_work *w, const g3_option *opt)
{
    // Every method fills grad_x and grad_y and then the three second derivatives from them; the
    // cross derivative is taken from grad_x in each case.
    switch (opt->derivative_method) {
    case 1: {
        // feature_detection_check_option requires keypoint_margin of at least 3 for this method,
        // so this border is at least 2.
        const int32_t margin = opt->keypoint_margin - 1;
        matrix_scharr(w->image, w->grad_x, w->grad_y);
        matrix_scharr_border(w->grad_x, w->grad_xx, w->grad_xy, margin);
        // grad_y's x output is not wanted, hence the null.
        matrix_scharr_border(w->grad_y, nullptr, w->grad_yy, margin);
        return 0;
    }
    case 2:
        matrix_sobel(w->image, w->grad_x, w->grad_y);
        matrix_sobel(w->grad_x, w->grad_xx, w->grad_xy);
        matrix_sobel(w->grad_y, nullptr, w->grad_yy);
        return 0;
    default: {
        // Smoothing size is 15 percent of smooth_size, truncated: smooth_size 20 gives 3, anything
        // below 7 gives 0.
        const int32_t s = opt->smooth_size * 15 / 100;
        // Each step runs only if all before it returned 0, so the first failing code is returned
        // and later outputs are left as allocated.
        int32_t rc = compute_scharr_derivatives(w->image, w->grad_x, 1, 0, s);
        if (rc == 0) {
            rc = compute_scharr_derivatives(w->image, w->grad_y, 0, 1, s);
        }
        if (rc == 0) {
            rc = compute_scharr_derivatives(w->grad_x, w->grad_xx, 1, 0, s);
        }
        if (rc == 0) {
            rc = compute_scharr_derivatives(w->grad_y, w->grad_yy, 0, 1, s);
        }
        if (rc == 0) {
            rc = compute_scharr_derivatives(w->grad_x, w->grad_xy, 0, 1, s);
        }
        return rc;
    }
    }
}

// Response (xx yy - xy^2 + 7 + [positive]) >> 4 in place of xy, and the class
// bit (1: bright blob) in every mask byte that is not background. Only the
// rows and columns from `from` to the opposite margin hold second derivatives.
void hessianResponse(g3_extract_work *w, int32_t from)
{
    // Rounding of the determinant d: d = 16 gives (16 + 8) >> 4 = 1 and d = -16 gives (-16 + 7) >>
    // 4 = -1.
    for (int32_t y = from; y < w->height - from; ++y) {
        const int32_t *xx = w->grad_xx->rows[y];
        const int32_t *yy = w->grad_yy->rows[y];
        int32_t *xy = w->grad_xy->rows[y];
        uint8_t *mask = w->mask[y];
        for (int32_t x = from; x < w->width - from; ++x) {
            const int64_t d = int64_t{xx[x]} * yy[x] - int64_t{xy[x]} * xy[x];
            xy[x] = clampToInt32((d + 7 + (d > 0 ? 1 : 0)) >> 4);
            // 255 marks background and is left as is, so scanCandidates keeps skipping it; any
            // other byte becomes the class.
            if (mask[x] != 255) {
                mask[x] = xx[x] < 0 ? 1 : 0;
            }
        }
    }
    // The response takes over grad_xy's storage, which is why grad_xy is nulled rather than freed;
    // grad_xx and grad_yy are no longer needed.
    w->response = w->grad_xy;
    w->grad_xy = nullptr;
    matrix_free(w->grad_xx);
    matrix_free(w->grad_yy);
    w->grad_xx = w->grad_yy = nullptr;
}

// Strict local maxima above the threshold, thinned by spacing, in scan order.
int32_t scanCandidates(const g3_extract_work *w, const g3_option *opt, Candidate *cand, int32_t capacity)
{
    const int32_t margin = opt->keypoint_margin;
    int32_t **R = w->response->rows;
    int32_t count = 0;
    // keypoint_margin is at least 1, so all eight neighbours read below exist; the scan stops once
    // capacity candidates are held.
    for (int32_t y = margin; y < w->height - margin && count < capacity; ++y) {
        for (int32_t x = margin; x < w->width - margin; ++x) {
            const int32_t r = R[y][x];
            if (w->mask[y][x] == 255 || r <= opt->keypoint_threshold) {
                continue;
            }
            // A pixel equal to any neighbour is rejected, so a flat plateau yields no candidate.
            if (r <= R[y - 1][x - 1] || r <= R[y - 1][x] || r <= R[y - 1][x + 1] || r <= R[y][x - 1] ||
                r <= R[y][x + 1] || r <= R[y + 1][x - 1] || r <= R[y + 1][x] || r <= R[y + 1][x + 1]) {
                continue;
            }
            const Candidate c{x, y, static_cast<uint32_t>(r), w->mask[y][x]};
            // keypoint_spacing is compared with the squared distance: spacing 25 merges maxima
            // less than 5 pixels apart. Only the first close candidate in the list is tested; the
            // stronger of the two keeps that slot and count does not grow.
            int32_t near = -1;
            for (int32_t i = 0; i < count; ++i) {
                const int32_t dx = x - cand[i].x;
                const int32_t dy = y - cand[i].y;
                if (dx * dx + dy * dy < opt->keypoint_spacing) {
                    near = i;
                    break;
                }
            }
            if (near >= 0) {
                if (c.response > cand[near].response) {
                    cand[near] = c;
                }
                continue;
            }
            cand[count++] = c;
            // The break leaves this row; the outer loop condition then ends the scan.
            if (count >= capacity) {
                break;
            }
        }
    }
    return count;
}

// Orientation settings from angle_histogram and border_margin.
struct AngleSetup {
    // shift is log2 of the ones digit of angle_histogram, rounded down; bins divides 360 degrees;
    // window is how many adjacent bins form one candidate direction; step is the pixel spacing of
    // the 11 x 11 orientation window.
    int32_t shift;
    int32_t bins;
    int32_t window;
    int32_t step;
};

AngleSetup angleSetup(const g3_option *opt)
{
    AngleSetup a{};
    // Worked: angle_histogram 454 gives B = 4, shift 2, 90 bins of 4 degrees, V = 45 and a window
    // of 11 bins; a tens part of 0 means V = 64.
    int32_t B = opt->angle_histogram % 10;
    while (B > 1) {
        B >>= 1;
        ++a.shift;
    }
    a.bins = 360 >> a.shift;
    const int32_t V = opt->angle_histogram / 10 == 0 ? 64 : opt->angle_histogram / 10;
    a.window = V >> a.shift;
    // step is 2 when border_margin is 7 or more.
    a.step = opt->border_margin < 7 ? 1 : 2;
    return a;
}

// Extra orientations of entry i: windows other than the chosen ones whose
// strength reaches ratio/1024 of the main window, appended after all entries.
void extraOrientations(g3_features *set, int32_t i, int32_t best, g3_angle_bin *hist, const AngleSetup &a,
                       int32_t limit, const g3_extract_info *info, int32_t x16, int32_t y16,
                       const g3_option *opt,
                       void (*describe)(g3_feature *, const g3_extract_info *, int32_t, int32_t,
                                        const g3_option *))
{
    // 64 bits: ratio x strength passes 2^32 on high-contrast windows.
    const uint64_t T =
        (static_cast<uint64_t>(static_cast<uint32_t>(opt->second_angle_ratio)) * hist[best].strength) >> 10;
    // last starts at the main window, so its neighbourhood is cleared before the first extra pick.
    int32_t last = best;
    while (set->count < limit) {
        // Clears every window start within window bins of the last pick, so each new pick lies
        // more than window bins from all earlier ones.
        for (int32_t d = -a.window; d <= a.window; ++d) {
            // The double modulo wraps negative indices: last 1 and d = -3 with 90 bins give bin
            // 88.
            hist[((last + d) % a.bins + a.bins) % a.bins].strength = 0;
        }
        int32_t pick = -1;
        uint32_t top = 0;
        for (int32_t j = 0; j < a.bins; ++j) {
            // Picks the strongest remaining window that reaches T; >= lets a later bin win a tie.
            if (hist[j].strength >= T && (pick < 0 || hist[j].strength >= top)) {
                pick = j;
                top = hist[j].strength;
            }
        }
        if (pick < 0) {
            return;
        }
        // limit is twice the refined count, while g3_kp_candidates requests three entries per
        // candidate, so appending stays inside that request.
        g3_feature *e = &set->entries[set->count++];
        const g3_feature &src = set->entries[i];
        // The copy takes position, response and flag of entry i; its descriptor is rebuilt for the
        // new angle at the same sub-pixel point, and a failure there revokes only the copy.
        memset(e, 0, sizeof(*e));
        e->x = src.x;
        e->y = src.y;
        e->response = src.response;
        e->flag = src.flag;
        e->angle = static_cast<int16_t>(atan2Deg(hist[pick].sum_y, hist[pick].sum_x));
        describe(e, info, x16, y16, opt);
        last = pick;
    }
}

// Bilinear sample of a byte image with 16-bit fractions; the neighbour row
// and column are clamped to the last ones.
inline uint8_t sampleByte(uint8_t **img, int32_t W, int32_t H, int32_t X, int32_t Y)
{
    // Callers pass only positions in [0, W << 16) x [0, H << 16), so x and y are valid; 255 *
    // 65536 fits in int32.
    const int32_t x = X >> 16;
    const int32_t y = Y >> 16;
    const int32_t x1 = std::min(x + 1, W - 1);
    const int32_t y1 = std::min(y + 1, H - 1);
    const int32_t fx = X & 0xFFFF;
    const int32_t fy = Y & 0xFFFF;
    const int32_t top = (img[y][x] * (65536 - fx) + img[y][x1] * fx) >> 16;
    const int32_t bottom = (img[y1][x] * (65536 - fx) + img[y1][x1] * fx) >> 16;
    return static_cast<uint8_t>((top * (65536 - fy) + bottom * fy) >> 16);
}

// Fills a side x side patch sampled on the rotated grid from (X0, Y0); returns
// the number of samples inside the image (the others stay 0).
int32_t rotatedPatch(uint8_t **img, int32_t W, int32_t H, int32_t side, int64_t X0, int64_t Y0, int32_t c,
                     int32_t s, uint8_t *out)
{
    const int64_t limX = int64_t{W} << 16;
    const int64_t limY = int64_t{H} << 16;
    int32_t taken = 0;
    for (int32_t k = 0; k < side; ++k) {
        for (int32_t i = 0; i < side; ++i) {
            // Column i steps along the rotated x axis (c, s) and row k along the perpendicular
            // (-s, c), all in 16.16; 64-bit positions let grids far off the image be tested
            // without overflow.
            const int64_t X = X0 + int64_t{i} * c - int64_t{k} * s;
            const int64_t Y = Y0 + int64_t{i} * s + int64_t{k} * c;
            if (X < 0 || Y < 0 || X >= limX || Y >= limY) {
                continue;
            }
            out[k * side + i] = sampleByte(img, W, H, static_cast<int32_t>(X), static_cast<int32_t>(Y));
            ++taken;
        }
    }
    return taken;
}

} // namespace

extern "C" {

int32_t g3_atan2(int32_t y, int32_t x)
{
    // Exported form of atan2Deg; the result is a whole degree in 0..359.
    return atan2Deg(y, x);
}

g3_extract_work *alloc_extract(const g3_option *opt)
{
    (void)opt;
    // opt is unused; the caller must still set image, width, height and mask before
    // feature_detection accepts the area.
    return static_cast<g3_extract_work *>(KSCAlloc(1, sizeof(g3_extract_work)));
}

void free_extract(g3_extract_work *work)
{
    // A null work area is ignored; the matrices, the mask and the sub-pixel arrays listed here are
    // freed with the area itself.
    if (work == nullptr) {
        return;
    }
    matrix_free(work->grad_x);
    matrix_free(work->grad_y);
    matrix_free(work->grad_xx);
    matrix_free(work->grad_xy);
    matrix_free(work->grad_yy);
    matrix_free(work->image);
    matrix_free(work->response);
    G3FreeImage(work->mask);
    KSFree(work->sub_x);
    KSFree(work->sub_y);
    KSFree(work);
}

int32_t feature_detection_check_option(const g3_option *opt)
{
    if (opt == nullptr) {
        return kBadSetting;
    }
    const bool extra = opt->second_angle_ratio != 0;
    // Accepted: derivative_method 0..2, descriptor_type 0..3, angle_histogram nonnegative with a
    // tens part up to 360 and a nonzero ones digit whenever second_angle_ratio is set,
    // keypoint_margin at least 1 (at least 3 with method 1), max_keypoints nonnegative.
    // border_margin is checked by each descriptor instead.
    const bool ok = opt->derivative_method >= 0 && opt->derivative_method <= 2 && opt->descriptor_type >= 0 &&
                    opt->descriptor_type <= kMaxKinds && opt->angle_histogram >= 0 &&
                    opt->angle_histogram / 10 <= 360 && (!extra || opt->angle_histogram % 10 != 0) &&
                    opt->keypoint_margin >= 1 && (opt->derivative_method != 1 || opt->keypoint_margin >= 3) &&
                    opt->max_keypoints >= 0;
    return ok ? 0 : kBadSetting;
}

int32_t g3_refine_keypoint(const int_matrix *Rm, int32_t x, int32_t y, int32_t limit, int32_t *x16,
                           int32_t *y16)
{
    // Fits a quadratic to the 3 x 3 response around (x, y): rounded central differences give the
    // gradient, second differences the curvature, and the corner sum over 4 the mixed term; (x, y)
    // must be at least one pixel from every edge.
    int32_t **R = Rm->rows;
    const int64_t c = R[y][x];
    const int64_t dx = (int64_t{R[y][x + 1]} - R[y][x - 1] + 1) / 2;
    const int64_t dy = (int64_t{R[y + 1][x]} - R[y - 1][x] + 1) / 2;
    const int64_t dxx = int64_t{R[y][x + 1]} + R[y][x - 1] - 2 * c;
    const int64_t dyy = int64_t{R[y + 1][x]} + R[y - 1][x] - 2 * c;
    const int64_t dxy =
        (int64_t{R[y - 1][x - 1]} + R[y + 1][x + 1] - R[y + 1][x - 1] - R[y - 1][x + 1] + 2) / 4;
    // 64 bits: D, nx and ny pass 2^31 once responses reach about 10^6.
    const int64_t D = dxy * dxy - dxx * dyy;
    // D is the negated Hessian determinant; zero means a singular fit, which is rejected.
    if (D == 0) {
        return 0;
    }
    // The offset is (nx, ny) / D pixels; worked: dx = 3000, dy = 0, dxx = -6000, dyy = -8000, dxy
    // = 0 give D = -48000000 and nx = -24000000, half a pixel toward the larger right neighbour.
    const int64_t nx = dyy * dx - dxy * dy;
    const int64_t ny = dxx * dy - dxy * dx;
    // An offset of more than one pixel on either axis rejects the point.
    if (abs64(nx) > abs64(D) || abs64(ny) > abs64(D)) {
        return 0;
    }
    // s is D in units of 2^16, so nx / s is the offset in 1/65536 pixel: in the example s = -733
    // and ox = 32742, close to 32768; if s is 0 the pixel centre is kept.
    const int64_t s = D >> 16;
    const int64_t ox = s != 0 ? (nx + s / 2) / s : 0;
    const int64_t oy = s != 0 ? (ny + s / 2) / s : 0;
    const int64_t X = int64_t{x} * 65536 + ox;
    const int64_t Y = int64_t{y} * 65536 + oy;
    // The refined point must lie before width - limit and height - limit pixels; otherwise it is
    // dropped.
    if (X >= (int64_t{Rm->width} - limit) * 65536 || Y >= (int64_t{Rm->height} - limit) * 65536) {
        return 0;
    }
    *x16 = static_cast<int32_t>(X);
    *y16 = static_cast<int32_t>(Y);
    return 1;
}

int32_t compute_feature_angle(int32_t x, int32_t y, int16_t *angle, const g3_extract_work *work, int32_t step,
                              g3_angle_bin *hist, int32_t orientation_param, int32_t *scratch, int32_t bins,
                              int32_t window, int32_t shift)
{
    // scratch holds two runs of bins + window int32 values, X then Y, so callers size it 2 * (bins
    // + window); they receive the bin sums clamped to int32.
    int32_t *X = scratch;
    int32_t *Y = scratch + bins + window;
    // Sums kept in 64 bits while accumulating, stored as the histogram's int32.
    int64_t sx[2 * 360 + 2];
    int64_t sy[2 * 360 + 2];
    // n caps the bins used to the 722 entries of sx and sy.
    const int32_t n = std::min(bins + window, static_cast<int32_t>(sizeof(sx) / sizeof(sx[0])));
    std::fill(sx, sx + n, 0);
    std::fill(sy, sy + n, 0);
    // Each of the 11 x 11 samples, spaced step pixels apart and skipped outside the image, adds
    // its weighted gradient to the bin of its own direction; samples with no weighted gradient
    // have no direction and are skipped.
    for (int32_t dy = -kAngleRadius; dy <= kAngleRadius; ++dy) {
        const int32_t r = y + dy * step;
        if (r < 0 || r >= work->height) {
            continue;
        }
        for (int32_t dx = -kAngleRadius; dx <= kAngleRadius; ++dx) {
            const int32_t col = x + dx * step;
            if (col < 0 || col >= work->width) {
                continue;
            }
            const int64_t wgt = GAUSS25_1D_2e14[(dy + kAngleRadius) * 11 + dx + kAngleRadius];
            const int64_t a = wgt * work->grad_x->rows[r][col];
            const int64_t b = wgt * work->grad_y->rows[r][col];
            if (a == 0 && b == 0) {
                continue;
            }
            // Degrees >> shift stays below bins: with shift 2, 359 becomes 89 of 90 bins.
            const int32_t k = atan2Deg(b, a) >> shift;
            sx[k] += a;
            sy[k] += b;
        }
    }
    // The first window bins are repeated after the last, so windows starting near 360 degrees wrap
    // round to 0.
    for (int32_t j = 0; j < window && bins + j < n; ++j) {
        sx[bins + j] = sx[j];
        sy[bins + j] = sy[j];
    }
    for (int32_t j = 0; j < n; ++j) {
        X[j] = clampToInt32(sx[j]);
        Y[j] = clampToInt32(sy[j]);
    }
    int32_t best = -1;
    uint32_t bestStrength = 0;
    int64_t bestX = 0, bestY = 0;
    if (bins + window > 1) {
        // Window j sums bins j to j + window - 1; its strength is the squared length of that sum
        // after rounding by 8192, saturated at UINT32_MAX, and only a strictly stronger window
        // replaces best, so the earliest of equal windows wins.
        for (int32_t j = 0; j < bins; ++j) {
            int64_t SX = 0, SY = 0;
            for (int32_t t = 0; t < window; ++t) {
                SX += sx[j + t];
                SY += sy[j + t];
            }
            const int64_t qx = roundDiv(SX, 8192);
            const int64_t qy = roundDiv(SY, 8192);
            const uint32_t strength = static_cast<uint32_t>(std::min<uint64_t>(
                static_cast<uint64_t>(qx * qx) + static_cast<uint64_t>(qy * qy), UINT32_MAX));
            if (hist != nullptr) {
                hist[j] = g3_angle_bin{clampToInt32(SX), clampToInt32(SY), strength};
            }
            if (strength > bestStrength) {
                best = j;
                bestStrength = strength;
                bestX = SX;
                bestY = SY;
            }
        }
    }
    const int64_t m = orientation_param;
    // orientation_param m rejects a point whose best strength is below m squared, and m = 0
    // accepts any best window; angle -1 revokes the entry, and the best window index is returned
    // either way.
    if (best < 0 || (m != 0 && static_cast<uint64_t>(m * m) > bestStrength)) {
        *angle = -1;
    } else {
        *angle = static_cast<int16_t>(atan2Deg(bestY, bestX));
    }
    return best;
}

void get_feature_data(g3_feature *entry, const g3_extract_info *info, int32_t x16, int32_t y16,
                      const g3_option *opt)
{
    // An invalid angle, kind or margin revokes the entry by setting angle to -1.
    const int32_t r = opt->border_margin;
    const int32_t K = opt->descriptor_type;
    if (entry->angle < 0 || entry->angle >= 360 || K < 0 || K > kMaxKinds || r < 0 || r > 1000) {
        entry->angle = -1;
        return;
    }
    // c and s come from the per-degree tables and rotate whole offsets into 16.16 positions, as
    // x16 + c u - s v.
    const int32_t c = COS_2E16[entry->angle];
    const int32_t s = SIN_2E16[entry->angle];
    const int_matrix *img = info->norm_image;
    const int_matrix *gx = info->grad_x;
    const int_matrix *gy = info->grad_y;
    const int32_t W = img->width;
    const int32_t H = img->height;
    memset(entry->descriptor, 0, sizeof(entry->descriptor));
    // The three grids (n = 2, 3, 4 cells a side) all sample the same whole
    // offsets (u, v) around the point, most of them three times: each offset
    // of the square they cover is sampled once into the lattice first.
    const int32_t u0 = -(1024 * r + 512);
    // Worked, r = 7: the 15-pixel square starts at u0 = -7680 in 1/1024 pixel; cells of 8, 5 and 4
    // samples a side start at -8 and 0, at -8, -3 and 3, and at -8, -4, 0 and 4, so lo = -8, hi =
    // 7 and span = 16 fits the lattice.
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (int32_t n = 2; n <= 4; ++n) {
        const int32_t L = (2 * r + 1) * 1024 / n;
        const int32_t samples = (L + 1023) / 1024;
        for (int32_t a = 0; a < n; ++a) {
            const int32_t U = static_cast<int32_t>(roundDiv(u0 + a * L, 1024));
            lo = std::min(lo, U);
            hi = std::max(hi, U + samples - 1);
        }
    }
    const int32_t span = hi - lo + 1;
    Lattice lattice;
    // Without the lattice each cell samples its offsets directly.
    const bool memo = span <= kLatticeSide;
    if (memo) {
        for (int32_t i = 0; i < span; ++i) {
            const int32_t u = lo + i;
            for (int32_t j = 0; j < span; ++j) {
                const int32_t v = lo + j;
                lattice.at[i][j] = samplePoint(img, gx, gy, W, H, x16 + c * u - s * v, y16 + s * u + c * v,
                                               opt->descriptor_mode);
            }
        }
    }
    // bit counts the pairwise comparisons, for each grid kind by kind: 6 pairs for n = 2, 36 for n
    // = 3 and 120 for n = 4, so K = 3 sets up to 486 bits.
    int32_t bit = 0;
    for (int32_t n = 2; n <= 4; ++n) {
        const int32_t L = (2 * r + 1) * 1024 / n;
        const int32_t samples = (L + 1023) / 1024; // i with 1024 i < L
        // Kind 0 is the mean intensity; with K = 2 kind 1 is the mean squared gradient, and with K
        // = 3 kinds 1 and 2 are the mean gradient along and across the keypoint direction. K = 1
        // uses intensity only and K = 0 sets no bits.
        int32_t values[kMaxKinds][16];
        for (int32_t a = 0; a < n; ++a) {
            const int32_t ub = u0 + a * L;
            const int32_t U = static_cast<int32_t>(roundDiv(ub, 1024));
            for (int32_t b = 0; b < n; ++b) {
                const int32_t vb = u0 + b * L;
                const int32_t V = static_cast<int32_t>(roundDiv(vb, 1024));
                int64_t sumI = 0, sumX = 0, sumY = 0, sumG = 0;
                int32_t N = 0;
                for (int32_t i = 0; i < samples; ++i) {
                    const int32_t u = U + i;
                    for (int32_t j = 0; j < samples; ++j) {
                        const int32_t v = V + j;
                        const Sample p = memo ? lattice.at[u - lo][v - lo]
                                              : samplePoint(img, gx, gy, W, H, x16 + c * u - s * v,
                                                            y16 + s * u + c * v, opt->descriptor_mode);
                        if (p.got == 0) {
                            continue;
                        }
                        sumI += p.val[0];
                        sumX += p.val[1];
                        sumY += p.val[2];
                        sumG += p.g;
                        ++N;
                    }
                }
                // Fewer than 12 in-image samples in any cell revokes the whole entry.
                if (N < kMinCellSamples) {
                    entry->angle = -1;
                    return;
                }
                const int32_t cell = a * n + b;
                values[0][cell] = static_cast<int32_t>(sumI / N);
                if (K == 2) {
                    values[1][cell] = clampToInt32(sumG / N);
                } else if (K == 3) {
                    // Dividing by 16 and then by 4096 removes the 2^16 scale of c and s, so along
                    // and across are the summed gradient rotated into the keypoint's frame before
                    // averaging.
                    const int64_t gxs = roundDiv(sumX, 16);
                    const int64_t gys = roundDiv(sumY, 16);
                    const int64_t along = roundDiv(c * gxs + s * gys, 4096);
                    const int64_t across = roundDiv(c * gys - s * gxs, 4096);
                    values[1][cell] = clampToInt32(along / N);
                    values[2][cell] = clampToInt32(across / N);
                }
            }
        }
        const int32_t cells = n * n;
        for (int32_t t = 0; t < K; ++t) {
            for (int32_t i = 0; i < cells; ++i) {
                for (int32_t m = i + 1; m < cells; ++m, ++bit) {
                    // A bit is set when the earlier cell's value is greater; equal values leave it
                    // 0.
                    if (values[t][i] > values[t][m]) {
                        entry->descriptor[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
                    }
                }
            }
        }
    }
}

void get_feature_data_ML(g3_feature *entry, const g3_extract_info *info, int32_t x16, int32_t y16,
                         const g3_option *opt)
{
    // e is the patch side, twice border_margin.
    const int32_t e = 2 * opt->border_margin;
    // The patch buffer holds 18 x 18 bytes; without a network or a byte image
    // there is no descriptor either.
    if (e < 2 || e > kMaxPatch || opt->descriptor_net == nullptr || info->byte_image == nullptr ||
        entry->angle < 0 || entry->angle >= 360) {
        entry->angle = -1;
        return;
    }
    const int32_t c = COS_2E16[entry->angle];
    const int32_t s = SIN_2E16[entry->angle];
    // (X0, Y0) is the first sample: half a side back along both rotated axes, so sample (e/2, e/2)
    // lands on (x16, y16).
    const int64_t X0 = x16 - int64_t{e / 2} * (c - s);
    const int64_t Y0 = y16 - int64_t{e / 2} * (c + s);
    uint8_t patch[kMaxPatch * kMaxPatch] = {};
    const int32_t taken =
        rotatedPatch(info->byte_image, info->byte_width, info->byte_height, e, X0, Y0, c, s, patch);
    // The network runs only when enough samples were taken; a negative result from it also revokes
    // the entry.
    if (taken <= e * e - kMinCellSamples ||
        opt->descriptor_net(patch, e, opt->descriptor_weights, entry->descriptor, info->ml_state) < 0) {
        entry->angle = -1;
    }
}

int32_t rotate_crop_img_region_u8(uint8_t **img, int32_t width, int32_t height, g3_crop_region *crop)
{
    // A negative side or a failed allocation returns -2 with out null; side 0 or no source image
    // returns 0 with the image allocated but unfilled.
    const int32_t side = crop->side;
    crop->out = side >= 0 ? G3CAllocByteImage(side, side) : nullptr;
    if (crop->out == nullptr) {
        return -2;
    }
    if (side == 0 || img == nullptr) {
        return 0;
    }
    // Same corner construction as the learned patch: sample (side/2, side/2) falls on the centre.
    const int64_t X0 = crop->center_x - int64_t{side / 2} * (crop->cos16 - crop->sin16);
    const int64_t Y0 = crop->center_y - int64_t{side / 2} * (crop->cos16 + crop->sin16);
    // Rows are written through out[0] as one contiguous side x side block.
    rotatedPatch(img, width, height, side, X0, Y0, crop->cos16, crop->sin16, crop->out[0]);
    return 0;
}

int32_t g3_kp_derivatives(g3_extract_work *work, const g3_option *opt)
{
    const int32_t W = work->width;
    const int32_t H = work->height;
    // Earlier gradients are freed first so repeated runs on one work area do not leak; after an
    // allocation failure those that succeeded stay attached to work and are freed by the later
    // cleanup.
    matrix_free(work->grad_x);
    matrix_free(work->grad_y);
    matrix_free(work->grad_xx);
    matrix_free(work->grad_xy);
    matrix_free(work->grad_yy);
    work->grad_x = matrix_alloc(W, H);
    work->grad_y = matrix_alloc(W, H);
    work->grad_xx = matrix_alloc(W, H);
    work->grad_xy = matrix_alloc(W, H);
    work->grad_yy = matrix_alloc(W, H);
    if (work->grad_x == nullptr || work->grad_y == nullptr || work->grad_xx == nullptr ||
        work->grad_xy == nullptr || work->grad_yy == nullptr) {
        return kOutOfMemory;
    }
    return derivatives(work, opt);
}

void g3_kp_response(g3_extract_work *work, const g3_option *opt)
{
    // For method 1 the start row and column match the border given to matrix_scharr_border; other
    // methods cover the whole image.
    hessianResponse(work, opt->derivative_method == 1 ? opt->keypoint_margin - 1 : 0);
}

int32_t g3_kp_candidates(g3_extract_work *work, const g3_option *opt, g3_features **out)
{
    *out = nullptr;
    const int32_t capacity = opt->max_keypoints;
    auto *cand =
        static_cast<Candidate *>(KSCAlloc(static_cast<uint64_t>(std::max(capacity, 1)), sizeof(Candidate)));
    if (cand == nullptr) {
        return kOutOfMemory;
    }
    const int32_t count = capacity > 0 ? scanCandidates(work, opt, cand, capacity) : 0;
    // The mask is freed here, so a later feature_detection call on the same work area needs a new
    // one.
    G3FreeImage(work->mask);
    work->mask = nullptr;
    // Room for three entries per candidate when extra orientations are on.
    g3_features *set = g3_alloc_features(opt->second_angle_ratio != 0 ? count * 3 : count);
    KSFree(work->sub_x);
    KSFree(work->sub_y);
    // sub_x and sub_y get one slot per candidate and are filled by g3_kp_refine at the same
    // indices as the entries.
    work->sub_x =
        static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(std::max(count, 1)), sizeof(int32_t)));
    work->sub_y =
        static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(std::max(count, 1)), sizeof(int32_t)));
    // On failure any sub-pixel arrays already allocated stay in work; feature_detection frees
    // them.
    if (set == nullptr || work->sub_x == nullptr || work->sub_y == nullptr) {
        KSFree(cand);
        g3_free_features(set);
        return kOutOfMemory;
    }
    for (int32_t i = 0; i < count; ++i) {
        g3_feature *e = &set->entries[i];
        e->x = cand[i].x;
        e->y = cand[i].y;
        e->response = std::min<uint32_t>(cand[i].response, kResponseCap);
        e->flag = cand[i].cls;
    }
    set->count = count;
    KSFree(cand);
    *out = set;
    return 0;
}

void g3_kp_refine(g3_extract_work *work, const g3_option *opt, g3_features *set)
{
    // Border limit of 10 pixels for border_margin over 6, else 5.
    const int32_t limit = opt->border_margin > 6 ? 10 : 5;
    int32_t kept = 0;
    // Survivors are compacted to the front in order, with their 16.16 positions at the same index
    // in sub_x and sub_y.
    for (int32_t i = 0; i < set->count; ++i) {
        int32_t x16 = 0, y16 = 0;
        const g3_feature e = set->entries[i];
        if (g3_refine_keypoint(work->response, e.x, e.y, limit, &x16, &y16) == 0) {
            continue;
        }
        set->entries[kept] = e;
        work->sub_x[kept] = x16;
        work->sub_y[kept] = y16;
        ++kept;
    }
    set->count = kept;
    // The response is no longer needed once positions are refined.
    matrix_free(work->response);
    work->response = nullptr;
}

int32_t g3_kp_describe(g3_extract_work *work, const g3_option *opt, g3_features *set)
{
    const bool extra = opt->second_angle_ratio != 0;
    const AngleSetup a = angleSetup(opt);
    // hist is needed only for extra orientations; scratch is sized for the two clamped runs
    // compute_feature_angle writes.
    g3_angle_bin *hist =
        extra ? static_cast<g3_angle_bin *>(KSCAlloc(static_cast<uint64_t>(a.bins), sizeof(g3_angle_bin)))
              : nullptr;
    auto *scratch =
        static_cast<int32_t *>(KSCAlloc(2 * static_cast<uint64_t>(a.bins + a.window), sizeof(int32_t)));
    if ((extra && hist == nullptr) || scratch == nullptr) {
        KSFree(hist);
        KSFree(scratch);
        return kOutOfMemory;
    }
    // ml_descriptor 1 selects the learned descriptor, which reads the byte image; otherwise the
    // comparison descriptor reads the normalised image and its gradients.
    const bool learned = opt->ml_descriptor == 1;
    g3_extract_info info{};
    info.norm_image = work->image;
    info.grad_x = work->grad_x;
    info.grad_y = work->grad_y;
    info.byte_image = learned ? work->byte_image : nullptr;
    // Width and height are stored as 16 bits.
    info.byte_width = static_cast<uint16_t>(work->width);
    info.byte_height = static_cast<uint16_t>(work->height);
    // A missing work area is the network's to refuse (it then revokes).
    info.ml_state = learned ? MLdescriptor_init() : nullptr;
    const auto describe = learned ? get_feature_data_ML : get_feature_data;

    // Appended entries are not revisited.
    const int32_t refined = set->count;
    // Extra orientations can bring the set to at most twice the refined count; sub_x and sub_y
    // hold positions only for the refined entries.
    const int32_t limitCount = 2 * refined;
    for (int32_t i = 0; i < refined; ++i) {
        // The orientation is measured at the nearest pixel, while the descriptors use the 16.16
        // position.
        const int32_t x = (work->sub_x[i] + 32768) >> 16;
        const int32_t y = (work->sub_y[i] + 32768) >> 16;
        std::fill(scratch, scratch + 2 * (a.bins + a.window), 0);
        const int32_t best =
            compute_feature_angle(x, y, &set->entries[i].angle, work, a.step, hist, opt->orientation_param,
                                  scratch, a.bins, a.window, a.shift);
        if (set->entries[i].angle == -1) {
            continue;
        }
        describe(&set->entries[i], &info, work->sub_x[i], work->sub_y[i], opt);
        if (extra && set->count < limitCount) {
            extraOrientations(set, i, best, hist, a, limitCount, &info, work->sub_x[i], work->sub_y[i], opt,
                              describe);
        }
    }
    // Entries revoked with angle -1 stay in place during the loop and are handed to
    // g3_remove_revoked_feature together.
    g3_remove_revoked_feature(set);
    if (learned) {
        MLdescriptor_uninit(info.ml_state);
    }
    KSFree(hist);
    KSFree(scratch);
    return 0;
}

g3_features *feature_detection(g3_extract_work *work, const g3_option *opt, int32_t *status)
{
    int32_t dummy = 0;
    // status may be null; results then go to a local.
    int32_t &rc = status != nullptr ? *status : dummy;
    // A null work area returns at once, with nothing freed.
    if (work == nullptr) {
        rc = kBadRequest;
        return nullptr;
    }
    // Option errors take priority over image errors; either skips all stages but still reaches the
    // cleanup below.
    if (opt == nullptr || feature_detection_check_option(opt) != 0) {
        rc = kBadSetting;
    } else if (work->width < 3 || work->height < 3 || !matches(work->image, work->width, work->height) ||
               work->mask == nullptr) {
        rc = kBadRequest;
    } else {
        // The stages must run in this order: the response consumes the second derivatives,
        // candidates free the mask and allocate sub_x and sub_y, refine fills them and frees the
        // response, and describe reads grad_x, grad_y and the image.
        rc = g3_kp_derivatives(work, opt);
    }
    g3_features *set = nullptr;
    if (rc == 0) {
        g3_kp_response(work, opt);
        rc = g3_kp_candidates(work, opt, &set);
    }
    if (rc == 0) {
        g3_kp_refine(work, opt, set);
        rc = g3_kp_describe(work, opt, set);
    }
    // Cleanup runs on success and failure alike; grad_x, grad_y and the image remain in work until
    // free_extract.
    releaseTransient(work);
    KSFree(work->sub_x);
    KSFree(work->sub_y);
    work->sub_x = work->sub_y = nullptr;
    // On any failure a partly built set is freed and null is returned with the status.
    if (rc != 0) {
        g3_free_features(set);
        set = nullptr;
    }
    return set;
}

} // extern "C"
