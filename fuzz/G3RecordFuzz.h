// Shared by the record fuzzers: a quiet algorithm, option records for both
// descriptor sizes, and a field-by-field comparison of two feature sets.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KernelSysLib.h"
#include "g3_lib.h"
#include "g3_lib_record.h"

namespace g3fuzz
{

// Option record for the first input byte: bit 0 selects the 16-byte
// learned descriptors; min_pairs 0 so the writers keep every set.
inline g3_option optionFor(uint8_t selector)
{
    g3_option opt{};
    opt.ml_descriptor = selector & 1;
    opt.min_pairs = 0;
    return opt;
}

inline bool sameSets(const g3_features *a, const g3_features *b)
{
    if (a->count != b->count || a->width != b->width || a->height != b->height ||
        a->desc_type != b->desc_type || a->coverage != b->coverage || a->quality != b->quality ||
        (a->image == nullptr) != (b->image == nullptr) ||
        (a->bit_mask == nullptr) != (b->bit_mask == nullptr) ||
        (a->byte_map == nullptr) != (b->byte_map == nullptr)) {
        return false;
    }
    if (memcmp(a->entries, b->entries, sizeof(g3_feature) * static_cast<size_t>(a->count)) != 0) {
        return false;
    }
    if (a->image != nullptr && memcmp(a->image, b->image, size_t(a->width) * a->height) != 0) {
        return false;
    }
    if (a->bit_mask != nullptr || a->byte_map != nullptr) {
        if (a->mask_width != b->mask_width || a->mask_height != b->mask_height) {
            return false;
        }
        const size_t cells = size_t(a->mask_width) * size_t(a->mask_height);
        if (cells > 0 && a->bit_mask != nullptr && memcmp(a->bit_mask[0], b->bit_mask[0], cells) != 0) {
            return false;
        }
        if (cells > 0 && a->byte_map != nullptr && memcmp(a->byte_map[0], b->byte_map[0], cells) != 0) {
            return false;
        }
    }
    return true;
}

// A set read from a record writes a record that reads back the same.
inline void rewriteAndCompare(const g3_features *set, const g3_option *opt)
{
    uint8_t *buf = nullptr;
    int32_t length = 0;
    if (g3_compress_feature(set, &buf, &length, opt) != 0) {
        abort();
    }
    g3_features *again = nullptr;
    if (g3_decompress_feature(&again, buf, static_cast<size_t>(length), opt) != length ||
        !sameSets(set, again)) {
        abort();
    }
    g3_free_features(again);
    KSFree(buf);
}

} // namespace g3fuzz
