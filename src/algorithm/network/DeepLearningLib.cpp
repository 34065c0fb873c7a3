/*
 * Integer forward-pass kernels for small convolutional networks: 3 x 3, 5 x 5, dilated and
 * one-dimensional convolutions, max pooling, fully connected layers, and reshaping of channel
 * planes. Most convolutions go through convLayer. It seeds each output plane with bias << 8, adds
 * the window sums of every input plane through accumulate (AVX2 or plain, chosen once at start-up
 * unless dl_conv_force_plain overrides it), then rounds by >> 16 with or without ReLU. A Plan
 * records where windows and outputs lie, so one engine serves compact planes, zero-framed (w+2) x
 * (h+2) "typical" stacks, and buffers padded by padPlanes. Plural layer entry points return the
 * number of table entries used, or -1 when scratch memory runs out.
 */
#include "DeepLearningLib.h"

#include "CommUtil_Cpu.h"
#include "KernelSysLib.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// All wrapping arithmetic runs in uint32_t and is narrowed back; the narrowing
// keeps the low 32 bits (two's complement, as GCC and Clang define it).
static_assert((-1 >> 1) == -1, "signed right shift must be arithmetic");
static_assert(static_cast<int32_t>(0xFFFFFFFFu) == -1, "narrowing must keep the low 32 bits");

namespace
{

using Idx = std::ptrdiff_t;

// Converting to unsigned lets products and sums wrap modulo 2^32 with defined behaviour before S
// narrows them back.
inline uint32_t U(int32_t v)
{
    return static_cast<uint32_t>(v);
}
inline int32_t S(uint32_t v)
{
    return static_cast<int32_t>(v);
}
// Scales a bias by 256 modulo 2^32; for example, 3 becomes 768. This lines it up with the
// accumulated products before the final >> 16.
inline int32_t biasShift(int32_t b)
{
    return S(U(b) << 8);
}
// Zero for any sum at or below 0. Otherwise the sum is rounded to the nearest multiple of 65536
// with halves up, so 98304 (1.5 x 65536) gives 131072 >> 16 = 2.
inline int32_t reluRound(int32_t a)
{
    return a <= 0 ? 0 : S(U(a) + 32768u) >> 16;
}
inline int32_t linearRound(int32_t a)
{
    // The same rounding without the clamp. The arithmetic shift floors, so -98304 gives -65536 >>
    // 16 = -1, and -1.5 rounds up to -1.
    return S(U(a) + 32768u) >> 16;
}
inline int32_t max32(int32_t a, int32_t b)
{
    return a > b ? a : b;
}
inline int32_t ceilDiv(int32_t a, int32_t b)
{
    // Returns 0 for a non-positive numerator. The sum is formed in 64 bits so a + b - 1 cannot
    // overflow; for example, 7 over 2 gives 4.
    return a <= 0 ? 0 : static_cast<int32_t>((int64_t{a} + b - 1) / b);
}

// Table entries of a block: n_out rows of n_in kernels of `taps` values, then
// n_out biases. Negative counts stand for empty blocks.
int32_t blockLen(int32_t n_in, int32_t n_out, int32_t taps)
{
    // Example: 4 inputs, 8 outputs and 9 taps give 8 x (36 + 1) = 296 entries.
    const int64_t len = int64_t{max32(n_out, 0)} * (int64_t{max32(n_in, 0)} * taps + 1);
    return static_cast<int32_t>(len);
}

// ReluRound clamps negatives to 0 before the >> 16 rounding. LinearRound keeps the sign.
enum class Act { ReluRound, LinearRound };

// Adds the window sums of one input plane to the accumulators: window (Y, X)
// has its reference point at P + Y*s*W + X*s and tap t at offset off[t] from
// it; its sum goes to acc[Y*accRow + X]. With stride 1 the taps go one at a
// time along a whole row, which vectorises; the sums wrap modulo 2^32, so
// their order changes nothing.
template <int NT, typename T>
inline __attribute__((always_inline)) void accumulateBody(const T *P, Idx W, int32_t s, int32_t nwx,
                                                          int32_t nwy, const Idx *off, const int32_t *kernel,
                                                          int32_t *acc, Idx accRow)
{
    uint32_t k[NT];
    Idx o[NT];
    for (int t = 0; t < NT; ++t) {
        k[t] = U(kernel[t]);
        o[t] = off[t];
    }
    // With stride 1 the windows of a row are contiguous, so each tap sweeps a whole row of
    // accumulators with unit steps.
    if (s == 1) {
        for (int32_t Y = 0; Y < nwy; ++Y) {
            const T *row = P + Idx{Y} * W;
            // A layer's input and output planes never overlap.
            uint32_t *__restrict a = reinterpret_cast<uint32_t *>(acc + Idx{Y} * accRow);
            for (int t = 0; t < NT; ++t) {
                const T *__restrict src = row + o[t];
                const uint32_t kt = k[t];
                for (int32_t X = 0; X < nwx; ++X) {
                    // Window X of the row reads src[X], which is the input at row + off[t] + X.
                    a[X] += kt * U(static_cast<int32_t>(src[X]));
                }
            }
        }
        return;
    }
    // For other strides each window's taps are summed in a register and stored once.
    for (int32_t Y = 0; Y < nwy; ++Y) {
        const T *row = P + Idx{Y} * s * W;
        int32_t *a = acc + Idx{Y} * accRow;
        for (int32_t X = 0; X < nwx; ++X) {
            const T *p = row + Idx{X} * s;
            uint32_t sum = U(a[X]);
            for (int t = 0; t < NT; ++t) {
                sum += k[t] * U(static_cast<int32_t>(p[o[t]]));
            }
            a[X] = S(sum);
        }
    }
}

// A separate instantiation, so the plain path keeps its own copy of the body outside the AVX2
// target.
template <int NT, typename T>
void accumulatePlain(const T *P, Idx W, int32_t s, int32_t nwx, int32_t nwy, const Idx *off,
                     const int32_t *kernel, int32_t *acc, Idx accRow)
{
    accumulateBody<NT>(P, W, s, nwx, nwy, off, kernel, acc, accRow);
}

#if defined(__x86_64__)
// The same loops with AVX2 (eight 32-bit products a step) where the
// processor has it; the library itself is built for any x86-64.
template <int NT, typename T>
__attribute__((target("avx2"))) void accumulateAvx2(const T *P, Idx W, int32_t s, int32_t nwx, int32_t nwy,
                                                    const Idx *off, const int32_t *kernel, int32_t *acc,
                                                    Idx accRow)
{
    // AVX2 is used only for int32 input at stride 1. Every other case runs the generic body,
    // compiled here for the avx2 target.
    if constexpr (std::is_same<T, int32_t>::value) {
        if (s == 1) {
            for (int32_t Y = 0; Y < nwy; ++Y) {
                const int32_t *row = P + Idx{Y} * W;
                int32_t *a = acc + Idx{Y} * accRow;
                int32_t X = 0;
                // Eight neighbouring windows are processed per step with unaligned loads, so no
                // alignment of acc or the input is required.
                for (; X + 8 <= nwx; X += 8) {
                    __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + X));
                    for (int t = 0; t < NT; ++t) {
                        const __m256i v =
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + off[t] + X));
                        // mullo keeps the low 32 bits of each product, which matches the uint32
                        // wrap of the plain path.
                        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(v, _mm256_set1_epi32(kernel[t])));
                    }
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(a + X), sum);
                }
                // The remaining windows of a row (nwx modulo 8) go through the scalar loop.
                for (; X < nwx; ++X) {
                    uint32_t sum = U(a[X]);
                    for (int t = 0; t < NT; ++t) {
                        sum += U(kernel[t]) * U(row[off[t] + X]);
                    }
                    a[X] = S(sum);
                }
            }
            return;
        }
    }
    accumulateBody<NT>(P, W, s, nwx, nwy, off, kernel, acc, accRow);
}
// The CPU query runs once, during static initialisation.
const bool kAvx2 = CommUtil_CpuHas(CommUtilCpuFeature::Avx2);
#endif
// Read on every accumulate call and set only by dl_conv_force_plain. True routes all work through
// the plain loops.
bool g_forcePlain = false;

template <int NT, typename T>
void accumulate(const T *P, Idx W, int32_t s, int32_t nwx, int32_t nwy, const Idx *off, const int32_t *kernel,
                int32_t *acc, Idx accRow)
{
#if defined(__x86_64__)
    if (kAvx2 && !g_forcePlain) {
        accumulateAvx2<NT>(P, W, s, nwx, nwy, off, kernel, acc, accRow);
        return;
    }
#endif
    accumulatePlain<NT>(P, W, s, nwx, nwy, off, kernel, acc, accRow);
}

// Where the windows of a layer lie and where its outputs go.
struct Plan {
    Idx inStep = 0; // between the convolved input planes
    Idx W = 0;      // row length of a convolved input plane
    Idx inOff = 0;  // reference point of window (0, 0) within its plane
    int32_t stride = 1;
    int32_t nwx = 0; // windows per row
    int32_t nwy = 0; // window rows
    Idx outStep = 0; // between output planes
    Idx outOff = 0;  // output (0, 0) within its plane
    Idx outRow = 0;  // output row length
    int32_t ow = 0;  // outputs per row that receive the bias and the activation
    int32_t oh = 0;
};

// Writes value into an ow x oh region whose rows are `row` values apart. The convolutions use it
// to seed accumulators with the bias.
void fillRegion(int32_t *o, Idx row, int32_t ow, int32_t oh, int32_t value)
{
    for (int32_t y = 0; y < oh; ++y) {
        for (int32_t x = 0; x < ow; ++x) {
            o[y * row + x] = value;
        }
    }
}

void activateRegion(int32_t *o, Idx row, int32_t ow, int32_t oh, Act act)
{
    for (int32_t y = 0; y < oh; ++y) {
        int32_t *r = o + y * row;
        for (int32_t x = 0; x < ow; ++x) {
            r[x] = act == Act::ReluRound ? reluRound(r[x]) : linearRound(r[x]);
        }
    }
}

// Output channels in order: bias << 8, the window sums of every input
// channel, then the activation. kernels holds n_out*n_in kernels of NT taps.
template <int NT, typename T>
void convLayer(const T *in, const Plan &pl, const Idx *off, int32_t *out, const int32_t *kernels,
               const int32_t *biases, int32_t n_in, int32_t n_out, Act act)
{
    // For each output plane the order is fixed: the bias fill first, so the caller's output needs
    // no clearing; then one accumulate per input plane; then the activation, which must come after
    // all inputs. The kernel of output o and input i starts at (o x n_in + i) x NT.
    for (int32_t o = 0; o < n_out; ++o) {
        int32_t *acc = out + o * pl.outStep + pl.outOff;
        fillRegion(acc, pl.outRow, pl.ow, pl.oh, biasShift(biases[o]));
        for (int32_t i = 0; i < n_in; ++i) {
            accumulate<NT>(in + i * pl.inStep + pl.inOff, pl.W, pl.stride, pl.nwx, pl.nwy, off,
                           kernels + (Idx{o} * n_in + i) * NT, acc, pl.outRow);
        }
        activateRegion(acc, pl.outRow, pl.ow, pl.oh, act);
    }
}

// Tap offsets of a k x k kernel with dilation d on rows of length W.
template <int K> void squareTaps(Idx *off, Idx W, int32_t d)
{
    // Example: K = 3, d = 2 and W = 10 give 0, 2, 4, 20, 22, 24, 40, 42, 44.
    for (int r = 0; r < K; ++r) {
        for (int c = 0; c < K; ++c) {
            off[r * K + c] = Idx{r} * d * W + Idx{c} * d;
        }
    }
}

// Zero-bordered copies of n_in compact planes: one block of n_in planes of
// (w+left+right) x (h+top+bottom). Null when memory is out.
template <typename T>
T *padPlanes(const T *in, int32_t w, int32_t h, int32_t n_in, int32_t top, int32_t bottom, int32_t left,
             int32_t right, Idx *W, Idx *step)
{
    // Example: w = 4, h = 3 and padding 1 on every side give 6 x 5 planes, 30 values apart.
    const Idx PW = Idx{w} + left + right;
    const Idx PH = Idx{h} + top + bottom;
    uint64_t planeBytes = 0;
    // Fails when the plane byte count overflows 64 bits. KSCAlloc's clearing provides the zero
    // border, because only the interiors are copied.
    if (__builtin_mul_overflow(static_cast<uint64_t>(PW * PH), sizeof(T), &planeBytes)) {
        return nullptr;
    }
    auto *buf = static_cast<T *>(KSCAlloc(static_cast<uint64_t>(n_in), planeBytes));
    if (buf == nullptr) {
        return nullptr;
    }
    // Input plane i, row y goes to padded row y + top, starting at column left.
    for (int32_t i = 0; i < n_in; ++i) {
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(buf + i * PW * PH + (y + top) * PW + left, in + (Idx{i} * h + y) * w, sizeof(T) * w);
        }
    }
    *W = PW;
    *step = PW * PH;
    return buf;
}

bool sizesBad(int32_t w, int32_t h, int32_t n_in, int32_t n_out)
{
    // Any dimension or channel count below 1 means nothing is computed.
    return w < 1 || h < 1 || n_in < 1 || n_out < 1;
}

// The compact-input layers with a zero border made inside: pad by `pad` on
// every side, windows of a KxK kernel (dilation d) at 0, s, .. while the
// window fits, outputs compact ceil(w/s) x ceil(h/s).
template <int K, typename T>
int32_t paddedSquareLayer(const T *in, int32_t w, int32_t h, int32_t *out, const int32_t *kernels,
                          const int32_t *biases, int32_t n_in, int32_t n_out, int32_t s, int32_t pad,
                          int32_t d, Act act)
{
    // Example: w = 7, s = 2, pad 1 and K = 3 give a padded width of 9 and 4 windows at x 0, 2, 4
    // and 6, the last spanning padded columns 6..8. Returns -1 only when padPlanes fails.
    Plan pl;
    T *buf = padPlanes(in, w, h, n_in, pad, pad, pad, pad, &pl.W, &pl.inStep);
    if (buf == nullptr) {
        return -1;
    }
    pl.stride = s;
    pl.nwx = pl.ow = ceilDiv(w, s);
    pl.nwy = pl.oh = ceilDiv(h, s);
    pl.outRow = pl.ow;
    pl.outStep = Idx{pl.ow} * pl.oh;
    Idx off[K * K];
    squareTaps<K>(off, pl.W, d);
    convLayer<K * K>(buf, pl, off, out, kernels, biases, n_in, n_out, act);
    KSFree(buf);
    return 0;
}

// Padded stacks in and out (no scratch): interiors w x h, windows with top-left
// at padded (Y*s, X*s).
template <typename T>
void typicalLayer(const T *in, int32_t w, int32_t h, int32_t *out, const int32_t *table, int32_t n_in,
                  int32_t n_out, int32_t s)
{
    // Input planes are (w+2) x (h+2) with a one-value frame. Outputs go to the interior of
    // (ceil(w/s)+2)-wide framed planes starting at outRow + 1. The output frame is never written,
    // so it keeps whatever the caller put there. Example: w = 16, s = 1 gives 18-value rows,
    // planes 324 values apart, and the interior starting at 19.
    Plan pl;
    pl.W = Idx{w} + 2;
    pl.inStep = pl.W * (Idx{h} + 2);
    pl.stride = s;
    pl.nwx = pl.ow = ceilDiv(w, s);
    pl.nwy = pl.oh = ceilDiv(h, s);
    pl.outRow = Idx{pl.ow} + 2;
    pl.outStep = pl.outRow * (Idx{pl.oh} + 2);
    pl.outOff = pl.outRow + 1;
    Idx off[9];
    squareTaps<3>(off, pl.W, 1);
    convLayer<9>(in, pl, off, out, table, table + Idx{n_out} * n_in * 9, n_in, n_out, Act::ReluRound);
}

int32_t typicalFixed(const int32_t *in, int32_t n, int32_t *out, const int32_t *table, int32_t n_in,
                     int32_t n_out)
{
    // The table length is returned even when the sizes are rejected, so the caller can still step
    // over the block.
    if (!sizesBad(n, n, n_in, n_out)) {
        typicalLayer(in, n, n, out, table, n_in, n_out, 1);
    }
    return blockLen(n_in, n_out, 9);
}

// Single precision product truncated toward zero; values beyond the int32
// range saturate and NaN counts as 0.
int32_t scaledTrunc(uint32_t sum, float scale)
{
    // The int32 sum is converted to float before scaling, so large sums lose low bits. Examples:
    // 1000 x 0.25 gives 250, and -7 x 0.5 truncates to -3.
    const float v = static_cast<float>(S(sum)) * scale;
    if (std::isnan(v)) {
        return 0;
    }
    // 2147483648.0f is exactly 2^31. Values at or above it, and below -2^31, saturate.
    if (v >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (v < -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// Unlike the other accumulators, each window's nine-tap sum is scaled and truncated on its own
// before it joins acc. acc is compact, with rows nwx apart.
void accumulateScaled(const int32_t *P, Idx W, int32_t s, int32_t nwx, int32_t nwy, const int32_t *kernel,
                      int32_t *acc, float scale)
{
    Idx off[9];
    squareTaps<3>(off, W, 1);
    for (int32_t Y = 0; Y < nwy; ++Y) {
        for (int32_t X = 0; X < nwx; ++X) {
            const int32_t *p = P + Idx{Y} * s * W + Idx{X} * s;
            uint32_t sum = 0;
            for (int t = 0; t < 9; ++t) {
                sum += U(kernel[t]) * U(p[off[t]]);
            }
            int32_t &a = acc[Idx{Y} * nwx + X];
            a = S(U(a) + U(scaledTrunc(sum, scale)));
        }
    }
}

// The scale is per output channel and the bias is added unshifted. The activation only clamps at
// 0, with no >> 16 rounding.
int32_t uint8Layer(const int32_t *in, int32_t w, int32_t h, int32_t *out, const int32_t *kernels,
                   const int32_t *biases, int32_t n_in, int32_t n_out, int32_t s, const float *scales)
{
    Idx W = 0;
    Idx step = 0;
    int32_t *buf = padPlanes(in, w, h, n_in, 1, 1, 1, 1, &W, &step);
    if (buf == nullptr) {
        return -1;
    }
    const int32_t ow = ceilDiv(w, s);
    const int32_t oh = ceilDiv(h, s);
    for (int32_t o = 0; o < n_out; ++o) {
        int32_t *acc = out + Idx{o} * ow * oh;
        fillRegion(acc, ow, ow, oh, biases[o]);
        for (int32_t i = 0; i < n_in; ++i) {
            accumulateScaled(buf + i * step, W, s, ow, oh, kernels + (Idx{o} * n_in + i) * 9, acc, scales[o]);
        }
        for (Idx j = 0; j < Idx{ow} * oh; ++j) {
            acc[j] = max32(acc[j], 0);
        }
    }
    KSFree(buf);
    return 0;
}

// When p is above 0 the input is copied into a zero-padded buffer; otherwise the compact planes
// are read in place. Windows count from the padded size minus 2. Example: p = 1, w = 8, s = 2 give
// a padded width of 10, 4 windows per row, and output planes 4 x 4 = 16 apart when h = 8.
int32_t flexibleLayer(const int32_t *in, int32_t w, int32_t h, int32_t *out, const int32_t *kernels,
                      const int32_t *biases, int32_t n_in, int32_t n_out, int32_t s, int32_t p)
{
    Plan pl;
    const int32_t *src = in;
    int32_t *buf = nullptr;
    if (p > 0) {
        buf = padPlanes(in, w, h, n_in, p, p, p, p, &pl.W, &pl.inStep);
        if (buf == nullptr) {
            return -1;
        }
        src = buf;
    } else {
        pl.W = w;
        pl.inStep = Idx{w} * h;
    }
    // The padded height is recovered from the plane step and the row length.
    const Idx PH = pl.inStep / pl.W;
    pl.stride = s;
    pl.nwx = pl.ow = ceilDiv(static_cast<int32_t>(pl.W - 2), s);
    pl.nwy = pl.oh = ceilDiv(static_cast<int32_t>(PH - 2), s);
    pl.outRow = pl.ow;
    // Planes follow each other at (ceil(w/s)+2p-2) * (ceil(h/s)+2p-2) values;
    // where that is less than the windows written (stride above 1 without
    // padding) the planes would overlap, so they take the windows' size.
    pl.outStep = (Idx{ceilDiv(w, s)} + 2 * p - 2) * (Idx{ceilDiv(h, s)} + 2 * p - 2);
    if (pl.outStep < Idx{pl.nwx} * pl.nwy) {
        pl.outStep = Idx{pl.nwx} * pl.nwy;
    }
    // With p = 0 and a side under 3 there are no windows. Nothing is written then, not even the
    // bias.
    if (pl.nwx > 0 && pl.nwy > 0) {
        Idx off[9];
        squareTaps<3>(off, pl.W, 1);
        convLayer<9>(src, pl, off, out, kernels, biases, n_in, n_out, Act::ReluRound);
    }
    KSFree(buf);
    return 0;
}

// Pads by 1 and sums three taps along one line of each 3 x 3 window: the middle column when
// vertical is exactly 1, the middle row for any other value. Example: W = 10 gives vertical
// offsets 1, 11, 21 and horizontal offsets 10, 11, 12.
int32_t oneDimLayer(const int32_t *in, int32_t w, int32_t h, int32_t *out, const int32_t *kernels,
                    const int32_t *biases, int32_t n_in, int32_t n_out, int32_t s, int32_t vertical)
{
    Plan pl;
    int32_t *buf = padPlanes(in, w, h, n_in, 1, 1, 1, 1, &pl.W, &pl.inStep);
    if (buf == nullptr) {
        return -1;
    }
    pl.stride = s;
    pl.nwx = pl.ow = ceilDiv(w, s);
    pl.nwy = pl.oh = ceilDiv(h, s);
    pl.outRow = pl.ow;
    pl.outStep = Idx{pl.ow} * pl.oh;
    Idx off[3];
    for (int t = 0; t < 3; ++t) {
        off[t] = vertical == 1 ? t * pl.W + 1 : pl.W + t;
    }
    convLayer<3>(buf, pl, off, out, kernels, biases, n_in, n_out, Act::ReluRound);
    KSFree(buf);
    return 0;
}

int32_t kstrideLayer(const int32_t *in, int32_t w, int32_t h, int32_t *out, const int32_t *kernels,
                     const int32_t *biases, int32_t n_in, int32_t n_out, int32_t s)
{
    // Stride 1 is the ordinary padded 3 x 3 layer.
    if (s == 1) {
        return paddedSquareLayer<3>(in, w, h, out, kernels, biases, n_in, n_out, 1, 1, 1, Act::ReluRound);
    }
    Plan pl;
    pl.stride = s;
    pl.ow = ceilDiv(w, s);
    pl.oh = ceilDiv(h, s);
    pl.outRow = pl.ow;
    pl.outStep = Idx{pl.ow} * pl.oh;
    int32_t *buf = nullptr;
    if (s == 2) {
        // At stride 2 only one zero column on the right and one zero row below are added. Example:
        // w = 8 gives a padded width of 9 and windows at x 0, 2, 4 and 6, the last reaching the
        // added column.
        buf = padPlanes(in, w, h, n_in, 0, 1, 0, 1, &pl.W, &pl.inStep);
        if (buf == nullptr) {
            return -1;
        }
        pl.nwx = w / 2; // windows at 0, 2, .. while x < (w+1) - 2
        pl.nwy = h / 2;
    }
    Idx off[9];
    squareTaps<3>(off, pl.W, 1);
    convLayer<9>(buf, pl, off, out, kernels, biases, buf == nullptr ? 0 : n_in, n_out, Act::ReluRound);
    KSFree(buf);
    return 0;
}

// Pair maxima of columns (0,1), (2,3), .. written in place at the even
// columns, then ow x oh outputs from row pairs; ceil mode keeps the unpaired
// last row and column.
void poolPlane(int32_t *plane, Idx row, int32_t w, int32_t h, int32_t *out, Idx outRow, bool ceilMode)
{
    // The input plane is overwritten with the column-pair maxima. Example: w = 5, h = 3 in ceil
    // mode: columns 0 and 2 take the pair maxima and column 4 stays; ow = 3; rows 0 and 1 give
    // output row 0, and row 2 alone is copied to output row 1. Floor mode gives 2 x 1 outputs.
    for (int32_t y = 0; y < h; ++y) {
        int32_t *r = plane + y * row;
        for (int32_t x = 0; x + 1 < w; x += 2) {
            r[x] = max32(r[x], r[x + 1]);
        }
    }
    const int32_t ow = ceilMode ? (w + 1) / 2 : w / 2;
    int32_t y = 0;
    for (; y + 1 < h; y += 2) {
        const int32_t *a = plane + y * row;
        const int32_t *b = a + row;
        int32_t *o = out + (y / 2) * outRow;
        for (int32_t j = 0; j < ow; ++j) {
            o[j] = max32(a[2 * j], b[2 * j]);
        }
    }
    if (ceilMode && y < h) {
        const int32_t *a = plane + y * row;
        int32_t *o = out + (y / 2) * outRow;
        for (int32_t j = 0; j < ow; ++j) {
            o[j] = a[2 * j];
        }
    }
}

// The table holds n_out rows of n_in weights, then n_out biases. The bias is added unshifted at
// the start, and the products are summed modulo 2^32. With finalShift set, the total is shifted
// arithmetically right by 8. n_in = 0 yields just the bias.
template <typename Product>
int32_t fullConnect(const int32_t *in, int32_t n_in, int32_t *out, const int32_t *table, int32_t n_out,
                    bool finalShift, Product product)
{
    if (n_in >= 0 && n_out >= 1) {
        const int32_t *bias = table + Idx{n_out} * n_in;
        for (int32_t o = 0; o < n_out; ++o) {
            const int32_t *wrow = table + Idx{o} * n_in;
            uint32_t acc = U(bias[o]);
            for (int32_t j = 0; j < n_in; ++j) {
                acc += product(in[j], wrow[j]);
            }
            out[o] = finalShift ? S(acc) >> 8 : S(acc);
        }
    }
    return blockLen(n_in, n_out, 1);
}

} // namespace

extern "C" {

// ---- Padding ----------------------------------------------------------------

int32_t *dl_create_padding(const int32_t *plane, int32_t w, int32_t h)
{
    // Returns a KSCAlloc'd (w+2) x (h+2) copy with a zero frame, or null for bad sizes or when
    // memory runs out.
    return dl_create_padding_flexible(plane, w, h, 1, 1, 1, 1);
}

int32_t *dl_create_padding_flexible(const int32_t *plane, int32_t w, int32_t h, int32_t top, int32_t bottom,
                                    int32_t left, int32_t right)
{
    if (w < 1 || h < 1 || top < 0 || bottom < 0 || left < 0 || right < 0) {
        return nullptr;
    }
    Idx W = 0;
    Idx step = 0;
    return padPlanes(plane, w, h, 1, top, bottom, left, right, &W, &step);
}

// Any nonzero value sends every later convolution through the plain loops; 0 restores the CPU
// check.
void dl_conv_force_plain(int32_t plain)
{
    g_forcePlain = plain != 0;
}

// Only the interiors of dst are written, so its frame must already hold the padding values.
// Example: w = 4, h = 3, p = 1 give 6-value rows and planes 30 apart, with row y going to dst + (y
// + 1) x 6 + 1.
void dl_create_multiple_padding(const int32_t *src, int32_t *dst, int32_t c, int32_t w, int32_t h, int32_t p)
{
    if (c < 1 || w < 1 || h < 1 || p < 0) {
        return;
    }
    const Idx PW = Idx{w} + 2 * p;
    const Idx step = PW * (Idx{h} + 2 * p);
    for (int32_t k = 0; k < c; ++k) {
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(dst + k * step + (y + p) * PW + p, src + (Idx{k} * h + y) * w, sizeof(int32_t) * w);
        }
    }
}

void dl_create_multiple_padding_s16(const int16_t *src, int16_t *dst, int32_t c, int32_t w, int32_t h,
                                    int32_t p)
{
    if (c < 1 || w < 1 || h < 1 || p < 0) {
        return;
    }
    const Idx PW = Idx{w} + 2 * p;
    const Idx step = PW * (Idx{h} + 2 * p);
    for (int32_t k = 0; k < c; ++k) {
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(dst + k * step + (y + p) * PW + p, src + (Idx{k} * h + y) * w, sizeof(int16_t) * w);
        }
    }
}

// Turns c framed planes back into compact w x h planes at the start of the same buffer.
void dl_shrink_multiple_padding(int32_t *buffer, int32_t c, int32_t w, int32_t h, int32_t p)
{
    if (c < 1 || w < 1 || h < 1 || p < 0) {
        return;
    }
    const Idx PW = Idx{w} + 2 * p;
    const Idx step = PW * (Idx{h} + 2 * p);
    // Every row moves to a lower or equal address, so ascending order never
    // overwrites a row before it is moved.
    for (int32_t k = 0; k < c; ++k) {
        for (int32_t y = 0; y < h; ++y) {
            std::memmove(buffer + (Idx{k} * h + y) * w, buffer + k * step + (y + p) * PW + p,
                         sizeof(int32_t) * w);
        }
    }
}

// For each output (i, j), stores nine indices into a (w+2)-wide framed plane, covering the 3 x 3
// window whose top-left corner is (i, j). Example: w = 4 gives W = 6, and output (1, 2) gets 8, 9,
// 10, 14, 15, 16, 20, 21, 22.
void dl_create_offset_typical(int32_t *offsets, int32_t w, int32_t h)
{
    if (w < 1 || h < 1) {
        return;
    }
    const int32_t W = w + 2;
    const int32_t rel[9] = {0, 1, 2, W, W + 1, W + 2, 2 * W, 2 * W + 1, 2 * W + 2};
    for (int32_t i = 0; i < h; ++i) {
        for (int32_t j = 0; j < w; ++j) {
            int32_t *o = offsets + (Idx{i} * w + j) * 9;
            for (int t = 0; t < 9; ++t) {
                o[t] = i * W + j + rel[t];
            }
        }
    }
}

// ---- Convolution: compact input ---------------------------------------------

int32_t dl_rn_forward_propagations(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                   const int32_t *table, int32_t n_in, int32_t n_out, int32_t stride)
{
    // The table length comes back even when the sizes are rejected; -1 signals that the padding
    // buffer could not be allocated.
    const int32_t len = blockLen(n_in, n_out, 9);
    if (sizesBad(w, h, n_in, n_out) || stride < 1) {
        return len;
    }
    const int32_t r = paddedSquareLayer<3>(input, w, h, output, table, table + Idx{n_out} * n_in * 9, n_in,
                                           n_out, stride, 1, 1, Act::ReluRound);
    return r < 0 ? r : len;
}

int32_t dl_rn_forward_propagation(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t count,
                                  const int32_t *kernels, int32_t n_in, int32_t bias, int32_t stride)
{
    if (sizesBad(w, h, n_in, 1) || stride < 1) {
        return 0;
    }
    // The caller's output count must match ceil(w/s) x ceil(h/s); for example, w = 7, h = 5, s = 2
    // need 12. A mismatch returns -1 with nothing written.
    if (int64_t{count} != int64_t{ceilDiv(w, stride)} * ceilDiv(h, stride)) {
        return -1;
    }
    // The single bias is passed by address as a one-entry bias array.
    return paddedSquareLayer<3>(input, w, h, output, kernels, &bias, n_in, 1, stride, 1, 1, Act::ReluRound);
}

void dl_rn_convolution(const int32_t *padded, int32_t W, int32_t H, int32_t *acc, const int32_t *kernel,
                       int32_t stride)
{
    if (W < 3 || H < 3 || stride < 1) {
        return;
    }
    Idx off[9];
    squareTaps<3>(off, W, 1);
    const int32_t nwx = ceilDiv(W - 2, stride);
    // W and H are padded sizes. acc is compact, with ceil((W-2)/s) windows per row, and must
    // already hold the seed values.
    accumulate<9>(padded, W, stride, nwx, ceilDiv(H - 2, stride), off, kernel, acc, nwx);
}

int32_t dl_rn_forward_propagations_stride1(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *table, int32_t n_in, int32_t n_out)
{
    return dl_rn_forward_propagations(input, w, h, output, table, n_in, n_out, 1);
}

void dl_rn_forward_propagation_stride1(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                       const int32_t *kernels, int32_t n_in, int32_t bias, int32_t *padded)
{
    if (sizesBad(w, h, n_in, 1)) {
        return;
    }
    // output is the compact w x h accumulator, seeded once. padded is caller scratch of (w+2) x
    // (h+2) values, reused for each input plane. Only its interior is rewritten, so its frame must
    // already be zero.
    fillRegion(output, w, w, h, biasShift(bias));
    for (int32_t i = 0; i < n_in; ++i) {
        dl_create_multiple_padding(input + Idx{i} * w * h, padded, 1, w, h, 1);
        dl_rn_convolution(padded, w + 2, h + 2, output, kernels + Idx{i} * 9, 1);
    }
    activateRegion(output, w, w, h, Act::ReluRound);
}

int32_t dl_rn_forward_propagations_stride1_s16(const int16_t *input, int32_t w, int32_t h, int32_t *output,
                                               const int32_t *table, int32_t n_in, int32_t n_out)
{
    const int32_t len = blockLen(n_in, n_out, 9);
    if (sizesBad(w, h, n_in, n_out)) {
        return len;
    }
    const int32_t r = paddedSquareLayer<3>(input, w, h, output, table, table + Idx{n_out} * n_in * 9, n_in,
                                           n_out, 1, 1, 1, Act::ReluRound);
    return r < 0 ? r : len;
}

void dl_rn_forward_propagation_stride1_s16(const int16_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *kernels, int32_t n_in, int32_t bias,
                                           int16_t *padded)
{
    if (sizesBad(w, h, n_in, 1)) {
        return;
    }
    fillRegion(output, w, w, h, biasShift(bias));
    for (int32_t i = 0; i < n_in; ++i) {
        dl_create_multiple_padding_s16(input + Idx{i} * w * h, padded, 1, w, h, 1);
        dl_rn_convolution_stride1_s16(padded, w + 2, h + 2, output, kernels + Idx{i} * 9);
    }
    activateRegion(output, w, w, h, Act::ReluRound);
}

void dl_rn_convolution_stride1_s16(const int16_t *padded, int32_t W, int32_t H, int32_t *acc,
                                   const int32_t *kernel)
{
    if (W < 3 || H < 3) {
        return;
    }
    Idx off[9];
    squareTaps<3>(off, W, 1);
    // Stride 1 only, so there are (W-2) x (H-2) windows with acc rows W-2 apart.
    accumulate<9>(padded, W, 1, W - 2, H - 2, off, kernel, acc, W - 2);
}

int32_t dl_rn_forward_propagations_flexible_padding(const int32_t *input, int32_t w, int32_t h,
                                                    int32_t *output, const int32_t *table, int32_t n_in,
                                                    int32_t n_out, int32_t stride, int32_t p)
{
    const int32_t len = blockLen(n_in, n_out, 9);
    if (sizesBad(w, h, n_in, n_out) || stride < 1 || p < 0) {
        return len;
    }
    const int32_t r =
        flexibleLayer(input, w, h, output, table, table + Idx{n_out} * n_in * 9, n_in, n_out, stride, p);
    return r < 0 ? r : len;
}

int32_t dl_rn_forward_propagation_flexible_padding(const int32_t *input, int32_t w, int32_t h,
                                                   int32_t *output, const int32_t *kernels, int32_t n_in,
                                                   int32_t bias, int32_t stride, int32_t p)
{
    if (sizesBad(w, h, n_in, 1) || stride < 1 || p < 0) {
        return 0;
    }
    return flexibleLayer(input, w, h, output, kernels, &bias, n_in, 1, stride, p);
}

int32_t dl_rn_forward_propagations_one_dimension(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                                 const int32_t *table, int32_t n_in, int32_t n_out,
                                                 int32_t stride, int32_t vertical)
{
    const int32_t len = blockLen(n_in, n_out, 3);
    if (sizesBad(w, h, n_in, n_out) || stride < 1) {
        return len;
    }
    const int32_t r =
        oneDimLayer(input, w, h, output, table, table + Idx{n_out} * n_in * 3, n_in, n_out, stride, vertical);
    return r < 0 ? r : len;
}

int32_t dl_rn_forward_propagation_one_dimension(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                                const int32_t *kernels, int32_t n_in, int32_t bias,
                                                int32_t stride, int32_t vertical)
{
    if (sizesBad(w, h, n_in, 1) || stride < 1) {
        return 0;
    }
    return oneDimLayer(input, w, h, output, kernels, &bias, n_in, 1, stride, vertical);
}

// The taps are the middle column of a 3 x 3 window: offsets 1, W+1 and 2W+1 from its top-left
// corner.
void dl_rn_convolution_vertical(const int32_t *padded, int32_t W, int32_t H, int32_t *acc,
                                const int32_t *kernel, int32_t stride)
{
    if (W < 3 || H < 3 || stride < 1) {
        return;
    }
    const Idx off[3] = {1, Idx{W} + 1, 2 * Idx{W} + 1};
    const int32_t nwx = ceilDiv(W - 2, stride);
    accumulate<3>(padded, W, stride, nwx, ceilDiv(H - 2, stride), off, kernel, acc, nwx);
}

void dl_rn_convolution_horizontal(const int32_t *padded, int32_t W, int32_t H, int32_t *acc,
                                  const int32_t *kernel, int32_t stride)
{
    if (W < 3 || H < 3 || stride < 1) {
        return;
    }
    // The taps are the middle row of a 3 x 3 window: offsets W, W+1 and W+2.
    const Idx off[3] = {W, Idx{W} + 1, Idx{W} + 2};
    const int32_t nwx = ceilDiv(W - 2, stride);
    accumulate<3>(padded, W, stride, nwx, ceilDiv(H - 2, stride), off, kernel, acc, nwx);
}

int32_t dl_rn_forward_propagations_kernal_5(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                            const int32_t *table, int32_t n_in, int32_t n_out, int32_t stride)
{
    const int32_t len = blockLen(n_in, n_out, 25);
    if (sizesBad(w, h, n_in, n_out) || stride < 1) {
        return len;
    }
    // 25 taps per kernel with a padding of 2, so the output keeps ceil(w/s) x ceil(h/s).
    const int32_t r = paddedSquareLayer<5>(input, w, h, output, table, table + Idx{n_out} * n_in * 25, n_in,
                                           n_out, stride, 2, 1, Act::ReluRound);
    return r < 0 ? r : len;
}

int32_t dl_rn_forward_propagation_kernal_5(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *kernels, int32_t n_in, int32_t bias, int32_t stride)
{
    if (sizesBad(w, h, n_in, 1) || stride < 1) {
        return 0;
    }
    return paddedSquareLayer<5>(input, w, h, output, kernels, &bias, n_in, 1, stride, 2, 1, Act::ReluRound);
}

void dl_rn_convolution_kernal_5(const int32_t *padded, int32_t W, int32_t H, int32_t *acc,
                                const int32_t *kernel, int32_t stride)
{
    // A 5 x 5 window needs at least 5 padded values per side. There are ceil((W-4)/s) windows per
    // row.
    if (W < 5 || H < 5 || stride < 1) {
        return;
    }
    Idx off[25];
    squareTaps<5>(off, W, 1);
    const int32_t nwx = ceilDiv(W - 4, stride);
    accumulate<25>(padded, W, stride, nwx, ceilDiv(H - 4, stride), off, kernel, acc, nwx);
}

int32_t dl_rn_forward_propagations_kstride(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *table, int32_t n_in, int32_t n_out, int32_t stride)
{
    const int32_t len = blockLen(n_in, n_out, 9);
    if (sizesBad(w, h, n_in, n_out) || stride < 1) {
        return len;
    }
    const int32_t r =
        kstrideLayer(input, w, h, output, table, table + Idx{n_out} * n_in * 9, n_in, n_out, stride);
    return r < 0 ? r : len;
}

int32_t dl_rn_forward_propagation_kstride(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                          const int32_t *kernels, int32_t n_in, int32_t bias, int32_t stride)
{
    if (sizesBad(w, h, n_in, 1) || stride < 1) {
        return 0;
    }
    return kstrideLayer(input, w, h, output, kernels, &bias, n_in, 1, stride);
}

int32_t dl_rn_forward_propagations_dialtion_linear(const int32_t *input, int32_t w, int32_t h,
                                                   int32_t *output, const int32_t *table, int32_t n_in,
                                                   int32_t n_out, int32_t stride)
{
    const int32_t len = blockLen(n_in, n_out, 9);
    if (sizesBad(w, h, n_in, n_out) || stride < 1) {
        return len;
    }
    // Padding 2 with dilation 2 keeps the output size. LinearRound leaves negative outputs in
    // place.
    const int32_t r = paddedSquareLayer<3>(input, w, h, output, table, table + Idx{n_out} * n_in * 9, n_in,
                                           n_out, stride, 2, 2, Act::LinearRound);
    return r < 0 ? r : len;
}

int32_t dl_rn_forward_propagation_dialtion_linear(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                                  const int32_t *kernels, int32_t n_in, int32_t bias,
                                                  int32_t stride)
{
    if (sizesBad(w, h, n_in, 1) || stride < 1) {
        return 0;
    }
    return paddedSquareLayer<3>(input, w, h, output, kernels, &bias, n_in, 1, stride, 2, 2, Act::LinearRound);
}

void dl_rn_convolution_dilation(const int32_t *padded, int32_t W, int32_t H, int32_t *acc,
                                const int32_t *kernel, int32_t stride)
{
    if (W < 5 || H < 5 || stride < 1) {
        return;
    }
    Idx off[9];
    // Taps two apart give a 5 x 5 span, with offsets 0, 2, 4, 2W, ... , 4W+4.
    squareTaps<3>(off, W, 2);
    const int32_t nwx = ceilDiv(W - 4, stride);
    accumulate<9>(padded, W, stride, nwx, ceilDiv(H - 4, stride), off, kernel, acc, nwx);
}

int32_t dl_rn_forward_propagations_uint8(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                         const int32_t *table, int32_t n_in, int32_t n_out, int32_t stride,
                                         const float *scales)
{
    const int32_t len = blockLen(n_in, n_out, 9);
    if (sizesBad(w, h, n_in, n_out) || stride < 1) {
        return len;
    }
    // scales holds one float per output channel, applied to each window sum before truncation.
    const int32_t r =
        uint8Layer(input, w, h, output, table, table + Idx{n_out} * n_in * 9, n_in, n_out, stride, scales);
    return r < 0 ? r : len;
}

int32_t dl_rn_forward_propagation_uint8(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                        const int32_t *kernels, int32_t n_in, int32_t bias, int32_t stride,
                                        float scale)
{
    if (sizesBad(w, h, n_in, 1) || stride < 1) {
        return 0;
    }
    return uint8Layer(input, w, h, output, kernels, &bias, n_in, 1, stride, &scale);
}

void dl_rn_convolution_uint8(const int32_t *padded, int32_t W, int32_t H, int32_t *acc, const int32_t *kernel,
                             int32_t stride, float scale)
{
    if (W < 3 || H < 3 || stride < 1) {
        return;
    }
    accumulateScaled(padded, W, stride, ceilDiv(W - 2, stride), ceilDiv(H - 2, stride), kernel, acc, scale);
}

// ---- Convolution on padded stacks -------------------------------------------

int32_t dl_rn_layer_convolution_typical_32x32(const int32_t *input, int32_t *output, const int32_t *table,
                                              int32_t n_in, int32_t n_out)
{
    // The square typical variants differ only in the fixed side. Input and output are framed
    // stacks, and the stride is 1.
    return typicalFixed(input, 32, output, table, n_in, n_out);
}

int32_t dl_rn_layer_convolution_typical_18x18(const int32_t *input, int32_t *output, const int32_t *table,
                                              int32_t n_in, int32_t n_out)
{
    return typicalFixed(input, 18, output, table, n_in, n_out);
}

int32_t dl_rn_layer_convolution_typical_9x9(const int32_t *input, int32_t *output, const int32_t *table,
                                            int32_t n_in, int32_t n_out)
{
    return typicalFixed(input, 9, output, table, n_in, n_out);
}

int32_t dl_rn_layer_convolution_typical_16x16(const int32_t *input, int32_t *output, const int32_t *table,
                                              int32_t n_in, int32_t n_out)
{
    return typicalFixed(input, 16, output, table, n_in, n_out);
}

int32_t dl_rn_layer_convolution_typical_8x8(const int32_t *input, int32_t *output, const int32_t *table,
                                            int32_t n_in, int32_t n_out)
{
    return typicalFixed(input, 8, output, table, n_in, n_out);
}

// The 16-bit input is widened value by value inside accumulate; the outputs stay 32-bit.
int32_t dl_rn_layer_convolution_typical_16x16_s16(const int16_t *input, int32_t *output, const int32_t *table,
                                                  int32_t n_in, int32_t n_out)
{
    if (!sizesBad(16, 16, n_in, n_out)) {
        typicalLayer(input, 16, 16, output, table, n_in, n_out, 1);
    }
    return blockLen(n_in, n_out, 9);
}

int32_t dl_rn_layer_convolution_typical_mxn(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                            const int32_t *table, int32_t n_in, int32_t n_out, int32_t stride)
{
    if (!sizesBad(w, h, n_in, n_out) && stride >= 1) {
        typicalLayer(input, w, h, output, table, n_in, n_out, stride);
    }
    return blockLen(n_in, n_out, 9);
}

// Window j reads padded[offsets[9j + t]] and adds to acc[j], with the products wrapping modulo
// 2^32. acc is compact w x h, and the offsets table must hold nine entries per window.
void dl_rn_convolution_typical(const int32_t *padded, int32_t w, int32_t h, int32_t *acc,
                               const int32_t *kernel, const int32_t *offsets)
{
    if (w < 1 || h < 1) {
        return;
    }
    uint32_t k[9];
    for (int t = 0; t < 9; ++t) {
        k[t] = U(kernel[t]);
    }
    const Idx n = Idx{w} * h;
    for (Idx j = 0; j < n; ++j) {
        const int32_t *o = offsets + j * 9;
        uint32_t sum = U(acc[j]);
        for (int t = 0; t < 9; ++t) {
            sum += k[t] * U(padded[o[t]]);
        }
        acc[j] = S(sum);
    }
}

void dl_rn_forward_propagation_typical(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                       const int32_t *kernels, int32_t n_in, int32_t bias,
                                       const int32_t *offsets)
{
    if (sizesBad(w, h, n_in, 1)) {
        return;
    }
    // Input and output are framed (w+2) x (h+2) planes. Row y of outputs uses offsets + y x w x 9,
    // whose indices are measured from the plane start.
    const Idx W = Idx{w} + 2;
    const Idx step = W * (Idx{h} + 2);
    // The accumulators are the output interior rows; the window index table
    // addresses them compactly, so each row is summed on its own.
    int32_t *interior = output + W + 1;
    fillRegion(interior, W, w, h, biasShift(bias));
    for (int32_t i = 0; i < n_in; ++i) {
        for (int32_t y = 0; y < h; ++y) {
            dl_rn_convolution_typical(input + i * step, w, 1, interior + y * W, kernels + Idx{i} * 9,
                                      offsets + Idx{y} * w * 9);
        }
    }
    activateRegion(interior, W, w, h, Act::ReluRound);
}

int32_t dl_rn_forward_propagations_typical(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *table, int32_t n_in, int32_t n_out,
                                           const int32_t *offsets)
{
    if (!sizesBad(w, h, n_in, n_out)) {
        const Idx outStep = (Idx{w} + 2) * (Idx{h} + 2);
        const int32_t *bias = table + Idx{n_out} * n_in * 9;
        // Output planes are framed, (w+2)(h+2) apart. Kernels for output o start at o x n_in x 9,
        // and the biases follow all kernels.
        for (int32_t o = 0; o < n_out; ++o) {
            dl_rn_forward_propagation_typical(input, w, h, output + o * outStep, table + Idx{o} * n_in * 9,
                                              n_in, bias[o], offsets);
        }
    }
    return blockLen(n_in, n_out, 9);
}

int32_t dl_rn_layer_convolution_typical(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                        const int32_t *table, int32_t n_in, int32_t n_out,
                                        const int32_t *offsets)
{
    return dl_rn_forward_propagations_typical(input, w, h, output, table, n_in, n_out, offsets);
}

int32_t dl_rn_layer_convolution_valid_padding(const int32_t *input, int32_t *output, const int32_t *table,
                                              int32_t n_in, int32_t n_out, int32_t W, int32_t H,
                                              const int32_t *offsets, int32_t frame)
{
    // Windows centre on input (1, 1) onward, and the caller's nine offsets are measured from that
    // centre pixel. With frame nonzero the outputs go to a framed W x H layout, interior only;
    // otherwise they go to compact (W-2) x (H-2) planes.
    if (!sizesBad(W - 2, H - 2, n_in, n_out)) {
        Plan pl;
        pl.W = W;
        pl.inStep = Idx{W} * H;
        pl.inOff = Idx{W} + 1;
        pl.nwx = pl.ow = W - 2;
        pl.nwy = pl.oh = H - 2;
        if (frame != 0) {
            pl.outRow = W;
            pl.outStep = Idx{W} * H;
            pl.outOff = Idx{W} + 1;
        } else {
            pl.outRow = W - 2;
            pl.outStep = Idx{W - 2} * (H - 2);
        }
        Idx off[9];
        for (int t = 0; t < 9; ++t) {
            off[t] = offsets[t];
        }
        convLayer<9>(input, pl, off, output, table, table + Idx{n_out} * n_in * 9, n_in, n_out,
                     Act::ReluRound);
    }
    return blockLen(n_in, n_out, 9);
}

int32_t dl_rn_layer_convolution_same_padding(const int32_t *input, int32_t *output, const int32_t *table,
                                             int32_t n_in, int32_t n_out, int32_t W, int32_t H,
                                             const int32_t *offsets)
{
    // Same as the valid variant with frame 0, so the outputs are compact (W-2) x (H-2).
    return dl_rn_layer_convolution_valid_padding(input, output, table, n_in, n_out, W, H, offsets, 0);
}

void dl_convolution(const int32_t *plane, int32_t n, int32_t *acc, const int32_t *kernel)
{
    // n is the padded side; acc holds (n-2) x (n-2) windows.
    dl_rn_convolution(plane, n, n, acc, kernel, 1);
}

void dl_forward_propagation(const int32_t *input, int32_t n, int32_t *output, const int32_t *kernels,
                            int32_t n_in, int32_t bias)
{
    if (sizesBad(n - 2, n - 2, n_in, 1)) {
        return;
    }
    // Each input plane is n x n with its padding included, and the output is compact m x m, with m
    // = n - 2.
    const int32_t m = n - 2;
    fillRegion(output, m, m, m, biasShift(bias));
    for (int32_t i = 0; i < n_in; ++i) {
        dl_convolution(input + Idx{i} * n * n, n, output, kernels + Idx{i} * 9);
    }
    activateRegion(output, m, m, m, Act::ReluRound);
}

int32_t dl_forward_propagations(const int32_t *input, int32_t n, int32_t *output, const int32_t *table,
                                int32_t n_in, int32_t n_out)
{
    if (!sizesBad(n - 2, n - 2, n_in, n_out)) {
        const int32_t *bias = table + Idx{n_out} * n_in * 9;
        // Output planes are compact, (n-2)^2 values apart. Kernels for output o start at o x n_in
        // x 9.
        const Idx outStep = Idx{n - 2} * (n - 2);
        for (int32_t o = 0; o < n_out; ++o) {
            dl_forward_propagation(input, n, output + o * outStep, table + Idx{o} * n_in * 9, n_in, bias[o]);
        }
    }
    return blockLen(n_in, n_out, 9);
}

// ---- Pooling ----------------------------------------------------------------

void _dl_max_pool_flexible(int32_t *plane, int32_t w, int32_t h, int32_t *output, int32_t mode)
{
    if (w < 1 || h < 1) {
        return;
    }
    // Any mode of 1 or more pools in ceil mode, keeping an unpaired last row and column. Otherwise
    // the extra row and column are dropped. The input plane is overwritten.
    const bool ceilMode = mode >= 1;
    poolPlane(plane, w, w, h, output, ceilMode ? (w + 1) / 2 : w / 2, ceilMode);
}

void _dl_max_pools_flexible(int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c, int32_t mode)
{
    if (w < 1 || h < 1) {
        return;
    }
    // Input planes are compact, w x h apart. Output planes are ow x oh apart.
    const Idx ow = mode >= 1 ? (w + 1) / 2 : w / 2;
    const Idx oh = mode >= 1 ? (h + 1) / 2 : h / 2;
    for (int32_t k = 0; k < c; ++k) {
        _dl_max_pool_flexible(input + Idx{k} * w * h, w, h, output + k * ow * oh, mode);
    }
}

// _dl_max_pools always uses ceil mode, while dl_max_pool and dl_max_pools use floor mode on square
// planes.
void _dl_max_pools(int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c)
{
    _dl_max_pools_flexible(input, w, h, output, c, 1);
}

void dl_max_pool(int32_t *plane, int32_t n, int32_t *output)
{
    _dl_max_pool_flexible(plane, n, n, output, 0);
}

void dl_max_pools(int32_t *input, int32_t n, int32_t *output, int32_t c)
{
    _dl_max_pools_flexible(input, n, n, output, c, 0);
}

void _dl_max_pools_flexible_typical(int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c,
                                    int32_t mode)
{
    if (w < 1 || h < 1) {
        return;
    }
    const bool ceilMode = mode >= 1;
    const Idx W = Idx{w} + 2;
    const Idx ow = ceilMode ? (w + 1) / 2 : w / 2;
    const Idx oh = ceilMode ? (h + 1) / 2 : h / 2;
    const Idx inStep = W * (h + 2);
    const Idx outStep = (ow + 2) * (oh + 2);
    for (int32_t k = 0; k < c; ++k) {
        // Both stacks are framed. The input interior starts at W + 1 and the output interior at
        // (ow + 2) + 1 = ow + 3, and output frames are not written.
        poolPlane(input + k * inStep + W + 1, W, w, h, output + k * outStep + ow + 3, ow + 2, ceilMode);
    }
}

// Always ceil mode. Odd sides take the frame value as the unpaired neighbour, so the frame must
// hold zeros.
void dl_max_pool_typical(int32_t *input, int32_t w, int32_t h, int32_t c, int32_t *output)
{
    if (w < 1 || h < 1) {
        return;
    }
    const Idx W = Idx{w} + 2;
    const int32_t ow = (w + 1) / 2;
    const int32_t oh = (h + 1) / 2;
    const Idx outRow = Idx{ow} + 2;
    for (int32_t k = 0; k < c; ++k) {
        int32_t *plane = input + k * W * (h + 2);
        int32_t *out = output + k * outRow * (oh + 2) + outRow + 1;
        // Pair maxima moved to the front of each interior row; an odd last
        // column meets the zero border on its right.
        for (int32_t y = 1; y <= h; ++y) {
            // Writing r[j] while reading r[2j] and r[2j + 1] is safe in ascending j, because 2j >=
            // j.
            int32_t *r = plane + y * W + 1;
            for (int32_t j = 0; j < ow; ++j) {
                r[j] = max32(r[2 * j], r[2 * j + 1]);
            }
        }
        // Row pairs; an odd last row meets the zero bottom border row.
        for (int32_t y = 0; y < oh; ++y) {
            // Output row y pools padded rows 2y + 1 and 2y + 2. For odd h the last pair reaches
            // the bottom frame row h + 1.
            const int32_t *a = plane + (2 * y + 1) * W + 1;
            const int32_t *b = a + W;
            for (int32_t j = 0; j < ow; ++j) {
                out[y * outRow + j] = max32(a[j], b[j]);
            }
        }
    }
}

// ---- Fully connected --------------------------------------------------------

int32_t dl_rn_full_connect(const int32_t *input, int32_t n_in, int32_t *output, const int32_t *table,
                           int32_t n_out)
{
    // Each product is formed exactly in 64 bits, rounded by +128 >> 8, and keeps its low 32 bits;
    // the sum is shifted by 8 again at the end. Example: 300 x 200 = 60000, and (60000 + 128) >> 8
    // gives 234.
    return fullConnect(input, n_in, output, table, n_out, true, [](int32_t x, int32_t wt) {
        // The exact 64-bit product, rounded, keeps its low 32 bits.
        const int64_t p = int64_t{x} * wt;
        return static_cast<uint32_t>(static_cast<uint64_t>((p + 128) >> 8));
    });
}

int32_t dl_rn_full_connect_32bit(const int32_t *input, int32_t n_in, int32_t *output, const int32_t *table,
                                 int32_t n_out)
{
    // The product wraps modulo 2^32 before the rounding shift, so it matches the 64-bit variant
    // only while |x x w| + 128 stays below 2^31.
    return fullConnect(input, n_in, output, table, n_out, true,
                       [](int32_t x, int32_t wt) { return U(S(U(x) * U(wt) + 128u) >> 8); });
}

int32_t dl_rn_full_connect_int8(const int32_t *input, int32_t n_in, int32_t *output, const int32_t *table,
                                int32_t n_out)
{
    // Plain wrapping products with no rounding and no final shift.
    return fullConnect(input, n_in, output, table, n_out, false,
                       [](int32_t x, int32_t wt) { return U(x) * U(wt); });
}

int32_t dl_rn_full_connect_binarize(const int32_t *input, int32_t n_in, uint8_t *output, const int32_t *table,
                                    int32_t n_out)
{
    if (n_in >= 0 && n_out >= 1) {
        const int32_t *bias = table + Idx{n_out} * n_in;
        for (int32_t o = 0; o < n_out; ++o) {
            const int32_t *wrow = table + Idx{o} * n_in;
            // Sum modulo 2^64: the exact products are 64-bit, their sum may not be.
            uint64_t acc = static_cast<uint64_t>(int64_t{biasShift(bias[o])});
            for (int32_t j = 0; j < n_in; ++j) {
                acc += static_cast<uint64_t>(int64_t{input[j]} * wrow[j]);
            }
            output[o] = static_cast<int64_t>(acc) >= 0 ? 1 : 0;
        }
    }
    return blockLen(n_in, n_out, 1);
}

void dl_full_connect(const int32_t *input, int32_t n_in, int32_t *output, const int32_t *weights,
                     int32_t n_out, const int32_t *biases)
{
    // The layout differs from the table variants: row j holds the n_out weights of input j, and
    // the biases come in their own array. Each product is rounded by +128 >> 8, and the totals are
    // shifted by 8 at the end. Example: 300 x 200 contributes 234.
    if (n_in < 0 || n_out < 1) {
        return;
    }
    for (int32_t o = 0; o < n_out; ++o) {
        output[o] = biases[o];
    }
    for (int32_t j = 0; j < n_in; ++j) {
        const uint32_t x = U(input[j]);
        const int32_t *wrow = weights + Idx{j} * n_out;
        for (int32_t o = 0; o < n_out; ++o) {
            output[o] = S(U(output[o]) + U(S(x * U(wrow[o]) + 128u) >> 8));
        }
    }
    for (int32_t o = 0; o < n_out; ++o) {
        output[o] >>= 8;
    }
}

// ---- Reshaping --------------------------------------------------------------

void flatten(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c)
{
    // Planar CHW to interleaved HWC. Channel k of pixel j goes to j x c + k, so with c = 3, pixel
    // 5 channel 2 lands at 17.
    if (w < 1 || h < 1 || c < 1) {
        return;
    }
    const Idx n = Idx{w} * h;
    for (Idx j = 0; j < n; ++j) {
        for (int32_t k = 0; k < c; ++k) {
            output[j * c + k] = input[k * n + j];
        }
    }
}

// Same interleaving, but read from the interiors of framed planes.
void flatten_typical(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c)
{
    if (w < 1 || h < 1 || c < 1) {
        return;
    }
    const Idx W = Idx{w} + 2;
    const Idx step = W * (h + 2);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            for (int32_t k = 0; k < c; ++k) {
                output[(Idx{y} * w + x) * c + k] = input[k * step + (y + 1) * W + x + 1];
            }
        }
    }
}

// Keeps the planar order and only strips the one-value frames.
void flatten_typical_type2(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c)
{
    if (w < 1 || h < 1 || c < 1) {
        return;
    }
    const Idx W = Idx{w} + 2;
    const Idx step = W * (h + 2);
    for (int32_t k = 0; k < c; ++k) {
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(output + (Idx{k} * h + y) * w, input + k * step + (y + 1) * W + 1,
                        sizeof(int32_t) * w);
        }
    }
}

// Nearest-neighbour replication. Output (X, Y) copies input (X / fx, Y / fy), so fx = 2 maps
// output column 5 to input column 2.
void up_sampling(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t fx, int32_t fy,
                 int32_t c)
{
    if (w < 1 || h < 1 || c < 1 || fx < 1 || fy < 1) {
        return;
    }
    const Idx OW = Idx{w} * fx;
    const Idx OH = Idx{h} * fy;
    for (int32_t k = 0; k < c; ++k) {
        const int32_t *src = input + Idx{k} * w * h;
        int32_t *dst = output + k * OW * OH;
        for (Idx Y = 0; Y < OH; ++Y) {
            for (Idx X = 0; X < OW; ++X) {
                dst[Y * OW + X] = src[(Y / fy) * w + X / fx];
            }
        }
    }
}

// Output plane k is 2w x 2h. Each input pixel (x, y) fills the 2 x 2 cell at (2x, 2y) from
// channels k, g + k, 2g + k and 3g + k, in the order top-left, top-right, bottom-left,
// bottom-right. Example: c = 8 gives g = 2, and output plane 1 draws on channels 1, 3, 5 and 7.
void subpixel(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c)
{
    const int32_t g = c / 4;
    if (w < 1 || h < 1 || g < 1) {
        return;
    }
    const Idx n = Idx{w} * h;
    const Idx OW = 2 * Idx{w};
    for (int32_t k = 0; k < g; ++k) {
        int32_t *dst = output + k * 4 * n;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const Idx j = Idx{y} * w + x;
                int32_t *d = dst + 2 * y * OW + 2 * x;
                d[0] = input[(k)*n + j];
                d[1] = input[(g + k) * n + j];
                d[OW] = input[(2 * g + k) * n + j];
                d[OW + 1] = input[(3 * g + k) * n + j];
            }
        }
    }
}

int32_t *merge_layer(int32_t *buffer, const int32_t *src, int32_t w, int32_t h, int32_t c_have, int32_t c_add)
{
    // Appends c_add compact planes after the c_have planes already in buffer. memmove allows src
    // to overlap the destination. The start of the appended planes is returned even when nothing
    // is copied.
    int32_t *dst = buffer + Idx{w} * h * c_have;
    if (w >= 1 && h >= 1 && c_add >= 1) {
        std::memmove(dst, src, sizeof(int32_t) * static_cast<size_t>(Idx{w} * h * c_add));
    }
    return dst;
}
}
