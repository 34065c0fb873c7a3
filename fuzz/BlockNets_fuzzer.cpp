// Block detectors and border generators on caller-given sizes and image
// bytes: grids and R/K outside their contracts must be refused, and nothing
// may read or write outside the image, the record or the extended image.
#include "dl_api.h"
#include "g3_table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8) {
        return 0;
    }
    const int mode = data[0] % 8;
    const int32_t W = data[1] % 80, H = data[2] % 80; // sizes kept small so runs stay fast
    const int32_t NX = int8_t(data[3]), NY = int8_t(data[4]);
    const int32_t R = int8_t(data[5]), K = int8_t(data[6]);
    data += 8;
    size -= 8;
    // The image: the input bytes repeated to W x H (an exact-size buffer so
    // the sanitizer sees any read past it).
    std::vector<uint8_t> img(size_t(W) * size_t(H));
    for (size_t i = 0; i < img.size(); ++i) {
        img[i] = size > 0 ? data[i % size] : uint8_t(i);
    }
    mlqty_blocks rec{};
    switch (mode) {
    case 0:
        MLfinger_detect_three_type_16(img.data(), W, H, NX, NY, VGG_WEIGHT_BLOCK_QTY_RI528, &rec);
        break;
    case 1:
        MLfinger_detect_three_type_616_16(img.data(), W, H, NX, NY, VGG_WEIGHT_BLOCK_QTY_ZA616, &rec);
        break;
    case 2:
        MLfinger_detect_three_type(img.data(), W, H, NX, NY, VGG_WEIGHT_ET713_QTY, &rec);
        break;
    case 3:
        MLfinger_detect_three_type_circle(img.data(), W, H, NX, NY, R * 4, VGG_WEIGHT_ET713_QTY, &rec);
        break;
    default: {
        // Extended image sized exactly for R and K when they are in range.
        const int32_t r = R < 0 ? 0 : R, k = K < 0 ? 0 : K;
        std::vector<uint8_t> ext(size_t(W + 2 * k) * size_t(H + 2 * r));
        std::vector<uint8_t> work(ML_EDGE_11TO5_WORK_BYTES);
        int32_t w = W, h = H;
        if (mode == 4) {
            MLgenerate_edge(img.data(), ext.data(), &w, &h, R, K, VGG_WEIGHT_RI528_PREDICT_BOUNDARY,
                            work.data());
        } else if (mode == 5) {
            MLgenerate_edge_7to3(img.data(), ext.data(), &w, &h, R, K, VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3,
                                 work.data());
        } else if (mode == 6) {
            MLgenerate_edge_11to5(img.data(), ext.data(), &w, &h, R, K,
                                  VGG_WEIGHT_ET617_PREDICT_BOUNDARY_11to5, work.data());
        } else {
            std::vector<uint8_t> dst(img.size());
            MLgenerate_WettoNormal(img.data(), dst.data(), W, H, Jun01_w2n_1995_W2N_table);
        }
        break;
    }
    }
    return 0;
}
