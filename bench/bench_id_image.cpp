// ID image library on one 256 x 360 synthetic print, each beside a baseline
// run in the same iterations (ratios as counters):
// - IDSmoothImage radius 20 over radius 1 ("r20_over_r1", target <= 1.5: the
//   running sums keep the cost independent of the radius);
// - IDComputeBlockedOrientImage over the image utility library's gradient
//   pass, sobel_edge_detection, of the same print ("over_sobel"); the image
//   utilities have no orientation routine of their own.
#include <benchmark/benchmark.h>

#include <cstring>

#include "IDImage.h"
#include "bench_baseline.h"
#include "g3_lib_image.h"
#include "synth.h"

// The image utility library's gradient pass (its header also declares a
// resample_image of its own, so it is not included here).
extern "C" void sobel_edge_detection(uint8_t **src, int32_t w, int32_t h, int16_t **dst);

namespace
{

using bench_baseline::ratio;
constexpr int kW = 256;
constexpr int kH = 360;

struct Print {
    IDImage *img = nullptr;
    Print()
    {
        const synth::Master m =
            synth::make_master(synth::seed_of(synth::kKitVersion, 99, 0, synth::kMasterImpression));
        const synth::Capture c = synth::make_capture(m, kW, kH, synth::seed_of(synth::kKitVersion, 99, 0, 1));
        img = IDAllocByteImage(kW, kH);
        memcpy(img[0], c.img.px.data(), c.img.px.size());
    }
    ~Print() { IDFree2DImage(img); }
};

void BM_IDSmoothRatio(benchmark::State &state)
{
    const Print p;
    IDImage *work = IDAllocByteImage(kW, kH);
    ratio(
        state, "r20_over_r1",
        [&] {
            IDCopyByteImage(work, p.img, kW, kH);
            IDSmoothImage(kW, kH, work, 20);
        },
        [&] {
            IDCopyByteImage(work, p.img, kW, kH);
            IDSmoothImage(kW, kH, work, 1);
        });
    IDFree2DImage(work);
}

void BM_IDBlockedOrient(benchmark::State &state)
{
    const Print p;
    int32_t bw = 0, bh = 0;
    IDComputeBlockedImageSize(kW, kH, &bw, &bh);
    IDImage *orient = IDAllocByteImage(bw, bh);
    IDImage *coherence = IDAllocByteImage(bw, bh);
    int16_t **grad = reinterpret_cast<int16_t **>(G3AllocTypeImage(kW, kH, 2));
    ratio(
        state, "over_sobel",
        [&] { IDComputeBlockedOrientImage(kW, kH, p.img, bw, bh, orient, coherence, 0); },
        [&] { sobel_edge_detection(p.img, kW, kH, grad); });
    G3FreeImage(grad);
    IDFree2DImage(coherence);
    IDFree2DImage(orient);
}

} // namespace

BENCHMARK(BM_IDSmoothRatio);
BENCHMARK(BM_IDBlockedOrient);
