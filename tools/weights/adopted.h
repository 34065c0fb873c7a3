// Trained weight tables adopted in place of rule-built ones.
//
// A trainer writes a candidate table as a text file; once adopted it is
// committed as tools/train/adopted/<TABLE_NAME>.tbl and the generator takes
// its values instead of the rule's. The file (ASCII, one header line each,
// in any order, before the values):
//
//   # table <TABLE_NAME>            registry name of the table
//   # trainer <version>             e.g. "trainer v2"
//   # network <match-predict|border-7to3|quality-16>
//   # seed 0x<hex>
//   # fingers <first>-<last>        training fingers, inclusive, never 0..99
//   # recipe <one line>             the trainer arguments that reproduce it
//   # measure <one line>            the adoption measures, trained vs rule-built
//   # sha256 <64 lower-case hex>    of the values as little-endian int32
//   # entries <N>                   the registry's length of that table
//   <N decimal int32 values, whitespace separated, 16 per line>
//
// The reader is strict: every header line exactly once, the table known to
// the registry and of the network's layout, exactly `entries` values, each a
// decimal int32, and their SHA-256 equal to the recorded one. Header values
// are printable ASCII without a backslash (they end up in the generated
// source's comments and strings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wgen
{

struct Table;

enum class AdoptedStatus {
    Ok = 0,
    Unreadable,        // the file cannot be opened or read
    TooLarge,          // larger than any table's text can be
    NotText,           // a byte other than printable ASCII, tab or newline
    UnknownHeader,     // a "#" line whose key is not one of the nine
    DuplicateHeader,   // a header line given twice
    MissingHeader,     // values (or the end) before every header line was seen
    BadHeader,         // a header value that does not parse
    EvaluationFingers, // the training range reaches the evaluation fingers 0..99
    UnknownTable,      // no registry table of that name
    NameMismatch,      // the file's name is not <table>.tbl
    WrongNetwork,      // the network does not run a table of this layout
    WrongLength,       // entries differs from the registry's length
    BadValue,          // a value that is not a decimal int32
    CountMismatch,     // more or fewer values than entries
    HashMismatch,      // the values' SHA-256 differs from the recorded one
    ShadowRefused,     // the 64-bit shadow check refused the values
};

// Stable name of a status ("ok", "bad-header", ...), for messages and tests.
const char *adoptedStatusName(AdoptedStatus s);

struct AdoptedTable {
    std::string table, trainer, network, recipe, measure, sha256;
    uint64_t seed = 0;
    uint32_t first_finger = 0, last_finger = 0;
    std::vector<int32_t> values;
};

// What the reader needs of a registry row.
struct RegistryRow {
    std::string name, layout;
    size_t length = 0;
};
std::vector<RegistryRow> registryRows(const std::vector<Table> &tables);

// The rule-built values of a registered table (built once, then kept); empty
// for an unknown name. Once a trained table is adopted, the library's array
// of that name holds the trained values: whatever must start from or compare
// with the rule-built table (a trainer's warm start and baseline, so that
// its recipe still reproduces; the rule tests) takes it from here.
const std::vector<int32_t> &ruleBuiltValues(const std::string &name);

// The sensor a network serves in the accuracy report: 29 (RI528) for match
// prediction and border 7-to-3, 19 (VO520) for block quality 16; 0 unknown.
int adoptedSensor(const std::string &network);

// Parses one file's text against the registry. On any status but Ok `out`
// is left empty and `detail` (when given) says where.
AdoptedStatus parseAdopted(std::string_view text, const std::vector<RegistryRow> &registry, AdoptedTable &out,
                           std::string *detail = nullptr);

// Reads and parses `path`; its base name must be <table>.tbl.
AdoptedStatus readAdoptedFile(const std::string &path, const std::vector<RegistryRow> &registry,
                              AdoptedTable &out, std::string *detail = nullptr);

// Every *.tbl file of `dir` (a missing directory holds none), sorted by
// name, parsed and run through the shadow check of its layout. Stops at the
// first file that fails; `detail` names it.
AdoptedStatus loadAdoptedDir(const std::string &dir, const std::vector<RegistryRow> &registry,
                             std::vector<AdoptedTable> &out, std::string *detail = nullptr);

// The file's text for a table (sha256 and entries taken from the values).
std::string formatAdopted(const AdoptedTable &t);

// Writes the file under a temporary name in the same directory and renames
// it over `path`; false (and nothing left behind) on failure.
bool writeAdopted(const std::string &path, const AdoptedTable &t);

} // namespace wgen
