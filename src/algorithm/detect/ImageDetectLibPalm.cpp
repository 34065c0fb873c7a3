// Window classifiers over the network front ends: the ZA616 image type and
// the palm-touch verdicts.
#include <string.h>

#include "IDImageInternal.h"
#include "ImageDetectLib.h"
#include "KernelSysLib.h"
#include "dl_api_peripheral.h"

using idimg::area;
using idimg::WorkBuf;

namespace
{

// Threshold used when a caller passes -1, and always by IPpalm_touch_general.
constexpr int32_t kPalmDefault = 50;

// Minimum window only: any image at least 108 x 20 passes. For example, 120 x 25 passes and 100 x
// 25 fails.
bool has_window(int32_t w, int32_t h)
{
    return w >= 108 && h >= 20;
}

// Exact size match: only 132 x 32 images take the ET617 path.
bool is_617(int32_t w, int32_t h)
{
    return w == 132 && h == 32;
}

int32_t palm_threshold(int32_t t)
{
    // Only -1 selects the default. Any other value, including 0 or another negative, passes
    // through unchanged: -1 gives 50 and 30 stays 30.
    return t == -1 ? kPalmDefault : t;
}

// The image, max-min stretched when lo <= grey range <= hi, into dst.
int32_t gated_copy(uint8_t *dst, const uint8_t *img, int32_t w, int32_t h, int32_t lo, int32_t hi)
{
    // The range is measured on the unstretched image and returned in both branches, so callers
    // report the original spread.
    const int32_t range = image_data_range_roi(img, w, h);
    // Both bounds are inclusive. With lo 14 and hi 130, a range of 14 is stretched and a range of
    // 131 is copied as is.
    if (range >= lo && range <= hi) {
        IDMaxMinNorImage(dst, img, w, h);
    } else {
        // The plain copy keeps dst a full image in both branches, so callers can always hand dst
        // on.
        memcpy(dst, img, area(w, h));
    }
    return range;
}

// 20 p - 2550 of every pixel and the ET617 palm verdict.
int32_t et617(const uint8_t *bytes, const int32_t *weights, int32_t *pct, int32_t threshold)
{
    // The plane size is fixed at 4224 values whatever the input, so bytes must hold exactly 132 x
    // 32 pixels; both callers check is_617 first.
    WorkBuf<int32_t> plane(area(132, 32));
    if (!plane.ok()) {
        return ID_ERR_COPY;
    }
    for (size_t i = 0; i < area(132, 32); ++i) {
        // Maps 0..255 onto -2550..2550: 0 gives -2550, 128 gives 10 and 255 gives 2550.
        plane[i] = 20 * bytes[i] - 2550;
    }
    return MLpalm_touch_ET617(plane.get(), 132, 32, weights, pct, threshold);
}

} // namespace

int32_t IDimage_type_general(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights, int32_t *cls)
{
    // Null pointers are rejected before the size check, so *cls is left untouched in that case.
    if (img == nullptr || weights == nullptr || cls == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    // Too small a window writes -1 to *cls, so a caller that ignores the status still sees no
    // class.
    if (!has_window(w, h)) {
        *cls = -1;
        return ID_ERR_ARGUMENT;
    }
    *cls = MLimage_type_ZA616(img, w, h, weights);
    // ID_OK is returned whatever value the network wrote to *cls; IDpalm_touch_general instead
    // maps a negative result to ID_ERR_STEP.
    return ID_OK;
}

int32_t IPres_image_type_identifier_filter_typical_616(const uint8_t *img, int32_t w, int32_t h,
                                                       const int32_t *weights)
{
    if (img == nullptr || weights == nullptr || !has_window(w, h)) {
        return -1;
    }
    // Only 120 x 25 images are stretched. Every other size of at least 108 x 20 goes to the
    // network unchanged.
    if (w != 120 || h != 25) {
        return MLimage_type_ZA616(img, w, h, weights);
    }
    WorkBuf<uint8_t> s(area(w, h));
    if (!s.ok()) {
        return -1;
    }
    IDMaxMinNorImage(s.get(), img, w, h); // always, whatever the grey range
    return MLimage_type_ZA616(s.get(), w, h, weights);
}

int32_t IDpalm_touch_general(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights,
                             int32_t *verdict)
{
    if (img == nullptr || weights == nullptr || verdict == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    if (!has_window(w, h)) {
        *verdict = -1;
        return ID_ERR_ARGUMENT;
    }
    *verdict = MLpalm_touch_ZA616(img, w, h, weights);
    // On a negative verdict, *verdict keeps that negative value alongside ID_ERR_STEP.
    return *verdict < 0 ? ID_ERR_STEP : ID_OK;
}

int32_t IPpalm_touch_1Cgeneral(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights, int32_t *pct,
                               int32_t threshold, int32_t *range)
{
    // Every bad argument returns -1 rather than an ID_ERR code and leaves *pct and *range
    // untouched.
    if (img == nullptr || weights == nullptr || pct == nullptr || range == nullptr || !has_window(w, h)) {
        return -1;
    }
    WorkBuf<uint8_t> s(area(w, h));
    if (!s.ok()) {
        return -1;
    }
    *range = gated_copy(s.get(), img, w, h, 14, 130);
    // A threshold of -1 becomes 50. The front end's result is returned as it stands.
    return MLpalm_touch_general1C(s.get(), w, h, weights, pct, palm_threshold(threshold));
}

int32_t IPpalm_touch_ET617(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights, int32_t *pct,
                           int32_t threshold)
{
    // Requires exactly 132 x 32, because et617 reads a fixed 132 x 32 block.
    if (img == nullptr || weights == nullptr || pct == nullptr || !is_617(w, h)) {
        return -1;
    }
    WorkBuf<uint8_t> s(area(w, h));
    if (!s.ok()) {
        // Allocation failure returns ID_ERR_COPY, while bad arguments return -1.
        return ID_ERR_COPY;
    }
    gated_copy(s.get(), img, w, h, 14, 130);
    return et617(s.get(), weights, pct, palm_threshold(threshold));
}

int32_t IPpalm_touch_general(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights)
{
    if (img == nullptr || weights == nullptr || !has_window(w, h)) {
        return -1;
    }
    WorkBuf<uint8_t> s(area(w, h));
    if (!s.ok()) {
        return ID_ERR_COPY;
    }
    gated_copy(s.get(), img, w, h, 14, 130);
    // The percentage is only scratch output here; only the front end's return value reaches the
    // caller.
    int32_t pct = 0;
    // 132 x 32 images go through the ET617 plane conversion. All other sizes use the general front
    // end, both at the default threshold of 50.
    if (is_617(w, h)) {
        return et617(s.get(), weights, &pct, kPalmDefault);
    }
    return MLpalm_touch_general1C(s.get(), w, h, weights, &pct, kPalmDefault);
}
