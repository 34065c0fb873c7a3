// Pure readers of the replies the match-on-chip objects over HID, mass
// storage and serial, the modules' partner extension and the radio-terminal
// key's self tests receive. Each takes the reply data as received and never
// reads past them.
#pragma once
#include <cstdint>
#include <vector>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"

namespace modreply
{

constexpr uint64_t kBitmapLength = 32; // slots 0 to 255
constexpr uint64_t kMaxChunk = 3400;
constexpr uint64_t kUsageReplyMin = 8;

// The used slots of the first 32 bytes of a slot bitmap (bytes past 32 are
// ignored) as moc::listRecords hands them back; RECEIVE_DATA_INVALID, with
// nothing written, below 32 bytes.
CosRet slotList32(const uint8_t *bitmap, uint64_t length, _COSAPI_FPRecord *records, uint64_t *count);

// Number of chunks of a ready upload: the first data byte; IN_DATA_INVALID
// for empty data.
CosRet chunkCount(const uint8_t *data, uint64_t length, unsigned &count);

// Appends one chunk; IN_DATA_INVALID (image unchanged) above 3400 bytes.
CosRet appendChunk(std::vector<uint8_t> &image, const uint8_t *data, uint64_t length);

// The name of a name reply: the bytes up to the first zero (or the end), then
// one zero byte.
std::vector<uint8_t> fingerName(const uint8_t *data, uint64_t length);

// The key-usage counter: bytes 7, 1, 2, 3, most significant first;
// RECEIVE_DATA_INVALID below 8 bytes, *usage unchanged.
CosRet quantumKeyUsage(const uint8_t *data, uint64_t length, uint32_t *usage);

} // namespace modreply
