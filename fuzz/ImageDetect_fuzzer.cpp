// Runs the coverage, empty-sensor, wet-finger, water and image-type tests of
// the detection library on images of any content and size: the first bytes
// choose the width, height, thresholds and filter size, the rest are the
// pixels (repeated to fill the image). Every routine must stay inside its
// buffers (ASan), refuse what it cannot serve and keep its results in their
// ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzImage.h"
#include "ImageDetectLib.h"

using fuzzsupport::check;
using Owned = fuzzsupport::Owned<IDImage, IDFree2DImage>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *settings = nullptr;
    if (!fuzzsupport::takeImageSettings(data, size, settings)) {
        return 0;
    }
    const int32_t w = 1 + settings[0] % 140;
    const int32_t h = 1 + settings[1] % 64;
    const int32_t high = settings[2] % 110;
    const int32_t low = settings[3] % 110;
    const int32_t cov = settings[4] % 101;
    const int32_t k = settings[5] % 16;
    const int32_t r = settings[6] % 8;
    const int32_t dark = settings[7];
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<uint8_t> px(n, 128);
    fuzzsupport::fillPixels(px.data(), n, data, size, 128);

    IDDetectInput in{};
    in.image = px.data();
    in.width = w;
    in.height = h;
    in.emptyHigh = high;
    in.emptyLow = low;
    in.water = 50;
    in.coverage = cov;

    std::vector<uint8_t> mask(n, 0);
    int32_t pct = -1, cls = -9;
    if (IDCoveragePercentage(mask.data(), &pct, &cls, in) == 0) {
        check(pct >= 0 && pct <= 100 && (cls == 3 || cls == 4));
    } else {
        check(cls == -1);
    }
    int32_t score = -1;
    cls = -9;
    if (IDEmptyDetection(&score, &cls, in) == 0) {
        check(cls == 0 || cls == 1 || cls == 5);
    } else {
        check(cls == -1);
    }
    pct = -1;
    if (IDapi_wet_finger_detect(px.data(), w, h, &pct) == 0) {
        check(pct >= 0 && pct <= 100);
    }
    if (IDcount_dark_percentage_bias(mask.data(), px.data(), w, h, r, dark, 10, 2, &pct) == 0) {
        check(pct >= 0 && pct <= 100);
    }

    // Image type with the water network on a table of small seeded weights.
    static const std::vector<int32_t> water = [] {
        std::vector<int32_t> t(17702);
        uint32_t x = 1;
        for (int32_t &v : t) {
            x = x * 1103515245u + 12345u;
            v = static_cast<int32_t>((x >> 16) % 2001) - 1000;
        }
        return t;
    }();
    in.waterWeights = water.data();
    IDImageTypeScores scores{};
    int32_t type = -9;
    if (IDImageType_mask(mask.data(), &scores, &type, in) == 0) {
        check(type >= 1 && type <= 5);
    } else {
        check(type == -1 || type == -9);
    }
    int32_t ws = -1;
    cls = -9;
    if (IDWaterDetect(&ws, &cls, in) == 0) {
        check(ws >= 0 && ws <= 100 && (cls == 0 || cls == 2));
    } else {
        check(cls == -1);
    }
    const int32_t wr = IDres_water_identifier_filter(px.data(), w, h, water.data(), dark);
    check(wr == -1 || wr == 0 || wr == 2);

    Owned img(IDAllocByteImage(w, h));
    Owned out(IDAllocByteImage(w, h));
    if (img.p == nullptr || out.p == nullptr) {
        return 0;
    }
    memcpy(img.p[0], px.data(), n);
    if (IDPartialDetection(out.p, img.p, w, h, &pct) == 0) {
        check(pct >= 0 && pct <= 100);
    }
    if (IDMinimumImage(out.p, img.p, w, h, k) == 0) {
        for (size_t i = 0; i < n; ++i) {
            check(out.p[0][i] <= img.p[0][i]);
        }
    }
    if (IDMaximumImage(out.p, img.p, w, h, k) == 0) {
        for (size_t i = 0; i < n; ++i) {
            check(out.p[0][i] >= img.p[0][i]);
        }
    }
    return 0;
}
