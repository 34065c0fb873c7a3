// Feeds arbitrary module replies to the match-on-chip readers: the identifier
// table range read for a fuzzed slot list, the slot bitmap, the verify result,
// and data records of any length to the table-record conversion. No reader may
// read past its input; every result must keep the records' own invariants.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "MOCTableRecord.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Table records of up to 8 slots within 16 of each other, as the mode and the
// first bytes say; the highest base runs past the table's 16-bit offsets.
void tableRead(uint8_t mode, const uint8_t *data, size_t size)
{
    std::vector<uint64_t> slots;
    const uint64_t base = (mode >> 3) == 7 ? 1010 : (mode >> 3);
    const size_t n = std::min<size_t>(size, (mode & 7u) + 1u);
    for (size_t i = 0; i < n; ++i)
        slots.push_back(base + data[i] % 16);
    data += n;
    size -= n;
    std::sort(slots.begin(), slots.end());
    const auto copy = fuzzsupport::exactCopy(data, size);
    std::vector<_UUIDRecord> out;
    const CosRet ret = moc::readTableRecords(copy.get(), size, slots, out);
    if (ret != CosRet::OK) {
        check(out.empty());
        return;
    }
    check(out.size() == slots.size() && size >= (slots.back() - slots.front() + 1) * moc::kRecordSize);
    for (size_t i = 0; i < out.size(); ++i) {
        check(out[i].slotIndex() == slots[i]);
        _COSAPI_FPRecord record{};
        if (moc::uuid2FPRecord(out[i].slotIndex(), out[i].identifier, out[i].length, &record) == CosRet::OK) {
            check(record.type == COSAPI_FPDATA_DATA && record.length == 2u + out[i].length &&
                  out[i].length <= moc::kIdentifierRoom);
            _UUIDRecord back;
            check(moc::fpRecord2UUID(&record, back) == CosRet::OK && back.slotIndex() == slots[i] &&
                  std::memcmp(back.identifier, out[i].identifier, out[i].length) == 0);
            COSAPI_FreeFPRecord(&record);
        } else {
            check(out[i].length == 0 || out[i].length > moc::kIdentifierRoom);
        }
    }
}

void bitmap(const uint8_t *data, size_t size)
{
    const auto copy = fuzzsupport::exactCopy(data, size);
    const uint64_t n = moc::bitmapCount(copy.get(), size);
    check(n <= size * 8);
    std::vector<_COSAPI_FPRecord> records(n + 1, _COSAPI_FPRecord{0, 0, 0});
    moc::bitmapRecords(copy.get(), size, records.data());
    for (uint64_t i = 0; i < n; ++i) {
        check(records[i].type == COSAPI_FPDATA_INDEX && records[i].value < size * 8);
        check(i == 0 || records[i].value > records[i - 1].value);
    }
    check(records[n].type == COSAPI_FPDATA_EMPTY);
}

void verifyReply(const uint8_t *data, size_t size)
{
    const auto copy = fuzzsupport::exactCopy(data, size);
    uint16_t slot = 0, value = 0;
    const CosRet ret = moc::verifyResult(copy.get(), size, slot, value);
    check((ret == CosRet::OK) == (size >= 4));
}

void dataRecord(const uint8_t *data, size_t size)
{
    _COSAPI_FPRecord record{};
    if (size == 0 || COSAPI_InitFPRecord_Data(&record, data, size) != 0)
        return;
    _UUIDRecord table;
    uint64_t slot = 0;
    const CosRet ret = moc::fpRecord2UUID(&record, table);
    check((ret == CosRet::OK) == (size >= 2 && size <= moc::kMaxDataRecord));
    check((moc::recordSlot(&record, true, slot) == CosRet::OK) == (ret == CosRet::OK));
    if (ret == CosRet::OK)
        check(table.slotIndex() == ((data[0] << 8) | data[1]) && table.length == size - 2 &&
              slot == table.slotIndex());
    COSAPI_FreeFPRecord(&record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    switch (mode & 0x3) {
    case 0:
        tableRead(static_cast<uint8_t>(mode >> 2), data, size);
        break;
    case 1:
        bitmap(data, size);
        break;
    case 2:
        verifyReply(data, size);
        break;
    default:
        dataRecord(data, size);
        break;
    }
    return 0;
}
