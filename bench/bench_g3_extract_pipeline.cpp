// Whole extraction per capture on the standard kit sets of RI528 and VO520,
// against the naive clipped 3 x 3 box pass over the same captures in the
// same iterations ("extract_over_box3", target at most 400), with the mean
// time of every stage per capture ("us_<stage>") and the peak bytes held
// through the memory helpers during one extraction ("peak_bytes"). The worst
// case is a noise texture that fills the 512-candidate buffer with extra
// orientations on; it is reported, not held to the target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "KernelSysLibHooks.h"
#include "bench_baseline.h"
#include "g3_extract.h"
#include "synth.h"

namespace
{

struct Case {
    std::string name;
    g3_option opt;
    std::vector<synth::Image> captures;
};

g3_option optionFor(int32_t type)
{
    g3_option o{};
    g3api_set_opt(type, &o);
    return o;
}

Case kitCase(synth::Sensor s)
{
    Case c{synth::sensor_name(s), optionFor(int32_t(s)), {}};
    const synth::StandardSet set = synth::standard_set(s, 0, 4, 2);
    for (const synth::Finger &f : set.fingers) {
        const synth::Master m = synth::make_master(f.master_seed);
        for (const synth::Impression &imp : f.impressions) {
            c.captures.push_back(synth::make_capture(m, s, imp.seed, synth::standard_params(s)).img);
        }
    }
    return c;
}

Case worstCase()
{
    Case c{"worst texture", optionFor(19), {synth::noise(210, 64, 128, 70, 99)}};
    c.opt.keypoint_threshold = 100; // every maximum of the texture counts
    c.opt.orientation_param = 0;
    c.opt.second_angle_ratio = 900; // extra orientations
    return c;
}

const Case &caseOf(int64_t i)
{
    static const Case cases[] = {kitCase(synth::Sensor::RI528), kitCase(synth::Sensor::VO520), worstCase()};
    return cases[i];
}

struct StageClock {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last;
    double total[G3_STAGE_COUNT] = {};
    static void after(int32_t stage, void *ctx)
    {
        auto *c = static_cast<StageClock *>(ctx);
        const Clock::time_point now = Clock::now();
        c->total[stage] += std::chrono::duration<double>(now - c->last).count();
        c->last = now;
    }
};

void BM_Extract(benchmark::State &state)
{
    const Case &c = caseOf(state.range(0));
    const size_t n = c.captures.size();
    std::vector<uint8_t **> inputs, boxOut;
    for (const synth::Image &img : c.captures) {
        inputs.push_back(G3AllocByteImage(img.w, img.h));
        boxOut.push_back(G3AllocByteImage(img.w, img.h));
    }
    StageClock stages;
    uint64_t peak = 0;
    int64_t features = 0, runs = 0;
    const auto extractAll = [&] {
        for (size_t i = 0; i < n; ++i) {
            const synth::Image &img = c.captures[i];
            memcpy(inputs[i][0], img.px.data(), img.px.size());
            const uint64_t before = KSBenchCurrentBytes();
            KSBenchResetPeak();
            g3_features *set = nullptr;
            stages.last = StageClock::Clock::now();
            if (g3_extract_observed(inputs[i], img.w, img.h, &set, &c.opt, StageClock::after, &stages) == 0) {
                features += set->count;
            }
            const uint64_t held = KSBenchPeakBytes() - before;
            peak = held > peak ? held : peak;
            g3_free_features(set);
            ++runs;
        }
    };
    const auto boxAll = [&] {
        for (size_t i = 0; i < n; ++i) {
            const synth::Image &img = c.captures[i];
            memcpy(inputs[i][0], img.px.data(), img.px.size());
            bench_baseline::box3_naive(boxOut[i], inputs[i], img.w, img.h);
        }
    };
    bench_baseline::ratio(state, "extract_over_box3", extractAll, boxAll);
    for (int32_t s = 0; s < G3_STAGE_COUNT; ++s) {
        state.counters[std::string("us_") + G3_EXTRACT_STAGE_NAMES[s]] =
            runs > 0 ? stages.total[s] * 1e6 / double(runs) : 0;
    }
    state.counters["features"] = runs > 0 ? double(features) / double(runs) : 0;
    state.counters["peak_bytes"] = double(peak);
    state.counters["captures"] = double(n);
    state.SetLabel(c.name);
    for (size_t i = 0; i < n; ++i) {
        G3FreeImage(inputs[i]);
        G3FreeImage(boxOut[i]);
    }
}

} // namespace

BENCHMARK(BM_Extract)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
