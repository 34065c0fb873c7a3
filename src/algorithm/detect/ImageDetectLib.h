// Detection library entry points and their supporting routines: grey
// minimum and maximum filters, the Otsu thresholds, finger coverage and the
// empty-sensor test.
//
// Entry points return 0 or one of the ID_ERR_* codes of IDImage.h and write
// their results through out-parameters; class outputs hold -1 when no
// classification is made. Sizes below what a routine needs (its frame, its
// window, its padding) are refused with ID_ERR_ARGUMENT before any pixel is
// read.
#pragma once
#include <stdint.h>

#include "IDImage.h"
#include "IDWet.h"

// ---------------------------------------------------------------- grey filters

// Window of the filters: 2 * (k / 2) + 1 pixels, clipped to the image. Each
// slides its window and rescans it only when the leaving pixel was the
// current extreme. dst and src are distinct images. ID_ERR_ARGUMENT for a
// null image, a size <= 0 or k < 1.
int32_t IDMinimumRowImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k); // along columns
int32_t IDMinimumColImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k); // along rows
int32_t IDMaximumRowImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k);
int32_t IDMaximumColImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k);
// Both directions through a work image (ID_ERR_ARGUMENT when it cannot be
// allocated).
int32_t IDMinimumImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k);
int32_t IDMaximumImage(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t k);

// Single-precision Otsu level of a 256-bin histogram of total pixels: the
// level 1..254 of largest between-class variance, the later one on ties;
// 0 when no level splits the histogram.
int32_t otsu_threshold(const int32_t *hist, int32_t total);

// ---------------------------------------------------------------- coverage

// Coverage percentage of the finger (dark) area after a 13 x 13 erosion of
// the image (range > 199) or of its stretched copy; the Otsu level goes to
// *threshold, the finger mask (255 finger, 0 background) to mask when given.
// Needs w, h >= 5.
int32_t IPPartialDetect(IDImage *mask, IDImage *img, IDImage *stretched, int32_t range, int32_t w, int32_t h,
                        int32_t *coverage, int32_t *threshold);
// IPPartialDetect with the class: 4 (partial) when 100 - coverage is above
// covThreshold, else 3 (full). A failed measure gives ID_ERR_STEP, class -1.
int32_t IPCoveragePCTAPI(IDImage *mask, IDImage *img, IDImage *stretched, int32_t w, int32_t h, int32_t range,
                         int32_t covThreshold, int32_t *coverage, int32_t *covClass);
// Entry point over the caller's image; the w x h mask goes to maskOut when
// given (also after a failed measure).
int32_t IDCoveragePercentage(uint8_t *maskOut, int32_t *coverage, int32_t *covClass, IDDetectInput in);
// Lighter coverage: 7 x 7 erosion, no brightness test, no row filling.
int32_t IDPartialDetection(IDImage *mask, IDImage *img, int32_t w, int32_t h, int32_t *coverage);

// ---------------------------------------------------------------- empty sensor

// Rows and columns n .. size-1-n of src, packed into dst's pixel block.
void idCrop(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t n);
// Reflection padding by a pixels (edge not repeated) into the (w + 2a) x
// (h + 2a) dst; nothing is written unless 0 <= a < w and a < h.
void IDMirrorCopy(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t a);
// (2a + 1)-square box mean with reflected borders. ID_ERR_ARGUMENT (dst
// unchanged) when the padding does not fit or cannot be allocated.
int32_t IDBoxfilterboard101(IDImage *dst, IDImage *src, int32_t w, int32_t h, int32_t a);
// Empty scores; x is the margin (the library passes 50), unused is not read.
int32_t IDgetEmptyscore(int32_t x, int32_t unused, int32_t g, int32_t mid1, int32_t s1, int32_t mid3,
                        int32_t s3, int32_t mid2);
int32_t IDgetEmptyscore616(int32_t x, int32_t unused, int32_t g, int32_t mid1, int32_t s1, int32_t mid3,
                           int32_t s3, int32_t mid2);
// Class 1 when score >= high, 5 when score >= low, else 0; -1 on failure.
// Needs w, h > 20.
int32_t IDEmptyDetectionAPI(IDImage *img, int32_t w, int32_t h, int32_t high, int32_t low, int32_t range,
                            int32_t *score, int32_t *emptyClass);
int32_t IDEmptyDetection(int32_t *score, int32_t *emptyClass, IDDetectInput in);

// ---------------------------------------------------------------- wet finger

// Integer Otsu level of n bytes (unsigned 64-bit variances, the first level
// on ties; 0 when no level splits them).
int32_t get_threshold_value_Otsu(const uint8_t *bytes, int32_t n);
// Share of pixels both dark (radius-r box mean of the stretched image below
// min(darkLimit, its Otsu level)) and flat (box mean of the deviation below
// flatLimit), in percent plus bias, capped at 100. Such pixels get 255 in
// mask when given; other mask pixels stay. ID_ERR_ARGUMENT for null
// pointers, sizes <= 0, r < 0 or lost work buffers.
int32_t count_dark_percentage_bias_core(IDImage *mask, IDImage *img, int32_t w, int32_t h, int32_t r,
                                        int32_t darkLimit, int32_t flatLimit, int32_t bias, int32_t *pct);
// The same over the caller's bytes (mask: w x h bytes or null).
int32_t IDcount_dark_percentage_bias(uint8_t *mask, const uint8_t *img, int32_t w, int32_t h, int32_t r,
                                     int32_t darkLimit, int32_t flatLimit, int32_t bias, int32_t *pct);
// Wet percentage: the entropy test for 108 x 21 images, the dark-and-flat
// count (radius 3, limits 128 and 10, bias 2) for other sizes.
int32_t IDapi_wet_finger_detect(const uint8_t *img, int32_t w, int32_t h, int32_t *pct);

// ---------------------------------------------------------------- water

// Water classes: 2 water, 0 none, -1 no result. Images need the centre
// window: at least 108 x 20 (exactly 132 x 32 selects the larger network);
// smaller ones are refused (ID_ERR_ARGUMENT, class -1) before any read.

// Water share (percent) of the centre window and its Laplacian in
// scores2[0], class 2 when it reaches threshold. ID_ERR_STEP when the
// network gives no class, ID_ERR_ARGUMENT for refused input or lost work
// buffers (class -1 on every failure).
int32_t ID_water_detect(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights, int32_t threshold,
                        int32_t *scores2, int32_t *waterClass);
// Runs ID_water_detect on the stretched image when 33 <= range <= 100, else
// on img; the water share goes to *score. No weights or a failed detection:
// ID_ERR_STEP.
int32_t ID_WaterDetectApi(const uint8_t *img, const uint8_t *stretched, int32_t w, int32_t h,
                          int32_t threshold, const int32_t *weights, int32_t range, int32_t *score,
                          int32_t *waterClass);
// Entry point: grey range, stretched copy (ID_ERR_COPY when it cannot be
// allocated), threshold -1 standing for 50.
int32_t IDWaterDetect(int32_t *score, int32_t *waterClass, IDDetectInput in);
// This library's run of the 17,702-value water network on two 108 x 20
// planes, bias added to output 0's and subtracted from output 1's last-layer
// bias: the winning output 0 or 1 (ties to 0), -1 when neither exceeds
// -65535, when the planes are not 108 x 20, or when memory is out.
int32_t rn_inference_water_detect(const int32_t *planes, int32_t w, int32_t h, const int32_t *weights,
                                  int32_t *pct2, int32_t bias);
// Water class of the 108 x 20 centre window with the bias (level - 72) *
// 2^14 (level -1: no bias): 2 water, 0 none, -1 no result or refused input.
int32_t IDres_water_identifier_filter(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights,
                                      int32_t level);

// ---------------------------------------------------------------- image type and palm

typedef struct IDImageTypeScores {
    int32_t empty;    // empty score
    int32_t water;    // water share, percent
    int32_t coverage; // coverage percentage
} IDImageTypeScores;

// Image type from the test classes: 1 empty, 2 water, 3 full, 4 partial,
// 5 uncertain. A 120 x 25 image of empty class 5 whose coverage reaches
// 3/4 of the empty low threshold is judged as a finger.
int32_t IDImageType_precedence(int32_t w, int32_t h, int32_t emptyScore, int32_t emptyClass,
                               int32_t waterScore, int32_t waterClass, int32_t coverage, int32_t covClass,
                               int32_t emptyLow);
// Empty, water and coverage tests in turn, then the precedence; a failed
// test gives its code and type -1 (scores as far as computed). ID_ERR_COPY
// when the copies cannot be allocated (nothing written).
int32_t IDImageType(IDImageTypeScores *scores, int32_t *type, IDDetectInput in);
// The same, also copying the w x h coverage mask into mask when given.
int32_t IDImageType_mask(uint8_t *mask, IDImageTypeScores *scores, int32_t *type, IDDetectInput in);
// Thresholds by sensor type: 19: 95/45/50/50, 20: 91/45/50/50, others 85/45/50/50.
void IDImageType_sensordefault(IDDetectInput *in, int32_t sensorType);
void IDImageType_sensorpalmdefault(int32_t *palmThreshold);

// RI528 five-class residual network (128,061 values) on a 120 x 25 plane:
// class 0..4, -1 when no output is positive, the size is not 120 x 25 or
// memory is out.
int32_t rn_inference_five_classes_528(const int32_t *plane, int32_t w, int32_t h, const int32_t *weights);
// 120 x 25 images only (-1 otherwise): range-gated stretch, 2p - 255, the
// five-class network.
int32_t IPres_image_type_identifier_filter_528(const uint8_t *img, int32_t w, int32_t h,
                                               const int32_t *weights);

// Window classifiers (images of at least 108 x 20; smaller ones are refused
// before any read). Palm verdicts: 1 palm, 0 not, -1 no result; a palm
// threshold of -1 stands for 50.
int32_t IDimage_type_general(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights, int32_t *cls);
int32_t IPres_image_type_identifier_filter_typical_616(const uint8_t *img, int32_t w, int32_t h,
                                                       const int32_t *weights);
int32_t IDpalm_touch_general(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights,
                             int32_t *verdict);
int32_t IPpalm_touch_1Cgeneral(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights, int32_t *pct,
                               int32_t threshold, int32_t *range);
// Exactly 132 x 32 (-1 otherwise); ID_ERR_COPY when its buffers cannot be
// allocated.
int32_t IPpalm_touch_ET617(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights, int32_t *pct,
                           int32_t threshold);
int32_t IPpalm_touch_general(const uint8_t *img, int32_t w, int32_t h, const int32_t *weights);
