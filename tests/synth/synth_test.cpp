// The synthetic fingerprint kit: determinism, ground truth that matches what
// is rendered (orientation, period, transforms), data-set rules and the
// simple patterns.
#include "synth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace
{

constexpr double kPi = 3.14159265358979323846;

// EVP_Digest with SHA-256 writes the 32-byte digest and its length into len. Each byte becomes two
// lowercase hex digits, high nibble first, giving a 64-character string that compares directly
// with the stored rows.
std::string sha256_hex(const std::vector<uint8_t> &bytes)
{
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

// The first standard capture of finger 0 of a sensor.
synth::Capture standard_capture(synth::Sensor s)
{
    // The arguments request one finger starting at finger 0 with a single impression. The capture
    // is rendered with that impression's seed and the sensor's standard parameters, the same path
    // the stored digests were made from.
    const synth::StandardSet set = synth::standard_set(s, 0, 1, 1);
    const synth::Master m = synth::make_master(set.fingers[0].master_seed);
    return synth::make_capture(m, s, set.fingers[0].impressions[0].seed, synth::standard_params(s));
}

// Orientations repeat every pi. fmod folds the absolute difference into [0, pi), and the min takes
// the shorter way round. For example, a = 0.1 and b = 3.0 give d = 2.9, and the result is pi -
// 2.9, about 0.24.
double angle_diff(double a, double b) // orientations modulo pi
{
    double d = std::fabs(a - b);
    d = std::fmod(d, kPi);
    return std::min(d, kPi - d);
}

} // namespace

TEST(SynthKit, SameSeedSameBytesAndStoredDigests)
{
    // Update these only together with synth::kKitVersion.
    struct Row {
        synth::Sensor sensor;
        const char *digest;
    };
    // The digests pin every byte of each sensor's standard capture. Any change to rendering or to
    // the random streams changes them.
    const Row rows[] = {
        {synth::Sensor::RI528, "dee9eed36df7e31f2502334319d55e7f8aa7b5351d371de4ad99b595510f836b"},
        {synth::Sensor::VO520, "17fdcfbe21f42772e7c82e4d8cf6595a7d1ce4decb5ae32774db97260d4361e4"},
    };
    for (const Row &r : rows) {
        // Two separate renders must be byte-identical, which rules out state carried between
        // calls.
        const synth::Capture a = standard_capture(r.sensor);
        const synth::Capture b = standard_capture(r.sensor);
        const synth::Size z = synth::sensor_size(r.sensor);
        ASSERT_EQ(a.img.w, z.w);
        ASSERT_EQ(a.img.h, z.h);
        EXPECT_EQ(a.img.px, b.img.px);
        EXPECT_EQ(a.quality.px, b.quality.px);
        EXPECT_EQ(sha256_hex(a.img.px), r.digest) << synth::sensor_name(r.sensor);
    }
    // Another impression seed gives another image.
    const synth::Master m = synth::make_master(7);
    // Same master and window with only the impression seed changed must give a different image. A
    // different master seed must give a different ridge field.
    EXPECT_NE(synth::make_capture(m, 57, 46, 1).img.px, synth::make_capture(m, 57, 46, 2).img.px);
    EXPECT_NE(synth::make_master(7).ridge, synth::make_master(8).ridge);
}

TEST(SynthKit, RandomnessIsOurOwnAndStable)
{
    // SplitMix64 finaliser of 0 and the first xoshiro256** output seeded with 0.
    EXPECT_EQ(synth::mix64(0), 0xe220a8397b1dcdafull);
    synth::Rng a(42), b(42);
    double sum = 0, sq = 0;
    for (int i = 0; i < 20000; ++i) {
        const double n = a.normal();
        EXPECT_EQ(n, b.normal());
        sum += n;
        sq += n * n;
    }
    // For 20000 standard normal draws, the standard error is about 0.007 for the mean and 0.01 for
    // the mean square. The tolerances of 0.03 and 0.04 are therefore roughly four standard errors.
    EXPECT_NEAR(sum / 20000, 0.0, 0.03);
    EXPECT_NEAR(sq / 20000, 1.0, 0.04);
    // seed_of depends on argument order and on every argument. Swapping the last two values, or
    // changing the second, must change the seed.
    EXPECT_EQ(synth::seed_of(1, 29, 3, 4), synth::seed_of(1, 29, 3, 4));
    EXPECT_NE(synth::seed_of(1, 29, 3, 4), synth::seed_of(1, 29, 4, 3));
    EXPECT_NE(synth::seed_of(1, 29, 3, 4), synth::seed_of(1, 19, 3, 4));
}

TEST(SynthKit, BorderKeepsTheInteriorBytes)
{
    const synth::Master m = synth::make_master(11);
    synth::ImpressionParams p;
    p.dryness = 0.3;
    p.contact = 0.5;
    const synth::Capture plain = synth::make_capture(m, 57, 46, 99, p);
    // The border adds border_rows above and below and border_cols left and right. The window grows
    // by 2×5 in width and 2×3 in height, and inner() must give back the unbordered capture byte
    // for byte.
    p.border_rows = 3;
    p.border_cols = 5;
    const synth::Capture wide = synth::make_capture(m, 57, 46, 99, p);
    ASSERT_EQ(wide.img.w, 57 + 10);
    ASSERT_EQ(wide.img.h, 46 + 6);
    EXPECT_EQ(wide.inner().px, plain.img.px);
}

TEST(SynthKit, RenderedOrientationFollowsTheMasterField)
{
    // Structure tensor of the rendered field over a 13 x 13 window, compared
    // with the field away from cores, deltas and the canvas edge.
    for (uint64_t seed : {1u, 2u, 4u, 6u}) {
        const synth::Master m = synth::make_master(seed);
        // R = 6 gives a 13×13 window. The margin of 20 keeps every window at least R + 1 pixels
        // inside the canvas, so the zero-initialised gradient border is never read.
        const int R = 6, margin = 20;
        long total = 0, good = 0;
        std::vector<double> gx(m.ridge.size()), gy(m.ridge.size());
        for (int y = 1; y < m.h - 1; ++y) {
            for (int x = 1; x < m.w - 1; ++x) {
                // Central differences of the ridge field. The first and last rows and columns stay
                // zero and are never used.
                gx[size_t(y) * m.w + x] = (m.ridge_at(x + 1, y) - m.ridge_at(x - 1, y)) * 0.5;
                gy[size_t(y) * m.w + x] = (m.ridge_at(x, y + 1) - m.ridge_at(x, y - 1)) * 0.5;
            }
        }
        for (int y = margin; y < m.h - margin; y += 3) {
            for (int x = margin; x < m.w - margin; x += 3) {
                // Orientation turns quickly near cores and deltas, so points within 25 pixels of
                // any of them are skipped.
                if (m.singular_distance(x, y) < 25.0) {
                    continue;
                }
                double xx = 0, yy = 0, xy = 0;
                for (int dy = -R; dy <= R; ++dy) {
                    for (int dx = -R; dx <= R; ++dx) {
                        const size_t i = size_t(y + dy) * m.w + size_t(x + dx);
                        xx += gx[i] * gx[i];
                        yy += gy[i] * gy[i];
                        xy += gx[i] * gy[i];
                    }
                }
                // The structure tensor's dominant direction is the gradient direction, which is
                // the ridge normal. Adding pi/2 gives the ridge orientation, compared modulo pi
                // within 10 degrees. For example, a field that varies only along x has xy = 0 and
                // xx > yy, so normal = 0 and the ridges are vertical at pi/2.
                const double normal = 0.5 * std::atan2(2 * xy, xx - yy);
                ++total;
                if (angle_diff(normal + kPi / 2, m.orient_at(x, y)) <= 10.0 * kPi / 180.0) {
                    ++good;
                }
            }
        }
        // More than 1000 sampled points are required so that the 90 % share is not drawn from a
        // handful of points.
        ASSERT_GT(total, 1000);
        EXPECT_GE(double(good) / double(total), 0.90) << "seed " << seed << " " << synth::pattern_name(m.pattern);
    }
}

TEST(SynthKit, MeasuredRidgePeriodMatchesTheRequested)
{
    // Along the ridge normal through a point: the mean spacing of the field's
    // zero crossings within +-2.5 periods is half the period.
    for (uint64_t seed : {3u, 5u, 9u}) {
        const synth::Master m = synth::make_master(seed);
        std::vector<double> ratios;
        for (int y = 40; y < m.h - 40; y += 11) {
            for (int x = 40; x < m.w - 40; x += 11) {
                if (m.singular_distance(x, y) < 30.0) {
                    continue;
                }
                const double T = m.period_at(x, y);
                const double th = m.orient_at(x, y);
                // The unit normal (-sin th, cos th) is perpendicular to the ridge direction (cos
                // th, sin th). Stepping along it crosses the ridges at right angles.
                const double nx = -std::sin(th), ny = std::cos(th);
                std::vector<double> crossings;
                double prev = m.sample(x - 2.5 * T * nx, y - 2.5 * T * ny);
                const double step = 0.1;
                for (double s = -2.5 * T + step; s <= 2.5 * T; s += step) {
                    const double v = m.sample(x + s * nx, y + s * ny);
                    if ((prev < 0) != (v < 0)) {
                        // Linear interpolation places the zero between s - step and s. For
                        // example, with prev = -1, v = 1 and step 0.1, the crossing is at s -
                        // 0.05.
                        crossings.push_back(s - step * v / (v - prev));
                    }
                    prev = v;
                }
                // Four crossings give at least three intervals for the mean spacing.
                if (crossings.size() >= 4) {
                    // n crossings span n - 1 half periods. With T = 10 and crossings at 0, 5, 10
                    // and 15, the spacing is 5 and the ratio is 2 × 5 / 10 = 1.
                    const double spacing = (crossings.back() - crossings.front()) / double(crossings.size() - 1);
                    ratios.push_back(2.0 * spacing / T);
                }
            }
        }
        ASSERT_GT(ratios.size(), 100u);
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios[ratios.size() / 2];
        // The measured period is the requested one within 10 % (the median
        // within 5 %); local measures scatter with curvature and minutiae.
        EXPECT_NEAR(median, 1.0, 0.05) << "seed " << seed;
        // The 10th and 90th percentiles must lie within 20 % of the requested period.
        EXPECT_GE(ratios[ratios.size() / 10], 0.80) << "seed " << seed;
        EXPECT_LE(ratios[ratios.size() * 9 / 10], 1.20) << "seed " << seed;
        const auto within = std::count_if(ratios.begin(), ratios.end(), [](double r) { return std::fabs(r - 1.0) <= 0.10; });
        EXPECT_GE(double(within) / double(ratios.size()), 0.60) << "seed " << seed;
        // Every requested period value in the master lies between 7 and 11 pixels.
        for (double T : m.period) {
            ASSERT_GE(T, 7.0);
            ASSERT_LE(T, 11.0);
        }
    }
}

TEST(SynthKit, TransformsRoundTripAndOverlapIsTrue)
{
    // Round trips are checked at the window's corners, edge midpoints and an interior point, using
    // the default impression parameters.
    const synth::Transform t = synth::draw_transform(57, 46, 1234, synth::ImpressionParams{});
    for (double y : {0.0, 20.0, 45.0}) {
        for (double x : {0.0, 30.0, 56.0}) {
            const synth::Point mp = t.to_master(x, y);
            const synth::Point back = t.to_capture(mp.x, mp.y);
            EXPECT_NEAR(back.x, x, 1e-6);
            EXPECT_NEAR(back.y, y, 1e-6);
        }
    }
    // A transform compared with itself must give full overlap of exactly 1.
    EXPECT_DOUBLE_EQ(synth::true_overlap(t, t), 1.0);
    // A capture carries the minutiae-free truth of the field it shows: its
    // pixels are the master's field at the mapped points.
    const synth::Master m = synth::make_master(21);
    synth::ImpressionParams p;
    // With noise, gain, offset and pressure all zero, each pixel depends only on the mapped field
    // value. Dark pixels (below 136) must be where the field is positive.
    p.noise = 0;
    p.gain = 0;
    p.offset = 0;
    p.pressure = 0;
    const synth::Capture c = synth::make_capture(m, 57, 46, 5, p);
    long agree = 0;
    for (int y = 0; y < 46; ++y) {
        for (int x = 0; x < 57; ++x) {
            const synth::Point mp = c.t.to_master(x, y);
            const bool ridge = m.sample(mp.x, mp.y) > 0;
            agree += ridge == (c.img.at(x, y) < 136);
        }
    }
    // 57 × 46 = 2622 pixels, and 99 % in integer arithmetic is 2595. This allows a few pixels on
    // ridge flanks to disagree.
    EXPECT_GE(agree, 57 * 46 * 99 / 100);
}

TEST(SynthKit, StandardSetPairsAndSplit)
{
    for (synth::Sensor s : {synth::Sensor::RI528, synth::Sensor::VO520}) {
        // Four fingers starting at finger 10 with 20 impressions each. The checks below show that
        // impressions with index below 16 are enrolment and the rest are not.
        const synth::StandardSet set = synth::standard_set(s, 10, 4, 20);
        ASSERT_EQ(set.fingers.size(), 4u);
        std::vector<uint64_t> masters;
        double sum = 0;
        long pairs = 0;
        const synth::Size z = synth::sensor_size(s);
        for (size_t f = 0; f < set.fingers.size(); ++f) {
            const synth::Finger &fg = set.fingers[f];
            EXPECT_EQ(fg.finger, 10u + f);
            // The master seed comes from seed_of with kMasterImpression in the impression slot,
            // and each impression seed uses its own index.
            EXPECT_EQ(fg.master_seed, synth::seed_of(synth::kKitVersion, uint32_t(s), fg.finger, synth::kMasterImpression));
            masters.push_back(fg.master_seed);
            ASSERT_EQ(fg.impressions.size(), 20u);
            for (const synth::Impression &im : fg.impressions) {
                EXPECT_EQ(im.enrol, im.index < 16);
                EXPECT_EQ(im.seed, synth::seed_of(synth::kKitVersion, uint32_t(s), fg.finger, im.index));
            }
            // Every unordered pair within a finger is counted: 20 × 19 / 2 = 190 per finger, 760
            // in all. genuine_overlap must be their mean overlap.
            for (size_t i = 0; i < fg.impressions.size(); ++i) {
                for (size_t j = i + 1; j < fg.impressions.size(); ++j) {
                    const synth::ImpressionParams p = synth::standard_params(s);
                    sum += synth::true_overlap(synth::draw_transform(z.w, z.h, fg.impressions[i].seed, p),
                                               synth::draw_transform(z.w, z.h, fg.impressions[j].seed, p));
                    ++pairs;
                }
            }
        }
        // Impostor pairs come from different masters.
        std::sort(masters.begin(), masters.end());
        // On the sorted seeds, unique returns end() only when no two fingers share a master.
        EXPECT_EQ(std::unique(masters.begin(), masters.end()), masters.end());
        EXPECT_NEAR(set.genuine_overlap, sum / double(pairs), 1e-12);
        EXPECT_GE(set.genuine_overlap, 0.5) << synth::sensor_name(s);
        // A disjoint finger range has other masters.
        const synth::StandardSet other = synth::standard_set(s, 0, 4, 1);
        for (const synth::Finger &fg : other.fingers) {
            EXPECT_FALSE(std::binary_search(masters.begin(), masters.end(), fg.master_seed));
        }
    }
}

// Full contact reduction leaves pixels off the finger. These must be flat grey near 245 with
// quality 0, while pixels on the finger have quality of at least 1. Both groups must be non-empty.
TEST(SynthKit, PartialContactIsTheFlatEmptyGrey)
{
    const synth::Master m = synth::make_master(31);
    synth::ImpressionParams p;
    p.contact = 1.0;
    const synth::Capture c = synth::make_capture(m, 120, 25, 77, p);
    long outside = 0, inside = 0;
    for (size_t i = 0; i < c.img.px.size(); ++i) {
        if (c.contact.px[i] == 0) {
            ++outside;
            EXPECT_NEAR(c.img.px[i], 245, 5);
            EXPECT_EQ(c.quality.px[i], 0);
        } else {
            ++inside;
            EXPECT_GE(c.quality.px[i], 1);
        }
    }
    EXPECT_GT(outside, 0);
    EXPECT_GT(inside, 0);
}

TEST(SynthKit, BlockLabelIsTheMajorityWithTiesToTheLowerClass)
{
    synth::Capture c;
    // Every pixel starts at class 2. at(x, y) takes the column first, and a block at (x, y) with
    // size 2 covers columns x..x+1 and rows y..y+1.
    c.quality = synth::Image(4, 4, 2);
    c.quality.at(0, 0) = 1;
    c.quality.at(1, 0) = 1; // block (0,0) of 2x2: two 1s, two 2s: tie -> 1
    c.quality.at(2, 2) = 0; // block (2,2): one 0, three 2s -> 2
    c.quality.at(2, 0) = 0;
    c.quality.at(3, 0) = 1; // block (2,0): 0, 1, 2, 2 -> 2
    EXPECT_EQ(c.block_label(0, 0, 2), 1);
    EXPECT_EQ(c.block_label(2, 2, 2), 2);
    EXPECT_EQ(c.block_label(2, 0, 2), 2);
    c.quality.at(3, 1) = 0; // block (2,0): 0, 1, 0, 2 -> 0
    EXPECT_EQ(c.block_label(2, 0, 2), 0);
    EXPECT_EQ(c.block_label(3, 3, 4), 2); // clipped to the one pixel (3,3)
}

TEST(SynthKit, SimplePatterns)
{
    // The ramp runs from 10 at x = 0 to 20 at x = 10 and is the same on every row, so x = 5 gives
    // 15. ramp_y does the same down the rows.
    const synth::Image r = synth::ramp_x(11, 3, 10, 20);
    EXPECT_EQ(r.at(0, 2), 10);
    EXPECT_EQ(r.at(10, 0), 20);
    EXPECT_EQ(r.at(5, 1), 15);
    const synth::Image ry = synth::ramp_y(3, 5, 0, 200);
    EXPECT_EQ(ry.at(1, 4), 200);
    // With cell size 1, the checkerboard alternates every pixel, starting with the low value at
    // the origin.
    const synth::Image cb = synth::checkerboard(4, 4, 1, 0, 255);
    EXPECT_EQ(cb.at(0, 0), 0);
    EXPECT_EQ(cb.at(1, 0), 255);
    EXPECT_EQ(cb.at(1, 1), 0);
    // Ridge centres (phase 0) are dark; angle 0 varies along x only.
    const synth::Image s = synth::sinusoid(20, 4, 10.0, 0.0, 200.0, 0.0);
    // The expected values swing 200 grey levels around 128. The dark value 28 appears at x = 0 and
    // at x = 10, one period apart, and the light value 228 appears half a period away at x = 5.
    EXPECT_EQ(s.at(0, 0), 28);
    EXPECT_EQ(s.at(5, 3), 228);
    EXPECT_EQ(s.at(10, 2), 28);
    // A single blob at (4, 4) lowers the base 200 by 150 at its centre, giving 50. Neighbours are
    // lowered less, and the far corner stays at the base.
    const synth::Image b = synth::blobs(9, 9, 200, {{4.0, 4.0, 1.0, -150.0}});
    EXPECT_EQ(b.at(4, 4), 50);
    EXPECT_LT(b.at(4, 4), b.at(5, 4));
    EXPECT_EQ(b.at(0, 0), 200);
    // 4096 pixels give a standard error of the mean of about 0.16 for a spread of 10. The checks
    // pin both the mean at 128 and the RMS deviation at 10.
    const synth::Image n = synth::noise(64, 64, 128, 10, 5);
    double sum = 0, sq = 0;
    for (uint8_t p : n.px) {
        sum += p;
        sq += (p - 128.0) * (p - 128.0);
    }
    EXPECT_NEAR(sum / n.px.size(), 128.0, 1.0);
    EXPECT_NEAR(std::sqrt(sq / n.px.size()), 10.0, 0.6);
    synth::Image img = synth::constant(40, 30, 100);
    // The returned mask is non-zero exactly where the image was overwritten with 250. The base of
    // 100 keeps the marked pixels apart from untouched ones.
    const synth::Image mask = synth::scratch_overlay(img);
    long marked = 0;
    for (size_t i = 0; i < img.px.size(); ++i) {
        EXPECT_EQ(mask.px[i] != 0, img.px[i] == 250);
        marked += mask.px[i] != 0;
    }
    EXPECT_GT(marked, 40);
    // Rotation: four quarter turns give the image back; one moves the top-left to the top-right.
    synth::Image q = synth::ramp_x(5, 3, 0, 100);
    q.at(0, 0) = 7;
    const synth::Image q1 = synth::rotate90(q);
    ASSERT_EQ(q1.w, 3);
    ASSERT_EQ(q1.h, 5);
    EXPECT_EQ(q1.at(2, 0), 7);
    EXPECT_EQ(synth::rotate90(synth::rotate90(synth::rotate90(q1))).px, q.px);
}
