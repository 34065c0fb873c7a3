/*
 * Copies fixed-size fields out of a loader reply, after checking that the reply is long enough for
 * them.
 */
#include "DevAPI_WBFFPLoader2_Replies.h"

#include <cstring>

CosRet WBFFPLoader2_ReadSerial(const uint8_t *data, uint64_t length, uint8_t (&serial)[32])
{
    if (data == nullptr || length < kWBFFPLoader2SerialLength)
        return CosRet::RECEIVE_DATA_INVALID;
    std::memset(serial, 0, sizeof serial);
    std::memcpy(serial, data, kWBFFPLoader2SerialLength);
    return CosRet::OK;
}

CosRet WBFFPLoader2_ReadVersion(const uint8_t *data, uint64_t length, uint32_t *version)
{
    // Bytes 01 02 03 04 give 0x04030201. Any bytes past the fourth are ignored.
    if (data == nullptr || version == nullptr || length < kWBFFPLoader2VersionLength)
        return CosRet::RECEIVE_DATA_INVALID;
    *version = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
               static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return CosRet::OK;
}
