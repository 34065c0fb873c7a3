// Feeds images of caller-chosen sizes to the image entry points of the
// auxiliary interface: the measures, every VDM coverage method, the best
// image of a stack, the block-quality figures, the conversions and the
// two-image match. Each image is an exact heap block of the stated size.
//
// Input: eight setting bytes (width, height, VDM type, stack count, border
// code, sensor selector, radius, heavy entry), then the pixels, repeated.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzImage.h"
#include "FuzzInput.h"
#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_aux_api.h"

namespace
{
std::vector<uint8_t> pixels(size_t n, const uint8_t *data, size_t size)
{
    std::vector<uint8_t> px(n);
    fuzzsupport::fillPixels(px.data(), n, data, size, 128);
    return px;
}

int32_t g_type = -1;

void useSensor(int32_t type)
{
    if (type == g_type) {
        return;
    }
    g3api_algorithm_uninitialization(nullptr, 0);
    const uint8_t zeros[64] = {};
    if (algorithm_initialization_by_sensor(zeros, 64, static_cast<uint32_t>(type), 0) != 0) {
        abort();
    }
    g_opt->ml_descriptor = 0;
    g_type = type;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *s = nullptr;
    if (!fuzzsupport::takeImageSettings(data, size, s)) {
        return 0;
    }
    static const int32_t kTypes[] = {29, 23, 35, 19};
    useSensor(kTypes[s[5] & 3]);
    const int32_t w = s[0] % 200;
    const int32_t h = s[1] % 80;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    const std::vector<uint8_t> px = pixels(n, data, size);
    auto img = fuzzsupport::exactCopy(px.data(), n);
    using fuzzsupport::check;

    int32_t v = 0;
    uint32_t u = 0;
    const int32_t wet = g3api_algo_wet_finger_detector(img.get(), w, h, &v);
    check(wet == 0 || wet == -1000);
    const int32_t bsd = g3api_algo_count_percentage_bsd(img.get(), w, h, &v);
    check(bsd == 0 || bsd == -1000 || bsd == -1002);
    const int32_t dark = g3api_wet_finger_detect(img.get(), w, h, s[6] % 8, 60, 14, &u);
    check(dark == 0 || dark == -1000);

    std::vector<uint8_t> mask(n + 1);
    const int32_t cov = g3api_algo_check_vdm_coverage(img.get(), w, h, mask.data(), s[2] % 11);
    check(cov >= -1);

    // A stack of up to four images of w x (h / count) rows.
    const int32_t count = 1 + (s[3] & 3);
    uint32_t index = 0;
    const int32_t good = g3api_algo_get_good_img(img.get(), w, h, w, h / count, 0, 0, &index);
    check(good == 0 || good == -1028 || good == -1009);
    check(good != 0 || index < static_cast<uint32_t>(count));

    int32_t pct = 0;
    // At most one of the network-heavy entries per input.
    const int heavy = s[7] % 5;
    if (heavy == 1) {
        g_opt->border_code = s[4] % 60;
        const int32_t q = g3api_get_img_percentage_qty(img.get(), w, h, &pct, &u);
        check(q == 0 || q == -1009 || q == -1028);
    }
    const int32_t q2 = g3api_get_img_qty(img.get(), w, h, &pct, &u);
    check(q2 == 0 || q2 == -1009 || q2 == -1028);

    if (heavy == 2 && n > 0) {
        std::vector<uint8_t> out(n);
        check(g3api_wet_to_normal(img.get(), out.data(), w, h) == 0);
        check(g3api_heavy_to_light(img.get(), out.data(), w, h) == 0);
    }
    if (heavy == 3) {
        _extract_info info{};
        info.width = w;
        info.height = h;
        std::vector<uint8_t> out(151 * 38);
        g3api_super_resolution_init(&info);
        const int32_t sr = g3api_super_resolution(img.get(), out.data(), &info);
        check(sr == 0 || sr == -1000 || sr == -1030);
        g3api_super_resolution_uninit(&info);
    }
    if (heavy == 4) {
        int32_t score = 0;
        int32_t dx = 0;
        const int32_t m = g3api_algo_match_two_image(img.get(), w, h, img.get(), w, h / count, &score, &dx,
                                                     nullptr, nullptr);
        check(m == 0 || m == -1 || m == -2 || m == -3 || m == -1000);
    }
    return 0;
}
