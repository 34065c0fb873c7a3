// Match-prediction and descriptor networks: the standard two-block shape as
// one parameterised function, the other shapes written out.
#include "ml_model_predict.h"

#include "DeepLearningLib.h"
#include "g3_table.h"
#include "ml_scratch.h"

#include <algorithm>
#include <cstring>

namespace
{
// Standard shape: conv c->a, a->a, floor pool, conv a->b, b->b, floor pool,
// flatten F, fc F->32, negatives to 0, fc 32->2.
struct Shape {
    // Fields: c input planes, a w x h input grid, a planes out of each of the first block's two
    // convolutions, and b planes out of each of the second block's two. Every length and buffer
    // size below is derived from these five numbers.
    int32_t c, w, h, a, b;
};

// Table entries for one 3x3 convolution are nine weights per input plane plus one bias, for each
// output plane. For example, 3 -> 4 takes 4 * (27 + 1) = 112.
constexpr int32_t convLen(int32_t nin, int32_t nout)
{
    return nout * (9 * nin + 1);
}
// Two floor halvings: 50x10 becomes 25x5, then 12x2, so with b = 8 this gives F = 192. Odd sizes
// drop a row or column at each pool, so different grids can share a length.
constexpr int32_t flatLen(const Shape &s)
{
    return (s.w / 2 / 2) * (s.h / 2 / 2) * s.b;
}
// Adds the four convolutions, the 32 * F weights and 32 biases of the first fully connected layer,
// and 2 * (32 + 1) = 66 entries for the 32 -> 2 layer. With a = 4 and b = 8 the part that does not
// depend on c is 4 + 148 + 296 + 584 + 32 + 66 = 1130.
constexpr int32_t shapeLen(const Shape &s)
{
    return convLen(s.c, s.a) + convLen(s.a, s.a) + convLen(s.a, s.b) + convLen(s.b, s.b) + 32 * flatLen(s) +
           32 + 66;
}

constexpr Shape kRI528_5ch{5, 50, 10, 4, 8};
constexpr Shape kRI528_3ch{3, 50, 10, 4, 8};
constexpr Shape kET523_55x10{3, 55, 10, 4, 8};
constexpr Shape kET525_score{3, 50, 13, 4, 8};
constexpr Shape kET525_17x17{3, 17, 17, 4, 8};
constexpr Shape kET521_19x19{3, 19, 19, 4, 8};
constexpr Shape kET522_18p{3, 18, 18, 4, 8};
constexpr Shape kRI528_56x8{3, 56, 8, 4, 8};
constexpr Shape kRI528_450{3, 50, 9, 4, 8};
constexpr Shape kRI528_50p{3, 50, 50, 4, 8};
constexpr Shape kET713_51p{3, 51, 51, 4, 8};
constexpr Shape kET713_learning{2, 51, 51, 4, 8};
constexpr Shape kET713_46p{3, 46, 46, 4, 8};
constexpr Shape kET713_36p{3, 36, 36, 4, 8};
constexpr Shape kET713_35p{3, 35, 35, 4, 8};
constexpr Shape kET713_31p_QTY{4, 31, 31, 4, 8};
constexpr Shape kG6_31p{3, 31, 31, 4, 8};
// With a = 8 the convolutions take 224 + 584 + 584 + 584 = 1976, so the 36c + 1130 form does not
// hold. The total is 1976 + 32 * 392 + 98 = 14618.
constexpr Shape kG6_31p_dist128{3, 31, 31, 8, 8};
// Here a = 8 and b = 16, so the convolutions total 224 + 584 + 1168 + 2320 = 4296. F is 12 * 2 *
// 16 = 384.
constexpr Shape kRI528_50x9p{3, 50, 9, 8, 16};

// Layout lengths against the documented numbers (36c + 1130 + 32F).
static_assert(shapeLen(kRI528_5ch) == ML_LEN_PREDICT_RI528_5CH && flatLen(kRI528_5ch) == 192, "RI528 5ch");
static_assert(shapeLen(kRI528_3ch) == ML_LEN_PREDICT_RI528_3CH, "RI528 3ch");
static_assert(shapeLen(kET523_55x10) == ML_LEN_PREDICT_ET523_55X10 && flatLen(kET523_55x10) == 208, "ET523");
static_assert(shapeLen(kET525_score) == ML_LEN_PREDICT_ET525_SCORE && flatLen(kET525_score) == 288, "ET525");
// 17, 18 and 19 all reach 4 after two floor halvings. The three grids therefore share F = 128 and
// the length 108 + 1130 + 4096.
static_assert(shapeLen(kET525_17x17) == ML_LEN_PREDICT_17X17 &&
                  shapeLen(kET521_19x19) == ML_LEN_PREDICT_17X17 &&
                  shapeLen(kET522_18p) == ML_LEN_PREDICT_17X17,
              "17x17, 19x19, 18x18");
static_assert(shapeLen(kRI528_56x8) == ML_LEN_PREDICT_RI528_56X8 && flatLen(kRI528_56x8) == 224, "56x8");
// A height of 9 pools to 4, then 2, just as 10 does. So 50x9 has the same F = 192 and the same
// table length as the 3-plane 50x10 layout.
static_assert(shapeLen(kRI528_450) == ML_LEN_PREDICT_RI528_3CH, "50x9");
// 50 and 51 both reach 12 after two floor halvings, so F = 12 * 12 * 8 = 1152 for both.
static_assert(shapeLen(kRI528_50p) == ML_LEN_PREDICT_51P && shapeLen(kET713_51p) == ML_LEN_PREDICT_51P,
              "51p");
static_assert(shapeLen(kET713_learning) == ML_LEN_PREDICT_ET713_LEARNING, "learning");
static_assert(shapeLen(kET713_46p) == ML_LEN_PREDICT_ET713_46P && flatLen(kET713_46p) == 968, "46p");
static_assert(shapeLen(kET713_36p) == ML_LEN_PREDICT_ET713_36P && flatLen(kET713_36p) == 648, "36p");
static_assert(shapeLen(kET713_35p) == ML_LEN_PREDICT_ET713_35P && flatLen(kET713_35p) == 512, "35p");
static_assert(shapeLen(kET713_31p_QTY) == ML_LEN_PREDICT_ET713_31P_QTY, "31p QTY");
static_assert(shapeLen(kG6_31p) == ML_LEN_PREDICT_G6_31P && flatLen(kG6_31p) == 392, "G6 31p");
static_assert(shapeLen(kG6_31p_dist128) == ML_LEN_PREDICT_G6_31P_DIST128, "G6 31p dist128");
static_assert(shapeLen(kRI528_50x9p) == ML_LEN_PREDICT_RI528_50X9P && flatLen(kRI528_50x9p) == 384, "50x9p");
// Shapes whose channel count varies are checked at c = 5. For ZA616, 45x8 pools to 11x2 (F = 176),
// giving 180 + 1130 + 5632 = 6942.
static_assert(shapeLen(Shape{5, 45, 8, 4, 8}) == 6942 && shapeLen(Shape{5, 42, 9, 4, 8}) == 6430,
              "ZA616, ET617");
// With c = 0 only the part that does not depend on c is left, which is the constant
// ml_len_predict_ET523_48x11 adds to 36c.
static_assert(shapeLen(Shape{0, 48, 11, 4, 8}) == 7274, "ET523 48x11");

// A null table fails here. Otherwise the result is g3_table_fits's, and any non-zero value counts
// as a fit for len entries.
bool tableOk(const int32_t *t, int32_t len)
{
    return t != nullptr && g3_table_fits(t, static_cast<uint32_t>(len)) != 0;
}

// Subtracts in unsigned arithmetic, so the result wraps modulo 2^32 instead of overflowing a
// signed int. For example, INT32_MAX minus -1 yields INT32_MIN.
int32_t wrapSub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Clamps negatives to zero between the two fully connected layers. With n <= 0 nothing is touched.
void reluInPlace(int32_t *v, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        v[i] = std::max(v[i], 0);
    }
}

// Layer 1 of the standard shape on int32 or int16 planes.
int32_t firstLayer(const int32_t *in, int32_t w, int32_t h, int32_t *out, const int32_t *t, int32_t c,
                   int32_t a)
{
    // Generic call with stride 1. Callers treat a negative return as failure and otherwise advance
    // the table pointer by it.
    return dl_rn_forward_propagations(in, w, h, out, t, c, a, 1);
}
int32_t firstLayer(const int16_t *in, int32_t w, int32_t h, int32_t *out, const int32_t *t, int32_t c,
                   int32_t a)
{
    // Overload selected when T is int16_t. Only this first layer reads int16 planes; its output is
    // int32 like every later buffer.
    return dl_rn_forward_propagations_stride1_s16(in, w, h, out, t, c, a);
}

// The standard shape. The scratch is one zeroed area of two equal halves used
// alternately as layer input and output (8000 values for RI528 50x10).
template <typename T>
int32_t runShape(const Shape &s, const T *stack, int32_t w, int32_t h, const int32_t *table)
{
    // The grid must match the nominal one exactly. The whole layout length is checked against the
    // table before any layer runs.
    if (stack == nullptr || w != s.w || h != s.h || !tableOk(table, shapeLen(s))) {
        return 0;
    }
    const int32_t pw = s.w / 2, ph = s.h / 2, qw = pw / 2, qh = ph / 2, F = flatLen(s);
    // Each half must hold the largest layer output, and also the F flattened values plus 32 hidden
    // values plus 2 outputs. For RI528 50x10 these are 2000, 1000 and 226, so the 4000 floor
    // decides.
    const int64_t half = std::max<int64_t>({4000, int64_t{s.a} * s.w * s.h, int64_t{s.b} * pw * ph, F + 34});
    MlScratch scratch(2 * half);
    if (scratch.get() == nullptr) {
        return 0;
    }
    int32_t *x = scratch.get(), *y = x + half;
    const int32_t *t = table;
    // After the first layer the data is int32 either way. The int16 path still routes the three
    // later convolutions through the engine's stride1 routine instead of the generic call.
    const bool s16 = sizeof(T) == sizeof(int16_t);
    // Data alternates between halves: stack -> x, x -> y, pool y -> x, x -> y, y -> x, pool x ->
    // y, flatten y -> x. No step reads and writes the same half.
    int32_t n = firstLayer(stack, s.w, s.h, x, t, s.c, s.a);
    if (n < 0) {
        return 0;
    }
    // The table is consumed in layer order, so each convolution's entries start where the previous
    // layer's ended.
    t += n;
    n = s16 ? dl_rn_forward_propagations_stride1(x, s.w, s.h, y, t, s.a, s.a)
            : dl_rn_forward_propagations(x, s.w, s.h, y, t, s.a, s.a, 1);
    if (n < 0) {
        return 0;
    }
    t += n;
    // Mode 0 floor pool turns a planes of w x h into a planes of pw x ph in x. The next
    // convolution reads from there.
    _dl_max_pools_flexible(y, s.w, s.h, x, s.a, 0);
    n = s16 ? dl_rn_forward_propagations_stride1(x, pw, ph, y, t, s.a, s.b)
            : dl_rn_forward_propagations(x, pw, ph, y, t, s.a, s.b, 1);
    if (n < 0) {
        return 0;
    }
    t += n;
    n = s16 ? dl_rn_forward_propagations_stride1(y, pw, ph, x, t, s.b, s.b)
            : dl_rn_forward_propagations(y, pw, ph, x, t, s.b, s.b, 1);
    if (n < 0) {
        return 0;
    }
    t += n;
    _dl_max_pools_flexible(x, pw, ph, y, s.b, 0);
    flatten(y, qw, qh, x, s.b);
    // The hidden vector and the two outputs sit right after the F flattened values in the same
    // half, which is why half includes F + 34.
    int32_t *hidden = x + F, *out = hidden + 32;
    // The first layer's return moves t onto the 32 -> 2 entries.
    t += dl_rn_full_connect(x, F, hidden, t, 32);
    reluInPlace(hidden, 32);
    dl_rn_full_connect(hidden, 32, out, t, 2);
    return wrapSub(out[1], out[0]);
}

// Runs a sequence of layers over the two halves of one scratch area; every
// step returns false when the engine could not run it.
class Seq
{
public:
    // The input is the caller's buffer, so the first step writes to the first half; after that the
    // halves alternate. The table pointer advances only through conv and head.
    Seq(const int32_t *input, int64_t half, const int32_t *table)
        : scratch_(2 * half), half_(half), in_(input), t_(table)
    {
    }
    // After the first failed convolution good_ stays false. Every later step is then skipped, and
    // the callers return 0.
    bool ok() const { return scratch_.get() != nullptr && good_; }
    // 3x3 stride-1 convolution n_in -> n_out on w x h.
    Seq &conv(int32_t w, int32_t h, int32_t nin, int32_t nout)
    {
        if (ok()) {
            int32_t *o = next();
            const int32_t n = dl_rn_forward_propagations(in_, w, h, o, t_, nin, nout, 1);
            good_ = n >= 0;
            // A negative count leaves t_ where it was.
            t_ += std::max(n, 0);
            in_ = o;
        }
        return *this;
    }
    Seq &pool(int32_t w, int32_t h, int32_t c, int32_t mode)
    {
        if (ok()) {
            // The pool uses its input as scratch: only our own halves are passed.
            int32_t *o = next();
            _dl_max_pools_flexible(const_cast<int32_t *>(in_), w, h, o, c, mode);
            in_ = o;
        }
        return *this;
    }
    // Uses _dl_max_pools, which takes no mode. The 36x48 network relies on it to reach 18x24, then
    // 9x12.
    Seq &poolCeil(int32_t w, int32_t h, int32_t c)
    {
        if (ok()) {
            int32_t *o = next();
            _dl_max_pools(const_cast<int32_t *>(in_), w, h, o, c);
            in_ = o;
        }
        return *this;
    }
    // Flatten, fc n -> m, negatives 0, fc m -> k into out.
    void head(int32_t w, int32_t h, int32_t c, int32_t m, int32_t k, int32_t *out)
    {
        if (!ok()) {
            return;
        }
        int32_t *v = next();
        flatten(in_, w, h, v, c);
        const int32_t F = w * h * c;
        int32_t *hidden = v + F;
        t_ += dl_rn_full_connect(v, F, hidden, t_, m);
        reluInPlace(hidden, m);
        dl_rn_full_connect(hidden, m, out, t_, k);
    }

private:
    // The half that is not the current input.
    int32_t *next() { return in_ == scratch_.get() ? scratch_.get() + half_ : scratch_.get(); }
    MlScratch scratch_;
    // Values per half. Each next() offset is derived from it.
    int64_t half_;
    const int32_t *in_;
    // Current position in the table, moved forward by each layer that reports a count.
    const int32_t *t_;
    bool good_ = true;
};

// Output 1 minus output 0, wrapped as in wrapSub.
int32_t diff(const int32_t *o)
{
    return wrapSub(o[1], o[0]);
}

// The same entry checks runShape makes, used by the written-out networks.
bool argsOk(const int32_t *stack, int32_t w, int32_t h, int32_t W, int32_t H, const int32_t *table,
            int32_t len)
{
    return stack != nullptr && w == W && h == H && tableOk(table, len);
}
} // namespace

extern "C" {

// Accepts any c, while the ZA616 inference functions run only for c from 3 to 5. For c = 3 this
// gives 108 + 6762 = 6870.
int32_t ml_len_predict_ZA616(int32_t c)
{
    return shapeLen(Shape{c, 45, 8, 4, 8});
}
int32_t ml_len_predict_ET617(int32_t c)
{
    return shapeLen(Shape{c, 42, 9, 4, 8});
}
int32_t ml_len_predict_ET523_48x11(int32_t c)
{
    return shapeLen(Shape{c, 48, 11, 4, 8});
}

int32_t ml_inference_predict_RI528_50x10_5ch(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kRI528_5ch, stack, w, h, table);
}
int32_t ml_inference_predict_RI528_50x10(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kRI528_3ch, stack, w, h, table);
}
int32_t ml_inference_predict_ZA616(const int32_t *stack, int32_t w, int32_t h, int32_t c,
                                   const int32_t *table)
{
    // Channel counts outside 3..5 return 0 without running any layer.
    return c >= 3 && c <= 5 ? runShape(Shape{c, 45, 8, 4, 8}, stack, w, h, table) : 0;
}
int32_t ml_inference_predict_ZA616_neon_s16(const int16_t *stack, int32_t w, int32_t h, int32_t c,
                                            const int32_t *table)
{
    // Same layout as the int32 version; the int16 stack selects the s16 first layer in runShape.
    return c >= 3 && c <= 5 ? runShape(Shape{c, 45, 8, 4, 8}, stack, w, h, table) : 0;
}
int32_t ml_inference_predict_ET617(const int32_t *stack, int32_t w, int32_t h, int32_t c,
                                   const int32_t *table)
{
    return c >= 3 && c <= 5 ? runShape(Shape{c, 42, 9, 4, 8}, stack, w, h, table) : 0;
}
int32_t ml_inference_predict_ET523_55x10(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET523_55x10, stack, w, h, table);
}
int32_t ml_inference_predict_ET523_48x11(const int32_t *stack, int32_t w, int32_t h, int32_t c,
                                         const int32_t *table)
{
    return c >= 3 && c <= 5 ? runShape(Shape{c, 48, 11, 4, 8}, stack, w, h, table) : 0;
}
int32_t ml_vgg_predict_ET525_score(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET525_score, stack, w, h, table);
}
int32_t ml_vgg_predict_ET525_17x17(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET525_17x17, stack, w, h, table);
}
int32_t ml_inference_predict_ET521_19x19(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET521_19x19, stack, w, h, table);
}
int32_t ml_vgg_predict_ET522_18p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET522_18p, stack, w, h, table);
}
int32_t ml_vgg_predict_RI528_56x8(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kRI528_56x8, stack, w, h, table);
}
int32_t ml_inference_predict_RI528_450(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kRI528_450, stack, w, h, table);
}
// Same shape, table and result as the inference entry point.
int32_t ml_vgg_predict_RI528_450(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return ml_inference_predict_RI528_450(stack, w, h, table);
}
int32_t ml_vgg_predict_RI528_50p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kRI528_50p, stack, w, h, table);
}
int32_t ml_vgg_predict_ET713_51p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET713_51p, stack, w, h, table);
}
int32_t ml_vgg_predict_ET713_learning(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET713_learning, stack, w, h, table);
}
int32_t ml_vgg_predict_ET713_46p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET713_46p, stack, w, h, table);
}
int32_t ml_vgg_predict_ET713_36p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET713_36p, stack, w, h, table);
}
int32_t ml_vgg_predict_ET713_35p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET713_35p, stack, w, h, table);
}
int32_t ml_vgg_predict_ET713_31p_QTY(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kET713_31p_QTY, stack, w, h, table);
}
int32_t ml_vgg_predict_G6_31p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kG6_31p, stack, w, h, table);
}
int32_t ml_vgg_predict_G6_31p_dist128(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kG6_31p_dist128, stack, w, h, table);
}
int32_t ml_vgg_predict_RI528_50x9p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    return runShape(kRI528_50x9p, stack, w, h, table);
}

// conv 3->2, 2->4, ceil pool to 24x24, conv 4->8, 8->8, ceil pool to 12x12,
// fc 1152->16, fc 16->2.
int32_t ml_vgg_predict_ET713(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    // Convolutions 56 + 76 + 296 + 584 = 1012, plus 16 * 1153 = 18448, plus 34, giving 19494.
    static_assert(convLen(3, 2) + convLen(2, 4) + convLen(4, 8) + convLen(8, 8) + 16 * 1153 + 2 * 17 ==
                      ML_LEN_PREDICT_ET713,
                  "ET713");
    if (!argsOk(stack, w, h, 48, 48, table, ML_LEN_PREDICT_ET713)) {
        return 0;
    }
    int32_t out[2] = {0, 0};
    // The half is 4 * 48 * 48 = 9216, the output of the 2 -> 4 convolution and the largest buffer.
    // The head needs only 1152 + 16.
    Seq s(stack, 4 * 48 * 48, table);
    // Pools use mode 1 here. Since 48 and 24 are even, each halving is exact.
    s.conv(48, 48, 3, 2).conv(48, 48, 2, 4).pool(48, 48, 4, 1).conv(24, 24, 4, 8).conv(24, 24, 8, 8);
    s.pool(24, 24, 8, 1).head(12, 12, 8, 16, 2, out);
    // A failure anywhere in the chain gives 0 whatever out holds.
    return s.ok() ? diff(out) : 0;
}

// 27x6: conv 3->2, 2->4, 4->6, fc 972->16, fc 16->2.
int32_t ml_vgg_predict_RI528(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    static_assert(convLen(3, 2) + convLen(2, 4) + convLen(4, 6) + 16 * 973 + 2 * 17 ==
                      ML_LEN_PREDICT_RI528_27X6,
                  "RI528 27x6");
    if (!argsOk(stack, w, h, 27, 6, table, ML_LEN_PREDICT_RI528_27X6)) {
        return 0;
    }
    int32_t out[2] = {0, 0};
    // The largest output is 6 * 27 * 6 = 972, and the head needs 972 + 16 = 988, both within 2000.
    Seq s(stack, 2000, table);
    // No pooling: the head flattens all 27 * 6 * 6 = 972 values.
    s.conv(27, 6, 3, 2).conv(27, 6, 2, 4).conv(27, 6, 4, 6).head(27, 6, 6, 16, 2, out);
    return s.ok() ? diff(out) : 0;
}

// 50x9: conv 3->4, 4->8, floor pool to 25x4, fc 800->16, fc 16->2.
int32_t ml_vgg_predict_RI528_50x9(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    static_assert(convLen(3, 4) + convLen(4, 8) + 16 * 801 + 2 * 17 == ML_LEN_PREDICT_RI528_50X9,
                  "RI528 50x9");
    if (!argsOk(stack, w, h, 50, 9, table, ML_LEN_PREDICT_RI528_50X9)) {
        return 0;
    }
    int32_t out[2] = {0, 0};
    Seq s(stack, 8 * 50 * 9, table);
    // The floor pool turns 50x9 into 25x4, so the head flattens 25 * 4 * 8 = 800 values.
    s.conv(50, 9, 3, 4).conv(50, 9, 4, 8).pool(50, 9, 8, 0).head(25, 4, 8, 16, 2, out);
    return s.ok() ? diff(out) : 0;
}

// 14x14: conv 3->8, 8->16, floor pool to 7x7, fc 784->32, fc 32->2.
int32_t ml_vgg_predict_ET522_14p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    static_assert(convLen(3, 8) + convLen(8, 16) + 32 * 785 + 2 * 33 == ML_LEN_PREDICT_ET522_14P,
                  "ET522 14p");
    if (!argsOk(stack, w, h, 14, 14, table, ML_LEN_PREDICT_ET522_14P)) {
        return 0;
    }
    int32_t out[2] = {0, 0};
    Seq s(stack, 16 * 14 * 14, table);
    // The 7x7x16 head needs 784 + 32 = 816 values, well under the 3136 per half.
    s.conv(14, 14, 3, 8).conv(14, 14, 8, 16).pool(14, 14, 16, 0).head(7, 7, 16, 32, 2, out);
    return s.ok() ? diff(out) : 0;
}

// 20x16: conv 3->2, floor pool to 10x8, conv 2->4, floor pool to 5x4,
// fc 80->8, fc 8->2.
int32_t ml_vgg_predict_ET516_Embedded(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    static_assert(convLen(3, 2) + convLen(2, 4) + 8 * 81 + 2 * 9 == ML_LEN_PREDICT_ET516_EMBEDDED, "ET516");
    if (!argsOk(stack, w, h, 20, 16, table, ML_LEN_PREDICT_ET516_EMBEDDED)) {
        return 0;
    }
    int32_t out[2] = {0, 0};
    // The largest output is 2 * 20 * 16 = 640; the 4000 per half is far more than any step uses.
    Seq s(stack, 4000, table);
    s.conv(20, 16, 3, 2).pool(20, 16, 2, 0).conv(10, 8, 2, 4).pool(10, 8, 4, 0).head(5, 4, 4, 8, 2, out);
    return s.ok() ? diff(out) : 0;
}

// 36x48: conv 2->8, 8->12, ceil pool to 18x24, conv 12->16, 16->16, ceil
// pool to 9x12, fc 1728->64, fc 64->1; the single output is the result.
int32_t ml_vgg_predict_ET702(const int32_t *stack, int32_t w, int32_t h, const int32_t *table)
{
    static_assert(convLen(2, 8) + convLen(8, 12) + convLen(12, 16) + convLen(16, 16) + 64 * 1729 + 65 ==
                      ML_LEN_PREDICT_ET702,
                  "ET702");
    if (!argsOk(stack, w, h, 36, 48, table, ML_LEN_PREDICT_ET702)) {
        return 0;
    }
    int32_t out[1] = {0};
    // The half is 12 planes of 36 x 48 = 20736, the output of the 8 -> 12 convolution.
    Seq s(stack, 12 * 36 * 48, table);
    s.conv(36, 48, 2, 8).conv(36, 48, 8, 12).poolCeil(36, 48, 12).conv(18, 24, 12, 16).conv(18, 24, 16, 16);
    s.poolCeil(18, 24, 16).head(9, 12, 16, 64, 1, out);
    // Unlike the two-output networks, the single output is returned as is, with no difference
    // taken.
    return s.ok() ? out[0] : 0;
}

// ---- Descriptor networks ---------------------------------------------------------

int32_t ml_vgg_descriptor_typical_2input_5layers(int32_t *input, int32_t w, int32_t h, const int32_t *table,
                                                 void *work)
{
    // Any failed check returns -1 with nothing written. After that, engine results are not checked
    // and the result is always 0.
    if (input == nullptr || work == nullptr || w != 18 || h != 18 || !tableOk(table, ML_LEN_DESCRIPTOR)) {
        return -1;
    }
    int32_t *area = static_cast<int32_t *>(work);
    const int32_t *t = table;
    // The input takes the first 800 values, two 20x20 planes. Outputs therefore start at 800, so
    // input may alias the start of work. This output spans 800..2400, room for four 20x20 planes.
    t += dl_rn_layer_convolution_typical_18x18(input, area + 800, t, 2, 4);
    // Pooled planes go to 2400..2884, 484 values or four 11x11 planes.
    _dl_max_pools_flexible_typical(area + 800, 18, 18, area + 2400, 4, 0);
    // The sixteen output planes fill 2884..4820, which is 16 * 121.
    t += dl_rn_layer_convolution_typical_9x9(area + 2400, area + 2884, t, 4, 16);
    _dl_max_pools_flexible_typical(area + 2884, 9, 9, area + 4820, 16, 0);
    // The 4 * 4 * 16 = 256 flattened values go back to area + 800, whose first convolution output
    // is no longer read.
    flatten_typical(area + 4820, 4, 4, area + 800, 16);
    // Byte 21600 is int32 index 5400, past every intermediate region. The 128 result bytes end
    // exactly at ML_DESCRIPTOR_WORK_BYTES.
    dl_rn_full_connect_binarize(area + 800, 256, static_cast<uint8_t *>(work) + ML_DESCRIPTOR_RESULT_AT, t,
                                128);
    return 0;
}

int32_t ml_vgg_descriptor_typical_2channel(int16_t *input, int32_t w, int32_t h, const int32_t *table,
                                           void *work)
{
    if (input == nullptr || work == nullptr || w != 16 || h != 16 || !tableOk(table, ML_LEN_DESCRIPTOR)) {
        return -1;
    }
    int32_t *area = static_cast<int32_t *>(work);
    const int32_t *t = table;
    // Two 18x18 int16 planes are 648 int16, or 324 int32 words, so outputs start at area + 324.
    t += dl_rn_layer_convolution_typical_16x16_s16(input, area + 324, t, 2, 4);
    dl_max_pool_typical(area + 324, 16, 16, 4, area + 1924);
    // Reuses the first convolution's region at 324, whose contents were already pooled into 1924.
    t += dl_rn_layer_convolution_typical_8x8(area + 1924, area + 324, t, 4, 16);
    dl_max_pool_typical(area + 324, 8, 8, 16, area + 1924);
    flatten_typical(area + 1924, 4, 4, area + 324, 16);
    // 22592 + 128 = 22720, so the result bytes end at ML_DESCRIPTOR16_WORK_BYTES.
    dl_rn_full_connect_binarize(area + 324, 256, static_cast<uint8_t *>(work) + ML_DESCRIPTOR16_RESULT_AT, t,
                                128);
    return 0;
}

int32_t ml_vgg_descriptor_typical_3channel(int32_t *area, int32_t w, int32_t h, const int32_t *table,
                                           void *result_base)
{
    if (area == nullptr || result_base == nullptr || w != 16 || h != 16 ||
        !tableOk(table, ML_LEN_DESCRIPTOR_3CH)) {
        return -1;
    }
    // The intermediate stacks are this network's own: their borders must read
    // as zero whatever the area held before.
    std::memset(area + 972, 0, (2572 + 16 * 36 - 972) * sizeof(int32_t));
    const int32_t *t = table;
    t += dl_rn_layer_convolution_typical_16x16(area, area + 972, t, 3, 4);
    dl_max_pool_typical(area + 972, 16, 16, 4, area + 2572);
    t += dl_rn_layer_convolution_typical_8x8(area + 2572, area + 972, t, 4, 16);
    dl_max_pool_typical(area + 972, 8, 8, 16, area + 2572);
    flatten_typical(area + 2572, 4, 4, area + 972, 16);
    // Only the 128 result bytes are written through result_base; all intermediates stay in area.
    dl_rn_full_connect_binarize(area + 972, 256,
                                static_cast<uint8_t *>(result_base) + ML_DESCRIPTOR16_RESULT_AT, t, 128);
    return 0;
}
}
