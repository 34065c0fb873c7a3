// Helpers for the simulator's own tests: hex literals, and the module's
// configuration that the golden replies below were written for.
#pragma once
#include "fpsim/SimModule.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace simtest
{

using fpsim::Bytes;

// "56 52 51" -> {0x56, 0x52, 0x51}; spaces are ignored.
inline Bytes hex(const std::string &s)
{
    Bytes out;
    int hi = -1;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string toHex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

inline std::string repeatHex(const char *byte, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        (s += byte) += ' ';
    return s;
}

// Serial number 00 01 .. 1F, capacity 16, version word 04 00 00 0C.
inline fpsim::ModuleConfig goldenConfig()
{
    fpsim::ModuleConfig c;
    c.versionWord = {0x04, 0x00, 0x00, 0x0C};
    c.capacity = 16;
    c.firstIndex = 0;
    for (size_t i = 0; i < c.serial.size(); ++i)
        c.serial[i] = static_cast<uint8_t>(i);
    return c;
}

constexpr const char *kSerialHex = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                                   "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F";
constexpr const char *kTag = "56 52 51 4C C0 ";
constexpr const char *kSync = "EF 01 FF FF 00 ";

inline fpsim::Key16 ivCounting()
{
    fpsim::Key16 iv;
    for (size_t i = 0; i < iv.size(); ++i)
        iv[i] = static_cast<uint8_t>(i);
    return iv;
}

} // namespace simtest
