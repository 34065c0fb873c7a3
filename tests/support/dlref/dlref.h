// Two references of the fixed-point network engine, written from the layer
// definitions and independent of the engine's loops:
// - naive: every output from its definition, sums exact (128-bit), then the
//   low 32 bits, then the rounding/activation;
// - real: weights as w/65536, activations as x/256, no wrap and no rounding
//   (values returned in units of 1/256, as doubles).
// Header-only so test programs and benchmarks can share it.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace dlref
{

using I128 = __int128;

inline int32_t low32(I128 v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned __int128>(v) & 0xFFFFFFFFu));
}

// floor(v / 2^n)
inline int64_t floorShift(int64_t v, int n)
{
    const int64_t d = int64_t{1} << n;
    int64_t q = v / d;
    if (v % d != 0 && v < 0) {
        --q;
    }
    return q;
}

inline int32_t reluRound(int32_t a)
{
    return a <= 0 ? 0 : static_cast<int32_t>(floorShift(low32(I128{a} + 32768), 16));
}
inline int32_t linearRound(int32_t a)
{
    return static_cast<int32_t>(floorShift(low32(I128{a} + 32768), 16));
}

// None leaves the accumulator as it is (for the kernel functions that only add).
enum class Act { Relu, Linear, None };

struct Tap {
    int dy;
    int dx;
};

// A convolution by its definition: output (Y, X) of channel o is
// bias_o * 256 plus, when window (Y, X) exists (Y < nwy, X < nwx), the sum over
// input channels i and taps t of kernel(o, i)[t] * input_i(Y*s + dy_t, X*s + dx_t),
// with zero outside the input plane.
struct Conv {
    int w = 0, h = 0, n_in = 0, n_out = 0, stride = 1;
    int ow = 0, oh = 0;   // output plane
    int nwx = 0, nwy = 0; // windows that exist
    std::vector<Tap> taps;
    Act act = Act::Relu;
    int64_t planeStep = 0; // distance between output planes when not ow*oh
    int64_t outStep() const { return planeStep > 0 ? planeStep : int64_t{ow} * oh; }
    int32_t tableLen() const { return n_out * (n_in * static_cast<int32_t>(taps.size()) + 1); }
};

inline int ceilDiv(int a, int b)
{
    return a <= 0 ? 0 : (a + b - 1) / b;
}

inline std::vector<Tap> squareTaps(int k, int origin, int dil)
{
    std::vector<Tap> t;
    for (int r = 0; r < k; ++r) {
        for (int c = 0; c < k; ++c) {
            t.push_back({r * dil - origin, c * dil - origin});
        }
    }
    return t;
}

// 3x3 centred on input (Y*s, X*s), zero outside: output ceil(w/s) x ceil(h/s).
inline Conv same3x3(int w, int h, int n_in, int n_out, int s)
{
    Conv c;
    c.w = w, c.h = h, c.n_in = n_in, c.n_out = n_out, c.stride = s;
    c.ow = c.nwx = ceilDiv(w, s);
    c.oh = c.nwy = ceilDiv(h, s);
    c.taps = squareTaps(3, 1, 1);
    return c;
}

inline Conv kernel5(int w, int h, int n_in, int n_out, int s)
{
    Conv c = same3x3(w, h, n_in, n_out, s);
    c.taps = squareTaps(5, 2, 1);
    return c;
}

// Dilation 2: taps at -2, 0, 2 around the centre; linear rounding.
inline Conv dilated(int w, int h, int n_in, int n_out, int s)
{
    Conv c = same3x3(w, h, n_in, n_out, s);
    c.taps = squareTaps(3, 2, 2);
    c.act = Act::Linear;
    return c;
}

inline Conv oneDim(int w, int h, int n_in, int n_out, int s, bool vertical)
{
    Conv c = same3x3(w, h, n_in, n_out, s);
    c.taps.clear();
    for (int t = 0; t < 3; ++t) {
        c.taps.push_back(vertical ? Tap{t - 1, 0} : Tap{0, t - 1});
    }
    return c;
}

// Zero border of p around the plane; windows while they fit in the bordered
// plane: (w+2p-2) x (h+2p-2) windows at stride 1. p = 0 is the valid
// convolution of the plane itself.
inline Conv flexible(int w, int h, int n_in, int n_out, int s, int p)
{
    Conv c;
    c.w = w, c.h = h, c.n_in = n_in, c.n_out = n_out, c.stride = s;
    c.ow = c.nwx = ceilDiv(w + 2 * p - 2, s);
    c.oh = c.nwy = ceilDiv(h + 2 * p - 2, s);
    c.taps = squareTaps(3, p, 1);
    // Planes follow each other at (ceil(w/s)+2p-2) x (ceil(h/s)+2p-2), or at
    // the windows' size where that would make them overlap.
    const int64_t step = int64_t{ceilDiv(w, s) + 2 * p - 2} * (ceilDiv(h, s) + 2 * p - 2);
    c.planeStep = step > int64_t{c.ow} * c.oh ? step : int64_t{c.ow} * c.oh;
    return c;
}

// Stride 2 with one zero row below and one zero column right: window (Y, X)
// covers input rows 2Y..2Y+2 and exists while 2Y + 2 <= h (and the same for
// columns); output ceil(w/2) x ceil(h/2), positions without a window keep the
// bias.
inline Conv kstride2(int w, int h, int n_in, int n_out)
{
    Conv c;
    c.w = w, c.h = h, c.n_in = n_in, c.n_out = n_out, c.stride = 2;
    c.ow = ceilDiv(w, 2);
    c.oh = ceilDiv(h, 2);
    c.nwx = w >= 2 ? (w - 2) / 2 + 1 : 0;
    c.nwy = h >= 2 ? (h - 2) / 2 + 1 : 0;
    c.taps = squareTaps(3, 0, 1);
    return c;
}

template <typename T> inline T inputAt(const Conv &c, const T *in, int i, int y, int x)
{
    if (y < 0 || x < 0 || y >= c.h || x >= c.w) {
        return T{};
    }
    return in[(int64_t{i} * c.h + y) * c.w + x];
}

// n_out compact planes of ow x oh.
template <typename T> std::vector<int32_t> convNaive(const Conv &c, const T *in, const int32_t *table)
{
    const int nt = static_cast<int>(c.taps.size());
    std::vector<int32_t> out(static_cast<size_t>(c.n_out * c.outStep()));
    for (int o = 0; o < c.n_out; ++o) {
        const int64_t bias = table[c.n_out * c.n_in * nt + o];
        for (int Y = 0; Y < c.oh; ++Y) {
            for (int X = 0; X < c.ow; ++X) {
                I128 a = I128{bias} * 256;
                if (Y < c.nwy && X < c.nwx) {
                    for (int i = 0; i < c.n_in; ++i) {
                        const int32_t *k = table + (o * c.n_in + i) * nt;
                        for (int t = 0; t < nt; ++t) {
                            a += I128{k[t]} *
                                 inputAt(c, in, i, Y * c.stride + c.taps[t].dy, X * c.stride + c.taps[t].dx);
                        }
                    }
                }
                const int32_t v = low32(a);
                out[o * c.outStep() + Y * c.ow + X] = c.act == Act::Relu     ? reluRound(v)
                                                      : c.act == Act::Linear ? linearRound(v)
                                                                             : v;
            }
        }
    }
    return out;
}

// Same shape, real arithmetic; in holds activations in units of 1/256.
template <typename T> std::vector<double> convReal(const Conv &c, const T *in, const int32_t *table)
{
    const int nt = static_cast<int>(c.taps.size());
    std::vector<double> out(static_cast<size_t>(c.n_out * c.outStep()));
    for (int o = 0; o < c.n_out; ++o) {
        const double bias = table[c.n_out * c.n_in * nt + o] / 65536.0;
        for (int Y = 0; Y < c.oh; ++Y) {
            for (int X = 0; X < c.ow; ++X) {
                double v = bias;
                if (Y < c.nwy && X < c.nwx) {
                    for (int i = 0; i < c.n_in; ++i) {
                        const int32_t *k = table + (o * c.n_in + i) * nt;
                        for (int t = 0; t < nt; ++t) {
                            const double x = static_cast<double>(
                                inputAt(c, in, i, Y * c.stride + c.taps[t].dy, X * c.stride + c.taps[t].dx));
                            v += (k[t] / 65536.0) * (x / 256.0);
                        }
                    }
                }
                v *= 256.0;
                out[o * c.outStep() + Y * c.ow + X] = c.act == Act::Relu ? std::fmax(v, 0.0) : v;
            }
        }
    }
    return out;
}

// The scaled 3x3 convolution: accumulator = bias (unshifted) plus, per input
// channel, the 32-bit window sum times the channel scale in single precision,
// truncated toward zero (saturated); output max(acc, 0).
inline int32_t truncSaturate(float v)
{
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(std::trunc(v));
}

inline std::vector<int32_t> convScaledNaive(const Conv &c, const int32_t *in, const int32_t *table,
                                            const float *scales)
{
    std::vector<int32_t> out(static_cast<size_t>(c.n_out * c.outStep()));
    for (int o = 0; o < c.n_out; ++o) {
        for (int Y = 0; Y < c.oh; ++Y) {
            for (int X = 0; X < c.ow; ++X) {
                I128 a = table[c.n_out * c.n_in * 9 + o];
                for (int i = 0; i < c.n_in; ++i) {
                    I128 sum = 0;
                    const int32_t *k = table + (o * c.n_in + i) * 9;
                    for (int t = 0; t < 9; ++t) {
                        sum += I128{k[t]} *
                               inputAt(c, in, i, Y * c.stride + c.taps[t].dy, X * c.stride + c.taps[t].dx);
                    }
                    a += truncSaturate(static_cast<float>(low32(sum)) * scales[o]);
                }
                const int32_t v = low32(a);
                out[o * c.outStep() + Y * c.ow + X] = v < 0 ? 0 : v;
            }
        }
    }
    return out;
}

inline std::vector<double> convScaledReal(const Conv &c, const int32_t *in, const int32_t *table,
                                          const float *scales)
{
    std::vector<double> out(static_cast<size_t>(c.n_out * c.outStep()));
    for (int o = 0; o < c.n_out; ++o) {
        for (int Y = 0; Y < c.oh; ++Y) {
            for (int X = 0; X < c.ow; ++X) {
                double a = table[c.n_out * c.n_in * 9 + o];
                for (int i = 0; i < c.n_in; ++i) {
                    const int32_t *k = table + (o * c.n_in + i) * 9;
                    for (int t = 0; t < 9; ++t) {
                        a += double{scales[o]} * k[t] *
                             static_cast<double>(
                                 inputAt(c, in, i, Y * c.stride + c.taps[t].dy, X * c.stride + c.taps[t].dx));
                    }
                }
                out[o * c.outStep() + Y * c.ow + X] = std::fmax(a, 0.0);
            }
        }
    }
    return out;
}

// 2x2 max pooling of c planes: output (Y, X) is the largest input value in
// rows 2Y, 2Y+1 and columns 2X, 2X+1 that lie inside the plane (ceil keeps the
// partial last row and column, floor drops them). zeroOutside: positions past
// the plane count as 0 (a padded stack's border).
template <typename T>
std::vector<T> pool(const T *in, int w, int h, int c, bool ceilMode, bool zeroOutside = false)
{
    const int ow = ceilMode ? (w + 1) / 2 : w / 2;
    const int oh = ceilMode ? (h + 1) / 2 : h / 2;
    std::vector<T> out(static_cast<size_t>(ow) * oh * c);
    for (int k = 0; k < c; ++k) {
        for (int Y = 0; Y < oh; ++Y) {
            for (int X = 0; X < ow; ++X) {
                bool any = false;
                T m{};
                for (int y = 2 * Y; y < 2 * Y + 2; ++y) {
                    for (int x = 2 * X; x < 2 * X + 2; ++x) {
                        T v{};
                        if (y < h && x < w) {
                            v = in[(static_cast<int64_t>(k) * h + y) * w + x];
                        } else if (!zeroOutside) {
                            continue;
                        }
                        m = any && m > v ? m : v;
                        any = true;
                    }
                }
                out[(static_cast<size_t>(k) * oh + Y) * ow + X] = m;
            }
        }
    }
    return out;
}

// Fully connected, weights output-major (row o), biases after the weights.
// out = (bias + sum low32(floor((x*w + 128) / 256))) / 256, floor, mod 2^32.
inline std::vector<int32_t> fcNaive(const int32_t *in, int n_in, const int32_t *table, int n_out)
{
    std::vector<int32_t> out(static_cast<size_t>(n_out));
    for (int o = 0; o < n_out; ++o) {
        I128 acc = table[n_out * n_in + o];
        for (int j = 0; j < n_in; ++j) {
            acc += low32(floorShift(int64_t{in[j]} * table[o * n_in + j] + 128, 8));
        }
        out[o] = static_cast<int32_t>(floorShift(low32(acc), 8));
    }
    return out;
}

// The same with every product first reduced to its low 32 bits.
inline std::vector<int32_t> fc32Naive(const int32_t *in, int n_in, const int32_t *table, int n_out)
{
    std::vector<int32_t> out(static_cast<size_t>(n_out));
    for (int o = 0; o < n_out; ++o) {
        I128 acc = table[n_out * n_in + o];
        for (int j = 0; j < n_in; ++j) {
            const int32_t p = low32(I128{in[j]} * table[o * n_in + j]);
            acc += floorShift(low32(I128{p} + 128), 8);
        }
        out[o] = static_cast<int32_t>(floorShift(low32(acc), 8));
    }
    return out;
}

inline std::vector<int32_t> fcPlainNaive(const int32_t *in, int n_in, const int32_t *table, int n_out)
{
    std::vector<int32_t> out(static_cast<size_t>(n_out));
    for (int o = 0; o < n_out; ++o) {
        I128 acc = table[n_out * n_in + o];
        for (int j = 0; j < n_in; ++j) {
            acc += I128{in[j]} * table[o * n_in + j];
        }
        out[o] = low32(acc);
    }
    return out;
}

// 1 when low32(bias * 256) + sum of the exact products is >= 0, the sum taken
// modulo 2^64.
inline std::vector<uint8_t> fcBinaryNaive(const int32_t *in, int n_in, const int32_t *table, int n_out)
{
    std::vector<uint8_t> out(static_cast<size_t>(n_out));
    for (int o = 0; o < n_out; ++o) {
        I128 acc = low32(I128{table[n_out * n_in + o]} * 256);
        for (int j = 0; j < n_in; ++j) {
            acc += I128{in[j]} * table[o * n_in + j];
        }
        const auto low64 = static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(acc)));
        out[o] = low64 >= 0 ? 1 : 0;
    }
    return out;
}

// Input-major weights (weight of input j for output o at j*n_out + o).
inline std::vector<int32_t> fcInputMajorNaive(const int32_t *in, int n_in, const int32_t *weights, int n_out,
                                              const int32_t *biases)
{
    std::vector<int32_t> out(static_cast<size_t>(n_out));
    for (int o = 0; o < n_out; ++o) {
        I128 acc = biases[o];
        for (int j = 0; j < n_in; ++j) {
            const int32_t p = low32(I128{in[j]} * weights[j * n_out + o]);
            acc += floorShift(low32(I128{p} + 128), 8);
        }
        out[o] = static_cast<int32_t>(floorShift(low32(acc), 8));
    }
    return out;
}

// Real fully connected layer in units of 1/256.
template <typename T> std::vector<double> fcReal(const T *in, int n_in, const int32_t *table, int n_out)
{
    std::vector<double> out(static_cast<size_t>(n_out));
    for (int o = 0; o < n_out; ++o) {
        double v = table[n_out * n_in + o] / 65536.0;
        for (int j = 0; j < n_in; ++j) {
            v += (table[o * n_in + j] / 65536.0) * (static_cast<double>(in[j]) / 256.0);
        }
        out[o] = v * 256.0;
    }
    return out;
}

// Pixel-major, channel-minor vector of a stack.
template <typename T> std::vector<T> flatten(const T *in, int w, int h, int c)
{
    std::vector<T> out(static_cast<size_t>(w) * h * c);
    for (int k = 0; k < c; ++k) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                out[(static_cast<size_t>(y) * w + x) * c + k] = in[(static_cast<size_t>(k) * h + y) * w + x];
            }
        }
    }
    return out;
}

// Compact stack <-> padded stack with a one-value border of `border`.
template <typename T> std::vector<T> pad(const T *in, int w, int h, int c, T border = T{})
{
    std::vector<T> out(static_cast<size_t>(w + 2) * (h + 2) * c, border);
    for (int k = 0; k < c; ++k) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                out[(static_cast<size_t>(k) * (h + 2) + y + 1) * (w + 2) + x + 1] =
                    in[(static_cast<size_t>(k) * h + y) * w + x];
            }
        }
    }
    return out;
}

template <typename T> std::vector<T> unpad(const T *in, int w, int h, int c)
{
    std::vector<T> out(static_cast<size_t>(w) * h * c);
    for (int k = 0; k < c; ++k) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                out[(static_cast<size_t>(k) * h + y) * w + x] =
                    in[(static_cast<size_t>(k) * (h + 2) + y + 1) * (w + 2) + x + 1];
            }
        }
    }
    return out;
}

// Seeded weight tables and inputs. `wide` draws from the whole int32 range
// (products and sums wrap); otherwise weights in [-2^11, 2^11) and
// activations in [0, 2^12), which no 3x3/5x5 layer of up to 8 inputs can wrap.
struct Rand {
    std::mt19937 gen;
    explicit Rand(uint32_t seed) : gen(seed) {}
    int32_t range(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(gen); }
    std::vector<int32_t> table(size_t n, bool wide)
    {
        std::vector<int32_t> t(n);
        for (auto &v : t) {
            v = wide ? range(INT32_MIN, INT32_MAX) : range(-2048, 2047);
        }
        return t;
    }
    std::vector<int32_t> activations(size_t n, bool wide)
    {
        std::vector<int32_t> t(n);
        for (auto &v : t) {
            v = wide ? range(INT32_MIN, INT32_MAX) : range(0, 4095);
        }
        return t;
    }
};

} // namespace dlref
