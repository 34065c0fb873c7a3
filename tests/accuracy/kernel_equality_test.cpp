// The matcher's descriptor-scan kernels against its reference (the scalar
// scan over the feature records): the accuracy harness's trials on a slice
// of the kit, run with each kernel (skipped when this processor lacks it),
// must give the same templates, the same score for every genuine and
// impostor trial (so the same decisions) and the same learning-on outcome,
// bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "g3_lib.h"
#include "g3_match_scan.h"
#include "harness.h"
#include "../support/MatchKernels.h"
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

accuracy::Config configFor(synth::Sensor sensor)
{
    accuracy::Config cfg;
    cfg.sensor = sensor;
#if ZEL_UNDER_ASAN
    cfg.fingers = 2; // the sessions are slow under the sanitizers
#else
    cfg.fingers = 5;
#endif
    cfg.first_finger = 20;
    cfg.subset = 3;
    cfg.learning_run = true;
    return cfg;
}

// The reference's outcome on a sensor's slice, run once for every kernel's case.
const Outcome &referenceFor(synth::Sensor sensor)
{
    static std::map<synth::Sensor, Outcome> done;
    auto it = done.find(sensor);
    if (it == done.end())
        it = done.emplace(sensor, runWith("reference", configFor(sensor))).first;
    return it->second;
}

class KernelEquality : public ::testing::TestWithParam<std::tuple<synth::Sensor, std::string>>
{
};

TEST_P(KernelEquality, ScoresAsTheReference)
{
    const synth::Sensor sensor = std::get<0>(GetParam());
    const std::string &name = std::get<1>(GetParam());
    const g3scan::Kernel *kernel = test_support::kernelNamed(name);
    ASSERT_NE(kernel, nullptr);
    if (!kernel->available())
        GTEST_SKIP() << test_support::lacking(name);
    const Outcome &ref = referenceFor(sensor);
    ASSERT_FALSE(ref.result.genuine.empty());
    ASSERT_FALSE(ref.result.impostor.empty());
    const Outcome o = runWith(name.c_str(), configFor(sensor));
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

// Cases named sensor_kernel (scripts/test reads the kernel from the end).
INSTANTIATE_TEST_SUITE_P(Kernels, KernelEquality,
                         ::testing::Combine(::testing::Values(synth::Sensor::RI528, synth::Sensor::VO520),
                                            ::testing::ValuesIn(test_support::scanKernelNames())),
                         [](const ::testing::TestParamInfo<KernelEquality::ParamType> &i) {
                             return std::string(synth::sensor_name(std::get<0>(i.param))) + "_" +
                                    std::get<1>(i.param);
                         });

} // namespace
