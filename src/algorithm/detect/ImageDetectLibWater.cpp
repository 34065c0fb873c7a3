// Water on the sensor: the two input planes of the centre window, the
// detectors through the network front ends and this library's own run of
// the water network with a level bias.
#include <string.h>

#include "DeepLearningLib.h"
#include "IDImageInternal.h"
#include "ImageDetectLib.h"
#include "KernelSysLib.h"
#include "dl_api_peripheral.h"
#include "g3_table.h"

#define G3_LOG_FILE "ImageDetectLibWater.cpp"

using idimg::area;
using idimg::WorkBuf;

namespace
{

// Window cut from the centre of any image at least this size.
constexpr int32_t kWinW = 108;
constexpr int32_t kWinH = 20;
// A 132 x 32 image uses its whole frame as the window.
constexpr int32_t kWinW617 = 132;
constexpr int32_t kWinH617 = 32;
// Weight table length that g3_table_fits must accept for rn_inference_water_detect.
constexpr int32_t kWaterLength = 17702;
// Starting best score for the argmax. An output at or below it is never chosen.
constexpr int32_t kNoOutput = -65535;

bool has_window(int32_t w, int32_t h)
{
    return w >= kWinW && h >= kWinH;
}

bool is_617(int32_t w, int32_t h)
{
    return w == kWinW617 && h == kWinH617;
}

// Plane 0: 20 p - 2550 of the ww x wh centre window; plane 1: 20 L - 2550
// with L the 4-neighbour Laplacian of the whole image (0 outside it).
void water_planes(const uint8_t *img, int32_t w, int32_t h, int32_t ww, int32_t wh, int32_t *out)
{
    // Centred with the odd pixel left at the bottom or right. For a 120 x 25 image: x0 = 6 and y0
    // = 5 / 2 = 2.
    const int32_t y0 = (h - wh) / 2;
    const int32_t x0 = (w - ww) / 2;
    const size_t stride = static_cast<size_t>(w);
    // The Laplacian plane follows plane 0 directly, so out must hold 2 * ww * wh values.
    int32_t *lap = out + area(ww, wh);
    for (int32_t y = 0; y < wh; ++y) {
        const int32_t iy = y0 + y;
        const uint8_t *row = img + static_cast<size_t>(iy) * stride;
        for (int32_t x = 0; x < ww; ++x) {
            const int32_t ix = x0 + x;
            const int32_t p = row[ix];
            // Neighbours come from the whole image, so window edges see real pixels. Only
            // neighbours past the image border count as 0. A corner pixel of 100 with neighbours
            // 90 and 110 gives -200, stored as -6550.
            int32_t l = -4 * p;
            l += ix > 0 ? row[ix - 1] : 0;
            l += ix < w - 1 ? row[ix + 1] : 0;
            // The negative offset is read only when iy > 0, so it never leaves the image.
            l += iy > 0 ? row[ix - static_cast<ptrdiff_t>(stride)] : 0;
            l += iy < h - 1 ? row[ix + stride] : 0;
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(ww) + static_cast<size_t>(x);
            out[i] = 20 * p - 2550;
            lap[i] = 20 * l - 2550;
        }
    }
}

int32_t wrap_add(int32_t a, int64_t b)
{
    // b is cut to its low 32 bits and the sum wraps modulo 2^32: a = 5 with b = -16384 gives
    // -16379.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(static_cast<uint64_t>(b)));
}

} // namespace

int32_t ID_water_detect(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights, int32_t threshold,
                        int32_t *scores2, int32_t *waterClass)
{
    // waterClass is checked alone first so it can be set to -1 before any other check fails.
    if (waterClass == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    *waterClass = -1;
    if (img == nullptr || weights == nullptr || scores2 == nullptr || !has_window(w, h)) {
        return ID_ERR_ARGUMENT;
    }
    // 132 x 32 uses the full frame and the 617 front end. Every other accepted size uses the 108 x
    // 20 centre window.
    const bool big = is_617(w, h);
    const int32_t ww = big ? kWinW617 : kWinW;
    const int32_t wh = big ? kWinH617 : kWinH;
    WorkBuf<int32_t> planes(2 * area(ww, wh));
    if (!planes.ok()) {
        // Allocation failure is reported as ID_ERR_ARGUMENT.
        return ID_ERR_ARGUMENT;
    }
    water_planes(img, w, h, ww, wh, planes.get());
    int32_t pct[2] = {0, 0};
    const int32_t r = big ? ML_detect_water_617(planes.get(), ww, wh, weights, pct)
                          : ML_detect_water(planes.get(), ww, wh, weights, pct);
    if (r < 0) {
        return ID_ERR_STEP; // the front end's -1 is no class
    }
    scores2[0] = pct[0];
    scores2[1] = pct[1];
    *waterClass = pct[0] >= threshold ? 2 : 0;
    return ID_OK;
}

int32_t ID_WaterDetectApi(const uint8_t *img, const uint8_t *stretched, int32_t w, int32_t h,
                          int32_t threshold, const int32_t *weights, int32_t range, int32_t *score,
                          int32_t *waterClass)
{
    if (score == nullptr || waterClass == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    *waterClass = -1;
    G3_LOG(4, "ID_WaterDetectApi==>start");
    // Missing weights return ID_ERR_STEP, not ID_ERR_ARGUMENT, with *waterClass already -1.
    if (weights == nullptr) {
        return ID_ERR_STEP;
    }
    // The stretched image is used only for a range of 33..100 inclusive. A range of 20 reads img,
    // so stretched may be null then.
    const uint8_t *source = (range >= 33 && range <= 100) ? stretched : img;
    int32_t scores[2] = {0, 0};
    // On failure *score is left untouched and *waterClass is reset to -1.
    if (source == nullptr || ID_water_detect(source, w, h, weights, threshold, scores, waterClass) != ID_OK) {
        *waterClass = -1;
        return ID_ERR_STEP;
    }
    *score = scores[0];
    G3_LOG(4, "ID_WaterDetectApi==>finish");
    return ID_OK;
}

int32_t IDWaterDetect(int32_t *score, int32_t *waterClass, IDDetectInput in)
{
    if (score == nullptr || waterClass == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    *waterClass = -1;
    if (in.image == nullptr || !has_window(in.width, in.height)) {
        return ID_ERR_ARGUMENT;
    }
    // The range of the raw image picks the source inside ID_WaterDetectApi.
    const int32_t range = image_data_range_roi(in.image, in.width, in.height);
    IDImage *stretched = IDAllocByteImage(in.width, in.height);
    if (stretched == nullptr) {
        return ID_ERR_COPY;
    }
    // The stretch is built every time, even when the range check will not use it.
    IDMaxMinNorImage(stretched[0], in.image, in.width, in.height);
    // -1 selects the default threshold of 50. Any other value passes through.
    const int32_t threshold = in.water == -1 ? 50 : in.water;
    const int32_t rc = ID_WaterDetectApi(in.image, stretched[0], in.width, in.height, threshold,
                                         in.waterWeights, range, score, waterClass);
    // Released on every path once the allocation has succeeded.
    IDFreeImage(stretched, in.height);
    return rc;
}

int32_t rn_inference_water_detect(const int32_t *planes, int32_t w, int32_t h, const int32_t *weights,
                                  int32_t *pct2, int32_t bias)
{
    // Only 108 x 20 planes are accepted, so 132 x 32 images cannot use this network.
    if (planes == nullptr || weights == nullptr || pct2 == nullptr || w != kWinW || h != kWinH ||
        g3_table_fits(weights, kWaterLength) == 0) {
        return -1;
    }
    // w2 = 54, h2 = 10, w4 = 27 and h4 = 5, giving n1 = 2160 and n2 = 1080.
    const int32_t w2 = (w + 1) / 2, h2 = (h + 1) / 2, w4 = (w2 + 1) / 2, h4 = (h2 + 1) / 2;
    const int32_t n1 = 4 * w2 * h2;
    const int32_t n2 = 8 * w4 * h4;
    // One block holds c1 (2160), c2 (1080), v (1080), f (16) and the 34-value last layer: 4370
    // values in all.
    WorkBuf<int32_t> work(static_cast<size_t>(n1) + 2 * static_cast<size_t>(n2) + 16 + 34);
    if (!work.ok()) {
        return -1;
    }
    int32_t *c1 = work.get();
    int32_t *c2 = c1 + n1;
    int32_t *v = c2 + n2;
    int32_t *f = v + n2;
    int32_t *last = f + 16;
    const int32_t *t = weights;
    int32_t n = dl_rn_forward_propagations(planes, w, h, c1, t, 2, 4, 2);
    if (n < 0) {
        return -1;
    }
    t += n;
    n = dl_rn_forward_propagations(c1, w2, h2, c2, t, 4, 8, 2);
    if (n < 0) {
        return -1;
    }
    t += n;
    // v, sized n2, receives c2's 8 planes of 27 x 5 for the dense layer.
    flatten(c2, w4, h4, v, 8);
    t += dl_rn_full_connect(v, n2, f, t, 16);
    // ReLU on the 16 hidden values.
    for (int32_t k = 0; k < 16; ++k) {
        f[k] = f[k] < 0 ? 0 : f[k];
    }
    // The last layer runs on a copy whose two biases carry the level.
    memcpy(last, t, 34 * sizeof(int32_t));
    // The bias raises output 0 and lowers output 1 by the same amount, so a positive bias favours
    // class 0.
    last[32] = wrap_add(last[32], bias);
    last[33] = wrap_add(last[33], -int64_t{bias});
    int32_t o[2];
    dl_rn_full_connect(f, 16, o, last, 2);
    // The percentages come from the biased outputs.
    ml_percent_softmax(o, 2, pct2);
    int32_t cls = -1;
    // A tie keeps index 0.
    int32_t best = kNoOutput;
    for (int32_t k = 0; k < 2; ++k) {
        if (o[k] > best) {
            best = o[k];
            cls = k;
        }
    }
    return cls;
}

int32_t IDres_water_identifier_filter(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights,
                                      int32_t level)
{
    if (img == nullptr || weights == nullptr || !has_window(w, h)) {
        return -1;
    }
    const int32_t range = image_data_range_roi(img, w, h);
    WorkBuf<uint8_t> source(area(w, h));
    WorkBuf<int32_t> planes(2 * area(kWinW, kWinH));
    if (!source.ok() || !planes.ok()) {
        return -1;
    }
    // The same inclusive 33..100 gate as ID_WaterDetectApi.
    if (range >= 33 && range <= 100) {
        IDMaxMinNorImage(source.get(), img, w, h);
    } else {
        memcpy(source.get(), img, area(w, h));
    }
    // The 108 x 20 centre window is always used, whatever the image size.
    water_planes(source.get(), w, h, kWinW, kWinH, planes.get());
    // -1 means no bias. Level 72 gives 0, 80 gives 131072 and 60 gives -196608. A level too large
    // for 32 bits wraps when cast.
    const int64_t bias = level == -1 ? 0 : (int64_t{level} - 72) * 16384;
    int32_t pct[2];
    const int32_t r = rn_inference_water_detect(planes.get(), kWinW, kWinH, weights, pct,
                                                static_cast<int32_t>(static_cast<uint32_t>(bias)));
    // Network class 0 maps to water 2 and class 1 to 0. Any failure gives -1.
    return r == 0 ? 2 : (r == 1 ? 0 : -1);
}
