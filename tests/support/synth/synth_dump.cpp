// synth-dump SENSOR SEED...: writes, for every master seed, the master print
// and one capture as PGM images and their truth as text, so a person can look
// at what the tests use.
//   SENSOR  RI528, VO520 or WxH (a window of that size)
//   SEED    decimal or 0x-prefixed 64-bit master seed
// Files go to the current directory (or to DIR with -o DIR):
//   master_SEED.pgm, capture_SEED.pgm, capture_SEED_contact.pgm,
//   capture_SEED_quality.pgm (0/1/2 scaled to 0/127/254), truth_SEED.txt
#include "synth.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Prints the usage to stderr and returns 2. main also returns 2 for a malformed seed, so every
// argument error exits with 2 and only a failed write exits with 1.
int usage()
{
    std::fprintf(stderr, "usage: synth-dump [-o DIR] SENSOR SEED...\n"
                         "  SENSOR: RI528, VO520 or WxH; SEED: 64-bit master seed\n");
    return 2;
}

bool parse_size(const char *s, int &w, int &h)
{
    // Each sensor name has a numeric alias ("29", "19") that maps to the same fixed window size.
    if (std::strcmp(s, "RI528") == 0 || std::strcmp(s, "29") == 0) {
        w = 120;
        h = 25;
        return true;
    }
    if (std::strcmp(s, "VO520") == 0 || std::strcmp(s, "19") == 0) {
        w = 57;
        h = 46;
        return true;
    }
    // Otherwise the argument must be WxH. sscanf must fill all three fields and the separator must
    // be a lowercase 'x', so "57x46" gives 57 by 46. "57X46" and "57x" fail. "0x10" reads w = 0
    // and fails the w > 0 check. Each side must lie in 1..4096.
    char x = 0;
    return std::sscanf(s, "%d%c%d", &w, &x, &h) == 3 && x == 'x' && w > 0 && h > 0 && w <= 4096 && h <= 4096;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = ".";
    int a = 1;
    // "-o" is only recognised as the very first argument and only when a value follows it. In any
    // other position it would be parsed as the sensor.
    if (a + 1 < argc && std::strcmp(argv[a], "-o") == 0) {
        dir = argv[a + 1];
        a += 2;
    }
    // The sensor and at least one seed must remain after the optional "-o DIR".
    if (argc - a < 2) {
        return usage();
    }
    int w = 0, h = 0;
    if (!parse_size(argv[a], w, h)) {
        return usage();
    }
    for (int i = a + 1; i < argc; ++i) {
        char *end = nullptr;
        // Base 0 lets strtoull take decimal, 0x hex and leading-zero octal. The end check rejects
        // an empty argument and trailing text such as "12a".
        const uint64_t seed = std::strtoull(argv[i], &end, 0);
        if (end == argv[i] || *end != '\0') {
            std::fprintf(stderr, "synth-dump: bad seed '%s'\n", argv[i]);
            return 2;
        }
        const synth::Master m = synth::make_master(seed);
        // The impression seed is derived as mix64(seed + 1), and the truth file prints the same
        // expression, so the capture can be rebuilt from the master seed alone.
        const synth::Capture c = synth::make_capture(m, w, h, synth::mix64(seed + 1));
        // Files are always named by the decimal seed, even when the seed was given in hex.
        const std::string tag = std::to_string(seed);
        // The quality map is copied before scaling, so the class counts below still see the raw
        // 0/1/2 values in c.quality.
        synth::Image q = c.quality;
        for (uint8_t &p : q.px) {
            p = uint8_t(p * 127);
        }
        // The && chain stops at the first failed write, so the images after it are not attempted.
        // ok then forces exit status 1.
        bool ok = synth::write_pgm(dir + "/master_" + tag + ".pgm", synth::master_image(m)) &&
                  synth::write_pgm(dir + "/capture_" + tag + ".pgm", c.img) &&
                  synth::write_pgm(dir + "/capture_" + tag + "_contact.pgm", c.contact) &&
                  synth::write_pgm(dir + "/capture_" + tag + "_quality.pgm", q);
        FILE *f = std::fopen((dir + "/truth_" + tag + ".txt").c_str(), "w");
        if (f != nullptr) {
            std::fprintf(f, "kit_version %u\nmaster_seed %" PRIu64 "\npattern %s\ncanvas %d %d\n", synth::kKitVersion,
                         seed, synth::pattern_name(m.pattern), m.w, m.h);
            for (const synth::Point &p : m.cores) {
                std::fprintf(f, "core %.2f %.2f\n", p.x, p.y);
            }
            for (const synth::Point &p : m.deltas) {
                std::fprintf(f, "delta %.2f %.2f\n", p.x, p.y);
            }
            for (const synth::Minutia &mn : m.minutiae) {
                std::fprintf(f, "minutia %.2f %.2f %.4f %d\n", mn.x, mn.y, mn.dir, mn.type);
            }
            std::fprintf(f, "capture %d %d impression_seed %" PRIu64 "\n", w, h, synth::mix64(seed + 1));
            // The transform angle is held in radians and written here in degrees.
            std::fprintf(f, "transform centre %.3f %.3f angle_deg %.3f elastic %.3f\n", c.t.cx, c.t.cy,
                         c.t.angle * 180.0 / 3.14159265358979323846, c.t.eamp);
            std::fprintf(f, "pressure %.4f gain %.4f offset %.3f\n", c.pressure, c.gain, c.offset);
            long counts[3] = {0, 0, 0};
            for (uint8_t p : c.quality.px) {
                // Any quality value above 2 is counted as good, so the counts array is never
                // indexed out of range.
                ++counts[p < 3 ? p : 2];
            }
            std::fprintf(f, "quality_pixels background %ld degraded %ld good %ld\n", counts[0], counts[1], counts[2]);
            for (const synth::Minutia &mn : c.minutiae) {
                std::fprintf(f, "capture_minutia %.2f %.2f %.4f %d\n", mn.x, mn.y, mn.dir, mn.type);
            }
            // fclose comes first in the expression so the file is always closed. A failed final
            // flush also counts as a write failure.
            ok = std::fclose(f) == 0 && ok;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "synth-dump: cannot write into %s\n", dir.c_str());
            return 1;
        }
        std::printf("%s: %s master, capture %dx%d\n", tag.c_str(), synth::pattern_name(m.pattern), w, h);
    }
    return 0;
}
