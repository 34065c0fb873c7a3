// Descriptor uniqueness: how far each feature's descriptor lies from its
// nearest look-alikes in its own set, its grid map, and the distance
// adjustment the matcher applies with it.
#include "g3_match.h"

#include "KernelSysLib.h"

extern "C" {

// Fills each feature's uniqueness from its four nearest descriptors in the same set. It first
// builds a full n-by-n byte matrix of pairwise distances, then blends each row into one value.
// Returns 0 for a null or empty set, writing nothing; -1000 when the matrix cannot be allocated.
int32_t fill_uniqueness(g3_features *set, int32_t quick)
{
    if (set == nullptr || set->count <= 0) {
        return 0;
    }
    const int32_t n = set->count;
    // Descriptor length handed to the distance routine. The quick path uses 1 word for desc_type 0
    // or 1 and 2 otherwise; the full path uses 3, 6 for desc_type 2, or 8.
    const int32_t words = quick ? (set->desc_type < 2 ? 1 : 2)
                                : (set->desc_type <= 1   ? 3
                                   : set->desc_type == 2 ? 6
                                                         : 8);
    auto *D = static_cast<uint8_t *>(KSCAlloc(static_cast<uint64_t>(n) * static_cast<uint64_t>(n), 1));
    if (D == nullptr) {
        return -1000;
    }
    const size_t N = static_cast<size_t>(n);
    for (int32_t i = 0; i < n; ++i) {
        const g3_feature *a = &set->entries[i];
        for (int32_t j = i + 1; j < n; ++j) {
            const g3_feature *b = &set->entries[j];
            int32_t d = 255;
            // Pairs with different flags, or at the same position, keep 255, so they never rank as
            // near neighbours. Computed distances are cut at 255 so they fit a byte.
            if (a->flag == b->flag && (a->x != b->x || a->y != b->y)) {
                d = count_hamming_distance(a->descriptor, b->descriptor, words, quick);
                d = d > 255 ? 255 : d;
            }
            D[i * N + j] = static_cast<uint8_t>(d);
            D[j * N + i] = static_cast<uint8_t>(d);
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        // The four smallest distances in rising order. With fewer than five features the unused
        // slots stay 255.
        int32_t slot[4] = {255, 255, 255, 255};
        for (int32_t j = 0; j < n; ++j) {
            if (j == i) {
                continue;
            }
            int32_t v = D[i * N + j];
            if (v >= slot[3]) {
                continue;
            }
            int32_t k = 3;
            while (k > 0 && slot[k - 1] > v) {
                slot[k] = slot[k - 1];
                --k;
            }
            slot[k] = v;
        }
        // Weights 4, 2, 1, 1 over 8, rounded: slots 10, 20, 30, 40 give (40+40+30+40+4)/8 = 19.
        // The clamp keeps every filled value at 1 or more.
        int32_t u = (4 * slot[0] + 2 * slot[1] + slot[2] + slot[3] + 4) / 8;
        u = u < 1 ? 1 : u > 255 ? 255 : u;
        set->entries[i].uniqueness = static_cast<uint8_t>(u);
    }
    KSFree(D);
    return 0;
}

// Frees any previous map even when filling fails, so a failure leaves byte_map null.
int32_t create_uniqueness_map(g3_features *set)
{
    if (set == nullptr) {
        return 0;
    }
    const int32_t filled = fill_uniqueness(set, 0);
    G3FreeImage(set->byte_map);
    set->byte_map = nullptr;
    if (filled != 0) {
        return filled;
    }
    if (set->mask_width <= 0 || set->mask_height <= 0) {
        return 0;
    }
    // Without memory the set stays without a map.
    set->byte_map = G3CAllocByteImage(set->mask_width, set->mask_height);
    if (set->byte_map == nullptr) {
        return -1000;
    }
    for (int32_t i = 0; i < set->count; ++i) {
        const g3_feature *f = &set->entries[i];
        // Grid cells are 4 pixels wide, offset by 8: x = 20 gives column 3. Division truncates
        // toward zero, so x from 5 to 11 all land in column 0 and only x of 4 or less is skipped.
        const int64_t col = (int64_t{f->x} - 8) / 4;
        const int64_t row = (int64_t{f->y} - 8) / 4;
        if (col < 0 || row < 0 || col >= set->mask_width || row >= set->mask_height) {
            continue;
        }
        uint8_t &cell = set->byte_map[row][col];
        cell = f->uniqueness > cell ? f->uniqueness : cell;
    }
    return 0;
}

void clear_uniqueness(g3_features *set)
{
    if (set == nullptr) {
        return;
    }
    for (int32_t i = 0; i < set->count; ++i) {
        set->entries[i].uniqueness = 0;
    }
}

// e is negative when u falls short of uniqueness_high + d; the distance then grows by -e *
// uniqueness_low / 16. With defaults 16 and 28, d = 50 and u = 60 give e = -18 and a result of 68,
// clamped to 1..128 for ml_descriptor 1, else 1..486.
int32_t adjust_dist_by_uniqueness(int32_t d, int32_t u, const g3_option *opt)
{
    const int64_t e = int64_t{u} - opt->uniqueness_high - d;
    if (e >= 0) {
        return d;
    }
    int64_t v = d - e * opt->uniqueness_low / 16;
    const int64_t top = opt->ml_descriptor == 1 ? 128 : 486;
    v = v < 1 ? 1 : v > top ? top : v;
    return static_cast<int32_t>(v);
}

} // extern "C"
