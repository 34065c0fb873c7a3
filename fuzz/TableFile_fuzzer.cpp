// The trainer's reader of trained-table files: any bytes are parsed or
// refused; what parses holds as many values as its header says, and their
// SHA-256 is the recorded one.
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
    if (train::parseTableFile(text, f).empty() &&
        (f.values.empty() || f.last < f.first || wgen::tableDigest(f.values) != f.sha256)) {
        abort();
    }
    return 0;
}
