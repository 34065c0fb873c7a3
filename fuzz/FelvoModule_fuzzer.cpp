// Feeds arbitrary bytes to the mass-storage bridge protocol's reply routines,
// as the data phase of a read, on a plain and on a keyed channel, into
// in-sets with and without a reply buffer. Nothing may be read past the bytes
// given, and a success must deliver no more reply data than was received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_FelvoModule.h"
#include "FuzzChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the channel, the reply buffer and the set.
    fuzzsupport::unwrapByMode<CmdProtocal_FelvoModule, ProtocalParam_FelvoModule, CmdSet_SModule,
                              CmdSet_SModuleBin>(data, size);
    return 0;
}
