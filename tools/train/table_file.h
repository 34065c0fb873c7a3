// The trainers' side of the trained-table file: the format, its strict
// reader and the whole-or-nothing writer are the weight generator's
// (tools/weights/adopted.h), so a candidate a trainer writes is exactly what
// the build accepts once it is adopted. Candidate files may carry any name
// (only an adopted file must be <table>.tbl).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adopted.h"

namespace train
{

using TableFile = wgen::AdoptedTable;

// The file's text (sha256 and entries taken from the values).
std::string formatTableFile(const TableFile &f);
// Parses a file's text against the library's registry; false (why says
// what) on anything the build would refuse.
bool parseTableFile(const std::string &text, TableFile &f, std::string *why = nullptr);
// Temporary name in the same directory, then rename; false and nothing left
// behind on failure.
bool writeTableFile(const std::string &path, const TableFile &f, std::string *why = nullptr);
bool readTableFile(const std::string &path, TableFile &f, std::string *why = nullptr);

// Splits a recipe line into arguments at spaces (no quoting: recipes hold
// options and numbers only).
std::vector<std::string> splitRecipe(const std::string &recipe);

// A whole argument as an unsigned number (decimal, 0x hex), within
// [lo, hi]; signs, trailing text and overflow are refused.
bool parseU64(const std::string &s, uint64_t &v, uint64_t lo = 0, uint64_t hi = UINT64_MAX);

} // namespace train
