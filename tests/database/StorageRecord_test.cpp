// The feature sample record: its exact bytes and base64 text, every field
// through a round trip, and the samples the reader refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "biometric_common.h"
#include "COSCommon.h"
#include "ruvex_storage_record.h"

namespace
{


using Bytes = std::vector<uint8_t>;

// Default serial for every pack: 32 bytes of 0x5A. The expected buffers below copy it to offsets 8
// to 39, which is where the packed record holds it.
const Bytes kSerial(32, 0x5A);

// Packs a record into a heap storage block. With rc null, the pack must return 0. Otherwise the
// code is handed back unchecked, so a refusal test can examine it.
std::unique_ptr<_ruvex_finger_storage> pack(const _COSAPI_FPRecord &record, uint32_t version = 0,
                                            const Bytes &serial = kSerial, uint32_t *rc = nullptr)
{
    auto s = std::make_unique<_ruvex_finger_storage>();
    std::memset(s.get(), 0xEE, sizeof(*s)); // packing must clear what it does not write
    const uint32_t r = ruvex_storage_pack(version, serial.data(), &record, s.get());
    if (rc != nullptr)
        *rc = r;
    else
        EXPECT_EQ(r, 0u);
    return s;
}

// Copies the storage struct byte for byte, so a comparison covers every byte that pack or decode
// left behind, including any the 0xEE or 0x77 fills would expose.
Bytes bytesOf(const _ruvex_finger_storage &s)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&s);
    return Bytes(p, p + sizeof(s));
}

// Gives the encoder one byte more than kRuvexStorageTextLength, for its terminator. The string is
// then trimmed to what was written, so size checks see the real text length.
std::string encode(const _ruvex_finger_storage &s)
{
    std::string text(kRuvexStorageTextLength + 1, '\0');
    EXPECT_EQ(ruvex_storage_encode(&s, text.data(), text.size()), 0u);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Reference base64 of arbitrary bytes, used to feed the decoder sizes and contents that pack
// cannot produce. The buffer holds four characters per started group of three bytes, plus a
// terminator: 30765 bytes give 41020 characters. A negative return leaves the string empty.
std::string base64(const Bytes &bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = bio_base64_encode(bytes.data(), text.data(), static_cast<int>(bytes.size()));
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
}

// Owns a data-type record for one scope. Construction must succeed, and the destructor frees the
// record through COSAPI_FreeFPRecord.
struct DataRecord {
    _COSAPI_FPRecord r{};
    explicit DataRecord(const Bytes &data) { EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, data.data(), data.size()), 0u); }
    ~DataRecord() { COSAPI_FreeFPRecord(&r); }
};

TEST(StorageRecord, SlotFiveHasItsExactBytesAndText)
{
    // An index record for slot 5 at device version 0. Only the format byte, the serial, the type,
    // the length and the index end up non-zero.
    _COSAPI_FPRecord slot{COSAPI_FPDATA_INDEX, 5, 0};
    auto s = pack(slot);
    // Layout traced from these checks: bytes 0 to 3 hold the format version (1), 4 to 7 the device
    // version, 8 to 39 the serial, 40 the type, 41 to 44 the length (least significant first), and
    // 45 onward the data. An index record has length 4 and stores the index most significant byte
    // first, so slot 5 sets byte 48.
    Bytes expected(30765, 0);
    expected[0] = 1;
    std::memcpy(&expected[8], kSerial.data(), 32);
    expected[40] = 1;
    expected[41] = 4;
    expected[48] = 5;
    EXPECT_EQ(bytesOf(*s), expected);

    // Worked out apart from the code: the 51 bytes of header and index, then
    // nothing but zeros (30,765 is a multiple of 3: no padding).
    const std::string text = encode(*s);
    // 30765 bytes make 10255 groups of three, and each group gives four characters: 41020.
    ASSERT_EQ(text.size(), 41020u);
    // The first 68 characters are 17 groups, covering bytes 0 to 50. Every group after them is
    // three zero bytes.
    EXPECT_EQ(text.substr(0, 68), "AQAAAAAAAABaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWgEEAAAAAAAABQAA");
    EXPECT_EQ(text.find_first_not_of('A', 68), std::string::npos);
}

TEST(StorageRecord, DataReferenceOfThreeBytes)
{
    // A data record gets type byte 2 and its length (3) at byte 41, and its bytes are copied
    // unchanged from offset 45.
    DataRecord d(Bytes{0xA1, 0xB2, 0xC3});
    auto s = pack(d.r);
    Bytes expected(30765, 0);
    expected[0] = 1;
    std::memcpy(&expected[8], kSerial.data(), 32);
    expected[40] = 2;
    expected[41] = 3;
    expected[45] = 0xA1;
    expected[46] = 0xB2;
    expected[47] = 0xC3;
    EXPECT_EQ(bytesOf(*s), expected);
}

TEST(StorageRecord, EveryFieldSurvivesTheRoundTrip)
{
    // The serial bytes run from 0xF0 down to 0xD1, so a reversed or shifted copy would fail the
    // comparison.
    Bytes serial(32);
    for (size_t i = 0; i < serial.size(); ++i)
        serial[i] = static_cast<uint8_t>(0xF0 - i);
    // Fills the whole data area with i*7+1, truncated to a byte, to show that the last byte before
    // the limit survives too.
    Bytes full(kRuvexStorageDataSize);
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<uint8_t>(i * 7 + 1);

    struct Case {
        uint32_t type;
        uint64_t index;
        Bytes data;
        uint32_t version;
    } cases[] = {
        {COSAPI_FPDATA_INDEX, 0, {}, 0},
        {COSAPI_FPDATA_INDEX, 0x01020304, {}, 0x00010003},
        {COSAPI_FPDATA_INDEX, 0xFFFFFFFF, {}, 0xFFFFFFFF},
        {COSAPI_FPDATA_DATA, 0, Bytes{0x42}, 7},
        {COSAPI_FPDATA_DATA, 0, Bytes(34, 0x99), 0x80000000},
        {COSAPI_FPDATA_DATA, 0, full, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data.size());
        // An index case still builds a DataRecord, from one zero byte, but packs the separate
        // index record. Data cases pack d.r itself.
        DataRecord d(c.data.empty() ? Bytes{0} : c.data);
        _COSAPI_FPRecord index{COSAPI_FPDATA_INDEX, c.index, 0};
        const _COSAPI_FPRecord &ref = c.type == COSAPI_FPDATA_INDEX ? index : d.r;
        auto packed = pack(ref, c.version, serial);
        const std::string text = encode(*packed);
        ASSERT_EQ(text.size(), kRuvexStorageTextLength);

        _ruvex_finger_storage back;
        ASSERT_EQ(ruvex_storage_decode(text.c_str(), &back), 0u);
        // Decoding must give back the packed struct exactly. The format version reads back as 1
        // whatever device version was passed to pack.
        EXPECT_EQ(bytesOf(back), bytesOf(*packed));
        EXPECT_EQ(ruvex_storage_get_version(&back), 1u);
        EXPECT_EQ(ruvex_storage_get_device_version(&back), c.version);
        EXPECT_EQ(Bytes(back.serial, back.serial + 32), serial);
        EXPECT_EQ(back.type, c.type);
        if (c.type == COSAPI_FPDATA_INDEX) {
            EXPECT_EQ(ruvex_storage_get_length(&back), 4u);
            // Rebuilds the index from the first four data bytes, most significant first.
            const uint64_t index = uint64_t{back.data[0]} << 24 | uint64_t{back.data[1]} << 16 |
                                   uint64_t{back.data[2]} << 8 | back.data[3];
            EXPECT_EQ(index, c.index);
        } else {
            ASSERT_EQ(ruvex_storage_get_length(&back), c.data.size());
            EXPECT_EQ(Bytes(back.data, back.data + c.data.size()), c.data);
        }
    }
}

TEST(StorageRecord, PackRefusesWhatTheRecordCannotHold)
{
    // One byte past kRuvexStorageDataSize is the smallest data record that does not fit.
    DataRecord tooLong(Bytes(kRuvexStorageDataSize + 1, 1));
    _COSAPI_FPRecord empty{};
    _COSAPI_FPRecord noBytes{COSAPI_FPDATA_DATA, 0, 5};
    _COSAPI_FPRecord slot{COSAPI_FPDATA_INDEX, 1, 0};
    // An index wider than 32 bits cannot fit the four index bytes.
    _COSAPI_FPRecord wideSlot{COSAPI_FPDATA_INDEX, 0x100000000ull, 0};
    _ruvex_finger_storage s;
    // Each refusal has its own code: an index too wide, data too long, a record with no type, a
    // data record with no bytes, and a null serial or record.
    EXPECT_EQ(ruvex_storage_pack(0, kSerial.data(), &wideSlot, &s), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(ruvex_storage_pack(0, kSerial.data(), &tooLong.r, &s), toU32(CosRet::DATA_LEN_ERROR));
    EXPECT_EQ(ruvex_storage_pack(0, kSerial.data(), &empty, &s), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(ruvex_storage_pack(0, kSerial.data(), &noBytes, &s), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(ruvex_storage_pack(0, nullptr, &slot, &s), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(ruvex_storage_pack(0, kSerial.data(), nullptr, &s), toU32(CosRet::ARGUMENTBAD));
    // An output buffer far below kRuvexStorageTextLength + 1 characters is refused by the encoder
    // with this code.
    char small[16];
    EXPECT_EQ(ruvex_storage_encode(&s, small, sizeof small), 0x80000008u);
}

TEST(StorageRecord, DecodeRefusesWrongSizesLengthsAndText)
{
    _COSAPI_FPRecord slot{COSAPI_FPDATA_INDEX, 5, 0};
    const Bytes good = bytesOf(*pack(slot));
    // Rewrites the length field of the good index record at bytes 41 to 44, least significant
    // first. This probes the decoder's bound: 30720 is accepted and 30721 is refused.
    auto withLength = [&](uint32_t length) {
        Bytes b = good;
        for (int i = 0; i < 4; ++i)
            b[41 + i] = static_cast<uint8_t>(length >> (8 * i));
        return b;
    };
    struct Case {
        const char *what;
        std::string text;
        uint32_t rc;
    } cases[] = {
        {"whole record", base64(good), 0},
        {"length field at the limit", base64(withLength(30720)), 0},
        {"one byte short", base64(Bytes(good.begin(), good.end() - 1)), toU32(CosRet::IN_DATA_INVALID)},
        {"one byte over", base64([&] { Bytes b = good; b.push_back(0); return b; }()),
         toU32(CosRet::IN_DATA_INVALID)},
        {"empty text", "", toU32(CosRet::IN_DATA_INVALID)},
        {"length field beyond the data", base64(withLength(30721)), toU32(CosRet::IN_DATA_INVALID)},
        {"length field all ones", base64(withLength(0xFFFFFFFF)), toU32(CosRet::IN_DATA_INVALID)},
        {"not base64", std::string(41020, '*'), toU32(CosRet::IN_DATA_INVALID)},
        {"huge text", std::string(200000, 'A'), toU32(CosRet::IN_DATA_INVALID)},
    };
    // A refused text must leave out all zeros. The 0x77 fill shows any byte the decoder did not
    // clear.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        _ruvex_finger_storage out;
        std::memset(&out, 0x77, sizeof out);
        EXPECT_EQ(ruvex_storage_decode(c.text.c_str(), &out), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(bytesOf(out), Bytes(sizeof out, 0)) << "a refused sample leaves nothing behind";
        }
    }
    _ruvex_finger_storage out;
    // A null text is refused as a bad argument, not as invalid data.
    EXPECT_EQ(ruvex_storage_decode(nullptr, &out), toU32(CosRet::ARGUMENTBAD));
}

} // namespace
