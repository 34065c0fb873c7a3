// Verify session under the scripted extractor: database loading, probe
// extraction, matching in match order with filters, learning and the
// repacked template (with the rule for envelopes larger than the host's
// buffer), the match order across sessions and in the decision data, the
// stacked image, the verify queue.
#include "AES.h"
#include "SessionFixture.h"
#include "g3_match.h"
#include "spd_mask.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace
{

using namespace sessiontest;

// Each TEST_P below runs once per host listed in INSTANTIATE_TEST_SUITE_P. The helpers recompute
// verify's score outside verify, open the learning gate and read the shared match order, so the
// tests can check verify's outputs against them.
class VerifyTest : public SessionTest
{
protected:
    // The score verify reports for a probe against one stored template.
    int32_t expectedScore(const Bytes &tmpl, const Bytes &probe)
    {
        // The score is rebuilt by the same steps as a match: unpack both records, revise the
        // probe's responses, match, apply the overlap gate, then normalise.
        // GenuineMatchesImpostorDoesNot asserts equality with verify's score, so any change to
        // these steps shows up there.
        List t = unpackTemplate(tmpl);
        g3_features *p = nullptr;
        EXPECT_EQ(g3_unpack_verify_template(&p, probe.data(), static_cast<int32_t>(probe.size())), 0);
        g3_revise_response(p, g_opt);
        g3_match_detail_list *list = g3_alloc_match_detail_list(t->count);
        int32_t score = 0;
        EXPECT_EQ(g3_match_enroll(t.get(), p, list, g_opt, &score), 0);
        // The overlap gate applies only when wet_to_normal is 1 or resample_scale is 1330.
        // Otherwise a low overlap keeps its raw score.
        if ((g_opt->wet_to_normal == 1 || g_opt->resample_scale == 1330) &&
            list->overlap < g_opt->min_overlap) {
            score = 0;
        }
        if (g_opt->normalize_score == 1) {
            // Normalisation is measured against g_learning_policy[0], the same threshold the tests
            // use to tell a match from a miss.
            score = g3_normalize_score(score, g_learning_policy[0], g_opt->score_base);
        }
        g3_free_match_detail_list(list);
        g3_free_features(p);
        return score;
    }
    // Lets every match learn.
    static void learnEverything()
    {
        // These three limits are globals, so the learning gate stays open for all later verify
        // calls in the same test.
        g_learning_policy[4] = 0;
        g_opt->learning_threshold = 0;
        g_opt->learn_max_overlap = 101;
    }
    // Copies the first five slots of the global match order, enough for the at most five loaded
    // templates.
    static std::vector<int32_t> order() { return {g_match_index_array, g_match_index_array + 5}; }
};

// hostName names each instance after its host, so a failure shows which host it came from.
INSTANTIATE_TEST_SUITE_P(Hosts, VerifyTest, ::testing::Values(kRI528Host, kVO520Host), hostName);

// A probe from master A matches the single template A in slot 0, and one from master B misses with
// 104. With learning off, nothing is written back even on a match.
TEST_P(VerifyTest, GenuineMatchesImpostorDoesNot)
{
    Bytes t = enrolTemplateA();
    Bytes probeA = probeOf(cap(300, nullptr, 1, 1));
    Bytes probeB = probeOf(cap(301, &masterB_));
    Bytes out(G3_TEMPLATE_BUFFER_SIZE, 0);
    ASSERT_EQ(openVerify({&t}), 0);
    _verify_info_ v = hostInfo(probeA, out);
    v.learning = 0;
    EXPECT_EQ(verify(&v), 0);
    EXPECT_EQ(v.matched_index, 0);
    EXPECT_EQ(v.updated, 0);
    EXPECT_EQ(v.out_size, 0);
    EXPECT_GE(v.score, g_learning_policy[0]);
    EXPECT_EQ(v.score, expectedScore(t, probeA));
    // The same out buffer is reused. hostInfo rebuilds the request, so no field from the first
    // call carries over.
    v = hostInfo(probeB, out);
    v.learning = 0;
    EXPECT_EQ(verify(&v), 104);
    EXPECT_EQ(v.matched_index, -1);
    EXPECT_LT(v.score, g_learning_policy[0]);
    EXPECT_EQ(verify_uninit(), 0);
}

// With learning open, a match changes database template 0. The out buffer receives that template
// sealed in an envelope, and a new session loaded from it still matches.
TEST_P(VerifyTest, LearningHandsBackARepackedTemplateThatStillMatches)
{
    Bytes t = enrolTemplateA();
    Bytes probe = probeOf(cap(310, nullptr, 3, 0));
    Bytes out(G3_TEMPLATE_BUFFER_SIZE, 0);
    learnEverything();
    ASSERT_EQ(openVerify({&t}), 0);
    const int32_t before = validEntries(g_g3_enroll_db.templates[0]);
    _verify_info_ v = hostInfo(probe, out);
    ASSERT_EQ(verify(&v), 0);
    EXPECT_EQ(v.updated, 1);
    EXPECT_EQ(v.matched_index, 0);
    ASSERT_GT(v.out_size, 0);
    Bytes learned(out.begin(), out.begin() + v.out_size);
    List l = unpackTemplate(learned);
    ASSERT_TRUE(l);
    // The repacked template holds as many valid entries as the database template after learning,
    // so nothing is lost in packing.
    EXPECT_EQ(validEntries(l.get()), validEntries(g_g3_enroll_db.templates[0]));
    EXPECT_NE(before, 0);
    // The packed length is the database template's, sealed.
    int32_t eLen = 0;
    // A null output pointer asks only for the packed length. That length plus G3_ENVELOPE_OVERHEAD
    // must equal what verify wrote.
    ASSERT_EQ(g3_compress_enroll_feature(g_g3_enroll_db.templates[0], nullptr, &eLen, g_opt), 0);
    EXPECT_EQ(v.out_size, eLen + G3_ENVELOPE_OVERHEAD);
    ASSERT_EQ(verify_uninit(), 0);

    // The learned bytes go through a fresh session's loading, which proves they form a valid
    // template and not just a buffer of the right size.
    Bytes again = probeOf(cap(311, nullptr, 0, 2));
    ASSERT_EQ(openVerify({&learned}), 0);
    v = hostInfo(again, out);
    v.learning = 0;
    EXPECT_EQ(verify(&v), 0);
    EXPECT_EQ(v.matched_index, 0);
}

// Filters 5, -2, 100 and -1000 are all refused with 104 before the probe is touched. The probe
// points at an unreadable page, so any read would crash the test.
TEST_P(VerifyTest, BadFiltersEndWithoutReadingTheProbe)
{
    Bytes t = enrolTemplateA();
    ASSERT_EQ(openVerify({&t}), 0);
    const long page = sysconf(_SC_PAGESIZE);
    // A PROT_NONE page faults on any access. Reaching the EXPECTs therefore proves the probe was
    // never read.
    void *guard = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    Bytes out(16, 0xA5);
    for (int32_t filter : {5, -2, 100, -1000}) {
        _verify_info_ v{};
        v.probe = static_cast<uint8_t *>(guard);
        v.probe_size = 64;
        v.out_template = out.data();
        v.finger_filter = filter;
        v.learning = 1;
        EXPECT_EQ(verify(&v), 104) << filter;
        EXPECT_EQ(v.matched_index, -1);
        EXPECT_EQ(v.score, 0);
    }
    munmap(guard, static_cast<size_t>(page));
    // -1 is not among the refused filters. With no probe at all, the call still ends at 104.
    _verify_info_ v{};
    v.finger_filter = -1;
    EXPECT_EQ(verify(&v), 104); // no probe
}

// Five copies of the same template match anywhere. With filter 2, only slot 2 is compared, and the
// logged result and the new match order both name slot 2.
TEST_P(VerifyTest, FilterComparesOnlyItsSlot)
{
    Bytes t = enrolTemplateA();
    Bytes probe = probeOf(cap(320));
    Bytes out(G3_TEMPLATE_BUFFER_SIZE, 0);
    ASSERT_EQ(openVerify({&t, &t, &t, &t, &t}), 0);
    _verify_info_ v = hostInfo(probe, out);
    v.learning = 0;
    v.finger_filter = 2;
    g_log_level = 3;
    int32_t rc = 0;
    const std::string log = printed([&] { rc = verify(&v); });
    g_log_level = 4;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(v.matched_index, 2);
    size_t comparisons = 0;
    // Each hit restarts the search one byte further on, so every occurrence is counted exactly
    // once.
    for (size_t at = log.find("991901==>"); at != std::string::npos; at = log.find("991901==>", at + 1)) {
        ++comparisons;
    }
    EXPECT_EQ(comparisons, 1u);
    EXPECT_NE(log.find("992011==>0 2"), std::string::npos);
    // The matched slot moves to the front and the others keep their order: a match at 2 turns
    // {0,1,2,3,4} into {2,0,1,3,4}.
    EXPECT_EQ(order(), (std::vector<int32_t>{2, 0, 1, 3, 4}));
}

TEST_P(VerifyTest, BrokenProbeEnvelope)
{
    Bytes t = enrolTemplateA();
    Bytes probe = probeOf(cap(330));
    // Changing the first byte breaks the envelope. The preset score 55 and index 3 show that
    // verify clears its outputs even on this early failure.
    probe[0] = 'X';
    Bytes out(16, 0);
    ASSERT_EQ(openVerify({&t}), 0);
    _verify_info_ v = hostInfo(probe, out);
    v.score = 55;
    v.matched_index = 3;
    EXPECT_EQ(verify(&v), -1010);
    EXPECT_EQ(v.matched_index, -1);
    EXPECT_EQ(v.score, 0);
    EXPECT_EQ(v.updated, 0);
}

// A comparison that fails (here: out of memory in the matcher) ends the
// verify with no match.
TEST_P(VerifyTest, MatcherFailureIsNoMatch)
{
    Bytes t = enrolTemplateA();
    Bytes probe = probeOf(cap(335));
    Bytes out(16, 0);
    ASSERT_EQ(openVerify({&t}), 0);
    int32_t rc = 0;
    _verify_info_ v{};
    // Each round fails the k-th allocation of one verify. Early k land in probe unpacking, which
    // gives the codes listed below. The loop stops at the first k whose failure lands in the
    // matcher, which ends in 104.
    for (uint64_t k = 1; k < 200; ++k) {
        v = hostInfo(probe, out);
        v.learning = 0;
        // The allocation failure is armed only around verify and disarmed right after, so the
        // test's own allocations never fail.
        KSTestFailNthAlloc(k);
        rc = verify(&v);
        KSTestFailNthAlloc(0);
        if (rc == 104) {
            break;
        }
        ASSERT_TRUE(rc == 0 || rc == -1009 || rc == -1000 || rc == -1027) << rc; // probe unpack
    }
    EXPECT_EQ(rc, 104);
    EXPECT_EQ(v.matched_index, -1);
    EXPECT_EQ(v.score, 0);
    EXPECT_EQ(v.updated, 0);
    EXPECT_EQ(v.out_size, 0);
    // A matcher failure does not close the session: the state stays VERIFYING.
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_VERIFYING);
}

TEST_P(VerifyTest, TemplateCountsAndSkippedTemplates)
{
    Bytes probe = probeOf(cap(340));
    Bytes out(16, 0);
    // No template: the session opens and nothing matches.
    ASSERT_EQ(openVerify({}), 0);
    _verify_info_ v = hostInfo(probe, out);
    EXPECT_EQ(verify(&v), 104);
    ASSERT_EQ(verify_uninit(), 0);
    Bytes t = enrolTemplateA();
    // Six templates exceed the limit. The call gives -1024 and leaves the state IDLE, so no
    // session is open.
    EXPECT_EQ(openVerify({&t, &t, &t, &t, &t, &t}), -1024);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_IDLE);
    // A negative template count gives the same -1024 as too many, and a null request gives -1007.
    _verify_init_ negative{nullptr, nullptr, -1};
    EXPECT_EQ(verify_init(&negative), -1024);
    EXPECT_EQ(verify_init(nullptr), -1007);

    // A template longer than the host's buffer is left out; so is a damaged
    // one (logged with its slot, length and code); the session opens.
    Bytes huge(286721, 0x44);
    Bytes damaged = t;
    // Flipping one byte in the middle damages the record without changing its length. The 991804
    // log line therefore carries the original size.
    damaged[damaged.size() / 2] ^= 0x5A;
    int32_t rc = 0;
    // Slot 0 is too large and slot 2 is null; both are logged as 991802 with their length, 0 for
    // the null one. Slot 1 is damaged. With nothing loadable the session still opens, and every
    // probe misses with 104.
    const std::string log = printed([&] { rc = openVerify({&huge, &damaged, nullptr}); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("991802==>0,286721"), std::string::npos);
    EXPECT_NE(log.find("991802==>2,0"), std::string::npos);
    EXPECT_NE(log.find("991804==>1," + std::to_string(damaged.size()) + ","), std::string::npos);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_VERIFYING);
    v = hostInfo(probe, out);
    EXPECT_EQ(verify(&v), 104);
}

TEST_P(VerifyTest, OutOfMemoryWhileLoadingStaysIdle)
{
    Bytes t = enrolTemplateA();
    int32_t rc = 0;
    // Only the first few allocations are tried. The loop stops at the first one whose failure
    // makes loading return -1009, and a round that succeeds closes its session before the next
    // one.
    for (uint64_t k = 1; k < 4; ++k) {
        KSTestFailNthAlloc(k);
        rc = openVerify({&t});
        KSTestFailNthAlloc(0);
        if (rc == -1009) {
            break;
        }
        if (rc == 0) {
            ASSERT_EQ(verify_uninit(), 0);
        }
    }
    EXPECT_EQ(rc, -1009);
    // After a failed load the state is IDLE and slot 0 holds no template, so nothing partly loaded
    // remains.
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_IDLE);
    EXPECT_EQ(g_g3_enroll_db.templates[0], nullptr);
}

TEST_P(VerifyTest, MatchOrderAcrossSessionsAndInTheDecisionData)
{
    Bytes t = enrolTemplateA();
    Bytes probe = probeOf(cap(350));
    Bytes out(16, 0);
    ASSERT_EQ(openVerify({&t, &t, &t}), 0);
    _verify_info_ v = hostInfo(probe, out);
    v.learning = 0;
    v.finger_filter = 2;
    // A filtered match at slot 2 reorders the shared match order to {2,0,1,3,4}, and the rest of
    // the test follows that order.
    ASSERT_EQ(verify(&v), 0);
    EXPECT_EQ(v.matched_index, 2);
    ASSERT_EQ(verify_uninit(), 0);
    // The same count keeps the order; the record carries it.
    ASSERT_EQ(openVerify({&t, &t, &t}), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{2, 0, 1, 3, 4}));
    ASSERT_EQ(verify_uninit(), 0);
    // uninit returns the decision record. It is encrypted with AES-ECB under a key read from the
    // key file.
    Bytes record = uninit();
    const Bytes keys = readFile(keyFile());
    ASSERT_EQ(keys.size(), static_cast<size_t>(G3_KEY_FILE_SIZE));
    Bytes plain = record;
    // Only the first 64 bytes are decrypted. They hold the marker 'A','E' at bytes 0 and 1, and
    // the five int32 order entries at bytes 16 to 35.
    ASSERT_EQ(AESDecrypt(plain.data(), keys.data(), 64, G3_DECISION_DATA_KEY_LEN, G3_IV, AES_MODE_ECB), 0);
    ASSERT_EQ(plain[0], 'A');
    ASSERT_EQ(plain[1], 'E');
    std::vector<int32_t> stored(5);
    memcpy(stored.data(), plain.data() + 16, 20);
    EXPECT_EQ(stored, (std::vector<int32_t>{2, 0, 1, 3, 4}));

    // Restored at the next initialisation; another count resets it.
    for (int i = 0; i < 5; ++i) {
        // Resetting the global order to identity makes the restore from the record visible.
        g_match_index_array[i] = i;
    }
    ASSERT_EQ(init(host_.type, record), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{2, 0, 1, 3, 4}));
    // With two templates the order resets to identity. The first two restored entries, 2 and 0,
    // leave slot 1 unvisited.
    ASSERT_EQ(openVerify({&t, &t}), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(verify_uninit(), 0);

    // A restored order that leaves a loaded slot unvisited is reset even
    // with the same count.
    const int32_t partial[5] = {3, 4, 0, 2, 1};
    memcpy(g_match_index_array, partial, sizeof partial);
    // {3,4,0,2,1} fails with two templates because its first two entries, 3 and 4, name neither
    // loaded slot. {1,0,4,2,3} starts with both 1 and 0 and is kept.
    ASSERT_EQ(openVerify({&t, &t}), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(verify_uninit(), 0);
    const int32_t covering[5] = {1, 0, 4, 2, 3};
    memcpy(g_match_index_array, covering, sizeof covering);
    ASSERT_EQ(openVerify({&t, &t}), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{1, 0, 4, 2, 3}));
}

TEST_P(VerifyTest, ExtractionOutputsAndFailures)
{
    Bytes feature(G3_PROBE_BUFFER_SIZE, 0);
    _extract_info info{};
    info.image = image_.data();
    info.feature_out = feature.data();
    info.width = host_.width;
    info.height = host_.height;
    info.capacity = G3_PROBE_BUFFER_SIZE;
    g3_features *set = cap(360);
    int32_t recordLen = 0;
    // A null output pointer asks only for the record length. The required capacity is that length
    // plus G3_ENVELOPE_OVERHEAD.
    ASSERT_EQ(g3_compress_feature(set, nullptr, &recordLen, g_opt), 0);
    // One byte short of the envelope.
    push(set);
    // Each extract_feature call takes the next queued capture. So the failing call below consumes
    // this set, and a fresh capture from the same seed is queued before the next call.
    info.capacity = recordLen + G3_ENVELOPE_OVERHEAD - 1;
    // A preset of 77 shows that a failed extraction resets feature_size to 0.
    info.feature_size = 77;
    EXPECT_EQ(extract_feature(&info), -1028);
    EXPECT_EQ(info.feature_size, 0);
    push(cap(360));
    info.capacity = recordLen + G3_ENVELOPE_OVERHEAD;
    EXPECT_EQ(extract_feature(&info), 0);
    EXPECT_EQ(info.feature_size, recordLen + G3_ENVELOPE_OVERHEAD);
    g3_features *back = nullptr;
    ASSERT_EQ(g3_unpack_verify_template(&back, feature.data(), info.feature_size), 0);
    // The probe record holds only valid entries: its count equals valid_feature_count after
    // unpacking.
    EXPECT_EQ(back->count, valid_feature_count(back));
    g3_free_features(back);
    // Extraction failure and null arguments.
    push(nullptr);
    EXPECT_EQ(extract_feature(&info), -1019);
    EXPECT_EQ(info.feature_size, 0);
    _extract_info none = info;
    none.image = nullptr;
    EXPECT_EQ(extract_feature(&none), -1007);
    EXPECT_EQ(extract_feature(nullptr), -1007);
}

// Stacked image: a capture of another size restarts the stack; one of the
// same size merges pixel by pixel and is extracted again.
TEST_P(VerifyTest, StackedImageRestartsOnAnotherSize)
{
    Bytes feature(G3_PROBE_BUFFER_SIZE, 0);
    Bytes stackFeature(G3_PROBE_BUFFER_SIZE, 0);
    Bytes first(120 * 25, 0);
    Bytes second(57 * 46, 0);
    Bytes third(57 * 46, 0);
    // Different multipliers give each image its own byte pattern, so the pixel-wise maximum of
    // second and third differs from both of them in many places.
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<uint8_t>(i * 7);
    }
    for (size_t i = 0; i < second.size(); ++i) {
        second[i] = static_cast<uint8_t>(i * 13);
        third[i] = static_cast<uint8_t>(i * 29 + 5);
    }
    Bytes stackOut(120 * 25, 0);
    // The lambda runs one stacked extraction into the shared buffers and returns the result code
    // together with the size of the stacked image's feature record.
    auto run = [&](Bytes &img, int32_t w, int32_t h, int32_t cont) {
        _extract_info info{};
        info.image = img.data();
        info.feature_out = feature.data();
        info.stack_image_out = stackOut.data();
        info.width = w;
        info.height = h;
        info.capacity = G3_PROBE_BUFFER_SIZE;
        info.stack_enable = 1;
        info.stack_continue = cont;
        info.stack_features_wanted = 1;
        info.stack_feature_out = stackFeature.data();
        const int32_t rc = extract_feature(&info);
        return std::make_pair(rc, info.stack_feature_size);
    };
    push(cap(370));
    EXPECT_EQ(run(first, 120, 25, 0).first, 0);
    EXPECT_EQ(g_max_img_width, 120);
    push(cap(371));
    // A size change with continue set still restarts the stack. The stack becomes a copy of the
    // new capture, its dimensions are recorded, and no stacked features are made.
    EXPECT_EQ(run(second, 57, 46, 1).first, 0);
    EXPECT_EQ(g_max_img_width, 57);
    EXPECT_EQ(g_max_img_height, 46);
    EXPECT_EQ(Bytes(stackOut.begin(), stackOut.begin() + 57 * 46), second);
    EXPECT_EQ(g_max_img_feat, nullptr);
    push(cap(372));
    // A same-size merge takes two queued captures, one for the capture and one for the merged
    // image. script() is empty at the end, so exactly these two were taken.
    push(cap(373)); // the stacked image's own extraction
    const auto merged = run(third, 57, 46, 1);
    EXPECT_EQ(merged.first, 0);
    EXPECT_GT(merged.second, 0);
    for (size_t i = 0; i < third.size(); ++i) {
        // Merging keeps the brighter pixel of the stored stack and the new capture.
        ASSERT_EQ(stackOut[i], std::max(second[i], third[i])) << i;
    }
    ASSERT_NE(g_max_img_feat, nullptr);
    EXPECT_EQ(script().size(), 0u);
}

// ------------------------------------------------------- out-buffer rule

// A template of `sets` sets holding `entries` entries of descriptor type 3 in
// all; set 0 (64 entries, on the left half of the frame) is the one probes
// match.
List bigTemplate(const g3sets::Frame &frame, int sets, int entries, Set *first)
{
    // Set 0 is captured in full from a 64-entry master on the left half of the frame. Its width is
    // then set to the whole frame, while its entries stay on the left.
    g3_enroll_feature *list = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
    const g3sets::Master left = g3sets::makeMaster(4242, g3sets::Frame{frame.width / 2, frame.height}, 64);
    g3sets::CaptureSpec all;
    all.keepPercent = 100;
    first->reset(g3sets::capture(left, all));
    (*first)->width = static_cast<uint16_t>(frame.width);
    EXPECT_EQ(g3_append_feature(&list, first->get()), 0);
    // The remaining entries are spread over sets 1 to sets-1 by integer division, and the last set
    // takes what is left. For example, with 61 sets, 4144 entries and 64 in set 0, each of the 60
    // sets gets 4080/60 = 68.
    int left_entries = entries - (*first)->count;
    for (int s = 1; s < sets; ++s) {
        const int n = left_entries / (sets - s);
        left_entries -= n;
        // The other masters use seeds 7000+s over the whole frame. The EXPECT checks that each
        // capture keeps exactly n entries, so the total stays exact.
        const g3sets::Master m = g3sets::makeMaster(7000 + static_cast<uint64_t>(s), frame, n, 4, 2);
        g3_features *c = g3sets::capture(m, all);
        EXPECT_EQ(c->count, n);
        EXPECT_EQ(g3_append_feature(&list, c), 0);
        g3_free_features(c);
    }
    return List(list);
}

struct RuleCase {
    int sets;
    int entries;
    // This is the packed length of the E record before learning, without the envelope.
    int32_t record; // E record before learning
    bool fits;      // the learned envelope fits the host's buffer
};

TEST_P(VerifyTest, LearnedEnvelopeLargerThanTheBufferIsNotWritten)
{
    // The two records differ by one byte. After learning, the 17-set case fills the host's buffer
    // exactly, since out_size equals G3_TEMPLATE_BUFFER_SIZE below, so the 61-set case overflows
    // it by one byte.
    const RuleCase cases[] = {{61, 4144, 286647, false}, {17, 4151, 286646, true}};
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.sets);
        // The size limit is set to the buffer size so that the host's buffer, not a smaller limit,
        // decides whether the result fits.
        g_opt->template_size_limit = G3_TEMPLATE_BUFFER_SIZE;
        learnEverything();
        Set first;
        List list = bigTemplate(host_.frame, c.sets, c.entries, &first);
        int32_t eLen = 0;
        ASSERT_EQ(g3_compress_enroll_feature(list.get(), nullptr, &eLen, g_opt), 0);
        ASSERT_EQ(eLen, c.record);
        uint8_t *packed = nullptr;
        int32_t packedLen = 0;
        ASSERT_EQ(g3_pack_enroll_template(list.get(), &packed, &packedLen, nullptr), 0);
        Bytes t(packed, packed + packedLen);
        // The packed copy is made before the buffer is freed with KSFree.
        KSFree(packed);
        // The probe is set 0 plus one feature far from all of its entries.
        g3_features *p = g3_alloc_features(first->count + 1);
        ASSERT_EQ(g3_copy_features(p, first.get()), 0);
        g3_feature extra = first->entries[0];
        // The extra feature sits at three quarters of the width, on the right half. Set 0's
        // entries all lie on the left, so the extra feature has no partner there and learning adds
        // it.
        extra.x = host_.frame.width * 3 / 4;
        extra.y = host_.frame.height / 2;
        for (int b = 0; b < g3sets::kDescriptorBytes; ++b) {
            extra.descriptor[b] = static_cast<uint8_t>(b * 73 + 19);
        }
        // The descriptor is filled with a fixed arithmetic pattern, then the top two bits of its
        // last byte are cleared.
        extra.descriptor[g3sets::kDescriptorBytes - 1] &= 0x3F;
        p->entries[p->count++] = extra;
        Bytes probe = probeOf(p);

        ASSERT_EQ(openVerify({&t}), 0);
        const int32_t before = validEntries(g_g3_enroll_db.templates[0]);
        Bytes out(G3_TEMPLATE_BUFFER_SIZE, 0xC3);
        _verify_info_ v = hostInfo(probe, out);
        int32_t rc = 0;
        const std::string log = printed([&] { rc = verify(&v); });
        EXPECT_EQ(rc, 0);
        // Learning grows the database template by one entry even when the result cannot be written
        // out.
        EXPECT_EQ(validEntries(g_g3_enroll_db.templates[0]), before + 1);
        int32_t learnedLen = 0;
        ASSERT_EQ(g3_compress_enroll_feature(g_g3_enroll_db.templates[0], nullptr, &learnedLen, g_opt), 0);
        // The one learned entry lengthens the record by 69 bytes.
        EXPECT_EQ(learnedLen, c.record + 69);
        if (c.fits) {
            EXPECT_EQ(v.out_size, G3_TEMPLATE_BUFFER_SIZE);
            EXPECT_EQ(v.updated, 1);
            EXPECT_EQ(v.matched_index, 0);
            EXPECT_GT(v.score, 0);
            Bytes back(out.begin(), out.begin() + v.out_size);
            List l = unpackTemplate(back);
            ASSERT_TRUE(l);
            EXPECT_EQ(validEntries(l.get()), before + 1);
        } else {
            // If the learned envelope does not fit, verify still returns 0. It reports no match,
            // score 0 and no update, leaves every byte of out at 0xC3, and logs 992018 with -1008.
            EXPECT_EQ(v.out_size, 0);
            EXPECT_EQ(v.updated, 0);
            EXPECT_EQ(v.score, 0);
            EXPECT_EQ(v.matched_index, -1);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xC3; }));
            EXPECT_NE(log.find("992018==>-1008 ,Fail"), std::string::npos);
        }
        ASSERT_EQ(verify_uninit(), 0);
    }
}

// Pattern detection before matching: with detection on, each verified probe
// becomes the fixed-pattern reference; features on a set SPD mask cell are
// revoked before the comparison.
TEST_P(VerifyTest, ProbeBecomesTheReferenceAndTheMaskRevokes)
{
    Bytes t = enrolTemplateA();
    Bytes first = probeOf(cap(380));
    Bytes second = probeOf(cap(381, nullptr, 2, 1));
    Bytes out(16, 0);
    ASSERT_EQ(openVerify({&t}), 0);
    // With detection on, the first verify stores its probe as the fixed-pattern reference.
    g_fixed_pattern_enable = 1;
    _verify_info_ v = hostInfo(first, out);
    v.learning = 0;
    EXPECT_EQ(verify(&v), 0);
    ASSERT_NE(g_fixed_pattern_ref, nullptr);
    g3_features *p = nullptr;
    ASSERT_EQ(g3_unpack_verify_template(&p, second.data(), static_cast<int32_t>(second.size())), 0);
    v = hostInfo(second, out);
    v.learning = 0;
    // The result of this verify is not checked. What matters is that the reference it leaves is
    // the second probe as unpacked, compared by count and by the first entry's x.
    verify(&v);
    // The reference is now the second probe as it was unpacked.
    EXPECT_EQ(g_fixed_pattern_ref->count, p->count);
    EXPECT_EQ(g_fixed_pattern_ref->entries[0].x, p->entries[0].x);
    g3_free_features(p);
    // The test releases the reference itself and switches detection off, so the mask part runs
    // without fixed-pattern revocation.
    g3_free_features(g_fixed_pattern_ref);
    g_fixed_pattern_ref = nullptr;
    g_fixed_pattern_enable = 0;

    // A mask over the whole frame leaves the probe nothing to match with.
    spd_mask_info mask{};
    mask.mask_width = host_.frame.width;
    mask.mask_height = host_.frame.height;
    mask.mask = G3CAllocByteImage(mask.mask_width, mask.mask_height);
    // Every mask cell at 255 revokes every probe feature, so verify misses with 104. Removing the
    // mask lets the same probe match again.
    memset(mask.mask[0], 255, static_cast<size_t>(mask.mask_width) * static_cast<size_t>(mask.mask_height));
    mask.ready = 1;
    g_spd_info = &mask;
    v = hostInfo(first, out);
    v.learning = 0;
    EXPECT_EQ(verify(&v), 104);
    g_spd_info = nullptr;
    G3FreeImage(mask.mask);
    v = hostInfo(first, out);
    v.learning = 0;
    EXPECT_EQ(verify(&v), 0);
}

// -------------------------------------------------------- order and queue

TEST(MatchOrder, SortMovesTheSlotToTheFront)
{
    struct Case {
        int32_t count;
        int32_t slot;
        std::vector<int32_t> want;
    } cases[] = {
        {5, 3, {3, 0, 1, 2, 4}}, {5, 0, {0, 1, 2, 3, 4}}, {3, 2, {2, 0, 1, 3, 4}},
        {3, 4, {0, 1, 2, 3, 4}}, {2, 4, {0, 1, 2, 3, 4}}, {5, 4, {4, 0, 1, 2, 3}},
    };
    // The slot moves to the front and the other entries keep their order. A slot at or past count,
    // as in {3,4} and {2,4}, leaves the order unchanged, and entries past count stay in place.
    for (const Case &c : cases) {
        int32_t o[5] = {0, 1, 2, 3, 4};
        SortMatchingIndex(o, c.count, c.slot);
        EXPECT_EQ(std::vector<int32_t>(o, o + 5), c.want) << c.count << " " << c.slot;
    }
}

TEST_P(VerifyTest, QueueKeepsTheEightLatestAndFindsAHit)
{
    g3_verify_queue *list = alloc_queue_list();
    ASSERT_NE(list, nullptr);
    std::vector<Set> sets;
    // Nine sets go into queue 3. The count stops at 8, and position 7 holds the ninth, newest set.
    for (int i = 0; i < 9; ++i) {
        sets.emplace_back(other(400 + static_cast<uint64_t>(i)));
        ASSERT_EQ(add_queue(&list[3], sets.back().get()), 0);
    }
    EXPECT_EQ(list[3].count, 8);
    // Only the counts are compared. sets[8]'s count appearing at position 7 shows that the oldest
    // set was dropped.
    EXPECT_EQ(list[3].sets[7]->count, sets[8]->count);
    EXPECT_EQ(add_queue(nullptr, sets[0].get()), -1028);
    EXPECT_EQ(add_queue(&list[0], nullptr), -1028);
    g3_verify_queue *saved = g_queue_list;
    // queue_match reads the global g_queue_list, so the test list is swapped in and the original
    // is restored afterwards.
    g_queue_list = list;
    int32_t slot = -1;
    int32_t score = 0;
    EXPECT_EQ(queue_match(sets[8].get(), &slot, &score), 0);
    EXPECT_EQ(slot, 3);
    // The queued copy of sets[8] gives a hit in queue 3 with a score above 399. A set from master
    // B gives return code 0 but leaves slot at -1.
    EXPECT_GT(score, 399);
    slot = -1;
    Set stranger(cap(401, &masterB_));
    EXPECT_EQ(queue_match(stranger.get(), &slot, &score), 0);
    EXPECT_EQ(slot, -1);
    g_queue_list = saved;
    EXPECT_EQ(clean_queue(nullptr), -1028);
    free_queue_list(list);
}

} // namespace
