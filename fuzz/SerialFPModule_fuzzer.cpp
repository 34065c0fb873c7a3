// Feeds arbitrary bytes to the serial module protocol's reply routines, for
// every set it accepts, on a plain and on a keyed channel, into in-sets with
// and without a reply buffer, and to its sync checks. Nothing may be read past
// the bytes given, and a success must deliver no more reply data than was
// received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_SerialFPModule.h"

namespace
{

const CmdCryptParam &channel()
{
    static CmdCryptParam *param = [] {
        auto *p = new CmdCryptParam;
        const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
        const uint8_t iv[16] = {0};
        p->setSymmKey(3, 2, key, sizeof(key), iv, sizeof(iv));
        return p;
    }();
    return *param;
}

template <typename Set>
void run(const CmdCryptParam *crypt, const uint8_t *data, size_t size, bool withBuffer)
{
    CmdProtocal_SerialFPModule protocol;
    ProtocalParam_SerialFPModule param;
    Set set;
    if (withBuffer)
        set.resetInData();
    if (protocol.unwrapCmd(crypt, &param, data, size, &set) == CosRet::OK && set.m_inDataLen > size)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the set, the channel and the reply buffer.
    const uint8_t mode = data[0];
    ++data;
    --size;
    const CmdCryptParam *crypt = (mode & 1) ? &channel() : nullptr;
    const bool withBuffer = (mode & 2) != 0;
    switch ((mode >> 2) % 5) {
    case 0:
        run<CmdSet_SModule>(crypt, data, size, withBuffer);
        break;
    case 1:
        run<CmdSet_BinStream>(crypt, data, size, withBuffer);
        break;
    case 2:
        run<CmdSet_SModuleBin>(crypt, data, size, withBuffer);
        break;
    case 3:
        run<CmdSet_UKeyEx>(crypt, data, size, withBuffer);
        break;
    default:
        run<CmdSet_UKeyBin>(crypt, data, size, withBuffer);
        break;
    }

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
