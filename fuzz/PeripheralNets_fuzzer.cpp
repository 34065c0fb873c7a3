// Image-type, palm, water, VDM, latent, compatibility and fake-finger front
// ends and the preprocessing on caller-given sizes and image bytes: sizes
// outside a network's layout must be refused, and nothing may read or write
// outside the image, the tables or the result buffers.
#include "dl_api_peripheral.h"
#include "g3_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace
{
// Small seeded tables of every layout (one copy, exact length).
const std::vector<int32_t> &table(size_t n)
{
    static std::map<size_t, std::vector<int32_t>> cache;
    std::vector<int32_t> &t = cache[n];
    if (t.empty()) {
        std::mt19937 g{static_cast<uint32_t>(n)};
        t.resize(n);
        for (int32_t &v : t) {
            v = int32_t(g() % 4096) - 2048;
        }
    }
    return t;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6) {
        return 0;
    }
    const int mode = data[0] % 12;
    // Sizes near the layouts' own (they are refused otherwise) or anything small.
    const bool near = (data[1] & 1) != 0;
    const int32_t W = near ? 100 + data[2] % 110 : data[2] % 64;
    const int32_t H = near ? 15 + data[3] % 190 : data[3] % 64;
    const int32_t arg = int8_t(data[4]);
    // The latent front end's second parameter: zero or not (read here, as the
    // image bytes that follow may be none).
    const bool zeroSecond = data[5] % 4 == 0;
    data += 6;
    size -= 6;
    std::vector<uint8_t> img(size_t(W) * size_t(H));
    for (size_t i = 0; i < img.size(); ++i) {
        img[i] = size > 0 ? data[i % size] : uint8_t(i);
    }
    std::vector<int32_t> planes(img.size() * 2);
    for (size_t i = 0; i < planes.size(); ++i) {
        planes[i] = img.empty() ? 0 : int32_t(img[i % img.size()]) * 20 - 2550;
    }
    int32_t pct[2];
    switch (mode) {
    case 0:
        MLimage_type_ZA616(img.data(), W, H, table(ML_LEN_SIX_CLASSES_616).data());
        break;
    case 1:
        MLpalm_touch_general(img.data(), W, H, table(ML_LEN_PALM_616).data(), pct, arg);
        MLpalm_touch_general1C(img.data(), W, H, table(ML_LEN_PALM_1C).data(), pct, arg);
        break;
    case 2:
        MLpalm_touch_ET617(planes.data(), W, H, table(ML_LEN_PALM_ET617).data(), pct, arg);
        break;
    case 3:
        ML_detect_water(planes.data(), W, H, table(ML_LEN_WATER).data(), pct);
        ML_detect_water_617(planes.data(), W, H, table(ML_LEN_WATER_617).data(), pct);
        break;
    case 4:
        MLvdm_check(img.data(), W, H, table(ML_LEN_VDM_57X46).data());
        MLvdm_528_check_crop_116(img.data(), W, H, table(ML_LEN_VDM_116).data());
        break;
    case 5:
        MLvgg_inference_predict_VDM_RI528(planes.data(), W, H, WGT_VDM_528);
        break;
    case 6:
    case 7: {
        std::vector<uint16_t> a(img.size()), b(img.size());
        for (size_t i = 0; i < img.size(); ++i) {
            a[i] = uint16_t(img[i] << 4);
            b[i] = uint16_t(img[img.size() - 1 - i] << 4);
        }
        if (mode == 6) {
            std::vector<int32_t> params(2 + ML_LEN_CNN_LATENT);
            params[0] = arg * 16;
            params[1] = zeroSecond ? 0 : arg;
            std::copy_n(table(ML_LEN_CNN_LATENT).begin(), ML_LEN_CNN_LATENT, params.begin() + 2);
            MLlatent_predict_G5_diagonal_pixels(a.data(), b.data(), W, H, params.data());
        } else {
            MLbds_compatibility(a.data(), b.data(), W, H, arg,
                                table(size_t(ml_vgg6_linear_length(100, 100))).data());
        }
        break;
    }
    case 8:
        MLfake_fingerprint_test_516_int8(img.data(), W, H, table(ML_LEN_ET516).data());
        MLfake_fingerprint_test_516_int16_2(img.data(), W, H, table(ML_LEN_ET516_2).data());
        break;
    case 9:
        MLimage_median_filter_2x2(img.data(), W, H);
        MLcontrast_stretching(img.data(), W, H, arg);
        histogram_equalize(img.data(), W, H);
        break;
    case 10: {
        std::vector<int32_t> rec(12);
        for (size_t i = 0; i < rec.size(); ++i) {
            rec[i] = img.empty() ? 0 : int32_t(img[i % img.size()]) * arg;
        }
        MLlatent_predict_G5_pair(rec.data(), table(ML_LEN_FC6_LATENT).data());
        MLlatent_predict(rec[0], rec[1], rec[2], rec[3], rec[4], rec[5], table(ML_LEN_FC4).data());
        break;
    }
    default:
        MLpalm_touch_ZA616(img.data(), W, H, table(ML_LEN_PALM_616).data());
        break;
    }
    return 0;
}
