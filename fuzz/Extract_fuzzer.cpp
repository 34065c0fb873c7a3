// Feeds arbitrary captures to the extraction pipeline: the mode byte picks the
// sensor type's option record (VO520, RI528, ZA616, ET617) and a few
// switches (wet gate, bad-block method, coverage, contrast and smoothing
// methods, intensity normalisation); the next two bytes the capture size;
// the rest are the pixels (repeated to fill the capture). Every call must end
// in a set or an error code with *out untouched, nothing read outside the
// capture and nothing leaked.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "KernelSysLib.h"
#include "g3_extract.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7; // quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode) || size < 3) {
        return 0;
    }
    static const int32_t kTypes[4] = {19, 29, 23, 35};
    g3_option o{};
    if (g3api_set_opt(kTypes[mode & 3], &o) != 0) {
        return 0;
    }
    const uint8_t sw = data[0];
    o.wet_method = (sw >> 0) & 1;
    o.bad_block_method = (sw >> 1) & 3;
    o.coverage_method = (sw >> 3) & 3;
    o.normalize_method = (mode >> 2) & 3;
    o.smooth_method = (mode >> 4) & 3;
    o.intensity_mode = (mode >> 6) & 1;
    const int32_t w = 1 + data[1] % 160;
    const int32_t h = 1 + data[2] % 96;
    data += 3;
    size -= 3;

    uint8_t **img = G3AllocByteImage(w, h);
    if (img == nullptr) {
        return 0;
    }
    const size_t n = size_t(w) * size_t(h);
    for (size_t i = 0; i < n; ++i) {
        img[0][i] = size > 0 ? data[i % size] : 0;
    }
    g3_features sentinel{};
    g3_features *out = &sentinel;
    const int32_t rc = g3_extract(img, w, h, &out, &o);
    if (rc == 0) {
        if (out == &sentinel || out == nullptr || out->count <= 0) {
            std::abort();
        }
        for (int32_t i = 0; i < out->count; ++i) {
            if (out->entries[i].angle < 0 || out->entries[i].angle > 359) {
                std::abort();
            }
        }
        g3_free_features(out);
    } else if (out != &sentinel) {
        std::abort();
    }
    G3FreeImage(img);
    return 0;
}
