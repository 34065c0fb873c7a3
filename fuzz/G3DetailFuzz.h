// Fixed small feature sets the detail fuzzer reads its records against; the
// records test writes its seeds against the same sets.
#pragma once
#include "g3_lib.h"

namespace g3fuzz
{

constexpr int32_t kDetailSetSize = 12;

// Set k of the fixed sets: n valid entries of descriptor type 2.
inline g3_features *fixedDetailSet(int32_t k, int32_t n = kDetailSetSize)
{
    g3_features *s = g3_alloc_features(n);
    if (s == nullptr) {
        return nullptr;
    }
    s->count = n;
    s->width = 100;
    s->height = 60;
    s->desc_type = 2;
    for (int32_t i = 0; i < n; ++i) {
        g3_feature &e = s->entries[i];
        e.x = 3 * i + k;
        e.y = 2 * i;
        e.angle = static_cast<int16_t>((i * 7 + k) % 360);
        e.response = 100 + static_cast<uint32_t>(i);
        e.descriptor[0] = static_cast<uint8_t>(i + k);
    }
    return s;
}

} // namespace g3fuzz
