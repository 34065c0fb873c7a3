// Feeds arbitrary bytes to the USB envelope's reply routines, for every set
// the protocol accepts, on a plain and on a keyed channel, into in-sets with
// and without a reply buffer. Nothing may be read past the bytes given, and a
// success must deliver no more reply data than was received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_WBFKey.h"
#include "FuzzChannel.h"

namespace
{

using fuzzsupport::channel;
using fuzzsupport::takeMode;
using fuzzsupport::unwrapChecked;

template <typename Set>
void run(const CmdCryptParam *crypt, const uint8_t *data, size_t size, bool withBuffer)
{
    unwrapChecked<CmdProtocal_WBFKey, ProtocalParam_WBFKey, Set>(crypt, data, size, withBuffer);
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
    switch ((mode >> 2) % 7) {
    case 0:
        run<CmdSet_UKeyEx>(crypt, data, size, withBuffer);
        break;
    case 1:
        run<CmdSet_UKeyEx2>(crypt, data, size, withBuffer);
        break;
    case 2:
        run<CmdSet_BinStream>(crypt, data, size, withBuffer);
        break;
    case 3:
        run<CmdSet_SModuleBin>(crypt, data, size, withBuffer);
        break;
    case 4:
        run<CmdSet_SModule>(crypt, data, size, withBuffer);
        break;
    case 5:
        run<CmdSet_UartUKeyEx>(crypt, data, size, withBuffer);
        break;
    default:
        run<CmdSet_PureBinStream>(crypt, data, size, withBuffer);
        break;
    }
    return 0;
}
