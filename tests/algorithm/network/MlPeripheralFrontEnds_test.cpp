// Front ends of the image-type, palm, water, VDM, latent, compatibility and
// fake-finger networks: class searches on hand-made tables, the central
// window, the preprocessing goldens, every refusal and allocation failure,
// and the VDM coverage table on kit images.
#include "KernelSysLibHooks.h"
#include "dl_api_peripheral.h"
#include "g3_table.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace
{
using Bytes = std::vector<uint8_t>;
using V = std::vector<int32_t>;

// Guard whose destructor calls KSTestFailNthAlloc(0), the setting the allocation loop below uses
// for its succeeding runs, so a failed ASSERT that leaves the test early cannot leave allocation
// failures armed for later tests.
struct NoFail {
    ~NoFail() { KSTestFailNthAlloc(0); }
};

// Deterministic per seed: the same seed always gives the same bytes, so typeOf and the tests that
// share seed 1 see identical images; each byte is the low 8 bits of one mt19937 draw.
Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    Bytes b(n);
    for (uint8_t &v : b) {
        v = uint8_t(g() & 255);
    }
    return b;
}

// Values are uniform in [-range, range - 1]; with the default range of 1 << 14 that is [-16384,
// 16383].
V randomTable(size_t n, uint32_t seed, int32_t range = 1 << 14)
{
    std::mt19937 g(seed);
    V t(n);
    for (int32_t &v : t) {
        v = std::uniform_int_distribution<int32_t>(-range, range - 1)(g);
    }
    return t;
}

// A zero table whose last layer's biases make the network output the given
// values (hidden layers give 0, so out = bias >> 8).
V logitTable(size_t n, std::initializer_list<int32_t> outs, int32_t scale = 256)
{
    // Only the last outs.size() entries are set, so n must be at least outs.size(); e.g. n = 10
    // with outs {7, 7} sets t[8] = t[9] = 7 * 256 = 1792, and 1792 >> 8 gives back 7.
    V t(n, 0);
    // The last layer's biases are the final entries of the table, so the outputs are written from
    // n - outs.size() onwards in their given order.
    size_t i = n - outs.size();
    for (int32_t o : outs) {
        t[i++] = o * scale;
    }
    return t;
}

// Because every weight except the last biases is zero, the random image has no effect and the
// class returned depends on the logits alone.
int32_t typeOf(std::initializer_list<int32_t> logits)
{
    const Bytes img = randomBytes(108 * 20, 1);
    const V t = logitTable(ML_LEN_SIX_CLASSES_616, logits);
    return MLimage_type_ZA616(img.data(), 108, 20, t.data());
}

// The input holds 2 * 108 * 20 values, all 3; the two water outputs come only from the biases, and
// the percentages are written into pct.
int32_t waterOf(int32_t o0, int32_t o1, int32_t *pct)
{
    const V in(2 * 108 * 20, 3);
    const V t = logitTable(ML_LEN_WATER, {o0, o1});
    return ML_detect_water(in.data(), 108, 20, t.data(), pct);
}

// Applies f to every pixel, producing the int32 input that the inner network functions take, so a
// front end can be compared with a direct call on pre-scaled data.
V rescaled(const Bytes &img, int32_t (*f)(uint8_t))
{
    V v(img.size());
    std::transform(img.begin(), img.end(), v.begin(), f);
    return v;
}
} // namespace

TEST(MlPeripheralFront, ClassSearches)
{
    // These four cases are consistent with one rule: a largest output of 0 gives -1, and otherwise
    // the first index holding the largest output wins ({0, 5, 5, ...} gives 1, not 2).
    EXPECT_EQ(typeOf({0, 0, 0, 0, 0, 0}), -1);
    EXPECT_EQ(typeOf({-5, -1, 0, -9, -2, 0}), -1);
    EXPECT_EQ(typeOf({0, 5, 5, 0, 0, 0}), 1);
    EXPECT_EQ(typeOf({1, 2, 3, 4, 9, 9}), 4);

    const Bytes img = randomBytes(108 * 20, 2);
    // Palm decision from the two outputs: a tie (7, 7) and a larger first output (8, 7) both give
    // 1, while a larger second output (6, 7) gives 0.
    for (auto c : {std::make_pair(std::make_pair(7, 7), 1), {{6, 7}, 0}, {{8, 7}, 1}}) {
        const V t = logitTable(ML_LEN_PALM_616, {c.first.first, c.first.second});
        EXPECT_EQ(MLpalm_touch_ZA616(img.data(), 108, 20, t.data()), c.second);
    }
    // Equal outputs: 50/50; 50 < 50 is false.
    const V eq = logitTable(ML_LEN_PALM_616, {40, 40});
    const V eq1 = logitTable(ML_LEN_PALM_1C, {40, 40});
    const V eq2 = logitTable(ML_LEN_PALM_2C, {40, 40});
    const V eq617 = logitTable(ML_LEN_PALM_ET617, {40, 40});
    // The 2C input is two planes of 2160 values; the ET617 input is 132 * 32 values.
    const V in2(2 * 2160, 5), in617(132 * 32, 5);
    // Equal outputs always yield a percentage of 50; threshold 50 gives 0 and 51 gives 1, so the
    // result flips only once the threshold exceeds that percentage.
    for (int32_t thr : {50, 51}) {
        int32_t p[4] = {-1, -1, -1, -1};
        EXPECT_EQ(MLpalm_touch_general(img.data(), 108, 20, eq.data(), &p[0], thr), thr > 50 ? 1 : 0);
        EXPECT_EQ(MLpalm_touch_general1C(img.data(), 108, 20, eq1.data(), &p[1], thr), thr > 50 ? 1 : 0);
        // The 2C variant is called with width and height 0 and still returns a decision, so its
        // size comes from the fixed planar layout rather than from these arguments.
        EXPECT_EQ(MLpalm_touch_general2C(in2.data(), 0, 0, eq2.data(), &p[2], thr), thr > 50 ? 1 : 0);
        EXPECT_EQ(MLpalm_touch_ET617(in617.data(), 132, 32, eq617.data(), &p[3], thr), thr > 50 ? 1 : 0);
        for (int32_t v : p) {
            EXPECT_EQ(v, 50);
        }
    }
    int32_t pct = -1;
    // A width of 131 against the expected 132 is refused with -1, and the percentage is zeroed
    // rather than left at -1.
    EXPECT_EQ(MLpalm_touch_ET617(in617.data(), 131, 32, eq617.data(), &pct, 50), -1);
    EXPECT_EQ(pct, 0);

    int32_t wp[2];
    // Water cases: the same equal pair gives -1 at -70000 but 0 at 100, so the decision is not a
    // plain comparison of the two outputs; only the expectations here define it.
    EXPECT_EQ(waterOf(-70000, -60000, wp), 1);
    EXPECT_EQ(waterOf(-70000, -66000, wp), -1);
    EXPECT_EQ(waterOf(-70000, -70000, wp), -1);
    EXPECT_EQ(waterOf(-60000, -70000, wp), 0);
    EXPECT_EQ(waterOf(100, 100, wp), 0);
    // wp holds the percentages of the last call, (100, 100), which split 50/50.
    EXPECT_EQ(wp[0], 50);
    EXPECT_EQ(wp[1], 50);
    const V in617w(2 * 132 * 32, 1);
    const V t617 = logitTable(ML_LEN_WATER_617, {-70000, -60000});
    EXPECT_EQ(ML_detect_water_617(in617w.data(), 132, 32, t617.data(), wp), 1);

    const Bytes vdm = randomBytes(57 * 46, 3);
    // The cases fit clamp(out, 0, 256) * 100 / 256 truncated: 128 gives 50, 255 gives 99 (25500 /
    // 256 = 99.6), and 256 and above give 100.
    for (auto c : {std::make_pair(-3, 0), {0, 0}, {128, 50}, {255, 99}, {256, 100}, {5000, 100}}) {
        const V t = logitTable(ML_LEN_VDM_57X46, {c.first});
        EXPECT_EQ(MLvdm_check(vdm.data(), 57, 46, t.data()), c.second) << c.first;
    }
    const Bytes crop = randomBytes(116 * 20, 4);
    // The crop net's percentage is clamp(out, 0, 1000) / 10: 555 gives 55, 999 gives 99, 2000
    // gives 100, and -3 gives 0.
    for (auto c : {std::make_pair(-3, 0), {555, 55}, {999, 99}, {2000, 100}}) {
        const V t = logitTable(ML_LEN_VDM_116, {c.first});
        EXPECT_EQ(MLvdm_528_check_crop_116(crop.data(), 116, 20, t.data()), c.second) << c.first;
    }
    const V raw(120 * 25, 9);
    const V rt = logitTable(ML_LEN_VDM_RI528, {-12345});
    // The RI528 front end returns the raw network output, with no clamp or scaling, which is why a
    // negative value comes back unchanged.
    EXPECT_EQ(MLvgg_inference_predict_VDM_RI528(raw.data(), 120, 25, rt.data()), -12345);
}

TEST(MlPeripheralFront, CentralWindowAndScalings)
{
    const Bytes win = randomBytes(108 * 20, 5);
    const V six = randomTable(ML_LEN_SIX_CLASSES_616, 6, 1 << 16);
    const V palm = randomTable(ML_LEN_PALM_616, 7, 1 << 16);
    const V palm1 = randomTable(ML_LEN_PALM_1C, 8, 1 << 16);
    // The six-class net is fed 2p - 255 (range -255..255) and the palm nets 20p - 2550
    // (-2550..2550); the front ends must apply the same scaling for the results to match.
    const V w2p = rescaled(win, [](uint8_t p) { return 2 * p - 255; });
    const V w20p = rescaled(win, [](uint8_t p) { return 20 * p - 2550; });
    const int32_t type = ml_image_type_six_classes_616(w2p.data(), 108, 20, six.data());
    const int32_t touch = ml_palm_touch_616(w20p.data(), 108, 20, palm.data());
    int32_t pw[2], pw1[2];
    const int32_t gen = ml_palm_touch_general(w20p.data(), 108, 20, palm.data(), pw, 40);
    const int32_t gen1 = ml_palm_touch_general1C(w20p.data(), 108, 20, palm1.data(), pw1, 40);
    // The window alone, then inside larger images (odd margins round down).
    for (auto sz : {std::make_pair(108, 20), {130, 31}, {109, 21}, {200, 100}}) {
        const int W = sz.first, H = sz.second;
        SCOPED_TRACE(testing::Message() << W << "x" << H);
        Bytes img = randomBytes(size_t(W * H), 9);
        // The window is centred with rounding down: 130x31 puts it at top 5, left 11, and 109x21
        // at top 0, left 0.
        const int top = (H - 20) / 2, left = (W - 108) / 2;
        for (int y = 0; y < 20; ++y) {
            std::copy_n(win.begin() + y * 108, 108, img.begin() + (top + y) * W + left);
        }
        EXPECT_EQ(MLimage_type_ZA616(img.data(), W, H, six.data()), type);
        EXPECT_EQ(MLpalm_touch_ZA616(img.data(), W, H, palm.data()), touch);
        // p starts at -7 so the comparison below shows that the call actually wrote the
        // percentage.
        int32_t p = -7;
        EXPECT_EQ(MLpalm_touch_general(img.data(), W, H, palm.data(), &p, 40), gen);
        EXPECT_EQ(p, pw[1]);
        EXPECT_EQ(MLpalm_touch_general1C(img.data(), W, H, palm1.data(), &p, 40), gen1);
        EXPECT_EQ(p, pw1[1]);
    }
    // VDM crop: (255 p) >> 6 on the whole 116x20 image.
    const Bytes crop = randomBytes(116 * 20, 10);
    const V vt = randomTable(ML_LEN_VDM_116, 11, 1 << 14);
    // (255 * p) >> 6 maps 0..255 to 0..1016; e.g. p = 200 gives 51000 >> 6 = 796.
    const V cin = rescaled(crop, [](uint8_t p) { return (255 * p) >> 6; });
    int32_t v = 0;
    // The inner function returns 0 on success and writes the raw output into v.
    ASSERT_EQ(ml_vgg_predict_528_VDM_crop_116(cin.data(), vt.data(), &v), 0);
    // The front end must rescale the whole 116x20 image the same way, then report the clamped
    // output in tenths.
    EXPECT_EQ(MLvdm_528_check_crop_116(crop.data(), 116, 20, vt.data()), std::clamp(v, 0, 1000) / 10);
}

TEST(MlPeripheralFront, LatentCompatibilityAndFakeFingerFrontEnds)
{
    // Latent: the features enter shifted by 8.
    const V fc4 = randomTable(ML_LEN_FC4, 12);
    const V f = {3, -7, 100, 0, 55, -1};
    V fs(6);
    // Each feature times 256, e.g. 3 becomes 768 and -7 becomes -1792.
    std::transform(f.begin(), f.end(), fs.begin(), [](int32_t x) { return x * 256; });
    int32_t o = 0;
    ASSERT_EQ(ml_fc4(fs.data(), fc4.data(), &o), 0);
    // The front end takes the six plain features and must produce the same output as ml_fc4 on the
    // shifted vector.
    EXPECT_EQ(MLlatent_predict(f[0], f[1], f[2], f[3], f[4], f[5], fc4.data()), o);

    // Pair net: the byte of the output; r[0], r[1], r[2], r[5] unused.
    for (auto c : {std::make_pair(0, 128),
                   {-1, 127},
                   {1599, 255},
                   {1600, 255},
                   {-1599, 0},
                   {-1600, 0},
                   {-100000, 0},
                   {256, 186}}) {
        const V t = logitTable(ML_LEN_FC6_LATENT, {c.first});
        // The record contents do not matter here, since only the last bias reaches the output.
        const V rec(12, 4);
        EXPECT_EQ(MLlatent_predict_G5_pair(rec.data(), t.data()), c.second) << c.first;
        EXPECT_EQ(ml_sigmoid_byte(c.first), c.second);
    }
    const V pt = randomTable(ML_LEN_FC6_LATENT, 13, 1 << 15);
    V rec = {1, 2, 3, 40, 5, 6, 70, 8, 90, 10, 110, 12};
    // The eight features, scaled by 256 below, that the pair front end must derive from rec for
    // its byte to equal ml_sigmoid_byte of ml_fc6_latent_12's output.
    V in8 = {5, 8, 10, 12, 35, 62, 80, 99};
    for (int32_t &x : in8) {
        x *= 256;
    }
    ASSERT_EQ(ml_fc6_latent_12(in8.data(), pt.data(), &o), 0);
    const int32_t byte = MLlatent_predict_G5_pair(rec.data(), pt.data());
    EXPECT_EQ(byte, ml_sigmoid_byte(o));
    // Perturbing entries 0, 1, 2 and 5 by 1000 must leave the byte unchanged, which shows that the
    // front end never reads them.
    for (int unused : {0, 1, 2, 5}) {
        V r2 = rec;
        r2[size_t(unused)] += 1000;
        EXPECT_EQ(MLlatent_predict_G5_pair(r2.data(), pt.data()), byte);
    }

    // Diagonal pixels: the four lines, ((p - offset) << 8) / divisor.
    std::vector<uint16_t> a(200 * 200), b(200 * 200);
    std::mt19937 g(14);
    for (size_t i = 0; i < a.size(); ++i) {
        // Samples are 12-bit, 0..4095.
        a[i] = uint16_t(g() & 0xFFF);
        b[i] = uint16_t(g() & 0xFFF);
    }
    // The first two entries are the offset (1000) and the divisor (7); the network table starts at
    // params + 2.
    V params = randomTable(2 + ML_LEN_CNN_LATENT, 15, 1 << 12);
    params[0] = 1000;
    params[1] = 7;
    V lines(800);
    for (int k = 0; k < 200; ++k) {
        // E.g. p = 1700 gives (700 * 256) / 7 = 25600; C++ division truncates toward zero for
        // samples below the offset.
        const auto val = [&](uint16_t p) { return ((int32_t(p) - 1000) * 256) / 7; };
        lines[size_t(k)] = val(a[size_t(k * 201)]);
        lines[size_t(200 + k)] = val(a[size_t((k + 1) * 199)]);
        lines[size_t(400 + k)] = val(b[size_t(k * 201)]);
        lines[size_t(600 + k)] = val(b[size_t((k + 1) * 199)]);
    }
    ASSERT_EQ(ml_cnn_latent_2x400(lines.data(), params.data() + 2, &o), 0);
    // The output is taken back to a byte as o / 256 in float, truncated, plus 127, then clamped to
    // 0..255.
    EXPECT_EQ(MLlatent_predict_G5_diagonal_pixels(a.data(), b.data(), 200, 200, params.data()),
              std::clamp(int32_t(float(o) / 256.0f) + 127, 0, 255));

    // Compatibility: central 100x100 of both, ((v + 16) >> 3) / divisor.
    const V ct = randomTable(size_t(ml_vgg6_linear_length(100, 100)), 16, 1 << 12);
    V planes(20000);
    for (int k = 0; k < 2; ++k) {
        for (int y = 0; y < 100; ++y) {
            for (int x = 0; x < 100; ++x) {
                // The central 100x100 block starts at (50, 50) of the 200x200 image; plane 0 comes
                // from a and plane 1 from b.
                const uint16_t v = (k ? b : a)[size_t((50 + y) * 200 + 50 + x)];
                // E.g. v = 4095 gives 4111 >> 3 = 513, then / 3 = 171; the divisor 3 matches the
                // argument passed below.
                planes[size_t(k * 10000 + y * 100 + x)] = ((v + 16) >> 3) / 3;
            }
        }
    }
    ASSERT_EQ(ml_vgg6_linear(planes.data(), 100, 100, ct.data(), &o), 0);
    EXPECT_EQ(MLbds_compatibility(a.data(), b.data(), 200, 200, 3, ct.data()), o);

    // Fake finger: the crops, and the int16_2 preprocessing chain.
    const Bytes img = randomBytes(70 * 57, 17);
    V crop(64 * 56), crop2(56 * 56);
    for (int y = 0; y < 56; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The 64x56 crop takes columns 3..66 and rows 0..55 of the 70x57 image.
            crop[size_t(y * 64 + x)] = img[size_t(y * 70 + 3 + x)];
        }
    }
    // The int8 table is kept to [-64, 63].
    const V t16 = randomTable(ML_LEN_ET516, 18), t8 = randomTable(ML_LEN_ET516, 19, 64);
    ASSERT_EQ(ml_inference_predict_ET516_int16(crop.data(), t16.data(), &o), 0);
    EXPECT_EQ(MLfake_fingerprint_test_516_int16(img.data(), 70, 57, t16.data()), o);
    ASSERT_EQ(ml_inference_predict_ET516_int8(crop.data(), t8.data(), &o), 0);
    // The int8 front end reports the inner output plus 5000, while the int16 one reports it
    // unchanged.
    EXPECT_EQ(MLfake_fingerprint_test_516_int8(img.data(), 70, 57, t8.data()), o + 5000);
    Bytes pre = img;
    // The int16_2 chain: 2x2 median filter, 2 % contrast stretch, then a 56x56 crop from row 1,
    // column 7.
    ASSERT_EQ(MLimage_median_filter_2x2(pre.data(), 70, 57), 0);
    MLcontrast_stretching(pre.data(), 70, 57, 2);
    for (int y = 0; y < 56; ++y) {
        for (int x = 0; x < 56; ++x) {
            crop2[size_t(y * 56 + x)] = pre[size_t((1 + y) * 70 + 7 + x)];
        }
    }
    const V t2 = randomTable(ML_LEN_ET516_2, 20);
    ASSERT_EQ(ml_inference_predict_ET516_int16_2(crop2.data(), t2.data(), &o), 0);
    const Bytes before = img;
    EXPECT_EQ(MLfake_fingerprint_test_516_int16_2(img.data(), 70, 57, t2.data()), o);
    // The front end must work on a copy of the image, because the filters change the buffer they
    // are given.
    EXPECT_EQ(img, before); // the caller's image is not filtered
}

TEST(MlPeripheralFront, PreprocessingGoldens)
{
    Bytes m = {10, 20, 30, 40};
    EXPECT_EQ(MLimage_median_filter_2x2(m.data(), 2, 2), 0);
    // Only the bottom-right pixel changes; its 2x2 block {10, 20, 30, 40} gives 30, the upper of
    // the two middle values.
    EXPECT_EQ(m, (Bytes{10, 20, 30, 30}));
    Bytes row = {5, 1, 9, 3};
    ASSERT_EQ(MLimage_median_filter_2x2(row.data(), 4, 1), 0);
    EXPECT_EQ(row, (Bytes{5, 5, 9, 9})); // first row: max with the left neighbour

    // 0 % (and under 25 pixels at 2 %): v -> (v + 1) * 255 / 257.
    Bytes all(256);
    for (int v = 0; v < 256; ++v) {
        all[size_t(v)] = uint8_t(v);
    }
    for (auto c : {std::make_tuple(16, 16, 0), {4, 6, 2}}) {
        const int w = std::get<0>(c), h = std::get<1>(c);
        Bytes img(all.begin(), all.begin() + w * h);
        if (w * h < 256) {
            // For the 24-pixel 4x6 case the last pixel is set to 255 so the image still spans
            // 0..255.
            img.back() = 255;
        }
        const Bytes src = img;
        MLcontrast_stretching(img.data(), w, h, std::get<2>(c));
        for (size_t i = 0; i < img.size(); ++i) {
            // E.g. 128 gives 129 * 255 / 257 = 127, and 255 gives 256 * 255 / 257 = 254, so the
            // top value is not kept.
            EXPECT_EQ(img[i], (src[i] + 1) * 255 / 257) << int(src[i]);
        }
    }
    Bytes ramp(100);
    for (int i = 0; i < 100; ++i) {
        ramp[size_t(i)] = uint8_t(i);
    }
    MLcontrast_stretching(ramp.data(), 10, 10, 2); // c = 2: L = 1, U = 98
    EXPECT_EQ(ramp[0], 0);
    EXPECT_EQ(ramp[1], 0);
    // ramp[50] = (50 - L) * 255 / (U - L) = 49 * 255 / 97 = 128, truncated; values at or below L
    // give 0 and at or above U give 255.
    EXPECT_EQ(ramp[50], 49 * 255 / 97);
    EXPECT_EQ(ramp[98], 255);
    EXPECT_EQ(ramp[99], 255);
    Bytes flat(30, 77);
    MLcontrast_stretching(flat.data(), 5, 6, 2); // L = U: unchanged
    EXPECT_EQ(flat, Bytes(30, 77));

    Bytes c(12, 9);
    histogram_equalize(c.data(), 3, 4);
    // A constant image has its one level at the full cumulative count, so it maps to 255.
    EXPECT_EQ(c, Bytes(12, 255));
    Bytes q = {0, 1, 2, 3};
    histogram_equalize(q.data(), 2, 2);
    // Each of four levels holds a quarter of the pixels: 255 * 1/4 = 63.75 rounds to 64, 127.5 to
    // 128, 191.25 to 191 and 255 stays.
    EXPECT_EQ(q, (Bytes{64, 128, 191, 255}));

    for (int i = 0; i < 1600; ++i) {
        // The table holds round(255 / (1 + e^(-i/256))) for i in 0..1599, computed here in long
        // double.
        EXPECT_EQ(sigmoid_2e8[i], int32_t(std::lround(255.0L / (1.0L + std::exp(-(long double)i / 256.0L)))))
            << i;
    }
    EXPECT_EQ(sigmoid_2e8[0], 128);
    // Saturation begins at 1596, the first index that rounds to 255.
    EXPECT_EQ(sigmoid_2e8[1595], 254);
    EXPECT_EQ(sigmoid_2e8[1596], 255);

    char ver[16];
    // Prefilling with 'x' shows how many bytes the call writes: the 8-character string plus its
    // terminator at index 8, leaving index 9 untouched.
    std::fill(ver, ver + 16, 'x');
    get_ML_lib_version(ver);
    EXPECT_STREQ(ver, "1.0.2.31");
    EXPECT_EQ(ver[9], 'x');
}

namespace
{
// One front-end call under test: a name for failure messages, the value it must return when
// refusing, and a closure that runs it on captured inputs.
struct Call {
    std::string name;
    int32_t refused;
    std::function<int32_t()> run;
};
} // namespace

TEST(MlPeripheralFront, RefusalsReadNothingOutsideTheirInput)
{
    // Exactly sized inputs: a front end reading past them fails under ASan.
    const Bytes small = randomBytes(107 * 20, 1), low = randomBytes(108 * 19, 2);
    const V six = logitTable(ML_LEN_SIX_CLASSES_616, {0, 5, 0, 0, 0, 0});
    const V palm = logitTable(ML_LEN_PALM_616, {1, 0}), palm1 = logitTable(ML_LEN_PALM_1C, {1, 0});
    const V water = logitTable(ML_LEN_WATER, {0, 5}), water617 = logitTable(ML_LEN_WATER_617, {0, 5});
    const V in107(2 * 107 * 20, 1), in131(2 * 131 * 32, 1);
    const Bytes vdm56 = randomBytes(56 * 46, 3), crop115 = randomBytes(115 * 20, 4);
    const V vdm = logitTable(ML_LEN_VDM_57X46, {100}), vdm116 = logitTable(ML_LEN_VDM_116, {100});
    const V raw119(119 * 25, 1);
    // a199 is one short in each dimension; a200 has the accepted 200x200 size.
    std::vector<uint16_t> a199(199 * 199, 5), a200(200 * 200, 5);
    V params(2 + ML_LEN_CNN_LATENT, 0);
    // A divisor of 0 must be refused rather than divided by.
    params[1] = 0; // divisor 0
    V okParams(2 + ML_LEN_CNN_LATENT, 0);
    okParams[1] = 4;
    const V compat(size_t(ml_vgg6_linear_length(100, 100)), 0);
    const Bytes ff69 = randomBytes(69 * 57, 5), ff56 = randomBytes(70 * 56, 6);
    const V t516(ML_LEN_ET516, 0), t516b(ML_LEN_ET516_2, 0);
    // Percentages start at 7 so that a refusal which zeroes them can be seen.
    int32_t pct[2] = {7, 7};
    const std::vector<Call> calls = {
        {"type narrow", -1, [&] { return MLimage_type_ZA616(small.data(), 107, 20, six.data()); }},
        {"type low", -1, [&] { return MLimage_type_ZA616(low.data(), 108, 19, six.data()); }},
        {"type null", -1, [&] { return MLimage_type_ZA616(nullptr, 108, 20, six.data()); }},
        {"type wrong registered table", -1,
         [&] { return MLimage_type_ZA616(small.data(), 107, 20, WGT_VDM_528); }},
        {"palm narrow", -1, [&] { return MLpalm_touch_ZA616(small.data(), 107, 20, palm.data()); }},
        {"palm general low", -1,
         [&] { return MLpalm_touch_general(low.data(), 108, 19, palm.data(), pct, 50); }},
        {"palm 1C narrow", -1,
         [&] { return MLpalm_touch_general1C(small.data(), 107, 20, palm1.data(), pct, 50); }},
        {"water 107", -1, [&] { return ML_detect_water(in107.data(), 107, 20, water.data(), pct); }},
        {"water 617 131", -1,
         [&] { return ML_detect_water_617(in131.data(), 131, 32, water617.data(), pct); }},
        {"water registered table of another length", -1,
         [&] { return ML_detect_water(in107.data(), 108, 20, WGT_VDM_528, pct); }},
        {"vdm 56x46", -1, [&] { return MLvdm_check(vdm56.data(), 56, 46, vdm.data()); }},
        {"vdm crop 115", -1,
         [&] { return MLvdm_528_check_crop_116(crop115.data(), 115, 20, vdm116.data()); }},
        {"vdm RI528 119", ML_NO_RESULT,
         [&] { return MLvgg_inference_predict_VDM_RI528(raw119.data(), 119, 25, WGT_VDM_528); }},
        {"latent null table", ML_NO_RESULT, [&] { return MLlatent_predict(1, 2, 3, 4, 5, 6, nullptr); }},
        {"pair null record", -1, [&] { return MLlatent_predict_G5_pair(nullptr, six.data()); }},
        {"diagonal 199", -1,
         [&] {
             // 199x199 is refused, being below the 200x200 the diagonal lines need.
             return MLlatent_predict_G5_diagonal_pixels(a199.data(), a199.data(), 199, 199, okParams.data());
         }},
        {"diagonal taller than wide", -1,
         [&] {
             // 200 wide by 201 high is refused even though each side is at least 200.
             return MLlatent_predict_G5_diagonal_pixels(a200.data(), a200.data(), 200, 201, okParams.data());
         }},
        {"diagonal divisor 0", -1,
         [&] {
             return MLlatent_predict_G5_diagonal_pixels(a200.data(), a200.data(), 200, 200, params.data());
         }},
        {"compat 199", -1,
         [&] { return MLbds_compatibility(a199.data(), a199.data(), 199, 199, 1, compat.data()); }},
        {"compat divisor 0", -1,
         [&] { return MLbds_compatibility(a200.data(), a200.data(), 200, 200, 0, compat.data()); }},
        {"fake int8 69", ML_NO_RESULT,
         [&] { return MLfake_fingerprint_test_516_int8(ff69.data(), 69, 57, t516.data()); }},
        {"fake int16 56 rows", ML_NO_RESULT,
         [&] { return MLfake_fingerprint_test_516_int16(ff56.data(), 70, 56, t516.data()); }},
        {"fake int16_2 69", ML_NO_RESULT,
         [&] { return MLfake_fingerprint_test_516_int16_2(ff69.data(), 69, 57, t516b.data()); }},
        {"median empty", -1, [&] { return MLimage_median_filter_2x2(nullptr, 0, 0); }},
    };
    for (const Call &c : calls) {
        // The reset is needed because refused calls zero pct, so each call starts from 7.
        pct[0] = pct[1] = 7;
        EXPECT_EQ(c.run(), c.refused) << c.name;
    }
    // Refused percentages read 0.
    pct[0] = pct[1] = 7;
    EXPECT_EQ(ML_detect_water(in107.data(), 107, 20, water.data(), pct), -1);
    // A refused water call zeroes both percentages.
    EXPECT_EQ(pct[0], 0);
    EXPECT_EQ(pct[1], 0);
    int32_t one = 9;
    EXPECT_EQ(MLpalm_touch_general(small.data(), 107, 20, palm.data(), &one, 50), -1);
    EXPECT_EQ(one, 0);
    // Image-less preprocessing leaves its buffer alone.
    Bytes keep = {1, 2, 3};
    // Width 0 for histogram_equalize and height 0 for MLcontrast_stretching must leave the buffer
    // unchanged.
    histogram_equalize(keep.data(), 0, 3);
    MLcontrast_stretching(keep.data(), 3, 0, 2);
    EXPECT_EQ(keep, (Bytes{1, 2, 3}));
}

TEST(MlPeripheralFront, AllocationFailuresRefuseTheSameWay)
{
    // Declared first so that its destructor runs after every other local and disarms failure
    // injection on any exit path.
    NoFail guard;
    const Bytes img = randomBytes(120 * 40, 1), ff = randomBytes(70 * 57, 2),
                vdmImg = randomBytes(57 * 46, 3);
    const V six = logitTable(ML_LEN_SIX_CLASSES_616, {0, 5, 0, 0, 0, 0});
    const V palm = logitTable(ML_LEN_PALM_616, {1, 0}), palm1 = logitTable(ML_LEN_PALM_1C, {1, 0});
    const V palm2 = logitTable(ML_LEN_PALM_2C, {1, 0}), palm617 = logitTable(ML_LEN_PALM_ET617, {1, 0});
    const V water = logitTable(ML_LEN_WATER, {0, 5}), water617 = logitTable(ML_LEN_WATER_617, {0, 5});
    const V vdm = logitTable(ML_LEN_VDM_57X46, {128}), vdm116 = logitTable(ML_LEN_VDM_116, {555});
    const V vdm528 = logitTable(ML_LEN_VDM_RI528, {4321});
    const V in2(2 * 2160, 1), in617(2 * 132 * 32, 1), raw(120 * 25, 1);
    const V fc4 = logitTable(ML_LEN_FC4, {99}), fc6 = logitTable(ML_LEN_FC6_LATENT, {0});
    V params(2 + ML_LEN_CNN_LATENT, 0);
    params[1] = 1;
    const std::vector<uint16_t> a(200 * 200, 9);
    const V compat = logitTable(size_t(ml_vgg6_linear_length(100, 100)), {100});
    // With scale 1, the fake-finger biases are the plain values rather than values times 256.
    const V t516 = logitTable(ML_LEN_ET516, {0, 7}, 1), t516b = logitTable(ML_LEN_ET516_2, {9, 2});
    const V rec(12, 1);
    int32_t pct[2];
    Bytes med = randomBytes(30, 4);
    const std::vector<Call> calls = {
        {"type", -1, [&] { return MLimage_type_ZA616(img.data(), 120, 40, six.data()); }},
        {"palm", -1, [&] { return MLpalm_touch_ZA616(img.data(), 120, 40, palm.data()); }},
        {"palm general", -1,
         [&] { return MLpalm_touch_general(img.data(), 120, 40, palm.data(), pct, 101); }},
        {"palm 1C", -1, [&] { return MLpalm_touch_general1C(img.data(), 120, 40, palm1.data(), pct, 101); }},
        {"palm 2C", -1, [&] { return MLpalm_touch_general2C(in2.data(), 0, 0, palm2.data(), pct, 101); }},
        {"palm ET617", -1,
         [&] { return MLpalm_touch_ET617(in617.data(), 132, 32, palm617.data(), pct, 101); }},
        {"water", -1, [&] { return ML_detect_water(in2.data(), 108, 20, water.data(), pct); }},
        {"water 617", -1, [&] { return ML_detect_water_617(in617.data(), 132, 32, water617.data(), pct); }},
        {"vdm", -1, [&] { return MLvdm_check(vdmImg.data(), 57, 46, vdm.data()); }},
        {"vdm crop", -1, [&] { return MLvdm_528_check_crop_116(img.data(), 116, 20, vdm116.data()); }},
        {"vdm RI528", ML_NO_RESULT,
         [&] { return MLvgg_inference_predict_VDM_RI528(raw.data(), 120, 25, vdm528.data()); }},
        {"latent", ML_NO_RESULT, [&] { return MLlatent_predict(1, 2, 3, 4, 5, 6, fc4.data()); }},
        {"pair", -1, [&] { return MLlatent_predict_G5_pair(rec.data(), fc6.data()); }},
        {"diagonal", -1,
         [&] { return MLlatent_predict_G5_diagonal_pixels(a.data(), a.data(), 200, 200, params.data()); }},
        {"compat", -1, [&] { return MLbds_compatibility(a.data(), a.data(), 200, 200, 2, compat.data()); }},
        {"fake int8", ML_NO_RESULT,
         [&] { return MLfake_fingerprint_test_516_int8(ff.data(), 70, 57, t516.data()); }},
        {"fake int16", ML_NO_RESULT,
         [&] { return MLfake_fingerprint_test_516_int16(ff.data(), 70, 57, t516.data()); }},
        {"fake int16_2", ML_NO_RESULT,
         [&] { return MLfake_fingerprint_test_516_int16_2(ff.data(), 70, 57, t516b.data()); }},
        {"median", -1, [&] { return MLimage_median_filter_2x2(med.data(), 5, 6); }},
    };
    // For each call: one unfailed run gives the success value, which must differ from the refusal;
    // then allocation k = 1, 2, ... is failed in turn until the call succeeds.
    for (const Call &c : calls) {
        KSTestFailNthAlloc(0);
        const int32_t ok = c.run();
        EXPECT_NE(ok, c.refused) << c.name;
        bool reached = false;
        for (uint64_t k = 1; k < 64 && !reached; ++k) {
            // Arms failure of allocation number k, as the loop uses it; the next call runs under
            // it.
            KSTestFailNthAlloc(k);
            const int32_t rc = c.run();
            // Disarmed straight after the call so that nothing outside the failed run is affected.
            KSTestFailNthAlloc(0);
            // Getting the success value back means the call makes fewer than k allocations, so
            // later k would test nothing new.
            if (rc == ok) { // the call needs fewer allocations (the FC nets none)
                reached = true;
            } else {
                // Every allocation the call does make, when failed, must produce the same refusal
                // value that bad input gives.
                EXPECT_EQ(rc, c.refused) << c.name << " allocation " << k;
            }
        }
        // Each call must succeed within 63 failed allocations; otherwise it either needs more or
        // never recovers.
        EXPECT_TRUE(reached) << c.name;
    }
}

namespace
{
// Coverage in percent as the host reads it: v / 10.
int32_t coverage(const Bytes &img)
{
    // Same scaling as the crop net, (255 * p) >> 6; e.g. 255 gives 65025 >> 6 = 1016.
    V in(img.size());
    std::transform(img.begin(), img.end(), in.begin(), [](uint8_t p) { return (255 * p) >> 6; });
    // Uses the registered table, not a hand-made one, and reads the output in tenths as the host
    // does.
    return MLvgg_inference_predict_VDM_RI528(in.data(), 120, 25, WGT_VDM_528) / 10;
}

// Kit texture in columns [0, cols), flat sensor (the kit's noise around the
// valley grey) elsewhere.
Bytes partly(const synth::Image &tex, const synth::Image &flat, int cols)
{
    // Starts from a copy of the flat image; both images are taken as 120x25, and row y of the
    // texture is copied at y * 120.
    Bytes b(flat.px);
    for (int y = 0; y < 25; ++y) {
        for (int x = 0; x < cols; ++x) {
            b[size_t(y * 120 + x)] = tex.at(x, y);
        }
    }
    return b;
}
} // namespace

TEST(MlVdmTable, CoverageOnKitImages)
{
    const g3_table_entry *e = g3_table_by_name("WGT_VDM_528");
    ASSERT_NE(e, nullptr);
    // The registry entry must point at the very WGT_VDM_528 array and report its length.
    EXPECT_EQ(e->length, 1777u);
    EXPECT_EQ(e->data, WGT_VDM_528);
    for (uint8_t v : {0, 40, 128, 215, 255}) {
        // A uniform image reads 0 % coverage at every grey level, dark or bright.
        EXPECT_EQ(coverage(synth::constant(120, 25, v).px), 0) << int(v);
    }
    for (uint32_t finger = 0; finger < 4; ++finger) {
        SCOPED_TRACE(testing::Message() << "finger " << finger);
        const synth::Master m = synth::make_master(synth::seed_of(1, 29, finger, synth::kMasterImpression));
        const synth::Capture cap =
            synth::make_capture(m, synth::Sensor::RI528, synth::seed_of(1, 29, finger, 1));
        const synth::Image flat = synth::noise(120, 25, 200, 6, finger + 100);
        // A full RI528 capture must read at least 90 %.
        EXPECT_GE(coverage(cap.img.px), 90);
        const int32_t half = coverage(partly(cap.img, flat, 60));
        // Half texture, half flat background must land in 35..65 %.
        EXPECT_GE(half, 35);
        EXPECT_LE(half, 65);
        // prev starts at -1 so the first step, with no texture columns, always passes.
        int32_t prev = -1;
        for (int cols = 0; cols <= 120; cols += 10) {
            const int32_t c = coverage(partly(cap.img, flat, cols));
            // Coverage must never fall as more texture columns are added, in steps of 10 from 0 to
            // 120.
            EXPECT_GE(c, prev) << cols << " columns";
            prev = c;
        }
    }
}
