// The host's sessions on synthetic prints of both sensor profiles (fixed
// seeds), timed per call over 1000 runs; counters in milliseconds give the
// median and p95 of each measured road next to its baseline in the same
// iterations, and the ratio of their totals.
//
// BM_VerifyRoad: verify_init + extract_feature + verify + verify_uninit of
// one template (no learning), genuine or impostor probes, against one bare
// g3_extract plus one bare g3_match_enroll of the same probe and template
// ("over_base", target at most 1.5).
// BM_VerifyLearn: verify with learning (learn, size rule, repack, encrypt)
// against the bare comparison ("over_bare").
// BM_ExtractFeature: extract_feature against a bare g3_extract of the same
// image ("over_extract", target at most 1.1).
// BM_EnrollCapture: enroll_ex of the capture with the given index, and
// get_enroll_template (index -1), each against one g3_extract of the same
// capture ("over_extract").
// Every benchmark reports the peak heap of the measured call through the
// KSAlloc counters ("peak_kib") next to the E record in play ("e_kib").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "ZuroAlgorithmAPI.h"
#include "g3_extract.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "g3_session.h"
#include "g3_sys.h"
#include "g3_table.h"
#include "synth.h"

namespace
{

// Fixed iteration count of the session benchmarks; with 1000 samples the median and p95 read
// entries 499 and 949 of the sorted times.
constexpr int kRuns = 1000;

// Wall-clock seconds from the monotonic clock, so time the calls spend blocked or waiting also
// counts.
double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Per-run times of one measured road.
struct Samples {
    // One entry in seconds per iteration, pushed for a road and its baseline in the same
    // iteration.
    std::vector<double> t;
    // The over_* ratios divide two such totals, so slow runs weigh by their length rather than by
    // their rank.
    double total() const
    {
        double s = 0;
        for (double v : t) {
            s += v;
        }
        return s;
    }
    // Sorts t in place and picks the entry at floor(q * (n - 1)) without interpolation, returned
    // in milliseconds; for 1000 samples q = 0.95 gives index 949, and empty samples give 0. The
    // reordering leaves total() unchanged.
    double quantile(double q)
    {
        if (t.empty()) {
            return 0;
        }
        std::sort(t.begin(), t.end());
        return t[static_cast<size_t>(q * static_cast<double>(t.size() - 1))] * 1e3;
    }
};

// Adds two counters per road, e.g. road_med_ms and road_p95_ms; each quantile call sorts s, which
// is why it takes a non-const reference.
void report(benchmark::State &state, const char *name, Samples &s)
{
    state.counters[std::string(name) + "_med_ms"] = s.quantile(0.5);
    state.counters[std::string(name) + "_p95_ms"] = s.quantile(0.95);
}

using Bytes = std::vector<uint8_t>;

// One initialised algorithm per profile, with its synthetic prints and an
// enrolled template of finger 0.
struct Profile {
    uint32_t type = 0;
    synth::StandardSet set;
    std::vector<synth::Image> enrol;    // finger 0, enrolment impressions
    std::vector<synth::Image> genuine;  // finger 0, probe impressions
    std::vector<synth::Image> impostor; // finger 1
    // Enrolled template of finger 0 as returned by get_enroll_template; the benchmarks copy it
    // before handing it to verify_init.
    Bytes tmpl;
    // Filled through g3_compress_enroll_feature in profile() and reported as e_kib after division
    // by 1024.
    int32_t eRecord = 0;
};

// Temporary storage directory, created once per process and shared by both profiles.
std::string g_store;

// Creates the directory on first use only; the early return keeps later profile() calls from
// making a new directory or resetting the variable.
void useStore()
{
    if (!g_store.empty()) {
        return;
    }
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array;
    // failure aborts because no storage directory would be set.
    char dir[] = "/tmp/zel-bench-session-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        abort();
    }
    g_store = dir;
    // Overwrites any existing value (last argument 1) and runs before profile() first initialises
    // the algorithm.
    setenv("ZEL_T7410_STORAGE_DIR", dir, 1);
    g_log_level = 7;
}

// Rebuilds a capture deterministically from the set's seeds: the finger's master seed gives the
// master, the impression seed gives this capture, with the sensor's standard parameters. The
// profile type is cast directly to synth::Sensor.
synth::Image captureOf(const Profile &p, uint32_t finger, uint32_t impression)
{
    const synth::Sensor s = static_cast<synth::Sensor>(p.type);
    const synth::Finger &f = p.set.fingers[finger];
    return synth::make_capture(synth::make_master(f.master_seed), s, f.impressions[impression].seed,
                               synth::standard_params(s))
        .img;
}

// One enrolment step on a whole image; the two zero arguments are fixed and every output except
// the return code is discarded.
int32_t enrollEx(const synth::Image &img, g3_enroll_context *ctx)
{
    int32_t progress = 0, dx = 0, dy = 0, score = 0, dir = 0, engine = 0;
    return enroll_ex(img.px.data(), img.w, img.h, ctx, &progress, 0, 0, &dx, &dy, &score, &dir, &engine);
}

// Returns the cached data of one sensor type and, as a side effect, makes the global algorithm
// state (g_opt and the loaded table) match that type.
Profile &profile(uint32_t type)
{
    static std::map<uint32_t, std::unique_ptr<Profile>> profiles;
    useStore();
    // The benchmarks alternate profiles 29 and 19, so the algorithm is torn down and
    // re-initialised whenever the requested type differs from g_opt's sensor_type; this runs
    // before the cache lookup so a cached Profile still gets matching algorithm state.
    if (g_opt == nullptr || g_opt->sensor_type != static_cast<int32_t>(type)) {
        uint8_t record[64] = {};
        // The uninitialisation result is ignored, so it is also called before the very first
        // initialisation.
        algorithm_uninitialization(record, 64);
        const uint8_t zeros[64] = {};
        if (algorithm_initialization_by_sensor(zeros, 64, type, 0) != 0) {
            abort();
        }
        // The match-prediction table is loaded again after every re-initialisation.
        g3api_load_table(G3_TABLE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT);
    }
    // Building happens only when this slot is empty; later calls for the same type return the same
    // object.
    std::unique_ptr<Profile> &slot = profiles[type];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<Profile>();
    Profile &p = *slot;
    p.type = type;
    // The loops below read fingers 0 and 1 and impression indices up to 19 from this set.
    p.set = synth::standard_set(static_cast<synth::Sensor>(type), 5, 2, 20);
    // Enrolment impressions 0 to kEnrolImpressions - 1 of finger 0, and the same indices of finger
    // 1 as impostor probes.
    for (uint32_t i = 0; i < synth::kEnrolImpressions; ++i) {
        p.enrol.push_back(captureOf(p, 0, i));
        p.impostor.push_back(captureOf(p, 1, i));
    }
    // The remaining impressions of finger 0, from kEnrolImpressions up to 19, are the genuine
    // probes, so no probe repeats an enrolment capture.
    for (uint32_t i = synth::kEnrolImpressions; i < 20; ++i) {
        p.genuine.push_back(captureOf(p, 0, i));
    }
    g3_enroll_context *ctx = enroll_init();
    // Same two context settings as BM_EnrollCapture, so the timed enrolments build a template the
    // same way as this one.
    set_enroll_context(ctx, 1215, 6);
    set_enroll_context(ctx, 1229, 1);
    // Feeds captures until enroll_ex returns 2 or the enrolment images run out; the empty body is
    // intended, the condition does the work.
    for (size_t i = 0; i < p.enrol.size() && enrollEx(p.enrol[i], ctx) != 2; ++i) {
    }
    int32_t len = 0;
    const uint8_t *t = get_enroll_template(ctx, &len);
    if (t == nullptr) {
        abort();
    }
    // Copied before enroll_uninit, so the profile keeps its own bytes.
    p.tmpl.assign(t, t + len);
    enroll_uninit(ctx);
    g3_enroll_feature *list = nullptr;
    g3_unpack_enroll_template(&list, p.tmpl.data(), len, nullptr);
    // The template is unpacked only to obtain eRecord; the feature list is freed right after.
    g3_compress_enroll_feature(list, nullptr, &p.eRecord, g_opt);
    g3_free_enroll_feature(list);
    return p;
}

// Baseline extraction on a fresh G3 byte image copy; returns features that may be null, which
// callers check, and the caller frees them.
g3_features *bareExtract(const synth::Image &img)
{
    uint8_t **copy = G3AllocByteImage(img.w, img.h);
    // A single memcpy relies on copy[0] holding all rows contiguously and on px holding w * h
    // bytes.
    memcpy(copy[0], img.px.data(), img.px.size());
    g3_features *f = nullptr;
    g3_extract(copy, img.w, img.h, &f, g_opt);
    G3FreeImage(copy);
    return f;
}

// Runs the host extraction API into out and returns the feature size it reports; out's size is
// passed as the capacity, so callers size it to G3_PROBE_BUFFER_SIZE.
int32_t extractProbe(const synth::Image &img, Bytes &out)
{
    _extract_info info{};
    info.image = const_cast<uint8_t *>(img.px.data());
    info.feature_out = out.data();
    // The second width and height get the same image size.
    info.width = info.second_width = img.w;
    info.height = info.second_height = img.h;
    info.capacity = static_cast<int32_t>(out.size());
    extract_feature(&info);
    return info.feature_size;
}

// Opens a verify session over one template; every caller ignores the result and closes the session
// with verify_uninit before opening the next.
int32_t openSession(Bytes &tmpl)
{
    uint8_t *ptrs[1] = {tmpl.data()};
    int32_t lens[1] = {static_cast<int32_t>(tmpl.size())};
    _verify_init_ vi{ptrs, lens, 1};
    return verify_init(&vi);
}

// Builds the verify request with -1 for matched_index, finger_filter and queue_index; learning is
// 0 in BM_VerifyRoad and 1 in BM_VerifyLearn.
_verify_info_ info(Bytes &probe, int32_t size, Bytes &out, int32_t learning)
{
    _verify_info_ v{};
    v.probe = probe.data();
    v.probe_size = size;
    v.out_template = out.data();
    v.matched_index = -1;
    v.finger_filter = -1;
    v.learning = learning;
    v.queue_index = -1;
    return v;
}

// Extra heap in KiB above the bytes held before the call, clamped to 0 so the unsigned difference
// cannot wrap. Example: peak 307200 with 204800 held gives 100 KiB.
double peakKiB(uint64_t before)
{
    const uint64_t peak = KSBenchPeakBytes();
    return static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
}

// Args: profile, genuine (1) or impostor (0).
void BM_VerifyRoad(benchmark::State &state)
{
    // Switching profile re-initialises the algorithm here, before any timing starts.
    Profile &p = profile(static_cast<uint32_t>(state.range(0)));
    const std::vector<synth::Image> &probes = state.range(1) != 0 ? p.genuine : p.impostor;
    g3_enroll_feature *list = nullptr;
    // The baseline's template is unpacked once outside the loop, so only the road pays for reading
    // the template on each run.
    g3_unpack_enroll_template(&list, p.tmpl.data(), static_cast<int32_t>(p.tmpl.size()), nullptr);
    Bytes tmpl = p.tmpl;
    Bytes probe(G3_PROBE_BUFFER_SIZE, 0);
    Bytes out(G3_TEMPLATE_BUFFER_SIZE, 0);
    Samples road, base;
    double peak = 0;
    size_t i = 0;
    for (auto _ : state) {
        // Probes cycle in order, so over 1000 runs each one is used about equally often.
        const synth::Image &img = probes[i++ % probes.size()];
        // Peak reset and current heap read before t0, so peakKiB covers only the session calls.
        KSBenchResetPeak();
        const uint64_t held = KSBenchCurrentBytes();
        // The road includes opening and closing the session as well as extraction and verify.
        const double t0 = now();
        openSession(tmpl);
        const int32_t size = extractProbe(img, probe);
        _verify_info_ v = info(probe, size, out, 0);
        benchmark::DoNotOptimize(verify(&v));
        verify_uninit();
        const double t1 = now();
        // Peak read before the baseline runs, so its allocations are not counted.
        peak = std::max(peak, peakKiB(held));
        g3_features *f = bareExtract(img);
        int32_t score = 0;
        // If bare extraction fails the baseline covers extraction only and score stays 0.
        if (f != nullptr) {
            g3_match_enroll(list, f, nullptr, g_opt, &score);
        }
        const double t2 = now();
        benchmark::DoNotOptimize(score);
        // Freed after t2, outside both timed spans.
        g3_free_features(f);
        road.t.push_back(t1 - t0);
        base.t.push_back(t2 - t1);
    }
    g3_free_enroll_feature(list);
    // Ratio of summed times, e.g. 1.8 s of road over 1.5 s of baseline gives 1.2.
    state.counters["over_base"] = road.total() / base.total();
    report(state, "road", road);
    report(state, "base", base);
    state.counters["peak_kib"] = peak;
    state.counters["e_kib"] = p.eRecord / 1024.0;
}
// Four runs: profiles 29 and 19, each with genuine and impostor probes.
BENCHMARK(BM_VerifyRoad)
    ->ArgsProduct({{29, 19}, {1, 0}})
    ->ArgNames({"profile", "genuine"})
    ->Iterations(kRuns);

// Args: profile. verify with learning on a fresh copy of the template each run.
void BM_VerifyLearn(benchmark::State &state)
{
    Profile &p = profile(static_cast<uint32_t>(state.range(0)));
    Bytes tmpl = p.tmpl;
    Bytes out(G3_TEMPLATE_BUFFER_SIZE, 0);
    std::vector<Bytes> probes;
    std::vector<int32_t> sizes;
    std::vector<g3_features *> sets;
    // Probes are extracted both ways before the loop, so neither timed span includes extraction.
    for (const synth::Image &img : p.genuine) {
        probes.emplace_back(G3_PROBE_BUFFER_SIZE, 0);
        sizes.push_back(extractProbe(img, probes.back()));
        sets.push_back(bareExtract(img));
    }
    g3_enroll_feature *list = nullptr;
    g3_unpack_enroll_template(&list, p.tmpl.data(), static_cast<int32_t>(p.tmpl.size()), nullptr);
    // Entry 4 of the learning policy is set to 0 for this benchmark and restored afterwards, so
    // later benchmarks see the original value.
    const uint16_t savedLearn = g_learning_policy[4];
    g_learning_policy[4] = 0;
    Samples learn, bare;
    double peak = 0;
    int64_t learned = 0;
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ % probes.size();
        // Opening the session and building the request stay outside the timed span; only verify is
        // timed.
        openSession(tmpl);
        _verify_info_ v = info(probes[k], sizes[k], out, 1);
        KSBenchResetPeak();
        const uint64_t held = KSBenchCurrentBytes();
        const double t0 = now();
        verify(&v);
        const double t1 = now();
        peak = std::max(peak, peakKiB(held));
        verify_uninit();
        // updated is read from the request after verify_uninit and summed for learned_share.
        learned += v.updated;
        int32_t score = 0;
        const double t2 = now();
        if (sets[k] != nullptr) {
            g3_match_enroll(list, sets[k], nullptr, g_opt, &score);
        }
        const double t3 = now();
        benchmark::DoNotOptimize(score);
        learn.t.push_back(t1 - t0);
        bare.t.push_back(t3 - t2);
    }
    g_learning_policy[4] = savedLearn;
    for (g3_features *s : sets) {
        g3_free_features(s);
    }
    g3_free_enroll_feature(list);
    state.counters["over_bare"] = learn.total() / bare.total();
    // Summed updates over iterations, e.g. a total of 250 over 1000 iterations gives 0.25.
    state.counters["learned_share"] = static_cast<double>(learned) / static_cast<double>(state.iterations());
    report(state, "verify", learn);
    report(state, "bare", bare);
    state.counters["peak_kib"] = peak;
    state.counters["e_kib"] = p.eRecord / 1024.0;
}
BENCHMARK(BM_VerifyLearn)->Arg(29)->Arg(19)->ArgNames({"profile"})->Iterations(kRuns);

// Args: profile.
void BM_ExtractFeature(benchmark::State &state)
{
    // Both spans extract the same genuine image; the bare path's features are freed after t2,
    // untimed.
    Profile &p = profile(static_cast<uint32_t>(state.range(0)));
    Bytes probe(G3_PROBE_BUFFER_SIZE, 0);
    Samples api, bare;
    double peak = 0;
    size_t i = 0;
    for (auto _ : state) {
        const synth::Image &img = p.genuine[i++ % p.genuine.size()];
        KSBenchResetPeak();
        const uint64_t held = KSBenchCurrentBytes();
        const double t0 = now();
        benchmark::DoNotOptimize(extractProbe(img, probe));
        const double t1 = now();
        peak = std::max(peak, peakKiB(held));
        g3_features *f = bareExtract(img);
        const double t2 = now();
        g3_free_features(f);
        api.t.push_back(t1 - t0);
        bare.t.push_back(t2 - t1);
    }
    state.counters["over_extract"] = api.total() / bare.total();
    report(state, "api", api);
    report(state, "extract", bare);
    state.counters["peak_kib"] = peak;
}
BENCHMARK(BM_ExtractFeature)->Arg(29)->Arg(19)->ArgNames({"profile"})->Iterations(kRuns);

// Args: profile, capture index (0..5), or -1 for get_enroll_template.
void BM_EnrollCapture(benchmark::State &state)
{
    Profile &p = profile(static_cast<uint32_t>(state.range(0)));
    const int index = static_cast<int>(state.range(1));
    // Captures fed before the measured call: index k feeds 0 to k - 1, and -1 feeds all six so
    // get_enroll_template reads a full enrolment; at least six enrolment images are needed.
    const int upto = index < 0 ? 6 : index;
    Samples call, extract;
    double peak = 0;
    for (auto _ : state) {
        // A fresh context each run, so the measured call always follows the same captures; this
        // setup falls inside Google Benchmark's own timer but outside the counters.
        g3_enroll_context *ctx = enroll_init();
        set_enroll_context(ctx, 1215, 6);
        set_enroll_context(ctx, 1229, 1);
        for (int k = 0; k < upto; ++k) {
            enrollEx(p.enrol[static_cast<size_t>(k)], ctx);
        }
        // Baseline image: the measured capture, or capture 5 when the call is get_enroll_template.
        const synth::Image &img = p.enrol[static_cast<size_t>(index < 0 ? 5 : index)];
        KSBenchResetPeak();
        const uint64_t held = KSBenchCurrentBytes();
        const double t0 = now();
        if (index < 0) {
            int32_t len = 0;
            benchmark::DoNotOptimize(get_enroll_template(ctx, &len));
        } else {
            benchmark::DoNotOptimize(enrollEx(img, ctx));
        }
        const double t1 = now();
        peak = std::max(peak, peakKiB(held));
        // Released between t1 and t2, so neither span includes the teardown.
        enroll_uninit(ctx);
        const double t2 = now();
        g3_features *f = bareExtract(img);
        const double t3 = now();
        g3_free_features(f);
        call.t.push_back(t1 - t0);
        extract.t.push_back(t3 - t2);
    }
    state.counters["over_extract"] = call.total() / extract.total();
    report(state, "call", call);
    report(state, "extract", extract);
    state.counters["peak_kib"] = peak;
    state.counters["e_kib"] = p.eRecord / 1024.0;
}
// Fourteen runs: both profiles times captures 0 to 5 plus the template call.
BENCHMARK(BM_EnrollCapture)
    ->ArgsProduct({{29, 19}, {0, 1, 2, 3, 4, 5, -1}})
    ->ArgNames({"profile", "capture"})
    ->Iterations(kRuns);

} // namespace
