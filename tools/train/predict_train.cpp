// Step two of the match-prediction trainer: full training of the RI528
// network from the fitted rule-built table (see train.h).
#include <algorithm>
#include <cmath>

#include "g3_table.h"
#include "nn.h"
#include "train.h"
#include "weightgen.h"

namespace train
{
namespace
{

struct Sample {
    std::vector<nn::Real> x;
    bool genuine = false;
};

std::vector<Sample> samples(const std::vector<Block> &blocks)
{
    std::vector<Sample> s;
    s.reserve(blocks.size());
    for (const Block &b : blocks) {
        s.push_back(Sample{blockInput(b), b.genuine});
    }
    return s;
}

// The fitted rule-built table with seeded weights on everything the rule
// leaves unused: output channels 1.. of every convolution and hidden units
// 1..31 (their rows get uniform weights in +- scale * sqrt(6 / fan_in),
// biases 0). Every weight that reads an unused unit in the rule's own path
// (the channel-0 rows and the output layer) stays zero, so the network
// still computes the rule; the new units start with gradients.
std::vector<int32_t> warmStart(const Fit &fit, uint64_t seed, double scale)
{
    nn::Net net = nn::match_predict_ri528();
    const std::vector<int32_t> rule = wgen::matchPredictValues(5, fit.a, fit.b);
    net.import_table(rule);
    nn::Rng rng(seed);
    for (const nn::Layer &l : net.layers()) {
        const bool conv = l.kind == nn::Kind::Conv3Pad;
        const bool hidden = l.kind == nn::Kind::Full && l.out.c == 32;
        if (!conv && !hidden) {
            continue;
        }
        const size_t nOut = size_t(l.out.c);
        const size_t fanIn = (l.param_count - nOut) / nOut;
        const double a = scale * std::sqrt(6.0 / double(fanIn));
        nn::Real *p = net.params().data() + l.param_at;
        for (size_t o = 1; o < nOut; ++o) {
            for (size_t j = 0; j < fanIn; ++j) {
                p[o * fanIn + j] = nn::quantise(rng.symmetric(a));
            }
        }
    }
    std::vector<int32_t> t;
    net.export_table(t);
    return t;
}

// The shadow's range check, then the shadow on the blocks themselves: empty
// when no accumulator leaves int32 on any of them.
std::string shadowCheck(const std::vector<int32_t> &t, const std::vector<const std::vector<Block> *> &sets)
{
    std::string why = wgen::checkMatchPredictRange(t, 5);
    if (!why.empty()) {
        return why;
    }
    wgen::Watch w;
    for (const std::vector<Block> *set : sets) {
        for (const Block &b : *set) {
            wgen::runMatchPredict(t.data(), 5, blockStack(b), w);
            if (w.wrapped) {
                return "accumulator leaves the int32 range in " + w.where + " on a collected block";
            }
        }
    }
    return "";
}

} // namespace

std::vector<double> blockInput(const Block &b)
{
    const std::vector<int32_t> s = blockStack(b);
    return nn::from_engine(s.data(), s.size());
}

int32_t trainMatchPredictFull(const Recipe2 &r, Trained2 &out)
{
    out = Trained2{};
    out.recipe = r;
    if (r.fingers <= r.val_fingers + 1 || r.val_fingers < 2 || r.batch == 0) {
        out.shadow = "the recipe needs at least two training and two validation fingers and a batch";
        return -1;
    }
    const uint32_t trainFingers = r.fingers - r.val_fingers;
    Collection tc, vc;
    int32_t rc = collect(r.first, trainFingers, r.subset, r.seed, WGT_IMAGE_MATCH_PREDICT, tc);
    if (rc == 0) {
        rc = collect(r.first + trainFingers, r.val_fingers, r.subset, r.seed, WGT_IMAGE_MATCH_PREDICT, vc);
    }
    if (rc != 0) {
        return rc;
    }
    return trainOnBlocks(r, tc.blocks, vc.blocks, out);
}

int32_t trainOnBlocks(const Recipe2 &r, const std::vector<Block> &trainBlocks,
                      const std::vector<Block> &valBlocks, Trained2 &out)
{
    out = Trained2{};
    out.recipe = r;
    if (r.batch == 0) {
        out.shadow = "the batch must hold at least one block";
        return -1;
    }
    for (const Block &b : trainBlocks) {
        (b.genuine ? out.train_genuine : out.train_impostor) += 1;
    }
    for (const Block &b : valBlocks) {
        (b.genuine ? out.val_genuine : out.val_impostor) += 1;
    }
    out.fit = fitLogistic(trainBlocks);
    if (!out.fit.converged) {
        out.shadow = "the step-one fit did not converge (both labels needed, not separable)";
        return -1;
    }
    if (std::abs(out.fit.a) > (1 << 20) || std::abs(out.fit.b) > (1 << 20)) {
        out.shadow = "fitted a or b out of range";
        return -1;
    }
    // Warm start; its random part is scaled down until the shadow accepts it.
    double scale = 0.5;
    for (int k = 0; k < 8; ++k, scale /= 2) {
        out.warm = warmStart(out.fit, r.seed, scale);
        if (shadowCheck(out.warm, {&trainBlocks, &valBlocks}).empty()) {
            break;
        }
    }
    out.shadow = shadowCheck(out.warm, {&trainBlocks, &valBlocks});
    if (!out.shadow.empty()) {
        out.shadow = "warm start refused: " + out.shadow;
        return -1;
    }

    const std::vector<Sample> train = samples(trainBlocks);
    nn::Net net = nn::match_predict_ri528();
    net.import_table(out.warm);
    const std::vector<nn::Real> start = net.params();
    out.table = out.warm;
    out.warm_val_loss = out.best_val_loss = logLoss(valBlocks, out.warm.data());

    nn::Adam adam(net.param_count(), r.rate);
    nn::Rng order(r.seed ^ 0x5eedba7c4ull);
    nn::Tape tape;
    std::vector<nn::Real> grad(net.param_count());
    uint32_t since = 0;
    for (uint32_t e = 1; e <= r.epochs && !train.empty(); ++e) {
        const std::vector<size_t> idx = nn::shuffled(train.size(), order);
        double sum = 0;
        for (size_t at = 0; at < idx.size(); at += r.batch) {
            const size_t end = std::min(idx.size(), at + r.batch);
            std::fill(grad.begin(), grad.end(), 0.0);
            for (size_t k = at; k < end; ++k) {
                const Sample &s = train[idx[k]];
                const std::vector<nn::Real> &o = net.forward(s.x.data(), tape);
                nn::Real d[2];
                sum += nn::two_way_xent(o.data(), s.genuine, d);
                d[0] /= double(end - at);
                d[1] /= double(end - at);
                net.backward(tape, d, grad);
            }
            for (size_t i = 0; i < grad.size(); ++i) {
                grad[i] += r.decay * (net.params()[i] - start[i]);
            }
            adam.step(net.params(), grad);
        }
        Epoch ep;
        ep.epoch = e;
        ep.train_loss = sum / double(train.size());
        std::vector<int32_t> t;
        std::string why;
        if (!net.export_table(t, &why)) {
            ep.accepted = false;
        } else {
            why = shadowCheck(t, {&valBlocks});
            ep.accepted = why.empty();
        }
        if (!ep.accepted) {
            // A table the shadow refuses never runs in the engine: stop here.
            out.epochs.push_back(ep);
            break;
        }
        ep.val_loss = logLoss(valBlocks, t.data());
        out.epochs.push_back(ep);
        if (ep.val_loss < out.best_val_loss) {
            out.best_val_loss = ep.val_loss;
            out.best_epoch = e;
            out.table = t;
            since = 0;
        } else if (++since >= r.patience) {
            break;
        }
    }
    out.shadow = shadowCheck(out.table, {&trainBlocks, &valBlocks});
    out.sha256 = wgen::tableDigest(out.table);
    return out.shadow.empty() ? 0 : -1;
}

} // namespace train
