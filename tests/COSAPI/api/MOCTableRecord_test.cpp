// Byte layouts of the match-on-chip modules: identifier table records, data
// records, slot bitmaps, verify results and table ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../EnvelopeTestUtil.h"
#include "MOCTableRecord.h"

namespace
{

using envtest::Bytes;
using envtest::concat;
using envtest::hex;

// Copies the record's raw object bytes, sizeof r of them, so the comparisons below check the
// in-memory layout itself; every expected layout they are compared with is 64 bytes long.
Bytes bytesOf(const _UUIDRecord &r)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
    return Bytes(p, p + sizeof r);
}

// Copies length bytes from the address held in value, which only means something for a data
// record; an index record keeps a plain number in value and is not passed here.
Bytes dataOf(const _COSAPI_FPRecord &r)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(r.value);
    return Bytes(p, p + r.length);
}

TEST(MOCTableRecord, DefaultRecordLayout)
{
    // For slot 0x0105 the header reads 00 05 01 20: 0x05 in the second byte, 0x01 in the third and
    // the identifier length 0x20 (32) in the fourth, followed by 32 bytes of 0x33 and 28 zero
    // bytes.
    EXPECT_EQ(bytesOf(moc::defaultRecord(0x0105)), concat({hex("00050120"), Bytes(32, 0x33), Bytes(28, 0)}));
}

TEST(MOCTableRecord, RangesFitTheirSixteenBitFields)
{
    struct Case {
        uint64_t first, last;
        CosRet ret;
        uint16_t offset, length;
    };
    // Each slot takes 0x40 bytes: slot 5 starts at 5*64 = 0x140, and slots 1..9 span 9*64 = 0x240
    // from 0x40. Slots 0..1023 would need 0x10000 bytes and slot 1024 starts at 0x10000, so
    // neither fits 16 bits; 3..2 is reversed; 2^58 times 64 wraps a 64-bit product to zero and
    // must still be refused.
    const Case cases[] = {
        {5, 5, CosRet::OK, 0x0140, 0x0040},       {1, 9, CosRet::OK, 0x0040, 0x0240},
        {1023, 1023, CosRet::OK, 0xFFC0, 0x0040}, {0, 1022, CosRet::OK, 0x0000, 0xFFC0},
        {0, 1023, CosRet::ARGUMENTBAD, 0, 0},     {1024, 1024, CosRet::ARGUMENTBAD, 0, 0},
        {3, 2, CosRet::ARGUMENTBAD, 0, 0},        {1ull << 58, 1ull << 58, CosRet::ARGUMENTBAD, 0, 0},
    };
    for (const Case &c : cases) {
        uint16_t offset = 0, length = 0;
        EXPECT_EQ(moc::tableRange(c.first, c.last, offset, length), c.ret) << c.first << ".." << c.last;
        // Offset and length are compared only on success; a refusal may leave them at anything.
        if (c.ret == CosRet::OK) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(length, c.length);
        }
    }
}

TEST(MOCTableRecord, TableReadRepairsRecordsOfOtherSlots)
{
    // Slots 3 (good), 4 (names slot 0, identifier longer than 32), 5 (erased).
    Bytes table = concat({hex("00030004"), hex("aabbccdd"), Bytes(56, 0)});
    // Slot 4's header names slot 0 with length 0x3C (60); its 60 identifier bytes count 0..59.
    table.insert(table.end(), {0x00, 0x00, 0x00, 0x3C});
    for (int i = 0; i < 60; ++i)
        table.push_back(static_cast<uint8_t>(i));
    // Slot 5 is erased: all 64 bytes are 0xFF.
    table.insert(table.end(), 64, 0xFF);
    std::vector<_UUIDRecord> out;
    // The table starts at slot 3, so each requested slot reads the 64 bytes at (slot - 3) * 64;
    // the duplicate 4 yields its own output, so four requests give four records.
    ASSERT_EQ(moc::readTableRecords(table.data(), table.size(), {3, 4, 4, 5}, out), CosRet::OK);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(bytesOf(out[0]), envtest::slice(table, 0, 64));
    // A repaired record gets a header with the requested slot and length 0x20 and the 0x33 default
    // identifier; only the 32 bytes after the header are replaced.
    Bytes repaired = concat({hex("00040020"), Bytes(32, 0x33)});
    for (int i = 32; i < 60; ++i)
        repaired.push_back(static_cast<uint8_t>(i)); // the bytes after the first 32 stay as read
    EXPECT_EQ(bytesOf(out[1]), repaired);
    EXPECT_EQ(bytesOf(out[2]), repaired);
    // The erased record is repaired the same way, its last 28 bytes keeping the 0xFF that was
    // read.
    EXPECT_EQ(bytesOf(out[3]), concat({hex("00050020"), Bytes(32, 0x33), Bytes(28, 0xFF)}));

    out.clear();
    // One byte short of three whole records, so slot 5's record is incomplete and the read is
    // refused.
    EXPECT_EQ(moc::readTableRecords(table.data(), table.size() - 1, {3, 5}, out), CosRet::IN_DATA_INVALID);
    EXPECT_EQ(moc::readTableRecords(nullptr, 0, {3}, out), CosRet::IN_DATA_INVALID);
    EXPECT_EQ(moc::readTableRecords(table.data(), table.size(), {}, out), CosRet::ARGUMENTBAD);
    // None of the three refusals appends to the cleared vector.
    EXPECT_TRUE(out.empty());
}

TEST(MOCTableRecord, BitmapListsSlotsAscending)
{
    // Bits are read lowest first within each byte, byte i covering slots 8i..8i+7: 0x05 sets slots
    // 0 and 2, and 0x80 in the second byte sets slot 15.
    const Bytes map = hex("0580");
    ASSERT_EQ(moc::bitmapCount(map.data(), map.size()), 3u);
    // Four zeroed records for three set bits; the fourth must still be EMPTY afterwards.
    _COSAPI_FPRecord records[4] = {};
    moc::bitmapRecords(map.data(), map.size(), records);
    EXPECT_EQ(records[0].value, 0u);
    EXPECT_EQ(records[1].value, 2u);
    EXPECT_EQ(records[2].value, 15u);
    EXPECT_EQ(records[2].type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(records[3].type, COSAPI_FPDATA_EMPTY);
    EXPECT_EQ(moc::bitmapCount(nullptr, 0), 0u);
}

TEST(MOCTableRecord, VerifyResultNeedsFourBytes)
{
    uint16_t slot = 0, value = 0;
    const Bytes reply = hex("0102030405");
    // Three bytes are too few; with four, the slot and value are read big-endian, 01 02 as 0x0102
    // and 03 04 as 0x0304.
    EXPECT_EQ(moc::verifyResult(reply.data(), 3, slot, value), CosRet::RECEIVE_DATA_INVALID);
    ASSERT_EQ(moc::verifyResult(reply.data(), 4, slot, value), CosRet::OK);
    EXPECT_EQ(slot, 0x0102);
    EXPECT_EQ(value, 0x0304);
}

TEST(MOCTableRecord, DataRecordsAndTableRecordsConvertBothWays)
{
    _COSAPI_FPRecord record{};
    const Bytes identifier = envtest::counting(32, 0x40);
    ASSERT_EQ(moc::uuid2FPRecord(0x0105, identifier.data(), identifier.size(), &record), CosRet::OK);
    // The data record holds the slot as two big-endian bytes, 01 05, followed by the identifier:
    // 34 bytes in all.
    EXPECT_EQ(dataOf(record), concat({hex("0105"), identifier}));
    _UUIDRecord back;
    ASSERT_EQ(moc::fpRecord2UUID(&record, back), CosRet::OK);
    // Converting back gives the default record's layout with the identifier in place of the 0x33
    // fill.
    EXPECT_EQ(bytesOf(back), concat({hex("00050120"), identifier, Bytes(28, 0)}));
    COSAPI_FreeFPRecord(&record);

    // Refusals: wrong lengths, slots, types and missing pointers.
    EXPECT_EQ(moc::uuid2FPRecord(1, identifier.data(), 0, &record), CosRet::ARGUMENTBAD);
    const Bytes long61(61, 1);
    // 61 bytes is past the longest identifier; a 62-byte data record, two slot bytes plus 60, is
    // accepted further down.
    EXPECT_EQ(moc::uuid2FPRecord(1, long61.data(), 61, &record), CosRet::ARGUMENTBAD);
    // 0x10000 does not fit the 16-bit slot.
    EXPECT_EQ(moc::uuid2FPRecord(0x10000, identifier.data(), 32, &record), CosRet::ARGUMENTBAD);
    EXPECT_EQ(moc::uuid2FPRecord(1, nullptr, 32, &record), CosRet::ARGUMENTBAD);
    EXPECT_EQ(moc::uuid2FPRecord(1, identifier.data(), 32, nullptr), CosRet::ARGUMENTBAD);
    // No refusal fills the record freed above; it is still EMPTY.
    EXPECT_EQ(record.type, COSAPI_FPDATA_EMPTY);

    // One byte is shorter than the two slot bytes and 63 is longer than the 62-byte maximum; both
    // calls refuse both lengths.
    for (size_t length : {size_t{1}, size_t{63}}) {
        _COSAPI_FPRecord bad{};
        const Bytes b(length, 0);
        ASSERT_EQ(COSAPI_InitFPRecord_Data(&bad, b.data(), b.size()), 0u);
        EXPECT_EQ(moc::fpRecord2UUID(&bad, back), CosRet::ARGUMENTBAD) << length;
        uint64_t slot = 0;
        EXPECT_EQ(moc::recordSlot(&bad, true, slot), CosRet::ARGUMENTBAD);
        COSAPI_FreeFPRecord(&bad);
    }
    _COSAPI_FPRecord full{};
    // Slot bytes 00 0c give slot 12.
    const Bytes b62 = concat({hex("000c"), Bytes(60, 7)});
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&full, b62.data(), b62.size()), 0u);
    uint64_t slot = 0;
    EXPECT_EQ(moc::recordSlot(&full, true, slot), CosRet::OK);
    EXPECT_EQ(slot, 12u);
    // With the flag false a data record is refused, while the index record below is accepted with
    // false and its value 9 becomes the slot.
    EXPECT_EQ(moc::recordSlot(&full, false, slot), CosRet::ARGUMENTBAD);
    COSAPI_FreeFPRecord(&full);

    const _COSAPI_FPRecord index{COSAPI_FPDATA_INDEX, 9, 0};
    // Index records do not convert to table records.
    EXPECT_EQ(moc::fpRecord2UUID(&index, back), CosRet::ARGUMENTBAD);
    EXPECT_EQ(moc::fpRecord2UUID(nullptr, back), CosRet::ARGUMENTBAD);
    EXPECT_EQ(moc::recordSlot(&index, false, slot), CosRet::OK);
    EXPECT_EQ(slot, 9u);
}

} // namespace
