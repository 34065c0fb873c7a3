// Runs the finger tests, block quality, VDM routines and the ID image
// library's measuring routines on images of any content and size: the first
// bytes choose the width, height, block grid, mode, band, steps and bias,
// the rest are the pixels (repeated to fill the image). Every routine must
// refuse what it cannot serve before reading (ASan), stay inside its
// buffers and keep its results in their ranges.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzImage.h"
#include "IDImageStats.h"
#include "ImageDetectFinger.h"
#include "ImageDetectVdm.h"
#include "KernelSysLib.h"
#include "g3_table.h"

using fuzzsupport::check;
using Owned = fuzzsupport::Owned<IDImage, IDFree2DImage>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *settings = nullptr;
    if (!fuzzsupport::takeImageSettings(data, size, settings)) {
        return 0;
    }
    const int32_t w = 1 + settings[0] % 160;
    const int32_t h = 1 + settings[1] % 80;
    const int32_t nx = settings[2] % 18; // 0..17: empty grids and more than 255 blocks too
    const int32_t ny = settings[3] % 18;
    const int32_t mode = settings[4] % 4;
    const int32_t band = int32_t(settings[5] % 10) - 1;
    // -1 and 0 are refused; real steps from 8 keep each run short.
    const int32_t step = settings[6] % 13 < 2 ? int32_t(settings[6] % 13) - 1 : 6 + settings[6] % 13;
    const int32_t bias = int32_t(settings[7]) - 128;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<uint8_t> px(n);
    fuzzsupport::fillPixels(px.data(), n, data, size, 128);

    // Finger tests on their own copies (some write over the image).
    std::vector<uint8_t> work = px;
    int32_t corners = -1, edges = -1;
    const int32_t like = IPis_fp_image_lite_core(work.data(), w, h, &corners, &edges, mode);
    check(like == -1001 || like == -1002 || (like >= 0 && like <= 256));
    const int32_t dark = navi_count_percentage(px.data(), w, h, nullptr);
    check(dark >= -3 && dark <= 100);
    int32_t pct = -1;
    const int32_t raw = IPis_fp_image_raw_info(px.data(), w, h, &pct);
    check(raw >= 0 && raw <= 12);
    check(IPis_fp_image_raw(px.data(), w, h, band) >= 0);

    IDBlockDetectRecord rec;
    memset(&rec, 0xAB, sizeof rec);
    const int32_t finger = vgg_finger_detect(px.data(), w, h, nx, ny, bias, VGG_WEIGHT, 0, &rec);
    check(finger == 0 || finger == 1);
    check(rec.count == 0xAB || (rec.count >= 1 && rec.percent <= 100));
    check(IPvgg_finger_detect(nullptr, px.data(), w, h, nullptr) >= 0);
    std::vector<int32_t> blocks(static_cast<size_t>(nx) * static_cast<size_t>(ny) * 1024 + 1024);
    const IDBlockSampling s{px.data(), w, h, nx, ny, 16 + 16 * (mode & 1)};
    const int32_t sampled = vgg_sample_blocks(&s, blocks.data(), rec.offsets);
    check(sampled >= 0 && sampled <= 255);

    int32_t quality = -1;
    if (IDapi_get_img_qty(px.data(), w, h, &quality) == 0) {
        check(quality >= 0);
    }
    pct = quality = -1;
    // The resampled form runs a network per block: one input in four.
    if (mode == 3 && IDapi_get_img_qty617(px.data(), w, h, &pct, &quality) == 0) {
        check(quality >= 0 && pct >= 0 && pct <= 100);
    }
    std::vector<uint8_t> fg(n);
    check(_IPcount_percentage_bsd2(px.data(), w, h, fg.data()) >= 0);

    // VDM routines.
    const int32_t cov = IP613_check_vdm_coverage(px.data(), w, h, step, step + (mode & 1));
    check(cov >= -1 && cov <= 100);
    int32_t vdm = -1;
    const int32_t rc = IPml_vdm_RI528(px.data(), w, h, WGT_VDM_528, &vdm);
    check(rc == -1000 || rc == -1001 || (rc == 0 && vdm >= 0 && vdm <= 100));
    work = px;
    IPremove_vertical_line_byte(work.data(), w, h);
    IDvdm_to_gray(work.data(), w, h);
    check(IDcheck_edge_length(fg.data(), w, h) >= 0);
    check(IDmask_area(fg.data(), w, h) >= 0);

    // Measuring routines of the ID image library.
    Owned img(IDAllocByteImage(w, h));
    Owned out(IDAllocByteImage(w, h));
    if (img.p == nullptr || out.p == nullptr) {
        return 0;
    }
    memcpy(img.p[0], px.data(), n);
    const int32_t bsd = IDcount_percentage_bsd_opt2(img.p, w, h, out.p, mode % 3, 128 + bias, mode & 1);
    check(bsd >= 0 && bsd <= 128);
    check(IDCheckImageCorner(img.p, w, h, bias) <= 4);
    check(IDCheckImageCornerByIntensity(img.p, w, h, bias + 128) <= 4);
    int32_t half = -1, largest = -1;
    const int32_t groups = IDFindBlackGroupCount(img.p, w, h, &half, &largest);
    check(groups == -1002 || (groups >= 1 && groups <= 254));
    std::vector<uint8_t> mask(n);
    for (size_t i = 0; i < n; ++i) {
        mask[i] = (px[i] & 31) == 0 ? 1 : 0; // a few bad pixels
    }
    work = px;
    check(IPbadpointfix(work.data(), w, h, mask.data(), 1 + (mode & 1)) >= 0);
    return 0;
}
