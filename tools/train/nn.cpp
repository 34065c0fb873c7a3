// Floating-point mirror of the fixed-point network engine (see nn.h).
#include "nn.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace nn
{

// ---- Generator ------------------------------------------------------------------

uint64_t Rng::next()
{
    // Adds a fixed odd increment to the state first, then scrambles the new state with two
    // xor-shift-and-multiply rounds and a final xor-shift. The stream therefore depends only on
    // the seed and on how many draws came before.
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Real Rng::uniform()
{
    // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The largest
    // result is 1 - 2^-53, so 1.0 is never returned.
    return Real(next() >> 11) * (1.0 / 9007199254740992.0);
}

Real Rng::symmetric(Real a)
{
    // Maps [0, 1) onto [-1, 1), then scales it. For a = 0.5 and uniform() = 0.25 the result is
    // (0.5 - 1) * 0.5 = -0.25.
    return (2 * uniform() - 1) * a;
}

uint64_t Rng::below(uint64_t n)
{
    // Rejection keeps every value equally likely.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
    // limit is the largest multiple of n not above the maximum, so the values below it hit each
    // residue equally often. For n = 3 the maximum is itself a multiple of 3, so only that single
    // value is redrawn.
    uint64_t v = next();
    while (v >= limit) {
        v = next();
    }
    return v % n;
}

std::vector<size_t> shuffled(size_t n, Rng &rng)
{
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) {
        idx[i] = i;
    }
    // Walks i from n down to 2 and swaps slot i-1 with a slot drawn uniformly from [0, i). For n
    // of 0 or 1 this returns the identity without drawing.
    for (size_t i = n; i > 1; --i) {
        std::swap(idx[i - 1], idx[rng.below(i)]);
    }
    return idx;
}

Real quantise(Real v)
{
    // std::round sends halves away from zero, so 1.5/65536 becomes 2/65536 and -1.5/65536 becomes
    // -2/65536. export_table rounds the same way, so a quantised value exports unchanged.
    return std::round(v * 65536.0) / 65536.0;
}

std::vector<Real> from_engine(const int32_t *v, size_t n)
{
    std::vector<Real> x(n);
    for (size_t i = 0; i < n; ++i) {
        // An engine value of 512 becomes 2.0.
        x[i] = Real(v[i]) / 256.0;
    }
    return x;
}

// ---- Building ---------------------------------------------------------------------

Net::Net(Shape input) : input_(input) {}

Net &Net::add(Layer l)
{
    // The input shape is taken from the current output before the push, so each layer's in equals
    // the previous layer's out. param_at is read before params_ grows, which is why the weighted
    // builders resize params_ only after add.
    l.in = output_shape();
    l.param_at = params_.size();
    layers_.push_back(l);
    return *this;
}

Net &Net::conv3_pad(int n_out)
{
    Layer l;
    l.kind = Kind::Conv3Pad;
    const Shape in = output_shape();
    l.out = Shape{n_out, in.h, in.w};
    // One 9-tap kernel per input/output channel pair plus one bias per output. For example, 5
    // inputs to 4 outputs gives 4 * (45 + 1) = 184 entries.
    l.param_count = size_t(n_out) * (size_t(in.c) * 9 + 1);
    add(l);
    params_.resize(params_.size() + l.param_count, 0);
    return *this;
}

Net &Net::conv3_valid(int n_out, bool framed)
{
    Layer l;
    l.kind = Kind::Conv3Valid;
    l.framed = framed;
    const Shape in = output_shape();
    // A framed layer keeps h x w and puts the result in the interior. An unframed one shrinks by 2
    // each way, for example 7 x 20 to 5 x 18.
    l.out = framed ? Shape{n_out, in.h, in.w} : Shape{n_out, in.h - 2, in.w - 2};
    l.param_count = size_t(n_out) * (size_t(in.c) * 9 + 1);
    add(l);
    params_.resize(params_.size() + l.param_count, 0);
    return *this;
}

Net &Net::pool(bool ceil_mode)
{
    Layer l;
    l.kind = Kind::Pool;
    l.ceil = ceil_mode;
    const Shape in = output_shape();
    // Floor drops an odd last row or column and ceil keeps it. A height of 5 gives 2 or 3.
    l.out = ceil_mode ? Shape{in.c, (in.h + 1) / 2, (in.w + 1) / 2} : Shape{in.c, in.h / 2, in.w / 2};
    return add(l);
}

Net &Net::flatten()
{
    Layer l;
    l.kind = Kind::Flatten;
    l.out = Shape{int(output_shape().size()), 1, 1};
    return add(l);
}

Net &Net::full(int n_out)
{
    Layer l;
    l.kind = Kind::Full;
    l.out = Shape{n_out, 1, 1};
    // n_out rows of n_in weights, then n_out biases. For example, 128 inputs to 32 outputs gives
    // 32 * 129 = 4128 entries.
    l.param_count = size_t(n_out) * (output_shape().size() + 1);
    add(l);
    params_.resize(params_.size() + l.param_count, 0);
    return *this;
}

Net &Net::relu()
{
    Layer l;
    l.kind = Kind::Relu;
    l.out = output_shape();
    return add(l);
}

Net &Net::clamp_max(Real limit)
{
    Layer l;
    l.kind = Kind::ClampMax;
    l.limit = limit;
    l.out = output_shape();
    return add(l);
}

void Net::init(uint64_t seed)
{
    Rng rng(seed);
    for (const Layer &l : layers_) {
        if (l.param_count == 0) {
            continue;
        }
        const size_t n_out = size_t(l.out.c);
        // The last n_out entries of each block are its biases, so fan_in is c * 9 for a
        // convolution and n_in for a full layer.
        const size_t weights = l.param_count - n_out;
        const size_t fan_in = weights / n_out;
        // A fan_in of 45 gives a = sqrt(6 / 45), about 0.365.
        const Real a = std::sqrt(6.0 / Real(fan_in));
        Real *p = params_.data() + l.param_at;
        for (size_t i = 0; i < weights; ++i) {
            // Weights are drawn in table order, so the same seed and the same layer list always
            // give the same table.
            p[i] = quantise(rng.symmetric(a));
        }
        for (size_t i = weights; i < l.param_count; ++i) {
            p[i] = 0;
        }
    }
}

bool Net::import_table(const int32_t *table, size_t n)
{
    // A null table or a wrong length returns before any entry is written.
    if (table == nullptr || n != params_.size()) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        params_[i] = Real(table[i]) / 65536.0;
    }
    return true;
}

bool Net::export_table(std::vector<int32_t> &out, std::string *why) const
{
    std::vector<int32_t> t(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) {
        // Uses the same rounding as quantise. NaN and infinity fail isfinite, and out-of-range
        // values are refused before the int32_t cast.
        const Real v = std::round(params_[i] * 65536.0);
        if (!std::isfinite(v) || v < Real(std::numeric_limits<int32_t>::min()) ||
            v > Real(std::numeric_limits<int32_t>::max())) {
            if (why != nullptr) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "entry %zu (%g) is outside the int32 range", i, params_[i]);
                *why = buf;
            }
            return false;
        }
        t[i] = int32_t(v);
    }
    // Entries are built in a local vector and swapped in only after all of them pass, so on
    // failure out keeps its old contents.
    out.swap(t);
    return true;
}

// ---- Layers -----------------------------------------------------------------------

namespace
{

// Geometry of a 3x3 convolution: output (oy, ox) for oy < oh, ox < ow reads
// input (oy + dy + shift, ox + dx + shift) (zero outside) and is stored at
// (oy + frame, ox + frame) of the output planes.
struct ConvGeom {
    // oh and ow count the computed outputs, shift offsets the tap reads, and frame offsets the
    // writes.
    int oh, ow, shift, frame;
};

ConvGeom geometry(const Layer &l)
{
    if (l.kind == Kind::Conv3Pad) {
        // Padded layers compute one output per input position and read starting one row and column
        // before it; taps that land outside the plane are skipped, which acts as zero.
        return ConvGeom{l.in.h, l.in.w, -1, 0};
    }
    // Valid layers compute (h-2) x (w-2) outputs starting at input (0, 0). Framed layers store
    // them one cell in from the edge.
    return ConvGeom{l.in.h - 2, l.in.w - 2, 0, l.framed ? 1 : 0};
}

void convForward(const Layer &l, const Real *in, const Real *p, Real *out)
{
    const ConvGeom g = geometry(l);
    const int C = l.in.c, H = l.in.h, W = l.in.w, N = l.out.c, OH = l.out.h, OW = l.out.w;
    // The biases follow all N * C * 9 taps, as in the table layout.
    const Real *bias = p + size_t(N) * C * 9;
    // The zero fill is needed because the loops write only the oh x ow interior, so a framed
    // output's border must already be 0.
    std::fill(out, out + l.out.size(), Real(0));
    for (int o = 0; o < N; ++o) {
        Real *op = out + size_t(o) * OH * OW;
        for (int y = 0; y < g.oh; ++y) {
            for (int x = 0; x < g.ow; ++x) {
                Real s = bias[o];
                for (int i = 0; i < C; ++i) {
                    const Real *k = p + (size_t(o) * C + i) * 9;
                    const Real *ip = in + size_t(i) * H * W;
                    for (int dy = 0; dy < 3; ++dy) {
                        const int yy = y + dy + g.shift;
                        if (yy < 0 || yy >= H) {
                            continue;
                        }
                        for (int dx = 0; dx < 3; ++dx) {
                            const int xx = x + dx + g.shift;
                            if (xx >= 0 && xx < W) {
                                s += k[dy * 3 + dx] * ip[yy * W + xx];
                            }
                        }
                    }
                }
                // ReLU is folded in here. With frame 1, output (0, 0) is stored at plane cell (1,
                // 1).
                op[(y + g.frame) * OW + x + g.frame] = s > 0 ? s : 0;
            }
        }
    }
}

void convBackward(const Layer &l, const Real *in, const Real *p, const Real *out, const Real *dout, Real *gp,
                  Real *din)
{
    const ConvGeom g = geometry(l);
    const int C = l.in.c, H = l.in.h, W = l.in.w, N = l.out.c, OH = l.out.h, OW = l.out.w;
    Real *gbias = gp + size_t(N) * C * 9;
    // din is cleared because each input cell collects from up to 9 positions per output channel.
    // gp is not cleared: it adds into the caller's gradient.
    std::fill(din, din + l.in.size(), Real(0));
    for (int o = 0; o < N; ++o) {
        const size_t at = size_t(o) * OH * OW;
        for (int y = 0; y < g.oh; ++y) {
            for (int x = 0; x < g.ow; ++x) {
                // This is the index the forward pass wrote, so frame cells never pass gradient
                // back.
                const size_t j = at + size_t(y + g.frame) * OW + x + g.frame;
                if (!(out[j] > 0)) {
                    continue; // ReLU: no gradient where the output was cut to 0
                }
                const Real d = dout[j];
                gbias[o] += d;
                for (int i = 0; i < C; ++i) {
                    const size_t kat = (size_t(o) * C + i) * 9;
                    const Real *ip = in + size_t(i) * H * W;
                    Real *dp = din + size_t(i) * H * W;
                    for (int dy = 0; dy < 3; ++dy) {
                        const int yy = y + dy + g.shift;
                        if (yy < 0 || yy >= H) {
                            continue;
                        }
                        for (int dx = 0; dx < 3; ++dx) {
                            const int xx = x + dx + g.shift;
                            if (xx >= 0 && xx < W) {
                                // Both sums share the tap index: the weight gets d times the
                                // input, and the input gets d times the weight.
                                gp[kat + dy * 3 + dx] += d * ip[yy * W + xx];
                                dp[yy * W + xx] += d * p[kat + dy * 3 + dx];
                            }
                        }
                    }
                }
            }
        }
    }
}

// Index (within its plane) of the maximum of a pool window; the first of
// equal values, in row order.
size_t poolArg(const Real *plane, int H, int W, int y, int x)
{
    // Starts at the window's top-left cell, which lies inside the plane in both pool modes. The
    // strict > below keeps the first of equal values.
    size_t best = size_t(2 * y) * W + 2 * x;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            const int yy = 2 * y + dy, xx = 2 * x + dx;
            // The bounds checks trim ceil mode's last window. With H = 5, window row 2 reads only
            // input row 4.
            if (yy < H && xx < W && plane[size_t(yy) * W + xx] > plane[best]) {
                best = size_t(yy) * W + xx;
            }
        }
    }
    return best;
}

} // namespace

const std::vector<Real> &Net::forward(const Real *input, Tape &tape) const
{
    tape.act.resize(layers_.size() + 1);
    tape.act[0].assign(input, input + input_.size());
    tape.qparams.resize(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) {
        // The weights are copied into the tape once per pass, so backward uses exactly the values
        // this pass used.
        tape.qparams[i] = quantised ? quantise(params_[i]) : params_[i];
    }
    for (size_t li = 0; li < layers_.size(); ++li) {
        const Layer &l = layers_[li];
        const std::vector<Real> &in = tape.act[li];
        std::vector<Real> &out = tape.act[li + 1];
        out.resize(l.out.size());
        const Real *p = tape.qparams.data() + l.param_at;
        switch (l.kind) {
        case Kind::Conv3Pad:
        case Kind::Conv3Valid:
            convForward(l, in.data(), p, out.data());
            break;
        case Kind::Pool:
            for (int k = 0; k < l.in.c; ++k) {
                const Real *plane = in.data() + size_t(k) * l.in.h * l.in.w;
                for (int y = 0; y < l.out.h; ++y) {
                    for (int x = 0; x < l.out.w; ++x) {
                        out[(size_t(k) * l.out.h + y) * l.out.w + x] =
                            plane[poolArg(plane, l.in.h, l.in.w, y, x)];
                    }
                }
            }
            break;
        case Kind::Flatten: {
            const size_t hw = size_t(l.in.h) * l.in.w;
            for (int k = 0; k < l.in.c; ++k) {
                for (size_t j = 0; j < hw; ++j) {
                    // Converts from channel-major to position-major order: with c = 8, channel k =
                    // 2 at position j = 3 goes to 3 * 8 + 2 = 26.
                    out[j * l.in.c + k] = in[k * hw + j];
                }
            }
            break;
        }
        case Kind::Full: {
            const size_t n_in = l.in.size(), n_out = size_t(l.out.c);
            for (size_t o = 0; o < n_out; ++o) {
                const Real *w = p + o * n_in;
                // The bias of output o sits after all n_out rows, at n_out * n_in + o.
                Real s = p[n_out * n_in + o];
                for (size_t j = 0; j < n_in; ++j) {
                    s += w[j] * in[j];
                }
                out[o] = s;
            }
            break;
        }
        case Kind::Relu:
            for (size_t j = 0; j < out.size(); ++j) {
                out[j] = in[j] > 0 ? in[j] : 0;
            }
            break;
        case Kind::ClampMax:
            for (size_t j = 0; j < out.size(); ++j) {
                // Only the upper bound applies; values below limit pass through unchanged.
                out[j] = std::min(in[j], l.limit);
            }
            break;
        }
    }
    // The returned reference points into the tape, so the next forward with the same tape
    // overwrites it.
    return tape.act.back();
}

std::vector<Real> Net::predict(const Real *input) const
{
    Tape t;
    // Copies the output out of the local tape before that tape is destroyed.
    return forward(input, t);
}

void Net::backward(Tape &tape, const Real *d_out, std::vector<Real> &grad, std::vector<Real> *d_input) const
{
    // grad is reset only when its size is wrong; otherwise this adds to it, so callers must clear
    // it between batches.
    if (grad.size() != params_.size()) {
        grad.assign(params_.size(), 0);
    }
    // d holds the gradient at the current layer's output and dn the gradient at its input. They
    // live in the tape, so calls reuse their storage.
    std::vector<Real> &d = tape.d0, &dn = tape.d1;
    d.assign(d_out, d_out + output_shape().size());
    // The post-decrement visits layers from last to first, including layer 0, without unsigned
    // wrap.
    for (size_t li = layers_.size(); li-- > 0;) {
        const Layer &l = layers_[li];
        const std::vector<Real> &in = tape.act[li], &out = tape.act[li + 1];
        dn.assign(l.in.size(), 0);
        const Real *p = tape.qparams.data() + l.param_at;
        Real *gp = grad.data() + l.param_at;
        switch (l.kind) {
        case Kind::Conv3Pad:
        case Kind::Conv3Valid:
            convBackward(l, in.data(), p, out.data(), d.data(), gp, dn.data());
            break;
        case Kind::Pool:
            for (int k = 0; k < l.in.c; ++k) {
                const size_t at = size_t(k) * l.in.h * l.in.w;
                for (int y = 0; y < l.out.h; ++y) {
                    for (int x = 0; x < l.out.w; ++x) {
                        // Only the window's maximum receives gradient. poolArg is rerun on the
                        // stored input with the same tie rule, so it picks the cell the forward
                        // pass used.
                        dn[at + poolArg(in.data() + at, l.in.h, l.in.w, y, x)] +=
                            d[(size_t(k) * l.out.h + y) * l.out.w + x];
                    }
                }
            }
            break;
        case Kind::Flatten: {
            const size_t hw = size_t(l.in.h) * l.in.w;
            for (int k = 0; k < l.in.c; ++k) {
                for (size_t j = 0; j < hw; ++j) {
                    // This is the inverse of the forward permutation.
                    dn[k * hw + j] = d[j * l.in.c + k];
                }
            }
            break;
        }
        case Kind::Full: {
            const size_t n_in = l.in.size(), n_out = size_t(l.out.c);
            for (size_t o = 0; o < n_out; ++o) {
                const Real g = d[o];
                const Real *w = p + o * n_in;
                Real *gw = gp + o * n_in;
                gp[n_out * n_in + o] += g;
                for (size_t j = 0; j < n_in; ++j) {
                    gw[j] += g * in[j];
                    dn[j] += g * w[j];
                }
            }
            break;
        }
        case Kind::Relu:
            for (size_t j = 0; j < dn.size(); ++j) {
                // An input of exactly 0 passes no gradient.
                dn[j] = in[j] > 0 ? d[j] : 0;
            }
            break;
        case Kind::ClampMax:
            for (size_t j = 0; j < dn.size(); ++j) {
                // Inputs at or above limit were clamped, so they get zero gradient.
                dn[j] = in[j] < l.limit ? d[j] : 0;
            }
            break;
        }
        std::swap(d, dn);
    }
    // After the final swap, d is the gradient at the network input.
    if (d_input != nullptr) {
        *d_input = d;
    }
}

// ---- Optimiser and losses ---------------------------------------------------------

Adam::Adam(size_t n, Real rate_, Real beta1, Real beta2, Real eps)
    : rate(rate_), b1_(beta1), b2_(beta2), eps_(eps), m_(n, 0), v_(n, 0)
{
}

void Adam::step(std::vector<Real> &params, const std::vector<Real> &grad)
{
    ++t_;
    // beta^t by repeated products (no pow: the same bits everywhere).
    b1t_ *= b1_;
    b2t_ *= b2_;
    // These are the bias corrections. At t = 1 with beta1 = 0.9, c1 = 0.1 and m = 0.1g, so m / c1
    // is g; likewise v / c2 is g², and the first step is about rate times the sign of g.
    const Real c1 = 1 - b1t_, c2 = 1 - b2t_;
    // The loop stops at the shorter of params and m_, so grad must be at least that long.
    for (size_t i = 0; i < params.size() && i < m_.size(); ++i) {
        const Real g = grad[i];
        m_[i] = b1_ * m_[i] + (1 - b1_) * g;
        v_[i] = b2_ * v_[i] + (1 - b2_) * g * g;
        params[i] -= rate * (m_[i] / c1) / (std::sqrt(v_[i] / c2) + eps_);
    }
}

Real softmax_xent(const Real *z, int n, int label, Real *d)
{
    // Subtracting the maximum keeps every exp argument at or below 0. For z = {1000, 1001}, sum =
    // e^-1 + 1, about 1.368, and lse is about 1001.313.
    Real m = z[0];
    for (int k = 1; k < n; ++k) {
        m = std::max(m, z[k]);
    }
    Real sum = 0;
    for (int k = 0; k < n; ++k) {
        sum += std::exp(z[k] - m);
    }
    const Real lse = m + std::log(sum);
    for (int k = 0; k < n; ++k) {
        // The gradient is softmax(z) minus the one-hot vector of label.
        d[k] = std::exp(z[k] - lse) - (k == label ? 1 : 0);
    }
    return lse - z[label];
}

Real two_way_xent(const Real *z, bool positive, Real *d)
{
    // s = log-odds of the positive class; loss = log(1 + exp(-s)) or log(1 + exp(s)).
    const Real s = positive ? z[1] - z[0] : z[0] - z[1];
    // Each branch keeps its exp argument at or below 0. At s = 0 the loss is log 2, about 0.693,
    // and q is 0.5.
    const Real loss = s > 0 ? std::log1p(std::exp(-s)) : -s + std::log1p(std::exp(s));
    const Real q = s > 0 ? std::exp(-s) / (1 + std::exp(-s)) : 1 / (1 + std::exp(s)); // 1 - sigmoid(s)
    // dloss/ds is -q, and s rises with z[1] when positive, hence the signs.
    d[1] = positive ? -q : q;
    d[0] = -d[1];
    return loss;
}

Real mse(const Real *y, const Real *target, size_t n, Real *d)
{
    Real s = 0;
    for (size_t i = 0; i < n; ++i) {
        const Real e = y[i] - target[i];
        s += e * e;
        // This is the derivative of the mean of squares: 2e / n per value.
        d[i] = 2 * e / Real(n);
    }
    // With n = 0 the loss is 0 instead of 0 / 0.
    return n == 0 ? 0 : s / Real(n);
}

// ---- Networks ---------------------------------------------------------------------

Net match_predict(int c, int w, int h, int a, int b)
{
    // Shape is {c, h, w}, so the w argument becomes the width. match_predict_ri528 builds a 5 x 10
    // x 50 input.
    Net n(Shape{c, h, w});
    // With h = 10 and w = 50, the two floor pools give 5 x 25 and then 2 x 12, so flatten yields 8
    // * 24 = 192 values. The conv blocks hold 184 + 148 + 296 + 584 entries and the full layers
    // 6176 + 66, 7454 in all.
    n.conv3_pad(a).conv3_pad(a).pool(false).conv3_pad(b).conv3_pad(b).pool(false).flatten();
    n.full(32).relu().full(2);
    return n;
}

Net match_predict_ri528()
{
    // The arguments are c = 5, w = 50, h = 10, a = 4, b = 8.
    return match_predict(5, 50, 10, 4, 8);
}

Net border_7to3(int A)
{
    Net n(Shape{1, 7, A});
    n.conv3_pad(4);           // A x 7
    n.conv3_valid(8, true);   // x 5 inside A x 7
    n.conv3_valid(12, false); // x 5
    n.conv3_valid(16, true);  // x 3 inside x 5
    n.conv3_valid(1, false);  // x 3
    // This caps each output at 255 engine units.
    n.clamp_max(255.0 / 256.0);
    return n;
}

Net quality_16()
{
    Net n(Shape{1, 16, 16});
    // 16 x 16 pools to 8 x 8 and then 4 x 4, so flatten yields 8 * 16 = 128 values. The blocks
    // hold 40 + 296 + 4128 + 99 = 4563 entries.
    n.conv3_pad(4).pool(false).conv3_pad(8).pool(false).flatten().full(32).relu().full(3);
    return n;
}

} // namespace nn
