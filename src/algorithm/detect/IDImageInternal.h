// Work-buffer holder and clipped-window running sums shared by the ID image
// library's filters.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "KernelSysLib.h"

namespace idimg
{

// n zeroed elements from KSCAlloc, released on scope exit; ok() is false when
// the allocation failed.
template <typename T> class WorkBuf
{
public:
    explicit WorkBuf(size_t n) : p_(n == 0 ? nullptr : static_cast<T *>(KSCAlloc(n, sizeof(T)))) {}
    ~WorkBuf() { KSFree(p_); }
    WorkBuf(const WorkBuf &) = delete;
    WorkBuf &operator=(const WorkBuf &) = delete;
    bool ok() const { return p_ != nullptr; }
    T *get() const { return p_; }
    T &operator[](size_t i) const { return p_[i]; }

private:
    T *p_;
};

inline size_t area(int32_t w, int32_t h)
{
    return static_cast<size_t>(w) * static_cast<size_t>(h);
}

// Sums of value(x, y) over the (2r+1) x (2r+1) window around every pixel,
// clipped to the image, from column totals updated by the entering and
// leaving rows and a running total along each row, so the cost per pixel does
// not depend on r. emit(x, y, sum, covered pixels). col holds w entries.
// False when col cannot be allocated.
template <typename Value, typename Emit>
bool window_sums(int32_t w, int32_t h, int32_t r, Value value, Emit emit)
{
    WorkBuf<int64_t> col(static_cast<size_t>(w));
    if (!col.ok()) {
        return false;
    }
    const int32_t last = (r < h - 1 ? r : h - 1);
    for (int32_t y = 0; y <= last; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            col[x] += value(x, y);
        }
    }
    for (int32_t y = 0; y < h; ++y) {
        if (y > 0) {
            if (y + r < h) {
                for (int32_t x = 0; x < w; ++x) {
                    col[x] += value(x, y + r);
                }
            }
            if (y - r - 1 >= 0) {
                for (int32_t x = 0; x < w; ++x) {
                    col[x] -= value(x, y - r - 1);
                }
            }
        }
        const int64_t rows = int64_t{y + r < h - 1 ? y + r : h - 1} - (y - r > 0 ? y - r : 0) + 1;
        int64_t s = 0;
        const int32_t lastx = (r < w - 1 ? r : w - 1);
        for (int32_t x = 0; x <= lastx; ++x) {
            s += col[x];
        }
        for (int32_t x = 0; x < w; ++x) {
            if (x > 0) {
                if (x + r < w) {
                    s += col[x + r];
                }
                if (x - r - 1 >= 0) {
                    s -= col[x - r - 1];
                }
            }
            const int64_t cols = int64_t{x + r < w - 1 ? x + r : w - 1} - (x - r > 0 ? x - r : 0) + 1;
            emit(x, y, s, rows * cols);
        }
    }
    return true;
}

} // namespace idimg
