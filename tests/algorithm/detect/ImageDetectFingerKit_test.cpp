// Finger tests on the synthetic kit's captures: the likeness score tells
// clean captures from noise, and the block quality falls as the kit's noise
// and dryness rise.
#include <gtest/gtest.h>

#include <vector>

#include "ImageDetectFinger.h"
#include "synth.h"

namespace
{

constexpr uint32_t kSensor = uint32_t(synth::Sensor::RI528);

const synth::Master &master(uint32_t finger)
{
    static std::vector<synth::Master> masters;
    while (masters.size() <= finger) {
        masters.push_back(synth::make_master(
            synth::seed_of(synth::kKitVersion, kSensor, uint32_t(masters.size()), synth::kMasterImpression)));
    }
    return masters[finger];
}

synth::Capture captureOf(uint32_t finger, uint32_t impression, const synth::ImpressionParams &p)
{
    return synth::make_capture(master(finger), synth::Sensor::RI528,
                               synth::seed_of(synth::kKitVersion, kSensor, finger, impression), p);
}

TEST(FingerKit, LikenessOfCleanCapturesAndNoise)
{
    // Clean: full contact, no dryness or wetness, light sensor noise. A
    // window over a core or delta has incoherent blocks by nature (two
    // of seven bad blocks give 183), so the bar of 200 is held by the
    // windows at least 40 pixels from every singular point.
    synth::ImpressionParams clean;
    clean.noise = 3.0;
    int away = 0, awayBelow = 0, all = 0, allBelow = 0;
    for (uint32_t f = 0; f < 20; ++f) {
        for (uint32_t i = 0; i < 15; ++i) {
            synth::Capture c = captureOf(f, i, clean);
            const int32_t s = IPis_fp_image_lite_core(c.img.px.data(), 120, 25, nullptr, nullptr, 0);
            ASSERT_GE(s, 0);
            ++all;
            allBelow += s < 200 ? 1 : 0;
            if (master(f).singular_distance(c.t.cx, c.t.cy) >= 40) {
                ++away;
                awayBelow += s < 200 ? 1 : 0;
            }
        }
    }
    ASSERT_GE(away, 30);
    EXPECT_LE(awayBelow * 20, away) << awayBelow << " of " << away; // at least 95 %
    EXPECT_LE(allBelow * 5, all) << allBelow << " of " << all;      // at least 80 %
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        for (double dev : {20.0, 40.0, 70.0}) {
            synth::Image n = synth::noise(120, 25, 128, dev, seed);
            EXPECT_LE(IPis_fp_image_lite_core(n.px.data(), 120, 25, nullptr, nullptr, 0), 64) << dev;
        }
    }
}

TEST(FingerKit, BlockQualityFallsWithNoiseAndDryness)
{
    double last = 1e9;
    for (int level = 0; level < 5; ++level) {
        synth::ImpressionParams p;
        p.noise = 3.0 + 8.0 * level;
        p.dryness = 0.15 * level;
        long sum = 0;
        for (uint32_t k = 0; k < 50; ++k) {
            const synth::Capture c = captureOf(k % 10, 10 + k / 10, p);
            int32_t q = -1;
            ASSERT_EQ(IDapi_get_img_qty(c.img.px.data(), 120, 25, &q), 0);
            sum += q;
        }
        const double mean = double(sum) / 50.0;
        EXPECT_LT(mean, last) << "level " << level;
        last = mean;
    }
}

} // namespace
