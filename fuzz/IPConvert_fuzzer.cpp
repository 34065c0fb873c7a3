// Runs the detection library's image conversions on sensor images of any
// content and size: the first bytes choose the width, height, target size,
// percent, radius and passes, the rest are the pixels (repeated to fill the
// image). Every routine must stay inside its buffers (ASan) and keep its
// documented ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "IPConvert.h"
#include "KernelSysLib.h"
#include "g3_table.h"

namespace
{

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

struct Owned {
    void *p;
    explicit Owned(void *q) : p(q) {}
    ~Owned() { KSFree(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

int32_t super_size(int64_t n)
{
    return static_cast<int32_t>((7168 * n / 5 + 512) >> 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8) {
        return 0;
    }
    const int32_t w = 1 + data[0] % 48;
    const int32_t h = 1 + data[1] % 28;
    const int32_t W = 1 + data[2] % 80;
    const int32_t H = 1 + data[3] % 48;
    const int32_t percent = data[4] % 101;
    const int32_t radius = data[5] % 6;
    const int32_t passes = data[6] % 4;
    const int32_t r = data[7] % 5;
    const bool caller_size = (data[6] & 0x80) != 0;
    data += 8;
    size -= 8;
    const int32_t n = w * h;
    std::vector<uint8_t> img(static_cast<size_t>(n));
    for (size_t i = 0; i < img.size(); ++i) {
        img[i] = size ? data[i % size] : 0;
    }
    uint8_t mn = 255, mx = 0;
    for (uint8_t v : img) {
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }

    int32_t hi = -1, lo = -1;
    IPcount_max_min8(img.data(), n, &hi, &lo, percent);
    check(lo >= 0 && lo <= 255 && hi >= 0 && hi <= 255);
    if (percent == 0) {
        check(lo == mn && hi == mx);
    }
    std::vector<uint8_t> work(img);
    IPmax_min_normalize8(work.data(), img.data(), w, h, percent);

    Owned bg(IPbackground_subtract(img.data(), h, w, radius, passes));
    check(bg.p != nullptr);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t v = static_cast<int32_t *>(bg.p)[i];
        check(v >= 0 && v <= 65535);
    }

    int32_t hist[256] = {};
    int32_t map[256] = {};
    fill_hist_table_byte(img.data(), n, hist);
    hist_match_int(hist, 1024, n, default_hist_cdf, map);
    for (int32_t m : map) {
        check(m >= 0 && m <= 255 && (m <= 120 || m >= 130));
    }

    work = img;
    // The library's Gaussian at radius 3, else a kernel of r + 1 weights
    // whose sum may pass 1024 (results saturate at 255).
    int32_t kernel[5] = {};
    for (int32_t t = 0; t <= r; ++t) {
        kernel[t] = 60 + 90 * t + percent;
    }
    separable_filter_int(work.data(), h, w, r == 3 ? gaussian_filter_r3 : kernel, r);

    Owned rec(IPreconstruct_image_int(img.data(), w, h, passes));
    check(rec.p != nullptr);

    // The area average never leaves the source's range.
    Owned res(IPresample(img.data(), w, h, W, H));
    check(res.p != nullptr);
    for (int32_t i = 0; i < W * H; ++i) {
        const uint8_t v = static_cast<uint8_t *>(res.p)[i];
        check(v >= mn && v <= mx);
    }

    // Generators with the identity tables on small images (the networks
    // themselves have their own fuzzer); super-resolution at the size it
    // accepts or (top bit of the passes byte) at the caller's, usually refused, size.
    if (w > 24 || h > 16) {
        return 0;
    }
    std::vector<uint8_t> out(img.size());
    check(IDgenerate_WettoNormal(img.data(), out.data(), w, h, Feb04_w2n_2000_W2N_table) == 0);
    check(out == img);
    check(IDgenerate_HeavytoLight(img.data(), out.data(), w, h, Jul16_h2l_2499_H2L_table) == 0);
    if (caller_size) {
        std::vector<uint8_t> any(static_cast<size_t>(W) * static_cast<size_t>(H));
        const int32_t rc =
            IDgenerate_SuperResolution(img.data(), any.data(), w, h, W, H, Mar22_srz_e200_SRZ_table);
        check(rc == 0 || rc == -1001 || rc == -1003);
    } else {
        const int32_t sw = super_size(w), sh = super_size(int64_t{h} + 6);
        std::vector<uint8_t> big(static_cast<size_t>(sw) * static_cast<size_t>(sh));
        const int32_t rc =
            IDgenerate_SuperResolution(img.data(), big.data(), w, h, sw, sh, Mar22_srz_e200_SRZ_table);
        check(rc == (w >= 7 && h >= 7 ? 0 : -1001));
    }
    return 0;
}
