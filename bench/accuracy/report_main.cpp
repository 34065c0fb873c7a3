// accuracy_report: runs the accuracy harness for one host sensor and prints
// its section of the accuracy report (Markdown) on stdout.
//
//   accuracy_report --sensor 29|19 [--first N] [--fingers N] [--subset K]
//                   [--subset-seed S] [--boot N] [--boot-seed S] [--learning]
//                   [--baseline DIR] [--scores FILE] [--predict-off]
//                   [--label TEXT] [--row FILE]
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
// --scores FILE also writes every trial's score, one "kind finger score" line
// each (kind genuine, impostor or subset, in trial order), so that two builds
// can be shown to score bit-identically.
//
// Run it on one core (scripts/accuracy pins each sensor's process) so the
// speed figures are single-core figures.
#include <algorithm>
#include <chrono>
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
#include "harness.h"
#include "metrics.h"

namespace
{

struct Args {
    accuracy::Config cfg;
    uint32_t boot = 1000;
    uint64_t boot_seed = 0xb007;
    std::string baseline, baseline_only, title, scores;
    std::string label = "adopted tables", row;
    bool predict_off = false, provenance = false;
    // What-if settings of the option record after initialisation (--option),
    // for the report's evidence runs; never the library's own settings.
    std::vector<std::pair<int32_t g3_option::*, int32_t>> options;
};

// The option record fields --option may set.
bool optionField(const std::string &name, int32_t g3_option::*&field)
{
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
uint64_t g_predictCalls = 0, g_trialPredictCalls = 0; // all, and up to the last scored trial
int32_t countingNet(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    ++g_predictCalls;
    return g_predictNet(b, w, h, table);
}

bool parse(int argc, char **argv, Args &a)
{
    a.cfg.timing = true;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        const auto num = [&](uint64_t &out) {
            if (v == nullptr) {
                return false;
            }
            char *end = nullptr;
            out = strtoull(v, &end, 0);
            ++i;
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
            const std::string o = v;
            const size_t eq = o.find('=');
            int32_t g3_option::*field = nullptr;
            char *end = nullptr;
            const long val = eq == std::string::npos ? 0 : strtol(o.c_str() + eq + 1, &end, 0);
            if (eq == std::string::npos || !optionField(o.substr(0, eq), field) || end == o.c_str() + eq + 1 ||
                *end != '\0' || val < 0 || val > 100000) {
                return false;
            }
            a.options.emplace_back(field, static_cast<int32_t>(val));
            ++i;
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

std::string pct(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.3f %%", v * 100.0);
    return b;
}

std::string fnmrAt(const std::vector<int64_t> &g, const std::vector<int64_t> &i, double fmr)
{
    const accuracy::OperatingPoint p = accuracy::fnmr_at_fmr(g, i, fmr);
    return p.defined ? pct(p.fnmr) : std::string("n/a (too few trials)");
}

void trialRow(const char *name, const accuracy::Result &r, const std::vector<accuracy::Trial> &imp,
              const Args &a)
{
    const std::vector<int64_t> g = accuracy::scores(r.genuine), i = accuracy::scores(imp);
    const accuracy::Eer e = accuracy::equal_error_rate(g, i);
    const accuracy::Interval ci =
        accuracy::bootstrap_eer(r.genuine, imp, r.config.fingers, a.boot, a.boot_seed);
    const accuracy::Eer ge = accuracy::equal_error_rate(accuracy::generalised(r), i);
    printf("| %s | %zu | %zu | %s [%s, %s] | %" PRId64 " | %s | %s | %s | %s |\n", name, g.size(), i.size(),
           pct(e.eer).c_str(), pct(ci.lo).c_str(), pct(ci.hi).c_str(), e.threshold,
           fnmrAt(g, i, 0.01).c_str(), fnmrAt(g, i, 0.001).c_str(), fnmrAt(g, i, 0.0001).c_str(),
           pct(ge.eer).c_str());
}

// The naive clipped 3 x 3 box pass on probe images of the run's first fingers.
double box3Seconds(const accuracy::Config &cfg)
{
    const uint32_t n = cfg.fingers < 10 ? cfg.fingers : 10;
    const synth::StandardSet set = synth::standard_set(cfg.sensor, cfg.first_finger, n, cfg.impressions);
    const synth::ImpressionParams params = synth::standard_params(cfg.sensor);
    double t = 0;
    uint32_t images = 0;
    for (const synth::Finger &f : set.fingers) {
        const synth::Master m = synth::make_master(f.master_seed);
        for (const synth::Impression &imp : f.impressions) {
            if (imp.enrol) {
                continue;
            }
            synth::Image src = synth::make_capture(m, cfg.sensor, imp.seed, params).img;
            synth::Image dst(src.w, src.h);
            std::vector<uint8_t *> s(static_cast<size_t>(src.h)), d(static_cast<size_t>(src.h));
            for (int y = 0; y < src.h; ++y) {
                s[static_cast<size_t>(y)] = &src.at(0, y);
                d[static_cast<size_t>(y)] = &dst.at(0, y);
            }
            constexpr int kRepeat = 20;
            const auto t0 = std::chrono::steady_clock::now();
            for (int k = 0; k < kRepeat; ++k) {
                bench_baseline::box3_naive(d.data(), s.data(), src.w, src.h);
                benchmark::ClobberMemory();
            }
            t += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kRepeat;
            ++images;
        }
    }
    return images != 0 ? t / images : 0;
}

bool readFile(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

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
    return ran != 0 ? pct(v) : std::string("undefined (no trial ran)");
}

void baselineRates(const accuracy::BaselineRun &run, const accuracy::BaselineRates &b)
{
    printf("%d captures per print; %u of %u fingers without a print (FTE %s); %u of %u probes not processed "
           "(FTA %s).\n\n",
           run.stages, b.fte, b.fingers, pct(b.fingers ? static_cast<double>(b.fte) / b.fingers : 0).c_str(),
           b.probes_failed, b.probes, pct(b.probes ? static_cast<double>(b.probes_failed) / b.probes : 0).c_str());
    printf("| trials | genuine (ran) | impostor (ran) | FMR | FNMR | EER bracket | generalised FMR | generalised "
           "FNMR |\n|---|---|---|---|---|---|---|---|\n");
    const bool both = b.genuine_run != 0 && b.impostor_run != 0;
    printf("| baseline | %u (%u) | %u (%u) | %s | %s | %s | %s | %s |\n\n", b.genuine, b.genuine_run, b.impostor,
           b.impostor_run, ratesOrUndefined(b.impostor_run, b.fmr).c_str(),
           ratesOrUndefined(b.genuine_run, b.fnmr).c_str(),
           both ? ("[" + pct(b.eer_lo) + ", " + pct(b.eer_hi) + "]").c_str() : "undefined",
           pct(b.fmr_generalised).c_str(), pct(b.fnmr_generalised).c_str());
}

// The deployed run: verify with learning on, probes in order, each against
// its own finger's stored template and the seeded impostor subset's, at the
// session's own threshold.
void deployedSection(const accuracy::Result &r)
{
    const auto rate = [](uint32_t bad, uint32_t all) { return pct(all ? static_cast<double>(bad) / all : 0); };
    printf("\nDeployed behaviour (verify with learning on, probes in order, each against its own finger's "
           "stored template and then the %u subset fingers' templates, at the session's threshold %" PRId64
           "; a template handed back as updated replaces the stored one, whoever was accepted):\n\n",
           std::min(r.config.subset, r.config.fingers - 1), r.threshold);
    printf("| trials | count | accepted | rate | template updates |\n|---|---|---|---|---|\n");
    printf("| genuine | %u | %u | FNMR %s | %u |\n", r.learn_trials, r.learn_accepted,
           rate(r.learn_trials - r.learn_accepted, r.learn_trials).c_str(), r.learn_updates);
    printf("| impostor (subset) | %u | %u | FMR %s | %u |\n", r.learn_impostor_trials,
           r.learn_impostor_accepted, rate(r.learn_impostor_accepted, r.learn_impostor_trials).c_str(),
           r.learn_impostor_updates);
    printf("\nGenuine: every probe, a trial that could not run (failure to enrol or acquire) counting as a "
           "non-match; impostor: the trials that ran.\n");
}

// Where the genuine trials that score 0 stop, and the enrolment outcomes of
// the fingers that fail to enrol.
void causesSection(const accuracy::Result &r)
{
    const accuracy::ZeroCauses &z = r.zero;
    const auto share = [](uint32_t n, uint32_t all) { return pct(all ? static_cast<double>(n) / all : 0); };
    const uint32_t ran = static_cast<uint32_t>(r.genuine.size());
    printf("\nGenuine trials scoring 0: %u of %u that ran (%s). Furthest stage any set of the template reached "
           "(one cause per trial):\n\n| cause | trials | share of zero-score trials |\n|---|---|---|\n",
           z.zero, ran, share(z.zero, ran).c_str());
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
    printf("| zero-score genuine trials | %u | %u | %u | %u | %.1f %% | %.1f |\n", z.overlap_zero[0],
           z.overlap_zero[1], z.overlap_zero[2], z.overlap_zero[3], z.overlap_zero_mean * 100, z.keypoints_zero);
    printf("| all genuine trials | %u | %u | %u | %u | %.1f %% | %.1f |\n", z.overlap_all[0], z.overlap_all[1],
           z.overlap_all[2], z.overlap_all[3], z.overlap_all_mean * 100, z.keypoints_all);
    printf("\n| probe keypoints | < 20 | 20-29 | 30-39 | >= 40 |\n|---|---|---|---|---|\n");
    printf("| zero-score genuine trials | %u | %u | %u | %u |\n", z.kp_zero[0], z.kp_zero[1], z.kp_zero[2],
           z.kp_zero[3]);
    printf("| all genuine trials | %u | %u | %u | %u |\n", z.kp_all[0], z.kp_all[1], z.kp_all[2], z.kp_all[3]);
    printf("\nEnrolment: %u fingers not enrolled by their 16 enrolment captures alone (%s); %u needed re-touches "
           "(%u re-touch captures offered, %u refusals among all their captures), %u still without a template "
           "(FTE %s).\n",
           r.fte_no_retouch, pct(static_cast<double>(r.fte_no_retouch) / r.config.fingers).c_str(),
           r.enrol.retouched_fingers, r.retouch_captures, r.enrol.retouched_refused, r.fte,
           pct(static_cast<double>(r.fte) / r.config.fingers).c_str());
    if (r.fte != 0) {
        printf("\nFailures to enrol: %u fingers, %u captures offered; enrolment's answer per capture:", r.fte,
               r.enrol.captures_fte);
        for (const auto &c : r.enrol.codes) {
            printf(" %d x %u;", c.first, c.second);
        }
        printf(" (1 accepted, 4 accepted as redundant, -1 refused: fewer than 11 keypoints). Usable keypoints "
               "per capture: %.1f on those fingers, %.1f on enrolled fingers.\n",
               r.enrol.keypoints_fte, r.enrol.keypoints_enrolled);
    }
}

// Our decision and our single-impression pair; the latter is one probe
// against a template enrolled from one capture.
void speedLine(const accuracy::Result &r, double box3)
{
    printf(
        "\nSpeed (one core): %.0f decisions per second (%.3f ms per impostor decision, template of %.1f sets "
        "on average); extraction %.3f ms per image, %.0f x the naive clipped 3 x 3 box pass (%.4f ms).\n\n",
        r.decision_s > 0 ? 1.0 / r.decision_s : 0, r.decision_s * 1e3, r.sets_per_template, r.extract_s * 1e3,
        box3 > 0 ? r.extract_s / box3 : 0, box3 * 1e3);
    printf("Single-impression pair (one core): %.3f ms, %.0f per second: an impostor probe against a template "
           "enrolled from one capture (the enrolment road with 1215 = 1, %.1f sets on average), through the "
           "same verify score.\n\n",
           r.single_s * 1e3, r.single_s > 0 ? 1.0 / r.single_s : 0, r.single_sets);
}

// The single-impression pairs of both systems and their ratio.
void singlePairVsBaseline(const accuracy::BaselineSpeed &sp, const accuracy::Result &r)
{
    const double ratio = r.single_s > 0 ? sp.per_sample / r.single_s : 0;
    printf("Single-impression pair: ours %.4f ms (probe against a one-capture template) against the baseline's "
           "%.4f ms (one bozorth3 sample comparison): ours %.3gx its pairs per second.\n\n",
           r.single_s * 1e3, sp.per_sample * 1e3, ratio);
}

// The baseline beside our system on the same probes and impostor subset.
void baselineSection(const Args &a, const accuracy::Result &r)
{
    accuracy::BaselineRun run;
    accuracy::BaselineSpeed sp;
    bool haveSpeed = false;
    printf("### Baseline (NBIS in libfprint, virtual image device) on the same data\n\n");
    if (!loadBaseline(a.baseline, run, sp, haveSpeed)) {
        printf("The baseline's results could not be read; not assessed.\n\n");
        return;
    }
    const accuracy::BaselineRates b = accuracy::baseline_rates(run);
    baselineRates(run, b);
    const std::vector<int64_t> g = accuracy::scores(r.genuine), i = accuracy::scores(r.impostor_subset);
    const accuracy::Eer ours = accuracy::equal_error_rate(g, i);
    const accuracy::Eer oursGen = accuracy::equal_error_rate(accuracy::generalised(r), i);
    const bool pointDefined = b.genuine_run != 0 && b.impostor_run != 0;
    if (pointDefined) {
        // At FMR 0 the point is the lowest threshold above every impostor score.
        const accuracy::OperatingPoint op =
            b.fmr > 0 ? accuracy::fnmr_at_fmr(g, i, b.fmr)
                      : accuracy::rates_at(g, i, i.empty() ? 0 : *std::max_element(i.begin(), i.end()) + 1);
        printf("Our FNMR at FMR <= the baseline's FMR (%s): %s, beside the baseline's FNMR %s.\n\n",
               pct(b.fmr).c_str(), op.defined || b.fmr == 0 ? pct(op.fnmr).c_str() : "n/a (too few impostor trials)",
               pct(b.fnmr).c_str());
    }
    // "Lower" is below the bracket's low end; where the baseline fails to
    // enrol or acquire, below its generalised operating-point rates.
    const bool failures = b.fte != 0 || b.probes_failed != 0;
    const double bar = failures || !pointDefined ? std::min(b.fmr_generalised, b.fnmr_generalised) : b.eer_lo;
    const double mine = failures ? oursGen.eer : ours.eer;
    printf("Accuracy goal (EER below the baseline's %s): ours %s%s against %s: %s", 
           failures ? "generalised rates, since it fails to enrol or acquire" : "bracket", pct(mine).c_str(),
           failures ? " (generalised)" : "", pct(bar).c_str(), mine < bar ? "met" : "missed");
    if (mine >= bar) {
        printf(" by %.3f points", (mine - bar) * 100.0);
        if (bar == 0 && std::max(failures ? b.fnmr_generalised : b.fnmr, 0.0) >= 0.5) {
            printf(" (the baseline accepted almost nothing on these images: one operating point at FMR 0 "
                   "bounds its EER only by [0, %s], so no EER can be shown lower)",
                   pct(failures ? b.fnmr_generalised : b.fnmr).c_str());
        }
    }
    printf(".\n\n");
    if (!haveSpeed) {
        printf("Baseline speed: not measured on these images (too few prints or processable probes for the "
               "galleries of 1 and 50 prints).\n\n");
        return;
    }
    const int prints = 16 / sp.stages;
    const double decision = prints * sp.stages * sp.per_sample;
    printf("Baseline speed (one core): identify %.3f ms with 1 print, %.3f ms with 50 (impostor probes).\n\n",
           sp.identify_1 * 1e3, sp.identify_50 * 1e3);
    if (sp.per_sample <= 0) {
        printf("The slope (one bozorth3 sample comparison) is below the timing noise on these images, so the "
               "speed goal is not assessed here; see the full-impression figure in the sanity runs.\n\n");
        return;
    }
    printf("bozorth3 %.4f ms per sample comparison (slope); mindtct %.3f ms per image. A decision against one "
           "finger (%d prints of %d samples) costs %.4f ms: %.0f decisions per second; one single-impression "
           "pair %.4f ms.\n\n",
           sp.per_sample * 1e3, sp.extract * 1e3, prints, sp.stages, decision * 1e3, 1.0 / decision,
           sp.per_sample * 1e3);
    singlePairVsBaseline(sp, r);
    const double ratio = r.decision_s > 0 ? decision / r.decision_s : 0;
    printf("Speed goal (at least 100x the baseline's decisions per second): ours %.3gx: %s.%s\n\n", ratio,
           ratio >= 100 ? "met" : "missed",
           ratio >= 100 ? ""
                        : " Our decision (one template comparison) is the cost to cut; which stage dominates it "
                          "is in the profile of the template comparison below, and nothing was tuned on these "
                          "fingers to close the gap.");
    printf("Extraction: ours %.3f ms per image against the baseline's mindtct %.3f ms.\n\n", r.extract_s * 1e3,
           sp.extract * 1e3);
}

// Every trial's score, in trial order; false when the file cannot be written.
bool writeScores(const std::string &path, const accuracy::Result &r)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const std::pair<const char *, const std::vector<accuracy::Trial> *> kinds[] = {
        {"genuine", &r.genuine}, {"impostor", &r.impostor}, {"subset", &r.impostor_subset}};
    for (const auto &k : kinds) {
        for (const accuracy::Trial &t : *k.second) {
            fprintf(f, "%s %u %" PRId64 "\n", k.first, t.finger, t.score);
        }
    }
    return fclose(f) == 0;
}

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
    const std::vector<int64_t> g = accuracy::scores(r.genuine), i = accuracy::scores(r.impostor);
    const accuracy::Eer e = accuracy::equal_error_rate(g, i);
    const accuracy::Interval ci =
        accuracy::bootstrap_eer(r.genuine, r.impostor, r.config.fingers, a.boot, a.boot_seed);
    char line[1024];
    snprintf(line, sizeof line, "| %s | %s [%s, %s] | %s | %s | %s | %s | %s | %.0f | %.3f | %" PRIu64 " |\n",
             a.label.c_str(), pct(e.eer).c_str(), pct(ci.lo).c_str(), pct(ci.hi).c_str(),
             fnmrAt(g, i, 0.01).c_str(), fnmrAt(g, i, 0.001).c_str(), fnmrAt(g, i, 0.0001).c_str(),
             pct(r.captures ? static_cast<double>(r.fta) / r.captures : 0).c_str(),
             pct(static_cast<double>(r.fte) / r.config.fingers).c_str(),
             r.decision_s > 0 ? 1.0 / r.decision_s : 0, r.extract_s * 1e3, g_trialPredictCalls);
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

// The adopted trained tables of the registry this program was built with.
int provenance()
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < g3_table_count(); ++i) {
        const g3_table_entry *e = g3_table_at(i);
        if (e->trained == 0) {
            continue;
        }
        printf("- `%s` (%u entries): %s.\n  Recipe: `%s`.\n  SHA-256 `%s`.\n", e->name, e->length, e->origin,
               e->recipe, e->sha256);
        ++n;
    }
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
                "[--label TEXT] [--row FILE]\n"
                "       %s --baseline-only DIR --title TEXT\n"
                "       %s --provenance\n",
                argv[0], argv[0], argv[0]);
        return 2;
    }
    if (a.provenance) {
        return provenance();
    }
    if (!a.baseline_only.empty()) {
        return baselineOnly(a);
    }
    a.cfg.after_init = [&a]() {
        if (a.predict_off && g_opt->predict_mode > 2) {
            g_opt->predict_mode = 2;
        }
        for (const auto &o : a.options) {
            g_opt->*o.first = o.second;
        }
        g_predictNet = g_opt->predict_net;
        if (g_predictNet != nullptr) {
            g_opt->predict_net = countingNet;
        }
    };
    a.cfg.after_trial = [](bool) { g_trialPredictCalls = g_predictCalls; };
    const accuracy::Config &c = a.cfg;
    accuracy::Result r;
    const int32_t rc = accuracy::run(c, r);
    if (rc != 0) {
        fprintf(stderr, "accuracy run failed: %d\n", rc);
        return 1;
    }
    if (!a.row.empty() && !writeRow(a, r)) {
        fprintf(stderr, "cannot write %s\n", a.row.c_str());
        return 1;
    }
    if (!a.scores.empty() && !writeScores(a.scores, r)) {
        fprintf(stderr, "cannot write %s\n", a.scores.c_str());
        return 1;
    }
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
    const accuracy::OperatingPoint op = accuracy::rates_at(g, i, r.threshold);
    printf("\nAt the session's own threshold (score >= %" PRId64 "): FMR %s, FNMR %s.\n\n", r.threshold,
           pct(op.fmr).c_str(), pct(op.fnmr).c_str());

    printf("DET points (all other fingers):\n\n| FMR target | threshold | FMR | FNMR |\n|---|---|---|---|\n");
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
        baselineSection(a, r);
    }
    return 0;
}
