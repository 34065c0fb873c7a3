// The trained-table file: a text header of `# key value` lines (table,
// trainer, network, seed, fingers, recipe, measure, sha256, entries) and the
// table's int32 values, 16 per line. Written under a temporary name in the
// target's directory and renamed, so a reader never sees half a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace train
{

struct TableFile {
    std::string table;   // registry / array name
    std::string trainer; // e.g. "trainer v2"
    std::string network; // match-predict, border-7to3 or quality-16
    uint64_t seed = 0;
    uint32_t first = 0, last = 0; // training finger range, inclusive
    std::string recipe;           // zel_train arguments that reproduce the table
    std::string measure;          // adoption measures, one line
    std::string sha256;           // of the values as little-endian int32, lower-case hex
    std::vector<int32_t> values;
};

// The file's text. Header fields must be single lines (no line breaks).
std::string formatTableFile(const TableFile &f);

// Parses a file's text. False (why says what) on a missing or repeated
// header line, a malformed number, a sha256 that is not 64 hex digits, an
// entry count above 2^20 or one that differs from the values present, or
// anything after the values.
bool parseTableFile(const std::string &text, TableFile &f, std::string *why = nullptr);

// Writes the file: temporary name in the same directory, then rename. False
// (and no file at `path` changed) when the fields hold a line break or a
// write fails.
bool writeTableFile(const std::string &path, const TableFile &f, std::string *why = nullptr);

// Reads and parses a file.
bool readTableFile(const std::string &path, TableFile &f, std::string *why = nullptr);

// Splits a recipe line into arguments at spaces (no quoting: recipes hold
// options and numbers only).
std::vector<std::string> splitRecipe(const std::string &recipe);

} // namespace train
