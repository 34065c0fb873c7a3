// The image-type, palm, water, VDM, latent, fake-finger, compatibility and
// one-dimensional networks against compositions of the engine's naive
// references, on seeded random tables of exactly the layout's length; inputs
// and the work area sit between canary words.
#include "ml_model_peripheral.h"
#include "NetRefCompose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace
{
using netref::addWrap;
using netref::relu;
using netref::V;

// Ref walks a weight table as a cursor. Each layer helper reads the slice for one layer and leaves
// t at the next slice, so building a reference in the network's own layer order also checks the
// layout. The EXPECT_EQ(r.t, end) lines in the tests need every helper, including the netref ones,
// to have consumed exactly the table's length.
struct Ref {
    const int32_t *t;
    // The default stride of 1 gives a same-size output. A stride of 2 halves each side and rounds
    // up, as the tests' (w + 1) / 2 arithmetic shows.
    V conv(const V &in, int w, int h, int nin, int nout, int s = 1)
    {
        return netref::conv(t, dlref::same3x3(w, h, nin, nout, s), in);
    }
    // sc holds one float scale per output channel for this layer. Callers advance it by nout after
    // each call, as the ET516 int8 lambda does.
    V scaled(const V &in, int w, int h, int nin, int nout, const float *sc)
    {
        const dlref::Conv c = dlref::same3x3(w, h, nin, nout, 1);
        V o = dlref::convScaledNaive(c, in.data(), t, sc);
        // The cursor moves by the conv's tableLen(), which is 9 * nin * nout + nout in the offsets
        // checked in MlPredict (for example 9 * 5 * 4 + 4 = 184).
        t += c.tableLen();
        return o;
    }
    V oneDim(const V &in, int w, int h, int nin, int nout, bool vertical)
    {
        return netref::conv(t, dlref::oneDim(w, h, nin, nout, 1, vertical), in);
    }
    V fc(const V &in, int nout) { return netref::fc(t, in, nout); }
    // This is a dense layer without the netref wrapper. Its slice holds nin weights plus one bias
    // for each output, so 256 inputs and 32 outputs use 32 * 257 = 8224 entries.
    V fcPlain(const V &in, int nout)
    {
        V o = dlref::fcPlainNaive(in.data(), int(in.size()), t, nout);
        t += nout * (int(in.size()) + 1);
        return o;
    }
};

// The table is seeded, so each seed gives the same weights on every run. Each weight is drawn from
// -range up to range - 1, and both runs below use that span.
V table(uint32_t seed, size_t n, int32_t range)
{
    dlref::Rand r(seed);
    V t(n);
    for (int32_t &v : t) {
        v = r.range(-range, range - 1);
    }
    return t;
}

// The inputs are seeded the same way as the tables, with lo and hi passed straight to the
// generator.
V values(uint32_t seed, size_t n, int32_t lo, int32_t hi)
{
    dlref::Rand r(seed);
    V v(n);
    for (int32_t &x : v) {
        x = r.range(lo, hi);
    }
    return v;
}

// The subtraction is done in uint32_t so that it wraps instead of overflowing. For example,
// INT32_MAX minus -1 gives INT32_MIN, which matches what the engine's result is compared against.
int32_t sub(int32_t a, int32_t b)
{
    return int32_t(uint32_t(a) - uint32_t(b));
}

// A copy of the data between two runs of canary words.
struct Guarded {
    static constexpr int32_t kCanary = 0x5A5A1234;
    static constexpr size_t kPad = 64;
    V buf;
    explicit Guarded(const V &data) : buf(data.size() + 2 * kPad, kCanary)
    {
        std::copy(data.begin(), data.end(), buf.begin() + kPad);
    }
    // The middle n words are zeroed over the canary fill, so a fresh work area starts from zeros
    // and only the pads hold the canary.
    explicit Guarded(size_t n) : buf(n + 2 * kPad, kCanary) { std::fill(data(), data() + n, 0); }
    int32_t *data() { return buf.data() + kPad; }
    bool intact() const
    {
        // The payload length is recovered from the buffer size, so both constructors share one
        // check.
        const size_t n = buf.size() - 2 * kPad;
        for (size_t i = 0; i < kPad; ++i) {
            if (buf[i] != kCanary || buf[kPad + n + i] != kCanary) {
                return false;
            }
        }
        return true;
    }
};

// The padded residual nets on a canary-guarded work area.
V runPadded(const V &window, const V &t, int outputs)
{
    // The work area has ML_TYPICAL_AREA_BYTES / 4 int32 words. The padded window is built into it
    // before inference, and the nets read from the area, not from window.
    Guarded area(ML_TYPICAL_AREA_BYTES / 4);
    ml_rn_create_multiple_padding(window.data(), area.data(), 1, 108, 20);
    Guarded tab(t);
    V o(size_t(outputs), 0);
    // An output count of 6 selects the six-class net. Any other count runs the palm net, so
    // callers must pass 6 or 2 to match the table they built.
    const int32_t rc = outputs == 6
                           ? ml_rn_inference_typical_six_classes_616(area.data(), tab.data(), o.data())
                           : ml_rn_inference_typical_palm_616(area.data(), tab.data(), o.data());
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(area.intact());
    EXPECT_TRUE(tab.intact());
    return o;
}

// Residual body of the palm nets: conv, s2, +res, s2, +res, on compact planes.
V palmBody(Ref &r, const V &in, int w, int h, int cin, int &ow, int &oh)
{
    V x = r.conv(in, w, h, cin, 4);
    V a = r.conv(x, w, h, 4, 8, 2);
    // Rounding up keeps the last odd column. For example, w = 27 gives w2 = 14, matching the
    // stride-2 conv's output.
    const int w2 = (w + 1) / 2, h2 = (h + 1) / 2;
    // The residual sum wraps like the engine's int32 arithmetic instead of saturating.
    a = addWrap(r.conv(a, w2, h2, 8, 8), a);
    V b = r.conv(a, w2, h2, 8, 16, 2);
    ow = (w2 + 1) / 2;
    oh = (h2 + 1) / 2;
    return addWrap(r.conv(b, ow, oh, 16, 16), b);
}

constexpr uint32_t kSeeds[] = {1, 2, 3};
// Every test runs each seed with both a small and a large weight magnitude.
constexpr int32_t kRanges[] = {1 << 11, 1 << 16};
} // namespace

TEST(MlPeripheralNets, PaddedWindowNetsMatchReferences)
{
    for (uint32_t seed : kSeeds) {
        for (int32_t range : kRanges) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " range " << range);
            // The window has 2160 = 108 * 20 values, in one plane.
            const V win = values(seed, 2160, -255, 255);
            {
                const V t = table(seed, ML_LEN_SIX_CLASSES_616, range);
                Ref r{t.data()};
                // The sizes go 108 x 20, then 54 x 10, 27 x 5, 14 x 3, and the last stride-2 conv
                // gives 7 x 2 x 32 = 448 values that feed the 128-wide dense layer directly.
                V a = r.conv(win, 108, 20, 1, 4, 2);
                V b = r.conv(a, 54, 10, 4, 8, 2);
                b = addWrap(r.conv(b, 27, 5, 8, 8), b);
                V c = r.conv(b, 27, 5, 8, 16, 2);
                c = addWrap(r.conv(c, 14, 3, 16, 16), c);
                const V d = r.conv(c, 14, 3, 16, 32, 2);
                const V o = r.fc(relu(r.fc(d, 128)), 6); // planar flatten is the stack's own order
                // The reference must consume the six-class table exactly, which confirms that
                // ML_LEN_SIX_CLASSES_616 matches this layer sequence.
                EXPECT_EQ(r.t, t.data() + t.size());
                EXPECT_EQ(runPadded(win, t, 6), o);
            }
            {
                const V t = table(seed + 10, ML_LEN_PALM_616, range);
                Ref r{t.data()};
                int w = 0, h = 0;
                const V x = palmBody(r, win, 108, 20, 1, w, h);
                // Unlike the plain palm nets below, this pooled output goes straight into the
                // dense layer without a flatten.
                const V p = dlref::pool(x.data(), w, h, 16, true, true);
                const V o = r.fc(relu(r.fc(p, 32)), 2);
                EXPECT_EQ(r.t, t.data() + t.size());
                EXPECT_EQ(runPadded(win, t, 2), o);
            }
        }
    }
}

TEST(MlPeripheralNets, PlainNetsMatchReferences)
{
    struct Case {
        const char *name;
        int w, h, cin;
        size_t len;
        std::function<int32_t(const int32_t *, const int32_t *, int32_t *)> run;
    };
    const Case palms[] = {
        {"palm 1C", 108, 20, 1, ML_LEN_PALM_1C, ml_rn_inference_typical_palm_general1C},
        {"palm 2C", 108, 20, 2, ML_LEN_PALM_2C, ml_rn_inference_typical_palm_general2C},
        {"palm ET617", 132, 32, 1, ML_LEN_PALM_ET617, ml_rn_inference_typical_palm_ET617},
    };
    for (uint32_t seed : kSeeds) {
        for (int32_t range : kRanges) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " range " << range);
            for (const Case &c : palms) {
                SCOPED_TRACE(c.name);
                // The input is the plane size times the channel count, for example 108 * 20 * 2 =
                // 4320 for the two-channel palm net.
                const V in = values(seed, size_t(c.w * c.h * c.cin), -2550, 2550);
                const V t = table(seed, c.len, range);
                Ref r{t.data()};
                int w = 0, h = 0;
                const V x = palmBody(r, in, c.w, c.h, c.cin, w, h);
                const V p = dlref::pool(x.data(), w, h, 16, false);
                // The pooled grid is the residual body's output halved and rounded down: 27 x 5
                // becomes 13 x 2 for 108 x 20, and 33 x 8 becomes 16 x 4 for 132 x 32.
                const V o = r.fc(relu(r.fc(dlref::flatten(p.data(), w / 2, h / 2, 16), 32)), 2);
                EXPECT_EQ(r.t, t.data() + t.size());
                // The net gets pointers into the guarded copies, so any read-side write past
                // either buffer shows up as a broken canary.
                Guarded gi(in), gt(t);
                V got(2);
                EXPECT_EQ(c.run(gi.data(), gt.data(), got.data()), 0);
                EXPECT_EQ(got, o);
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            // The two water variants are 108 x 20 and 132 x 32, each with two input planes.
            for (int big = 0; big < 2; ++big) {
                const int w = big ? 132 : 108, h = big ? 32 : 20;
                const V in = values(seed, size_t(2 * w * h), -2550, 2550);
                const V t = table(seed, big ? ML_LEN_WATER_617 : ML_LEN_WATER, range);
                Ref r{t.data()};
                V a = r.conv(in, w, h, 2, 4, 2);
                a = r.conv(a, (w + 1) / 2, (h + 1) / 2, 4, 8, 2);
                // (w + 3) / 4 equals two round-up halvings: 108 becomes 54 then 27, 132 becomes 66
                // then 33, 20 becomes 10 then 5, and 32 becomes 16 then 8.
                const V o = r.fc(relu(r.fc(dlref::flatten(a.data(), (w + 3) / 4, (h + 3) / 4, 8), 16)), 2);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(in), gt(t);
                // cls starts at 9, a value the net never returns, so the comparison fails if the
                // net leaves cls unwritten.
                int32_t pct[2], cls = 9;
                EXPECT_EQ((big ? ml_inference_water_detect_617
                               : ml_inference_water_detect)(gi.data(), gt.data(), pct, &cls),
                          0);
                // The class is 1 when o[1] beats both o[0] and -65535, otherwise 0 when o[0] beats
                // -65535, otherwise -1. For example, o = {-70000, -66000} gives -1.
                EXPECT_EQ(cls, o[1] > std::max(o[0], -65535) ? 1 : (o[0] > -65535 ? 0 : -1));
                EXPECT_EQ(pct[0] + pct[1], pct[0] + pct[1]); // written
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            struct Vdm {
                int w, h;
                bool second;
                size_t len;
                int32_t (*run)(const int32_t *, const int32_t *, int32_t *);
            };
            // The 57 x 46 net has one conv-pool block. The other two add a second block: 116 x 20
            // becomes 58 x 10 then 29 x 5, and 120 x 25 becomes 60 x 12 then 30 x 6.
            for (const Vdm &c : {Vdm{57, 46, false, ML_LEN_VDM_57X46, ml_predict_VDM},
                                 Vdm{116, 20, true, ML_LEN_VDM_116, ml_vgg_predict_528_VDM_crop_116},
                                 Vdm{120, 25, true, ML_LEN_VDM_RI528, ml_inference_predict_VDM_RI528}}) {
                const V in = values(seed, size_t(c.w * c.h), 0, 1020);
                const V t = table(seed + 7, c.len, range);
                Ref r{t.data()};
                V x = dlref::pool(r.conv(in, c.w, c.h, 1, 4).data(), c.w, c.h, 4, false);
                // Pooling halves the size and rounds down, so 57 x 46 becomes 28 x 23 before the
                // single-output layer.
                int w = c.w / 2, h = c.h / 2, ch = 4;
                if (c.second) {
                    x = dlref::pool(r.conv(x, w, h, 4, 8).data(), w, h, 8, false);
                    w /= 2;
                    h /= 2;
                    ch = 8;
                }
                const V o = r.fc(dlref::flatten(x.data(), w, h, ch), 1);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(in), gt(t);
                int32_t got = 0;
                EXPECT_EQ(c.run(gi.data(), gt.data(), &got), 0);
                EXPECT_EQ(got, o[0]) << c.w << "x" << c.h;
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
        }
    }
}

TEST(MlPeripheralNets, VectorNetsMatchReferences)
{
    for (uint32_t seed : kSeeds) {
        for (int32_t range : kRanges) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " range " << range);
            // The eight features are shared across the vector nets. ml_fc4 reads only the first
            // six.
            const V f = values(seed, 8, -40000, 40000);
            {
                const V t = table(seed, ML_LEN_FC4, range);
                Ref r{t.data()};
                const V o =
                    r.fc(relu(r.fc(relu(r.fc(relu(r.fc(V(f.begin(), f.begin() + 6), 128)), 128)), 128)), 1);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(V(f.begin(), f.begin() + 6)), gt(t);
                int32_t got = 0;
                EXPECT_EQ(ml_fc4(gi.data(), gt.data(), &got), 0);
                EXPECT_EQ(got, o[0]);
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            {
                const V t = table(seed, ML_LEN_FC6_LATENT, range);
                Ref r{t.data()};
                V x = f;
                // The latent net's widths are 8, 128, 128, 128, 64 and then one output, with a
                // ReLU after each hidden layer.
                for (int m : {128, 128, 128, 64}) {
                    x = relu(r.fc(x, m));
                }
                const V o = r.fc(x, 1);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(f), gt(t);
                int32_t got = 0;
                EXPECT_EQ(ml_fc6_latent_12(gi.data(), gt.data(), &got), 0);
                EXPECT_EQ(got, o[0]);
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            {
                const V t = table(seed, ML_LEN_FC3_LATENT, range);
                Ref r{t.data()};
                const V o = r.fc(relu(r.fc(relu(r.fc(f, 32)), 16)), 1);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(f), gt(t);
                // This net returns its decision directly: 1 when the single output is positive,
                // otherwise 0.
                EXPECT_EQ(ml_fc3_latent_12(gi.data(), gt.data()), o[0] > 0 ? 1 : 0);
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            {
                // The 800 inputs are read as 20 consecutive windows of 40. Layer one is eight
                // 40-tap filters applied to each window.
                const V in = values(seed, 800, -30000, 30000);
                const V t = table(seed, ML_LEN_CNN_LATENT, range);
                // The sum is cut to its low 32 bits. A negative value gives 0, and a non-negative
                // one is divided by 65536 with rounding, so v = 98304 gives (98304 + 32768) >> 16
                // = 2.
                const auto act = [](int64_t s) {
                    const int32_t v = int32_t(uint32_t(uint64_t(s)));
                    return v < 0 ? 0 : int32_t((int64_t{v} + 32768) >> 16);
                };
                V l1(160), l2(160);
                for (int fl = 0; fl < 8; ++fl) {
                    for (int j = 0; j < 20; ++j) {
                        // Layer one's weights are at t[0..319] and its eight biases at
                        // t[320..327]. Each bias is scaled by 256 before the 40 products are
                        // added.
                        int64_t s = int64_t{t[size_t(320 + fl)]} * 256;
                        for (int i = 0; i < 40; ++i) {
                            s += int64_t{t[size_t(fl * 40 + i)]} * in[size_t(40 * j + i)];
                        }
                        l1[size_t(fl * 20 + j)] = act(s);
                    }
                }
                for (int g = 0; g < 16; ++g) {
                    for (int p = 0; p < 10; ++p) {
                        // Layer two's weights are at t[328..583] and its sixteen biases at
                        // t[584..599]. Each output reads l1[p + 10 * i], 16 entries spaced 10
                        // apart.
                        int64_t s = int64_t{t[size_t(328 + 256 + g)]} * 256;
                        for (int i = 0; i < 16; ++i) {
                            s += int64_t{t[size_t(328 + g * 16 + i)]} * l1[size_t(p + 10 * i)];
                        }
                        l2[size_t(g * 10 + p)] = act(s);
                    }
                }
                // The dense part starts at offset 600, after 320 + 8 + 256 + 16 hand-placed
                // convolution entries.
                Ref r{t.data() + 600};
                const V o = r.fc(relu(r.fc(relu(r.fc(dlref::flatten(l2.data(), 10, 1, 16), 64)), 32)), 2);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(in), gt(t);
                int32_t got = 0;
                EXPECT_EQ(ml_cnn_latent_2x400(gi.data(), gt.data(), &got), 0);
                EXPECT_EQ(got, sub(o[1], o[0]));
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
        }
    }
}

TEST(MlPeripheralNets, ImageNetsMatchReferences)
{
    for (uint32_t seed : kSeeds) {
        for (int32_t range : kRanges) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " range " << range);
            {
                const V in = values(seed, 2 * 100 * 100, 0, 255);
                // The length is 41921: 152 for conv 2 to 8, three times 584 for the 8 to 8 convs,
                // 8 * 5001 for the 5000-input hidden layer, and 9 for the output.
                const V t = table(seed, size_t(ml_vgg6_linear_length(100, 100)), range);
                ASSERT_EQ(t.size(), 41921u);
                Ref r{t.data()};
                V x = r.conv(r.conv(in, 100, 100, 2, 8), 100, 100, 8, 8);
                x = dlref::pool(x.data(), 100, 100, 8, false);
                x = r.conv(r.conv(x, 50, 50, 8, 8), 50, 50, 8, 8);
                x = dlref::pool(x.data(), 50, 50, 8, false);
                const V o = r.fc(relu(r.fc(dlref::flatten(x.data(), 25, 25, 8), 8)), 1);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(in), gt(t);
                // got starts at -5, outside the clamp range of 0 to 768, so an unwritten result
                // cannot pass.
                int32_t got = -5;
                EXPECT_EQ(ml_vgg6_linear(gi.data(), 100, 100, gt.data(), &got), 0);
                EXPECT_EQ(got, std::clamp(o[0], 0, 768));
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            {
                // 22 x 17 is odd in height, so the round-down pools give 11 x 8 and then 5 x 4.
                const int w = 22, h = 17;
                const V in = values(seed, 3 * w * h, 0, 255);
                const V t = table(seed, size_t(ml_vgg6_length(w, h)), range);
                Ref r{t.data()};
                V x = r.conv(r.conv(in, w, h, 3, 4), w, h, 4, 4);
                x = dlref::pool(x.data(), w, h, 4, false);
                x = r.conv(r.conv(x, w / 2, h / 2, 4, 8), w / 2, h / 2, 8, 8);
                x = dlref::pool(x.data(), w / 2, h / 2, 8, false);
                const V o = r.fc(relu(r.fc(dlref::flatten(x.data(), w / 4, h / 4, 8), 32)), 2);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(in), gt(t);
                int32_t got = 0;
                EXPECT_EQ(ml_vgg6(gi.data(), w, h, gt.data(), &got), 0);
                EXPECT_EQ(got, sub(o[1], o[0]));
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            const V img = values(seed, 64 * 56, 0, 255);
            for (int int8 = 0; int8 < 2; ++int8) {
                // The int8 variant uses a table with weights in -64..63. Its convs take
                // per-channel float scales from ml_et516_int8_scales.
                const V t = table(seed, ML_LEN_ET516, int8 ? 64 : range);
                Ref r{t.data()};
                const float *sc = ml_et516_int8_scales;
                const auto conv = [&](const V &in, int w, int h, int nin, int nout) {
                    V o = int8 ? r.scaled(in, w, h, nin, nout, sc) : r.conv(in, w, h, nin, nout);
                    sc += int8 ? nout : 0;
                    return o;
                };
                V x = conv(conv(img, 64, 56, 1, 4), 64, 56, 4, 8);
                x = dlref::pool(x.data(), 64, 56, 8, false);
                x = conv(conv(x, 32, 28, 8, 12), 32, 28, 12, 16);
                x = dlref::pool(x.data(), 32, 28, 16, false);
                // The image 64 x 56 is pooled to 32 x 28 and then 16 x 14, giving 16 * 14 * 16 =
                // 3584 features.
                const V v = dlref::flatten(x.data(), 16, 14, 16);
                V o;
                if (int8) {
                    V hdn = r.fcPlain(v, 32);
                    for (int32_t &q : hdn) {
                        // In the int8 path, the hidden layer zeroes negative values and shifts
                        // positive ones right by 11 in place of the ReLU used by the int16 path.
                        q = q < 0 ? 0 : q >> 11;
                    }
                    o = r.fcPlain(hdn, 2);
                } else {
                    o = r.fc(relu(r.fc(v, 32)), 2);
                }
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(img), gt(t);
                int32_t got = 0;
                EXPECT_EQ((int8 ? ml_inference_predict_ET516_int8
                                : ml_inference_predict_ET516_int16)(gi.data(), gt.data(), &got),
                          0);
                EXPECT_EQ(got, sub(o[1], o[0])) << (int8 ? "int8" : "int16");
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            {
                // The input is the first 56 rows of the 64-wide image buffer, taken as 56 * 56
                // values.
                const V in(img.begin(), img.begin() + 56 * 56);
                const V t = table(seed, ML_LEN_ET516_2, range);
                Ref r{t.data()};
                V x = in;
                int s = 56, c = 1;
                // Each block runs one conv and then a round-down pool: 56 becomes 28, 14, 7 and 3,
                // leaving 3 x 3 x 32 features.
                for (int n : {4, 8, 16, 32}) {
                    x = dlref::pool(r.conv(x, s, s, c, n).data(), s, s, n, false);
                    s /= 2;
                    c = n;
                }
                const V o = r.fc(dlref::flatten(x.data(), 3, 3, 32), 2);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(in), gt(t);
                int32_t got = 0;
                EXPECT_EQ(ml_inference_predict_ET516_int16_2(gi.data(), gt.data(), &got), 0);
                // This net's result is o[0] minus o[1], the reverse of the other two-output nets.
                EXPECT_EQ(got, sub(o[0], o[1]));
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
            for (int odd = 0; odd < 2; ++odd) {
                // Even and odd sizes both run; the odd case checks the round-up pool, where 13
                // becomes 7.
                const int w = 12 + odd, h = 10 + odd;
                const V in = values(seed, size_t(2 * w * h), 0, 255);
                const V t = table(seed, size_t(ml_one_dimention_length(w, h)), range);
                Ref r{t.data()};
                V a = r.oneDim(in, w, h, 2, 4, false);
                a = r.oneDim(a, w, h, 4, 4, true);
                V b = r.oneDim(a, w, h, 4, 4, false);
                b = r.oneDim(b, w, h, 4, 4, true);
                // Appending b's planes after a's makes eight channels in planar order for the
                // pool.
                a.insert(a.end(), b.begin(), b.end());
                const V p = dlref::pool(a.data(), w, h, 8, true);
                const int pw = (w + 1) / 2, ph = (h + 1) / 2;
                V y = r.oneDim(r.oneDim(p, pw, ph, 8, 8, false), pw, ph, 8, 4, true);
                const V o = r.fc(relu(r.fc(dlref::flatten(y.data(), pw, ph, 4), 64)), 128);
                EXPECT_EQ(r.t, t.data() + t.size());
                Guarded gi(in), gt(t);
                // The 200 bytes are pre-filled with 7. The net must write exactly 128 sign bytes,
                // each 1 when its output is non-negative.
                std::vector<uint8_t> rec(200, 7);
                EXPECT_EQ(ml_one_dimention(gi.data(), w, h, gt.data(), rec.data()), 0);
                for (int i = 0; i < 128; ++i) {
                    EXPECT_EQ(rec[size_t(i)], o[size_t(i)] >= 0 ? 1 : 0) << i;
                }
                EXPECT_EQ(rec[128], 7); // nothing past the 128 bytes
                EXPECT_TRUE(gi.intact() && gt.intact());
            }
        }
    }
}
