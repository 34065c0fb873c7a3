// Quick matcher: qm_extract per kit capture (RI528, VO520; the try-index
// settings: coverage and Gaussian pre-filter) beside a naive clipped 3 x 3
// box-filter pass over the same captures ("extract_over_box3", target <= 20),
// and qm_match per pair of full (100-entry) sets beside that pass over a
// VO520 capture ("match_over_box3", target <= 10), once with the default
// early end and once searching every candidate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_baseline.h"
#include "img_util.h"
#include "qm_lib.h"
#include "synth.h"

namespace
{

struct Captures {
    std::vector<synth::Image> raw;
    std::vector<G3ByteImagePtr> blocks; // the same captures as image blocks
};

Captures kit_captures(synth::Sensor s, int count)
{
    Captures out;
    for (int i = 0; i < count; ++i) {
        const synth::Master m = synth::make_master(
            synth::seed_of(synth::kKitVersion, uint32_t(s), uint32_t(i % 2), synth::kMasterImpression));
        synth::Image img =
            synth::make_capture(m, s,
                                synth::seed_of(synth::kKitVersion, uint32_t(s), uint32_t(i % 2), uint32_t(i)),
                                synth::standard_params(s))
                .img;
        G3ByteImagePtr b(G3AllocByteImage(img.w, img.h));
        memcpy(b.get()[0], img.px.data(), img.px.size());
        out.blocks.push_back(std::move(b));
        out.raw.push_back(std::move(img));
    }
    return out;
}

qm_option options()
{
    qm_option *p = qm_alloc_option();
    const qm_option o = *p;
    qm_free_option(p);
    return o;
}

void BM_QmExtract(benchmark::State &state)
{
    const synth::Sensor s = state.range(0) == 0 ? synth::Sensor::RI528 : synth::Sensor::VO520;
    state.SetLabel(synth::sensor_name(s));
    Captures caps = kit_captures(s, 8);
    const int w = caps.raw[0].w, h = caps.raw[0].h;
    qm_option o = options();
    o.coverage_switch = 1;
    o.prefilter = 1;
    G3ByteImagePtr out(G3AllocByteImage(w, h));
    qm_features f{};
    size_t i = 0, j = 0;
    bench_baseline::ratio(
        state, "extract_over_box3",
        [&] {
            synth::Image &c = caps.raw[i++ % caps.raw.size()];
            benchmark::DoNotOptimize(qm_extract(c.px.data(), c.w, c.h, &f, &o));
        },
        [&] { bench_baseline::box3_naive(out.get(), caps.blocks[j++ % caps.blocks.size()].get(), w, h); });
}

// Two overlapping windows of one kit master, each yielding a full set.
void full_sets(qm_features &a, qm_features &b)
{
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, 19, 0, synth::kMasterImpression));
    const synth::Image master = synth::master_image(m);
    auto window = [&](int x0, int y0) {
        synth::Image img(200, 200);
        for (int y = 0; y < 200; ++y) {
            memcpy(&img.px[size_t(y) * 200], &master.px[size_t(y0 + y) * size_t(master.w) + size_t(x0)], 200);
        }
        return img;
    };
    const qm_option o = options();
    synth::Image wa = window(40, 40), wb = window(46, 37);
    qm_extract(wa.px.data(), 200, 200, &a, &o);
    qm_extract(wb.px.data(), 200, 200, &b, &o);
}

void BM_QmMatch(benchmark::State &state)
{
    qm_features a{}, b{};
    full_sets(a, b);
    if (a.count != QM_MAX_FEATURES || b.count != QM_MAX_FEATURES) {
        state.SkipWithError("sets are not full");
        return;
    }
    qm_option o = options();
    if (state.range(0) != 0) {
        o.early_score = 1 << 30;
    }
    state.SetLabel(state.range(0) == 0 ? "early end" : "all candidates");
    Captures caps = kit_captures(synth::Sensor::VO520, 2);
    const int w = caps.raw[0].w, h = caps.raw[0].h;
    G3ByteImagePtr out(G3AllocByteImage(w, h));
    qm_match_detail det{};
    size_t j = 0;
    bench_baseline::ratio(
        state, "match_over_box3", [&] { benchmark::DoNotOptimize(qm_match(&a, &b, &det, &o)); },
        [&] { bench_baseline::box3_naive(out.get(), caps.blocks[j++ % caps.blocks.size()].get(), w, h); });
}

BENCHMARK(BM_QmExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QmMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
