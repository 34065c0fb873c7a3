// The rule-built weight tables: registry rows, agreement with the generator,
// the generator's refusal of tables that wrap, and the documented functions
// of the quality tables checked as properties on synthetic and kit blocks.
#include "dl_api.h"
#include "g3_table.h"
#include "RuleBuilt.h"
#include "ml_model_predict.h"
#include "synth.h"
#include "weightgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace
{
using V = std::vector<int32_t>;

// Copies the S x S window whose top-left corner is (x, y) into a row-major int32 vector, so pixel
// (row r, column c) lands at index r * S + c. The window must lie inside img.
std::vector<int32_t> asInt(const synth::Image &img, int x, int y, int S)
{
    std::vector<int32_t> b(size_t(S) * size_t(S));
    for (int r = 0; r < S; ++r) {
        for (int c = 0; c < S; ++c) {
            b[size_t(r * S + c)] = img.at(x + c, y + r);
        }
    }
    return b;
}

// Grades a 16 x 16 block at (x, y) with the 16 x 16 quality net, using the table that ruleBuilt
// returns for VGG_WEIGHT_BLOCK_QTY_RI528, and returns the net's class.
int class16(const synth::Image &img, int x = 0, int y = 0)
{
    const V b = asInt(img, x, y, 16);
    return ml_vgg_inference_qty_16(b.data(), 16, 16, ruleBuilt(VGG_WEIGHT_BLOCK_QTY_RI528));
}

int classZA(const synth::Image &img, int x = 0, int y = 0)
{
    const V b = asInt(img, x, y, 16);
    // The ZA616 entry point is given an 18 x 18 buffer: the block plus a one-pixel border of
    // zeros. Pixel (r, c) goes to (r + 1) * 18 + c + 1, so (0, 0) lands at 19 and (15, 15) at 322.
    const V p = [&] {
        V pad(18 * 18, 0);
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 16; ++c) {
                pad[size_t((r + 1) * 18 + c + 1)] = b[size_t(r * 16 + c)];
            }
        }
        return pad;
    }();
    // The scratch holds ML_QTY16_SCRATCH_BYTES / 4 int32 values, which is the byte count the
    // constant names whenever it is a multiple of 4.
    V scratch(ML_QTY16_SCRATCH_BYTES / 4);
    int32_t pct[4];
    // EXPECT rather than ASSERT, so a failing call is reported and the class is still taken from
    // pct.
    EXPECT_EQ(MLqty_predict_ZA616_16(p.data(), 16, 16, scratch.data(), VGG_WEIGHT_BLOCK_QTY_ZA616, pct), 0);
    // Argmax over the four percentages. The strict comparison lets the lower index win a tie.
    int cls = 0;
    for (int k = 1; k < 4; ++k) {
        if (pct[k] > pct[cls]) {
            cls = k;
        }
    }
    return cls;
}

// Grade order of the ZA616 classes: 3 (flat) < 0 < 1 < 2.
int gradeZA(int cls)
{
    return cls == 3 ? 0 : cls + 1;
}

// One 16 x 16 window of a kit capture, with its label and the contrast, mean and standard
// deviation of its 256 pixels.
struct KitBlock {
    synth::Image img; // the 16 x 16 block
    int label;
    double contrast, mean, dev;
};

// harsh: full contact variation, more dryness and wetness, so that background
// and degraded labels occur.
std::vector<KitBlock> makeKitBlocks(bool harsh)
{
    std::vector<KitBlock> out;
    for (synth::Sensor s : {synth::Sensor::RI528, synth::Sensor::VO520}) {
        const synth::StandardSet set = synth::standard_set(s, 0, 4, 3);
        for (const synth::Finger &f : set.fingers) {
            const synth::Master m = synth::make_master(f.master_seed);
            for (const synth::Impression &im : f.impressions) {
                // Harsh mode overrides only contact, dryness and wetness. The other standard
                // parameters of the sensor stay as they are.
                synth::ImpressionParams p = synth::standard_params(s);
                if (harsh) {
                    p.contact = 1.0;
                    p.dryness = 0.5;
                    p.wetness = 0.4;
                }
                const synth::Capture cap = synth::make_capture(m, s, im.seed, p);
                // Windows step by 8 pixels, so neighbours overlap by half, and only windows that
                // fit wholly inside the capture are taken. A width of 40 gives x = 0, 8, 16, 24.
                for (int y = 0; y + 16 <= cap.img.h; y += 8) {
                    for (int x = 0; x + 16 <= cap.img.w; x += 8) {
                        KitBlock k;
                        k.img = synth::Image(16, 16);
                        std::vector<int> v;
                        double sum = 0, sq = 0;
                        for (int r = 0; r < 16; ++r) {
                            for (int c = 0; c < 16; ++c) {
                                // This pixel p hides the ImpressionParams p of the enclosing
                                // scope, which is no longer read once the capture is made.
                                const int p = cap.img.at(x + c, y + r);
                                k.img.at(c, r) = uint8_t(p);
                                v.push_back(p);
                                sum += p;
                                sq += double(p) * p;
                            }
                        }
                        std::sort(v.begin(), v.end());
                        // Of the 256 sorted values, index 12 is at about 4.7 % and index 243 at
                        // about 94.9 %.
                        k.contrast = v[243] - v[12]; // 95th minus 5th percentile
                        k.mean = sum / 256;
                        // Population standard deviation from the sums. The max with 0 keeps a
                        // slightly negative rounding result out of sqrt.
                        k.dev = std::sqrt(std::max(0.0, sq / 256 - k.mean * k.mean));
                        k.label = cap.block_label(x, y, 16);
                        out.push_back(k);
                    }
                }
            }
        }
    }
    return out;
}

// Blocks of the standard kit captures of both sensors, made once.
const std::vector<KitBlock> &kitBlocks()
{
    // A function-local static, so the kit blocks are built on the first call and shared by every
    // later test.
    static const std::vector<KitBlock> blocks = makeKitBlocks(false);
    return blocks;
}
} // namespace

TEST(WeightTables, RegistryRowsMatchLayoutsAndGenerator)
{
    // Registry index i is compared with built[i], so buildAll must return the tables in registry
    // order.
    const std::vector<wgen::Table> built = wgen::buildAll();
    ASSERT_EQ(g3_table_count(), built.size());
    for (uint32_t i = 0; i < g3_table_count(); ++i) {
        const g3_table_entry *e = g3_table_at(i);
        ASSERT_NE(e, nullptr);
        SCOPED_TRACE(e->name);
        EXPECT_EQ(e->length, wgen::layoutLength(e->layout));
        // Lookups by name and by data pointer must both lead back to this same entry.
        EXPECT_EQ(g3_table_by_name(e->name), e);
        EXPECT_EQ(g3_table_find(e->data), e);
        const wgen::Table &t = built[i];
        EXPECT_EQ(t.name, e->name);
        ASSERT_EQ(t.values.size(), e->length);
        const std::vector<int32_t> compiled(e->data, e->data + e->length);
        // The recorded sha256 string must equal the digest of the values actually compiled in.
        EXPECT_EQ(std::string(e->sha256), wgen::tableDigest(compiled));
        // Trained tables are not compared with the generator's output. They only have to pass
        // checkTrainedTable, where an empty string means accepted, as with checkTable.
        if (e->trained != 0) {
            // An adopted trained table (tools/train/adopted): its recipe is
            // recorded and the shadow's range check accepts it.
            EXPECT_STRNE(e->recipe, "");
            EXPECT_EQ(wgen::checkTrainedTable(e->layout, compiled), "");
            continue;
        }
        // Rule-built entries must carry this origin and no recipe, and must equal the generator's
        // output value for value.
        EXPECT_STREQ(e->origin, "rule-built v1");
        EXPECT_STREQ(e->recipe, "");
        // The compiled table is what the generator makes now.
        EXPECT_TRUE(std::equal(t.values.begin(), t.values.end(), e->data));
        EXPECT_EQ(wgen::checkTable(t.layout, t.values), "");
    }
    // Asking for the index one past the last entry gives nullptr.
    EXPECT_EQ(g3_table_at(g3_table_count()), nullptr);
    // Spot checks that tie specific table symbols to their registry names and layouts.
    EXPECT_EQ(g3_table_by_name("WGT_IMAGE_MATCH_PREDICT")->data, WGT_IMAGE_MATCH_PREDICT);
    EXPECT_STREQ(g3_table_find(WGT_IMAGE_MATCH_PREDICT)->layout, ML_LAYOUT_PREDICT_RI528_5CH);
    EXPECT_STREQ(g3_table_find(VGG_WEIGHT_RI528_PREDICT)->layout, ML_LAYOUT_PREDICT_RI528_3CH);
    EXPECT_STREQ(g3_table_find(VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR)->layout, ML_LAYOUT_DESCRIPTOR_18);
    EXPECT_EQ(g3_table_by_name("VGG_WEIGHT_BLOCK_QTY_RI528_ZA616")->data, VGG_WEIGHT_BLOCK_QTY_RI528_ZA616);
}

TEST(WeightTables, GeneratorRefusesTablesThatWrapOrMissTheRule)
{
    const std::vector<wgen::Table> built = wgen::buildAll();
    // The lambda returns a copy of the table, so the edits below leave built unchanged. The name
    // must be present in built, because the find_if result is dereferenced directly.
    const auto find = [&](const char *name) {
        return *std::find_if(built.begin(), built.end(),
                             [&](const wgen::Table &t) { return t.name == name; });
    };
    // A first-layer tap of 2^24 makes all-255 blocks sum past 2^31.
    wgen::Table q = find("VGG_WEIGHT_BLOCK_QTY_RI528");
    q.values[4] = 1 << 24;
    // The refusal is recognised by the substring "int32 range" in the check's message.
    EXPECT_NE(wgen::checkTable(q.layout, q.values).find("int32 range"), std::string::npos);
    // Fully connected weights of 2^28 leave the 32-bit sum.
    wgen::Table z = find("VGG_WEIGHT_BLOCK_QTY_ZA616");
    for (size_t i = 336; i < 336 + 512; ++i) {
        z.values[i] = 1 << 28;
    }
    EXPECT_NE(wgen::checkTable(z.layout, z.values).find("int32 range"), std::string::npos);
    // A border table whose last layer is off by a tenth misses the least-squares rule.
    wgen::Table b = find("VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3");
    // Scales the last 145 values, except the final one, by 11/10 with integer division: 25 becomes
    // 27 and -25 becomes -27.
    for (size_t i = b.values.size() - 145; i < b.values.size() - 1; ++i) {
        b.values[i] = b.values[i] * 11 / 10;
    }
    EXPECT_NE(wgen::checkTable(b.layout, b.values), "");
    // A table of ten zeros is also refused for this layout.
    EXPECT_NE(wgen::checkTable(b.layout, V(10, 0)), "");
    // The digest is SHA-256 of the little-endian values.
    EXPECT_EQ(wgen::tableDigest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(QualityTables, FlatAndFaintBlocks)
{
    // Flat blocks at any grey level, from black to white, must come out as class 0 from the 16 x
    // 16 net and class 3 (flat) from ZA616.
    for (uint8_t g : {0, 37, 128, 245, 255}) {
        const synth::Image flat = synth::constant(16, 16, g);
        EXPECT_EQ(class16(flat), 0) << int(g);
        EXPECT_EQ(classZA(flat), 3) << int(g);
    }
    for (double period : {7.0, 9.0, 11.0}) {
        for (double angle = 0; angle < 180; angle += 22.5) {
            // Ridge-like sinusoids of contrast 5 at several periods and angles must still count as
            // flat for both nets.
            const synth::Image faint = synth::sinusoid(16, 16, period, angle, 5.0, 0.7);
            EXPECT_EQ(class16(faint), 0) << period << " " << angle;
            EXPECT_EQ(classZA(faint), 3) << period << " " << angle;
        }
    }
}

// ZA616 logits argmax in the generator's shadow (the class regions the table
// is built with; the detector's percentages may tie where two logits nearly
// meet, and then the lower index wins).
int logitClassZA(const synth::Image &img)
{
    wgen::Watch w;
    // Runs the generator's shadow of the ZA616 net on the raw 16 x 16 pixels (no padding) and
    // reads its int64 logits. The strict comparison gives ties to the lower index.
    const std::vector<int64_t> o = wgen::runQtyZA616(VGG_WEIGHT_BLOCK_QTY_ZA616, img.px.data(), w);
    int cls = 0;
    for (int k = 1; k < 4; ++k) {
        if (o[size_t(k)] > o[size_t(cls)]) {
            cls = k;
        }
    }
    return cls;
}

TEST(QualityTables, GradeNeverFallsAsContrastRises)
{
    for (double period : {7.0, 9.0, 11.0}) {
        for (double angle = 0; angle < 180; angle += 15) {
            // Both grades start at 0, the lowest, for each period and angle.
            int last16 = 0, lastZ = 0;
            // Contrast goes from 0 to 240 in steps of 4, which is 61 blocks per period and angle.
            for (double contrast = 0; contrast <= 240; contrast += 4) {
                const synth::Image r = synth::sinusoid(16, 16, period, angle, contrast, 1.1);
                // The ZA616 class is turned into its grade, so the ordering check works on plain
                // integers. For example, class 3 becomes grade 0 and class 2 becomes grade 3.
                const int c16 = class16(r), cz = gradeZA(logitClassZA(r));
                EXPECT_GE(c16, last16)
                    << "period " << period << " angle " << angle << " contrast " << contrast;
                EXPECT_GE(cz, lastZ) << "period " << period << " angle " << angle << " contrast " << contrast;
                last16 = c16;
                lastZ = cz;
            }
            // At the top contrast, class16 must reach class 2 and the ZA616 logits must reach
            // grade 3 (class 2). The detector's percentage path must agree at contrast 240.
            EXPECT_EQ(last16, 2);
            EXPECT_EQ(lastZ, 3);
            EXPECT_EQ(classZA(synth::sinusoid(16, 16, period, angle, 240, 1.1)), 2);
        }
    }
}

TEST(QualityTables, KitRidgesAndNoiseOfTheSameVariance)
{
    const std::vector<KitBlock> &blocks = kitBlocks();
    int ridges = 0, ridge2_16 = 0, ridge2_Z = 0, noise2_16 = 0, noise2_Z = 0;
    uint64_t seed = 1;
    for (const KitBlock &k : blocks) {
        // Only blocks that are labelled ridges and have a contrast of at least 40 are counted.
        if (k.label != 2 || k.contrast < 40) {
            continue;
        }
        ++ridges;
        ridge2_16 += class16(k.img) == 2;
        ridge2_Z += classZA(k.img) == 2;
        // Noise with the block's own mean and deviation. The seed advances for each block, so
        // every block gets different noise. Neither net may grade this noise 2, so variance alone
        // cannot reach the ridge class.
        const synth::Image n = synth::noise(16, 16, k.mean, k.dev, seed++);
        noise2_16 += class16(n) == 2;
        noise2_Z += classZA(n) == 2;
    }
    std::printf("kit ridge blocks (contrast >= 40): %d; class 2: 16x16 net %d, ZA616 net %d; "
                "noise of the same variance in class 2: %d, %d\n",
                ridges, ridge2_16, ridge2_Z, noise2_16, noise2_Z);
    ASSERT_GT(ridges, 300);
    // The 97 % threshold in integer form. With 400 ridge blocks, at least 388 must be graded 2.
    EXPECT_GE(ridge2_16 * 100, ridges * 97);
    EXPECT_GE(ridge2_Z * 100, ridges * 97);
    EXPECT_EQ(noise2_16, 0);
    EXPECT_EQ(noise2_Z, 0);
}

namespace
{
// Confusion of both nets against the kit labels; returns the agreements in percent.
std::pair<double, double> confusion(const std::vector<KitBlock> &blocks, const char *title)
{
    // Rows are indexed by kit label, so every label must be 0, 1 or 2. The ZA616 matrix has one
    // column for each of its four classes.
    int c16[3][3] = {}, cz[3][4] = {};
    int agree16 = 0, agreeZ = 0;
    // ZA616 classes in label terms: 3 flat -> background, 0 texture -> degraded, 1 and 2 -> ridges.
    const int zaLabel[4] = {1, 2, 2, 0};
    for (const KitBlock &k : blocks) {
        const int a = class16(k.img), b = classZA(k.img);
        ++c16[k.label][a];
        ++cz[k.label][b];
        agree16 += a == k.label;
        agreeZ += zaLabel[b] == k.label;
    }
    std::printf("%s\n16x16 net, rows label 0..2, columns class 0..2:\n", title);
    for (int l = 0; l < 3; ++l) {
        std::printf("  %d: %5d %5d %5d\n", l, c16[l][0], c16[l][1], c16[l][2]);
    }
    std::printf("ZA616 net, rows label 0..2, columns class 0..3:\n");
    for (int l = 0; l < 3; ++l) {
        std::printf("  %d: %5d %5d %5d %5d\n", l, cz[l][0], cz[l][1], cz[l][2], cz[l][3]);
    }
    // Both agreements are percentages of all blocks. For example, 850 agreements out of 1000
    // blocks gives 85.0.
    const double n = double(blocks.size());
    std::printf("agreement: 16x16 %.1f %%, ZA616 %.1f %% of %.0f blocks\n", 100.0 * agree16 / n,
                100.0 * agreeZ / n, n);
    return {100.0 * agree16 / n, 100.0 * agreeZ / n};
}
} // namespace

TEST(QualityTables, KitLabelsAgreeAndConfusionIsReported)
{
    const auto [a16, aZ] = confusion(kitBlocks(), "standard kit captures (both sensors)");
    EXPECT_GE(a16, 80.0);
    EXPECT_GE(aZ, 80.0);
    // Reported only: with harsh impressions many blocks labelled background or
    // degraded by majority still hold coherent ridges, which both nets grade 2.
    confusion(makeKitBlocks(true),
              "harsh impressions (contact 1.0, dryness 0.5, wetness 0.4), reported only");
}

TEST(QualityTables, SmallVggFingerAndGrades)
{
    // Each of the two small VGG tables must reject a flat block at grey 200 and accept a ridge
    // sinusoid of contrast 80.
    for (const int32_t *t : {VGG_WEIGHT, VGG_WEIGHT_ET613_VDM}) {
        const V flat = asInt(synth::constant(16, 16, 200), 0, 0, 16);
        EXPECT_EQ(MLvgg_is_finger_block(flat.data(), 0, t), 0);
        const V ridge = asInt(synth::sinusoid(16, 16, 9, 30, 80, 0.3), 0, 0, 16);
        EXPECT_EQ(MLvgg_is_finger_block(ridge.data(), 0, t), 1);
    }
    for (double angle = 0; angle < 180; angle += 30) {
        int last = 0;
        // The three-type grade must not fall as contrast goes from 0 to 200 in steps of 5, and it
        // must end at 2 for every angle.
        for (double contrast = 0; contrast <= 200; contrast += 5) {
            const V b = asInt(synth::sinusoid(16, 16, 9, angle, contrast, 0.4), 0, 0, 16);
            const int c = ml_vgg_is_finger_block_three_type(b.data(), VGG_WEIGHT_ET713_QTY);
            EXPECT_GE(c, last) << angle << " " << contrast;
            last = c;
        }
        EXPECT_EQ(last, 2);
    }
    const V faint = asInt(synth::sinusoid(16, 16, 9, 45, 5, 0.4), 0, 0, 16);
    EXPECT_EQ(ml_vgg_is_finger_block_three_type(faint.data(), VGG_WEIGHT_ET713_QTY), 0);
}

TEST(QualityTables, AblationChangesOutputsWithoutFaults)
{
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, 19, 3, synth::kMasterImpression));
    const synth::Capture cap = synth::make_capture(m, synth::Sensor::VO520, 77);
    const uint8_t *img = cap.img.px.data();
    const int W = cap.img.w, H = cap.img.h;
    std::vector<V> zero, rnd;
    // zero and rnd hold one table for each length, in this order: index 0 for the 16 x 16 quality
    // net, 1 for ZA616, 2 for the 7to3 border and 3 for the 5 x 5 image table.
    const int32_t lens[] = {ML_LEN_QTY_16, ML_LEN_QTY_ZA616, ML_LEN_EDGE_7TO3, ML_LEN_IMAGE_5X5};
    for (int32_t len : lens) {
        zero.emplace_back(size_t(len), 0);
        V r(static_cast<size_t>(len), 0);
        // A linear congruential sequence seeded by the length, so each table gets its own values.
        // s >> 8 keeps 24 bits, so the int32 is non-negative and % 70000 gives a value from 0 to
        // 69999.
        uint32_t s = 12345u + uint32_t(len);
        for (int32_t &v : r) {
            s = s * 1664525u + 1013904223u;
            v = int32_t(s >> 8) % 70000;
        }
        rnd.push_back(r);
    }
    // The real table must find some quality, the zero table must give 0, and a random table only
    // has to return without a negative result.
    const int32_t q = MLfinger_detect_three_type_16(img, W, H, 3, 2, VGG_WEIGHT_BLOCK_QTY_RI528, nullptr);
    EXPECT_GT(q, 0);
    EXPECT_EQ(MLfinger_detect_three_type_16(img, W, H, 3, 2, zero[0].data(), nullptr), 0);
    EXPECT_GE(MLfinger_detect_three_type_16(img, W, H, 3, 2, rnd[0].data(), nullptr), 0);
    mlqty_blocks a{}, b{};
    // The outputs with the real and the zero ZA616 tables must differ somewhere in their bytes.
    // The random-table run reuses b, and only its return value is checked.
    MLfinger_detect_three_type_616_16(img, W, H, W / 16 + 1, H / 16 + 1, VGG_WEIGHT_BLOCK_QTY_ZA616, &a);
    MLfinger_detect_three_type_616_16(img, W, H, W / 16 + 1, H / 16 + 1, zero[1].data(), &b);
    EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_GE(MLfinger_detect_three_type_616_16(img, W, H, W / 16 + 1, H / 16 + 1, rnd[1].data(), &b), 0);
    // Border: the zero table predicts black lines.
    std::vector<uint8_t> e1(size_t(W + 6) * size_t(H + 6)), e2(e1.size()), work(ML_EDGE_WORK_BYTES);
    // Width and height go in by pointer and may be rewritten by the call. That is why w2 and h2
    // are reset before e2 is used again.
    int32_t w1 = W, h1 = H, w2 = W, h2 = H;
    ASSERT_EQ(MLgenerate_edge_7to3(img, e1.data(), &w1, &h1, 3, 3, VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3,
                                   work.data()),
              0);
    ASSERT_EQ(MLgenerate_edge_7to3(img, e2.data(), &w2, &h2, 3, 3, zero[2].data(), work.data()), 0);
    EXPECT_NE(e1, e2);
    EXPECT_EQ(e2[0], 0);
    w2 = W, h2 = H;
    ASSERT_EQ(MLgenerate_edge_7to3(img, e2.data(), &w2, &h2, 3, 3, rnd[2].data(), work.data()), 0);
    std::vector<uint8_t> d1(size_t(W * H)), d2(d1.size());
    // The wet-to-normal output with its own table must differ from the output with random weights,
    // and both calls must return 0.
    ASSERT_EQ(MLgenerate_WettoNormal(img, d1.data(), W, H, Jun01_w2n_1995_W2N_table), 0);
    ASSERT_EQ(MLgenerate_WettoNormal(img, d2.data(), W, H, rnd[3].data()), 0);
    EXPECT_NE(d1, d2);
}
