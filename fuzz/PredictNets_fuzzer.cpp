// Match-prediction callbacks and front ends, and the descriptor front ends,
// on caller-given grid sizes, map shapes and contents: grids and maps that
// are not the network's must give 0 (or -1 for a descriptor), and nothing may
// read or write outside the maps, the patch or the work area.
#include "KernelSysLib.h"
#include "dl_api_predict.h"
#include "g3_dl_interface.h"
#include "g3_lib.h"
#include "g3_lib_image.h"
#include "g3_table.h"
#include "ml_model_predict.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8) {
        return 0;
    }
    const int mode = data[0] % 4;
    const int32_t w = data[1] % 64, h = data[2] % 24;       // grid passed to the callback
    const int32_t mw = data[3] % 64, mh = 1 + data[4] % 23; // grid the maps really have (a block has rows)
    const uint8_t present = data[5];                        // which maps exist
    const int32_t n = data[6] % 40;                         // descriptor patch side
    data += 8;
    size -= 8;
    auto byte = [&](size_t i) { return size > 0 ? data[i % size] : uint8_t(i); };
    switch (mode) {
    case 0:
    case 1: {
        uint16_t **dist = (present & 1) ? G3CAllocUShortImage(mw, mh) : nullptr;
        uint16_t **resp = (present & 2) ? G3CAllocUShortImage(mw, mh) : nullptr;
        uint8_t **part = (present & 4) ? G3CAllocByteImage(mw, mh) : nullptr;
        uint8_t **uniq = (present & 8) ? G3CAllocByteImage(mw, mh) : nullptr;
        const size_t cells = size_t(mw) * size_t(mh);
        for (size_t i = 0; i < cells; ++i) {
            if (dist != nullptr) {
                dist[0][i] = uint16_t(byte(2 * i) | (byte(2 * i + 1) << 8));
            }
            if (resp != nullptr) {
                resp[0][i] = uint16_t(byte(i + 7) << 5);
            }
            if (part != nullptr) {
                part[0][i] = byte(i + 3) & 1;
            }
            if (uniq != nullptr) {
                uniq[0][i] = byte(i + 5);
            }
        }
        g3_check_block b{dist, resp, part, uniq};
        const int32_t *table = mode == 0 ? WGT_IMAGE_MATCH_PREDICT : VGG_WEIGHT_RI528_PREDICT;
        for (int32_t type : {29, 21, 22, 23, 28, 35}) {
            if (g3_predict_net_fn f = g3_select_predict_net(type)) {
                f(&b, w, h, table);
            }
        }
        // Front ends take flat maps: pass them only with their true size.
        if (dist != nullptr && resp != nullptr && part != nullptr && uniq != nullptr) {
            MLmatch_predict_RI528_5ch(dist[0], resp[0], part[0], uniq[0], mw, mh, WGT_IMAGE_MATCH_PREDICT);
            MLmatch_predict_RI528_50x10(dist[0], resp[0], mw, mh, VGG_WEIGHT_RI528_PREDICT);
        }
        G3FreeImage(dist);
        G3FreeImage(resp);
        G3FreeImage(part);
        G3FreeImage(uniq);
        break;
    }
    default: {
        std::vector<uint8_t> patch(size_t(n) * size_t(n));
        for (size_t i = 0; i < patch.size(); ++i) {
            patch[i] = byte(i);
        }
        uint8_t desc[16] = {};
        void *work = mode == 2 ? MLdescriptor_init() : ml_vgg_descriptor_init();
        if (work != nullptr) {
            if (mode == 2) {
                IMLDescriptor_ET617_18x18(patch.data(), n, VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR, desc, work);
            } else if (n == 32) {
                MLdescriptor_32(patch.data(), n, VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR, desc, work);
            } else if (n == 16) {
                MLdescriptor_16(patch.data(), n, VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR, desc, work);
            }
        }
        MLdescriptor_uninit(work);
        break;
    }
    }
    return 0;
}
