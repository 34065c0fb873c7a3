// ID image library of the fingerprint image detection library: the image
// record and its allocation, the shared grey-range, stretch and resampling
// routines, box means, local normalisation, ridge orientation with its
// coherence, and smoothing along the ridges.
//
// An IDImage record is one zero-filled allocation: h row pointers, then the
// w x h pixel block (rows contiguous), so row 0's pointer is the whole image
// as a flat row-major array. Byte images index as img[y][x]; 32-bit images
// through IDRow32. All memory comes from KSAlloc/KSCAlloc and goes back
// through KSFree; every routine releases its work buffers before returning.
//
// Note: this library's resample_image returns an IDImage record and has C++
// linkage; the image utility library's C function of the same name returns a
// G3 image. A unit includes one of the two headers, never both.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef uint8_t *IDImage; // the record is an array of row pointers: IDImage*

// Entry-point result codes.
enum {
    ID_OK = 0,
    ID_ERR_STEP = -1000,       // a sub-step failed
    ID_ERR_ARGUMENT = -1001,   // a required pointer is null, or work buffers cannot be allocated
    ID_ERR_COPY = -1002,       // the entry point cannot allocate its copies of the input
    ID_ERR_OUTPUT_SIZE = -1003 // the requested output size is not the one produced
};

// Input of the image-type entry points, passed by value.
typedef struct IDDetectInput {
    const uint8_t *image; // w x h bytes, row-major; not owned
    int32_t width;
    int32_t height;
    int32_t emptyHigh;           // empty score at or above: empty class 1
    int32_t emptyLow;            // empty score at or above (below the high one): class 5
    int32_t water;               // water percentage at or above: class 2; -1 stands for 50
    int32_t coverage;            // uncovered percentage above: partial class 4
    const int32_t *waterWeights; // water network weights; not owned
} IDDetectInput;

// Tables (IDImageTables.inc).
extern const uint8_t ATAN128X8_IDisfp[129];
extern const uint8_t IDSqrt8[256];
extern const uint8_t IDSqrt10[48];
extern const uint8_t IDSqrt12[96];
extern const uint8_t IDSqrt14[192];
extern const uint8_t IDSqrt16[384];
// Per orientation code: centre weight, tap count n, 18 dy, 18 dx, 18 weights.
extern const int32_t idFilter[120][56];

inline int32_t *IDRow32(IDImage *img, int32_t y)
{
    return reinterpret_cast<int32_t *>(img[y]);
}

// ---------------------------------------------------------------- records

// w x h elements of elemSize bytes; null when w, h or elemSize <= 0, when the
// size overflows or when memory is out.
IDImage *IDAllocTypeImage(int32_t w, int32_t h, int32_t elemSize);
IDImage *IDAllocByteImage(int32_t w, int32_t h);
IDImage *IDAllocIntImage(int32_t w, int32_t h);
void IDFreeImage(IDImage *img, int32_t h); // h unused; null allowed
void IDFree2DImage(IDImage *img);
void IDCopyByteImage(IDImage *dst, IDImage *src, int32_t w, int32_t h);
void IDComputeBlockedImageSize(int32_t w, int32_t h, int32_t *bw, int32_t *bh);

// ---------------------------------------------------------------- shared routines

// Spread between the 1st and 99th percentile of the image without its
// one-pixel frame; -255 when there is no interior (w or h below 3), -1 when the
// work buffer cannot be allocated.
int32_t image_data_range_roi(const uint8_t *img, int32_t w, int32_t h);
// Mean absolute deviation around the percentile midpoint of the image without
// its two-pixel frame; the midpoint goes to *mid. -1 (mid unwritten) when there
// is no such interior (w or h below 5) or memory is out.
int32_t image_data_variant_mean(const uint8_t *img, int32_t w, int32_t h, int32_t *mid);
// Stretch of w x h bytes to 0..255 into dst (distinct from src).
void IDMaxMinNorImage(uint8_t *dst, const uint8_t *src, int32_t w, int32_t h);
// New dw x dh byte image, the bilinear resampling of the sw x sh source; null
// for a size <= 0 or when memory is out. The caller frees it with IDFreeImage.
IDImage *resample_image(const uint8_t *src, int32_t sw, int32_t sh, int32_t dw, int32_t dh);

// ---------------------------------------------------------------- smoothing and normalisation

void IDPuttyImage(int32_t w, int32_t h, IDImage *img);
void IDSmoothImage(int32_t w, int32_t h, IDImage *img, int32_t r);
void IDNormalizeImage(int32_t w, int32_t h, IDImage *src, IDImage *mean, int32_t r);
void IDNormalizeImage2(int32_t w, int32_t h, IDImage *src, IDImage *mean, int32_t r, int32_t minRange,
                       IDImage *range);
void _Normalize_image(uint8_t *buf, int32_t w, int32_t h);

// ---------------------------------------------------------------- orientation

// Orientation code (0..119, 1.5 degree steps, along the ridges) of the summed
// gradient products through U = Gxx - Gyy and V = 2 Gxy.
uint8_t IDOrientCode(int64_t u, int64_t v);
// Squared coherence on the 65025 scale of scaled products A, B, X; 0 below the
// energy e^2 (e = low byte of minEnergy) or for a too small total.
int64_t IDCoherence2(int64_t a, int64_t b, int64_t x, int32_t minEnergy);
// Rounded square root of 0 <= q <= 65024 from the tables.
int32_t IDTableSqrt(int32_t q);

void IDComputeBlockedOrientImage(int32_t w, int32_t h, IDImage *img, int32_t bw, int32_t bh, IDImage *orient,
                                 IDImage *coherence, int32_t minEnergy);
int32_t IDComputeBlockedBadArea(int32_t bw, int32_t bh, IDImage *orient, IDImage *coherence,
                                int32_t threshold);
void IDComputeOrientImage(int32_t w, int32_t h, IDImage *img, IDImage *orient, IDImage *coherence2, int32_t r,
                          int32_t minEnergy);
int32_t IDComputeBadArea(int32_t w, int32_t h, IDImage *orient, IDImage *coherence2, int32_t r,
                         int32_t threshold);
void IDOrientSmoothImage(int32_t w, int32_t h, IDImage *img, IDImage *orient);
