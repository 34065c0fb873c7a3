// The accuracy harness: its error-rate routines on known answers, and a
// smoke run of the whole road on a few synthetic fingers per sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "baseline_results.h"
#include "det.h"
#include "harness.h"
#include "metrics.h"
#include "../support/Sanitizers.h"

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

TEST(AccuracyMetrics, FnmrAtFmrNeedsEnoughImpostorErrors)
{
    // 300 impostors allow 30 false matches at 10 %, 3 at 1 %: they resolve
    // 10 % and not 1 %.
    Scores imp;
    for (int64_t s = 1; s <= 300; ++s) {
        imp.push_back(s);
    }
    const Scores gen{5, 9, 280, 300};
    const accuracy::OperatingPoint p = accuracy::fnmr_at_fmr(gen, imp, 0.1);
    ASSERT_TRUE(p.defined);
    EXPECT_EQ(p.threshold, 271); // FMR 30/300
    EXPECT_DOUBLE_EQ(p.fnmr, 0.5);
    EXPECT_FALSE(accuracy::fnmr_at_fmr(gen, imp, 0.01).defined);
    // The least number of errors, at its edge: 29.9 is too few, 30 enough.
    const struct {
        size_t impostors;
        double target;
        bool resolves;
    } cases[] = {{299, 0.1, false}, {300, 0.1, true}, {79200, 0.0001, false}, {79200, 0.001, true},
                 {300000, 0.0001, true}, {8000, 0.001, false}, {0, 0.01, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(accuracy::resolves(c.impostors, c.target), c.resolves) << c.impostors << " " << c.target;
        EXPECT_EQ(accuracy::fnmr_at_fmr(gen, Scores(c.impostors, 1), c.target).defined, c.resolves)
            << c.impostors << " " << c.target;
    }
    // A target no observed score meets is met above the highest score.
    const accuracy::OperatingPoint top = accuracy::fnmr_at_fmr({3}, Scores(3000, 3), 0.01);
    ASSERT_TRUE(top.defined);
    EXPECT_EQ(top.threshold, 4);
    EXPECT_DOUBLE_EQ(top.fnmr, 1.0);
    const accuracy::OperatingPoint at = accuracy::rates_at(gen, imp, 9);
    EXPECT_DOUBLE_EQ(at.fmr, 292.0 / 300.0);
    EXPECT_DOUBLE_EQ(at.fnmr, 0.25);
}

TEST(AccuracyMetrics, BootstrapReproducesFromItsSeed)
{
    std::vector<Trial> gen, imp;
    for (uint32_t f = 0; f < 20; ++f) {
        for (int k = 0; k < 4; ++k) {
            gen.push_back({f, f, static_cast<int64_t>(40 + (f * 7 + static_cast<uint32_t>(k) * 13) % 50)});
            imp.push_back({f, (f + 1 + static_cast<uint32_t>(k)) % 20,
                           static_cast<int64_t>((f * 11 + static_cast<uint32_t>(k) * 17) % 60)});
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

struct ReachableCase {
    const char *name;
    Scores genuine, impostor;
    int64_t threshold;
    double fmr, fnmr;
};

TEST(AccuracyMetrics, BestReachablePointKnownAnswers)
{
    const ReachableCase cases[] = {
        {"disjoint", {5, 6, 7}, {1, 2, 3}, 5, 0.0, 0.0},
        {"overlapping, lowest threshold of the tie", {2, 4, 6, 8}, {1, 3, 5, 7}, 4, 0.5, 0.25},
        // Score-0 jump: the EER (0.3125 at t 10, the midpoint of FMR 1/8 and
        // FNMR 1/2) lies below every reachable max(FMR, FNMR).
        {"score-0 jump", {0, 0, 10, 10}, {0, 0, 0, 0, 0, 0, 0, 10}, 10, 0.125, 0.5},
        {"nothing separates", {3}, {3, 3}, 3, 1.0, 0.0},
    };
    for (const ReachableCase &c : cases) {
        SCOPED_TRACE(c.name);
        const accuracy::OperatingPoint p = accuracy::best_reachable(c.genuine, c.impostor);
        ASSERT_TRUE(p.defined);
        EXPECT_EQ(p.threshold, c.threshold);
        EXPECT_DOUBLE_EQ(p.fmr, c.fmr);
        EXPECT_DOUBLE_EQ(p.fnmr, c.fnmr);
    }
    EXPECT_DOUBLE_EQ(accuracy::equal_error_rate({0, 0, 10, 10}, {0, 0, 0, 0, 0, 0, 0, 10}).eer, 0.3125);
    EXPECT_FALSE(accuracy::best_reachable({}, {1}).defined);
}

// Trials of 20 fingers whose genuine scores sit `gap` above a spread of
// impostor scores (probe finger f, 4 trials each, against fingers f+1..f+4).
void spreadTrials(int64_t gap, std::vector<Trial> &gen, std::vector<Trial> &imp)
{
    for (uint32_t f = 0; f < 20; ++f) {
        for (uint32_t k = 0; k < 4; ++k) {
            gen.push_back({f, f, gap + static_cast<int64_t>((f * 7 + k * 13) % 50)});
            imp.push_back({f, (f + 1 + k) % 20, static_cast<int64_t>((f * 11 + k * 17) % 60)});
        }
    }
}

TEST(AccuracyMetrics, PairedDifferenceDrawsTheSameFingersForBoth)
{
    std::vector<Trial> gen, imp, farGen, farImp;
    spreadTrials(40, gen, imp);
    const accuracy::Trials a{&gen, &imp};
    // Against itself: every draw gives both systems the same fingers, so
    // every difference is 0 (unpaired draws would spread around 0).
    for (const accuracy::Statistic &st : {accuracy::eer_statistic(), accuracy::best_reachable_statistic(),
                                          accuracy::fnmr_at_fmr_statistic(0.1)}) {
        const accuracy::Difference d = accuracy::paired_difference(a, a, 20, 200, 42, st);
        EXPECT_EQ(d.value, 0.0);
        EXPECT_EQ(d.ci.lo, 0.0);
        EXPECT_EQ(d.ci.hi, 0.0);
    }
    // Against a system with EER 0 on every draw: the interval is the EER's
    // own bootstrap interval, from the same draws as bootstrap_eer.
    spreadTrials(1000, farGen, farImp);
    const accuracy::Difference d =
        accuracy::paired_difference(a, accuracy::Trials{&farGen, &farImp}, 20, 200, 42, accuracy::eer_statistic());
    const accuracy::Interval own = accuracy::bootstrap_eer(gen, imp, 20, 200, 42);
    EXPECT_DOUBLE_EQ(d.value, accuracy::equal_error_rate(accuracy::scores(gen), accuracy::scores(imp)).eer);
    EXPECT_EQ(d.ci.lo, own.lo);
    EXPECT_EQ(d.ci.hi, own.hi);
    EXPECT_GT(d.ci.hi, d.ci.lo);
    // The statistics on the whole set match the point routines.
    Scores g = accuracy::scores(gen), i = accuracy::scores(imp);
    std::sort(g.begin(), g.end());
    std::sort(i.begin(), i.end());
    const accuracy::OperatingPoint best = accuracy::best_reachable(g, i);
    EXPECT_DOUBLE_EQ(accuracy::best_reachable_statistic()(g, i), std::max(best.fmr, best.fnmr));
    const accuracy::OperatingPoint at = accuracy::fnmr_at_fmr(g, i, 0.5); // 80 impostors: 40 false matches allowed
    ASSERT_TRUE(at.defined);
    EXPECT_DOUBLE_EQ(accuracy::fnmr_at_fmr_statistic(0.5)(g, i), at.fnmr);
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
#if ZEL_UNDER_ASAN
    // The sessions it drives run under the sanitizers in their own suites;
    // here the run would only be slow.
    GTEST_SKIP() << "smoke run of the harness: plain build only";
#endif
    accuracy::Config cfg;
    cfg.sensor = GetParam();
    cfg.first_finger = 0;
    cfg.fingers = 10;
    cfg.subset = 3;
    cfg.learning_run = true;
    accuracy::Result a, b, c;
    ASSERT_EQ(accuracy::run(cfg, a), 0);
    EXPECT_GE(a.captures, 80u); // every probe, and the enrolment captures and re-touches used
    EXPECT_LE(a.captures, 80u + 10u * (16u + cfg.retouches));
    EXPECT_LE(a.fte, a.fte_no_retouch);
    EXPECT_LE(a.retouch_captures, cfg.retouches * a.fte_no_retouch);
    // Every zero-score genuine trial has exactly one cause.
    const accuracy::ZeroCauses &z = a.zero;
    EXPECT_EQ(z.zero, std::count_if(a.genuine.begin(), a.genuine.end(), [](const Trial &t) { return t.score == 0; }));
    EXPECT_EQ(z.no_candidates + z.no_alignment + z.few_pairs + z.below_lower + z.overlap_rule + z.other, z.zero);
    EXPECT_EQ(z.overlap_all[0] + z.overlap_all[1] + z.overlap_all[2] + z.overlap_all[3], a.genuine.size());
    EXPECT_EQ(z.kp_zero[0] + z.kp_zero[1] + z.kp_zero[2] + z.kp_zero[3], z.zero);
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

    // The learning-on run: every probe is a genuine trial; each extracted
    // probe meets the 3 subset fingers' templates, and an update needs an
    // accept.
    const accuracy::Result::Deployed &on = a.learn_on, &off = a.learn_off;
    EXPECT_EQ(on.trials, 80u);
    EXPECT_LE(on.accepted, on.trials);
    EXPECT_GT(on.accepted, on.trials / 2);
    EXPECT_LE(on.updates, on.accepted);
    EXPECT_LE(on.impostor_trials, 3u * 80u);
    EXPECT_GE(on.impostor_trials + 3u * a.fta + 80u * a.fte, 3u * 80u);
    EXPECT_LE(on.impostor_updates, on.impostor_accepted);
    EXPECT_LE(on.templates_changed_by_impostors, on.impostor_updates);
    EXPECT_LT(on.impostor_accepted, on.impostor_trials / 4);
    // Learning off runs the same trials and changes no template.
    EXPECT_EQ(off.trials, on.trials);
    EXPECT_EQ(off.impostor_trials, on.impostor_trials);
    EXPECT_GT(off.accepted, off.trials / 2);
    EXPECT_EQ(off.updates + off.impostor_updates + off.templates_changed_by_impostors, 0u);
    // Its counts repeat from the same seeds (templates change as it goes, so
    // order and write-back must be deterministic too).
    ASSERT_EQ(accuracy::run(shorter, c), 0);
    EXPECT_TRUE(b.learn_off == c.learn_off);
    EXPECT_TRUE(b.learn_on == c.learn_on);
    EXPECT_EQ(b.learn_on.trials, 24u);
    EXPECT_EQ(accuracy::scores(b.impostor), accuracy::scores(c.impostor));
}

INSTANTIATE_TEST_SUITE_P(Sensors, AccuracySmoke,
                         ::testing::Values(synth::Sensor::RI528, synth::Sensor::VO520),
                         [](const ::testing::TestParamInfo<synth::Sensor> &i) {
                             return std::string(synth::sensor_name(i.param));
                         });

} // namespace

namespace
{

// The baseline program's results: one operating point, failures kept apart.
TEST(BaselineResults, RatesFromOneRun)
{
    const std::string text = "# comment\n"
                             "stages 5\n"
                             "prints 0 3\nprints 1 2\nprints 2 0\n"
                             "trial 0 16 0 1\n"  // genuine match
                             "trial 0 17 0 0\n"  // genuine non-match
                             "trial 0 18 0 -1\n" // probe not processed
                             "trial 0 16 1 1\n"  // false match
                             "trial 0 16 2 -2\n" // template finger not enrolled
                             "trial 1 16 1 1\n"
                             "trial 1 16 0 0\n"
                             "trial 1 17 0 0\n";
    accuracy::BaselineRun run;
    ASSERT_TRUE(accuracy::parse_baseline_run(text, run));
    EXPECT_EQ(run.stages, 5);
    const accuracy::BaselineRates r = accuracy::baseline_rates(run);
    EXPECT_EQ(r.fingers, 3u);
    EXPECT_EQ(r.fte, 1u);
    EXPECT_EQ(r.genuine, 4u);
    EXPECT_EQ(r.genuine_run, 3u);
    EXPECT_EQ(r.impostor, 4u);
    EXPECT_EQ(r.impostor_run, 3u);
    EXPECT_EQ(r.probes, 5u);
    EXPECT_EQ(r.probes_failed, 1u);
    EXPECT_DOUBLE_EQ(r.fmr, 1.0 / 3);
    EXPECT_DOUBLE_EQ(r.fnmr, 1.0 / 3);
    EXPECT_DOUBLE_EQ(r.fmr_generalised, 1.0 / 4);
    EXPECT_DOUBLE_EQ(r.fnmr_generalised, 2.0 / 4); // the unprocessed probe counts as a non-match
    EXPECT_DOUBLE_EQ(r.eer_lo, 1.0 / 3);
    EXPECT_DOUBLE_EQ(r.eer_hi, 1.0 / 3);
}

TEST(BaselineResults, MalformedFilesAreRefused)
{
    const char *const bad[] = {
        "",                                      // nothing
        "prints 0 1\ntrial 0 16 0 1\n",          // no stage count
        "stages 5\n",                            // no finger
        "stages 5\nprints 1 1\n",                // fingers out of order
        "stages 5\nprints 0 1\ntrial 0 16 1 1\n", // template finger unknown
        "stages 5\nprints 0 1\ntrial 0 16 0 2\n", // outcome out of range
        "stages 5\nprints 0 0\ntrial 0 16 0 0\n", // a finger without prints cannot give an answer
        "stages 5\nprints 0 1\ntrial 0 16 0 -2\n", // nor be "not enrolled" with prints
        "stages 5\nprints 0 1\ntrial 0 16 0\n",   // short line
        "stages 5\nprints 0 1\ntrial 0 -16 0 1\n", // sign
        "stages 5\nprints 0 99999999999\n",       // out of range
        "stages 5\nstages 5\nprints 0 1\n",       // twice
        "stages 5\nprints 0 1\nbogus 1\n",        // unknown key
    };
    for (const char *t : bad) {
        accuracy::BaselineRun run;
        EXPECT_FALSE(accuracy::parse_baseline_run(t, run)) << t;
    }
}

TEST(BaselineResults, SpeedFile)
{
    accuracy::BaselineSpeed s;
    ASSERT_TRUE(accuracy::parse_baseline_speed("stages 5\nidentify_1 0.02\nidentify_50 0.31\nper_sample 0.0012\n"
                                               "extract 0.015\nprobes 40 40\n",
                                               s));
    EXPECT_EQ(s.stages, 5);
    EXPECT_DOUBLE_EQ(s.per_sample, 0.0012);
    EXPECT_DOUBLE_EQ(s.extract, 0.015);
    EXPECT_FALSE(accuracy::parse_baseline_speed("stages 5\nidentify_1 0.02\n", s));            // incomplete
    EXPECT_FALSE(accuracy::parse_baseline_speed("stages 5\nidentify_1 -1\nidentify_50 1\n"
                                                "per_sample 1\nextract 1\n",
                                                s)); // negative time
    // The slope and what it leaves for extraction are differences: noise may make them negative.
    EXPECT_TRUE(accuracy::parse_baseline_speed("stages 5\nidentify_1 0.001\nidentify_50 0.0009\n"
                                               "per_sample -0.000001\nextract 0.001005\n",
                                               s));
    EXPECT_FALSE(accuracy::parse_baseline_speed("stages 5\nidentify_1 1x\nidentify_50 1\n"
                                                "per_sample 1\nextract 1\n",
                                                s)); // trailing junk
}

// The keypoint baseline's file: the listed trials, each once.
TEST(BaselineResults, KeypointBaselineFile)
{
    std::string text = "set 2 3 2\nkeypoints 0 0 5\nkeypoints 1 2 1\n";
    text += "score 0 2 0 7\nscore 0 2 1 2\nscore 1 2 0 -1\nscore 1 2 1 -1\nspeed 0.003 0.0004\n";
    text += "kp 0 2 10.5 3.25 4.0\n";
    accuracy::SiftRun r;
    ASSERT_TRUE(accuracy::parse_sift_run(text, r));
    EXPECT_EQ(r.score(0, 0, 0), 7);
    EXPECT_EQ(r.score(0, 0, 1), 2);
    EXPECT_EQ(r.score(1, 0, 0), -1);
    EXPECT_EQ(r.keypoints[0], 5u);
    EXPECT_EQ(r.keypoints[5], 1u);
    EXPECT_DOUBLE_EQ(r.decision_s, 0.0004);
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_DOUBLE_EQ(r.samples[0].y, 3.25);
    const std::string head = "set 2 3 2\n", speed = "speed 0.003 0.0004\n";
    const std::string all = "score 0 2 0 7\nscore 0 2 1 2\nscore 1 2 0 -1\nscore 1 2 1 -1\n";
    const std::string bad[] = {
        all + speed,                                             // no set line first
        head + speed,                                             // no trial
        head + all + "score 0 2 0 7\n" + speed,                  // a trial twice
        head + all,                                               // no speed
        head + all + speed + "score 0 1 0 3\n",                  // an enrolment impression as probe
        head + all + speed + "keypoints 2 0 1\n",                // finger out of range
        head + all + speed + "score 0 2 0 -2\n",                 // score out of range
        "set 100000 1000 1\n" + all + speed,                     // too large to hold
        head + all + speed + "bogus 1\n",                        // unknown key
    };
    for (const std::string &t : bad) {
        EXPECT_FALSE(accuracy::parse_sift_run(t, r)) << t;
    }
}

TEST(BaselineResults, SpeedRunsPairWithinRepetitions)
{
    const std::string text = "RI528 ours 1 0.0005 0.00002\n"
                             "RI528 sift 1 0.005 0.004\n"   // ratio 200
                             "RI528 sift 2 0.005 0.002\n"   // ratio 50
                             "RI528 ours 2 0.0005 0.00004\n"
                             "VO520 ours 1 0.0002 0.00001\n" // no SIFT: left out
                             "RI528 ours 3 0.0005 0.00001\n"
                             "RI528 sift 3 0.005 0.001\n";  // ratio 100
    std::vector<accuracy::SpeedSensor> s;
    ASSERT_TRUE(accuracy::parse_speed_runs(text, s));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].sensor, "RI528");
    ASSERT_EQ(s[0].repetitions.size(), 3u);
    std::vector<double> ratios;
    for (const accuracy::SpeedRepetition &r : s[0].repetitions) {
        ratios.push_back(r.ratio());
    }
    const accuracy::Spread sp = accuracy::spread(ratios);
    EXPECT_DOUBLE_EQ(sp.median, 100);
    EXPECT_DOUBLE_EQ(sp.lo, 50);
    EXPECT_DOUBLE_EQ(sp.hi, 200);
    EXPECT_EQ(s[1].sensor, "VO520");
    EXPECT_TRUE(s[1].repetitions.empty());
    EXPECT_DOUBLE_EQ(accuracy::spread({4, 1, 3, 2}).median, 2.5);
    const char *const bad[] = {
        "RI528 both 1 0.1 0.1\n",                        // unknown system
        "RI528 ours 1 0.1 0\n",                          // no time
        "RI528 ours 1 0.1 -0.1\n",                       // negative time
        "RI528 ours 1 0.1\n",                            // short line
        "RI528 ours x 0.1 0.1\n",                        // repetition not a number
        "RI528 ours 1 0.1 0.1\nRI528 ours 1 0.1 0.2\n", // a repetition twice
    };
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(accuracy::parse_speed_runs(b, s));
    }
}

TEST(BaselineResults, MinutiaeFile)
{
    accuracy::MinutiaeCounts m;
    ASSERT_TRUE(accuracy::parse_minutiae("minutiae 0 0 3\nminutiae 0 1 0\nm 0 16 12 7\n", m));
    ASSERT_EQ(m.images.size(), 2u);
    EXPECT_EQ(m.images[0].second, 3u);
    ASSERT_EQ(m.samples.size(), 1u);
    EXPECT_DOUBLE_EQ(m.samples[0].x, 12);
    for (const char *t : {"minutiae 0 0\n", "minutiae 0 0 -1\n", "m 0 16 1\n", "minutia 0 0 1\n"}) {
        EXPECT_FALSE(accuracy::parse_minutiae(t, m)) << t;
    }
}

TEST(AccuracyMetrics, PairedFiguresAreTheSingleFigureDraws)
{
    std::vector<Trial> gen, imp, g2, i2;
    spreadTrials(40, gen, imp);
    spreadTrials(20, g2, i2);
    const accuracy::Trials a{&gen, &imp}, b{&g2, &i2};
    const std::vector<accuracy::Statistic> stats{accuracy::eer_statistic(),
                                                 accuracy::best_reachable_statistic(),
                                                 accuracy::fnmr_at_fmr_statistic(0.1)};
    const std::vector<accuracy::PairedFigures> pf = accuracy::paired_figures(a, b, 20, 200, 42, stats);
    ASSERT_EQ(pf.size(), stats.size());
    for (size_t k = 0; k < stats.size(); ++k) {
        SCOPED_TRACE(k);
        const accuracy::Difference d = accuracy::paired_difference(a, b, 20, 200, 42, stats[k]);
        EXPECT_EQ(pf[k].d.value, d.value);
        EXPECT_EQ(pf[k].d.ci.lo, d.ci.lo);
        EXPECT_EQ(pf[k].d.ci.hi, d.ci.hi);
        EXPECT_DOUBLE_EQ(pf[k].a - pf[k].b, d.value);
    }
    // Each system's own interval is its own bootstrap's, from the same draws.
    const accuracy::Interval ea = accuracy::bootstrap_eer(gen, imp, 20, 200, 42);
    const accuracy::Interval eb = accuracy::bootstrap_eer(g2, i2, 20, 200, 42);
    EXPECT_EQ(pf[0].a_ci.lo, ea.lo);
    EXPECT_EQ(pf[0].a_ci.hi, ea.hi);
    EXPECT_EQ(pf[0].b_ci.lo, eb.lo);
    EXPECT_EQ(pf[0].b_ci.hi, eb.hi);
}

TEST(AccuracyMetrics, PoolKeepsEverySetsFingersApart)
{
    // Two sets whose fingers share indices: pooled, set 2's finger f is
    // finger 3 + f, so a bootstrap over the pool draws 6 distinct fingers.
    const std::vector<Trial> s1{{0, 1, 10}, {2, 0, 12}, {1, 1, 11}}, s2{{0, 2, 20}, {2, 2, 22}};
    const std::vector<Trial> pooled = accuracy::pool_trials({{&s1, 3}, {&s2, 3}});
    ASSERT_EQ(pooled.size(), 5u);
    const uint32_t want[] = {0, 2, 1, 3, 5}, wantAgainst[] = {1, 0, 1, 5, 5};
    for (size_t k = 0; k < pooled.size(); ++k) {
        EXPECT_EQ(pooled[k].finger, want[k]) << k;
        EXPECT_EQ(pooled[k].against, wantAgainst[k]) << k;
    }
    EXPECT_EQ(pooled[3].score, 20);
    // On the pool the bootstrap sees set 2's trials: a pool whose second set
    // is all errors has a wider interval than the first set alone.
    std::vector<Trial> g1, i1, g2, i2;
    spreadTrials(200, g1, i1); // set 1 separates perfectly
    for (uint32_t f = 0; f < 20; ++f) {
        g2.push_back({f, f, 5});
        i2.push_back({f, (f + 1) % 20, f % 2 == 0 ? 9 : 1});
    }
    const std::vector<Trial> pg = accuracy::pool_trials({{&g1, 20}, {&g2, 20}}),
                             pi = accuracy::pool_trials({{&i1, 20}, {&i2, 20}});
    const accuracy::Interval alone = accuracy::bootstrap_eer(g1, i1, 20, 200, 7);
    const accuracy::Interval pool = accuracy::bootstrap_eer(pg, pi, 40, 200, 7);
    EXPECT_EQ(alone.hi, 0.0);
    EXPECT_GT(pool.lo, 0.0);
}

// 20 fingers, one genuine trial each at 100; every probe meets every other
// finger's template, and only finger 0's template draws impostor scores
// above the genuine ones (200). The EER is half the weight of the trials
// against finger 0: 19 of 380 on the whole set.
void sharedTemplateTrials(std::vector<Trial> &gen, std::vector<Trial> &imp)
{
    for (uint32_t p = 0; p < 20; ++p) {
        gen.push_back({p, p, 100});
        for (uint32_t t = 0; t < 20; ++t) {
            if (t != p) {
                imp.push_back({p, t, t == 0 ? 200 : 0});
            }
        }
    }
}

TEST(AccuracyMetrics, BootstrapDrawsBothFingersOfAnImpostorTrial)
{
    std::vector<Trial> gen, imp, cleanImp;
    sharedTemplateTrials(gen, imp);
    for (Trial t : imp) {
        t.score = 0;
        cleanImp.push_back(t);
    }
    EXPECT_DOUBLE_EQ(accuracy::equal_error_rate(accuracy::scores(gen), accuracy::scores(imp)).eer, 19.0 / 760);
    // The 19 trials against finger 0 stand or fall together: a draw without
    // finger 0 (about a third of them) has no false match at all, one with it
    // twice about twice the whole set's. Drawn by probe finger alone, every
    // draw would keep one trial against finger 0 per probe, the EER between
    // 17 and 20 of 760 (an interval 0.4 points wide at most).
    const accuracy::Interval ci = accuracy::bootstrap_eer(gen, imp, 20, 400, 11);
    EXPECT_EQ(ci.lo, 0.0);
    EXPECT_GT(ci.hi, 0.04);
    // Paired against a system with no false match, the difference and each
    // system's own figures take the same two-sided draws.
    const std::vector<accuracy::PairedFigures> pf = accuracy::paired_figures(
        accuracy::Trials{&gen, &imp}, accuracy::Trials{&gen, &cleanImp}, 20, 400, 11,
        {accuracy::eer_statistic(), accuracy::fnmr_at_fmr_statistic(0.01)});
    EXPECT_EQ(pf[0].a_ci.lo, ci.lo);
    EXPECT_EQ(pf[0].a_ci.hi, ci.hi);
    EXPECT_EQ(pf[0].d.ci.lo, 0.0);
    EXPECT_EQ(pf[0].d.ci.hi, ci.hi);
    EXPECT_GT(pf[0].a_se, 0.015);
    EXPECT_EQ(pf[0].b_se, 0.0);
    // FNMR at FMR 1 %: with finger 0 drawn, every genuine trial must be
    // refused to keep the false matches out (FNMR 1); without it, none is.
    EXPECT_EQ(pf[1].a_ci.lo, 0.0);
    EXPECT_EQ(pf[1].a_ci.hi, 1.0);
    EXPECT_EQ(pf[1].d.ci.lo, 0.0);
    EXPECT_EQ(pf[1].d.ci.hi, 1.0);
}

// A set of `n` genuine trials, `refused` of them scoring 0 and the rest 5,
// and impostor trials all scoring 0, numbered from finger 0.
void genuineSet(uint32_t n, uint32_t refused, std::vector<Trial> &gen, std::vector<Trial> &imp)
{
    for (uint32_t f = 0; f < n; ++f) {
        gen.push_back({f, f, f < refused ? 0 : 5});
        imp.push_back({f, (f + 1) % n, 0});
    }
}

// The share of genuine trials scoring below 1: over pooled sets of equal
// size, exactly the mean of the sets' own.
const accuracy::Statistic kRefused{[](const accuracy::ScoreTable &t) {
    uint64_t below = 0;
    for (size_t k = 0; k < t.score.size() && t.score[k] < 1; ++k) {
        below += t.g[k];
    }
    return t.genuine == 0 ? 1.0 : static_cast<double>(below) / static_cast<double>(t.genuine);
}};

TEST(AccuracyMetrics, SetBootstrapDrawsWholeSets)
{
    // Four sets of 10 fingers: two refuse no genuine trial, two refuse 8.
    std::vector<std::vector<Trial>> gen(4), imp(4);
    for (uint32_t s = 0; s < 4; ++s) {
        genuineSet(10, s < 2 ? 0 : 8, gen[s], imp[s]);
    }
    std::vector<accuracy::Trials> sets;
    for (uint32_t s = 0; s < 4; ++s) {
        sets.push_back({&gen[s], &imp[s]});
    }
    const std::vector<uint32_t> fingers(4, 10);
    const std::vector<accuracy::PairedFigures> pf =
        accuracy::set_bootstrap(sets, sets, fingers, 1000, 7, {kRefused, accuracy::eer_statistic()});
    // The value is the pool's, every set once.
    EXPECT_DOUBLE_EQ(pf[0].a, 0.4);
    // A draw of four sets is all good ones or all bad ones 1 time in 8, so
    // the interval reaches both sets' own values: the spread between them.
    // (A draw of fingers over the pool keeps it near 0.4.)
    EXPECT_EQ(pf[0].a_ci.lo, 0.0);
    EXPECT_GE(pf[0].a_ci.hi, 0.8);
    EXPECT_GT(pf[0].a_se, 0.15);
    std::vector<Trial> pg, pi;
    for (uint32_t s = 0; s < 4; ++s) {
        for (const Trial &t : gen[s]) {
            pg.push_back({t.finger + 10 * s, t.against + 10 * s, t.score});
        }
        for (const Trial &t : imp[s]) {
            pi.push_back({t.finger + 10 * s, t.against + 10 * s, t.score});
        }
    }
    const accuracy::PairedFigures byFinger =
        accuracy::paired_figures({&pg, &pi}, {&pg, &pi}, 40, 1000, 7, {kRefused}).front();
    EXPECT_GT(byFinger.a_ci.lo, 0.15);
    EXPECT_LT(byFinger.a_ci.hi, 0.65);
    // Both systems take the same drawn sets: against itself every draw's
    // difference is 0.
    for (const accuracy::PairedFigures &f : pf) {
        EXPECT_EQ(f.d.value, 0.0);
        EXPECT_EQ(f.d.ci.lo, 0.0);
        EXPECT_EQ(f.d.ci.hi, 0.0);
    }
    // Sets that agree by chance still carry their fingers' spread: four
    // copies of one set refusing 4 of 10 give an interval about 0.4 as wide
    // as the finger draws give the same 40 fingers pooled, not a point.
    std::vector<std::vector<Trial>> g4(1), i4(1);
    genuineSet(10, 4, g4[0], i4[0]);
    const std::vector<accuracy::Trials> alike(4, accuracy::Trials{&g4[0], &i4[0]});
    const accuracy::PairedFigures same = accuracy::set_bootstrap(alike, alike, fingers, 1000, 7, {kRefused}).front();
    EXPECT_DOUBLE_EQ(same.a, 0.4);
    EXPECT_LT(same.a_ci.lo, 0.3);
    EXPECT_GT(same.a_ci.hi, 0.5);
}

TEST(AccuracyMetrics, SetBootstrapValuesAreThePooledStatistics)
{
    // Three sets with overlapping scores: on the pool, each statistic is the
    // one of the concatenated score lists.
    std::vector<std::vector<Trial>> gen(3), imp(3);
    Scores g, i;
    for (uint32_t s = 0; s < 3; ++s) {
        for (uint32_t f = 0; f < 20; ++f) {
            for (uint32_t k = 0; k < 8; ++k) {
                const int64_t sg = static_cast<int64_t>((f * 7 + k * 13 + s * 5) % 40) + 10;
                const int64_t si = static_cast<int64_t>((f * 11 + k * 17 + s * 3) % 30);
                gen[s].push_back({f, f, sg});
                imp[s].push_back({f, (f + 1 + k) % 20, si});
                g.push_back(sg);
                i.push_back(si);
            }
        }
    }
    std::sort(g.begin(), g.end());
    std::sort(i.begin(), i.end());
    std::vector<accuracy::Trials> sets;
    for (uint32_t s = 0; s < 3; ++s) {
        sets.push_back({&gen[s], &imp[s]});
    }
    const std::vector<accuracy::Statistic> stats{accuracy::eer_statistic(), accuracy::best_reachable_statistic(),
                                                 accuracy::fnmr_at_fmr_statistic(0.05)};
    const std::vector<accuracy::PairedFigures> pf =
        accuracy::set_bootstrap(sets, sets, std::vector<uint32_t>(3, 20), 100, 3, stats);
    for (size_t k = 0; k < stats.size(); ++k) {
        EXPECT_DOUBLE_EQ(pf[k].a, stats[k](g, i)) << k;
        EXPECT_GE(pf[k].a, pf[k].a_ci.lo) << k;
        EXPECT_LE(pf[k].a, pf[k].a_ci.hi) << k;
    }
    EXPECT_DOUBLE_EQ(pf[0].a, accuracy::equal_error_rate(g, i).eer);
}

TEST(AccuracyMetrics, ConclusionsHoldWithAnyOneSetLeftOut)
{
    // System b refuses 5 of 10 genuine trials on every set; a refuses
    // `refused` on each set. The own intervals are given: `own` says what
    // a set's own interval shows. The difference a - b is exact per draw.
    struct SetCase {
        uint32_t refused;
        int own; // -1 a lower, 0 none, 1 b lower
        bool resolved;
    };
    const struct {
        const char *name;
        std::vector<SetCase> sets;
        int all;        // verdict with every set
        int conclusion; // after leaving out each set in turn
    } cases[] = {
        {"every set a lower", {{0, -1, true}, {1, -1, true}, {0, -1, true}, {2, -1, true}}, accuracy::kALower,
         accuracy::kALower},
        // Three sets far ahead and one just behind: pooled a lower, but with
        // any of the three left out a draw of only the one behind is common
        // enough (1 in 27) to reach above 0.
        {"rests on which sets are pooled", {{0, -1, true}, {0, -1, true}, {0, -1, true}, {6, 0, true}},
         accuracy::kALower, accuracy::kNoDifference},
        {"a set's own interval the other way", {{0, -1, true}, {0, -1, true}, {0, -1, true}, {6, 1, true}},
         accuracy::kNoDifference, accuracy::kNoDifference},
        {"a set does not resolve it", {{0, -1, true}, {0, -1, true}, {0, -1, false}, {1, -1, true}},
         accuracy::kNotResolved, accuracy::kNotResolved},
        {"two sets leave nothing to leave out", {{0, -1, true}, {0, -1, true}}, accuracy::kALower,
         accuracy::kNoDifference},
        {"b lower everywhere", {{9, 1, true}, {8, 1, true}, {10, 1, true}}, accuracy::kBLower,
         accuracy::kBLower},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.sets.size();
        std::vector<std::vector<Trial>> ag(n), ai(n), bg(n), bi(n);
        std::vector<accuracy::Trials> a, b;
        std::vector<accuracy::SetFigures> own(n);
        for (size_t s = 0; s < n; ++s) {
            genuineSet(10, c.sets[s].refused, ag[s], ai[s]);
            genuineSet(10, 5, bg[s], bi[s]);
            a.push_back({&ag[s], &ai[s]});
            b.push_back({&bg[s], &bi[s]});
            accuracy::PairedFigures f;
            f.d.ci = c.sets[s].own < 0 ? accuracy::Interval{-0.6, -0.1}
                     : c.sets[s].own > 0 ? accuracy::Interval{0.05, 0.3}
                                         : accuracy::Interval{-0.2, 0.3};
            own[s].own.push_back(f);
            own[s].resolved.push_back(c.sets[s].resolved);
        }
        const accuracy::SetConclusions sc =
            accuracy::conclude_over_sets(a, b, std::vector<uint32_t>(n, 10), own, 2000, 5, {kRefused});
        EXPECT_EQ(sc.all.verdict.front(), c.all);
        EXPECT_EQ(sc.conclusion.front(), c.conclusion);
        EXPECT_EQ(sc.without.size(), n >= 3 ? n : 0);
        if (std::string(c.name) == "rests on which sets are pooled") {
            // Leaving out one of the three ahead undoes it; leaving out the
            // one behind does not.
            for (size_t s = 0; s < n; ++s) {
                EXPECT_EQ(sc.without[s].verdict.front(), s < 3 ? accuracy::kNoDifference : accuracy::kALower) << s;
            }
        }
    }
}

TEST(AccuracyMetrics, SampleStandardDeviation)
{
    EXPECT_DOUBLE_EQ(accuracy::sample_sd({1, 2, 3, 4}), std::sqrt(5.0 / 3.0));
    EXPECT_EQ(accuracy::sample_sd({7}), 0.0);
}

TEST(AccuracyMetrics, WhatAnIntervalShows)
{
    const struct {
        double lo, hi;
        int shows;
    } cases[] = {{-0.2, -0.01, -1}, {0.01, 0.3, 1}, {-0.1, 0.1, 0}, {-0.1, 0.0, 0}, {0.0, 0.2, 0}};
    for (const auto &c : cases) {
        accuracy::Difference d;
        d.ci = {c.lo, c.hi};
        EXPECT_EQ(accuracy::shows(d), c.shows) << c.lo << " " << c.hi;
    }
}

TEST(BaselineResults, ScoresFile)
{
    accuracy::ScoreFile f;
    ASSERT_TRUE(accuracy::parse_scores("fingers 3\ngenuine 0 812\ngenuine 2 0\nimpostor 1 2 -5\nsubset 2 0 17\n"
                                       "learning off 16 14 20 1 0 0 0\nlearning on 16 13 20 2 5 2 1\n",
                                       f));
    EXPECT_EQ(f.fingers, 3u);
    ASSERT_EQ(f.genuine.size(), 2u);
    EXPECT_EQ(f.genuine[0].score, 812);
    EXPECT_EQ(f.genuine[1].finger, 2u);
    EXPECT_EQ(f.genuine[1].against, 2u); // a genuine trial meets its own finger
    ASSERT_EQ(f.impostor.size(), 1u);
    EXPECT_EQ(f.impostor[0].finger, 1u);
    EXPECT_EQ(f.impostor[0].against, 2u);
    EXPECT_EQ(f.impostor[0].score, -5);
    ASSERT_EQ(f.subset.size(), 1u);
    EXPECT_EQ(f.subset[0].against, 0u);
    ASSERT_TRUE(f.have_off && f.have_on);
    EXPECT_DOUBLE_EQ(f.off.fnmr(), 2.0 / 16);
    EXPECT_DOUBLE_EQ(f.on.fmr(), 2.0 / 20);
    EXPECT_EQ(f.on.templates_changed, 1u);
    ASSERT_TRUE(accuracy::parse_scores("fingers 2\n", f));
    EXPECT_FALSE(f.have_off);
    const char *bad[] = {
        "genuine 0 5\n",                             // no fingers line first
        "fingers 2\ngenuine 2 5\n",                  // finger out of range
        "fingers 2\nfingers 2\n",                    // fingers twice
        "fingers 0\n",                               // no finger
        "fingers 2\ngenuine 0 5x\n",                 // not a number
        "fingers 2\ngenuine 0 -\n",                  // sign alone
        "fingers 2\nfalse 0 5\n",                    // unknown kind
        "fingers 2\ngenuine 0\n",                    // short line
        "fingers 2\nimpostor 0 5\n",                 // impostor without the finger it met
        "fingers 2\nimpostor 0 0 5\n",               // impostor against its own finger
        "fingers 2\nsubset 0 2 5\n",                 // the finger it met out of range
        "fingers 2\ngenuine 0 1 5\n",                // genuine naming another finger
        "fingers 2\nlearning off 10 11 0 0 0 0 0\n", // more accepts than trials
        "fingers 2\nlearning on 10 1 5 6 0 0 0\n",   // more impostor accepts than trials
        "fingers 2\nlearning off 1 1 1 1 0 0 0\nlearning off 1 1 1 1 0 0 0\n", // given twice
        "fingers 2\nlearning maybe 1 1 1 1 0 0 0\n",
        "",
    };
    for (const char *b : bad) {
        EXPECT_FALSE(accuracy::parse_scores(b, f)) << b;
    }
}

TEST(BaselineResults, SpeedGoalOverEveryRunAndRepetition)
{
    // Ratios: SIFT's decision time over ours.
    const auto run = [](const char *name, std::vector<double> ratios) {
        accuracy::SpeedSensor s{name, {}};
        uint32_t k = 0;
        for (double q : ratios) {
            s.repetitions.push_back({++k, 1e-3, 1e-4, 5e-3, q * 1e-4});
        }
        return s;
    };
    const struct {
        const char *name, *sensor;
        std::vector<accuracy::SpeedSensor> runs;
        accuracy::GoalVerdict verdict;
        uint32_t runsSeen;
    } cases[] = {
        {"every repetition of both runs above",
         "VO520",
         {run("VO520:0-24", {150, 160}), run("VO520:2000-2024", {120, 101})},
         accuracy::GoalVerdict::Met,
         2},
        {"one repetition of the second run below",
         "VO520",
         {run("VO520:0-24", {150, 160}), run("VO520:2000-2024", {120, 99})},
         accuracy::GoalVerdict::NotShown,
         2},
        {"every repetition below",
         "RI528",
         {run("RI528:0-24", {70, 80}), run("RI528:2000-2024", {90})},
         accuracy::GoalVerdict::Missed,
         2},
        {"a run without a complete repetition",
         "VO520",
         {run("VO520:0-24", {150}), run("VO520:2000-2024", {})},
         accuracy::GoalVerdict::NotShown,
         2},
        {"exactly at the goal", "VO520", {run("VO520", {100})}, accuracy::GoalVerdict::Met, 1},
        {"other sensors and look-alike names ignored",
         "VO520",
         {run("VO5200:0-24", {50}), run("RI528:0-24", {50})},
         accuracy::GoalVerdict::NotMeasured,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const accuracy::SpeedGoal g = accuracy::speed_goal(c.runs, c.sensor, 100);
        EXPECT_EQ(g.verdict, c.verdict);
        EXPECT_EQ(g.runs, c.runsSeen);
    }
}

// The SVG element carrying class="end" (the curve's filled end marker), as
// its centre; false when there is none.
bool endMarker(const std::string &svg, double &x, double &y)
{
    std::smatch m;
    const std::regex circle(
        "<circle cx=\"([0-9.]+)\" cy=\"([0-9.]+)\" r=\"4\" fill=\"[^\"]*\" class=\"end\"");
    if (!std::regex_search(svg, m, circle)) {
        return false;
    }
    x = std::stod(m[1]);
    y = std::stod(m[2]);
    return true;
}

// How often needle stands in text.
size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(DetPicture, FilledMarkerAtTheLowestPositiveThreshold)
{
    // Thresholds 0 (scores of 0), 5, 10 and 20: the curve's points run from
    // threshold 5 (highest FMR) to 20; it ends at threshold 5.
    std::vector<Trial> gen{{0, 0, 0}, {0, 0, 10}, {1, 1, 20}, {1, 1, 20}},
        imp{{0, 1, 0}, {0, 1, 0}, {1, 0, 5}, {1, 0, 10}};
    const accuracy::Curve c = accuracy::det_curve("ours", "#d00", "", 'o', gen, imp, 2, 50, 3, nullptr);
    ASSERT_EQ(c.pts.size(), 3u);
    std::pair<double, double> end;
    ASSERT_TRUE(accuracy::curve_end(c, end));
    // At threshold 5: impostors 5 and 10 accepted (FMR 2/4), genuine 0 refused (FNMR 1/4).
    EXPECT_DOUBLE_EQ(end.first, 0.5);
    EXPECT_DOUBLE_EQ(end.second, 0.25);
    const std::string svg = accuracy::det_svg("t", {c}, nullptr);
    double x = 0, y = 0;
    ASSERT_TRUE(endMarker(svg, x, y));
    EXPECT_NEAR(x, accuracy::det_x(0.5), 0.06);
    EXPECT_NEAR(y, accuracy::det_y(0.25), 0.06);
    // One filled marker in the curve's colour, and the legend's in black.
    EXPECT_EQ(occurrences(svg, "class=\"end\""), 2u);
    EXPECT_NE(svg.find("fill=\"#d00\" class=\"end\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"black\" class=\"end\""), std::string::npos);
}

TEST(DetPicture, SaysWhatItDraws)
{
    std::vector<Trial> gen{{0, 0, 10}, {1, 1, 20}}, imp{{0, 1, 0}, {1, 0, 5}};
    const int64_t session = 10;
    // Two curves with the same trials: their EER marks and session diamonds coincide.
    const std::vector<accuracy::Curve> curves{
        accuracy::det_curve("ours, all", "#d00", "", 'o', gen, imp, 2, 50, 3, &session),
        accuracy::det_curve("ours, subset", "#f90", "7 4", 's', gen, imp, 2, 50, 3, &session)};
    const std::string svg = accuracy::det_svg("t", curves, nullptr);
    // The floor convention is written on the picture.
    EXPECT_NE(svg.find("class=\"floor\""), std::string::npos);
    EXPECT_NE(svg.find("Rates of 0 are drawn on the axis floor"), std::string::npos);
    // No open (white) diamond in the legend: the plotted ones are filled.
    EXPECT_EQ(svg.find("fill=\"white\" stroke=\"black\"/>"), std::string::npos);
    // The coinciding EER marks differ in size and shape (an x, then a +), so
    // neither hides the other.
    const std::regex eer("<g class=\"eer\"><line x1=\"([0-9.]+)\" y1=\"([0-9.]+)\" x2=\"([0-9.]+)\" "
                         "y2=\"([0-9.]+)\"");
    std::vector<double> half;
    std::vector<bool> upright;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), eer); it != std::sregex_iterator(); ++it) {
        half.push_back((std::stod((*it)[3]) - std::stod((*it)[1])) / 2);
        upright.push_back((*it)[2] == (*it)[4]); // a + starts with its level stroke
    }
    ASSERT_EQ(half.size(), 4u); // two curves and the legend's two
    EXPECT_NE(half[0], half[1]);
    EXPECT_NE(upright[0], upright[1]);
    // The session diamonds too.
    const std::regex diamond("<polygon class=\"session\" points=\"([0-9.]+),([0-9.]+) ");
    std::vector<double> top;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), diamond); it != std::sregex_iterator();
         ++it) {
        top.push_back(std::stod((*it)[2]));
    }
    ASSERT_EQ(top.size(), 2u);
    EXPECT_NE(top[0], top[1]);
}

TEST(DetPicture, UnreachableEerIsRingedAndBandsStayApart)
{
    // The score-0 jump: EER 31.25 % at threshold 10 (FMR 12.5 %, FNMR 50 %),
    // a midpoint no threshold gives; a clean system's EER 0 is reached.
    const std::vector<Trial> jumpGen{{0, 0, 0}, {0, 0, 0}, {1, 1, 10}, {1, 1, 10}},
        jumpImp{{0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 10}};
    const std::vector<Trial> gen{{0, 0, 10}, {1, 1, 20}}, imp{{0, 1, 0}, {1, 0, 5}};
    const accuracy::Curve jump = accuracy::det_curve("jump", "#06c", "", 'o', jumpGen, jumpImp, 2, 50, 3, nullptr);
    const accuracy::Curve clean = accuracy::det_curve("clean", "#d00", "", 's', gen, imp, 2, 50, 3, nullptr);
    EXPECT_FALSE(jump.eer_reachable);
    EXPECT_DOUBLE_EQ(jump.eer_fmr, 0.125);
    EXPECT_DOUBLE_EQ(jump.eer_fnmr, 0.5);
    EXPECT_TRUE(clean.eer_reachable);
    const std::string svg = accuracy::det_svg("t", {clean, jump}, nullptr);
    EXPECT_EQ(occurrences(svg, "class=\"eer-unreachable\""), 1u);
    EXPECT_NE(svg.find("jump: no threshold reaches its EER"), std::string::npos);
    EXPECT_EQ(svg.find("clean: no threshold reaches"), std::string::npos);
    // Two curves with the same interval: their bands lie apart on the page.
    const accuracy::Curve twin = accuracy::det_curve("twin", "#f90", "7 4", '^', gen, imp, 2, 50, 3, nullptr);
    const std::string two = accuracy::det_svg("t", {clean, twin}, nullptr);
    const std::regex band("<g class=\"eer-band\"><line x1=\"([0-9.]+)\" y1=\"([0-9.]+)\"");
    std::vector<std::pair<double, double>> starts;
    for (auto it = std::sregex_iterator(two.begin(), two.end(), band); it != std::sregex_iterator(); ++it) {
        starts.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GT(std::hypot(starts[0].first - starts[1].first, starts[0].second - starts[1].second), 6.0);
}

} // namespace
