// The accuracy report's readers of the baseline program's files: any bytes
// are parsed or refused, and the rates of whatever parses stay in [0, 1].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "baseline_results.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    accuracy::BaselineRun run;
    if (accuracy::parse_baseline_run(text, run)) {
        const accuracy::BaselineRates r = accuracy::baseline_rates(run);
        if (r.fmr < 0 || r.fmr > 1 || r.fnmr < 0 || r.fnmr > 1 || r.fnmr_generalised > 1 || r.fte > r.fingers ||
            r.probes_failed > r.probes) {
            abort();
        }
    }
    accuracy::BaselineSpeed s;
    // The slope and the extraction time are differences of timings and may be negative.
    if (accuracy::parse_baseline_speed(text, s) && (s.stages <= 0 || s.identify_1 < 0 || s.identify_50 < 0)) {
        abort();
    }
    return 0;
}
