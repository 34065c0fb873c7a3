/*
 * Helpers that turn fingerprint-disk replies into records, results and name strings, and build the
 * slot-name and verify-flag request bytes; none of them sends anything. The record and result
 * lists share one count protocol. The name helpers share one 4-byte request head that addresses a
 * slot's fixed-size entry.
 */
#include "FPDiskReplies.h"

#include <cstring>

namespace fpdisk
{

namespace
{

// Checks the count protocol; `fill` true when the records are to be written.
CosRet countProtocol(uint64_t n, bool haveOutput, uint64_t *count, bool &fill)
{
    fill = false;
    // A null count is ARGUMENTBAD, and with no output array the needed number is reported as
    // success. For example, n 4 with *count 2 sets *count to 4 and gives BUFFER_TOO_SMALL.
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    if (!haveOutput) {
        *count = n;
        return CosRet::OK;
    }
    if (*count < n) {
        *count = n;
        return CosRet::BUFFER_TOO_SMALL;
    }
    fill = true;
    return CosRet::OK;
}

} // namespace

CosRet slotByte(const _COSAPI_FPRecord *record, uint8_t &slot)
{
    // Only index records whose slot fits one byte are accepted; on rejection slot keeps its old
    // value.
    if (record == nullptr || record->type != COSAPI_FPDATA_INDEX || record->value > kMaxSlotByte)
        return CosRet::ARGUMENTBAD;
    slot = static_cast<uint8_t>(record->value);
    return CosRet::OK;
}

CosRet slotRecords(const uint8_t *data, uint64_t n, _COSAPI_FPRecord *records, uint64_t *count)
{
    bool fill = false;
    const CosRet ret = countProtocol(n, records != nullptr, count, fill);
    if (ret != CosRet::OK || !fill)
        return ret;
    // Each of the n reply bytes becomes one index record naming that slot. *count becomes n even
    // when the caller passed a larger capacity.
    for (uint64_t i = 0; i < n; ++i)
        COSAPI_InitFPRecord_Index(&records[i], data[i]);
    *count = n;
    return CosRet::OK;
}

CosRet slotResults(const uint8_t *data, uint64_t n, _COSAPI_VerifyFPResult *results, uint64_t *count)
{
    bool fill = false;
    const CosRet ret = countProtocol(n, results != nullptr, count, fill);
    if (ret != CosRet::OK || !fill)
        return ret;
    // Only each result's record is set; its value field is left as the caller had it.
    for (uint64_t i = 0; i < n; ++i)
        COSAPI_InitFPRecord_Index(&results[i].record, data[i]);
    *count = n;
    return CosRet::OK;
}

CosRet nameRequestHead(uint64_t slot, uint8_t (&head)[kNameRequestHead])
{
    if (slot >= kNameSlots)
        return CosRet::ARGUMENTBAD;
    // For example, slot 2 addresses byte 2 × kNameEntrySize. The head is [offset BE16, 00, entry
    // size], which covers one whole entry.
    const uint64_t offset = slot * kNameEntrySize; // below 6,600: fits 16 bits
    head[0] = static_cast<uint8_t>(offset >> 8);
    head[1] = static_cast<uint8_t>(offset & 0xFF);
    head[2] = 0x00;
    head[3] = static_cast<uint8_t>(kNameEntrySize);
    return CosRet::OK;
}

CosRet nameWriteRequest(uint64_t slot, const char *name, uint8_t (&out)[kNameWriteSize])
{
    if (name == nullptr)
        return CosRet::ARGUMENTBAD;
    // strnlen stops one past the room, so an overlong or unterminated name is rejected without
    // scanning further.
    const size_t length = strnlen(name, kNameRoom + 1);
    if (length > kNameRoom)
        return CosRet::ARGUMENTBAD;
    uint8_t head[kNameRequestHead];
    const CosRet ret = nameRequestHead(slot, head);
    if (ret != CosRet::OK)
        return ret;
    // Zeroing the whole request pads the entry with zeros after the name. The layout is head,
    // length byte, name bytes.
    std::memset(out, 0, sizeof out);
    std::memcpy(out, head, sizeof head);
    out[kNameRequestHead] = static_cast<uint8_t>(length);
    std::memcpy(out + kNameRequestHead + 1, name, length);
    return CosRet::OK;
}

CosRet nameEntry(const uint8_t *data, uint64_t n, char *name, uint64_t *length)
{
    if (name == nullptr || length == nullptr)
        return CosRet::ARGUMENTBAD;
    // The reply's own length byte may not exceed the name room, so it cannot drive the copy past
    // the entry.
    if (data == nullptr || n < kNameEntrySize || data[0] > kNameRoom)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t nameLength = data[0];
    // The buffer must hold the name and its terminator: a length byte of 5 needs *length of at
    // least 6. *length is left unchanged when it is short.
    if (*length < nameLength + 1)
        return CosRet::BUFFER_TOO_SMALL;
    std::memcpy(name, data + 1, nameLength);
    name[nameLength] = '\0';
    *length = nameLength + 1;
    return CosRet::OK;
}

CosRet verifyFlagByte(const _COSAPI_FPRecord *record, uint8_t &byte)
{
    if (record == nullptr || record->value > kMaxVerifyFlagSlot)
        return CosRet::ARGUMENTBAD;
    // The slot goes into the high four bits, so slot 3 gives 0x30.
    byte = static_cast<uint8_t>(record->value << 4);
    return CosRet::OK;
}

CosRet verifyFlag(CosRet mapped, uint8_t *verified)
{
    if (verified == nullptr)
        return CosRet::ARGUMENTBAD;
    // A failed match is a normal answer: it returns OK with *verified 0. OK sets 1, and any other
    // status passes through with *verified untouched.
    if (mapped == CosRet::DEV_PIN_VERIFY_FAIL) {
        *verified = 0;
        return CosRet::OK;
    }
    if (mapped == CosRet::OK)
        *verified = 1;
    return mapped;
}

} // namespace fpdisk
