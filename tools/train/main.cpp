// zel_train: fits a and b of the RI528 match-prediction table on training
// fingers of the synthetic kit and prints the adoption measures of the
// fitted and the rule-built table on held-out evaluation fingers. Nothing is
// written to the tree; see README.md.
//
//   zel_train [--seed S] [--train-first F] [--train-fingers N] [--subset K]
//             [--eval-fingers E]
//   zel_train --verify --sha256 HEX [--seed S] [--train-first F]
//             [--train-fingers N] [--subset K]
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "g3_table.h"
#include "metrics.h"
#include "quality.h"
#include "train.h"
#include "weightgen.h"

namespace
{

bool parseU64(const char *s, uint64_t &v)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long x = std::strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0') {
        return false;
    }
    v = x;
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: zel_train [--seed S] [--train-first F] [--train-fingers N] [--subset K] "
                         "[--eval-fingers E]\n"
                         "       zel_train --verify --sha256 HEX [--seed S] [--train-first F] "
                         "[--train-fingers N] [--subset K]\n");
    return 2;
}

struct EndToEnd {
    accuracy::OperatingPoint at01;
    accuracy::Eer eer;
    size_t genuine = 0, impostor = 0;
};

EndToEnd endToEnd(const accuracy::Result &r)
{
    EndToEnd e;
    const std::vector<int64_t> g = accuracy::generalised(r);
    const std::vector<int64_t> i = accuracy::scores(r.impostor_subset);
    e.at01 = accuracy::fnmr_at_fmr(g, i, 0.001);
    e.eer = accuracy::equal_error_rate(g, i);
    e.genuine = g.size();
    e.impostor = i.size();
    return e;
}

void printEndToEnd(const char *name, const EndToEnd &e)
{
    if (e.at01.defined) {
        std::printf("  %-10s FNMR %.4f at FMR %.4f (t %" PRId64 "), EER %.4f (t* %" PRId64 ")\n", name,
                    e.at01.fnmr, e.at01.fmr, e.at01.threshold, e.eer.eer, e.eer.threshold);
    } else {
        std::printf("  %-10s FNMR at FMR 0.1 %% undefined (%zu impostor trials), EER %.4f\n", name,
                    e.impostor, e.eer.eer);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "quality-train") == 0) {
        return train::quality::cliMain(argc - 2, argv + 2);
    }
    train::Recipe r;
    uint64_t evalFingers = 100;
    bool verify = false;
    std::string want;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        uint64_t v = 0;
        if (a == "--verify") {
            verify = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const char *val = argv[++i];
        if (a == "--sha256") {
            want = val;
            continue;
        }
        if (!parseU64(val, v)) {
            return usage();
        }
        if (a == "--seed") {
            r.seed = v;
        } else if (a == "--train-first" && v <= 1000000) {
            r.first = uint32_t(v);
        } else if (a == "--train-fingers" && v >= 2 && v <= 100000) {
            r.fingers = uint32_t(v);
        } else if (a == "--subset" && v >= 1 && v <= 1000) {
            r.subset = uint32_t(v);
        } else if (a == "--eval-fingers" && v >= 2 && v <= 100) {
            evalFingers = v;
        } else {
            return usage();
        }
    }
    if (verify && want.empty()) {
        return usage();
    }
    // The evaluation fingers 0 .. 99 are never trained on.
    if (r.first < 100) {
        std::fprintf(stderr, "zel_train: training fingers must not overlap the evaluation fingers 0..99\n");
        return 2;
    }

    train::Trained t;
    const int32_t rc = train::trainMatchPredict(r, t);
    std::printf("training: %u genuine and %u impostor check blocks\n", t.genuine_blocks, t.impostor_blocks);
    if (rc != 0) {
        std::fprintf(stderr, "zel_train: training failed (%d): %s\n", rc, t.shadow.c_str());
        return 1;
    }
    std::printf("fit: log-odds = %.6f mean - %.6f after %d Newton steps, training loss %.6f\n", t.fit.alpha,
                t.fit.beta, t.fit.iterations, t.fit.loss);
    std::printf("shadow check: accepted\n");
    std::printf("recipe: %s\n", train::recipeLine(t).c_str());
    if (verify) {
        const bool same = t.sha256 == want;
        std::printf("verify: %s\n", same ? "the table reproduces" : "SHA-256 differs");
        return same ? 0 : 1;
    }

    // Held-out evaluation: RI528 fingers 0 .. E-1 with the seeded subset of
    // 10 impostor fingers per probe, the same seed the accuracy report uses.
    const accuracy::Config defaults;
    train::Collection rule, fitted;
    if (train::collect(0, uint32_t(evalFingers), defaults.subset, defaults.subset_seed,
                       WGT_IMAGE_MATCH_PREDICT, rule) != 0 ||
        train::collect(0, uint32_t(evalFingers), defaults.subset, defaults.subset_seed, t.table.data(),
                       fitted) != 0) {
        std::fprintf(stderr, "zel_train: evaluation run failed\n");
        return 1;
    }
    size_t gen = 0;
    for (const train::Block &b : rule.blocks) {
        gen += b.genuine ? 1 : 0;
    }
    std::printf("evaluation: RI528 fingers 0..%u, %zu genuine and %zu impostor check blocks\n",
                unsigned(evalFingers - 1), gen, rule.blocks.size() - gen);
    std::printf("log-loss (check blocks, fixed-point engine):\n");
    std::printf("  rule-built %.6f (a %d, b %d)\n", train::logLoss(rule.blocks, WGT_IMAGE_MATCH_PREDICT),
                int(wgen::kPredictPriorA), int(wgen::kPredictPriorB));
    std::printf("  fitted     %.6f (a %d, b %d)\n", train::logLoss(rule.blocks, t.table.data()), t.fit.a,
                t.fit.b);
    const EndToEnd er = endToEnd(rule.result), ef = endToEnd(fitted.result);
    std::printf("end to end, prediction on (%zu genuine, %zu impostor trials):\n", er.genuine, er.impostor);
    printEndToEnd("rule-built", er);
    printEndToEnd("fitted", ef);
    std::printf("nothing adopted: the committed table and manifest are unchanged\n");
    return 0;
}
