// The tax-disk object (COS type 59) against DSK with the fingerprint disk's
// and the tax disk's behaviour behind the device-row adapter (device type
// 108): the APDUs inside the encrypted command block, the response copies and
// their bounds, the refusals before anything is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DiskRowBed.h"
#include "DiskKeyCardAPIs.h"
#include "RecvParser_SKF.h"
#include "fpsim/disk/TaxDisk.h"

namespace
{

using namespace disktest;
using fpsim::disk::TaxDisk;

// The KEZU connection's pauses are not waited out.
void noSleep(uint64_t) {}
// Filling every random request with 0x5A makes any bytes the library draws through the environment
// the same on every run.
int fixedRandom(uint8_t *out, uint64_t length)
{
    std::memset(out, 0x5A, length);
    return 1;
}
// Installed by TaxBed before it connects and cleared again in its destructor.
const FPDiskEnvironment kTestEnvironment = {noSleep, fixedRandom};

// Factory hook for connectRow: it ignores the requested COS type and always builds COS type 59.
CosRet buildTax(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, 59, out);
}

// One simulated disk, shared by reference with the device, the tax-disk behaviour and the row
// adapter, registered as device type 108 and connected; `mark` lets sent() count only the SendCmd
// calls made by the step under test.
class TaxBed
{
public:
    TaxBed() : disk(diskConfig()), device(disk, deviceConfig()), tax(disk), row(disk, {"sim-fpdisk-0"})
    {
        FPDiskEnvironment_Set(&kTestEnvironment);
        // registerAs reports success as 0.
        EXPECT_EQ(row.registerAs(108), 0u);
        EXPECT_EQ(disktest::connectRow(buildTax, &ctx), kOK);
        // The connect's own traffic is counted out, so the first sent() sees only the test's
        // calls.
        mark = sendCount();
    }
    ~TaxBed()
    {
        // ctx stays null if connectRow failed, and then there is nothing to disconnect.
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
        FPDiskEnvironment_Set(nullptr);
    }
    static DiskConfig diskConfig() { return disktest::diskConfig(arr(test_values::kSafeDiskChannelKey)); }
    static FPDiskDeviceConfig deviceConfig()
    {
        FPDiskDeviceConfig c = secureDeviceConfig(arr(test_values::kSafeDiskChannelKey));
        c.typeFirst = true;
        return c;
    }
    TaxAPI &api() const { return *ctx->instance->m_taxAPI; }
    void *h() const { return ctx->handle; }
    size_t sendCount() const
    {
        size_t n = 0;
        // Only SendCmd entries count; other kinds of row call are ignored.
        for (const RowCall &c : row.exchanges())
            n += c.entry == RowCall::Entry::SendCmd ? 1 : 0;
        return n;
    }
    // SendCmd calls since the last look.
    size_t sent()
    {
        // With mark 4 and 6 SendCmd calls logged, this returns 2 and moves mark to 6.
        const size_t now = sendCount(), n = now - mark;
        mark = now;
        return n;
    }
    // The last APDU the disk took out of a block.
    Bytes lastApdu() const
    {
        const auto all = tax.apdus();
        // Empty Bytes when the disk has not yet taken any APDU.
        return all.empty() ? Bytes() : all.back();
    }

    // Declared first, so the scoped values are in place before disk, device and row are built and
    // are destroyed only after them.
    test_values::ScopedDeviceValues values;
    test_values::ScopedFPDiskValues fpValues;
    DiskSim disk;
    FPDiskDevice device;
    TaxDisk tax;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
    size_t mark = 0;
};

// Le is the low byte of the requested length: 8 gives 08, while 256 and 0 both give 00; the disk
// answers 256 bytes for 00, yet the caller's buffer receives exactly `length` bytes and the byte
// after them stays 0xEE.
TEST(TaxDiskChallenge, LeIsTheLowByteAndTheCopyTakesLengthBytes)
{
    struct Case {
        uint64_t length;
        const char *apdu;
    };
    const Case cases[] = {{8, "80840000 08"}, {256, "80840000 00"}, {0, "80840000 00"}, {1, "80840000 01"}};
    TaxBed bed;
    for (const Case &c : cases) {
        Bytes out(300, 0xEE);
        ASSERT_EQ(toU32(bed.api().getChallenge(bed.h(), nullptr, out.data(), c.length)), kOK) << c.length;
        // Every command costs two SendCmd calls.
        EXPECT_EQ(bed.sent(), 2u); // the block written, the answer read
        EXPECT_EQ(bed.lastApdu(), hex(c.apdu)) << c.length;
        const Bytes challenge = bed.tax.lastChallenge();
        // For length 0 the disk still produces 256 bytes, none of which may be copied.
        ASSERT_EQ(challenge.size(), c.length == 0 ? 256u : c.length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.length)),
                  Bytes(challenge.begin(), challenge.begin() + static_cast<std::ptrdiff_t>(c.length)));
        EXPECT_EQ(out[c.length], 0xEE) << c.length;
    }
    // The block: L = n + 10 = 15, command 0, n = 5.
    Bytes out(8);
    ASSERT_EQ(toU32(bed.api().getChallenge(bed.h(), nullptr, out.data(), 8)), kOK);
    const Bytes b = bed.disk.history().back().block;
    // The ten bytes before the APDU make up the + 10 in L, and bytes 8–9 carry n; only the first
    // 15 bytes are compared, so anything after the APDU is not checked.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 15), hex("000F 55AA 00 00 0000 0005 8084000008"));
}

// Lengths above 256 cannot be expressed in one Le byte, so they are refused before anything is
// sent, as is a null output.
TEST(TaxDiskChallenge, TooLongIsRefusedUnsentAndAShortResponseLeavesTheOutputAlone)
{
    TaxBed bed;
    Bytes out(300, 0xEE);
    EXPECT_EQ(toU32(bed.api().getChallenge(bed.h(), nullptr, out.data(), 257)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(bed.api().getChallenge(bed.h(), nullptr, nullptr, 8)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(bed.sent(), 0u);
    // script replaces the disk's answer for that instruction byte; here 7 bytes come back for an
    // 8-byte request, and the short response must fail with the output still all 0xEE.
    bed.tax.script(0x84, Bytes(7, 0x11));
    EXPECT_EQ(toU32(bed.api().getChallenge(bed.h(), nullptr, out.data(), 8)),
              toU32(CosRet::RECEIVE_DATA_INVALID));
    EXPECT_EQ(out, Bytes(300, 0xEE));
}

// initKey accepts only 64 bytes, sent as Lc 0x40 followed by the key; every refusal happens before
// anything is sent.
TEST(TaxDiskKeys, InitKeyTakesExactly64BytesAndExportKeysTypesZeroToThree)
{
    TaxBed bed;
    Bytes key(65);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(toU32(bed.api().initKey(bed.h(), nullptr, key.data(), 63)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(bed.api().initKey(bed.h(), nullptr, key.data(), 65)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(bed.api().initKey(bed.h(), nullptr, nullptr, 64)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(bed.sent(), 0u);
    ASSERT_EQ(toU32(bed.api().initKey(bed.h(), nullptr, key.data(), 64)), kOK);
    Bytes apdu = hex("80A00000 40");
    apdu.insert(apdu.end(), key.begin(), key.begin() + 64);
    EXPECT_EQ(bed.lastApdu(), apdu);
    const Bytes b = bed.disk.history().back().block;
    // Bytes 8–9 of the block hold n = 69, the 5 header bytes of the APDU plus the 64 key bytes.
    EXPECT_EQ((b[8] << 8) | b[9], 69);
    ASSERT_TRUE(bed.tax.initialisedKey().has_value());
    EXPECT_EQ(*bed.tax.initialisedKey(), Bytes(key.begin(), key.begin() + 64));

    uint8_t out[512];
    uint64_t length = 0;
    // The key type goes into P1, and the disk answers type 2 with 48 bytes of 0xE2.
    ASSERT_EQ(toU32(bed.api().exportKeys(bed.h(), nullptr, 2, out, &length)), kOK);
    EXPECT_EQ(bed.lastApdu(), hex("80A40200 00"));
    EXPECT_EQ(Bytes(out, out + length), Bytes(48, 0xE2));
    // The count is reset here so the refusals that follow can be shown to send nothing.
    bed.sent();
    // Type 4 is outside 0–3; a null length pointer is refused, and importManagePubKey is not
    // supported at all.
    EXPECT_EQ(toU32(bed.api().exportKeys(bed.h(), nullptr, 4, out, &length)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(bed.api().exportKeys(bed.h(), nullptr, 0, out, nullptr)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(bed.api().importManagePubKey(bed.h(), nullptr, out, 64)), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(bed.sent(), 0u);
}

TEST(TaxDiskData, ResponsesAreCopiedWholeAndBoundedByWhatArrived)
{
    TaxBed bed;
    uint8_t out[512];
    // The preset 99 shows that a response holding only the status sets the length to 0.
    uint64_t length = 99;
    // 90 00 alone: no data.
    bed.tax.script(0xA2, {});
    ASSERT_EQ(toU32(bed.api().readProtectPubKey(bed.h(), nullptr, out, &length)), kOK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(bed.lastApdu(), hex("80A20000 00"));
    // A 300-byte response is copied whole.
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 3);
    bed.tax.script(0xA2, big);
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(toU32(bed.api().readProtectPubKey(bed.h(), nullptr, out, &length)), kOK);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(Bytes(out, out + 300), big);
    EXPECT_EQ(out[300], 0xEE);
    // The default key.
    ASSERT_EQ(toU32(bed.api().readProtectPubKey(bed.h(), nullptr, out, &length)), kOK);
    EXPECT_EQ(Bytes(out, out + length), Bytes(64, 0x4B));
}

// A member-function pointer lets the three operations share one loop; each differs only in its
// instruction byte.
TEST(TaxDiskData, AuthAndOpenSendTheirDataAndRefuseMoreThanOneLcByte)
{
    using Op =
        CosRet (TaxAPI::*)(void *, _cosDeviceContext *, const uint8_t *, uint64_t, uint8_t *, uint64_t *);
    struct Case {
        Op op;
        uint8_t ins;
    };
    const Case cases[] = {
        {&TaxAPI::internalAuth, 0xA6}, {&TaxAPI::openDiskOnline, 0xA8}, {&TaxAPI::openDiskOffline, 0xAC}};
    TaxBed bed;
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0xFF - i);
    for (const Case &c : cases) {
        TaxAPI &t = bed.api();
        uint8_t out[512];
        uint64_t length = 0;
        // 256 data bytes cannot fit in a single Lc byte, so the call gives DATA_LEN_ERROR; 255
        // fits as Lc FF.
        EXPECT_EQ(toU32((t.*c.op)(bed.h(), nullptr, data.data(), 256, out, &length)),
                  toU32(CosRet::DATA_LEN_ERROR));
        EXPECT_EQ(toU32((t.*c.op)(bed.h(), nullptr, nullptr, 4, out, &length)), toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(toU32((t.*c.op)(bed.h(), nullptr, data.data(), 4, nullptr, &length)),
                  toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(toU32((t.*c.op)(bed.h(), nullptr, data.data(), 4, out, nullptr)),
                  toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(bed.sent(), 0u);
        ASSERT_EQ(toU32((t.*c.op)(bed.h(), nullptr, data.data(), 255, out, &length)), kOK);
        Bytes apdu = {0x80, c.ins, 0x00, 0x00, 0xFF};
        apdu.insert(apdu.end(), data.begin(), data.begin() + 255);
        EXPECT_EQ(bed.lastApdu(), apdu);
        // The disk echoes the data back, and the output receives all 255 bytes.
        EXPECT_EQ(Bytes(out, out + length), Bytes(data.begin(), data.begin() + 255)); // echoed
        // The count is reset so that the next operation's refusals are measured from zero.
        bed.sent();
    }
}

TEST(TaxDiskAuth, ExternalAuthTypesAndAuthStateBytes)
{
    TaxBed bed;
    const Bytes first = hex("01020304"), second = hex("A1A2A3A4A5A6A7A8");
    // Type 3 sends only the second buffer, under instruction 0xAF; type 0 uses 0xAE and accepts a
    // null first buffer.
    ASSERT_EQ(toU32(bed.api().externalAuth(bed.h(), nullptr, 3, first.data(), first.size(), second.data(),
                                           second.size())),
              kOK);
    EXPECT_EQ(bed.lastApdu(), hex("80AF0000 08 A1A2A3A4A5A6A7A8"));
    ASSERT_EQ(toU32(bed.api().externalAuth(bed.h(), nullptr, 0, nullptr, 0, second.data(), 2)), kOK);
    EXPECT_EQ(bed.lastApdu(), hex("80AE0000 02 A1A2"));
    bed.sent();
    // Every refusal below is reached without sending anything, including 256 bytes for the second
    // buffer, which is too long for one Lc byte.
    EXPECT_EQ(toU32(bed.api().externalAuth(bed.h(), nullptr, 1, first.data(), 4, second.data(), 8)),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(toU32(bed.api().externalAuth(bed.h(), nullptr, 0, first.data(), 4, nullptr, 8)),
              toU32(CosRet::ARGUMENTBAD));
    const Bytes big(256, 0x33);
    EXPECT_EQ(toU32(bed.api().externalAuth(bed.h(), nullptr, 3, nullptr, 0, big.data(), 256)),
              toU32(CosRet::DATA_LEN_ERROR));
    EXPECT_EQ(bed.sent(), 0u);

    uint32_t state = 77;
    // The disk's default state answer has 0x02 at index 1.
    ASSERT_EQ(toU32(bed.api().getAuthState(bed.h(), nullptr, 1, &state)), kOK);
    EXPECT_EQ(state, 0x02u);
    EXPECT_EQ(bed.lastApdu(), hex("80B00000 00"));
    bed.sent();
    // `which` above 2 still sends, then is refused.
    state = 77;
    // The index is checked only after the exchange, so both SendCmd calls happen and `state` is
    // still left unchanged.
    EXPECT_EQ(toU32(bed.api().getAuthState(bed.h(), nullptr, 5, &state)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(bed.sent(), 2u);
    EXPECT_EQ(bed.lastApdu(), hex("80B00000 00"));
    EXPECT_EQ(state, 77u);
    // A response without byte `which`.
    bed.tax.script(0xB0, hex("09 08"));
    EXPECT_EQ(toU32(bed.api().getAuthState(bed.h(), nullptr, 2, &state)),
              toU32(CosRet::RECEIVE_DATA_INVALID));
    EXPECT_EQ(state, 77u);
    ASSERT_EQ(toU32(bed.api().clearAuthState(bed.h(), nullptr)), kOK);
    EXPECT_EQ(bed.lastApdu(), hex("80B60000 00"));
    // After clearAuthState, byte 0 of the state reads 0.
    ASSERT_EQ(toU32(bed.api().getAuthState(bed.h(), nullptr, 0, &state)), kOK);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(toU32(bed.api().getAuthState(bed.h(), nullptr, 0, nullptr)), toU32(CosRet::ARGUMENTBAD));
}

TEST(TaxDiskMode, WorkModeIsStoredOnTheDisk)
{
    TaxBed bed;
    // The mode travels as the APDU's single data byte, and getWorkMode asks for one byte back with
    // Le 01.
    ASSERT_EQ(toU32(bed.api().setWorkMode(bed.h(), nullptr, 2)), kOK);
    EXPECT_EQ(bed.lastApdu(), hex("80B80000 01 02"));
    EXPECT_EQ(bed.tax.workMode(), 2);
    uint8_t mode = 0;
    ASSERT_EQ(toU32(bed.api().getWorkMode(bed.h(), nullptr, &mode)), kOK);
    EXPECT_EQ(bed.lastApdu(), hex("80BA0000 01"));
    EXPECT_EQ(mode, 2);
    // An empty response has no mode byte, so the call fails and `mode` keeps 77.
    bed.tax.script(0xBA, {});
    mode = 77;
    EXPECT_EQ(toU32(bed.api().getWorkMode(bed.h(), nullptr, &mode)), toU32(CosRet::RECEIVE_DATA_INVALID));
    EXPECT_EQ(mode, 77);
    bed.sent();
    // A null output is refused before anything is sent.
    EXPECT_EQ(toU32(bed.api().getWorkMode(bed.h(), nullptr, nullptr)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(bed.sent(), 0u);
}

TEST(TaxDiskStatus, AnErrorStatusWordReachesTheCallerMappedWithOutputsUntouched)
{
    TaxBed bed;
    // Checking that the mapping is not OK keeps the comparisons below from passing by accident.
    const uint32_t mapped = RecvParser_SKF::receiveData2COSRet(0x6982);
    ASSERT_NE(mapped, kOK);
    // The third argument of script is the status the disk returns; the data that comes with an
    // error status must not reach the outputs.
    bed.tax.script(0xA2, hex("0102"), 0x6982);
    uint8_t out[512] = {};
    uint64_t length = 99;
    EXPECT_EQ(toU32(bed.api().readProtectPubKey(bed.h(), nullptr, out, &length)), mapped);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(out[0], 0);
    bed.tax.script(0x84, Bytes(8, 0x55), 0x6A86);
    EXPECT_EQ(toU32(bed.api().getChallenge(bed.h(), nullptr, out, 8)),
              RecvParser_SKF::receiveData2COSRet(0x6A86));
    EXPECT_EQ(out[0], 0);
    // The disk's own refusal of a bad length comes back mapped too.
    bed.tax.script(0xB8, {}, 0x6700);
    EXPECT_EQ(toU32(bed.api().setWorkMode(bed.h(), nullptr, 1)), RecvParser_SKF::receiveData2COSRet(0x6700));
}

TEST(TaxDiskStatus, MissingTransportAndExchangeFailures)
{
    // With no transport, commands fail with BASEAPI_INVALID, but importManagePubKey still answers
    // NOT_SUPPORTED, since it never needs the transport.
    TaxAPI_TaxDisk orphan(nullptr);
    uint8_t out[16];
    EXPECT_EQ(toU32(orphan.getChallenge(nullptr, nullptr, out, 8)), toU32(CosRet::BASEAPI_INVALID));
    EXPECT_EQ(toU32(orphan.clearAuthState(nullptr, nullptr)), toU32(CosRet::BASEAPI_INVALID));
    EXPECT_EQ(toU32(orphan.importManagePubKey(nullptr, nullptr, out, 8)), toU32(CosRet::NOT_SUPPORTED));
    TaxBed bed;
    // The row hands back this code in place of an exchange, and the test checks only that the call
    // does not succeed.
    bed.row.injectCode(0x80000003);
    EXPECT_NE(toU32(bed.api().clearAuthState(bed.h(), nullptr)), kOK);
    // A block whose CRC does not match is reported as RECEIVE_DATA_INVALID.
    bed.disk.addFault(fpsim::disk::DiskFault::WrongCrc);
    EXPECT_EQ(toU32(bed.api().clearAuthState(bed.h(), nullptr)), toU32(CosRet::RECEIVE_DATA_INVALID));
}

} // namespace
