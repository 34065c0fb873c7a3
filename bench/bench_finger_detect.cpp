// Finger tests of the detection library per 120 x 25 capture, each beside
// the feature extraction of the same capture in the same iterations (ratios
// as counters, target at most 0.25 each):
// - "lite_over_extract": IPis_fp_image_lite_core (no corner counts);
// - "qty_over_extract": IDapi_get_img_qty (three-type block network).
// The extraction baseline copies the capture first (it may change its input).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ImageDetectFinger.h"
#include "KernelSysLib.h"
#include "bench_baseline.h"
#include "g3_extract.h"
#include "g3_lib.h"
#include "g3_lib_image.h"
#include "g3_sensor_config.h"
#include "synth.h"

namespace
{

const std::vector<synth::Image> &captures()
{
    static const std::vector<synth::Image> caps = [] {
        std::vector<synth::Image> v;
        const synth::StandardSet s = synth::standard_set(synth::Sensor::RI528, 0, 8, 2);
        for (const synth::Finger &f : s.fingers) {
            const synth::Master m = synth::make_master(f.master_seed);
            for (const synth::Impression &i : f.impressions) {
                v.push_back(synth::make_capture(m, synth::Sensor::RI528, i.seed,
                                                synth::standard_params(synth::Sensor::RI528))
                                .img);
            }
        }
        return v;
    }();
    return caps;
}

// Times `candidate` on each capture against the extraction of that capture.
template <typename F> void overExtract(benchmark::State &state, const char *counter, F candidate)
{
    static const bool quiet = [] {
        set_debug_level(5); // no log lines inside the timed calls
        return true;
    }();
    benchmark::DoNotOptimize(quiet);
    g3_option o{};
    g3api_set_opt(29, &o);
    const std::vector<synth::Image> &caps = captures();
    uint8_t **img = G3AllocByteImage(120, 25);
    std::vector<uint8_t> work(120 * 25);
    size_t k = 0;
    bench_baseline::ratio(
        state, counter,
        [&] {
            const synth::Image &c = caps[k % caps.size()];
            memcpy(work.data(), c.px.data(), c.px.size());
            benchmark::DoNotOptimize(candidate(work.data()));
        },
        [&] {
            const synth::Image &c = caps[k++ % caps.size()];
            memcpy(img[0], c.px.data(), c.px.size());
            g3_features *f = nullptr;
            benchmark::DoNotOptimize(g3_extract(img, 120, 25, &f, &o));
            g3_free_features(f);
        });
    G3FreeImage(img);
}

void BM_LikenessOverExtract(benchmark::State &state)
{
    overExtract(state, "lite_over_extract",
                [](uint8_t *p) { return IPis_fp_image_lite_core(p, 120, 25, nullptr, nullptr, 0); });
}
BENCHMARK(BM_LikenessOverExtract)->Unit(benchmark::kMicrosecond);

void BM_BlockQualityOverExtract(benchmark::State &state)
{
    overExtract(state, "qty_over_extract", [](uint8_t *p) {
        int32_t q = 0;
        IDapi_get_img_qty(p, 120, 25, &q);
        return q;
    });
}
BENCHMARK(BM_BlockQualityOverExtract)->Unit(benchmark::kMicrosecond);

} // namespace
