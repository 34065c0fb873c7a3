/*
 * Checks the library's reflected CRC-16 and its 256-entry table three ways: against the standard
 * check value of "123456789", against fixed single-byte results, and against a bit-by-bit
 * reference computed here. The table is checked entry by entry and the whole routine over a
 * 1000-byte input. A wrong entry and a wrong way of combining entries therefore fail in separate
 * tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CmdProtocal_Crc16.h"

namespace
{

// Bit-by-bit reference of the reflected CRC-16 (polynomial 0x8408, init 0,
// no final XOR), independent of the table.
uint16_t bitwiseCrc(const uint8_t *data, size_t len)
{
    uint16_t r = 0;
    for (size_t i = 0; i < len; ++i) {
        // The byte enters at the low end. Each of the eight right shifts folds in 0x8408 when the
        // bit shifted out was 1.
        r ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
    }
    return r;
}

TEST(Crc16Kermit, CheckValueOfTheCatalogue)
{
    const char *check = "123456789";
    EXPECT_EQ(crc16_calc(reinterpret_cast<const uint8_t *>(check), std::strlen(check)), 0x2189);
}

TEST(Crc16Kermit, EmptyRangeIsZero)
{
    const uint8_t byte = 0xA1;
    // A zero length returns the initial value 0 whatever the pointer is, null included.
    EXPECT_EQ(crc16_calc(&byte, 0), 0);
    EXPECT_EQ(crc16_calc(nullptr, 0), 0);
}

TEST(Crc16Kermit, SingleBytesOfTheModuleCommands)
{
    const struct {
        uint8_t byte;
        uint16_t crc;
    } cases[] = {{0x00, 0x0000}, {0x01, 0x1189}, {0xA1, 0xB483}, {0xB1, 0xA402},
                 {0xE0, 0xE70E}, {0xF1, 0xE606}, {0xFC, 0x3DE3}, {0xFF, 0x0F78}};
    for (const auto &c : cases)
        EXPECT_EQ(crc16_calc(&c.byte, 1), c.crc) << std::hex << int(c.byte);
}

TEST(Crc16Kermit, TableMatchesBitwiseReference)
{
    EXPECT_EQ(crc16_ccitt_table[1], 0x1189);
    EXPECT_EQ(crc16_ccitt_table[255], 0x0F78);
    for (unsigned i = 0; i < 256; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        // Entry i is the CRC of the single byte i starting from 0, which is what the reference
        // gives for a one-byte input.
        EXPECT_EQ(crc16_ccitt_table[i], bitwiseCrc(&b, 1)) << i;
    }
}

TEST(Crc16Kermit, LongInputMatchesBitwiseReference)
{
    uint8_t data[1000];
    for (size_t i = 0; i < sizeof(data); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(crc16_calc(data, sizeof(data)), bitwiseCrc(data, sizeof(data)));
}

} // namespace
