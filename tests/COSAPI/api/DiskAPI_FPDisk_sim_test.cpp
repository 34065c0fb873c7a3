// The fingerprint and Mevu disks' disk objects (locks, partition tables,
// sector size) against DSK with the fingerprint-disk behaviour behind the
// device-row adapter (device type 108). Each COS type's core builds its
// member for that connection; the pause is injected.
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

// Exercises each COS member's disk object over a simulated device row and checks both what the API
// returns and which commands, control blocks and pauses reach the simulated device. A Bed builds
// the simulated disk, the fingerprint-disk device and the row, then registers the row and connects
// through buildAs so the chosen member is built. After connecting it clears the pause log and
// records a send mark, so later checks see only the test's own traffic. Lock cases are
// table-driven by stored state pairs. Partition and sector-size tests cover count queries,
// capacity refusals, record layouts and the Mevu record form.
constexpr uint32_t kDiskDeviceType = 108;

// Shared by every Bed, which clears it after connecting; tests read it directly to see the pauses
// taken by the call under test.
std::vector<uint64_t> g_sleeps;
void recordSleep(uint64_t ms)
{
    g_sleeps.push_back(ms);
}
// Fills every requested byte with 0x5A and reports success with 1, so any random bytes drawn by
// the code under test repeat from run to run.
int fixedRandom(uint8_t *out, uint64_t length)
{
    std::memset(out, 0x5A, length);
    return 1;
}
// Installed by each Bed constructor and removed by its destructor; the Beds in this file are
// created one at a time, each in its own scope.
const FPDiskEnvironment kTestEnvironment = {recordSleep, fixedRandom};

// Read by buildAs; Bed sets it to kind.cosType just before connectRow, so the core built is the
// kind's type whatever COS type the connect path passes (the second parameter is ignored).
uint32_t g_buildAs = 177;
CosRet buildAs(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, g_buildAs, out);
}

// keyed decides whether disk and device get a channel key at all; mevuKey then picks the Mevu key
// over the safe-disk key.
struct Kind {
    const char *name;
    uint32_t cosType;
    bool keyed;
    bool mevuKey;
};
const Kind kSulka{"Base", 177, false, false};
const Kind kType1{"Type1", 22, true, false};
const Kind kType2{"Type2", 29, true, false};
const Kind kType3{"Type3", 30, true, false};
const Kind kKezu{"KEZU", 17, true, false};
const Kind kTax{"Tax", 59, true, false};
const Kind kMevu{"Mevu", 13, true, true};

Bytes channelKey(const Kind &k)
{
    return k.mevuKey ? arr(test_values::kMevuChannelKey) : arr(test_values::kSafeDiskChannelKey);
}

class Bed
{
public:
    // Members are built in declaration order, so both scoped value holders exist before disk and
    // device are made from them. The environment is installed and the row registered before
    // connecting, and the pause log and mark are taken only after connecting.
    explicit Bed(const Kind &kind, const std::function<void(FPDiskDeviceConfig &)> &setup = {})
        : kind(kind), disk(diskConfig(kind)), device(disk, deviceConfig(kind, setup)),
          row(disk, {"sim-fpdisk-0"})
    {
        FPDiskEnvironment_Set(&kTestEnvironment);
        EXPECT_EQ(row.registerAs(kDiskDeviceType), 0u);
        g_buildAs = kind.cosType;
        EXPECT_EQ(disktest::connectRow(buildAs, &ctx), kOK);
        g_sleeps.clear();
        // Sends made while connecting come before this mark, so cdbsSince leaves them out.
        mark = sends().size();
    }
    // Disconnects only when connectRow filled ctx, then clears the environment so no later code
    // reaches recordSleep through it.
    ~Bed()
    {
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
        FPDiskEnvironment_Set(nullptr);
    }
    static DiskConfig diskConfig(const Kind &k)
    {
        return disktest::diskConfig(k.keyed ? channelKey(k) : Bytes());
    }
    static FPDiskDeviceConfig deviceConfig(const Kind &k,
                                           const std::function<void(FPDiskDeviceConfig &)> &setup)
    {
        FPDiskDeviceConfig c = secureDeviceConfig(k.keyed ? channelKey(k) : Bytes());
        // typeFirst is set only for cos types 17 (KEZU) and 59 (Tax); the setup callback runs
        // afterwards, so a test can override this as well as lockStates or luns.
        c.typeFirst = k.cosType == 17 || k.cosType == 59;
        if (setup)
            setup(c);
        return c;
    }
    // Dereferences ctx, so call only after a successful connect.
    DiskAPI &disk_() const { return *ctx->instance->m_diskAPI; }
    void *handle() const { return ctx->handle; }
    // The SendCmd calls since the connection was made.
    std::vector<RowCall> sends() const { return disktest::sendCalls(row); }
    // With mark 4 and six sends recorded, returns the CDBs of sends 4 and 5 in the order sent.
    std::vector<Bytes> cdbsSince() const
    {
        std::vector<Bytes> out;
        const auto all = sends();
        for (size_t i = mark; i < all.size(); ++i)
            out.push_back(cdbOf(all[i]));
        return out;
    }
    // Turns a CosRet into the uint32 form used in the case tables, so codes compare with
    // EXPECT_EQ.
    uint32_t u(CosRet rc) const { return toU32(rc); }

    Kind kind;
    test_values::ScopedDeviceValues values;
    test_values::ScopedFPDiskValues fpValues;
    DiskSim disk;
    FPDiskDevice device;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
    size_t mark = 0;
};

// Only the selector byte changes: 1 gives "01", 2 gives "02", and any other value gives "03". For
// example, stateCdb(2) is 3C040500 00000200 01000000 00004F00.
Bytes stateCdb(uint8_t selector)
{
    return hex("3C040500 0000" +
               std::string(selector == 1   ? "01"
                           : selector == 2 ? "02"
                                           : "03") +
               "00 01000000 00004F00");
}
// Expected once for each lock or unlock that writes a control block, after the state reads.
const Bytes kLockCdb = hex("3B090300 00000000 01000000 00004F00");

// FE, action, zeros, and the trailer word at 508 (none on the Mevu disk).
Bytes controlBlock(uint8_t action, bool trailer)
{
    // The trailer word is stored low byte first, so a word 0x11223344 would fill bytes 508 to 511
    // with 44 33 22 11.
    Bytes b(512, 0);
    b[0] = 0xFE;
    b[1] = action;
    if (trailer)
        for (unsigned i = 0; i < 4; ++i)
            b[508 + i] = static_cast<uint8_t>(test_values::kDiskTrailerWord >> (8 * i));
    return b;
}

// kOther is neither the locked nor the unlocked pair; it shows how each member treats a pair it
// does not recognise.
const std::array<uint8_t, 2> kLocked = {0xAA, 0x55};
const std::array<uint8_t, 2> kUnlocked = {0x55, 0xAA};
const std::array<uint8_t, 2> kOther = {0x12, 0x34};

// ---- locks: one table over the members ----

struct LockCase {
    const char *what;
    const Kind *kind;
    std::array<std::array<uint8_t, 2>, 3> states;
    enum Op { Lock, Unlock } op;
    uint64_t mode;
    uint32_t code;
    std::vector<uint8_t> selectorsRead;
    int action; // -1: no block sent
};

class DiskLocks : public ::testing::TestWithParam<LockCase>
{
};

TEST_P(DiskLocks, ReadsThenSendsAsTheMemberSays)
{
    const LockCase &c = GetParam();
    // Replaces the stored pairs before the device is built from the config.
    Bed bed(*c.kind, [&](FPDiskDeviceConfig &cfg) { cfg.lockStates = c.states; });
    DiskAPI &d = bed.disk_();
    const CosRet rc = c.op == LockCase::Lock ? d.lockDisk(bed.handle(), nullptr, c.mode)
                                             : d.unlockDisk(bed.handle(), nullptr, c.mode);
    EXPECT_EQ(bed.u(rc), c.code) << c.what;
    std::vector<Bytes> expected;
    for (uint8_t s : c.selectorsRead)
        expected.push_back(stateCdb(s));
    // Mevu control blocks carry no trailer and no pause; every other member pauses once, for 512,
    // after writing.
    const bool mevu = c.kind == &kMevu;
    const bool pauses = !mevu;
    if (c.action >= 0)
        expected.push_back(kLockCdb);
    EXPECT_EQ(bed.cdbsSince(), expected) << c.what;
    const auto blocks = bed.device.lockBlocks();
    if (c.action < 0) {
        EXPECT_TRUE(blocks.empty()) << c.what;
        EXPECT_TRUE(g_sleeps.empty()) << c.what;
    } else {
        ASSERT_EQ(blocks.size(), 1u) << c.what;
        EXPECT_EQ(blocks[0], controlBlock(static_cast<uint8_t>(c.action), !mevu)) << c.what;
        EXPECT_EQ(g_sleeps, pauses ? std::vector<uint64_t>{512} : std::vector<uint64_t>{}) << c.what;
    }
}

// Base lock reads only S1 and refuses only when S1 holds the locked pair, so kOther still locks,
// even with mode 9. KEZU and Tax lock read S1, then S2 if S1 is not unlocked, and refuse when
// neither read is the unlocked pair. Every lock writes action 0x02. Each unlock mode names one
// selector and one action, for example type3 mode 2 reads S3 and writes 0x01. Unlock refuses when
// the selector holds the unlocked pair, and a mode a member does not know is refused with no read.
const LockCase kLockCases[] = {
    {"base lock, S1 locked",
     &kSulka,
     {kLocked, kUnlocked, kUnlocked},
     LockCase::Lock,
     1,
     toU32(CosRet::DISK_ALREADY_LOCKED),
     {1},
     -1},
    {"base lock, S1 unlocked", &kSulka, {kUnlocked, kLocked, kLocked}, LockCase::Lock, 1, kOK, {1}, 0x02},
    {"base lock, S1 other pair", &kSulka, {kOther, kLocked, kLocked}, LockCase::Lock, 9, kOK, {1}, 0x02},
    {"type1 lock keyed", &kType1, {kOther, kLocked, kLocked}, LockCase::Lock, 1, kOK, {1}, 0x02},
    {"base unlock mode 1", &kSulka, {kUnlocked, kLocked, kUnlocked}, LockCase::Unlock, 1, kOK, {2}, 0x01},
    {"base unlock mode 1, unlocked",
     &kType1,
     {kLocked, kUnlocked, kLocked},
     LockCase::Unlock,
     1,
     toU32(CosRet::DISK_ALREADY_UNLOCKED),
     {2},
     -1},
    {"base unlock mode 2", &kSulka, {kLocked, kLocked, kLocked}, LockCase::Unlock, 2,
     toU32(CosRet::ARGUMENTBAD), {}, -1},
    {"type2 unlock mode 0", &kType2, {kLocked, kLocked, kLocked}, LockCase::Unlock, 0,
     toU32(CosRet::ARGUMENTBAD), {}, -1},
    {"type3 unlock mode 1", &kType3, {kLocked, kLocked, kLocked}, LockCase::Unlock, 1, kOK, {2}, 0x00},
    {"type3 unlock mode 2", &kType3, {kLocked, kLocked, kLocked}, LockCase::Unlock, 2, kOK, {3}, 0x01},
    {"type3 unlock mode 3", &kType3, {kLocked, kLocked, kLocked}, LockCase::Unlock, 3,
     toU32(CosRet::ARGUMENTBAD), {}, -1},
    {"kezu lock, S2 unlocked", &kKezu, {kLocked, kUnlocked, kLocked}, LockCase::Lock, 1, kOK, {1, 2}, 0x02},
    {"kezu lock, S1 unlocked", &kKezu, {kUnlocked, kLocked, kLocked}, LockCase::Lock, 1, kOK, {1}, 0x02},
    {"kezu lock, both locked",
     &kKezu,
     {kLocked, kLocked, kUnlocked},
     LockCase::Lock,
     1,
     toU32(CosRet::DISK_ALREADY_LOCKED),
     {1, 2},
     -1},
    {"kezu lock, other pairs",
     &kTax,
     {kOther, kOther, kUnlocked},
     LockCase::Lock,
     1,
     toU32(CosRet::DISK_ALREADY_LOCKED),
     {1, 2},
     -1},
    {"kezu unlock mode 1", &kKezu, {kLocked, kLocked, kLocked}, LockCase::Unlock, 1, kOK, {1}, 0x00},
    {"kezu unlock mode 2", &kKezu, {kLocked, kLocked, kLocked}, LockCase::Unlock, 2, kOK, {2}, 0x01},
    {"kezu unlock mode 2, unlocked",
     &kKezu,
     {kLocked, kUnlocked, kLocked},
     LockCase::Unlock,
     2,
     toU32(CosRet::DISK_ALREADY_UNLOCKED),
     {2},
     -1},
    {"mevu lock", &kMevu, {kUnlocked, kLocked, kLocked}, LockCase::Lock, 1, kOK, {1}, 0x02},
    {"mevu lock, locked",
     &kMevu,
     {kLocked, kUnlocked, kUnlocked},
     LockCase::Lock,
     1,
     toU32(CosRet::DISK_ALREADY_LOCKED),
     {1},
     -1},
    {"mevu unlock ignores mode",
     &kMevu,
     {kLocked, kUnlocked, kUnlocked},
     LockCase::Unlock,
     77,
     kOK,
     {1},
     0x01},
    {"mevu unlock, unlocked",
     &kMevu,
     {kUnlocked, kLocked, kLocked},
     LockCase::Unlock,
     1,
     toU32(CosRet::DISK_ALREADY_UNLOCKED),
     {1},
     -1},
};
// Mevu lock and unlock read only S1, and Mevu unlock ignores the mode, so mode 77 still writes
// action 0x01.
INSTANTIATE_TEST_SUITE_P(Members, DiskLocks, ::testing::ValuesIn(kLockCases));

// A member's flag is 0 only when the selector read holds the unlocked pair, so kOther counts as
// locked. Base mode 1 reads S2, while KEZU reads S1 for mode 1 and S2 for mode 2.
TEST(DiskLockStatus, ZeroOnlyForUnlocked)
{
    struct Case {
        const Kind *kind;
        uint64_t mode;
        std::array<uint8_t, 2> pair;
        uint8_t selector;
        uint8_t locked;
    };
    const Case cases[] = {
        {&kSulka, 1, kUnlocked, 2, 0}, {&kSulka, 1, kLocked, 2, 1},  {&kType1, 1, kOther, 2, 1},
        {&kKezu, 1, kUnlocked, 1, 0},  {&kKezu, 2, kUnlocked, 2, 0}, {&kKezu, 2, kOther, 2, 1},
    };
    for (const Case &c : cases) {
        // Every other selector holds kOther, so a read of the wrong selector would not return the
        // pair under test.
        Bed bed(*c.kind, [&](FPDiskDeviceConfig &cfg) {
            cfg.lockStates = {kOther, kOther, kOther};
            cfg.lockStates[c.selector - 1] = c.pair;
        });
        // Starts at 0xEE so a call that never writes the flag cannot pass the check.
        uint8_t locked = 0xEE;
        EXPECT_EQ(bed.u(bed.disk_().getLockStatus(bed.handle(), nullptr, c.mode, &locked)), kOK);
        EXPECT_EQ(locked, c.locked) << c.kind->name << " mode " << c.mode;
        EXPECT_EQ(bed.cdbsSince(), std::vector<Bytes>{stateCdb(c.selector)});
    }
    // Modes a member does not know, a null flag, and the Mevu disk.
    {
        Bed bed(kSulka);
        uint8_t locked = 0;
        EXPECT_EQ(bed.u(bed.disk_().getLockStatus(bed.handle(), nullptr, 2, &locked)),
                  toU32(CosRet::ARGUMENTBAD));
        EXPECT_EQ(bed.u(bed.disk_().getLockStatus(bed.handle(), nullptr, 1, nullptr)),
                  toU32(CosRet::ARGUMENTBAD));
        EXPECT_TRUE(bed.cdbsSince().empty());
    }
    {
        Bed bed(kMevu);
        uint8_t locked = 0;
        EXPECT_EQ(bed.u(bed.disk_().getLockStatus(bed.handle(), nullptr, 1, &locked)),
                  toU32(CosRet::NOT_SUPPORTED));
        EXPECT_TRUE(bed.cdbsSince().empty());
    }
}

// With the row injecting a fault code, lockDisk returns a non-OK code, writes no control block and
// takes no pause.
TEST(DiskLocks, TransportFaultEndsWithItsCodeAndNoBlock)
{
    Bed bed(kType1);
    bed.row.injectCode(0x80000003);
    EXPECT_NE(bed.u(bed.disk_().lockDisk(bed.handle(), nullptr, 1)), kOK);
    EXPECT_TRUE(bed.device.lockBlocks().empty());
    EXPECT_TRUE(g_sleeps.empty());
}

// ---- partition tables ----

std::vector<FPDiskDeviceConfig::Lun> luns(size_t n)
{
    std::vector<FPDiskDeviceConfig::Lun> v;
    for (size_t i = 0; i < n; ++i) {
        FPDiskDeviceConfig::Lun l;
        l.id = static_cast<uint32_t>(0x1000 + i);
        l.type = static_cast<uint32_t>(i + 1);
        l.start = 0x0102030405060708ull + i;
        l.length = 0x1112131415161718ull * (i + 1);
        l.attr = i == 0 ? 0xABCD0002 : 0x13;
        l.extra = Bytes(16, static_cast<uint8_t>(0xE0 + i));
        v.push_back(l);
    }
    return v;
}

// The fingerprint members send the first table CDB with all-zero parameters; Mevu sends the
// second.
const Bytes kTableCdbFP = hex("3C040200 00000000 00000000 00000000");
const Bytes kTableCdbMevu = hex("3C040200 00000000 01000000 00004F00");

// The read is cut to 8 + 24 * 2 = 56 bytes while the device holds three luns. The call is refused,
// count keeps the caller's 3 and out[0] is left untouched.
TEST(DiskPartitions, RecordsPastTheBytesReceivedAreRefused)
{
    Bed bed(kSulka, [](FPDiskDeviceConfig &c) { c.luns = luns(3); });
    bed.row.injectShortRead(8 + 24 * 2);
    _COSAPI_LunInfo out[3] = {};
    uint64_t count = 3;
    EXPECT_EQ(bed.u(bed.disk_().getPartitionInfo(bed.handle(), nullptr, out, &count)),
              toU32(CosRet::RECEIVE_DATA_INVALID));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[0].validMask, 0u);
}

// Each call sends the table CDB, including the too-small one, which is why three are expected.
// That refusal sets count to the 3 needed and writes nothing. Filled records report validMask 0x1F
// and a sector size of 512 for every lun.
TEST(DiskPartitions, CountQueryCapacityAndRecords)
{
    for (const Kind *kind : {&kSulka, &kType1, &kKezu}) {
        Bed bed(*kind, [](FPDiskDeviceConfig &c) { c.luns = luns(3); });
        DiskAPI &d = bed.disk_();
        uint64_t count = 0;
        EXPECT_EQ(bed.u(d.getPartitionInfo(bed.handle(), nullptr, nullptr, &count)), kOK);
        EXPECT_EQ(count, 3u);
        _COSAPI_LunInfo out[3] = {};
        count = 2;
        EXPECT_EQ(bed.u(d.getPartitionInfo(bed.handle(), nullptr, out, &count)),
                  toU32(CosRet::BUFFER_TOO_SMALL));
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(out[0].validMask, 0u);
        EXPECT_EQ(bed.u(d.getPartitionInfo(bed.handle(), nullptr, out, &count)), kOK);
        EXPECT_EQ(count, 3u);
        const auto want = luns(3);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(out[i].validMask, 0x1Fu);
            EXPECT_EQ(out[i].lunId, want[i].id);
            EXPECT_EQ(out[i].lunType, want[i].type);
            EXPECT_EQ(out[i].lunStart, want[i].start);
            EXPECT_EQ(out[i].lunLength, want[i].length);
            EXPECT_EQ(out[i].sectorSize, 512u);
        }
        EXPECT_EQ(bed.cdbsSince(), std::vector<Bytes>(3, kTableCdbFP)) << kind->name;
        EXPECT_EQ(bed.u(d.getPartitionInfo(bed.handle(), nullptr, out, nullptr)), toU32(CosRet::ARGUMENTBAD));
    }
}

// Only two luns exist, but the answer announces n. Type1 accepts 21 and refuses 22, KEZU refuses
// 255, and Mevu accepts 18 and refuses 19. On success count becomes n; on refusal it keeps the
// caller's 32.
TEST(DiskPartitions, CountsBeyondTheAnswerAreRefused)
{
    struct Case {
        const Kind *kind;
        uint8_t n;
        uint32_t code;
    };
    const Case cases[] = {{&kType1, 21, kOK},
                          {&kType1, 22, toU32(CosRet::RECEIVE_DATA_INVALID)},
                          {&kKezu, 255, toU32(CosRet::RECEIVE_DATA_INVALID)},
                          {&kMevu, 18, kOK},
                          {&kMevu, 19, toU32(CosRet::RECEIVE_DATA_INVALID)}};
    for (const Case &c : cases) {
        Bed bed(*c.kind, [&](FPDiskDeviceConfig &cfg) {
            cfg.luns = luns(2);
            cfg.lunCount = c.n;
        });
        if (c.kind == &kMevu) {
            auto &mevu = static_cast<DiskAPI_MevuDisk &>(bed.disk_());
            std::vector<_MevuUSBDevLunInfo> out(32);
            uint64_t count = out.size();
            EXPECT_EQ(bed.u(mevu.getPartitionInfo(bed.handle(), nullptr, out.data(), &count)), c.code);
            EXPECT_EQ(count, c.code == kOK ? c.n : out.size());
            // A null buffer still parses the answer, so the query returns the same code as the
            // read into a buffer.
            uint64_t query = 99;
            EXPECT_EQ(bed.u(mevu.getPartitionInfo(bed.handle(), nullptr,
                                                  static_cast<_MevuUSBDevLunInfo *>(nullptr), &query)),
                      c.code);
        } else {
            std::vector<_COSAPI_LunInfo> out(32);
            uint64_t count = out.size();
            EXPECT_EQ(bed.u(bed.disk_().getPartitionInfo(bed.handle(), nullptr, out.data(), &count)), c.code);
            EXPECT_EQ(count, c.code == kOK ? c.n : out.size()) << int(c.n);
            if (c.code != kOK) {
                EXPECT_EQ(out[0].validMask, 0u);
            }
        }
    }
}

// getAllPartitionInfo keeps start and length as 32-bit values and copies attr and the 16 extra
// bytes. Through the common interface, the Mevu disk returns validMask 0x1E and leaves lunId at
// its 0xC0FFEE sentinel. It maps attr ending in 2 to type 2 and ending in 3 to type 0.
TEST(DiskPartitions, MevuRecordsAndTheInterfaceForm)
{
    Bed bed(kMevu, [](FPDiskDeviceConfig &c) { c.luns = luns(3); });
    auto &mevu = static_cast<DiskAPI_MevuDisk &>(bed.disk_());
    _MevuUSBDevLunInfoAll all{};
    EXPECT_EQ(bed.u(mevu.getAllPartitionInfo(bed.handle(), nullptr, &all)), kOK);
    ASSERT_EQ(all.count, 3u);
    const auto want = luns(3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all.luns[i].lunStart, static_cast<uint32_t>(want[i].start));
        EXPECT_EQ(all.luns[i].lunLength, static_cast<uint32_t>(want[i].length));
        EXPECT_EQ(all.luns[i].lunAttr, want[i].attr);
        EXPECT_EQ(Bytes(all.luns[i].lunExtra, all.luns[i].lunExtra + 16), want[i].extra);
    }
    EXPECT_EQ(bed.u(mevu.getAllPartitionInfo(bed.handle(), nullptr, nullptr)), toU32(CosRet::ARGUMENTBAD));

    _COSAPI_LunInfo out[3];
    for (auto &o : out)
        o.lunId = 0xC0FFEE;
    uint64_t count = 3;
    EXPECT_EQ(bed.u(bed.disk_().getPartitionInfo(bed.handle(), nullptr, out, &count)), kOK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[0].validMask, 0x1Eu);
    EXPECT_EQ(out[0].lunType, 2u); // attr ...2
    EXPECT_EQ(out[1].lunType, 0u); // attr ...3
    EXPECT_EQ(out[0].lunId, 0xC0FFEEu);
    EXPECT_EQ(out[1].lunStart, static_cast<uint32_t>(want[1].start));
    EXPECT_EQ(out[2].sectorSize, 512u);
    count = 2;
    EXPECT_EQ(bed.u(bed.disk_().getPartitionInfo(bed.handle(), nullptr, out, &count)),
              toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(count, 3u);
    count = 0;
    EXPECT_EQ(bed.u(bed.disk_().getPartitionInfo(bed.handle(), nullptr, nullptr, &count)), kOK);
    EXPECT_EQ(count, 3u);
    for (const Bytes &cdb : bed.cdbsSince())
        EXPECT_EQ(cdb, kTableCdbMevu);
}

// Unlike the other too-small cases, count stays at the caller's 8 instead of the needed count, and
// no record is written.
TEST(DiskPartitions, MevuFiveLunsIntoEightLeaveTheCountAlone)
{
    Bed bed(kMevu, [](FPDiskDeviceConfig &c) { c.luns = luns(5); });
    _COSAPI_LunInfo out[8] = {};
    uint64_t count = 8;
    EXPECT_EQ(bed.u(bed.disk_().getPartitionInfo(bed.handle(), nullptr, out, &count)),
              toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(out[0].validMask, 0u);
}

// Refusals of 21 records, a null table and a zero count all come before any command. Twenty
// records produce one 3B08 command and one block. The block's 8-byte header ends in the count
// 0x14, big-endian. Each 24-byte record is id, type, start and length, little-endian, with
// validMask and sectorSize left out. Record 19 starts at 8 + 19 * 24 = 464, with id 0xA0 + 19 =
// 0xB3. Bytes 488 to 507 are zero, and the trailer matches the control block's, with no pause.
TEST(DiskPartitions, Type2WritesTheTableAndRefusesMoreThanTwenty)
{
    Bed bed(kType2);
    std::vector<_COSAPI_LunInfo> in(21);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i].validMask = 0;
        in[i].lunId = static_cast<uint32_t>(0xA0 + i);
        in[i].lunType = 0x01020304;
        in[i].lunStart = 0x1122334455667788ull;
        in[i].lunLength = 0x99AABBCCDDEEFF00ull + i;
        in[i].sectorSize = 4096;
    }
    DiskAPI &d = bed.disk_();
    EXPECT_EQ(bed.u(d.setPartitionInfo(bed.handle(), nullptr, in.data(), 21)),
              toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(bed.u(d.setPartitionInfo(bed.handle(), nullptr, nullptr, 1)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(bed.u(d.setPartitionInfo(bed.handle(), nullptr, in.data(), 0)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_TRUE(bed.cdbsSince().empty());
    EXPECT_EQ(bed.u(d.setPartitionInfo(bed.handle(), nullptr, in.data(), 20)), kOK);
    EXPECT_EQ(bed.cdbsSince(), std::vector<Bytes>{hex("3B080000 00000000 00000000 00000000")});
    const auto blocks = bed.device.partitionBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    const Bytes &b = blocks[0];
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), hex("00000000 00000014"));
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 32),
              hex("A0000000 04030201 88776655 44332211 00FFEEDD CCBBAA99"));
    EXPECT_EQ(Bytes(b.begin() + 464, b.begin() + 488),
              hex("B3000000 04030201 88776655 44332211 13FFEEDD CCBBAA99"));
    EXPECT_EQ(Bytes(b.begin() + 488, b.begin() + 508), Bytes(20, 0));
    const Bytes trailer = controlBlock(0, true);
    EXPECT_EQ(Bytes(b.begin() + 508, b.end()), Bytes(trailer.begin() + 508, trailer.end()));
    EXPECT_TRUE(g_sleeps.empty());
}

// Type1 refuses to write a table with NOT_SUPPORTED and sends nothing.
TEST(DiskPartitions, OnlyType2WritesTheTable)
{
    _COSAPI_LunInfo in{};
    Bed base(kType1);
    EXPECT_EQ(base.u(base.disk_().setPartitionInfo(base.handle(), nullptr, &in, 1)),
              toU32(CosRet::NOT_SUPPORTED));
    EXPECT_TRUE(base.cdbsSince().empty());
}

// Base, type3 and KEZU return 512 with no command sent, and a null out-pointer is refused. The
// Mevu disk refuses the query. Block read and write are refused for all four members, again with
// no exchange.
TEST(DiskSectorSize, FiveTwelveWithoutAnExchange)
{
    for (const Kind *kind : {&kSulka, &kType3, &kKezu, &kMevu}) {
        Bed bed(*kind);
        uint64_t size = 0;
        const uint32_t want = kind == &kMevu ? toU32(CosRet::NOT_SUPPORTED) : kOK;
        EXPECT_EQ(bed.u(bed.disk_().getSectorSize(bed.handle(), nullptr, &size)), want) << kind->name;
        if (want == kOK) {
            EXPECT_EQ(size, 512u);
            EXPECT_EQ(bed.u(bed.disk_().getSectorSize(bed.handle(), nullptr, nullptr)),
                      toU32(CosRet::ARGUMENTBAD));
        }
        uint8_t block[512];
        EXPECT_EQ(bed.u(bed.disk_().readBlockData(bed.handle(), nullptr, 0, block, 512)),
                  toU32(CosRet::NOT_SUPPORTED));
        EXPECT_EQ(bed.u(bed.disk_().writeBlockData(bed.handle(), nullptr, 0, block, 512)),
                  toU32(CosRet::NOT_SUPPORTED));
        EXPECT_TRUE(bed.cdbsSince().empty());
    }
}

} // namespace
