/*
 * Reads and writes the trained-table text file for its own TableFile struct. The file is nine "#
 * key value" header lines in a fixed order, followed by the values as decimal int32, sixteen per
 * line. writeTableFile refuses empty or multi-line header fields, stamps the SHA-256 of the
 * values, and writes through a temporary file that is then renamed over the target. readTableFile
 * loads the file under a size cap and hands the text to parseTableFile. parseTableFile checks
 * header order, the seed and finger syntax, the value count and the digest before it touches its
 * output.
 */
#include "tablefile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "weightgen.h"

namespace train
{
namespace
{

bool oneLine(const std::string &s)
{
    // A CR or LF inside a header field would split the one-field-per-line header when the file is
    // read back.
    return s.find_first_of("\r\n") == std::string::npos;
}

bool parseInt32(const std::string &s, int32_t &v)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long long x = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || x < INT32_MIN || x > INT32_MAX) {
        return false;
    }
    v = int32_t(x);
    return true;
}

} // namespace

std::string writeTableFile(const std::string &path, TableFile f)
{
    for (const std::string *s : {&f.table, &f.trainer, &f.network, &f.recipe, &f.measure}) {
        if (s->empty() || !oneLine(*s)) {
            return "a header field is empty or spans lines";
        }
    }
    f.sha256 = wgen::tableDigest(f.values);
    std::ostringstream o;
    o << "# table " << f.table << "\n# trainer " << f.trainer << "\n# network " << f.network << "\n# seed 0x"
      << std::hex << f.seed << std::dec << "\n# fingers " << f.first << "-" << f.last << "\n# recipe "
      << f.recipe << "\n# measure " << f.measure << "\n# sha256 " << f.sha256 << "\n# entries "
      << f.values.size() << "\n";
    for (size_t i = 0; i < f.values.size(); ++i) {
        // Example: 20 values give one line of 16 and one line of 4, each ending in a newline.
        o << f.values[i] << ((i % 16 == 15 || i + 1 == f.values.size()) ? "\n" : " ");
    }
    // The process id in the name keeps two processes writing the same path from sharing a
    // temporary file. The temporary sits in the target's directory, so the rename stays within one
    // filesystem.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << o.str();
        out.flush();
        if (!out) {
            out.close();
            std::remove(tmp.c_str());
            return "cannot write " + tmp;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return "cannot rename " + tmp + " to " + path;
    }
    return "";
}

std::string parseTableFile(const std::string &text, TableFile &out)
{
    TableFile f;
    const char *const keys[] = {"table",  "trainer", "network", "seed",   "fingers",
                                "recipe", "measure", "sha256",  "entries"};
    constexpr size_t kKeys = sizeof keys / sizeof keys[0];
    std::string val[kKeys];
    bool seen[kKeys] = {};
    std::istringstream in(text);
    std::string line;
    size_t headers = 0;
    while (headers < kKeys && std::getline(in, line)) {
        size_t k = 0;
        for (; k < kKeys; ++k) {
            const std::string pre = std::string("# ") + keys[k] + " ";
            if (line.compare(0, pre.size(), pre) == 0) {
                break;
            }
        }
        // Each line must carry exactly the next key in order. An unknown, repeated or out-of-place
        // key is reported against the key expected at that position.
        if (k == kKeys || seen[k] || k != headers) {
            return "header line " + std::to_string(headers + 1) + " is not \"# " + keys[headers] + " ...\"";
        }
        seen[k] = true;
        val[k] = line.substr(std::string("# ").size() + std::string(keys[k]).size() + 1);
        ++headers;
    }
    if (headers != kKeys) {
        return "the header is incomplete";
    }
    f.table = val[0];
    f.trainer = val[1];
    f.network = val[2];
    f.recipe = val[5];
    f.measure = val[6];
    f.sha256 = val[7];
    unsigned long long seed = 0;
    char tail = 0;
    // A conversion count of 1 means %c found nothing after the hex digits, so trailing text is
    // refused.
    if (std::sscanf(val[3].c_str(), "0x%llx%c", &seed, &tail) != 1) {
        return "bad seed line";
    }
    f.seed = seed;
    unsigned first = 0, last = 0;
    if (std::sscanf(val[4].c_str(), "%u-%u%c", &first, &last, &tail) != 2 || last < first) {
        return "bad fingers line";
    }
    f.first = first;
    f.last = last;
    int32_t n = 0;
    // entries must be between 1 and 16777216 (1 << 24).
    if (!parseInt32(val[8], n) || n < 1 || n > (1 << 24)) {
        return "bad entries line";
    }
    std::string tok;
    while (in >> tok) {
        int32_t v = 0;
        if (!parseInt32(tok, v)) {
            return "a value is not an int32: " + tok.substr(0, 32);
        }
        // Checked before appending, so an excess value is refused as soon as it appears.
        if (f.values.size() == size_t(n)) {
            return "more values than entries";
        }
        f.values.push_back(v);
    }
    if (f.values.size() != size_t(n)) {
        return "fewer values than entries";
    }
    if (wgen::tableDigest(f.values) != f.sha256) {
        return "the values' SHA-256 differs from the recorded one";
    }
    // out is assigned only after every check has passed, so a refused file leaves it untouched.
    out = std::move(f);
    return "";
}

std::string readTableFile(const std::string &path, TableFile &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot open " + path;
    }
    std::ostringstream s;
    s << in.rdbuf();
    // The whole text is read first, and anything over 268435456 bytes (1 << 28) is then refused.
    if (s.str().size() > (size_t(1) << 28)) {
        return "file too large";
    }
    return parseTableFile(s.str(), out);
}

} // namespace train
