// Feeds arbitrary bytes to the mass-storage bridge protocol's reply routines,
// as the data phase of a read, on a plain and on a keyed channel, into
// in-sets with and without a reply buffer. Nothing may be read past the bytes
// given, and a success must deliver no more reply data than was received.
#include <cstdint>
#include <cstdlib>

#include "CmdProtocal_FelvoModule.h"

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
    CmdProtocal_FelvoModule protocol;
    ProtocalParam_FelvoModule param;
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
    if (mode & 4)
        run<CmdSet_SModuleBin>(crypt, data, size, withBuffer);
    else
        run<CmdSet_SModule>(crypt, data, size, withBuffer);
    return 0;
}
