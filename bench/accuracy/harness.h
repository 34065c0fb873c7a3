// The accuracy harness: enrols and verifies synthetic fingers of one host
// sensor through the algorithm's own sessions and collects the scores.
//
// Road: algorithm_initialization_by_sensor with fresh (zero) decision data,
// g3api_load_table of the match-prediction weights, then per finger
// enroll_init, set_enroll_context (1215 = 16 captures, 1229 = 1),
// enroll_ex per enrolment impression and get_enroll_template. Every probe
// impression is extracted once with the session's extractor and the response
// revision verify applies; its score against a template is what the verify
// session thresholds: g3_verify_one_finger (the template comparison, the
// overlap rule and the score normalisation) with learning off, so trials
// stay independent. The optional second run goes through verify_init /
// extract_feature / verify with learning on, probes in order, per finger.
//
// The algorithm is process-wide state: one run at a time per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metrics.h"
#include "synth.h"

namespace accuracy
{

struct Config {
    synth::Sensor sensor = synth::Sensor::RI528;
    uint32_t first_finger = 0; // kit finger number of evaluation finger 0
    uint32_t fingers = 100;    // evaluation fingers
    uint32_t impressions = 24; // 0..15 enrol, the rest probe
    bool all_impostors = true; // every probe against every other finger's template
    uint32_t subset = 10;      // impostor templates per probe in the seeded subset
    uint64_t subset_seed = 0x5eed0001;
    bool learning_run = false; // second run through verify with learning on
    bool timing = false;       // time extraction and impostor decisions
    // Optional observers for the trainer: after_init runs once the algorithm
    // is initialised and its tables are loaded (it may swap the option
    // record's match-prediction callback or weights); after_trial runs after
    // each scored trial of the first run (genuine or impostor).
    std::function<void()> after_init;
    std::function<void(bool genuine)> after_trial;
};

struct Result {
    Config config;
    uint32_t captures = 0; // captures offered to the system
    uint32_t fta = 0;      // of them, ones it could not process (-1001)
    uint32_t enrolled = 0;
    uint32_t fte = 0;             // fingers without a template
    uint32_t genuine_not_run = 0; // genuine trials lost to FTA or FTE
    int64_t threshold = 0;        // the session's acceptance threshold (score >= it)
    std::vector<Trial> genuine;   // finger = evaluation index of the probe's finger
    std::vector<Trial> impostor;  // all other fingers (when asked for)
    std::vector<Trial> impostor_subset;
    // Second run: genuine probes accepted by verify with learning on.
    uint32_t learn_trials = 0, learn_accepted = 0, learn_updates = 0;
    // Timing (seconds, one core): extraction per probe image, one impostor
    // decision (probe against one enrolled finger), and the mean number of
    // sets per template.
    double extract_s = 0, decision_s = 0, sets_per_template = 0;
};

// Runs the protocol; 0 on success, else the failing call's code.
int32_t run(const Config &cfg, Result &out);

// The seeded impostor subset: `k` fingers other than `finger` out of
// `fingers` (evaluation indices), the same for our system and the baseline.
std::vector<uint32_t> subset_fingers(uint32_t finger, uint32_t fingers, uint32_t k, uint64_t seed);

// Scores alone, for the EER routines.
std::vector<int64_t> scores(const std::vector<Trial> &trials);
// Genuine scores with every trial that could not run as a non-match.
std::vector<int64_t> generalised(const Result &r);

} // namespace accuracy
