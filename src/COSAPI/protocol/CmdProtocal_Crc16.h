// CRC-16/KERMIT, the checksum of the module frame and of every other frame
// of the command layer that carries one: polynomial 0x1021 processed
// bit-reversed (0x8408), initial value 0, reflected input and output, no final
// XOR. On the wire the value goes high byte first ("123456789" -> 21 89),
// unlike the low-byte-first habit of that checksum elsewhere.
#pragma once
#include <array>
#include <cstdint>

namespace crc16_detail
{
constexpr std::array<uint16_t, 256> makeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
        table[i] = r;
    }
    return table;
}
} // namespace crc16_detail

// Entry i is the reflected CRC of the single byte i.
inline constexpr std::array<uint16_t, 256> crc16_ccitt_table = crc16_detail::makeTable();
static_assert(crc16_ccitt_table[1] == 0x1189 && crc16_ccitt_table[255] == 0x0F78);

// CRC of `len` bytes at `data`; 0 for an empty range (data may then be null).
uint16_t crc16_calc(const uint8_t *data, uint64_t len);
