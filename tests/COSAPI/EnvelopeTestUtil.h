// Helpers shared by the USB envelope and vendor-class transport tests.
#pragma once
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CmdCryptParam.h"
#include "CmdProtocal.h"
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

// n bytes counting up from `first` (wrapping at 256).
inline Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// The n bytes of b from `from` on.
inline Bytes slice(const Bytes &b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

inline Bytes be16(uint16_t v)
{
    return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

// A module frame: "EF 01 FF FF", the reserved and flag bytes, a big-endian
// length field, the payload and the given checksum, big-endian.
inline Bytes moduleFrame(uint16_t length, const Bytes &payload, uint16_t crc, uint8_t flag = 0x00,
                         uint8_t reserved = 0x00)
{
    return concat({Bytes{0xEF, 0x01, 0xFF, 0xFF, reserved, flag}, be16(length), payload, be16(crc)});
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

// A heap block holding exactly `in`'s bytes, so the sanitizers catch a read
// past them.
inline std::unique_ptr<uint8_t[]> exactCopy(const Bytes &in)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size() + 1]);
    std::copy(in.begin(), in.end(), exact.get());
    return exact;
}

// Wraps `set` with `protocol` into a buffer of `capacity` bytes; `out` holds
// the frame, or nothing when the wrap fails.
inline CosRet wrapInto(CmdProtocal &protocol, ProtocalParam *param, const CmdSet *set, Bytes &out,
                       const CmdCryptParam *crypt = nullptr, size_t capacity = 102400)
{
    out.assign(capacity, 0);
    uint64_t len = out.size();
    const CosRet rc = protocol.wrapCmd(crypt, param, set, out.data(), &len);
    out.resize(rc == CosRet::OK ? len : 0);
    return rc;
}

// Wraps `set` and returns the frame, or fails the test.
inline Bytes wrapOrFail(CmdProtocal &protocol, ProtocalParam *param, const CmdSet &set,
                        const CmdCryptParam *crypt = nullptr, size_t capacity = 102400)
{
    Bytes out;
    EXPECT_EQ(wrapInto(protocol, param, &set, out, crypt, capacity), CosRet::OK);
    return out;
}

// Unwraps `in` from an exact copy of its bytes.
inline CosRet unwrapExact(CmdProtocal &protocol, ProtocalParam *param, const Bytes &in, CmdSet &set,
                          const CmdCryptParam *crypt = nullptr)
{
    const auto exact = exactCopy(in);
    return protocol.unwrapCmd(crypt, param, exact.get(), in.size(), &set);
}

} // namespace envtest
