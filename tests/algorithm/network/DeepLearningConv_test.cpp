// Convolution layers of the network engine against the naive (bit-exact) and
// real-valued references.
#include "DeepLearningLib.h"
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"

#include "../../support/dlref/dlref.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Checks the engine's integer 3x3, 5x5, dilated, one-dimensional, strided, int16 and scaled
// convolution layers against the dlref naive reference (exact) and real-valued reference (within
// rounding), and checks its padding helpers. Each case builds a dlref::Conv describing the
// geometry, fills a weight table and input from a seeded dlref::Rand, runs the engine into a
// buffer prefilled with kSentinel, and compares. Any position the engine should not touch must
// still hold kSentinel afterwards, which catches stray writes. Other tests pin exact rounding
// results, saturation, degenerate sizes, and refused scratch allocations driven through the KSTest
// allocation hooks. kSentinel is the fill for every untouched cell.
constexpr int32_t kSentinel = 0x5A5A5A5A;
// Number of extra sentinel cells placed after (and, for padded layers, before) the expected
// output, so an overrun of up to this many cells is detected.
constexpr size_t kCanary = 16;

struct Shape {
    // Plane width and height, input and output channel counts, and stride.
    int w, h, n_in, n_out, s;
};

std::string describe(const Shape &sh)
{
    // For example {5, 3, 1, 4, 2} gives "5x3 1->4 s2", used to label failures.
    return std::to_string(sh.w) + "x" + std::to_string(sh.h) + " " + std::to_string(sh.n_in) + "->" +
           std::to_string(sh.n_out) + " s" + std::to_string(sh.s);
}

// Widths and heights 1..9, strides 1 and 2, channel pairs covering 1..4.
std::vector<Shape> shapes()
{
    // Each pair is {n_in, n_out}; together they give equal, fan-out, fan-in and mixed channel
    // counts.
    const int pairs[][2] = {{1, 1}, {1, 4}, {4, 1}, {3, 2}, {2, 3}, {4, 4}};
    // The loops produce 9 widths x 9 heights x 2 strides x 6 pairs = 972 shapes, including the
    // 1-wide and 1-high planes where most taps fall on padding.
    std::vector<Shape> out;
    for (int w = 1; w <= 9; ++w) {
        for (int h = 1; h <= 9; ++h) {
            for (int s = 1; s <= 2; ++s) {
                for (const auto &p : pairs) {
                    out.push_back({w, h, p[0], p[1], s});
                }
            }
        }
    }
    return out;
}

// A compact-input layer: how to call it and what it computes.
struct Variant {
    // Label used in failure messages; the "dl_forward_propagations" entry is also matched by name
    // to skip non-square shapes.
    const char *name;
    // Calls the engine with (shape, input, output, weight table) and returns the table length the
    // engine reports as consumed.
    std::function<int32_t(const Shape &, const int32_t *, int32_t *, const int32_t *)> run;
    // Builds the reference geometry (taps, output size, activation) for the same shape.
    std::function<dlref::Conv(const Shape &)> ref;
    bool strided; // takes a stride argument (others run at stride 1 only)
};

std::vector<Variant> variants()
{
    using dlref::Conv;
    // Each entry pairs one engine entry point with the dlref builder that computes the same layer;
    // the stride-less entries are compared at stride 1 only.
    std::vector<Variant> v = {
        {"standard",
         [](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
             return dl_rn_forward_propagations(in, s.w, s.h, out, t, s.n_in, s.n_out, s.s);
         },
         [](const Shape &s) { return dlref::same3x3(s.w, s.h, s.n_in, s.n_out, s.s); }, true},
        {"stride1",
         [](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
             return dl_rn_forward_propagations_stride1(in, s.w, s.h, out, t, s.n_in, s.n_out);
         },
         [](const Shape &s) { return dlref::same3x3(s.w, s.h, s.n_in, s.n_out, 1); }, false},
        {"kernal_5",
         [](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
             return dl_rn_forward_propagations_kernal_5(in, s.w, s.h, out, t, s.n_in, s.n_out, s.s);
         },
         [](const Shape &s) { return dlref::kernel5(s.w, s.h, s.n_in, s.n_out, s.s); }, true},
        {"dialtion_linear",
         [](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
             return dl_rn_forward_propagations_dialtion_linear(in, s.w, s.h, out, t, s.n_in, s.n_out, s.s);
         },
         [](const Shape &s) { return dlref::dilated(s.w, s.h, s.n_in, s.n_out, s.s); }, true},
        {"one_dimension vertical",
         [](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
             // The final argument selects the direction: 1 is paired with the vertical reference
             // here, 0 with the horizontal one below.
             return dl_rn_forward_propagations_one_dimension(in, s.w, s.h, out, t, s.n_in, s.n_out, s.s, 1);
         },
         [](const Shape &s) { return dlref::oneDim(s.w, s.h, s.n_in, s.n_out, s.s, true); }, true},
        {"one_dimension horizontal",
         [](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
             return dl_rn_forward_propagations_one_dimension(in, s.w, s.h, out, t, s.n_in, s.n_out, s.s, 0);
         },
         [](const Shape &s) { return dlref::oneDim(s.w, s.h, s.n_in, s.n_out, s.s, false); }, true},
        {"kstride",
         [](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
             return dl_rn_forward_propagations_kstride(in, s.w, s.h, out, t, s.n_in, s.n_out, s.s);
         },
         [](const Shape &s) {
             // kstride matches the ordinary 3x3 layer at stride 1 and has its own reference at
             // stride 2; other strides are covered by KstrideWithOtherStridesLeavesTheBias.
             return s.s == 1 ? dlref::same3x3(s.w, s.h, s.n_in, s.n_out, 1)
                             : dlref::kstride2(s.w, s.h, s.n_in, s.n_out);
         },
         true},
        {"dl_forward_propagations",
         [](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
             // This entry point takes a single size, so the width serves as both dimensions, and
             // its reference is the flexible layer with padding 0 at stride 1.
             return dl_forward_propagations(in, s.w, out, t, s.n_in, s.n_out);
         },
         [](const Shape &s) { return dlref::flexible(s.w, s.w, s.n_in, s.n_out, 1, 0); }, false},
    };
    // Adds three flexible-padding variants, one for each padding amount 0, 1 and 2, bringing the
    // list to eleven entries.
    for (int p = 0; p <= 2; ++p) {
        v.push_back({p == 0   ? "flexible_padding p0"
                     : p == 1 ? "flexible_padding p1"
                              : "flexible_padding p2",
                     [p](const Shape &s, const int32_t *in, int32_t *out, const int32_t *t) {
                         return dl_rn_forward_propagations_flexible_padding(in, s.w, s.h, out, t, s.n_in,
                                                                            s.n_out, s.s, p);
                     },
                     [p](const Shape &s) { return dlref::flexible(s.w, s.h, s.n_in, s.n_out, s.s, p); },
                     true});
    }
    return v;
}

// Engine output buffer: the reference's extent plus a canary tail, all sentinel.
std::vector<int32_t> outputBuffer(const dlref::Conv &c)
{
    // Sized from the reference's per-channel step rather than ow * oh, so any gap between planes
    // also holds the sentinel and is checked.
    return std::vector<int32_t>(static_cast<size_t>(c.n_out * c.outStep()) + kCanary, kSentinel);
}

// Every output position of the reference equals the engine's; everything else
// (gaps between planes, the canary tail) still holds the sentinel.
void expectSame(const dlref::Conv &c, const std::vector<int32_t> &ref, const std::vector<int32_t> &out,
                const std::string &what)
{
    // Marks which cells are real outputs; every other cell must be unchanged.
    std::vector<bool> covered(out.size(), false);
    int bad = 0;
    for (int o = 0; o < c.n_out; ++o) {
        for (int Y = 0; Y < c.oh; ++Y) {
            for (int X = 0; X < c.ow; ++X) {
                // Same indexing the reference uses: channel o starts at o * outStep(), rows are ow
                // wide.
                const size_t at = static_cast<size_t>(o * c.outStep() + Y * c.ow + X);
                covered[at] = true;
                // bad is only incremented on a mismatch (short-circuit), and only the first three
                // mismatches are reported so a wrong layer does not flood the log.
                if (out[at] != ref[at] && bad++ < 3) {
                    ADD_FAILURE() << what << ": channel " << o << " (" << Y << "," << X << ") engine "
                                  << out[at] << " reference " << ref[at];
                }
            }
        }
    }
    // Second pass over the whole buffer, including the canary tail, for writes outside the
    // reference's outputs; it shares the same three-report budget.
    for (size_t i = 0; i < out.size(); ++i) {
        if (!covered[i] && out[i] != kSentinel && bad++ < 3) {
            ADD_FAILURE() << what << ": wrote outside its outputs at " << i;
        }
    }
}

TEST(DeepLearningConv, EveryCompactVariantEqualsTheNaiveReferenceBitForBit)
{
    // Both loops of the convolutions: the vector one (where the processor
    // has AVX2) and the plain one.
    for (const int32_t plain : {0, 1}) {
        // plain != 0 forces the non-vector loops; 0 lets the engine choose.
        SCOPED_TRACE(plain != 0 ? "plain loops" : "automatic loops");
        // Global switch in the engine; it stays set until reset at the end of this test.
        dl_conv_force_plain(plain);
        // Reseeded on each pass, so both loop modes see identical tables and inputs and any
        // difference comes from the loop code alone.
        dlref::Rand rnd(20261212);
        for (const auto &v : variants()) {
            for (const auto &sh : shapes()) {
                // Stride-less entry points are only compared on the stride-1 shapes.
                if (!v.strided && sh.s != 1) {
                    continue;
                }
                // The single-size entry point cannot express a non-square plane.
                if (std::string(v.name) == "dl_forward_propagations" && sh.w != sh.h) {
                    continue;
                }
                const dlref::Conv c = v.ref(sh);
                for (bool wide : {true, false}) {
                    // The table length comes from the reference, e.g. 3 * (2 * 9 + 1) = 57 for a
                    // 3x3 layer with 2 inputs and 3 outputs (weights plus one bias per output).
                    const auto table = rnd.table(static_cast<size_t>(c.tableLen()), wide);
                    // wide selects the wider value range, exercising the accumulator extremes that
                    // the bit-exact comparison must still match.
                    const auto in = rnd.activations(static_cast<size_t>(sh.w) * sh.h * sh.n_in, wide);
                    auto out = outputBuffer(c);
                    const int32_t used = v.run(sh, in.data(), out.data(), table.data());
                    const std::string what = std::string(v.name) + " " + describe(sh) + (wide ? " wide" : "");
                    // The returned count lets callers step to the next layer's block in a packed
                    // weight table.
                    EXPECT_EQ(used, c.tableLen()) << what;
                    // Exact equality: the naive reference rounds the same way the engine does.
                    expectSame(c, dlref::convNaive(c, in.data(), table.data()), out, what);
                }
            }
        }
    }
    // Restores automatic loop selection so later tests run with the default.
    dl_conv_force_plain(0);
}

TEST(DeepLearningConv, EveryCompactVariantAgreesWithTheRealReferenceWithinOneStep)
{
    // Only the narrow value range is used here, where the real-valued reference is meaningful;
    // wide values would overflow the integer accumulator.
    dlref::Rand rnd(7);
    for (const auto &v : variants()) {
        for (const auto &sh : shapes()) {
            if ((!v.strided && sh.s != 1) ||
                (std::string(v.name) == "dl_forward_propagations" && sh.w != sh.h)) {
                continue;
            }
            const dlref::Conv c = v.ref(sh);
            const auto table = rnd.table(static_cast<size_t>(c.tableLen()), false);
            const auto in = rnd.activations(static_cast<size_t>(sh.w) * sh.h * sh.n_in, false);
            auto out = outputBuffer(c);
            v.run(sh, in.data(), out.data(), table.data());
            // Real-valued computation of the same layer; the engine may differ from it only by its
            // final rounding.
            const auto real = dlref::convReal(c, in.data(), table.data());
            for (int o = 0; o < c.n_out; ++o) {
                for (int j = 0; j < c.ow * c.oh; ++j) {
                    const size_t at = static_cast<size_t>(o * c.outStep() + j);
                    // Tolerance of one output unit, the size of one rounding step.
                    ASSERT_LE(std::fabs(out[at] - real[at]), 1.0)
                        << v.name << " " << describe(sh) << " at " << at;
                }
            }
        }
    }
}

TEST(DeepLearningConv, Int16InputEqualsTheReferences)
{
    dlref::Rand rnd(16);
    for (const auto &sh : shapes()) {
        if (sh.s != 1) {
            continue;
        }
        // The int16 entry point has no stride argument, so only stride-1 shapes are run.
        const dlref::Conv c = dlref::same3x3(sh.w, sh.h, sh.n_in, sh.n_out, 1);
        for (bool wide : {true, false}) {
            const auto table = rnd.table(static_cast<size_t>(c.tableLen()), wide);
            std::vector<int16_t> in(static_cast<size_t>(sh.w) * sh.h * sh.n_in);
            for (auto &x : in) {
                // Wide fills the full int16 range for the bit-exact check; narrow keeps 0..4095 so
                // the real-valued check below is also valid.
                x = static_cast<int16_t>(wide ? rnd.range(INT16_MIN, INT16_MAX) : rnd.range(0, 4095));
            }
            auto out = outputBuffer(c);
            EXPECT_EQ(dl_rn_forward_propagations_stride1_s16(in.data(), sh.w, sh.h, out.data(), table.data(),
                                                             sh.n_in, sh.n_out),
                      c.tableLen());
            // The naive reference is given the int16 input directly.
            expectSame(c, dlref::convNaive(c, in.data(), table.data()), out, "s16 " + describe(sh));
            if (!wide) {
                const auto real = dlref::convReal(c, in.data(), table.data());
                for (size_t j = 0; j < real.size(); ++j) {
                    ASSERT_LE(std::fabs(out[j] - real[j]), 1.0) << describe(sh);
                }
            }
        }
    }
}

TEST(DeepLearningConv, ScaledVariantEqualsTheReferences)
{
    dlref::Rand rnd(8);
    for (const auto &sh : shapes()) {
        // The scaled layer uses ordinary 3x3 geometry, at every stride in the shape list.
        const dlref::Conv c = dlref::same3x3(sh.w, sh.h, sh.n_in, sh.n_out, sh.s);
        for (bool wide : {true, false}) {
            const auto table = rnd.table(static_cast<size_t>(c.tableLen()), wide);
            auto in = rnd.activations(static_cast<size_t>(sh.w) * sh.h * sh.n_in, wide);
            if (!wide) {
                // Window sums below 2^24 convert to single precision exactly.
                for (auto &x : in) {
                    x &= 255;
                }
            }
            std::vector<float> scales(static_cast<size_t>(sh.n_out));
            for (auto &f : scales) {
                // One scale per output channel, from -4.0 to 4.0 in steps of 0.001, so negative
                // scales are also covered.
                f = static_cast<float>(rnd.range(-4000, 4000)) / 1000.0f;
            }
            auto out = outputBuffer(c);
            EXPECT_EQ(dl_rn_forward_propagations_uint8(in.data(), sh.w, sh.h, out.data(), table.data(),
                                                       sh.n_in, sh.n_out, sh.s, scales.data()),
                      c.tableLen());
            // The scaled naive reference reproduces the engine's float rounding, so this
            // comparison is exact.
            expectSame(c, dlref::convScaledNaive(c, in.data(), table.data(), scales.data()), out,
                       "uint8 " + describe(sh));
            if (!wide) {
                const auto real = dlref::convScaledReal(c, in.data(), table.data(), scales.data());
                for (size_t j = 0; j < real.size(); ++j) {
                    // Each input channel's product is rounded to single
                    // precision (relative 2^-24 of at most 2^25) and truncated.
                    ASSERT_LE(std::fabs(out[j] - real[j]), sh.n_in * 3.0) << describe(sh);
                }
            }
        }
    }
}

TEST(DeepLearningConv, ScaledProductsBeyondInt32Saturate)
{
    // One 1x1 plane, centre tap only: the window sum is the input value.
    std::vector<int32_t> table(10, 0);
    // Index 4 is the centre of the row-major 3x3 kernel and index 9 the bias, making up the
    // 10-entry table of a 1-in, 1-out layer.
    table[4] = 1;
    const float scales[] = {1.0e10f};
    const int32_t big = 1000000;
    int32_t out = kSentinel;
    // 1,000,000 * 1e10 is far above INT32_MAX, so the result must clamp to INT32_MAX rather than
    // wrap.
    dl_rn_forward_propagations_uint8(&big, 1, 1, &out, table.data(), 1, 1, 1, scales);
    EXPECT_EQ(out, INT32_MAX);
    const int32_t neg = -1000000;
    // The negative product clamps to INT32_MIN; adding the bias of 5 still leaves it negative.
    table[9] = 5; // bias: INT32_MIN + 5 stays negative, scaled ReLU gives 0
    dl_rn_forward_propagations_uint8(&neg, 1, 1, &out, table.data(), 1, 1, 1, scales);
    EXPECT_EQ(out, 0);
    const float nanScale[] = {std::nanf("")};
    // With a NaN scale the test expects the output to be the bias alone (5).
    dl_rn_forward_propagations_uint8(&big, 1, 1, &out, table.data(), 1, 1, 1, nanScale);
    EXPECT_EQ(out, 5);
}

TEST(DeepLearningConv, RoundingGoldens)
{
    // 1x1 plane, input 1: the accumulator is the centre tap (bias 0).
    struct Case {
        // Value of the centre tap; with input 1 it is the whole accumulator.
        int32_t acc;
        // Expected output of the ReLU layer (dl_rn_forward_propagations).
        int32_t relu;
        // Expected output of the linear layer (dl_rn_forward_propagations_dialtion_linear).
        int32_t linear;
    } cases[] = {{0, 0, 0},
                 {-5, 0, 0},
                 {32767, 0, 0},
                 {32768, 1, 1},
                 {3 * 32768, 2, 2},
                 {-32768, 0, 0},
                 {-32769, 0, -1},
                 {-98305, 0, -2},
                 // the rounding addition wraps
                 {INT32_MAX, -32768, -32768}};
    // The pairs fit adding 32768 and then shifting right 16 arithmetically: 32767 gives 0, 32768
    // gives 1, 98304 gives 131072 >> 16 = 2, -32769 gives -1 >> 16 = -1, and -98305 gives -65537
    // >> 16 = -2. The ReLU column is 0 for every negative accumulator.
    for (const auto &cs : cases) {
        std::vector<int32_t> table(10, 0);
        // A fresh zero table each case, so only the centre tap and a zero bias contribute.
        table[4] = cs.acc;
        const int32_t one = 1;
        int32_t out = kSentinel;
        // 10 is the table length for one input and one output channel: 9 taps plus the bias.
        EXPECT_EQ(dl_rn_forward_propagations(&one, 1, 1, &out, table.data(), 1, 1, 1), 10);
        EXPECT_EQ(out, cs.relu) << cs.acc;
        EXPECT_EQ(dl_rn_forward_propagations_dialtion_linear(&one, 1, 1, &out, table.data(), 1, 1, 1), 10);
        EXPECT_EQ(out, cs.linear) << cs.acc;
    }
}

TEST(DeepLearningConv, OneByOnePlaneUsesOnlyTheCentreTap)
{
    // Only entry 4 (3 * 65536, i.e. 3.0 in 16.16 form) and entry 9 (the bias) can matter on a 1x1
    // plane; every other tap lands on zero padding, so their large values must have no effect.
    std::vector<int32_t> table = {999999, -77777, 123456,  424242, 65536 * 3,
                                  -31337, 55555,  8888888, -1,     65536};
    const int32_t x = 1000;
    int32_t out = kSentinel;
    dl_rn_forward_propagations(&x, 1, 1, &out, table.data(), 1, 1, 1);
    // 1000 * 196608 = 196,608,000, plus the bias 65536 * 256 = 16,777,216, gives 213,385,216;
    // after the rounding shift by 16 that is 3256.
    EXPECT_EQ(out, 3000 + 256); // 3.0 * x + bias 1.0
}

TEST(DeepLearningConv, StrideTwoOnFiveByThreeIsCentredOnEvenPixels)
{
    std::vector<int32_t> in(15);
    for (int i = 0; i < 15; ++i) {
        // 5 columns by 3 rows, so every input value is distinct and the output shows which pixel
        // each window was centred on.
        in[i] = 100 + i; // (row, column) -> 100 + 5*row + column
    }
    std::vector<int32_t> table(10, 0);
    table[4] = 65536; // identity on the centre tap
    // Stride 2 on 5x3 gives ceil(5/2) = 3 by ceil(3/2) = 2 = 6 outputs, followed by the canary
    // tail.
    std::vector<int32_t> out(6 + kCanary, kSentinel);
    EXPECT_EQ(dl_rn_forward_propagations(in.data(), 5, 3, out.data(), table.data(), 1, 1, 2), 10);
    // Centres at rows 0 and 2 and columns 0, 2 and 4; with the identity centre tap each output is
    // that pixel's value.
    const int32_t expected[] = {100, 102, 104, 110, 112, 114};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], expected[i]) << i;
    }
    for (size_t i = 6; i < out.size(); ++i) {
        EXPECT_EQ(out[i], kSentinel);
    }
}

TEST(DeepLearningConv, KstrideWithOtherStridesLeavesTheBias)
{
    // Stride 3 is neither of the strides kstride computes; the reference still gives the output
    // size the engine must fill.
    const dlref::Conv c = dlref::same3x3(7, 5, 2, 3, 3);
    dlref::Rand rnd(3);
    const auto table = rnd.table(static_cast<size_t>(c.tableLen()), false);
    // 70 = 7 * 5 * 2 input values.
    const auto in = rnd.activations(70, false);
    auto out = outputBuffer(c);
    EXPECT_EQ(dl_rn_forward_propagations_kstride(in.data(), 7, 5, out.data(), table.data(), 2, 3, 3),
              c.tableLen());
    for (int o = 0; o < 3; ++o) {
        for (int j = 0; j < c.ow * c.oh; ++j) {
            // The test expects only the bias of channel o, which sits after all 2 * 9 * 3 = 54
            // weights at index 54 + o. The bias enters as bias * 256 and gets the usual ReLU
            // rounding.
            EXPECT_EQ(out[static_cast<size_t>(o * c.ow * c.oh + j)],
                      dlref::reluRound(table[18 * 3 + o] * 256));
        }
    }
}

// Padded stacks: input with a zero border, output planes whose borders hold a
// marker that must survive, canaries around the whole output.
struct PaddedCase {
    // Label for failure messages.
    const char *name;
    // Unpadded plane size and stride; the planes passed in and out carry a one-cell border around
    // these.
    int w, h, s;
    // Takes (padded input, output start, table, n_in, n_out) and returns the table length
    // consumed.
    std::function<int32_t(const int32_t *, int32_t *, const int32_t *, int, int)> run;
};

TEST(DeepLearningConv, PaddedLayersWriteInteriorsOnly)
{
    std::vector<PaddedCase> cases;
    // Fixed-size layers: their size is part of the entry point, so only the channel counts are
    // passed.
    const struct {
        int n;
        int32_t (*fn)(const int32_t *, int32_t *, const int32_t *, int32_t, int32_t);
        const char *name;
    } fixed[] = {{32, dl_rn_layer_convolution_typical_32x32, "32x32"},
                 {18, dl_rn_layer_convolution_typical_18x18, "18x18"},
                 {9, dl_rn_layer_convolution_typical_9x9, "9x9"},
                 {16, dl_rn_layer_convolution_typical_16x16, "16x16"},
                 {8, dl_rn_layer_convolution_typical_8x8, "8x8"}};
    for (const auto &f : fixed) {
        // The fixed-size layers run at stride 1 only.
        cases.push_back({f.name, f.n, f.n, 1,
                         [fn = f.fn](const int32_t *in, int32_t *out, const int32_t *t, int a, int b) {
                             return fn(in, out, t, a, b);
                         }});
    }
    for (int w = 1; w <= 9; ++w) {
        // Only odd heights (1, 3, 5, 7, 9) keep the case count down while still varying the height
        // against every width.
        for (int h = 1; h <= 9; h += 2) {
            for (int s = 1; s <= 2; ++s) {
                cases.push_back({"mxn", w, h, s,
                                 [w, h, s](const int32_t *in, int32_t *out, const int32_t *t, int a, int b) {
                                     return dl_rn_layer_convolution_typical_mxn(in, w, h, out, t, a, b, s);
                                 }});
            }
            // Nine entries per output pixel, one per 3x3 tap, as the size passed here requires.
            std::vector<int32_t> offsets(static_cast<size_t>(w) * h * 9);
            dl_create_offset_typical(offsets.data(), w, h);
            cases.push_back(
                {"typical offsets", w, h, 1,
                 [w, h, offsets](const int32_t *in, int32_t *out, const int32_t *t, int a, int b) {
                     return dl_rn_forward_propagations_typical(in, w, h, out, t, a, b, offsets.data());
                 }});
            cases.push_back(
                {"layer typical", w, h, 1,
                 [w, h, offsets](const int32_t *in, int32_t *out, const int32_t *t, int a, int b) {
                     return dl_rn_layer_convolution_typical(in, w, h, out, t, a, b, offsets.data());
                 }});
        }
    }
    dlref::Rand rnd(99);
    for (const auto &pc : cases) {
        // Channel pairs {n_in, n_out}: one to three and three to two.
        for (const auto &ch : {std::pair<int, int>{1, 3}, {3, 2}}) {
            for (bool wide : {true, false}) {
                const dlref::Conv c = dlref::same3x3(pc.w, pc.h, ch.first, ch.second, pc.s);
                const auto table = rnd.table(static_cast<size_t>(c.tableLen()), wide);
                const auto in = rnd.activations(static_cast<size_t>(pc.w) * pc.h * ch.first, wide);
                // Each input plane gets a zero border, as these layers expect.
                const auto padded = dlref::pad(in.data(), pc.w, pc.h, ch.first);
                const auto ref = dlref::convNaive(c, in.data(), table.data());
                // Expected output: marker borders, reference interiors, canaries.
                const int32_t marker = 0x0BAD0BAD;
                // Each output plane is the reference interior inside a border of marker cells,
                // then kCanary sentinels on both sides.
                auto expected = dlref::pad(ref.data(), c.ow, c.oh, ch.second, marker);
                expected.insert(expected.begin(), kCanary, kSentinel);
                expected.insert(expected.end(), kCanary, kSentinel);
                std::vector<int32_t> out =
                    dlref::pad(std::vector<int32_t>(ref.size(), 0).data(), c.ow, c.oh, ch.second, marker);
                out.insert(out.begin(), kCanary, kSentinel);
                out.insert(out.end(), kCanary, kSentinel);
                // The output pointer skips the leading canaries, so writes before the first plane
                // are also caught.
                EXPECT_EQ(pc.run(padded.data(), out.data() + kCanary, table.data(), ch.first, ch.second),
                          c.tableLen());
                ASSERT_EQ(out, expected)
                    << pc.name << " " << pc.w << "x" << pc.h << " s" << pc.s << (wide ? " wide" : "");
            }
        }
    }
}

TEST(DeepLearningConv, PaddedInt16LayerEqualsTheReference)
{
    dlref::Rand rnd(1616);
    for (bool wide : {true, false}) {
        const dlref::Conv c = dlref::same3x3(16, 16, 2, 4, 1);
        const auto table = rnd.table(static_cast<size_t>(c.tableLen()), wide);
        // 512 = 16 * 16 * 2 input values.
        std::vector<int16_t> in(512);
        for (auto &x : in) {
            x = static_cast<int16_t>(wide ? rnd.range(INT16_MIN, INT16_MAX) : rnd.range(0, 4095));
        }
        const auto padded = dlref::pad(in.data(), 16, 16, 2);
        const auto ref = dlref::convNaive(c, in.data(), table.data());
        // Output planes are bordered with 7, which the layer must leave in place.
        const auto expected = dlref::pad(ref.data(), 16, 16, 4, 7);
        auto out = dlref::pad(std::vector<int32_t>(ref.size(), 0).data(), 16, 16, 4, 7);
        // 76 = 4 * (2 * 9 + 1), the table length for 2 inputs and 4 outputs.
        EXPECT_EQ(dl_rn_layer_convolution_typical_16x16_s16(padded.data(), out.data(), table.data(), 2, 4),
                  76);
        EXPECT_EQ(out, expected);
    }
}

TEST(DeepLearningConv, SameAndValidPaddingLayers)
{
    dlref::Rand rnd(5);
    for (int W = 3; W <= 11; W += 2) {
        for (int H = 3; H <= 8; ++H) {
            for (bool wide : {true, false}) {
                // Channel counts between 1 and 4 that change with the plane size.
                const int n_in = 1 + (W + H) % 4;
                // Also between 1 and 4, varied with the plane size.
                const int n_out = 1 + (W * H) % 4;
                // Positions of the 3x3 window in an unpadded row-major plane W wide, relative to
                // its centre, in tap order from top-left to bottom-right.
                const int32_t offsets[9] = {-W - 1, -W, -W + 1, -1, 0, 1, W - 1, W, W + 1};
                // Padding 0: outputs exist only where the whole window fits, (W - 2) x (H - 2) per
                // channel.
                const dlref::Conv c = dlref::flexible(W, H, n_in, n_out, 1, 0);
                const auto table = rnd.table(static_cast<size_t>(c.tableLen()), wide);
                const auto in = rnd.activations(static_cast<size_t>(W) * H * n_in, wide);
                const auto ref = dlref::convNaive(c, in.data(), table.data());
                const std::string what = std::to_string(W) + "x" + std::to_string(H);

                auto out = outputBuffer(c);
                // Both the same- and valid-padding calls are checked against this no-padding
                // reference.
                EXPECT_EQ(dl_rn_layer_convolution_same_padding(in.data(), out.data(), table.data(), n_in,
                                                               n_out, W, H, offsets),
                          c.tableLen());
                expectSame(c, ref, out, "same " + what);
                // Refilled so that values left by the first call cannot hide missing writes in the
                // second.
                out.assign(out.size(), kSentinel);
                // Final argument 0: compact (W - 2) x (H - 2) output planes, like the reference.
                dl_rn_layer_convolution_valid_padding(in.data(), out.data(), table.data(), n_in, n_out, W, H,
                                                      offsets, 0);
                expectSame(c, ref, out, "valid " + what);

                // Framed: interiors of W x H planes, the frame untouched.
                auto framed = dlref::pad(ref.data(), W - 2, H - 2, n_out, kSentinel);
                framed.insert(framed.end(), kCanary, kSentinel);
                std::vector<int32_t> fout(framed.size(), kSentinel);
                EXPECT_EQ(dl_rn_layer_convolution_valid_padding(in.data(), fout.data(), table.data(), n_in,
                                                                n_out, W, H, offsets, 1),
                          c.tableLen());
                EXPECT_EQ(fout, framed) << what;
            }
        }
    }
}

TEST(DeepLearningConv, PerChannelAndKernelFunctionsMatchTheLayers)
{
    dlref::Rand rnd(11);
    const int w = 7, h = 5, n_in = 3;
    const auto in = rnd.activations(static_cast<size_t>(w) * h * n_in, true);
    // Room for 25 weights per channel, enough for the 5x5 and dilated kernel functions below,
    // which read from the same array.
    const auto kernels = rnd.table(static_cast<size_t>(n_in) * 25, true);
    const int32_t bias = rnd.range(INT32_MIN, INT32_MAX);
    // The first n_in * 9 weights plus the bias form the table of a one-output 3x3 layer, matching
    // the kernels the per-channel call reads.
    std::vector<int32_t> table(kernels.begin(), kernels.begin() + n_in * 9);
    table.push_back(bias);
    for (int s = 1; s <= 2; ++s) {
        const dlref::Conv c = dlref::same3x3(w, h, n_in, 1, s);
        const auto ref = dlref::convNaive(c, in.data(), table.data());
        std::vector<int32_t> out(ref.size(), kSentinel);
        // The per-channel call returns 0 on success; its count argument must equal the output size
        // ow * oh.
        EXPECT_EQ(dl_rn_forward_propagation(in.data(), w, h, out.data(), c.ow * c.oh, kernels.data(), n_in,
                                            bias, s),
                  0);
        EXPECT_EQ(out, ref);
        // A count that is not the output size is refused before any write.
        std::vector<int32_t> untouched(ref.size(), kSentinel);
        EXPECT_EQ(dl_rn_forward_propagation(in.data(), w, h, untouched.data(), c.ow * c.oh - 1,
                                            kernels.data(), n_in, bias, s),
                  -1);
        EXPECT_EQ(untouched, std::vector<int32_t>(ref.size(), kSentinel));
    }
    {
        const dlref::Conv c = dlref::same3x3(w, h, n_in, 1, 1);
        const auto ref = dlref::convNaive(c, in.data(), table.data());
        // Caller-supplied scratch for one zero-bordered plane: (w + 2) * (h + 2) cells.
        std::vector<int32_t> padded((w + 2) * (h + 2), 0);
        std::vector<int32_t> out(ref.size(), kSentinel);
        dl_rn_forward_propagation_stride1(in.data(), w, h, out.data(), kernels.data(), n_in, bias,
                                          padded.data());
        EXPECT_EQ(out, ref);

        std::vector<int16_t> in16(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // Keeps the top 16 bits of each value so the int16 input stays in range.
            in16[i] = static_cast<int16_t>(in[i] >> 16);
        }
        std::vector<int16_t> padded16((w + 2) * (h + 2), 0);
        dl_rn_forward_propagation_stride1_s16(in16.data(), w, h, out.data(), kernels.data(), n_in, bias,
                                              padded16.data());
        // The reference computed on the same int16 values must match exactly.
        EXPECT_EQ(out, dlref::convNaive(c, in16.data(), table.data()));

        // Padded plane of channel 0, offsets from the window index table.
        const auto pin = dlref::pad(in.data(), w, h, n_in);
        std::vector<int32_t> offsets(static_cast<size_t>(w) * h * 9);
        dl_create_offset_typical(offsets.data(), w, h);
        // A single output plane with a sentinel border that must survive.
        auto pout = dlref::pad(std::vector<int32_t>(ref.size(), 0).data(), w, h, 1, kSentinel);
        dl_rn_forward_propagation_typical(pin.data(), w, h, pout.data(), kernels.data(), n_in, bias,
                                          offsets.data());
        EXPECT_EQ(pout, dlref::pad(ref.data(), w, h, 1, kSentinel));
    }
    // Kernel functions add one channel's raw sums to the accumulators.
    struct KernelCase {
        const char *name;
        int pad;
        std::function<void(const int32_t *, int, int, int32_t *, int)> fn;
        std::function<dlref::Conv(int)> ref;
    } kcases[] = {
        {"rn_convolution", 1,
         [&](const int32_t *p, int W, int H, int32_t *a, int s) {
             dl_rn_convolution(p, W, H, a, kernels.data(), s);
         },
         [&](int s) { return dlref::same3x3(w, h, 1, 1, s); }},
        {"vertical", 1,
         [&](const int32_t *p, int W, int H, int32_t *a, int s) {
             dl_rn_convolution_vertical(p, W, H, a, kernels.data(), s);
         },
         [&](int s) { return dlref::oneDim(w, h, 1, 1, s, true); }},
        {"horizontal", 1,
         [&](const int32_t *p, int W, int H, int32_t *a, int s) {
             dl_rn_convolution_horizontal(p, W, H, a, kernels.data(), s);
         },
         [&](int s) { return dlref::oneDim(w, h, 1, 1, s, false); }},
        {"kernal_5", 2,
         [&](const int32_t *p, int W, int H, int32_t *a, int s) {
             dl_rn_convolution_kernal_5(p, W, H, a, kernels.data(), s);
         },
         [&](int s) { return dlref::kernel5(w, h, 1, 1, s); }},
        {"dilation", 2,
         [&](const int32_t *p, int W, int H, int32_t *a, int s) {
             dl_rn_convolution_dilation(p, W, H, a, kernels.data(), s);
         },
         [&](int s) { return dlref::dilated(w, h, 1, 1, s); }},
    };
    for (const auto &kc : kcases) {
        for (int s = 1; s <= 2; ++s) {
            dlref::Conv c = kc.ref(s);
            // The kernel functions only add raw sums, so the reference has no activation.
            c.act = dlref::Act::None;
            // Exactly as many weights as the reference has taps, followed by a zero bias so the
            // reference adds nothing beyond the sums.
            std::vector<int32_t> t(kernels.begin(), kernels.begin() + static_cast<long>(c.taps.size()));
            t.push_back(0);
            const auto ref = dlref::convNaive(c, in.data(), t.data());
            // A border of 1 suits the 3x3 and one-dimensional kernels; 2 suits the 5x5 and dilated
            // ones.
            const int W = w + 2 * kc.pad, H = h + 2 * kc.pad;
            std::vector<int32_t> p(static_cast<size_t>(W) * H, 0);
            // Pads only the first channel of the input (count 1), the one the kernel functions
            // read.
            dl_create_multiple_padding(in.data(), p.data(), 1, w, h, kc.pad);
            // Zeroed, so the accumulated values equal one channel's raw sums.
            std::vector<int32_t> acc(ref.size(), 0);
            kc.fn(p.data(), W, H, acc.data(), s);
            EXPECT_EQ(acc, ref) << kc.name << " s" << s;
        }
    }
}

TEST(DeepLearningConv, SizesOfZeroOrBelowDoNothingAndReturnTheBlockLength)
{
    // 200 entries of 1 are more than any call below can read.
    std::vector<int32_t> table(200, 1);
    std::vector<int32_t> in(16, 1);
    std::vector<int32_t> out(16, kSentinel);
    const std::vector<int32_t> untouched(16, kSentinel);
    // A zero width still reports the full table length, 3 * (2 * 9 + 1) = 57, so a caller can step
    // past the block.
    EXPECT_EQ(dl_rn_forward_propagations(in.data(), 0, 3, out.data(), table.data(), 2, 3, 1), 57);
    // A negative height reports the full length as well.
    EXPECT_EQ(dl_rn_forward_propagations(in.data(), 3, -1, out.data(), table.data(), 2, 3, 1), 57);
    // So does a stride of 0.
    EXPECT_EQ(dl_rn_forward_propagations(in.data(), 3, 3, out.data(), table.data(), 2, 3, 0), 57);
    // With no input channels each output has only a bias: 3 * (0 + 1) = 3.
    EXPECT_EQ(dl_rn_forward_propagations(in.data(), 3, 3, out.data(), table.data(), 0, 3, 1), 3);
    // With no output channels the block is empty, so the length is 0.
    EXPECT_EQ(dl_rn_forward_propagations(in.data(), 3, 3, out.data(), table.data(), 2, 0, 1), 0);
    // A negative output count is treated the same as zero.
    EXPECT_EQ(dl_rn_forward_propagations(in.data(), 3, 3, out.data(), table.data(), 2, -4, 1), 0);
    // 2 * (1 * 25 + 1) = 52 for the 5x5 layer.
    EXPECT_EQ(dl_rn_forward_propagations_kernal_5(in.data(), 0, 0, out.data(), table.data(), 1, 2, 1), 52);
    // 2 * (2 * 3 + 1) = 14: the one-dimensional layer has 3 taps per input channel.
    EXPECT_EQ(dl_rn_forward_propagations_one_dimension(in.data(), 0, 3, out.data(), table.data(), 2, 2, 1, 1),
              14);
    EXPECT_EQ(dl_rn_layer_convolution_typical_mxn(in.data(), 0, 3, out.data(), table.data(), 1, 1, 1), 10);
    // The single-size entry point at size 2 runs normally and reports 10. Its outputs would land
    // in out, which must still be all sentinel after these calls.
    EXPECT_EQ(dl_forward_propagations(in.data(), 2, out.data(), table.data(), 1, 1), 10);
    // None of the calls above changed any output cell.
    EXPECT_EQ(out, untouched);
}

// Layers that take scratch: each of their allocations refused in turn.
TEST(DeepLearningConv, RefusedScratchLeavesTheOutputUntouched)
{
    const int w = 6, h = 5, n_in = 3, n_out = 2;
    dlref::Rand rnd(1);
    // Each output channel gets room for n_in * 25 + 1 entries, enough for the 5x5 layer, the
    // largest table used.
    const auto table = rnd.table(static_cast<size_t>(n_out) * (n_in * 25 + 1), false);
    const auto in = rnd.activations(static_cast<size_t>(w) * h * n_in, false);
    // The same values as int16 for the int16 layer.
    std::vector<int16_t> in16(in.begin(), in.end());
    const float scales[] = {0.5f, 2.0f};
    const int32_t bias = 77;
    const std::vector<std::pair<const char *, std::function<int32_t(int32_t *)>>> layers = {
        {"standard",
         [&](int32_t *o) {
             return dl_rn_forward_propagations(in.data(), w, h, o, table.data(), n_in, n_out, 2);
         }},
        {"stride1",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_stride1(in.data(), w, h, o, table.data(), n_in, n_out);
         }},
        {"s16",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_stride1_s16(in16.data(), w, h, o, table.data(), n_in, n_out);
         }},
        {"flexible",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_flexible_padding(in.data(), w, h, o, table.data(), n_in, n_out,
                                                                1, 2);
         }},
        {"one_dimension",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_one_dimension(in.data(), w, h, o, table.data(), n_in, n_out, 1,
                                                             1);
         }},
        {"kernal_5",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_kernal_5(in.data(), w, h, o, table.data(), n_in, n_out, 1);
         }},
        {"kstride 1",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_kstride(in.data(), w, h, o, table.data(), n_in, n_out, 1);
         }},
        {"kstride 2",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_kstride(in.data(), w, h, o, table.data(), n_in, n_out, 2);
         }},
        {"dialtion",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_dialtion_linear(in.data(), w, h, o, table.data(), n_in, n_out,
                                                               1);
         }},
        {"uint8",
         [&](int32_t *o) {
             return dl_rn_forward_propagations_uint8(in.data(), w, h, o, table.data(), n_in, n_out, 1,
                                                     scales);
         }},
        {"per-channel",
         [&](int32_t *o) {
             return dl_rn_forward_propagation(in.data(), w, h, o, w * h, table.data(), n_in, bias, 1);
         }},
        {"per-channel flexible",
         [&](int32_t *o) {
             return dl_rn_forward_propagation_flexible_padding(in.data(), w, h, o, table.data(), n_in, bias,
                                                               1, 1);
         }},
        {"per-channel one_dimension",
         [&](int32_t *o) {
             return dl_rn_forward_propagation_one_dimension(in.data(), w, h, o, table.data(), n_in, bias, 1,
                                                            0);
         }},
        {"per-channel kernal_5",
         [&](int32_t *o) {
             return dl_rn_forward_propagation_kernal_5(in.data(), w, h, o, table.data(), n_in, bias, 1);
         }},
        {"per-channel kstride",
         [&](int32_t *o) {
             return dl_rn_forward_propagation_kstride(in.data(), w, h, o, table.data(), n_in, bias, 2);
         }},
        {"per-channel dialtion",
         [&](int32_t *o) {
             return dl_rn_forward_propagation_dialtion_linear(in.data(), w, h, o, table.data(), n_in, bias,
                                                              1);
         }},
        {"per-channel uint8",
         [&](int32_t *o) {
             return dl_rn_forward_propagation_uint8(in.data(), w, h, o, table.data(), n_in, bias, 1, 0.25f);
         }},
    };
    const std::vector<int32_t> untouched(512, kSentinel);
    for (const auto &[name, run] : layers) {
        std::vector<int32_t> out(512, kSentinel);
        // The hook counts allocations; the difference gives how many a successful run makes.
        const uint64_t before = KSTestAllocCalls();
        const int32_t ok = run(out.data());
        const uint64_t calls = KSTestAllocCalls() - before;
        ASSERT_GE(ok, 0) << name;
        // Every listed layer must take scratch at least once, or the refusal loop below would test
        // nothing.
        ASSERT_GE(calls, 1u) << name;
        // Refuses each allocation of a run in turn, first through last, so each exit path after a
        // failure is exercised.
        for (uint64_t k = 1; k <= calls; ++k) {
            std::vector<int32_t> refused(512, kSentinel);
            // Makes the k-th allocation from now fail; the layer must report -1 and write nothing.
            KSTestFailNthAlloc(k);
            EXPECT_EQ(run(refused.data()), -1) << name << " allocation " << k;
            // 0 turns refusal off before the output is checked and before the next run.
            KSTestFailNthAlloc(0);
            EXPECT_EQ(refused, untouched) << name << " allocation " << k;
        }
    }
    // The padding creators return nullptr when their single allocation is refused.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(dl_create_padding(in.data(), w, h), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(dl_create_padding_flexible(in.data(), w, h, 0, 1, 0, 1), nullptr);
    KSTestFailNthAlloc(0);
}

TEST(DeepLearningConv, PaddingOperations)
{
    const int32_t plane[6] = {1, 2, 3, 4, 5, 6}; // 3 x 2
    // Returns a new plane with a one-cell zero border: (3 + 2) * (2 + 2) = 20 cells, released with
    // KSFree.
    int32_t *p = dl_create_padding(plane, 3, 2);
    ASSERT_NE(p, nullptr);
    const std::vector<int32_t> expected = {0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<int32_t>(p, p + 20), expected);
    KSFree(p);

    // The expected result is 5 wide and 3 high: one zero row above, none below, no column on the
    // left and two on the right. So the four amounts are read as top, bottom, left, right.
    int32_t *f = dl_create_padding_flexible(plane, 3, 2, 1, 0, 0, 2);
    ASSERT_NE(f, nullptr);
    const std::vector<int32_t> flex = {0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0};
    EXPECT_EQ(std::vector<int32_t>(f, f + 15), flex);
    KSFree(f);
    // A negative amount is refused with nullptr.
    EXPECT_EQ(dl_create_padding_flexible(plane, 3, 2, -1, 0, 0, 0), nullptr);
    // A zero width is refused as well.
    EXPECT_EQ(dl_create_padding(plane, 0, 2), nullptr);

    // Two planes, border 2, then shrunk back in place.
    const int32_t two[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Each plane grows to (3 + 4) x (2 + 4) = 7 x 6 = 42 cells with a border of 2.
    std::vector<int32_t> buf(2 * 7 * 6, 0);
    dl_create_multiple_padding(two, buf.data(), 2, 3, 2, 2);
    // Row 2, column 2 of the padded plane holds input (0, 0); row 3, column 4 holds input (1, 2) =
    // 6; the second plane starts at offset 42.
    EXPECT_EQ(buf[2 * 7 + 2], 1);
    EXPECT_EQ(buf[3 * 7 + 4], 6);
    EXPECT_EQ(buf[42 + 2 * 7 + 2], 7);
    int nonzero = 0;
    for (int32_t v : buf) {
        nonzero += v != 0;
    }
    // All 12 inputs are nonzero, so exactly 12 nonzero cells means every border cell stayed zero
    // and nothing was duplicated.
    EXPECT_EQ(nonzero, 12);
    // Moves the interiors back to the compact layout at the front of the same buffer.
    dl_shrink_multiple_padding(buf.data(), 2, 3, 2, 2);
    EXPECT_EQ(std::vector<int32_t>(buf.begin(), buf.begin() + 12), std::vector<int32_t>(two, two + 12));

    const int16_t s16[4] = {-1, 2, -3, 4};
    std::vector<int16_t> b16(16, 0);
    // One 2x2 plane with a border of 1 becomes 4x4; negative int16 values must survive unchanged.
    dl_create_multiple_padding_s16(s16, b16.data(), 1, 2, 2, 1);
    EXPECT_EQ(b16, (std::vector<int16_t>{0, 0, 0, 0, 0, -1, 2, 0, 0, -3, 4, 0, 0, 0, 0, 0}));

    std::vector<int32_t> offsets(2 * 9);
    dl_create_offset_typical(offsets.data(), 2, 1); // W = 4
    // With padded width W = 4, pixel 0's window covers padded indices {0, 1, 2, 4, 5, 6, 8, 9,
    // 10}. Pixel 1's window is the same shifted right by one.
    EXPECT_EQ(offsets, (std::vector<int32_t>{0, 1, 2, 4, 5, 6, 8, 9, 10, 1, 2, 3, 5, 6, 7, 9, 10, 11}));
}

} // namespace
