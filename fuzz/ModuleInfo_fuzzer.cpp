// Feeds arbitrary reply data to the device-information rules of the USB
// fingerprint modules. The first byte picks the command and the 0xA1 flags.
// Nothing may be read past the data given; a refused reply must leave the
// record as it was, and an accepted one may write only its own fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "WBFModuleInfo.h"

namespace
{

constexpr uint8_t kCommands[] = {WBFMODULE_CMD_DEVICEINFO, WBFMODULE_CMD_PRESSES, WBFMODULE_CMD_PRODUCTID,
                                 WBFMODULE_CMD_VERSIONTEXT, WBFMODULE_CMD_MODULEID, 0x00};

struct Range {
    size_t from, to;
};

// The record bytes a command may write (0xA1: by the flags asked).
bool writable(uint8_t command, uint32_t flags, size_t at)
{
    auto in = [at](Range r) { return at >= r.from && at < r.to; };
    switch (command) {
    case WBFMODULE_CMD_DEVICEINFO:
        return ((flags & COSAPI_DEVINFO_SERIALNUMBER) && in({4, 36})) ||
               ((flags & COSAPI_DEVINFO_VERSION) && in({36, 40})) ||
               ((flags & COSAPI_DEVINFO_CAPACITY) && in({68, 72})) ||
               ((flags & COSAPI_DEVINFO_FIRSTINDEX) && in({72, 76}));
    case WBFMODULE_CMD_PRESSES:
        return in({76, 84});
    case WBFMODULE_CMD_PRODUCTID:
        return in({280, 284});
    case WBFMODULE_CMD_VERSIONTEXT:
        return in({86, 214});
    case WBFMODULE_CMD_MODULEID:
        return in({316, 348});
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    const uint8_t command = kCommands[(mode & 0x0F) % sizeof kCommands];
    uint32_t flags = 0;
    if (mode & 0x10)
        flags |= COSAPI_DEVINFO_SERIALNUMBER;
    if (mode & 0x20)
        flags |= COSAPI_DEVINFO_VERSION;
    if (mode & 0x40)
        flags |= COSAPI_DEVINFO_CAPACITY;
    if (mode & 0x80)
        flags |= COSAPI_DEVINFO_FIRSTINDEX;

    auto copy = fuzzsupport::exactCopy(data, size);
    _COSAPI_DevInfo before;
    std::memset(&before, 0xC3, sizeof before);
    _COSAPI_DevInfo info = before;
    const CosRet rc = WBFModuleInfo_ParseReply(command, size != 0 ? copy.get() : nullptr, size, flags, &info);
    const auto *b = reinterpret_cast<const uint8_t *>(&before);
    const auto *a = reinterpret_cast<const uint8_t *>(&info);
    for (size_t i = 0; i < sizeof info; ++i)
        if (a[i] != b[i] && (rc != CosRet::OK || !writable(command, flags, i)))
            std::abort();
    if (rc != CosRet::OK && rc != CosRet::RECEIVE_DATA_INVALID && rc != CosRet::ARGUMENTBAD)
        std::abort();
    return 0;
}
