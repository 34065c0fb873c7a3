// Synthetic fingerprint kit: randomness, simple patterns, masters, captures
// and the standard data sets. See synth.h.
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace synth
{

namespace
{

constexpr double kPi = 3.14159265358979323846;

// Independent streams drawn from one seed.
constexpr uint64_t kStreamMaster = 0x6d61737465720001ull;
// Each per-impression generator or noise key is mix64 of the impression seed xored with one of
// these, so placement, capture effects, pixel noise, dryness and wetness draw from separate
// sequences, and changing one effect's draws leaves the others unchanged.
constexpr uint64_t kStreamPlace = 0x706c616365000002ull;
constexpr uint64_t kStreamEffects = 0x6566666563740003ull;
constexpr uint64_t kStreamPixels = 0x706978656c000004ull;
constexpr uint64_t kStreamDry = 0x6472790000000005ull;
constexpr uint64_t kStreamWet = 0x7765740000000006ull;

// Used with k of 7 and 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// NaN and values up to 0 give 0, values from 255 up give 255, others round half up: 127.5 gives
// 128.
uint8_t to_byte(double v)
{
    if (!(v > 0.0)) {
        return 0;
    }
    if (v >= 255.0) {
        return 255;
    }
    return static_cast<uint8_t>(std::floor(v + 0.5));
}

// Packs x and y as unsigned 32-bit halves of one word, so negative coordinates get their own keys,
// then mixes in the seed.
uint64_t pos_key(uint64_t seed, int32_t x, int32_t y)
{
    return mix64(seed ^ mix64((uint64_t(uint32_t(x)) << 32) | uint64_t(uint32_t(y))));
}

// Smooth value noise in [0, 1): bilinear between position-keyed lattice values.
double value_noise(uint64_t seed, double x, double y, double cell)
{
    // Cell coordinates: the four lattice corners around (x, y) come from hash_uniform, so the same
    // seed and position always give the same value.
    const double gx = x / cell, gy = y / cell;
    const double fx0 = std::floor(gx), fy0 = std::floor(gy);
    const int32_t x0 = int32_t(fx0), y0 = int32_t(fy0);
    double fx = gx - fx0, fy = gy - fy0;
    // Smoothstep fade of the fractions, so the interpolation has no kinks at cell borders.
    fx = fx * fx * (3.0 - 2.0 * fx);
    fy = fy * fy * (3.0 - 2.0 * fy);
    const double a = hash_uniform(seed, x0, y0), b = hash_uniform(seed, x0 + 1, y0);
    const double c = hash_uniform(seed, x0, y0 + 1), d = hash_uniform(seed, x0 + 1, y0 + 1);
    // A convex blend of four values in [0, 1), hence also in [0, 1).
    return (a * (1.0 - fx) + b * fx) * (1.0 - fy) + (c * (1.0 - fx) + d * fx) * fy;
}

// Also called with e0 above e1, which reverses it: 1 for x at or below e1, 0 for x at or above e0.
double smoothstep(double e0, double e1, double x)
{
    double t = (x - e0) / (e1 - e0);
    t = std::min(1.0, std::max(0.0, t));
    return t * t * (3.0 - 2.0 * t);
}

double wrap_pi(double a) // to [0, pi)
{
    a = std::fmod(a, kPi);
    if (a < 0) {
        a += kPi;
    }
    // Rounding in fmod and the addition can land exactly on pi, which this maps back to 0.
    if (a >= kPi) {
        a -= kPi;
    }
    return a;
}

} // namespace

// ---------------------------------------------------------------- randomness

uint64_t mix64(uint64_t x)
{
    // The splitmix64 step applied to one value: add the constant, then two xor-shift multiplies
    // and a final xor-shift.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t seed_of(uint32_t version, uint32_t sensor, uint32_t finger, uint32_t impression)
{
    // Mixes the four numbers in order, so swapping finger and impression gives a different seed.
    return mix64(mix64(mix64(mix64(version) ^ sensor) ^ finger) ^ impression);
}

// Fills the state words with successive splitmix64 outputs of the seed, so a seed of 0 still gives
// a nonzero state.
Rng::Rng(uint64_t seed)
{
    uint64_t z = seed;
    for (uint64_t &s : s_) {
        z += 0x9e3779b97f4a7c15ull;
        uint64_t t = z;
        t = (t ^ (t >> 30)) * 0xbf58476d1ce4e5b9ull;
        t = (t ^ (t >> 27)) * 0x94d049bb133111ebull;
        s = t ^ (t >> 31);
    }
}

uint64_t Rng::next()
{
    // Output from s_[1] by multiply and rotate, then an xor/shift/rotate update of s_[0..3]; the
    // output uses the state from before the update.
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// The top 53 bits of next() scaled into [0, 1); 1.0 itself is never returned.
double Rng::uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

double Rng::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

// Box-Muller: each pair of uniforms gives two standard normal values, the sine one kept in spare_
// for the next call.
double Rng::normal()
{
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    double u1 = uniform();
    // uniform() can return 0, whose logarithm would be infinite, so it is drawn again.
    while (u1 <= 0.0) {
        u1 = uniform();
    }
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * kPi * u2);
    haveSpare_ = true;
    return r * std::cos(2.0 * kPi * u2);
}

// n must be positive; the remainder of next() modulo n.
int Rng::below(int n) { return int(next() % uint64_t(n)); }

// Same scaling as Rng::uniform, but keyed by seed and position instead of a running state.
double hash_uniform(uint64_t seed, int32_t x, int32_t y) { return double(pos_key(seed, x, y) >> 11) * (1.0 / 9007199254740992.0); }

double hash_normal(uint64_t seed, int32_t x, int32_t y)
{
    const uint64_t k = pos_key(seed, x, y);
    // The half offset keeps u1 strictly above 0, so the logarithm is finite; only the cosine half
    // of Box-Muller is used.
    const double u1 = (double(k >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    const double u2 = double(mix64(k) >> 11) * (1.0 / 9007199254740992.0);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// ---------------------------------------------------------------- images

bool write_pgm(const std::string &path, const Image &img)
{
    // Binary 8-bit greyscale PGM; true only when every pixel byte was written and the file closed
    // without error.
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "P5\n%d %d\n255\n", img.w, img.h);
    const bool ok = std::fwrite(img.px.data(), 1, img.px.size(), f) == img.px.size();
    return std::fclose(f) == 0 && ok;
}

Image constant(int w, int h, uint8_t v) { return Image(w, h, v); }

Image ramp_x(int w, int h, uint8_t from, uint8_t to)
{
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A one-pixel-wide image takes the from value throughout.
            const double t = w > 1 ? double(x) / double(w - 1) : 0.0;
            img.at(x, y) = to_byte(from + (double(to) - double(from)) * t);
        }
    }
    return img;
}

Image ramp_y(int w, int h, uint8_t from, uint8_t to)
{
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        const double t = h > 1 ? double(y) / double(h - 1) : 0.0;
        for (int x = 0; x < w; ++x) {
            img.at(x, y) = to_byte(from + (double(to) - double(from)) * t);
        }
    }
    return img;
}

Image checkerboard(int w, int h, int cell, uint8_t a, uint8_t b)
{
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Cells are cell x cell pixels; a cell whose column and row indices add to an even
            // number gets a, the others b.
            img.at(x, y) = ((x / cell + y / cell) % 2 == 0) ? a : b;
        }
    }
    return img;
}

Image blobs(int w, int h, uint8_t background, const std::vector<Blob> &list)
{
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double v = background;
            for (const Blob &b : list) {
                const double dx = x - b.x, dy = y - b.y;
                // Each blob adds a Gaussian of height amp and width sigma to the background; the
                // sum is clamped only at the end.
                v += b.amp * std::exp(-(dx * dx + dy * dy) / (2.0 * b.sigma * b.sigma));
            }
            img.at(x, y) = to_byte(v);
        }
    }
    return img;
}

Image sinusoid(int w, int h, double period, double angle_deg, double contrast, double phase, double mean)
{
    Image img(w, h);
    const double a = angle_deg * kPi / 180.0;
    const double nx = std::cos(a), ny = std::sin(a);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // (nx, ny) points across the stripes, so stripes run at right angles to angle_deg and
            // repeat every period pixels along it.
            const double s = (nx * x + ny * y) * 2.0 * kPi / period + phase;
            // Phase 0 at the origin gives the darkest value: mean 128 and contrast 100 give 78
            // there and 178 half a period away.
            img.at(x, y) = to_byte(mean - 0.5 * contrast * std::cos(s));
        }
    }
    return img;
}

Image noise(int w, int h, double mean, double deviation, uint64_t seed)
{
    Image img(w, h);
    Rng rng(seed);
    // One normal draw per pixel in row order from a generator seeded only by seed.
    for (uint8_t &p : img.px) {
        p = to_byte(mean + deviation * rng.normal());
    }
    return img;
}

// Paints the scratches into img at 250 and returns a mask of the same size, 255 on scratched
// pixels and 0 elsewhere.
Image scratch_overlay(Image &img)
{
    // Three fixed straight scratches, one pixel wide, in image-relative positions.
    Image mask(img.w, img.h, 0);
    struct Line {
        double x0, y0, x1, y1;
    };
    const Line lines[] = {{0.10, 0.20, 0.90, 0.35}, {0.25, 0.90, 0.55, 0.05}, {0.60, 0.60, 0.95, 0.95}};
    for (const Line &l : lines) {
        const double x0 = l.x0 * (img.w - 1), y0 = l.y0 * (img.h - 1);
        const double x1 = l.x1 * (img.w - 1), y1 = l.y1 * (img.h - 1);
        // One more sample than the larger extent keeps neighbouring samples under a pixel apart,
        // so the line has no gaps: a 120-pixel-wide image gives a first line spanning 95.2 pixels
        // and 97 steps.
        const int steps = int(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))) + 1;
        for (int s = 0; s <= steps; ++s) {
            const double t = double(s) / steps;
            const int x = int(std::floor(x0 + (x1 - x0) * t + 0.5));
            const int y = int(std::floor(y0 + (y1 - y0) * t + 0.5));
            if (x >= 0 && y >= 0 && x < img.w && y < img.h) {
                img.at(x, y) = 250;
                mask.at(x, y) = 255;
            }
        }
    }
    return mask;
}

// Output is h wide and w high; the source's bottom-left pixel lands at the output's top-left.
Image rotate90(const Image &src)
{
    Image out(src.h, src.w);
    for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
            out.at(x, y) = src.at(y, src.h - 1 - x);
        }
    }
    return out;
}

// ---------------------------------------------------------------- masters

const char *pattern_name(Pattern p)
{
    switch (p) {
    case Pattern::Arch:
        return "arch";
    case Pattern::LeftLoop:
        return "left-loop";
    case Pattern::RightLoop:
        return "right-loop";
    case Pattern::Whorl:
        return "whorl";
    }
    // Reached only for a value outside the four named patterns.
    return "?";
}

// Bilinear sample of the ridge field; -1 for any point off the canvas, which callers test before
// sampling.
double Master::sample(double x, double y) const
{
    if (!(x >= 0.0 && y >= 0.0 && x <= w - 1 && y <= h - 1)) {
        return -1.0;
    }
    // Clamping the corner keeps x = w - 1 inside: it uses columns w - 2 and w - 1 with weight 1 on
    // the second.
    const int x0 = std::min(int(x), w - 2), y0 = std::min(int(y), h - 2);
    const double fx = x - x0, fy = y - y0;
    const double a = ridge_at(x0, y0), b = ridge_at(x0 + 1, y0);
    const double c = ridge_at(x0, y0 + 1), d = ridge_at(x0 + 1, y0 + 1);
    return (a * (1.0 - fx) + b * fx) * (1.0 - fy) + (c * (1.0 - fx) + d * fx) * fy;
}

// Distance to the nearest core or delta; 1e9 when there are none, as for an arch.
double Master::singular_distance(double x, double y) const
{
    double best = 1e9;
    for (const std::vector<Point> *v : {&cores, &deltas}) {
        for (const Point &p : *v) {
            best = std::min(best, std::hypot(x - p.x, y - p.y));
        }
    }
    return best;
}

namespace
{

// Orientation bank of Gabor kernels (even, zero mean) over quantised ridge
// direction and period.
constexpr int kAngleBins = 60;    // 3 degrees
constexpr double kPeriodMin = 7.0;
constexpr double kPeriodStep = 0.5;
constexpr int kPeriodBins = 9;    // 7.0 .. 11.0

// A square kernel of side 2r + 1 stored row by row.
struct Kernel {
    int r = 0;
    std::vector<double> k; // (2r+1)^2
};

// Index period bin * 60 + angle bin. Each kernel is a cosine across the ridge direction under a
// Gaussian envelope that is wider along the ridge than across it.
std::vector<Kernel> make_bank()
{
    std::vector<Kernel> bank(size_t(kAngleBins) * kPeriodBins);
    for (int pi = 0; pi < kPeriodBins; ++pi) {
        const double T = kPeriodMin + kPeriodStep * pi;
        // Envelope widths grow with the period: for T = 8, 3.36 across and 4.4 along.
        const double sn = 0.42 * T, st = 0.55 * T;
        // The radius follows the period: T = 7 gives r = 7 and a 15 x 15 kernel, T = 11 gives r =
        // 10 and 21 x 21.
        const int r = int(std::ceil(0.9 * T));
        for (int ai = 0; ai < kAngleBins; ++ai) {
            const double th = ai * kPi / kAngleBins; // ridge direction
            const double tx = std::cos(th), ty = std::sin(th);
            Kernel &K = bank[size_t(pi) * kAngleBins + size_t(ai)];
            K.r = r;
            K.k.assign(size_t(2 * r + 1) * size_t(2 * r + 1), 0.0);
            double sum = 0.0, wsum = 0.0;
            std::vector<double> env(K.k.size());
            for (int dy = -r; dy <= r; ++dy) {
                for (int dx = -r; dx <= r; ++dx) {
                    const double along = dx * tx + dy * ty;
                    // Offset at right angles to the ridge direction; the cosine runs along this
                    // axis, so stripes run along th.
                    const double across = -dx * ty + dy * tx;
                    const double e = std::exp(-0.5 * (across * across / (sn * sn) + along * along / (st * st)));
                    const size_t i = size_t(dy + r) * size_t(2 * r + 1) + size_t(dx + r);
                    env[i] = e;
                    K.k[i] = e * std::cos(2.0 * kPi * across / T);
                    sum += K.k[i];
                    wsum += e;
                }
            }
            // Subtracting the envelope scaled by sum / wsum brings the kernel's total to exactly
            // zero, so flat areas give no response.
            for (size_t i = 0; i < K.k.size(); ++i) {
                K.k[i] -= sum / wsum * env[i];
            }
        }
    }
    return bank;
}

// Built once on first use and shared by every later make_master.
const std::vector<Kernel> &bank()
{
    static const std::vector<Kernel> b = make_bank();
    return b;
}

double arg_of(double dx, double dy) { return std::atan2(dy, dx); }

} // namespace

// Draws pattern, singular points and period from the master stream, derives an orientation and
// period per pixel, then grows ridges from seeded noise with the matching kernel of each pixel.
Master make_master(uint64_t seed)
{
    Master m;
    m.seed = seed;
    m.w = kMasterW;
    m.h = kMasterH;
    Rng rng(mix64(seed ^ kStreamMaster));

    const double u = rng.uniform();
    // Arch 10 %, left loop 32 %, right loop 33 %, whorl 25 %.
    m.pattern = u < 0.10 ? Pattern::Arch : u < 0.42 ? Pattern::LeftLoop : u < 0.75 ? Pattern::RightLoop : Pattern::Whorl;
    const double cx = m.w * 0.5 + rng.uniform(-15.0, 15.0);
    const double cy = m.h * 0.45 + rng.uniform(-15.0, 15.0);
    switch (m.pattern) {
    case Pattern::Arch:
        break;
    case Pattern::LeftLoop:
    case Pattern::RightLoop: {
        const double side = m.pattern == Pattern::LeftLoop ? 1.0 : -1.0;
        m.cores.push_back({cx, cy});
        // The delta sits 60 to 90 pixels to the side and 70 to 100 below the core; side puts it
        // right of a left loop and left of a right loop.
        m.deltas.push_back({cx + side * rng.uniform(60.0, 90.0), cy + rng.uniform(70.0, 100.0)});
        break;
    }
    case Pattern::Whorl: {
        const double sep = rng.uniform(10.0, 16.0);
        m.cores.push_back({cx - rng.uniform(-4.0, 4.0), cy - sep});
        m.cores.push_back({cx + rng.uniform(-4.0, 4.0), cy + sep});
        m.deltas.push_back({cx - rng.uniform(70.0, 95.0), cy + rng.uniform(75.0, 100.0)});
        m.deltas.push_back({cx + rng.uniform(70.0, 95.0), cy + rng.uniform(75.0, 100.0)});
        break;
    }
    }
    // Drawn for every pattern, so each pattern takes the same number of draws before the period
    // values.
    const double archA = rng.uniform(25.0, 45.0), archS = rng.uniform(55.0, 80.0);
    const double theta0 = rng.uniform(-0.1, 0.1);

    // Period: a base value and a smooth variation, within 7..11.
    const double T0 = rng.uniform(8.0, 10.0);
    const double pa = rng.uniform(0.4, 1.0), pfx = rng.uniform(0.008, 0.02), pfy = rng.uniform(0.008, 0.02);
    const double pp1 = rng.uniform(0.0, 2.0 * kPi), pp2 = rng.uniform(0.0, 2.0 * kPi);

    const size_t n = size_t(m.w) * size_t(m.h);
    m.orient.resize(n);
    m.period.resize(n);
    for (int y = 0; y < m.h; ++y) {
        for (int x = 0; x < m.w; ++x) {
            double th;
            if (m.pattern == Pattern::Arch) {
                // Ridge lines y = y0 - A(y0) exp(-(x - cx)^2 / (2 s^2)), A fading away from the centre row.
                const double fade = std::exp(-((y - cy) * (y - cy)) / (2.0 * 90.0 * 90.0));
                const double dxs = (x - cx) / archS;
                // The angle of the slope of that ridge curve at x; a nearly flat field bending
                // over the centre.
                th = std::atan(archA * fade * dxs / archS * std::exp(-0.5 * dxs * dxs));
            } else {
                double s = 0.0;
                for (const Point &c : m.cores) {
                    s += arg_of(x - c.x, y - c.y);
                }
                for (const Point &d : m.deltas) {
                    s -= arg_of(x - d.x, y - d.y);
                }
                // Half the sum of the angles to the cores minus those to the deltas, which gives
                // the ridge flow turning around each singular point.
                th = 0.5 * s;
            }
            const size_t i = size_t(y) * size_t(m.w) + size_t(x);
            // The same small overall tilt is added to every pattern before wrapping into [0, pi).
            m.orient[i] = wrap_pi(th + theta0);
            const double T = T0 + pa * std::sin(pfx * x + pp1) * std::cos(pfy * y + pp2);
            // Base 8 to 10 plus at most 1, then clamped to 7..11, the range the kernel bank
            // covers.
            m.period[i] = std::min(11.0, std::max(7.0, T));
        }
    }

    // Gabor growth from seeded noise.
    std::vector<double> cur(n), nxt(n);
    // The starting field is white noise from the same master stream.
    for (double &v : cur) {
        v = rng.normal();
    }
    const std::vector<Kernel> &B = bank();
    std::vector<const Kernel *> kern(n);
    for (size_t i = 0; i < n; ++i) {
        // The modulo matters: an orientation just below pi rounds to bin 60, which is the same
        // direction as bin 0.
        int ai = int(std::floor(m.orient[i] / kPi * kAngleBins + 0.5)) % kAngleBins;
        // Rounded to the nearest 0.5 step: a period of 8.3 gives bin 3, the kernel for 8.5.
        int pi = int(std::floor((m.period[i] - kPeriodMin) / kPeriodStep + 0.5));
        pi = std::min(kPeriodBins - 1, std::max(0, pi));
        kern[i] = &B[size_t(pi) * kAngleBins + size_t(ai)];
    }
    constexpr int kIterations = 7;
    // Each pass convolves the previous field with the pixel's own kernel, normalises to unit RMS,
    // amplifies and clips to [-1, 1], which sharpens ridges aligned with the local orientation.
    for (int it = 0; it < kIterations; ++it) {
        double sq = 0.0;
        for (int y = 0; y < m.h; ++y) {
            for (int x = 0; x < m.w; ++x) {
                const size_t i = size_t(y) * size_t(m.w) + size_t(x);
                const Kernel &K = *kern[i];
                const int r = K.r, side = 2 * r + 1;
                double acc = 0.0;
                for (int dy = -r; dy <= r; ++dy) {
                    const int yy = y + dy;
                    if (yy < 0 || yy >= m.h) {
                        continue;
                    }
                    const double *row = &cur[size_t(yy) * size_t(m.w)];
                    const double *kr = &K.k[size_t(dy + r) * size_t(side)];
                    // Column limits that keep x + dx on the canvas; at the borders the kernel is
                    // just cut off.
                    const int lo = std::max(-r, -x), hi = std::min(r, m.w - 1 - x);
                    for (int dx = lo; dx <= hi; ++dx) {
                        acc += kr[dx + r] * row[x + dx];
                    }
                }
                // Written to nxt so every pixel of one pass reads only the previous pass.
                nxt[i] = acc;
                sq += acc * acc;
            }
        }
        const double rms = std::sqrt(sq / double(n));
        // An all-zero field stays zero instead of dividing by zero.
        const double scale = rms > 0.0 ? 1.0 / rms : 0.0;
        for (size_t i = 0; i < n; ++i) {
            // A gain of 1.6 pushes values to the clip and squares the ridges; the last pass uses
            // 1.1 so that fewer values saturate.
            const double v = nxt[i] * scale * (it + 1 < kIterations ? 1.6 : 1.1);
            cur[i] = std::min(1.0, std::max(-1.0, v));
        }
    }
    m.ridge.resize(n);
    for (size_t i = 0; i < n; ++i) {
        m.ridge[i] = float(cur[i]);
    }
    return m;
}

Image master_image(const Master &m)
{
    Image img(m.w, m.h);
    for (size_t i = 0; i < img.px.size(); ++i) {
        // Ridge +1 maps to 40 (dark), -1 to 215 and 0 to 128.
        img.px[i] = to_byte(127.5 - 87.5 * double(m.ridge[i]));
    }
    return img;
}

// ---------------------------------------------------------------- captures

Size sensor_size(Sensor s) { return s == Sensor::RI528 ? Size{120, 25} : Size{57, 46}; }

// Any Sensor other than RI528 is named VO520, matching sensor_size, which gives RI528 120 x 25 and
// the other 57 x 46.
const char *sensor_name(Sensor s) { return s == Sensor::RI528 ? "RI528" : "VO520"; }

// Adds the elastic offset at window pixel (x, y), then rotates about the window centre and places
// it at (cx, cy) on the master.
Point Transform::to_master(double x, double y) const
{
    const double ex_ = eamp * std::sin(efreq * x * this->ex[1][0] + this->ex[0][0]) * std::cos(efreq * y * this->ex[1][1] + this->ex[0][1]);
    const double ey_ = eamp * std::cos(efreq * x * this->ey[1][0] + this->ey[0][0]) * std::sin(efreq * y * this->ey[1][1] + this->ey[0][1]);
    // Offsets are measured from the centre pixel (w - 1) / 2, so for w = 57 column 28 maps to cx
    // when the elastic terms are 0.
    const double u = x - (w - 1) * 0.5 + ex_;
    const double v = y - (h - 1) * 0.5 + ey_;
    const double c = std::cos(angle), s = std::sin(angle);
    // Rotation by angle; to_capture applies the opposite one.
    return {cx + c * u + s * v, cy - s * u + c * v};
}

// Undoes the rotation exactly, then inverts the elastic offset by fixed-point iteration, since
// that offset depends on the window position being sought.
Point Transform::to_capture(double mx, double my) const
{
    const double c = std::cos(angle), s = std::sin(angle);
    const double dx = mx - cx, dy = my - cy;
    const double u = c * dx - s * dy, v = s * dx + c * dy;
    double x = u + (w - 1) * 0.5, y = v + (h - 1) * 0.5;
    // Eight rounds of evaluating the offset at the current estimate and subtracting it from the
    // unwarped position.
    for (int it = 0; it < 8; ++it) {
        const double ex_ = eamp * std::sin(efreq * x * this->ex[1][0] + this->ex[0][0]) * std::cos(efreq * y * this->ex[1][1] + this->ex[0][1]);
        const double ey_ = eamp * std::cos(efreq * x * this->ey[1][0] + this->ey[0][0]) * std::sin(efreq * y * this->ey[1][1] + this->ey[0][1]);
        x = u + (w - 1) * 0.5 - ex_;
        y = v + (h - 1) * 0.5 - ey_;
    }
    return {x, y};
}

// Draws only from the placement stream, so standard_set can draw the same placement without
// rendering an image.
Transform draw_transform(int w, int h, uint64_t impression_seed, const ImpressionParams &p)
{
    Rng rng(mix64(impression_seed ^ kStreamPlace));
    Transform t;
    t.w = w;
    t.h = h;
    // The shift is a fraction of the window size: p.shift 0.2 on a 57-wide window moves the centre
    // by up to 11.4 master pixels.
    t.cx = kMasterW * 0.5 + rng.uniform(-p.shift, p.shift) * w;
    t.cy = kMasterH * 0.5 + rng.uniform(-p.shift, p.shift) * h;
    // A normal angle scaled by p.rotation degrees and clamped to plus or minus 20 degrees.
    const double deg = std::min(20.0, std::max(-20.0, p.rotation * rng.normal()));
    t.angle = deg * kPi / 180.0;
    t.eamp = p.elastic * rng.uniform(0.3, 1.0);
    // The distortion repeats roughly every 120 pixels, scaled per axis by the factors 0.6 to 1.4
    // drawn below.
    t.efreq = 2.0 * kPi / 120.0;
    for (int i = 0; i < 2; ++i) {
        t.ex[0][i] = rng.uniform(0.0, 2.0 * kPi);
        t.ey[0][i] = rng.uniform(0.0, 2.0 * kPi);
        t.ex[1][i] = rng.uniform(0.6, 1.4);
        t.ey[1][i] = rng.uniform(0.6, 1.4);
    }
    return t;
}

Capture make_capture(const Master &m, Sensor s, uint64_t impression_seed, const ImpressionParams &p)
{
    const Size z = sensor_size(s);
    return make_capture(m, z.w, z.h, impression_seed, p);
}

// Renders a bordered window: each pixel maps to the master, is tested against canvas and contact
// ellipse, and gets a grey value and a quality label (0 outside contact, 1 broken or smeared, 2
// good).
Capture make_capture(const Master &m, int w, int h, uint64_t impression_seed, const ImpressionParams &p)
{
    Capture cap;
    cap.t = draw_transform(w, h, impression_seed, p);
    cap.border_rows = p.border_rows;
    cap.border_cols = p.border_cols;
    // Capture effects come from their own stream, drawn in a fixed order.
    Rng rng(mix64(impression_seed ^ kStreamEffects));
    cap.pressure = rng.uniform(-p.pressure, p.pressure);
    cap.gain = 1.0 + rng.uniform(-p.gain, p.gain);
    cap.offset = rng.uniform(-p.offset, p.offset);
    const double dryThr = p.dryness * rng.uniform(0.6, 1.0);
    const double wetThr = p.wetness * rng.uniform(0.6, 1.0);
    // Contact ellipse in window coordinates.
    const double c = std::min(1.0, std::max(0.0, p.contact));
    const double ecx = (w - 1) * 0.5 + rng.uniform(-0.3, 0.3) * w * c;
    const double ecy = (h - 1) * 0.5 + rng.uniform(-0.3, 0.3) * h * c;
    // Semi-axes shrink as contact grows: with contact 0.3 ea is between 0.675 w and 0.7125 w.
    const double ea = w * (0.75 - 0.25 * c * rng.uniform(0.5, 1.0));
    const double eb = h * (0.75 - 0.25 * c * rng.uniform(0.5, 1.0));
    const uint64_t pixSeed = mix64(impression_seed ^ kStreamPixels);
    const uint64_t drySeed = mix64(impression_seed ^ kStreamDry);
    const uint64_t wetSeed = mix64(impression_seed ^ kStreamWet);

    // The border pixels sit at negative or beyond-window coordinates and are rendered from the
    // master like the rest.
    const int W = w + 2 * p.border_cols, H = h + 2 * p.border_rows;
    cap.img = Image(W, H);
    cap.contact = Image(W, H);
    cap.quality = Image(W, H);
    for (int Y = 0; Y < H; ++Y) {
        for (int X = 0; X < W; ++X) {
            // Window coordinates; the border puts X = 0 at x = -border_cols.
            const int x = X - p.border_cols, y = Y - p.border_rows;
            const Point mp = cap.t.to_master(x, y);
            const bool onCanvas = mp.x >= 0 && mp.y >= 0 && mp.x <= m.w - 1 && mp.y <= m.h - 1;
            bool inContact = onCanvas;
            if (c > 0.0) {
                const double ux = (x - ecx) / ea, uy = (y - ecy) / eb;
                inContact = inContact && ux * ux + uy * uy <= 1.0;
            }
            double grey;
            int q = 0;
            if (!inContact) {
                // Background near 245 with small position-keyed noise.
                grey = 245.0 + 1.0 * hash_normal(pixSeed, x, y);
            } else {
                // On canvas here, so sample never returns its -1; pressure shifts the whole ridge
                // field.
                double r = m.sample(mp.x, mp.y) + cap.pressure;
                double brk = 0.0, wet = 0.0;
                if (dryThr > 0.0) {
                    // Patches where the dry noise is well below the threshold get weight 1, those
                    // at or above it 0.
                    brk = smoothstep(dryThr, dryThr - 0.12, value_noise(drySeed, x, y, 7.0));
                    // With full weight a ridge value of 0.5 drops to 0.5 - 1.6 * 0.8 = -0.78,
                    // breaking the ridge.
                    r -= 1.6 * brk * std::max(0.0, r + 0.3);
                }
                if (wetThr > 0.0) {
                    wet = smoothstep(wetThr, wetThr - 0.12, value_noise(wetSeed, x, y, 9.0));
                    r += 1.6 * wet * std::max(0.0, 0.3 - r);
                }
                // The soft clip maps r to (0, 1); r = 0 gives grey 136 before gain and offset.
                const double v = 0.5 + 0.5 * std::tanh(2.5 * r);
                grey = 232.0 - 192.0 * v;
                grey = (grey - 128.0) * cap.gain + 128.0 + cap.offset;
                grey += p.noise * hash_normal(pixSeed, x, y);
                // Dry or wet weight above one half marks the pixel as damaged.
                q = (brk > 0.5 || wet > 0.5) ? 1 : 2;
            }
            cap.img.at(X, Y) = to_byte(grey);
            cap.contact.at(X, Y) = inContact ? 255 : 0;
            cap.quality.at(X, Y) = uint8_t(q);
        }
    }
    // Minutiae are kept only inside the window proper, not in the border, with directions turned
    // by the capture's angle.
    for (const Minutia &mn : m.minutiae) {
        const Point cp = cap.t.to_capture(mn.x, mn.y);
        if (cp.x >= 0 && cp.y >= 0 && cp.x <= w - 1 && cp.y <= h - 1) {
            cap.minutiae.push_back({cp.x, cp.y, mn.dir - cap.t.angle, mn.type});
        }
    }
    return cap;
}

// Most frequent quality label in the S x S block at (x, y), clipped to the bordered image; ties go
// to the lower label and a block wholly outside gives 0.
int Capture::block_label(int x, int y, int S) const
{
    int count[3] = {0, 0, 0};
    for (int yy = std::max(0, y); yy < std::min(quality.h, y + S); ++yy) {
        for (int xx = std::max(0, x); xx < std::min(quality.w, x + S); ++xx) {
            ++count[std::min(2, int(quality.at(xx, yy)))];
        }
    }
    // Strict comparison keeps the lower label on a tie, so equal counts of 1 and 2 give 1.
    int best = 0;
    for (int k = 1; k < 3; ++k) {
        if (count[k] > count[best]) {
            best = k;
        }
    }
    return best;
}

// Copies the window without its border rows and columns.
Image Capture::inner() const
{
    Image out(t.w, t.h);
    for (int y = 0; y < t.h; ++y) {
        for (int x = 0; x < t.w; ++x) {
            out.at(x, y) = img.at(x + border_cols, y + border_rows);
        }
    }
    return out;
}

// Share of a's window, sampled every second pixel both ways, that falls inside b's window; contact
// is not looked at.
double true_overlap(const Transform &a, const Transform &b)
{
    long inside = 0, total = 0;
    for (int y = 0; y < a.h; y += 2) {
        for (int x = 0; x < a.w; x += 2) {
            const Point mp = a.to_master(x, y);
            const Point q = b.to_capture(mp.x, mp.y);
            ++total;
            // A half-pixel margin, so a point that rounds to an edge pixel counts as inside.
            if (q.x >= -0.5 && q.y >= -0.5 && q.x < b.w - 0.5 && q.y < b.h - 0.5) {
                ++inside;
            }
        }
    }
    return total ? double(inside) / double(total) : 0.0;
}

// Like the transform version but over every pixel of a's contact region, requiring contact in b at
// the rounded position; it is not symmetric in a and b.
double true_overlap(const Capture &a, const Capture &b)
{
    long inside = 0, total = 0;
    for (int y = 0; y < a.t.h; ++y) {
        for (int x = 0; x < a.t.w; ++x) {
            if (a.contact.at(x + a.border_cols, y + a.border_rows) == 0) {
                continue;
            }
            ++total;
            const Point mp = a.t.to_master(x, y);
            const Point q = b.t.to_capture(mp.x, mp.y);
            // Round half up to the nearest pixel of b.
            const int qx = int(std::floor(q.x + 0.5)), qy = int(std::floor(q.y + 0.5));
            if (qx >= 0 && qy >= 0 && qx < b.t.w && qy < b.t.h && b.contact.at(qx + b.border_cols, qy + b.border_rows) != 0) {
                ++inside;
            }
        }
    }
    return total ? double(inside) / double(total) : 0.0;
}

// ---------------------------------------------------------------- data sets

ImpressionParams standard_params(Sensor s)
{
    ImpressionParams p;
    if (s == Sensor::RI528) {
        // A long narrow window: small rotations, shifts mostly along its length.
        p.shift = 0.15;
        p.rotation = 5.0;
    } else {
        p.shift = 0.2;
        p.rotation = 10.0;
    }
    // Shared by both sensors.
    p.dryness = 0.15;
    p.wetness = 0.1;
    p.contact = 0.3;
    return p;
}

// Only seeds and placements: each finger gets a master seed and per-impression seeds, the first
// kEnrolImpressions marked for enrolment, and the set records the mean window overlap of genuine
// impression pairs.
StandardSet standard_set(Sensor s, uint32_t first_finger, uint32_t finger_count, uint32_t impressions)
{
    StandardSet set;
    set.sensor = s;
    const Size z = sensor_size(s);
    const ImpressionParams p = standard_params(s);
    double sum = 0.0;
    long pairs = 0;
    for (uint32_t f = first_finger; f < first_finger + finger_count; ++f) {
        Finger fg;
        fg.finger = f;
        fg.master_seed = seed_of(kKitVersion, uint32_t(s), f, kMasterImpression);
        std::vector<Transform> ts;
        for (uint32_t i = 0; i < impressions; ++i) {
            const uint64_t seed = seed_of(kKitVersion, uint32_t(s), f, i);
            fg.impressions.push_back({i, seed, i < kEnrolImpressions});
            // Placements come from draw_transform alone, so the overlap needs no images.
            ts.push_back(draw_transform(z.w, z.h, seed, p));
        }
        // Every unordered pair within a finger, 6 pairs for 4 impressions; pairs from different
        // fingers are never compared.
        for (size_t i = 0; i < ts.size(); ++i) {
            for (size_t j = i + 1; j < ts.size(); ++j) {
                sum += true_overlap(ts[i], ts[j]);
                ++pairs;
            }
        }
        set.fingers.push_back(std::move(fg));
    }
    // The mean over all pairs of all fingers; 0 when there is no pair, as with a single
    // impression.
    set.genuine_overlap = pairs ? sum / double(pairs) : 0.0;
    return set;
}

} // namespace synth
