// Feeds arbitrary bytes to the lock-module protocol's reply routines for the
// three sets it accepts, into in-sets with and without a reply buffer. Nothing
// may be read past the bytes given, and a split package's payload must fit in
// the bytes received.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CmdProtocal_SerialLockFPModule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> in(data + 1, data + size);
    in.shrink_to_fit();
    CmdProtocal_SerialLockFPModule protocol;
    uint64_t syncLen = 0;
    protocol.getSyncByteLen(&syncLen);
    protocol.checkSyncBytes(in.data(), in.size());
    switch (mode % 3) {
    case 0: {
        CmdSet_LockModule set;
        if (protocol.unwrapCmd(nullptr, nullptr, in.data(), in.size(), &set) == CosRet::OK &&
            set.m_payload.size() + 11 > in.size())
            std::abort();
        break;
    }
    case 1: {
        CmdSet_LockModuleBin set;
        if ((mode & 4) != 0)
            set.resetInData();
        if (protocol.unwrapCmd(nullptr, nullptr, in.data(), in.size(), &set) == CosRet::OK &&
            set.m_inDataLen + 2 != in.size())
            std::abort();
        break;
    }
    default: {
        CmdSet_BinStream set;
        if ((mode & 4) != 0)
            set.resetInData();
        if (protocol.unwrapCmd(nullptr, nullptr, in.data(), in.size(), &set) == CosRet::OK &&
            set.m_inDataLen != in.size())
            std::abort();
        break;
    }
    }
    return 0;
}
