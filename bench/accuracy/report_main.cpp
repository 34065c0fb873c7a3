// accuracy_report: runs the accuracy harness for one host sensor and prints
// its section of the accuracy report (Markdown) on stdout.
//
//   accuracy_report --sensor 29|19 [--first N] [--fingers N] [--subset K]
//                   [--subset-seed S] [--boot N] [--boot-seed S] [--learning]
//
// Run it on one core (scripts/accuracy pins each sensor's process) so the
// speed figures are single-core figures.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../bench_baseline.h"
#include "harness.h"
#include "metrics.h"

namespace
{

struct Args {
    accuracy::Config cfg;
    uint32_t boot = 1000;
    uint64_t boot_seed = 0xb007;
};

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
        if (k == "--learning") {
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

} // namespace

int main(int argc, char **argv)
{
    Args a;
    if (!parse(argc, argv, a)) {
        fprintf(stderr,
                "usage: %s --sensor 29|19 [--first N] [--fingers N] [--subset K] [--subset-seed S] "
                "[--boot N] [--boot-seed S] [--learning]\n",
                argv[0]);
        return 2;
    }
    const accuracy::Config &c = a.cfg;
    accuracy::Result r;
    const int32_t rc = accuracy::run(c, r);
    if (rc != 0) {
        fprintf(stderr, "accuracy run failed: %d\n", rc);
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
        "Failures: %u captures offered, FTA %u (%s); FTE %u of %u fingers (%s); %u genuine trials could not "
        "run (counted as false non-matches in the generalised EER).\n\n",
        r.captures, r.fta, pct(r.captures ? static_cast<double>(r.fta) / r.captures : 0).c_str(), r.fte,
        c.fingers, pct(static_cast<double>(r.fte) / c.fingers).c_str(), r.genuine_not_run);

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
    if (c.learning_run) {
        printf("\nDeployed behaviour (verify with learning on, genuine probes in order): %u of %u accepted "
               "(FNMR %s), %u template updates.\n",
               r.learn_accepted, r.learn_trials,
               pct(r.learn_trials ? 1.0 - static_cast<double>(r.learn_accepted) / r.learn_trials : 0).c_str(),
               r.learn_updates);
    }
    printf(
        "\nSpeed (one core): %.0f decisions per second (%.3f ms per impostor decision, template of %.1f sets "
        "on average); extraction %.3f ms per image, %.0f x the naive clipped 3 x 3 box pass (%.4f ms).\n\n",
        r.decision_s > 0 ? 1.0 / r.decision_s : 0, r.decision_s * 1e3, r.sets_per_template, r.extract_s * 1e3,
        box3 > 0 ? r.extract_s / box3 : 0, box3 * 1e3);
    return 0;
}
