// Water tables: the two-plane water nets on the 108x20 and 132x32 windows
// (planes 20 p - 2550 of the window and 20 L - 2550 of its Laplacian L).
//
// Layer 1 (2->4, stride 2): channel 0 = ReLU(20 L), channel 1 = ReLU(-20 L):
// centre taps +-65536 on the Laplacian plane with biases +-652,800, which
// undo the - 2550 of its scaling (652,800 * 256 = 2550 * 65536). Layer 2
// (4->8, stride 2): channel 0 sums both over the 3x3 window with taps 4096,
// (9/16) 20 |L| per sampled position. The first FC averages channel 0 over
// the positions into the texture energy E (hidden 0); the second gives the
// water output the bias g T and the dry output g E, so water leads dry by
// g (T - E): a smooth window (a film of water) scores as water, a ridged one
// as dry. g T = 281 caps the water share of a perfectly flat window at 75 %.
#include "weightgen.h"

#include <cstdio>
#include <random>

namespace wgen
{

const char *const kLayoutWater108 = "water 108x20, two planes, 2 outputs";
const char *const kLayoutWater132 = "water 132x32, two planes, 2 outputs";

namespace
{

// E (hidden 0 units) of sensor noise (deviation 6 grey) is about 220..240
// on kit captures, of kit finger captures 680 and more: T between them.
constexpr int32_t kT = 450;
constexpr int32_t kGain = 40900; // g = 40900 / 65536 = 0.624; g T = 281
constexpr int32_t kLapBias = 652800;

struct Dims {
    int w, h, w4, h4;
};

Dims dimsOf(const std::string &layout)
{
    const int w = layout == kLayoutWater132 ? 132 : 108;
    const int h = layout == kLayoutWater132 ? 32 : 20;
    return {w, h, ((w + 1) / 2 + 1) / 2, ((h + 1) / 2 + 1) / 2};
}

Table buildWater(const char *name, const char *layout)
{
    const Dims d = dimsOf(layout);
    const int positions = d.w4 * d.h4;
    std::vector<int32_t> v(76, 0);
    v[(0 * 2 + 1) * 9 + 4] = 65536;
    v[72] = kLapBias;
    v[(1 * 2 + 1) * 9 + 4] = -65536;
    v[73] = -kLapBias;
    size_t at = v.size();
    v.resize(at + 296, 0);
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 9; ++k) {
            v[at + size_t(i * 9 + k)] = 4096;
        }
    }
    at = v.size();
    const size_t flat = size_t(positions) * 8;
    v.resize(at + 16 * flat + 16, 0);
    const int32_t avg = (65536 + positions / 2) / positions;
    for (int p = 0; p < positions; ++p) {
        v[at + size_t(p) * 8] = avg;
    }
    at = v.size();
    v.resize(at + 34, 0);
    v[at + 16] = kGain;                                      // dry output from E
    v[at + 32] = int32_t(int64_t{256} * kT * kGain / 65536); // water output: g T
    Table tb;
    tb.name = name;
    tb.layout = layout;
    tb.origin = "rule-built v1";
    char line[160];
    std::snprintf(line, sizeof line, "T = %d (E units), g = %d / 65536: water leads dry by g (T - E).", kT,
                  kGain);
    tb.header = {
        "Layer 1: ReLU(20 L), ReLU(-20 L) of the Laplacian plane (taps +-65536, biases +-652800);",
        "layer 2: their 3x3 sum (taps 4096); FC 1: E = mean over positions; FC 2: water g T, dry g E.", line};
    tb.values = std::move(v);
    return tb;
}

// Two planes of a w x h grey image as the detection library builds them.
Stack planes(const std::vector<uint8_t> &img, int w, int h)
{
    Stack s(2, w, h);
    auto at = [&](int y, int x) {
        return (y < 0 || x < 0 || y >= h || x >= w) ? 0 : int64_t{img[size_t(y * w + x)]};
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int64_t l = at(y, x - 1) + at(y, x + 1) + at(y - 1, x) + at(y + 1, x) - 4 * at(y, x);
            s.at(0, y, x) = 20 * at(y, x) - 2550;
            s.at(1, y, x) = 20 * l - 2550;
        }
    }
    return s;
}

// Water output minus dry output.
int64_t runWater(const std::vector<int32_t> &t, const std::vector<uint8_t> &img, int w, int h, Watch &wt)
{
    size_t pos = 0;
    Stack a = convStride2(planes(img, w, h), t.data(), pos, 4, wt, "water conv 1");
    a = convStride2(a, t.data(), pos, 8, wt, "water conv 2");
    std::vector<int64_t> f = fc(flatten(a), t.data(), pos, 16, wt, "water fc 1");
    for (int64_t &x : f) {
        x = x < 0 ? 0 : x;
    }
    const std::vector<int64_t> o = fc(f, t.data(), pos, 2, wt, "water fc 2");
    return o[0] - o[1];
}

} // namespace

size_t waterLayoutLength(const std::string &layout)
{
    if (layout == kLayoutWater108) {
        return 17702;
    }
    if (layout == kLayoutWater132) {
        return 34214;
    }
    return 0;
}

std::vector<Table> buildWaterTables()
{
    return {buildWater("WGT_WATER_108X20", kLayoutWater108), buildWater("WGT_WATER_132X32", kLayoutWater132)};
}

std::string checkWaterTable(const std::string &layout, const std::vector<int32_t> &t)
{
    const Dims d = dimsOf(layout);
    const size_t n = size_t(d.w) * size_t(d.h);
    Watch wt;
    std::vector<uint8_t> cb(n), rnd(n);
    std::mt19937 gen(617);
    for (size_t i = 0; i < n; ++i) {
        cb[i] = ((i % size_t(d.w) + i / size_t(d.w)) & 1) ? 255 : 0;
        rnd[i] = uint8_t(gen() & 255);
    }
    const int64_t flat = runWater(t, std::vector<uint8_t>(n, 128), d.w, d.h, wt);
    const int64_t board = runWater(t, cb, d.w, d.h, wt);
    runWater(t, rnd, d.w, d.h, wt);
    runWater(t, std::vector<uint8_t>(n, 0), d.w, d.h, wt);
    runWater(t, std::vector<uint8_t>(n, 255), d.w, d.h, wt);
    if (wt.wrapped) {
        return "accumulator leaves the int32 range in " + wt.where;
    }
    if (flat <= 0) {
        return "a flat window does not score as water";
    }
    if (board >= 0) {
        return "a textured window scores as water";
    }
    return "";
}

} // namespace wgen
