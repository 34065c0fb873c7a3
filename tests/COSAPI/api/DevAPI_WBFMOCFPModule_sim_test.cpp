// The match-on-chip module's device object against the simulated module
// registered as device type 117: the object, the vendor-class transport, the
// envelope protocol and the registry row all run; only the module is
// simulated. A thin wrapper in front of the simulator answers chosen plain
// commands with scripted replies, for lengths the simulator never sends.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSInstance.h"
#include "COSKeySettings.h"
#include "CommUtil_PubKey.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "WBFModuleGuards.h"
#include "fpsim/SimModule.h"
#include "fpsim/Wire.h"
#include "fpsim/deviceio/InProcessDevice.h"
#include "ScriptedModule.h"

namespace
{

using fpsim::Bytes;
using fpsim::Fault;
using fpsim::FaultKind;

// The COS type the device object is built with; connections below ask for it through
// element.cosType, and it has no customer code of its own.
constexpr uint32_t kCos = 202;
// The channel key tests depend on this being exactly 16 bytes.
const Bytes kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

using simtest::ScriptedModule;

// The command byte of each exchange the simulator recorded since its last clearHistory, in order.
std::vector<uint8_t> commandsOf(const fpsim::SimModule &sim)
{
    std::vector<uint8_t> out;
    for (const auto &r : sim.history())
        out.push_back(r.command);
    return out;
}

Bytes recordBytes(const _COSAPI_DevInfo &info)
{
    // Raw bytes including any padding; the comparisons first fill both records with the same
    // background, so the padding matches too.
    const auto *p = reinterpret_cast<const uint8_t *>(&info);
    return Bytes(p, p + sizeof info);
}

class WBFMOCDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Makes the in-process device reachable by its path as device type 117.
        ASSERT_EQ(m_device.registerAs(117), 0u);
        // Stores the simulator's test public key as the module public key setting, so a channel
        // key wrapped for it can be unwrapped by the module; TearDown resets the setting.
        ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModulePublicKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
        _deviceEnumElement e{117, {}};
        std::strcpy(e.path, m_device.path().c_str());
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_handle), 0u);
        m_context.timeoutGiven = 1;
        m_context.timeout = 500;
    }
    void TearDown() override
    {
        // Some tests disconnect the fixture's handle themselves and null it.
        if (m_handle != nullptr)
            DeviceIo_DisConnect_Ex(m_handle, nullptr);
        COSKeySettings_Reset(COSKeyId::ModulePublicKey);
    }

    CosRet init()
    {
        // Runs the initialisation commands, 0xA1 then 0xB1, then clears the history so tests see
        // only their own commands; exchanges() keeps counting across the clear.
        const CosRet rc = m_dev.initdevice(m_handle, &m_context, reinterpret_cast<const uint8_t *>("path"), 512);
        m_sim.clearHistory();
        return rc;
    }

    // Declaration order is construction order: m_module wraps m_sim and m_device wraps m_module,
    // so each is built after what it refers to.
    fpsim::SimModule m_sim;
    ScriptedModule m_module{m_sim};
    fpsim::deviceio::InProcessDevice m_device{m_module};
    void *m_handle = nullptr;
    _cosDeviceContext m_context{};
    BaseAPIEx_WBFKey m_transport;
    // Built after m_transport, whose address it keeps.
    DevAPI_WBFMOCFPModule m_dev{&m_transport, kCos};
};

// ---------------------------------------------------------------- connection

TEST_F(WBFMOCDevice, ConnectionInitialisesThroughTheInterface)
{
    // The fixture's connection is closed so only the connections below talk to the module.
    DeviceIo_DisConnect_Ex(m_handle, nullptr);
    m_handle = nullptr;
    // A reply still queued from an earlier host: the drain takes it, so the
    // information command reads its own answer.
    {
        void *stale = nullptr;
        _deviceEnumElement e{117, {}};
        std::strcpy(e.path, m_device.path().c_str());
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &stale), 0u);
        const Bytes request = fpsim::commandRequest(0xA9);
        _deviceContext sendOnly{};
        // Direction 1 sends without reading, so the 0xA9 reply stays queued after the stale handle
        // closes.
        sendOnly.direction = 1;
        ASSERT_EQ(DeviceIo_SendCmd_Ex(stale, &sendOnly, request.data(),
                                      request.size(), nullptr, nullptr),
                  0u);
        DeviceIo_DisConnect_Ex(stale, nullptr);
    }
    // Drops the 0xA9 from the history so only the connection's commands are counted.
    m_sim.clearHistory();

    _COSAPI_ENUM_ELEMENT element{};
    element.cosType = kCos;
    std::strcpy(element.path, m_device.path().c_str());
    _COSAPIContext *context = nullptr;
    ASSERT_EQ(COSAPI_Connect(&element, nullptr, &context), 0u);
    // Connecting runs 0xA1 and 0xB1 once each: the queued stale reply did not cost an extra
    // command.
    EXPECT_EQ(commandsOf(m_sim), (std::vector<uint8_t>{0xA1, 0xB1}));

    // Connect builds the instance; these casts throw if it holds other types.
    auto &dev = dynamic_cast<DevAPI_WBFMOCFPModule &>(*context->instance->m_devAPI);
    auto &transport = dynamic_cast<BaseAPIEx_WBFKey &>(*context->instance->m_baseAPI);
    // Initialisation publishes the device's feature set to the transport and stores the module's
    // IV without keying the channel.
    EXPECT_EQ(transport.m_feature, dev.feature());
    EXPECT_EQ(transport.m_curCryptParam, nullptr) << "the channel stays plain";
    const fpsim::Key16 iv = m_sim.channelIv();
    ASSERT_EQ(transport.m_cryptParam.m_ivLen, 16u);
    EXPECT_EQ(Bytes(transport.m_cryptParam.m_iv, transport.m_cryptParam.m_iv + 16), Bytes(iv.begin(), iv.end()));
    // Version word 04 00 00 01, read as line 5: channel key and product
    // identifier offered.
    EXPECT_EQ(dev.feature()->m_secureChannel, 1);
    EXPECT_EQ(dev.feature()->m_productIdQuery, 1);
    // The capacity of the same 0xA1 reply: the slot lists must cover it.
    EXPECT_EQ(dev.feature()->m_slotCapacity, 100u);

    _COSAPI_DevInfo info;
    // COSTYPE is added to the nine supported groups; cosType is filled from kCos without a
    // command.
    ASSERT_EQ(COSAPI_GetDeviceInfo(context, nullptr, 0x369818 | COSAPI_DEVINFO_COSTYPE, &info), 0u);
    const fpsim::ModuleConfig cfg = m_sim.config();
    EXPECT_EQ(info.cosType, kCos);
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), Bytes(cfg.serial.begin(), cfg.serial.end()));
    const uint8_t *word = reinterpret_cast<const uint8_t *>(&info.version);
    // Byte 0 is reported one above the simulator's 04.
    EXPECT_EQ(Bytes(word, word + 4), (Bytes{0x05, 0x00, 0x00, 0x01}));
    EXPECT_EQ(info.capacity, 100u);
    EXPECT_EQ(info.firstEnrollIndex, 0u);
    EXPECT_EQ(info.enrollPresses, 6u);
    EXPECT_EQ(info.firstPhasePresses, 6u);
    EXPECT_EQ(info.productId, 0x7410u);
    EXPECT_STREQ(info.firmwareVersion, "V1.0.3_01|");
    EXPECT_EQ(Bytes(info.moduleId, info.moduleId + 32), Bytes(32, 0x5A));
    EXPECT_EQ(COSAPI_DisConnect(context, nullptr), 0u);
}

// An earlier host went away while the module was still working on its
// command: the answer comes after the next host's first command went out.
// Read in that command's place, every exchange after it would take the one
// before's answer; the connection notices the reply behind it and asks again.
TEST_F(WBFMOCDevice, AnEarlierHostsLateReplyIsNotTakenForTheConnectionsOwn)
{
    // The command the earlier host left waiting and how late its reply comes.
    struct Case {
        const char *name;
        uint8_t command; // the earlier host's
        uint32_t lateMs;
    };
    const Case cases[] = {
        {"an information command, late a little", 0xA1, 150},
        {"the IV command, late a little", 0xB1, 150},
        {"a capture poll, late longer", 0xA9, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_sim.clearHistory();
        // The fault sits at the current exchange count, so it delays the reply to the send-only
        // request below by lateMs.
        m_sim.addFault(Fault::atExchange(m_sim.exchanges(), FaultKind::Delay, c.lateMs));
        const Bytes request = fpsim::commandRequest(c.command);
        _deviceContext sendOnly{};
        sendOnly.direction = 1;
        ASSERT_EQ(DeviceIo_SendCmd_Ex(m_handle, &sendOnly, request.data(), request.size(), nullptr, nullptr), 0u);

        _COSAPI_ENUM_ELEMENT element{};
        element.cosType = kCos;
        std::strcpy(element.path, m_device.path().c_str());
        _COSAPIContext *context = nullptr;
        // The connection succeeds although the first reply it reads belongs to the earlier host.
        ASSERT_EQ(COSAPI_Connect(&element, nullptr, &context), 0u);
        // The late reply, then the first command's own, and the command asked
        // once more on a quiet line.
        EXPECT_EQ(commandsOf(m_sim), (std::vector<uint8_t>{c.command, 0xA1, 0xA1, 0xB1}));
        auto &dev = dynamic_cast<DevAPI_WBFMOCFPModule &>(*context->instance->m_devAPI);
        auto &transport = dynamic_cast<BaseAPIEx_WBFKey &>(*context->instance->m_baseAPI);
        // Capacity and IV come from the repeated 0xA1 and from 0xB1, not from the earlier host's
        // reply.
        EXPECT_EQ(dev.feature()->m_slotCapacity, 100u);
        const fpsim::Key16 iv = m_sim.channelIv();
        ASSERT_EQ(transport.m_cryptParam.m_ivLen, 16u);
        EXPECT_EQ(Bytes(transport.m_cryptParam.m_iv, transport.m_cryptParam.m_iv + 16),
                  Bytes(iv.begin(), iv.end()));
        // In step afterwards: the next exchange reads its own answer.
        _COSAPI_DevInfo info;
        // A further command reads its own answer: the module identifier is the simulator's, not a
        // leftover.
        ASSERT_EQ(COSAPI_GetDeviceInfo(context, nullptr, COSAPI_DEVINFO_MODULEID, &info), 0u);
        EXPECT_EQ(Bytes(info.moduleId, info.moduleId + 32), Bytes(32, 0x5A));
        EXPECT_EQ(COSAPI_DisConnect(context, nullptr), 0u);
    }
}

TEST_F(WBFMOCDevice, InitialisationStopsAtTheFirstFailedCommand)
{
    // A busy status on the first command ends initialisation before the feature set is published.
    m_sim.addFault(Fault::onCommand(0xA1, FaultKind::Busy, 0xE2));
    EXPECT_EQ(init(), CosRet::DEV_FP_COMMON_ERROR);
    EXPECT_EQ(m_transport.m_feature, nullptr);

    // The second init gets past 0xA1, so the earlier fault does not fire again, and times out at
    // 0xB1.
    m_sim.addFault(Fault::onCommand(0xB1, FaultKind::NoReply));
    EXPECT_EQ(init(), CosRet::DEV_TIMEOUT);
    // The feature set was published before the IV command failed.
    EXPECT_EQ(m_transport.m_feature, m_dev.feature());
    // No IV is stored when 0xB1 fails.
    EXPECT_EQ(m_transport.m_cryptParam.m_ivLen, 0u);
}

// ---------------------------------------------------------------- information

struct InfoCase {
    const char *name;
    uint32_t flags;
    // Expected command bytes in sending order.
    std::vector<uint8_t> commands;
};

class WBFMOCDeviceInfo : public WBFMOCDevice, public ::testing::WithParamInterface<InfoCase>
{
};

// The record as the simulator's defaults fill the asked groups over a
// background of 0xEE.
_COSAPI_DevInfo expectedRecord(uint32_t flags, const fpsim::ModuleConfig &cfg)
{
    // Starts from the same 0xEE background the test fills, so groups not asked stay 0xEE.
    _COSAPI_DevInfo r;
    std::memset(&r, 0xEE, sizeof r);
    if (flags & COSAPI_DEVINFO_SERIALNUMBER)
        std::memcpy(r.pbSerialNumber, cfg.serial.data(), 32);
    if (flags & COSAPI_DEVINFO_VERSION) {
        // Byte 0 plus one in uint8_t: 0xFF becomes 0x00 with nothing carried into byte 1, as the
        // wrap test checks.
        uint8_t word[4] = {static_cast<uint8_t>(cfg.versionWord[0] + 1), cfg.versionWord[1], cfg.versionWord[2],
                           cfg.versionWord[3]};
        std::memcpy(&r.version, word, 4);
    }
    if (flags & COSAPI_DEVINFO_CAPACITY)
        r.capacity = cfg.capacity;
    if (flags & COSAPI_DEVINFO_FIRSTINDEX)
        r.firstEnrollIndex = cfg.firstIndex;
    // Either presses flag fills both presses fields.
    if (flags & (COSAPI_DEVINFO_PRESSES | COSAPI_DEVINFO_PRESSES2))
        r.enrollPresses = r.firstPhasePresses = cfg.presses;
    if (flags & COSAPI_DEVINFO_PRODUCTID)
        r.productId = cfg.productId;
    if (flags & COSAPI_DEVINFO_FIRMWARETEXT) {
        std::memcpy(r.firmwareVersion, cfg.firmwareText.data(), cfg.firmwareText.size());
        // The text is terminated right after its last character.
        r.firmwareVersion[cfg.firmwareText.size()] = '\0';
    }
    if (flags & COSAPI_DEVINFO_MODULEID)
        std::memcpy(r.moduleId, cfg.moduleId.data(), 32);
    return r;
}

TEST_P(WBFMOCDeviceInfo, FillsOnlyTheAskedGroupsWithOneCommandEach)
{
    ASSERT_EQ(init(), CosRet::OK);
    const InfoCase &c = GetParam();
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, c.flags, &info), CosRet::OK);
    EXPECT_EQ(commandsOf(m_sim), c.commands);
    // Comparing the whole record shows no group outside the flags was written.
    EXPECT_EQ(recordBytes(info), recordBytes(expectedRecord(c.flags, m_sim.config())));
}

// Serial, version, capacity and first index share one 0xA1; the other groups each take their own
// command, and all nine go out in the order A1, B7, A7, A9, FC.
INSTANTIATE_TEST_SUITE_P(
    Groups, WBFMOCDeviceInfo,
    ::testing::Values(InfoCase{"none", 0, {}}, InfoCase{"serial", 0x8, {0xA1}}, InfoCase{"version", 0x10, {0xA1}},
                      InfoCase{"capacity", 0x800, {0xA1}}, InfoCase{"firstIndex", 0x1000, {0xA1}},
                      InfoCase{"serialAndVersion", 0x18, {0xA1}}, InfoCase{"presses", 0x20000, {0xB7}},
                      InfoCase{"presses2", 0x100000, {0xB7}}, InfoCase{"productId", 0x40000, {0xA7}},
                      InfoCase{"versionText", 0x8000, {0xA9}}, InfoCase{"moduleId", 0x200000, {0xFC}},
                      InfoCase{"capacityAndModuleId", 0x200800, {0xA1, 0xFC}},
                      InfoCase{"pressesAndText", 0x128000, {0xB7, 0xA9}},
                      InfoCase{"all", 0x369818, {0xA1, 0xB7, 0xA7, 0xA9, 0xFC}}),
    [](const ::testing::TestParamInfo<InfoCase> &i) { return std::string(i.param.name); });

TEST_F(WBFMOCDevice, VersionWordByteZeroWrapsWithoutCarry)
{
    fpsim::ModuleConfig cfg = m_sim.config();
    cfg.versionWord = {0xFF, 0x07, 0x00, 0x0C};
    m_sim.setConfig(cfg);
    _COSAPI_DevInfo info{};
    // No initialisation is needed for the version group.
    ASSERT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, COSAPI_DEVINFO_VERSION, &info), CosRet::OK);
    const uint8_t *word = reinterpret_cast<const uint8_t *>(&info.version);
    EXPECT_EQ(Bytes(word, word + 4), (Bytes{0x00, 0x07, 0x00, 0x0C}));
}

TEST_F(WBFMOCDevice, RefusedFlagsSendNothing)
{
    uint32_t mask = 0;
    EXPECT_EQ(m_dev.getSupportedDevInfo(&mask), CosRet::OK);
    // 0x369818 is the union of the nine group flags used in the information cases.
    EXPECT_EQ(mask, 0x369818u);
    EXPECT_EQ(m_dev.getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);
    _COSAPI_DevInfo info{};
    // Unsupported flags, alone or beside the supported 0x8, are refused before any exchange.
    for (uint32_t flags : {0x2u, 0x4u, 0x10000u, 0x80000u, 0x8u | 0x400000u})
        EXPECT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, flags, &info), CosRet::NOT_SUPPORTED) << flags;
    // A null record is refused before sending.
    EXPECT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, 0x8, nullptr), CosRet::ARGUMENTBAD);
    // No exchange at all since the fixture connected.
    EXPECT_EQ(m_sim.exchanges(), 0u);
}

// Reply lengths at the edges of each group: accepted ones fill the group, the
// others give RECEIVE_DATA_INVALID and write nothing of it.
TEST_F(WBFMOCDevice, ReplyLengthsAtTheEdges)
{
    struct Case {
        const char *name;
        uint32_t flags;
        void (*configure)(fpsim::ModuleConfig &, ScriptedModule &);
        CosRet expected;
        void (*check)(const _COSAPI_DevInfo &);
    };
    // configure edits a copy of the defaults or scripts a module answer; a null check means the
    // call must leave the 0xEE record untouched. 38 and 40 information bytes are accepted and 37
    // refused; module identifiers up to 32 bytes are padded with 0xFF and 33 refused; 127 text
    // characters fit and 128 are refused; a two-byte product reply and an empty presses reply are
    // refused.
    const Case cases[] = {
        {"information of exactly 38 bytes", 0x1818,
         [](fpsim::ModuleConfig &c, ScriptedModule &) { c.infoReplyLength = 38; }, CosRet::OK,
         [](const _COSAPI_DevInfo &i) { EXPECT_EQ(i.pbSerialNumber[31], '1'); }},
        {"information of 40 bytes", 0x8, [](fpsim::ModuleConfig &c, ScriptedModule &) { c.infoReplyLength = 40; },
         CosRet::OK, [](const _COSAPI_DevInfo &i) { EXPECT_EQ(i.pbSerialNumber[0], 'F'); }},
        {"information of 37 bytes", 0x1818,
         [](fpsim::ModuleConfig &c, ScriptedModule &) { c.infoReplyLength = 37; }, CosRet::RECEIVE_DATA_INVALID,
         nullptr},
        {"module identifier of 20 bytes", 0x200000,
         [](fpsim::ModuleConfig &c, ScriptedModule &) { c.moduleId = Bytes(20, 0x31); }, CosRet::OK,
         [](const _COSAPI_DevInfo &i) {
             Bytes expected(20, 0x31);
             // Short identifiers are padded with 0xFF to the full 32 bytes.
             expected.resize(32, 0xFF);
             EXPECT_EQ(Bytes(i.moduleId, i.moduleId + 32), expected);
         }},
        {"module identifier of 0 bytes", 0x200000,
         [](fpsim::ModuleConfig &c, ScriptedModule &) { c.moduleId.clear(); }, CosRet::OK,
         [](const _COSAPI_DevInfo &i) { EXPECT_EQ(Bytes(i.moduleId, i.moduleId + 32), Bytes(32, 0xFF)); }},
        {"module identifier of 33 bytes", 0x200000,
         [](fpsim::ModuleConfig &c, ScriptedModule &) { c.moduleId = Bytes(33, 0x31); },
         CosRet::RECEIVE_DATA_INVALID, nullptr},
        {"version text of 127 bytes", 0x8000,
         [](fpsim::ModuleConfig &c, ScriptedModule &) { c.firmwareText = std::string(127, 'v'); }, CosRet::OK,
         [](const _COSAPI_DevInfo &i) {
             EXPECT_EQ(std::string(i.firmwareVersion), std::string(127, 'v'));
             EXPECT_EQ(reinterpret_cast<const uint8_t *>(&i)[213], 0);
         }},
        {"version text of 128 bytes", 0x8000,
         [](fpsim::ModuleConfig &c, ScriptedModule &) { c.firmwareText = std::string(128, 'v'); },
         CosRet::RECEIVE_DATA_INVALID, nullptr},
        {"product identifier 12 34", 0x40000,
         [](fpsim::ModuleConfig &c, ScriptedModule &) { c.productId = 0x1234; }, CosRet::OK,
         [](const _COSAPI_DevInfo &i) { EXPECT_EQ(i.productId, 0x1234u); }},
        {"product identifier of 2 bytes", 0x40000,
         [](fpsim::ModuleConfig &, ScriptedModule &m) { m.answer(0xA7, 0x00, {0x12, 0x34}); },
         CosRet::RECEIVE_DATA_INVALID, nullptr},
        {"presses of 0 bytes", 0x20000,
         [](fpsim::ModuleConfig &, ScriptedModule &m) { m.answer(0xB7, 0x00, {}); }, CosRet::RECEIVE_DATA_INVALID,
         nullptr},
    };
    // One initialisation serves every case.
    ASSERT_EQ(init(), CosRet::OK);
    const fpsim::ModuleConfig defaults = m_sim.config();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the defaults, so no case's change carries into the next.
        fpsim::ModuleConfig cfg = defaults;
        c.configure(cfg, m_module);
        m_sim.setConfig(cfg);
        _COSAPI_DevInfo info;
        std::memset(&info, 0xEE, sizeof info);
        EXPECT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, c.flags, &info), c.expected);
        if (c.check != nullptr) {
            c.check(info);
        } else {
            _COSAPI_DevInfo untouched;
            std::memset(&untouched, 0xEE, sizeof untouched);
            EXPECT_EQ(recordBytes(info), recordBytes(untouched));
        }
        // Removes the scripted answers so the next case gets the simulator's own.
        m_module.clear();
    }
}

TEST_F(WBFMOCDevice, ALaterGroupsFailureKeepsWhatEarlierGroupsWrote)
{
    ASSERT_EQ(init(), CosRet::OK);
    // Serial, presses and version text are asked for, and the presses command 0xB7 answers busy.
    m_sim.addFault(Fault::onCommand(0xB7, FaultKind::Busy, 0xE2));
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, 0x8 | 0x20000 | 0x8000, &info), CosRet::DEV_FP_COMMON_ERROR);
    // The serial group, read before the failure, keeps what it wrote.
    EXPECT_EQ(info.pbSerialNumber[0], 'F');
    EXPECT_EQ(info.enrollPresses, 0xEEEEEEEEu);
    // The version text's 0xA9 is never sent once 0xB7 fails.
    EXPECT_EQ(commandsOf(m_sim), (std::vector<uint8_t>{0xA1, 0xB7}));
}

TEST_F(WBFMOCDevice, WithoutTheProductIdentifierFlagTheCustomerCodeStandsIn)
{
    // Line 2 (version byte 0 = 1) with build 1: no flag; COS type 202 has no
    // customer code of its own.
    fpsim::ModuleConfig cfg = m_sim.config();
    // Version byte 0 = 1 with build 1, as the comment above describes.
    cfg.versionWord = {0x01, 0x00, 0x00, 0x01};
    m_sim.setConfig(cfg);
    ASSERT_EQ(init(), CosRet::OK);
    EXPECT_EQ(m_dev.feature()->m_productIdQuery, 0);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, COSAPI_DEVINFO_PRODUCTID, &info), CosRet::OK);
    // 0xFFFF is answered without an exchange.
    EXPECT_EQ(info.productId, 0xFFFFu);
    // exchanges() still counts the two initialisation commands that init() cleared from the
    // history.
    EXPECT_EQ(m_sim.exchanges(), 2u) << "only the initialisation's two commands";
}

// ---------------------------------------------------------------- channel

TEST_F(WBFMOCDevice, AChannelKeyEncryptsTheChannelCommandsAndRefusesPlainReplies)
{
    ASSERT_EQ(init(), CosRet::OK);
    // Sends 0xB5 in plain, then turns the transport's channel on.
    ASSERT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, kKey.data(), kKey.size()), CosRet::OK);
    EXPECT_TRUE(m_sim.channelKeyed());
    EXPECT_EQ(m_transport.m_curCryptParam, &m_transport.m_cryptParam);
    ASSERT_EQ(m_sim.history().size(), 1u);
    EXPECT_EQ(m_sim.history()[0].command, 0xB5);
    EXPECT_FALSE(m_sim.history()[0].encrypted);

    m_sim.clearHistory();
    _COSAPI_DevInfo info{};
    // Serial and module identifier: both commands go out encrypted.
    ASSERT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, 0x200008, &info), CosRet::OK);
    EXPECT_EQ(info.pbSerialNumber[0], 'F');
    EXPECT_EQ(info.moduleId[0], 0x5A);
    for (const auto &r : m_sim.history())
        EXPECT_TRUE(r.encrypted) << int(r.command);

    // A reply that comes back in plain on the keyed channel.
    m_sim.addFault(Fault::onCommand(0xA1, FaultKind::PlainReply));
    std::memset(&info, 0xEE, sizeof info);
    // A plain reply on the keyed channel is refused and the record keeps its background.
    EXPECT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, 0x8, &info), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(info.pbSerialNumber[0], 0xEE);

    // Plain commands stay plain on the channel.
    m_sim.clearHistory();
    // importCommCryptKey sends one command, in plain, on the keyed channel.
    EXPECT_EQ(m_dev.importCommCryptKey(m_handle, &m_context, kKey.data(), kKey.size()), CosRet::OK);
    ASSERT_EQ(m_sim.history().size(), 1u);
    EXPECT_FALSE(m_sim.history()[0].encrypted);

    // A second key replaces the first, with the same IV.
    const Bytes second(16, 0x42);
    // The new key replaces the stored one; the channel stays keyed.
    ASSERT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, second.data(), second.size()), CosRet::OK);
    EXPECT_EQ(Bytes(m_transport.m_cryptParam.m_key, m_transport.m_cryptParam.m_key + 16), second);
    EXPECT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, 0x8, &info), CosRet::OK);

    // An empty key turns the channel plain without a word to the module.
    m_sim.clearHistory();
    // A null key of length 0 turns the channel off on the host side only.
    EXPECT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, nullptr, 0), CosRet::OK);
    EXPECT_EQ(m_transport.m_curCryptParam, nullptr);
    EXPECT_TRUE(m_sim.history().empty());
    // The next command goes out in plain.
    EXPECT_EQ(m_dev.getDeviceInfo(m_handle, &m_context, 0x8, &info), CosRet::OK);
    ASSERT_EQ(m_sim.history().size(), 1u);
    EXPECT_FALSE(m_sim.history()[0].encrypted);
}

TEST_F(WBFMOCDevice, ChannelKeyIsIgnoredBeforeInitialisationOrWithoutTheFeature)
{
    // Before initialisation the call reports OK, sends nothing and leaves the channel plain.
    EXPECT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, kKey.data(), kKey.size()), CosRet::OK);
    EXPECT_EQ(m_sim.exchanges(), 0u);
    EXPECT_EQ(m_transport.m_curCryptParam, nullptr);

    // Line 0 (version byte 0 = 0x0F): no rules, no channel key.
    fpsim::ModuleConfig cfg = m_sim.config();
    // Version byte 0 = 0x0F, the line without a channel key.
    cfg.versionWord = {0x0F, 0x00, 0x00, 0x20};
    m_sim.setConfig(cfg);
    ASSERT_EQ(init(), CosRet::OK);
    // With the feature off the call again reports OK without an exchange.
    EXPECT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, kKey.data(), kKey.size()), CosRet::OK);
    EXPECT_TRUE(m_sim.history().empty());
    EXPECT_EQ(m_transport.m_curCryptParam, nullptr);
    EXPECT_FALSE(m_sim.channelKeyed());
}

// The key and the module's IV must both be 16 bytes before the module hears
// of a key; a refused key leaves the channel and the stored key as they were.
TEST_F(WBFMOCDevice, ChannelKeyRefusals)
{
    struct Case {
        const char *name;
        Bytes iv;  // the 0xB1 answer; empty: the simulator's own 16 bytes
        Bytes key;
        bool defaultPublicKey;
        CosRet expected;
        bool sent;
    };
    const Case cases[] = {
        {"key of 15 bytes", {}, Bytes(15, 1), false, CosRet::ARGUMENTBAD, false},
        {"key of 17 bytes", {}, Bytes(17, 1), false, CosRet::ARGUMENTBAD, false},
        {"IV of 8 bytes", Bytes(8, 7), kKey, false, CosRet::RECEIVE_DATA_INVALID, false},
        {"IV of 20 bytes", Bytes(20, 7), kKey, false, CosRet::RECEIVE_DATA_INVALID, false},
        {"IV of 200 bytes (not stored)", Bytes(200, 7), kKey, false, CosRet::RECEIVE_DATA_INVALID, false},
        {"module cannot unwrap: another public key", {}, kKey, true, CosRet::DEV_FP_COMMON_ERROR, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh transport and device per case, so no key or IV carries over.
        BaseAPIEx_WBFKey transport;
        DevAPI_WBFMOCFPModule dev(&transport, kCos);
        m_module.clear();
        // The scripted answer replaces the simulator's 0xB1 reply during initialisation.
        if (!c.iv.empty())
            m_module.answer(0xB1, 0x00, c.iv);
        // With the default public key in the setting, the module's test key no longer matches, so
        // it cannot unwrap the key it is sent.
        if (c.defaultPublicKey)
            COSKeySettings_Reset(COSKeyId::ModulePublicKey);
        // Initialisation succeeds whatever the IV length; the length is checked only when a key is
        // set.
        ASSERT_EQ(dev.initdevice(m_handle, &m_context, nullptr, 0), CosRet::OK);
        m_sim.clearHistory();
        EXPECT_EQ(dev.setCommCryptKey(m_handle, &m_context, c.key.data(), c.key.size()), c.expected);
        // Only the unwrap case reaches the module.
        EXPECT_EQ(m_sim.history().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(transport.m_curCryptParam, nullptr);
        // A refused key leaves the channel plain and stores no key.
        EXPECT_EQ(transport.m_cryptParam.m_keyLen, 0u);
        EXPECT_FALSE(m_sim.channelKeyed());
        // Restores the test public key for the next case.
        COSKeySettings_Set(COSKeyId::ModulePublicKey, fpsim::SimModule::testPublicKey().data(), 64);
    }
}

TEST_F(WBFMOCDevice, AFailedKeyExchangeLeavesAnOnChannelOn)
{
    ASSERT_EQ(init(), CosRet::OK);
    ASSERT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, kKey.data(), kKey.size()), CosRet::OK);
    m_sim.addFault(Fault::onCommand(0xB5, FaultKind::NoReply));
    const Bytes second(16, 0x42);
    // A timed-out key exchange keeps the channel on with the earlier key.
    EXPECT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, second.data(), second.size()), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(m_transport.m_curCryptParam, &m_transport.m_cryptParam);
    EXPECT_EQ(Bytes(m_transport.m_cryptParam.m_key, m_transport.m_cryptParam.m_key + 16), kKey);
}

// ---------------------------------------------------------------- commands

TEST_F(WBFMOCDevice, SignReturnsTheModulesSM2Signature)
{
    ASSERT_EQ(init(), CosRet::OK);
    // Digest bytes are i*7+1: 1, 8, 15 and so on.
    Bytes digest(32);
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto pub = fpsim::SimModule::testPublicKey();
    // The key set in the keyed pass stays on for the rest of the test.
    for (bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "on the channel" : "plain");
        if (keyed) {
            ASSERT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, kKey.data(), kKey.size()), CosRet::OK);
        }
        uint64_t length = 0;
        // A null buffer asks only for the length: 64 signature bytes.
        ASSERT_EQ(m_dev.signWithSM2(m_handle, &m_context, digest.data(), digest.size(), nullptr, &length), CosRet::OK);
        EXPECT_EQ(length, 64u);
        Bytes signature(length);
        // Too little room fails and leaves the length as given.
        uint64_t small = length - 1;
        EXPECT_EQ(m_dev.signWithSM2(m_handle, &m_context, digest.data(), digest.size(), signature.data(), &small),
                  CosRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(small, length - 1);
        // Ample room succeeds and sets the length to the 64 bytes written.
        uint64_t room = 100;
        ASSERT_EQ(m_dev.signWithSM2(m_handle, &m_context, digest.data(), digest.size(), signature.data(), &room),
                  CosRet::OK);
        EXPECT_EQ(room, 64u);
        // 0 means the signature verifies under the simulator's public key.
        EXPECT_EQ(CommUtil_sm2_verify_signature_core(pub.data(), pub.size(), digest.data(), digest.size(),
                                                     signature.data(), room),
                  0u);
        // A flipped digest bit fails verification; the keyed pass then signs the altered digest,
        // which verifies as its own.
        digest[0] ^= 1;
        EXPECT_NE(CommUtil_sm2_verify_signature_core(pub.data(), pub.size(), digest.data(), digest.size(),
                                                     signature.data(), room),
                  0u);
    }
}

TEST_F(WBFMOCDevice, DataAndLengthMismatchesAreRefusedBeforeSending)
{
    ASSERT_EQ(init(), CosRet::OK);
    const uint8_t byte = 1;
    uint64_t length = 0;
    // Data without length, length without data and a null output length are each refused before
    // sending.
    EXPECT_EQ(m_dev.signWithSM2(m_handle, &m_context, &byte, 0, nullptr, &length), CosRet::ARGUMENTBAD);
    EXPECT_EQ(m_dev.signWithSM2(m_handle, &m_context, nullptr, 4, nullptr, &length), CosRet::ARGUMENTBAD);
    EXPECT_EQ(m_dev.signWithSM2(m_handle, &m_context, &byte, 1, nullptr, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(m_dev.importCommCryptKey(m_handle, &m_context, &byte, 0), CosRet::ARGUMENTBAD);
    EXPECT_EQ(m_dev.importCommCryptKey(m_handle, &m_context, nullptr, 4), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(m_sim.history().empty());

    // NULL data with length 0: the command goes without data (the simulator
    // signs only digests, so it answers E2).
    EXPECT_EQ(m_dev.signWithSM2(m_handle, &m_context, nullptr, 0, nullptr, &length), CosRet::DEV_FP_COMMON_ERROR);
    // A null key of length 0 sends the command without data.
    EXPECT_EQ(m_dev.importCommCryptKey(m_handle, &m_context, nullptr, 0), CosRet::OK);
    // 0xB4 is the sign command and 0xB0 the import command, in the order called.
    EXPECT_EQ(commandsOf(m_sim), (std::vector<uint8_t>{0xB4, 0xB0}));
}

TEST_F(WBFMOCDevice, FormatAndClearGoOnTheChannelWithTheClearGuard)
{
    fpsim::ModuleConfig cfg = m_sim.config();
    // Gives the simulator the object's clear guard so it accepts the clear.
    std::array<uint8_t, 128> guard;
    std::memcpy(guard.data(), WBFModule_ClearGuard, guard.size());
    cfg.clearGuard = guard;
    m_sim.setConfig(cfg);
    ASSERT_EQ(init(), CosRet::OK);
    ASSERT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, kKey.data(), kKey.size()), CosRet::OK);
    m_sim.clearHistory();
    EXPECT_EQ(m_dev.formatDevice(m_handle, &m_context, 7, nullptr, 3), CosRet::OK);
    // A null context is refused at the public entry, without reaching the module.
    EXPECT_EQ(COSAPI_FPModule_ClearCOS(nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(m_dev.clearCOS(m_handle, &m_context), CosRet::OK);
    // Format as 0xB2 and clear as 0xFE, both encrypted on the keyed channel.
    ASSERT_EQ(commandsOf(m_sim), (std::vector<uint8_t>{0xB2, 0xFE}));
    EXPECT_TRUE(m_sim.history()[0].encrypted);
    EXPECT_TRUE(m_sim.history()[1].encrypted);

    // A module expecting another guard refuses.
    guard[127] ^= 1;
    // The simulator now expects a guard whose last byte differs from the object's.
    cfg.clearGuard = guard;
    m_sim.setConfig(cfg);
    EXPECT_EQ(m_dev.clearCOS(m_handle, &m_context), CosRet::DEV_FP_COMMON_ERROR);
}

TEST_F(WBFMOCDevice, ToLoaderCountsAModuleLeavingTheBusAsSuccess)
{
    fpsim::ModuleConfig cfg = m_sim.config();
    std::array<uint8_t, 4> guard;
    // Gives the simulator the object's to-loader guard.
    std::memcpy(guard.data(), WBFModule_ToLoaderGuard, 4);
    cfg.toLoaderGuard = guard;
    m_sim.setConfig(cfg);

    // The selector must be 1; nothing is sent otherwise.
    EXPECT_EQ(m_dev.toLoader(m_handle, &m_context, uint64_t{0}, uint64_t{0}, 0), CosRet::ARGUMENTBAD);
    // Nothing reached the module for selector 0.
    EXPECT_EQ(m_sim.exchanges(), 0u);

    // A module that stays and withholds its reply fails.
    m_sim.addFault(Fault::onCommand(0xFD, FaultKind::NoReply));
    // 0xFD runs but its reply is withheld, so the call times out.
    EXPECT_EQ(m_dev.toLoader(m_handle, &m_context, uint64_t{0}, uint64_t{0}, 1), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(m_sim.mode(), fpsim::Mode::Loader) << "the command ran; only its reply was lost";
    // The 0xFD command went out in plain, no key having been set.
    EXPECT_FALSE(m_sim.history().back().encrypted);
}

TEST_F(WBFMOCDevice, ToLoaderThroughTheInterfaceWhetherTheModuleAnswersOrVanishes)
{
    // Each pass connects through the public interface, not the fixture's handle.
    DeviceIo_DisConnect_Ex(m_handle, nullptr);
    m_handle = nullptr;
    for (bool vanishes : {false, true}) {
        SCOPED_TRACE(vanishes ? "vanishes" : "answers, then leaves");
        m_sim.replug();
        fpsim::ModuleConfig cfg = m_sim.config();
        // When vanishes is set, the module leaves without answering; ToLoader reports success
        // either way.
        cfg.toLoaderVanishes = vanishes;
        m_sim.setConfig(cfg);
        // Back in main mode through the loader's close (00 33).
        _COSAPI_ENUM_ELEMENT element{};
        element.cosType = kCos;
        std::strcpy(element.path, m_device.path().c_str());
        _COSAPIContext *context = nullptr;
        // After the first pass the module is still in loader mode; the close request returns it to
        // main so initialisation can run.
        if (m_sim.mode() == fpsim::Mode::Loader) {
            const Bytes close = fpsim::apduRequest(0x00, 0x33, 0x00, 0x00, 0);
            m_sim.handle(close);
        }
        ASSERT_EQ(m_sim.mode(), fpsim::Mode::Main);
        ASSERT_EQ(COSAPI_Connect(&element, nullptr, &context), 0u);
        EXPECT_EQ(COSAPI_FPModule_ToLoader(context, nullptr, 0, 0), 0u);
        EXPECT_EQ(m_sim.mode(), fpsim::Mode::Loader);
        COSAPI_DisConnect(context, nullptr);
    }
}

TEST_F(WBFMOCDevice, RawFramesAndStreamsTravelPlainAndComeBackWhole)
{
    ASSERT_EQ(init(), CosRet::OK);
    ASSERT_EQ(m_dev.setCommCryptKey(m_handle, &m_context, kKey.data(), kKey.size()), CosRet::OK);
    m_sim.clearHistory();
    // Module frame without its CRC: sync, 00, flag 00, LEN 00 01, command A1.
    const Bytes frame = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1};
    uint64_t length = 0;
    ASSERT_EQ(m_dev.sendCommand(m_handle, &m_context, frame.data(), uint64_t{frame.size()}, nullptr, &length),
              CosRet::OK);
    // 8 header bytes, 1 status byte and the 38 information bytes.
    EXPECT_EQ(length, 8u + 1 + 38) << "header, status and the information, without the CRC";
    Bytes reply(length);
    uint64_t small = length - 1;
    // Too little room fails and leaves the length as given.
    EXPECT_EQ(m_dev.sendCommand(m_handle, &m_context, frame.data(), uint64_t{frame.size()}, reply.data(), &small),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(small, length - 1);
    uint64_t room = reply.size();
    // A null context is refused at the public entry with no exchange.
    ASSERT_EQ(COSAPI_SendCommandEx(nullptr, nullptr, 1, frame.data(), frame.size(), reply.data(), &room),
              0x80000002u);
    // The module frame command set behaves like sendCommand.
    ASSERT_EQ(m_dev.sendCommandEx(m_handle, &m_context, COSAPI_CMDSET_MODULE_FRAME, frame.data(),
                                  uint64_t{frame.size()}, reply.data(), &room),
              CosRet::OK);
    EXPECT_EQ(room, length);
    // The status byte follows the 8-byte header.
    EXPECT_EQ(reply[8], 0x00);
    // Index 9+37 is the last of the 38 information bytes.
    EXPECT_EQ(reply[9 + 37], '1') << "the serial number's last byte";

    // A byte stream: the whole module frame with its CRC, as the module sees it.
    const Bytes request = fpsim::commandRequest(0xB7);
    // Drops the first seven bytes of the enveloped request, leaving the module frame with its CRC.
    const Bytes body(request.begin() + 7, request.end());
    room = 64;
    Bytes streamReply(room);
    ASSERT_EQ(m_dev.sendCommandEx(m_handle, &m_context, COSAPI_CMDSET_BYTE_STREAM, body.data(), uint64_t{body.size()},
                                  streamReply.data(), &room),
              CosRet::OK);
    streamReply.resize(room);
    // The stream reply is the whole frame including CRC, unlike the frame pass-through.
    const Bytes expectedFrame = fpsim::moduleFrame(0x00, {0x00, m_sim.config().presses});
    EXPECT_EQ(streamReply, expectedFrame);
    // Both pass-throughs went out in plain although the channel is keyed.
    for (const auto &r : m_sim.history())
        EXPECT_FALSE(r.encrypted);

    // The APDU command set is refused for this device.
    EXPECT_EQ(m_dev.sendCommandEx(m_handle, &m_context, COSAPI_CMDSET_APDU, body.data(), uint64_t{body.size()},
                                  streamReply.data(), &room),
              CosRet::NOT_SUPPORTED);
    // A null data pointer or a null output length gives BASEAPI_INVALID.
    EXPECT_EQ(m_dev.sendCommand(m_handle, &m_context, nullptr, uint64_t{1}, nullptr, &room), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(m_dev.sendCommandEx(m_handle, &m_context, COSAPI_CMDSET_BYTE_STREAM, body.data(), uint64_t{1},
                                  nullptr, static_cast<uint64_t *>(nullptr)),
              CosRet::BASEAPI_INVALID);
    // Two sendCommand calls, the too-small one included, plus the frame and the stream; the
    // refused calls sent nothing.
    EXPECT_EQ(m_sim.history().size(), 4u);
}

TEST_F(WBFMOCDevice, SelectiveSuspendReachesTheTransportButNotTheModule)
{
    // Succeeds with the context or with a null one, and no command reaches the module.
    EXPECT_EQ(m_dev.setUSBSelectiveSuspend(m_handle, &m_context, 800), CosRet::OK);
    EXPECT_EQ(m_dev.setUSBSelectiveSuspend(m_handle, nullptr, 800), CosRet::OK);
    EXPECT_EQ(m_sim.exchanges(), 0u);
}

// ---------------------------------------------------------------- object checks

TEST(WBFMOCDeviceObject, WithoutATransportEveryOperationSaysSo)
{
    DevAPI_WBFMOCFPModule dev(nullptr, kCos);
    const CosRet B = CosRet::BASEAPI_INVALID;
    _COSAPI_DevInfo info{};
    uint64_t length = 0;
    uint8_t byte = 0;
    EXPECT_EQ(dev.getDeviceInfo(nullptr, nullptr, 0x8, &info), B);
    EXPECT_EQ(dev.initdevice(nullptr, nullptr, nullptr, 0), B);
    EXPECT_EQ(dev.formatDevice(nullptr, nullptr, 0, nullptr, 0), B);
    EXPECT_EQ(dev.signWithSM2(nullptr, nullptr, &byte, 1, nullptr, &length), B);
    EXPECT_EQ(dev.setCommCryptKey(nullptr, nullptr, &byte, 1), B);
    EXPECT_EQ(dev.importCommCryptKey(nullptr, nullptr, &byte, 1), B);
    EXPECT_EQ(dev.clearCOS(nullptr, nullptr), B);
    EXPECT_EQ(dev.toLoader(nullptr, nullptr, uint64_t{0}, uint64_t{0}, 1), B);
    // The selector is checked before the transport.
    EXPECT_EQ(dev.toLoader(nullptr, nullptr, uint64_t{0}, uint64_t{0}, 2), CosRet::ARGUMENTBAD) << "selector first";
    EXPECT_EQ(dev.sendCommand(nullptr, nullptr, &byte, uint64_t{1}, nullptr, &length), B);
    EXPECT_EQ(dev.sendCommandEx(nullptr, nullptr, COSAPI_CMDSET_MODULE_FRAME, &byte, uint64_t{1}, nullptr, &length), B);
    EXPECT_EQ(dev.setUSBSelectiveSuspend(nullptr, nullptr, 800), B);
    uint32_t mask = 0;
    // The supported mask needs no transport.
    EXPECT_EQ(dev.getSupportedDevInfo(&mask), CosRet::OK);
}

TEST(WBFMOCDeviceObject, ThePureFormLacksTheInitialisationAndChannelCommands)
{
    BaseAPIEx_WBFKey transport;
    DevAPI_WBFMOCFPModulePure dev(&transport);
    const CosRet NS = CosRet::NOT_SUPPORTED;
    uint64_t length = 0;
    uint8_t byte = 0;
    // initdevice succeeds without an exchange and publishes no feature set.
    EXPECT_EQ(dev.initdevice(nullptr, nullptr, nullptr, 0), CosRet::OK);
    EXPECT_EQ(dev.formatDevice(nullptr, nullptr, 0, nullptr, 0), NS);
    EXPECT_EQ(dev.signWithSM2(nullptr, nullptr, &byte, 1, nullptr, &length), NS);
    EXPECT_EQ(dev.setCommCryptKey(nullptr, nullptr, &byte, 1), NS);
    EXPECT_EQ(dev.importCommCryptKey(nullptr, nullptr, &byte, 1), NS);
    EXPECT_EQ(transport.m_feature, nullptr);
    // Its feature set keeps the defaults: the customer code answers for the
    // product identifier.
    _COSAPI_DevInfo info{};
    // Without a handle the product identifier still comes back as the customer code 0xFFFF.
    EXPECT_EQ(dev.getDeviceInfo(nullptr, nullptr, COSAPI_DEVINFO_PRODUCTID, &info), CosRet::OK);
    EXPECT_EQ(info.productId, 0xFFFFu);
}

TEST(WBFMOCDeviceObject, TheModulePublicKeyIsASettingWithItsDefault)
{
    EXPECT_STREQ(COSKeySettings_Name(COSKeyId::ModulePublicKey), "module_public_key");
    EXPECT_EQ(COSKeySettings_Length(COSKeyId::ModulePublicKey), 64u);
    uint8_t value[64];
    uint64_t length = sizeof value;
    ASSERT_EQ(COSKeySettings_Get(COSKeyId::ModulePublicKey, value, &length), CosRet::OK);
    // The default is a point of the SM2 curve: a key can be wrapped to it.
    const uint8_t key[16] = {1};
    uint64_t wrapped = 0;
    // Wrapping 16 bytes asks for 16 + 96 bytes of output.
    EXPECT_EQ(CommUtil_sm2_encrypt(value, length, key, sizeof key, nullptr, &wrapped), 0u);
    EXPECT_EQ(wrapped, 16u + 96);
    std::vector<uint8_t> out(wrapped);
    EXPECT_EQ(CommUtil_sm2_encrypt(value, length, key, sizeof key, out.data(), &wrapped), 0u);
    // The setting takes exactly 64 bytes; 32 is refused.
    EXPECT_EQ(COSKeySettings_Set(COSKeyId::ModulePublicKey, value, 32), CosRet::DATA_LEN_ERROR);
}

} // namespace
