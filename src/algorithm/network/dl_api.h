// Front ends of the networks: block grids and samplers, the block-quality
// and finger detectors, the border generators and the image-to-image
// generators.
//
// Results: the detectors return their score (>= 0), ML_ERR_ARGUMENT (-1002)
// for a grid or table they cannot run (nothing written) and ML_ERR_MEMORY
// (-1000) when scratch cannot be had (record untouched). Grids need
// 1 <= NX*NY <= 255 (every block fits the record), blocks inside the image
// and at least two blocks along an axis where they overlap; the sampling
// detectors also take an image no larger than one block (copied whole).
#pragma once
#include "ml_model.h"

#include <cstdint>

extern "C" {

typedef struct ml_block_grid {
    const uint8_t *image;
    int32_t W, H;   // image width and height
    int32_t NX, NY; // blocks across and down
    int32_t S;      // block side, 16 or 32
} ml_block_grid;

// 1 when the grid can be sampled: see above; one_block admits an image no
// larger than one block.
int32_t ml_grid_valid(const ml_block_grid *grid, int32_t one_block);

// Copies the NX*NY S x S blocks (int32 grey) and their offsets; or, when the
// image is no larger than one block, the whole image as one block. Returns
// the number of blocks, or ML_ERR_ARGUMENT for a grid it cannot sample.
int32_t ml_vgg_sample_blocks(const ml_block_grid *grid, int32_t *blocks, uint16_t *offsets);
// 32 x 32 blocks whose centre lies strictly inside the circle of the given
// radius around the image centre; returns how many were taken.
int32_t ml_vgg_sample_blocks_circle(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                    int32_t radius, int32_t *blocks, uint16_t *offsets);
// Offsets of the grid's blocks only (no one-block case). 0 or ML_ERR_ARGUMENT.
int32_t ml_blocks_info(const ml_block_grid *grid, uint16_t *offsets);
int32_t count_block_sum(const int32_t *values, int32_t n);

int32_t MLfinger_detect_three_type_16(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                      const int32_t *weights, mlqty_blocks *record);
int32_t MLfinger_detect_three_type_616_16(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                          const int32_t *weights, mlqty_blocks *record);
int32_t MLfinger_detect_three_type(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                   const int32_t *weights, mlqty_blocks *record);
int32_t MLfinger_detect_three_type_circle(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                          int32_t radius, const int32_t *weights, mlqty_blocks *record);
int32_t MLfinger_detect_four_type(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                  const int32_t *weights, mlqty_blocks *record);

// Border generators: the source W x H goes to the zero-filled extended image
// (W + 2K) x (H + 2R) at row R, column K and every border pixel is predicted.
// 0 with *W, *H updated; ML_ERR_ARGUMENT with nothing written for an R/K
// outside the generator's table, a source smaller than the lines read, null
// pointers or a wrong table; ML_ERR_MEMORY when a work area larger than the
// caller's (wide images) cannot be had. The caller's work area is used when
// the image fits its documented size (245,760 bytes, 491,520 for 11to5).
enum { ML_EDGE_WORK_BYTES = 245760, ML_EDGE_11TO5_WORK_BYTES = 491520 };
int32_t MLgenerate_edge(const uint8_t *src, uint8_t *ext, int32_t *W, int32_t *H, int32_t R, int32_t K,
                        const int32_t *weights, void *work);
int32_t MLgenerate_edge_7to3(const uint8_t *src, uint8_t *ext, int32_t *W, int32_t *H, int32_t R, int32_t K,
                             const int32_t *weights, void *work);
int32_t MLgenerate_edge_11to5(const uint8_t *src, uint8_t *ext, int32_t *W, int32_t *H, int32_t R, int32_t K,
                              const int32_t *weights, void *work);

// Image to image: destination = the network's output, 255 where it reaches
// 256. 0, ML_ERR_ARGUMENT or ML_ERR_MEMORY (destination untouched).
int32_t MLgenerate_WettoNormal(const uint8_t *src, uint8_t *dst, int32_t W, int32_t H,
                               const int32_t *weights);
int32_t MLgenerate_SuperResolution(const uint8_t *src, uint8_t *dst, int32_t W, int32_t H,
                                   const int32_t *weights);
int32_t IMLgenerate_WettoNormal(const uint8_t *src, uint8_t *dst, int32_t W, int32_t H,
                                const int32_t *weights);
int32_t IMLgenerate_SuperResolution(const uint8_t *src, uint8_t *dst, int32_t W, int32_t H,
                                    const int32_t *weights);
}
