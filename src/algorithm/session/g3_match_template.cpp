// Template comparison and score normalisation.
#include "g3_template.h"

#include "KernelSysLib.h"
#include "g3_match.h"
#include "g3_match_internal.h"
#include "g3_stage_clock.h"

#include <string.h>

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

// File name used by ENROLL_LOG.
#define G3_LOG_FILE "g3_match_template.cpp"
// The comparison's log lines carry fixed line numbers.
#define ENROLL_LOG(level, line, ...) output_log((level), "VOD-ALGOAPI", G3_LOG_FILE, "_g3_match_enroll", (line), __VA_ARGS__)

namespace
{

// Returned by the comparison when an allocation it cannot go without fails.
constexpr int32_t kOutOfMemory = -1000;
// Cells of the overlap marks' grid at most (a set of 4096 entries spread
// over a 1024-pixel square).
constexpr int64_t kMarkGridCells = 65536;

// One segment of the confidence curve: from `start`, base + (v - start) x
// rise / width.
struct Knot {
    // Lower end of the segment's range of absolute values.
    int32_t start;
    int32_t base;
    int32_t rise;
    int32_t width;
};
// Example for v = 150: the second knot gives 200 + 47 * 200 / 113 = 283.
constexpr Knot kConfidence[] = {
    {0, 0, 200, 103},     {103, 200, 200, 113}, {216, 400, 200, 138},  {354, 600, 200, 208},
    {562, 800, 100, 191}, {753, 900, 80, 423},  {1176, 980, 18, 592},
};
// The last segment ends at 1176 + 592 = 1768; from there on, confidence is 1000.
constexpr int32_t kConfidenceFull = 1768;

// Probability knots: network magnitude and probability in 1/1024.
constexpr int32_t kProbKnot[] = {0,    208,  434,   710,   1125,  1508,  2353,  3536,  4716,
                                 5895, 6922, 7926,  8947,  9996,  11003, 12018, 13009, 14055,
                                 15007, 16005, 16961, 17917, 18934, 19928, 20922};
// Interpolation is linear between neighbouring knots; beyond the last knot the probability is
// returned as ±1024.
constexpr int32_t kProbValue[] = {34,  63,  132, 161, 183, 272, 349, 373, 411, 449, 500,  582, 634,
                                  653, 712, 732, 777, 815, 854, 894, 961, 975, 994, 1010, 1023};
static_assert(sizeof kProbKnot == sizeof kProbValue, "one value per knot");

// Per-set working record of one comparison.
struct SetWork {
    // Nonzero once the set's comparison meets the pair and score limits; only those sets are
    // scored.
    uint32_t passed;
    // Copy of the probe that this set aligns; its ownership moves to the result list when the set
    // passes.
    g3_features *aligned;
    g3_match_detail *detail;
    // Per-set distance map (gw × gh, 16-bit) handed to the check block.
    uint16_t **distances;
};

// Frees the detail's contents before the struct itself.
void releaseDetail(g3_match_detail *detail)
{
    if (detail != nullptr) {
        g3_free_match_detail(detail);
        KSFree(detail);
    }
}

// Zeroing the record clears passed and the pointers, so later passes treat the set as done.
void releaseWork(SetWork *w)
{
    g3_free_features(w->aligned);
    releaseDetail(w->detail);
    G3FreeImage(w->distances);
    memset(w, 0, sizeof *w);
}

// The packed descriptors of the probe, built once per comparison with a
// template and kept by the thread for the next one. A comparison nested in
// another on the same thread goes without (each set then packs its copy).
thread_local g3scan::DescIndex t_probeIndex;
// Set while a ProbeIndex holds t_probeIndex, so a nested comparison on the same thread does not
// rebuild it under the outer one.
thread_local bool t_probeIndexBusy = false;

// Claims the thread's probe index for the lifetime of one comparison and releases the claim on
// destruction. index stays null when no index can be used.
struct ProbeIndex {
    const g3scan::DescIndex *index = nullptr;
    bool held = false;
    ProbeIndex(const g3_features *probe, const g3_option *opt)
    {
        // The reference kernel scans the records, so no index is built.
        if (g3scan::active().scan == nullptr || t_probeIndexBusy) {
            return;
        }
        // The claim is taken before building, so a failed build still keeps nested comparisons
        // away until destruction.
        held = t_probeIndexBusy = true;
        // Built with the non-quick word count, which per g3_match_words is never fewer words than
        // a quick comparison counts.
        if (g3scan::build(t_probeIndex, probe, g3_match_words(probe, opt, 0))) {
            index = &t_probeIndex;
        }
    }
    ~ProbeIndex()
    {
        if (held) {
            t_probeIndexBusy = false;
        }
    }
    ProbeIndex(const ProbeIndex &) = delete;
    ProbeIndex &operator=(const ProbeIndex &) = delete;
};

// Only slots inside the result list are cleared; the list may be shorter than the set list.
void clearSlot(g3_match_detail_list *result, int32_t j)
{
    if (result != nullptr && j < result->count) {
        result->details[j] = nullptr;
        result->aligned[j] = nullptr;
    }
}

} // namespace

extern "C" {

int32_t g3_predict_confidence(int32_t rc)
{
    // Only the magnitude of rc matters; widening to 64 bits keeps the negation of INT32_MIN
    // defined.
    const int64_t v = rc < 0 ? -int64_t{rc} : int64_t{rc};
    if (v >= kConfidenceFull) {
        return 1000;
    }
    const Knot *k = &kConfidence[0];
    // Knots are in rising order of start, so the last one not above v is the segment v falls in.
    for (const Knot &n : kConfidence) {
        if (v >= n.start) {
            k = &n;
        }
    }
    return static_cast<int32_t>(k->base + (v - k->start) * k->rise / k->width);
}

int32_t g3_predict_adjustment(int32_t rc, int32_t mode, int32_t upper, int32_t lower)
{
    // Mode 4 drops negative network results and mode 5 drops positive ones, so each mode only
    // moves the score one way.
    if (mode == 4 && rc < 0) {
        rc = 0;
    } else if (mode == 5 && rc > 0) {
        rc = 0;
    }
    const int64_t e = g3_predict_confidence(rc);
    const int64_t signedE = rc < 0 ? -e : e;
    // Confidence 0..1000 scales the band upper - lower with rounding. Example: rc 150, upper 120,
    // lower 40 gives (283 * 80 + 500) / 1000 = 23.
    return static_cast<int32_t>((signedE * (int64_t{upper} - lower) + 500) / 1000);
}

// Example with from 60 and to 50: s = 55 gives 50 - 5 * 100 / 10 = 0. With from 50 and to 60, s =
// 55 gives 60 + 5 * 100 / 10 = 110. Scores outside the range between the two, or equal ends, come
// back unchanged.
int32_t g3_normalize_score(int32_t s, int32_t from, int32_t to)
{
    const int64_t f = from;
    const int64_t t = to;
    if (f == t) {
        return s;
    }
    if (t <= s && s <= f) {
        return static_cast<int32_t>(t - (f - s) * 100 / (f - t));
    }
    if (f <= s && s <= t) {
        return static_cast<int32_t>(t + (s - f) * 100 / (t - f));
    }
    return s;
}

int32_t get_predict_probability(int32_t x)
{
    const int64_t a = x < 0 ? -int64_t{x} : int64_t{x};
    // Zero takes the negative sign, so x = 0 yields -34.
    const int32_t g = x <= 0 ? -1 : 1;
    if (a > 20921) {
        return g * 1024;
    }
    const int32_t n = static_cast<int32_t>(sizeof kProbKnot / sizeof kProbKnot[0]);
    // Example for x = 1000: between knots 710 and 1125 the value is 161 + 290 * 22 / 415 = 176.
    for (int32_t i = 0; i + 1 < n; ++i) {
        if (a >= kProbKnot[i] && a < kProbKnot[i + 1]) {
            const int64_t v = kProbValue[i] + (a - kProbKnot[i]) * (kProbValue[i + 1] - kProbValue[i]) /
                                                  (kProbKnot[i + 1] - kProbKnot[i]);
            return static_cast<int32_t>(g * v);
        }
    }
    return g * kProbValue[n - 1];
}

int32_t normalize_predict_score(int32_t s, int32_t x, const g3_option *opt)
{
    const int64_t t = opt->match_threshold;
    // Below the threshold the probability scales the threshold; above it the
    // network value itself scales the band up to predict_upper.
    const int64_t p = s < t ? int64_t{get_predict_probability(x)} * t : int64_t{x} * (opt->predict_upper - t);
    return static_cast<int32_t>(t + ((p + (p > 0 ? 1 : 0) + 511) >> 10));
}

// Sets marks[p] to 1 for each aligned probe feature lying within 3 pixels (squared distance at
// most 9) of some entry of the set. Marks already set are kept and skipped, so calls over several
// sets accumulate.
void mark_nearby_feature(const g3_features *set, const g3_feature *entries, const g3_features *aligned,
                         uint8_t *marks)
{
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
    if (set == nullptr || entries == nullptr || aligned == nullptr || marks == nullptr ||
        find_feat_near_bound(aligned, &x0, &y0, &x1, &y1) == 0) {
        return;
    }
    // A mark only says that some entry lies within 3 pixels, so the entries
    // are looked up in a grid of 4-pixel cells over the set instead of all
    // of them per probe feature; a set spread too wide for the grid is
    // compared pair by pair.
    int64_t sx0 = INT64_MAX, sy0 = INT64_MAX, sx1 = INT64_MIN, sy1 = INT64_MIN;
    for (int32_t i = 0; i < set->count; ++i) {
        sx0 = entries[i].x < sx0 ? entries[i].x : sx0;
        sy0 = entries[i].y < sy0 ? entries[i].y : sy0;
        sx1 = entries[i].x > sx1 ? entries[i].x : sx1;
        sy1 = entries[i].y > sy1 ? entries[i].y : sy1;
    }
    // Example: x spanning 0..1023 gives 256 columns; with the same height that is 256 × 256,
    // exactly the grid limit.
    const int64_t gw = set->count > 0 ? ((sx1 - sx0) >> 2) + 1 : 0;
    const int64_t gh = set->count > 0 ? ((sy1 - sy0) >> 2) + 1 : 0;
    // Kept per thread so repeated calls reuse their capacity; allocation failure falls back to the
    // pair-by-pair loop.
    thread_local std::vector<int32_t> start, order, next;
    if (set->count > 0 && gw * gh <= kMarkGridCells) {
        try {
            // Counting sort into cells: start becomes prefix sums, so cell c's entries are
            // order[start[c]] to order[start[c+1]-1].
            start.assign(static_cast<size_t>(gw * gh + 1), 0);
            order.resize(static_cast<size_t>(set->count));
            const auto cellOf = [&](const g3_feature &e) {
                return static_cast<size_t>(((e.y - sy0) >> 2) * gw + ((e.x - sx0) >> 2));
            };
            for (int32_t i = 0; i < set->count; ++i) {
                ++start[cellOf(entries[i]) + 1];
            }
            for (size_t c = 1; c < start.size(); ++c) {
                start[c] += start[c - 1];
            }
            // next starts at each cell's first position and is advanced as entries are placed.
            next.assign(start.begin(), start.end() - 1);
            for (int32_t i = 0; i < set->count; ++i) {
                order[static_cast<size_t>(next[cellOf(entries[i])]++)] = i;
            }
            for (int32_t p = 0; p < aligned->count; ++p) {
                if (marks[p] != 0) {
                    continue;
                }
                const int64_t px = aligned->entries[p].x;
                const int64_t py = aligned->entries[p].y;
                // Cells touching the square px ± 3, clipped to the grid. Example: px - sx0 = 10
                // gives columns 7 >> 2 = 1 through 13 >> 2 = 3.
                const int64_t cx0 = std::max<int64_t>((px - 3 - sx0) >> 2, 0);
                const int64_t cx1 = std::min<int64_t>((px + 3 - sx0) >> 2, gw - 1);
                const int64_t cy0 = std::max<int64_t>((py - 3 - sy0) >> 2, 0);
                const int64_t cy1 = std::min<int64_t>((py + 3 - sy0) >> 2, gh - 1);
                for (int64_t cy = cy0; cy <= cy1 && marks[p] == 0; ++cy) {
                    for (int64_t cx = cx0; cx <= cx1 && marks[p] == 0; ++cx) {
                        const size_t c = static_cast<size_t>(cy * gw + cx);
                        for (int32_t k = start[c]; k < start[c + 1]; ++k) {
                            const g3_feature &e = entries[order[static_cast<size_t>(k)]];
                            const int64_t dx = px - e.x;
                            const int64_t dy = py - e.y;
                            if (dx * dx + dy * dy <= 9) {
                                marks[p] = 1;
                                break;
                            }
                        }
                    }
                }
            }
            return;
        } catch (const std::bad_alloc &) {
            // no grid: pair by pair below
        }
    }
    // Widening the aligned features' bound by 3 lets set entries too far from every aligned
    // feature be skipped outright.
    x0 -= 3;
    y0 -= 3;
    x1 += 3;
    y1 += 3;
    for (int32_t i = 0; i < set->count; ++i) {
        const g3_feature &e = entries[i];
        if (e.x < x0 || e.x > x1 || e.y < y0 || e.y > y1) {
            continue;
        }
        for (int32_t p = 0; p < aligned->count; ++p) {
            if (marks[p] != 0) {
                continue;
            }
            const int64_t dy = int64_t{aligned->entries[p].y} - e.y;
            // Rows more than 3 apart are rejected before the x distance is worked out.
            if (dy * dy > 9) {
                continue;
            }
            const int64_t dx = int64_t{aligned->entries[p].x} - e.x;
            if (dx * dx + dy * dy <= 9) {
                marks[p] = 1;
            }
        }
    }
}

void sort_enroll_features(g3_enroll_feature *list)
{
    if (list == nullptr || list->count <= 1) {
        return;
    }
    const int32_t n = list->count;
    int32_t *valid = static_cast<int32_t *>(KSAlloc(static_cast<uint64_t>(n) * sizeof(int32_t)));
    if (valid == nullptr) {
        return;
    }
    for (int32_t j = 0; j < n; ++j) {
        valid[j] = valid_feature_count(list->sets[j]);
    }
    for (int32_t j = 0; j + 1 < n; ++j) {
        for (int32_t k = j + 1; k < n; ++k) {
            if (valid[j] < valid[k]) {
                g3_features *s = list->sets[j];
                list->sets[j] = list->sets[k];
                list->sets[k] = s;
                const int32_t c = valid[j];
                valid[j] = valid[k];
                valid[k] = c;
            }
        }
    }
    KSFree(valid);
}

int32_t _g3_match_enroll(const g3_enroll_feature *list, const g3_features *probe, g3_match_detail_list *result,
                         const g3_option *opt, int32_t quick, int32_t perfect, int32_t *score)
{
    *score = 0;
    // Missing or empty input counts as no match (score 0), not as an error.
    if (probe == nullptr || probe->count <= 0 || opt == nullptr) {
        return 0;
    }
    G3_MATCH_STAGE_BEGIN(G3_MATCH_STAGE_SETUP);
    const int32_t sets = list == nullptr ? 0 : list->count;
    // Works on a copy of the options; predict_flags still points at the caller's record, which
    // gets written below.
    g3_option o = *opt;
    const int32_t n = probe->count;

    // One zeroed allocation of three n-byte arrays: used (the matcher's pair marks), saved (a
    // snapshot of used) and overlap (the marks from mark_nearby_feature).
    uint8_t *used = static_cast<uint8_t *>(KSCAlloc(3, static_cast<uint64_t>(n)));
    if (used == nullptr) {
        return kOutOfMemory;
    }
    uint8_t *saved = used + n;
    uint8_t *overlap = used + 2 * n;
    g3_extract_info *cache = nullptr;
    if (probe->image != nullptr) {
        cache = static_cast<g3_extract_info *>(KSCAlloc(1, sizeof(g3_extract_info)));
        if (cache == nullptr) {
            KSFree(used);
            return kOutOfMemory;
        }
    }
    // The coverage maps need the probe's partial mask and uniqueness map on
    // a grid at least as large as the check block's; a probe without them
    // gets no check block and so never reaches the prediction callback.
    const int32_t gw = (probe->width - 16) / 4;
    // Example: width 160 gives (160 - 16) / 4 = 36 cells.
    const int32_t gh = (probe->height - 16) / 4;
    g3_check_block check{};
    bool checking = false;
    if ((o.predict_mode > 2 || o.predict_flags != nullptr) && probe->bit_mask != nullptr &&
        probe->byte_map != nullptr && gw > 0 && gh > 0 && probe->mask_width >= gw && probe->mask_height >= gh) {
        check.response_map = G3CAllocUShortImage(gw, gh);
        if (check.response_map == nullptr) {
            g3_free_extract_info(cache);
            KSFree(used);
            return kOutOfMemory;
        }
        check.partial_map = probe->bit_mask;
        check.uniqueness_map = probe->byte_map;
        checking = true;
    }
    // Every set is compared with a fresh copy of the probe: one index serves them all.
    const ProbeIndex probeIndex(probe, &o);
    SetWork *work = nullptr;
    if (sets > 0) {
        work = static_cast<SetWork *>(KSCAlloc(static_cast<uint64_t>(sets), sizeof(SetWork)));
        if (work == nullptr) {
            // Reported as a failure, not as "no match": a duplicate check
            // must not read it as a different finger.
            G3FreeImage(check.response_map);
            g3_free_extract_info(cache);
            KSFree(used);
            return kOutOfMemory;
        }
    }
    const auto releaseAll = [&]() {
        G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_RELEASE);
        for (int32_t j = 0; j < sets; ++j) {
            releaseWork(&work[j]);
        }
        KSFree(work);
        G3FreeImage(check.response_map);
        g3_free_extract_info(cache);
        KSFree(used);
    };

    for (int32_t j = 0; j < sets; ++j) {
        G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_SETUP);
        SetWork &w = work[j];
        // Each set gets its own fresh copy of the probe, the case the shared probe index is valid
        // for.
        w.aligned = g3_clone_features(probe);
        w.detail = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
        if (checking && w.aligned != nullptr && w.detail != nullptr) {
            w.distances = reinterpret_cast<uint16_t **>(G3AllocTypeImage(gw, gh, 2));
            if (w.distances != nullptr) {
                for (int32_t i = 0; i < gw * gh; ++i) {
                    // Each cell starts at the largest 16-bit value.
                    w.distances[0][i] = 0xFFFF;
                }
            }
        }
        // A set whose buffers cannot be allocated is skipped and its result slot cleared; the
        // other sets still run.
        if (w.aligned == nullptr || w.detail == nullptr || (checking && w.distances == nullptr)) {
            releaseWork(&w);
            clearSlot(result, j);
            continue;
        }
        // Snapshot of used, restored if this set fails, so only passing sets leave marks for the
        // next.
        memcpy(saved, used, static_cast<size_t>(n));
        // The copy borrows the probe's image only for this comparison and stops referring to it
        // right after.
        w.aligned->image = probe->image;
        check.distance_map = w.distances;
        int32_t s = 0;
        const int32_t rc = g3_match_indexed(list->sets[j], w.aligned, &o, w.detail, quick, used, cache,
                                            checking ? &check : nullptr, probeIndex.index, &s);
        w.aligned->image = nullptr;
        // A matcher error ends the whole comparison: all work is released and its code returned.
        if (rc != 0) {
            ENROLL_LOG(6, 2313, "G300F1==>%d", rc);
            releaseAll();
            return rc;
        }
        ENROLL_LOG(3, 2316, "G30001==>%d %d", s, probe->quality);
        // A set passes with at least min_pairs pairs and, when predict_lower is set, a score of at
        // least predict_lower.
        if (w.detail->count >= o.min_pairs && (o.predict_lower == 0 || s >= o.predict_lower)) {
            w.detail->score = static_cast<uint32_t>(s);
            w.passed = 1;
        } else {
            G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_RELEASE);
            memcpy(used, saved, static_cast<size_t>(n));
            clearSlot(result, j);
            releaseWork(&w);
        }
    }

    int32_t pairTotal = 0;
    int64_t total = 0;
    int64_t rawTotal = 0;
    for (int32_t k = 0; k < sets; ++k) {
        G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_SCORING);
        SetWork &w = work[k];
        if (w.passed == 0) {
            continue;
        }
        const int32_t raw = static_cast<int32_t>(w.detail->score);
        int32_t final = raw;
        int32_t rc = 0;
        // The network runs only below predict_upper and only when perfect is negative; both plain
        // and quick entry points pass -1.
        if (checking && o.predict_net != nullptr && o.predict_mode > 2 && raw < o.predict_upper && perfect < 0) {
            check.distance_map = w.distances;
            G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_PREDICTION);
            rc = o.predict_net(&check, gw, gh, o.predict_weights);
            if (o.predict_flags != nullptr) {
                o.predict_flags->ran = 1;
            }
            final = raw + g3_predict_adjustment(rc, o.predict_mode, o.predict_upper, o.predict_lower);
        }
        w.detail->final_score = static_cast<uint32_t>(final);
        ENROLL_LOG(3, 2371, "G30002==>%d %d %d", raw, final, rc);
        G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_OVERLAP);
        mark_nearby_feature(list->sets[k], list->sets[k]->entries, w.aligned, overlap);
        // Counts and scores shared with other sets are subtracted so they are not counted twice in
        // the totals.
        pairTotal += w.detail->count - w.detail->shared_count;
        total += int64_t{final} - w.detail->shared_score;
        rawTotal += int64_t{raw} - w.detail->shared_score;
        // Ownership moves to the result list; nulling the pointers keeps releaseWork from freeing
        // them.
        if (result != nullptr && k < result->count) {
            result->aligned[k] = w.aligned;
            result->details[k] = w.detail;
            // Running total over the sets handed over so far.
            result->pair_total = pairTotal;
            w.aligned = nullptr;
            w.detail = nullptr;
        }
        G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_RELEASE);
        releaseWork(&w);
    }
    G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_OVERLAP);
    // Clamped to the int32 range, negative totals becoming 0.
    total = total < 0 ? 0 : (total > INT32_MAX ? INT32_MAX : total);
    if (total > 0 && result != nullptr) {
        // Percentage of the probe's feature area covered by features marked near some passing set.
        const int32_t covered = g3_feature_area(probe, overlap);
        const int32_t all = g3_feature_area(probe, nullptr);
        result->overlap = all == 0 ? 0 : static_cast<int32_t>(int64_t{covered} * 100 / all);
    }
    ENROLL_LOG(3, 2411, "G300FF==>%d %d", static_cast<int32_t>(rawTotal), static_cast<int32_t>(total));
    *score = static_cast<int32_t>(total);
    releaseAll();
    return 0;
}

int32_t g3_match_enroll(const g3_enroll_feature *list, const g3_features *probe, g3_match_detail_list *result,
                        const g3_option *opt, int32_t *score)
{
    // Full-word comparison, with no perfect value, so prediction may run.
    return _g3_match_enroll(list, probe, result, opt, 0, -1, score);
}

int32_t g3_match_enroll_quick(const g3_enroll_feature *list, const g3_features *probe,
                              g3_match_detail_list *result, const g3_option *opt, int32_t *score)
{
    // Same as g3_match_enroll with the quick word count.
    return _g3_match_enroll(list, probe, result, opt, 1, -1, score);
}

int32_t g3_match_enroll_perfect(const g3_enroll_feature *list, const g3_features *probe,
                                g3_match_detail_list *result, const g3_option *opt, int32_t perfect,
                                int32_t *score)
{
    // A non-negative perfect turns the prediction step off.
    return _g3_match_enroll(list, probe, result, opt, 0, perfect, score);
}

} // extern "C"
