// Byte layouts of the match-on-chip fingerprint modules and their pure
// readers: the 64-byte identifier record of the device-side table, the data
// records built from it, slot bitmaps, verify results and table ranges. No
// I/O: the fingerprint objects hand these the reply data they received.
#pragma once
#include <cstdint>
#include <vector>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"

// One record of the device-side identifier table, the table's unit both on
// the module and on the wire (the record of slot s lies at byte 64 x s).
struct _UUIDRecord {
    uint8_t flag;           // the host writes 0
    uint8_t slot[2];        // slot index, little-endian
    uint8_t length;         // identifier length: 32 in every record the host makes
    uint8_t identifier[60]; // bytes past the length are 0 in records built from scratch

    uint16_t slotIndex() const { return static_cast<uint16_t>(slot[0] | (slot[1] << 8)); }
    void setSlotIndex(uint16_t index)
    {
        slot[0] = static_cast<uint8_t>(index & 0xFF);
        slot[1] = static_cast<uint8_t>(index >> 8);
    }
};
static_assert(sizeof(_UUIDRecord) == 64, "a table record is 64 bytes on the wire");

namespace moc
{

constexpr uint64_t kRecordSize = sizeof(_UUIDRecord);
constexpr uint8_t kIdentifierRoom = 60;
constexpr uint8_t kIdentifierLength = 32;
constexpr uint8_t kDefaultIdentifierByte = 0x33;
// A data record: slot index (2 bytes, big-endian) then the identifier.
constexpr uint64_t kDataSlotBytes = 2;
constexpr uint64_t kMaxDataRecord = kDataSlotBytes + kIdentifierRoom;
// Largest value of a 16-bit command field, and of a one-byte slot field.
constexpr uint64_t kMaxField16 = 0xFFFF;
constexpr uint64_t kMaxSlotByte = 0xFF;
// Highest slot whose table offset fits the 16-bit offset field.
constexpr uint64_t kMaxTableSlot = (kMaxField16 + 1) / kRecordSize - 1;

// {flag 0, slot, length 32, 32 bytes of 0x33, 28 zero bytes}.
_UUIDRecord defaultRecord(uint16_t slot);

// Byte range of the table records of slots first .. last. ARGUMENTBAD when
// first > last or when the offset or the length does not fit 16 bits.
CosRet tableRange(uint64_t first, uint64_t last, uint16_t &offset, uint16_t &length);

// Reads the table records of `sortedSlots` (ascending, not empty) out of the
// reply to a read of the range from their first to their last slot. A slot
// listed twice yields two records. A record that does not carry its own slot
// index is repaired in the copy: flag 0, the slot, length 32 and the first 32
// identifier bytes 0x33 (the rest stays as read). IN_DATA_INVALID when the
// data are shorter than the range; ARGUMENTBAD for an empty slot list or a
// range that tableRange refuses. `out` gets the records appended.
CosRet readTableRecords(const uint8_t *data, uint64_t length, const std::vector<uint64_t> &sortedSlots,
                        std::vector<_UUIDRecord> &out);

// Number of set bits of a slot bitmap (byte i, bit k: slot 8 x i + k).
uint64_t bitmapCount(const uint8_t *bitmap, uint64_t length);
// Writes the used slots, ascending, as index records into the first
// bitmapCount() records.
void bitmapRecords(const uint8_t *bitmap, uint64_t length, _COSAPI_FPRecord *records);

// Matched slot and match value of a verify poll's reply (two big-endian
// u16); RECEIVE_DATA_INVALID below 4 bytes.
CosRet verifyResult(const uint8_t *data, uint64_t length, uint16_t &slot, uint16_t &value);

// Table record of a data record: its first two bytes are the slot
// (big-endian), the rest the identifier. ARGUMENTBAD for a null record, a
// type other than data, or data shorter than 2 or longer than 62 bytes.
CosRet fpRecord2UUID(const _COSAPI_FPRecord *record, _UUIDRecord &out);

// Data record [slot high, slot low, identifier]. ARGUMENTBAD for a null
// record or identifier, a length of 0 or above 60, or a slot above 16 bits.
CosRet uuid2FPRecord(uint64_t slot, const uint8_t *identifier, uint64_t length, _COSAPI_FPRecord *record);

// Slot named by an index record, or (when acceptData) by a data record's
// first two bytes. ARGUMENTBAD for anything else.
CosRet recordSlot(const _COSAPI_FPRecord *record, bool acceptData, uint64_t &slot);

} // namespace moc
