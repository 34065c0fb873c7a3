// Image record, grey range and spread, max-min stretch and the resampler.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "IDTestUtil.h"
#include "KernelSysLibHooks.h"

using namespace idtest;

namespace
{

class IDImageTest : public ::testing::Test
{
protected:
    // Clears any injected allocation failure so it cannot carry into the next test.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

TEST_F(IDImageTest, RecordIsRowPointersThenOneZeroedPixelBlock)
{
    for (int elem : {1, 4}) {
        ImagePtr img(IDAllocTypeImage(7, 5, elem));
        ASSERT_NE(img, nullptr);
        // Pixels start just after the h row pointers, and row y begins y * w * elem bytes into
        // that block.
        const uint8_t *block = reinterpret_cast<uint8_t *>(img.get()) + 5 * sizeof(IDImage);
        for (int y = 0; y < 5; ++y) {
            EXPECT_EQ(img.get()[y], block + size_t(y) * 7 * elem);
        }
        for (int i = 0; i < 7 * 5 * elem; ++i) {
            EXPECT_EQ(block[i], 0);
        }
    }
    ImagePtr ints(IDAllocIntImage(3, 2));
    IDRow32(ints.get(), 1)[2] = -7;
    // Row 1, column 2 of a 3-wide int image is flat index 1 * 3 + 2 = 5.
    EXPECT_EQ(reinterpret_cast<int32_t *>(ints.get()[0])[5], -7);
}

TEST_F(IDImageTest, AllocationRejectsBadSizesAndReportsOutOfMemory)
{
    // Zero or negative sizes, a zero element size and products too large to fit must all give
    // null.
    const int bad[][3] = {{0, 5, 1},
                          {5, 0, 1},
                          {-1, 5, 1},
                          {5, -3, 4},
                          {5, 5, 0},
                          {INT_MAX, INT_MAX, INT_MAX},
                          {INT_MAX, 1 << 30, 16}};
    for (const auto &b : bad) {
        EXPECT_EQ(IDAllocTypeImage(b[0], b[1], b[2]), nullptr) << b[0] << " " << b[1] << " " << b[2];
    }
    KSTestFailNthAlloc(1);
    EXPECT_EQ(IDAllocByteImage(4, 4), nullptr);
    // Freeing null must be tolerated by both free functions.
    IDFreeImage(nullptr, 3);
    IDFree2DImage(nullptr);
}

TEST_F(IDImageTest, CopyAndBlockSize)
{
    std::vector<uint8_t> px(12);
    for (size_t i = 0; i < px.size(); ++i) {
        // i * 19 wraps modulo 256 in the byte cast.
        px[i] = uint8_t(i * 19);
    }
    ImagePtr src = bytes(4, 3, px);
    ImagePtr dst = filled(4, 3, 0);
    IDCopyByteImage(dst.get(), src.get(), 4, 3);
    EXPECT_EQ(pixels(dst.get(), 4, 3), px);
    int32_t bw = -1, bh = -1;
    IDComputeBlockedImageSize(120, 25, &bw, &bh);
    EXPECT_EQ(bw, 7);
    EXPECT_EQ(bh, 1);
    IDComputeBlockedImageSize(15, 16, &bw, &bh);
    EXPECT_EQ(bw, 0);
    EXPECT_EQ(bh, 1);
}

// Interior of (iw x ih) values base + y * iw + x inside a frame of `frame`
// pixels holding `border`.
std::vector<uint8_t> framed(int iw, int ih, int frame, int base, uint8_t border)
{
    // The frame surrounds the interior on all four sides.
    const int w = iw + 2 * frame;
    const int h = ih + 2 * frame;
    std::vector<uint8_t> px(size_t(w) * h, border);
    for (int y = 0; y < ih; ++y) {
        for (int x = 0; x < iw; ++x) {
            px[size_t(y + frame) * w + x + frame] = uint8_t(base + y * iw + x);
        }
    }
    return px;
}

TEST_F(IDImageTest, GreyRangeIsThePercentileBandOfTheInterior)
{
    // 100 interior values 0..99: q = 1, lo = 1, hi = 97.
    EXPECT_EQ(image_data_range_roi(framed(10, 10, 1, 0, 255).data(), 12, 12), 96);
    // The border value does not matter: interior 40..139 gives the same 96.
    EXPECT_EQ(image_data_range_roi(framed(10, 10, 1, 40, 0).data(), 12, 12), 96);
    // A flat image has range 0.
    EXPECT_EQ(image_data_range_roi(std::vector<uint8_t>(64, 77).data(), 8, 8), 0);
    // A 3 x 3 image has one interior pixel: range 0 whatever the border holds.
    const std::vector<uint8_t> three = {0, 255, 9, 200, 61, 3, 255, 0, 128};
    EXPECT_EQ(image_data_range_roi(three.data(), 3, 3), 0);
}

TEST_F(IDImageTest, GreyRangeWithoutInteriorIsMinus255WithoutAllocating)
{
    const std::vector<uint8_t> px(32, 50);
    // Each size has a side below 3, so there is no interior. The result is -255 and the call makes
    // no allocation.
    const int sizes[][2] = {{2, 8}, {8, 2}, {1, 1}, {1, 9}, {9, 1}, {2, 2}, {0, 5}};
    for (const auto &s : sizes) {
        const uint64_t calls =
            allocations_of([&] { EXPECT_EQ(image_data_range_roi(px.data(), s[0], s[1]), -255); });
        EXPECT_EQ(calls, 0u) << s[0] << " x " << s[1];
    }
    KSTestFailNthAlloc(1);
    // A 4 x 4 image does allocate, so failing that allocation gives -1.
    EXPECT_EQ(image_data_range_roi(px.data(), 4, 4), -1);
}

TEST_F(IDImageTest, SpreadAroundTheMidpoint)
{
    // Interior 50..149 inside a two-pixel frame: d = 50, lo = 1, hi = 97,
    // mid = (1 + 97 + 100) / 2 = 99; pixels 51..147 average |v - 99| = 2352 / 97.
    int32_t mid = -1;
    // 2352 / 97 = 24.2, which truncates to 24.
    EXPECT_EQ(image_data_variant_mean(framed(10, 10, 2, 50, 255).data(), 14, 14, &mid), 24);
    EXPECT_EQ(mid, 99);
    // Flat: spread 0, midpoint the level.
    EXPECT_EQ(image_data_variant_mean(std::vector<uint8_t>(100, 77).data(), 10, 10, &mid), 0);
    EXPECT_EQ(mid, 77);
    // A single interior pixel.
    EXPECT_EQ(image_data_variant_mean(framed(1, 1, 2, 33, 250).data(), 5, 5, &mid), 0);
    EXPECT_EQ(mid, 33);
}

TEST_F(IDImageTest, SpreadWithoutInteriorOrMemoryLeavesMidpointUnwritten)
{
    const std::vector<uint8_t> px(64, 9);
    // The 5 x 5 case above works but 4-wide fails. The two-pixel frame needs 5 pixels per side
    // before any interior is left.
    const int sizes[][2] = {{4, 8}, {8, 4}, {1, 1}, {2, 16}};
    for (const auto &s : sizes) {
        int32_t mid = -42;
        const uint64_t calls =
            allocations_of([&] { EXPECT_EQ(image_data_variant_mean(px.data(), s[0], s[1], &mid), -1); });
        EXPECT_EQ(calls, 0u);
        EXPECT_EQ(mid, -42);
    }
    int32_t mid = -42;
    KSTestFailNthAlloc(1);
    EXPECT_EQ(image_data_variant_mean(px.data(), 8, 8, &mid), -1);
    EXPECT_EQ(mid, -42);
}

TEST_F(IDImageTest, MaxMinStretch)
{
    const std::vector<uint8_t> flat(12, 140);
    std::vector<uint8_t> out(12, 0);
    IDMaxMinNorImage(out.data(), flat.data(), 4, 3);
    // A flat image has no range, so the output keeps the level unchanged.
    EXPECT_EQ(out, flat);

    const std::vector<uint8_t> two = {100, 101, 101, 100};
    std::vector<uint8_t> o2(4);
    IDMaxMinNorImage(o2.data(), two.data(), 2, 2);
    // Two levels stretch to 0 and 255.
    EXPECT_EQ(o2, (std::vector<uint8_t>{0, 255, 255, 0}));

    // k = 261120 / 100 = 2611: 30 -> 0, 80 -> (50 * 2611 + 512) >> 10 = 127, 130 -> 255.
    const std::vector<uint8_t> three = {30, 80, 130};
    std::vector<uint8_t> o3(3);
    IDMaxMinNorImage(o3.data(), three.data(), 3, 1);
    EXPECT_EQ(o3, (std::vector<uint8_t>{0, 127, 255}));
}

// Records a failure if resampling returns null and then gives an empty vector.
std::vector<uint8_t> resampled(const std::vector<uint8_t> &src, int sw, int sh, int dw, int dh)
{
    ImagePtr out(resample_image(src.data(), sw, sh, dw, dh));
    EXPECT_NE(out, nullptr);
    return out ? pixels(out.get(), dw, dh) : std::vector<uint8_t>();
}

TEST_F(IDImageTest, ResampleSameSizeShiftsByHalfAPixel)
{
    std::vector<uint8_t> src(9 * 4);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = uint8_t((i * 37 + 11) % 256);
    }
    const std::vector<uint8_t> out = resampled(src, 9, 4, 9, 4);
    // At the same size the first pixel is copied, and each later one is the rounded mean of itself
    // and its left neighbour.
    EXPECT_EQ(out[0], src[0]);
    for (int j = 1; j < 9; ++j) {
        EXPECT_EQ(out[j], (src[j - 1] + src[j] + 1) / 2) << j;
    }
}

TEST_F(IDImageTest, ResampleHandWorkedCases)
{
    // 2 x 2 -> 3 x 3: steps 682, fractions 341 and 1023.
    EXPECT_EQ(resampled({10, 50, 90, 250}, 2, 2, 3, 3),
              (std::vector<uint8_t>{10, 23, 50, 37, 63, 117, 90, 143, 250}));
    const std::vector<uint8_t> src = {12, 200, 37, 90, 5, 64, 128, 255, 0, 77, 33, 180, 91, 140, 222};
    EXPECT_EQ(resampled(src, 5, 3, 7, 4),
              (std::vector<uint8_t>{12, 79, 189, 72,  63,  72, 11, 32, 82, 169, 130, 88,  51,  34,
                                    60, 87, 142, 213, 126, 34, 89, 37, 86, 169, 125, 117, 140, 198}));
}

TEST_F(IDImageTest, ResampleHalvingReadsNothingBeforeTheSource)
{
    const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The expected values are src[0], src[1], src[4] and src[5].
    EXPECT_EQ(resampled(src, 4, 4, 2, 2), (std::vector<uint8_t>{1, 2, 5, 6}));
}

// Covers every pairing of source and target sizes from 1 to 9, 6561 cases.
TEST_F(IDImageTest, ResampleEverySizeStaysInsideTheSource)
{
    // Exact-size heap sources: AddressSanitizer reports any read outside.
    for (int sw = 1; sw <= 9; ++sw) {
        for (int sh = 1; sh <= 9; ++sh) {
            std::vector<uint8_t> src(size_t(sw) * sh);
            for (size_t i = 0; i < src.size(); ++i) {
                src[i] = uint8_t(i * 53);
            }
            for (int dw = 1; dw <= 9; ++dw) {
                for (int dh = 1; dh <= 9; ++dh) {
                    ImagePtr out(resample_image(src.data(), sw, sh, dw, dh));
                    ASSERT_NE(out, nullptr);
                }
            }
        }
    }
}

TEST_F(IDImageTest, ResampleRejectsBadSizesAndOutOfMemory)
{
    const std::vector<uint8_t> src(16, 3);
    // Zero or negative sizes, a null source and a failed allocation each give null.
    EXPECT_EQ(resample_image(src.data(), 0, 4, 2, 2), nullptr);
    EXPECT_EQ(resample_image(src.data(), 4, 4, -2, 2), nullptr);
    EXPECT_EQ(resample_image(src.data(), 4, 4, 2, 0), nullptr);
    EXPECT_EQ(resample_image(nullptr, 4, 4, 2, 2), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(resample_image(src.data(), 4, 4, 2, 2), nullptr);
}

} // namespace
