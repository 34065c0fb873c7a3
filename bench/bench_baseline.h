// What the image benchmarks measure against: the clipped 3 x 3 box mean
// written plainly, and a timer that runs a candidate and its baseline
// alternately in the same iterations and reports their ratio as a counter.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

namespace bench_baseline
{

inline void box3_naive(uint8_t **dst, uint8_t **src, int w, int h)
{
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int s = 0, n = 0;
            for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy) {
                for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) {
                    s += src[yy][xx];
                    ++n;
                }
            }
            dst[y][x] = uint8_t(s / n);
        }
    }
}

// Times a and b alternately in the same iterations; reports a / b.
inline void ratio(benchmark::State &state, const char *name, const std::function<void()> &a,
                  const std::function<void()> &b)
{
    using Clock = std::chrono::steady_clock;
    double ta = 0, tb = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        a();
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        b();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        ta += std::chrono::duration<double>(t1 - t0).count();
        tb += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters[name] = tb > 0 ? ta / tb : 0;
}

} // namespace bench_baseline
