// Error rates of a biometric comparison from its genuine and impostor score
// lists, with "accept when score >= t":
//   FMR(t)  = share of impostor scores >= t
//   FNMR(t) = share of genuine scores < t
// The equal error rate is (FMR(t*) + FNMR(t*)) / 2 at the observed score t*
// that minimises |FMR - FNMR|, the lowest such t* on ties. Intervals come from
// a bootstrap over fingers (whole fingers are resampled with replacement,
// their trials following them), seeded so it reproduces.
#pragma once

#include <cstdint>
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

// The lowest observed threshold whose FMR is at most target, and FNMR there.
// Undefined when fewer than 1 / target impostor trials were run.
OperatingPoint fnmr_at_fmr(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                           double target);

// FMR and FNMR at a given threshold.
OperatingPoint rates_at(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                        int64_t threshold);

// One trial: the finger whose probe was used, and the score.
struct Trial {
    uint32_t finger;
    int64_t score;
};

struct Interval {
    double lo = 0, hi = 0;
};

// 95 % percentile interval of the EER over `resamples` bootstrap draws of
// the fingers 0 .. fingers-1 (trials carry their probe finger's index).
Interval bootstrap_eer(const std::vector<Trial> &genuine, const std::vector<Trial> &impostor,
                       uint32_t fingers, uint32_t resamples, uint64_t seed);

} // namespace accuracy
