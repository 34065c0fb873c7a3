// Decisions per second with the matcher's descriptor kernels, each beside
// the reference in the same iterations: the accuracy harness enrols kit
// fingers 1000-1009 of the sensor's standard set (outside the evaluation
// fingers) and extracts their probes; one iteration scores one pair (the
// verify session's score, learning off) once with the scalar reference scan
// over the records and once with the automatic kernel, cycling over
// impostor pairs (each probe against the next finger's template) or genuine
// pairs. Counters: "us_reference" and "us_kernel" (thread CPU time per
// decision), "per_s_reference" and "per_s_kernel", "speedup"; the label
// names the automatic kernel. A pair whose two scores differ stops the
// benchmark with an error.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "g3_lib.h"
#include "g3_match_scan.h"
#include "bench_kit_pairs.h"
#include "harness.h"

namespace
{

using namespace bench_kit;

void decisions(benchmark::State &state, synth::Sensor sensor, bool genuine)
{
    const Fixture &fx = fixture(sensor);
    const std::vector<Pair> &ps = fx.pairs[genuine ? 1 : 0];
    if (fx.enrolled->rc() != 0 || ps.empty()) {
        state.SkipWithError("no enrolled kit fingers");
        return;
    }
    const std::string kernel = g3scan::active().name;
    double tRef = 0, tNew = 0;
    size_t next = 0;
    for (auto _ : state) {
        const Pair &p = ps[next];
        next = next + 1 == ps.size() ? 0 : next + 1;
        g3scan::select("reference");
        const double c0 = cpuNow();
        const int64_t a = accuracy::verify_score(p.probe, p.tmpl);
        const double c1 = cpuNow();
        g3scan::select(nullptr);
        const int64_t b = accuracy::verify_score(p.probe, p.tmpl);
        const double c2 = cpuNow();
        tRef += c1 - c0;
        tNew += c2 - c1;
        if (a != b) {
            state.SkipWithError("the kernel's score differs from the reference's");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && tNew > 0) {
        state.counters["us_reference"] = tRef / n * 1e6;
        state.counters["us_kernel"] = tNew / n * 1e6;
        state.counters["per_s_reference"] = n / tRef;
        state.counters["per_s_kernel"] = n / tNew;
        state.counters["speedup"] = tRef / tNew;
    }
    state.SetLabel(kernel);
}

} // namespace

int main(int argc, char **argv)
{
    for (synth::Sensor sensor : {synth::Sensor::RI528, synth::Sensor::VO520}) {
        for (bool genuine : {false, true}) {
            const std::string name = std::string("BM_Decisions/") + synth::sensor_name(sensor) +
                                     (genuine ? "/genuine" : "/impostor");
            benchmark::RegisterBenchmark(
                name.c_str(), [sensor, genuine](benchmark::State &st) { decisions(st, sensor, genuine); });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    current().reset();
    benchmark::Shutdown();
    return 0;
}
