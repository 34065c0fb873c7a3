// Pooling, fully connected and reshaping layers of the network engine.
#include "DeepLearningLib.h"

#include "../../support/dlref/dlref.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace
{

// Tests the max-pooling, fully connected and reshaping layers by comparing each call with
// hand-worked values or with the dlref reference implementations. Output buffers are pre-filled
// with kSentinel, usually with spare slots past the expected end, so each test can check both the
// values written and that nothing past the last expected element (and, for padded layouts, no
// border cell) was touched. Random inputs come from seeded dlref::Rand generators, so every run
// sees the same shapes and values.
constexpr int32_t kSentinel = 0x5A5A5A5A;

// Returns n consecutive values starting at first, so iota(25) gives 1..25 and iota(6, 0) gives
// 0..5.
std::vector<int32_t> iota(size_t n, int32_t first = 1)
{
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(DeepLearningPool, FiveByFiveCeilAndFloor)
{
    // Values 1..25 row-major: every 2x2 maximum is its bottom-right value.
    auto in = iota(25);
    std::vector<int32_t> out(12, kSentinel);
    // Mode 1 (ceil) on 5x5 gives 3x3 outputs; edge windows are partial, so the top-right window
    // holds only 5 and 10 and yields 10, and the bottom-left holds 21 and 22 and yields 22.
    _dl_max_pools_flexible(in.data(), 5, 5, out.data(), 1, 1);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 9),
              (std::vector<int32_t>{7, 9, 10, 17, 19, 20, 22, 24, 25}));
    // Only 9 outputs may be written; slot 9 must keep its marker.
    EXPECT_EQ(out[9], kSentinel);

    in = iota(25);
    out.assign(12, kSentinel);
    // Mode 0 (floor) drops the odd last row and column, leaving 2x2 outputs.
    _dl_max_pools_flexible(in.data(), 5, 5, out.data(), 1, 0);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 4), (std::vector<int32_t>{7, 9, 17, 19}));
    EXPECT_EQ(out[4], kSentinel);
}

TEST(DeepLearningPool, OneByOne)
{
    int32_t v = -42;
    int32_t out = kSentinel;
    // With ceil mode a 1x1 plane still yields one output; with floor mode 1/2 rounds to zero
    // outputs, so nothing is written.
    _dl_max_pool_flexible(&v, 1, 1, &out, 1);
    EXPECT_EQ(out, -42);
    out = kSentinel;
    _dl_max_pool_flexible(&v, 1, 1, &out, 0);
    EXPECT_EQ(out, kSentinel);
}

TEST(DeepLearningPool, FloorStackOfTwentyFiveByFive)
{
    const int c = 3;
    // Starting at -100 mixes negative and positive values, so a maximum cannot be found by
    // assuming values are non-negative.
    auto in = iota(static_cast<size_t>(25 * 5 * c), -100);
    const auto ref = dlref::pool(in.data(), 25, 5, c, false);
    // The three floor-pooled planes are packed back to back with no gap between them.
    ASSERT_EQ(ref.size(), 72u); // 12 x 2 planes at steps of 24
    std::vector<int32_t> out(80, kSentinel);
    _dl_max_pools_flexible(in.data(), 25, 5, out.data(), c, 0);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 72), ref);
    EXPECT_EQ(out[24], ref[24]); // plane 1 starts at 24
    // The 8 spare slots after the 72 outputs must stay untouched.
    EXPECT_EQ(out[72], kSentinel);
}

TEST(DeepLearningPool, AllPoolingLayersEqualTheReferenceOverShapes)
{
    dlref::Rand rnd(42);
    for (int w = 1; w <= 9; ++w) {
        for (int h = 1; h <= 9; ++h) {
            // The channel count cycles through 1, 2 and 3 as the shape changes.
            const int c = 1 + (w + h) % 3;
            const auto in = rnd.activations(static_cast<size_t>(w) * h * c, true);
            // Any mode of 1 or more is expected to pool with ceil, and 0 or a negative mode with
            // floor, so 5 must match 1 and -1 must match 0.
            for (int mode : {0, 1, 5, -1}) {
                const bool ceilMode = mode >= 1;
                const auto ref = dlref::pool(in.data(), w, h, c, ceilMode);
                // The layer takes a writable pointer while in is const, so it works on a copy; in
                // stays intact for the later calls on the same shape.
                auto scratch = in;
                std::vector<int32_t> out(ref.size() + 8, kSentinel);
                _dl_max_pools_flexible(scratch.data(), w, h, out.data(), c, mode);
                EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + static_cast<long>(ref.size())), ref)
                    << w << "x" << h << " mode " << mode;
                EXPECT_EQ(out[ref.size()], kSentinel);

                // Padded stacks: output borders (marker) untouched.
                const int ow = ceilMode ? (w + 1) / 2 : w / 2;
                const int oh = ceilMode ? (h + 1) / 2 : h / 2;
                auto pin = dlref::pad(in.data(), w, h, c);
                auto pout = dlref::pad(std::vector<int32_t>(ref.size(), 0).data(), ow, oh, c, 0);
                // The typical variant reads a padded input and must write only the interior of the
                // zero-padded output, leaving its border at 0.
                _dl_max_pools_flexible_typical(pin.data(), w, h, pout.data(), c, mode);
                EXPECT_EQ(pout, dlref::pad(ref.data(), ow, oh, c, 0))
                    << w << "x" << h << " typical mode " << mode;
            }
            // The ceil pooling of padded stacks meets the zero border.
            const auto refZero = dlref::pool(in.data(), w, h, c, true, true);
            const int ow = (w + 1) / 2, oh = (h + 1) / 2;
            auto pin = dlref::pad(in.data(), w, h, c);
            auto pout = dlref::pad(std::vector<int32_t>(refZero.size(), 0).data(), ow, oh, c, 0);
            // Unlike the flexible variant, this call takes no mode and is checked only against the
            // ceil reference in which partial windows also see the zero border.
            dl_max_pool_typical(pin.data(), w, h, c, pout.data());
            EXPECT_EQ(pout, dlref::pad(refZero.data(), ow, oh, c, 0))
                << w << "x" << h << " dl_max_pool_typical";

            auto scratch = in;
            const auto refCeil = dlref::pool(in.data(), w, h, c, true);
            std::vector<int32_t> out(refCeil.size(), kSentinel);
            // Without a mode argument this layer must match ceil pooling exactly; the buffer has
            // no spare slot.
            _dl_max_pools(scratch.data(), w, h, out.data(), c);
            EXPECT_EQ(out, refCeil);
        }
    }
    // Only even square sides are used, where floor and ceil give the same result; dl_max_pools
    // takes a single side length, and dl_max_pool handles one channel.
    for (int n = 2; n <= 8; n += 2) {
        const auto in = rnd.activations(static_cast<size_t>(n) * n * 2, true);
        auto scratch = in;
        std::vector<int32_t> out(static_cast<size_t>(n / 2) * (n / 2) * 2, kSentinel);
        dl_max_pools(scratch.data(), n, out.data(), 2);
        EXPECT_EQ(out, dlref::pool(in.data(), n, n, 2, false));
        scratch = in;
        std::vector<int32_t> one(static_cast<size_t>(n / 2) * (n / 2), kSentinel);
        dl_max_pool(scratch.data(), n, one.data());
        EXPECT_EQ(one, dlref::pool(in.data(), n, n, 1, false));
    }
}

TEST(DeepLearningPool, PaddedFloorOfNineByNineKeepsZeroBorders)
{
    dlref::Rand rnd(9);
    const auto in = rnd.activations(81, false);
    auto pin = dlref::pad(in.data(), 9, 9, 1);
    // Floor pooling of 9x9 gives a 4x4 interior, and the padded output is 6x6 = 36 cells; the zero
    // fill supplies the border, so any write there would show as a non-zero value.
    std::vector<int32_t> out(36 + 4, 0);
    out[36] = kSentinel;
    _dl_max_pools_flexible_typical(pin.data(), 9, 9, out.data(), 1, 0);
    const auto ref = dlref::pool(in.data(), 9, 9, 1, false);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 6; ++x) {
            const int32_t v = out[static_cast<size_t>(y * 6 + x)];
            if (y == 0 || x == 0 || y == 5 || x == 5) {
                EXPECT_EQ(v, 0) << y << "," << x;
            } else {
                // Interior cell (y, x) of the padded output maps to cell (y-1, x-1) of the
                // unpadded 4x4 reference.
                EXPECT_EQ(v, ref[static_cast<size_t>((y - 1) * 4 + x - 1)]);
            }
        }
    }
    EXPECT_EQ(out[36], kSentinel);
}

TEST(DeepLearningFullConnect, RoundingGoldens)
{
    // One input of 1: the product is the weight.
    struct Case {
        // With a single input of 1 the table holds one weight followed by one bias.
        int32_t weight, bias, out;
    } cases[] = {{-128, 0, 0}, {-129, 0, -1}, {-256, 0, -1}, {0, -1, -1},
                 {0, 255, 0},  {0, 256, 1},   {65536, 0, 1}};
    for (const auto &cs : cases) {
        const int32_t table[2] = {cs.weight, cs.bias};
        const int32_t one = 1;
        int32_t out = kSentinel;
        // The return value counts table entries consumed: n_out * (n_in + 1) = 1 * 2.
        EXPECT_EQ(dl_rn_full_connect(&one, 1, &out, table, 1), 2);
        EXPECT_EQ(out, cs.out) << cs.weight << " " << cs.bias;
        out = kSentinel;
        EXPECT_EQ(dl_rn_full_connect_32bit(&one, 1, &out, table, 1), 2);
        EXPECT_EQ(out, cs.out);
    }
}

TEST(DeepLearningFullConnect, BinaryLayerGivesOneForZero)
{
    const int32_t in[2] = {3, 5};
    const int32_t table[] = {5, -3, -2, 1, 0, 0}; // rows {5,-3}, {-2,1}; biases 0
    uint8_t out[2] = {9, 9};
    // The return value is again the table length, 2 * (2 + 1) = 6; a sum of exactly zero binarizes
    // to 1 and a negative sum to 0.
    EXPECT_EQ(dl_rn_full_connect_binarize(in, 2, out, table, 2), 6);
    EXPECT_EQ(out[0], 1);                           // 15 - 15 = 0
    EXPECT_EQ(out[1], 0);                           // -6 + 5 = -1
    const int32_t biased[] = {5, -3, -2, 1, -1, 1}; // biases shifted: -256 and 256
    EXPECT_EQ(dl_rn_full_connect_binarize(in, 2, out, biased, 2), 6);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
}

TEST(DeepLearningFullConnect, AllLayersEqualTheNaiveReference)
{
    dlref::Rand rnd(64);
    // n_in = 0 is included, where each output depends on its bias alone.
    for (int n_in = 0; n_in <= 40; n_in += 5) {
        for (int n_out = 1; n_out <= 5; ++n_out) {
            for (bool wide : {true, false}) {
                const auto table = rnd.table(static_cast<size_t>(n_out) * (n_in + 1), wide);
                const auto in = rnd.activations(static_cast<size_t>(n_in), wide);
                // Entries consumed per call; for example n_in = 5 and n_out = 3 give 18.
                const int32_t len = n_out * (n_in + 1);
                // One spare slot after the n_out outputs catches an overrun.
                std::vector<int32_t> out(static_cast<size_t>(n_out) + 1, kSentinel);
                EXPECT_EQ(dl_rn_full_connect(in.data(), n_in, out.data(), table.data(), n_out), len);
                EXPECT_EQ(std::vector<int32_t>(out.begin(), out.end() - 1),
                          dlref::fcNaive(in.data(), n_in, table.data(), n_out));
                EXPECT_EQ(out.back(), kSentinel);
                // The rounding bound is only checked for the narrow value range; for n_in = 40 it
                // allows an error of 1 + 40/512, about 1.08.
                if (!wide) {
                    const auto real = dlref::fcReal(in.data(), n_in, table.data(), n_out);
                    for (int o = 0; o < n_out; ++o) {
                        // Each product rounds by at most half of 1/256 of a step,
                        // the final shift floors.
                        EXPECT_LE(std::fabs(out[static_cast<size_t>(o)] - real[static_cast<size_t>(o)]),
                                  1.0 + n_in / 512.0);
                    }
                }
                EXPECT_EQ(dl_rn_full_connect_32bit(in.data(), n_in, out.data(), table.data(), n_out), len);
                EXPECT_EQ(std::vector<int32_t>(out.begin(), out.end() - 1),
                          dlref::fc32Naive(in.data(), n_in, table.data(), n_out));
                // The int8 variant is compared with a plain reference, separate from the rounding
                // and 32-bit references.
                EXPECT_EQ(dl_rn_full_connect_int8(in.data(), n_in, out.data(), table.data(), n_out), len);
                EXPECT_EQ(std::vector<int32_t>(out.begin(), out.end() - 1),
                          dlref::fcPlainNaive(in.data(), n_in, table.data(), n_out));
                std::vector<uint8_t> bits(static_cast<size_t>(n_out) + 1, 9);
                EXPECT_EQ(dl_rn_full_connect_binarize(in.data(), n_in, bits.data(), table.data(), n_out),
                          len);
                EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.end() - 1),
                          dlref::fcBinaryNaive(in.data(), n_in, table.data(), n_out));
                EXPECT_EQ(bits.back(), 9);

                // Input-major weights with the biases after them.
                out.assign(out.size(), kSentinel);
                // dl_full_connect expects n_in * n_out input-major weights followed by a separate
                // bias pointer; the same table fits because its n_out * (n_in + 1) entries leave
                // exactly n_out values after the weights.
                dl_full_connect(in.data(), n_in, out.data(), table.data(), n_out,
                                table.data() + n_in * n_out);
                EXPECT_EQ(std::vector<int32_t>(out.begin(), out.end() - 1),
                          dlref::fcInputMajorNaive(in.data(), n_in, table.data(), n_out,
                                                   table.data() + n_in * n_out));
                EXPECT_EQ(out.back(), kSentinel);
            }
        }
    }
}

TEST(DeepLearningFullConnect, InputMajorWeights)
{
    const int32_t in[2] = {256, 512};                 // 1.0 and 2.0
    const int32_t weights[6] = {65536, 0,     131072, // input 0 -> outputs 0, 1, 2
                                0,     65536, 65536}; // input 1
    const int32_t biases[3] = {0, 0, 65536};
    int32_t out[3];
    // Here 256 is one unit for inputs and outputs, and 65536 is one unit for weights and biases:
    // output 2 is 1.0*2.0 + 2.0*1.0 + 1.0 = 5.0, or 1280.
    dl_full_connect(in, 2, out, weights, 3, biases);
    EXPECT_EQ(out[0], 256);
    EXPECT_EQ(out[1], 512);
    EXPECT_EQ(out[2], 256 * 2 + 512 + 256);
}

TEST(DeepLearningReshape, FlattenOrdersPixelMajor)
{
    const int32_t in[6] = {0, 1, 10, 11, 20, 21}; // 3 channels of 2 x 1: value 10k + x
    int32_t out[6];
    // Channel-planar input becomes pixel-major: all three channels of pixel 0, then all three of
    // pixel 1.
    flatten(in, 2, 1, out, 3);
    EXPECT_EQ(std::vector<int32_t>(out, out + 6), (std::vector<int32_t>{0, 10, 20, 1, 11, 21}));

    dlref::Rand rnd(4);
    const auto stack = rnd.activations(5 * 3 * 4, true);
    // The border is filled with kSentinel, so any border cell read by flatten_typical would show
    // up in the result.
    const auto padded = dlref::pad(stack.data(), 5, 3, 4, kSentinel);
    std::vector<int32_t> flat(60);
    flatten_typical(padded.data(), 5, 3, flat.data(), 4);
    EXPECT_EQ(flat, dlref::flatten(stack.data(), 5, 3, 4));
    // The type2 variant keeps channel-planar order and only strips the padding, so it must
    // reproduce the unpadded stack.
    flatten_typical_type2(padded.data(), 5, 3, flat.data(), 4);
    EXPECT_EQ(flat, stack);
}

TEST(DeepLearningReshape, UpSampling)
{
    const int32_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}; // 2 channels of 2 x 2
    std::vector<int32_t> out(2 * 6 * 4 + 1, kSentinel);
    // Each input pixel becomes a block 3 wide and 2 tall, so each 2x2 channel grows to 6x4 = 24
    // values, and output (X, Y) copies input (X/3, Y/2).
    up_sampling(in, 2, 2, out.data(), 3, 2, 2);
    for (int k = 0; k < 2; ++k) {
        for (int Y = 0; Y < 4; ++Y) {
            for (int X = 0; X < 6; ++X) {
                EXPECT_EQ(out[static_cast<size_t>(k * 24 + Y * 6 + X)], in[k * 4 + (Y / 2) * 2 + X / 3]);
            }
        }
    }
    // The two 24-value output channels end at 48; that slot must keep its marker.
    EXPECT_EQ(out[48], kSentinel);
}

TEST(DeepLearningReshape, SubpixelUsesWholeGroupsOfFour)
{
    const int w = 2, h = 1;
    // Only whole groups of four channels are used: 6 gives one group and leaves two channels
    // unused, 11 gives two groups and leaves three unused.
    for (int c : {4, 6, 8, 11}) {
        const int g = c / 4;
        const auto in = iota(static_cast<size_t>(c) * w * h, 0);
        std::vector<int32_t> out(static_cast<size_t>(g) * 4 * w * h + 4, kSentinel);
        subpixel(in.data(), w, h, out.data(), c);
        for (int k = 0; k < g; ++k) {
            for (int Y = 0; Y < 2 * h; ++Y) {
                for (int X = 0; X < 2 * w; ++X) {
                    // q picks one of the four sub-positions of a 2x2 output block, and the source
                    // channel is q*g + k; for example, with g = 2, the bottom-left cell (q = 2) of
                    // output channel 1 comes from input channel 5.
                    const int q = (Y % 2) * 2 + X % 2;
                    EXPECT_EQ(out[static_cast<size_t>(k * 4 * w * h + Y * 2 * w + X)],
                              in[static_cast<size_t>((q * g + k) * w * h + (Y / 2) * w + X / 2)])
                        << c;
                }
            }
        }
        // Nothing may be written past the g*4 output channels.
        for (size_t i = static_cast<size_t>(g) * 4 * w * h; i < out.size(); ++i) {
            EXPECT_EQ(out[i], kSentinel) << c;
        }
    }
    std::vector<int32_t> none(4, kSentinel);
    const auto three = iota(6);
    // Three channels make no whole group, so no output is written.
    subpixel(three.data(), 2, 1, none.data(), 3);
    EXPECT_EQ(none, std::vector<int32_t>(4, kSentinel));
}

TEST(DeepLearningReshape, MergeAppendsChannels)
{
    std::vector<int32_t> buf(12, kSentinel);
    const auto src = iota(8);
    // With one existing channel of 2x2, the two new channels are copied starting 4 values into
    // buf, and that position is returned.
    int32_t *at = merge_layer(buf.data(), src.data(), 2, 2, 1, 2);
    EXPECT_EQ(at, buf.data() + 4);
    EXPECT_EQ(std::vector<int32_t>(buf.begin() + 4, buf.end()), src);
    EXPECT_EQ(buf[3], kSentinel);

    std::vector<int32_t> untouched(12, kSentinel);
    // With two existing channels and none to add, the call returns buf + 8 and writes nothing.
    EXPECT_EQ(merge_layer(untouched.data(), src.data(), 2, 2, 2, 0), untouched.data() + 8);
    EXPECT_EQ(untouched, std::vector<int32_t>(12, kSentinel));
}

} // namespace
