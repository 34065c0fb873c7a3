// Image type: the precedence of the three tests, the end-to-end classifier,
// sensor thresholds, and the RI528 five-class network against a plain
// reference of its layers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "IDTestUtil.h"
#include "ImageDetectLib.h"
#include "KernelSysLibHooks.h"
#include "NetRef.h"
#include "g3_table.h"

using namespace idtest;
using namespace netref;

namespace
{

constexpr int kFiveLen = 128061;
constexpr int kWaterLen = 17702;

class TypeTest : public ::testing::Test
{
protected:
    // Setting 0 turns allocation-failure injection off, which is how every test here resets it
    // after an injected run. Doing it in TearDown as well means a test that stops mid-loop cannot
    // leave the next test failing allocations.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

// Integer reference for the five-class network, built from the shared helpers. A 120 x 25 plane
// goes through conv 1→4, then two stride-2 blocks each followed by a same-size conv with a
// residual add: 120 x 25 → 60 x 13 → 30 x 7. It then pools the 16 planes into 960 values and runs
// fc 960→128, ReLU and fc 128→5.
int ref_five(const std::vector<int32_t> &plane, const std::vector<int32_t> &table)
{
    std::vector<int64_t> x(plane.begin(), plane.end());
    const int32_t *t = table.data();
    x = ref_conv(x, 120, 25, t, 1, 4, 1);
    // y keeps the stride-2 output so it can be added back after the next stride-1 conv. Both are
    // 60 x 13 x 8, so the element-wise sum lines up.
    std::vector<int64_t> y = ref_conv(x, 120, 25, t, 4, 8, 2);
    x = ref_conv(y, 60, 13, t, 8, 8, 1);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] += y[i];
    }
    y = ref_conv(x, 60, 13, t, 8, 16, 2);
    x = ref_conv(y, 30, 7, t, 16, 16, 1);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] += y[i];
    }
    y = ref_pool(x, 30, 7, 16);
    std::vector<int64_t> f = ref_fc(y, t, 128);
    // The fc helper does not move t here, so the code skips the 960 x 128 weights and 128 biases
    // itself. That lets the last layer read the final 640 + 5 entries.
    t += 960 * 128 + 128;
    for (int64_t &v : f) {
        v = std::max<int64_t>(v, 0);
    }
    const std::vector<int64_t> o = ref_fc(f, t, 5);
    // Because best starts at 0, only a strictly positive output can win, and ties keep the lower
    // index. Outputs {1, 3, 3, 2, 3} give class 1; all outputs at or below 0 give -1.
    int cls = -1;
    int64_t best = 0;
    for (int k = 0; k < 5; ++k) {
        if (o[k] > best) {
            best = o[k];
            cls = k;
        }
    }
    return cls;
}

// The segments are contiguous and cover the whole table: 0, 40, 336, 920, 2088, 4408, 127416,
// 128056, and the last ends at 128056 + 5 = kFiveLen. Each segment draws uniformly within its own
// span.
std::vector<int32_t> random_five_table(uint64_t seed)
{
    synth::Rng rng(seed);
    std::vector<int32_t> t(kFiveLen);
    auto fill = [&](size_t from, size_t n, int span) {
        for (size_t i = from; i < from + n; ++i) {
            // below(2·span + 1) yields 0..2·span, and subtracting span centres it. For example,
            // span 512 gives -512..512.
            t[i] = int32_t(rng.below(uint64_t(2 * span + 1))) - span;
        }
    };
    fill(0, 40, 20000);            // conv 1 -> 4 and biases
    fill(40, 296, 12000);          // conv 4 -> 8
    fill(336, 584, 8000);          // conv 8 -> 8
    fill(920, 1168, 6000);         // conv 8 -> 16
    fill(2088, 2320, 4000);        // conv 16 -> 16
    fill(4408, 122880 + 128, 512); // fc 960 -> 128
    fill(127416, 640, 2048);       // fc 128 -> 5
    fill(128056, 5, 3000);         // fc biases
    return t;
}

// The input points at px rather than owning it, so px must outlive every use. Sensor 29 defaults
// are applied, which gives emptyHigh 85, emptyLow 45, water 50 and coverage 50 according to
// SensorDefaults.
IDDetectInput input_of(const std::vector<uint8_t> &px, int w, int h, const int32_t *weights)
{
    IDDetectInput in{};
    in.image = px.data();
    in.width = w;
    in.height = h;
    in.waterWeights = weights;
    IDImageType_sensordefault(&in, 29);
    return in;
}

} // namespace

TEST_F(TypeTest, PrecedenceOfTheThreeTests)
{
    // Fields follow the argument order of IDImageType_precedence, and type is the expected verdict
    // for that row.
    const struct {
        int w, h, es, ec, ws, wc, cov, cc, low, type;
    } cases[] = {
        {108, 21, 60, 5, 60, 2, 10, 4, 45, 2}, // not 120 x 25, ec 5, water with es <= ws
        {108, 21, 61, 5, 60, 2, 10, 4, 45, 5}, // es > ws: stays uncertain
        {108, 21, 90, 1, 95, 2, 0, 4, 45, 2},  // empty loses to a stronger water share
        {108, 21, 90, 1, 50, 2, 0, 4, 45, 1},
        {108, 21, 90, 1, 99, 0, 0, 4, 45, 1},  // water class 0 never wins
        {120, 25, 60, 5, 10, 0, 33, 3, 45, 3}, // cov 33 = (3 * 45) / 4: judged as a finger
        {120, 25, 60, 5, 10, 0, 32, 3, 45, 5}, // cov 32: stays 5
        {120, 25, 60, 5, 70, 2, 32, 3, 45, 2}, // unless water wins
        {120, 25, 60, 5, 70, 2, 33, 3, 45, 2}, // judged as a finger with water
        {120, 25, 60, 5, 10, 0, 40, 4, 45, 4},
        {108, 21, 10, 0, 10, 0, 50, 4, 45, 4}, // ec 0, wc 0, cc 4
        {108, 21, 10, 0, 10, 2, 50, 3, 45, 2},
        {108, 21, 10, 0, 10, 0, 90, 3, 45, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IDImageType_precedence(c.w, c.h, c.es, c.ec, c.ws, c.wc, c.cov, c.cc, c.low), c.type)
            << c.w << "x" << c.h << " ec " << c.ec << " wc " << c.wc << " es " << c.es << " ws " << c.ws
            << " cov " << c.cov;
    }
}

TEST_F(TypeTest, SensorDefaults)
{
    // Among these sensors only emptyHigh differs. Sensor 0 receives the same values as 29.
    const struct {
        int sensor, high, low, water, cov;
    } cases[] = {{19, 95, 45, 50, 50}, {20, 91, 45, 50, 50}, {29, 85, 45, 50, 50}, {0, 85, 45, 50, 50}};
    for (const auto &c : cases) {
        IDDetectInput in{};
        IDImageType_sensordefault(&in, c.sensor);
        EXPECT_EQ(in.emptyHigh, c.high) << c.sensor;
        EXPECT_EQ(in.emptyLow, c.low);
        EXPECT_EQ(in.water, c.water);
        EXPECT_EQ(in.coverage, c.cov);
    }
    int32_t palm = 0;
    IDImageType_sensorpalmdefault(&palm);
    EXPECT_EQ(palm, 50);
}

TEST_F(TypeTest, FlatBrightImageIsEmpty)
{
    // An all-zero water table makes both network outputs equal, so the water share is exactly 50.
    const std::vector<int32_t> water(kWaterLen, 0);
    const std::vector<uint8_t> px(108 * 21, 240);
    IDImageTypeScores s{-1, -1, -1};
    int32_t type = 0;
    std::vector<uint8_t> mask(px.size(), 9);
    // 108 x 21 is accepted, while 108 x 20 is refused by the empty test (see the next test). The
    // mask is prefilled with 9 so the check below proves that every byte was written to 0.
    ASSERT_EQ(IDImageType_mask(mask.data(), &s, &type, input_of(px, 108, 21, water.data())), 0);
    EXPECT_EQ(s.empty, 92);
    EXPECT_EQ(s.water, 50);
    EXPECT_EQ(s.coverage, 0);
    EXPECT_EQ(type, 1);
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t v) { return v == 0; }));
    ASSERT_EQ(IDImageType(&s, &type, input_of(px, 108, 21, water.data())), 0);
    EXPECT_EQ(type, 1);
}

TEST_F(TypeTest, FailedTestsAndAllocations)
{
    const std::vector<int32_t> water(kWaterLen, 0);
    // Rows 0..11 are set to 40 and rows 12..24 to 230.
    const std::vector<uint8_t> px = [] {
        std::vector<uint8_t> v(120 * 25, 230);
        std::fill(v.begin(), v.begin() + 120 * 12, 40);
        return v;
    }();
    IDImageTypeScores s{};
    int32_t type = 0;
    // Too small for the empty test: its code, type -1, scores untouched.
    const std::vector<uint8_t> small(108 * 20, 240);
    EXPECT_EQ(IDImageType(&s, &type, input_of(small, 108, 20, water.data())), -1001);
    EXPECT_EQ(type, -1);
    // No water table: the water step fails after the empty test ran.
    ASSERT_EQ(IDImageType(&s, &type, input_of(px, 120, 25, nullptr)), -1000);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(s.water, 0);
    EXPECT_EQ(s.coverage, 0);

    const IDDetectInput in = input_of(px, 120, 25, water.data());
    std::vector<uint8_t> mask(px.size());
    // Counts the allocations of one successful run. Each of them is then failed in turn below.
    const uint64_t n = allocations_of([&] { ASSERT_EQ(IDImageType_mask(mask.data(), &s, &type, in), 0); });
    ASSERT_GE(n, 12u);
    int failed = 0;
    for (uint64_t k = 1; k <= n; ++k) {
        KSTestFailNthAlloc(k);
        type = 7;
        const int32_t rc = IDImageType_mask(mask.data(), &s, &type, in);
        KSTestFailNthAlloc(0);
        // The first three failures return -1002 before any output is set, so the sentinel 7
        // survives. Later failures either go unnoticed (rc 0) or end with -1001/-1000 and type -1,
        // and more than eight of them must be fatal.
        if (k <= 3) {
            EXPECT_EQ(rc, -1002) << k;
            EXPECT_EQ(type, 7) << k; // nothing written
        } else if (rc != 0) {
            ++failed;
            EXPECT_TRUE(rc == -1001 || rc == -1000) << k << " " << rc;
            EXPECT_EQ(type, -1) << k;
        }
    }
    EXPECT_GT(failed, 8);
}

TEST_F(TypeTest, FiveClassNetworkEqualsPlainReference)
{
    int seen[6] = {0};
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        // Table seeds (seed · 7) differ from plane seeds, so table and input vary independently.
        // Plane values 2v - 255 are odd numbers in -255..255.
        const std::vector<int32_t> table = random_five_table(seed * 7);
        synth::Rng rng(seed);
        std::vector<int32_t> plane(3000);
        for (int32_t &v : plane) {
            v = 2 * int32_t(rng.below(256)) - 255;
        }
        const int cls = rn_inference_five_classes_528(plane.data(), 120, 25, table.data());
        EXPECT_EQ(cls, ref_five(plane, table)) << seed;
        // cls + 1 maps the no-class answer -1 to slot 0.
        ++seen[cls + 1];
    }
    EXPECT_LT(seen[0], 8); // not all "no output positive"
}

TEST_F(TypeTest, FiveClassSearchAndDomain)
{
    const std::vector<int32_t> plane(3000, 0);
    // With zero weights and a zero plane, only the last five entries matter. Entry b · 256 makes
    // output k equal b[k], so {0, 0, 0, 0, 9} yields class 4.
    auto with_biases = [](std::vector<int32_t> b) {
        std::vector<int32_t> t(kFiveLen, 0);
        for (int k = 0; k < 5; ++k) {
            t[kFiveLen - 5 + k] = b[k] * 256;
        }
        return t;
    };
    EXPECT_EQ(rn_inference_five_classes_528(plane.data(), 120, 25, with_biases({0, 0, -4, 0, 0}).data()), -1);
    EXPECT_EQ(rn_inference_five_classes_528(plane.data(), 120, 25, with_biases({1, 3, 3, 2, 3}).data()), 1);
    EXPECT_EQ(rn_inference_five_classes_528(plane.data(), 120, 25, with_biases({0, 0, 0, 0, 9}).data()), 4);
    const std::vector<int32_t> t = with_biases({0, 5, 0, 0, 0});
    const std::vector<uint8_t> img(120 * 25, 77);
    EXPECT_EQ(IPres_image_type_identifier_filter_528(img.data(), 120, 25, t.data()), 1);
    // The filter accepts only exactly 120 x 25. One row or column fewer or more is refused with
    // -1.
    for (auto wh : {std::pair<int, int>{120, 24}, {119, 25}, {121, 25}}) {
        const std::vector<uint8_t> px(size_t(wh.first) * wh.second, 77);
        EXPECT_EQ(IPres_image_type_identifier_filter_528(px.data(), wh.first, wh.second, t.data()), -1);
    }
    EXPECT_EQ(rn_inference_five_classes_528(plane.data(), 120, 24, t.data()), -1);
    const uint64_t n = allocations_of(
        [&] { ASSERT_EQ(IPres_image_type_identifier_filter_528(img.data(), 120, 25, t.data()), 1); });
    for (uint64_t k = 1; k <= n; ++k) {
        KSTestFailNthAlloc(k);
        const int32_t r = IPres_image_type_identifier_filter_528(img.data(), 120, 25, t.data());
        KSTestFailNthAlloc(0);
        if (k != 3) { // 3: the grey range's buffer, which only steers the stretch
            EXPECT_EQ(r, -1) << k;
        }
    }
}

TEST_F(TypeTest, PalmVerdictsThresholdsAndDomains)
{
    // Zero tables: equal outputs, second share 50.
    const std::vector<int32_t> palm1c(17818, 0), et(37274, 0), six(67294, 0), palm616(26010, 0);
    const std::vector<uint8_t> img(120 * 25, 128), img617(132 * 32, 128), near617(131 * 32, 128);
    int32_t pct = -1, range = -9;
    const struct {
        int threshold, verdict;
    } cases[] = {{-1, 0}, {50, 0}, {51, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(IPpalm_touch_1Cgeneral(img.data(), 120, 25, palm1c.data(), &pct, c.threshold, &range),
                  c.verdict)
            << c.threshold;
        EXPECT_EQ(pct, 50);
        EXPECT_EQ(range, 0);
        EXPECT_EQ(IPpalm_touch_ET617(img617.data(), 132, 32, et.data(), &pct, c.threshold), c.verdict)
            << c.threshold;
    }
    // ET617 needs exactly 132 x 32, so 131 x 32 is refused.
    EXPECT_EQ(IPpalm_touch_ET617(near617.data(), 131, 32, et.data(), &pct, 50), -1);
    EXPECT_EQ(IPpalm_touch_general(img617.data(), 132, 32, et.data()), 0);
    EXPECT_EQ(IPpalm_touch_general(img.data(), 120, 25, palm1c.data()), 0);
    int32_t v = 7, cls = 7;
    EXPECT_EQ(IDpalm_touch_general(img.data(), 120, 25, palm616.data(), &v), 0);
    EXPECT_EQ(v, 1); // output 0 at least output 1
    EXPECT_EQ(IDimage_type_general(img.data(), 120, 25, six.data(), &cls), 0);
    EXPECT_EQ(cls, -1); // no positive output
    EXPECT_EQ(IPres_image_type_identifier_filter_typical_616(img.data(), 120, 25, six.data()), -1);
    // Below the window: refused before any read.
    for (auto wh : {std::pair<int, int>{107, 20}, {108, 19}}) {
        const std::vector<uint8_t> px(size_t(wh.first) * wh.second, 128);
        const int w = wh.first, h = wh.second;
        v = 7;
        cls = 7;
        EXPECT_EQ(IDpalm_touch_general(px.data(), w, h, palm616.data(), &v), -1001);
        EXPECT_EQ(v, -1);
        EXPECT_EQ(IDimage_type_general(px.data(), w, h, six.data(), &cls), -1001);
        EXPECT_EQ(cls, -1);
        EXPECT_EQ(IPres_image_type_identifier_filter_typical_616(px.data(), w, h, six.data()), -1);
        EXPECT_EQ(IPpalm_touch_1Cgeneral(px.data(), w, h, palm1c.data(), &pct, 50, &range), -1);
        EXPECT_EQ(IPpalm_touch_general(px.data(), w, h, palm1c.data()), -1);
    }
    // A null image is refused with the same -1001 as an undersized one.
    EXPECT_EQ(IDpalm_touch_general(nullptr, 120, 25, palm616.data(), &v), -1001);
    // Failing the very first allocation inside ET617 surfaces as -1002 rather than a verdict.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(IPpalm_touch_ET617(img617.data(), 132, 32, et.data(), &pct, 50), -1002);
    KSTestFailNthAlloc(0);
}

TEST_F(TypeTest, KitCapturesWithRuleBuiltWaterTables)
{
    // Full-contact genuine captures at 120 x 25 (50 masters, 4 impressions
    // each): full fingers.
    int full = 0;
    const int count = 200;
    // There are 50 masters with four impressions each. Capture seeds 500 + 4i + j are distinct
    // across all 200 captures.
    for (int i = 0; i < count / 4; ++i) {
        const synth::Master m = synth::make_master(synth::seed_of(1, 29, uint32_t(i), 0));
        for (int j = 0; j < 4; ++j) {
            const synth::Capture c = synth::make_capture(m, synth::Sensor::RI528, 500 + uint64_t(4 * i + j),
                                                         synth::standard_params(synth::Sensor::RI528));
            IDImageTypeScores s{};
            int32_t type = -9;
            ASSERT_EQ(IDImageType(&s, &type, input_of(c.img.px, 120, 25, WGT_WATER_108X20)), 0) << i;
            full += type == 3;
        }
    }
    // At least 190 of the 200 captures must come out as type 3.
    EXPECT_GE(full, count * 95 / 100);
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        IDImageTypeScores s{};
        int32_t type = -9;
        // Blank sensor, bright with faint noise: empty, its water share below the empty score.
        const synth::Image blank = synth::noise(120, 25, 245, 2, seed);
        ASSERT_EQ(IDImageType(&s, &type, input_of(blank.px, 120, 25, WGT_WATER_108X20)), 0);
        EXPECT_EQ(type, 1) << seed << " es " << s.empty << " ws " << s.water;
        // A smooth mid-grey film: water.
        const synth::Image film = synth::noise(120, 25, 128, 6, seed + 100);
        ASSERT_EQ(IDImageType(&s, &type, input_of(film.px, 120, 25, WGT_WATER_108X20)), 0);
        EXPECT_EQ(type, 2) << seed << " es " << s.empty << " ws " << s.water;
        // The 132 x 32 table on the larger window.
        const synth::Image film617 = synth::noise(132, 32, 128, 6, seed + 200);
        int32_t ws = -1, wc = -9;
        IDDetectInput in = input_of(film617.px, 132, 32, WGT_WATER_132X32);
        ASSERT_EQ(IDWaterDetect(&ws, &wc, in), 0);
        EXPECT_EQ(wc, 2) << seed;
    }
    // 57 x 46 captures are narrower than the 108 x 20 water window: refused.
    const synth::Master m = synth::make_master(synth::seed_of(1, 19, 0, 0));
    const synth::Capture c =
        synth::make_capture(m, synth::Sensor::VO520, 1, synth::standard_params(synth::Sensor::VO520));
    IDImageTypeScores s{};
    int32_t type = -9;
    IDDetectInput in = input_of(c.img.px, 57, 46, WGT_WATER_108X20);
    // Overrides the sensor 29 defaults that input_of applied with those of sensor 19, whose
    // emptyHigh is 95.
    IDImageType_sensordefault(&in, 19);
    // The water step cannot fit its 108 x 20 window into a 57-wide image, so the call ends with
    // -1000 and type -1.
    EXPECT_EQ(IDImageType(&s, &type, in), -1000);
    EXPECT_EQ(type, -1);
}
