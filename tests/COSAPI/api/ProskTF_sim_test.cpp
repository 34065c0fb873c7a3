// The TF crypto card (COS type 39) against TFC behind the device-row adapter
// on device type 38: device, PIN and key-management objects, golden APDUs,
// and the built-in SCSI row that carries no APDU.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <scsi/sg.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "../EnvelopeTestUtil.h"
#include "COSAPI.h"
#include "COSCommon.h"
#include "COSInstance.h"
#include "DeviceIo.h"
#include "DiskKeyCardAPIs.h"
#include "MassStorage.h"
#include "RecvParser_SKF.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/tfcard/TfCardSim.h"

namespace
{

using envtest::Bytes;
using envtest::hex;
using fpsim::deviceio::DeviceRow;
using fpsim::tfcard::TfCardSim;
using fpsim::tfcard::TfConfig;

// The COSAPI_ C functions return uint32_t, with 0 for success; CosRet results from them are
// compared through toU32.
constexpr uint32_t kOK = 0;

// Takes a by value and appends b to the copy, so golden APDUs read as header + data.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Byte i is (i * 31 + seed) mod 256; with seed 1 the pattern starts 01 20 3F. Bytes vary from one
// position to the next, so data sliced at a wrong offset fails the comparison.
Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// 13-byte key identifier and 16-byte work key, used by the key-management goldens.
const Bytes kKeyId = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D");
const Bytes kWorkKey = hex("11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00");

class TfBed
{
public:
    // sim is declared before row, so it exists before the row is built on it. The row registers as
    // device type 38, and COSAPI_Connect opens COS type 39 by the row's path. The result is kept
    // in connectCode for each test to assert, and the sim is cleared so sent() shows only what the
    // test itself causes.
    explicit TfBed(const TfConfig &config = {}) : sim(config), row(sim, {"sim-tfcard-0"})
    {
        EXPECT_EQ(row.registerAs(38), 0u);
        _COSAPI_ENUM_ELEMENT e{};
        e.cosType = 39;
        std::strcpy(e.path, "sim-tfcard-0");
        connectCode = COSAPI_Connect(&e, nullptr, &ctx);
        sim.clear();
    }
    ~TfBed()
    {
        // Disconnects only when the connect produced a context.
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
    }
    void *handle() const { return ctx->handle; }
    NFRVAPI *nfrv() const { return ctx->instance->m_nfrvAPI; }
    // Each element is one APDU the card received since the last clear, as raw bytes.
    std::vector<Bytes> sent() const { return sim.requests(); }

    TfCardSim sim;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
    uint32_t connectCode = 1;
};

// ---- goldens

TEST(ProskTF, ObjectsOfTheFamilyAndGoldenApdus)
{
    TfBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    ASSERT_NE(dynamic_cast<DevAPI_ProskTF *>(bed.ctx->instance->m_devAPI), nullptr);
    ASSERT_NE(dynamic_cast<AuthAPI_ProskTF *>(bed.ctx->instance->m_authAPI), nullptr);
    ASSERT_NE(dynamic_cast<NFRVAPI_ProskTF *>(bed.nfrv()), nullptr);

    const Bytes pin6 = text("123456");
    const Bytes pin4 = text("9876");
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, pin6.data(), pin6.size()), kOK);
    // Per s[2], ChangePIN takes the old PIN first, so "9876" set by InitPIN is replaced by
    // "123456".
    EXPECT_EQ(COSAPI_InitPIN(bed.ctx, nullptr, 1, pin4.data(), pin4.size()), kOK);
    EXPECT_EQ(COSAPI_ChangePIN(bed.ctx, nullptr, 1, pin4.data(), pin4.size(), pin6.data(), pin6.size()), kOK);
    uint64_t count = 0;
    EXPECT_EQ(COSAPI_GetRetryCount(bed.ctx, nullptr, 1, &count), kOK);
    NFRVAPI *n = bed.nfrv();
    EXPECT_EQ(n->genKeyPair(bed.handle(), nullptr, 2, 0, 1152), CosRet::OK);
    EXPECT_EQ(n->genKeyPair(bed.handle(), nullptr, 1, 1, 256), CosRet::OK);
    EXPECT_EQ(n->writeCert(bed.handle(), nullptr, 7, pattern(10).data(), 10), CosRet::OK);
    EXPECT_EQ(n->deleteCert(bed.handle(), nullptr, 7), CosRet::OK);
    EXPECT_EQ(n->deleteAllCerts(bed.handle(), nullptr), CosRet::OK);
    const Bytes cert = pattern(300);
    EXPECT_EQ(n->writeCert(bed.handle(), nullptr, 258, cert.data(), 300), CosRet::OK);

    const std::vector<Bytes> s = bed.sent();
    // Twelve frames: one each for verify, init, change and retry count, two key generations, two
    // for writeCert(7), one each for the two deletes, and two for writeCert(258). s[6] and s[7]
    // are left unchecked.
    ASSERT_EQ(s.size(), 12u);
    EXPECT_EQ(s[0], hex("80 20 00 00 00 00 06") + pin6);
    EXPECT_EQ(s[0].size(), 13u);
    EXPECT_EQ(s[1], hex("80 8A 00 00 00 00 06 0A 04") + pin4);
    EXPECT_EQ(s[2], hex("80 8A 01 00 00 00 0D 04") + pin4 + hex("0A 06") + pin6);
    EXPECT_EQ(s[3], hex("80 20 00 00 00 00 00"));
    // In both key-generation frames the data byte is the slot argument: 2, then 1.
    EXPECT_EQ(s[4], hex("80 48 01 01 00 00 01 02"));
    EXPECT_EQ(s[5], hex("80 48 02 00 00 00 01 01"));
    // The certificate id travels as four big-endian bytes: 7 becomes 00 00 00 07.
    EXPECT_EQ(s[8], hex("80 86 01 00 00 00 04 00 00 00 07"));
    EXPECT_EQ(s[9], hex("80 86 00 00 00 00 00"));
    // The write header carries the length 300 as 01 2C and then the id 258 as 00 00 01 02. The
    // data frame that follows has a three-byte length of 00 01 2C.
    EXPECT_EQ(s[10], hex("80 82 00 02 00 00 06 01 2C 00 00 01 02"));
    EXPECT_EQ(s[11], hex("80 82 02 00 00 01 2C") + cert);
    EXPECT_EQ(bed.sim.certificate(258), cert);
    EXPECT_TRUE(bed.sim.certificate(7).empty());
}

// ---- PIN object

TEST(ProskTF, PinLengthsAreCheckedBeforeAnythingIsSent)
{
    TfConfig config;
    // The card's PIN is set to 32 bytes, so the longest accepted PIN is also the right one.
    config.pin = pattern(32);
    TfBed bed(config);
    ASSERT_EQ(bed.connectCode, kOK);
    const Bytes pin32 = pattern(32);
    const Bytes pin33 = pattern(33);
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, pin32.data(), 32), kOK);
    EXPECT_TRUE(bed.sim.verified());
    ASSERT_EQ(bed.sent().size(), 1u);
    // The 32-byte PIN makes a 39-byte frame: the seven header bytes plus the PIN.
    EXPECT_EQ(bed.sent()[0].size(), 7u + 32u);
    bed.sim.clear();
    // 33-byte, empty and null PINs are refused with RECVPARSER_INVALID. The later sent() check
    // shows none of these calls, nor the null-output queries, reached the card.
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, pin33.data(), 33), toU32(CosRet::RECVPARSER_INVALID));
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, pin32.data(), 0), toU32(CosRet::RECVPARSER_INVALID));
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, nullptr, 6), toU32(CosRet::RECVPARSER_INVALID));
    EXPECT_EQ(COSAPI_InitPIN(bed.ctx, nullptr, 0, pin33.data(), 33), toU32(CosRet::RECVPARSER_INVALID));
    EXPECT_EQ(COSAPI_ChangePIN(bed.ctx, nullptr, 0, pin32.data(), 32, pin33.data(), 33),
              toU32(CosRet::RECVPARSER_INVALID));
    EXPECT_EQ(COSAPI_ChangePIN(bed.ctx, nullptr, 0, pin33.data(), 33, pin32.data(), 32),
              toU32(CosRet::RECVPARSER_INVALID));
    EXPECT_EQ(COSAPI_GetRetryCount(bed.ctx, nullptr, 0, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_GetPINInitState(bed.ctx, nullptr, 0, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_TRUE(bed.sent().empty());
    // The two slots the family leaves to the base.
    uint8_t state = 0;
    EXPECT_EQ(COSAPI_GetPINVerifyState(bed.ctx, nullptr, 0, &state), toU32(CosRet::NOT_SUPPORTED));
}

TEST(ProskTF, WrongPinsCountDownThenLock)
{
    TfBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    uint64_t count = 0;
    ASSERT_EQ(COSAPI_GetRetryCount(bed.ctx, nullptr, 0, &count), kOK);
    // The default card starts with three tries; each wrong PIN takes one.
    EXPECT_EQ(count, 3u);
    const Bytes wrong = text("000000");
    const Bytes right = text("123456");
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, wrong.data(), wrong.size()),
              toU32(CosRet::DEV_PIN_VERIFY_FAIL));
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, wrong.data(), wrong.size()),
              toU32(CosRet::DEV_PIN_VERIFY_FAIL));
    ASSERT_EQ(COSAPI_GetRetryCount(bed.ctx, nullptr, 0, &count), kOK);
    EXPECT_EQ(count, 1u);
    // The third wrong PIN locks the PIN, and even the correct PIN then gets DEV_PIN_LOCKED.
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, wrong.data(), wrong.size()),
              toU32(CosRet::DEV_PIN_LOCKED));
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, right.data(), right.size()),
              toU32(CosRet::DEV_PIN_LOCKED));
}

TEST(ProskTF, PinLifecycleAndOneByteReplies)
{
    TfConfig config;
    config.pinInitialised = false;
    TfBed bed(config);
    ASSERT_EQ(bed.connectCode, kOK);
    uint8_t state = 9;
    // With pinInitialised cleared the state reads 0, and after InitPIN it reads 1.
    ASSERT_EQ(COSAPI_GetPINInitState(bed.ctx, nullptr, 0, &state), kOK);
    EXPECT_EQ(state, 0);
    const Bytes first = text("1111");
    const Bytes second = text("222222");
    ASSERT_EQ(COSAPI_InitPIN(bed.ctx, nullptr, 0, first.data(), first.size()), kOK);
    ASSERT_EQ(COSAPI_GetPINInitState(bed.ctx, nullptr, 0, &state), kOK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(COSAPI_ChangePIN(bed.ctx, nullptr, 0, second.data(), second.size(), first.data(), first.size()),
              toU32(CosRet::DEV_PIN_VERIFY_FAIL));
    ASSERT_EQ(COSAPI_ChangePIN(bed.ctx, nullptr, 0, first.data(), first.size(), second.data(), second.size()),
              kOK);
    ASSERT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 0, second.data(), second.size()), kOK);
    EXPECT_TRUE(bed.sim.verified());
    // Clearing the PIN state drops the card's verified flag and sends the 80 8E frame checked
    // below.
    ASSERT_EQ(COSAPI_ClearPINState(bed.ctx, nullptr, 0), kOK);
    EXPECT_FALSE(bed.sim.verified());
    EXPECT_EQ(bed.sent().back(), hex("80 8E 00 00 00 00 00"));

    TfConfig faulty = bed.sim.config();
    faulty.retryReplyTwoBytes = true;
    bed.sim.setConfig(faulty);
    uint64_t count = 77;
    // The retry count reply must be one byte; a two-byte reply fails and leaves the caller's 77
    // untouched.
    EXPECT_EQ(COSAPI_GetRetryCount(bed.ctx, nullptr, 0, &count), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(count, 77u);
}

// ---- device object

TEST(ProskTF, DeviceObjectPassesBytesThroughAndHasNoInformation)
{
    TfBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    _COSAPI_DevInfo info{};
    // Only flag 0 is answered; 0x8 is not supported, a null info pointer is refused, and the
    // supported mask is 0. None of these calls sends a frame.
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0, &info), kOK);
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x8, &info), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(bed.ctx->instance->m_devAPI->getDeviceInfo(bed.handle(), nullptr, 0, nullptr),
              CosRet::ARGUMENTBAD);
    uint32_t mask = 1;
    EXPECT_EQ(bed.ctx->instance->m_devAPI->getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0u);
    EXPECT_TRUE(bed.sent().empty());

    const Bytes apdu = hex("80 88 00 00 00 00 00");
    uint64_t n = 0;
    ASSERT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, apdu.data(), apdu.size(), nullptr, &n), kOK);
    // A null reply buffer turns the call into a size query, here 5 bytes, status word included.
    EXPECT_EQ(n, 5u);
    Bytes reply(n);
    ASSERT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, apdu.data(), apdu.size(), reply.data(), &n), kOK);
    EXPECT_EQ(reply, hex("01 00 00 90 00"));
    // Not interpreted: an error status is a successful pass-through.
    const Bytes bad = hex("80 FF 00 00 00 00 00");
    n = reply.size();
    EXPECT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, bad.data(), bad.size(), reply.data(), &n), kOK);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(n)), hex("6D 00"));
    // Each exchange is one call in both directions with the bare APDU.
    for (const auto &call : bed.row.exchanges()) {
        EXPECT_EQ(call.call.direction, 0u);
        EXPECT_EQ(call.call.readLength, 102400u);
    }
}

// ---- key management

TEST(ProskTF, BulkDataGoesInChunksAndRoundTrips)
{
    TfBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    NFRVAPI *n = bed.nfrv();
    ASSERT_EQ(n->importWorkKey(bed.handle(), nullptr, kKeyId.data(), kWorkKey.data(), 16, 16, 1, 0xA1, 0xB2),
              CosRet::OK);
    // The frame length 0x1F is 13 id bytes, 16 key bytes and the two trailing bytes A1 B2.
    EXPECT_EQ(bed.sent().back(), hex("80 4E 00 01 00 00 1F") + kKeyId + kWorkKey + hex("A1 B2"));
    // Each case lists the frames the encryption should send after its announcement: P1 0x01 for a
    // full 4000-byte chunk and 0x02 for the last one. For example, 9000 bytes become 4000, 4000
    // and 1000.
    const struct {
        size_t length;
        std::vector<std::pair<uint8_t, size_t>> chunks; // P1, data bytes
    } cases[] = {
        {4000, {{0x02, 4000}}},
        {4001, {{0x01, 4000}, {0x02, 1}}},
        {9000, {{0x01, 4000}, {0x01, 4000}, {0x02, 1000}}},
        {1, {{0x02, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes plain = pattern(c.length, 5);
        bed.sim.clear();
        uint32_t size = 0;
        // With a null output buffer the call only reports the size, which equals the input length.
        ASSERT_EQ(n->encryptWithWorkKey(bed.handle(), nullptr, plain.data(),
                                        static_cast<uint32_t>(plain.size()), kKeyId.data(), nullptr, &size),
                  CosRet::OK);
        ASSERT_EQ(size, c.length);
        Bytes cipher(size);
        bed.sim.clear();
        ASSERT_EQ(n->encryptWithWorkKey(bed.handle(), nullptr, plain.data(),
                                        static_cast<uint32_t>(plain.size()), kKeyId.data(), cipher.data(),
                                        &size),
                  CosRet::OK);
        EXPECT_NE(cipher, plain);
        const std::vector<Bytes> s = bed.sent();
        ASSERT_EQ(s.size(), 1 + c.chunks.size());
        // The announcement carries the length as two big-endian bytes; 9000 becomes 23 28.
        const Bytes announced = {static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length)};
        // The announcement length 0x0F is the 13-byte key id plus those two length bytes.
        EXPECT_EQ(s[0], hex("80 50 00 00 00 00 0F") + kKeyId + announced);
        size_t at = 0;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const Bytes &apdu = s[1 + i];
            ASSERT_EQ(apdu.size(), 7 + c.chunks[i].second);
            EXPECT_EQ(apdu[1], 0x50);
            EXPECT_EQ(apdu[2], c.chunks[i].first);
            EXPECT_EQ(Bytes(apdu.begin() + 7, apdu.end()),
                      Bytes(plain.begin() + static_cast<long>(at),
                            plain.begin() + static_cast<long>(at + c.chunks[i].second)));
            at += c.chunks[i].second;
        }
        Bytes back(size);
        ASSERT_EQ(n->decryptWithWorkKey(bed.handle(), nullptr, cipher.data(), size, kKeyId.data(),
                                        back.data(), &size),
                  CosRet::OK);
        EXPECT_EQ(back, plain);
    }

    // Refused before anything is sent.
    bed.sim.clear();
    uint32_t size = 0;
    const Bytes big(65536, 1);
    // 65536 doesn't fit the two-byte announcement and is refused, as are a zero length, a null key
    // id and a null size pointer, all before any frame goes out.
    EXPECT_EQ(n->encryptWithWorkKey(bed.handle(), nullptr, big.data(), 65536, kKeyId.data(), nullptr, &size),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->encryptWithWorkKey(bed.handle(), nullptr, big.data(), 0, kKeyId.data(), nullptr, &size),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->encryptWithWorkKey(bed.handle(), nullptr, big.data(), 10, nullptr, nullptr, &size),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->decryptWithWorkKey(bed.handle(), nullptr, big.data(), 10, kKeyId.data(), nullptr, nullptr),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(bed.sent().empty());

    // A chunk reply one byte short.
    TfConfig faulty = bed.sim.config();
    faulty.shortChunkReplies = true;
    bed.sim.setConfig(faulty);
    Bytes out(9000);
    size = 9000;
    // A chunk reply one byte short fails the whole call with IN_DATA_INVALID, and size keeps its
    // 9000.
    EXPECT_EQ(
        n->encryptWithWorkKey(bed.handle(), nullptr, out.data(), 9000, kKeyId.data(), out.data(), &size),
        CosRet::IN_DATA_INVALID);
    EXPECT_EQ(size, 9000u);
}

TEST(ProskTF, CertificatesRoundTripInChunksAndShortRepliesAreRefused)
{
    TfBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    NFRVAPI *n = bed.nfrv();
    const Bytes cert = pattern(5000, 9);
    ASSERT_EQ(n->writeCert(bed.handle(), nullptr, 0x01020304, cert.data(), 5000), CosRet::OK);
    bed.sim.clear();
    uint32_t size = 0;
    ASSERT_EQ(n->readCert(bed.handle(), nullptr, 0x01020304, nullptr, &size), CosRet::OK);
    EXPECT_EQ(size, 5000u);
    Bytes back(size);
    bed.sim.clear();
    ASSERT_EQ(n->readCert(bed.handle(), nullptr, 0x01020304, back.data(), &size), CosRet::OK);
    EXPECT_EQ(back, cert);
    const std::vector<Bytes> s = bed.sent();
    // A full read sends three frames: a header request with the four-byte id, then one request per
    // chunk.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], hex("80 84 00 00 00 00 04 01 02 03 04"));
    // The chunk requests carry the length they ask for: 0F A0 is 4000 with P1 0x01, then 03 E8 is
    // 1000 with P1 0x02, for 5000 in all.
    EXPECT_EQ(s[1], hex("80 84 01 00 00 00 02 0F A0"));
    EXPECT_EQ(s[2], hex("80 84 02 00 00 00 02 03 E8"));

    // 4999 is one byte short of the stored 5000-byte certificate.
    uint32_t small = 4999;
    EXPECT_EQ(n->readCert(bed.handle(), nullptr, 0x01020304, back.data(), &small), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n->readCert(bed.handle(), nullptr, 0x01020304, back.data(), nullptr), CosRet::ARGUMENTBAD);
    // An unknown id gets the card's status, mapped through RecvParser_SKF::receiveData2COSRet.
    EXPECT_EQ(n->readCert(bed.handle(), nullptr, 99, back.data(), &size),
              static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(0x6A88)));

    TfConfig faulty = bed.sim.config();
    faulty.shortChunkReplies = true;
    bed.sim.setConfig(faulty);
    size = 5000;
    EXPECT_EQ(n->readCert(bed.handle(), nullptr, 0x01020304, back.data(), &size), CosRet::IN_DATA_INVALID);
    faulty.shortChunkReplies = false;
    // A three-byte length header is refused the same way as the short chunk; readCertLength
    // accepts only two bytes.
    faulty.certHeaderThreeBytes = true;
    bed.sim.setConfig(faulty);
    EXPECT_EQ(n->readCert(bed.handle(), nullptr, 0x01020304, back.data(), &size), CosRet::IN_DATA_INVALID);

    const Bytes big(65536, 1);
    // writeCert refuses 65536 bytes, a null buffer and zero length.
    EXPECT_EQ(n->writeCert(bed.handle(), nullptr, 1, big.data(), 65536), CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->writeCert(bed.handle(), nullptr, 1, nullptr, 10), CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->writeCert(bed.handle(), nullptr, 1, big.data(), 0), CosRet::ARGUMENTBAD);
}

TEST(ProskTF, KeySlotsAndPublicKeys)
{
    TfBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    NFRVAPI *n = bed.nfrv();
    uint8_t loaded[2] = {9, 9};
    // keyLoaded accepts slots 1 to 3 only and needs an output pointer. The genKeyPair calls below
    // refuse 2048 bits for kind 1, 512 bits for kind 0 and kind 2. None of these calls sends a
    // frame.
    EXPECT_EQ(n->keyLoaded(bed.handle(), nullptr, 0, loaded), CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->keyLoaded(bed.handle(), nullptr, 4, loaded), CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->keyLoaded(bed.handle(), nullptr, 1, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->genKeyPair(bed.handle(), nullptr, 1, 1, 2048), CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->genKeyPair(bed.handle(), nullptr, 1, 0, 512), CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->genKeyPair(bed.handle(), nullptr, 1, 2, 256), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(bed.sent().empty());

    ASSERT_EQ(n->keyLoaded(bed.handle(), nullptr, 3, loaded), CosRet::OK);
    EXPECT_EQ(loaded[0], 0);
    const struct {
        uint32_t slot, kind, bits;
        size_t keyBytes;
    } pairs[] = {{1, 0, 1024, 128}, {2, 0, 1152, 144}, {3, 0, 2048, 256}, {3, 1, 256, 64}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.bits);
        ASSERT_EQ(n->genKeyPair(bed.handle(), nullptr, p.slot, p.kind, p.bits), CosRet::OK);
        uint32_t size = 0;
        ASSERT_EQ(n->exportPubKey(bed.handle(), nullptr, p.slot, nullptr, &size), CosRet::OK);
        EXPECT_EQ(size, p.keyBytes);
        ASSERT_EQ(n->keyLoaded(bed.handle(), nullptr, p.slot, loaded), CosRet::OK);
        EXPECT_EQ(loaded[0], 1);
        // The second keyLoaded byte reports the kind plus one.
        EXPECT_EQ(loaded[1], p.kind + 1);
    }
    uint8_t id[13];
    uint32_t idLength = sizeof id;
    ASSERT_EQ(n->getKeyID(bed.handle(), nullptr, 2, id, &idLength), CosRet::OK);
    EXPECT_EQ(idLength, 13u);
    // getKeyID sends the slot number in P1 and returns a 13-byte id.
    EXPECT_EQ(bed.sent().back(), hex("80 42 02 00 00 00 00"));

    // With exportOverride the card answers with exportReply. Byte 0 is a tag and the rest is the
    // key. In these rows a 0x02 tag accepts 64 bytes but not 65, a 0x01 tag refuses 100, a 0x05
    // tag accepts 10, and an empty reply is refused.
    const struct {
        Bytes reply;
        CosRet rc;
        size_t size;
    } exports[] = {
        {Bytes{0x02} + pattern(64), CosRet::OK, 64},
        {Bytes{0x02} + pattern(65), CosRet::IN_DATA_INVALID, 0},
        {Bytes{0x01} + pattern(100), CosRet::IN_DATA_INVALID, 0},
        {Bytes{0x05} + pattern(10), CosRet::OK, 10},
        {Bytes{}, CosRet::IN_DATA_INVALID, 0},
    };
    for (const auto &e : exports) {
        SCOPED_TRACE(e.reply.size());
        TfConfig config = bed.sim.config();
        config.exportOverride = true;
        config.exportReply = e.reply;
        bed.sim.setConfig(config);
        Bytes out(300);
        uint32_t size = static_cast<uint32_t>(out.size());
        ASSERT_EQ(n->exportPubKey(bed.handle(), nullptr, 1, out.data(), &size), e.rc);
        if (e.rc == CosRet::OK) {
            EXPECT_EQ(size, e.size);
            // On success the output holds the reply minus its leading tag byte.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + size), Bytes(e.reply.begin() + 1, e.reply.end()));
        }
    }
}

TEST(ProskTF, MainKeysIdentityAndFreeSpace)
{
    TfBed bed;
    ASSERT_EQ(bed.connectCode, kOK);
    NFRVAPI *n = bed.nfrv();
    const Bytes key = pattern(24);
    ASSERT_EQ(n->importMainKey(bed.handle(), nullptr, kKeyId.data(), key.data(), 24, 16, 2), CosRet::OK);
    // The length 0x26 is 38: 13 id bytes, the byte 0x10 and the 24 key bytes. 0x10 equals the
    // call's 16 argument.
    EXPECT_EQ(bed.sent().back(), hex("80 4C 00 02 00 00 26") + kKeyId + hex("10") + key);
    EXPECT_TRUE(bed.sim.hasMainKey(kKeyId));
    // Changing either of the last two arguments (24 for 16, or 3 for 2) is refused, and so is an
    // empty key; importWorkKey likewise refuses a 24-byte key where the earlier call passed 16.
    EXPECT_EQ(n->importMainKey(bed.handle(), nullptr, kKeyId.data(), key.data(), 24, 24, 2),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->importMainKey(bed.handle(), nullptr, kKeyId.data(), key.data(), 24, 16, 3),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->importMainKey(bed.handle(), nullptr, kKeyId.data(), key.data(), 0, 16, 1),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(n->importWorkKey(bed.handle(), nullptr, kKeyId.data(), key.data(), 24, 16, 1, 0, 0),
              CosRet::ARGUMENTBAD);

    uint8_t identity[32];
    uint32_t size = sizeof identity;
    // The reply is 16 bytes, of which bytes 9 to 12 come back as ASCII digits.
    ASSERT_EQ(n->whoAmI(bed.handle(), nullptr, identity, &size), CosRet::OK);
    ASSERT_EQ(size, 16u);
    EXPECT_EQ(std::string(identity + 9, identity + 13), "2026");
    size = sizeof identity;
    ASSERT_EQ(n->getFlashID(bed.handle(), nullptr, identity, &size), CosRet::OK);
    EXPECT_EQ(size, 8u);

    uint32_t space = 0;
    ASSERT_EQ(n->getFreeSpaceSize(bed.handle(), nullptr, &space), CosRet::OK);
    EXPECT_EQ(space, 65536u);
    // Unlike the other null-output checks here, this one fails with RECVPARSER_INVALID.
    EXPECT_EQ(n->getFreeSpaceSize(bed.handle(), nullptr, nullptr), CosRet::RECVPARSER_INVALID);
}

TEST(ProskTF, DestroySendsAllFourCommandsAndReturnsTheFirstFailure)
{
    TfConfig config;
    // Two of the four destroy frames are refused by the card.
    config.refuseDestroy = 0x02 | 0x08;
    TfBed bed(config);
    ASSERT_EQ(bed.connectCode, kOK);
    EXPECT_EQ(bed.nfrv()->destroySEKey(bed.handle(), nullptr),
              static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(0x6985)));
    const std::vector<Bytes> s = bed.sent();
    // All four frames still go out, in P1 order 0 to 3. The result is the mapped status of a
    // refusal and not the status of the last frame.
    ASSERT_EQ(s.size(), 4u);
    for (uint8_t p1 = 0; p1 < 4; ++p1)
        EXPECT_EQ(s[p1], (Bytes{0x80, 0x54, p1, 0, 0, 0, 0}));
    config.refuseDestroy = 0;
    bed.sim.setConfig(config);
    EXPECT_EQ(bed.nfrv()->destroySEKey(bed.handle(), nullptr), CosRet::OK);
}

TEST(ProskTF, ReplyReadersCheckTheirShapes)
{
    Bytes out;
    const Bytes identity = hex("00 01 02 03 04 05 06 07 08 01 02 03 04");
    ASSERT_EQ(prosk::readIdentity(identity.data(), identity.size(), out), CosRet::OK);
    // readIdentity needs 13 bytes and adds 0x30 to bytes 9 to 12, so 01 02 03 04 becomes 31 32 33
    // 34; 12 bytes are refused.
    EXPECT_EQ(out, hex("00 01 02 03 04 05 06 07 08 31 32 33 34"));
    EXPECT_EQ(prosk::readIdentity(identity.data(), 12, out), CosRet::IN_DATA_INVALID);
    uint32_t space = 0;
    // readFreeSpace refuses this input at both 2 and 4 bytes.
    EXPECT_EQ(prosk::readFreeSpace(identity.data(), 2, &space), CosRet::IN_DATA_INVALID);
    EXPECT_EQ(prosk::readFreeSpace(identity.data(), 4, &space), CosRet::IN_DATA_INVALID);
    uint64_t total = 0;
    EXPECT_EQ(prosk::readCertLength(identity.data(), 3, &total), CosRet::IN_DATA_INVALID);
    // The certificate length is two big-endian bytes: 13 88 is 5000. Three bytes are refused.
    ASSERT_EQ(prosk::readCertLength(hex("13 88").data(), 2, &total), CosRet::OK);
    EXPECT_EQ(total, 5000u);
    for (size_t n : {129u, 145u, 257u}) {
        Bytes key = Bytes{0x01} + pattern(n - 1);
        // With a 0x01 tag, keys of 128, 144 and 256 bytes come back without the tag.
        EXPECT_EQ(prosk::readPublicKey(key.data(), key.size(), out), CosRet::OK);
        EXPECT_EQ(out.size(), n - 1);
    }
}

TEST(ProskTF, ObjectsWithoutTheirPartsRefuseFirst)
{
    // An object with no transport fails with BASEAPI_INVALID, and one whose parser was dropped
    // fails with RECVPARSER_INVALID. Both checks come before the null handles are used.
    NFRVAPI_ProskTF bare(nullptr);
    uint32_t size = 0;
    EXPECT_EQ(bare.getFlashID(nullptr, nullptr, nullptr, &size), CosRet::BASEAPI_INVALID);
    AuthAPI_ProskTF bareAuth(nullptr);
    EXPECT_EQ(bareAuth.clearPINState(nullptr, nullptr, 0), CosRet::BASEAPI_INVALID);
    BaseAPIEx_Prosk transport;
    NFRVAPI_ProskTF noParser(&transport);
    noParser.dropParser();
    EXPECT_EQ(noParser.destroySEKey(nullptr, nullptr), CosRet::RECVPARSER_INVALID);
    AuthAPI_ProskTF noAuthParser(&transport);
    noAuthParser.dropParser();
    EXPECT_EQ(noAuthParser.verifyPIN(nullptr, nullptr, 0, hex("01").data(), 1), CosRet::RECVPARSER_INVALID);
    DevAPI_ProskTF dev(nullptr);
    uint64_t n = 0;
    EXPECT_EQ(
        dev.sendCommand(nullptr, nullptr, hex("01").data(), uint64_t{1}, static_cast<uint8_t *>(nullptr), &n),
        CosRet::BASEAPI_INVALID);
    EXPECT_EQ(dev.initdevice(nullptr, nullptr, nullptr, 0), CosRet::BASEAPI_INVALID);
}

// ---- the built-in SCSI row of device type 38

int g_ioctls = 0;
// Counts each ioctl that reaches the seam and fails it with -1.
int countingIoctl(int, unsigned long, void *)
{
    ++g_ioctls;
    return -1;
}

TEST(ProskTF, TheBuiltInScsiRowCarriesNoApduAndIssuesNoIoctl)
{
    // The counter is global, so it is reset before the seam is installed.
    g_ioctls = 0;
    MassStorage_Seams seams;
    seams.ioctlFn = countingIoctl;
    MassStorage_Inner_SetSeams(&seams);
    const char *base = std::getenv("ZEL_TEST_TMP");
    namespace fs = std::filesystem;
    // The node goes under ZEL_TEST_TMP when that is set and not empty, otherwise under the system
    // temp directory. The process id in its name keeps parallel runs apart.
    const fs::path root = (base != nullptr && *base != '\0') ? base : fs::temp_directory_path();
    fs::create_directories(root);
    const std::string node = (root / ("tf-node-" + std::to_string(::getpid()))).string();
    // A one-byte file is enough for DeviceIo to open the path as a device of type 38.
    std::ofstream(node).put('\0');

    _deviceEnumElement e{};
    e.type = 38;
    std::strcpy(e.path, node.c_str());
    void *handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    BaseAPIEx_Prosk transport;
    CmdSet_UKeyEx command;
    CmdSet_UKeyEx reply;
    command.compose(0x80, 0x20, 0x00, 0x00, nullptr, 0);
    ASSERT_EQ(reply.resetInData(), CosRet::OK);
    ProtocalParam_Prosk param;
    // Through the built-in row the transport refuses the frame with NOT_SUPPORTED, and so does the
    // PIN object built on it; g_ioctls confirms that no ioctl was attempted.
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &command, &reply),
              CosRet::NOT_SUPPORTED);
    AuthAPI_ProskTF auth(&transport);
    uint64_t count = 0;
    EXPECT_EQ(auth.getRetryCount(handle, nullptr, 0, &count), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(g_ioctls, 0);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
    // Removes the seam so later tests get the real ioctl. The error_code overload of remove
    // doesn't throw if the node is already gone.
    MassStorage_Inner_SetSeams(nullptr);
    std::error_code ec;
    fs::remove(node, ec);
}

} // namespace
