// The record-file store's pure parts: free-slot search, record layout,
// matching and name rules. Nothing here touches a file, so a fuzzer can take
// it alone.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "COSCommon.h"
#include "CommUtil_Helper.h"
#include "FingerStorage.h"

namespace
{

constexpr uint32_t kOk = 0;
constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD);
constexpr uint32_t kNotSupported = toU32(CosRet::NOT_SUPPORTED);
constexpr uint32_t kInDataInvalid = toU32(CosRet::IN_DATA_INVALID);
constexpr uint32_t kDataLenError = toU32(CosRet::DATA_LEN_ERROR);
constexpr uint32_t kHostMemory = toU32(CosRet::HOST_MEMORY);
// Longest group name: one directory entry.
constexpr size_t kGroupNameMax = 255;

// Assembles a little-endian 32-bit value from four bytes; both the length and the version fields
// use it.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}


// The walk over the sorted set of occupied slots at or after start.
uint32_t firstFree(uint64_t start, std::vector<uint64_t> &occupied, uint64_t *index)
{
    // Example: start 2 and slots {5, 2, 3, 2, 0} sort to {0, 2, 2, 3, 5}. 0 is skipped, 2 and 3
    // raise the candidate to 4, the repeated 2 is skipped, and 5 stops the walk, giving 4.
    std::sort(occupied.begin(), occupied.end());
    uint64_t candidate = start;
    for (uint64_t slot : occupied) {
        if (slot < candidate)
            continue; // below the start, or a repetition
        if (slot != candidate)
            break;
        ++candidate;
    }
    *index = candidate;
    return kOk;
}

} // namespace

uint32_t FingerStorage::findFreeIndex(uint64_t start, const uint64_t *list, uint64_t count, uint64_t *index)
{
    if (index == nullptr || (list == nullptr && count != 0))
        return kArgumentBad;
    try {
        // A null list with count 0 makes an empty vector, so the result is start itself.
        std::vector<uint64_t> occupied(list, list + count);
        return firstFree(start, occupied, index);
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    }
}

uint32_t FingerStorage::findFreeIndex(uint64_t start, const _COSAPI_FPRecord *list, uint64_t count,
                                      uint64_t *index)
{
    if (index == nullptr || (list == nullptr && count != 0))
        return kArgumentBad;
    try {
        std::vector<uint64_t> occupied;
        occupied.reserve(count);
        for (uint64_t i = 0; i < count; ++i)
            occupied.push_back(list[i].value);
        return firstFree(start, occupied, index);
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    }
}

uint32_t FingerStorage::fpRecord2StoreData(const _COSAPI_DevInfo *info, const char *name,
                                           const _COSAPI_FPRecord *reference, _vq_store_data *record)
{
    if (info == nullptr || name == nullptr || reference == nullptr || record == nullptr)
        return kArgumentBad;
    if (strnlen(name, kStoreNameMax + 1) > kStoreNameMax)
        return kArgumentBad;
    // Type-2 references carry their template's address in value and its size in length. Both must
    // be non-zero and fit the data field; for example, a length of 30721 gives DATA_LEN_ERROR.
    if (reference->type == COSAPI_FPDATA_DATA) {
        if (reference->length == 0)
            return kDataLenError;
        if (reference->length > kStoreDataMax)
            return kDataLenError;
        if (reference->value == 0)
            return kArgumentBad;
    } else if (reference->type != COSAPI_FPDATA_INDEX) {
        return kNotSupported;
    }
    std::memset(record, 0, sizeof(*record));
    CommUtil_PutLe32(record->version, info->version);
    std::memcpy(record->serialNumber, info->pbSerialNumber, sizeof(record->serialNumber));
    // The name was checked to be at most 127 characters and the record was zeroed, so the copied
    // name stays terminated.
    std::memcpy(record->name, name, std::strlen(name));
    record->type = static_cast<uint8_t>(reference->type);
    if (reference->type == COSAPI_FPDATA_DATA) {
        CommUtil_PutLe32(record->length, static_cast<uint32_t>(reference->length));
        std::memcpy(record->data, reinterpret_cast<const void *>(static_cast<uintptr_t>(reference->value)),
                    reference->length);
    } else {
        CommUtil_PutLe32(record->length, 4);
        // A type-1 slot keeps the low 32 bits of value, most significant byte first: 0x0102 is
        // stored as 00 00 01 02.
        for (int i = 0; i < 4; ++i)
            record->data[i] = static_cast<uint8_t>(reference->value >> (8 * (3 - i)));
    }
    return kOk;
}

uint32_t FingerStorage::isSameRecord(const _vq_store_data *record, const _COSAPI_FPRecord *reference,
                                     FingerStoreFilter filter, void *argument)
{
    if (record == nullptr || reference == nullptr || filter == nullptr)
        return kArgumentBad;
    const uint32_t accepted = filter(record, argument);
    // A filter's non-zero answer is returned unchanged, so a caller can tell a refusal from a
    // mismatch.
    if (accepted != 0)
        return accepted;
    if (record->type != reference->type)
        return kInDataInvalid;
    const uint32_t length = storeDataLength(record);
    if (record->type == COSAPI_FPDATA_INDEX) {
        if (length != 4)
            return kInDataInvalid;
        // The slot is rebuilt from four big-endian bytes, so it never exceeds 0xFFFFFFFF; a
        // reference value above that never matches.
        const uint64_t index = static_cast<uint64_t>(record->data[0]) << 24 |
                               static_cast<uint64_t>(record->data[1]) << 16 |
                               static_cast<uint64_t>(record->data[2]) << 8 | record->data[3];
        return index == reference->value ? kOk : kInDataInvalid;
    }
    if (record->type == COSAPI_FPDATA_DATA) {
        // A length beyond the data field never matches (a file may carry any).
        if (length > kStoreDataMax || length != reference->length)
            return kInDataInvalid;
        // Two empty templates match without the reference's address being read.
        if (length == 0)
            return kOk;
        const void *bytes = reinterpret_cast<const void *>(static_cast<uintptr_t>(reference->value));
        if (bytes == nullptr)
            return kInDataInvalid;
        return std::memcmp(record->data, bytes, length) == 0 ? kOk : kInDataInvalid;
    }
    return kInDataInvalid;
}

uint32_t FingerStorage::validateRecordFileName(const char *name)
{
    if (name == nullptr)
        return kArgumentBad;
    // Checks characters only, so an empty name passes; recordIndex rejects the empty name by its
    // length.
    for (const char *p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return kInDataInvalid;
    return kOk;
}

uint32_t FingerStorage::validateGroupName(const char *group)
{
    if (group == nullptr)
        return kArgumentBad;
    // The length is 1 to 255 characters. Since '.' and '/' are refused, the name is always one
    // component and never "." or "..".
    const size_t length = strnlen(group, kGroupNameMax + 1);
    if (length == 0 || length > kGroupNameMax)
        return kArgumentBad;
    for (size_t i = 0; i < length; ++i) {
        const char c = group[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok)
            return kArgumentBad;
    }
    return kOk;
}

uint32_t FingerStorage::parseStoreData(const uint8_t *bytes, uint64_t length, _vq_store_data *record)
{
    if ((bytes == nullptr && length != 0) || record == nullptr)
        return kArgumentBad;
    // Input longer than a record is refused. Shorter input leaves the remaining fields zero,
    // because parsing starts from a zeroed copy.
    if (length > kStoreDataSize)
        return kInDataInvalid;
    _vq_store_data parsed;
    std::memset(&parsed, 0, sizeof(parsed));
    if (length != 0)
        std::memcpy(&parsed, bytes, length);
    // The declared data length must fit the 30720-byte data field. strnlen bounded at the field's
    // 128 bytes returns 128 only when no terminating zero is present.
    if (storeDataLength(&parsed) > kStoreDataMax || strnlen(parsed.name, sizeof(parsed.name)) > kStoreNameMax)
        return kInDataInvalid;
    // The caller's record is written only after both checks pass; on failure it is left as it was.
    std::memcpy(record, &parsed, sizeof(parsed));
    return kOk;
}

uint32_t FingerStorage::storeDataLength(const _vq_store_data *record)
{
    return le32(record->length);
}

uint32_t FingerStorage::storeDataVersion(const _vq_store_data *record)
{
    return le32(record->version);
}
