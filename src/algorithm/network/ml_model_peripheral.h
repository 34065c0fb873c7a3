// Whole-window and vector networks of the host algorithm: image type, palm
// touch, water, VDM, latent predictors, fake-finger tests, image
// compatibility and the one-dimensional-kernel net.
//
// Every network takes its weight table by pointer and runs only at the input
// sizes its layers are laid out for. Networks return 0 (outputs written),
// ML_ERR_ARGUMENT for sizes, pointers or a registered table of another
// length, ML_ERR_MEMORY when scratch cannot be had (outputs untouched).
#pragma once
#include "ml_model.h"

#include <cstdint>

extern "C" {

// Table lengths of the layouts.
enum {
    ML_LEN_SIX_CLASSES_616 = 67294,
    ML_LEN_PALM_616 = 26010, // also the padded general palm net
    ML_LEN_PALM_1C = 17818,
    ML_LEN_PALM_2C = 17854,
    ML_LEN_PALM_ET617 = 37274,
    ML_LEN_WATER = 17702,
    ML_LEN_WATER_617 = 34214,
    ML_LEN_VDM_57X46 = 2617,
    ML_LEN_VDM_116 = 1497,
    ML_LEN_VDM_RI528 = 1777,
    ML_LEN_FC4 = 34049,
    ML_LEN_FC6_LATENT = 42497,
    ML_LEN_FC3_LATENT = 833,
    ML_LEN_CNN_LATENT = 13050,
    ML_LEN_ET516 = 117742,
    ML_LEN_ET516_2 = 6722,
};

// ---- Padded work area of the 108x20 residual nets -----------------------------
// One zeroed block: the window in a padded 110x22 plane, then two tensor
// areas of 77,440 bytes used by the layers in turn.
enum {
    ML_TYPICAL_AREA_BYTES = 164560,
    ML_TYPICAL_PLANE_WORDS = 110 * 22,
    ML_TYPICAL_TENSOR_WORDS = 19360,
};
// New work area holding the 108x20 window; null when window is null or memory
// is out. Release with ml_rn_mdl_typical_uninit.
int32_t *ml_rn_mdl_typical_init(const int32_t *window);
void ml_rn_mdl_typical_uninit(int32_t *area);
// c planes of w x h into the zeroed padded (w+2) x (h+2) layout.
void ml_rn_create_multiple_padding(const int32_t *src, int32_t *dst, int32_t c, int32_t w, int32_t h);

// Padded nets on a work area: six logits, or two outputs.
int32_t ml_rn_inference_typical_six_classes_616(int32_t *area, const int32_t *weights, int32_t *logits6);
int32_t ml_rn_inference_typical_palm_616(int32_t *area, const int32_t *weights, int32_t *out2);
int32_t ml_rn_inference_typical_palm_general(int32_t *area, const int32_t *weights, int32_t *out2);
// Plain nets on compact int32 planes: 108x20x1, 108x20x2, 132x32x1.
int32_t ml_rn_inference_typical_palm_general1C(const int32_t *input, const int32_t *weights, int32_t *out2);
int32_t ml_rn_inference_typical_palm_general2C(const int32_t *input, const int32_t *weights, int32_t *out2);
int32_t ml_rn_inference_typical_palm_ET617(const int32_t *input, const int32_t *weights, int32_t *out2);
// Water nets on two planes (108x20 or 132x32): percentages and the class
// (-1, 0 or 1) in *cls.
int32_t ml_inference_water_detect(const int32_t *input, const int32_t *weights, int32_t *percent2,
                                  int32_t *cls);
int32_t ml_inference_water_detect_617(const int32_t *input, const int32_t *weights, int32_t *percent2,
                                      int32_t *cls);
// VDM nets: one output value (57x46, 116x20, 120x25 planes).
int32_t ml_predict_VDM(const int32_t *input, const int32_t *weights, int32_t *out);
int32_t ml_vgg_predict_528_VDM_crop_116(const int32_t *input, const int32_t *weights, int32_t *out);
int32_t ml_inference_predict_VDM_RI528(const int32_t *input, const int32_t *weights, int32_t *out);

// Class rules on a 108x20 (132x32 for ET617) int32 window. Image type: -1 or
// 0..5; palm 616: 1 when out0 >= out1, else 0; the percentage nets write
// percent0 and percent1 and give 1 when percent1 < threshold, else 0. -1 for
// another window size, a refused table or memory out.
int32_t ml_image_type_six_classes_616(const int32_t *window, int32_t w, int32_t h, const int32_t *weights);
int32_t ml_palm_touch_616(const int32_t *window, int32_t w, int32_t h, const int32_t *weights);
int32_t ml_palm_touch_general(const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                              int32_t *percent2, int32_t threshold);
int32_t ml_palm_touch_general1C(const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                                int32_t *percent2, int32_t threshold);
int32_t ml_palm_touch_general2C(const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                                int32_t *percent2, int32_t threshold);
int32_t ml_palm_touch_ET617(const int32_t *window, int32_t w, int32_t h, const int32_t *weights,
                            int32_t *percent2, int32_t threshold);

// ---- Latent, fake-finger, compatibility --------------------------------------

// Fully connected nets; the feature inputs are already in units of 1/256.
int32_t ml_fc4(const int32_t *in6, const int32_t *weights, int32_t *out);
int32_t ml_fc6_latent_12(const int32_t *in8, const int32_t *weights, int32_t *out);
// 1 when the output is > 0, else 0 (or an error).
int32_t ml_fc3_latent_12(const int32_t *in8, const int32_t *weights);
// 800 values (20 windows of 40); *out = out1 - out0.
int32_t ml_cnn_latent_2x400(const int32_t *in800, const int32_t *weights, int32_t *out);
// Two W x H planes; output clamped to 0..768. W, H >= 4.
int32_t ml_vgg6_linear(const int32_t *input, int32_t w, int32_t h, const int32_t *weights, int32_t *out);
// Three W x H planes; *out = out1 - out0. W, H >= 4.
int32_t ml_vgg6(const int32_t *input, int32_t w, int32_t h, const int32_t *weights, int32_t *out);
// 64x56 plane: out1 - out0.
int32_t ml_inference_predict_ET516_int16(const int32_t *input, const int32_t *weights, int32_t *out);
int32_t ml_inference_predict_ET516_int8(const int32_t *input, const int32_t *weights, int32_t *out);
// 56x56 plane: out0 - out1.
int32_t ml_inference_predict_ET516_int16_2(const int32_t *input, const int32_t *weights, int32_t *out);
// Per-channel scales of the int8 net's four convolutions (4, 8, 12, 16).
extern const float ml_et516_int8_scales[40];
// Two W x H planes (W, H >= 2): 128 bytes of 0/1 at the start of record.
int32_t ml_one_dimention(const int32_t *input, int32_t w, int32_t h, const int32_t *weights, uint8_t *record);
// Table length of ml_one_dimention, ml_vgg6_linear and ml_vgg6 at a size.
int64_t ml_one_dimention_length(int32_t w, int32_t h);
int64_t ml_vgg6_linear_length(int32_t w, int32_t h);
int64_t ml_vgg6_length(int32_t w, int32_t h);

// round(255 / (1 + e^(-i/256))), i = 0 .. 1599.
extern const int32_t sigmoid_2e8[1600];
// The pair net's output as a byte through sigmoid_2e8.
int32_t ml_sigmoid_byte(int32_t o);
}
