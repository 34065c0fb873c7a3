// Feeds arbitrary bytes to what the disk boot loader's host reads from the
// device: the loader protocol's reply routine (into sets with and without a
// reply buffer) and the serial-number record. Nothing may be read past the
// bytes given; a success delivers no more data than was received, and a
// serial number always ends inside its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CmdProtocal_SimpleDisk.h"
#include "FPDiskLoaderRecord.h"
#include "FuzzChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    if ((mode & 2) == 0) {
        CmdProtocal_SimpleDisk protocol;
        CmdSet_NUQ set;
        fuzzsupport::checkParsed(set, size, (mode & 1) != 0, [&](CmdSet &s) {
            return protocol.unwrapCmd(nullptr, nullptr, data, size, &s);
        });
        return 0;
    }
    uint8_t field[32];
    std::memset(field, 0xEE, sizeof field);
    const CosRet rc = FPDiskLoader_SerialRecord(data, size, field);
    if (rc == CosRet::OK) {
        if (std::memchr(field, 0, sizeof field) == nullptr ||
            std::strlen(reinterpret_cast<char *>(field)) > data[0])
            std::abort();
    } else {
        for (uint8_t b : field)
            if (b != 0)
                std::abort();
    }
    return 0;
}
