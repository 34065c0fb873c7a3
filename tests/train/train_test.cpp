// The match-prediction trainer on a few kit fingers: the fit is a logistic
// fit (known answer on synthetic blocks), it reproduces from its recipe, and
// its table passes the generator's shadow check and runs in the engine as
// the closed form says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dl_api_predict.h"
#include "g3_table.h"
#include "train.h"
#include "adopted.h"
#include "weightgen.h"
#include "../support/Sanitizers.h"

namespace
{

// A block whose every 4x4 region's best cell has distance d (others unpaired).
train::Block uniformBlock(uint16_t d, bool genuine)
{
    train::Block b;
    b.dist.fill(ML_DIST_NONE);
    for (uint32_t y = 0; y < 8; y += 4) {
        for (uint32_t x = 0; x < 48; x += 4) {
            b.dist[y * train::kGridW + x] = d;
        }
    }
    b.genuine = genuine;
    return b;
}

TEST(TrainFit, RecoversKnownLogOdds)
{
    // Blocks at three means with genuine shares set by log-odds 6 m - 3:
    // the fit must return alpha 6, beta 3 (counts chosen so the shares are
    // close to exact).
    std::vector<train::Block> blocks;
    const uint16_t dists[] = {486, 243, 0}; // mean 0, 0.5, 1
    for (uint16_t d : dists) {
        const double m = train::regionMean(uniformBlock(d, true));
        const double p = 1.0 / (1.0 + std::exp(-(6 * m - 3)));
        const int pos = int(std::lround(1000 * p));
        for (int i = 0; i < 1000; ++i) {
            blocks.push_back(uniformBlock(d, i < pos));
        }
    }
    const train::Fit f = train::fitLogistic(blocks);
    ASSERT_TRUE(f.converged);
    EXPECT_NEAR(f.alpha, 6.0, 0.02);
    EXPECT_NEAR(f.beta, 3.0, 0.02);
    EXPECT_EQ(f.a, std::lround(256 * f.alpha));

    // One label only: no fit.
    std::vector<train::Block> one(10, uniformBlock(100, true));
    EXPECT_FALSE(train::fitLogistic(one).converged);
}

TEST(TrainFit, RuleTableWithPriorIsTheCommittedOne)
{
    const std::vector<int32_t> t = wgen::matchPredictValues(5, wgen::kPredictPriorA, wgen::kPredictPriorB);
    ASSERT_EQ(t.size(), 7454u);
    // (An adopted trained table replaces the library's; the manifest test
    // then checks the rule-built one.)
    if (g3_table_find(WGT_IMAGE_MATCH_PREDICT)->trained == 0) {
        EXPECT_TRUE(std::equal(t.begin(), t.end(), WGT_IMAGE_MATCH_PREDICT));
    }
    // The shadow checks a table against its own a, b.
    EXPECT_EQ(wgen::checkMatchPredict(t, 5, wgen::kPredictPriorA, wgen::kPredictPriorB), "");
    EXPECT_NE(wgen::checkMatchPredict(t, 5, wgen::kPredictPriorA + 200, wgen::kPredictPriorB), "");
    EXPECT_NE(wgen::checkMatchPredict(std::vector<int32_t>(t.begin(), t.end() - 1), 5, 1463, 512), "");
}

TEST(TrainMatchPredict, SmallRunIsDeterministicAndPassesTheShadow)
{
#if ZEL_UNDER_ASAN
    // Two enrol-and-match runs over the sessions, which run under the
    // sanitizers in their own suites: plain build only.
    GTEST_SKIP() << "trainer run: plain build only";
#endif
    train::Recipe r;
    r.first = 1000;
    r.fingers = 14; // the smallest count whose blocks carry both labels
    r.subset = 11;
    train::Trained a, b;
    ASSERT_EQ(train::trainMatchPredict(r, a), 0) << a.shadow;
    ASSERT_EQ(train::trainMatchPredict(r, b), 0) << b.shadow;
    EXPECT_GT(a.genuine_blocks, 0u);
    EXPECT_GT(a.impostor_blocks, 0u);
    EXPECT_TRUE(a.shadow.empty());
    EXPECT_EQ(a.sha256.size(), 64u);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.table, b.table);
    EXPECT_EQ(train::recipeLine(a), train::recipeLine(b));
    EXPECT_EQ(a.sha256, wgen::tableDigest(wgen::matchPredictValues(5, a.fit.a, a.fit.b)));

    // The fitted table runs in the fixed-point engine as its closed form
    // (within the shadow's 2 units), and the fit does not lose to the
    // prior on its own training blocks.
    train::Collection c;
    ASSERT_EQ(train::collect(r.first, r.fingers, r.subset, r.seed,
                             wgen::ruleBuiltValues("WGT_IMAGE_MATCH_PREDICT").data(), c),
              0);
    ASSERT_EQ(c.blocks.size(), size_t(a.genuine_blocks) + a.impostor_blocks);
    for (const train::Block &blk : c.blocks) {
        const double want = a.fit.a * train::regionMean(blk) - a.fit.b;
        ASSERT_NEAR(train::engineRc(blk, a.table.data()), want, 2.0);
    }
    EXPECT_LE(train::logLoss(c.blocks, a.table.data()),
              train::logLoss(c.blocks, wgen::ruleBuiltValues("WGT_IMAGE_MATCH_PREDICT").data()) + 1e-3);
}

} // namespace
