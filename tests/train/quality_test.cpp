// The block-quality trainer's data side: blocks are the ones the
// extraction's block-quality stage classifies on a VO520 capture, labels
// keep the stage's meaning, and the measure counts a known case right.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "g3_extract.h"
#include "g3_lib.h"
#include "g3_lib_image.h"
#include "g3_sensor_config.h"
#include "g3_table.h"
#include "ml_model.h"
#include "nn.h"
#include "quality.h"
#include "synth.h"
#include "table_file.h"
#include "weightgen.h"

namespace
{

namespace q = train::quality;

constexpr int32_t kVO520 = 19;

synth::Capture vo520Capture(uint32_t finger, uint32_t impression, q::Params params = q::Params::Standard)
{
    const synth::Master m =
        synth::make_master(synth::seed_of(synth::kKitVersion, kVO520, finger, synth::kMasterImpression));
    return synth::make_capture(m, synth::Sensor::VO520,
                               synth::seed_of(synth::kKitVersion, kVO520, finger, impression),
                               q::impressionParams(params));
}

// The extraction's quality byte for a capture with the VO520 option record.
int32_t extractedQuality(const synth::Image &img)
{
    g3_option *opt = g3_alloc_option();
    EXPECT_NE(opt, nullptr);
    EXPECT_EQ(g3api_set_opt(kVO520, opt), 0);
    uint8_t **copy = G3AllocByteImage(img.w, img.h);
    std::copy(img.px.begin(), img.px.end(), copy[0]);
    g3_features *f = nullptr;
    const int32_t rc = g3_extract(copy, img.w, img.h, &f, opt);
    const int32_t quality = rc == 0 && f != nullptr ? f->quality : -1;
    g3_free_features(f);
    G3FreeImage(copy);
    g3_free_option(opt);
    return quality;
}

// The stage's score rebuilt from the trainer's blocks: class k counts k^2 x 25,
// a class-0 block much brighter than the mean block is left out.
int32_t scoreOfBlocks(const q::Sampled &s, const int32_t *table)
{
    const size_t n = s.at.size();
    int64_t all = 0;
    for (uint8_t v : s.px) {
        all += v;
    }
    const int64_t mean = all / int64_t(n);
    int32_t valid = 0, weight = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *b = s.px.data() + i * q::kPixels;
        const int32_t c = q::engineClass(b, table);
        int64_t sum = 0;
        for (int k = 0; k < q::kPixels; ++k) {
            sum += b[k];
        }
        if (c == 0 && sum > mean + 7680) {
            continue;
        }
        ++valid;
        weight += c * c;
    }
    return valid ? weight * 25 / valid : 0;
}

TEST(QualityBlocks, SampledAsTheExtractionStageSamplesThem)
{
    // VO520 captures are 57 x 46: a 3 x 2 grid, equal gaps around the blocks.
    const synth::Capture cap = vo520Capture(1000, 0);
    ASSERT_EQ(cap.img.w, 57);
    ASSERT_EQ(cap.img.h, 46);
    const q::Sampled s = q::sampleBlocks(cap.img);
    const int xs[] = {2, 20, 38}, ys[] = {4, 25};
    ASSERT_EQ(s.at.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(s.at[i].x, xs[i % 3]) << i;
        EXPECT_EQ(s.at[i].y, ys[i / 3]) << i;
        for (int y = 0; y < q::kSide; ++y) {
            for (int x = 0; x < q::kSide; ++x) {
                ASSERT_EQ(s.px[i * q::kPixels + size_t(y * q::kSide + x)],
                          cap.img.at(s.at[i].x + x, s.at[i].y + y));
            }
        }
    }
    // The quality the extraction stores is the score of exactly these blocks
    // through the committed table, over several captures (wide impressions:
    // standard ones score 100 throughout).
    int distinct = 0, last = -1;
    for (uint32_t imp = 0; imp < 8; ++imp) {
        const synth::Capture c = vo520Capture(1001 + imp, imp, q::Params::Wide);
        const int32_t got = extractedQuality(c.img);
        if (got < 0) {
            continue; // a capture without features stores nothing
        }
        const int32_t want = scoreOfBlocks(q::sampleBlocks(c.img), VGG_WEIGHT_BLOCK_QTY_RI528);
        EXPECT_EQ(got, want) << imp;
        EXPECT_EQ(q::stageScore(c.img, VGG_WEIGHT_BLOCK_QTY_RI528), want) << imp;
        distinct += want != last ? 1 : 0;
        last = want;
    }
    EXPECT_GE(distinct, 2); // the comparison is not one constant
    // Smaller than one block: nothing sampled.
    EXPECT_TRUE(q::sampleBlocks(synth::constant(15, 40, 128)).at.empty());
}

TEST(QualityBlocks, LabelsKeepTheStageMeaning)
{
    // A constructed capture: the quality map gives block (0, 0) background,
    // block (1, 0) degraded, block (2, 0) good ridges; the bottom row splits
    // 0 / 1 / 2 so that the majority under each block decides.
    synth::Capture cap;
    cap.img = synth::constant(57, 46, 128);
    cap.quality = synth::Image(57, 46, 2);
    for (int y = 0; y < 23; ++y) {
        for (int x = 0; x < 19; ++x) {
            cap.quality.at(x, y) = 0;
        }
        for (int x = 19; x < 38; ++x) {
            cap.quality.at(x, y) = 1;
        }
    }
    // Bottom-left block (2, 25): 10 of 16 rows degraded -> 1.
    for (int y = 25; y < 35; ++y) {
        for (int x = 0; x < 19; ++x) {
            cap.quality.at(x, y) = 1;
        }
    }
    // Bottom-middle block (20, 25): background in 9 rows -> 0, good in 7.
    for (int y = 25; y < 34; ++y) {
        for (int x = 19; x < 38; ++x) {
            cap.quality.at(x, y) = 0;
        }
    }
    q::BlockSet set;
    q::addCapture(cap, 1234, set);
    ASSERT_EQ(set.size(), 6u);
    const int want[] = {0, 1, 2, 1, 0, 2};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(set.cls[i], want[i]) << i;
        EXPECT_EQ(set.finger[i], 1234u);
    }
    EXPECT_EQ(set.counts()[0], 2u);
    EXPECT_EQ(set.counts()[1], 2u);
    EXPECT_EQ(set.counts()[2], 2u);
    // Class k is what the stage scores k^2 x 25: a block of class 2 alone
    // gives 100, class 1 alone 25, class 0 alone 0.
    for (int label = 0; label < 3; ++label) {
        EXPECT_EQ(q::classOfLabel(label), label);
    }
    EXPECT_EQ(q::classOfLabel(-1), 0);
    EXPECT_EQ(q::classOfLabel(7), 2);

    // Standard kit captures label every block good; wide ones carry all
    // three classes.
    const q::BlockSet standard = q::collect(1000, 2), wide = q::collect(1000, 2, q::Params::Wide);
    EXPECT_EQ(standard.size(), 2u * 24u * 6u);
    EXPECT_EQ(standard.counts()[2], standard.size());
    EXPECT_EQ(wide.size(), standard.size());
    for (size_t n : wide.counts()) {
        EXPECT_GT(n, 0u);
    }
}

// A table whose only non-zero entries are the last layer's biases: every
// block gets the class of the largest bias.
std::vector<int32_t> constantTable(int cls)
{
    std::vector<int32_t> t(ML_LEN_QTY_16, 0);
    t[size_t(ML_LEN_QTY_16 - 3 + cls)] = 65536;
    return t;
}

TEST(QualityMeasure, KnownConfusion)
{
    q::BlockSet set;
    const std::vector<uint8_t> block(q::kPixels, 100);
    for (int c : {0, 1, 1, 2, 2, 2, 2, 2}) {
        set.add(block.data(), c, 1000);
    }
    const std::vector<int32_t> two = constantTable(2), one = constantTable(1);
    ASSERT_EQ(q::engineClass(block.data(), two.data()), 2);
    const q::Measure m = q::measure(set, two.data());
    EXPECT_EQ(m.total, 8u);
    EXPECT_EQ(m.correct, 5u);
    EXPECT_EQ(m.errors, 0u);
    EXPECT_DOUBLE_EQ(m.accuracy(), 5.0 / 8.0);
    const uint64_t want[3][3] = {{0, 0, 1}, {0, 0, 2}, {0, 0, 5}};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(m.confusion[size_t(r)][size_t(c)], want[r][c]) << r << "," << c;
        }
    }
    EXPECT_DOUBLE_EQ(m.recall(2), 1.0);
    EXPECT_DOUBLE_EQ(m.recall(0), 0.0);
    EXPECT_DOUBLE_EQ(m.balanced(), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(q::measure(set, one.data()).accuracy(), 2.0 / 8.0);
    EXPECT_DOUBLE_EQ(q::Measure{}.accuracy(), 0.0);
}

// A short seeded run: two runs give the same bits, the training loss falls,
// and the chosen table passes the shadow check.
TEST(QualityTraining, SeededRunRepeatsAndLowersTheLoss)
{
    q::Recipe r;
    r.first = 1000;
    r.fingers = 4; // fingers 1000..1002 train, 1003 validates
    r.params = q::Params::Wide;
    r.epochs = 2;
    r.patience = 2;
    const q::BlockSet data = q::collect(r.first, r.fingers, r.params, 8);
    for (bool warm : {true, false}) {
        r.warm = warm;
        q::Trained a, b;
        ASSERT_EQ(q::train(r, data, a), 0) << a.failure;
        ASSERT_EQ(q::train(r, data, b), 0) << b.failure;
        EXPECT_EQ(a.table, b.table);
        EXPECT_EQ(a.sha256, b.sha256);
        ASSERT_EQ(a.epochs.size(), 2u);
        ASSERT_EQ(b.epochs.size(), 2u);
        for (size_t e = 0; e < 2; ++e) {
            EXPECT_EQ(a.epochs[e].loss, b.epochs[e].loss); // bit for bit
        }
        EXPECT_EQ(a.train_blocks, 3u * 8u * 6u);
        EXPECT_EQ(a.val_blocks, 8u * 6u);
        // The epochs' losses fall below the starting table's.
        EXPECT_LT(a.epochs[1].loss, a.loss_before) << warm;
        EXPECT_LT(a.epochs[1].loss, a.epochs[0].loss) << warm;
        EXPECT_EQ(q::shadowCheck(a.table), "");
        EXPECT_EQ(a.sha256, wgen::tableDigest(a.table));
        EXPECT_GE(a.val_start, 0.0);
    }
    // Another seed draws other batches (and, seeded, other weights).
    r.seed ^= 1;
    r.warm = false;
    q::Trained c, d;
    r.seed ^= 1;
    ASSERT_EQ(q::train(r, data, d), 0);
    r.seed ^= 1;
    ASSERT_EQ(q::train(r, data, c), 0);
    EXPECT_NE(c.epochs[0].loss, d.epochs[0].loss);

    // The evaluation fingers are refused, and so are blocks outside the range.
    q::Recipe bad = r;
    bad.first = 99;
    q::Trained t;
    EXPECT_EQ(q::train(bad, t), -1);
    EXPECT_NE(t.failure.find("0..99"), std::string::npos);
    bad.first = 1001;
    EXPECT_EQ(q::train(bad, data, t), -1);
}

TEST(QualityTraining, RuleBuiltTableImportsExactly)
{
    // The warm start is the committed table itself: its float mirror exports
    // the same values, and its loss is finite.
    q::BlockSet set;
    q::addCapture(vo520Capture(1000, 1, q::Params::Wide), 1000, set);
    std::vector<size_t> all(set.size());
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
    }
    const double l = q::meanLoss(VGG_WEIGHT_BLOCK_QTY_RI528, set, all);
    EXPECT_GT(l, 0.0);
    EXPECT_LT(l, 1e6);
    const std::vector<int32_t> rule(VGG_WEIGHT_BLOCK_QTY_RI528, VGG_WEIGHT_BLOCK_QTY_RI528 + ML_LEN_QTY_16);
    EXPECT_EQ(q::shadowCheck(rule), "");
    nn::Net net = nn::quality_16();
    ASSERT_TRUE(net.import_table(rule));
    std::vector<int32_t> back;
    ASSERT_TRUE(net.export_table(back));
    EXPECT_EQ(back, rule);
}

std::string tmpPath(const char *name)
{
    const char *dir = std::getenv("ZEL_TEST_TMP");
    std::string d = dir != nullptr ? dir : "/tmp";
    std::string mk = "mkdir -p '" + d + "'";
    EXPECT_EQ(std::system(mk.c_str()), 0);
    return d + "/" + name;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(QualityCli, OutThenVerify)
{
    const std::string path = tmpPath("qty-cli.tbl");
    std::remove(path.c_str());
    std::vector<std::string> args = {"--train-fingers", "2", "--params",       "mixed", "--init", "seeded",
                                     "--epochs",        "1", "--eval-fingers", "2",     "--out",  path};
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    ASSERT_EQ(q::cliMain(int(argv.size()), argv.data()), 0);
    train::TableFile f;
    ASSERT_TRUE(train::readTableFile(path, f));
    EXPECT_EQ(f.table, q::kTableName);
    EXPECT_EQ(f.network, "quality-16");
    EXPECT_EQ(f.values.size(), size_t(ML_LEN_QTY_16));
    EXPECT_EQ(f.first_finger, 1000u);
    EXPECT_EQ(f.last_finger, 1001u);
    EXPECT_NE(f.measure.find("rule-built"), std::string::npos);
    EXPECT_EQ(f.sha256, wgen::tableDigest(f.values));
    EXPECT_EQ(
        f.recipe.rfind("quality-train --seed 0x9a716001 --train-first 1000 --train-fingers 2 --params mixed "
                       "--init seeded --epochs 1 ",
                       0),
        0u);

    std::string v = "--verify";
    std::vector<char *> verify = {v.data(), const_cast<char *>(path.c_str())};
    EXPECT_EQ(q::cliMain(2, verify.data()), 0);
    // A file whose recipe gives another table (another seeded start) does not verify.
    std::string text = slurp(path);
    const std::string seed = "--seed 0x9a716001";
    const size_t at = text.find(seed);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, seed.size(), "--seed 0x9a716002");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    EXPECT_EQ(q::cliMain(2, verify.data()), 1);
    // Training fingers below 100 and unknown options are refused.
    std::vector<std::string> bad = {"--train-first", "50"};
    std::vector<char *> badv = {bad[0].data(), bad[1].data()};
    EXPECT_EQ(q::cliMain(2, badv.data()), 2);
    std::string unk = "--bogus";
    char *unkv[] = {unk.data()};
    EXPECT_EQ(q::cliMain(1, unkv), 2);
    std::remove(path.c_str());
}

} // namespace
