// Networks of the block-quality, finger-detection, border and image-to-image
// families: fixed layer sequences over the engine (DeepLearningLib).
#include "ml_model.h"

#include "DeepLearningLib.h"
#include "KernelSysLib.h"
#include "g3_table.h"
#include "ml_scratch.h"

#include <algorithm>
#include <cstring>

namespace
{
using Scratch = MlScratch;

bool tableOk(const int32_t *t, uint32_t len)
{
    return g3_table_fits(t, len) != 0;
}

// Relative tap offsets of the border layers for input rows of W values.
struct Offsets {
    // The nine taps of a 3x3 kernel in row-major order, top-left to bottom-right, as index offsets
    // into a plane whose rows hold W values; for example W = 10 gives -11, -10, -9, -1, 0, 1, 9,
    // 10, 11.
    int32_t o[9];
    explicit Offsets(int32_t W) : o{-W - 1, -W, -W + 1, -1, 0, 1, W - 1, W, W + 1} {}
};

int32_t wrapAdd(int32_t a, int32_t b)
{
    // The sum is taken in unsigned arithmetic, so an overflow wraps modulo 2^32 instead of being
    // undefined signed overflow; INT32_MAX + 1 gives INT32_MIN.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void addInto(int32_t *dst, const int32_t *src, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        // Residual shortcut: adds a previous layer's output element by element into the current
        // one.
        dst[i] = wrapAdd(dst[i], src[i]);
    }
}

void reluInPlace(int32_t *v, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        v[i] = std::max(v[i], 0);
    }
}

// Class rule of the three-output heads: 2 if o2 > max(o0, o1), else 1 if
// o0 < o1, else 0.
int32_t threeClass(const int32_t *o)
{
    // Ties never pick 2: o = {5, 5, 5} fails the strict test, and o0 == o1 then gives 0.
    if (o[2] > std::max(o[0], o[1])) {
        return 2;
    }
    return o[0] < o[1] ? 1 : 0;
}

int32_t clampGrey(int32_t v)
{
    // Only the top is clamped; negative values pass through unchanged.
    return std::min(v, 255);
}
} // namespace

extern "C" {

#include "dl_softmax_tables.inc"

void ml_percent_softmax(const int32_t *logits, int32_t n, int32_t *percent)
{
    // Null pointers or n < 1 return without writing anything to percent.
    if (logits == nullptr || percent == nullptr || n < 1) {
        return;
    }
    int32_t m = logits[0];
    for (int32_t k = 1; k < n; ++k) {
        m = std::max(m, logits[k]);
    }
    // e_k fits in 2^48 and at most a few are summed: 64 bits hold every step.
    int64_t e[16];
    int64_t sum = 0;
    // The maximum is taken over all n logits, but at most 16 are exponentiated and at most 16
    // entries of percent are written.
    const int32_t cnt = std::min(n, 16);
    for (int32_t k = 0; k < cnt; ++k) {
        // The shift maps the largest logit to t = 4095, so t >> 8 is at most 15 and t & 255 at
        // most 255, which keeps both table indexes in range; a logit more than 4095 below the
        // maximum gives t < 0 and e = 0.
        const int64_t t = int64_t{logits[k]} - m + 4095; // 64-bit: no overflow for any logits
        // The fractional-part entry times the integer-part entry is scaled down by 2^26, and
        // adding 2^25 first rounds to nearest.
        e[k] = t < 0 ? 0 : (int64_t{exp_rem_1024[t & 255]} * exp_i64[t >> 8] + (int64_t{1} << 25)) >> 26;
        sum += e[k];
    }
    for (int32_t k = 0; k < cnt; ++k) {
        // Integer division truncates, so the entries can sum to less than 100; three equal logits
        // give 33 each, 99 in all.
        percent[k] = static_cast<int32_t>((100 * e[k]) / sum); // the largest logit gives e > 0
    }
}

// ---- Block quality ----------------------------------------------------------

int32_t ml_vgg_inference_qty_16(const int32_t *block, int32_t w, int32_t h, const int32_t *weights)
{
    // Any size other than 16x16 is refused, as is a registered table whose length is not
    // ML_LEN_QTY_16.
    if (block == nullptr || w != 16 || h != 16 || !tableOk(weights, ML_LEN_QTY_16)) {
        return ML_ERR_ARGUMENT;
    }
    // conv 1->4 (16x16), pool, conv 4->8 (8x8), pool, flatten 128, fc 32, ReLU, fc 3.
    Scratch s(4 * 256 + 4 * 64 + 8 * 64 + 8 * 16 + 128 + 32 + 3);
    // The allocation holds 2,083 words: conv 1 output 1,024, pool 256, conv 2 output 512, pool
    // 128, flat vector 128, hidden 32, logits 3.
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    // The buffers sit back to back in that one allocation, each offset the sum of the sizes before
    // it.
    int32_t *c1 = s.get(), *p1 = c1 + 4 * 256, *c2 = p1 + 4 * 64, *p2 = c2 + 8 * 64, *v = p2 + 8 * 16;
    int32_t *hid = v + 128, *out = hid + 32;
    const int32_t *t = weights;
    // Each layer call returns the number of table entries it used, so t walks through the table in
    // layer order; a negative count is reported as ML_ERR_MEMORY.
    int32_t n = dl_rn_forward_propagations(block, 16, 16, c1, t, 1, 4, 1);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    _dl_max_pools_flexible(c1, 16, 16, p1, 4, 0);
    n = dl_rn_forward_propagations(p1, 8, 8, c2, t, 4, 8, 1);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    _dl_max_pools_flexible(c2, 8, 8, p2, 8, 0);
    flatten(p2, 4, 4, v, 8);
    // The return of the last connect is not added to t because no layer reads the table after it.
    t += dl_rn_full_connect(v, 128, hid, t, 32);
    reluInPlace(hid, 32);
    dl_rn_full_connect(hid, 32, out, t, 3);
    return threeClass(out);
}

namespace
{
// The padded 16x16 nets: conv 1->c1, padded ceil pool, optional conv c1->8,
// padded flatten 512, fc 512->4, percent softmax.
int32_t qtyPadded16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch, const int32_t *weights,
                    int32_t *percent, uint32_t len, int32_t c1, bool second)
{
    if (padded == nullptr || scratch == nullptr || percent == nullptr || w != 16 || h != 16 ||
        !tableOk(weights, len)) {
        return ML_ERR_ARGUMENT;
    }
    // The caller's scratch is cleared first, so the one-value frame around each plane starts at
    // zero for the padded layers.
    std::memset(scratch, 0, ML_QTY16_SCRATCH_BYTES);
    // For c1 = 4 the layout takes 1,296 + 400 + 800 + 512 + 4 = 3,012 words; for c1 = 8 it takes
    // 2,592 + 800 + 800 + 516 = 4,708 words (18,832 bytes), both within ML_QTY16_SCRATCH_BYTES.
    int32_t *o1 = scratch, *p1 = o1 + c1 * 18 * 18, *o2 = p1 + c1 * 10 * 10, *v = o2 + 8 * 10 * 10;
    int32_t *logits = v + 512;
    const int32_t *t = weights;
    t += dl_rn_layer_convolution_typical_16x16(padded, o1, t, 1, c1);
    dl_max_pool_typical(o1, 16, 16, c1, p1);
    const int32_t *last = p1;
    // Without the second conv the pooled c1 planes go straight to the flatten, which reads eight
    // planes, so that form needs c1 = 8.
    if (second) {
        t += dl_rn_layer_convolution_typical_8x8(p1, o2, t, c1, 8);
        last = o2;
    }
    // Eight channels of 8x8 give the 512 inputs of the connect.
    flatten_typical(last, 8, 8, v, 8);
    dl_rn_full_connect(v, 512, logits, t, 4);
    ml_percent_softmax(logits, 4, percent);
    return 0;
}
} // namespace

int32_t ml_vgg_inference_qty_RI528_ZA616_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                                            const int32_t *weights, int32_t *percent)
{
    // Four first-layer channels followed by the 4->8 conv.
    return qtyPadded16(padded, w, h, scratch, weights, percent, ML_LEN_QTY_ZA616, 4, true);
}

int32_t MLqty_predict_ZA616_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                               const int32_t *weights, int32_t *percent)
{
    // Same network as ml_vgg_inference_qty_RI528_ZA616_16; the two names differ only in the table
    // the caller passes.
    return ml_vgg_inference_qty_RI528_ZA616_16(padded, w, h, scratch, weights, percent);
}

int32_t MLqty_predict_RI528_ZA616_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                                     const int32_t *weights, int32_t *percent)
{
    return ml_vgg_inference_qty_RI528_ZA616_16(padded, w, h, scratch, weights, percent);
}

int32_t ml_vgg_inference_qty_RI528_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                                      const int32_t *weights, int32_t *percent)
{
    // Eight first-layer channels and no second conv.
    return qtyPadded16(padded, w, h, scratch, weights, percent, ML_LEN_QTY_RI528_8CH, 8, false);
}

int32_t MLqty_predict_RI528_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                               const int32_t *weights, int32_t *percent)
{
    return ml_vgg_inference_qty_RI528_16(padded, w, h, scratch, weights, percent);
}

int32_t ml_vgg_inference_qty_32(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                                const int32_t *weights)
{
    if (padded == nullptr || scratch == nullptr || w != 32 || h != 32 || !tableOk(weights, ML_LEN_QTY_32)) {
        return ML_ERR_ARGUMENT;
    }
    std::memset(scratch, 0, ML_QTY32_SCRATCH_BYTES);
    // Layout: 4 planes of 34x34 (4,624), 4 planes of 18x18 (1,296), 1,024 flat values, a 2-value
    // head and a 3-value head, 6,949 words in all.
    int32_t *o1 = scratch, *p1 = o1 + 4 * 34 * 34, *v = p1 + 4 * 18 * 18, *a = v + 1024, *b = a + 2;
    const int32_t *t = weights;
    t += dl_rn_layer_convolution_typical_32x32(padded, o1, t, 1, 4);
    dl_max_pool_typical(o1, 32, 32, 4, p1);
    flatten_typical(p1, 16, 16, v, 4);
    // Both heads read the same flat vector; their weights follow each other in the table, so t
    // moves only past the first.
    t += dl_rn_full_connect(v, 1024, a, t, 2);
    dl_rn_full_connect(v, 1024, b, t, 3);
    // The two-way head decides class 0 alone; otherwise the three-way rule of threeClass is
    // shifted up by one, giving 3, 2 or 1.
    if (a[0] > a[1]) {
        return 0;
    }
    if (b[2] > std::max(b[0], b[1])) {
        return 3;
    }
    return b[0] < b[1] ? 2 : 1;
}

int32_t MLqty_predict_ET713_32(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                               const int32_t *weights)
{
    return ml_vgg_inference_qty_32(padded, w, h, scratch, weights);
}

namespace
{
// Small shrinking VGG: valid convs 1->2 (14), 2->2 (12), pool (6), 2->4 (4),
// 4->4 (2), pool (1), input-major fc 4->outputs.
int32_t smallVgg(const int32_t *block, const int32_t *weights, int32_t outputs, int32_t *out)
{
    // outputs == 3 selects the 297-entry layout; any other value uses the two-output length.
    const uint32_t len = outputs == 3 ? ML_LEN_SMALL_VGG3 : ML_LEN_SMALL_VGG2;
    if (block == nullptr || out == nullptr || !tableOk(weights, len)) {
        return ML_ERR_ARGUMENT;
    }
    // 836 words: 2 planes of 14x14, 2 of 12x12, 2 of 6x6, 4 of 4x4, 4 of 2x2 and the 4 pooled
    // values.
    Scratch s(2 * 196 + 2 * 144 + 2 * 36 + 4 * 16 + 4 * 4 + 4);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *a = s.get(), *b = a + 2 * 196, *c = b + 2 * 144, *d = c + 2 * 36, *e = d + 4 * 16, *f = e + 16;
    const int32_t *t = weights;
    t += dl_forward_propagations(block, 16, a, t, 1, 2);
    t += dl_forward_propagations(a, 14, b, t, 2, 2);
    dl_max_pools(b, 12, c, 2);
    t += dl_forward_propagations(c, 6, d, t, 2, 4);
    t += dl_forward_propagations(d, 4, e, t, 4, 4);
    dl_max_pools(e, 2, f, 4);
    // The fc weights are 4 * outputs entries, and its biases follow right after them, hence the
    // second pointer.
    dl_full_connect(f, 4, out, t, outputs, t + 4 * outputs);
    return 0;
}
} // namespace

int32_t ml_vgg_inference_qty(const int32_t *block, const int32_t *weights, int32_t *out3)
{
    return smallVgg(block, weights, 3, out3);
}

int32_t mlvgg_inference(const int32_t *block, const int32_t *weights, int32_t *out2)
{
    return smallVgg(block, weights, 2, out2);
}

int32_t ml_vgg_is_finger_block_three_type(const int32_t *block, const int32_t *weights)
{
    int32_t o[3];
    const int32_t rc = ml_vgg_inference_qty(block, weights, o);
    // Error codes from the network pass through unchanged; only a success is turned into a class.
    return rc < 0 ? rc : threeClass(o);
}

int32_t MLvgg_is_finger_block(const int32_t *block, int32_t bias, const int32_t *weights)
{
    int32_t o[2];
    const int32_t rc = mlvgg_inference(block, weights, o);
    if (rc < 0) {
        return rc;
    }
    // Widening to 64 bits keeps o[0] + bias from overflowing; o = {10, 14} with bias 5 gives 14 <
    // 15, so 1.
    return int64_t{o[1]} < int64_t{o[0]} + bias ? 1 : 0;
}

int32_t ml_rn_is_finger_block(const int32_t *block, const int32_t *weights, int32_t *out2)
{
    if (block == nullptr || out2 == nullptr || !tableOk(weights, ML_LEN_RN_FINGER)) {
        return ML_ERR_ARGUMENT;
    }
    // 1,568 words: 1,024 + 128 + 128 + 64 + 64 + 32 for the six layer outputs and 128 for the
    // hidden layer.
    Scratch s(4 * 256 + 8 * 16 + 8 * 16 + 16 * 4 + 16 * 4 + 32 + 128);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *o1 = s.get(), *o2 = o1 + 4 * 256, *o3 = o2 + 8 * 16, *o4 = o3 + 8 * 16, *o5 = o4 + 16 * 4;
    int32_t *o6 = o5 + 16 * 4, *hid = o6 + 32;
    // Layer, input, w, h, output, n_in, n_out, stride. The second layer reads
    // the first 256 values of the first layer's output (its first channel
    // plane) as four 8x8 planes: it stays inside that buffer.
    struct Step {
        const int32_t *in;
        int32_t w, h;
        int32_t *out;
        int32_t n_in, n_out, stride;
    };
    const Step steps[] = {{block, 32, 32, o1, 1, 4, 2}, {o1, 8, 8, o2, 4, 8, 2},   {o2, 4, 4, o3, 8, 8, 1},
                          {o3, 4, 4, o4, 8, 16, 2},     {o4, 2, 2, o5, 16, 16, 1}, {o5, 2, 2, o6, 16, 32, 2}};
    const int32_t *t = weights;
    for (const Step &st : steps) {
        const int32_t n =
            dl_rn_forward_propagations(st.in, st.w, st.h, st.out, t, st.n_in, st.n_out, st.stride);
        if (n < 0) {
            return ML_ERR_MEMORY;
        }
        t += n;
        // The shortcuts are chosen by output pointer: layer 3's output gets layer 2's added and
        // layer 5's output gets layer 4's, so the order of steps must keep each source filled
        // before its sum.
        if (st.out == o3) {
            addInto(o3, o2, 8 * 16);
        } else if (st.out == o5) {
            addInto(o5, o4, 16 * 4);
        }
    }
    // Fully connected 32->128, ReLU, then 128->2 into the caller's array.
    t += dl_rn_full_connect(o6, 32, hid, t, 128);
    reluInPlace(hid, 128);
    dl_rn_full_connect(hid, 128, out2, t, 2);
    return 0;
}

int32_t ML_rn_is_finger_block(int32_t *block, int32_t bias, const int32_t *weights)
{
    if (block == nullptr || !tableOk(weights, ML_LEN_RN_FINGER)) {
        return ML_ERR_ARGUMENT;
    }
    for (int32_t i = 0; i < 1024; ++i) {
        // Maps 0..255 to -255..255; computed in 64 bits so no input overflows before the cast. The
        // caller's block stays rewritten even when the network then fails.
        block[i] = static_cast<int32_t>(2 * int64_t{block[i]} - 255);
    }
    int32_t o[2];
    const int32_t rc = ml_rn_is_finger_block(block, weights, o);
    if (rc < 0) {
        return rc;
    }
    // Compares in the opposite direction from MLvgg_is_finger_block: here out0 < out1 + bias means
    // finger.
    return int64_t{o[0]} < int64_t{o[1]} + bias ? 1 : 0;
}

// ---- Border networks --------------------------------------------------------

int64_t ml_edge_scratch_words(int32_t lines, int32_t A)
{
    const int64_t a = A;
    switch (lines) {
    case 5:
        // For A = 10 and five lines: 12 * 7 + 800 + 768 + 6 = 1,658 words, the bordered input, the
        // two hidden layers and the predicted row.
        return (a + 2) * 7 + 16 * 5 * a + 32 * 3 * (a - 2) + (a - 4);
    case 7:
        return (a + 2) * 9 + 4 * 7 * a + 8 * 7 * a + 12 * 5 * (a - 2) + 16 * 5 * (a - 2) + 3 * (a - 4);
    case 11:
        return (a + 2) * 13 + 4 * 11 * a + 8 * 11 * a + 12 * 9 * (a - 2) + 16 * 9 * (a - 2) +
               12 * 7 * (a - 4) + 8 * 7 * (a - 4) + 5 * (a - 6);
    default:
        // Other line counts have no layout and give 0; the generators refuse them.
        return 0;
    }
}

namespace
{
// n_in lines of A values into a zeroed (A+2) x (n+2) plane with a one-value border.
void borderCopy(const int32_t *plane, int32_t A, int32_t n, int32_t *dst)
{
    for (int32_t r = 0; r < n; ++r) {
        // Row r lands in row r + 1 at column 1 of the bordered copy; the frame stays zero only
        // because every caller clears the scratch first.
        std::memcpy(dst + int64_t{r + 1} * (A + 2) + 1, plane + int64_t{r} * A, sizeof(int32_t) * size_t(A));
    }
}

// Predicted lines (rows of `cols` values) into plane rows `first`.. at position `pos`, at most 255.
void storeLines(int32_t *plane, int32_t A, const int32_t *out, int32_t rows, int32_t cols, int32_t first,
                int32_t pos)
{
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t x = 0; x < cols; ++x) {
            // Predicted values overwrite the plane in row-major order, row first + r, column pos +
            // x.
            plane[int64_t{first + r} * A + pos + x] = clampGrey(out[int64_t{r} * cols + x]);
        }
    }
}
} // namespace

int32_t ml_vgg_generate_edge(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights,
                             int32_t *scratch)
{
    // A must be at least 5 so that the predicted row, A - 4 values wide, is not empty.
    if (plane == nullptr || scratch == nullptr || lines != 5 || A < 5 || !tableOk(weights, ML_LEN_EDGE)) {
        return ML_ERR_ARGUMENT;
    }
    std::memset(scratch, 0, sizeof(int32_t) * size_t(ml_edge_scratch_words(5, A)));
    // The same-size first layer runs on a bordered copy (bit-identical to the
    // padded standard layer, without an allocation per call).
    int32_t *in = scratch, *o1 = in + int64_t{A + 2} * 7, *o2 = o1 + 16 * 5 * A, *o3 = o2 + 32 * 3 * (A - 2);
    borderCopy(plane, A, 5, in);
    const int32_t *t = weights;
    t += dl_rn_layer_convolution_same_padding(in, o1, t, 1, 16, A + 2, 7, Offsets(A + 2).o);
    t += dl_rn_layer_convolution_same_padding(o1, o2, t, 16, 32, A, 5, Offsets(A).o);
    dl_rn_layer_convolution_same_padding(o2, o3, t, 32, 1, A - 2, 3, Offsets(A - 2).o);
    // One row goes into plane row 5 at columns 2..A-3, so the plane needs six rows; with A = 10
    // that is columns 2..7.
    storeLines(plane, A, o3, 1, A - 4, 5, 2);
    return 0;
}

namespace
{
// One border layer: same (compact output) or framed (output in the
// interiors of W x H planes).
struct EdgeLayer {
    int32_t n_in, n_out;
    int32_t shrink; // how much narrower (in columns) this layer's input rows are than A
    int32_t rows;   // input rows
    bool framed;
};

// Runs layers over the (A+2) x (n+2) bordered copy of the plane; the last
// output (rows x (A - 2*margin)) goes to plane rows n.. at position margin.
int32_t runEdgeStack(int32_t *plane, int32_t A, int32_t n, const int32_t *weights, int32_t *scratch,
                     const EdgeLayer *layers, int32_t count, int32_t outRows, int32_t margin)
{
    std::memset(scratch, 0, sizeof(int32_t) * size_t(ml_edge_scratch_words(n, A)));
    int32_t *in = scratch;
    borderCopy(plane, A, n, in);
    int32_t *next = in + int64_t{A + 2} * (n + 2);
    const int32_t *t = weights;
    for (int32_t i = 0; i < count; ++i) {
        const EdgeLayer &L = layers[i];
        // W is this layer's input row width, A + 2 for the bordered copy and narrower for later
        // layers by the layer's shrink.
        const int32_t W = A + 2 - L.shrink, H = L.rows;
        t += dl_rn_layer_convolution_valid_padding(in, next, t, L.n_in, L.n_out, W, H, Offsets(W).o,
                                                   L.framed ? 1 : 0);
        in = next;
        // A framed layer fills a whole W x H plane per channel, a compact one (W - 2) x (H - 2),
        // so the next buffer starts after that much.
        next += L.framed ? int64_t{L.n_out} * W * H : int64_t{L.n_out} * (W - 2) * (H - 2);
    }
    // Rows n..n + outRows - 1 are written, so the plane must hold n + outRows rows: 10 for the
    // 7-line form, 16 for the 11-line forms.
    storeLines(plane, A, in, outRows, A - 2 * margin, n, margin);
    return 0;
}
} // namespace

int32_t ml_vgg_generate_edge_7to3(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights,
                                  int32_t *scratch)
{
    if (plane == nullptr || scratch == nullptr || lines != 7 || A < 5 ||
        !tableOk(weights, ML_LEN_EDGE_7TO3)) {
        return ML_ERR_ARGUMENT;
    }
    // Widths: the bordered copy is A+2; a same layer drops 2, a framed layer keeps its input size.
    static const EdgeLayer layers[] = {
        {1, 4, 0, 9, false},  // same 1->4: A x 7
        {4, 8, 2, 7, true},   // framed shrinking 4->8: 5 x inside A x 7
        {8, 12, 2, 7, false}, // same 8->12: x 5
        {12, 16, 4, 5, true}, // framed shrinking 12->16: 3 x inside x 5
        {16, 1, 4, 5, false}, // same 16->1: x 3
    };
    // Seven input lines give three predicted rows of A - 4 values, placed from column 2.
    return runEdgeStack(plane, A, 7, weights, scratch, layers, 5, 3, 2);
}

int32_t ml_vgg_generate_edge_11to5(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights,
                                   int32_t *scratch)
{
    // A must be at least 7 so that the final row width A - 6 is not empty.
    if (plane == nullptr || scratch == nullptr || lines != 11 || A < 7 ||
        !tableOk(weights, ML_LEN_EDGE_11TO5)) {
        return ML_ERR_ARGUMENT;
    }
    static const EdgeLayer layers[] = {
        {1, 4, 0, 13, false},  // same 1->4: A x 11
        {4, 8, 2, 11, true},   // framed 4->8: 9 x
        {8, 12, 2, 11, false}, // same 8->12: x 9
        {12, 16, 4, 9, true},  // framed 12->16: 7 x
        {16, 12, 4, 9, false}, // same 16->12: x 7
        {12, 8, 6, 7, true},   // framed 12->8: 5 x
        {8, 1, 6, 7, false},   // same 8->1: x 5
    };
    return runEdgeStack(plane, A, 11, weights, scratch, layers, 7, 5, 3);
}

int32_t ml_vgg_generate_edge_11to5_v1(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights,
                                      int32_t *scratch)
{
    // ML_LEN_EDGE_11TO5_V1 equals ML_LEN_EDGE_7TO3, so the length check alone cannot tell those
    // two tables apart.
    if (plane == nullptr || scratch == nullptr || lines != 11 || A < 7 ||
        !tableOk(weights, ML_LEN_EDGE_11TO5_V1)) {
        return ML_ERR_ARGUMENT;
    }
    static const EdgeLayer layers[] = {
        {1, 4, 0, 13, false}, // same 1->4: A x 11
        {4, 8, 2, 11, false}, // shrinking 4->8: x 9
        {8, 12, 4, 9, false}, // shrinking 8->12: x 7
        {12, 16, 6, 7, true}, // framed shrinking 12->16: 5 x inside x 7
        {16, 1, 6, 7, false}, // same 16->1: x 5
    };
    return runEdgeStack(plane, A, 11, weights, scratch, layers, 5, 5, 3);
}

int32_t ml_vgg_generate_edge_2(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights)
{
    if (plane == nullptr || A != 124 || lines != 5 || !tableOk(weights, ML_LEN_EDGE_2)) {
        return ML_ERR_ARGUMENT;
    }
    // 29,798 words: 16 planes of 124x5, 33 of 122x3 and 65 of 120x1; each later buffer has one
    // plane more than its conv writes.
    Scratch s(16 * 124 * 5 + 33 * 122 * 3 + 65 * 120);
    if (s.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *o1 = s.get(), *o2 = o1 + 16 * 124 * 5, *o3 = o2 + 33 * 122 * 3;
    const int32_t *t = weights;
    // The last argument sets padding: 1 keeps the 124x5 size, 0 in the later layers shrinks to
    // 122x3 and then 120x1.
    int32_t n = dl_rn_forward_propagations_flexible_padding(plane, 124, 5, o1, t, 1, 16, 1, 1);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    n = dl_rn_forward_propagations_flexible_padding(o1, 124, 5, o2, t, 16, 32, 1, 0);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    int32_t rows[122 * 3];
    // Rows 2..4 at columns 1..122 of the plane are the inputs centred under the 122x3 output
    // window.
    for (int32_t r = 0; r < 3; ++r) {
        std::memcpy(rows + r * 122, plane + (2 + r) * 124 + 1, sizeof(int32_t) * 122);
    }
    // These rows fill the extra, 33rd plane of o2, and the next layer reads 33 input channels.
    merge_layer(o2, rows, 122, 3, 32, 1);
    n = dl_rn_forward_propagations_flexible_padding(o2, 122, 3, o3, t, 33, 64, 1, 0);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    // Plane row 4 from column 2 is the centred input for the 120-value output and fills the 65th
    // plane of o3.
    merge_layer(o3, plane + 4 * 124 + 2, 120, 1, 64, 1);
    // Per-position linear layer 65 -> 1: bias << 8 plus the 65 products, ReLU rounding.
    for (int32_t x = 0; x < 120; ++x) {
        // The bias is t[65] shifted left 8; unsigned accumulation makes any overflow wrap rather
        // than be undefined.
        uint32_t a = static_cast<uint32_t>(t[65]) << 8;
        for (int32_t c = 0; c < 65; ++c) {
            a += static_cast<uint32_t>(t[c]) * static_cast<uint32_t>(o3[c * 120 + x]);
        }
        const int32_t acc = static_cast<int32_t>(a);
        // Positive sums are divided by 65,536 rounding half up, others give 0; acc = 98,304 gives
        // (98,304 + 32,768) >> 16 = 2.
        const int32_t v = acc <= 0 ? 0 : static_cast<int32_t>((int64_t{acc} + 32768) >> 16);
        // The result lands in plane row 5, columns 2..121.
        plane[5 * 124 + 2 + x] = clampGrey(v);
    }
    return 0;
}

// ---- Image to image ---------------------------------------------------------

int32_t ml_predict_SuperResolution(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                   const int32_t *weights)
{
    if (input == nullptr || output == nullptr || w < 1 || h < 1 || !tableOk(weights, ML_LEN_IMAGE_5X5)) {
        return ML_ERR_ARGUMENT;
    }
    // The pixel count is formed in 64 bits so w * h cannot overflow before sizing the two scratch
    // areas.
    const int64_t px = int64_t{w} * h;
    // The two hidden layers keep full w x h planes, four and eight of them.
    Scratch h1(4 * px), h2(8 * px);
    if (h1.get() == nullptr || h2.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    const int32_t *t = weights;
    int32_t n = dl_rn_forward_propagations_kernal_5(input, w, h, h1.get(), t, 1, 4, 1);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    n = dl_rn_forward_propagations_kernal_5(h1.get(), w, h, h2.get(), t, 4, 8, 1);
    if (n < 0) {
        return ML_ERR_MEMORY;
    }
    t += n;
    n = dl_rn_forward_propagations_kernal_5(h2.get(), w, h, output, t, 8, 1, 1);
    return n < 0 ? ML_ERR_MEMORY : 0;
}

int32_t ml_generate_WettoNormal(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                const int32_t *weights)
{
    // Same three 5x5 layers; only the weight table the caller passes differs.
    return ml_predict_SuperResolution(input, w, h, output, weights);
}
}
