// Keypoint detection by phase (derivatives, response, candidates, sub-pixel
// refinement, orientation, descriptors) and as a whole, on kit captures at the
// resampled sizes of RI528 (218 x 56) and VO520 (107 x 86) and on a noise
// texture (400 x 120) that fills the candidate buffer; and the separable smoothing beside
// the 2-D kernel of the same index on the same image. BM_SmoothingRatio times
// both in the same iterations and reports "separable_over_2d" (target: at
// most 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "g3_extract.h"
#include "synth.h"

namespace
{

// One benchmark input: a label, the 8-bit capture, and the sensor type handed to g3api_set_opt.
// optionFor also reads the label, to pick the texture settings.
struct Input {
    const char *name;
    synth::Image img;
    int32_t type;
};

// Builds the static table on its first call and returns entry i. i comes from state.range(0), so
// it must be 0, 1 or 2. Registering a new argument needs a new entry here.
const Input &input(int64_t i)
{
    static const Input inputs[] = {
        {"RI528 218x56",
         [] {
             // Each kit input is the first impression of the first finger of a one-finger,
             // one-impression standard set. It is rendered directly at the size given in the call
             // (218 x 56 here).
             const synth::StandardSet s = synth::standard_set(synth::Sensor::RI528, 0, 1, 1);
             return synth::make_capture(synth::make_master(s.fingers[0].master_seed), 218, 56,
                                        s.fingers[0].impressions[0].seed,
                                        synth::standard_params(synth::Sensor::RI528))
                 .img;
         }(),
         29},
        {"VO520 107x86",
         [] {
             const synth::StandardSet s = synth::standard_set(synth::Sensor::VO520, 0, 1, 1);
             return synth::make_capture(synth::make_master(s.fingers[0].master_seed), 107, 86,
                                        s.fingers[0].impressions[0].seed,
                                        synth::standard_params(synth::Sensor::VO520))
                 .img;
         }(),
         19},
        {"texture 400x120", synth::noise(400, 120, 128, 70, 99), 29},
    };
    return inputs[i];
}

// These deleters let Work and Set release through free_extract and g3_free_features on reset or at
// scope end, so every early return still frees.
struct WorkDeleter {
    void operator()(g3_extract_work *w) const { free_extract(w); }
};
using Work = std::unique_ptr<g3_extract_work, WorkDeleter>;
struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;

// Starts from the sensor type's defaults. The name test is a starts-with check: rfind at position
// 0 matches only a "texture" prefix.
g3_option optionFor(const Input &in)
{
    g3_option o{};
    g3api_set_opt(in.type, &o);
    if (std::string(in.name).rfind("texture", 0) == 0) {
        o.keypoint_threshold = 100; // so the texture's maxima fill the buffer
        o.orientation_param = 0;
    }
    return o;
}

// The phases write into the work area, so each iteration gets a fresh one. The capture is copied
// into a byte image and converted to the matrix form, and the byte copy is freed. The matrix is
// smoothed in place with the option's smooth_size, then gets a mask image and its dimensions.
Work makeWork(const Input &in, const g3_option &o)
{
    Work w(alloc_extract(&o));
    uint8_t **bytes = G3AllocByteImage(in.img.w, in.img.h);
    memcpy(bytes[0], in.img.px.data(), in.img.px.size());
    w->image = convert_to(bytes, in.img.w, in.img.h);
    G3FreeImage(bytes);
    gaussian_1D_convolution(w->image, nullptr, o.smooth_size);
    w->mask = G3CAllocByteImage(in.img.w, in.img.h);
    w->width = in.img.w;
    w->height = in.img.h;
    return w;
}

// The order here is the run order. BM_Phase compares phases with < and >, and the values 0 to 5
// come from state.range(1) and index kPhaseNames.
enum Phase { kDerivatives, kResponse, kCandidates, kRefinement, kOrientation, kDescriptors };
const char *const kPhaseNames[] = {"derivatives", "response",    "candidates",
                                   "refinement",  "orientation", "descriptors"};

// Runs the phases up to `phase`, timing only that one.
void BM_Phase(benchmark::State &state)
{
    const Input &in = input(state.range(0));
    const Phase phase = static_cast<Phase>(state.range(1));
    const g3_option o = optionFor(in);
    int64_t keypoints = 0;
    for (auto _ : state) {
        // Everything is untimed except the selected phase. The earlier phases still run so that it
        // gets real input.
        state.PauseTiming();
        Work w = makeWork(in, o);
        Set set;
        g3_features *raw = nullptr;
        // Skips every phase after the selected one and times only the selected one. ClobberMemory
        // runs before pausing, so its writes are counted. Example: with phase 2 (candidates),
        // derivatives and response run untimed, candidates is timed, and refinement onward never
        // runs.
        const auto run = [&](Phase p, auto fn) {
            if (p > phase) {
                return;
            }
            if (p == phase) {
                state.ResumeTiming();
            }
            fn();
            if (p == phase) {
                benchmark::ClobberMemory();
                state.PauseTiming();
            }
        };
        run(kDerivatives, [&] { g3_kp_derivatives(w.get(), &o); });
        run(kResponse, [&] { g3_kp_response(w.get(), &o); });
        run(kCandidates, [&] {
            g3_kp_candidates(w.get(), &o, &raw);
            // The set takes the candidates at once, so they are freed even when no later phase
            // runs.
            set.reset(raw);
        });
        run(kRefinement, [&] { g3_kp_refine(w.get(), &o, set.get()); });
        int32_t scratch[2 * (360 + 64)];
        const int32_t shift = 3, bins = 45, window = 8;
        run(kOrientation, [&] {
            for (int32_t i = 0; i < set->count; ++i) {
                // sub_x and sub_y carry 16 fractional bits. Adding 32768, which is half of 65536,
                // before the shift rounds to the nearest pixel: 0x28000 (2.5) gives (163840 +
                // 32768) >> 16 = 3.
                compute_feature_angle((w->sub_x[i] + 32768) >> 16, (w->sub_y[i] + 32768) >> 16,
                                      &set->entries[i].angle, w.get(), 2, nullptr, o.orientation_param,
                                      scratch, bins, window, shift);
            }
        });
        // Built every iteration while timing is paused. It reads the gradients that the
        // derivatives phase filled in.
        g3_extract_info info{w->image,           w->grad_x,           w->grad_y, nullptr,
                             uint16_t(w->width), uint16_t(w->height), nullptr};
        run(kDescriptors, [&] {
            for (int32_t i = 0; i < set->count; ++i) {
                // Keypoints with a negative angle get no descriptor.
                if (set->entries[i].angle >= 0) {
                    get_feature_data(&set->entries[i], &info, w->sub_x[i], w->sub_y[i], &o);
                }
            }
        });
        // Keeps only the last iteration's count. It stays 0 when the selected phase comes before
        // candidates, because the set is then empty.
        keypoints = set ? set->count : 0;
        set.reset();
        w.reset();
        // Timing must be running when the iteration ends, since the next one starts by pausing.
        state.ResumeTiming();
    }
    state.counters["keypoints"] = static_cast<double>(keypoints);
    state.SetLabel(std::string(in.name) + " " + kPhaseNames[phase]);
}

// Only makeWork is untimed. The set and the work area are destroyed at the end of the loop body
// while timing runs, so their release counts in the result.
void BM_FeatureDetection(benchmark::State &state)
{
    const Input &in = input(state.range(0));
    const g3_option o = optionFor(in);
    int64_t features = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Work w = makeWork(in, o);
        state.ResumeTiming();
        int32_t rc = 0;
        Set set(feature_detection(w.get(), &o, &rc));
        benchmark::DoNotOptimize(set.get());
        features = set ? set->count : 0;
    }
    state.counters["features"] = static_cast<double>(features);
    state.SetLabel(in.name);
}

// The separable pass smooths a fresh copy of the source in place. The 2-D pass reads the untouched
// source into b. Both use kernel index 13. For example, 0.3 ms against 1.0 ms gives a ratio of
// 0.3.
void BM_SmoothingRatio(benchmark::State &state)
{
    const Input &in = input(state.range(0));
    uint8_t **bytes = G3AllocByteImage(in.img.w, in.img.h);
    memcpy(bytes[0], in.img.px.data(), in.img.px.size());
    int_matrix *src = convert_to(bytes, in.img.w, in.img.h);
    int_matrix *a = matrix_alloc(in.img.w, in.img.h);
    int_matrix *b = matrix_alloc(in.img.w, in.img.h);
    using Clock = std::chrono::steady_clock;
    double separable = 0, twoD = 0;
    for (auto _ : state) {
        matrix_copy(a, src);
        auto t0 = Clock::now();
        gaussian_1D_convolution(a, nullptr, 13);
        benchmark::ClobberMemory();
        separable += std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        gaussian_2D_convolution(src, b, 13);
        benchmark::ClobberMemory();
        twoD += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["separable_over_2d"] = twoD > 0 ? separable / twoD : 0;
    state.SetLabel(in.name);
    matrix_free(a);
    matrix_free(b);
    matrix_free(src);
    G3FreeImage(bytes);
}

// Every input crossed with every phase: 3 x 6 = 18 runs.
BENCHMARK(BM_Phase)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 5}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeatureDetection)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
// Only the two kit captures are used, not the texture.
BENCHMARK(BM_SmoothingRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
