// Feeds arbitrary bytes to the module-frame reply parsers, on a plain and on
// a keyed channel, into in-sets with and without a reply buffer. The parsers
// must never read past the bytes given, and a success must deliver no more
// reply data than the frame holds.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_ModuleFrame.h"
#include "FuzzChannel.h"

namespace
{

using fuzzsupport::channel;
using fuzzsupport::checkParsed;
using fuzzsupport::takeMode;

// The parse callback gets the in-set as its own type.
template <typename Set, typename Parse>
void run(const uint8_t *data, size_t size, bool withBuffer, Parse parse)
{
    Set set;
    checkParsed(set, size, withBuffer, [&](CmdSet &) { return parse(data, size, set); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the parser, the channel and the reply buffer.
    uint8_t mode = 0;
    if (!takeMode(data, size, mode))
        return 0;
    const CmdCryptParam *crypt = (mode & 1) ? &channel() : nullptr;
    const bool withBuffer = (mode & 2) != 0;
    switch ((mode >> 2) % 3) {
    case 0:
        run<CmdSet_SModule>(data, size, withBuffer, [&](const uint8_t *d, size_t n, CmdSet_SModule &s) {
            return ModuleFrame_ParseSModule(crypt, d, n, s);
        });
        break;
    case 1:
        run<CmdSet_UartUKeyEx>(data, size, withBuffer, [&](const uint8_t *d, size_t n, CmdSet_UartUKeyEx &s) {
            return ModuleFrame_ParseUartUKeyEx(crypt, d, n, s);
        });
        break;
    default:
        run<CmdSet_SModuleBin>(data, size, withBuffer, [&](const uint8_t *d, size_t n, CmdSet_SModuleBin &s) {
            return ModuleFrame_ParseSModuleBin(d, n, s);
        });
        break;
    }
    return 0;
}
