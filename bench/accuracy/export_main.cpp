// accuracy_export: writes a data set of the synthetic kit for the baseline
// program (bench/baseline): the impressions as PGM images, set.txt and the
// trial list (each probe against its own finger and against the same seeded
// subset of other fingers that accuracy_report uses).
//
//   accuracy_export --sensor 29|19 --out DIR [--size WxH] [--first N]
//                   [--fingers N] [--subset K] [--subset-seed S]
//
// --size renders the sensor's impressions (same seeds and effects) through a
// window of another size, for the baseline's sanity runs.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "harness.h"
#include "synth.h"

namespace
{

// Parsed command line: the kit configuration shared with accuracy_report, the output directory,
// and a window size where 0 keeps the sensor's own.
struct Args {
    accuracy::Config cfg;
    std::string out;
    int w = 0, h = 0;
};

// Reads the arguments as key/value pairs, and any unknown key, malformed number or out-of-range
// value fails the whole parse. strtoull with base 0 also takes 0x and leading-zero forms, and num
// is false for empty or trailing text such as "29x".
bool parse(int argc, char **argv, Args &a)
{
    // The condition stops before a trailing key that has no value, and the parity check at the end
    // then rejects it.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char *v = argv[i + 1];
        char *end = nullptr;
        const uint64_t n = strtoull(v, &end, 0);
        const bool num = end != v && *end == '\0';
        if (k == "--out") {
            a.out = v;
        } else if (k == "--size") {
            char x = 0;
            // The value must be W, then 'x', then H, with both sides in 8..1024, as in 96x96;
            // "96X96" fails the separator check.
            if (sscanf(v, "%d%c%d", &a.w, &x, &a.h) != 3 || x != 'x' || a.w < 8 || a.h < 8 || a.w > 1024 ||
                a.h > 1024) {
                return false;
            }
        } else if (k == "--sensor" && num && (n == 29 || n == 19)) {
            a.cfg.sensor = static_cast<synth::Sensor>(n);
        } else if (k == "--first" && num && n < (1u << 30)) {
            a.cfg.first_finger = static_cast<uint32_t>(n);
        } else if (k == "--fingers" && num && n >= 2 && n <= 10000) {
            a.cfg.fingers = static_cast<uint32_t>(n);
        } else if (k == "--subset" && num && n <= 10000) {
            a.cfg.subset = static_cast<uint32_t>(n);
        } else if (k == "--subset-seed" && num) {
            a.cfg.subset_seed = n;
        } else {
            return false;
        }
    }
    // An even argc means a key was left without its value. --out is the only required key, and the
    // others keep Config's defaults.
    return (argc % 2) == 1 && !a.out.empty();
}

} // namespace

// Renders every impression, enrolment and probe alike, then writes set.txt and trials.txt. Exits 2
// on bad arguments and 1 on a failed write.
int main(int argc, char **argv)
{
    Args a;
    if (!parse(argc, argv, a)) {
        fprintf(stderr, "usage: %s --sensor 29|19 --out DIR [--size WxH] [--first N] [--fingers N] "
                        "[--subset K] [--subset-seed S]\n",
                argv[0]);
        return 2;
    }
    const accuracy::Config &c = a.cfg;
    // An existing directory is accepted, because mkdir's result is not checked; an unwritable path
    // shows up at the first image write.
    mkdir(a.out.c_str(), 0755);
    // These are the same standard set and impression parameters the report uses, so the files and
    // the trial lines name the very impressions it scores; only the window may differ.
    const synth::StandardSet set = synth::standard_set(c.sensor, c.first_finger, c.fingers, c.impressions);
    const synth::ImpressionParams params = synth::standard_params(c.sensor);
    const synth::Size sz = synth::sensor_size(c.sensor);
    const int w = a.w != 0 ? a.w : sz.w, h = a.h != 0 ? a.h : sz.h;
    for (uint32_t f = 0; f < c.fingers; ++f) {
        const synth::Master m = synth::make_master(set.fingers[f].master_seed);
        for (const synth::Impression &imp : set.fingers[f].impressions) {
            char path[4096];
            // f is the index within the set, not first_finger plus the index, so f0003_i07.pgm is
            // impression 7 of the set's fourth finger.
            snprintf(path, sizeof path, "%s/f%04u_i%02u.pgm", a.out.c_str(), f, imp.index);
            if (!synth::write_pgm(path, synth::make_capture(m, w, h, imp.seed, params).img)) {
                fprintf(stderr, "cannot write %s\n", path);
                return 1;
            }
        }
    }
    const std::string setPath = a.out + "/set.txt", trialsPath = a.out + "/trials.txt";
    FILE *s = fopen(setPath.c_str(), "w");
    FILE *t = fopen(trialsPath.c_str(), "w");
    if (s == nullptr || t == nullptr) {
        fprintf(stderr, "cannot write %s\n", a.out.c_str());
        return 1;
    }
    // set.txt records every parameter needed to rebuild the same set and trial list, including the
    // rendered window size.
    fprintf(s, "sensor %u\nwidth %d\nheight %d\nfirst %u\nfingers %u\nimpressions %u\nenrol %u\nsubset %u\n",
            static_cast<unsigned>(c.sensor), w, h, c.first_finger, c.fingers, c.impressions,
            synth::kEnrolImpressions, c.subset);
    fprintf(s, "kit %u\nsubset_seed %" PRIu64 "\n", synth::kKitVersion, c.subset_seed);
    for (uint32_t f = 0; f < c.fingers; ++f) {
        // This is the same seeded subset accuracy_report draws, so the baseline's impostor trials
        // match the report's one for one.
        const std::vector<uint32_t> others = accuracy::subset_fingers(f, c.fingers, c.subset, c.subset_seed);
        // Impressions below kEnrolImpressions build the template, so only the later ones are
        // probes. Each probe gives one genuine line (probe finger, impression, template finger
        // equal) and one impostor line per subset finger.
        for (uint32_t i = synth::kEnrolImpressions; i < c.impressions; ++i) {
            fprintf(t, "%u %u %u\n", f, i, f);
            for (uint32_t o : others) {
                fprintf(t, "%u %u %u\n", f, i, o);
            }
        }
    }
    // A failing close counts as a failed write, giving exit 1.
    const bool ok = fclose(s) == 0 && fclose(t) == 0;
    return ok ? 0 : 1;
}
