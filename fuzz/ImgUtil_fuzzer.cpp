// Runs the image utilities on sensor-like images of any content and of odd
// sizes: the first bytes choose the width, height, radii and target sizes,
// the rest are the pixels (repeated to fill the image). Every operation must
// stay inside its buffers (ASan) and keep its documented ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzImage.h"
#include "KernelSysLib.h"
#include "img_util.h"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *settings = nullptr;
    if (!fuzzsupport::takeImageSettings(data, size, settings)) {
        return 0;
    }
    // The ranges are w 1..96, h 1..64, r 0..15, nw 1..160, nh 1..120, with th and flags kept
    // whole; for example settings[3] = 170 gives nw = 1 + 170 % 160 = 11.
    const int32_t w = 1 + settings[0] % 96;
    const int32_t h = 1 + settings[1] % 64;
    const int32_t r = settings[2] % 16;
    const int32_t nw = 1 + settings[3] % 160;
    const int32_t nh = 1 + settings[4] % 120;
    const int32_t th = settings[5];
    const uint8_t flags = settings[6];
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    G3ByteImagePtr img(G3AllocByteImage(w, h));
    G3ByteImagePtr out(G3AllocByteImage(w, h));
    G3ByteImagePtr mask(G3AllocByteImage(w, h));
    if (!img || !out || !mask) {
        return 0;
    }
    fuzzsupport::fillPixels(img.get()[0], n, data, size, 0);
    // block is a flat copy of the pixels for the routines that take a single buffer, and b2 is
    // refreshed from it before each in-place step.
    std::vector<uint8_t> block(img.get()[0], img.get()[0] + n);

    check(G3SmoothImage(out.get(), img.get(), w, h, r) == 0);
    check(G3MedianImage(out.get(), img.get(), w, h, r) == 0);
    G3ByteImagePtr res(resample_image(block.data(), w, h, nw, nh));
    check(res != nullptr);
    std::vector<uint8_t> b2 = block;
    check(medium_filter(b2.data(), w, h) == 0);
    // Cropping is expected to succeed only when the target fits inside the image; for example w =
    // 40 with nw = 50 must give -1002.
    check(crop_central_image8_g3(b2.data(), w, h, nw, nh) == ((nw <= w && nh <= h) ? 0 : -1002));

    int32_t cov = -1;
    // flags % 3 picks a mode from 0..2, the threshold 64 + th lies in 64..319, and bit 2 of flags
    // is passed through.
    const int32_t rc = count_percentage_bsd_opt2(img.get(), w, h, mask.get(), flags % 3, 64 + th, flags & 4, &cov);
    // This routine must refuse images under 6 pixels in either direction, while count_percentage
    // below refuses those under 14; cov is checked only after a success.
    check(rc == ((w < 6 || h < 6) ? -1002 : 0));
    check(rc != 0 || (cov >= 0 && cov <= 128));
    const int32_t rc2 = count_percentage(img.get(), w, h, mask.get(), &cov);
    check(rc2 == ((w < 14 || h < 14) ? -1002 : 0));
    check(rc2 != 0 || (cov >= 0 && cov <= 128));
    int32_t spread = 0;
    // Bit 3 of flags decides whether a mask row or a null mask is passed.
    check(check_vdm_sbsd(block.data(), w, h, (flags & 8) ? mask.get()[0] : nullptr, &spread) ==
          ((w < 6 || h < 6) ? -1002 : 0));
    uint32_t share = 0;
    check(count_dark_percentage_bias(nullptr, img.get(), w, h, r, th, 10, 2, &share) == 0 && share >= 2 &&
          share <= 100);
    int32_t wet = 0;
    // The wet result is a percentage in 0..100 or the value 255.
    check(wet_finger_detector(img.get(), w, h, &wet) == 0 && ((wet >= 0 && wet <= 100) || wet == 255));
    uint32_t pct = 0;
    check(get_wet_percentage(img.get(), w, h, &pct) == ((w < 3 || h < 3) ? -1002 : 0) && pct <= 100);

    std::vector<int32_t> labels(n);
    // Bit 4 of flags and 1 + (flags >> 5), which lies in 1..8, set the labelling; there is always
    // at least one label, and every pixel's label is below the count.
    const int32_t count = connected(block.data(), labels.data(), w, h, flags & 16, 1 + (flags >> 5));
    check(count >= 1 && count <= static_cast<int32_t>(n));
    for (int32_t l : labels) {
        check(l >= 0 && l < count);
    }
    b2 = block;
    check(blob_img_filter(b2.data(), w, h, th, 0) == 0);
    std::vector<uint8_t> d(n);
    dilated_3x3(block.data(), d.data(), w, h, th);
    check(erode_3x3(block.data(), d.data(), w, h, th) == 0);
    uint8_t hi = 0, lo = 0;
    // Bit 5 of flags is passed on, and the threshold returned must be a grey level no lower than
    // lo.
    const int32_t t = otsu_info_all(block.data(), static_cast<int32_t>(n), &hi, &lo, flags & 32);
    check(t >= 0 && t <= 255 && lo <= t);
    b2 = block;
    auto_gap(b2.data(), static_cast<int32_t>(n), 150, 80, flags & 64);
    check(intensity_normalize(img.get(), w, h, 5) == 0);
    // The window runs from r to r + 1, with th reduced to 0..15.
    check(moving_normalize(img.get(), w, h, r, r + 1, th % 16) == 0);
    return 0;
}
