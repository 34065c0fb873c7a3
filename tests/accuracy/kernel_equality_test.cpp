// The matcher's descriptor-scan kernels against its reference (the scalar
// scan over the feature records): the accuracy harness's trials on a slice
// of the kit, run once per kernel this processor offers, must give the same
// templates, the same score for every genuine and impostor trial (so the
// same decisions) and the same learning-on outcome, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "g3_lib.h"
#include "g3_match_scan.h"
#include "harness.h"
#include "../support/Sanitizers.h"

namespace
{

struct KernelOverride {
    explicit KernelOverride(const char *name) { ok = g3scan::select(name); }
    ~KernelOverride() { g3scan::select(nullptr); }
    bool ok;
};

std::vector<uint8_t> bytesOf(const g3_enroll_feature *t)
{
    std::vector<uint8_t> out;
    if (t == nullptr) {
        return out;
    }
    for (int32_t k = 0; k < t->count; ++k) {
        const g3_features *s = t->sets[k];
        const auto *head = reinterpret_cast<const uint8_t *>(&s->count);
        out.insert(out.end(), head, head + sizeof s->count);
        const auto *e = reinterpret_cast<const uint8_t *>(s->entries);
        out.insert(out.end(), e, e + static_cast<size_t>(s->count) * sizeof(g3_feature));
    }
    return out;
}

struct Outcome {
    std::vector<std::vector<uint8_t>> templates;
    accuracy::Result result;
};

Outcome runWith(const char *kernel, const accuracy::Config &cfg)
{
    KernelOverride use(kernel);
    EXPECT_TRUE(use.ok) << kernel;
    Outcome o;
    {
        accuracy::Enrolled e(cfg);
        EXPECT_EQ(e.rc(), 0);
        for (const accuracy::EnrolledFinger &f : e.fingers()) {
            o.templates.push_back(bytesOf(f.tmpl));
        }
    }
    EXPECT_EQ(accuracy::run(cfg, o.result), 0);
    return o;
}

void expectSameTrials(const std::vector<accuracy::Trial> &a, const std::vector<accuracy::Trial> &b,
                      const char *what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].finger, b[i].finger) << what << " trial " << i;
        EXPECT_EQ(a[i].score, b[i].score) << what << " trial " << i;
    }
}

class KernelEquality : public ::testing::TestWithParam<synth::Sensor>
{
};

TEST_P(KernelEquality, EveryKernelScoresAsTheReference)
{
    accuracy::Config cfg;
    cfg.sensor = GetParam();
#if ZEL_UNDER_ASAN
    cfg.fingers = 2; // the sessions are slow under the sanitizers
#else
    cfg.fingers = 5;
#endif
    cfg.first_finger = 20;
    cfg.subset = 3;
    cfg.learning_run = true;
    const Outcome ref = runWith("reference", cfg);
    ASSERT_FALSE(ref.result.genuine.empty());
    ASSERT_FALSE(ref.result.impostor.empty());
    size_t count = 0;
    const g3scan::Kernel *ks = g3scan::kernels(&count);
    int tested = 0;
    for (size_t k = 0; k < count; ++k) {
        if (ks[k].scan == nullptr || !ks[k].available()) {
            continue;
        }
        SCOPED_TRACE(ks[k].name);
        ++tested;
        const Outcome o = runWith(ks[k].name, cfg);
        EXPECT_EQ(o.templates, ref.templates);
        expectSameTrials(o.result.genuine, ref.result.genuine, "genuine");
        expectSameTrials(o.result.impostor, ref.result.impostor, "impostor");
        expectSameTrials(o.result.impostor_subset, ref.result.impostor_subset, "impostor subset");
        EXPECT_EQ(o.result.threshold, ref.result.threshold);
        EXPECT_EQ(o.result.fta, ref.result.fta);
        EXPECT_EQ(o.result.fte, ref.result.fte);
        EXPECT_TRUE(o.result.learn_off == ref.result.learn_off);
        EXPECT_TRUE(o.result.learn_on == ref.result.learn_on);
    }
    EXPECT_GE(tested, 1); // the plain kernel runs everywhere
}

INSTANTIATE_TEST_SUITE_P(Sensors, KernelEquality,
                         ::testing::Values(synth::Sensor::RI528, synth::Sensor::VO520),
                         [](const ::testing::TestParamInfo<synth::Sensor> &i) {
                             return std::string(synth::sensor_name(i.param));
                         });

} // namespace
