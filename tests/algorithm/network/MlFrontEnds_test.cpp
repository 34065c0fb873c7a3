// Front ends of the block and border networks: block grid, percent softmax,
// detector scores and records, border and image-to-image generators, and
// every refusal (-1002) and allocation failure (-1000).
#include "KernelSysLibHooks.h"
#include "dl_api.h"
#include "g3_table.h"
#include "RuleBuilt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
using V = std::vector<int32_t>;

// Disarms allocation-failure injection when it goes out of scope, so a test that leaves early
// through a failed ASSERT_* cannot leave a failure armed for the tests that run after it.
struct NoFail {
    ~NoFail() { KSTestFailNthAlloc(0); }
};

Bytes randomImage(int w, int h, uint32_t seed)
{
    // A fixed seed gives the same image on every run, so the golden offsets and pixel comparisons
    // below stay stable.
    std::mt19937 g(seed);
    // The size is computed in size_t, so w * h cannot overflow int.
    Bytes b(size_t(w) * size_t(h));
    for (uint8_t &v : b) {
        v = uint8_t(g() & 255);
    }
    return b;
}

mlqty_blocks filledRecord()
{
    mlqty_blocks r;
    // Every byte, padding included, is set to 0xAB, so untouched() can see a write to any byte of
    // the record.
    std::memset(&r, 0xAB, sizeof r);
    return r;
}

bool untouched(const mlqty_blocks &r)
{
    // A fresh record filled the same way is compared byte for byte, so the result is true only if
    // the function under test wrote nothing into r.
    const mlqty_blocks f = filledRecord();
    return std::memcmp(&r, &f, sizeof r) == 0;
}

// A ZA616-shaped table of the caller's own whose logits are its biases.
V logitTable(const V &logits)
{
    // Every other entry is zero, so no part of the image reaches the output. Only the last four
    // entries, each logit times 256 (300 becomes 76800), set the four class outputs.
    V t(ML_LEN_QTY_ZA616, 0);
    for (int k = 0; k < 4; ++k) {
        t[ML_LEN_QTY_ZA616 - 4 + k] = logits[size_t(k)] * 256;
    }
    return t;
}

V percents(const V &logits)
{
    // The output has the same length as the logits, so ml_percent_softmax can write one percentage
    // per class.
    V p(logits.size());
    ml_percent_softmax(logits.data(), int32_t(logits.size()), p.data());
    return p;
}
} // namespace

// ---- Grid -------------------------------------------------------------------

TEST(MlGrid, Vo520GoldenOffsets)
{
    const Bytes img = randomImage(57, 46, 1);
    const ml_block_grid g{img.data(), 57, 46, 3, 2, 16};
    uint16_t off[6] = {};
    ASSERT_EQ(ml_blocks_info(&g, off), 0);
    // These follow the axis rule tested below, giving offset = row * 57 + column. Across, 57 >= 3
    // * 16, so the gap is 9 * 1024 / 4 = 2304 and the columns are 2304 >> 10 = 2, (2304 + 18688)
    // >> 10 = 20 and 38. Down, the gap is 14 * 1024 / 3 = 4778, so the rows are 4 and 25. For
    // example, 230 = 4 * 57 + 2 and 1445 = 25 * 57 + 20.
    const uint16_t want[6] = {230, 248, 266, 1427, 1445, 1463};
    EXPECT_TRUE(std::equal(off, off + 6, want));
    std::vector<int32_t> blocks(6 * 256);
    uint16_t off2[6] = {};
    // The sampler returns the block count, six here, and writes the same row-major offsets as
    // ml_blocks_info. It stores each block as 256 consecutive ints.
    ASSERT_EQ(ml_vgg_sample_blocks(&g, blocks.data(), off2), 6);
    EXPECT_TRUE(std::equal(off2, off2 + 6, want));
    // Block 4 (row 1, column 1) is the 16 x 16 square at (20, 25).
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            // Block 4 starts at offset 1445, which is row 25 and column 20 of the 57-wide image.
            ASSERT_EQ(blocks[4 * 256 + r * 16 + c], img[(25 + r) * 57 + 20 + c]);
        }
    }
}

TEST(MlGrid, AxesAgainstTheFormula)
{
    // Each case is one axis, W pixels wide, holding NX blocks of side S. The test rebuilds the
    // layout in Q10 fixed point and compares it with the library.
    struct Case {
        int W, NX, S;
    };
    // Overlapping (W < NX*S) and gapped axes, both block sides.
    const Case cases[] = {{57, 3, 16},   {57, 4, 16},  {120, 8, 16}, {120, 7, 16}, {16, 1, 16},  {17, 2, 16},
                          {256, 17, 16}, {108, 7, 16}, {120, 3, 32}, {64, 2, 32},  {100, 5, 32}, {40, 2, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "W " << c.W << " NX " << c.NX << " S " << c.S);
        // The height equals the block side and NY is 1, so only the horizontal axis varies.
        const int H = c.S;
        const Bytes img = randomImage(c.W, H, 2);
        const ml_block_grid g{img.data(), c.W, H, c.NX, 1, c.S};
        std::vector<uint16_t> off(size_t(c.NX));
        ASSERT_EQ(ml_blocks_info(&g, off.data()), 0);
        for (int j = 0; j < c.NX; ++j) {
            int64_t pos;
            // When the blocks overlap, their starts are spread from 0 to W - S in steps floored in
            // Q10. For W 57, NX 4, S 16 the step is 41 * 1024 / 3 = 13994, so the last start is
            // 41982 >> 10 = 40. This branch divides by NX - 1, and every case that reaches it has
            // NX > 1.
            if (c.W < c.NX * c.S) {
                pos = (int64_t(j) * (((c.W - c.S) * 1024) / (c.NX - 1))) >> 10;
            } else {
                // When there is room to spare, the leftover width is split into NX + 1 equal gaps,
                // one before, between and after the blocks. A case with W equal to NX * S gets gap
                // 0 and blocks placed edge to edge.
                const int64_t gap = (int64_t(c.W - c.NX * c.S) * 1024) / (c.NX + 1);
                pos = (gap + j * (gap + c.S * 1024)) >> 10;
            }
            EXPECT_EQ(off[size_t(j)], pos) << "block " << j;
            // Every block must end inside the image.
            EXPECT_LE(pos + c.S, c.W);
        }
    }
}

TEST(MlGrid, ImageSmallerThanOneBlockIsOneBlock)
{
    const Bytes img = randomImage(12, 10, 3);
    const ml_block_grid g{img.data(), 12, 10, 3, 2, 16};
    std::vector<int32_t> blocks(6 * 256, -1);
    uint16_t off[6] = {9, 9, 9, 9, 9, 9};
    // A 12 x 10 image is smaller than one 16-pixel block, so the sampler returns a single block at
    // offset 0. It ignores the requested 3 x 2 grid.
    ASSERT_EQ(ml_vgg_sample_blocks(&g, blocks.data(), off), 1);
    EXPECT_EQ(off[0], 0);
    for (size_t i = 0; i < img.size(); ++i) {
        // The first 120 entries of that block are the image itself, in its own 12-wide row order.
        ASSERT_EQ(blocks[i], img[i]);
    }
    // The detector classifies that one block; the other entries stay class 0.
    mlqty_blocks rec = filledRecord();
    const int32_t q =
        MLfinger_detect_three_type_16(img.data(), 12, 10, 3, 2, VGG_WEIGHT_BLOCK_QTY_RI528, &rec);
    EXPECT_GE(q, 0);
    EXPECT_EQ(rec.count, 1);
    EXPECT_LE(rec.percent, 100);
    // The record was filled with 0xAB, so the zero entries show that the detector clears the class
    // of every unused block.
    for (int i = 1; i < 256; ++i) {
        ASSERT_EQ(rec.block_class[i], 0);
    }
    EXPECT_EQ(count_block_sum(nullptr, 0), 0);
    const int32_t vals[3] = {4, -1, 7};
    // count_block_sum adds the first n entries, so 4 - 1 + 7 = 10. A count of zero gives 0, even
    // with a null pointer.
    EXPECT_EQ(count_block_sum(vals, 3), 10);
    EXPECT_EQ(count_block_sum(vals, 0), 0);
}

TEST(MlGrid, CircleTakesBlocksInsideTheRadius)
{
    const Bytes img = randomImage(128, 128, 4);
    std::vector<int32_t> blocks(256 * 1024);
    uint16_t off[256] = {};
    // 4 x 4 blocks of 32: centres of the inner four lie within radius 40 of the image centre.
    EXPECT_EQ(ml_vgg_sample_blocks_circle(img.data(), 128, 128, 4, 4, 40, blocks.data(), off), 4);
    // The first block taken is the inner top-left one, starting at row 32 and column 32.
    EXPECT_EQ(off[0], 32 * 128 + 32);
    EXPECT_EQ(ml_vgg_sample_blocks_circle(img.data(), 128, 128, 4, 4, 1000, blocks.data(), off), 16);
    EXPECT_EQ(ml_vgg_sample_blocks_circle(img.data(), 128, 128, 4, 4, 0, blocks.data(), off), 0);
}

// ---- Softmax ------------------------------------------------------------------

TEST(MlSoftmax, TablesFollowTheirRules)
{
    for (int i = 0; i < 256; ++i) {
        // exp_rem_1024 covers the fractional part of an exponent counted in 1/256 units, scaled by
        // 1024.
        EXPECT_EQ(exp_rem_1024[i], std::llround(1024.0L * std::exp((long double)i / 256.0L))) << i;
    }
    for (int k = 0; k < 16; ++k) {
        // exp_i64 covers the integer part, scaled by 65536. Multiplying one entry from each table
        // gives e^(t/256) scaled by 2^26.
        EXPECT_EQ(exp_i64[k], std::llround(65536.0L * std::exp((long double)k))) << k;
    }
}

TEST(MlSoftmax, Percentages)
{
    // Equal logits split evenly. A gap of 5000 units leaves the smaller class at 0 percent.
    EXPECT_EQ(percents({7, 7, 7, 7}), (V{25, 25, 25, 25}));
    EXPECT_EQ(percents({-5000, 0}), (V{0, 100}));
    EXPECT_EQ(percents({INT32_MIN, INT32_MAX}), (V{0, 100})); // no overflow on extreme logits
    const V p = percents({256, 0});                           // e : 1
    // Logits count in 1/256 units, so 256 against 0 is a ratio of e to 1, which is 73.1 to 26.9
    // percent. Both are truncated, so the sum is 99, not 100.
    EXPECT_EQ(p, (V{73, 26}));
}

// ---- Detector scores and records ------------------------------------------------

TEST(MlDetect616, ScoreBoundaries)
{
    // Logit x for class 1 (or 2) against 0 elsewhere: find where its percentage steps.
    const auto find = [](int cls, int pct) {
        // Scans logits upward from 0 and returns the first one at which class cls reaches exactly
        // pct percent, or -1 within 4000. Class 0 competes at logit 0, and the two remaining
        // classes sit at -10000, which leaves them at 0 percent.
        for (int32_t x = 0; x < 4000; ++x) {
            V l{0, -10000, -10000, -10000};
            l[size_t(cls)] = x;
            if (cls != 0) {
                l[0] = 0;
            }
            if (percents(l)[size_t(cls)] == pct) {
                return x;
            }
        }
        return -1;
    };
    const Bytes img = randomImage(16, 16, 5);
    struct Case {
        int cls, pct, score;
    };
    // Class 1 moves from score 1 to score 2 between 65 and 66 percent. Class 2 moves from score 3
    // to score 4 between 60 and 61 percent. With one block in a 16 x 16 image, the detector
    // returns score * 25.
    const Case cases[] = {{1, 65, 1}, {1, 66, 2}, {2, 60, 3}, {2, 61, 4}};
    for (const Case &c : cases) {
        const int32_t x = find(c.cls, c.pct);
        ASSERT_GE(x, 0);
        V l{0, -10000, -10000, -10000};
        l[size_t(c.cls)] = x;
        const V t = logitTable(l);
        mlqty_blocks rec{};
        EXPECT_EQ(MLfinger_detect_three_type_616_16(img.data(), 16, 16, 1, 1, t.data(), &rec), c.score * 25)
            << "class " << c.cls << " percent " << c.pct;
        EXPECT_EQ(rec.block_class[0], c.cls);
        EXPECT_EQ(rec.percent, 100);
    }
    // p0 = p1 = 50: the lower index wins.
    mlqty_blocks rec{};
    V t = logitTable({300, 300, -10000, -10000});
    // Logits 300 and 300 give 50 and 50 percent. The tie goes to class 0, which scores 0.
    EXPECT_EQ(MLfinger_detect_three_type_616_16(img.data(), 16, 16, 1, 1, t.data(), &rec), 0);
    EXPECT_EQ(rec.block_class[0], 0);
    // Class 3 blocks weigh nothing and leave the percent.
    t = logitTable({-10000, -10000, -10000, 0});
    // An 8-row image cannot hold a 16-row block, so the call is refused before the next call fills
    // rec.
    EXPECT_EQ(MLfinger_detect_three_type_616_16(img.data(), 32, 8, 2, 1, t.data(), &rec), ML_ERR_ARGUMENT);
    EXPECT_EQ(MLfinger_detect_three_type_616_16(img.data(), 16, 16, 1, 1, t.data(), &rec), 0);
    EXPECT_EQ(rec.block_class[0], 3);
    EXPECT_EQ(rec.percent, 0);
}

// The run is done twice: with a brightness difference of exactly 60 both blocks stay class 0, and
// with 61 block 1 becomes class 4, which halves the record's percent.
TEST(MlDetect16, BrightClassZeroBlockBecomesFour)
{
    for (int extra : {0, 1}) {
        // Two flat blocks (class 0): block 1 is 60 (+extra) grey levels brighter than block 0.
        Bytes img(32 * 16);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 32; ++x) {
                img[size_t(y * 32 + x)] = uint8_t(x < 16 ? 100 : 160 + extra);
            }
        }
        mlqty_blocks rec = filledRecord();
        EXPECT_EQ(MLfinger_detect_three_type_16(img.data(), 32, 16, 2, 1,
                                                ruleBuilt(VGG_WEIGHT_BLOCK_QTY_RI528), &rec),
                  0);
        EXPECT_EQ(rec.count, 2);
        EXPECT_EQ(rec.block_class[0], 0);
        EXPECT_EQ(rec.block_class[1], extra == 0 ? 0 : 4);
        EXPECT_EQ(rec.percent, extra == 0 ? 100 : 50);
        // Block 1 starts 16 columns into row 0.
        EXPECT_EQ(rec.offset[1], 16);
        EXPECT_EQ(rec.tail[0], 0);
    }
}

// ---- Refusals and allocation failures ----------------------------------------------

TEST(MlDetect, BadGridsAreRefusedWithoutRecord)
{
    const Bytes img = randomImage(256, 256, 6);
    struct Case {
        int W, H, NX, NY;
    };
    // 289 and 256 blocks overrun the record; zero blocks; one block along an
    // overlapping axis; blocks larger than the image (no one-block case of 616/four).
    const Case cases[] = {{256, 256, 17, 17}, {256, 256, 16, 16}, {256, 256, 0, 3}, {57, 46, 3, 0},
                          {12, 40, 1, 2},     {40, 12, 2, 1},     {-1, 20, 1, 1},   {20, -3, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " " << c.NX << "x" << c.NY);
        mlqty_blocks rec = filledRecord();
        EXPECT_EQ(
            MLfinger_detect_three_type_16(img.data(), c.W, c.H, c.NX, c.NY, VGG_WEIGHT_BLOCK_QTY_RI528, &rec),
            ML_ERR_ARGUMENT);
        EXPECT_EQ(MLfinger_detect_three_type_616_16(img.data(), c.W, c.H, c.NX, c.NY,
                                                    VGG_WEIGHT_BLOCK_QTY_ZA616, &rec),
                  ML_ERR_ARGUMENT);
        EXPECT_EQ(MLfinger_detect_three_type(img.data(), c.W, c.H, c.NX, c.NY, VGG_WEIGHT_ET713_QTY, &rec),
                  ML_ERR_ARGUMENT);
        // All three detectors refuse every case without changing a byte of the record, so their
        // checks come before any write.
        EXPECT_TRUE(untouched(rec));
    }
    // The no-one-block detectors refuse an image smaller than a block.
    mlqty_blocks rec = filledRecord();
    // This detector has no one-block case, so an image smaller than a block is refused here.
    // Earlier, three_type_16 accepted a 12 x 10 image.
    EXPECT_EQ(MLfinger_detect_three_type_616_16(img.data(), 12, 10, 1, 1, VGG_WEIGHT_BLOCK_QTY_ZA616, &rec),
              ML_ERR_ARGUMENT);
    V four(ML_LEN_QTY_32, 0);
    EXPECT_EQ(MLfinger_detect_four_type(img.data(), 20, 40, 1, 1, four.data(), &rec), ML_ERR_ARGUMENT);
    // A null image is refused.
    EXPECT_EQ(MLfinger_detect_three_type_16(nullptr, 16, 16, 1, 1, VGG_WEIGHT_BLOCK_QTY_RI528, &rec),
              ML_ERR_ARGUMENT);
    EXPECT_TRUE(untouched(rec));
}

TEST(MlDetect, RegisteredTableOfAnotherLayoutIsRefused)
{
    const Bytes img = randomImage(64, 32, 7);
    mlqty_blocks rec = filledRecord();
    // Each registered table is known by its address. Passing one that was registered for another
    // network's layout gets ML_ERR_ARGUMENT.
    EXPECT_EQ(MLfinger_detect_three_type_16(img.data(), 64, 32, 4, 2, VGG_WEIGHT_BLOCK_QTY_ZA616, &rec),
              ML_ERR_ARGUMENT);
    EXPECT_EQ(MLfinger_detect_three_type_616_16(img.data(), 64, 32, 4, 2, VGG_WEIGHT, &rec), ML_ERR_ARGUMENT);
    EXPECT_TRUE(untouched(rec));
    int32_t block[256] = {};
    EXPECT_EQ(MLvgg_is_finger_block(block, 0, VGG_WEIGHT_ET713_QTY), ML_ERR_ARGUMENT);
    EXPECT_EQ(ml_vgg_is_finger_block_three_type(block, VGG_WEIGHT), ML_ERR_ARGUMENT);
    // A null table is refused.
    EXPECT_EQ(ml_vgg_inference_qty_16(block, 16, 16, nullptr), ML_ERR_ARGUMENT);
    int32_t plane[16 * 9] = {};
    int32_t scratch[4096] = {};
    // The 7 to 3 border table handed to the 5-line generator is refused.
    EXPECT_EQ(ml_vgg_generate_edge(plane, 16, 5, VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, scratch),
              ML_ERR_ARGUMENT);
    // For a registered table, the answer depends on the length asked for: 292 fits and 297 does
    // not. An address that is not registered is reported as fitting at any length.
    EXPECT_EQ(g3_table_fits(VGG_WEIGHT, 292), 1);
    EXPECT_EQ(g3_table_fits(VGG_WEIGHT, 297), 0);
    EXPECT_EQ(g3_table_fits(block, 12345), 1); // not registered: the caller's own copy
}

TEST(MlDetect, AllocationFailuresReturnMinus1000)
{
    // The guard disarms failure injection even if an ASSERT inside the loop returns early.
    NoFail guard;
    const Bytes img = randomImage(64, 64, 8);
    V four(ML_LEN_QTY_32, 0);
    const std::vector<std::function<int32_t(mlqty_blocks *)>> detectors = {
        [&](mlqty_blocks *r) {
            return MLfinger_detect_three_type_16(img.data(), 64, 64, 4, 4, VGG_WEIGHT_BLOCK_QTY_RI528, r);
        },
        [&](mlqty_blocks *r) {
            return MLfinger_detect_three_type_616_16(img.data(), 64, 64, 5, 5, VGG_WEIGHT_BLOCK_QTY_ZA616, r);
        },
        [&](mlqty_blocks *r) {
            return MLfinger_detect_three_type(img.data(), 64, 64, 2, 2, VGG_WEIGHT_ET713_QTY, r);
        },
        [&](mlqty_blocks *r) {
            return MLfinger_detect_three_type_circle(img.data(), 64, 64, 2, 2, 100, VGG_WEIGHT_ET713_QTY, r);
        },
        [&](mlqty_blocks *r) { return MLfinger_detect_four_type(img.data(), 64, 64, 2, 2, four.data(), r); },
    };
    for (size_t d = 0; d < detectors.size(); ++d) {
        // Fail the 1st, 2nd, ... allocation until the call needs no more.
        for (uint64_t k = 1; k < 64; ++k) {
            mlqty_blocks rec = filledRecord();
            KSTestFailNthAlloc(k);
            const int32_t rc = detectors[d](&rec);
            // Injection is disarmed straight after the call, so the failure cannot land on an
            // allocation later in the loop.
            KSTestFailNthAlloc(0);
            if (rc >= 0) {
                EXPECT_GT(k, 1u) << "detector " << d;
                break;
            }
            EXPECT_EQ(rc, ML_ERR_MEMORY) << "detector " << d << " allocation " << k;
            EXPECT_TRUE(untouched(rec));
        }
    }
    // Networks alone.
    int32_t block[1024] = {};
    for (uint64_t k = 1; k <= 2; ++k) {
        KSTestFailNthAlloc(k);
        // This network fails at the first and at the second allocation.
        EXPECT_EQ(ml_vgg_inference_qty_16(block, 16, 16, VGG_WEIGHT_BLOCK_QTY_RI528), ML_ERR_MEMORY);
        // Failure injection is set to k again before the second network runs.
        KSTestFailNthAlloc(k);
        // MLvgg_is_finger_block fails only when the first allocation fails. With k = 2 it returns
        // 0, because it allocates once.
        EXPECT_EQ(MLvgg_is_finger_block(block, 0, VGG_WEIGHT), k == 1 ? ML_ERR_MEMORY : 0);
    }
    V rn(ML_LEN_RN_FINGER, 0);
    KSTestFailNthAlloc(1);
    // The residual network, given its own zero table, returns ML_ERR_MEMORY when its first
    // allocation fails.
    EXPECT_EQ(ML_rn_is_finger_block(block, 0, rn.data()), ML_ERR_MEMORY);
    KSTestFailNthAlloc(0);
}

// ---- Border generators --------------------------------------------------------

namespace
{
// One border generator under test, paired with its default table and the number of source lines
// its network reads.
struct Edge {
    const char *name;
    // The parameters are the source, the extended output, the width and height (updated in place),
    // rows per side, columns per side, the table and the work area.
    int32_t (*fn)(const uint8_t *, uint8_t *, int32_t *, int32_t *, int32_t, int32_t, const int32_t *,
                  void *);
    const int32_t *table;
    int n, R, K; // lines read; R and K used for the shape tests
};

// The rule-built tables (an adopted trained table follows no rule).
const Edge kEdges[] = {
    {"5to1", MLgenerate_edge, VGG_WEIGHT_RI528_PREDICT_BOUNDARY, 5, 2, 2},
    {"7to3", MLgenerate_edge_7to3, ruleBuilt(VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3), 7, 3, 3},
    {"11to5", MLgenerate_edge_11to5, VGG_WEIGHT_ET617_PREDICT_BOUNDARY_11to5, 11, 5, 5},
};

struct Extended {
    // rc is the generator's return code. W and H are the dimensions after the call, and img is the
    // extended output buffer.
    int32_t rc = 0, W = 0, H = 0;
    Bytes img;
};

// Allocates the output as (w + 2K) x (h + 2R), filled with zeros. Negative R or K counts as zero
// only for this sizing, so a refused call still gets a buffer. The 11-line network gets the larger
// work area. A null table falls back to the generator's own table.
Extended extend(const Edge &e, const Bytes &src, int w, int h, int R, int K, const int32_t *table = nullptr)
{
    Extended x;
    x.W = w;
    x.H = h;
    x.img.assign(size_t(w + 2 * std::max(K, 0)) * size_t(h + 2 * std::max(R, 0)), 0);
    std::vector<uint8_t> work(e.n == 11 ? ML_EDGE_11TO5_WORK_BYTES : ML_EDGE_WORK_BYTES);
    x.rc = e.fn(src.data(), x.img.data(), &x.W, &x.H, R, K, table ? table : e.table, work.data());
    return x;
}

double lsq(const std::vector<double> &lines, int j)
{
    const int n = int(lines.size());
    const double mid = (n - 1) / 2.0;
    double sxx = 0, mean = 0, s = 0;
    for (int i = 0; i < n; ++i) {
        sxx += (i - mid) * (i - mid);
        mean += lines[size_t(i)] / n;
        s += (i - mid) * lines[size_t(i)];
    }
    return std::clamp(mean + (n + j - mid) * s / sxx, 0.0, 255.0);
}
} // namespace

TEST(MlBorder, ConstantAndRampsExtendByTheRule)
{
    for (const Edge &e : kEdges) {
        SCOPED_TRACE(e.name);
        const int w = 30, h = 24;
        // Constant: every pixel of the extended image, corners included, equals it.
        Extended c = extend(e, Bytes(size_t(w * h), 137), w, h, e.R, e.K);
        // The generator grows the width by K and the height by R on each side.
        ASSERT_EQ(c.rc, 0);
        EXPECT_EQ(c.W, w + 2 * e.K);
        EXPECT_EQ(c.H, h + 2 * e.R);
        for (uint8_t v : c.img) {
            ASSERT_EQ(v, 137);
        }
        // A ramp down the rows and one across the columns: extrapolated within one grey level.
        for (int dir = 0; dir < 2; ++dir) {
            Bytes src(size_t(w * h));
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    src[size_t(y * w + x)] = uint8_t(dir == 0 ? 40 + 5 * y : 60 + 4 * x);
                }
            }
            Extended r = extend(e, src, w, h, e.R, e.K);
            ASSERT_EQ(r.rc, 0);
            for (int Y = 0; Y < r.H; ++Y) {
                for (int X = 0; X < r.W; ++X) {
                    // The expected value continues the ramp into the new rows or columns, counting
                    // positions from the first source pixel.
                    const double want = dir == 0 ? 40 + 5.0 * (Y - e.R) : 60 + 4.0 * (X - e.K);
                    ASSERT_NEAR(r.img[size_t(Y * r.W + X)], std::clamp(want, 0.0, 255.0), 1.0)
                        << "row " << Y << " column " << X;
                }
            }
        }
    }
}

TEST(MlBorder, RandomImagesFollowTheLeastSquaresRule)
{
    for (const Edge &e : kEdges) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(testing::Message() << e.name << " seed " << seed);
            const int w = 26 + int(seed), h = 20 + int(seed);
            const Bytes src = randomImage(w, h, seed);
            const Extended r = extend(e, src, w, h, e.R, e.K);
            ASSERT_EQ(r.rc, 0);
            const auto px = [&](int Y, int X) { return double(r.img[size_t(Y * r.W + X)]); };
            const int nOut = e.n == 5 ? 1 : e.R;
            // Bottom rows: each new line from the n lines above it (the one-line net also sees its own
            // lines).
            for (int j = 0; j < e.R; ++j) {
                for (int X = e.K; X < e.K + w; ++X) {
                    // The one-line network makes each new line from the five lines just above it,
                    // so line j also reads lines it generated earlier. The other networks read the
                    // last n source rows for every new line, and j is the distance past them.
                    const int base = e.n == 5 ? e.R + h - e.n + j : e.R + h - e.n;
                    std::vector<double> lines;
                    for (int i = 0; i < e.n; ++i) {
                        lines.push_back(px(base + i, X));
                    }
                    const int jj = e.n == 5 ? 0 : j;
                    ASSERT_NEAR(px(e.R + h + j, X), lsq(lines, jj), 1.0)
                        << "row " << e.R + h + j << " col " << X;
                }
            }
            (void)nOut;
            // Corners come from the column pass over the full extended height.
            for (int Y = 0; Y < r.H; ++Y) {
                for (int k = 0; k < e.K; ++k) {
                    std::vector<double> lines;
                    // Lines are collected from far to near, so the fit extrapolates outward. For
                    // the one-line network, base moves in by k, so column K - 1 - k reads the
                    // columns generated just before it.
                    const int base = e.n == 5 ? e.K + e.n - 1 - k : e.K + e.n - 1;
                    for (int i = 0; i < e.n; ++i) {
                        lines.push_back(px(Y, base - i));
                    }
                    ASSERT_NEAR(px(Y, e.K - 1 - k), lsq(lines, e.n == 5 ? 0 : k), 1.0) << "row " << Y;
                }
            }
        }
    }
}

TEST(MlBorder, ZeroRowsOrColumnsSkipThatSide)
{
    const Edge &e = kEdges[0];
    const int w = 20, h = 18;
    const Bytes src = randomImage(w, h, 9);
    Extended r = extend(e, src, w, h, 2, 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.W, w);
    EXPECT_EQ(r.H, h + 4);
    // With K = 0 the width is unchanged, and the source comes out verbatim after the two new top
    // rows.
    EXPECT_TRUE(std::equal(src.begin(), src.end(), r.img.begin() + 2 * w));
    r = extend(e, src, w, h, 0, 3);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.W, w + 6);
    EXPECT_EQ(r.H, h);
    for (int y = 0; y < h; ++y) {
        // With R = 0 each source row comes out verbatim, starting 3 columns in.
        ASSERT_TRUE(std::equal(src.begin() + y * w, src.begin() + (y + 1) * w, r.img.begin() + y * r.W + 3));
    }
}

TEST(MlBorder, OutputsAreClampedToAByte)
{
    // The 5 -> 1 rule table with its last layer times 3 (a constant 100 becomes 300) or negated.
    const int32_t lastLayer = 16 * 10 + 32 * (16 * 9 + 1);
    for (int factor : {3, -1}) {
        V t(VGG_WEIGHT_RI528_PREDICT_BOUNDARY, VGG_WEIGHT_RI528_PREDICT_BOUNDARY + ML_LEN_EDGE);
        for (int32_t i = lastLayer; i < ML_LEN_EDGE; ++i) {
            t[size_t(i)] *= factor;
        }
        const Extended r = extend(kEdges[0], Bytes(20 * 10, 100), 20, 10, 1, 0, t.data());
        ASSERT_EQ(r.rc, 0);
        // The checked pixels lie in the single new top row and the single new bottom row of the
        // 20-wide image. Factor 3 pushes them to 255, and negation pushes them to 0.
        EXPECT_EQ(r.img[5], factor == 3 ? 255 : 0);
        EXPECT_EQ(r.img[r.img.size() - 5], factor == 3 ? 255 : 0);
    }
}

TEST(MlBorder, ContractViolationsAreRefusedUntouched)
{
    struct Case {
        int edge, w, h, R, K;
    };
    // Each case asks for more rows or columns than the network supports, a negative count, or an
    // image too small to read the required lines.
    const Case cases[] = {
        {0, 20, 20, 5, 0}, {0, 20, 20, 0, 5}, {0, 20, 20, -1, 0}, {0, 4, 20, 1, 1},  {0, 20, 4, 1, 0},
        {1, 20, 20, 1, 3}, {1, 20, 20, 3, 1}, {1, 20, 20, 3, 5},  {1, 6, 20, 3, 0},  {1, 20, 6, 3, 3},
        {2, 20, 20, 3, 5}, {2, 20, 20, 5, 3}, {2, 10, 20, 5, 0},  {2, 20, 10, 5, 5},
    };
    for (const Case &c : cases) {
        const Edge &e = kEdges[c.edge];
        SCOPED_TRACE(testing::Message()
                     << e.name << " " << c.w << "x" << c.h << " R " << c.R << " K " << c.K);
        const Bytes src = randomImage(c.w, c.h, 10);
        // The buffer is larger than any valid output and is filled with 0x5A, so a refusal must
        // leave it, W and H exactly as they were.
        Bytes ext(size_t(c.w + 20) * size_t(c.h + 20), 0x5A);
        int32_t W = c.w, H = c.h;
        std::vector<uint8_t> work(ML_EDGE_11TO5_WORK_BYTES);
        EXPECT_EQ(e.fn(src.data(), ext.data(), &W, &H, c.R, c.K, e.table, work.data()), ML_ERR_ARGUMENT);
        EXPECT_EQ(W, c.w);
        EXPECT_EQ(H, c.h);
        EXPECT_TRUE(std::all_of(ext.begin(), ext.end(), [](uint8_t v) { return v == 0x5A; }));
    }
    int32_t W = 20, H = 20;
    Bytes src(400), ext(40 * 40);
    // A null work area, paired with a table of another layout, is refused.
    EXPECT_EQ(MLgenerate_edge(src.data(), ext.data(), &W, &H, 1, 1, VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3,
                              nullptr),
              ML_ERR_ARGUMENT);
    // A null output buffer is refused.
    EXPECT_EQ(MLgenerate_edge(src.data(), nullptr, &W, &H, 1, 1, VGG_WEIGHT_RI528_PREDICT_BOUNDARY, nullptr),
              ML_ERR_ARGUMENT);
}

TEST(MlBorder, WideImagesUseTheirOwnWorkArea)
{
    NoFail guard;
    // 400 columns: the one-line plane no longer fits the 245,760-byte area.
    const int w = 400, h = 12;
    const Bytes src(size_t(w * h), 90);
    // Even at 400 columns, the generator finds its own area and succeeds, and a constant image
    // stays constant.
    Extended r = extend(kEdges[0], src, w, h, 2, 2);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(std::all_of(r.img.begin(), r.img.end(), [](uint8_t v) { return v == 90; }));
    KSTestFailNthAlloc(1);
    r = extend(kEdges[0], src, w, h, 2, 2);
    KSTestFailNthAlloc(0);
    // Failing that single allocation returns ML_ERR_MEMORY and leaves the output as extend zeroed
    // it.
    EXPECT_EQ(r.rc, ML_ERR_MEMORY);
    EXPECT_TRUE(std::all_of(r.img.begin(), r.img.end(), [](uint8_t v) { return v == 0; }));
    // An image that fits the caller's area takes no allocation at all.
    KSTestFailNthAlloc(1);
    // This 40 x 30 image fits the work area passed in, so the armed failure is never reached.
    r = extend(kEdges[1], Bytes(40 * 30, 70), 40, 30, 3, 3);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(r.rc, 0);
}

// ---- Image to image -------------------------------------------------------------

TEST(MlImage, RuleTablesAndClamp)
{
    const int w = 23, h = 17;
    const Bytes src = randomImage(w, h, 11);
    Bytes dst(src.size());
    for (const int32_t *t : {Mar22_srz_e200_SRZ_table, Feb04_w2n_2000_W2N_table}) {
        // These rule-built super-resolution tables act as the identity.
        ASSERT_EQ(MLgenerate_SuperResolution(src.data(), dst.data(), w, h, t), 0);
        EXPECT_EQ(dst, src);
    }
    for (const int32_t *t : {Jul16_h2l_2499_H2L_table, Sep14_h2l_1912_H2l_table}) {
        ASSERT_EQ(IMLgenerate_WettoNormal(src.data(), dst.data(), w, h, t), 0);
        for (int y = 2; y < h - 2; ++y) {
            for (int x = 2; x < w - 2; ++x) {
                // Away from the two-pixel border, these tables map each grey value v to 0.75 v +
                // 64.
                ASSERT_NEAR(dst[size_t(y * w + x)], 0.75 * src[size_t(y * w + x)] + 64, 1.0);
            }
        }
    }
    for (const int32_t *t : {Jun01_w2n_1995_W2N_table, Sep14_w2n_4031_W2N_table, Mar15_w2n_5028_W2N_table}) {
        ASSERT_EQ(MLgenerate_WettoNormal(src.data(), dst.data(), w, h, t), 0);
        // These three tables apply a 5 x 5 binomial blur. The weights 1 4 6 4 1 on each axis total
        // 16 * 16 = 256, and only pixels away from the border are checked.
        const int b[5] = {1, 4, 6, 4, 1};
        for (int y = 2; y < h - 2; ++y) {
            for (int x = 2; x < w - 2; ++x) {
                double s = 0;
                for (int r = 0; r < 5; ++r) {
                    for (int c = 0; c < 5; ++c) {
                        s += b[r] * b[c] * src[size_t((y + r - 2) * w + x + c - 2)];
                    }
                }
                ASSERT_NEAR(dst[size_t(y * w + x)], s / 256.0, 1.0);
            }
        }
    }
    // Identity plus one grey level: 254 -> 255 stays, 255 -> 256 becomes 255.
    V t(Mar22_srz_e200_SRZ_table, Mar22_srz_e200_SRZ_table + ML_LEN_IMAGE_5X5);
    t.back() = 256;
    const Bytes edge{254, 255, 0, 10};
    Bytes out(4);
    // A 4 x 1 image run through a copied, unregistered table, with the result clamped at 255.
    ASSERT_EQ(IMLgenerate_SuperResolution(edge.data(), out.data(), 4, 1, t.data()), 0);
    EXPECT_EQ(out, (Bytes{255, 255, 1, 11}));
}

TEST(MlImage, RefusalsAndAllocationFailures)
{
    NoFail guard;
    Bytes src(64, 1), dst(64, 0x33);
    // Zero width, a table of another layout and a null source are each refused.
    EXPECT_EQ(MLgenerate_WettoNormal(src.data(), dst.data(), 0, 8, Jun01_w2n_1995_W2N_table),
              ML_ERR_ARGUMENT);
    EXPECT_EQ(MLgenerate_WettoNormal(src.data(), dst.data(), 8, 8, VGG_WEIGHT), ML_ERR_ARGUMENT);
    EXPECT_EQ(MLgenerate_WettoNormal(nullptr, dst.data(), 8, 8, Jun01_w2n_1995_W2N_table), ML_ERR_ARGUMENT);
    // Fails each allocation in turn until the call succeeds. Every failure must return
    // ML_ERR_MEMORY and leave dst unwritten.
    for (uint64_t k = 1; k <= 7; ++k) {
        KSTestFailNthAlloc(k);
        const int32_t rc = MLgenerate_WettoNormal(src.data(), dst.data(), 8, 8, Jun01_w2n_1995_W2N_table);
        KSTestFailNthAlloc(0);
        if (rc == 0) {
            break;
        }
        EXPECT_EQ(rc, ML_ERR_MEMORY) << k;
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t v) { return v == 0x33; }));
    }
}
