// Feeds arbitrary sensor images and settings to keypoint detection: the
// first bytes pick the image size and the settings (derivative method,
// margins, spacing, threshold, descriptor kinds and sampling, orientation
// histogram, extra orientations, learned descriptor), the rest are pixels.
// Every call must end in a set or a refusal with nothing read outside the
// image and nothing leaked; every kept entry has an angle in 0..359.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KernelSysLib.h"
#include "g3_extract.h"

namespace
{

int32_t fakeNet(const uint8_t *patch, int32_t n, const int32_t *, uint8_t *descriptor, void *)
{
    uint32_t s = 0;
    for (int32_t i = 0; i < n * n; ++i) {
        s = s * 31 + patch[i];
    }
    memcpy(descriptor, &s, sizeof(s));
    return (s & 7) == 0 ? -1 : 0;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t next() { return size > 0 ? (--size, *data++) : 0; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7; // quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    const int32_t w = 3 + in.next() % 126;
    const int32_t h = 3 + in.next() % 126;
    g3_option o{};
    o.derivative_method = in.next() % 4;
    o.keypoint_margin = in.next() % 14;
    o.keypoint_spacing = in.next() % 12;
    o.keypoint_threshold = (in.next() % 32) * 64 - 64;
    o.max_keypoints = in.next() % 80;
    o.descriptor_type = in.next() % 5;
    o.descriptor_mode = in.next() & 1;
    o.border_margin = in.next() % 12;
    o.smooth_size = in.next() % 24;
    o.orientation_param = (in.next() % 8) * 50;
    o.second_angle_ratio = (in.next() & 1) ? 900 : 0;
    o.angle_histogram = (in.next() % 80) * 10 + in.next() % 10;
    o.ml_descriptor = (in.next() % 4) == 0;
    o.descriptor_net = (in.next() & 1) ? fakeNet : nullptr;

    uint8_t **img = G3AllocByteImage(w, h);
    if (img == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < w * h; ++i) {
        img[0][i] = in.size > 0 ? in.next() : static_cast<uint8_t>(i * 37);
    }
    g3_extract_work *work = alloc_extract(&o);
    if (work != nullptr) {
        work->image = convert_to(img, w, h);
        work->mask = G3CAllocByteImage(w, h);
        work->byte_image = img;
        work->width = w;
        work->height = h;
        if (work->image != nullptr && work->mask != nullptr) {
            gaussian_1D_convolution(work->image, nullptr, 10 + o.smooth_size % 11);
            for (int32_t i = 0; i < w * h; i += 7) {
                work->mask[0][i] = (img[0][i] & 0x80) ? 255 : 0; // some background
            }
            int32_t rc = 0;
            g3_features *set = feature_detection(work, &o, &rc);
            if (set != nullptr) {
                for (int32_t i = 0; i < set->count; ++i) {
                    if (set->entries[i].angle < 0 || set->entries[i].angle >= 360) {
                        abort();
                    }
                }
            } else if (rc == 0) {
                abort();
            }
            g3_free_features(set);
        }
        free_extract(work);
    }
    G3FreeImage(img);
    return 0;
}
