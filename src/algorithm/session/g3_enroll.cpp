// The enrolment engine: the cross test of the first captures, the merge
// around the best-linked sets, learning or appending later captures, and the
// finished template.
#include "g3_enroll.h"

#include "KernelSysLib.h"
#include "g3_extract.h"
#include "g3_match.h"

#include <string.h>

namespace
{

// Status codes returned by the calls in this file: negative values are failures, while kRedundant
// is a positive result that still counts as a stored capture.
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kBadRequest = -1002;
constexpr int32_t kTableFull = -1008;
constexpr int32_t kRedundant = 3;
// The value g3_learning returns when a capture added nothing to the template; the caller then
// appends the capture as a separate set.
constexpr int32_t kNothingLearned = -1003;

// Releases the detail's contents and then the block that held it; a null detail is skipped.
void freeDetail(g3_match_detail *d)
{
    if (d != nullptr) {
        g3_free_match_detail(d);
        KSFree(d);
    }
}

// Zeroed array of pointers with one spare slot, so a capacity of zero still requests one element.
g3_features **ptrArray(int32_t n)
{
    return static_cast<g3_features **>(KSCAlloc(static_cast<uint64_t>(n) + 1, sizeof(g3_features *)));
}

} // namespace

extern "C" {

// Every pointer starts null and every count zero; g3_enroll_init allocates the tables, and each
// free routine checks its pointers before using them.
g3_enroll_environment *g3_enroll_init2(void)
{
    return static_cast<g3_enroll_environment *>(KSCAlloc(1, sizeof(g3_enroll_environment)));
}

g3_enroll_environment *g3_enroll_init(const g3_option *opt)
{
    if (opt == nullptr) {
        return nullptr;
    }
    g3_enroll_environment *env = g3_enroll_init2();
    if (env == nullptr) {
        return nullptr;
    }
    // A negative enroll_count is treated as zero, so every table below is sized by a count of at
    // least zero.
    const int32_t cap = opt->enroll_count > 0 ? opt->enroll_count : 0;
    env->capacity = cap;
    env->used = static_cast<uint8_t *>(KSCAlloc(static_cast<uint64_t>(cap) + 1, 1));
    env->links = G3CAllocByteImage(cap, cap);
    env->sets = ptrArray(cap);
    // Grids of pointers indexed [row][col], one cell per ordered pair of cross-tested sets.
    env->counters = reinterpret_cast<uint8_t ***>(alloc_2d_ptr(cap, cap));
    env->images = reinterpret_cast<uint8_t ***>(KSCAlloc(static_cast<uint64_t>(cap) + 1, sizeof(uint8_t **)));
    env->spare_sets = ptrArray(cap);
    env->details = reinterpret_cast<g3_match_detail ***>(alloc_2d_ptr(cap, cap));
    // The extra list exists only when bit value 4 is set in enroll_method.
    if ((opt->enroll_method & 4) != 0) {
        env->extra_sets = ptrArray(cap);
    }
    // An environment missing one of its tables would fail later in the
    // middle of an enrolment: refuse it now.
    if (env->used == nullptr || (cap > 0 && env->links == nullptr) || env->sets == nullptr ||
        env->counters == nullptr || env->images == nullptr || env->spare_sets == nullptr ||
        env->details == nullptr || ((opt->enroll_method & 4) != 0 && env->extra_sets == nullptr)) {
        // The free routine checks each table for null, so it can tear down a partly built
        // environment.
        g3_free_enroll_environment(env);
        return nullptr;
    }
    return env;
}

// Releases only what the cross test built: the used marks, the early sets, the per-pair counters
// and details, and the link table. Images, spare sets and the template are left alone.
void g3_free_cross_test_data(g3_enroll_environment *env)
{
    if (env == nullptr) {
        return;
    }
    KSFree(env->used);
    env->used = nullptr;
    const int32_t cap = env->capacity;
    if (env->sets != nullptr) {
        for (int32_t i = 0; i < cap; ++i) {
            g3_free_features(env->sets[i]);
            env->sets[i] = nullptr;
        }
    }
    KSFree(env->sets);
    env->sets = nullptr;
    // Each cell is checked against its own grid, since either grid may be missing when init failed
    // halfway.
    for (int32_t r = 0; r < cap; ++r) {
        for (int32_t c = 0; c < cap; ++c) {
            if (env->counters != nullptr) {
                KSFree(env->counters[r][c]);
            }
            if (env->details != nullptr) {
                freeDetail(env->details[r][c]);
            }
        }
    }
    free_2d_ptr(reinterpret_cast<void ***>(env->counters));
    env->counters = nullptr;
    free_2d_ptr(reinterpret_cast<void ***>(env->details));
    env->details = nullptr;
    G3FreeImage(env->links);
    env->links = nullptr;
}

// Counts are clamped to capacity, so a count larger than the arrays never indexes past them.
void g3_free_enroll_list(g3_enroll_environment *env)
{
    if (env == nullptr) {
        return;
    }
    for (int32_t i = 0; env->images != nullptr && i < env->image_count && i < env->capacity; ++i) {
        G3FreeImage(env->images[i]);
        env->images[i] = nullptr;
    }
    for (int32_t i = 0; env->spare_sets != nullptr && i < env->spare_count && i < env->capacity; ++i) {
        g3_free_features(env->spare_sets[i]);
        env->spare_sets[i] = nullptr;
    }
    for (int32_t i = 0; env->extra_sets != nullptr && i < env->extra_count && i < env->capacity; ++i) {
        g3_free_features(env->extra_sets[i]);
    }
    KSFree(env->extra_sets);
    env->extra_sets = nullptr;
}

// env->result is not released here; g3_enroll_final takes the template out of the environment
// before calling this.
void g3_free_enroll_environment(g3_enroll_environment *env)
{
    if (env == nullptr) {
        return;
    }
    g3_free_cross_test_data(env);
    g3_free_enroll_list(env);
    KSFree(env->images);
    KSFree(env->spare_sets);
    g3_free_enroll_feature(env->reference_template);
    KSFree(env->swipe_state);
    g3_free_features(env->last);
    freeDetail(env->chain_alignment);
    KSFree(env);
}

// Returns 1 when the alignment is within 4r on both axes and the rotation is close to 0 or 360.
// Example: r=5 needs |dx|<20, |dy|<20 and a rotation below 20 or above 340. When r is 0 the result
// is 0.
int32_t check_redundant(const g3_match_detail *detail, int32_t r)
{
    if (detail == nullptr || r == 0) {
        return 0;
    }
    if (detail->dx >= 4 * r || -detail->dx >= 4 * r || detail->dy >= 4 * r || -detail->dy >= 4 * r) {
        return 0;
    }
    return detail->rotation < 2 * r + 10 || detail->rotation > 350 - 2 * r ? 1 : 0;
}

// Gives 1 only when a match succeeds with at least two pairs, reaches merge_score and passes
// check_redundant. A failed allocation gives 0, so the capture is treated as new.
int32_t redundant_test(const g3_features *a, g3_features *b, const g3_option *opt)
{
    if (a == nullptr || b == nullptr || opt == nullptr) {
        return 0;
    }
    g3_saved_pos *saved =
        static_cast<g3_saved_pos *>(KSAlloc(static_cast<uint64_t>(b->count) * sizeof(g3_saved_pos) + 1));
    if (saved == nullptr) {
        return 0;
    }
    // b's positions and angles are saved before matching and written back after it, so b leaves
    // this call with the coordinates it came in with.
    for (int32_t i = 0; i < b->count; ++i) {
        saved[i] = {b->entries[i].x, b->entries[i].y, b->entries[i].angle};
    }
    g3_match_detail d{};
    int32_t score = 0;
    int32_t result = 0;
    if (_g3_match(a, b, opt, &d, 0, nullptr, nullptr, nullptr, &score) == 0 && d.count >= 2 &&
        score >= opt->merge_score) {
        result = check_redundant(&d, opt->redundant_limit);
    }
    g3_free_match_detail(&d);
    for (int32_t i = 0; i < b->count; ++i) {
        b->entries[i].x = saved[i].x;
        b->entries[i].y = saved[i].y;
        b->entries[i].angle = saved[i].angle;
    }
    KSFree(saved);
    return result;
}

// Matches stored set row against a clone of f and records a link strength in links[row][col]. On a
// usable link it also keeps the detail and a per-feature counter snapshot for the later merge.
int32_t cross_test(g3_enroll_environment *env, int32_t row, int32_t col, const g3_features *f,
                   const g3_option *opt)
{
    g3_match_detail *d = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
    g3_features *c = g3_clone_features(f);
    if (d == nullptr || c == nullptr) {
        KSFree(d);
        g3_free_features(c);
        return kOutOfMemory;
    }
    int32_t score = 0;
    const int32_t rc = g3_match(env->sets[row], c, opt, d, &score);
    if (rc != 0) {
        freeDetail(d);
        g3_free_features(c);
        return rc;
    }
    // Link strength is the pair count capped at 255, or 0 when there are fewer than two pairs or
    // the score is below bridge_low. Example: 300 pairs with a high enough score give 255, and 1
    // pair gives 0. The result is therefore 0 or at least 2.
    const int32_t link = d->count < 2 || score < opt->bridge_low ? 0 : (d->count > 255 ? 255 : d->count);
    env->links[row][col] = static_cast<uint8_t>(link);
    uint8_t *counts = nullptr;
    if (link >= 2) {
        counts = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(c->count) + 1));
    }
    // counts is null either because the link is 0, which is a normal return of 0, or because
    // allocation failed.
    if (counts == nullptr) {
        // Without its counters the link cannot be merged: leave it out.
        env->links[row][col] = 0;
        freeDetail(d);
        g3_free_features(c);
        return link >= 2 ? kOutOfMemory : 0;
    }
    // The pair pointers in d point into the clone c, which is freed at the end. Each one is
    // rebased by its index onto the matching entry of sets[col], so the entries of f must line up
    // with those of sets[col].
    increase_matched_ref(d);
    g3_features *target = env->sets[col];
    for (int32_t p = 0; p < d->count; ++p) {
        d->second[p] = &target->entries[d->second[p] - c->entries];
    }
    // Counters are read after increase_matched_ref, so the snapshot holds the counts for this
    // pair. Each value is narrowed to one byte.
    for (int32_t i = 0; i < c->count; ++i) {
        counts[i] = static_cast<uint8_t>(c->entries[i].counter);
    }
    // A repeated cross test for the same cell replaces the earlier detail and counters.
    freeDetail(env->details[row][col]);
    KSFree(env->counters[row][col]);
    env->details[row][col] = d;
    env->counters[row][col] = counts;
    g3_free_features(c);
    return 0;
}

// For each set, counts the linked sets whose used mark equals mark and picks the first set with
// the highest count. Small tables need 2 links and six or more sets need 3. Example: with N=4, a
// set linked to three unused sets wins with count 3, and -1 means no set qualifies.
int32_t choose_base(uint8_t **links, const g3_enroll_environment *env, uint8_t mark)
{
    const int32_t N = env->set_count;
    if (N < 1) {
        return -1;
    }
    const int32_t need = N < 6 ? 2 : 3;
    int32_t best = -1;
    int32_t bestCount = -1;
    for (int32_t i = 0; i < N; ++i) {
        int32_t c = 0;
        for (int32_t k = 0; k < N; ++k) {
            c += env->used[k] == mark && links[i][k] != 0;
        }
        if (c > bestCount) {
            best = i;
            bestCount = c;
        }
    }
    return bestCount >= need ? best : -1;
}

namespace
{

// merge_feature's body, telling whether every union succeeded: a failed
// union has already consumed its neighbour set, so the merged copy lacks
// those features and must not become a template.
g3_features *mergeNeighbours(g3_features *base, int32_t b, uint8_t **links, g3_enroll_environment *env,
                             const g3_option *opt, int32_t *rc)
{
    // Each unused set linked from b is rotated and shifted into b's frame using the cross-test
    // detail, has its counters restored from the snapshot, and is unioned into base.
    for (int32_t i = 0; i < env->set_count; ++i) {
        g3_match_detail *d = env->details[b][i];
        g3_features *S = env->sets[i];
        if (env->used[i] != 0 || links[b][i] == 0 || S == nullptr || d == nullptr) {
            continue;
        }
        g3_rotate_feature(S, d->rotation);
        g3_shift_feature(S, d->dx, d->dy);
        const uint8_t *counts = env->counters[b][i];
        for (int32_t k = 0; k < S->count && counts != nullptr; ++k) {
            S->entries[k].counter = static_cast<int8_t>(counts[k]);
        }
        if (union_feature(&base, S, d, 0, opt) != 0) {
            *rc = kOutOfMemory;
        }
        // The set is consumed either way: after a failed union its features
        // are left out rather than handed on after release.
        g3_free_features(S);
        // Marking the set 2 and clearing its row and column of links keeps it from being chosen as
        // a base or counted as a neighbour later.
        env->sets[i] = nullptr;
        env->used[i] = 2;
        for (int32_t k = 0; k < env->capacity; ++k) {
            links[i][k] = 0;
            links[k][i] = 0;
        }
    }
    return base;
}

// Hands set to the list without copying it; false when the list is full.
bool moveInto(g3_enroll_feature *list, g3_features *set)
{
    if (list->count >= list->slots || list->count >= G3_MAX_ENROLL_SETS) {
        return false;
    }
    list->sets[list->count++] = set;
    return true;
}

} // namespace

// Public form of the neighbour merge. The pose and mark parameters are not read, and the union
// status is discarded; only the merged set is returned.
g3_features *merge_feature(g3_features *base, int32_t b, uint8_t **links, g3_enroll_environment *env,
                           int32_t sx, int32_t sy, int32_t rotation, uint8_t mark, const g3_option *opt)
{
    (void)sx;
    (void)sy;
    (void)rotation;
    (void)mark;
    int32_t ignored = 0;
    return mergeNeighbours(base, b, links, env, opt, &ignored);
}

int32_t g3_enroll_merge(g3_enroll_environment *env, const g3_option *opt)
{
    const int32_t cap = env->capacity;
    // A working copy of the link table, because merging clears entries. It is copied as one
    // capacity-by-capacity block starting at row 0.
    uint8_t **L = G3AllocByteImage(cap, cap);
    if (L == nullptr && cap > 0) {
        return kOutOfMemory;
    }
    if (cap > 0) {
        memcpy(L[0], env->links[0], static_cast<size_t>(cap) * static_cast<size_t>(cap));
    }
    memset(env->used, 0, static_cast<size_t>(cap));
    int32_t rc = 0;
    // Each round clones the best-linked unused set, marks it 1 and merges its neighbours into the
    // clone. The loop ends when no base qualifies, when a union fails, or when a merge adds no
    // features to its base.
    for (;;) {
        const int32_t b = choose_base(L, env, 0);
        if (b < 0) {
            break;
        }
        g3_features *B = g3_clone_features(env->sets[b]);
        if (B == nullptr) {
            G3FreeImage(L);
            return kOutOfMemory;
        }
        const int32_t c0 = B->count;
        env->used[b] = 1;
        B = mergeNeighbours(B, b, L, env, opt, &rc);
        const int32_t grown = B->count;
        // The merged copy is handed over rather than copied again, so no
        // allocation can drop it.
        if (!moveInto(env->result, B)) {
            g3_free_features(B);
        }
        if (rc != 0) {
            G3FreeImage(L);
            return rc;
        }
        if (grown <= c0) {
            break;
        }
    }
    G3FreeImage(L);
    // Sets that were never a base or merged into one are handed to the template unchanged. Base
    // sets marked 1 stay in the table and are freed with the cross-test data.
    for (int32_t i = 0; i < env->set_count; ++i) {
        if (env->used[i] != 0 || env->sets[i] == nullptr) {
            continue;
        }
        if (!moveInto(env->result, env->sets[i])) {
            g3_free_features(env->sets[i]);
        }
        env->sets[i] = nullptr;
    }
    return 0;
}

// The template is built once, from the merge of the early sets, and later calls return the same
// list. A failed merge is remembered so it is never retried on the consumed table.
g3_enroll_feature *g3_enroll_result(g3_enroll_environment *env, const g3_option *opt)
{
    if (env == nullptr) {
        return nullptr;
    }
    if (env->result != nullptr) {
        return env->result;
    }
    // The merge consumes the cross-test table: once it has failed, what is
    // left would make a template missing part of the finger.
    if (env->merge_failed != 0) {
        return nullptr;
    }
    env->result = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
    if (env->result == nullptr) {
        return nullptr;
    }
    if (env->sets != nullptr && g3_enroll_merge(env, opt) != 0) {
        g3_free_enroll_feature(env->result);
        env->result = nullptr;
        env->merge_failed = 1;
        return nullptr;
    }
    return env->result;
}

// Sum of g3_feature_area over every set; a null list gives 0.
int32_t g3_enroll_area(const g3_enroll_feature *list)
{
    int32_t area = 0;
    for (int32_t i = 0; list != nullptr && i < list->count; ++i) {
        area += g3_feature_area(list->sets[i], nullptr);
    }
    return area;
}

// Bounding-box extent of the features. Example: x values 10, 40 and 25 give a width of 30. A null
// or empty set reports -2048 for both.
void g3_feature_area_length(const g3_features *set, int32_t *width, int32_t *height)
{
    if (set == nullptr || set->count <= 0) {
        *width = -2048;
        *height = -2048;
        return;
    }
    int32_t x0 = set->entries[0].x, x1 = x0, y0 = set->entries[0].y, y1 = y0;
    for (int32_t i = 1; i < set->count; ++i) {
        const g3_feature &e = set->entries[i];
        x0 = e.x < x0 ? e.x : x0;
        x1 = e.x > x1 ? e.x : x1;
        y0 = e.y < y0 ? e.y : y0;
        y1 = e.y > y1 ? e.y : y1;
    }
    *width = x1 - x0;
    *height = y1 - y0;
}

int32_t g3_enroll_add_image(uint8_t **image, int32_t width, int32_t height, g3_enroll_environment *env,
                            int32_t *overlap, const g3_option *opt)
{
    if (image == nullptr || env == nullptr || overlap == nullptr) {
        return kBadRequest;
    }
    g3_features *f = nullptr;
    const int32_t extracted = g3_extract(image, width, height, &f, opt);
    if (extracted != 0) {
        return extracted;
    }
    env->image_width = width;
    env->image_height = height;
    // The image copy goes into the slot of the next set. If the capture is not kept as a set,
    // set_count does not move, so the next capture overwrites that slot.
    const int32_t slot = env->set_count;
    if (env->images != nullptr && slot >= 0 && slot < env->capacity) {
        uint8_t **copy = g3_clone_image(image[0], width, height);
        if (copy == nullptr) {
            g3_free_features(f);
            return kOutOfMemory;
        }
        // A capture that was not kept as a set leaves its slot to the next one.
        G3FreeImage(env->images[slot]);
        env->images[slot] = copy;
        if (env->image_count < slot + 1) {
            env->image_count = slot + 1;
        }
    }
    const int32_t rc = g3_enroll_add_feature(f, env, overlap, opt);
    g3_free_features(f);
    return rc;
}

int32_t g3_enroll_add_feature_swipe(const g3_features *f, g3_enroll_environment *env, void *ignored,
                                    const g3_option *opt)
{
    (void)ignored;
    // g3_append_feature_plus takes the list by address, so env->result is reassigned from whatever
    // list comes back, on both success and failure. Fusion runs only when the list actually grew.
    g3_enroll_feature *list = g3_enroll_result(env, opt);
    if (list == nullptr) {
        return kOutOfMemory;
    }
    const int32_t before = list->count;
    if (g3_append_feature_plus(&list, f) == 0 && list->count > before &&
        g3_enroll_fusion_v2(list, opt) != 0) {
        env->result = list;
        return kOutOfMemory;
    }
    env->result = list;
    return 0;
}

int32_t g3_enroll_add_feature(const g3_features *f, g3_enroll_environment *env, int32_t *overlap,
                              const g3_option *opt)
{
    if (overlap == nullptr) {
        return kBadRequest;
    }
    *overlap = 0;
    if (f == nullptr || env == nullptr || opt == nullptr) {
        return kBadRequest;
    }
    int32_t r = 0;
    // Method 8 builds the template on the first capture, reports overlap against it, flags
    // redundancy when overlap reaches redundancy_threshold, and always appends then fuses the
    // capture.
    if (opt->enroll_method == 8) {
        g3_enroll_feature *t = g3_enroll_result(env, opt);
        if (t == nullptr) {
            return kOutOfMemory;
        }
        g3_match_detail_list *list = g3_alloc_match_detail_list(t->count);
        if (list == nullptr) {
            return kOutOfMemory;
        }
        int32_t score = 0;
        if (g3_match_enroll(t, f, list, opt, &score) != 0) {
            g3_free_match_detail_list(list);
            return kOutOfMemory;
        }
        *overlap = list->overlap;
        r = list->overlap >= opt->redundancy_threshold ? kRedundant : 0;
        g3_free_match_detail_list(list);
        g3_append_feature_plus(&t, f);
        env->result = t;
        if (g3_enroll_fusion(t, opt) != 0) {
            return kOutOfMemory;
        }
        return r;
    }
    if (opt->enroll_method == 9) {
        return g3_enroll_add_feature_swipe(f, env, nullptr, opt);
    }
    // Mode 1 compares each capture with the last one kept. The first capture is stored. A later
    // one counts as redundant unless redundant_test finds it distinct, in which case it becomes
    // the new last one. A failed clone also leaves it flagged redundant.
    if (opt->swipe_enroll == 0 && opt->redundancy_mode == 1) {
        if (env->last == nullptr) {
            env->last = g3_clone_features(f);
        } else {
            r = kRedundant;
            g3_features *probe = g3_clone_features(f);
            if (probe != nullptr && redundant_test(env->last, probe, opt) == 0) {
                g3_free_features(env->last);
                env->last = probe;
                probe = nullptr;
                r = 0;
            }
            g3_free_features(probe);
        }
    }
    // Captures go into the cross-test table while set_count is at most separate_captures. Example:
    // separate_captures=3 stores four sets, and the fifth capture triggers the merge below.
    if (env->set_count <= opt->separate_captures && env->result == nullptr) {
        const int32_t n = env->set_count;
        // The table holds capacity sets; a setting that asks for more is
        // refused rather than written past its end.
        if (n >= env->capacity) {
            return kTableFull;
        }
        env->sets[n] = g3_clone_features(f);
        if (env->sets[n] == nullptr) {
            return kOutOfMemory;
        }
        env->set_count = n + 1;
        if (opt->swipe_enroll != 0) {
            return r;
        }
        // Both directions are tested because the link table is not symmetric. Their status codes
        // are ignored, and a failed test simply leaves that link at 0.
        for (int32_t i = 0; i < n; ++i) {
            cross_test(env, i, n, f, opt);
            cross_test(env, n, i, env->sets[i], opt);
        }
        if (opt->redundancy_mode == 2) {
            for (int32_t i = 0; i < n; ++i) {
                if (redundant_test(env->sets[i], env->sets[n], opt) == 1) {
                    r = kRedundant;
                }
            }
        }
        return r;
    }
    g3_enroll_feature *t = env->result;
    if (t == nullptr) {
        t = g3_enroll_result(env, opt);
        if (t == nullptr) {
            return kOutOfMemory;
        }
        // Mode 2 records the area of the freshly merged template as the baseline that later growth
        // is measured from.
        if (opt->swipe_enroll == 0 && opt->redundancy_mode == 2) {
            env->area = g3_enroll_area(t);
        }
    }
    g3_match_detail_list *list = g3_alloc_match_detail_list(t->count);
    if (list == nullptr) {
        return kOutOfMemory;
    }
    int32_t score = 0;
    const int32_t rc = opt->swipe_enroll == 0 ? g3_match_enroll(t, f, list, opt, &score)
                                              : g3_match_enroll_quick(t, f, list, opt, &score);
    if (rc != 0) {
        g3_free_match_detail_list(list);
        return rc;
    }
    // A capture that matches the template below merge_score is added as a new set instead of being
    // learned into an existing one.
    if (score < opt->merge_score) {
        g3_append_feature(&env->result, f);
        if (opt->swipe_enroll == 0 && opt->redundancy_mode == 2) {
            env->area = g3_enroll_area(env->result);
        }
        g3_free_match_detail_list(list);
        return r;
    }
    if (g3_learning(t, list, opt) == kNothingLearned) {
        g3_append_feature(&env->result, f);
    }
    if (opt->swipe_enroll == 0 && opt->redundancy_mode == 2) {
        const int32_t a = g3_enroll_area(env->result);
        const int32_t growth = a - env->area;
        env->area = a;
        // Growth smaller than redundancy_threshold flags the capture as redundant. Example: area
        // 5000 rising to 5030 with a threshold of 100 gives growth 30, so it is redundant.
        // Shrinking area is not flagged.
        if (growth >= 0 && growth < opt->redundancy_threshold) {
            r = kRedundant;
        }
    }
    g3_free_match_detail_list(list);
    return r;
}

g3_enroll_feature *g3_enroll_final(g3_enroll_environment *env, const g3_option *opt)
{
    // The environment is consumed on every path, including a null opt.
    if (env == nullptr || opt == nullptr) {
        g3_free_enroll_environment(env);
        return nullptr;
    }
    g3_enroll_feature *t = g3_enroll_result(env, opt);
    // Methods 8 and 9 fuse once more and drop each set's image, bit mask and byte map before the
    // template is returned.
    if (t != nullptr && (opt->enroll_method == 8 || opt->enroll_method == 9)) {
        g3_enroll_fusion(t, opt);
        for (int32_t i = 0; i < t->count; ++i) {
            g3_features *s = t->sets[i];
            KSFree(s->image);
            s->image = nullptr;
            G3FreeImage(s->bit_mask);
            s->bit_mask = nullptr;
            G3FreeImage(s->byte_map);
            s->byte_map = nullptr;
        }
    }
    // The template is detached before the environment is freed, so the environment teardown does
    // not touch it.
    env->result = nullptr;
    g3_free_enroll_environment(env);
    if (t == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < t->count; ++i) {
        g3_features *s = t->sets[i];
        for (int32_t k = 0; k < s->count; ++k) {
            g3_feature &e = s->entries[k];
            // Methods with bit value 1 or 2 in enroll_method pin every counter to -5. Otherwise
            // each counter is multiplied by 4 and capped: 10 becomes 40, 31 becomes 124, and 32
            // becomes 127.
            if ((opt->enroll_method & 3) != 0) {
                e.counter = -5;
            } else {
                e.counter = static_cast<int8_t>(e.counter > 31 ? 127 : static_cast<uint8_t>(e.counter * 4));
            }
            if (opt->saturate_response != 0) {
                e.response = G3_PINNED_RESPONSE;
            }
        }
    }
    // An empty template, or a failure of g3_keep_feature_size, frees the template and returns
    // null.
    if (t->count == 0 || g3_keep_feature_size(t, opt) != 0) {
        g3_free_enroll_feature(t);
        return nullptr;
    }
    t->flag = 0;
    return t;
}

// Runs the whole enrolment over a list of captures. Per-capture status codes are ignored, and
// overlap ends up holding the value written by the last capture; a local variable stands in when
// overlap is null.
g3_enroll_feature *g3_enroll_generate(const g3_enroll_feature *captures, int32_t *overlap, const g3_option *opt)
{
    g3_enroll_environment *env = g3_enroll_init(opt);
    if (env == nullptr) {
        return nullptr;
    }
    int32_t dummy = 0;
    for (int32_t i = 0; captures != nullptr && i < captures->count; ++i) {
        g3_enroll_add_feature(captures->sets[i], env, overlap != nullptr ? overlap : &dummy, opt);
    }
    return g3_enroll_final(env, opt);
}

} // extern "C"
