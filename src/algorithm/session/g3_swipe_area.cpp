// Area map painters of the swipe modes, alignment composition and capture
// chaining.
#include "KernelSysLib.h"
#include "g3_enroll.h"
#include "g3_extract.h"
#include "g3_match.h"
#include "g3_swipe.h"

#include <string.h>

namespace
{

// Returned for null arguments as well as for failed allocations in the chaining functions.
constexpr int32_t kOutOfMemory = -1000;
// Chain result when a poor match ends no running chain, meaning the capture did not link to the
// one before it.
constexpr int32_t kNoLink = 5;

// Keeps a corner inside [lo, hi]. Clamping both ends of a range this way turns a rectangle outside
// the map into an empty range: clampTo(-3, 0, 10) is 0.
int32_t clampTo(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Round to nearest, halves away from zero, of v / 65536.
int32_t round2e16(int64_t v)
{
    // Adding 32768, or 32767 for a non-positive v, and then shifting rounds halves away from zero.
    // For example, 98304 (1.5) gives 131072 >> 16 = 2, and -98304 gives -65537 >> 16 = -2 under an
    // arithmetic shift.
    return static_cast<int32_t>(v > 0 ? (v + 32768) >> 16 : (v + 32767) >> 16);
}

// Releases the record's inner data and then the record itself. A null record is skipped.
void freeDetail(g3_match_detail *d)
{
    if (d != nullptr) {
        g3_free_match_detail(d);
        KSFree(d);
    }
}

// Positions and angles of a set, kept while the matcher aligns it in place.
struct SavedPose {
    int32_t *x = nullptr;
    int32_t *y = nullptr;
    int16_t *angle = nullptr;
    int32_t n = 0;

    // Allocates at least one element, so an empty set still saves. On failure, the buffers already
    // obtained stay in the object for its destructor.
    bool save(const g3_features *s)
    {
        n = s->count;
        const uint64_t m = n > 0 ? static_cast<uint64_t>(n) : 1;
        x = static_cast<int32_t *>(KSAlloc(m * sizeof(int32_t)));
        y = static_cast<int32_t *>(KSAlloc(m * sizeof(int32_t)));
        angle = static_cast<int16_t *>(KSAlloc(m * sizeof(int16_t)));
        if (x == nullptr || y == nullptr || angle == nullptr) {
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            x[i] = s->entries[i].x;
            y[i] = s->entries[i].y;
            angle[i] = s->entries[i].angle;
        }
        return true;
    }
    // Copies back no more entries than both the saved and the current count allow.
    void restore(g3_features *s) const
    {
        for (int32_t i = 0; i < n && i < s->count; ++i) {
            s->entries[i].x = x[i];
            s->entries[i].y = y[i];
            s->entries[i].angle = angle[i];
        }
    }
    ~SavedPose()
    {
        KSFree(x);
        KSFree(y);
        KSFree(angle);
    }
};

// Carries set by the chain's alignment and merges it into the last set of
// the template.
int32_t mergeCarried(g3_features *set, g3_enroll_feature *tmpl, g3_match_detail *chain, const g3_option *opt)
{
    // The rotation is applied before the shift, so the set takes the chain's accumulated rotation
    // and then its accumulated offset.
    g3_rotate_feature_new10_2(set, chain->rotation);
    g3_shift_feature(set, chain->dx, chain->dy);
    // Without a template, or with one holding no sets, the set is only moved and 0 is returned.
    if (tmpl == nullptr || tmpl->count <= 0) {
        return 0;
    }
    chain->count = 0;
    return union_feature(&tmpl->sets[tmpl->count - 1], set, chain, 1, opt);
}

g3_match_detail *newAlignment(const g3_match_detail *step)
{
    g3_match_detail *d = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
    if (d != nullptr) {
        d->rotation = step->rotation;
        d->dx = step->dx;
        d->dy = step->dy;
    }
    return d;
}

} // namespace

extern "C" {

int32_t map_area(uint8_t *map, int32_t w, int32_t h, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (map == nullptr || w <= 0 || h <= 0) {
        return 0;
    }
    // Only the part of the rectangle that lies inside the map is painted.
    x0 = clampTo(x0, 0, w);
    // With w at 10, x0 -3 and x1 4 become 0 and 4, painting columns 0 to 3. A rectangle wholly
    // left of the map becomes 0 to 0 and paints nothing.
    x1 = clampTo(x1, 0, w);
    y0 = clampTo(y0, 0, h);
    y1 = clampTo(y1, 0, h);
    if (x0 < x1) {
        for (int32_t y = y0; y < y1; ++y) {
            memset(map + static_cast<size_t>(y) * static_cast<size_t>(w) + x0, 255,
                   static_cast<size_t>(x1 - x0));
        }
    }
    // The count covers the whole map, not just the rectangle, so it is the total coverage after
    // this paint. Painting a 10 by 10 map 4 columns wide gives 40, and repainting those columns
    // still gives 40.
    const size_t cells = static_cast<size_t>(w) * static_cast<size_t>(h);
    int32_t count = 0;
    for (size_t i = 0; i < cells; ++i) {
        count += map[i] != 0 ? 1 : 0;
    }
    return count;
}

int32_t g3_swipe_enroll_area_v1(uint8_t *map, int32_t w, int32_t h, int32_t cw, int32_t ch, int32_t *x,
                                int32_t *y)
{
    if (x == nullptr || y == nullptr) {
        return 0;
    }
    // A capture taller than the map starts at row 0 rather than above it.
    if (*y > h - ch) {
        *y = h - ch;
    }
    if (*y < 0) {
        *y = 0;
    }
    // Only *y is adjusted and written back. *x stays as given and is clipped by map_area.
    return map_area(map, w, h, *x, *y, *x + cw, *y + ch);
}

int32_t g3_swipe_enroll_area_v2(uint8_t *map, int32_t w, int32_t h, int32_t cw, int32_t ch, int32_t *x,
                                int32_t *y)
{
    if (x == nullptr || y == nullptr) {
        return 0;
    }
    // Offsets are measured from a capture centred in the map. With w 100 and cw 60, ex is 20, so
    // an *x of 35 is clamped to 20 and columns 40 to 99 are painted. A capture wider than the map
    // gets ex 0 and offset 0.
    const int32_t ex = (w - cw) / 2 > 0 ? (w - cw) / 2 : 0;
    const int32_t ey = (h - ch) / 2 > 0 ? (h - ch) / 2 : 0;
    *x = clampTo(*x, -ex, ex);
    *y = clampTo(*y, -ey, ey);
    return map_area(map, w, h, ex + *x, ey + *y, ex + *x + cw, ey + *y + ch);
}

int32_t g3_swipe_enroll_area_fill(uint8_t *map, int32_t w, int32_t h, int32_t cw, int32_t ch, int32_t *x,
                                  int32_t *y)
{
    if (x == nullptr || y == nullptr) {
        return 0;
    }
    *y = h - ch;
    // Whole columns are painted over the full map height, whatever ch is. *y becomes h - ch, which
    // is negative for a capture taller than the map.
    return map_area(map, w, h, *x, 0, *x + cw, h);
}

void merge_match_detail(g3_match_detail *acc, const g3_match_detail *step)
{
    if (acc == nullptr || step == nullptr) {
        return;
    }
    // The accumulated angle is brought into 0..359, so -90 becomes 270. The tables are then read
    // at its negation (270 reads index 90), which turns the step's offset by minus the accumulated
    // rotation before it is added.
    const int32_t a = ((acc->rotation % 360) + 360) % 360;
    const int32_t idx = (360 - a) % 360;
    const int64_t c = COS_2E16[idx];
    const int64_t s = SIN_2E16[idx];
    acc->dx = static_cast<int16_t>(acc->dx + round2e16(c * step->dx - s * step->dy));
    acc->dy = static_cast<int16_t>(acc->dy + round2e16(c * step->dy + s * step->dx));
    // One wrap is enough for a step rotation from -360 to 359 to land in 0..359.
    int32_t r = a + step->rotation;
    if (r >= 360) {
        r -= 360;
    } else if (r < 0) {
        r += 360;
    }
    acc->rotation = static_cast<int16_t>(r);
}

int32_t g3_enroll_chain(g3_features *capture, g3_enroll_environment *env, const g3_option *opt)
{
    if (capture == nullptr || env == nullptr || opt == nullptr) {
        return kOutOfMemory;
    }
    if (env->result == nullptr && (env->result = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS)) == nullptr) {
        return kOutOfMemory;
    }
    // The first capture only becomes env->last; nothing is matched.
    if (env->last == nullptr) {
        env->last = g3_clone_features(capture);
        return env->last != nullptr ? 0 : kOutOfMemory;
    }
    g3_match_detail *step = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
    SavedPose pose;
    // g3_match moves the capture while aligning it, so its positions and angles are saved first.
    if (step == nullptr || !pose.save(capture)) {
        KSFree(step);
        return kOutOfMemory;
    }
    int32_t score = 0;
    const int32_t rc = g3_match(env->last, capture, opt, step, &score);
    // The pose is restored before rc is checked, so the capture keeps its own pose even when
    // matching fails.
    pose.restore(capture);
    if (rc != 0) {
        freeDetail(step);
        return rc;
    }
    g3_features *copy = g3_clone_features(capture);
    if (copy == nullptr) {
        freeDetail(step);
        return kOutOfMemory;
    }
    int32_t result = 0;
    // A match below bridge_low breaks the chain. A running chain is dropped and 0 is returned;
    // otherwise kNoLink is returned. Either way the capture becomes env->last.
    if (score < opt->bridge_low) {
        if (env->chain_alignment != nullptr) {
            freeDetail(env->chain_alignment);
            env->chain_alignment = nullptr;
        } else {
            result = kNoLink;
        }
        g3_free_features(env->last);
        env->last = copy;
        freeDetail(step);
        return result;
    }
    if (env->chain_alignment != nullptr) {
        merge_match_detail(env->chain_alignment, step);
    } else {
        // Starting a chain appends the previous capture to the result as a set of its own, and the
        // merge below then goes into that set.
        g3_append_feature(&env->result, env->last);
        env->chain_alignment = newAlignment(step);
        if (env->chain_alignment == nullptr) {
            g3_free_features(copy);
            freeDetail(step);
            return 0;
        }
        env->set_count = 1;
    }
    freeDetail(step);
    g3_free_features(env->last);
    env->last = copy;
    // The capture, back at its own pose, is moved by the chain alignment and merged into the
    // result's last set. env->last keeps the unmoved copy for the next match.
    return mergeCarried(capture, env->result, env->chain_alignment, opt);
}

int32_t g3_enroll_chain2(const g3_features *capture, const g3_features *previous, g3_enroll_feature *tmpl,
                         g3_match_detail **chain, const g3_option *opt)
{
    if (previous == nullptr) {
        return 0;
    }
    if (capture == nullptr || chain == nullptr || opt == nullptr) {
        return kOutOfMemory;
    }
    // Matching runs on a clone, because the matcher moves the set it aligns and the capture is
    // const.
    g3_features *probe = g3_clone_features(capture);
    g3_match_detail *step = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
    if (probe == nullptr || step == nullptr) {
        g3_free_features(probe);
        KSFree(step);
        return kOutOfMemory;
    }
    int32_t score = 0;
    int32_t rc = g3_match(previous, probe, opt, step, &score);
    g3_free_features(probe);
    if (rc != 0) {
        freeDetail(step);
        return rc;
    }
    // Same break rule as g3_enroll_chain, except that nothing is stored; the caller keeps previous
    // itself.
    if (score < opt->bridge_low) {
        freeDetail(step);
        if (*chain != nullptr) {
            freeDetail(*chain);
            *chain = nullptr;
            return 0;
        }
        return kNoLink;
    }
    if (*chain != nullptr) {
        merge_match_detail(*chain, step);
    } else {
        // The alignment record comes first, so that a failure leaves the
        // chain and the template as they were.
        g3_match_detail *fresh = newAlignment(step);
        if (fresh == nullptr) {
            freeDetail(step);
            return kOutOfMemory;
        }
        g3_enroll_feature *list = tmpl;
        if (list != nullptr) {
            g3_append_feature(&list, previous);
        }
        *chain = fresh;
    }
    freeDetail(step);
    // A clone carries the alignment, so the caller's capture is left as it was; the merge's code
    // is returned.
    g3_features *carried = g3_clone_features(capture);
    if (carried == nullptr) {
        return kOutOfMemory;
    }
    rc = mergeCarried(carried, tmpl, *chain, opt);
    g3_free_features(carried);
    return rc;
}
}
