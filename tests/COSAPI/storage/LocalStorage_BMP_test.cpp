/*
 * Tests LocalStorage_BMP, which writes grayscale images as 8-bit palette BMP dump files and offers
 * crop, transpose and rescale helpers. The fixture aims the store at kDir and inspects the files
 * through dir_. The tests cover the exact BMP bytes and dump names built from a second stamp, a
 * per-code counter and a code text. They also cover pruning to the newest thousand dumps,
 * encrypted dumps that appear only by rename, and cleanup after failed writes. Path-length and
 * counter limits, plus the image helpers compared against double-precision references on random
 * images, complete the set.
 */
#include "COSCommon.h"
#include "LocalStorage_BMP.h"

#include "StorageTestUtil.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

#include <fcntl.h>
#include <sys/inotify.h>

using namespace storagetest;
using cryptotest::toHex;

namespace
{

constexpr const char *kDir = "/etc/vqbiometric/enroll/";

// The fixture's SetUp calls useOldKeys, and dir_ is the directory where the tests create, list and
// read dump files.
class DumpStore : public StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        useOldKeys();
        dir_ = at(kDir);
    }
    std::set<std::string> dumps() const { return listDir(dir_); }
    std::string dir_;
};

// This is a two-call size query: a null buffer makes the first call report the room needed into
// len, and the second call fills it. The room includes the terminating zero, since
// PathChoiceLimits shows exactly first.size() bytes being refused.
std::string nextPath(const LocalStorage_BMP &store, uint32_t code)
{
    uint64_t len = 0;
    EXPECT_EQ(store.getRecordFilePath(code, nullptr, &len), 0u);
    std::vector<char> out(len);
    EXPECT_EQ(store.getRecordFilePath(code, out.data(), &len), 0u);
    return out.data();
}

TEST_F(DumpStore, ThreeByTwoImageHasTheHeaderAndPaddedRows)
{
    LocalStorage_BMP store(kDir);
    ASSERT_EQ(LocalStorage::mkdirs(dir_.c_str()), 0u);
    const unsigned char image[6] = {1, 2, 3, 4, 5, 6};
    const std::string path = dir_ + "three_by_two";
    // A 3x2 image has rows of 3 bytes, which are not a multiple of 4, so this checks row padding.
    ASSERT_EQ(store.writeBmpCore(path.c_str(), 3, 2, image), 0u);
    const Bytes bmp = readBytes(path);
    // 1086 = 14 + 40 header bytes + 256 palette entries of 4 bytes (pixels start at 1078) + 2 rows
    // padded from 3 to 4 bytes.
    ASSERT_EQ(bmp.size(), 1086u);
    // All 54 header bytes are compared as one hex string, so a change to any field fails.
    EXPECT_EQ(toHex(Bytes(bmp.begin(), bmp.begin() + 54)),
              "424d3e04000000000000360400002800000003000000020000000100080000000000000000"
              "00e54c0000e54c00000000000000000000");
    // The palette is a gray ramp: entry i is the 4 bytes i, i, i, 0, starting at offset 54.
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned char *entry = bmp.data() + 54 + 4 * i;
        ASSERT_EQ(Bytes(entry, entry + 4),
                  (Bytes{static_cast<unsigned char>(i), static_cast<unsigned char>(i),
                         static_cast<unsigned char>(i), 0}))
            << i;
    }
    // Rows in buffer order, each followed by one zero byte.
    EXPECT_EQ(Bytes(bmp.begin() + 1078, bmp.end()), (Bytes{1, 2, 3, 0, 4, 5, 6, 0}));
    // The dump is readable and writable by its owner only.
    EXPECT_EQ(modeOf(path), 0600u);

    const Bytes square = pattern(16);
    ASSERT_EQ(store.writeBmpCore(path.c_str(), 4, 4, square.data()), 0u);
    const Bytes bmp4 = readBytes(path);
    // Rows of 4 need no padding, so the file is 1078 + 16 = 1094 bytes and the pixel area equals
    // the input exactly.
    ASSERT_EQ(bmp4.size(), 1094u);
    // In the BMP format, bytes 2 to 5 are the little-endian file-size field; they must follow the
    // new image, not keep the previous 1086.
    EXPECT_EQ(toHex(Bytes(bmp4.begin() + 2, bmp4.begin() + 6)), "46040000");
    EXPECT_EQ(Bytes(bmp4.begin() + 1078, bmp4.end()), square);

    // A null image is refused, as are widths of 2^31 and images whose pixel total passes 4 GiB.
    EXPECT_EQ(store.writeBmpCore(path.c_str(), 4, 4, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(store.writeBmpCore(path.c_str(), uint64_t{1} << 31, 1, square.data()),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(store.writeBmpCore(path.c_str(), 65536, 65536, square.data()),
              toU32(CosRet::ARGUMENTBAD)); // > 4 GiB
}

TEST_F(DumpStore, NamesCountWithinASecondPerCode)
{
    LocalStorage_BMP store(kDir);
    // With a fixed clock every name in this test carries the stamp 1700000000.
    store.setClock([] { return time_t(1700000000); });
    const unsigned char image[4] = {};
    ASSERT_EQ(store.writeBmpWithRetString(0, 2, 2, image, 0), 0u);
    ASSERT_EQ(store.writeBmpWithRetString(0, 2, 2, image, 0), 0u);
    ASSERT_EQ(store.writeBmpWithRetString(0x80000024, 2, 2, image, 0), 0u);
    ASSERT_EQ(store.writeBmpEx(2, 2, image, 0), 0u);
    // Two dumps with code 0 take counters 00000 and 00001; the code 0x80000024 starts its own
    // count at 00000 under its own text, and writeBmpEx writes a name with no code text.
    EXPECT_EQ(dumps(),
              (std::set<std::string>{"1700000000_00000_OK.log", "1700000000_00001_OK.log",
                                     "1700000000_00000_DEV_FP_GOOG_FINGER.log", "1700000000_00000.log"}));

    // Without a clock of its own (or with it taken back) a store names by the
    // system clock.
    for (bool reset : {false, true}) {
        // The first pass uses a new store with no clock set; the second sets a clock and then
        // takes it back with nullptr.
        LocalStorage_BMP plain(kDir);
        if (reset) {
            plain.setClock([] { return time_t(1); });
            plain.setClock(nullptr);
        }
        // Sampling the system clock before and after brackets the stamp, even if a second passes
        // in between.
        const time_t before = time(nullptr);
        const std::string path = nextPath(plain, 0);
        const time_t after = time(nullptr);
        // The guard makes sure ten stamp characters follow the directory before stol reads them.
        ASSERT_GT(path.size(), dir_.size() + 10) << path;
        const long stamp = std::stol(path.substr(dir_.size(), 10));
        EXPECT_GE(stamp, static_cast<long>(before)) << path;
        EXPECT_LE(stamp, static_cast<long>(after)) << path;
    }
}

TEST_F(DumpStore, PruningKeepsTheNewestThousandDumpsOnly)
{
    LocalStorage_BMP store(kDir);
    ASSERT_EQ(LocalStorage::mkdirs(dir_.c_str()), 0u);
    char name[64];
    // This writes 1001 dumps, counters 00000 to 01000, all with the same older stamp.
    for (int i = 0; i <= 1000; ++i) {
        snprintf(name, sizeof name, "1600000000_%05d_OK.log", i);
        writeBytes(dir_ + name, {1});
    }
    // These names do not fit the dump pattern (wrong or extra extension, upper-case LOG, too
    // short), so pruning must keep them.
    const std::set<std::string> strangers = {"1500000000_00000_OK.txt", "1500000000_00001_OK.log.bak",
                                             "1500000000_00002.LOG", "a.log"};
    for (const std::string &s : strangers)
        writeBytes(dir_ + s, {1});
    // A directory whose name looks like a dump must survive pruning too.
    mkdir((dir_ + "1500000000_00003_OK.log").c_str(), 0700);

    const unsigned char image[4] = {};
    // The new dump makes 1002 dumps; keeping 1000 removes the two oldest, 00000 and 00001.
    ASSERT_EQ(store.writeBmpWithRetString(0, 2, 2, image, 0), 0u);
    const std::set<std::string> left = dumps();
    // The expected count is 1000 dumps plus the four strangers plus the directory.
    EXPECT_EQ(left.size(), 1000u + strangers.size() + 1);
    EXPECT_EQ(left.count("1600000000_00000_OK.log"), 0u);
    EXPECT_EQ(left.count("1600000000_00001_OK.log"), 0u);
    EXPECT_EQ(left.count("1600000000_00002_OK.log"), 1u);
    EXPECT_EQ(left.count("1600000000_01000_OK.log"), 1u);
    for (const std::string &s : strangers)
        EXPECT_EQ(left.count(s), 1u) << s;
    EXPECT_TRUE(isDir(dir_ + "1500000000_00003_OK.log"));

    // Pruning a directory that does not exist reports FILE_NOT_FOUND.
    EXPECT_EQ(LocalStorage_BMP(at("/nowhere/").c_str()).removeOldFiles(), toU32(CosRet::FILE_NOT_FOUND));
}

TEST_F(DumpStore, EncryptedDumpNeverShowsTheClearImage)
{
    LocalStorage_BMP store(kDir);
    ASSERT_EQ(LocalStorage::mkdirs(dir_.c_str()), 0u);
    // The non-blocking watch lets the read below return the events already queued without waiting.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);

    const Bytes image = pattern(57 * 46);
    // Code 0x80000001 has the text UNKOWN, so the dump name ends in _UNKOWN.log; the last argument
    // 1 asks for encryption.
    ASSERT_EQ(store.writeBmpWithRetString(0x80000001, 57, 46, image.data(), 1), 0u);
    const std::set<std::string> names = dumps();
    ASSERT_EQ(names.size(), 1u);
    const std::string dump = *names.begin();
    EXPECT_NE(dump.find("_UNKOWN.log"), std::string::npos);

    // Only the hidden temporary name is created; the dump appears by rename.
    alignas(inotify_event) char events[8192];
    // A single read collects the events the dump caused; the buffer holds far more than a few
    // events need.
    const ssize_t n = read(fd, events, sizeof events);
    close(fd);
    ASSERT_GT(n, 0);
    bool movedIn = false;
    for (char *p = events; p < events + n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(p);
        const std::string evName = e->len ? e->name : "";
        if (e->mask & IN_CREATE) {
            // Every created entry must be hidden, so the clear image is never visible under the
            // final name.
            EXPECT_EQ(evName[0], '.') << evName;
        }
        if ((e->mask & IN_MOVED_TO) && evName == dump)
            movedIn = true;
        // Each event is variable-length: a fixed header followed by e->len name bytes.
        p += sizeof(inotify_event) + e->len;
    }
    EXPECT_TRUE(movedIn);

    Bytes bmp;
    // buildBmp yields the clear BMP that the stored file must encrypt.
    ASSERT_EQ(LocalStorage_BMP::buildBmp(57, 46, image.data(), bmp), 0u);
    const Bytes stored = readBytes(dir_ + dump);
    // The padding always adds 1 to 16 bytes: the BMP is 1078 + 60 * 46 = 3838 bytes (rows of 57
    // padded to 60), so 16 * (239 + 1) = 3840.
    EXPECT_EQ(stored.size(), 16 * (bmp.size() / 16 + 1));
    // The stored bytes equal SM4-CBC of the clear BMP under kOldFileKey and kFileIV.
    EXPECT_EQ(stored, evpSm4Cbc(kOldFileKey, kFileIV, bmp, true));
    EXPECT_EQ(modeOf(dir_ + dump), 0600u);
}

TEST_F(DumpStore, FailedDumpLeavesNothingBehind)
{
    LocalStorage_BMP store(kDir);
    const Bytes image = pattern(57 * 46);
    for (unsigned char encrypt : {0, 1}) {
        // Under WriteLimit(1000), both the plain path and the encrypted path fail with
        // FILE_NOT_FOUND; the check after the loop shows that neither leaves a file.
        WriteLimit limit(1000);
        EXPECT_EQ(store.writeBmpWithRetString(0, 57, 46, image.data(), encrypt),
                  toU32(CosRet::FILE_NOT_FOUND));
    }
    EXPECT_TRUE(dumps().empty());
    EXPECT_EQ(store.writeBmpWithRetString(0, 57, 46, nullptr, 0), toU32(CosRet::ARGUMENTBAD));

    // A key file that cannot be used stops an encrypted dump before anything is written.
    writeBytes(keys_ + "/" + LocalStorage::FILE_KEY_NAME, Bytes(3, 0));
    // A 3-byte zero key file makes the encrypted dump fail with 0x80000019, and no dump appears.
    EXPECT_EQ(store.writeBmpWithRetString(0, 57, 46, image.data(), 1), 0x80000019u);
    EXPECT_TRUE(dumps().empty());
}

TEST_F(DumpStore, PathChoiceLimits)
{
    const unsigned char image[4] = {};
    {
        // 2040 characters of directory: a dump name no longer fits 2048.
        const std::string longDir = "/" + std::string(2040 - root_.size() - 2, 'd') + "/";
        LocalStorage_BMP store(longDir.c_str());
        ASSERT_TRUE(store.isValid());
        // The directory path keeps all 2040 characters, so only the dump name pushes the path past
        // its limit.
        ASSERT_EQ(store.getDirPath().size(), 2040u);
        uint64_t len = 0;
        // Both getRecordFilePath forms, with and without a code, refuse the size query itself, and
        // the write is refused the same way.
        EXPECT_EQ(store.getRecordFilePath(0, nullptr, &len), toU32(CosRet::BUFFER_TOO_SMALL));
        EXPECT_EQ(store.getRecordFilePath(nullptr, &len), toU32(CosRet::BUFFER_TOO_SMALL));
        EXPECT_EQ(store.writeBmpWithRetString(0, 2, 2, image, 0), toU32(CosRet::BUFFER_TOO_SMALL));
    }
    LocalStorage_BMP store(kDir);
    const std::string first = nextPath(store, 0);
    // len is one byte short of the room needed for the terminator, so the call is refused, and len
    // and the buffer stay untouched.
    uint64_t len = first.size();
    std::vector<char> out(first.size() + 1, 'x');
    EXPECT_EQ(store.getRecordFilePath(0, out.data(), &len), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(len, first.size());
    EXPECT_EQ(out[0], 'x');

    // Every counter of the store's current second taken: 0x80000044. The
    // store's clock stands still so that the second cannot pass meanwhile.
    ASSERT_EQ(LocalStorage::mkdirs(dir_.c_str()), 0u);
    store.setClock([] { return time_t(1700000000); });
    // With no files yet for this second, the counter starts at 00000.
    EXPECT_EQ(nextPath(store, 0), dir_ + "1700000000_00000_OK.log");
    char name[64];
    // Five digits allow counters 00000 to 09999; all 10000 are created for code 0.
    for (int c = 0; c < 10000; ++c) {
        snprintf(name, sizeof name, "1700000000_%05d_OK.log", c);
        const int fd = open((dir_ + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Once every counter is taken, both the path query and the write report FILE_EXISTS.
    EXPECT_EQ(store.getRecordFilePath(0, nullptr, &len), toU32(CosRet::FILE_EXISTS));
    EXPECT_EQ(store.writeBmpWithRetString(0, 2, 2, image, 0), toU32(CosRet::FILE_EXISTS));
    EXPECT_EQ(store.getRecordFilePath(0x80000002, nullptr, &len), 0u); // another code is free
}

TEST(DumpNames, ValidationAndCodeNames)
{
    // Accepted names include one made only of letters. A four-digit counter, a dot in place of the
    // underscore, a wrong or extra extension, no extension and the hidden temporary form are all
    // refused.
    for (const char *good : {"1700000000_00000_OK.log", "1700000000_00003.log", "abcdefghijklmnop.log"})
        EXPECT_EQ(LocalStorage_BMP::validateRecordFileName(good), 0u) << good;
    for (const char *bad : {"1700000000_0000.log", "1700000000_00000_OK.txt", "1700000000_00000_OK.log.x",
                            "1700000000_00000_OK", "1700000000.00000_OK.log", ".1700000000_00000.log.Ab12Cd"})
        EXPECT_EQ(LocalStorage_BMP::validateRecordFileName(bad), toU32(CosRet::ARGUMENTBAD)) << bad;
    // A null name is refused, not dereferenced.
    EXPECT_EQ(LocalStorage_BMP::validateRecordFileName(nullptr), toU32(CosRet::ARGUMENTBAD));

    EXPECT_STREQ(LocalStorage_BMP::getRetString(0), "OK");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000001), "UNKOWN");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000002), "ARGUMENTBAD");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000024), "DEV_FP_GOOG_FINGER");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000060), "DEV_FP_MULTI_FINGER");
    // Codes with no text of their own, such as 0x80000061, share UNKOWN with 0x80000001.
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000061), "UNKOWN");
}

TEST(DumpImages, PartExamples)
{
    Bytes ten(100);
    for (int i = 0; i < 100; ++i)
        ten[i] = static_cast<unsigned char>(i);
    Bytes seven(49);
    // The crop is centred: left = top = (10 - 7) / 2 = 1, so output (r, c) is source (r + 1, c +
    // 1), with value (r + 1) * 10 + c + 1.
    ASSERT_EQ(LocalStorage_BMP::crop_image(ten.data(), seven.data(), 10, 10, 7, 7), 0u);
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c)
            EXPECT_EQ(seven[r * 7 + c], (r + 1) * 10 + (c + 1));
    // A crop wider than its source is refused.
    EXPECT_EQ(LocalStorage_BMP::crop_image(ten.data(), seven.data(), 10, 10, 11, 10),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(LocalStorage_BMP::crop_image(nullptr, seven.data(), 10, 10, 7, 7), toU32(CosRet::ARGUMENTBAD));

    const Bytes twoByThree = {1, 2, 3, 4, 5, 6};
    Bytes t(6);
    // rotateBmp transposes: 2 wide by 3 high {1 2 / 3 4 / 5 6} becomes 3 wide by 2 high {1 3 5 / 2
    // 4 6}.
    ASSERT_EQ(LocalStorage_BMP::rotateBmp(2, 3, twoByThree.data(), t.data()), 0u);
    EXPECT_EQ(t, (Bytes{1, 3, 5, 2, 4, 6}));
    EXPECT_EQ(LocalStorage_BMP::rotateBmp(2, 3, twoByThree.data(), nullptr), toU32(CosRet::ARGUMENTBAD));

    const Bytes same = pattern(57 * 46);
    Bytes copy(same.size());
    ASSERT_EQ(LocalStorage_BMP::resaleBmp(57, 46, same.data(), 57, 46, copy.data()), 0u);
    EXPECT_EQ(copy, same);
    unsigned char one = 0;
    const unsigned char pair[2] = {10, 13};
    // Step 2048: the sum starts at 1024, then adds 1024 * 10 + 1024 * 13, giving 24576; 24576 /
    // 2048 = 12.
    ASSERT_EQ(LocalStorage_BMP::resaleBmp(2, 1, pair, 1, 1, &one), 0u);
    EXPECT_EQ(one, 12);
    const unsigned char ends[2] = {0, 255};
    unsigned char three[3];
    // Step floor(2048 / 3) = 682; the middle output covers [682, 1364): 342 parts of 0 and 340
    // parts of 255, plus 341, giving 87041; 87041 / 682 = 127.
    ASSERT_EQ(LocalStorage_BMP::resaleBmp(2, 1, ends, 3, 1, three), 0u);
    EXPECT_EQ(Bytes(three, three + 3), (Bytes{0, 127, 255}));
    const unsigned char ab[2] = {200, 7};
    ASSERT_EQ(LocalStorage_BMP::resaleBmp(1, 2, ab, 1, 3, three), 0u);
    EXPECT_EQ(three[1], (342 * 200 + 340 * 7 + 341) / 682);
    const unsigned char halves[4] = {1, 2, 3, 4};
    unsigned char halved[2];
    // Step 2048: (1024 + 1024 + 2048) / 2048 = 2, and (1024 + 3072 + 4096) / 2048 = 4.
    ASSERT_EQ(LocalStorage_BMP::resaleBmp(4, 1, halves, 2, 1, halved), 0u);
    EXPECT_EQ(Bytes(halved, halved + 2), (Bytes{2, 4})); // halves round upward
}

TEST(DumpImages, RescaleOutsideItsRangeIsRefused)
{
    Bytes src(4096, 9), dst(4096 * 2);
    struct Case {
        uint64_t sw, sh, dw, dh;
    };
    // The step is source * 1024 / target in integer division; the store accepts steps 1 to 3073,
    // so 4096 and 0 are refused, as is any zero size.
    const Case refused[] = {
        {4, 1, 1, 1},    // step 4096: more than four source pixels
        {1, 4, 1, 1},    // the same on rows
        {1, 1, 1025, 1}, // step 0: enlarged 1025 times
        {0, 1, 1, 1},    {1, 0, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 0},
    };
    for (const Case &c : refused)
        EXPECT_EQ(LocalStorage_BMP::resaleBmp(c.sw, c.sh, src.data(), c.dw, c.dh, dst.data()),
                  toU32(CosRet::ARGUMENTBAD))
            << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
    EXPECT_EQ(LocalStorage_BMP::resaleBmp(3, 1, src.data(), 1, 1, dst.data()), 0u);    // step 3072
    EXPECT_EQ(LocalStorage_BMP::resaleBmp(1, 1, src.data(), 1024, 1, dst.data()), 0u); // step 1
    // One pixel enlarged 1024 times reaches the last output pixel too.
    EXPECT_EQ(dst[1023], 9);
    EXPECT_EQ(LocalStorage_BMP::resaleBmp(1, 1, nullptr, 1, 1, dst.data()), toU32(CosRet::ARGUMENTBAD));
}

// Plain double-precision forms of the three operations.
Bytes refCrop(const Bytes &src, uint64_t sw, uint64_t sh, uint64_t dw, uint64_t dh)
{
    Bytes out(dw * dh);
    // An odd difference floors the offset, so the extra pixel is dropped on the right or bottom.
    const uint64_t left = (sw - dw) / 2, top = (sh - dh) / 2;
    for (uint64_t r = 0; r < dh; ++r)
        for (uint64_t c = 0; c < dw; ++c)
            out[r * dw + c] = src[(r + top) * sw + c + left];
    return out;
}

Bytes refTranspose(const Bytes &src, uint64_t w, uint64_t h)
{
    Bytes out(w * h);
    for (uint64_t r = 0; r < h; ++r)
        for (uint64_t c = 0; c < w; ++c)
            out[c * h + r] = src[r * w + c];
    return out;
}

// One output pixel covers [o * step, (o + 1) * step) in 1/1024 source pixels;
// each source pixel weighs its overlap with that interval.
unsigned char refAverage(const std::vector<double> &line, double step, uint64_t o)
{
    // Source pixel j spans [1024 j, 1024 (j + 1)) in these units.
    const double lo = static_cast<double>(o) * step, hi = lo + step;
    // Starting at half a step makes the final floor round to nearest, with halves rounding upward.
    double sum = std::floor(step / 2);
    for (size_t j = 0; j < line.size(); ++j) {
        const double overlap =
            std::min(hi, 1024.0 * static_cast<double>(j + 1)) - std::max(lo, 1024.0 * static_cast<double>(j));
        if (overlap > 0)
            sum += overlap * line[j];
    }
    return static_cast<unsigned char>(std::floor(sum / step));
}

Bytes refRescale(const Bytes &src, uint64_t sw, uint64_t sh, uint64_t dw, uint64_t dh)
{
    // The steps are floored like the integer step the store uses, so the references see the same
    // intervals.
    const double stepV = std::floor(static_cast<double>(sh) * 1024 / static_cast<double>(dh));
    const double stepH = std::floor(static_cast<double>(sw) * 1024 / static_cast<double>(dw));
    // The vertical pass runs first into mid (sw wide, dh high), then the horizontal pass runs;
    // each pass floors, so their order changes results.
    Bytes mid(sw * dh);
    for (uint64_t x = 0; x < sw; ++x) {
        std::vector<double> column(sh);
        for (uint64_t y = 0; y < sh; ++y)
            column[y] = src[y * sw + x];
        for (uint64_t r = 0; r < dh; ++r)
            mid[r * sw + x] = refAverage(column, stepV, r);
    }
    Bytes out(dw * dh);
    for (uint64_t r = 0; r < dh; ++r) {
        std::vector<double> row(mid.begin() + static_cast<long>(r * sw),
                                mid.begin() + static_cast<long>((r + 1) * sw));
        for (uint64_t c = 0; c < dw; ++c)
            out[r * dw + c] = refAverage(row, stepH, c);
    }
    return out;
}

TEST(DumpImages, OperationsMatchThePlainReferenceOnRandomImages)
{
    // A fixed seed makes every failing round reproducible.
    std::mt19937 rng(7410);
    auto pick = [&](uint64_t lo, uint64_t hi) {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    int rescaled = 0;
    for (int round = 0; round < 300; ++round) {
        const uint64_t sw = pick(1, 70), sh = pick(1, 70);
        Bytes src(sw * sh);
        for (auto &b : src)
            b = static_cast<unsigned char>(pick(0, 255));
        SCOPED_TRACE(testing::Message() << sw << "x" << sh << " round " << round);

        // A crop size may be 0; the extra byte keeps cropped.data() a valid pointer for an empty
        // crop, since a null pointer is refused, and it is dropped before comparing.
        const uint64_t cw = pick(0, sw), ch = pick(0, sh);
        Bytes cropped(cw * ch + 1);
        ASSERT_EQ(LocalStorage_BMP::crop_image(src.data(), cropped.data(), sw, sh, cw, ch), 0u);
        cropped.pop_back();
        EXPECT_EQ(cropped, refCrop(src, sw, sh, cw, ch));

        Bytes transposed(sw * sh);
        ASSERT_EQ(LocalStorage_BMP::rotateBmp(sw, sh, src.data(), transposed.data()), 0u);
        EXPECT_EQ(transposed, refTranspose(src, sw, sh));

        // Targets from a third of the source up to a few times it.
        const uint64_t dw = pick((sw + 2) / 3, sw * 3), dh = pick((sh + 2) / 3, sh * 3);
        // This is the same integer step the store computes; rounds outside 1 to 3073 only check
        // the refusal and skip the reference comparison.
        const uint64_t stepW = sw * 1024 / dw, stepH = sh * 1024 / dh;
        Bytes scaled(dw * dh);
        const uint32_t rc = LocalStorage_BMP::resaleBmp(sw, sh, src.data(), dw, dh, scaled.data());
        if (stepW < 1 || stepW > 3073 || stepH < 1 || stepH > 3073) {
            EXPECT_EQ(rc, toU32(CosRet::ARGUMENTBAD));
            continue;
        }
        ASSERT_EQ(rc, 0u) << dw << "x" << dh;
        EXPECT_EQ(scaled, refRescale(src, sw, sh, dw, dh)) << dw << "x" << dh;
        ++rescaled;
    }
    // At least 250 of the 300 rounds must reach the rescale comparison, so the step limit cannot
    // quietly empty the test.
    EXPECT_GT(rescaled, 250);
}

} // namespace
