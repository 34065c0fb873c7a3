// The readers of the fingerprint keys' reply data: state bytes, slot lists
// and verify results (a byte per slot, or 32-byte template identifiers), the
// user identifier and image blocks. Pure functions over the bytes of one
// reply, apart from the device exchanges.
#pragma once
#include <cstdint>
#include <functional>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"

namespace fpkey
{

constexpr uint64_t kIdentifierLength = 32;
constexpr uint64_t kImageBlockMax = 3400;

// What one entry of a slot list or of a verify result is on the wire.
enum class Entry : uint8_t {
    None,        // no entries (the key reports no matched slot)
    SlotByte,    // one byte, the slot: an index record
    Identifier32 // 32 bytes identifying the template: a data record
};

// The state of a state reply (its first byte): RECEIVE_DATA_INVALID when
// the reply has no data, else OK with the mapped state in *state.
CosRet readState(const uint8_t *data, uint64_t length, CosRet *state);

// The user identifier: exactly 32 bytes, copied to out.
CosRet readUserId(const uint8_t *data, uint64_t length, uint8_t *out);

// Makes `record` a data record of one 32-byte identifier. Its block is
// reused only when it is a data record holding at least 32 bytes; any other
// record is released by its own type's rule and gets a new block.
CosRet putIdentifier(_COSAPI_FPRecord &record, const uint8_t *identifier);

using RecordAt = std::function<_COSAPI_FPRecord &(uint64_t)>;
// Fills a data record with the key's user identifier (nullptr: data records
// get the slot as any other).
using UserIdFill = std::function<CosRet(_COSAPI_FPRecord &)>;

// Fills the caller's records from a list or result reply. With no records
// only *count = n; a *count below n is BUFFER_TOO_SMALL with *count = n (the
// caller's identifier blocks released); else the n records are filled and
// *count = n. An index record replaces any data block the record held.
CosRet fillEntries(Entry entry, const uint8_t *data, uint64_t length, const RecordAt &recordAt,
                   bool haveRecords, uint64_t *count, const UserIdFill &userIdFill);

} // namespace fpkey
