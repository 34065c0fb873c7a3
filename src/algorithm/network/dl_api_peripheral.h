// Front ends of the whole-window and vector networks: image type, palm
// touch, water, VDM, latent predictors, image compatibility, fake-finger
// tests and their image preprocessing.
//
// Every front end checks its input sizes before reading and checks its
// allocations. Refusals (sizes, null pointers, a registered table of another
// length, a zero divisor, memory out): -1 for the entries whose results are
// classes or percentages (-1 is already in their result sets), ML_NO_RESULT
// for the ones that return a raw network output.
#pragma once
#include "ml_model_peripheral.h"

#include <cstdint>

extern "C" {

#define ML_NO_RESULT INT32_MIN

// Window nets: W >= 108 and H >= 20; the central 108 x 20 window (top row
// (H - 20) / 2, left column (W - 108) / 2) is rescaled per entry.
int32_t MLimage_type_ZA616(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights);
int32_t MLpalm_touch_ZA616(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights);
int32_t MLpalm_touch_general(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights,
                             int32_t *percent, int32_t threshold);
int32_t MLpalm_touch_general1C(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights,
                               int32_t *percent, int32_t threshold);
// Prepared 2-plane 108 x 20 input; the two ints are not used.
int32_t MLpalm_touch_general2C(const int32_t *input, int32_t unused_w, int32_t unused_h,
                               const int32_t *weights, int32_t *percent, int32_t threshold);
// Prepared 132 x 32 input: -1 unless W = 132 and H = 32.
int32_t MLpalm_touch_ET617(const int32_t *input, int32_t W, int32_t H, const int32_t *weights,
                           int32_t *percent, int32_t threshold);
// Prepared 2-plane inputs of exactly 108 x 20 (132 x 32): -1, 0 or 1, both
// percentages in percent2 (0 and 0 on a refusal).
int32_t ML_detect_water(const int32_t *input, int32_t W, int32_t H, const int32_t *weights,
                        int32_t *percent2);
int32_t ML_detect_water_617(const int32_t *input, int32_t W, int32_t H, const int32_t *weights,
                            int32_t *percent2);
// 57 x 46 image (2,622 bytes): 0..100; W and H must be 57 and 46.
int32_t MLvdm_check(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights);
// 116 x 20 image: 0..100.
int32_t MLvdm_528_check_crop_116(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights);
// Prepared 120 x 25 input: the raw network output.
int32_t MLvgg_inference_predict_VDM_RI528(const int32_t *input, int32_t W, int32_t H, const int32_t *weights);

// ---- Latent, compatibility, fake finger -------------------------------------------

// Raw ml_fc4 output on (f0..f5) << 8.
int32_t MLlatent_predict(int32_t f0, int32_t f1, int32_t f2, int32_t f3, int32_t f4, int32_t f5,
                         const int32_t *weights);
// 12-value record: 0..255.
int32_t MLlatent_predict_G5_pair(const int32_t *record, const int32_t *weights);
// W = H = 200; params: int32 offset, int32 divisor (non-zero), then the
// weights. 0..255.
int32_t MLlatent_predict_G5_diagonal_pixels(const uint16_t *a, const uint16_t *b, int32_t W, int32_t H,
                                            const int32_t *params);
// W = H = 200, divisor non-zero: 0..768.
int32_t MLbds_compatibility(const uint16_t *a, const uint16_t *b, int32_t W, int32_t H, int32_t divisor,
                            const int32_t *weights);
// 70 x 57 grey images: the network result (+ 5000 for int8).
int32_t MLfake_fingerprint_test_516_int8(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights);
int32_t MLfake_fingerprint_test_516_int16(const uint8_t *image, int32_t W, int32_t H, const int32_t *weights);
int32_t MLfake_fingerprint_test_516_int16_2(const uint8_t *image, int32_t W, int32_t H,
                                            const int32_t *weights);

// In place; 0, or -1 (image untouched) for bad sizes or memory out.
int32_t MLimage_median_filter_2x2(uint8_t *image, int32_t W, int32_t H);
// Clip points from the percent; an image whose clip points meet (no range
// to stretch) is left unchanged, as is one with bad sizes.
void MLcontrast_stretching(uint8_t *image, int32_t W, int32_t H, int32_t percent);
// Images without pixels are left as they are.
void histogram_equalize(uint8_t *image, int32_t W, int32_t H);

// Writes "1.0.2.31" and a terminating zero (buffer of at least 9 bytes).
void get_ML_lib_version(char *buffer);
}
