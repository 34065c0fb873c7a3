/*
 * Builds labelled 16 x 16 blocks from synthetic VO520 captures, trains the block-quality network
 * on them and scores tables through the fixed-point engine. collect renders each finger's
 * impressions, and addCapture samples every capture with the engine's own sampler and tags each
 * block with its label and finger. train splits a BlockSet by finger into training and validation,
 * runs Adam on the float network, then exports and shadow-checks a table after each epoch and
 * keeps the best one. measure, stageScore and endToEnd judge a finished table. endToEnd
 * temporarily swaps the process-wide session extractor for a wrapper and puts it back after the
 * harness run.
 */
#include "quality.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "dl_api.h"
#include "g3_lib.h"
#include "g3_session.h"
#include "g3_table.h"
#include "harness.h"
#include "metrics.h"
#include "ml_model.h"
#include "nn.h"
#include "adopted.h"
#include "weightgen.h"

namespace train
{
namespace quality
{

Sampled sampleBlocks(const synth::Image &img)
{
    // Stays empty when the capture is too small or the sampler's count disagrees, so that capture
    // adds no blocks.
    Sampled s;
    // A side below kSide would make W >> 4 or H >> 4 zero, which is an empty grid.
    if (img.w < kSide || img.h < kSide) {
        return s;
    }
    // The grid of the extraction's block-quality stage.
    const ml_block_grid g{img.px.data(), img.w, img.h, img.w >> 4, img.h >> 4, kSide};
    // One block per grid cell. For example, a 256 x 360 capture gives 16 x 22 = 352 blocks.
    const int32_t n = g.NX * g.NY;
    std::vector<int32_t> blocks(size_t(n) * kPixels);
    std::vector<uint16_t> offsets(static_cast<size_t>(n));
    // Any count other than n is treated as failure, because the parallel arrays below assume
    // exactly n blocks.
    if (ml_vgg_sample_blocks(&g, blocks.data(), offsets.data()) != n) {
        return s;
    }
    s.at.resize(size_t(n));
    s.px.resize(blocks.size());
    for (int32_t i = 0; i < n; ++i) {
        // Each offset is a row-major pixel index and is split into a corner. For example, with w =
        // 256, offset 4112 gives x 16 and y 16.
        s.at[size_t(i)] = {offsets[size_t(i)] % img.w, offsets[size_t(i)] / img.w};
    }
    // The conversion to uint8_t keeps the low 8 bits, so pixel values 0..255 pass through
    // unchanged.
    std::transform(blocks.begin(), blocks.end(), s.px.begin(), [](int32_t v) { return uint8_t(v); });
    return s;
}

int classOfLabel(int kitLabel)
{
    // Out-of-range labels clamp to the nearest class: -1 gives 0 and 5 gives 2.
    return std::min(std::max(kitLabel, 0), kClasses - 1);
}

void BlockSet::add(const uint8_t *block, int c, uint32_t f)
{
    // Block i is px[i*kPixels ..], cls[i] and finger[i]. add appends to all three arrays so they
    // stay aligned.
    px.insert(px.end(), block, block + kPixels);
    cls.push_back(uint8_t(c));
    finger.push_back(f);
}

std::array<size_t, kClasses> BlockSet::counts() const
{
    std::array<size_t, kClasses> n{};
    for (uint8_t c : cls) {
        // Every stored class must be below kClasses, because it indexes n directly.
        ++n[c];
    }
    return n;
}

void addCapture(const synth::Capture &cap, uint32_t finger, BlockSet &out)
{
    const Sampled s = sampleBlocks(cap.img);
    for (size_t i = 0; i < s.at.size(); ++i) {
        // Each block is labelled by the kit's majority label under its kSide square. Every block
        // of the capture gets the same finger, which is what train splits on.
        out.add(s.px.data() + i * kPixels, classOfLabel(cap.block_label(s.at[i].x, s.at[i].y, kSide)),
                finger);
    }
}

synth::ImpressionParams impressionParams(Params which, uint32_t impression)
{
    // Wide impressions change only contact, dryness and wetness, and keep everything else from the
    // standard VO520 parameters.
    synth::ImpressionParams p = synth::standard_params(synth::Sensor::VO520);
    // Mixed makes impressions 1, 3, 5 ... wide. Quarter makes 3, 7, 11 ... wide.
    if (which == Params::Wide || (which == Params::Mixed && impression % 2 == 1) ||
        (which == Params::Quarter && impression % 4 == 3)) {
        p.contact = 1.0;
        p.dryness = 0.6;
        p.wetness = 0.5;
    }
    return p;
}

const char *paramsName(Params p)
{
    switch (p) {
    case Params::Wide:
        return "wide";
    case Params::Mixed:
        return "mixed";
    case Params::Quarter:
        return "quarter";
    default:
        return "standard";
    }
}

BlockSet collect(uint32_t first, uint32_t count, Params params, uint32_t impressions)
{
    BlockSet out;
    // Fingers first .. first+count-1 of the standard set, each with `impressions` impressions.
    const synth::StandardSet set = synth::standard_set(synth::Sensor::VO520, first, count, impressions);
    for (const synth::Finger &f : set.fingers) {
        const synth::Master m = synth::make_master(f.master_seed);
        for (const synth::Impression &imp : f.impressions) {
            // Each impression renders from its finger's master, with its own seed and with
            // parameters chosen by its index.
            addCapture(
                synth::make_capture(m, synth::Sensor::VO520, imp.seed, impressionParams(params, imp.index)),
                f.finger, out);
        }
    }
    return out;
}

int32_t engineClass(const uint8_t *block, const int32_t *table)
{
    int32_t b[kPixels];
    // The engine reads int32 pixels, so the kPixels bytes are widened into a stack copy.
    std::copy(block, block + kPixels, b);
    return ml_vgg_inference_qty_16(b, kSide, kSide, table);
}

double Measure::recall(int k) const
{
    uint64_t n = 0;
    for (uint64_t v : confusion[size_t(k)]) {
        n += v;
    }
    // Recall is the diagonal cell over the row total. For example, row {2, 1, 7} for class 2 gives
    // 0.7. An empty row gives 0.
    return n ? double(confusion[size_t(k)][size_t(k)]) / double(n) : 0.0;
}

double Measure::balanced() const
{
    double s = 0;
    int present = 0;
    for (int k = 0; k < kClasses; ++k) {
        uint64_t n = 0;
        for (uint64_t v : confusion[size_t(k)]) {
            n += v;
        }
        // Classes with no labelled block are left out of the mean. Recalls 0.9 and 0.5 with class
        // 1 absent average to 0.7, not 0.467.
        if (n > 0) {
            s += recall(k);
            ++present;
        }
    }
    return present ? s / present : 0.0;
}

Measure measure(const BlockSet &set, const int32_t *table)
{
    Measure m;
    for (size_t i = 0; i < set.size(); ++i) {
        const int32_t c = engineClass(set.block(i), table);
        ++m.total;
        // An out-of-range result counts in total, so accuracy treats it as wrong, but it stays out
        // of the confusion matrix and so out of recall.
        if (c < 0 || c >= kClasses) {
            ++m.errors;
            continue;
        }
        ++m.confusion[set.cls[i]][size_t(c)];
        m.correct += c == set.cls[i] ? 1 : 0;
    }
    return m;
}

int32_t stageScore(const synth::Image &img, const int32_t *table)
{
    return MLfinger_detect_three_type_16(img.px.data(), img.w, img.h, img.w >> 4, img.h >> 4, table, nullptr);
}

// ---- Training ------------------------------------------------------------------

namespace
{

// std::to_chars without a precision gives the shortest text that parses back to v, so arguments()
// records the rate exactly. For example, 0.001 prints as "0.001".
std::string shortest(double v)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::vector<nn::Real> inputOf(const uint8_t *block)
{
    std::vector<nn::Real> x(kPixels);
    for (int i = 0; i < kPixels; ++i) {
        // Maps bytes into [0, 255/256] for the float network.
        x[size_t(i)] = nn::Real(block[i]) / 256.0;
    }
    return x;
}

double accuracyOn(const BlockSet &set, const std::vector<size_t> &which, const int32_t *table)
{
    if (which.empty()) {
        return 0;
    }
    size_t ok = 0;
    for (size_t i : which) {
        // A negative engine result never equals a class, so an engine error counts as a miss.
        ok += engineClass(set.block(i), table) == set.cls[i] ? 1 : 0;
    }
    return double(ok) / double(which.size());
}

} // namespace

std::string Recipe::arguments() const
{
    std::ostringstream s;
    // The seed prints in hex with a 0x prefix, and the stream switches back to decimal for the
    // remaining numbers.
    s << "--seed 0x" << std::hex << seed << std::dec << " --train-first " << first << " --train-fingers "
      << fingers << " --params " << paramsName(params) << " --init " << (warm ? "rule" : "seeded")
      << " --epochs " << epochs << " --patience " << patience << " --batch " << batch << " --rate "
      << shortest(rate) << (balance ? " --balance" : "");
    return s.str();
}

uint32_t validationFingers(const Recipe &r)
{
    // For example, 1000 fingers give 100 validation fingers, while 15 or 5 fingers give 1.
    return std::max<uint32_t>(1, r.fingers / 10);
}

std::string shadowCheck(const std::vector<int32_t> &table)
{
    return wgen::checkTable(wgen::kLayoutQty16, table);
}

double meanLoss(const int32_t *table, const BlockSet &set, const std::vector<size_t> &which)
{
    nn::Net net = nn::quality_16();
    // A failed import and an empty selection both return 0, which cannot be told apart from a zero
    // loss.
    if (which.empty() || !net.import_table(table, net.param_count())) {
        return 0;
    }
    nn::Tape tape;
    double sum = 0;
    nn::Real d[kClasses];
    for (size_t i : which) {
        const std::vector<nn::Real> x = inputOf(set.block(i));
        const std::vector<nn::Real> &z = net.forward(x.data(), tape);
        sum += nn::softmax_xent(z.data(), kClasses, set.cls[i], d);
    }
    return sum / double(which.size());
}

int32_t train(const Recipe &r, const BlockSet &data, Trained &out)
{
    // Resets every result field, but keeps the recipe even when training fails.
    out = Trained{};
    out.recipe = r;
    if (r.first < 100) {
        out.failure = "training fingers must not overlap the evaluation fingers 0..99";
        return -1;
    }
    // Writing !(rate > 0) also rejects a NaN rate.
    if (r.batch < 1 || r.fingers < 2 || !(r.rate > 0)) {
        out.failure = "bad recipe";
        return -1;
    }
    // With first 1000 and 1000 fingers, valFirst is 1900: fingers 1000..1899 train and 1900..1999
    // validate.
    const uint32_t valFirst = r.first + r.fingers - validationFingers(r);
    std::vector<size_t> tr, va;
    for (size_t i = 0; i < data.size(); ++i) {
        // One block outside the recipe's range rejects the whole set. For example, this happens
        // with a set collected for another range.
        if (data.finger[i] < r.first || data.finger[i] >= r.first + r.fingers) {
            out.failure = "a block comes from outside the training range";
            return -1;
        }
        (data.finger[i] >= valFirst ? va : tr).push_back(i);
        // Only training blocks are counted, so the class weights below reflect the training side
        // alone.
        if (data.finger[i] < valFirst) {
            ++out.train_counts[data.cls[i]];
        }
    }
    out.train_blocks = tr.size();
    out.val_blocks = va.size();
    if (tr.empty() || va.empty()) {
        out.failure = "no training or no validation blocks";
        return -1;
    }

    // Class weights: the inverse share of each class present, normalised so
    // that a uniform mix weighs 1; off, every block weighs 1.
    std::array<double, kClasses> weight{1.0, 1.0, 1.0};
    if (r.balance) {
        int present = 0;
        for (size_t n : out.train_counts) {
            present += n > 0 ? 1 : 0;
        }
        for (int k = 0; k < kClasses; ++k) {
            const size_t n = out.train_counts[size_t(k)];
            // For example, 900 training blocks with counts 100/200/600 give weights 3, 1.5 and
            // 0.5, while 300/300/300 gives 1 for each class.
            weight[size_t(k)] = n > 0 ? double(tr.size()) / (double(present) * double(n)) : 0.0;
        }
    }

    nn::Net net = nn::quality_16();
    if (r.warm) {
        // The warm start needs the rule-built table to import as exactly ML_LEN_QTY_16 values.
        if (!net.import_table(wgen::ruleBuiltValues("VGG_WEIGHT_BLOCK_QTY_RI528").data(), ML_LEN_QTY_16)) {
            out.failure = "the rule-built table does not fit the network";
            return -1;
        }
    } else {
        net.init(r.seed);
    }
    std::vector<int32_t> best;
    // Exporting the starting parameters gives the fallback table. If no epoch beats it, it is
    // returned with best_epoch 0.
    if (!net.export_table(best, &out.failure)) {
        return -1;
    }
    // out.failure temporarily holds the shadow verdict and is cleared on success at the end.
    out.failure = shadowCheck(best);
    if (!out.failure.empty()) {
        out.failure = "starting table: " + out.failure;
        return -1;
    }
    out.loss_before = meanLoss(best.data(), data, tr);
    // An epoch must strictly exceed this baseline before it replaces the table.
    double bestAcc = accuracyOn(data, va, best.data());
    out.val_start = bestAcc;

    nn::Adam adam(net.param_count(), r.rate);
    // The shuffle generator is derived from the recipe seed, so the same recipe gives the same
    // batch order.
    nn::Rng rng(r.seed ^ 0x5151u);
    nn::Tape tape;
    std::vector<nn::Real> batchGrad(net.param_count());
    uint32_t stale = 0;
    // Stops at the epoch limit or after `patience` epochs in a row without improvement. With
    // patience 3 and a last gain at epoch 2, epoch 5 is the last.
    for (uint32_t e = 1; e <= r.epochs && stale < r.patience; ++e) {
        const std::vector<size_t> order = nn::shuffled(tr.size(), rng);
        Epoch ep;
        double lossSum = 0, weightSum = 0;
        // The last batch may be short: 100 blocks with batch 32 give 32, 32, 32 and 4.
        for (size_t at = 0; at < order.size(); at += r.batch) {
            const size_t end = std::min(order.size(), at + r.batch);
            // backward adds to batchGrad, so it must be zeroed before each batch.
            std::fill(batchGrad.begin(), batchGrad.end(), 0.0);
            double bw = 0;
            for (size_t j = at; j < end; ++j) {
                const size_t i = tr[order[j]];
                const double w = weight[data.cls[i]];
                if (w == 0) {
                    continue;
                }
                const std::vector<nn::Real> x = inputOf(data.block(i));
                const std::vector<nn::Real> &z = net.forward(x.data(), tape);
                nn::Real d[kClasses];
                const double l = nn::softmax_xent(z.data(), kClasses, data.cls[i], d);
                lossSum += w * l;
                weightSum += w;
                bw += w;
                // Scaling the output gradient by w scales that block's whole parameter gradient by
                // w.
                for (nn::Real &v : d) {
                    v *= w;
                }
                net.backward(tape, d, batchGrad); // adds the block's weighted gradient
            }
            // Dividing by the batch weight makes the step a weighted mean. With balance off, bw is
            // the number of blocks in the batch.
            if (bw > 0) {
                for (nn::Real &g : batchGrad) {
                    g /= bw;
                }
                adam.step(net.params(), batchGrad);
            }
        }
        // The mean weighted loss seen while the parameters changed during the epoch, not the loss
        // of the end-of-epoch table.
        ep.loss = weightSum > 0 ? lossSum / weightSum : 0;
        std::vector<int32_t> t;
        std::string why;
        // A failed export or a shadow refusal makes the epoch stale, but the parameters keep
        // training.
        ep.accepted = net.export_table(t, &why) && shadowCheck(t).empty();
        if (ep.accepted) {
            ep.val_accuracy = accuracyOn(data, va, t.data());
            // The strict comparison keeps the earliest table on ties.
            if (ep.val_accuracy > bestAcc) {
                bestAcc = ep.val_accuracy;
                best = t;
                out.best_epoch = e;
                stale = 0;
            } else {
                ++stale;
            }
        } else {
            ++stale;
        }
        out.epochs.push_back(ep);
    }
    // Returns the best accepted table, not the final parameters.
    out.table = best;
    out.sha256 = wgen::tableDigest(best);
    out.loss_after = meanLoss(best.data(), data, tr);
    out.failure.clear();
    return 0;
}

int32_t train(const Recipe &r, Trained &out)
{
    // Checked before collect, so no captures are rendered for a rejected recipe.
    if (r.first < 100) {
        out = Trained{};
        out.recipe = r;
        out.failure = "training fingers must not overlap the evaluation fingers 0..99";
        return -1;
    }
    return train(r, collect(r.first, r.fingers, r.params), out);
}

// ---- End to end ------------------------------------------------------------------

namespace
{
// The table the wrapped extractor scores with, and the extractor it wraps.
// The algorithm is process-wide state, so is this.
const int32_t *g_table = nullptr;
// The extractor that was installed before wrapping. The wrapper calls it and endToEnd restores it.
g3_extract_fn g_inner = nullptr;

int32_t extractWithTable(uint8_t **image, int32_t w, int32_t h, g3_features **out, const g3_option *opt)
{
    // The image stays the caller's, but the stages may work in it: score a copy.
    std::vector<uint8_t> copy;
    // Copies the single plane image[0] of w*h bytes. An invalid image leaves the copy empty, and
    // the rescoring below is skipped.
    if (image != nullptr && image[0] != nullptr && w > 0 && h > 0) {
        copy.assign(image[0], image[0] + size_t(w) * size_t(h));
    }
    // The original extractor runs first. The wrapper only replaces the stored quality afterwards.
    const int32_t rc = g_inner(image, w, h, out, opt);
    // Only where the block-quality stage ran on the capture itself (no border).
    if (rc != 0 || out == nullptr || *out == nullptr || opt == nullptr || opt->sensor_type != 19 ||
        opt->border_code > 0 || copy.empty()) {
        // A failure, missing output or options, another sensor type, a border, or no copy returns
        // the inner result untouched.
        return rc;
    }
    // Scores the untouched copy with g_table, on the same grid as stageScore, and stores the
    // result as the features' quality byte.
    const int32_t q = MLfinger_detect_three_type_16(copy.data(), w, h, w >> 4, h >> 4, g_table, nullptr);
    if (q < 0) {
        // A negative score frees the features and returns the error, so the caller sees a failed
        // extraction.
        g3_free_features(*out);
        *out = nullptr;
        return q;
    }
    (*out)->quality = uint8_t(q);
    return rc;
}
} // namespace

EndToEnd endToEnd(const int32_t *table, uint32_t fingers)
{
    EndToEnd e;
    accuracy::Config cfg;
    cfg.sensor = synth::Sensor::VO520;
    cfg.first_finger = 0;
    cfg.fingers = fingers;
    cfg.all_impostors = false;
    // Caps the impostor subset below the finger count. Zero fingers give 0.
    cfg.subset = std::min<uint32_t>(cfg.subset, fingers > 0 ? fingers - 1 : 0);
    // The after_init lambda captures nothing, so the table reaches the wrapper through g_table.
    g_table = table;
    g_inner = g3_session_extract;
    cfg.after_init = []() { g3_session_extract = extractWithTable; };
    accuracy::Result res;
    const int32_t rc = accuracy::run(cfg, res);
    // Restored whatever the run returned, so later runs use the plain extractor.
    g3_session_extract = g_inner;
    g_table = nullptr;
    if (rc != 0) {
        // A failed run returns the defaults, so eer stays -1.
        return e;
    }
    const std::vector<int64_t> g = accuracy::generalised(res), im = accuracy::scores(res.impostor_subset);
    e.genuine = g.size();
    e.impostor = im.size();
    e.eer = accuracy::equal_error_rate(g, im).eer;
    // 0.001 is FMR 0.1 %. An undefined operating point is reported as -1.
    const accuracy::OperatingPoint op = accuracy::fnmr_at_fmr(g, im, 0.001);
    e.fnmr_at_01 = op.defined ? op.fnmr : -1;
    return e;
}

} // namespace quality
} // namespace train
