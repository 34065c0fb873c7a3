// Feeds arbitrary bytes to the disk protocols' reply routine as the bytes a
// READ BUFFER brought back: plain and under the channel key, in block and in
// raw mode, into every set each protocol takes, with and without a reply
// buffer. Nothing may be read past the bytes given, and a success must
// deliver no more reply data than was received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_Disk.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "FuzzChannel.h"

namespace
{

// AES-256 channel of the disks (key 00 01 .. 1F), built once.
const CmdCryptParam &diskChannel()
{
    static CmdCryptParam *param = [] {
        auto *p = new CmdCryptParam;
        uint8_t key[32];
        for (uint8_t i = 0; i < sizeof key; ++i)
            key[i] = i;
        p->setSymmKey(2, 1, key, sizeof key, nullptr, 0);
        return p;
    }();
    return *param;
}

template <typename Protocol, typename Param, typename Set>
void unwrap(const CmdCryptParam *crypt, bool raw, const uint8_t *data, size_t size, bool withBuffer)
{
    Protocol protocol;
    Param param;
    param.m_rawBlock = raw ? 1 : 0;
    Set set;
    const auto exact = fuzzsupport::exactCopy(data, size);
    fuzzsupport::checkParsed(set, size, withBuffer, [&](CmdSet &s) {
        return protocol.unwrapCmd(crypt, &param, exact.get(), size, &s);
    });
}

using Unwrap = void (*)(const CmdCryptParam *, bool, const uint8_t *, size_t, bool);
constexpr Unwrap kUnwraps[] = {
    &unwrap<CmdProtocal_SafeDisk, ProtocalParam_SafeDisk, CmdSet_Merisk>,
    &unwrap<CmdProtocal_SafeDisk, ProtocalParam_SafeDisk, CmdSet_UKey>,
    &unwrap<CmdProtocal_SafeDisk, ProtocalParam_SafeDisk, CmdSet_UKeyEx>,
    &unwrap<CmdProtocal_SafeDisk, ProtocalParam_SafeDisk, CmdSet_BinStream>,
    &unwrap<CmdProtocal_SafeDisk, ProtocalParam_SafeDisk, CmdSet_UKeyBin>,
    &unwrap<CmdProtocal_Mevu, ProtocalParam_Mevu, CmdSet_Merisk>,
    &unwrap<CmdProtocal_Mevu, ProtocalParam_Mevu, CmdSet_UKey>,
    &unwrap<CmdProtocal_Mevu, ProtocalParam_Mevu, CmdSet_UKeyEx>,
    &unwrap<CmdProtocal_Mevu, ProtocalParam_Mevu, CmdSet_BinStream>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode byte: bit 0 the channel key, bit 1 the reply buffer, bit 2 raw
    // mode, the bits above the protocol and set.
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    const CmdCryptParam *crypt = (mode & 1) ? &diskChannel() : nullptr;
    kUnwraps[(mode >> 3) % (sizeof kUnwraps / sizeof kUnwraps[0])](crypt, (mode & 4) != 0, data, size,
                                                                   (mode & 2) != 0);
    return 0;
}
