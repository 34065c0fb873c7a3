// The network engine on the layer stacks of the host networks, each beside the
// real-valued (double) reference of the same stack with the same seeded
// tables. Compare Engine/<stack> with DoubleRef/<stack>: the engine should be
// no slower.
#include "DeepLearningLib.h"

#include "../tests/support/dlref/dlref.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace
{

using Vec = std::vector<int32_t>;
using DVec = std::vector<double>;

// Draws a single table as long as all the layer lengths together; each stack then walks through it
// layer by layer.
Vec blocks(dlref::Rand &rnd, std::initializer_list<int32_t> lengths)
{
    size_t n = 0;
    for (int32_t l : lengths) {
        n += static_cast<size_t>(l);
    }
    return rnd.table(n, false);
}

int32_t convLen(int n_in, int n_out)
{
    // Each output channel has a 3 x 3 kernel per input channel plus one bias. For example, 5 to 4
    // channels gives 4 * (45 + 1) = 184.
    return n_out * (9 * n_in + 1);
}
int32_t fcLen(int n_in, int n_out)
{
    // Each output has a weight per input plus a bias. For example, 192 to 32 gives 32 * 193 =
    // 6176.
    return n_out * (n_in + 1);
}

DVec toReal(const Vec &v)
{
    return DVec(v.begin(), v.end());
}

void reluReal(DVec &v)
{
    for (double &x : v) {
        x = std::max(x, 0.0);
    }
}

// Match prediction: 5 planes of 50 x 10, two VGG blocks, FC 192 -> 32 -> 2.
struct MatchStack {
    Vec table;
    Vec input;
    MatchStack()
    {
        // A fixed seed gives engine() and reference() the same table and input on every run.
        dlref::Rand rnd(503);
        table = blocks(
            rnd, {convLen(5, 4), convLen(4, 4), convLen(4, 8), convLen(8, 8), fcLen(192, 32), fcLen(32, 2)});
        input = rnd.activations(5 * 50 * 10, false);
    }
    // Ping-pongs between the scratch buffers a and b. Each engine call returns how many table
    // entries it used, and t advances by that amount, so the layer order must match blocks().
    int32_t engine(Vec &a, Vec &b) const
    {
        const int32_t *t = table.data();
        t += dl_rn_forward_propagations(input.data(), 50, 10, a.data(), t, 5, 4, 1);
        t += dl_rn_forward_propagations(a.data(), 50, 10, b.data(), t, 4, 4, 1);
        _dl_max_pools_flexible(b.data(), 50, 10, a.data(), 4, 0);
        t += dl_rn_forward_propagations(a.data(), 25, 5, b.data(), t, 4, 8, 1);
        t += dl_rn_forward_propagations(b.data(), 25, 5, a.data(), t, 8, 8, 1);
        _dl_max_pools_flexible(a.data(), 25, 5, b.data(), 8, 0);
        // Pooling twice takes 50 x 10 to 25 x 5 and then to 12 x 2, rounding down. That leaves 12
        // * 2 * 8 = 192 inputs for the first FC layer.
        flatten(b.data(), 12, 2, a.data(), 8);
        t += dl_rn_full_connect(a.data(), 192, b.data(), t, 32);
        // ReLU on the 32 hidden values, matching reluReal in the reference.
        for (int i = 0; i < 32; ++i) {
            b[i] = std::max(b[i], 0);
        }
        dl_rn_full_connect(b.data(), 32, a.data(), t, 2);
        return a[1] - a[0];
    }
    double reference() const
    {
        const int32_t *t = table.data();
        auto c1 = dlref::same3x3(50, 10, 5, 4, 1);
        DVec in = toReal(input);
        DVec x = dlref::convReal(c1, in.data(), t);
        t += c1.tableLen();
        auto c2 = dlref::same3x3(50, 10, 4, 4, 1);
        x = dlref::convReal(c2, x.data(), t);
        t += c2.tableLen();
        // The false flag pools like the engine's flag 0; the later 12 x 2 flatten shows that 25 x
        // 5 rounds down.
        x = dlref::pool(x.data(), 50, 10, 4, false);
        auto c3 = dlref::same3x3(25, 5, 4, 8, 1);
        x = dlref::convReal(c3, x.data(), t);
        t += c3.tableLen();
        auto c4 = dlref::same3x3(25, 5, 8, 8, 1);
        x = dlref::convReal(c4, x.data(), t);
        t += c4.tableLen();
        x = dlref::pool(x.data(), 25, 5, 8, false);
        x = dlref::flatten(x.data(), 12, 2, 8);
        x = dlref::fcReal(x.data(), 192, t, 32);
        t += fcLen(192, 32);
        reluReal(x);
        x = dlref::fcReal(x.data(), 32, t, 2);
        return x[1] - x[0];
    }
};

// Border extension 7 -> 3 lines on a 124-wide plane: same-size and framed
// shrinking layers 1 -> 4 -> 8 -> 12 -> 16 -> 1 on (124+2) x 9.
struct BorderStack {
    static constexpr int A = 124;
    Vec table;
    Vec input;
    BorderStack()
    {
        dlref::Rand rnd(703);
        table = blocks(rnd, {convLen(1, 4), convLen(4, 8), convLen(8, 12), convLen(12, 16), convLen(16, 1)});
        // A 124 x 7 plane inside a one-pixel frame: 126 * 9 = 1134 values.
        input = rnd.activations((A + 2) * 9, false);
    }
    // Writes the nine row-major offsets of a 3 x 3 neighbourhood for width W. For example, W = 126
    // gives -127, -126, -125, -1, 0, 1, 125, 126, 127.
    static void offsets(int32_t *o, int W)
    {
        const int32_t rel[9] = {-W - 1, -W, -W + 1, -1, 0, 1, W - 1, W, W + 1};
        std::copy(rel, rel + 9, o);
    }
    int32_t engine(Vec &a, Vec &b) const
    {
        int32_t off[9];
        const int32_t *t = table.data();
        offsets(off, A + 2);
        t += dl_rn_layer_convolution_same_padding(input.data(), a.data(), t, 1, 4, A + 2, 9, off); // 124 x 7
        // The valid-padding layer fills only the inner 122 x 5 of a 124 x 7 plane. Zeroing b first
        // leaves a zero frame for the next same-padding layer to read.
        std::fill(b.begin(), b.begin() + 8 * A * 7, 0);
        offsets(off, A);
        t += dl_rn_layer_convolution_valid_padding(a.data(), b.data(), t, 4, 8, A, 7, off,
                                                   1); // 122 x 5 in 124 x 7
        t += dl_rn_layer_convolution_same_padding(b.data(), a.data(), t, 8, 12, A, 7, off); // 122 x 5
        // Same reason as above: the 120 x 3 result sits inside a zeroed 122 x 5 plane.
        std::fill(b.begin(), b.begin() + 16 * (A - 2) * 5, 0);
        offsets(off, A - 2);
        t += dl_rn_layer_convolution_valid_padding(a.data(), b.data(), t, 12, 16, A - 2, 5, off, 1);
        dl_rn_layer_convolution_same_padding(b.data(), a.data(), t, 16, 1, A - 2, 5, off); // 120 x 3
        // Reads one sample at the same index as reference(), so the two results can be compared.
        return a[A + 3];
    }
    double reference() const
    {
        const int32_t *t = table.data();
        DVec x = toReal(input);
        // Each row gives width, height, input channels and output channels for one layer.
        const int shapes[][4] = {
            {A + 2, 9, 1, 4}, {A, 7, 4, 8}, {A, 7, 8, 12}, {A - 2, 5, 12, 16}, {A - 2, 5, 16, 1}};
        for (int l = 0; l < 5; ++l) {
            const auto &s = shapes[l];
            auto c = dlref::flexible(s[0], s[1], s[2], s[3], 1, 0);
            x = dlref::convReal(c, x.data(), t);
            t += c.tableLen();
            if (l == 1 || l == 3) { // framed: back into the zero frame
                // Puts the shrunken output back inside a zero frame, as the engine's pre-zeroed
                // buffer does. For example, layer 1 gives 122 x 5, which is padded back to 124 x
                // 7.
                x = dlref::pad(x.data(), s[0] - 2, s[1] - 2, s[3]);
            }
        }
        return x[A + 3];
    }
};

// Block quality on a 16 x 16 block: padded 3x3 layers 1 -> 4 -> 16 with ceil
// pooling, flatten, FC 256 -> 32 -> 2.
struct BlockStack {
    Vec table;
    Vec input;
    BlockStack()
    {
        dlref::Rand rnd(1616);
        table = blocks(rnd, {convLen(1, 4), convLen(4, 16), fcLen(256, 32), fcLen(32, 2)});
        const Vec plane = rnd.activations(256, false);
        // The engine's 16 x 16 layer reads an 18 x 18 plane with a one-pixel zero frame.
        input = dlref::pad(plane.data(), 16, 16, 1);
    }
    int32_t engine(Vec &a, Vec &b) const
    {
        const int32_t *t = table.data();
        // Each fill clears exactly the framed plane that the next step reads. That is 18 x 18
        // here, then 10 x 10 for 8 x 8, then 6 x 6 for 4 x 4.
        std::fill(a.begin(), a.begin() + 4 * 18 * 18, 0);
        t += dl_rn_layer_convolution_typical_16x16(input.data(), a.data(), t, 1, 4);
        std::fill(b.begin(), b.begin() + 4 * 10 * 10, 0);
        dl_max_pool_typical(a.data(), 16, 16, 4, b.data());
        std::fill(a.begin(), a.begin() + 16 * 10 * 10, 0);
        t += dl_rn_layer_convolution_typical_8x8(b.data(), a.data(), t, 4, 16);
        std::fill(b.begin(), b.begin() + 16 * 6 * 6, 0);
        dl_max_pool_typical(a.data(), 8, 8, 16, b.data());
        // Sixteen 4 x 4 planes flatten to the 256 inputs of the first FC layer.
        flatten_typical(b.data(), 4, 4, a.data(), 16);
        t += dl_rn_full_connect(a.data(), 256, b.data(), t, 32);
        for (int i = 0; i < 32; ++i) {
            b[i] = std::max(b[i], 0);
        }
        dl_rn_full_connect(b.data(), 32, a.data(), t, 2);
        return a[1] - a[0];
    }
    double reference() const
    {
        const int32_t *t = table.data();
        // Strips the frame, because the reference convolves the bare 16 x 16 plane.
        DVec x = toReal(dlref::unpad(input.data(), 16, 16, 1));
        auto c1 = dlref::same3x3(16, 16, 1, 4, 1);
        x = dlref::convReal(c1, x.data(), t);
        t += c1.tableLen();
        // Pools 16 x 16 to 8 x 8 with the ceil mode the engine uses.
        x = dlref::pool(x.data(), 16, 16, 4, true, true);
        auto c2 = dlref::same3x3(8, 8, 4, 16, 1);
        x = dlref::convReal(c2, x.data(), t);
        t += c2.tableLen();
        x = dlref::pool(x.data(), 8, 8, 16, true, true);
        x = dlref::flatten(x.data(), 4, 4, 16);
        x = dlref::fcReal(x.data(), 256, t, 32);
        t += fcLen(256, 32);
        reluReal(x);
        x = dlref::fcReal(x.data(), 32, t, 2);
        return x[1] - x[0];
    }
};

template <typename Stack> void Engine(benchmark::State &state)
{
    // The stack and its tables are built before the loop, so only the forward pass is timed. a and
    // b are reused by every iteration.
    const Stack stack;
    Vec a(65536), b(65536);
    for (auto _ : state) {
        benchmark::DoNotOptimize(stack.engine(a, b));
    }
}

template <typename Stack> void DoubleRef(benchmark::State &state)
{
    const Stack stack;
    for (auto _ : state) {
        // reference() allocates its vectors on each call, so that cost is part of the DoubleRef
        // time.
        benchmark::DoNotOptimize(stack.reference());
    }
}

// The names pair each Engine row with the DoubleRef row of the same stack.
BENCHMARK(Engine<MatchStack>)->Name("Engine/match_5x50x10");
BENCHMARK(DoubleRef<MatchStack>)->Name("DoubleRef/match_5x50x10");
BENCHMARK(Engine<BorderStack>)->Name("Engine/border_7to3_124");
BENCHMARK(DoubleRef<BorderStack>)->Name("DoubleRef/border_7to3_124");
BENCHMARK(Engine<BlockStack>)->Name("Engine/block_16x16");
BENCHMARK(DoubleRef<BlockStack>)->Name("DoubleRef/block_16x16");

} // namespace
