// Readers of the HID keys' device-information replies: pure functions over
// the reply data (status word already taken off), each writing only its own
// group of the record and never reading past the n bytes given.
#pragma once
#include <cstdint>

#include "COSAPI_Types.h"
#include "COSCommon.h"

namespace hidkey
{

// HID key, 80 30: at least 17 bytes (else RECEIVE_DATA_INVALID); the serial
// field zeroed and reply bytes 9..16 copied into its first eight bytes.
CosRet readKeySerial(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info);
// Legacy key, 80 30: at least 17 bytes (else UNKOWN); reply bytes 9..16 as
// 16 upper-case hex characters and a zero in the serial field.
CosRet readLegacySerial(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info);
// Module key, 80 3A: at least 4 bytes, the first four as the version word in
// host byte order.
CosRet readModuleVersion(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info);
// Module key, 80 39: at most 32 bytes; the first eight of them (fewer when
// fewer came) into the serial field, the rest of the field untouched.
CosRet readModuleSerial(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info);
// Module key, FE 77: at most 127 bytes, copied into the version text with a
// terminating zero.
CosRet readModuleText(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info);

} // namespace hidkey
