// Byte helpers for driving the key-store simulator's engine at the APDU
// level: CLA 80 commands with an extended Lc, and the parts of an answer.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "fpsim/keystore/KeyStoreCrypto.h"

namespace keystore_apdu
{

using fpsim::keystore::Bytes;

inline Bytes apdu(uint8_t ins, const Bytes &data, uint8_t p1 = 0, uint8_t p2 = 0)
{
    Bytes m = {
        0x80, ins, p1, p2, 0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// The status word closing an answer.
inline uint16_t sw(const Bytes &reply)
{
    return static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
}

// An answer without its status word.
inline Bytes body(const Bytes &reply)
{
    return Bytes(reply.begin(), reply.end() - 2);
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be32(uint32_t v)
{
    Bytes b;
    fpsim::keystore::KeyStoreCrypto::put32(b, v);
    return b;
}

inline Bytes hex(const char *s)
{
    Bytes out;
    for (; s[0] != 0 && s[1] != 0; s += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return out;
}

inline Bytes text(const char *s)
{
    return Bytes(s, s + std::strlen(s));
}

} // namespace keystore_apdu
