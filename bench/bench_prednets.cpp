// Match prediction and the learned descriptor on kit-derived inputs:
// - IMLmatch_predict_RI528_50x10 per call on maps derived from an RI528 kit
//   capture (218 x 56: a 50 x 10 grid), beside the double-precision reference
//   of the same network in the same iterations: counter "over_double"
//   (target <= 1.0), and "verify_worst_us", the cost of one verify's worst
//   case (64 sets x 5 templates = 320 calls), reported;
// - MLdescriptor_36 per keypoint on 18 x 18 kit patches beside
//   get_feature_data per keypoint on the same capture: "over_sampled"
//   (reported).
#include <benchmark/benchmark.h>

#include "../tests/support/dlref/dlref.h"
#include "KernelSysLib.h"
#include "dl_api_predict.h"
#include "g3_dl_interface.h"
#include "g3_extract.h"
#include "g3_lib.h"
#include "g3_table.h"
#include "ml_model_predict.h"
#include "synth.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using DVec = std::vector<double>;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

synth::Image ri528()
{
    const synth::StandardSet s = synth::standard_set(synth::Sensor::RI528, 0, 1, 1);
    return synth::make_capture(synth::make_master(s.fingers[0].master_seed), 218, 56,
                               s.fingers[0].impressions[0].seed, synth::standard_params(synth::Sensor::RI528))
        .img;
}

// The four maps over the capture's 50 x 10 grid: a cell is paired where its
// 4 x 4 pixels are dark enough, its distance the mean grey level, its
// response the local contrast.
struct Maps {
    uint16_t **dist = G3CAllocUShortImage(50, 10);
    uint16_t **resp = G3CAllocUShortImage(50, 10);
    uint8_t **part = G3CAllocByteImage(50, 10);
    uint8_t **uniq = G3CAllocByteImage(50, 10);
    explicit Maps(const synth::Image &img)
    {
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 50; ++x) {
                int lo = 255, hi = 0, sum = 0;
                for (int r = 0; r < 4; ++r) {
                    for (int c = 0; c < 4; ++c) {
                        const int p = img.at(8 + 4 * x + c, 8 + 4 * y + r);
                        lo = std::min(lo, p);
                        hi = std::max(hi, p);
                        sum += p;
                    }
                }
                dist[y][x] = sum / 16 < 170 ? uint16_t(sum / 8) : uint16_t(0xFFFF);
                resp[y][x] = uint16_t((hi - lo) * 32);
                part[y][x] = 1;
                uniq[y][x] = uint8_t(hi);
            }
        }
    }
    ~Maps()
    {
        G3FreeImage(dist);
        G3FreeImage(resp);
        G3FreeImage(part);
        G3FreeImage(uniq);
    }
};

// The RI528 network in doubles on the same stack.
double predictDouble(const int32_t *stack, const int32_t *t)
{
    DVec in(stack, stack + 5 * 500);
    auto conv = [&](const DVec &x, int w, int h, int nin, int nout) {
        const dlref::Conv c = dlref::same3x3(w, h, nin, nout, 1);
        DVec o = dlref::convReal(c, x.data(), t);
        t += c.tableLen();
        return o;
    };
    auto fc = [&](const DVec &x, int n) {
        DVec o = dlref::fcReal(x.data(), int(x.size()), t, n);
        t += n * (int(x.size()) + 1);
        return o;
    };
    DVec x = conv(conv(in, 50, 10, 5, 4), 50, 10, 4, 4);
    x = dlref::pool(x.data(), 50, 10, 4, false);
    x = conv(conv(x, 25, 5, 4, 8), 25, 5, 8, 8);
    x = dlref::pool(x.data(), 25, 5, 8, false);
    DVec h = fc(dlref::flatten(x.data(), 12, 2, 8), 32);
    for (double &v : h) {
        v = std::max(v, 0.0);
    }
    const DVec o = fc(h, 2);
    return o[1] - o[0];
}

void BM_PredictRI528(benchmark::State &st)
{
    const Maps m(ri528());
    g3_check_block b{m.dist, m.resp, m.part, m.uniq};
    double eng = 0, dbl = 0;
    int64_t calls = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(IMLmatch_predict_RI528_50x10(&b, 50, 10, WGT_IMAGE_MATCH_PREDICT));
        eng += since(t0);
        t0 = Clock::now();
        int32_t *stack =
            MLmatch_predict_gen_checkblock(m.dist[0], m.resp[0], m.part[0], m.uniq[0], 50, 10, 5);
        benchmark::DoNotOptimize(predictDouble(stack, WGT_IMAGE_MATCH_PREDICT));
        KSFree(stack);
        dbl += since(t0);
        ++calls;
    }
    st.counters["over_double"] = eng / dbl;
    st.counters["verify_worst_us"] = calls > 0 ? 320.0 * eng / double(calls) * 1e6 : 0;
}
BENCHMARK(BM_PredictRI528);

void BM_Descriptor36(benchmark::State &st)
{
    const synth::Image img = ri528();
    g3_option o{};
    g3api_set_opt(29, &o);
    g3_extract_work *w = alloc_extract(&o);
    uint8_t **bytes = G3AllocByteImage(img.w, img.h);
    std::memcpy(bytes[0], img.px.data(), img.px.size());
    w->image = convert_to(bytes, img.w, img.h);
    gaussian_1D_convolution(w->image, nullptr, o.smooth_size);
    w->mask = G3CAllocByteImage(img.w, img.h);
    w->width = img.w;
    w->height = img.h;
    g3_kp_derivatives(w, &o);
    g3_extract_info info{w->image,           w->grad_x,           w->grad_y, nullptr,
                         uint16_t(w->width), uint16_t(w->height), nullptr};
    // Keypoints on a grid inside the capture, and their 18 x 18 patches.
    std::vector<std::pair<int, int>> at;
    std::vector<std::vector<uint8_t>> patches;
    for (int y = 16; y + 16 < img.h; y += 6) {
        for (int x = 16; x + 16 < img.w; x += 6) {
            at.emplace_back(x, y);
            std::vector<uint8_t> p(324);
            for (int r = 0; r < 18; ++r) {
                for (int c = 0; c < 18; ++c) {
                    p[size_t(r * 18 + c)] = uint8_t(img.at(x - 9 + c, y - 9 + r));
                }
            }
            patches.push_back(p);
        }
    }
    void *work = MLdescriptor_init();
    double ml = 0, sampled = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        for (const auto &p : patches) {
            uint8_t d[16] = {};
            MLdescriptor_36(p.data(), 18, VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR, d, work);
            benchmark::DoNotOptimize(d);
        }
        ml += since(t0);
        t0 = Clock::now();
        for (const auto &[x, y] : at) {
            g3_feature f{};
            get_feature_data(&f, &info, x << 16, y << 16, &o);
            benchmark::DoNotOptimize(f.descriptor);
        }
        sampled += since(t0);
    }
    st.counters["keypoints"] = double(patches.size());
    st.counters["over_sampled"] = sampled > 0 ? ml / sampled : 0;
    MLdescriptor_uninit(work);
    G3FreeImage(bytes);
    free_extract(w);
}
BENCHMARK(BM_Descriptor36)->Unit(benchmark::kMicrosecond);
} // namespace
