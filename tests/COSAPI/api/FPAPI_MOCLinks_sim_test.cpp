// The match-on-chip fingerprint objects of the HID, mass-storage and serial
// modules, built by the factory's cores over a registry row that carries the
// module simulator behind the family's framing (fpsim::modfam). The row sees
// every transfer with its context, so the tests compare each operation's
// command, data and timeout as they reach the device.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "BaseAPIEx_Clock.h"
#include "COSFactory.h"
#include "COSFeature.h"
#include "COSInstance.h"
#include "DeviceIo.h"
#include "FPAPI_MOCLinks.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/modfam/ModuleFamilySim.h"

namespace
{

using fpsim::deviceio::DeviceRow;
using fpsim::deviceio::RowCall;
using fpsim::modfam::ModuleFamilySim;
using fpsim::modfam::ModuleLink;
using Bytes = std::vector<uint8_t>;

// Type number under which the constructor registers the simulated row; the connect call then
// reaches the row through the element built from that registration.
constexpr uint32_t kFreeType = 113;
constexpr CosRet OK = CosRet::OK;

// Gives the factory type number that getCOSInstance receives for each link. Serial breaks out of
// the switch, so it, like any value outside the three cases, gets 20.
uint32_t cosTypeOf(ModuleLink link)
{
    switch (link) {
    case ModuleLink::Hid:
        return 24; // HIDMOCFPModuleCore
    case ModuleLink::MassStorage:
        return 33; // MassFelvoN546Core
    case ModuleLink::Serial:
        break;
    }
    return 20; // SerialMOCFPModuleCore
}

// Names both the row ("sim-moc-" plus this) and each parameterised test; any value other than Hid
// or MassStorage reads as "serial".
const char *nameOf(ModuleLink link)
{
    return link == ModuleLink::Hid ? "hid" : link == ModuleLink::MassStorage ? "mass" : "serial";
}

// Every Connection builds its module from this. A list length of 32 bytes gives 32 × 8 = 256
// slots, the bitmap size the bitmap test scripts around.
fpsim::ModuleConfig moduleConfig()
{
    fpsim::ModuleConfig c;
    c.listLength = 32; // the 256-slot bitmap
    return c;
}

// Owns one simulated module, the family framing over it, the registry row over that, and the
// connected COS instance built on the row. Tests reach the fingerprint object through fp() and
// inspect traffic through sim() and row(). clear() separates one operation's traffic from the
// next.
class Connection
{
public:
    // Members are built in declaration order, so m_sim receives a constructed module and m_row a
    // constructed sim. The row must be registered before its element can be connected, and the
    // handle must exist before the factory can build an instance over it. EXPECT rather than
    // ASSERT lets a failed step still reach the destructor.
    Connection(ModuleLink link)
        : m_link(link), m_module(moduleConfig()), m_sim(m_module, link),
          m_row(m_sim, {std::string("sim-moc-") + nameOf(link)})
    {
        m_module.setSensorImageSize(0, 300); // fits the bridge's default 1,000-byte read
        EXPECT_EQ(m_row.registerAs(kFreeType), 0u);
        const _deviceEnumElement e = m_row.element();
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_handle), 0u);
        EXPECT_EQ(COSFactory::getCOSInstance(m_handle, cosTypeOf(link), &m_instance), CosRet::OK);
    }
    // Undoes the constructor in reverse: the instance is released while its handle is still
    // connected, and only then is the handle closed.
    ~Connection()
    {
        COSFactory::releaseCOSInstance(m_instance);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(m_handle, nullptr), 0u);
    }
    void *handle() const { return m_handle; }
    // Every test goes through this reference, so it is only usable while the Connection, and the
    // instance it holds, lives.
    FPAPI &fp() const { return *m_instance->m_fpAPI; }
    fpsim::SimModule &module() { return m_module; }
    ModuleFamilySim &sim() { return m_sim; }
    DeviceRow &row() { return m_row; }
    ModuleLink link() const { return m_link; }
    // Gives the transport a feature set with the list-verify flag, as the
    // device object's initdevice would.
    void publishListVerify()
    {
        m_feature.m_listVerify = 1;
        // The pointer stored is to this Connection's own m_feature, so the flag stays in force for
        // the connection's lifetime. The cast must match the transport class of the core that
        // cosTypeOf chose for the link.
        BaseAPIEx *t = m_instance->m_baseAPI;
        switch (m_link) {
        case ModuleLink::Hid:
            static_cast<BaseAPIEx_HIDKey *>(t)->m_feature = &m_feature;
            break;
        case ModuleLink::MassStorage:
            static_cast<BaseAPIEx_FelvoModule *>(t)->m_feature = &m_feature;
            break;
        case ModuleLink::Serial:
            static_cast<BaseAPIEx_SerialFPModule *>(t)->m_feature = &m_feature;
            break;
        }
    }
    // readSysPara is reached through each link's concrete class, not through FPAPI. A dynamic_cast
    // on a reference throws std::bad_cast if the instance is of another type. Serial falls out of
    // the switch to the last cast.
    CosRet readSysPara(_AutoModuleSysParam *p)
    {
        switch (m_link) {
        case ModuleLink::Hid:
            return dynamic_cast<FPAPI_HIDMOCFPModule &>(fp()).readSysPara(m_handle, nullptr, p);
        case ModuleLink::MassStorage:
            return dynamic_cast<FPAPI_FelvoModule &>(fp()).readSysPara(m_handle, nullptr, p);
        case ModuleLink::Serial:
            break;
        }
        return dynamic_cast<FPAPI_SerialMOCFPModule &>(fp()).readSysPara(m_handle, nullptr, p);
    }
    // The timeouts of the transfers since the last clear.
    std::set<uint64_t> timeouts() const
    {
        // A set drops duplicates, so comparing it with a one-element set checks that every
        // transfer of the operation, however many there were, carried the same timeout.
        std::set<uint64_t> out;
        for (const RowCall &c : m_row.exchanges())
            out.insert(c.call.timeoutMs);
        return out;
    }
    // Both logs are reset: the row's transfers feed timeouts(), and the sim's decoded commands
    // feed seen() and commands().
    void clear()
    {
        m_row.clearCalls();
        m_sim.clearSeen();
    }

private:
    ModuleLink m_link;
    fpsim::SimModule m_module;
    ModuleFamilySim m_sim;
    DeviceRow m_row;
    void *m_handle = nullptr;
    COSInstance *m_instance = nullptr;
    // Lives here and is pointed to by the transport after publishListVerify; it stays unflagged
    // until that call.
    COSFeature_FPModule m_feature;
};

_COSAPI_FPRecord indexRecord(uint64_t slot)
{
    // An index-type record naming one slot; the third field is zeroed.
    return _COSAPI_FPRecord{COSAPI_FPDATA_INDEX, slot, 0};
}

// Used with slot 3 and 2 presses by the enrol case, whose expected data is 00 03 02 00 00.
_COSAPI_EnrollFPMessage enrolMessage(uint64_t slot, uint64_t presses)
{
    _COSAPI_EnrollFPMessage m{};
    m.record = indexRecord(slot);
    m.presses = presses;
    return m;
}

// In kOpCases the verify case runs rangeMessage(0, 10) and expects data 00 00 00 0A, the start and
// the count as two-byte values.
_COSAPI_VerifyFPMessage rangeMessage(uint64_t first, uint64_t count)
{
    _COSAPI_VerifyFPMessage m{};
    m.kind = COSAPI_VERIFY_RANGE;
    m.body.range.record = indexRecord(first);
    m.body.range.count = count;
    return m;
}

// Only the pointer is stored, so the caller's record array must outlive the verifyFP call that
// reads it.
_COSAPI_VerifyFPMessage listMessage(_COSAPI_FPRecord *records, uint64_t count)
{
    _COSAPI_VerifyFPMessage m{};
    m.kind = COSAPI_VERIFY_LIST;
    m.body.list.records = records;
    m.body.list.count = count;
    return m;
}

// ---- each operation's command, data and timeout per transport

enum class Op { Enrol, EnrolPoll, Verify, VerifyPoll, Abort, Calibrate, List, Delete, Image, SysParam };

struct OpCase {
    // Passed to SCOPED_TRACE, so a failure shows which row of the table it came from.
    const char *name;
    Op op;
    // The command byte the sim must decode as the single command of the operation.
    uint8_t command;
    // The bytes after the command, compared whole; empty means the command carries no data.
    Bytes data;
    // Timeout each transfer carries (0: the caller's NULL context), per link
    // hid / mass storage / serial; -1: NOT_SUPPORTED with nothing sent.
    long long timeout[3];
};

// The timeout column is indexed by static_cast<size_t>(ModuleLink), so the enum's order must match
// hid / mass storage / serial. For example, calibrate on mass storage is -1: NOT_SUPPORTED, with
// nothing sent. image carries 60000 on all three links.
const OpCase kOpCases[] = {
    {"enrol", Op::Enrol, 0x31, {0x00, 0x03, 0x02, 0x00, 0x00}, {0, 0, 300}},
    {"enrol_poll", Op::EnrolPoll, 0xF1, {}, {0, 2000, 800}},
    {"verify", Op::Verify, 0x32, {0x00, 0x00, 0x00, 0x0A}, {0, 0, 300}},
    {"verify_poll", Op::VerifyPoll, 0xF1, {}, {900, 2000, 800}},
    {"abort", Op::Abort, 0xF2, {}, {1000, 0, 500}},
    {"calibrate", Op::Calibrate, 0x40, {}, {0, -1, 5000}},
    {"list", Op::List, 0x1F, {}, {0, 0, 300}},
    {"delete", Op::Delete, 0x0C, {0x00, 0x05, 0x00, 0x01}, {0, 0, 0}},
    {"image", Op::Image, 0x43, {}, {60000, 60000, 60000}},
    {"sys_param", Op::SysParam, 0xA1, {}, {0, 0, 300}},
};

// Runs one operation with a null context and the smallest arguments it accepts. Null outputs make
// enrol-poll, list and image act as queries. The table test checks the return code only for the -1
// columns. The UNKOWN fallback is reached only by an Op value outside the switch.
CosRet runOp(Connection &c, Op op)
{
    FPAPI &fp = c.fp();
    void *h = c.handle();
    switch (op) {
    case Op::Enrol: {
        const _COSAPI_EnrollFPMessage m = enrolMessage(3, 2);
        return fp.enrollFP(h, nullptr, &m);
    }
    case Op::EnrolPoll:
        return fp.getEnrollFPState(h, nullptr, nullptr, nullptr);
    case Op::Verify: {
        const _COSAPI_VerifyFPMessage m = rangeMessage(0, 10);
        return fp.verifyFP(h, nullptr, &m);
    }
    case Op::VerifyPoll: {
        uint64_t count = 0;
        return fp.getVerifyFPState(h, nullptr, nullptr, nullptr, &count);
    }
    case Op::Abort:
        return fp.abortFP(h, nullptr);
    case Op::Calibrate:
        return fp.calibrateFP(h, nullptr);
    case Op::List: {
        uint64_t count = 0;
        return fp.getFPList(h, nullptr, nullptr, &count);
    }
    case Op::Delete: {
        const _COSAPI_FPRecord r = indexRecord(5);
        return fp.deleteFP(h, nullptr, &r, 1);
    }
    case Op::Image: {
        uint64_t length = 0;
        return fp.getSensorImage(h, nullptr, 0, nullptr, &length);
    }
    case Op::SysParam: {
        _AutoModuleSysParam p;
        return c.readSysPara(&p);
    }
    }
    return CosRet::UNKOWN;
}

class MOCLinkOps : public ::testing::TestWithParam<ModuleLink>
{
};

TEST_P(MOCLinkOps, EachOperationSendsItsCommandWithItsTimeout)
{
    Connection c(GetParam());
    // Selects this link's entry from each row's three timeouts.
    const size_t column = static_cast<size_t>(GetParam());
    for (const OpCase &k : kOpCases) {
        SCOPED_TRACE(k.name);
        c.clear();
        const CosRet rc = runOp(c, k.op);
        const auto seen = c.sim().seen();
        // A negative entry means the object must refuse before any transfer, so both the sim's and
        // the row's logs must stay empty.
        if (k.timeout[column] < 0) {
            EXPECT_EQ(rc, CosRet::NOT_SUPPORTED);
            EXPECT_TRUE(seen.empty());
            EXPECT_TRUE(c.row().exchanges().empty());
            continue;
        }
        // ASSERT stops this iteration before seen[0] is read from an empty log.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].command, k.command);
        EXPECT_EQ(seen[0].data, k.data);
        // Compares the set of all transfer timeouts with one value, so a single transfer at a
        // different timeout fails the case.
        EXPECT_EQ(c.timeouts(), std::set<uint64_t>{static_cast<uint64_t>(k.timeout[column])});
    }
}

// Each link runs the whole table once, named by nameOf, e.g. MOCLinkOps/hid.
INSTANTIATE_TEST_SUITE_P(Links, MOCLinkOps,
                         ::testing::Values(ModuleLink::Hid, ModuleLink::MassStorage, ModuleLink::Serial),
                         [](const ::testing::TestParamInfo<ModuleLink> &i) { return std::string(nameOf(i.param)); });

// ---- whole enrolment and verification per transport

class MOCLinkFlow : public ::testing::TestWithParam<ModuleLink>
{
};

// Publishes the list-verify flag first, since the list verification below is refused without it.
// It then enrols slot 7 with three presses of finger 41, each followed by a lift.
TEST_P(MOCLinkFlow, EnrolThenVerifyMatchingAndNot)
{
    Connection c(GetParam());
    c.publishListVerify();
    FPAPI &fp = c.fp();
    const _COSAPI_EnrollFPMessage m = enrolMessage(7, 3);
    ASSERT_EQ(fp.enrollFP(c.handle(), nullptr, &m), OK);
    c.module().pushEvents({fpsim::UserEvent::good(41), fpsim::UserEvent::lift(), fpsim::UserEvent::good(41),
                           fpsim::UserEvent::lift(), fpsim::UserEvent::good(41)});
    _COSAPI_FPRecord record{};
    CosRet rc = CosRet::DEV_WAITING;
    // The bound of 10 polls keeps a stuck enrolment from looping forever. Intermediate codes may
    // only be waiting or good-finger, and the ASSERT after the loop requires that OK was reached.
    for (int i = 0; i < 10 && rc != OK; ++i) {
        rc = fp.getEnrollFPState(c.handle(), nullptr, nullptr, &record);
        if (rc != OK) {
            EXPECT_TRUE(rc == CosRet::DEV_WAITING || rc == CosRet::DEV_FP_GOOD_FINGER) << std::hex << unsigned(rc);
        }
    }
    ASSERT_EQ(rc, OK);
    EXPECT_EQ(record.type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(record.value, 7u);
    // Checks the module itself stored the template in slot 7, not just that the object reported
    // it.
    EXPECT_EQ(c.module().usedSlots(), std::vector<unsigned>{7});

    _COSAPI_FPRecord listed[4]{};
    // In, the capacity of listed; out, the number of used slots written.
    uint64_t count = 4;
    ASSERT_EQ(fp.getFPList(c.handle(), nullptr, listed, &count), OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(listed[0].value, 7u);

    // Matching finger through a range, other finger through a list.
    _COSAPI_VerifyFPResult results[1]{};
    count = 1;
    // The range 0 to 100 covers slot 7, so finger 41 matches and the one result names slot 7.
    const _COSAPI_VerifyFPMessage range = rangeMessage(0, 100);
    ASSERT_EQ(fp.verifyFP(c.handle(), nullptr, &range), OK);
    c.module().pushEvent(fpsim::UserEvent::good(41));
    ASSERT_EQ(fp.getVerifyFPState(c.handle(), nullptr, nullptr, results, &count), OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(results[0].record.value, 7u);

    _COSAPI_FPRecord slots[2] = {indexRecord(7), indexRecord(8)};
    const _COSAPI_VerifyFPMessage list = listMessage(slots, 2);
    ASSERT_EQ(fp.verifyFP(c.handle(), nullptr, &list), OK);
    // A list verification sends each slot number as one byte, here 7 and 8.
    EXPECT_EQ(c.sim().seen().back().data, (Bytes{7, 8}));
    c.module().pushEvent(fpsim::UserEvent::good(99));
    // Finger 99 was never enrolled, so the list verification ends in DEV_FP_COMMON_ERROR.
    EXPECT_EQ(fp.getVerifyFPState(c.handle(), nullptr, nullptr, results, &count), CosRet::DEV_FP_COMMON_ERROR);

    // The host compares records itself.
    const _COSAPI_FPRecord a = indexRecord(7), b = indexRecord(8);
    // Clearing first lets the final check prove that neither the comparisons nor the BIOS list
    // query reached the device.
    c.clear();
    EXPECT_EQ(fp.isFPRecordsEqual(c.handle(), nullptr, &a, &a), OK);
    EXPECT_NE(fp.isFPRecordsEqual(c.handle(), nullptr, &a, &b), OK);
    EXPECT_EQ(fp.getFPListBios(c.handle(), nullptr, nullptr, &count), CosRet::NOT_SUPPORTED);
    EXPECT_TRUE(c.sim().seen().empty());
}

TEST_P(MOCLinkFlow, ArgumentsRefusedBeforeSending)
{
    Connection c(GetParam());
    FPAPI &fp = c.fp();
    uint64_t count = 0;
    // A list verification needs the flag, except on the mass-storage module.
    _COSAPI_FPRecord slots[1] = {indexRecord(300)};
    const _COSAPI_VerifyFPMessage list = listMessage(slots, 1);
    // Without the flag, hid and serial refuse with NOT_SUPPORTED. The mass-storage object instead
    // reports ARGUMENTBAD for this list of slot 300.
    EXPECT_EQ(fp.verifyFP(c.handle(), nullptr, &list),
              GetParam() == ModuleLink::MassStorage ? CosRet::ARGUMENTBAD : CosRet::NOT_SUPPORTED);
    // A completion poll with no accepted enrolment.
    c.module().enrolSlot(1, 5);
    EXPECT_EQ(fp.getFPList(c.handle(), nullptr, nullptr, nullptr), CosRet::ARGUMENTBAD);
    _COSAPI_VerifyFPResult results[1]{};
    count = 0;
    // With capacity 0 the object refuses before polling and writes 1 into count, the room it
    // needs.
    EXPECT_EQ(fp.getVerifyFPState(c.handle(), nullptr, nullptr, results, &count), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(fp.getVerifyFPState(c.handle(), nullptr, nullptr, results, nullptr), CosRet::ARGUMENTBAD);
    const _COSAPI_EnrollFPMessage tooFar = enrolMessage(0x10000, 1);
    EXPECT_EQ(fp.enrollFP(c.handle(), nullptr, &tooFar), CosRet::ARGUMENTBAD);
    // Every refusal above happened on the host.
    EXPECT_TRUE(c.sim().seen().empty());
    // The module reports completion of an enrolment this object never started.
    c.sim().scriptStatus(0xF1, 0x00);
    EXPECT_EQ(fp.getEnrollFPState(c.handle(), nullptr, nullptr, nullptr), CosRet::DEV_STATE_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Links, MOCLinkFlow,
                         ::testing::Values(ModuleLink::Hid, ModuleLink::MassStorage, ModuleLink::Serial),
                         [](const ::testing::TestParamInfo<ModuleLink> &i) { return std::string(nameOf(i.param)); });

// ---- 32-byte slot bitmaps

TEST(MOCLinkBitmap, OnlyTheFirst32BytesCountAndShorterIsRefused)
{
    Connection c(ModuleLink::Hid);
    // One status byte then 40 bitmap bytes. Bits count from the least significant: 0x05 sets slots
    // 0 and 2, and 0x80 in byte 31 is slot 31 × 8 + 7 = 255.
    Bytes answer(1 + 40, 0);
    answer[1 + 0] = 0x05;  // slots 0 and 2
    answer[1 + 31] = 0x80; // slot 255
    answer[1 + 35] = 0xFF; // past slot 255: ignored
    c.sim().scriptAnswer(0x1F, answer);
    _COSAPI_FPRecord records[8]{};
    uint64_t count = 8;
    // Slots come back in ascending order: 0, 2, 255, and count becomes 3.
    ASSERT_EQ(c.fp().getFPList(c.handle(), nullptr, records, &count), OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(records[0].value, 0u);
    EXPECT_EQ(records[1].value, 2u);
    EXPECT_EQ(records[2].value, 255u);

    // A bitmap one byte short of 32 is refused, and count keeps the caller's 8.
    c.sim().scriptAnswer(0x1F, Bytes(1 + 31, 0));
    count = 8;
    EXPECT_EQ(c.fp().getFPList(c.handle(), nullptr, records, &count), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(count, 8u);

    // Room for fewer than the used slots: the number needed, nothing written.
    c.module().enrolSlot(4, 1);
    c.module().enrolSlot(9, 1);
    count = 1;
    // Capacity 1 for two used slots: count reports 2, and records is left as it was.
    EXPECT_EQ(c.fp().getFPList(c.handle(), nullptr, records, &count), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
}

// ---- the mass-storage module's polls and enrol index

TEST(MOCLinkMassStorage, StatePollRepeatsOnCrcErrorsUpToElevenExchanges)
{
    Connection c(ModuleLink::MassStorage);
    FPAPI &fp = c.fp();
    // Eleven 0xFF answers to 0xF1. The mass-storage object sends the poll 11 times before giving
    // up with COMMAND_CRC_ERROR.
    c.sim().scriptStatus(0xF1, 0xFF, 11);
    EXPECT_EQ(fp.getEnrollFPState(c.handle(), nullptr, nullptr, nullptr), CosRet::COMMAND_CRC_ERROR);
    EXPECT_EQ(c.sim().commands(), Bytes(11, 0xF1));

    const _COSAPI_EnrollFPMessage m = enrolMessage(6, 1);
    ASSERT_EQ(fp.enrollFP(c.handle(), nullptr, &m), OK);
    c.module().pushEvent(fpsim::UserEvent::good(3));
    c.clear();
    // Two CRC answers, then the module's real one: three polls in all, ending with the enrolled
    // slot 6.
    c.sim().scriptStatus(0xF1, 0xFF, 2);
    _COSAPI_FPRecord record{};
    EXPECT_EQ(fp.getEnrollFPState(c.handle(), nullptr, nullptr, &record), OK);
    EXPECT_EQ(c.sim().commands(), Bytes(3, 0xF1));
    EXPECT_EQ(record.value, 6u);
}

TEST(MOCLinkHid, StatePollIsSentOnce)
{
    Connection c(ModuleLink::Hid);
    // Same eleven scripted answers as the mass-storage test, but the HID object gives up after the
    // first.
    c.sim().scriptStatus(0xF1, 0xFF, 11);
    EXPECT_EQ(c.fp().getEnrollFPState(c.handle(), nullptr, nullptr, nullptr), CosRet::COMMAND_CRC_ERROR);
    EXPECT_EQ(c.sim().commands(), Bytes(1, 0xF1));
}

TEST(MOCLinkMassStorage, RefusedEnrolStartKeepsTheAcceptedIndex)
{
    Connection c(ModuleLink::MassStorage);
    FPAPI &fp = c.fp();
    const _COSAPI_EnrollFPMessage first = enrolMessage(3, 1);
    ASSERT_EQ(fp.enrollFP(c.handle(), nullptr, &first), OK);
    // The next 0x31 is answered with 0xE2, so the start for slot 9 fails. The object keeps index
    // 3, and the later completion still lands in slot 3.
    c.sim().scriptStatus(0x31, 0xE2);
    const _COSAPI_EnrollFPMessage refused = enrolMessage(9, 1);
    EXPECT_NE(fp.enrollFP(c.handle(), nullptr, &refused), OK);
    EXPECT_EQ(dynamic_cast<FPAPI_FelvoModule &>(fp).enrollIndex(), 3u);
    c.module().pushEvent(fpsim::UserEvent::good(12));
    _COSAPI_FPRecord record{};
    ASSERT_EQ(fp.getEnrollFPState(c.handle(), nullptr, nullptr, &record), OK);
    EXPECT_EQ(record.value, 3u);
    EXPECT_EQ(c.module().usedSlots(), std::vector<unsigned>{3});
}

// ---- the chunked image upload

struct FakeClock {
    // tick() reads it, and sleep() advances it by a hundred times the requested pause; SetUp
    // resets both statics.
    static uint64_t now;
    static unsigned sleeps;
    static uint64_t tick() { return now; }
    static void sleep(uint64_t ms)
    {
        ++sleeps;
        now += ms * 100; // each pause stands for a second
    }
};
uint64_t FakeClock::now = 0;
unsigned FakeClock::sleeps = 0;
// Global, so the pointer given to FPAPI_MOCLinks_SetClock stays valid for the whole test.
const BaseAPIEx_Clock kFakeClock = {FakeClock::tick, FakeClock::sleep};

class MOCLinkChunks : public ::testing::TestWithParam<ModuleLink>
{
protected:
    void SetUp() override
    {
        FakeClock::now = 0;
        FakeClock::sleeps = 0;
        // Installed before the test body builds its Connection; TearDown passes nullptr in its
        // place.
        FPAPI_MOCLinks_SetClock(&kFakeClock);
    }
    void TearDown() override { FPAPI_MOCLinks_SetClock(nullptr); }

    // Bytes run seed, seed+7, seed+14, … modulo 256, e.g. chunk(3, 1) is 1, 8, 15. A chunk that is
    // reordered or shifted therefore fails the comparison.
    static Bytes chunk(size_t n, uint8_t seed)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(seed + i * 7);
        return b;
    }
};

TEST_P(MOCLinkChunks, TwoChunksMakeOneImageThenAbort)
{
    Connection c(GetParam());
    const Bytes a = chunk(3400, 1), b = chunk(100, 9);
    c.module().setChunkedImage({a, b}, 2, 0xE7); // twice "no finger" first
    uint64_t length = 0;
    // A null buffer makes this a length query: 3400 + 100 = 3500.
    ASSERT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, nullptr, &length), OK);
    EXPECT_EQ(length, 3500u);
    c.clear();

    Bytes image(3500);
    length = image.size() - 1;
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, image.data(), &length), CosRet::BUFFER_TOO_SMALL);
    // The short buffer is refused, and length stays at the caller's 3499 rather than the needed
    // 3500.
    EXPECT_EQ(length, 3499u);
    c.clear();
    // Reset so only this call's pauses count: the two "no finger" answers give two sleeps.
    FakeClock::sleeps = 0;
    length = image.size();
    ASSERT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, image.data(), &length), OK);
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(image, expected);
    const auto seen = c.sim().seen();
    ASSERT_EQ(seen.size(), 7u);
    // One 0x46 start, five 0x47 requests, then the 0xF2 abort that ends every upload.
    const uint8_t commands[] = {0x46, 0x47, 0x47, 0x47, 0x47, 0x47, 0xF2};
    const Bytes data[] = {{}, {0, 0}, {0, 0}, {0, 0}, {1, 0}, {1, 1}, {}};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].command, commands[i]) << i;
        EXPECT_EQ(seen[i].data, data[i]) << i;
    }
    EXPECT_EQ(FakeClock::sleeps, 2u);
    // Only the mass-storage row carries a read length per transfer worth checking.
    if (GetParam() == ModuleLink::MassStorage) {
        // The 0x47 reads ask for 3,500 bytes, the others for the default 1,000.
        std::set<uint64_t> reads;
        for (const RowCall &call : c.row().exchanges())
            if (call.call.reads())
                reads.insert(call.call.readLength);
        EXPECT_EQ(reads, (std::set<uint64_t>{1000, 3500}));
    }
}

TEST_P(MOCLinkChunks, EveryFailureStillAborts)
{
    Connection c(GetParam());
    uint64_t length = 77;
    // An oversize chunk.
    c.module().setChunkedImage({chunk(3401, 0)});
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, nullptr, &length), CosRet::IN_DATA_INVALID);
    EXPECT_EQ(c.sim().commands().back(), 0xF2);
    EXPECT_EQ(length, 77u);
    // No chunks.
    c.clear();
    c.module().setChunkedImage({});
    // An upload with no chunks succeeds with length 0 after one start, one read and the abort.
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, nullptr, &length), OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(c.sim().commands(), (Bytes{0x46, 0x47, 0xF2}));
    // Never ready: ends after 60 s of waiting.
    c.clear();
    c.module().setChunkedImage({chunk(10, 0)}, fpsim::SimModule::kAlwaysNotReady);
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, nullptr, &length), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(c.sim().commands().back(), 0xF2);
    // With each pause counting as a second, the 60 s budget allows 61 ready queries before
    // DEV_TIMEOUT.
    EXPECT_EQ(c.module().readyQueries(), 61u);
    // A refused start, and an answer that is no waiting state.
    c.clear();
    c.sim().scriptStatus(0x46, 0xE2);
    // The refused start ends the upload at once, yet 0xF2 still follows.
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, nullptr, &length), CosRet::DEV_FP_COMMON_ERROR);
    EXPECT_EQ(c.sim().commands(), (Bytes{0x46, 0xF2}));
    c.clear();
    // A bare status byte with no chunk count is refused as IN_DATA_INVALID.
    c.sim().scriptAnswer(0x47, Bytes{0x00}); // ready, but no count
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, nullptr, &length), CosRet::IN_DATA_INVALID);
    EXPECT_EQ(c.sim().commands(), (Bytes{0x46, 0x47, 0xF2}));
    // Argument checks send nothing.
    c.clear();
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, nullptr, nullptr), CosRet::ARGUMENTBAD);
    // Only image kind 3 is chunked; kind 4 is refused like a null length, without any transfer.
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 4, nullptr, &length), CosRet::NOT_SUPPORTED);
    EXPECT_TRUE(c.sim().seen().empty());
}

// Only mass storage and serial support the chunked upload; HID is checked for refusal below.
INSTANTIATE_TEST_SUITE_P(Links, MOCLinkChunks, ::testing::Values(ModuleLink::MassStorage, ModuleLink::Serial),
                         [](const ::testing::TestParamInfo<ModuleLink> &i) { return std::string(nameOf(i.param)); });

TEST(MOCLinkChunksHid, KindThreeIsNotSupported)
{
    Connection c(ModuleLink::Hid);
    uint64_t length = 0;
    // The HID object refuses kind 3 before sending anything.
    EXPECT_EQ(c.fp().getSensorImage(c.handle(), nullptr, 3, nullptr, &length), CosRet::NOT_SUPPORTED);
    EXPECT_TRUE(c.sim().seen().empty());
}

} // namespace
