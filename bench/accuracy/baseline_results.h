// Results of the baseline program (bench/baseline): its trial outcomes
// (baseline.txt) and its identify timing (speed.txt), and the rates the
// report draws from them. The baseline answers yes or no at its own
// threshold, so it gives one operating point, not a score curve.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics.h"

namespace accuracy
{

enum class BaselineOutcome : int8_t { Match = 1, NoMatch = 0, ProbeFailed = -1, NotEnrolled = -2 };

struct BaselineTrial {
    uint32_t probe_finger, probe_impression, template_finger;
    BaselineOutcome outcome;
};

struct BaselineRun {
    int stages = 0;              // captures per enrolled print
    std::vector<uint32_t> prints; // prints per finger
    std::vector<BaselineTrial> trials;
};

struct BaselineSpeed {
    int stages = 0;
    double identify_1 = 0, identify_50 = 0; // seconds per identify, galleries of 1 and 50 prints
    double per_sample = 0;                  // one bozorth3 sample comparison (slope; <= 0: lost in noise)
    double extract = 0;                     // mindtct on one image (1-print time less S samples)
};

// Parsers of the program's files; false (and `out` unspecified) on any
// malformed line, out-of-range value or inconsistency.
bool parse_baseline_run(const std::string &text, BaselineRun &out);
bool parse_baseline_speed(const std::string &text, BaselineSpeed &out);

struct BaselineRates {
    uint32_t genuine = 0, impostor = 0;            // trials listed
    uint32_t genuine_run = 0, impostor_run = 0;    // of them, ones that ran
    uint32_t false_matches = 0, false_non_matches = 0;
    uint32_t probes = 0, probes_failed = 0;        // distinct probes; failures to acquire
    uint32_t fingers = 0, fte = 0;                 // fingers without a print
    double fmr = 0, fnmr = 0;                      // over the trials that ran
    double fmr_generalised = 0, fnmr_generalised = 0; // a trial that could not run counts as a non-match
    double eer_lo = 0, eer_hi = 0;                 // bracket of the EER: min and max of (fmr, fnmr)
};

BaselineRates baseline_rates(const BaselineRun &run);

// The keypoint baseline's results (bench/baseline_sift, sift.txt): keypoints
// per image, the score of each listed trial (-1: the trial cannot run; -2:
// not listed), its one-core speed and the sample images' keypoints.
struct SamplePoint {
    uint32_t finger, impression;
    double x, y, size;
};
struct SiftRun {
    uint32_t fingers = 0, impressions = 0, enrol = 0;
    std::vector<uint32_t> keypoints; // [finger * impressions + impression]
    std::vector<int32_t> scores;     // [(finger * probes + probe) * fingers + template finger]; -2 not listed
    double extract_s = 0, decision_s = 0;
    std::vector<SamplePoint> samples;
    int32_t score(uint32_t f, uint32_t probe, uint32_t t) const
    {
        return scores[(static_cast<size_t>(f) * (impressions - enrol) + probe) * fingers + t];
    }
};
bool parse_sift_run(const std::string &text, SiftRun &out);

// What the minutiae baseline's detector finds per image (fp-baseline
// minutiae, minutiae.txt), with the sample images' minutiae.
struct MinutiaeCounts {
    std::vector<std::pair<uint32_t, uint32_t>> images; // (finger * impressions + impression, count)
    std::vector<SamplePoint> samples;                  // size 0
};
bool parse_minutiae(const std::string &text, MinutiaeCounts &out);

// The speed comparison's runs (scripts/accuracy): lines "SENSOR SYSTEM
// REPETITION EXTRACT_S DECISION_S", SYSTEM "ours" or "sift", each one
// process's thread CPU time per image and per decision. Per sensor (in the
// order they first appear), the repetitions in which both systems ran, each
// with its ratio of decisions per second; a repetition one system lacks is
// left out. False on a malformed line, a time of 0 or a system's repetition
// given twice.
struct SpeedRepetition {
    uint32_t repetition = 0;
    double ours_extract_s = 0, ours_decision_s = 0, sift_extract_s = 0, sift_decision_s = 0;
    double ratio() const { return sift_decision_s / ours_decision_s; } // ours' decisions/s over SIFT's
};
struct SpeedSensor {
    std::string sensor;
    std::vector<SpeedRepetition> repetitions;
};
bool parse_speed_runs(const std::string &text, std::vector<SpeedSensor> &out);

// Median, smallest and largest of a non-empty sample.
struct Spread {
    double median = 0, lo = 0, hi = 0;
};
Spread spread(std::vector<double> v);

// Our scores of one finger set as accuracy_report --scores writes them:
// "fingers N" first, then "genuine FINGER SCORE" or "impostor|subset FINGER
// AGAINST SCORE" per trial (FINGER the probe's finger, AGAINST the other
// finger whose template it met, both the set's indices below N) and, when the deployed runs ran, one
// "learning off|on TRIALS ACCEPTED IMPOSTOR_TRIALS IMPOSTOR_ACCEPTED UPDATES
// IMPOSTOR_UPDATES TEMPLATES_CHANGED" line each. False on a malformed line,
// a finger out of range, an accept count above its trials or a learning
// line given twice; also on an impostor trial against its own finger.
struct LearningCounts {
    uint32_t trials = 0, accepted = 0, impostor_trials = 0, impostor_accepted = 0;
    uint32_t updates = 0, impostor_updates = 0, templates_changed = 0;
    double fnmr() const { return trials ? static_cast<double>(trials - accepted) / trials : 0; }
    double fmr() const
    {
        return impostor_trials ? static_cast<double>(impostor_accepted) / impostor_trials : 0;
    }
};
struct ScoreFile {
    uint32_t fingers = 0;
    std::vector<Trial> genuine, impostor, subset;
    bool have_off = false, have_on = false;
    LearningCounts off, on;
};
bool parse_scores(const std::string &text, ScoreFile &out);

// The speed goal over every run of one sensor: runs are the parsed "sensors"
// whose name is the sensor's or starts with it and ':' (one run per finger
// set, "RI528:0-24"). Met only when every repetition of every run reaches
// the goal, missed when every one is below it, else not shown (also when a
// run has no complete repetition).
enum class GoalVerdict { NotMeasured, Met, Missed, NotShown };
struct SpeedGoal {
    GoalVerdict verdict = GoalVerdict::NotMeasured;
    uint32_t runs = 0, repetitions = 0, at_or_above = 0;
    double lo = 0, hi = 0; // smallest and largest ratio of any repetition
};
SpeedGoal speed_goal(const std::vector<SpeedSensor> &runs, const std::string &sensor, double goal);

} // namespace accuracy
