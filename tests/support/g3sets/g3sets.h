// Synthetic feature sets without images, for the algorithm's tests and
// benchmarks (not shipped).
//
// A master is a seeded point cloud inside a sensor's feature frame: position,
// angle, class bit, counter, response and a random 61-byte descriptor per
// point (descriptor type 3). A capture is a random subset of a master seen
// under a known rotation and shift, with k descriptor bits flipped per point
// and optionally some entries revoked. Another seed gives an impostor.
// Everything is deterministic for a given seed: the generator is a fixed
// integer sequence (no std:: distributions, whose output varies by library).
//
// Alignment convention (the matcher's): rotating a capture by -rotation about
// the centre of its frame (width / 2, height / 2) and then subtracting dx and
// dy carries it onto the master; angles turn by -rotation. So a master point
// p appears in the capture at R(rotation) (p + (dx, dy) - c) + c.
//
// Header-only so test programs and benchmarks can share it; sets come from
// g3_alloc_features and are released with g3_free_features.
#pragma once
#include "g3_lib.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace g3sets
{

struct Frame {
    int32_t width;
    int32_t height;
};
// Feature frames of the two host profiles (resampled image sizes).
constexpr Frame kRI528{218, 56};
constexpr Frame kVO520{107, 86};

// Descriptor type 3: 3 x 162 = 486 bits in 61 bytes.
constexpr int kDescriptorBits = 486;
constexpr int kDescriptorBytes = 61;

// splitmix64: a fixed sequence for a seed.
class Rng
{
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in lo..hi (inclusive).
    int32_t range(int32_t lo, int32_t hi)
    {
        const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo + 1);
        return static_cast<int32_t>(lo + static_cast<int64_t>(next() % span));
    }
    // True with probability num / den.
    bool chance(uint32_t num, uint32_t den) { return next() % den < num; }

private:
    uint64_t state_;
};

struct Point {
    int32_t x;
    int32_t y;
    int16_t angle;
    uint8_t flag;
    int8_t counter;
    uint32_t response;
    uint8_t descriptor[kDescriptorBytes];
};

struct Master {
    Frame frame;
    uint64_t seed;
    std::vector<Point> points;
};

// Default point count: about one feature per 70 pixels of the frame.
inline int defaultPoints(Frame f)
{
    return f.width * f.height / 70;
}

// Points at least minSpacing pixels apart, margin pixels inside the frame.
inline Master makeMaster(uint64_t seed, Frame frame, int points = -1, int margin = 4, int minSpacing = 4)
{
    Master m{frame, seed, {}};
    Rng rng(seed * 0x100000001B3ull + 0x51ED270B);
    const int want = points < 0 ? defaultPoints(frame) : points;
    for (int tries = 0; static_cast<int>(m.points.size()) < want && tries < want * 50; ++tries) {
        Point p{};
        p.x = rng.range(margin, frame.width - 1 - margin);
        p.y = rng.range(margin, frame.height - 1 - margin);
        bool close = false;
        for (const Point &q : m.points) {
            const int32_t ddx = q.x - p.x;
            const int32_t ddy = q.y - p.y;
            close = close || ddx * ddx + ddy * ddy < minSpacing * minSpacing;
        }
        if (close) {
            continue;
        }
        p.angle = static_cast<int16_t>(rng.range(0, 359));
        p.flag = static_cast<uint8_t>(rng.range(0, 1));
        p.counter = static_cast<int8_t>(rng.range(0, 3));
        p.response = static_cast<uint32_t>(rng.range(300, 8000));
        for (uint8_t &b : p.descriptor) {
            b = static_cast<uint8_t>(rng.next());
        }
        p.descriptor[kDescriptorBytes - 1] &= 0x3F; // bits 486 and 487 unused
        m.points.push_back(p);
    }
    return m;
}

struct CaptureSpec {
    uint64_t seed = 1;
    int32_t rotation = 0; // degrees
    int32_t dx = 0;       // shift, see the alignment convention
    int32_t dy = 0;
    uint32_t keepPercent = 80; // share of the visible points kept
    int flippedBits = 0;       // descriptor bits flipped per point
    int revoked = 0;           // entries revoked (angle -1) after the draw
    int margin = 2;            // points closer to the frame edge are not seen
};

// Position of master point (x, y) in a capture taken with shape.
inline void toCapture(const Frame &f, const CaptureSpec &shape, double x, double y, double *cx, double *cy)
{
    const double hx = f.width / 2;
    const double hy = f.height / 2;
    const double a = shape.rotation * 3.14159265358979323846 / 180.0;
    const double ex = x + shape.dx - hx;
    const double ey = y + shape.dy - hy;
    *cx = hx + std::cos(a) * ex - std::sin(a) * ey;
    *cy = hy + std::sin(a) * ex + std::cos(a) * ey;
}

// Master position of capture point (x, y): the inverse of toCapture.
inline void toMaster(const Frame &f, const CaptureSpec &shape, double x, double y, double *mx, double *my)
{
    const double hx = f.width / 2;
    const double hy = f.height / 2;
    const double a = -shape.rotation * 3.14159265358979323846 / 180.0;
    const double ex = x - hx;
    const double ey = y - hy;
    *mx = hx + std::cos(a) * ex - std::sin(a) * ey - shape.dx;
    *my = hy + std::sin(a) * ex + std::cos(a) * ey - shape.dy;
}

// A capture of the master; source (optional) receives for each entry the
// index of its master point. Null only when memory runs out.
inline g3_features *capture(const Master &m, const CaptureSpec &shape, std::vector<int> *source = nullptr)
{
    Rng rng(shape.seed * 0x9E3779B97F4A7C15ull + m.seed);
    std::vector<g3_feature> kept;
    std::vector<int> from;
    for (size_t i = 0; i < m.points.size(); ++i) {
        const Point &p = m.points[i];
        double x = 0;
        double y = 0;
        toCapture(m.frame, shape, p.x, p.y, &x, &y);
        const int32_t ix = static_cast<int32_t>(std::lround(x));
        const int32_t iy = static_cast<int32_t>(std::lround(y));
        const bool visible = ix >= shape.margin && iy >= shape.margin && ix < m.frame.width - shape.margin &&
                             iy < m.frame.height - shape.margin;
        // Draw for every point so the subset does not depend on visibility.
        const bool keep = rng.chance(shape.keepPercent, 100);
        if (!visible || !keep) {
            continue;
        }
        g3_feature f{};
        f.x = ix;
        f.y = iy;
        f.response = p.response;
        f.flag = p.flag;
        f.counter = p.counter;
        f.angle = static_cast<int16_t>(((p.angle + shape.rotation) % 360 + 360) % 360);
        memcpy(f.descriptor, p.descriptor, kDescriptorBytes);
        for (int k = 0; k < shape.flippedBits; ++k) {
            const int bit = rng.range(0, kDescriptorBits - 1);
            f.descriptor[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        kept.push_back(f);
        from.push_back(static_cast<int>(i));
    }
    for (int r = 0; r < shape.revoked && !kept.empty(); ++r) {
        kept[static_cast<size_t>(rng.range(0, static_cast<int32_t>(kept.size()) - 1))].angle = -1;
    }
    g3_features *set = g3_alloc_features(static_cast<int32_t>(kept.size()));
    if (set == nullptr) {
        return nullptr;
    }
    set->count = static_cast<int32_t>(kept.size());
    set->width = static_cast<uint16_t>(m.frame.width);
    set->height = static_cast<uint16_t>(m.frame.height);
    set->desc_type = 3;
    set->coverage = 100;
    set->quality = 80;
    if (!kept.empty()) {
        memcpy(set->entries, kept.data(), kept.size() * sizeof(g3_feature));
    }
    if (source != nullptr) {
        *source = from;
    }
    return set;
}

// Number of differing bits between two descriptors of type 3.
inline int hamming(const uint8_t *a, const uint8_t *b)
{
    int n = 0;
    for (int i = 0; i < kDescriptorBytes; ++i) {
        n += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    }
    return n;
}

} // namespace g3sets
