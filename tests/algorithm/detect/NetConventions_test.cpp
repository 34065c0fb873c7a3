// The engine conventions the detection networks rely on, one case each, so a
// change in the engine shows here and not as a silent drift of the classes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "DeepLearningLib.h"
#include "ImageDetectLib.h"

TEST(NetConventions, ConvolutionStartsAtBiasTimes256AndRoundsPositiveSums)
{
    // Zero kernels: the sum is bias * 256, 0 below 1, else (sum + 32768) >> 16.
    const struct {
        int32_t bias, out;
    } cases[] = {{0, 0}, {-5, 0}, {1, 0}, {127, 0}, {128, 1}, {255, 1}, {384, 2}, {-128, 0}};
    const std::vector<int32_t> in(3 * 2, 7);
    for (const auto &c : cases) {
        std::vector<int32_t> t(9 + 1, 0);
        t[9] = c.bias;
        std::vector<int32_t> out(6, -1);
        ASSERT_EQ(dl_rn_forward_propagations(in.data(), 3, 2, out.data(), t.data(), 1, 1, 1), 10);
        for (int32_t v : out) {
            EXPECT_EQ(v, c.out) << c.bias;
        }
    }
    // Stride 2 over 5 x 3: ceil sizes 3 x 2, centred on (2r, 2c) with a zero border.
    std::vector<int32_t> plane(15);
    for (int i = 0; i < 15; ++i) {
        plane[i] = i + 1;
    }
    std::vector<int32_t> t(10, 0);
    t[0] = 65536; // top-left tap: input (2r - 1, 2c - 1)
    std::vector<int32_t> out(6, -1);
    ASSERT_EQ(dl_rn_forward_propagations(plane.data(), 5, 3, out.data(), t.data(), 1, 1, 2), 10);
    EXPECT_EQ(out, (std::vector<int32_t>{0, 0, 0, 0, 7, 9}));
}

TEST(NetConventions, FullyConnectedRounding)
{
    // out = (bias + sum((in * w + 128) >> 8)) >> 8, products in 64 bits.
    const std::vector<int32_t> in = {1, -1, 1000000};
    std::vector<int32_t> out(4, 0);
    // Rows of three weights for outputs 0..3, then the biases 255, 256, 1000, 0.
    std::vector<int32_t> table = {128, 128, 0, 0, 0, 65536, 255, 0, 0, -1, 0, 0, 255, 256, 1000, 0};
    ASSERT_EQ(dl_rn_full_connect(in.data(), 3, out.data(), table.data(), 4), 16);
    EXPECT_EQ(out[0], (255 + 1 + 0) >> 8);               // 1
    EXPECT_EQ(out[1], (256 + 1000000 * 256) >> 8);       // 1000001
    EXPECT_EQ(out[2], (1000 + ((255 + 128) >> 8)) >> 8); // 3
    EXPECT_EQ(out[3], (0 + ((-1 + 128) >> 8)) >> 8);     // 0
}

TEST(NetConventions, FlattenIsPositionMajorAndPoolingKeepsOddEdges)
{
    std::vector<int32_t> planes(2 * 3 * 1);
    for (int i = 0; i < 6; ++i) {
        planes[i] = i;
    }
    std::vector<int32_t> flat(6, -1);
    flatten(planes.data(), 3, 1, flat.data(), 2);
    EXPECT_EQ(flat, (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
    // 3 x 3 plane: ceil pooling to 2 x 2, the last row and column on their own.
    std::vector<int32_t> p = {1, 5, 2, 3, 4, 9, 8, 0, 6};
    std::vector<int32_t> out(4, -1);
    _dl_max_pools(p.data(), 3, 3, out.data(), 1);
    EXPECT_EQ(out, (std::vector<int32_t>{5, 9, 8, 6}));
}

TEST(NetConventions, WaterNetworkAtItsLargestInputsAndWeightsStaysDefined)
{
    // Checkerboard 0/255: Laplacian +-1020, planes at their extremes; every
    // weight at the int32 limits. The engine's sums must stay defined
    // (checked by the sanitizer build) and the result a class or -1.
    std::vector<int32_t> planes(2 * 108 * 20);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 108; ++x) {
            const bool hi = (x + y) & 1;
            planes[y * 108 + x] = hi ? 2550 : -2550;
            planes[2160 + y * 108 + x] = 20 * (hi ? -1020 : 1020) - 2550;
        }
    }
    for (int32_t wv : {INT32_MAX, INT32_MIN}) {
        const std::vector<int32_t> table(17702, wv);
        int32_t pct[2] = {-1, -1};
        const int32_t r = rn_inference_water_detect(planes.data(), 108, 20, table.data(), pct, INT32_MAX);
        EXPECT_TRUE(r == -1 || r == 0 || r == 1);
        EXPECT_GE(pct[0], 0);
        EXPECT_LE(pct[0] + pct[1], 100);
    }
}
