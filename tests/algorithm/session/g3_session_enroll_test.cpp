// Touch enrolment session under the scripted extractor: the API state
// machine, the host's capture sequence, the settings' limits, failures that
// must count nothing, the template hand-over and the area progress of mode 2.
#include "SessionFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace
{

using namespace sessiontest;

// Runs every test in the suite once for each of the two scripted hosts, named by hostName. Each
// capture call takes the next feature set pushed onto the fixture's script instead of extracting
// from the image, and a pushed null acts as a failed extraction. One table-driven test rebuilds
// each of five API states and checks every operation's result and the state it leaves. The other
// tests open a session with openEnrolment, push captures, and check results, progress, the
// remaining count, the settings and the template hand-over. The area-mode test recomputes the
// expected progress from the environment's largest set.
INSTANTIATE_TEST_SUITE_P(Hosts, SessionTest, ::testing::Values(kRI528Host, kVO520Host), hostName);

// ------------------------------------------------------------ state machine

enum class Op {
    EnrollInit,
    SetContext,
    Enroll,
    EnrollEx,
    Practice,
    GetTemplate,
    EnrollUninit,
    VerifyInit,
    Verify,
    VerifyUninit
};
// The enumerators index kStateValue and the columns of each Row, in this order.
enum State { U, I, ING, ED, V };
// Must follow the State order, because row.next[s] picks its entry by position.
constexpr int32_t kStateValue[] = {G3_STATE_UNINITIALISED, G3_STATE_IDLE, G3_STATE_ENROLLING,
                                   G3_STATE_ENROLLED, G3_STATE_VERIFYING};
// Results of pointer-valued operations: 1 for a pointer, 0 for null.
struct Row {
    // result[s] is the expected return when the operation runs in state s, and next[s] is the
    // state it must leave; EnrollInit from I, for example, gives a pointer (1) and moves to ING.
    Op op;
    int32_t result[5];
    State next[5];
};
// Every -1022 entry pairs with an unchanged next state. Only EnrollInit, EnrollUninit, VerifyInit
// and VerifyUninit ever move the state.
const Row kStateTable[] = {
    {Op::EnrollInit, {0, 1, 0, 0, 0}, {U, ING, ING, ED, V}},
    {Op::SetContext, {-1022, -1022, 0, -1022, -1022}, {U, I, ING, ED, V}},
    {Op::Enroll, {-1022, -1022, 1, -1022, -1022}, {U, I, ING, ED, V}},
    {Op::EnrollEx, {-1022, -1022, 1, -1022, -1022}, {U, I, ING, ED, V}},
    {Op::Practice, {-1022, -1022, -1022, 0, -1022}, {U, I, ING, ED, V}},
    {Op::GetTemplate, {0, 0, 0, 1, 0}, {U, I, ING, ED, V}},
    {Op::EnrollUninit, {-1022, -1022, 0, 0, -1022}, {U, I, I, I, V}},
    {Op::VerifyInit, {-1022, 0, -1022, -1022, -1022}, {U, V, ING, ED, V}},
    {Op::Verify, {-1022, -1022, -1022, -1022, 104}, {U, I, ING, ED, V}},
    {Op::VerifyUninit, {-1022, -1022, -1022, -1022, 0}, {U, I, ING, ED, I}},
};

// For every row and every state, the case starts from nothing, builds that state, runs the single
// operation and compares the return and the global state with the table.
TEST_P(SessionTest, EveryOperationInEveryState)
{
    // A context that looks live, for the states without a real one: the
    // state test comes before any use of it.
    g3_enroll_context fake{};
    fake.magic[0] = 'R';
    fake.magic[1] = 'D';
    for (const Row &row : kStateTable) {
        for (int s = U; s <= V; ++s) {
            SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(row.op) << " state " << s);
            // The previous case's sessions, script and state are cleared so that no case depends
            // on the one before it.
            closeSessions();
            clearScript();
            reset();
            if (s != U) {
                ASSERT_EQ(init(host_.type), 0);
            }
            g3_enroll_context *ctx = &fake;
            if (s == ING || s == ED) {
                // ING asks for 6 captures so that one more Enroll still returns 1 and stays
                // enrolling. ED asks for 1 so that the single enrollOne completes with 2.
                ctx = openEnrolment(s == ING ? 6 : 1);
                if (s == ED) {
                    push(cap(1));
                    ASSERT_EQ(enrollOne(), 2);
                }
            }
            if (s == V) {
                ASSERT_EQ(openVerify({}), 0);
            }
            // This is the capture that Enroll, EnrollEx or Practice consumes. Every other
            // operation leaves it in the script, and the next case clears it.
            push(cap(2));
            int32_t progress = 0;
            int32_t engine = 0;
            int32_t len = 0;
            int32_t dx = 0;
            int32_t dy = 0;
            int32_t score = 0;
            int32_t dir = 0;
            // Null template arrays with a count of zero; the table expects VerifyInit to accept
            // them from I.
            _verify_init_ vi{nullptr, nullptr, 0};
            Bytes probe(16, 0);
            Bytes out(16, 0);
            _verify_info_ v = hostInfo(probe, out);
            // The probe is cleared, and verify in state V is still expected to give 104.
            v.probe = nullptr;
            int32_t rc = 0;
            switch (row.op) {
            case Op::EnrollInit: {
                g3_enroll_context *c = enroll_init();
                // Pointer results are folded to 1 or 0 to compare with the table.
                rc = c != nullptr ? 1 : 0;
                if (c != nullptr) {
                    // Kept in ctx_ like a session that openEnrolment opens, so the next case's
                    // closeSessions sees it.
                    ctx_ = c;
                }
                break;
            }
            case Op::SetContext:
                rc = set_enroll_context(ctx, 1229, 1);
                break;
            case Op::Enroll:
                rc = enroll(image_.data(), host_.width, host_.height, ctx, &progress, &engine);
                break;
            case Op::EnrollEx:
                rc = enroll_ex(image_.data(), host_.width, host_.height, ctx, &progress, 0, 0, &dx, &dy,
                               &score, &dir, &engine);
                break;
            case Op::Practice:
                rc = enroll_practice(image_.data(), host_.width, host_.height, ctx, 0, &engine);
                break;
            case Op::GetTemplate:
                rc = get_enroll_template(ctx, &len) != nullptr ? 1 : 0;
                break;
            case Op::EnrollUninit:
                rc = enroll_uninit(ctx);
                if (rc == 0) {
                    // ctx_ must stop naming a session that has already been closed.
                    ctx_ = nullptr;
                }
                break;
            case Op::VerifyInit:
                rc = verify_init(&vi);
                break;
            case Op::Verify:
                rc = verify(&v);
                break;
            case Op::VerifyUninit:
                rc = verify_uninit();
                break;
            }
            EXPECT_EQ(rc, row.result[s]);
            EXPECT_EQ(g_g3_algo_api_state, kStateValue[row.next[s]]);
        }
    }
}

// Null pointer arguments give -1007 and a context with a changed magic gives -1010, both before
// any extraction.
TEST_P(SessionTest, NullAndDeadContextsAreRefusedFirst)
{
    openEnrolment(6);
    int32_t out = 0;
    int32_t progress = 0;
    int32_t engine = 0;
    EXPECT_EQ(set_enroll_context(nullptr, 1215, 3), -1007);
    EXPECT_EQ(get_enroll_context(nullptr, 1215, &out), -1007);
    EXPECT_EQ(get_enroll_context(ctx_, 1215, nullptr), -1007);
    EXPECT_EQ(enroll(nullptr, 1, 1, ctx_, &progress, &engine), -1007);
    EXPECT_EQ(
        enroll_ex(image_.data(), 1, 1, nullptr, &progress, 0, 0, nullptr, nullptr, nullptr, nullptr, &engine),
        -1007);
    EXPECT_EQ(
        enroll_ex(image_.data(), 1, 1, ctx_, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, &engine),
        -1007);
    // A copy of the live context with its first magic byte changed. Refusing enroll_uninit on it
    // leaves the real ctx_ open.
    g3_enroll_context dead = *ctx_;
    dead.magic[0] = 'X';
    EXPECT_EQ(set_enroll_context(&dead, 1215, 3), -1010);
    EXPECT_EQ(get_enroll_context(&dead, 1215, &out), -1010);
    EXPECT_EQ(enroll(image_.data(), host_.width, host_.height, &dead, &progress, &engine), -1010);
    EXPECT_EQ(enroll_uninit(&dead), -1010);
    // Even the enroll call with a real image was refused before reaching the extractor.
    EXPECT_EQ(extractCalls(), 0);
}

// ---------------------------------------------------------- host sequence

TEST_P(SessionTest, HostSequenceCountsARedundantCaptureAndCompletes)
{
    openEnrolment(6);
    // The second capture repeats the first: redundant, still counted.
    g3_features *first = cap(1);
    push(first);
    // The clone gives the second capture exactly the same features as the first.
    push(g3_clone_features(first));
    for (uint64_t i = 0; i < 4; ++i) {
        push(other(10 + i));
    }
    // The repeat answers 4 and the sixth capture 2. Progress is taken*100/6 truncated, so 1 gives
    // 16, 2 gives 33 and 4 gives 66.
    const int32_t wantResult[] = {1, 4, 1, 1, 1, 2};
    const int32_t wantProgress[] = {16, 33, 50, 66, 83, 100};
    for (int i = 0; i < 6; ++i) {
        int32_t progress = -1;
        int32_t engine = -5;
        // Sentinels show that enroll_ex writes none of these outputs in touch enrolment.
        int32_t dx = 111, dy = 222, score = 333, dir = 444;
        const int32_t rc = enroll_ex(image_.data(), host_.width, host_.height, ctx_, &progress, 0, 0, &dx,
                                     &dy, &score, &dir, &engine);
        EXPECT_EQ(rc, wantResult[i]) << i;
        EXPECT_EQ(progress, wantProgress[i]) << i;
        EXPECT_EQ(dx, 111);
        EXPECT_EQ(dy, 222);
        EXPECT_EQ(score, 333);
        EXPECT_EQ(dir, 444);
        int32_t taken = 0;
        // Setting 1256 reads the captures taken so far, and that count includes the redundant one.
        EXPECT_EQ(get_enroll_context(ctx_, 1256, &taken), 0);
        EXPECT_EQ(taken, i + 1);
    }
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLED);
    push(cap(3));
    // Once enrolled, another capture is refused as in the state table.
    EXPECT_EQ(enrollOne(), -1022);

    int32_t len = 0;
    uint8_t *t = get_enroll_template(ctx_, &len);
    ASSERT_NE(t, nullptr);
    ASSERT_GT(len, 0);
    int32_t again = -77;
    // A second call returns the same buffer and leaves the length untouched at -77.
    EXPECT_EQ(get_enroll_template(ctx_, &again), t);
    EXPECT_EQ(again, -77);
    List list = unpackTemplate(Bytes(t, t + len));
    ASSERT_TRUE(list);
    EXPECT_GE(list->count, 1);
    EXPECT_EQ(enroll_uninit(ctx_), 0);
    ctx_ = nullptr;
    // The next enrolment starts without a template.
    openEnrolment(6);
    // The new session must not hand back the previous session's template.
    EXPECT_EQ(get_enroll_template(ctx_, &len), nullptr);
}

TEST_P(SessionTest, TouchEntryMatchesTheCaptureCall)
{
    // The same captures through both entries give the same results and outputs.
    std::vector<std::vector<int32_t>> seen(2);
    for (int road = 0; road < 2; ++road) {
        clearScript();
        openEnrolment(4);
        push(cap(1));
        push(cap(1));
        push(other(5));
        push(nullptr); // extraction failure
        push(other(6));
        push(other(7));
        for (int i = 0; i < 6; ++i) {
            int32_t progress = -1;
            int32_t engine = -5;
            int32_t dx = 7, dy = 8, score = 9, dir = 1;
            // Road 0 uses the touch entry and road 1 the capture entry, both with the same script.
            const int32_t rc =
                road == 0 ? g3api_enroll(image_.data(), host_.width, host_.height, ctx_, &progress, &engine)
                          : g3api_enroll_ex(image_.data(), host_.width, host_.height, ctx_, &progress, 0, 0,
                                            &dx, &dy, &score, &dir, &engine);
            // Each capture adds an {rc, progress, engine} triple. Index 9 is the rc of the fourth
            // capture (3 × 3), which is the pushed null.
            seen[static_cast<size_t>(road)].insert(seen[static_cast<size_t>(road)].end(),
                                                   {rc, progress, engine});
            // 7+8+9+1 is 25: road 0 never passes these outputs, and road 1 must leave them as they
            // were.
            EXPECT_EQ(dx + dy + score + dir, 25);
        }
        EXPECT_EQ(enroll_uninit(ctx_), 0);
        ctx_ = nullptr;
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0][9], -1019);
}


// ---------------------------------------------------------------- settings

struct SettingCase {
    int32_t id;
    int32_t value;
    int32_t result;
};

TEST_P(SessionTest, CountSettingsTakeOneToTheLargestCount)
{
    // Ids 1215, 1213 and 1212 all set the count that 1215 reads back, and only values from 1 to 80
    // are taken. 0, -3, -1 and 81 are refused, and so is the unknown id 1999.
    const SettingCase cases[] = {
        {1215, 81, -1889}, {1215, 0, -1889}, {1215, -3, -1889}, {1212, 0, -1889}, {1213, -1, -1889},
        {1212, 81, -1889}, {1215, 80, 0},    {1213, 1, 0},      {1212, 12, 0},    {1999, 1, -1889},
    };
    openEnrolment(6);
    for (const SettingCase &c : cases) {
        int32_t before = 0;
        ASSERT_EQ(get_enroll_context(ctx_, 1215, &before), 0);
        EXPECT_EQ(set_enroll_context(ctx_, c.id, c.value), c.result) << c.id << " " << c.value;
        int32_t after = 0;
        ASSERT_EQ(get_enroll_context(ctx_, 1215, &after), 0);
        // An accepted set changes the count read through 1215; for example, 1212 with 12 reads
        // back 12. A refused set leaves the count as it was.
        EXPECT_EQ(after, c.result == 0 && c.id != 1999 ? c.value : before);
        // Every accepted count also resets remaining to that count.
        EXPECT_EQ(ctx_->remaining, after);
    }
    // 1251 keeps remaining within 0..enroll_count.
    ASSERT_EQ(set_enroll_context(ctx_, 1215, 6), 0);
    // From 6, a value of -10 ends at 0 and 100 ends at 6; -6 then leaves no capture.
    EXPECT_EQ(set_enroll_context(ctx_, 1251, -10), 0);
    EXPECT_EQ(ctx_->remaining, 0);
    EXPECT_EQ(set_enroll_context(ctx_, 1251, 100), 0);
    EXPECT_EQ(ctx_->remaining, 6);
    // With no capture left the next one is refused and nothing is extracted.
    EXPECT_EQ(set_enroll_context(ctx_, 1251, -6), 0);
    push(cap(1));
    // With remaining at 0 the capture is refused with -3, before any extraction.
    EXPECT_EQ(enrollOne(), -3);
    EXPECT_EQ(extractCalls(), 0);
}

TEST_P(SessionTest, SeparateCapturesMustFitTheEnvironment)
{
    openEnrolment(6);
    // 1214 only takes values below this capacity of 80.
    ASSERT_EQ(ctx_->environment->capacity, 80);
    int32_t before = 0;
    ASSERT_EQ(get_enroll_context(ctx_, 1214, &before), 0);
    // 80 and 500 are refused and leave the setting as it was, while 79 is taken.
    EXPECT_EQ(set_enroll_context(ctx_, 1214, 80), -1889);
    EXPECT_EQ(set_enroll_context(ctx_, 1214, 500), -1889);
    int32_t now = 0;
    ASSERT_EQ(get_enroll_context(ctx_, 1214, &now), 0);
    EXPECT_EQ(now, before);
    EXPECT_EQ(set_enroll_context(ctx_, 1214, 79), 0);
    ASSERT_EQ(get_enroll_context(ctx_, 1214, &now), 0);
    EXPECT_EQ(now, 79);
    // Refused outright in the area mode.
    ASSERT_EQ(set_enroll_context(ctx_, 1200, 2), 0);
    EXPECT_EQ(set_enroll_context(ctx_, 1214, 3), -1889);
}

TEST_P(SessionTest, SwipeSettingBytesAndTheirChecks)
{
    openEnrolment(6);
    // Each setting writes a swipe byte or parameter. 1234 is refused with 3, 1235 with 1, 1238
    // with 2 and 1242 with 5, while the rest are taken.
    const SettingCase touch[] = {{1234, 0, 0},     {1234, 3, -1889}, {1235, 1, -1889}, {1238, 1, 0},
                                 {1238, 2, -1889}, {1242, 0, 0},     {1242, 5, -1889}, {1236, 9, 0},
                                 {1250, 40, 0},    {1262, -5, 0},    {1265, 77, 0}};
    for (const SettingCase &c : touch) {
        EXPECT_EQ(set_enroll_context(ctx_, c.id, c.value), c.result) << c.id;
    }
    // The byte keeps the value even when the setting is refused.
    EXPECT_EQ(ctx_->swipe_settings[5], 3);
    EXPECT_EQ(ctx_->swipe_settings[6], 1);
    EXPECT_EQ(ctx_->swipe_settings[3], 2);
    EXPECT_EQ(ctx_->swipe_settings[7], 9);
    EXPECT_EQ(ctx_->swipe_settings[17], 40);
    // 1250 sets both byte 17 and redundant_mark.
    EXPECT_EQ(ctx_->redundant_mark, 40);
    EXPECT_EQ(ctx_->swipe_params[3], -5);
    EXPECT_EQ(ctx_->swipe_params[1], 77);
    ASSERT_EQ(set_enroll_context(ctx_, 1200, 3), 0);
    // Mode 3 sets the count to 50 and byte 8 to 5.
    EXPECT_EQ(g_opt->enroll_count, 50);
    EXPECT_EQ(ctx_->swipe_settings[8], 5);
    // Mode 3 takes 5 for 1234, which mode 0 refused as 3, but it still refuses -1.
    EXPECT_EQ(set_enroll_context(ctx_, 1234, 5), 0);
    EXPECT_EQ(set_enroll_context(ctx_, 1234, -1), -1889);
}

// ---------------------------------------------------------------- failures

TEST_P(SessionTest, FailedCapturesCountNothing)
{
    openEnrolment(6);
    push(cap(1));
    ASSERT_EQ(enrollOne(), 1);
    // Ten features: a bad image.
    g3_features *ten = cap(2);
    // Only the count changes, so the capture keeps its features but is too small.
    ten->count = 10;
    push(ten);
    int32_t progress = -1;
    EXPECT_EQ(enrollOne(&progress), -1);
    EXPECT_EQ(progress, 0); // g_last_percentage, which mode 0 does not keep
    // Only the first capture is counted out of 6.
    EXPECT_EQ(ctx_->remaining, 5);
    // Extraction failure.
    push(nullptr);
    EXPECT_EQ(enrollOne(), -1019);
    EXPECT_EQ(ctx_->remaining, 5);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLING);
    push(other(3));
    EXPECT_EQ(enrollOne(&progress), 1);
    // 2 of 6 captures is 200/6 = 33, so neither failure was counted.
    EXPECT_EQ(progress, 33);
}

TEST_P(SessionTest, AppendedCapturesAnswerOneWhateverTheEngineSays)
{
    openEnrolment(6);
    int32_t engine = 0;
    push(cap(1));
    // Repeats answer 1 as well. A small capture answers -1, a failed extraction -1019 and a null
    // image -1007.
    EXPECT_EQ(g3api_enroll_append_img(image_.data(), host_.width, host_.height, &engine, ctx_), 1);
    push(cap(1));
    EXPECT_EQ(g3api_enroll_append_img(image_.data(), host_.width, host_.height, &engine, ctx_), 1);
    g3_features *ten = cap(2);
    ten->count = 10;
    push(ten);
    EXPECT_EQ(g3api_enroll_append_img(image_.data(), host_.width, host_.height, &engine, ctx_), -1);
    push(nullptr);
    EXPECT_EQ(g3api_enroll_append_img(image_.data(), host_.width, host_.height, &engine, ctx_), -1019);
    EXPECT_EQ(g3api_enroll_append_img(nullptr, host_.width, host_.height, &engine, ctx_), -1007);
    // Appending counts no capture.
    EXPECT_EQ(ctx_->remaining, 6);
}

// An engine error is the capture's result; remaining, progress and state stay,
// and the next capture goes on from there.
TEST_P(SessionTest, EngineErrorIsReturnedAndCountsNothing)
{
    openEnrolment(6);
    push(cap(1));
    ASSERT_EQ(enrollOne(), 1);
    int32_t rc = 0;
    // The k-th allocation is failed for k = 2, 3 and so on, until a failure lands on an allocation
    // that makes the capture fail. If none fails before 40, the assertion on rc stops the test.
    for (uint64_t k = 2; k < 40; ++k) {
        push(other(20 + k));
        int32_t progress = -99;
        KSTestFailNthAlloc(k); // the image copy is the first allocation
        rc = enrollOne(&progress);
        KSTestFailNthAlloc(0);
        if (rc < 0) {
            // A failed capture leaves the progress output unwritten.
            EXPECT_EQ(progress, -99);
            break;
        }
        // The failure hit nothing that matters: undo the counted capture.
        ASSERT_GE(rc, 1);
        // Each pass therefore starts from the same remaining count of 5.
        ctx_->remaining += 1;
    }
    // -1000 is the result of the allocation failure.
    ASSERT_EQ(rc, -1000);
    EXPECT_EQ(ctx_->remaining, 5);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLING);
    push(other(99));
    int32_t progress = 0;
    EXPECT_EQ(enrollOne(&progress), 1);
    // 33 is 2 of 6, so the failed capture counted nothing.
    EXPECT_EQ(progress, 33);
}

TEST_P(SessionTest, OutOfMemoryAtOpenLeavesIdle)
{
    // Failing any of the first six allocations makes enroll_init return null and leaves the state
    // idle.
    for (uint64_t k = 1; k <= 6; ++k) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(enroll_init(), nullptr) << k;
        KSTestFailNthAlloc(0);
        EXPECT_EQ(g_g3_algo_api_state, G3_STATE_IDLE);
    }
}

TEST_P(SessionTest, DuplicateFingerAgainstTheDatabase)
{
    Bytes t = enrolTemplateA();
    // The database as the auxiliary API loads it for an enrolment.
    g_g3_enroll_db.templates[0] = unpackTemplate(t).release();
    ASSERT_NE(g_g3_enroll_db.templates[0], nullptr);
    g_g3_enroll_db.used = 1;
    openEnrolment(6);
    ctx_->db_check = 1;
    push(cap(50));
    // Capture 50 is refused with -1004 and counts nothing, while capture 51 of masterB_ is taken.
    EXPECT_EQ(enrollOne(), -1004);
    EXPECT_EQ(ctx_->remaining, 6);
    push(cap(51, &masterB_));
    EXPECT_EQ(enrollOne(), 1);
    // Closing an enrolment that used the database releases it.
    EXPECT_EQ(enroll_uninit(ctx_), 0);
    ctx_ = nullptr;
    EXPECT_EQ(g_g3_enroll_db.templates[0], nullptr);
}

// --------------------------------------------------------------- area mode

// Sets of n features spread over rows 0..span (columns 2..width), each of its
// own seed so the engine keeps them as separate sets.
g3_features *column(uint64_t seed, int n, int span, g3sets::Frame f)
{
    g3sets::Rng rng(seed);
    g3_features *s = g3_alloc_features(n);
    s->count = n;
    s->width = static_cast<uint16_t>(f.width);
    s->height = static_cast<uint16_t>(f.height);
    s->desc_type = 3;
    s->coverage = 100;
    for (int i = 0; i < n; ++i) {
        g3_feature &e = s->entries[i];
        // x steps by 7 and wraps within width-4, then shifts by 2. With width 100, entry 14 gives
        // 98 % 96 + 2 = 4.
        e.x = 2 + (i * 7) % (f.width - 4);
        // The rows spread evenly from 0 to span. With n=12 and span 10, entry 11 lands on 110/11 =
        // 10. A single feature sits on row 0, so there is no division by zero.
        e.y = n > 1 ? i * span / (n - 1) : 0;
        e.angle = static_cast<int16_t>(rng.range(0, 359));
        e.flag = static_cast<uint8_t>(rng.range(0, 1));
        e.response = 1000;
        for (int b = 0; b < g3sets::kDescriptorBytes; ++b) {
            e.descriptor[b] = static_cast<uint8_t>(rng.next());
        }
    }
    return s;
}

TEST_P(SessionTest, AreaProgressFollowsTheGrowthOfTheLargestSet)
{
    openEnrolment(6);
    ASSERT_EQ(set_enroll_context(ctx_, 1200, 2), 0);
    // Read after the mode change, because mode 2 replaces the count.
    const int32_t count = g_opt->enroll_count;
    ASSERT_EQ(ctx_->remaining, count);
    int32_t last = 0;
    int32_t base = 0;
    int32_t rc = 1;
    for (int i = 0; rc == 1 && i < count; ++i) {
        // Capture i has 12+i features over 10+6i rows, capped at the last frame row. Each set
        // therefore has more features than the one before it.
        push(column(500 + static_cast<uint64_t>(i), 12 + i, std::min(10 + 6 * i, host_.frame.height - 1),
                    host_.frame));
        const bool hadResult = ctx_->environment->result != nullptr;
        int32_t progress = -1;
        rc = enrollOne(&progress);
        ASSERT_TRUE(rc == 1 || rc == 2) << rc;
        const int32_t done = count - ctx_->remaining;
        int32_t want = 0;
        if (!hadResult && ctx_->environment->result == nullptr) {
            // Until the environment holds a result, progress is the plain share: 3 of 6 gives 50.
            want = done * 100 / count;
        } else {
            // The largest set is the latest one: its spanned size.
            const g3_enroll_feature *t = ctx_->environment->result;
            const g3_features *largest = t->sets[0];
            for (int32_t k = 1; k < t->count; ++k) {
                largest = t->sets[k]->count > largest->count ? t->sets[k] : largest;
            }
            int32_t w = 0, h = 0;
            g3_feature_area_length(largest, &w, &h);
            int32_t f = 0;
            if (done == 2) {
                // The height at the second counted capture is the base. Later growth gives
                // (h-base)*10/area_divisor.
                base = h;
            } else {
                f = (h - base) * 10 / ctx_->area_divisor;
            }
            if (w < ctx_->min_length) {
                // A set narrower than min_length keeps 9/10 of f, and anything over 99 becomes 90.
                f = f <= 99 ? f * 9 / 10 : 90;
            }
            const int32_t P = std::max(done * 100 / count, f);
            // Progress rises by at most 25 per capture and gains 3 when P is not ahead. With last
            // at 40, P=80 gives 65, P=50 gives 50 and P=30 gives 43.
            want = last < P ? (P - last <= 25 ? P : last + 25) : last + 3;
        }
        if (rc == 2) {
            // Completion always reports 100. It must come from the computed share passing 99 or
            // from running out of captures.
            EXPECT_EQ(progress, 100);
            EXPECT_TRUE(want > 99 || ctx_->remaining == 0);
        } else {
            EXPECT_EQ(progress, want) << i;
            EXPECT_GE(progress, last);
        }
        last = progress;
    }
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLED);
}

} // namespace
