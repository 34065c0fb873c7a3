// The integer matrix's running-sum filters on the two host frame sizes
// (RI528 218 x 56, VO520 107 x 86): the box mean at radius 1, 4 and 8 and the
// weighted 3x3 blur, beside a plain copy of the same matrix (matrix_copy).
// BM_Ratios times all of them in the same iterations and reports
// "avg8_over_avg1" (target: at most 1.3, the box mean's work per element does
// not grow with the radius) and "blur_over_copy" (target: at most 6).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "g3_lib_matrix.h"

namespace
{

struct Frame {
    int32_t w;
    int32_t h;
};
constexpr Frame kFrames[] = {{218, 56}, {107, 86}};

struct MatrixDeleter {
    void operator()(int_matrix *m) const { matrix_free(m); }
};
using Matrix = std::unique_ptr<int_matrix, MatrixDeleter>;

Matrix filled(Frame f)
{
    Matrix m(matrix_alloc(f.w, f.h));
    uint32_t s = 12345;
    for (int32_t y = 0; y < f.h; ++y) {
        for (int32_t x = 0; x < f.w; ++x) {
            s = s * 1664525u + 1013904223u;
            m->rows[y][x] = static_cast<int32_t>(s >> 19); // 0..8191
        }
    }
    return m;
}

void setElements(benchmark::State &state, Frame f)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.w * f.h);
    state.SetLabel(std::to_string(f.w) + "x" + std::to_string(f.h));
}

void BM_Copy(benchmark::State &state)
{
    const Frame f = kFrames[state.range(0)];
    Matrix src = filled(f);
    Matrix dst(matrix_alloc(f.w, f.h));
    for (auto _ : state) {
        matrix_copy(dst.get(), src.get());
        benchmark::ClobberMemory();
    }
    setElements(state, f);
}

void BM_Average(benchmark::State &state)
{
    const Frame f = kFrames[state.range(0)];
    const int32_t radius = static_cast<int32_t>(state.range(1));
    Matrix src = filled(f);
    Matrix dst(matrix_alloc(f.w, f.h));
    for (auto _ : state) {
        matrix_average(src.get(), dst.get(), radius);
        benchmark::ClobberMemory();
    }
    setElements(state, f);
}

void BM_QuickBlur(benchmark::State &state)
{
    const Frame f = kFrames[state.range(0)];
    Matrix src = filled(f);
    Matrix dst(matrix_alloc(f.w, f.h));
    for (auto _ : state) {
        matrix_quick_blur(src.get(), dst.get());
        benchmark::ClobberMemory();
    }
    setElements(state, f);
}

void BM_Ratios(benchmark::State &state)
{
    const Frame f = kFrames[state.range(0)];
    Matrix src = filled(f);
    Matrix dst(matrix_alloc(f.w, f.h));
    using Clock = std::chrono::steady_clock;
    double copy = 0, blur = 0, avg1 = 0, avg8 = 0;
    auto timed = [](double &acc, auto fn) {
        const auto t0 = Clock::now();
        fn();
        benchmark::ClobberMemory();
        acc += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        timed(copy, [&] { matrix_copy(dst.get(), src.get()); });
        timed(blur, [&] { matrix_quick_blur(src.get(), dst.get()); });
        timed(avg1, [&] { matrix_average(src.get(), dst.get(), 1); });
        timed(avg8, [&] { matrix_average(src.get(), dst.get(), 8); });
    }
    state.counters["avg8_over_avg1"] = avg1 > 0 ? avg8 / avg1 : 0;
    state.counters["blur_over_copy"] = copy > 0 ? blur / copy : 0;
    state.SetLabel(std::to_string(f.w) + "x" + std::to_string(f.h));
}

BENCHMARK(BM_Copy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Average)->ArgsProduct({{0, 1}, {1, 4, 8}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuickBlur)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratios)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
