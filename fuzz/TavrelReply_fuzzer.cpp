// Feeds arbitrary bytes to the radio-terminal key's "EFAS" reply routines
// through unwrapCmd, for the APDU and the raw-stream set, into in-sets with
// and without a reply buffer. No routine may read past the bytes given, and a
// success must deliver no more reply data than the reply holds.
#include <cstdint>

#include "CmdProtocal_7315Tavrel.h"
#include "FuzzChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::unwrapByMode<CmdProtocal_7315Tavrel, ProtocalParam_7315Tavrel, CmdSet_UKeyEx,
                              CmdSet_BinStream>(data, size);
    return 0;
}
