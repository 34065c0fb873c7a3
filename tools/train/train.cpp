/*
 * Gathers training data for the match-prediction head by running the accuracy harness with a
 * callback that captures each check block the matcher scores. It then fits the two head parameters
 * by logistic regression on each block's region mean. collect installs recordingNet through the
 * harness's after_init hook and labels the blocks captured during a trial in after_trial. Both
 * hooks communicate through the file-wide g_rec, which collect resets before and after the run.
 * trainMatchPredict chains collect, fitLogistic, the weight generator's table build and its shadow
 * check.
 */
#include "train.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "ZuroG3AlgorithmAPI.h"
#include "dl_api_predict.h"
#include "g3_lib.h"
#include "g3_sensor_config.h"
#include "KernelSysLib.h"
#include "g3_table.h"
#include "weightgen.h"

namespace train
{
namespace
{

// The match-prediction callback the trainer installs in the option record:
// it records the block the matcher painted and runs the RI528 front end of
// the fixed-point engine with the trainer's table. The algorithm is
// process-wide state, so is this.
struct Recorder {
    const int32_t *table = nullptr;
    std::vector<Block> pending; // blocks of the trial being scored
    std::vector<Block> *out = nullptr;
};
Recorder g_rec;

// Each map is copied whole from its first row pointer, so the rows must lie contiguously. A null
// block or any null map makes the caller skip the block.
bool copyBlock(const g3_check_block *c, Block &b)
{
    if (c == nullptr || c->distance_map == nullptr || c->response_map == nullptr ||
        c->partial_map == nullptr || c->uniqueness_map == nullptr) {
        return false;
    }
    std::memcpy(b.dist.data(), c->distance_map[0], sizeof(b.dist));
    std::memcpy(b.resp.data(), c->response_map[0], sizeof(b.resp));
    std::memcpy(b.partial.data(), c->partial_map[0], sizeof(b.partial));
    std::memcpy(b.uniq.data(), c->uniqueness_map[0], sizeof(b.uniq));
    return true;
}

int32_t recordingNet(g3_check_block *c, int32_t w, int32_t h, const int32_t * /*registered*/)
{
    // Blocks of any other size are neither recorded nor scored, and they get a result of 0.
    if (w != int32_t(kGridW) || h != int32_t(kGridH)) {
        return 0;
    }
    Block b;
    if (!copyBlock(c, b)) {
        return 0;
    }
    g_rec.pending.push_back(b);
    return engineRc(g_rec.pending.back(), g_rec.table);
}

double softplus(double z)
{
    // Split on sign so exp never sees a large positive argument. softplus(z) = log(1 + e^z).
    return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
}

// Cross-entropy of log-odds z for label y.
double crossEntropy(double z, bool y)
{
    // Example: z = 0 gives log 2 ≈ 0.693 for either label, and a genuine pair with z = 4 costs
    // about 0.018.
    return y ? softplus(-z) : softplus(z);
}

} // namespace

int32_t collect(uint32_t first, uint32_t fingers, uint32_t subset, uint64_t seed, const int32_t *table,
                Collection &out)
{
    out = Collection{};
    g_rec = Recorder{};
    g_rec.table = table;
    g_rec.out = &out.blocks;
    accuracy::Config cfg;
    cfg.sensor = synth::Sensor::RI528;
    cfg.first_finger = first;
    cfg.fingers = fingers;
    cfg.all_impostors = false;
    // Clamped to fingers - 1 other fingers per probe. For example, fingers = 5 with subset = 10
    // gives 4, and fingers = 0 gives 0.
    cfg.subset = std::min(subset, fingers > 0 ? fingers - 1 : 0);
    cfg.subset_seed = seed;
    cfg.after_init = []() { g_opt->predict_net = recordingNet; };
    // Copies the trial's pending blocks into out with that trial's label, then empties the list
    // for the next trial.
    cfg.after_trial = [](bool genuine) {
        for (Block &b : g_rec.pending) {
            b.genuine = genuine;
            g_rec.out->push_back(b);
        }
        g_rec.pending.clear();
    };
    const int32_t rc = accuracy::run(cfg, out.result);
    // Reset again so the recorder holds no table pointer, no pending blocks and no pointer into
    // out after the run.
    g_rec = Recorder{};
    return rc;
}

double regionMean(const Block &b)
{
    double sum = 0;
    for (uint32_t Y = 0; Y < 2; ++Y) {
        for (uint32_t X = 0; X < 12; ++X) {
            int32_t best = 0;
            // The tiles cover columns 0..47 and rows 0..7 of the 50 x 10 grid as 4 x 4 tiles, 12
            // across and 2 down. A tile with no paired cell counts 0.
            for (uint32_t y = 4 * Y; y < 4 * Y + 4; ++y) {
                for (uint32_t x = 4 * X; x < 4 * X + 4; ++x) {
                    const uint16_t v = b.dist[y * kGridW + x];
                    if (v != ML_DIST_NONE) {
                        best = std::max(best, 256 - ml_plane_dist486(v));
                    }
                }
            }
            // Example: a region whose best cell value is 192 adds 0.75 to the sum.
            sum += best / 256.0;
        }
    }
    return sum / 24.0;
}

std::vector<int32_t> blockStack(const Block &b)
{
    int32_t *s = MLmatch_predict_gen_checkblock(b.dist.data(), b.resp.data(), b.partial.data(), b.uniq.data(),
                                                int32_t(kGridW), int32_t(kGridH), 5);
    if (s == nullptr) {
        return {};
    }
    // Five planes of 500 cells give 2500 values, which are copied out before the engine's buffer
    // is released with KSFree.
    std::vector<int32_t> v(s, s + 5 * kCells);
    KSFree(s);
    return v;
}

int32_t engineRc(const Block &b, const int32_t *table)
{
    return MLmatch_predict_RI528_5ch(b.dist.data(), b.resp.data(), b.partial.data(), b.uniq.data(),
                                     int32_t(kGridW), int32_t(kGridH), table);
}

double logLoss(const std::vector<Block> &blocks, const int32_t *table)
{
    if (blocks.empty()) {
        return 0;
    }
    double sum = 0;
    for (const Block &b : blocks) {
        // rc is in 1/256 units, so rc = 512 means log-odds 2.
        sum += crossEntropy(engineRc(b, table) / 256.0, b.genuine);
    }
    return sum / double(blocks.size());
}

Fit fitLogistic(const std::vector<Block> &blocks)
{
    Fit f;
    std::vector<double> m;
    std::vector<bool> y;
    bool pos = false, neg = false;
    for (const Block &b : blocks) {
        m.push_back(regionMean(b));
        y.push_back(b.genuine);
        (b.genuine ? pos : neg) = true;
    }
    // With only one label present the loss has no finite minimum, so the default Fit is returned
    // with converged false.
    if (!pos || !neg) {
        return f;
    }
    const auto loss = [&](double al, double be) {
        double s = 0;
        for (size_t i = 0; i < m.size(); ++i) {
            s += crossEntropy(al * m[i] - be, y[i]);
        }
        return s / double(m.size());
    };
    // Newton's method on (alpha, beta) from the prior, halving a step that
    // does not lower the loss. The loss is convex, so this reaches its
    // minimum; a perfectly separable set has none and stops unconverged.
    double al = wgen::kPredictPriorA / 256.0, be = wgen::kPredictPriorB / 256.0;
    double cur = loss(al, be);
    for (f.iterations = 1; f.iterations <= 100; ++f.iterations) {
        double ga = 0, gb = 0, haa = 0, hab = 0, hbb = 0;
        for (size_t i = 0; i < m.size(); ++i) {
            // r = p - y is the cross-entropy's gradient in the log-odds, and p(1 - p) is its
            // curvature. The log-odds moves with alpha by m and with beta by -1, which gives the
            // signs below.
            const double p = 1.0 / (1.0 + std::exp(-(al * m[i] - be)));
            const double r = p - (y[i] ? 1.0 : 0.0);
            const double wgt = p * (1 - p);
            ga += r * m[i];
            gb -= r;
            haa += wgt * m[i] * m[i];
            hab -= wgt * m[i];
            hbb += wgt;
        }
        const double det = haa * hbb - hab * hab;
        if (!(det > 1e-12)) {
            break;
        }
        // The closed-form inverse of the 2 x 2 Hessian applied to the gradient. Because both the
        // gradient and the Hessian are sums rather than means, the step is the same either way.
        double da = (hbb * ga - hab * gb) / det, db = (haa * gb - hab * ga) / det;
        double step = 1.0, next = cur;
        for (int k = 0; k < 30; ++k, step /= 2) {
            next = loss(al - step * da, be - step * db);
            if (next <= cur) {
                break;
            }
        }
        // Thirty halvings, down to a step of about 2^-29, all raised the loss.
        if (next > cur) {
            f.converged = true; // no descent left: at the minimum to rounding
            break;
        }
        al -= step * da;
        be -= step * db;
        const bool small = std::fabs(step * da) < 1e-9 && std::fabs(step * db) < 1e-9;
        cur = next;
        if (small) {
            f.converged = true;
            break;
        }
    }
    f.alpha = al;
    f.beta = be;
    f.loss = cur;
    // Example: alpha = 3.2 gives a = 819, and beta = 1.5 gives b = 384.
    f.a = int32_t(std::lround(256.0 * al));
    f.b = int32_t(std::lround(256.0 * be));
    return f;
}

int32_t trainMatchPredict(const Recipe &r, Trained &out)
{
    out = Trained{};
    out.recipe = r;
    Collection c;
    const int32_t rc = collect(r.first, r.fingers, r.subset, r.seed, WGT_IMAGE_MATCH_PREDICT, c);
    if (rc != 0) {
        return rc;
    }
    for (const Block &b : c.blocks) {
        (b.genuine ? out.genuine_blocks : out.impostor_blocks) += 1;
    }
    out.fit = fitLogistic(c.blocks);
    if (!out.fit.converged) {
        out.shadow = "the logistic fit did not converge (both labels needed, not separable)";
        return -1;
    }
    // The head's weights stay well inside int32 for |a| up to 2^20; the
    // shadow decides whether the table may run.
    if (std::abs(out.fit.a) > (1 << 20) || std::abs(out.fit.b) > (1 << 20)) {
        out.shadow = "fitted a or b out of range";
        return -1;
    }
    out.table = wgen::matchPredictValues(5, out.fit.a, out.fit.b);
    out.shadow = wgen::checkMatchPredict(out.table, 5, out.fit.a, out.fit.b);
    out.sha256 = wgen::tableDigest(out.table);
    // The table and its digest are kept even when the shadow refuses the table; -1 then reports
    // the refusal.
    return out.shadow.empty() ? 0 : -1;
}

std::string recipeLine(const Trained &t)
{
    std::ostringstream s;
    // Example: first 1000 and fingers 200 print "training fingers 1000..1199".
    s << kTrainerVersion << "; WGT_IMAGE_MATCH_PREDICT; seed 0x" << std::hex << t.recipe.seed << std::dec
      << "; training fingers " << t.recipe.first << ".." << (t.recipe.first + t.recipe.fingers - 1)
      << " (RI528 standard set); impostor subset " << t.recipe.subset << "; a " << t.fit.a << ", b "
      << t.fit.b << "; sha256 " << t.sha256;
    return s.str();
}

} // namespace train
