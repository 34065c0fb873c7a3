// Feeds arbitrary bytes to the mass-storage bridge protocol's reply routines,
// as the data phase of a read, on a plain and on a keyed channel, into
// in-sets with and without a reply buffer. Nothing may be read past the bytes
// given, and a success must deliver no more reply data than was received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_FelvoModule.h"
#include "FuzzChannel.h"

namespace
{

using fuzzsupport::channel;
using fuzzsupport::takeMode;
using fuzzsupport::unwrapChecked;

template <typename Set>
void run(const CmdCryptParam *crypt, const uint8_t *data, size_t size, bool withBuffer)
{
    unwrapChecked<CmdProtocal_FelvoModule, ProtocalParam_FelvoModule, Set>(crypt, data, size, withBuffer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the set, the channel and the reply buffer.
    uint8_t mode = 0;
    if (!takeMode(data, size, mode))
        return 0;
    const CmdCryptParam *crypt = (mode & 1) ? &channel() : nullptr;
    const bool withBuffer = (mode & 2) != 0;
    if (mode & 4)
        run<CmdSet_SModuleBin>(crypt, data, size, withBuffer);
    else
        run<CmdSet_SModule>(crypt, data, size, withBuffer);
    return 0;
}
