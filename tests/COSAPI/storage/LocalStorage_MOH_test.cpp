/*
 * Exercises LocalStorage_MOH, which keeps one template record per numbered slot in a file named by
 * the slot's eight-digit index inside a store directory. Records are built with initMOHRecord,
 * edited in memory, and then written, read back, listed, copied or removed; the tests compare the
 * bytes on disk with the record's in-memory layout. A version 2 record is written as its 4 version
 * bytes in clear followed by everything after them sealed with SM4-CBC under the record key, while
 * a version 1 record is written unchanged. The TemplateStore fixture installs the fixed keys so
 * the expected ciphertext can be recomputed with evpSm4Cbc, and RecordPtr frees each record
 * through freeMOHRecord.
 */
#include "COSCommon.h"
#include "LocalStorage_MOH.h"

#include "StorageTestUtil.h"

#include <cstring>
#include <memory>

using namespace storagetest;

namespace
{


// Store directory handed to every LocalStorage_MOH here; the tests find the resulting files
// through dir_, the resolved form, not through this raw path.
constexpr const char *kDir = "/etc/vqfingers/com.zel.t7410/";

struct RecordFree {
    void operator()(MOHRecord *r) const { LocalStorage_MOH::freeMOHRecord(r); }
};
using RecordPtr = std::unique_ptr<MOHRecord, RecordFree>;

RecordPtr makeRecord(const Bytes &tpl, int32_t version = 2)
{
    MOHRecord *rec = nullptr;
    // EXPECT rather than ASSERT because gtest's ASSERT macros return from the enclosing function
    // and only compile in functions returning void.
    EXPECT_EQ(LocalStorage_MOH::initMOHRecord(tpl.data(), tpl.size(), &rec), 0u);
    rec->version = version;
    return RecordPtr(rec);
}

Bytes bytesOf(const MOHRecord *rec)
{
    // A record is one contiguous allocation: the fixed 292-byte MOHRecord part followed directly
    // by templateLength template bytes. A 1000-byte template therefore gives 1292 bytes, which is
    // exactly what writeRecord stores for a version 1 record.
    const auto *p = reinterpret_cast<const unsigned char *>(rec);
    return Bytes(p, p + sizeof(MOHRecord) + rec->templateLength);
}

// Addresses a slot by number; the overloads taking _COSAPI_FPRecord refuse the DATA type, as the
// later tests show.
_COSAPI_FPRecord indexRecord(uint64_t index)
{
    _COSAPI_FPRecord r{};
    r.type = COSAPI_FPDATA_INDEX;
    r.value = index;
    return r;
}

class TemplateStore : public StoreTest
{
protected:
    // useOldKeys installs the fixed keys so the ciphertext can be predicted here, and dir_ is
    // where the store's files actually land, so they can be inspected directly.
    void SetUp() override
    {
        StoreTest::SetUp();
        useOldKeys();
        dir_ = at(kDir);
    }
    std::string file(const char *name) const { return dir_ + name; }
    std::string dir_;
};

TEST_F(TemplateStore, RecordOfThousandBytesRoundTripsEncrypted)
{
    const Bytes tpl = pattern(1000);
    RecordPtr rec = makeRecord(tpl);
    const Bytes record = bytesOf(rec.get());
    // 292 fixed bytes plus the 1000 template bytes.
    ASSERT_EQ(record.size(), 1292u);
    EXPECT_EQ(rec->version, 2);
    // In a fresh record from initMOHRecord, offsets 4 to 283 are zero, templateLength sits at 284
    // and the template starts at 292.
    EXPECT_EQ(Bytes(record.begin() + 4, record.begin() + 284), Bytes(280, 0));
    EXPECT_EQ(uint64_t{rec->templateLength}, 1000u);
    EXPECT_EQ(Bytes(record.begin() + 292, record.end()), tpl);

    LocalStorage_MOH store(kDir);
    ASSERT_EQ(store.writeRecord(5, rec.get()), 0u);
    const Bytes file = readBytes(this->file("00000005"));
    // Only bytes 4 to 1291 are encrypted. These 1288 bytes pad to the next full 16-byte block,
    // 1296, and the 4 clear version bytes bring the total to 1300.
    ASSERT_EQ(file.size(), 1300u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(Bytes(file.begin() + 4, file.end()),
              evpSm4Cbc(kOldRecordKey, kRecordIV, Bytes(record.begin() + 4, record.end()), true));
    // Record files are owner-only 0600, and the directory the write created is 0700.
    EXPECT_EQ(modeOf(this->file("00000005")), 0600u);
    EXPECT_EQ(modeOf(dir_), 0700u);

    MOHRecord *back = nullptr;
    ASSERT_EQ(store.readRecord(5, &back), 0u);
    RecordPtr owned(back);
    EXPECT_EQ(bytesOf(back), record);

    // The index-typed overload must reach the same file as the numeric one.
    const _COSAPI_FPRecord five = indexRecord(5);
    MOHRecord *viaRecord = nullptr;
    ASSERT_EQ(store.readRecord(&five, &viaRecord), 0u);
    EXPECT_EQ(bytesOf(viaRecord), record);
    LocalStorage_MOH::freeMOHRecord(viaRecord);
}

TEST_F(TemplateStore, ClearRecordStaysClearThroughCopy)
{
    // With version 1 the store writes the record unencrypted, so the file equals the in-memory
    // bytes.
    RecordPtr rec = makeRecord(pattern(77), 1);
    rec->header[0] = 0xAB;
    rec->idLength = 3;
    std::memcpy(rec->id, "abc", 3);
    LocalStorage_MOH store(kDir);
    ASSERT_EQ(store.writeRecord(1, rec.get()), 0u);
    EXPECT_EQ(readBytes(file("00000001")), bytesOf(rec.get()));

    MOHRecord *read = nullptr;
    ASSERT_EQ(store.readRecord(1, &read), 0u);
    RecordPtr owned(read);
    EXPECT_EQ(bytesOf(read), bytesOf(rec.get()));

    // A learned template replaces the old one; version, header and identifier stay.
    const Bytes learned = pattern(20, 9);
    MOHRecord *copy = nullptr;
    // copyMOHRecord makes a new allocation sized for the new template; read is still owned by
    // owned and freed separately.
    ASSERT_EQ(LocalStorage_MOH::copyMOHRecord(read, learned.data(), learned.size(), &copy), 0u);
    RecordPtr ownedCopy(copy);
    EXPECT_EQ(copy->version, 1);
    EXPECT_EQ(copy->header[0], 0xAB);
    EXPECT_EQ(copy->idLength, 3u);
    EXPECT_EQ(uint64_t{copy->templateLength}, 20u);
    ASSERT_EQ(store.writeRecord(1, copy), 0u);
    // The fixed 292 bytes plus the 20-byte learned template, with no padding because version 1
    // stays clear.
    EXPECT_EQ(readBytes(file("00000001")).size(), 292u + 20u);

    // Null template data with a nonzero length is refused, and freeing null is a no-op that
    // returns 0.
    EXPECT_EQ(LocalStorage_MOH::copyMOHRecord(read, nullptr, 1, &copy), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(LocalStorage_MOH::initMOHRecord(nullptr, 1, &copy), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(LocalStorage_MOH::freeMOHRecord(nullptr), 0u);
}

TEST_F(TemplateStore, SlotPathsAndTheirLimits)
{
    LocalStorage_MOH store(kDir);
    uint64_t len = 0;
    // With a null buffer, getRecordFilePath only reports the length needed, terminator included.
    ASSERT_EQ(store.getRecordFilePath(3, nullptr, &len), 0u);
    const std::string expected = dir_ + "00000003";
    EXPECT_EQ(len, expected.size() + 1);
    std::vector<char> out(len);
    len -= 1;
    // A length one short gives BUFFER_TOO_SMALL and leaves *len as it was passed.
    EXPECT_EQ(store.getRecordFilePath(3, out.data(), &len), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(len, expected.size()); // unchanged
    len = out.size();
    ASSERT_EQ(store.getRecordFilePath(3, out.data(), &len), 0u);
    EXPECT_EQ(std::string(out.data()), expected);

    _COSAPI_FPRecord data{};
    data.type = COSAPI_FPDATA_DATA;
    EXPECT_EQ(store.getRecordFilePath(&data, out.data(), &len), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(store.getRecordFilePath(static_cast<const _COSAPI_FPRecord *>(nullptr), out.data(), &len),
              toU32(CosRet::ARGUMENTBAD));

    // Slots beyond eight digits would be files no listing shows.
    RecordPtr rec = makeRecord(pattern(10));
    // 100000000 has nine digits; 99999999 is the last slot accepted.
    EXPECT_EQ(store.writeRecord(uint64_t{100000000}, rec.get()), toU32(CosRet::ARGUMENTBAD));
    const _COSAPI_FPRecord big = indexRecord(123456789);
    EXPECT_EQ(store.writeRecord(&big, rec.get()), toU32(CosRet::ARGUMENTBAD));
    // A refused write creates nothing, not even the directory.
    EXPECT_FALSE(exists(dir_));
    ASSERT_EQ(store.writeRecord(uint64_t{99999999}, rec.get()), 0u);
    EXPECT_TRUE(exists(file("99999999")));
    // A DATA-typed request names no slot, so writing refuses it just as the path lookup does.
    EXPECT_EQ(store.writeRecord(&data, rec.get()), toU32(CosRet::ARGUMENTBAD));
}

// getRecordList counts only regular files whose names pass checkRecordFileName and returns them as
// INDEX items in ascending slot order.
TEST_F(TemplateStore, ListingSortsRegularRecordFilesByIndex)
{
    LocalStorage_MOH store(kDir);
    uint64_t count = 99;
    // With no directory the listing is empty rather than an error, and count is overwritten from
    // 99 to 0.
    ASSERT_EQ(store.getRecordList(nullptr, &count), 0u); // no directory yet
    EXPECT_EQ(count, 0u);

    RecordPtr rec = makeRecord(pattern(8));
    for (uint64_t slot : {10u, 2u, 7u})
        ASSERT_EQ(store.writeRecord(slot, rec.get()), 0u);
    // Seven digits, a hex letter, a word and nine digits: each name fails the eight-digit check
    // and is skipped.
    for (const char *stranger : {"0000001", "0000000a", "template", "000000011"})
        writeBytes(file(stranger), {1});
    mkdir(file("00000009").c_str(), 0700); // a directory is no record file
    // A symlink is skipped even with a valid name, so slot 4 is not listed although it points at
    // slot 2.
    ASSERT_EQ(symlink(file("00000002").c_str(), file("00000004").c_str()), 0);

    ASSERT_EQ(store.getRecordList(nullptr, &count), 0u);
    EXPECT_EQ(count, 3u);
    std::vector<_COSAPI_FPRecord> items(3);
    count = 2;
    // Too few entries: count is set to the 3 required and the array is left untouched.
    EXPECT_EQ(store.getRecordList(items.data(), &count), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(items[0].type, 0u); // nothing filled
    count = 3;
    ASSERT_EQ(store.getRecordList(items.data(), &count), 0u);
    ASSERT_EQ(count, 3u);
    // Written in the order 10, 2, 7 and listed sorted by index.
    const uint64_t expected[] = {2, 7, 10};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i].type, COSAPI_FPDATA_INDEX);
        EXPECT_EQ(items[i].value, expected[i]);
    }
    EXPECT_EQ(store.getRecordList(items.data(), nullptr), toU32(CosRet::ARGUMENTBAD));
}

// When an item carries a buffer from COSAPI_InitFPRecord_Buffer, getRecordList fills it with the
// record's stored identifier instead of the slot index and turns the item into DATA type with
// length set to idLength.
TEST_F(TemplateStore, ListingHandsOutIdentifiersIntoBuffersThatHoldThem)
{
    LocalStorage_MOH store(kDir);
    RecordPtr rec = makeRecord(pattern(8));
    rec->idLength = 5;
    std::memcpy(rec->id, "ident", 5);
    ASSERT_EQ(store.writeRecord(4, rec.get()), 0u);

    _COSAPI_FPRecord item{};
    ASSERT_EQ(COSAPI_InitFPRecord_Buffer(&item, 64), 0u);
    uint64_t count = 1;
    ASSERT_EQ(store.getRecordList(&item, &count), 0u);
    EXPECT_EQ(item.type, COSAPI_FPDATA_DATA);
    ASSERT_EQ(item.length, 5u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(item.value), "ident", 5), 0);

    // A buffer smaller than the stored identifier takes nothing.
    ASSERT_EQ(COSAPI_InitFPRecord_Buffer(&item, 4), 0u);
    // Zeroed so the check below proves that no partial identifier was copied.
    std::memset(reinterpret_cast<void *>(item.value), 0, 4);
    count = 1;
    // The 5-byte identifier does not fit the 4-byte buffer: the call fails, count stays 1 and
    // item.length stays 4.
    EXPECT_EQ(store.getRecordList(&item, &count), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(item.length, 4u);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(item.value)[0], 0);
    COSAPI_FreeFPRecord(&item);
}

// Files that break the record's own bounds are refused by every reader.
TEST_F(TemplateStore, DamagedFilesAreRefused)
{
    RecordPtr clear = makeRecord(pattern(10), 1);
    Bytes goodClear = bytesOf(clear.get());

    // Forge bad bounds by patching a serialized record at the templateLength offset 284 or the
    // idLength offset 216.
    auto withTemplateLength = [](Bytes b, uint64_t n) {
        std::memcpy(b.data() + 284, &n, 8);
        return b;
    };
    auto withIdLength = [](Bytes b, uint32_t n) {
        std::memcpy(b.data() + 216, &n, 4);
        return b;
    };
    // Rebuilds the version 2 file format by hand: the clear version, then SM4-CBC of every byte
    // after it.
    auto sealed = [](const Bytes &clearRecord) {
        Bytes out{2, 0, 0, 0};
        const Bytes c =
            evpSm4Cbc(kOldRecordKey, kRecordIV, Bytes(clearRecord.begin() + 4, clearRecord.end()), true);
        out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    RecordPtr enc = makeRecord(pattern(10));
    Bytes goodEnc = bytesOf(enc.get());
    // Cutting to 100 bytes leaves 96 ciphertext bytes, a whole number of blocks, so the failure is
    // reported by the decryption as CRYPTO_FAIL.
    Bytes cut = sealed(goodEnc);
    cut.resize(100);

    struct Case {
        const char *what;
        Bytes file;
        uint32_t code;
    };
    // A file under 4 bytes is IN_DATA_INVALID and a bare version is ARGUMENTBAD. 291 bytes is one
    // short of the fixed part, template length 11 claims one byte more than the 10 present, and
    // identifier length 65 is refused. Sealed files are decrypted first, so bad bounds inside them
    // give the same codes as in clear ones.
    const Case cases[] = {
        {"three bytes", {1, 0, 0}, toU32(CosRet::IN_DATA_INVALID)},
        {"version only", {2, 0, 0, 0}, toU32(CosRet::ARGUMENTBAD)},
        {"clear, shorter than the fixed part", Bytes(goodClear.begin(), goodClear.begin() + 291),
         toU32(CosRet::IN_DATA_INVALID)},
        {"clear, template length too large", withTemplateLength(goodClear, 11),
         toU32(CosRet::IN_DATA_INVALID)},
        {"clear, template length huge", withTemplateLength(goodClear, ~uint64_t{0}),
         toU32(CosRet::IN_DATA_INVALID)},
        {"clear, identifier length 65", withIdLength(goodClear, 65), toU32(CosRet::IN_DATA_INVALID)},
        {"sealed, template length too large", sealed(withTemplateLength(goodEnc, 11)),
         toU32(CosRet::IN_DATA_INVALID)},
        {"sealed, identifier length 65", sealed(withIdLength(goodEnc, 65)), toU32(CosRet::IN_DATA_INVALID)},
        {"sealed, cut to 100 bytes", cut, toU32(CosRet::CRYPTO_FAIL)},
        {"sealed, not a block multiple", Bytes{2, 0, 0, 0, 1, 2, 3}, toU32(CosRet::CRYPTO_FAIL)},
        {"clear, good", goodClear, 0},
        {"sealed, good", sealed(goodEnc), 0},
    };
    LocalStorage_MOH store(kDir);
    // Made by hand because the files are placed with writeBytes, not writeRecord.
    ASSERT_EQ(LocalStorage::mkdirs(dir_.c_str()), 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file("00000006"), c.file);
        MOHRecord *out = nullptr;
        EXPECT_EQ(store.readRecord(6, &out), c.code);
        // On failure the out pointer stays null, so the freeMOHRecord below is then a no-op.
        EXPECT_EQ(out != nullptr, c.code == 0);
        LocalStorage_MOH::freeMOHRecord(out);

        _COSAPI_FPRecord item{};
        ASSERT_EQ(COSAPI_InitFPRecord_Buffer(&item, 64), 0u);
        uint64_t count = 1;
        // Listing reads each record to fetch its identifier, so it must refuse the same damage
        // with the same code.
        EXPECT_EQ(store.getRecordList(&item, &count), c.code);
        COSAPI_FreeFPRecord(&item);
    }
    MOHRecord *out = nullptr;
    EXPECT_EQ(store.readRecord(8, &out), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(store.readRecord(8, nullptr), toU32(CosRet::ARGUMENTBAD));
}

// removeRecord deletes the slot's file and then removes the store directory only when nothing is
// left in it.
TEST_F(TemplateStore, RemovingTheLastSlotRemovesOnlyAnEmptyDirectory)
{
    LocalStorage_MOH store(kDir);
    RecordPtr rec = makeRecord(pattern(8));
    ASSERT_EQ(store.writeRecord(4, rec.get()), 0u);
    ASSERT_EQ(store.writeRecord(6, rec.get()), 0u);
    const _COSAPI_FPRecord four = indexRecord(4), six = indexRecord(6), nine = indexRecord(9);
    ASSERT_EQ(store.removeRecord(&four), 0u);
    EXPECT_TRUE(exists(file("00000006")));
    // A slot without a file is not an error.
    EXPECT_EQ(store.removeRecord(&nine), 0u); // no file: nothing to do
    ASSERT_EQ(store.removeRecord(&six), 0u);
    EXPECT_FALSE(exists(dir_));

    // Removing a slot without a file also removes a directory left empty.
    ASSERT_EQ(LocalStorage::mkdirs(dir_.c_str()), 0u);
    // Even with no file to delete, an empty directory is removed.
    ASSERT_EQ(store.removeRecord(&nine), 0u);
    EXPECT_FALSE(exists(dir_));

    // Another file in the directory keeps it (and is kept).
    ASSERT_EQ(store.writeRecord(4, rec.get()), 0u);
    // A file with a non-record name keeps the directory from being empty, so both survive.
    writeBytes(file("stranger"), {7});
    ASSERT_EQ(store.removeRecord(&four), 0u);
    EXPECT_EQ(listDir(dir_), std::set<std::string>{"stranger"});

    _COSAPI_FPRecord data{};
    data.type = COSAPI_FPDATA_DATA;
    EXPECT_EQ(store.removeRecord(&data), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(store.removeRecord(nullptr), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(TemplateStore, FailedWriteKeepsThePreviousRecord)
{
    LocalStorage_MOH store(kDir);
    RecordPtr first = makeRecord(pattern(100, 1));
    ASSERT_EQ(store.writeRecord(3, first.get()), 0u);
    const Bytes before = readBytes(file("00000003"));
    RecordPtr second = makeRecord(pattern(5000, 2));
    {
        // Under WriteLimit(1000) the 5000-byte record cannot be written in full, and the write
        // reports FILE_NOT_FOUND.
        WriteLimit limit(1000);
        EXPECT_EQ(store.writeRecord(3, second.get()), toU32(CosRet::FILE_NOT_FOUND));
    }
    EXPECT_EQ(readBytes(file("00000003")), before);
    // Only the record file remains, so the failed write left no temporary file behind.
    EXPECT_EQ(listDir(dir_), std::set<std::string>{"00000003"});
}

TEST_F(TemplateStore, RecordKeyIsTheInstallationsOwn)
{
    // With a fresh key store the record key is made per installation: a file
    // written under another key does not read.
    unlink((keys_ + "/" + LocalStorage::RECORD_KEY_NAME).c_str());
    LocalStorage_MOH store(kDir);
    RecordPtr rec = makeRecord(pattern(40));
    ASSERT_EQ(store.writeRecord(1, rec.get()), 0u);
    const Bytes key = readBytes(keys_ + "/" + LocalStorage::RECORD_KEY_NAME);
    // The freshly made key is 16 bytes, and the file matches encryption under it with the record
    // IV.
    ASSERT_EQ(key.size(), 16u);
    const Bytes file = readBytes(this->file("00000001"));
    const Bytes record = bytesOf(rec.get());
    EXPECT_EQ(Bytes(file.begin() + 4, file.end()),
              evpSm4Cbc(key, kRecordIV, Bytes(record.begin() + 4, record.end()), true));

    writeBytes(keys_ + "/" + LocalStorage::RECORD_KEY_NAME, kOldRecordKey);
    MOHRecord *out = nullptr;
    const uint32_t rc = store.readRecord(1, &out);
    // Under the wrong key, decryption usually fails on padding (CRYPTO_FAIL). Garbage that happens
    // to pad correctly is then caught by the bounds checks (IN_DATA_INVALID), so either code is
    // accepted.
    EXPECT_TRUE(rc == toU32(CosRet::CRYPTO_FAIL) || rc == toU32(CosRet::IN_DATA_INVALID)) << std::hex << rc;
    EXPECT_EQ(out, nullptr);
}

TEST_F(TemplateStore, InvalidStoreAnswersFileNotFound)
{
    // 2100 characters is longer than any resolvable path, so the store is invalid and every
    // operation answers FILE_NOT_FOUND.
    LocalStorage_MOH store(std::string(2100, 'r').c_str());
    ASSERT_FALSE(store.isValid());
    RecordPtr rec = makeRecord(pattern(8));
    MOHRecord *out = nullptr;
    uint64_t n = 0;
    const _COSAPI_FPRecord one = indexRecord(1);
    EXPECT_EQ(store.writeRecord(1, rec.get()), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(store.readRecord(1, &out), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(store.getRecordList(nullptr, &n), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(store.removeRecord(&one), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(store.getRecordFilePath(1, nullptr, &n), toU32(CosRet::FILE_NOT_FOUND));
}

TEST(TemplateRecordNames, EightDigitsOnly)
{
    EXPECT_EQ(LocalStorage_MOH::checkRecordFileName("00000007"), 0u);
    EXPECT_EQ(LocalStorage_MOH::checkRecordFileName("99999999"), 0u);
    // A name must be exactly eight decimal digits; one digit too few or too many, a letter, a
    // word, an empty name or a leading or trailing space are all refused.
    for (const char *bad : {"0000001", "000000011", "0000000a", "template", "", " 0000001", "0000001 "})
        EXPECT_EQ(LocalStorage_MOH::checkRecordFileName(bad), toU32(CosRet::IN_DATA_INVALID)) << bad;
    EXPECT_EQ(LocalStorage_MOH::checkRecordFileName(nullptr), toU32(CosRet::ARGUMENTBAD));
}

} // namespace
