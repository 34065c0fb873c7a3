// Feeds arbitrary bytes to the match-detail reader (first byte even) or the
// detail-list reader (first byte odd), against fixed small sets. An accepted
// record must point only into its sets and write back the bytes it was read
// from.
#include "G3DetailFuzz.h"
#include "G3RecordFuzz.h"
#include "g3_learning_api.h"

namespace
{
// Built once in LLVMFuzzerInitialize and shared by every run; a match-detail record is read
// against this pair, so each pair it yields must point into these exact allocations.
g3_features *g_first = nullptr;
g3_features *g_second = nullptr;
// Holds kSlots fixed sets, slot k built by fixedDetailSet(k). It is the template the detail-list
// reader resolves its first side against.
g3_enroll_feature *g_tmpl = nullptr;
constexpr int32_t kSlots = 2;

// Compares pointers, so it holds only for one of the first count entries of this very set. An
// entry of an equal-looking set fails.
bool inSet(const g3_feature *e, const g3_features *s)
{
    return e >= s->entries && e < s->entries + s->count;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7; // quiet
    g_first = g3fuzz::fixedDetailSet(0);
    g_second = g3fuzz::fixedDetailSet(1);
    g_tmpl = g3_alloc_enroll_feature(kSlots);
    if (g_first == nullptr || g_second == nullptr || g_tmpl == nullptr) {
        abort();
    }
    for (int32_t k = 0; k < kSlots; ++k) {
        g_tmpl->sets[g_tmpl->count++] = g3fuzz::fixedDetailSet(k);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t *record = data + 1;
    const size_t length = size - 1;
    const g3_option opt = g3fuzz::optionFor(0);
    // The even/odd first byte picks the reader; the remaining bytes are the record.
    if ((data[0] & 1) == 0) {
        g3_match_detail d{};
        const int32_t rc = g3_decompress_match_detail(&d, record, length, g_first, g_second);
        // A non-negative rc is taken as the number of record bytes consumed. The rewrite must give
        // back exactly those bytes: a 40-byte record read as rc 32 must compress to the same first
        // 32 bytes.
        if (rc >= 0) {
            for (int32_t i = 0; i < d.count; ++i) {
                if (!inSet(d.first[i], g_first) || !inSet(d.second[i], g_second)) {
                    abort();
                }
            }
            uint8_t *buf = nullptr;
            int32_t n = 0;
            if (g3_compress_match_detail(&d, &buf, &n, g_first, g_second) != 0 || n != rc ||
                memcmp(buf, record, static_cast<size_t>(n)) != 0) {
                abort();
            }
            KSFree(buf);
        } else if (rc != -1001 && rc != -1000) {
            abort();
        }
        g3_free_match_detail(&d);
        return 0;
    }
    g3_match_detail_list *list = g3_alloc_match_detail_list(kSlots);
    if (list == nullptr) {
        return 0;
    }
    // The option is optionFor(0): ml_descriptor 0 and min_pairs 0, so the writer keeps every set.
    const int32_t rc = g3_decompress_match_detail_list(list, record, length, g_tmpl, &opt);
    if (rc == 0) {
        if (list->count < 1 || list->count > kSlots) {
            abort();
        }
        for (int32_t k = 0; k < list->count; ++k) {
            const g3_match_detail *d = list->details[k];
            for (int32_t i = 0; i < d->count; ++i) {
                // The second side must point into aligned[k], the set the reader built for slot k,
                // not into the template.
                if (!inSet(d->first[i], g_tmpl->sets[k]) || !inSet(d->second[i], list->aligned[k])) {
                    abort();
                }
            }
        }
        uint8_t *buf = nullptr;
        int32_t n = 0;
        if (g3_compress_match_detail_list(list, &buf, &n, g_tmpl, &opt) != 0) {
            abort();
        }
        g3_match_detail_list *again = g3_alloc_match_detail_list(kSlots);
        // The round trip here is checked only by count and pair_total, not byte for byte.
        if (again == nullptr ||
            g3_decompress_match_detail_list(again, buf, static_cast<size_t>(n), g_tmpl, &opt) != 0 ||
            again->count != list->count || again->pair_total != list->pair_total) {
            abort();
        }
        g3_free_match_detail_list(again);
        KSFree(buf);
    } else {
        if (rc > 0) {
            abort();
        }
        // Every one of the kSlots slots is checked, not just the first count.
        for (int32_t k = 0; k < kSlots; ++k) {
            if (list->aligned[k] != nullptr || list->details[k] != nullptr) {
                abort(); // a failed read leaves nothing behind
            }
        }
    }
    g3_free_match_detail_list(list);
    return 0;
}
