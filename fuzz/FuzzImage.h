// What the image fuzzers share: the eight setting bytes taken off the front
// of the input, the rest repeated to fill the pixels, an owner for
// images, and the abort that reports a broken promise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzzsupport
{

// Aborts (a finding for the fuzzer) when a routine breaks its promise.
inline void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

// Frees an image with Free when it leaves scope; null allowed. Kept free of
// the image headers, whose declarations clash with each other.
template <typename T, void (*Free)(T *)>
struct Owned {
    T *p;
    explicit Owned(T *img) : p(img) {}
    ~Owned() { Free(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

constexpr size_t kImageSettings = 8;

// Takes the setting bytes off the front of the input into `settings`
// (which then points at them); false when the input is shorter.
inline bool takeImageSettings(const uint8_t *&data, size_t &size, const uint8_t *&settings)
{
    if (size < kImageSettings) {
        return false;
    }
    settings = data;
    data += kImageSettings;
    size -= kImageSettings;
    return true;
}

// Fills n pixels with the pixel bytes repeated, or with `none` when there
// are no pixel bytes.
inline void fillPixels(uint8_t *px, size_t n, const uint8_t *data, size_t size, uint8_t none)
{
    for (size_t i = 0; i < n; ++i) {
        px[i] = size ? data[i % size] : none;
    }
}

} // namespace fuzzsupport
