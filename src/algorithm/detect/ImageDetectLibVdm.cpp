// VDM routines: vertical-line removal, grey conversion, edge length, the two
// coverage measures, the zero area of a mask and the area score.
#include "ImageDetectVdm.h"

#include <string.h>

#include "IDImage.h"
#include "IDImageInternal.h"
#include "KernelSysLib.h"
#include "dl_api_peripheral.h"
#include "g3_table.h"
#include "ml_model.h"

#define G3_LOG_FILE "ImageDetectLibVdm.cpp"

using idimg::area;
using idimg::WorkBuf;

namespace
{
constexpr int32_t kBlock = 16;
constexpr int32_t kVdmW = 120;
constexpr int32_t kVdmH = 25;
} // namespace

extern "C" {

uint8_t *count_mean_clumn(const uint8_t *p, int32_t w, int32_t h)
{
    if (p == nullptr || w < 1 || h < 1) {
        return nullptr;
    }
    uint8_t *m = static_cast<uint8_t *>(KSCAlloc(static_cast<uint64_t>(w), 1));
    if (m == nullptr) {
        return nullptr;
    }
    for (int32_t x = 0; x < w; ++x) {
        int64_t s = 0;
        for (int32_t y = 0; y < h; ++y) {
            s += p[int64_t{y} * w + x];
        }
        m[x] = static_cast<uint8_t>(s / h);
    }
    return m;
}

void IPremove_vertical_line_byte(uint8_t *p, int32_t w, int32_t h)
{
    if (p == nullptr || w < 1 || h < 1) {
        return;
    }
    uint8_t *mean = count_mean_clumn(p, w, h);
    if (mean == nullptr) {
        return; // image unchanged
    }
    const size_t n = area(w, h);
    WorkBuf<int16_t> d(n);
    if (!d.ok()) {
        KSFree(mean);
        return;
    }
    int32_t lo = 255;
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<int16_t>(p[i] - mean[i % static_cast<size_t>(w)]);
        lo = d[i] < lo ? d[i] : lo;
    }
    // The low byte of d - m: the darkest difference maps to 0; a spread of
    // differences beyond 255 wraps, as the VDM check was tuned on.
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(d[i] - lo);
    }
    KSFree(mean);
}

int32_t *sample_block(const uint8_t *p, int32_t w, int32_t h, int32_t x, int32_t y)
{
    if (p == nullptr || x < 0 || y < 0 || int64_t{x} + kBlock > w || int64_t{y} + kBlock > h) {
        return nullptr;
    }
    int32_t *b = static_cast<int32_t *>(KSAlloc(kBlock * kBlock * sizeof(int32_t)));
    if (b == nullptr) {
        return nullptr;
    }
    for (int32_t r = 0; r < kBlock; ++r) {
        const uint8_t *row = p + (int64_t{y} + r) * w + x;
        for (int32_t c = 0; c < kBlock; ++c) {
            b[r * kBlock + c] = row[c];
        }
    }
    return b;
}

int32_t IP613_check_vdm_coverage(const uint8_t *p, int32_t w, int32_t h, int32_t stepX, int32_t stepY)
{
    if (stepX < 1 || stepY < 1) {
        return 0;
    }
    if (p == nullptr) {
        return -1;
    }
    int32_t covered = 0;
    for (int32_t y = 1; y < h - kBlock; y += stepY) {
        for (int32_t x = 2; x < w - kBlock; x += stepX) {
            int32_t *b = sample_block(p, w, h, x, y);
            if (b == nullptr) {
                return -1; // no result rather than a share of the blocks seen so far
            }
            const int32_t v = MLvgg_is_finger_block(b, 0, VGG_WEIGHT_ET613_VDM);
            KSFree(b);
            if (v < 0) {
                return -1;
            }
            covered += v != 0 ? 1 : 0;
        }
    }
    // The grid divisor counts positions from 0 while the blocks start at 1
    // and 2, so it may exceed the blocks tried (kept as the check was tuned).
    // It truncates to 0 or below when w or h is at most 16 - step: no block
    // fits then and the coverage is 0.
    const int64_t div = (int64_t{h - kBlock} / stepY + 1) * (int64_t{w - kBlock} / stepX + 1);
    if (covered == 0 || div <= 0) {
        return 0;
    }
    return static_cast<int32_t>(int64_t{covered} * 100 / div);
}

int32_t IPml_vdm_RI528(const uint8_t *p, int32_t w, int32_t h, const int32_t *weights, int32_t *coverage)
{
    G3_LOG(3, "IPml_vdm_RI528==>start");
    if (p == nullptr || weights == nullptr || coverage == nullptr || w != kVdmW || h != kVdmH) {
        return ID_ERR_STEP;
    }
    G3_LOG(3, "IPml_vdm_RI528==>wgt %d %d %d %d", weights[0], weights[1], weights[2], weights[3]);
    const size_t n = area(kVdmW, kVdmH);
    uint8_t *copy = static_cast<uint8_t *>(KSAlloc(n));
    if (copy == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    memcpy(copy, p, n);
    int32_t *in = static_cast<int32_t *>(KSCAlloc(n, sizeof(int32_t)));
    if (in == nullptr) {
        KSFree(copy);
        G3_LOG(3, "IPml_vdm_RI528==>end");
        return ID_ERR_ARGUMENT;
    }
    for (size_t i = 0; i < n; ++i) {
        in[i] = (copy[i] * 255) >> 6;
    }
    const int32_t y = MLvgg_inference_predict_VDM_RI528(in, kVdmW, kVdmH, weights);
    KSFree(in);
    KSFree(copy);
    if (y == ML_NO_RESULT) {
        // The network gave no output: no coverage, rather than a clamped 0.
        G3_LOG(3, "IPml_vdm_RI528==>end");
        return ID_ERR_ARGUMENT;
    }
    const int32_t c = (y < 0 ? 0 : y > 1000 ? 1000 : y) / 10;
    G3_LOG(3, "IPml_vdm_RI528==>coverage %d", c);
    *coverage = c;
    G3_LOG(3, "IPml_vdm_RI528==>end");
    return ID_OK;
}

void IDvdm_to_gray(uint8_t *p, int32_t w, int32_t h)
{
    if (p == nullptr || w < 1 || h < 1) {
        return;
    }
    // VDM pixels are 6-bit: times 4 keeps the low byte, so 64 and above wrap
    // (the VDM check's tuning relies on it).
    const size_t n = area(w, h);
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(p[i] << 2);
    }
}

int32_t IDcheck_edge_length(const uint8_t *p, int32_t w, int32_t h)
{
    if (p == nullptr || w < 2 || h < 2) {
        return 0;
    }
    int32_t n = 0;
    for (int32_t y = 0; y + 1 < h; ++y) {
        const uint8_t *row = p + int64_t{y} * w;
        const uint8_t *below = row + w;
        for (int32_t x = 0; x + 1 < w; ++x) {
            n += (row[x] == 255 && (row[x + 1] == 0 || below[x] == 0)) ? 1 : 0;
        }
    }
    return n;
}

int32_t IDmask_area(const uint8_t *m, int32_t w, int32_t h)
{
    if (m == nullptr || w < 1 || h < 1) {
        return 0;
    }
    const size_t n = area(w, h);
    int64_t z = 0;
    for (size_t i = 0; i < n; ++i) {
        z += m[i] == 0 ? 1 : 0;
    }
    return static_cast<int32_t>(z);
}

int32_t IDnormalize_vdm_converage_score(int32_t count, int32_t w, int32_t h, int32_t border)
{
    const int64_t d = (int64_t{w} * h - border) / 16;
    if (d < 1) {
        return -1;
    }
    return static_cast<int32_t>(int64_t{count} * 256 / d);
}

} // extern "C"
