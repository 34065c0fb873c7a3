// Swipe-touch enrolment in phases, the comparison of two templates with its
// redundancy measure, and the duplicate check of two packed templates.
#include "KernelSysLib.h"
#include "g3_enroll.h"
#include "g3_lib_record.h"
#include "g3_swipe.h"
#include "g3_sys.h"
#include "g3_template.h"
#include "img_util.h"

#include <stdlib.h>
#include <string.h>

#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

// Returned for a null context, a null or oversized packed template, and a capture with a
// non-positive side.
constexpr int32_t kNull = -1007;
constexpr int32_t kWrongState = -1022;
constexpr int32_t kBadMagic = -1010;
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kNoMemory = -1009;
constexpr int32_t kExtractFailed = -1019;
// A capture whose extracted set has fewer entries than this is skipped as a bad image rather than
// failing the phase.
constexpr int32_t kMinFeatures = 11;

// Views the context's words as the header's struct, with fields following the words in order;
// progressOf does the same for swipe_progress.
g3_swipe_param *paramsOf(g3_enroll_context *ctx)
{
    return reinterpret_cast<g3_swipe_param *>(ctx->swipe_params);
}

g3_swipe_progress *progressOf(g3_enroll_context *ctx)
{
    return reinterpret_cast<g3_swipe_progress *>(ctx->swipe_progress);
}

// Side scaled by 1434/1024, rounded to nearest.
int32_t scaled(int32_t v)
{
    // Adds 511, or 512 for a positive side, before dividing by 1024, which rounds the result. A
    // side of 100 gives (143400 + 512) >> 10 = 140, and 200 gives 280.
    return static_cast<int32_t>((1434 * static_cast<int64_t>(v) + 511 + (v > 0 ? 1 : 0)) >> 10);
}

// Frees the stored images and zeroes both counts, so the next phase starts with an empty list.
void releaseStored(g3_enroll_environment *env)
{
    g3_free_enroll_list(env);
    env->image_count = 0;
    env->spare_count = 0;
}

// Stored image i of the environment as a feature set, through the session's
// extractor on a copy. 0, kNoMemory or kExtractFailed (then *out null).
int32_t extractStored(const g3_enroll_environment *env, int32_t i, g3_features **out, const char *copyFail,
                      bool firstPhase)
{
    *out = nullptr;
    const int32_t w = env->image_width;
    const int32_t h = env->image_height;
    uint8_t **copy = G3AllocByteImage(w, h);
    if (copy == nullptr) {
        G3_LOG(6, "%s", copyFail);
        return kNoMemory;
    }
    memcpy(copy[0], env->images[i][0], static_cast<size_t>(w) * static_cast<size_t>(h));
    const int32_t rc = g3_session_extract(copy, w, h, out, g_opt);
    G3FreeImage(copy);
    // Any extraction failure frees the partial set and reports kExtractFailed, whatever the
    // extractor's own code. A success that yields no set counts as kNoMemory.
    if (rc != 0) {
        if (firstPhase) {
            G3_LOG(6, "997303==>%d", rc);
        } else {
            G3_LOG(6, "997406==>%d", rc);
        }
        g3_free_features(*out);
        *out = nullptr;
        return kExtractFailed;
    }
    return *out != nullptr ? 0 : kNoMemory;
}

// The capture reduced to quick-match features: resampled by about 1.4,
// normalised, pre-filtered. 0, kNoMemory or the normalisation's code.
int32_t quickFeatures(const uint8_t *image, int32_t w, int32_t h, qm_features *out)
{
    // A 100 by 120 capture becomes 140 by 168 before normalisation.
    const int32_t nw = scaled(w);
    const int32_t nh = scaled(h);
    uint8_t **img = resample_image(image, w, h, nw, nh);
    if (img == nullptr) {
        return kNoMemory;
    }
    int32_t rc =
        moving_normalize(img, nw, nh, g_opt->norm_smooth, g_opt->norm_var_window, g_opt->norm_var_param);
    if (rc != 0) {
        G3FreeImage(img);
        return rc;
    }
    qm_option *opt = qm_alloc_option();
    // qm_extract reads one flat block, so nw * nh bytes from img[0] are copied into it.
    uint8_t *copy = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(nw) * static_cast<uint64_t>(nh)));
    if (opt == nullptr || copy == nullptr) {
        qm_free_option(opt);
        KSFree(copy);
        G3FreeImage(img);
        return kNoMemory;
    }
    memcpy(copy, img[0], static_cast<size_t>(nw) * static_cast<size_t>(nh));
    opt->prefilter = 1;
    qm_extract(copy, nw, nh, out, opt);
    KSFree(copy);
    qm_free_option(opt);
    G3FreeImage(img);
    return 0;
}

} // namespace

extern "C" {

int32_t swipe_phase_advance(const g3_swipe_param *p, int32_t base, int32_t count, int32_t travel,
                            int32_t redundancy, int32_t *code)
{
    // The short-phase code is set before the branch below. A short phase therefore never takes the
    // redundancy-scaled branch.
    if (count >= 2 && count <= p->short_phase_limit) {
        *code = G3_SWIPE_SHORT_PHASE;
    }
    // A span that is not positive counts no travel.
    const int32_t share = p->progress_span > 0 ? travel * 34 / p->progress_span : 0;
    int32_t progress = base;
    // Worked example: span 100 and travel 50 give a share of 17. A single capture adds 4
    // regardless. With code 3004 and redundancy 40, the phase adds 17 * 60 / 100 = 10.
    if (count == 1) {
        progress += 4;
    } else if (*code == G3_SWIPE_LITTLE_ADDED) {
        progress += share * (100 - redundancy) / 100;
    } else {
        progress += share;
    }
    // Any total above 99 is reported as 100 with code 2, which the entry point takes as enrolment
    // finished.
    if (progress > 99) {
        progress = 100;
        *code = 2;
    }
    return progress;
}

void calculate_offset(g3_enroll_context *ctx)
{
    const g3_swipe_param *p = paramsOf(ctx);
    g3_swipe_progress *s = progressOf(ctx);
    if (s->qm_score < p->qm_score_limit) {
        // A poor match: the finger moved far.
        s->travel_y += 5;
        s->travel_x += 5;
        s->offset_y = 12;
        return;
    }
    // A good match counts the vertical offset fully and a quarter of the horizontal one. offset_y
    // becomes half the horizontal offset when that dominates: offsets 20 and 6 add 6 and 5 to
    // travel and set offset_y to 10.
    const int32_t ax = abs(s->offset_x);
    const int32_t ay = abs(s->offset_y);
    s->travel_y += ay;
    s->travel_x += ax >> 2;
    s->offset_y = ay < ax ? ax >> 1 : ay;
}

void reset_swipe_phase_data(g3_enroll_context *ctx)
{
    g3_swipe_progress *s = progressOf(ctx);
    // Only the per-phase counters and the last quick features are cleared. base_progress, progress
    // and total_count carry over to the next phase.
    s->phase_count = 0;
    s->travel_x = 0;
    s->travel_y = 0;
    KSFree(ctx->environment->swipe_state);
    ctx->environment->swipe_state = nullptr;
}

int32_t swipe_phase_append_image(g3_enroll_context *ctx, const uint8_t *image, int32_t w, int32_t h)
{
    g3_enroll_environment *env = ctx->environment;
    // A full list keeps nothing. Each appended image's size is recorded, and swipe_phase keeps all
    // of one phase's images the same size.
    if (env->image_count >= env->capacity) {
        return G3_SWIPE_NOT_KEPT;
    }
    uint8_t **copy = g3_clone_image(image, w, h);
    if (copy == nullptr) {
        return kNoMemory;
    }
    env->image_width = w;
    env->image_height = h;
    env->images[env->image_count++] = copy;
    return 0;
}

int32_t swipe_phase_enroll_image(g3_enroll_context *ctx, int32_t w, int32_t h, int32_t *engine_out)
{
    (void)w;
    (void)h;
    g3_enroll_environment *env = ctx->environment;
    if (env->image_count <= 0) {
        return G3_SWIPE_ENROLLED;
    }
    int32_t local = 0;
    int32_t *out = engine_out != nullptr ? engine_out : &local;
    for (int32_t i = 0; i < env->image_count; ++i) {
        g3_features *f = nullptr;
        int32_t rc = extractStored(env, i, &f, "997302==>", true);
        if (rc != 0) {
            if (rc == kNoMemory) {
                G3_LOG(6, "997304==>");
            }
            return rc;
        }
        if (f->count < kMinFeatures) {
            G3_LOG(3, "997305==>bad image");
            g3_free_features(f);
            continue;
        }
        // A non-zero duplicate check ends the phase with that code.
        rc = duplicate_check(ctx->db_check, i, f);
        if (rc != 0) {
            g3_free_features(f);
            return rc;
        }
        // Prediction is switched off only for the add and restored afterwards, so the global
        // option is unchanged on return. The add's own code is only logged.
        const int32_t saved = g_opt->predict_mode;
        g_opt->predict_mode = 0;
        rc = g3_enroll_add_feature(f, env, out, g_opt);
        g_opt->predict_mode = saved;
        G3_LOG(3, "997306==>%d", rc);
        g3_free_features(f);
    }
    return G3_SWIPE_ENROLLED;
}

int32_t swipe_phase_enroll_image_v2(g3_enroll_context *ctx, int32_t w, int32_t h, int32_t *redundancy)
{
    g3_enroll_environment *env = ctx->environment;
    *redundancy = 0;
    // With no template yet, this is the first phase: images are added one by one and redundancy
    // stays 0.
    if (env->result == nullptr) {
        int32_t engine = 0;
        return swipe_phase_enroll_image(ctx, w, h, &engine);
    }
    g3_enroll_feature *fresh = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
    if (fresh == nullptr) {
        G3_LOG(6, "997403==>");
        return kNoMemory;
    }
    for (int32_t i = 0; i < env->image_count; ++i) {
        g3_features *f = nullptr;
        int32_t rc = extractStored(env, i, &f, "997405==>", false);
        // A failed extraction skips the checks and falls through to the release below with its
        // code. Only a successful but sparse set is skipped.
        if (rc == 0 && f->count < kMinFeatures) {
            G3_LOG(3, "997408==>bad image");
            g3_free_features(f);
            continue;
        }
        if (rc == 0) {
            rc = duplicate_check(ctx->db_check, i, f);
        }
        // Each accepted set is appended to the phase's own template and fused there, so the
        // comparison below sees this phase as a whole.
        if (rc == 0 && (g3_append_feature_plus(&fresh, f) < 0 || g3_enroll_fusion_v2(fresh, g_opt) != 0)) {
            rc = kOutOfMemory;
        }
        g3_free_features(f);
        if (rc != 0) {
            g3_free_enroll_feature(fresh);
            return rc;
        }
    }
    // A phase with no usable capture has nothing to measure: redundancy 0.
    if (fresh->count > 0) {
        const int32_t saved = g_opt->predict_mode;
        g_opt->predict_mode = 0;
        *redundancy = compare_enroll_redundant(env->result, fresh, nullptr, g_opt, nullptr, nullptr);
        g_opt->predict_mode = saved;
    }
    for (int32_t i = 0; i < fresh->count; ++i) {
        if (g3_append_feature_plus(&env->result, fresh->sets[i]) < 0) {
            G3_LOG(6, "997413==>");
            g3_free_enroll_feature(fresh);
            return kOutOfMemory;
        }
        if (g3_enroll_fusion_v2(env->result, g_opt) != 0) {
            G3_LOG(6, "997412==>");
            g3_free_enroll_feature(fresh);
            return kOutOfMemory;
        }
    }
    g3_free_enroll_feature(fresh);
    // A redundancy of 20 or more means the phase added little, giving code 3004.
    return *redundancy > 19 ? G3_SWIPE_LITTLE_ADDED : G3_SWIPE_ENROLLED;
}

int32_t swipe_phase(const uint8_t *image, int32_t w, int32_t h, g3_enroll_context *ctx)
{
    const g3_swipe_param *p = paramsOf(ctx);
    g3_swipe_progress *s = progressOf(ctx);
    g3_enroll_environment *env = ctx->environment;
    // A non-null image is a capture while the finger is down. A null image marks finger-off, which
    // closes the phase.
    if (image != nullptr) {
        // A full phase, or a full image list, keeps nothing more; a capture
        // of another size than the phase's stored ones is not kept either.
        if (s->phase_count >= p->phase_capacity || env->image_count >= env->capacity ||
            (env->image_count > 0 && (w != env->image_width || h != env->image_height))) {
            return G3_SWIPE_NOT_KEPT;
        }
        // This is checked after the capacity test, so a non-positive size on a full phase reports
        // 3002 rather than kNull.
        if (w <= 0 || h <= 0) {
            return kNull;
        }
        qm_features *cur = static_cast<qm_features *>(KSCAlloc(1, sizeof(qm_features)));
        if (cur == nullptr) {
            return kNoMemory;
        }
        int32_t rc = quickFeatures(image, w, h, cur);
        if (rc != 0) {
            KSFree(cur);
            return rc;
        }
        // swipe_state holds the quick features of the phase's last kept capture and is freed when
        // the phase is reset.
        qm_features *last = reinterpret_cast<qm_features *>(env->swipe_state);
        if (last != nullptr) {
            qm_match_detail detail{};
            s->qm_score = g3_swipe_qm_match(cur, last, &detail, nullptr);
            s->offset_x = detail.dx;
            s->offset_y = detail.dy;
            // A capture that matches the last one above the score limit, with both offsets within
            // offset_limit, adds nothing and is dropped. A score equal to the limit is kept.
            if (s->qm_score > p->qm_score_limit && abs(s->offset_y) <= p->offset_limit &&
                abs(s->offset_x) <= p->offset_limit) {
                G3_LOG(3, "997706==>non add");
                KSFree(cur);
                return G3_SWIPE_NOT_KEPT;
            }
            rc = swipe_phase_append_image(ctx, image, w, h);
            if (rc != 0) {
                KSFree(cur);
                return rc;
            }
            // The new capture's features replace the last ones inside the existing block, and the
            // current struct is released.
            qm_copy_features(last, cur);
            KSFree(cur);
            s->phase_count += 1;
            calculate_offset(ctx);
            return G3_SWIPE_KEPT;
        }
        // First kept capture of the phase: its features become the last
        // ones; without room for them the capture is not kept.
        rc = swipe_phase_append_image(ctx, image, w, h);
        if (rc != 0) {
            KSFree(cur);
            return rc;
        }
        env->swipe_state = reinterpret_cast<uint8_t *>(cur);
        s->phase_count += 1;
        return G3_SWIPE_KEPT;
    }

    G3_LOG(3, "997709==>finger off");
    int32_t travel = abs(s->travel_x) > abs(s->travel_y) ? abs(s->travel_x) : abs(s->travel_y);
    if (travel > p->progress_span) {
        travel = p->progress_span;
    }
    int32_t r = swipe_phase_enroll_image_v2(ctx, w, h, &s->redundancy);
    // On failure only the stored images are released; the phase counters and base_progress stay as
    // they were.
    if (r < 0) {
        releaseStored(env);
        return r;
    }
    const int32_t c = s->phase_count;
    // r goes in as the phase's code and may come back as 3005 or 2.
    const int32_t progress = swipe_phase_advance(p, s->base_progress, c, travel, s->redundancy, &r);
    G3_LOG(3, "997712==>%d %d %d", c, travel, s->redundancy);
    s->progress = progress;
    s->total_count += c;
    s->base_progress = progress;
    // Closing the phase clears the counters and the last quick features and frees the stored
    // images, ready for the next finger-down.
    reset_swipe_phase_data(ctx);
    releaseStored(env);
    G3_LOG(3, "997713==>%d %d %d", r, progress, s->total_count);
    return r;
}

int32_t g3api_swipe_touch_enroll(const uint8_t *image, int32_t w, int32_t h, g3_enroll_context *ctx)
{
    G3_LOG(3, "997901==>%d %d", w, h);
    if (ctx == nullptr) {
        return kNull;
    }
    // Captures are taken only while the algorithm is in the enrolling state. Code 2 moves it to
    // the enrolled state.
    if (g_g3_algo_api_state != G3_STATE_ENROLLING) {
        return kWrongState;
    }
    // The context must begin with the two expected magic bytes.
    if (ctx->magic[0] != 'R' || ctx->magic[1] != 'D') {
        return kBadMagic;
    }
    const int32_t r = swipe_phase(image, w, h, ctx);
    if (r == 2) {
        G3_LOG(3, "997904==>");
        g_g3_algo_api_state = G3_STATE_ENROLLED;
    }
    G3_LOG(3, "9979FF==>%d", r);
    return r;
}

int32_t swipe_touch_enroll(const uint8_t *image, int32_t w, int32_t h, g3_enroll_context *ctx)
{
    return g3api_swipe_touch_enroll(image, w, h, ctx);
}

int32_t g3_compare_enroll(const g3_enroll_feature *a, g3_enroll_feature *b, g3_match_detail_list *list,
                          const g3_option *opt, int32_t *score, int32_t mode)
{
    // An empty or null template scores nothing and returns 0 with *score untouched.
    if (a == nullptr || b == nullptr || a->count <= 0 || b->count <= 0) {
        return 0;
    }
    int32_t local = 0;
    int32_t *total = score != nullptr ? score : &local;
    // A non-zero mode sorts b in place and matches only its first set, writing *score only when
    // that match reaches the threshold. Mode 0 adds every set's score that reaches it onto the
    // caller's *score.
    if (mode != 0) {
        sort_enroll_features(b);
        int32_t s = 0;
        const int32_t rc = g3_match_enroll_quick(a, b->sets[0], list, opt, &s);
        if (rc != 0) {
            return rc;
        }
        if (s >= opt->match_threshold) {
            *total = s;
        }
        return 0;
    }
    for (int32_t i = 0; i < b->count; ++i) {
        int32_t s = 0;
        const int32_t rc = g3_match_enroll_quick(a, b->sets[i], list, opt, &s);
        if (rc != 0) {
            return rc;
        }
        if (s >= opt->match_threshold) {
            *total += s;
        }
    }
    return 0;
}

int32_t compare_enroll_redundant(const g3_enroll_feature *a, g3_enroll_feature *b, g3_match_detail_list *list,
                                 const g3_option *opt, int32_t *score_out, int32_t *count_out)
{
    int32_t s = 0;
    g3_compare_enroll(a, b, list, opt, &s, 1);
    // n is the entry count of b's first set, the same set the mode-1 comparison matched after
    // sorting. With no first set, or an empty one, redundancy is 0.
    const int32_t n = b != nullptr && b->count > 0 && b->sets[0] != nullptr ? b->sets[0]->count : 0;
    if (count_out != nullptr) {
        *count_out = n;
    }
    if (score_out != nullptr) {
        *score_out = s;
    }
    if (n < 1) {
        return 0;
    }
    // Score per entry, lowered for large sets. For example, s 20000 over n 2500 is 8, less 2,
    // giving 6. From 6000 entries up the cut is 5, and a ratio below 5 is not cut.
    int32_t r = s / n;
    if (n >= 1001 && r >= 5) {
        r -= n < 6000 ? n / 1000 : 5;
    }
    return r;
}

int32_t g3api_algo_enroll_duplicate_check(const uint8_t *a, const uint8_t *b, int32_t length_a,
                                          int32_t length_b, const int32_t *threshold)
{
    G3_LOG(3, "991401==>");
    // Only the upper bound of each length is checked here; the unpack reports other bad input with
    // its own code.
    if (a == nullptr || b == nullptr || length_a > G3_PACKED_TEMPLATE_LIMIT ||
        length_b > G3_PACKED_TEMPLATE_LIMIT) {
        G3_LOG(6, "991402==>%d,%d", length_a, length_b);
        return kNull;
    }
    if (g_opt == nullptr) {
        return kWrongState;
    }
    // Without an explicit threshold, the first learning-policy value is the limit.
    const int32_t limit = threshold != nullptr ? *threshold : g_learning_policy[0];
    g3_enroll_feature *ta = nullptr;
    g3_enroll_feature *tb = nullptr;
    int32_t rc = g3_unpack_enroll_template(&ta, a, length_a, nullptr);
    if (rc != 0) {
        G3_LOG(6, "991403==>Fail %d", rc);
        g3_free_enroll_feature(ta);
        return rc;
    }
    rc = g3_unpack_enroll_template(&tb, b, length_b, nullptr);
    if (rc != 0) {
        G3_LOG(6, "991404==>Fail %d", rc);
        g3_free_enroll_feature(ta);
        g3_free_enroll_feature(tb);
        return rc;
    }
    int32_t score = 0;
    rc = g3_compare_enroll(ta, tb, nullptr, g_opt, &score, 0);
    g3_free_enroll_feature(ta);
    g3_free_enroll_feature(tb);
    if (rc != 0) {
        G3_LOG(6, "991405==>Fail %d", rc);
        return kOutOfMemory;
    }
    // In mode 0 the score is summed over all of b's sets, so a sum reaching the limit is reported
    // as the same finger (101).
    const int32_t r = score >= limit ? 101 : 104;
    G3_LOG(3, "9914FF==>%d", r);
    return r;
}

int32_t enroll_duplicate_check(const uint8_t *a, const uint8_t *b, int32_t length_a, int32_t length_b,
                               const int32_t *threshold)
{
    return g3api_algo_enroll_duplicate_check(a, b, length_a, length_b, threshold);
}

int32_t algo_enroll_duplicate_check(const uint8_t *a, const uint8_t *b, int32_t length_a, int32_t length_b,
                                    const int32_t *threshold)
{
    return g3api_algo_enroll_duplicate_check(a, b, length_a, length_b, threshold);
}
}
