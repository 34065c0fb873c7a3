// Two-dimensional image blocks of the host algorithm, the small numeric
// helpers and the in-place quicksort that the image code shares.
//
// An image block is one allocation: h row pointers, then the w x h elements
// row after row with no gap, so img[r][c] addresses a pixel and img[0] is the
// start of the contiguous data. An image with h <= 0 has no row pointers.
// Every block comes from KSAlloc/KSCAlloc and goes back with one G3FreeImage.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Element size 1, 2 or 4 bytes; null when memory runs out, when either side
// is negative, when elem is not positive or when the block size does not fit
// in size_t.
void **G3AllocTypeImage(int32_t w, int32_t h, int32_t elem);
void **G3CAllocTypeImage(int32_t w, int32_t h, int32_t elem); // cleared
uint16_t **G3CAllocUShortImage(int32_t w, int32_t h);         // cleared
uint8_t **G3AllocByteImage(int32_t w, int32_t h);
uint8_t **G3CAllocByteImage(int32_t w, int32_t h); // cleared
int32_t **G3AllocIntImage(int32_t w, int32_t h);
int32_t **G3CAllocIntImage(int32_t w, int32_t h); // cleared
// Releases a block of any element size; nothing for null.
void G3FreeImage(void *image);

// Copy w x h elements from src[0] to dst[0].
void G3CopyByteImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h);
void G3CopyUShortImage(uint16_t **dst, uint16_t **src, int32_t w, int32_t h);
void G3CopyIntImage(int32_t **dst, int32_t **src, int32_t w, int32_t h);

// Smallest / largest of the first n values (the first alone when n <= 1).
int32_t G3IntMin(const int32_t *values, int32_t n);
int32_t G3IntMax(const int32_t *values, int32_t n);
uint8_t G3ByteMin(const uint8_t *values, int32_t n);
uint8_t G3ByteMax(const uint8_t *values, int32_t n);
// a x a, wrapping in 32 bits.
int32_t G3SqrInt(int32_t a);
int32_t G3AbsInt(int32_t a);
// a / 16384 rounded up.
int32_t Ceil2E14(int32_t a);

// In-place quicksort, ascending by cmp: ranges of up to 8 elements by
// selection of the maximum, larger ranges split around their middle element
// with an explicit stack of 30 ranges. The order of equal elements follows
// from these steps, and callers rely on it.
typedef int (*G3CompareFn)(const void *a, const void *b);
void G3Qsort(void *base, int32_t count, int32_t size, G3CompareFn cmp);

#ifdef __cplusplus
}
#endif
