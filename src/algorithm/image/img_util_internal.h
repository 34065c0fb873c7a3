// Helpers shared by the image utility sources (not part of the interface).
#pragma once
#include <stdint.h>
#include <string.h>

namespace img_util_internal {

// Every clipped window of radius max(w, h) or more already covers the whole
// image, so larger radii change nothing; negative radii act as 0.
inline int32_t clamp_radius(int32_t r, int32_t w, int32_t h)
{
    const int32_t big = w > h ? w : h;
    return r < 0 ? 0 : (r > big ? big : r);
}

// Clipped box mean with running sums: one signed 32-bit sum per column over
// the rows in the window, and a running sum of those column sums along each
// output row, so the cost per pixel does not depend on r. value(j, x) is the
// summed quantity of source row j; before_add(j) runs just before row j
// enters the window (row j - 2r - 1 has left it by then); emit(y, x, mean)
// receives every output in row order, with the truncated mean over the
// pixels actually inside the window.
template <class Value, class BeforeAdd, class Emit>
void box_mean_pass(int32_t w, int32_t h, int32_t r, int32_t *col, Value value, BeforeAdd before_add, Emit emit)
{
    memset(col, 0, sizeof(int32_t) * static_cast<size_t>(w));
    int32_t rows = 0;
    for (int32_t j = 0; j < h + r; ++j) {
        if (j >= 2 * r + 1) {
            const int32_t gone = j - 2 * r - 1;
            for (int32_t x = 0; x < w; ++x) {
                col[x] -= value(gone, x);
            }
            --rows;
        }
        if (j < h) {
            before_add(j);
            for (int32_t x = 0; x < w; ++x) {
                col[x] += value(j, x);
            }
            ++rows;
        }
        if (j >= r) {
            const int32_t y = j - r;
            int32_t sum = 0;
            int32_t count = 0;
            for (int32_t k = 0; k < w + r; ++k) {
                if (k >= 2 * r + 1) {
                    sum -= col[k - 2 * r - 1];
                    count -= rows;
                }
                if (k < w) {
                    sum += col[k];
                    count += rows;
                }
                if (k >= r) {
                    emit(y, k - r, sum / count);
                }
            }
        }
    }
}

} // namespace img_util_internal

namespace img_util_internal {

// LOG_2e16 entry k, by the table's rule beyond its 129 entries.
int32_t log_2e16(int32_t k);
// Wet percentage of a combined row and column entropy (hundredths of a bit).
int32_t wet_percentage_of_entropy(int32_t combined);

} // namespace img_util_internal
