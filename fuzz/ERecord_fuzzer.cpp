// Feeds arbitrary bytes to the E record's check and reader (first byte:
// descriptor size). An accepted record's sets must write an E record that
// reads back to the same sets.
#include "G3RecordFuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7; // quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const g3_option opt = g3fuzz::optionFor(data[0]);
    const int32_t check = check_g3_compressed_crc(data + 1, size - 1);
    if (check != 0 && check != -1025) {
        abort();
    }
    g3_enroll_feature *list = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
    if (list == nullptr) {
        return 0;
    }
    const int32_t rc = g3_decompress_enroll_feature(list, data + 1, size - 1, &opt);
    if (rc == 0) {
        uint8_t *buf = nullptr;
        int32_t length = 0;
        if (g3_compress_enroll_feature(list, &buf, &length, &opt) != 0) {
            abort();
        }
        g3_enroll_feature *again = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
        if (again == nullptr ||
            g3_decompress_enroll_feature(again, buf, static_cast<size_t>(length), &opt) != 0 ||
            again->count != list->count || again->flag != list->flag) {
            abort();
        }
        for (int32_t i = 0; i < list->count; ++i) {
            if (!g3fuzz::sameSets(list->sets[i], again->sets[i])) {
                abort();
            }
        }
        g3_free_enroll_feature(again);
        KSFree(buf);
    } else {
        if (rc != -1001 && rc != -1000) {
            abort();
        }
        for (int32_t i = 0; i < list->count; ++i) {
            if (list->sets[i] != nullptr) {
                abort(); // a failed read leaves no set behind
            }
        }
    }
    g3_free_enroll_feature(list);
    return 0;
}
