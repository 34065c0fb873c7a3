// Floating-point mirror of the fixed-point network engine, for training.
//
// A Net is a sequence of layers that match the engine's layer functions in
// data layout and in the order their weights sit in an engine table, so that
// the parameter vector of a Net is the engine table divided by 65536, entry
// for entry:
// - Activations are channel stacks of c planes of h rows of w values, value
//   (k, y, x) at k*h*w + y*w + x, in the engine's activation unit: an engine
//   value v is the real v / 256 (inputs are x / 256).
// - Weights and biases are table values / 65536. A convolution block is
//   n_out*n_in kernels of 9 taps (kernel (o, i) at (o*n_in + i)*9, taps row
//   by row), then n_out biases; a fully connected block is n_out rows of n_in
//   weights, then n_out biases.
// - Convolutions compute bias + sum of taps and apply ReLU, as the engine's
//   ReLU-rounding layers do (without the rounding of activations to 1/256).
//   conv3_pad is dl_rn_forward_propagations at stride 1 (zero padding 1, same
//   size); conv3_valid is dl_rn_layer_convolution_same_padding (no padding,
//   (h-2) x (w-2) out) or, framed, dl_rn_layer_convolution_valid_padding with
//   a frame (the same values inside an h x w plane with a zero frame of one
//   value).
// - pool is _dl_max_pools_flexible (2x2 max, floor or ceil), flatten is the
//   engine's `flatten` (output (y*w + x)*c + k), full is dl_rn_full_connect
//   (linear), relu is max(v, 0), clamp_max is min(v, limit) (the border
//   networks' 255 clamp is clamp_max(255 / 256)).
//
// The forward pass can use the weights rounded to 1/65536 (quantised, the
// default: what the engine will hold); the backward pass then hands the
// gradient of the rounded weight straight to the unrounded one.
//
// Everything is single-threaded and deterministic: the initialisation draws
// from the library's own generator (Rng) and uses no transcendental
// functions, so a seed gives the same bits on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nn
{

using Real = double;

// Deterministic generator (splitmix64).
class Rng
{
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next();
    // Uniform in [0, 1) with 53 random bits.
    Real uniform();
    // Uniform in [-a, a).
    Real symmetric(Real a);
    // Uniform integer in [0, n) (n >= 1).
    uint64_t below(uint64_t n);

private:
    uint64_t s_;
};

// Fisher-Yates shuffle of 0 .. n-1 drawn from rng.
std::vector<size_t> shuffled(size_t n, Rng &rng);

struct Shape {
    int c = 0, h = 0, w = 0;
    size_t size() const { return size_t(c) * size_t(h) * size_t(w); }
    bool operator==(const Shape &o) const { return c == o.c && h == o.h && w == o.w; }
};

enum class Kind { Conv3Pad, Conv3Valid, Pool, Flatten, Full, Relu, ClampMax };

struct Layer {
    Kind kind = Kind::Relu;
    Shape in, out;
    bool framed = false;    // Conv3Valid: output inside a zero frame
    bool ceil = false;      // Pool: ceil mode (keeps the unpaired last row / column)
    Real limit = 0;         // ClampMax
    size_t param_at = 0;    // first parameter of the layer's table block
    size_t param_count = 0; // entries of the table block (0 for layers without weights)
};

// Activations of one forward pass, kept for the backward pass: act[0] is the
// input, act[i + 1] the output of layer i.
struct Tape {
    std::vector<std::vector<Real>> act;
    std::vector<Real> qparams; // the weights the pass used (rounded when quantised)
    // Scratch of the backward pass.
    std::vector<Real> d0, d1;
};

class Net
{
public:
    explicit Net(Shape input = Shape{});

    // Builders; each appends a layer after the current output. Shapes must
    // suit the layer (the builders of this file only make valid nets).
    Net &conv3_pad(int n_out);
    Net &conv3_valid(int n_out, bool framed);
    Net &pool(bool ceil_mode);
    Net &flatten();
    Net &full(int n_out);
    Net &relu();
    Net &clamp_max(Real limit);

    Shape input_shape() const { return input_; }
    Shape output_shape() const { return layers_.empty() ? input_ : layers_.back().out; }
    const std::vector<Layer> &layers() const { return layers_; }

    // The parameters in engine table order (table value / 65536).
    size_t param_count() const { return params_.size(); }
    std::vector<Real> &params() { return params_; }
    const std::vector<Real> &params() const { return params_; }

    // Rounding of the weights to 1/65536 in the forward pass (default on).
    bool quantised = true;

    // Seeded initialisation: weights uniform in +-sqrt(6 / fan_in) rounded to
    // 1/65536, biases 0.
    void init(uint64_t seed);

    // Parameters from an engine table of exactly param_count() entries.
    // False (nothing changed) on another length.
    bool import_table(const int32_t *table, size_t n);
    bool import_table(const std::vector<int32_t> &table) { return import_table(table.data(), table.size()); }
    // Engine table of the parameters, each rounded to the nearest 1/65536
    // (halves away from zero). False (out untouched) when a value is not
    // finite or out of the int32 range; `why` then names the entry.
    bool export_table(std::vector<int32_t> &out, std::string *why = nullptr) const;

    // Forward pass of one input (input_shape().size() values); returns the
    // output (output_shape().size() values), which lives in the tape.
    const std::vector<Real> &forward(const Real *input, Tape &tape) const;
    // Output only.
    std::vector<Real> predict(const Real *input) const;
    // Backward pass of the tape's forward pass: adds d(loss)/d(params) for
    // the output gradient d_out to grad (param_count() values). When d_input
    // is not null it receives d(loss)/d(input).
    void backward(Tape &tape, const Real *d_out, std::vector<Real> &grad,
                  std::vector<Real> *d_input = nullptr) const;

private:
    Net &add(Layer l);
    Shape input_;
    std::vector<Layer> layers_;
    std::vector<Real> params_;
};

// Rounded to the nearest 1/65536 (what the engine table holds).
Real quantise(Real v);

// Engine activations (1/256 units) as inputs.
std::vector<Real> from_engine(const int32_t *v, size_t n);

// Adam (Kingma & Ba) over a Net's parameters.
class Adam
{
public:
    explicit Adam(size_t n, Real rate = 1e-3, Real beta1 = 0.9, Real beta2 = 0.999, Real eps = 1e-8);
    // One step with the gradient (already averaged over the batch).
    void step(std::vector<Real> &params, const std::vector<Real> &grad);
    Real rate;
    uint64_t steps() const { return t_; }

private:
    Real b1_, b2_, eps_;
    uint64_t t_ = 0;
    Real b1t_ = 1, b2t_ = 1; // beta1^t, beta2^t
    std::vector<Real> m_, v_;
};

// Losses of one sample; each returns the loss and writes d(loss)/d(output).
// Softmax cross-entropy (natural log) of logits z[0..n) with class `label`.
Real softmax_xent(const Real *z, int n, int label, Real *d);
// Two-way softmax cross-entropy of log-odds (z[1] - z[0]) for `positive`;
// the same as softmax_xent with n = 2.
Real two_way_xent(const Real *z, bool positive, Real *d);
// Mean squared error over n values.
Real mse(const Real *y, const Real *target, size_t n, Real *d);

// ---- The three host-road networks, in engine table order ----------------------

// Match prediction, standard two-block shape {c, w, h, a, b}: conv c->a,
// conv a->a, floor pool, conv a->b, conv b->b, floor pool, flatten, full 32,
// ReLU, full 2. Output 2 values; the engine's rc is 256 * (out1 - out0).
Net match_predict(int c, int w, int h, int a, int b);
// RI528 5 planes: {5, 50, 10, 4, 8} (WGT_IMAGE_MATCH_PREDICT, 7454 entries).
Net match_predict_ri528();

// Border 7-to-3 (ml_vgg_generate_edge_7to3) for row length A (>= 5): input
// one 7 x A plane (the seven known lines), output one 3 x plane (the
// three new lines at columns 2 .. A-3), clamped at 255/256.
Net border_7to3(int A);

// Block quality 16 (ml_vgg_inference_qty_16): input one 16 x 16 block, conv
// 1->4, floor pool, conv 4->8, floor pool, flatten 128, full 32, ReLU, full 3.
Net quality_16();

} // namespace nn
