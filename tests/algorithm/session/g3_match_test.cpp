// The matcher: angle arithmetic and voting, feature transforms, uniqueness,
// pairing and scoring, the extension, revoked entries, and recovery of known
// alignments on synthetic sets, under both host profiles.
#include "../../support/g3sets/g3sets.h"
#include "AlgoFixture.h"
#include "g3_extract.h"
#include "g3_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{

using namespace g3sets;

struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;

struct Detail {
    g3_match_detail d{};
    // Frees the detail's arrays at scope end; a default-built one is all zeros.
    ~Detail() { g3_free_match_detail(&d); }
};

// A pair list over entries the test owns.
struct PairList {
    g3_match_detail d{};
    // Room for n pairs; add writes at count without checking, so at most n pairs may be added.
    explicit PairList(int n) { EXPECT_EQ(g3_alloc_match_detail(&d, n), 0); }
    ~PairList() { g3_free_match_detail(&d); }
    void add(g3_feature *f, g3_feature *s, int32_t v)
    {
        d.first[d.count] = f;
        d.second[d.count] = s;
        d.values[d.count] = v;
        ++d.count;
    }
};

Set makeSet(int n, Frame fr = kRI528)
{
    Set s(g3_alloc_features(n));
    s->count = n;
    s->width = static_cast<uint16_t>(fr.width);
    s->height = static_cast<uint16_t>(fr.height);
    s->desc_type = 3;
    return s;
}

g3_feature entry(int32_t x, int32_t y, int16_t angle, uint8_t flag = 0)
{
    g3_feature f{};
    f.x = x;
    f.y = y;
    f.angle = angle;
    f.flag = flag;
    // Every entry gets response 1000, which the painting cases later expect to find in the
    // response map.
    f.response = 1000;
    return f;
}

// Descriptor with the first `bits` bits set (of the 486 a type-3 descriptor has).
void setBits(g3_feature &f, int bits, int from = 0)
{
    // All descriptor bytes are cleared first, so two descriptors' distance is the number of bits
    // in which their set ranges differ, e.g. 40 and 41 bits from 400 are 1 apart.
    memset(f.descriptor, 0, sizeof f.descriptor);
    for (int b = from; b < from + bits; ++b) {
        f.descriptor[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
}

class MatchTest : public AlgoTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        AlgoTest::SetUp();
        // Each run loads one of the two host profiles; the option changes in each case start from
        // that profile.
        ASSERT_EQ(g3api_set_opt(GetParam(), &opt_), 0);
    }
    // Pairing-only settings: one hypothesis, no relational filter.
    void plainAlignment()
    {
        // With hypothesis passes, relational filtering and secondary pairs off, pairs come only
        // from direct descriptor pairing.
        opt_.hypothesis_passes = 0;
        opt_.relational_filter = 0;
        opt_.secondary_pairs = 0;
        opt_.second_angle_ratio = 0;
    }
    g3_option opt_{};
};

INSTANTIATE_TEST_SUITE_P(Profiles, MatchTest, ::testing::Values(19, 29),
                         [](const auto &info) { return info.param == 19 ? "VO520" : "RI528"; });

// ------------------------------------------------------------ worked examples

TEST(MatchAngles, WorkedExamples)
{
    // angle_abs_diff is a - b wrapped into 0..359, so order matters: (10, 350) gives 20 but (350,
    // 10) gives 340; angle_diff is the shorter way round in either order, up to 180; add_rotation
    // wraps a + b, e.g. 5 + (-10) to 355.
    struct Row {
        int16_t (*fn)(int16_t, int16_t);
        int16_t a, b, want;
    } rows[] = {
        {angle_abs_diff, 10, 350, 20}, {angle_diff, 10, 350, 20},   {angle_diff, 0, 180, 180},
        {add_rotation, 350, 20, 10},   {add_rotation, 5, -10, 355}, {angle_abs_diff, 350, 10, 340},
        {angle_diff, 350, 10, 20},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.fn(r.a, r.b), r.want) << r.a << " " << r.b;
    }
    // The arithmetic of add_rotation itself is kept for rotation values.
    EXPECT_EQ(add_rotation(-1, -5), 354);
    // The tables are scaled by 65536: at 10 degrees, 64540 and 11380.
    EXPECT_EQ(COS_2E16[10], 64540);
    EXPECT_EQ(SIN_2E16[10], 11380);
    int32_t c = 0;
    int32_t s = 0;
    // Index 10 reads the tables at 350, so sin turns to -11380; both go from 65536 to the 1024
    // scale by adding 31 and shifting right by 6, giving c = 1008 and s = -178, the arithmetic
    // shift rounding the negative value down.
    g3_rotation_1024(10, &c, &s); // index 350
    EXPECT_EQ(c, (64540 + 1 + 31) >> 6);
    EXPECT_EQ(s, (-11380 + 31) >> 6);
}

TEST_P(MatchTest, RotationVotesAcrossTheSeamAndEmptyLists)
{
    Set F = makeSet(3);
    Set S = makeSet(3);
    PairList p(3);
    // Differences 359, 0 and 1 straddle the 0/360 seam; the vote must join them into one peak at 0
    // rather than split it.
    const int16_t diffs[] = {359, 0, 1};
    for (int i = 0; i < 3; ++i) {
        F->entries[i] = entry(10 * i, 10, 100);
        S->entries[i] = entry(10 * i, 10, add_rotation(100, diffs[i]));
        p.add(&F->entries[i], &S->entries[i], 20);
    }
    EXPECT_EQ(choose_rotation(&p.d, opt_.rotation_window, &opt_), 0);
    // Weighted mean of one peak: votes 7 at 200 and 14 at 201 -> 201.
    S->entries[0].angle = add_rotation(100, 200);
    // (7*200 + 14*201) / 21 = 200.67, rounded to 201.
    S->entries[1].angle = add_rotation(100, 201);
    S->entries[2].angle = add_rotation(100, 201);
    EXPECT_EQ(choose_rotation(&p.d, opt_.rotation_window, &opt_), 201);
    // Everything at angle 3: its padded copy lies in the last bin, which the
    // window reaches without reading past it; the earlier window wins.
    for (int i = 0; i < 3; ++i) {
        S->entries[i].angle = add_rotation(100, 3);
    }
    EXPECT_EQ(choose_rotation(&p.d, opt_.rotation_window, &opt_), 3);

    PairList none(1);
    none.d.dx = 5;
    none.d.dy = 5;
    // An empty pair list: each choice returns 0, and the offset filters also reset dx and dy from
    // 5 to 0.
    EXPECT_EQ(choose_rotation(&none.d, opt_.rotation_window, &opt_), 0);
    EXPECT_EQ(filter_offset_fields(&none.d, G3_AXIS_X, opt_.offset_window, &opt_), 0);
    EXPECT_EQ(filter_offset_fields(&none.d, G3_AXIS_Y, opt_.offset_window, &opt_), 0);
    EXPECT_EQ(none.d.dx, 0);
    EXPECT_EQ(none.d.dy, 0);
}

TEST_P(MatchTest, OffsetWindowAtTheLastBin)
{
    // Differences 0 (one pair) and 20 (two pairs): the best window holds only
    // the last bin, and must not read past it.
    Set F = makeSet(3);
    Set S = makeSet(3);
    PairList p(3);
    // Pair 0's difference of 0 is the outlier: the filter sets dx to 20 and marks pair 0 with
    // G3_PAIR_MARK, leaving the agreeing pairs unmarked.
    const int32_t dx[] = {0, 20, 20};
    for (int i = 0; i < 3; ++i) {
        F->entries[i] = entry(50, 10 * i + 5, 0);
        S->entries[i] = entry(50 + dx[i], 10 * i + 5, 0);
        p.add(&F->entries[i], &S->entries[i], 10);
    }
    EXPECT_EQ(filter_offset_fields(&p.d, G3_AXIS_X, opt_.offset_window, &opt_), 20);
    EXPECT_EQ(p.d.dx, 20);
    EXPECT_NE(p.d.values[0] & G3_PAIR_MARK, 0);
    EXPECT_EQ(p.d.values[1] & G3_PAIR_MARK, 0);

    // The same with precomputed differences.
    for (int i = 0; i < 3; ++i) {
        // Clearing the marks lets choose_best_offset be checked on its own; it takes differences
        // and positions as arrays and lowers remaining by the one pair it rejects.
        p.d.values[i] = 10;
    }
    int32_t d[3];
    int32_t pos[3];
    for (int i = 0; i < 3; ++i) {
        d[i] = dx[i];
        pos[i] = S->entries[i].x;
    }
    int32_t remaining = 3;
    EXPECT_EQ(choose_best_offset(&p.d, d, pos, G3_AXIS_X, &remaining, &opt_), 20);
    EXPECT_EQ(remaining, 2);
}

TEST_P(MatchTest, BestOffsetWithoutVotingIsZeroAndStillMarks)
{
    opt_.rotation_voting = 0;
    Set F = makeSet(3);
    Set S = makeSet(3);
    PairList p(3);
    // With rotation_voting off no offset is chosen and 0 is returned, yet pairs are still judged
    // against it: 3 and exactly offset_window stay, offset_window + 1 is marked and leaves
    // remaining.
    const int32_t d[] = {3, opt_.offset_window, opt_.offset_window + 1};
    int32_t pos[3];
    for (int i = 0; i < 3; ++i) {
        F->entries[i] = entry(40, 10, 0);
        S->entries[i] = entry(40 + d[i], 10, 0);
        pos[i] = S->entries[i].x;
        p.add(&F->entries[i], &S->entries[i], 10);
    }
    int32_t remaining = 3;
    EXPECT_EQ(choose_best_offset(&p.d, d, pos, G3_AXIS_X, &remaining, &opt_), 0);
    EXPECT_EQ(remaining, 2);
    EXPECT_EQ(p.d.values[0] & G3_PAIR_MARK, 0);
    EXPECT_EQ(p.d.values[1] & G3_PAIR_MARK, 0);
    EXPECT_NE(p.d.values[2] & G3_PAIR_MARK, 0);
}

TEST(MatchRelational, ClosePairsNeverVoteAndLonePartnersGo)
{
    // Three pairs of one rigid motion (identity) far apart keep each other;
    // a fourth 7 px from the first, whose partner lies elsewhere, agrees with
    // nobody.
    Set F = makeSet(5);
    Set S = makeSet(5);
    // Pairs 0 to 2 are 40 px apart; pair 3 sits at x 27, 7 px from pair 0, its second-set partner
    // moved to y 50.
    const int32_t xs[] = {20, 60, 100, 27};
    for (int i = 0; i < 4; ++i) {
        F->entries[i] = entry(xs[i], 20, 45);
        S->entries[i] = entry(xs[i], i == 3 ? 50 : 20, 45);
    }
    PairList p(4);
    for (int i = 0; i < 4; ++i) {
        p.add(&F->entries[i], &S->entries[i], 10);
    }
    keypoint_relational_filtering(&p.d);
    // Filtering removes pairs in place and keeps order: with pair 3 gone, index 2 still holds the
    // third pair.
    ASSERT_EQ(p.d.count, 3);
    EXPECT_EQ(p.d.first[2], &F->entries[2]);

    // Two far pairs only: each agrees with one other pair and both go.
    PairList two(2);
    two.add(&F->entries[0], &S->entries[0], 10);
    two.add(&F->entries[1], &S->entries[1], 10);
    keypoint_relational_filtering(&two.d);
    EXPECT_EQ(two.d.count, 0);

    // Pairs 7 px apart alone: no votes at all.
    PairList close(2);
    close.add(&F->entries[0], &S->entries[0], 10);
    close.add(&F->entries[3], &S->entries[3], 10);
    keypoint_relational_filtering(&close.d);
    EXPECT_EQ(close.d.count, 0);
}

TEST(MatchTransforms, InverseMappingUndoesRotationAndShift)
{
    int32_t ox = 0;
    int32_t oy = 0;
    // With rotation 0 only the shift applies: (30 + 5, 40 - 7) = (35, 33) in a 218x56 frame.
    ep_to_vp(30, 40, &ox, &oy, 5, -7, 0, 218, 56);
    EXPECT_EQ(ox, 35);
    EXPECT_EQ(oy, 33);

    Rng rng(77);
    // Random points in both frames, rotated up to 40 degrees either way and shifted up to 20 px,
    // must map back within 1 px after fixed-point rounding.
    for (Frame fr : {kRI528, kVO520}) {
        for (int k = 0; k < 300; ++k) {
            Set s = makeSet(1, fr);
            const int32_t px = rng.range(0, fr.width - 1);
            const int32_t py = rng.range(0, fr.height - 1);
            const int32_t r = rng.range(-40, 40);
            const int32_t dx = rng.range(-20, 20);
            const int32_t dy = rng.range(-20, 20);
            s->entries[0] = entry(px, py, 0);
            g3_rotate_feature_new10(s.get(), r);
            g3_shift_feature(s.get(), dx, dy);
            ep_to_vp(s->entries[0].x, s->entries[0].y, &ox, &oy, dx, dy, r, fr.width, fr.height);
            EXPECT_LE(std::abs(ox - px), 1) << px << "," << py << " r " << r;
            EXPECT_LE(std::abs(oy - py), 1) << px << "," << py << " r " << r;
        }
    }
}

TEST(MatchTransforms, RotationsLeaveRevokedEntriesRevoked)
{
    using Rotate = void (*)(g3_features *, int32_t);
    auto andShift = [](g3_features *s, int32_t r) {
        g3_match_detail d{};
        d.rotation = static_cast<int16_t>(r);
        g3_rotate_and_shift_feature(s, &d, 1);
    };
    // The three rotate functions and g3_rotate_and_shift_feature, wrapped to one signature with a
    // zero shift, must treat revoked entries alike.
    const Rotate rotations[] = {g3_rotate_feature_new10_2, g3_rotate_feature, g3_rotate_feature_new10,
                                andShift};
    for (Rotate rotate : rotations) {
        Set s = makeSet(3);
        s->entries[0] = entry(30, 20, -1);
        s->entries[1] = entry(150, 40, 3);
        s->entries[2] = entry(100, 5, -1);
        // Rotating by 5 turns angle 3 into 358 and leaves -1 as it is, while the revoked entry's
        // position still moves.
        rotate(s.get(), 5);
        EXPECT_EQ(s->entries[0].angle, -1);
        EXPECT_EQ(s->entries[2].angle, -1);
        EXPECT_EQ(s->entries[1].angle, 358);
        EXPECT_NE(s->entries[0].x * 1000 + s->entries[0].y, 30 * 1000 + 20); // it moved
    }
}

TEST(MatchTransforms, UncalledSortingHelpers)
{
    int16_t a[6] = {};
    const int16_t in[] = {5, -2, 5, 9, 0};
    for (int i = 0; i < 5; ++i) {
        // Each call inserts into a sorted prefix of length i, so the five values come out
        // ascending.
        sort_insert(a, i, in[i]);
    }
    EXPECT_EQ(std::vector<int16_t>(a, a + 5), (std::vector<int16_t>{-2, 0, 5, 5, 9}));
    EXPECT_EQ(choose_average(a, 5, 2), -1); // first longest run: -2, 0
    EXPECT_EQ(choose_average(a, 5, 5), 3);  // 0, 5, 5 -> 10 / 3
    EXPECT_EQ(choose_average(a, 0, 5), 0);
}

// ------------------------------------------------------------------ uniqueness

TEST(MatchUniqueness, LookAlikesAndMap)
{
    Set one = makeSet(1);
    one->entries[0] = entry(10, 10, 0);
    fill_uniqueness(one.get(), 0);
    // A lone entry has no look-alike and gets 255.
    EXPECT_EQ(one->entries[0].uniqueness, 255);

    // Same position or another class: never look-alikes, whatever the descriptors.
    Set s = makeSet(3);
    s->entries[0] = entry(10, 10, 0, 0);
    s->entries[1] = entry(10, 10, 90, 0);
    s->entries[2] = entry(40, 10, 0, 1);
    fill_uniqueness(s.get(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s->entries[i].uniqueness, 255) << i;
    }
    // One look-alike at distance 8: (4*8 + 2*255 + 255 + 255 + 4) / 8 = 132.
    setBits(s->entries[2], 8);
    s->entries[2].flag = 0;
    fill_uniqueness(s.get(), 0);
    EXPECT_EQ(s->entries[0].uniqueness, 132);
    // Entry 2 has two look-alikes at distance 8, entries 0 and 1 with empty descriptors, so the
    // weights 4, 2, 1, 1 over the nearest distances, 255 where none exists, give (32 + 16 + 255 +
    // 255 + 4) / 8 = 70.
    EXPECT_EQ(s->entries[2].uniqueness, (4 * 8 + 2 * 8 + 255 + 255 + 4) / 8);
    clear_uniqueness(s.get());
    // Clearing sets every uniqueness to 0.
    EXPECT_EQ(s->entries[2].uniqueness, 0);

    g3_option opt{};
    ASSERT_EQ(g3api_set_opt(19, &opt), 0);
    // Under profile 19 lower uniqueness raises the distance: 40 stays 40 at 100 but becomes 58 at
    // 50, and 480 becomes 486 at 0.
    EXPECT_EQ(adjust_dist_by_uniqueness(40, 100, &opt), 40);
    EXPECT_EQ(adjust_dist_by_uniqueness(40, 50, &opt), 58);
    EXPECT_EQ(adjust_dist_by_uniqueness(480, 0, &opt), 486);

    Set m = makeSet(2);
    // The map is built at mask size, 50x10 cells; entry 1 with 100 bits set is entry 0's only
    // look-alike, so cell [0][0] takes entry 0's value for distance 100, and no other cell is
    // painted.
    m->mask_width = 50;
    m->mask_height = 10;
    m->entries[0] = entry(5, 8, 0);
    m->entries[1] = entry(3, 30, 0);
    setBits(m->entries[1], 100);
    create_uniqueness_map(m.get());
    ASSERT_NE(m->byte_map, nullptr);
    EXPECT_EQ(m->byte_map[0][0], (4 * 100 + 2 * 255 + 255 + 255 + 4) / 8);
    int painted = 0;
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 50; ++c) {
            painted += m->byte_map[r][c] != 0;
        }
    }
    EXPECT_EQ(painted, 1);

    KSTestFailNthAlloc(2); // the table passes, the map fails
    create_uniqueness_map(m.get());
    KSTestFailNthAlloc(0);
    EXPECT_EQ(m->byte_map, nullptr);
}

// ------------------------------------------------------- pairing and scoring

// One first-set entry against two second-set entries at distances b and b2.
TEST_P(MatchTest, RatioTestAndShares)
{
    plainAlignment();
    // With best 50, a second candidate at 70 gives 50/70 = 0.714, above 700 per mille, so no pair;
    // at 80 the ratio is 0.625, the pair stands and scores 79.
    opt_.ratio_test = 700;
    struct Row {
        int b2;
        int pairs;
    } rows[] = {{70, 0}, {80, 1}};
    for (const Row &row : rows) {
        Set F = makeSet(1);
        Set S = makeSet(2);
        F->entries[0] = entry(50, 20, 10);
        S->entries[0] = entry(50, 20, 10);
        S->entries[1] = entry(80, 30, 10);
        setBits(S->entries[0], 50);
        setBits(S->entries[1], row.b2, 100);
        Detail det;
        int32_t score = -1;
        ASSERT_EQ(g3_match(F.get(), S.get(), &opt_, &det.d, &score), 0);
        EXPECT_EQ(det.d.count, row.pairs) << row.b2;
        EXPECT_EQ(score, row.pairs ? 128 - 50 + 1 : 0);
    }

    struct Share {
        int d;
        int matchParam;
        int want;
    } shares[] = {{0, 0, 129}, {128, 0, 1}, {150, 0, 1}, {100, 32, 46}, {127, 0, 2}};
    opt_.ratio_test = 0;
    // max_distance 200 lets even d = 150 pair.
    opt_.max_distance = 200;
    for (const Share &sh : shares) {
        opt_.match_param = sh.matchParam;
        Set F = makeSet(1);
        Set S = makeSet(1);
        F->entries[0] = entry(50, 20, 10);
        S->entries[0] = entry(50, 20, 10);
        setBits(S->entries[0], sh.d);
        int32_t score = -1;
        ASSERT_EQ(g3_match(F.get(), S.get(), &opt_, nullptr, &score), 0);
        EXPECT_EQ(score, sh.want) << sh.d;
    }
}

TEST_P(MatchTest, SharedPartnerKeepsTheCloserEntry)
{
    plainAlignment();
    opt_.ratio_test = 0;
    struct Row {
        int d0, d1;
        int winner;
    } rows[] = {{30, 20, 1}, {20, 30, 0}, {25, 25, 0}};
    for (const Row &row : rows) {
        Set F = makeSet(2);
        Set S = makeSet(1);
        F->entries[0] = entry(50, 20, 10);
        F->entries[1] = entry(52, 20, 10);
        setBits(F->entries[0], row.d0);
        setBits(F->entries[1], row.d1, 200);
        S->entries[0] = entry(50, 20, 10);
        Detail det;
        int32_t score = 0;
        ASSERT_EQ(g3_match(F.get(), S.get(), &opt_, &det.d, &score), 0);
        ASSERT_EQ(det.d.count, 1);
        EXPECT_EQ(det.d.first[0], &F->entries[row.winner]);
        EXPECT_EQ(det.d.values[0], std::min(row.d0, row.d1));
    }
}

TEST_P(MatchTest, OnePairLeftDoesNotMoveTheSecondSet)
{
    plainAlignment();
    Set F = makeSet(3);
    Set S = makeSet(3);
    // The three pairs disagree in rotation by 90 degrees each, so one survives; the detail reports
    // rotation 0 and the distance-0 pair scores 129.
    const int16_t rot[] = {0, 90, 180};
    for (int i = 0; i < 3; ++i) {
        F->entries[i] = entry(30 + 50 * i, 20, 10);
        S->entries[i] = entry(35 + 50 * i, 25, add_rotation(10, rot[i]));
        setBits(F->entries[i], 1, 100 * i);
        setBits(S->entries[i], 1, 100 * i);
    }
    // Positions are recorded because matching can otherwise move the second set in place, as in
    // the re-extraction case where a second-set entry ends at the first-set entry's position.
    std::vector<int32_t> before;
    for (int i = 0; i < 3; ++i) {
        before.push_back(S->entries[i].x);
    }
    Detail det;
    int32_t score = 0;
    ASSERT_EQ(g3_match(F.get(), S.get(), &opt_, &det.d, &score), 0);
    ASSERT_EQ(det.d.count, 1);
    EXPECT_EQ(det.d.rotation, 0);
    EXPECT_EQ(score, 129);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(S->entries[i].x, before[static_cast<size_t>(i)]);
    }
}

TEST_P(MatchTest, QuickModeLeavesOutEveryFourthEntry)
{
    Master m = makeMaster(5, kRI528, 40);
    CaptureSpec shape;
    shape.keepPercent = 100;
    Set F(capture(m, shape));
    Set S(capture(m, shape));
    // Only the entries at indices 0, 4, 8 ... stay usable.
    for (int i = 0; i < F->count; ++i) {
        if (i % 4 != 0) {
            F->entries[i].angle = -1;
        }
    }
    int32_t score = -1;
    Detail det;
    // The fifth argument 1 selects quick mode, which leaves out exactly the entries still usable,
    // so no pair forms and the score is 0.
    ASSERT_EQ(_g3_match(F.get(), S.get(), &opt_, &det.d, 1, nullptr, nullptr, nullptr, &score), 0);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(det.d.count, 0);
    // The full comparison pairs them.
    Set S2(capture(m, shape));
    ASSERT_EQ(_g3_match(F.get(), S2.get(), &opt_, nullptr, 0, nullptr, nullptr, nullptr, &score), 0);
    EXPECT_GT(score, 0);
}

TEST_P(MatchTest, EmptySetsScoreNothing)
{
    Set full = makeSet(1);
    full->entries[0] = entry(10, 10, 0);
    // Either side empty returns 0 and clears the pair count but leaves the score argument at 77,
    // so callers must preset it.
    for (bool emptyFirst : {true, false}) {
        Set empty = makeSet(0);
        Detail det;
        det.d.count = 9;
        int32_t score = 77;
        const int32_t rc = emptyFirst ? g3_match(empty.get(), full.get(), &opt_, &det.d, &score)
                                      : g3_match(full.get(), empty.get(), &opt_, &det.d, &score);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(det.d.count, 0);
        EXPECT_EQ(score, 77);
    }
}

TEST_P(MatchTest, OutOfMemoryIsReported)
{
    Master m = makeMaster(9, kRI528, 40);
    CaptureSpec shape;
    Set F(capture(m, shape));
    int rc = 0;
    // The k-th allocation fails for k from 1 until a run reports -1000; every run must return 0 or
    // -1000, and one of the first eleven must fail.
    for (uint64_t k = 1; k < 12 && rc == 0; ++k) {
        // A fresh second set each time, since matching may move it.
        Set S(capture(m, shape));
        KSTestFailNthAlloc(k);
        int32_t score = 0;
        Detail det;
        rc = g3_match(F.get(), S.get(), &opt_, &det.d, &score);
        KSTestFailNthAlloc(0);
        EXPECT_TRUE(rc == 0 || rc == -1000);
    }
    EXPECT_EQ(rc, -1000);
}

// ------------------------------------------------------------------ extension

TEST(MatchExtension, PaintingCells)
{
    Set S = makeSet(3);
    S->entries[0] = entry(7, 8, 0);
    S->entries[1] = entry(4, 8, 0);
    S->entries[2] = entry(9, 9, 0);
    S->entries[0].response = 111;
    S->entries[2].response = 222;
    std::vector<g3_saved_pos> saved;
    for (int i = 0; i < 3; ++i) {
        saved.push_back({S->entries[i].x, S->entries[i].y, 0});
    }
    // The grid excludes 16 px of each dimension and uses 4 px cells.
    const int gw = (S->width - 16) / 4;
    const int gh = (S->height - 16) / 4;
    uint16_t **dist = G3CAllocUShortImage(gw, gh);
    uint16_t **resp = G3CAllocUShortImage(gw, gh);
    // 0xFFFF marks unpainted cells, so any smaller distance replaces it.
    for (int r = 0; r < gh; ++r) {
        std::fill(dist[r], dist[r] + gw, 0xFFFF);
    }
    g3_check_block cb{dist, resp, nullptr, nullptr};
    output_p1_map(&cb, S.get(), &S->entries[1], saved.data(), 5); // column -1: nothing
    EXPECT_EQ(dist[0][0], 0xFFFF);
    // Entries 0 and 2 land in cell [0][0]; a larger distance (60) keeps the earlier 40 with
    // response 111, a smaller one (30) replaces both with entry 2's values.
    output_p1_map(&cb, S.get(), &S->entries[0], saved.data(), 40);
    output_p1_map(&cb, S.get(), &S->entries[2], saved.data(), 60); // larger: kept 40
    EXPECT_EQ(dist[0][0], 40);
    EXPECT_EQ(resp[0][0], 111);
    output_p1_map(&cb, S.get(), &S->entries[2], saved.data(), 30);
    EXPECT_EQ(dist[0][0], 30);
    EXPECT_EQ(resp[0][0], 222);
    G3FreeImage(dist);
    G3FreeImage(resp);
}

// Eight identical entries far apart pair exactly; an extra first-set entry
// sits on a second-set entry whose descriptor is `far` bits away.
struct ExtensionCase {
    Set F;
    Set S;
};

ExtensionCase extensionCase(int far, int8_t counter)
{
    // Entries 0 to 7 alternate between y 16 and 40, 24 px apart in x and 30 degrees apart, with
    // disjoint 40-bit descriptors, so each pairs only with its twin, at distance 0.
    ExtensionCase c{makeSet(9), makeSet(9)};
    for (int i = 0; i < 8; ++i) {
        const g3_feature e = entry(20 + 24 * i, i % 2 ? 16 : 40, static_cast<int16_t>(30 * i));
        c.F->entries[i] = e;
        c.S->entries[i] = e;
        setBits(c.F->entries[i], 40, 50 * i);
        setBits(c.S->entries[i], 40, 50 * i);
    }
    // Entry 8 sits 1 px and 3 degrees off its partner; the partner has `far` bits set and the
    // first-set entry none, so their distance is exactly `far`.
    c.F->entries[8] = entry(120, 28, 77);
    c.S->entries[8] = entry(121, 29, 80);
    c.F->entries[8].counter = counter;
    setBits(c.S->entries[8], far, 0);
    setBits(c.F->entries[8], 0, 0);
    return c;
}

TEST_P(MatchTest, DistantNeighbourCostsScoreWithoutCheckBlock)
{
    // With no check block and entry 8 at 300 bits, it stays unpaired: the eight exact pairs score
    // 129 each and the unpaired neighbour costs 150 at counter 0 but 75 at counter -5.
    opt_.predict_mode = 1;
    struct Row {
        int8_t counter;
        int32_t penalty;
    } rows[] = {{0, 150}, {-5, 75}};
    for (const Row &row : rows) {
        ExtensionCase c = extensionCase(300, row.counter);
        Detail det;
        int32_t score = 0;
        ASSERT_EQ(g3_match(c.F.get(), c.S.get(), &opt_, &det.d, &score), 0);
        EXPECT_EQ(det.d.count, 8);
        EXPECT_EQ(score, 8 * 129 - row.penalty);
    }
}

TEST_P(MatchTest, NothingUnpairedOnlyPaints)
{
    // far = 0, so entry 8 pairs too: nine pairs at distance 0, painted as nine cells with distance
    // 0 and the response 1000 from entry().
    ExtensionCase c = extensionCase(0, 0);
    const int gw = (c.S->width - 16) / 4;
    const int gh = (c.S->height - 16) / 4;
    uint16_t **dist = G3CAllocUShortImage(gw, gh);
    uint16_t **resp = G3CAllocUShortImage(gw, gh);
    for (int r = 0; r < gh; ++r) {
        std::fill(dist[r], dist[r] + gw, 0xFFFF);
    }
    g3_check_block cb{dist, resp, nullptr, nullptr};
    Detail det;
    int32_t score = 0;
    ASSERT_EQ(_g3_match(c.F.get(), c.S.get(), &opt_, &det.d, 0, nullptr, nullptr, &cb, &score), 0);
    EXPECT_EQ(det.d.count, 9);
    EXPECT_EQ(score, 9 * 129);
    int painted = 0;
    for (int r = 0; r < gh; ++r) {
        for (int col = 0; col < gw; ++col) {
            if (dist[r][col] != 0xFFFF) {
                EXPECT_EQ(dist[r][col], 0);
                EXPECT_EQ(resp[r][col], 1000);
                ++painted;
            }
        }
    }
    EXPECT_EQ(painted, 9);
    G3FreeImage(dist);
    G3FreeImage(resp);
}

TEST_P(MatchTest, UsedMarksCountSharedPartners)
{
    ExtensionCase c = extensionCase(0, 0);
    std::vector<uint8_t> used(9, 0);
    // One entry already marked used counts as shared, giving shared_count 1 and its exact pair's
    // 129 as shared_score; afterwards all nine are marked.
    used[3] = 1;
    Detail det;
    int32_t score = 0;
    ASSERT_EQ(_g3_match(c.F.get(), c.S.get(), &opt_, &det.d, 0, used.data(), nullptr, nullptr, &score), 0);
    EXPECT_EQ(det.d.shared_count, 1);
    EXPECT_EQ(det.d.shared_score, 129);
    EXPECT_EQ(std::count(used.begin(), used.end(), 1), 9);
}

// The probe image of the image-backed extension cases, and a descriptor
// sampled from it as the matcher's cache samples it.
struct ProbeImage {
    std::vector<uint8_t> pixels;
    explicit ProbeImage(Frame fr)
    {
        // A fixed seed makes the image, and every descriptor sampled from it, the same on each
        // run.
        Rng rng(31);
        pixels.resize(static_cast<size_t>(fr.width * fr.height));
        for (int y = 0; y < fr.height; ++y) {
            for (int x = 0; x < fr.width; ++x) {
                // A wave with noise of up to 20 gives the gradients texture; values are clamped to
                // 0..255.
                const double v = 128 + 90 * std::sin(x * 0.7 + y * 0.3) * std::cos(y * 0.5 - x * 0.1);
                pixels[static_cast<size_t>(y * fr.width + x)] =
                    static_cast<uint8_t>(std::clamp(v + rng.range(-20, 20), 0.0, 255.0));
            }
        }
    }
    void attach(g3_features *S) const
    {
        // KSAlloc is used so the set's own free can release the image.
        S->image = static_cast<uint8_t *>(KSAlloc(pixels.size()));
        memcpy(S->image, pixels.data(), pixels.size());
    }
    void describe(g3_feature &f, int32_t x, int32_t y, const g3_option &opt, Frame fr) const
    {
        // Normalises the pixels, takes Scharr gradients and samples one descriptor at (x, y),
        // passed shifted left by 16; the matrices are freed and only the descriptor stays in f.
        int_matrix *n = matrix_alloc(fr.width, fr.height);
        int_matrix *gx = matrix_alloc(fr.width, fr.height);
        int_matrix *gy = matrix_alloc(fr.width, fr.height);
        normalize_to(n->rows[0], pixels.data(), fr.width * fr.height);
        matrix_scharr(n, gx, gy);
        g3_extract_info info{};
        info.norm_image = n;
        info.grad_x = gx;
        info.grad_y = gy;
        get_feature_data(&f, &info, x << 16, y << 16, &opt);
        matrix_free(n);
        matrix_free(gx);
        matrix_free(gy);
    }
};

TEST_P(MatchTest, ReextractionGivesAWeakProbeFeatureAVirtualDescriptor)
{
    opt_.keep_image = 1;
    opt_.derivative_method = 1;
    const ProbeImage img(kRI528);
    for (bool nearButFar : {false, true}) {
        ExtensionCase c = extensionCase(0, 0);
        // F8 gets a real descriptor sampled at its own position; a non-negative angle shows the
        // sampling succeeded.
        img.describe(c.F->entries[8], 120, 28, opt_, kRI528);
        ASSERT_GE(c.F->entries[8].angle, 0);
        // The weak entry far away; optionally a stronger one right next to f
        // with a distant descriptor, which does not pair.
        c.S->entries[8] = entry(200, 10, 5);
        c.S->entries[8].response = 100;
        if (nearButFar) {
            c.S->count = 9;
            // S has no spare capacity, so it is copied into a set of 10; entry 9 is strong and
            // right next to F8 but 300 bits away, and must not take the pair from S8.
            Set grown(g3_alloc_features(10));
            ASSERT_EQ(g3_copy_features(grown.get(), c.S.get()), 0);
            grown->count = 10;
            grown->entries[9] = entry(121, 29, 77);
            grown->entries[9].response = 5000;
            setBits(grown->entries[9], 300);
            c.S = std::move(grown);
        }
        img.attach(c.S.get());
        Detail det;
        int32_t score = 0;
        ASSERT_EQ(g3_match(c.F.get(), c.S.get(), &opt_, &det.d, &score), 0);
        ASSERT_EQ(det.d.count, 9) << nearButFar;
        EXPECT_EQ(det.d.first[8], &c.F->entries[8]);
        EXPECT_EQ(det.d.second[8], &c.S->entries[8]);
        EXPECT_EQ(c.S->entries[8].x, 120);
        EXPECT_EQ(c.S->entries[8].y, 28);
        EXPECT_EQ(c.S->entries[8].response, c.F->entries[8].response);
        EXPECT_EQ(score, 9 * 129);
    }
}

TEST_P(MatchTest, NeighbourhoodRecomputesADescriptorAtTheFirstSetAngle)
{
    opt_.keep_image = 2;
    opt_.derivative_method = 1;
    const ProbeImage img(kRI528);
    ExtensionCase c = extensionCase(0, 0);
    // S8 stands at F8's spot with angle 200 and 250 bits set; with keep_image 2 its descriptor is
    // recomputed at F8's angle, giving distance 0, while its stored angle stays 200.
    c.S->entries[8] = entry(121, 29, 200); // angle far from f's 77
    setBits(c.S->entries[8], 250);
    img.describe(c.F->entries[8], 121, 29, opt_, kRI528);
    img.attach(c.S.get());
    Detail det;
    int32_t score = 0;
    ASSERT_EQ(g3_match(c.F.get(), c.S.get(), &opt_, &det.d, &score), 0);
    ASSERT_EQ(det.d.count, 9);
    EXPECT_EQ(det.d.second[8], &c.S->entries[8]);
    EXPECT_EQ(det.d.values[8], 0);
    EXPECT_EQ(c.S->entries[8].angle, 200); // the entry itself is not rewritten

    // Without memory for the cache the recomputation is skipped, never
    // computed from a partial cache.
    for (uint64_t k = 1; k <= 12; ++k) {
        ExtensionCase d = extensionCase(0, 0);
        d.S->entries[8] = c.S->entries[8];
        d.F->entries[8] = c.F->entries[8];
        img.attach(d.S.get());
        // The cache is made before the failure is armed and freed afterwards whatever the match
        // returned.
        g3_extract_info *cache = g3_create_extract_info(d.S.get());
        ASSERT_NE(cache, nullptr);
        Detail dd;
        KSTestFailNthAlloc(k);
        const int32_t rc = _g3_match(d.F.get(), d.S.get(), &opt_, &dd.d, 0, nullptr, cache, nullptr, &score);
        KSTestFailNthAlloc(0);
        g3_free_extract_info(cache);
        ASSERT_TRUE(rc == 0 || rc == -1000);
        if (rc == 0) {
            // A successful run may lose the recomputed pair (8) or keep it (9).
            EXPECT_TRUE(dd.d.count == 8 || dd.d.count == 9) << k;
        }
    }
}

TEST_P(MatchTest, SecondaryPairsAndDuplicateCleanUp)
{
    opt_.hypothesis_passes = 0;
    opt_.relational_filter = 0;
    opt_.secondary_pairs = 1;
    opt_.second_angle_ratio = 900;
    opt_.ratio_test = 700;
    opt_.min_pairs = 100; // no extension
    ExtensionCase c = extensionCase(0, 0);
    // f8 has two near-equal candidates: it fails the ratio test, goes to the
    // secondary list and comes back after alignment (its best lies in place).
    c.F->entries[8] = entry(120, 28, 77);
    // F8 and S8 differ in one bit (40 against 41 bits from 400) and lie 1 px and 1 degree apart.
    setBits(c.F->entries[8], 40, 400);
    c.S->entries[8] = entry(121, 29, 78);
    setBits(c.S->entries[8], 41, 400);
    Detail det;
    int32_t score = 0;
    ASSERT_EQ(g3_match(c.F.get(), c.S.get(), &opt_, &det.d, &score), 0);
    // With one twin S entry carrying the same descriptor elsewhere, the
    // ratio test fails; without it the pair is a main pair.
    EXPECT_EQ(det.d.count, 9);

    ExtensionCase t = extensionCase(0, 0);
    t.F->entries[8] = entry(120, 28, 77);
    setBits(t.F->entries[8], 40, 400);
    t.S->entries[8] = entry(121, 29, 78);
    setBits(t.S->entries[8], 41, 400);
    Set grown(g3_alloc_features(10));
    ASSERT_EQ(g3_copy_features(grown.get(), t.S.get()), 0);
    grown->count = 10;
    // S9 has 42 bits from 400, two bits from F8, at another place; F8 must still end up paired
    // with S8.
    grown->entries[9] = entry(20, 48, 78);
    setBits(grown->entries[9], 42, 400);
    t.S = std::move(grown);
    Detail d2;
    ASSERT_EQ(g3_match(t.F.get(), t.S.get(), &opt_, &d2.d, &score), 0);
    ASSERT_EQ(d2.d.count, 9);
    EXPECT_EQ(d2.d.second[8], &t.S->entries[8]);

    // Two first-set entries on one spot: only the earlier pair stays.
    ExtensionCase u = extensionCase(0, 0);
    // F8 takes F7's position and angle with its own bits from 420, and S8 copies S7 shifted 1 px,
    // so two pairs fall on one spot and only 8 pairs remain.
    u.F->entries[8] = u.F->entries[7];
    setBits(u.F->entries[8], 40, 420);
    u.S->entries[8] = u.S->entries[7];
    u.S->entries[8].x += 1;
    setBits(u.S->entries[8], 40, 420);
    Detail d3;
    ASSERT_EQ(g3_match(u.F.get(), u.S.get(), &opt_, &d3.d, &score), 0);
    EXPECT_EQ(d3.d.count, 8);
}

// ------------------------------------------------ revoked entries and recovery

TEST_P(MatchTest, RevokedEntriesNeverPair)
{
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        Master m = makeMaster(seed, seed % 2 ? kRI528 : kVO520);
        CaptureSpec ref;
        ref.keepPercent = 100;
        Set F(capture(m, ref));
        CaptureSpec shape;
        shape.seed = seed + 100;
        shape.rotation = static_cast<int32_t>(seed * 2);
        shape.dx = 3;
        shape.dy = -2;
        // Some captured entries are revoked, and the count below checks that at least one was.
        shape.revoked = 15;
        Set S(capture(m, shape));
        Detail det;
        int32_t score = 0;
        ASSERT_EQ(g3_match(F.get(), S.get(), &opt_, &det.d, &score), 0);
        EXPECT_GT(det.d.count, 0);
        // Each pair must join live entries, angle 0 or more, on both sides.
        for (int i = 0; i < det.d.count; ++i) {
            EXPECT_GE(det.d.first[i]->angle, 0);
            EXPECT_GE(det.d.second[i]->angle, 0);
        }
        int revoked = 0;
        for (int i = 0; i < S->count; ++i) {
            revoked += S->entries[i].angle < 0;
        }
        EXPECT_GT(revoked, 0);
    }
}

TEST_P(MatchTest, RecoversKnownAlignmentsAndSeparatesImpostors)
{
    const Frame frame = GetParam() == 29 ? kRI528 : kVO520;
    int32_t impostorMax = 0;
    Master ref = makeMaster(1000, frame);
    CaptureSpec plain;
    Set F(capture(ref, plain));
    // 200 captures of other masters, rotated up to 30 degrees, set the highest impostor score.
    for (uint64_t k = 0; k < 200; ++k) {
        Master other = makeMaster(5000 + k, frame);
        CaptureSpec shape;
        shape.seed = k;
        shape.rotation = static_cast<int32_t>(k % 31);
        Set S(capture(other, shape));
        int32_t score = 0;
        ASSERT_EQ(g3_match(F.get(), S.get(), &opt_, nullptr, &score), 0);
        impostorMax = std::max(impostorMax, score);
    }
    int cases = 0;
    int separated = 0;
    Rng rng(GetParam());
    // 100 captures of the reference with rotation 0 to 30, shifts up to 20 px either way and up to
    // 20 flipped bits.
    for (uint64_t seed = 1; seed <= 100; ++seed) {
        CaptureSpec shape;
        shape.seed = seed;
        shape.rotation = rng.range(0, 30);
        shape.dx = rng.range(-20, 20);
        shape.dy = rng.range(-20, 20);
        shape.flippedBits = rng.range(0, 20);
        Set S(capture(ref, shape));
        Detail det;
        int32_t score = 0;
        ASSERT_EQ(g3_match(F.get(), S.get(), &opt_, &det.d, &score), 0);
        ++cases;
        separated += score > impostorMax;
        // Rotation and shift are checked only when at least min_pairs pairs were found, each
        // against its option window.
        if (det.d.count >= opt_.min_pairs) {
            EXPECT_LE(angle_diff(det.d.rotation, static_cast<int16_t>(shape.rotation)), opt_.rotation_window)
                << seed;
            EXPECT_LE(std::abs(det.d.dx - shape.dx), opt_.offset_window) << seed;
            EXPECT_LE(std::abs(det.d.dy - shape.dy), opt_.offset_window) << seed;
        }
    }
    // At least 99 of every 100 genuine scores must exceed the highest impostor score.
    EXPECT_GE(separated * 100, cases * 99) << "impostor max " << impostorMax;
}

} // namespace
