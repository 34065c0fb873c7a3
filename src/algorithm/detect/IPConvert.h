// Image conversions of the fingerprint image detection library: percentile
// stretch and the 16-bit working scale (0..65535), background subtraction,
// reconstruction towards a built-in fingerprint histogram, the exact
// area-averaging resampler and the generator-network entry points (wet to
// normal, heavy to light, super-resolution).
//
// Byte images are w x h bytes, row-major. Buffers these routines return come
// from KSAlloc/KSCAlloc and are released by the caller with KSFree.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Target cumulative histogram of the reconstruction: 256 entries rising from 5
// to 1024, two humps near levels 30 and 225 and nothing at levels 121..129.
extern const int32_t (&default_hist_cdf)[256];
// 7-tap Gaussian in 1/1024: weights at distance 3, 2, 1 and 0 (centre).
extern const int32_t gaussian_filter_r3[4];
// Weights of the 7-rows-to-3 boundary network used before super-resolution:
// the algorithm's own table of that network under the library's name.
extern const int32_t (&IDVGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3)[3101];

// ---------------------------------------------------------------- scales

// dst[i] = src[i].
void IPcast_to(int32_t *dst, const uint8_t *src, int32_t n);
// In place: v < low -> 0, v > high -> 65535, else (v - low) * (65535 / (high -
// low)). Nothing when high - low < 1 or n < 1.
void IPnormalize_to(int32_t *values, int32_t n, int32_t high, int32_t low);
// New zeroed int32 buffer of n values holding the cast and normalised bytes;
// null when n < 1 or memory is out.
int32_t *IPconvert_to(const uint8_t *src, int32_t n, int32_t high, int32_t low);
// dst[i] = (src[i] * 255 + 32768) >> 16 in unsigned 32-bit arithmetic.
void IPreverse_to(uint8_t *dst, const int32_t *src, int32_t n);

// Levels below which / above which more than percent % of the n bytes lie
// (percent 0: the true minimum and maximum). Outputs may be null; they keep
// high 255 and low 0 when there is nothing to count or memory is out.
void IPcount_max_min8(const uint8_t *src, int32_t n, int32_t *high, int32_t *low, int32_t percent);
// Percentile stretch of w x h bytes into dst (may equal src). A flat image
// (high <= low) is copied unchanged; on a memory failure dst is not written.
void IPmax_min_normalize8(uint8_t *dst, const uint8_t *src, int32_t w, int32_t h, int32_t percent);

// ---------------------------------------------------------------- background and reconstruction

// New w x h int32 buffer: source minus its box-smoothed background (passes x
// IDSmoothImage with the radius), on the 0..65535 scale. Null for w or h <= 0
// or when memory is out.
int32_t *IPbackground_subtract(const uint8_t *src, int32_t h, int32_t w, int32_t radius, int32_t passes);
// In place: min-max stretch, background subtraction with radius 2, back to
// bytes. Bytes unchanged when memory is out.
void phase_1_process_c(uint8_t *img, int32_t h, int32_t w, int32_t passes);
// Largest minus smallest of n bytes; -255 when n < 1.
int32_t check_line_byte(const uint8_t *p, int32_t n);
// Non-zero when the first 8 bytes (all of them when fewer) vary by more than 10.
int32_t is_avail_block_byte(const uint8_t *p, int32_t n);
// Adds n bytes to the 256-bin histogram; their mean (capped at 255) when
// is_avail_block_byte holds, else -1.
int32_t fill_hist_table_byte(const uint8_t *p, int32_t n, int32_t *hist);
// Histogram matching of a histogram of n pixels against a target cumulative
// table on the given scale: map[j] = the first level k (never moving back)
// with target[k] >= cumulative(j) * scale / n. Levels with no such k keep
// their map entry. Nothing when n < 1.
void hist_match_int(const int32_t *hist, int32_t scale, int32_t n, const int32_t *target, int32_t *map);
// In-place symmetric separable filter of a rows x cols byte image with kernel
// k[0..r] in 1/1024 (k[r] the centre), reflecting at the edges without
// repeating the edge pixel. Images with fewer than r + 1 rows or columns, or
// a failed work allocation, leave the image unchanged.
void separable_filter_int(uint8_t *img, int32_t rows, int32_t cols, const int32_t *kernel, int32_t r);
// New w x h byte image: stretch, background subtraction, matching to
// default_hist_cdf and a 7 x 7 Gaussian blur. Null for w or h <= 0 or when
// memory is out.
uint8_t *IPreconstruct_image_int(const uint8_t *src, int32_t w, int32_t h, int32_t passes);

// ---------------------------------------------------------------- resampling

// New W x H byte image, each pixel the exact area average of the w x h source
// over its footprint, rounded to nearest. Null for a size <= 0, W or H of
// 65536 or more, or when memory is out.
uint8_t *IPresample(const uint8_t *src, int32_t w, int32_t h, int32_t W, int32_t H);

// ---------------------------------------------------------------- generator entry points

// 0, -1001 for a null pointer or a failed allocation, -1000 when the network
// refuses the size or table; the destination is written only on success.
int32_t IDgenerate_WettoNormal(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h,
                               const int32_t *weights);
int32_t IDgenerate_HeavytoLight(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h,
                                const int32_t *weights);
// Super-resolution of a w x h source into W x H = 1.4 times the source with
// three rows added above and below: W = (7168 w / 5 + 512) >> 10, H likewise
// from h + 6; any other size gives -1003. -1001 for a null pointer, a source
// side below 7 or above 4096 (what the boundary network reads), or a failed
// allocation; -1000 when a network refuses its input.
int32_t IDgenerate_SuperResolution(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h, int32_t W,
                                   int32_t H, const int32_t *weights);
