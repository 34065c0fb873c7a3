// Image utility library of the host algorithm: grey-level filters and
// normalisation, resampling and geometry; thresholds and histograms;
// coverage and quality measures; wet-finger statistics; morphology, edges and
// connected components.
//
// Byte images are image blocks (g3_lib_image.h) addressed img[row][column];
// operations documented on a "pixel block" take the contiguous w x h bytes
// (row-major, stride w) directly. Scratch memory comes from KSAlloc/KSCAlloc
// and goes back through KSFree within the call. Results: 0 success, -1000 a
// buffer could not be allocated, -1002 a size the operation cannot work on.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "g3_lib_image.h"

#ifdef __cplusplus
extern "C" {
#endif

// Inclusive rectangle; empty when an end lies below its begin.
typedef struct img_roi {
    int32_t x_begin;
    int32_t x_end;
    int32_t y_begin;
    int32_t y_end;
} img_roi;

// ---------------------------------------------------------------- normalisation, resampling, smoothing

// dst = mean of src over the clipped (2r+1)^2 window (truncating); cost per
// pixel independent of r. dst and src distinct. 0 or -1000 (dst untouched).
int32_t G3SmoothImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h, int32_t r);
// dst = max(floor, clipped window mean of |mean - src|). 0 or -1000.
int32_t G3GetVarImage(uint8_t **dst, uint8_t **src, uint8_t **mean, int32_t w, int32_t h, int32_t r, int32_t floor);
// In place: each pixel stretched from [mean - dev, mean + dev] to [0, 255].
void G3NormalizeImage(uint8_t **img, uint8_t **mean, uint8_t **dev, int32_t w, int32_t h);
// Local contrast normalisation in place. 0, -1000 or -1002 (w or h < 1);
// the image is unchanged on failure.
int32_t moving_normalize(uint8_t **img, int32_t w, int32_t h, int32_t mean_radius, int32_t dev_radius,
                         int32_t dev_floor);
// Minimum to 0, maximum to 255 over the pixel blocks; a flat image is copied.
void G3MaxMinNorImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h);
void max_min_normalize(uint8_t **img, int32_t w, int32_t h);
// In place: each pixel = clipped window mean of max(0, level - p). 0 or -1000.
int32_t block_avg(int32_t w, int32_t h, uint8_t **img, int32_t level, int32_t r);
// Rescales every region's ridge depth to the deepest region's against the
// image's white level, in place. 0 or -1000 (image unchanged).
int32_t intensity_normalize(uint8_t **img, int32_t w, int32_t h, int32_t window);
// In place: clamp(p - local mean + 128) with radius window / 2. 0 or -1000.
int32_t background_subtraction(uint8_t **img, int32_t w, int32_t h, int32_t window);
// In place 3 x 3 median of the interior of a pixel block; the outer rows and
// columns keep their values. 0, or -1000 when the row ring cannot be
// allocated (the image is unchanged). Images under 3 x 3 are left alone.
int32_t medium_filter(uint8_t *block, int32_t w, int32_t h);
// dst = median of src over the clipped window (even counts: the truncated
// mean of the two middle values). 0 or -1000.
int32_t G3MedianImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h, int32_t r);
// k-th smallest (from 0) of n bytes; reorders them.
uint8_t QuickSelect(uint8_t *bytes, int32_t n, int32_t k);
int PixelCmp(const void *a, const void *b);
// New nw x nh image sampled bilinearly (1/1024 steps) from a w x h pixel
// block; null when it cannot be allocated. The source stays the caller's.
uint8_t **resample_image(const uint8_t *src, int32_t w, int32_t h, int32_t nw, int32_t nh);
// Signed 16-bit image stretched over its range into bytes. A flat range
// (largest, at least 0, equal to the smallest) writes 0.
void normalize(int16_t **src, int32_t w, int32_t h, uint8_t **dst);
void normalize_roi(int16_t **src, int32_t w, int32_t h, uint8_t **dst, const img_roi *roi);
// Central nw x nh part as a new image; img is freed in every case (also when
// the result is null). Prefer crop_image_owned below.
uint8_t **crop_image(uint8_t **img, int32_t w, int32_t h, int32_t nw, int32_t nh);
// The image without the given margins as a new image, img freed; img itself
// when a side would drop to 0 or below or allocation fails. Prefer
// clip_image_owned below.
uint8_t **clip_image(uint8_t **img, int32_t w, int32_t h, int32_t left, int32_t top, int32_t right, int32_t bottom);
// In place: packs the central nw x nh part row after row at the start of the
// buffer. 0, or -1002 (buffer untouched) unless 0 < nw <= w and 0 < nh <= h.
int32_t crop_central_image8_g3(uint8_t *buf, int32_t w, int32_t h, int32_t nw, int32_t nh);
// Mode 1 mirror left-right, 2 flip top-bottom, 3 rotate 180 degrees; other
// modes leave dst alone.
void FlipImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h, int32_t mode);

// ---------------------------------------------------------------- thresholds and histograms

int32_t get_threshold_value_Otsu(const uint8_t *bytes, int32_t n);
int32_t get_threshold_value_ROI_Otsu(uint8_t **img, int32_t unused_w, int32_t unused_h, const img_roi *roi);
// Otsu threshold; flag > 0 leaves values >= 240 out. bright / dark (may be
// null) receive the class means of the winning split (0 and 0 without one).
int32_t otsu_info_all(const uint8_t *bytes, int32_t n, uint8_t *bright, uint8_t *dark, int32_t flag);
// Remaps bytes so the dark class mean goes to base and the bright one to
// base + gap. 1 when remapped (or n <= 0 after the checks), 0 when left alone.
int32_t auto_gap(uint8_t *bytes, int32_t n, int32_t gap, int32_t base, int32_t flag);
int32_t auto_gap_by_otsu(uint8_t *bytes, int32_t w, int32_t h, int32_t gap, int32_t base);
// Smallest level whose cumulative count reaches pct % of w x h; bins when
// never reached, 0 when bins <= 0.
int32_t get_threshold_value_histo(int32_t w, int32_t h, const int32_t *hist, int32_t bins, int32_t pct);
// Add to the 256-entry histogram (never cleared).
void get_image_histo(const uint8_t *bytes, int32_t w, int32_t h, int32_t *hist);
void get_image_histo_roi(const uint8_t *block, int32_t stride, int32_t unused, int32_t *hist, const img_roi *roi);
// Bytes below th become low, the others high.
void binarize_image_th(uint8_t *bytes, int32_t w, int32_t h, int32_t th, uint8_t low, uint8_t high);
void binarize_image_th_roi(uint8_t *block, int32_t stride, int32_t unused, int32_t th, uint8_t low, uint8_t high,
                           const img_roi *roi);

// ---------------------------------------------------------------- coverage and quality

// Block-statistics coverage (0..128 = finger share x 128) on 6 x 6 blocks;
// mask (may be null) gets 255 on background pixels. mode 0 / 1 keeps only
// pixels at least / at most as bright as the textured blocks in the flat
// rule; flag 1 keeps flat regions darker than 3/4 of the image mean.
// 0, -1000 (coverage 0, mask cleared) or -1002 for images under 6 x 6
// (nothing written).
int32_t count_percentage_bsd_opt2(uint8_t **img, int32_t w, int32_t h, uint8_t **mask, int32_t mode, int32_t scale,
                                  int32_t flag, int32_t *coverage);
int32_t count_percentage_bsd_opt(uint8_t **img, int32_t w, int32_t h, uint8_t **mask, int32_t mode, int32_t scale,
                                 int32_t *coverage);
int32_t count_percentage_bsd(uint8_t **img, int32_t w, int32_t h, uint8_t **mask, int32_t *coverage);
// Gradient-coherence coverage on 12 x 12 blocks (mask required). 0, -1000,
// or -1002 for images under 14 x 14 (nothing written).
int32_t count_percentage(uint8_t **img, int32_t w, int32_t h, uint8_t **mask, int32_t *coverage);
// Variance of all w x h pixels.
int32_t variations(uint8_t **img, int32_t w, int32_t h);
// (w / 6) x (h / 6) block variances (capped at 255) from KSAlloc, freed by
// the caller with KSFree; null when it cannot be allocated or the image is
// under 6 x 6. global_var (may be null) receives the variance of the image.
uint8_t *count_stddev_map(const uint8_t *block, int32_t w, int32_t h, int32_t *global_var, int32_t *map_w,
                          int32_t *map_h);
void mark_square(uint8_t *buf, int32_t w, int32_t h, int32_t x, int32_t y, int32_t size, uint8_t value);
void draw_map_mask(uint8_t *mask, int32_t w, int32_t h, const uint8_t *map, int32_t map_w, int32_t map_h);
// Spread (variance) of the block variances of the radius-1 smoothed image
// times 4 (low 8 bits). 0, -1000, or -1002 under 6 x 6 (nothing written).
int32_t check_vdm_sbsd(const uint8_t *block, int32_t w, int32_t h, uint8_t *mask, int32_t *spread);
// mask = 255 where the local mean >= min_mean and the local deviation < dev_limit.
int32_t get_partial_mask(uint8_t **mask, uint8_t **src, int32_t w, int32_t h, int32_t r, int32_t min_mean,
                         int32_t dev_limit);
// Dark-flat share in percent after a max-min stretch, at least bias, at most 100.
int32_t count_dark_percentage_bias(uint8_t **mask, uint8_t **src, int32_t w, int32_t h, int32_t r, int32_t dark,
                                   int32_t dev_limit, int32_t bias, uint32_t *share);
// Dark-flat share in percent against the local median of the unstretched image.
int32_t count_dark_percentage(uint8_t **mask, uint8_t **src, int32_t w, int32_t h, int32_t r, int32_t dark,
                              int32_t dev_limit, uint8_t *share);

// ---------------------------------------------------------------- morphology, edges, components

// dst (w x h bytes) cleared, then every interior src pixel >= th sets its
// 3 x 3 neighbourhood to 255. src and dst distinct.
void dilated_3x3(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h, int32_t th);
// dst = 255 where no interior pixel of the 3 x 3 neighbourhood is below th,
// else 0. 0, or -1000 (dst untouched).
int32_t erode_3x3(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h, int32_t th);
// Interior |gx| + |gy| (Sobel 1-2-1, Scharr 3-10-3) into a 16-bit image; the
// border of dst is not written.
void sobel_edge_detection(uint8_t **src, int32_t w, int32_t h, int16_t **dst);
void scharr_edge_detection(uint8_t **src, int32_t w, int32_t h, int16_t **dst);
void scharr_edge_detection_1d(const uint8_t *src, int32_t w, int32_t h, int16_t **dst);
// Inside the rectangle: a - b stretched to 0..255 (0 when all differences are
// equal). 0, or -1000 (nothing written).
int32_t image_subtract(uint8_t **a, uint8_t **b, int32_t w, int32_t h, uint8_t **dst, const img_roi *roi);
// Labels every pixel with its component of equal values (8-neighbourhood when
// conn8 != 0, else 4), labels dense from 0; returns the count, or -1000 when
// the node pool cannot be allocated.
int32_t connected(const uint8_t *block, int32_t *labels, int32_t w, int32_t h, int32_t conn8, int32_t capacity);
// Components of fewer than min_size pixels whose value is not fill become
// fill. 0, or -1000 (block unchanged).
int32_t blob_img_filter(uint8_t *block, int32_t w, int32_t h, int32_t min_size, uint8_t fill);

// ---------------------------------------------------------------- wet-finger statistics

// Statistics of one 8 x 8 block.
typedef struct wet_block {
    int32_t dark_mean;     // mean grey of the darker class
    int32_t bright_mean;   // mean grey of the brighter class
    int32_t mean;          // block mean 0..255, 255 when the block is not usable
    int32_t range_overlap; // share of the image's grey range the block covers, 128 = all
} wet_block;

// LOG_2e16[k] = round(log10(k) x 65536), LOG_2e16[0] = 0, k = 0..128.
extern const int32_t LOG_2e16[129];

// Share (0..100) of dark blocks whose grey range departs from the image's,
// 255 when no decision is possible. 0 or -1000 (value 0).
int32_t wet_finger_detector(uint8_t **img, int32_t w, int32_t h, int32_t *value);
// Wet percentage from the entropy of the per-line dark counts. 0, -1000
// (percentage 0) or -1002 for images under 3 x 3 (percentage 0).
int32_t get_wet_percentage(uint8_t **img, int32_t w, int32_t h, uint32_t *percentage);
int32_t check_line(const uint8_t *bytes, int32_t n);
int32_t is_avail_block(const uint8_t *block, int32_t len);
int32_t fill_hist_table(const uint8_t *bytes, int32_t n, int32_t *hist);
void joint_histogram(const int32_t *hist, int32_t *acc);
int32_t find_hist_avg(const int32_t *hist, int32_t lo, int32_t hi);
void get_hist_mlr(const int32_t *hist, int32_t *bright, int32_t *dark);
void fill_block_data(uint8_t **img, int32_t w, int32_t h, int32_t column, int32_t row, wet_block *block, int32_t *acc);
void count_correlation(wet_block *block, int32_t bright, int32_t dark);
// Dark (<= 39) pixels per row (h entries, columns 1..w-2) or per column (w
// entries, rows 1..h-2); KSAlloc'd, null when it cannot be allocated.
int32_t *FindStrength(const uint8_t *block, int32_t w, int32_t h, int32_t by_rows);
// Histogram (max(w, h) bins, KSAlloc'd) of the counts of lines 1..n-2 and
// the number of distinct counts; null when it cannot be allocated.
int32_t *get_non_zero_hist(const int32_t *counts, int32_t *distinct, int32_t by_rows, int32_t w, int32_t h);
// Entropy of the line-count distribution in hundredths of a bit; -1000 when
// its scratch cannot be allocated.
int32_t get_entropy100(const int32_t *hist, int32_t distinct, int32_t by_rows, int32_t w, int32_t h);

#ifdef __cplusplus
}

#include <memory>

// Owning handle of a byte image block.
struct G3ImageFree {
    void operator()(uint8_t **img) const { G3FreeImage(img); }
};
using G3ByteImagePtr = std::unique_ptr<uint8_t *, G3ImageFree>;

// Central nw x nh part: on success img holds the new image (the old one is
// freed) and the result is 0; -1002 for a size outside 1..w / 1..h, -1000
// when the new image cannot be allocated. On failure img still holds the
// caller's image, unchanged.
int32_t crop_image_owned(G3ByteImagePtr &img, int32_t w, int32_t h, int32_t nw, int32_t nh);
// The image without the given margins (each >= 0): as above, -1002 when a
// margin is negative or a side would drop to 0 or below.
int32_t clip_image_owned(G3ByteImagePtr &img, int32_t w, int32_t h, int32_t left, int32_t top, int32_t right,
                         int32_t bottom);
#endif
