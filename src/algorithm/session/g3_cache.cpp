// Learning outside verify: deferred learning of a verify probe into a
// database template, and the learning cache that gathers unmatched probes
// until they can be handed to the template one set at a time.
#include "g3_learning_api.h"

#include "KernelSysLib.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "g3_session.h"
#include "g3_sys.h"
#include "g3_template.h"

#include <string.h>

// Log entries here carry the same file name as the verify file.
#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

constexpr int32_t kOutOfMemory = -1000;
// Internal functions here return -1002 for null arguments. The g3api entry points return -1007
// (kApiNull).
constexpr int32_t kNull = -1002;
constexpr int32_t kNothingLearned = -1003;
constexpr int32_t kApiNull = -1007;
constexpr int32_t kNoWorkingMemory = -1009;
constexpr int32_t kBadCache = -1012;
constexpr int32_t kNoProbe = -1019;
constexpr int32_t kOutOfRange = -1028;
// The largest value an int8_t counter holds.
constexpr int32_t kMaxCounter = 127;

void compact(g3_enroll_feature *list)
{
    // Stable removal of null sets. For example, {A, null, B} becomes {A, B, null} with count 2.
    int32_t kept = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if (list->sets[i] != nullptr) {
            list->sets[kept++] = list->sets[i];
        }
    }
    for (int32_t i = kept; i < list->count; ++i) {
        list->sets[i] = nullptr;
    }
    list->count = kept;
}

void raiseCounter(g3_feature *f, int32_t by)
{
    // The sum is formed in int32 and clamped before narrowing, so 125 + 4 gives 127 instead of
    // wrapping.
    const int32_t c = f->counter + by;
    f->counter = static_cast<int8_t>(c > kMaxCounter ? kMaxCounter : c);
}

// Packs list and copies the packed bytes to out; *size receives their length.
int32_t packInto(const g3_enroll_feature *list, uint8_t easy, uint8_t *out, int32_t *size)
{
    uint8_t *packed = nullptr;
    int32_t length = 0;
    // easy is passed by the address of a local copy, so nothing pack writes there reaches the
    // caller. out must be large enough for the packed length; *size is untouched on failure.
    const int32_t rc = g3_pack_enroll_template(list, &packed, &length, &easy);
    if (rc == 0) {
        memcpy(out, packed, static_cast<size_t>(length));
        *size = length;
    }
    KSFree(packed);
    return rc;
}

// Hands at most one cached set to the template while its count is below
// limit; problems are logged, never returned.
void drainCache(g3_enroll_feature *tmpl, g3_cache_info *cache, int32_t limit)
{
    // These checks only log and return, so a damaged cache never blocks the learning that already
    // succeeded in g3api_learning.
    if (cache->count < 0) {
        G3_LOG(6, "995608==>Fail");
        return;
    }
    if (cache->count == 0) {
        return;
    }
    if (cache->data == nullptr) {
        G3_LOG(6, "995609==>Fail");
        return;
    }
    if (cache->size > G3_MAX_CACHE_SIZE) {
        G3_LOG(6, "995610==>Fail");
        return;
    }
    // flag grows by one per cached set learned (see g3_cache_learning), so limit caps how many
    // cached sets one template may absorb.
    if (tmpl->flag >= limit) {
        return;
    }
    g3_enroll_feature *list = nullptr;
    uint8_t easy = 0;
    int32_t rc = g3_unpack_enroll_template(&list, cache->data, cache->size, &easy);
    if (rc != 0) {
        G3_LOG(6, "995611==>Fail %d", rc);
        g3_free_enroll_feature(list);
        return;
    }
    // At most one cached set is learned, and the learned set leaves the list. The return code is
    // only logged.
    rc = g3_cache_learning(tmpl, list, g_opt);
    G3_LOG(3, "995612==>%d %d", rc, list->count);
    // An emptied cache is not repacked: its old bytes remain, but count 0 makes g3api_cache_add
    // start a fresh list.
    if (list->count > 0) {
        rc = packInto(list, easy, cache->data, &cache->size);
        if (rc != 0) {
            G3_LOG(6, "995613==>Fail %d", rc);
            g3_free_enroll_feature(list);
            // On a pack failure cache->count keeps its old value, matching the unchanged bytes.
            return;
        }
    }
    cache->count = list->count;
    g3_free_enroll_feature(list);
}

// Moves the set of slot `from` to slot `to` (to <= from), the slots between
// one place back, with their scores.
void moveToFront(g3_enroll_feature *list, int32_t *scores, int32_t to, int32_t from)
{
    // Rotates the range [to, from] right by one. For example, scores {5, 9, 7} with to 0 and from
    // 1 become {9, 5, 7}.
    g3_features *set = list->sets[from];
    const int32_t s = scores[from];
    for (int32_t k = from; k > to; --k) {
        list->sets[k] = list->sets[k - 1];
        scores[k] = scores[k - 1];
    }
    list->sets[to] = set;
    scores[to] = s;
}

// Fuses every other matched set into set b. 0, or the failing comparison's
// code (consolidation stops there).
int32_t consolidate(g3_enroll_feature *cache, int32_t *scores, int32_t b, const g3_option *opt)
{
    // Only sets that matched the probe in this call have a nonzero score. Sets already fused are
    // null and are skipped.
    for (int32_t j = 0; j < cache->count; ++j) {
        g3_features *S = cache->sets[j];
        if (j == b || scores[j] == 0 || S == nullptr) {
            continue;
        }
        // The comparison moves S into b's frame: keep its positions to undo.
        g3_saved_pos *saved =
            static_cast<g3_saved_pos *>(KSAlloc(static_cast<uint64_t>(S->count) * sizeof(g3_saved_pos) + 1));
        if (saved == nullptr) {
            continue; // without a backup the set is left as it is
        }
        for (int32_t i = 0; i < S->count; ++i) {
            saved[i] = {S->entries[i].x, S->entries[i].y, S->entries[i].angle};
        }
        g3_match_detail d{};
        int32_t score = 0;
        const int32_t rc = _g3_match(cache->sets[b], S, opt, &d, 0, nullptr, nullptr, nullptr, &score);
        // A failed or weak comparison puts S back in its own frame, so it stays usable as a
        // separate cache set.
        if (rc != 0 || score < opt->match_threshold) {
            for (int32_t i = 0; i < S->count; ++i) {
                S->entries[i].x = saved[i].x;
                S->entries[i].y = saved[i].y;
                S->entries[i].angle = saved[i].angle;
            }
        }
        KSFree(saved);
        // An error stops consolidation. Sets fused before it stay fused, and the caller skips the
        // sort but still compacts.
        if (rc != 0) {
            g3_free_match_detail(&d);
            return rc;
        }
        if (score >= opt->match_threshold) {
            // Paired features gain 1 on b's side and 4 on S's side, each capped at 127.
            for (int32_t p = 0; p < d.count; ++p) {
                raiseCounter(d.first[p], 1);
                raiseCounter(d.second[p], 4);
            }
            // S is merged into b and removed, and its score moves to b. For example, b at 60
            // absorbing 50 becomes 110 and j becomes 0.
            union_feature(&cache->sets[b], S, &d, 1, opt);
            g3_free_features(S);
            cache->sets[j] = nullptr;
            scores[b] += scores[j];
            scores[j] = 0;
        }
        g3_free_match_detail(&d);
    }
    return 0;
}

} // namespace

extern "C" {

int32_t g3_cache_add(g3_enroll_feature *cache, int32_t maximum, const g3_features *probe,
                     const g3_option *opt)
{
    if (cache == nullptr || probe == nullptr || opt == nullptr) {
        return kNull;
    }
    // Scores of this call only. A slot keeps 0 unless it matched the probe.
    int32_t scores[G3_MAX_CACHE_SETS] = {0};
    // Clamped and written back, so sets beyond G3_MAX_CACHE_SETS are never looked at.
    const int32_t count = cache->count < G3_MAX_CACHE_SETS ? cache->count : G3_MAX_CACHE_SETS;
    cache->count = count;
    int32_t result = 0;
    int32_t best = -1;
    int32_t bestScore = 0;
    int32_t matched = 0;
    for (int32_t i = 0; i < count; ++i) {
        g3_features *copy = g3_clone_features(probe);
        // A clone failure or an empty slot just skips that set.
        if (copy == nullptr || cache->sets[i] == nullptr) {
            g3_free_features(copy);
            continue;
        }
        g3_match_detail d{};
        int32_t score = 0;
        // result keeps the code of the last set actually compared, so an error there is returned
        // even when earlier sets matched.
        result = _g3_match(cache->sets[i], copy, opt, &d, 1, nullptr, nullptr, nullptr, &score);
        if (result == 0 && score >= opt->match_threshold) {
            scores[i] = static_cast<uint16_t>(score);
            // ">=" makes the later of two equal scores the consolidation target.
            if (scores[i] >= bestScore) {
                best = i;
                bestScore = scores[i];
            }
            increase_matched_ref(&d);
            // Every matching set absorbs its own clone of the probe, not only the best one.
            union_feature(&cache->sets[i], copy, &d, 1, opt);
            ++matched;
        }
        g3_free_match_detail(&d);
        g3_free_features(copy);
    }
    // An unmatched probe becomes a new set at the front, so the back of the list holds the oldest
    // sets.
    if (matched == 0) {
        g3_features *first = g3_clone_features(probe);
        if (first == nullptr) {
            return kOutOfMemory;
        }
        // A full cache drops its last (oldest) set; an empty one has none.
        if (cache->count > 0 && (cache->count >= maximum || cache->count >= cache->slots)) {
            g3_free_features(cache->sets[cache->count - 1]);
            cache->sets[--cache->count] = nullptr;
        }
        memmove(cache->sets + 1, cache->sets, static_cast<size_t>(cache->count) * sizeof(g3_features *));
        cache->sets[0] = first;
        ++cache->count;
    } else {
        int32_t rc = 0;
        // Fusing only makes sense when at least two sets matched the same probe.
        if (matched >= 2) {
            rc = consolidate(cache, scores, best, opt);
        }
        if (rc != 0) {
            result = rc;
        } else {
            // Stable selection, highest recorded score first.
            for (int32_t p = 0; p < cache->count; ++p) {
                int32_t q = -1;
                for (int32_t k = p; k < cache->count; ++k) {
                    if (scores[k] > 0 && (q < 0 || scores[k] > scores[q])) {
                        q = k;
                    }
                }
                if (q < 0) {
                    break;
                }
                moveToFront(cache, scores, p, q);
            }
        }
        // Compacting removes the sets consolidate nulled, even after a consolidation error.
        compact(cache);
    }
    (void)g3_keep_feature_size(cache, opt);
    return result;
}

int32_t g3_cache_learning(g3_enroll_feature *tmpl, g3_enroll_feature *cache, const g3_option *opt)
{
    if (tmpl == nullptr || cache == nullptr || opt == nullptr) {
        return kNull;
    }
    // Matching runs on a copy with predict_mode 1, so the caller's options are not changed.
    g3_option copy = *opt;
    copy.predict_mode = 1;
    // A negative count is normalised to an empty cache.
    if (cache->count <= 0) {
        cache->count = 0;
        return kNothingLearned;
    }
    bool learned = false;
    int32_t rc = 0;
    // Stops after the first learned set or the first error, so one call moves at most one set.
    for (int32_t i = 0; i < cache->count && !learned && rc == 0; ++i) {
        g3_features *set = cache->sets[i];
        if (set == nullptr) {
            continue;
        }
        int32_t total = 0;
        // A cheap scoring pass without a detail list. Only running out of memory aborts; other
        // failures leave total at 0 and the set is skipped.
        if (_g3_match_enroll(tmpl, set, nullptr, &copy, 1, -1, &total) == kOutOfMemory) {
            rc = kOutOfMemory;
            break;
        }
        if (total < copy.match_threshold) {
            continue;
        }
        // A full match with details is needed for learning. A missing list or a failed match is
        // reported as out of memory.
        g3_match_detail_list *list = g3_alloc_match_detail_list(tmpl->count);
        int32_t full = 0;
        if (list == nullptr || g3_match_enroll(tmpl, set, list, &copy, &full) != 0) {
            rc = kOutOfMemory;
        } else if (full >= copy.match_threshold && g3_learning(tmpl, list, &copy) == 0) {
            g3_free_features(set);
            cache->sets[i] = nullptr;
            learned = true;
        }
        g3_free_match_detail_list(list);
    }
    // Compacts on every path, so the cache never keeps a hole left by a learned set.
    compact(cache);
    if (rc != 0) {
        return rc;
    }
    if (!learned) {
        return kNothingLearned;
    }
    // flag counts the sets learned from the cache, capped at 255. drainCache compares it with its
    // limit.
    if (tmpl->flag < 255) {
        ++tmpl->flag;
    }
    return 0;
}

int32_t g3api_learning(_verify_info_ *v, int32_t slot, g3_cache_info *cache, int32_t limit)
{
    G3_LOG(3, "995601==>%d %d", slot, limit);
    if (v == nullptr) {
        return kApiNull;
    }
    // Only deferred learning (2) is handled here. Mode 1 already learns inside verify.
    if (v->learning != 2) {
        G3_LOG(6, "995602==>Fail");
        return kOutOfRange;
    }
    if (slot < 0 || slot >= G3_VERIFY_SLOTS) {
        G3_LOG(6, "995602==>Fail");
        return kOutOfRange;
    }
    g3_enroll_feature *tmpl = g_g3_enroll_db.templates[slot];
    if (tmpl == nullptr || g_opt == nullptr) {
        G3_LOG(6, "995603==>Fail");
        return kApiNull;
    }
    const g3_features *probe = nullptr;
    g3_features *owned = nullptr;
    int32_t score = 0;
    // When verify matched on the second pass, the stacked features and their score are learned
    // instead. If no stack exists by now, nothing happens and 0 is returned.
    if (v->second_pass_hit != 0) {
        if (g_max_img_feat == nullptr) {
            G3_LOG(3, "9956FF==>");
            return 0;
        }
        probe = g_max_img_feat;
        score = v->second_pass_score;
    } else {
        if (v->probe == nullptr || v->probe_size < 1) {
            G3_LOG(6, "995604==>Fail");
            return kNoProbe;
        }
        const int32_t rc = g3_unpack_verify_template(&owned, v->probe, v->probe_size);
        if (rc != 0) {
            G3_LOG(6, "995605==>Fail %d", rc);
            g3_free_features(owned);
            return rc;
        }
        probe = owned;
        score = v->score;
    }
    // Cleared only after the input checks pass, so the earlier error returns leave updated as the
    // caller set it.
    v->updated = 0;
    // Same bar as inline learning: the score recorded by verify must be above
    // g_learning_policy[4].
    if (score <= g_learning_policy[4]) {
        g3_free_features(owned);
        G3_LOG(3, "9956FF==>");
        return 0;
    }
    g3_match_detail_list *list = g3_alloc_match_detail_list(tmpl->count);
    if (list == nullptr) {
        g3_free_features(owned);
        return kNoWorkingMemory;
    }
    int32_t total = 0;
    if (g3_match_enroll(tmpl, probe, list, g_opt, &total) != 0) {
        g3_free_match_detail_list(list);
        g3_free_features(owned);
        return kOutOfMemory;
    }
    G3_LOG(3, "995606==>%d %d %d", total, list->overlap, g_nbl);
    // The checks are repeated with the fresh total. Failing them, or failing g3_learning, returns
    // 0 with updated still 0.
    const bool learned = (g_nbl == 1 || g_nbl == 3) && total > g_learning_policy[4] &&
                         list->overlap < g_opt->learn_max_overlap && g3_learning(tmpl, list, g_opt) == 0;
    g3_free_match_detail_list(list);
    g3_free_features(owned);
    if (!learned) {
        G3_LOG(3, "9956FF==>");
        return 0;
    }
    // The cache is drained only after a successful learn, and by at most one set.
    if (cache != nullptr) {
        drainCache(tmpl, cache, limit);
    }
    // Reached after the template has already learned in memory. Only the packed copy for the
    // caller is missing.
    if (v->out_template == nullptr) {
        return kApiNull;
    }
    // Packed with the slot's own easy-mode flag. v->out_size gets the packed length.
    const int32_t rc = packInto(tmpl, g_g3_enroll_db.easy_mode[slot], v->out_template, &v->out_size);
    if (rc != 0) {
        G3_LOG(6, "995615==>Fail %d", rc);
        return rc;
    }
    v->updated = 1;
    G3_LOG(3, "9956FF==>");
    return 0;
}

int32_t g3api_cache_add(g3_cache_info *cache, _verify_info_ *v, int32_t maximum)
{
    G3_LOG(3, "995701==>%d", maximum);
    if (cache == nullptr || v == nullptr) {
        G3_LOG(6, "995702==>Fail");
        return kApiNull;
    }
    // Checks run in a fixed order, so each kind of problem has its own code: -1007, -1019, -1012,
    // -1028 and -1022.
    if (cache->data == nullptr || v->probe == nullptr) {
        G3_LOG(6, "995703==>Fail");
        return kNoProbe;
    }
    if (cache->size > G3_MAX_CACHE_SIZE || cache->count < 0 || v->probe_size < 1) {
        G3_LOG(6, "995704==>Fail");
        return kBadCache;
    }
    if (maximum > G3_MAX_CACHE_SETS) {
        G3_LOG(6, "995705==>Fail");
        return kOutOfRange;
    }
    if (g_opt == nullptr) {
        return -1022;
    }
    g3_enroll_feature *list = nullptr;
    uint8_t easy = 0;
    int32_t rc = 0;
    // An empty cache starts from a fresh list with room for G3_MAX_CACHE_SETS, and easy mode is 0.
    // Otherwise the stored bytes are unpacked.
    if (cache->count == 0) {
        list = g3_alloc_enroll_feature(G3_MAX_CACHE_SETS);
        if (list == nullptr) {
            G3_LOG(6, "995706==>Fail");
            return kNoWorkingMemory;
        }
    } else if ((rc = g3_unpack_enroll_template(&list, cache->data, cache->size, &easy)) != 0) {
        G3_LOG(6, "995707==>Fail %d", rc);
        g3_free_enroll_feature(list);
        return rc;
    }
    g3_features *probe = nullptr;
    // Each step runs only if the previous one succeeded. cache->data changes only through a
    // successful pack, after which count is updated.
    if ((rc = g3_unpack_verify_template(&probe, v->probe, v->probe_size)) != 0) {
        G3_LOG(6, "995708==>Fail %d", rc);
    } else if ((rc = g3_cache_add(list, maximum, probe, g_opt)) != 0) {
        G3_LOG(6, "995710==>Fail %d", rc);
    } else if ((rc = packInto(list, easy, cache->data, &cache->size)) != 0) {
        G3_LOG(6, "995711==>Fail %d", rc);
    } else {
        cache->count = list->count;
        G3_LOG(3, "9957FF==>");
    }
    // Both the probe and the list are freed on every path.
    g3_free_features(probe);
    g3_free_enroll_feature(list);
    return rc;
}

} // extern "C"
