// The trained-table file: a text record of one engine table with how it was
// made, written by the trainers (never into the tree by themselves).
//
//   # table <name>
//   # trainer <version>
//   # network <network>
//   # seed 0x<hex>
//   # fingers <first>-<last>
//   # recipe <the zel_train arguments that reproduce it>
//   # measure <the adoption measures, trained vs rule-built>
//   # sha256 <SHA-256 of the values as little-endian int32>
//   # entries <N>
//   N decimal values, 16 per line
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace train
{

struct TableFile {
    std::string table, trainer, network, recipe, measure, sha256;
    uint64_t seed = 0;
    uint32_t first = 0, last = 0;
    std::vector<int32_t> values;
};

// Writes the file under a temporary name in the same directory, then
// renames it over `path`; sha256 is computed from the values. Empty on
// success, else why it failed (nothing is left behind).
std::string writeTableFile(const std::string &path, TableFile f);

// Reads a file written by writeTableFile. Empty on success, else why the
// file was refused: a missing or repeated header line, a value that is not
// an int32, a count that differs from "entries", or values whose SHA-256
// differs from the recorded one.
std::string readTableFile(const std::string &path, TableFile &out);
std::string parseTableFile(const std::string &text, TableFile &out);

} // namespace train
