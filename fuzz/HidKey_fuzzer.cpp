// Feeds arbitrary bytes to the HID key protocol's reply routines through
// unwrapCmd, for every accepted set, on a plain and on a keyed channel, into
// in-sets with and without a reply buffer. No routine may read past the bytes
// given, and a success must deliver no more reply data than the reply holds.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "CmdProtocal_HIDKey.h"
#include "FuzzChannel.h"

namespace
{

using fuzzsupport::channel;
using fuzzsupport::checkParsed;
using fuzzsupport::exactCopy;
using fuzzsupport::takeMode;

std::unique_ptr<CmdSet> makeSet(unsigned which)
{
    switch (which % 8) {
    case 0:
        return std::make_unique<CmdSet_UKey>();
    case 1:
        return std::make_unique<CmdSet_UKeyEx>();
    case 2:
        return std::make_unique<CmdSet_UKeyEx_LittleEndian>();
    case 3:
        return std::make_unique<CmdSet_SModule>();
    case 4:
        return std::make_unique<CmdSet_Reader>();
    case 5:
        return std::make_unique<CmdSet_BinStream>();
    case 6:
        return std::make_unique<CmdSet_SModuleBin>();
    default:
        return std::make_unique<CmdSet_UKeyBin>();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the set, the channel and the reply buffer.
    uint8_t mode = 0;
    if (!takeMode(data, size, mode))
        return 0;
    const auto reply = exactCopy(data, size);
    const CmdCryptParam *crypt = (mode & 1) ? &channel() : nullptr;
    auto set = makeSet(mode >> 2);
    CmdProtocal_HIDKey protocol;
    checkParsed(*set, size, (mode & 2) != 0,
                [&](CmdSet &s) { return protocol.unwrapCmd(crypt, nullptr, reply.get(), size, &s); });
    return 0;
}
