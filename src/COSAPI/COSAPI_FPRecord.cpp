/*
 * Manages fingerprint records, which are tagged values: EMPTY, INDEX (value holds an index) or
 * DATA (value holds the address of a new[] block that the record owns), along with the enroll
 * messages, verify messages and verify results that embed a record. COSAPI_InitFPRecord_Index,
 * _Data and _Buffer, like Free and Copy, read the record's old type to release its block. A record
 * must therefore be set up by COSAPI_InitFPRecord, or come from a New call, before any other call.
 * Each New call allocates a calloc'd array and initialises every element; the matching Delete,
 * given the same count, frees each element and then the array.
 */
#include "COSAPI_FPRecord.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "COSCommon.h"

// The records cross the C interface; their layout is fixed.
static_assert(offsetof(_COSAPI_FPRecord, value) == 8 && offsetof(_COSAPI_FPRecord, length) == 16 &&
              sizeof(_COSAPI_FPRecord) == 24);
static_assert(offsetof(_COSAPI_EnrollFPMessage, presses) == 24 &&
              offsetof(_COSAPI_EnrollFPMessage, option1) == 32 &&
              offsetof(_COSAPI_EnrollFPMessage, option3) == 34 && sizeof(_COSAPI_EnrollFPMessage) == 40);
static_assert(offsetof(_COSAPI_VerifyFPMessage, body) == 8 && sizeof(_COSAPI_VerifyFPMessage) == 40);
static_assert(offsetof(_COSAPI_VerifyFPResult, value) == 24 && sizeof(_COSAPI_VerifyFPResult) == 32);

namespace
{

// value holds the block's address as an integer; the result means nothing unless type is DATA.
uint8_t *dataOf(const _COSAPI_FPRecord *record)
{
    return reinterpret_cast<uint8_t *>(record->value);
}

// New block of length bytes, filled from bytes when given. nullptr when out
// of memory; a zero length still gives a block, so a data record always has
// one.
uint8_t *newBlock(const uint8_t *bytes, uint64_t length)
{
    uint8_t *block = new (std::nothrow) uint8_t[length];
    // With bytes NULL, as for a buffer record, the block's contents are left as new[] gives them,
    // not zeroed.
    if (block != nullptr && bytes != nullptr && length != 0)
        std::memcpy(block, bytes, length);
    return block;
}

// Only a DATA record owns its value; an INDEX value is a number and must not be deleted. A DATA
// value of 0 goes to delete[], which does nothing.
void releaseData(_COSAPI_FPRecord *record)
{
    if (record->type == COSAPI_FPDATA_DATA)
        delete[] dataOf(record);
}

// Drops any block without releasing it, so it is used only on records with no data or after
// releaseData.
void setEmpty(_COSAPI_FPRecord *record)
{
    record->type = COSAPI_FPDATA_EMPTY;
    record->value = 0;
    record->length = 0;
}

// Takes ownership of block (allocated before the old data is released, so a
// failed allocation or bytes that point into the record's own data leave the
// record intact).
void setData(_COSAPI_FPRecord *record, uint8_t *block, uint64_t length)
{
    releaseData(record);
    record->type = COSAPI_FPDATA_DATA;
    record->value = reinterpret_cast<uint64_t>(block);
    record->length = length;
}

// A data record that claims bytes but has none is malformed.
bool holdsValidData(const _COSAPI_FPRecord *record)
{
    // Example: value 0 with length 0 passes; value 0 with length 5 fails.
    return record->value != 0 || record->length == 0;
}

// One heap block of count elements, each initialised; count 0 still gives a
// block so the caller can tell success from failure.
template <typename T> uint32_t newArray(uint64_t count, T **out, uint32_t (*init)(T *))
{
    if (out == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    *out = nullptr;
    // A count of 0 still allocates room for one element, so a successful result is never NULL.
    auto *block = static_cast<T *>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
    if (block == nullptr)
        return toU32(CosRet::HOST_MEMORY);
    // Each init call fails only on a NULL pointer, which cannot occur here, so their codes are not
    // checked.
    for (uint64_t i = 0; i < count; ++i)
        init(&block[i]);
    *out = block;
    return toU32(CosRet::OK);
}

// count must match the count the block was made with, so every element's data is released before
// free.
template <typename T> void deleteArray(T *block, uint64_t count, uint32_t (*release)(T *))
{
    if (block == nullptr)
        return;
    for (uint64_t i = 0; i < count; ++i)
        release(&block[i]);
    std::free(block);
}

} // namespace

// Writes without reading, so it is the call for new or uninitialised memory; used on a DATA
// record, it loses the block instead of releasing it.
extern "C" uint32_t COSAPI_InitFPRecord(_COSAPI_FPRecord *record)
{
    if (record == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    setEmpty(record);
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_InitFPRecord_Index(_COSAPI_FPRecord *record, uint64_t index)
{
    if (record == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // A data block would otherwise be lost: the value is about to hold an index.
    if (record->type == COSAPI_FPDATA_DATA) {
        releaseData(record);
        // For a record that was EMPTY or INDEX, length is left as it was.
        record->length = 0;
    }
    record->type = COSAPI_FPDATA_INDEX;
    record->value = index;
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_InitFPRecord_Data(_COSAPI_FPRecord *record, const uint8_t *bytes, uint64_t length)
{
    // bytes NULL is rejected even with length 0; any failure leaves the record as it was.
    if (record == nullptr || bytes == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    uint8_t *block = newBlock(bytes, length);
    if (block == nullptr)
        return toU32(CosRet::HOST_MEMORY);
    setData(record, block, length);
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_InitFPRecord_Buffer(_COSAPI_FPRecord *record, uint64_t length)
{
    if (record == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // The record owns length bytes that are not set.
    uint8_t *block = newBlock(nullptr, length);
    if (block == nullptr)
        return toU32(CosRet::HOST_MEMORY);
    setData(record, block, length);
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_FreeFPRecord(_COSAPI_FPRecord *record)
{
    if (record == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // A second call is harmless, because it sees an EMPTY record.
    releaseData(record);
    setEmpty(record);
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_CopyFPRecord(_COSAPI_FPRecord *destination, const _COSAPI_FPRecord *source)
{
    if (destination == nullptr || source == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    const bool copyable =
        source->type == COSAPI_FPDATA_INDEX || (source->type == COSAPI_FPDATA_DATA && holdsValidData(source));
    // An EMPTY or malformed source also clears the destination before the error is returned.
    if (!copyable) {
        COSAPI_FreeFPRecord(destination);
        return toU32(CosRet::ARGUMENTBAD);
    }
    // This check comes after the validity check, so copying a bad record onto itself still empties
    // it.
    if (destination == source)
        return toU32(CosRet::OK);
    if (source->type == COSAPI_FPDATA_INDEX) {
        COSAPI_FreeFPRecord(destination);
        destination->type = COSAPI_FPDATA_INDEX;
        destination->value = source->value;
        return toU32(CosRet::OK);
    }
    // Example: a DATA source with value 0 and length 0 passes the check and gets a fresh
    // zero-length block, so each copy owns its own block.
    uint8_t *block = newBlock(dataOf(source), source->length);
    if (block == nullptr)
        return toU32(CosRet::HOST_MEMORY);
    setData(destination, block, source->length);
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_NewFPRecord(uint64_t count, _COSAPI_FPRecord **records)
{
    return newArray(count, records, COSAPI_InitFPRecord);
}

extern "C" void COSAPI_DeleteFPRecord(_COSAPI_FPRecord *records, uint64_t count)
{
    deleteArray(records, count, COSAPI_FreeFPRecord);
}

extern "C" uint32_t COSAPI_InitEnrollFPMessage(_COSAPI_EnrollFPMessage *message)
{
    if (message == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // The old record is not released; a message already in use needs the Free call.
    setEmpty(&message->record);
    message->presses = 0;
    message->option1 = 0;
    message->option2 = 0;
    message->option3 = 0;
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_FreeEnrollFPMessage(_COSAPI_EnrollFPMessage *message)
{
    if (message == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    COSAPI_FreeFPRecord(&message->record);
    // The record is released first, because InitEnrollFPMessage would otherwise drop its block.
    return COSAPI_InitEnrollFPMessage(message);
}

extern "C" uint32_t COSAPI_NewEnrollFPMessage(uint64_t count, _COSAPI_EnrollFPMessage **messages)
{
    return newArray(count, messages, COSAPI_InitEnrollFPMessage);
}

extern "C" void COSAPI_DeleteEnrollFPMessage(_COSAPI_EnrollFPMessage *messages, uint64_t count)
{
    deleteArray(messages, count, COSAPI_FreeEnrollFPMessage);
}

extern "C" uint32_t COSAPI_InitVerifyFPMessage(_COSAPI_VerifyFPMessage *message)
{
    if (message == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    message->kind = 0;
    // Zeroing the whole body leaves no stale data, whatever the kind.
    std::memset(&message->body, 0, sizeof(message->body));
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_FreeVerifyFPMessage(_COSAPI_VerifyFPMessage *message)
{
    if (message == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // Only the range kind keeps a record in the body; for any other kind the body is just cleared.
    if (message->kind == COSAPI_VERIFY_RANGE)
        COSAPI_FreeFPRecord(&message->body.range.record);
    return COSAPI_InitVerifyFPMessage(message);
}

extern "C" uint32_t COSAPI_NewVerifyFPMessage(uint64_t count, _COSAPI_VerifyFPMessage **messages)
{
    return newArray(count, messages, COSAPI_InitVerifyFPMessage);
}

extern "C" void COSAPI_DeleteVerifyFPMessage(_COSAPI_VerifyFPMessage *messages, uint64_t count)
{
    deleteArray(messages, count, COSAPI_FreeVerifyFPMessage);
}

extern "C" uint32_t COSAPI_InitVerifyFPResult(_COSAPI_VerifyFPResult *result)
{
    if (result == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    setEmpty(&result->record);
    result->value = 0;
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_FreeVerifyFPResult(_COSAPI_VerifyFPResult *result)
{
    if (result == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    COSAPI_FreeFPRecord(&result->record);
    // The record comes out EMPTY through the Free call, with value reset alongside it.
    result->value = 0;
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_NewVerifyFPResult(uint64_t count, _COSAPI_VerifyFPResult **results)
{
    return newArray(count, results, COSAPI_InitVerifyFPResult);
}

extern "C" void COSAPI_DeleteVerifyFPResult(_COSAPI_VerifyFPResult *results, uint64_t count)
{
    deleteArray(results, count, COSAPI_FreeVerifyFPResult);
}
