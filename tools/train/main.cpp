// zel_train: trains the RI528 match-prediction table on training fingers of
// the synthetic kit and prints the adoption measures of the rule-built and
// the trained tables on held-out evaluation fingers. Nothing is written to
// the tree; see README.md.
//
//   zel_train predict-fit   [options] [--eval-fingers E] [--out FILE]
//   zel_train predict-train [options] [--eval-fingers E] [--out FILE]
//   zel_train predict-fit|predict-train --verify FILE
//   zel_train [--seed S] [--train-first F] [--train-fingers N] [--subset K]
//             [--eval-fingers E]                         (step one, as predict-fit)
//   zel_train --verify --sha256 HEX [step-one options]
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "border.h"
#include "g3_table.h"
#include "metrics.h"
#include "quality.h"
#include "table_file.h"
#include "train.h"
#include "adopted.h"
#include "weightgen.h"

namespace
{

// Accepts only whole-string decimals in 0..1e6. errno catches range errors from strtod, and !(x >=
// 0) rejects negatives and NaN.
bool parseReal(const char *s, double &v)
{
    char *end = nullptr;
    errno = 0;
    const double x = std::strtod(s, &end);
    if (errno != 0 || end == s || *end != '\0' || !(x >= 0) || x > 1e6) {
        return false;
    }
    v = x;
    return true;
}

int usage()
{
    std::fprintf(
        stderr, "usage: zel_train predict-fit [--seed S] [--train-first F] [--train-fingers N] [--subset K]\n"
                "                 [--eval-fingers E] [--out FILE]\n"
                "       zel_train predict-train [--seed S] [--train-first F] [--train-fingers N]\n"
                "                 [--val-fingers V] [--subset K] [--epochs N] [--batch B] [--rate R]\n"
                "                 [--decay L] [--patience P] [--eval-fingers E] [--out FILE]\n"
                "       zel_train predict-fit|predict-train --verify FILE\n"
                "       zel_train [--seed S] [--train-first F] [--train-fingers N] [--subset K] "
                "[--eval-fingers E]\n"
                "       zel_train --verify --sha256 HEX [--seed S] [--train-first F] "
                "[--train-fingers N] [--subset K]\n");
    return 2;
}

// The error rates of one evaluation run: FNMR at FMR 0.001, the EER, and the genuine and impostor
// trial counts.
struct EndToEnd {
    accuracy::OperatingPoint at01;
    accuracy::Eer eer;
    size_t genuine = 0, impostor = 0;
};

// Genuine scores come from accuracy::generalised(r) and impostor scores from r.impostor_subset.
// The 0.001 target is the "0.1 %" in the printed text.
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
    // When no threshold reaches the target FMR, only the impostor trial count and the EER are
    // printed.
    if (e.at01.defined) {
        std::printf("  %-10s FNMR %.4f at FMR %.4f (t %" PRId64 "), EER %.4f (t* %" PRId64 ")\n", name,
                    e.at01.fnmr, e.at01.fmr, e.at01.threshold, e.eer.eer, e.eer.threshold);
    } else {
        std::printf("  %-10s FNMR at FMR 0.1 %% undefined (%zu impostor trials), EER %.4f\n", name,
                    e.impostor, e.eer.eer);
    }
}

// Options of both subcommands; each subcommand accepts its own subset.
struct Options {
    bool two = false; // predict-train
    // seed, first, fingers and subset are written into both r1 and r2, so either training path
    // sees them.
    train::Recipe r1;
    train::Recipe2 r2;
    uint64_t evalFingers = 100;
    std::string out, verifyFile;
    // Legacy step-one form: --verify --sha256 HEX.
    bool legacyVerify = false;
    std::string legacySha;
};

// from is the index of the first option. With subcommand set, --out and --verify FILE are
// accepted. Without it, --verify is a bare flag and --sha256 takes HEX. The step-two flags
// (--rate, --decay, --val-fingers, --epochs, --batch, --patience) pass only when o.two is already
// set. An out-of-range value, or a flag not allowed in this mode, fails the parse, and a repeated
// flag overwrites the earlier value.
bool parseOptions(const std::vector<std::string> &args, size_t from, bool subcommand, Options &o)
{
    for (size_t i = from; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--verify" && !subcommand) {
            o.legacyVerify = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            return false;
        }
        const char *val = args[++i].c_str();
        uint64_t v = 0;
        double d = 0;
        if (a == "--sha256" && !subcommand) {
            o.legacySha = val;
        } else if (a == "--out" && subcommand) {
            o.out = val;
        } else if (a == "--verify" && subcommand) {
            o.verifyFile = val;
        } else if ((a == "--rate" || a == "--decay") && o.two) {
            if (!parseReal(val, d)) {
                return false;
            }
            (a == "--rate" ? o.r2.rate : o.r2.decay) = d;
        } else if (!train::parseU64(val, v)) {
            return false;
        } else if (a == "--seed") {
            o.r1.seed = o.r2.seed = v;
        } else if (a == "--train-first" && v <= 1000000) {
            o.r1.first = o.r2.first = uint32_t(v);
        } else if (a == "--train-fingers" && v >= 2 && v <= 100000) {
            o.r1.fingers = o.r2.fingers = uint32_t(v);
        } else if (a == "--subset" && v >= 1 && v <= 1000) {
            o.r1.subset = o.r2.subset = uint32_t(v);
        } else if (a == "--eval-fingers" && v >= 2 && v <= 100) {
            o.evalFingers = v;
        } else if (a == "--val-fingers" && o.two && v >= 2 && v <= 100000) {
            o.r2.val_fingers = uint32_t(v);
        } else if (a == "--epochs" && o.two && v <= 10000) {
            o.r2.epochs = uint32_t(v);
        } else if (a == "--batch" && o.two && v >= 1 && v <= 100000) {
            o.r2.batch = uint32_t(v);
        } else if (a == "--patience" && o.two && v >= 1 && v <= 10000) {
            o.r2.patience = uint32_t(v);
        } else {
            return false;
        }
    }
    return true;
}

std::string hex(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

std::string fmt(const char *f, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Shortest decimal text that reads back as the same double.
std::string exact(double v)
{
    // 0.001 returns at 1 digit as "0.001", while 1/3 needs 16 or 17. 17 digits always round-trip
    // an IEEE double, so the fallback is rarely reached.
    for (int digits = 1; digits <= 17; ++digits) {
        char b[64];
        std::snprintf(b, sizeof b, "%.*g", digits, v);
        if (std::strtod(b, nullptr) == v) {
            return b;
        }
    }
    return fmt("%.17g", v);
}

// The predict-fit line carries only the four step-one flags. predict-train adds the step-two
// flags, with rate and decay at round-trip precision, so verifyFile's parse rebuilds the same
// recipe.
std::string recipeArgs(const Options &o)
{
    if (!o.two) {
        const train::Recipe &r = o.r1;
        return "predict-fit --seed " + hex(r.seed) + " --train-first " + std::to_string(r.first) +
               " --train-fingers " + std::to_string(r.fingers) + " --subset " + std::to_string(r.subset);
    }
    const train::Recipe2 &r = o.r2;
    return "predict-train --seed " + hex(r.seed) + " --train-first " + std::to_string(r.first) +
           " --train-fingers " + std::to_string(r.fingers) + " --val-fingers " +
           std::to_string(r.val_fingers) + " --subset " + std::to_string(r.subset) + " --epochs " +
           std::to_string(r.epochs) + " --batch " + std::to_string(r.batch) + " --rate " + exact(r.rate) +
           " --decay " + exact(r.decay) + " --patience " + std::to_string(r.patience);
}

// A trained table with what it came from.
struct Result {
    std::vector<int32_t> table;
    std::string sha256;
    train::Fit fit; // step one (the warm start's in step two)
};

// Runs the recipe; prints the training log. 0, or 1 on failure.
int runRecipe(const Options &o, Result &res)
{
    // The block counts are printed even when training fails. In step two, the training fingers run
    // from first to first+fingers-val_fingers-1 and the early-stop fingers are the rest. For
    // example, first 100, fingers 60, val 10 gives 100..149 and 150..159.
    if (!o.two) {
        train::Trained t;
        const int32_t rc = train::trainMatchPredict(o.r1, t);
        std::printf("training: %u genuine and %u impostor check blocks\n", t.genuine_blocks,
                    t.impostor_blocks);
        if (rc != 0) {
            std::fprintf(stderr, "zel_train: training failed (%d): %s\n", rc, t.shadow.c_str());
            return 1;
        }
        std::printf("fit: log-odds = %.6f mean - %.6f after %d Newton steps, training loss %.6f\n",
                    t.fit.alpha, t.fit.beta, t.fit.iterations, t.fit.loss);
        std::printf("shadow check: accepted\n");
        std::printf("recipe: %s\n", train::recipeLine(t).c_str());
        res.table = t.table;
        res.sha256 = t.sha256;
        res.fit = t.fit;
        return 0;
    }
    train::Trained2 t;
    const int32_t rc = train::trainMatchPredictFull(o.r2, t);
    std::printf("training fingers %u..%u: %u genuine and %u impostor check blocks\n", o.r2.first,
                o.r2.first + o.r2.fingers - o.r2.val_fingers - 1, t.train_genuine, t.train_impostor);
    std::printf("early-stop fingers %u..%u: %u genuine and %u impostor check blocks\n",
                o.r2.first + o.r2.fingers - o.r2.val_fingers, o.r2.first + o.r2.fingers - 1, t.val_genuine,
                t.val_impostor);
    if (rc != 0) {
        std::fprintf(stderr, "zel_train: training failed (%d): %s\n", rc, t.shadow.c_str());
        return 1;
    }
    std::printf("warm start: step-one fit a %d, b %d; early-stop log-loss %.6f\n", t.fit.a, t.fit.b,
                t.warm_val_loss);
    for (const train::Epoch &e : t.epochs) {
        if (e.accepted) {
            std::printf("  epoch %3u  training loss %.6f  early-stop log-loss %.6f\n", e.epoch, e.train_loss,
                        e.val_loss);
        } else {
            std::printf("  epoch %3u  training loss %.6f  refused by the shadow: stopped\n", e.epoch,
                        e.train_loss);
        }
    }
    std::printf("kept epoch %u (early-stop log-loss %.6f); shadow check: accepted; sha256 %s\n", t.best_epoch,
                t.best_val_loss, t.sha256.c_str());
    res.table = t.table;
    res.sha256 = t.sha256;
    res.fit = t.fit;
    return 0;
}

struct Measures {
    double loss = 0;
    EndToEnd e2e;
};

std::string measureText(const char *name, const Measures &m)
{
    std::string s = std::string(name) + " log-loss " + fmt("%.4f", m.loss);
    s += m.e2e.at01.defined ? ", FNMR@FMR0.1% " + fmt("%.4f", m.e2e.at01.fnmr) : ", FNMR@FMR0.1% undefined";
    s += ", EER " + fmt("%.4f", m.e2e.eer.eer);
    return s;
}

// Requires the match-prediction table name, the network "match-predict", and values that hash to
// the recorded digest. The recipe's first word must name the same subcommand the user ran, and the
// recipe may not carry --out or --verify. Its training fingers must start at 100 or above. The
// recipe is then rerun, and 0 is returned only if the digests match.
int verifyFile(const Options &o)
{
    train::TableFile f;
    std::string why;
    if (!train::readTableFile(o.verifyFile, f, &why)) {
        std::fprintf(stderr, "zel_train: %s: %s\n", o.verifyFile.c_str(), why.c_str());
        return 1;
    }
    if (f.table != "WGT_IMAGE_MATCH_PREDICT" || f.network != "match-predict" ||
        wgen::tableDigest(f.values) != f.sha256) {
        std::fprintf(stderr, "zel_train: %s is not an intact match-prediction table file\n",
                     o.verifyFile.c_str());
        return 1;
    }
    const std::vector<std::string> args = train::splitRecipe(f.recipe);
    Options r;
    // two must be set before parseOptions, because the step-two flags are accepted only when it
    // is.
    r.two = !args.empty() && args[0] == "predict-train";
    if (args.empty() || args[0] != (o.two ? "predict-train" : "predict-fit") ||
        !parseOptions(args, 1, true, r) || !r.out.empty() || !r.verifyFile.empty()) {
        std::fprintf(stderr, "zel_train: the file's recipe is not a %s recipe\n",
                     o.two ? "predict-train" : "predict-fit");
        return 1;
    }
    if ((r.two ? r.r2.first : r.r1.first) < 100) {
        std::fprintf(stderr, "zel_train: the file's training fingers overlap the evaluation fingers 0..99\n");
        return 1;
    }
    Result res;
    if (runRecipe(r, res) != 0) {
        return 1;
    }
    const bool same = res.sha256 == f.sha256;
    std::printf("verify: %s\n", same ? "the table reproduces" : "SHA-256 differs");
    return same ? 0 : 1;
}

int subcommand(const std::vector<std::string> &args)
{
    Options o;
    o.two = args[1] == "predict-train";
    if (!parseOptions(args, 2, true, o)) {
        return usage();
    }
    if (!o.verifyFile.empty()) {
        // --verify FILE must stand alone: a size of 4 means program, subcommand, --verify and
        // FILE, with no other options.
        return o.out.empty() && args.size() == 4 ? verifyFile(o) : usage();
    }
    const uint32_t first = o.two ? o.r2.first : o.r1.first;
    if (first < 100) {
        std::fprintf(stderr, "zel_train: training fingers must not overlap the evaluation fingers 0..99\n");
        return 2;
    }
    Result res;
    if (runRecipe(o, res) != 0) {
        return 1;
    }
    // Held-out evaluation: RI528 fingers 0 .. E-1 with the report's seeded
    // subset of impostor fingers per probe. Each table scores its own run;
    // the log-loss of every table is taken on the rule-built run's blocks.
    const accuracy::Config defaults;
    struct Row {
        const char *name;
        const int32_t *table;
        train::Collection c;
        Measures m;
    };
    // The step-one row is rebuilt from the fit's a and b, so for predict-train it shows the warm
    // start.
    std::vector<int32_t> fitTable = wgen::matchPredictValues(5, res.fit.a, res.fit.b);
    std::vector<Row> rows;
    rows.push_back(Row{"rule-built", wgen::ruleBuiltValues("WGT_IMAGE_MATCH_PREDICT").data(), {}, {}});
    rows.push_back(Row{"step-one", fitTable.data(), {}, {}});
    if (o.two) {
        rows.push_back(Row{"trained", res.table.data(), {}, {}});
    }
    // Every row collects its own run with the same fingers, subset and subset seed from
    // accuracy::Config defaults, so the rows differ only in their table.
    for (Row &row : rows) {
        if (train::collect(0, uint32_t(o.evalFingers), defaults.subset, defaults.subset_seed, row.table,
                           row.c) != 0) {
            std::fprintf(stderr, "zel_train: evaluation run failed\n");
            return 1;
        }
        row.m.e2e = endToEnd(row.c.result);
    }
    // The genuine count is taken from the rule-built run's blocks, which every log-loss also uses;
    // the impostor count is the rest of those blocks.
    size_t gen = 0;
    for (const train::Block &b : rows[0].c.blocks) {
        gen += b.genuine ? 1 : 0;
    }
    for (Row &row : rows) {
        row.m.loss = train::logLoss(rows[0].c.blocks, row.table);
    }
    std::printf("evaluation: RI528 fingers 0..%u, %zu genuine and %zu impostor check blocks\n",
                unsigned(o.evalFingers - 1), gen, rows[0].c.blocks.size() - gen);
    std::printf("log-loss (check blocks, fixed-point engine):\n");
    for (const Row &row : rows) {
        std::printf("  %-10s %.6f\n", row.name, row.m.loss);
    }
    std::printf("end to end, prediction on (%zu genuine, %zu impostor trials):\n", rows[0].m.e2e.genuine,
                rows[0].m.e2e.impostor);
    for (const Row &row : rows) {
        printEndToEnd(row.name, row.m.e2e);
    }
    // The last row is the trained table for predict-train and the step-one table for predict-fit.
    // beats needs strictly lower log-loss and strictly lower FNMR, with both FNMRs defined.
    const Row &mine = rows.back();
    const Row &rule = rows[0];
    const bool beats = mine.m.loss < rule.m.loss && mine.m.e2e.at01.defined && rule.m.e2e.at01.defined &&
                       mine.m.e2e.at01.fnmr < rule.m.e2e.at01.fnmr;
    std::string measure = "held-out RI528 fingers 0-" + std::to_string(o.evalFingers - 1) +
                          ", fixed-point engine, prediction on: ";
    // The rows are walked backwards, so the candidate table comes first and the rule-built one
    // last, joined by "; ".
    for (size_t i = rows.size(); i-- > 0;) {
        measure += measureText(rows[i].name, rows[i].m) + (i > 0 ? "; " : "");
    }
    measure +=
        beats ? "; beats the rule-built table on log-loss and FNMR" : "; does not beat the rule-built table";
    std::printf("measure: %s\n", measure.c_str());
    if (!o.out.empty()) {
        train::TableFile f;
        f.table = "WGT_IMAGE_MATCH_PREDICT";
        f.trainer = train::kTrainerVersion;
        f.network = "match-predict";
        f.seed = o.two ? o.r2.seed : o.r1.seed;
        f.first_finger = first;
        // last_finger covers the early-stop fingers too: it is first + fingers - 1, inclusive.
        f.last_finger = first + (o.two ? o.r2.fingers : o.r1.fingers) - 1;
        f.recipe = recipeArgs(o);
        f.measure = measure;
        f.sha256 = res.sha256;
        f.values = res.table;
        std::string why;
        if (!train::writeTableFile(o.out, f, &why)) {
            std::fprintf(stderr, "zel_train: %s\n", why.c_str());
            return 1;
        }
        std::printf("written: %s\n", o.out.c_str());
    }
    std::printf("nothing adopted: the committed table and manifest are unchanged\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // argv + 2 skips the program name and "quality-train", so cliMain sees only the options.
    if (argc > 1 && std::strcmp(argv[1], "quality-train") == 0) {
        return train::quality::cliMain(argc - 2, argv + 2);
    }
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() >= 2 && args[1] == "border-train") {
        // argv + 1 makes "border-train" the argv[0] of borderMain, which skips it.
        return train::border::borderMain(argc - 1, argv + 1);
    }
    if (args.size() >= 2 && (args[1] == "predict-fit" || args[1] == "predict-train")) {
        return subcommand(args);
    }
    // The first form: step one, no file.
    Options o;
    // --verify and --sha256 must appear together. --out is rejected in this non-subcommand parse,
    // so the predict-fit rerun below never writes a file.
    if (!parseOptions(args, 1, false, o) || (o.legacyVerify && o.legacySha.empty()) ||
        (!o.legacyVerify && !o.legacySha.empty())) {
        return usage();
    }
    if (o.r1.first < 100) {
        std::fprintf(stderr, "zel_train: training fingers must not overlap the evaluation fingers 0..99\n");
        return 2;
    }
    // This verify form reruns step one and compares the result with the given hex, without any
    // held-out evaluation.
    if (o.legacyVerify) {
        Result res;
        if (runRecipe(o, res) != 0) {
            return 1;
        }
        const bool same = res.sha256 == o.legacySha;
        std::printf("verify: %s\n", same ? "the table reproduces" : "SHA-256 differs");
        return same ? 0 : 1;
    }
    std::vector<std::string> sub = args;
    // Inserting "predict-fit" runs the same options through the subcommand path, which adds the
    // evaluation.
    sub.insert(sub.begin() + 1, "predict-fit");
    return subcommand(sub);
}
