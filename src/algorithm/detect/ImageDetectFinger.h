// Finger-image tests and block quality of the detection library: the
// likeness score, the ridge tests, the dark-area percentage, the block
// network test, the block-quality score and the BSD edge ratio, with their
// supporting intensity sums, Otsu threshold, bright clip, 3 x 3 median and
// darkening dilation. Images are flat row-major bytes.
//
// C linkage; no other detection header, so any unit may include it.
// Sizes a routine cannot serve are refused before any read (see each one).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result block of the block classifiers (780 bytes).
typedef struct IDBlockDetectRecord {
    uint8_t percent;      // finger (or non-background) blocks, 0..100
    uint8_t count;        // blocks N, at most 255
    uint8_t flags[256];   // per block in block order: class or finger flag; 0 beyond N
    int16_t offsets[256]; // y * w + x of each block's top-left pixel, truncated to 16 bits
    uint8_t zero[10];
} IDBlockDetectRecord;

// Request of vgg_sample_blocks.
typedef struct IDBlockSampling {
    const uint8_t *image;
    int32_t w, h;
    int32_t nx, ny; // blocks across and down
    int32_t size;   // square block side in pixels
} IDBlockSampling;

// ---------------------------------------------------------------- supporting routines

// Sum of rows x cols pixels (row stride `stride`); 0 at once when floor != 0
// and a pixel below floor is met.
uint32_t IPcount_intensity(const uint8_t *p, int32_t stride, int32_t rows, int32_t cols, int32_t floor);
// That sum / (rows x cols), 0 for an empty block.
uint32_t IPcount_average_intensity(const uint8_t *p, int32_t stride, int32_t rows, int32_t cols,
                                   int32_t floor);
// Otsu threshold of the w x h pixels (from 240 up left out when
// excludeBright != 0); the class means go to upper and lower when given. 0, 0,
// 0 when no level splits the pixels.
uint8_t IPotsu_info_all(const uint8_t *p, int32_t w, int32_t h, uint8_t *upper, uint8_t *lower,
                        int32_t excludeBright);
uint8_t IPotsu_info(const uint8_t *p, int32_t w, int32_t h, uint8_t *upper, uint8_t *lower);
uint8_t IPotsu_info_w(const uint8_t *p, int32_t w, int32_t h, uint8_t *upper, uint8_t *lower);
// (upper - lower) of IPotsu_info_w, as a byte.
int32_t IPotsu_gap_w(const uint8_t *p, int32_t w, int32_t h);
// Every pixel of 255 - c or more becomes 255.
void IPvrb2(uint8_t *p, int32_t w, int32_t h, int32_t c);
// The brightest (w x h) / d pixels (whole grey levels) become 255.
void IPvrb_foot3(uint8_t *p, int32_t w, int32_t h, int32_t d);
// 3 x 3 median in place over a three-row buffer; border rows and columns
// keep their values; unchanged when the buffer cannot be allocated. 0.
long IPimage_medium_filter(uint8_t *p, int32_t w, int32_t h);
// Every pixel v below the low byte of `below` becomes v - amount (low byte),
// or 0 when that is negative.
void fill_gray_part(uint8_t *p, int32_t w, int32_t h, int32_t below, int32_t amount);
// Darkening dilation: pixels below threshold darken their lower and right
// neighbours above it by amount (modulo 256). Unchanged when its counter map
// cannot be allocated.
void dilate_image(uint8_t *p, int32_t w, int32_t h, int32_t threshold, int32_t amount);

// ---------------------------------------------------------------- entry points

// Likeness score 0..256: the share of coherent 16 x 16 blocks after local
// normalisation, with dark corner and edge block counts (either may be
// null). mode 1, 2, 3 write the normalised image, the block orientations or
// the coherences over p. -1001 for a null image or w or h below 16, -1002
// when memory is out.
int32_t IPis_fp_image_lite_core(uint8_t *p, int32_t w, int32_t h, int32_t *corners, int32_t *edges,
                                int32_t mode);
// Dark-area percentage 0..100 after median, Otsu and dilation; *gap (when
// given) the Otsu class gap. -1 for a null image or w or h below 1, -2 when
// the Otsu threshold is 0, -3 when memory is out.
int32_t navi_count_percentage(const uint8_t *p, int32_t w, int32_t h, int32_t *gap);
// *out = the dark-area percentage, or 0 when it failed or the gap is below 9.
void IPnavi_is_fp_image_percentage(const uint8_t *p, int32_t w, int32_t h, int32_t *out);
// Number 0..12 of row and column ridge tests passed (band n).
int32_t IPis_fp_image_raw(const uint8_t *p, int32_t w, int32_t h, int32_t n);
// IPis_fp_image_raw with band 5; *pct (when given) the dark-area percentage.
int32_t IPis_fp_image_raw_info(const uint8_t *p, int32_t w, int32_t h, int32_t *pct);
// Copies nx x ny blocks as int32 into out (and their offsets when given):
// the number of blocks, 1 for an image no larger than one block, 0 for a
// grid that cannot be sampled (a block larger than an axis, overlapping
// blocks with nx or ny of 1, nx x ny outside 1..255).
int32_t vgg_sample_blocks(const IDBlockSampling *s, int32_t *out, int16_t *offsets);
// 1 when more than half of nx x ny blocks of 32 x 32 are finger (after
// filling holes), else 0; the record goes to rec when given. 0 with rec
// untouched for a grid that cannot be sampled, null pointers, lost memory
// or a network failure.
int32_t vgg_finger_detect(const uint8_t *p, int32_t w, int32_t h, int32_t nx, int32_t ny, int32_t bias,
                          const int32_t *weights, int32_t useResidual, IDBlockDetectRecord *rec);
int32_t IPvgg_finger_detect(const void *unused, const uint8_t *p, int32_t w, int32_t h,
                            IDBlockDetectRecord *rec);
// Block quality (three-type block network): 0 with *pct and *quality
// written, or -1001 (nothing written) for null pointers, a size the routine
// cannot serve (616: below 108 x 21), lost memory or a network failure.
int32_t IDapi_get_img_qty616(const uint8_t *p, int32_t w, int32_t h, int32_t *pct, int32_t *quality);
int32_t IDapi_get_img_qty617(const uint8_t *p, int32_t w, int32_t h, int32_t *pct, int32_t *quality);
int32_t IDapi_get_img_qty(const uint8_t *p, int32_t w, int32_t h, int32_t *quality);
// BSD edge length x 100 / BSD share; out (w x h, when given) the BSD
// foreground. -1001 for a null image, -1002 when memory is out.
int32_t _IPcount_percentage_bsd2(const uint8_t *p, int32_t w, int32_t h, uint8_t *out);
int32_t IPcount_percentageBSD2(const uint8_t *p, int32_t w, int32_t h);

#ifdef __cplusplus
}
// The three-type block network's table under this library's name: the
// network layer's VGG_WEIGHT_BLOCK_QTY_RI528_ZA616 (one data source). The
// 16 x 16 block network's tables keep their own names (VGG_WEIGHT,
// VGG_WEIGHT_ET613_VDM in g3_table.h).
extern const int32_t (&IDVGG_WEIGHT_BLOCK_QTY_RI528_ZA616)[2388];
#endif
