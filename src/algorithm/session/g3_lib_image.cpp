/*
 * Allocates 2-D images as one block: h row pointers followed by the w x h elements, each pointer
 * aimed at its row. G3FreeImage therefore releases an image with a single free, and a copy moves
 * every row with one memcpy from row 0. Sizes are checked for overflow, negative sides give null,
 * and the cleared variants zero the elements. Small integer helpers and G3Qsort, an iterative
 * quicksort over caller-sized elements ordered by a caller comparison, round out the file.
 */
#include "g3_lib_image.h"

#include "KernelSysLib.h"

#include <cstring>

namespace {

// Bytes of a block of h row pointers and w x h elements of elem bytes; false
// when a side is negative or the size does not fit in size_t.
bool imageBytes(int32_t w, int32_t h, int32_t elem, size_t *total)
{
    if (w < 0 || h < 0 || elem <= 0) {
        return false;
    }
    size_t data = 0;
    size_t pointers = 0;
    // With w 3, h 2, elem 2 and 8-byte pointers, there are 12 data bytes plus 16 pointer bytes, 28
    // in all.
    if (__builtin_mul_overflow(static_cast<size_t>(w), static_cast<size_t>(h), &data) ||
        __builtin_mul_overflow(data, static_cast<size_t>(elem), &data) ||
        __builtin_mul_overflow(static_cast<size_t>(h), sizeof(void *), &pointers) ||
        __builtin_add_overflow(data, pointers, total)) {
        return false;
    }
    return true;
}

void **makeImage(int32_t w, int32_t h, int32_t elem, bool cleared)
{
    size_t total = 0;
    if (!imageBytes(w, h, elem, &total)) {
        return nullptr;
    }
    void **rows = static_cast<void **>(cleared ? KSCAlloc(1, total) : KSAlloc(total));
    if (rows == nullptr) {
        return nullptr;
    }
    // Data begins right after the h row pointers; in that example, row 0 starts at byte 16 and row
    // 1 at byte 22.
    uint8_t *data = reinterpret_cast<uint8_t *>(rows + h);
    const size_t stride = static_cast<size_t>(w) * static_cast<size_t>(elem);
    for (int32_t r = 0; r < h; ++r) {
        rows[r] = data + static_cast<size_t>(r) * stride;
    }
    return rows;
}

// Copies all w x h elements in one call from row 0, which works only because makeImage lays the
// rows out back to back.
template <typename T> void copyImage(T **dst, T **src, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) {
        return;
    }
    memcpy(dst[0], src[0], static_cast<size_t>(w) * static_cast<size_t>(h) * sizeof(T));
}

// Returns the value that none of the others beats under better, and a tie keeps the earlier value.
// n must be at least 1, because values[0] is always read.
template <typename T, typename Better> T pick(const T *values, int32_t n, Better better)
{
    T best = values[0];
    for (int32_t i = 1; i < n; ++i) {
        if (better(values[i], best)) {
            best = values[i];
        }
    }
    return best;
}

} // namespace

extern "C" {

void **G3AllocTypeImage(int32_t w, int32_t h, int32_t elem)
{
    return makeImage(w, h, elem, false);
}

void **G3CAllocTypeImage(int32_t w, int32_t h, int32_t elem)
{
    return makeImage(w, h, elem, true);
}

uint16_t **G3CAllocUShortImage(int32_t w, int32_t h)
{
    return reinterpret_cast<uint16_t **>(makeImage(w, h, 2, true));
}

uint8_t **G3AllocByteImage(int32_t w, int32_t h)
{
    return reinterpret_cast<uint8_t **>(makeImage(w, h, 1, false));
}

uint8_t **G3CAllocByteImage(int32_t w, int32_t h)
{
    uint8_t **image = G3AllocByteImage(w, h);
    if (image != nullptr && h > 0) {
        // Only the element area is zeroed; makeImage has already set the row pointers.
        memset(image[0], 0, static_cast<size_t>(w) * static_cast<size_t>(h));
    }
    return image;
}

int32_t **G3AllocIntImage(int32_t w, int32_t h)
{
    return reinterpret_cast<int32_t **>(makeImage(w, h, 4, false));
}

int32_t **G3CAllocIntImage(int32_t w, int32_t h)
{
    int32_t **image = G3AllocIntImage(w, h);
    if (image != nullptr && h > 0) {
        memset(image[0], 0, static_cast<size_t>(w) * static_cast<size_t>(h) * sizeof(int32_t));
    }
    return image;
}

void G3FreeImage(void *image)
{
    KSFree(image);
}

void G3CopyByteImage(uint8_t **dst, uint8_t **src, int32_t w, int32_t h)
{
    copyImage(dst, src, w, h);
}

void G3CopyUShortImage(uint16_t **dst, uint16_t **src, int32_t w, int32_t h)
{
    copyImage(dst, src, w, h);
}

void G3CopyIntImage(int32_t **dst, int32_t **src, int32_t w, int32_t h)
{
    copyImage(dst, src, w, h);
}

int32_t G3IntMin(const int32_t *values, int32_t n)
{
    return pick(values, n, [](int32_t a, int32_t b) { return a < b; });
}

int32_t G3IntMax(const int32_t *values, int32_t n)
{
    return pick(values, n, [](int32_t a, int32_t b) { return a > b; });
}

uint8_t G3ByteMin(const uint8_t *values, int32_t n)
{
    return pick(values, n, [](uint8_t a, uint8_t b) { return a < b; });
}

uint8_t G3ByteMax(const uint8_t *values, int32_t n)
{
    return pick(values, n, [](uint8_t a, uint8_t b) { return a > b; });
}

int32_t G3SqrInt(int32_t a)
{
    // Squaring as unsigned lets an out-of-range square wrap rather than overflow a signed int;
    // 46341 squared comes back as a negative int32.
    const uint32_t u = static_cast<uint32_t>(a);
    return static_cast<int32_t>(u * u);
}

int32_t G3AbsInt(int32_t a)
{
    // The most negative value stays itself, as in 32-bit two's complement.
    return a < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(a)) : a;
}

int32_t Ceil2E14(int32_t a)
{
    // Divides by 16384 and rounds up: 16384 gives 1, 16385 gives 2 and 0 gives 0.
    return (a >> 14) + ((a & 0x3FFF) != 0 ? 1 : 0);
}

void G3Qsort(void *base, int32_t count, int32_t size, G3CompareFn cmp)
{
    // Sorts count elements of size bytes in place, in ascending order of cmp; equal elements may
    // change order. Null arguments, fewer than two elements or a non-positive size leave the data
    // untouched.
    if (base == nullptr || cmp == nullptr || count < 2 || size <= 0) {
        return;
    }
    uint8_t *const a = static_cast<uint8_t *>(base);
    const size_t width = static_cast<size_t>(size);
    auto at = [a, width](int32_t i) { return a + static_cast<size_t>(i) * width; };
    auto swap = [&at, width](int32_t i, int32_t j) {
        if (i == j) {
            return;
        }
        uint8_t *p = at(i);
        uint8_t *q = at(j);
        for (size_t k = 0; k < width; ++k) {
            const uint8_t t = p[k];
            p[k] = q[k];
            q[k] = t;
        }
    };

    // Each pushed range is the larger part of its split, so the range being
    // worked on at least halves per push: 30 entries cover any int32 count.
    struct Range {
        int32_t lo;
        int32_t hi;
    };
    Range stack[30];
    int32_t depth = 0;
    int32_t lo = 0;
    int32_t hi = count - 1;

    for (;;) {
        const int32_t n = hi - lo + 1;
        bool popNext = true;
        if (n <= 8) {
            // Selection: move the largest of lo..hi to hi, then shrink.
            for (int32_t top = hi; top > lo; --top) {
                int32_t max = lo;
                for (int32_t p = lo + 1; p <= top; ++p) {
                    if (cmp(at(p), at(max)) > 0) {
                        max = p;
                    }
                }
                swap(max, top);
            }
        } else {
            // The middle element becomes the pivot; it stays at lo while the scans run.
            swap(lo + n / 2, lo);
            int32_t left = lo;
            int32_t right = hi + 1;
            for (;;) {
                // left stops at the first element above the pivot and right at the first one below
                // it; both scans pass over elements equal to the pivot.
                do {
                    ++left;
                } while (left <= hi && cmp(at(left), at(lo)) <= 0);
                do {
                    --right;
                } while (right > lo && cmp(at(right), at(lo)) >= 0);
                if (right < left) {
                    break;
                }
                swap(left, right);
            }
            // The elements from right + 1 to left - 1 equal the pivot and are already in place, so
            // they join neither part.
            swap(lo, right);

            // Parts lo..right-1 and left..hi: push the larger, go on with the
            // smaller; a part of fewer than two elements is already sorted.
            const int32_t leftSize = right - lo;
            const int32_t rightSize = hi - left + 1;
            if (leftSize >= rightSize) {
                if (leftSize >= 2) {
                    stack[depth++] = Range{lo, right - 1};
                }
                if (rightSize >= 2) {
                    lo = left;
                    popNext = false;
                }
            } else {
                if (rightSize >= 2) {
                    stack[depth++] = Range{left, hi};
                }
                if (leftSize >= 2) {
                    hi = right - 1;
                    popNext = false;
                }
            }
        }
        // popNext stays true after a selection pass, or when neither part has two elements. The
        // next range then comes off the stack, and an empty stack ends the sort.
        if (popNext) {
            if (depth == 0) {
                return;
            }
            --depth;
            lo = stack[depth].lo;
            hi = stack[depth].hi;
        }
    }
}
}
