// Helpers shared by the USB envelope and vendor-class transport tests.
#pragma once
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CmdCryptParam.h"
#include "CmdSet.h"

namespace envtest
{

using Bytes = std::vector<uint8_t>;

// "56 52 51 4C" -> bytes; spaces are ignored.
inline Bytes hex(const std::string &text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// "VRQL" followed by the type byte.
inline Bytes tag(uint8_t type)
{
    return Bytes{'V', 'R', 'Q', 'L', type};
}

// An envelope with a chosen type byte and length field around `body`.
inline Bytes envelopeWith(uint8_t type, uint16_t length, const Bytes &body)
{
    return concat(
        {tag(type), Bytes{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)}, body});
}

inline Bytes envelope(const Bytes &body)
{
    return envelopeWith(0xC0, static_cast<uint16_t>(body.size()), body);
}

// The reply bytes an in-set holds after an unwrap.
inline Bytes inData(const CmdSet &set)
{
    return set.m_inData == nullptr ? Bytes() : Bytes(set.m_inData, set.m_inData + set.m_inDataLen);
}

// Cipher parameters of a keyed module channel (SM4, key and IV as given).
struct Channel {
    CmdCryptParam param;
    Channel(const Bytes &key, const Bytes &iv)
    {
        EXPECT_EQ(param.setSymmKey(3, 2, key.data(), key.size(), iv.data(), iv.size()), CosRet::OK);
    }
};

} // namespace envtest
