// Rule-built weight tables: each network computes a documented function.
//
// Units: activations in 1/256 (a raw grey level p enters as the activation p),
// weights in 1/65536 (a tap of 65536 multiplies by 1), a convolution bias b
// adds b/256 activation units, a fully connected bias b adds b/256.
#include "weightgen.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace wgen
{

namespace
{
constexpr int32_t kOne = 65536;
constexpr int32_t kThird = 21845; // 65536 / 3, centre taps -3 * kThird keep the sum exact

// Writer of one table, layer by layer.
struct Builder {
    std::vector<int32_t> v;
    // Starts a convolution block; returns its offset.
    size_t conv(int n_in, int n_out, int k)
    {
        const size_t at = v.size();
        v.resize(at + size_t(n_out) * (size_t(n_in) * size_t(k * k) + 1), 0);
        return at;
    }
    size_t fc(int n_in, int n_out)
    {
        const size_t at = v.size();
        v.resize(at + size_t(n_out) * (size_t(n_in) + 1), 0);
        return at;
    }
};

// Tap (row r, column c) of kernel (o, i) in a k x k convolution block.
int32_t &tap(Builder &b, size_t at, int n_in, int k, int o, int i, int r, int c)
{
    return b.v[at + (size_t(o) * size_t(n_in) + size_t(i)) * size_t(k * k) + size_t(r * k + c)];
}
int32_t &bias(Builder &b, size_t at, int n_in, int n_out, int k, int o)
{
    return b.v[at + size_t(n_out) * size_t(n_in) * size_t(k * k) + size_t(o)];
}

int32_t fix(double v)
{
    return int32_t(std::lround(v * kOne));
}

// ---- Block measures ---------------------------------------------------------

// Layer 1 of the quality nets: one-sided derivatives towards the right
// (0 deg), up-right (45), down (90) and down-right (135), each the ReLU of the
// mean of three neighbours on that side minus the centre (a sum of
// neighbour - centre terms, so the zero border can only lower it).
void derivativeLayer(Builder &b, size_t at)
{
    // Three neighbours on each side, (row, column) in the 3x3 window.
    const int nb[4][3][2] = {{{0, 2}, {1, 2}, {2, 2}},
                             {{0, 1}, {0, 2}, {1, 2}},
                             {{2, 0}, {2, 1}, {2, 2}},
                             {{1, 2}, {2, 2}, {2, 1}}};
    for (int o = 0; o < 4; ++o) {
        tap(b, at, 1, 3, o, 0, 1, 1) = -3 * kThird;
        for (int n = 0; n < 3; ++n) {
            tap(b, at, 1, 3, o, 0, nb[o][n][0], nb[o][n][1]) = kThird;
        }
    }
}

// Layer 2: channels 0..3 are 3x3 box sums of the pooled derivatives (taps
// 1/8), 4..7 the rectified differences of the same boxes: ReLU(0 - 90),
// ReLU(90 - 0), ReLU(45 - 135), ReLU(135 - 45). The boxes make the measure
// steadier than single pooled maxima; |B0 - B90| <= B0 + B90 keeps A <= E up
// to rounding.
constexpr int32_t kBoxTap = kOne / 8;
// Each anisotropy channel counts only the part of |B0 - B90| above a share
// of B0 + B90, so the chance differences of isotropic noise give ~0.
constexpr int32_t kSlack = kBoxTap * 3 / 16;

void anisotropyLayer(Builder &b, size_t at)
{
    const int pairs[4][2] = {{0, 2}, {2, 0}, {1, 3}, {3, 1}};
    for (int t = 0; t < 9; ++t) {
        for (int o = 0; o < 4; ++o) {
            tap(b, at, 4, 3, o, o, t / 3, t % 3) = kBoxTap;
            tap(b, at, 4, 3, 4 + o, pairs[o][0], t / 3, t % 3) = kBoxTap - kSlack;
            tap(b, at, 4, 3, 4 + o, pairs[o][1], t / 3, t % 3) = -kBoxTap - kSlack;
        }
    }
}

// Sums of the energy (channels 0..3) and anisotropy (4..7) channels over the
// pooled cells [lo, hi] x [lo, hi] of a cells x cells, 8-channel stack,
// written as two rows of a fully connected block over its flattened vector.
void measureRows(Builder &b, size_t at, int n_in, int cells, int lo, int hi, int rowE, int rowA, int32_t w)
{
    for (int y = lo; y <= hi; ++y) {
        for (int x = lo; x <= hi; ++x) {
            for (int k = 0; k < 8; ++k) {
                const size_t j = (size_t(y) * size_t(cells) + size_t(x)) * 8 + size_t(k);
                b.v[at + size_t(k < 4 ? rowE : rowA) * size_t(n_in) + j] = w;
            }
        }
    }
}

// Layers 1 and 2 with the energy/anisotropy read-out as the identity: used
// to measure blocks before the thresholds are known.
std::vector<int32_t> qty16Probe()
{
    Builder b;
    derivativeLayer(b, b.conv(1, 4, 3));
    anisotropyLayer(b, b.conv(4, 8, 3));
    const size_t f1 = b.fc(128, 32);
    measureRows(b, f1, 128, 4, 1, 2, 0, 1, kOne);
    const size_t f2 = b.fc(32, 3);
    b.v[f2 + 0 * 32 + 0] = kOne; // out0 = E
    b.v[f2 + 1 * 32 + 1] = kOne; // out1 = A
    return b.v;
}

std::vector<int32_t> za616Probe()
{
    Builder b;
    derivativeLayer(b, b.conv(1, 4, 3));
    anisotropyLayer(b, b.conv(4, 8, 3));
    const size_t f = b.fc(512, 4);
    measureRows(b, f, 512, 8, 1, 6, 0, 1, kOne);
    return b.v;
}

// ---- Synthetic blocks the thresholds are chosen on ---------------------------

std::vector<uint8_t> ridges(double contrast, double period, double angleDeg, double phase, double noiseDev,
                            uint32_t seed)
{
    std::vector<uint8_t> b(256);
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    const double a = angleDeg * M_PI / 180.0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const double s = (std::cos(a) * x + std::sin(a) * y) * 2.0 * M_PI / period + phase;
            const double v = 128.0 - 0.5 * contrast * std::cos(s) + noiseDev * n(gen);
            b[size_t(y * 16 + x)] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
        }
    }
    return b;
}

std::vector<uint8_t> noiseBlock(double dev, uint32_t seed)
{
    return ridges(0.0, 9.0, 0.0, 0.0, dev, seed);
}

// Smallest and largest measure over ridge blocks of every angle, period and
// phase at the given contrast.
template <typename F>
void ridgeRange(F measure, double contrast, double noiseDev, double &eMin, double &ratioMin)
{
    eMin = 1e18;
    ratioMin = 1e18;
    uint32_t seed = 1;
    for (double period : {7.0, 9.0, 11.0}) {
        for (int ang = 0; ang < 180; ang += 15) {
            for (double ph : {0.0, 1.3, 2.6}) {
                const BlockMeasure m = measure(ridges(contrast, period, ang, ph, noiseDev, seed++).data());
                eMin = std::min(eMin, double(m.energy));
                if (m.energy > 0) {
                    ratioMin = std::min(ratioMin, double(m.anisotropy) / double(m.energy));
                }
            }
        }
    }
}

template <typename F> double noiseRatioMax(F measure, double dev, double &eMax)
{
    double r = 0;
    eMax = 0;
    for (uint32_t s = 100; s < 160; ++s) {
        const BlockMeasure m = measure(noiseBlock(dev, s).data());
        eMax = std::max(eMax, double(m.energy));
        if (m.energy > 0) {
            r = std::max(r, double(m.anisotropy) / double(m.energy));
        }
    }
    return r;
}

template <typename F> double ridgeEnergyMax(F measure, double contrast)
{
    double e = 0;
    for (double period : {7.0, 9.0, 11.0}) {
        for (int ang = 0; ang < 180; ang += 15) {
            for (double ph : {0.0, 1.3, 2.6}) {
                e = std::max(e, double(measure(ridges(contrast, period, ang, ph, 0.0, 7).data()).energy));
            }
        }
    }
    return e;
}

std::string fmt(const char *f, double a, double b = 0, double c = 0, double d = 0)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c, d);
    return buf;
}

// Thresholds of one measure: T1 halfway (geometric) between the strongest
// faint ridge (contrast 5) and the weakest clear ridge (contrast 20) energy;
// c a little above the largest anisotropy ratio of isotropic noise.
struct Thresholds {
    double t1 = 0, faintMax = 0, clearMin = 0, ridgeRatio = 0, noiseRatio = 0, noiseE = 0;
    int32_t c64 = 0;
};

template <typename F> Thresholds chooseThresholds(F measure)
{
    Thresholds t;
    t.faintMax = ridgeEnergyMax(measure, 5.0);
    double r20 = 0;
    ridgeRange(measure, 20.0, 0.0, t.clearMin, r20);
    double e80 = 0;
    ridgeRange(measure, 80.0, 6.0, e80, t.ridgeRatio);
    t.noiseRatio = noiseRatioMax(measure, 40.0 / (2.0 * std::sqrt(2.0)), t.noiseE);
    t.t1 = std::floor(std::sqrt(std::max(t.faintMax, 1.0) * t.clearMin));
    t.c64 = int32_t(std::ceil((t.noiseRatio + 0.025) * 64.0));
    return t;
}

std::vector<std::string> thresholdNotes(const Thresholds &t)
{
    return {
        fmt("faint ridges (contrast 5) reach E = %.0f, clear ridges (contrast 20) at least E = %.0f",
            t.faintMax, t.clearMin),
        fmt("noise of deviation 14.1 (the variance of contrast-40 ridges) has A/E <= %.3f (E up to %.0f); "
            "ridges of contrast 80 with noise 6 A/E >= %.3f",
            t.noiseRatio, t.noiseE, t.ridgeRatio),
        fmt("chosen: T1 = %.0f (geometric middle), c = %.0f/64 (noise ratio + 0.025, rounded up)", t.t1,
            t.c64)};
}

// ---- Quality tables -----------------------------------------------------------

Table buildQty16()
{
    const Thresholds th = chooseThresholds(measureQty16);
    const int32_t t1 = int32_t(th.t1);
    const int32_t c64 = th.c64;
    // Hidden units (after the ReLU): h0 = E, h1 = ReLU((A - cE) + k (E - T1)), h2 = ReLU(k (E - T1)),
    // k = T1 so that h1 = 0 whenever E <= T1 - 1 (A <= E). h1 - h2 = max(A - cE, -k (E - T1)) for E >= T1
    // and 0 below: positive exactly for coherent blocks of enough energy.
    const int32_t k = t1;
    Builder b;
    derivativeLayer(b, b.conv(1, 4, 3));
    anisotropyLayer(b, b.conv(4, 8, 3));
    const size_t f1 = b.fc(128, 32);
    for (int y = 1; y <= 2; ++y) {
        for (int x = 1; x <= 2; ++x) {
            for (int ch = 0; ch < 8; ++ch) {
                const size_t j = (size_t(y) * 4 + size_t(x)) * 8 + size_t(ch);
                const bool e = ch < 4;
                b.v[f1 + 0 * 128 + j] = e ? kOne : 0;
                b.v[f1 + 1 * 128 + j] = e ? (k * kOne - c64 * (kOne / 64)) : kOne;
                b.v[f1 + 2 * 128 + j] = e ? k * kOne : 0;
            }
        }
    }
    b.v[f1 + 32 * 128 + 1] = -k * t1 * 256;
    b.v[f1 + 32 * 128 + 2] = -k * t1 * 256;
    const size_t f2 = b.fc(32, 3);
    // l0 = 0; l1 = E - T1; l2 = (E - T1) + (h1 - h2).
    b.v[f2 + 1 * 32 + 0] = kOne;
    b.v[f2 + 3 * 32 + 1] = -t1 * 256;
    b.v[f2 + 2 * 32 + 0] = kOne;
    b.v[f2 + 2 * 32 + 1] = kOne;
    b.v[f2 + 2 * 32 + 2] = -kOne;
    b.v[f2 + 3 * 32 + 2] = -t1 * 256;
    Table t{"VGG_WEIGHT_BLOCK_QTY_RI528", kLayoutQty16, "rule-built v1", {}, b.v};
    t.header = {
        "16x16 block quality: 0 flat or faint (E <= T1), 1 contrast without coherent ridges, 2 coherent "
        "ridges with E > T1.",
        "conv1: one-sided derivatives ReLU(mean of three neighbours - centre) at 0, 45, 90, 135 degrees.",
        "conv2: 3x3 box sums B of the pooled derivatives, and ReLU(|B0 - B90| - 3/16 (B0 + B90)) and the "
        "same for 45/135, both ways.",
        "fc1: E = sum of the box channels, A = sum of the anisotropy channels over the inner 2x2 pooled "
        "cells;",
        "     h1 = ReLU(A - cE + T1 (E - T1)), h2 = ReLU(T1 (E - T1)).",
        "fc2: logits (0, E - T1, E - T1 + h1 - h2): class 2 needs A > cE and E > T1; noise never reaches "
        "it."};
    for (const std::string &s : thresholdNotes(th)) {
        t.header.push_back(s);
    }
    return t;
}

Table buildZA616(const char *name)
{
    const Thresholds th = chooseThresholds(measureZA616);
    // Logits in 1/256 of a natural-log step:
    //   l3 = G (T1 - E)               E is an integer: for E <= T1 - 1, l3 >= G > (1 - c) E >= l1, l2
    //   l0 = 0
    //   l1 = A - c E                  coherent texture
    //   l2 = l1 + (E - T2) / 64       coherent and strong; its slope stays negative along every ray with
    //                                  A/E below c - 1/64, so noise never reaches class 2
    const int32_t c64 = th.c64;
    const int32_t t1 = int32_t(th.t1);
    const int32_t t2 = 2 * t1;
    const int32_t g = 200;
    Builder b;
    derivativeLayer(b, b.conv(1, 4, 3));
    anisotropyLayer(b, b.conv(4, 8, 3));
    const size_t f = b.fc(512, 4);
    const auto setRow = [&](int row, int32_t wE, int32_t wA, int32_t bias) {
        for (int y = 1; y <= 6; ++y) {
            for (int x = 1; x <= 6; ++x) {
                for (int k = 0; k < 8; ++k) {
                    b.v[f + size_t(row) * 512 + (size_t(y) * 8 + size_t(x)) * 8 + size_t(k)] =
                        k < 4 ? wE : wA;
                }
            }
        }
        b.v[f + 4 * 512 + size_t(row)] = bias;
    };
    const int32_t cE = c64 * (kOne / 64);
    setRow(0, 0, 0, 0);
    setRow(1, -cE, kOne, 0);
    setRow(2, kOne / 64 - cE, kOne, -t2 * 4);
    setRow(3, -g * kOne, 0, g * t1 * 256);
    Table t{name, kLayoutQtyZA616, "rule-built v1", {}, b.v};
    t.header = {
        "ZA616 block quality: 4 logits linear in E and A; class 3 exactly E < T1 (flat, excluded from "
        "percent), 0 texture without coherent ridges, 1 coherent but faint, 2 coherent and strong.",
        "conv1/conv2 as the 16x16 net; the read-out sums the inner 6x6 of the 8x8 pooled cells.",
        fmt("logits: l3 = %.0f (T1 - E), l0 = 0, l1 = A - cE, l2 = l1 + (E - T2)/64 with T2 = %.0f.", g, t2)};
    for (const std::string &s : thresholdNotes(th)) {
        t.header.push_back(s);
    }
    return t;
}

// Small shrinking VGG: gradient energy G = mean of ReLU(dx) + mean of
// ReLU(dy), the maximum over the block.
double smallVggEnergy(const std::vector<int32_t> &probe, const uint8_t *blk)
{
    Watch w;
    return double(runSmallVgg(probe.data(), 2, blk, w)[0]);
}

std::vector<int32_t> smallVgg(int outputs, const int32_t *fcW, const int32_t *fcB)
{
    Builder b;
    const size_t l1 = b.conv(1, 2, 3);
    // ReLU(dx) and ReLU(dy) times 16, for resolution in the later means.
    tap(b, l1, 1, 3, 0, 0, 1, 1) = -16 * kOne;
    tap(b, l1, 1, 3, 0, 0, 1, 2) = 16 * kOne;
    tap(b, l1, 1, 3, 1, 0, 1, 1) = -16 * kOne;
    tap(b, l1, 1, 3, 1, 0, 2, 1) = 16 * kOne;
    // Local 3x3 means (7282/65536 ~ 1/9) in the later shrinking layers.
    const int32_t mean = 7282;
    const size_t l2 = b.conv(2, 2, 3);
    for (int o = 0; o < 2; ++o) {
        for (int t = 0; t < 9; ++t) {
            tap(b, l2, 2, 3, o, o, t / 3, t % 3) = mean;
        }
    }
    const size_t l3 = b.conv(2, 4, 3);
    for (int o = 0; o < 2; ++o) {
        for (int t = 0; t < 9; ++t) {
            tap(b, l3, 2, 3, o, o, t / 3, t % 3) = mean;
        }
    }
    const size_t l4 = b.conv(4, 4, 3);
    for (int o = 0; o < 2; ++o) {
        for (int t = 0; t < 9; ++t) {
            tap(b, l4, 4, 3, o, o, t / 3, t % 3) = mean;
        }
    }
    // dl_full_connect: 4 inputs x outputs, input-major, then the biases.
    const size_t f = b.v.size();
    b.v.resize(f + 4 * size_t(outputs) + size_t(outputs), 0);
    for (int j = 0; j < 4; ++j) {
        for (int o = 0; o < outputs; ++o) {
            b.v[f + size_t(j) * size_t(outputs) + size_t(o)] = fcW[j * outputs + o];
        }
    }
    for (int o = 0; o < outputs; ++o) {
        b.v[f + 4 * size_t(outputs) + size_t(o)] = fcB[o];
    }
    return b.v;
}

std::vector<int32_t> smallVggProbe()
{
    const int32_t w[8] = {kOne, 0, kOne, 0, 0, 0, 0, 0};
    const int32_t bz[2] = {0, 0};
    return smallVgg(2, w, bz);
}

struct VggThresholds {
    double faint = 0, clear = 0, strong = 0, noiseless40 = 0;
};

VggThresholds vggThresholds()
{
    const std::vector<int32_t> probe = smallVggProbe();
    VggThresholds t;
    double mn20 = 1e18, mn40 = 1e18;
    for (double period : {7.0, 9.0, 11.0}) {
        for (int ang = 0; ang < 180; ang += 15) {
            for (double ph : {0.0, 1.3, 2.6}) {
                t.faint = std::max(t.faint, smallVggEnergy(probe, ridges(5, period, ang, ph, 0, 3).data()));
                mn20 = std::min(mn20, smallVggEnergy(probe, ridges(20, period, ang, ph, 0, 3).data()));
                mn40 = std::min(mn40, smallVggEnergy(probe, ridges(40, period, ang, ph, 0, 3).data()));
            }
        }
    }
    t.clear = mn20;
    t.noiseless40 = mn40;
    return t;
}

Table buildSmallVgg(const char *name, int outputs)
{
    const VggThresholds th = vggThresholds();
    const int32_t ta = int32_t(std::floor(std::sqrt(std::max(th.faint, 1.0) * th.clear)));
    const int32_t tb = int32_t(std::floor(std::sqrt(th.clear * th.noiseless40)));
    std::vector<int32_t> v;
    Table t{name, outputs == 3 ? kLayoutSmallVgg3 : kLayoutSmallVgg2, "rule-built v1", {}, {}};
    if (outputs == 2) {
        // out0 = G - Ta, out1 = 0: finger when out1 < out0 + bias, i.e. G > Ta with bias 0.
        const int32_t w[8] = {kOne, 0, kOne, 0, 0, 0, 0, 0};
        const int32_t bz[2] = {-ta * 256, 0};
        t.values = smallVgg(2, w, bz);
        t.header = {"Finger or background by gradient energy: conv1 16 ReLU(dx), 16 ReLU(dy); later layers "
                    "3x3 means; "
                    "pools keep the block maximum G.",
                    fmt("out0 = G - Ta, out1 = 0 with Ta = %.0f: finger when G > Ta (bias 0).", ta)};
    } else {
        // out0 = 0, out1 = G - Ta, out2 = 2G - Ta - Tb.
        const int32_t w[12] = {0, kOne, 2 * kOne, 0, kOne, 2 * kOne, 0, 0, 0, 0, 0, 0};
        const int32_t bz[3] = {0, -ta * 256, -(ta + tb) * 256};
        t.values = smallVgg(3, w, bz);
        t.header = {
            "Three grades by gradient energy G (conv1 16 ReLU(dx), 16 ReLU(dy); 3x3 means; pools keep the "
            "maximum).",
            fmt("out = (0, G - Ta, 2G - Ta - Tb), Ta = %.0f, Tb = %.0f: 0 below Ta, 1 up to Tb, 2 above.", ta,
                tb)};
    }
    t.header.push_back(
        fmt("G of faint ridges (contrast 5) <= %.0f, of contrast 20 >= %.0f, of contrast 40 >= %.0f.",
            th.faint, th.clear, th.noiseless40));
    return t;
}

// ---- Border tables ------------------------------------------------------------

// Least-squares line through n lines evaluated at line n + j.
double lsqCoeff(int n, int j, int i)
{
    const double mid = (n - 1) / 2.0;
    double sxx = 0;
    for (int k = 0; k < n; ++k) {
        sxx += (k - mid) * (k - mid);
    }
    return 1.0 / n + (n + j - mid) * (i - mid) / sxx;
}

Table buildEdge5()
{
    Builder b;
    const size_t l1 = b.conv(1, 16, 3);
    tap(b, l1, 1, 3, 0, 0, 1, 1) = kOne; // copy of the line
    const size_t l2 = b.conv(16, 32, 3);
    for (int r = 0; r < 3; ++r) {
        tap(b, l2, 16, 3, r, 0, r, 1) = kOne; // lines above, at and below
    }
    const size_t l3 = b.conv(32, 1, 3);
    // Output reads layer-2 rows 0..2; row 0 holds lines 0,1,2, row 1 lines 1..3, row 2 lines 2..4.
    const int src[5][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}}; // (row, channel) of line i
    for (int i = 0; i < 5; ++i) {
        tap(b, l3, 32, 3, 0, src[i][1], src[i][0], 1) = fix(lsqCoeff(5, 0, i));
    }
    Table t{"VGG_WEIGHT_RI528_PREDICT_BOUNDARY", kLayoutEdge5to1, "rule-built v1", {}, b.v};
    t.header = {
        "New line 5 = least-squares straight line through lines 0..4 (line 4 next to the edge):",
        "-0.4, -0.1, 0.2, 0.5, 0.8 times lines 0..4. Taps off the centre column are 0.",
        "conv1 copies the line; conv2 holds the lines above, at and below each of its 3 rows; conv3 weights "
        "the five lines."};
    return t;
}

// Constants of the positional construction: b = 256 (bias 65536) for the
// bias-only channel, M = 4096 grey levels.
constexpr int32_t kStepBias = 65536;        // channel value 256
constexpr int32_t kPenaltyTap = -16 * kOne; // -M / b per unit of a 0/b indicator
constexpr int32_t kPenaltyBias = -4096 * 256;

Table buildEdge7()
{
    Builder b;
    // conv1 (same, 7 rows): lines r-1, r, r+1.
    const size_t l1 = b.conv(1, 4, 3);
    for (int d = -1; d <= 1; ++d) {
        tap(b, l1, 1, 3, d + 1, 0, 1 + d, 1) = kOne;
    }
    // conv2 (framed, 5 rows, row r at plane row r+1): lines -2..+2 and the constant.
    const size_t l2 = b.conv(4, 8, 3);
    for (int d = -2; d <= 2; ++d) {
        // line p+d: from conv1 row p-1 (d <= -1), p, p+1 (d >= 1).
        const int row = d < 0 ? -1 : (d > 0 ? 1 : 0);
        const int ch = d - row + 1;
        tap(b, l2, 4, 3, d + 2, ch, 1 + row, 1) = kOne;
    }
    bias(b, l2, 4, 8, 3, 5) = kStepBias;
    // conv3 (same, 5 rows): lines -3..+3, step Up (0 on row 0) and Dn (0 on row 4).
    const size_t l3 = b.conv(8, 12, 3);
    for (int d = -3; d <= 3; ++d) {
        const int row = d < -2 ? -1 : (d > 2 ? 1 : 0);
        const int ch = d - row + 2;
        tap(b, l3, 8, 3, d + 3, ch, 1 + row, 1) = kOne;
    }
    tap(b, l3, 8, 3, 7, 5, 0, 1) = kOne; // Up
    tap(b, l3, 8, 3, 8, 5, 2, 1) = kOne; // Dn
    // conv4 (framed, 3 rows j, reads conv3 rows j..j+2): u_j from the middle row 2.
    const size_t l4 = b.conv(12, 16, 3);
    for (int j = 0; j < 3; ++j) {
        const int r = 2 - j; // tap row that reaches conv3 row 2 from output row j
        for (int i = 0; i < 7; ++i) {
            tap(b, l4, 12, 3, j, i, r, 1) = fix(lsqCoeff(7, j, i));
        }
    }
    // Indicators: Up via the upper tap is 0 on row 0 only; Dn via the lower tap is 0 on row 2 only.
    tap(b, l4, 12, 3, 0, 7, 0, 1) = kPenaltyTap;
    tap(b, l4, 12, 3, 2, 8, 2, 1) = kPenaltyTap;
    tap(b, l4, 12, 3, 1, 7, 0, 1) = -kPenaltyTap;
    tap(b, l4, 12, 3, 1, 8, 2, 1) = -kPenaltyTap;
    bias(b, l4, 12, 16, 3, 1) = 2 * kPenaltyBias;
    // conv5 (same, 3 rows): adds u_0..u_2 through the centre taps.
    const size_t l5 = b.conv(16, 1, 3);
    for (int j = 0; j < 3; ++j) {
        tap(b, l5, 16, 3, 0, j, 1, 1) = kOne;
    }
    Table t{"VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3", kLayoutEdge7to3, "rule-built v1", {}, b.v};
    t.header = {
        "New line 7 + j = mean + (4 + j) S / 28, S = sum (i - 3) line(i), the least-squares line through "
        "lines 0..6.",
        "conv1 copies lines r-1..r+1; conv2 lines r-2..r+2 and a bias-only channel (256 inside its frame);",
        "conv3 lines r-3..r+3 and two step channels (0 on the first / last row); conv4 builds",
        "u_j = ReLU(E_j + M (indicator_j/256 - 1)), M = 4096, reading all 7 lines from the middle row;",
        "conv5 adds the u_j. Hidden layers are exact; only the last two round."};
    return t;
}

Table buildEdge11()
{
    // Running sums per row p with cone radius q: x = line(p), U = sum line(p-1..p-q),
    // D = sum line(p+1..p+q), RU = sum k line(p-k), RD = sum k line(p+k), k = 1..q.
    enum { X = 0, U = 1, D = 2, RU = 3, RD = 4, UP = 5, DN = 6 };
    Builder b;
    // conv1 (same): x, U1 = line(p-1), D1 = line(p+1) (RU1 = U1, RD1 = D1).
    const size_t l1 = b.conv(1, 4, 3);
    tap(b, l1, 1, 3, X, 0, 1, 1) = kOne;
    tap(b, l1, 1, 3, U, 0, 0, 1) = kOne;
    tap(b, l1, 1, 3, D, 0, 2, 1) = kOne;
    // Updates from a layer whose RU/RD channels are ru/rd (channel numbers).
    const auto sums = [&](size_t at, int n_in, int ru, int rd) {
        tap(b, at, n_in, 3, X, X, 1, 1) = kOne;
        tap(b, at, n_in, 3, U, X, 0, 1) = kOne;
        tap(b, at, n_in, 3, U, U, 0, 1) = kOne;
        tap(b, at, n_in, 3, D, X, 2, 1) = kOne;
        tap(b, at, n_in, 3, D, D, 2, 1) = kOne;
        tap(b, at, n_in, 3, RU, X, 0, 1) += kOne;
        tap(b, at, n_in, 3, RU, U, 0, 1) += kOne;
        tap(b, at, n_in, 3, RU, ru, 0, 1) += kOne;
        tap(b, at, n_in, 3, RD, X, 2, 1) += kOne;
        tap(b, at, n_in, 3, RD, D, 2, 1) += kOne;
        tap(b, at, n_in, 3, RD, rd, 2, 1) += kOne;
    };
    const size_t l2 = b.conv(4, 8, 3); // framed
    sums(l2, 4, U, D);
    bias(b, l2, 4, 8, 3, UP) = kStepBias; // bias-only channel, 256 inside the frame
    const size_t l3 = b.conv(8, 12, 3);   // same
    sums(l3, 8, RU, RD);
    tap(b, l3, 8, 3, UP, UP, 0, 1) = kOne; // 0 on the first row
    tap(b, l3, 8, 3, DN, UP, 2, 1) = kOne; // 0 on the last row
    const size_t l4 = b.conv(12, 16, 3);   // framed
    sums(l4, 12, RU, RD);
    tap(b, l4, 12, 3, UP, UP, 0, 1) = kOne;
    tap(b, l4, 12, 3, DN, DN, 2, 1) = kOne;
    // conv5 (same, 7 rows): at the middle row T = x + U + D, S+ = ReLU(RD - RU), S- = ReLU(RU - RD),
    // where RU5 = RU4(p-1) + x(p-1) + U4(p-1) and likewise RD5; steps moved once more.
    enum { T = 0, SP = 1, SM = 2, UP5 = 3, DN5 = 4 };
    const size_t l5 = b.conv(16, 12, 3);
    tap(b, l5, 16, 3, T, X, 1, 1) = kOne;
    tap(b, l5, 16, 3, T, X, 0, 1) += kOne; // U5 = x(p-1) + U4(p-1)
    tap(b, l5, 16, 3, T, U, 0, 1) += kOne;
    tap(b, l5, 16, 3, T, X, 2, 1) += kOne;
    tap(b, l5, 16, 3, T, D, 2, 1) += kOne;
    for (int sgn = 0; sgn < 2; ++sgn) {
        const int ch = sgn == 0 ? SP : SM;
        const int32_t up = sgn == 0 ? -kOne : kOne;
        for (int c : {X, U, RU}) {
            tap(b, l5, 16, 3, ch, c, 0, 1) += up;
        }
        for (int c : {X, D, RD}) {
            tap(b, l5, 16, 3, ch, c, 2, 1) += -up;
        }
    }
    tap(b, l5, 16, 3, UP5, UP, 0, 1) = kOne; // 0 on rows 0 and 1
    tap(b, l5, 16, 3, DN5, DN, 2, 1) = kOne; // 0 on rows 5 and 6
    // conv6 (framed, 5 rows m reading conv5 rows m..m+2): u_j built at row m_j in 1..3, reading the
    // middle row 3 through tap row 3 - m_j. Indicator rows: a1 = UP5 centre (0 on m = 0),
    // a2 = UP5 upper (0 on m <= 1), d2 = DN5 lower (0 on m >= 3), d3 = DN5 centre (0 on m = 4).
    const size_t l6 = b.conv(12, 8, 3);
    const int mOf[5] = {1, 1, 2, 3, 3};
    for (int j = 0; j < 5; ++j) {
        const int m = mOf[j];
        const int r = 3 - m;
        const double a = 1.0 / 11.0, s = (6.0 + j) / 110.0;
        tap(b, l6, 12, 3, j, T, r, 1) = fix(a);
        tap(b, l6, 12, 3, j, SP, r, 1) = fix(s);
        tap(b, l6, 12, 3, j, SM, r, 1) = -fix(s);
        if (m == 1) { // a1 and not a2
            bias(b, l6, 12, 8, 3, j) = kPenaltyBias;
            tap(b, l6, 12, 3, j, UP5, 1, 1) = -kPenaltyTap;
            tap(b, l6, 12, 3, j, UP5, 0, 1) = kPenaltyTap;
        } else if (m == 2) { // a2 and d2
            bias(b, l6, 12, 8, 3, j) = 2 * kPenaltyBias;
            tap(b, l6, 12, 3, j, UP5, 0, 1) = -kPenaltyTap;
            tap(b, l6, 12, 3, j, DN5, 2, 1) = -kPenaltyTap;
        } else { // not d2 and d3
            bias(b, l6, 12, 8, 3, j) = kPenaltyBias;
            tap(b, l6, 12, 3, j, DN5, 2, 1) = kPenaltyTap;
            tap(b, l6, 12, 3, j, DN5, 1, 1) = -kPenaltyTap;
        }
    }
    // conv7 (same, 5 rows): output row j reads u_j at row m_j.
    const size_t l7 = b.conv(8, 1, 3);
    for (int j = 0; j < 5; ++j) {
        tap(b, l7, 8, 3, 0, j, 1 + (mOf[j] - j), 1) = kOne;
    }
    Table t{"VGG_WEIGHT_ET617_PREDICT_BOUNDARY_11to5", kLayoutEdge11to5, "rule-built v1", {}, b.v};
    t.header = {
        "New line 11 + j = mean + (6 + j) S / 110, S = sum (i - 5) line(i), the least-squares line through "
        "lines 0..10.",
        "conv1..conv4 carry running sums updated by one-row shifts: the line, one-sided box sums and "
        "one-sided ramp sums on each side, and step channels from a bias-only channel of conv2.",
        "conv5 holds at the middle row T = sum of the 11 lines, the ReLU pair of S and two step channels;",
        "conv6 builds u_j = ReLU(E_j + M (indicator - 1)) at rows 1, 1, 2, 3, 3 (M = 4096); conv7 moves "
        "each to its row."};
    return t;
}

// ---- Image-to-image tables ------------------------------------------------------

Table buildImage(const char *name, int kind)
{
    Builder b;
    const size_t l1 = b.conv(1, 4, 5);
    const size_t l2 = b.conv(4, 8, 5);
    const size_t l3 = b.conv(8, 1, 5);
    const char *what = "";
    if (kind == 2) {
        const int bin[5] = {1, 4, 6, 4, 1};
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c) {
                tap(b, l1, 1, 5, 0, 0, r, c) = bin[r] * bin[c] * 256; // / 256
            }
        }
        what = "wet to normal: 5x5 binomial smoothing (1 4 6 4 1)^2 / 256; the two outer pixels see the zero "
               "padding.";
    } else {
        tap(b, l1, 1, 5, 0, 0, 2, 2) = kOne;
        what = "identity.";
    }
    tap(b, l2, 4, 5, 0, 0, 2, 2) = kOne;
    if (kind == 1) {
        tap(b, l3, 8, 5, 0, 0, 2, 2) = 3 * kOne / 4;
        bias(b, l3, 8, 1, 5, 0) = 64 * 256;
        what = "heavy to light: p -> 0.75 p + 64.";
    } else {
        tap(b, l3, 8, 5, 0, 0, 2, 2) = kOne;
    }
    Table t{name, kLayoutImage5x5, "rule-built v1", {}, b.v};
    t.header = {std::string("Three 5x5 layers 1->4->8->1; channel 0 carries the image: ") + what};
    return t;
}
} // namespace

BlockMeasure measureQty16(const uint8_t *block16)
{
    static const std::vector<int32_t> probe = qty16Probe();
    Watch w;
    const std::vector<int64_t> o = runQty16(probe.data(), block16, w);
    return {o[0], o[1]};
}

BlockMeasure measureZA616(const uint8_t *block16)
{
    static const std::vector<int32_t> probe = za616Probe();
    Watch w;
    const std::vector<int64_t> o = runQtyZA616(probe.data(), block16, w);
    return {o[0], o[1]};
}

std::vector<Table> buildAll()
{
    std::vector<Table> all;
    all.push_back(buildQty16());
    all.push_back(buildZA616("VGG_WEIGHT_BLOCK_QTY_ZA616"));
    all.push_back(buildZA616("VGG_WEIGHT_BLOCK_QTY_RI528_ZA616"));
    all.push_back(buildSmallVgg("VGG_WEIGHT_ET713_QTY", 3));
    all.push_back(buildSmallVgg("VGG_WEIGHT", 2));
    all.push_back(buildSmallVgg("VGG_WEIGHT_ET613_VDM", 2));
    all.push_back(buildEdge5());
    all.push_back(buildEdge7());
    all.push_back(buildEdge11());
    all.push_back(buildImage("Mar22_srz_e200_SRZ_table", 0));
    all.push_back(buildImage("Feb04_w2n_2000_W2N_table", 0));
    all.push_back(buildImage("Jul16_h2l_2499_H2L_table", 1));
    all.push_back(buildImage("Sep14_h2l_1912_H2l_table", 1));
    all.push_back(buildImage("Jun01_w2n_1995_W2N_table", 2));
    all.push_back(buildImage("Sep14_w2n_4031_W2N_table", 2));
    all.push_back(buildImage("Mar15_w2n_5028_W2N_table", 2));
    for (Table &t : buildPredictTables()) {
        all.push_back(std::move(t));
    }
    all.push_back(buildVdm528());
    for (Table &t : buildWaterTables()) {
        all.push_back(std::move(t));
    }
    return all;
}

// ---- Checks -------------------------------------------------------------------

namespace
{
std::vector<std::vector<uint8_t>> worstBlocks(int w, int h)
{
    std::vector<std::vector<uint8_t>> out;
    const size_t n = size_t(w) * size_t(h);
    out.emplace_back(n, 0);
    out.emplace_back(n, 255);
    for (int cell : {1, 2, 3}) {
        for (int inv = 0; inv < 2; ++inv) {
            std::vector<uint8_t> b(n);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    b[size_t(y) * size_t(w) + size_t(x)] = (((x / cell) + (y / cell)) % 2 == inv) ? 255 : 0;
                }
            }
            out.push_back(b);
        }
    }
    // Stripes in both directions (the largest one-sided derivatives).
    for (int dir = 0; dir < 2; ++dir) {
        std::vector<uint8_t> b(n);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                b[size_t(y) * size_t(w) + size_t(x)] = ((dir ? y : x) % 2) ? 255 : 0;
            }
        }
        out.push_back(b);
    }
    std::mt19937 gen(12345);
    for (int r = 0; r < 8; ++r) {
        std::vector<uint8_t> b(n);
        for (uint8_t &v : b) {
            v = uint8_t(gen() & 255);
        }
        out.push_back(b);
    }
    return out;
}

std::string checkEdge(const std::vector<int32_t> &t, int n, bool closeness)
{
    const int outLines = n == 5 ? 1 : (n == 7 ? 3 : 5);
    const int margin = n == 11 ? 3 : 2;
    const int len = 40;
    std::mt19937 gen(777);
    Watch w;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<uint8_t> lines(size_t(n) * size_t(len), 0);
        for (int i = 0; i < n; ++i) {
            for (int c = margin; c < len - margin; ++c) {
                uint8_t v;
                if (trial == 0) {
                    v = 255;
                } else if (trial == 1) {
                    v = 0;
                } else if (trial < 40) { // ramps across the edge
                    const int slope = (trial % 11) - 5, base = int(gen() % 256);
                    v = uint8_t(std::clamp(base + slope * i, 0, 255));
                } else {
                    v = uint8_t(gen() & 255);
                }
                lines[size_t(i) * size_t(len) + size_t(c)] = v;
            }
        }
        const std::vector<int64_t> out = runEdge(t.data(), n, lines, len, w);
        if (w.wrapped) {
            return "accumulator leaves the int32 range in " + w.where;
        }
        for (int j = 0; closeness && j < outLines; ++j) {
            for (int c = margin; c < len - margin; ++c) {
                double want = 0;
                for (int i = 0; i < n; ++i) {
                    want += lsqCoeff(n, j, i) * lines[size_t(i) * size_t(len) + size_t(c)];
                }
                want = std::clamp(want, 0.0, 255.0);
                const double got = double(std::min<int64_t>(out[size_t(j) * size_t(len) + size_t(c)], 255));
                if (std::fabs(got - want) > 1.0) {
                    char buf[160];
                    std::snprintf(buf, sizeof buf,
                                  "line %d column %d is %.0f, the least-squares rule gives %.2f", j, c, got,
                                  want);
                    return buf;
                }
            }
        }
    }
    return "";
}
} // namespace

std::string checkTable(const std::string &layout, const std::vector<int32_t> &t)
{
    if (t.size() != layoutLength(layout)) {
        return "table length differs from its layout";
    }
    if (predictLayoutLength(layout) != 0) {
        return checkPredictTable(layout, t);
    }
    if (waterLayoutLength(layout) != 0) {
        return checkWaterTable(layout, t);
    }
    Watch w;
    if (layout == kLayoutEdge5to1) {
        return checkEdge(t, 5, true);
    }
    if (layout == kLayoutEdge7to3) {
        return checkEdge(t, 7, true);
    }
    if (layout == kLayoutEdge11to5) {
        return checkEdge(t, 11, true);
    }
    if (layout == kLayoutVdm528) {
        return checkVdm528(t);
    }
    if (layout == kLayoutImage5x5) {
        for (const auto &b : worstBlocks(24, 20)) {
            runImage5x5(t.data(), b.data(), 24, 20, w);
        }
    } else {
        std::vector<std::vector<uint8_t>> blocks = worstBlocks(16, 16);
        for (double contrast : {5.0, 40.0, 255.0}) {
            for (int ang = 0; ang < 180; ang += 30) {
                blocks.push_back(ridges(contrast, 9.0, ang, 0.5, 6.0, uint32_t(ang)));
            }
        }
        for (const auto &b : blocks) {
            if (layout == kLayoutQty16) {
                runQty16(t.data(), b.data(), w);
            } else if (layout == kLayoutQtyZA616) {
                runQtyZA616(t.data(), b.data(), w);
            } else if (layout == kLayoutSmallVgg3) {
                runSmallVgg(t.data(), 3, b.data(), w);
            } else if (layout == kLayoutSmallVgg2) {
                runSmallVgg(t.data(), 2, b.data(), w);
            }
        }
    }
    if (w.wrapped) {
        return "accumulator leaves the int32 range in " + w.where;
    }
    return "";
}

std::string checkEdgeRange(const std::vector<int32_t> &t, int linesIn)
{
    if ((linesIn != 5 && linesIn != 7 && linesIn != 11) ||
        t.size() != layoutLength(linesIn == 5 ? kLayoutEdge5to1 : linesIn == 7 ? kLayoutEdge7to3 : kLayoutEdge11to5)) {
        return "table length differs from its layout";
    }
    return checkEdge(t, linesIn, false);
}

std::string checkTrainedTable(const std::string &layout, const std::vector<int32_t> &t)
{
    if (t.size() != layoutLength(layout)) {
        return "table length differs from its layout";
    }
    if (layout == kLayoutPredict5 || layout == kLayoutPredict3) {
        return checkMatchPredictRange(t, layout == kLayoutPredict5 ? 5 : 3);
    }
    if (layout == kLayoutEdge7to3) {
        return checkEdgeRange(t, 7);
    }
    if (layout == kLayoutQty16) {
        return checkTable(layout, t); // the quality check is a range check
    }
    return "no trained table of this layout is run on the host road";
}

std::string tableDigest(const std::vector<int32_t> &values)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size() * 4);
    for (int32_t v : values) {
        const uint32_t u = uint32_t(v);
        for (int s = 0; s < 32; s += 8) {
            bytes.push_back(uint8_t(u >> s));
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    static const char *digits = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

} // namespace wgen
