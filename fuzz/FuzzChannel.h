// Pieces the reply fuzzers share: the keyed channel they decrypt with (SM4 key
// 0123456789abcdef fedcba9876543210, zero IV, built once) and the check that a
// parsed reply claims no more reply data than was received, run on the set
// the input's mode byte picks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "FuzzInput.h"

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

// Parses a reply of `size` bytes into `set` (given a reply buffer first when
// asked) and aborts when a success claims more reply data than was received.
template <typename Parse> void checkParsed(CmdSet &set, size_t size, bool withBuffer, Parse parse)
{
    if (withBuffer)
        set.resetInData();
    if (parse(set) == CosRet::OK && set.m_inDataLen > size)
        std::abort();
}

// The same check for a protocol's unwrapCmd, with a fresh protocol, protocol
// parameter and in-set.
template <typename Protocol, typename Param, typename Set>
void unwrapChecked(const CmdCryptParam *crypt, const uint8_t *data, size_t size, bool withBuffer)
{
    Protocol protocol;
    Param param;
    Set set;
    checkParsed(set, size, withBuffer,
                [&](CmdSet &s) { return protocol.unwrapCmd(crypt, &param, data, size, &s); });
}

// The body the reply fuzzers share: takes the mode byte off the input and
// unwraps the rest with Protocol into a fresh in-set. Bit 0 of the mode picks
// the keyed channel, bit 1 the reply buffer, the bits above it one of Sets
// (modulo their count). False for an empty input.
template <typename Protocol, typename Param, typename... Sets>
bool unwrapByMode(const uint8_t *&data, size_t &size)
{
    using Unwrap = void (*)(const CmdCryptParam *, const uint8_t *, size_t, bool);
    static constexpr Unwrap unwraps[] = {&unwrapChecked<Protocol, Param, Sets>...};
    uint8_t mode = 0;
    if (!takeMode(data, size, mode))
        return false;
    const CmdCryptParam *crypt = (mode & 1) ? &channel() : nullptr;
    const bool withBuffer = (mode & 2) != 0;
    unwraps[(mode >> 2) % sizeof...(Sets)](crypt, data, size, withBuffer);
    return true;
}

} // namespace fuzzsupport
