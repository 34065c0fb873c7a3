// Feeds arbitrary answers to the secure disks' block reader and the tax
// disk's response readers, with a fuzzed length asked for. No reader may read
// past its input or write past the output it was given; a success copies
// exactly the input's bytes and a failure writes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "SafeDiskReplies.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    const auto copy = fuzzsupport::exactCopy(data, size);
    const uint8_t *reply = copy.get();
    // The length asked for: near the input's own, so both sides are reached.
    const uint64_t asked =
        (mode & 0x80) ? size + (mode & 0x0F) : (size > (mode & 0x3F) ? size - (mode & 0x3F) : 0);
    std::unique_ptr<uint8_t[]> out(new uint8_t[asked + 1]);
    std::memset(out.get(), 0xEE, asked + 1);
    switch ((mode >> 4) % 3) {
    case 0: {
        const bool withOut = (mode & 0x40) != 0;
        const CosRet rc = SafeDiskReply_Blocks(reply, size, asked, withOut ? out.get() : nullptr);
        check(rc != CosRet::OK || size == asked);
        if (rc == CosRet::OK && withOut)
            check(size == 0 || std::memcmp(out.get(), reply, size) == 0);
        break;
    }
    case 1: {
        const CosRet rc = TaxReply_Take(reply, size, asked, out.get());
        check(rc != CosRet::OK || asked <= size);
        if (rc == CosRet::OK)
            check(asked == 0 || std::memcmp(out.get(), reply, asked) == 0);
        else
            check(out[0] == 0xEE);
        break;
    }
    default: {
        uint8_t byte = 0xEE;
        const CosRet rc = TaxReply_Byte(reply, size, asked, &byte);
        check(rc == CosRet::OK ? (asked < size && byte == reply[asked]) : (asked >= size && byte == 0xEE));
        break;
    }
    }
    check(out[asked] == 0xEE);
    return 0;
}
