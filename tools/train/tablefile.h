// The trained-table file: a text header (table name, trainer version,
// network, seed, training finger range, recipe, measures, SHA-256 of the
// values, entry count) and the int32 values, 16 per line. Trainers write it
// (temporary name in the same directory, then rename) and read it back for
// --verify.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace train
{

struct TableFile {
    std::string table;   // registry/array name
    std::string trainer; // trainer version
    std::string network; // match-predict, border-7to3 or quality-16
    uint64_t seed = 0;
    uint32_t first = 0, last = 0; // training fingers, inclusive
    std::string recipe;           // zel_train arguments that reproduce it
    std::string measure;          // adoption measures, one line
    std::string sha256;           // of the values (int32 little-endian)
    std::vector<int32_t> values;
};

// Codes of the reader and writer.
enum : int32_t {
    kTableFileOk = 0,
    kTableFileIo = -1,      // cannot open, read, write or rename
    kTableFileHeader = -2,  // a header line missing, repeated, unknown or malformed
    kTableFileValues = -3,  // a value that is no int32, or not `entries` of them
    kTableFileDigest = -4,  // the values do not have the recorded SHA-256
};

// The file's text; the SHA-256 line is computed from the values.
std::string formatTableFile(const TableFile &f);
// Writes through "<path>.tmp" and a rename; nothing is left half-written.
int32_t writeTableFile(const std::string &path, const TableFile &f);
// Parses the text; `out` is only assigned on success.
int32_t parseTableFile(const std::string &text, TableFile &out);
int32_t readTableFile(const std::string &path, TableFile &out);

} // namespace train
