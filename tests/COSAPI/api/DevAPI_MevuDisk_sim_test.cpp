// The Mevu disk's device object (COS type 13) against DSK with the
// fingerprint-disk behaviour and its Mevu CDB variants behind the
// device-row adapter (device type 108); the device-held tag and text come
// from the test values on both sides.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DiskRowBed.h"
#include "DiskKeyCardAPIs.h"

namespace
{

using namespace disktest;

const Bytes kRandomCdb = hex("3C060100 00000000 01000000 00004F00");
const Bytes kAuthCdb = hex("3B070100 00000000 01000000 00004F00");
const Bytes kConnectCdb = hex("3B030500 00000000 00000000 00014F00");
const Bytes kDisconnectCdb = kConnectCdb;
const Bytes kDiskInfoCdb = hex("3C050100 00000000 01000000 00004F00");

// Factory callback handed to connectRow. It ignores the requested COS type and always builds COS
// type 13, so every bed gets the Mevu device object whatever the row reports.
CosRet buildMevu(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, 13, out);
}

// Returns the random the simulated device gives back: 32 bytes counting up from 0xC0, so byte 0 is
// 0xC0 and byte 31 is 0xDF. Tests both load it into the device config and recompute it, to decrypt
// the auth block and to check what genRandom returns.
Bytes mevuRandom()
{
    Bytes r(32);
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(0xC0 + i);
    return r;
}

// disk is declared before device and row, so it is fully built before both take it in their
// constructors; the scoped value holders are declared first of all and so live for the whole bed.
class MevuBed
{
public:
    // setup runs after the defaults are filled in, so a test can override any field before the
    // device is built. mark is taken after connecting, so cdbsSince leaves out the random, auth
    // and connect CDBs sent while connecting.
    explicit MevuBed(const std::function<void(FPDiskDeviceConfig &)> &setup = {})
        : disk(diskConfig()), device(disk, deviceConfig(setup)), row(disk, {"sim-fpdisk-0"})
    {
        EXPECT_EQ(row.registerAs(108), 0u);
        connectCode = disktest::connectRow(buildMevu, &ctx);
        mark = cdbs().size();
    }
    // Tests that close the context themselves set ctx to null, so the destructor disconnects only
    // a context that is still open.
    ~MevuBed()
    {
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
    }
    static DiskConfig diskConfig() { return disktest::diskConfig(arr(test_values::kMevuChannelKey)); }
    static FPDiskDeviceConfig deviceConfig(const std::function<void(FPDiskDeviceConfig &)> &setup)
    {
        FPDiskDeviceConfig c;
        c.channelKey = arr(test_values::kMevuChannelKey);
        c.trailerWord = test_values::kDiskTrailerWord;
        c.mevuRandom = mevuRandom();
        c.mevuTag = arr(test_values::kMevuAuthTag);
        c.mevuText = arr(test_values::kMevuAuthText);
        if (setup)
            setup(c);
        return c;
    }
    // A reference dynamic_cast throws std::bad_cast if the instance's device object is not a
    // DevAPI_MevuDisk, so a wrong object fails the test instead of being used.
    DevAPI_MevuDisk &dev() const { return dynamic_cast<DevAPI_MevuDisk &>(*ctx->instance->m_devAPI); }
    void *handle() const { return ctx->handle; }
    std::vector<RowCall> sends() const { return disktest::sendCalls(row); }
    // Returns one CDB per send call, in order. from skips the first from sends, so a count taken
    // earlier yields only the CDBs sent after it.
    std::vector<Bytes> cdbs(size_t from = 0) const
    {
        std::vector<Bytes> out;
        const auto all = sends();
        for (size_t i = from; i < all.size(); ++i)
            out.push_back(cdbOf(all[i]));
        return out;
    }
    std::vector<Bytes> cdbsSince() const { return cdbs(mark); }
    // Disk commands (framed) the disk took since the mark.
    std::vector<uint8_t> commands() const
    {
        std::vector<uint8_t> out;
        // Only history records with commandBlock set add their command byte; callers take the size
        // before a call and search only past that point.
        for (const auto &r : disk.history())
            if (r.commandBlock)
                out.push_back(r.command);
        return out;
    }

    test_values::ScopedDeviceValues values;
    test_values::ScopedFPDiskValues fpValues;
    DiskSim disk;
    FPDiskDevice device;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
    uint32_t connectCode = 0;
    // Holds the number of CDBs sent when it was last set; tests move it before each step to
    // isolate that step's CDBs.
    size_t mark = 0;
};

TEST(MevuDiskInit, RandomThenEncryptedAuthBlockThenConnect)
{
    MevuBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    const auto calls = bed.sends();
    // Connecting makes exactly three sends, in this order: random, auth block, connect.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(bed.cdbs(), (std::vector<Bytes>{kRandomCdb, kAuthCdb, kConnectCdb}));
    // The block: tag, 0B, text and zero, under the reversed random.
    const Bytes sent(calls[1].call.request.begin() + 17, calls[1].call.request.end());
    const Bytes random = mevuRandom();
    // The key is the random in reverse byte order, so key byte 0 is 0xDF and key byte 31 is 0xC0.
    // The false argument decrypts.
    const Bytes plain = DiskSim::aes256Ecb(Bytes(random.rbegin(), random.rend()), sent, false);
    // The expected plaintext is 512 bytes: the tag from byte 0, 0x0B at byte 32, the text from
    // byte 33, and zeros to the end.
    Bytes want(512, 0);
    const Bytes tag = arr(test_values::kMevuAuthTag), text = arr(test_values::kMevuAuthText);
    std::copy(tag.begin(), tag.end(), want.begin());
    want[32] = 0x0B;
    std::copy(text.begin(), text.end(), want.begin() + 33);
    EXPECT_EQ(plain, want);
    EXPECT_EQ(bed.device.authResults(), std::vector<bool>{true});
    EXPECT_TRUE(bed.device.controllerConnected());
    EXPECT_TRUE(bed.dev().controllerConnected());
    // Closing sends the disconnect block.
    EXPECT_EQ(COSAPI_DisConnect(bed.ctx, nullptr), kOK);
    bed.ctx = nullptr;
    EXPECT_FALSE(bed.device.controllerConnected());
    // kDisconnectCdb has the same bytes as kConnectCdb, so only its position after the mark shows
    // it is the disconnect.
    EXPECT_EQ(bed.cdbsSince(), std::vector<Bytes>{kDisconnectCdb});
}

TEST(MevuDiskInit, FailedAuthWriteGivesDevAuthFailAndNoConnect)
{
    MevuBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    // The fault is set, then the controller link is dropped so initdevice starts over, and the
    // mark is moved after that so only initdevice's CDBs count.
    bed.device.configure([](FPDiskDeviceConfig &c) { c.authWriteFault = true; });
    bed.dev().disconnectThirdParty(bed.handle(), nullptr);
    bed.mark = bed.cdbs().size();
    EXPECT_EQ(toU32(bed.dev().initdevice(bed.handle(), nullptr, nullptr, 0)), toU32(CosRet::DEV_AUTH_FAIL));
    // Both the random read and the auth CDB go out; the connect CDB never follows the failed auth.
    EXPECT_EQ(bed.cdbsSince(), (std::vector<Bytes>{kRandomCdb, kAuthCdb}));
    EXPECT_FALSE(bed.device.controllerConnected());
    // A failed random read is returned as it is, before any block.
    bed.mark = bed.cdbs().size();
    // The injected code fails the random read, so initdevice returns the transport's failure
    // rather than DEV_AUTH_FAIL.
    bed.row.injectCode(0x80000003);
    const uint32_t rc = toU32(bed.dev().initdevice(bed.handle(), nullptr, nullptr, 0));
    EXPECT_NE(rc, kOK);
    EXPECT_NE(rc, toU32(CosRet::DEV_AUTH_FAIL));
}

// The disconnect block at closing fails on the bus: closing still closes the
// device and succeeds, since the disk drops the controller connection with
// the device anyway and nothing is left for the caller to undo.
TEST(MevuDiskInit, AFailedDisconnectBlockStillClosesTheDevice)
{
    struct Case {
        const char *what;
        std::function<void(DeviceRow &)> fault;
    };
    const Case cases[] = {
        {"device gone", [](DeviceRow &r) { r.injectCode(0x80000003); }},
        {"no reply", [](DeviceRow &r) { r.injectCode(0x80000013); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MevuBed bed;
        ASSERT_EQ(bed.connectCode, kOK);
        ASSERT_TRUE(bed.dev().controllerConnected());
        // Calls are cleared so the close's own calls start at index 0.
        bed.row.clearCalls();
        c.fault(bed.row);
        EXPECT_EQ(COSAPI_DisConnect(bed.ctx, nullptr), kOK);
        bed.ctx = nullptr;
        const auto calls = bed.row.calls();
        // Closing makes two calls: the failed disconnect block, then the row's DisConnect, which
        // still succeeds.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].entry, RowCall::Entry::SendCmd);
        EXPECT_EQ(Bytes(calls[0].call.request.begin() + 1, calls[0].call.request.begin() + 17), kDisconnectCdb);
        EXPECT_NE(calls[0].code, kOK) << "the block did not arrive";
        EXPECT_EQ(calls[1].entry, RowCall::Entry::DisConnect);
        EXPECT_EQ(calls[1].code, kOK);
        // The simulated disk still shows the controller as connected because the block never
        // reached it, yet closing reports OK.
        EXPECT_TRUE(bed.device.controllerConnected()) << "the disk never saw the block";
    }
}

TEST(MevuDiskRandom, LengthsAndShortReplies)
{
    MevuBed bed;
    DevAPI_MevuDisk &d = bed.dev();
    uint64_t length = 0;
    // A null output with a length pointer only reports the random's length of 32.
    EXPECT_EQ(toU32(d.genRandom(bed.handle(), nullptr, nullptr, &length)), kOK);
    EXPECT_EQ(length, 32u);
    uint8_t out[33] = {};
    // 31 is one short of 32 and is refused; 33 is accepted and set back to the 32 bytes written.
    length = 31;
    EXPECT_EQ(toU32(d.genRandom(bed.handle(), nullptr, out, &length)), toU32(CosRet::BUFFER_TOO_SMALL));
    length = 33;
    EXPECT_EQ(toU32(d.genRandom(bed.handle(), nullptr, out, &length)), kOK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(Bytes(out, out + 32), mevuRandom());
    EXPECT_EQ(toU32(d.genRandom(bed.handle(), nullptr, out, nullptr)), toU32(CosRet::ARGUMENTBAD));
    // Replies cut to 33 or to 2 bytes are refused without touching out, which still holds 0xEE; a
    // reply cut to 34 bytes is accepted below.
    for (uint64_t keep : {33u, 2u}) {
        bed.row.injectShortRead(keep);
        length = 32;
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(toU32(d.genRandom(bed.handle(), nullptr, out, &length)),
                  toU32(CosRet::RECEIVE_DATA_INVALID))
            << keep;
        EXPECT_EQ(out[0], 0xEE);
    }
    bed.row.injectShortRead(34);
    length = 32;
    EXPECT_EQ(toU32(d.genRandom(bed.handle(), nullptr, out, &length)), kOK);
}

TEST(MevuDiskAuth, KeysOtherThan32BytesAreRefusedUnsent)
{
    MevuBed bed;
    const Bytes key(33, 0x11);
    // A length of 31, 0 or 33 is refused even though the buffer holds 33 bytes, and so is a null
    // key with length 32. No CDB follows the mark, so all these checks happen before anything is
    // sent.
    for (uint64_t n : {31u, 0u, 33u})
        EXPECT_EQ(toU32(bed.dev().devAuth(bed.handle(), nullptr, key.data(), n)), toU32(CosRet::ARGUMENTBAD))
            << n;
    EXPECT_EQ(toU32(bed.dev().devAuth(bed.handle(), nullptr, nullptr, 32)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_TRUE(bed.cdbsSince().empty());
}

TEST(MevuDiskInfo, VersionTextsAndSerials)
{
    // version holds info.version's four bytes as stored in memory. The cases show the layout:
    // "3.45" gives 03 00 04 05, that is the major digit, a zero, then the two minor digits. A
    // version failure stops before the serial is read, and the serial 33 case keeps its version,
    // so the version is read first.
    struct Case {
        const char *what;
        std::string text;
        size_t serialLength;
        uint32_t mask;
        uint32_t code;
        Bytes version; // the word's bytes after the call
        bool serialRead;
    };
    const Case cases[] = {
        {"3.45", "MevuFW-v3.45", 6, 0x18, kOK, hex("03000405"), true},
        {"1.23", "X-v1.23 build", 6, 0x10, kOK, hex("01000203"), false},
        {"zero in text", std::string("A-v2.10\0tail", 12), 6, 0x18, kOK, hex("02000100"), true},
        {"short", "MevuFW-v3.", 6, 0x18, toU32(CosRet::RECEIVE_DATA_INVALID), hex("00000000"), false},
        {"no -v", "MevuFW 3.45", 6, 0x18, toU32(CosRet::RECEIVE_DATA_INVALID), hex("00000000"), false},
        {"-v at end", "abc-v", 6, 0x18, toU32(CosRet::RECEIVE_DATA_INVALID), hex("00000000"), false},
        {"serial 32", "F-v3.45", 32, 0x18, kOK, hex("03000405"), true},
        {"serial 33", "F-v3.45", 33, 0x18, toU32(CosRet::BUFFER_TOO_SMALL), hex("03000405"), true},
        {"serial only", "none", 5, 0x8, kOK, hex("00000000"), true},
    };
    for (const Case &c : cases) {
        // The serial is 'A', 'B', … and wraps after 26 bytes.
        Bytes serial(c.serialLength);
        for (size_t i = 0; i < serial.size(); ++i)
            serial[i] = static_cast<uint8_t>('A' + i % 26);
        MevuBed bed([&](FPDiskDeviceConfig &cfg) {
            cfg.versionText = Bytes(c.text.begin(), c.text.end());
            cfg.diskId = serial;
        });
        const size_t before = bed.commands().size();
        _COSAPI_DevInfo info;
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(toU32(bed.dev().getDeviceInfo(bed.handle(), nullptr, c.mask, &info)), c.code) << c.what;
        uint8_t word[4];
        std::memcpy(word, &info.version, 4);
        EXPECT_EQ(Bytes(word, word + 4), c.version) << c.what;
        const auto commands = bed.commands();
        const bool serialRead = std::find(commands.begin() + static_cast<std::ptrdiff_t>(before),
                                          commands.end(), 0x7E) != commands.end();
        EXPECT_EQ(serialRead, c.serialRead) << c.what;
        // On success with flag 0x8 the serial is copied, followed by a zero byte when it is
        // shorter than 32.
        if (c.code == kOK && (c.mask & 0x8)) {
            EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + serial.size()), serial) << c.what;
            if (serial.size() < 32) {
                EXPECT_EQ(info.pbSerialNumber[serial.size()], 0) << c.what;
            }
        }
    }
    // Through the function interface; other flags are not offered.
    MevuBed bed([](FPDiskDeviceConfig &c) { c.versionText = {'M', '-', 'v', '4', '.', '5', '6'}; });
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x18, &info), kOK);
    // The digits 4, 5, 6 give the bytes 04 00 05 06, which read as the little-endian word
    // 0x06050004.
    EXPECT_EQ(info.version, 0x06050004u);
    // 0x20 is outside the supported mask 0x18, so it is refused.
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.handle(), nullptr, 0x20, &info), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.handle(), nullptr, 0x8, nullptr), CosRet::ARGUMENTBAD);
    uint32_t mask = 0;
    EXPECT_EQ(bed.dev().getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0x18u);
}

TEST(MevuDiskInfo, FormatAndDiskInformation)
{
    Bytes record(48);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>('a' + i % 26);
    // The first four bytes become two words read low byte first: 34 12 gives 0x1234 and 78 56
    // gives 0x5678. Bytes 4–11, 12–27 and 28–47 fill the three text fields.
    record[0] = 0x34;
    record[1] = 0x12;
    record[2] = 0x78;
    record[3] = 0x56;
    MevuBed bed([&](FPDiskDeviceConfig &c) { c.mevuDiskInfo = record; });
    EXPECT_EQ(COSAPI_FormatDevice(bed.ctx, nullptr, 0, nullptr, 0), kOK);
    EXPECT_EQ(bed.device.formats(), 1u);

    _Mevu_DiskInfo info;
    // Filling with a nonzero byte means the string comparisons pass only if the call writes each
    // text and a zero after it.
    std::memset(&info, 0x7A, sizeof info);
    bed.mark = bed.cdbs().size();
    EXPECT_EQ(toU32(bed.dev().getDiskInfo(bed.handle(), nullptr, &info)), kOK);
    EXPECT_EQ(bed.cdbsSince(), std::vector<Bytes>{kDiskInfoCdb});
    EXPECT_EQ(info.word0, 0x1234);
    EXPECT_EQ(info.word1, 0x5678);
    EXPECT_EQ(std::string(info.text8), std::string(record.begin() + 4, record.begin() + 12));
    EXPECT_EQ(std::string(info.text16), std::string(record.begin() + 12, record.begin() + 28));
    EXPECT_EQ(std::string(info.text20), std::string(record.begin() + 28, record.begin() + 48));
    EXPECT_EQ(toU32(bed.dev().getDiskInfo(bed.handle(), nullptr, nullptr)), toU32(CosRet::ARGUMENTBAD));
}

TEST(MevuDiskInfo, VersionReaderEdges)
{
    // Starting from 9s shows that a refused text leaves the word unchanged.
    uint8_t word[4] = {9, 9, 9, 9};
    const std::string four = "-v1.2";
    // "-v1.2" has only three characters after -v and is refused; "-v1.23" has four and gives 01 00
    // 02 03.
    EXPECT_EQ(DiskReply_MevuVersion(reinterpret_cast<const uint8_t *>(four.data()), four.size(), word),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(Bytes(word, word + 4), hex("09090909"));
    const std::string five = "-v1.23";
    EXPECT_EQ(DiskReply_MevuVersion(reinterpret_cast<const uint8_t *>(five.data()), five.size(), word),
              CosRet::OK);
    EXPECT_EQ(Bytes(word, word + 4), hex("01000203"));
    EXPECT_EQ(DiskReply_MevuVersion(nullptr, 0, word), CosRet::RECEIVE_DATA_INVALID);
}

} // namespace
