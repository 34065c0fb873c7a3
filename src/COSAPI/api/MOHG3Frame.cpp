/*
 * Copies the raw frame into a working image and runs the crop, rotate and rescale steps that the
 * sensor row switches on, in that order. Each step writes into a second buffer, and its result is
 * copied back, so the next step reads the current image. The width and height are tracked as the
 * steps change them, and dumpCode records whether any step ran.
 */
#include "MOHG3Frame.h"

#include <algorithm>

#include "LocalStorage_BMP.h"

CosRet MOHG3_PrepareFrame(const G3SensorParams &s, const uint8_t *frame, uint64_t length,
                          std::vector<uint8_t> &out, uint32_t &dumpCode)
{
    // Each side is at most 2^32 - 1, so width x height stays within 64 bits.
    constexpr uint64_t kSide = 0xFFFFFFFFu; // keeps every product below in 64 bits
    out.clear();
    // Both outputs are reset first, so any refusal leaves out empty and dumpCode at UNKOWN.
    dumpCode = static_cast<uint32_t>(CosRet::UNKOWN);
    if (frame == nullptr || s.rawWidth > kSide || s.rawHeight > kSide || s.outputWidth > kSide ||
        s.outputHeight > kSide)
        return CosRet::ARGUMENTBAD;
    const uint64_t rawBytes = s.rawWidth * s.rawHeight;
    const uint64_t outBytes = s.outputWidth * s.outputHeight;
    if (rawBytes == 0 || outBytes == 0 || outBytes > rawBytes)
        return CosRet::ARGUMENTBAD;
    // The module must send a whole raw frame.
    if (length < rawBytes)
        return CosRet::RECEIVE_DATA_INVALID;
    // Only the first rawBytes are copied, so bytes past a whole frame are ignored. Both buffers
    // are sized for the raw frame, which is the largest image any step produces.
    std::vector<uint8_t> image(frame, frame + rawBytes);
    std::vector<uint8_t> work(rawBytes);
    uint64_t w = s.rawWidth, h = s.rawHeight;
    uint32_t code = static_cast<uint32_t>(CosRet::UNKOWN);
    // Cropping is skipped without an error when the raw frame is smaller than the crop window.
    if (s.crop != 0 && s.rawWidth >= s.cropWidth && s.rawHeight >= s.cropHeight) {
        const uint32_t rc =
            LocalStorage_BMP::crop_image(image.data(), work.data(), w, h, s.cropWidth, s.cropHeight);
        if (rc != 0)
            return static_cast<CosRet>(rc);
        w = s.cropWidth;
        h = s.cropHeight;
        std::copy_n(work.begin(), w * h, image.begin());
        code = 0;
    }
    if (s.rotate != 0) {
        const uint32_t rc = LocalStorage_BMP::rotateBmp(w, h, image.data(), work.data());
        if (rc != 0)
            return static_cast<CosRet>(rc);
        std::copy_n(work.begin(), w * h, image.begin());
        // Rotating turns a w x h image into h x w.
        std::swap(w, h);
        code = 0;
    }
    if (s.rescale != 0) {
        const uint32_t rc =
            LocalStorage_BMP::resaleBmp(w, h, image.data(), s.outputWidth, s.outputHeight, work.data());
        if (rc != 0)
            return static_cast<CosRet>(rc);
        std::copy_n(work.begin(), outBytes, image.begin());
        code = 0;
    }
    // Without a rescale step, the first output width x output height bytes of the current image
    // are taken; outBytes ≤ rawBytes keeps this inside the buffer.
    out.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(outBytes));
    dumpCode = code;
    return CosRet::OK;
}
