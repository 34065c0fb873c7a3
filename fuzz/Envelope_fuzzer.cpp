// Feeds arbitrary bytes to the USB envelope's reply routines, for every set
// the protocol accepts, on a plain and on a keyed channel, into in-sets with
// and without a reply buffer. Nothing may be read past the bytes given, and a
// success must deliver no more reply data than was received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_WBFKey.h"
#include "FuzzChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the channel, the reply buffer and the set.
    fuzzsupport::unwrapByMode<CmdProtocal_WBFKey, ProtocalParam_WBFKey, CmdSet_UKeyEx, CmdSet_UKeyEx2,
                              CmdSet_BinStream, CmdSet_SModuleBin, CmdSet_SModule, CmdSet_UartUKeyEx,
                              CmdSet_PureBinStream>(data, size);
    return 0;
}
