// The keyed channel the reply fuzzers decrypt with: SM4 key 0123456789abcdef
// fedcba9876543210, zero IV, built once.
#pragma once
#include <cstdint>

#include "CmdCryptParam.h"

namespace fuzzsupport
{

inline const CmdCryptParam &channel()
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

} // namespace fuzzsupport
