// The border trainer: its samples are what the road hands the network and
// the kit's true rows beyond the window, its measure runs the engine, short
// trainings reproduce bit for bit.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "border.h"
#include "dl_api.h"
#include "g3_table.h"
#include "ml_model.h"
#include "synth.h"
#include "adopted.h"
#include "weightgen.h"

namespace
{
using namespace train::border;

// The rule-built table for kTableName. Every test here uses it as the baseline weights and as the
// table the engine is run with.
const std::vector<int32_t> &kRule = wgen::ruleBuiltValues(kTableName);

TEST(BorderSamples, LineUpWithTheWindowAndTheRoad)
{
    const synth::StandardSet set = synth::standard_set(synth::Sensor::RI528, 1000, 2, 3);
    // ext receives the window plus kRows generated rows above and below. plane holds kLinesIn
    // input lines followed by kLinesOut output lines, each kPlaneA wide.
    std::vector<uint8_t> work(ML_EDGE_WORK_BYTES), ext(size_t(kWidth) * (kHeight + 2 * kRows));
    std::vector<int32_t> plane(size_t(kLinesIn + kLinesOut) * kPlaneA),
        scratch(size_t(ml_edge_scratch_words(kLinesIn, kPlaneA)));
    for (const synth::Finger &f : set.fingers) {
        const synth::Master m = synth::make_master(f.master_seed);
        for (const synth::Impression &imp : f.impressions) {
            const synth::Image plain =
                synth::make_capture(m, synth::Sensor::RI528, imp.seed, synth::standard_params(synth::Sensor::RI528))
                    .img;
            // The bordered render uses the same impression seed with the road's parameters, so its
            // window must equal the plain capture.
            const Bordered b{synth::make_capture(m, synth::Sensor::RI528, imp.seed, roadParams()).img};
            ASSERT_EQ(b.img.w, kWidth);
            ASSERT_EQ(b.img.h, kHeight + 2 * kRows);
            // Kit property: the border leaves the window's pixels unchanged.
            ASSERT_EQ(window(b).px, plain.px);

            const std::array<Sample, 2> s = samplesOf(b);
            for (int x = 0; x < kWidth; ++x) {
                EXPECT_EQ(s[0].line[6][x], plain.at(x, 0));           // top edge row
                EXPECT_EQ(s[0].line[0][x], plain.at(x, 6));
                EXPECT_EQ(s[0].line[7][x], b.img.at(x, kRows - 1));  // row just above
                EXPECT_EQ(s[0].line[9][x], b.img.at(x, 0));
                EXPECT_EQ(s[1].line[6][x], plain.at(x, kHeight - 1)); // bottom edge row
                EXPECT_EQ(s[1].line[7][x], b.img.at(x, kRows + kHeight));
                EXPECT_EQ(s[1].line[9][x], b.img.at(x, kHeight + 2 * kRows - 1));
            }

            // The road's generator on the window gives, on each side, what the
            // network computes on the sample's seven lines in plane order.
            int32_t w = kWidth, h = kHeight;
            // The generator extends the plain window by kRows rows on each side into ext, using
            // the rule-built table. w and h are passed by pointer, and a return value of 0 means
            // success.
            ASSERT_EQ(MLgenerate_edge_7to3(plain.px.data(), ext.data(), &w, &h, kRows, 0, kRule.data(), work.data()),
                      0);
            for (int side = 0; side < 2; ++side) {
                std::fill(plane.begin(), plane.end(), 0);
                for (int i = 0; i < kLinesIn; ++i) {
                    for (int x = 0; x < kWidth; ++x) {
                        // Each input line is placed two columns into its kPlaneA-wide row. The
                        // output lines below are read back at the same offset of 2.
                        plane[size_t(i) * kPlaneA + 2 + size_t(x)] = s[size_t(side)].line[i][x];
                    }
                }
                ASSERT_EQ(ml_vgg_generate_edge_7to3(plane.data(), kPlaneA, kLinesIn, kRule.data(), scratch.data()), 0);
                for (int j = 0; j < kLinesOut; ++j) {
                    // Output line j is compared with the ext row moving outward from the edge. On
                    // top, j = 0 is row kRows - 1, just above the window. On the bottom, j = 0 is
                    // row kRows + kHeight, just below it.
                    const int y = side == 0 ? kRows - 1 - j : kRows + kHeight + j;
                    for (int x = 0; x < kWidth; ++x) {
                        ASSERT_EQ(plane[size_t(kLinesIn + j) * kPlaneA + 2 + size_t(x)],
                                  ext[size_t(y) * kWidth + size_t(x)])
                            << "side " << side << " line " << j << " x " << x;
                    }
                }
            }
        }
    }
}

// A bordered capture from a grey function of (x, image row).
template <typename F>
Bordered picture(F grey)
{
    // The picture covers the whole bordered height. Rows 0..kRows-1 and the last kRows rows act as
    // the true rows beyond the window.
    Bordered b{synth::Image(kWidth, kHeight + 2 * kRows)};
    for (int y = 0; y < b.img.h; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            b.img.at(x, y) = uint8_t(grey(x, y));
        }
    }
    return b;
}

TEST(BorderMeasure, KnownCases)
{
    // Linear ramps across the edge: the rule-built table continues them.
    const std::vector<Bordered> ramps = {picture([](int x, int y) { return 40 + 6 * y + x / 8; }),
                                         picture([](int, int y) { return 220 - 5 * y; })};
    const BorderError r = measure(ramps, kRule.data());
    ASSERT_EQ(r.rc, 0);
    // values counts 2 captures × 2 sides × kLinesOut lines × kWidth columns.
    EXPECT_EQ(r.values, uint64_t(2 * 2 * kLinesOut * kWidth));
    EXPECT_LE(r.mae, 1.0);
    EXPECT_LE(r.rms, 1.0);

    // A flat window with true rows 10 grey brighter: every value is 10 off.
    const BorderError f = measure({picture([](int, int y) { return y < kRows || y >= kRows + kHeight ? 110 : 100; })},
                                  kRule.data());
    ASSERT_EQ(f.rc, 0);
    EXPECT_NEAR(f.mae, 10.0, 1e-9);
    EXPECT_NEAR(f.rms, 10.0, 1e-9);
    for (double l : f.line_mae) {
        EXPECT_NEAR(l, 10.0, 1e-9);
    }

    // A table of the wrong length is refused by the engine.
    EXPECT_NE(measure(ramps, VGG_WEIGHT_RI528_PREDICT_BOUNDARY).rc, 0);
}

TEST(BorderShadow, RangeCheck)
{
    // An arbitrary varied pattern, giving the range check non-trivial inputs.
    const std::array<Sample, 2> two = samplesOf(picture([](int x, int y) { return (x * 7 + y * 13) % 256; }));
    const std::vector<Sample> samples(two.begin(), two.end());
    // An empty string means no range problem was found. Any report is a non-empty message.
    EXPECT_EQ(shadowRange(kRule, samples), "");
    std::vector<int32_t> wild = kRule;
    wild[0] = INT32_MAX; // a first-layer tap no 32-bit accumulator can hold
    EXPECT_NE(shadowRange(wild, samples), "");
    EXPECT_NE(wgen::checkEdgeRange(std::vector<int32_t>(10), 7), "");
}

// Samples and early-stop captures of a few training fingers.
struct Small {
    std::vector<Sample> train;
    std::vector<Bordered> fit, split;
};
const Small &small()
{
    // Built once on first use, as a function-local static, and shared by every test. fit and split
    // start at different fingers.
    static const Small s = [] {
        Small d;
        d.fit = renderCaptures(1000, 3, 4);
        d.split = renderCaptures(1003, 1, 4);
        // Each fit capture yields two samples, stored in interleaved order: top at 2i, bottom at
        // 2i + 1.
        d.train.resize(d.fit.size() * 2);
        for (size_t i = 0; i < d.fit.size(); ++i) {
            const std::array<Sample, 2> two = samplesOf(d.fit[i]);
            d.train[2 * i] = two[0];
            d.train[2 * i + 1] = two[1];
        }
        return d;
    }();
    return s;
}

TEST(BorderTraining, SeededRunRepeatsAndLowersTheLoss)
{
    Recipe r;
    r.epochs = 2;
    r.batch = 8;
    Trained a, b;
    ASSERT_EQ(trainOnSamples(r, small().train, small().split, a), 0) << a.shadow;
    std::vector<double> seen;
    // The second run passes a per-epoch callback. It checks that epochs are numbered from 1 and
    // records the split RMS, whose last value must match the run's final epoch log.
    ASSERT_EQ(trainOnSamples(r, small().train, small().split, b,
                             [&](uint32_t epoch, const EpochLog &log, const BorderError &rule) {
                                 EXPECT_EQ(epoch, seen.size() + 1);
                                 EXPECT_GT(rule.values, 0u);
                                 seen.push_back(log.split.rms);
                             }),
              0)
        << b.shadow;
    ASSERT_EQ(seen.size(), b.epochs.size());
    EXPECT_EQ(seen.back(), b.epochs.back().split.rms);
    // The same recipe on the same data must give the same table and digest, and the digest must be
    // the one wgen computes from the table.
    EXPECT_EQ(a.table, b.table);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.sha256, wgen::tableDigest(a.table));
    ASSERT_EQ(a.epochs.size(), 2u);
    EXPECT_GT(a.best_epoch, 0u);
    // Through the engine, on the training captures.
    const BorderError rule = measure(small().fit, kRule.data()), trained = measure(small().fit, a.table.data());
    EXPECT_LT(trained.rms, rule.rms);
    EXPECT_LT(a.epochs.back().train_mse, a.first_batch_loss);

    // Another seed shuffles differently.
    r.seed ^= 1;
    Trained c;
    ASSERT_EQ(trainOnSamples(r, small().train, small().split, c), 0);
    EXPECT_NE(c.sha256, a.sha256);

    // Evaluation fingers are never trained on.
    Recipe e;
    e.first = 99;
    Trained d;
    EXPECT_EQ(trainBorder(e, d), -1);
}

TEST(BorderRecipe, ArgumentsRoundTrip)
{
    Recipe r;
    r.seed = 0x1234abcd;
    r.fingers = 57;
    r.holdout = 7;
    r.rate = 3.3e-4;
    // recipeArgs yields a space-separated command line starting with "border-train". Parsing the
    // remaining words must leave nothing unconsumed and print back identically.
    std::istringstream ss(recipeArgs(r));
    std::vector<std::string> args;
    for (std::string t; ss >> t;) {
        args.push_back(t);
    }
    ASSERT_EQ(args.at(0), "border-train");
    Recipe back;
    std::vector<std::string> rest;
    ASSERT_TRUE(parseRecipe(std::vector<std::string>(args.begin() + 1, args.end()), back, rest));
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(recipeArgs(back), recipeArgs(r));
    // The learning rate must survive printing and parsing as the exact same double.
    EXPECT_EQ(back.rate, r.rate);

    // Each case must be rejected: a missing value, a non-number, a zero batch, 25 impressions, a
    // zero rate, trailing text after a number, a negative finger count, and a word without the
    // leading dashes.
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"--seed"}, {"--seed", "x"}, {"--batch", "0"}, {"--impressions", "25"}, {"--rate", "0"},
             {"--rate", "1e-3x"}, {"--train-fingers", "-3"}, {"seed", "1"}}) {
        Recipe x;
        std::vector<std::string> rst;
        EXPECT_FALSE(parseRecipe(bad, x, rst)) << bad[0];
    }
}

} // namespace
