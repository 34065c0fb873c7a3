#include "table_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace train
{
namespace
{

constexpr size_t kMaxEntries = size_t(1) << 20;

bool fail(std::string *why, const std::string &msg)
{
    if (why != nullptr) {
        *why = msg;
    }
    return false;
}

bool oneLine(const std::string &s)
{
    return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

bool parseU64(const std::string &s, uint64_t &v, int base)
{
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long x = std::strtoull(s.c_str(), &end, base);
    if (errno != 0 || end == s.c_str() || *end != '\0') {
        return false;
    }
    v = x;
    return true;
}

bool isHex64(const std::string &s)
{
    if (s.size() != 64) {
        return false;
    }
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string formatTableFile(const TableFile &f)
{
    std::ostringstream s;
    char seed[32];
    std::snprintf(seed, sizeof seed, "0x%" PRIx64, f.seed);
    s << "# table " << f.table << "\n"
      << "# trainer " << f.trainer << "\n"
      << "# network " << f.network << "\n"
      << "# seed " << seed << "\n"
      << "# fingers " << f.first << "-" << f.last << "\n"
      << "# recipe " << f.recipe << "\n"
      << "# measure " << f.measure << "\n"
      << "# sha256 " << f.sha256 << "\n"
      << "# entries " << f.values.size() << "\n";
    for (size_t i = 0; i < f.values.size(); ++i) {
        s << f.values[i] << ((i % 16 == 15 || i + 1 == f.values.size()) ? "\n" : " ");
    }
    return s.str();
}

bool parseTableFile(const std::string &text, TableFile &out, std::string *why)
{
    static const char *const keys[] = {"table",  "trainer", "network", "seed",   "fingers",
                                       "recipe", "measure", "sha256",  "entries"};
    constexpr size_t nKeys = sizeof keys / sizeof keys[0];
    std::string val[nKeys];
    TableFile f;
    std::istringstream in(text);
    std::string line;
    size_t header = 0;
    // Header: exactly the nine lines, in order.
    while (header < nKeys && std::getline(in, line)) {
        const std::string prefix = std::string("# ") + keys[header] + " ";
        if (line.compare(0, prefix.size(), prefix) != 0) {
            return fail(why, std::string("header line '") + keys[header] + "' missing or out of order");
        }
        val[header] = line.substr(prefix.size());
        ++header;
    }
    if (header < nKeys) {
        return fail(why, "header incomplete");
    }
    f.table = val[0];
    f.trainer = val[1];
    f.network = val[2];
    if (f.table.empty() || f.trainer.empty() || f.network.empty()) {
        return fail(why, "empty table, trainer or network");
    }
    if (val[3].compare(0, 2, "0x") != 0 || !parseU64(val[3].substr(2), f.seed, 16)) {
        return fail(why, "seed is not 0x<hex>");
    }
    const size_t dash = val[4].find('-');
    uint64_t a = 0, b = 0;
    if (dash == std::string::npos || !parseU64(val[4].substr(0, dash), a, 10) ||
        !parseU64(val[4].substr(dash + 1), b, 10) || a > b || b > UINT32_MAX) {
        return fail(why, "fingers is not <first>-<last>");
    }
    f.first = uint32_t(a);
    f.last = uint32_t(b);
    f.recipe = val[5];
    f.measure = val[6];
    f.sha256 = val[7];
    if (!isHex64(f.sha256)) {
        return fail(why, "sha256 is not 64 lower-case hex digits");
    }
    uint64_t n = 0;
    if (!parseU64(val[8], n, 10) || n > kMaxEntries) {
        return fail(why, "entries is not a count up to 2^20");
    }
    f.values.reserve(size_t(n));
    std::string tok;
    while (in >> tok) {
        if (f.values.size() >= n) {
            return fail(why, "more values than entries");
        }
        char *end = nullptr;
        errno = 0;
        const long long v = std::strtoll(tok.c_str(), &end, 10);
        if (errno != 0 || end == tok.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
            return fail(why, "value " + std::to_string(f.values.size()) + " is not an int32");
        }
        f.values.push_back(int32_t(v));
    }
    if (f.values.size() != n) {
        return fail(why, "fewer values than entries");
    }
    out = std::move(f);
    return true;
}

bool writeTableFile(const std::string &path, const TableFile &f, std::string *why)
{
    for (const std::string *s : {&f.table, &f.trainer, &f.network, &f.recipe, &f.measure, &f.sha256}) {
        if (!oneLine(*s)) {
            return fail(why, "a header field holds a line break");
        }
    }
    const std::string text = formatTableFile(f);
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        return fail(why, "cannot create a temporary file beside " + path + ": " + std::strerror(errno));
    }
    // mkstemp makes the file private; a table file is data for others to read.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    size_t done = 0;
    bool ok = ::fchmod(fd, 0644 & ~mask) == 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(name.data(), path.c_str()) != 0) {
        const std::string err = std::strerror(errno);
        ::unlink(name.data());
        return fail(why, "cannot write " + path + ": " + err);
    }
    return true;
}

bool readTableFile(const std::string &path, TableFile &f, std::string *why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(why, "cannot open " + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        return fail(why, "cannot read " + path);
    }
    return parseTableFile(s.str(), f, why);
}

std::vector<std::string> splitRecipe(const std::string &recipe)
{
    std::vector<std::string> out;
    std::istringstream s(recipe);
    std::string tok;
    while (s >> tok) {
        out.push_back(tok);
    }
    return out;
}

} // namespace train
