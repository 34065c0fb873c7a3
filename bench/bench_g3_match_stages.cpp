// Profile of the template comparison on kit fingers: where the time of one
// decision goes, stage by stage (the stage clock of
// src/algorithm/session/g3_stage_clock.h, compiled into this program's copy
// of the matcher only).
//
// The accuracy harness enrols kit fingers 1000-1009 of the sensor's standard
// set (outside the evaluation fingers 0-99) through the sessions' own road and
// extracts their probes. BM_DecisionStages/sensor/genuine: one iteration is
// one decision, the verify session's score of a probe against a template
// (g3_verify_one_finger, learning off), cycling over impostor pairs (each
// probe against the next finger's template, as the report times them) or
// genuine pairs, and beside it in the same iteration the bare scan of the
// same pair: every enrolled descriptor against every probe descriptor of its
// class, a streaming popcount (AVX-512 where the processor has it) of the
// words the comparison uses over the probe's packed descriptor array, the
// one the pairing scans. Each benchmark runs with the automatic descriptor
// kernel and again (".../reference") with the scalar reference scan over the
// records. Counters: "us_per_decision" (thread CPU time) and
// "decisions_per_s", "over_scan"
// (decision / bare scan), "pairing_over_scan" (pairing stage / bare scan;
// the label names the kernel), "<stage>_pct" (share
// of the decision), "other_pct" (the verify score's work around the
// comparison: its detail list and the normalisation) and "clock_pct" (the
// stage clock's own cost, an estimate, spread over the stages).
//
//   bench_g3_match_stages [--sensor 29|19] [--profile-out FILE] [benchmark flags]
//
// --profile-out writes the shares as a Markdown section for the accuracy
// report (scripts/accuracy runs it on one core after accuracy_report).
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "g3_lib.h"
#include "g3_match.h"
#include "g3_match_internal.h"
#include "g3_match_scan.h"
#include "g3_stage_clock.h"
#include "ZuroG3AlgorithmAPI.h"
#include "bench_kit_pairs.h"
#include "harness.h"

#if !defined(ZEL_ALGO_STAGE_CLOCK)
#error "bench_g3_match_stages needs the matcher built with its stage clock (zel_algo_stageclock)"
#endif

namespace
{

using namespace bench_kit;

struct StageName {
    g3_match_stage stage;
    const char *key;   // counter prefix
    const char *label; // report row
};
const StageName kStages[] = {
    {G3_MATCH_STAGE_SETUP, "setup", "working memory (probe copy per set, lists, maps)"},
    {G3_MATCH_STAGE_UNIQUENESS, "uniqueness", "descriptor uniqueness"},
    {G3_MATCH_STAGE_PAIRING, "pairing", "candidate pairing (nearest descriptor, ratio test)"},
    {G3_MATCH_STAGE_ALIGNMENT, "alignment", "alignment (rotation hypotheses, offsets, moving the probe)"},
    {G3_MATCH_STAGE_SECONDARY, "secondary", "secondary pairs, uniqueness weighting"},
    {G3_MATCH_STAGE_IMAGE, "image", "probe image normalisation and gradients"},
    {G3_MATCH_STAGE_EXTENSION, "extension", "extension: pairs recovered after alignment, check-block painting"},
    {G3_MATCH_STAGE_DESCRIBE, "describe", "descriptors sampled anew at mapped spots"},
    {G3_MATCH_STAGE_SCORING, "scoring", "pair scoring and duplicates"},
    {G3_MATCH_STAGE_PREDICTION, "prediction", "match-prediction network"},
    {G3_MATCH_STAGE_OVERLAP, "overlap", "overlap marks and feature area"},
    {G3_MATCH_STAGE_RELEASE, "release", "freeing the working memory"},
};
static_assert(sizeof kStages / sizeof kStages[0] == G3_MATCH_STAGE_COUNT, "one row per stage");

// The reference scan of one decision: every usable enrolled descriptor
// against every usable probe descriptor of its class, over the probe's
// packed index (the arrays the pairing scans), a streaming popcount of the
// words the comparison uses that sums the distances and tracks nothing.
#if defined(__x86_64__)
__attribute__((target("avx512f,avx512vpopcntdq"))) int64_t
scanSumAvx512(const g3scan::Partition &p, int32_t stride, int32_t words, const uint64_t *q)
{
    __m512i sum = _mm512_setzero_si512();
    const int32_t blocks = (p.count + 7) / 8;
    for (int32_t k = 0; k < blocks; ++k) {
        const uint64_t *b = p.blocks + static_cast<size_t>(k) * stride * 8;
#pragma GCC unroll 8
        for (int32_t w = 0; w < words; ++w) {
            sum = _mm512_add_epi64(
                sum, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_load_si512(b + 8 * w),
                                                          _mm512_set1_epi64(static_cast<long long>(q[w])))));
        }
    }
    alignas(64) int64_t lanes[8];
    _mm512_store_si512(lanes, sum);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
}
__attribute__((target("popcnt")))
#endif
int64_t
scanSumScalar(const g3scan::Partition &p, int32_t stride, int32_t words, const uint64_t *q)
{
    int64_t sum = 0;
    for (int32_t s = 0; s < p.count; ++s) {
        const uint64_t *e = p.blocks + static_cast<size_t>(s / 8) * stride * 8 + s % 8;
        for (int32_t w = 0; w < words; ++w) {
            sum += __builtin_popcountll(e[8 * w] ^ q[w]);
        }
    }
    return sum;
}

bool vectorScan()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
#else
    return false;
#endif
}

int64_t bareScan(const g3_features *probe, const g3_enroll_feature *tmpl, g3scan::DescIndex &ix)
{
    const int32_t w = g3_match_words(probe, g_opt, 0);
    g3scan::build(ix, probe, w);
    const bool vec = vectorScan();
    int64_t sum = 0;
    for (int32_t k = 0; k < tmpl->count; ++k) {
        const g3_features *set = tmpl->sets[k];
        for (int32_t i = 0; i < set->count; ++i) {
            const g3_feature &f = set->entries[i];
            const g3scan::Partition *p = g3scan::partition(ix, f.flag);
            if (f.angle < 0 || p == nullptr) {
                continue;
            }
            uint64_t q[8];
            memcpy(q, f.descriptor, sizeof q);
#if defined(__x86_64__)
            sum += vec ? scanSumAvx512(*p, ix.words, w, q) : scanSumScalar(*p, ix.words, w, q);
#else
            sum += scanSumScalar(*p, ix.words, w, q);
#endif
        }
    }
    return sum;
}

// Ticks of one stage-clock mark, from a tight loop of marks.
double ticksPerMark()
{
    constexpr int kMarks = 200000;
    g3_stage_clock_reset();
    const uint64_t t0 = g3_stage_ticks();
    for (int i = 0; i < kMarks / 2; ++i) {
        g3_stage_scope s(G3_MATCH_STAGE_SETUP);
        benchmark::ClobberMemory();
    }
    const double per = static_cast<double>(g3_stage_ticks() - t0) / kMarks;
    g3_stage_clock_reset();
    return per;
}

struct Profile {
    synth::Sensor sensor = synth::Sensor::RI528;
    bool genuine = false;
    size_t pairs = 0;
    double us = 0, overScan = 0, clockShare = 0, other = 0;
    double share[G3_MATCH_STAGE_COUNT] = {};
};

// The last completed run per sensor and kind (Google Benchmark's final run
// of a benchmark is the one it reports).
std::vector<Profile> g_profiles;

// kernel: the descriptor scan the matcher uses ("reference": the scalar scan
// over the records it keeps as its reference; null: the automatic choice,
// the one the report's profile shows).
void decisionStages(benchmark::State &state, synth::Sensor sensor, bool genuine, double markTicks,
                    const char *kernel)
{
    if (!g3scan::select(kernel)) {
        state.SkipWithError("kernel not available");
        return;
    }
    const Fixture &fx = fixture(sensor);
    const std::vector<Pair> &ps = fx.pairs[genuine ? 1 : 0];
    if (fx.enrolled->rc() != 0 || ps.empty()) {
        state.SkipWithError("no enrolled kit fingers");
        return;
    }
    double tDecide = 0, tScan = 0;
    uint64_t ticksDecide = 0;
    g3scan::DescIndex index;
    size_t next = 0;
    g3_stage_clock_reset();
    for (auto _ : state) {
        const Pair &p = ps[next];
        next = next + 1 == ps.size() ? 0 : next + 1;
        const double c0 = cpuNow();
        const uint64_t k0 = g3_stage_ticks();
        benchmark::DoNotOptimize(accuracy::verify_score(p.probe, p.tmpl));
        const uint64_t k1 = g3_stage_ticks();
        const double c1 = cpuNow();
        benchmark::DoNotOptimize(bareScan(p.probe, p.tmpl, index));
        const double c2 = cpuNow();
        tDecide += c1 - c0;
        tScan += c2 - c1;
        ticksDecide += k1 - k0;
    }
    const g3_stage_clock_state clock = g3_stage_clock;
    const double n = static_cast<double>(state.iterations());
    Profile prof;
    prof.sensor = sensor;
    prof.genuine = genuine;
    prof.pairs = ps.size();
    prof.us = n > 0 ? tDecide / n * 1e6 : 0;
    prof.overScan = tScan > 0 ? tDecide / tScan : 0;
    const double all = static_cast<double>(ticksDecide);
    double staged = 0;
    for (const StageName &s : kStages) {
        const double t = static_cast<double>(clock.ticks[s.stage]);
        staged += t;
        prof.share[s.stage] = all > 0 ? t / all : 0;
        state.counters[std::string(s.key) + "_pct"] = 100 * prof.share[s.stage];
    }
    prof.other = all > 0 ? (all - staged) / all : 0;
    prof.clockShare = all > 0 ? static_cast<double>(clock.marks) * markTicks / all : 0;
    state.counters["other_pct"] = 100 * prof.other;
    state.counters["clock_pct"] = 100 * prof.clockShare;
    state.counters["us_per_decision"] = prof.us;
    state.counters["decisions_per_s"] = prof.us > 0 ? 1e6 / prof.us : 0;
    state.counters["over_scan"] = prof.overScan;
    state.counters["pairing_over_scan"] =
        tScan > 0 ? prof.share[G3_MATCH_STAGE_PAIRING] * tDecide / tScan : 0;
    state.SetLabel(g3scan::active().name);
    g3scan::select(nullptr);
    if (kernel != nullptr) {
        return; // the report profiles the automatic choice
    }
    for (Profile &old : g_profiles) {
        if (old.sensor == sensor && old.genuine == genuine) {
            old = prof;
            return;
        }
    }
    g_profiles.push_back(prof);
}

std::string pct(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.1f %%", 100 * v);
    return b;
}

void writeProfile(FILE *out, synth::Sensor sensor, const accuracy::Config &cfg)
{
    const Profile *imp = nullptr, *gen = nullptr;
    for (const Profile &p : g_profiles) {
        if (p.sensor == sensor) {
            (p.genuine ? gen : imp) = &p;
        }
    }
    if (imp == nullptr || gen == nullptr) {
        return;
    }
    fprintf(out, "### Profile of the template comparison (%s)\n\n", synth::sensor_name(sensor));
    fprintf(
        out,
        "`bench_g3_match_stages` (Google Benchmark, one core; the matcher's stage clock is compiled into "
        "that program only): kit fingers %u-%u of the standard set (outside the evaluation fingers), "
        "decisions cycled over %zu impostor pairs (each probe against the next finger's template) and %zu "
        "genuine pairs. One decision: %.1f us impostor, %.1f us genuine; %.1fx and %.1fx the bare "
        "descriptor scan of the same pair (every enrolled descriptor against every probe descriptor of "
        "its class, a streaming popcount over the probe's packed descriptor array).\n\n",
        cfg.first_finger, cfg.first_finger + cfg.fingers - 1, imp->pairs, gen->pairs, imp->us, gen->us,
        imp->overScan, gen->overScan);
    fprintf(out, "| stage | impostor decision | genuine decision |\n|---|---|---|\n");
    const StageName *top = &kStages[0];
    for (const StageName &s : kStages) {
        if (imp->share[s.stage] > imp->share[top->stage]) {
            top = &s;
        }
        fprintf(out, "| %s | %s (%.1f us) | %s (%.1f us) |\n", s.label, pct(imp->share[s.stage]).c_str(),
                imp->share[s.stage] * imp->us, pct(gen->share[s.stage]).c_str(), gen->share[s.stage] * gen->us);
    }
    fprintf(out, "| verify score around the comparison (detail list, normalisation) | %s | %s |\n\n",
            pct(imp->other).c_str(), pct(gen->other).c_str());
    fprintf(out,
            "Dominant stage of an impostor decision: %s (%s). The stage clock's own cost is about %s of an "
            "impostor decision (%s genuine), spread over the stages.\n\n",
            top->label, pct(imp->share[top->stage]).c_str(), pct(imp->clockShare).c_str(),
            pct(gen->clockShare).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<synth::Sensor> sensors{synth::Sensor::RI528, synth::Sensor::VO520};
    std::string profileOut;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--sensor") == 0 && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v != "29" && v != "19") {
                fprintf(stderr, "--sensor takes 29 or 19\n");
                return 2;
            }
            sensors = {v == "29" ? synth::Sensor::RI528 : synth::Sensor::VO520};
        } else if (strcmp(argv[i], "--profile-out") == 0 && i + 1 < argc) {
            profileOut = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) {
        return 2;
    }
    FILE *out = nullptr;
    if (!profileOut.empty()) {
        out = fopen(profileOut.c_str(), "w");
        if (out == nullptr) {
            fprintf(stderr, "cannot write %s\n", profileOut.c_str());
            return 1;
        }
    }
    const double markTicks = ticksPerMark();
    for (synth::Sensor sensor : sensors) {
        for (bool genuine : {false, true}) {
            const std::string name = std::string("BM_DecisionStages/") + synth::sensor_name(sensor) +
                                     (genuine ? "/genuine" : "/impostor");
            benchmark::RegisterBenchmark(name.c_str(), [sensor, genuine, markTicks](benchmark::State &st) {
                decisionStages(st, sensor, genuine, markTicks, nullptr);
            });
            benchmark::RegisterBenchmark((name + "/reference").c_str(),
                                         [sensor, genuine, markTicks](benchmark::State &st) {
                                             decisionStages(st, sensor, genuine, markTicks, "reference");
                                         });
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    current().reset();
    int rc = 0;
    for (synth::Sensor sensor : sensors) {
        if (out != nullptr) {
            writeProfile(out, sensor, kitConfig(sensor));
        }
    }
    if (out != nullptr && fclose(out) != 0) {
        rc = 1;
    }
    benchmark::Shutdown();
    return rc;
}
