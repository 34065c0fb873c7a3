// The fingerprint disks' reply readers on arbitrary replies: PIN state data,
// serial number, version word and disk text, version text, disk identifier
// and challenge. Each reads only within an exact heap copy; the fields they
// fill must keep their terminators and sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DiskReplies.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    const auto copy = fuzzsupport::exactCopy(data, size);
    const uint8_t *reply = copy.get();
    switch (mode % 7) {
    case 0: {
        uint64_t count = 0;
        if (DiskReply_RetryCount(reply, size, &count) == CosRet::OK && (size < 2 || count > 0xFF))
            std::abort();
        break;
    }
    case 1: {
        uint8_t state = 9;
        if (DiskReply_InitState(reply, size, &state) == CosRet::OK && state > 1)
            std::abort();
        break;
    }
    case 2: {
        uint8_t field[32];
        if (DiskReply_Serial(reply, size, field) == CosRet::OK &&
            std::memchr(field, 0, sizeof field) == nullptr)
            std::abort();
        break;
    }
    case 3: {
        uint32_t version = 0;
        uint8_t text[32];
        (void)DiskReply_Version(reply, size, &version);
        (void)DiskReply_DiskText(reply, size, text);
        break;
    }
    case 4: {
        char text[128];
        if (DiskReply_VersionText(reply, size, text) == CosRet::OK &&
            std::memchr(text, 0, sizeof text) == nullptr)
            std::abort();
        break;
    }
    case 5: {
        uint8_t field[64];
        (void)DiskReply_DiskId(reply, size, field);
        break;
    }
    default: {
        uint8_t out[64];
        (void)DiskReply_Challenge(reply, size, out, mode & 0x3F);
        break;
    }
    }
    return 0;
}
