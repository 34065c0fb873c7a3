// Feeds arbitrary bytes to the serial module protocol's reply routines, for
// every set it accepts, on a plain and on a keyed channel, into in-sets with
// and without a reply buffer, and to its sync checks. Nothing may be read past
// the bytes given, and a success must deliver no more reply data than was
// received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_SerialFPModule.h"
#include "FuzzChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzzsupport::unwrapByMode<CmdProtocal_SerialFPModule, ProtocalParam_SerialFPModule, CmdSet_SModule,
                                   CmdSet_BinStream, CmdSet_SModuleBin, CmdSet_UKeyEx, CmdSet_UKeyBin>(data,
                                                                                                       size))
        return 0;

    CmdProtocal_SerialFPModule protocol;
    const bool synced = protocol.checkSyncBytes(data, size) == CosRet::OK;
    uint64_t matched = 0;
    for (size_t i = 0; i < size && i < 8; ++i)
        if (protocol.checkSyncByte(data[i], i) == CosRet::OK && matched == i)
            ++matched;
    if (synced != (matched >= 4))
        std::abort();
    return 0;
}
