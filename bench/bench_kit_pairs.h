// The decision benchmarks' fixture: the accuracy harness enrols kit fingers
// 1000-1009 of a sensor's standard set (outside the evaluation fingers 0-99)
// through the sessions' own road and extracts their probes, paired as
// impostors (each probe against the next finger's template) or genuinely
// (each probe against its own finger's). The algorithm is process-wide state:
// one sensor at a time, set up when its first benchmark asks for it.
#pragma once
#include <ctime>
#include <memory>
#include <vector>

#include "harness.h"

namespace bench_kit
{

// Thread CPU time in seconds.
inline double cpuNow()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Pair {
    const g3_features *probe;
    g3_enroll_feature *tmpl;
};

inline accuracy::Config kitConfig(synth::Sensor sensor)
{
    accuracy::Config cfg;
    cfg.sensor = sensor;
    cfg.first_finger = 1000;
    cfg.fingers = 10;
    return cfg;
}

inline std::vector<Pair> pairs(const std::vector<accuracy::EnrolledFinger> &fs, bool genuine)
{
    std::vector<Pair> out;
    for (size_t a = 0; a < fs.size(); ++a) {
        g3_enroll_feature *t = fs[genuine ? a : (a + 1) % fs.size()].tmpl;
        for (const g3_features *p : fs[a].probes) {
            if (t != nullptr && p != nullptr) {
                out.push_back({p, t});
            }
        }
    }
    return out;
}

struct Fixture {
    synth::Sensor sensor;
    std::unique_ptr<accuracy::Enrolled> enrolled;
    std::vector<Pair> pairs[2]; // impostor, genuine
};

// The one live fixture; reset() it before the process ends.
inline std::unique_ptr<Fixture> &current()
{
    static std::unique_ptr<Fixture> f;
    return f;
}

inline const Fixture &fixture(synth::Sensor sensor)
{
    std::unique_ptr<Fixture> &cur = current();
    if (cur == nullptr || cur->sensor != sensor) {
        cur.reset();
        auto f = std::make_unique<Fixture>();
        f->sensor = sensor;
        f->enrolled = std::make_unique<accuracy::Enrolled>(kitConfig(sensor));
        f->pairs[0] = pairs(f->enrolled->fingers(), false);
        f->pairs[1] = pairs(f->enrolled->fingers(), true);
        cur = std::move(f);
    }
    return *cur;
}

} // namespace bench_kit
