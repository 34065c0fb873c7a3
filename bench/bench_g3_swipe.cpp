// Swipe enrolment on frames cut from a synthetic master (57 x 46, sliding by
// 3 rows), each measured road next to its baseline in the same iterations.
//
// BM_SwipeFrameStep: one frame call of swipe mode 4 (quick-match extraction
// and match, selection, painting, progress) against the bare qm_match of the
// same two frames' quick-match features ("over_qm_match") and against that
// match plus the quick-match extraction of the frame, the quick-match work
// the step has to do ("over_qm", target at most 1.5).
// BM_SwipeFingerUp: the finger-up call of a swipe of kStored frames, per
// stored frame, against one g3_extract of a frame ("over_extract").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "g3_extract.h"
#include "g3_session.h"
#include "g3_swipe.h"
#include "g3_sys.h"
#include "g3_table.h"
#include "synth.h"

namespace
{

constexpr int32_t kW = 57;
constexpr int32_t kH = 46;
constexpr int kFrames = 60;
constexpr int kStored = 10;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void initAlgorithm()
{
    static bool done = false;
    if (done) {
        return;
    }
    char dir[] = "/tmp/zel-bench-swipe-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        abort();
    }
    setenv("ZEL_T7410_STORAGE_DIR", dir, 1);
    g_log_level = 7;
    const uint8_t zeros[64] = {};
    if (algorithm_initialization_by_sensor(zeros, 64, 19, 0) != 0) {
        abort();
    }
    g3api_load_table(G3_TABLE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT);
    done = true;
}

// Frames of one downward swipe over a synthetic master.
const std::vector<std::vector<uint8_t>> &frames()
{
    static std::vector<std::vector<uint8_t>> out;
    if (out.empty()) {
        const synth::Image print = synth::master_image(synth::make_master(4242));
        for (int k = 0; k < kFrames; ++k) {
            std::vector<uint8_t> f(static_cast<size_t>(kW) * kH);
            const int y0 = 40 + 3 * k;
            for (int r = 0; r < kH; ++r) {
                memcpy(&f[static_cast<size_t>(r) * kW],
                       &print.px[static_cast<size_t>(y0 + r) * print.w + 120], kW);
            }
            out.push_back(std::move(f));
        }
    }
    return out;
}

qm_features quickFeatures(const std::vector<uint8_t> &frame)
{
    qm_features f{};
    std::vector<uint8_t> copy = frame;
    qm_option *opt = qm_alloc_option();
    opt->prefilter = 1;
    qm_extract(copy.data(), kW, kH, &f, opt);
    qm_free_option(opt);
    return f;
}

g3_enroll_context *openSwipe()
{
    g3_enroll_context *ctx = enroll_init();
    if (ctx == nullptr || set_enroll_context(ctx, 1200, 4) != 0 || set_enroll_context(ctx, 1237, 0) != 0) {
        abort();
    }
    return ctx;
}

int32_t call(g3_enroll_context *ctx, const uint8_t *img)
{
    int32_t p = 0, dx = 0, dy = 0, score = 0, dir = 0, engine = 0;
    return enroll_ex(img, kW, kH, ctx, &p, 57, 46, &dx, &dy, &score, &dir, &engine);
}

void BM_SwipeFrameStep(benchmark::State &state)
{
    initAlgorithm();
    const auto &fr = frames();
    g3_enroll_context *ctx = openSwipe();
    // Frames are rarely selected: the step stays in its steady state.
    set_enroll_context(ctx, 1236, 250);
    const qm_features a = quickFeatures(fr[0]);
    qm_features b = quickFeatures(fr[1]);
    call(ctx, fr[0].data());
    double step = 0, bare = 0, quick = 0;
    int k = 1;
    for (auto _ : state) {
        // Alternating frames keep the accumulated movement near zero.
        const uint8_t *img = fr[static_cast<size_t>(k)].data();
        k = k == 1 ? 0 : 1;
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(call(ctx, img));
        const auto t1 = Clock::now();
        // The quick-match work of the same frame: its features, then the match.
        std::vector<uint8_t> copy = fr[static_cast<size_t>(k == 1 ? 0 : 1)];
        const auto t1b = Clock::now();
        qm_option *opt = qm_alloc_option();
        opt->prefilter = 1;
        qm_features cur{};
        benchmark::DoNotOptimize(qm_extract(copy.data(), kW, kH, &cur, opt));
        qm_free_option(opt);
        const auto t1c = Clock::now();
        qm_match_detail d{};
        benchmark::DoNotOptimize(qm_match(&a, &b, &d, nullptr));
        const auto t2 = Clock::now();
        step += seconds(t0, t1);
        quick += seconds(t1b, t1c);
        bare += seconds(t1c, t2);
    }
    enroll_uninit(ctx);
    state.counters["step_us"] = step * 1e6 / static_cast<double>(state.iterations());
    state.counters["qm_match_us"] = bare * 1e6 / static_cast<double>(state.iterations());
    state.counters["qm_extract_us"] = quick * 1e6 / static_cast<double>(state.iterations());
    state.counters["over_qm"] = quick + bare > 0 ? step / (quick + bare) : 0;
    state.counters["over_qm_match"] = bare > 0 ? step / bare : 0;
}
BENCHMARK(BM_SwipeFrameStep)->Iterations(2000);

void BM_SwipeFingerUp(benchmark::State &state)
{
    initAlgorithm();
    const auto &fr = frames();
    double up = 0, bare = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g3_enroll_context *ctx = openSwipe();
        call(ctx, fr[0].data());
        for (int k = 1; k <= kStored - 1; ++k) {
            call(ctx, fr[static_cast<size_t>(2 * k)].data()); // 6 rows of travel: selected
        }
        state.ResumeTiming();
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(call(ctx, nullptr));
        const auto t1 = Clock::now();
        uint8_t **img = G3AllocByteImage(kW, kH);
        memcpy(img[0], fr[5].data(), static_cast<size_t>(kW) * kH);
        g3_features *f = nullptr;
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(g3_extract(img, kW, kH, &f, g_opt));
        const auto t3 = Clock::now();
        g3_free_features(f);
        G3FreeImage(img);
        state.PauseTiming();
        enroll_uninit(ctx);
        state.ResumeTiming();
        up += seconds(t0, t1);
        bare += seconds(t2, t3);
    }
    const double perFrame = up / kStored;
    state.counters["per_frame_ms"] = perFrame * 1e3 / static_cast<double>(state.iterations());
    state.counters["extract_ms"] = bare * 1e3 / static_cast<double>(state.iterations());
    state.counters["over_extract"] = bare > 0 ? perFrame / bare : 0;
}
BENCHMARK(BM_SwipeFingerUp)->Iterations(30);

} // namespace
