// accuracy_report: runs the accuracy harness for one host sensor and prints
// its section of the accuracy report (Markdown) on stdout.
//
//   accuracy_report --sensor 29|19 [--first N] [--fingers N] [--subset K]
//                   [--subset-seed S] [--boot N] [--boot-seed S] [--learning]
//                   [--baseline DIR] [--scores FILE] [--predict-off]
//                   [--label TEXT] [--row FILE] [--sift DIR] [--headline FILE]
//                   [--compare FILE] [--learning-row FILE] [--det FILE] ...
//   accuracy_report --sensor 29|19 [--first N] [--fingers N] --speed-only
//   accuracy_report --speed-summary FILE
//   accuracy_report --baseline-only DIR --title TEXT
//   accuracy_report --provenance
//
// --row FILE also writes the run's summary as one row of the report's table
// of table sets (label from --label); --predict-off runs with match
// prediction off (the option record's predict_mode at 2, as a level without
// prediction sets it). --provenance prints the adopted trained tables of the
// registry this program was linked with. scripts/accuracy runs this program
// and its variants built with other table sets (accuracy_report_rule: every
// table rule-built; accuracy_report_no_<TABLE>: that adopted table swapped
// back to its rule-built version).
//
// --baseline DIR adds the baseline program's results on the same data set
// (DIR/baseline.txt, and DIR/speed.txt when present: see bench/baseline);
// --baseline-only prints the baseline's rates alone (its sanity runs).
// --scores FILE also writes every trial's score, one "genuine FINGER SCORE"
// or "impostor|subset FINGER AGAINST SCORE" line each (in trial order), so
// that two builds can be shown to score bit-identically and the pool can
// draw both fingers of an impostor trial.
//
// --compare FILE writes the comparison with the keypoint baseline (best
// reachable points, ours minus SIFT with paired bootstrap intervals) as one
// row, --learning-row FILE the deployed runs learning off and on as one row.
// --speed-only enrols and times only ("speed EXTRACT_S DECISION_S", thread
// CPU time); --speed-summary FILE tabulates interleaved repetitions of such
// lines of both systems (see speedSummary).
//
// Every time is the thread's CPU time, so other processes on a shared core
// do not count in it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../bench_baseline.h"
#include "ZuroG3AlgorithmAPI.h"
#include "baseline_results.h"
#include "g3_lib.h"
#include "g3_sensor_config.h"
#include "g3_table.h"
#include "det.h"
#include "harness.h"
#include "metrics.h"

namespace
{

// Main reads the mode flags in a fixed order (provenance, baseline-only, identify, speed summary,
// pool, learning summary) and runs only the first that is set. Any other command line makes one
// harness run with cfg and prints its report section.
struct Args {
    accuracy::Config cfg;
    // Resamples per bootstrap interval; --boot accepts 0 to 100000.
    uint32_t boot = 1000;
    // Seed handed to every bootstrap of the run. The header's functions draw the same fingers for
    // the same fingers, resamples and seed, so the intervals of one report rest on the same draws.
    uint64_t boot_seed = 0xb007;
    std::string baseline, baseline_only, title, scores;
    // label is the first cell of the row --row writes. row is that file's path: empty means no row
    // is written.
    std::string label = "adopted tables", row;
    // predict_off and provenance are plain switches. provenance pre-empts every other mode in
    // main.
    bool predict_off = false, provenance = false;
    // What-if settings of the option record after initialisation (--option),
    // for the report's evidence runs; never the library's own settings.
    std::vector<std::pair<int32_t g3_option::*, int32_t>> options;
    // Keypoint baseline results (DIR/sift.txt, DIR/minutiae.txt), the
    // headline rows' file and set name, the pictures, 1:N identification.
    std::string sift, opencv = "4", headline, set_name, det, strip;
    // The comparison row (ours minus SIFT, paired intervals) and the
    // learning row of the report's tables over all finger sets.
    std::string compare, learning_row;
    // --speed-only: only enrol and time (one line "speed EXTRACT_S
    // DECISION_S" on stdout); --speed-summary FILE: the table of the
    // interleaved speed runs from their lines.
    bool speed_only = false;
    // A non-empty path selects the speed-summary mode. No harness run happens then.
    std::string speed_summary;
    // --pool-set "NAME|SCORES|SIFTDIR" (repeated): finger sets whose scores
    // (--scores) and keypoint baseline results are pooled by --pool (the
    // pooled rows and the conclusions) or --learning-summary (the learning
    // statements).
    std::vector<std::string> pool_sets;
    // Both modes read pool_sets. main checks pool first, so with both flags given only the pooled
    // rows are printed.
    bool pool = false, learning_summary = false;
    // identify_gallery is the gallery size handed to accuracy::identify. identify_also is the
    // first finger of a second probe set of the same size.
    uint32_t identify_gallery = 0, identify_also = 0;
    // --identify-sizes replaces the default gallery sizes as a whole. identify_estimate gains one
    // entry per --identify-estimate, so repeated flags add up.
    std::vector<uint32_t> identify_sizes{10, 100, 1000}, identify_estimate;
    // have_also is separate from identify_also because finger 0 is a valid first finger. A zero
    // value alone could not mean "absent".
    bool identify = false, have_also = false;
};

// The option record fields --option may set.
bool optionField(const std::string &name, int32_t g3_option::*&field)
{
    // Only these three names resolve to a field. On any other name field is left as it was, and
    // the caller rejects the whole command line.
    if (name == "hypothesis_passes") {
        field = &g3_option::hypothesis_passes;
    } else if (name == "min_pairs") {
        field = &g3_option::min_pairs;
    } else if (name == "ratio_test") {
        field = &g3_option::ratio_test;
    } else {
        return false;
    }
    return true;
}

// Match prediction calls of the run: the option record's callback is wrapped
// so the report can show that prediction ran (or, switched off, did not).
g3_predict_net_fn g_predictNet = nullptr;
// g_trialPredictCalls is copied from g_predictCalls by the after_trial hook set in main. Calls
// made after the last trial's hook therefore never reach the row.
uint64_t g_predictCalls = 0, g_trialPredictCalls = 0; // all, and up to the last scored trial
// Has the net callback's own signature so it can take its place in the option record. It counts
// the call and passes every argument to the saved original, returning its answer unchanged, so
// scores do not depend on the counting.
int32_t countingNet(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    ++g_predictCalls;
    return g_predictNet(b, w, h, table);
}

// A flag with a value consumes the next argument by advancing i. An unknown flag, a missing value
// or an out-of-range number fails the whole parse, and main then prints the usage and exits with
// 2.
bool parse(int argc, char **argv, Args &a)
{
    // Timing is on for every run. --speed-only changes further settings later, in main.
    a.cfg.timing = true;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        // v is null for the last argument, so a value flag given last matches no branch and falls
        // to the final else.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Reads the next argument with base 0, so "0x10" (hex) and leading-zero octal are
        // accepted. It advances i even when the text is not a number; the branch's condition is
        // then false and the flag ends in the final else, failing the parse.
        const auto num = [&](uint64_t &out) {
            if (v == nullptr) {
                return false;
            }
            char *end = nullptr;
            out = strtoull(v, &end, 0);
            ++i;
            // Success needs at least one digit and nothing after it: "12x" and "" both fail.
            return end != v && *end == '\0';
        };
        uint64_t n = 0;
        if (k == "--baseline" && v != nullptr) {
            a.baseline = v;
            ++i;
        } else if (k == "--baseline-only" && v != nullptr) {
            a.baseline_only = v;
            ++i;
        } else if (k == "--scores" && v != nullptr) {
            a.scores = v;
            ++i;
        } else if (k == "--title" && v != nullptr) {
            a.title = v;
            ++i;
        } else if (k == "--label" && v != nullptr) {
            a.label = v;
            ++i;
        } else if (k == "--row" && v != nullptr) {
            a.row = v;
            ++i;
        } else if (k == "--option" && v != nullptr) {
            // --option NAME=VALUE, e.g. "min_pairs=8", resolves the field through optionField and
            // reads 8. The value must be a whole number from 0 to 100000, written in any base
            // strtol reads with base 0.
            const std::string o = v;
            const size_t eq = o.find('=');
            int32_t g3_option::*field = nullptr;
            char *end = nullptr;
            // strtol runs only when '=' was found. Otherwise end stays null, but the check below
            // stops at the npos test before reading end.
            const long val = eq == std::string::npos ? 0 : strtol(o.c_str() + eq + 1, &end, 0);
            // end at the first character after '=' means no digits were read, as in "min_pairs=".
            // A trailing character after the digits also fails.
            if (eq == std::string::npos || !optionField(o.substr(0, eq), field) || end == o.c_str() + eq + 1 ||
                *end != '\0' || val < 0 || val > 100000) {
                return false;
            }
            // The pairs are applied in after_init in command-line order, so a field named twice
            // keeps its last value.
            a.options.emplace_back(field, static_cast<int32_t>(val));
            ++i;
        } else if (k == "--sift" && v != nullptr) {
            a.sift = v;
            ++i;
        } else if (k == "--opencv" && v != nullptr) {
            a.opencv = v;
            ++i;
        } else if (k == "--compare" && v != nullptr) {
            a.compare = v;
            ++i;
        } else if (k == "--learning-row" && v != nullptr) {
            a.learning_row = v;
            ++i;
        } else if (k == "--speed-only") {
            a.speed_only = true;
        } else if (k == "--pool-set" && v != nullptr) {
            a.pool_sets.emplace_back(v);
            ++i;
        } else if (k == "--pool") {
            a.pool = true;
        } else if (k == "--learning-summary") {
            a.learning_summary = true;
        } else if (k == "--speed-summary" && v != nullptr) {
            a.speed_summary = v;
            ++i;
        } else if (k == "--headline" && v != nullptr) {
            a.headline = v;
            ++i;
        } else if (k == "--set-name" && v != nullptr) {
            a.set_name = v;
            ++i;
        } else if (k == "--det" && v != nullptr) {
            a.det = v;
            ++i;
        } else if (k == "--strip" && v != nullptr) {
            a.strip = v;
            ++i;
        } else if (k == "--identify" && num(n) && n < (1u << 30)) {
            a.identify = true;
            a.identify_gallery = static_cast<uint32_t>(n);
        } else if (k == "--identify-sizes" && v != nullptr) {
            a.identify_sizes.clear();
            std::istringstream in(v);
            std::string item;
            while (std::getline(in, item, ',')) {
                char *end = nullptr;
                const unsigned long sz = strtoul(item.c_str(), &end, 10);
                if (item.empty() || *end != '\0' || sz < 1 || sz > 10000) {
                    return false;
                }
                a.identify_sizes.push_back(static_cast<uint32_t>(sz));
            }
            // i advances only after the whole list parsed. A failing item returns before it.
            ++i;
            // An empty argument gives getline no item at all, which would leave the size list
            // empty.
            if (a.identify_sizes.empty()) {
                return false;
            }
        } else if (k == "--identify-estimate" && num(n) && n >= 1 && n <= 1000000) {
            a.identify_estimate.push_back(static_cast<uint32_t>(n));
        } else if (k == "--identify-also" && num(n) && n < (1u << 30)) {
            a.have_also = true;
            a.identify_also = static_cast<uint32_t>(n);
        } else if (k == "--predict-off") {
            a.predict_off = true;
        } else if (k == "--provenance") {
            a.provenance = true;
        } else if (k == "--learning") {
            a.cfg.learning_run = true;
        } else if (k == "--sensor" && num(n) && (n == 29 || n == 19)) {
            a.cfg.sensor = static_cast<synth::Sensor>(n);
        } else if (k == "--first" && num(n) && n < (1u << 30)) {
            a.cfg.first_finger = static_cast<uint32_t>(n);
        } else if (k == "--fingers" && num(n) && n >= 2 && n <= 10000) {
            a.cfg.fingers = static_cast<uint32_t>(n);
        } else if (k == "--subset" && num(n) && n <= 10000) {
            a.cfg.subset = static_cast<uint32_t>(n);
        } else if (k == "--subset-seed" && num(n)) {
            a.cfg.subset_seed = n;
        } else if (k == "--boot" && num(n) && n <= 100000) {
            a.boot = static_cast<uint32_t>(n);
        } else if (k == "--boot-seed" && num(n)) {
            a.boot_seed = n;
        } else {
            return false;
        }
    }
    return true;
}

// A fraction as a percentage with three decimals: 0.01234 gives "1.234 %".
std::string pct(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.3f %%", v * 100.0);
    return b;
}

// An FMR target the impostor trials allow too few false matches at.
std::string notResolved()
{
    // With kLeastImpostorErrors at 30 this reads "not resolved (fewer than 30 impostor errors)".
    // %.0f drops the double's fraction.
    char b[80];
    snprintf(b, sizeof b, "not resolved (fewer than %.0f impostor errors)", accuracy::kLeastImpostorErrors);
    return b;
}

// The FNMR cell at an FMR target. At 0.0001 a target needs 300000 impostor trials (0.0001 x 300000
// = 30); with 100000 the cell reads "not resolved".
std::string fnmrAt(const std::vector<int64_t> &g, const std::vector<int64_t> &i, double fmr)
{
    const accuracy::OperatingPoint p = accuracy::fnmr_at_fmr(g, i, fmr);
    return p.defined ? pct(p.fnmr) : notResolved();
}

// One row of the main table. The genuine trials are always r.genuine, so the "all other fingers"
// and "baseline subset" rows differ only in the impostor list passed in.
void trialRow(const char *name, const accuracy::Result &r, const std::vector<accuracy::Trial> &imp,
              const Args &a)
{
    const std::vector<int64_t> g = accuracy::scores(r.genuine), i = accuracy::scores(imp);
    const accuracy::Eer e = accuracy::equal_error_rate(g, i);
    // The interval draws fingers 0 .. config.fingers-1; per the header, a trial naming a finger
    // outside them is left out.
    const accuracy::Interval ci =
        accuracy::bootstrap_eer(r.genuine, imp, r.config.fingers, a.boot, a.boot_seed);
    // The generalised EER uses the genuine scores accuracy::generalised returns for the run,
    // against the same impostor scores as the plain EER.
    const accuracy::Eer ge = accuracy::equal_error_rate(accuracy::generalised(r), i);
    printf("| %s | %zu | %zu | %s [%s, %s] | %" PRId64 " | %s | %s | %s | %s |\n", name, g.size(), i.size(),
           pct(e.eer).c_str(), pct(ci.lo).c_str(), pct(ci.hi).c_str(), e.threshold,
           fnmrAt(g, i, 0.01).c_str(), fnmrAt(g, i, 0.001).c_str(), fnmrAt(g, i, 0.0001).c_str(),
           pct(ge.eer).c_str());
}

// The naive clipped 3 x 3 box pass on probe images of the run's first fingers.
double box3Seconds(const accuracy::Config &cfg)
{
    // At most the first 10 fingers are timed: 400 fingers give 10, 6 give 6.
    const uint32_t n = cfg.fingers < 10 ? cfg.fingers : 10;
    const synth::StandardSet set = synth::standard_set(cfg.sensor, cfg.first_finger, n, cfg.impressions);
    const synth::ImpressionParams params = synth::standard_params(cfg.sensor);
    double t = 0;
    uint32_t images = 0;
    for (const synth::Finger &f : set.fingers) {
        const synth::Master m = synth::make_master(f.master_seed);
        for (const synth::Impression &imp : f.impressions) {
            // Enrolment impressions are skipped, so only probe captures are filtered.
            if (imp.enrol) {
                continue;
            }
            synth::Image src = synth::make_capture(m, cfg.sensor, imp.seed, params).img;
            synth::Image dst(src.w, src.h);
            // box3_naive takes one pointer per row. The pointer tables are built before the clock
            // starts, so building them is not timed.
            std::vector<uint8_t *> s(static_cast<size_t>(src.h)), d(static_cast<size_t>(src.h));
            for (int y = 0; y < src.h; ++y) {
                s[static_cast<size_t>(y)] = &src.at(0, y);
                d[static_cast<size_t>(y)] = &dst.at(0, y);
            }
            // Each image is filtered 20 times, and the per-image figure is the mean of those
            // passes.
            constexpr int kRepeat = 20;
            const double t0 = accuracy::thread_cpu_seconds();
            for (int k = 0; k < kRepeat; ++k) {
                bench_baseline::box3_naive(d.data(), s.data(), src.w, src.h);
                // benchmark::ClobberMemory is a compiler memory barrier. It keeps the passes'
                // writes to dst from being dropped even though dst is never read.
                benchmark::ClobberMemory();
            }
            // Adds one image's mean pass time. The return divides by the image count: the mean
            // pass per probe image, or 0 when no probe image was made, which speedLine prints as a
            // ratio of 0.
            t += (accuracy::thread_cpu_seconds() - t0) / kRepeat;
            ++images;
        }
    }
    return images != 0 ? t / images : 0;
}

bool readFile(const std::string &path, std::string &out)
{
    // Binary mode keeps the bytes as stored. The only failure reported is a file that cannot be
    // opened.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// baseline.txt must both read and parse, else a message and false. speed.txt is optional:
// haveSpeed is false when it is missing or does not parse, and that is not an error.
bool loadBaseline(const std::string &dir, accuracy::BaselineRun &run, accuracy::BaselineSpeed &speed,
                  bool &haveSpeed)
{
    std::string text;
    if (!readFile(dir + "/baseline.txt", text) || !accuracy::parse_baseline_run(text, run)) {
        fprintf(stderr, "unreadable baseline results in %s\n", dir.c_str());
        return false;
    }
    haveSpeed = readFile(dir + "/speed.txt", text) && accuracy::parse_baseline_speed(text, speed);
    return true;
}

std::string ratesOrUndefined(uint32_t ran, double v)
{
    // A rate over zero trials prints as undefined rather than 0.000 %.
    return ran != 0 ? pct(v) : std::string("undefined (no trial ran)");
}

void baselineRates(const accuracy::BaselineRun &run, const accuracy::BaselineRates &b)
{
    // Each share is printed as 0 when its denominator is 0, so an empty baseline run divides by
    // nothing.
    printf("%d captures per print; %u of %u fingers without a print (FTE %s); %u of %u probes not processed "
           "(FTA %s).\n\n",
           run.stages, b.fte, b.fingers, pct(b.fingers ? static_cast<double>(b.fte) / b.fingers : 0).c_str(),
           b.probes_failed, b.probes, pct(b.probes ? static_cast<double>(b.probes_failed) / b.probes : 0).c_str());
    printf("| trials | genuine (ran) | impostor (ran) | FMR | FNMR | EER bracket | generalised FMR | generalised "
           "FNMR |\n|---|---|---|---|---|---|---|---|\n");
    // The EER bracket needs both genuine and impostor trials to have run. Otherwise the cell reads
    // "undefined".
    const bool both = b.genuine_run != 0 && b.impostor_run != 0;
    printf("| baseline | %u (%u) | %u (%u) | %s | %s | %s | %s | %s |\n\n", b.genuine, b.genuine_run, b.impostor,
           b.impostor_run, ratesOrUndefined(b.impostor_run, b.fmr).c_str(),
           ratesOrUndefined(b.genuine_run, b.fnmr).c_str(),
           both ? ("[" + pct(b.eer_lo) + ", " + pct(b.eer_hi) + "]").c_str() : "undefined",
           pct(b.fmr_generalised).c_str(), pct(b.fnmr_generalised).c_str());
}

// The deployed runs at the session's threshold, learning off and on, on the
// same trials, and what the difference means for a deployment.
std::string learningRow(const std::string &sensor, const std::string &set, const accuracy::Result &r)
{
    // Errors among trials as a percentage, 0 when there are no trials. Genuine errors are trials
    // not accepted; impostor errors are accepts.
    const auto rate = [](uint32_t bad, uint32_t all) { return pct(all ? static_cast<double>(bad) / all : 0); };
    const accuracy::Result::Deployed &f = r.learn_off, &n = r.learn_on;
    char line[512];
    // One table row: sensor, set, the session threshold, genuine count, FNMR off and on, impostor
    // count, FMR off and on, then the learning-on update counts.
    snprintf(line, sizeof line, "| %s | %s | %" PRId64 " | %u | %s | %s | %u | %s | %s | %u | %u | %u |\n", sensor.c_str(),
             set.c_str(), r.threshold, f.trials, rate(f.trials - f.accepted, f.trials).c_str(),
             rate(n.trials - n.accepted, n.trials).c_str(), f.impostor_trials,
             rate(f.impostor_accepted, f.impostor_trials).c_str(), rate(n.impostor_accepted, n.impostor_trials).c_str(),
             n.updates, n.impostor_updates, n.templates_changed_by_impostors);
    return line;
}

void deployedSection(const accuracy::Result &r)
{
    const auto rate = [](uint32_t bad, uint32_t all) { return pct(all ? static_cast<double>(bad) / all : 0); };
    const accuracy::Result::Deployed &f = r.learn_off, &n = r.learn_on;
    // A probe has only fingers-1 other fingers, so 50 subset fingers with 40 fingers prints 39.
    printf("\nDeployed behaviour at the session's threshold %" PRId64 " (verify, probes in order, each against its "
           "own finger's stored template and then the %u subset fingers' templates; learning off, then on, on the "
           "same trials; with learning on a template handed back as updated replaces the stored one, whoever was "
           "accepted):\n\n",
           r.threshold, std::min(r.config.subset, r.config.fingers - 1));
    printf("| trials | count | learning off | learning on |\n|---|---|---|---|\n");
    printf("| genuine | %u | FNMR %s | FNMR %s (%u template updates) |\n", f.trials,
           rate(f.trials - f.accepted, f.trials).c_str(), rate(n.trials - n.accepted, n.trials).c_str(), n.updates);
    printf("| impostor (subset) | %u | FMR %s | FMR %s (%u template updates by impostor accepts, changing %u "
           "templates) |\n",
           f.impostor_trials, rate(f.impostor_accepted, f.impostor_trials).c_str(),
           rate(n.impostor_accepted, n.impostor_trials).c_str(), n.impostor_updates, n.templates_changed_by_impostors);
    printf("\nGenuine: every probe, a trial that could not run (failure to enrol or acquire) counting as a "
           "non-match; impostor: the trials that ran.\n");
}

// Re-touches and the enrolment outcomes of the fingers that fail to enrol.
void enrolmentLines(const accuracy::Result &r)
{
    // Both FTE shares divide by config.fingers. The first counts fingers that fail with their
    // enrolment captures alone, the second those still without a template after re-touches.
    printf("\nEnrolment: %u fingers not enrolled by their 16 enrolment captures alone (%s); %u needed re-touches "
           "(%u re-touch captures offered, %u refusals among all their captures), %u still without a template "
           "(FTE %s).\n",
           r.fte_no_retouch, pct(static_cast<double>(r.fte_no_retouch) / r.config.fingers).c_str(),
           r.enrol.retouched_fingers, r.retouch_captures, r.enrol.retouched_refused, r.fte,
           pct(static_cast<double>(r.fte) / r.config.fingers).c_str());
    // The per-capture breakdown appears only when some finger has no template.
    if (r.fte != 0) {
        printf("\nFailures to enrol: %u fingers, %u captures offered; enrolment's answer per capture:", r.fte,
               r.enrol.captures_fte);
        // Each entry pairs an enrolment answer with how many captures got it, printed like " 1 x
        // 120;".
        for (const auto &c : r.enrol.codes) {
            printf(" %d x %u;", c.first, c.second);
        }
        printf(" (1 accepted, 4 accepted as redundant, -1 refused: fewer than 11 keypoints). Usable keypoints "
               "per capture: %.1f on those fingers, %.1f on enrolled fingers.\n",
               r.enrol.keypoints_fte, r.enrol.keypoints_enrolled);
    }
}

// Where the genuine trials that score 0 stop, and the enrolment outcomes of
// the fingers that fail to enrol.
void causesSection(const accuracy::Result &r)
{
    const accuracy::ZeroCauses &z = r.zero;
    const auto share = [](uint32_t n, uint32_t all) { return pct(all ? static_cast<double>(n) / all : 0); };
    // ran counts only the genuine trials that have a score, so the zero share excludes trials that
    // could not run.
    const uint32_t ran = static_cast<uint32_t>(r.genuine.size());
    printf("\nGenuine trials scoring 0: %u of %u that ran (%s).", z.zero, ran, share(z.zero, ran).c_str());
    // With no zero-score trial the cause and overlap tables are skipped. The enrolment lines still
    // follow.
    if (z.zero == 0) {
        printf("\n");
        enrolmentLines(r);
        return;
    }
    printf(" Furthest stage any set of the template reached (one cause per trial):\n\n"
           "| cause | trials | share of zero-score trials |\n|---|---|---|\n");
    // The causes in a fixed order. Each share divides by the zero-score count z.zero, not by every
    // trial that ran.
    const std::pair<const char *, uint32_t> rows[] = {
        {"no candidate pairs (fewer than 2 descriptor pairs within the distance limit and the ratio test)",
         z.no_candidates},
        {"no alignment (candidates, but fewer than 2 agree on one rotation and offset)", z.no_alignment},
        {"aligned, fewer pairs than the matcher's minimum", z.few_pairs},
        {"enough pairs, score below the prediction band's floor", z.below_lower},
        {"positive comparison zeroed by the overlap rule", z.overlap_rule},
        {"positive comparison ending at 0 otherwise", z.other},
    };
    for (const auto &row : rows) {
        printf("| %s | %u | %s |\n", row.first, row.second, share(row.second, z.zero).c_str());
    }
    printf("\nThe matcher's minimum here is %u pairs. True overlap (the kit's placements: share of the probe's "
           "window inside its best enrolment capture's), zero-score trials against every genuine trial that "
           "ran:\n\n| true overlap | < 25 %% | 25-50 %% | 50-75 %% | >= 75 %% | mean | probe keypoints (mean) |\n"
           "|---|---|---|---|---|---|---|\n",
           z.min_pairs);
    // The four overlap columns are the bins in the header; the mean is stored as a fraction and
    // printed as a percentage.
    printf("| zero-score genuine trials | %u | %u | %u | %u | %.1f %% | %.1f |\n", z.overlap_zero[0],
           z.overlap_zero[1], z.overlap_zero[2], z.overlap_zero[3], z.overlap_zero_mean * 100, z.keypoints_zero);
    printf("| all genuine trials | %u | %u | %u | %u | %.1f %% | %.1f |\n", z.overlap_all[0], z.overlap_all[1],
           z.overlap_all[2], z.overlap_all[3], z.overlap_all_mean * 100, z.keypoints_all);
    printf("\n| probe keypoints | < 20 | 20-29 | 30-39 | >= 40 |\n|---|---|---|---|---|\n");
    printf("| zero-score genuine trials | %u | %u | %u | %u |\n", z.kp_zero[0], z.kp_zero[1], z.kp_zero[2],
           z.kp_zero[3]);
    printf("| all genuine trials | %u | %u | %u | %u |\n", z.kp_all[0], z.kp_all[1], z.kp_all[2], z.kp_all[3]);
    enrolmentLines(r);
}

// Our decision and our single-impression pair; the latter is one probe
// against a template enrolled from one capture.
void speedLine(const accuracy::Result &r, double box3)
{
    // Decisions per second are 1 / decision_s: 0.0005 s gives 2000. A zero time prints 0, as does
    // a zero box3 time for the extraction ratio.
    printf(
        "\nSpeed (one core) in thread CPU time of this run (the comparison with the keypoint baseline is its own "
        "run): %.0f decisions per second (%.3f ms per impostor decision, template of %.1f sets "
        "on average); extraction %.3f ms per image, %.0f x the naive clipped 3 x 3 box pass (%.4f ms).\n\n",
        r.decision_s > 0 ? 1.0 / r.decision_s : 0, r.decision_s * 1e3, r.sets_per_template, r.extract_s * 1e3,
        box3 > 0 ? r.extract_s / box3 : 0, box3 * 1e3);
    printf("Single-impression pair (one core): %.3f ms, %.0f per second: an impostor probe against a template "
           "enrolled from one capture (the enrolment road with 1215 = 1, %.1f sets on average), through the "
           "same verify score.\n\n",
           r.single_s * 1e3, r.single_s > 0 ? 1.0 / r.single_s : 0, r.single_sets);
}

// The minutiae the baseline's detector finds per capture (DIR/minutiae.txt),
// split into enrolment and probe impressions.
void minutiaeLine(const std::string &dir)
{
    std::string text;
    accuracy::MinutiaeCounts m;
    // A missing, unparseable or empty count file gives "not measured" instead of averages over
    // nothing.
    if (!readFile(dir + "/minutiae.txt", text) || !accuracy::parse_minutiae(text, m) || m.images.empty()) {
        printf("Minutiae per capture: not measured.\n\n");
        return;
    }
    uint64_t total = 0;
    uint32_t none = 0, few = 0, most = 0;
    for (const auto &im : m.images) {
        // few counts every capture below 5, the ones with none included, and most keeps the
        // largest count.
        total += im.second;
        none += im.second == 0 ? 1 : 0;
        few += im.second < 5 ? 1 : 0;
        most = std::max(most, im.second);
    }
    printf("Minutiae per capture (mindtct through the library, every capture of the set): %.2f on average, "
           "%u of %zu captures with none, %u with fewer than 5, at most %u.\n\n",
           static_cast<double>(total) / static_cast<double>(m.images.size()), none, m.images.size(), few, most);
}

// ---------------------------------------------------------------- keypoint baseline

// The keypoint baseline's trials, the same as ours: each probe against its
// own finger (genuine) and the seeded subset of other fingers.
struct SiftEval {
    // subset holds the impostor trials against the seeded subset, scores 0 or above only.
    std::vector<accuracy::Trial> genuine, subset;
    // Every other finger as impostor, when the run listed them all (sift-baseline --all).
    std::vector<accuracy::Trial> all;
    // complete is true only when no score in the run is -2. all is filled only then.
    bool complete = false;
    // genuine_not_run counts genuine scores of -1. fta and probes count probe images; fte counts
    // fingers.
    uint32_t genuine_not_run = 0, probes = 0, fta = 0, fte = 0;
    double keypoints = 0; // per image
};

// Builds trial lists from the run's score grid and keypoint counts. Keypoints are stored
// finger-major: finger f's impression i sits at f * impressions + i, with the probe impressions
// after the enrolment ones.
SiftEval siftEval(const accuracy::SiftRun &sr, const accuracy::Config &c)
{
    SiftEval e;
    // Probe impressions per finger: 20 impressions with 16 enrolment ones give 4.
    const uint32_t probes = sr.impressions - sr.enrol;
    uint64_t kp = 0;
    for (uint32_t v : sr.keypoints) {
        kp += v;
    }
    // The mean is over every image, enrolment and probe alike; an empty list gives 0.
    e.keypoints = sr.keypoints.empty() ? 0 : static_cast<double>(kp) / static_cast<double>(sr.keypoints.size());
    for (uint32_t f = 0; f < sr.fingers; ++f) {
        // A finger fails to enrol when none of its enrolment impressions has at least 2 keypoints.
        bool usable = false;
        for (uint32_t i = 0; i < sr.enrol; ++i) {
            usable = usable || sr.keypoints[static_cast<size_t>(f) * sr.impressions + i] >= 2;
        }
        e.fte += usable ? 0 : 1;
    }
    e.complete = std::find(sr.scores.begin(), sr.scores.end(), -2) == sr.scores.end();
    for (uint32_t f = 0; f < sr.fingers; ++f) {
        // The subset is drawn with our run's subset size and seed, so both systems' subset trials
        // are chosen from the same inputs.
        const std::vector<uint32_t> sub = accuracy::subset_fingers(f, sr.fingers, c.subset, c.subset_seed);
        for (uint32_t p = 0; p < probes; ++p) {
            ++e.probes;
            // A probe image with fewer than 2 keypoints counts as a failure to acquire, whatever
            // its scores.
            e.fta += sr.keypoints[static_cast<size_t>(f) * sr.impressions + sr.enrol + p] < 2 ? 1 : 0;
            const int32_t gs = sr.score(f, p, f);
            // -1 marks a genuine trial that did not run. Other negative scores are neither stored
            // nor counted.
            if (gs == -1) {
                ++e.genuine_not_run;
            } else if (gs >= 0) {
                e.genuine.push_back({f, f, gs});
            }
            for (uint32_t t : sub) {
                const int32_t s = sr.score(f, p, t);
                if (s >= 0) {
                    e.subset.push_back({f, t, s});
                }
            }
            // Every other finger is listed only when the run is complete. The loop condition stops
            // at once otherwise.
            for (uint32_t t = 0; e.complete && t < sr.fingers; ++t) {
                const int32_t s = sr.score(f, p, t);
                if (t != f && s >= 0) {
                    e.all.push_back({f, t, s});
                }
            }
        }
    }
    return e;
}

bool loadSift(const std::string &dir, accuracy::SiftRun &sr)
{
    std::string text;
    if (!readFile(dir + "/sift.txt", text) || !accuracy::parse_sift_run(text, sr)) {
        fprintf(stderr, "unreadable keypoint baseline results in %s\n", dir.c_str());
        return false;
    }
    return true;
}

std::vector<int64_t> withNotRun(const std::vector<accuracy::Trial> &g, uint32_t notRun)
{
    std::vector<int64_t> s = accuracy::scores(g);
    // Each trial that could not run becomes an INT64_MIN score, below every threshold, so it is a
    // false non-match at any threshold. With 98 scores and 2 not run, a threshold accepting all 98
    // still has FNMR 2 %.
    s.insert(s.end(), notRun, INT64_MIN);
    return s;
}

// The best reachable operating point, as a table cell.
std::string reachable(const std::vector<int64_t> &g, const std::vector<int64_t> &i)
{
    const accuracy::OperatingPoint p = accuracy::best_reachable(g, i);
    if (!p.defined) {
        return "n/a";
    }
    // A defined point prints like "t 42: FMR 0.100 %, FNMR 2.000 %". An undefined one prints
    // "n/a".
    return "t " + std::to_string(p.threshold) + ": FMR " + pct(p.fmr) + ", FNMR " + pct(p.fnmr);
}

// One row of the headline table.
std::string headlineRow(const std::string &sensor, const std::string &set, const std::string &system,
                        const char *trials, const std::vector<accuracy::Trial> &gen, const std::vector<accuracy::Trial> &imp,
                        uint32_t fingers, const Args &a, double fta, double fte)
{
    // One headline row: the EER with its finger-bootstrap interval, the best reachable point, FNMR
    // at three FMR targets, then the FTA and FTE shares passed in.
    const std::vector<int64_t> g = accuracy::scores(gen), i = accuracy::scores(imp);
    const accuracy::Eer e = accuracy::equal_error_rate(g, i);
    const accuracy::Interval ci = accuracy::bootstrap_eer(gen, imp, fingers, a.boot, a.boot_seed);
    char line[1024];
    snprintf(line, sizeof line, "| %s | %s | %s | %s | %s [%s, %s] | %s | %s | %s | %s | %s | %s |\n",
             sensor.c_str(), set.c_str(), system.c_str(), trials, pct(e.eer).c_str(), pct(ci.lo).c_str(),
             pct(ci.hi).c_str(), reachable(g, i).c_str(), fnmrAt(g, i, 0.01).c_str(), fnmrAt(g, i, 0.001).c_str(),
             fnmrAt(g, i, 0.0001).c_str(), pct(fta).c_str(), pct(fte).c_str());
    return line;
}

// Ours minus SIFT on the same trials (every other finger where the keypoint
// baseline ran them all, else the subset), by a paired bootstrap over
// fingers: the EER, max(FMR, FNMR) at each one's best reachable point, and
// FNMR at FMR 1 %, 0.1 % and 0.01 %, each with what its interval shows.
struct Comparison {
    // One figure in the comparison: both systems' values and intervals, and the paired difference
    // ours minus SIFT.
    struct Figure {
        const char *name;
        double ours, sift;
        accuracy::Interval ours_ci, sift_ci;
        accuracy::Difference d;
        double ours_se = 0, sift_se = 0, d_se = 0; // standard deviations of the bootstrap draws
        // A figure without an FMR target is always resolved.
        bool resolved = true; // false: the impostor trials do not resolve the FMR target
        std::string shows() const
        {
            // A figure that is not resolved gets no direction, whatever its interval.
            if (!resolved) {
                return notResolved();
            }
            // accuracy::shows gives -1 when the whole interval of ours minus SIFT lies below 0, so
            // "ours lower" means ours had the lower error figure.
            const int w = accuracy::shows(d);
            return w < 0 ? "ours lower" : w > 0 ? "SIFT lower" : "no difference shown";
        }
    };
    std::vector<Figure> figures;
    // compare sets this to "all other fingers" when SIFT ran every trial.
    const char *trials = "subset";
};

// The comparison's figures: names, statistics and FMR targets (0: none),
// in the tables' order.
struct ComparedFigure {
    const char *name;
    accuracy::Statistic stat;
    double target;
};
const std::vector<ComparedFigure> &comparedFigures()
{
    // Built once, on first use. Its order fixes the column order of every table and the index k
    // that pairs each figure with paired_figures' output.
    static const std::vector<ComparedFigure> stats{
        {"EER", accuracy::eer_statistic(), 0},
        {"max(FMR, FNMR) at the best reachable point", accuracy::best_reachable_statistic(), 0},
        {"FNMR at FMR 1 %", accuracy::fnmr_at_fmr_statistic(0.01), 0.01},
        {"FNMR at FMR 0.1 %", accuracy::fnmr_at_fmr_statistic(0.001), 0.001},
        {"FNMR at FMR 0.01 %", accuracy::fnmr_at_fmr_statistic(0.0001), 0.0001},
    };
    return stats;
}

Comparison compareTrials(const accuracy::Trials &ours, const accuracy::Trials &sift, uint32_t fingers,
                         const Args &a)
{
    // The statistics are handed over in comparedFigures order, so pf[k] belongs to
    // comparedFigures()[k].
    std::vector<accuracy::Statistic> stats;
    for (const ComparedFigure &st : comparedFigures()) {
        stats.push_back(st.stat);
    }
    const std::vector<accuracy::PairedFigures> pf =
        accuracy::paired_figures(ours, sift, fingers, a.boot, a.boot_seed, stats);
    // Resolution is judged on the smaller impostor count. With 400000 trials for ours and 250000
    // for SIFT, 0.0001 x 250000 = 25 < 30, so that target is unresolved for both.
    const size_t impostors = std::min(ours.impostor->size(), sift.impostor->size());
    Comparison c;
    for (size_t k = 0; k < pf.size(); ++k) {
        const ComparedFigure &st = comparedFigures()[k];
        // The brace list follows Figure's member order. target 0 marks the EER and the best
        // reachable point, which are always resolved.
        c.figures.push_back({st.name, pf[k].a, pf[k].b, pf[k].a_ci, pf[k].b_ci, pf[k].d, pf[k].a_se, pf[k].b_se,
                             pf[k].d_se, st.target == 0 || accuracy::resolves(impostors, st.target)});
    }
    return c;
}

Comparison compare(const accuracy::Result &r, const SiftEval &se, const Args &a)
{
    // Both systems use the same kind of impostor trials: all other fingers only when the SIFT run
    // is complete, else both use the subset.
    const bool all = se.complete;
    const accuracy::Trials ours{&r.genuine, all ? &r.impostor : &r.impostor_subset},
        sift{&se.genuine, all ? &se.all : &se.subset};
    Comparison c = compareTrials(ours, sift, r.config.fingers, a);
    c.trials = all ? "all other fingers" : "subset";
    return c;
}

// A figure in hundredths, with as many more decimals as its sign needs: a
// bound that rounds to 0.00 but is not 0 is printed until a digit shows
// which side of 0 it lies on (an interval's label rests on that side).
std::string signDecided(double x, bool sign)
{
    char b[40];
    // An exact zero prints as "0.00" without a sign, even when a sign is asked for.
    if (x == 0) {
        return "0.00";
    }
    // Decimals are added until a nonzero digit shows. 0.0004 with a sign gives "+0.00", then
    // "+0.000", then "+0.0004".
    for (int decimals = 2; decimals <= 8; ++decimals) {
        snprintf(b, sizeof b, sign ? "%+.*f" : "%.*f", decimals, x);
        if (std::strpbrk(b, "123456789") != nullptr) {
            return b;
        }
    }
    // Below 1e-8 in size no fixed format shows a digit, so the value prints in exponent form, e.g.
    // "+1.0e-10".
    snprintf(b, sizeof b, sign ? "%+.1e" : "%.1e", x);
    return b;
}

std::string points(double v)
{
    // A fraction as signed percentage points: 0.0123 gives "+1.23", -0.00004 gives "-0.004".
    return signDecided(v * 100.0, true);
}

std::string differenceCell(const Comparison::Figure &f)
{
    // An unresolved figure shows only the "not resolved" text, without numbers.
    if (!f.resolved) {
        return f.shows();
    }
    return points(f.d.value) + " [" + points(f.d.ci.lo) + ", " + points(f.d.ci.hi) + "]: " + f.shows();
}

// The comparison as one row of the report's table of all finger sets.
std::string comparisonRow(const std::string &sensor, const std::string &set, const accuracy::Result &r,
                          const SiftEval &se, const Comparison &c)
{
    const bool all = se.complete;
    // The row uses the same trial choice as compare, so its reachable points belong to the trials
    // the comparison was drawn on.
    std::string row =
        "| " + sensor + " | " + set + " | " + c.trials + " | " +
        reachable(accuracy::scores(r.genuine), accuracy::scores(all ? r.impostor : r.impostor_subset)) +
        " | " + reachable(accuracy::scores(se.genuine), accuracy::scores(all ? se.all : se.subset)) + " |";
    for (const Comparison::Figure &f : c.figures) {
        row += " " + differenceCell(f) + " |";
    }
    return row + "\n";
}

bool writeText(const std::string &path, const std::string &text)
{
    // The text goes to path.tmp and is renamed over path only after a full write, so readers of
    // path never see a partial file.
    const std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fputs(text.c_str(), f) >= 0;
    // fclose is checked as well as fputs, because buffered write errors can first show at close.
    // On any failure the temporary file is removed and path stays as it was.
    if (fclose(f) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

// The keypoint baseline beside our system on the same trials, and the
// comparison as the paired intervals show it.
void siftSection(const Args &a, const accuracy::Result &r, const accuracy::SiftRun &sr, const SiftEval &e,
                 const Comparison &cmp)
{
    printf("### Keypoint baseline (OpenCV SIFT, ratio test, RANSAC partial affine) on the same trials\n\n");
    printf(
        "OpenCV %s SIFT on the exported captures (%.1f keypoints per image), Lowe's ratio test (0.75), "
        "`estimateAffinePartial2D` with RANSAC (3 px); score = inliers of the fit, best over the finger's 16 "
        "enrolment impressions. A probe with fewer than 2 keypoints cannot be compared (FTA), nor a finger "
        "none of whose enrolment impressions has 2 (FTE); such genuine trials count as non-matches in the "
        "generalised EER. %s\n\n",
        a.opencv.c_str(), e.keypoints,
        e.complete
            ? "It runs the same trials as ours: every probe against its own finger and every other finger."
            : "It ran only the genuine and baseline-subset trials (sift-baseline without --all).");
    printf("| system | trials | genuine | impostor | EER [95 %% CI] | best reachable point | FNMR @ FMR 1 %% | @ 0.1 %% | "
           "@ 0.01 %% | generalised EER | FTA | FTE |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // One table row. The generalised EER adds each genuine trial that could not run as a score
    // below every threshold.
    const auto row = [&](const char *sys, const char *trials, const std::vector<accuracy::Trial> &gen,
                         const std::vector<accuracy::Trial> &imp, uint32_t notRun, double fta, double fte) {
        const std::vector<int64_t> g = accuracy::scores(gen), i = accuracy::scores(imp);
        const accuracy::Eer eer = accuracy::equal_error_rate(g, i);
        const accuracy::Interval ci = accuracy::bootstrap_eer(gen, imp, r.config.fingers, a.boot, a.boot_seed);
        const accuracy::Eer ge = accuracy::equal_error_rate(withNotRun(gen, notRun), i);
        printf("| %s | %s | %zu | %zu | %s [%s, %s] | %s | %s | %s | %s | %s | %s | %s |\n", sys, trials, g.size(),
               i.size(), pct(eer.eer).c_str(), pct(ci.lo).c_str(), pct(ci.hi).c_str(), reachable(g, i).c_str(),
               fnmrAt(g, i, 0.01).c_str(), fnmrAt(g, i, 0.001).c_str(), fnmrAt(g, i, 0.0001).c_str(),
               pct(ge.eer).c_str(), pct(fta).c_str(), pct(fte).c_str());
    };
    // Our FTA divides by captures offered and our FTE by fingers. SIFT's FTA divides by probe
    // images and its FTE by the SIFT run's fingers.
    const double oFta = r.captures ? static_cast<double>(r.fta) / r.captures : 0;
    const double oFte = static_cast<double>(r.fte) / r.config.fingers;
    row("ours", "all other fingers", r.genuine, r.impostor, r.genuine_not_run, oFta, oFte);
    row("ours", "baseline subset", r.genuine, r.impostor_subset, r.genuine_not_run, oFta, oFte);
    const double sFta = e.probes ? static_cast<double>(e.fta) / e.probes : 0;
    const double sFte = static_cast<double>(e.fte) / sr.fingers;
    // The SIFT "all other fingers" row appears only when its run listed every trial; the subset
    // row always does.
    if (e.complete) {
        row("SIFT", "all other fingers", e.genuine, e.all, e.genuine_not_run, sFta, sFte);
    }
    row("SIFT", "baseline subset", e.genuine, e.subset, e.genuine_not_run, sFta, sFte);
    printf("\nBest reachable point: the threshold with the smallest max(FMR, FNMR), a point the system can be "
           "set to (the EER need not be one: see \"Reading the figures\").\n\n");
    printf("Ours minus SIFT on the same trials (%s; percentage points; 95 %% interval of a paired bootstrap "
           "over fingers, %u resamples, both systems on the same drawn fingers):\n\n"
           "| figure | ours | SIFT | ours - SIFT [95 %% CI] | the interval shows |\n|---|---|---|---|---|\n",
           cmp.trials, a.boot);
    // An unresolved figure shows "-" in the difference column, and its label says why.
    for (const Comparison::Figure &f : cmp.figures) {
        printf("| %s | %s | %s | %s | %s |\n", f.name, pct(f.ours).c_str(), pct(f.sift).c_str(),
               f.resolved
                   ? (points(f.d.value) + " [" + points(f.d.ci.lo) + ", " + points(f.d.ci.hi) + "]").c_str()
                   : "-",
               f.shows().c_str());
    }
    printf("\nSpeed against this baseline: the section \"Speed against the keypoint baseline\" (both systems "
           "interleaved in one run, thread CPU time).\n\n");
}

// ---------------------------------------------------------------- pictures

// A grey image as a PNG (stored deflate blocks), base64 for a data URI.
uint32_t crc32(const uint8_t *p, size_t n, uint32_t c = 0)
{
    // The standard CRC-32 that PNG chunks carry, computed bit by bit. Passing a previous result as
    // c continues it over more bytes, since the inversions at entry and exit undo each other.
    c = ~c;
    for (size_t k = 0; k < n; ++k) {
        c ^= p[k];
        for (int j = 0; j < 8; ++j) {
            // 0u - (c & 1u) is all ones when the bit shifted out is 1 and zero otherwise, so the
            // polynomial is applied without a branch.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

std::string pngBase64(const synth::Image &img)
{
    std::string raw;
    for (int y = 0; y < img.h; ++y) {
        // Each scanline starts with a filter type byte of 0, so the pixels follow unchanged. The
        // row offset takes px as row-major with a stride of w.
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char *>(&img.px[static_cast<size_t>(y) * static_cast<size_t>(img.w)]),
                   static_cast<size_t>(img.w));
    }
    // The two-byte zlib stream header. The data below is in stored, uncompressed deflate blocks.
    std::string z = "\x78\x01";
    // A stored block holds at most 65535 bytes. The at == 0 test makes even empty image data emit
    // one final, empty block.
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        // The block header byte marks only the last block as final.
        z.push_back(at + n >= raw.size() ? '\x01' : '\x00');
        // LEN in little-endian order, then NLEN, its ones' complement, as stored blocks require.
        z.push_back(static_cast<char>(n & 0xFF));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xFF));
        z.push_back(static_cast<char>((~n >> 8) & 0xFF));
        z.append(raw, at, n);
        if (at + n >= raw.size()) {
            break;
        }
    }
    // zlib ends with the Adler-32 of the uncompressed data, sums taken modulo 65521 and appended
    // most significant byte first.
    uint32_t s1 = 1, s2 = 0;
    for (unsigned char ch : raw) {
        s1 = (s1 + ch) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    const uint32_t adler = (s2 << 16) | s1;
    for (int k = 3; k >= 0; --k) {
        z.push_back(static_cast<char>((adler >> (8 * k)) & 0xFF));
    }
    std::string png = "\x89PNG\r\n\x1a\n";
    // Each chunk is its data length (big-endian), the four-letter type, the data, and a CRC over
    // type and data alone.
    const auto chunk = [&png](const char *type, const std::string &data) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        for (int k = 3; k >= 0; --k) {
            png.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
        }
        std::string td = std::string(type, 4) + data;
        png += td;
        const uint32_t c = crc32(reinterpret_cast<const uint8_t *>(td.data()), td.size());
        for (int k = 3; k >= 0; --k) {
            png.push_back(static_cast<char>((c >> (8 * k)) & 0xFF));
        }
    };
    std::string ihdr;
    for (uint32_t v : {static_cast<uint32_t>(img.w), static_cast<uint32_t>(img.h)}) {
        for (int k = 3; k >= 0; --k) {
            ihdr.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
        }
    }
    // The five bytes after width and height give bit depth, colour type, compression, filter and
    // interlace.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5); // 8-bit grey
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", "");
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Base64: every 3 bytes become 4 characters, bytes past the end count as zero.
    for (size_t k = 0; k < png.size(); k += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(png[k])) << 16;
        if (k + 1 < png.size()) {
            v |= static_cast<uint32_t>(static_cast<uint8_t>(png[k + 1])) << 8;
        }
        if (k + 2 < png.size()) {
            v |= static_cast<uint8_t>(png[k + 2]);
        }
        out.push_back(abc[(v >> 18) & 63]);
        out.push_back(abc[(v >> 12) & 63]);
        // A short last group is padded: one leftover byte gives two characters and "==", two give
        // three and "=".
        out.push_back(k + 1 < png.size() ? abc[(v >> 6) & 63] : '=');
        out.push_back(k + 2 < png.size() ? abc[v & 63] : '=');
    }
    return out;
}

// Sample captures (the first probe impression of the set's first fingers),
// each shown three times: our keypoints, the SIFT keypoints, the minutiae.
std::string stripSvg(const accuracy::Config &c, const accuracy::SiftRun *sr, const accuracy::MinutiaeCounts *mc)
{
    // At most the set's first 4 fingers, each a row of three copies of its first probe capture.
    const uint32_t n = std::min<uint32_t>(4, c.fingers);
    const synth::StandardSet set = synth::standard_set(c.sensor, c.first_finger, n, c.impressions);
    const synth::ImpressionParams params = synth::standard_params(c.sensor);
    const synth::Size sz = synth::sensor_size(c.sensor);
    // Sensors wider than 100 pixels are drawn at 3 x, smaller ones at 4 x.
    const double k = sz.w > 100 ? 3 : 4;
    // Three panels per row with gaps between them, and 30 units under each panel for its caption.
    const double pw = sz.w * k, ph = sz.h * k, gap = 12, top = 34, rowH = ph + 30;
    std::ostringstream o;
    char b[512];
    snprintf(b, sizeof b, "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
             "width=\"%.0f\" height=\"%.0f\" font-family=\"sans-serif\" font-size=\"12\">\n"
             "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
             3 * pw + 4 * gap, top + n * rowH);
    o << b;
    const char *heads[3] = {"ours (red)", "SIFT (blue)", "minutiae, mindtct (green)"};
    for (int col = 0; col < 3; ++col) {
        snprintf(b, sizeof b, "<text x=\"%.0f\" y=\"20\">%s</text>\n", gap + col * (pw + gap), heads[col]);
        o << b;
    }
    // The first probe impression: the impression index right after the enrolment ones.
    const uint32_t probeImp = synth::kEnrolImpressions;
    for (uint32_t f = 0; f < n; ++f) {
        const synth::Master m = synth::make_master(set.fingers[f].master_seed);
        const synth::Image img = synth::make_capture(m, c.sensor, set.fingers[f].impressions[probeImp].seed, params).img;
        const std::string data = pngBase64(img);
        const std::vector<accuracy::Keypoint> ours = accuracy::our_keypoints(c, img);
        const double y = top + f * rowH;
        // Our count is known up front. SIFT and minutiae counts are made while their marks are
        // drawn, so a panel without data keeps 0.
        size_t counts[3] = {ours.size(), 0, 0};
        for (int col = 0; col < 3; ++col) {
            const double x = gap + col * (pw + gap);
            snprintf(b, sizeof b, "<image x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" "
                     "preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" xlink:href=\"data:image/png;base64,",
                     x, y, pw, ph);
            o << b << data << "\"/>\n";
            if (col == 0) {
                for (const auto &p : ours) {
                    snprintf(b, sizeof b, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"none\" stroke=\"red\" stroke-width=\"1.5\"/>\n",
                             x + (p.x + 0.5) * k, y + (p.y + 0.5) * k);
                    o << b;
                }
            } else if (col == 1 && sr != nullptr) {
                // Samples are matched by the set-relative finger index f and the probe impression;
                // samples of other captures are skipped.
                for (const auto &p : sr->samples) {
                    if (p.finger == f && p.impression == probeImp) {
                        ++counts[1];
                        snprintf(b, sizeof b, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"none\" stroke=\"#06f\" stroke-width=\"1.5\"/>\n",
                                 x + (p.x + 0.5) * k, y + (p.y + 0.5) * k, std::max(2.0, std::min(p.size * k / 2, 12.0)));
                        o << b;
                    }
                }
            } else if (col == 2 && mc != nullptr) {
                for (const auto &p : mc->samples) {
                    if (p.finger == f && p.impression == probeImp) {
                        ++counts[2];
                        snprintf(b, sizeof b, "<rect x=\"%.1f\" y=\"%.1f\" width=\"7\" height=\"7\" fill=\"none\" stroke=\"#0a0\" stroke-width=\"2\"/>\n",
                                 x + (p.x + 0.5) * k - 3.5, y + (p.y + 0.5) * k - 3.5);
                        o << b;
                    }
                }
            }
            // A column without data is captioned "not run" rather than "0 keypoints".
            const bool shown = col == 0 || (col == 1 && sr != nullptr) || (col == 2 && mc != nullptr);
            snprintf(b, sizeof b, "<text x=\"%.0f\" y=\"%.0f\">finger %u, impression %u: %s</text>\n", x, y + ph + 16,
                     c.first_finger + f, probeImp,
                     shown ? (std::to_string(counts[col]) + (col == 2 ? " minutiae" : " keypoints")).c_str()
                           : "not run");
            o << b;
        }
    }
    o << "</svg>\n";
    return o.str();
}

// The baseline beside our system on the same probes and impostor subset.
void baselineSection(const Args &a)
{
    accuracy::BaselineRun run;
    accuracy::BaselineSpeed sp;
    bool haveSpeed = false;
    printf("### Minutiae baseline (NBIS in libfprint, virtual image device) on the same data\n\n");
    // Unreadable results end the section after its heading with a notice; the rest of the report
    // goes on.
    if (!loadBaseline(a.baseline, run, sp, haveSpeed)) {
        printf("The baseline's results could not be read; not assessed.\n\n");
        return;
    }
    const accuracy::BaselineRates b = accuracy::baseline_rates(run);
    baselineRates(run, b);
    minutiaeLine(a.baseline);
    printf("The minutiae baseline is not compared with our system on these captures: its detector finds too few "
           "minutiae on them to match (counts above), so a goal against it would measure nothing. The goals are "
           "set against the keypoint baseline below; the minutiae baseline is compared only where it works, on the "
           "full-size images of the sanity runs.\n\n");
}

// Every trial's score, in trial order, and the deployed runs' counts (the
// format accuracy::parse_scores reads); written under a temporary name and
// renamed, false when the file cannot be written.
bool writeScores(const std::string &path, const accuracy::Result &r)
{
    // Written under path.tmp and renamed only after a successful close, so an existing scores file
    // survives a failed write.
    const std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    // The first line gives the finger count; then genuine trials, all impostor trials, and subset
    // trials, each in stored order.
    fprintf(f, "fingers %u\n", r.config.fingers);
    for (const accuracy::Trial &t : r.genuine) {
        fprintf(f, "genuine %u %" PRId64 "\n", t.finger, t.score);
    }
    const std::pair<const char *, const std::vector<accuracy::Trial> *> kinds[] = {
        {"impostor", &r.impostor}, {"subset", &r.impostor_subset}};
    for (const auto &k : kinds) {
        for (const accuracy::Trial &t : *k.second) {
            fprintf(f, "%s %u %u %" PRId64 "\n", k.first, t.finger, t.against, t.score);
        }
    }
    // The deployed runs' counts appear only for a learning run, one line with learning off and one
    // with it on.
    if (r.config.learning_run) {
        for (const auto &d : {std::make_pair("off", &r.learn_off), std::make_pair("on", &r.learn_on)}) {
            const accuracy::Result::Deployed &x = *d.second;
            fprintf(f, "learning %s %u %u %u %u %u %u %u\n", d.first, x.trials, x.accepted, x.impostor_trials,
                    x.impostor_accepted, x.updates, x.impostor_updates, x.templates_changed_by_impostors);
        }
    }
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

// Prints the heading from --title and the baseline's rates only. An unreadable baseline returns 1
// without printing anything.
int baselineOnly(const Args &a)
{
    accuracy::BaselineRun run;
    accuracy::BaselineSpeed sp;
    bool haveSpeed = false;
    if (!loadBaseline(a.baseline_only, run, sp, haveSpeed)) {
        return 1;
    }
    printf("### %s\n\n", a.title.c_str());
    baselineRates(run, accuracy::baseline_rates(run));
    return 0;
}

// The run as one row of the table-set tables: EER with its interval and
// FNMR at the FMR points (all other fingers), failures, speed, and the match
// prediction calls of the scored trials.
bool writeRow(const Args &a, const accuracy::Result &r)
{
    // The row always uses the impostor trials against all other fingers.
    const std::vector<int64_t> g = accuracy::scores(r.genuine), i = accuracy::scores(r.impostor);
    const accuracy::Eer e = accuracy::equal_error_rate(g, i);
    const accuracy::Interval ci =
        accuracy::bootstrap_eer(r.genuine, r.impostor, r.config.fingers, a.boot, a.boot_seed);
    char line[1024];
    // Columns: label, EER [interval], FNMR at three FMR targets, FTA, FTE, decisions per second,
    // extraction ms, and the prediction calls counted up to the last trial's hook.
    snprintf(line, sizeof line, "| %s | %s [%s, %s] | %s | %s | %s | %s | %s | %.0f | %.3f | %" PRIu64 " |\n",
             a.label.c_str(), pct(e.eer).c_str(), pct(ci.lo).c_str(), pct(ci.hi).c_str(),
             fnmrAt(g, i, 0.01).c_str(), fnmrAt(g, i, 0.001).c_str(), fnmrAt(g, i, 0.0001).c_str(),
             pct(r.captures ? static_cast<double>(r.fta) / r.captures : 0).c_str(),
             pct(static_cast<double>(r.fte) / r.config.fingers).c_str(),
             r.decision_s > 0 ? 1.0 / r.decision_s : 0, r.extract_s * 1e3, g_trialPredictCalls);
    // Same temporary-file-then-rename write as writeText, so a failed write leaves no partial row.
    const std::string tmp = a.row + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fputs(line, f) >= 0;
    if (fclose(f) != 0 || !ok || rename(tmp.c_str(), a.row.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

// 1:N identification at the session's threshold: the gallery's first N
// fingers, searched by probes of fingers outside it.
int identifySection(const Args &a)
{
    const accuracy::Config &c = a.cfg;
    // The probe sets as (first finger, count). The optional second set has the same count as the
    // first.
    std::vector<std::pair<uint32_t, uint32_t>> sets{{c.first_finger, c.fingers}};
    if (a.have_also) {
        sets.emplace_back(a.identify_also, c.fingers);
    }
    accuracy::IdentifyRun run;
    const int32_t rc = accuracy::identify(c, a.identify_gallery, a.identify_sizes, sets, run);
    // A nonzero code from the identification run prints no table rows at all.
    if (rc != 0) {
        fprintf(stderr, "identification run failed: %d\n", rc);
        return 1;
    }
    for (const accuracy::IdentifyResult &r : run.results) {
        // One row per gallery size and probe set. The false-positive share is 0 when no search
        // ran.
        printf("| %s | %u | fingers %u-%u | %u | %u | %s | %.2f | %.0f |\n", synth::sensor_name(c.sensor), r.n,
               r.probe_first, r.probe_first + c.fingers - 1, r.searches, r.false_positives,
               pct(r.searches ? static_cast<double>(r.false_positives) / r.searches : 0).c_str(), r.search_s * 1e3,
               r.search_s > 0 ? 1.0 / r.search_s : 0);
    }
    // Gallery sizes beyond the one enrolled: estimated from the largest
    // gallery's single-comparison false match rate, comparisons taken as
    // independent, and its cost per comparison.
    for (uint32_t est : a.identify_estimate) {
        for (const accuracy::IdentifyResult &r : run.results) {
            // Only results for the largest requested gallery size are used, and none with zero
            // comparisons, which would divide by zero below.
            if (r.n != *std::max_element(a.identify_sizes.begin(), a.identify_sizes.end()) || r.comparisons == 0) {
                continue;
            }
            const double p = static_cast<double>(r.comparison_hits) / static_cast<double>(r.comparisons);
            // The chance of at least one false match among est comparisons, each taken as
            // independent: p = 0.0001 with est 10000 gives 1 - 0.9999^10000, about 63.2 %.
            const double fpir = 1.0 - std::pow(1.0 - p, est);
            // Cost per comparison scaled linearly: 2 ms at n = 1000 is 2 us per comparison, so 20
            // ms at 10000.
            const double cost = r.search_s / r.n * est;
            printf("| %s | %u (estimate) | fingers %u-%u | - | - | %s | %.2f | %.0f |\n", synth::sensor_name(c.sensor),
                   est, r.probe_first, r.probe_first + c.fingers - 1, pct(fpir).c_str(), cost * 1e3,
                   cost > 0 ? 1.0 / cost : 0);
        }
    }
    fprintf(stderr, "gallery FTE %u, threshold %lld\n", run.gallery_fte, static_cast<long long>(run.threshold));
    return 0;
}

// A speed ratio in whole times, with as many decimals as it takes to read it
// on its side of the goal: 99.6 x is not printed as 100 x.
std::string ratioAgainst(double ratio, double goal)
{
    // Tries 0 to 6 decimals and stops at the first whose rounded text lies on the same side of
    // goal as the ratio. If none does, the 6-decimal text is returned.
    char b[40];
    for (int decimals = 0; decimals <= 6; ++decimals) {
        snprintf(b, sizeof b, "%.*f", decimals, ratio);
        // With goal 100, 99.6 rounds to "100", which reads as reaching the goal, so one more
        // decimal gives "99.6".
        if ((std::strtod(b, nullptr) >= goal) == (ratio >= goal)) {
            break;
        }
    }
    return b;
}

// The interleaved speed runs (accuracy::parse_speed_runs): per sensor, the
// medians of the repetitions with their spread (smallest and largest), the
// ratio of decisions per second taken within each repetition, and the goal
// stated as met only where every repetition's ratio reaches it.
int speedSummary(const std::string &path)
{
    std::string text;
    std::vector<accuracy::SpeedSensor> sensors;
    if (!readFile(path, text) || !accuracy::parse_speed_runs(text, sensors)) {
        fprintf(stderr, "unreadable speed runs in %s\n", path.c_str());
        return 1;
    }
    // A cell in the form "median [smallest, largest]", with the format given per column.
    const auto cell = [](const std::vector<double> &v, const char *fmt) {
        const accuracy::Spread s = accuracy::spread(v);
        char b[128];
        snprintf(b, sizeof b, fmt, s.median, s.lo, s.hi);
        return std::string(b);
    };
    // A run is named SENSOR, SENSOR:FINGERS (the fingers it timed) or
    // SENSOR:FINGERS#N (in the speed phase's run N).
    const auto pass = [](const std::string &name) {
        // A name without "#" counts as run 1: "29:40" is run 1, "29:40#2" is run 2.
        const size_t hash = name.find('#');
        return hash == std::string::npos ? std::string("1") : name.substr(hash + 1);
    };
    // "29:40#2" becomes the cells "29 | 40 | 2". A name without a colon leaves the fingers cell
    // empty.
    const auto runCells = [&](const std::string &name) {
        const std::string run = name.substr(0, name.find('#'));
        const size_t colon = run.find(':');
        return (colon == std::string::npos ? run + " | " : run.substr(0, colon) + " | " + run.substr(colon + 1)) +
               " | " + pass(name);
    };
    printf("| sensor | fingers | run of the speed phase | repetitions | ours decisions/s | SIFT decisions/s | ratio | "
           "ours extraction ms/image | "
           "SIFT extraction ms/image | this run: 100 x |\n|---|---|---|---|---|---|---|---|---|---|\n");
    // Sensors in order of first appearance, for the per-sensor lines after the table.
    std::vector<std::string> order;
    for (const accuracy::SpeedSensor &s : sensors) {
        const std::string sensor = s.sensor.substr(0, s.sensor.find(':'));
        if (std::find(order.begin(), order.end(), sensor) == order.end()) {
            order.push_back(sensor);
        }
        // A run with no complete repetition still gets a row, so a missing run is visible.
        if (s.repetitions.empty()) {
            printf("| %s | 0 | no complete repetition | | | | | | not measured |\n",
                   runCells(s.sensor).c_str());
            continue;
        }
        std::vector<double> od, sd, ratio, ox, sx;
        for (const accuracy::SpeedRepetition &r : s.repetitions) {
            od.push_back(1.0 / r.ours_decision_s);
            sd.push_back(1.0 / r.sift_decision_s);
            ratio.push_back(r.ratio());
            ox.push_back(r.ours_extract_s * 1e3);
            sx.push_back(r.sift_extract_s * 1e3);
        }
        const accuracy::Spread rs = accuracy::spread(ratio);
        // Per row: met only when even the lowest ratio reaches 100, missed when even the highest
        // falls short, else not shown.
        const char *goal = rs.lo >= 100  ? "met: every repetition at or above 100 x"
                           : rs.hi < 100 ? "missed: every repetition below 100 x"
                                         : "not shown: the repetitions span 100 x";
        printf("| %s | %zu | %s | %s | %s | %s | %s | %s |\n", runCells(s.sensor).c_str(), ratio.size(),
               cell(od, "%.0f [%.0f, %.0f]").c_str(), cell(sd, "%.1f [%.1f, %.1f]").c_str(),
               (ratioAgainst(rs.median, 100) + " x [" + ratioAgainst(rs.lo, 100) + ", " + ratioAgainst(rs.hi, 100) +
                "]")
                   .c_str(),
               cell(ox, "%.3f [%.3f, %.3f]").c_str(),
               cell(sx, "%.3f [%.3f, %.3f]").c_str(), goal);
    }
    printf("\n");
    // The goal per sensor over every repetition of every run of the speed
    // phase (it is run twice): met only where every one reaches it, missed
    // only where none does, so both runs must agree. Thread CPU time still
    // varies between repetitions on a shared machine: "met" needs three
    // speed sets at least.
    constexpr uint32_t kSpeedSets = 3;
    // Indexed by the integer value of accuracy::GoalVerdict.
    const char *const words[] = {"not measured", "met", "missed", "not shown"};
    for (const std::string &sensor : order) {
        // passes holds the distinct run numbers for this sensor; speedSets holds the distinct
        // SENSOR:FINGERS names.
        std::vector<std::string> passes, speedSets;
        for (const accuracy::SpeedSensor &s : sensors) {
            if (s.sensor.substr(0, s.sensor.find(':')) != sensor) {
                continue;
            }
            if (std::find(passes.begin(), passes.end(), pass(s.sensor)) == passes.end()) {
                passes.push_back(pass(s.sensor));
            }
            const std::string set = s.sensor.substr(0, s.sensor.find('#'));
            if (std::find(speedSets.begin(), speedSets.end(), set) == speedSets.end()) {
                speedSets.push_back(set);
            }
        }
        // The verdict over every repetition of every run of this sensor.
        const accuracy::SpeedGoal g = accuracy::speed_goal(sensors, sensor, 100);
        std::vector<double> all;
        std::string perPass;
        for (const std::string &p : passes) {
            std::vector<accuracy::SpeedSensor> one;
            for (const accuracy::SpeedSensor &s : sensors) {
                if (s.sensor.substr(0, s.sensor.find(':')) == sensor && pass(s.sensor) == p) {
                    one.push_back(s);
                    for (const accuracy::SpeedRepetition &r : s.repetitions) {
                        all.push_back(r.ratio());
                    }
                }
            }
            // Each run of the speed phase gets its own verdict, so the line shows whether the runs
            // agree.
            const accuracy::SpeedGoal pg = accuracy::speed_goal(one, sensor, 100);
            perPass += (perPass.empty() ? "" : ", ") + std::string("run ") + p + " " +
                       words[static_cast<int>(pg.verdict)] + " (" + std::to_string(pg.at_or_above) + " of " +
                       std::to_string(pg.repetitions) + " repetitions at or above 100 x)";
        }
        const double median = all.empty() ? 0 : accuracy::spread(all).median;
        // "met" over fewer than three distinct speed sets is reported as "not shown". "missed" and
        // the others pass through.
        const char *v = g.verdict == accuracy::GoalVerdict::Met && speedSets.size() < kSpeedSets
                            ? "not shown"
                            : words[static_cast<int>(g.verdict)];
        printf("- %s, the speed goal (100 x the keypoint baseline's decisions per second): %s over %zu run%s of "
               "the speed phase (%s): ratio median %s x, lowest repetition %s x, highest %s x; %u of %u "
               "repetitions in %zu speed sets at or above 100 x%s%s.\n",
               sensor.c_str(), v, passes.size(), passes.size() == 1 ? "" : "s", perPass.c_str(),
               ratioAgainst(median, 100).c_str(), ratioAgainst(g.lo, 100).c_str(), ratioAgainst(g.hi, 100).c_str(),
               g.at_or_above, g.repetitions, speedSets.size(),
               speedSets.size() < kSpeedSets ? "; fewer than the three speed sets a statement needs" : "",
               passes.size() < 2 ? "; one run of the speed phase, which a second may not reproduce" : "");
    }
    return 0;
}

// ---------------------------------------------------------------- pooled sets

struct PoolSet {
    // One --pool-set: our scores and, when a directory was given, the keypoint baseline's trials
    // on the same fingers.
    std::string name;
    accuracy::ScoreFile ours;
    SiftEval sift;
    bool have_sift = false;
};

// Reads every --pool-set: our scores, and the keypoint baseline's results
// where its directory is given. False (with a message) on any unreadable file.
bool loadPool(const Args &a, std::vector<PoolSet> &sets)
{
    for (const std::string &entry : a.pool_sets) {
        // The second "|" is searched only when a first was found. An entry with fewer than two
        // separators is rejected.
        const size_t p1 = entry.find('|'), p2 = p1 == std::string::npos ? p1 : entry.find('|', p1 + 1);
        if (p2 == std::string::npos) {
            fprintf(stderr, "--pool-set wants NAME|SCORES|SIFTDIR: %s\n", entry.c_str());
            return false;
        }
        PoolSet ps;
        ps.name = entry.substr(0, p1);
        const std::string scores = entry.substr(p1 + 1, p2 - p1 - 1), sift = entry.substr(p2 + 1);
        std::string text;
        if (!readFile(scores, text) || !accuracy::parse_scores(text, ps.ours)) {
            fprintf(stderr, "unreadable scores in %s\n", scores.c_str());
            return false;
        }
        // An empty third field means no keypoint baseline for this set. have_sift stays false and
        // its trial lists stay empty.
        if (!sift.empty()) {
            accuracy::SiftRun sr;
            if (!loadSift(sift, sr)) {
                return false;
            }
            // Both files must cover the same number of fingers, since the pool later uses our
            // finger counts for the SIFT trials too.
            if (sr.fingers != ps.ours.fingers) {
                fprintf(stderr, "%s and %s differ in fingers\n", scores.c_str(), sift.c_str());
                return false;
            }
            // A copy of the run's config with the SIFT run's finger count, so the subset is drawn
            // over that set's fingers.
            accuracy::Config c = a.cfg;
            c.fingers = sr.fingers;
            ps.sift = siftEval(sr, c);
            ps.have_sift = true;
        }
        sets.push_back(std::move(ps));
    }
    // No --pool-set at all also returns false, without a message.
    return !sets.empty();
}

std::string withCi(double v, const accuracy::Interval &ci)
{
    return pct(v) + " [" + pct(ci.lo) + ", " + pct(ci.hi) + "]";
}

// Names joined for prose: "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t k = 0; k < names.size(); ++k) {
        // Separators: none before the first name, " and " before the last, ", " between the
        // others.
        out += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    }
    return out;
}

// Clauses joined by "; ".
std::string semicolons(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &p : parts) {
        out += (out.empty() ? "" : "; ") + p;
    }
    return out;
}

std::string ratioText(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// One figure of one system (or of the difference) across the finger sets:
// the sample standard deviation of the sets' values, and the finger
// bootstrap's standard error for one set (the root mean square of the sets'
// own). Shown beside the whole-set bootstrap, not used by it.
struct SetSpread {
    bool checked = false; // false: fewer than two sets resolve the figure
    double sd = 0, se = 0;
    // SD over SE. SE 0 with SD above 0 gives infinity; both 0 give 1.
    double ratio() const { return se > 0 ? sd / se : sd > 0 ? INFINITY : 1; }
};
struct Spread {
    SetSpread ours, sift, d;
};

// Per figure, the spread of the sets' values and the root mean square of their bootstrap errors.
std::vector<Spread> setSpreads(size_t figures, const std::vector<Comparison> &per)
{
    std::vector<Spread> out(figures);
    for (size_t k = 0; k < out.size(); ++k) {
        std::vector<double> vo, vs, vd;
        double so = 0, ss = 0, sd = 0;
        size_t n = 0;
        for (const Comparison &c : per) {
            const Comparison::Figure &f = c.figures[k];
            // Sets that do not resolve a figure give none of its values.
            if (!f.resolved) {
                continue;
            }
            vo.push_back(f.ours);
            vs.push_back(f.sift);
            vd.push_back(f.d.value);
            so += f.ours_se * f.ours_se;
            ss += f.sift_se * f.sift_se;
            sd += f.d_se * f.d_se;
            ++n;
        }
        // With fewer than two resolving sets no sample SD exists, and the figure keeps checked
        // false.
        if (n < 2) {
            continue;
        }
        const double dn = static_cast<double>(n);
        // SE is the root mean square of the sets' own errors: 0.4 and 0.2 give sqrt((0.16 + 0.04)
        // / 2), about 0.316.
        out[k].ours = {true, accuracy::sample_sd(vo), std::sqrt(so / dn)};
        out[k].sift = {true, accuracy::sample_sd(vs), std::sqrt(ss / dn)};
        out[k].d = {true, accuracy::sample_sd(vd), std::sqrt(sd / dn)};
    }
    return out;
}

// Ours is a, SIFT b in the conclusions over sets.
constexpr int kOursLower = accuracy::kALower, kNone = accuracy::kNoDifference, kSiftLower = accuracy::kBLower,
              kNotResolved = accuracy::kNotResolved;
using Pooled = accuracy::PooledVerdicts;

const char *verdictText(int v)
{
    return v == kOursLower ? "ours lower" : v == kSiftLower ? "SIFT lower" : v == kNone ? "no difference shown"
                                                                                      : "not resolved";
}

// What a pool's interval shows, by the rule every interval follows, and
// beside it when a set's own interval shows the other way (which makes the
// pool's verdict "no difference").
std::string poolShows(const Pooled &p, size_t k)
{
    // The pooled interval's own label, then a note when the pool's verdict differs from it. Per
    // the header, that happens when a set's own interval shows the other way.
    const int w = accuracy::shows(p.pooled[k].d);
    return std::string(verdictText(w)) + (p.verdict[k] != w ? ", but a set's own interval shows the other way" : "");
}

std::string num2(double v)
{
    // Like points but unsigned: a fraction as percentage points, 0.0123 giving "1.23".
    return signDecided(v * 100.0, false);
}

// The spread table: per figure and system, the sets' spread beside one
// set's finger-bootstrap error, and the pooled interval drawn over fingers
// beside the one drawn over sets and their fingers (the one the conclusions use).
void printSpreads(const std::string &sensor, size_t nsets, uint32_t setFingers, const Comparison &byFinger,
                  const Pooled &all, const std::vector<Spread> &spreads)
{
    // The one-set SE describes sets of setFingers fingers; the caller passes the first set's
    // count.
    printf("%s: the spread between the %zu finger sets (percentage points). SD: the sample standard "
           "deviation of the sets' values; SE: the finger bootstrap's standard error for one set of %u fingers "
           "(the root mean square of the sets' own); ratio SD / SE, above 1 where the sets spread wider than "
           "a draw of fingers allows. The pooled intervals the conclusions use draw sets and then each "
           "drawn set's fingers (1,000 resamples of %zu sets with replacement), so they carry that spread "
           "without resting on how closely a handful of sets agree; beside them the pooled interval drawn "
           "over fingers alone, which does not carry it. A figure a set does not resolve (an FMR target "
           "allowing fewer than %.0f false matches among the set's impostor trials) is not resolved, and no "
           "conclusion is drawn from it.\n\n",
           sensor.c_str(), nsets, setFingers, nsets, accuracy::kLeastImpostorErrors);
    printf("| sensor | figure | system | SD across sets | finger bootstrap SE, one set | ratio | pooled [95 %% "
           "CI], fingers drawn | pooled [95 %% CI], sets and fingers drawn (used) |\n"
           "|---|---|---|---|---|---|---|---|\n");
    for (size_t k = 0; k < all.pooled.size(); ++k) {
        const accuracy::PairedFigures &f = all.pooled[k];
        const Comparison::Figure &r = byFinger.figures[k];
        // A figure the sets do not all resolve gets one notice row instead of three rows of
        // numbers.
        if (all.verdict[k] == kNotResolved) {
            printf("| %s | %s | - | - | - | - | not resolved: a set's impostor trials allow fewer than %.0f "
                   "false matches at this FMR | - |\n",
                   sensor.c_str(), r.name, accuracy::kLeastImpostorErrors);
            continue;
        }
        // Three rows per figure: ours, SIFT and the difference. Each pairs the sets' spread with
        // the pooled interval drawn over fingers and the one drawn over sets and fingers.
        const struct {
            const char *system;
            const SetSpread &sp;
            double v;
            accuracy::Interval finger, set;
        } rows[] = {{"ours", spreads[k].ours, f.a, r.ours_ci, f.a_ci},
                    {"SIFT", spreads[k].sift, f.b, r.sift_ci, f.b_ci},
                    {"ours - SIFT", spreads[k].d, f.d.value, r.d.ci, f.d.ci}};
        for (const auto &x : rows) {
            printf("| %s | %s | %s | %s | %s | %s | %s [%s, %s] | %s [%s, %s] |\n", sensor.c_str(), r.name,
                   x.system, num2(x.sp.sd).c_str(), num2(x.sp.se).c_str(), ratioText(x.sp.ratio()).c_str(),
                   num2(x.v).c_str(), num2(x.finger.lo).c_str(), num2(x.finger.hi).c_str(), num2(x.v).c_str(),
                   num2(x.set.lo).c_str(), num2(x.set.hi).c_str());
        }
    }
    printf("\n");
}

// The pooled rows of one sensor (every set's trials as one pool), ours minus
// SIFT on the pool, the intervals drawn over sets and fingers; then the same
// conclusions with each set left out in turn, and per figure the conclusion
// that holds with any one set left out.
int pooled(const Args &a)
{
    // Any unreadable set ends the mode with 1 before anything is printed.
    std::vector<PoolSet> sets;
    if (!loadPool(a, sets)) {
        return 1;
    }
    const std::string sensor = synth::sensor_name(a.cfg.sensor);
    bool allSift = true;
    uint32_t fingers = 0;
    std::vector<accuracy::PoolPart> og, oi, sg, si;
    std::vector<accuracy::Trials> ours, sift;
    for (const PoolSet &p : sets) {
        // SIFT is pooled only when every set has a complete SIFT run, meaning all impostor trials.
        allSift = allSift && p.have_sift && p.sift.complete;
        fingers += p.ours.fingers;
        og.push_back({&p.ours.genuine, p.ours.fingers});
        oi.push_back({&p.ours.impostor, p.ours.fingers});
        // The SIFT parts take our finger counts. loadPool ensured they match the SIFT run's
        // wherever one was loaded.
        sg.push_back({&p.sift.genuine, p.ours.fingers});
        si.push_back({&p.sift.all, p.ours.fingers});
        ours.push_back({&p.ours.genuine, &p.ours.impostor});
        sift.push_back({&p.sift.genuine, &p.sift.all});
    }
    // Each pool renumbers fingers by set offset, so every bootstrap over it draws whole fingers of
    // any set.
    const std::vector<accuracy::Trial> pog = accuracy::pool_trials(og), poi = accuracy::pool_trials(oi),
                                       psg = accuracy::pool_trials(sg), psi = accuracy::pool_trials(si);
    const std::string setsCell = std::to_string(sets.size()) + " sets, " + std::to_string(fingers) + " fingers";
    // Without SIFT on every set only our pooled row is printed, and no verdict or conclusion is
    // drawn.
    if (!allSift) {
        // Ours alone: the keypoint baseline did not run every trial of every set.
        const Comparison c = compareTrials({&pog, &poi}, {&pog, &poi}, fingers, a);
        printf("| %s | pooled (%s) | ours | %zu |", sensor.c_str(), setsCell.c_str(), poi.size());
        for (const Comparison::Figure &f : c.figures) {
            printf(" %s |", f.resolved ? withCi(f.ours, f.ours_ci).c_str() : notResolved().c_str());
        }
        printf("\n\n%s: the keypoint baseline did not run every impostor trial of every set, so it is not "
               "pooled and no pooled comparison is drawn.\n",
               sensor.c_str());
        return 0;
    }
    // The pool drawn over fingers, for the spread table only.
    const Comparison byFinger = compareTrials({&pog, &poi}, {&psg, &psi}, fingers, a);
    std::vector<Comparison> per;
    // Each set's own comparison gives its resolution per figure and its own interval, which the
    // pooled verdicts check against.
    for (const PoolSet &p : sets) {
        per.push_back(compareTrials({&p.ours.genuine, &p.ours.impostor}, {&p.sift.genuine, &p.sift.all},
                                    p.ours.fingers, a));
    }
    std::vector<accuracy::SetFigures> own;
    for (const Comparison &c : per) {
        accuracy::SetFigures f;
        for (const Comparison::Figure &x : c.figures) {
            // The brace list follows PairedFigures' member order: values, intervals, difference,
            // standard errors.
            f.own.push_back({x.ours, x.sift, x.ours_ci, x.sift_ci, x.d, x.ours_se, x.sift_se, x.d_se});
            f.resolved.push_back(x.resolved);
        }
        own.push_back(std::move(f));
    }
    std::vector<accuracy::Statistic> stats;
    for (const ComparedFigure &st : comparedFigures()) {
        stats.push_back(st.stat);
    }
    std::vector<uint32_t> setFingers;
    for (const PoolSet &p : sets) {
        setFingers.push_back(p.ours.fingers);
    }
    // Pools every set, then each set left out in turn, and concludes per figure.
    const accuracy::SetConclusions sc =
        accuracy::conclude_over_sets(ours, sift, setFingers, own, a.boot, a.boot_seed, stats);
    const Pooled &all = sc.all;
    const std::vector<Pooled> &without = sc.without;
    const std::vector<int> &concl = sc.conclusion;
    // For each figure, the sets whose leave-one-out verdict differs from the all-sets verdict.
    // None are listed for a figure the sets do not all resolve.
    std::vector<std::vector<std::string>> flips(concl.size());
    for (size_t k = 0; k < concl.size(); ++k) {
        for (size_t s = 0; s < without.size(); ++s) {
            if (all.verdict[k] != kNotResolved && without[s].verdict[k] != all.verdict[k]) {
                flips[k].push_back(sets[s].name + " (" + poolShows(without[s], k) + ")");
            }
        }
    }
    // A pooled value for a figure some set does not resolve is still printed, but marked.
    const auto cell = [&](size_t k, double v, const accuracy::Interval &ci) {
        std::string c = withCi(v, ci);
        return all.verdict[k] == kNotResolved ? c + " (not resolved in every set)" : c;
    };
    printf("| %s | pooled (%s) | ours | %zu |", sensor.c_str(), setsCell.c_str(), poi.size());
    for (size_t k = 0; k < all.pooled.size(); ++k) {
        printf(" %s |", cell(k, all.pooled[k].a, all.pooled[k].a_ci).c_str());
    }
    printf("\n| %s | pooled (%s) | SIFT baseline | %zu |", sensor.c_str(), setsCell.c_str(), psi.size());
    for (size_t k = 0; k < all.pooled.size(); ++k) {
        printf(" %s |", cell(k, all.pooled[k].b, all.pooled[k].b_ci).c_str());
    }
    printf("\n| %s | pooled (%s) | ours - SIFT (points) | |", sensor.c_str(), setsCell.c_str());
    for (size_t k = 0; k < all.pooled.size(); ++k) {
        const accuracy::Difference &d = all.pooled[k].d;
        // The interval's own label, by the rule every interval follows; what
        // is concluded from it (with every set's and each pool's) is said in
        // the conclusions, in their own words.
        printf(" %s [%s, %s]: %s |", points(d.value).c_str(), points(d.ci.lo).c_str(), points(d.ci.hi).c_str(),
               concl[k] == kNotResolved ? notResolved().c_str() : verdictText(accuracy::shows(d)));
    }
    printf("\n\n");
    // loadPool returned at least one set, so front() exists. Its finger count is the per-set size
    // printed in the spread table's text.
    printSpreads(sensor, sets.size(), sets.front().ours.fingers, byFinger, all, setSpreads(all.pooled.size(), per));

    // The conclusions with each set left out.
    const std::vector<ComparedFigure> &names = comparedFigures();
    printf("%s: ours minus SIFT pooled with one set left out in turn (sets and fingers drawn), each interval with "
           "what it shows; a conclusion below holds only where every row shows the same and no set's own interval "
           "the other way.\n\n| set left out |",
           sensor.c_str());
    for (const ComparedFigure &n : names) {
        printf(" %s |", n.name);
    }
    printf("\n|---|");
    for (size_t k = 0; k < names.size(); ++k) {
        printf("---|");
    }
    // One row of the leave-one-out table: for each figure, the pooled difference and what it
    // shows, or "not resolved".
    const auto looRow = [&](const std::string &label, const Pooled &p) {
        printf("\n| %s |", label.c_str());
        for (size_t k = 0; k < p.pooled.size(); ++k) {
            if (p.verdict[k] == kNotResolved) {
                printf(" not resolved |");
                continue;
            }
            printf(" %s [%s, %s]: %s |", points(p.pooled[k].d.value).c_str(), points(p.pooled[k].d.ci.lo).c_str(),
                   points(p.pooled[k].d.ci.hi).c_str(), poolShows(p, k).c_str());
        }
    };
    looRow("none (all " + std::to_string(sets.size()) + " sets)", all);
    for (size_t s = 0; s < without.size(); ++s) {
        looRow(sets[s].name, without[s]);
    }
    printf("\n\n");

    // The sensor's line first: how many figures show each way.
    std::vector<std::string> byWay[4];
    for (size_t k = 0; k < concl.size(); ++k) {
        byWay[concl[k] + 1].push_back(names[k].name);
    }
    const size_t decided = byWay[0].size() + byWay[1].size() + byWay[2].size();
    printf("**%s: ", sensor.c_str());
    // "Ahead" is claimed only when every resolved figure concludes ours lower and at least one
    // figure is resolved.
    if (byWay[0].size() == decided && decided != 0) {
        printf("ahead of the keypoint baseline in every figure the sets resolve** (ours ahead: the pooled "
               "interval below 0 with every set pooled and with any one left out, no set's own interval above "
               "it)%s: the accuracy goal is met on %s in those figures.\n\n",
               byWay[3].empty() ? "" : ("; not resolved: " + joined(byWay[3])).c_str(), sensor.c_str());
    } else {
        std::vector<std::string> parts;
        const char *way[4] = {"ours ahead in ", "no difference concluded in ", "SIFT ahead in ",
                              "not resolved: "};
        for (int q = 0; q < 4; ++q) {
            if (!byWay[q].empty()) {
                parts.push_back(way[q] + joined(byWay[q]));
            }
        }
        printf("not shown ahead of the keypoint baseline in every figure**: %s. The accuracy goal is not "
               "shown met on %s.\n\n",
               semicolons(parts).c_str(), sensor.c_str());
    }
    printf("%s, ours against the keypoint baseline on all %u fingers (every impostor trial, %zu per "
           "system; intervals two-sided, sets and fingers drawn):\n\n",
           sensor.c_str(), fingers, poi.size());
    for (size_t k = 0; k < concl.size(); ++k) {
        const accuracy::PairedFigures &f = all.pooled[k];
        const char *name = names[k].name;
        if (concl[k] == kNotResolved) {
            // Lists the sets that do not resolve this figure, or "every set" when none does.
            std::vector<std::string> short_;
            for (size_t s = 0; s < sets.size(); ++s) {
                if (!per[s].figures[k].resolved) {
                    short_.push_back(sets[s].name);
                }
            }
            printf("- %s: **not resolved**: the impostor trials of %s allow fewer than %.0f false matches at this "
                   "FMR, so FNMR there rests on a handful of impostor scores; no conclusion is drawn (pooled %s "
                   "[%s, %s] points).\n",
                   name, short_.size() == sets.size() ? "every set" : joined(short_).c_str(),
                   accuracy::kLeastImpostorErrors, points(f.d.value).c_str(), points(f.d.ci.lo).c_str(),
                   points(f.d.ci.hi).c_str());
            continue;
        }
        const int w = all.verdict[k];
        // w is the pooled verdict. When it is "none" but the interval alone excludes 0, the text
        // says that a set's own interval shows the other way.
        const char *pooledSays = w == kOursLower   ? "the pooled interval below 0 (ours lower)"
                                 : w == kSiftLower ? "the pooled interval above 0 (SIFT lower)"
                                 : accuracy::shows(f.d) != 0
                                     ? "the pooled interval excludes 0 but a set's own interval shows the other way"
                                     : "the pooled interval includes 0";
        const char *verdict = concl[k] == kOursLower   ? "ours ahead"
                              : concl[k] == kSiftLower ? "SIFT ahead"
                                                       : "no difference concluded";
        printf("- %s: **%s**: %s, %s [%s, %s] points (ours %s, SIFT %s).", name, verdict, pooledSays,
               points(f.d.value).c_str(), points(f.d.ci.lo).c_str(), points(f.d.ci.hi).c_str(), pct(f.a).c_str(),
               pct(f.b).c_str());
        // A leave-one-out disagreement is named first. The text then states that no difference is
        // concluded.
        if (!flips[k].empty()) {
            printf(" With one set left out the pool says otherwise: without %s; so no difference is concluded.",
                   joined(flips[k]).c_str());
        } else if (!without.empty()) {
            printf(" Every pool with one set left out says the same.");
        } else if (w != kNone) {
            printf(" With fewer than three sets none can be left out, so no direction is concluded.");
        }
        std::vector<std::string> other[3]; // per set: ours lower, none shown, SIFT lower
        // Each set's own label is compared with the pooled interval's own label, not with the
        // verdict.
        const int ws0 = accuracy::shows(f.d);
        for (size_t s = 0; s < sets.size(); ++s) {
            const Comparison::Figure &pf = per[s].figures[k];
            const int ws = accuracy::shows(pf.d);
            if (ws != ws0) {
                // ws is -1, 0 or 1 here, so ws + 1 indexes other.
                other[ws + 1].push_back(sets[s].name + " (" + points(pf.d.value) + " [" + points(pf.d.ci.lo) +
                                        ", " + points(pf.d.ci.hi) + "])");
            }
        }
        if (other[0].empty() && other[1].empty() && other[2].empty()) {
            printf(" Every set's own interval shows the same.\n");
            continue;
        }
        const char *what[3] = {"ours lower", "no difference shown", "SIFT lower"};
        std::vector<std::string> parts;
        size_t n = 0;
        for (int q = 0; q < 3; ++q) {
            if (!other[q].empty()) {
                parts.push_back(std::string(what[q]) + " on " + joined(other[q]));
                n += other[q].size();
            }
        }
        printf(" %zu of %zu sets' own intervals show otherwise: %s.\n", n, sets.size(), semicolons(parts).c_str());
    }
    printf("\n");
    return 0;
}

// Learning off against on (the deployed runs) on every set: a direction is
// stated only where it holds on every set; otherwise the figures, "not shown".
int learningSummary(const Args &a)
{
    std::vector<PoolSet> sets;
    if (!loadPool(a, sets)) {
        return 1;
    }
    const std::string sensor = synth::sensor_name(a.cfg.sensor);
    struct Rate {
        const char *name;
        // A pointer to a member function, so one loop serves FNMR and FMR.
        double (accuracy::LearningCounts::*rate)() const;
    };
    for (const Rate &rt :
         {Rate{"FNMR", &accuracy::LearningCounts::fnmr}, Rate{"FMR", &accuracy::LearningCounts::fmr}}) {
        std::vector<std::string> up, down, same, figures;
        for (const PoolSet &p : sets) {
            // Sets without both deployed runs are skipped and do not count towards "every set".
            if (!p.ours.have_off || !p.ours.have_on) {
                continue;
            }
            const double off = (p.ours.off.*rt.rate)(), on = (p.ours.on.*rt.rate)();
            (on > off ? up : on < off ? down : same).push_back(p.name);
            figures.push_back(p.name + ": " + pct(off) + " to " + pct(on));
        }
        const size_t n = up.size() + down.size() + same.size();
        if (n == 0) {
            printf("- %s, %s: the deployed runs did not run.\n", sensor.c_str(), rt.name);
            continue;
        }
        printf("- %s, %s at the session threshold, learning off to on: ", sensor.c_str(), rt.name);
        // A direction is stated only when every measured set moved that way. One unchanged set
        // already makes it "not shown".
        if (up.size() == n) {
            printf("rises with learning on, on every set measured (%zu sets)", n);
        } else if (down.size() == n) {
            printf("falls with learning on, on every set measured (%zu sets)", n);
        } else {
            std::vector<std::string> parts;
            if (!up.empty()) {
                parts.push_back("rises on " + joined(up));
            }
            if (!down.empty()) {
                parts.push_back("falls on " + joined(down));
            }
            if (!same.empty()) {
                parts.push_back("unchanged on " + joined(same));
            }
            printf("not shown (no direction holds on every set): %s", semicolons(parts).c_str());
        }
        std::string list;
        for (const std::string &f : figures) {
            list += (list.empty() ? "" : "; ") + f;
        }
        printf(". Off to on: %s.\n", list.c_str());
    }
    return 0;
}

// The adopted trained tables of the registry this program was built with.
int provenance()
{
    uint32_t n = 0;
    // Walks the linked-in table registry in index order and prints only trained entries.
    for (uint32_t i = 0; i < g3_table_count(); ++i) {
        const g3_table_entry *e = g3_table_at(i);
        if (e->trained == 0) {
            continue;
        }
        printf("- `%s` (%u entries): %s.\n  Recipe: `%s`.\n  SHA-256 `%s`.\n", e->name, e->length, e->origin,
               e->recipe, e->sha256);
        ++n;
    }
    // No trained entry at all prints one line stating that every table is rule-built.
    if (n == 0) {
        printf("No trained table is adopted: every table is rule-built (tools/weights/README.md).\n");
    }
    printf("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Args a;
    if (!parse(argc, argv, a)) {
        fprintf(stderr,
                "usage: %s --sensor 29|19 [--first N] [--fingers N] [--subset K] [--subset-seed S] "
                "[--boot N] [--boot-seed S] [--learning] [--baseline DIR] [--scores FILE] [--predict-off] "
                "[--label TEXT] [--row FILE] [--sift DIR] [--headline FILE] [--compare FILE] [--learning-row FILE] "
                "[--det FILE]\n"
                "       %s --sensor 29|19 [--first N] [--fingers N] --speed-only\n"
                "       %s --speed-summary FILE\n"
                "       %s --baseline-only DIR --title TEXT\n"
                "       %s --provenance\n",
                argv[0], argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    // The mode flags are tested in this order, so with several given only the first one runs.
    if (a.provenance) {
        return provenance();
    }
    if (!a.baseline_only.empty()) {
        return baselineOnly(a);
    }
    if (a.identify) {
        return identifySection(a);
    }
    if (!a.speed_summary.empty()) {
        return speedSummary(a.speed_summary);
    }
    if (a.pool) {
        return pooled(a);
    }
    if (a.learning_summary) {
        return learningSummary(a);
    }
    // Speed runs skip impostor trials, the subset and learning, and take the decision figure from
    // three timing passes.
    if (a.speed_only) {
        // Enrol and time only: the genuine trials run (no impostor trials),
        // the decision figure the median of three passes.
        a.cfg.all_impostors = false;
        a.cfg.subset = 0;
        a.cfg.learning_run = false;
        a.cfg.timing_passes = 3;
    }
    // Runs after initialisation. predict_off only lowers predict_mode above 2, so a lower mode is
    // kept. The --option fields come next, then the prediction callback is wrapped for counting.
    a.cfg.after_init = [&a]() {
        if (a.predict_off && g_opt->predict_mode > 2) {
            g_opt->predict_mode = 2;
        }
        for (const auto &o : a.options) {
            g_opt->*o.first = o.second;
        }
        g_predictNet = g_opt->predict_net;
        // A null callback is left as it is, so countingNet never forwards to null and the count
        // stays 0.
        if (g_predictNet != nullptr) {
            g_opt->predict_net = countingNet;
        }
    };
    // After each trial the running count is copied, so the row's figure stops at the last trial's
    // count.
    a.cfg.after_trial = [](bool) { g_trialPredictCalls = g_predictCalls; };
    const accuracy::Config &c = a.cfg;
    accuracy::Result r;
    const int32_t rc = accuracy::run(c, r);
    // A failed run prints no report. The nonzero code goes to stderr and the exit code is 1.
    if (rc != 0) {
        fprintf(stderr, "accuracy run failed: %d\n", rc);
        return 1;
    }
    if (a.speed_only) {
        printf("speed %.9f %.9f\n", r.extract_s, r.decision_s);
        return 0;
    }
    // The row and scores files are written before the report. A write failure ends the program
    // with 1 before any section is printed.
    if (!a.row.empty() && !writeRow(a, r)) {
        fprintf(stderr, "cannot write %s\n", a.row.c_str());
        return 1;
    }
    if (!a.scores.empty() && !writeScores(a.scores, r)) {
        fprintf(stderr, "cannot write %s\n", a.scores.c_str());
        return 1;
    }
    // Timed after the run, on probe captures of at most 10 fingers, as the reference for the
    // extraction figure.
    const double box3 = box3Seconds(c);
    const synth::Size sz = synth::sensor_size(c.sensor);

    printf("## %s (type %u, %d x %d)\n\n", synth::sensor_name(c.sensor), static_cast<unsigned>(c.sensor),
           sz.w, sz.h);
    printf("Population: kit version %u, `standard_set(%s, %u, %u, %u)` (fingers %u to %u, impressions 0-15 "
           "enrol, 16-%u probe); impostor subset %u other fingers per probe, seed 0x%" PRIx64
           "; bootstrap %u resamples over fingers, seed 0x%" PRIx64 ".\n\n",
           synth::kKitVersion, synth::sensor_name(c.sensor), c.first_finger, c.fingers, c.impressions,
           c.first_finger, c.first_finger + c.fingers - 1, c.impressions - 1, c.subset, c.subset_seed, a.boot,
           a.boot_seed);
    printf(
        "Failures: %u captures offered (%u of them re-touches), FTA %u (%s); FTE %u of %u fingers (%s; %u "
        "without re-touches); %u genuine trials could not run (counted as false non-matches in the generalised "
        "EER).\n\n",
        r.captures, r.retouch_captures, r.fta, pct(r.captures ? static_cast<double>(r.fta) / r.captures : 0).c_str(),
        r.fte, c.fingers, pct(static_cast<double>(r.fte) / c.fingers).c_str(), r.fte_no_retouch,
        r.genuine_not_run);

    printf("| trials | genuine | impostor | EER [95 %% CI] | t* | FNMR @ FMR 1 %% | @ 0.1 %% | @ 0.01 %% | "
           "generalised EER |\n|---|---|---|---|---|---|---|---|---|\n");
    trialRow("all other fingers", r, r.impostor, a);
    trialRow("baseline subset", r, r.impostor_subset, a);

    const std::vector<int64_t> g = accuracy::scores(r.genuine), i = accuracy::scores(r.impostor);
    // FMR and FNMR at the session's own threshold, against the impostor trials of all other
    // fingers.
    const accuracy::OperatingPoint op = accuracy::rates_at(g, i, r.threshold);
    printf("\nAt the session's own threshold (score >= %" PRId64 "): FMR %s, FNMR %s.\n\n", r.threshold,
           pct(op.fmr).c_str(), pct(op.fnmr).c_str());

    printf("DET points (all other fingers):\n\n| FMR target | threshold | FMR | FNMR |\n|---|---|---|---|\n");
    // Targets the impostor trials do not resolve are left out, so the table can be shorter than
    // the list.
    for (double t : {0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005, 0.0002, 0.0001}) {
        const accuracy::OperatingPoint p = accuracy::fnmr_at_fmr(g, i, t);
        if (p.defined) {
            printf("| %s | %" PRId64 " | %s | %s |\n", pct(t).c_str(), p.threshold, pct(p.fmr).c_str(),
                   pct(p.fnmr).c_str());
        }
    }
    causesSection(r);
    if (c.learning_run) {
        deployedSection(r);
    }
    speedLine(r, box3);
    if (!a.baseline.empty()) {
        baselineSection(a);
    }
    accuracy::SiftRun sr;
    SiftEval se;
    // An unreadable SIFT directory prints a notice below. The headline, comparison and picture
    // outputs then go without SIFT.
    const bool haveSift = !a.sift.empty() && loadSift(a.sift, sr);
    Comparison cmp;
    if (haveSift) {
        se = siftEval(sr, c);
        cmp = compare(r, se, a);
        siftSection(a, r, sr, se, cmp);
    } else if (!a.sift.empty()) {
        printf("### Keypoint baseline\n\nIts results could not be read; not assessed.\n\n");
    }
    const std::string sensorName = synth::sensor_name(c.sensor);
    std::string rows;
    // An empty path means the output was not asked for, which counts as success. A failed write
    // prints its path to stderr.
    const auto addRows = [&rows](const std::string &path, const std::string &text) {
        if (path.empty() || writeText(path, text)) {
            return true;
        }
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    };
    if (!a.headline.empty()) {
        const double oFta = r.captures ? static_cast<double>(r.fta) / r.captures : 0;
        const double oFte = static_cast<double>(r.fte) / c.fingers;
        rows = headlineRow(sensorName, a.set_name, "ours", "all other fingers", r.genuine, r.impostor, c.fingers, a,
                           oFta, oFte);
        rows += headlineRow(sensorName, a.set_name, "ours", "subset", r.genuine, r.impostor_subset, c.fingers, a,
                            oFta, oFte);
        if (haveSift) {
            rows += headlineRow(sensorName, a.set_name, "SIFT baseline",
                                se.complete ? "all other fingers" : "subset", se.genuine,
                                se.complete ? se.all : se.subset, c.fingers, a,
                                se.probes ? static_cast<double>(se.fta) / se.probes : 0,
                                static_cast<double>(se.fte) / sr.fingers);
        }
    }
    // Writes in order: headline, comparison, learning row. The first failure stops the rest and
    // exits with 1. Without SIFT the comparison row says the baseline was not run; outside a
    // learning run the learning file gets empty text.
    if (!addRows(a.headline, rows) ||
        !addRows(a.compare,
                 haveSift ? comparisonRow(sensorName, a.set_name, r, se, cmp)
                          : "| " + sensorName + " | " + a.set_name + " | keypoint baseline not run |\n") ||
        !addRows(a.learning_row, c.learning_run ? learningRow(sensorName, a.set_name, r) : std::string())) {
        return 1;
    }
    // The minutiae found on the sample captures: beside the keypoint
    // baseline's results, else beside the minutiae baseline's.
    accuracy::MinutiaeCounts mc;
    std::string mtext;
    // The minutiae file is read from the SIFT directory when one was given, else from the minutiae
    // baseline's.
    const std::string mdir = !a.sift.empty() ? a.sift : a.baseline;
    const bool haveMinutiae =
        !mdir.empty() && readFile(mdir + "/minutiae.txt", mtext) && accuracy::parse_minutiae(mtext, mc);
    // Our curves carry the session threshold. The SIFT curve passes null, so it carries none.
    if (!a.det.empty()) {
        const int64_t session = r.threshold;
        std::vector<accuracy::Curve> curves{
            accuracy::det_curve("ours, all other fingers", "#d00", "", 'o', r.genuine, r.impostor, c.fingers,
                                a.boot, a.boot_seed, &session),
            accuracy::det_curve("ours, subset", "#f90", "7 4", 's', r.genuine, r.impostor_subset, c.fingers,
                                a.boot, a.boot_seed, &session)};
        if (haveSift) {
            curves.push_back(accuracy::det_curve(
                se.complete ? "SIFT baseline, all other fingers" : "SIFT baseline, subset", "#06f", "2 3",
                '^', se.genuine, se.complete ? se.all : se.subset, c.fingers, a.boot, a.boot_seed, nullptr));
        }
        accuracy::Curve point;
        point.name = "minutiae baseline (one point, subset)";
        point.colour = "#0a0";
        point.marker = 's';
        accuracy::BaselineRun run;
        accuracy::BaselineSpeed sp;
        bool haveSpeed = false;
        // The minutiae baseline adds one point, its generalised FMR and FNMR. Without its results
        // no point is passed at all.
        if (!a.baseline.empty() && loadBaseline(a.baseline, run, sp, haveSpeed)) {
            const accuracy::BaselineRates b = accuracy::baseline_rates(run);
            point.pts.emplace_back(b.fmr_generalised, b.fnmr_generalised);
        }
        const std::string title = sensorName + ", " + a.set_name + ": DET";
        if (!writeText(a.det, accuracy::det_svg(title, curves, point.pts.empty() ? nullptr : &point))) {
            fprintf(stderr, "cannot write %s\n", a.det.c_str());
            return 1;
        }
    }
    // The sample strip shows "not run" in the SIFT and minutiae columns whose data was not loaded.
    if (!a.strip.empty() &&
        !writeText(a.strip, stripSvg(c, haveSift ? &sr : nullptr, haveMinutiae ? &mc : nullptr))) {
        fprintf(stderr, "cannot write %s\n", a.strip.c_str());
        return 1;
    }
    return 0;
}
