// Template comparison on synthetic sets under both host profiles: which sets
// pass, shared pairs counted once, the prediction correction with a stub
// network, failures; and the score mappings as tables.
#include "../../support/g3sets/g3sets.h"
#include "AlgoFixture.h"
#include "g3_match.h"
#include "g3_template.h"

#include <gtest/gtest.h>

#include <random>

#include <memory>
#include <vector>

namespace
{

using namespace g3sets;

// Lets a unique_ptr release a template through g3_free_enroll_feature; the two deleters below do
// the same for match results and feature sets, so every early ASSERT return still frees them.
struct ListDeleter {
    void operator()(g3_enroll_feature *l) const { g3_free_enroll_feature(l); }
};
using List = std::unique_ptr<g3_enroll_feature, ListDeleter>;
struct ResultDeleter {
    void operator()(g3_match_detail_list *l) const { g3_free_match_detail_list(l); }
};
using Result = std::unique_ptr<g3_match_detail_list, ResultDeleter>;
struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;

// A template holding copies of the given sets.
List makeList(const std::vector<const g3_features *> &sets)
{
    // An empty vector still asks for capacity 1, so the allocator is never passed zero;
    // makeList({}) gives a template holding no sets.
    g3_enroll_feature *l = g3_alloc_enroll_feature(static_cast<int32_t>(sets.size() > 0 ? sets.size() : 1));
    for (const g3_features *s : sets) {
        // The pointer is passed by address because g3_append_feature may replace it, which is why
        // l is wrapped only after the loop. EXPECT rather than ASSERT records a failed append
        // while the list is still returned and freed.
        EXPECT_EQ(g3_append_feature(&l, s), 0);
    }
    return List(l);
}

// Stub prediction network: returns a chosen value and counts its calls.
int32_t g_stubRc = 0;
// Global because stubNet is a plain function pointer with no context; SetUp and each stub case
// reset it to zero.
int g_stubCalls = 0;
// Matches the signature stored in predict_net. The last argument is ignored, and the return value
// stands for the network's raw output, which the matcher turns into a confidence and an
// adjustment.
int32_t stubNet(g3_check_block *block, int32_t w, int32_t h, const int32_t *)
{
    ++g_stubCalls;
    // The maps it is handed are whole grids of the given size.
    EXPECT_NE(block->distance_map, nullptr);
    EXPECT_NE(block->response_map, nullptr);
    EXPECT_NE(block->partial_map, nullptr);
    EXPECT_NE(block->uniqueness_map, nullptr);
    // Every one of the w x h cells of all four maps is read, so a map smaller than the grid is
    // read past its end, where the sanitizer build reports it; volatile keeps these reads from
    // being optimized away.
    volatile uint32_t sum = 0;
    for (int32_t i = 0; i < w * h; ++i) {
        sum = sum + block->distance_map[0][i] + block->response_map[0][i] + block->partial_map[0][i] +
              block->uniqueness_map[0][i];
    }
    return g_stubRc;
}

// Gives a probe the partial mask and uniqueness map the check block needs.
void addMaps(g3_features *probe)
{
    // The grid drops 16 pixels and then samples every fourth one: for the 218-pixel width of the
    // RI528 frame, (218 - 16) / 4 = 50 columns.
    const int32_t gw = (probe->width - 16) / 4;
    const int32_t gh = (probe->height - 16) / 4;
    probe->bit_mask = G3CAllocByteImage(gw, gh);
    probe->byte_map = G3CAllocByteImage(gw, gh);
    probe->mask_width = gw;
    probe->mask_height = gh;
}

// The parameter is the host profile number given to g3api_set_opt; it also picks the frame.
class TemplateTest : public AlgoTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        AlgoTest::SetUp();
        // An ASSERT in SetUp ends the test before the body runs if the profile is rejected.
        ASSERT_EQ(g3api_set_opt(GetParam(), &opt_), 0);
        // Profile 19 uses the VO520 frame and any other value RI528, so masters, captures and
        // impostors all share the profile's geometry.
        frame_ = GetParam() == 19 ? kVO520 : kRI528;
        // Every capture made through cap() comes from this one master (seed 7), so any two
        // captures share features and pair with each other.
        master_ = makeMaster(7, frame_);
        g_stubCalls = 0;
    }
    // The defaults keep 80 percent of the master's points, flip 20 descriptor bits and neither
    // rotate nor shift; seed picks which points are kept.
    Set cap(uint64_t seed, uint32_t keep = 80, int flipped = 20, int rot = 0, int dx = 0)
    {
        CaptureSpec c;
        c.seed = seed;
        c.keepPercent = keep;
        c.flippedBits = flipped;
        c.rotation = rot;
        c.dx = dx;
        return Set(capture(master_, c));
    }
    // Pairs and score of the plain matcher for template set F and probe P.
    void bare(const g3_features *F, const g3_features *P, int32_t *count, int32_t *score)
    {
        // The probe is cloned because g3_match receives it as non-const, so the caller's probe
        // stays as built for the template comparisons that follow.
        Set copy(g3_clone_features(P));
        g3_match_detail d{};
        // An ASSERT here returns only from this helper, leaving count and score at the caller's
        // initial values for the caller's later checks to catch.
        ASSERT_EQ(g3_match(F, copy.get(), &opt_, &d, score), 0);
        *count = d.count;
        // Frees what g3_match put into d; d itself lives on the stack.
        g3_free_match_detail(&d);
    }
    // Filled by SetUp from GetParam(); tests copy it before changing thresholds so the profile
    // values stay intact.
    g3_option opt_{};
    Frame frame_{};
    Master master_;
};

// The name generator gives readable test names instead of the bare numbers 19 and 29.
INSTANTIATE_TEST_SUITE_P(Profiles, TemplateTest, ::testing::Values(19, 29),
                         [](const auto &info) { return info.param == 19 ? "VO520" : "RI528"; });

// ------------------------------------------------------------ score tables

TEST(TemplateScores, PredictionConfidenceAndAdjustment)
{
    // The table shows the confidence depends on the size of rc and not its sign (-353 gives 598,
    // 354 gives 600) and saturates at 1000, from 1768 upward and for -90000.
    struct Row {
        int32_t rc, e;
    } conf[] = {{0, 0}, {102, 198}, {103, 200}, {-353, 598}, {354, 600}, {1767, 997}, {1768, 1000}, {-90000, 1000}};
    for (const Row &r : conf) {
        EXPECT_EQ(g3_predict_confidence(r.rc), r.e) << r.rc;
    }
    // The band is upper minus lower, 1300 - 620 = 680. Negative rows add 500 too and the division
    // truncates toward zero, so (-598 x 680 + 500) / 1000 = -406, and -680000 + 500 gives -679.
    struct Adj {
        int32_t rc, mode, want;
    } adj[] = {
        {-353, 3, -406}, {353, 3, 407},  {0, 3, 0},          // (598 x 680 + 500) / 1000 = 407
        {-353, 4, 0},    {353, 4, 407},  {-353, 5, -406},    // mode 4 clips negatives, 5 positives
        {353, 5, 0},     {2000, 3, 680}, {-2000, 6, -679},   // full confidence moves by the band
    };
    for (const Adj &a : adj) {
        EXPECT_EQ(g3_predict_adjustment(a.rc, a.mode, 1300, 620), a.want) << a.rc << " mode " << a.mode;
    }
}

TEST(TemplateScores, NormalizeAndProbability)
{
    // Fixed points of the mapping: a score equal to f comes out as t (700 to 660, 500 to 500),
    // while 650 and 600, further below f, come back unchanged.
    struct Norm {
        int32_t s, f, t, want;
    } norm[] = {{700, 700, 660, 660}, {680, 700, 660, 610}, {650, 700, 660, 650},
                {500, 500, 500, 500}, {660, 620, 700, 750}, {600, 620, 700, 600}};
    for (const Norm &n : norm) {
        EXPECT_EQ(g3_normalize_score(n.s, n.f, n.t), n.want) << n.s << " " << n.f << " " << n.t;
    }
    // The mapping is odd apart from zero, which gives -34 while 1 gives 34. It saturates at 1024,
    // reached at 20922, with 20921 still giving 1022.
    struct Prob {
        int32_t x, want;
    } prob[] = {{0, -34},      {-208, -63},   {208, 63},     {30000, 1024}, {-30000, -1024},
                {20921, 1022}, {20922, 1024}, {321, 97},     {19928, 1010}, {1, 34}};
    for (const Prob &p : prob) {
        EXPECT_EQ(get_predict_probability(p.x), p.want) << p.x;
    }
    // normalize_predict_score reads its bounds from an option block, so the RI profile (29) is
    // loaded here apart from the parameterized fixture.
    g3_option ri{};
    ASSERT_EQ(g3api_set_opt(29, &ri), 0);
    EXPECT_EQ(normalize_predict_score(500, 0, &ri), 967);
    EXPECT_EQ(normalize_predict_score(1200, 100, &ri), 1029);
}

// ------------------------------------------------------- template comparison

TEST_P(TemplateTest, EmptyTemplateAndEmptyProbe)
{
    Set probe = cap(2);
    List empty = makeList({});
    Result res(g3_alloc_match_detail_list(4));
    // Sentinels: overlap preset to 77 shows the empty template returns without writing it, and
    // score preset to 55 shows the score is still reset to 0.
    res->overlap = 77;
    int32_t score = 55;
    EXPECT_EQ(g3_match_enroll(empty.get(), probe.get(), res.get(), &opt_, &score), 0);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(res->overlap, 77);
    EXPECT_EQ(res->pair_total, 0);
    Set none = cap(2);
    // Setting count to 0 empties the probe while keeping its allocation, so the deleter still
    // frees it; the result pointer may be null.
    none->count = 0;
    List one = makeList({probe.get()});
    score = 55;
    EXPECT_EQ(g3_match_enroll(one.get(), none.get(), nullptr, &opt_, &score), 0);
    EXPECT_EQ(score, 0);
}

TEST_P(TemplateTest, PassingBoundaryLeavesNoMarksBehind)
{
    // All three come from the fixture master, so each set pairs with the probe; the 45 percent set
    // yields fewer pairs than the 95 percent one.
    Set small = cap(3, 45);
    Set full = cap(4, 95);
    Set probe = cap(5, 90);
    int32_t cSmall = 0, sSmall = 0, cFull = 0, sFull = 0;
    bare(small.get(), probe.get(), &cSmall, &sSmall);
    bare(full.get(), probe.get(), &cFull, &sFull);
    // The cases below need the small set to pair on its own and the full set to pair more, so the
    // test stops here if the captures fall short.
    ASSERT_GT(cSmall, 3);
    ASSERT_GT(cFull, cSmall);
    List list = makeList({small.get(), full.get()});

    // The first case sets both thresholds exactly to the small set's bare result and it passes, so
    // both bounds are inclusive; raising either by one makes it fail.
    struct Case {
        int32_t minPairs, lower;
        bool smallPasses;
    } cases[] = {{cSmall, sSmall, true}, {cSmall + 1, 0, false}, {cSmall, sSmall + 1, false}};
    for (const Case &c : cases) {
        // A fresh copy per case, so one case's thresholds do not carry into the next.
        g3_option o = opt_;
        o.min_pairs = c.minPairs;
        o.predict_lower = c.lower;
        Result res(g3_alloc_match_detail_list(2));
        int32_t score = 0;
        ASSERT_EQ(g3_match_enroll(list.get(), probe.get(), res.get(), &o, &score), 0);
        // The full set must pass in every case, including the one whose lower bound is one above
        // the small set's score.
        ASSERT_NE(res->details[1], nullptr) << c.minPairs;
        if (c.smallPasses) {
            ASSERT_NE(res->details[0], nullptr);
            EXPECT_EQ(res->details[0]->count, cSmall);
            // The detail keeps the small set's bare pair count and score unchanged.
            EXPECT_EQ(static_cast<int32_t>(res->details[0]->score), sSmall);
            // The second set re-pairs entries the first one claimed.
            EXPECT_GT(res->details[1]->shared_count, 0);
        } else {
            EXPECT_EQ(res->details[0], nullptr);
            EXPECT_EQ(res->aligned[0], nullptr);
            // The failed set left no used marks: nothing of the second is shared.
            EXPECT_EQ(res->details[1]->shared_count, 0);
            EXPECT_EQ(res->details[1]->shared_score, 0);
            // With the small set dropped, the template score and pair total come from the full set
            // alone.
            EXPECT_EQ(static_cast<int32_t>(res->details[1]->final_score), score);
            EXPECT_EQ(res->pair_total, res->details[1]->count);
        }
    }
}

TEST_P(TemplateTest, SharedPairsCountOnce)
{
    Set set = cap(3, 85);
    Set probe = cap(5, 85);
    int32_t c = 0, s = 0;
    bare(set.get(), probe.get(), &c, &s);
    // Both copies of the set must pass min_pairs for the shared-pair counts below to mean
    // anything.
    ASSERT_GE(c, opt_.min_pairs);
    g3_option o = opt_;
    // A lower bound of 0 lets no set fail on score, so only pairing decides.
    o.predict_lower = 0;
    List once = makeList({set.get()});
    // Two copies of one set: the second pairs exactly the probe entries the first already claimed.
    List twice = makeList({set.get(), set.get()});
    int32_t one = 0;
    int32_t two = 0;
    Result r1(g3_alloc_match_detail_list(1));
    Result r2(g3_alloc_match_detail_list(2));
    ASSERT_EQ(g3_match_enroll(once.get(), probe.get(), r1.get(), &o, &one), 0);
    ASSERT_EQ(g3_match_enroll(twice.get(), probe.get(), r2.get(), &o, &two), 0);
    // A one-set template scores like the plain matcher on that set.
    EXPECT_EQ(one, s);
    ASSERT_NE(r2->details[0], nullptr);
    ASSERT_NE(r2->details[1], nullptr);
    // Every pair of the second copy is shared and its share sits there.
    EXPECT_EQ(r2->details[0]->shared_count, 0);
    EXPECT_EQ(r2->details[1]->shared_count, r2->details[1]->count);
    // shared_score is compared with the set's score narrowed to int16_t.
    EXPECT_EQ(r2->details[1]->shared_score, static_cast<int16_t>(r2->details[1]->score));
    // The duplicate adds nothing: its pairs all count once, so score and pair total match the
    // single-set template.
    EXPECT_EQ(two, one);
    EXPECT_EQ(r2->pair_total, r1->pair_total);
    EXPECT_EQ(r1->pair_total, c);
    EXPECT_GT(r1->overlap, 0);
    // overlap must lie in 1..100 for a matching probe.
    EXPECT_LE(r1->overlap, 100);
    // An impostor probe matches far lower than the master's capture.
    Master other = makeMaster(99, frame_);
    CaptureSpec cs;
    cs.seed = 5;
    cs.keepPercent = 85;
    Set impostor(capture(other, cs));
    int32_t low = 0;
    ASSERT_EQ(g3_match_enroll(twice.get(), impostor.get(), nullptr, &o, &low), 0);
    // The impostor must score under a quarter of the genuine single-set score.
    EXPECT_LT(low * 4, one);
}

TEST_P(TemplateTest, StubPredictionRunsOnlyBelowTheBand)
{
    Set set = cap(3, 85);
    Set probe = cap(5, 85);
    // The maps make the check block available; the probe without them further down shows the
    // network is skipped otherwise.
    addMaps(probe.get());
    Master other = makeMaster(99, frame_);
    // A default capture of an unrelated master. With min_pairs 5 it fails, so details[0] stays
    // null and only the second set reaches prediction.
    Set impostor(capture(other, CaptureSpec{}));
    int32_t c = 0, raw = 0;
    bare(set.get(), probe.get(), &c, &raw);
    List list = makeList({impostor.get(), set.get()});
    // The matcher records in flags.ran whether the network ran; it is cleared before each case.
    g3_predict_flags flags{};
    g3_option o = opt_;
    o.predict_mode = 3;
    // With lower 1, the band passed to the adjustment is upper - 1, which equals raw whenever
    // upper is raw + 1.
    o.predict_lower = 1;
    o.min_pairs = 5;
    o.predict_net = stubNet;
    o.predict_flags = &flags;
    // calls is 1 only when upper exceeds raw: raw + 1 runs the network and upper equal to raw does
    // not, so raw must lie strictly below upper. Mode 4 with a negative rc and mode 5 with a
    // positive one still run it, but as the score table shows they adjust by 0.
    struct Case {
        int32_t upper, rc, mode;
        int calls;
    } cases[] = {{raw + 1, -353, 3, 1}, {raw + 1, 500, 3, 1}, {raw, -353, 3, 0},
                 {raw + 1, -353, 4, 1}, {raw + 1, 200, 5, 1}};
    for (const Case &k : cases) {
        o.predict_upper = k.upper;
        o.predict_mode = k.mode;
        g_stubRc = k.rc;
        g_stubCalls = 0;
        flags.ran = 0;
        Result res(g3_alloc_match_detail_list(2));
        int32_t score = 0;
        ASSERT_EQ(g3_match_enroll(list.get(), probe.get(), res.get(), &o, &score), 0);
        ASSERT_NE(res->details[1], nullptr);
        EXPECT_EQ(res->details[0], nullptr);
        EXPECT_EQ(g_stubCalls, k.calls);
        EXPECT_EQ(flags.ran, k.calls);
        // The expected adjustment is recomputed with the same rc, mode and upper the matcher used,
        // and lower 1; no call means no adjustment.
        const int32_t adj = k.calls ? g3_predict_adjustment(k.rc, k.mode, k.upper, 1) : 0;
        EXPECT_EQ(static_cast<int32_t>(res->details[1]->final_score), raw + adj);
        // The passing set's final score may fall below zero, but the template score is floored at
        // 0.
        EXPECT_EQ(score, raw + adj > 0 ? raw + adj : 0);
    }
    // The perfect variant and a probe without its maps never reach the network.
    o.predict_upper = raw + 1;
    g_stubCalls = 0;
    int32_t score = 0;
    // raw + 1 would run the network in g3_match_enroll, so a score of exactly raw shows the
    // perfect variant skips it.
    ASSERT_EQ(g3_match_enroll_perfect(list.get(), probe.get(), nullptr, &o, 0, &score), 0);
    EXPECT_EQ(score, raw);
    // A fresh capture with the same seed but no maps: the network is not called even though raw
    // lies below the band.
    Set bareProbe = cap(5, 85);
    ASSERT_EQ(g3_match_enroll(list.get(), bareProbe.get(), nullptr, &o, &score), 0);
    EXPECT_EQ(g_stubCalls, 0);
    EXPECT_EQ(score, raw);
}

TEST_P(TemplateTest, AllocationFailuresReportAndRelease)
{
    Set set = cap(3, 85);
    Set probe = cap(5, 85);
    List list = makeList({set.get(), set.get()});
    int32_t score = 5;
    // Allocation 1: the marks; 2: the per-set records.
    for (uint64_t k : {1u, 2u}) {
        // Each of these two early failures is reported as -1000, with the score reset from 5 to 0.
        KSTestFailNthAlloc(k);
        score = 5;
        EXPECT_EQ(g3_match_enroll(list.get(), probe.get(), nullptr, &opt_, &score), -1000) << k;
        EXPECT_EQ(score, 0);
    }
    // Later failures make a set fail or the matcher report; nothing leaks
    // (checked under the sanitizer build) and the result is a code or a score.
    int32_t full = 0;
    // 0 turns injection off; full is the baseline that no failing run may exceed.
    KSTestFailNthAlloc(0);
    ASSERT_EQ(g3_match_enroll(list.get(), probe.get(), nullptr, &opt_, &full), 0);
    // Each later allocation in turn is made to fail, from the third up to the fifteenth.
    for (uint64_t k = 3; k < 16; ++k) {
        Result res(g3_alloc_match_detail_list(2));
        KSTestFailNthAlloc(k);
        score = 0;
        int32_t rc = 0;
        printed([&] { rc = g3_match_enroll(list.get(), probe.get(), res.get(), &opt_, &score); });
        // Injection is turned off right after the call, so only the matcher's allocations are
        // counted and the checks below run normally.
        KSTestFailNthAlloc(0);
        EXPECT_TRUE(rc == 0 || rc == -1000) << k;
        // A failure can only drop sets or stop the match, never raise the score above the
        // baseline.
        EXPECT_LE(score, full);
    }
}

TEST(TemplateOrder, SortsByValidEntriesAndMarksNearby)
{
    Master m = makeMaster(3, kRI528);
    std::vector<Set> sets;
    // Keeps of 30, 90 and 60 percent give sets out of order by size, so the sort has something to
    // move.
    for (int keep : {30, 90, 60}) {
        CaptureSpec c;
        c.keepPercent = static_cast<uint32_t>(keep);
        sets.emplace_back(capture(m, c));
    }
    sets[1]->entries[0].angle = -1; // revoked entries do not count
    List list = makeList({sets[0].get(), sets[1].get(), sets[2].get()});
    // After sorting, valid counts must be non-increasing from front to back.
    sort_enroll_features(list.get());
    for (int32_t j = 0; j + 1 < list->count; ++j) {
        EXPECT_GE(valid_feature_count(list->sets[j]), valid_feature_count(list->sets[j + 1]));
    }
    // Squared distance 9 is near, 10 is not.
    Set a(g3_alloc_features(1));
    Set p(g3_alloc_features(3));
    a->count = 1;
    a->entries[0].x = 50;
    a->entries[0].y = 20;
    p->count = 3;
    p->entries[0].x = 53;
    p->entries[0].y = 20;
    p->entries[1].x = 53;
    p->entries[1].y = 21;
    p->entries[2].x = 50;
    p->entries[2].y = 17;
    uint8_t marks[3] = {0, 0, 0};
    // (53,20) and (50,17) lie 3 pixels from (50,20) along one axis, squared 9; (53,21) gives 9 + 1
    // = 10.
    mark_nearby_feature(a.get(), a->entries, p.get(), marks);
    EXPECT_EQ(marks[0], 1);
    EXPECT_EQ(marks[1], 0);
    EXPECT_EQ(marks[2], 1);
}

// The overlap marks on random sets, spread narrow (grid) and wide (pair by
// pair), negative positions included: a probe feature is marked exactly when
// some set entry lies within 3 pixels, and marks already set stay.
TEST(OverlapMarks, GridMarksWhatEveryPairMarks)
{
    // A fixed seed makes every round repeatable.
    std::mt19937 rng(88);
    // The 5000000 spread puts entries far outside the probe area, which the grid must place
    // without missing a mark or setting a wrong one.
    for (const int32_t spread : {40, 200, 5000000}) {
        for (int round = 0; round < 20; ++round) {
            const int32_t n = 1 + static_cast<int32_t>(rng() % 150);
            const int32_t m = 1 + static_cast<int32_t>(rng() % 150);
            Set a(g3_alloc_features(n));
            Set p(g3_alloc_features(m));
            a->count = n;
            p->count = m;
            const auto coord = [&](int32_t range) {
                // Values fall in [-range/4, range - range/4): range 40 gives -10 to 29 and range
                // 44 gives -11 to 32, so negative positions occur.
                return static_cast<int32_t>(rng() % uint32_t(range)) - range / 4;
            };
            for (int32_t i = 0; i < n; ++i) {
                // Only every seventh set entry gets the wide x spread; the rest stay near the
                // probe.
                a->entries[i].x = coord(i % 7 == 0 ? spread : 40);
                a->entries[i].y = coord(40);
            }
            std::vector<uint8_t> marks(static_cast<size_t>(m)), want(static_cast<size_t>(m));
            for (int32_t j = 0; j < m; ++j) {
                p->entries[j].x = coord(44);
                p->entries[j].y = coord(44);
                // About one probe feature in ten starts marked, to check that marks already set
                // are kept.
                marks[j] = want[j] = rng() % 10 == 0 ? 1 : 0;
                for (int32_t i = 0; i < n; ++i) {
                    // 64-bit differences: with spread 5000000 a difference can reach millions, and
                    // its square overflows int32_t.
                    const int64_t dx = int64_t{p->entries[j].x} - a->entries[i].x;
                    const int64_t dy = int64_t{p->entries[j].y} - a->entries[i].y;
                    // Brute-force reference over every pair: a feature is wanted if any entry lies
                    // within squared distance 9 or it started marked.
                    want[j] |= dx * dx + dy * dy <= 9 ? 1 : 0;
                }
            }
            mark_nearby_feature(a.get(), a->entries, p.get(), marks.data());
            EXPECT_EQ(marks, want) << spread << " " << round;
        }
    }
}

} // namespace
