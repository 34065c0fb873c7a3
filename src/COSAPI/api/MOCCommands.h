// Request builders and reply readers of the match-on-chip command set that
// every fingerprint object of these modules shares, whatever its transport:
// the enrolment start, the verification start, the slot-range delete and the
// slot list read from a bitmap. No I/O.
#pragma once
#include <cstdint>
#include <vector>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"

namespace moc
{

constexpr uint8_t kCmdVerifyRange = 0x32;
constexpr uint8_t kCmdVerifyList = 0x33;
constexpr uint64_t kEnrollRequestLength = 5;

// 0x31 data [slot BE16, presses, 00, option byte] for an index record whose
// slot is at most maxSlot and at most 255 presses; ARGUMENTBAD otherwise.
CosRet enrollRequest(const _COSAPI_EnrollFPMessage *message, uint64_t maxSlot,
                     uint8_t (&out)[kEnrollRequestLength]);

// 0x32 [first BE16, count BE16] or 0x33 [one byte per slot] for the message.
// Checks in order: message NULL, then per kind: range slot and count fit
// 16 bits; list: listAllowed (else NOT_SUPPORTED), records given, each slot
// fits its byte. acceptData lets data records name slots.
CosRet verifyRequest(const _COSAPI_VerifyFPMessage *message, bool acceptData, bool listAllowed,
                     uint8_t &command, std::vector<uint8_t> &data);

// 0x0C data [first BE16, count BE16]; ARGUMENTBAD when either does not fit.
CosRet deleteRequest(uint64_t first, uint64_t count, std::vector<uint8_t> &data);

// Bytes of a bitmap with a bit for each of `slots` slots.
constexpr uint64_t bitmapBytes(uint64_t slots)
{
    return slots / 8 + (slots % 8 != 0 ? 1 : 0);
}

// The used slots of a bitmap as index records, ascending. A bitmap shorter
// than `mustCarry` bytes is not the whole list (a slot it does not carry may
// hold a template): RECEIVE_DATA_INVALID, nothing written. A NULL records
// array asks for the count; a count below the number of used slots is
// BUFFER_TOO_SMALL with the number needed in *count and nothing written.
CosRet listRecords(const uint8_t *bitmap, uint64_t length, uint64_t mustCarry, _COSAPI_FPRecord *records,
                   uint64_t *count);

} // namespace moc
