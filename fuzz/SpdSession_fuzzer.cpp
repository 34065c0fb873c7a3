// Feeds arbitrary bytes to the sensor-pattern entry points as a caller's
// captures and saved mask: the raw size and the sensor's settings (bytes 0,
// 1), the saved mask's size
// (bytes 2, 3, around the record's own), then the pixels, repeated as
// needed. The session's block mask takes the saved mask (only of its own
// size) and two captures; the per-pixel SPD takes the same captures and
// revokes features placed by the input. Counters stay in range and nothing
// is read or written outside its image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KernelSysLib.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_spd.h"

namespace
{

g3_option g_options[2];

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

// w x h bytes of the input from offset `from`, repeated; zeros without input.
std::vector<uint8_t> pixels(const uint8_t *data, size_t size, size_t from, int32_t w, int32_t h)
{
    std::vector<uint8_t> out(size_t(w) * size_t(h), 0);
    for (size_t i = 0; i < out.size() && size > 0; ++i) {
        out[i] = data[(from + i) % size];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7; // quiet
    if (g3api_set_opt(29, &g_options[0]) != 0 || g3api_set_opt(19, &g_options[1]) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > 65536) {
        return 0;
    }
    const int sensor = data[1] >> 7;           // RI528 or VO520 settings
    const int32_t raw_w = 1 + data[0] % 128;         // 1..128
    const int32_t raw_h = 1 + (data[1] & 0x3F) % 48; // 1..48
    g_opt = &g_options[sensor];
    const uint8_t *pix = data + 4;
    const size_t npix = size - 4;

    // Block-mask SPD through the session.
    const int32_t init = g3api_init_spd(raw_w, raw_h);
    if (init == 0) {
        const int32_t mw = g_spd_info->mask_width + (int8_t(data[2]) % 3);
        const int32_t mh = g_spd_info->mask_height + (int8_t(data[3]) % 3);
        if (mw > 0 && mh > 0) {
            const std::vector<uint8_t> saved = pixels(pix, npix, 0, mw, mh);
            const int32_t rc = g3api_set_spd_mask(saved.data(), mw, mh);
            check(rc == ((mw == g_spd_info->mask_width && mh == g_spd_info->mask_height) ? 0 : -1028));
        }
        for (size_t k = 0; k < 2; ++k) {
            const std::vector<uint8_t> cap = pixels(pix, npix, k * 7, raw_w, raw_h);
            uint32_t ow = 0, oh = 0;
            const uint8_t *mask = g3api_get_spd_mask(cap.data(), raw_w, raw_h, &ow, &oh);
            if (mask != nullptr) {
                check(int32_t(ow) == g_spd_info->mask_width && int32_t(oh) == g_spd_info->mask_height);
            }
        }
    } else {
        check(g_spd_info == nullptr);
    }
    g3api_uninit_spd();

    // Per-pixel SPD on the same captures.
    g3_spd_info info{};
    if (g3_spd_info_init(&info, raw_w, raw_h, g_opt) != nullptr) {
        for (size_t k = 0; k < 3; ++k) {
            const std::vector<uint8_t> cap = pixels(pix, npix, k * 5, raw_w, raw_h);
            uint8_t **img = G3AllocByteImage(raw_w, raw_h);
            check(img != nullptr);
            memcpy(img[0], cap.data(), cap.size());
            info.current = img;
            info.width = raw_w;
            info.height = raw_h;
            if (g3_spd_begin(&info, 0, g_opt) == 0) {
                check(g3_spd_finder(&info, g_opt) >= 0);
                g3_spd_end(&info);
            }
        }
        const size_t cells = size_t(info.map_width) * size_t(info.map_height);
        for (size_t i = 0; i < cells; ++i) {
            check(info.map[0][i] <= G3_SPD_MAX_COUNTER);
        }
        // Features placed by the input, some outside the map.
        g3_features *set = g3_alloc_features(8);
        check(set != nullptr);
        set->count = 8;
        for (int32_t i = 0; i < 8; ++i) {
            set->entries[i].x = int32_t(int8_t(data[(4 + 2 * i) % size])) * 2;
            set->entries[i].y = int32_t(int8_t(data[(5 + 2 * i) % size]));
        }
        const int32_t pct = g3_spd_revoke(&info, set, g_opt);
        check(pct >= 0 && pct <= 100);
        g3_free_features(set);
    }
    g3_spd_info_uninit(&info);
    check(info.enabled == 0);
    g_opt = nullptr;
    return 0;
}
