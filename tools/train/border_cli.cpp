// zel_train border-train: trains the RI528 border table, prints the border
// error of the trained and the rule-built table on the evaluation fingers and
// writes the trained-table file; --verify FILE re-runs a file's recipe.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "border.h"
#include "g3_table.h"
#include "table_file.h"
#include "train.h"
#include "adopted.h"
#include "weightgen.h"

namespace train
{
namespace border
{
namespace
{

// Prints both usage forms to stderr and returns 2, the same status borderMain returns when its
// range checks fail.
int usage()
{
    std::fprintf(stderr,
                 "usage: zel_train border-train [--seed S] [--train-first F] [--train-fingers N] [--holdout H]\n"
                 "                              [--impressions I] [--epochs E] [--patience P] [--batch B]\n"
                 "                              [--rate R] [--eval-fingers E] --out FILE\n"
                 "       zel_train border-train --verify FILE\n");
    return 2;
}

void printError(const char *name, const BorderError &e)
{
    std::printf("  %-10s MAE %.4f RMS %.4f grey (lines 1..3 MAE %.3f %.3f %.3f; %llu values)\n", name, e.mae,
                e.rms, e.line_mae[0], e.line_mae[1], e.line_mae[2], static_cast<unsigned long long>(e.values));
}

// Prints the finger ranges before training. With first 100, fingers 50 and holdout 10, the log
// reads fingers 100..149 and early-stop split 140..149, the last holdout fingers. The callback
// prints the rule-built split error once, on epoch 1, then one line per epoch. An epoch whose
// table was refused (split.rc nonzero) has no split error to print. On failure t.shadow carries
// the reason and trainBorder's code is returned.
int32_t runTraining(const Recipe &r, Trained &t)
{
    std::printf("training: RI528 fingers %u..%u (early-stop split %u..%u), %u impressions each\n", r.first,
                r.first + r.fingers - 1, r.first + r.fingers - r.holdout, r.first + r.fingers - 1, r.impressions);
    // Flushing makes the header appear before the long trainBorder call, even when stdout is a
    // pipe or file.
    std::fflush(stdout);
    const int32_t rc = trainBorder(r, t, [](uint32_t epoch, const EpochLog &e, const BorderError &rule) {
        if (epoch == 1) {
            std::printf("early-stop split, rule-built: MAE %.4f RMS %.4f\n", rule.mae, rule.rms);
        }
        if (e.split.rc != 0) {
            std::printf("epoch %u: training MSE %.3f, table refused (shadow or engine)\n", epoch, e.train_mse);
        } else {
            std::printf("epoch %u: training MSE %.3f, split MAE %.4f RMS %.4f\n", epoch, e.train_mse, e.split.mae,
                        e.split.rms);
        }
        std::fflush(stdout);
    });
    if (rc != 0) {
        std::fprintf(stderr, "zel_train: border training failed: %s\n", t.shadow.c_str());
        return rc;
    }
    // best_epoch stays 0 when no epoch strictly beat the rule-built table's split RMS, and then
    // the kept table is the rule-built one.
    std::printf("kept epoch %u (0 = the rule-built table); shadow check: accepted\n", t.best_epoch);
    std::printf("sha256 %s\n", t.sha256.c_str());
    return 0;
}

// The checks run in order: the file parses, it names the border table with kTableLen values, and
// its values hash to the recorded SHA-256. Only then is the recipe line split. Its first word must
// be border-train, and every later flag must be consumed by parseRecipe, so --out or
// --eval-fingers in a stored recipe is refused. Returns 0 only when the retrained digest equals
// the file's.
int verify(const std::string &path)
{
    TableFile f;
    std::string why;
    if (!readTableFile(path, f, &why)) {
        std::fprintf(stderr, "zel_train: %s: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    if (f.network != "border-7to3" || f.table != kTableName || f.values.size() != kTableLen) {
        std::fprintf(stderr, "zel_train: %s is not a border 7-to-3 table\n", path.c_str());
        return 1;
    }
    // A file whose values no longer hash to its recorded digest is rejected before any training
    // starts.
    if (wgen::tableDigest(f.values) != f.sha256) {
        std::fprintf(stderr, "zel_train: %s: the values do not have the recorded SHA-256\n", path.c_str());
        return 1;
    }
    const std::vector<std::string> args = splitRecipe(f.recipe);
    Recipe r;
    std::vector<std::string> rest;
    if (args.empty() || args[0] != "border-train" ||
        !parseRecipe(std::vector<std::string>(args.begin() + 1, args.end()), r, rest) || !rest.empty()) {
        std::fprintf(stderr, "zel_train: %s: the recipe line is not a border-train recipe\n", path.c_str());
        return 1;
    }
    Trained t;
    if (runTraining(r, t) != 0) {
        return 1;
    }
    const bool same = t.sha256 == f.sha256;
    std::printf("verify: %s\n", same ? "the table reproduces" : "SHA-256 differs");
    return same ? 0 : 1;
}

} // namespace

// Reads args strictly as flag-value pairs. A token not starting with "--", or a flag with no value
// after it, fails the whole parse. --holdout, --epochs and --train-first accept 0; the other
// integer flags need at least 1. --impressions is capped at 24 and the rest at 1000000. Unknown
// flags are copied with their values, in order, into rest without checks. Fields of r not named on
// the line keep their prior values, and a repeated flag overwrites the earlier one.
bool parseRecipe(const std::vector<std::string> &args, Recipe &r, std::vector<std::string> &rest)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.rfind("--", 0) != 0 || i + 1 >= args.size()) {
            return false;
        }
        const std::string &val = args[++i];
        uint64_t v = 0;
        if (a == "--seed") {
            if (!parseU64(val, v)) {
                return false;
            }
            r.seed = v;
        } else if (a == "--train-first" || a == "--train-fingers" || a == "--holdout" || a == "--impressions" ||
                   a == "--epochs" || a == "--patience" || a == "--batch") {
            const uint64_t lo = a == "--holdout" || a == "--epochs" || a == "--train-first" ? 0 : 1;
            const uint64_t hi = a == "--impressions" ? 24 : 1000000;
            if (!parseU64(val, v, lo, hi)) {
                return false;
            }
            // The chained conditional yields a reference to the Recipe field for this flag.
            // --batch is the only flag that reaches the final branch.
            uint32_t &dst = a == "--train-first"     ? r.first
                            : a == "--train-fingers" ? r.fingers
                            : a == "--holdout"       ? r.holdout
                            : a == "--impressions"   ? r.impressions
                            : a == "--epochs"        ? r.epochs
                            : a == "--patience"      ? r.patience
                                                     : r.batch;
            dst = uint32_t(v);
        } else if (a == "--rate") {
            char *end = nullptr;
            const double x = std::strtod(val.c_str(), &end);
            // Rejects empty text and trailing characters. The negated range test also rejects NaN,
            // along with 0, 1 and anything outside them.
            if (end == val.c_str() || *end != '\0' || !(x > 0 && x < 1)) {
                return false;
            }
            r.rate = x;
        } else {
            rest.push_back(a);
            rest.push_back(val);
        }
    }
    return true;
}

// argv[0] is the subcommand word. Exactly "--verify FILE" goes to verify; anything else is a
// training run. Only --out (required) and --eval-fingers (1..100, default 100) may remain after
// parseRecipe; any other leftover flag is a usage error. After training, the rule-built and the
// trained tables are measured on the same captures, and the file records the recipe, the measure
// line and the digest.
int borderMain(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--verify") {
        return verify(args[1]);
    }
    Recipe r;
    std::vector<std::string> rest;
    if (!parseRecipe(args, r, rest)) {
        return usage();
    }
    std::string out;
    uint64_t evalFingers = 100;
    // parseRecipe only ever pushes flag-value pairs into rest, so rest[i + 1] always exists here.
    for (size_t i = 0; i < rest.size(); i += 2) {
        if (rest[i] == "--out") {
            out = rest[i + 1];
        } else if (rest[i] != "--eval-fingers" || !parseU64(rest[i + 1], evalFingers, 1, 100)) {
            return usage();
        }
    }
    if (out.empty()) {
        return usage();
    }
    // The evaluation fingers 0 .. 99 are never trained on.
    if (r.first < 100) {
        std::fprintf(stderr, "zel_train: training fingers must not overlap the evaluation fingers 0..99\n");
        return 2;
    }
    // For example, --train-fingers 50 --holdout 10 fits on 40 fingers and early-stops on 10. A
    // holdout of 0 or 50 would leave one side empty.
    if (r.holdout == 0 || r.holdout >= r.fingers) {
        std::fprintf(stderr, "zel_train: the early-stop split needs 1 .. train-fingers - 1 fingers\n");
        return 2;
    }
    Trained t;
    if (runTraining(r, t) != 0) {
        return 1;
    }

    // Held-out evaluation: every capture (enrolment and probes) of fingers 0 .. E-1.
    const std::vector<Bordered> eval = renderCaptures(0, uint32_t(evalFingers), 24);
    // Both tables run on the same eval captures, so their errors compare directly.
    const BorderError rule = measure(eval, wgen::ruleBuiltValues(kTableName).data());
    const BorderError trained = measure(eval, t.table.data());
    if (rule.rc != 0 || trained.rc != 0) {
        std::fprintf(stderr, "zel_train: evaluation run failed (%d, %d)\n", rule.rc, trained.rc);
        return 1;
    }
    std::printf("evaluation: RI528 fingers 0..%u, %zu captures (enrolment and probes), fixed-point engine, "
                "error against the true rows:\n",
                unsigned(evalFingers - 1), eval.size());
    printError("rule-built", rule);
    printError("trained", trained);

    char measureLine[400];
    std::snprintf(measureLine, sizeof measureLine,
                  "border error vs true rows, RI528 fingers 0-%u, %zu captures (enrolment and probes), "
                  "fixed-point engine: trained MAE %.4f RMS %.4f, rule-built MAE %.4f RMS %.4f (grey)",
                  unsigned(evalFingers - 1), eval.size(), trained.mae, trained.rms, rule.mae, rule.rms);
    TableFile f;
    f.table = kTableName;
    f.trainer = kTrainerVersion;
    f.network = "border-7to3";
    f.seed = r.seed;
    f.first_finger = r.first;
    // last_finger is inclusive: first 100 with fingers 50 gives 149.
    f.last_finger = r.first + r.fingers - 1;
    // recipeArgs writes the flags parseRecipe reads, which lets verify rerun this exact line.
    f.recipe = recipeArgs(r);
    f.measure = measureLine;
    f.sha256 = t.sha256;
    f.values = t.table;
    std::string why;
    if (!writeTableFile(out, f, &why)) {
        std::fprintf(stderr, "zel_train: cannot write %s: %s\n", out.c_str(), why.c_str());
        return 1;
    }
    std::printf("recipe: %s\nwritten: %s (nothing adopted)\n", f.recipe.c_str(), out.c_str());
    return 0;
}

} // namespace border
} // namespace train
