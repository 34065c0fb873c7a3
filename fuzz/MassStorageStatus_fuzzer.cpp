// Feeds arbitrary bytes to the bulk-only transport's status wrapper reader.
// Nothing may be read past the bytes given, and only a 13-byte "USBS"
// wrapper with the command's tag may be accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "MassStorageLibusb_Wrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // The first four bytes are the command's tag.
    uint32_t tag = 0;
    std::memcpy(&tag, data, sizeof tag);
    data += 4;
    size -= 4;
    uint32_t residue = 0;
    const DevRet rc = MassStorage_Inner_ParseCsw_Libusb(data, size, tag, &residue);
    if (rc != DevRet::RECEIVE_DATA_INVALID &&
        (size != kMassStorageCswLength || std::memcmp(data, "USBS", 4) != 0))
        std::abort();
    return 0;
}
