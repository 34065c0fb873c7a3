// The matcher on synthetic sets sized like host captures (RI528 and VO520
// frames, 150 and 400 entries per set): g3_match per set pair, full and quick,
// next to a bare all-pairs Hamming scan of the same two sets (popcount of the
// eight descriptor words only) in the same iterations. Each benchmark reports
// comparisons per second ("items_per_second") and the ratio of its time to the
// bare scan ("over_scan"); the targets are full within 4x of the scan and
// quick at most 0.6x of full ("quick_over_full" on the quick rows).
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

#include "../tests/support/g3sets/g3sets.h"
#include "g3_match.h"

namespace
{

using namespace g3sets;
// Thread CPU time, so that other load on the machine does not skew the ratios.
struct Clock {
    static double now()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
};

struct Pair {
    g3_features *F = nullptr;
    g3_features *S = nullptr;
    g3_features *work = nullptr;
    g3_option opt{};
    Pair(int profile, int n)
    {
        const Frame fr = profile == 29 ? kRI528 : kVO520;
        g3api_set_opt(profile, &opt);
        Master m = makeMaster(static_cast<uint64_t>(n) * 7 + static_cast<uint64_t>(profile), fr, n, 2, 2);
        CaptureSpec ref;
        ref.keepPercent = 100;
        F = capture(m, ref);
        CaptureSpec shape;
        shape.seed = 3;
        shape.rotation = 12;
        shape.dx = 5;
        shape.dy = -4;
        shape.flippedBits = 10;
        shape.keepPercent = 100;
        S = capture(m, shape);
        work = g3_clone_features(S);
    }
    ~Pair()
    {
        g3_free_features(F);
        g3_free_features(S);
        g3_free_features(work);
    }
};

int32_t bareScan(const g3_features *F, const g3_features *S)
{
    int32_t sum = 0;
    for (int32_t i = 0; i < F->count; ++i) {
        for (int32_t j = 0; j < S->count; ++j) {
            sum += count_hamming_distance(F->entries[i].descriptor, S->entries[j].descriptor, 8, 0);
        }
    }
    return sum;
}

int32_t match(Pair &p, int32_t quick)
{
    g3_copy_features(p.work, p.S);
    int32_t score = 0;
    g3_match_detail det{};
    _g3_match(p.F, p.work, &p.opt, &det, quick, nullptr, nullptr, nullptr, &score);
    g3_free_match_detail(&det);
    return score;
}

double seconds(double d)
{
    return d;
}

// mode 0: full, 1: quick. Args: profile, entries, mode.
void BM_Match(benchmark::State &state)
{
    Pair p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int32_t mode = static_cast<int32_t>(state.range(2));
    double tMatch = 0;
    double tScan = 0;
    double tFull = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(match(p, mode));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(bareScan(p.F, p.S));
        auto t2 = Clock::now();
        tMatch += seconds(t1 - t0);
        tScan += seconds(t2 - t1);
        if (mode == 1) {
            auto t3 = Clock::now();
            benchmark::DoNotOptimize(match(p, 0));
            tFull += seconds(Clock::now() - t3);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["over_scan"] = tMatch / tScan;
    state.counters["match_per_s"] = static_cast<double>(state.iterations()) / tMatch;
    state.counters["scan_per_s"] = static_cast<double>(state.iterations()) / tScan;
    if (mode == 1) {
        state.counters["quick_over_full"] = tMatch / tFull;
    }
    state.counters["entries_F"] = p.F->count;
    state.counters["entries_S"] = p.S->count;
}

BENCHMARK(BM_Match)->ArgsProduct({{29, 19}, {150, 400}, {0, 1}})->ArgNames({"profile", "entries", "quick"});

} // namespace
