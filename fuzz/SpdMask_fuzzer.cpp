// Feeds arbitrary bytes to the sensor-pattern state reader. The first byte
// chooses the geometry (RI528 with its border rows, or VO520 without) and
// whether the info already holds an average; the rest is the stored state.
// An accepted state must pack back to the bytes it was read from, keep every
// counter within 0..5, and survive one more capture and a revocation; a
// refused one must leave the info as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KernelSysLib.h"
#include "spd_mask.h"

namespace
{

g3_option g_opt[2];

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

std::vector<uint8_t> snapshot(const spd_mask_info &info)
{
    std::vector<uint8_t> s(info.counters, info.counters + size_t(info.mask_width) * size_t(info.mask_height));
    if (info.average != nullptr) {
        s.insert(s.end(), info.average, info.average + size_t(info.width) * size_t(info.height));
    }
    s.push_back(uint8_t(info.frames));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7; // quiet
    if (g3api_set_opt(29, &g_opt[0]) != 0 || g3api_set_opt(19, &g_opt[1]) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const int sensor = data[0] & 1;
    const g3_option &opt = g_opt[sensor];
    const int32_t raw_w = sensor == 0 ? 120 : 57;
    const int32_t raw_h = sensor == 0 ? 25 : 46;
    spd_mask_info info{};
    check(spd_mask_info_init(&info, raw_w, raw_h, &opt) == 0);

    // A capture made from the input bytes (repeated), used to seed and to update.
    std::vector<uint8_t> raw(size_t(raw_w) * size_t(raw_h));
    for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = data[i % size];
    }
    auto update = [&]() {
        info.current = raw.data();
        info.width = raw_w;
        info.height = raw_h;
        const int32_t rc = spd_mask_begin(&info, &opt);
        check(rc == 0);
        check(spd_mask_finder(&info, &opt) == 0);
        spd_mask_end(&info);
    };
    if (data[0] & 2) {
        update();
    }

    const std::vector<uint8_t> before = snapshot(info);
    const uint8_t *stored = data + 1;
    const int32_t len = static_cast<int32_t>(size - 1);
    const int32_t rc = unpack_spd_mask_info(size > 1 ? stored : nullptr, len, &info);
    check(rc == 0 || rc == 3);
    if (rc != 0 || stored[0] == 0) {
        check(snapshot(info) == before);
    } else {
        const size_t n = size_t(info.mask_width) * size_t(info.mask_height);
        for (size_t i = 0; i < n; ++i) {
            check(info.counters[i] <= SPD_MAX_COUNTER);
            check((info.mask[0][i] != 0) == (info.counters[i] != 0));
        }
        uint8_t *packed = nullptr;
        int32_t packed_len = 0;
        check(pack_spd_mask_info(&info, &packed, &packed_len) == 0);
        check(packed_len <= len && memcmp(packed, stored, size_t(packed_len)) == 0);
        KSFree(packed);
        update();
        g3_features *set = g3_alloc_features(4);
        check(set != nullptr);
        set->count = 4;
        set->width = static_cast<uint16_t>(info.mask_width);
        set->height = static_cast<uint16_t>(info.mask_height);
        for (int i = 0; i < 4; ++i) {
            set->entries[i].x = static_cast<int8_t>(data[i % size]) * 2;
            set->entries[i].y = static_cast<int8_t>(data[(i + 1) % size]);
        }
        const int32_t pct = g3_revoke_features_by_spd_mask(info.mask, info.mask_width, info.mask_height, set);
        check(pct >= 0 && pct <= 100);
        g3_free_features(set);
    }
    spd_mask_info_uninit(&info);
    return 0;
}
