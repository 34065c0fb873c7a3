// Feature-set union, fusion of a template's sets, learning a probe into a
// template, and the size rule.
#include "g3_enroll.h"

#include "KernelSysLib.h"
#include "g3_lib_record.h"
#include "g3_match.h"

#include <initializer_list>
#include <string.h>

namespace
{

constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kBadRequest = -1002;
constexpr int32_t kNothingLearned = -1003;

// A feature counts as pinned only when saturate_response is on and its response equals
// G3_PINNED_RESPONSE. Pinned source entries skip pairing and are always queued for appending.
bool pinned(const g3_feature *f, const g3_option *opt)
{
    return opt->saturate_response != 0 && f->response == G3_PINNED_RESPONSE;
}

// Scans d's pairs in order and returns the other side of the first pair naming f on either side.
// Returns null for a null detail or an unpaired f.
g3_feature *partnerOf(const g3_feature *f, const g3_match_detail *d)
{
    if (d == nullptr) {
        return nullptr;
    }
    for (int32_t p = 0; p < d->count; ++p) {
        if (d->second[p] == f) {
            return d->first[p];
        }
        if (d->first[p] == f) {
            return d->second[p];
        }
    }
    return nullptr;
}

int32_t abs32(int32_t v)
{
    return v < 0 ? -v : v;
}

// Removes empty slots, keeping the order.
void compact(g3_enroll_feature *list)
{
    int32_t n = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if (list->sets[i] != nullptr) {
            list->sets[n++] = list->sets[i];
        }
    }
    // The slots past the new count are nulled, so code still looping over the old count finds no
    // stale pointers.
    for (int32_t i = n; i < list->count; ++i) {
        list->sets[i] = nullptr;
    }
    list->count = n;
}

// Compares F with a plus-copy of S and, at bridge_low or above, unites the
// copy into *F. -1 when no copy could be made, else the matcher's code;
// merged is raised for a union.
int32_t fuseInto(g3_features **F, const g3_features *S, const g3_option *opt, int32_t *merged)
{
    // The work is done on a clone, so S itself is never changed by the union. The clone is freed
    // whatever the match returns.
    g3_features *c = g3_clone_features_plus(S);
    if (c == nullptr) {
        return -1;
    }
    g3_match_detail d{};
    int32_t score = 0;
    const int32_t rc = g3_match(*F, c, opt, &d, &score);
    if (rc == 0 && score >= opt->bridge_low) {
        increase_matched_ref(&d);
        union_feature(F, c, &d, 1, opt);
        ++*merged;
    }
    g3_free_match_detail(&d);
    g3_free_features(c);
    return rc;
}

} // namespace

extern "C" {

int32_t union_feature(g3_features **dstp, g3_features *src, g3_match_detail *detail, int32_t replace_near,
                      const g3_option *opt)
{
    if (dstp == nullptr || *dstp == nullptr || src == nullptr || opt == nullptr) {
        return kBadRequest;
    }
    g3_features *dst = *dstp;
    // k compacts the source entries to be appended, in place at the front of src. Paired entries
    // and those near a dst entry drop out.
    int32_t k = 0;
    for (int32_t i = 0; i < src->count; ++i) {
        const g3_feature f = src->entries[i];
        if (pinned(&f, opt)) {
            src->entries[k++] = f;
            continue;
        }
        g3_feature *m = partnerOf(&src->entries[i], detail);
        if (m != nullptr) {
            // A paired source entry replaces its dst partner when its counter is higher, or equal
            // with a higher response. Example: counter 3 against 2 replaces; 2 against 2 with
            // responses 50 and 40 also replaces.
            if (f.counter > m->counter || (f.counter == m->counter && f.response > m->response)) {
                if (!pinned(m, opt)) {
                    *m = f;
                }
            } else if (opt->border_code != 0 && m->response == 0 && f.response != 0) {
                *m = f;
            }
            // With R above 0, an unpinned dst entry is revoked (angle -1) when it lies within R-1
            // on both axes of the partner and its counter is more than union_param_b below the
            // partner's. Example: R 4, b 2, partner (10,10) counter 6, entry (13,8) counter 3
            // gives a difference of 3, so the entry is revoked.
            const int32_t R = opt->union_param_a;
            if (R > 0) {
                for (int32_t j = 0; j < dst->count; ++j) {
                    g3_feature *d = &dst->entries[j];
                    if (abs32(d->x - m->x) < R && abs32(d->y - m->y) < R &&
                        int32_t{m->counter} - d->counter > opt->union_param_b && !pinned(d, opt)) {
                        d->angle = -1;
                    }
                }
            }
            continue;
        }
        // An unpaired entry with no dst entry within radius 9 is kept for appending. One that is
        // near a dst entry is never appended and can only refresh that entry.
        g3_feature *n = feat_is_near_new(dst, &f, 9, nullptr);
        if (n == nullptr) {
            src->entries[k++] = f;
            continue;
        }
        // The near entry is refreshed only when replace_near is 1 and either bridge_high is below
        // 1 or both responses are nonzero. A non-negative, lower counter is overwritten at once.
        // Otherwise a stronger newcomer costs the entry one counter point, and the entry is
        // replaced once the counter passes -3 (for example -3 to -4).
        if (replace_near == 1 && (opt->bridge_high < 1 || (f.response != 0 && n->response != 0))) {
            if (n->counter >= 0 && n->counter < f.counter) {
                *n = f;
            } else if (n->response < f.response) {
                n->counter = static_cast<int8_t>(n->counter - 1);
                if (n->counter < -3) {
                    *n = f;
                }
            }
        }
    }
    // The caller's src shrinks to the kept entries.
    src->count = k;
    // The cached image, bit mask and byte map of dst are dropped because its entries changed.
    // Revoked entries are removed before the room is counted.
    KSFree(dst->image);
    dst->image = nullptr;
    G3FreeImage(dst->bit_mask);
    dst->bit_mask = nullptr;
    G3FreeImage(dst->byte_map);
    dst->byte_map = nullptr;
    g3_remove_revoked_feature(dst);
    if (k == 0) {
        return 0;
    }
    // The append is capped at G3_MAX_FEATURES. Example: with 4090 entries in dst and k of 10, only
    // 6 are appended and src->count becomes 6.
    if (dst->count + k > G3_MAX_FEATURES) {
        k = G3_MAX_FEATURES - dst->count;
        src->count = k;
        if (k <= 0) {
            return 0;
        }
    }
    const int32_t total = dst->count + k;
    // The realloc may replace *dstp, so dst is read again before the copy.
    if (dst->capacity < total && g3_realloc_features(dstp, total) != 0) {
        return kOutOfMemory;
    }
    dst = *dstp;
    memcpy(&dst->entries[dst->count], src->entries, static_cast<size_t>(k) * sizeof(g3_feature));
    dst->count = total;
    return 0;
}

int32_t g3_enroll_fusion(g3_enroll_feature *list, const g3_option *opt)
{
    if (list == nullptr || opt == nullptr) {
        return kBadRequest;
    }
    int32_t status = 0;
    // Sets are walked from last to first. Each is offered to every other set, and once it has
    // united into at least one of them it is freed, since its features now live there. An rc of -1
    // (no clone) is skipped. Any other negative code stops the inner loop, but a later rc of 0
    // resets status.
    for (int32_t i = list->count - 1; i >= 0; --i) {
        if (list->sets[i] == nullptr) {
            continue;
        }
        int32_t merged = 0;
        for (int32_t j = 0; j < list->count; ++j) {
            if (j == i || list->sets[j] == nullptr) {
                continue;
            }
            const int32_t rc = fuseInto(&list->sets[j], list->sets[i], opt, &merged);
            if (rc < 0 && rc != -1) {
                status = rc;
                break;
            }
            if (rc == 0) {
                status = 0;
            }
        }
        if (merged > 0) {
            g3_free_features(list->sets[i]);
            list->sets[i] = nullptr;
        }
    }
    compact(list);
    return status;
}

int32_t g3_enroll_fusion_v2(g3_enroll_feature *list, const g3_option *opt)
{
    if (list == nullptr || opt == nullptr) {
        return kBadRequest;
    }
    // Only the newest set (the last one) is fused into each earlier set. m records which earlier
    // sets absorbed it.
    const int32_t n = list->count;
    if (n <= 1) {
        return 0;
    }
    int32_t *m = static_cast<int32_t *>(KSAlloc(static_cast<uint64_t>(n - 1) * sizeof(int32_t)));
    if (m == nullptr) {
        return kOutOfMemory;
    }
    for (int32_t i = 0; i < n - 1; ++i) {
        m[i] = -1;
    }
    int32_t result = 0;
    int32_t merged = 0;
    for (int32_t i = 0; i < n - 1; ++i) {
        if (list->sets[i] == nullptr) {
            continue;
        }
        const int32_t before = merged;
        const int32_t rc = fuseInto(&list->sets[i], list->sets[n - 1], opt, &merged);
        // An rc of -1 (no clone) is passed over. Any code below it stops the pass.
        if (rc < -1) {
            result = rc;
            break;
        }
        if (merged > before) {
            m[i] = i;
        }
    }
    if (merged > 0) {
        g3_free_features(list->sets[n - 1]);
        list->sets[n - 1] = nullptr;
    }
    // When two or more earlier sets absorbed the newest one, those marked sets are fused among
    // themselves from the highest index down. Example: n 4 with absorption into sets 0 and 2 gives
    // m {0,-1,2}; set 2 is offered to 0, then 0 to 2 if 2 still exists.
    if (merged >= 2) {
        for (int32_t j = n - 2; j >= 0; --j) {
            if (m[j] < 0 || list->sets[j] == nullptr) {
                continue;
            }
            int32_t mergedJ = 0;
            for (int32_t k = 0; k <= n - 2; ++k) {
                if (k == j || m[k] < 0 || list->sets[k] == nullptr) {
                    continue;
                }
                const int32_t rc = fuseInto(&list->sets[k], list->sets[j], opt, &mergedJ);
                // result takes every code except -1, so the last matcher code wins, including
                // positive ones.
                if (rc != -1) {
                    result = rc;
                }
                if (rc < -1) {
                    break;
                }
            }
            if (mergedJ > 0) {
                g3_free_features(list->sets[j]);
                list->sets[j] = nullptr;
            }
        }
    }
    KSFree(m);
    compact(list);
    return result;
}

int32_t g3_learning(g3_enroll_feature *list, g3_match_detail_list *details, const g3_option *opt)
{
    if (details == nullptr || opt == nullptr) {
        return kBadRequest;
    }
    if (list == nullptr || list->count <= 0) {
        return kNothingLearned;
    }
    // details[k] and aligned[k] belong to template set k, up to the shorter of the two counts.
    const int32_t slots = details->count < list->count ? details->count : list->count;
    for (int32_t k = 0; k < details->count; ++k) {
        increase_matched_ref(details->details[k]);
    }
    int32_t learned = 0;
    for (int32_t k = 0; k < slots; ++k) {
        g3_match_detail *d = details->details[k];
        // Only slots scoring at least learning_threshold learn. The aligned probe set is consumed
        // (freed and nulled) once it is united.
        if (d == nullptr || details->aligned[k] == nullptr || list->sets[k] == nullptr ||
            static_cast<int32_t>(d->final_score) < opt->learning_threshold) {
            continue;
        }
        union_feature(&list->sets[k], details->aligned[k], d, 1, opt);
        g3_free_features(details->aligned[k]);
        details->aligned[k] = nullptr;
        ++learned;
    }
    if (learned == 0) {
        return kNothingLearned;
    }
    // The base is the first slot whose detail holds more than 3 pairs.
    int32_t base = -1;
    for (int32_t k = 0; k < slots && base < 0; ++k) {
        if (details->details[k] != nullptr && details->details[k]->count > 3) {
            base = k;
        }
    }
    // When there are two or more details, every other set is matched against the base and merged
    // into it at the group bridge threshold. The x, y and angle of S are saved first and written
    // back when the match fails or scores under the threshold, so a refused set keeps its
    // positions.
    if (base >= 0 && details->count >= 2) {
        for (int32_t k = 0; k < slots; ++k) {
            g3_features *S = list->sets[k];
            if (k == base || details->details[k] == nullptr || S == nullptr || list->sets[base] == nullptr) {
                continue;
            }
            g3_saved_pos *saved =
                static_cast<g3_saved_pos *>(KSAlloc(static_cast<uint64_t>(S->count) * sizeof(g3_saved_pos) + 1));
            if (saved == nullptr) {
                continue;
            }
            for (int32_t i = 0; i < S->count; ++i) {
                saved[i] = {S->entries[i].x, S->entries[i].y, S->entries[i].angle};
            }
            g3_match_detail d{};
            int32_t score = 0;
            const int32_t rc = g3_match(list->sets[base], S, opt, &d, &score);
            if (rc != 0 || score < get_group_bridge_threshold(list->sets[base], S, score, opt)) {
                for (int32_t i = 0; i < S->count; ++i) {
                    S->entries[i].x = saved[i].x;
                    S->entries[i].y = saved[i].y;
                    S->entries[i].angle = saved[i].angle;
                }
            } else {
                // On a merge, the base's paired features gain 1 (capped at 127) and S's gain 4,
                // set to 127 once above 122. Example: 120 becomes 124 and 124 becomes 127.
                for (int32_t p = 0; p < d.count; ++p) {
                    g3_feature *a = d.first[p];
                    g3_feature *b = d.second[p];
                    if (a != nullptr && a->counter < 127) {
                        ++a->counter;
                    }
                    if (b != nullptr) {
                        b->counter = static_cast<int8_t>(b->counter > 122 ? 127 : b->counter + 4);
                    }
                }
                union_feature(&list->sets[base], S, &d, 1, opt);
                g3_free_features(S);
                list->sets[k] = nullptr;
            }
            g3_free_match_detail(&d);
            KSFree(saved);
        }
        compact(list);
    }
    // The result is the size rule's code.
    return g3_keep_feature_size(list, opt);
}

int32_t get_group_bridge_threshold(const g3_features *a, const g3_features *b, int32_t score,
                                   const g3_option *opt)
{
    (void)score;
    // An a with more than bridge_count features always demands bridge_high. Otherwise bridge_low
    // is returned only when under bridge_percent of b's cells overlap a. The score is unused.
    if (opt->bridge_low >= opt->bridge_high) {
        return opt->bridge_low;
    }
    if (a->count > opt->bridge_count) {
        return opt->bridge_high;
    }
    return counting_merge_percentage(a, b, opt) < opt->bridge_percent ? opt->bridge_low : opt->bridge_high;
}

int32_t counting_merge_percentage(const g3_features *a, const g3_features *b, const g3_option *opt)
{
    (void)opt;
    if (a == nullptr || b == nullptr || b->count <= 0) {
        return 0;
    }
    // The bounding box covers both sets, seeded from b's first entry, and is cut into 8 x 8 cells.
    // Cells are marked 1 for a, 2 for b and 3 for both.
    int32_t x0 = b->entries[0].x, x1 = x0, y0 = b->entries[0].y, y1 = y0;
    for (const g3_features *s : {a, b}) {
        for (int32_t i = 0; i < s->count; ++i) {
            const g3_feature &e = s->entries[i];
            x0 = e.x < x0 ? e.x : x0;
            x1 = e.x > x1 ? e.x : x1;
            y0 = e.y < y0 ? e.y : y0;
            y1 = e.y > y1 ? e.y : y1;
        }
    }
    const int64_t w = (int64_t{x1} - x0) / 8 + 1;
    const int64_t h = (int64_t{y1} - y0) / 8 + 1;
    uint8_t *grid = static_cast<uint8_t *>(KSCAlloc(static_cast<uint64_t>(w * h), 1));
    if (grid == nullptr) {
        return 0;
    }
    uint8_t bit = 1;
    for (const g3_features *s : {a, b}) {
        for (int32_t i = 0; i < s->count; ++i) {
            const g3_feature &e = s->entries[i];
            grid[(int64_t{e.y} - y0) / 8 * w + (int64_t{e.x} - x0) / 8] |= bit;
        }
        bit = 2;
    }
    int64_t onlyB = 0;
    int64_t both = 0;
    for (int64_t i = 0; i < w * h; ++i) {
        onlyB += grid[i] == 2;
        both += grid[i] == 3;
    }
    KSFree(grid);
    // The result is truncated by integer division. Example: 1 of b's 3 cells alone gives 100 - 33
    // = 67. An empty a gives 0, as does a failed grid allocation.
    return onlyB + both == 0 ? 0 : static_cast<int32_t>(100 - onlyB * 100 / (onlyB + both));
}

g3_feature *feat_is_near(const g3_features *set, int32_t x, int32_t y, int32_t radius)
{
    if (set == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < set->count; ++i) {
        const g3_feature *e = &set->entries[i];
        // Revoked entries (angle below 0) are skipped. The box test is inclusive on both axes, and
        // the first hit in entry order is returned.
        if (e->angle >= 0 && abs32(e->x - x) <= radius && abs32(e->y - y) <= radius) {
            return const_cast<g3_feature *>(e);
        }
    }
    return nullptr;
}

int32_t g3_keep_feature_size(g3_enroll_feature *list, const g3_option *opt)
{
    if (list == nullptr || opt == nullptr || list->count <= 0 || list->sets[0] == nullptr) {
        return kBadRequest;
    }
    // P is the estimated bytes freed per pruned feature: 24 with ml descriptors, otherwise
    // desc_type x 162 bits rounded up to bytes, plus 8. Example: desc_type 2 gives (324+7)/8+8 =
    // 49.
    const int64_t P = opt->ml_descriptor != 0 ? 24 : (list->sets[0]->desc_type * 162 + 7) / 8 + 8;
    int32_t length = 0;
    // The compressed length is measured without an output buffer. Pruning then lowers the estimate
    // S by P per revoked feature rather than measuring again.
    const int32_t rc = g3_compress_enroll_feature(list, nullptr, &length, opt);
    if (rc != 0) {
        return rc;
    }
    int64_t S = length;
    const int64_t limit = opt->template_size_limit;
    if (S <= limit) {
        return 0;
    }
    // Each pass widens the squared-distance cutoff q-2 through 9, 11, 13 and so on. The loop ends
    // when S fits or no set has two valid features.
    for (int64_t q = 11; S > limit; q += 2) {
        sort_enroll_features(list);
        bool pairsLeft = false;
        for (int32_t j = list->count - 1; j >= 0 && S > limit; --j) {
            g3_features *set = list->sets[j];
            g3_feature **order = static_cast<g3_feature **>(
                KSAlloc(static_cast<uint64_t>(set->count) * sizeof(g3_feature *) + 1));
            uint8_t *in = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(set->count) + 1));
            if (order == nullptr || in == nullptr) {
                KSFree(order);
                KSFree(in);
                return kOutOfMemory;
            }
            const int32_t n = get_valid_feature_list(order, set);
            qsort_g3f(order, n);
            memset(in, 1, static_cast<size_t>(n));
            pairsLeft = pairsLeft || n >= 2;
            for (int32_t a = 0; a < n; ++a) {
                if (in[a] == 0) {
                    continue;
                }
                for (int32_t b = a + 1; b < n; ++b) {
                    const int64_t dx = int64_t{order[a]->x} - order[b]->x;
                    const int64_t dy = int64_t{order[a]->y} - order[b]->y;
                    // Example at q 11: dx 2, dy 2 gives 8, which is within 9 and is counted; dx 3,
                    // dy 1 gives 10, which is skipped. The later feature in sort order loses one
                    // point, at most once per pass, and is revoked below -3.
                    if (in[b] == 0 || dx * dx + dy * dy > q - 2) {
                        continue;
                    }
                    in[b] = 0;
                    order[b]->counter = static_cast<int8_t>(order[b]->counter - 1);
                    if (order[b]->counter < -3) {
                        order[b]->angle = -1;
                        S -= P;
                    }
                }
            }
            KSFree(order);
            KSFree(in);
        }
        if (!pairsLeft) {
            break; // one feature per set: nothing more can be pruned
        }
    }
    // Revoked features are removed, and sets left with fewer than min_pairs valid features are
    // dropped.
    for (int32_t j = 0; j < list->count; ++j) {
        g3_remove_revoked_feature(list->sets[j]);
        if (valid_feature_count(list->sets[j]) < opt->min_pairs) {
            g3_free_features(list->sets[j]);
            list->sets[j] = nullptr;
        }
    }
    compact(list);
    return 0;
}

} // extern "C"
