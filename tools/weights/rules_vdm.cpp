// WGT_VDM_528: the VDM coverage net on the rescaled 120x25 image.
//
// Layer 1 (1->4): the one-sided gradients ReLU(neighbour - centre) towards the
// left, right, upper and lower neighbour; the zero border only ever gives 0
// and a flat image gives 0 everywhere. After the floor pool (60x12), layer 2
// (4->8) turns the cell's gradient energy E (its four pooled gradients summed
// over the 3x3 cells around it) into the ramp clamp((E - t) / span, 0, 1) as the
// difference of channel 0 = ReLU(R (E - t) / span) and channel 1 =
// ReLU(R (E - t) / span - R); both rise with E, so the second max pool keeps
// the ramp of the largest E of each 2x2. The fully connected layer averages
// the 30x6 cells: v = 1000 x the share of textured cells.
#include "weightgen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace wgen
{

const char *const kLayoutVdm528 = "VDM RI528 120x25, one value";

namespace
{
constexpr int kW = 120, kH = 25;
constexpr int32_t kR = 128;     // ramp top in activation units
constexpr int32_t kFcW = 2846;  // 180 cells * 128 * 2846 / 65536 = 1000.5
constexpr int kLayer1 = 4 * 10; // table entries of layer 1

Stack inputStack(const uint8_t *img)
{
    Stack s(1, kW, kH);
    for (int i = 0; i < kW * kH; ++i) {
        s.v[size_t(i)] = (255 * int64_t{img[i]}) >> 6;
    }
    return s;
}

std::vector<int32_t> gradientLayer()
{
    std::vector<int32_t> t(kLayer1, 0);
    const int nb[4][2] = {{1, 0}, {1, 2}, {0, 1}, {2, 1}}; // left, right, up, down
    for (int o = 0; o < 4; ++o) {
        t[size_t(o * 9 + 4)] = -65536;
        t[size_t(o * 9 + nb[o][0] * 3 + nb[o][1])] = 65536;
    }
    return t;
}

// Energy E of every pooled 60x12 cell: its four pooled gradients summed
// over the 3x3 cells around it (zero outside the grid).
std::vector<int64_t> cellEnergy(const uint8_t *img)
{
    static const std::vector<int32_t> g = gradientLayer();
    Watch w;
    size_t pos = 0;
    const Stack p = pool(conv(inputStack(img), g.data(), pos, 4, 3, Conv::Same, w, "vdm gradients"), false);
    std::vector<int64_t> e(size_t(p.w) * size_t(p.h), 0);
    for (int k = 0; k < 4; ++k) {
        for (int y = 0; y < p.h; ++y) {
            for (int x = 0; x < p.w; ++x) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        e[size_t(y * p.w + x)] += p.get(k, y + dy, x + dx);
                    }
                }
            }
        }
    }
    return e;
}

// Kit-style images: sensor noise of deviation 6 grey on a flat level, and
// finger texture (sinusoidal ridges of period 7..11 between the kit's ridge
// and valley greys 40 and 215) with the same noise.
std::vector<uint8_t> vdmImage(bool texture, double level, double period, double angleDeg, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    std::vector<uint8_t> img(size_t(kW) * kH);
    const double a = angleDeg * 3.14159265358979323846 / 180.0;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            double v = level + noise(gen);
            if (texture) {
                v += -87.5 *
                     std::cos(2 * 3.14159265358979323846 * (std::cos(a) * x + std::sin(a) * y) / period);
            }
            img[size_t(y * kW + x)] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
        }
    }
    return img;
}

struct Ramp {
    int64_t flatP = 0, texP = 0, t = 0, span = 0;
};

// Energies of the cells with a full 3x3 neighbourhood, sorted.
std::vector<int64_t> innerEnergies(bool texture, uint32_t &seed)
{
    std::vector<int64_t> out;
    const auto add = [&](const std::vector<uint8_t> &img) {
        const std::vector<int64_t> e = cellEnergy(img.data());
        for (int y = 1; y < kH / 2 - 1; ++y) {
            for (int x = 1; x < kW / 2 - 1; ++x) {
                out.push_back(e[size_t(y * (kW / 2) + x)]);
            }
        }
    };
    if (texture) {
        for (double period : {7.0, 9.0, 11.0}) {
            for (int ang = 0; ang < 180; ang += 30) {
                add(vdmImage(true, 127.5, period, ang, seed++));
            }
        }
    } else {
        for (double level : {40.0, 128.0, 215.0}) {
            for (int i = 0; i < 6; ++i) {
                add(vdmImage(false, level, 9, 0, seed++));
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

Ramp chooseRamp()
{
    Ramp r;
    uint32_t seed = 1;
    const std::vector<int64_t> flat = innerEnergies(false, seed);
    const std::vector<int64_t> tex = innerEnergies(true, seed);
    r.flatP = flat[flat.size() * 99 / 100];
    r.texP = tex[tex.size() / 10];
    // The ramp starts at the 99th percentile of pure sensor noise and is
    // full at the tenth percentile of textured cells.
    r.t = r.flatP;
    r.span = std::max<int64_t>(r.texP - r.t, 256);
    return r;
}

std::string fmtRamp(const Ramp &r)
{
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "E: 99th percentile of noise cells %lld, 10th percentile of textured cells %lld; t = %lld, "
                  "s = 1/%lld",
                  (long long)r.flatP, (long long)r.texP, (long long)r.t, (long long)r.span);
    return buf;
}
} // namespace

int64_t runVdm528(const int32_t *t, const uint8_t *img, Watch &w)
{
    size_t pos = 0;
    Stack x = conv(inputStack(img), t, pos, 4, 3, Conv::Same, w, "vdm conv1");
    x = pool(x, false);
    x = conv(x, t, pos, 8, 3, Conv::Same, w, "vdm conv2");
    x = pool(x, false);
    return fc(flatten(x), t, pos, 1, w, "vdm fc")[0];
}

Table buildVdm528()
{
    const Ramp r = chooseRamp();
    std::vector<int32_t> v = gradientLayer();
    // Layer 2: 8 x (4 x 9) taps then 8 biases; channels 2..7 stay 0.
    const size_t at = v.size();
    v.resize(at + 8 * 37, 0);
    const int64_t tap = (int64_t{kR} * 65536 + r.span / 2) / r.span;
    for (int o = 0; o < 2; ++o) {
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 9; ++k) {
                v[at + size_t((o * 4 + i) * 9 + k)] = int32_t(tap);
            }
        }
    }
    // bias * 256 / 65536 = -R t / span (channel 0), minus R more (channel 1).
    const int64_t b0 = -(int64_t{kR} * r.t * 256 + r.span / 2) / r.span;
    v[at + 8 * 36 + 0] = int32_t(b0);
    v[at + 8 * 36 + 1] = int32_t(b0 - int64_t{kR} * 256);
    // FC over the 30x6 cells, pixel-major with 8 channels per cell.
    const size_t fcAt = v.size();
    v.resize(fcAt + 1441, 0);
    for (int cell = 0; cell < 180; ++cell) {
        v[fcAt + size_t(cell * 8)] = kFcW;
        v[fcAt + size_t(cell * 8 + 1)] = -kFcW;
    }
    Table tb;
    tb.name = "WGT_VDM_528";
    tb.layout = kLayoutVdm528;
    tb.origin = "rule-built v1";
    tb.header = {
        "Gradients ReLU(neighbour - centre) to the left, right, up, down of the rescaled image;",
        "cell energy E = the four pooled gradients summed over 3x3 cells; ramp clamp(s (E - t), 0, 1);",
        "output 1000 x the share of textured 30x6 cells.", fmtRamp(r)};
    tb.values = std::move(v);
    return tb;
}

std::string checkVdm528(const std::vector<int32_t> &t)
{
    Watch w;
    std::vector<std::vector<uint8_t>> imgs;
    const size_t n = size_t(kW) * kH;
    imgs.emplace_back(n, 0);
    imgs.emplace_back(n, 255);
    std::vector<uint8_t> cb(n), stripes(n);
    std::mt19937 gen(528);
    std::vector<uint8_t> rnd(n);
    for (size_t i = 0; i < n; ++i) {
        const int x = int(i % kW), y = int(i / kW);
        cb[i] = ((x + y) & 1) ? 255 : 0;
        stripes[i] = (x & 1) ? 255 : 0;
        rnd[i] = uint8_t(gen() & 255);
    }
    imgs.push_back(cb);
    imgs.push_back(stripes);
    imgs.push_back(rnd);
    for (const auto &img : imgs) {
        runVdm528(t.data(), img.data(), w);
    }
    if (w.wrapped) {
        return "accumulator leaves the int32 range in " + w.where;
    }
    if (runVdm528(t.data(), imgs[0].data(), w) != 0 || runVdm528(t.data(), imgs[1].data(), w) != 0) {
        return "a flat image is not reported as uncovered";
    }
    const int64_t full = runVdm528(t.data(), vdmImage(true, 127.5, 9, 30, 99).data(), w);
    if (full < 900) {
        return "a textured image is reported below 90 % coverage";
    }
    return "";
}

} // namespace wgen
