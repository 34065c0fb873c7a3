/*
 * Allocates, copies and releases the records the algorithm shares: feature sets, enrolment lists
 * of set pointers, match details and detail lists. A feature set is one zeroed block holding a
 * header followed by its entries, while its image, bit mask and byte map are separate blocks. Sets
 * are cloned bare, with entries and sizes only, or, by the _plus variant, with freshly allocated
 * parts; both clones copy through g3_copy_features, which checks capacity and part sizes first.
 * Lists and detail lists own what they point to, so freeing them releases every held set and
 * detail. Entries with a negative angle count as revoked, and pinned responses are counted or
 * lowered only when the option's saturate_response is set.
 */
#include "g3_lib.h"

#include "KernelSysLib.h"
#include "g3_dl_interface.h"

#include <cstring>

namespace
{

constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kBadRequest = -1002;

// Pixel total of a w x h plane, or 0 when either side is zero or negative, so callers skip a copy
// instead of multiplying negative sizes.
size_t pixelCount(int32_t w, int32_t h)
{
    return w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
}

// Bytes of a set with n entries; false when n is negative or too large.
bool featuresBytes(int32_t n, size_t *total)
{
    if (n < 0) {
        return false;
    }
    // The entries follow the header in the same block, and both the multiply and the add are
    // checked; n = 3 gives sizeof(g3_features) + 3 x sizeof(g3_feature).
    size_t entries = 0;
    return !__builtin_mul_overflow(static_cast<size_t>(n), sizeof(g3_feature), &entries) &&
           !__builtin_add_overflow(sizeof(g3_features), entries, total);
}

using CloneFn = g3_features *(*)(const g3_features *);

// Appends a copy of set made by clone, first creating a list of G3_MAX_ENROLL_SETS slots when
// *list is null. Returns 0 also when nothing was appended, which happens for a null set, a full
// list or a failed clone.
int32_t appendCopy(g3_enroll_feature **list, const g3_features *set, CloneFn clone)
{
    if (list == nullptr) {
        return kBadRequest;
    }
    if (*list == nullptr) {
        *list = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
        if (*list == nullptr) {
            return kOutOfMemory;
        }
    }
    g3_enroll_feature *l = *list;
    // A full list, or one allocated with fewer slots, takes nothing more.
    if (l->count < G3_MAX_ENROLL_SETS && l->count < l->slots && set != nullptr) {
        g3_features *copy = clone(set);
        if (copy != nullptr) {
            l->sets[l->count++] = copy;
        }
    }
    return 0;
}

// Counts the entries whose response equals G3_PINNED_RESPONSE; set must be non-null.
int32_t countPinned(const g3_features *set)
{
    int32_t n = 0;
    for (int32_t i = 0; i < set->count; ++i) {
        n += set->entries[i].response == G3_PINNED_RESPONSE ? 1 : 0;
    }
    return n;
}

// Orders the pointers by descending counter. It recurses into the left part and loops over the
// right part, so only the left parts add recursion depth.
void sortByCounter(g3_feature **a, int32_t n)
{
    auto swap = [&a](int32_t i, int32_t j) {
        g3_feature *t = a[i];
        a[i] = a[j];
        a[j] = t;
    };
    for (;;) {
        if (n <= 1) {
            return;
        }
        if (n == 2) {
            if (a[0]->counter < a[1]->counter) {
                swap(0, 1);
            }
            return;
        }
        // The middle element is the pivot, parked in slot 0 so the scans over 1..n-1 never move
        // it. It is then swapped to j, with counters at least as large before it and at most as
        // large after it.
        swap(n / 2, 0);
        const int8_t pivot = a[0]->counter;
        int32_t i = 0;
        int32_t j = n;
        for (;;) {
            ++i;
            while (i < j && a[i]->counter > pivot) {
                ++i;
            }
            --j;
            while (j >= i && a[j]->counter < pivot) {
                --j;
            }
            if (i < j) {
                swap(i, j);
            } else {
                break;
            }
        }
        swap(0, j);
        sortByCounter(a, j);
        a += j + 1;
        n -= j + 1;
    }
}

} // namespace

extern "C" {

// Returns a zeroed set with room for n entries and capacity n, or null for a negative or
// overflowing n; its image, mask and map start null.
g3_features *g3_alloc_features(int32_t n)
{
    size_t total = 0;
    if (!featuresBytes(n, &total)) {
        return nullptr;
    }
    g3_features *set = static_cast<g3_features *>(KSCAlloc(1, total));
    if (set != nullptr) {
        set->capacity = n;
    }
    return set;
}

// Releases the set together with its image, bit mask and byte map; a null set is ignored.
void g3_free_features(g3_features *set)
{
    if (set == nullptr) {
        return;
    }
    KSFree(set->image);
    G3FreeImage(set->bit_mask);
    G3FreeImage(set->byte_map);
    KSFree(set);
}

// Copies src's sizes, scores and entries into dst, which keeps its own buffers; a part is copied
// only when both sets hold it. Returns -1002 when dst has fewer entry slots than src->count, or
// when a part dst holds is smaller than src's.
int32_t g3_copy_features(g3_features *dst, const g3_features *src)
{
    if (dst == nullptr || src == nullptr || src->count < 0 || dst->capacity < src->count) {
        return kBadRequest;
    }
    // dst's image, mask and map were made for dst's own sizes: refuse a copy
    // that would not fit them.
    const size_t pixels = pixelCount(src->width, src->height);
    const size_t cells = pixelCount(src->mask_width, src->mask_height);
    const size_t dstCells = pixelCount(dst->mask_width, dst->mask_height);
    // Parts are compared by pixel total, not by side: a 100 x 100 dst image takes a 50 x 200
    // source but refuses a 90 x 120 one (10800 > 10000).
    if ((src->image != nullptr && dst->image != nullptr && pixelCount(dst->width, dst->height) < pixels) ||
        (src->bit_mask != nullptr && dst->bit_mask != nullptr && dstCells < cells) ||
        (src->byte_map != nullptr && dst->byte_map != nullptr && dstCells < cells)) {
        return kBadRequest;
    }
    // From here dst takes src's dimensions, including those of parts dst does not hold.
    dst->count = src->count;
    dst->width = src->width;
    dst->height = src->height;
    dst->desc_type = src->desc_type;
    dst->coverage = src->coverage;
    dst->quality = src->quality;
    dst->mask_width = src->mask_width;
    dst->mask_height = src->mask_height;
    if (src->image != nullptr && dst->image != nullptr && pixels > 0) {
        memcpy(dst->image, src->image, pixels);
    }
    if (src->bit_mask != nullptr && dst->bit_mask != nullptr && cells > 0) {
        // Masks and maps are single blocks with their rows back to back, so copying from row 0
        // moves every row.
        memcpy(dst->bit_mask[0], src->bit_mask[0], cells);
    }
    if (src->byte_map != nullptr && dst->byte_map != nullptr && cells > 0) {
        memcpy(dst->byte_map[0], src->byte_map[0], cells);
    }
    if (src->count > 0) {
        memcpy(dst->entries, src->entries, static_cast<size_t>(src->count) * sizeof(g3_feature));
    }
    return 0;
}

// Copies only the entries and sizes. The new set's parts are null, so g3_copy_features skips them,
// and its capacity equals src->count with no spare room.
g3_features *g3_clone_features(const g3_features *src)
{
    if (src == nullptr) {
        return nullptr;
    }
    g3_features *copy = g3_alloc_features(src->count);
    if (copy != nullptr) {
        g3_copy_features(copy, src);
    }
    return copy;
}

// Like g3_clone_features, but first allocates each part src holds at src's sizes, so the copy also
// carries the image, mask and map.
g3_features *g3_clone_features_plus(const g3_features *src)
{
    if (src == nullptr) {
        return nullptr;
    }
    g3_features *copy = g3_alloc_features(src->count);
    if (copy == nullptr) {
        return nullptr;
    }
    // A part that cannot be allocated is left out of the copy.
    if (src->image != nullptr) {
        copy->image = static_cast<uint8_t *>(KSAlloc(pixelCount(src->width, src->height)));
    }
    if (src->bit_mask != nullptr) {
        copy->bit_mask = G3AllocByteImage(src->mask_width, src->mask_height);
    }
    if (src->byte_map != nullptr) {
        copy->byte_map = G3AllocByteImage(src->mask_width, src->mask_height);
    }
    // Giving the copy src's sizes before copying makes g3_copy_features' size check pass for the
    // parts just allocated.
    copy->width = src->width;
    copy->height = src->height;
    copy->mask_width = src->mask_width;
    copy->mask_height = src->mask_height;
    g3_copy_features(copy, src);
    return copy;
}

// Replaces *set with a set of capacity n holding the same entries and frees the old one. A
// capacity already equal to n is kept, and an n below the count is refused. The new set is
// allocated bare, so the old image, mask and map are released with the old set.
int32_t g3_realloc_features(g3_features **set, int32_t n)
{
    if (set == nullptr || *set == nullptr) {
        return kBadRequest;
    }
    if (n == (*set)->capacity) {
        return 0;
    }
    if (n < 0 || n < (*set)->count) {
        return kBadRequest;
    }
    g3_features *bigger = g3_alloc_features(n);
    if (bigger == nullptr) {
        return kOutOfMemory;
    }
    g3_copy_features(bigger, *set);
    g3_free_features(*set);
    *set = bigger;
    return 0;
}

// Drops the entries with a negative angle and moves the kept ones down in their original order;
// angles 5, -1, 7 leave 5, 7 with count 2.
void g3_remove_revoked_feature(g3_features *set)
{
    if (set == nullptr) {
        return;
    }
    int32_t kept = 0;
    for (int32_t i = 0; i < set->count; ++i) {
        if (set->entries[i].angle >= 0) {
            if (kept != i) {
                set->entries[kept] = set->entries[i];
            }
            ++kept;
        }
    }
    set->count = kept;
}

int32_t valid_feature_count(const g3_features *set)
{
    if (set == nullptr) {
        return 0;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < set->count; ++i) {
        n += set->entries[i].angle >= 0 ? 1 : 0;
    }
    return n;
}

// Stores a pointer to each non-revoked entry, in order, so out needs room for set->count pointers.
// The pointers are valid only while set's entries stay in place.
int32_t get_valid_feature_list(g3_feature **out, g3_features *set)
{
    if (out == nullptr || set == nullptr) {
        return 0;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < set->count; ++i) {
        if (set->entries[i].angle >= 0) {
            out[n++] = &set->entries[i];
        }
    }
    return n;
}

// Returns 1 when neither bit of mask 0x0C is set: 0x03 gives 1 and 0x04 gives 0.
int32_t is_compatible_features(uint8_t flags)
{
    return (flags & 0x0C) == 0 ? 1 : 0;
}

// The unsigned cast turns a negative n into a value above the limit, so one comparison accepts
// exactly 0..G3_MAX_FEATURES.
int32_t g3_is_valid_feature_size(int32_t n)
{
    return static_cast<uint32_t>(n) <= G3_MAX_FEATURES ? 1 : 0;
}

// An enrolment list holds 1..G3_MAX_ENROLL_SETS sets; 0 is not accepted.
int32_t g3_is_valid_enroll_size(int32_t n)
{
    return n >= 1 && n <= G3_MAX_ENROLL_SETS ? 1 : 0;
}

size_t g3_feature_size(const int32_t *count)
{
    size_t total = 0;
    return count != nullptr && featuresBytes(*count, &total) ? total : 0;
}

// Copies a packed w x h pixel buffer into a new row-pointer image, freed with G3FreeImage; null
// for null pixels or a failed allocation.
uint8_t **g3_clone_image(const uint8_t *pixels, int32_t w, int32_t h)
{
    if (pixels == nullptr) {
        return nullptr;
    }
    uint8_t **image = G3AllocByteImage(w, h);
    if (image != nullptr && pixelCount(w, h) > 0) {
        memcpy(image[0], pixels, pixelCount(w, h));
    }
    return image;
}

// Measures coverage in 4 x 4-pixel cells. Each counted entry marks its own cell and the eight
// around it, clipped to the grid, and each marked cell counts once. Entries with flags[i] == 0 are
// skipped, and a null flags counts them all. On a 64 x 64 set (16 x 16 cells), an entry at (0, 0)
// marks rows 0..1 x columns 0..1, giving area 4; a second entry at (2, 2) adds nothing. Returns 0
// when the grid cannot be allocated.
int32_t g3_feature_area(const g3_features *set, const uint8_t *flags)
{
    if (set == nullptr) {
        return 0;
    }
    const int32_t columns = set->width / 4;
    const int32_t rows = set->height / 4;
    uint8_t *grid =
        static_cast<uint8_t *>(KSCAlloc(static_cast<size_t>(columns) * static_cast<size_t>(rows), 1));
    if (grid == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < set->count; ++i) {
        if (flags != nullptr && flags[i] == 0) {
            continue;
        }
        const int32_t cx = set->entries[i].x / 4;
        const int32_t cy = set->entries[i].y / 4;
        const int32_t r1 = cy + 1 < rows - 1 ? cy + 1 : rows - 1;
        const int32_t c1 = cx + 1 < columns - 1 ? cx + 1 : columns - 1;
        for (int32_t r = cy - 1 > 0 ? cy - 1 : 0; r <= r1; ++r) {
            for (int32_t c = cx - 1 > 0 ? cx - 1 : 0; c <= c1; ++c) {
                grid[r * columns + c] = 1;
            }
        }
    }
    int32_t area = 0;
    for (int32_t k = 0; k < columns * rows; ++k) {
        area += grid[k];
    }
    KSFree(grid);
    return area;
}

void qsort_g3f(g3_feature **features, int32_t n)
{
    if (features != nullptr) {
        sortByCounter(features, n);
    }
}

// Returns a zeroed list of n set pointers placed after its header; slots records n and bounds
// every later append and free.
g3_enroll_feature *g3_alloc_enroll_feature(int32_t n)
{
    if (n < 0) {
        return nullptr;
    }
    g3_enroll_feature *list = static_cast<g3_enroll_feature *>(
        KSCAlloc(1, sizeof(g3_enroll_feature) + static_cast<size_t>(n) * sizeof(g3_features *)));
    if (list != nullptr) {
        list->slots = n;
    }
    return list;
}

// Frees the list and each set it holds, reading no further than both count and slots.
void g3_free_enroll_feature(g3_enroll_feature *list)
{
    if (list == nullptr) {
        return;
    }
    for (int32_t i = 0; i < list->count && i < list->slots; ++i) {
        g3_free_features(list->sets[i]);
    }
    KSFree(list);
}

g3_enroll_feature *g3_clone_enroll_feature(const g3_enroll_feature *list)
{
    if (list == nullptr) {
        return nullptr;
    }
    // The copy keeps the source's slot count, so appending to it is as safe
    // as appending to the source.
    const int32_t count = list->count < list->slots ? list->count : list->slots;
    g3_enroll_feature *copy = g3_alloc_enroll_feature(list->slots > count ? list->slots : count);
    if (copy == nullptr) {
        return nullptr;
    }
    copy->flag = list->flag;
    // Sets are cloned bare, without image, mask or map; a clone that fails leaves a null pointer
    // in the copy.
    for (int32_t i = 0; i < count; ++i) {
        copy->sets[i] = g3_clone_features(list->sets[i]);
    }
    copy->count = count;
    return copy;
}

int32_t g3_append_feature(g3_enroll_feature **list, const g3_features *set)
{
    return appendCopy(list, set, g3_clone_features);
}

int32_t g3_append_feature_plus(g3_enroll_feature **list, const g3_features *set)
{
    return appendCopy(list, set, g3_clone_features_plus);
}

// Resets the detail's scores and alignment and allocates values, first and second with n uncleared
// slots each; count starts at 0. Arrays the detail already holds are overwritten, so they must be
// freed first. On any failed allocation all three arrays are released and nulled.
int32_t g3_alloc_match_detail(g3_match_detail *detail, int32_t n)
{
    if (detail == nullptr || n < 0) {
        return kBadRequest;
    }
    detail->count = 0;
    detail->score = 0;
    detail->rotation = 0;
    detail->dx = 0;
    detail->dy = 0;
    detail->shared_score = 0;
    detail->shared_count = 0;
    detail->final_score = 0;
    const size_t slots = static_cast<size_t>(n);
    detail->values = static_cast<int32_t *>(KSAlloc(slots * sizeof(int32_t)));
    detail->first = static_cast<g3_feature **>(KSAlloc(slots * sizeof(g3_feature *)));
    detail->second = static_cast<g3_feature **>(KSAlloc(slots * sizeof(g3_feature *)));
    if (detail->values == nullptr || detail->first == nullptr || detail->second == nullptr) {
        g3_free_match_detail(detail);
        return kOutOfMemory;
    }
    return 0;
}

// Releases the three arrays and nulls them, so a second call does nothing; the detail record
// itself belongs to the caller.
void g3_free_match_detail(g3_match_detail *detail)
{
    if (detail == nullptr) {
        return;
    }
    KSFree(detail->values);
    KSFree(detail->first);
    KSFree(detail->second);
    detail->values = nullptr;
    detail->first = nullptr;
    detail->second = nullptr;
}

// One zeroed block holds the header, then n detail pointers, then n aligned-set pointers. details
// and aligned point into that block, so a single free of the block releases both arrays.
g3_match_detail_list *g3_alloc_match_detail_list(int32_t n)
{
    if (n < 0) {
        return nullptr;
    }
    const size_t slots = static_cast<size_t>(n);
    g3_match_detail_list *list = static_cast<g3_match_detail_list *>(KSCAlloc(
        1, sizeof(g3_match_detail_list) + slots * (sizeof(g3_match_detail *) + sizeof(g3_features *))));
    if (list == nullptr) {
        return nullptr;
    }
    list->count = n;
    list->details = reinterpret_cast<g3_match_detail **>(list + 1);
    list->aligned = reinterpret_cast<g3_features **>(list->details + n);
    return list;
}

// For each of count slots, releases the aligned set and the detail together with its arrays.
void g3_free_match_detail_list(g3_match_detail_list *list)
{
    if (list == nullptr) {
        return;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        g3_free_features(list->aligned[i]);
        if (list->details[i] != nullptr) {
            g3_free_match_detail(list->details[i]);
            KSFree(list->details[i]);
        }
    }
    KSFree(list);
}

// When saturate_response is set, lowers each pinned response by one so it no longer counts as
// pinned.
void g3_revise_response(g3_features *set, const g3_option *opt)
{
    if (set == nullptr || opt == nullptr || opt->saturate_response == 0) {
        return;
    }
    for (int32_t i = 0; i < set->count; ++i) {
        if (set->entries[i].response == G3_PINNED_RESPONSE) {
            set->entries[i].response = G3_PINNED_RESPONSE - 1;
        }
    }
}

// Counts pinned entries across every held set, and returns 0 whenever saturate_response is off.
int32_t g3_count_enroll_feat(const g3_enroll_feature *list, const g3_option *opt)
{
    if (list == nullptr || opt == nullptr || opt->saturate_response == 0) {
        return 0;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < list->count && i < list->slots; ++i) {
        if (list->sets[i] != nullptr) {
            n += countPinned(list->sets[i]);
        }
    }
    return n;
}

int32_t g3_count_enroll_feat_by_features(const g3_features *set, const g3_option *opt)
{
    if (set == nullptr || opt == nullptr || opt->saturate_response == 0) {
        return 0;
    }
    return countPinned(set);
}

// Returns a zeroed record only for a set that has an image; nothing else in set is read.
g3_extract_info *g3_create_extract_info(const g3_features *set)
{
    if (set == nullptr || set->image == nullptr) {
        return nullptr;
    }
    return static_cast<g3_extract_info *>(KSCAlloc(1, sizeof(g3_extract_info)));
}

// Releases each buffer of the record, then the ML descriptor state when there is one.
void g3_free_extract_info(g3_extract_info *info)
{
    if (info == nullptr) {
        return;
    }
    matrix_free(info->norm_image);
    matrix_free(info->grad_x);
    matrix_free(info->grad_y);
    G3FreeImage(info->byte_image);
    if (info->ml_state != nullptr) {
        MLdescriptor_uninit(info->ml_state);
    }
    KSFree(info);
}
}
