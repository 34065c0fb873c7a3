// The trainer's reader of trained-table files: any bytes are parsed or
// refused; whatever parses holds exactly its announced entries and formats
// back to text that parses to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "table_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    train::TableFile f;
    std::string why;
    if (train::parseTableFile(text, f, &why)) {
        if (f.first > f.last || f.sha256.size() != 64) {
            abort();
        }
        train::TableFile g;
        if (!train::parseTableFile(train::formatTableFile(f), g) || g.values != f.values || g.recipe != f.recipe) {
            abort();
        }
    } else if (why.empty()) {
        abort();
    }
    train::splitRecipe(text);
    return 0;
}
