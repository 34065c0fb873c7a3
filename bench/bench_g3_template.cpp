// Template comparison and the enrolment engine on synthetic sets sized like
// host captures.
//
// BM_Template: g3_match_enroll of one probe against templates of 1, 8, 32 and
// 64 sets, next to the same number of bare g3_match calls on the same set
// pairs in the same iterations. Counters: "tmpl_per_s" (template comparisons
// per second, one core), "over_bare" (template time / bare time; target at
// most 1.2), and with the stub prediction network (stub=1, RI528 settings)
// "over_nostub" against the same template without it (target at most 2).
// BM_EnrollAdd: cost of g3_enroll_add_feature by capture index over one
// g3_match ("over_match"); BM_EnrollFinal: g3_enroll_final with the size rule.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "../tests/support/g3sets/g3sets.h"
#include "g3_enroll.h"
#include "g3_match.h"

namespace
{

using namespace g3sets;

// CPU time of the calling thread rather than wall time, so time the thread spends off the CPU is
// not counted.
double now()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Ignores its arguments and returns -200 on every call, so the stub runs see one constant network
// result.
int32_t stubNet(g3_check_block *, int32_t, int32_t, const int32_t *)
{
    return -200;
}

// Options, template and probe of one profile; the template holds the requested number of sets and
// the probe comes from the same master.
struct Fixture {
    g3_option opt{};
    Frame frame{};
    Master master;
    g3_enroll_feature *tmpl = nullptr;
    g3_features *probe = nullptr;
    Fixture(int profile, int sets)
    {
        g3api_set_opt(profile, &opt);
        // Profile 29 uses the kRI528 frame and master argument 150; any other profile uses kVO520
        // and 130.
        frame = profile == 29 ? kRI528 : kVO520;
        master = makeMaster(5, frame, profile == 29 ? 150 : 130, 2, 2);
        // Each set gets its own seed and a cycling pose: rotation -3..3, dx -2..2, dy -1..1.
        // Example: i = 10 gives seed 20, rotation 0, dx -2, dy 0.
        for (int i = 0; i < sets; ++i) {
            CaptureSpec c;
            c.seed = static_cast<uint64_t>(10 + i);
            c.rotation = i % 7 - 3;
            c.dx = i % 5 - 2;
            c.dy = i % 3 - 1;
            c.keepPercent = 80;
            c.flippedBits = 20;
            g3_features *s = capture(master, c);
            g3_append_feature(&tmpl, s);
            g3_free_features(s);
        }
        CaptureSpec p;
        p.seed = 99;
        p.rotation = 4;
        p.keepPercent = 85;
        p.flippedBits = 20;
        probe = capture(master, p);
        // Mask grid of the probe: size less a 16-pixel margin, divided by 4; e.g. a 96 x 112 probe
        // gives 20 x 24.
        const int32_t gw = (probe->width - 16) / 4;
        const int32_t gh = (probe->height - 16) / 4;
        probe->bit_mask = G3CAllocByteImage(gw, gh);
        probe->byte_map = G3CAllocByteImage(gw, gh);
        probe->mask_width = gw;
        probe->mask_height = gh;
    }
    ~Fixture()
    {
        g3_free_enroll_feature(tmpl);
        g3_free_features(probe);
    }
};

// One _g3_match per template set, each on a fresh copy of the probe in work so every call starts
// from the same input; scores are summed so the result is used. Needs at least one set.
int32_t bare(Fixture &f, g3_features *work)
{
    int32_t total = 0;
    for (int32_t j = 0; j < f.tmpl->count; ++j) {
        g3_copy_features(work, f.probe);
        g3_match_detail d{};
        int32_t s = 0;
        _g3_match(f.tmpl->sets[j], work, &f.opt, &d, 0, nullptr, nullptr, nullptr, &s);
        g3_free_match_detail(&d);
        total += s;
    }
    return total;
}

// Args: profile, sets, stub (0/1).
void BM_Template(benchmark::State &state)
{
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const bool stub = state.range(2) != 0;
    // plain drops the prediction network; withStub sets the prediction mode, upper bound and
    // stubNet, and the stub argument picks which one tT measures.
    g3_option plain = f.opt;
    plain.predict_net = nullptr;
    g3_option withStub = f.opt;
    withStub.predict_mode = 3;
    withStub.predict_upper = 1300;
    withStub.predict_net = stubNet;
    g3_features *work = g3_clone_features(f.probe);
    double tT = 0, tB = 0, tPlain = 0;
    for (auto _ : state) {
        int32_t s = 0;
        double t0 = now();
        g3_match_enroll(f.tmpl, f.probe, nullptr, stub ? &withStub : &plain, &s);
        double t1 = now();
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(bare(f, work));
        double t2 = now();
        tT += t1 - t0;
        tB += t2 - t1;
        // Stub runs also time the same comparison without the network, outside tT and tB.
        if (stub) {
            double t3 = now();
            g3_match_enroll(f.tmpl, f.probe, nullptr, &plain, &s);
            tPlain += now() - t3;
        }
    }
    g3_free_features(work);
    // Comparisons per second of CPU time, e.g. 1000 iterations in 0.5 s give 2000.
    state.counters["tmpl_per_s"] = static_cast<double>(state.iterations()) / tT;
    state.counters["over_bare"] = tT / tB;
    if (stub) {
        state.counters["over_nostub"] = tT / tPlain;
    }
}
// Eight plain runs (two profiles by four sizes) plus two stub runs on profile 29 with 8 and 32
// sets; iteration counts are left to Google Benchmark.
BENCHMARK(BM_Template)
    ->ArgsProduct({{29, 19}, {1, 8, 32, 64}, {0}})
    ->Args({29, 8, 1})
    ->Args({29, 32, 1})
    ->ArgNames({"profile", "sets", "stub"});

// Args: profile, capture index (0..11).
void BM_EnrollAdd(benchmark::State &state)
{
    // Twelve sets, so capture indices up to 11 exist.
    Fixture f(static_cast<int>(state.range(0)), 12);
    g3_option o = f.opt;
    o.enroll_method = 0;
    o.predict_net = nullptr;
    const int32_t index = static_cast<int32_t>(state.range(1));
    g3_features *work = g3_clone_features(f.probe);
    double tAdd = 0, tMatch = 0;
    for (auto _ : state) {
        // The environment and earlier adds are rebuilt each run while paused, so every run adds
        // the same capture to the same state.
        state.PauseTiming();
        g3_enroll_environment *env = g3_enroll_init(&o);
        int32_t overlap = 0;
        for (int32_t i = 0; i < index; ++i) {
            g3_enroll_add_feature(f.tmpl->sets[i], env, &overlap, &o);
        }
        state.ResumeTiming();
        double t0 = now();
        g3_enroll_add_feature(f.tmpl->sets[index], env, &overlap, &o);
        double t1 = now();
        g3_copy_features(work, f.probe);
        g3_match_detail d{};
        int32_t s = 0;
        // Baseline: one g3_match of the probe against set 0.
        g3_match(f.tmpl->sets[0], work, &o, &d, &s);
        g3_free_match_detail(&d);
        double t2 = now();
        tAdd += t1 - t0;
        tMatch += t2 - t1;
        state.PauseTiming();
        // The benchmark frees and clears the result itself before releasing the environment.
        g3_free_enroll_feature(env->result);
        env->result = nullptr;
        g3_free_enroll_environment(env);
        state.ResumeTiming();
    }
    g3_free_features(work);
    state.counters["over_match"] = tAdd / tMatch;
}
BENCHMARK(BM_EnrollAdd)->ArgsProduct({{29, 19}, {0, 4, 5, 8, 11}})->ArgNames({"profile", "capture"});

// Times g3_enroll_final after all twelve adds with Google Benchmark's own timer only; the adds and
// freeing the result are paused.
void BM_EnrollFinal(benchmark::State &state)
{
    Fixture f(static_cast<int>(state.range(0)), 12);
    g3_option o = f.opt;
    o.predict_net = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        g3_enroll_environment *env = g3_enroll_init(&o);
        int32_t overlap = 0;
        for (int32_t i = 0; i < 12; ++i) {
            g3_enroll_add_feature(f.tmpl->sets[i], env, &overlap, &o);
        }
        state.ResumeTiming();
        g3_enroll_feature *t = g3_enroll_final(env, &o);
        state.PauseTiming();
        g3_free_enroll_feature(t);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EnrollFinal)->Arg(29)->Arg(19)->ArgName("profile");

} // namespace
