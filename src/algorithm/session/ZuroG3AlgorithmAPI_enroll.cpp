// Touch enrolment session: the context and its settings, one capture at a
// time through extraction, the duplicate-finger check and the enrolment
// engine, progress and completion, and the hand-over of the packed template.
#include "KernelSysLib.h"
#include "g3_extract.h"
#include "g3_lib_record.h"
#include "g3_session.h"
#include "g3_swipe.h"
#include "g3_sys.h"

#include <string.h>

// Runs one touch enrolment session over a global state flag: g3api_enroll_init moves it from idle
// to enrolling and returns a context tagged with a two-byte magic, settings go through an id
// table, and each capture passes through extraction, a feature-count floor, an optional
// duplicate-finger check and the enrolment engine before mode 0 or mode 2 decides the count and
// the progress. When the captures run out, or mode 2 area progress passes 99, the state becomes
// enrolled. g3api_get_enroll_template then finalises the environment once and keeps the packed
// template in a global until g3api_enroll_uninit frees it, clears the session and returns the
// state to idle. Modes other than 0 and 2 are handed to the swipe engine by g3api_enroll_ex.
#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

// Public return codes of the entry points below; engine and extractor failures are passed to the
// caller unchanged.
constexpr int32_t kNull = -1007;
constexpr int32_t kWrongState = -1022;
constexpr int32_t kBadMagic = -1010;
constexpr int32_t kBadSetting = -1889;
constexpr int32_t kNoCaptureLeft = -3;
constexpr int32_t kBadImage = -1;
constexpr int32_t kNotCounted = -8;
constexpr int32_t kExtractFailed = -1019;
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kDuplicate = -1004;
// Result of g3_enroll_add_feature for a capture that added nothing new; both touch modes then
// treat the capture as redundant.
constexpr int32_t kEngineRedundant = 3;
constexpr int32_t kMinFeatures = 11; // ten features or fewer is a bad image

// A context passes only once g3api_enroll_init has finished, since the tag is written last there,
// and releaseContext wipes it before freeing.
bool live(const g3_enroll_context *ctx)
{
    return ctx->magic[0] == 'R' && ctx->magic[1] == 'D';
}

// Share of the captures taken, in percent; 0 while the count is not positive.
int32_t capturePercent(const g3_enroll_context *ctx)
{
    const int32_t count = g_opt->enroll_count;
    if (count <= 0) {
        return 0;
    }
    // Worked through: 12 captures with 9 remaining gives (12 - 9) * 100 / 12 = 25; the 64-bit
    // product keeps a large count from overflowing before the division.
    return static_cast<int32_t>((static_cast<int64_t>(count) - ctx->remaining) * 100 / count);
}

// The capture as a feature set through the session's extractor; the byte
// image copy is released on every path. 0, -1000 or -1019 (*out null).
int32_t extractCapture(const uint8_t *image, int32_t width, int32_t height, g3_features **out)
{
    *out = nullptr;
    if (width <= 0 || height <= 0) {
        return kExtractFailed;
    }
    // The extractor takes a row-pointer image, so the caller's flat buffer, which must hold width
    // * height bytes, is copied in with row 0 as the start of one contiguous block.
    uint8_t **copy = G3AllocByteImage(width, height);
    if (copy == nullptr) {
        return kOutOfMemory;
    }
    memcpy(copy[0], image, static_cast<size_t>(width) * static_cast<size_t>(height));
    const int32_t rc = g3_session_extract(copy, width, height, out, g_opt);
    G3FreeImage(copy);
    // A zero return that leaves no feature set is also a failure, so callers may rely on *out
    // being non-null whenever 0 comes back.
    if (rc != 0 || *out == nullptr) {
        g3_free_features(*out);
        *out = nullptr;
        return kExtractFailed;
    }
    return 0;
}

// Enrolment settings: what each id writes.
enum class Setting {
    // Each kind says how applySetting treats the value; several ids share a kind and differ only
    // in the row's index.
    Mode,           // 1200
    Count,          // enroll_count and remaining
    Separate,       // separate_captures
    CountRedundant, // context field
    RedundantMark,  // context field
    RedundantLimit, // option fields
    RedundancyMode,
    RedundancyThreshold,
    EasyMode,     // g_easy_mode_count
    BlockCount,   // swipe byte, checked against the swipe mode
    SwipeByte,    // swipe byte, any value
    SwipeFlag,    // swipe byte, 0 or 1
    SwipeMark,    // swipe byte 17 and redundant_mark
    AddRemaining, // 1251
    SwipeParam,   // swipe_params entry
};

// One row per public setting id; index picks the swipe settings byte or swipe_params entry the
// value goes to, and log, when present, is printed with the value.
struct SettingRow {
    int32_t id;
    Setting kind;
    int32_t index;   // swipe byte or parameter entry
    const char *log; // format of the id's own log line, or null
};

// Searched linearly by g3api_set_enroll_context, first match wins; an id missing here is refused
// with kBadSetting. Ids 1212, 1213 and 1215 all set the capture count the same way.
const SettingRow kSettings[] = {
    {1200, Setting::Mode, 0, nullptr},
    {1212, Setting::Count, 0, nullptr},
    {1213, Setting::Count, 0, nullptr},
    {1214, Setting::Separate, 0, nullptr},
    {1215, Setting::Count, 0, nullptr},
    {1229, Setting::CountRedundant, 0, nullptr},
    {1230, Setting::RedundantLimit, 0, nullptr},
    {1231, Setting::RedundancyMode, 0, nullptr},
    {1232, Setting::RedundancyThreshold, 0, nullptr},
    {1233, Setting::EasyMode, 0, nullptr},
    {1234, Setting::BlockCount, 5, "991002==>%d"},
    {1235, Setting::BlockCount, 6, "991003==>%d"},
    {1236, Setting::SwipeByte, 7, "991004==>%d"},
    {1237, Setting::SwipeByte, 8, "991005==>%d"},
    {1238, Setting::SwipeFlag, 3, "991006==>%d"},
    {1239, Setting::SwipeByte, 0, nullptr},
    {1240, Setting::SwipeByte, 1, nullptr},
    {1241, Setting::SwipeByte, 2, nullptr},
    {1242, Setting::SwipeFlag, 9, nullptr},
    {1243, Setting::SwipeByte, 10, nullptr},
    {1244, Setting::SwipeByte, 11, nullptr},
    {1245, Setting::SwipeByte, 12, nullptr},
    {1246, Setting::SwipeByte, 13, nullptr},
    {1247, Setting::SwipeByte, 14, nullptr},
    {1248, Setting::SwipeByte, 15, nullptr},
    {1249, Setting::SwipeByte, 16, nullptr},
    {1250, Setting::SwipeMark, 17, nullptr},
    {1251, Setting::AddRemaining, 0, nullptr},
    {1252, Setting::RedundantMark, 0, nullptr},
    {1262, Setting::SwipeParam, 3, nullptr},
    {1263, Setting::SwipeParam, 4, nullptr},
    {1264, Setting::SwipeParam, 0, nullptr},
    {1265, Setting::SwipeParam, 1, nullptr},
};

// Area-progress mode (2) by sensor type: capture count, area divisor, least
// spanned width, and whether secondary pairs are switched on.
struct AreaModeRow {
    int32_t types[6];
    int32_t count;
    int32_t divisor;
    int32_t min_length;
    int32_t secondary_pairs;
};
// Searched in order by areaModeFor; -1 pads unused type slots. For sensor type 18, mode 2 takes 13
// captures, divides height growth by 8 and wants a span of at least 200.
const AreaModeRow kAreaModes[] = {
    {{7, 8, 14, 19, 25, 26}, 30, 18, 156, 1},
    {{18, -1, -1, -1, -1, -1}, 13, 8, 200, 0},
    {{9, 21, -1, -1, -1, -1}, 15, 17, 156, 0},
};
// Used for any sensor type not listed above, with the same divisor and least width that
// g3api_enroll_init puts in a fresh context.
const AreaModeRow kAreaModeDefault = {{-1, -1, -1, -1, -1, -1}, 12, 13, 156, 0};

const AreaModeRow &areaModeFor(int32_t type)
{
    for (const AreaModeRow &row : kAreaModes) {
        for (int32_t t : row.types) {
            if (t == type) {
                return row;
            }
        }
    }
    return kAreaModeDefault;
}

// Swipe-mode defaults of setting 1200: settings bytes as (index, value).
struct ByteValue {
    int32_t index;
    uint8_t value;
};
// Applied in order by setMode for mode 3 (50 captures) or mode 4 (80 captures); bytes not listed,
// such as 10 and 15, keep whatever they held.
const ByteValue kSwipeMode3Bytes[] = {{5, 1},  {6, 1},  {7, 5},  {8, 5},  {9, 0},  {11, 0},
                                      {12, 0}, {13, 0}, {14, 0}, {16, 0}, {17, 50}};
const ByteValue kSwipeMode4Bytes[] = {{5, 0},  {6, 0},  {7, 5},  {8, 100}, {9, 0},  {11, 0},
                                      {12, 0}, {13, 0}, {14, 0}, {16, 0},  {17, 50}};

// The count and the remaining counter are set together, so a new count restarts progress from zero
// captures taken.
void setCount(g3_enroll_context *ctx, int32_t n)
{
    g_opt->enroll_count = n;
    ctx->remaining = n;
}

// Only modes 2 to 5 change the options; any other value, mode 0 included, just switches swipe
// enrolment off and leaves counts and bytes as they were.
void setMode(g3_enroll_context *ctx, int32_t value)
{
    ctx->mode = value;
    g3_option *o = g_opt;
    switch (value) {
    case 2: {
        const AreaModeRow &row = areaModeFor(o->sensor_type);
        o->enroll_method = 1;
        o->separate_captures = 0;
        // Secondary pairs are only switched on here; a row with 0 leaves an earlier setting in
        // place.
        if (row.secondary_pairs != 0) {
            o->secondary_pairs = 1;
        }
        setCount(ctx, row.count);
        ctx->area_divisor = row.divisor;
        ctx->min_length = row.min_length;
        break;
    }
    case 3:
    case 4: {
        o->enroll_method = 2;
        o->swipe_enroll = 1;
        o->separate_captures = 0;
        setCount(ctx, value == 3 ? 50 : 80);
        for (const ByteValue &b : value == 3 ? kSwipeMode3Bytes : kSwipeMode4Bytes) {
            ctx->swipe_settings[b.index] = b.value;
        }
        break;
    }
    case 5: {
        o->enroll_method = 9;
        o->swipe_enroll = 1;
        o->separate_captures = 0;
        o->enroll_count = 50;
        const int32_t params[G3_SWIPE_PARAMS] = {130, 2, 50, 100, 10};
        memcpy(ctx->swipe_params, params, sizeof params);
        break;
    }
    default:
        o->swipe_enroll = 0;
        break;
    }
}

int32_t applySetting(g3_enroll_context *ctx, const SettingRow &row, int32_t value)
{
    uint8_t *bytes = ctx->swipe_settings;
    switch (row.kind) {
    case Setting::Mode:
        setMode(ctx, value);
        return 0;
    case Setting::Count:
        // A count outside 1..g_init_max_enroll would leave progress without
        // meaning (and divide by zero): refused, nothing changes.
        if (value < 1 || value > g_init_max_enroll) {
            return kBadSetting;
        }
        setCount(ctx, value);
        return 0;
    case Setting::Separate:
        // Separate capture sets are refused in the area and swipe block modes, which set
        // separate_captures to 0 in setMode.
        if (ctx->mode == 2 || ctx->mode == 3 || ctx->mode == 4) {
            return kBadSetting;
        }
        // The cross test keeps sets 0..separate_captures: they must fit the
        // environment's table.
        if (ctx->environment == nullptr || value >= ctx->environment->capacity) {
            return kBadSetting;
        }
        g_opt->separate_captures = value;
        return 0;
    case Setting::CountRedundant:
        ctx->count_redundant = value;
        return 0;
    case Setting::RedundantMark:
        ctx->redundant_mark = value;
        return 0;
    case Setting::RedundantLimit:
        g_opt->redundant_limit = value;
        return 0;
    case Setting::RedundancyMode:
        g_opt->redundancy_mode = value;
        return 0;
    case Setting::RedundancyThreshold:
        g_opt->redundancy_threshold = value;
        return 0;
    case Setting::EasyMode:
        g_easy_mode_count = static_cast<uint8_t>(value);
        return 0;
    case Setting::BlockCount:
        bytes[row.index] = static_cast<uint8_t>(value);
        G3_LOG(3, row.log, value);
        // Mode 3 takes any value from 0 up, mode 4 any value, and every other mode only 0.
        if ((ctx->mode == 3 && value < 0) || (ctx->mode != 3 && ctx->mode != 4 && value != 0)) {
            return kBadSetting;
        }
        return 0;
    case Setting::SwipeByte:
    case Setting::SwipeFlag:
        bytes[row.index] = static_cast<uint8_t>(value);
        if (row.log != nullptr) {
            G3_LOG(3, row.log, value);
        }
        // A flag accepts only 0 or 1; a plain swipe byte accepts any value and keeps its low eight
        // bits, so 300 is stored as 44.
        return row.kind == Setting::SwipeFlag && value != 0 && value != 1 ? kBadSetting : 0;
    case Setting::SwipeMark:
        // Byte 17 and redundant_mark take the same value, so this id also decides whether a
        // counted redundant capture in mode 0 arms redundant_pending.
        bytes[row.index] = static_cast<uint8_t>(value);
        ctx->redundant_mark = value;
        return 0;
    case Setting::AddRemaining: {
        // Kept within 0..enroll_count.
        int64_t r = static_cast<int64_t>(ctx->remaining) + value;
        // With enroll_count 12 and remaining 5, adding 10 gives 15, clipped to 12; adding -8 gives
        // -3, raised to 0. The 64-bit sum keeps extreme values from wrapping.
        r = r > g_opt->enroll_count ? g_opt->enroll_count : r;
        ctx->remaining = static_cast<int32_t>(r < 0 ? 0 : r);
        return 0;
    }
    case Setting::SwipeParam:
        ctx->swipe_params[row.index] = value;
        return 0;
    }
    // Reached only if row.kind holds a value outside the enum.
    return kBadSetting;
}

// Frees the map block before the control block that points to it, then the other blocks; a null
// ctx is ignored, and the magic is wiped before the context itself is freed.
void releaseContext(g3_enroll_context *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    if (ctx->swipe_control != nullptr) {
        KSFree(ctx->swipe_control->map_block);
    }
    KSFree(ctx->swipe_settings);
    KSFree(ctx->swipe_control);
    KSFree(ctx->swipe_params);
    KSFree(ctx->swipe_progress);
    ctx->magic[0] = 0;
    ctx->magic[1] = 0;
    KSFree(ctx);
}

// Enrolment completes: progress 100, state enrolled.
int32_t finish(int32_t *progress, const char *log)
{
    G3_LOG(3, "%s", log);
    *progress = 100;
    // Moving to the enrolled state allows the template and practice calls, and further enroll
    // calls then get kWrongState; 2 is the completion code of both touch modes.
    g_g3_algo_api_state = G3_STATE_ENROLLED;
    return 2;
}

// Area progress of mode 2 from the spanned size of the template's largest set.
int32_t areaProgress(g3_enroll_context *ctx)
{
    G3_LOG(3, "991291==>");
    g3_enroll_environment *env = ctx->environment;
    const g3_enroll_feature *t = env->result;
    // The largest set is the one with the most features; with no result or no sets, null is passed
    // on to g3_feature_area_length.
    const g3_features *largest = nullptr;
    for (int32_t i = 0; t != nullptr && i < t->count; ++i) {
        const g3_features *s = t->sets[i];
        if (s != nullptr && (largest == nullptr || s->count > largest->count)) {
            largest = s;
        }
    }
    int32_t width = 0;
    int32_t height = 0;
    g3_feature_area_length(largest, &width, &height);
    const int32_t done = g_opt->enroll_count - ctx->remaining;
    int32_t f = 0;
    // The base height is kept in the environment's spare word.
    if (done == g_opt->separate_captures + 2) {
        env->reserved_c = static_cast<uint32_t>(height);
    } else if (ctx->area_divisor != 0) {
        f = static_cast<int32_t>((static_cast<int64_t>(height) - static_cast<int32_t>(env->reserved_c)) * 10 /
                                 ctx->area_divisor);
    }
    // A span narrower than min_length caps f: under 100 it loses a tenth (80 becomes 72),
    // otherwise it is set to 90.
    if (width < ctx->min_length) {
        f = f <= 99 ? f * 9 / 10 : 90;
    }
    int32_t p = capturePercent(ctx);
    p = p < 0 ? 0 : p;
    G3_LOG(3, "991292==>%d %d", f, p);
    const int32_t P = p > f ? p : f;
    G3_LOG(3, "991293==>%d", P);
    int32_t progress = 0;
    // Progress rises toward P by at most 25 a call, e.g. from 40 toward 80 it becomes 65; when P
    // is not above the last value it still creeps up by 3, so 70 with P 60 becomes 73.
    if (g_last_percentage < P) {
        progress = P - g_last_percentage <= 25 ? P : g_last_percentage + 25;
    } else {
        progress = g_last_percentage + 3;
    }
    g_last_percentage = progress;
    return progress;
}

// Mode 0 progress is the capture share. Returns 1 for an accepted capture still short of the
// count, 4 for a counted redundant one, -8 for a redundant one left uncounted, and 2 once
// remaining reaches 0.
int32_t touchMode0(g3_enroll_context *ctx, bool redundant, int32_t *progress)
{
    if (redundant) {
        G3_LOG(3, "991209==>redundant %d", ctx->remaining);
        // count_redundant starts at 100 in g3api_enroll_init, so redundant captures are not
        // counted until setting 1229 sets it to 1.
        if (ctx->count_redundant != 1) {
            *progress = capturePercent(ctx);
            return kNotCounted;
        }
        // A nonzero redundant_mark arms redundant_pending, which g3api_enroll later reads as a
        // forced redundant capture.
        if (ctx->redundant_mark != 0) {
            ctx->redundant_pending = 1;
        }
        ctx->remaining -= 1;
        if (ctx->remaining > 0) {
            *progress = capturePercent(ctx);
            return 4;
        }
        return finish(progress, "991211==>done");
    }
    G3_LOG(3, "991210==>accept");
    ctx->remaining -= 1;
    if (ctx->remaining > 0) {
        *progress = capturePercent(ctx);
        G3_LOG(3, "991212==>%d", *progress);
        return 1;
    }
    return finish(progress, "991211==>done");
}

// Mode 2 takes two paths: once the environment holds a result, progress comes from areaProgress
// and can finish early past 99; before that, the capture share is used and stored as the last
// percentage so area progress later rises from it.
int32_t touchMode2(g3_enroll_context *ctx, bool redundant, int32_t *progress)
{
    if (ctx->environment->result != nullptr) {
        if (redundant) {
            // A redundant capture reports the last progress unchanged, whether it is counted or
            // not.
            G3_LOG(3, "991213==>redundant %d", ctx->remaining);
            *progress = g_last_percentage;
            if (ctx->count_redundant != 1) {
                return kNotCounted;
            }
            ctx->remaining -= 1;
            if (ctx->remaining > 0) {
                return 4;
            }
        } else {
            G3_LOG(3, "991214==>accept");
            ctx->remaining -= 1;
        }
        // Checked before areaProgress so the last capture finishes even when the area has not
        // grown enough.
        if (ctx->remaining <= 0) {
            return finish(progress, "991215==>done");
        }
        const int32_t p = areaProgress(ctx);
        if (p > 99) {
            return finish(progress, "991216==>done");
        }
        *progress = p;
        G3_LOG(3, "991217==>%d", p);
        return 1;
    }
    if (redundant) {
        G3_LOG(3, "991218==>redundant %d", ctx->remaining);
        *progress = 0;
        if (ctx->count_redundant != 1) {
            return kNotCounted;
        }
        ctx->remaining -= 1;
        if (ctx->remaining > 0) {
            return 4;
        }
        return finish(progress, "991220==>done");
    }
    G3_LOG(3, "991219==>accept");
    ctx->remaining -= 1;
    if (ctx->remaining > 0) {
        *progress = g_last_percentage = capturePercent(ctx);
        G3_LOG(3, "991221==>%d", *progress);
        return 1;
    }
    return finish(progress, "991220==>done");
}

// Duplicate-finger check against the verify database: 0, -1000 for a
// matcher failure, -1004 for a score at the match threshold in effect.
int32_t duplicateFinger(const g3_features *f)
{
    // Walks the first used entries of the match index array, skipping indices outside the slot
    // range and empty slots; a matcher error stops the walk at once.
    G3_LOG(3, "991205==>%d", g_g3_enroll_db.used);
    for (int32_t i = 0; i < g_g3_enroll_db.used && i < G3_VERIFY_SLOTS; ++i) {
        const int32_t slot = g_match_index_array[i];
        g3_enroll_feature *t = slot >= 0 && slot < G3_VERIFY_SLOTS ? g_g3_enroll_db.templates[slot] : nullptr;
        if (t == nullptr) {
            G3_LOG(6, "991206==>Fail");
            continue;
        }
        int32_t learned = 0;
        int32_t score = 0;
        const int32_t rc = g3_verify_one_finger(f, t, &learned, 0, &score);
        if (rc != 0) {
            G3_LOG(6, "991207==>%d", rc);
            return kOutOfMemory;
        }
        // g_learning_policy[0] is the threshold: a score equal to it already counts as the same
        // finger.
        if (score >= g_learning_policy[0]) {
            G3_LOG(3, "991208==>%d %d", score, g_learning_policy[0]);
            return kDuplicate;
        }
    }
    return 0;
}

} // namespace

extern "C" {

// Default extractor behind the g3_session_extract pointer, passing every argument straight to
// g3_extract.
static int32_t extractWithG3Extract(uint8_t **image, int32_t width, int32_t height, g3_features **out,
                                    const g3_option *opt)
{
    return g3_extract(image, width, height, out, opt);
}

// Every capture in this file goes through this pointer, so assigning another function of the same
// type swaps the extractor for all three capture entry points.
g3_extract_fn g3_session_extract = extractWithG3Extract;

// Upper bound for count settings and the count each new session starts with.
int32_t g_init_max_enroll = 80;
// Last reported progress, reset by init and uninit; mode 2 reads it for redundant captures and as
// the base of its capped steps, and bad images in g3api_enroll report it.
int32_t g_last_percentage = 0;
uint8_t g_easy_mode_count = 0;
// Packed template kept between g3api_get_enroll_template calls; only g3api_enroll_uninit frees it.
uint8_t *g_return_enrolltemplate = nullptr;

g3_enroll_context *g3api_enroll_init(void)
{
    G3_LOG(3, "990901==>");
    g_last_percentage = 0;
    // A new session is refused unless the state is idle; the progress reset above happens either
    // way.
    if (g_g3_algo_api_state != G3_STATE_IDLE) {
        return nullptr;
    }
    g_opt->enroll_count = g_init_max_enroll;
    g3_enroll_context *ctx = static_cast<g3_enroll_context *>(KSCAlloc(1, sizeof(g3_enroll_context)));
    if (ctx == nullptr) {
        G3_LOG(6, "990902==>Fail");
        return nullptr;
    }
    // The four blocks in order; the first that cannot be had ends the open.
    auto take = [](uint64_t size, const char *fail) {
        void *block = KSCAlloc(1, size);
        if (block == nullptr) {
            G3_LOG(6, "%s", fail);
        }
        return block;
    };
    // Each block is taken only if the previous one succeeded, and releaseContext is handed the
    // partly filled context to free what was taken.
    if ((ctx->swipe_settings = static_cast<uint8_t *>(take(G3_SWIPE_SETTINGS_SIZE, "990903==>Fail"))) ==
            nullptr ||
        (ctx->swipe_control =
             static_cast<g3_swipe_control *>(take(sizeof(g3_swipe_control), "990904==>Fail"))) == nullptr ||
        (ctx->swipe_params =
             static_cast<int32_t *>(take(G3_SWIPE_PARAMS * sizeof(int32_t), "990905==>Fail"))) == nullptr ||
        (ctx->swipe_progress =
             static_cast<int32_t *>(take(G3_SWIPE_PROGRESS * sizeof(int32_t), "990906==>Fail"))) == nullptr) {
        releaseContext(ctx);
        return nullptr;
    }
    // The enrolment environment is created last, from the current global options.
    ctx->environment = g3_enroll_init(g_opt);
    if (ctx->environment == nullptr) {
        G3_LOG(6, "990902==>Fail");
        releaseContext(ctx);
        return nullptr;
    }
    // The magic is written only after every allocation succeeded, so a context that failed halfway
    // never passes the live check.
    ctx->magic[0] = 'R';
    ctx->magic[1] = 'D';
    ctx->remaining = g_opt->enroll_count;
    // Any value other than 1 leaves redundant captures uncounted in both touch modes.
    ctx->count_redundant = 100;
    ctx->area_divisor = 13;
    ctx->min_length = 156;
    g_easy_mode_count = 0;
    ctx->swipe_control->first_frame = 1;
    ctx->swipe_control->last_result = -1;
    g_g3_algo_api_state = G3_STATE_ENROLLING;
    G3_LOG(3, "9909FF==>");
    return ctx;
}

int32_t g3api_set_enroll_context(g3_enroll_context *ctx, int32_t id, int32_t value)
{
    G3_LOG(3, "991001==>%d %d", id, value);
    // Checked in order null, state, magic, so outside the enrolling state every non-null context
    // gets kWrongState.
    if (ctx == nullptr) {
        return kNull;
    }
    if (g_g3_algo_api_state != G3_STATE_ENROLLING) {
        return kWrongState;
    }
    if (!live(ctx)) {
        return kBadMagic;
    }
    for (const SettingRow &row : kSettings) {
        if (row.id == id) {
            const int32_t rc = applySetting(ctx, row, value);
            if (rc == 0) {
                G3_LOG(3, "9910FF==>");
            }
            return rc;
        }
    }
    return kBadSetting;
}

// Readable in any state while the context is live; an id not listed gives kBadSetting with *out
// left alone.
int32_t g3api_get_enroll_context(g3_enroll_context *ctx, int32_t id, int32_t *out)
{
    G3_LOG(3, "991101==>%d", id);
    if (ctx == nullptr || out == nullptr) {
        return kNull;
    }
    if (!live(ctx)) {
        return kBadMagic;
    }
    const g3_enroll_environment *env = ctx->environment;
    switch (id) {
    case 1214:
        *out = g_opt->separate_captures;
        break;
    case 1215:
        *out = g_opt->enroll_count;
        break;
    case 1231:
        *out = g_opt->redundancy_mode;
        break;
    case 1232:
        *out = g_opt->redundancy_threshold;
        break;
    // Both ids report captures taken so far, e.g. 12 with 9 remaining gives 3.
    case 1254:
    case 1256:
        *out = g_opt->enroll_count - ctx->remaining;
        break;
    // The environment is null once the template has been taken, and 0 is reported then.
    case 1257:
        *out = env != nullptr ? env->area : 0;
        break;
    case 1258:
        *out = ctx->swipe_progress[6];
        break;
    case 1259:
        *out = ctx->swipe_progress[0];
        break;
    case 1260:
        *out = ctx->swipe_progress[1];
        break;
    case 1261:
        *out = ctx->swipe_progress[7];
        break;
    default:
        return kBadSetting;
    }
    G3_LOG(3, "9911FF==>%d", *out);
    return 0;
}

int32_t g3api_enroll(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                     int32_t *progress, int32_t *engine_out)
{
    G3_LOG(3, "991201==>");
    if (image == nullptr || ctx == nullptr || progress == nullptr || engine_out == nullptr) {
        return kNull;
    }
    if (g_g3_algo_api_state != G3_STATE_ENROLLING) {
        return kWrongState;
    }
    if (!live(ctx)) {
        return kBadMagic;
    }
    // While still enrolling, remaining can reach 0 only through setting 1251, since counting it
    // down in the touch modes also ends the session.
    if (ctx->remaining <= 0) {
        return kNoCaptureLeft;
    }
    g3_features *f = nullptr;
    int32_t rc = extractCapture(image, width, height, &f);
    if (rc != 0) {
        if (rc == kExtractFailed) {
            G3_LOG(6, "991202==>Fail");
        }
        return rc;
    }
    G3_LOG(3, "991203==>%d %d", f->count, g_opt->merge_score);
    // A capture with fewer than kMinFeatures features is dropped before the duplicate check and
    // the engine, leaving counts and progress as they were.
    if (f->count < kMinFeatures) {
        G3_LOG(3, "991204==>bad image");
        *progress = g_last_percentage;
        g3_free_features(f);
        return kBadImage;
    }
    // With db_check set, each capture is first matched against the enrolled database, so an
    // already enrolled finger is refused with kDuplicate before it reaches the environment.
    if (ctx->db_check != 0) {
        rc = duplicateFinger(f);
        if (rc != 0) {
            g3_free_features(f);
            return rc;
        }
    }
    // Prediction is switched off only for the engine call and restored right after, so other users
    // of g_opt see the caller's setting.
    const int32_t saved_predict = g_opt->predict_mode;
    g_opt->predict_mode = 0;
    rc = g3_enroll_add_feature(f, ctx->environment, engine_out, g_opt);
    g_opt->predict_mode = saved_predict;
    g3_free_features(f);
    G3_LOG(3, "991208a==>%d %d", saved_predict, ctx->redundant_pending);
    // An engine error means the capture is not in the environment: it is
    // reported as it is and counts nothing.
    if (rc < 0) {
        G3_LOG(6, "991208b==>%d", rc);
        return rc;
    }
    // A pending mark forces this capture to be redundant only when count_redundant is 0 at this
    // point; the mark is cleared when used.
    bool redundant = rc == kEngineRedundant;
    if (ctx->redundant_pending != 0 && ctx->count_redundant == 0) {
        ctx->redundant_pending = 0;
        redundant = true;
    }
    // Only the two touch modes count captures here; any other mode leaves the capture in the
    // environment and returns kNoCaptureLeft.
    if (ctx->mode == 0) {
        return touchMode0(ctx, redundant, progress);
    }
    if (ctx->mode == 2) {
        return touchMode2(ctx, redundant, progress);
    }
    G3_LOG(3, "9912FF==>");
    return kNoCaptureLeft;
}

// Modes 0 and 2 go through g3api_enroll with its own checks, leaving the map and motion outputs
// untouched; every other mode goes to the swipe engine with all arguments.
int32_t g3api_enroll_ex(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                        int32_t *progress, int32_t map_width, int32_t map_height, int32_t *dx, int32_t *dy,
                        int32_t *match_score, int32_t *direction, int32_t *engine_out)
{
    G3_LOG(3, "993801==>");
    if (ctx == nullptr || progress == nullptr) {
        return kNull;
    }
    if (g_g3_algo_api_state != G3_STATE_ENROLLING) {
        return kWrongState;
    }
    if (ctx->mode == 0 || ctx->mode == 2) {
        return g3api_enroll(image, width, height, ctx, progress, engine_out);
    }
    return g3_swipe_enroll_ex(image, width, height, ctx, progress, map_width, map_height, dx, dy, match_score,
                              direction, engine_out);
}

uint8_t *g3api_get_enroll_template(g3_enroll_context *ctx, int32_t *length)
{
    G3_LOG(3, "992201==>");
    // Once packed, the template is returned from the global on every later call, before any check
    // and without writing *length, so the caller keeps the length from the first successful call.
    if (g_return_enrolltemplate != nullptr) {
        return g_return_enrolltemplate;
    }
    if (ctx == nullptr || length == nullptr || g_g3_algo_api_state != G3_STATE_ENROLLED || !live(ctx)) {
        return nullptr;
    }
    // The swipe map block is freed and cleared before finalisation, so releaseContext later sees
    // null there.
    if (ctx->swipe_control->map_block != nullptr) {
        G3_LOG(3, "992202==>");
        KSFree(ctx->swipe_control->map_block);
        ctx->swipe_control->map_block = nullptr;
    }
    if (ctx->template_taken != 0) {
        // Finalisation already consumed the environment and failed.
        *length = 0;
        return nullptr;
    }
    const int32_t saved_predict = g_opt->predict_mode;
    g_opt->predict_mode = 0;
    // Finalisation takes the environment over: the context drops its pointer and marks the
    // template taken before the result is checked, so a failure here cannot be retried and uninit
    // will not free the environment again.
    g3_enroll_feature *t = g3_enroll_final(ctx->environment, g_opt);
    g_opt->predict_mode = saved_predict;
    ctx->environment = nullptr;
    ctx->template_taken = 1;
    if (t == nullptr) {
        G3_LOG(6, "992202==>Fail");
        *length = 0;
        G3_LOG(3, "9922FE==>NULL");
        return nullptr;
    }
    G3_LOG(3, "992204a==>%d %d", g3_count_enroll_feat(t, g_opt), g_opt->predict_mode);
    uint8_t *packed = nullptr;
    int32_t size = 0;
    // Packing is given g_easy_mode_count (setting 1233) by address; the unpacked template is freed
    // whether packing worked or not.
    const int32_t rc = g3_pack_enroll_template(t, &packed, &size, &g_easy_mode_count);
    g3_free_enroll_feature(t);
    if (rc != 0) {
        G3_LOG(6, "992203==>Fail %d", rc);
        KSFree(packed);
        *length = 0;
        G3_LOG(3, "9922FE==>NULL");
        return nullptr;
    }
    g_return_enrolltemplate = packed;
    *length = size;
    G3_LOG(3, "992204==>%d", size);
    G3_LOG(3, "9922FF==>");
    return packed;
}

int32_t g3api_enroll_uninit(g3_enroll_context *ctx)
{
    // The progress reset and log happen before any check.
    g_last_percentage = 0;
    G3_LOG(3, "991701==>");
    if (ctx == nullptr) {
        return kNull;
    }
    if (g_g3_algo_api_state != G3_STATE_ENROLLING && g_g3_algo_api_state != G3_STATE_ENROLLED) {
        return kWrongState;
    }
    if (!live(ctx)) {
        return kBadMagic;
    }
    // The packed template is freed even if the caller still holds the pointer, so it must not be
    // used after this call.
    KSFree(g_return_enrolltemplate);
    g_return_enrolltemplate = nullptr;
    g_g3_algo_api_state = G3_STATE_IDLE;
    // The environment's result is freed and cleared on its own before the environment itself.
    if (ctx->template_taken == 0 && ctx->environment != nullptr) {
        g3_free_enroll_feature(ctx->environment->result);
        ctx->environment->result = nullptr;
        G3_LOG(3, "991702==>");
        g3_free_enroll_environment(ctx->environment);
        ctx->environment = nullptr;
    }
    // A session that checked duplicates also clears the enrolment database it matched against.
    if (ctx->db_check != 0) {
        G3_LOG(3, "991703==>");
        g3api_clear_enroll_db();
        ctx->db_check = 0;
    }
    releaseContext(ctx);
    G3_LOG(3, "9917FF==>");
    return 0;
}

int32_t g3api_enroll_practice(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                              int32_t ignored, int32_t *engine_out)
{
    (void)ignored;
    G3_LOG(3, "991301==>");
    if (image == nullptr || ctx == nullptr || engine_out == nullptr) {
        return kNull;
    }
    // Practice is taken only after completion and before the template is taken, while the
    // environment still exists.
    if (g_g3_algo_api_state != G3_STATE_ENROLLED) {
        return kWrongState;
    }
    if (!live(ctx)) {
        return kBadMagic;
    }
    if (ctx->environment == nullptr) {
        // The template was taken: nothing left to practise on.
        return kWrongState;
    }
    // The count grows by one on every call that gets past the checks above, even if extraction or
    // the feature floor then refuses the image.
    g_opt->enroll_count += 1;
    g3_features *f = nullptr;
    int32_t rc = extractCapture(image, width, height, &f);
    if (rc != 0) {
        if (rc == kExtractFailed) {
            G3_LOG(6, "991302==>Fail");
        }
        return rc;
    }
    G3_LOG(3, "991303==>%d", f->count);
    if (f->count < kMinFeatures) {
        G3_LOG(3, "991304==>bad image");
        g3_free_features(f);
        return kBadImage;
    }
    // Unlike g3api_enroll, prediction stays as the caller set it, and only mode 2 sees the
    // engine's result; other modes get 0.
    rc = g3_enroll_add_feature(f, ctx->environment, engine_out, g_opt);
    g3_free_features(f);
    G3_LOG(3, "9913FF==>%d", rc);
    return ctx->mode == 2 ? rc : 0;
}

int32_t g3api_enroll_append_img(const uint8_t *image, int32_t width, int32_t height, int32_t *engine_out,
                                g3_enroll_context *ctx)
{
    // Works in any API state while the context is live and still holds its environment; it changes
    // neither counts nor progress and returns 1 for every capture handed to the engine, whatever
    // the engine returned, which reaches the caller only through *engine_out.
    G3_LOG(3, "995201==>");
    if (image == nullptr || ctx == nullptr || engine_out == nullptr) {
        return kNull;
    }
    if (!live(ctx)) {
        return kBadMagic;
    }
    if (ctx->environment == nullptr || g_opt == nullptr) {
        return kWrongState;
    }
    g3_features *f = nullptr;
    int32_t rc = extractCapture(image, width, height, &f);
    if (rc != 0) {
        if (rc == kExtractFailed) {
            G3_LOG(6, "995202==>Fail");
        }
        return rc;
    }
    G3_LOG(3, "995203==>%d %d", f->count, g_opt->merge_score);
    if (f->count < kMinFeatures) {
        G3_LOG(3, "995204==>bad image");
        g3_free_features(f);
        return kBadImage;
    }
    const int32_t saved_predict = g_opt->predict_mode;
    g_opt->predict_mode = 0;
    rc = g3_enroll_add_feature(f, ctx->environment, engine_out, g_opt);
    g_opt->predict_mode = saved_predict;
    g3_free_features(f);
    G3_LOG(3, "995205==>%d %d", rc, *engine_out);
    G3_LOG(3, "9952FF==>");
    return 1;
}

} // extern "C"
