// Version texts as a module reports them: two texts (split at the first NUL)
// parsed and compared. Parsing never reads past a text's end; a parsed field
// has at most 15 digits; "older" is never true both ways, nor of a text
// against itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FirmwareVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const size_t firstLength = strnlen(text, size);
    const std::string a(text, firstLength);
    const std::string b = firstLength < size ? std::string(text + firstLength + 1,
                                                           strnlen(text + firstLength + 1, size - firstLength - 1))
                                             : std::string();
    for (const std::string *t : {&a, &b}) {
        uint64_t fields[kFirmwareVersionFields] = {};
        if (Ruvex_ParseFirmwareVersion(t->c_str(), fields))
            for (uint64_t f : fields)
                if (f > 999999999999999ull)
                    std::abort();
        if (Ruvex_FirmwareIsOlder(t->c_str(), t->c_str()))
            std::abort();
    }
    if (Ruvex_FirmwareIsOlder(a.c_str(), b.c_str()) && Ruvex_FirmwareIsOlder(b.c_str(), a.c_str()))
        std::abort();
    return 0;
}
