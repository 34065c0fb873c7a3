// Feeds arbitrary bytes to the reply routines of the serial simple, JRX loader
// and mock-SPI protocols, into in-sets with and without a reply buffer.
// Nothing may be read past the bytes given, and a success must deliver no
// more reply data than was received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_Simple.h"
#include "FuzzChannel.h"

namespace
{

using fuzzsupport::checkParsed;
using fuzzsupport::takeMode;

template <typename Protocol, typename Set> void run(const uint8_t *data, size_t size, bool withBuffer)
{
    Protocol protocol;
    Set set;
    checkParsed(set, size, withBuffer,
                [&](CmdSet &s) { return protocol.unwrapCmd(nullptr, nullptr, data, size, &s); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the protocol, the set and the reply buffer.
    uint8_t mode = 0;
    if (!takeMode(data, size, mode))
        return 0;
    const bool withBuffer = (mode & 1) != 0;
    switch ((mode >> 1) % 4) {
    case 0:
        run<CmdProtocal_SerialSimple, CmdSet_BinStream>(data, size, withBuffer);
        break;
    case 1:
        run<CmdProtocal_SerialJRX, CmdSet_JRXTextCmd>(data, size, withBuffer);
        break;
    case 2:
        run<CmdProtocal_SerialJRX, CmdSet_JRXBinCmd>(data, size, withBuffer);
        break;
    default:
        run<CmdProtocal_USBMockSPI, CmdSet_Simplest>(data, size, withBuffer);
        break;
    }
    return 0;
}
