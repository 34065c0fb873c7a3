// Image utilities on synthetic captures, each beside a baseline run in the
// same iterations (ratios as counters):
// - G3SmoothImage radius 12 over radius 1 on the RI528 working size 218 x 56
//   ("r12_over_r1", target <= 1.5: the cost must not grow with the radius);
// - G3MedianImage radius 3 over a full-sort median of the same windows
//   ("select_over_sort", target <= 0.5);
// - count_percentage and get_wet_percentage per capture over a naive clipped
//   3 x 3 box-filter pass of the same image ("over_box3").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_baseline.h"
#include "img_util.h"
#include "synth.h"

namespace
{

using bench_baseline::box3_naive;
using bench_baseline::ratio;

struct Images {
    std::vector<G3ByteImagePtr> src; // working-size captures
    int w = 0, h = 0;
};

// Kit captures of the RI528 sensor brought to its working size.
Images working_images(int count)
{
    Images out;
    out.w = 218;
    out.h = 56;
    for (int i = 0; i < count; ++i) {
        const synth::Master m =
            synth::make_master(synth::seed_of(synth::kKitVersion, 29, uint32_t(i), synth::kMasterImpression));
        const synth::Capture c = synth::make_capture(m, synth::Sensor::RI528,
                                                     synth::seed_of(synth::kKitVersion, 29, uint32_t(i), 0),
                                                     synth::standard_params(synth::Sensor::RI528));
        out.src.emplace_back(resample_image(c.img.px.data(), c.img.w, c.img.h, out.w, out.h));
    }
    return out;
}

// Full-sort median of every clipped window.
void median_sort(uint8_t **dst, uint8_t **src, int w, int h, int r)
{
    std::vector<uint8_t> win;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            win.clear();
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                    win.push_back(src[yy][xx]);
                }
            }
            std::sort(win.begin(), win.end());
            const size_t n = win.size();
            dst[y][x] = uint8_t(n % 2 ? win[n / 2] : (win[n / 2 - 1] + win[n / 2]) / 2);
        }
    }
}

void BM_SmoothRadius(benchmark::State &state)
{
    const Images im = working_images(1);
    G3ByteImagePtr dst(G3AllocByteImage(im.w, im.h));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            G3SmoothImage(dst.get(), im.src[0].get(), im.w, im.h, int32_t(state.range(0))));
    }
}

void BM_SmoothRatio(benchmark::State &state)
{
    const Images im = working_images(1);
    G3ByteImagePtr dst(G3AllocByteImage(im.w, im.h));
    ratio(
        state, "r12_over_r1", [&] { G3SmoothImage(dst.get(), im.src[0].get(), im.w, im.h, 12); },
        [&] { G3SmoothImage(dst.get(), im.src[0].get(), im.w, im.h, 1); });
}

void BM_MedianRatio(benchmark::State &state)
{
    const Images im = working_images(1);
    G3ByteImagePtr dst(G3AllocByteImage(im.w, im.h));
    ratio(
        state, "select_over_sort", [&] { G3MedianImage(dst.get(), im.src[0].get(), im.w, im.h, 3); },
        [&] { median_sort(dst.get(), im.src[0].get(), im.w, im.h, 3); });
}

void BM_CountPercentagePerCapture(benchmark::State &state)
{
    const Images im = working_images(8);
    G3ByteImagePtr mask(G3AllocByteImage(im.w, im.h));
    size_t i = 0;
    int32_t cov = 0;
    ratio(
        state, "over_box3",
        [&] {
            count_percentage(im.src[i % im.src.size()].get(), im.w, im.h, mask.get(), &cov);
            benchmark::DoNotOptimize(cov);
        },
        [&] { box3_naive(mask.get(), im.src[i++ % im.src.size()].get(), im.w, im.h); });
}

void BM_WetPercentagePerCapture(benchmark::State &state)
{
    const Images im = working_images(8);
    G3ByteImagePtr out(G3AllocByteImage(im.w, im.h));
    size_t i = 0;
    uint32_t pct = 0;
    ratio(
        state, "over_box3",
        [&] {
            get_wet_percentage(im.src[i % im.src.size()].get(), im.w, im.h, &pct);
            benchmark::DoNotOptimize(pct);
        },
        [&] { box3_naive(out.get(), im.src[i++ % im.src.size()].get(), im.w, im.h); });
}

BENCHMARK(BM_SmoothRadius)->Arg(1)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmoothRatio)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MedianRatio)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountPercentagePerCapture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WetPercentagePerCapture)->Unit(benchmark::kMicrosecond);

} // namespace
