/*
 * Renders RI528 kit captures with three extra rows above and below, and splits each into the
 * window the road sees and one training sample per side in plane order. measure runs
 * MLgenerate_edge_7to3 on each window and compares the generated rows with the rendered border
 * rows. shadowRange first applies the generator's worst-case range check, then runs every sample
 * through the 64-bit shadow of the edge network.
 */
#include "border.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "dl_api.h"
#include "g3_table.h"
#include "weightgen.h"

namespace train
{
namespace border
{
namespace
{

// 25 + 2 * 3 = 31 rows: the engine's output must hold the window extended on both sides.
constexpr int kFullH = kHeight + 2 * kRows;
constexpr int kOutValues = kLinesOut * kWidth;

// Image row of plane line `l` (0 .. 9) of side `s` (0 top, 1 bottom) of a
// bordered capture: window rows are kRows .. kRows+kHeight-1.
int rowOf(int side, int l)
{
    // Top: l = 6 gives row 3 (the window's first row), and l = 7 .. 9 give rows 2, 1, 0. Bottom:
    // 21 + l, so l = 6 is row 27, the window's last, and l = 9 is row 30.
    return side == 0 ? kRows + kLinesIn - 1 - l : kRows + kHeight - kLinesIn + l;
}

} // namespace

synth::ImpressionParams roadParams()
{
    synth::ImpressionParams p = synth::standard_params(synth::Sensor::RI528);
    p.border_rows = kRows;
    p.border_cols = 0;
    return p;
}

std::vector<Bordered> renderCaptures(uint32_t first, uint32_t fingers, uint32_t impressions)
{
    std::vector<Bordered> out;
    const synth::StandardSet set = synth::standard_set(synth::Sensor::RI528, first, fingers, impressions);
    const synth::ImpressionParams p = roadParams();
    out.reserve(size_t(fingers) * impressions);
    for (const synth::Finger &f : set.fingers) {
        const synth::Master m = synth::make_master(f.master_seed);
        for (const synth::Impression &imp : f.impressions) {
            out.push_back({synth::make_capture(m, synth::Sensor::RI528, imp.seed, p).img});
        }
    }
    return out;
}

synth::Image window(const Bordered &b)
{
    synth::Image w(kWidth, kHeight);
    // Skips the kRows border rows at the top and copies rows 3 .. 27.
    std::copy(b.img.px.begin() + ptrdiff_t(kRows) * kWidth, b.img.px.begin() + ptrdiff_t(kRows + kHeight) * kWidth,
              w.px.begin());
    return w;
}

std::array<Sample, 2> samplesOf(const Bordered &b)
{
    std::array<Sample, 2> out;
    for (int side = 0; side < 2; ++side) {
        for (int l = 0; l < kLinesIn + kLinesOut; ++l) {
            const int y = rowOf(side, l);
            std::copy_n(b.img.px.begin() + ptrdiff_t(y) * kWidth, kWidth, out[size_t(side)].line[l]);
        }
    }
    return out;
}

BorderError measure(const std::vector<Bordered> &captures, const int32_t *table)
{
    BorderError e;
    std::vector<uint8_t> ext(size_t(kWidth) * kFullH);
    std::vector<uint8_t> work(ML_EDGE_WORK_BYTES);
    double abs = 0, sq = 0, line[kLinesOut] = {};
    for (const Bordered &b : captures) {
        const synth::Image win = window(b);
        int32_t w = kWidth, h = kHeight;
        // w and h are reset for each capture because the engine receives them by address.
        const int32_t rc = MLgenerate_edge_7to3(win.px.data(), ext.data(), &w, &h, kRows, 0, table, work.data());
        if (rc != 0) {
            // The first refused capture ends the measure: only rc is set, and sums from earlier
            // captures are dropped.
            return BorderError{0, 0, {}, 0, rc};
        }
        for (int side = 0; side < 2; ++side) {
            for (int j = 0; j < kLinesOut; ++j) {
                const int y = rowOf(side, kLinesIn + j);
                for (int x = 0; x < kWidth; ++x) {
                    const size_t at = size_t(y) * kWidth + size_t(x);
                    // The engine's output has the same row layout as the rendered capture, so one
                    // offset addresses both.
                    const double d = double(ext[at]) - double(b.img.px[at]);
                    abs += std::fabs(d);
                    sq += d * d;
                    line[j] += std::fabs(d);
                }
            }
        }
        // 2 sides x 3 lines x 120 columns = 720 values per capture.
        e.values += 2 * kOutValues;
    }
    if (e.values > 0) {
        e.mae = abs / double(e.values);
        e.rms = std::sqrt(sq / double(e.values));
        for (int j = 0; j < kLinesOut; ++j) {
            // Each new line holds a third of all values, so dividing its sum by values / 3 gives
            // that line's own mean.
            e.line_mae[j] = line[j] / (double(e.values) / kLinesOut);
        }
    }
    return e;
}

std::string shadowRange(const std::vector<int32_t> &table, const std::vector<Sample> &samples)
{
    // The generator's worst-case inputs are checked first; the samples run only when those stay in
    // range.
    std::string why = wgen::checkEdgeRange(table, kLinesIn);
    if (!why.empty()) {
        return why;
    }
    wgen::Watch w;
    std::vector<uint8_t> lines(size_t(kLinesIn) * kPlaneA, 0);
    for (const Sample &s : samples) {
        for (int i = 0; i < kLinesIn; ++i) {
            // Each line goes to columns 2 .. 121 of a 124-wide plane row, as the road lays it out;
            // the margins are never written, so they stay zero across samples.
            std::copy_n(s.line[i], kWidth, lines.begin() + ptrdiff_t(i) * kPlaneA + 2);
        }
        wgen::runEdge(table.data(), kLinesIn, lines, kPlaneA, w);
        if (w.wrapped) {
            return "accumulator leaves the int32 range in " + w.where + " on a capture";
        }
    }
    return "";
}

} // namespace border
} // namespace train
