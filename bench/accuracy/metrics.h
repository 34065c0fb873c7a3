// Error rates of a biometric comparison from its genuine and impostor score
// lists, with "accept when score >= t":
//   FMR(t)  = share of impostor scores >= t
//   FNMR(t) = share of genuine scores < t
// The equal error rate is (FMR(t*) + FNMR(t*)) / 2 at the observed score t*
// that minimises |FMR - FNMR|, the lowest such t* on ties. Intervals come from
// a two-sided bootstrap over fingers, seeded so it reproduces: whole fingers
// are resampled with replacement and a trial counts once per way of drawing
// every finger it involves, so a genuine trial of finger f weighs c_f and an
// impostor trial of probe finger p against finger t's template c_p * c_t
// (c: how often each finger was drawn). Trials that share a template are then
// not taken as independent: a template that many impostors meet is drawn, or
// left out, with all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace accuracy
{

struct Eer {
    double eer = 0.5;
    int64_t threshold = 0; // t*
    double fmr = 0, fnmr = 0;
};

// Both lists must be non-empty (else eer 0.5, threshold 0).
Eer equal_error_rate(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor);

struct OperatingPoint {
    bool defined = false; // false when the impostor count cannot resolve the target
    int64_t threshold = 0;
    double fmr = 0, fnmr = 0;
};

// The fewest false matches an FMR target must allow among the impostor
// trials before FNMR there is read: with fewer, the threshold rests on a
// handful of impostor scores and FNMR there swings from one finger set to
// the next (30 errors put the rate within about +-30 % of the true one at
// 90 % confidence).
constexpr double kLeastImpostorErrors = 30;

// Whether `impostors` trials resolve an FMR target: target * impostors >=
// kLeastImpostorErrors.
bool resolves(size_t impostors, double target);

// The lowest observed threshold whose FMR is at most target, and FNMR there.
// Undefined when the impostor trials do not resolve the target.
OperatingPoint fnmr_at_fmr(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                           double target);

// The best operating point a threshold reaches: the observed threshold (or
// one above every score) with the smallest max(FMR, FNMR), the lowest such
// threshold on ties. Unlike the EER it is a point the system can be set to.
OperatingPoint best_reachable(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor);

// FMR and FNMR at a given threshold.
OperatingPoint rates_at(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                        int64_t threshold);

// One trial: the finger whose probe was used, the finger whose template it
// met (the probe's own for a genuine trial) and the score.
struct Trial {
    uint32_t finger;
    uint32_t against;
    int64_t score;
};

struct Interval {
    double lo = 0, hi = 0;
};

// 95 % percentile interval of the EER over `resamples` bootstrap draws of
// the fingers 0 .. fingers-1 (trials carry both fingers' indices; a trial
// naming a finger outside them is left out).
Interval bootstrap_eer(const std::vector<Trial> &genuine, const std::vector<Trial> &impostor,
                       uint32_t fingers, uint32_t resamples, uint64_t seed);

// One system's trials on a finger set.
struct Trials {
    const std::vector<Trial> *genuine;
    const std::vector<Trial> *impostor;
};

// Both score lists of a system as one ascending list of scores with the
// genuine and impostor trials at each (a listed score may hold none).
struct ScoreTable {
    std::vector<int64_t> score;
    std::vector<uint64_t> g, i;
    uint64_t genuine = 0, impostor = 0; // the sums of g and of i
};
ScoreTable score_table(const std::vector<int64_t> &sorted_genuine, const std::vector<int64_t> &sorted_impostor);

// A figure of one system's scores, read from its score table (or from both
// lists sorted ascending).
struct Statistic {
    std::function<double(const ScoreTable &)> of;
    double operator()(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor) const;
};
// The statistics the comparisons use: the EER, FNMR at an FMR target
// (1 when the target cannot be met), max(FMR, FNMR) of the best reachable point.
Statistic eer_statistic();
Statistic fnmr_at_fmr_statistic(double target);
Statistic best_reachable_statistic();

// A difference a - b between two systems run on the same trials of the same
// fingers: its value on the full set and the 95 % percentile interval over
// bootstrap draws of the fingers, both systems taking the same drawn fingers
// in each draw (a paired bootstrap). The draws are those of bootstrap_eer
// for the same fingers, resamples and seed.
struct Difference {
    double value = 0;
    Interval ci;
};
Difference paired_difference(const Trials &a, const Trials &b, uint32_t fingers, uint32_t resamples, uint64_t seed,
                             const Statistic &stat);

// Several statistics of two systems on one set of bootstrap draws (each
// draw sorts the drawn trials once for all of them): per statistic, a's and
// b's value on the full set with their own 95 % intervals, and the paired
// difference a - b. The same draws, values and intervals as
// paired_difference and bootstrap_eer for the same fingers, resamples and seed.
// The standard errors are the standard deviations of the draws.
struct PairedFigures {
    double a = 0, b = 0;
    Interval a_ci, b_ci;
    Difference d;
    double a_se = 0, b_se = 0, d_se = 0;
};
std::vector<PairedFigures> paired_figures(const Trials &a, const Trials &b, uint32_t fingers,
                                          uint32_t resamples, uint64_t seed,
                                          const std::vector<Statistic> &stats);

// Several disjoint finger sets, two systems on the same trials of each
// (a[k] and b[k]: set k, its fingers 0 .. fingers[k]-1), in a two-level
// bootstrap: each draw takes as many sets as there are, with replacement,
// and in each drawn set its fingers, with replacement (trials weighed as in
// the finger bootstrap); both systems take the same draws. The interval
// then carries the spread between sets as well as the fingers' within one,
// and does not rest on how closely a handful of sets happen to agree.
// Values: on the pool of every set once; intervals: 95 % percentile;
// standard errors: the standard deviations of the draws.
std::vector<PairedFigures> set_bootstrap(const std::vector<Trials> &a, const std::vector<Trials> &b,
                                         const std::vector<uint32_t> &fingers, uint32_t resamples, uint64_t seed,
                                         const std::vector<Statistic> &stats);

// Conclusions on a - b over several finger sets. A verdict on one figure:
// a lower, no difference shown, b lower, or not resolved (some set's
// impostor trials do not resolve it: no verdict is drawn from it).
enum Verdict : int { kALower = -1, kNoDifference = 0, kBLower = 1, kNotResolved = 2 };

// One set's own figures (its fingers drawn) and, per figure, whether the
// set resolves it.
struct SetFigures {
    std::vector<PairedFigures> own;
    std::vector<bool> resolved;
};

// The sets named by `use` pooled, sets and fingers drawn (set_bootstrap), and per
// figure the verdict: not resolved unless every one of them resolves it;
// else what the pooled interval of a - b shows, unless one of their own
// intervals shows the other way (then no difference shown).
struct PooledVerdicts {
    std::vector<PairedFigures> pooled;
    std::vector<int> verdict;
};
PooledVerdicts pool_verdicts(const std::vector<size_t> &use, const std::vector<Trials> &a,
                             const std::vector<Trials> &b, const std::vector<uint32_t> &fingers,
                             const std::vector<SetFigures> &own, uint32_t resamples, uint64_t seed,
                             const std::vector<Statistic> &stats);

// Every set pooled, and each set left out in turn (three sets or more);
// per figure the conclusion: the verdict of every set pooled where each
// pool with one set left out gives the same, else no difference shown (a
// direction that leaving out one set undoes rests on which sets were run).
// With fewer than three sets no direction is concluded.
struct SetConclusions {
    PooledVerdicts all;
    std::vector<PooledVerdicts> without; // [k]: set k left out
    std::vector<int> conclusion;
};
SetConclusions conclude_over_sets(const std::vector<Trials> &a, const std::vector<Trials> &b,
                                  const std::vector<uint32_t> &fingers, const std::vector<SetFigures> &own,
                                  uint32_t resamples, uint64_t seed, const std::vector<Statistic> &stats);

// Trials of several disjoint finger sets as one pool: set k's finger f
// becomes finger offset_k + f, offset_k the sum of the earlier sets'
// finger counts (both fingers of a trial), so a bootstrap over the pool
// draws whole fingers of any set.
struct PoolPart {
    const std::vector<Trial> *trials;
    uint32_t fingers;
};
std::vector<Trial> pool_trials(const std::vector<PoolPart> &parts);

// What a difference's 95 % interval shows: -1 when it lies below 0 (a
// lower), 1 above 0 (b lower), 0 when it includes 0 (no difference shown).
int shows(const Difference &d);

// The sample standard deviation (n - 1) of at least two values, else 0.
double sample_sd(const std::vector<double> &v);

} // namespace accuracy
