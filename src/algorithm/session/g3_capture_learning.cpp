// Learning from raw captures: a burst of captures learned into a packed
// template (directly, or folded into one base set first), one more capture
// added to a running enrolment, and the choice of captures worth trying in a
// burst.
#include "g3_learning_api.h"

#include "KernelSysLib.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "g3_session.h"
#include "g3_template.h"
#include "qm_lib.h"

#include <stdlib.h>
#include <string.h>

#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

// Negative codes at -1000 and below are the failures the burst and enrolment calls return; kNoBase
// is returned when no image of a burst yields features.
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kNoBase = -1001;
constexpr int32_t kNull = -1007;
constexpr int32_t kNoWorkingMemory = -1009;
constexpr int32_t kBadContext = -1010;
constexpr int32_t kExtractFailed = -1019;
// A capture with fewer features than this is turned away by g3api_enroll_learning as a bad image
// before any matching.
constexpr int32_t kMinFeatures = 11;
constexpr int32_t kBadImage = -1;
// g3api_enroll_learning returns this after a usable capture, whether or not the capture was added
// to the environment.
constexpr int32_t kProcessed = 1;
// g3api_find_try_index returns this when flags were produced, and also for an empty burst, where
// flags is left untouched.
constexpr int32_t kTried = 101;
constexpr int32_t kTooMany = 104;
// Bursts longer than this are refused by g3api_find_try_index with kTooMany.
constexpr int32_t kMaxTryImages = 35;
// A neighbouring pair scoring below this ends a run in g3api_find_try_index.
constexpr int32_t kMinRunScore = 80;

// One burst operation's hold on the process: predict_mode 1 while it runs,
// the unpacked template and the work image, all given back on every way out.
class Burst
{
public:
    // Callers must check g_opt before constructing a Burst. The mode in force is saved and
    // predict_mode is held at 1 until the destructor puts the saved value back.
    Burst() : savedMode_(g_opt->predict_mode) { g_opt->predict_mode = 1; }
    // Runs on every return path of the API functions, so their early returns need no cleanup. It
    // frees whatever tmpl_ points to at that moment, including a template replaced through tmpl().
    ~Burst()
    {
        g_opt->predict_mode = savedMode_;
        g3_free_enroll_feature(tmpl_);
        G3FreeImage(work_);
    }
    Burst(const Burst &) = delete;
    Burst &operator=(const Burst &) = delete;

    // Steps shared by both burst operations: unpack, then the work image.
    int32_t open(const uint8_t *buffer, int32_t size, int32_t w, int32_t h)
    {
        // The unpacker fills easy_, and packInto hands that same flag back to the packer.
        const int32_t rc = g3_unpack_enroll_template(&tmpl_, buffer, size, &easy_);
        if (rc != 0) {
            G3_LOG(6, "993102==>Fail %d", rc);
            return rc;
        }
        w_ = w;
        h_ = h;
        // A zero or negative width or height gives no work image, so open reports kOutOfMemory.
        work_ = w > 0 && h > 0 ? G3AllocByteImage(w, h) : nullptr;
        return work_ != nullptr ? 0 : kOutOfMemory;
    }
    // Extracts image k of the burst; 0 and *out, or the extractor's failure.
    int32_t extract(const uint8_t *images, int32_t k, g3_features **out)
    {
        // The burst holds its captures back to back, each w*h bytes, so image k starts at byte
        // k*w*h. For example, the second 100x50 image starts at byte 5000.
        const size_t n = static_cast<size_t>(w_) * static_cast<size_t>(h_);
        // Each capture is copied into the Burst's own work image before extraction. The caller
        // keeps k below the burst's image count.
        memcpy(work_[0], images + static_cast<size_t>(k) * n, n);
        *out = nullptr;
        const int32_t rc = g3_session_extract(work_, w_, h_, out, g_opt);
        // Partial features are freed on failure. A zero code that comes with no features is
        // reported as kExtractFailed, so a 0 return always means *out is set.
        if (rc != 0 || *out == nullptr) {
            g3_free_features(*out);
            *out = nullptr;
            return rc != 0 ? rc : kExtractFailed;
        }
        return 0;
    }
    // Quick comparison of f with the template; learns on a match when asked.
    // The comparison's code, *total its total.
    int32_t compare(const g3_features *f, bool learn, int32_t *total, int32_t *learned)
    {
        // The list gets one detail slot per template set.
        g3_match_detail_list *list = g3_alloc_match_detail_list(tmpl_->count);
        if (list == nullptr) {
            return kNoWorkingMemory;
        }
        int32_t rc = g3_match_enroll_quick(tmpl_, f, list, g_opt, total);
        // Learning happens only after a successful comparison whose total reaches match_threshold.
        // Otherwise *learned keeps the value the caller set.
        if (rc == 0 && learn && *total >= g_opt->match_threshold) {
            *learned = g3_learning(tmpl_, list, g_opt);
        }
        g3_free_match_detail_list(list);
        return rc;
    }
    int32_t packInto(uint8_t *buffer, int32_t *size)
    {
        uint8_t *packed = nullptr;
        int32_t length = 0;
        // On success the packed bytes overwrite the caller's template buffer and *size becomes
        // their length. On failure both are left as they were.
        const int32_t rc = g3_pack_enroll_template(tmpl_, &packed, &length, &easy_);
        if (rc != 0) {
            G3_LOG(6, "993104==>Fail %d", rc);
        } else {
            memcpy(buffer, packed, static_cast<size_t>(length));
            *size = length;
        }
        // The packed copy is released on both paths.
        KSFree(packed);
        return rc;
    }
    // Returns a reference to the pointer, so g3_append_feature can replace the template in place
    // and the destructor frees the new one.
    g3_enroll_feature *&tmpl() { return tmpl_; }

private:
    int32_t savedMode_;
    g3_enroll_feature *tmpl_ = nullptr;
    uint8_t **work_ = nullptr;
    // The form flag read by the unpacker and passed back when the template is packed.
    uint8_t easy_ = 0;
    int32_t w_ = 0;
    int32_t h_ = 0;
};

// Folds the burst from image `from` on into B. 0, or the code that ends the
// call.
int32_t fold(Burst &burst, const uint8_t *images, int32_t from, int32_t n, g3_features **B)
{
    // Each capture takes one of four paths. If it matches B at match_threshold or above, it is
    // merged into B. If it matches the template instead, the template learns from it. If it
    // matches neither, it is appended as a new set while there is room. Otherwise it is dropped.
    for (int32_t k = from; k < n; ++k) {
        g3_features *F = nullptr;
        int32_t rc = burst.extract(images, k, &F);
        if (rc != 0) {
            G3_LOG(6, "993103==>Fail %d", rc);
            // An extraction failure anywhere in the fold ends the call with kOutOfMemory, whatever
            // code the extractor gave.
            return kOutOfMemory;
        }
        g3_match_detail d{};
        int32_t score = 0;
        rc = g3_match(*B, F, g_opt, &d, &score);
        if (rc != 0) {
            G3_LOG(6, "993105==>Fail %d", rc);
        } else if (score >= g_opt->match_threshold) {
            // A merge result below -999 counts as running out of memory.
            if (union_feature(B, F, &d, 1, g_opt) < -999) {
                G3_LOG(6, "993106==>Fail %d", rc);
                rc = kOutOfMemory;
            }
        } else {
            int32_t total = 0;
            // Starts at -1 so that a nonzero learning result can be told apart. A learning result
            // other than 0 is only logged, and the fold goes on.
            int32_t learned = -1;
            rc = burst.compare(F, true, &total, &learned);
            if (rc != 0) {
                G3_LOG(6, "993107==>Fail %d", rc);
            } else if (total >= g_opt->match_threshold) {
                if (learned != 0) {
                    G3_LOG(6, "993109==>Fail %d", learned);
                }
            } else if (burst.tmpl()->count < G3_MAX_ENROLL_SETS) {
                if (g3_append_feature(&burst.tmpl(), F) < -999) {
                    G3_LOG(6, "993110==>Fail");
                    rc = kOutOfMemory;
                } else if ((rc = g3_keep_feature_size(burst.tmpl(), g_opt)) != 0) {
                    G3_LOG(6, "993111==>Fail %d", rc);
                }
            }
        }
        // The detail and the capture's features are freed on every pass, before rc decides whether
        // to stop.
        g3_free_match_detail(&d);
        g3_free_features(F);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

} // namespace

extern "C" {

// Extracts each capture of the burst and lets the template learn from those that match it.
// Captures that fail to extract are skipped. The template is then packed back into the same
// buffer.
int32_t g3api_try_match_learning(const uint8_t *images, int32_t w, int32_t h, int32_t n, uint8_t *tmpl,
                                 int32_t *size)
{
    G3_LOG(3, "993101==>%d %d %d", w, h, n);
    if (images == nullptr || tmpl == nullptr || size == nullptr) {
        return kNull;
    }
    if (g_opt == nullptr) {
        // -1022 is returned when no option block has been set up.
        return -1022;
    }
    Burst burst;
    // On entry *size is the length of the packed template in tmpl. On success it is replaced by
    // the repacked length.
    int32_t rc = burst.open(tmpl, *size, w, h);
    if (rc != 0) {
        return rc;
    }
    for (int32_t k = 0; k < n; ++k) {
        g3_features *f = nullptr;
        if (burst.extract(images, k, &f) != 0) {
            continue;
        }
        int32_t total = 0;
        int32_t learned = 0;
        rc = burst.compare(f, true, &total, &learned);
        g3_free_features(f);
        // A comparison error ends the call before packing, so the caller's template buffer is left
        // unchanged.
        if (rc != 0) {
            return rc;
        }
    }
    rc = burst.packInto(tmpl, size);
    if (rc == 0) {
        G3_LOG(3, "9931FF==>");
    }
    return rc;
}

// Folds a burst into one base feature set B, built from its first extractable image. The template
// learns from B, B is appended as a set while there is room, and the template is repacked in
// place.
int32_t g3api_append_image_into_template(const uint8_t *images, int32_t w, int32_t h, int32_t n,
                                         uint8_t *tmpl, int32_t *size)
{
    G3_LOG(3, "993101==>%d %d %d", w, h, n);
    if (images == nullptr || tmpl == nullptr || size == nullptr) {
        return kNull;
    }
    if (g_opt == nullptr) {
        return -1022;
    }
    Burst burst;
    int32_t rc = burst.open(tmpl, *size, w, h);
    if (rc != 0) {
        return rc;
    }
    g3_features *B = nullptr;
    int32_t base = 0;
    // The base is the first image that extracts. If none does, B stays null and the call returns
    // kNoBase.
    while (base < n && burst.extract(images, base, &B) != 0) {
        ++base;
    }
    if (B == nullptr) {
        G3_LOG(6, "993103x1==>Fail");
        return kNoBase;
    }
    // The fold starts at the base image itself: B meets its own second
    // extraction first.
    rc = fold(burst, images, base, n, &B);
    if (rc == 0) {
        int32_t total = 0;
        int32_t learned = 0;
        rc = burst.compare(B, true, &total, &learned);
        // Comparison codes below -999 are reduced to kNoWorkingMemory or kOutOfMemory.
        if (rc < -999) {
            rc = rc == kNoWorkingMemory ? kNoWorkingMemory : kOutOfMemory;
        } else if (rc == 0 && total >= g_opt->match_threshold) {
            // When B matched, a nonzero learning result becomes the call's code.
            rc = learned;
        }
        if (rc != 0) {
            G3_LOG(6, "993108==>Fail %d", rc);
        }
    }
    // The base set joins as one more set while the template has room.
    if (rc == 0 && burst.tmpl()->count < G3_MAX_ENROLL_SETS) {
        // With the template full, B is not appended, but the template is still packed.
        rc = g3_append_feature(&burst.tmpl(), B);
    }
    g3_free_features(B);
    if (rc == 0) {
        rc = burst.packInto(tmpl, size);
    }
    if (rc == 0) {
        G3_LOG(3, "9931FF==>");
    }
    return rc;
}

// Extracts one capture and, once the environment has a result template, matches the capture
// against a clone of that template. The capture is added to the environment only when its overlap
// is above 0 and below redundancy_threshold. *overlap is written only by g3_enroll_add_feature.
int32_t g3api_enroll_learning(const uint8_t *image, int32_t w, int32_t h, g3_enroll_context *ctx,
                              int32_t *progress, int32_t *overlap)
{
    G3_LOG(3, "997001==>");
    if (image == nullptr || ctx == nullptr || progress == nullptr || overlap == nullptr) {
        return kNull;
    }
    // The context must carry the magic bytes 'R','D' and an environment, and the option block must
    // exist.
    if (ctx->magic[0] != 'R' || ctx->magic[1] != 'D' || ctx->environment == nullptr || g_opt == nullptr) {
        return kBadContext;
    }
    uint8_t **copy = w > 0 && h > 0 ? G3AllocByteImage(w, h) : nullptr;
    if (copy == nullptr) {
        return kOutOfMemory;
    }
    // The capture is copied into an image of its own, w*h bytes, before extraction, and that copy
    // is freed right after.
    memcpy(copy[0], image, static_cast<size_t>(w) * static_cast<size_t>(h));
    g3_features *f = nullptr;
    const int32_t er = g3_session_extract(copy, w, h, &f, g_opt);
    G3FreeImage(copy);
    if (er != 0 || f == nullptr) {
        G3_LOG(6, "997002==>Fail");
        g3_free_features(f);
        return kExtractFailed;
    }
    if (f->count < kMinFeatures) {
        G3_LOG(3, "997004==>bad image");
        *progress = g_last_percentage;
        g3_free_features(f);
        return kBadImage;
    }
    g3_enroll_environment *env = ctx->environment;
    // Before the first result template exists there is nothing to overlap:
    // the capture is left out.
    int32_t rc = 0;
    if (env->result != nullptr) {
        // The matcher is given a clone, so env->result itself is never passed to it. A failed
        // clone also leaves list null and gives kNoWorkingMemory.
        g3_enroll_feature *clone = g3_clone_enroll_feature(env->result);
        g3_match_detail_list *list = clone != nullptr ? g3_alloc_match_detail_list(clone->count) : nullptr;
        if (list == nullptr) {
            rc = kNoWorkingMemory;
        } else {
            int32_t score = 0;
            const int32_t mr = g3_match_enroll(clone, f, list, g_opt, &score);
            G3_LOG(3, "997005==>%d %d %d", mr, score, list->overlap);
            // A capture that does not overlap the template at all is skipped, and so is one whose
            // overlap reaches redundancy_threshold.
            if (mr == 0 && list->overlap > 0 && list->overlap < g_opt->redundancy_threshold) {
                const int32_t saved = g_opt->predict_mode;
                // predict_mode is set to 0 only around the add, then restored.
                g_opt->predict_mode = 0;
                const int32_t ar = g3_enroll_add_feature(f, env, overlap, g_opt);
                g_opt->predict_mode = saved;
                // The add's result is only logged and does not change the return code.
                G3_LOG(3, "997006==>%d", ar);
            }
        }
        g3_free_match_detail_list(list);
        g3_free_enroll_feature(clone);
    }
    g3_free_features(f);
    if (rc != 0) {
        return rc;
    }
    G3_LOG(3, "9970FF==>");
    return kProcessed;
}

// Sets flags[i] to 1 for the captures worth trying. Neighbouring captures are grouped into runs in
// which each step is well matched and shifts little, and in each run the capture with the highest
// percent is flagged.
int32_t g3api_find_try_index(const uint8_t *images, int32_t w, int32_t h, int32_t n, uint8_t *flags)
{
    G3_LOG(3, "993201==>%d", n);
    if (images == nullptr || flags == nullptr) {
        return kNull;
    }
    // More than kMaxTryImages images is refused before any flag is written.
    if (n > kMaxTryImages) {
        G3_LOG(6, "993200==>%d", n);
        return kTooMany;
    }
    if (n == 1) {
        // A single capture is always flagged.
        flags[0] = 1;
        return kTried;
    }
    if (n < 1) {
        return kTried;
    }
    qm_option *opt = qm_alloc_option();
    if (opt == nullptr) {
        return kOutOfMemory;
    }
    opt->coverage_switch = 1;
    opt->prefilter = 1;
    // Zero or negative dimensions give no work buffer, and the call returns kOutOfMemory.
    const size_t pixels = w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
    uint8_t *work = pixels > 0 ? static_cast<uint8_t *>(KSAlloc(pixels)) : nullptr;
    // A zeroed array of one feature record per capture.
    qm_features *feats = static_cast<qm_features *>(KSCAlloc(static_cast<uint64_t>(n), sizeof(qm_features)));
    qm_features *probe = static_cast<qm_features *>(KSAlloc(sizeof(qm_features)));
    if (work == nullptr || feats == nullptr || probe == nullptr) {
        G3_LOG(6, "99320E0==>%d %d", w, h);
        KSFree(work);
        KSFree(feats);
        KSFree(probe);
        qm_free_option(opt);
        return kOutOfMemory;
    }
    for (int32_t i = 0; i < n; ++i) {
        // Captures use the same back-to-back layout as the bursts above, with capture i at byte
        // i*w*h.
        memcpy(work, images + static_cast<size_t>(i) * pixels, pixels);
        qm_extract(work, w, h, &feats[i], opt);
        // All flags are cleared here, so only the run winners end up set.
        flags[i] = 0;
    }
    int32_t candidate = -1;
    int32_t percent = -1;
    int32_t sx = 0;
    int32_t sy = 0;
    // Looks at each pair (i, i+1). candidate holds the highest-percent image of the current run so
    // far, and a tie keeps the earlier image. The last image, n-1, is never a candidate itself.
    for (int32_t i = 0; i + 1 < n; ++i) {
        if (feats[i].percent > percent) {
            candidate = i;
            percent = feats[i].percent;
        }
        qm_match_detail d{};
        // The matcher receives a separate copy of image i+1 as its probe.
        memcpy(probe, &feats[i + 1], sizeof(qm_features));
        const int32_t score = qm_match(&feats[i], probe, &d, opt);
        const int32_t dx = abs(d.dx);
        const int32_t dy = abs(d.dy);
        // A run ends after a pair scoring under 80, a pair shifting more than 5 on both axes, a
        // pair shifting more than 9 on either axis, or the last pair. For example, (6,3)
        // continues, (6,6) ends and (10,0) ends.
        bool end = score < kMinRunScore || (dx > 5 && dy > 5) || dx > 9 || dy > 9 || i == n - 2;
        if (!end) {
            // The drift accumulates across the run. With x shifts of 4, 4 and 3, sx reaches 11 on
            // the third pair, which ends the run. sy is added only while sx stays within 9.
            sx += d.dx;
            end = abs(sx) > 9;
            if (!end) {
                sy += d.dy;
                end = abs(sy) > 9;
            }
        }
        if (end) {
            // candidate is still -1 only when every percent in the run was -1 or lower, and then
            // no flag is set.
            if (candidate >= 0) {
                flags[candidate] = 1;
            }
            // The next run starts at image i+1 with fresh drift and a fresh best percent.
            candidate = -1;
            percent = -1;
            sx = 0;
            sy = 0;
        }
    }
    KSFree(work);
    KSFree(feats);
    KSFree(probe);
    qm_free_option(opt);
    G3_LOG(3, "9932FF==>");
    return kTried;
}

} // extern "C"
