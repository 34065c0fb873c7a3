// VDM routines of the detection library: vertical-line removal, the grey
// conversion, the edge length of a two-level foreground, the block-network
// and prediction-network coverages, the zero area of a mask and the area
// score. The algorithm's VDM coverage check calls the first five.
//
// C linkage and no other detection header, so that the algorithm's units
// (which include the image utility library) can include it.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// New buffer of w bytes (KSCAlloc; the caller releases it with KSFree):
// byte x the truncated mean of column x. Null for null p, w or h below 1, or
// when memory is out.
uint8_t *count_mean_clumn(const uint8_t *p, int32_t w, int32_t h);
// Per-column offsets removed in place: every pixel becomes the low byte of
// (p - its column mean) - the smallest such difference, so a spread of
// differences beyond 255 wraps (kept: the VDM check is tuned on it). The
// image is left unchanged for w or h below 1 or when memory is out.
void IPremove_vertical_line_byte(uint8_t *p, int32_t w, int32_t h);
// New buffer (KSAlloc) of the 16 x 16 block at (x, y) as 256 int32, row by
// row. Null when the block does not lie inside the image or memory is out.
int32_t *sample_block(const uint8_t *p, int32_t w, int32_t h, int32_t x, int32_t y);
// Percentage of covered 16 x 16 blocks (rows 1, 1 + stepY, ... below h - 16,
// columns 2, 2 + stepX, ... below w - 16) judged by the block network with
// VGG_WEIGHT_ET613_VDM, over the grid divisor
// ((h - 16) / stepY + 1) x ((w - 16) / stepX + 1), which for some sizes
// exceeds the blocks tried (kept: the VDM check is tuned on it). 0 when a
// step is below 1, no block fits or the divisor is not positive; -1 (no
// result) for a null image or when a block or the network fails.
int32_t IP613_check_vdm_coverage(const uint8_t *p, int32_t w, int32_t h, int32_t stepX, int32_t stepY);
// Coverage 0..100 of a 120 x 25 VDM image by the VDM prediction network
// (input (p x 255) >> 6). 0 with *coverage written; -1000 for a null
// argument or another size; -1001 when memory is out or the network gives
// no result. *coverage is written only on 0.
int32_t IPml_vdm_RI528(const uint8_t *p, int32_t w, int32_t h, const int32_t *weights, int32_t *coverage);
// Every byte times 4 modulo 256 in place (VDM pixels are 6-bit; 64 wraps to
// 0, kept as the VDM check expects).
void IDvdm_to_gray(uint8_t *p, int32_t w, int32_t h);
// Pixels (x <= w - 2, y <= h - 2) of value 255 whose right or lower
// neighbour is 0; 0 when w or h is below 2.
int32_t IDcheck_edge_length(const uint8_t *p, int32_t w, int32_t h);
// Zero bytes among the w x h bytes of m; 0 for w or h below 1.
int32_t IDmask_area(const uint8_t *m, int32_t w, int32_t h);
// count x 256 / ((w x h - border) / 16), or -1 when that divisor is below 1.
int32_t IDnormalize_vdm_converage_score(int32_t count, int32_t w, int32_t h, int32_t border);

#ifdef __cplusplus
}
#endif
