// Water detection: this library's water network against a plain 64-bit
// reference of its layers, the two-class percentages, the level bias, the
// threshold and grey-range rules, refusals and allocation failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "IDTestUtil.h"
#include "ImageDetectLib.h"
#include "KernelSysLibHooks.h"
#include "ml_model.h"
#include "NetRef.h"

using namespace idtest;

using namespace netref;

namespace
{

constexpr int kWaterLen = 17702;
constexpr int kWater617Len = 34214;

class WaterTest : public ::testing::Test
{
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
};

struct RefResult {
    int cls;
    int32_t pct[2];
};

RefResult ref_water(const std::vector<int32_t> &planes, const std::vector<int32_t> &table, int32_t bias)
{
    std::vector<int64_t> x(planes.begin(), planes.end());
    const int32_t *t = table.data();
    x = ref_conv(x, 108, 20, t, 2, 4, 2);
    x = ref_conv(x, 54, 10, t, 4, 8, 2);
    x = ref_flatten(x, 27, 5, 8);
    x = ref_fc(x, t, 16);
    t += 1080 * 16 + 16;
    for (int64_t &v : x) {
        v = v < 0 ? 0 : v;
    }
    std::vector<int32_t> last(t, t + 34);
    last[32] += bias;
    last[33] -= bias;
    const std::vector<int64_t> o = ref_fc(x, last.data(), 2);
    RefResult r;
    const int64_t m = std::max(o[0], o[1]);
    int64_t e[2];
    for (int k = 0; k < 2; ++k) {
        const int64_t v = o[k] + 4095 - m;
        e[k] = v < 0 ? 0 : (int64_t{exp_rem_1024[v & 255]} * exp_i64[v >> 8] + (int64_t{1} << 25)) >> 26;
    }
    r.pct[0] = int32_t(100 * e[0] / (e[0] + e[1]));
    r.pct[1] = int32_t(100 * e[1] / (e[0] + e[1]));
    r.cls = o[0] > -65535 || o[1] > -65535 ? (o[1] > o[0] ? 1 : 0) : -1;
    return r;
}

std::vector<int32_t> random_table(uint64_t seed)
{
    synth::Rng rng(seed);
    std::vector<int32_t> t(kWaterLen);
    auto fill = [&](size_t from, size_t n, int span) {
        for (size_t i = from; i < from + n; ++i) {
            t[i] = int32_t(rng.below(uint64_t(2 * span + 1))) - span;
        }
    };
    fill(0, 72, 2000);      // conv 1 kernels
    fill(72, 4, 200);       // conv 1 biases
    fill(76, 288, 1000);    // conv 2 kernels
    fill(364, 8, 200);      // conv 2 biases
    fill(372, 17280, 512);  // fc 1
    fill(17652, 16, 20000); // fc 1 biases
    fill(17668, 32, 4096);  // fc 2
    fill(17700, 2, 200000); // fc 2 biases
    return t;
}

// Zero weights, last-layer biases b0, b1: outputs b0 >> 8 and b1 >> 8.
std::vector<int32_t> bias_table(int32_t b0, int32_t b1, int len = kWaterLen)
{
    std::vector<int32_t> t(len, 0);
    t[len - 2] = b0;
    t[len - 1] = b1;
    return t;
}

// Passes ReLU(plane 0) from the window's top-left sample to output 0 with
// unit gain, so the water share follows the brightness of the image.
std::vector<int32_t> bright_table()
{
    std::vector<int32_t> t(kWaterLen, 0);
    t[4] = 65536;      // conv 1: output 0, input 0, centre tap
    t[76 + 4] = 65536; // conv 2: output 0, input 0, centre tap
    t[372] = 65536;    // fc 1: output 0 from flattened value 0
    t[17668] = 65536;  // fc 2: output 0 from hidden 0
    return t;
}

std::vector<int32_t> planes_of(const std::vector<uint8_t> &px, int w, int h)
{
    // The window and Laplacian planes built the way the detectors do.
    std::vector<int32_t> out(2 * 108 * 20);
    const int y0 = (h - 20) / 2, x0 = (w - 108) / 2;
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 108; ++x) {
            const int iy = y0 + y, ix = x0 + x;
            auto at = [&](int yy, int xx) {
                return yy < 0 || yy >= h || xx < 0 || xx >= w ? 0 : px[yy * w + xx];
            };
            const int p = at(iy, ix);
            const int l = at(iy, ix - 1) + at(iy, ix + 1) + at(iy - 1, ix) + at(iy + 1, ix) - 4 * p;
            out[y * 108 + x] = 20 * p - 2550;
            out[2160 + y * 108 + x] = 20 * l - 2550;
        }
    }
    return out;
}

std::vector<uint8_t> random_image(int w, int h, uint64_t seed)
{
    synth::Rng rng(seed);
    std::vector<uint8_t> px(size_t(w) * h);
    for (uint8_t &p : px) {
        p = uint8_t(rng.below(256));
    }
    return px;
}

IDDetectInput input_of(const std::vector<uint8_t> &px, int w, int h, const int32_t *weights, int water)
{
    IDDetectInput in{};
    in.image = px.data();
    in.width = w;
    in.height = h;
    in.water = water;
    in.waterWeights = weights;
    return in;
}

} // namespace

TEST_F(WaterTest, NetworkEqualsPlainReference)
{
    int seen[2] = {0, 0};
    int uneven = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        const std::vector<int32_t> table = random_table(seed * 31);
        const std::vector<uint8_t> img = random_image(108, 20, seed);
        const std::vector<int32_t> planes = planes_of(img, 108, 20);
        for (int32_t bias : {0, 16384, -3 * 16384}) {
            int32_t pct[2] = {-1, -1};
            const int cls = rn_inference_water_detect(planes.data(), 108, 20, table.data(), pct, bias);
            const RefResult ref = ref_water(planes, table, bias);
            EXPECT_EQ(cls, ref.cls) << seed << " " << bias;
            EXPECT_EQ(pct[0], ref.pct[0]) << seed << " " << bias;
            EXPECT_EQ(pct[1], ref.pct[1]) << seed << " " << bias;
            seen[cls == 1] += 1;
            uneven += pct[0] != 50 && pct[0] != 0 && pct[0] != 100;
        }
    }
    // The tables exercise both classes and shares strictly between the ends.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(uneven, 0);
}

TEST_F(WaterTest, TwoClassPercentagesAndClassSearch)
{
    const std::vector<int32_t> planes(2 * 108 * 20, 0);
    const struct {
        int32_t o0, o1;
        int cls, p0, p1;
    } cases[] = {
        {7, 7, 0, 50, 50},    // tie to output 0
        {4096, 0, 0, 100, 0}, // a gap of 4096 leaves nothing to the other
        {0, 5000, 1, 0, 100},
        {4095, 0, 0, 99, 0},          // gap 4095: e1 = 1, still a share below 100
        {-65535, -65535, -1, 50, 50}, // neither above the starting best
        {-65535, -65534, 1, 49, 50},
    };
    for (const auto &c : cases) {
        const std::vector<int32_t> t = bias_table(c.o0 * 256, c.o1 * 256);
        int32_t pct[2] = {-9, -9};
        EXPECT_EQ(rn_inference_water_detect(planes.data(), 108, 20, t.data(), pct, 0), c.cls)
            << c.o0 << " " << c.o1;
        EXPECT_EQ(pct[0], c.p0) << c.o0 << " " << c.o1;
        EXPECT_EQ(pct[1], c.p1) << c.o0 << " " << c.o1;
    }
}

TEST_F(WaterTest, LevelBiasDecidesBetweenEqualOutputs)
{
    const std::vector<int32_t> t = bias_table(0, 0);
    const std::vector<uint8_t> img(120 * 25, 128);
    EXPECT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, t.data(), -1), 2); // no bias: tie to water
    EXPECT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, t.data(), 72), 2);
    EXPECT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, t.data(), 73), 2);
    EXPECT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, t.data(), 71), 0);
    // The bias is (level - 72) << 14 on the last layer: 2^14 moves each output by 64.
    const std::vector<int32_t> t2 = bias_table(0, 127 * 256);
    EXPECT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, t2.data(), 72), 0);
    EXPECT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, t2.data(), 73), 2); // 64 vs 63
    const std::vector<int32_t> none = bias_table(-65535 * 256, -65535 * 256);
    EXPECT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, none.data(), -1), -1);
}

TEST_F(WaterTest, ThresholdRules)
{
    const std::vector<int32_t> t = bias_table(0, 0); // share 50
    const std::vector<uint8_t> img(108 * 20, 200);
    const struct {
        int water, cls;
    } cases[] = {{-1, 2}, {50, 2}, {51, 0}, {0, 2}};
    for (const auto &c : cases) {
        int32_t score = -9, cls = -9;
        ASSERT_EQ(IDWaterDetect(&score, &cls, input_of(img, 108, 20, t.data(), c.water)), 0);
        EXPECT_EQ(score, 50);
        EXPECT_EQ(cls, c.cls) << c.water;
    }
    // The 132 x 32 form runs the larger network with its own table.
    const std::vector<int32_t> t617 = bias_table(0, 0, kWater617Len);
    const std::vector<uint8_t> big(132 * 32, 200);
    int32_t score = -9, cls = -9;
    ASSERT_EQ(IDWaterDetect(&score, &cls, input_of(big, 132, 32, t617.data(), 50)), 0);
    EXPECT_EQ(cls, 2);
    // 131 x 32 is an ordinary image: the 108 x 20 window and table.
    const std::vector<uint8_t> near(131 * 32, 200);
    ASSERT_EQ(IDWaterDetect(&score, &cls, input_of(near, 131, 32, t.data(), 50)), 0);
    EXPECT_EQ(cls, 2);
}

TEST_F(WaterTest, GreyRangeChoosesTheStretchedImage)
{
    const std::vector<int32_t> t = bright_table();
    const std::vector<uint8_t> dark(108 * 20, 100);   // plane 0 negative: output 0 is 0, share 50
    const std::vector<uint8_t> bright(108 * 20, 255); // plane 0 2550: output 0 is 2550, share 99
    const struct {
        int range, score;
    } cases[] = {{32, 50}, {33, 99}, {100, 99}, {101, 50}, {-255, 50}};
    for (const auto &c : cases) {
        int32_t score = -9, cls = -9;
        ASSERT_EQ(ID_WaterDetectApi(dark.data(), bright.data(), 108, 20, 60, t.data(), c.range, &score, &cls),
                  0);
        EXPECT_EQ(score, c.score) << c.range;
        EXPECT_EQ(cls, c.score >= 60 ? 2 : 0) << c.range;
    }
}

TEST_F(WaterTest, RefusalsBeforeAnyRead)
{
    const std::vector<int32_t> t = bias_table(0, 0);
    int32_t score = 0, cls = 0, pct[2];
    for (auto wh : {std::pair<int, int>{107, 20}, {108, 19}, {0, 0}}) {
        const std::vector<uint8_t> px(size_t(wh.first) * wh.second + 1,
                                      200); // exact size (plus one for 0 x 0)
        cls = 7;
        EXPECT_EQ(IDWaterDetect(&score, &cls, input_of(px, wh.first, wh.second, t.data(), 50)), -1001);
        EXPECT_EQ(cls, -1);
        cls = 7;
        EXPECT_EQ(ID_water_detect(px.data(), wh.first, wh.second, t.data(), 50, pct, &cls), -1001);
        EXPECT_EQ(cls, -1);
        cls = 7;
        EXPECT_EQ(ID_WaterDetectApi(px.data(), px.data(), wh.first, wh.second, 50, t.data(), 0, &score, &cls),
                  -1000);
        EXPECT_EQ(cls, -1);
        EXPECT_EQ(IDres_water_identifier_filter(px.data(), wh.first, wh.second, t.data(), -1), -1);
    }
    const std::vector<int32_t> planes(2 * 108 * 20, 0);
    EXPECT_EQ(rn_inference_water_detect(planes.data(), 107, 20, t.data(), pct, 0), -1);
    EXPECT_EQ(rn_inference_water_detect(planes.data(), 108, 20, nullptr, pct, 0), -1);
    // No weight table: the step fails.
    const std::vector<uint8_t> img(108 * 20, 200);
    cls = 7;
    EXPECT_EQ(IDWaterDetect(&score, &cls, input_of(img, 108, 20, nullptr, 50)), -1000);
    EXPECT_EQ(cls, -1);
    // Outputs at or below -65535 are no class, not class 0.
    const std::vector<int32_t> none = bias_table(-70000 * 256, -70000 * 256);
    cls = 7;
    EXPECT_EQ(IDWaterDetect(&score, &cls, input_of(img, 108, 20, none.data(), 50)), -1000);
    EXPECT_EQ(cls, -1);
}

TEST_F(WaterTest, AllocationFailuresGiveNoClass)
{
    const std::vector<int32_t> t = bias_table(0, 0);
    const std::vector<uint8_t> img = random_image(120, 25, 3);
    int32_t score = 0, cls = 0;
    const IDDetectInput in = input_of(img, 120, 25, t.data(), 50);
    const uint64_t n = allocations_of([&] { ASSERT_EQ(IDWaterDetect(&score, &cls, in), 0); });
    ASSERT_GE(n, 3u);
    bool sawCopy = false;
    for (uint64_t k = 1; k <= n; ++k) {
        KSTestFailNthAlloc(k);
        cls = 7;
        const int32_t rc = IDWaterDetect(&score, &cls, in);
        KSTestFailNthAlloc(0);
        if (k == 1) {
            continue; // the grey range's buffer: only the choice of image depends on it
        }
        EXPECT_TRUE(rc == -1002 || rc == -1000) << k << " " << rc;
        sawCopy |= rc == -1002;
        EXPECT_EQ(cls, -1) << k;
    }
    EXPECT_TRUE(sawCopy);
    const uint64_t m = allocations_of(
        [&] { ASSERT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, t.data(), -1), 2); });
    for (uint64_t k = 2; k <= m; ++k) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(IDres_water_identifier_filter(img.data(), 120, 25, t.data(), -1), -1) << k;
        KSTestFailNthAlloc(0);
    }
}
