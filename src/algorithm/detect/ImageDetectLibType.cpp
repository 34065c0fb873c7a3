// Image type from the empty, water and coverage tests, the sensor
// thresholds, and the RI528 five-class network.
#include <string.h>

#include "DeepLearningLib.h"
#include "IDImageInternal.h"
#include "ImageDetectLib.h"
#include "KernelSysLib.h"
#include "g3_table.h"

#define G3_LOG_FILE "ImageDetectLibType.cpp"

using idimg::area;
using idimg::WorkBuf;

namespace
{

// Weight table length that g3_table_fits must accept before the five-class network runs.
constexpr int32_t kFiveLength = 128061;
// The only image size the five-class network and its filter accept.
constexpr int32_t k528W = 120;
constexpr int32_t k528H = 25;

// Owns one IDImage from IDAllocByteImage and releases it through IDFree2DImage when the scope
// ends. Copying is deleted so the image is released once. With want false nothing is allocated and
// get() returns null.
class Img
{
public:
    Img(int32_t w, int32_t h, bool want = true) : p_(want ? IDAllocByteImage(w, h) : nullptr) {}
    ~Img() { IDFree2DImage(p_); }
    Img(const Img &) = delete;
    Img &operator=(const Img &) = delete;
    IDImage *get() const { return p_; }

private:
    IDImage *p_;
};

void add_planes(int32_t *dst, const int32_t *src, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        // The sum goes through uint32_t so overflow wraps modulo 2^32 instead of being signed
        // overflow. For example, INT32_MAX plus 1 gives INT32_MIN.
        dst[i] = static_cast<int32_t>(static_cast<uint32_t>(dst[i]) + static_cast<uint32_t>(src[i]));
    }
}

} // namespace

int32_t IDImageType_precedence(int32_t w, int32_t h, int32_t emptyScore, int32_t emptyClass,
                               int32_t waterScore, int32_t waterClass, int32_t coverage, int32_t covClass,
                               int32_t emptyLow)
{
    // Water overrides only with a nonzero water class and an empty score no higher than the water
    // score. Empty 40 against water 40 lets water win.
    const bool waterWins = waterClass != 0 && emptyScore <= waterScore;
    if (w == k528W && h == k528H && emptyClass == 5) {
        // With emptyLow 45 the limit is 135 / 4 = 33. Coverage 32 keeps class 5 (or water), and 33
        // falls through as a finger.
        if (coverage < (3 * emptyLow) / 4) {
            return waterWins ? waterClass : 5;
        }
        emptyClass = 0; // enough coverage: judged as a finger
    }
    // An empty verdict (class 1 or 5) stands unless water wins by the rule above.
    if (emptyClass == 1 || emptyClass == 5) {
        return waterWins ? waterClass : emptyClass;
    }
    // Otherwise water class 2 beats the coverage class. A water class of 1 is ignored here.
    return waterClass == 2 ? 2 : covClass;
}

int32_t IDImageType_mask(uint8_t *mask, IDImageTypeScores *scores, int32_t *type, IDDetectInput in)
{
    if (scores == nullptr || type == nullptr || in.image == nullptr || in.width <= 0 || in.height <= 0) {
        return ID_ERR_ARGUMENT;
    }
    const int32_t w = in.width;
    const int32_t h = in.height;
    // a holds the raw copy and b its max-min stretch. m is the coverage mask, allocated only when
    // the caller wants it.
    Img a(w, h);
    Img b(w, h);
    Img m(w, h, mask != nullptr);
    if (a.get() == nullptr || b.get() == nullptr || (mask != nullptr && m.get() == nullptr)) {
        return ID_ERR_COPY;
    }
    memcpy(a.get()[0], in.image, area(w, h));
    IDMaxMinNorImage(b.get()[0], a.get()[0], w, h);
    // The grey range is measured once on the raw copy and shared by all three steps.
    const int32_t g = image_data_range_roi(a.get()[0], w, h);
    // The -1 classes and 0 scores remain for any step that is never reached.
    int32_t es = 0, ec = -1, ws = 0, wc = -1, cov = 0, cc = -1;
    // The steps run in order, and each runs only if the previous one returned ID_OK.
    int32_t rc = IDEmptyDetectionAPI(a.get(), w, h, in.emptyHigh, in.emptyLow, g, &es, &ec);
    if (rc == ID_OK) {
        rc = ID_WaterDetectApi(in.image, b.get()[0], w, h, in.water, in.waterWeights, g, &ws, &wc);
    }
    if (rc == ID_OK) {
        rc = IPCoveragePCTAPI(m.get(), a.get(), b.get(), w, h, g, in.coverage, &cov, &cc);
    }
    // The mask is copied out whatever rc is, even when the coverage step never ran.
    if (mask != nullptr) {
        memcpy(mask, m.get()[0], area(w, h));
    }
    // Scores are written even on failure, so a caller must check the return code first.
    scores->empty = es;
    scores->water = ws;
    scores->coverage = cov;
    *type = rc == ID_OK ? IDImageType_precedence(w, h, es, ec, ws, wc, cov, cc, in.emptyLow) : -1;
    return rc;
}

int32_t IDImageType(IDImageTypeScores *scores, int32_t *type, IDDetectInput in)
{
    return IDImageType_mask(nullptr, scores, type, in);
}

void IDImageType_sensordefault(IDDetectInput *in, int32_t sensorType)
{
    if (in == nullptr) {
        return;
    }
    // Sensor type 19 gives 95, 20 gives 91, and every other type gives 85.
    in->emptyHigh = sensorType == 19 ? 95 : (sensorType == 20 ? 91 : 85);
    in->emptyLow = 45;
    in->water = 50;
    in->coverage = 50;
}

void IDImageType_sensorpalmdefault(int32_t *palmThreshold)
{
    if (palmThreshold != nullptr) {
        *palmThreshold = 50;
    }
}

int32_t rn_inference_five_classes_528(const int32_t *plane, int32_t w, int32_t h, const int32_t *weights)
{
    // Only 120 x 25 planes are accepted. A zero from g3_table_fits rejects the weight table.
    if (plane == nullptr || weights == nullptr || w != k528W || h != k528H ||
        g3_table_fits(weights, kFiveLength) == 0) {
        return -1;
    }
    const int32_t w2 = (w + 1) / 2, h2 = (h + 1) / 2;   // 60 x 13
    const int32_t w4 = (w2 + 1) / 2, h4 = (h2 + 1) / 2; // 30 x 7
    // n2 = 8 * 60 * 13 = 6240 and n4 = 16 * 30 * 7 = 3360.
    const int32_t n2 = 8 * w2 * h2;
    const int32_t n4 = 16 * w4 * h4;
    // Two fixed activation buffers, the widest layer each.
    WorkBuf<int32_t> xs(static_cast<size_t>(4) * static_cast<size_t>(area(w, h)));
    WorkBuf<int32_t> ys(static_cast<size_t>(n2));
    if (!xs.ok() || !ys.ok()) {
        return -1;
    }
    int32_t *x = xs.get();
    int32_t *y = ys.get();
    const int32_t *t = weights;
    // Each call's return value advances t past the weights it used, and a negative return aborts.
    // The layers alternate between x and y.
    int32_t n = dl_rn_forward_propagations(plane, w, h, x, t, 1, 4, 1);
    if (n < 0) {
        return -1;
    }
    t += n;
    // The next call's sizes show that a final argument of 2 halves the plane: 120 x 25 becomes 60
    // x 13.
    if ((n = dl_rn_forward_propagations(x, w, h, y, t, 4, 8, 2)) < 0) {
        return -1;
    }
    t += n;
    if ((n = dl_rn_forward_propagations(y, w2, h2, x, t, 8, 8, 1)) < 0) {
        return -1;
    }
    t += n;
    // Residual step: the 8-plane output in x gains its own input still held in y.
    add_planes(x, y, n2);
    if ((n = dl_rn_forward_propagations(x, w2, h2, y, t, 8, 16, 2)) < 0) {
        return -1;
    }
    t += n;
    if ((n = dl_rn_forward_propagations(y, w4, h4, x, t, 16, 16, 1)) < 0) {
        return -1;
    }
    t += n;
    // Same residual step over 16 planes of 30 x 7.
    add_planes(x, y, n4);
    _dl_max_pools(x, w4, h4, y, 16); // 16 planes of 15 x 4: 960 values
    int32_t hidden[128];
    t += dl_rn_full_connect(y, 960, hidden, t, 128);
    // ReLU on the 128 hidden values.
    for (int32_t &v : hidden) {
        v = v < 0 ? 0 : v;
    }
    int32_t o[5];
    dl_rn_full_connect(hidden, 128, o, t, 5);
    int32_t cls = -1;
    // best starts at 0, so only a positive score is chosen and ties keep the lower index. o = {-3,
    // 0, 0, -1, -2} gives -1.
    int32_t best = 0;
    for (int32_t k = 0; k < 5; ++k) {
        if (o[k] > best) {
            best = o[k];
            cls = k;
        }
    }
    return cls;
}

int32_t IPres_image_type_identifier_filter_528(const uint8_t *img, int32_t w, int32_t h,
                                               const int32_t *weights)
{
    // The network reads exactly 120 x 25 pixels.
    if (img == nullptr || weights == nullptr || w != k528W || h != k528H) {
        return -1;
    }
    const size_t n = area(w, h);
    WorkBuf<uint8_t> src(n);
    WorkBuf<int32_t> plane(n);
    if (!src.ok() || !plane.ok()) {
        return -1;
    }
    const int32_t range = image_data_range_roi(img, w, h);
    // The range gate is inclusive: 33 and 100 are stretched, 32 is copied.
    if (range >= 33 && range <= 100) {
        IDMaxMinNorImage(src.get(), img, w, h);
    } else {
        memcpy(src.get(), img, n);
    }
    for (size_t i = 0; i < n; ++i) {
        // Maps 0..255 onto -255..255: 0 gives -255, 128 gives 1 and 255 gives 255.
        plane[i] = 2 * src[i] - 255;
    }
    return rn_inference_five_classes_528(plane.get(), w, h, weights);
}
