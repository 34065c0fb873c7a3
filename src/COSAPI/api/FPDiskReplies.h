// Byte layouts of the fingerprint disks' commands and their pure readers:
// slot lists and verify matches (one slot byte each), the 33-byte slot-name
// entry and its request, the per-slot verify flag. No I/O: the disk
// fingerprint objects hand these what they send and receive.
#pragma once
#include <cstdint>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"

namespace fpdisk
{

// A slot travels as one byte.
constexpr uint64_t kMaxSlotByte = 0xFF;
// The verify-flag request carries the slot in the high nibble of its byte.
constexpr uint64_t kMaxVerifyFlagSlot = 0x0F;
// Slot-name entry: length byte, then 32 name bytes, zero-padded.
constexpr uint64_t kNameRoom = 32;
constexpr uint64_t kNameEntrySize = 1 + kNameRoom;
// The host's name area holds the entries of slots 0..199.
constexpr uint64_t kNameSlots = 200;
// Name request: entry offset (BE16), entry length (BE16).
constexpr uint64_t kNameRequestHead = 4;
constexpr uint64_t kNameWriteSize = kNameRequestHead + kNameEntrySize;

// The slot of an index record that fits one slot byte; ARGUMENTBAD for a
// NULL record, another type, or a larger slot.
CosRet slotByte(const _COSAPI_FPRecord *record, uint8_t &slot);

// Count protocol of the slot replies: with n data bytes, `records` NULL sets
// *count = n; *count < n sets *count = n and gives BUFFER_TOO_SMALL with
// nothing written; otherwise record i becomes the index record of byte i
// (as COSAPI_InitFPRecord_Index) and *count = n. ARGUMENTBAD for a NULL count.
CosRet slotRecords(const uint8_t *data, uint64_t n, _COSAPI_FPRecord *records, uint64_t *count);
// The same into verify results; their match values are left as they are.
CosRet slotResults(const uint8_t *data, uint64_t n, _COSAPI_VerifyFPResult *results, uint64_t *count);

// The offset / length head of a name request for `slot`. ARGUMENTBAD for
// slots of 200 and above.
CosRet nameRequestHead(uint64_t slot, uint8_t (&head)[kNameRequestHead]);
// The 37-byte write-name request: head, length byte, name zero-padded to 32.
// ARGUMENTBAD for a NULL name, a name longer than 32 bytes, or a slot of 200
// and above.
CosRet nameWriteRequest(uint64_t slot, const char *name, uint8_t (&out)[kNameWriteSize]);
// Reads a name entry: RECEIVE_DATA_INVALID for fewer than 33 bytes or a
// length byte above 32; with the name length n, *length < n + 1 gives
// BUFFER_TOO_SMALL with *length unchanged; otherwise the n name bytes and a
// terminating zero are copied and *length = n + 1. ARGUMENTBAD for a NULL
// name or length.
CosRet nameEntry(const uint8_t *data, uint64_t n, char *name, uint64_t *length);

// The verify-flag request byte (slot << 4). ARGUMENTBAD for a NULL record or
// a slot above 15 (the type is not examined).
CosRet verifyFlagByte(const _COSAPI_FPRecord *record, uint8_t &byte);
// Result of a verify-flag exchange from its mapped code: DEV_PIN_VERIFY_FAIL
// sets *verified = 0 and gives OK; OK sets it to 1; any other code is
// returned with *verified unchanged.
CosRet verifyFlag(CosRet mapped, uint8_t *verified);

} // namespace fpdisk
