// Hex helpers shared by the crypto wrapper tests.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cryptotest
{

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time; a trailing odd digit is ignored.
inline Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        // Each byte prints as two lower-case digits; b holds them plus the NUL.
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

inline std::string toHex(const Bytes &v)
{
    return toHex(v.data(), v.size());
}

inline Bytes fromText(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Deterministic filler, different for every length.
inline Bytes pattern(size_t n, unsigned seed = 1)
{
    Bytes v(n);
    // The i >> 8 term shifts the sequence every 256 bytes, so the filler does not repeat with a
    // period of 256.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 31 + seed * 7 + (i >> 8));
    return v;
}

} // namespace cryptotest
