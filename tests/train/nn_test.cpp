// The floating-point mirror of the network engine: it computes what the
// fixed-point engine computes (within the engine's rounding) on the committed
// tables and kit inputs, its gradients are the derivatives of its forward
// pass, tables survive import and export unchanged, and a seeded training run
// repeats bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <climits>
#include <vector>

#include "dl_api_predict.h"
#include "g3_table.h"
#include "ml_model.h"
#include "nn.h"
#include "synth.h"
#include "train.h"
#include "weightgen.h"

namespace
{

using nn::Real;

// ---- Agreement with the fixed-point engine ---------------------------------------

TEST(NnEngine, BuildersHaveTheEngineTableLengths)
{
    EXPECT_EQ(nn::match_predict_ri528().param_count(), 7454u);
    EXPECT_EQ(nn::quality_16().param_count(), size_t(ML_LEN_QTY_16));
    // The border net's parameter count does not depend on the row length A. Its output is three
    // rows, each 4 shorter than the input; for example, 120 gives 116.
    for (int A : {5, 25, 120}) {
        EXPECT_EQ(nn::border_7to3(A).param_count(), size_t(ML_LEN_EDGE_7TO3)) << A;
        EXPECT_EQ(nn::border_7to3(A).output_shape(), (nn::Shape{1, 3, A - 4})) << A;
    }
}

TEST(NnEngine, MatchPredictAgreesOnKitBlocks)
{
    // Blocks the real matcher paints for a few kit fingers, and seeded
    // random grids in the same value ranges.
    train::Collection c;
    // Blocks painted by the real matcher for kit fingers, starting at 1000. At least three are
    // required so that real data is part of the comparison.
    ASSERT_EQ(train::collect(1000, 5, 4, 0x5eed, WGT_IMAGE_MATCH_PREDICT, c), 0);
    ASSERT_GE(c.blocks.size(), 3u);
    std::vector<train::Block> blocks = c.blocks;
    nn::Rng rng(21);
    for (int i = 0; i < 40; ++i) {
        train::Block b;
        for (uint32_t k = 0; k < train::kCells; ++k) {
            // About one cell in three gets the no-distance marker, and the rest get distances
            // below 600. The response, partial flag and uniqueness values cover their full
            // unsigned ranges.
            b.dist[k] = rng.below(3) == 0 ? uint16_t(ML_DIST_NONE) : uint16_t(rng.below(600));
            b.resp[k] = uint16_t(rng.below(65536));
            b.partial[k] = uint8_t(rng.below(2));
            b.uniq[k] = uint8_t(rng.below(256));
        }
        blocks.push_back(b);
    }
    nn::Net net = nn::match_predict_ri528();
    // The import must accept the 7454-entry table, the same length as the builder's parameter
    // count.
    ASSERT_TRUE(net.import_table(WGT_IMAGE_MATCH_PREDICT, 7454));
    double worst = 0;
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (const train::Block &b : blocks) {
        const std::vector<int32_t> s = train::blockStack(b);
        ASSERT_EQ(s.size(), 5 * train::kCells);
        const std::vector<Real> x = nn::from_engine(s.data(), s.size());
        const std::vector<Real> o = net.predict(x.data());
        const int32_t want = train::engineRc(b, WGT_IMAGE_MATCH_PREDICT);
        // The engine's result is compared with the float net's second output minus its first,
        // scaled by 256 into engine units.
        worst = std::max(worst, std::fabs(256.0 * (o[1] - o[0]) - want));
        lo = std::min(lo, want);
        hi = std::max(hi, want);
    }
    // The engine rounds every activation to 1/256; through the head's gain
    // that stays within a few units.
    EXPECT_LE(worst, 4.0);
    // The spread between the smallest and largest engine results guards against a comparison that
    // passes only because every block gives the same value.
    EXPECT_GT(hi - lo, 100) << "the blocks should not all give the same result";
}

// Rows of a kit RI528 capture: the first 7 lines of `rows` lines at row r0.
std::vector<int32_t> kitLines(int rows, int r0, int &A)
{
    // Uses the master for sensor id 29 at finger 1000, and a capture with impression seed 77 and
    // standard RI528 parameters. Only the first 7 of `rows` lines are filled; the lines after them
    // stay zero for the engine's output.
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, 29, 1000, synth::kMasterImpression));
    const synth::Capture cap =
        synth::make_capture(m, synth::Sensor::RI528, 77, synth::standard_params(synth::Sensor::RI528));
    A = cap.img.w;
    std::vector<int32_t> plane(size_t(rows) * size_t(A), 0);
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < A; ++x) {
            plane[size_t(y) * size_t(A) + size_t(x)] = cap.img.px[size_t(r0 + y) * size_t(A) + size_t(x)];
        }
    }
    return plane;
}

TEST(NnEngine, Border7to3AgreesOnKitRows)
{
    for (int r0 : {0, 9, 18}) {
        int A = 0;
        std::vector<int32_t> plane = kitLines(10, r0, A);
        nn::Net net = nn::border_7to3(A);
        ASSERT_TRUE(net.import_table(VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, ML_LEN_EDGE_7TO3));
        const std::vector<Real> x = nn::from_engine(plane.data(), size_t(7) * size_t(A));
        const std::vector<Real> o = net.predict(x.data());
        std::vector<int32_t> scratch(size_t(ml_edge_scratch_words(7, A)));
        ASSERT_EQ(ml_vgg_generate_edge_7to3(plane.data(), A, 7, VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3,
                                            scratch.data()),
                  0);
        double worst = 0;
        for (int j = 0; j < 3; ++j) {
            for (int c = 0; c < A - 4; ++c) {
                const double f = 256.0 * o[size_t(j) * size_t(A - 4) + size_t(c)];
                // The engine writes its three output lines in place after the seven inputs, two
                // columns in. Float output column c therefore corresponds to engine column c + 2.
                const int32_t e = plane[size_t(7 + j) * size_t(A) + size_t(c + 2)];
                worst = std::max(worst, std::fabs(f - e));
            }
        }
        EXPECT_LE(worst, 3.0) << "rows " << r0;
    }
}

TEST(NnEngine, Quality16AgreesOnKitBlocks)
{
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, 19, 1001, synth::kMasterImpression));
    nn::Net net = nn::quality_16();
    ASSERT_TRUE(net.import_table(VGG_WEIGHT_BLOCK_QTY_RI528, ML_LEN_QTY_16));
    // A copy of the committed table for the shadow runner, which takes its own pointer.
    const std::vector<int32_t> table(VGG_WEIGHT_BLOCK_QTY_RI528, VGG_WEIGHT_BLOCK_QTY_RI528 + ML_LEN_QTY_16);
    int blocks = 0, classes[3] = {0, 0, 0};
    double worst = 0, peak = 0;
    for (uint64_t imp = 0; imp < 3; ++imp) {
        // Less contact on later impressions gives background blocks too.
        synth::ImpressionParams p = synth::standard_params(synth::Sensor::VO520);
        // Contact is 0, 0.5 and 1.0 for impressions 0, 1 and 2.
        p.contact = 0.5 * double(imp);
        const synth::Capture cap = synth::make_capture(m, synth::Sensor::VO520, 100 + imp, p);
        // 16×16 blocks on an 8-pixel step, so neighbouring blocks overlap by half. Only blocks
        // that fit completely in the image are used.
        for (int by = 0; by + 16 <= cap.img.h; by += 8) {
            for (int bx = 0; bx + 16 <= cap.img.w; bx += 8) {
                uint8_t b8[256];
                int32_t b32[256];
                for (int y = 0; y < 16; ++y) {
                    for (int x = 0; x < 16; ++x) {
                        b8[y * 16 + x] = cap.img.px[size_t(by + y) * size_t(cap.img.w) + size_t(bx + x)];
                        b32[y * 16 + x] = b8[y * 16 + x];
                    }
                }
                wgen::Watch w;
                // The shadow runner returns the three integer logits. These are compared with the
                // float logits scaled by 256, and their peak shows the logits are large.
                const std::vector<int64_t> shadow = wgen::runQty16(table.data(), b8, w);
                const int32_t cls = ml_vgg_inference_qty_16(b32, 16, 16, VGG_WEIGHT_BLOCK_QTY_RI528);
                ASSERT_GE(cls, 0);
                const std::vector<Real> x = nn::from_engine(b32, 256);
                const std::vector<Real> o = net.predict(x.data());
                // margin is the smallest gap between any two float logits, in engine units. Only
                // when it exceeds 8 is the float class expected to match the engine's, because
                // rounding of up to 8 units could swap two close logits.
                double margin = 1e9;
                for (int k = 0; k < 3; ++k) {
                    worst = std::max(worst, std::fabs(256.0 * o[size_t(k)] - double(shadow[size_t(k)])));
                    peak = std::max(peak, std::fabs(double(shadow[size_t(k)])));
                    for (int j = 0; j < k; ++j) {
                        margin = std::min(margin, 256.0 * std::fabs(o[size_t(k)] - o[size_t(j)]));
                    }
                }
                if (margin > 8) {
                    // Class 2 wins only when it is strictly largest. Otherwise class 1 wins if it
                    // is above class 0, so a tie between 0 and 1 goes to 0.
                    const int fc = o[2] > std::max(o[0], o[1]) ? 2 : (o[0] < o[1] ? 1 : 0);
                    EXPECT_EQ(fc, cls);
                }
                ++classes[cls];
                ++blocks;
            }
        }
    }
    EXPECT_GT(blocks, 50);
    // Rounding of activations and hidden units: a few units at logits of
    // about a thousand.
    EXPECT_LE(worst, 8.0);
    EXPECT_GT(peak, 200.0);
    EXPECT_GT(std::count_if(classes, classes + 3, [](int n) { return n > 0; }), 1) << "several classes";
}

// ---- Gradients -------------------------------------------------------------------

// Loss sum_i c_i * out_i with fixed coefficients, its gradient checked against
// central differences for every parameter and input value.
void gradientCheck(nn::Net net, uint64_t seed)
{
    // The quantised pass rounds parameters to a 1/65536 grid. A step of h = 1e-6 is well below
    // that spacing of about 1.5e-5, so finite differences there would vanish; the check runs
    // unquantised.
    net.quantised = false;
    net.init(seed);
    nn::Rng rng(seed ^ 0xABCDEF);
    for (Real &p : net.params()) {
        p += rng.symmetric(0.1); // biases too, so ReLUs sit on both sides
    }
    std::vector<Real> x(net.input_shape().size());
    for (Real &v : x) {
        v = rng.symmetric(1.0);
    }
    std::vector<Real> coef(net.output_shape().size());
    for (Real &v : coef) {
        v = rng.symmetric(1.0);
    }
    // The loss is linear in the outputs, so its gradient with respect to output i is coef[i]. That
    // is why coef is passed to backward as the output gradient.
    const auto loss = [&](const nn::Net &n, const std::vector<Real> &in) {
        const std::vector<Real> o = n.predict(in.data());
        Real s = 0;
        for (size_t i = 0; i < o.size(); ++i) {
            s += coef[i] * o[i];
        }
        return s;
    };
    nn::Tape tape;
    net.forward(x.data(), tape);
    std::vector<Real> grad(net.param_count(), 0), dx;
    // backward adds parameter gradients into grad, which starts at zero, and fills dx with the
    // gradient with respect to the input.
    net.backward(tape, coef.data(), grad, &dx);
    ASSERT_EQ(dx.size(), x.size());
    const Real h = 1e-6;
    int bad = 0, checked = 0;
    const auto compare = [&](Real analytic, Real numeric) {
        ++checked;
        // The tolerance is relative with a floor. For example, a numeric value of 0.5 allows a
        // difference of up to 1.5e-5.
        if (std::fabs(analytic - numeric) > 1e-5 * (1 + std::fabs(numeric))) {
            ++bad;
        }
    };
    for (size_t i = 0; i < net.param_count(); ++i) {
        // Two whole copies of the net per parameter make the cost grow with the square of the
        // size, so the nets checked here are kept small.
        nn::Net a = net, b = net;
        a.params()[i] += h;
        b.params()[i] -= h;
        compare(grad[i], (loss(a, x) - loss(b, x)) / (2 * h));
    }
    for (size_t i = 0; i < x.size(); ++i) {
        std::vector<Real> a = x, b = x;
        a[i] += h;
        b[i] -= h;
        compare(dx[i], (loss(net, a) - loss(net, b)) / (2 * h));
    }
    EXPECT_EQ(bad, 0) << "of " << checked;
}

TEST(NnGradient, EveryLayerKindMatchesCentralDifferences)
{
    // Padded convolution, framed and plain valid convolution, ceil pooling on
    // odd sizes, flatten, fully connected, ReLU, clamp.
    nn::Net a(nn::Shape{2, 5, 7});
    // Each builder call appends a layer and returns the net, so the chain builds the layers in
    // order.
    a.conv3_pad(3)
        .conv3_valid(2, true)
        .pool(true)
        .conv3_valid(2, false)
        .flatten()
        .full(4)
        .relu()
        .full(3)
        .clamp_max(0.2);
    gradientCheck(a, 11);
    // Floor pooling (drops the odd last row and column) and a second padded layer.
    nn::Net b(nn::Shape{1, 7, 9});
    b.conv3_pad(2).pool(false).conv3_pad(3).flatten().full(2);
    gradientCheck(b, 12);
    // The three builders themselves (small border row length).
    gradientCheck(nn::border_7to3(9), 13);
    gradientCheck(nn::quality_16(), 14);
}

// The quantised forward pass must equal an unquantised pass with pre-rounded parameters, and
// backward must give the same gradients. Rounding acts as the identity for the gradient.
TEST(NnGradient, QuantisedPassIsTheRoundedNetStraightThrough)
{
    nn::Net q = nn::quality_16();
    q.init(5);
    nn::Rng rng(6);
    for (Real &p : q.params()) {
        p += rng.symmetric(1e-4); // off the 1/65536 grid
    }
    nn::Net r = q;
    r.quantised = false;
    for (Real &p : r.params()) {
        p = nn::quantise(p);
    }
    std::vector<Real> x(256);
    for (Real &v : x) {
        v = rng.uniform();
    }
    nn::Tape tq, tr;
    // Both outputs must be exactly equal, not just close, because the rounded parameters are the
    // same values in both passes.
    const std::vector<Real> oq = q.forward(x.data(), tq), orr = r.forward(x.data(), tr);
    ASSERT_EQ(oq, orr);
    const Real d[3] = {1, -2, 0.5};
    std::vector<Real> gq, gr;
    q.backward(tq, d, gq);
    r.backward(tr, d, gr);
    EXPECT_EQ(gq, gr);
    // Unrounded, the output differs.
    nn::Net u = q;
    u.quantised = false;
    // Without rounding, the 1e-4 nudges change the output. This shows the quantised flag takes
    // effect.
    EXPECT_NE(u.predict(x.data()), oq);
}

// ---- Tables ----------------------------------------------------------------------

TEST(NnTable, ExportOfImportIsTheTable)
{
    struct Case {
        nn::Net net;
        const int32_t *table;
        size_t n;
    };
    const Case cases[] = {
        {nn::match_predict_ri528(), WGT_IMAGE_MATCH_PREDICT, 7454},
        {nn::border_7to3(120), VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, ML_LEN_EDGE_7TO3},
        {nn::quality_16(), VGG_WEIGHT_BLOCK_QTY_RI528, ML_LEN_QTY_16},
    };
    for (const Case &c : cases) {
        nn::Net n = c.net;
        // A length one entry short must be refused.
        EXPECT_FALSE(n.import_table(c.table, c.n - 1));
        ASSERT_TRUE(n.import_table(c.table, c.n));
        std::vector<int32_t> out;
        ASSERT_TRUE(n.export_table(out));
        EXPECT_TRUE(out.size() == c.n && std::equal(out.begin(), out.end(), c.table));
    }
    // Rounding to nearest, and a value outside int32 or not finite refuses the export.
    nn::Net n = nn::quality_16();
    // Table entries are in units of 1/65536 and rounded to nearest: 1.4 units become 1, and -2.6
    // become -3.
    n.params()[0] = 1.4 / 65536;
    n.params()[1] = -2.6 / 65536;
    std::vector<int32_t> out;
    ASSERT_TRUE(n.export_table(out));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -3);
    // 32768 × 65536 = 2^31, one more than INT32_MAX. The error text must name entry 7.
    n.params()[7] = 32768.0; // 2^31 / 65536
    std::string why;
    EXPECT_FALSE(n.export_table(out, &why));
    EXPECT_NE(why.find("entry 7"), std::string::npos) << why;
    EXPECT_EQ(out[1], -3) << "a refused export leaves the output alone";
    n.params()[7] = -32768.0; // INT32_MIN fits
    EXPECT_TRUE(n.export_table(out));
    n.params()[7] = std::nan("");
    EXPECT_FALSE(n.export_table(out));
}

// ---- Training --------------------------------------------------------------------

std::vector<int32_t> tinyTraining(uint64_t seed)
{
    nn::Net net = nn::quality_16();
    net.init(seed);
    nn::Rng data(77);
    // 24 samples of 256 values with classes cycling 0, 1, 2. Class k draws uniformly from [0,
    // (k+1)/3), so a higher class is brighter on average and separable.
    std::vector<std::vector<Real>> xs(24, std::vector<Real>(256));
    std::vector<int> ys(xs.size());
    for (size_t i = 0; i < xs.size(); ++i) {
        ys[i] = int(i % 3);
        for (size_t j = 0; j < 256; ++j) {
            xs[i][j] = data.uniform() * (ys[i] + 1) / 3.0;
        }
    }
    nn::Adam adam(net.param_count(), 1e-2);
    nn::Rng order(seed + 1);
    nn::Tape tape;
    Real first = 0, last = 0;
    for (int epoch = 0; epoch < 6; ++epoch) {
        Real sum = 0;
        // Three batches of 8 per epoch. Each batch draws a new permutation and uses its first
        // eight indices, so a sample can repeat across the batches of one epoch.
        for (size_t start = 0; start < xs.size(); start += 8) {
            std::vector<Real> grad(net.param_count(), 0);
            const std::vector<size_t> idx = nn::shuffled(xs.size(), order);
            for (size_t k = 0; k < 8; ++k) {
                const size_t i = idx[k];
                const std::vector<Real> &o = net.forward(xs[i].data(), tape);
                Real d[3];
                sum += nn::softmax_xent(o.data(), 3, ys[i], d);
                for (Real &v : d) {
                    // Dividing the output gradient by the batch size makes the accumulated
                    // gradient a batch mean.
                    v /= 8;
                }
                net.backward(tape, d, grad);
            }
            adam.step(net.params(), grad);
        }
        (epoch == 0 ? first : last) = sum;
    }
    EXPECT_LT(last, first) << "training lowers the loss";
    std::vector<int32_t> t;
    EXPECT_TRUE(net.export_table(t));
    return t;
}

TEST(NnTrain, SeededRunRepeatsBitForBit)
{
    // Seed 3 is run twice and must reproduce exactly. Seed 4 must differ, through its
    // initialisation and batch order.
    const std::vector<int32_t> a = tinyTraining(3), b = tinyTraining(3), c = tinyTraining(4);
    EXPECT_EQ(wgen::tableDigest(a), wgen::tableDigest(b));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(NnTrain, LossesAndTheirGradients)
{
    const Real z[3] = {0.5, -1.0, 2.0};
    Real d[3];
    const Real l = nn::softmax_xent(z, 3, 2, d);
    // Cross-entropy is log of the sum of exponentials minus the target logit. Its gradient is the
    // softmax minus a one-hot vector, so only d[2] has 1 subtracted.
    const Real s = std::exp(0.5) + std::exp(-1.0) + std::exp(2.0);
    EXPECT_NEAR(l, std::log(s) - 2.0, 1e-12);
    EXPECT_NEAR(d[0], std::exp(0.5) / s, 1e-12);
    EXPECT_NEAR(d[2], std::exp(2.0) / s - 1, 1e-12);
    // Two-way: the same as the softmax over two, stable at large log-odds.
    Real d2[2], d3[2];
    for (bool pos : {false, true}) {
        for (Real gap : {-800.0, -3.0, 0.0, 2.5, 800.0}) {
            // A gap of ±800 would overflow exp in a naive two-way softmax. Loss and gradients must
            // stay finite, and they are compared with the general softmax only where |gap| < 100.
            const Real zz[2] = {0.25, 0.25 + gap};
            const Real a = nn::two_way_xent(zz, pos, d2);
            ASSERT_TRUE(std::isfinite(a) && std::isfinite(d2[0]) && std::isfinite(d2[1]));
            if (std::fabs(gap) < 100) {
                EXPECT_NEAR(a, nn::softmax_xent(zz, 2, pos ? 1 : 0, d3), 1e-12);
                EXPECT_NEAR(d2[0], d3[0], 1e-12);
                EXPECT_NEAR(d2[1], d3[1], 1e-12);
            }
        }
    }
    // With y - t = (1, 2) over two values, the loss is (1 + 4) / 2 = 2.5 and the gradient is y - t
    // itself.
    const Real y[2] = {1, 3}, t[2] = {0, 1};
    EXPECT_DOUBLE_EQ(nn::mse(y, t, 2, d2), 2.5);
    EXPECT_DOUBLE_EQ(d2[0], 1.0);
    EXPECT_DOUBLE_EQ(d2[1], 2.0);
}

} // namespace
