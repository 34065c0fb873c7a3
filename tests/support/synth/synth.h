// Synthetic fingerprint kit for tests, benchmarks and the accuracy report.
//
// Everything is computed from seeds with a generator of our own (xoshiro256**
// seeded through SplitMix64) and our own normal deviates, in double precision
// compiled without contraction or fast-math, and quantised to bytes only at
// the end of rendering: the same seed and parameters give the same bytes on
// this machine class. Nothing here includes the library under test, so a
// misread image layout there is caught rather than mirrored.
//
// Images are row-major bytes, stride = width, 0 = black; ridges are dark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace synth
{

// Changing any rendering rule changes the bytes: bump this with it (and the
// stored digests of the standard captures).
constexpr uint32_t kKitVersion = 1;

// ---------------------------------------------------------------- randomness

// SplitMix64 finaliser: the stated 64-bit mix used for every derived seed.
uint64_t mix64(uint64_t x);
// Seed of a (kit version, sensor, finger, impression) tuple:
// mix64(mix64(mix64(mix64(version) ^ sensor) ^ finger) ^ impression).
uint64_t seed_of(uint32_t version, uint32_t sensor, uint32_t finger, uint32_t impression);

class Rng
{
  public:
    explicit Rng(uint64_t seed);
    uint64_t next();
    double uniform();                       // [0, 1), 53 bits
    double uniform(double lo, double hi);   // [lo, hi)
    double normal();                        // mean 0, deviation 1 (Box-Muller)
    int below(int n);                       // 0 .. n-1 (n >= 1)

  private:
    uint64_t s_[4];
    bool haveSpare_ = false;
    double spare_ = 0.0;
};

// Position-keyed deviate: the same (seed, x, y) always gives the same value,
// so a capture rendered with an extra border keeps its interior bytes.
double hash_normal(uint64_t seed, int32_t x, int32_t y);
double hash_uniform(uint64_t seed, int32_t x, int32_t y);

// ---------------------------------------------------------------- images

struct Image {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> px;

    Image() = default;
    Image(int width, int height, uint8_t fill = 0) : w(width), h(height), px(size_t(width) * size_t(height), fill) {}
    uint8_t &at(int x, int y) { return px[size_t(y) * size_t(w) + size_t(x)]; }
    uint8_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

bool write_pgm(const std::string &path, const Image &img);

// ---------------------------------------------------------------- simple patterns

Image constant(int w, int h, uint8_t v);
// Linear ramp from `from` at the first column (row) to `to` at the last.
Image ramp_x(int w, int h, uint8_t from, uint8_t to);
Image ramp_y(int w, int h, uint8_t from, uint8_t to);
// Cells of cell x cell pixels, `a` in the top-left cell.
Image checkerboard(int w, int h, int cell, uint8_t a, uint8_t b);

struct Blob {
    double x, y;     // centre, sub-pixel
    double sigma;    // Gaussian deviation in pixels
    double amp;      // added grey at the centre (negative = dark blob)
};
// Background plus Gaussian blobs, clamped to 0..255.
Image blobs(int w, int h, uint8_t background, const std::vector<Blob> &list);

// Parallel sinusoidal ridges: grey = mean - contrast/2 * cos(2 pi (n . p) / period + phase),
// n the ridge normal at `angle_deg` (0 = vertical ridges, grey varying along x).
// Ridge centres (phase 0) are the darkest lines.
Image sinusoid(int w, int h, double period, double angle_deg, double contrast, double phase, double mean = 128.0);
// mean + deviation * N(0, 1) per pixel, clamped.
Image noise(int w, int h, double mean, double deviation, uint64_t seed);
// A fixed overlay of bright thin scratches (the sensor-pattern kind the SPD
// mask looks for): paints them over img and returns the scratch mask (255 on them).
Image scratch_overlay(Image &img);
// Quarter turn clockwise: result (x, y) = src (y, w' - 1 - x) with w' = new width = src.h.
Image rotate90(const Image &src);

// ---------------------------------------------------------------- master prints

enum class Pattern { Arch = 0, LeftLoop = 1, RightLoop = 2, Whorl = 3 };
const char *pattern_name(Pattern p);

struct Point {
    double x, y;
};

struct Minutia {
    double x, y;
    double dir;   // radians, the direction the ridge runs away from the minutia
    int type;     // 1 ending, 3 bifurcation (crossing number)
};

struct Master {
    uint64_t seed = 0;
    Pattern pattern = Pattern::Arch;
    int w = 0, h = 0;                  // canvas
    std::vector<double> orient;        // ridge direction per pixel, radians in [0, pi)
    std::vector<double> period;        // ridge period per pixel, 7..11
    std::vector<Point> cores, deltas;
    std::vector<Minutia> minutiae;
    std::vector<float> ridge;          // rendered field, +1 ridge centre .. -1 valley centre

    double orient_at(int x, int y) const { return orient[size_t(y) * size_t(w) + size_t(x)]; }
    double period_at(int x, int y) const { return period[size_t(y) * size_t(w) + size_t(x)]; }
    double ridge_at(int x, int y) const { return double(ridge[size_t(y) * size_t(w) + size_t(x)]); }
    // Bilinear sample of the ridge field; -1 (valley) outside the canvas.
    double sample(double x, double y) const;
    // Distance to the nearest core or delta (large when there is none).
    double singular_distance(double x, double y) const;
};

constexpr int kMasterW = 320;
constexpr int kMasterH = 352;

Master make_master(uint64_t seed);
// The master as an image (ridges 40, valleys 215).
Image master_image(const Master &m);

// ---------------------------------------------------------------- captures

enum class Sensor : uint32_t { RI528 = 29, VO520 = 19 };
struct Size {
    int w, h;
};
Size sensor_size(Sensor s);    // RI528 120 x 25, VO520 57 x 46
const char *sensor_name(Sensor s);

// Impression effects: each has a scale; the seeded amount is drawn inside it.
struct ImpressionParams {
    double shift = 0.22;        // shift of the window centre, fraction of the window size (uniform +-)
    double rotation = 12.0;     // rotation, degrees: normal deviation, clamped to +-20
    double elastic = 2.0;       // peak elastic displacement, pixels
    double pressure = 0.25;     // ridge width: threshold offset, uniform +-
    double dryness = 0.0;       // 0..1 share of ridge area broken
    double wetness = 0.0;       // 0..1 share of valley area merged
    double noise = 6.0;         // grey deviation of sensor noise
    double gain = 0.1;          // relative gain variation, uniform +-
    double offset = 8.0;        // grey offset variation, uniform +-
    double contact = 0.0;       // 0 = full contact; up to 1 = contact ellipse shrinks to half
    int border_rows = 0;        // R extra rows above and below
    int border_cols = 0;        // K extra columns left and right
};

// The drawn amounts and the master-to-capture transform.
struct Transform {
    double cx = 0, cy = 0;      // master point that lands on the window centre
    double angle = 0;           // rotation master -> capture, radians
    double ex[2][2] = {}, ey[2][2] = {}; // elastic field coefficients (smooth sinusoids)
    double eamp = 0, efreq = 0;
    int w = 0, h = 0;           // window size (without border)
    // capture (x, y) -> master point (includes the elastic displacement)
    Point to_master(double x, double y) const;
    // master point -> capture (inverts the elastic part by fixed-point iteration)
    Point to_capture(double mx, double my) const;
};

struct Capture {
    Image img;                  // w + 2K by h + 2R when a border was asked for
    int border_rows = 0, border_cols = 0;
    Transform t;
    double pressure = 0, gain = 1, offset = 0;
    Image contact;              // 255 in contact, 0 outside
    Image quality;              // 0 background, 1 degraded, 2 good ridges
    std::vector<Minutia> minutiae; // master minutiae that fall inside the window, in capture coordinates

    // Majority class of the S x S block with top-left (x, y) of the quality
    // map (clipped to the image); ties go to the lower class.
    int block_label(int x, int y, int S) const;
    // The window without its border.
    Image inner() const;
};

Capture make_capture(const Master &m, int w, int h, uint64_t impression_seed, const ImpressionParams &p = {});
Capture make_capture(const Master &m, Sensor s, uint64_t impression_seed, const ImpressionParams &p = {});

// Share of capture a's contact pixels that land inside capture b's window and
// contact region (through the master).
double true_overlap(const Capture &a, const Capture &b);
// The same from the transforms alone (no rendering needed; full contact assumed).
double true_overlap(const Transform &a, const Transform &b);
// The placement an impression seed draws (needs no rendered master).
Transform draw_transform(int w, int h, uint64_t impression_seed, const ImpressionParams &p = {});

// ---------------------------------------------------------------- data sets

struct Impression {
    uint32_t index;
    uint64_t seed;
    bool enrol;                 // the first 16 impressions enrol, the rest are probes
};
struct Finger {
    uint32_t finger;
    uint64_t master_seed;
    std::vector<Impression> impressions;
};
struct StandardSet {
    Sensor sensor;
    std::vector<Finger> fingers;
    // Mean true overlap of all genuine pairs (from the transforms).
    double genuine_overlap = 0;
};
constexpr uint32_t kEnrolImpressions = 16;
constexpr uint32_t kMasterImpression = 0xFFFFFFFFu;

StandardSet standard_set(Sensor s, uint32_t first_finger, uint32_t finger_count, uint32_t impressions);
// Impression parameters the standard set uses for a sensor.
ImpressionParams standard_params(Sensor s);

} // namespace synth
