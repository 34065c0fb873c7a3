// Every block-quality, finger, border and image-to-image network against a
// composition of the engine's naive references on seeded random tables; the
// tables have exactly the layout's length, so a network that read past it
// would be caught by the sanitizer build.
#include "ml_model.h"
#include "NetRefCompose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
using netref::addWrap;
using netref::relu;
using netref::V;

// t is a cursor into the table. Each layer call reads that layer's entries and moves t past them,
// so after a whole network t must equal the table's end.
struct Ref {
    const int32_t *t;
    V run(const dlref::Conv &c, const V &in) { return netref::conv(t, c, in); }
    V same(const V &in, int w, int h, int nin, int nout, int s = 1)
    {
        // A 3 x 3 convolution that keeps the plane size, with stride s.
        return run(dlref::same3x3(w, h, nin, nout, s), in);
    }
    V valid(const V &in, int w, int h, int nin, int nout)
    {
        // A 3 x 3 convolution with no padding, which shrinks each side by 2, for example 16 x 16
        // to 14 x 14.
        return run(dlref::flexible(w, h, nin, nout, 1, 0), in);
    }
    V five(const V &in, int w, int h, int nin, int nout)
    {
        return run(dlref::kernel5(w, h, nin, nout, 1), in);
    }
    V fc(const V &in, int nout) { return netref::fc(t, in, nout); }
};

// Percent softmax from its rule with exponentials computed here.
V softmax(const V &o)
{
    const int32_t m = *std::max_element(o.begin(), o.end());
    std::vector<int64_t> e(o.size());
    int64_t sum = 0;
    for (size_t k = 0; k < o.size(); ++k) {
        const int64_t t = int64_t{o[k]} - m + 4095;
        if (t >= 0) {
            const int64_t r = std::llround(1024.0L * std::exp((long double)(t & 255) / 256.0L));
            const int64_t i = std::llround(65536.0L * std::exp((long double)(t >> 8)));
            e[k] = (r * i + (int64_t{1} << 25)) >> 26;
        }
        sum += e[k];
    }
    V p(o.size());
    for (size_t k = 0; k < o.size(); ++k) {
        p[k] = int32_t(100 * e[k] / sum);
    }
    return p;
}

int threeClass(const V &o)
{
    // Class 2 wins only when it is strictly above both others. Otherwise class 1 wins if it beats
    // class 0, and ties go to 0.
    if (o[2] > std::max(o[0], o[1])) {
        return 2;
    }
    return o[0] < o[1] ? 1 : 0;
}

V randomTable(uint32_t seed, size_t n, int32_t range)
{
    dlref::Rand r(seed);
    V t(n);
    for (int32_t &v : t) {
        // Entries are drawn from [-range, range - 1], and the table has exactly the layout's
        // length.
        v = r.range(-range, range - 1);
    }
    return t;
}

V grey(uint32_t seed, size_t n)
{
    dlref::Rand r(seed);
    V v(n);
    for (int32_t &x : v) {
        x = r.range(0, 255);
    }
    return v;
}

V padded(const V &plane, int w, int h)
{
    // Adds a border of width 1 around the plane, for the networks that expect a padded input.
    return dlref::pad(plane.data(), w, h, 1);
}

constexpr uint32_t kSeeds[] = {1, 2, 3, 4, 5, 6};
// Weight magnitudes of 2^11, 2^14 and 2^17, which exercise small and large accumulations.
constexpr int32_t kRanges[] = {1 << 11, 1 << 14, 1 << 17};
} // namespace

TEST(MlNetworks, BlockQuality16AndPaddedNetsMatchReferences)
{
    for (uint32_t seed : kSeeds) {
        for (int32_t range : kRanges) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " range " << range);
            const V blk = grey(seed, 256);
            {
                const V t = randomTable(seed, ML_LEN_QTY_16, range);
                Ref r{t.data()};
                // The reference runs two convolution and pooling stages (16 to 8 to 4), a ReLU
                // layer of 32, then three outputs.
                V x = r.same(blk, 16, 16, 1, 4);
                x = dlref::pool(x.data(), 16, 16, 4, false);
                x = r.same(x, 8, 8, 4, 8);
                x = dlref::pool(x.data(), 8, 8, 8, false);
                V h = relu(r.fc(dlref::flatten(x.data(), 4, 4, 8), 32));
                const V o = r.fc(h, 3);
                EXPECT_EQ(r.t, t.data() + t.size());
                EXPECT_EQ(ml_vgg_inference_qty_16(blk.data(), 16, 16, t.data()), threeClass(o));
            }
            for (int variant = 0; variant < 2; ++variant) {
                const bool za = variant == 0;
                const V t = randomTable(seed + 10, za ? ML_LEN_QTY_ZA616 : ML_LEN_QTY_RI528_8CH, range);
                Ref r{t.data()};
                const int c1 = za ? 4 : 8;
                V x = r.same(blk, 16, 16, 1, c1);
                x = dlref::pool(x.data(), 16, 16, c1, true);
                if (za) {
                    x = r.same(x, 8, 8, 4, 8);
                }
                // ZA616 has a second convolution, while RI528_8CH reaches 8 channels in one layer.
                // Both flatten 8 x 8 x 8 values into four logits.
                const V want = softmax(r.fc(dlref::flatten(x.data(), 8, 8, 8), 4));
                EXPECT_EQ(r.t, t.data() + t.size());
                V scratch(ML_QTY16_SCRATCH_BYTES / 4, 7); // the network clears it
                V p(4, -1);
                const V in = padded(blk, 16, 16);
                const int32_t rc =
                    za ? MLqty_predict_ZA616_16(in.data(), 16, 16, scratch.data(), t.data(), p.data())
                       : MLqty_predict_RI528_16(in.data(), 16, 16, scratch.data(), t.data(), p.data());
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(p, want);
            }
            {
                const V b32 = grey(seed + 20, 1024);
                const V t = randomTable(seed + 20, ML_LEN_QTY_32, range);
                Ref r{t.data()};
                V x = r.same(b32, 32, 32, 1, 4);
                x = dlref::pool(x.data(), 32, 32, 4, true);
                const V f = dlref::flatten(x.data(), 16, 16, 4);
                // Both fully connected layers read the same features, and b's entries follow a's
                // in the table.
                const V a = r.fc(f, 2), b = r.fc(f, 3);
                EXPECT_EQ(r.t, t.data() + t.size());
                // a decides class 0 first. Otherwise b picks among classes 1 to 3 by the
                // threeClass rule, shifted up by one.
                const int want = a[0] > a[1] ? 0 : (b[2] > std::max(b[0], b[1]) ? 3 : (b[0] < b[1] ? 2 : 1));
                V scratch(ML_QTY32_SCRATCH_BYTES / 4, 9);
                const V in = padded(b32, 32, 32);
                EXPECT_EQ(MLqty_predict_ET713_32(in.data(), 32, 32, scratch.data(), t.data()), want);
            }
        }
    }
}

TEST(MlNetworks, SmallVggAndResidualMatchReferences)
{
    for (uint32_t seed : kSeeds) {
        for (int32_t range : kRanges) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " range " << range);
            const V blk = grey(seed + 30, 256);
            for (int outputs : {2, 3}) {
                const V t =
                    randomTable(seed + 30, outputs == 3 ? ML_LEN_SMALL_VGG3 : ML_LEN_SMALL_VGG2, range);
                Ref r{t.data()};
                // Four unpadded convolutions and two pools take the block down 16, 14, 12, 6, 4, 2
                // and finally to 1 x 1 x 4.
                V x = r.valid(blk, 16, 16, 1, 2);
                x = r.valid(x, 14, 14, 2, 2);
                x = dlref::pool(x.data(), 12, 12, 2, false);
                x = r.valid(x, 6, 6, 2, 4);
                x = r.valid(x, 4, 4, 4, 4);
                x = dlref::pool(x.data(), 2, 2, 4, false);
                // The weights come first, 4 per output, then one bias per output, so the table
                // ends after 5 * outputs entries.
                const V o = dlref::fcInputMajorNaive(x.data(), 4, r.t, outputs, r.t + 4 * outputs);
                EXPECT_EQ(r.t + 5 * outputs, t.data() + t.size());
                if (outputs == 3) {
                    V got(3);
                    EXPECT_EQ(ml_vgg_inference_qty(blk.data(), t.data(), got.data()), 0);
                    EXPECT_EQ(got, o);
                    EXPECT_EQ(ml_vgg_is_finger_block_three_type(blk.data(), t.data()), threeClass(o));
                } else {
                    for (int32_t bias : {0, 100, -100}) {
                        // The network answers 1 when o1 < o0 + bias. The comparison is made in 64
                        // bits, so a large bias cannot overflow.
                        EXPECT_EQ(MLvgg_is_finger_block(blk.data(), bias, t.data()),
                                  int64_t{o[1]} < int64_t{o[0]} + bias ? 1 : 0);
                    }
                }
            }
            // Residual: the input rescaled to 2v - 255 in place, then the net.
            V b32 = grey(seed + 40, 1024);
            V scaled(b32.size());
            std::transform(b32.begin(), b32.end(), scaled.begin(), [](int32_t v) { return 2 * v - 255; });
            const V t = randomTable(seed + 40, ML_LEN_RN_FINGER, range);
            Ref r{t.data()};
            const V o1 = r.same(scaled, 32, 32, 1, 4, 2);
            // Only the first 256 values of o1 go on, as an 8 x 8 x 4 input.
            const V o2 = r.same(V(o1.begin(), o1.begin() + 256), 8, 8, 4, 8, 2);
            // o3 and o5 add a convolution's output to its input through addWrap.
            const V o3 = addWrap(r.same(o2, 4, 4, 8, 8), o2);
            const V o4 = r.same(o3, 4, 4, 8, 16, 2);
            const V o5 = addWrap(r.same(o4, 2, 2, 16, 16), o4);
            const V o6 = r.same(o5, 2, 2, 16, 32, 2);
            const V o = r.fc(relu(r.fc(o6, 128)), 2);
            EXPECT_EQ(r.t, t.data() + t.size());
            for (int32_t bias : {0, 50}) {
                // The network rescales its input in place, so each call gets a fresh copy, and the
                // copy must afterwards equal the rescaled block.
                V in = b32;
                EXPECT_EQ(ML_rn_is_finger_block(in.data(), bias, t.data()),
                          int64_t{o[0]} < int64_t{o[1]} + bias ? 1 : 0);
                EXPECT_EQ(in, scaled);
            }
        }
    }
}

namespace
{
// The border networks in compact form: lines x A in, the new lines out.
V edgeReference(int n, bool v1, const V &lines, int A, const int32_t *t, const int32_t **end)
{
    Ref r{t};
    V x;
    int outW = 0;
    if (n == 5) {
        // Each unpadded layer removes two columns and two lines. Five lines of width A end as one
        // line of A - 4, seven as three of A - 4, and eleven as five of A - 6.
        x = r.same(lines, A, 5, 1, 16);
        x = r.valid(x, A, 5, 16, 32);
        x = r.valid(x, A - 2, 3, 32, 1);
        outW = A - 4;
    } else if (n == 7) {
        x = r.same(lines, A, 7, 1, 4);
        x = r.valid(x, A, 7, 4, 8);
        x = r.same(x, A - 2, 5, 8, 12);
        x = r.valid(x, A - 2, 5, 12, 16);
        x = r.same(x, A - 4, 3, 16, 1);
        outW = A - 4;
    } else if (!v1) {
        x = r.same(lines, A, 11, 1, 4);
        x = r.valid(x, A, 11, 4, 8);
        x = r.same(x, A - 2, 9, 8, 12);
        x = r.valid(x, A - 2, 9, 12, 16);
        x = r.same(x, A - 4, 7, 16, 12);
        x = r.valid(x, A - 4, 7, 12, 8);
        x = r.same(x, A - 6, 5, 8, 1);
        outW = A - 6;
    } else {
        x = r.same(lines, A, 11, 1, 4);
        x = r.valid(x, A, 11, 4, 8);
        x = r.valid(x, A - 2, 9, 8, 12);
        x = r.valid(x, A - 4, 7, 12, 16);
        x = r.same(x, A - 6, 5, 16, 1);
        outW = A - 6;
    }
    *end = r.t;
    (void)outW;
    for (int32_t &v : x) {
        // Outputs are capped at 255 from above.
        v = std::min(v, 255);
    }
    return x;
}
} // namespace

TEST(MlNetworks, BorderNetsMatchReferences)
{
    struct Case {
        int n;
        bool v1;
        int32_t len;
        int margin, outLines;
    };
    const Case cases[] = {{5, false, ML_LEN_EDGE, 2, 1},
                          {7, false, ML_LEN_EDGE_7TO3, 2, 3},
                          {11, false, ML_LEN_EDGE_11TO5, 3, 5},
                          {11, true, ML_LEN_EDGE_11TO5_V1, 3, 5}};
    for (const Case &c : cases) {
        for (uint32_t seed : kSeeds) {
            for (int32_t range : kRanges) {
                SCOPED_TRACE(testing::Message()
                             << "lines " << c.n << (c.v1 ? " v1" : "") << " seed " << seed);
                const int A = 23 + int(seed);
                const V t = randomTable(seed + 50, size_t(c.len), range);
                // The plane holds the n source lines, then the lines the network writes, then 16
                // spare lines of slack.
                V plane(size_t(c.n + c.outLines) * A + 16 * A, 0);
                const V lines = grey(seed + 60, size_t(c.n) * A);
                std::copy(lines.begin(), lines.end(), plane.begin());
                const int32_t *end = nullptr;
                const V want = edgeReference(c.n, c.v1, lines, A, t.data(), &end);
                EXPECT_EQ(end, t.data() + t.size());
                V scratch(size_t(ml_edge_scratch_words(c.n, A)), 5);
                int32_t rc = 0;
                if (c.n == 5) {
                    rc = ml_vgg_generate_edge(plane.data(), A, 5, t.data(), scratch.data());
                } else if (c.n == 7) {
                    rc = ml_vgg_generate_edge_7to3(plane.data(), A, 7, t.data(), scratch.data());
                } else if (!c.v1) {
                    rc = ml_vgg_generate_edge_11to5(plane.data(), A, 11, t.data(), scratch.data());
                } else {
                    rc = ml_vgg_generate_edge_11to5_v1(plane.data(), A, 11, t.data(), scratch.data());
                }
                ASSERT_EQ(rc, 0);
                const int outW = A - 2 * c.margin;
                for (int j = 0; j < c.outLines; ++j) {
                    for (int x = 0; x < outW; ++x) {
                        // New line j goes to row n + j, starting margin columns in: 2 for an
                        // output of width A - 4, and 3 for A - 6.
                        ASSERT_EQ(plane[size_t(c.n + j) * A + c.margin + x], want[size_t(j) * outW + x])
                            << "line " << j << " position " << x;
                    }
                }
            }
        }
    }
}

TEST(MlNetworks, EdgeTwoMatchesReference)
{
    for (uint32_t seed : kSeeds) {
        const V t = randomTable(seed + 70, ML_LEN_EDGE_2, 1 << 13);
        V plane(124 * 6, 0);
        const V lines = grey(seed + 70, 124 * 5);
        std::copy(lines.begin(), lines.end(), plane.begin());
        Ref r{t.data()};
        V x = r.same(lines, 124, 5, 1, 16);
        x = r.valid(x, 124, 5, 16, 32);
        for (int row = 2; row <= 4; ++row) {
            // Source rows 2 to 4, cropped to columns 1 to 122, are appended as a 33rd channel
            // beside the 32-channel result.
            x.insert(x.end(), lines.begin() + row * 124 + 1, lines.begin() + row * 124 + 123);
        }
        x = r.valid(x, 122, 3, 33, 64);
        // Source row 4, cropped to columns 2 to 121, becomes the 65th channel of the final layer.
        x.insert(x.end(), lines.begin() + 4 * 124 + 2, lines.begin() + 4 * 124 + 122);
        // Exactly 65 weights and one bias must remain in the table.
        ASSERT_EQ(r.t + 66, t.data() + t.size());
        ASSERT_EQ(ml_vgg_generate_edge_2(plane.data(), 124, 5, t.data()), 0);
        for (int p = 0; p < 120; ++p) {
            // The final layer is done by hand: the bias times 256 plus the weighted sum, in 128
            // bits. Its low 32 bits go through reluRound and are capped at 255, and the result is
            // written at row 5 from column 2.
            dlref::I128 a = dlref::I128{r.t[65]} * 256;
            for (int c = 0; c < 65; ++c) {
                a += dlref::I128{r.t[c]} * x[size_t(c) * 120 + p];
            }
            const int32_t want = std::min(dlref::reluRound(dlref::low32(a)), 255);
            ASSERT_EQ(plane[5 * 124 + 2 + p], want) << "position " << p;
        }
    }
}

TEST(MlNetworks, ImageToImageMatchesReference)
{
    for (uint32_t seed : kSeeds) {
        const int w = 9 + int(seed), h = 7 + int(seed) % 3;
        const V img = grey(seed + 80, size_t(w) * h);
        const V t = randomTable(seed + 80, ML_LEN_IMAGE_5X5, 1 << 14);
        Ref r{t.data()};
        // Three 5 x 5 convolutions keep the image size while going from 1 to 4 to 8 to 1 channels,
        // and the output must match the reference exactly.
        V x = r.five(img, w, h, 1, 4);
        x = r.five(x, w, h, 4, 8);
        x = r.five(x, w, h, 8, 1);
        EXPECT_EQ(r.t, t.data() + t.size());
        V out(size_t(w) * h, -1);
        ASSERT_EQ(ml_predict_SuperResolution(img.data(), w, h, out.data(), t.data()), 0);
        EXPECT_EQ(out, x);
    }
}
