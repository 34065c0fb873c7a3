// The matcher's extension after alignment: first-set features without a
// partner look for a second-set feature at the same place, either by giving a
// weak probe feature a virtual descriptor sampled from the probe image, or by
// comparing (and if need be re-describing) the nearest probe feature. Both
// paint the check block's coverage maps for the match-prediction network.
#include "KernelSysLib.h"
#include "g3_dl_interface.h"
#include "g3_extract.h"
#include "g3_match_internal.h"
#include "g3_stage_clock.h"

#include <string.h>

namespace
{

bool usable(const g3_feature *f)
{
    // Entries with a negative angle are revoked and take part in neither pairing nor painting.
    return f->angle >= 0;
}

// Fills the cache from S's image on first need. True when the descriptor
// function of this option record has everything it samples from.
bool prepareCache(g3_extract_info *cache, const g3_features *S, const g3_option *opt)
{
    // A missing cache or image, or an image smaller than 2×2, leaves the cache unready.
    if (cache == nullptr || S->image == nullptr || S->width < 2 || S->height < 2) {
        return false;
    }
    G3_MATCH_STAGE_BEGIN(G3_MATCH_STAGE_IMAGE);
    const int32_t W = S->width;
    const int32_t H = S->height;
    // The ML descriptor samples a byte copy of the image. The copy is made once, and the cache
    // counts as ready only when both the copy and the model state exist.
    if (opt->ml_descriptor == 1) {
        if (cache->byte_image == nullptr) {
            cache->byte_image = G3AllocByteImage(W, H);
            if (cache->byte_image != nullptr) {
                memcpy(cache->byte_image[0], S->image, static_cast<size_t>(W) * static_cast<size_t>(H));
                cache->byte_width = static_cast<uint16_t>(W);
                cache->byte_height = static_cast<uint16_t>(H);
                cache->ml_state = MLdescriptor_init();
            }
        }
        return cache->byte_image != nullptr && cache->ml_state != nullptr;
    }
    if (cache->norm_image == nullptr) {
        cache->norm_image = matrix_alloc(W, H);
        cache->grad_x = matrix_alloc(W, H);
        cache->grad_y = matrix_alloc(W, H);
        if (cache->norm_image == nullptr || cache->grad_x == nullptr || cache->grad_y == nullptr) {
            // An incomplete cache is dropped whole and tried again next time.
            matrix_free(cache->norm_image);
            matrix_free(cache->grad_x);
            matrix_free(cache->grad_y);
            cache->norm_image = cache->grad_x = cache->grad_y = nullptr;
            return false;
        }
        normalize_to(cache->norm_image->rows[0], S->image, W * H);
        // derivative_method 2 selects Sobel gradients; any other value selects Scharr.
        if (opt->derivative_method == 2) {
            matrix_sobel(cache->norm_image, cache->grad_x, cache->grad_y);
        } else {
            matrix_scharr(cache->norm_image, cache->grad_x, cache->grad_y);
        }
    }
    // Matrices that do not match S's size do not count as ready.
    return cache->norm_image->width == W && cache->norm_image->height == H;
}

void describe(g3_feature *entry, const g3_extract_info *cache, int32_t x, int32_t y, const g3_option *opt)
{
    G3_MATCH_STAGE_BEGIN(G3_MATCH_STAGE_DESCRIBE);
    // The descriptor functions take 16.16 positions. The shift is done on unsigned values, so
    // negative coordinates are not shifted as signed.
    const int32_t x16 = static_cast<int32_t>(static_cast<uint32_t>(x) << 16);
    const int32_t y16 = static_cast<int32_t>(static_cast<uint32_t>(y) << 16);
    if (opt->ml_descriptor == 1) {
        get_feature_data_ML(entry, cache, x16, y16, opt);
    } else {
        get_feature_data(entry, cache, x16, y16, opt);
    }
}

bool isSecond(const g3_match_detail *pairs, const g3_feature *s)
{
    // True when s already serves as the second member of some pair.
    return g3_pair_of_second(pairs, s) >= 0;
}

// Re-extraction: unpartnered first-set features, strongest counters first,
// take a nearby probe feature or a weak one re-described at the mapped spot.
void reextract(g3_match_run &run, bool cacheReady)
{
    const g3_features *F = run.F;
    g3_features *S = run.S;
    const g3_option *opt = run.opt;
    g3_match_detail *pairs = run.pairs;
    auto *done = static_cast<uint8_t *>(KSCAlloc(static_cast<uint64_t>(F->count), 1));
    if (done == nullptr) {
        return;
    }
    // Descriptor bytes to clear: 16 for the ML descriptor, otherwise desc_type·162 bits rounded up
    // to bytes, capped at 64. desc_type 2 gives 41, and desc_type 4 gives 81, capped to 64.
    int32_t B = opt->ml_descriptor == 1 ? 16 : (S->desc_type * 162 + 7) / 8;
    B = B > 64 ? 64 : B;
    const int32_t bm = opt->border_margin;
    // Margin scaled by 92682/65536 with halves rounded away from zero. border_margin 10 gives
    // 959588>>16 = 14.
    const int32_t M = static_cast<int32_t>((int64_t{bm} * 92682 + (bm > 0 ? 1 : 0) + 32767) >> 16);
    int32_t level = 0;
    for (int32_t i = 0; i < F->count; ++i) {
        const g3_feature *f = &F->entries[i];
        if (!usable(f)) {
            done[i] = 1;
        } else if (f->counter > level) {
            level = f->counter;
        }
    }
    g3_feature *held = nullptr;
    // Levels run from the highest counter down to 0, and each level takes every remaining entry
    // with counter ≥ L. Stronger entries are thus tried first, and entries with a negative counter
    // are never tried. Both loops stop once the pairs reach S's count.
    for (int32_t L = level; L >= 0 && pairs->count < S->count; --L) {
        for (int32_t i = 0; i < F->count && pairs->count < S->count; ++i) {
            g3_feature *f = const_cast<g3_feature *>(&F->entries[i]);
            if (done[i] || f->counter < L) {
                continue;
            }
            done[i] = 1;
            // A first-set entry within 9 pixels on both axes of an already paired one is skipped.
            // This includes the entry itself when it is already paired.
            if (find_near_matched_feat(f, pairs, 10) >= 0) {
                continue;
            }
            int32_t near = 0;
            g3_feature *s = feat_is_near_new(S, f, 36, &near);
            // If the nearest probe feature is already taken, f gets no partner at all; no weak
            // slot is tried.
            if (s != nullptr && isSecond(pairs, s)) {
                continue;
            }
            if (s != nullptr && near <= 9) {
                const int32_t d = g3_run_distance(run, f, s);
                if (d <= run.T2) {
                    g3_append_pair(pairs, run.capacity, f, s, d);
                    continue;
                }
            }
            if (!cacheReady) {
                continue; // no descriptor from an incomplete cache
            }
            int32_t vx = 0;
            int32_t vy = 0;
            ep_to_vp(f->x, f->y, &vx, &vy, pairs->dx, pairs->dy, pairs->rotation, S->width, S->height);
            if (vx < M || vx > S->width - M || vy < M || vy > S->height - M) {
                continue;
            }
            if (held == nullptr) {
                held = select_low_qty(S, pairs, run.used);
                if (held == nullptr) {
                    // With no weak slot left, this level's pass ends, and the next level asks
                    // again.
                    break;
                }
            }
            // The slot takes f's angle turned into S's unaligned frame, so that the descriptor is
            // sampled in the same orientation as f's.
            memset(held->descriptor, 0, static_cast<size_t>(B));
            held->angle = add_rotation(f->angle, pairs->rotation);
            describe(held, run.cache, vx, vy, opt);
            const int32_t d = g3_run_distance(run, f, held);
            // A slot the descriptor function revoked never pairs.
            if (usable(held) && d <= run.T2) {
                // A successful slot is moved onto f in the aligned frame. A slot that fails the
                // threshold but stays usable is kept in held and reused for the next f.
                held->x = f->x;
                held->y = f->y;
                held->response = f->response;
                g3_append_pair(pairs, run.capacity, f, held, d);
                held = nullptr;
            } else if (!usable(held)) {
                held = nullptr;
            }
        }
    }
    KSFree(done);
    *run.score = 0;
}

// Nearest usable entry of S within squared distance limit of f (of f's class
// when sameClass); on equal distance the later entry with no larger angle
// difference wins.
g3_feature *nearest(g3_features *S, const g3_feature *f, int32_t limit, bool sameClass, int64_t *dist)
{
    // Starting at limit admits distances up to and including limit: 36 admits 6 pixels. If nothing
    // qualifies, *dist reports limit and null is returned.
    g3_feature *best = nullptr;
    int64_t bestD = limit;
    int32_t bestA = 0;
    for (int32_t j = 0; j < S->count; ++j) {
        g3_feature *s = &S->entries[j];
        if (!usable(s) || (sameClass && s->flag != f->flag)) {
            continue;
        }
        const int64_t ddx = int64_t{s->x} - f->x;
        const int64_t ddy = int64_t{s->y} - f->y;
        const int64_t d = ddx * ddx + ddy * ddy;
        const int32_t a = angle_diff(f->angle, s->angle);
        if (d < bestD || (d == bestD && (best == nullptr || a <= bestA))) {
            best = s;
            bestD = d;
            bestA = a;
        }
    }
    *dist = bestD;
    return best;
}

bool inBox(const g3_feature *f, const int32_t box[4], int32_t widen)
{
    // widen grows the box by that many pixels on every side.
    return f->x >= int64_t{box[0]} - widen && f->y >= int64_t{box[1]} - widen &&
           f->x <= int64_t{box[2]} + widen && f->y <= int64_t{box[3]} + widen;
}

void neighbourhood(g3_match_run &run, bool cacheReady)
{
    const g3_features *F = run.F;
    g3_features *S = run.S;
    const g3_option *opt = run.opt;
    g3_match_detail *pairs = run.pairs;
    const bool paint = run.check != nullptr && run.saved != nullptr;
    // Fixed distance given to a nearest probe feature of a different class, in place of a
    // descriptor comparison.
    const int32_t D0 = opt->ml_descriptor == 1 ? 128 : 486;
    int32_t box[4] = {0, 0, 0, 0};
    if (!find_feat_near_bound(S, &box[0], &box[1], &box[2], &box[3])) {
        return;
    }
    auto p1 = [&](const g3_feature *s, int32_t d) {
        if (paint) {
            output_p1_map(run.check, S, s, run.saved, d);
        }
    };
    for (int32_t i = 0; i < F->count; ++i) {
        g3_feature *f = const_cast<g3_feature *>(&F->entries[i]);
        if (!usable(f)) {
            continue;
        }
        int32_t value = 0;
        // An already paired first-set feature only paints its partner's cell with the pair value.
        const g3_feature *partner = find_matched_feat(f, pairs, &value);
        if (partner != nullptr) {
            p1(partner, value);
            continue;
        }
        if (!inBox(f, box, 6)) {
            continue;
        }
        int64_t near = 0;
        // The nearest probe feature within squared distance 36, of any class, is painted before
        // any pairing test. The coverage map therefore records near misses as well.
        g3_feature *s = nearest(S, f, 36, false, &near);
        if (s == nullptr) {
            continue;
        }
        int32_t d = s->flag == f->flag ? g3_run_distance(run, f, s) : D0;
        if (run.uniqueness) {
            d = adjust_dist_by_uniqueness(d, s->uniqueness, opt);
        }
        p1(s, d);
        // Pairing requires a probe feature within squared distance 9.
        if (near > 9) {
            continue;
        }
        if (s->flag != f->flag) {
            // On a class mismatch, only features inside the box widened by 3 look again for a
            // same-class feature within squared distance 9.
            if (!inBox(f, box, 3)) {
                continue;
            }
            s = nearest(S, f, 9, true, &near);
            if (s == nullptr) {
                continue;
            }
        }
        if (angle_diff(f->angle, s->angle) > opt->rotation_window) {
            // Angles too far apart are compared by re-describing s's original position at f's
            // angle, turned into S's frame. This needs a ready cache, keep_image, and the saved
            // positions.
            if (run.cache == nullptr || opt->keep_image == 0 || run.saved == nullptr || !cacheReady) {
                continue;
            }
            g3_feature scratch{};
            scratch.angle = add_rotation(f->angle, pairs->rotation);
            const g3_saved_pos &at = run.saved[s - S->entries];
            describe(&scratch, run.cache, at.x, at.y, opt);
            if (!usable(&scratch)) {
                continue;
            }
            d = g3_run_distance(run, f, &scratch);
        } else {
            d = g3_run_distance(run, f, s);
        }
        if (run.uniqueness) {
            d = adjust_dist_by_uniqueness(d, s->uniqueness, opt);
        }
        // The threshold is strict here, while reextract accepts d equal to T2.
        if (d < run.T2) {
            // An already taken probe feature is only painted. The map keeps the lowest distance
            // per cell, so painting twice does no harm.
            if (isSecond(pairs, s)) {
                p1(s, d);
                continue;
            }
            g3_append_pair(pairs, run.capacity, f, s, d);
        }
        p1(s, d);
        // In predict mode without a check block, poor distances lower the score, at half the rate
        // for entries with counter -5. With the non-ML descriptor, d = 300 subtracts 150, or 75
        // for a counter of -5.
        if (opt->predict_mode == 1 && run.check == nullptr) {
            const bool template5 = f->counter == -5;
            if (opt->ml_descriptor == 0 && d > 256) {
                *run.score -= template5 ? d / 4 : d / 2;
            } else if (opt->ml_descriptor != 0 && d > 64) {
                *run.score -= template5 ? d / 16 : d / 8;
            }
        }
    }
}

} // namespace

void g3_match_extend(g3_match_run &run)
{
    G3_MATCH_STAGE_BEGIN(G3_MATCH_STAGE_EXTENSION);
    // The cache is prepared once for both passes. Re-extraction runs only when a cache and an
    // image exist and keep_image is 1; otherwise the neighbourhood pass runs.
    const bool cacheReady = prepareCache(run.cache, run.S, run.opt);
    if (run.cache != nullptr && run.S->image != nullptr && run.opt->keep_image == 1) {
        reextract(run, cacheReady);
    } else {
        neighbourhood(run, cacheReady);
    }
}

extern "C" {

int32_t find_near_matched_feat(const g3_feature *e, const g3_match_detail *pairs, int32_t limit)
{
    for (int32_t i = 0; i < pairs->count; ++i) {
        const g3_feature *f = pairs->first[i];
        const int64_t ddx = int64_t{f->x} - e->x;
        const int64_t ddy = int64_t{f->y} - e->y;
        // Returns the index of the first pair whose first member lies less than limit pixels away
        // on both axes, or -1 if there is none.
        if (ddx < limit && ddx > -limit && ddy < limit && ddy > -limit) {
            return i;
        }
    }
    return -1;
}

g3_feature *select_low_qty(g3_features *S, const g3_match_detail *pairs, const uint8_t *used)
{
    g3_feature *best = nullptr;
    for (int32_t i = 0; i < S->count; ++i) {
        g3_feature *s = &S->entries[i];
        // Chooses the lowest response under 8192 among usable, unused and unpaired probe entries.
        // On equal response the earliest entry is kept.
        if (!usable(s) || s->response >= 8192 || (used != nullptr && used[i] != 0) || isSecond(pairs, s)) {
            continue;
        }
        if (best == nullptr || s->response < best->response) {
            best = s;
        }
    }
    return best;
}

void output_p1_map(g3_check_block *check, const g3_features *S, const g3_feature *s,
                   const g3_saved_pos *saved, int32_t d)
{
    if (check == nullptr || check->distance_map == nullptr || check->response_map == nullptr ||
        saved == nullptr) {
        return;
    }
    const g3_saved_pos &at = saved[s - S->entries];
    // Cells are 4 pixels square after an 8-pixel margin. Saved position (20,33) falls in column 3,
    // row 6, and the grid holds (W-16)/4 by (H-16)/4 cells.
    const int64_t col = (int64_t{at.x} - 8) / 4;
    const int64_t row = (int64_t{at.y} - 8) / 4;
    const int32_t gw = (S->width - 16) / 4;
    const int32_t gh = (S->height - 16) / 4;
    if (col < 0 || row < 0 || col >= gw || row >= gh) {
        return;
    }
    // Each cell keeps the lowest distance painted into it, together with that entry's response.
    if (d < check->distance_map[row][col]) {
        check->distance_map[row][col] = static_cast<uint16_t>(d);
        check->response_map[row][col] = static_cast<uint16_t>(s->response);
    }
}

} // extern "C"
