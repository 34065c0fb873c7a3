// Networks of the host algorithm built on the fixed-point engine: block
// quality and finger detection, border extension and image to image.
//
// Every network takes its weight table by pointer. A table the registry
// knows (g3_table.h) must have the length of the network's layout, else the
// network refuses it (ML_ERR_ARGUMENT) instead of reading past it; a table
// of the caller's own (not registered) is trusted to have that length.
// Scratch comes from KSAlloc/KSCAlloc and is released before returning; when
// it cannot be had the network returns ML_ERR_MEMORY and writes no result.
#pragma once
#include <cstdint>

extern "C" {

enum {
    ML_ERR_MEMORY = -1000,   // scratch could not be allocated
    ML_ERR_ARGUMENT = -1002, // bad sizes, counts, null pointers or a table of the wrong length
};

// Table lengths of the layouts.
enum {
    ML_LEN_QTY_16 = 4563,
    ML_LEN_QTY_ZA616 = 2388,
    ML_LEN_QTY_RI528_8CH = 2132,
    ML_LEN_QTY_32 = 5165,
    ML_LEN_SMALL_VGG3 = 297,
    ML_LEN_SMALL_VGG2 = 292,
    ML_LEN_RN_FINGER = 13530,
    ML_LEN_EDGE = 5089,
    ML_LEN_EDGE_7TO3 = 3101,
    ML_LEN_EDGE_11TO5 = 5641,
    ML_LEN_EDGE_11TO5_V1 = 3101,
    ML_LEN_EDGE_2 = 23938,
    ML_LEN_IMAGE_5X5 = 1113,
};

// Per-block quality record. `block_class` is the record's class field
// (`class` is a reserved word in C++).
typedef struct mlqty_blocks {
    uint8_t percent;          // share in percent of the blocks that count (per writer)
    uint8_t count;            // blocks classified, modulo 256
    uint8_t block_class[256]; // class of each block in grid order
    uint16_t offset[256];     // y * W + x of each block's top-left pixel
    uint8_t tail[4];          // always zero
} mlqty_blocks;

// ---- Percent softmax ----------------------------------------------------------

extern const int32_t exp_rem_1024[256]; // round(1024 e^(i/256))
extern const int64_t exp_i64[16];       // round(65536 e^k)
// percent[k] = 100 e_k / sum e, e_k = e^((o_k - max o + 4095)/256) * 2^26
// rounded from the two tables, 0 below the table's range. n >= 1.
void ml_percent_softmax(const int32_t *logits, int32_t n, int32_t *percent);

// ---- Block quality networks -----------------------------------------------------

// 16x16 block (int32 grey, w = h = 16): class 0..2.
int32_t ml_vgg_inference_qty_16(const int32_t *block, int32_t w, int32_t h, const int32_t *weights);
// Padded 18x18 plane holding a 16x16 block; scratch of at least
// ML_QTY16_SCRATCH_BYTES zeroed bytes; four percentages out. 0 or an error.
enum { ML_QTY16_SCRATCH_BYTES = 20736, ML_QTY32_SCRATCH_BYTES = 36992 };
int32_t ml_vgg_inference_qty_RI528_ZA616_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                                            const int32_t *weights, int32_t *percent);
int32_t MLqty_predict_ZA616_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                               const int32_t *weights, int32_t *percent);
int32_t MLqty_predict_RI528_ZA616_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                                     const int32_t *weights, int32_t *percent);
// The 8-channel form (no table in the system).
int32_t ml_vgg_inference_qty_RI528_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                                      const int32_t *weights, int32_t *percent);
int32_t MLqty_predict_RI528_16(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                               const int32_t *weights, int32_t *percent);
// Padded 34x34 plane holding a 32x32 block: class 0..3.
int32_t ml_vgg_inference_qty_32(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                                const int32_t *weights);
int32_t MLqty_predict_ET713_32(const int32_t *padded, int32_t w, int32_t h, int32_t *scratch,
                               const int32_t *weights);

// Small shrinking VGG on a 16x16 plane: two or three outputs.
int32_t ml_vgg_inference_qty(const int32_t *block, const int32_t *weights, int32_t *out3);
int32_t mlvgg_inference(const int32_t *block, const int32_t *weights, int32_t *out2);
// Class 0..2 of the three-output form.
int32_t ml_vgg_is_finger_block_three_type(const int32_t *block, const int32_t *weights);
// 1 finger (out1 < out0 + bias), 0 not.
int32_t MLvgg_is_finger_block(const int32_t *block, int32_t bias, const int32_t *weights);
// Residual net on a 32x32 block, outputs out2[2].
int32_t ml_rn_is_finger_block(const int32_t *block, const int32_t *weights, int32_t *out2);
// Rewrites the 1,024 values v as 2v - 255, runs the residual net: 1 finger
// (out0 < out1 + bias), 0 not.
int32_t ML_rn_is_finger_block(int32_t *block, int32_t bias, const int32_t *weights);

// ---- Border networks -----------------------------------------------------------
// plane: line plane of row length A (values at the positions the generators
// use); scratch: zeroed by the network itself, at least the words below.
int64_t ml_edge_scratch_words(int32_t lines, int32_t A);
int32_t ml_vgg_generate_edge(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights,
                             int32_t *scratch);
int32_t ml_vgg_generate_edge_7to3(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights,
                                  int32_t *scratch);
int32_t ml_vgg_generate_edge_11to5(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights,
                                   int32_t *scratch);
int32_t ml_vgg_generate_edge_11to5_v1(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights,
                                      int32_t *scratch);
// Fixed row length 124, five lines; allocates its own scratch.
int32_t ml_vgg_generate_edge_2(int32_t *plane, int32_t A, int32_t lines, const int32_t *weights);

// ---- Image to image ------------------------------------------------------------

// Three 5x5 layers 1->4->8->1 over a w x h int32 plane.
int32_t ml_predict_SuperResolution(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                   const int32_t *weights);
int32_t ml_generate_WettoNormal(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                const int32_t *weights);
}
