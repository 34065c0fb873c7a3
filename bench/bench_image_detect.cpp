// Detection library on synthetic prints, each beside a baseline run in the
// same iterations (ratios as counters):
// - IDMinimumImage with k = 12 over a plain 13 x 13 window minimum on a
//   256 x 360 print ("over_plain", target <= 0.3: the sliding window rescans
//   only when its minimum leaves);
// - IDImageType per 120 x 25 capture with the rule-built water table, in
//   absolute time (the feature-extraction baseline it is to be compared with
//   is not in this tree).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ImageDetectLib.h"
#include "KernelSysLib.h"
#include "bench_baseline.h"
#include "g3_table.h"
#include "synth.h"

namespace
{

constexpr int kW = 256;
constexpr int kH = 360;

void plain_min13(const uint8_t *src, uint8_t *dst, int w, int h)
{
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int m = 255;
            for (int yy = std::max(0, y - 6); yy <= std::min(h - 1, y + 6); ++yy) {
                for (int xx = std::max(0, x - 6); xx <= std::min(w - 1, x + 6); ++xx) {
                    m = std::min<int>(m, src[yy * w + xx]);
                }
            }
            dst[y * w + x] = uint8_t(m);
        }
    }
}

void BM_IDMinimumRatio(benchmark::State &state)
{
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, 98, 0, synth::kMasterImpression));
    const synth::Capture c = synth::make_capture(m, kW, kH, synth::seed_of(synth::kKitVersion, 98, 0, 1));
    IDImage *src = IDAllocByteImage(kW, kH);
    IDImage *dst = IDAllocByteImage(kW, kH);
    memcpy(src[0], c.img.px.data(), c.img.px.size());
    std::vector<uint8_t> ref(size_t(kW) * kH);
    bench_baseline::ratio(
        state, "over_plain", [&] { IDMinimumImage(dst, src, kW, kH, 12); },
        [&] { plain_min13(src[0], ref.data(), kW, kH); });
    IDFree2DImage(src);
    IDFree2DImage(dst);
}
BENCHMARK(BM_IDMinimumRatio)->Unit(benchmark::kMillisecond);

void BM_IDImageType120x25(benchmark::State &state)
{
    std::vector<synth::Image> caps;
    for (uint32_t i = 0; i < 16; ++i) {
        const synth::Master m = synth::make_master(synth::seed_of(synth::kKitVersion, 29, i, 0));
        caps.push_back(synth::make_capture(m, synth::Sensor::RI528, 7 + i).img);
    }
    static const bool quiet = [] {
        set_debug_level(5); // the start and finish lines would be timed too
        return true;
    }();
    benchmark::DoNotOptimize(quiet);
    IDDetectInput in{};
    in.width = 120;
    in.height = 25;
    in.waterWeights = WGT_WATER_108X20;
    IDImageType_sensordefault(&in, 29);
    size_t k = 0;
    for (auto _ : state) {
        in.image = caps[k++ % caps.size()].px.data();
        IDImageTypeScores s{};
        int32_t type = 0;
        benchmark::DoNotOptimize(IDImageType(&s, &type, in));
    }
}
BENCHMARK(BM_IDImageType120x25)->Unit(benchmark::kMicrosecond);

} // namespace
