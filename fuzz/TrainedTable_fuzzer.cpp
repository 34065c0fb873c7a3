// The trainer's reader of trained-table files: any bytes are parsed or
// refused; what parses has its recorded entry count and SHA-256, and
// formatting it again gives a file that parses to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tablefile.h"
#include "weightgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    train::TableFile f;
    if (train::parseTableFile(text, f) != train::kTableFileOk) {
        return 0;
    }
    if (wgen::tableDigest(f.values) != f.sha256 || f.first > f.last) {
        abort();
    }
    train::TableFile g;
    if (train::parseTableFile(train::formatTableFile(f), g) != train::kTableFileOk || g.values != f.values ||
        g.recipe != f.recipe || g.seed != f.seed) {
        abort();
    }
    return 0;
}
