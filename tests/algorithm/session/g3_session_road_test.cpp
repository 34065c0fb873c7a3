// The host's whole road with the real extraction on synthetic prints: an
// enrolment of one finger, verifications of a genuine and an impostor
// capture, and the decision data the next initialisation loads.
#include "AlgoFixture.h"
#include "g3_lib_record.h"
#include "g3_session.h"
#include "g3_table.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace
{

class HostRoad : public AlgoTest, public ::testing::WithParamInterface<synth::Sensor>
{
protected:
    // Renders the given impression of the given finger from the standard set, for the sensor this
    // instance runs with.
    synth::Image capture(uint32_t finger, uint32_t impression)
    {
        const synth::Finger &f = set_.fingers[finger];
        return synth::make_capture(synth::make_master(f.master_seed), GetParam(),
                                   f.impressions[impression].seed, synth::standard_params(GetParam()))
            .img;
    }
    void SetUp() override
    {
        AlgoTest::SetUp();
        set_ = synth::standard_set(GetParam(), 5, 2, 20);
        // This test needs the real extraction hook, not a scripted one.
        ASSERT_EQ(g3_session_extract != nullptr, true);
    }
    synth::StandardSet set_;
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostRoad, ::testing::Values(synth::Sensor::RI528, synth::Sensor::VO520),
                         [](const auto &info) { return std::string(synth::sensor_name(info.param)); });

TEST_P(HostRoad, EnrolVerifyAndKeepTheDecisionData)
{
    const uint32_t type = static_cast<uint32_t>(GetParam());
    ASSERT_EQ(init(type), 0);
    // The match-prediction table is loaded before any session opens.
    ASSERT_EQ(g3api_load_table(G3_TABLE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT), 0);

    // Enrolment as the host drives it.
    g3_enroll_context *ctx = enroll_init();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(set_enroll_context(ctx, 1215, 6), 0);
    ASSERT_EQ(set_enroll_context(ctx, 1229, 1), 0);
    // Every code any capture may return on the way; anything else fails the check.
    const std::set<int32_t> enrolCodes = {1, 2, 4, -1, -8, -1019, -1000};
    int32_t rc = 0;
    uint32_t next = 0;
    // The loop stops at completion or when the enrolment impressions run out. The assertion below
    // then needs completion.
    for (; next < synth::kEnrolImpressions && rc != 2; ++next) {
        synth::Image img = capture(0, next);
        int32_t progress = 0, dx = 0, dy = 0, score = 0, dir = 0, engine = 0;
        rc = enroll_ex(img.px.data(), img.w, img.h, ctx, &progress, 0, 0, &dx, &dy, &score, &dir, &engine);
        EXPECT_EQ(enrolCodes.count(rc), 1u) << rc;
        EXPECT_TRUE(progress >= 0 && progress <= 100);
    }
    ASSERT_EQ(rc, 2);
    int32_t len = 0;
    const uint8_t *t = get_enroll_template(ctx, &len);
    ASSERT_NE(t, nullptr);
    // The template is copied before enroll_uninit closes the session that produced it.
    Bytes tmpl(t, t + len);
    ASSERT_EQ(enroll_uninit(ctx), 0);
    g3_enroll_feature *list = nullptr;
    // The handed-over bytes must unpack as an enrolment template.
    ASSERT_EQ(g3_unpack_enroll_template(&list, tmpl.data(), len, nullptr), 0);
    g3_free_enroll_feature(list);

    // Verifications, one session per capture as the host opens them.
    auto verifyOne = [&](const synth::Image &img, int32_t *score) {
        Bytes probe(G3_PROBE_BUFFER_SIZE, 0);
        _extract_info info{};
        info.image = const_cast<uint8_t *>(img.px.data());
        info.feature_out = probe.data();
        info.width = info.second_width = img.w;
        info.height = info.second_height = img.h;
        info.capacity = G3_PROBE_BUFFER_SIZE;
        uint8_t *ptrs[1] = {tmpl.data()};
        int32_t lens[1] = {static_cast<int32_t>(tmpl.size())};
        _verify_init_ vi{ptrs, lens, 1};
        EXPECT_EQ(verify_init(&vi), 0);
        const int32_t ex = extract_feature(&info);
        EXPECT_TRUE(ex == 0 || ex == -1019) << ex;
        Bytes out(G3_TEMPLATE_BUFFER_SIZE, 0);
        _verify_info_ v{};
        // After a failed extraction, verify gets no probe and is told the extraction result.
        v.probe = ex == 0 ? probe.data() : nullptr;
        v.probe_size = info.feature_size;
        v.out_template = out.data();
        v.matched_index = -1;
        v.finger_filter = -1;
        v.learning = 1;
        v.queue_index = -1;
        v.extract_result = ex;
        const int32_t r = verify(&v);
        EXPECT_TRUE(r == 0 || r == 104) << r;
        if (ex == 0) {
            g3_features *p = nullptr;
            EXPECT_EQ(g3_unpack_verify_template(&p, probe.data(), info.feature_size), 0);
            g3_free_features(p);
        }
        if (r == 0 && v.updated == 1 && v.out_size > 0) {
            // The updated template replaces the stored one.
            g3_enroll_feature *l = nullptr;
            EXPECT_EQ(g3_unpack_enroll_template(&l, out.data(), v.out_size, nullptr), 0);
            g3_free_enroll_feature(l);
            tmpl.assign(out.begin(), out.begin() + v.out_size);
        }
        EXPECT_EQ(verify_uninit(), 0);
        *score = v.score;
        return r;
    };
    int32_t genuine = 0;
    int32_t impostor = 0;
    int accepted = 0;
    // Impressions after the enrolment ones are genuine captures of finger 0. Finger 1 supplies the
    // impostors.
    for (uint32_t i = synth::kEnrolImpressions; i < synth::kEnrolImpressions + 4; ++i) {
        accepted += verifyOne(capture(0, i), &genuine) == 0 ? 1 : 0;
    }
    int rejected = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        rejected += verifyOne(capture(1, i), &impostor) == 104 ? 1 : 0;
    }
    EXPECT_GE(accepted, 1) << "no genuine capture was accepted";
    EXPECT_EQ(rejected, 4) << "an impostor capture was accepted";

    // The decision data written at the end loads as a valid record.
    const Bytes record = uninit();
    g_log_level = 3;
    int32_t again = 0;
    const std::string log = printed([&] { again = init(type, record); });
    g_log_level = 4;
    EXPECT_EQ(again, 0);
    EXPECT_NE(log.find("990202==>good"), std::string::npos);
}

} // namespace
