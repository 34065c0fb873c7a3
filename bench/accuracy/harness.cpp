/*
 * Runs the accuracy benchmark against the algorithm library. A Session initialises the library in
 * a store directory of its own, and enrolAll renders each finger's synthetic captures, enrols a
 * template from them and extracts the probes. run then scores every genuine trial and every
 * seeded-subset impostor trial into a Result. Genuine zero scores are traced to the stage where
 * matching stopped, and optional passes time extraction and decisions and replay the probes
 * through the deployed verify path with learning off and on. Library state is global (g_opt,
 * g_learning_policy, the store environment variable), so a Session must be live around every
 * library call, and a Finger's raw pointers are freed only by release.
 */
#include "harness.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <set>
#include <string>

#include "ZuroAlgorithmAPI.h"
#include "KernelSysLib.h"
#include "g3_lib.h"
#include "g3_lib_image.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "g3_session.h"
#include "g3_sys.h"
#include "g3_table.h"
#include "g3_template.h"

namespace accuracy
{
namespace
{

// The enroll_ex return that marks a finished template; enrolment stops offering captures once it
// appears.
constexpr int32_t kEnrolDone = 2;
constexpr int32_t kExtractFailed = -1019; // the sessions' failure to extract

struct Clock {
    // Thread CPU time, so other threads and time spent descheduled do not enter the extraction and
    // decision timings.
    static double now() { return thread_cpu_seconds(); }
};
double since(double t0)
{
    return Clock::now() - t0;
}

// The store directory (key file) of one run: a fresh temporary directory
// unless the caller set one.
class Store
{
public:
    // A directory the environment already names is left alone and never removed. Otherwise mkdtemp
    // makes a unique one; if that fails, path_ stays empty, the variable stays unset and the
    // destructor does nothing.
    Store()
    {
        if (getenv("ZEL_T7410_STORAGE_DIR") != nullptr) {
            return;
        }
        char dir[] = "/tmp/zel-accuracy-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            path_ = dir;
            setenv("ZEL_T7410_STORAGE_DIR", dir, 1);
        }
    }
    // Removes only a directory this Store created; removal errors are absorbed by the error_code
    // overload.
    ~Store()
    {
        if (!path_.empty()) {
            unsetenv("ZEL_T7410_STORAGE_DIR");
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

private:
    std::string path_;
};

// One finger's state for a run. list and every entry of sets are owned raw pointers that only
// release frees, and tmpl holds the packed bytes that list was unpacked from.
struct Finger {
    std::vector<uint8_t> tmpl; // stored template (empty: failure to enrol)
    g3_enroll_feature *list = nullptr;
    std::vector<synth::Image> enrol; // enrolment captures, in order
    std::vector<synth::Image> probes;
    std::vector<g3_features *> sets; // null: failure to acquire
    std::vector<synth::Transform> enrolT, probeT; // the kit's placements
    std::vector<int32_t> codes;                     // enroll_ex per capture offered
};

// Entries with a negative angle are not usable. A null set counts 0, which is how failures to
// acquire enter the keypoint means.
int32_t usableCount(const g3_features *f)
{
    int32_t n = 0;
    for (int32_t i = 0; f != nullptr && i < f->count; ++i) {
        n += f->entries[i].angle >= 0 ? 1 : 0;
    }
    return n;
}

// Candidate pairs of one comparison as the matcher's pairing forms them:
// every usable entry of F with its nearest usable entry of S of the same
// class, kept when within the distance limit and passing the ratio test,
// one pair per S entry.
int32_t candidatePairs(const g3_features *F, const g3_features *S, const g3_option *opt)
{
    if (opt->ml_descriptor == 1) {
        return -1; // another descriptor road: not replicated here
    }
    // The descriptor length passed to the Hamming count, chosen from S's descriptor type: 3 for
    // types 0 and 1, 6 for type 2, 8 otherwise.
    const int32_t W = S->desc_type <= 1 ? 3 : S->desc_type == 2 ? 6 : 8;
    std::vector<uint8_t> taken(static_cast<size_t>(S->count), 0);
    int32_t pairs = 0;
    for (int32_t i = 0; i < F->count; ++i) {
        const g3_feature &f = F->entries[i];
        if (f.angle < 0) {
            continue;
        }
        // b and b2 are the best and second-best distances among S's usable entries of the same
        // class, and m is the index of the best.
        int32_t b = INT32_MAX, b2 = INT32_MAX, m = -1;
        for (int32_t j = 0; j < S->count; ++j) {
            const g3_feature &e = S->entries[j];
            if (e.angle < 0 || e.flag != f.flag) {
                continue;
            }
            const int32_t d = count_hamming_distance(f.descriptor, e.descriptor, W, 0);
            if (d < b) {
                b2 = b;
                b = d;
                m = j;
            } else if (d < b2) {
                b2 = d;
            }
        }
        if (m < 0 || b > opt->max_distance) {
            continue;
        }
        // The ratio test works in 1/1024 units. With ratio_test 768, best 30 and runner-up 40,
        // 30*1024 = 30720 >= 768*40 = 30720, so the pair is dropped, while a best of 29 passes.
        // The 64-bit products keep large distances from overflowing.
        if (opt->ratio_test != 0 && b2 != INT32_MAX && int64_t{b} * 1024 >= int64_t{opt->ratio_test} * b2) {
            continue;
        }
        // An S entry already taken by an earlier F entry adds nothing, so pairs never exceeds S's
        // usable count.
        if (taken[static_cast<size_t>(m)] == 0) {
            taken[static_cast<size_t>(m)] = 1;
            ++pairs;
        }
    }
    return pairs;
}

// The furthest stage any set of the template reaches with this probe:
// 0 no candidates, 1 candidates but no alignment, 2 aligned with fewer than
// min_pairs pairs, 3 enough pairs but below predict_lower, 4 a set passes.
int32_t furthestStage(const g3_features *probe, const g3_enroll_feature *tmpl)
{
    int32_t stage = 0;
    for (int32_t j = 0; j < tmpl->count; ++j) {
        const g3_features *set = tmpl->sets[j];
        // Candidate pairs from the template set toward the probe, counted before matching as the
        // signal for stages 0 and 1. The -1 of the other descriptor road is counted as stage 1.
        const int32_t cand = candidatePairs(set, probe, g_opt);
        // Matching is given a clone of the probe, freed straight after, rather than the caller's
        // own features.
        g3_features *moved = g3_clone_features(probe);
        if (moved == nullptr) {
            continue;
        }
        g3_match_detail d{};
        int32_t s = 0;
        const int32_t rc = g3_match(set, moved, g_opt, &d, &s);
        const int32_t pairs = d.count;
        g3_free_match_detail(&d);
        g3_free_features(moved);
        // A set whose match call fails adds no stage.
        if (rc != 0) {
            continue;
        }
        int32_t st = 0;
        // Stage 3 applies only when predict_lower is set and the score falls below it; 0 or 1
        // pairs fall back on the candidate count. For example, with min_pairs 4, 3 pairs give
        // stage 2, and 1 pair with 5 candidates gives stage 1.
        if (pairs >= g_opt->min_pairs) {
            st = g_opt->predict_lower != 0 && s < g_opt->predict_lower ? 3 : 4;
        } else if (pairs >= 2) {
            st = 2;
        } else {
            st = cand >= 2 || cand < 0 ? 1 : 0;
        }
        // The result is the maximum over all sets, so one set reaching stage 4 classes the zero as
        // a positive comparison even when others stop earlier.
        stage = std::max(stage, st);
    }
    return stage;
}

// The kit's true overlap of a probe with the best of its finger's enrolment
// captures (share of the probe's window, through the master).
double bestOverlap(const Finger &f, size_t probe)
{
    // Stays 0 when the finger has no enrolment captures.
    double best = 0;
    for (const synth::Transform &t : f.enrolT) {
        best = std::max(best, synth::true_overlap(f.probeT[probe], t));
    }
    return best;
}

// Adds one genuine trial to the zero-score diagnosis. Every trial enters the overlap and keypoint
// bins and the running means, and a zero score is further classed by its furthest stage.
void countZero(const Finger &f, size_t probe, int64_t score, ZeroCauses &z)
{
    const double ov = bestOverlap(f, probe);
    // Overlap falls into quarter bins, so 0.6 lands in bin 2. Keypoints are binned as under 20,
    // 20-29, 30-39, and 40 or more.
    const int bin = ov < 0.25 ? 0 : ov < 0.5 ? 1 : ov < 0.75 ? 2 : 3;
    const int32_t kp = usableCount(f.sets[probe]);
    const int kb = kp < 20 ? 0 : kp < 30 ? 1 : kp < 40 ? 2 : 3;
    ++z.kp_all[kb];
    z.kp_zero[kb] += score == 0 ? 1 : 0;
    // all is the count before this trial, so each mean becomes (mean*n + x)/(n+1). For example,
    // mean 0.5 over 3 trials and ov 0.9 give (1.5+0.9)/4 = 0.6. The bin increment must come after
    // this.
    const uint32_t all = z.overlap_all[0] + z.overlap_all[1] + z.overlap_all[2] + z.overlap_all[3];
    z.overlap_all_mean = (z.overlap_all_mean * all + ov) / (all + 1);
    z.keypoints_all = (z.keypoints_all * all + kp) / (all + 1);
    ++z.overlap_all[bin];
    if (score != 0) {
        return;
    }
    // The same running mean over zero-score trials only, with z.zero still holding the old count.
    z.overlap_zero_mean = (z.overlap_zero_mean * z.zero + ov) / (z.zero + 1);
    z.keypoints_zero = (z.keypoints_zero * z.zero + kp) / (z.zero + 1);
    ++z.zero;
    ++z.overlap_zero[bin];
    switch (furthestStage(f.sets[probe], f.list)) {
    case 0: ++z.no_candidates; break;
    case 1: ++z.no_alignment; break;
    case 2: ++z.few_pairs; break;
    case 3: ++z.below_lower; break;
    default: {
        // A positive comparison: zeroed by the overlap rule when that rule
        // is on and the overlap is short, otherwise by what follows.
        // (Prediction off here, so the run's count of prediction calls
        // stays the trials' own.)
        g3_option o = *g_opt;
        o.predict_mode = 0;
        g3_match_detail_list *list = g3_alloc_match_detail_list(f.list->count);
        int32_t raw = 0;
        // The zero goes to the overlap rule only under this condition, when the enrolment match
        // gives a positive raw score with overlap below min_overlap. A failed allocation or match
        // falls to other.
        const bool rule = o.wet_to_normal == 1 || o.resample_scale == 1330;
        if (list != nullptr && g3_match_enroll(f.list, f.sets[probe], list, &o, &raw) == 0 && raw > 0 && rule &&
            list->overlap < o.min_overlap) {
            ++z.overlap_rule;
        } else {
            ++z.other;
        }
        g3_free_match_detail_list(list);
    }
    }
}

// Offers one capture to the enrolment context and keeps only the return code, discarding the other
// outputs.
int32_t enrolOne(const synth::Image &img, g3_enroll_context *ctx)
{
    int32_t progress = 0, dx = 0, dy = 0, score = 0, dir = 0, engine = 0;
    return enroll_ex(img.px.data(), img.w, img.h, ctx, &progress, 0, 0, &dx, &dy, &score, &dir, &engine);
}

// The probe as verify sees it: session extraction, then the response revision.
g3_features *extractProbe(const synth::Image &img)
{
    // The copy is filled through its first row pointer, so its rows are contiguous and px must
    // hold w*h bytes.
    uint8_t **copy = G3AllocByteImage(img.w, img.h);
    if (copy == nullptr) {
        return nullptr;
    }
    memcpy(copy[0], img.px.data(), img.px.size());
    g3_features *f = nullptr;
    const int32_t rc = g3_session_extract(copy, img.w, img.h, &f, g_opt);
    G3FreeImage(copy);
    // A partial result is freed as well. The null return is what callers record as a failure to
    // acquire.
    if (rc != 0 || f == nullptr) {
        g3_free_features(f);
        return nullptr;
    }
    // This is written into the shared g_opt on every extraction, so it also holds for any scoring
    // that follows.
    g_opt->verify_param = g_learning_policy[5];
    g3_revise_response(f, g_opt);
    return f;
}

// A failed verify counts as score 0 rather than an error, so such failures join the genuine zeros.
int64_t score(const g3_features *probe, g3_enroll_feature *list)
{
    int32_t learned = 0, s = 0;
    if (g3_verify_one_finger(probe, list, &learned, 0, &s) != 0) {
        return 0;
    }
    return s;
}

// The verify session over one stored template, as the driver runs it per
// candidate: verify_init, verify with learning on, verify_uninit. True on an
// accept; `updated` when the verify handed back a learned template, which
// then replaces the stored one.
bool verifyStored(std::vector<uint8_t> &stored, const uint8_t *probe, int32_t probeSize,
                  std::vector<uint8_t> &scratch, bool learning, bool &updated)
{
    updated = false;
    uint8_t *ptrs[1] = {stored.data()};
    int32_t lens[1] = {static_cast<int32_t>(stored.size())};
    // Each call sets up a session holding this one template, so a verify never sees any other.
    _verify_init_ vi{ptrs, lens, 1};
    if (verify_init(&vi) != 0) {
        return false;
    }
    _verify_info_ v{};
    v.probe = const_cast<uint8_t *>(probe);
    v.probe_size = probeSize;
    v.out_template = scratch.data();
    v.matched_index = -1;
    v.finger_filter = -1;
    v.learning = learning ? 1 : 0;
    v.queue_index = -1;
    // An accept needs both a successful call and a match on index 0, the only template; the -1 set
    // beforehand keeps an untouched index from passing.
    const bool accepted = verify(&v) == 0 && v.matched_index == 0;
    verify_uninit();
    // The learned template is adopted only on an accept and only when it fits the scratch buffer;
    // otherwise the stored template is kept.
    if (accepted && v.updated != 0 && v.out_size > 0 && static_cast<size_t>(v.out_size) <= scratch.size()) {
        stored.assign(scratch.data(), scratch.data() + v.out_size);
        updated = true;
    }
    return accepted;
}

// The deployed behaviour: rounds of probes in order (probe k of every finger
// in round k); each probe is extracted once and verified against its own
// finger's stored template and then the seeded subset's, learning on or off.
Result::Deployed learningRun(const Config &cfg, std::vector<Finger> &fs, bool learning)
{
    Result::Deployed out;
    // One probe buffer and one scratch buffer are reused for every trial.
    std::vector<uint8_t> probe(G3_PROBE_BUFFER_SIZE), scratch(G3_TEMPLATE_BUFFER_SIZE);
    std::vector<std::vector<uint8_t>> stored(fs.size());
    std::vector<std::vector<uint32_t>> subsets(fs.size());
    std::set<uint32_t> changedByImpostors;
    size_t rounds = 0;
    for (size_t a = 0; a < fs.size(); ++a) {
        // These are copies, so learning changes templates only within this run, and both of run's
        // calls start from the enrolled templates.
        stored[a] = fs[a].tmpl;
        subsets[a] = subset_fingers(static_cast<uint32_t>(a), cfg.fingers, cfg.subset, cfg.subset_seed);
        // rounds is the largest probe count of any finger; fingers with fewer probes sit out the
        // later rounds.
        rounds = std::max(rounds, fs[a].probes.size());
    }
    for (size_t k = 0; k < rounds; ++k) {
        for (size_t a = 0; a < fs.size(); ++a) {
            if (k >= fs[a].probes.size()) {
                continue;
            }
            ++out.trials;
            const synth::Image &img = fs[a].probes[k];
            _extract_info info{};
            info.image = const_cast<uint8_t *>(img.px.data());
            info.feature_out = probe.data();
            info.width = info.second_width = img.w;
            info.height = info.second_height = img.h;
            info.capacity = static_cast<int32_t>(probe.size());
            if (extract_feature(&info) != 0) {
                continue; // genuine non-match; the impostor trials cannot run
            }
            bool updated = false;
            // A finger that failed to enrol still counts the trial but never accepts.
            if (!stored[a].empty()) {
                out.accepted += verifyStored(stored[a], probe.data(), info.feature_size, scratch, learning, updated);
                out.updates += updated;
            }
            for (uint32_t b : subsets[a]) {
                if (stored[b].empty()) {
                    continue;
                }
                ++out.impostor_trials;
                out.impostor_accepted +=
                    verifyStored(stored[b], probe.data(), info.feature_size, scratch, learning, updated);
                out.impostor_updates += updated;
                // A template changed by an impostor probe stays changed for later rounds, and the
                // set counts each such finger once.
                if (updated) {
                    changedByImpostors.insert(b);
                }
            }
        }
    }
    out.templates_changed_by_impostors = static_cast<uint32_t>(changedByImpostors.size());
    return out;
}

// A template enrolled from one capture: the enrolment road with 1215 = 1,
// the first enrolment capture it accepts. Null when none gives a template.
g3_enroll_feature *enrolSingle(const Finger &f)
{
    g3_enroll_context *ctx = enroll_init();
    set_enroll_context(ctx, 1215, 1);
    set_enroll_context(ctx, 1229, 1);
    bool done = false;
    // Captures are offered in order until one completes the template; the rest are not offered.
    for (size_t i = 0; i < f.enrol.size() && !done; ++i) {
        done = enrolOne(f.enrol[i], ctx) == kEnrolDone;
    }
    int32_t len = 0;
    const uint8_t *t = done ? get_enroll_template(ctx, &len) : nullptr;
    g3_enroll_feature *list = nullptr;
    if (t != nullptr && len > 0) {
        std::vector<uint8_t> copy(t, t + len);
        // A failed unpack leaves null, which timeDecisions skips and release-style freeing
        // tolerates here as a no-template slot.
        if (g3_unpack_enroll_template(&list, copy.data(), len, nullptr) != 0) {
            list = nullptr;
        }
    }
    enroll_uninit(ctx);
    return list;
}

// Seconds per impostor decision, each probe against the template of the
// next finger (`lists`): the median over `passes` passes. And the templates'
// mean number of sets.
void timeDecisions(std::vector<Finger> &fs, const std::vector<g3_enroll_feature *> &lists, uint32_t passes,
                   double &seconds, double &sets)
{
    std::vector<double> perPass;
    // The volatile sink keeps the timed scoring calls from being optimised away.
    volatile int64_t sink = 0;
    // At least one pass runs even when passes is 0, so perPass is never empty when the median is
    // taken.
    for (uint32_t pass = 0; pass < std::max<uint32_t>(passes, 1); ++pass) {
        double t = 0;
        uint32_t decisions = 0;
        for (size_t a = 0; a < fs.size(); ++a) {
            // Each probe is scored against the next finger's template, wrapping at the end, so
            // with 3 fingers finger 2's probes meet finger 0.
            g3_enroll_feature *tmpl = lists[(a + 1) % fs.size()];
            if (tmpl == nullptr) {
                continue;
            }
            for (g3_features *p : fs[a].sets) {
                if (p == nullptr) {
                    continue;
                }
                const double t0 = Clock::now();
                sink = sink + score(p, tmpl);
                t += since(t0);
                ++decisions;
            }
        }
        perPass.push_back(decisions != 0 ? t / decisions : 0);
    }
    std::sort(perPass.begin(), perPass.end());
    // With 4 passes this picks index 2, the upper of the two middle values.
    seconds = perPass[perPass.size() / 2];
    uint32_t count = 0, templates = 0;
    for (g3_enroll_feature *l : lists) {
        if (l != nullptr) {
            count += static_cast<uint32_t>(l->count);
            ++templates;
        }
    }
    // The mean set count covers only templates that exist; for example, templates of 3, 3 and 4
    // sets give 3.33.
    sets = templates != 0 ? static_cast<double>(count) / templates : 0;
}

// Fills the timing fields: the mean extraction time per probe image, failures included, then the
// median decision time for the full templates and for single-capture templates that are built here
// and freed at the end.
void timeRun(const Config &cfg, std::vector<Finger> &fs, Result &out)
{
    // Extraction per probe image.
    double tExtract = 0;
    uint32_t images = 0;
    for (Finger &f : fs) {
        for (const synth::Image &img : f.probes) {
            const double t0 = Clock::now();
            g3_features *s = extractProbe(img);
            tExtract += since(t0);
            g3_free_features(s);
            ++images;
        }
    }
    out.extract_s = images != 0 ? tExtract / images : 0;
    std::vector<g3_enroll_feature *> lists, singles;
    for (Finger &f : fs) {
        lists.push_back(f.list);
        singles.push_back(enrolSingle(f));
    }
    timeDecisions(fs, lists, cfg.timing_passes, out.decision_s, out.sets_per_template);
    timeDecisions(fs, singles, cfg.timing_passes, out.single_s, out.single_sets);
    for (g3_enroll_feature *l : singles) {
        g3_free_enroll_feature(l);
    }
}

// The algorithm initialised for one run (fresh decision data, the
// match-prediction table loaded) in a store directory of its own; quiet
// logs. Uninitialised at the end.
class Session
{
public:
    explicit Session(const Config &cfg)
    {
        // The sessions log every step at error level on this road's failures
        // (short enrolments, poor captures); the run is quiet and restores it.
        g_log_level = 7;
        const uint8_t zeros[64] = {};
        // Uninitialising first means each run starts from fresh decision data rather than whatever
        // an earlier run left.
        algorithm_uninitialization(record_, sizeof record_);
        rc_ = algorithm_initialization_by_sensor(zeros, 64, static_cast<uint32_t>(cfg.sensor), 0);
        if (rc_ == 0) {
            // The prediction table is loaded only after a successful initialisation. A nonzero rc_
            // is what every caller checks before using the library.
            g3api_load_table(G3_TABLE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT);
        }
    }
    ~Session()
    {
        algorithm_uninitialization(record_, sizeof record_);
        g_log_level = savedLevel_;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    int32_t rc() const { return rc_; }

private:
    // store_ is the first member, so its directory exists before the library initialises and is
    // removed only after the destructor body has uninitialised it.
    Store store_;
    // Member initialisers run before the constructor body lowers the level, so this keeps the
    // caller's value for the destructor to restore.
    uint32_t savedLevel_ = g_log_level;
    uint8_t record_[64] = {};
    int32_t rc_ = 0;
};

// Enrolment codes of a finger that failed to enrol, and the usable keypoints
// of the captures it offered (extracted as a probe would be).
void countEnrolment(const Finger &f, EnrolCauses &c, uint32_t enrolled, bool retouched)
{
    // Offered captures are the first codes.size() entries of enrol, because each one was appended
    // to both in the same step.
    double kp = 0;
    for (size_t i = 0; i < f.codes.size(); ++i) {
        g3_features *x = extractProbe(f.enrol[i]);
        kp += usableCount(x);
        g3_free_features(x);
    }
    kp = f.codes.empty() ? 0 : kp / static_cast<double>(f.codes.size());
    if (retouched) {
        for (int32_t code : f.codes) {
            c.retouched_refused += code == -1 ? 1 : 0;
        }
        ++c.retouched_fingers;
    }
    if (f.list != nullptr) {
        // A running mean over enrolled fingers. enrolled already includes this finger, so with
        // enrolled at 1 the mean is just kp.
        c.keypoints_enrolled = (c.keypoints_enrolled * (enrolled - 1) + kp) / enrolled;
        return;
    }
    // Failures to enrol weight the mean by captures, not by fingers, so a finger that offered 6
    // captures counts six times.
    c.keypoints_fte = (c.keypoints_fte * c.captures_fte + kp * static_cast<double>(f.codes.size())) /
                      static_cast<double>(c.captures_fte + f.codes.size());
    c.captures_fte += static_cast<uint32_t>(f.codes.size());
    // Codes are tallied as (code, count) pairs and kept sorted by code.
    for (int32_t code : f.codes) {
        auto it = std::find_if(c.codes.begin(), c.codes.end(), [code](const auto &p) { return p.first == code; });
        if (it == c.codes.end()) {
            c.codes.emplace_back(code, 1);
        } else {
            ++it->second;
        }
    }
    std::sort(c.codes.begin(), c.codes.end());
}

// Enrols every finger of cfg and extracts its probes.
// What enrolAll prepares: both, or (for identification) only the templates
// of the gallery or only the probes of the searching fingers.
enum class Part { All, Templates, Probes };

// With Part::Probes no enrolment capture is rendered, so no template forms and every finger counts
// toward fte. With Part::Templates the probes are neither rendered nor extracted.
void enrolAll(const Config &cfg, std::vector<Finger> &fs, Result &out, Part part = Part::All)
{
    const synth::StandardSet set =
        synth::standard_set(cfg.sensor, cfg.first_finger, cfg.fingers, cfg.impressions);
    const synth::ImpressionParams params = synth::standard_params(cfg.sensor);
    fs.assign(cfg.fingers, Finger{});
    for (uint32_t i = 0; i < cfg.fingers; ++i) {
        const synth::Finger &kf = set.fingers[i];
        const synth::Master m = synth::make_master(kf.master_seed);
        Finger &f = fs[i];
        g3_enroll_context *ctx = enroll_init();
        set_enroll_context(ctx, 1215, static_cast<int32_t>(synth::kEnrolImpressions));
        set_enroll_context(ctx, 1229, 1);
        bool done = false;
        for (const synth::Impression &imp : kf.impressions) {
            if ((imp.enrol && part == Part::Probes) || (!imp.enrol && part == Part::Templates)) {
                continue;
            }
            synth::Capture cap = synth::make_capture(m, cfg.sensor, imp.seed, params);
            const synth::Image &img = cap.img;
            if (!imp.enrol) {
                f.probes.push_back(img);
                f.probeT.push_back(cap.t);
                continue;
            }
            f.enrol.push_back(img);
            f.enrolT.push_back(cap.t);
            // Once the template is complete, later enrolment captures are still stored with their
            // placements for the overlap figures, but they are not offered.
            if (done) {
                continue;
            }
            ++out.captures;
            const int32_t e = enrolOne(img, ctx);
            f.codes.push_back(e);
            out.fta += e == kExtractFailed ? 1 : 0;
            done = e == kEnrolDone;
        }
        out.fte_no_retouch += done ? 0 : 1;
        // Retouches run only while enrolment is unfinished. Each uses a seed numbered past the
        // set's impressions, giving a new capture of the same finger.
        for (uint32_t r = 0; !done && part != Part::Probes && r < cfg.retouches; ++r) {
            const uint64_t seed = synth::seed_of(synth::kKitVersion, static_cast<uint32_t>(cfg.sensor), kf.finger,
                                                 cfg.impressions + r);
            synth::Capture cap = synth::make_capture(m, cfg.sensor, seed, params);
            f.enrol.push_back(cap.img);
            f.enrolT.push_back(cap.t);
            ++out.captures;
            ++out.retouch_captures;
            const int32_t e = enrolOne(cap.img, ctx);
            f.codes.push_back(e);
            out.fta += e == kExtractFailed ? 1 : 0;
            done = e == kEnrolDone;
        }
        int32_t len = 0;
        const uint8_t *t = done ? get_enroll_template(ctx, &len) : nullptr;
        if (t != nullptr && len > 0) {
            f.tmpl.assign(t, t + len);
            // When the unpack fails, list is reset and the finger counts toward fte, although tmpl
            // still holds the bytes that learningRun reads.
            if (g3_unpack_enroll_template(&f.list, f.tmpl.data(), len, nullptr) != 0) {
                f.list = nullptr;
            }
        }
        enroll_uninit(ctx);
        if (f.list == nullptr) {
            ++out.fte;
        } else {
            ++out.enrolled;
        }
        if (part == Part::All) {
            // retouched is true when more captures were offered than the standard enrolment count.
            countEnrolment(f, out.enrol, out.enrolled, f.codes.size() > synth::kEnrolImpressions);
        }
        for (const synth::Image &img : f.probes) {
            ++out.captures;
            // Every probe gets an entry, null on failure, so sets stays index-aligned with probes
            // and probeT.
            f.sets.push_back(extractProbe(img));
            out.fta += f.sets.back() == nullptr ? 1 : 0;
        }
    }
}

// The only place a Finger's raw pointers are freed; clearing the vector afterwards means none is
// freed twice.
void release(std::vector<Finger> &fs)
{
    for (Finger &f : fs) {
        for (g3_features *s : f.sets) {
            g3_free_features(s);
        }
        g3_free_enroll_feature(f.list);
    }
    fs.clear();
}

} // namespace

// The shuffle is seeded per finger through mix64 of seed XOR finger, so each finger's subset
// differs yet repeats across runs and tools. A k above fingers-1 takes every other finger,
// shuffled. For example, with 5 fingers and finger 2, the others are {0,1,3,4}, and k 2 fills the
// first two slots with random picks.
std::vector<uint32_t> subset_fingers(uint32_t finger, uint32_t fingers, uint32_t k, uint64_t seed)
{
    std::vector<uint32_t> others;
    for (uint32_t f = 0; f < fingers; ++f) {
        if (f != finger) {
            others.push_back(f);
        }
    }
    synth::Rng rng(synth::mix64(seed ^ finger));
    const uint32_t n = std::min<uint32_t>(k, static_cast<uint32_t>(others.size()));
    for (uint32_t i = 0; i < n; ++i) { // partial Fisher-Yates
        // j runs over i..size-1, so each picked finger moves into the prefix and cannot be picked
        // again.
        const uint32_t j = i + static_cast<uint32_t>(rng.below(static_cast<int>(others.size() - i)));
        std::swap(others[i], others[j]);
    }
    others.resize(n);
    return others;
}

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<int64_t> scores(const std::vector<Trial> &trials)
{
    std::vector<int64_t> s;
    s.reserve(trials.size());
    for (const Trial &t : trials) {
        s.push_back(t.score);
    }
    return s;
}

std::vector<int64_t> generalised(const Result &r)
{
    std::vector<int64_t> s = scores(r.genuine);
    // Each trial that could not run joins as INT64_MIN, below any score, so it counts as a
    // non-match at every threshold.
    s.insert(s.end(), r.genuine_not_run, INT64_MIN);
    return s;
}

int64_t verify_score(const g3_features *probe, g3_enroll_feature *tmpl)
{
    return score(probe, tmpl);
}

// session is built before fs and destroyed with impl_, while ~Enrolled releases fs first, so every
// freeing happens under a live initialisation.
struct Enrolled::Impl {
    explicit Impl(const Config &cfg) : session(cfg) {}
    Session session;
    std::vector<Finger> fs;
    std::vector<EnrolledFinger> view;
};

Enrolled::Enrolled(const Config &cfg) : impl_(std::make_unique<Impl>(cfg))
{
    // When initialisation fails nothing is enrolled, and fingers() returns an empty view.
    if (impl_->session.rc() != 0) {
        return;
    }
    Result counts;
    enrolAll(cfg, impl_->fs, counts);
    impl_->view.resize(impl_->fs.size());
    for (size_t i = 0; i < impl_->fs.size(); ++i) {
        // These are non-owning copies of fs's pointers and stay valid until the Enrolled is
        // destroyed.
        impl_->view[i].tmpl = impl_->fs[i].list;
        impl_->view[i].probes = impl_->fs[i].sets;
    }
}

Enrolled::~Enrolled()
{
    release(impl_->fs);
}

int32_t Enrolled::rc() const
{
    return impl_->session.rc();
}

const std::vector<EnrolledFinger> &Enrolled::fingers() const
{
    return impl_->view;
}

std::vector<Keypoint> our_keypoints(const Config &cfg, const synth::Image &img)
{
    std::vector<Keypoint> out;
    // Each call initialises a session of its own around its single extraction.
    Session session(cfg);
    if (session.rc() != 0) {
        return out;
    }
    g3_features *f = extractProbe(img);
    if (f == nullptr || f->width == 0) {
        g3_free_features(f);
        return out;
    }
    // Uniform resampling; rows the extraction adds beyond the window are
    // split evenly above and below it.
    const double scale = static_cast<double>(img.w) / f->width;
    const double top = (f->height - img.h / scale) / 2;
    for (int32_t i = 0; i < f->count; ++i) {
        if (f->entries[i].angle >= 0) {
            out.push_back({f->entries[i].x * scale, (f->entries[i].y - top) * scale});
        }
    }
    g3_free_features(f);
    return out;
}

int32_t identify(const Config &cfg, uint32_t gallery_first, const std::vector<uint32_t> &sizes,
                 const std::vector<std::pair<uint32_t, uint32_t>> &probe_sets, IdentifyRun &out)
{
    out = IdentifyRun{};
    Session session(cfg);
    if (session.rc() != 0) {
        return session.rc();
    }
    out.threshold = g_learning_policy[0];
    // The gallery is enrolled once at the largest requested size, and each smaller size is a
    // prefix of it.
    const uint32_t n = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    Config g = cfg;
    g.first_finger = gallery_first;
    g.fingers = n;
    std::vector<Finger> gallery;
    Result counts;
    enrolAll(g, gallery, counts, Part::Templates);
    out.gallery_fte = counts.fte;
    for (const auto &ps : probe_sets) {
        Config pc = cfg;
        pc.first_finger = ps.first;
        pc.fingers = ps.second;
        // Probe fingers need no templates, so retouches are switched off along with enrolment.
        pc.retouches = 0;
        std::vector<Finger> probes;
        Result pcounts;
        enrolAll(pc, probes, pcounts, Part::Probes);
        std::vector<IdentifyResult> rs(sizes.size());
        for (size_t k = 0; k < sizes.size(); ++k) {
            rs[k].n = sizes[k];
            rs[k].probe_first = ps.first;
        }
        for (Finger &pf : probes) {
            for (g3_features *p : pf.sets) {
                if (p == nullptr) {
                    continue;
                }
                bool hit = false;
                double t = 0;
                uint64_t compared = 0, hits = 0;
                size_t next = 0;
                // Sizes are sorted ascending with their original index, so a single pass over the
                // gallery reports each size once j+1 reaches it; equal sizes receive the same
                // totals.
                std::vector<std::pair<uint32_t, size_t>> order;
                for (size_t k = 0; k < sizes.size(); ++k) {
                    order.emplace_back(sizes[k], k);
                }
                std::sort(order.begin(), order.end());
                // The loop stops once every size has been reported. A gallery finger that failed
                // to enrol still counts toward a size, but it is not compared.
                for (uint32_t j = 0; j < n && next < order.size(); ++j) {
                    if (gallery[j].list != nullptr) {
                        const auto t0 = Clock::now();
                        const int64_t s = score(p, gallery[j].list);
                        t += since(t0);
                        // hit stays true after any template reaches the threshold, so a size
                        // records a false positive when any of its first n templates accepts.
                        hit = hit || s >= out.threshold;
                        ++compared;
                        hits += s >= out.threshold ? 1 : 0;
                    }
                    while (next < order.size() && order[next].first == j + 1) {
                        IdentifyResult &r = rs[order[next].second];
                        ++r.searches;
                        r.false_positives += hit ? 1 : 0;
                        r.search_s += t;
                        r.comparisons += compared;
                        r.comparison_hits += hits;
                        ++next;
                    }
                }
            }
        }
        for (IdentifyResult &r : rs) {
            // Turns the summed time into the mean time per search.
            r.search_s = r.searches != 0 ? r.search_s / r.searches : 0;
            out.results.push_back(r);
        }
        release(probes);
    }
    release(gallery);
    return 0;
}

int32_t run(const Config &cfg, Result &out)
{
    out = Result{};
    out.config = cfg;
    Session session(cfg);
    if (session.rc() != 0) {
        return session.rc();
    }
    out.threshold = g_learning_policy[0];
    out.zero.min_pairs = static_cast<uint32_t>(g_opt->min_pairs);
    // The after_init hook runs after initialisation and before any enrolment.
    if (cfg.after_init) {
        cfg.after_init();
    }
    const auto trialDone = [&cfg](bool genuine) {
        if (cfg.after_trial) {
            cfg.after_trial(genuine);
        }
    };

    std::vector<Finger> fs;
    enrolAll(cfg, fs, out);
    for (uint32_t a = 0; a < cfg.fingers; ++a) {
        const std::vector<uint32_t> sub = subset_fingers(a, cfg.fingers, cfg.subset, cfg.subset_seed);
        for (size_t k = 0; k < fs[a].sets.size(); ++k) {
            g3_features *p = fs[a].sets[k];
            // A trial counts as not run when the probe failed to acquire or its finger failed to
            // enrol; generalised() later adds these back as non-matches.
            if (p == nullptr || fs[a].list == nullptr) {
                ++out.genuine_not_run;
            } else {
                out.genuine.push_back({a, a, score(p, fs[a].list)});
                trialDone(true);
                // countZero reads the score just appended, so it must follow the push_back.
                countZero(fs[a], k, out.genuine.back().score, out.zero);
            }
            // Only a null probe skips the impostor trials; the probe of a finger without a
            // template still runs them.
            if (p == nullptr) {
                continue;
            }
            // The full cross-comparison is optional, while the seeded subset below always runs.
            for (uint32_t b = 0; cfg.all_impostors && b < cfg.fingers; ++b) {
                if (b != a && fs[b].list != nullptr) {
                    out.impostor.push_back({a, b, score(p, fs[b].list)});
                    trialDone(false);
                }
            }
            for (uint32_t b : sub) {
                if (fs[b].list != nullptr) {
                    out.impostor_subset.push_back({a, b, score(p, fs[b].list)});
                    trialDone(false);
                }
            }
        }
    }
    // The timing and learning passes reuse the enrolled fingers before release, with learningRun
    // extracting through its own path.
    if (cfg.timing) {
        timeRun(cfg, fs, out);
    }
    if (cfg.learning_run) {
        out.learn_off = learningRun(cfg, fs, false);
        out.learn_on = learningRun(cfg, fs, true);
    }
    release(fs);
    return 0;
}

} // namespace accuracy
