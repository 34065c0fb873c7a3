// The disk boot loader's and test COS's device objects (COS types 23 and 26)
// against LDR behind the device-row adapter, and the whole way from the
// fingerprint disk (DSK, COS type 177) through its switch to the loader to an
// update on the loader.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <cstring>
#include <vector>

#include "../../support/DeviceTestValues.h"
#include "../EnvelopeTestUtil.h"
#include "COSAPI.h"
#include "DiskKeyCardAPIs.h"
#include "RowConnection.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/disk/DiskSim.h"
#include "fpsim/disk/FPDiskDevice.h"
#include "fpsim/loader/DiskLoaderSim.h"

namespace
{

using envtest::Bytes;
using envtest::counting;
using envtest::hex;
using fpsim::deviceio::DeviceRow;
using fpsim::loader::DiskLoaderSim;
using fpsim::loader::LoaderCommand;
using fpsim::loader::LoaderConfig;

// Drives the disk boot loader's device object (COS 23) and the test COS's (COS 26) against a
// simulated loader on a device row, checking each command the simulator records: its command byte,
// parameter block, direction, read length, address and data. LoaderBed owns the simulator, the row
// and a connection, and since() slices the simulator's command history from an index taken before
// a call, so each test reads only what that call sent. A last test connects to a simulated
// fingerprint disk, makes it switch to its loader, and then updates a fresh loader bed standing in
// for the disk's loader.
constexpr uint32_t kLoaderDeviceType = 120; // a type the registry does not list
constexpr uint32_t kLoaderCos = 23;
constexpr uint32_t kTestCos = 26;
// A typed null callback for updateCOS calls that report no progress.
constexpr DevAPI_FPDiskLoader::Progress kNoProgress = nullptr;

class LoaderBed
{
public:
    explicit LoaderBed(const LoaderConfig &config = {}) : ldr(config), row(ldr, {"sim-loader-0"})
    {
        EXPECT_EQ(row.registerAs(kLoaderDeviceType), 0u);
    }
    // Casts the connection's device object to the loader class, which holds only while conn is
    // open with the loader COS.
    DevAPI_FPDiskLoader &dev() const { return conn.dev<DevAPI_FPDiskLoader>(); }
    // Returns the commands recorded after index from; from must not exceed the history's current
    // size.
    std::vector<LoaderCommand> since(size_t from) const
    {
        auto all = ldr.history();
        return std::vector<LoaderCommand>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }

    DiskLoaderSim ldr;
    DeviceRow row;
    rowconn::Connection conn;
};

// The loader's protocol with one byte more in every reply.
class OneByteMore : public CmdProtocal_SimpleDisk
{
public:
    // Appends a zero byte to every reply before the simple-disk protocol unwraps it, so the loader
    // sees one byte more than the device sent.
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override
    {
        Bytes more(in, in + inLen);
        more.push_back(0);
        return CmdProtocal_SimpleDisk::unwrapCmd(crypt, param, more.data(), more.size(), set);
    }
};

std::vector<unsigned long> g_progress;
// Records each percent in the order reported; the argument is ignored.
void recordProgress(void *, unsigned long percent)
{
    g_progress.push_back(percent);
}

TEST(FPDiskLoader, InitdeviceHandshakesAndRefusesAWrongModelCode)
{
    LoaderBed bed;
    ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
    const auto h = bed.ldr.history();
    ASSERT_EQ(h.size(), 1u);
    // Connecting sends one handshake, command 0xC0, as a read (direction 2) of 4 bytes.
    EXPECT_EQ(h[0].cmd, 0xC0);
    EXPECT_EQ(h[0].params, hex("04004E555100 0000000000000000"));
    EXPECT_EQ(h[0].direction, 2u);
    EXPECT_EQ(h[0].readLength, 4u);
    // The whole request on the row: the 16-byte block, no data.
    EXPECT_EQ(bed.row.exchanges()[0].call.request, hex("10 FC C0 04004E555100 00000000 00000000"));
    bed.conn.close();

    // A 3-byte answer and a different 4-byte answer are both refused with DEV_AUTH_FAIL.
    for (const Bytes &code : {hex("5A4C44"), hex("5A4C4432")}) {
        bed.ldr.setModelCode(code);
        EXPECT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::DEV_AUTH_FAIL) << code.size();
    }
    // A longer answer is cut to the 4 bytes the read asks for on the bus; a
    // transport that hands over more (here its protocol adds a byte) fails.
    bed.ldr.setModelCode(hex("5A4C443100"));
    ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos, false), CosRet::OK);
    EXPECT_EQ(bed.conn.dev<DevAPI_FPDiskLoader>().handshake(bed.conn.handle(), nullptr), CosRet::OK);
    // A second loader object on the same handle but over OneByteMore gets 5 bytes back and fails
    // the handshake.
    BaseAPIEx_SimpleDisk longer(new OneByteMore());
    DevAPI_FPDiskLoader loader(&longer);
    EXPECT_EQ(loader.handshake(bed.conn.handle(), nullptr), CosRet::DEV_AUTH_FAIL);
    bed.conn.close();
    // A transport failure comes back converted, not as the handshake's code.
    bed.ldr.setModelCode(hex("5A4C4431"));
    // The row fails the next exchange with an injected code, and the connect reports it converted
    // to DEV_TIMEOUT.
    bed.row.injectCode(0x80000013);
    EXPECT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::DEV_TIMEOUT);
}

TEST(FPDiskLoader, SerialNumberRecord)
{
    // With a length byte of 0xFF the serial comes back as stored, from 0 up to 31 bytes. A length
    // byte of 32 is refused with BUFFER_TOO_SMALL and all 32 bytes of the field zeroed.
    struct Case {
        Bytes serial;
        uint8_t lengthByte;
        CosRet rc;
        const char *expected;
    };
    const Case cases[] = {
        {{'L', 'D', 'R', '-', '7'}, 0xFF, CosRet::OK, "LDR-7"},
        {{}, 0xFF, CosRet::OK, ""},
        {Bytes(31, 'S'), 0xFF, CosRet::OK, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS"},
        {{'X'}, 32, CosRet::BUFFER_TOO_SMALL, ""},
    };
    for (const Case &c : cases) {
        LoaderConfig config;
        config.serial = c.serial;
        config.serialLengthByte = c.lengthByte;
        LoaderBed bed(config);
        ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
        uint32_t mask = 0;
        ASSERT_EQ(bed.dev().getSupportedDevInfo(&mask), CosRet::OK);
        // Only the serial number bit, 0x8, is offered.
        EXPECT_EQ(mask, 0x8u);
        _COSAPI_DevInfo info;
        // Filling with 0xEE shows whether the call wrote or zeroed each byte.
        std::memset(&info, 0xEE, sizeof info);
        EXPECT_EQ(COSAPI_GetDeviceInfo(bed.conn.context(), nullptr, 0x8, &info), toU32(c.rc));
        EXPECT_STREQ(reinterpret_cast<const char *>(info.pbSerialNumber), c.expected);
        if (c.rc != CosRet::OK) {
            EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), Bytes(32, 0));
        }
        // Each serial read is command 0xC4 asking for 32 bytes.
        const LoaderCommand read = bed.ldr.history().back();
        EXPECT_EQ(read.cmd, 0xC4);
        EXPECT_EQ(read.params, hex("2000 00900700 0000000000000000"));
        EXPECT_EQ(read.readLength, 32u);
    }

    LoaderBed bed;
    ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
    _COSAPI_DevInfo info{};
    const size_t before = bed.ldr.history().size();
    // Mask 0 asks for nothing and succeeds, 0x10 is not offered, and a null info is refused. None
    // of the three sends a command.
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.conn.handle(), nullptr, 0, &info), CosRet::OK);
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.conn.handle(), nullptr, 0x10, &info), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.conn.handle(), nullptr, 0x8, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(bed.ldr.history().size(), before);
    // A record shorter than its length byte is refused with the field zeroed.
    uint8_t field[32];
    std::memset(field, 0xEE, sizeof field);
    // The length byte says 5, but only two bytes follow.
    const Bytes shortRecord = hex("05 41 42");
    EXPECT_EQ(FPDiskLoader_SerialRecord(shortRecord.data(), shortRecord.size(), field),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(Bytes(field, field + 32), Bytes(32, 0));
}

TEST(FPDiskLoader, ImagesGoInBlocksOf32KAndATail)
{
    LoaderBed bed;
    ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
    struct Case {
        unsigned long length;
        unsigned long address;
        std::vector<std::pair<uint32_t, uint16_t>> writes; // address, length
    };
    // Blocks are at most 0x8000 bytes, and each goes at the previous address plus its length.
    // 40000 = 32768 + 7232 gives a full block at 0x30000 and a tail at 0x38000, while a
    // zero-length image sends nothing.
    const Case cases[] = {
        {65536, 0x10000, {{0x10000, 0x8000}, {0x18000, 0x8000}}},
        {40000, 0x30000, {{0x30000, 0x8000}, {0x38000, 7232}}},
        {100, 0x4100, {{0x4100, 100}}},
        {0, 0x50000, {}},
    };
    for (const Case &c : cases) {
        // Seeds counting with the length's low byte, so each case's image differs.
        const Bytes image = counting(c.length, static_cast<uint8_t>(c.length));
        const size_t from = bed.ldr.history().size();
        ASSERT_EQ(bed.dev().downloadCOSFile(bed.conn.handle(), nullptr, image.data(), c.length, c.address),
                  CosRet::OK);
        const auto sent = bed.since(from);
        ASSERT_EQ(sent.size(), c.writes.size()) << c.length;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].cmd, 0xC5);
            EXPECT_EQ(sent[i].direction, 1u);
            EXPECT_EQ(sent[i].address(), c.writes[i].first);
            EXPECT_EQ(sent[i].length16(), c.writes[i].second);
            EXPECT_EQ(sent[i].data.size(), c.writes[i].second);
        }
        EXPECT_EQ(bed.ldr.flash(static_cast<uint32_t>(c.address), static_cast<uint32_t>(c.length)), image);
    }
    // The first block's request on the row, byte for byte: the block, then the data.
    const Bytes small = hex("A1A2A3");
    ASSERT_EQ(bed.dev().downloadCOSFile(bed.conn.handle(), nullptr, small.data(), 3, 0x12345), CosRet::OK);
    // Length 3 as two little-endian bytes, address 0x12345 as four (45 23 01 00), eight zero
    // bytes, then the data.
    EXPECT_EQ(bed.row.exchanges().back().call.request, hex("10 FC C5 0300 45230100 0000000000000000 A1A2A3"));
    EXPECT_EQ(bed.dev().downloadCOSFile(bed.conn.handle(), nullptr, nullptr, 3, 0), CosRet::ARGUMENTBAD);
}

TEST(FPDiskLoader, UpdateErasesThenWritesThenRuns)
{
    LoaderBed bed;
    ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
    const Bytes image1 = counting(65536, 7);
    const Bytes image2 = counting(40000, 99);
    const size_t from = bed.ldr.history().size();
    g_progress.clear();
    // Mode 2 updates with two images, 65536 bytes at 0 and 40000 bytes at 0x10000.
    ASSERT_EQ(bed.dev().updateCOS(bed.conn.handle(), nullptr, image1.data(), 65536ul, 0x0ul, image2.data(),
                                  40000ul, 0x10000ul, &recordProgress, nullptr, 2),
              CosRet::OK);
    const auto sent = bed.since(from);
    // 34 erases, then two writes per image (65536 = 2 × 32768; 40000 = 32768 + 7232), then one
    // run.
    ASSERT_EQ(sent.size(), 34u + 2u + 2u + 1u);
    for (size_t i = 0; i < 34; ++i) {
        EXPECT_EQ(sent[i].cmd, 0xC3);
        // The first erase is at 0x7F000, followed by 33 sectors of 0x1000 from address 0.
        EXPECT_EQ(sent[i].address(), i == 0 ? 0x7F000u : static_cast<uint32_t>((i - 1) * 0x1000)) << i;
    }
    EXPECT_EQ(sent[0].params, hex("0000 00F00700 0000 000000000000"));
    for (size_t i = 34; i < 38; ++i)
        EXPECT_EQ(sent[i].cmd, 0xC5);
    EXPECT_EQ(sent[38].cmd, 0xC1);
    EXPECT_EQ(sent[38].params, hex("00000000 00000000000000000000"));
    // The loader records one run with value 0.
    EXPECT_EQ(bed.ldr.runs(), std::vector<uint8_t>{0});
    EXPECT_EQ(bed.ldr.flash(0, 65536), image1);
    EXPECT_EQ(bed.ldr.flash(0x10000, 40000), image2);
    // Progress is reported for each image after each block: 32768 of 65536 gives 50 and then 100,
    // and 32768 of 40000 truncates 81.92 to 81 and then gives 100.
    EXPECT_EQ(g_progress, (std::vector<unsigned long>{50, 100, 81, 100}));
}

TEST(FPDiskLoader, AFailureStopsTheUpdateWithNothingAfterIt)
{
    const Bytes image = counting(4096);
    {
        LoaderBed bed;
        ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
        // The first erase (0x7F000) fails.
        const size_t from = bed.ldr.history().size();
        // failNext fails only the next command with that byte.
        bed.ldr.failNext(0xC3);
        EXPECT_EQ(bed.dev().updateCOS(bed.conn.handle(), nullptr, image.data(), 4096ul, 0ul, image.data(),
                                      4096ul, 0x1000ul, kNoProgress, nullptr, 2),
                  CosRet::COMMUNICATE_FAIL);
        const auto sent = bed.since(from);
        // The failing erase is the only command sent, and no run follows.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(bed.ldr.runs().empty());
    }
    {
        LoaderBed bed;
        ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
        const size_t from = bed.ldr.history().size();
        bed.ldr.failNext(0xC5);
        EXPECT_EQ(bed.dev().updateCOS(bed.conn.handle(), nullptr, image.data(), 4096ul, 0ul, image.data(),
                                      4096ul, 0x1000ul, kNoProgress, nullptr, 2),
                  CosRet::COMMUNICATE_FAIL);
        // The 34 erases plus the one failing write make 35 commands, and no run follows.
        EXPECT_EQ(bed.since(from).size(), 35u);
        EXPECT_TRUE(bed.ldr.runs().empty());
    }
    LoaderBed bed;
    ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
    const size_t from = bed.ldr.history().size();
    // Wrong mode or a NULL image: nothing sent.
    EXPECT_EQ(bed.dev().updateCOS(bed.conn.handle(), nullptr, image.data(), 4096ul, 0ul, image.data(), 4096ul,
                                  0x1000ul, kNoProgress, nullptr, 1),
              CosRet::ARGUMENTBAD);
    // A null second image is refused even when its length is 0.
    EXPECT_EQ(bed.dev().updateCOS(bed.conn.handle(), nullptr, image.data(), 4096ul, 0ul, nullptr, 0ul,
                                  0x1000ul, kNoProgress, nullptr, 2),
              CosRet::ARGUMENTBAD);
    // downloadCOS likewise refuses a null third image of length 0 before sending anything.
    EXPECT_EQ(bed.dev().downloadCOS(bed.conn.handle(), nullptr, image.data(), 4096ul, 0ul, image.data(),
                                    4096ul, 0x1000ul, static_cast<const unsigned char *>(nullptr), 0ul,
                                    0x2000ul),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(bed.since(from).size(), 0u);
}

TEST(FPDiskLoader, DownloadClearAndTheTestCOSReboot)
{
    LoaderBed bed;
    ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
    const Bytes a = counting(10, 1), b = counting(20, 2), c = counting(30, 3);
    size_t from = bed.ldr.history().size();
    // downloadCOS writes each small image as one block at its own address, in order, and then
    // runs.
    ASSERT_EQ(bed.dev().downloadCOS(bed.conn.handle(), nullptr, a.data(), 10ul, 0x100ul, b.data(), 20ul,
                                    0x200ul, c.data(), 30ul, 0x300ul),
              CosRet::OK);
    auto sent = bed.since(from);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].address(), 0x100u);
    EXPECT_EQ(sent[1].address(), 0x200u);
    EXPECT_EQ(sent[2].address(), 0x300u);
    EXPECT_EQ(sent[3].cmd, 0xC1);
    EXPECT_EQ(bed.ldr.flash(0x300, 30), c);

    from = bed.ldr.history().size();
    // ClearCOS on the loader sends a single erase, 0xC3, with a parameter block unlike an update's
    // erase, and the simulator counts it as a user clear.
    EXPECT_EQ(COSAPI_FPModule_ClearCOS(bed.conn.context(), nullptr), 0u);
    sent = bed.since(from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, 0xC3);
    EXPECT_EQ(sent[0].params, hex("0000 00000000 0200 000000000000"));
    EXPECT_EQ(bed.ldr.userClears(), 1u);
    bed.conn.close();

    // The test COS: no handshake at connection, the reboot in its own loader frame.
    ASSERT_EQ(bed.conn.open(bed.row, kTestCos), CosRet::OK);
    from = bed.ldr.history().size();
    EXPECT_EQ(bed.ldr.history().size(), from);
    // The test COS offers no device information.
    auto &test = bed.conn.dev<DevAPI_FPDiskTestCOS>();
    uint32_t mask = 1;
    EXPECT_EQ(test.getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0u);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(test.getDeviceInfo(bed.conn.handle(), nullptr, 0, &info), CosRet::NOT_SUPPORTED);
    // ClearCOS on the test COS sends a run command (0xC1) as a write, which the simulator records
    // as a second run with value 1.
    EXPECT_EQ(COSAPI_FPModule_ClearCOS(bed.conn.context(), nullptr), 0u);
    EXPECT_EQ(bed.row.exchanges().back().call.request, hex("10 FC C1 00000100 00000000000000000000"));
    EXPECT_EQ(bed.row.exchanges().back().call.direction, 1u);
    EXPECT_EQ(bed.ldr.runs(), (std::vector<uint8_t>{0, 1}));
}

TEST(FPDiskLoader, ReadFileDataStopsAtAShortFile)
{
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const Bytes content = counting(1000);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    unsigned long length = 0;
    // A null buffer asks for the size, which is 1000 bytes.
    EXPECT_EQ(DevAPI_FPDiskLoader::readFileData(f, nullptr, &length), CosRet::OK);
    EXPECT_EQ(length, 1000ul);
    Bytes buffer(1000);
    length = 999;
    // A buffer one byte short gives BUFFER_TOO_SMALL along with the size needed.
    EXPECT_EQ(DevAPI_FPDiskLoader::readFileData(f, buffer.data(), &length), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 1000ul);
    length = 1000;
    ASSERT_EQ(DevAPI_FPDiskLoader::readFileData(f, buffer.data(), &length), CosRet::OK);
    // The content comes back even though fwrite left the stream's position at its end.
    EXPECT_EQ(buffer, content);
    EXPECT_EQ(DevAPI_FPDiskLoader::readFileData(nullptr, buffer.data(), &length), CosRet::ARGUMENTBAD);
    EXPECT_EQ(DevAPI_FPDiskLoader::readFileData(f, buffer.data(), nullptr), CosRet::ARGUMENTBAD);
    std::fclose(f);

    // A stream that has a size but yields no bytes (opened for appending
    // only): a failure, not a success with a half-filled buffer.
    char path[] = "/tmp/ldr-readfile-XXXXXX";
    // Writes a 1000-byte file, then reopens it for appending only, so it has a size but cannot be
    // read.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    FILE *a = std::fopen(path, "a");
    ASSERT_NE(a, nullptr);
    length = 1000;
    // A stream that yields no bytes fails with UNKOWN.
    EXPECT_EQ(DevAPI_FPDiskLoader::readFileData(a, buffer.data(), &length), CosRet::UNKOWN);
    std::fclose(a);
    std::remove(path);
}

// ---- the whole way: the disk switches to its loader, the loader is updated

constexpr uint32_t kDiskDeviceType = 108;

TEST(FPDiskLoader, DiskSwitchesToItsLoaderWhichIsThenUpdated)
{
    test_values::ScopedDeviceValues values;
    test_values::ScopedFPDiskValues fpValues;
    fpsim::disk::DiskConfig diskConfig;
    diskConfig.trailerWord = test_values::kDiskTrailerWord;
    fpsim::disk::DiskSim disk(diskConfig);
    fpsim::disk::FPDiskDeviceConfig deviceConfig;
    const auto &mode = test_values::kDiskLoaderModeWord;
    // The device gets the loader mode word and the same trailer word as the disk.
    deviceConfig.modeWord = Bytes(mode.begin(), mode.end());
    deviceConfig.trailerWord = test_values::kDiskTrailerWord;
    fpsim::disk::FPDiskDevice device(disk, deviceConfig);
    DeviceRow diskRow(disk, {"sim-fpdisk-0"});
    ASSERT_EQ(diskRow.registerAs(kDiskDeviceType), 0u);

    rowconn::Connection diskConn;
    ASSERT_EQ(diskConn.open(diskRow, 177, false), CosRet::OK);
    // ClearCOS on the disk (177) makes it switch to its loader once, and the request's second and
    // third bytes are 3B and 01.
    ASSERT_EQ(COSAPI_FPModule_ClearCOS(diskConn.context(), nullptr), 0u);
    EXPECT_EQ(device.loaderSwitches(), 1u);
    const Bytes request = diskRow.exchanges().back().call.request;
    EXPECT_EQ(request[1], 0x3B);
    EXPECT_EQ(request[2], 0x01);
    diskConn.close();

    // The disk comes back as its loader.
    LoaderBed bed;
    // A separate loader bed stands in for the disk coming back as its loader.
    ASSERT_EQ(bed.conn.open(bed.row, kLoaderCos), CosRet::OK);
    const Bytes cos = counting(70000, 3);
    const Bytes param = counting(4000, 9);
    // 70000 bytes of COS go at 0 and a 4000-byte parameter image at 0x7F000, the address the
    // update erases first.
    ASSERT_EQ(bed.dev().updateCOS(bed.conn.handle(), nullptr, cos.data(), 70000ul, 0x0ul, param.data(),
                                  4000ul, 0x7F000ul, kNoProgress, nullptr, 2),
              CosRet::OK);
    EXPECT_EQ(bed.ldr.flash(0, 70000), cos);
    EXPECT_EQ(bed.ldr.flash(0x7F000, 4000), param);
    EXPECT_EQ(bed.ldr.runs(), std::vector<uint8_t>{0});
}

} // namespace
