// Swipe enrolment: the area painters and alignment composition, capture
// chaining, swipe-touch phases and the swipe modes of the one-capture entry
// under scripted quick matches (and once with the real matcher on synthetic
// frames), the duplicate check of two packed templates.
#include "SessionFixture.h"
#include "g3_swipe.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

namespace
{

using namespace sessiontest;

// ------------------------------------------------------------ area painting

int32_t cellsSet(const std::vector<uint8_t> &m)
{
    // Counts the non-zero cells. The area tests compare this count with what the painters return,
    // so a painter that reports more or fewer cells than it writes fails here.
    return static_cast<int32_t>(std::count_if(m.begin(), m.end(), [](uint8_t v) { return v != 0; }));
}

// The rectangle is half-open, running from x0 up to but not including x1 and from y0 up to but not
// including y1. It is clipped to the 10 x 6 map before painting. For example, (-3,-2)..(2,1) keeps
// columns 0..1 of row 0, which is 2 cells. Zero-width, reversed and fully outside rectangles paint
// nothing and return 0.
TEST(SwipeArea, MapAreaClipsToTheMap)
{
    struct Case {
        int32_t x0, y0, x1, y1, painted;
    };
    // Worked rows: (8,5)..(30,30) clips to columns 8..9 of row 5, giving 2. (7,0)..(60,6) keeps 3
    // columns of all 6 rows, giving 18. (-100,-100)..(100,100) covers the whole map, giving 60.
    const Case cases[] = {
        {0, 0, 10, 5, 50},     {-3, -2, 2, 1, 2}, {8, 5, 30, 30, 2},
        {7, 0, 60, 6, 3 * 6},  {5, 3, 5, 8, 0},   {7, 0, 3, 6, 0},
        {-20, -20, -1, -1, 0}, {10, 6, 20, 9, 0}, {-100, -100, 100, 100, 60},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh zeroed map, so the returned count and the counted cells must
        // agree case by case.
        std::vector<uint8_t> map(10 * 6, 0);
        SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1);
        EXPECT_EQ(map_area(map.data(), 10, 6, c.x0, c.y0, c.x1, c.y1), c.painted);
        EXPECT_EQ(cellsSet(map), c.painted);
    }
}

TEST(SwipeArea, FrontEndsCorrectThePosition)
{
    // area_v1: y = -3 paints from row 0 and writes 0 back.
    std::vector<uint8_t> map(40 * 30, 0);
    int32_t x = 5, y = -3;
    // The 40 x 30 map gets a 10 x 8 capture. The y of -3 is clamped to 0, so columns 5..14 of rows
    // 0..7 are painted with 255. That is 80 cells, and row 8 stays clear.
    EXPECT_EQ(g3_swipe_enroll_area_v1(map.data(), 40, 30, 10, 8, &x, &y), 80);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(map[0 * 40 + 5], 255);
    EXPECT_EQ(map[7 * 40 + 14], 255);
    EXPECT_EQ(map[8 * 40 + 5], 0);
    // area_v1 beyond the bottom: the bottom rows, H - capture height written back.
    std::fill(map.begin(), map.end(), 0);
    x = 0;
    y = 27;
    // 27 + 8 passes the 30-row bottom, so the capture is moved up to 30 - 8 = 22. Rows 22..29 are
    // painted and row 21 is not.
    EXPECT_EQ(g3_swipe_enroll_area_v1(map.data(), 40, 30, 10, 8, &x, &y), 80);
    EXPECT_EQ(y, 22);
    EXPECT_EQ(map[29 * 40 + 0], 255);
    EXPECT_EQ(map[21 * 40 + 0], 0);
    // A capture taller than the map starts at row 0.
    std::fill(map.begin(), map.end(), 0);
    y = 4;
    // With a 45-row capture on a 30-row map, all 30 rows of the 10 columns are painted, giving
    // 300.
    EXPECT_EQ(g3_swipe_enroll_area_v1(map.data(), 40, 30, 10, 45, &x, &y), 300);
    EXPECT_EQ(y, 0);
    // area_fill: the full-height band, H - capture height into y.
    std::fill(map.begin(), map.end(), 0);
    x = 35;
    y = 0;
    // Starting at x 35, only 5 of the 10 columns fit. The fill paints those 5 columns over all 30
    // rows and still writes back 30 - 8 = 22 as y.
    EXPECT_EQ(g3_swipe_enroll_area_fill(map.data(), 40, 30, 10, 8, &x, &y), 5 * 30);
    EXPECT_EQ(y, 22);

    // area_v2 on 100 x 60 with a 30 x 20 capture: x within +-35, y within +-20.
    struct V2 {
        int32_t x, y, cx, cy;
    };
    // The offsets are taken from the centred position. (100 - 30) / 2 = 35 and (60 - 20) / 2 = 20
    // bound them, so out-of-range offsets come back clamped. The whole 30 x 20 capture, 600 cells,
    // is always painted.
    const V2 v2[] = {{100, 100, 35, 20}, {-100, -100, -35, -20}, {10, -5, 10, -5}, {35, 20, 35, 20}};
    for (const V2 &c : v2) {
        std::vector<uint8_t> m(100 * 60, 0);
        int32_t px = c.x, py = c.y;
        EXPECT_EQ(g3_swipe_enroll_area_v2(m.data(), 100, 60, 30, 20, &px, &py), 600);
        EXPECT_EQ(px, c.cx);
        EXPECT_EQ(py, c.cy);
        // The capture's top-left corner lands at the centred origin (35, 20) plus the clamped
        // offset.
        EXPECT_EQ(m[static_cast<size_t>(20 + py) * 100 + static_cast<size_t>(35 + px)], 255);
    }
}

// Each block is painted by area_v1 and then by area_fill at the same column. After the fifth
// block, the last return is expected to equal the whole 57 x 46 map. So the count reflects every
// cell set in the map, not just the last band, which alone would be 9 x 46 = 414. The block at 48
// is clipped from 12 to 9 columns.
TEST(SwipeArea, FiveBlocksOfA57WideMapPaintInsideIt)
{
    // ceil(57 / 5) = 12 columns per block; the last block starts at 48.
    const int32_t W = 57, H = 46, draw = 12, s = 25;
    const int32_t offsets[] = {24, 12, 36, 0, 48};
    std::vector<uint8_t> map(static_cast<size_t>(W) * H, 0);
    int32_t total = 0;
    for (int32_t off : offsets) {
        int32_t x = off, y = 0;
        total = g3_swipe_enroll_area_v1(map.data(), W, H, draw, s, &x, &y);
        // area_v1 may write a corrected position back through x, so the column is restored before
        // the fill.
        x = off;
        total = g3_swipe_enroll_area_fill(map.data(), W, H, draw, s, &x, &y);
    }
    EXPECT_EQ(total, W * H);
    EXPECT_EQ(cellsSet(map), W * H);
}

// Rotations add and wrap into 0..359, so 350 + 20 becomes 10. The step's offset is turned by the
// accumulated angle from before the step and then rounded. With 350, dx 10 gives cos 350 x 10 =
// 9.85, rounding to 10. On y it gives -sin 350 x 10 = 1.74, rounding to 2.
TEST(SwipeArea, MergeMatchDetailComposesTheStep)
{
    // Value-initialised, so every field not set below starts at zero.
    g3_match_detail acc{};
    acc.rotation = 350;
    g3_match_detail step{};
    step.rotation = 20;
    step.dx = 10;
    merge_match_detail(&acc, &step);
    EXPECT_EQ(acc.rotation, 10);
    EXPECT_EQ(acc.dx, 10);
    EXPECT_EQ(acc.dy, 2);
    // Back below zero: one addition of 360.
    step = g3_match_detail{};
    step.rotation = -30;
    step.dy = -10;
    merge_match_detail(&acc, &step);
    EXPECT_EQ(acc.rotation, 340);
    EXPECT_EQ(acc.dx, 10 - 2); // -s x dy = -(sin 10 x 10): -1.74 -> -2
    EXPECT_EQ(acc.dy, 2 - 10); // c x dy = -9.85 -> -10
}

// ------------------------------------------------------------- the fixture

// Scripted quick matches: each call hands out the next (score, dx, dy).
struct QmStep {
    int32_t score, dx, dy;
};
// Both the script and the call counter are function-local statics shared by all tests. SetUp and
// TearDown clear them so no steps leak between tests.
std::deque<QmStep> &qmScript()
{
    static std::deque<QmStep> s;
    return s;
}
int &qmCalls()
{
    static int n = 0;
    return n;
}
// Has the same signature as qm_match, so it can be installed in the g3_swipe_qm_match hook. It
// ignores both feature sets and the option. With an empty script it reports score 0 and offset (0,
// 0). Offsets are narrowed to int16_t, as the detail fields require.
int32_t scriptedQm(const qm_features *, qm_features *, qm_match_detail *d, const qm_option *)
{
    ++qmCalls();
    QmStep st{0, 0, 0};
    if (!qmScript().empty()) {
        st = qmScript().front();
        qmScript().pop_front();
    }
    d->dx = static_cast<int16_t>(st.dx);
    d->dy = static_cast<int16_t>(st.dy);
    return st.score;
}

class SwipeTest : public SessionTest
{
protected:
    // The scripted matcher is installed after the base SetUp, and the finger-on flag is zeroed, so
    // every swipe test starts without a finger present.
    void SetUp() override
    {
        SessionTest::SetUp();
        g3_swipe_qm_match = scriptedQm;
        qmScript().clear();
        qmCalls() = 0;
        g_finger_on_state = 0;
        // A textured frame, so the quick-match extraction has something to see.
        for (size_t i = 0; i < image_.size(); ++i) {
            // Each byte is (i x 37 + row x 11) mod 256. This gives a frame that changes along both
            // axes rather than a flat image.
            image_[i] = static_cast<uint8_t>((i * 37 + (i / static_cast<size_t>(host_.width)) * 11) & 0xFF);
        }
    }
    void TearDown() override
    {
        // Restores the real matcher, the finger state and an enrolment limit of 80.
        // ImagesStayWithinTheEnvironmentsCapacity lowers that limit to 30.
        g3_swipe_qm_match = qm_match;
        qmScript().clear();
        g_finger_on_state = 0;
        g_init_max_enroll = 80;
        SessionTest::TearDown();
    }

    // Opens an enrolment in the given swipe mode.
    void openSwipe(int32_t mode)
    {
        ctx_ = enroll_init();
        ASSERT_NE(ctx_, nullptr);
        // Key 1200 selects the enrolment mode. 3 and 4 are the swipe-frame modes, 5 is swipe-touch
        // and 0 is a touch mode.
        ASSERT_EQ(set_enroll_context(ctx_, 1200, mode), 0);
        // The too-fast rule stays off unless a test turns it on.
        ASSERT_EQ(set_enroll_context(ctx_, 1237, 0), 0);
    }
    // One frame; its scripted quick match is used only when the swipe has a
    // previous frame.
    int32_t frame(QmStep st, int32_t *progress = nullptr, int32_t mapW = 57, int32_t mapH = 46)
    {
        // The script is cleared first, so a frame can consume at most this one step and never a
        // step left over from an earlier call.
        qmScript().clear();
        qmScript().push_back(st);
        return swipeCall(image_.data(), progress, mapW, mapH);
    }
    // Finger-up; each stored frame image extracts to a capture of master A.
    int32_t up(int32_t *progress = nullptr)
    {
        // One capture is queued per stored image. The seeds keep increasing across finger-ups so
        // no two swipes get the same capture. The later call with a null image signals the
        // finger-up.
        for (int32_t i = 0; env() != nullptr && i < env()->image_count; ++i) {
            push(cap(static_cast<uint64_t>(1000 + upSeed_++), nullptr, i % 5, i % 3));
        }
        return swipeCall(nullptr, progress, 57, 46);
    }
    int32_t swipeCall(const uint8_t *img, int32_t *progress, int32_t mapW, int32_t mapH)
    {
        // The outputs are preset to -77 so a test can tell whether the entry wrote them. dir_ is
        // not reset, because it is also an input that tests set before a frame.
        int32_t p = -1, engine = 0;
        dx_ = dy_ = score_ = -77;
        const int32_t rc = g3api_enroll_ex(img, host_.width, host_.height, ctx_, &p, mapW, mapH, &dx_, &dy_,
                                           &score_, &dir_, &engine);
        // Progress comes from p, which starts at -1. This keeps the last value even when the
        // caller passes no pointer.
        lastProgress_ = p;
        if (progress != nullptr) {
            *progress = p;
        }
        return rc;
    }
    g3_swipe_control *ctl() { return ctx_->swipe_control; }
    g3_enroll_environment *env() { return ctx_->environment; }
    // swipe_params and swipe_progress are read as the swipe parameter and progress structures so
    // tests can check and preset their fields.
    g3_swipe_param *params() { return reinterpret_cast<g3_swipe_param *>(ctx_->swipe_params); }
    g3_swipe_progress *sp() { return reinterpret_cast<g3_swipe_progress *>(ctx_->swipe_progress); }

    // A finished template of master m, packed as the host stores it.
    Bytes enrolTemplate(const g3sets::Master &m, uint64_t seed)
    {
        // Six captures of master m with shifted offsets are queued, one per enrollOne call. The
        // sixth call must report 2, the completion code.
        openEnrolment(6);
        for (uint64_t i = 0; i < 6; ++i) {
            push(cap(seed + i, &m, static_cast<int>(i % 3) * 2, static_cast<int>(i % 2)));
        }
        int32_t rc = 0;
        for (int i = 0; i < 6; ++i) {
            rc = enrollOne();
        }
        EXPECT_EQ(rc, 2);
        int32_t len = 0;
        const uint8_t *t = get_enroll_template(ctx_, &len);
        // The template bytes are copied out before enroll_uninit releases the context that holds
        // them.
        Bytes out = t != nullptr ? Bytes(t, t + len) : Bytes();
        EXPECT_EQ(enroll_uninit(ctx_), 0);
        ctx_ = nullptr;
        return out;
    }

    // The entry's outputs persist between calls. Tests read them after each frame, and dir_ also
    // carries the direction into the next call.
    int32_t dx_ = 0, dy_ = 0, score_ = 0, dir_ = 0, lastProgress_ = 0;
    int upSeed_ = 0;
};

// Every SwipeTest case runs once per host, with hostName naming each instance.
INSTANTIATE_TEST_SUITE_P(Hosts, SwipeTest, ::testing::Values(kRI528Host, kVO520Host), hostName);

// ------------------------------------------------------------------- chains

TEST_P(SwipeTest, ChainStoresTheFirstCaptureAndReportsABreak)
{
    g3_enroll_environment *chain = g3_enroll_init2();
    ASSERT_NE(chain, nullptr);
    Set first(cap(1));
    // The first capture returns 0 and is stored as a separate copy with the same count. The result
    // list is still empty.
    EXPECT_EQ(g3_enroll_chain(first.get(), chain, g_opt), 0);
    ASSERT_NE(chain->last, nullptr);
    EXPECT_NE(chain->last, first.get());
    EXPECT_EQ(chain->last->count, first->count);
    ASSERT_NE(chain->result, nullptr);
    EXPECT_EQ(chain->result->count, 0);
    // An unrelated capture does not link: 5, no set made.
    Set stranger(other(3));
    EXPECT_EQ(g3_enroll_chain(stranger.get(), chain, g_opt), 5);
    EXPECT_EQ(chain->result->count, 0);
    EXPECT_EQ(chain->chain_alignment, nullptr);
    // A neighbour of it links: the previous capture becomes a set.
    const g3sets::Master m = g3sets::makeMaster(1003, host_.frame);
    Set neighbour(cap(4, &m, 3, 1));
    // Once a capture links, the previous one is turned into the first set, and a chain alignment
    // is created.
    EXPECT_EQ(g3_enroll_chain(neighbour.get(), chain, g_opt), 0);
    EXPECT_EQ(chain->result->count, 1);
    EXPECT_NE(chain->chain_alignment, nullptr);
    EXPECT_EQ(chain->set_count, 1);
    g3_free_enroll_feature(chain->result);
    chain->result = nullptr;
    g3_free_enroll_environment(chain);
}

// The k-th allocation is failed for k = 1, 2, … until a run makes no failing allocation and
// returns 0. A -1000 with no chain must leave the template empty. Any partial or full chain is
// freed in both ways shown below.
TEST_P(SwipeTest, Chain2LeavesTheChainWhenMemoryRunsOut)
{
    Set prev(cap(1));
    Set next(cap(2, nullptr, 2, 1));
    bool sawFailure = false;
    for (uint64_t k = 1; k < 400; ++k) {
        List tmpl(g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS));
        ASSERT_NE(tmpl, nullptr);
        g3_match_detail *chain = nullptr;
        KSTestFailNthAlloc(k);
        const int32_t rc = g3_enroll_chain2(next.get(), prev.get(), tmpl.get(), &chain, g_opt);
        KSTestFailNthAlloc(0);
        if (rc == -1000) {
            sawFailure = true;
            if (chain == nullptr) {
                EXPECT_EQ(tmpl->count, 0) << k;
            }
        } else {
            ASSERT_EQ(rc, 0) << k;
            EXPECT_NE(chain, nullptr);
            EXPECT_EQ(tmpl->count, 1);
        }
        if (chain != nullptr) {
            g3_free_match_detail(chain);
            KSFree(chain);
        }
        if (rc == 0) {
            break;
        }
    }
    // At least one allocation of the call must have been made to fail. Otherwise the loop tested
    // nothing.
    EXPECT_TRUE(sawFailure);
    // A null previous capture, template and chain pointer still return 0.
    EXPECT_EQ(g3_enroll_chain2(next.get(), nullptr, nullptr, nullptr, g_opt), 0);
}

// --------------------------------------------------------- swipe-touch phases

TEST_P(SwipeTest, SwipeTouchKeepsCapturesThatMoved)
{
    // Mode 5's defaults: score limit 130, offset limit 2, 50 captures per phase, progress span
    // 100, and phases of up to 10 captures counted as short.
    openSwipe(5);
    EXPECT_EQ(params()->qm_score_limit, 130);
    EXPECT_EQ(params()->offset_limit, 2);
    EXPECT_EQ(params()->phase_capacity, 50);
    EXPECT_EQ(params()->progress_span, 100);
    EXPECT_EQ(params()->short_phase_limit, 10);
    const uint8_t *img = image_.data();
    // The first capture of a phase is kept, returning 3001, without a quick match, because there
    // is no previous capture to match against.
    EXPECT_EQ(swipe_touch_enroll(img, host_.width, host_.height, ctx_), 3001);
    EXPECT_EQ(qmCalls(), 0);
    struct Case {
        QmStep st;
        int32_t rc;
    };
    // 3001 keeps a capture and 3002 drops it. A score above 130 with both offsets within +-2
    // counts as not moved and is dropped. Moving 3 on either axis is kept, as is any score of 129
    // or less. The last case is dropped but still records its score 200 and dx -2.
    const Case cases[] = {{{131, 2, -2}, 3002},
                          {{131, 3, 0}, 3001},
                          {{131, 0, 3}, 3001},
                          {{129, 1, 1}, 3001},
                          {{200, -2, 2}, 3002}};
    for (const Case &c : cases) {
        qmScript().push_back(c.st);
        EXPECT_EQ(swipe_touch_enroll(img, host_.width, host_.height, ctx_), c.rc);
    }
    EXPECT_EQ(sp()->phase_count, 4);
    EXPECT_EQ(env()->image_count, 4);
    // Travel: (3,0) counts 0 and 3 >> 2; (0,3) 3 and 0; score 129 is a poor match: +5 each.
    EXPECT_EQ(sp()->travel_y, 0 + 3 + 5);
    EXPECT_EQ(sp()->travel_x, 0 + 0 + 5);
    EXPECT_EQ(sp()->offset_x, -2);
    EXPECT_EQ(sp()->qm_score, 200);
    int32_t out = 0;
    // Key 1261 reads the phase's kept count back, which is 4 here: the first capture and three
    // kept ones.
    EXPECT_EQ(get_enroll_context(ctx_, 1261, &out), 0);
    EXPECT_EQ(out, 4);
}

// The first capture and 49 moved ones fill the 50-capture phase. The 51st returns 3002 before any
// quick match is run.
TEST_P(SwipeTest, SwipeTouchPhaseIsFullAtItsCapacity)
{
    openSwipe(5);
    const uint8_t *img = image_.data();
    ASSERT_EQ(swipe_touch_enroll(img, host_.width, host_.height, ctx_), 3001);
    for (int i = 1; i < 50; ++i) {
        qmScript().push_back({10, 5, 5});
        ASSERT_EQ(swipe_touch_enroll(img, host_.width, host_.height, ctx_), 3001) << i;
    }
    const int calls = qmCalls();
    EXPECT_EQ(swipe_touch_enroll(img, host_.width, host_.height, ctx_), 3002);
    EXPECT_EQ(qmCalls(), calls);
    EXPECT_EQ(env()->image_count, 50);
}

TEST_P(SwipeTest, SwipeTouchMemoryFailuresKeepNothing)
{
    openSwipe(5);
    const uint8_t *img = image_.data();
    // The first capture: without its quick-match record it is not kept.
    KSTestFailNthAlloc(1);
    // Failing the first allocation of a phase's first capture gives -1009. No swipe state is
    // created and nothing is counted.
    EXPECT_EQ(swipe_touch_enroll(img, host_.width, host_.height, ctx_), -1009);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(env()->swipe_state, nullptr);
    EXPECT_EQ(env()->image_count, 0);
    EXPECT_EQ(sp()->phase_count, 0);
    ASSERT_EQ(swipe_touch_enroll(img, host_.width, host_.height, ctx_), 3001);
    // Any allocation of a later capture that fails leaves the phase as it was.
    for (uint64_t k = 1;; ++k) {
        qmScript().clear();
        qmScript().push_back({10, 5, 5});
        KSTestFailNthAlloc(k);
        const int32_t rc = swipe_touch_enroll(img, host_.width, host_.height, ctx_);
        KSTestFailNthAlloc(0);
        if (rc == 3001) {
            EXPECT_EQ(sp()->phase_count, 2);
            EXPECT_EQ(env()->image_count, 2);
            break;
        }
        // -1009, or the moving normalisation's own code for its buffers.
        ASSERT_TRUE(rc == -1009 || rc == -1000) << k << " " << rc;
        EXPECT_EQ(sp()->phase_count, 1);
        EXPECT_EQ(env()->image_count, 1);
        ASSERT_LT(k, 100u);
    }
}

// One phase: n kept captures whose quick matches each report a poor score
// (travel 5 per capture along both axes), then the finger-off.
int32_t phase(SwipeTest *t, g3_enroll_context *ctx, int n, const std::function<void()> &pushSets,
              const uint8_t *img, int32_t w, int32_t h)
{
    // The first capture of each phase needs no script step. Each later one reports score 10 with
    // offset (9, 9): a poor match, which adds 5 travel on each axis.
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            qmScript().push_back({10, 9, 9});
        }
        EXPECT_EQ(swipe_touch_enroll(img, w, h, ctx), 3001);
    }
    // The finger-off, a null image, extracts the kept captures, so their feature sets are queued
    // just before it.
    pushSets();
    (void)t;
    return swipe_touch_enroll(nullptr, w, h, ctx);
}

TEST_P(SwipeTest, SwipeTouchProgressByTravel)
{
    openSwipe(5);
    int seed = 0;
    // Each returned closure queues n unrelated captures with fresh seeds, so no phase repeats an
    // earlier one.
    auto sets = [&](int n) {
        return [this, n, &seed] {
            for (int i = 0; i < n; ++i) {
                push(other(static_cast<uint64_t>(500 + seed)));
                ++seed;
            }
        };
    };
    const int32_t w = host_.width, h = host_.height;
    // One kept capture adds 4 whatever the travel.
    sp()->travel_x = 500;
    EXPECT_EQ(phase(this, ctx_, 1, sets(1), image_.data(), w, h), 3003);
    EXPECT_EQ(sp()->progress, 4);
    EXPECT_EQ(sp()->base_progress, 4);
    EXPECT_EQ(sp()->travel_x, 0);
    EXPECT_EQ(env()->image_count, 0);
    EXPECT_EQ(env()->swipe_state, nullptr);
    // A short phase of 4 captures: travel 15 -> 3005, + 15 x 34 / 100 = 5.
    EXPECT_EQ(phase(this, ctx_, 4, sets(4), image_.data(), w, h), 3005);
    EXPECT_EQ(sp()->progress, 4 + 5);
    // Long phases travelling 100 or more: + 34 each, then 100 with result 2.
    sp()->base_progress = 0;
    EXPECT_EQ(phase(this, ctx_, 21, sets(21), image_.data(), w, h) / 1000, 3);
    EXPECT_EQ(sp()->progress, 34);
    // 25 captures travel 120, but the share stays 34, giving 68.
    EXPECT_EQ(phase(this, ctx_, 25, sets(25), image_.data(), w, h) / 1000, 3);
    EXPECT_EQ(sp()->progress, 68);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLING);
    // 68 + 34 = 102 is capped at 100. The finger-off then reports 2 and the API state becomes
    // enrolled.
    EXPECT_EQ(phase(this, ctx_, 21, sets(21), image_.data(), w, h), 2);
    EXPECT_EQ(sp()->progress, 100);
    EXPECT_EQ(sp()->total_count, 1 + 4 + 21 + 25 + 21);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLED);
    int32_t out = 0;
    // Key 1258 reads the progress back.
    EXPECT_EQ(get_enroll_context(ctx_, 1258, &out), 0);
    EXPECT_EQ(out, 100);
}

TEST(SwipeTouchProgress, FingerOffArithmetic)
{
    // The fields are in order: score limit, offset limit, phase capacity, progress span and
    // short-phase limit.
    const g3_swipe_param p{130, 2, 50, 100, 10};
    struct Case {
        int32_t base, count, travel, redundancy, code, progress, result;
    };
    // The share is travel x 34 / span, so 50 gives 17 and 100 gives 34. Phases of 2..10 captures
    // return 3005 and ignore redundancy. Longer phases scale the share by (100 - redundancy) / 100
    // and keep the code, so 34 x 50 / 100 gives 17. One capture adds a flat 4, and zero captures
    // add nothing.
    const Case cases[] = {
        {0, 1, 100, 0, 3003, 4, 3003},    // one capture: 4 whatever the travel
        {10, 1, 0, 90, 3004, 14, 3004},   //
        {0, 2, 50, 80, 3004, 17, 3005},   // short: no redundancy reduction
        {0, 10, 100, 0, 3003, 34, 3005},  //
        {0, 11, 100, 50, 3004, 17, 3004}, // long, redundancy 50: 17
        {0, 11, 100, 0, 3003, 34, 3003},  //
        {34, 20, 100, 0, 3003, 68, 3003}, //
        {68, 20, 100, 0, 3003, 100, 2},   // 102 becomes 100 with 2
        {0, 0, 0, 0, 3003, 0, 3003},      // nothing kept
    };
    for (const Case &c : cases) {
        int32_t code = c.code;
        EXPECT_EQ(swipe_phase_advance(&p, c.base, c.count, c.travel, c.redundancy, &code), c.progress)
            << c.base << " " << c.count;
        EXPECT_EQ(code, c.result);
    }
    // With a span of 0 the base comes back unchanged.
    const g3_swipe_param noSpan{130, 2, 50, 0, 10};
    int32_t code = 3003;
    EXPECT_EQ(swipe_phase_advance(&noSpan, 5, 20, 0, 0, &code), 5);
}

TEST_P(SwipeTest, SwipeTouchLaterPhaseMeasuresRedundancy)
{
    openSwipe(5);
    const int32_t w = host_.width, h = host_.height;
    int seed = 0;
    // The seed is reset on each call, so both phases queue the same twelve captures, seeds
    // 900..911.
    auto same = [&](int n) {
        seed = 0;
        return [this, n, &seed] {
            for (int i = 0; i < n; ++i) {
                push(cap(static_cast<uint64_t>(900 + seed), nullptr, (seed % 3), (seed % 2)));
                ++seed;
            }
        };
    };
    // Twelve captures travel 11 x 5 = 55, so a phase's share is 55 x 34 / 100 = 18.
    EXPECT_EQ(phase(this, ctx_, 12, same(12), image_.data(), w, h) / 1000, 3);
    ASSERT_NE(env()->result, nullptr);
    const int32_t before = sp()->progress;
    // The same finger again over a long phase: little is new.
    const int32_t rc = phase(this, ctx_, 12, same(12), image_.data(), w, h);
    // Whether the repeated phase reaches redundancy 20 depends on the real comparison. So the test
    // accepts either outcome and checks the progress matching each.
    EXPECT_TRUE(rc == 3003 || rc == 3004) << rc;
    if (rc == 3004) {
        EXPECT_GE(sp()->redundancy, 20);
        EXPECT_EQ(sp()->progress, before + (55 * 34 / 100) * (100 - sp()->redundancy) / 100);
    } else {
        EXPECT_LT(sp()->redundancy, 20);
    }
    // A later phase of bad captures only (ten features each): redundancy 0,
    // the template unchanged.
    const int32_t sets = env()->result->count;
    const int32_t base = sp()->progress;
    EXPECT_EQ(phase(
                  this, ctx_, 12,
                  [this] {
                      for (int i = 0; i < 12; ++i) {
                          // Sets of ten features each are expected to add nothing to the template,
                          // which keeps redundancy at 0. The progress gets the full, unreduced 18.
                          g3_features *bad = g3_alloc_features(10);
                          bad->count = 10;
                          push(bad);
                      }
                  },
                  image_.data(), w, h),
              3003);
    EXPECT_EQ(sp()->redundancy, 0);
    EXPECT_EQ(env()->result->count, sets);
    EXPECT_EQ(sp()->progress, base + 55 * 34 / 100);
}

// ------------------------------------------------------------- swipe frames

TEST_P(SwipeTest, EntryRefusesUnusableBlocksAndMaps)
{
    openSwipe(3);
    // With key 1234 at 2, every frame and the finger-up are refused with -3. The quick match and
    // the map block are never reached.
    ASSERT_EQ(set_enroll_context(ctx_, 1234, 2), 0);
    ASSERT_EQ(set_enroll_context(ctx_, 1235, 4), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frame({100, 3, 3}), -3);
    }
    EXPECT_EQ(up(), -3);
    // One valid byte is not enough while the direction is unknown, nor for
    // the direction whose byte is not valid.
    ASSERT_EQ(set_enroll_context(ctx_, 1234, 3), 0);
    dir_ = 0;
    EXPECT_EQ(frame({100, 3, 3}), -3);
    dir_ = 2;
    EXPECT_EQ(frame({100, 3, 3}), -3);
    dir_ = 9; // not a direction: counts as unknown
    EXPECT_EQ(frame({100, 3, 3}), -3);
    EXPECT_EQ(qmCalls(), 0);
    EXPECT_EQ(ctl()->map_block, nullptr);
    EXPECT_EQ(ctx_->remaining, 50);
    // Direction 1 with its byte valid is taken.
    dir_ = 1;
    EXPECT_EQ(frame({100, 3, 3}), 1);
    // An accepted direction is written back unchanged.
    EXPECT_EQ(dir_, 1);
    // A 0 x 0 (or 1 x 0) map is refused in both modes, nothing changed.
    for (int mode : {3, 4}) {
        enroll_uninit(ctx_);
        // Each mode is reopened with a valid direction, so only the map size can cause the
        // refusal.
        openSwipe(mode);
        dir_ = 1;
        EXPECT_EQ(frame({100, 3, 3}, nullptr, 0, 0), -3);
        EXPECT_EQ(frame({100, 3, 3}, nullptr, 1, 0), -3);
        EXPECT_EQ(ctl()->map_block, nullptr);
        EXPECT_EQ(env()->image_count, 0);
    }
    // Touch modes never reach the swipe code: maps and outputs untouched.
    EXPECT_EQ(set_enroll_context(ctx_, 1200, 0), 0);
    push(cap(1));
    // In touch mode 0 the queued capture is used as a touch enrolment. The swipe outputs keep
    // their -77 sentinel.
    EXPECT_EQ(frame({100, 3, 3}, nullptr, 0, 0), 1);
    EXPECT_EQ(dx_, -77);
    EXPECT_EQ(score_, -77);
}

TEST_P(SwipeTest, AFrameThatDidNotMoveIsNotSelected)
{
    openSwipe(4);
    int32_t p = -1;
    // The first frame of a swipe has no quick match, so its score is reported as -1.
    EXPECT_EQ(frame({0, 0, 0}, &p), 1); // the first frame of a swipe is kept at once
    EXPECT_EQ(score_, -1);
    EXPECT_EQ(ctl()->frame_count, 1);
    g_last_percentage = 37;
    // A zero offset is not selected. The frame is not counted, the last result stays 1, and the
    // progress reported is the last stored percentage, 37.
    EXPECT_EQ(frame({25, 0, 0}, &p), 6);
    EXPECT_EQ(p, 37);
    EXPECT_EQ(score_, 25);
    EXPECT_EQ(dx_, 0);
    EXPECT_EQ(ctl()->frame_count, 1);
    EXPECT_EQ(ctl()->last_result, 1);
    // Too little movement: 6 as well, but counted.
    EXPECT_EQ(frame({90, 2, -3}, &p), 6);
    EXPECT_EQ(ctl()->frame_count, 2);
    EXPECT_EQ(ctl()->last_result, 6);
    // Settings bytes 0..2: negate dy, negate dx, exchange.
    ASSERT_EQ(set_enroll_context(ctx_, 1239, 1), 0);
    ASSERT_EQ(set_enroll_context(ctx_, 1241, 1), 0);
    // With these two settings the reported offset (1, 9) first has dy negated, giving (1, -9), and
    // then the axes exchanged, giving (-9, 1).
    EXPECT_EQ(frame({90, 1, 9}, &p), 1);
    EXPECT_EQ(dx_, -9);
    EXPECT_EQ(dy_, 1);
}

TEST_P(SwipeTest, The201stPositionOfASwipeIsNotStored)
{
    openSwipe(4);
    // Tolerance 1, with a high mark limit and selection setting. Every frame moves 2, so all 200
    // positions are recorded whether or not the frame is selected.
    ASSERT_EQ(set_enroll_context(ctx_, 1245, 1), 0);   // position tolerance
    ASSERT_EQ(set_enroll_context(ctx_, 1249, 250), 0); // mark limit
    ASSERT_EQ(set_enroll_context(ctx_, 1236, 250), 0); // hardly any selection
    EXPECT_EQ(frame({0, 0, 0}), 1);
    for (int i = 1; i < 200; ++i) {
        const int32_t rc = frame({100, 2, 0});
        ASSERT_TRUE(rc == 1 || rc == 6) << i << " " << rc;
    }
    EXPECT_EQ(ctl()->position_count, 200);
    // Log level 3 lets the overflow message be captured. It is set back to 4 afterwards.
    g_log_level = 3;
    const std::string log = printed([&] { EXPECT_EQ(frame({100, 2, 0}), 6); });
    g_log_level = 4;
    EXPECT_NE(log.find("9938NFF==>over size"), std::string::npos);
    EXPECT_EQ(ctl()->position_count, 200);
    // Finger-up clears the history.
    EXPECT_EQ(up(), 5);
    EXPECT_EQ(ctl()->position_count, 0);
}

TEST_P(SwipeTest, SwipeResultsWhereTheSettingsSayThem)
{
    // Mode 4: selected (1), too little movement (6), finger-up (5).
    openSwipe(4);
    int32_t p = -1;
    // Two selected frames each consume one of the 80 remaining, giving 78. The finger-up neither
    // consumes more nor restores it, and it records 78 as the backup.
    EXPECT_EQ(frame({0, 0, 0}, &p), 1);
    EXPECT_EQ(frame({100, 2, 0}, &p), 6);
    EXPECT_EQ(frame({100, 4, 0}, &p), 1);
    EXPECT_EQ(ctx_->remaining, 78);
    EXPECT_EQ(up(&p), 5);
    EXPECT_LT(p, 100);
    EXPECT_EQ(ctx_->remaining, 78);
    EXPECT_EQ(ctl()->remaining_backup, 78);
    ASSERT_NE(env()->result, nullptr);
    EXPECT_EQ(env()->image_count, 0);

    // Redundant by position (7) with byte 12.
    ASSERT_EQ(set_enroll_context(ctx_, 1245, 3), 0);
    ASSERT_EQ(set_enroll_context(ctx_, 1249, 10), 0);
    EXPECT_EQ(frame({0, 0, 0}), 1);
    for (int i = 0; i < 4; ++i) {
        // Selected frames at x = 10, 20, 30 and 40 from the start, each moving 10. The jump back
        // of 40 returns near an already recorded position, so the frame is reported redundant. The
        // progress shown is the stored 11, and the last result stays 1.
        EXPECT_EQ(frame({100, 10, 0}), 1);
    }
    g_last_percentage = 11;
    EXPECT_EQ(frame({100, -40, 0}, &p), 7);
    EXPECT_EQ(p, 11);
    EXPECT_EQ(ctl()->mark_count, 1);
    EXPECT_EQ(ctl()->last_result, 1);
    EXPECT_EQ(up(), 5);

    // Too fast (-9) with byte 8, and its rollback (-8) with byte 9.
    ASSERT_EQ(set_enroll_context(ctx_, 1245, 0), 0);
    ASSERT_EQ(set_enroll_context(ctx_, 1237, 1), 0);
    ASSERT_EQ(set_enroll_context(ctx_, 1242, 1), 0);
    const int32_t remaining = ctx_->remaining;
    const int32_t progress = g_last_percentage;
    // The first frame of this swipe consumes one remaining. A score-10 match under the too-fast
    // rule returns -9, and the finger-up's rollback restores both the remaining count and the
    // progress.
    EXPECT_EQ(frame({0, 0, 0}), 1);
    EXPECT_EQ(ctx_->remaining, remaining - 1);
    EXPECT_EQ(frame({10, 0, 0}, &p), -9);
    EXPECT_EQ(up(&p), -8);
    EXPECT_EQ(ctx_->remaining, remaining);
    EXPECT_EQ(p, progress);
    EXPECT_EQ(env()->image_count, 0);
    // Without byte 9 the too-fast swipe is added and reported -9.
    ASSERT_EQ(set_enroll_context(ctx_, 1242, 0), 0);
    EXPECT_EQ(frame({0, 0, 0}), 1);
    EXPECT_EQ(frame({10, 0, 0}), -9);
    EXPECT_EQ(up(&p), -9);
    EXPECT_EQ(ctx_->remaining, remaining - 1);
}

TEST_P(SwipeTest, ARedundantLastFrameRollsTheSwipeBack)
{
    openSwipe(4);
    ASSERT_EQ(set_enroll_context(ctx_, 1238, 1), 0); // extract each selected frame at once
    ASSERT_EQ(set_enroll_context(ctx_, 1244, 3), 0); // chain, three frames checked
    ASSERT_EQ(set_enroll_context(ctx_, 1250, 0), 0); // any overlap is redundant
    // A first swipe builds the chain template.
    for (int i = 0; i < 3; ++i) {
        push(cap(static_cast<uint64_t>(80 + i), nullptr, 2 * i, 0));
    }
    EXPECT_EQ(frame({0, 0, 0}), 1);
    EXPECT_EQ(frame({100, 6, 0}), 1);
    EXPECT_EQ(frame({100, 6, 0}), 1);
    EXPECT_EQ(env()->spare_count, 3);
    EXPECT_EQ(up(), 5);
    ASSERT_NE(env()->reference_template, nullptr);
    ASSERT_GT(env()->reference_template->count, 0);
    // The same finger again: redundant with the chain template (-8).
    const int32_t remaining = ctx_->remaining;
    push(cap(90));
    int32_t p = -1;
    // The first frame of the second swipe matches the reference, is reported -8, and consumes
    // nothing.
    EXPECT_EQ(frame({0, 0, 0}, &p), -8);
    EXPECT_EQ(ctx_->remaining, remaining);
    EXPECT_EQ(ctl()->last_result, -8);
    // Byte 10 rolls the swipe back.
    ASSERT_EQ(set_enroll_context(ctx_, 1243, 1), 0);
    EXPECT_EQ(up(&p), -8);
    EXPECT_EQ(ctx_->remaining, remaining);
    // Four extractions: the three frames of the first swipe and the single frame of the second.
    // The rolled-back finger-up extracts nothing more.
    EXPECT_EQ(extractCalls(), 4);
}

TEST_P(SwipeTest, ProgressReachesAHundredOnlyWithCompletion)
{
    openSwipe(4);
    // Key 1215 is set to 6 here. Each swipe selects two frames, and the third finger-up completes
    // with 2, the only one reporting 100.
    ASSERT_EQ(set_enroll_context(ctx_, 1215, 6), 0);
    int32_t p = -1;
    int32_t rc = 0;
    std::vector<std::pair<int32_t, int32_t>> ups;
    for (int swipe = 0; swipe < 4 && rc != 2; ++swipe) {
        EXPECT_EQ(frame({0, 0, 0}, &p), 1);
        EXPECT_EQ(frame({100, 8, 2}, &p), 1);
        rc = up(&p);
        ups.emplace_back(rc, p);
    }
    ASSERT_EQ(rc, 2);
    ASSERT_EQ(ups.size(), 3u);
    for (size_t i = 0; i + 1 < ups.size(); ++i) {
        EXPECT_EQ(ups[i].first, 5);
        EXPECT_LT(ups[i].second, 100);
    }
    EXPECT_EQ(ups.back().second, 100);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLED);
    int32_t len = 0;
    EXPECT_NE(get_enroll_template(ctx_, &len), nullptr);
    EXPECT_GT(len, 0);
}

TEST_P(SwipeTest, FiveBlocksOnA57WideMapStayInsideIt)
{
    openSwipe(3);
    // Both block settings are 5, so the five swipes use five blocks. On the 57-column map each
    // block is 12 wide and the last starts at 48, the same numbers the area test checks directly.
    ASSERT_EQ(set_enroll_context(ctx_, 1234, 5), 0);
    ASSERT_EQ(set_enroll_context(ctx_, 1235, 5), 0);
    ASSERT_EQ(set_enroll_context(ctx_, 1237, 0), 0);
    int32_t p = -1;
    for (int swipe = 0; swipe < 5; ++swipe) {
        g_finger_on_state = 1;
        dir_ = 1;
        EXPECT_EQ(frame({0, 0, 0}, &p), 1);
        for (int i = 0; i < 3; ++i) {
            const int32_t rc = frame({100, 9, 1}, &p);
            EXPECT_TRUE(rc == 1 || rc == 6) << rc;
            EXPECT_LE(p, 100);
        }
        EXPECT_EQ(up(&p), 5);
    }
    EXPECT_EQ(ctl()->draw_size, 12);
    EXPECT_EQ(ctl()->block_offsets[4], 48);
    EXPECT_EQ(ctl()->block_index, 4);
    const auto *m = static_cast<const g3_enroll_map_parm *>(ctl()->map_block);
    const std::vector<uint8_t> cells(m->map, m->map + 57 * 46);
    EXPECT_GT(cellsSet(cells), 0);
    EXPECT_LE(cellsSet(cells), 57 * 46);
}

TEST_P(SwipeTest, ImagesStayWithinTheEnvironmentsCapacity)
{
    // The environment's capacity comes from g_init_max_enroll while remaining stays 80. Frames
    // 1..29 fill it to 30, later ones return 6, and the remaining count drops to 80 - 30 = 50.
    g_init_max_enroll = 30;
    openSwipe(4);
    EXPECT_EQ(ctx_->remaining, 80);
    EXPECT_EQ(env()->capacity, 30);
    EXPECT_EQ(frame({0, 0, 0}), 1);
    for (int i = 1; i < 40; ++i) {
        const int32_t rc = frame({100, 6, 0});
        EXPECT_EQ(rc, i < 30 ? 1 : 6) << i;
        EXPECT_LE(env()->image_count, 30);
    }
    EXPECT_EQ(env()->image_count, 30);
    EXPECT_EQ(ctx_->remaining, 50);
    EXPECT_EQ(up(), 5);
    EXPECT_EQ(env()->image_count, 0);
}

TEST_P(SwipeTest, MemoryFailuresOfAFrameChangeNothing)
{
    openSwipe(4);
    EXPECT_EQ(frame({0, 0, 0}), 1);
    const int32_t remaining = ctx_->remaining;
    // Failing the first, second or third allocation of a later frame returns -1000 and leaves the
    // remaining count as it was.
    for (uint64_t k = 1; k <= 3; ++k) {
        KSTestFailNthAlloc(k);
        const int32_t rc = frame({100, 6, 0});
        KSTestFailNthAlloc(0);
        EXPECT_EQ(rc, -1000) << k;
        EXPECT_EQ(ctx_->remaining, remaining);
    }
    // The coverage map block.
    enroll_uninit(ctx_);
    openSwipe(4);
    // On a fresh enrolment the first allocation is the coverage map block. Its failure returns -4
    // and consumes nothing.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(frame({0, 0, 0}), -4);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(ctl()->map_block, nullptr);
    EXPECT_EQ(ctx_->remaining, 80);
}

// Frames cut from a synthetic master, sliding down by 3 rows, registered by
// the real quick matcher and extracted by the real pipeline at finger-up.
TEST_P(SwipeTest, SyntheticSwipesThroughTheRealMatcher)
{
    // The real matcher and the extraction saved by the base fixture replace the scripted ones for
    // this test.
    g3_swipe_qm_match = qm_match;
    g3_session_extract = saved_;
    const synth::Master master = synth::make_master(4242);
    const synth::Image print = synth::master_image(master);
    const int32_t w = host_.width, h = host_.height;
    openSwipe(4);
    ASSERT_EQ(set_enroll_context(ctx_, 1215, 12), 0);
    // Every code the entry may return on a real swipe: selected, not selected, redundant, the two
    // rejections, finger-up, complete, and -1004.
    const std::set<int32_t> codes = {1, 6, 7, -8, -9, 5, 2, -1004};
    int32_t rc = 0;
    int32_t p = 0;
    std::vector<uint8_t> frameBytes(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int swipe = 0; swipe < 4 && rc != 2; ++swipe) {
        // Each swipe starts 20 columns further right. It slides down 3 rows per frame and keeps a
        // 40-row margin at the bottom of the print.
        const int x0 = 60 + 20 * swipe;
        for (int y0 = 40; y0 + h < print.h - 40; y0 += 3) {
            for (int r = 0; r < h; ++r) {
                // Copies one frame row of w bytes out of the master image.
                std::copy_n(&print.px[static_cast<size_t>(y0 + r) * static_cast<size_t>(print.w) + x0], w,
                            &frameBytes[static_cast<size_t>(r) * static_cast<size_t>(w)]);
            }
            int32_t engine = 0;
            rc = g3api_enroll_ex(frameBytes.data(), w, h, ctx_, &p, 57, 46, &dx_, &dy_, &score_, &dir_,
                                 &engine);
            ASSERT_EQ(codes.count(rc), 1u) << rc;
            EXPECT_TRUE(p >= 0 && p <= 100);
        }
        rc = swipeCall(nullptr, &p, 57, 46);
        ASSERT_EQ(codes.count(rc), 1u) << rc;
    }
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(p, 100);
}

// ----------------------------------------------------------- duplicate check

TEST_P(SwipeTest, DuplicateCheckOfTwoPackedTemplates)
{
    // Two templates of master A from different seeds, and one of master B.
    Bytes a1 = enrolTemplate(masterA_, 10);
    Bytes a2 = enrolTemplate(masterA_, 40);
    Bytes b1 = enrolTemplate(masterB_, 70);
    ASSERT_FALSE(a1.empty());
    ASSERT_FALSE(b1.empty());
    const int32_t threshold = g_opt->match_threshold;
    auto check = [&](const Bytes &x, const Bytes &y) {
        return algo_enroll_duplicate_check(x.data(), y.data(), static_cast<int32_t>(x.size()),
                                           static_cast<int32_t>(y.size()), &threshold);
    };
    // Templates of the same master give 101 in either order, and different masters give 104.
    EXPECT_EQ(check(a1, a2), 101);
    EXPECT_EQ(check(a2, a1), 101);
    EXPECT_EQ(check(a1, b1), 104);
    EXPECT_EQ(enroll_duplicate_check(a1.data(), a2.data(), static_cast<int32_t>(a1.size()),
                                     static_cast<int32_t>(a2.size()), &threshold),
              101);
    // A truncated template gives the reader's code, as opening it does.
    Bytes cut(a2.begin(), a2.begin() + static_cast<long>(a2.size() / 2));
    g3_enroll_feature *list = nullptr;
    // The reader's own code for the cut template is found by unpacking it directly. Both argument
    // orders of the check must return that same code.
    const int32_t readerRc =
        g3_unpack_enroll_template(&list, cut.data(), static_cast<int32_t>(cut.size()), nullptr);
    g3_free_enroll_feature(list);
    ASSERT_NE(readerRc, 0);
    EXPECT_EQ(check(a1, cut), readerRc);
    EXPECT_EQ(check(cut, a1), readerRc);
    // Above 286720 bytes nothing is read: the pointer leads to unreadable memory.
    const long page = sysconf(_SC_PAGESIZE);
    // A page with no access rights, so any read through the pointer would fault. The -1007 returns
    // show that the length is rejected before the buffer is touched.
    void *none = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    const auto *bad = static_cast<const uint8_t *>(none);
    EXPECT_EQ(
        g3api_algo_enroll_duplicate_check(bad, a1.data(), 286721, static_cast<int32_t>(a1.size()), nullptr),
        -1007);
    EXPECT_EQ(
        g3api_algo_enroll_duplicate_check(a1.data(), bad, static_cast<int32_t>(a1.size()), 286721, nullptr),
        -1007);
    // A null template with a small length is refused with the same -1007.
    EXPECT_EQ(g3api_algo_enroll_duplicate_check(nullptr, a1.data(), 10, 10, nullptr), -1007);
    munmap(none, static_cast<size_t>(page));
}

} // namespace
