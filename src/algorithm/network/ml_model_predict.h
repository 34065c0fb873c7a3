// Match-prediction and learned-descriptor networks on the fixed-point engine.
//
// Match prediction: a channel stack of c planes of w x h int32 (value (k, y, x)
// at k*w*h + y*w + x) in, the network's output 1 minus output 0 (1/256 units,
// modulo 2^32) out. A network runs only on its nominal grid; a size or channel
// count it does not have, a null stack, a registered table of another length
// or scratch that cannot be had all give 0 (no adjustment). A table the
// registry does not know is trusted to hold the layout's entries.
//
// Descriptor: 128 bytes of 0/1 written into the work area (or result base) at
// the offsets below. 0, or -1 (nothing written) for null pointers, a size the
// network does not have or a registered table of another length.
#pragma once
#include <cstdint>

extern "C" {

// Table lengths of the match-prediction layouts (the standard two-block shape
// is 36c + 1130 + 32F for c input planes and F flattened values).
enum {
    ML_LEN_PREDICT_RI528_5CH = 7454,
    ML_LEN_PREDICT_RI528_3CH = 7382,
    ML_LEN_PREDICT_ET523_55X10 = 7894,
    ML_LEN_PREDICT_ET525_SCORE = 10454,
    ML_LEN_PREDICT_17X17 = 5334,
    ML_LEN_PREDICT_RI528_56X8 = 8406,
    ML_LEN_PREDICT_51P = 38102,
    ML_LEN_PREDICT_ET713_LEARNING = 38066,
    ML_LEN_PREDICT_ET713_46P = 32214,
    ML_LEN_PREDICT_ET713_36P = 21974,
    ML_LEN_PREDICT_ET713_35P = 17622,
    ML_LEN_PREDICT_ET713_31P_QTY = 13818,
    ML_LEN_PREDICT_G6_31P = 13782,
    ML_LEN_PREDICT_G6_31P_DIST128 = 14618,
    ML_LEN_PREDICT_RI528_50X9P = 16682,
    ML_LEN_PREDICT_ET713 = 19494,
    ML_LEN_PREDICT_RI528_27X6 = 15956,
    ML_LEN_PREDICT_RI528_50X9 = 13258,
    ML_LEN_PREDICT_ET522_14P = 26578,
    ML_LEN_PREDICT_ET516_EMBEDDED = 798,
    ML_LEN_PREDICT_ET702 = 115813,
    ML_LEN_DESCRIPTOR = 33564,
    ML_LEN_DESCRIPTOR_3CH = 33600,
};
// Lengths that depend on the channel count c.
int32_t ml_len_predict_ZA616(int32_t c);       // 36c + 6762
int32_t ml_len_predict_ET617(int32_t c);       // 36c + 6250
int32_t ml_len_predict_ET523_48x11(int32_t c); // 36c + 7274

// Layout name the registry carries for the RI528 tables (5 and 3 planes) and
// the descriptor table.
#define ML_LAYOUT_PREDICT_RI528_5CH "match prediction RI528 50x10, 5 planes"
#define ML_LAYOUT_PREDICT_RI528_3CH "match prediction RI528 50x10, 3 planes"
#define ML_LAYOUT_DESCRIPTOR_18 "descriptor 18x18, 2 planes, 128 bits"

// ---- Match prediction ----------------------------------------------------------

int32_t ml_inference_predict_RI528_50x10_5ch(const int32_t *stack, int32_t w, int32_t h,
                                             const int32_t *table);
int32_t ml_inference_predict_RI528_50x10(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_inference_predict_ZA616(const int32_t *stack, int32_t w, int32_t h, int32_t c,
                                   const int32_t *table);
int32_t ml_inference_predict_ZA616_neon_s16(const int16_t *stack, int32_t w, int32_t h, int32_t c,
                                            const int32_t *table);
int32_t ml_inference_predict_ET617(const int32_t *stack, int32_t w, int32_t h, int32_t c,
                                   const int32_t *table);
int32_t ml_inference_predict_ET523_55x10(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_inference_predict_ET523_48x11(const int32_t *stack, int32_t w, int32_t h, int32_t c,
                                         const int32_t *table);
int32_t ml_vgg_predict_ET525_score(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET525_17x17(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_inference_predict_ET521_19x19(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET522_18p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_RI528_56x8(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_inference_predict_RI528_450(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_RI528_450(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_RI528_50p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET713_51p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET713_learning(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET713_46p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET713_36p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET713_35p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET713_31p_QTY(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_G6_31p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_G6_31p_dist128(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_RI528_50x9p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET713(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_RI528(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_RI528_50x9(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET522_14p(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
int32_t ml_vgg_predict_ET516_Embedded(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);
// The single output itself.
int32_t ml_vgg_predict_ET702(const int32_t *stack, int32_t w, int32_t h, const int32_t *table);

// ---- Descriptor networks ---------------------------------------------------------

// Work-area sizes and where the 128 result bytes go.
enum {
    ML_DESCRIPTOR_WORK_BYTES = 21728,
    ML_DESCRIPTOR16_WORK_BYTES = 22720,
    ML_DESCRIPTOR_RESULT_AT = 21600,
    ML_DESCRIPTOR16_RESULT_AT = 22592,
};

// Two padded 20x20 int32 planes at the start of `input` (which may be the work
// area itself); w = h = 18; work area of ML_DESCRIPTOR_WORK_BYTES, result
// bytes at ML_DESCRIPTOR_RESULT_AT.
int32_t ml_vgg_descriptor_typical_2input_5layers(int32_t *input, int32_t w, int32_t h, const int32_t *table,
                                                 void *work);
// Two padded 18x18 int16 planes at the start of `input` (the work area
// itself); w = h = 16; result bytes at ML_DESCRIPTOR16_RESULT_AT.
int32_t ml_vgg_descriptor_typical_2channel(int16_t *input, int32_t w, int32_t h, const int32_t *table,
                                           void *work);
// Three padded 18x18 int32 planes at the start of `area` (at least
// ML_DESCRIPTOR16_WORK_BYTES); result bytes at ML_DESCRIPTOR16_RESULT_AT of
// result_base.
int32_t ml_vgg_descriptor_typical_3channel(int32_t *area, int32_t w, int32_t h, const int32_t *table,
                                           void *result_base);
}
