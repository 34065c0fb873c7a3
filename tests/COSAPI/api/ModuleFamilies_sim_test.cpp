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
#include "COSInstance.h"
#include "DevAPI_ModuleFamilies.h"
#include "DeviceIo.h"
#include "WBFModuleGuards.h"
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

constexpr uint32_t kFreeType = 113;

class Connection
{
public:
    Connection(fpsim::SimModule &module, ModuleLink link, uint32_t cosType)
        : m_sim(module, link), m_row(m_sim, {"sim-module-" + std::to_string(cosType)})
    {
        EXPECT_EQ(m_row.registerAs(kFreeType), 0u);
        const _deviceEnumElement e = m_row.element();
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_handle), 0u);
        EXPECT_EQ(COSFactory::getCOSInstance(m_handle, cosType, &m_instance), CosRet::OK);
    }
    ~Connection()
    {
        COSFactory::releaseCOSInstance(m_instance);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(m_handle, nullptr), 0u);
    }
    void *handle() const { return m_handle; }
    DevAPI *dev() const { return m_instance->m_devAPI; }
    BaseAPIEx *transport() const { return m_instance->m_baseAPI; }
    ModuleFamilySim &sim() { return m_sim; }
    DeviceRow &row() { return m_row; }
    CosRet init() { return dev()->initdevice(m_handle, nullptr, nullptr, 0); }

private:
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
    uint32_t mask = 0xDEADBEEF;
    ASSERT_EQ(conn.dev()->getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, c.supported);
    EXPECT_EQ(conn.dev()->getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);

    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    const CosRet rc = conn.dev()->getDeviceInfo(conn.handle(), nullptr, c.flags, c.nullInfo ? nullptr : &info);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(conn.sim().commands(), c.commands);
    if (rc != CosRet::OK) {
        if (!c.nullInfo) {
            _COSAPI_DevInfo untouched;
            std::memset(&untouched, 0xEE, sizeof untouched);
            EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0) << "written on refusal";
        }
        return;
    }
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
        EXPECT_EQ(std::memcmp(info.pbSerialNumber, module.config().serial.data(), 32), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ModuleFamilyInfo, ::testing::ValuesIn(kInfoCases),
                         [](const auto &info) { return std::string(info.param.name); });

// MOH asks the device information even for the fixed capacity, and needs its
// 38 bytes.
TEST(ModuleFamilyInfoShort, MohRefusesAShortRecord)
{
    fpsim::SimModule module;
    fpsim::ModuleConfig config = module.config();
    config.infoReplyLength = 37;
    module.setConfig(config);
    Connection conn(module, ModuleLink::Serial, 52);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(conn.dev()->getDeviceInfo(conn.handle(), nullptr, COSAPI_DEVINFO_CAPACITY, &info),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(conn.sim().commands(), Bytes{0xA1});
}

} // namespace
