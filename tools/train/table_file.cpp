/*
 * Gives the trainers a bool-and-message interface over the weight generator's adopted-table
 * format. Parsing and writing go straight to wgen, and failures come back as a text reason.
 * Parsing is checked against a registry that is built once from the rule-built tables.
 * readTableFile reads the whole file into memory and passes the text to parseTableFile.
 */
#include "table_file.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "weightgen.h"

namespace train
{
namespace
{
// Built on first use and kept for the life of the process, so every parse checks the same table
// names, layouts and lengths.
const std::vector<wgen::RegistryRow> &registry()
{
    static const std::vector<wgen::RegistryRow> rows = wgen::registryRows(wgen::buildAll());
    return rows;
}

bool fail(std::string *why, const std::string &msg)
{
    if (why != nullptr) {
        *why = msg;
    }
    return false;
}
} // namespace

std::string formatTableFile(const TableFile &f)
{
    return wgen::formatAdopted(f);
}

bool parseTableFile(const std::string &text, TableFile &f, std::string *why)
{
    std::string detail;
    const wgen::AdoptedStatus s = wgen::parseAdopted(text, registry(), f, &detail);
    if (s != wgen::AdoptedStatus::Ok) {
        // The reason reads as the status name, followed by ": " and the parser's detail when the
        // parser gave one.
        return fail(why, std::string(wgen::adoptedStatusName(s)) + (detail.empty() ? "" : ": " + detail));
    }
    return true;
}

bool writeTableFile(const std::string &path, const TableFile &f, std::string *why)
{
    return wgen::writeAdopted(path, f) || fail(why, "cannot write " + path);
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

bool parseU64(const std::string &s, uint64_t &v, uint64_t lo, uint64_t hi)
{
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    // Base 0 lets strtoull take decimal, 0x hex and leading-0 octal. The sign check before it
    // stops strtoull from accepting a "-" value and negating it.
    const unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || x < lo || x > hi) {
        return false;
    }
    v = x;
    return true;
}

} // namespace train
