// Entropy wet-finger test: the image utility library's line counts, entropy
// and log table run on a copy of the caller's image.
#include <string.h>

#include "IDWet.h"
#include "KernelSysLib.h"
#include "img_util.h"
#include "img_util_internal.h"

const int32_t (&IDLOG_2e16)[129] = LOG_2e16;

namespace
{
constexpr int32_t kLogEntries = 128; // largest count or sample number the table serves
constexpr int32_t kArgument = -1001;
} // namespace

int32_t IDget_wet_percentage(const uint8_t *img, int32_t w, int32_t h, int32_t *pct)
{
    // Sample numbers are w - 2 and h - 2, counts at most as large.
    if (img == nullptr || pct == nullptr || w < 3 || h < 3 || w - 2 > kLogEntries || h - 2 > kLogEntries) {
        return kArgument;
    }
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    uint8_t *copy = static_cast<uint8_t *>(KSAlloc(static_cast<uint32_t>(n)));
    if (copy == nullptr) {
        return kArgument;
    }
    memcpy(copy, img, n);
    *pct = 0;
    uint8_t *rows[1] = {copy}; // the measure reads the flat block through row 0
    uint32_t wet = 0;
    const int32_t rc = get_wet_percentage(rows, w, h, &wet);
    KSFree(copy);
    if (rc != 0) {
        return kArgument;
    }
    *pct = static_cast<int32_t>(wet);
    return 0;
}
