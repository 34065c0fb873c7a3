// The extraction pipeline on kit captures of both host sensors: set shapes
// and header values, refusals, border suppression, bad-block revocation,
// determinism, allocation failures at every step, the border generator and a
// coarse same-finger / different-finger check through the kit's transforms.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "dl_api.h"
#include "g3_extract.h"
#include "g3_table.h"
#include "img_util.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Deleter for Set, so every extracted feature set is released through g3_free_features when its
// owner goes out of scope.
struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;

// Option codes passed to g3api_set_opt. The allocation and same-finger tests pass int32_t(sensor)
// instead, which only yields the same options when the synth::Sensor enumerators carry these
// values.
constexpr int32_t kVO520 = 19;
constexpr int32_t kZA616 = 23;
// kZA616 is applied to RI528-sized captures (120 x 25) in the border and bad-block tests.
constexpr int32_t kRI528 = 29;

g3_option optionFor(int32_t type)
{
    // Zero-initialised first, so any field g3api_set_opt leaves alone is 0. A nonzero return is
    // recorded as a failure, but the test carries on with whatever o then holds.
    g3_option o{};
    EXPECT_EQ(g3api_set_opt(type, &o), 0);
    return o;
}

G3ByteImagePtr toBytes(const synth::Image &img)
{
    // The memcpy into row 0 writes all w x h bytes, so it relies on the block's rows lying back to
    // back after row 0. The allocation result is not checked.
    G3ByteImagePtr b(G3AllocByteImage(img.w, img.h));
    memcpy(b.get()[0], img.px.data(), img.px.size());
    return b;
}

synth::Capture capture(synth::Sensor s, uint32_t finger, uint32_t impression)
{
    // Asks for one finger with impression + 1 impressions so that the index impression exists. The
    // capture is then rendered from that finger's master with the sensor's standard parameters, so
    // the same arguments always give the same capture.
    const synth::StandardSet set = synth::standard_set(s, finger, 1, impression + 1);
    const synth::Finger &f = set.fingers[0];
    return synth::make_capture(synth::make_master(f.master_seed), s, f.impressions[impression].seed,
                               synth::standard_params(s));
}

// Extraction of a copy of the capture (the pipeline may change its input).
int32_t extract(const synth::Image &img, const g3_option &o, Set &out)
{
    // The copy keeps the caller's synth::Image unchanged whatever the pipeline does to its input.
    G3ByteImagePtr b = toBytes(img);
    g3_features *s = nullptr;
    const int32_t rc = g3_extract(b.get(), img.w, img.h, &s, &o);
    // Ownership passes to out even when rc is nonzero. If the call left s null, out ends up empty,
    // which the refusal tests check with EXPECT_FALSE.
    out.reset(s);
    return rc;
}

Set extractOk(const synth::Image &img, const g3_option &o)
{
    // A nonzero code is only recorded, and the possibly empty set is still returned, so callers
    // follow up with ASSERT_TRUE before dereferencing.
    Set s;
    EXPECT_EQ(extract(img, o, s), 0);
    return s;
}

void expectSameSet(const g3_features &a, const g3_features &b)
{
    // ASSERT on the count stops the helper before the entry loop can index past the shorter set.
    // In a void helper it returns only from the helper, not from the calling test.
    ASSERT_EQ(a.count, b.count);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.coverage, b.coverage);
    EXPECT_EQ(a.quality, b.quality);
    EXPECT_EQ(a.desc_type, b.desc_type);
    for (int32_t i = 0; i < a.count; ++i) {
        const g3_feature &x = a.entries[i];
        const g3_feature &y = b.entries[i];
        // Every entry field and the full descriptor bytes must match, so equal counts with
        // reordered or altered entries still fail.
        EXPECT_TRUE(x.x == y.x && x.y == y.y && x.response == y.response && x.flag == y.flag &&
                    x.counter == y.counter && x.angle == y.angle && x.uniqueness == y.uniqueness &&
                    memcmp(x.descriptor, y.descriptor, sizeof x.descriptor) == 0)
            << "entry " << i;
    }
    // The retained image is compared over the working width x height, not the capture size.
    const size_t pixels = size_t(a.width) * a.height;
    ASSERT_EQ(a.image == nullptr, b.image == nullptr);
    if (a.image != nullptr) {
        EXPECT_EQ(memcmp(a.image, b.image, pixels), 0);
    }
    // Both maps are compared as mask_width x mask_height bytes read from row 0, which assumes
    // contiguous rows.
    const size_t cells = size_t(a.mask_width) * size_t(a.mask_height);
    ASSERT_EQ(a.bit_mask == nullptr, b.bit_mask == nullptr);
    if (a.bit_mask != nullptr) {
        EXPECT_EQ(memcmp(a.bit_mask[0], b.bit_mask[0], cells), 0);
    }
    ASSERT_EQ(a.byte_map == nullptr, b.byte_map == nullptr);
    if (a.byte_map != nullptr) {
        EXPECT_EQ(memcmp(a.byte_map[0], b.byte_map[0], cells), 0);
    }
}

TEST(G3ExtractPipeline, RI528SetShapeAndHeader)
{
    const synth::Capture c = capture(synth::Sensor::RI528, 0, 0);
    ASSERT_EQ(c.img.w, 120);
    ASSERT_EQ(c.img.h, 25);
    const g3_option o = optionFor(kRI528);
    Set s = extractOk(c.img, o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 218);
    EXPECT_EQ(s->height, 56);
    EXPECT_EQ(s->mask_width, 50);
    EXPECT_EQ(s->mask_height, 10);
    EXPECT_NE(s->bit_mask, nullptr);
    EXPECT_NE(s->byte_map, nullptr);
    EXPECT_NE(s->image, nullptr);
    EXPECT_EQ(s->desc_type, 3);

    // 100 less the dark-flat share in percent: the share of pixels whose 7 x 7
    // neighbourhood is dark and flat, plus a bias of 2. Ridges cover this
    // capture, so no pixel is dark and flat and the share is the bias alone.
    EXPECT_EQ(s->quality, 98);
    // The map cells are 0 or 1.
    for (int32_t i = 0; i < 50 * 10; ++i) {
        // Reading 500 cells from row 0 relies on the map rows being contiguous.
        EXPECT_LE(s->bit_mask[0][i], 1);
    }
    // No border suppression on this sensor: every kept entry keeps its strength.
    for (int32_t i = 0; i < s->count; ++i) {
        // With ZA616 options these would be 0 in the edge band, as
        // BorderSuppressionZeroesResponseKeepsCount shows.
        EXPECT_GT(s->entries[i].response, 0u);
        EXPECT_GE(s->entries[i].angle, 0);
    }
}

TEST(G3ExtractPipeline, VO520SetShapeQualityAndCoverage)
{
    const synth::Capture c = capture(synth::Sensor::VO520, 0, 0);
    ASSERT_EQ(c.img.w, 57);
    ASSERT_EQ(c.img.h, 46);
    const g3_option o = optionFor(kVO520);
    Set s = extractOk(c.img, o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 107);
    EXPECT_EQ(s->height, 86);
    EXPECT_EQ(s->mask_width, 22);
    EXPECT_EQ(s->mask_height, 17);
    // On this sensor none of the three buffers is kept, while the header sizes are still filled.
    EXPECT_EQ(s->bit_mask, nullptr);
    EXPECT_EQ(s->byte_map, nullptr);
    EXPECT_EQ(s->image, nullptr);

    // The block-quality network's score of the capture (0..100) and the
    // gradient-coherence coverage of its 107 x 86 resampling (the finger's
    // share of the blocks x 128), as measured when this capture was pinned:
    // a clean capture that fills the sensor but for a sliver.
    EXPECT_EQ(s->quality, 100);
    // 127 of a possible 128. 128 itself is what CoverageNotMeasuredReports128 gets when no method
    // runs.
    EXPECT_EQ(s->coverage, 127);
}

// The same capture with its left 30 columns black: after the stretch those
// are 0, and the 27 columns whose 7 x 7 neighbourhood lies wholly inside them
// are dark and flat (the next three see ridges). 27 x 25 of 120 x 25 pixels
// is 22 % (rounded down), plus the bias of 2: quality 100 - 24 = 76.
TEST(G3ExtractPipeline, RI528DarkFlatShareLowersQuality)
{
    synth::Image img = capture(synth::Sensor::RI528, 0, 0).img;
    for (int y = 0; y < img.h; ++y) {
        for (int x = 0; x < 30; ++x) {
            // Pixels are row-major, index y * w + x.
            img.px[size_t(y) * img.w + x] = 0;
        }
    }
    Set s = extractOk(img, optionFor(kRI528));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->quality, 76);
}

TEST(G3ExtractPipeline, CoverageNotMeasuredReports128)
{
    const synth::Capture c = capture(synth::Sensor::VO520, 1, 0);
    // Method values the pipeline does not measure with, including a negative one. Each must still
    // succeed and report 128.
    for (int32_t method : {0, -1, 3, 7}) {
        g3_option o = optionFor(kVO520);
        o.coverage_method = method;
        Set s = extractOk(c.img, o);
        ASSERT_TRUE(s) << method;
        EXPECT_EQ(s->coverage, 128) << method;
    }
}

TEST(G3ExtractPipeline, RefusalsLeaveOutUntouched)
{
    const synth::Capture c = capture(synth::Sensor::VO520, 0, 0);
    G3ByteImagePtr img = toBytes(c.img);
    const g3_option o = optionFor(kVO520);
    // out points at a zero sentinel, so any write through out during a refusal would show up as
    // out no longer equalling &sentinel.
    g3_features sentinel{};
    g3_features *out = &sentinel;

    struct Case {
        uint8_t **image;
        int32_t w, h;
        g3_features **out;
        const g3_option *opt;
        int32_t expected;
    } cases[] = {
        {nullptr, 57, 46, &out, &o, -1002},
        {img.get(), 0, 46, &out, &o, -1002},
        {img.get(), 57, -1, &out, &o, -1002},
        {img.get(), 57, 46, nullptr, &o, -1002},
        {img.get(), 57, 46, &out, nullptr, -1002},
        // Too small for the 16-pixel map grid after resampling.
        {img.get(), 8, 8, &out, &o, -1002},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(g3_extract(k.image, k.w, k.h, k.out, k.opt), k.expected);
        // Each refusal must leave out untouched, not even setting it to null.
        EXPECT_EQ(out, &sentinel);
    }

    const synth::Image flat = synth::constant(57, 46, 140);
    Set s;
    // A flat image is refused with -1001 and no set. extract still resets s, so s is empty
    // afterwards.
    EXPECT_EQ(extract(flat, o, s), -1001);
    EXPECT_FALSE(s);
    const synth::Image flatRI = synth::constant(120, 25, 200);
    // s is reused here. extract resets it, so the previous empty state does not matter.
    EXPECT_EQ(extract(flatRI, optionFor(kRI528), s), -1001);
}

// A smoothing kernel index the kernels do not have ends the extraction with
// their code instead of detecting on an unsmoothed image.
TEST(G3ExtractPipeline, SmoothingFailureEndsExtraction)
{
    const synth::Capture c = capture(synth::Sensor::VO520, 2, 1);
    struct Case {
        int32_t method, size;
    } cases[] = {{1, 25}, {1, 9}, {2, 9}};
    for (const Case &k : cases) {
        g3_option o = optionFor(kVO520);
        o.smooth_method = k.method;
        o.smooth_size = k.size;
        Set s;
        EXPECT_EQ(extract(c.img, o, s), -1889) << k.method << "/" << k.size;
        EXPECT_FALSE(s);
    }
}

TEST(G3ExtractPipeline, HandedOverImageIsReleasedEitherWay)
{
    const synth::Capture c = capture(synth::Sensor::RI528, 2, 0);
    const g3_option plain = optionFor(kRI528);
    // Reference from the copying path, which every handed-over run must reproduce exactly.
    Set ref = extractOk(c.img, plain);
    for (int32_t freeInput : {0, 1}) {
        g3_option o = plain;
        o.free_input = freeInput;
        G3ByteImagePtr img = toBytes(c.img);
        g3_features *s = nullptr;
        // The moved-from G3ByteImagePtr hands ownership to the call. Whether free_input is 0 or 1,
        // the image is released inside, and the result must equal the reference.
        ASSERT_EQ(g3_extract(std::move(img), c.img.w, c.img.h, &s, &o), 0);
        Set got(s);
        expectSameSet(*ref, *got);
    }
    // The plain entry never frees the caller's image, whatever the flag says.
    g3_option o = plain;
    o.free_input = 1;
    G3ByteImagePtr img = toBytes(c.img);
    Set s;
    g3_features *p = nullptr;
    ASSERT_EQ(g3_extract(img.get(), c.img.w, c.img.h, &p, &o), 0);
    s.reset(p);
    // Reading img after the call would be reported by ASan had the plain entry freed it. The
    // content must also be byte-for-byte the capture.
    EXPECT_EQ(memcmp(img.get()[0], c.img.px.data(), c.img.px.size()), 0);
}

TEST(G3ExtractPipeline, BorderSuppressionZeroesResponseKeepsCount)
{
    const synth::Capture c = capture(synth::Sensor::RI528, 1, 1);
    g3_option suppressing = optionFor(kZA616);
    g3_option plain = suppressing;
    // Only the sensor type differs from the ZA616 options, so any difference between a and b comes
    // from suppression alone.
    plain.sensor_type = kRI528; // same gates and maps, no suppression
    Set a = extractOk(c.img, plain);
    Set b = extractOk(c.img, suppressing);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->count, b->count);
    // Margin plus border columns or rows times the scale: kx = 9 + 0 = 9, ky = 9 + 3 * 1860 / 1024
    // = 9 + 5 = 14.
    const int32_t kx = 9 + 0 * 1860 / 1024;
    const int32_t ky = 9 + 3 * 1860 / 1024;
    int32_t suppressed = 0;
    for (int32_t i = 0; i < a->count; ++i) {
        const g3_feature &x = a->entries[i];
        const g3_feature &y = b->entries[i];
        ASSERT_EQ(x.x, y.x);
        ASSERT_EQ(x.y, y.y);
        ASSERT_EQ(x.angle, y.angle);
        // With the 218 x 56 working size, an entry is in the band when y < 14 or y > 42, or x < 9
        // or x > 209.
        const bool edge = x.y < ky || x.y > 56 - ky || x.x < kx || x.x > 218 - kx;
        EXPECT_EQ(y.response, edge ? 0u : x.response) << i;
        suppressed += edge;
    }
    // At least one entry must fall in the band, so the equality checks above cannot pass
    // vacuously.
    EXPECT_GT(suppressed, 0);
}

// Features of a that are missing from b (matched by position and angle).
std::vector<g3_feature> dropped(const g3_features &a, const g3_features &b)
{
    // This is a two-pointer walk that assumes b is a with some entries removed and the order kept.
    // For example, a = [p, q, r] and b = [p, r] give [q] with j = 2. If j falls short of b.count,
    // b held an entry not found in a's order.
    std::vector<g3_feature> out;
    int32_t j = 0;
    for (int32_t i = 0; i < a.count; ++i) {
        const g3_feature &x = a.entries[i];
        if (j < b.count && b.entries[j].x == x.x && b.entries[j].y == x.y && b.entries[j].angle == x.angle) {
            ++j;
        } else {
            out.push_back(x);
        }
    }
    EXPECT_EQ(j, b.count);
    return out;
}

TEST(G3ExtractPipeline, BadBlockRevocationByMaskAndByList)
{
    // A capture whose right part is noise, which the block net puts in class 0.
    synth::Capture c = capture(synth::Sensor::RI528, 3, 0);
    // Columns 64..119 are replaced with noise, so the right part of the capture yields class-0
    // blocks.
    const synth::Image noise = synth::noise(c.img.w, c.img.h, 128, 90, 5);
    for (int y = 0; y < c.img.h; ++y) {
        for (int x = 64; x < c.img.w; ++x) {
            c.img.at(x, y) = noise.at(x, y);
        }
    }
    g3_option off = optionFor(kZA616);
    // Method 0 revokes nothing, giving the full set the other modes are compared against.
    off.bad_block_method = 0;
    Set all = extractOk(c.img, off);
    ASSERT_TRUE(all);

    mlqty_blocks blocks{};
    // The block net is run directly on the same capture with the ZA616 weights to get the blocks
    // the pipeline sees internally.
    ASSERT_GE(MLfinger_detect_three_type_616_16(c.img.px.data(), 120, 25, 8, 2, VGG_WEIGHT_BLOCK_QTY_ZA616,
                                                &blocks),
              0);

    // Mode 1: a feature goes exactly when its input position is inside the mask on a 0.
    g3_option m1 = off;
    m1.bad_block_method = 1;
    G3ByteImagePtr mask(set_mlqty_map(&blocks, 120, 25));
    ASSERT_TRUE(mask);
    Set s1 = extractOk(c.img, m1);
    ASSERT_TRUE(s1);
    const std::vector<g3_feature> gone1 = dropped(*all, *s1);
    auto revoked1 = [&](const g3_feature &f) {
        // Working coordinates are mapped back to capture pixels by undoing the 1860/1024 scale,
        // then the 3 border rows. For example, (200, 30) gives col 204800 / 1860 = 110 and row
        // 30720 / 1860 - 3 = 16 - 3 = 13.
        const int32_t col = f.x * 1024 / 1860;
        const int32_t row = f.y * 1024 / 1860 - 3;
        // Positions outside the capture are never revoked.
        return col >= 0 && row >= 0 && col < 120 && row < 25 && mask.get()[row][col] == 0;
    };
    // Each dropped feature must map onto a 0 cell, and no kept feature may map onto one, which
    // makes the mode exact.
    for (const g3_feature &f : gone1) {
        EXPECT_TRUE(revoked1(f)) << f.x << "," << f.y;
    }
    for (int32_t i = 0; i < s1->count; ++i) {
        EXPECT_FALSE(revoked1(s1->entries[i]));
    }

    // Mode 2: exactly the features inside class-0 boxes go.
    g3_option m2 = off;
    m2.bad_block_method = 2;
    bad_block_box *list = nullptr;
    int32_t n = 0;
    ASSERT_EQ(count_bad_block(&blocks, 120, 25, nullptr, &list, &n, &m2), 0);
    // The box list is released with KSFree, which matches how count_bad_block hands it over.
    std::unique_ptr<bad_block_box, void (*)(void *)> boxes(list, KSFree);
    auto revoked2 = [&](const g3_feature &f) {
        for (int32_t k = 0; k < n; ++k) {
            const bad_block_box &b = list[k];
            // Box bounds are inclusive and in working coordinates. Only boxes of class 0 revoke.
            if (b.block_class == 0 && f.x >= b.x_min && f.x <= b.x_max && f.y >= b.y_min && f.y <= b.y_max) {
                return true;
            }
        }
        return false;
    };
    Set s2 = extractOk(c.img, m2);
    ASSERT_TRUE(s2);
    const std::vector<g3_feature> gone2 = dropped(*all, *s2);
    int32_t expectGone = 0;
    for (int32_t i = 0; i < all->count; ++i) {
        expectGone += revoked2(all->entries[i]);
    }
    // The equal count plus the membership check below means exactly the features inside class-0
    // boxes are dropped.
    EXPECT_EQ(int32_t(gone2.size()), expectGone);
    for (const g3_feature &f : gone2) {
        EXPECT_TRUE(revoked2(f));
    }
    // Both modes must drop something, so the noise really produced class-0 blocks.
    EXPECT_FALSE(gone1.empty());
    EXPECT_FALSE(gone2.empty());
}

TEST(G3ExtractPipeline, BlockMapAndBoxFormulas)
{
    mlqty_blocks blocks{};
    blocks.count = 2;
    blocks.block_class[0] = 0;
    blocks.offset[0] = 0;
    blocks.block_class[1] = 2;
    // Offsets are row * 120 + column of the block's top-left pixel in the capture.
    blocks.offset[1] = 1 * 120 + 110; // 16 x 16 square cut at the right edge
    G3ByteImagePtr map(set_mlqty_map(&blocks, 120, 25));
    ASSERT_TRUE(map);
    EXPECT_EQ(map.get()[1][110], 2);
    // Block 1 fills rows 1..16 and columns 110..119. The square is cut at column 119, and row 17
    // lies below it.
    EXPECT_EQ(map.get()[16][119], 2);
    EXPECT_EQ(map.get()[17][119], 0);
    // Block 0 has class 0, so its cells cannot be told apart from cells no block covers.
    EXPECT_EQ(map.get()[0][0], 0);

    g3_option o = optionFor(kZA616); // scale 1860, margin 9, 3 rows per side
    o.bad_block_method = 2;
    bad_block_box *list = nullptr;
    int32_t n = 0;
    ASSERT_EQ(count_bad_block(&blocks, 120, 25, nullptr, &list, &n, &o), 0);
    std::unique_ptr<bad_block_box, void (*)(void *)> boxes(list, KSFree);
    ASSERT_EQ(n, 2);
    // Block 1: row 1, column 110: x 1860*110/1024 - 9 = 190, (1860*110 + 27900)/1024 + 9 = 236;
    // y 1860*4/1024 - 9 = -2, (7440 + 27900)/1024 + 9 = 43.
    EXPECT_EQ(list[1].block_class, 2);
    EXPECT_EQ(list[1].x_min, 190);
    EXPECT_EQ(list[1].x_max, 236);
    EXPECT_EQ(list[1].y_min, -2);
    EXPECT_EQ(list[1].y_max, 43);
    EXPECT_EQ(list[0].x_min, -9);
    // Block 0 sits at row 0, which becomes row 3 after the border: 1860 * 3 / 1024 - 9 = 5 - 9 =
    // -4.
    EXPECT_EQ(list[0].y_min, 1860 * 3 / 1024 - 9);
}

TEST(G3ExtractPipeline, DeterministicAcrossRunsAndInterleaving)
{
    const synth::Capture ri = capture(synth::Sensor::RI528, 4, 1);
    const synth::Capture vo = capture(synth::Sensor::VO520, 4, 1);
    const g3_option ori = optionFor(kRI528);
    const g3_option ovo = optionFor(kVO520);
    Set a = extractOk(ri.img, ori);
    Set x = extractOk(vo.img, ovo);
    // An unrelated capture is run between the repeats, so state carried from one call to the next
    // would show up as a mismatch.
    Set other = extractOk(capture(synth::Sensor::RI528, 5, 0).img, ori);
    Set b = extractOk(ri.img, ori);
    Set y = extractOk(vo.img, ovo);
    ASSERT_TRUE(a && b && x && y);
    expectSameSet(*a, *b);
    expectSameSet(*x, *y);
}

TEST(G3ExtractPipeline, AllocationFailureAtEveryStep)
{
    for (synth::Sensor sensor : {synth::Sensor::RI528, synth::Sensor::VO520}) {
        const synth::Capture c = capture(sensor, 6, 0);
        const g3_option o = optionFor(int32_t(sensor));
        Set ref = extractOk(c.img, o);
        ASSERT_TRUE(ref);
        bool finished = false;
        // Fail the n-th allocation for n = 1, 2, ... Each run either fails with -1000 or, once n
        // exceeds the run's allocations, succeeds and must equal the reference. The loop stops at
        // the first success, and 10000 bounds a run that never finishes.
        for (uint64_t n = 1; n < 10000 && !finished; ++n) {
            G3ByteImagePtr img = toBytes(c.img);
            g3_features sentinel{};
            g3_features *out = &sentinel;
            KSTestFailNthAlloc(n);
            const int32_t rc = g3_extract(img.get(), c.img.w, c.img.h, &out, &o);
            // Disarmed straight after the call, so the checks below allocate normally.
            KSTestFailNthAlloc(0);
            if (rc == 0) {
                Set got(out);
                expectSameSet(*ref, *got);
                finished = true;
            } else {
                EXPECT_EQ(rc, -1000) << synth::sensor_name(sensor) << " n=" << n;
                // A failed run must not publish anything through out.
                EXPECT_EQ(out, &sentinel);
            }
        }
        EXPECT_TRUE(finished);
    }
}

TEST(G3ExtractPipeline, BorderExtensionMatchesGenerator)
{
    const synth::Capture c = capture(synth::Sensor::RI528, 7, 0);
    G3ByteImagePtr img = toBytes(c.img);
    int32_t w = 120, h = 25, status = 1;
    // Width and height are in/out parameters. Asking for 3 rows per side grows 25 rows to 31 while
    // the width stays 120.
    G3ByteImagePtr ext(dl_predict_boundary_extend(img.get(), &w, &h, 3, &status));
    ASSERT_TRUE(ext);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(w, 120);
    ASSERT_EQ(h, 31);

    std::vector<uint8_t> direct(size_t(120) * 31, 0);
    std::vector<uint8_t> area(0x3c000);
    int32_t W = 120, H = 25;
    // The generator is run directly into a zeroed 120 x 31 buffer with its own scratch area. The
    // extension must equal it byte for byte.
    ASSERT_EQ(MLgenerate_edge_7to3(c.img.px.data(), direct.data(), &W, &H, 3, 0,
                                   VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, area.data()),
              0);
    EXPECT_EQ(memcmp(ext.get()[0], direct.data(), direct.size()), 0);
    // Rows 3..27 of the extension are the capture itself, placed after the 3 generated rows.
    EXPECT_EQ(memcmp(ext.get()[3], c.img.px.data(), c.img.px.size()), 0);

    // A failure at either the first or second allocation must give null and status -1000, and
    // leave w and h at their input values.
    for (uint64_t n : {1, 2}) {
        int32_t w2 = 120, h2 = 25;
        KSTestFailNthAlloc(n);
        uint8_t **none = dl_predict_boundary_extend(img.get(), &w2, &h2, 3, &status);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(status, -1000);
        EXPECT_EQ(w2, 120);
        EXPECT_EQ(h2, 25);
    }
}

// Share of a's features that land within 2 px of one of b's after carrying
// them through the kit's true transforms.
double sharedShare(const g3_features &a, const synth::Capture &ca, const g3_features &b,
                   const synth::Capture &cb, const g3_option &o)
{
    // Working positions are divided by the resample scale (1860 / 1024, about 1.82), then the
    // border offset is taken off. A border code counts rows in its units digit and columns in its
    // tens, so 3 means 3 rows and 0 columns.
    const double s = o.resample_scale / 1024.0;
    const int32_t rows = o.border_code > 0 ? o.border_code % 10 : 0;
    const int32_t cols = o.border_code > 0 ? o.border_code / 10 : 0;
    int32_t shared = 0;
    for (int32_t i = 0; i < a.count; ++i) {
        // A's feature is carried from capture a into master coordinates, then into capture b, then
        // back to b's working coordinates.
        const synth::Point m = ca.t.to_master(a.entries[i].x / s - cols, a.entries[i].y / s - rows);
        const synth::Point p = cb.t.to_capture(m.x, m.y);
        const double bx = (p.x + cols) * s;
        const double by = (p.y + rows) * s;
        for (int32_t j = 0; j < b.count; ++j) {
            if (std::hypot(b.entries[j].x - bx, b.entries[j].y - by) <= 2.0) {
                ++shared;
                // Each feature of a counts once, however many of b's features lie within 2 px.
                break;
            }
        }
    }
    // An empty a gives 0 instead of dividing by zero.
    return a.count > 0 ? double(shared) / a.count : 0;
}

TEST(G3ExtractPipeline, SameFingerSharesMoreFeaturesThanDifferentFingers)
{
    for (synth::Sensor sensor : {synth::Sensor::VO520, synth::Sensor::RI528}) {
        const g3_option o = optionFor(int32_t(sensor));
        // Three fingers of two impressions each, pushed finger by finger, so capture i belongs to
        // finger i / 2.
        const synth::StandardSet set = synth::standard_set(sensor, 0, 3, 2);
        std::vector<synth::Capture> caps;
        std::vector<Set> sets;
        for (const synth::Finger &f : set.fingers) {
            const synth::Master m = synth::make_master(f.master_seed);
            for (const synth::Impression &imp : f.impressions) {
                caps.push_back(synth::make_capture(m, sensor, imp.seed, synth::standard_params(sensor)));
                sets.push_back(extractOk(caps.back().img, o));
                ASSERT_TRUE(sets.back());
            }
        }
        double genuine = 0, impostor = 0;
        int32_t ng = 0, ni = 0;
        for (size_t i = 0; i < caps.size(); ++i) {
            for (size_t j = 0; j < caps.size(); ++j) {
                if (i == j) {
                    continue;
                }
                const double v = sharedShare(*sets[i], caps[i], *sets[j], caps[j], o);
                // Of the 30 ordered pairs of six captures, 6 are same-finger and 24 are
                // different-finger. Their averages are compared.
                if (i / 2 == j / 2) {
                    genuine += v;
                    ++ng;
                } else {
                    impostor += v;
                    ++ni;
                }
            }
        }
        EXPECT_GT(genuine / ng, impostor / ni) << synth::sensor_name(sensor);
    }
}

} // namespace
