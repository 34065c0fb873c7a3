/*
 * Trains the 7-to-3 border network starting from the rule-built table, then keeps the epoch table
 * with the lowest RMS on a held-out split. trainBorder renders fit and split captures from
 * disjoint finger ranges, turns each fit capture into two samples, and passes them to
 * trainOnSamples. Each epoch runs shuffled mini-batch Adam steps on the float net and exports an
 * integer table. That table must pass shadowRange before measure runs it on the split. recipeArgs
 * writes the flags that parseRecipe reads back, so a written table file can be retrained.
 */
#include "border.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "g3_table.h"
#include "nn.h"
#include "adopted.h"
#include "weightgen.h"

namespace train
{
namespace border
{
namespace
{

// Number of net outputs per sample: kLinesOut lines of kWidth values each.
constexpr int kOutValues = kLinesOut * kWidth;

// The samples as float net inputs (7 x kPlaneA, x / 256 at columns 2 ..
// 121) and targets (3 x 120, grey / 256).
void toNet(const Sample &s, std::vector<nn::Real> &in, std::vector<nn::Real> &target)
{
    // assign zeroes the whole input on every call, so columns outside 2..kWidth+1 stay zero even
    // though the buffer is reused across samples.
    in.assign(size_t(kLinesIn) * kPlaneA, 0.0);
    target.resize(kOutValues);
    for (int i = 0; i < kLinesIn; ++i) {
        for (int x = 0; x < kWidth; ++x) {
            in[size_t(i) * kPlaneA + 2 + size_t(x)] = s.line[i][x] / 256.0;
        }
    }
    for (int j = 0; j < kLinesOut; ++j) {
        for (int x = 0; x < kWidth; ++x) {
            // The targets are the kLinesOut lines that follow the kLinesIn input lines in the same
            // Sample.
            target[size_t(j) * kWidth + size_t(x)] = s.line[kLinesIn + j][x] / 256.0;
        }
    }
}

// Tries 6 to 17 significant digits and stops at the first text that strtod reads back as exactly
// v; 0.001 comes out as "0.001". If no width round-trips, buf keeps the 17-digit text.
std::string fmtRate(double v)
{
    char buf[40];
    for (int p = 6; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, v);
        if (std::strtod(buf, nullptr) == v) {
            break;
        }
    }
    return buf;
}

} // namespace

// The seed is printed in hex and the rate at round-trip precision. The line starts with
// "border-train", the word verify requires.
std::string recipeArgs(const Recipe &r)
{
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "border-train --seed 0x%llx --train-first %u --train-fingers %u --holdout %u --impressions %u "
                  "--epochs %u --patience %u --batch %u --rate %s",
                  static_cast<unsigned long long>(r.seed), r.first, r.fingers, r.holdout, r.impressions, r.epochs,
                  r.patience, r.batch, fmtRate(r.rate).c_str());
    return buf;
}

int32_t trainOnSamples(const Recipe &r, const std::vector<Sample> &train, const std::vector<Bordered> &split,
                       Trained &out, const EpochReport &onEpoch)
{
    out = Trained{};
    out.recipe = r;
    nn::Net net = nn::border_7to3(kPlaneA);
    const std::vector<int32_t> &rule = wgen::ruleBuiltValues(kTableName);
    if (train.empty() || r.batch == 0 || net.param_count() != kTableLen || !net.import_table(rule)) {
        out.shadow = "no training samples, or the float net does not take the engine table";
        return -1;
    }
    // A small fixed slice of the training captures joins the shadow's inputs.
    const std::vector<Sample> probe(train.begin(), train.begin() + ptrdiff_t(std::min<size_t>(train.size(), 64)));
    out.table = rule;
    out.split_rule = measure(split, rule.data());
    double best = out.split_rule.rms;
    uint32_t stale = 0;
    // The shuffle order comes from the recipe seed, so the same recipe sees the same batches.
    nn::Rng rng(r.seed);
    nn::Adam adam(net.param_count(), r.rate);
    nn::Tape tape;
    std::vector<nn::Real> grad(net.param_count()), d(kOutValues), in, target;
    bool firstBatch = true;
    for (uint32_t epoch = 1; epoch <= r.epochs && stale < r.patience; ++epoch) {
        const std::vector<size_t> order = nn::shuffled(train.size(), rng);
        EpochLog log;
        double epochLoss = 0;
        size_t batches = 0;
        for (size_t at = 0; at < order.size(); at += r.batch) {
            const size_t end = std::min(order.size(), at + r.batch);
            // Gradients are summed over a batch, then divided by its size n. With 100 samples and
            // batch 32 the batches hold 32, 32, 32 and 4 samples.
            std::fill(grad.begin(), grad.end(), 0.0);
            double loss = 0;
            for (size_t k = at; k < end; ++k) {
                toNet(train[order[k]], in, target);
                const std::vector<nn::Real> &y = net.forward(in.data(), tape);
                loss += nn::mse(y.data(), target.data(), kOutValues, d.data());
                net.backward(tape, d.data(), grad);
            }
            const double n = double(end - at);
            for (nn::Real &g : grad) {
                g /= n;
            }
            adam.step(net.params(), grad);
            // Values were scaled by 1/256, so multiplying by 65536 (256 squared) gives the loss in
            // grey squared.
            loss = loss / n * 65536.0; // grey^2
            if (firstBatch) {
                out.first_batch_loss = loss;
                firstBatch = false;
            }
            out.last_batch_loss = loss;
            epochLoss += loss;
            ++batches;
        }
        // batches is at least 1 here, because train was checked to be non-empty.
        log.train_mse = epochLoss / double(batches);
        std::vector<int32_t> table;
        std::string why;
        // An export failure ends the whole run, whereas a shadow refusal only counts the epoch as
        // stale.
        if (!net.export_table(table, &why)) {
            out.shadow = "epoch table not exportable: " + why;
            return -1;
        }
        // Nothing runs the table in the engine before the shadow accepted it.
        why = shadowRange(table, probe);
        if (!why.empty()) {
            log.split.rc = -1;
            out.epochs.push_back(log);
            if (onEpoch) {
                onEpoch(epoch, log, out.split_rule);
            }
            // A refused epoch counts toward patience just like an epoch that fails to improve.
            ++stale;
            continue;
        }
        log.split = measure(split, table.data());
        out.epochs.push_back(log);
        if (onEpoch) {
            onEpoch(epoch, log, out.split_rule);
        }
        // The comparison is strict, so on a tie the earlier table, or the rule-built one, is kept.
        if (log.split.rc == 0 && log.split.rms < best) {
            best = log.split.rms;
            out.best_epoch = epoch;
            out.table = table;
            stale = 0;
        } else {
            ++stale;
        }
    }
    out.shadow = shadowRange(out.table, probe);
    out.sha256 = wgen::tableDigest(out.table);
    return out.shadow.empty() ? 0 : -1;
}

// The last holdout fingers form the split, and the fingers before them are fitted. For example,
// first 100, fingers 50, holdout 10 gives fit fingers 100..139 and split fingers 140..149. Capture
// i yields samples 2i and 2i+1.
int32_t trainBorder(const Recipe &r, Trained &out, const EpochReport &onEpoch)
{
    if (r.first < 100 || r.holdout == 0 || r.holdout >= r.fingers || r.impressions == 0) {
        out = Trained{};
        out.shadow = "training fingers must be 100 or above, with a non-empty split on each side";
        return -1;
    }
    const uint32_t fit = r.fingers - r.holdout;
    const std::vector<Bordered> fitCaptures = renderCaptures(r.first, fit, r.impressions);
    const std::vector<Bordered> split = renderCaptures(r.first + fit, r.holdout, r.impressions);
    std::vector<Sample> samples(fitCaptures.size() * 2);
    for (size_t i = 0; i < fitCaptures.size(); ++i) {
        const std::array<Sample, 2> two = samplesOf(fitCaptures[i]);
        samples[2 * i] = two[0];
        samples[2 * i + 1] = two[1];
    }
    return trainOnSamples(r, samples, split, out, onEpoch);
}

} // namespace border
} // namespace train
