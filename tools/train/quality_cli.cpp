// zel_train quality-train: trains the VO520 block-quality 16 table on kit
// training fingers, prints the adoption measures of the trained and the
// rule-built table on the held-out fingers and writes the trained-table file
// (--out); --verify re-runs a file's recipe and checks its SHA-256.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "g3_table.h"
#include "quality.h"
#include "table_file.h"
#include "adopted.h"
#include "weightgen.h"

namespace train
{
namespace quality
{
namespace
{

// The options here match what parse accepts and what Recipe::arguments writes.
constexpr const char *kUsage =
    "usage: zel_train quality-train [--seed S] [--train-first F] [--train-fingers N]\n"
    "           [--params standard|wide|mixed|quarter] [--init rule|seeded] [--epochs E] [--patience P]\n"
    "           [--batch B] [--rate R] [--balance] [--eval-fingers K] [--end-to-end] [--out FILE]\n"
    "       zel_train quality-train --verify FILE\n";

int usage()
{
    std::fputs(kUsage, stderr);
    // Exit code 2 marks bad usage. cliMain also uses 2 for unusable table files and for
    // overlapping finger ranges.
    return 2;
}

struct Options {
    Recipe recipe;
    // Defaults to fingers 0..99, the range that training always excludes.
    uint32_t evalFingers = 100;
    bool endToEnd = false;
    std::string out, verify;
};

// Recipe options only when `recipeOnly` (a file's recipe line).
bool parse(const std::vector<std::string> &args, Options &o, bool recipeOnly)
{
    // The two value-less flags are handled first. Every other option consumes the next argument as
    // its value.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--balance") {
            o.recipe.balance = true;
            continue;
        }
        // In recipe-only mode, --end-to-end falls through: it takes the next argument as a value,
        // matches nothing and fails the parse.
        if (a == "--end-to-end" && !recipeOnly) {
            o.endToEnd = true;
            continue;
        }
        // An option with no value left fails the whole parse.
        if (i + 1 >= args.size()) {
            return false;
        }
        const std::string &val = args[++i];
        uint64_t v = 0;
        // The number is parsed for every value, but only the numeric options read it.
        const bool num = parseU64(val.c_str(), v);
        // An unknown params or init value matches no branch and reaches the final rejection.
        if (a == "--params" && (val == "standard" || val == "wide" || val == "mixed" || val == "quarter")) {
            o.recipe.params = val == "wide"      ? Params::Wide
                              : val == "mixed"   ? Params::Mixed
                              : val == "quarter" ? Params::Quarter
                                                 : Params::Standard;
        } else if (a == "--init" && (val == "rule" || val == "seeded")) {
            o.recipe.warm = val == "rule";
        } else if (a == "--rate") {
            char *end = nullptr;
            const double r = std::strtod(val.c_str(), &end);
            // The text must parse completely and lie strictly between 0 and 1: "1e-3" passes,
            // while "1" and "0.5x" fail.
            if (end == val.c_str() || *end != '\0' || !(r > 0 && r < 1)) {
                return false;
            }
            o.recipe.rate = r;
        } else if (a == "--seed" && num) {
            o.recipe.seed = v;
        } else if (a == "--train-first" && num && v <= 1000000) {
            o.recipe.first = uint32_t(v);
        } else if (a == "--train-fingers" && num && v >= 2 && v <= 100000) {
            o.recipe.fingers = uint32_t(v);
        } else if (a == "--epochs" && num && v <= 10000) {
            o.recipe.epochs = uint32_t(v);
        } else if (a == "--patience" && num && v >= 1 && v <= 10000) {
            o.recipe.patience = uint32_t(v);
        } else if (a == "--batch" && num && v >= 1 && v <= 100000) {
            o.recipe.batch = uint32_t(v);
        } else if (a == "--eval-fingers" && !recipeOnly && num && v >= 2 && v <= 100) {
            o.evalFingers = uint32_t(v);
        } else if (a == "--out" && !recipeOnly) {
            o.out = val;
        } else if (a == "--verify" && !recipeOnly) {
            o.verify = val;
        } else {
            // Unknown options, out-of-range numbers and CLI-only options inside a file's recipe
            // all end here.
            return false;
        }
    }
    return true;
}

void printConfusion(const char *name, const Measure &m)
{
    // The block count includes engine errors, which are missing from the matrix rows.
    std::printf("  %-10s accuracy %.4f (balanced %.4f, %llu blocks%s)\n", name, m.accuracy(), m.balanced(),
                static_cast<unsigned long long>(m.total), m.errors ? ", engine errors" : "");
    std::printf("             label \\ class      0        1        2\n");
    for (int r = 0; r < kClasses; ++r) {
        std::printf("             %d            %8llu %8llu %8llu\n", r,
                    static_cast<unsigned long long>(m.confusion[size_t(r)][0]),
                    static_cast<unsigned long long>(m.confusion[size_t(r)][1]),
                    static_cast<unsigned long long>(m.confusion[size_t(r)][2]));
    }
}

int runTraining(const Recipe &r, Trained &t)
{
    std::printf("recipe: quality-train %s\n", r.arguments().c_str());
    std::fflush(stdout);
    if (train(r, t) != 0) {
        std::fprintf(stderr, "zel_train: training failed: %s\n", t.failure.c_str());
        return 1;
    }
    // The validation range comes from validationFingers. For example, first 1000 with 1000 fingers
    // shows 1900..1999.
    std::printf("training: %zu blocks (classes %zu / %zu / %zu), validation %zu blocks (fingers %u..%u)\n",
                t.train_blocks, t.train_counts[0], t.train_counts[1], t.train_counts[2], t.val_blocks,
                r.first + r.fingers - validationFingers(r), r.first + r.fingers - 1);
    std::printf("start (%s): validation accuracy %.4f, training loss %.6f\n",
                r.warm ? "rule-built table" : "seeded initialisation", t.val_start, t.loss_before);
    for (size_t e = 0; e < t.epochs.size(); ++e) {
        const Epoch &ep = t.epochs[e];
        std::printf("epoch %zu: loss %.6f, validation accuracy %.4f%s\n", e + 1, ep.loss, ep.val_accuracy,
                    ep.accepted ? "" : " (refused by the shadow check)");
    }
    std::printf("chosen: epoch %u, training loss %.6f, sha256 %s\n", t.best_epoch, t.loss_after,
                t.sha256.c_str());
    // train returns 0 only with a table that passed the shadow check, either the starting table or
    // an accepted epoch.
    std::printf("shadow check: accepted\n");
    return 0;
}

} // namespace

int cliMain(int argc, char **argv)
{
    Options o;
    if (!parse(std::vector<std::string>(argv, argv + argc), o, false)) {
        return usage();
    }
    if (!o.verify.empty()) {
        // --verify must stand alone: argc 2 means exactly "--verify FILE".
        if (argc != 2) {
            return usage();
        }
        TableFile f;
        std::string why;
        if (!readTableFile(o.verify, f, &why)) {
            std::fprintf(stderr, "zel_train: %s: %s\n", o.verify.c_str(), why.c_str());
            return 2;
        }
        // The file's own digest is checked before the much slower retraining.
        if (wgen::tableDigest(f.values) != f.sha256) {
            std::fprintf(stderr, "zel_train: %s: the values do not hash to the recorded sha256\n",
                         o.verify.c_str());
            return 2;
        }
        // The recipe is the zel_train command line: the sub-command, then its options.
        std::vector<std::string> args = splitRecipe(f.recipe);
        Options fromFile;
        // The table and network names must match, and the recipe must start with quality-train and
        // parse with recipe options only.
        if (f.table != kTableName || f.network != kNetworkName || args.empty() ||
            args[0] != "quality-train" ||
            !parse(std::vector<std::string>(args.begin() + 1, args.end()), fromFile, true)) {
            std::fprintf(stderr, "zel_train: %s is not a block-quality 16 table of this trainer\n",
                         o.verify.c_str());
            return 2;
        }
        Trained t;
        // The recipe read from the file gets the same overlap check as one given on the command
        // line.
        if (fromFile.recipe.first < 100) {
            std::fprintf(stderr,
                         "zel_train: training fingers must not overlap the evaluation fingers 0..99\n");
            return 2;
        }
        if (runTraining(fromFile.recipe, t) != 0) {
            return 1;
        }
        // Both the digest and every value must match for the table to count as reproduced.
        const bool same = t.sha256 == f.sha256 && t.table == f.values;
        std::printf("verify: %s\n", same ? "the table reproduces" : "SHA-256 differs");
        return same ? 0 : 1;
    }
    const Recipe &r = o.recipe;
    // The evaluation fingers 0 .. 99 are never trained on.
    if (r.first < 100) {
        // Rejected before training starts, with the same message train would give.
        std::fprintf(stderr, "zel_train: training fingers must not overlap the evaluation fingers 0..99\n");
        return 2;
    }
    Trained t;
    if (runTraining(r, t) != 0) {
        return 1;
    }

    // Held-out measure: VO520 fingers 0 .. K-1, all 24 impressions, through
    // the fixed-point engine; the standard impressions decide, the wide ones
    // show whether the table tells the classes apart.
    const BlockSet standard = collect(0, o.evalFingers, Params::Standard);
    // The same fingers are rendered twice: once with standard and once with wide impression
    // parameters.
    const BlockSet wide = collect(0, o.evalFingers, Params::Wide);
    // The rule-built table is the baseline in every comparison.
    const int32_t *rule = wgen::ruleBuiltValues("VGG_WEIGHT_BLOCK_QTY_RI528").data();
    const Measure rs = measure(standard, rule), ts = measure(standard, t.table.data());
    const Measure rw = measure(wide, rule), tw = measure(wide, t.table.data());
    std::printf("evaluation: VO520 fingers 0..%u x 24 impressions, fixed-point engine\n", o.evalFingers - 1);
    std::printf("standard impressions (the adoption measure):\n");
    printConfusion("rule-built", rs);
    printConfusion("trained", ts);
    std::printf("wide impressions (contact 1.0, dryness 0.6, wetness 0.5):\n");
    printConfusion("rule-built", rw);
    printConfusion("trained", tw);
    // snprintf truncates at 512 bytes. The buffer is reused below for the end-to-end suffix.
    char measureLine[512];
    std::snprintf(
        measureLine, sizeof measureLine,
        "class accuracy on held-out VO520 fingers 0-%u (24 impressions, fixed-point engine): standard "
        "%.4f trained vs %.4f rule-built; wide %.4f vs %.4f (balanced %.4f vs %.4f)",
        o.evalFingers - 1, ts.accuracy(), rs.accuracy(), tw.accuracy(), rw.accuracy(), tw.balanced(),
        rw.balanced());
    std::string line = measureLine;
    if (o.endToEnd) {
        // The harness runs twice, first with the rule-built table and then with the trained one.
        // The trial counts printed come from the first run.
        const EndToEnd er = endToEnd(rule, o.evalFingers);
        const EndToEnd et = endToEnd(t.table.data(), o.evalFingers);
        std::printf("end to end, VO520 fingers 0..%u (%zu genuine, %zu impostor trials, seeded subset):\n",
                    o.evalFingers - 1, er.genuine, er.impostor);
        std::printf("  rule-built EER %.4f, FNMR at FMR 0.1 %% %.4f\n", er.eer, er.fnmr_at_01);
        std::printf("  trained    EER %.4f, FNMR at FMR 0.1 %% %.4f\n", et.eer, et.fnmr_at_01);
        std::snprintf(measureLine, sizeof measureLine, "; VO520 EER %.4f trained vs %.4f rule-built", et.eer,
                      er.eer);
        line += measureLine;
    }
    std::printf("measure: %s\n", line.c_str());
    if (!o.out.empty()) {
        TableFile f;
        f.table = kTableName;
        f.trainer = "trainer v2";
        f.network = kNetworkName;
        f.seed = r.seed;
        f.first_finger = r.first;
        f.last_finger = r.first + r.fingers - 1;
        // The recipe is prefixed with the sub-command, because --verify expects args[0] to be
        // quality-train.
        f.recipe = std::string("quality-train ") + r.arguments();
        f.measure = line;
        f.sha256 = t.sha256;
        f.values = t.table;
        std::string why;
        if (!writeTableFile(o.out, f, &why)) {
            std::fprintf(stderr, "zel_train: %s\n", why.c_str());
            return 1;
        }
        std::printf("wrote %s\n", o.out.c_str());
    }
    // Printed on every successful path. Only the --out file, when given, is written.
    std::printf("nothing adopted: the committed table and manifest are unchanged\n");
    return 0;
}

} // namespace quality
} // namespace train
