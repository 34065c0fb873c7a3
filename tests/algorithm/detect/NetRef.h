// Plain references of the network engine's layer conventions, all sums in
// 64 bits, for the detection networks' tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace netref
{

// 3 x 3 convolution, zero border, stride s; sum from bias*256, below 1 -> 0,
// else (sum + 32768) >> 16.
inline std::vector<int64_t> ref_conv(const std::vector<int64_t> &in, int w, int h, const int32_t *&t, int n,
                                     int m, int s)
{
    // Output sides are rounded up, so stride 2 over 5 x 3 gives 3 x 2, and output (r, c) is
    // centred on input (r*s, c*s).
    const int ow = (w + s - 1) / s, oh = (h + s - 1) / s;
    std::vector<int64_t> out(size_t(m) * ow * oh);
    // The table holds m*n 3 x 3 kernels, with kernel (o, i) at (o*n + i)*9 in row-major tap order,
    // followed by the m biases.
    const int32_t *bias = t + m * n * 9;
    for (int o = 0; o < m; ++o) {
        for (int r = 0; r < oh; ++r) {
            for (int c = 0; c < ow; ++c) {
                // Bias 128 starts the sum at 32768, which the rounding below turns into (32768 +
                // 32768) >> 16 = 1.
                int64_t sum = int64_t{bias[o]} * 256;
                for (int i = 0; i < n; ++i) {
                    for (int dy = 0; dy < 3; ++dy) {
                        for (int dx = 0; dx < 3; ++dx) {
                            const int y = r * s + dy - 1, x = c * s + dx - 1;
                            if (y >= 0 && y < h && x >= 0 && x < w) {
                                sum += int64_t{t[(o * n + i) * 9 + 3 * dy + dx]} *
                                       in[size_t(i) * w * h + y * w + x];
                            }
                        }
                    }
                }
                // Sums below 1 become 0, so the layer never yields a negative value.
                out[size_t(o) * ow * oh + r * ow + c] = sum < 1 ? 0 : (sum + 32768) >> 16;
            }
        }
    }
    // t is advanced by reference past the weights and biases, so successive ref_conv calls walk
    // one packed table layer by layer.
    t += m * n * 9 + m;
    return out;
}

// Position-major, channel-minor.
inline std::vector<int64_t> ref_flatten(const std::vector<int64_t> &in, int w, int h, int c)
{
    std::vector<int64_t> out(in.size());
    for (int p = 0; p < w * h; ++p) {
        for (int ch = 0; ch < c; ++ch) {
            // With c = 2 planes of 3 positions, the result interleaves as 0, 3, 1, 4, 2, 5.
            out[size_t(p) * c + ch] = in[size_t(ch) * w * h + p];
        }
    }
    return out;
}

// Fully connected layer with weight row k at k*n and the biases after all m*n weights; unlike
// ref_conv, it leaves the caller's table pointer where it was.
inline std::vector<int64_t> ref_fc(const std::vector<int64_t> &in, const int32_t *t, int m)
{
    const int n = int(in.size());
    std::vector<int64_t> out(m);
    for (int k = 0; k < m; ++k) {
        int64_t s = t[m * n + k];
        for (int j = 0; j < n; ++j) {
            // Each product is rounded on its own before summing. Input 1 with weight 255 gives
            // (255 + 128) >> 8 = 1, and with bias 1000 the output is (1000 + 1) >> 8 = 3.
            s += (in[j] * t[k * n + j] + 128) >> 8;
        }
        out[k] = s >> 8;
    }
    return out;
}

// 2 x 2 maximum pooling per plane into ceil(w/2) x ceil(h/2), an odd last
// row or column pooled on its own.
inline std::vector<int64_t> ref_pool(const std::vector<int64_t> &in, int w, int h, int c)
{
    const int ow = (w + 1) / 2, oh = (h + 1) / 2;
    std::vector<int64_t> out(size_t(c) * ow * oh);
    for (int ch = 0; ch < c; ++ch) {
        for (int r = 0; r < oh; ++r) {
            for (int q = 0; q < ow; ++q) {
                // Starting from INT64_MIN lets any stored value win, negatives included.
                int64_t m = INT64_MIN;
                // The min clips the window, so an odd last row or column takes the maximum of one
                // or two values only.
                for (int y = 2 * r; y < std::min(h, 2 * r + 2); ++y) {
                    for (int x = 2 * q; x < std::min(w, 2 * q + 2); ++x) {
                        m = std::max(m, in[size_t(ch) * w * h + y * w + x]);
                    }
                }
                out[size_t(ch) * ow * oh + r * ow + q] = m;
            }
        }
    }
    return out;
}

} // namespace netref
