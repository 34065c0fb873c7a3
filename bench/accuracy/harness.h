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
// stay independent. The optional second run is the deployed behaviour: per
// probe, in order, extract_feature once, then one verify_init / verify /
// verify_uninit with learning on against the probe's own finger's stored
// template (genuine) and against each of the seeded subset's templates
// (impostor), as the driver verifies one stored template at a time; a
// template the verify hands back as updated replaces the stored one, whether
// the accept was genuine or not (the system cannot tell them apart in use).
//
// The algorithm is process-wide state: one run at a time per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics.h"
#include "synth.h"

struct g3_features;
struct g3_enroll_feature;

namespace accuracy
{

struct Config {
    synth::Sensor sensor = synth::Sensor::RI528;
    uint32_t first_finger = 0; // kit finger number of evaluation finger 0
    uint32_t fingers = 100;    // evaluation fingers
    uint32_t impressions = 24; // 0..15 enrol, the rest probe
    // Re-touches: when enrolment refuses captures and the 16 are spent, the
    // driver asks for another touch; the harness offers up to this many more
    // captures, the kit's impressions `impressions`, `impressions` + 1, ...
    // of the finger (never probes).
    uint32_t retouches = 8;
    bool all_impostors = true; // every probe against every other finger's template
    uint32_t subset = 10;      // impostor templates per probe in the seeded subset
    uint64_t subset_seed = 0x5eed0001;
    bool learning_run = false; // deployed runs through verify, learning off and on
    bool timing = false;       // time extraction and impostor decisions (thread CPU time)
    // Passes over the impostor decisions when timing: the decision figure is
    // the median of the passes' per-decision times (one pass per rerun of a
    // speed comparison; more here smooth a single run).
    uint32_t timing_passes = 1;
    // Optional observers for the trainer: after_init runs once the algorithm
    // is initialised and its tables are loaded (it may swap the option
    // record's match-prediction callback or weights); after_trial runs after
    // each scored trial of the first run (genuine or impostor).
    std::function<void()> after_init;
    std::function<void(bool genuine)> after_trial;
};

// Why genuine trials score 0, counted per trial by the furthest stage any
// set of the template reached (see harness.cpp, classifyZero), with the
// kit's true overlap of the probe with its finger's enrolment captures.
struct ZeroCauses {
    uint32_t zero = 0;          // genuine trials (that ran) scoring 0
    uint32_t no_candidates = 0; // every set: fewer than 2 descriptor pairs pass the distance limit and ratio test
    uint32_t no_alignment = 0;  // candidates, but no set keeps 2 pairs agreeing on one rotation and offset
    uint32_t few_pairs = 0;     // aligned, fewer pairs than the matcher's minimum (min_pairs)
    uint32_t below_lower = 0;   // enough pairs, score below the prediction band (predict_lower)
    uint32_t overlap_rule = 0;  // a positive comparison zeroed by the overlap rule
    uint32_t other = 0;         // a positive comparison ending at 0 otherwise (shared pairs, normalisation)
    // The kit's true overlap (share of the probe's window inside the best
    // enrolment capture's), binned below 25 %, 25-50 %, 50-75 %, 75 % and up:
    // for the zero-score trials and for every genuine trial that ran.
    uint32_t overlap_zero[4] = {}, overlap_all[4] = {};
    double overlap_zero_mean = 0, overlap_all_mean = 0;
    // Probe keypoints (usable entries) on average, zero-score trials and all.
    double keypoints_zero = 0, keypoints_all = 0;
    // Probe keypoints binned below 20, 20-29, 30-39, 40 and up.
    uint32_t kp_zero[4] = {}, kp_all[4] = {};
    uint32_t min_pairs = 0; // the matcher's minimum in this run
};

// Enrolment outcome codes of every capture offered to fingers that failed to
// enrol (enroll_ex's return: 1 accepted, 4 redundant, -1 too few features,
// -1019 extraction failed, others as returned), and those fingers' captures'
// mean usable keypoints; the same mean over every enrolled finger's captures.
struct EnrolCauses {
    std::vector<std::pair<int32_t, uint32_t>> codes; // (code, count), ascending code
    double keypoints_fte = 0, keypoints_enrolled = 0;
    uint32_t captures_fte = 0;
    uint32_t retouched_fingers = 0, retouched_refused = 0; // fingers that needed re-touches; their refusals
};

struct Result {
    Config config;
    ZeroCauses zero;
    EnrolCauses enrol;
    uint32_t captures = 0; // captures offered to the system
    uint32_t fta = 0;      // of them, ones it could not process (-1001)
    uint32_t enrolled = 0;
    uint32_t fte = 0;             // fingers without a template
    uint32_t fte_no_retouch = 0;  // fingers without a template after the 16 enrolment captures alone
    uint32_t retouch_captures = 0; // re-touch captures offered (counted in captures)
    uint32_t genuine_not_run = 0; // genuine trials lost to FTA or FTE
    int64_t threshold = 0;        // the session's acceptance threshold (score >= it)
    std::vector<Trial> genuine;   // finger = evaluation index of the probe's finger
    std::vector<Trial> impostor;  // all other fingers (when asked for)
    std::vector<Trial> impostor_subset;
    // The deployed runs (verify, probes in order), learning off and on, on
    // the same trials. Genuine: every probe of an enrolled or unenrolled
    // finger (a trial that cannot run is a non-match); accepted; template
    // updates they caused. Impostor: the seeded subset's trials that ran
    // (probe extracted, template enrolled); false accepts; updates of another
    // finger's template they caused, and how many templates those changed.
    struct Deployed {
        uint32_t trials = 0, accepted = 0, updates = 0;
        uint32_t impostor_trials = 0, impostor_accepted = 0, impostor_updates = 0;
        uint32_t templates_changed_by_impostors = 0;
        bool operator==(const Deployed &o) const
        {
            return trials == o.trials && accepted == o.accepted && updates == o.updates &&
                   impostor_trials == o.impostor_trials && impostor_accepted == o.impostor_accepted &&
                   impostor_updates == o.impostor_updates &&
                   templates_changed_by_impostors == o.templates_changed_by_impostors;
        }
    };
    Deployed learn_off, learn_on;
    // Timing (seconds of the thread's CPU time): extraction per probe image, one impostor
    // decision (probe against one enrolled finger), and the mean number of
    // sets per template. single_s: one impostor decision against a template
    // enrolled from a single impression (the enrolment road with 1215 = 1),
    // the counterpart of one sample comparison of the baseline; single_sets:
    // the mean number of sets of those templates.
    double extract_s = 0, decision_s = 0, sets_per_template = 0;
    double single_s = 0, single_sets = 0;
};

// Runs the protocol; 0 on success, else the failing call's code.
int32_t run(const Config &cfg, Result &out);

// One enrolled finger as the first run scores it: its template (null: failure
// to enrol) and its extracted probes (null: failure to acquire).
struct EnrolledFinger {
    g3_enroll_feature *tmpl = nullptr;
    std::vector<g3_features *> probes;
};

// The algorithm initialised as run() does, cfg's fingers enrolled and their
// probes extracted, for programs that time the comparison on kit fingers;
// everything is released (and the algorithm uninitialised) on destruction.
// One at a time per process, like run().
class Enrolled
{
public:
    explicit Enrolled(const Config &cfg);
    ~Enrolled();
    Enrolled(const Enrolled &) = delete;
    Enrolled &operator=(const Enrolled &) = delete;
    // 0, else the failing initialisation's code (and no fingers).
    int32_t rc() const;
    const std::vector<EnrolledFinger> &fingers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The verify session's score of one extracted probe against one template,
// learning off (what the first run's trials record).
int64_t verify_score(const g3_features *probe, g3_enroll_feature *tmpl);

// The seeded impostor subset: `k` fingers other than `finger` out of
// `fingers` (evaluation indices), the same for our system and the baseline.
std::vector<uint32_t> subset_fingers(uint32_t finger, uint32_t fingers, uint32_t k, uint64_t seed);

// 1:N identification at the session's threshold: a gallery of kit fingers
// gallery_first .. gallery_first + max(sizes) - 1 enrolled through the same
// road (with re-touches), searched by probes of fingers outside it (each
// probe set: first kit finger, count; their probes, impressions 16-23). A
// search compares the probe with every template of the first N gallery
// fingers; it is a false positive when any score reaches the threshold.
struct IdentifyResult {
    uint32_t n = 0;           // gallery size
    uint32_t probe_first = 0; // the probe set's first kit finger
    uint32_t searches = 0;    // probes searched (extracted)
    uint32_t false_positives = 0;
    uint64_t comparisons = 0, comparison_hits = 0; // single comparisons, and those reaching the threshold
    double search_s = 0;      // mean seconds per search, one core
};
struct IdentifyRun {
    uint32_t gallery_fte = 0;
    int64_t threshold = 0;
    std::vector<IdentifyResult> results; // per probe set, per size
};
int32_t identify(const Config &cfg, uint32_t gallery_first, const std::vector<uint32_t> &sizes,
                 const std::vector<std::pair<uint32_t, uint32_t>> &probe_sets, IdentifyRun &out);

// Our keypoints on one capture, in the capture's pixel coordinates (the
// extractor works on a resampled image; positions are mapped back).
struct Keypoint {
    double x, y;
};
std::vector<Keypoint> our_keypoints(const Config &cfg, const synth::Image &img);

// The calling thread's CPU time in seconds: every speed figure is timed by
// it, so other processes on a shared core do not count as they would in
// wall-clock time.
double thread_cpu_seconds();

// Scores alone, for the EER routines.
std::vector<int64_t> scores(const std::vector<Trial> &trials);
// Genuine scores with every trial that could not run as a non-match.
std::vector<int64_t> generalised(const Result &r);

} // namespace accuracy
