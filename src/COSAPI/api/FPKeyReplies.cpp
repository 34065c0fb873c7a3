/*
 * Parses fingerprint-key replies into state codes, the 32-byte user identifier and caller records.
 * fillEntries sizes entries by their Entry kind, applies the count protocol, then fills each
 * record through recordAt. putIdentifier manages the blocks of data records, and userIdFill
 * supplies identifiers for data records in byte lists.
 */
#include "FPKeyReplies.h"

#include <cstring>
#include <new>
#include <vector>

#include "RecvParser_SKF.h"

namespace fpkey
{

CosRet readState(const uint8_t *data, uint64_t length, CosRet *state)
{
    // Only the first byte is mapped; any bytes after it are ignored.
    if (data == nullptr || length == 0)
        return CosRet::RECEIVE_DATA_INVALID;
    *state = static_cast<CosRet>(RecvParser_SKF::fpState2COSRet(data[0]));
    return CosRet::OK;
}

CosRet readUserId(const uint8_t *data, uint64_t length, uint8_t *out)
{
    if (data == nullptr || length < kIdentifierLength)
        return CosRet::RECEIVE_DATA_INVALID;
    // A reply longer than the 32-byte identifier is refused rather than cut short.
    if (length > kIdentifierLength)
        return CosRet::BUFFER_TOO_SMALL;
    std::memcpy(out, data, kIdentifierLength);
    return CosRet::OK;
}

CosRet putIdentifier(_COSAPI_FPRecord &r, const uint8_t *identifier)
{
    // Reuse needs a data record with a nonzero block pointer and a length of at least 32.
    // Otherwise a data record's old block is released before a new one is made.
    const bool reusable = r.type == COSAPI_FPDATA_DATA && r.value != 0 && r.length >= kIdentifierLength;
    if (!reusable) {
        if (r.type == COSAPI_FPDATA_DATA)
            COSAPI_FreeFPRecord(&r);
        auto *block = new (std::nothrow) uint8_t[kIdentifierLength];
        if (block == nullptr)
            return CosRet::HOST_MEMORY;
        r.value = reinterpret_cast<uint64_t>(block);
    }
    std::memcpy(reinterpret_cast<uint8_t *>(r.value), identifier, kIdentifierLength);
    r.type = COSAPI_FPDATA_DATA;
    r.length = kIdentifierLength;
    return CosRet::OK;
}

CosRet fillEntries(Entry entry, const uint8_t *data, uint64_t length, const RecordAt &recordAt,
                   bool haveRecords, uint64_t *count, const UserIdFill &userIdFill)
{
    if (count == nullptr || (data == nullptr && length != 0))
        return CosRet::ARGUMENTBAD;
    // Example: Identifier32 with 70 bytes gives n = 2 and drops the last 6 bytes; SlotByte with 3
    // bytes gives n = 3; None gives 0 whatever the length.
    const uint64_t size = entry == Entry::Identifier32 ? kIdentifierLength : 1;
    const uint64_t n = entry == Entry::None ? 0 : length / size;
    if (!haveRecords) {
        *count = n;
        return CosRet::OK;
    }
    // When there is too little room, identifier lists release the data blocks of the records that
    // did fit, then report the count needed.
    if (*count < n) {
        if (entry == Entry::Identifier32)
            for (uint64_t i = 0; i < *count; ++i)
                if (recordAt(i).type == COSAPI_FPDATA_DATA)
                    COSAPI_FreeFPRecord(&recordAt(i));
        *count = n;
        return CosRet::BUFFER_TOO_SMALL;
    }
    // The entries are copied first: a user-identifier read replaces the reply.
    const std::vector<uint8_t> entries(data, data + n * size);
    for (uint64_t i = 0; i < n; ++i) {
        _COSAPI_FPRecord &r = recordAt(i);
        CosRet rc = CosRet::OK;
        if (entry == Entry::Identifier32)
            rc = putIdentifier(r, &entries[i * size]);
        else if (userIdFill && r.type == COSAPI_FPDATA_DATA)
            rc = userIdFill(r);
        else
            rc = static_cast<CosRet>(COSAPI_InitFPRecord_Index(&r, entries[i]));
        // A failure stops at that record: earlier records stay filled and *count keeps the
        // caller's value.
        if (rc != CosRet::OK)
            return rc;
    }
    *count = n;
    return CosRet::OK;
}

} // namespace fpkey
