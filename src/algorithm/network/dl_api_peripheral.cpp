// Front ends of the image-type, palm, water, VDM, latent, compatibility and
// fake-finger networks, and the fake-finger preprocessing.
#include "dl_api_peripheral.h"

#include "KernelSysLib.h"
#include "ml_scratch.h"

#include <algorithm>
#include <cstring>

namespace
{
// Every window-based front end cuts this 108 x 20 window. Images smaller than it are refused by
// sizeOk.
constexpr int32_t kWinW = 108, kWinH = 20;
// 32768 x 32768 is 2^30, so a pixel count or row offset built from checked sides cannot overflow
// int32.
constexpr int32_t kLargest = 1 << 15; // side limit: W * H stays far inside int32

enum class Scale { TwoP, TwentyP, Vdm, Raw };

// Maps a grey byte to the range a network expects. TwoP gives -255..255 (128 becomes 1), TwentyP
// gives -2550..2550, and Vdm gives (255 * p) >> 6, so 64 becomes 255. Raw passes the byte through.
int32_t rescale(uint8_t p, Scale s)
{
    switch (s) {
    case Scale::TwoP:
        return 2 * p - 255;
    case Scale::TwentyP:
        return 20 * p - 2550;
    case Scale::Vdm:
        return (255 * p) >> 6;
    case Scale::Raw:
        break;
    }
    return p;
}

// Rejects images below the minimum size on either side, or above kLargest on either side.
bool sizeOk(int32_t W, int32_t H, int32_t minW, int32_t minH)
{
    return W >= minW && H >= minH && W <= kLargest && H <= kLargest;
}

// The central 108 x 20 window of a W x H image, rescaled; null when memory is
// out. Sizes were checked by the caller.
int32_t *cutWindow(const uint8_t *image, int32_t W, int32_t H, Scale s)
{
    auto *win = static_cast<int32_t *>(KSAlloc(sizeof(int32_t) * kWinW * kWinH));
    if (win == nullptr) {
        return nullptr;
    }
    // Centres the window, and an odd leftover goes to the bottom and right. For example, 120 x 25
    // gives top 2 and left 6.
    const int32_t top = (H - kWinH) / 2, left = (W - kWinW) / 2;
    for (int32_t y = 0; y < kWinH; ++y) {
        const uint8_t *row = image + static_cast<size_t>(top + y) * static_cast<size_t>(W) + left;
        for (int32_t x = 0; x < kWinW; ++x) {
            win[y * kWinW + x] = rescale(row[x], s);
        }
    }
    return win;
}

// Shared path for the window networks. It returns -1 for a null image, a too-small or too-large
// image, or a failed allocation. Otherwise it returns run's result, and the window is freed only
// after run has finished with it.
template <typename F> int32_t withWindow(const uint8_t *image, int32_t W, int32_t H, Scale s, F run)
{
    if (image == nullptr || !sizeOk(W, H, kWinW, kWinH)) {
        return -1;
    }
    int32_t *win = cutWindow(image, W, H, s);
    if (win == nullptr) {
        return -1;
    }
    const int32_t r = run(win);
    KSFree(win);
    return r;
}

// Only the second of the two percentages reaches the caller. Zero is written when the run failed
// (r < 0), and nothing is written when out is null.
void setPercent(int32_t *out, const int32_t *p2, int32_t r)
{
    if (out != nullptr) {
        *out = r < 0 ? 0 : p2[1];
    }
}

// Rows r0.. and columns c0.. of a grey image as an int32 w x h plane.
void cropInt(const uint8_t *image, int32_t W, int32_t r0, int32_t c0, int32_t w, int32_t h, int32_t *out)
{
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            out[y * w + x] = image[static_cast<size_t>(r0 + y) * static_cast<size_t>(W) + c0 + x];
        }
    }
}

// The 516 fake-finger networks accept only a 70 x 57 image.
bool et516Size(const uint8_t *image, int32_t W, int32_t H)
{
    return image != nullptr && W == 70 && H == 57;
}
} // namespace

extern "C" {

// Six-class image type on the central window scaled to -255..255. Returns -1 on bad input or
// memory.
int32_t MLimage_type_ZA616(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights)
{
    return withWindow(image, W, H, Scale::TwoP, [&](int32_t *win) {
        return ml_image_type_six_classes_616(win, kWinW, kWinH, weights);
    });
}

// Palm touch on the central window in the twenty-times scale.
int32_t MLpalm_touch_ZA616(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights)
{
    return withWindow(image, W, H, Scale::TwentyP,
                      [&](int32_t *win) { return ml_palm_touch_616(win, kWinW, kWinH, weights); });
}

int32_t MLpalm_touch_general(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights,
                             int32_t *percent, int32_t threshold)
{
    int32_t p[2] = {0, 0};
    // p starts zeroed, so a size or memory failure inside withWindow still leaves setPercent
    // defined values.
    const int32_t r = withWindow(image, W, H, Scale::TwentyP, [&](int32_t *win) {
        return ml_palm_touch_general(win, kWinW, kWinH, weights, p, threshold);
    });
    setPercent(percent, p, r);
    return r;
}

int32_t MLpalm_touch_general1C(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights,
                               int32_t *percent, int32_t threshold)
{
    int32_t p[2] = {0, 0};
    const int32_t r = withWindow(image, W, H, Scale::TwentyP, [&](int32_t *win) {
        return ml_palm_touch_general1C(win, kWinW, kWinH, weights, p, threshold);
    });
    setPercent(percent, p, r);
    return r;
}

// Takes an already-prepared int32 window and always passes the window size 108 x 20 to the
// network.
int32_t MLpalm_touch_general2C(const int32_t *input, int32_t unused_w, int32_t unused_h,
                               const int32_t *weights, int32_t *percent, int32_t threshold)
{
    (void)unused_w;
    (void)unused_h;
    int32_t p[2] = {0, 0};
    const int32_t r = ml_palm_touch_general2C(input, kWinW, kWinH, weights, p, threshold);
    setPercent(percent, p, r);
    return r;
}

// The caller's W and H go to the network unchanged, and no size check is made here.
int32_t MLpalm_touch_ET617(const int32_t *input, int32_t W, int32_t H, const int32_t *weights,
                           int32_t *percent, int32_t threshold)
{
    int32_t p[2] = {0, 0};
    const int32_t r = ml_palm_touch_ET617(input, W, H, weights, p, threshold);
    setPercent(percent, p, r);
    return r;
}

int32_t ML_detect_water(const int32_t *input, int32_t W, int32_t H, const int32_t *weights, int32_t *percent2)
{
    int32_t p[2] = {0, 0}, cls = -1;
    // The network runs only for an exact 108 x 20 input. If the size is wrong or the network
    // returns nonzero, both percentages become 0 and the result is -1.
    const bool ok = W == kWinW && H == kWinH && ml_inference_water_detect(input, weights, p, &cls) == 0;
    if (percent2 != nullptr) {
        percent2[0] = ok ? p[0] : 0;
        percent2[1] = ok ? p[1] : 0;
    }
    // On success the result is the class reported by the network, not a percentage.
    return ok ? cls : -1;
}

int32_t ML_detect_water_617(const int32_t *input, int32_t W, int32_t H, const int32_t *weights,
                            int32_t *percent2)
{
    int32_t p[2] = {0, 0}, cls = -1;
    // Same contract as ML_detect_water, but for a 132 x 32 input.
    const bool ok = W == 132 && H == 32 && ml_inference_water_detect_617(input, weights, p, &cls) == 0;
    if (percent2 != nullptr) {
        percent2[0] = ok ? p[0] : 0;
        percent2[1] = ok ? p[1] : 0;
    }
    return ok ? cls : -1;
}

int32_t MLvdm_check(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights)
{
    if (image == nullptr || W != 57 || H != 46) {
        return -1;
    }
    // The whole 57 x 46 image is copied into int32 without rescaling.
    MlScratch in(57 * 46);
    if (in.get() == nullptr) {
        return -1;
    }
    cropInt(image, 57, 0, 0, 57, 46, in.get());
    int32_t v = 0;
    if (ml_predict_VDM(in.get(), weights, &v) != 0) {
        return -1;
    }
    // Clamps the score to 0..256 and maps it to a 0..100 percentage, so 128 gives 50 and 256 gives
    // 100.
    return (std::clamp(v, 0, 256) * 100) >> 8;
}

int32_t MLvdm_528_check_crop_116(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights)
{
    if (image == nullptr || W != 116 || H != 20) {
        return -1;
    }
    MlScratch in(116 * 20);
    if (in.get() == nullptr) {
        return -1;
    }
    // Rescales every pixel of the 116 x 20 crop with the Vdm scale.
    for (int32_t i = 0; i < 116 * 20; ++i) {
        in.get()[i] = rescale(image[i], Scale::Vdm);
    }
    int32_t v = 0;
    if (ml_vgg_predict_528_VDM_crop_116(in.get(), weights, &v) != 0) {
        return -1;
    }
    // Clamps the score to 0..1000 and divides by 10, giving 0..100; for example, 735 gives 73.
    return std::clamp(v, 0, 1000) / 10;
}

int32_t MLvgg_inference_predict_VDM_RI528(const int32_t *input, int32_t W, int32_t H, const int32_t *weights)
{
    int32_t v = 0;
    // Inputs other than 120 x 25 get ML_NO_RESULT without running the network.
    if (W != 120 || H != 25 || ml_inference_predict_VDM_RI528(input, weights, &v) != 0) {
        return ML_NO_RESULT;
    }
    return v;
}

// ---- Latent ----------------------------------------------------------------------

int32_t MLlatent_predict(int32_t f0, int32_t f1, int32_t f2, int32_t f3, int32_t f4, int32_t f5,
                         const int32_t *weights)
{
    const int32_t f[6] = {f0, f1, f2, f3, f4, f5};
    int32_t in[6];
    for (int i = 0; i < 6; ++i) {
        // Each feature is scaled by 256. The shift is done on uint32 so that large or negative
        // features wrap instead of overflowing a signed value.
        in[i] = static_cast<int32_t>(static_cast<uint32_t>(f[i]) << 8);
    }
    int32_t o = 0;
    return ml_fc4(in, weights, &o) == 0 ? o : ML_NO_RESULT;
}

// Reads twelve int32 values from record. Indexes 0, 1, 2 and 5 are not used.
int32_t MLlatent_predict_G5_pair(const int32_t *record, const int32_t *weights)
{
    if (record == nullptr) {
        return -1;
    }
    int32_t r[12];
    std::memcpy(r, record, sizeof r);
    // The network takes eight inputs: the values at 4, 7, 9 and 11, then their differences from 3,
    // 6, 8 and 10. The differences are taken in uint32 so they wrap rather than overflow.
    const int32_t raw[8] = {
        r[4],
        r[7],
        r[9],
        r[11],
        static_cast<int32_t>(static_cast<uint32_t>(r[3]) - static_cast<uint32_t>(r[4])),
        static_cast<int32_t>(static_cast<uint32_t>(r[6]) - static_cast<uint32_t>(r[7])),
        static_cast<int32_t>(static_cast<uint32_t>(r[8]) - static_cast<uint32_t>(r[9])),
        static_cast<int32_t>(static_cast<uint32_t>(r[10]) - static_cast<uint32_t>(r[11]))};
    int32_t in[8];
    for (int i = 0; i < 8; ++i) {
        in[i] = static_cast<int32_t>(static_cast<uint32_t>(raw[i]) << 8);
    }
    int32_t o = 0;
    if (ml_fc6_latent_12(in, weights, &o) != 0) {
        return -1;
    }
    return ml_sigmoid_byte(o);
}

// params[0] is an offset and params[1] a divisor, which must be nonzero. The network weights start
// at params + 2.
int32_t MLlatent_predict_G5_diagonal_pixels(const uint16_t *a, const uint16_t *b, int32_t W, int32_t H,
                                            const int32_t *params)
{
    if (a == nullptr || b == nullptr || params == nullptr || W != 200 || H != 200 || params[1] == 0) {
        return -1;
    }
    const int64_t offset = params[0], divisor = params[1];
    MlScratch lines(4 * W);
    if (lines.get() == nullptr) {
        return -1;
    }
    int32_t *l = lines.get();
    // Computed in int64. For example, offset 1000, divisor 4 and p 1004 give 256.
    const auto value = [&](uint16_t p) { return static_cast<int32_t>(((p - offset) * 256) / divisor); };
    for (int32_t k = 0; k < W; ++k) {
        // k * 201 walks the main diagonal, from (0,0) to (199,199).
        const size_t diag = static_cast<size_t>(k) * static_cast<size_t>(W + 1);
        // (k + 1) * 199 walks the anti-diagonal, from (0,199) at k = 0 to (199,0) at k = 199. The
        // four 200-value lines are, in order: a's diagonal, a's anti-diagonal, b's diagonal and
        // b's anti-diagonal.
        const size_t anti = static_cast<size_t>(k + 1) * static_cast<size_t>(W - 1);
        l[k] = value(a[diag]);
        l[W + k] = value(a[anti]);
        l[2 * W + k] = value(b[diag]);
        l[3 * W + k] = value(b[anti]);
    }
    int32_t o = 0;
    if (ml_cnn_latent_2x400(l, params + 2, &o) != 0) {
        return -1;
    }
    // Truncates o / 256 toward zero and centres it on 127. For example, o = 2560 gives 137, and
    // results are clamped to 0..255.
    const float q = static_cast<float>(o) / 256.0f;
    return std::clamp(static_cast<int32_t>(q) + 127, 0, 255);
}

int32_t MLbds_compatibility(const uint16_t *a, const uint16_t *b, int32_t W, int32_t H, int32_t divisor,
                            const int32_t *weights)
{
    if (a == nullptr || b == nullptr || W != 200 || H != 200 || divisor == 0) {
        return -1;
    }
    MlScratch in(2 * 100 * 100);
    if (in.get() == nullptr) {
        return -1;
    }
    const uint16_t *src[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
        for (int32_t y = 0; y < 100; ++y) {
            for (int32_t x = 0; x < 100; ++x) {
                // Takes the central 100 x 100 of each 200 x 200 image, starting at row and column
                // 50. The pixel has 16 added and is shifted right by 3, so 100 becomes 14, and the
                // result is then divided by divisor. Plane a comes first and plane b starts at
                // index 10000.
                const int32_t v = (src[k][(50 + y) * W + 50 + x] + 16) >> 3;
                in.get()[k * 10000 + y * 100 + x] = v / divisor;
            }
        }
    }
    int32_t o = 0;
    // W / 2 and H / 2 give the 100 x 100 plane size.
    return ml_vgg6_linear(in.get(), W / 2, H / 2, weights, &o) == 0 ? o : -1;
}

// ---- Fake finger -------------------------------------------------------------------

int32_t MLfake_fingerprint_test_516_int8(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights)
{
    if (!et516Size(image, W, H)) {
        return ML_NO_RESULT;
    }
    MlScratch in(64 * 56);
    int32_t o = 0;
    if (in.get() == nullptr) {
        return ML_NO_RESULT;
    }
    // Crop of 64 x 56 from row 0, column 3, which leaves 3 columns at each side of the 70-wide
    // image.
    cropInt(image, W, 0, 3, 64, 56, in.get());
    // The int8 network's result is shifted by 5000, while the int16 variant returns its result
    // unchanged.
    return ml_inference_predict_ET516_int8(in.get(), weights, &o) == 0 ? o + 5000 : ML_NO_RESULT;
}

int32_t MLfake_fingerprint_test_516_int16(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights)
{
    if (!et516Size(image, W, H)) {
        return ML_NO_RESULT;
    }
    MlScratch in(64 * 56);
    int32_t o = 0;
    if (in.get() == nullptr) {
        return ML_NO_RESULT;
    }
    cropInt(image, W, 0, 3, 64, 56, in.get());
    return ml_inference_predict_ET516_int16(in.get(), weights, &o) == 0 ? o : ML_NO_RESULT;
}

int32_t MLfake_fingerprint_test_516_int16_2(const uint8_t *image, int32_t W, int32_t H,
                                            const int32_t *weights)
{
    if (!et516Size(image, W, H)) {
        return ML_NO_RESULT;
    }
    // Works on a copy because the median filter and contrast stretch both change the image in
    // place.
    auto *copy = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(W) * H));
    MlScratch in(56 * 56);
    if (copy == nullptr || in.get() == nullptr) {
        KSFree(copy);
        return ML_NO_RESULT;
    }
    std::memcpy(copy, image, static_cast<size_t>(W) * H);
    int32_t o = 0;
    int32_t rc = MLimage_median_filter_2x2(copy, W, H);
    if (rc == 0) {
        MLcontrast_stretching(copy, W, H, 2);
        // After filtering and a 2% stretch, takes a 56 x 56 crop from row 1, column 7.
        cropInt(copy, W, 1, 7, 56, 56, in.get());
        rc = ml_inference_predict_ET516_int16_2(in.get(), weights, &o);
    }
    KSFree(copy);
    return rc == 0 ? o : ML_NO_RESULT;
}

// ---- Preprocessing ---------------------------------------------------------------

int32_t MLimage_median_filter_2x2(uint8_t *image, int32_t W, int32_t H)
{
    // Filters in place. It returns -1 for a null image, a bad size or a failed allocation, and 0
    // otherwise.
    if (image == nullptr || !sizeOk(W, H, 1, 1)) {
        return -1;
    }
    const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
    auto *src = static_cast<uint8_t *>(KSAlloc(n));
    if (src == nullptr) {
        return -1;
    }
    std::memcpy(src, image, n);
    // Reads only from the untouched copy in src, so each output uses unfiltered neighbours.
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            const size_t i = static_cast<size_t>(y) * W + x;
            uint8_t v = src[i];
            // Pixel (0,0) keeps its value. The rest of the top row takes the maximum of itself and
            // its left neighbour, and the rest of the first column takes the maximum of itself and
            // the pixel above.
            if (y == 0 && x > 0) {
                v = std::max(v, src[i - 1]);
            } else if (x == 0 && y > 0) {
                v = std::max(v, src[i - W]);
            } else if (x > 0 && y > 0) {
                // Interior pixels use the 2 x 2 block ending at them. For example, {10, 40, 20,
                // 30} sorts to 10, 20, 30, 40 and gives 30.
                uint8_t q[4] = {src[i], src[i - 1], src[i - W], src[i - W - 1]};
                std::sort(q, q + 4);
                v = q[2]; // the second largest
            }
            image[i] = v;
        }
    }
    KSFree(src);
    return 0;
}

void MLcontrast_stretching(uint8_t *image, int32_t W, int32_t H, int32_t percent)
{
    if (image == nullptr || !sizeOk(W, H, 1, 1)) {
        return;
    }
    const int64_t n = int64_t{W} * H;
    // Number of pixels to clip at each end, rounded. For 70 x 57 (3990 pixels) at 2%, this is
    // (7980 + 50) / 100 = 80.
    const int64_t c = (n * percent + 50) / 100;
    int64_t hist[256] = {};
    for (int64_t i = 0; i < n; ++i) {
        ++hist[image[i]];
    }
    // With c = 0 the clip points stay at -1 and 256, so no pixel is clipped.
    int32_t lo = -1, hi = 256;
    if (c > 0) {
        int64_t cum = 0;
        // lo is the first grey level at which the count from the dark end reaches c. It is capped
        // at 255.
        for (lo = 0; lo < 255; ++lo) {
            if ((cum += hist[lo]) >= c) {
                break;
            }
        }
        cum = 0;
        // hi is found the same way from the bright end and is capped at 0.
        for (hi = 255; hi > 0; --hi) {
            if ((cum += hist[hi]) >= c) {
                break;
            }
        }
    }
    if (hi <= lo) {
        return; // no range between the clip points: left unchanged
    }
    for (int64_t i = 0; i < n; ++i) {
        const int32_t v = image[i];
        // Levels above hi become 255 and levels below lo become 0. Between them the range is
        // stretched linearly; for example, lo 20, hi 220 and v 120 give 127.
        image[i] = static_cast<uint8_t>(v > hi ? 255 : (v < lo ? 0 : (v - lo) * 255 / (hi - lo)));
    }
}

// Equalises in place through the cumulative histogram. A null image or a bad size leaves the image
// unchanged.
void histogram_equalize(uint8_t *image, int32_t W, int32_t H)
{
    if (image == nullptr || !sizeOk(W, H, 1, 1)) {
        return;
    }
    const int64_t n = int64_t{W} * H;
    int64_t cum[256] = {};
    for (int64_t i = 0; i < n; ++i) {
        ++cum[image[i]];
    }
    for (int v = 1; v < 256; ++v) {
        cum[v] += cum[v - 1];
    }
    for (int64_t i = 0; i < n; ++i) {
        // Rounds 255 * cdf / n. With four pixels {0, 0, 1, 2}, level 0 maps to 128, level 1 to 191
        // and level 2 to 255. The product 255 * n fits in int64.
        image[i] = static_cast<uint8_t>((255 * cum[image[i]] + n / 2) / n);
    }
}

void get_ML_lib_version(char *buffer)
{
    if (buffer != nullptr) {
        // Copies nine bytes, including the terminating zero, so the buffer must hold at least
        // nine.
        std::memcpy(buffer, "1.0.2.31", 9);
    }
}
}
