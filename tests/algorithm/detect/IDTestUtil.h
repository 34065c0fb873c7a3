// Owning wrappers and reference helpers for the ID image library tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "IDImage.h"
#include "KernelSysLibHooks.h"
#include "synth.h"

namespace idtest
{

struct ImageDeleter {
    void operator()(IDImage *p) const { IDFree2DImage(p); }
};
using ImagePtr = std::unique_ptr<IDImage, ImageDeleter>;

inline ImagePtr bytes(int w, int h, const std::vector<uint8_t> &px)
{
    ImagePtr img(IDAllocByteImage(w, h));
    if (img && !px.empty()) {
        std::memcpy(img.get()[0], px.data(), px.size());
    }
    return img;
}
inline ImagePtr bytes(const synth::Image &s)
{
    return bytes(s.w, s.h, s.px);
}
inline ImagePtr filled(int w, int h, uint8_t v)
{
    return bytes(w, h, std::vector<uint8_t>(size_t(w) * h, v));
}
inline std::vector<uint8_t> pixels(IDImage *img, int w, int h)
{
    return std::vector<uint8_t>(img[0], img[0] + size_t(w) * h);
}

// Circular distance of two orientation codes (120 codes = 180 degrees).
inline int code_distance(int a, int b)
{
    const int d = ((a - b) % 120 + 120) % 120;
    return d > 60 ? 120 - d : d;
}

// Allocations a call makes, counted through the test allocator.
template <typename F> uint64_t allocations_of(F f)
{
    const uint64_t before = KSTestAllocCalls();
    f();
    return KSTestAllocCalls() - before;
}

} // namespace idtest
