// Feeds arbitrary bytes to the reply routines of the serial simple, JRX loader
// and mock-SPI protocols, into in-sets with and without a reply buffer.
// Nothing may be read past the bytes given, and a success must deliver no
// more reply data than was received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_Simple.h"

namespace
{

template <typename Protocol, typename Set> void run(const uint8_t *data, size_t size, bool withBuffer)
{
    Protocol protocol;
    Set set;
    if (withBuffer)
        set.resetInData();
    if (protocol.unwrapCmd(nullptr, nullptr, data, size, &set) == CosRet::OK && set.m_inDataLen > size)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the protocol, the set and the reply buffer.
    const uint8_t mode = data[0];
    ++data;
    --size;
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
