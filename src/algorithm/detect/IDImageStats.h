// ID image library, measuring routines: block and window statistics, the
// corner tests, ridge tests along rows and columns, groups of dark pixels,
// the dominant-orientation window, repair of bad pixels along the ridge
// orientation, the BSD foreground share and the integer square roots.
//
// C linkage. Sizes below what a routine reads are refused before any read:
// the corner routines need 17 x 17 (0 counted), the BSD share 6 x 6 (0).
#pragma once
#include <stdint.h>

#include "IDImage.h"

extern "C" {

// Eight neighbour weights per direction d = 0..7 (orientation codes around
// 15 d), neighbours in the order (x-1,y-1), (x,y-1), (x+1,y-1), (x-1,y),
// (x+1,y), (x-1,y+1), (x,y+1), (x+1,y+1).
extern const uint8_t IDBO_WGT[64];
// 2^16 x 2^(k/2), k = 0..4 (92686 where the exact value rounds to 92682).
extern const int32_t MUL_TBL_2E16[5];

// ---------------------------------------------------------------- statistics

// Variance of n bytes around their truncated mean; -1 for n = 0, 0 for n < 0.
int32_t IDcount_stddev(const uint8_t *p, int32_t n);
// Sum of n bytes (0 for n <= 0).
int32_t IDcont_block_intensity(const uint8_t *p, int32_t n);
// The n x n block at (x, y) of src (row stride `stride`) into dst, rows back
// to back. Nothing when src or dst is null.
void IDput_data_into_array(const uint8_t *src, int32_t stride, int32_t x, int32_t y, uint8_t *dst, int32_t n);
// Mean pixel sum of the 16 x 16 blocks whose blockMask byte is not 255; 0
// when every block is masked.
int32_t IDcount_avg_delta(IDImage *img, int32_t w, int32_t h, IDImage *blockMask);
// Adds the 8 x 8 block's sum to sums[0] (and 64 to counts[0]) when a < 60,
// to sums[1] and counts[1] when a > 120.
void IDsum_block(const uint8_t *p, int32_t stride, int32_t ignored, int32_t a, int32_t sums[2],
                 int32_t counts[2]);
// Largest sum of k circularly consecutive counts of the 120-bin histogram;
// *best (when given and some sum is positive) gets one past the window's last
// index for the first start that reaches it. 0 for k <= 0.
int32_t IDcount_dir(const int32_t hist[120], int32_t k, int32_t *best);
int32_t idcount_dir(const int32_t hist[120], int32_t k);

// ---------------------------------------------------------------- corners

// Pixels of the n x n block below 64 or from 192 up.
int32_t IDCountCorner(const uint8_t *p, int32_t stride, int32_t n);
// Mean of the n x n block (0 for n <= 0).
int32_t IDCountCornerIntensity(const uint8_t *p, int32_t stride, int32_t n);
// Corner blocks (16 x 16 at (0,0), (w-17,0), (w-17,h-17), (0,h-17)) whose
// IDCountCorner count exceeds a / whose mean is below a.
int32_t IDCheckImageCorner(IDImage *img, int32_t w, int32_t h, int32_t a);
int32_t IDCheckImageCornerByIntensity(IDImage *img, int32_t w, int32_t h, int32_t a);

// ---------------------------------------------------------------- ridges and groups

// Contrast max - min of n samples `step` bytes apart when the first minimum
// and first maximum lie 2 to 5 samples apart, else 0.
int32_t IDFindMinMaxInWindow(const uint8_t *p, int32_t n, uint8_t *min, uint8_t *max, int32_t step);
// 1 when at least n / 2 rows (columns) of the band of n around row (col)
// carry more than four 8-pixel windows of contrast above threshold.
int32_t IDCheckRowRidge(const uint8_t *img, int32_t w, int32_t h, int32_t row, int32_t n, int32_t threshold);
int32_t IDCheckColumnRidge(const uint8_t *img, int32_t w, int32_t h, int32_t col, int32_t n,
                           int32_t threshold);
// Labels the 4-connected group of pixels at most threshold from (x, y) in map
// (255 unvisited, 254 bright), depth first, counting into *size and
// spreading no further once *size exceeds w * h / 4. 1 when a group was
// started, 0 bright, -1 visited or over the cap, ID_ERR_COPY when its stack
// cannot be allocated (the group then stays partly labelled).
int32_t IDVisitMap(IDImage *img, int32_t w, int32_t h, IDImage *map, int32_t x, int32_t y, int32_t threshold,
                   int32_t label, int32_t *size);
// 1 + the number of dark groups (< 128) of more than six pixels, at most
// 254; *largest the largest group, *halfSmall 1 when twice the groups below
// 120 pixels reach the result. ID_ERR_COPY when memory is out.
int32_t IDFindBlackGroupCount(IDImage *img, int32_t w, int32_t h, int32_t *halfSmall, int32_t *largest);

// ---------------------------------------------------------------- bad points

// Orientation code from the gradients of the fully good 3 x 3 neighbourhoods
// within window / 2 of (x, y); 255 when there is none.
int32_t IDComputeBadPointOrientImage(const uint8_t *img, const uint8_t *mask, int32_t x, int32_t y, int32_t w,
                                     int32_t h, int32_t window);
// Weighted mean of the usable neighbours of (x, y) for direction d (imgRow
// and maskRow point at row y); neighbours in the last row or column are
// never used. -1 when no weight applies.
int32_t IDFixByDir(uint8_t *imgRow, const uint8_t *maskRow, int32_t w, int32_t h, int32_t x, int32_t y,
                   int32_t d);
// Repairs the pixels whose mask bit 0 is set, in row order, for at most
// maxPasses passes: 0 when none is left, else the number left in the last
// pass; -1 for null pointers or maxPasses < 0.
int32_t IPbadpointfix(uint8_t *img, int32_t w, int32_t h, uint8_t *mask, int32_t maxPasses);

// ---------------------------------------------------------------- BSD share

// Foreground share 0..128 from the variance of 6 x 6 blocks; out (when
// given) gets 0 on foreground and 255 elsewhere. 0 below 6 x 6.
int32_t IDcount_percentage_bsd_opt2(IDImage *img, int32_t w, int32_t h, IDImage *out, int32_t mode,
                                    int32_t gain, int32_t relaxed);
int32_t IDcount_percentage_bsd_opt(IDImage *img, int32_t w, int32_t h, IDImage *out, int32_t mode,
                                   int32_t gain);

// ---------------------------------------------------------------- roots

// Nearest integer square root, for 0 <= x < 2^20 and 0 <= x < 2^24 by
// table, one scaling and a few corrections; a larger x gets the same
// nearest root bit by bit, a negative one 0.
int32_t IDsqrt_2e10(int32_t x);
int32_t IDsqrt_2e12(int32_t x);
// Square root rounded down; isqrt_v2 gives 0 for a negative argument.
uint32_t isqrt(uint32_t a);
int64_t isqrt_v2(int64_t a);
}
