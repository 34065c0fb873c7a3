// Fixed-point network engine: stateless layer functions over int32 channel
// stacks.
//
// Layouts
// - Channel stack: c planes of w columns by h rows, value (k, y, x) at
//   k*w*h + y*w + x. The first size argument is always the width.
// - Padded stack: planes of (w+2) x (h+2) with a one-value zero border,
//   interior (y, x) at (y+1)*(w+2) + (x+1). Padded layers read the border as
//   zero and write interiors only; the owner of an output buffer zeroes it once.
// - Activations are in 1/256, weights and biases in 1/65536.
// - Weight table block of a convolution with n_in inputs, n_out outputs and
//   k x k kernels: n_out*n_in kernels (kernel (o, i) at (o*n_in + i)*k*k, taps
//   row by row), then n_out biases. Every layer returns the entries it used,
//   n_out*(n_in*k*k + 1); a fully connected block is n_out rows of n_in weights
//   and n_out biases.
//
// Arithmetic is modulo 2^32 (products, sums, bias << 8, rounding addition),
// right shifts are arithmetic. Activation of a finished accumulator a:
//   ReLU rounding   0 when a <= 0, else (a + 32768) >> 16
//   linear rounding (a + 32768) >> 16
//   scaled ReLU     max(a, 0)
//
// Layers that need scratch take it zeroed from KSCAlloc and release it before
// returning. When scratch cannot be had they write nothing and return -1.
// A size argument of zero or below (width, height, channel counts, stride)
// makes a layer do nothing; it still returns the length of its table block.
#pragma once
#include <cstdint>

extern "C" {

// ---- Padding ----------------------------------------------------------------

// New zeroed (w+2)*(h+2) buffer with the plane in its interior; release with
// KSFree. Null when w or h is below 1 or memory is out.
int32_t *dl_create_padding(const int32_t *plane, int32_t w, int32_t h);
// Copies c planes of w x h into the interiors of c zeroed (w+2p) x (h+2p)
// destination planes, at row and column offset p.
void dl_create_multiple_padding(const int32_t *src, int32_t *dst, int32_t c, int32_t w, int32_t h, int32_t p);
void dl_create_multiple_padding_s16(const int16_t *src, int16_t *dst, int32_t c, int32_t w, int32_t h,
                                    int32_t p);
// In place: packs the w x h interiors of c padded (w+2p) x (h+2p) planes into c
// compact planes at the start of the buffer.
void dl_shrink_multiple_padding(int32_t *buffer, int32_t c, int32_t w, int32_t h, int32_t p);
// New zeroed (w+left+right)*(h+top+bottom) buffer with the plane at row top,
// column left; release with KSFree. Null on bad sizes or when memory is out.
int32_t *dl_create_padding_flexible(const int32_t *plane, int32_t w, int32_t h, int32_t top, int32_t bottom,
                                    int32_t left, int32_t right);
// 9 int32 per output pixel (row-major, h rows of w): the padded-plane indices
// of its 3x3 window in tap order, W = w + 2.
void dl_create_offset_typical(int32_t *offsets, int32_t w, int32_t h);

// ---- Convolution: compact input, padding made inside ------------------------

// 3x3, padding 1, any stride, ReLU rounding; output ceil(w/s) x ceil(h/s).
int32_t dl_rn_forward_propagations(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                   const int32_t *table, int32_t n_in, int32_t n_out, int32_t stride);
// One output channel of the above; kernels points at kernel (o, 0). Returns 0,
// or -1 (nothing written) when scratch cannot be had.
int32_t dl_rn_forward_propagation(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t count,
                                  const int32_t *kernels, int32_t n_in, int32_t bias, int32_t stride);
// Adds one channel's 3x3 sums over a padded W x H plane to the accumulators,
// windows at rows 0, s, .. < H-2 and columns 0, s, .. < W-2.
void dl_rn_convolution(const int32_t *padded, int32_t W, int32_t H, int32_t *acc, const int32_t *kernel,
                       int32_t stride);

// Stride 1; one padded buffer per layer call.
int32_t dl_rn_forward_propagations_stride1(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *table, int32_t n_in, int32_t n_out);
// One output channel, using the caller's zeroed (w+2)*(h+2) buffer.
void dl_rn_forward_propagation_stride1(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                       const int32_t *kernels, int32_t n_in, int32_t bias, int32_t *padded);

// int16 input, int32 output, stride 1.
int32_t dl_rn_forward_propagations_stride1_s16(const int16_t *input, int32_t w, int32_t h, int32_t *output,
                                               const int32_t *table, int32_t n_in, int32_t n_out);
void dl_rn_forward_propagation_stride1_s16(const int16_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *kernels, int32_t n_in, int32_t bias,
                                           int16_t *padded);
// Stride-1 3x3 sums of a padded int16 W x H plane added to the accumulators.
void dl_rn_convolution_stride1_s16(const int16_t *padded, int32_t W, int32_t H, int32_t *acc,
                                   const int32_t *kernel);

// Padding p (0: the plane itself); windows at 0, s, .. < (w+2p)-2. Output
// planes follow each other at (ceil(w/s)+2p-2) * (ceil(h/s)+2p-2) values, the
// windows written row-major from the start of each plane.
int32_t dl_rn_forward_propagations_flexible_padding(const int32_t *input, int32_t w, int32_t h,
                                                    int32_t *output, const int32_t *table, int32_t n_in,
                                                    int32_t n_out, int32_t stride, int32_t p);
int32_t dl_rn_forward_propagation_flexible_padding(const int32_t *input, int32_t w, int32_t h,
                                                   int32_t *output, const int32_t *kernels, int32_t n_in,
                                                   int32_t bias, int32_t stride, int32_t p);

// 3-tap kernels: vertical (flag 1) on the padded column x+1, rows y..y+2;
// horizontal on the padded row y+1, columns x..x+2. Padding 1.
int32_t dl_rn_forward_propagations_one_dimension(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                                 const int32_t *table, int32_t n_in, int32_t n_out,
                                                 int32_t stride, int32_t vertical);
int32_t dl_rn_forward_propagation_one_dimension(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                                const int32_t *kernels, int32_t n_in, int32_t bias,
                                                int32_t stride, int32_t vertical);
void dl_rn_convolution_vertical(const int32_t *padded, int32_t W, int32_t H, int32_t *acc,
                                const int32_t *kernel, int32_t stride);
void dl_rn_convolution_horizontal(const int32_t *padded, int32_t W, int32_t H, int32_t *acc,
                                  const int32_t *kernel, int32_t stride);

// 5x5, padding 2.
int32_t dl_rn_forward_propagations_kernal_5(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                            const int32_t *table, int32_t n_in, int32_t n_out,
                                            int32_t stride);
int32_t dl_rn_forward_propagation_kernal_5(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *kernels, int32_t n_in, int32_t bias,
                                           int32_t stride);
void dl_rn_convolution_kernal_5(const int32_t *padded, int32_t W, int32_t H, int32_t *acc,
                                const int32_t *kernel, int32_t stride);

// Stride 1: padding 1 on every side. Stride 2: one zero row below and one zero
// column right, windows at even positions; output (Y, X) is the window at
// (2Y, 2X), positions without a window keep the bias. Other strides: bias only.
int32_t dl_rn_forward_propagations_kstride(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *table, int32_t n_in, int32_t n_out, int32_t stride);
int32_t dl_rn_forward_propagation_kstride(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                          const int32_t *kernels, int32_t n_in, int32_t bias, int32_t stride);

// 3x3 with dilation 2, padding 2, linear rounding.
int32_t dl_rn_forward_propagations_dialtion_linear(const int32_t *input, int32_t w, int32_t h,
                                                   int32_t *output, const int32_t *table, int32_t n_in,
                                                   int32_t n_out, int32_t stride);
int32_t dl_rn_forward_propagation_dialtion_linear(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                                  const int32_t *kernels, int32_t n_in, int32_t bias,
                                                  int32_t stride);
void dl_rn_convolution_dilation(const int32_t *padded, int32_t W, int32_t H, int32_t *acc,
                                const int32_t *kernel, int32_t stride);

// Scaled 3x3: the accumulator starts at the unshifted bias; each window's
// 32-bit tap sum times scales[o] in single precision, truncated toward zero
// (saturated to the int32 range, NaN as 0), is added; then scaled ReLU.
int32_t dl_rn_forward_propagations_uint8(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                         const int32_t *table, int32_t n_in, int32_t n_out, int32_t stride,
                                         const float *scales);
int32_t dl_rn_forward_propagation_uint8(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                        const int32_t *kernels, int32_t n_in, int32_t bias, int32_t stride,
                                        float scale);
void dl_rn_convolution_uint8(const int32_t *padded, int32_t W, int32_t H, int32_t *acc, const int32_t *kernel,
                             int32_t stride, float scale);

// ---- Convolution on padded stacks (no scratch) ------------------------------

int32_t dl_rn_layer_convolution_typical_32x32(const int32_t *input, int32_t *output, const int32_t *table,
                                              int32_t n_in, int32_t n_out);
int32_t dl_rn_layer_convolution_typical_18x18(const int32_t *input, int32_t *output, const int32_t *table,
                                              int32_t n_in, int32_t n_out);
int32_t dl_rn_layer_convolution_typical_9x9(const int32_t *input, int32_t *output, const int32_t *table,
                                            int32_t n_in, int32_t n_out);
int32_t dl_rn_layer_convolution_typical_16x16(const int32_t *input, int32_t *output, const int32_t *table,
                                              int32_t n_in, int32_t n_out);
int32_t dl_rn_layer_convolution_typical_8x8(const int32_t *input, int32_t *output, const int32_t *table,
                                            int32_t n_in, int32_t n_out);
// int16 padded input, int32 padded output.
int32_t dl_rn_layer_convolution_typical_16x16_s16(const int16_t *input, int32_t *output, const int32_t *table,
                                                  int32_t n_in, int32_t n_out);
// w x h interiors, stride 1 or 2: output (Y, X) in padded (ow+2) x (oh+2)
// planes from the window whose top-left is padded (Y*s, X*s).
int32_t dl_rn_layer_convolution_typical_mxn(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                            const int32_t *table, int32_t n_in, int32_t n_out,
                                            int32_t stride);
// Stride 1 through the window index table of dl_create_offset_typical.
int32_t dl_rn_forward_propagations_typical(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                           const int32_t *table, int32_t n_in, int32_t n_out,
                                           const int32_t *offsets);
// One output channel: output is its padded plane.
void dl_rn_forward_propagation_typical(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                       const int32_t *kernels, int32_t n_in, int32_t bias,
                                       const int32_t *offsets);
// Adds one padded input plane's 3x3 sums to the w*h accumulators (row-major).
void dl_rn_convolution_typical(const int32_t *padded, int32_t w, int32_t h, int32_t *acc,
                               const int32_t *kernel, const int32_t *offsets);
int32_t dl_rn_layer_convolution_typical(const int32_t *input, int32_t w, int32_t h, int32_t *output,
                                        const int32_t *table, int32_t n_in, int32_t n_out,
                                        const int32_t *offsets);

// W x H input planes; centres at rows 1..H-2, columns 1..W-2, taps at the 9
// offsets from the centre. Output compact (W-2) x (H-2) planes.
int32_t dl_rn_layer_convolution_same_padding(const int32_t *input, int32_t *output, const int32_t *table,
                                             int32_t n_in, int32_t n_out, int32_t W, int32_t H,
                                             const int32_t *offsets);
// As above; with frame non-zero the results go to the interiors of W x H
// output planes, their borders untouched.
int32_t dl_rn_layer_convolution_valid_padding(const int32_t *input, int32_t *output, const int32_t *table,
                                              int32_t n_in, int32_t n_out, int32_t W, int32_t H,
                                              const int32_t *offsets, int32_t frame);

// Square n x n planes, no padding: (n-2) x (n-2) outputs.
int32_t dl_forward_propagations(const int32_t *input, int32_t n, int32_t *output, const int32_t *table,
                                int32_t n_in, int32_t n_out);
void dl_forward_propagation(const int32_t *input, int32_t n, int32_t *output, const int32_t *kernels,
                            int32_t n_in, int32_t bias);
void dl_convolution(const int32_t *plane, int32_t n, int32_t *acc, const int32_t *kernel);

// ---- Pooling (2x2 max; the input is used as scratch) ------------------------

// mode < 1 floor, otherwise ceil.
void _dl_max_pools_flexible(int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c, int32_t mode);
void _dl_max_pool_flexible(int32_t *plane, int32_t w, int32_t h, int32_t *output, int32_t mode);
void _dl_max_pools(int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c);
void dl_max_pools(int32_t *input, int32_t n, int32_t *output, int32_t c);
void dl_max_pool(int32_t *plane, int32_t n, int32_t *output);
// Padded stacks: ceil pooling, and floor or ceil pooling.
void dl_max_pool_typical(int32_t *input, int32_t w, int32_t h, int32_t c, int32_t *output);
void _dl_max_pools_flexible_typical(int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c,
                                    int32_t mode);

// ---- Fully connected --------------------------------------------------------

// out[o] = (bias[o] + sum low32((in[j]*w[o][j] (64-bit) + 128) >> 8)) >> 8.
int32_t dl_rn_full_connect(const int32_t *input, int32_t n_in, int32_t *output, const int32_t *table,
                           int32_t n_out);
// Same with 32-bit products.
int32_t dl_rn_full_connect_32bit(const int32_t *input, int32_t n_in, int32_t *output, const int32_t *table,
                                 int32_t n_out);
// out[o] = bias[o] + sum in[j]*w[o][j], no rounding or shift.
int32_t dl_rn_full_connect_int8(const int32_t *input, int32_t n_in, int32_t *output, const int32_t *table,
                                int32_t n_out);
// One byte per output: 1 when (bias[o] << 8) + sum of the 64-bit products is
// >= 0, else 0 (sum modulo 2^64).
int32_t dl_rn_full_connect_binarize(const int32_t *input, int32_t n_in, uint8_t *output, const int32_t *table,
                                    int32_t n_out);
// Input-major weights (w[j][o] at j*n_out + o), separate biases; 32-bit
// products. The caller advances its table by n_in*n_out + n_out.
void dl_full_connect(const int32_t *input, int32_t n_in, int32_t *output, const int32_t *weights,
                     int32_t n_out, const int32_t *biases);

// ---- Reshaping --------------------------------------------------------------

// output[(y*w + x)*c + k] = plane k at (y, x).
void flatten(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c);
void flatten_typical(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c);
// output[k*w*h + y*w + x] = interior (y, x) of padded plane k.
void flatten_typical_type2(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c);
void up_sampling(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t fx, int32_t fy,
                 int32_t c);
// c/4 output planes of 2w x 2h from four groups of c/4 input channels.
void subpixel(const int32_t *input, int32_t w, int32_t h, int32_t *output, int32_t c);
// Copies w*h*c_add values of src to buffer + w*h*c_have; returns that address.
int32_t *merge_layer(int32_t *buffer, const int32_t *src, int32_t w, int32_t h, int32_t c_have,
                     int32_t c_add);
// Tests: nonzero makes the convolutions take their plain loops even where
// the processor has AVX2 (both give the same values); 0 returns to the
// automatic choice. Not to be called while another thread runs a network.
void dl_conv_force_plain(int32_t plain);
}
