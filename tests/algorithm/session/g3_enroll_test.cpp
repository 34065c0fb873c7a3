// Union of feature sets, learning and the size rule on hand-made sets; the
// enrolment engine on synthetic captures under both host profiles.
#include "../../support/g3sets/g3sets.h"
#include "AlgoFixture.h"
#include "g3_enroll.h"
#include "g3_extract.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace g3sets;

struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;
struct ListDeleter {
    void operator()(g3_enroll_feature *l) const { g3_free_enroll_feature(l); }
};
using List = std::unique_ptr<g3_enroll_feature, ListDeleter>;

// The buffer is always allocated with at least one entry, so a set of count 0 still has one. The
// entries are left as allocated for the caller to fill.
Set makeSet(int n, Frame fr = kRI528)
{
    Set s(g3_alloc_features(n > 0 ? n : 1));
    s->count = n;
    s->width = static_cast<uint16_t>(fr.width);
    s->height = static_cast<uint16_t>(fr.height);
    s->desc_type = 3;
    return s;
}

// An angle of 10 marks the entry as valid, since only negative angles are skipped. The response
// defaults to 1000.
g3_feature entry(int32_t x, int32_t y, int8_t counter = 0, uint32_t response = 1000)
{
    g3_feature f{};
    f.x = x;
    f.y = y;
    f.angle = 10;
    f.counter = counter;
    f.response = response;
    return f;
}

// Pairs owns a match detail with room for n pairs. Add appends a pair with value 0 and does not
// check that room, so at most n pairs may be added.
struct Pairs {
    g3_match_detail d{};
    explicit Pairs(int n) { EXPECT_EQ(g3_alloc_match_detail(&d, n > 0 ? n : 1), 0); }
    ~Pairs() { g3_free_match_detail(&d); }
    void add(g3_feature *f, g3_feature *s)
    {
        d.first[d.count] = f;
        d.second[d.count] = s;
        d.values[d.count++] = 0;
    }
};

// Only these two fields are set. Every other option is zero.
g3_option unionOpt()
{
    g3_option o{};
    o.saturate_response = 1;
    o.bridge_high = 0;
    return o;
}

// ------------------------------------------------------------------ union

TEST(Union, FullyPairedSourceAddsNothingButStripsTheDestination)
{
    Set dst = makeSet(3);
    Set src = makeSet(2);
    dst->entries[0] = entry(10, 10, 3);
    dst->entries[1] = entry(30, 10, 3, 1500);
    dst->entries[2] = entry(50, 10);
    dst->entries[2].angle = -1;
    // The destination carries an image, a bit mask and a byte map. The union must release all
    // three.
    dst->image = static_cast<uint8_t *>(KSAlloc(16));
    dst->bit_mask = G3CAllocByteImage(2, 2);
    dst->byte_map = G3CAllocByteImage(2, 2);
    src->entries[0] = entry(11, 10, 5);        // counter 5 beats 3
    src->entries[1] = entry(31, 10, 3, 1500);  // equal response: destination kept
    Pairs p(2);
    p.add(&dst->entries[0], &src->entries[0]);
    p.add(&dst->entries[1], &src->entries[1]);
    g3_option o = unionOpt();
    // Union_feature takes the set by address and may hand back a different one. Ownership is
    // therefore released before the call and taken back from d afterwards.
    g3_features *d = dst.release();
    ASSERT_EQ(union_feature(&d, src.get(), &p.d, 0, &o), 0);
    dst.reset(d);
    // Both source entries were paired, so none is appended and the source is left empty.
    EXPECT_EQ(src->count, 0);
    EXPECT_EQ(dst->count, 2); // the revoked entry is gone
    EXPECT_EQ(dst->image, nullptr);
    EXPECT_EQ(dst->bit_mask, nullptr);
    EXPECT_EQ(dst->byte_map, nullptr);
    // Source entry 0 replaced destination entry 0 because its counter was higher. Entry 1 kept its
    // x of 30 because counter and response tied.
    EXPECT_EQ(dst->entries[0].x, 11);
    EXPECT_EQ(dst->entries[0].counter, 5);
    EXPECT_EQ(dst->entries[1].x, 30);
}

TEST(Union, ReplacementRulesPinsAndPruning)
{
    // A source entry replaces its pair when its counter is higher, or when the counters tie and
    // its response is higher. A full tie keeps the destination. A destination response of 8191
    // pins the entry even against counter 9.
    struct Case {
        int8_t dc;
        uint32_t dr;
        int8_t sc;
        uint32_t sr;
        bool replaced;
    } cases[] = {
        {3, 1000, 5, 1000, true},   {5, 1000, 3, 1000, false}, {3, 1000, 3, 1200, true},
        {3, 1200, 3, 1000, false},  {3, 1000, 3, 1000, false}, {3, 8191, 9, 1000, false}, // pinned
    };
    for (const Case &c : cases) {
        Set dst = makeSet(1);
        Set src = makeSet(1);
        dst->entries[0] = entry(10, 10, c.dc, c.dr);
        src->entries[0] = entry(12, 11, c.sc, c.sr);
        Pairs p(1);
        p.add(&dst->entries[0], &src->entries[0]);
        g3_option o = unionOpt();
        g3_features *d = dst.release();
        ASSERT_EQ(union_feature(&d, src.get(), &p.d, 0, &o), 0);
        dst.reset(d);
        ASSERT_EQ(dst->count, 1);
        EXPECT_EQ(dst->entries[0].x == 12, c.replaced) << int(c.dc) << " " << c.dr << " " << int(c.sc);
    }
    // Neighbour pruning: entries near the survivor with a much lower counter
    // are revoked unless pinned; a pinned source entry is always appended.
    Set dst = makeSet(4);
    Set src = makeSet(2);
    dst->entries[0] = entry(40, 20, 10);
    dst->entries[1] = entry(43, 22, 1);       // near and much lower: pruned
    dst->entries[2] = entry(44, 21, 1, 8191); // pinned: kept
    dst->entries[3] = entry(60, 20, 1);       // far: kept
    src->entries[0] = entry(40, 20, 2);
    src->entries[1] = entry(40, 21, 0, 8191); // pinned, near a dst entry: appended anyway
    Pairs p(1);
    p.add(&dst->entries[0], &src->entries[0]);
    g3_option o = unionOpt();
    o.union_param_a = 6;
    o.union_param_b = 5;
    g3_features *d = dst.release();
    ASSERT_EQ(union_feature(&d, src.get(), &p.d, 0, &o), 0);
    dst.reset(d);
    // After 4 - 1 + 1 entries, entries 2 and 3 have moved down one place and the pinned source
    // entry sits at the end.
    ASSERT_EQ(dst->count, 4);
    EXPECT_EQ(dst->entries[1].x, 44);
    EXPECT_EQ(dst->entries[2].x, 60);
    EXPECT_EQ(dst->entries[3].response, 8191u);
    EXPECT_EQ(dst->entries[3].y, 21);
}

TEST(Union, NearTestAndReplaceNear)
{
    // Squared distance 9 is near (not appended), 10 is not.
    for (int dy : {3, 1}) {
        const int dx = dy == 3 ? 0 : 3; // 0,3 -> 9 ; 3,1 -> 10
        Set dst = makeSet(1);
        Set src = makeSet(1);
        dst->entries[0] = entry(20, 20);
        src->entries[0] = entry(20 + dx, 20 + dy);
        g3_option o = unionOpt();
        g3_features *d = dst.release();
        ASSERT_EQ(union_feature(&d, src.get(), nullptr, 0, &o), 0);
        dst.reset(d);
        EXPECT_EQ(dst->count, dy == 3 ? 1 : 2) << dx * dx + dy * dy;
    }
    // Replace-near: counter -3 and a lower response drops to -4 and is replaced.
    Set dst = makeSet(1);
    Set src = makeSet(1);
    dst->entries[0] = entry(20, 20, -3, 500);
    src->entries[0] = entry(21, 20, -5, 900);
    g3_option o = unionOpt();
    g3_features *d = dst.release();
    // The fourth argument of 1 turns on replace-near. In both cases the source keeps its counter
    // of -5 when it replaces the destination entry.
    ASSERT_EQ(union_feature(&d, src.get(), nullptr, 1, &o), 0);
    dst.reset(d);
    ASSERT_EQ(dst->count, 1);
    EXPECT_EQ(dst->entries[0].x, 21);
    EXPECT_EQ(dst->entries[0].counter, -5);
    // With counter -2 it only drops to -3 and stays.
    dst = makeSet(1);
    src = makeSet(1);
    dst->entries[0] = entry(20, 20, -2, 500);
    src->entries[0] = entry(21, 20, -5, 900);
    d = dst.release();
    ASSERT_EQ(union_feature(&d, src.get(), nullptr, 1, &o), 0);
    dst.reset(d);
    EXPECT_EQ(dst->entries[0].x, 20);
    EXPECT_EQ(dst->entries[0].counter, -3);
}

TEST(Union, CapAt4096)
{
    Set dst = makeSet(4000);
    Set src = makeSet(200);
    // The grid entries lie 10 apart, so their squared distances are at least 100. The source
    // entries at x 5000 and up are far from every one of them, so none is near.
    for (int i = 0; i < 4000; ++i) {
        dst->entries[i] = entry(i % 200 * 10, i / 200 * 10);
    }
    for (int i = 0; i < 200; ++i) {
        src->entries[i] = entry(5000 + i * 10, 5000);
    }
    g3_option o = unionOpt();
    g3_features *d = dst.release();
    ASSERT_EQ(union_feature(&d, src.get(), nullptr, 0, &o), 0);
    dst.reset(d);
    // Only 96 of the 200 source entries fit under the 4096 cap. The last one appended is source
    // entry 95, at x 5000 + 950 = 5950. The source is left with a count of 96.
    EXPECT_EQ(dst->count, 4096);
    EXPECT_EQ(src->count, 96);
    EXPECT_EQ(dst->entries[4095].x, 5000 + 95 * 10);
}

TEST(Union, MergePercentageAndNearLookup)
{
    Set a = makeSet(2);
    Set b = makeSet(2);
    a->entries[0] = entry(0, 0);
    a->entries[1] = entry(20, 0);
    b->entries[0] = entry(40, 0);
    b->entries[1] = entry(60, 0);
    g3_option o{};
    // A holds entries at (0,0) and (20,0). B's entries are far from both, both near, and then one
    // of two near, giving 0, 100 and 50 percent. An empty set gives 0.
    EXPECT_EQ(counting_merge_percentage(a.get(), b.get(), &o), 0);
    b->entries[0] = entry(1, 1);
    b->entries[1] = entry(22, 3);
    EXPECT_EQ(counting_merge_percentage(a.get(), b.get(), &o), 100);
    b->entries[1] = entry(60, 0);
    EXPECT_EQ(counting_merge_percentage(a.get(), b.get(), &o), 50);
    Set empty = makeSet(0);
    EXPECT_EQ(counting_merge_percentage(a.get(), empty.get(), &o), 0);
    // With a last argument of 2, the point (22,2) is found next to entry (20,0) at an offset of
    // (2,2). The point (23,2) is not found.
    EXPECT_EQ(feat_is_near(a.get(), 22, 2, 2), &a->entries[1]);
    EXPECT_EQ(feat_is_near(a.get(), 23, 2, 2), nullptr);
    // Bridge threshold: low when equal or small overlap, high for big sets.
    o.bridge_low = 600;
    o.bridge_high = 800;
    o.bridge_count = 1;
    EXPECT_EQ(get_group_bridge_threshold(a.get(), b.get(), 0, &o), 800);
    o.bridge_count = 10;
    o.bridge_percent = 60;
    EXPECT_EQ(get_group_bridge_threshold(a.get(), b.get(), 0, &o), 600);
    o.bridge_percent = 50;
    EXPECT_EQ(get_group_bridge_threshold(a.get(), b.get(), 0, &o), 800);
}

// ------------------------------------------------------- learning and size

class EnrollTest : public AlgoTest, public ::testing::WithParamInterface<int>
{
protected:
    // Each test runs under profile 19 in the VO520 frame and under profile 29 in RI528. In both,
    // the captures come from master seed 11 in that frame.
    void SetUp() override
    {
        AlgoTest::SetUp();
        ASSERT_EQ(g3api_set_opt(GetParam(), &opt_), 0);
        frame_ = GetParam() == 19 ? kVO520 : kRI528;
        master_ = makeMaster(11, frame_);
    }
    // Captures keep 75% of entries by default and flip 25 bits. When m is given, they are drawn
    // from another master instead.
    Set cap(uint64_t seed, int rot = 0, int dx = 0, int dy = 0, uint32_t keep = 75, const Master *m = nullptr)
    {
        CaptureSpec c;
        c.seed = seed;
        c.rotation = rot;
        c.dx = dx;
        c.dy = dy;
        c.keepPercent = keep;
        c.flippedBits = 25;
        return Set(capture(m != nullptr ? *m : master_, c));
    }
    // The list starts with room for G3_MAX_ENROLL_SETS sets. Append takes the list by address and
    // may replace it, and every append must succeed.
    static List listOf(const std::vector<const g3_features *> &sets)
    {
        g3_enroll_feature *l = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
        for (const g3_features *s : sets) {
            EXPECT_EQ(g3_append_feature(&l, s), 0);
        }
        return List(l);
    }
    // A null buffer makes this a length query, and its return code must be 0.
    static int32_t eLength(const g3_enroll_feature *t, const g3_option &o)
    {
        int32_t len = 0;
        EXPECT_EQ(g3_compress_enroll_feature(t, nullptr, &len, &o), 0);
        return len;
    }
    g3_option opt_{};
    Frame frame_{};
    Master master_;
};

INSTANTIATE_TEST_SUITE_P(Profiles, EnrollTest, ::testing::Values(19, 29),
                         [](const auto &info) { return info.param == 19 ? "VO520" : "RI528"; });

TEST_P(EnrollTest, LearningBelowThresholdOnlyRaisesCounters)
{
    Set a = cap(1);
    Set probe = cap(2);
    List t = listOf({a.get()});
    g3_match_detail_list *res = g3_alloc_match_detail_list(1);
    int32_t score = 0;
    g3_option o = opt_;
    o.predict_lower = 0;
    ASSERT_EQ(g3_match_enroll(t.get(), probe.get(), res, &o, &score), 0);
    ASSERT_NE(res->details[0], nullptr);
    const int32_t before = t->sets[0]->count;
    std::vector<int8_t> counters;
    for (int i = 0; i < before; ++i) {
        counters.push_back(t->sets[0]->entries[i].counter);
    }
    // The threshold is set one above the real final score, so g3_learning refuses with -1003. It
    // still raises by exactly one the counter of each paired template entry, so the total raise
    // equals the pair count and no entry is added.
    o.learning_threshold = static_cast<int32_t>(res->details[0]->final_score) + 1;
    EXPECT_EQ(g3_learning(t.get(), res, &o), -1003);
    ASSERT_EQ(t->sets[0]->count, before);
    int raised = 0;
    for (int i = 0; i < before; ++i) {
        const int diff = t->sets[0]->entries[i].counter - counters[static_cast<size_t>(i)];
        EXPECT_TRUE(diff == 0 || diff == 1);
        raised += diff;
    }
    EXPECT_EQ(raised, res->details[0]->count);
    // A null result list gives -1002.
    EXPECT_EQ(g3_learning(t.get(), nullptr, &o), -1002);
    g3_free_match_detail_list(res);
}

TEST_P(EnrollTest, SizeRuleKeepsAFittingTemplateAndPrunesALargeOne)
{
    std::vector<Set> caps;
    std::vector<const g3_features *> raw;
    for (int i = 0; i < 6; ++i) {
        caps.push_back(cap(static_cast<uint64_t>(20 + i), 0, i, 0, 90));
        raw.push_back(caps.back().get());
    }
    List t = listOf(raw);
    g3_option o = opt_;
    const int32_t len = eLength(t.get(), o);
    // With the limit equal to the current length, nothing must change. At two thirds of that
    // length the sets are pruned to fit, yet each set keeps at least min_pairs valid entries and
    // no revoked ones.
    o.template_size_limit = len;
    std::vector<int32_t> counts;
    for (int i = 0; i < t->count; ++i) {
        counts.push_back(t->sets[i]->count);
    }
    ASSERT_EQ(g3_keep_feature_size(t.get(), &o), 0);
    for (int i = 0; i < t->count; ++i) {
        EXPECT_EQ(t->sets[i]->count, counts[static_cast<size_t>(i)]);
        EXPECT_EQ(t->sets[i], raw[static_cast<size_t>(i)] == nullptr ? nullptr : t->sets[i]);
    }
    o.template_size_limit = len * 2 / 3;
    ASSERT_EQ(g3_keep_feature_size(t.get(), &o), 0);
    EXPECT_LE(eLength(t.get(), o), o.template_size_limit);
    for (int i = 0; i < t->count; ++i) {
        EXPECT_GE(valid_feature_count(t->sets[i]), o.min_pairs);
        EXPECT_EQ(valid_feature_count(t->sets[i]), t->sets[i]->count);
    }
}

// ------------------------------------------------------------------ engine

TEST(EnrollEngine, CheckRedundantTable)
{
    // With a limit of 5, a shift of 19 in either axis is redundant and 20 is not. Rotation works
    // the same in both directions: 19 and 341, which is 19 below 360, are redundant, while 20 and
    // 340 are not. With a limit of 0, nothing is redundant.
    struct Row {
        int16_t dx, dy, rot;
        int32_t want;
    } rows[] = {{19, -19, 355, 1}, {20, 0, 0, 0}, {0, -20, 0, 0}, {0, 0, 20, 0},
                {0, 0, 340, 0},    {0, 0, 19, 1}, {0, 0, 341, 1}, {-19, 19, 0, 1}};
    for (const Row &r : rows) {
        g3_match_detail d{};
        d.dx = r.dx;
        d.dy = r.dy;
        d.rotation = r.rot;
        EXPECT_EQ(check_redundant(&d, 5), r.want) << r.dx << " " << r.dy << " " << r.rot;
        EXPECT_EQ(check_redundant(&d, 0), 0);
    }
}

TEST(EnrollEngine, ChooseBaseNeedsEnoughLinks)
{
    g3_option o{};
    o.enroll_count = 8;
    g3_enroll_environment *env = g3_enroll_init(&o);
    ASSERT_NE(env, nullptr);
    // With 5 sets, a row needs two links to become the base. With 6 sets it needs three. Row 2
    // qualifies first with links to sets 3 and 4, then again once set 0 is added.
    env->set_count = 5;
    env->links[0][1] = 5; // one link per row: no base
    env->links[2][3] = 5;
    EXPECT_EQ(choose_base(env->links, env, 0), -1);
    env->links[2][4] = 7; // row 2 has two links
    EXPECT_EQ(choose_base(env->links, env, 0), 2);
    env->set_count = 6; // six sets need three links
    EXPECT_EQ(choose_base(env->links, env, 0), -1);
    env->links[2][0] = 3;
    EXPECT_EQ(choose_base(env->links, env, 0), 2);
    g3_free_enroll_environment(env);
    // Freeing null is accepted, and an environment from g3_enroll_init2 has capacity 0.
    g3_free_enroll_environment(nullptr);
    g3_enroll_environment *bare = g3_enroll_init2();
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->capacity, 0);
    g3_free_enroll_environment(bare);
}

TEST_P(EnrollTest, CrossTestPhaseThenMerge)
{
    g3_option o = opt_;
    o.separate_captures = 4;
    o.redundancy_mode = 0;
    o.enroll_method = 0; // separate sets with cross test
    g3_enroll_environment *env = g3_enroll_init(&o);
    ASSERT_NE(env, nullptr);
    int32_t overlap = 0;
    // The first five captures stay separate, since no result is made while they are added.
    for (int i = 0; i < 5; ++i) {
        Set c = cap(static_cast<uint64_t>(40 + i), i * 2, i, -i, 80);
        ASSERT_EQ(g3_enroll_add_feature(c.get(), env, &overlap, &o), 0);
        EXPECT_EQ(env->set_count, i + 1);
        EXPECT_EQ(env->result, nullptr);
    }
    int links = 0;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            links += env->links[r][c] != 0;
            // A pair has a stored detail exactly when its link value is 2 or more.
            EXPECT_EQ(env->links[r][c] >= 2, env->details[r][c] != nullptr);
        }
    }
    EXPECT_GT(links, 8);
    Set sixth = cap(50, 0, 0, 0, 80);
    // The sixth capture triggers the merge. The result holds fewer sets than 5 while set_count
    // stays at 5.
    ASSERT_GE(g3_enroll_add_feature(sixth.get(), env, &overlap, &o), 0);
    ASSERT_NE(env->result, nullptr);
    EXPECT_EQ(env->set_count, 5);
    // The well-linked captures merged around a base.
    EXPECT_LT(env->result->count, 5);
    g3_enroll_feature *t = g3_enroll_final(env, &o);
    ASSERT_NE(t, nullptr);
    g3_free_enroll_feature(t);
    // A null environment gives -1002.
    EXPECT_EQ(g3_enroll_add_feature(sixth.get(), nullptr, nullptr, &o), -1002);
}

TEST_P(EnrollTest, UnlinkedCapturesStaySeparate)
{
    g3_option o = opt_;
    o.separate_captures = 4;
    o.redundancy_mode = 0;
    o.enroll_method = 0; // separate sets with cross test
    g3_enroll_environment *env = g3_enroll_init(&o);
    int32_t overlap = 0;
    std::vector<Master> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(makeMaster(static_cast<uint64_t>(300 + i), frame_));
    }
    // Each capture comes from its own master, so no links form. The result keeps all five sets,
    // and their slots in the environment are emptied.
    for (int i = 0; i < 5; ++i) {
        Set c = cap(1, 0, 0, 0, 80, &others[static_cast<size_t>(i)]);
        ASSERT_EQ(g3_enroll_add_feature(c.get(), env, &overlap, &o), 0);
    }
    g3_enroll_feature *t = g3_enroll_result(env, &o);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(env->sets[i], nullptr);
    }
    g3_enroll_feature *fin = g3_enroll_final(env, &o);
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(fin->count, 5);
    g3_free_enroll_feature(fin);
}

TEST_P(EnrollTest, SeparateCapturesBeyondCapacityIsRefused)
{
    g3_option o = opt_;
    o.enroll_count = 3;
    o.separate_captures = 5;
    o.redundancy_mode = 0;
    o.enroll_method = 0;
    g3_enroll_environment *env = g3_enroll_init(&o);
    int32_t overlap = 0;
    for (int i = 0; i < 3; ++i) {
        Set c = cap(static_cast<uint64_t>(60 + i));
        ASSERT_EQ(g3_enroll_add_feature(c.get(), env, &overlap, &o), 0);
    }
    Set c = cap(70);
    // With capacity 3, the fourth capture is refused with -1008 and set_count stays at 3.
    EXPECT_EQ(g3_enroll_add_feature(c.get(), env, &overlap, &o), -1008);
    EXPECT_EQ(env->set_count, 3);
    g3_enroll_feature *t = g3_enroll_final(env, &o);
    g3_free_enroll_feature(t);
}

TEST_P(EnrollTest, IdenticalCaptureIsRedundantAndKeepsLast)
{
    g3_option o = opt_;
    o.redundancy_mode = 1;
    o.redundant_limit = 5;
    o.enroll_method = 0;
    g3_enroll_environment *env = g3_enroll_init(&o);
    int32_t overlap = 0;
    Set c = cap(80, 0, 0, 0, 85);
    ASSERT_EQ(g3_enroll_add_feature(c.get(), env, &overlap, &o), 0);
    const g3_features *last = env->last;
    ASSERT_NE(last, nullptr);
    // Adding the same capture again returns 3 and leaves last unchanged, though the set is still
    // added. A capture rotated by 40 and shifted by 10 replaces last.
    EXPECT_EQ(g3_enroll_add_feature(c.get(), env, &overlap, &o), 3);
    EXPECT_EQ(env->last, last);
    EXPECT_EQ(env->set_count, 2); // still added
    Set moved = cap(81, 40, 10, 0, 85);
    g3_enroll_add_feature(moved.get(), env, &overlap, &o);
    EXPECT_NE(env->last, last);
    g3_free_enroll_feature(g3_enroll_final(env, &o));
}

TEST_P(EnrollTest, FinalCountersByMethod)
{
    struct Case {
        int32_t method;
        bool minusFive;
    } cases[] = {{0, false}, {8, false}, {2, true}, {9, true}};
    for (const Case &k : cases) {
        g3_option o = opt_;
        o.enroll_method = k.method;
        o.redundancy_mode = 0;
        o.template_size_limit = G3_MAX_TEMPLATE_SIZE;
        g3_enroll_environment *env = g3_enroll_init(&o);
        int32_t overlap = 0;
        for (int i = 0; i < 3; ++i) {
            Set c = cap(static_cast<uint64_t>(90 + i), i * 3, i, 0, 80);
            ASSERT_GE(g3_enroll_add_feature(c.get(), env, &overlap, &o), 0);
        }
        g3_enroll_feature *t = g3_enroll_final(env, &o);
        ASSERT_NE(t, nullptr) << k.method;
        EXPECT_EQ(t->flag, 0);
        for (int s = 0; s < t->count; ++s) {
            for (int i = 0; i < t->sets[s]->count; ++i) {
                const int c = t->sets[s]->entries[i].counter;
                if (k.minusFive) {
                    EXPECT_EQ(c, -5);
                } else {
                    EXPECT_TRUE(c == 127 || c % 4 == 0) << c;
                }
            }
        }
        g3_free_enroll_feature(t);
    }
}

TEST_P(EnrollTest, TwelveCaptureEnrolmentMatchesTheMaster)
{
    g3_option o = opt_;
    g3_enroll_environment *env = g3_enroll_init(&o);
    ASSERT_NE(env, nullptr);
    int32_t overlap = 0;
    for (int i = 0; i < 12; ++i) {
        // Rotations cycle through -8, -4, 0, 4, 8. Dx cycles through -6, 0, 6, and dy through -4,
        // -1, 2, 5.
        Set c = cap(static_cast<uint64_t>(100 + i), (i % 5) * 4 - 8, (i % 3) * 6 - 6, (i % 4) * 3 - 4, 70);
        const int32_t rc = g3_enroll_add_feature(c.get(), env, &overlap, &o);
        ASSERT_TRUE(rc == 0 || rc == 3) << rc;
    }
    g3_enroll_feature *t = g3_enroll_final(env, &o);
    ASSERT_NE(t, nullptr);
    EXPECT_LE(eLength(t, o), o.template_size_limit);
    Master impostor = makeMaster(777, frame_);
    for (int i = 0; i < 3; ++i) {
        Set fresh = cap(static_cast<uint64_t>(500 + i), 5, 2, -2, 75);
        Set other = cap(static_cast<uint64_t>(500 + i), 5, 2, -2, 75, &impostor);
        int32_t genuine = 0;
        int32_t fake = 0;
        ASSERT_EQ(g3_match_enroll(t, fresh.get(), nullptr, &o, &genuine), 0);
        ASSERT_EQ(g3_match_enroll(t, other.get(), nullptr, &o, &fake), 0);
        EXPECT_GT(genuine, o.match_threshold);
        // The genuine score must clear the threshold and also beat 4*fake + 200. For example, a
        // fake score of 100 requires a genuine score above 600.
        EXPECT_GT(genuine, 4 * fake + 200);
    }
    g3_free_enroll_feature(t);
}

} // namespace

namespace
{

// Every allocation of the cross-test merge failing in turn: a merge that
// ran out of memory gives no template at all (now and on a later call, as
// the table is partly consumed), never one missing part of the finger; a
// list that could not be made leaves the table for a later call; a merge
// whose allocations all succeeded gives the whole template.
TEST_P(EnrollTest, MergeFailuresLeaveNoFreedSetInResult)
{
    g3_option o = opt_;
    o.separate_captures = 4;
    o.redundancy_mode = 0;
    o.enroll_method = 0;
    auto fill = [&](g3_enroll_environment *env) {
        int32_t overlap = 0;
        for (int i = 0; i < 5; ++i) {
            Set c = cap(static_cast<uint64_t>(40 + i), i * 2, i, -i, 80);
            ASSERT_EQ(g3_enroll_add_feature(c.get(), env, &overlap, &o), 0);
        }
    };
    auto entries = [](const g3_enroll_feature *t) {
        std::vector<int32_t> n;
        for (int32_t s = 0; s < t->count; ++s) {
            n.push_back(t->sets[s]->count);
        }
        return n;
    };
    // A run without injected failures gives the expected entry count of each set. Its result is
    // freed on its own before the environment.
    g3_enroll_environment *whole = g3_enroll_init(&o);
    ASSERT_NE(whole, nullptr);
    fill(whole);
    const g3_enroll_feature *reference = g3_enroll_result(whole, &o);
    ASSERT_NE(reference, nullptr);
    const std::vector<int32_t> expected = entries(reference);
    ASSERT_FALSE(expected.empty());
    g3_free_enroll_feature(whole->result);
    whole->result = nullptr;
    g3_free_enroll_environment(whole);

    bool sawFailure = false;
    bool sawConsumed = false;
    bool sawWhole = false;
    // The loop ends at the first run that makes fewer than k allocations, since that run has no
    // failure and gives the whole template.
    for (uint64_t k = 1; !sawWhole && k < 5000; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        g3_enroll_environment *env = g3_enroll_init(&o);
        ASSERT_NE(env, nullptr);
        fill(env);
        const uint64_t before = KSTestAllocCalls();
        KSTestFailNthAlloc(k);
        g3_enroll_feature *t = g3_enroll_result(env, &o);
        KSTestFailNthAlloc(0);
        // The k-th allocation was failed only if the call made at least k allocations. For
        // example, with k = 3 and only 2 allocations, there was no failure.
        const bool failed = KSTestAllocCalls() - before >= k;
        if (failed) {
            sawFailure = true;
            EXPECT_EQ(t, nullptr);
            // Asked again: the whole template when the list itself could not
            // be made (the table is untouched), else no template ever.
            const g3_enroll_feature *again = g3_enroll_result(env, &o);
            if (again != nullptr) {
                EXPECT_EQ(entries(again), expected);
            } else {
                sawConsumed = true;
                int32_t overlap = 0;
                Set next = cap(60, 1, 1, 0, 80);
                // Once the table is consumed, adding a further capture gives -1000.
                EXPECT_EQ(g3_enroll_add_feature(next.get(), env, &overlap, &o), -1000);
            }
        } else {
            sawWhole = true;
            ASSERT_NE(t, nullptr);
            for (int32_t s = 0; s < t->count; ++s) {
                ASSERT_NE(t->sets[s], nullptr);
            }
            EXPECT_EQ(entries(t), expected);
        }
        g3_free_enroll_feature(env->result);
        env->result = nullptr;
        g3_free_enroll_environment(env);
    }
    EXPECT_TRUE(sawFailure);
    EXPECT_TRUE(sawConsumed);
    EXPECT_TRUE(sawWhole);
}

} // namespace

namespace
{

TEST_P(EnrollTest, GenerateAreaAndExtent)
{
    std::vector<Set> caps;
    std::vector<const g3_features *> raw;
    for (int i = 0; i < 8; ++i) {
        caps.push_back(cap(static_cast<uint64_t>(200 + i), i - 4, i % 3, 0, 80));
        raw.push_back(caps.back().get());
    }
    List captures = listOf(raw);
    int32_t overlap = -1;
    g3_enroll_feature *t = g3_enroll_generate(captures.get(), &overlap, &opt_);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(g3_enroll_area(t), 0);
    EXPECT_GE(g3_enroll_area(t), g3_feature_area(t->sets[0], nullptr));
    g3_free_enroll_feature(t);
    Set s = makeSet(3);
    s->entries[0] = entry(5, 9);
    s->entries[1] = entry(40, 2);
    s->entries[2] = entry(17, 30);
    int32_t w = 0;
    int32_t h = 0;
    g3_feature_area_length(s.get(), &w, &h);
    // The entries span x from 5 to 40 and y from 2 to 30, giving 35 and 28.
    EXPECT_EQ(w, 35);
    EXPECT_EQ(h, 28);
    s->count = 0;
    g3_feature_area_length(s.get(), &w, &h);
    // A set with no entries gives -2048 for both width and height.
    EXPECT_EQ(w, -2048);
    EXPECT_EQ(h, -2048);
}

} // namespace

namespace
{

// A kit capture of the given sensor as a byte image the algorithm owns.
G3ByteImagePtr kitCapture(synth::Sensor s, uint32_t impression, int32_t *w, int32_t *h)
{
    // The standard set holds impression + 1 impressions, so the requested index exists. The pixels
    // are copied as one block starting at row 0.
    const synth::StandardSet set = synth::standard_set(s, 3, 1, impression + 1);
    const synth::Finger &f = set.fingers[0];
    const synth::Capture c = synth::make_capture(synth::make_master(f.master_seed), s,
                                                 f.impressions[impression].seed, synth::standard_params(s));
    G3ByteImagePtr b(G3AllocByteImage(c.img.w, c.img.h));
    memcpy(b.get()[0], c.img.px.data(), c.img.px.size());
    *w = c.img.w;
    *h = c.img.h;
    return b;
}

} // namespace

// Captures go through extraction; each kept copy is counted, so the release
// frees it (LeakSanitizer checks), and a capture that cannot be extracted
// stores nothing.
TEST_F(AlgoTest, AddImageExtractsKeepsTheCaptureAndCountsIt)
{
    g3_option o{};
    ASSERT_EQ(g3api_set_opt(29, &o), 0);
    g3_enroll_environment *env = g3_enroll_init(&o);
    ASSERT_NE(env, nullptr);
    int32_t overlap = 0;
    for (uint32_t i = 0; i < 2; ++i) {
        int32_t w = 0, h = 0;
        G3ByteImagePtr img = kitCapture(synth::Sensor::RI528, i, &w, &h);
        // Each image that is kept is stored at the slot that set_count names before the call. The
        // environment also records the image's size.
        const int32_t slot = env->set_count;
        const int32_t rc = g3_enroll_add_image(img.get(), w, h, env, &overlap, &o);
        EXPECT_TRUE(rc == 0 || rc == 3) << rc;
        EXPECT_EQ(env->image_width, w);
        EXPECT_EQ(env->image_height, h);
        ASSERT_NE(env->images[slot], nullptr);
        EXPECT_EQ(memcmp(env->images[slot][0], img.get()[0], size_t(w) * size_t(h)), 0);
        EXPECT_GE(env->image_count, slot + 1);
    }

    // A flat capture: the extraction's code, nothing stored.
    int32_t w = 0, h = 0;
    G3ByteImagePtr flat = kitCapture(synth::Sensor::RI528, 0, &w, &h);
    // A flat image of value 245 cannot be extracted. It gives -1001 and stores no image, and a
    // null overlap gives -1002.
    memset(flat.get()[0], 245, size_t(w) * size_t(h));
    const int32_t before = env->image_count;
    EXPECT_EQ(g3_enroll_add_image(flat.get(), w, h, env, &overlap, &o), -1001);
    EXPECT_EQ(env->image_count, before);
    EXPECT_EQ(g3_enroll_add_image(flat.get(), w, h, env, nullptr, &o), -1002);
    // The result is freed separately before the environment, as in the rest of these tests.
    g3_free_enroll_feature(env->result); // the template is not the environment's
    g3_free_enroll_environment(env);
}
