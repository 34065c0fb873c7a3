/*
 * Builds and reads the 64-byte identifier table records and the data records that carry them, and
 * converts between slots, bitmaps and index records. Table records store the slot little-endian,
 * while data records and verify replies store it big-endian. readTableRecords depends on
 * tableRange, and recordSlot on fpRecord2UUID. Every function works on buffers the caller
 * provides.
 */
#include "MOCTableRecord.h"

#include <cstring>

namespace moc
{

_UUIDRecord defaultRecord(uint16_t slot)
{
    _UUIDRecord r;
    // Zeroing first leaves the 28 identifier bytes past the 32 set ones at 0.
    std::memset(&r, 0, sizeof r);
    r.setSlotIndex(slot);
    r.length = kIdentifierLength;
    std::memset(r.identifier, kDefaultIdentifierByte, kIdentifierLength);
    return r;
}

CosRet tableRange(uint64_t first, uint64_t last, uint16_t &offset, uint16_t &length)
{
    // kMaxTableSlot is 65536 / 64 - 1 = 1023, so the offset 1023 x 64 = 65472 still fits 16 bits.
    if (first > last || last > kMaxTableSlot)
        return CosRet::ARGUMENTBAD;
    const uint64_t span = (last - first + 1) * kRecordSize;
    // Slots 2..4 give offset 128 and length 192; slots 0..1023 give 65536, one past the field, so
    // the whole table cannot be read as one range.
    if (span > kMaxField16)
        return CosRet::ARGUMENTBAD;
    offset = static_cast<uint16_t>(first * kRecordSize);
    length = static_cast<uint16_t>(span);
    return CosRet::OK;
}

CosRet readTableRecords(const uint8_t *data, uint64_t length, const std::vector<uint64_t> &sortedSlots,
                        std::vector<_UUIDRecord> &out)
{
    if (sortedSlots.empty())
        return CosRet::ARGUMENTBAD;
    const uint64_t first = sortedSlots.front();
    uint16_t offset = 0, span = 0;
    CosRet ret = tableRange(first, sortedSlots.back(), offset, span);
    if (ret != CosRet::OK)
        return ret;
    // The checked span reaches from the first slot's record to the end of the last one, so every
    // copy below stays inside data.
    if (data == nullptr || length < span)
        return CosRet::IN_DATA_INVALID;
    for (uint64_t slot : sortedSlots) {
        if (slot < first || slot > sortedSlots.back())
            return CosRet::ARGUMENTBAD; // not sorted
        _UUIDRecord r;
        // A record lies at its distance from the first slot: slot 5 in a read starting at slot 3
        // is at byte 128.
        std::memcpy(&r, data + (slot - first) * kRecordSize, sizeof r);
        // Only the fields named here are rewritten, so the identifier bytes past 32 keep what was
        // read.
        if (r.slotIndex() != slot) {
            r.flag = 0;
            r.setSlotIndex(static_cast<uint16_t>(slot));
            r.length = kIdentifierLength;
            std::memset(r.identifier, kDefaultIdentifierByte, kIdentifierLength);
        }
        out.push_back(r);
    }
    return CosRet::OK;
}

uint64_t bitmapCount(const uint8_t *bitmap, uint64_t length)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i < length; ++i)
        n += static_cast<uint64_t>(__builtin_popcount(bitmap[i]));
    return n;
}

void bitmapRecords(const uint8_t *bitmap, uint64_t length, _COSAPI_FPRecord *records)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i < length; ++i)
        for (unsigned k = 0; k < 8; ++k)
            if ((bitmap[i] >> k) & 1u)
                COSAPI_InitFPRecord_Index(&records[n++], i * 8 + k);
}

CosRet verifyResult(const uint8_t *data, uint64_t length, uint16_t &slot, uint16_t &value)
{
    if (data == nullptr || length < 4)
        return CosRet::RECEIVE_DATA_INVALID;
    slot = static_cast<uint16_t>((data[0] << 8) | data[1]);
    value = static_cast<uint16_t>((data[2] << 8) | data[3]);
    return CosRet::OK;
}

CosRet fpRecord2UUID(const _COSAPI_FPRecord *record, _UUIDRecord &out)
{
    if (record == nullptr || record->type != COSAPI_FPDATA_DATA || record->value == 0 ||
        record->length < kDataSlotBytes || record->length > kMaxDataRecord)
        return CosRet::ARGUMENTBAD;
    // A data record's value holds the address of its bytes; the length check guarantees the two
    // slot bytes and at most 60 identifier bytes.
    const uint8_t *data = reinterpret_cast<const uint8_t *>(record->value);
    std::memset(&out, 0, sizeof out);
    out.setSlotIndex(static_cast<uint16_t>((data[0] << 8) | data[1]));
    // A 2-byte data record gives an identifier of length 0.
    out.length = static_cast<uint8_t>(record->length - kDataSlotBytes);
    std::memcpy(out.identifier, data + kDataSlotBytes, out.length);
    return CosRet::OK;
}

CosRet uuid2FPRecord(uint64_t slot, const uint8_t *identifier, uint64_t length, _COSAPI_FPRecord *record)
{
    if (record == nullptr || identifier == nullptr || length == 0 || length > kIdentifierRoom ||
        slot > kMaxField16)
        return CosRet::ARGUMENTBAD;
    // The bound on length keeps slot and identifier within the 62-byte buffer.
    uint8_t data[kMaxDataRecord];
    data[0] = static_cast<uint8_t>(slot >> 8);
    data[1] = static_cast<uint8_t>(slot & 0xFF);
    std::memcpy(data + kDataSlotBytes, identifier, length);
    return static_cast<CosRet>(COSAPI_InitFPRecord_Data(record, data, kDataSlotBytes + length));
}

CosRet recordSlot(const _COSAPI_FPRecord *record, bool acceptData, uint64_t &slot)
{
    if (record == nullptr)
        return CosRet::ARGUMENTBAD;
    if (record->type == COSAPI_FPDATA_INDEX) {
        // An index record's value is taken as it is; callers check it against their own field
        // widths.
        slot = record->value;
        return CosRet::OK;
    }
    if (!acceptData || record->type != COSAPI_FPDATA_DATA)
        return CosRet::ARGUMENTBAD;
    _UUIDRecord r;
    const CosRet ret = fpRecord2UUID(record, r);
    if (ret == CosRet::OK)
        slot = r.slotIndex();
    return ret;
}

} // namespace moc
