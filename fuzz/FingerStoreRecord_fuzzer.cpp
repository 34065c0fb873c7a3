// Record files of the host record store, as read back from the store
// directory: the bytes are parsed as a file's content; a record that parses
// has its length within the data field and a terminated name, reads back the
// same from its own bytes, and matches the reference it describes. The same
// bytes, taken as slot numbers, check the free-slot search: the result is
// never an occupied slot and every slot from the start up to it is occupied.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "FingerStorage.h"

namespace
{

uint32_t acceptAll(const _vq_store_data *, void *)
{
    return 0;
}

void checkRecord(const uint8_t *data, size_t size)
{
    static _vq_store_data record, again;
    if (FingerStorage::parseStoreData(data, size, &record) != 0)
        return;
    const uint32_t length = FingerStorage::storeDataLength(&record);
    if (length > kStoreDataMax || strnlen(record.name, sizeof(record.name)) > kStoreNameMax)
        std::abort();
    if (FingerStorage::parseStoreData(reinterpret_cast<const uint8_t *>(&record), sizeof(record), &again) != 0 ||
        std::memcmp(&record, &again, sizeof(record)) != 0)
        std::abort();
    if (record.type == COSAPI_FPDATA_DATA && length != 0) {
        const _COSAPI_FPRecord reference{COSAPI_FPDATA_DATA, reinterpret_cast<uintptr_t>(record.data), length};
        if (FingerStorage::isSameRecord(&record, &reference, acceptAll, nullptr) != 0)
            std::abort();
    }
    if (record.type == COSAPI_FPDATA_INDEX && length == 4) {
        const uint64_t slot = static_cast<uint64_t>(record.data[0]) << 24 | static_cast<uint64_t>(record.data[1]) << 16 |
                              static_cast<uint64_t>(record.data[2]) << 8 | record.data[3];
        const _COSAPI_FPRecord reference{COSAPI_FPDATA_INDEX, slot, 0};
        if (FingerStorage::isSameRecord(&record, &reference, acceptAll, nullptr) != 0)
            std::abort();
    }
}

void checkFreeIndex(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const uint64_t start = data[0];
    std::vector<uint64_t> slots;
    for (size_t i = 1; i < size; ++i)
        slots.push_back(data[i]);
    uint64_t index = 0;
    if (FingerStorage::findFreeIndex(start, slots.data(), slots.size(), &index) != 0)
        std::abort();
    const std::set<uint64_t> occupied(slots.begin(), slots.end());
    if (index < start || occupied.count(index) != 0)
        std::abort();
    for (uint64_t s = start; s < index; ++s)
        if (occupied.count(s) == 0)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkRecord(data, size);
    checkFreeIndex(data, size < 512 ? size : 512);
    return 0;
}
