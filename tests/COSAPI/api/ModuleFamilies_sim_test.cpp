// The HID, mass-storage and serial module families' device objects, run
// through the factory's cores over a registry row carrying the module
// simulator behind the family's framing (fpsim::modfam::ModuleFamilySim).
// The built-in rows of these device types sit below the registry's slot 32,
// so the row takes a free type and the connection's instance is built with
// COSFactory::getCOSInstance on the row's handle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSFactory.h"
#include "COSKeySettings.h"
#include "COSInstance.h"
#include "DevAPI_ModuleFamilies.h"
#include "DeviceIo.h"
#include "WBFModuleGuards.h"
#include "fpsim/SerialLine.h"
#include "fpsim/SimModule.h"
#include "fpsim/Wire.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/modfam/ModuleFamilySim.h"

namespace
{

using fpsim::deviceio::DeviceRow;
using fpsim::modfam::ModuleFamilySim;
using fpsim::modfam::ModuleLink;
using Bytes = std::vector<uint8_t>;

// A registry type at or above slot 32, so registering the row here leaves the built-in rows of
// these device types in place.
constexpr uint32_t kFreeType = 113;

// Owns one connected device for a test: the simulator with the family's framing, the registry row
// built on it, the DeviceIo handle and the factory's instance for the chosen COS type.
// Construction registers, connects and builds the instance in that order; destruction releases the
// instance before disconnecting the handle it was built on.
class Connection
{
public:
    Connection(fpsim::SimModule &module, ModuleLink link, uint32_t cosType)
        : m_sim(module, link), m_row(m_sim, {"sim-module-" + std::to_string(cosType)})
    {
        // Each step is checked with EXPECT, since ASSERT cannot be used in a constructor.
        EXPECT_EQ(m_row.registerAs(kFreeType), 0u);
        const _deviceEnumElement e = m_row.element();
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_handle), 0u);
        // The instance is built for cosType, not for the row's registered type kFreeType.
        EXPECT_EQ(COSFactory::getCOSInstance(m_handle, cosType, &m_instance), CosRet::OK);
    }
    ~Connection()
    {
        // Released first, because it was built on the handle that is disconnected next.
        COSFactory::releaseCOSInstance(m_instance);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(m_handle, nullptr), 0u);
    }
    void *handle() const { return m_handle; }
    DevAPI *dev() const { return m_instance->m_devAPI; }
    BaseAPIEx *transport() const { return m_instance->m_baseAPI; }
    ModuleFamilySim &sim() { return m_sim; }
    DeviceRow &row() { return m_row; }
    // As the connect does: the device path in a 512-byte buffer.
    CosRet init()
    {
        char path[512] = {};
        // strncpy copies at most 511 characters, so the zeroed last byte keeps the path
        // terminated; the full 512 is still passed as the length.
        std::strncpy(path, m_row.path().c_str(), sizeof path - 1);
        return dev()->initdevice(m_handle, nullptr, reinterpret_cast<const uint8_t *>(path), sizeof path);
    }

private:
    // Declared before m_row: members are built in declaration order and m_row's constructor takes
    // m_sim.
    ModuleFamilySim m_sim;
    DeviceRow m_row;
    void *m_handle = nullptr;
    COSInstance *m_instance = nullptr;
};

// ---- the families' device-information masks and flag sets

struct InfoCase {
    const char *name;
    ModuleLink link;
    uint32_t cosType;
    uint32_t supported; // getSupportedDevInfo
    uint32_t flags;
    bool nullInfo;
    CosRet expected;
    Bytes commands; // seen by the simulator
    uint32_t capacity, firstIndex, presses, firstPhase; // checked when the flag is asked
};

// Flags outside a family's mask, 0x200000 for HID and MOH and 0x8000 for mass storage, are refused
// with NOT_SUPPORTED and no command. The pure types 45, 46 and 47 report mask 0 and return
// NOT_SUPPORTED even with a null info pointer. MOH, MOH80 and G3 give presses with no command
// sent, while HID and MOC ask 0xB7.
const InfoCase kInfoCases[] = {
    {"hid_module_id", ModuleLink::Hid, 24, 0x169818, 0x200000, false, CosRet::NOT_SUPPORTED, {}, 0, 0, 0, 0},
    {"hid_info", ModuleLink::Hid, 24, 0x169818, 0x1818, false, CosRet::OK, {0xA1}, 100, 0, 0, 0},
    {"hid_presses", ModuleLink::Hid, 24, 0x169818, 0x20000, false, CosRet::OK, {0xB7}, 0, 0, 6, 6},
    {"hid_pure_null", ModuleLink::Hid, 45, 0, 0x18, true, CosRet::NOT_SUPPORTED, {}, 0, 0, 0, 0},
    {"mass_text", ModuleLink::MassStorage, 33, 0x161818, 0x8000, false, CosRet::NOT_SUPPORTED, {}, 0, 0, 0, 0},
    {"mass_info", ModuleLink::MassStorage, 33, 0x161818, 0x1818, false, CosRet::OK, {0xA1}, 100, 0, 0, 0},
    {"mass_pure_null", ModuleLink::MassStorage, 46, 0, 0x18, true, CosRet::NOT_SUPPORTED, {}, 0, 0, 0, 0},
    {"moc_pure_null", ModuleLink::Serial, 47, 0, 0x18, true, CosRet::NOT_SUPPORTED, {}, 0, 0, 0, 0},
    {"moc_capacity", ModuleLink::Serial, 20, 0x169818, 0x1800, false, CosRet::OK, {0xA1}, 100, 0, 0, 0},
    {"moc_presses", ModuleLink::Serial, 20, 0x169818, 0x20000, false, CosRet::OK, {0xB7}, 0, 0, 6, 6},
    {"moh_capacity", ModuleLink::Serial, 52, 0x169818, 0x800, false, CosRet::OK, {0xA1}, 1000, 0, 0, 0},
    {"moh_first_index", ModuleLink::Serial, 52, 0x169818, 0x1000, false, CosRet::OK, {0xA1}, 0, 0, 0, 0},
    {"moh_presses", ModuleLink::Serial, 52, 0x169818, 0x20000, false, CosRet::OK, {}, 0, 0, 16, 15},
    {"moh80_presses", ModuleLink::Serial, 144, 0x169818, 0x100000, false, CosRet::OK, {}, 0, 0, 16, 16},
    {"g3_presses", ModuleLink::Serial, 157, 0x169818, 0x20000, false, CosRet::OK, {}, 0, 0, 20, 20},
    {"g3_pure_presses", ModuleLink::Serial, 156, 0x169818, 0x20000, false, CosRet::OK, {}, 0, 0, 20, 20},
    {"moh_module_id", ModuleLink::Serial, 52, 0x169818, 0x200000, false, CosRet::NOT_SUPPORTED, {}, 0, 0, 0, 0},
};

class ModuleFamilyInfo : public ::testing::TestWithParam<InfoCase>
{
};

TEST_P(ModuleFamilyInfo, FlagSetWritesAndSends)
{
    const InfoCase &c = GetParam();
    fpsim::SimModule module;
    Connection conn(module, c.link, c.cosType);
    // A sentinel, so a success that never writes the mask fails the comparison.
    uint32_t mask = 0xDEADBEEF;
    ASSERT_EQ(conn.dev()->getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, c.supported);
    EXPECT_EQ(conn.dev()->getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);

    _COSAPI_DevInfo info;
    // The 0xEE fill lets a refusal be checked for writes and leaves unrequested fields
    // recognisable.
    std::memset(&info, 0xEE, sizeof info);
    const CosRet rc = conn.dev()->getDeviceInfo(conn.handle(), nullptr, c.flags, c.nullInfo ? nullptr : &info);
    EXPECT_EQ(rc, c.expected);
    // The exact commands the simulator received, so values answered without asking the module show
    // as no command at all.
    EXPECT_EQ(conn.sim().commands(), c.commands);
    if (rc != CosRet::OK) {
        // With a null info pointer there is nothing to compare.
        if (!c.nullInfo) {
            _COSAPI_DevInfo untouched;
            std::memset(&untouched, 0xEE, sizeof untouched);
            EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0) << "written on refusal";
        }
        return;
    }
    // Only requested fields are compared; the others may keep the fill.
    if (c.flags & COSAPI_DEVINFO_CAPACITY) {
        EXPECT_EQ(info.capacity, c.capacity);
    }
    if (c.flags & COSAPI_DEVINFO_FIRSTINDEX) {
        EXPECT_EQ(info.firstEnrollIndex, c.firstIndex);
    }
    if (c.flags & (COSAPI_DEVINFO_PRESSES | COSAPI_DEVINFO_PRESSES2)) {
        EXPECT_EQ(info.enrollPresses, c.presses);
        EXPECT_EQ(info.firstPhasePresses, c.firstPhase);
    }
    if (c.flags & COSAPI_DEVINFO_SERIALNUMBER) {
        // The serial number is compared over 32 bytes with the simulator's configured serial.
        EXPECT_EQ(std::memcmp(info.pbSerialNumber, module.config().serial.data(), 32), 0);
    }
}

// Names each instance after its case, such as
// Families/ModuleFamilyInfo.FlagSetWritesAndSends/hid_info.
INSTANTIATE_TEST_SUITE_P(Families, ModuleFamilyInfo, ::testing::ValuesIn(kInfoCases),
                         [](const auto &info) { return std::string(info.param.name); });

// MOH asks the device information even for the fixed capacity, and needs its
// 38 bytes.
TEST(ModuleFamilyInfoShort, MohRefusesAShortRecord)
{
    fpsim::SimModule module;
    fpsim::ModuleConfig config = module.config();
    // One byte below the 38 the MOH path needs.
    config.infoReplyLength = 37;
    module.setConfig(config);
    Connection conn(module, ModuleLink::Serial, 52);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(conn.dev()->getDeviceInfo(conn.handle(), nullptr, COSAPI_DEVINFO_CAPACITY, &info),
              CosRet::RECEIVE_DATA_INVALID);
    // Capacity alone still sends 0xA1, and the short reply is refused.
    EXPECT_EQ(conn.sim().commands(), Bytes{0xA1});
}

// ---- connect per family

ModuleFamilySim *g_sleepSim = nullptr;
// Each pause the families request, paired with the number of commands the simulator had seen when
// it was requested.
std::vector<std::pair<int, size_t>> g_sleeps; // (ms, frames seen by then)
void recordSleep(int ms)
{
    // With no simulator set, the count is recorded as 0.
    g_sleeps.emplace_back(ms, g_sleepSim != nullptr ? g_sleepSim->commands().size() : 0);
}

struct InitCase {
    const char *name;
    ModuleLink link;
    uint32_t cosType;
    Bytes commands;
    bool pauses;
};

// Commands of a successful connect: MOC and MOH first send the calibration 0xA5, every family then
// sends 0xA1 and 0xB1, and only HID pauses.
const InitCase kInitCases[] = {
    {"hid", ModuleLink::Hid, 24, {0xA1, 0xB1}, true},
    {"mass", ModuleLink::MassStorage, 33, {0xA1, 0xB1}, false},
    {"moc", ModuleLink::Serial, 20, {0xA5, 0xA1, 0xB1}, false},
    {"moh", ModuleLink::Serial, 52, {0xA5, 0xA1, 0xB1}, false},
    {"moh80", ModuleLink::Serial, 144, {0xA1, 0xB1}, false},
    {"g3", ModuleLink::Serial, 157, {0xA1, 0xB1}, false},
};

class ModuleFamilyInit : public ::testing::TestWithParam<InitCase>
{
protected:
    void SetUp() override
    {
        g_sleeps.clear();
        // Routes the families' sleeps to recordSleep, so pauses are logged instead of waited, and
        // each case starts with an empty log.
        ModuleFamily_SetSleep(recordSleep);
    }
    void TearDown() override
    {
        // Restores the default sleep and drops the pointer to a simulator that dies with the
        // test's Connection.
        ModuleFamily_SetSleep(nullptr);
        g_sleepSim = nullptr;
    }
};

TEST_P(ModuleFamilyInit, SendsItsStepsAndStoresTheIv)
{
    const InitCase &c = GetParam();
    fpsim::SimModule module;
    Connection conn(module, c.link, c.cosType);
    // Lets recordSleep count the commands this connection's simulator has seen.
    g_sleepSim = &conn.sim();
    ASSERT_EQ(conn.init(), CosRet::OK);
    EXPECT_EQ(conn.sim().commands(), c.commands);
    if (c.pauses) {
        // Between the feature set's publication (after 0xA1) and 0xB1.
        ASSERT_EQ(g_sleeps.size(), 1u);
        EXPECT_EQ(g_sleeps[0].first, 10);
        // One command, the 0xA1, had been seen when the 10 ms pause came.
        EXPECT_EQ(g_sleeps[0].second, 1u);
    } else {
        EXPECT_TRUE(g_sleeps.empty());
    }
    if (c.link == ModuleLink::Serial) {
        // On serial the transport must hold the published feature set and a 16-byte IV, with no
        // current cipher parameters, so the channel is still plain after connect.
        auto *t = dynamic_cast<BaseAPIEx_SerialFPModule *>(conn.transport());
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->m_feature, nullptr);
        EXPECT_EQ(t->m_cryptParam.m_ivLen, 16u);
        EXPECT_EQ(t->m_curCryptParam, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ModuleFamilyInit, ::testing::ValuesIn(kInitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Counts how often command occurs in the list.
size_t count(const Bytes &commands, uint8_t command)
{
    size_t n = 0;
    for (uint8_t c : commands)
        n += c == command ? 1 : 0;
    return n;
}

// A module that never answers the calibration: MOC goes on, MOH fails with
// the exchange's code; both tried the pattern 5 times.
TEST(ModuleFamilyCalibration, MocIgnoresASilentModuleMohFails)
{
    for (uint32_t cosType : {20u, 52u}) {
        fpsim::SimModule module;
        Connection conn(module, ModuleLink::Serial, cosType);
        // No 0xA5 is ever answered, on any attempt.
        conn.sim().silence(0xA5, ModuleFamilySim::kAlways);
        const CosRet rc = conn.init();
        const Bytes seen = conn.sim().commands();
        // Both types try the calibration five times.
        EXPECT_EQ(count(seen, 0xA5), 5u) << cosType;
        // MOC connects anyway and goes on to 0xB1; MOH stops with DEV_TIMEOUT having sent nothing
        // but the five 0xA5.
        if (cosType == 20) {
            EXPECT_EQ(rc, CosRet::OK);
            EXPECT_EQ(count(seen, 0xB1), 1u);
        } else {
            EXPECT_EQ(rc, CosRet::DEV_TIMEOUT);
            EXPECT_EQ(seen.size(), 5u);
        }
    }
}

// ---- secure channel

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The library setting of the module public key, pointed at the simulator's.
class ModuleFamilyChannel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Points the library's module public key setting at the simulator's 64-byte test key for
        // each test; TearDown resets it so other tests see the default setting.
        ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModulePublicKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
    }
    void TearDown() override { COSKeySettings_Reset(COSKeyId::ModulePublicKey); }
};

// A key set after connect: 0xB5 goes out plain, the next channel command
// enciphered, and its enciphered reply reads.
TEST_F(ModuleFamilyChannel, KeySetEnciphersTheNextChannelCommand)
{
    // HID, mass storage, MOC and MOH80.
    const std::pair<ModuleLink, uint32_t> families[] = {
        {ModuleLink::Hid, 24}, {ModuleLink::MassStorage, 33}, {ModuleLink::Serial, 20}, {ModuleLink::Serial, 144}};
    for (const auto &[link, cosType] : families) {
        fpsim::SimModule module;
        Connection conn(module, link, cosType);
        ASSERT_EQ(conn.init(), CosRet::OK) << cosType;
        // A 15-byte key is refused; clearSeen then drops everything sent so far, so the frame
        // indices below count from the key set.
        EXPECT_EQ(conn.dev()->setCommCryptKey(conn.handle(), nullptr, kKey, 15), CosRet::ARGUMENTBAD);
        conn.sim().clearSeen();
        ASSERT_EQ(conn.dev()->setCommCryptKey(conn.handle(), nullptr, kKey, 16), CosRet::OK) << cosType;
        ASSERT_EQ(conn.sim().commands(), Bytes{0xB5});
        // The key command itself travels plain.
        EXPECT_FALSE(conn.sim().seen()[0].encrypted);
        _COSAPI_DevInfo info{};
        ASSERT_EQ(conn.dev()->getDeviceInfo(conn.handle(), nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), CosRet::OK)
            << cosType;
        ASSERT_EQ(conn.sim().seen().size(), 2u);
        // The first command after the key goes out enciphered, and its reply still yields the
        // serial number.
        EXPECT_TRUE(conn.sim().seen()[1].encrypted) << cosType;
        EXPECT_EQ(std::memcmp(info.pbSerialNumber, module.config().serial.data(), 32), 0);
        if (link != ModuleLink::Serial) {
            // The core answers enciphered frames itself: a plain reply on the
            // keyed channel is refused and writes nothing.
            module.addFault(fpsim::Fault::onCommand(0xA1, fpsim::FaultKind::PlainReply));
            // Refilled so that a write on the refused call would show in the first serial byte.
            std::memset(&info, 0xEE, sizeof info);
            EXPECT_EQ(conn.dev()->getDeviceInfo(conn.handle(), nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info),
                      CosRet::RECEIVE_DATA_INVALID)
                << cosType;
            EXPECT_EQ(info.pbSerialNumber[0], 0xEE);
        }
        // An empty key turns the channel plain, nothing sent.
        const size_t frames = conn.sim().seen().size();
        ASSERT_EQ(conn.dev()->setCommCryptKey(conn.handle(), nullptr, nullptr, 0), CosRet::OK);
        EXPECT_EQ(conn.sim().seen().size(), frames);
    }
}

// Without a published feature set (before connect) every family but the
// bridge answers 0, sends nothing and leaves the channel plain; the bridge
// sends the key unchecked.
TEST_F(ModuleFamilyChannel, NoFeatureSetSendsNothingExceptOnTheBridge)
{
    const std::pair<ModuleLink, uint32_t> families[] = {{ModuleLink::Hid, 24},    {ModuleLink::Serial, 20},
                                                        {ModuleLink::Serial, 52}, {ModuleLink::Serial, 144},
                                                        {ModuleLink::Serial, 157}, {ModuleLink::MassStorage, 33}};
    for (const auto &[link, cosType] : families) {
        fpsim::SimModule module;
        Connection conn(module, link, cosType);
        ASSERT_EQ(conn.init(), CosRet::OK) << cosType;
        // Withdraw the published feature set: the channel-key flag is unknown.
        if (auto *t = dynamic_cast<BaseAPIEx_SerialFPModule *>(conn.transport()))
            t->m_feature = nullptr;
        if (auto *t = dynamic_cast<BaseAPIEx_HIDKey *>(conn.transport()))
            t->m_feature = nullptr;
        if (auto *t = dynamic_cast<BaseAPIEx_FelvoModule *>(conn.transport()))
            t->m_feature = nullptr;
        conn.sim().clearSeen();
        // Every family reports success here, whether or not it sent the key.
        EXPECT_EQ(conn.dev()->setCommCryptKey(conn.handle(), nullptr, kKey, 16), CosRet::OK) << cosType;
        _COSAPI_DevInfo info{};
        ASSERT_EQ(conn.dev()->getDeviceInfo(conn.handle(), nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), CosRet::OK)
            << cosType;
        const auto seen = conn.sim().seen();
        // Mass storage sends 0xB5 and then the enciphered 0xA1; every other family sends only the
        // plain 0xA1.
        if (link == ModuleLink::MassStorage) {
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0].command, 0xB5);
            EXPECT_TRUE(seen[1].encrypted);
        } else {
            ASSERT_EQ(seen.size(), 1u) << cosType;
            EXPECT_EQ(seen[0].command, 0xA1) << cosType;
            EXPECT_FALSE(seen[0].encrypted) << cosType;
        }
    }
}

// ---- serial exchanges

TEST(ModuleFamilySerial, WriteSnRetriesTheModulesCrcStatusTenTimes)
{
    fpsim::SimModule module;
    Connection conn(module, ModuleLink::Serial, 20);
    const Bytes serial = {'S', 'N', '-', '4', '2'};
    // The serial is written and the simulator stores it; a null serial of length 0 is refused.
    ASSERT_EQ(conn.dev()->writeSN(conn.handle(), nullptr, serial.data(), uint64_t{serial.size()}), CosRet::OK);
    EXPECT_EQ(conn.sim().serialNumber(), serial);
    EXPECT_EQ(conn.dev()->writeSN(conn.handle(), nullptr, static_cast<const uint8_t *>(nullptr), uint64_t{0}),
              CosRet::ARGUMENTBAD);
    conn.sim().clearSeen();
    // Status 0xFF on every 0xA2.
    conn.sim().scriptStatus(0xA2, 0xFF, ModuleFamilySim::kAlways);
    EXPECT_EQ(conn.dev()->writeSN(conn.handle(), nullptr, serial.data(), uint64_t{serial.size()}),
              CosRet::COMMAND_CRC_ERROR);
    // One try plus ten retries: eleven 0xA2 frames, then COMMAND_CRC_ERROR.
    EXPECT_EQ(conn.sim().commands(), Bytes(11, 0xA2));
}

TEST(ModuleFamilySerial, MocFormatAgainstASilentModuleTimesOutAfterFiveExchanges)
{
    {
        // MOH has no format command.
        fpsim::SimModule other;
        Connection moh(other, ModuleLink::Serial, 52);
        // MOH refuses format before sending anything.
        EXPECT_EQ(moh.dev()->formatDevice(moh.handle(), nullptr, 0, nullptr, 0), CosRet::NOT_SUPPORTED);
    }
    fpsim::SimModule module;
    Connection conn(module, ModuleLink::Serial, 20);
    // Every 0xB2 goes unanswered.
    conn.sim().silence(0xB2, ModuleFamilySim::kAlways);
    EXPECT_EQ(conn.dev()->formatDevice(conn.handle(), nullptr, 0, nullptr, 0), CosRet::DEV_TIMEOUT);
    // Five attempts, then DEV_TIMEOUT.
    EXPECT_EQ(conn.sim().commands(), Bytes(5, 0xB2));
    // Each read waited at most the format's own 1000 ms.
    for (const auto &call : conn.row().exchanges()) {
        // Only reading SendCmd exchanges are checked for the format's timeout.
        if (call.entry == fpsim::deviceio::RowCall::Entry::SendCmd && call.call.reads()) {
            EXPECT_EQ(call.call.timeoutMs, 1000u);
        }
    }
}

// The baud-rate command's frames on the wire; the host port is not touched.
TEST(ModuleFamilySerial, SwitchSerialParameterGoldenFrames)
{
    struct Case {
        uint32_t rate;
        CosRet rc;
        Bytes frame;
    };
    // Exact frames expected for two supported rates; 14400 is refused with nothing written,
    // leaving written empty.
    const Case cases[] = {
        {115200, CosRet::OK, {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0xA0, 0x04, 0xE9, 0xDB}},
        {9600, CosRet::OK, {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0xA0, 0x00, 0xAF, 0xFF}},
        {14400, CosRet::ARGUMENTBAD, {}},
    };
    // The same frames are expected from MOC (20) and MOH (52).
    for (uint32_t cosType : {20u, 52u}) {
        for (const Case &c : cases) {
            fpsim::SimModule module;
            Connection conn(module, ModuleLink::Serial, cosType);
            EXPECT_EQ(conn.dev()->switchSerialParameter(conn.handle(), nullptr, c.rate, 0, 8, 0, 1), c.rc);
            Bytes written;
            // Keeps the last request written by a SendCmd, which is the baud-rate command's frame.
            for (const auto &call : conn.row().exchanges()) {
                if (call.entry == fpsim::deviceio::RowCall::Entry::SendCmd && call.call.writes() &&
                    call.call.hasRequest)
                    written = call.call.request;
            }
            EXPECT_EQ(written, c.frame) << c.rate;
        }
    }
    fpsim::SimModule other;
    Connection g3(other, ModuleLink::Serial, 157);
    // G3 does not support the baud-rate command.
    EXPECT_EQ(g3.dev()->switchSerialParameter(g3.handle(), nullptr, 9600, 0, 8, 0, 1), CosRet::NOT_SUPPORTED);
}

// ---- to loader and clear

TEST(ModuleFamilyToLoader, HidMapsAFailureTheBridgeOnlyWrites)
{
    {
        fpsim::SimModule module;
        Connection conn(module, ModuleLink::Hid, 24);
        // Injects this code into the row's exchanges; the HID family reports it as
        // COMMUNICATE_FAIL.
        conn.row().injectCode(0x80000003);
        EXPECT_EQ(conn.dev()->toLoader(conn.handle(), nullptr, uint64_t{0}, uint64_t{0}, 1),
                  CosRet::COMMUNICATE_FAIL);
        // Mode 2 is refused as an argument.
        EXPECT_EQ(conn.dev()->toLoader(conn.handle(), nullptr, uint64_t{0}, uint64_t{0}, 2), CosRet::ARGUMENTBAD);
    }
    {
        fpsim::SimModule module;
        Connection conn(module, ModuleLink::MassStorage, 33);
        // Mass storage sends 0xFD and only writes: the last exchange has no read, yet the call
        // succeeds.
        EXPECT_EQ(conn.dev()->toLoader(conn.handle(), nullptr, uint64_t{0}, uint64_t{0}, 1), CosRet::OK);
        EXPECT_EQ(conn.sim().commands(), Bytes{0xFD});
        const auto calls = conn.row().exchanges();
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.back().call.writes());
        EXPECT_FALSE(calls.back().call.reads());
        // Mass storage has no clear command.
        EXPECT_EQ(conn.dev()->clearCOS(conn.handle(), nullptr), CosRet::NOT_SUPPORTED);
    }
}

TEST(ModuleFamilyClear, Moh80SendsItsOwnGuard)
{
    for (uint32_t cosType : {20u, 52u, 144u, 157u}) {
        fpsim::SimModule module;
        Connection conn(module, ModuleLink::Serial, cosType);
        EXPECT_EQ(conn.dev()->clearCOS(conn.handle(), nullptr), CosRet::OK) << cosType;
        const auto seen = conn.sim().seen();
        // Exactly one frame, carrying the 128-byte guard: MOH80's own for type 144, the common
        // guard for the other types.
        ASSERT_EQ(seen.size(), 1u);
        const uint8_t *guard = cosType == 144 ? WBFModule_MOH80ClearGuard : WBFModule_ClearGuard;
        EXPECT_EQ(seen[0].data, Bytes(guard, guard + 128)) << cosType;
    }
}

// ---- the real serial transport over a pseudo-terminal

// MOC on the serial row itself: connect, device information, and one channel
// command enciphered after the session key.
TEST_F(ModuleFamilyChannel, MocOverAPseudoTerminal)
{
    fpsim::SimModule module;
    // SerialLine serves the module over a pseudo-terminal; ok() reports whether it opened.
    fpsim::SerialLine line(module);
    ASSERT_TRUE(line.ok());
    _deviceEnumElement element{};
    element.type = 20;
    // Copies the path with its terminator into the element; the path must fit the element's
    // buffer.
    std::memcpy(element.path, line.path().c_str(), line.path().size() + 1);
    void *handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0u);
    COSInstance *instance = nullptr;
    ASSERT_EQ(COSFactory::getCOSInstance(handle, 20, &instance), CosRet::OK);
    DevAPI *dev = instance->m_devAPI;
    // Type 20 must give the serial MOC device object.
    ASSERT_NE(dynamic_cast<DevAPI_SerialMOCFPModule *>(dev), nullptr);

    char path[512] = {};
    std::strncpy(path, line.path().c_str(), sizeof path - 1);
    // The same 512-byte path buffer as Connection::init.
    EXPECT_EQ(dev->initdevice(handle, nullptr, reinterpret_cast<const uint8_t *>(path), sizeof path), CosRet::OK);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(dev->getDeviceInfo(handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_CAPACITY, &info),
              CosRet::OK);
    EXPECT_EQ(std::memcmp(info.pbSerialNumber, module.config().serial.data(), 32), 0);
    EXPECT_EQ(info.capacity, module.config().capacity);

    EXPECT_EQ(dev->setCommCryptKey(handle, nullptr, kKey, 16), CosRet::OK);
    // After the key the simulated module's channel is keyed.
    EXPECT_TRUE(module.channelKeyed());
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(dev->getDeviceInfo(handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), CosRet::OK);
    EXPECT_EQ(std::memcmp(info.pbSerialNumber, module.config().serial.data(), 32), 0);
    const auto history = module.history();
    ASSERT_FALSE(history.empty());
    // The last command the module received, 0xA1, came enciphered.
    EXPECT_TRUE(history.back().encrypted);
    EXPECT_EQ(history.back().command, 0xA1);

    // Released before disconnect, as in Connection.
    COSFactory::releaseCOSInstance(instance);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
}

} // namespace
