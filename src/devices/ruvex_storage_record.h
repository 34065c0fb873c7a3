// The feature sample the driver files in the framework's database: a fixed
// 30,765-byte record naming one template on the module (its slot index or its
// data) with the module's serial number, stored as base64 text.
#pragma once
#include <cstddef>
#include <cstdint>

#include "COSAPI_FPRecord.h"

constexpr uint32_t kRuvexStorageVersion = 1;
constexpr size_t kRuvexStorageSerialSize = 32;
constexpr size_t kRuvexStorageDataSize = 30720;
// Base64 text of a whole record: 30,765 is a multiple of 3, so no padding.
constexpr size_t kRuvexStorageTextLength = 41020;

// Byte layout, no padding anywhere: the length field sits unaligned at 41 and
// the slot index is written most significant byte first. Integers other than
// the slot index are little-endian; the accessors below do the byte order.
struct _ruvex_finger_storage {
    uint8_t version[4];                      // always 1
    uint8_t deviceVersion[4];                // the device information's version word
    uint8_t serial[kRuvexStorageSerialSize]; // the module's serial number
    uint8_t type;                            // low byte of the _COSAPI_FPDataType
    uint8_t length[4];                       // 4 for a slot index, else the data length
    uint8_t data[kRuvexStorageDataSize];     // slot index (big-endian) or template data
};

static_assert(offsetof(_ruvex_finger_storage, deviceVersion) == 4 &&
                  offsetof(_ruvex_finger_storage, serial) == 8 && offsetof(_ruvex_finger_storage, type) == 40 &&
                  offsetof(_ruvex_finger_storage, length) == 41 && offsetof(_ruvex_finger_storage, data) == 45 &&
                  sizeof(_ruvex_finger_storage) == 30765,
              "feature sample record layout");

// Fills a zeroed record for a template reference. 0x80000002 for a missing
// argument, an empty record or a data record without bytes; 0x80000035 for
// data longer than the record holds; 0x8000000E for a slot index above 32 bits.
uint32_t ruvex_storage_pack(uint32_t deviceVersion, const uint8_t serial[kRuvexStorageSerialSize],
                            const _COSAPI_FPRecord *record, _ruvex_finger_storage *out);

// The record's base64 text into text (room for kRuvexStorageTextLength + 1).
uint32_t ruvex_storage_encode(const _ruvex_finger_storage *storage, char *text, size_t room);

// Decodes a sample text into a record. Only a text that decodes to exactly one
// record whose length field fits the data area is accepted; anything else is
// 0x8000000E and leaves out zeroed.
uint32_t ruvex_storage_decode(const char *text, _ruvex_finger_storage *out);

uint32_t ruvex_storage_get_version(const _ruvex_finger_storage *storage);
uint32_t ruvex_storage_get_device_version(const _ruvex_finger_storage *storage);
uint32_t ruvex_storage_get_length(const _ruvex_finger_storage *storage);
