#include "tablefile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "weightgen.h"

namespace train
{
namespace
{

constexpr size_t kMaxEntries = size_t(1) << 22;

bool oneLine(const std::string &s)
{
    return s.find_first_of("\r\n") == std::string::npos;
}

bool parseU64(const std::string &s, uint64_t &v)
{
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0') {
        return false;
    }
    v = x;
    return true;
}

bool parseI32(const std::string &s, int32_t &v)
{
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size() || s.size() > 11) {
        return false;
    }
    int64_t x = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        x = x * 10 + (s[i] - '0');
    }
    x = s[0] == '-' ? -x : x;
    if (x < INT32_MIN || x > INT32_MAX) {
        return false;
    }
    v = int32_t(x);
    return true;
}

} // namespace

std::string formatTableFile(const TableFile &f)
{
    std::string s;
    char buf[64];
    s += "# table " + f.table + "\n";
    s += "# trainer " + f.trainer + "\n";
    s += "# network " + f.network + "\n";
    std::snprintf(buf, sizeof buf, "# seed 0x%" PRIx64 "\n", f.seed);
    s += buf;
    std::snprintf(buf, sizeof buf, "# fingers %u-%u\n", f.first, f.last);
    s += buf;
    s += "# recipe " + f.recipe + "\n";
    s += "# measure " + f.measure + "\n";
    s += "# sha256 " + wgen::tableDigest(f.values) + "\n";
    std::snprintf(buf, sizeof buf, "# entries %zu\n", f.values.size());
    s += buf;
    for (size_t i = 0; i < f.values.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%" PRId32, f.values[i]);
        s += buf;
        s += (i % 16 == 15 || i + 1 == f.values.size()) ? "\n" : " ";
    }
    return s;
}

int32_t writeTableFile(const std::string &path, const TableFile &f)
{
    for (const std::string *field : {&f.table, &f.trainer, &f.network, &f.recipe, &f.measure}) {
        if (field->empty() || !oneLine(*field)) {
            return kTableFileHeader;
        }
    }
    const std::string text = formatTableFile(f);
    const std::string tmp = path + ".tmp";
    FILE *fp = std::fopen(tmp.c_str(), "wb");
    if (fp == nullptr) {
        return kTableFileIo;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    const bool closed = std::fclose(fp) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return kTableFileIo;
    }
    return kTableFileOk;
}

int32_t parseTableFile(const std::string &text, TableFile &out)
{
    TableFile f;
    static const char *const kKeys[] = {"table",   "trainer", "network", "seed",   "fingers",
                                        "recipe",  "measure", "sha256",  "entries"};
    constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
    bool seen[kKeyCount] = {};
    uint64_t entries = 0;
    std::istringstream in(text);
    std::string line;
    size_t headerEnd = 0;
    size_t at = 0;
    // Header: every line that starts with '#', up to the first that does not.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '#') {
            break;
        }
        headerEnd = at + line.size() + 1;
        at = headerEnd;
        if (line.size() < 3 || line[1] != ' ') {
            return kTableFileHeader;
        }
        const size_t sp = line.find(' ', 2);
        if (sp == std::string::npos || sp + 1 >= line.size()) {
            return kTableFileHeader;
        }
        const std::string key = line.substr(2, sp - 2), val = line.substr(sp + 1);
        size_t k = 0;
        while (k < kKeyCount && key != kKeys[k]) {
            ++k;
        }
        if (k == kKeyCount || seen[k]) {
            return kTableFileHeader;
        }
        seen[k] = true;
        uint64_t v = 0;
        switch (k) {
        case 0: f.table = val; break;
        case 1: f.trainer = val; break;
        case 2: f.network = val; break;
        case 3:
            if (!parseU64(val, f.seed)) {
                return kTableFileHeader;
            }
            break;
        case 4: {
            const size_t dash = val.find('-');
            uint64_t a = 0, b = 0;
            if (dash == std::string::npos || !parseU64(val.substr(0, dash), a) ||
                !parseU64(val.substr(dash + 1), b) || a > b || b > UINT32_MAX) {
                return kTableFileHeader;
            }
            f.first = uint32_t(a);
            f.last = uint32_t(b);
            break;
        }
        case 5: f.recipe = val; break;
        case 6: f.measure = val; break;
        case 7:
            if (val.size() != 64 || val.find_first_not_of("0123456789abcdef") != std::string::npos) {
                return kTableFileHeader;
            }
            f.sha256 = val;
            break;
        default:
            if (!parseU64(val, v) || v > kMaxEntries) {
                return kTableFileHeader;
            }
            entries = v;
            break;
        }
    }
    for (bool s : seen) {
        if (!s) {
            return kTableFileHeader;
        }
    }
    std::istringstream body(text.substr(std::min(headerEnd, text.size())));
    std::string tok;
    f.values.reserve(size_t(entries));
    while (body >> tok) {
        int32_t v = 0;
        if (f.values.size() == entries || !parseI32(tok, v)) {
            return kTableFileValues;
        }
        f.values.push_back(v);
    }
    if (f.values.size() != entries) {
        return kTableFileValues;
    }
    if (wgen::tableDigest(f.values) != f.sha256) {
        return kTableFileDigest;
    }
    out = std::move(f);
    return kTableFileOk;
}

int32_t readTableFile(const std::string &path, TableFile &out)
{
    std::ifstream fs(path, std::ios::binary);
    if (!fs) {
        return kTableFileIo;
    }
    std::ostringstream ss;
    ss << fs.rdbuf();
    if (fs.bad()) {
        return kTableFileIo;
    }
    return parseTableFile(ss.str(), out);
}

} // namespace train
