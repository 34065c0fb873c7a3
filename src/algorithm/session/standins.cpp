// Stand-ins for session entry points that are not built yet: each answers
// as in a wrong state. Each one is removed from this file when its real
// definition lands.
#include "ZuroG3AlgorithmAPI.h"
#include "g3_lib.h"
#include "spd_mask.h"

extern "C" {

// Pattern detection state as verify reads it: no mask, no reference, off.
// Weak, so the pattern detection unit's own definitions take their place.
__attribute__((weak)) spd_mask_info *g_spd_info = nullptr;
__attribute__((weak)) g3_features *g_fixed_pattern_ref = nullptr;
__attribute__((weak)) uint8_t g_fixed_pattern_enable = 0;

__attribute__((weak)) int32_t g3_fix_pattern_finder(const g3_features *, g3_features *, const g3_option *,
                                                    int32_t *percentage)
{
    if (percentage != nullptr) {
        *percentage = 0;
    }
    return 0;
}
}
