// Image conversions of the detection library on RI528 synthetic captures
// (120 x 25):
// - IPresample 120 x 25 -> 168 x 43 beside the bilinear resample_image of the
//   same sizes in the same iterations ("area_over_bilinear", target <= 3: the
//   exact area average counts units instead of interpolating);
// - IDgenerate_SuperResolution per capture (boundary rows, bilinear
//   resampling and the generator network), with the bilinear resampling
//   alone beside it ("over_bilinear");
// - IPreconstruct_image_int per capture.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "IDImage.h"
#include "IPConvert.h"
#include "KernelSysLib.h"
#include "bench_baseline.h"
#include "g3_table.h"
#include "synth.h"

namespace
{

using bench_baseline::ratio;
constexpr int kW = 120, kH = 25, kSW = 168, kSH = 43;

std::vector<uint8_t> capture()
{
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, 29, 0, synth::kMasterImpression));
    return synth::make_capture(m, synth::Sensor::RI528, synth::seed_of(synth::kKitVersion, 29, 0, 1)).img.px;
}

void BM_IPresampleOverBilinear(benchmark::State &state)
{
    const std::vector<uint8_t> src = capture();
    ratio(
        state, "area_over_bilinear",
        [&] {
            uint8_t *out = IPresample(src.data(), kW, kH, kSW, kSH);
            benchmark::DoNotOptimize(out);
            KSFree(out);
        },
        [&] {
            IDImage *out = resample_image(src.data(), kW, kH, kSW, kSH);
            benchmark::DoNotOptimize(out);
            IDFree2DImage(out);
        });
}

void BM_SuperResolutionPerCapture(benchmark::State &state)
{
    const std::vector<uint8_t> src = capture();
    const int32_t W = kSW, H = (7168 * (kH + 6) / 5 + 512) >> 10;
    std::vector<uint8_t> dst(size_t(W) * H);
    // The baseline resamples an image of the extended size (source rows plus six).
    std::vector<uint8_t> ext(size_t(kW) * (kH + 6), 128);
    std::memcpy(ext.data() + 3 * kW, src.data(), src.size());
    ratio(
        state, "over_bilinear",
        [&] {
            benchmark::DoNotOptimize(
                IDgenerate_SuperResolution(src.data(), dst.data(), kW, kH, W, H, Mar22_srz_e200_SRZ_table));
        },
        [&] {
            IDImage *out = resample_image(ext.data(), kW, kH + 6, W, H);
            benchmark::DoNotOptimize(out);
            IDFree2DImage(out);
        });
}

void BM_ReconstructPerCapture(benchmark::State &state)
{
    const std::vector<uint8_t> src = capture();
    for (auto _ : state) {
        uint8_t *out = IPreconstruct_image_int(src.data(), kW, kH, 2);
        benchmark::DoNotOptimize(out);
        KSFree(out);
    }
}

} // namespace

BENCHMARK(BM_IPresampleOverBilinear);
BENCHMARK(BM_SuperResolutionPerCapture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReconstructPerCapture)->Unit(benchmark::kMicrosecond);
