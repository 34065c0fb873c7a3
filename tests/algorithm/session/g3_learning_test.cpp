// Run-time configuration, deferred learning and the learning cache, and
// learning from raw captures, under the scripted extractor.
#include "SessionFixture.h"
#include "g3_learning_api.h"
#include "g3_match.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using namespace sessiontest;

// ---------------------------------------------------------- configuration

class ConfigTest : public AlgoTest
{
protected:
    // Restores the globals the configuration tests change (the capture count set through id 2001
    // and both verify-queue switches), so their values do not carry into later tests, then runs
    // the base fixture's teardown.
    void TearDown() override
    {
        g_init_max_enroll = 80;
        g_verify_queue_alloc = 0;
        g_verify_queue_enable = 0;
        AlgoTest::TearDown();
    }
};

// One row of the accuracy-level table: the type passed to init, the level written through id 2005,
// and the threshold expected afterwards in policy words 0 and 4 and in both option thresholds. A
// predictMode or queue of -1 means the row expects that value to stay as it was.
struct LevelCase {
    uint32_t type;
    int32_t level;
    int32_t threshold;
    int32_t predictMode; // -1: unchanged
    int32_t queue;       // -1: unchanged
};

TEST_F(ConfigTest, AccuracyLevelsSetThresholdsFromTheTable)
{
    // Each row starts from a fresh init. For type 19, levels 0, 3 and 5 give 420, 720 and 1020,
    // which is 100 per level. Type 29 follows the same step (800, 1000, 1100 at levels 0, 2, 3)
    // and also changes predict_mode and the queue switch.
    const LevelCase cases[] = {
        {19, 3, 720, -1, -1}, {19, 0, 420, -1, -1}, {19, 5, 1020, -1, -1}, {29, 3, 1100, 5, 0},
        {29, 0, 800, 4, 1},   {29, 2, 1000, 3, 1},  {23, 4, 1000, 5, 0},   {23, 1, 600, 4, 1},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " level " << c.level);
        ASSERT_EQ(init(c.type), 0);
        // A queue is marked as allocated, and the switch is set to the opposite of the row's
        // expected result. A row expecting 1 therefore starts from 0, and a row expecting 0 starts
        // from 1. A row with queue -1 starts from 1 and must still read 1 afterwards.
        g_verify_queue_alloc = 1;
        g_verify_queue_enable = c.queue == 1 ? 0 : 1;
        // Read before the call so that rows with predictMode -1 can check that the level left it
        // unchanged.
        const int32_t modeBefore = g_opt->predict_mode;
        EXPECT_EQ(g3api_set_algo_config(2005, c.level), 0);
        EXPECT_EQ(g_learning_policy[0], c.threshold);
        EXPECT_EQ(g_learning_policy[4], c.threshold);
        EXPECT_EQ(g_opt->match_threshold, c.threshold);
        EXPECT_EQ(g_opt->learning_threshold, c.threshold);
        EXPECT_EQ(g_opt->normalize_score, 1);
        // For rows that give a mode, the level must set exactly that mode. Otherwise the mode must
        // equal the value read before the call.
        EXPECT_EQ(g_opt->predict_mode, c.predictMode >= 0 ? c.predictMode : modeBefore);
        EXPECT_EQ(g_verify_queue_enable, c.queue >= 0 ? c.queue : (c.queue == 1 ? 0 : 1));
        int32_t out = -1;
        EXPECT_EQ(g3api_get_algo_config(2005, &out), 0);
        EXPECT_EQ(out, c.level);
        // Tears the session down so the next row's init does not inherit this row's thresholds.
        reset();
    }
}

// Type 29 at level 3 is the table row that expects the switch to become 0. With no queue
// allocated, the switch keeps the 1 it was given.
TEST_F(ConfigTest, QueueSwitchLeftAloneWithoutAQueue)
{
    ASSERT_EQ(init(29), 0);
    g_verify_queue_alloc = 0;
    g_verify_queue_enable = 1;
    EXPECT_EQ(g3api_set_algo_config(2005, 3), 0);
    EXPECT_EQ(g_verify_queue_enable, 1);
}

// A level above 5 is refused with -1889, yet get still reads the level back and normalize_score is
// still forced to 1. Policy word 0 keeps the threshold it had before the call.
TEST_F(ConfigTest, LevelAboveFiveKeepsWordOneAndNormalisation)
{
    ASSERT_EQ(init(19), 0);
    g_opt->normalize_score = 0;
    const uint16_t before = g_learning_policy[0];
    EXPECT_EQ(g3api_set_algo_config(2005, 6), -1889);
    int32_t out = 0;
    EXPECT_EQ(g3api_get_algo_config(2005, &out), 0);
    EXPECT_EQ(out, 6);
    EXPECT_EQ(g_opt->normalize_score, 1);
    EXPECT_EQ(g_learning_policy[0], before);
    EXPECT_EQ(g3api_set_algo_config(2005, -1), -1889); // level 65535
    EXPECT_EQ(g3api_get_algo_config(2005, &out), 0);
    EXPECT_EQ(out, -1);
}

// A threshold set through id 2002 is part of the record returned by uninit. Re-initialising from
// that record restores it into both policy words.
TEST_F(ConfigTest, ThresholdSurvivesTheDecisionData)
{
    ASSERT_EQ(init(29), 0);
    EXPECT_EQ(g3api_set_algo_config(2002, 1500), 0);
    const Bytes record = uninit();
    ASSERT_EQ(init(29, record), 0);
    EXPECT_EQ(g_learning_policy[0], 1500);
    EXPECT_EQ(g_learning_policy[4], 1500);
}

// 70000 does not fit in 16 bits and wraps to 70000 − 65536 = 4464. The option thresholds take the
// same wrapped value, not the value that was passed in.
TEST_F(ConfigTest, ThresholdIsStoredAsUnsigned16Bit)
{
    ASSERT_EQ(init(29), 0);
    EXPECT_EQ(g3api_set_algo_config(2002, 70000), 0);
    EXPECT_EQ(g_learning_policy[0], 4464);
    EXPECT_EQ(g_learning_policy[4], 4464);
    EXPECT_EQ(g_opt->match_threshold, 4464);
    EXPECT_EQ(g_opt->learning_threshold, 4464);
}

// Id 2001 sets the capture count for the next enrolment. Both the context's remaining counter and
// the environment's capacity start at 30.
TEST_F(ConfigTest, CaptureCountOpensTheNextEnrolment)
{
    ASSERT_EQ(init(19), 0);
    EXPECT_EQ(g3api_set_algo_config(2001, 30), 0);
    g3_enroll_context *ctx = g3api_enroll_init();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->remaining, 30);
    EXPECT_EQ(ctx->environment->capacity, 30);
    EXPECT_EQ(g3api_enroll_uninit(ctx), 0);
}

TEST_F(ConfigTest, EveryIdReadsBackAndUnknownIdsWriteNothing)
{
    ASSERT_EQ(init(19), 0);
    // The ids are written in this order, so level 2 through id 2005 comes last. That level
    // overwrites the threshold 777 written through id 2002, which is why the read-back loop
    // compares id 2002 against policy word 0.
    const int32_t values[][2] = {{2000, 1}, {2001, 44}, {2002, 777}, {2003, 9}, {2004, 555}, {2005, 2}};
    for (const auto &iv : values) {
        EXPECT_EQ(g3api_set_algo_config(iv[0], iv[1]), 0);
    }
    EXPECT_EQ(g_opt->keep_image, 1);
    EXPECT_EQ(g_init_max_enroll, 44);
    EXPECT_EQ(g_opt->config_value, 9);
    EXPECT_EQ(g_opt->merge_score, 555);
    for (const auto &iv : values) {
        int32_t out = -1;
        EXPECT_EQ(g3api_get_algo_config(iv[0], &out), 0);
        // Level 2 rewrote the threshold of id 2002.
        EXPECT_EQ(out, iv[0] == 2002 ? g_learning_policy[0] : iv[1]) << iv[0];
    }
    // Ids just outside 2000 to 2005, plus zero and -1, are refused with -1889 by both get and set.
    // Get then leaves its output at 1234.
    for (int32_t id : {1999, 2006, 0, -1}) {
        int32_t out = 1234;
        EXPECT_EQ(g3api_get_algo_config(id, &out), -1889);
        EXPECT_EQ(out, 1234);
        EXPECT_EQ(g3api_set_algo_config(id, 5), -1889);
    }
}

// ------------------------------------------------- deferred learning, cache

class LearningTest : public SessionTest
{
protected:
    // Sets the learning threshold to 0 in both policy word 4 and the options, and raises
    // learn_max_overlap to 101. With these values, the tests below reach the learning steps unless
    // they change the values again.
    static void learnEverything()
    {
        g_learning_policy[4] = 0;
        g_opt->learning_threshold = 0;
        g_opt->learn_max_overlap = 101;
    }
    // A verify session on template A and a deferred-learning record for a
    // probe of A.
    void openWithProbe()
    {
        tmpl_ = enrolTemplateA();
        probe_ = probeOf(cap(300, nullptr, 1, 1));
        // The output buffer is filled with 0xEE and out_size is set to -5 further down. Both act
        // as markers that show whether learning wrote any output.
        out_.assign(G3_MAX_ENVELOPE_SIZE, 0xEE);
        ASSERT_EQ(openVerify({&tmpl_}), 0);
        v_ = hostInfo(probe_, out_);
        // Mode 2 is the one learning accepts; the next test shows mode 1 being refused. A score of
        // 5000 is well above any threshold the tests set.
        v_.learning = 2;
        v_.score = 5000;
        v_.out_size = -5;
    }
    Bytes tmpl_;
    Bytes probe_;
    Bytes out_;
    _verify_info_ v_{};
};

INSTANTIATE_TEST_SUITE_P(Hosts, LearningTest, ::testing::Values(kRI528Host, kVO520Host), hostName);

TEST_P(LearningTest, RefusesInlineModeAndBadSlots)
{
    openWithProbe();
    v_.learning = 1;
    // Refusals are checked in sequence. Mode 1 and slots -1, 5 and 1000 give -1028. The empty slot
    // 1 and a null info give -1007. A null probe gives -1019. After all of them, neither out_size
    // nor out_ has been written.
    EXPECT_EQ(g3api_learning(&v_, 0, nullptr, 5), -1028);
    v_.learning = 2;
    for (int32_t slot : {-1, 5, 1000}) {
        EXPECT_EQ(g3api_learning(&v_, slot, nullptr, 5), -1028) << slot;
    }
    EXPECT_EQ(g3api_learning(&v_, 1, nullptr, 5), -1007); // empty slot
    EXPECT_EQ(g3api_learning(nullptr, 0, nullptr, 5), -1007);
    v_.probe = nullptr;
    EXPECT_EQ(g3api_learning(&v_, 0, nullptr, 5), -1019);
    EXPECT_EQ(v_.out_size, -5);
    EXPECT_EQ(out_[0], 0xEE);
}

TEST_P(LearningTest, ScoreAtTheThresholdLearnsNothing)
{
    openWithProbe();
    learnEverything();
    // The score equals the threshold of 900. Learning returns 0 but clears updated, so a score
    // must be strictly above the threshold to learn.
    g_learning_policy[4] = 900;
    v_.score = 900;
    v_.updated = 7;
    EXPECT_EQ(g3api_learning(&v_, 0, nullptr, 5), 0);
    EXPECT_EQ(v_.updated, 0);
    EXPECT_EQ(v_.out_size, -5);
    EXPECT_EQ(out_[0], 0xEE);
}

TEST_P(LearningTest, SecondPassHitWithoutStackedFeaturesTouchesNothing)
{
    openWithProbe();
    learnEverything();
    v_.second_pass_hit = 1;
    v_.updated = 7;
    // A byte-for-byte copy of the info struct. With second_pass_hit set, learning must leave every
    // field as it was, including updated at 7.
    const _verify_info_ before = v_;
    EXPECT_EQ(g3api_learning(&v_, 0, nullptr, 5), 0);
    EXPECT_EQ(memcmp(&before, &v_, sizeof v_), 0);
}

TEST_P(LearningTest, LearnedTemplateIsPackedAndAnEmptyCacheStays)
{
    openWithProbe();
    learnEverything();
    Bytes cacheBytes(64, 0x5A);
    // A cache of size 12 with count 0. Learning still updates and packs the template, and the
    // cache's size, count and bytes all stay as they were given.
    g3_cache_info cache{12, 0, cacheBytes.data()};
    EXPECT_EQ(g3api_learning(&v_, 0, &cache, 5), 0);
    EXPECT_EQ(v_.updated, 1);
    ASSERT_GT(v_.out_size, 0);
    EXPECT_EQ(cache.size, 12);
    EXPECT_EQ(cache.count, 0);
    EXPECT_EQ(cacheBytes, Bytes(64, 0x5A));
    List learned = unpackTemplate(Bytes(out_.begin(), out_.begin() + v_.out_size));
    ASSERT_TRUE(learned);
    // The packed output must hold as many valid entries as the template now in slot 0 of the
    // enrolment database. This ties out_ to the learned in-memory template.
    EXPECT_EQ(validEntries(learned.get()), validEntries(g_g3_enroll_db.templates[0]));
}

TEST_P(LearningTest, CacheIsNotReadAtTheLimit)
{
    openWithProbe();
    learnEverything();
    Bytes garbage(100, 0xAB);
    g3_cache_info cache{100, 1, garbage.data()};
    // The template's flag of 3 equals the limit passed as the last argument. The cache is then not
    // read at all: the marker string never appears in the printed output and the count stays at 1.
    g_g3_enroll_db.templates[0]->flag = 3;
    const std::string atLimit = printed([&] { EXPECT_EQ(g3api_learning(&v_, 0, &cache, 3), 0); });
    EXPECT_EQ(v_.updated, 1);
    EXPECT_EQ(atLimit.find("995611"), std::string::npos);
    EXPECT_EQ(cache.count, 1);
    // Below the limit the same cache is read (and refused, without effect).
    v_.updated = 0;
    // With limit 4 the same garbage cache is read and reported as a failure. Template learning
    // still happens, and the garbage bytes are not rewritten.
    const std::string below = printed([&] { EXPECT_EQ(g3api_learning(&v_, 0, &cache, 4), 0); });
    EXPECT_NE(below.find("995611==>Fail"), std::string::npos);
    EXPECT_EQ(v_.updated, 1);
    EXPECT_EQ(garbage, Bytes(100, 0xAB));
}

TEST_P(LearningTest, CacheLearningHandsOneSetToTheTemplate)
{
    openWithProbe();
    learnEverything();
    // A cache of two sets of the same finger.
    List cacheList(g3_alloc_enroll_feature(G3_MAX_CACHE_SETS));
    g3_enroll_feature *cl = cacheList.get();
    cl->sets[cl->count++] = cap(400, nullptr, 1, 0);
    cl->sets[cl->count++] = cap(401, nullptr, 0, 1);
    uint8_t *packed = nullptr;
    int32_t len = 0;
    uint8_t easy = 0;
    ASSERT_EQ(g3_pack_enroll_template(cl, &packed, &len, &easy), 0);
    // The buffer has the full envelope size, so the cache repacked after learning fits in it.
    Bytes cacheBytes(G3_MAX_ENVELOPE_SIZE, 0);
    memcpy(cacheBytes.data(), packed, static_cast<size_t>(len));
    KSFree(packed);
    // A cache holding the two packed sets. Learning moves one set into the template: the cache
    // count drops to 1, the template flag becomes 1, and the repacked cache holds one set.
    g3_cache_info cache{len, 2, cacheBytes.data()};
    EXPECT_EQ(g3api_learning(&v_, 0, &cache, 5), 0);
    EXPECT_EQ(v_.updated, 1);
    EXPECT_EQ(cache.count, 1);
    EXPECT_EQ(g_g3_enroll_db.templates[0]->flag, 1);
    List packedT = unpackTemplate(Bytes(out_.begin(), out_.begin() + v_.out_size));
    ASSERT_TRUE(packedT);
    EXPECT_EQ(packedT->flag, 1); // the count travels with the template
    List left = unpackTemplate(Bytes(cacheBytes.begin(), cacheBytes.begin() + cache.size));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->count, 1);
}

TEST_P(LearningTest, CacheLearningLearnsAtMostOneSetAndCountsIt)
{
    List t = unpackTemplate(enrolTemplateA());
    ASSERT_TRUE(t);
    List cache(g3_alloc_enroll_feature(G3_MAX_CACHE_SETS));
    for (uint64_t i = 0; i < 3; ++i) {
        cache->sets[cache->count++] = cap(500 + i, nullptr, static_cast<int>(i), 0);
    }
    g_opt->learn_max_overlap = 101;
    const int32_t mode = g_opt->predict_mode;
    // With three sets of the same finger, one call learns exactly one set. That leaves 2 in the
    // cache, sets flag to 1, and restores predict_mode.
    EXPECT_EQ(g3_cache_learning(t.get(), cache.get(), g_opt), 0);
    EXPECT_EQ(cache->count, 2);
    EXPECT_EQ(t->flag, 1);
    EXPECT_EQ(g_opt->predict_mode, mode);
    // Unrelated sets: nothing learned, the count stays.
    List strangers(g3_alloc_enroll_feature(G3_MAX_CACHE_SETS));
    strangers->sets[strangers->count++] = other(1);
    strangers->sets[strangers->count++] = other(2);
    // Unrelated sets give -1003, leaving both the cache count and the template flag as they were.
    EXPECT_EQ(g3_cache_learning(t.get(), strangers.get(), g_opt), -1003);
    EXPECT_EQ(strangers->count, 2);
    EXPECT_EQ(t->flag, 1);
    List empty(g3_alloc_enroll_feature(4));
    // A negative count is also answered with -1003, and the count is clamped to 0.
    empty->count = -3;
    EXPECT_EQ(g3_cache_learning(t.get(), empty.get(), g_opt), -1003);
    EXPECT_EQ(empty->count, 0);
    // A matching set is learned while the flag stays at 255, so the set counter does not wrap past
    // 255.
    t->flag = 255;
    strangers->sets[strangers->count++] = cap(510, nullptr, 0, 0);
    EXPECT_EQ(g3_cache_learning(t.get(), strangers.get(), g_opt), 0);
    EXPECT_EQ(t->flag, 255);
}

TEST_P(LearningTest, CacheAddOpensReplacesAndRefuses)
{
    Bytes probeA = probeOf(cap(600));
    Bytes probeB = probeOf(other(7));
    Bytes data(G3_MAX_ENVELOPE_SIZE, 0);
    g3_cache_info cache{0, 0, data.data()};
    _verify_info_ v{};
    v.probe = probeA.data();
    v.probe_size = static_cast<int32_t>(probeA.size());
    // On an empty cache the first add opens one set from probe A. The second add, of an unrelated
    // probe with limit 1, keeps the count at 1 with B now in the first set.
    ASSERT_EQ(g3api_cache_add(&cache, &v, 1), 0);
    EXPECT_EQ(cache.count, 1);
    // Compares the cache's first set with a probe by set size, the first feature's x and the first
    // 16 descriptor bytes of that feature.
    auto firstSet = [&](const Bytes &probe) {
        List c = unpackTemplate(Bytes(data.begin(), data.begin() + cache.size));
        g3_features *p = nullptr;
        EXPECT_EQ(g3_unpack_verify_template(&p, probe.data(), static_cast<int32_t>(probe.size())), 0);
        const bool same = c && c->count == 1 && c->sets[0]->count == p->count &&
                          c->sets[0]->entries[0].x == p->entries[0].x &&
                          memcmp(c->sets[0]->entries[0].descriptor, p->entries[0].descriptor, 16) == 0;
        g3_free_features(p);
        return same;
    };
    EXPECT_TRUE(firstSet(probeA));
    v.probe = probeB.data();
    v.probe_size = static_cast<int32_t>(probeB.size());
    ASSERT_EQ(g3api_cache_add(&cache, &v, 1), 0);
    EXPECT_EQ(cache.count, 1);
    EXPECT_TRUE(firstSet(probeB));

    // Memory running out anywhere: an error code and the cache as it was, or
    // a completed insertion.
    const Bytes keptBytes(data.begin(), data.begin() + cache.size);
    // Fails the k-th allocation for k = 1, 2, … until a call succeeds. Each attempt works on a
    // copy c of the cache, so every k starts from the same state. Each failing call must return a
    // negative code and leave size, count and the buffer bytes unchanged.
    for (uint64_t k = 1;; ++k) {
        g3_cache_info c = cache;
        KSTestFailNthAlloc(k);
        const int32_t rc = g3api_cache_add(&c, &v, 4);
        KSTestFailNthAlloc(0);
        if (rc == 0) {
            break;
        }
        ASSERT_LT(rc, 0) << k;
        EXPECT_EQ(c.size, cache.size);
        EXPECT_EQ(c.count, cache.count);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + cache.size), keptBytes);
    }
    const g3_cache_info kept = cache;
    // Limit 65 gives -1028. A size above G3_MAX_CACHE_SIZE or a negative count gives -1012. A null
    // cache gives -1007 and null data gives -1019. The inner g3_cache_add answers a null cache
    // with -1002, and none of these calls alter cache.
    EXPECT_EQ(g3api_cache_add(&cache, &v, 65), -1028);
    g3_cache_info big = cache;
    big.size = G3_MAX_CACHE_SIZE + 1;
    EXPECT_EQ(g3api_cache_add(&big, &v, 4), -1012);
    big = cache;
    big.count = -1;
    EXPECT_EQ(g3api_cache_add(&big, &v, 4), -1012);
    EXPECT_EQ(g3api_cache_add(nullptr, &v, 4), -1007);
    big = cache;
    big.data = nullptr;
    EXPECT_EQ(g3api_cache_add(&big, &v, 4), -1019);
    EXPECT_EQ(cache.size, kept.size);
    EXPECT_EQ(cache.count, kept.count);
    EXPECT_EQ(g3_cache_add(nullptr, 4, nullptr, g_opt), -1002);
}

TEST_P(LearningTest, TwoEqualMatchesFuseIntoTheLaterSetAtTheFront)
{
    g3_features *x = cap(700);
    List cache(g3_alloc_enroll_feature(G3_MAX_CACHE_SETS));
    g3_features *s0 = other(11);
    g3_features *s2 = other(12);
    // Slots 0 and 2 hold unrelated sets, and slots 1 and 3 hold x and a clone of x. The probe
    // therefore matches two sets with equal scores.
    cache->sets[0] = s0;
    cache->sets[1] = x;
    cache->sets[2] = s2;
    cache->sets[3] = g3_clone_features(x);
    cache->count = 4;
    Set probe(cap(701, nullptr, 1, 1));
    // Both copies of x score the probe alike, at or above the threshold.
    g3_features *copy = g3_clone_features(probe.get());
    int32_t score = 0;
    ASSERT_EQ(_g3_match(x, copy, g_opt, nullptr, 1, nullptr, nullptr, nullptr, &score), 0);
    g3_free_features(copy);
    // Checks the precondition the rest of the test depends on: x scores the probe at or above
    // match_threshold.
    ASSERT_GE(score, g_opt->match_threshold);
    const int32_t before = valid_feature_count(x);
    // The two copies of x are fused into one set at index 0, which drops the count from 4 to 3.
    // The unrelated sets shift to indices 1 and 2 in their old order, and the fused set has at
    // least as many valid features as x had.
    EXPECT_EQ(g3_cache_add(cache.get(), 8, probe.get(), g_opt), 0);
    ASSERT_EQ(cache->count, 3);
    EXPECT_EQ(cache->sets[1], s0);
    EXPECT_EQ(cache->sets[2], s2);
    EXPECT_GE(valid_feature_count(cache->sets[0]), before);
}

TEST_P(LearningTest, UnmatchedProbeOpensSetZeroAndDropsTheOldest)
{
    List cache(g3_alloc_enroll_feature(G3_MAX_CACHE_SETS));
    g3_features *a = other(21);
    g3_features *b = other(22);
    cache->sets[0] = a;
    cache->sets[1] = b;
    cache->count = 2;
    Set probe(other(23));
    // Nothing in the cache matches the probe. The probe opens a new set at index 0, a shifts to
    // index 1, and b is dropped, so the count stays at the limit of 2.
    EXPECT_EQ(g3_cache_add(cache.get(), 2, probe.get(), g_opt), 0);
    ASSERT_EQ(cache->count, 2);
    EXPECT_EQ(cache->sets[1], a);
    EXPECT_EQ(cache->sets[0]->count, probe->count);
    // A maximum below 1 on an empty cache only opens the first set.
    List empty(g3_alloc_enroll_feature(G3_MAX_CACHE_SETS));
    EXPECT_EQ(g3_cache_add(empty.get(), 0, probe.get(), g_opt), 0);
    EXPECT_EQ(empty->count, 1);
}

// ------------------------------------------------- learning from captures

class CaptureLearningTest : public SessionTest
{
protected:
    Bytes burst(int32_t n) const
    {
        // Returns n flat images of width × height bytes, each byte 128, and n ≤ 0 still gives one
        // image. For example, on a 100 × 50 host, burst(3) is 15000 bytes.
        return Bytes(static_cast<size_t>(host_.width) * static_cast<size_t>(host_.height) *
                         static_cast<size_t>(n > 0 ? n : 1),
                     128);
    }
    // The template's bytes in a buffer with room for any packed template.
    static Bytes roomy(const Bytes &t, int32_t *size)
    {
        // Sized to the envelope maximum so a template that grows still fits. The size pointer
        // receives the length of the original bytes.
        Bytes b(G3_MAX_ENVELOPE_SIZE, 0);
        memcpy(b.data(), t.data(), t.size());
        *size = static_cast<int32_t>(t.size());
        return b;
    }
    // A packed template of n copies of one set of an unrelated finger.
    Bytes templateOfSets(int32_t n)
    {
        List t(g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS));
        for (int32_t i = 0; i < n; ++i) {
            // Every set comes from the same seed, so all n sets are copies of one set.
            g3_features *s = other(900);
            s->count = s->count < 20 ? s->count : 20; // small sets: 63 of them still pack
            t->sets[t->count++] = s;
        }
        uint8_t *packed = nullptr;
        int32_t len = 0;
        uint8_t easy = 0;
        // On a failed pack the test records an error and the result is an empty buffer.
        EXPECT_EQ(g3_pack_enroll_template(t.get(), &packed, &len, &easy), 0);
        Bytes out = packed != nullptr ? Bytes(packed, packed + len) : Bytes();
        KSFree(packed);
        return out;
    }
    // A large set of master B: more features than the template has room
    // for sets.
    g3_features *largeB(uint64_t seed)
    {
        g3sets::CaptureSpec c;
        c.seed = seed;
        // Keeps every feature, so the asserted count above 63 holds.
        c.keepPercent = 100;
        c.flippedBits = 10;
        return g3sets::capture(masterB_, c);
    }
};

INSTANTIATE_TEST_SUITE_P(Hosts, CaptureLearningTest, ::testing::Values(kRI528Host, kVO520Host), hostName);

TEST_P(CaptureLearningTest, EmptyBurstRepacksTheTemplateUnchanged)
{
    const Bytes t = enrolTemplateA();
    int32_t size = 0;
    Bytes buf = roomy(t, &size);
    const Bytes images = burst(1);
    // With zero captures the call returns 0 and repacks the template. Every set and every entry is
    // byte-identical to the input.
    EXPECT_EQ(g3api_try_match_learning(images.data(), host_.width, host_.height, 0, buf.data(), &size), 0);
    List before = unpackTemplate(t);
    List after = unpackTemplate(Bytes(buf.begin(), buf.begin() + size));
    ASSERT_TRUE(before && after);
    ASSERT_EQ(after->count, before->count);
    for (int32_t i = 0; i < before->count; ++i) {
        ASSERT_EQ(after->sets[i]->count, before->sets[i]->count);
        EXPECT_EQ(memcmp(after->sets[i]->entries, before->sets[i]->entries,
                         sizeof(g3_feature) * static_cast<size_t>(before->sets[i]->count)),
                  0);
    }
    // A null image pointer, a null template buffer or a null size pointer are each refused with
    // -1007.
    EXPECT_EQ(g3api_try_match_learning(nullptr, 1, 1, 0, buf.data(), &size), -1007);
    EXPECT_EQ(g3api_append_image_into_template(images.data(), 1, 1, 0, nullptr, &size), -1007);
    EXPECT_EQ(g3api_append_image_into_template(images.data(), 1, 1, 0, buf.data(), nullptr), -1007);
}

TEST_P(CaptureLearningTest, BurstWithoutExtractions)
{
    const Bytes t = enrolTemplateA();
    int32_t size = 0;
    Bytes buf = roomy(t, &size);
    const Bytes images = burst(3);
    for (int i = 0; i < 3; ++i) {
        // Each scripted nullptr makes one extraction yield nothing. Try-match learning still
        // returns 0 and writes a template that unpacks.
        push(nullptr);
    }
    const int32_t mode = g_opt->predict_mode;
    EXPECT_EQ(g3api_try_match_learning(images.data(), host_.width, host_.height, 3, buf.data(), &size), 0);
    EXPECT_GT(size, 0);
    List repacked = unpackTemplate(Bytes(buf.begin(), buf.begin() + size));
    EXPECT_TRUE(repacked);
    for (int i = 0; i < 3; ++i) {
        push(nullptr);
    }
    const Bytes kept = buf;
    const int32_t keptSize = size;
    // Append, given the same empty extractions, returns -1001 and leaves the buffer, the size and
    // predict_mode as they were.
    EXPECT_EQ(
        g3api_append_image_into_template(images.data(), host_.width, host_.height, 3, buf.data(), &size),
        -1001);
    EXPECT_EQ(buf, kept);
    EXPECT_EQ(size, keptSize);
    EXPECT_EQ(g_opt->predict_mode, mode);
}

TEST_P(CaptureLearningTest, OneCaptureFoldsWithItselfFirst)
{
    const Bytes t = enrolTemplateA();
    int32_t size = 0;
    Bytes buf = roomy(t, &size);
    const Bytes images = burst(1);
    // Two extractions are scripted for one capture. The extractor is called twice and the template
    // gains exactly one set.
    push(other(31));
    push(other(31));
    extractCalls() = 0;
    EXPECT_EQ(
        g3api_append_image_into_template(images.data(), host_.width, host_.height, 1, buf.data(), &size), 0);
    EXPECT_EQ(extractCalls(), 2);
    List before = unpackTemplate(t);
    List after = unpackTemplate(Bytes(buf.begin(), buf.begin() + size));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->count, before->count + 1);
}

TEST_P(CaptureLearningTest, BaseSetJoinsATemplateOfSixtyThreeSets)
{
    const Bytes t63 = templateOfSets(63);
    int32_t size = 0;
    Bytes buf = roomy(t63, &size);
    const Bytes images = burst(1);
    g3_features *b = largeB(41);
    // The B set has more features than the template has sets, and joining it to the 63 sets gives
    // 64.
    ASSERT_GT(b->count, 63);
    push(b);
    push(g3_clone_features(b));
    EXPECT_EQ(
        g3api_append_image_into_template(images.data(), host_.width, host_.height, 1, buf.data(), &size), 0);
    List grown = unpackTemplate(Bytes(buf.begin(), buf.begin() + size));
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->count, 64);

    // A full template does not grow.
    const Bytes full(buf.begin(), buf.begin() + size);
    Bytes buf2 = roomy(full, &size);
    g3_features *b2 = largeB(42);
    push(b2);
    push(g3_clone_features(b2));
    // Appending another B set to the 64-set template returns 0, but the set count stays at 64.
    EXPECT_EQ(
        g3api_append_image_into_template(images.data(), host_.width, host_.height, 1, buf2.data(), &size), 0);
    List same = unpackTemplate(Bytes(buf2.begin(), buf2.begin() + size));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->count, 64);
}

TEST_P(CaptureLearningTest, EnrollLearningTakesOnlyCapturesThatAddArea)
{
    g3_enroll_context *ctx = openEnrolment(12);
    for (uint64_t i = 0; i < 12; ++i) {
        push(cap(800 + i, nullptr, static_cast<int>(i % 4) * 2, static_cast<int>(i % 3)));
    }
    for (int i = 0; i < 12; ++i) {
        enrollOne();
    }
    g3_enroll_environment *env = ctx->environment;
    // Requires the enrolment of twelve captures to have produced a result before any learning is
    // tried.
    ASSERT_NE(g3_enroll_result(env, g_opt), nullptr);
    int32_t progress = -7;
    int32_t overlap = -7;
    // Ten features: a bad image.
    g3_features *few = cap(820);
    // A capture cut to ten features is refused with -1. Progress then takes g_last_percentage,
    // which is 42.
    few->count = 10;
    push(few);
    g_last_percentage = 42;
    EXPECT_EQ(g3api_enroll_learning(image_.data(), host_.width, host_.height, ctx, &progress, &overlap), -1);
    EXPECT_EQ(progress, 42);
    // No overlap, and full overlap: nothing added.
    const int32_t sets = env->set_count;
    const int32_t entries = validEntries(env->result);
    push(other(51));
    // Both an unrelated capture and, with redundancy_threshold 0, a capture of the same finger
    // return 1. Neither changes the set count or the number of valid entries.
    EXPECT_EQ(g3api_enroll_learning(image_.data(), host_.width, host_.height, ctx, &progress, &overlap), 1);
    g_opt->redundancy_threshold = 0;
    push(cap(821));
    EXPECT_EQ(g3api_enroll_learning(image_.data(), host_.width, host_.height, ctx, &progress, &overlap), 1);
    EXPECT_EQ(env->set_count, sets);
    EXPECT_EQ(validEntries(env->result), entries);
    // Refusals.
    EXPECT_EQ(g3api_enroll_learning(nullptr, 1, 1, ctx, &progress, &overlap), -1007);
    // A changed first magic byte gives -1010. Putting the byte back lets the null extraction reach
    // its own refusal, -1019.
    ctx->magic[0] = 'X';
    EXPECT_EQ(g3api_enroll_learning(image_.data(), host_.width, host_.height, ctx, &progress, &overlap),
              -1010);
    ctx->magic[0] = 'R';
    push(nullptr);
    EXPECT_EQ(g3api_enroll_learning(image_.data(), host_.width, host_.height, ctx, &progress, &overlap),
              -1019);
}

TEST_P(CaptureLearningTest, FindTryIndexFlagsOneCapturePerStretch)
{
    const Bytes images = burst(36);
    uint8_t flags[36];
    memset(flags, 0xEE, sizeof flags);
    // A burst of 36 gives 104 and leaves the flags untouched. Bursts of 2 and 1 give 101 and flag
    // only the first capture.
    EXPECT_EQ(g3api_find_try_index(images.data(), host_.width, host_.height, 36, flags), 104);
    EXPECT_EQ(flags[0], 0xEE);
    EXPECT_EQ(flags[35], 0xEE);
    EXPECT_EQ(g3api_find_try_index(images.data(), host_.width, host_.height, 2, flags), 101);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(g3api_find_try_index(images.data(), host_.width, host_.height, 1, flags), 101);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(g3api_find_try_index(nullptr, host_.width, host_.height, 2, flags), -1007);
    // Every capture of a burst of flat images ends its own stretch.
    EXPECT_EQ(g3api_find_try_index(images.data(), host_.width, host_.height, 5, flags), 101);
    int flagged = 0;
    for (int i = 0; i < 5; ++i) {
        flagged += flags[i];
    }
    EXPECT_GE(flagged, 1);
    EXPECT_LE(flagged, 4);
    EXPECT_EQ(flags[4], 0);
}

} // namespace
