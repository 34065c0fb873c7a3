// Wet-finger measures and the histogram statistics they are made of.
#include "img_util.h"
#include "img_util_internal.h"

#include "KernelSysLib.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include "img_util_tables.inc"
}

namespace img_util_internal {

// Beyond the table the value is round(log10(k)·65536); k of 0 or less gives 0.
int32_t log_2e16(int32_t k)
{
    if (k < 129) {
        return k <= 0 ? 0 : LOG_2e16[k];
    }
    // The table's rule for images wider or taller than it serves.
    return static_cast<int32_t>(std::floor(std::log10(static_cast<double>(k)) * 65536.0 + 0.5));
}

// Example: 825 gives 50; 1075 and above give 100.
int32_t wet_percentage_of_entropy(int32_t combined)
{
    if (combined < 575) {
        return 0;
    }
    return std::min(100, (combined - 575) / 5);
}

} // namespace img_util_internal

using img_util_internal::log_2e16;

namespace {

constexpr int32_t kWetBlock = 8;
constexpr int32_t kDarkLevel = 39;
constexpr int32_t kBrightBlock = 210;

inline size_t area(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

} // namespace

// Range max minus min of n bytes; -255 marks an empty line.
int32_t check_line(const uint8_t *bytes, int32_t n)
{
    if (n < 1) {
        return -255;
    }
    const auto mm = std::minmax_element(bytes, bytes + n);
    return int32_t{*mm.second} - int32_t{*mm.first};
}

// Only the first 8 bytes, the block's top row, are tested: a range above 10 gives 2, else 0. The
// second argument is unused.
int32_t is_avail_block(const uint8_t *block, int32_t)
{
    return check_line(block, kWetBlock) > 10 ? 2 : 0;
}

// The histogram is filled even for a rejected block; the result is -1 for an empty block or a flat
// top row, else the truncated mean capped at 255.
int32_t fill_hist_table(const uint8_t *bytes, int32_t n, int32_t *hist)
{
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        ++hist[bytes[i]];
        sum += bytes[i];
    }
    if (n < 1 || !is_avail_block(bytes, n)) {
        return -1;
    }
    return std::min(sum / n, 255);
}

void joint_histogram(const int32_t *hist, int32_t *acc)
{
    for (int32_t i = 0; i < 256; ++i) {
        acc[i] += hist[i];
    }
}

// Truncated mean level over lo..hi inclusive; a range with no counts returns 0.
int32_t find_hist_avg(const int32_t *hist, int32_t lo, int32_t hi)
{
    if (hi < lo) {
        return 0;
    }
    int64_t n = 0;
    int64_t s = 0;
    for (int32_t i = lo; i <= hi; ++i) {
        n += hist[i];
        s += int64_t{i} * hist[i];
    }
    return static_cast<int32_t>(n < 1 ? s : s / n);
}

// Both halves include the mean level m; an empty or all-black histogram gives 0 for both.
void get_hist_mlr(const int32_t *hist, int32_t *bright, int32_t *dark)
{
    const int32_t m = find_hist_avg(hist, 0, 255);
    if (m == 0) {
        *bright = 0;
        *dark = 0;
        return;
    }
    *dark = find_hist_avg(hist, 0, m);
    *bright = find_hist_avg(hist, m, 255);
}

// Copies the 8×8 block at (column, row), then keeps only blocks no brighter than 210: they get
// bright and dark means and add to acc, the global histogram.
void fill_block_data(uint8_t **img, int32_t, int32_t, int32_t column, int32_t row, wet_block *block, int32_t *acc)
{
    uint8_t buf[kWetBlock * kWetBlock];
    for (int32_t y = 0; y < kWetBlock; ++y) {
        memcpy(buf + y * kWetBlock, img[row + y] + column, kWetBlock);
    }
    int32_t hist[256] = {};
    const int32_t m = fill_hist_table(buf, kWetBlock * kWetBlock, hist);
    block->mean = static_cast<uint8_t>(m); // an unusable block (-1) reads 255
    if (block->mean <= kBrightBlock) {
        get_hist_mlr(hist, &block->bright_mean, &block->dark_mean);
        joint_histogram(hist, acc);
    }
}

void count_correlation(wet_block *block, int32_t gR, int32_t gL)
{
    const int32_t L = block->dark_mean;
    const int32_t R = block->bright_mean;
    int32_t overlap;
    if (L > gL && R < gR) {
        overlap = R - L;
    } else if (L <= gL && R >= gR) {
        block->range_overlap = 128;
        return;
    } else if (L <= gL) {
        overlap = R - gL;
    } else {
        if (L > gR) {
            block->range_overlap = 0;
            return;
        }
        overlap = gR - L;
    }
    block->range_overlap = ((overlap + 1) * 128) / (gR - gL + 1);
}

// Percentage of candidate blocks that look wet, or 255 when no decision can be made; -1000 only on
// allocation failure. Blocks are whole 8×8 tiles; leftover edge pixels count only in the image
// mean.
int32_t wet_finger_detector(uint8_t **img, int32_t w, int32_t h, int32_t *value)
{
    *value = 0;
    int32_t acc[256] = {};
    const int32_t bw = w / kWetBlock;
    const int32_t bh = h / kWetBlock;
    if (bw <= 0 || bh <= 0) {
        *value = 255; // no block, no decision
        return 0;
    }
    wet_block *blocks = static_cast<wet_block *>(KSCAlloc(static_cast<uint64_t>(bw) * static_cast<uint64_t>(bh), sizeof(wet_block)));
    if (blocks == nullptr) {
        return -1000;
    }
    int64_t sum = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            sum += img[y][x];
        }
    }
    const int64_t mean = sum / static_cast<int64_t>(area(w, h));
    for (int32_t by = 0; by < bh; ++by) {
        for (int32_t bx = 0; bx < bw; ++bx) {
            fill_block_data(img, w, h, kWetBlock * bx, kWetBlock * by, &blocks[by * bw + bx], acc);
        }
    }
    int32_t gR = 0;
    int32_t gL = 0;
    get_hist_mlr(acc, &gR, &gL);
    // A global histogram with one level, for example when every block is brighter than 210, leaves
    // no range to compare.
    if (gL == gR) {
        *value = 255;
        KSFree(blocks);
        return 0;
    }
    const int32_t half = (gR - gL) / 2;
    int32_t candidates = 0;
    int32_t wet = 0;
    for (int32_t i = 0; i < bw * bh; ++i) {
        wet_block &b = blocks[i];
        count_correlation(&b, gR, gL);
        // Candidates are usable blocks whose dark mean is below the image mean; a wet one overlaps
        // at most 85/128 of the global range and its range width differs from the global one by
        // more than half. Example: global range 100 and block range 30 give 70 > 50.
        if (b.mean <= kBrightBlock && b.dark_mean < mean) {
            ++candidates;
            const int32_t spread = (gR - gL) - (b.bright_mean - b.dark_mean);
            if (b.range_overlap <= 85 && (spread < 0 ? -spread : spread) > half) {
                ++wet;
            }
        }
    }
    *value = candidates > 0 ? wet * 100 / candidates : 255;
    KSFree(blocks);
    return 0;
}

// Counts pixels at 39 or darker per row (first and last column excluded) or per column (first and
// last row excluded); the caller frees the array with KSFree.
int32_t *FindStrength(const uint8_t *block, int32_t w, int32_t h, int32_t by_rows)
{
    const int32_t lines = by_rows ? h : w;
    int32_t *counts = static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(lines > 0 ? lines : 1), sizeof(int32_t)));
    if (counts == nullptr) {
        return nullptr;
    }
    const size_t W = static_cast<size_t>(w);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (block[static_cast<size_t>(y) * W + static_cast<size_t>(x)] > kDarkLevel) {
                continue;
            }
            if (by_rows && x >= 1 && x <= w - 2) {
                ++counts[y];
            } else if (!by_rows && y >= 1 && y <= h - 2) {
                ++counts[x];
            }
        }
    }
    return counts;
}

// hist counts how many interior lines have each dark count; distinct is the number of non-empty
// bins. The caller frees hist with KSFree.
int32_t *get_non_zero_hist(const int32_t *counts, int32_t *distinct, int32_t by_rows, int32_t w, int32_t h)
{
    // Counts reach w - 2 by rows and h - 2 by columns: max(w, h) bins hold both.
    const int32_t bins = std::max(w, h);
    int32_t *hist = static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(bins > 0 ? bins : 1), sizeof(int32_t)));
    if (hist == nullptr) {
        return nullptr;
    }
    const int32_t lines = by_rows ? h : w;
    // The first and last lines are left out, matching N = lines − 2 in get_entropy100.
    for (int32_t i = 1; i < lines - 1; ++i) {
        if (counts[i] >= 0 && counts[i] < bins) {
            ++hist[counts[i]];
        }
    }
    int32_t d = 0;
    for (int32_t i = 0; i < bins; ++i) {
        d += hist[i] != 0;
    }
    *distinct = d;
    return hist;
}

// Shannon entropy of the line-count histogram in hundredths of a bit: each bin with f of N lines
// adds p·log2 p in 2^16 units, since log differences divided by the log of 2 are base-2 logs
// whatever base log_2e16 uses. Example: two bins of N/2 give −32768 each, d = −65536, result 100.
// Returns -1000 on allocation failure.
int32_t get_entropy100(const int32_t *hist, int32_t distinct, int32_t by_rows, int32_t w, int32_t h)
{
    const int32_t N = by_rows ? h - 2 : w - 2;
    const int32_t scan = std::min(by_rows ? w : h, std::max(w, h));
    if (N <= 0 || distinct <= 0) {
        return 0;
    }
    // The non-zero bins: their frequencies and terms.
    int32_t *freq = static_cast<int32_t *>(KSAlloc(sizeof(int32_t) * static_cast<uint64_t>(distinct)));
    int32_t *term = static_cast<int32_t *>(KSAlloc(sizeof(int32_t) * static_cast<uint64_t>(distinct)));
    if (freq == nullptr || term == nullptr) {
        KSFree(freq);
        KSFree(term);
        return -1000;
    }
    int32_t k = 0;
    for (int32_t i = 0; i < scan && k < distinct; ++i) {
        if (hist[i] > 0) {
            freq[k++] = hist[i];
        }
    }
    const int32_t logN = log_2e16(N);
    const int32_t log2 = LOG_2e16[2];
    int32_t d = 0;
    for (int32_t i = 0; i < k; ++i) {
        const int32_t f = freq[i];
        const int32_t P = static_cast<int32_t>((int64_t{f} * 65536) / N);
        term[i] = static_cast<int32_t>((int64_t{P} * (log_2e16(f) - logN)) / log2);
        d += term[i];
    }
    KSFree(freq);
    KSFree(term);
    // Rounds −100·d / 65536 to nearest; each term is at most 0 because f ≤ N.
    return d < 0 ? (32768 - 100 * d) >> 16 : (32767 - 100 * d) >> 16;
}

// Row and column entropies are added and mapped by wet_percentage_of_entropy. Example: 400 + 425 =
// 825 gives 50.
int32_t get_wet_percentage(uint8_t **img, int32_t w, int32_t h, uint32_t *percentage)
{
    *percentage = 0;
    if (w < 3 || h < 3) {
        return -1002; // no interior lines to count
    }
    int32_t entropy[2] = {0, 0};
    for (int32_t pass = 0; pass < 2; ++pass) {
        const int32_t byRows = pass == 0 ? 1 : 0;
        int32_t *counts = FindStrength(img[0], w, h, byRows);
        if (counts == nullptr) {
            return -1000;
        }
        int32_t distinct = 0;
        int32_t *hist = get_non_zero_hist(counts, &distinct, byRows, w, h);
        KSFree(counts);
        if (hist == nullptr) {
            return -1000;
        }
        entropy[pass] = get_entropy100(hist, distinct, byRows, w, h);
        KSFree(hist);
        if (entropy[pass] < 0) {
            return -1000;
        }
    }
    *percentage = static_cast<uint32_t>(img_util_internal::wet_percentage_of_entropy(entropy[0] + entropy[1]));
    return 0;
}
