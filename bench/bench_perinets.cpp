// Whole-window networks on kit RI528 captures, each beside the
// double-precision reference of the same network timed in the same
// iterations (counter "over_double", target <= 1.0):
// - MLvgg_inference_predict_VDM_RI528 with WGT_VDM_528;
// - MLimage_type_ZA616 with a seeded table of the six-class layout (the
//   system ships none).
#include <benchmark/benchmark.h>

#include "../tests/support/dlref/dlref.h"
#include "dl_api_peripheral.h"
#include "g3_table.h"
#include "synth.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using DVec = std::vector<double>;

// Builds the kit's RI528 capture for one finger: a master from the finger's master-impression
// seed, then impression 0 of it with the sensor's standard parameters, keeping only the image.
synth::Image capture(uint32_t finger)
{
    const uint32_t id = uint32_t(synth::Sensor::RI528);
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, id, finger, synth::kMasterImpression));
    return synth::make_capture(m, synth::Sensor::RI528, synth::seed_of(synth::kKitVersion, id, finger, 0),
                               synth::standard_params(synth::Sensor::RI528))
        .img;
}

// Walks one flat weight table, so layers must be called in the table's order. Each call consumes
// its slice and moves t past it: conv by the layer's tableLen(), fc by n * (inputs + 1). For
// example, the VDM head over 1440 inputs to 1 output advances 1441 entries.
struct DRef {
    const int32_t *t;
    DVec conv(const DVec &in, int w, int h, int nin, int nout, int s = 1)
    {
        const dlref::Conv c = dlref::same3x3(w, h, nin, nout, s);
        DVec o = dlref::convReal(c, in.data(), t);
        t += c.tableLen();
        return o;
    }
    DVec fc(const DVec &in, int n)
    {
        DVec o = dlref::fcReal(in.data(), int(in.size()), t, n);
        t += n * (int(in.size()) + 1);
        return o;
    }
};

// Element-wise sum for the residual steps; b must be at least as long as a.
DVec add(DVec a, const DVec &b)
{
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] += b[i];
    }
    return a;
}

// The VDM network in doubles: 120 x 25 one-channel input, conv to 4 and pool to 60 x 12, conv to 8
// and pool to 30 x 6, then one output over the 1440 flattened values.
double vdmDouble(const DVec &in)
{
    DRef r{WGT_VDM_528};
    DVec x = dlref::pool(r.conv(in, 120, 25, 1, 4).data(), 120, 25, 4, false);
    x = dlref::pool(r.conv(x, 60, 12, 4, 8).data(), 60, 12, 8, false);
    return r.fc(dlref::flatten(x.data(), 30, 6, 8), 1)[0];
}

// The six-class network in doubles: stride-2 convs take 108 x 20 down through 54 x 10, 27 x 5 and
// 14 x 3, with residual adds at 27 x 5 and 14 x 3, then 128 rectified hidden units and 6 outputs.
int typeDouble(const DVec &win, const std::vector<int32_t> &t)
{
    DRef r{t.data()};
    DVec a = r.conv(win, 108, 20, 1, 4, 2);
    DVec b = r.conv(a, 54, 10, 4, 8, 2);
    b = add(r.conv(b, 27, 5, 8, 8), b);
    DVec c = r.conv(b, 27, 5, 8, 16, 2);
    c = add(r.conv(c, 14, 3, 16, 16), c);
    DVec h = r.fc(r.conv(c, 14, 3, 16, 32, 2), 128);
    for (double &v : h) {
        v = std::max(v, 0.0);
    }
    const DVec o = r.fc(h, 6);
    // Starting best at 0 makes the result -1 when no output is positive; on ties the lower class
    // is kept.
    int cls = -1;
    double best = 0;
    for (int k = 0; k < 6; ++k) {
        if (o[size_t(k)] > best) {
            best = o[size_t(k)];
            cls = k;
        }
    }
    return cls;
}

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_VdmRI528(benchmark::State &st)
{
    const synth::Image img = capture(1);
    std::vector<int32_t> in(img.px.size());
    // Scales each pixel by 255/64 in integers, e.g. 64 becomes 255 and 255 becomes 1016.
    std::transform(img.px.begin(), img.px.end(), in.begin(), [](uint8_t p) { return (255 * p) >> 6; });
    const DVec din(in.begin(), in.end());
    // Seconds summed over all iterations; over_double is their ratio, so values below 1.0 mean the
    // engine is faster.
    double eng = 0, dbl = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(MLvgg_inference_predict_VDM_RI528(in.data(), 120, 25, WGT_VDM_528));
        eng += since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(vdmDouble(din));
        dbl += since(t0);
    }
    st.counters["over_double"] = eng / dbl;
}
BENCHMARK(BM_VdmRI528);

void BM_ImageTypeZA616(benchmark::State &st)
{
    const synth::Image img = capture(2);
    dlref::Rand rnd(616);
    // Seed 616 gives the same table every run, values in [-4096, 4095].
    std::vector<int32_t> t(ML_LEN_SIX_CLASSES_616);
    for (int32_t &v : t) {
        v = rnd.range(-4096, 4095);
    }
    double eng = 0, dbl = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(MLimage_type_ZA616(img.px.data(), 120, 25, t.data()));
        eng += since(t0);
        t0 = Clock::now();
        // The window is built inside the timed part, so the reference pays for its input
        // conversion. The 108 x 20 window starts at column 6, row 2, and 2p - 255 maps 0..255 to
        // -255..255.
        DVec win(2160);
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 108; ++x) {
                win[size_t(y * 108 + x)] = 2.0 * img.at(6 + x, 2 + y) - 255.0;
            }
        }
        benchmark::DoNotOptimize(typeDouble(win, t));
        dbl += since(t0);
    }
    st.counters["over_double"] = eng / dbl;
}
BENCHMARK(BM_ImageTypeZA616);
} // namespace
