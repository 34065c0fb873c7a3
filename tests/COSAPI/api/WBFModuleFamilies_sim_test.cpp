// The vendor-class USB module families that match on the host (MOH160,
// MOH96, MOH, G3) and the MOS family, connected through COSAPI_Connect with
// the module simulator registered for the COS type's device type: the device
// objects, the vendor-class transport, the envelope protocol and the registry
// row all run; only the module is simulated.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSInstance.h"
#include "COSKeySettings.h"
#include "CommUtil_Log.h"
#include "CommUtil_PubKey.h"
#include "DevAPI_ModuleFamilies.h"
#include "ScriptedModule.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"

namespace
{

using fpsim::Bytes;
using fpsim::Fault;
using fpsim::FaultKind;

// Field-selection bits for getDeviceInfo as these tests use them: kCapacity and kFirstIndex share
// one 0xA1 exchange, kPresses and kPresses2 each write both press counts without a command,
// kProductId may send 0xA7 and kModuleId sends 0xFC on G3 only.
constexpr uint32_t kCapacity = 0x800, kFirstIndex = 0x1000, kPresses = 0x20000, kPresses2 = 0x100000,
                   kProductId = 0x40000, kModuleId = 0x200000;

// A module of the given COS type on the simulated bus, reached through the
// library's function interface.
class Rig
{
public:
    // Registers the in-process device under the device type cosType maps to and records its path
    // and COS type in the element connect passes to COSAPI_Connect; strncpy copies at most one
    // byte less than the field, whose last byte stays zero from m_element's value-initialisation.
    explicit Rig(uint32_t cosType, const fpsim::ModuleConfig &config = {}) : m_sim(config)
    {
        _DEV_DEVTYPE type = 0;
        EXPECT_EQ(COSAPI_DevTypeFromCOSType(cosType, &type), 0u);
        EXPECT_EQ(m_device.registerAs(type), 0u);
        m_element.cosType = cosType;
        std::strncpy(m_element.path, m_device.path().c_str(), sizeof m_element.path - 1);
    }
    ~Rig() { disconnect(); }

    uint32_t connect()
    {
        // Drops any earlier context first so a second connect on the same rig does not leave a
        // connection open; returns the library status, 0 on success.
        disconnect();
        return COSAPI_Connect(&m_element, nullptr, &m_context);
    }
    void disconnect()
    {
        // Can be called repeatedly: the context is cleared after the disconnect, and the
        // destructor calls this too.
        if (m_context != nullptr) {
            EXPECT_EQ(COSAPI_DisConnect(m_context, nullptr), 0u);
        }
        m_context = nullptr;
    }

    _COSAPIContext *context() const { return m_context; }
    // Valid only after a successful connect, since it dereferences the context.
    DevAPI &dev() const { return *m_context->instance->m_devAPI; }
    fpsim::SimModule &sim() { return m_sim; }
    simtest::ScriptedModule &module() { return m_module; }
    std::vector<fpsim::SimModule::ExchangeRecord> history() const { return m_sim.history(); }
    std::vector<uint8_t> commands() const
    {
        // The command byte of every exchange the simulator recorded since its last clearHistory,
        // in order; tests clear the history after connect so only the call under test counts.
        std::vector<uint8_t> out;
        for (const auto &r : m_sim.history())
            out.push_back(r.command);
        return out;
    }

private:
    // Declaration order sets construction order: the scripted module wraps m_sim and the device
    // wraps the scripted module, so each is built after what it refers to.
    fpsim::SimModule m_sim;
    simtest::ScriptedModule m_module{m_sim};
    fpsim::deviceio::InProcessDevice m_device{m_module};
    _COSAPI_ENUM_ELEMENT m_element{};
    _COSAPIContext *m_context = nullptr;
};

// A module whose version word puts it in no product line: the feature set
// offers neither the channel key nor the product-identifier query.
fpsim::ModuleConfig plainLineModule()
{
    fpsim::ModuleConfig c;
    c.versionWord = {0x00, 0x00, 0x00, 0x01};
    return c;
}

class WBFModuleFamilies : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both keys are the simulator's 64-byte test public key, so a MOS module's signature
        // verifies; TearDown resets them, which also undoes a test's own changes to the check key.
        ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModuleCheckKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
        ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModulePublicKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
    }
    void TearDown() override
    {
        COSKeySettings_Reset(COSKeyId::ModuleCheckKey);
        COSKeySettings_Reset(COSKeyId::ModulePublicKey);
    }
};

// ---------------------------------------------------------------- device information

struct Family {
    const char *name;
    uint32_t cosType;    // a full class of the family
    uint32_t presses;    // bytes 76..79 (0: the G3 object's own counts)
    uint32_t firstPhase; // bytes 80..83
    bool moduleId;       // reads 0xFC
};

// One COS type per family with the press counts expected of it; G3 carries zeros because the test
// reads its counts from the device object.
const Family kFamilies[] = {
    {"moh160", 201, 10, 8, false}, {"moh96", 106, 12, 12, false}, {"moh", 166, 16, 15, false},
    {"g3", 146, 0, 0, true},       {"mos", 63, 6, 6, false},
};

// Each flag alone, then all but the module id and all of them; the last set checks that a
// module-id refusal sends nothing even when other fields are asked for.
const uint32_t kFlagSets[] = {
    kCapacity,
    kFirstIndex,
    kPresses,
    kPresses2,
    kProductId,
    kModuleId,
    kCapacity | kFirstIndex | kPresses | kPresses2 | kProductId,
    kCapacity | kFirstIndex | kPresses | kPresses2 | kProductId | kModuleId,
};

struct InfoCase {
    Family family;
    uint32_t flags;
};

std::vector<InfoCase> infoCases()
{
    // Every family with every flag set: 5 × 8 = 40 cases.
    std::vector<InfoCase> out;
    for (const Family &f : kFamilies)
        for (uint32_t flags : kFlagSets)
            out.push_back({f, flags});
    return out;
}

class FamilyInfo : public WBFModuleFamilies, public ::testing::WithParamInterface<InfoCase>
{
};

// Which fields a flag set writes and which commands it sends, family by
// family: fixed capacity and index after a good 0xA1, fixed presses with no
// command, 0xA7 for the product identifier, 0xFC only on G3.
TEST_P(FamilyInfo, FlagSetWritesItsFieldsAndSendsItsCommands)
{
    const InfoCase &c = GetParam();
    Rig rig(c.family.cosType);
    ASSERT_EQ(rig.connect(), 0u);
    rig.sim().clearHistory();

    uint32_t presses = c.family.presses;
    uint32_t firstPhase = c.family.firstPhase;
    if (auto *g3 = dynamic_cast<DevAPI_WBFMOHG3FPModulePure *>(&rig.dev())) {
        presses = static_cast<uint32_t>(g3->pressesPerEnrol());
        firstPhase = static_cast<uint32_t>(g3->firstPhasePresses());
        ASSERT_NE(presses, 0u);
    }

    _COSAPI_DevInfo info;
    // Filling both structures with 0xEE makes any field written without its flag fail the
    // byte-for-byte comparison below.
    std::memset(&info, 0xEE, sizeof info);
    _COSAPI_DevInfo expected = info;
    const CosRet rc = rig.dev().getDeviceInfo(rig.context()->handle, nullptr, c.flags, &info);

    std::vector<uint8_t> commands;
    // Asking for the module id off G3 fails the whole call before any command, so commands stays
    // empty and expected keeps every 0xEE byte; moh160 with all six flags, for example, expects
    // NOT_SUPPORTED and nothing sent.
    if ((c.flags & kModuleId) != 0 && !c.family.moduleId) {
        EXPECT_EQ(rc, CosRet::NOT_SUPPORTED);
    } else {
        EXPECT_EQ(rc, CosRet::OK);
        // One 0xA1 serves both fields, so it is expected once even when both flags are set.
        if (c.flags & (kCapacity | kFirstIndex))
            commands.push_back(0xA1);
        if (c.flags & kCapacity)
            expected.capacity = 1000;
        if (c.flags & kFirstIndex)
            expected.firstEnrollIndex = 0;
        // Either presses flag writes both counts.
        if (c.flags & (kPresses | kPresses2)) {
            expected.enrollPresses = presses;
            expected.firstPhasePresses = firstPhase;
        }
        if (c.flags & kProductId) {
            commands.push_back(0xA7);
            expected.productId = 0x7410;
        }
        if (c.flags & kModuleId) {
            commands.push_back(0xFC);
            std::memset(expected.moduleId, 0x5A, sizeof expected.moduleId);
        }
    }
    EXPECT_EQ(rig.commands(), commands);
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0)
        << "capacity " << info.capacity << " index " << info.firstEnrollIndex << " presses "
        << info.enrollPresses << "/" << info.firstPhasePresses << " product " << info.productId;
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyInfo, ::testing::ValuesIn(infoCases()),
                         [](const ::testing::TestParamInfo<InfoCase> &p) {
                             char name[64];
                             std::snprintf(name, sizeof name, "%s_%06x", p.param.family.name, p.param.flags);
                             return std::string(name);
                         });

TEST_F(WBFModuleFamilies, FixedCapacityNeedsAWholeInformationRecord)
{
    Rig rig(201);
    ASSERT_EQ(rig.connect(), 0u);
    fpsim::ModuleConfig cfg = rig.sim().config();
    // A 37-byte information reply is too short for the fixed capacity: the call still sends 0xA1
    // but fails and writes nothing into info.
    cfg.infoReplyLength = 37;
    rig.sim().setConfig(cfg);
    rig.sim().clearHistory();
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    const _COSAPI_DevInfo untouched = info;
    EXPECT_EQ(rig.dev().getDeviceInfo(rig.context()->handle, nullptr, kCapacity, &info),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA1}));
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
}

// MOH96 asks the module for its product identifier whatever the feature set
// says; the others take the customer code when the module cannot be asked.
TEST_F(WBFModuleFamilies, Moh96AsksForTheProductIdentifierAlways)
{
    {
        // A MOH96 module of no product line is still asked with 0xA7 and reports 0x7410.
        Rig rig(106, plainLineModule());
        ASSERT_EQ(rig.connect(), 0u);
        rig.sim().clearHistory();
        _COSAPI_DevInfo info{};
        ASSERT_EQ(rig.dev().getDeviceInfo(rig.context()->handle, nullptr, kProductId, &info), CosRet::OK);
        EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA7}));
        EXPECT_EQ(info.productId, 0x7410u);

        // A 63-byte answer to 0xA7, served by the script, is refused with RECEIVE_DATA_INVALID and
        // productId keeps its 0xEEEEEEEE.
        rig.module().answer(0xA7, 0x00, Bytes(63, 0x12));
        info.productId = 0xEEEEEEEE;
        EXPECT_EQ(rig.dev().getDeviceInfo(rig.context()->handle, nullptr, kProductId, &info),
                  CosRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(rig.module().scripted(), (std::vector<uint8_t>{0xA7}));
        EXPECT_EQ(info.productId, 0xEEEEEEEEu);
    }
    // MOH160 with the same module sends nothing and reports 0.
    Rig rig(201, plainLineModule());
    ASSERT_EQ(rig.connect(), 0u);
    rig.sim().clearHistory();
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(rig.dev().getDeviceInfo(rig.context()->handle, nullptr, kProductId, &info), CosRet::OK);
    EXPECT_TRUE(rig.commands().empty());
    EXPECT_EQ(info.productId, 0u) << "the customer code of a module of no product line";
}

TEST_F(WBFModuleFamilies, G3ReportsItsConstructorsCountsWithoutACommand)
{
    BaseAPIEx_WBFKey transport;
    // Built directly on an unconnected transport with no handle: the 7 and 9 given to the
    // constructor come back as the first-phase and per-enrolment press counts.
    DevAPI_WBFMOHG3FPModule dev(&transport, 146, 7, 9);
    _COSAPI_DevInfo info{};
    ASSERT_EQ(dev.getDeviceInfo(nullptr, nullptr, kPresses, &info), CosRet::OK);
    EXPECT_EQ(info.enrollPresses, 9u);
    EXPECT_EQ(info.firstPhasePresses, 7u);
    uint32_t mask = 0;
    ASSERT_EQ(dev.getSupportedDevInfo(&mask), CosRet::OK);
    // The G3 mask differs from MOH160's by 0x369818 − 0x169818 = 0x200000, the kModuleId bit.
    EXPECT_EQ(mask, 0x369818u);
    DevAPI_WBFMOH160FPModule moh(&transport, 201);
    ASSERT_EQ(moh.getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0x169818u);
}

// ---------------------------------------------------------------- connection

TEST_F(WBFModuleFamilies, MatchOnHostFamiliesConnectWithoutDrainOrCheck)
{
    // Each match-on-host family exchanges only 0xA1 and 0xB1 while connecting and leaves no
    // current encryption parameters, with a 16-byte IV length in the stored ones.
    for (uint32_t cos : {201u, 106u, 166u, 146u}) {
        Rig rig(cos);
        ASSERT_EQ(rig.connect(), 0u) << cos;
        EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA1, 0xB1})) << cos;
        auto &transport = dynamic_cast<BaseAPIEx_WBFKey &>(*rig.context()->instance->m_baseAPI);
        EXPECT_EQ(transport.m_curCryptParam, nullptr) << cos;
        EXPECT_EQ(transport.m_cryptParam.m_ivLen, 16u) << cos;
    }
    // The Pure classes connect without a word to the module.
    for (uint32_t cos : {203u, 110u, 147u, 62u}) {
        Rig rig(cos);
        ASSERT_EQ(rig.connect(), 0u) << cos;
        EXPECT_TRUE(rig.commands().empty()) << cos;
    }
}

TEST_F(WBFModuleFamilies, MosConnectsWhenTheSignatureVerifies)
{
    Rig rig(63);
    ASSERT_EQ(rig.connect(), 0u);
    const auto history = rig.history();
    // 0xB5 comes before 0xB4, and 0xB4 is the first exchange the simulator records as encrypted.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA1, 0xB1, 0xB5, 0xB4}));
    EXPECT_FALSE(history[2].encrypted) << "the session key goes plain, wrapped";
    EXPECT_TRUE(history[3].encrypted) << "the challenge goes on the new channel";
    EXPECT_EQ(history[3].data.size(), 32u);
    EXPECT_TRUE(rig.sim().channelKeyed());
    // The channel stays on for the connection.
    rig.sim().clearHistory();
    _COSAPI_DevInfo info{};
    ASSERT_EQ(COSAPI_GetDeviceInfo(rig.context(), nullptr, 0x18, &info), 0u);
    ASSERT_EQ(rig.history().size(), 1u);
    EXPECT_TRUE(rig.history()[0].encrypted);
}

TEST_F(WBFModuleFamilies, MosWithoutTheChannelKeyAsksForTheSignatureInTheClear)
{
    Rig rig(63, plainLineModule());
    ASSERT_EQ(rig.connect(), 0u);
    // Without a channel key in the feature set, 0xB5 is skipped and the challenge goes out in the
    // clear as the third exchange.
    EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA1, 0xB1, 0xB4}));
    EXPECT_FALSE(rig.history()[2].encrypted);
    EXPECT_FALSE(rig.sim().channelKeyed());
}

TEST_F(WBFModuleFamilies, MosRefusesASignatureThatDoesNotVerify)
{
    // Under another key: the module's genuine signature does not verify.
    uint8_t pub[64], priv[32];
    uint64_t pubLen = sizeof pub, privLen = sizeof priv;
    // A fresh SM2 key pair installed as the check key makes the module's signature, which verifies
    // under the test key, fail; connect returns 0x80000019 after all four exchanges and leaves no
    // context.
    ASSERT_EQ(CommUtil_sm2_genkey(pub, &pubLen, priv, &privLen), 0u);
    ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModuleCheckKey, pub, 64), CosRet::OK);
    {
        Rig rig(63);
        EXPECT_EQ(rig.connect(), 0x80000019u);
        EXPECT_EQ(rig.context(), nullptr);
        EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA1, 0xB1, 0xB5, 0xB4}));
    }
    // The test key is restored so the later cases fail only through the scripted answers.
    ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModuleCheckKey, fpsim::SimModule::testPublicKey().data(), 64),
              CosRet::OK);
    // A forged or oversized answer to the challenge (on a plain channel, so
    // the script can answer it).
    struct Case {
        Bytes signature;
        uint32_t rc;
    };
    // The answer's length picks the status: a 64-byte forgery fails verification like the wrong
    // key, 63 bytes and an empty answer give 0x8000000F, and 65 bytes give 0x80000008.
    const Case cases[] = {{Bytes(64, 0x01), 0x80000019},
                          {Bytes(63, 0x01), 0x8000000F},
                          {Bytes(65, 0x01), 0x80000008},
                          {Bytes{}, 0x8000000F}};
    for (const Case &c : cases) {
        Rig rig(63, plainLineModule());
        rig.module().answer(0xB4, 0x00, c.signature);
        EXPECT_EQ(rig.connect(), c.rc) << c.signature.size();
        EXPECT_EQ(rig.context(), nullptr);
        EXPECT_EQ(rig.module().scripted(), (std::vector<uint8_t>{0xB4}));
    }
    // A module that refuses to sign.
    Rig rig(63);
    // The 0xE2 busy status on 0xB4 becomes 0x8000001E, the same mapping the to-loader test
    // expects.
    rig.sim().addFault(Fault::onCommand(0xB4, FaultKind::Busy, 0xE2));
    EXPECT_EQ(rig.connect(), 0x8000001Eu);
    EXPECT_EQ(rig.context(), nullptr);
}

TEST_F(WBFModuleFamilies, TwoMosConnectionsDrawDifferentKeysAndChallenges)
{
    Rig rig(63);
    ASSERT_EQ(rig.connect(), 0u);
    const Bytes first = rig.history()[3].data;
    const auto firstKey = rig.sim().channelKey();
    rig.disconnect();
    // Between the two connections the module is replugged; each connect draws its own channel key
    // and 32-byte challenge, so both differ across the two.
    rig.sim().replug();
    rig.sim().clearHistory();
    ASSERT_EQ(rig.connect(), 0u);
    const Bytes second = rig.history()[3].data;
    ASSERT_EQ(first.size(), 32u);
    ASSERT_EQ(second.size(), 32u);
    EXPECT_NE(first, second);
    ASSERT_TRUE(firstKey.has_value());
    ASSERT_TRUE(rig.sim().channelKey().has_value());
    EXPECT_NE(*firstKey, *rig.sim().channelKey());
}

// Lines the captured log sink received; captureLog ignores its first two arguments and keeps the
// text.
std::vector<std::string> g_logLines;
void captureLog(const char *, int, const char *line)
{
    g_logLines.emplace_back(line);
}

TEST_F(WBFModuleFamilies, MosRefusesToConnectWithoutAConfiguredCheckKey)
{
    // With the check key reset, Get reports KEY_NOT_FOUND, and the setting's name is the one the
    // log message below must contain.
    ASSERT_EQ(COSKeySettings_Reset(COSKeyId::ModuleCheckKey), CosRet::OK);
    uint8_t key[64];
    uint64_t length = sizeof key;
    EXPECT_EQ(COSKeySettings_Get(COSKeyId::ModuleCheckKey, key, &length), CosRet::KEY_NOT_FOUND);
    EXPECT_STREQ(COSKeySettings_Name(COSKeyId::ModuleCheckKey), "module_check_key");

    g_logLines.clear();
    // Two refused connects produce at most one log line, so the message is not repeated per
    // connection; zero lines also pass.
    const CommUtilLogSink previous = CommUtil_SetLogSink(captureLog);
    for (int i = 0; i < 2; ++i) {
        Rig rig(63);
        EXPECT_EQ(rig.connect(), 0x80000019u);
        EXPECT_EQ(rig.context(), nullptr);
        // No key drawn, nothing signed.
        EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA1, 0xB1}));
        EXPECT_FALSE(rig.sim().channelKeyed());
    }
    // The previous sink is restored before the assertions on the captured lines.
    CommUtil_SetLogSink(previous);
    EXPECT_LE(g_logLines.size(), 1u) << "said once";
    for (const std::string &line : g_logLines)
        EXPECT_NE(line.find("module_check_key is not configured"), std::string::npos) << line;
    // The Pure class does not check the module.
    Rig pure(62);
    EXPECT_EQ(pure.connect(), 0u);
}

// ---------------------------------------------------------------- device control

TEST_F(WBFModuleFamilies, FormatOnlyOnTheMosClasses)
{
    // Formatting on the match-on-host classes and on the Pure class 203 is refused with 0x8000000C
    // before any command.
    for (uint32_t cos : {201u, 106u, 166u, 146u, 203u}) {
        Rig rig(cos);
        ASSERT_EQ(rig.connect(), 0u) << cos;
        rig.sim().clearHistory();
        EXPECT_EQ(COSAPI_FormatDevice(rig.context(), nullptr, 0, nullptr, 0), 0x8000000Cu) << cos;
        EXPECT_TRUE(rig.commands().empty()) << cos;
    }
    for (uint32_t cos : {63u, 62u}) {
        Rig rig(cos);
        ASSERT_EQ(rig.connect(), 0u) << cos;
        rig.sim().clearHistory();
        // Both MOS classes, Pure 62 included, format with a single 0xB2.
        EXPECT_EQ(COSAPI_FormatDevice(rig.context(), nullptr, 0, nullptr, 0), 0u) << cos;
        EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xB2})) << cos;
    }
}

// The to-loader command of these families returns every transport failure
// (a module gone from the bus included) and maps the module's status.
TEST_F(WBFModuleFamilies, ToLoaderReturnsTheTransportFailureAndTheMappedStatus)
{
    // Each class, Pure ones included, goes through three rigs: a module that vanishes on 0xFD
    // gives 0x80000003 with 0xFD as the last command, a busy 0xE2 status gives 0x8000001E, and a
    // normal module gives 0.
    for (uint32_t cos : {201u, 106u, 166u, 146u, 63u, 203u, 62u}) {
        {
            fpsim::ModuleConfig cfg;
            cfg.toLoaderVanishes = true;
            Rig rig(cos, cfg);
            ASSERT_EQ(rig.connect(), 0u) << cos;
            EXPECT_EQ(COSAPI_FPModule_ToLoader(rig.context(), nullptr, 0, 0), 0x80000003u) << cos;
            EXPECT_EQ(rig.commands().back(), 0xFD) << cos;
        }
        {
            Rig rig(cos);
            ASSERT_EQ(rig.connect(), 0u) << cos;
            rig.sim().addFault(Fault::onCommand(0xFD, FaultKind::Busy, 0xE2));
            EXPECT_EQ(COSAPI_FPModule_ToLoader(rig.context(), nullptr, 0, 0), 0x8000001Eu) << cos;
        }
        Rig rig(cos);
        ASSERT_EQ(rig.connect(), 0u) << cos;
        EXPECT_EQ(COSAPI_FPModule_ToLoader(rig.context(), nullptr, 0, 0), 0u) << cos;
    }
}

TEST_F(WBFModuleFamilies, RawFramesSuspendAndTheKeyedOperationsByClass)
{
    const uint8_t frame[] = {0xEF, 0x01};
    uint64_t length = 16;
    uint8_t reply[16];
    for (uint32_t cos : {201u, 106u, 166u, 146u, 63u, 203u, 62u}) {
        Rig rig(cos);
        ASSERT_EQ(rig.connect(), 0u) << cos;
        rig.sim().clearHistory();
        // MOS names a missing frame or length an argument fault.
        const uint32_t missing = (cos == 63 || cos == 62) ? 0x80000002u : 0x80000036u;
        // A null frame or a null length gives the same status within a class, while SendCommandEx
        // with a null frame gives 0x80000036 on each of these classes.
        EXPECT_EQ(COSAPI_SendCommand(rig.context(), nullptr, nullptr, 2, reply, &length), missing) << cos;
        EXPECT_EQ(COSAPI_SendCommand(rig.context(), nullptr, frame, 2, reply, nullptr), missing) << cos;
        EXPECT_EQ(COSAPI_SendCommandEx(rig.context(), nullptr, 1, nullptr, 2, reply, &length), 0x80000036u)
            << cos;
        // Selective suspend is refused on each class in the loop, and none of these calls reaches
        // the module.
        EXPECT_EQ(COSAPI_SetUSBSelectiveSuspend(rig.context(), nullptr, 800), 0x8000000Cu) << cos;
        EXPECT_TRUE(rig.commands().empty()) << cos;
    }
    // Signing and the channel key: the full classes and both MOS classes.
    const uint8_t digest[32] = {1, 2, 3};
    for (uint32_t cos : {201u, 146u, 63u, 62u}) {
        Rig rig(cos);
        ASSERT_EQ(rig.connect(), 0u) << cos;
        uint8_t signature[64];
        uint64_t signatureLength = sizeof signature;
        // The 64-byte signature must verify under the simulator's test public key with the same
        // 32-byte digest.
        EXPECT_EQ(COSAPI_SignWithSM2(rig.context(), nullptr, digest, 32, signature, &signatureLength), 0u)
            << cos;
        EXPECT_EQ(signatureLength, 64u) << cos;
        EXPECT_EQ(CommUtil_sm2_verify_signature_core(fpsim::SimModule::testPublicKey().data(), 64, digest, 32,
                                                     signature, signatureLength),
                  0u)
            << cos;
    }
    // The Pure classes 203, 110 and 147 refuse signing and the channel key with 0x8000000C without
    // sending a command.
    for (uint32_t cos : {203u, 110u, 147u}) {
        Rig rig(cos);
        ASSERT_EQ(rig.connect(), 0u) << cos;
        uint8_t signature[64];
        uint64_t signatureLength = sizeof signature;
        EXPECT_EQ(COSAPI_SignWithSM2(rig.context(), nullptr, digest, 32, signature, &signatureLength),
                  0x8000000Cu);
        const uint8_t key[16] = {};
        EXPECT_EQ(COSAPI_SetCommCryptKey(rig.context(), nullptr, key, 16), 0x8000000Cu) << cos;
        EXPECT_TRUE(rig.commands().empty()) << cos;
    }
}

} // namespace
