// The disk boot loader's serial-number record (32 bytes at flash address
// 0x79000): byte 0 is the length n of the serial number, bytes 1..n its
// characters.
#pragma once
#include <cstdint>

#include "COSCommon.h"

// The record into the 32-byte serial-number field of _COSAPI_DevInfo. The
// field is zeroed first; a length byte above 31 is BUFFER_TOO_SMALL, a record
// shorter than its length byte says RECEIVE_DATA_INVALID (the field then
// stays zero); otherwise the characters are copied and ended with a zero
// byte. ARGUMENTBAD for a null record with a length.
CosRet FPDiskLoader_SerialRecord(const uint8_t *record, uint64_t length, uint8_t (&field)[32]);
