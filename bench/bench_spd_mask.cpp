// One full sensor-pattern mask update (begin, finder, end) per kit capture
// with the fixed scratch overlay, RI528 and VO520, beside a naive clipped
// 3 x 3 box-filter pass over the same raw captures in the same iterations
// ("update_over_box3", target <= 100).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_baseline.h"
#include "img_util.h"
#include "spd_mask.h"
#include "synth.h"

namespace
{

// Each capture kept both as raw pixels and as an image block for the box filter.
struct Captures {
    std::vector<synth::Image> raw;
    std::vector<G3ByteImagePtr> blocks; // the same captures as image blocks
};

Captures kit_captures(synth::Sensor s, int count)
{
    Captures out;
    // i % 2 alternates two fingers while i picks the impression; the scratch overlay goes on
    // before the block copy, so both copies carry it.
    for (int i = 0; i < count; ++i) {
        const synth::Master m = synth::make_master(
            synth::seed_of(synth::kKitVersion, uint32_t(s), uint32_t(i % 2), synth::kMasterImpression));
        synth::Image img = synth::make_capture(m, s, synth::seed_of(synth::kKitVersion, uint32_t(s), uint32_t(i % 2),
                                                                    uint32_t(i)),
                                               synth::standard_params(s))
                               .img;
        synth::scratch_overlay(img);
        G3ByteImagePtr b(G3AllocByteImage(img.w, img.h));
        memcpy(b.get()[0], img.px.data(), img.px.size());
        out.blocks.push_back(std::move(b));
        out.raw.push_back(std::move(img));
    }
    return out;
}

void BM_SpdUpdate(benchmark::State &state)
{
    const synth::Sensor s = state.range(0) == 0 ? synth::Sensor::RI528 : synth::Sensor::VO520;
    state.SetLabel(synth::sensor_name(s));
    g3_option opt{};
    g3api_set_opt(static_cast<int32_t>(s), &opt);
    const Captures caps = kit_captures(s, 8);
    const int w = caps.raw[0].w, h = caps.raw[0].h;
    spd_mask_info info{};
    // The mask state is sized once from the first capture and reused by every update.
    if (spd_mask_info_init(&info, w, h, &opt) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    G3ByteImagePtr out(G3AllocByteImage(w, h));
    size_t i = 0, j = 0;
    bench_baseline::ratio(
        state, "update_over_box3",
        [&] {
            // Cycles through the eight captures; begin, finder and end run in that order on each.
            const synth::Image &c = caps.raw[i++ % caps.raw.size()];
            info.current = const_cast<uint8_t *>(c.px.data());
            info.width = c.w;
            info.height = c.h;
            spd_mask_begin(&info, &opt);
            spd_mask_finder(&info, &opt);
            spd_mask_end(&info);
            benchmark::DoNotOptimize(info.mask[0]);
        },
        [&] { bench_baseline::box3_naive(out.get(), caps.blocks[j++ % caps.blocks.size()].get(), w, h); });
    // Reached only after a successful init, since a failed init returns early.
    spd_mask_info_uninit(&info);
}

BENCHMARK(BM_SpdUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
