/*
 * Implements the algorithm's C entry points over a single process-wide World, read and written
 * only while the mutex from lock() is held, so every call locks first, counts itself in calls and
 * then checks the session state. Enrolment keeps its captures in a heap Context that the caller
 * holds as the opaque enrol context: enroll_ex turns each image into 2 x 2 block means, judges it
 * by contrast and correlation, and once enough are accepted averages them into an "MSTP" template.
 * verify_init unpacks such templates into the shared store, extract_feature packs a probe as
 * "MSPB" behind a 5-byte envelope, and verify unwraps that probe and correlates it with each
 * stored template over small shifts. A queued script code replaces the computed result of
 * enroll_ex, extract_feature or verify.
 */
#include "MohAlgoStandIn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "ZuroG3AlgorithmAPI.h"
#include "g3_table.h"

namespace mohstandin
{
namespace
{

// Result codes as the callers see them: enroll_ex answers 1, 2 and 4 for captures it keeps and the
// negative codes for captures it refuses.
constexpr int32_t kOk = 0, kAccepted = 1, kComplete = 2, kRedundantCounted = 4, kRedundantDropped = -8;
constexpr int32_t kFewFeatures = -1, kNoMoreImages = -3, kNoFeatures = -1019, kNullArgument = -1007;
constexpr int32_t kForeignContext = -1010, kWrongState = -1022, kTooManyTemplates = -1024;
constexpr int32_t kTooLong = -1028, kBadLength = -1008, kBadCount = -1889;
constexpr int32_t kBadTable = -1028, kNoMatch = 104;
// Setting ids accepted by set_enroll_context, and the only table id g3api_load_table accepts.
constexpr int32_t kEnrolCountId = 1215, kEnrolRedundantId = 1229, kMatchPredictTable = 2101;
// Stamped into each Context; every call that takes a context compares it, and enroll_uninit zeroes
// it before the delete.
constexpr uint32_t kMagic = 0x5354414Eu; // context magic
constexpr int32_t kMaxTemplates = 5;
// Largest template length verify_init will unpack; Learn::OversizeFlag reports one byte more than
// this.
constexpr int32_t kMaxTemplate = 0x46000;
constexpr int32_t kMaxFeature = 40960;
// One tag byte followed by a 4-byte length, written by extract_feature and checked by verify.
constexpr int32_t kEnvelope = 5;
// An image of w x h pixels gives (w / 2) x (h / 2) cells, so an odd last row or column is dropped:
// a 7 x 5 image yields 3 x 2 cells.
constexpr int kBlock = 2;             // features: 2 x 2 block means
// bestCorrelation tries every offset from -2 to +2 on both axes, 25 placements in all.
constexpr int kShift = 2;             // matching searches +-2 feature cells
constexpr double kMatchAt = 0.6;      // correlation of a match
constexpr double kRedundantAt = 0.98; // correlation of a redundant capture
constexpr int kFeatureContrast = 16;  // a cell this far from the mean is a feature
// A capture with 1 to 10 feature cells is refused as too few; 0 gets the separate no-features
// code.
constexpr int kFewestFeatures = 11;
// Both headers are the 4-byte tag and then width and height as little-endian 16-bit values; the
// cell bytes follow.
constexpr size_t kTemplateHeader = 8; // "MSTP", u16 width, u16 height
constexpr size_t kProbeHeader = 8;    // "MSPB", u16 width, u16 height

// Cell means in row-major order; pack and unpack keep v.size() equal to w * h.
struct Feature {
    int w = 0, h = 0;
    std::vector<uint8_t> v;
};

// One enrolment session, created by enroll_init and deleted by enroll_uninit.
struct Context {
    uint32_t magic = kMagic;
    // Captures to collect, set through id 1215; left at 0, the first kept capture already
    // completes the enrolment.
    int32_t needed = 0;
    // Nonzero makes a near-duplicate capture count towards needed instead of being dropped.
    int32_t redundantCounts = 0;
    std::vector<Feature> accepted;
    // Filled when the enrolment completes; get_enroll_template hands out a pointer into it, so it
    // lives only as long as the context.
    std::vector<uint8_t> tpl; // the finished template
};

// Everything a test can observe or steer; reset replaces the whole value, scripts and counters
// included.
struct World {
    State state = State::Stopped;
    Calls calls;
    std::deque<int32_t> enrollScript, extractScript, verifyScript;
    Learn learn = Learn::Normal;
    std::vector<uint8_t> decision;
    uint32_t sensorType = 0;
    int32_t enrolCount = 0, enrolRedundant = 0;
    // Filled by verify_init and emptied by verify_uninit and algorithm_uninitialization;
    // matched_index is an index into it.
    std::vector<Feature> store; // the verify store
};

// A function-local static, created on first use; the accessors below and every entry point touch
// it only under lock().
World &world()
{
    static World w;
    return w;
}
std::mutex &lock()
{
    static std::mutex m;
    return m;
}

// Takes the oldest scripted code; false on an empty queue makes the caller compute its own result.
bool next(std::deque<int32_t> &script, int32_t &code)
{
    if (script.empty())
        return false;
    code = script.front();
    script.pop_front();
    return true;
}

// Needs at least w * h row-major bytes and w, h of 2 or more, which both callers check before
// calling.
Feature extract(const uint8_t *image, int w, int h)
{
    Feature f;
    f.w = w / kBlock;
    f.h = h / kBlock;
    f.v.resize(static_cast<size_t>(f.w) * static_cast<size_t>(f.h));
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) {
            int sum = 0;
            for (int dy = 0; dy < kBlock; ++dy)
                for (int dx = 0; dx < kBlock; ++dx)
                    sum += image[(y * kBlock + dy) * w + x * kBlock + dx];
            // Integer division truncates: pixels 10, 11, 12 and 12 sum to 45 and give the cell
            // value 11.
            f.v[static_cast<size_t>(y * f.w + x)] = static_cast<uint8_t>(sum / (kBlock * kBlock));
        }
    return f;
}

// Counts cells whose value differs from the mean of all cells by more than 16; a flat image gives
// 0.
int featureCount(const Feature &f)
{
    if (f.v.empty())
        return 0;
    long sum = 0;
    for (uint8_t b : f.v)
        sum += b;
    // Truncated mean: with half the cells at 0 and half at 100 it is 50, and every cell counts as
    // a feature.
    const long mean = sum / static_cast<long>(f.v.size());
    int n = 0;
    for (uint8_t b : f.v)
        n += std::labs(static_cast<long>(b) - mean) > kFeatureContrast ? 1 : 0;
    return n;
}

// Normalised correlation of a and b shifted by (sx, sy), over their overlap.
double correlation(const Feature &a, const Feature &b, int sx, int sy)
{
    // Pearson correlation from running sums over the cells where a, placed at the shift, overlaps
    // b; the result lies between -1 and 1.
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
            const int bx = x + sx, by = y + sy;
            if (bx < 0 || by < 0 || bx >= b.w || by >= b.h)
                continue;
            const double va = a.v[static_cast<size_t>(y * a.w + x)];
            const double vb = b.v[static_cast<size_t>(by * b.w + bx)];
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
            ++n;
        }
    // With fewer than 4 overlapping cells the value is taken as 0 rather than computed.
    if (n < 4)
        return 0;
    const double cov = sab - sa * sb / n, da = saa - sa * sa / n, db = sbb - sb * sb / n;
    // A constant side has no variance, and then the correlation is also taken as 0.
    return da <= 0 || db <= 0 ? 0 : cov / std::sqrt(da * db);
}

// Features of different size never match; otherwise the best of the 25 shifted correlations is
// returned.
double bestCorrelation(const Feature &a, const Feature &b)
{
    if (a.w != b.w || a.h != b.h)
        return 0;
    // Starts below any correlation so that a pair with only negative correlations still reports
    // its largest one.
    double best = -1;
    for (int sy = -kShift; sy <= kShift; ++sy)
        for (int sx = -kShift; sx <= kShift; ++sx)
            best = std::max(best, correlation(a, b, sx, sy));
    return best;
}

// Writes tag, width and height as low byte then high byte, so only the low 16 bits of each size
// are kept, and then the cells.
std::vector<uint8_t> pack(const char *tag, const Feature &f)
{
    std::vector<uint8_t> out(tag, tag + 4);
    out.push_back(static_cast<uint8_t>(f.w & 0xFF));
    out.push_back(static_cast<uint8_t>(f.w >> 8));
    out.push_back(static_cast<uint8_t>(f.h & 0xFF));
    out.push_back(static_cast<uint8_t>(f.h >> 8));
    out.insert(out.end(), f.v.begin(), f.v.end());
    return out;
}

// Refuses a missing buffer, a buffer shorter than the header and a wrong tag before reading the
// sizes.
bool unpack(const char *tag, const uint8_t *bytes, size_t size, size_t header, Feature &f)
{
    if (bytes == nullptr || size < header || std::memcmp(bytes, tag, 4) != 0)
        return false;
    f.w = bytes[4] | (bytes[5] << 8);
    f.h = bytes[6] | (bytes[7] << 8);
    // The payload must hold exactly width * height cells: an 8-byte header with sizes 4 x 3 needs
    // a total of 20 bytes.
    if (size - header != static_cast<size_t>(f.w) * static_cast<size_t>(f.h) || f.v.max_size() < size)
        return false;
    f.v.assign(bytes + header, bytes + size);
    return true;
}

// Needs a non-empty list in which every feature has at least as many cells as the first; size and
// shape come from the first.
Feature average(const std::vector<Feature> &list)
{
    Feature f = list.front();
    for (size_t i = 0; i < f.v.size(); ++i) {
        unsigned sum = 0;
        for (const Feature &g : list)
            sum += g.v[i];
        // Integer mean per cell: 100, 101 and 101 sum to 302 and give 100.
        f.v[i] = static_cast<uint8_t>(sum / list.size());
    }
    return f;
}

} // namespace

State state()
{
    std::lock_guard<std::mutex> g(lock());
    return world().state;
}
Calls calls()
{
    std::lock_guard<std::mutex> g(lock());
    return world().calls;
}
void reset()
{
    std::lock_guard<std::mutex> g(lock());
    // Back to Stopped with an empty store, no scripts, Learn::Normal and zero counters.
    world() = World{};
}
void scriptEnroll(const std::vector<int32_t> &codes)
{
    std::lock_guard<std::mutex> g(lock());
    // Replaces any codes still queued rather than appending to them.
    world().enrollScript.assign(codes.begin(), codes.end());
}
void scriptExtract(const std::vector<int32_t> &codes)
{
    std::lock_guard<std::mutex> g(lock());
    world().extractScript.assign(codes.begin(), codes.end());
}
void scriptVerify(const std::vector<int32_t> &codes)
{
    std::lock_guard<std::mutex> g(lock());
    world().verifyScript.assign(codes.begin(), codes.end());
}
void setLearn(Learn mode)
{
    std::lock_guard<std::mutex> g(lock());
    world().learn = mode;
}
std::vector<uint8_t> lastDecisionData()
{
    std::lock_guard<std::mutex> g(lock());
    return world().decision;
}
uint32_t lastSensorType()
{
    std::lock_guard<std::mutex> g(lock());
    return world().sensorType;
}
int32_t enrolCount()
{
    std::lock_guard<std::mutex> g(lock());
    return world().enrolCount;
}
int32_t enrolRedundant()
{
    std::lock_guard<std::mutex> g(lock());
    return world().enrolRedundant;
}

} // namespace mohstandin

using mohstandin::State;
using namespace mohstandin;

// The weight table the objects hand to g3api_load_table; its contents are not read.
extern "C" const int32_t WGT_IMAGE_MATCH_PREDICT[7454] = {};

extern "C" {

// Starts the session from Stopped; the last argument is not read.
int32_t algorithm_initialization_by_sensor(const uint8_t *decision_data, int32_t length, uint32_t sensor_type,
                                           int32_t)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.init;
    // A second start without a stop fails here before the arguments are looked at.
    if (w.state != State::Stopped)
        return kWrongState;
    if (decision_data == nullptr || length != 64)
        return kNullArgument;
    if (sensor_type != 19 && sensor_type != 29)
        return -1030;
    // Kept so that a stop can write it back and lastDecisionData can return it.
    w.decision.assign(decision_data, decision_data + length);
    w.sensorType = sensor_type;
    w.state = State::Idle;
    return kOk;
}

// Answers in any state and keeps nothing; only a non-null table under id 2101 succeeds.
int32_t g3api_load_table(int32_t id, const void *table)
{
    std::lock_guard<std::mutex> g(lock());
    ++world().calls.loadTable;
    if (table == nullptr || id != kMatchPredictTable)
        return kBadTable;
    return kOk;
}

// Writes the decision data back: what the start received, with its first
// byte counting the stops, so a test sees the write-back.
void algorithm_uninitialization(uint8_t *decision_data_out, int32_t length)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.uninit;
    // A stop while already stopped is counted but changes nothing and writes nothing.
    if (w.state == State::Stopped)
        return;
    // The write-back needs a buffer of at least 64 bytes and a 64-byte copy from the start.
    if (decision_data_out != nullptr && length >= 64 && w.decision.size() == 64) {
        std::memcpy(decision_data_out, w.decision.data(), 64);
        // uint8_t arithmetic, so the count in the first byte wraps from 255 to 0.
        ++decision_data_out[0];
    }
    w.store.clear();
    // Stops from any state; an enrolment context still held by the caller is left as it is.
    w.state = State::Stopped;
}

// Null when the session is not idle or the allocation fails; on success the session stays
// Enrolling until enroll_uninit.
g3_enroll_context *enroll_init(void)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.enrollInit;
    if (w.state != State::Idle)
        return nullptr;
    auto *ctx = new (std::nothrow) mohstandin::Context;
    if (ctx == nullptr)
        return nullptr;
    w.state = State::Enrolling;
    return reinterpret_cast<g3_enroll_context *>(ctx);
}

// Not counted in calls. A null context is reported before the state, the state before the magic; a
// count outside 1..80, such as 0, gives kBadCount and leaves needed unchanged.
int32_t set_enroll_context(g3_enroll_context *context, int32_t id, int32_t value)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    auto *ctx = reinterpret_cast<mohstandin::Context *>(context);
    if (ctx == nullptr)
        return kNullArgument;
    if (w.state != State::Enrolling)
        return kWrongState;
    if (ctx->magic != kMagic)
        return kForeignContext;
    if (id == kEnrolCountId) {
        if (value < 1 || value > 80)
            return kBadCount;
        ctx->needed = value;
        w.enrolCount = value;
    } else if (id == kEnrolRedundantId) {
        ctx->redundantCounts = value;
        w.enrolRedundant = value;
    } else {
        // Any id other than 1215 and 1229 is refused.
        return -1888;
    }
    return kOk;
}

// Checks arguments, magic and state in that order, then takes a scripted or computed code; codes
// 1, 4 and 2 keep the capture. The progress written is kept captures * 100 / needed, truncated: 3
// of 8 gives 37, and it is 0 while needed is 0.
int32_t enroll_ex(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *context,
                  int32_t *progress, int32_t, int32_t, int32_t *, int32_t *, int32_t *, int32_t *, int32_t *)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.enrollEx;
    auto *ctx = reinterpret_cast<mohstandin::Context *>(context);
    if (image == nullptr || ctx == nullptr || progress == nullptr || width < kBlock || height < kBlock)
        return kNullArgument;
    if (ctx->magic != kMagic)
        return kForeignContext;
    // Once complete, each further capture is refused with the no-more-images code until
    // enroll_uninit.
    if (w.state == State::Complete)
        return kNoMoreImages;
    if (w.state != State::Enrolling)
        return kWrongState;
    // Features are taken even for a scripted code, since a kept capture must be stored.
    const Feature f = extract(image, width, height);
    int32_t code = 0;
    if (!next(w.enrollScript, code)) {
        const int n = featureCount(f);
        if (n == 0)
            code = kNoFeatures;
        else if (n < kFewestFeatures)
            code = kFewFeatures;
        else {
            bool redundant = false;
            for (const Feature &a : ctx->accepted)
                redundant = redundant || correlation(a, f, 0, 0) >= kRedundantAt;
            // With redundantCounts at 0 a near duplicate is dropped and does not move progress.
            code = !redundant ? kAccepted : ctx->redundantCounts ? kRedundantCounted : kRedundantDropped;
        }
    }
    if (code == kAccepted || code == kRedundantCounted || code == kComplete) {
        ctx->accepted.push_back(f);
        // Completes on a scripted 2 even with fewer captures than needed, or when the kept count
        // reaches needed; any other code is then reported as 2.
        if (code == kComplete || static_cast<int32_t>(ctx->accepted.size()) >= ctx->needed) {
            ctx->tpl = pack("MSTP", average(ctx->accepted));
            w.state = State::Complete;
            code = kComplete;
        }
    }
    *progress = ctx->needed > 0 ? static_cast<int32_t>(ctx->accepted.size() * 100 / ctx->needed) : 0;
    return code;
}

// Only while the session is Complete; not counted in calls. The bytes belong to the context and go
// away with enroll_uninit.
uint8_t *get_enroll_template(g3_enroll_context *context, int32_t *length)
{
    std::lock_guard<std::mutex> g(lock());
    auto *ctx = reinterpret_cast<mohstandin::Context *>(context);
    if (ctx == nullptr || length == nullptr || ctx->magic != kMagic || world().state != State::Complete)
        return nullptr;
    *length = static_cast<int32_t>(ctx->tpl.size());
    return ctx->tpl.data();
}

// Allowed while enrolling or complete, and returns the session to Idle in both cases.
int32_t enroll_uninit(g3_enroll_context *context)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.enrollUninit;
    auto *ctx = reinterpret_cast<mohstandin::Context *>(context);
    if (ctx == nullptr)
        return kNullArgument;
    if (w.state != State::Enrolling && w.state != State::Complete)
        return kWrongState;
    if (ctx->magic != kMagic)
        return kForeignContext;
    // Cleared before the delete, so the memory no longer holds the magic value.
    ctx->magic = 0;
    delete ctx;
    w.state = State::Idle;
    return kOk;
}

// Only from Idle; more than 5 templates are refused outright, while a negative count loads nothing
// and still succeeds.
int32_t verify_init(_verify_init_ *templates)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.verifyInit;
    if (templates == nullptr)
        return kNullArgument;
    if (w.state != State::Idle)
        return kWrongState;
    if (templates->count > kMaxTemplates)
        return kTooManyTemplates;
    // Templates of an earlier verification session are dropped here too.
    w.store.clear();
    for (int32_t i = 0; i < templates->count; ++i) {
        Feature f;
        const int32_t len = templates->lengths != nullptr ? templates->lengths[i] : 0;
        // A template that fails unpack is skipped without error, so matched_index counts only the
        // stored ones: with template 1 of 3 unreadable, template 2 is reported as index 1.
        if (templates->templates == nullptr || len <= 0 || len > kMaxTemplate ||
            !unpack("MSTP", templates->templates[i], static_cast<size_t>(len), kTemplateHeader, f))
            continue; // skipped, as the algorithm skips templates it cannot read
        w.store.push_back(std::move(f));
    }
    // Reaches Verifying even when no template could be stored.
    w.state = State::Verifying;
    return kOk;
}

// Has no state check, so it also answers while stopped, idle or enrolling.
int32_t extract_feature(_extract_info *info)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.extract;
    if (info == nullptr || info->image == nullptr || info->feature_out == nullptr || info->width < kBlock ||
        info->height < kBlock)
        return kNullArgument;
    int32_t code = 0;
    // A scripted code is returned as is and nothing is written to feature_out.
    if (next(w.extractScript, code))
        return code;
    const Feature f = extract(info->image, info->width, info->height);
    if (featureCount(f) == 0)
        return kNoFeatures;
    // A 20 x 16 image gives 10 x 8 cells, an 88-byte probe and a feature_size of 93.
    const std::vector<uint8_t> probe = pack("MSPB", f);
    const int32_t size = static_cast<int32_t>(probe.size());
    if (size > info->capacity)
        return kTooLong;
    if (size < 1 || size > kMaxFeature)
        return kBadLength;
    // The envelope: a tag and the length, 5 bytes ahead of the feature.
    info->feature_out[0] = 0xE5;
    // The length is copied in host byte order; verify reads it back the same way.
    std::memcpy(info->feature_out + 1, &size, 4);
    std::memcpy(info->feature_out + kEnvelope, probe.data(), probe.size());
    info->feature_size = size + kEnvelope;
    return kOk;
}

// Only while Verifying. The result is written to score and matched_index, and a learned template,
// depending on the Learn mode, to out_template.
int32_t verify(_verify_info_ *info)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.verify;
    if (info == nullptr)
        return kNullArgument;
    if (w.state != State::Verifying)
        return kWrongState;
    // Cleared before any other outcome, so a refused probe or a failed match never reports a
    // learned template.
    info->updated = 0;
    info->out_size = 0;
    int32_t code = 0;
    // The scripted code is consumed here, so a probe refused just below still uses up one queued
    // code.
    const bool scripted = next(w.verifyScript, code);
    if (info->probe == nullptr || info->finger_filter < -1 || info->finger_filter > 4)
        return kNoMatch;
    int32_t size = 0;
    Feature probe;
    // The probe must start with the envelope tag and be long enough to hold its 5 bytes.
    if (info->probe_size < kEnvelope || info->probe[0] != 0xE5)
        return kNoMatch;
    // The length in the envelope must equal probe_size minus 5, or the probe counts as unreadable.
    std::memcpy(&size, info->probe + 1, 4);
    if (size != info->probe_size - kEnvelope ||
        !unpack("MSPB", info->probe + kEnvelope, static_cast<size_t>(size), kProbeHeader, probe))
        return kNoMatch;
    int best = -1;
    // Starting at 0.6 makes that the threshold; with the >= below, a later template with an equal
    // score replaces an earlier one.
    double bestScore = kMatchAt;
    for (size_t i = 0; i < w.store.size(); ++i) {
        const double c = bestCorrelation(probe, w.store[i]);
        if (c >= bestScore) {
            bestScore = c;
            best = static_cast<int>(i);
        }
    }
    // A scripted failure code wins over any computed match, after the search has run.
    if (scripted && code != kOk)
        return code;
    if (best < 0 && !scripted)
        return kNoMatch;
    // A scripted success with no template above 0.6 reports index 0 and a score of 600.
    if (best < 0)
        best = 0; // a scripted match
    // Truncated to thousandths: a correlation of 0.8734 is reported as 873.
    info->score = static_cast<int32_t>(bestScore * 1000);
    info->matched_index = best;
    // Learning needs a request from the caller and a real stored template; the store itself is
    // never replaced by the learned one.
    if (info->learning != 0 && static_cast<size_t>(best) < w.store.size()) {
        switch (w.learn) {
        case Learn::Normal: {
            // Averages the matched template and the probe cell by cell and repacks it as a
            // template; updated stays 0 when out_template is null.
            const Feature learned = average({w.store[static_cast<size_t>(best)], probe});
            const std::vector<uint8_t> tpl = pack("MSTP", learned);
            if (info->out_template != nullptr) {
                std::memcpy(info->out_template, tpl.data(), tpl.size());
                info->updated = 1;
                info->out_size = static_cast<int32_t>(tpl.size());
            }
            break;
        }
        case Learn::KeptTooLarge:
            break; // the match stands, nothing handed out
        // Reports an update without writing any bytes, with a size the callers' limit does not
        // allow.
        case Learn::OversizeFlag:
            info->updated = 1;
            info->out_size = kMaxTemplate + 1;
            break;
        }
    }
    return kOk;
}

// Only from Verifying; returns to Idle and empties the store.
int32_t verify_uninit(void)
{
    std::lock_guard<std::mutex> g(lock());
    World &w = world();
    ++w.calls.verifyUninit;
    if (w.state != State::Verifying)
        return kWrongState;
    w.store.clear();
    w.state = State::Idle;
    return kOk;
}

} // extern "C"
