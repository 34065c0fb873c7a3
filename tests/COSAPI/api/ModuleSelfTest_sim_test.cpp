// The fingerprint modules' self-test objects and the partner extension, built
// by the factory's cores over the module simulator: the HID, mass-storage and
// serial modules behind their framings on a registry row
// (fpsim::modfam::ModuleFamilySim), the USB vendor-class modules on the
// simulated bus (fpsim::deviceio::InProcessDevice, type 117).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "COSFactory.h"
#include "COSFeature.h"
#include "COSInstance.h"
#include "DeviceIo.h"
#include "HSWQAPI_Modules.h"
#include "TestAPI_Modules.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/deviceio/InProcessDevice.h"
#include "fpsim/modfam/ModuleFamilySim.h"

namespace
{

using fpsim::deviceio::DeviceRow;
using fpsim::deviceio::RowCall;
using fpsim::modfam::ModuleFamilySim;
using fpsim::modfam::ModuleLink;
using Bytes = std::vector<uint8_t>;

constexpr CosRet OK = CosRet::OK;
// Device type under which the family-link rows register; the USB connections register their bus as
// 117 instead.
constexpr uint32_t kFreeType = 113;

// One connection of a COS type, over a family link or the USB bus. What the
// module received is read back as (command, data) pairs.
class Connection
{
public:
    // Hid, MassStorage and Serial go through a ModuleFamilySim framing on a DeviceRow; Usb goes
    // through an InProcessDevice on the simulated bus.
    enum class Link { Hid, MassStorage, Serial, Usb };

    // Builds the transport for the link, registers it, connects through DeviceIo_Connect_Ex, then
    // asks the factory for a COS instance of cosType on the handle that connect produced. Checks
    // use EXPECT, so a failing step is recorded and construction still goes on.
    Connection(Link link, uint32_t cosType) : m_link(link)
    {
        if (link == Link::Usb) {
            m_bus = std::make_unique<fpsim::deviceio::InProcessDevice>(m_module);
            EXPECT_EQ(m_bus->registerAs(117), 0u);
            _deviceEnumElement e{};
            e.type = 117;
            // The copy stops one byte short of the field, so the zeroed element keeps the path
            // terminated even if it is cut.
            std::strncpy(e.path, m_bus->path().c_str(), sizeof e.path - 1);
            EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_handle), 0u);
        } else {
            const ModuleLink l = link == Link::Hid           ? ModuleLink::Hid
                                 : link == Link::MassStorage ? ModuleLink::MassStorage
                                                             : ModuleLink::Serial;
            m_sim = std::make_unique<ModuleFamilySim>(m_module, l);
            m_row = std::make_unique<DeviceRow>(*m_sim, fpsim::deviceio::DeviceRowOptions{"sim-selftest"});
            EXPECT_EQ(m_row->registerAs(kFreeType), 0u);
            const _deviceEnumElement e = m_row->element();
            EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_handle), 0u);
        }
        EXPECT_EQ(COSFactory::getCOSInstance(m_handle, cosType, &m_instance), OK);
    }
    // Releases the COS instance before disconnecting its handle. The transports are unique_ptr
    // members, so they are destroyed after this body runs, once the device is already
    // disconnected.
    ~Connection()
    {
        COSFactory::releaseCOSInstance(m_instance);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(m_handle, nullptr), 0u);
    }
    void *handle() const { return m_handle; }
    TestAPI &test() const { return *m_instance->m_testAPI; }
    HSWQAPI &hswq() const { return *m_instance->m_hswqAPI; }
    fpsim::SimModule &module() { return m_module; }
    ModuleFamilySim *sim() { return m_sim.get(); }
    DeviceRow *row() { return m_row.get(); }
    Link link() const { return m_link; }

    // Command bytes the module received since the last clear.
    Bytes commands()
    {
        // Family links keep their own record of command bytes. On USB the list is rebuilt from the
        // module history, one byte per recorded request.
        if (m_sim)
            return m_sim->commands();
        Bytes out;
        for (const auto &r : m_module.history())
            out.push_back(r.command);
        return out;
    }
    // Empties every record that commands() and row()->exchanges() read, so later checks see only
    // traffic that comes after the call. USB has only the module history to clear.
    void clear()
    {
        if (m_sim)
            m_sim->clearSeen();
        if (m_row)
            m_row->clearCalls();
        m_module.clearHistory();
    }
    // The feature set a device object publishes at initdevice, with the
    // device-check flag.
    void publishDeviceCheck()
    {
        m_feature.m_deviceCheck = 1;
        BaseAPIEx *t = m_instance->m_baseAPI;
        switch (m_link) {
        case Link::Hid:
            static_cast<BaseAPIEx_HIDKey *>(t)->m_feature = &m_feature;
            break;
        case Link::MassStorage:
            static_cast<BaseAPIEx_FelvoModule *>(t)->m_feature = &m_feature;
            break;
        case Link::Serial:
            static_cast<BaseAPIEx_SerialFPModule *>(t)->m_feature = &m_feature;
            break;
        case Link::Usb:
            static_cast<BaseAPIEx_WBFKey *>(t)->m_feature = &m_feature;
            break;
        }
    }

private:
    Link m_link;
    // Declared ahead of the three transports that are built from it, so it is constructed before
    // them and destroyed after them.
    fpsim::SimModule m_module;
    std::unique_ptr<ModuleFamilySim> m_sim;
    std::unique_ptr<DeviceRow> m_row;
    std::unique_ptr<fpsim::deviceio::InProcessDevice> m_bus;
    void *m_handle = nullptr;
    COSInstance *m_instance = nullptr;
    COSFeature_FPModule m_feature;
};

using Link = Connection::Link;

// checkAlways marks the one row, mass storage, whose device check reaches the module even without
// the published flag.
struct SelfTestCase {
    const char *name;
    Link link;
    uint32_t cosType;
    bool checkAlways;
};

const SelfTestCase kSelfTestCases[] = {
    {"usb", Link::Usb, 202, false},
    {"hid", Link::Hid, 24, false},
    {"mass", Link::MassStorage, 33, true},
    {"serial", Link::Serial, 20, false},
};

class ModuleSelfTest : public ::testing::TestWithParam<SelfTestCase>
{
};

// The length argument picks the kind byte the module records: 0 gives 0x02 and 7 gives 0x01. Both
// calls go out as command 0xFE.
TEST_P(ModuleSelfTest, SM4SendsItsKindByte)
{
    Connection c(GetParam().link, GetParam().cosType);
    EXPECT_EQ(c.test().testSM4(c.handle(), nullptr, 0), OK);
    EXPECT_EQ(c.test().testSM4(c.handle(), nullptr, 7), OK);
    EXPECT_EQ(c.module().selfTests().sm4Kinds, (Bytes{0x02, 0x01}));
    EXPECT_EQ(c.commands(), (Bytes{0xFE, 0xFE}));
    // Slots the module classes leave alone.
    uint32_t usage = 0;
    // Checks that the module classes leave getQuantumKeyUsage to the base, which answers
    // NOT_SUPPORTED.
    EXPECT_EQ(c.test().getQuantumKeyUsage(c.handle(), nullptr, 0, &usage), CosRet::NOT_SUPPORTED);
}

TEST_P(ModuleSelfTest, SM2HandsBackTheAnswer)
{
    Connection c(GetParam().link, GetParam().cosType);
    const Bytes answer = {0x10, 0x20, 0x30, 0x40, 0x50};
    c.module().setSelfTestAnswers(answer, {});
    uint64_t length = 0;
    // A null length pointer is refused before any exchange, which the empty command list confirms.
    EXPECT_EQ(c.test().testSM2(c.handle(), nullptr, nullptr, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(c.commands().empty());
    ASSERT_EQ(c.test().testSM2(c.handle(), nullptr, nullptr, &length), OK);
    EXPECT_EQ(length, answer.size());
    Bytes out(8, 0xEE);
    length = answer.size() - 1;
    // A four-byte length for a five-byte answer fails with BUFFER_TOO_SMALL and leaves both the
    // length and the 0xEE fill untouched.
    EXPECT_EQ(c.test().testSM2(c.handle(), nullptr, out.data(), &length), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(length, answer.size() - 1);
    EXPECT_EQ(out, Bytes(8, 0xEE));
    length = out.size();
    ASSERT_EQ(c.test().testSM2(c.handle(), nullptr, out.data(), &length), OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), answer);
    // Three module self-tests, not four: the size query, the too-small call and the full read each
    // ask the module, while the refused call never does.
    EXPECT_EQ(c.module().selfTests().sm2Tests, 3u);
}

TEST_P(ModuleSelfTest, DeviceCheckOnlyWhenTheFeatureSetAsksForIt)
{
    Connection c(GetParam().link, GetParam().cosType);
    EXPECT_EQ(c.test().checkDeviceValid(c.handle(), nullptr), OK);
    // Before the feature flag is published, only the mass-storage row sends the check to the
    // module.
    EXPECT_EQ(c.module().selfTests().deviceChecks, GetParam().checkAlways ? 1u : 0u);
    c.publishDeviceCheck();
    c.module().setSelfTestAnswers({}, {0xE2}); // the module finds itself not valid
    c.clear();
    EXPECT_EQ(c.test().checkDeviceValid(c.handle(), nullptr), CosRet::DEV_FP_COMMON_ERROR);
    // With the flag set, exactly one command, 0x08, goes out, and the module's failing answer is
    // mapped to DEV_FP_COMMON_ERROR.
    EXPECT_EQ(c.commands(), Bytes{0x08});
    if (GetParam().link == Link::Serial) {
        std::set<uint64_t> timeouts;
        for (const RowCall &call : c.row()->exchanges())
            timeouts.insert(call.call.timeoutMs);
        // Every exchange on the serial row uses the same 300 ms timeout.
        EXPECT_EQ(timeouts, std::set<uint64_t>{300});
    }
}

// Each instance is named after its row, for example
// Modules/ModuleSelfTest.SM2HandsBackTheAnswer/hid.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleSelfTest, ::testing::ValuesIn(kSelfTestCases),
                         [](const ::testing::TestParamInfo<SelfTestCase> &i) { return std::string(i.param.name); });

// ---- partner extension

struct PartnerCase {
    const char *name;
    Link link;
    uint32_t cosType;
};

const PartnerCase kPartnerCases[] = {
    {"hid", Link::Hid, 136},
    {"usb", Link::Usb, 132},
};

class Partner : public ::testing::TestWithParam<PartnerCase>
{
protected:
    // Builds a slot-index record: the slot number goes in the second field and the third stays 0.
    static _COSAPI_FPRecord slot(uint64_t s) { return _COSAPI_FPRecord{COSAPI_FPDATA_INDEX, s, 0}; }
};

TEST_P(Partner, PerSlotValuesRoundTrip)
{
    Connection c(GetParam().link, GetParam().cosType);
    HSWQAPI &x = c.hswq();
    const _COSAPI_FPRecord r = slot(0x21);
    const Bytes tmpl(700, 0x5C);
    // A 700-byte template is stored whole under slot 0x21 in the module's partner state.
    ASSERT_EQ(x.setTemplate(c.handle(), nullptr, &r, tmpl.data(), tmpl.size()), OK);
    EXPECT_EQ(c.module().partner().templates.at(0x21), tmpl);
    uint64_t length = 0;
    ASSERT_EQ(x.getTemplate(c.handle(), nullptr, &r, nullptr, &length), OK);
    EXPECT_EQ(length, tmpl.size());
    Bytes out(tmpl.size(), 0);
    length = tmpl.size() - 1;
    EXPECT_EQ(x.getTemplate(c.handle(), nullptr, &r, out.data(), &length), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(length, tmpl.size() - 1);
    length = out.size();
    ASSERT_EQ(x.getTemplate(c.handle(), nullptr, &r, out.data(), &length), OK);
    EXPECT_EQ(out, tmpl);

    const Bytes hash(32, 0xA7);
    // A hash must be exactly 32 bytes: 31 and 33 fail on length, and a null pointer fails as a bad
    // argument.
    EXPECT_EQ(x.setHash(c.handle(), nullptr, &r, hash.data(), 31), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(x.setHash(c.handle(), nullptr, &r, hash.data(), 33), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(x.setHash(c.handle(), nullptr, &r, nullptr, 32), CosRet::ARGUMENTBAD);
    ASSERT_EQ(x.setHash(c.handle(), nullptr, &r, hash.data(), 32), OK);
    Bytes gotHash(32);
    length = 32;
    ASSERT_EQ(x.getHash(c.handle(), nullptr, &r, gotHash.data(), &length), OK);
    EXPECT_EQ(gotHash, hash);

    const std::string name95(95, 'n');
    ASSERT_EQ(x.setFingerName(c.handle(), nullptr, &r, name95.c_str()), OK);
    Bytes field = c.module().partner().names.at(0x21);
    // 95 name characters become a 96-byte field that ends in a zero.
    ASSERT_EQ(field.size(), 96u); // 97 data bytes with the slot byte
    EXPECT_EQ(field.back(), 0);
    const std::string name96(96, 'n');
    // 96 characters leave no room for the terminator, so the call is refused.
    EXPECT_EQ(x.setFingerName(c.handle(), nullptr, &r, name96.c_str()), CosRet::DATA_LEN_ERROR);
    ASSERT_EQ(x.setFingerName(c.handle(), nullptr, &r, "thumb"), OK);
    length = 0;
    ASSERT_EQ(x.getFingerName(c.handle(), nullptr, &r, nullptr, &length), OK);
    // For "thumb" the size query reports 6, five letters plus the terminator, so a length of 5 is
    // too small and 6 succeeds.
    EXPECT_EQ(length, 6u); // the terminator counts
    char name[6];
    length = 5;
    EXPECT_EQ(x.getFingerName(c.handle(), nullptr, &r, name, &length), CosRet::BUFFER_TOO_SMALL);
    length = 6;
    ASSERT_EQ(x.getFingerName(c.handle(), nullptr, &r, name, &length), OK);
    EXPECT_STREQ(name, "thumb");
}

TEST_P(Partner, SwitchSelfDataAndFido)
{
    Connection c(GetParam().link, GetParam().cosType);
    HSWQAPI &x = c.hswq();
    uint8_t on = 9;
    // The flag can't be read before one is set; the 9 in the output shows the call must not have
    // written to it.
    EXPECT_EQ(x.getMultiFingerFlag(c.handle(), nullptr, &on), CosRet::RECEIVE_DATA_INVALID); // nothing set yet
    ASSERT_EQ(x.setMultiFingerFlag(c.handle(), nullptr, 2), OK);
    // Any nonzero argument, here 2, is stored as 0x55, and 0 is stored as 0xFF; a read then
    // reports 1 or 0.
    EXPECT_EQ(c.module().partner().multiFinger, uint8_t{0x55});
    ASSERT_EQ(x.getMultiFingerFlag(c.handle(), nullptr, &on), OK);
    EXPECT_EQ(on, 1);
    ASSERT_EQ(x.setMultiFingerFlag(c.handle(), nullptr, 0), OK);
    EXPECT_EQ(c.module().partner().multiFinger, uint8_t{0xFF});
    ASSERT_EQ(x.getMultiFingerFlag(c.handle(), nullptr, &on), OK);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(x.getMultiFingerFlag(c.handle(), nullptr, nullptr), CosRet::ARGUMENTBAD);
    if (c.sim() != nullptr) { // only 0x55 means on
        // Only family links can script the answer to command 0xA5; the USB row skips this check.
        c.sim()->scriptAnswer(0xA5, {0x00, 0x01});
        on = 9;
        ASSERT_EQ(x.getMultiFingerFlag(c.handle(), nullptr, &on), OK);
        EXPECT_EQ(on, 0);
    }

    const Bytes self(32, 0x3C);
    EXPECT_EQ(x.setSelfData(c.handle(), nullptr, nullptr, 5), CosRet::ARGUMENTBAD);
    // Self data must be exactly 32 bytes; five are refused on length.
    EXPECT_EQ(x.setSelfData(c.handle(), nullptr, self.data(), 5), CosRet::DATA_LEN_ERROR);
    ASSERT_EQ(x.setSelfData(c.handle(), nullptr, self.data(), 32), OK);
    EXPECT_EQ(c.module().partner().selfData, self);

    const Bytes cmd = {0x90, 0x01, 0x02};
    Bytes answer(3);
    uint64_t length = answer.size();
    ASSERT_EQ(x.sendFidoCommand(c.handle(), nullptr, cmd.data(), cmd.size(), answer.data(), &length), OK);
    // The simulated module echoes the FIDO command, so the three-byte answer equals what was sent.
    EXPECT_EQ(answer, cmd);
    EXPECT_EQ(x.sendFidoCommand(c.handle(), nullptr, cmd.data(), 0, answer.data(), &length), CosRet::ARGUMENTBAD);
    EXPECT_EQ(x.sendFidoCommand(c.handle(), nullptr, cmd.data(), 3, answer.data(), nullptr), CosRet::ARGUMENTBAD);
}

TEST_P(Partner, RefusedArgumentsSendNothing)
{
    Connection c(GetParam().link, GetParam().cosType);
    HSWQAPI &x = c.hswq();
    c.clear();
    const Bytes bytes(32, 1);
    // The data-kind record carries a pointer in its number field; all six per-slot calls refuse
    // this record just as they refuse an index record for slot 0x1FF and a null record.
    const _COSAPI_FPRecord data{COSAPI_FPDATA_DATA, reinterpret_cast<uint64_t>(bytes.data()), 2};
    const _COSAPI_FPRecord far = slot(0x1FF);
    uint64_t length = 32;
    Bytes out(32);
    for (const _COSAPI_FPRecord *r : {&data, &far, static_cast<const _COSAPI_FPRecord *>(nullptr)}) {
        EXPECT_EQ(x.setTemplate(c.handle(), nullptr, r, bytes.data(), 8), CosRet::ARGUMENTBAD);
        EXPECT_EQ(x.getTemplate(c.handle(), nullptr, r, out.data(), &length), CosRet::ARGUMENTBAD);
        EXPECT_EQ(x.setHash(c.handle(), nullptr, r, bytes.data(), 32), CosRet::ARGUMENTBAD);
        EXPECT_EQ(x.getHash(c.handle(), nullptr, r, out.data(), &length), CosRet::ARGUMENTBAD);
        EXPECT_EQ(x.setFingerName(c.handle(), nullptr, r, "a"), CosRet::ARGUMENTBAD);
        EXPECT_EQ(x.getFingerName(c.handle(), nullptr, r, nullptr, &length), CosRet::ARGUMENTBAD);
    }
    const _COSAPI_FPRecord r = slot(1);
    EXPECT_EQ(x.setTemplate(c.handle(), nullptr, &r, bytes.data(), 0), CosRet::ARGUMENTBAD);
    EXPECT_EQ(x.setTemplate(c.handle(), nullptr, &r, nullptr, 8), CosRet::ARGUMENTBAD);
    EXPECT_EQ(x.getTemplate(c.handle(), nullptr, &r, out.data(), nullptr), CosRet::ARGUMENTBAD);
    // Longer than the frame's 16-bit length can carry.
    const Bytes huge(0x10000, 0x11);
    EXPECT_EQ(x.setTemplate(c.handle(), nullptr, &r, huge.data(), huge.size()), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(x.sendFidoCommand(c.handle(), nullptr, huge.data(), huge.size(), nullptr, &length),
              CosRet::DATA_LEN_ERROR);
    // Every call above was refused before anything reached the module.
    EXPECT_TRUE(c.commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, Partner, ::testing::ValuesIn(kPartnerCases),
                         [](const ::testing::TestParamInfo<PartnerCase> &i) { return std::string(i.param.name); });

} // namespace
