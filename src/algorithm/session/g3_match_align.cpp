// Alignment voting and feature transforms: whole-degree angle arithmetic, the
// weighted rotation and shift histograms, the pairwise consistency filter and
// the fixed-point rotations of feature positions.
#include "g3_match.h"

#include "KernelSysLib.h"
#include "g3_extract.h"

#include <initializer_list>
#include <string.h>

namespace
{

// Weight of one pair in a histogram: distance_base minus the pair's value with the mark bit
// cleared, divided by 2 for the ML descriptor and by 16 otherwise, plus one. With distance_base
// 200 and value 0x8000|40 the vote is (200-40)/16+1 = 11. A value above distance_base gives zero
// or a negative vote, because the division truncates: value 300 gives -100/16+1 = -5.
int32_t vote(int32_t value, const g3_option *opt)
{
    const int32_t k = opt->ml_descriptor == 1 ? 2 : 16;
    return (opt->distance_base - (value & 0x7FFF)) / k + 1;
}

bool marked(const g3_match_detail *pairs, int32_t i)
{
    return (pairs->values[i] & G3_PAIR_MARK) != 0;
}

// Division by 1024 rounding halves away from zero.
int64_t R(int64_t v)
{
    // Worked: 1536 gives (1536+1+511)>>10 = 2, and -1536 gives -1025>>10 = -2. The extra one for
    // positive input makes +512 round up to 1 while -512 gives -1.
    return (v + (v > 0 ? 1 : 0) + 511) >> 10;
}

int32_t to1024(int32_t v16)
{
    // Takes a 1/65536 value to 1/1024, rounding halves away from zero the same way R does: 65536
    // gives 1024, and 96 (1.5 units of 64) gives 2.
    return (v16 + (v16 > 0 ? 1 : 0) + 31) >> 6;
}

// Table index of the rotation by -r.
int32_t rotationIndex(int32_t r)
{
    // Works for any sign and any number of turns: r = 30 gives 330, and r = -400 gives 40.
    return ((-r) % 360 + 360) % 360;
}

int64_t axisOf(const g3_feature *f, int32_t axis)
{
    // Any axis other than X or Y reads the angle.
    return axis == G3_AXIS_X ? f->x : axis == G3_AXIS_Y ? f->y : f->angle;
}

// Best window of w bins sliding over n bins (windows at the ends hold fewer
// bins, none reads outside); T and S (sum of position x value, position =
// bin index + base) of the first window with the largest total.
void bestWindow(const int32_t *bins, int32_t n, int32_t w, int64_t base, int64_t *bestT, int64_t *bestS)
{
    // T is the running window total and S the running position-weighted sum. If no window ever has
    // a positive total, both stay 0, which callers treat as "no result".
    int64_t T = 0;
    int64_t S = 0;
    *bestT = 0;
    *bestS = 0;
    if (w < 1) {
        w = 1;
    }
    // k runs to n+w-2 so that the windows also slide off the right end. For n = 5 and w = 3, k
    // takes 0..6, and the last windows hold bins 3..4 and then bin 4 alone.
    for (int64_t k = 0; k < int64_t{n} + w - 1; ++k) {
        if (k >= w) {
            // Drops the bin that just left the window, both from the total and from the weighted
            // sum.
            T -= bins[k - w];
            S -= (k - w + base) * bins[k - w];
        }
        if (k < n) {
            T += bins[k];
            S += (k + base) * bins[k];
        }
        // Strict comparison: on equal totals the earliest window is kept.
        if (T > *bestT) {
            *bestT = T;
            *bestS = S;
        }
    }
}

bool isRevoked(const g3_feature *f)
{
    // A negative angle marks an entry that was revoked. Such entries keep their angle through
    // every rotation below.
    return f->angle < 0;
}

} // namespace

extern "C" {

int16_t angle_abs_diff(int16_t a, int16_t b)
{
    // For angles in 0..359 the result is a-b wrapped into 0..359. For example, a = 10 and b = 350
    // give 10-350+360 = 20.
    return static_cast<int16_t>(a < b ? a - b + 360 : a - b);
}

int16_t angle_diff(int16_t a, int16_t b)
{
    // Shorter arc between two angles, in 0..180. For a = 10 and b = 350, d = 340 and the result is
    // 20.
    int32_t d = static_cast<int16_t>(a - b);
    d = d < 0 ? -d : d;
    return static_cast<int16_t>(d <= 180 ? d : 360 - d);
}

int16_t add_rotation(int16_t a, int16_t b)
{
    // Wraps only once, so each operand must lie within one turn. 350+20 gives 10, and 10+(-30)
    // gives 340.
    const int16_t s = static_cast<int16_t>(a + b);
    return static_cast<int16_t>(s < 0 ? s + 360 : s >= 360 ? s - 360 : s);
}

void g3_rotation_1024(int32_t r, int32_t *c, int32_t *s)
{
    const int32_t k = rotationIndex(r);
    *c = to1024(COS_2E16[k]);
    *s = to1024(SIN_2E16[k]);
}

// The rotation histogram of a pair list: w + 360 bins, bin e for angle e - w/2,
// padded circularly. Null when memory runs out.
int32_t *g3_rotation_histogram(const g3_match_detail *pairs, int32_t w, const g3_option *opt)
{
    // h is half the window. With w = 10, angle a lands in bin a+5; angles 0..4 are copied into
    // bins 365..369, and angles 355..359 into bins 0..4.
    const int32_t h = w / 2;
    auto *bins = static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(w) + 360, sizeof(int32_t)));
    if (bins == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < pairs->count; ++i) {
        const int32_t a = angle_abs_diff(pairs->second[i]->angle, pairs->first[i]->angle);
        // Angles outside 0..359 get no vote. This covers a revoked entry's negative angle passed
        // through angle_abs_diff.
        if (a >= 0 && a < 360) {
            bins[a + h] += vote(pairs->values[i], opt);
        }
    }
    // Circular padding, so that a window that straddles 0/359 sees votes from both sides.
    for (int32_t i = 0; i < h; ++i) {
        bins[360 + i + h] = bins[i + h];
        bins[-1 - i + h] = bins[359 - i + h];
    }
    return bins;
}

void g3_rotation_window(const int32_t *bins, int32_t w, int64_t *T, int64_t *S)
{
    // The base -(w/2) makes S weigh each bin by its angle rather than by its index. Padded bins
    // therefore count as angles below 0 or above 359.
    bestWindow(bins, w + 360, w, -(w / 2), T, S);
}

int32_t choose_rotation(const g3_match_detail *pairs, int32_t w, const g3_option *opt)
{
    // An empty list, a negative window or a failed allocation all report rotation 0.
    if (pairs == nullptr || pairs->count <= 0 || w < 0) {
        return 0;
    }
    int32_t *bins = g3_rotation_histogram(pairs, w, opt);
    if (bins == nullptr) {
        return 0;
    }
    int64_t T = 0;
    int64_t S = 0;
    g3_rotation_window(bins, w, &T, &S);
    KSFree(bins);
    if (T <= 0) {
        return 0;
    }
    // Rounded weighted mean angle of the best window, wrapped back into 0..359. Votes of 3 at
    // angle 359 and 1 at angle 1 meet in the window over angles -2..1: S = 3×(-1)+1×1 = -2 and T =
    // 4, so r = (-2+2)/4 = 0.
    int64_t r = (S + T / 2) / T;
    r = r > 359 ? r - 360 : r < 0 ? r + 360 : r;
    return static_cast<int32_t>(r);
}

// Shared by both shift searches: histogram of d[] over unmarked pairs. Returns
// false when there is no unmarked pair (or no memory); else the first best
// window's T and S over bin indices and lo.
static bool offsetHistogram(const g3_match_detail *pairs, const int32_t *d, int32_t w, int32_t *lo,
                            int64_t *T, int64_t *S, bool search, const g3_option *opt)
{
    // The start values sit outside any difference. If no pair is unmarked, hi stays below l and
    // the check below returns false.
    int32_t l = 4096;
    int32_t hi = -4096;
    for (int32_t i = 0; i < pairs->count; ++i) {
        if (!marked(pairs, i)) {
            l = d[i] < l ? d[i] : l;
            hi = d[i] > hi ? d[i] : hi;
        }
    }
    // The range is computed in 64 bits so that extreme differences cannot overflow the bin count.
    if (int64_t{hi} - l + 1 <= 0) {
        return false;
    }
    const int32_t n = hi - l + 1;
    auto *bins = static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(n), sizeof(int32_t)));
    if (bins == nullptr) {
        return false;
    }
    for (int32_t i = 0; i < pairs->count; ++i) {
        if (!marked(pairs, i)) {
            // Bins are indexed from the smallest unmarked difference, so no index is negative.
            bins[d[i] - l] += vote(pairs->values[i], opt);
        }
    }
    *T = 0;
    *S = 0;
    // Without a search, T and S stay 0 but lo is still reported to the caller.
    if (search) {
        bestWindow(bins, n, w, 0, T, S);
    }
    KSFree(bins);
    *lo = l;
    return true;
}

// Votes on the second-minus-first difference along the axis. It then marks every unmarked pair
// whose difference lies more than w away from the winner c. For example, differences 5, 6, 6 and
// 40 with votes of 2 each and w = 3 give lo = 5, T = 6 and S = 4, so c = 5+(4+3)/6 = 6. The pair
// at 40 has e = 6-40 = -34 and is marked.
int32_t filter_offset_fields(g3_match_detail *pairs, int32_t axis, int32_t w, const g3_option *opt)
{
    if (pairs == nullptr) {
        return 0;
    }
    int32_t c = 0;
    if (pairs->count > 0) {
        auto *d = static_cast<int32_t *>(KSAlloc(static_cast<uint64_t>(pairs->count) * sizeof(int32_t)));
        if (d == nullptr) {
            // Without memory, the function returns 0 and leaves dx and dy unchanged.
            return 0;
        }
        for (int32_t i = 0; i < pairs->count; ++i) {
            d[i] = field_diff(pairs->first[i], pairs->second[i], axis);
        }
        int32_t lo = 0;
        int64_t T = 0;
        int64_t S = 0;
        if (offsetHistogram(pairs, d, w, &lo, &T, &S, true, opt)) {
            c = T > 0 ? static_cast<int32_t>(lo + (S + T / 2) / T) : 0;
            for (int32_t i = 0; i < pairs->count; ++i) {
                // X and Y are narrowed to int16 here just as field_diff narrows them, so e = c - d
                // matches the voted difference.
                const int64_t f = axis == G3_AXIS_ANGLE ? pairs->first[i]->angle
                                                        : static_cast<int16_t>(axisOf(pairs->first[i], axis));
                const int64_t s = axis == G3_AXIS_ANGLE
                                      ? pairs->second[i]->angle
                                      : static_cast<int16_t>(axisOf(pairs->second[i], axis));
                const int64_t e = c + f - s;
                if (!marked(pairs, i) && (e > w || e < -w)) {
                    pairs->values[i] |= G3_PAIR_MARK;
                }
            }
        }
        KSFree(d);
    }
    // Only X and Y store their result in the pair list. The angle axis returns its result only.
    if (axis == G3_AXIS_X) {
        pairs->dx = static_cast<int16_t>(c);
    } else if (axis == G3_AXIS_Y) {
        pairs->dy = static_cast<int16_t>(c);
    }
    return c;
}

// Uses the caller's differences d and second-set positions p. It marks unmarked pairs whose c +
// first - p lies outside ±offset_window and takes one from *remaining for each newly marked pair.
// If no pair is unmarked, it returns 0 and marks nothing.
int32_t choose_best_offset(g3_match_detail *pairs, const int32_t *d, const int32_t *p, int32_t axis,
                           int32_t *remaining, const g3_option *opt)
{
    int32_t lo = 0;
    int64_t T = 0;
    int64_t S = 0;
    const bool voting = opt->rotation_voting != 0;
    if (!offsetHistogram(pairs, d, opt->offset_window, &lo, &T, &S, voting, opt)) {
        return 0;
    }
    int32_t c = 0;
    // With rotation_voting off, no window is searched and pairs are filtered around offset 0.
    if (voting) {
        if (T > 0) {
            const int64_t m = S * 1024 / T;
            // Rounds S/T halves away from zero through a 1/1024 intermediate. m = 1536 gives 2,
            // and m = -1536 gives (-1025)>>10 = -2.
            c = static_cast<int32_t>(lo + ((m > 0 ? m + 512 : m + 511) >> 10));
        } else {
            // A best window with no positive total falls back to the smallest difference.
            c = lo;
        }
    }
    const int32_t w = opt->offset_window;
    for (int32_t i = 0; i < pairs->count; ++i) {
        const int64_t e = int64_t{c} + static_cast<int16_t>(axisOf(pairs->first[i], axis)) - p[i];
        if (!marked(pairs, i) && (e > w || e < -w)) {
            pairs->values[i] |= G3_PAIR_MARK;
            --*remaining;
        }
    }
    return c;
}

void keypoint_relational_filtering(g3_match_detail *pairs)
{
    if (pairs == nullptr || pairs->count <= 0) {
        return;
    }
    // Only the first 6000 pairs are examined. Pairs past that limit are dropped, because the count
    // is reset to the number kept.
    const int32_t n = pairs->count > 6000 ? 6000 : pairs->count;
    auto *votes = static_cast<uint16_t *>(KSCAlloc(static_cast<uint64_t>(n), sizeof(uint16_t)));
    if (votes == nullptr) {
        return; // without its counters the filter keeps every pair
    }
    for (int32_t i = 0; i < n; ++i) {
        const g3_feature *fi = pairs->first[i];
        const g3_feature *si = pairs->second[i];
        const int16_t ai = angle_abs_diff(fi->angle, si->angle);
        for (int32_t j = i + 1; j < n; ++j) {
            const g3_feature *fj = pairs->first[j];
            const g3_feature *sj = pairs->second[j];
            // Both pairs must imply rotations within 10 degrees of each other, or they cannot
            // vouch for one another.
            if (angle_diff(ai, angle_abs_diff(fj->angle, sj->angle)) > 10) {
                continue;
            }
            const int64_t gx = int64_t{fi->x} - fj->x;
            const int64_t gy = int64_t{fi->y} - fj->y;
            const int64_t hx = int64_t{si->x} - sj->x;
            const int64_t hy = int64_t{si->y} - sj->y;
            const int64_t g = gx * gx + gy * gy;
            const int64_t h = hx * hx + hy * hy;
            const int64_t big = g > h ? g : h;
            const int64_t small = g > h ? h : g;
            // Skips pairs whose points are within squared distance 63 in either set, or whose
            // squared separations differ by more than 1239/1024. g = 1000 with h = 1200 passes
            // (1228800 ≤ 1239000), while h = 1300 is skipped (1331200 > 1239000).
            if (g <= 63 || h <= 63 || big * 1024 > small * 1239) {
                continue;
            }
            // Direction of the segment between the two points in each set, used as a shared
            // reference for both endpoints' angles.
            const int16_t tf =
                static_cast<int16_t>(g3_atan2(static_cast<int32_t>(gy), static_cast<int32_t>(gx)));
            const int16_t ts =
                static_cast<int16_t>(g3_atan2(static_cast<int32_t>(hy), static_cast<int32_t>(hx)));
            // Each endpoint's angle, measured against the segment direction, must agree between
            // the sets within 10 degrees.
            if (angle_diff(angle_abs_diff(fi->angle, tf), angle_abs_diff(si->angle, ts)) > 10 ||
                angle_diff(angle_abs_diff(fj->angle, tf), angle_abs_diff(sj->angle, ts)) > 10) {
                continue;
            }
            // A consistent couple adds one vote to each of its two pairs.
            ++votes[i];
            ++votes[j];
        }
    }
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Keeps pairs with at least two consistent partners. The kept pairs stay in their original
        // order, and their values, mark bits included, are copied along.
        if (votes[i] >= 2) {
            pairs->first[kept] = pairs->first[i];
            pairs->second[kept] = pairs->second[i];
            pairs->values[kept] = pairs->values[i];
            ++kept;
        }
    }
    pairs->count = kept;
    KSFree(votes);
}

void g3_rotate_kf(int32_t *x, int32_t *y, int32_t c, int32_t s, int32_t cx, int32_t cy)
{
    // The offsets ex and ey are taken about the centre, in 1/1024 pixel. c*ex is in 1/2^20, so the
    // inner R returns to 1/1024 and the outer R to whole pixels. With centre 0, c = 0 and s =
    // 1024, the point (10,0) goes to (0,10).
    const int64_t ex = 1024 * int64_t{*x} - cx;
    const int64_t ey = 1024 * int64_t{*y} - cy;
    *x = static_cast<int32_t>(R(cx + R(c * ex - s * ey)));
    *y = static_cast<int32_t>(R(cy + R(s * ex + c * ey)));
}

// Revoked entries move with the set but stay revoked.
static void turnAngle(g3_feature *f, int32_t r)
{
    if (!isRevoked(f)) {
        f->angle = add_rotation(f->angle, static_cast<int16_t>(-r));
    }
}

void g3_rotate_feature_new10_2(g3_features *set, int32_t r)
{
    // Rotation 0 and empty sets are left untouched. The centre is the image middle, width and
    // height times 512, in 1/1024 pixel.
    if (set == nullptr || r == 0 || set->count <= 0) {
        return;
    }
    int32_t c = 0;
    int32_t s = 0;
    g3_rotation_1024(r, &c, &s);
    const int32_t cx = set->width * 512;
    const int32_t cy = set->height * 512;
    for (int32_t i = 0; i < set->count; ++i) {
        g3_feature *f = &set->entries[i];
        g3_rotate_kf(&f->x, &f->y, c, s, cx, cy);
        turnAngle(f, r);
    }
}

void g3_rotate_and_shift_feature(g3_features *set, const g3_match_detail *pairs, int32_t a)
{
    if (set == nullptr || pairs == nullptr) {
        return;
    }
    int32_t c = 0;
    int32_t s = 0;
    g3_rotation_1024(pairs->rotation, &c, &s);
    // The centre is width·a/2 and height·a/2 in 1/1024 pixel. Every entry is rotated first and
    // then shifted by the pair list's dx and dy, and revoked entries are moved too.
    const int32_t cx = static_cast<int32_t>((int64_t{set->width} * 1024 * a) >> 1);
    const int32_t cy = static_cast<int32_t>((int64_t{set->height} * 1024 * a) >> 1);
    for (int32_t i = 0; i < set->count; ++i) {
        g3_feature *f = &set->entries[i];
        g3_rotate_kf(&f->x, &f->y, c, s, cx, cy);
        f->x -= pairs->dx;
        f->y -= pairs->dy;
        turnAngle(f, pairs->rotation);
    }
}

void g3_shift_feature(g3_features *set, int32_t dx, int32_t dy)
{
    if (set == nullptr) {
        return;
    }
    for (int32_t i = 0; i < set->count; ++i) {
        // The shift applies to every entry, revoked ones included.
        set->entries[i].x -= dx;
        set->entries[i].y -= dy;
    }
}

void g3_rotate_feature(g3_features *set, int32_t r)
{
    if (set == nullptr) {
        return;
    }
    // Rotates straight with the 1/65536 table about the whole-pixel centre (width>>1, height>>1).
    // Unlike the 1/1024 rotations, it runs even for r = 0.
    const int32_t k = rotationIndex(r);
    const int64_t C = COS_2E16[k];
    const int64_t S = SIN_2E16[k];
    const int32_t hx = set->width >> 1;
    const int32_t hy = set->height >> 1;
    for (int32_t i = 0; i < set->count; ++i) {
        g3_feature *f = &set->entries[i];
        const int64_t ex = int64_t{f->x} - hx;
        const int64_t ey = int64_t{f->y} - hy;
        const int64_t u = C * ex - S * ey;
        const int64_t v = S * ex + C * ey;
        // Rounds halves away from zero at 1/65536, in the same way R does at 1/1024.
        f->x = static_cast<int32_t>(hx + ((u + (u > 0 ? 1 : 0) + 32767) >> 16));
        f->y = static_cast<int32_t>(hy + ((v + (v > 0 ? 1 : 0) + 32767) >> 16));
        if (!isRevoked(f)) {
            // Wraps once: angle 10 turned by r = 30 gives -20, stored as 340.
            int32_t a = static_cast<int16_t>(f->angle - r);
            f->angle = static_cast<int16_t>(a < 0 ? a + 360 : a > 359 ? a - 360 : a);
        }
    }
}

void ep_to_vp(int32_t x, int32_t y, int32_t *out_x, int32_t *out_y, int32_t dx, int32_t dy, int32_t r,
              int32_t width, int32_t height)
{
    int32_t c = 0;
    int32_t s = 0;
    g3_rotation_1024(r, &c, &s);
    const int64_t ac = c < 0 ? -c : c;
    const int64_t as = s < 0 ? -s : s;
    const int64_t W = width;
    const int64_t H = height;
    // Adds the shift back, then removes the half-growth of the rotated frame and the centre, as
    // g3_rotate_feature_new10 adds them. The transposed rotation below then maps the point back
    // into the unrotated W×H image, up to rounding.
    const int64_t X = 1024 * (int64_t{x} + dx) - (W * ac + H * as - 1024 * W) / 2 - 512 * W;
    const int64_t Y = 1024 * (int64_t{y} + dy) - (H * ac + W * as - 1024 * H) / 2 - 512 * H;
    *out_x = static_cast<int32_t>(R(512 * W + R(c * X + s * Y)));
    *out_y = static_cast<int32_t>(R(512 * H + R(c * Y - s * X)));
}

void g3_rotate_feature_new10(g3_features *set, int32_t r)
{
    if (set == nullptr || r == 0 || set->count <= 0) {
        return;
    }
    int32_t c = 0;
    int32_t s = 0;
    g3_rotation_1024(r, &c, &s);
    const int64_t ac = c < 0 ? -c : c;
    const int64_t as = s < 0 ? -s : s;
    const int64_t W = set->width;
    const int64_t H = set->height;
    // m and n are the half-growth of the frame when a W×H image is turned by r. If |c| = 0 and |s|
    // = 1024, a 200×100 image gives m = -51200 and n = +51200, so its centre (100,50) lands at
    // (50,100), the centre of a 100×200 frame.
    const int64_t m = (as * H + W * (ac - 1024)) / 2;
    const int64_t n = (as * W + H * (ac - 1024)) / 2;
    for (int32_t i = 0; i < set->count; ++i) {
        g3_feature *f = &set->entries[i];
        const int64_t ex = 1024 * int64_t{f->x} - 512 * W;
        const int64_t ey = 1024 * int64_t{f->y} - 512 * H;
        f->x = static_cast<int32_t>(R(R(c * ex - s * ey) + 512 * W + m));
        f->y = static_cast<int32_t>(R(512 * H + R(s * ex + c * ey) + n));
        turnAngle(f, r);
    }
}

int16_t field_diff(const g3_feature *first, const g3_feature *second, int32_t axis)
{
    if (axis == G3_AXIS_ANGLE) {
        // The angle axis is wrapped into 0..359. X and Y are narrowed to int16, so the inputs must
        // stay within that range.
        return angle_abs_diff(second->angle, first->angle);
    }
    return static_cast<int16_t>(axisOf(second, axis) - axisOf(first, axis));
}

void sort_insert(int16_t *array, int32_t n, int16_t value)
{
    // Expects n ascending values and room for one more. Equal values go after the existing ones.
    int32_t i = n;
    while (i > 0 && array[i - 1] > value) {
        array[i] = array[i - 1];
        --i;
    }
    array[i] = value;
}

void move_field_to_sorted_array(const g3_match_detail *pairs, int32_t axis, int16_t *out)
{
    for (int32_t i = 0; i < pairs->count; ++i) {
        // Unlike field_diff, the angle difference here is not wrapped, so it ranges over
        // -359..359.
        const int16_t v = axis == G3_AXIS_ANGLE
                              ? static_cast<int16_t>(pairs->second[i]->angle - pairs->first[i]->angle)
                              : field_diff(pairs->first[i], pairs->second[i], axis);
        sort_insert(out, i, v);
    }
}

// Average (truncated) of the longest run of the sorted array that stays within tolerance of its
// first value. [1,2,3,10,11] with tolerance 2 picks 1,2,3 and returns 2; on equal lengths the
// earliest run wins. An empty array gives 0.
int32_t choose_average(const int16_t *array, int32_t n, int32_t tolerance)
{
    int32_t bestLen = 0;
    int64_t bestSum = 0;
    for (int32_t i = 0; i < n; ++i) {
        int64_t sum = 0;
        int32_t len = 0;
        for (int32_t j = i; j < n && array[j] - array[i] <= tolerance; ++j) {
            sum += array[j];
            ++len;
        }
        if (len > bestLen) {
            bestLen = len;
            bestSum = sum;
        }
    }
    return bestLen == 0 ? 0 : static_cast<int32_t>(bestSum / bestLen);
}

g3_feature *feat_is_near_2(g3_features *a, g3_features *b, int32_t index)
{
    if (a == nullptr || b == nullptr || index < 0 || index >= b->count) {
        return nullptr;
    }
    const g3_feature *e = &b->entries[index];
    g3_feature *best = nullptr;
    // Only entries within squared distance 9 qualify. Ties go to the later entry, and b is scanned
    // after a, so b's entries win at equal distance. The probe entry itself and revoked entries
    // are skipped.
    int64_t bestD = 9;
    for (g3_features *set : {a, b}) {
        for (int32_t i = 0; i < set->count; ++i) {
            g3_feature *f = &set->entries[i];
            if (f == e || isRevoked(f)) {
                continue;
            }
            const int64_t ddx = int64_t{f->x} - e->x;
            const int64_t ddy = int64_t{f->y} - e->y;
            const int64_t d = ddx * ddx + ddy * ddy;
            if (d <= bestD) {
                bestD = d;
                best = f;
            }
        }
    }
    return best;
}

} // extern "C"
