// The fingerprint-disk objects in-process through the function interface,
// against the disk simulator DSK with its fingerprint commands, behind the
// device-row adapter on the fingerprint-disk device type 108. COS type 177
// connects through the factory as it stands; the other disk COS types are
// built by the factory's own core for that type over the same row (their
// device types' built-in rows cannot be taken over). DSK holds the channel
// key of the test values, so every block it accepts was enciphered (or left
// plain) exactly as the class must.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DiskRowBed.h"
#include "BaseAPIEx_Disk.h"
#include "FPAPI_FPDisk.h"
#include "DevAPI_FPDisk.h"
#include "fpsim/disk/FingerprintDisk.h"

namespace
{

using namespace disktest;
using fpsim::disk::DiskFault;
using fpsim::disk::FingerprintDisk;

constexpr uint32_t kDiskDeviceType = 108; // row of COS type 177

// Every command block goes out under kWriteCdb with a 512-byte block, and replies are read under
// kReadCdb. The tests compare these CDBs byte for byte with what the row saw.
const Bytes kWriteCdb = hex("3B 02 05 00 00 00 00 00 00 00 00 00 00 01 4F 00");
const Bytes kReadCdb = hex("3C 01 05 00 00 00 00 00 00 00 00 00 00 01 4F 00");

// The COS type whose core builds the next connection's objects.
uint32_t g_buildCos = 177;
// open sets g_buildCos just before COSAPI_Inner_Connect calls this builder. The builder ignores
// the COS type it is handed and builds the type held in g_buildCos.
CosRet buildNamedCos(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, static_cast<_COSAPI_COSTYPE>(g_buildCos), out);
}

uint64_t g_now = 0;
// Each call returns the current time and moves it 500 ms on, so a waiting loop advances by 500 per
// reading without real sleeping.
uint64_t steppingNow()
{
    const uint64_t t = g_now;
    g_now += 500;
    return t;
}
void noSleep(uint64_t) {}
// Fills every requested byte with 0x5A and reports success with 1, so runs repeat exactly.
int fixedRandom(uint8_t *out, uint64_t length)
{
    std::memset(out, 0x5A, length);
    return 1;
}
// Connecting runs the device object's initdevice: its settling wait is skipped.
const FPDiskEnvironment kNoWaits = {noSleep, fixedRandom};

// The disk gets the channel key the test values hold for this COS type; when there is none it gets
// no key, for the class that sends plain blocks.
DiskConfig configFor(uint32_t cos)
{
    const uint8_t *key = test_values::fpDiskChannelKey(cos);
    return disktest::diskConfig(key != nullptr ? Bytes(key, key + 32) : Bytes());
}

// The disk's device side (third-party controller connection at initdevice).
FPDiskDeviceConfig deviceConfigFor(uint32_t cos)
{
    // Uses the same key choice as configFor, so the disk side and the device side agree on the
    // key.
    FPDiskDeviceConfig c;
    if (const uint8_t *key = test_values::fpDiskChannelKey(cos)) {
        c.channelKey.assign(key, key + 32);
    }
    c.trailerWord = test_values::kDiskTrailerWord;
    return c;
}

// An index record naming the slot, with the third field left at 0.
_COSAPI_FPRecord indexRecord(uint64_t slot)
{
    return _COSAPI_FPRecord{COSAPI_FPDATA_INDEX, slot, 0};
}

// keyed means the class enciphers the channel. hostNamesSlot means enrolment sends the slot the
// caller named instead of reading the slot lists.
struct DiskCase {
    uint32_t cos;
    bool keyed;
    bool hostNamesSlot;
};

std::string caseName(const ::testing::TestParamInfo<DiskCase> &info)
{
    return "cos" + std::to_string(info.param.cos);
}

class FPDiskFixture
{
protected:
    explicit FPDiskFixture(uint32_t cos) : cos_(cos), disk_(configFor(cos)) { FPDiskEnvironment_Set(&kNoWaits); }
    ~FPDiskFixture() { FPDiskEnvironment_Set(nullptr); }
    void open()
    {
        const uint32_t cos = cos_;
        // The row always takes device type 108 and the element always names COS type 177. Other
        // COS types differ only in the builder that makes their objects.
        ASSERT_EQ(row_.registerAs(kDiskDeviceType), kOK);
        _COSAPI_ENUM_ELEMENT e{};
        e.cosType = 177;
        std::strcpy(e.path, "sim-fpdisk-0");
        if (cos == 177) {
            ASSERT_EQ(COSAPI_Connect(&e, nullptr, &ctx_), kOK);
        } else {
            g_buildCos = cos;
            ASSERT_EQ(static_cast<uint32_t>(COSAPI_Inner_Connect(&e, nullptr, buildNamedCos, &ctx_)), kOK);
        }
        ASSERT_NE(ctx_, nullptr);
        // Row calls made while connecting are cleared, so sends() shows only the test's own
        // exchanges.
        row_.clearCalls();
    }
    void close()
    {
        // A failed open can leave ctx_ null, and then there is nothing to disconnect.
        if (ctx_ != nullptr) {
            EXPECT_EQ(COSAPI_DisConnect(ctx_, nullptr), kOK);
        }
        ctx_ = nullptr;
    }

    // The SendCmd calls since the last clearCalls.
    std::vector<RowCall> sends() const
    {
        std::vector<RowCall> out;
        for (const RowCall &c : row_.exchanges())
            if (c.entry == RowCall::Entry::SendCmd)
                out.push_back(c);
        return out;
    }
    // The fingerprint commands the disk received, in order.
    std::vector<std::pair<uint8_t, Bytes>> commands() const
    {
        std::vector<std::pair<uint8_t, Bytes>> out;
        for (const auto &r : disk_.history())
            out.emplace_back(r.command, r.data);
        return out;
    }
    // Counts the fingerprint commands the disk received, not the calls made at the row.
    size_t blocksSent() const { return disk_.history().size(); }

    test_values::ScopedDeviceValues values_; // before the transports are made
    // cos_ is declared before disk_ and device_, whose initialisers read it.
    uint32_t cos_;
    DiskSim disk_;
    FPDiskDevice device_{disk_, deviceConfigFor(cos_)}; // before fp_, whose 0x51 then answers
    FingerprintDisk fp_{disk_};
    // The row carries the same path that open puts in the element.
    DeviceRow row_{disk_, {"sim-fpdisk-0"}};
    _COSAPIContext *ctx_ = nullptr;
};

// ------------------------------------------------- every class, one table

class FPDiskEveryClass : public FPDiskFixture, public ::testing::TestWithParam<DiskCase>
{
protected:
    FPDiskEveryClass() : FPDiskFixture(GetParam().cos) {}
    void SetUp() override { open(); }
    void TearDown() override { close(); }
    FingerprintDisk &fp() { return fp_; }
};

TEST_P(FPDiskEveryClass, NameRequestsAndVerifyFlagAsTheDiskReadsThem)
{
    // Slot 2's entry starts at 2 × 33 = 66 = 0x42, and each entry is 0x21 = 33 bytes long. The
    // block carries that offset and length, then the name's length byte 02 and "ab", padded to 4 +
    // 33 = 37 bytes.
    const _COSAPI_FPRecord slot2 = indexRecord(2);
    ASSERT_EQ(COSAPI_WriteFPName(ctx_, nullptr, &slot2, "ab"), kOK);
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0].first, 0x57);
    Bytes golden = hex("00 42 00 21 02 61 62");
    golden.resize(37, 0x00);
    EXPECT_EQ(commands()[0].second, golden);
    EXPECT_EQ(disk_.rejectedBlocks(), 0u) << "the disk could not read the block under its key";

    // And read back through 0x56 [00 42 00 21].
    char name[8] = {};
    // length comes back as 3: the two characters plus the terminating zero.
    uint64_t length = sizeof name;
    ASSERT_EQ(COSAPI_ReadFPName(ctx_, nullptr, &slot2, name, &length), kOK);
    EXPECT_EQ(commands().back(), std::make_pair(uint8_t{0x56}, hex("00 42 00 21")));
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(name, "ab");

    const _COSAPI_FPRecord slot3 = indexRecord(3);
    // 0x51's data byte holds the slot in its high nibble, so slot 3 is sent as 30 and slot 15 as
    // F0.
    fp().setVerified(3, true);
    uint8_t verified = 0x55;
    ASSERT_EQ(COSAPI_GetFPVerifyState(ctx_, nullptr, &slot3, &verified), kOK);
    EXPECT_EQ(commands().back(), std::make_pair(uint8_t{0x51}, hex("30")));
    EXPECT_EQ(verified, 1);
}

TEST_P(FPDiskEveryClass, BlocksAreEncipheredExactlyWhenTheClassKeysTheChannel)
{
    uint64_t count = 0;
    // Even a count-only listing makes one write and one read. The write's request is the leading
    // byte, the 16-byte CDB and a 512-byte block.
    ASSERT_EQ(COSAPI_GetFPList(ctx_, nullptr, nullptr, &count), kOK);
    const auto calls = sends();
    ASSERT_EQ(calls.size(), 2u);
    const Bytes &request = calls[0].call.request;
    ASSERT_EQ(request.size(), 1u + 16u + 512u);
    EXPECT_EQ(Bytes(request.begin() + 1, request.begin() + 17), kWriteCdb);
    // Plain block: length word, 55 AA 00, command 05.
    const Bytes head(request.begin() + 17 + 2, request.begin() + 17 + 6);
    // The head compared is bytes 2 to 5 of the block. It matches only when the class sends plain,
    // the unkeyed 177.
    EXPECT_EQ(head == hex("55 AA 00 05"), !GetParam().keyed);
    EXPECT_EQ(Bytes(calls[1].call.request.begin() + 1, calls[1].call.request.end()), kReadCdb);
    EXPECT_EQ(disk_.rejectedBlocks(), 0u);
    // The class is one of two template instantiations. The parameter it uses must be the
    // transport's own m_cryptParam, and it is present exactly when the class is keyed.
    const auto *api = dynamic_cast<FPDiskFingerprints<FPDiskBaseHolder> *>(ctx_->instance->m_fpAPI);
    const auto *mevu = dynamic_cast<FPDiskFingerprints<MevuDiskHolder> *>(ctx_->instance->m_fpAPI);
    ASSERT_TRUE(api != nullptr || mevu != nullptr);
    const CmdCryptParam *param = api != nullptr ? api->channelParam() : mevu->channelParam();
    EXPECT_EQ(param != nullptr, GetParam().keyed);
    if (param != nullptr) {
        auto *transport = dynamic_cast<BaseAPIEx_Mevu *>(ctx_->instance->m_baseAPI);
        ASSERT_NE(transport, nullptr);
        EXPECT_EQ(param, &transport->m_cryptParam) << "the transport's own parameter";
    }
}

TEST_P(FPDiskEveryClass, EnrolmentReportsTheNewSlot)
{
    // Slots 0 and 4 are stored. setEnrolOutcome(2, 0) gives the two idle answers read below before
    // status 0.
    fp().storeSlot(0);
    fp().storeSlot(4);
    fp().setEnrolOutcome(2, 0);
    _COSAPI_EnrollFPMessage message{};
    message.record = indexRecord(6);
    ASSERT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), kOK);
    // Classes where the host names the slot send 0x01 with the requested 06 and read no list. The
    // other classes read the list with 0x05 before starting.
    if (GetParam().hostNamesSlot) {
        EXPECT_EQ(commands(), (std::vector<std::pair<uint8_t, Bytes>>{{0x01, hex("06")}})) << "no list read";
    } else {
        EXPECT_EQ(commands(), (std::vector<std::pair<uint8_t, Bytes>>{{0x05, {}}, {0x01, {}}}));
    }
    const auto sent = sends();
    // Direction 1 only sends; the state reads below use direction 2 and read one block each.
    EXPECT_EQ(sent.back().call.direction, 1u) << "the start is send only";
    EXPECT_EQ(Bytes(sent.back().call.request.begin() + 1, sent.back().call.request.begin() + 17), kWriteCdb);

    // Two idle answers, each one read with the read block, then the outcome.
    _COSAPI_FPRecord out{};
    for (int i = 0; i < 2; ++i) {
        row_.clearCalls();
        EXPECT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), toU32(CosRet::DEV_WAITING));
        const auto reads = sends();
        ASSERT_EQ(reads.size(), 1u) << "control byte 0: one read";
        EXPECT_EQ(reads[0].call.direction, 2u);
        EXPECT_EQ(Bytes(reads[0].call.request.begin() + 1, reads[0].call.request.end()), kReadCdb);
    }
    ASSERT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), kOK);
    EXPECT_EQ(out.type, uint32_t{COSAPI_FPDATA_INDEX});
    // The disk's lowest free slot is 1; the KEZU disk took the host's 6.
    EXPECT_EQ(out.value, GetParam().hostNamesSlot ? 6u : 1u);
    EXPECT_EQ(disk_.rejectedBlocks(), 0u);
}

TEST_P(FPDiskEveryClass, AbortSendsOnlyAndCalibrateReadsTheStatus)
{
    // Abort sends 0x04 with no data and returns without reading a reply.
    ASSERT_EQ(COSAPI_AbortFP(ctx_, nullptr), kOK);
    ASSERT_EQ(sends().size(), 1u) << "no reply is read";
    EXPECT_EQ(sends()[0].call.direction, 1u);
    EXPECT_EQ(commands().back(), std::make_pair(uint8_t{0x04}, Bytes{}));
    // The disk's pending answer to the abort reaches the next state read.
    _COSAPI_FPRecord out{};
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), toU32(CosRet::DEV_OP_CANCEL));

    EXPECT_EQ(COSAPI_CalibrateFP(ctx_, nullptr), kOK);
    EXPECT_EQ(fp().calibrations(), 1u);
    // Status 10 scripted for 0x07, the command calibrate sends, comes back as DEV_SENSOR_ERROR.
    fp().scriptStatus(0x07, 10);
    EXPECT_EQ(COSAPI_CalibrateFP(ctx_, nullptr), toU32(CosRet::DEV_SENSOR_ERROR));
}

// 177 is the only class that sends plain; 17 and 59 are the classes where the host names the slot.
const DiskCase kCases[] = {
    {177, false, false}, {22, true, false}, {29, true, false}, {30, true, false}, {13, true, false},
    {14, true, false},   {15, true, false}, {17, true, true},  {59, true, true},
};
INSTANTIATE_TEST_SUITE_P(Disks, FPDiskEveryClass, ::testing::ValuesIn(kCases), caseName);

// ------------------------------------------- one disk for the operations

class FPDisk177 : public FPDiskFixture, public ::testing::Test
{
protected:
    FPDisk177() : FPDiskFixture(177) {}
    void SetUp() override { open(); }
    void TearDown() override { close(); }
};

class FPDiskKEZU : public FPDiskFixture, public ::testing::Test
{
protected:
    FPDiskKEZU() : FPDiskFixture(17) {}
    void SetUp() override { open(); }
    void TearDown() override { close(); }
};

TEST_F(FPDisk177, NameRefusalsAndMalformedEntries)
{
    const _COSAPI_FPRecord slot2 = indexRecord(2);
    const _COSAPI_FPRecord slot200 = indexRecord(200);
    // 33 characters is one more than the 32 name bytes after an entry's length byte. Slot 200 is
    // past 199, the last entry.
    const std::string name33(33, 'n');
    char name[64];
    uint64_t length = sizeof name;
    // Refused before anything is sent.
    EXPECT_EQ(COSAPI_WriteFPName(ctx_, nullptr, &slot2, name33.c_str()), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_WriteFPName(ctx_, nullptr, &slot200, "x"), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_ReadFPName(ctx_, nullptr, &slot200, name, &length), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_WriteFPName(ctx_, nullptr, &slot2, nullptr), toU32(CosRet::ARGUMENTBAD));
    // A zero-initialised record is not an index record and is refused.
    const _COSAPI_FPRecord empty{};
    EXPECT_EQ(COSAPI_WriteFPName(ctx_, nullptr, &empty, "x"), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_ReadFPName(ctx_, nullptr, &slot2, name, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(blocksSent(), 0u);
    // 32 bytes fit; slot 199 is the last entry (offset 6567 = 19 A7).
    const std::string name32(32, 'm');
    const _COSAPI_FPRecord slot199 = indexRecord(199);
    ASSERT_EQ(COSAPI_WriteFPName(ctx_, nullptr, &slot199, name32.c_str()), kOK);
    const Bytes written = commands().back().second;
    // Slot 199 gives 199 × 33 = 6567 = 0x19A7, followed by the entry length 0x21 and the name's
    // length byte 0x20 = 32.
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 5), hex("19 A7 00 21 20"));
    // Reading back needs 33 bytes: the 32 characters and a terminator.
    length = 33;
    ASSERT_EQ(COSAPI_ReadFPName(ctx_, nullptr, &slot199, name, &length), kOK);
    EXPECT_EQ(length, 33u);
    EXPECT_EQ(std::string(name), name32);

    // An entry with length byte 5 needs 6 bytes.
    std::array<uint8_t, 33> entry{};
    // The length byte is 5 and the entry holds "hello", so the caller's buffer needs 5 + 1 = 6
    // bytes.
    entry[0] = 5;
    std::memcpy(entry.data() + 1, "hello", 5);
    fp_.setNameEntry(2, entry);
    length = 5;
    std::memset(name, 0x7E, sizeof name);
    EXPECT_EQ(COSAPI_ReadFPName(ctx_, nullptr, &slot2, name, &length), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(length, 5u) << "the length is left unchanged";
    EXPECT_EQ(name[0], 0x7E) << "nothing copied";
    length = 6;
    ASSERT_EQ(COSAPI_ReadFPName(ctx_, nullptr, &slot2, name, &length), kOK);
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(name, "hello");

    // Malformed replies: nothing copied.
    const struct {
        const char *what;
        Bytes reply;
    } bad[] = {
        {"length byte 40",
         [] {
             Bytes b(33, 0x41);
             b[0] = 40;
             return b;
         }()},
        {"20-byte entry", Bytes(20, 0x01)},
        {"no data", Bytes{}},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.what);
        fp_.setNextNameReply(c.reply);
        length = sizeof name;
        std::memset(name, 0x7E, sizeof name);
        EXPECT_EQ(COSAPI_ReadFPName(ctx_, nullptr, &slot2, name, &length),
                  toU32(CosRet::RECEIVE_DATA_INVALID));
        EXPECT_EQ(length, sizeof name);
        EXPECT_EQ(name[0], 0x7E);
    }
}

TEST_F(FPDisk177, VerifyFlag)
{
    const _COSAPI_FPRecord slot16 = indexRecord(16);
    uint8_t verified = 0x55;
    // Slot 16 would not fit the high nibble of 0x51's byte, so only slots 0 to 15 are accepted,
    // and a null record or a null output is refused.
    EXPECT_EQ(COSAPI_GetFPVerifyState(ctx_, nullptr, &slot16, &verified), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_GetFPVerifyState(ctx_, nullptr, nullptr, &verified), toU32(CosRet::ARGUMENTBAD));
    const _COSAPI_FPRecord slot15 = indexRecord(15);
    EXPECT_EQ(COSAPI_GetFPVerifyState(ctx_, nullptr, &slot15, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(blocksSent(), 0u) << "nothing sent";
    EXPECT_EQ(verified, 0x55);

    // Status 13: not verified; status 0: verified; another status unchanged.
    ASSERT_EQ(COSAPI_GetFPVerifyState(ctx_, nullptr, &slot15, &verified), kOK);
    EXPECT_EQ(commands().back(), std::make_pair(uint8_t{0x51}, hex("F0")));
    EXPECT_EQ(verified, 0);
    fp_.setVerified(15, true);
    ASSERT_EQ(COSAPI_GetFPVerifyState(ctx_, nullptr, &slot15, &verified), kOK);
    EXPECT_EQ(verified, 1);
    verified = 0x55;
    // Status 1 comes back as DEV_FP_COMMON_ERROR, and verified keeps its 0x55.
    fp_.scriptStatus(0x51, 1);
    EXPECT_EQ(COSAPI_GetFPVerifyState(ctx_, nullptr, &slot15, &verified), toU32(CosRet::DEV_FP_COMMON_ERROR));
    EXPECT_EQ(verified, 0x55);
}

TEST_F(FPDisk177, EnrolmentOnAnEmptyDiskAndTheDisksOutcomes)
{
    _COSAPI_EnrollFPMessage message{};
    // On an empty disk, the first new slot found is 0.
    ASSERT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), kOK);
    _COSAPI_FPRecord out{};
    ASSERT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), kOK);
    EXPECT_EQ(out.type, uint32_t{COSAPI_FPDATA_INDEX});
    EXPECT_EQ(out.value, 0u);
    // NULL output: only the lists are read.
    ASSERT_EQ(COSAPI_EnrollFP(ctx_, nullptr, nullptr), kOK);
    // A null output still completes the enrolment; the second enrolment takes slot 1.
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, nullptr), kOK);
    EXPECT_EQ(fp_.slots(), (std::vector<uint8_t>{0, 1}));

    // The disk's outcomes map through the reply parser.
    const struct {
        uint8_t status;
        uint32_t expected;
    } outcomes[] = {{3, toU32(CosRet::DEV_FP_NO_FINGER)},
                    {37, toU32(CosRet::DEV_WAITING)},
                    {1, toU32(CosRet::DEV_FP_COMMON_ERROR)},
                    {2, toU32(CosRet::DEV_OP_CANCEL)}};
    for (const auto &o : outcomes) {
        SCOPED_TRACE(o.status);
        fp_.setEnrolOutcome(0, o.status);
        ASSERT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), kOK);
        EXPECT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), o.expected);
    }
}

TEST_F(FPDisk177, EnrolmentInAReusedSlotEmptiesTheRecord)
{
    fp_.storeSlot(1);
    fp_.storeSlot(2);
    // The disk reports slot 2, which was already in the list before enrolment, so no new slot is
    // found. out becomes an empty record, replacing its index 7.
    fp_.setNextEnrolSlot(2);
    _COSAPI_EnrollFPMessage message{};
    ASSERT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), kOK);
    _COSAPI_FPRecord out = indexRecord(7);
    ASSERT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), kOK);
    EXPECT_EQ(out.type, uint32_t{COSAPI_FPDATA_EMPTY});
    EXPECT_EQ(out.value, 0u);
    // A data record the caller held is released, not leaked (ASan).
    fp_.setNextEnrolSlot(1);
    // This time the disk reports slot 1, which is also already stored, so the outcome is again an
    // empty record.
    ASSERT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), kOK);
    const uint8_t bytes[3] = {1, 2, 3};
    // out now holds a data record, which GetEnrollFPState must release when it writes the empty
    // result.
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&out, bytes, sizeof bytes), kOK);
    ASSERT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), kOK);
    EXPECT_EQ(out.type, uint32_t{COSAPI_FPDATA_EMPTY});
}

TEST_F(FPDisk177, MoreThan128StoredSlotsStopTheEnrolmentBeforeItStarts)
{
    // 129 stored slots is one more than the 128 a list holds, so EnrollFP fails in its first list
    // read, before 0x01.
    for (unsigned s = 0; s < 129; ++s)
        fp_.storeSlot(static_cast<uint8_t>(s));
    _COSAPI_EnrollFPMessage message{};
    EXPECT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), toU32(CosRet::BUFFER_TOO_SMALL));
    for (const auto &c : commands())
        EXPECT_NE(c.first, 0x01) << "0x01 was sent";
}

TEST_F(FPDisk177, VerifyResults)
{
    // setVerifyOutcome(1, 0, {4, 9}) gives one waiting answer, then status 0 with slots 4 and 9.
    fp_.setVerifyOutcome(1, 0, {4, 9});
    _COSAPI_VerifyFPMessage message{};
    ASSERT_EQ(COSAPI_VerifyFP(ctx_, nullptr, &message), kOK);
    EXPECT_EQ(commands().back(), std::make_pair(uint8_t{0x02}, Bytes{}));
    EXPECT_EQ(sends().back().call.direction, 1u);
    uint64_t count = 0;
    // A null count is ARGUMENTBAD. A null results pointer with a count is the size query.
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx_, nullptr, nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx_, nullptr, nullptr, &count), toU32(CosRet::DEV_WAITING));
    ASSERT_EQ(COSAPI_GetVerifyFPState(ctx_, nullptr, nullptr, &count), kOK);
    EXPECT_EQ(count, 2u) << "NULL results: the count";

    _COSAPI_VerifyFPResult results[4] = {};
    ASSERT_EQ(COSAPI_VerifyFP(ctx_, nullptr, &message), kOK);
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx_, nullptr, results, &count), toU32(CosRet::DEV_WAITING));
    // A count of 1 for two results gives BUFFER_TOO_SMALL, sets count to 2 and writes no result.
    count = 1;
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx_, nullptr, results, &count), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(results[0].record.type, uint32_t{COSAPI_FPDATA_EMPTY}) << "nothing written";

    // This time the outcome comes with no waiting answer.
    fp_.setVerifyOutcome(0, 0, {4, 9});
    ASSERT_EQ(COSAPI_VerifyFP(ctx_, nullptr, &message), kOK);
    results[0].value = 0xAAAA;
    count = 4;
    ASSERT_EQ(COSAPI_GetVerifyFPState(ctx_, nullptr, results, &count), kOK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(results[0].record.type, uint32_t{COSAPI_FPDATA_INDEX});
    EXPECT_EQ(results[0].record.value, 4u);
    EXPECT_EQ(results[1].record.type, uint32_t{COSAPI_FPDATA_INDEX});
    EXPECT_EQ(results[1].record.value, 9u);
    EXPECT_EQ(results[0].value, 0xAAAAu) << "the match value is not written";
    EXPECT_EQ(disk_.history().back().command, 0x02);
}

TEST_F(FPDisk177, ListsAndDeletes)
{
    // Slot 200 lies past the last name entry, 199, yet the list still reports it. Deletes accept
    // index slots up to 255.
    for (uint8_t s : {3, 7, 200})
        fp_.storeSlot(s);
    uint64_t count = 0;
    EXPECT_EQ(COSAPI_GetFPList(ctx_, nullptr, nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
    ASSERT_EQ(COSAPI_GetFPList(ctx_, nullptr, nullptr, &count), kOK);
    EXPECT_EQ(count, 3u);
    _COSAPI_FPRecord records[3] = {};
    count = 2;
    EXPECT_EQ(COSAPI_GetFPList(ctx_, nullptr, records, &count), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(COSAPI_GetFPList(ctx_, nullptr, records, &count), kOK);
    EXPECT_EQ(records[2].type, uint32_t{COSAPI_FPDATA_INDEX});
    EXPECT_EQ(records[2].value, 200u);

    const size_t before = blocksSent();
    // Deleting zero records sends nothing and succeeds.
    EXPECT_EQ(COSAPI_DeleteFP(ctx_, nullptr, records, 0), kOK);
    const _COSAPI_FPRecord tooHigh[1] = {indexRecord(256)};
    EXPECT_EQ(COSAPI_DeleteFP(ctx_, nullptr, tooHigh, 1), toU32(CosRet::ARGUMENTBAD));
    const _COSAPI_FPRecord dataFirst[1] = {{COSAPI_FPDATA_DATA, 0, 0}};
    EXPECT_EQ(COSAPI_DeleteFP(ctx_, nullptr, dataFirst, 1), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(blocksSent(), before) << "nothing sent";

    // The second record is of type 2: the first slot is deleted, then ARGUMENTBAD.
    const _COSAPI_FPRecord mixed[3] = {indexRecord(3), {COSAPI_FPDATA_DATA, 0, 0}, indexRecord(7)};
    // Records are checked and deleted one at a time, so slot 3 is gone before the data record
    // stops the loop, and 7 is never reached.
    EXPECT_EQ(COSAPI_DeleteFP(ctx_, nullptr, mixed, 3), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(blocksSent(), before + 1);
    // 0x03's data is the slot byte, here 03.
    EXPECT_EQ(commands().back(), std::make_pair(uint8_t{0x03}, hex("03")));
    EXPECT_EQ(fp_.slots(), (std::vector<uint8_t>{7, 200}));

    // A failing status stops the deletes.
    fp_.scriptStatus(0x03, 12);
    // With status 12 scripted on 0x03, the first delete returns 0x80000027 and slot 200 is never
    // sent, so only one block is added.
    const _COSAPI_FPRecord two[2] = {indexRecord(7), indexRecord(200)};
    EXPECT_EQ(COSAPI_DeleteFP(ctx_, nullptr, two, 2), 0x80000027u);
    EXPECT_EQ(blocksSent(), before + 2);

    // NULL records: all slots, 0x03 without data.
    ASSERT_EQ(COSAPI_DeleteFP(ctx_, nullptr, nullptr, 5), kOK);
    // One 0x03 with no data clears every stored slot.
    EXPECT_EQ(commands().back(), std::make_pair(uint8_t{0x03}, Bytes{}));
    EXPECT_TRUE(fp_.slots().empty());
}

TEST_F(FPDisk177, AnIdleDiskEndsTheWriteThenReadAfter15Seconds)
{
    // The transport's clock advances 500 ms per reading without sleeping, so the 15-second limit
    // is reached at once.
    auto *transport = dynamic_cast<BaseAPIEx_Mevu *>(ctx_->instance->m_baseAPI);
    ASSERT_NE(transport, nullptr);
    g_now = 0;
    transport->setClock({steppingNow, noSleep});
    disk_.addFault(DiskFault::EndlessIdle);
    EXPECT_EQ(COSAPI_CalibrateFP(ctx_, nullptr), toU32(CosRet::DEV_TIMEOUT));
    // Readings at 500 ms steps reach 15000 ms after 15000 / 500 = 30 idle answers, and the call
    // returns DEV_TIMEOUT.
    EXPECT_EQ(disk_.idleAnswersGiven(), 30u) << "reads at 500 ... 15,000 ms";
    // A state read reads once.
    const unsigned idle = disk_.idleAnswersGiven();
    _COSAPI_FPRecord out{};
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), toU32(CosRet::DEV_WAITING));
    EXPECT_EQ(disk_.idleAnswersGiven(), idle + 1);
    // The fault and the stepping clock are removed, so later exchanges run on the system clock.
    disk_.clearFaults();
    transport->setClock(BaseAPIEx_SystemClock());
}

TEST_F(FPDiskKEZU, TheHostNamesTheSlot)
{
    _COSAPI_EnrollFPMessage message{};
    // 256 is past the highest byte slot, 255. This record, a null message and a data record are
    // each refused before any block is sent.
    message.record = indexRecord(256);
    EXPECT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_EnrollFP(ctx_, nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
    message.record = {COSAPI_FPDATA_DATA, 0, 0};
    EXPECT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(blocksSent(), 0u);

    message.record = indexRecord(255);
    // Slot 255 is sent as the byte FF, and the outcome reports 255 without any list being read.
    ASSERT_EQ(COSAPI_EnrollFP(ctx_, nullptr, &message), kOK);
    EXPECT_EQ(commands(), (std::vector<std::pair<uint8_t, Bytes>>{{0x01, hex("FF")}}));
    _COSAPI_FPRecord out{};
    ASSERT_EQ(COSAPI_GetEnrollFPState(ctx_, nullptr, &out), kOK);
    EXPECT_EQ(out.type, uint32_t{COSAPI_FPDATA_INDEX});
    EXPECT_EQ(out.value, 255u);
    EXPECT_EQ(fp_.slots(), (std::vector<uint8_t>{255}));
    EXPECT_EQ(commands().size(), 1u) << "no lists";
}

TEST(FPDiskObjects, MissingTransportOrReplyParser)
{
    // Without a transport, enrolment and listing both return BASEAPI_INVALID.
    FPAPI_FPDiskBase noTransport(nullptr, true);
    _COSAPI_EnrollFPMessage message{};
    uint64_t count = 0;
    EXPECT_EQ(noTransport.enrollFP(nullptr, nullptr, &message), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(noTransport.getFPList(nullptr, nullptr, nullptr, &count), CosRet::BASEAPI_INVALID);
    FPAPI_MevuDisk mevu(nullptr);
    EXPECT_EQ(mevu.abortFP(nullptr, nullptr), CosRet::BASEAPI_INVALID);
    // Without a transport there is no channel parameter.
    EXPECT_EQ(mevu.channelParam(), nullptr);
    // Slots this family does not override keep the default.
    EXPECT_EQ(mevu.getFPListBios(nullptr, nullptr, nullptr, &count), CosRet::NOT_SUPPORTED);
}

TEST(FPSlotListsTest, FirstNewSlotAndItsFailures)
{
    // Builds a list callback over fixed slots. It returns the given failure code, or
    // BUFFER_TOO_SMALL with the needed count when the space is short; otherwise it fills the
    // records and sets the count.
    auto lister = [](std::vector<uint64_t> slots, CosRet code = CosRet::OK) {
        return [slots, code](_COSAPI_FPRecord *records, uint64_t *count) {
            if (code != CosRet::OK)
                return code;
            if (*count < slots.size()) {
                *count = slots.size();
                return CosRet::BUFFER_TOO_SMALL;
            }
            for (size_t i = 0; i < slots.size(); ++i)
                records[i] = indexRecord(slots[i]);
            *count = slots.size();
            return CosRet::OK;
        };
    };
    // lists keeps the slots that before saw. after reports a slot that was not among them, and a
    // list of more than 128 entries is refused with BUFFER_TOO_SMALL.
    FPSlotLists lists;
    ASSERT_EQ(lists.before(lister({1})), CosRet::OK);
    // Two new slots: the first is reported, BUFFER_TOO_SMALL tells of the other.
    _COSAPI_FPRecord out{};
    EXPECT_EQ(lists.after(lister({1, 3, 5}), &out), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(out.value, 3u);
    EXPECT_EQ(lists.after(lister({1, 3, 5}), nullptr), CosRet::OK) << "NULL output only lists";
    // The lister's failure is returned and the record left alone.
    out = indexRecord(9);
    EXPECT_EQ(lists.after(lister({}, CosRet::COMMUNICATE_FAIL), &out), CosRet::COMMUNICATE_FAIL);
    EXPECT_EQ(out.value, 9u);
    // More than 128 slots.
    EXPECT_EQ(lists.before(lister(std::vector<uint64_t>(129, 0))), CosRet::BUFFER_TOO_SMALL);
}

} // namespace
