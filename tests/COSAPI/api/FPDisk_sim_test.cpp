// The fingerprint disks' PIN and device objects through the function
// interface, against DSK with the fingerprint-disk behaviour behind the
// device-row adapter (device type 108). The objects of other COS types (the
// type disks, KEZU) are built for the same connection by the factory, since
// their own device types' rows cannot be taken over. Waits and the random
// source are injected; the device-held values come from the test values on
// both sides.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DiskRowBed.h"
#include "DiskKeyCardAPIs.h"

namespace
{

using namespace disktest;
using disktest::arr; // beside the local overload below

// Every Bed registers its row under this one device type, whatever kind it then builds.
constexpr uint32_t kDiskDeviceType = 108; // opens as COS type 177

// The waits the objects asked for, and a random source that counts.
std::vector<uint64_t> g_sleeps;
// The first byte of the next random fill. Each call adds one, so a test can set it and predict the
// bytes drawn.
uint8_t g_randomSeed = 0;
// Records the requested wait instead of sleeping, so tests can check the waits without spending
// the time.
void recordSleep(uint64_t ms)
{
    g_sleeps.push_back(ms);
}
// Fills out[i] with seed + i, truncated to a byte, and then advances the seed. For example, seed
// 0x40 with length 32 gives 0x40 … 0x5F, and the next call starts at 0x41.
int countingRandom(uint8_t *out, uint64_t length)
{
    for (uint64_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(g_randomSeed + i);
    ++g_randomSeed;
    return 1;
}
// Installed by each Bed's constructor and removed in its destructor.
const FPDiskEnvironment kTestEnvironment = {recordSleep, countingRandom};

uint32_t g_buildAs = 177;
// Ignores the COS type it is asked for and builds g_buildAs instead. open() sets g_buildAs from
// the Bed's kind, which is how one registered row serves every kind.
CosRet buildAs(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, g_buildAs, out);
}

// Copies a pointer-and-length range, used for the fixed arrays inside _COSAPI_DevInfo.
Bytes arr(const uint8_t *p, size_t n)
{
    return Bytes(p, p + n);
}

// The kinds of disk the tests connect as. The flags choose the channel key, the PIN block form and
// which key is used.
struct Kind {
    uint32_t cosType;
    bool keyed;     // the disk speaks under the channel key
    bool typeFirst; // KEZU PIN form
    bool mevuKey;   // under the Mevu disks' key instead of the secure disks'
};
// Only this kind is unkeyed. KEZU and the tax kind are the only ones with the type-first PIN form,
// and only the Mevu kind uses the Mevu key.
constexpr Kind kSulka{177, false, false, false};
constexpr Kind kType1{22, true, false, false};
constexpr Kind kType3{30, true, false, false};
constexpr Kind kKezu{17, true, true, false};
constexpr Kind kTax{59, true, true, false};
constexpr Kind kSafe2{175, true, false, false};
constexpr Kind kMevu{13, true, false, true};

Bytes channelKey(const Kind &kind)
{
    return kind.mevuKey ? arr(test_values::kMevuChannelKey) : arr(test_values::kSafeDiskChannelKey);
}

// The device side is configured with the same key as the disk simulator, or with empty bytes when
// the kind is unkeyed. It also receives the module loader block and the kind's PIN form.
FPDiskDeviceConfig deviceConfig(const Kind &kind)
{
    FPDiskDeviceConfig c = secureDeviceConfig(kind.keyed ? channelKey(kind) : Bytes());
    c.moduleLoaderBlock = arr(test_values::fpModuleLoaderBlock());
    c.typeFirst = kind.typeFirst;
    return c;
}

// The simulator gets the same key the device uses, so each side can read the other's blocks.
DiskConfig diskConfig(const Kind &kind)
{
    return disktest::diskConfig(kind.keyed ? channelKey(kind) : Bytes());
}

// One disk on the bus, connected as `kind` (connect runs initdevice).
class Bed
{
public:
    // Members initialise in declaration order, so values and fpValues exist before disk, device
    // and row are built. deviceConfig reads a test value while it builds, so reordering the fields
    // could break this.
    explicit Bed(const Kind &kind, bool connect = true)
        : kind(kind), disk(diskConfig(kind)), device(disk, deviceConfig(kind)), row(disk, {"sim-fpdisk-0"})
    {
        // Clears the waits of earlier Beds, so a test sees only the waits made by its own connect.
        g_sleeps.clear();
        FPDiskEnvironment_Set(&kTestEnvironment);
        // The row must be registered before open() can connect through it.
        EXPECT_EQ(row.registerAs(kDiskDeviceType), 0u);
        if (connect) {
            EXPECT_EQ(open(), kOK);
        }
    }
    // Disconnects only if still connected, since close() clears ctx. It then removes the test
    // environment so that later tests do not use these callbacks.
    ~Bed()
    {
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
        FPDiskEnvironment_Set(nullptr);
    }
    // Sets g_buildAs before connecting so the factory builds this Bed's kind.
    uint32_t open()
    {
        g_buildAs = kind.cosType;
        return disktest::connectRow(buildAs, &ctx);
    }
    // Clearing ctx keeps the destructor from sending a second disconnect.
    uint32_t close()
    {
        const uint32_t rc = COSAPI_DisConnect(ctx, nullptr);
        ctx = nullptr;
        return rc;
    }
    // These accessors reach the connected instance's API objects directly and are valid only while
    // ctx is set.
    DevAPI &dev() const { return *ctx->instance->m_devAPI; }
    AuthAPI &auth() const { return *ctx->instance->m_authAPI; }
    void *handle() const { return ctx->handle; }
    // The SendCmd calls from `from` on.
    std::vector<RowCall> sends(size_t from = 0) const
    {
        // The start is clamped to the number of calls, so a mark at or past the end gives an empty
        // list.
        const std::vector<RowCall> out = disktest::sendCalls(row);
        return std::vector<RowCall>(out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())),
                                    out.end());
    }
    // Taken before a call as a mark, so that sends(mark) returns just the calls it made.
    size_t sendCount() const { return sends().size(); }
    // The CDB of a call.
    static Bytes cdb(const RowCall &c) { return cdbOf(c); }
    // The request bytes after its first 17.
    static Bytes block(const RowCall &c) { return Bytes(c.call.request.begin() + 17, c.call.request.end()); }
    Bytes plain(const Bytes &b) const
    {
        // Undoes the channel encryption on keyed kinds; blocks from unkeyed kinds are returned as
        // they are.
        return kind.keyed ? DiskSim::aes256Ecb(channelKey(kind), b, false) : b;
    }

    Kind kind;
    test_values::ScopedDeviceValues values;
    test_values::ScopedFPDiskValues fpValues;
    DiskSim disk;
    FPDiskDevice device;
    DeviceRow row;
    // Null whenever the Bed is not connected.
    _COSAPIContext *ctx = nullptr;
};

// The PIN that the tests expect the disk to accept.
const Bytes kPin = {'1', '2', '3', '4', '5', '6'};

// ---- PIN blocks: the exact wire of the plain disk, and the KEZU forms ----

TEST(FPDiskPinBlocks, GoldenBlocksOfThePlainDisk)
{
    // Each call must make exactly two sends. The first carries a fixed CDB and a 512-byte block
    // made of the case's head bytes, zeros up to offset 508 and four fixed closing bytes.
    Bed bed(kSulka);
    struct Case {
        const char *what;
        std::function<uint32_t()> call;
        const char *head;
    };
    uint8_t state = 0;
    uint64_t count = 0;
    const std::vector<Case> cases = {
        {"verify state type 1", [&] { return COSAPI_GetPINVerifyState(bed.ctx, nullptr, 1, &state); },
         "00 0B 55 AA 00 51 00 00 00 01 11 6C B4"},
        {"retry count", [&] { return COSAPI_GetRetryCount(bed.ctx, nullptr, 1, &count); },
         "00 0A 55 AA 00 52 00 00 00 00 C6 CB"},
    };
    for (const Case &c : cases) {
        // Marks the sends so far, so each case checks only its own.
        const size_t before = bed.sendCount();
        EXPECT_EQ(c.call(), kOK) << c.what;
        const auto sent = bed.sends(before);
        ASSERT_EQ(sent.size(), 2u) << c.what;
        EXPECT_EQ(Bed::cdb(sent[0]), hex("3B 02 05 00 00 00 00 00 00 00 00 00 00 01 4F 00")) << c.what;
        const Bytes block = Bed::block(sent[0]);
        ASSERT_EQ(block.size(), 512u);
        const Bytes head = hex(c.head);
        EXPECT_EQ(Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(head.size())), head)
            << c.what;
        // Everything between the head and offset 508 must be zero.
        EXPECT_TRUE(std::all_of(block.begin() + static_cast<std::ptrdiff_t>(head.size()), block.begin() + 508,
                                [](uint8_t b) { return b == 0; }))
            << c.what;
        EXPECT_EQ(Bytes(block.begin() + 508, block.end()), hex("54 53 45 54")) << c.what;
    }
    // Type 2 packs into the high nibble.
    ASSERT_EQ(COSAPI_GetPINVerifyState(bed.ctx, nullptr, 2, &state), kOK);
    // For type 2 the disk records the single byte 0x21; the secure-disk test below sees 0x11 for
    // type 1.
    EXPECT_EQ(bed.disk.history().back().data, hex("21"));
}

TEST(FPDiskPinBlocks, ChangeCarriesOldSeparatorNewAndKezuPutsTheTypeFirst)
{
    const Bytes oldPin = kPin, newPin = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // The plain form is old PIN, 0xFF, new PIN: 6 + 1 + 8 = 15 bytes. KEZU puts the type byte
    // first, which makes 16.
    for (const Kind &kind : {kSulka, kKezu}) {
        Bed bed(kind);
        ASSERT_EQ(
            COSAPI_ChangePIN(bed.ctx, nullptr, 3, oldPin.data(), oldPin.size(), newPin.data(), newPin.size()),
            kOK);
        const auto rec = bed.disk.history().back();
        EXPECT_EQ(rec.command, 0x54);
        Bytes expect = kind.typeFirst ? Bytes{3} : Bytes{};
        expect.insert(expect.end(), oldPin.begin(), oldPin.end());
        expect.push_back(0xFF);
        expect.insert(expect.end(), newPin.begin(), newPin.end());
        EXPECT_EQ(rec.data, expect);
        EXPECT_EQ(rec.data.size(), kind.typeFirst ? 16u : 15u);
        // KEZU stores the new PIN under the type it sent; the plain form carries no type and lands
        // under 0.
        EXPECT_EQ(bed.device.pinOf(kind.typeFirst ? 3 : 0), newPin);
    }
}

// Only the second type and PIN reach the disk, under command 0x58. Type 2 with "9876" gives 02 39
// 38 37 36, and the first PIN is never sent.
TEST(FPDiskPinBlocks, KezuReloadSendsOnlyTheSecondTypeAndPin)
{
    Bed bed(kKezu);
    const Bytes first = {'x', 'y'}, second = {'9', '8', '7', '6'};
    ASSERT_EQ(bed.auth().reloadPIN(bed.handle(), nullptr, 1, first.data(), first.size(), 2, second.data(),
                                   second.size()),
              CosRet::OK);
    const auto rec = bed.disk.history().back();
    EXPECT_EQ(rec.command, 0x58);
    EXPECT_EQ(rec.data, hex("02 39 38 37 36"));
    EXPECT_EQ(bed.device.pinOf(2), second);
}

// ---- PIN scenarios ----

TEST(FPDiskPin, RightAndWrongPinAndTheVerifyState)
{
    // For each kind, a wrong PIN leaves the verify state at 0 and the right PIN then sets it to 1.
    for (const Kind &kind : {kSulka, kType1, kKezu}) {
        Bed bed(kind);
        uint8_t state = 9;
        const Bytes wrong = {'0', '0', '0', '0', '0', '0'};
        EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, wrong.data(), wrong.size()),
                  toU32(CosRet::DEV_PIN_VERIFY_FAIL));
        EXPECT_EQ(COSAPI_GetPINVerifyState(bed.ctx, nullptr, 1, &state), kOK);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, kPin.data(), kPin.size()), kOK);
        EXPECT_EQ(COSAPI_GetPINVerifyState(bed.ctx, nullptr, 1, &state), kOK);
        EXPECT_EQ(state, 1);
    }
}

// Each keyed kind runs the same wrong-then-right sequence. rejectedBlocks staying at 0 shows that
// every block decrypted on the disk under the key both sides were given.
TEST(FPDiskPin, SecureMevuAndTaxDisksSpeakUnderTheirTransportsKeys)
{
    for (const Kind &kind : {kSafe2, kMevu, kTax}) {
        Bed bed(kind);
        uint8_t state = 9;
        const Bytes wrong = {'0'};
        EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, wrong.data(), wrong.size()),
                  toU32(CosRet::DEV_PIN_VERIFY_FAIL))
            << kind.cosType;
        EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, kPin.data(), kPin.size()), kOK) << kind.cosType;
        EXPECT_EQ(COSAPI_GetPINVerifyState(bed.ctx, nullptr, 1, &state), kOK) << kind.cosType;
        EXPECT_EQ(state, 1) << kind.cosType;
        EXPECT_EQ(bed.disk.rejectedBlocks(), 0u) << kind.cosType;
        // The last command the disk saw is the state query for type 1.
        EXPECT_EQ(bed.disk.history().back().data, hex("11")) << kind.cosType;
    }
}

TEST(FPDiskPin, LockedStoreAnswersD3AndRetryCountFollowsTheCounter)
{
    Bed bed(kSulka);
    const Bytes wrong = {'0'};
    uint64_t count = 0;
    // After five failures the retry count reads 0, and even the right PIN is then refused as
    // locked.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, wrong.data(), wrong.size()),
                  toU32(CosRet::DEV_PIN_VERIFY_FAIL));
    ASSERT_EQ(COSAPI_GetRetryCount(bed.ctx, nullptr, 1, &count), kOK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, kPin.data(), kPin.size()), toU32(CosRet::DEV_PIN_LOCKED));
}

// The device's PIN info reply is set directly. With two bytes 00 05 the count is 5 and the init
// state is 1. With the single byte 01 the count fails with DATA_LEN_ERROR and is left at 77, while
// the init state reads 0. An empty reply fails the init state too.
TEST(FPDiskPin, RetryCountAndInitStateReadTheReplyData)
{
    Bed bed(kType1);
    uint64_t count = 0;
    uint8_t state = 9;
    bed.device.configure([](FPDiskDeviceConfig &c) { c.pinInfoData = hex("00 05"); });
    ASSERT_EQ(COSAPI_GetRetryCount(bed.ctx, nullptr, 1, &count), kOK);
    EXPECT_EQ(count, 5u);
    ASSERT_EQ(COSAPI_GetPINInitState(bed.ctx, nullptr, 1, &state), kOK);
    EXPECT_EQ(state, 1);
    bed.device.configure([](FPDiskDeviceConfig &c) { c.pinInfoData = hex("01"); });
    count = 77;
    EXPECT_EQ(COSAPI_GetRetryCount(bed.ctx, nullptr, 1, &count), toU32(CosRet::DATA_LEN_ERROR));
    EXPECT_EQ(count, 77u);
    ASSERT_EQ(COSAPI_GetPINInitState(bed.ctx, nullptr, 1, &state), kOK);
    EXPECT_EQ(state, 0);
    bed.device.configure([](FPDiskDeviceConfig &c) { c.pinInfoData = Bytes{}; });
    EXPECT_EQ(COSAPI_GetPINInitState(bed.ctx, nullptr, 1, &state), toU32(CosRet::DATA_LEN_ERROR));
}

// The PIN sits at offsets 10 to 15 of the block. It appears there in clear only on the unkeyed
// kind, and after plain() it appears on both kinds.
TEST(FPDiskPin, TypeOneBlocksAreEncryptedAndTheSulkaBlocksPlain)
{
    for (const Kind &kind : {kSulka, kType1}) {
        Bed bed(kind);
        const size_t before = bed.sendCount();
        ASSERT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, kPin.data(), kPin.size()), kOK);
        const Bytes wire = Bed::block(bed.sends(before)[0]);
        const Bytes pinAt10(wire.begin() + 10, wire.begin() + 16);
        EXPECT_EQ(pinAt10 == kPin, !kind.keyed) << kind.cosType;
        const Bytes clear = bed.plain(wire);
        EXPECT_EQ(Bytes(clear.begin() + 10, clear.begin() + 16), kPin);
        EXPECT_EQ(bed.disk.rejectedBlocks(), 0u);
    }
}

// These calls are refused before anything is sent. KEZU skips the reload check because its reload
// is supported, as the test above shows.
TEST(FPDiskPin, UnsupportedOperationsSendNothing)
{
    for (const Kind &kind : {kSulka, kKezu}) {
        Bed bed(kind);
        const size_t before = bed.sendCount();
        EXPECT_EQ(COSAPI_InitPIN(bed.ctx, nullptr, 1, kPin.data(), kPin.size()),
                  toU32(CosRet::NOT_SUPPORTED));
        EXPECT_EQ(COSAPI_ClearPINState(bed.ctx, nullptr, 1), toU32(CosRet::NOT_SUPPORTED));
        // Only kinds without the type-first form refuse reloadPIN.
        if (!kind.typeFirst) {
            EXPECT_EQ(bed.auth().reloadPIN(bed.handle(), nullptr, 1, kPin.data(), kPin.size(), 2, kPin.data(),
                                           kPin.size()),
                      CosRet::NOT_SUPPORTED);
        }
        EXPECT_EQ(bed.sendCount(), before);
    }
}

TEST(FPDiskPin, PinPointerAndLengthRules)
{
    {
        Bed bed(kSulka);
        const size_t before = bed.sendCount();
        // A pointer with length 0, or a null pointer with length 3, is refused before any send.
        EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, kPin.data(), 0), toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, nullptr, 3), toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(bed.sendCount(), before);
        // No PIN at all: an empty block, which the disk takes as a wrong PIN.
        EXPECT_EQ(COSAPI_VerifyPIN(bed.ctx, nullptr, 1, nullptr, 0), toU32(CosRet::DEV_PIN_VERIFY_FAIL));
        EXPECT_EQ(bed.disk.history().back().command, 0x53);
        EXPECT_TRUE(bed.disk.history().back().data.empty());
    }
    // KEZU sends the type byte even for a PIN of length 0.
    Bed kezu(kKezu);
    // PIN type 4 with length 0 still sends the single byte 04, and the disk treats it as a wrong
    // PIN.
    EXPECT_EQ(COSAPI_VerifyPIN(kezu.ctx, nullptr, 4, kPin.data(), 0), toU32(CosRet::DEV_PIN_VERIFY_FAIL));
    EXPECT_EQ(kezu.disk.history().back().data, hex("04"));
}

// ---- Device object ----

TEST(FPDiskDevice, InitAndUninitOpenAndCloseTheController)
{
    // Connecting in the Bed made one wait and one send. The wait is 512 ms for type-first kinds
    // and 1100 ms for the others. The send's block, once decrypted, starts AA 55 and is all zeros
    // after that.
    for (const Kind &kind : {kSulka, kType1, kKezu}) {
        Bed bed(kind);
        ASSERT_NE(bed.ctx, nullptr);
        EXPECT_TRUE(bed.device.controllerConnected());
        ASSERT_EQ(g_sleeps.size(), 1u);
        EXPECT_EQ(g_sleeps[0], kind.typeFirst ? 512u : 1100u);
        auto sent = bed.sends();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Bed::cdb(sent[0]), hex("3B 03 05 00 00 00 00 00 00 00 00 00 00 01 4F 00"));
        const Bytes connect = bed.plain(Bed::block(sent[0]));
        EXPECT_EQ(Bytes(connect.begin(), connect.begin() + 2), hex("AA 55"));
        EXPECT_TRUE(std::all_of(connect.begin() + 2, connect.end(), [](uint8_t b) { return b == 0; }));
        // The wire block differs from its decrypted form exactly when the kind is keyed.
        EXPECT_EQ(Bed::block(sent[0]) != connect, kind.keyed);
        // Closing adds one block starting 55 AA, and the device then reports its controller as no
        // longer connected.
        EXPECT_EQ(bed.close(), kOK);
        sent = bed.sends();
        ASSERT_EQ(sent.size(), 2u);
        const Bytes disconnect = bed.plain(Bed::block(sent[1]));
        EXPECT_EQ(Bytes(disconnect.begin(), disconnect.begin() + 2), hex("55 AA"));
        EXPECT_FALSE(bed.device.controllerConnected());
    }
}

TEST(FPDiskDevice, FailedInitSendsNoDisconnect)
{
    Bed bed(kSulka, false);
    // The injected code fails the connect write, so open() fails, ctx stays null, and no wait
    // follows.
    bed.row.injectCode(0x80000003);
    EXPECT_NE(bed.open(), kOK);
    EXPECT_EQ(bed.ctx, nullptr);
    EXPECT_TRUE(g_sleeps.empty());
    // The one failed connect write, no disconnect block after it.
    EXPECT_EQ(bed.sendCount(), 1u);
    EXPECT_FALSE(bed.device.controllerConnected());
}

// For each kind and key index, the call reads first (CDB 3C 06, direction 2) and then writes with
// the key index in CDB byte 3. The device records one accepted authentication.
TEST(FPDiskDevice, ExternalAuthenticationIsConfirmedByTheDisk)
{
    for (const Kind &kind : {kSulka, kType1, kKezu}) {
        for (int index : {0, 1}) {
            Bed bed(kind);
            const size_t before = bed.sendCount();
            ASSERT_EQ(bed.dev().externalAuth(bed.handle(), nullptr, index), CosRet::OK);
            const auto sent = bed.sends(before);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(Bed::cdb(sent[0]), hex("3C 06 01 00 00 00 00 00 00 00 00 00 00 00 00 00"));
            EXPECT_EQ(sent[0].call.direction, 2u);
            Bytes auth = hex("3B 07 01 00 00 00 00 00 00 00 00 00 00 00 00 00");
            auth[3] = static_cast<uint8_t>(index);
            EXPECT_EQ(Bed::cdb(sent[1]), auth);
            ASSERT_EQ(bed.device.authResults(), std::vector<bool>{true});
        }
    }
}

TEST(FPDiskDevice, WrongKeyOnTheDiskIsRefusedByTheDiskNotTheHost)
{
    Bed bed(kSulka);
    // The device now holds a different key 0 from the one the host uses.
    bed.device.configure([](FPDiskDeviceConfig &c) { c.authKey0 = Bytes(32, 0x11); });
    // The host cannot tell: the write succeeds; the disk records the refusal.
    EXPECT_EQ(bed.dev().externalAuth(bed.handle(), nullptr, 0), CosRet::OK);
    EXPECT_EQ(bed.device.authResults(), std::vector<bool>{false});
}

// An index of 2 is refused only after the challenge read, so exactly one send happens and the
// device records no authentication.
TEST(FPDiskDevice, BadKeyIndexReadsTheChallengeAndWritesNothing)
{
    Bed bed(kSulka);
    const size_t before = bed.sendCount();
    EXPECT_EQ(bed.dev().externalAuth(bed.handle(), nullptr, 2), CosRet::ARGUMENTBAD);
    const auto sent = bed.sends(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bed::cdb(sent[0])[0], 0x3C);
    EXPECT_TRUE(bed.device.authResults().empty());
}

TEST(FPDiskDevice, ChallengeIsReplyBytes32To63)
{
    Bed bed(kType1);
    Bytes challenge(32);
    for (size_t i = 0; i < 32; ++i)
        challenge[i] = static_cast<uint8_t>(0xC0 + i);
    // The device's challenge is set to 0xC0 … 0xDF and must come back unchanged with a length of
    // 32.
    bed.device.configure([&](FPDiskDeviceConfig &c) { c.challenge = challenge; });
    Bytes out(32, 0);
    uint64_t length = 32;
    ASSERT_EQ(bed.dev().getChallenge(bed.handle(), nullptr, out.data(), &length), CosRet::OK);
    EXPECT_EQ(out, challenge);
    EXPECT_EQ(length, 32u);
    length = 481; // 32 + 481 passes the 512-byte reply
    Bytes big(481);
    EXPECT_EQ(bed.dev().getChallenge(bed.handle(), nullptr, big.data(), &length),
              CosRet::RECEIVE_DATA_INVALID);
}

TEST(FPDiskDevice, GenerateAuthDataDrawsRFromTheRandomSourceAndLeavesTheOutputOnFailure)
{
    Bed bed(kSulka);
    auto &dev = static_cast<DevAPI_FPDiskBase &>(bed.dev());
    const Bytes challenge(32, 0x5A);
    Bytes out(64, 0xEE);
    uint64_t length = 63;
    // A room of 63 is one short of the 64 output bytes, and a challenge of 31 bytes is refused.
    // Neither failure writes to out.
    EXPECT_EQ(dev.generateAuthData(0, challenge.data(), 32, out.data(), &length), CosRet::BUFFER_TOO_SMALL);
    length = 64;
    EXPECT_EQ(dev.generateAuthData(0, challenge.data(), 31, out.data(), &length), CosRet::ARGUMENTBAD);
    EXPECT_EQ(out, Bytes(64, 0xEE));
    // With the seed at 0x40, r is 0x40 … 0x5F and x = 0x5A ^ r; for example x[0] = 0x1A. The
    // output is r followed by the AES-256-ECB encryption of x under key 1.
    g_randomSeed = 0x40;
    ASSERT_EQ(dev.generateAuthData(1, challenge.data(), 32, out.data(), &length), CosRet::OK);
    EXPECT_EQ(length, 64u);
    Bytes r(32), x(32);
    for (size_t i = 0; i < 32; ++i) {
        r[i] = static_cast<uint8_t>(0x40 + i);
        x[i] = static_cast<uint8_t>(0x5A ^ r[i]);
    }
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), r);
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()),
              DiskSim::aes256Ecb(arr(test_values::kDiskAuthKey1), x, true));
}

TEST(FPDiskDevice, IsoAreaWritesWholeSectorsAndReadsWhatArrived)
{
    Bed bed(kType1);
    Bytes data(600);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    size_t before = bed.sendCount();
    // 600 bytes go in one send as a 1024-byte block, which is two 512-byte sectors. It is
    // zero-padded after byte 600 and stays unencrypted on this keyed kind.
    ASSERT_EQ(bed.dev().writeISO(bed.handle(), nullptr, uint64_t{0},
                                 static_cast<const uint8_t *>(data.data()), uint64_t{600}),
              CosRet::OK);
    auto sent = bed.sends(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bed::cdb(sent[0]), hex("3B 05 00 00 00 00 00 02 00 00 00 00 00 00 00 00"));
    const Bytes wire = Bed::block(sent[0]);
    ASSERT_EQ(wire.size(), 1024u); // plain even on a keyed disk
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 600), data);
    EXPECT_TRUE(std::all_of(wire.begin() + 600, wire.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(bed.device.iso(0, 600), data);

    uint8_t one = 0;
    uint64_t length = 1;
    before = bed.sendCount();
    // A one-byte read at offset 1000 asks for one 512-byte sector. The expected byte is data[512],
    // the start of the second sector, not data[1000].
    ASSERT_EQ(bed.dev().readISO(bed.handle(), nullptr, uint64_t{1000}, &one, &length), CosRet::OK);
    sent = bed.sends(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bed::cdb(sent[0]), hex("3C 02 00 01 00 00 00 01 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(sent[0].call.readLength, 512u);
    EXPECT_EQ(one, data[512]);
    EXPECT_EQ(length, 1u);
    // A one-byte write at offset 1000 is refused.
    EXPECT_EQ(bed.dev().writeISO(bed.handle(), nullptr, uint64_t{1000},
                                 static_cast<const uint8_t *>(data.data()), uint64_t{1}),
              CosRet::ARGUMENTBAD);

    // A short reply: only the bytes that arrived, and the length says so.
    bed.device.configure([](FPDiskDeviceConfig &c) { c.isoShortReply = 100; });
    // The device now answers with only 100 bytes. The length is cut to 100, and out[100] keeps its
    // fill byte.
    Bytes out(600, 0xEE);
    length = 600;
    ASSERT_EQ(bed.dev().readISO(bed.handle(), nullptr, uint64_t{0}, out.data(), &length), CosRet::OK);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Bytes(data.begin(), data.begin() + 100));
    EXPECT_EQ(out[100], 0xEE);

    // Beyond what the transport's buffers hold: refused before sending.
    before = bed.sendCount();
    length = 102401;
    // This length is refused before anything is sent, even with a null buffer.
    EXPECT_EQ(bed.dev().readISO(bed.handle(), nullptr, uint64_t{0}, static_cast<uint8_t *>(nullptr), &length),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(bed.sendCount(), before);
}

// ---- Device information ----

TEST(FPDiskInfo, VersionWordAndDiskTextFromOneRead)
{
    Bed bed(kType1);
    _COSAPI_DevInfo info{};
    const size_t before = bed.sendCount();
    // Both requested items, the version word and the descriptor text, come from a single read with
    // this CDB.
    ASSERT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x10 | 0x80000, &info), kOK);
    const auto sent = bed.sends(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bed::cdb(sent[0]), hex("3C 05 01 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(info.version, 0x01020304u);
    EXPECT_STREQ(reinterpret_cast<const char *>(info.descriptor), "ZelFPDisk");
}

TEST(FPDiskInfo, SerialLengthLimits)
{
    Bed bed(kSulka);
    _COSAPI_DevInfo info{};
    // A 31-byte serial fits with a zero at index 31. A 32-byte serial is refused with
    // BUFFER_TOO_SMALL and leaves the field zero.
    bed.device.configure([](FPDiskDeviceConfig &c) { c.serial = Bytes(31, 'S'); });
    ASSERT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x8, &info), kOK);
    EXPECT_EQ(arr(info.pbSerialNumber, 31), Bytes(31, 'S'));
    EXPECT_EQ(info.pbSerialNumber[31], 0);
    bed.device.configure([](FPDiskDeviceConfig &c) { c.serial = Bytes(32, 'T'); });
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x8, &info), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(arr(info.pbSerialNumber, 32), Bytes(32, 0));
}

TEST(FPDiskInfo, VersionTextLimitKeepsEarlierFields)
{
    Bed bed(kType1);
    _COSAPI_DevInfo info{};
    bed.device.configure([](FPDiskDeviceConfig &c) {
        // 127 characters plus a terminator fit the firmware version field.
        c.versionText = Bytes(127, 'v');
        c.versionText.push_back(0);
    });
    ASSERT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x8000, &info), kOK);
    EXPECT_EQ(std::string(info.firmwareVersion), std::string(127, 'v'));
    // 128 characters without a terminator.
    bed.device.configure([](FPDiskDeviceConfig &c) { c.versionText = Bytes(128, 'w'); });
    const _COSAPI_DevInfo blank{};
    // Resets info so that the serial and version checked below must have been written by this
    // failing call.
    std::memcpy(&info, &blank, sizeof info);
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x8 | 0x10 | 0x8000, &info),
              toU32(CosRet::RECEIVE_DATA_INVALID));
    // The fields before the version text are still filled when the text fails.
    EXPECT_STREQ(reinterpret_cast<const char *>(info.pbSerialNumber), "SN0001");
    EXPECT_EQ(info.version, 0x01020304u);
}

TEST(FPDiskInfo, DiskIdentifierLimit)
{
    Bed bed(kKezu);
    _COSAPI_DevInfo info{};
    // A 32-byte disk identifier fills extension[0..31] and leaves the next 32 bytes zero. A
    // 33-byte identifier is refused.
    bed.device.configure([](FPDiskDeviceConfig &c) { c.diskId = Bytes(32, 0xD1); });
    ASSERT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x10000, &info), kOK);
    EXPECT_EQ(arr(info.extension, 32), Bytes(32, 0xD1));
    EXPECT_EQ(arr(info.extension + 32, 32), Bytes(32, 0));
    bed.device.configure([](FPDiskDeviceConfig &c) { c.diskId = Bytes(33, 0xD2); });
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x10000, &info), toU32(CosRet::BUFFER_TOO_SMALL));
}

TEST(FPDiskInfo, TypeThreeRefusesTheDiskTextBeforeSending)
{
    Bed bed(kType3);
    uint32_t mask = 0;
    // The kind reports its supported mask, and a null mask pointer is refused.
    ASSERT_EQ(bed.dev().getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0x18018u);
    EXPECT_EQ(bed.dev().getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);
    _COSAPI_DevInfo info{};
    const size_t before = bed.sendCount();
    // The type-three kind refuses the same request the type-one kind answered above, and it sends
    // nothing.
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0x10 | 0x80000, &info), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(bed.sendCount(), before);
}

// ---- Format, loader switches, firmware update, serial ----

TEST(FPDiskUpdate, FormatShuffleAndTheBootLoaderSwitch)
{
    {
        Bed bed(kType1);
        // Format and shuffle both count as formats on the device. ClearCOS then switches to the
        // loader with a CDB starting 3B 01.
        EXPECT_EQ(COSAPI_FormatDevice(bed.ctx, nullptr, 1, nullptr, 0), kOK);
        EXPECT_EQ(COSAPI_Shuffle(bed.ctx, nullptr), kOK);
        EXPECT_EQ(bed.device.formats(), 2u);
        EXPECT_EQ(COSAPI_FPModule_ClearCOS(bed.ctx, nullptr), kOK);
        EXPECT_EQ(bed.device.loaderSwitches(), 1u);
        EXPECT_EQ(Bed::cdb(bed.sends().back())[0], 0x3B);
        EXPECT_EQ(Bed::cdb(bed.sends().back())[1], 0x01);
    }
    Bed kezu(kKezu);
    // KEZU refuses the shuffle.
    EXPECT_EQ(COSAPI_Shuffle(kezu.ctx, nullptr), toU32(CosRet::NOT_SUPPORTED));
}

// Appends each reported percent to the vector passed as argument.
void recordProgress(void *argument, uint64_t percent)
{
    static_cast<std::vector<uint64_t> *>(argument)->push_back(percent);
}

TEST(FPDiskUpdate, RecordsGoAsByteStreamsWithProgress)
{
    Bed bed(kKezu);
    std::vector<uint64_t> progress;
    const size_t before = bed.sendCount();
    // An empty image is refused before any send or progress report.
    EXPECT_EQ(bed.dev().updateCOS(bed.handle(), nullptr, static_cast<const uint8_t *>(nullptr), uint64_t{0},
                                  recordProgress, static_cast<void *>(&progress), 0),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(bed.sendCount(), before);

    // The single 8-byte record has a length of 0. It goes as one stream equal to the whole image,
    // reported as 0 and then 100.
    const Bytes one = hex("01 02 03 04 05 06 00 00");
    ASSERT_EQ(COSAPI_FPModule_UpdateCOS(bed.ctx, nullptr, one.data(), one.size(), recordProgress, &progress),
              kOK);
    EXPECT_EQ(progress, (std::vector<uint64_t>{0, 100}));
    ASSERT_EQ(bed.device.streams().size(), 1u);
    EXPECT_EQ(bed.device.streams()[0], one);

    // Two records: 8 + 2 and 8 + 0 bytes.
    progress.clear();
    const Bytes two = hex("00 00 00 00 00 00 00 02 AA BB 00 00 00 00 00 00 00 00");
    ASSERT_EQ(COSAPI_FPModule_UpdateCOS(bed.ctx, nullptr, two.data(), two.size(), recordProgress, &progress),
              kOK);
    // The records are 10 and 8 bytes out of 18. After the first, 10 × 100 / 18 = 55.5 is reported
    // as 55, so the next stream brings the total to 3.
    EXPECT_EQ(progress, (std::vector<uint64_t>{0, 55, 100}));
    EXPECT_EQ(bed.device.streams().size(), 3u);
}

TEST(FPDiskUpdate, BadImagesSendNothing)
{
    Bed bed(kKezu);
    // This image ends with bytes that do not make up a whole record.
    Bytes past = hex("00 00 00 00 00 00 00 01 AA 00 00 00 00 00 00 00 00 05 01");
    Bytes big(8 + 497 + 8, 0);
    big[6] = 0x01;
    big[7] = 0xF1; // 497 + 8 = 505 bytes
    struct Case {
        const char *what;
        const Bytes &image;
        uint32_t code;
    };
    // Both images are refused before any send or progress report.
    for (const Case &c : {Case{"runs past", past, toU32(CosRet::ARGUMENTBAD)},
                          Case{"505 bytes", big, toU32(CosRet::DATA_LEN_ERROR)}}) {
        std::vector<uint64_t> progress;
        const size_t before = bed.sendCount();
        EXPECT_EQ(COSAPI_FPModule_UpdateCOS(bed.ctx, nullptr, c.image.data(), c.image.size(), recordProgress,
                                            &progress),
                  c.code)
            << c.what;
        EXPECT_EQ(bed.sendCount(), before) << c.what;
        EXPECT_TRUE(progress.empty()) << c.what;
    }
}

TEST(FPDiskUpdate, ModuleLoaderSwitchAndSerialWrite)
{
    {
        Bed base(kSulka);
        // The plain kind refuses both module calls.
        EXPECT_EQ(COSAPI_FPModule_ToLoader(base.ctx, nullptr, 0, 0), toU32(CosRet::NOT_SUPPORTED));
        EXPECT_EQ(COSAPI_FPModule_WriteSN(base.ctx, nullptr, kPin.data(), kPin.size()),
                  toU32(CosRet::NOT_SUPPORTED));
    }

    Bed bed(kKezu);
    // Drops the connect wait so that only the switch's wait is checked.
    g_sleeps.clear();
    // The switch sends command 0x7A, the device counts one module loader switch, and one 256 ms
    // wait follows.
    ASSERT_EQ(COSAPI_FPModule_ToLoader(bed.ctx, nullptr, 0, 0), kOK);
    EXPECT_EQ(bed.disk.history().back().command, 0x7A);
    EXPECT_EQ(bed.device.moduleLoaderSwitches(), 1u);
    EXPECT_EQ(g_sleeps, std::vector<uint64_t>{256});

    const Bytes serial = {'K', 'Z', '-', '0', '0', '7'};
    const size_t before = bed.sendCount();
    ASSERT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, serial.data(), serial.size()), kOK);
    EXPECT_EQ(bed.device.serialWritten(), serial);
    const Bytes wire = Bed::block(bed.sends(before)[0]);
    // The expected first byte equals the serial's length of six.
    EXPECT_EQ(wire[0], 6); // plain
    const Bytes tooLong(256, 'S');
    const size_t after = bed.sendCount();
    // A 256-byte serial is refused with DATA_LEN_ERROR before any send.
    EXPECT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, tooLong.data(), tooLong.size()),
              toU32(CosRet::DATA_LEN_ERROR));
    EXPECT_EQ(bed.sendCount(), after);
}

} // namespace
