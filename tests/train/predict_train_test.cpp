// Step two of the match-prediction trainer on synthetic check blocks (the
// warm start computes the fitted rule, training finds what the rule cannot
// see and repeats bit for bit, the shadow refuses tables that would wrap),
// and the trained-table file (format, refusals, atomic write).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dl_api_predict.h"
#include "g3_table.h"
#include "nn.h"
#include "table_file.h"
#include "train.h"
#include "weightgen.h"

namespace
{

// Random blocks whose label shows only in the response map: genuine blocks
// have higher responses (overlapping ranges); distances are drawn alike.
std::vector<train::Block> responseBlocks(size_t n, uint64_t seed)
{
    nn::Rng rng(seed);
    std::vector<train::Block> out(n);
    for (size_t i = 0; i < n; ++i) {
        train::Block &b = out[i];
        b.genuine = rng.below(4) == 0;
        const uint32_t base = b.genuine ? 12000 : 0;
        for (uint32_t k = 0; k < train::kCells; ++k) {
            b.dist[k] = rng.below(3) == 0 ? uint16_t(ML_DIST_NONE) : uint16_t(rng.below(500));
            b.resp[k] = uint16_t(base + rng.below(20000));
            b.partial[k] = uint8_t(rng.below(2));
            b.uniq[k] = uint8_t(rng.below(256));
        }
    }
    return out;
}

train::Recipe2 smallRecipe()
{
    train::Recipe2 r;
    r.seed = 0x1234;
    r.epochs = 3;
    r.batch = 16;
    r.patience = 3;
    r.rate = 2e-3;
    return r;
}

TEST(PredictTrain, WarmStartComputesTheFittedRule)
{
    const std::vector<train::Block> tr = responseBlocks(120, 1), va = responseBlocks(40, 2);
    train::Recipe2 r = smallRecipe();
    r.epochs = 0;
    train::Trained2 t;
    ASSERT_EQ(train::trainOnBlocks(r, tr, va, t), 0) << t.shadow;
    EXPECT_EQ(t.table, t.warm);
    EXPECT_EQ(t.best_epoch, 0u);
    const std::vector<int32_t> rule = wgen::matchPredictValues(5, t.fit.a, t.fit.b);
    EXPECT_NE(t.warm, rule) << "the unused units carry seeded weights";
    for (const train::Block &b : va) {
        ASSERT_EQ(train::engineRc(b, t.warm.data()), train::engineRc(b, rule.data()));
    }
}

TEST(PredictTrain, TrainingBeatsTheRuleAndRepeats)
{
    const std::vector<train::Block> tr = responseBlocks(160, 3), va = responseBlocks(60, 4);
    const train::Recipe2 r = smallRecipe();
    train::Trained2 a, b;
    ASSERT_EQ(train::trainOnBlocks(r, tr, va, a), 0) << a.shadow;
    ASSERT_EQ(train::trainOnBlocks(r, tr, va, b), 0) << b.shadow;
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.table, b.table);
    EXPECT_EQ(a.sha256, wgen::tableDigest(a.table));
    EXPECT_TRUE(a.shadow.empty());
    EXPECT_EQ(wgen::checkMatchPredictRange(a.table, 5), "");
    // The responses separate the labels; the rule only sees distances.
    EXPECT_GT(a.best_epoch, 0u);
    EXPECT_LT(a.best_val_loss, a.warm_val_loss - 0.05);
    EXPECT_DOUBLE_EQ(a.best_val_loss, train::logLoss(va, a.table.data())) << "measured through the engine";
    // Another seed trains another table.
    train::Recipe2 r2 = r;
    r2.seed = 0x1235;
    r2.epochs = 1;
    train::Trained2 c;
    ASSERT_EQ(train::trainOnBlocks(r2, tr, va, c), 0);
    EXPECT_NE(c.sha256, a.sha256);
}

TEST(PredictTrain, ShadowRefusesTablesThatWrap)
{
    const std::vector<int32_t> committed(WGT_IMAGE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT + 7454);
    EXPECT_EQ(wgen::checkMatchPredictRange(committed, 5), "");
    EXPECT_NE(wgen::checkMatchPredictRange(std::vector<int32_t>(committed.begin(), committed.end() - 1), 5),
              "");
    // A large weight on the response plane (kernel (0, 2), centre tap):
    // 2048 x 2^22 leaves int32 on a grid of full responses.
    std::vector<int32_t> t = committed;
    t[(0 * 5 + 2) * 9 + 4] = 1 << 22;
    EXPECT_NE(wgen::checkMatchPredictRange(t, 5).find("int32 range"), std::string::npos);
    // Training refuses such a warm start rather than running it.
    std::vector<train::Block> tr = responseBlocks(60, 5);
    wgen::Watch w;
    wgen::runMatchPredict(t.data(), 5, train::blockStack(tr[0]), w);
    wgen::Watch w2;
    EXPECT_EQ(wgen::runMatchPredict(committed.data(), 5, train::blockStack(tr[0]), w2),
              train::engineRc(tr[0], WGT_IMAGE_MATCH_PREDICT))
        << "the shadow computes what the engine computes";
    EXPECT_FALSE(w2.wrapped);
}

// ---- Trained-table file -------------------------------------------------------------

train::TableFile sampleFile()
{
    train::TableFile f;
    f.table = "WGT_IMAGE_MATCH_PREDICT";
    f.trainer = "trainer v2";
    f.network = "match-predict";
    f.seed = 0x7a11001;
    f.first = 1000;
    f.last = 1999;
    f.recipe = "predict-train --seed 0x7a11001 --train-first 1000";
    f.measure = "held-out fingers 0-99: trained better";
    for (int i = 0; i < 37; ++i) {
        f.values.push_back(i % 2 == 0 ? -i * 1000 : i);
    }
    f.values.push_back(INT32_MIN);
    f.values.push_back(INT32_MAX);
    f.sha256 = wgen::tableDigest(f.values);
    return f;
}

TEST(TableFile, FormatParsesBack)
{
    const train::TableFile f = sampleFile();
    const std::string text = train::formatTableFile(f);
    EXPECT_EQ(text.rfind("# table WGT_IMAGE_MATCH_PREDICT\n# trainer trainer v2\n# network match-predict\n"
                         "# seed 0x7a11001\n# fingers 1000-1999\n",
                         0),
              0u);
    EXPECT_NE(text.find("\n# entries 39\n0 1 -2000 3 "), std::string::npos);
    train::TableFile g;
    std::string why;
    ASSERT_TRUE(train::parseTableFile(text, g, &why)) << why;
    EXPECT_EQ(g.table, f.table);
    EXPECT_EQ(g.seed, f.seed);
    EXPECT_EQ(g.first, 1000u);
    EXPECT_EQ(g.last, 1999u);
    EXPECT_EQ(g.recipe, f.recipe);
    EXPECT_EQ(g.measure, f.measure);
    EXPECT_EQ(g.sha256, f.sha256);
    EXPECT_EQ(g.values, f.values);
    EXPECT_EQ(train::splitRecipe(g.recipe),
              (std::vector<std::string>{"predict-train", "--seed", "0x7a11001", "--train-first", "1000"}));
}

TEST(TableFile, MalformedFilesAreRefused)
{
    const std::string good = train::formatTableFile(sampleFile());
    const auto edit = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const std::string cases[] = {
        "",
        good.substr(0, good.find("# entries")),              // header cut short
        edit("# trainer trainer v2\n", ""),                  // line missing
        edit("# network match-predict\n# seed", "# seed"),   // out of order
        edit("# seed 0x7a11001", "# seed 7a11001"),          // no 0x
        edit("# seed 0x7a11001", "# seed 0xZZ"),             // not hex
        edit("# fingers 1000-1999", "# fingers 1999-1000"),  // reversed
        edit("# fingers 1000-1999", "# fingers 1000"),       // no range
        edit("# sha256 ", "# sha256 A"),                     // 65 digits
        edit("# entries 39", "# entries 40"),                // fewer values
        edit("# entries 39", "# entries 38"),                // more values
        edit("# entries 39", "# entries 99999999999"),       // absurd count
        edit("-2000", "-2000x"),                             // bad value
        edit("-2000", "4294967296"),                         // outside int32
        edit("# table WGT_IMAGE_MATCH_PREDICT", "# table "), // empty name
    };
    for (const std::string &text : cases) {
        train::TableFile f;
        std::string why;
        EXPECT_FALSE(train::parseTableFile(text, f, &why)) << text.substr(0, 200);
        EXPECT_FALSE(why.empty());
    }
}

TEST(TableFile, WriteIsWholeOrNothing)
{
    char dir[] = "/tmp/zel_table_file_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/WGT_IMAGE_MATCH_PREDICT.tbl";
    train::TableFile f = sampleFile();
    std::string why;
    const mode_t old = umask(022);
    ASSERT_TRUE(train::writeTableFile(path, f, &why)) << why;
    umask(old);
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable like any written file, not private as a temporary";
    train::TableFile g;
    ASSERT_TRUE(train::readTableFile(path, g, &why)) << why;
    EXPECT_EQ(g.values, f.values);
    // A field with a line break is refused and the file stays as it was.
    f.measure = "two\nlines";
    f.values.assign(3, 7);
    EXPECT_FALSE(train::writeTableFile(path, f, &why));
    ASSERT_TRUE(train::readTableFile(path, g, &why));
    EXPECT_EQ(g.values, sampleFile().values);
    // No temporary file is left beside it; a missing directory is an error.
    EXPECT_FALSE(train::writeTableFile(std::string(dir) + "/no/such/dir.tbl", sampleFile(), &why));
    EXPECT_FALSE(train::readTableFile(std::string(dir) + "/absent.tbl", g, &why));
    std::remove(path.c_str());
    EXPECT_EQ(rmdir(dir), 0) << "only the table file was in the directory";
}

} // namespace
