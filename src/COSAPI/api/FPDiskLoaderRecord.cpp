/*
 * Parses the loader's serial-number record into a zero-terminated string, checking its length byte
 * against both the field and the record.
 */
#include "FPDiskLoaderRecord.h"

#include <cstring>

CosRet FPDiskLoader_SerialRecord(const uint8_t *record, uint64_t length, uint8_t (&field)[32])
{
    if (record == nullptr && length != 0)
        return CosRet::ARGUMENTBAD;
    std::memset(field, 0, sizeof field);
    if (length == 0)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t n = record[0];
    if (n >= sizeof field)
        return CosRet::BUFFER_TOO_SMALL;
    if (length < 1 + n)
        return CosRet::RECEIVE_DATA_INVALID;
    if (n != 0)
        std::memcpy(field, record + 1, n);
    // n is at most 31 here, so the terminator fits: a length byte of 5 needs a 6-byte record and
    // fills bytes 0 to 4, with a zero at byte 5.
    field[n] = 0;
    return CosRet::OK;
}
