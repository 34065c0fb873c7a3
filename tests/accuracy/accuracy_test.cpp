// The accuracy harness: its error-rate routines on known answers, and a
// smoke run of the whole road on a few synthetic fingers per sensor.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "harness.h"
#include "metrics.h"

namespace
{

using accuracy::Trial;
using Scores = std::vector<int64_t>;

struct EerCase {
    const char *name;
    Scores genuine, impostor;
    double eer;
    int64_t threshold;
};

TEST(AccuracyMetrics, EqualErrorRateKnownAnswers)
{
    const EerCase cases[] = {
        {"overlapping", {5, 6, 7, 8}, {1, 2, 3, 6}, 0.25, 6},
        {"disjoint", {5, 6, 7}, {1, 2, 3}, 0.0, 5},
        {"identical", {1, 2, 3}, {1, 2, 3}, 0.5, 2}, // lowest t* of the tie
        {"unsorted", {8, 5, 7, 6}, {6, 3, 1, 2}, 0.25, 6},
    };
    for (const EerCase &c : cases) {
        SCOPED_TRACE(c.name);
        const accuracy::Eer e = accuracy::equal_error_rate(c.genuine, c.impostor);
        EXPECT_DOUBLE_EQ(e.eer, c.eer);
        EXPECT_EQ(e.threshold, c.threshold);
    }
    EXPECT_DOUBLE_EQ(accuracy::equal_error_rate({}, {1}).eer, 0.5);
}

TEST(AccuracyMetrics, FnmrAtFmrNeedsEnoughImpostors)
{
    // 10 impostors resolve 10 % but not 1 %.
    const Scores imp{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Scores gen{5, 9, 11, 12};
    const accuracy::OperatingPoint p = accuracy::fnmr_at_fmr(gen, imp, 0.1);
    ASSERT_TRUE(p.defined);
    EXPECT_EQ(p.threshold, 10); // FMR 1/10
    EXPECT_DOUBLE_EQ(p.fnmr, 0.5);
    const accuracy::OperatingPoint none = accuracy::fnmr_at_fmr(gen, imp, 0.01);
    EXPECT_FALSE(none.defined);
    // A target no observed score meets is met above the highest score.
    const accuracy::OperatingPoint top = accuracy::fnmr_at_fmr({3}, Scores(100, 3), 0.01);
    ASSERT_TRUE(top.defined);
    EXPECT_EQ(top.threshold, 4);
    EXPECT_DOUBLE_EQ(top.fnmr, 1.0);
    const accuracy::OperatingPoint at = accuracy::rates_at(gen, imp, 9);
    EXPECT_DOUBLE_EQ(at.fmr, 0.2);
    EXPECT_DOUBLE_EQ(at.fnmr, 0.25);
}

TEST(AccuracyMetrics, BootstrapReproducesFromItsSeed)
{
    std::vector<Trial> gen, imp;
    for (uint32_t f = 0; f < 20; ++f) {
        for (int k = 0; k < 4; ++k) {
            gen.push_back({f, static_cast<int64_t>(40 + (f * 7 + static_cast<uint32_t>(k) * 13) % 50)});
            imp.push_back({f, static_cast<int64_t>((f * 11 + static_cast<uint32_t>(k) * 17) % 60)});
        }
    }
    const accuracy::Interval a = accuracy::bootstrap_eer(gen, imp, 20, 200, 42);
    const accuracy::Interval b = accuracy::bootstrap_eer(gen, imp, 20, 200, 42);
    const accuracy::Interval c = accuracy::bootstrap_eer(gen, imp, 20, 200, 43);
    EXPECT_EQ(a.lo, b.lo);
    EXPECT_EQ(a.hi, b.hi);
    EXPECT_LE(a.lo, a.hi);
    const double point = accuracy::equal_error_rate(accuracy::scores(gen), accuracy::scores(imp)).eer;
    EXPECT_LE(a.lo, point);
    EXPECT_GE(a.hi, point);
    EXPECT_TRUE(a.lo != c.lo || a.hi != c.hi); // the seed matters
}

double mean(const std::vector<Trial> &t)
{
    double s = 0;
    for (const Trial &x : t) {
        s += static_cast<double>(x.score);
    }
    return t.empty() ? 0 : s / static_cast<double>(t.size());
}

class AccuracySmoke : public ::testing::TestWithParam<synth::Sensor>
{
};

TEST_P(AccuracySmoke, TenFingersSeparateAndRepeat)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sessions it drives run under the sanitizers in their own suites;
    // here the run would only be slow.
    GTEST_SKIP() << "smoke run of the harness: plain build only";
#endif
    accuracy::Config cfg;
    cfg.sensor = GetParam();
    cfg.first_finger = 0;
    cfg.fingers = 10;
    cfg.subset = 3;
    accuracy::Result a, b;
    ASSERT_EQ(accuracy::run(cfg, a), 0);
    EXPECT_GE(a.captures, 80u); // every probe, and the enrolment captures used
    EXPECT_LE(a.captures, 240u);
    EXPECT_EQ(a.enrolled + a.fte, 10u);
    EXPECT_EQ(a.genuine.size() + a.genuine_not_run, 80u);
    ASSERT_FALSE(a.genuine.empty());
    ASSERT_FALSE(a.impostor.empty());
    EXPECT_GT(mean(a.genuine), mean(a.impostor));
    EXPECT_LE(a.impostor_subset.size(), a.impostor.size());

    // Same seeds, same numbers: a finger's genuine scores depend only on its
    // own prints, so a shorter rerun must repeat the first fingers' scores.
    accuracy::Config shorter = cfg;
    shorter.fingers = 3;
    ASSERT_EQ(accuracy::run(shorter, b), 0);
    std::vector<int64_t> first;
    for (const Trial &t : a.genuine) {
        if (t.finger < shorter.fingers) {
            first.push_back(t.score);
        }
    }
    EXPECT_EQ(first, accuracy::scores(b.genuine));
    EXPECT_FALSE(first.empty());
}

INSTANTIATE_TEST_SUITE_P(Sensors, AccuracySmoke,
                         ::testing::Values(synth::Sensor::RI528, synth::Sensor::VO520),
                         [](const ::testing::TestParamInfo<synth::Sensor> &i) {
                             return std::string(synth::sensor_name(i.param));
                         });

} // namespace
