// Adopted trained tables: the strict reader on a table of malformed files,
// the generator with adopted files, and the registry of a library built with
// the fixture table (this program links that table set before zel_core).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "adopted.h"
#include "adopted_fixture.h"
#include "g3_table.h"
#include "weightgen.h"

namespace
{

namespace fs = std::filesystem;

// Built once per process through a function-local static, because buildAll generates every table;
// all reader tests check table names, layouts and lengths against these same rows.
const std::vector<wgen::RegistryRow> &registry()
{
    static const std::vector<wgen::RegistryRow> rows = wgen::registryRows(wgen::buildAll());
    return rows;
}

// Binary mode returns the bytes unchanged; for a file that cannot be opened nothing is inserted,
// so the result is an empty string.
std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncating makes a shorter text fully replace an earlier file; binary mode keeps newlines as
// written.
void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh directory under the test's temporary directory.
std::string tempDir(const char *name)
{
    // ZEL_TEST_TMP overrides the base, else /tmp; the directory is removed first, so files left by
    // an earlier run cannot change a test's file counts or loaded sets.
    const char *base = std::getenv("ZEL_TEST_TMP");
    const fs::path dir = fs::path(base != nullptr ? base : "/tmp") / (std::string("adopted-") + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string replaceLine(std::string text, const std::string &prefix, const std::string &line)
{
    // Replaces from the first occurrence of prefix up to, not including, its newline, so the
    // newline survives; e.g. "# seed 0x7a11001\n" becomes "# seed 7a11001\n". Precondition: prefix
    // occurs in text.
    const size_t at = text.find(prefix);
    const size_t end = text.find('\n', at);
    return text.replace(at, end - at, line);
}

std::string dropLine(std::string text, const std::string &prefix)
{
    // Erases from the first occurrence of prefix through its newline, so the following line moves
    // up; prefix must occur and be followed by a newline.
    const size_t at = text.find(prefix);
    return text.erase(at, text.find('\n', at) + 1 - at);
}

// The text with the value section replaced (headers kept as they are).
std::string withValues(const std::string &text, const std::string &values)
{
    // Keeps everything through the end of the "# entries" line and appends the new values, so
    // every header, sha256 and entries included, stays the original's.
    const size_t at = text.find("# entries");
    return text.substr(0, text.find('\n', at) + 1) + values;
}

const std::string &good()
{
    // The fixture as formatted by the writer, made once; every malformed case derives from this
    // text so that each case differs from a valid file in one respect.
    static const std::string text = wgen::formatAdopted(adopted_fixture::table());
    return text;
}

std::map<std::string, std::string> manifest()
{
    std::map<std::string, std::string> m;
    std::ifstream in(ZEL_WEIGHTS_MANIFEST);
    std::string name, digest;
    while (in >> name >> digest) {
        m[name] = digest;
    }
    return m;
}

int run(const std::string &args)
{
    // Runs the weightgen binary through the shell with all output discarded; the result is its
    // exit status, or -1 when it did not exit normally, for example on a signal.
    const int rc = std::system((std::string(ZEL_WEIGHTGEN) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

} // namespace

TEST(AdoptedReader, ReadsWhatTheWriterWritesInAnyHeaderOrder)
{
    const wgen::AdoptedTable want = adopted_fixture::table();
    wgen::AdoptedTable got;
    // First a straight round trip: every field formatAdopted wrote must come back equal, including
    // the recomputed digest.
    ASSERT_EQ(wgen::parseAdopted(good(), registry(), got), wgen::AdoptedStatus::Ok);
    EXPECT_EQ(got.table, want.table);
    EXPECT_EQ(got.trainer, want.trainer);
    EXPECT_EQ(got.network, want.network);
    EXPECT_EQ(got.seed, want.seed);
    EXPECT_EQ(got.first_finger, 1000u);
    EXPECT_EQ(got.last_finger, 1199u);
    EXPECT_EQ(got.recipe, want.recipe);
    EXPECT_EQ(got.measure, want.measure);
    EXPECT_EQ(got.sha256, wgen::tableDigest(want.values));
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(wgen::adoptedSensor(got.network), 29);

    // Headers in another order, trailing blanks, values on other lines.
    const std::string shuffled = "# seed 0x7A11001 \n" + dropLine(good(), "# seed ");
    // One value per line instead of the writer's layout; the values are unchanged, so the kept
    // sha256 and entries headers still match.
    std::string values;
    for (int32_t v : want.values) {
        values += std::to_string(v) + "\n";
    }
    ASSERT_EQ(wgen::parseAdopted(withValues(shuffled, values), registry(), got), wgen::AdoptedStatus::Ok);
    EXPECT_EQ(got.seed, want.seed);
    EXPECT_EQ(got.values, want.values);
}

TEST(AdoptedReader, RefusesEveryMalformedFileWithItsCode)
{
    using S = wgen::AdoptedStatus;
    const wgen::AdoptedTable fx = adopted_fixture::table();
    // One value changed while withValues keeps the old sha256 header: count and range stay valid,
    // so only the hash check can refuse it.
    std::vector<int32_t> bumped = fx.values;
    bumped[7000] += 1;
    std::string bumpedText;
    for (int32_t v : bumped) {
        bumpedText += std::to_string(v) + " ";
    }
    std::string fewer = good();
    // Searches backwards from just before the end for the space preceding the last value; erasing
    // from that space to the end drops the value and everything after it.
    fewer.erase(fewer.find_last_of(' ', fewer.size() - 2)); // drop the last value
    wgen::AdoptedTable wraps = fx;
    // Every value at INT32_MAX is itself a valid int32, so the text parses; the expected
    // ShadowRefused shows that the shadow's sums over such weights leave the range.
    wraps.values.assign(fx.values.size(), 2147483647);
    const std::string crlf = [] {
        std::string t = good();
        // A carriage return before the first newline only: one CRLF is enough for NotText.
        return t.insert(t.find('\n'), "\r");
    }();
    // 4 MiB of spaces adds no value, so only the size limit can decide TooLarge; the limit lies at
    // or below good().size() plus 4 MiB.
    const std::string big(4u << 20, ' ');
    struct Case {
        const char *what;
        std::string text;
        S want;
    };
    // A missing key gives MissingHeader and a malformed value BadHeader, unless a later check
    // names it; e.g. "99-1199" is well formed but reaches finger 99, so EvaluationFingers. "values
    // only" works because withValues leaves the text before "# entries" unchanged, so good().find
    // gives the same offset in it.
    const std::vector<Case> cases = {
        {"empty file", "", S::MissingHeader},
        {"values only", withValues(good(), "1 2 3").substr(good().find("# entries")), S::MissingHeader},
        {"no table line", dropLine(good(), "# table "), S::MissingHeader},
        {"no trainer line", dropLine(good(), "# trainer "), S::MissingHeader},
        {"no network line", dropLine(good(), "# network "), S::MissingHeader},
        {"no seed line", dropLine(good(), "# seed "), S::MissingHeader},
        {"no fingers line", dropLine(good(), "# fingers "), S::MissingHeader},
        {"no recipe line", dropLine(good(), "# recipe "), S::MissingHeader},
        {"no measure line", dropLine(good(), "# measure "), S::MissingHeader},
        {"no sha256 line", dropLine(good(), "# sha256 "), S::MissingHeader},
        {"no entries line", dropLine(good(), "# entries "), S::MissingHeader},
        {"header twice", "# trainer again\n" + good(), S::DuplicateHeader},
        {"unknown key", "# colour red\n" + good(), S::UnknownHeader},
        {"no space after #", "#table X\n" + good(), S::BadHeader},
        {"key without value", replaceLine(good(), "# recipe ", "# recipe"), S::BadHeader},
        {"blank value", replaceLine(good(), "# recipe ", "# recipe   "), S::BadHeader},
        {"backslash in a value", replaceLine(good(), "# recipe ", "# recipe zel_train \\"), S::BadHeader},
        {"table not an identifier", replaceLine(good(), "# table ", "# table WGT-X"), S::BadHeader},
        {"seed without 0x", replaceLine(good(), "# seed ", "# seed 7a11001"), S::BadHeader},
        {"seed 0x alone", replaceLine(good(), "# seed ", "# seed 0x"), S::BadHeader},
        {"seed of 17 digits", replaceLine(good(), "# seed ", "# seed 0x10000000000000000"), S::BadHeader},
        {"seed not hex", replaceLine(good(), "# seed ", "# seed 0x12g4"), S::BadHeader},
        {"fingers backwards", replaceLine(good(), "# fingers ", "# fingers 1199-1000"), S::BadHeader},
        {"fingers one number", replaceLine(good(), "# fingers ", "# fingers 1000"), S::BadHeader},
        {"fingers signed", replaceLine(good(), "# fingers ", "# fingers -5-1000"), S::BadHeader},
        {"fingers reach evaluation", replaceLine(good(), "# fingers ", "# fingers 99-1199"),
         S::EvaluationFingers},
        {"sha256 upper case", replaceLine(good(), "# sha256 ", "# sha256 " + std::string(64, 'A')),
         S::BadHeader},
        {"sha256 short", replaceLine(good(), "# sha256 ", "# sha256 " + std::string(63, 'a')), S::BadHeader},
        {"entries not a number", replaceLine(good(), "# entries ", "# entries 7454x"), S::BadHeader},
        {"unknown network", replaceLine(good(), "# network ", "# network match"), S::BadHeader},
        {"unknown table", replaceLine(good(), "# table ", "# table WGT_NOT_THERE"), S::UnknownTable},
        {"network of another layout", replaceLine(good(), "# network ", "# network border-7to3"),
         S::WrongNetwork},
        {"rule-only table", replaceLine(good(), "# table ", "# table WGT_VDM_528"), S::WrongNetwork},
        {"entries not the registry's", replaceLine(good(), "# entries ", "# entries 7453"), S::WrongLength},
        {"value above int32", withValues(good(), "2147483648"), S::BadValue},
        {"value below int32", withValues(good(), "-2147483649"), S::BadValue},
        {"value with plus sign", withValues(good(), "+3"), S::BadValue},
        {"hex value", withValues(good(), "0x10"), S::BadValue},
        {"fraction", withValues(good(), "1.5"), S::BadValue},
        {"comment among values", withValues(good(), "1\n# more\n2"), S::BadValue},
        {"one value short", fewer, S::CountMismatch},
        {"one value more", good() + "0\n", S::CountMismatch},
        {"values changed, hash kept", withValues(good(), bumpedText), S::HashMismatch},
        {"carriage return", crlf, S::NotText},
        {"byte above ASCII", good() + "\x80", S::NotText},
        {"NUL byte", good() + std::string(1, '\0'), S::NotText},
        {"larger than any table", good() + big, S::TooLarge},
    };
    // out starts as the full fixture, so the two emptiness checks prove the reader clears its
    // output on each refusal rather than merely not filling it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wgen::AdoptedTable out = fx;
        std::string detail;
        // Statuses are compared by name so a failure prints readable names, with the reader's
        // detail for that case.
        EXPECT_EQ(wgen::adoptedStatusName(wgen::parseAdopted(c.text, registry(), out, &detail)),
                  std::string(wgen::adoptedStatusName(c.want)))
            << detail;
        EXPECT_FALSE(detail.empty());
        EXPECT_TRUE(out.values.empty()); // nothing half-read is handed back
        EXPECT_TRUE(out.table.empty());
    }
    // Boundaries that are accepted: the int32 extremes, a one-finger range.
    wgen::AdoptedTable edge = fx;
    // INT32_MIN and INT32_MAX must round-trip; 100-100 is a one-finger range starting just above
    // the evaluation fingers and is accepted.
    edge.values.front() = INT32_MIN;
    edge.values.back() = INT32_MAX;
    edge.first_finger = edge.last_finger = 100;
    wgen::AdoptedTable got;
    EXPECT_EQ(wgen::parseAdopted(wgen::formatAdopted(edge), registry(), got), S::Ok);
    EXPECT_EQ(got.values, edge.values);
    // A table that parses but wraps in the shadow is refused by the loader.
    const std::string dir = tempDir("wraps");
    // The directory comes fresh from tempDir, so this is the only file the loader sees.
    ASSERT_TRUE(wgen::writeAdopted(dir + "/WGT_IMAGE_MATCH_PREDICT.tbl", wraps));
    std::vector<wgen::AdoptedTable> loaded;
    std::string detail;
    // The loader refuses after parsing succeeds and hands back an empty list, not the parsed
    // table.
    EXPECT_EQ(wgen::loadAdoptedDir(dir, registry(), loaded, &detail), S::ShadowRefused) << detail;
    EXPECT_TRUE(loaded.empty());
}

TEST(AdoptedReader, FilesAndDirectories)
{
    using S = wgen::AdoptedStatus;
    const std::string dir = tempDir("files");
    std::vector<wgen::AdoptedTable> loaded;
    // A directory that does not exist is not an error: Ok with nothing loaded, unlike a missing
    // single file further down.
    EXPECT_EQ(wgen::loadAdoptedDir(dir + "/missing", registry(), loaded), S::Ok);
    EXPECT_TRUE(loaded.empty());

    // The writer leaves only the file itself; other names are not read.
    ASSERT_TRUE(wgen::writeAdopted(dir + "/WGT_IMAGE_MATCH_PREDICT.tbl", adopted_fixture::table()));
    writeText(dir + "/README.md", "not a table\n");
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        files += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 2u);
    ASSERT_EQ(wgen::loadAdoptedDir(dir, registry(), loaded), S::Ok);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].values, adopted_fixture::table().values);
    // The file's bytes equal formatAdopted's text, so writeAdopted writes exactly the formatted
    // form.
    EXPECT_EQ(readText(dir + "/WGT_IMAGE_MATCH_PREDICT.tbl"), good());

    // The file's name must be its table's.
    fs::rename(dir + "/WGT_IMAGE_MATCH_PREDICT.tbl", dir + "/VGG_WEIGHT_RI528_PREDICT.tbl");
    wgen::AdoptedTable one;
    // A valid table under another table's file name: the name without .tbl must equal the table
    // header, both when read alone and through the directory.
    EXPECT_EQ(wgen::readAdoptedFile(dir + "/VGG_WEIGHT_RI528_PREDICT.tbl", registry(), one), S::NameMismatch);
    EXPECT_EQ(wgen::loadAdoptedDir(dir, registry(), loaded), S::NameMismatch);
    EXPECT_TRUE(loaded.empty());
    // A file that does not exist gives Unreadable, whereas a missing directory gave Ok.
    EXPECT_EQ(wgen::readAdoptedFile(dir + "/nothing.tbl", registry(), one), S::Unreadable);
    // A writer into a directory that does not exist fails cleanly.
    EXPECT_FALSE(wgen::writeAdopted(dir + "/no/such/dir/x.tbl", adopted_fixture::table()));
}

// The library of this program was built from the fixture: the adopted table
// replaces the rule's, its row says so, every other row stays rule-built.
TEST(AdoptedBuild, RegistryRowsRecordTheAdoptedTable)
{
    const wgen::AdoptedTable fx = adopted_fixture::table();
    const std::map<std::string, std::string> rules = manifest();
    // The manifest holds one rule-built digest per compiled table, so its size must equal the
    // registry's count.
    ASSERT_EQ(rules.size(), g3_table_count());
    const g3_table_entry *e = g3_table_find(WGT_IMAGE_MATCH_PREDICT);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "WGT_IMAGE_MATCH_PREDICT");
    EXPECT_EQ(e->trained, 1);
    EXPECT_EQ(std::string(e->recipe), fx.recipe);
    EXPECT_EQ(std::string(e->sha256), fx.sha256);
    // The compiled digest differs from the manifest's rule-built one, so the compiled values
    // really are the adopted ones.
    EXPECT_NE(std::string(e->sha256), rules.at("WGT_IMAGE_MATCH_PREDICT"));
    // The origin joins trainer, network, the seed in lower-case hex and the finger range, all from
    // the fixture's fields.
    EXPECT_EQ(std::string(e->origin),
              "trained (fixture v1, match-predict, seed 0x7a11001, fingers 1000-1199)");
    ASSERT_EQ(e->length, fx.values.size());
    EXPECT_TRUE(std::equal(fx.values.begin(), fx.values.end(), WGT_IMAGE_MATCH_PREDICT));
    // Adoption must touch no other row: each keeps trained 0, an empty recipe, the rule origin and
    // its manifest digest.
    for (uint32_t i = 0; i < g3_table_count(); ++i) {
        const g3_table_entry *r = g3_table_at(i);
        SCOPED_TRACE(r->name);
        // Every row's hash is its compiled values'.
        EXPECT_EQ(std::string(r->sha256),
                  wgen::tableDigest(std::vector<int32_t>(r->data, r->data + r->length)));
        if (r != e) {
            EXPECT_EQ(r->trained, 0);
            EXPECT_STREQ(r->recipe, "");
            EXPECT_STREQ(r->origin, "rule-built v1");
            EXPECT_EQ(std::string(r->sha256), rules.at(r->name));
        }
    }
    // The generated source's comment header records the provenance.
    const std::string inc = readText(ZEL_FIXTURE_TABLES);
    for (const std::string &line : std::vector<std::string>{
             "//   trainer: fixture v1", "//   seed: 0x7a11001", "//   training fingers: 1000-1199",
             "//   recipe: " + fx.recipe, "//   sha256: " + fx.sha256}) {
        EXPECT_NE(inc.find(line + "\n"), std::string::npos) << line;
    }
}

TEST(AdoptedBuild, GeneratorChecksAndSwapsBackAdoptedFiles)
{
    const std::string dir = tempDir("gen"), in = dir + "/in", out = dir + "/out.inc";
    fs::create_directories(in);
    const wgen::AdoptedTable fx = adopted_fixture::table();
    ASSERT_TRUE(wgen::writeAdopted(in + "/WGT_IMAGE_MATCH_PREDICT.tbl", fx));
    const std::string rule = manifest().at("WGT_IMAGE_MATCH_PREDICT");

    // A valid set and a directory that does not exist both exit 0.
    EXPECT_EQ(run("--check-adopted " + in), 0);
    EXPECT_EQ(run("--check-adopted " + dir + "/none"), 0);
    // The ablation's swap back: the adopted file is ignored for that table.
    ASSERT_EQ(run("--source " + out + " --adopted " + in +
                  " --expect-adopted WGT_IMAGE_MATCH_PREDICT --rule-built WGT_IMAGE_MATCH_PREDICT"),
              0);
    // With --rule-built naming the table, its row carries the rule origin, trained 0, empty recipe
    // and manifest digest, and the fixture's digest appears nowhere in the output.
    std::string text = readText(out);
    EXPECT_NE(text.find("\"rule-built v1\", 0, \"\", \"" + rule + "\"}"), std::string::npos);
    EXPECT_EQ(text.find(fx.sha256), std::string::npos);
    ASSERT_EQ(run("--source " + out + " --adopted " + in + " --expect-adopted WGT_IMAGE_MATCH_PREDICT"), 0);
    // Without --rule-built the row carries trained 1 and the recipe, whose quotes appear escaped
    // as \" in the generated C string.
    text = readText(out);
    EXPECT_NE(
        text.find("\", 1, \"adopted_fixture: the rule's table with a 410, b 1073 (\\\"test only\\\")\", \"" +
                  fx.sha256 + "\"}"),
        std::string::npos);

    // A set other than the build expects, or a refused file, stops the
    // generator before it writes anything.
    fs::remove(out);
    // "-" differs from the set actually present in the directory, so the generator exits 1, and
    // the removed output file must not reappear.
    EXPECT_EQ(run("--source " + out + " --adopted " + in + " --expect-adopted -"), 1);
    EXPECT_FALSE(fs::exists(out));
    std::string bad = wgen::formatAdopted(fx);
    // Replacing the last space with " 1" puts a 1 before the final value (e.g. 17 becomes 117)
    // while the sha256 header stays, so the file no longer checks out.
    bad.replace(bad.rfind(' '), 1, " 1");
    writeText(in + "/WGT_IMAGE_MATCH_PREDICT.tbl", bad);
    // Checking and building both exit 1, and the build again leaves no output file.
    EXPECT_EQ(run("--check-adopted " + in), 1);
    EXPECT_EQ(run("--source " + out + " --adopted " + in + " --expect-adopted WGT_IMAGE_MATCH_PREDICT"), 1);
    EXPECT_FALSE(fs::exists(out));
}

// Trained tables follow no rule: the shadow requires only the int32 range.
TEST(AdoptedShadow, TrainedTablesNeedTheRangeNotTheRule)
{
    const std::vector<wgen::Table> built = wgen::buildAll();
    const auto find = [&](const char *name) {
        return *std::find_if(built.begin(), built.end(),
                             [&](const wgen::Table &t) { return t.name == name; });
    };
    const wgen::Table predict = find("WGT_IMAGE_MATCH_PREDICT");
    const wgen::Table edge = find("VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3");
    const wgen::Table qty = find("VGG_WEIGHT_BLOCK_QTY_RI528");
    // Fitted head: off the prior's rule, inside the range.
    const std::vector<int32_t> fitted = adopted_fixture::table().values;
    // The fixture's a and b break the rule that checkTable enforces, yet checkTrainedTable accepts
    // the same values.
    EXPECT_NE(wgen::checkTable(predict.layout, fitted), "");
    EXPECT_EQ(wgen::checkTrainedTable(predict.layout, fitted), "");
    // A border table nudged off the least-squares rule.
    std::vector<int32_t> nudged = edge.values;
    for (size_t i = 0; i < nudged.size(); i += 7) {
        // Every seventh weight grows by a quarter of itself with integer division: 100 becomes
        // 125, while weights between -3 and 3 stay unchanged.
        nudged[i] += nudged[i] / 4;
    }
    EXPECT_NE(wgen::checkTable(edge.layout, nudged), "");
    EXPECT_EQ(wgen::checkTrainedTable(edge.layout, nudged), "");
    // An unchanged rule-built table is acceptable as a trained table too.
    EXPECT_EQ(wgen::checkTrainedTable(qty.layout, qty.values), "");
    // Weights that wrap are refused for every trainable layout, and a layout
    // that is not trained on the host road is refused outright.
    for (const wgen::Table *t : {&predict, &edge, &qty}) {
        SCOPED_TRACE(t->name);
        // 2000000000 is itself a valid int32; only the sums over such weights leave the range, and
        // the message must say so.
        EXPECT_NE(wgen::checkTrainedTable(t->layout, std::vector<int32_t>(t->values.size(), 2000000000))
                      .find("int32 range"),
                  std::string::npos);
        // A table one entry short is refused whatever its values.
        EXPECT_NE(wgen::checkTrainedTable(t->layout, std::vector<int32_t>(t->values.size() - 1, 0)), "");
    }
    const wgen::Table vdm = find("WGT_VDM_528");
    // WGT_VDM_528's own rule-built values are refused as trained, so its layout alone decides, not
    // the values.
    EXPECT_NE(wgen::checkTrainedTable(vdm.layout, vdm.values), "");
}

TEST(AdoptedBuild, RuleBuiltValuesStayTheManifestsWhateverIsAdopted)
{
    // This program's library holds the fixture in place of the rule's table.
    const std::vector<int32_t> &rule = wgen::ruleBuiltValues("WGT_IMAGE_MATCH_PREDICT");
    ASSERT_EQ(rule.size(), 7454u);
    EXPECT_EQ(wgen::tableDigest(rule), manifest().at("WGT_IMAGE_MATCH_PREDICT"));
    // The linked WGT_IMAGE_MATCH_PREDICT differs from ruleBuiltValues, so the latter does not
    // return the library's compiled array.
    EXPECT_FALSE(std::equal(rule.begin(), rule.end(), WGT_IMAGE_MATCH_PREDICT));
    // An unknown name gives an empty vector rather than an error.
    EXPECT_TRUE(wgen::ruleBuiltValues("WGT_NOT_THERE").empty());
}
