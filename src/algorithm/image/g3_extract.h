// Feature extraction kernels and keypoints.
//
// Kernels: conversions between byte images and the 0..8192 integer scale,
// Gaussian smoothing chosen by a smoothing index (a 2-D kernel on 2^14 or a
// separable 1-D kernel on 2^15), 2-D correlation with border modes, and the
// dilated Scharr derivative.
//
// Keypoints: Hessian-determinant maxima of the smoothed image, refined to
// sub-pixel positions, oriented by a histogram of weighted gradients and
// described by binary comparison codes or by a learned descriptor network.
//
// Results: 0 success, -1000 out of memory, -1002 an argument or image size
// the operation cannot serve, -1889 a setting outside the supported range.
#pragma once
#include "g3_lib.h"
#include "g3_lib_image.h"
#include "g3_lib_matrix.h"
#include "g3_sensor_config.h"
#include "ml_model.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ------------------------------------------------------------------ tables

// Kernel side of smoothing kernel k = index - 10 (0..10).
extern const uint8_t KSIZE[11];
// 1-D kernels of k = 0..10 back to back, each summing to 32768.
extern const int32_t GAUSSIAN_1D_TBL_2E14[85];
// 2-D kernels of k = 0..10 back to back, row-major, sums 16377..16395.
extern const int32_t GAUSSIAN_TBL[707];
// round(8 atan(i / 128)) in degrees, i = 0..128.
extern const uint16_t ATAN_X8[129];
// 11 x 11 Gaussian window of the orientation histogram, [dy + 5][dx + 5].
extern const int32_t GAUSS25_1D_2e14[121];
// round(65536 cos d) and round(65536 sin d), d = 0..359 degrees.
extern const int32_t COS_2E16[360];
extern const int32_t SIN_2E16[360];

// Smoothing indexes with a 2-D kernel; the 1-D path caps larger ones at 20.
#define G3_SMOOTH_INDEX_MIN 10
#define G3_SMOOTH_INDEX_MAX 20

// Border modes of the 2-D correlation.
#define G3_BORDER_REPLICATE 0  // repeat the edge element
#define G3_BORDER_REFLECT101 4 // mirror without repeating the edge
#define G3_BORDER_NONE 8       // interior only

// ------------------------------------------------------------------ kernels

// out[i] = (in[i] x 2105376 + 32768) >> 16: 0 -> 0, 255 -> 8192.
void normalize_to(int32_t *out, const uint8_t *in, int32_t count);
// New matrix of the image on the 0..8192 scale; null when memory runs out or
// the image is null.
int_matrix *convert_to(uint8_t **img, int32_t width, int32_t height);
// out[i] = low byte of (v x 2040 + 32768) >> 16 over all elements.
void reverse_to(const int_matrix *m, uint8_t *out);

// dst = src correlated with 2-D kernel index - 10, border mode 0; dst may be
// src. 0; -1889 for an index outside 10..20 (nothing touched); -1000 when a
// work matrix cannot be allocated (dst unchanged).
int32_t gaussian_2D_convolution(const int_matrix *src, int_matrix *dst, int32_t index);
// m smoothed in place by 1-D kernel min(index, 20) - 10 along rows and
// columns; the second matrix is not used. -1889 for an index below 10;
// otherwise the result of convolution_symmetric.
int32_t gaussian_1D_convolution(int_matrix *m, int_matrix *unused, int32_t index);
// Separable in-place filtering with an odd kernel of size k on 2^15, two
// transposing passes, border by the index table's mode. 0; -1002 for a null
// argument, an even or non-positive k, or a side shorter than k; -1000 when
// the work matrix or the index table cannot be allocated. m is unchanged on
// failure.
int32_t convolution_symmetric(int_matrix *m, const int32_t *kernel, int32_t k, int32_t mode);
// Size of the index table of kernel size k: 2k + (k with its lowest bit
// cleared) - 2 entries.
int32_t kernel_idx_size(int32_t k);
// Index table of a line of n samples: the positions -half .. -1 (mode 0 read
// 0, other modes mirror with the edge repeated), 0 .. k-2, n-k+1 .. n-1, and
// n .. n+half-1 (mode 0 read n-1, other modes mirror). Needs n >= k.
void build_kernel_idx_v2(int32_t n, int32_t k, int32_t mode, int32_t *table);
// One 1-D pass along every row of the H x W src, written transposed:
// dst[j][i] = (sum_t src[i][pos(j, t)] x kernel[t] + 16384) >> 15. 0; -1002
// when W < k or k is even or non-positive (nothing written).
int32_t convolution_symmetric_1D_separate_transpose(int32_t **src, int32_t W, int32_t H, int32_t **dst,
                                                    const int32_t *kernel, int32_t k, const int32_t *table);
// New (W + 2bx) x (H + 2by) matrix with src at (bx, by) and the border filled
// by mode 0 (edge repeated) or 4 (mirrored, edge not repeated); other modes
// leave a zero border. Null when memory runs out, for a negative border, an
// empty src, or, in mode 4, fewer than bx + 1 columns or by + 1 rows.
int_matrix *matrix_copy_make_border(const int_matrix *src, int32_t bx, int32_t by, int32_t mode);
// dst = src correlated with the kernel (no flip), S / 16384 rounded half away
// from zero; dst may be src. Mode 8 computes the interior only. 0; -1002 for a
// null argument, a dst of another size, or a border mode-4 src too small for
// the kernel; -1000 when the working copy cannot be allocated. dst is
// unchanged on failure.
int32_t matrix_convolution_2e14(const int_matrix *src, const int_matrix *kernel, int_matrix *dst,
                                int32_t mode);
// dst = separable dilated Scharr filter of src with spacing s (kernels of
// length 2s + 1), x and y order 0 or 1. 0; -1002 for s < 1, an order other
// than 0/1 or a src with s or fewer columns or rows; -1000 when a kernel or a
// working copy cannot be allocated.
int32_t compute_scharr_derivatives(const int_matrix *src, int_matrix *dst, int32_t x_order, int32_t y_order,
                                   int32_t s);
// Every element divided by 16384, rounded half away from zero.
void matrix_normaize_2e14(int_matrix *m);

// ------------------------------------------------------------------ keypoints

typedef struct g3_extract_work {
    int_matrix *grad_x;   // first derivative along x of the smoothed image
    int_matrix *grad_y;   // first derivative along y
    int_matrix *grad_xx;  // transient
    int_matrix *grad_xy;  // transient; becomes the response
    int_matrix *grad_yy;  // transient
    int_matrix *image;    // resampled image on the 0..8192 scale, smoothed
    int_matrix *response; // keypoint response (the former xy matrix)
    uint8_t **mask;       // width x height: 255 background, else the class bit; owned
    uint8_t **byte_image; // resampled byte image for the learned descriptor; borrowed
    int32_t width;
    int32_t height;
    int32_t *sub_x; // refined positions in 16.16, one per keypoint
    int32_t *sub_y;
} g3_extract_work;

// One window of the orientation histogram.
typedef struct g3_angle_bin {
    int32_t sum_x;
    int32_t sum_y;
    uint32_t strength;
} g3_angle_bin;

// Crop record of rotate_crop_img_region_u8.
typedef struct g3_crop_region {
    int32_t side;
    int32_t center_x; // 16.16
    int32_t center_y; // 16.16
    int32_t cos16;    // 1/65536
    int32_t sin16;    // 1/65536
    uint8_t **out;    // side x side bytes, made by the call
} g3_crop_region;

g3_extract_work *alloc_extract(const g3_option *opt);
void free_extract(g3_extract_work *work);

// The feature set of the work record's image, or null. status (may be null)
// receives 0; -1002 for a work record without image, mask or size, or a
// derivative that cannot be taken at this size or spacing; -1889 for a
// setting outside the supported range (checked before any work); -1000 when
// memory runs out. Frees the mask and the transient matrices of the work
// record on every path.
g3_features *feature_detection(g3_extract_work *work, const g3_option *opt, int32_t *status);
// Checks the settings feature_detection depends on: 0 or -1889.
int32_t feature_detection_check_option(const g3_option *opt);

int32_t compute_feature_angle(int32_t x, int32_t y, int16_t *angle, const g3_extract_work *work, int32_t step,
                              g3_angle_bin *hist, int32_t orientation_param, int32_t *scratch, int32_t bins,
                              int32_t window, int32_t shift);
// Direction of (x, y) in whole degrees 0..359.
int32_t g3_atan2(int32_t y, int32_t x);
void get_feature_data(g3_feature *entry, const g3_extract_info *info, int32_t x16, int32_t y16,
                      const g3_option *opt);
void get_feature_data_ML(g3_feature *entry, const g3_extract_info *info, int32_t x16, int32_t y16,
                         const g3_option *opt);
// 0, or -2 when the output image cannot be allocated (or the side is negative).
int32_t rotate_crop_img_region_u8(uint8_t **img, int32_t width, int32_t height, g3_crop_region *crop);

// The phases of feature_detection in order, for tests and benchmarks; each
// leaves the work record releasable by free_extract on failure.
// Allocates the five derivative matrices and takes the derivatives: 0, -1000, -1002.
int32_t g3_kp_derivatives(g3_extract_work *work, const g3_option *opt);
// Response in place of the xy derivative and class bits; frees xx and yy.
void g3_kp_response(g3_extract_work *work, const g3_option *opt);
// Candidate scan into a new feature set (and the sub-pixel arrays); frees the
// mask. 0 or -1000.
int32_t g3_kp_candidates(g3_extract_work *work, const g3_option *opt, g3_features **out);
// Sub-pixel refinement: kept entries packed, positions in sub_x/sub_y; frees
// the response.
void g3_kp_refine(g3_extract_work *work, const g3_option *opt, g3_features *set);
// Orientations, descriptors, extra orientations and compaction. 0 or -1000.
int32_t g3_kp_describe(g3_extract_work *work, const g3_option *opt, g3_features *set);

// Sub-pixel refinement of the maximum (x, y) of the response R: 1 and the
// position in 16.16, or 0 when the fit is flat, reaches beyond one pixel or
// lands limit pixels or closer to the right or bottom edge. Arithmetic in
// 64 bits.
int32_t g3_refine_keypoint(const int_matrix *R, int32_t x, int32_t y, int32_t limit, int32_t *x16,
                           int32_t *y16);

// ------------------------------------------------------------------ pipeline

// One block of the bad-block list, in resampled-image pixels, bounds inclusive.
typedef struct bad_block_box {
    int32_t block_class;
    int32_t x_min;
    int32_t x_max;
    int32_t y_min;
    int32_t y_max;
} bad_block_box;

// The feature set of one capture: the width x height byte image (contiguous
// rows) goes through the steps the option record selects. 0 and *out = the
// new set; otherwise *out is untouched and the result is -1002 (null out,
// option or image, a side below 1, or a capture too small for the 16-pixel
// grid after resampling), -1000 (memory), -1001 (no feature), or the code of
// the failing image operation or network. The image is changed in place only
// by the intensity normalisation (intensity_mode 1) and is never freed here,
// whatever free_input says.
int32_t g3_extract(uint8_t **image, int32_t width, int32_t height, g3_features **out, const g3_option *opt);

// New (width + 2 (code / 10)) x (height + 2 (code % 10)) image with the
// source in the centre and the border predicted by the generator the code
// selects; width and height updated. Null (sizes unchanged) when the work
// area or the image cannot be allocated or the generator refuses; status (may
// be null) receives 0, -1000 or the generator's -1002.
uint8_t **dl_predict_boundary_extend(uint8_t **image, int32_t *width, int32_t *height, int32_t border_code,
                                     int32_t *status);
// Grid columns x grid rows of 0/1: 1 where the partial mask of the image
// (radius 4, mean at least 128, deviation below 14) is set at the cell's
// centre pixel (8 + 4 column, 8 + 4 row). Null when memory runs out or the
// grid is empty.
uint8_t **GetPartialMap(uint8_t **image, int32_t width, int32_t height, int32_t grid_cols, int32_t grid_rows);
// Zeroed width x height image with every listed block's 16 x 16 square (cut at
// the image edge) holding the block's class; null when memory runs out.
uint8_t **set_mlqty_map(const mlqty_blocks *blocks, int32_t width, int32_t height);
// bad_block_method 1: *mask = set_mlqty_map; 2: *list (KSFree) = one box per
// listed block and *count their number; other methods: nothing. 0, or -1000
// when memory runs out (outputs unset).
int32_t count_bad_block(const mlqty_blocks *blocks, int32_t width, int32_t height, uint8_t ***mask,
                        bad_block_box **list, int32_t *count, const g3_option *opt);

// Stages of g3_extract in order, for the timing hook below.
typedef enum g3_extract_stage {
    G3_STAGE_BAD_BLOCKS = 0,
    G3_STAGE_QUALITY_GATE,
    G3_STAGE_INTENSITY,
    G3_STAGE_BORDER,
    G3_STAGE_RESAMPLE,
    G3_STAGE_PARTIAL_MAP,
    G3_STAGE_COVERAGE,
    G3_STAGE_CONTRAST,
    G3_STAGE_WORK_RECORD,
    G3_STAGE_SMOOTHING,
    G3_STAGE_DETECTION,
    G3_STAGE_HEADER,
    G3_STAGE_UNIQUENESS,
    G3_STAGE_BORDER_SUPPRESSION,
    G3_STAGE_BAD_BLOCK_REVOCATION,
    G3_STAGE_COUNT
} g3_extract_stage;
extern const char *const G3_EXTRACT_STAGE_NAMES[G3_STAGE_COUNT];
// g3_extract calling after(stage, ctx) when each stage has ended (benchmarks).
int32_t g3_extract_observed(uint8_t **image, int32_t width, int32_t height, g3_features **out,
                            const g3_option *opt, void (*after)(int32_t stage, void *ctx), void *ctx);

#ifdef __cplusplus
}

#include "img_util.h"

// The owning entry: the capture is handed over. With free_input set it is
// released right after resampling, otherwise when the call returns; in both
// cases the handle is empty afterwards. Results as g3_extract.
int32_t g3_extract(G3ByteImagePtr image, int32_t width, int32_t height, g3_features **out,
                   const g3_option *opt);
#endif
