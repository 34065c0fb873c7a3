// Match-prediction and descriptor networks: plane rules, every network against
// the engine's naive references on seeded tables of exactly its length, the
// callbacks' refusals, the rule-built RI528 and descriptor tables.
#include "dl_api_predict.h"
#include "KernelSysLib.h"
#include "g3_dl_interface.h"
#include "g3_extract.h"
#include "g3_lib.h"
#include "g3_lib_image.h"
#include "g3_table.h"
#include "ml_model_predict.h"
#include "../../support/dlref/dlref.h"
#include "synth.h"
#include "adopted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <functional>

namespace
{
using V = std::vector<int32_t>;

// This version is templated on the input element type, so the same reference serves int32 planes
// and the int16 ZA616 path. Each call advances t by the slice it read.
struct Ref {
    const int32_t *t;
    template <typename T> V same(const std::vector<T> &in, int w, int h, int nin, int nout)
    {
        const dlref::Conv c = dlref::same3x3(w, h, nin, nout, 1);
        V o = dlref::convNaive(c, in.data(), t);
        t += c.tableLen();
        return o;
    }
    V fc(const V &in, int nout)
    {
        V o = dlref::fcNaive(in.data(), int(in.size()), t, nout);
        t += nout * (int(in.size()) + 1);
        return o;
    }
};

V relu(V v)
{
    for (int32_t &x : v) {
        x = std::max(x, 0);
    }
    return v;
}

// The two outputs are subtracted in uint32_t, giving the wrapped o[1] minus o[0] the nets return.
int32_t diff(const V &o)
{
    return int32_t(uint32_t(o[1]) - uint32_t(o[0]));
}

V randomTable(uint32_t seed, size_t n, int32_t range)
{
    dlref::Rand r(seed);
    V t(n);
    for (int32_t &v : t) {
        v = r.range(-range, range - 1);
    }
    return t;
}

// The standard two-block shape by its definition.
template <typename T>
int32_t refShape(const std::vector<T> &in, int c, int w, int h, int a, int b, const int32_t *t)
{
    Ref r{t};
    V x = r.same(in, w, h, c, a);
    x = r.same(x, w, h, a, a);
    x = dlref::pool(x.data(), w, h, a, false);
    const int pw = w / 2, ph = h / 2;
    x = r.same(x, pw, ph, a, b);
    x = r.same(x, pw, ph, b, b);
    x = dlref::pool(x.data(), pw, ph, b, false);
    // The pooled grid is pw / 2 by ph / 2, rounded down twice, so 50 x 10 becomes 25 x 5 and then
    // 12 x 2, giving 192 features.
    const V hid = relu(r.fc(dlref::flatten(x.data(), pw / 2, ph / 2, b), 32));
    return diff(r.fc(hid, 2));
}

// len is the table length the net expects. run adapts each engine entry point to one signature so
// the loop below can treat every row alike.
struct ShapeRow {
    const char *name;
    int c, w, h, a, b;
    int32_t len;
    std::function<int32_t(const V &, int32_t, int32_t, const int32_t *)> run;
};

std::vector<ShapeRow> shapeRows()
{
    using namespace std::placeholders;
    std::vector<ShapeRow> rows = {
        {"RI528_5ch", 5, 50, 10, 4, 8, 7454,
         [](auto &s, int w, int h, auto t) {
             return ml_inference_predict_RI528_50x10_5ch(s.data(), w, h, t);
         }},
        {"RI528_3ch", 3, 50, 10, 4, 8, 7382,
         [](auto &s, int w, int h, auto t) { return ml_inference_predict_RI528_50x10(s.data(), w, h, t); }},
        {"ET523_55x10", 3, 55, 10, 4, 8, 7894,
         [](auto &s, int w, int h, auto t) { return ml_inference_predict_ET523_55x10(s.data(), w, h, t); }},
        {"ET525_score", 3, 50, 13, 4, 8, 10454,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET525_score(s.data(), w, h, t); }},
        {"ET525_17x17", 3, 17, 17, 4, 8, 5334,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET525_17x17(s.data(), w, h, t); }},
        {"ET521_19x19", 3, 19, 19, 4, 8, 5334,
         [](auto &s, int w, int h, auto t) { return ml_inference_predict_ET521_19x19(s.data(), w, h, t); }},
        {"ET522_18p", 3, 18, 18, 4, 8, 5334,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET522_18p(s.data(), w, h, t); }},
        {"RI528_56x8", 3, 56, 8, 4, 8, 8406,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_RI528_56x8(s.data(), w, h, t); }},
        {"RI528_450", 3, 50, 9, 4, 8, 7382,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_RI528_450(s.data(), w, h, t); }},
        {"RI528_50p", 3, 50, 50, 4, 8, 38102,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_RI528_50p(s.data(), w, h, t); }},
        {"ET713_51p", 3, 51, 51, 4, 8, 38102,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET713_51p(s.data(), w, h, t); }},
        {"ET713_learning", 2, 51, 51, 4, 8, 38066,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET713_learning(s.data(), w, h, t); }},
        {"ET713_46p", 3, 46, 46, 4, 8, 32214,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET713_46p(s.data(), w, h, t); }},
        {"ET713_36p", 3, 36, 36, 4, 8, 21974,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET713_36p(s.data(), w, h, t); }},
        {"ET713_35p", 3, 35, 35, 4, 8, 17622,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET713_35p(s.data(), w, h, t); }},
        {"ET713_31p_QTY", 4, 31, 31, 4, 8, 13818,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_ET713_31p_QTY(s.data(), w, h, t); }},
        {"G6_31p", 3, 31, 31, 4, 8, 13782,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_G6_31p(s.data(), w, h, t); }},
        {"G6_31p_dist128", 3, 31, 31, 8, 8, 14618,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_G6_31p_dist128(s.data(), w, h, t); }},
        {"RI528_50x9p", 3, 50, 9, 8, 16, 16682,
         [](auto &s, int w, int h, auto t) { return ml_vgg_predict_RI528_50x9p(s.data(), w, h, t); }},
    };
    // For these rows the channel count is a parameter, and only the first conv's slice of 36 * c +
    // 4 changes. For example, ZA616 with c = 3 has 108 + 6762 = 6870 entries.
    for (int c = 3; c <= 5; ++c) {
        rows.push_back({"ZA616", c, 45, 8, 4, 8, 36 * c + 6762, [c](auto &s, int w, int h, auto t) {
                            return ml_inference_predict_ZA616(s.data(), w, h, c, t);
                        }});
        rows.push_back({"ET617", c, 42, 9, 4, 8, 36 * c + 6250, [c](auto &s, int w, int h, auto t) {
                            return ml_inference_predict_ET617(s.data(), w, h, c, t);
                        }});
        rows.push_back({"ET523_48x11", c, 48, 11, 4, 8, 36 * c + 7274, [c](auto &s, int w, int h, auto t) {
                            return ml_inference_predict_ET523_48x11(s.data(), w, h, c, t);
                        }});
    }
    return rows;
}
} // namespace

TEST(MlPredict, PlaneRules)
{
    const struct {
        uint16_t v;
        int32_t d486, d128, mask;
    } cases[] = {{0, 0, 0, 256},       {243, 128, 256, 256},    {486, 256, 256, 256},
                 {487, 256, 256, 256}, {0xFFFE, 256, 256, 256}, {64, 34, 128, 256},
                 {128, 67, 256, 256},  {129, 68, 256, 256},     {0xFFFF, 0, 0, -256}};
    for (const auto &c : cases) {
        EXPECT_EQ(ml_plane_dist486(c.v), c.d486) << c.v;
        EXPECT_EQ(ml_plane_dist128(c.v), c.d128) << c.v;
        EXPECT_EQ(ml_plane_mask(c.v), c.mask) << c.v;
    }
    // Every value from 487 up to 0xFFFE is checked, so the 486 plane is capped at 256 across the
    // whole range, not only at sampled points.
    for (uint32_t v = 487; v < 0xFFFF; ++v) {
        ASSERT_EQ(ml_plane_dist486(uint16_t(v)), 256) << v;
    }
    // Responses below 16 give 0, 16 gives 1, and 8191 gives 256.
    EXPECT_EQ(ml_plane_response(15), 0);
    EXPECT_EQ(ml_plane_response(16), 1);
    EXPECT_EQ(ml_plane_response(8191), 256);

    // The stack: planes in order, partial times 256, uniqueness unchanged.
    const uint16_t d[2] = {243, 0xFFFF}, r[2] = {16, 8191};
    const uint8_t p[2] = {1, 0}, u[2] = {77, 200};
    // The two cells form a 2 x 1 grid with five planes, so the block holds ten values, five planes
    // of two cells each. The caller frees it with KSFree.
    int32_t *s = MLmatch_predict_gen_checkblock(d, r, p, u, 2, 1, 5);
    ASSERT_NE(s, nullptr);
    // In order: distances 243 and 0xFFFF give 128 and 0; masks give 256 and -256; responses 16 and
    // 8191 give 1 and 256; partial flags 1 and 0 give 256 and 0; uniqueness 77 and 200 stays as
    // is.
    EXPECT_EQ(V(s, s + 10), (V{128, 0, 256, -256, 1, 256, 256, 0, 77, 200}));
    KSFree(s);
    // Null partial and uniqueness maps are accepted for three planes. They are refused for five,
    // and four planes are refused even with every map present.
    s = MLmatch_predict_gen_checkblock(d, r, nullptr, nullptr, 2, 1, 3);
    ASSERT_NE(s, nullptr);
    KSFree(s);
    EXPECT_EQ(MLmatch_predict_gen_checkblock(d, r, nullptr, nullptr, 2, 1, 5), nullptr);
    EXPECT_EQ(MLmatch_predict_gen_checkblock(d, r, p, u, 2, 1, 4), nullptr);
    EXPECT_EQ(MLmatch_predict_gen_checkblock(d, r, p, u, 100, 100, 5), nullptr); // past 8000 cells
}

TEST(MlPredict, StandardShapesMatchReferences)
{
    for (const ShapeRow &row : shapeRows()) {
        for (uint32_t seed : {1u, 2u}) {
            for (int32_t range : {1 << 11, 1 << 17}) {
                const V t = randomTable(seed, size_t(row.len), range);
                dlref::Rand rr(seed + 100);
                // The inputs come from a separate seed, so they differ from the table's values.
                const V in = rr.activations(size_t(row.c) * row.w * row.h, false);
                EXPECT_EQ(row.run(in, row.w, row.h, t.data()),
                          refShape(in, row.c, row.w, row.h, row.a, row.b, t.data()))
                    << row.name << " c " << row.c << " seed " << seed;
            }
        }
        // Another grid than the network's own runs nothing.
        const V t = randomTable(9, size_t(row.len), 1 << 11);
        // The buffer is sized for both a grid one column wider and one row taller, so either
        // refused call reads within it.
        const V big(size_t(row.c) * (row.w + 1) * (row.h + 1), 100);
        EXPECT_EQ(row.run(big, row.w + 1, row.h, t.data()), 0) << row.name;
        EXPECT_EQ(row.run(big, row.w, row.h + 1, t.data()), 0) << row.name;
    }
    // int16 planes through the int16 first layer.
    for (int c = 3; c <= 5; ++c) {
        // The int16 entry is checked against the same templated reference fed int16 values. Its
        // table length is the ZA616 one, 36 * c + 6762.
        const V t = randomTable(uint32_t(c), size_t(36 * c + 6762), 1 << 14);
        dlref::Rand rr(77);
        std::vector<int16_t> in(size_t(c) * 45 * 8);
        for (int16_t &v : in) {
            v = int16_t(rr.range(-300, 300));
        }
        EXPECT_EQ(ml_inference_predict_ZA616_neon_s16(in.data(), 45, 8, c, t.data()),
                  refShape(in, c, 45, 8, 4, 8, t.data()));
    }
}

TEST(MlPredict, RI528TableOffsets)
{
    // Block ends of the five-plane RI528 layout.
    const int32_t ends[] = {dlref::same3x3(50, 10, 5, 4, 1).tableLen(),
                            dlref::same3x3(50, 10, 4, 4, 1).tableLen(),
                            dlref::same3x3(25, 5, 4, 8, 1).tableLen(),
                            dlref::same3x3(25, 5, 8, 8, 1).tableLen(),
                            32 * 193,
                            2 * 33};
    // These are the running sums: 184, then 328 + 4 for 4 to 4, then 296 for 4 to 8 on the pooled
    // 25 x 5, then 584, then 32 * 193 for the 192-input hidden layer, then 2 * 33.
    const int32_t want[] = {184, 332, 628, 1212, 7388, 7454};
    int32_t at = 0;
    for (size_t i = 0; i < 6; ++i) {
        at += ends[i];
        EXPECT_EQ(at, want[i]);
    }
}

// Each row has its own reference lambda. A grid one column narrower must return 0.
TEST(MlPredict, SpecialShapesMatchReferences)
{
    dlref::Rand rr(5);
    struct Special {
        const char *name;
        int c, w, h;
        int32_t len;
        int32_t (*net)(const int32_t *, int32_t, int32_t, const int32_t *);
        std::function<int32_t(const V &, const int32_t *)> ref;
    };
    const Special rows[] = {
        {"ET713", 3, 48, 48, 19494, ml_vgg_predict_ET713,
         [](const V &in, const int32_t *t) {
             Ref r{t};
             V x = r.same(r.same(in, 48, 48, 3, 2), 48, 48, 2, 4);
             x = dlref::pool(x.data(), 48, 48, 4, true);
             x = r.same(r.same(x, 24, 24, 4, 8), 24, 24, 8, 8);
             x = dlref::pool(x.data(), 24, 24, 8, true);
             return diff(r.fc(relu(r.fc(dlref::flatten(x.data(), 12, 12, 8), 16)), 2));
         }},
        {"RI528_27x6", 3, 27, 6, 15956, ml_vgg_predict_RI528,
         [](const V &in, const int32_t *t) {
             Ref r{t};
             V x = r.same(r.same(r.same(in, 27, 6, 3, 2), 27, 6, 2, 4), 27, 6, 4, 6);
             return diff(r.fc(relu(r.fc(dlref::flatten(x.data(), 27, 6, 6), 16)), 2));
         }},
        {"RI528_50x9", 3, 50, 9, 13258, ml_vgg_predict_RI528_50x9,
         [](const V &in, const int32_t *t) {
             Ref r{t};
             V x = r.same(r.same(in, 50, 9, 3, 4), 50, 9, 4, 8);
             x = dlref::pool(x.data(), 50, 9, 8, false);
             return diff(r.fc(relu(r.fc(dlref::flatten(x.data(), 25, 4, 8), 16)), 2));
         }},
        {"ET522_14p", 3, 14, 14, 26578, ml_vgg_predict_ET522_14p,
         [](const V &in, const int32_t *t) {
             Ref r{t};
             V x = r.same(r.same(in, 14, 14, 3, 8), 14, 14, 8, 16);
             x = dlref::pool(x.data(), 14, 14, 16, false);
             return diff(r.fc(relu(r.fc(dlref::flatten(x.data(), 7, 7, 16), 32)), 2));
         }},
        {"ET516_Embedded", 3, 20, 16, 798, ml_vgg_predict_ET516_Embedded,
         [](const V &in, const int32_t *t) {
             Ref r{t};
             V x = r.same(in, 20, 16, 3, 2);
             x = dlref::pool(x.data(), 20, 16, 2, false);
             x = r.same(x, 10, 8, 2, 4);
             x = dlref::pool(x.data(), 10, 8, 4, false);
             return diff(r.fc(relu(r.fc(dlref::flatten(x.data(), 5, 4, 4), 8)), 2));
         }},
        {"ET702", 2, 36, 48, 115813, ml_vgg_predict_ET702,
         [](const V &in, const int32_t *t) {
             Ref r{t};
             V x = r.same(r.same(in, 36, 48, 2, 8), 36, 48, 8, 12);
             x = dlref::pool(x.data(), 36, 48, 12, true);
             x = r.same(r.same(x, 18, 24, 12, 16), 18, 24, 16, 16);
             x = dlref::pool(x.data(), 18, 24, 16, true);
             return r.fc(relu(r.fc(dlref::flatten(x.data(), 9, 12, 16), 64)), 1)[0];
         }},
    };
    for (const Special &s : rows) {
        for (int32_t range : {1 << 11, 1 << 16}) {
            // Here the range value itself seeds the table, so the two ranges also use different
            // weights.
            const V t = randomTable(uint32_t(range), size_t(s.len), range);
            const V in = rr.activations(size_t(s.c) * s.w * s.h, false);
            EXPECT_EQ(s.net(in.data(), s.w, s.h, t.data()), s.ref(in, t.data())) << s.name;
            EXPECT_EQ(s.net(in.data(), s.w - 1, s.h, t.data()), 0) << s.name;
        }
    }
}

namespace
{
// The four maps as image blocks, and the check block over them.
struct Maps {
    int w, h;
    uint16_t **dist, **resp;
    uint8_t **partial, **uniq;
    g3_check_block block;
    Maps(int w_, int h_)
        : w(w_), h(h_), dist(G3CAllocUShortImage(w_, h_)), resp(G3CAllocUShortImage(w_, h_)),
          partial(G3CAllocByteImage(w_, h_)),
          uniq(G3CAllocByteImage(w_, h_)), block{dist, resp, partial, uniq}
    {
        // The code treats each image's rows as one contiguous run from row 0, as the flat fills
        // and front-end calls below also do.
        std::fill(dist[0], dist[0] + w * h, uint16_t(0xFFFF));
    }
    ~Maps()
    {
        G3FreeImage(dist);
        G3FreeImage(resp);
        G3FreeImage(partial);
        G3FreeImage(uniq);
    }
    uint16_t &d(int x, int y) { return dist[y][x]; }
    // This runs the registered callback on the library's registered table, over the whole 50 x 10
    // grid.
    int32_t rc() { return IMLmatch_predict_RI528_50x10(&block, w, h, WGT_IMAGE_MATCH_PREDICT); }
    // rc of the rule-built table: the library's own, unless a trained table
    // was adopted in its place (then the generator's rule, through the
    // engine's front end, since the callback runs registered tables only).
    int32_t rcRule()
    {
        if (g3_table_find(WGT_IMAGE_MATCH_PREDICT)->trained == 0) {
            return rc();
        }
        const int32_t *rule = wgen::ruleBuiltValues("WGT_IMAGE_MATCH_PREDICT").data();
        return MLmatch_predict_RI528_5ch(dist[0], resp[0], partial[0], uniq[0], w, h, rule);
    }
    // a * mean - b in double: mean over the 24 regions of rows 0..7, columns
    // 0..47 of the best 1 - d/256 of each 4x4 region.
    double closedForm() const
    {
        double sum = 0;
        for (int Y = 0; Y < 2; ++Y) {
            for (int X = 0; X < 12; ++X) {
                double best = 0;
                for (int y = 4 * Y; y < 4 * Y + 4; ++y) {
                    for (int x = 4 * X; x < 4 * X + 4; ++x) {
                        if (dist[y][x] != 0xFFFF) {
                            best = std::max(best, 1.0 - ml_plane_dist486(dist[y][x]) / 256.0);
                        }
                    }
                }
                sum += best;
            }
        }
        return 1463.0 * sum / 24.0 - 512.0;
    }
};
} // namespace

TEST(MlPredict, BuiltInTableFollowsItsRule)
{
    dlref::Rand rr(31);
    for (int trial = 0; trial < 40; ++trial) {
        Maps m(50, 10);
        // Up to 500 random cells get distances 0..600, and a repeated cell keeps its last value.
        const int pairs = rr.range(0, 500);
        for (int i = 0; i < pairs; ++i) {
            m.d(rr.range(0, 49), rr.range(0, 9)) = uint16_t(rr.range(0, 600));
        }
        // The other three maps are randomized on all 500 cells. closedForm ignores them, so the
        // check asserts that they move rc by no more than the tolerance of 2.
        for (int i = 0; i < 500; ++i) {
            m.resp[0][i] = uint16_t(rr.range(0, 8191));
            m.partial[0][i] = uint8_t(rr.range(0, 1));
            m.uniq[0][i] = uint8_t(rr.range(0, 255));
        }
        const int32_t rc = m.rcRule();
        EXPECT_NEAR(double(rc), m.closedForm(), 2.0) << trial;
        // A paired cell's distance falls, or an unpaired cell gains a pair:
        // rc never falls.
        const int x = rr.range(0, 49), y = rr.range(0, 9);
        // An unpaired cell gets a distance, or a paired cell's distance is halved.
        m.d(x, y) = m.d(x, y) == 0xFFFF ? uint16_t(rr.range(0, 600)) : uint16_t(m.d(x, y) / 2);
        EXPECT_GE(m.rcRule(), rc) << trial;
    }
    Maps none(50, 10);
    // With no pairs, every region is 0, so rc is -512.
    EXPECT_EQ(none.rcRule(), -512);
    Maps all(50, 10);
    std::fill(all.dist[0], all.dist[0] + 500, uint16_t(0));
    EXPECT_NEAR(all.rcRule(), 1463 - 512, 2);
}

TEST(MlPredict, CallbackRefusals)
{
    // Making every distance 0 forces a non-zero result, so each 0 below can only be a refusal.
    Maps m(50, 10);
    std::fill(m.dist[0], m.dist[0] + 500, uint16_t(0));
    ASSERT_NE(m.rc(), 0);
    // Grid other than 50 x 10 (the maps say 50 x 10), or maps of another size.
    EXPECT_EQ(IMLmatch_predict_RI528_50x10(&m.block, 55, 10, WGT_IMAGE_MATCH_PREDICT), 0);
    EXPECT_EQ(IMLmatch_predict_RI528_50x10(&m.block, 50, 11, WGT_IMAGE_MATCH_PREDICT), 0);
    Maps wide(55, 10);
    std::fill(wide.dist[0], wide.dist[0] + 550, uint16_t(0));
    EXPECT_EQ(IMLmatch_predict_RI528_50x10(&wide.block, 50, 10, WGT_IMAGE_MATCH_PREDICT), 0);
    EXPECT_EQ(IMLmatch_predict_ET523_55x10(&wide.block, 55, 10, WGT_IMAGE_MATCH_PREDICT), 0); // foreign table
    // A missing map, a null block.
    for (int k = 0; k < 4; ++k) {
        g3_check_block b = m.block;
        if (k == 0) {
            b.distance_map = nullptr;
        } else if (k == 1) {
            b.response_map = nullptr;
        } else if (k == 2) {
            b.partial_map = nullptr;
        } else if (k == 3) {
            b.uniqueness_map = nullptr;
        }
        EXPECT_EQ(IMLmatch_predict_RI528_50x10(&b, 50, 10, WGT_IMAGE_MATCH_PREDICT), 0) << k;
    }
    EXPECT_EQ(IMLmatch_predict_RI528_50x10(nullptr, 50, 10, WGT_IMAGE_MATCH_PREDICT), 0);
    // A table that is not the registered RI528 one: another registered
    // table, the three-plane RI528 table, an unregistered copy, null.
    const V copy(WGT_IMAGE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT + 7454);
    for (const int32_t *t : {VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR, VGG_WEIGHT_RI528_PREDICT, copy.data(),
                             static_cast<const int32_t *>(nullptr)}) {
        EXPECT_EQ(IMLmatch_predict_RI528_50x10(&m.block, 50, 10, t), 0);
    }
    // The front end itself runs the copy.
    EXPECT_EQ(MLmatch_predict_RI528_5ch(m.dist[0], m.resp[0], m.partial[0], m.uniq[0], 50, 10, copy.data()),
              m.rc());
}

TEST(MlPredict, AblationZeroAndRandomTables)
{
    Maps m(50, 10);
    dlref::Rand rr(3);
    for (int i = 0; i < 500; ++i) {
        m.dist[0][i] = uint16_t(rr.range(0, 3) == 0 ? 0xFFFF : rr.range(0, 700));
        m.resp[0][i] = uint16_t(rr.range(0, 0xFFFF));
        m.uniq[0][i] = uint8_t(rr.range(0, 255));
    }
    const int32_t built = m.rc();
    // wild spans nearly the whole int32 range, so every layer wraps.
    const V zero(7454, 0), wild = randomTable(8, 7454, INT32_MAX);
    const int32_t z =
        MLmatch_predict_RI528_5ch(m.dist[0], m.resp[0], m.partial[0], m.uniq[0], 50, 10, zero.data());
    const int32_t r =
        MLmatch_predict_RI528_5ch(m.dist[0], m.resp[0], m.partial[0], m.uniq[0], 50, 10, wild.data());
    // All-zero weights and biases make every layer output zero, so the result is 0.
    EXPECT_EQ(z, 0);
    EXPECT_NE(z, built);
    EXPECT_NE(r, built);
}

// ---- Descriptor -------------------------------------------------------------------

namespace
{
// A work area with 64 bytes of 0xC5 on each side. area() points past the leading pad.
struct Work {
    // Canaries before and after the area.
    std::vector<uint8_t> buf;
    size_t size;
    explicit Work(size_t n) : buf(n + 128, 0xC5), size(n) {}
    void *area() { return buf.data() + 64; }
    bool canariesIntact() const
    {
        for (size_t i = 0; i < 64; ++i) {
            if (buf[i] != 0xC5 || buf[64 + size + i] != 0xC5) {
                return false;
            }
        }
        return true;
    }
};

// Pixels are 0..200 plus offset, stored as uint8_t, so an offset above 55 can wrap.
std::vector<uint8_t> patch18(uint32_t seed, int offset = 0)
{
    dlref::Rand rr(seed);
    std::vector<uint8_t> p(18 * 18);
    for (uint8_t &v : p) {
        v = uint8_t(rr.range(0, 200) + offset);
    }
    return p;
}

// Bit i is taken from byte i / 8, least significant bit first, the order the descriptor bytes use.
std::bitset<128> bits(const uint8_t *d)
{
    std::bitset<128> b;
    for (int i = 0; i < 128; ++i) {
        b[size_t(i)] = (d[i / 8] >> (i % 8)) & 1;
    }
    return b;
}

// The 18x18 network by its definition on the patch and its Laplacian.
std::vector<uint8_t> refDescriptor(const std::vector<uint8_t> &p, const int32_t *t)
{
    V in(2 * 18 * 18);
    auto P = [&](int y, int x) {
        return (y < 0 || x < 0 || y >= 18 || x >= 18) ? 0 : int32_t(p[size_t(y * 18 + x)]);
    };
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 18; ++x) {
            in[size_t(y * 18 + x)] = P(y, x);
            in[size_t(324 + y * 18 + x)] =
                P(y - 1, x) + P(y + 1, x) + P(y, x - 1) + P(y, x + 1) - 4 * P(y, x);
        }
    }
    Ref r{t};
    V x = r.same(in, 18, 18, 2, 4);
    x = dlref::pool(x.data(), 18, 18, 4, false);
    // 18 x 18 is pooled to 9 x 9, then to 4 x 4 with rounding down, giving 256 features for the
    // binary layer.
    x = r.same(x, 9, 9, 4, 16);
    x = dlref::pool(x.data(), 9, 9, 16, false);
    const V f = dlref::flatten(x.data(), 4, 4, 16);
    // After the two convs, r.t has reached the binary layer's slice. The layer yields one byte per
    // bit, 128 in all.
    return dlref::fcBinaryNaive(f.data(), 256, r.t, 128);
}
} // namespace

TEST(MlDescriptor, NetworkMatchesReferenceAndLayout)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        const V t = randomTable(seed, ML_LEN_DESCRIPTOR, 1 << 14);
        const std::vector<uint8_t> p = patch18(seed);
        Work w(ML_DESCRIPTOR_WORK_BYTES);
        uint8_t desc[16] = {};
        ASSERT_EQ(MLdescriptor_36(p.data(), 18, t.data(), desc, w.area()), 0);
        EXPECT_TRUE(w.canariesIntact());
        const std::vector<uint8_t> want = refDescriptor(p, t.data());
        // The network leaves its 128 result bytes in the work area at ML_DESCRIPTOR_RESULT_AT.
        // desc gets the same bits packed least significant bit first.
        const uint8_t *out = static_cast<const uint8_t *>(w.area()) + ML_DESCRIPTOR_RESULT_AT;
        EXPECT_EQ(std::vector<uint8_t>(out, out + 128), want);
        for (int i = 0; i < 128; ++i) {
            EXPECT_EQ((desc[i / 8] >> (i % 8)) & 1, want[size_t(i)]);
        }
        // Nothing between the last stack (int32 5395) and the result bytes.
        const uint8_t *a = static_cast<const uint8_t *>(w.area());
        EXPECT_TRUE(std::all_of(a + 5396 * 4, a + ML_DESCRIPTOR_RESULT_AT, [](uint8_t v) { return v == 0; }));
        // Bits already set stay set.
        uint8_t full[16];
        std::memset(full, 0xFF, 16);
        ASSERT_EQ(MLdescriptor_36(p.data(), 18, t.data(), full, w.area()), 0);
        EXPECT_TRUE(bits(full).all());
    }
}

TEST(MlDescriptor, UniformPatchLaplacianOnlyAlongTheEdge)
{
    // A zero table keeps the net's output fixed, so the test looks only at the input planes
    // written into the work area.
    const V t(ML_LEN_DESCRIPTOR, 0);
    const std::vector<uint8_t> p(18 * 18, 100);
    Work w(ML_DESCRIPTOR_WORK_BYTES);
    uint8_t desc[16] = {};
    ASSERT_EQ(MLdescriptor_36(p.data(), 18, t.data(), desc, w.area()), 0);
    const int32_t *a = static_cast<const int32_t *>(w.area());
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 18; ++x) {
            const int edges = (y == 0) + (y == 17) + (x == 0) + (x == 17);
            // The planes are padded to 20 x 20, with the Laplacian plane at offset 400. Cell (y,
            // x) is at (y + 1) * 20 + x + 1, and each missing neighbour subtracts 100, so a corner
            // holds -200.
            EXPECT_EQ(a[400 + (y + 1) * 20 + x + 1], -100 * edges) << y << "," << x;
            EXPECT_EQ(a[(y + 1) * 20 + x + 1], 100);
        }
    }
    EXPECT_EQ(a[400], 0); // the border stays zero
}

TEST(MlDescriptor, Int16FormsRoundAndRefuse)
{
    const V t = randomTable(4, ML_LEN_DESCRIPTOR, 1 << 14);
    Work w(ML_DESCRIPTOR16_WORK_BYTES);
    std::vector<uint8_t> p32(32 * 32, 0);
    // 2x2 mean rounded half up: 0,0,1,1 -> 1 at (0,0); 0,0,0,1 -> 0 at (0,1).
    p32[32] = 1;
    p32[33] = 1;
    p32[32 + 3] = 1;
    uint8_t desc[16] = {};
    ASSERT_EQ(MLdescriptor_32(p32.data(), 32, t.data(), desc, w.area()), 0);
    // The int16 planes are 18 x 18 with a one-cell border, so cell (0, 0) is at 19, cell (0, 1) at
    // 20, and the second plane starts at 324.
    const int16_t *plane = static_cast<const int16_t *>(w.area());
    EXPECT_EQ(plane[19], 1);
    EXPECT_EQ(plane[20], 0);
    EXPECT_TRUE(w.canariesIntact());
    std::vector<uint8_t> p16(256, 50);
    EXPECT_EQ(MLdescriptor_16(p16.data(), 16, t.data(), desc, w.area()), 0);
    // The corner cell of the uniform 50 patch has two zero neighbours and two neighbours at 50, so
    // its Laplacian is 100 - 200 = -100.
    EXPECT_EQ(plane[324 + 19], -100); // corner: two zero neighbours
    // Each form accepts only its own patch side, 16 or 32, and returns -1 for any other.
    EXPECT_EQ(MLdescriptor_16(p16.data(), 18, t.data(), desc, w.area()), -1);
    EXPECT_EQ(MLdescriptor_32(p32.data(), 16, t.data(), desc, w.area()), -1);
    void *area = ml_vgg_descriptor_init();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(MLdescriptor_16(p16.data(), 16, t.data(), desc, area), 0);
    MLdescriptor_uninit(area);
}

TEST(MlDescriptor, RefusalsRevokeTheKeypoint)
{
    const std::vector<uint8_t> p = patch18(1);
    void *work = MLdescriptor_init();
    ASSERT_NE(work, nullptr);
    uint8_t desc[16] = {};
    const int32_t *t = VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR;
    // Each call is refused with -1: a wrong patch side, a null table, a null work area, and a
    // registered table other than the descriptor's.
    EXPECT_EQ(IMLDescriptor_ET617_18x18(p.data(), 16, t, desc, work), -1);
    EXPECT_EQ(IMLDescriptor_ET617_18x18(p.data(), 18, nullptr, desc, work), -1);
    EXPECT_EQ(IMLDescriptor_ET617_18x18(p.data(), 18, t, desc, nullptr), -1);
    EXPECT_EQ(IMLDescriptor_ET617_18x18(p.data(), 18, WGT_IMAGE_MATCH_PREDICT, desc, work), -1);
    // The refused calls leave desc with no bits set.
    EXPECT_EQ(bits(desc).count(), 0u);
    EXPECT_EQ(IMLDescriptor_ET617_18x18(p.data(), 18, t, desc, work), 0);
    MLdescriptor_uninit(work);
    // Null is also passed to uninit, and the test expects that call to be tolerated.
    MLdescriptor_uninit(nullptr);
}

TEST(MlDescriptor, BuiltInTableIsStableAndOffsetInvariant)
{
    void *work = MLdescriptor_init();
    ASSERT_NE(work, nullptr);
    const int32_t *t = VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR;
    double total = 0;
    int pairs = 0;
    std::bitset<128> prev;
    // 18x18 patches of the standard kit captures, from unrelated places.
    const synth::StandardSet set = synth::standard_set(synth::Sensor::RI528, 0, 2, 2);
    std::vector<std::vector<uint8_t>> patches;
    for (const synth::Finger &f : set.fingers) {
        const synth::Master m = synth::make_master(f.master_seed);
        for (const synth::Impression &im : f.impressions) {
            const synth::Capture cap = synth::make_capture(m, synth::Sensor::RI528, im.seed,
                                                           synth::standard_params(synth::Sensor::RI528));
            // Patches are taken every 17 rows and 19 columns, with each 18 x 18 patch kept inside
            // the capture.
            for (int y = 0; y + 18 <= cap.img.h; y += 17) {
                for (int x = 0; x + 18 <= cap.img.w; x += 19) {
                    std::vector<uint8_t> p(324);
                    for (int r = 0; r < 18; ++r) {
                        for (int c = 0; c < 18; ++c) {
                            // Pixels are capped at 234, so adding 20 below stays within uint8_t
                            // and the shift is uniform.
                            p[size_t(r * 18 + c)] = uint8_t(std::min<int>(cap.img.at(x + c, y + r), 234));
                        }
                    }
                    patches.push_back(p);
                }
            }
        }
    }
    ASSERT_GE(patches.size(), 8u);
    uint32_t seed = 0;
    for (const std::vector<uint8_t> &p : patches) {
        ++seed;
        uint8_t a[16] = {}, b[16] = {}, c[16] = {};
        ASSERT_EQ(MLdescriptor_36(p.data(), 18, t, a, work), 0);
        ASSERT_EQ(MLdescriptor_36(p.data(), 18, t, b, work), 0);
        EXPECT_EQ(bits(a), bits(b));
        std::vector<uint8_t> q = p;
        for (uint8_t &v : q) {
            v = uint8_t(v + 20); // every pixel stays below 255
        }
        ASSERT_EQ(MLdescriptor_36(q.data(), 18, t, c, work), 0);
        // Adding 20 to every pixel must leave every bit unchanged.
        EXPECT_EQ(bits(a), bits(c)) << seed;
        if (seed > 1) {
            total += double((bits(a) ^ prev).count());
            ++pairs;
        }
        prev = bits(a);
    }
    // Consecutive patches should differ in about half of the 128 bits on average, within plus or
    // minus 16.
    EXPECT_NEAR(total / pairs, 64.0, 16.0);
    MLdescriptor_uninit(work);
}

TEST(MlDescriptor, OptionSetupGivesKeypointsALearnedDescriptor)
{
    // Type 36 installs the callback and its built-in table; the extractor's
    // keypoints then keep their angle and get descriptor bits. Without the
    // table the callback refuses and the keypoint is revoked.
    g3_option o{};
    ASSERT_EQ(g3api_set_opt(36, &o), 0);
    ASSERT_EQ(o.descriptor_weights, VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR);
    uint8_t **img = G3AllocByteImage(64, 64);
    ASSERT_NE(img, nullptr);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The image is a sinusoid of 128 plus or minus 100, so every pixel stays within
            // 28..228.
            img[y][x] = uint8_t(128 + 100 * std::sin(0.7 * x + 0.3 * y));
        }
    }
    g3_extract_info info{nullptr, nullptr, nullptr, img, 64, 64, MLdescriptor_init()};
    ASSERT_NE(info.ml_state, nullptr);
    g3_feature f{};
    f.angle = 30;
    // The keypoint position is passed in 16.16 fixed point: 32 << 16 is pixel 32.
    get_feature_data_ML(&f, &info, 32 << 16, 32 << 16, &o);
    EXPECT_EQ(f.angle, 30);
    EXPECT_GT(bits(f.descriptor).count(), 0u);
    o.descriptor_weights = nullptr;
    g3_feature g{};
    g.angle = 30;
    get_feature_data_ML(&g, &info, 32 << 16, 32 << 16, &o);
    // With the weights removed, the callback refuses and the keypoint's angle is set to -1.
    EXPECT_EQ(g.angle, -1);
    MLdescriptor_uninit(info.ml_state);
    G3FreeImage(img);
}
