// Readers of the replies to the USB module boot loader's two information
// commands. Each takes the reply data (status word already removed) and
// reads nothing past the span it is given.
#pragma once
#include <cstdint>

#include "COSCommon.h"

// The loader's serial number is the first 9 bytes of its reply.
constexpr uint64_t kWBFFPLoader2SerialLength = 9;
// Its version word is the first 4 bytes, low byte first.
constexpr uint64_t kWBFFPLoader2VersionLength = 4;

// Fills the 32-byte serial-number field: the first 9 reply bytes, the other
// 23 bytes zero. RECEIVE_DATA_INVALID for fewer than 9 bytes (or no data),
// and the field is then left as it was.
CosRet WBFFPLoader2_ReadSerial(const uint8_t *data, uint64_t length, uint8_t (&serial)[32]);

// The version word of a reply of at least 4 bytes; RECEIVE_DATA_INVALID
// otherwise, with *version left as it was.
CosRet WBFFPLoader2_ReadVersion(const uint8_t *data, uint64_t length, uint32_t *version);
