// Firmware images as the boot loaders read them: the input is walked unit by
// unit with each of the four readers (hex lines, loader/APDU records, module
// frames, JRX lines), the way the downloads do. A reader never reads outside
// the image (ASan), every unit lies inside it, and every step moves forward,
// so a walk ends; the progress rule stays within 0..100 and never falls.
#include <cstdint>
#include <cstdlib>

#include "LoaderImages.h"

namespace
{

template <class Reader> void walk(const uint8_t *image, uint64_t length, bool untilEnd, Reader read)
{
    uint64_t position = 0;
    unsigned long last = 0;
    while (untilEnd || position < length) {
        const unsigned long p = LoaderImage_Progress(position, length);
        if (p > 100 || p < last)
            std::abort();
        last = p;
        LoaderImageUnit unit;
        if (read(image, length, position, &unit) != CosRet::OK || unit.end)
            return;
        if (unit.next <= position || unit.next > length || unit.begin < position ||
            unit.begin + unit.size > unit.next)
            std::abort();
        position = unit.next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    walk(data, size, true, LoaderImage_HexLine);
    walk(data, size, false, LoaderImage_Record);
    walk(data, size, false,
         [](const uint8_t *image, uint64_t length, uint64_t position, LoaderImageUnit *unit) {
             const CosRet rc = LoaderImage_ModuleFrame(image, length, position, unit);
             if (rc == CosRet::OK && unit->size == 0)
                 std::abort();
             return rc;
         });
    walk(data, size, true, LoaderImage_JRXLine);
    return 0;
}
