// Block-quality detector and border generator on kit captures, each beside
// the double-precision reference of the same network and a naive clipped
// 3 x 3 box-filter pass of the same capture, timed in the same iterations:
// - MLfinger_detect_three_type_16 on a VO520 capture (3 x 2 blocks),
//   counter "over_double" (target <= 1.0) and "over_box3" (reported);
// - MLgenerate_edge_7to3 on an RI528 capture (three rows top and bottom),
//   the same counters.
#include <benchmark/benchmark.h>

#include "../tests/support/dlref/dlref.h"
#include "dl_api.h"
#include "g3_table.h"
#include "synth.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using DVec = std::vector<double>;

// Derives both seeds from the kit version, the sensor id and the finger. The impression slot
// decides which is which: kMasterImpression for the master and 0 for the capture. This way the
// same sensor and finger always give the same image, and each benchmark times identical pixels on
// every run.
synth::Image capture(synth::Sensor s, uint32_t finger)
{
    const uint32_t id = uint32_t(s);
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, id, finger, synth::kMasterImpression));
    return synth::make_capture(m, s, synth::seed_of(synth::kKitVersion, id, finger, 0),
                               synth::standard_params(s))
        .img;
}

// Gives each output pixel the truncated mean of its 3 x 3 neighbourhood, clipped at the borders. A
// corner averages 4 pixels, an edge pixel 6 and an interior pixel 9; for example, a corner sum of
// 1021 gives 1021 / 4 = 255. dst must already hold w * h bytes.
void box3(std::vector<uint8_t> &dst, const synth::Image &src)
{
    const int w = src.w, h = src.h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int s = 0, n = 0;
            for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy) {
                for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) {
                    s += src.at(xx, yy);
                    ++n;
                }
            }
            dst[size_t(y * w + x)] = uint8_t(s / n);
        }
    }
}

// Walks one weight table in the order the layers read it. Each call consumes its layer's slice and
// moves t past it, so the calls must follow the table's layout.
struct DRef {
    const int32_t *t;
    DVec run(const dlref::Conv &c, const DVec &in)
    {
        DVec o = dlref::convReal(c, in.data(), t);
        t += c.tableLen();
        return o;
    }
    DVec fc(const DVec &in, int n)
    {
        DVec o = dlref::fcReal(in.data(), int(in.size()), t, n);
        // Each of the n outputs takes one weight per input plus a bias. For example, 128 inputs
        // into 32 outputs advance t by 32 * 129 = 4128.
        t += n * (int(in.size()) + 1);
        return o;
    }
};

// The 16 x 16 quality net in doubles: class of one block.
int qty16Double(const DVec &blk)
{
    DRef r{VGG_WEIGHT_BLOCK_QTY_RI528};
    // Pooling takes the 16 x 16 block down to 8 x 8 and then to 4 x 4. Flatten therefore hands 4 *
    // 4 * 8 = 128 values to the 32-wide layer.
    DVec x = r.run(dlref::same3x3(16, 16, 1, 4, 1), blk);
    x = dlref::pool(x.data(), 16, 16, 4, false);
    x = r.run(dlref::same3x3(8, 8, 4, 8, 1), x);
    x = dlref::pool(x.data(), 8, 8, 8, false);
    DVec h = r.fc(dlref::flatten(x.data(), 4, 4, 8), 32);
    for (double &v : h) {
        v = std::max(v, 0.0);
    }
    const DVec o = r.fc(h, 3);
    // Class 2 wins only if it beats both others strictly; otherwise the lower of o[0] and o[1]
    // loses, and a tie goes to 0. For example, o = {1, 3, 2} gives 1, because 2 does not beat 3.
    return o[2] > std::max(o[0], o[1]) ? 2 : (o[0] < o[1] ? 1 : 0);
}

// The 7 -> 3 border net in doubles on one 7 x A plane.
DVec edge7Double(const DVec &lines, int A)
{
    DRef r{VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3};
    // The later shapes show each stage shrinking the plane: from A x 7, to (A - 2) x 5, to (A - 4)
    // x 3. The last layer ends on a single channel.
    DVec x = r.run(dlref::flexible(A, 7, 1, 4, 1, 1), lines);
    x = r.run(dlref::flexible(A, 7, 4, 8, 1, 0), x);
    x = r.run(dlref::flexible(A - 2, 5, 8, 12, 1, 1), x);
    x = r.run(dlref::flexible(A - 2, 5, 12, 16, 1, 0), x);
    return r.run(dlref::flexible(A - 4, 3, 16, 1, 1, 1), x);
}

// Returns the seconds elapsed since t0 as a double.
double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(benchmark::State &st, double eng, double dbl, double box)
{
    // These ratios are of times summed over every iteration, so a value below 1 means the engine
    // took less total time than the other path.
    st.counters["over_double"] = eng / dbl;
    st.counters["over_box3"] = eng / box;
}

void BM_Detect16_VO520(benchmark::State &st)
{
    // Each iteration times three phases back to back on the same capture: the engine, the double
    // reference and box3. Their sums feed report.
    const synth::Image img = capture(synth::Sensor::VO520, 1);
    std::vector<uint8_t> out(img.px.size());
    double eng = 0, dbl = 0, box = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        mlqty_blocks rec{};
        benchmark::DoNotOptimize(
            MLfinger_detect_three_type_16(img.px.data(), 57, 46, 3, 2, VGG_WEIGHT_BLOCK_QTY_RI528, &rec));
        eng += since(t0);
        t0 = Clock::now();
        // The same six blocks through the double reference.
        const ml_block_grid g{img.px.data(), 57, 46, 3, 2, 16};
        // A 3 x 2 grid has six blocks; ml_blocks_info writes one starting pixel offset per block.
        uint16_t off[6];
        ml_blocks_info(&g, off);
        int sum = 0;
        for (uint16_t o : off) {
            DVec blk(256);
            for (int r = 0; r < 16; ++r) {
                for (int c = 0; c < 16; ++c) {
                    // Copies the 16 x 16 block that starts at offset o, moving one 57-pixel row
                    // per r.
                    blk[size_t(r * 16 + c)] = img.px[o + size_t(r * 57 + c)];
                }
            }
            // Summing the classes keeps every reference result live, so DoNotOptimize can hold the
            // work in place.
            sum += qty16Double(blk);
        }
        benchmark::DoNotOptimize(sum);
        dbl += since(t0);
        t0 = Clock::now();
        box3(out, img);
        benchmark::DoNotOptimize(out.data());
        box += since(t0);
    }
    report(st, eng, dbl, box);
}
BENCHMARK(BM_Detect16_VO520);

void BM_Edge7to3_RI528(benchmark::State &st)
{
    const synth::Image img = capture(synth::Sensor::RI528, 2);
    // Each line sits at column 2 of a row A = w + 4 wide, leaving two zero columns on each side.
    // For example, w = 120 gives A = 124, and pixel x of line i lands at i * 124 + 2 + x.
    const int w = img.w, h = img.h, A = w + 4;
    // ext has room for h + 6 rows, matching the three rows added at the top and the bottom.
    std::vector<uint8_t> ext(size_t(w) * size_t(h + 6)), work(ML_EDGE_WORK_BYTES), out(img.px.size());
    double eng = 0, dbl = 0, box = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        // W and H go in by pointer, so they are reset every iteration and each call starts from
        // the capture's own size.
        int32_t W = w, H = h;
        benchmark::DoNotOptimize(MLgenerate_edge_7to3(img.px.data(), ext.data(), &W, &H, 3, 0,
                                                      VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, work.data()));
        eng += since(t0);
        t0 = Clock::now();
        for (int side = 0; side < 2; ++side) {
            DVec lines(size_t(7 * A), 0.0);
            for (int i = 0; i < 7; ++i) {
                const int row = side == 0 ? h - 7 + i : 6 - i;
                for (int x = 0; x < w; ++x) {
                    lines[size_t(i * A + 2 + x)] = img.at(x, row);
                }
            }
            benchmark::DoNotOptimize(edge7Double(lines, A).data());
        }
        dbl += since(t0);
        t0 = Clock::now();
        box3(out, img);
        benchmark::DoNotOptimize(out.data());
        box += since(t0);
    }
    report(st, eng, dbl, box);
}
BENCHMARK(BM_Edge7to3_RI528);
} // namespace
