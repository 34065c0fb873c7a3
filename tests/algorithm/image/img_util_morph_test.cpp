// Morphology, gradient magnitudes, stretched differences and connected
// components.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "img_ref.h"
#include "img_util.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace {

class ImgMorph : public ::testing::Test {
protected:
    // Passing 0 turns allocation-failure injection off, so a test that arms it and then fails an
    // assertion cannot leave it armed for the next test.
    void TearDown() override { KSTestFailNthAlloc(0); }
};

// Components of equal values by flood fill (8- or 4-neighbourhood).
std::vector<int> flood_labels(const synth::Image &img, bool eight, int *count)
{
    // -1 marks a pixel not yet given a label; every pixel ends with a label because each
    // unlabelled pixel seeds a new component.
    std::vector<int> lab(img.px.size(), -1);
    int n = 0;
    for (int y0 = 0; y0 < img.h; ++y0) {
        for (int x0 = 0; x0 < img.w; ++x0) {
            // A pixel labelled by an earlier flood is skipped, so labels are handed out in raster
            // order of each component's first pixel and run densely from 0 to n-1.
            if (lab[size_t(y0) * img.w + x0] >= 0) {
                continue;
            }
            // An explicit stack instead of recursion keeps deep floods, such as a whole image of
            // one value, off the call stack.
            std::vector<std::pair<int, int>> stack{{x0, y0}};
            lab[size_t(y0) * img.w + x0] = n;
            while (!stack.empty()) {
                const auto [x, y] = stack.back();
                stack.pop_back();
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        // With 4-connectivity the four diagonal offsets are skipped as well as the
                        // centre.
                        if ((dx == 0 && dy == 0) || (!eight && dx != 0 && dy != 0)) {
                            continue;
                        }
                        const int xx = x + dx, yy = y + dy;
                        if (xx < 0 || yy < 0 || xx >= img.w || yy >= img.h) {
                            continue;
                        }
                        int &l = lab[size_t(yy) * img.w + xx];
                        // Comparing with the seed pixel is the same as comparing with the popped
                        // pixel, because every pixel pushed already equals the seed.
                        if (l < 0 && img.at(xx, yy) == img.at(x0, y0)) {
                            l = n;
                            stack.push_back({xx, yy});
                        }
                    }
                }
            }
            ++n;
        }
    }
    *count = n;
    return lab;
}

// The two labelings describe the same partition and ours is dense.
void expect_same_partition(const std::vector<int32_t> &ours, int ourCount, const std::vector<int> &ref, int refCount)
{
    // With equal counts, a consistent mapping in both directions is enough to prove the two
    // labelings are the same partition under renamed labels.
    ASSERT_EQ(ourCount, refCount);
    std::map<int32_t, int> fwd;
    std::map<int, int32_t> back;
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_GE(ours[i], 0);
        ASSERT_LT(ours[i], ourCount);
        // emplace keeps the first pairing seen, so a later pixel that pairs the same label with a
        // different one fails the check; for example ours {0,0,0} against ref {0,1,1} fails at
        // index 1.
        const auto f = fwd.emplace(ours[i], ref[i]).first;
        const auto b = back.emplace(ref[i], ours[i]).first;
        // The forward check catches one of our labels spanning two reference components; the
        // backward check catches one reference component split over two of ours.
        ASSERT_EQ(f->second, ref[i]) << i;
        ASSERT_EQ(b->second, ours[i]) << i;
    }
}

} // namespace

TEST_F(ImgMorph, ConnectedMatchesAFloodFill)
{
    synth::Rng rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        // Sizes from 1 by 1 up to 14 by 12 include single rows, single columns and single pixels.
        const int w = 1 + rng.below(14), h = 1 + rng.below(12);
        synth::Image img(w, h);
        // Two or three grey levels (0, 100, 200) give many small neighbouring components of
        // different values.
        const int values = 2 + rng.below(2);
        for (uint8_t &p : img.px) {
            p = uint8_t(rng.below(values) * 100);
        }
        for (const bool eight : {true, false}) {
            // Prefilling with -7 makes any label the call leaves unwritten fail the range check in
            // expect_same_partition.
            std::vector<int32_t> labels(img.px.size(), -7);
            // Small pools (1 is raised to 2) grow by half many times.
            const int32_t cap = trial % 3 == 0 ? 1 : (trial % 3 == 1 ? 2 : 1000);
            // The fifth argument picks the neighbourhood (1 for 8, 0 for 4) and the last one is
            // the initial pool size.
            const int32_t n = connected(img.px.data(), labels.data(), w, h, eight ? 1 : 0, cap);
            int refCount = 0;
            const std::vector<int> ref = flood_labels(img, eight, &refCount);
            SCOPED_TRACE(testing::Message() << "trial " << trial << " eight " << eight);
            expect_same_partition(labels, n, ref, refCount);
        }
    }
}

TEST_F(ImgMorph, CheckerboardAndUniformBlocks)
{
    const synth::Image cb = synth::checkerboard(9, 7, 1, 0, 255);
    std::vector<int32_t> labels(63);
    // With 8-connectivity every cell touches same-coloured cells diagonally, so each colour forms
    // one component; with 4-connectivity all 63 pixels are separate.
    EXPECT_EQ(connected(cb.px.data(), labels.data(), 9, 7, 1, 1000), 2);
    EXPECT_EQ(connected(cb.px.data(), labels.data(), 9, 7, 0, 1000), 63);
    const synth::Image flat = synth::constant(9, 7, 5);
    EXPECT_EQ(connected(flat.px.data(), labels.data(), 9, 7, 1, 1000), 1);
    // A single component gets label 0 on every pixel.
    EXPECT_EQ(labels, std::vector<int32_t>(63, 0));
    // Both checkerboard classes are large: the blob filter keeps them.
    std::vector<uint8_t> b = cb.px;
    ASSERT_EQ(blob_img_filter(b.data(), 9, 7, 20, 0), 0);
    EXPECT_EQ(b, cb.px);
}

TEST_F(ImgMorph, BlobFilterRemovesSmallComponentsNotHoldingTheFill)
{
    synth::Image img = synth::constant(12, 10, 0);
    // The background of 0 is one large component that the filter must keep.
    img.at(2, 2) = 255; // 1 pixel
    for (int y = 5; y < 9; ++y) {
        for (int x = 5; x < 11; ++x) {
            img.at(x, y) = 255; // 24 pixels
        }
    }
    // Another single pixel, of a third value, so two components fall below the minimum size of 5
    // and both become 0.
    img.at(0, 9) = 128;
    // A small component already at the fill value stays, whatever its size.
    synth::Image small0 = synth::constant(12, 10, 255);
    // The lone 0 pixel is a 1-pixel component but already has the fill value 0, so nothing
    // changes.
    small0.at(3, 3) = 0;
    std::vector<uint8_t> b = img.px;
    ASSERT_EQ(blob_img_filter(b.data(), 12, 10, 5, 0), 0);
    synth::Image want = img;
    want.at(2, 2) = 0;
    want.at(0, 9) = 0;
    EXPECT_EQ(b, want.px);
    b = small0.px;
    ASSERT_EQ(blob_img_filter(b.data(), 12, 10, 5, 0), 0);
    EXPECT_EQ(b, small0.px);
    // Allocation failures leave the block as it was.
    for (uint64_t k = 1; k <= 3; ++k) {
        b = img.px;
        // Failing the first, second or third allocation in turn must each return -1000 before the
        // block is modified.
        KSTestFailNthAlloc(k);
        EXPECT_EQ(blob_img_filter(b.data(), 12, 10, 5, 0), -1000) << k;
        KSTestFailNthAlloc(0);
        EXPECT_EQ(b, img.px);
    }
}

TEST_F(ImgMorph, DilationAndErosionAgainstTheirDefinitions)
{
    // 3 by 3 has a single interior pixel and 15 by 2 has none, so these sizes exercise the border
    // rule at its limits.
    for (const auto &d : {std::pair<int, int>{9, 7}, {3, 3}, {15, 2}, {20, 16}}) {
        const int w = d.first, h = d.second;
        const synth::Image src = synth::noise(w, h, 128, 80, uint64_t(w * 31 + h));
        // Thresholds 0 and 255 test the wrap of th - 1 and the highest reachable level.
        for (int th : {0, 1, 100, 200, 255}) {
            // Prefilling with 7 shows any pixel the functions fail to write, border pixels
            // included.
            std::vector<uint8_t> dil(size_t(w) * h, 7), ero(size_t(w) * h, 7);
            dilated_3x3(src.px.data(), dil.data(), w, h, th);
            ASSERT_EQ(erode_3x3(src.px.data(), ero.data(), w, h, th), 0);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    bool hit = false, below = false;
                    for (int yy = y - 1; yy <= y + 1; ++yy) {
                        for (int xx = x - 1; xx <= x + 1; ++xx) {
                            // Only source pixels off the image border count, so a border pixel's
                            // own value never affects any output.
                            const bool interior = xx >= 1 && yy >= 1 && xx <= w - 2 && yy <= h - 2;
                            if (!interior) {
                                continue;
                            }
                            // Dilation gives 255 when any interior neighbour reaches th; with no
                            // interior neighbour it gives 0.
                            hit = hit || src.at(xx, yy) >= th;
                            // Erosion's scratch: th - 1 as a byte where src reaches th.
                            const int scratch = src.at(xx, yy) >= th ? uint8_t(th - 1) : th;
                            below = below || scratch >= th;
                        }
                    }
                    ASSERT_EQ(dil[size_t(y) * w + x], hit ? 255 : 0) << x << "," << y << " th " << th;
                    ASSERT_EQ(ero[size_t(y) * w + x], below ? 0 : 255) << x << "," << y << " th " << th;
                }
            }
            // In any image at least 3 by 3 every pixel touches an interior pixel, so with th 0 the
            // whole erosion is 0.
            if (th == 0 && h >= 3 && w >= 3) {
                EXPECT_EQ(ero, std::vector<uint8_t>(size_t(w) * h, 0));
            }
        }
    }
    // A bright border pixel alone sets nothing.
    synth::Image edge = synth::constant(5, 5, 0);
    // Both bright pixels sit on the border of the 5 by 5 image, so dilation ignores them.
    edge.at(0, 2) = 255;
    edge.at(4, 4) = 255;
    std::vector<uint8_t> out(25, 9);
    dilated_3x3(edge.px.data(), out.data(), 5, 5, 128);
    EXPECT_EQ(out, std::vector<uint8_t>(25, 0));
    std::vector<uint8_t> keep(25, 9);
    // The erosion's first allocation fails: it returns -1000 and leaves the output buffer
    // untouched.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(erode_3x3(edge.px.data(), keep.data(), 5, 5, 128), -1000);
    EXPECT_EQ(keep, std::vector<uint8_t>(25, 9));
}

TEST_F(ImgMorph, GradientMagnitudes)
{
    const synth::Image src = synth::noise(11, 8, 128, 90, 12);
    G3ByteImagePtr s = img_ref::to_block(src);
    // Element size 2 is taken as int16_t rows; each block is freed with G3FreeImage at the end.
    int16_t **sob = reinterpret_cast<int16_t **>(G3CAllocTypeImage(11, 8, 2));
    int16_t **sch = reinterpret_cast<int16_t **>(G3CAllocTypeImage(11, 8, 2));
    int16_t **sch1 = reinterpret_cast<int16_t **>(G3CAllocTypeImage(11, 8, 2));
    // Filling all 88 entries through row 0 relies on the rows lying in one contiguous block.
    for (int i = 0; i < 88; ++i) {
        sob[0][i] = sch[0][i] = sch1[0][i] = -5;
    }
    sobel_edge_detection(s.get(), 11, 8, sob);
    scharr_edge_detection(s.get(), 11, 8, sch);
    // The 1d variant takes the flat byte buffer instead of row pointers and must match the Scharr
    // result on every interior pixel.
    scharr_edge_detection_1d(src.px.data(), 11, 8, sch1);
    auto p = [&](int x, int y) { return int(src.at(x, y)); };
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 11; ++x) {
            // Border pixels keep the -5 fill, so these functions write interior pixels only.
            if (x == 0 || y == 0 || x == 10 || y == 7) {
                ASSERT_EQ(sob[y][x], -5);
                ASSERT_EQ(sch[y][x], -5);
                continue;
            }
            const int sgx = p(x + 1, y - 1) + 2 * p(x + 1, y) + p(x + 1, y + 1) - p(x - 1, y - 1) - 2 * p(x - 1, y) - p(x - 1, y + 1);
            const int sgy = p(x - 1, y + 1) + 2 * p(x, y + 1) + p(x + 1, y + 1) - p(x - 1, y - 1) - 2 * p(x, y - 1) - p(x + 1, y - 1);
            // The magnitude is the sum of absolute components, not a Euclidean norm.
            ASSERT_EQ(sob[y][x], std::abs(sgx) + std::abs(sgy));
            const int cgx = 3 * (p(x + 1, y - 1) + p(x + 1, y + 1)) + 10 * p(x + 1, y) - 3 * (p(x - 1, y - 1) + p(x - 1, y + 1)) - 10 * p(x - 1, y);
            const int cgy = 3 * (p(x - 1, y + 1) + p(x + 1, y + 1)) + 10 * p(x, y + 1) - 3 * (p(x - 1, y - 1) + p(x + 1, y - 1)) - 10 * p(x, y - 1);
            ASSERT_EQ(sch[y][x], std::abs(cgx) + std::abs(cgy));
            ASSERT_EQ(sch1[y][x], sch[y][x]);
        }
    }
    // Flat: interior 0. Full-contrast extremes fit 16 bits.
    G3ByteImagePtr flat = img_ref::to_block(synth::constant(11, 8, 77));
    sobel_edge_detection(flat.get(), 11, 8, sob);
    EXPECT_EQ(sob[3][3], 0);
    EXPECT_EQ(sob[0][0], -5);
    synth::Image step = synth::constant(11, 8, 0);
    for (int y = 0; y < 8; ++y) {
        for (int x = 5; x < 11; ++x) {
            step.at(x, y) = 255;
        }
    }
    G3ByteImagePtr st = img_ref::to_block(step);
    scharr_edge_detection(st.get(), 11, 8, sch);
    sobel_edge_detection(st.get(), 11, 8, sob);
    // At x 4 the right column is 255 and the left column 0, so Scharr gives gx = 3*(255+255) +
    // 10*255 = 16*255 = 4080 and gy = 0; Sobel gives 4*255; both fit in int16_t.
    EXPECT_EQ(sch[3][4], 16 * 255);
    EXPECT_EQ(sob[3][4], 4 * 255);
    G3FreeImage(sob);
    G3FreeImage(sch);
    G3FreeImage(sch1);
}

TEST_F(ImgMorph, ImageSubtractStretchesTheRectangle)
{
    synth::Image a = synth::constant(6, 4, 100), b = synth::constant(6, 4, 100);
    a.at(2, 1) = 150; // +50
    b.at(3, 1) = 130; // -30
    G3ByteImagePtr A = img_ref::to_block(a), B = img_ref::to_block(b), D = img_ref::to_block(synth::constant(6, 4, 9));
    // The checks show the rectangle covers x 1 to 4 on rows 1 and 2, with (0,0) and row 3 outside
    // it.
    const img_roi r = {1, 4, 1, 2};
    ASSERT_EQ(image_subtract(A.get(), B.get(), 6, 4, D.get(), &r), 0);
    EXPECT_EQ(D.get()[1][2], 255);
    EXPECT_EQ(D.get()[1][3], 0);
    // The differences run from -30 to +50, a range of 80, so the minimum maps to 0, the maximum to
    // 255 and a zero difference to (0 + 30) * 255 / 80 = 95.
    EXPECT_EQ(D.get()[1][1], 30 * 255 / 80);
    EXPECT_EQ(D.get()[0][0], 9);
    EXPECT_EQ(D.get()[3][2], 9);
    // Identical images: no range, 0 inside the rectangle.
    ASSERT_EQ(image_subtract(A.get(), A.get(), 6, 4, D.get(), &r), 0);
    EXPECT_EQ(D.get()[1][2], 0);
    EXPECT_EQ(D.get()[2][4], 0);
    EXPECT_EQ(D.get()[0][0], 9);
    G3ByteImagePtr keep = img_ref::to_block(synth::constant(6, 4, 9));
    // The first allocation fails, so the stretch stops before writing the destination.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(image_subtract(A.get(), B.get(), 6, 4, keep.get(), &r), -1000);
    EXPECT_EQ(img_ref::bytes_of(keep.get(), 6, 4), std::vector<uint8_t>(24, 9));
}

TEST_F(ImgMorph, ConnectedReportsPoolFailures)
{
    synth::Rng rng(9);
    synth::Image img(20, 20);
    for (uint8_t &p : img.px) {
        // Random 0 and 1 pixels on 20 by 20 give far more components than a pool of 4 holds.
        p = uint8_t(rng.below(2));
    }
    std::vector<int32_t> labels(400);
    // The first allocation, presumably the initial pool, fails.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(connected(img.px.data(), labels.data(), 20, 20, 1, 4), -1000);
    // The pool of 4 must grow: its second allocation fails.
    KSTestFailNthAlloc(2);
    EXPECT_EQ(connected(img.px.data(), labels.data(), 20, 20, 1, 4), -1000);
}
