// Verify session: the database of up to five stored templates, extraction of
// a capture into an enveloped probe (with the stacked image), the comparison
// of the probe with the database in match order, learning into the matched
// template and its repacking, and the verify queue.
#include "KernelSysLib.h"
#include "g3_extract.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "g3_session.h"
#include "g3_sys.h"

#include <string.h>

// This file and the cache-learning file both log under this same file name.
#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

constexpr int32_t kNull = -1007;
constexpr int32_t kWrongState = -1022;
constexpr int32_t kTooManyTemplates = -1024;
constexpr int32_t kNoWorkingMemory = -1009;
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kExtractFailed = -1019;
constexpr int32_t kCompressFailed = -1010;
constexpr int32_t kCapacity = -1028;
constexpr int32_t kLength = -1008;
// A positive status rather than an error code: the capture was valid, but no stored template
// reached the match score.
constexpr int32_t kNoMatch = 104;
// queue_match accepts only scores above this, so 400 is the lowest hit. reportNoMatch subtracts
// 400 so that a hit at exactly 400 is reported as match_threshold.
constexpr int32_t kQueueHitScore = 399;

// Restores the identity match order 0, 1, 2, ... for all G3_VERIFY_SLOTS entries, dropping any
// move-to-front history.
void resetOrder()
{
    for (int32_t i = 0; i < G3_VERIFY_SLOTS; ++i) {
        g_match_index_array[i] = i;
    }
}

// True when the first count entries of the match order name every slot
// 0..count-1.
bool orderCoversSlots(int32_t count)
{
    // Quadratic check, which is fine for at most five slots. A count of 0 passes at once. A
    // duplicate fails because it leaves some slot unnamed: with count 3, the order {0, 0, 2} never
    // names slot 1.
    for (int32_t s = 0; s < count; ++s) {
        bool named = false;
        for (int32_t i = 0; i < count; ++i) {
            named = named || g_match_index_array[i] == s;
        }
        if (!named) {
            return false;
        }
    }
    return true;
}

// Log codes of one sealing of a feature set (the probe or the stacked one).
struct SealLogs {
    const char *compress;
    const char *capacity;
    const char *length;
    const char *encrypt;
};
// The two tables differ only in their codes, so the log shows whether the probe or the stacked set
// failed to seal.
const SealLogs kProbeLogs = {"992304==>Fail", "992306=>Fail!", "992307==>Fail", "992308==>Fail"};
const SealLogs kStackLogs = {"992310==>Fail", "992311=>Fail!", "992312==>Fail", "992313==>Fail"};

// The set as a G record in a probe envelope, copied to out when it fits
// capacity. 0 and *size; otherwise *size 0 and -1010, -1028, -1008 or -1009.
int32_t sealFeatures(const g3_features *set, uint8_t *out, int32_t capacity, int32_t *size,
                     const SealLogs &logs)
{
    *size = 0;
    // g3_compress_feature allocates record. It is released by KSFree on both the compress-failure
    // path and the common exit.
    uint8_t *record = nullptr;
    int32_t length = 0;
    if (g3_compress_feature(set, &record, &length, g_opt) != 0) {
        G3_LOG(6, "%s", logs.compress);
        KSFree(record);
        return kCompressFailed;
    }
    int32_t rc = 0;
    // The 64-bit sum keeps a length near INT32_MAX from wrapping past the capacity test. Capacity
    // is tested first, so a record that is both too long and too large reports -1028.
    if (static_cast<int64_t>(length) + G3_ENVELOPE_OVERHEAD > capacity) {
        G3_LOG(6, "%s", logs.capacity);
        rc = kCapacity;
    } else if (length < 1 || length > G3_PROBE_BUFFER_SIZE) {
        G3_LOG(6, "%s", logs.length);
        rc = kLength;
    } else if (g3api_encrypt_feature(record, &length, G3_PROBE_KEY_SELECTOR) != 0) {
        G3_LOG(6, "%s", logs.encrypt);
        // An encryption failure is reported with the working-memory code -1009, not a code of its
        // own.
        rc = kNoWorkingMemory;
    } else {
        memcpy(out, record, static_cast<size_t>(length));
        *size = length;
    }
    KSFree(record);
    return rc;
}

// A byte image block holding a copy of width x height bytes, or null.
uint8_t **copyImage(const uint8_t *pixels, int32_t width, int32_t height)
{
    // The single memcpy into copy[0] relies on the block's rows lying contiguously from copy[0].
    uint8_t **copy = G3AllocByteImage(width, height);
    if (copy != nullptr) {
        memcpy(copy[0], pixels, static_cast<size_t>(width) * static_cast<size_t>(height));
    }
    return copy;
}

// Drops only the stacked feature set. The stacked image and its size stay, so a later same-size
// capture can still merge into it.
void releaseStackFeatures()
{
    G3_LOG(3, "995801==>");
    g3_free_features(g_max_img_feat);
    g_max_img_feat = nullptr;
    G3_LOG(3, "9958FF==>");
}

// Full reset: the image, its recorded size and its features. The next capture then starts a new
// stack.
void releaseStack()
{
    G3FreeImage(g_max_img);
    g_max_img = nullptr;
    g_max_img_width = 0;
    g_max_img_height = 0;
    releaseStackFeatures();
}

// Keeps the stacked image up to date with the capture. 0, or -1019.
int32_t updateStack(_extract_info *info)
{
    G3_LOG(3, "9923A01==>%d", info->stack_continue);
    const int32_t w = info->width;
    const int32_t h = info->height;
    // A capture of another size cannot be merged: the stack restarts from it.
    const bool sameSize = g_max_img != nullptr && g_max_img_width == w && g_max_img_height == h;
    // Three cases follow. Continuing with the same size merges and re-extracts. Continuing without
    // any stack only drops stale features, and nothing is stacked. Anything else restarts from
    // this capture without extracting, so g_max_img_feat stays null until a second capture has
    // been merged.
    if (info->stack_continue != 0 && sameSize) {
        uint8_t *stacked = g_max_img[0];
        const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
        for (size_t i = 0; i < n; ++i) {
            // Per-pixel maximum. For example, stacked 120 and new 90 keeps 120, while stacked 60
            // and new 90 becomes 90.
            stacked[i] = stacked[i] > info->image[i] ? stacked[i] : info->image[i];
        }
        // The old features are freed before extraction, so a failed extraction leaves null rather
        // than features of an older stack. The merged pixels are kept either way.
        g3_free_features(g_max_img_feat);
        g_max_img_feat = nullptr;
        if (g3_session_extract(g_max_img, w, h, &g_max_img_feat, g_opt) != 0 || g_max_img_feat == nullptr) {
            g3_free_features(g_max_img_feat);
            g_max_img_feat = nullptr;
            G3_LOG(6, "992309==>Fail");
            return kExtractFailed;
        }
        G3_LOG(3, "9923A02==>%d %d", g_max_img_feat->count, g_max_img_feat->quality);
    } else if (info->stack_continue != 0 && g_max_img == nullptr) {
        releaseStackFeatures();
    } else {
        releaseStack();
        g_max_img = copyImage(info->image, w, h);
        if (g_max_img == nullptr) {
            G3_LOG(6, "992309==>Fail");
            return kExtractFailed;
        }
        g_max_img_width = w;
        g_max_img_height = h;
    }
    // The w×h stacked image is copied out on every successful path, including a fresh restart.
    // stack_image_out must hold w×h bytes.
    if (g_max_img != nullptr && info->stack_image_out != nullptr) {
        memcpy(info->stack_image_out, g_max_img[0], static_cast<size_t>(w) * static_cast<size_t>(h));
    }
    // Only sealed when the caller asked for it and features exist, which requires a merged stack.
    // On failure sealFeatures has already set stack_feature_size to 0, and the stacked image has
    // already been copied out.
    if (info->stack_features_wanted != 0 && g_max_img_feat != nullptr && info->stack_feature_out != nullptr) {
        const int32_t rc = sealFeatures(g_max_img_feat, info->stack_feature_out, info->capacity,
                                        &info->stack_feature_size, kStackLogs);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// What one verify call found, for its outputs.
struct Verdict {
    // True when any template compared during the call learned, not only the one finally matched.
    bool learned = false;
    // Index 0 is the probe pass and index 1 the stacked-image pass. Both stay 0 when a pass is
    // skipped or never scores above 0.
    int32_t best[2] = {0, 0}; // best score of each pass
    // -1 means no queue hit. Otherwise it is the slot whose queue held a set matching the probe.
    int32_t queue_slot = -1;
    int32_t queue_score = 0;
};

void reportNoMatch(_verify_info_ *v, const Verdict &d)
{
    v->updated = d.learned ? 1 : 0;
    v->out_size = 0;
    // On a queue hit the caller sees the queue's slot as both matched_index and queue_index, even
    // though the call returns no match.
    v->matched_index = d.queue_slot;
    v->queue_index = d.queue_slot;
    // A queue hit is rescaled onto the threshold. For example, a queue score of 450 with
    // match_threshold 60 reports 110. Without a hit the best first-pass score is reported.
    v->score = d.queue_slot >= 0 ? d.queue_score + g_opt->match_threshold - 400 : d.best[0];
    v->second_pass_score = d.best[1];
    G3_LOG(3, "992016==>%d %d %d %d %d", v->updated, v->matched_index, v->score, v->queue_index,
           v->second_pass_score);
}

// Packs the learned template of slot into the caller's buffer; any failure,
// including an envelope larger than the buffer, reports no usable match.
void repack(_verify_info_ *v, int32_t slot)
{
    G3_LOG(3, "992017==>%d %d", slot, g_g3_enroll_db.easy_mode[slot]);
    uint8_t *packed = nullptr;
    int32_t size = 0;
    int32_t rc = g3_pack_enroll_template(g_g3_enroll_db.templates[slot], &packed, &size,
                                         &g_g3_enroll_db.easy_mode[slot]);
    // A packed template larger than the caller's template buffer is refused with -1008 before any
    // copy.
    if (rc == 0 && size > G3_TEMPLATE_BUFFER_SIZE) {
        rc = kLength;
    }
    if (rc == 0 && v->out_template == nullptr) {
        rc = kNull;
    }
    // Every output is cleared, so the call looks like no match. The template in g_g3_enroll_db
    // keeps what it learned all the same.
    if (rc != 0) {
        G3_LOG(6, "992018==>%d ,Fail", rc);
        v->out_size = 0;
        v->score = 0;
        v->matched_index = -1;
        v->updated = 0;
    } else {
        memcpy(v->out_template, packed, static_cast<size_t>(size));
        v->out_size = size;
        G3_LOG(3, "992019==>%d", size);
    }
    KSFree(packed);
}

} // namespace

extern "C" {

// Starts with both counters at zero and every slot empty with easy mode 0.
g3_enroll_db g_g3_enroll_db = {0, 0, {nullptr, nullptr, nullptr, nullptr, nullptr}, {0, 0, 0, 0, 0}};
// g3_verify_one_finger learns only while this is above 0.
int32_t g_learning = 2;
// Learning in both verify and g3api_learning requires this to be 1 or 3.
int32_t g_nbl = 1;
// While 0, verify neither adds to nor searches the queues.
uint8_t g_verify_queue_enable = 0;
// The stacked image, its size and its extracted features are kept between calls by updateStack.
// The second verify pass and g3api_learning read the features.
uint8_t **g_max_img = nullptr;
int32_t g_max_img_width = 0;
int32_t g_max_img_height = 0;
g3_features *g_max_img_feat = nullptr;

// ------------------------------------------------------------------ queue

struct g3_verify_queue *alloc_queue_list(void)
{
    // One queue per verify slot, indexed like the template database.
    g3_verify_queue *list =
        static_cast<g3_verify_queue *>(KSCAlloc(G3_VERIFY_SLOTS, sizeof(g3_verify_queue)));
    if (list == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < G3_VERIFY_SLOTS; ++i) {
        // Each queue gets room for G3_QUEUE_DEPTH feature-set pointers, filled from index 0 by
        // add_queue.
        list[i].sets = static_cast<g3_features **>(KSCAlloc(G3_QUEUE_DEPTH, sizeof(g3_features *)));
        if (list[i].sets == nullptr) {
            // The partly built list is released as a whole. clean_queue skips the feature loop of
            // any queue whose sets is null.
            free_queue_list(list);
            return nullptr;
        }
    }
    return list;
}

int32_t clean_queue(struct g3_verify_queue *queue)
{
    // A null queue gives -1028, the same code add_queue uses for an unusable queue.
    if (queue == nullptr) {
        return kCapacity;
    }
    // Frees the stored sets and then the pointer array itself. The queue then has null sets and
    // add_queue refuses it until the list is rebuilt.
    for (int32_t i = 0; queue->sets != nullptr && i < queue->count; ++i) {
        g3_free_features(queue->sets[i]);
    }
    KSFree(queue->sets);
    queue->sets = nullptr;
    queue->count = 0;
    return 0;
}

void free_queue_list(struct g3_verify_queue *list)
{
    if (list == nullptr) {
        return;
    }
    for (int32_t i = 0; i < G3_VERIFY_SLOTS; ++i) {
        clean_queue(&list[i]);
    }
    KSFree(list);
}

int32_t add_queue(struct g3_verify_queue *queue, const g3_features *features)
{
    if (queue == nullptr || features == nullptr || queue->sets == nullptr) {
        return kCapacity;
    }
    // FIFO eviction: the oldest set at index 0 is freed and the rest shift down. For example, a
    // full depth-3 queue A, B, C that takes D becomes B, C, D.
    if (queue->count >= G3_QUEUE_DEPTH) {
        g3_free_features(queue->sets[0]);
        memmove(queue->sets, queue->sets + 1, (G3_QUEUE_DEPTH - 1) * sizeof(g3_features *));
        queue->count = G3_QUEUE_DEPTH - 1;
        queue->sets[queue->count] = nullptr;
    }
    // The queue stores its own clone, so the caller keeps ownership of features.
    g3_features *copy = g3_clone_features(features);
    if (copy == nullptr) {
        // When cloning fails after an eviction, the queue has lost its oldest set and holds one
        // fewer than before.
        return kNoWorkingMemory;
    }
    queue->sets[queue->count++] = copy;
    return 0;
}

int32_t queue_match(const g3_features *probe, int32_t *slot, int32_t *score)
{
    // Missing arguments return 0 and leave *slot untouched. Callers must preset *slot to -1 to
    // tell "no hit" apart.
    if (g_queue_list == nullptr || probe == nullptr || slot == nullptr || score == nullptr) {
        return 0;
    }
    for (int32_t q = 0; q < G3_VERIFY_SLOTS; ++q) {
        const g3_verify_queue &queue = g_queue_list[q];
        // Queues are searched in slot order and each from oldest to newest. The first set above
        // 399 wins, not the best one.
        for (int32_t i = 0; queue.sets != nullptr && i < queue.count; ++i) {
            // A fresh clone per comparison means whatever g3_match does to its second argument
            // never reaches probe or a later comparison.
            g3_features *copy = g3_clone_features(probe);
            if (copy == nullptr) {
                return kNoWorkingMemory;
            }
            int32_t s = 0;
            const int32_t rc = g3_match(queue.sets[i], copy, g_opt, nullptr, &s);
            g3_free_features(copy);
            // A failed comparison counts as a miss. Only a clone failure stops the search with an
            // error.
            if (rc == 0 && s > kQueueHitScore) {
                *slot = q;
                *score = s;
                return 0;
            }
        }
    }
    return 0;
}

// --------------------------------------------------------------- database

void g3api_clear_enroll_db(void)
{
    G3_LOG(3, "991501==>");
    // Frees every slot but leaves count and used as they are. Callers set those themselves.
    for (int32_t i = 0; i < G3_VERIFY_SLOTS; ++i) {
        g3_free_enroll_feature(g_g3_enroll_db.templates[i]);
        g_g3_enroll_db.templates[i] = nullptr;
        g_g3_enroll_db.easy_mode[i] = 0;
    }
    G3_LOG(3, "9915FF==>");
}

void SortMatchingIndex(int32_t *order, int32_t count, int32_t slot)
{
    G3_LOG(3, "990501==>");
    // The clamp keeps the scan inside the G3_VERIFY_SLOTS entries of the order array.
    count = count > G3_VERIFY_SLOTS ? G3_VERIFY_SLOTS : count;
    if (order == nullptr || slot > count || order[0] == slot) {
        return;
    }
    // Move-to-front keeping the others' order. For example, {2, 0, 1} with slot 1 becomes {1, 2,
    // 0}. A slot not among the first count entries leaves the order unchanged.
    for (int32_t pos = 1; pos < count; ++pos) {
        if (order[pos] == slot) {
            memmove(order + 1, order, static_cast<size_t>(pos) * sizeof(int32_t));
            order[0] = slot;
            break;
        }
    }
    G3_LOG(3, "9905FF==>");
}

int32_t g3api_verify_init(_verify_init_ *templates)
{
    G3_LOG(3, "991801==>");
    if (templates == nullptr) {
        return kNull;
    }
    if (g_g3_algo_api_state != G3_STATE_IDLE) {
        return kWrongState;
    }
    const int32_t count = templates->count;
    // A negative count is refused with the same -1024 as too many.
    if (count > G3_VERIFY_SLOTS || count < 0) {
        return kTooManyTemplates;
    }
    if (count > 0 && (templates->templates == nullptr || templates->lengths == nullptr)) {
        return kNull;
    }
    // Templates of any previous session are freed before loading, whether or not loading succeeds.
    g3api_clear_enroll_db();
    // The match order from earlier sessions survives only while the template count stays the same
    // and the order still names every slot.
    if (count != g_g3_enroll_db.count) {
        g_g3_enroll_db.count = count;
        resetOrder();
    } else if (!orderCoversSlots(count)) {
        // A restored order that would leave a loaded template unvisited.
        resetOrder();
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *stored = templates->templates[i];
        const int32_t length = templates->lengths[i];
        // A missing or oversized template leaves its slot empty. Verify skips empty slots, and the
        // other templates still load.
        if (stored == nullptr || length > G3_TEMPLATE_BUFFER_SIZE) {
            G3_LOG(6, "991802==>%d,%d", i, length);
            continue;
        }
        g3_enroll_feature *list = nullptr;
        uint8_t easy = 0;
        const int32_t rc = g3_unpack_enroll_template(&list, stored, length, &easy);
        // Running out of working memory aborts the whole session. The database is emptied and used
        // set to 0, and the state stays idle.
        if (rc == kNoWorkingMemory) {
            G3_LOG(6, "991803==>Fail %d", i);
            g3_free_enroll_feature(list);
            g3api_clear_enroll_db();
            g_g3_enroll_db.used = 0;
            return kNoWorkingMemory;
        }
        if (rc != 0) {
            // The slot stays empty; the session still opens.
            G3_LOG(6, "991804==>%d,%d,%d", i, length, rc);
            g3_free_enroll_feature(list);
            continue;
        }
        // Templates keep the index of the caller's array, so matched_index from verify refers back
        // to that array.
        g_g3_enroll_db.templates[i] = list;
        g_g3_enroll_db.easy_mode[i] = easy;
    }
    // used counts every position, including empty slots, which verify skips.
    g_g3_enroll_db.used = count;
    g_g3_algo_api_state = G3_STATE_VERIFYING;
    G3_LOG(3, "9918FF==>");
    return 0;
}

int32_t g3api_verify_uninit(void)
{
    G3_LOG(3, "992101==>");
    // Only an open verify session can be closed. The stacked image and the verify queues are left
    // as they are.
    if (g_g3_algo_api_state != G3_STATE_VERIFYING) {
        return kWrongState;
    }
    g3api_clear_enroll_db();
    g_g3_algo_api_state = G3_STATE_IDLE;
    G3_LOG(3, "9921FF==>");
    return 0;
}

// -------------------------------------------------------------- extraction

int32_t g3api_extract_feature(_extract_info *info)
{
    G3_LOG(3, "992301==>");
    if (info == nullptr || info->image == nullptr || info->feature_out == nullptr) {
        return kNull;
    }
    // Extraction needs the options loaded elsewhere, so a null g_opt is treated as a wrong-state
    // error.
    if (g_opt == nullptr) {
        return kWrongState;
    }
    // Zeroed first, so every failure path reports no feature bytes.
    info->feature_size = 0;
    const int32_t w = info->width;
    const int32_t h = info->height;
    if (w <= 0 || h <= 0) {
        G3_LOG(6, "992302==>Fail");
        return kExtractFailed;
    }
    // Extraction works on a copy, so info->image stays unchanged for updateStack, which reads it
    // afterwards.
    uint8_t **copy = copyImage(info->image, w, h);
    if (copy == nullptr) {
        return kOutOfMemory;
    }
    G3_LOG(3, "992301s1==>%d %d %d %d", w, h, g_opt->resample_scale, g_opt->border_code);
    g3_features *f = nullptr;
    int32_t rc = g3_session_extract(copy, w, h, &f, g_opt);
    G3FreeImage(copy);
    // With this option combination only a 151 by 38 capture is accepted. The test comes after
    // extraction, so the extracted set is freed on this path as well.
    if (g_opt->sensor_type == 23 && g_opt->resample_scale == 1330 && g_opt->border_code == 0 &&
        (w != 151 || h != 38)) {
        G3_LOG(6, "992301s2==>SRZ para setting error");
        g3_free_features(f);
        return kCapacity;
    }
    if (rc != 0 || f == nullptr) {
        G3_LOG(6, "992302==>Fail");
        g3_free_features(f);
        return kExtractFailed;
    }
    G3_LOG(3, "992303==>%d %d", f->count, f->quality);
    rc = sealFeatures(f, info->feature_out, info->capacity, &info->feature_size, kProbeLogs);
    // Stacking runs only after the probe sealed and only when stack_enable is exactly 1. A
    // stacking failure returns its code even though feature_out already holds the probe.
    if (rc == 0 && info->stack_enable == 1) {
        rc = updateStack(info);
    }
    g3_free_features(f);
    if (rc == 0) {
        G3_LOG(3, "9923FF==>");
    }
    return rc;
}

// ------------------------------------------------------------------ verify

int32_t g3_verify_one_finger(const g3_features *probe, g3_enroll_feature *tmpl, int32_t *learned,
                             int32_t learning, int32_t *score)
{
    *learned = 0;
    G3_LOG(3, "991901==>");
    // The detail list is sized to the template's own set count.
    g3_match_detail_list *list = g3_alloc_match_detail_list(tmpl->count);
    if (list == nullptr) {
        return kNoWorkingMemory;
    }
    G3_LOG(3, "991902==>%d %d %d %d %d", tmpl->count, probe->count, g_learning_policy[0],
           g_learning_policy[4], learning);
    const int32_t rc = g3_match_enroll(tmpl, probe, list, g_opt, score);
    if (rc != 0) {
        g3_free_match_detail_list(list);
        G3_LOG(6, "9919FE==>Failed");
        return rc;
    }
    G3_LOG(3, "991903==>%d %d %d", *score, g_learning_policy[0], static_cast<int16_t>(g_learning_policy[1]));
    // In these two modes a match with too little overlap counts as score 0. Normalisation below
    // then starts from 0.
    if ((g_opt->wet_to_normal == 1 || g_opt->resample_scale == 1330) && list->overlap < g_opt->min_overlap) {
        *score = 0;
        G3_LOG(3, "991904==>%d %d %d %d", *score, list->overlap, g_opt->min_overlap, g_opt->wet_to_normal);
    }
    if (g_opt->normalize_score == 1) {
        *score = g3_normalize_score(*score, g_learning_policy[0], g_opt->score_base);
    }
    // Inline learning needs all of the following: learning allowed globally, overlap below
    // learn_max_overlap, the caller's learning equal to 1 (2 means deferred to g3api_learning),
    // g_nbl 1 or 3, and a score above g_learning_policy[4].
    if (g_learning > 0 && list->overlap < g_opt->learn_max_overlap && learning == 1 &&
        (g_nbl == 1 || g_nbl == 3) && *score > g_learning_policy[4]) {
        int32_t size = 0;
        // Compressing with a null output only measures the template. Learning stops once the
        // compressed template reaches template_size_limit, which keeps templates from growing
        // without bound.
        if (g3_compress_enroll_feature(tmpl, nullptr, &size, g_opt) == 0 &&
            size < g_opt->template_size_limit) {
            G3_LOG(3, "991905==>%d %d %d %d", g_nbl, g_learning_policy[2], size, list->overlap);
            const int32_t lr = g3_learning(tmpl, list, g_opt);
            if (lr == 0) {
                *learned = 1;
            } else {
                // A learning failure is only logged. The match still succeeds with its score, and
                // tmpl may be left partly changed.
                G3_LOG(6, "991906==>%d ,Fail", lr);
            }
        }
    }
    g3_free_match_detail_list(list);
    G3_LOG(3, "9919FF==>%d", *score);
    return 0;
}

int32_t g3api_verify(_verify_info_ *v)
{
    G3_LOG(3, "992001==>");
    if (v == nullptr) {
        return kNull;
    }
    if (g_g3_algo_api_state != G3_STATE_VERIFYING) {
        return kWrongState;
    }
    // Cleared before any check can fail, so a stale second-pass flag never reaches g3api_learning.
    v->second_pass_hit = 0;
    Verdict d;
    // result is returned and logged only goes to the log. A null probe or a bad filter is logged
    // with its own code but returns 104.
    int32_t result = kNoMatch;
    int32_t logged = kNoMatch;
    g3_features *probe = nullptr;
    if (v->probe == nullptr) {
        G3_LOG(6, "992002==>NULL");
        logged = kExtractFailed;
    } else if (v->finger_filter < -1 || v->finger_filter > 4) {
        G3_LOG(6, "992003==>%d", v->finger_filter);
        logged = -1029;
    } else {
        const int32_t rc = g3_unpack_verify_template(&probe, v->probe, v->probe_size);
        if (rc != 0) {
            G3_LOG(6, "992004==>%d, Fail", rc);
            g3_free_features(probe);
            probe = nullptr;
            result = logged = rc;
        }
    }
    // With no usable probe the empty verdict is reported: matched_index and queue_index -1, and
    // both scores 0.
    if (probe == nullptr) {
        reportNoMatch(v, d);
        G3_LOG(3, "9920FF==>%d", logged);
        return result;
    }
    // Each verify compares the previous probe with this one and then stores a clone of this one as
    // the next reference. The clone is taken before SPD masking and response revision, and the
    // finder's results are only logged.
    if (g_fixed_pattern_enable != 0) {
        g3_features *copy = g3_clone_features(probe);
        if (g_fixed_pattern_ref != nullptr) {
            int32_t percent = 0;
            const int32_t n = g3_fix_pattern_finder(g_fixed_pattern_ref, probe, g_opt, &percent);
            G3_LOG(3, "992005==>%d", n);
            g3_free_features(g_fixed_pattern_ref);
        }
        g_fixed_pattern_ref = copy;
    }
    // Features under the SPD mask are removed from the probe in place before any matching.
    if (g_spd_info != nullptr && g_spd_info->mask != nullptr) {
        const int32_t percent = g3_revoke_features_by_spd_mask(g_spd_info->mask, g_spd_info->mask_width,
                                                               g_spd_info->mask_height, probe);
        G3_LOG(3, "992006==>%d", percent);
    }
    // Rewritten on every call from the current learning policy, so later options changes to
    // verify_param do not persist.
    g_opt->verify_param = g_learning_policy[5];
    G3_LOG(3, "992009==>%d %d %d", g_learning_policy[5], g_verify_queue_alloc, g_verify_queue_enable);
    g3_revise_response(probe, g_opt);

    // Never more positions than the order array holds.
    const int32_t used = g_g3_enroll_db.used > G3_VERIFY_SLOTS ? G3_VERIFY_SLOTS : g_g3_enroll_db.used;
    const int32_t passes = v->second_pass > 0 ? 2 : 1;
    // Computed in 64 bits so a large threshold cannot wrap. A template reaching three times the
    // threshold ends its pass's scan; for example, threshold 40 gives 120.
    const int64_t stopScore = 3 * static_cast<int64_t>(g_opt->match_threshold);
    int32_t bestSlot = -1;
    int32_t matchPass = 0;
    // Once pass 0 finds a slot, pass 1 never runs.
    for (int32_t pass = 0; pass < passes && bestSlot < 0; ++pass) {
        // The second pass matches the stacked-image features from g3api_extract_feature instead of
        // the probe.
        const g3_features *p = pass == 0 ? probe : g_max_img_feat;
        // No stacked features exist until two same-size captures have been merged, so the second
        // pass is simply skipped.
        if (p == nullptr) {
            G3_LOG(3, "992009a==>");
            continue;
        }
        for (int32_t i = 0; i < used; ++i) {
            // Positions are visited through the match order, so the last matched slot is tried
            // first and the stop score can cut the scan short.
            const int32_t slot = g_match_index_array[i];
            g3_enroll_feature *t =
                slot >= 0 && slot < G3_VERIFY_SLOTS ? g_g3_enroll_db.templates[slot] : nullptr;
            if (t == nullptr) {
                G3_LOG(6, "992010==>Fail");
                continue;
            }
            if (v->finger_filter != -1 && slot != v->finger_filter) {
                G3_LOG(3, "992011==>%d %d", i, v->finger_filter);
                continue;
            }
            int32_t learned = 0;
            int32_t score = 0;
            // Any comparison failure ends the call at once with 104 and cleared outputs. Templates
            // that already learned earlier in the loop keep the change.
            if (g3_verify_one_finger(p, t, &learned, v->learning, &score) != 0) {
                v->out_size = 0;
                v->score = 0;
                v->matched_index = -1;
                v->updated = 0;
                G3_LOG(6, "9920FE==>%d", kNoMatch);
                g3_free_features(probe);
                return kNoMatch;
            }
            d.learned = d.learned || learned != 0;
            // g_learning_policy[0] acts as the match threshold, and the running best is checked
            // before it is updated. For example, with 40 and scores 30, 70, 70 the slot of the
            // first 70 wins, because ties do not replace it.
            if (score >= g_learning_policy[0] && score > d.best[pass]) {
                bestSlot = slot;
            }
            d.best[pass] = score > d.best[pass] ? score : d.best[pass];
            if (score >= stopScore) {
                break;
            }
        }
        G3_LOG(3, "992011a==>%d %d %d", bestSlot, g_verify_queue_enable, v->second_pass);
        if (bestSlot >= 0) {
            matchPass = pass;
        } else if (g_verify_queue_enable != 0 && v->second_pass > 0 && g_queue_list != nullptr) {
            int32_t qslot = -1;
            int32_t qscore = 0;
            queue_match(probe, &qslot, &qscore);
            G3_LOG(3, "992021==>%d %d %d", pass, qslot, qscore);
            // The matching queue takes a clone of the probe. A queue hit is still reported as no
            // match, with the queue's slot.
            if (qslot >= 0) {
                add_queue(&g_queue_list[qslot], probe);
                d.queue_slot = qslot;
                d.queue_score = qscore;
                G3_LOG(3, "992022==>%d %d %d %d", pass, qslot, qscore, g_queue_list[qslot].count);
            }
        }
    }
    if (bestSlot < 0) {
        reportNoMatch(v, d);
        g3_free_features(probe);
        G3_LOG(3, "9920FF==>%d", kNoMatch);
        return kNoMatch;
    }
    // On a match the probe also joins the matched slot's queue, oldest entry evicted when full.
    if (g_verify_queue_enable != 0 && g_queue_list != nullptr) {
        add_queue(&g_queue_list[bestSlot], probe);
        G3_LOG(3, "992020==>%d %d", bestSlot, g_queue_list[bestSlot].count);
    }
    // The matched slot moves to the front of the order, so the next verify tries it first.
    SortMatchingIndex(g_match_index_array, used, bestSlot);
    v->second_pass_hit = matchPass == 1 ? 1 : 0;
    v->updated = d.learned ? 1 : 0;
    v->matched_index = bestSlot;
    // Always the first-pass best, even when the match came from the stacked set. second_pass_hit
    // tells the two apart.
    v->score = d.best[0];
    v->queue_index = d.queue_slot;
    v->second_pass_score = d.best[1];
    // Stays 0 unless repack below writes a template.
    v->out_size = 0;
    G3_LOG(3, "992016==>%d %d %d %d %d", v->updated, v->matched_index, v->score, v->queue_index,
           v->second_pass_score);
    g3_free_features(probe);
    // Whenever any compared template learned, the template of bestSlot is packed for the caller.
    // repack clears the match outputs if that packing fails.
    if (d.learned) {
        repack(v, bestSlot);
    }
    G3_LOG(3, "9920FF==>%d", 0);
    return 0;
}

} // extern "C"
