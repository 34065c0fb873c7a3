// The accuracy report's readers of the baseline programs' files: any bytes
// are parsed or refused, the rates of whatever parses stay in [0, 1], and a
// keypoint baseline file that parses reads back in range, and the speed
// comparison's runs keep only complete repetitions; our scores file reads
// back both fingers of every trial in range (an impostor's two distinct) and learning rates in [0, 1].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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
    accuracy::SiftRun sr;
    if (accuracy::parse_sift_run(text, sr)) {
        // Each probe's score against each finger reads back in range (-2: not listed).
        for (uint32_t f = 0; f < sr.fingers; ++f) {
            for (uint32_t p = 0; p < sr.impressions - sr.enrol; ++p) {
                for (uint32_t t = 0; t < sr.fingers; ++t) {
                    if (sr.score(f, p, t) < -2) {
                        abort();
                    }
                }
            }
        }
    }
    accuracy::MinutiaeCounts mc;
    (void)accuracy::parse_minutiae(text, mc);
    // The speed runs keep only repetitions with both systems' positive times.
    std::vector<accuracy::SpeedSensor> speed;
    if (accuracy::parse_speed_runs(text, speed)) {
        for (const accuracy::SpeedSensor &s : speed) {
            for (const accuracy::SpeedRepetition &r : s.repetitions) {
                if (!(r.ratio() > 0) || r.ours_extract_s <= 0 || r.sift_extract_s <= 0) {
                    abort();
                }
            }
        }
    }
    // The goal over runs counts only repetitions it saw, met only when all reach it.
    for (const accuracy::SpeedSensor &s : speed) {
        const accuracy::SpeedGoal g =
            accuracy::speed_goal(speed, s.sensor.substr(0, s.sensor.find(':')), 100);
        if (g.at_or_above > g.repetitions || (g.verdict == accuracy::GoalVerdict::Met && g.lo < 100)) {
            abort();
        }
    }
    accuracy::ScoreFile sf;
    if (accuracy::parse_scores(text, sf)) {
        for (const auto *list : {&sf.genuine, &sf.impostor, &sf.subset}) {
            for (const accuracy::Trial &t : *list) {
                if (t.finger >= sf.fingers || t.against >= sf.fingers ||
                    (list == &sf.genuine) != (t.against == t.finger)) {
                    abort();
                }
            }
        }
        for (const accuracy::LearningCounts &l : {sf.off, sf.on}) {
            if (l.fnmr() < 0 || l.fnmr() > 1 || l.fmr() < 0 || l.fmr() > 1) {
                abort();
            }
        }
    }
    return 0;
}
