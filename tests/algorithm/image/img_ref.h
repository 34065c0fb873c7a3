// Plain references for the image utility tests, written from the operations'
// definitions (no running sums, full sorts, doubles where the point is the
// rounding) and helpers to move kit images in and out of image blocks.
#pragma once
#include "img_util.h"
#include "synth.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace img_ref {

using Plane = std::vector<int32_t>; // row-major w x h

inline G3ByteImagePtr to_block(const synth::Image &img)
{
    G3ByteImagePtr b(G3AllocByteImage(img.w, img.h));
    if (b && !img.px.empty()) {
        memcpy(b.get()[0], img.px.data(), img.px.size());
    }
    return b;
}

inline std::vector<uint8_t> bytes_of(uint8_t **img, int w, int h)
{
    return std::vector<uint8_t>(img[0], img[0] + static_cast<size_t>(w) * static_cast<size_t>(h));
}

// Truncated mean of f over the clipped window of radius r at every pixel.
inline std::vector<uint8_t> window_mean(int w, int h, int r, const std::function<int32_t(int, int)> &f)
{
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int64_t s = 0, n = 0;
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                    s += f(xx, yy);
                    ++n;
                }
            }
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(s / n);
        }
    }
    return out;
}

// Median of the clipped window: middle value, or the truncated mean of the
// two middle values for an even count.
inline std::vector<uint8_t> window_median(const synth::Image &img, int r)
{
    std::vector<uint8_t> out(img.px.size());
    for (int y = 0; y < img.h; ++y) {
        for (int x = 0; x < img.w; ++x) {
            std::vector<int> v;
            for (int yy = std::max(0, y - r); yy <= std::min(img.h - 1, y + r); ++yy) {
                for (int xx = std::max(0, x - r); xx <= std::min(img.w - 1, x + r); ++xx) {
                    v.push_back(img.at(xx, yy));
                }
            }
            std::sort(v.begin(), v.end());
            const size_t n = v.size();
            out[static_cast<size_t>(y) * img.w + x] = static_cast<uint8_t>(n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
        }
    }
    return out;
}

} // namespace img_ref
