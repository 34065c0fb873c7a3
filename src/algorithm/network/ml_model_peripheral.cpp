// Networks of the image-type, palm, water, VDM, latent, fake-finger and
// compatibility families: fixed layer sequences over the engine.
#include "ml_model_peripheral.h"

#include "DeepLearningLib.h"
#include "KernelSysLib.h"
#include "g3_table.h"
#include "ml_scratch.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace
{
// Accepts a table only when its length is positive, fits the 32-bit count that g3_table_fits
// takes, and that check returns nonzero; a zero or negative length is refused without calling the
// library.
bool tableOk(const int32_t *t, int64_t len)
{
    return len > 0 && len <= INT32_MAX && g3_table_fits(t, static_cast<uint32_t>(len)) != 0;
}

// Adds through uint32_t so a sum past INT32_MAX wraps modulo 2^32 instead of overflowing a signed
// int; for example INT32_MAX + 1 gives INT32_MIN.
int32_t wrapAdd(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Element-wise dst += src with wrapping; the residual blocks pass the padded word count, so border
// words are summed along with the planes.
void addInto(int32_t *dst, const int32_t *src, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = wrapAdd(dst[i], src[i]);
    }
}

// Clamps negatives to zero in place; used between fully connected layers.
void reluInPlace(int32_t *v, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        v[i] = std::max(v[i], 0);
    }
}

// Rounds a non-negative size up when halving, the output size of a stride-2 layer: 27 gives 14, 5
// gives 3, 108 gives 54.
int32_t ceilHalf(int32_t v)
{
    return (v + 1) / 2;
}

// Wrapping difference, used for the two-output nets' single score (for example out1 - out0), so
// extreme outputs cannot overflow.
int32_t wrapSub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// ---- Padded work area ----------------------------------------------------------

struct Area {
    // Three views into one work area: in is the padded 110x22 window plane, and a and b are the
    // two tensor areas that layers alternate between. In words that is 2420 + 19360 + 19360 =
    // 41140, which at four bytes each is ML_TYPICAL_AREA_BYTES.
    int32_t *in, *a, *b;
    explicit Area(int32_t *area)
        : in(area), a(area + ML_TYPICAL_PLANE_WORDS),
          b(area + ML_TYPICAL_PLANE_WORDS + ML_TYPICAL_TENSOR_WORDS)
    {
    }
};

// Padded m x n layer: clears the target stack, then convolves.
int32_t padConv(const int32_t *in, int32_t w, int32_t h, int32_t *out, const int32_t *t, int32_t n_in,
                int32_t n_out, int32_t s)
{
    // Output size rounds up: w = 27 with s = 2 gives (27 + 1) / 2 = 14, while s = 1 keeps the
    // size.
    const int32_t ow = (w + s - 1) / s, oh = (h + s - 1) / s;
    // The whole padded output stack, n_out planes of (ow + 2) x (oh + 2), is zeroed first so its
    // one-word border is zero for the next padded layer; for 16 channels at 14x3 that is 16 * 16 *
    // 5 = 1280 words.
    std::memset(out, 0, sizeof(int32_t) * static_cast<size_t>(n_out) * (ow + 2) * (oh + 2));
    // The result is the number of table words this layer used; callers add it to their table
    // pointer to reach the next layer's weights.
    return dl_rn_layer_convolution_typical_mxn(in, w, h, out, t, n_in, n_out, s);
}

int32_t padWords(int32_t c, int32_t w, int32_t h)
{
    // Words of c padded planes; 8 channels at 54x10 give 8 * 56 * 12 = 5376.
    return c * (w + 2) * (h + 2);
}

// Two fully connected layers with a ReLU between them.
void fcReluFc(const int32_t *v, int32_t n, const int32_t *t, int32_t hidden, int32_t *out, int32_t n_out)
{
    // The hidden layer lives on the stack, so hidden must not exceed 128; the callers pass 32 or
    // 128.
    int32_t hid[128];
    // The first layer's word count moves t on to the second layer's weights.
    t += dl_rn_full_connect(v, n, hid, t, hidden);
    reluInPlace(hid, hidden);
    dl_rn_full_connect(hid, hidden, out, t, n_out);
}

// The palm residual net on the work area (108x20 window).
void palmPadded(int32_t *area, const int32_t *weights, int32_t *out2)
{
    // Layers ping-pong between a and b, each convolution advancing t; the stride-1 layers at 54x10
    // and 27x5 get their own input added back, forming residual blocks.
    Area r(area);
    const int32_t *t = weights;
    t += padConv(r.in, 108, 20, r.a, t, 1, 4, 1);
    t += padConv(r.a, 108, 20, r.b, t, 4, 8, 2); // 54x10
    t += padConv(r.b, 54, 10, r.a, t, 8, 8, 1);
    // r.b still holds the input of the layer just written to r.a, so this adds the skip connection
    // over all padded words.
    addInto(r.a, r.b, padWords(8, 54, 10));
    t += padConv(r.a, 54, 10, r.b, t, 8, 16, 2); // 27x5
    t += padConv(r.b, 27, 5, r.a, t, 16, 16, 1);
    addInto(r.a, r.b, padWords(16, 27, 5));
    // Pooling 27x5 with rounding up gives 14x3; its padded target is cleared first.
    std::memset(r.b, 0, sizeof(int32_t) * padWords(16, 14, 3));
    dl_max_pool_typical(r.a, 27, 5, 16, r.b); // 14x3
    // 672 = 16 channels * 14 * 3, the flattened vector that feeds FC 672 -> 32 -> 2.
    std::memset(r.a, 0, sizeof(int32_t) * 672);
    flatten_typical_type2(r.b, 14, 3, r.a, 16);
    fcReluFc(r.a, 672, t, 32, out2, 2);
}

// The plain residual palm net: c_in planes of w x h (108x20 or 132x32).
int32_t palmPlain(const int32_t *in, int32_t c_in, int32_t w, int32_t h, const int32_t *weights,
                  int32_t *out2)
{
    // The two stride-2 layers round sizes up: 108x20 gives 54x10 then 27x5, and 132x32 gives 66x16
    // then 33x8.
    const int32_t w2 = ceilHalf(w), h2 = ceilHalf(h), w4 = ceilHalf(w2), h4 = ceilHalf(h2);
    // The final pool size is taken by floor: 27x5 gives 13x2 (np = 416) and 33x8 gives 16x4 (np =
    // 1024), exactly what the stack vector v holds.
    const int32_t pw = w4 / 2, ph = h4 / 2;
    const int32_t n1 = 4 * w * h, n2 = 8 * w2 * h2, n4 = 16 * w4 * h4, np = 16 * pw * ph;
    // One scratch block holds c1 to c5 and the pooled planes back to back; its size is the sum of
    // the word counts above, so the pointers below never overlap.
    MlScratch s(int64_t{n1} + 2 * n2 + 2 * n4 + np);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *c1 = s.get(), *c2 = c1 + n1, *c3 = c2 + n2, *c4 = c3 + n2, *c5 = c4 + n4, *p = c5 + n4;
    // One convolution: its input and size, its output buffer, channel counts and stride; the table
    // is walked in the order of the steps array.
    struct Step {
        const int32_t *in;
        int32_t w, h;
        int32_t *out;
        int32_t n_in, n_out, stride;
    };
    const Step steps[] = {{in, w, h, c1, c_in, 4, 1},
                          {c1, w, h, c2, 4, 8, 2},
                          {c2, w2, h2, c3, 8, 8, 1},
                          {c3, w2, h2, c4, 8, 16, 2},
                          {c4, w4, h4, c5, 16, 16, 1}};
    const int32_t *t = weights;
    for (const Step &st : steps) {
        const int32_t n =
            dl_rn_forward_propagations(st.in, st.w, st.h, st.out, t, st.n_in, st.n_out, st.stride);
        // A negative count from the engine stops the net; it is reported as ML_ERR_MEMORY and out2
        // is left unwritten.
        if (n < 0) {
            return ML_ERR_MEMORY;
        }
        t += n;
        // The two stride-1 layers are recognised by their output buffer, and each adds the layer's
        // own input; c2 and c3 share size n2, c4 and c5 share n4.
        if (st.out == c3) { // residual layers: add their own input
            addInto(c3, c2, n2);
        } else if (st.out == c5) {
            addInto(c5, c4, n4);
        }
    }
    int32_t v[1024];
    // Max pool of the 16 channels at w4 x h4 into p; flattening then gives np values for FC np ->
    // 32 -> 2.
    _dl_max_pools_flexible(c5, w4, h4, p, 16, 0);
    flatten(p, pw, ph, v, 16);
    fcReluFc(v, np, t, 32, out2, 2);
    return 0;
}

// Two stride-2 layers, flatten, FC -> 16, ReLU, FC -> 2 (two w x h planes).
int32_t waterNet(const int32_t *in, int32_t w, int32_t h, const int32_t *weights, int32_t *out2)
{
    // Both layers use stride 2: 108x20 goes to 54x10 and 27x5, so n2 = 8 * 27 * 5 = 1080 feature
    // values.
    const int32_t w2 = ceilHalf(w), h2 = ceilHalf(h), w4 = ceilHalf(w2), h4 = ceilHalf(h2);
    const int32_t n1 = 4 * w2 * h2, n2 = 8 * w4 * h4;
    // c1 takes n1 words; c2 and the flattened vector v take n2 each.
    MlScratch s(int64_t{n1} + 2 * n2);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *c1 = s.get(), *c2 = c1 + n1, *v = c2 + n2;
    const int32_t *t = weights;
    // Two input planes, four output channels; each layer's word count advances t.
    int32_t n = dl_rn_forward_propagations(in, w, h, c1, t, 2, 4, 2);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    n = dl_rn_forward_propagations(c1, w2, h2, c2, t, 4, 8, 2);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    flatten(c2, w4, h4, v, 8);
    fcReluFc(v, n2, t, 16, out2, 2);
    return 0;
}

// Class search from index -1 with value -65,535, strictly greater replaces.
int32_t waterClass(const int32_t *o)
{
    // Strictly greater replaces, so a tie goes to class 0, and -1 is left only when both outputs
    // are at most -65535.
    int32_t cls = -1, best = -65535;
    for (int32_t k = 0; k < 2; ++k) {
        if (o[k] > best) {
            best = o[k];
            cls = k;
        }
    }
    return cls;
}

int32_t waterCommon(const int32_t *in, int32_t w, int32_t h, const int32_t *weights, int64_t len,
                    int32_t *percent2, int32_t *cls)
{
    // Arguments and table length are checked before any scratch is taken, so a refused call writes
    // neither percent2 nor cls.
    if (in == nullptr || percent2 == nullptr || cls == nullptr || !tableOk(weights, len)) {
        return ML_ERR_ARGUMENT;
    }
    int32_t o[2];
    const int32_t rc = waterNet(in, w, h, weights, o);
    if (rc < 0) {
        return rc;
    }
    // Percentages come from the softmax of the raw outputs, while the class is chosen on the raw
    // outputs themselves.
    ml_percent_softmax(o, 2, percent2);
    *cls = waterClass(o);
    return 0;
}

// conv 1->4, floor pool, [conv 4->8, floor pool], flatten, FC -> 1.
int32_t vdmNet(const int32_t *in, int32_t w, int32_t h, bool second, const int32_t *weights, int64_t len,
               int32_t *out)
{
    if (in == nullptr || out == nullptr || !tableOk(weights, len)) {
        return ML_ERR_ARGUMENT;
    }
    // Pools here round down: 57x46 gives 28x23, and 116x20 gives 58x10 then 29x5.
    const int32_t pw = w / 2, ph = h / 2, qw = pw / 2, qh = ph / 2;
    // Without the second stage n2 and nq are zero, so c2 and p2 take no space; for 57x46, np = 4 *
    // 28 * 23 = 2576 values are flattened.
    const int32_t n1 = 4 * w * h, np = 4 * pw * ph, n2 = second ? 8 * pw * ph : 0,
                  nq = second ? 8 * qw * qh : 0;
    const int32_t nv = second ? nq : np;
    // Scratch holds c1, p1, c2, p2 and v in that order, matching the pointers below.
    MlScratch s(int64_t{n1} + np + n2 + nq + nv);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *c1 = s.get(), *p1 = c1 + n1, *c2 = p1 + np, *p2 = c2 + n2, *v = p2 + nq;
    const int32_t *t = weights;
    int32_t n = dl_rn_forward_propagations(in, w, h, c1, t, 1, 4, 1);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    _dl_max_pools_flexible(c1, w, h, p1, 4, 0);
    if (second) {
        n = dl_rn_forward_propagations(p1, pw, ph, c2, t, 4, 8, 1);
        if (n < 0) {
            return ML_ERR_MEMORY;
        }
        t += n;
        _dl_max_pools_flexible(c2, pw, ph, p2, 8, 0);
        flatten(p2, qw, qh, v, 8);
    } else {
        flatten(p1, pw, ph, v, 4);
    }
    // A single output; t has already been advanced past every convolution.
    dl_rn_full_connect(v, nv, out, t, 1);
    return 0;
}

// A chain of plain 3x3 stride-1 layers and floor pools; 'P' in the plan
// pools, a number is the output channel count of the next convolution.
// Returns the final planes' sizes and the table position through the
// arguments; the result buffer is the last one written.
struct Plan {
    // Running state of a plan: table pointer, the current planes' width, height and channel count,
    // and the buffer holding them; runPlan updates all of it.
    const int32_t *t;
    int32_t w, h, c;
    int32_t *cur;
};

// Alternates dst between bufA and bufB, each step reading the previous step's output; a step of 0
// max pools and halves w and h by floor (64x56 goes to 32x28), any other value is the output
// channel count of a stride-1 convolution. Both buffers must hold the largest stage.
int32_t runPlan(Plan &p, std::initializer_list<int32_t> steps, int32_t *bufA, int32_t *bufB,
                const float *scales)
{
    const int32_t *src = p.cur;
    int32_t *bufs[2] = {bufA, bufB};
    int which = 0;
    for (int32_t st : steps) {
        int32_t *dst = bufs[which];
        which ^= 1;
        if (st == 0) { // pool
            _dl_max_pools_flexible(const_cast<int32_t *>(src), p.w, p.h, dst, p.c, 0);
            p.w /= 2;
            p.h /= 2;
        } else {
            // With scales the int8 convolution is used and gets the current slice of per-channel
            // scales.
            const int32_t n =
                scales != nullptr
                    ? dl_rn_forward_propagations_uint8(src, p.w, p.h, dst, p.t, p.c, st, 1, scales)
                    : dl_rn_forward_propagations(src, p.w, p.h, dst, p.t, p.c, st, 1);
            // On a negative count the plan stops with p partly advanced; callers then drop the
            // result.
            if (n < 0) {
                return ML_ERR_MEMORY;
            }
            if (scales != nullptr) {
                // One scale per output channel, so the ET516 plan 4, 8, 12, 16 uses 4 + 8 + 12 +
                // 16 = 40 scales, the length of ml_et516_int8_scales.
                scales += st;
            }
            p.t += n;
            p.c = st;
        }
        src = dst;
    }
    // After the plan p.cur points at whichever buffer the last step wrote.
    p.cur = const_cast<int32_t *>(src);
    return 0;
}

// Fully connected chain with a ReLU after every layer but the last.
void fcChain(const int32_t *in, int32_t n, const int32_t *t, std::initializer_list<int32_t> sizes,
             int32_t *out)
{
    // Hidden layers alternate between a and b on the stack, so every size but the last must be at
    // most 128; the last layer writes straight to out.
    int32_t a[128], b[128];
    const int32_t *src = in;
    size_t k = 0;
    for (int32_t m : sizes) {
        // last is true on the final size, which gets no ReLU.
        const bool last = ++k == sizes.size();
        int32_t *dst = last ? out : (src == a ? b : a);
        t += dl_rn_full_connect(src, n, dst, t, m);
        if (!last) {
            reluInPlace(dst, m);
        }
        src = dst;
        // Each layer's output count is the next layer's input count.
        n = m;
    }
}

int32_t relu11(int32_t v)
{
    // Zero for negatives, else truncating division by 2048: 4096 gives 2, 2047 gives 0.
    return v < 0 ? 0 : v >> 11;
}

// act(s) of the latent conv layers: 0 when negative, else rounded s / 65536.
int32_t latentAct(uint32_t s)
{
    // The accumulator wraps as unsigned and is read back as signed. Adding 32768 before the shift
    // rounds half up, so 98304 (1.5 * 65536) gives 2; the int64 sum keeps values near INT32_MAX
    // from overflowing.
    const int32_t v = static_cast<int32_t>(s);
    return v < 0 ? 0 : static_cast<int32_t>((int64_t{v} + 32768) >> 16);
}
} // namespace

extern "C" {

#include "dl_sigmoid_tables.inc"

// Read in order by runPlan, one per output channel: 4 for the first convolution, 8 for the second,
// 12 for the third and 16 for the fourth.
const float ml_et516_int8_scales[40] = {
    0.003088f, 0.002689f, 0.004187f, 0.004569f,                                             // 1->4
    0.012983f, 0.024190f, 0.005614f, 0.012554f, 0.005781f, 0.010312f, 0.009627f, 0.011959f, // 4->8
    0.003868f, 0.002740f, 0.003168f, 0.002399f, 0.002119f, 0.002595f,                       // 8->12
    0.001711f, 0.001745f, 0.003066f, 0.002700f, 0.001730f, 0.002450f,                       //
    0.002441f, 0.004333f, 0.001221f, 0.004078f, 0.001606f, 0.003646f, 0.001263f, 0.001397f, // 12->16
    0.001347f, 0.001491f, 0.001061f, 0.001527f, 0.001007f, 0.001702f, 0.001771f, 0.001574f, //
};

// ---- Work area ----------------------------------------------------------------

void ml_rn_create_multiple_padding(const int32_t *src, int32_t *dst, int32_t c, int32_t w, int32_t h)
{
    // Null pointers make this a no-op.
    if (src != nullptr && dst != nullptr) {
        dl_create_multiple_padding(src, dst, c, w, h, 1);
    }
}

int32_t *ml_rn_mdl_typical_init(const int32_t *window)
{
    if (window == nullptr) {
        return nullptr;
    }
    // ML_TYPICAL_AREA_BYTES / 4 = 41140 words; the window is then written into the padded plane at
    // the start, and the caller owns the block until ml_rn_mdl_typical_uninit.
    auto *area = static_cast<int32_t *>(KSCAlloc(ML_TYPICAL_AREA_BYTES / sizeof(int32_t), sizeof(int32_t)));
    if (area != nullptr) {
        ml_rn_create_multiple_padding(window, area, 1, 108, 20);
    }
    return area;
}

void ml_rn_mdl_typical_uninit(int32_t *area)
{
    KSFree(area);
}

// ---- Whole-window networks -------------------------------------------------------

int32_t ml_rn_inference_typical_six_classes_616(int32_t *area, const int32_t *weights, int32_t *logits6)
{
    // Strided layers round up: 108x20 goes to 54x10, 27x5, 14x3 and 7x2.
    if (area == nullptr || logits6 == nullptr || !tableOk(weights, ML_LEN_SIX_CLASSES_616)) {
        return ML_ERR_ARGUMENT;
    }
    Area r(area);
    const int32_t *t = weights;
    // Unlike the palm net, the first layer already has stride 2.
    t += padConv(r.in, 108, 20, r.a, t, 1, 4, 2); // 54x10
    t += padConv(r.a, 54, 10, r.b, t, 4, 8, 2);   // 27x5
    t += padConv(r.b, 27, 5, r.a, t, 8, 8, 1);
    addInto(r.a, r.b, padWords(8, 27, 5));
    t += padConv(r.a, 27, 5, r.b, t, 8, 16, 2); // 14x3
    t += padConv(r.b, 14, 3, r.a, t, 16, 16, 1);
    addInto(r.a, r.b, padWords(16, 14, 3));
    t += padConv(r.a, 14, 3, r.b, t, 16, 32, 2); // 7x2
    // 448 = 32 channels * 7 * 2, the input of FC 448 -> 128 -> 6.
    std::memset(r.a, 0, sizeof(int32_t) * 448);
    flatten_typical_type2(r.b, 7, 2, r.a, 32);
    fcReluFc(r.a, 448, t, 128, logits6, 6);
    return 0;
}

int32_t ml_rn_inference_typical_palm_616(int32_t *area, const int32_t *weights, int32_t *out2)
{
    if (area == nullptr || out2 == nullptr || !tableOk(weights, ML_LEN_PALM_616)) {
        return ML_ERR_ARGUMENT;
    }
    palmPadded(area, weights, out2);
    return 0;
}

int32_t ml_rn_inference_typical_palm_general(int32_t *area, const int32_t *weights, int32_t *out2)
{
    // Same layout and table length as the 616 palm net, so it delegates.
    return ml_rn_inference_typical_palm_616(area, weights, out2);
}

int32_t ml_rn_inference_typical_palm_general1C(const int32_t *input, const int32_t *weights, int32_t *out2)
{
    if (input == nullptr || out2 == nullptr || !tableOk(weights, ML_LEN_PALM_1C)) {
        return ML_ERR_ARGUMENT;
    }
    // One input channel at 108x20; the 2C variant differs only in two input channels and ET617 in
    // the 132x32 size.
    return palmPlain(input, 1, 108, 20, weights, out2);
}

int32_t ml_rn_inference_typical_palm_general2C(const int32_t *input, const int32_t *weights, int32_t *out2)
{
    if (input == nullptr || out2 == nullptr || !tableOk(weights, ML_LEN_PALM_2C)) {
        return ML_ERR_ARGUMENT;
    }
    return palmPlain(input, 2, 108, 20, weights, out2);
}

int32_t ml_rn_inference_typical_palm_ET617(const int32_t *input, const int32_t *weights, int32_t *out2)
{
    if (input == nullptr || out2 == nullptr || !tableOk(weights, ML_LEN_PALM_ET617)) {
        return ML_ERR_ARGUMENT;
    }
    return palmPlain(input, 1, 132, 32, weights, out2);
}

int32_t ml_inference_water_detect(const int32_t *input, const int32_t *weights, int32_t *percent2,
                                  int32_t *cls)
{
    return waterCommon(input, 108, 20, weights, ML_LEN_WATER, percent2, cls);
}

int32_t ml_inference_water_detect_617(const int32_t *input, const int32_t *weights, int32_t *percent2,
                                      int32_t *cls)
{
    return waterCommon(input, 132, 32, weights, ML_LEN_WATER_617, percent2, cls);
}

int32_t ml_predict_VDM(const int32_t *input, const int32_t *weights, int32_t *out)
{
    // Single convolution stage at 57x46; the two wider VDM nets add a second stage.
    return vdmNet(input, 57, 46, false, weights, ML_LEN_VDM_57X46, out);
}

int32_t ml_vgg_predict_528_VDM_crop_116(const int32_t *input, const int32_t *weights, int32_t *out)
{
    return vdmNet(input, 116, 20, true, weights, ML_LEN_VDM_116, out);
}

int32_t ml_inference_predict_VDM_RI528(const int32_t *input, const int32_t *weights, int32_t *out)
{
    return vdmNet(input, 120, 25, true, weights, ML_LEN_VDM_RI528, out);
}

// ---- Class rules ---------------------------------------------------------------
}

namespace
{
// Runs a 108 x 20 network in a fresh work area holding the window; false when
// the window has another size or the area cannot be had (nothing ran), else
// the network's code in *rc.
template <typename Infer>
bool onTypicalArea(Infer infer, const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                   int32_t *out, int32_t *rc)
{
    // Only a 108x20 window fits the padded work area; rc is written only when true is returned.
    if (w != 108 || h != 20) {
        return false;
    }
    int32_t *area = ml_rn_mdl_typical_init(window);
    if (area == nullptr) {
        return false;
    }
    *rc = infer(area, weights, out);
    // The area is freed whatever infer returned.
    ml_rn_mdl_typical_uninit(area);
    return true;
}
} // namespace

extern "C" {

int32_t ml_image_type_six_classes_616(const int32_t *window, int32_t w, int32_t h, const int32_t *weights)
{
    int32_t o[6];
    int32_t rc = 0;
    if (!onTypicalArea(ml_rn_inference_typical_six_classes_616, window, w, h, weights, o, &rc) || rc < 0) {
        return -1;
    }
    // From index -1 with value 0; only a strictly greater logit replaces.
    int32_t cls = -1, best = 0;
    // Starting from 0 means a class is picked only for a positive logit; logits all at most 0,
    // such as {-3, 0, 0, -1, -2, -5}, give -1.
    for (int32_t k = 0; k < 6; ++k) {
        if (o[k] > best) {
            best = o[k];
            cls = k;
        }
    }
    return cls;
}

int32_t ml_palm_touch_616(const int32_t *window, int32_t w, int32_t h, const int32_t *weights)
{
    int32_t o[2];
    int32_t rc = 0;
    if (!onTypicalArea(ml_rn_inference_typical_palm_616, window, w, h, weights, o, &rc) || rc < 0) {
        return -1;
    }
    // The 64-bit difference cannot overflow; equal outputs give 1.
    return int64_t{o[0]} - o[1] >= 0 ? 1 : 0;
}
}

namespace
{
int32_t percentRule(int32_t rc, const int32_t *o, int32_t *percent2, int32_t threshold)
{
    // A failed net returns -1 before percent2 is written.
    if (rc < 0) {
        return -1;
    }
    int32_t p[2];
    ml_percent_softmax(o, 2, p);
    // percent2 is optional; the rule reads the local copy.
    if (percent2 != nullptr) {
        percent2[0] = p[0];
        percent2[1] = p[1];
    }
    // With threshold 50, p[1] = 40 gives 1 and p[1] = 50 gives 0.
    return p[1] < threshold ? 1 : 0;
}

// A palm network that runs straight on a window of exactly the size it was
// built for, its two outputs read by the percentage rule.
int32_t palmOnWindow(int32_t (*infer)(const int32_t *, const int32_t *, int32_t *), int32_t netW,
                     int32_t netH, const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                     int32_t *percent2, int32_t threshold)
{
    // The window must equal the net's size exactly; these nets run on compact planes, with no work
    // area.
    if (w != netW || h != netH) {
        return -1;
    }
    int32_t o[2];
    return percentRule(infer(window, weights, o), o, percent2, threshold);
}
} // namespace

extern "C" {

int32_t ml_palm_touch_general(const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                              int32_t *percent2, int32_t threshold)
{
    int32_t o[2];
    int32_t rc = 0;
    // rc is not tested here; percentRule turns a negative rc into -1.
    if (!onTypicalArea(ml_rn_inference_typical_palm_general, window, w, h, weights, o, &rc)) {
        return -1;
    }
    return percentRule(rc, o, percent2, threshold);
}

int32_t ml_palm_touch_general1C(const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                                int32_t *percent2, int32_t threshold)
{
    return palmOnWindow(ml_rn_inference_typical_palm_general1C, 108, 20, window, w, h, weights, percent2,
                        threshold);
}

int32_t ml_palm_touch_general2C(const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                                int32_t *percent2, int32_t threshold)
{
    return palmOnWindow(ml_rn_inference_typical_palm_general2C, 108, 20, window, w, h, weights, percent2,
                        threshold);
}

int32_t ml_palm_touch_ET617(const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                            int32_t *percent2, int32_t threshold)
{
    return palmOnWindow(ml_rn_inference_typical_palm_ET617, 132, 32, window, w, h, weights, percent2,
                        threshold);
}

// ---- Latent and fake-finger networks ---------------------------------------------

int32_t ml_fc4(const int32_t *in6, const int32_t *weights, int32_t *out)
{
    if (in6 == nullptr || out == nullptr || !tableOk(weights, ML_LEN_FC4)) {
        return ML_ERR_ARGUMENT;
    }
    // 6 -> 128 -> 128 -> 128 -> 1, with ReLU after each hidden layer.
    fcChain(in6, 6, weights, {128, 128, 128, 1}, out);
    return 0;
}

int32_t ml_fc6_latent_12(const int32_t *in8, const int32_t *weights, int32_t *out)
{
    if (in8 == nullptr || out == nullptr || !tableOk(weights, ML_LEN_FC6_LATENT)) {
        return ML_ERR_ARGUMENT;
    }
    // 8 -> 128 -> 128 -> 128 -> 64 -> 1.
    fcChain(in8, 8, weights, {128, 128, 128, 64, 1}, out);
    return 0;
}

int32_t ml_fc3_latent_12(const int32_t *in8, const int32_t *weights)
{
    if (in8 == nullptr || !tableOk(weights, ML_LEN_FC3_LATENT)) {
        return ML_ERR_ARGUMENT;
    }
    int32_t o;
    // 8 -> 32 -> 16 -> 1; the sign of the single output decides.
    fcChain(in8, 8, weights, {32, 16, 1}, &o);
    // Bad arguments return ML_ERR_ARGUMENT, which callers must tell apart from 0 and 1.
    return o > 0 ? 1 : 0;
}

int32_t ml_cnn_latent_2x400(const int32_t *in800, const int32_t *weights, int32_t *out)
{
    if (in800 == nullptr || out == nullptr || !tableOk(weights, ML_LEN_CNN_LATENT)) {
        return ML_ERR_ARGUMENT;
    }
    // Table layout: 8 filters of 40 weights, 8 biases, 16 filters of 16, 16 biases, then the FC
    // layers, so fc starts 320 + 8 + 256 + 16 = 600 words in.
    const int32_t *w1 = weights, *b1 = w1 + 8 * 40, *w2 = b1 + 8, *b2 = w2 + 16 * 16, *fc = b2 + 16;
    int32_t o1[160], o2[160], v[160];
    // Layer one runs each of 8 filters over each of the 20 windows of 40 inputs, the bias times
    // 256 starting an unsigned sum, giving o1 as 8 rows of 20.
    for (int32_t f = 0; f < 8; ++f) {
        for (int32_t j = 0; j < 20; ++j) {
            uint32_t s = static_cast<uint32_t>(b1[f]) << 8;
            for (int32_t i = 0; i < 40; ++i) {
                s += static_cast<uint32_t>(w1[f * 40 + i]) * static_cast<uint32_t>(in800[40 * j + i]);
            }
            o1[f * 20 + j] = latentAct(s);
        }
    }
    // Row 2f is filter f on windows 0..9, row 2f+1 on windows 10..19: column p
    // pairs window p of image A with window p of image B.
    for (int32_t g = 0; g < 16; ++g) {
        for (int32_t p = 0; p < 10; ++p) {
            uint32_t s = static_cast<uint32_t>(b2[g]) << 8;
            for (int32_t i = 0; i < 16; ++i) {
                // i = 2f reads o1[20f + p] and i = 2f + 1 reads o1[20f + 10 + p].
                s += static_cast<uint32_t>(w2[g * 16 + i]) * static_cast<uint32_t>(o1[p + 10 * i]);
            }
            o2[g * 10 + p] = latentAct(s);
        }
    }
    // o2 is 16 channels of 10 positions; flattening gives 160 values for FC 160 -> 64 -> 32 -> 2.
    flatten(o2, 10, 1, v, 16);
    int32_t o[2];
    fcChain(v, 160, fc, {64, 32, 2}, o);
    *out = wrapSub(o[1], o[0]);
    return 0;
}

int64_t ml_vgg6_linear_length(int32_t w, int32_t h)
{
    // The floors match the two floor pools: w = h = 16 gives 4 * 4 * 8 = 128 features and 152 +
    // 1752 + 8 * 129 + 9 = 2945 words.
    return 152 + 3 * 584 + 8 * (int64_t{w / 4} * (h / 4) * 8 + 1) + 9;
}

int64_t ml_vgg6_length(int32_t w, int32_t h)
{
    // At 16x16: 112 + 148 + 296 + 584 + 32 * 129 + 66 = 5334 words.
    return 112 + 148 + 296 + 584 + 32 * (int64_t{w / 4} * (h / 4) * 8 + 1) + 66;
}

namespace
{
// The two VGG6 nets: conv c_in->a, a->a, pool, a->8, 8->8, pool, flatten,
// FC -> hidden, ReLU, FC -> n_out.
int32_t vgg6Common(const int32_t *input, int32_t w, int32_t h, int32_t c_in, int32_t a,
                   const int32_t *weights, int64_t len, int32_t hidden, int32_t n_out, int32_t *o)
{
    // The bounds keep both pooled sizes at least 1 and every buffer size well inside int32.
    if (input == nullptr || w < 4 || h < 4 || w > 4096 || h > 4096 || !tableOk(weights, len)) {
        return ML_ERR_ARGUMENT;
    }
    // Each buffer holds 8 planes of w x h, the largest stage, since a is at most 8.
    const int64_t big = 8 * int64_t{w} * h;
    MlScratch s(2 * big);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    Plan p{weights, w, h, c_in, const_cast<int32_t *>(input)};
    // Plan a, a, pool, 8, 8, pool ping-pongs between the halves of s; p.t then sits at the FC
    // weights.
    if (runPlan(p, {a, a, 0, 8, 8, 0}, s.get(), s.get() + big, nullptr) < 0) {
        return ML_ERR_MEMORY;
    }
    // After two floor pools w = h = 16 gives 4 * 4 * 8 = 128.
    const int32_t n = p.w * p.h * 8;
    MlScratch v(n);
    if (v.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    flatten(p.cur, p.w, p.h, v.get(), 8);
    // hidden is 8 or 32 here, within hid.
    int32_t hid[32];
    const int32_t *t = p.t + dl_rn_full_connect(v.get(), n, hid, p.t, hidden);
    reluInPlace(hid, hidden);
    dl_rn_full_connect(hid, hidden, o, t, n_out);
    return 0;
}
} // namespace

int32_t ml_vgg6_linear(const int32_t *input, int32_t w, int32_t h, const int32_t *weights, int32_t *out)
{
    if (out == nullptr) {
        return ML_ERR_ARGUMENT;
    }
    int32_t o;
    // Two input planes, a = 8, hidden 8, one output.
    const int32_t rc = vgg6Common(input, w, h, 2, 8, weights, ml_vgg6_linear_length(w, h), 8, 1, &o);
    // The clamp to 0..768 runs only on success; on error *out is untouched.
    if (rc == 0) {
        *out = std::clamp(o, 0, 768);
    }
    return rc;
}

int32_t ml_vgg6(const int32_t *input, int32_t w, int32_t h, const int32_t *weights, int32_t *out)
{
    if (out == nullptr) {
        return ML_ERR_ARGUMENT;
    }
    int32_t o[2];
    // Three input planes, a = 4, hidden 32, two outputs.
    const int32_t rc = vgg6Common(input, w, h, 3, 4, weights, ml_vgg6_length(w, h), 32, 2, o);
    if (rc == 0) {
        *out = wrapSub(o[1], o[0]);
    }
    return rc;
}

namespace
{
int32_t et516(const int32_t *input, const int32_t *weights, int32_t *out, bool int8)
{
    if (input == nullptr || out == nullptr || !tableOk(weights, ML_LEN_ET516)) {
        return ML_ERR_ARGUMENT;
    }
    // 8 channels at full 64x56, the largest stage of plan 4, 8, pool, 12, 16, pool.
    const int64_t big = 8 * 64 * 56;
    MlScratch s(2 * big);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    Plan p{weights, 64, 56, 1, const_cast<int32_t *>(input)};
    // 64x56 goes to 32x28 then 16x14; 16 channels give 16 * 16 * 14 = 3584 flattened values.
    if (runPlan(p, {4, 8, 0, 12, 16, 0}, s.get(), s.get() + big, int8 ? ml_et516_int8_scales : nullptr) < 0) {
        return ML_ERR_MEMORY;
    }
    int32_t v[3584], hid[32], o[2];
    flatten(p.cur, 16, 14, v, 16);
    if (int8) {
        // On the int8 path the hidden values are narrowed by relu11 before the second int8 layer.
        const int32_t *t = p.t + dl_rn_full_connect_int8(v, 3584, hid, p.t, 32);
        for (int32_t &x : hid) {
            x = relu11(x);
        }
        dl_rn_full_connect_int8(hid, 32, o, t, 2);
    } else {
        fcReluFc(v, 3584, p.t, 32, o, 2);
    }
    *out = wrapSub(o[1], o[0]);
    return 0;
}
} // namespace

int32_t ml_inference_predict_ET516_int16(const int32_t *input, const int32_t *weights, int32_t *out)
{
    return et516(input, weights, out, false);
}

int32_t ml_inference_predict_ET516_int8(const int32_t *input, const int32_t *weights, int32_t *out)
{
    return et516(input, weights, out, true);
}

int32_t ml_inference_predict_ET516_int16_2(const int32_t *input, const int32_t *weights, int32_t *out)
{
    if (input == nullptr || out == nullptr || !tableOk(weights, ML_LEN_ET516_2)) {
        return ML_ERR_ARGUMENT;
    }
    // The largest stage is 4 channels at 56x56.
    const int64_t big = 4 * 56 * 56;
    MlScratch s(2 * big);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    Plan p{weights, 56, 56, 1, const_cast<int32_t *>(input)};
    // Four convolution-pool pairs: 56 -> 28 -> 14 -> 7 -> 3 (floor), so 32 channels give 32 * 3 *
    // 3 = 288 values.
    if (runPlan(p, {4, 0, 8, 0, 16, 0, 32, 0}, s.get(), s.get() + big, nullptr) < 0) {
        return ML_ERR_MEMORY;
    }
    int32_t v[288], o[2];
    flatten(p.cur, 3, 3, v, 32);
    dl_rn_full_connect(v, 288, o, p.t, 2);
    *out = wrapSub(o[0], o[1]);
    return 0;
}

int64_t ml_one_dimention_length(int32_t w, int32_t h)
{
    // The pool rounds up here: w = 108 gives 54.
    const int64_t pw = ceilHalf(w), ph = ceilHalf(h);
    // blk(nin, nout) counts nout * (3 * nin + 1) words. At 108x20: 28 + 3 * 52 + 200 + 100 + 64 *
    // (54 * 10 * 4 + 1) + 128 * 65 = 147108.
    const auto blk = [](int64_t nin, int64_t nout) { return nout * (nin * 3 + 1); };
    return blk(2, 4) + 3 * blk(4, 4) + blk(8, 8) + blk(8, 4) + 64 * (pw * ph * 4 + 1) + 128 * 65;
}

int32_t ml_one_dimention(const int32_t *input, int32_t w, int32_t h, const int32_t *weights, uint8_t *record)
{
    if (input == nullptr || record == nullptr || w < 2 || h < 2 || w > 4096 || h > 4096 ||
        !tableOk(weights, ml_one_dimention_length(w, h))) {
        return ML_ERR_ARGUMENT;
    }
    // The pool keeps an odd last row or column, so the second stage runs on
    // the pooled planes' own size.
    const int32_t pw = ceilHalf(w), ph = ceilHalf(h);
    const int64_t n = int64_t{w} * h, q = int64_t{pw} * ph;
    // Scratch: x1 (4n), stack (8n), pool (8q), y1 (8q), y2 (4q).
    MlScratch s(4 * n + 8 * n + 8 * q + 8 * q + 4 * q);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *x1 = s.get(), *stack = x1 + 4 * n, *pool = stack + 8 * n, *y1 = pool + 8 * q, *y2 = y1 + 8 * q;
    struct Step {
        const int32_t *in;
        int32_t w, h;
        int32_t *out;
        int32_t n_in, n_out, vertical;
    };
    // Layers with vertical 0 and 1 alternate; the two vertical outputs fill the lower and upper
    // halves of stack, so the pool sees 8 channels at w x h.
    const Step steps[] = {{input, w, h, x1, 2, 4, 0},  {x1, w, h, stack, 4, 4, 1},
                          {stack, w, h, x1, 4, 4, 0},  {x1, w, h, stack + 4 * n, 4, 4, 1},
                          {pool, pw, ph, y1, 8, 8, 0}, {y1, pw, ph, y2, 8, 4, 1}};
    const int32_t *t = weights;
    for (const Step &st : steps) {
        // The pool runs once, right before the first step that reads it, after both halves of
        // stack are written.
        if (st.in == pool) {
            _dl_max_pools(stack, w, h, pool, 8);
        }
        const int32_t k = dl_rn_forward_propagations_one_dimension(st.in, st.w, st.h, st.out, t, st.n_in,
                                                                   st.n_out, 1, st.vertical);
        if (k < 0) {
            return ML_ERR_MEMORY;
        }
        t += k;
    }
    // 4 channels of pw x ph; the vector feeds FC -> 64, ReLU, FC -> 128.
    const int32_t nv = static_cast<int32_t>(4 * q);
    MlScratch v(nv);
    if (v.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    flatten(y2, pw, ph, v.get(), 4);
    int32_t hid[64], o[128];
    t += dl_rn_full_connect(v.get(), nv, hid, t, 64);
    reluInPlace(hid, 64);
    dl_rn_full_connect(hid, 64, o, t, 128);
    for (int32_t i = 0; i < 128; ++i) {
        // Each of the 128 outputs becomes one byte, 1 when non-negative, 0 when negative.
        record[i] = o[i] >= 0 ? 1 : 0;
    }
    return 0;
}

int32_t ml_sigmoid_byte(int32_t o)
{
    // Past the table end the result saturates at 255.
    if (o >= 1600) {
        return 255;
    }
    if (o >= 0) {
        return sigmoid_2e8[o];
    }
    // Negative inputs use the sigmoid's symmetry, 255 - table[-o]; o = -1 reads index 1.
    if (o > -1600) {
        return 255 - sigmoid_2e8[-o];
    }
    // At or below -1600 the result is 0.
    return 0;
}
}
