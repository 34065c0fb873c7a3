/*
 * Table-driven reflected CRC-16 with one table lookup per byte; a null pointer yields 0 whatever
 * the length.
 */
#include "CmdProtocal_Crc16.h"

uint16_t crc16_calc(const uint8_t *data, uint64_t len)
{
    uint16_t r = 0;
    if (data == nullptr)
        return r;
    for (uint64_t i = 0; i < len; ++i)
        r = static_cast<uint16_t>((r >> 8) ^ crc16_ccitt_table[(r ^ data[i]) & 0xFF]);
    return r;
}
