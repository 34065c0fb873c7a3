// Learning outside verify and the enrolment environment record, on synthetic
// feature sets of the RI528 profile (fixed seeds).
//
// BM_DeferredLearning: g3api_learning of a matching probe (probe unpack,
// template comparison, learning, size rule, pack) against the bare
// g3_match_enroll of the same probe and template in the same iterations
// ("over_match", target at most 3). The template is restored before each
// call, untimed, so every call learns the same probe into the same template.
// BM_EnvironmentRecord: the R writer and reader for an environment of 11
// cross-test sets against a memcpy of the written bytes ("over_memcpy").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "../tests/support/g3sets/g3sets.h"
#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "g3_enroll.h"
#include "g3_learning_api.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "g3_session.h"
#include "g3_sys.h"
#include "g3_table.h"

namespace
{

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Runs its setup once per process and returns early once g_opt is set. Storage goes to a new
// temporary directory named through the environment before the algorithm is initialised. Any
// failure aborts, since no benchmark can run without this setup.
void initialise()
{
    if (g_opt != nullptr) {
        return;
    }
    char dir[] = "/tmp/zel-bench-learning-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        abort();
    }
    setenv("ZEL_T7410_STORAGE_DIR", dir, 1);
    g_log_level = 7;
    const uint8_t zeros[64] = {};
    if (algorithm_initialization_by_sensor(zeros, 64, 29, 0) != 0) {
        abort();
    }
    g3api_load_table(G3_TABLE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT);
}

// One synthetic feature set from the master, shifted by dx and dy, with keepPercent 80 and
// flippedBits 20. The caller frees it with g3_free_features.
g3_features *captureOf(const g3sets::Master &m, uint64_t seed, int dx, int dy)
{
    g3sets::CaptureSpec c;
    c.seed = seed;
    c.dx = dx;
    c.dy = dy;
    c.keepPercent = 80;
    c.flippedBits = 20;
    return g3sets::capture(m, c);
}

void BM_DeferredLearning(benchmark::State &state)
{
    initialise();
    // Seed 11 is shared with BM_EnvironmentRecord.
    const g3sets::Master m = g3sets::makeMaster(11, g3sets::kRI528);
    g3_enroll_feature *tmpl = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
    // Six sets with offsets (0,0), (2,1), (4,0), (0,1), (2,0), (4,1).
    for (int i = 0; i < 6; ++i) {
        tmpl->sets[tmpl->count++] = captureOf(m, 100 + static_cast<uint64_t>(i), (i % 3) * 2, i % 2);
    }
    g3_features *probeSet = captureOf(m, 300, 1, 1);
    uint8_t *record = nullptr;
    int32_t len = 0;
    // The probe is compressed and then encrypted with the probe key selector, the form
    // g3api_learning reads from v.probe.
    if (g3_compress_feature(probeSet, &record, &len, g_opt) != 0 ||
        g3api_encrypt_feature(record, &len, G3_PROBE_KEY_SELECTOR) != 0) {
        abort();
    }
    Bytes probe(record, record + len);
    KSFree(record);
    Bytes out(G3_MAX_ENVELOPE_SIZE, 0);
    // These are global settings, so they stay in force for later benchmarks in the process.
    // BM_EnvironmentRecord copies g_opt and inherits learn_max_overlap.
    g_learning_policy[4] = 0;
    g_opt->learn_max_overlap = 101;
    double tl = 0;
    double tm = 0;
    for (auto _ : state) {
        // Slot 0 gets a fresh clone outside the clocks, so every call learns into the same
        // starting template. The previous clone is freed first.
        g3_free_enroll_feature(g_g3_enroll_db.templates[0]);
        g_g3_enroll_db.templates[0] = g3_clone_enroll_feature(tmpl);
        _verify_info_ v{};
        v.probe = probe.data();
        v.probe_size = static_cast<int32_t>(probe.size());
        v.out_template = out.data();
        v.learning = 2;
        v.score = 5000;
        const auto t0 = Clock::now();
        const int32_t rc = g3api_learning(&v, 0, nullptr, 0);
        const auto t1 = Clock::now();
        // The baseline matches the already-unpacked probeSet against tmpl. The ratio therefore
        // includes the unpacking and packing that g3api_learning adds.
        g3_match_detail_list *list = g3_alloc_match_detail_list(tmpl->count);
        int32_t score = 0;
        g3_match_enroll(tmpl, probeSet, list, g_opt, &score);
        g3_free_match_detail_list(list);
        const auto t2 = Clock::now();
        // Checked only after both timings. A probe that is not learned stops the benchmark instead
        // of being averaged in.
        if (rc != 0 || v.updated != 1) {
            state.SkipWithError("the probe was not learned");
            break;
        }
        tl += std::chrono::duration<double>(t1 - t0).count();
        tm += std::chrono::duration<double>(t2 - t1).count();
    }
    // For example, 6 ms of learning against 2 ms of matching gives 3, the target.
    state.counters["over_match"] = tm > 0 ? tl / tm : 0;
    // Nulls the global slot after freeing it, so nothing later sees a dangling template.
    g3_free_enroll_feature(g_g3_enroll_db.templates[0]);
    g_g3_enroll_db.templates[0] = nullptr;
    g3_free_enroll_feature(tmpl);
    g3_free_features(probeSet);
}
BENCHMARK(BM_DeferredLearning)->Unit(benchmark::kMillisecond);

void BM_EnvironmentRecord(benchmark::State &state)
{
    initialise();
    // A copy, so these overrides stay out of the global options.
    g3_option opt = *g_opt;
    opt.enroll_count = 12;
    opt.separate_captures = 11;
    opt.enroll_method = 0; // the cross-tested road, whatever the sensor's default
    opt.swipe_enroll = 0;
    const g3sets::Master m = g3sets::makeMaster(11, g3sets::kRI528);
    g3_enroll_environment *env = g3_enroll_init(&opt);
    int32_t overlap = 0;
    for (int i = 0; i < 11; ++i) {
        g3_features *f = captureOf(m, 200 + static_cast<uint64_t>(i), i % 4, i % 3);
        g3_enroll_add_feature(f, env, &overlap, &opt);
        g3_free_features(f);
    }
    uint8_t *buf = nullptr;
    int32_t len = 0;
    // This first write is the reference: its bytes feed the memcpy baseline and its length gives
    // record_kib.
    if (env->set_count != 11 || g3_compress_enroll_environment(env, &buf, &len, &opt) != 0) {
        state.SkipWithError("the environment did not build");
        g3_free_enroll_environment(env);
        return;
    }
    Bytes copy(static_cast<size_t>(len));
    double tr = 0;
    double tc = 0;
    for (auto _ : state) {
        // The timed span covers writing, a fresh environment, reading back and both frees. The
        // read-back code is checked only after the clocks stop.
        const auto t0 = Clock::now();
        uint8_t *w = nullptr;
        int32_t n = 0;
        g3_compress_enroll_environment(env, &w, &n, &opt);
        g3_enroll_environment *back = g3_enroll_init2();
        const int32_t rc = g3_decompress_enroll_environment(back, w, static_cast<size_t>(n), &opt);
        g3_free_enroll_environment(back);
        KSFree(w);
        const auto t1 = Clock::now();
        memcpy(copy.data(), buf, static_cast<size_t>(len));
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        if (rc != 0) {
            state.SkipWithError("the record did not read back");
            break;
        }
        tr += std::chrono::duration<double>(t1 - t0).count();
        tc += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["over_memcpy"] = tc > 0 ? tr / tc : 0;
    // In KiB; for example, 20480 bytes give 20.
    state.counters["record_kib"] = static_cast<double>(len) / 1024.0;
    KSFree(buf);
    g3_free_enroll_environment(env);
}
BENCHMARK(BM_EnvironmentRecord)->Unit(benchmark::kMicrosecond);

} // namespace
