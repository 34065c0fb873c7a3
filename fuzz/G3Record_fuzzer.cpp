// Feeds arbitrary bytes to the G record reader (first byte: descriptor size).
// A record it accepts must lie within the input, and the set it gives must
// write a record that reads back the same.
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
    g3_features *set = nullptr;
    const int32_t used = g3_decompress_feature(&set, data + 1, size - 1, &opt);
    if (used >= 0) {
        if (set == nullptr || static_cast<size_t>(used) > size - 1) {
            abort();
        }
        g3fuzz::rewriteAndCompare(set, &opt);
    } else if (set != nullptr || (used != -1001 && used != -1000)) {
        abort();
    }
    g3_free_features(set);
    return 0;
}
