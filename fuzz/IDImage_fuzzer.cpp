// Runs the ID image library on sensor images of any content and odd sizes:
// the first bytes choose the width, height, radii, target size and
// thresholds, the rest are the pixels (repeated to fill the image). Every
// routine must stay inside its buffers (ASan) and keep its documented ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzImage.h"
#include "IDImage.h"
#include "KernelSysLib.h"

using fuzzsupport::check;
using Owned = fuzzsupport::Owned<IDImage, IDFree2DImage>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *settings = nullptr;
    if (!fuzzsupport::takeImageSettings(data, size, settings)) {
        return 0;
    }
    // Each setting byte is folded into a fixed range: w 1..80, h 1..72, r 0..11, dw 1..100, dh
    // 1..90, while minEnergy and threshold keep the full 0..255; for example settings[0] = 200
    // gives w = 1 + 200 % 80 = 41.
    const int32_t w = 1 + settings[0] % 80;
    const int32_t h = 1 + settings[1] % 72;
    const int32_t r = settings[2] % 12;
    const int32_t dw = 1 + settings[3] % 100;
    const int32_t dh = 1 + settings[4] % 90;
    const int32_t minEnergy = settings[5];
    const int32_t threshold = settings[6];
    // The product is taken in size_t; it is at most 80 * 72 = 5760 pixels.
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    Owned img(IDAllocByteImage(w, h));
    Owned work(IDAllocByteImage(w, h));
    Owned mean(IDAllocByteImage(w, h));
    Owned range(IDAllocByteImage(w, h));
    Owned orient(IDAllocByteImage(w, h));
    Owned coh2(IDAllocIntImage(w, h));
    // If any allocation fails, the input is skipped rather than counted as a failure.
    if (!img.p || !work.p || !mean.p || !range.p || !orient.p || !coh2.p) {
        return 0;
    }
    fuzzsupport::fillPixels(img.p[0], n, data, size, 0);

    const int32_t grey = image_data_range_roi(img.p[0], w, h);
    check(grey >= -255 && grey <= 255);
    int32_t mid = -7;
    const int32_t spread = image_data_variant_mean(img.p[0], w, h, &mid);
    // A spread of -1 means no result, and then mid must still hold the -7 it was given; otherwise
    // mid is a grey level in 0..255.
    check(spread >= -1 && spread <= 255 && (spread == -1 ? mid == -7 : mid >= 0 && mid <= 255));
    IDMaxMinNorImage(work.p[0], img.p[0], w, h);
    Owned res(resample_image(img.p[0], w, h, dw, dh));
    check(res.p != nullptr);

    // mean is filled, puttied and smoothed, and work then takes the smoothed copy before
    // IDNormalizeImage reads it.
    IDCopyByteImage(mean.p, img.p, w, h);
    IDPuttyImage(w, h, mean.p);
    IDSmoothImage(w, h, mean.p, r);
    IDCopyByteImage(work.p, mean.p, w, h);
    IDNormalizeImage(w, h, img.p, work.p, r);
    IDNormalizeImage2(w, h, img.p, mean.p, r, threshold, range.p);
    // work is copied back from img so that _Normalize_image runs on img's pixels rather than on
    // the smoothed mean.
    IDCopyByteImage(work.p, img.p, w, h);
    _Normalize_image(work.p[0], w, h);

    int32_t bw = 0, bh = 0;
    IDComputeBlockedImageSize(w, h, &bw, &bh);
    // The block steps run only when the blocked size is positive in both directions.
    if (bw > 0 && bh > 0) {
        Owned bo(IDAllocByteImage(bw, bh));
        Owned bc(IDAllocByteImage(bw, bh));
        check(bo.p && bc.p);
        IDComputeBlockedOrientImage(w, h, img.p, bw, bh, bo.p, bc.p, minEnergy);
        for (int32_t i = 0; i < bw * bh; ++i) {
            check(bo.p[0][i] < 120);
        }
        const int32_t bad = IDComputeBlockedBadArea(bw, bh, bo.p, bc.p, threshold);
        check(bad >= 0 && bad <= bw * bh);
    }

    IDComputeOrientImage(w, h, img.p, orient.p, coh2.p, r, minEnergy);
    for (size_t i = 0; i < n; ++i) {
        // coh2 is an int image, so its first row is read as int32 values.
        check(orient.p[0][i] < 120 && reinterpret_cast<int32_t *>(coh2.p[0])[i] >= 0);
    }
    // The threshold byte is scaled by 256 here, so 10 becomes 2560.
    check(IDComputeBadArea(w, h, orient.p, coh2.p, r, threshold * 256) >= 0);
    IDOrientSmoothImage(w, h, img.p, orient.p);
    return 0;
}
