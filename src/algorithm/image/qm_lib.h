// Quick matcher: a small keypoint extractor and matcher on 16-bit images,
// for the places where the full extraction pipeline is too heavy (swipe frame
// offsets, the try-first capture, coverage and ridge-flow quality).
//
// A capture is pre-filtered into a signed 16-bit image, keypoints are the
// local maxima of the Hessian determinant (at most 100, ordered by row), each
// with a 126-bit descriptor of box-sum comparisons; two keypoint sets are
// matched by Hamming distance and the best registration (offset and pairs)
// is returned with its score. Work images come from KSAlloc/KSCAlloc and are
// released inside each call; the records below are caller-owned.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QM_MAX_FEATURES 100
#define QM_MAX_PAIRS 99
#define QM_DESC_BYTES 16

typedef struct qm_option {
    int32_t response_threshold; // keypoint determinant response must exceed this
    int32_t contrast_gate;      // the image is processed only when its spread is above this
    int32_t write_back;         // nonzero: the filtered image goes back into the caller's bytes
    int32_t coverage_switch;    // nonzero: compute `percent`
    int32_t prefilter;          // 0 centre-weighted blur, 1 Gaussian with stretch, else none
    int32_t min_gap;            // second-best distance must exceed the best by this much
    int32_t max_pair_distance;  // a pair needs a distance below this
    int32_t early_score;        // a registration reaching this ends the search
    int32_t hog_switch;         // nonzero: compute `hog`
} qm_option;

typedef struct qm_feature {
    int16_t x;
    int16_t y;
    uint8_t cls;                 // 1 when the second x derivative is negative
    uint8_t desc[QM_DESC_BYTES]; // bits 0..125, LSB of byte 0 first
} qm_feature;

typedef struct qm_features {
    int32_t count; // entries in use, 0..100
    uint8_t percent;
    uint8_t contrast;
    uint8_t hog;
    qm_feature entries[QM_MAX_FEATURES];
} qm_features;

typedef struct qm_pair {
    uint8_t a;        // index in the first set
    uint8_t b;        // index in the second set
    uint8_t distance; // descriptor distance
} qm_pair;

typedef struct qm_match_detail {
    int16_t count;
    int16_t dx;
    int16_t dy;
    qm_pair pairs[QM_MAX_PAIRS];
} qm_match_detail;

// Signed 16-bit image in one zeroed allocation: header, row table, elements.
typedef struct matrix16 {
    uint16_t width;
    uint16_t height;
    int16_t **rows;
} matrix16;

struct int_matrix;

// New option with the defaults (50, 16, 0, 0, 0, 7, 22, 120, 0); null when
// memory runs out.
qm_option *qm_alloc_option(void);
void qm_free_option(qm_option *opt);

// The extractors return `count` (the *_perc forms `percent`), or -1 when a
// work image cannot be allocated or an argument is missing or out of range
// (null pixels, record or option; a side outside 1..65535); on -1 the record
// is unchanged. The window forms work on the central min(w, window width) x
// min(h, window height) part, read with the image's row stride.
int32_t qm_extract(uint8_t *pixels, int32_t w, int32_t h, qm_features *feat, const qm_option *opt);
int32_t qm_extract_partial(uint8_t *pixels, int32_t w, int32_t h, int32_t window_w, int32_t window_h,
                           qm_features *feat, const qm_option *opt);
int32_t qm_extract_perc(uint8_t *pixels, int32_t w, int32_t h, qm_features *feat, const qm_option *opt);
int32_t qm_extract_partial_perc(uint8_t *pixels, int32_t w, int32_t h, int32_t window_w, int32_t window_h,
                                qm_features *feat, const qm_option *opt);
// Keypoints, optional coverage and quality, descriptors of a pre-filtered
// image; reads `contrast` of the record for the coverage. Option may be null.
int32_t qm_extract_feature_point(const matrix16 *img, qm_features *feat, const qm_option *opt);
// Descriptors of all entries from the image and its derivatives (same
// sizes). 0, or -1 when a summed-area table cannot be allocated (descriptors
// then unwritten). An entry whose 9 x 9 box leaves the image gets a cleared
// descriptor.
int32_t qm_extract_desc(const matrix16 *img, const matrix16 *ix, const matrix16 *iy, qm_features *feat);
// For each of three groups of n values (3n values), each pair i < m: the next
// bit is 1 when value i > value m. Bits go to desc from *bit upward (LSB
// first); *bit advances; bits past 127 are dropped.
void qm_binary_comparison(const int32_t *values, uint8_t *desc, int32_t *bit, int32_t n);
// Inclusive prefix sums (summed-area table); null when memory runs out. Sums
// are kept modulo 2^32 so differences of them give exact box sums.
struct int_matrix *create_progressive_accumulate_matrix(const matrix16 *img);
// Ridge-flow quality of w x h derivatives; 0 when there is no 5 x 5 cell, -1
// when the cell table cannot be allocated.
int32_t qty_by_hog(const matrix16 *ix, const matrix16 *iy, int32_t w, int32_t h);
// Pre-filters of the central out->width x out->height part of a w x h byte
// image into out; return the contrast byte. Option may be null.
int32_t qm_quick_blur(uint8_t *pixels, int32_t w, int32_t h, matrix16 *out, const qm_option *opt);
int32_t qm_gaussian_normalize_image(uint8_t *pixels, int32_t w, int32_t h, matrix16 *out,
                                    const qm_option *opt);
// Spread between the grey levels that cut w x h / c pixels off each end
// (c below 1 counts as 1).
int32_t hist_diff(const uint8_t *pixels, int32_t w, int32_t h, int32_t c, int32_t *high, int32_t *low);
// Best registration score of the two sets (0 when none), its offset and
// pairs in detail. B is shifted during the search and restored. Counts
// outside 0..100 are taken as their nearest bound. Option may be null.
int32_t qm_match(const qm_features *a, qm_features *b, qm_match_detail *detail, const qm_option *opt);
void qm_shift_feature(qm_features *set, int32_t dx, int32_t dy);
int32_t qm_feat_is_near(const qm_features *set, const qm_feature *p);
void qm_copy_match_detail(qm_match_detail *dst, const qm_match_detail *src);
int32_t qm_find_matched_feat(int32_t index, const qm_match_detail *detail);
int32_t qm_find_matched_featv(int32_t index, const qm_match_detail *detail);
// Header and `count` entries; returns the bytes copied.
int32_t qm_copy_features(qm_features *dst, const qm_features *src);
// A whole zeroed record holding the copy; null when memory runs out. KSFree it.
qm_features *qm_clone_features(const qm_features *src);

// Null when memory runs out or a side is outside 0..65535.
matrix16 *matrix16_create(int32_t w, int32_t h);
void matrix16_free(matrix16 *m);
// Sobel derivatives /8 rounded half away from zero, edges repeated; results
// outside the int16 range are saturated. Outputs must match src in size.
void matrix16_sobel(const matrix16 *src, matrix16 *x_out, matrix16 *y_out);
// New byte image block holding a copy; null when memory runs out.
uint8_t **clone_raw_image(const uint8_t *pixels, int32_t w, int32_t h);

#ifdef __cplusplus
}
#endif
