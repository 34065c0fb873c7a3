// Exit rules and algorithm answers that a real print rarely gives, against
// the scriptable stand-in of the host algorithm: a chosen code per call, the
// learned template handed out or kept, the decision data written back.
#include <gtest/gtest.h>

#include "LocalStorage_MOH.h"
#include "MOHG3Fixture.h"
#include "MohAlgoStandIn.h"

namespace mohtest
{
namespace
{

struct FreshStandIn {
    FreshStandIn() { mohstandin::reset(); }
};

// FreshStandIn is listed first among the bases, so its constructor resets the mohstandin state
// before MohFixture's constructor runs; every test of this fixture therefore starts from a fresh
// algorithm state.
class StandIn : public FreshStandIn, public MohFixture, public ::testing::Test
{
protected:
    StandIn() : MohFixture(kRowCases[0]) {}

    // Returns an empty vector when readRecord gives a nonzero result, for example for a slot
    // without a record. Otherwise it copies templateLength bytes out of the record before freeing
    // it, so the returned bytes do not depend on the freed record.
    Bytes storedTemplate(uint64_t slot)
    {
        LocalStorage_MOH store(kTemplateDir.c_str());
        MOHRecord *rec = nullptr;
        if (store.readRecord(slot, &rec) != 0)
            return {};
        Bytes t(MOHRecord_template(rec), MOHRecord_template(rec) + rec->templateLength);
        LocalStorage_MOH::freeMOHRecord(rec);
        return t;
    }
};

// A plain TEST has no fixture, so it resets the shared state itself. The calls run in a fixed
// order: a second initialization, a second enroll_init and an uninit without a matching init are
// all refused while the one process-wide state is held.
TEST(StandInAlgorithm, KeepsOneProcessWideState)
{
    mohstandin::reset();
    const Bytes zeros(64, 0);
    ASSERT_EQ(algorithm_initialization_by_sensor(zeros.data(), 64, 19, 0), 0);
    EXPECT_EQ(algorithm_initialization_by_sensor(zeros.data(), 64, 19, 0), -1022);
    EXPECT_EQ(mohstandin::state(), mohstandin::State::Idle);
    _verify_init_ vi{nullptr, nullptr, 6};
    EXPECT_EQ(verify_init(&vi), -1024);
    EXPECT_EQ(verify_uninit(), -1022);
    g3_enroll_context *ctx = enroll_init();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(enroll_init(), nullptr);
    // The same context is refused with 81 (-1889) and with a null context (-1007), then accepted
    // with 2.
    EXPECT_EQ(set_enroll_context(ctx, 1215, 81), -1889);
    EXPECT_EQ(set_enroll_context(nullptr, 1215, 2), -1007);
    ASSERT_EQ(set_enroll_context(ctx, 1215, 2), 0);
    const Bytes flat(57 * 46, 128);
    int32_t progress = 0, a = 0, b = 0, c = 0, d = 0, e = 0;
    // A uniform image of 128s is refused with -1019 before any image is accepted.
    EXPECT_EQ(enroll_ex(flat.data(), 57, 46, ctx, &progress, 0, 0, &a, &b, &c, &d, &e), -1019);
    const Bytes img = fpsim::SimModule::g3Pattern(1, 0, 57, 46);
    EXPECT_EQ(enroll_ex(img.data(), 57, 46, ctx, &progress, 0, 0, &a, &b, &c, &d, &e), 1);
    // Feeding the same accepted image again gives -8 and does not advance the enrolment.
    EXPECT_EQ(enroll_ex(img.data(), 57, 46, ctx, &progress, 0, 0, &a, &b, &c, &d, &e), -8) << "redundant";
    const Bytes img2 = fpsim::SimModule::g3Pattern(1, 1, 57, 46);
    // After the context was set with 2, the second distinct image answers 2 and progress reaches
    // 100. Any further image is refused with -3.
    EXPECT_EQ(enroll_ex(img2.data(), 57, 46, ctx, &progress, 0, 0, &a, &b, &c, &d, &e), 2);
    EXPECT_EQ(progress, 100);
    EXPECT_EQ(enroll_ex(img2.data(), 57, 46, ctx, &progress, 0, 0, &a, &b, &c, &d, &e), -3);
    int32_t len = 0;
    EXPECT_NE(get_enroll_template(ctx, &len), nullptr);
    EXPECT_EQ(enroll_uninit(ctx), 0);
    EXPECT_EQ(mohstandin::state(), mohstandin::State::Idle);
    Bytes out(64, 0);
    // The algorithm writes its decision data into the caller's 64-byte buffer when it stops, and
    // only then leaves Idle for Stopped.
    algorithm_uninitialization(out.data(), 64);
    EXPECT_EQ(out[0], 1) << "decision data written back";
    EXPECT_EQ(mohstandin::state(), mohstandin::State::Stopped);
}

TEST_F(StandIn, EnrolmentGoesOnOrEndsByTheCode)
{
    struct Case {
        int32_t algorithm;
        uint32_t code;
        bool goesOn;
    };
    // Each row pairs the algorithm code scripted for one enrol step with the code the state call
    // must return, and says whether the enrolment goes on or ends.
    const Case cases[] = {
        {1, 0x80000024, true},      {4, 0x80000024, true},      {-8, 0x80000023, true},
        {-1004, 0x80000023, true},  {-1, 0x80000022, true},     {-1019, 0x8000001F, true},
        {-2, 0x8000001F, true},     {-3, 0x8000001E, false},    {-1009, 0x80000009, false},
        {-1010, 0x8000000E, false}, {-1021, 0x80000019, false}, {-1001, 0x8000001A, false},
        {407, 0x8000000A, false},   {-1013, 0x80000004, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.algorithm);
        // Each case starts a fresh enrolment into slot 3 and aborts it afterwards, so no case sees
        // the state a previous case left behind.
        const _COSAPI_EnrollFPMessage m = enrolMessage(3);
        ASSERT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), 0u);
        pushFinger(1, 0, 2);
        mohstandin::scriptEnroll({c.algorithm});
        // History is cleared so commands() holds only what this one poll sent. An ending case
        // shows the 0xF2 abort as its last command.
        rig().sim().clearHistory();
        EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), c.code);
        EXPECT_EQ(rig().commands().back() == 0xF2, !c.goesOn);
        EXPECT_EQ(mohstandin::state() == mohstandin::State::Enrolling, c.goesOn);
        const uint32_t nextCall = COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr);
        EXPECT_EQ(nextCall == toU32(CosRet::DEV_STATE_INVALID), !c.goesOn) << std::hex << nextCall;
        EXPECT_EQ(COSAPI_AbortFP(ctx(), nullptr), 0u);
        // Drops captures the poll did not consume, so they do not reach the next case's enrolment.
        rig().sim().clearCaptures();
    }
    // No case reaches a completed enrolment, so neither the slot file nor the state file may
    // exist.
    EXPECT_FALSE(m_root.exists(slotFile(3)));
    EXPECT_FALSE(m_root.exists(kRowStateFile)) << "only a completed enrolment saves the state";
}

TEST_F(StandIn, ModuleStatusesAndMissingTemplatesInTheExitRules)
{
    const _COSAPI_EnrollFPMessage m = enrolMessage(3);
    ASSERT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), 0u);
    EXPECT_EQ(mohstandin::enrolCount(), 16);
    EXPECT_EQ(mohstandin::enrolRedundant(), 1);
    rig().sim().pushCapture(fpsim::G3Capture::failure(0xE7)); // no finger: goes on
    rig().sim().pushCapture(fpsim::G3Capture::failure(0xE8)); // partial: goes on
    rig().sim().pushCapture(fpsim::G3Capture::failure(0xFA)); // state: ends
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), 0x8000001Fu);
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), 0x80000020u);
    // The third status ends the enrolment, and the algorithm is stopped rather than left idle.
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), toU32(CosRet::DEV_STATE_INVALID));
    EXPECT_EQ(mohstandin::state(), mohstandin::State::Stopped);

    // Verification: no finger and partial are answered as waiting.
    ASSERT_EQ(enrol(1, 1).back(), 0u);
    const _COSAPI_VerifyFPMessage v = rangeMessage(1, 1);
    ASSERT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &v), 0u);
    rig().sim().pushCapture(fpsim::G3Capture::failure(0xE7));
    rig().sim().pushCapture(fpsim::G3Capture::failure(0xE8));
    rig().sim().pushCapture(fpsim::G3Capture::wait());
    pushFinger(1, 20, 1);
    // The scripted -1019 answers the extraction of the pushed finger frame. The fourth poll below
    // reports it as waiting.
    mohstandin::scriptExtract({-1019});
    uint64_t count = 1;
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), toU32(CosRet::DEV_WAITING));
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), toU32(CosRet::DEV_WAITING));
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), toU32(CosRet::DEV_WAITING));
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count),
              toU32(CosRet::DEV_WAITING)) << "no features: waiting";
    EXPECT_EQ(mohstandin::state(), mohstandin::State::Idle) << "the verify store closed, the algorithm kept";
    pushFinger(1, 21, 1);
    mohstandin::scriptExtract({-1028});
    // A -1028 extraction result ends the verification with 0x80000002. The state call after it is
    // invalid.
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), 0x80000002u) << "ends";
    EXPECT_EQ(mohstandin::state(), mohstandin::State::Stopped);
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), toU32(CosRet::DEV_STATE_INVALID));
}

TEST_F(StandIn, ALearnedTemplateIsWrittenBackAndReadAgain)
{
    ASSERT_EQ(enrol(1, 1).back(), 0u);
    const Bytes before = storedTemplate(1);
    ASSERT_FALSE(before.empty());
    _COSAPI_VerifyFPResult r[1] = {};
    uint64_t count = 1;
    // A second image of the same finger matches. The template the algorithm learned from it is
    // written back in place of the stored one, with the same length but different bytes.
    ASSERT_EQ(verifyOnce(rangeMessage(1, 1), 1, 20, r, &count), 0u);
    const Bytes after = storedTemplate(1);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(after, before) << "the learned template replaced the stored one";
    // Snapshot of the call counters, so the next check counts only the second verification.
    const mohstandin::Calls calls = mohstandin::calls();
    count = 1;
    ASSERT_EQ(verifyOnce(rangeMessage(1, 1), 1, 21, r, &count), 0u)
        << "the learned template reads and matches";
    // The second verification must run verify_init exactly once, reading the learned template from
    // the store.
    EXPECT_EQ(mohstandin::calls().verifyInit, calls.verifyInit + 1);
    COSAPI_FreeFPRecord(&r[0].record);
}

TEST_F(StandIn, ALearnedTemplateTooLargeToHandOutLeavesTheStoredOne)
{
    ASSERT_EQ(enrol(1, 1).back(), 0u);
    const Bytes before = storedTemplate(1);
    // In both learn modes the learned template cannot be handed out. The match is still reported
    // with a count of 1, and the stored bytes stay as they were.
    for (mohstandin::Learn mode : {mohstandin::Learn::KeptTooLarge, mohstandin::Learn::OversizeFlag}) {
        mohstandin::setLearn(mode);
        _COSAPI_VerifyFPResult r[1] = {};
        uint64_t count = 1;
        EXPECT_EQ(verifyOnce(rangeMessage(1, 1), 1, 20, r, &count), 0u) << "the match stands";
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(storedTemplate(1), before);
        COSAPI_FreeFPRecord(&r[0].record);
    }
}

TEST_F(StandIn, ScriptedMatchAnswersAndNoMatch)
{
    ASSERT_EQ(enrol(1, 1).back(), 0u);
    _COSAPI_VerifyFPResult r[1] = {};
    uint64_t count = 1;
    // A scripted 104 from the verify step is reported as kNoMatch and stops the algorithm.
    mohstandin::scriptVerify({104});
    EXPECT_EQ(verifyOnce(rangeMessage(1, 1), 1, 20, r, &count), kNoMatch);
    EXPECT_EQ(mohstandin::state(), mohstandin::State::Stopped);
    mohstandin::scriptVerify({-1022});
    EXPECT_EQ(verifyOnce(rangeMessage(1, 1), 1, 20, r, &count), kNoMatch) << "any other code: no match";
}

TEST_F(StandIn, DecisionDataGoesBackAndForthThroughTheStateFile)
{
    ASSERT_EQ(enrol(1, 1).back(), 0u);
    // Completing an enrolment stops the algorithm, which writes its 64 bytes of decision data into
    // the state file.
    const Bytes saved = m_root.read(kRowStateFile);
    ASSERT_EQ(saved.size(), 64u);
    EXPECT_EQ(saved[0], 1) << "what the algorithm wrote back at its stop";
    const _COSAPI_VerifyFPMessage v = rangeMessage(1, 1);
    ASSERT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &v), 0u);
    // Starting a verification reads the state file back and passes exactly those bytes, and sensor
    // type 19, into the algorithm's initialization.
    EXPECT_EQ(mohstandin::lastDecisionData(), saved);
    EXPECT_EQ(mohstandin::lastSensorType(), 19u);
    EXPECT_EQ(COSAPI_AbortFP(ctx(), nullptr), 0u);
    EXPECT_EQ(m_root.read(kRowStateFile), saved) << "an abort saves nothing";
}

} // namespace
} // namespace mohtest
