// Reader and writer of adopted trained tables (format in adopted.h).
#include "adopted.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "weightgen.h"

namespace wgen
{
namespace
{

// The largest table (34,214 entries) as text is under 500 KB.
constexpr size_t kMaxFileSize = 4u << 20;

// One trainable network: its header name, the layouts whose tables it can run (the second may be
// null), and the sensor number that adoptedSensor reports.
struct NetworkRow {
    const char *network;
    const char *const *layouts[2];
    int sensor;
};
const NetworkRow kNetworks[] = {
    {"match-predict", {&kLayoutPredict5, &kLayoutPredict3}, 29},
    {"border-7to3", {&kLayoutEdge7to3, nullptr}, 29},
    {"quality-16", {&kLayoutQty16, nullptr}, 19},
};

// An exact, case-sensitive match on the name; null for any other name.
const NetworkRow *network(const std::string &name)
{
    for (const NetworkRow &n : kNetworks) {
        if (name == n.network) {
            return &n;
        }
    }
    return nullptr;
}

// The enum order matches kKeyNames, so an index found by name in kKeyNames is also the Key.
enum Key { kTable, kTrainer, kNetwork, kSeed, kFingers, kRecipe, kMeasure, kSha256, kEntries, kKeys };
const char *const kKeyNames[kKeys] = {"table",  "trainer", "network", "seed",   "fingers",
                                      "recipe", "measure", "sha256",  "entries"};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decimal without sign, at most `digits` digits.
bool parseDecimal(std::string_view s, size_t digits, uint64_t &v)
{
    // The digit cap bounds the value. Ten digits stay below 10^10, far inside uint64, so the
    // accumulation cannot overflow.
    if (s.empty() || s.size() > digits) {
        return false;
    }
    v = 0;
    for (char c : s) {
        if (!isDigit(c)) {
            return false;
        }
        v = v * 10 + uint64_t(c - '0');
    }
    return true;
}

bool parseSeed(std::string_view s, uint64_t &v)
{
    // Takes "0x" followed by 1 to 16 hex digits in either case; an upper-case X is refused.
    // Sixteen digits fill the 64 bits exactly, so the shift never drops a set digit.
    if (s.size() < 3 || s.size() > 18 || s[0] != '0' || s[1] != 'x') {
        return false;
    }
    v = 0;
    for (char c : s.substr(2)) {
        if (!isHex(c)) {
            return false;
        }
        // OR-ing with 0x20 lowercases an ASCII letter, so 'B' and 'b' both give 11.
        const int d = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        v = (v << 4) | uint64_t(d);
    }
    return true;
}

bool parseInt32(std::string_view s, int32_t &v)
{
    const bool neg = !s.empty() && s[0] == '-';
    uint64_t mag = 0;
    // The magnitude may reach 2147483648 only when negative, so "-2147483648" is accepted and
    // "2147483648" is refused. "+5", "-" and "--1" all fail the digit parse.
    if (!parseDecimal(neg ? s.substr(1) : s, 10, mag) || mag > (neg ? 2147483648ull : 2147483647ull)) {
        return false;
    }
    // Negating in int64 first keeps the magnitude 2147483648 from overflowing before the cast.
    v = neg ? int32_t(-int64_t(mag)) : int32_t(mag);
    return true;
}

bool isIdentifier(std::string_view s)
{
    if (s.empty() || isDigit(s[0])) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

AdoptedStatus fail(AdoptedStatus s, std::string *detail, const std::string &why)
{
    if (detail != nullptr) {
        *detail = why;
    }
    return s;
}

// Header fields checked one by one; `have` holds the raw values.
AdoptedStatus checkHeader(const std::array<std::string, kKeys> &have,
                          const std::vector<RegistryRow> &registry, AdoptedTable &t, size_t &entries,
                          std::string *detail)
{
    for (int k = 0; k < kKeys; ++k) {
        if (have[size_t(k)].find('\\') != std::string::npos) {
            return fail(AdoptedStatus::BadHeader, detail, std::string(kKeyNames[k]) + ": backslash");
        }
    }
    t.table = have[kTable];
    t.trainer = have[kTrainer];
    t.network = have[kNetwork];
    t.recipe = have[kRecipe];
    t.measure = have[kMeasure];
    t.sha256 = have[kSha256];
    if (!isIdentifier(t.table)) {
        return fail(AdoptedStatus::BadHeader, detail, "table: not a C identifier");
    }
    if (!parseSeed(have[kSeed], t.seed)) {
        return fail(AdoptedStatus::BadHeader, detail, "seed: not 0x and 1..16 hex digits");
    }
    const std::string &f = have[kFingers];
    const size_t dash = f.find('-');
    uint64_t first = 0, last = 0;
    // Each side must be 1 to 9 digits, so both fit the uint32 fields. "1000-1199" gives first 1000
    // and last 1199, and a reversed range is refused.
    if (dash == std::string::npos || !parseDecimal(std::string_view(f).substr(0, dash), 9, first) ||
        !parseDecimal(std::string_view(f).substr(dash + 1), 9, last) || first > last) {
        return fail(AdoptedStatus::BadHeader, detail, "fingers: not <first>-<last>");
    }
    t.first_finger = uint32_t(first);
    t.last_finger = uint32_t(last);
    // A range starting below 100 gets its own status, which is checked before the digest, the
    // network and the count.
    if (first < 100) {
        return fail(AdoptedStatus::EvaluationFingers, detail, "fingers: training range reaches 0..99");
    }
    if (t.sha256.size() != 64 || !std::all_of(t.sha256.begin(), t.sha256.end(),
                                              [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); })) {
        return fail(AdoptedStatus::BadHeader, detail, "sha256: not 64 lower-case hex digits");
    }
    uint64_t n = 0;
    if (!parseDecimal(have[kEntries], 9, n)) {
        return fail(AdoptedStatus::BadHeader, detail, "entries: not a decimal count");
    }
    // The order of checks decides which status a bad file gets: network name first, then
    // registration, then layout, then length.
    const NetworkRow *net = network(t.network);
    if (net == nullptr) {
        return fail(AdoptedStatus::BadHeader, detail,
                    "network: not match-predict, border-7to3 or quality-16");
    }
    const auto row = std::find_if(registry.begin(), registry.end(),
                                  [&](const RegistryRow &r) { return r.name == t.table; });
    if (row == registry.end()) {
        return fail(AdoptedStatus::UnknownTable, detail, "table: " + t.table + " is not registered");
    }
    // The registry row's layout must equal the network's first layout or, when the network has
    // one, its second.
    if (row->layout != *net->layouts[0] && (net->layouts[1] == nullptr || row->layout != *net->layouts[1])) {
        return fail(AdoptedStatus::WrongNetwork, detail,
                    "network: " + t.network + " does not run " + t.table + " (" + row->layout + ")");
    }
    // entries must equal the registered length exactly, so a table cannot be adopted at a
    // different size.
    if (n != row->length) {
        return fail(AdoptedStatus::WrongLength, detail,
                    "entries: " + std::to_string(n) + ", the registry's " + std::to_string(row->length));
    }
    entries = size_t(n);
    return AdoptedStatus::Ok;
}

AdoptedStatus parse(std::string_view text, const std::vector<RegistryRow> &registry, AdoptedTable &t,
                    std::string *detail)
{
    if (text.size() > kMaxFileSize) {
        return fail(AdoptedStatus::TooLarge, detail, "file larger than " + std::to_string(kMaxFileSize));
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Only tab, newline and printable ASCII pass. A carriage return fails here, so a file with
        // CRLF line endings is refused as not text.
        if (!(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f))) {
            return fail(AdoptedStatus::NotText, detail, "byte " + std::to_string(i) + " is not ASCII text");
        }
    }
    // The header is the run of lines that start with '#', with keys in any order. The first line
    // that does not start with '#' begins the values.
    std::array<std::string, kKeys> have;
    std::array<bool, kKeys> seen{};
    size_t pos = 0, line = 0;
    // Header: the leading "#" lines.
    while (pos < text.size() && text[pos] == '#') {
        ++line;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view l = text.substr(pos, end - pos);
        // Moves past the newline, or to the end when the last line has no newline.
        pos = end < text.size() ? end + 1 : end;
        // Trailing spaces and tabs are dropped, so "# seed 0x1f  " yields the value "0x1f".
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) {
            l.remove_suffix(1);
        }
        // The key ends at the first space after "# ", and the rest of the line, spaces included,
        // is the value. For example, "# recipe --a 1" gives key "recipe" and value "--a 1".
        const size_t sp = l.find(' ', 2);
        if (l.size() < 2 || l[1] != ' ' || sp == std::string_view::npos) {
            return fail(AdoptedStatus::BadHeader, detail,
                        "line " + std::to_string(line) + ": not \"# key value\"");
        }
        const std::string_view key = l.substr(2, sp - 2), value = l.substr(sp + 1);
        const auto k = std::find(std::begin(kKeyNames), std::end(kKeyNames), key);
        if (k == std::end(kKeyNames)) {
            return fail(AdoptedStatus::UnknownHeader, detail,
                        "line " + std::to_string(line) + ": unknown key \"" + std::string(key) + "\"");
        }
        const size_t idx = size_t(k - std::begin(kKeyNames));
        if (seen[idx]) {
            return fail(AdoptedStatus::DuplicateHeader, detail, "line " + std::to_string(line) + ": " + *k);
        }
        // A second space after the key makes the value start with a space, which is treated as
        // empty.
        if (value.empty() || value.front() == ' ' || value.front() == '\t') {
            return fail(AdoptedStatus::BadHeader, detail, "line " + std::to_string(line) + ": empty " + *k);
        }
        seen[idx] = true;
        have[idx] = std::string(value);
    }
    // Each of the nine keys must have appeared once.
    for (int k = 0; k < kKeys; ++k) {
        if (!seen[size_t(k)]) {
            return fail(AdoptedStatus::MissingHeader, detail,
                        std::string("no \"# ") + kKeyNames[k] + "\" line");
        }
    }
    size_t entries = 0;
    const AdoptedStatus h = checkHeader(have, registry, t, entries, detail);
    if (h != AdoptedStatus::Ok) {
        return h;
    }
    // Values: exactly `entries` decimal int32, whitespace separated.
    t.values.reserve(entries);
    // Tokens are split at spaces, tabs and newlines. A later '#' line is read as ordinary tokens
    // and fails as a bad value.
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ' ' || c == '\t' || c == '\n') {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') {
            ++end;
        }
        const std::string_view tok = text.substr(pos, end - pos);
        pos = end;
        // Checked before the token is parsed, so an excess token is reported as a count mismatch
        // whatever it holds.
        if (t.values.size() == entries) {
            return fail(AdoptedStatus::CountMismatch, detail,
                        "more than " + std::to_string(entries) + " values");
        }
        int32_t v = 0;
        if (!parseInt32(tok, v)) {
            return fail(AdoptedStatus::BadValue, detail,
                        "value " + std::to_string(t.values.size()) + " is not a decimal int32");
        }
        t.values.push_back(v);
    }
    if (t.values.size() != entries) {
        return fail(AdoptedStatus::CountMismatch, detail,
                    std::to_string(t.values.size()) + " values, entries says " + std::to_string(entries));
    }
    // The digest is compared last, after the count, against the recorded sha256 text.
    if (tableDigest(t.values) != t.sha256) {
        return fail(AdoptedStatus::HashMismatch, detail, "the values' SHA-256 differs from the recorded one");
    }
    return AdoptedStatus::Ok;
}

} // namespace

const char *adoptedStatusName(AdoptedStatus s)
{
    switch (s) {
    case AdoptedStatus::Ok:
        return "ok";
    case AdoptedStatus::Unreadable:
        return "unreadable";
    case AdoptedStatus::TooLarge:
        return "too-large";
    case AdoptedStatus::NotText:
        return "not-text";
    case AdoptedStatus::UnknownHeader:
        return "unknown-header";
    case AdoptedStatus::DuplicateHeader:
        return "duplicate-header";
    case AdoptedStatus::MissingHeader:
        return "missing-header";
    case AdoptedStatus::BadHeader:
        return "bad-header";
    case AdoptedStatus::EvaluationFingers:
        return "evaluation-fingers";
    case AdoptedStatus::UnknownTable:
        return "unknown-table";
    case AdoptedStatus::NameMismatch:
        return "name-mismatch";
    case AdoptedStatus::WrongNetwork:
        return "wrong-network";
    case AdoptedStatus::WrongLength:
        return "wrong-length";
    case AdoptedStatus::BadValue:
        return "bad-value";
    case AdoptedStatus::CountMismatch:
        return "count-mismatch";
    case AdoptedStatus::HashMismatch:
        return "hash-mismatch";
    case AdoptedStatus::ShadowRefused:
        return "shadow-refused";
    }
    return "unknown";
}

std::vector<RegistryRow> registryRows(const std::vector<Table> &tables)
{
    std::vector<RegistryRow> rows;
    for (const Table &t : tables) {
        // A row keeps the name, the layout and the value count; checkHeader compares entries with
        // that count.
        rows.push_back({t.name, t.layout, t.values.size()});
    }
    return rows;
}

const std::vector<int32_t> &ruleBuiltValues(const std::string &name)
{
    // Built once on the first call. The returned reference stays valid for the whole process, and
    // the static empty vector is what an unknown name gets.
    static const std::vector<Table> tables = buildAll();
    static const std::vector<int32_t> none;
    for (const Table &t : tables) {
        if (t.name == name) {
            return t.values;
        }
    }
    return none;
}

int adoptedSensor(const std::string &name)
{
    const NetworkRow *n = network(name);
    // Returns 0 for a network name that is not in kNetworks.
    return n != nullptr ? n->sensor : 0;
}

AdoptedStatus parseAdopted(std::string_view text, const std::vector<RegistryRow> &registry, AdoptedTable &out,
                           std::string *detail)
{
    AdoptedTable t;
    const AdoptedStatus s = parse(text, registry, t, detail);
    // out is replaced on every call: with the parsed table on success and an empty one on any
    // failure. A half-parsed table therefore never reaches the caller.
    out = s == AdoptedStatus::Ok ? std::move(t) : AdoptedTable{};
    return s;
}

AdoptedStatus readAdoptedFile(const std::string &path, const std::vector<RegistryRow> &registry,
                              AdoptedTable &out, std::string *detail)
{
    // Cleared first so every failing path leaves an empty table.
    out = AdoptedTable{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(AdoptedStatus::Unreadable, detail, path + ": cannot open");
    }
    // Read one byte past the cap so an oversized file is told apart.
    std::string text(kMaxFileSize + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    if (in.bad()) {
        return fail(AdoptedStatus::Unreadable, detail, path + ": read error");
    }
    // Keeps only the bytes actually read. More than kMaxFileSize of them makes the parse return
    // TooLarge.
    text.resize(size_t(in.gcount()));
    AdoptedTable t;
    const AdoptedStatus s = parseAdopted(text, registry, t, detail);
    if (s != AdoptedStatus::Ok) {
        if (detail != nullptr) {
            *detail = path + ": " + *detail;
        }
        return s;
    }
    // Checked after parsing, once the table name is known: dir/foo.tbl must hold table foo.
    if (std::filesystem::path(path).filename().string() != t.table + ".tbl") {
        return fail(AdoptedStatus::NameMismatch, detail, path + ": holds table " + t.table);
    }
    out = std::move(t);
    return AdoptedStatus::Ok;
}

AdoptedStatus loadAdoptedDir(const std::string &dir, const std::vector<RegistryRow> &registry,
                             std::vector<AdoptedTable> &out, std::string *detail)
{
    out.clear();
    std::error_code ec;
    // A missing directory is not an error; it just means there are no adopted tables.
    if (!std::filesystem::exists(dir, ec)) {
        return AdoptedStatus::Ok;
    }
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".tbl") {
            files.push_back(e.path().string());
        }
    }
    // Errors from opening or iterating the directory land in ec and are reported once the loop
    // ends.
    if (ec) {
        return fail(AdoptedStatus::Unreadable, detail, dir + ": " + ec.message());
    }
    // Sorted so the tables load in the same order on every run, whatever order the directory
    // yields.
    std::sort(files.begin(), files.end());
    for (const std::string &f : files) {
        AdoptedTable t;
        const AdoptedStatus s = readAdoptedFile(f, registry, t, detail);
        if (s != AdoptedStatus::Ok) {
            // All or nothing: any failing file empties out and stops the load.
            out.clear();
            return s;
        }
        // readAdoptedFile has already found this name in the registry, so row points at a real
        // row.
        const auto row = std::find_if(registry.begin(), registry.end(),
                                      [&](const RegistryRow &r) { return r.name == t.table; });
        // The shadow check runs on the registered layout with the file's values.
        const std::string why = checkTrainedTable(row->layout, t.values);
        if (!why.empty()) {
            out.clear();
            return fail(AdoptedStatus::ShadowRefused, detail, f + ": " + why);
        }
        out.push_back(std::move(t));
    }
    return AdoptedStatus::Ok;
}

std::string formatAdopted(const AdoptedTable &t)
{
    std::ostringstream o;
    // sha256 is written from the values, not from t.sha256, so the text always matches its own
    // values. The seed is written as lower-case hex, which parseSeed accepts.
    o << "# table " << t.table << "\n# trainer " << t.trainer << "\n# network " << t.network << "\n# seed 0x"
      << std::hex << t.seed << std::dec << "\n# fingers " << t.first_finger << "-" << t.last_finger
      << "\n# recipe " << t.recipe << "\n# measure " << t.measure << "\n# sha256 " << tableDigest(t.values)
      << "\n# entries " << t.values.size() << "\n";
    // Sixteen values per line, with the last line possibly shorter; there are no value lines when
    // values is empty.
    for (size_t i = 0; i < t.values.size(); ++i) {
        o << t.values[i] << ((i % 16 == 15 || i + 1 == t.values.size()) ? "\n" : " ");
    }
    return o.str();
}

bool writeAdopted(const std::string &path, const AdoptedTable &t)
{
    // Header values the reader would refuse (a line break would even shift
    // the header) are refused here, before anything is written.
    for (const std::string *f : {&t.table, &t.trainer, &t.network, &t.recipe, &t.measure}) {
        // Refuses control characters (tab and newline included), bytes outside printable ASCII,
        // and backslash, so nothing written can split or break the header.
        for (const char c : *f) {
            if (c < 0x20 || c > 0x7e || c == '\\') {
                return false;
            }
        }
    }
    const std::string text = formatAdopted(t);
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the X's with a unique suffix and creates the file open for writing. It is
    // created next to the target, so the rename stays within one filesystem.
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return false;
    }
    // A committed table is an ordinary readable file, not private like the
    // temporary: the usual mode under the caller's umask.
    const mode_t mask = umask(0);
    umask(mask);
    // umask can only be read by setting it, so it was set to 0 and restored at once. With umask
    // 022, for example, the file gets mode 0644 instead of the temporary's private mode.
    if (fchmod(fd, 0666 & ~mask) != 0) {
        ::close(fd);
        std::remove(tmp.c_str());
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        // write may write less than asked. The loop continues from where it stopped, retries on
        // EINTR, and gives up on 0 or any other error.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    // fsync runs before the rename so the new contents are on disk before the name points at them.
    const bool ok = done == text.size() && fsync(fd) == 0;
    // close runs in every case, and any failure removes the temporary without renaming, so the
    // target keeps its old contents.
    if (::close(fd) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace wgen
