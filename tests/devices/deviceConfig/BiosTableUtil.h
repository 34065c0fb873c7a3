// The firmware's fingerprint user table as the tests generate it: a 32-byte
// header, then ten 512-byte user records (name, date, in-use flag, bio id).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bios_test
{

struct Record {
    std::string name;
    uint8_t bioId;
    bool inUse;
};

inline std::vector<unsigned char> table(const std::vector<Record> &records)
{
    std::vector<unsigned char> bytes(32 + 512 * 10, 0);
    for (size_t k = 0; k < records.size() && k < 10; ++k) {
        unsigned char *r = bytes.data() + 32 + 512 * k;
        std::memcpy(r, records[k].name.data(), std::min<size_t>(records[k].name.size(), 32));
        r[196] = 0xE8; // 2024, little-endian
        r[197] = 0x07;
        r[233] = records[k].inUse ? 0x20 : 0x00;
        r[236] = records[k].bioId;
    }
    return bytes;
}

} // namespace bios_test
