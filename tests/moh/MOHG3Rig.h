// Connections to simulated match-on-host G3 modules for the tests of the
// match-on-host objects: the vendor-class ones through COSAPI_Connect on the
// COS type's device type, the serial ones through a registry row carrying the
// module simulator behind the serial framing, or through the serial
// transport itself on a pseudo-terminal the simulator answers. Every host path sits under a
// temporary root (the host stores' root prefix), the installation's key files
// in a temporary store directory.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../platform/test_support.h"
#include "COSAPI.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "COSKeySettings.h"
#include "DeviceIo.h"
#include "FPAPI_MOHG3.h"
#include "LocalStorage.h"
#include "fpsim/SerialLine.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/deviceio/InProcessDevice.h"
#include "fpsim/modfam/ModuleFamilySim.h"

namespace mohtest
{

using Bytes = std::vector<uint8_t>;

class Rig
{
public:
    virtual ~Rig() = default;
    virtual _COSAPIContext *context() = 0;
    FPAPI &fp() { return *context()->instance->m_fpAPI; }
    fpsim::SimModule &sim() { return m_sim; }
    std::vector<uint8_t> commands() const
    {
        std::vector<uint8_t> out;
        for (const auto &r : m_sim.history())
            out.push_back(r.command);
        return out;
    }
    // The object's engine, whichever transport it runs on.
    const G3SensorParams &sensor()
    {
        if (auto *w = dynamic_cast<MOHG3FPAPI<BaseAPIEx_WBFKey> *>(&fp()))
            return w->sensor();
        return dynamic_cast<MOHG3FPAPI<BaseAPIEx_SerialFPModule> &>(fp()).sensor();
    }

protected:
    fpsim::SimModule m_sim;
};

class WbfRig : public Rig
{
public:
    explicit WbfRig(uint32_t cosType)
    {
        _DEV_DEVTYPE type = 0;
        EXPECT_EQ(COSAPI_DevTypeFromCOSType(cosType, &type), 0u);
        EXPECT_EQ(m_device.registerAs(type), 0u);
        _COSAPI_ENUM_ELEMENT element{};
        element.cosType = cosType;
        std::strncpy(element.path, m_device.path().c_str(), sizeof element.path - 1);
        EXPECT_EQ(COSAPI_Connect(&element, nullptr, &m_context), 0u);
        m_sim.clearHistory();
    }
    ~WbfRig() override
    {
        if (m_context != nullptr) {
            EXPECT_EQ(COSAPI_DisConnect(m_context, nullptr), 0u);
        }
    }
    _COSAPIContext *context() override { return m_context; }

private:
    fpsim::deviceio::InProcessDevice m_device{m_sim};
    _COSAPIContext *m_context = nullptr;
};

class SerialRig : public Rig
{
public:
    SerialRig(uint32_t cosType, uint32_t freeType)
    {
        EXPECT_EQ(m_row.registerAs(freeType), 0u);
        const _deviceEnumElement e = m_row.element();
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_context.handle), 0u);
        EXPECT_EQ(COSFactory::getCOSInstance(m_context.handle, cosType, &m_context.instance), CosRet::OK);
        m_context.cosType = cosType;
        m_sim.clearHistory();
    }
    ~SerialRig() override
    {
        COSFactory::releaseCOSInstance(m_context.instance);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(m_context.handle, nullptr), 0u);
    }
    _COSAPIContext *context() override { return &m_context; }
    // Every transport call the object made, with the context it passed.
    fpsim::deviceio::DeviceRow &row() { return m_row; }

private:
    fpsim::modfam::ModuleFamilySim m_family{m_sim, fpsim::modfam::ModuleLink::Serial};
    fpsim::deviceio::DeviceRow m_row{m_family, {"sim-moh-0"}};
    _COSAPIContext m_context{nullptr, nullptr, 0};
};

// The serial transport's own row (device type 20) on the terminal side of a
// pseudo-terminal: every frame crosses the real port code.
class PtyRig : public Rig
{
public:
    explicit PtyRig(uint32_t cosType)
    {
        EXPECT_TRUE(m_line.ok());
        _deviceEnumElement element{};
        element.type = 20;
        std::strncpy(element.path, m_line.path().c_str(), sizeof element.path - 1);
        EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &m_context.handle), 0u);
        EXPECT_EQ(COSFactory::getCOSInstance(m_context.handle, cosType, &m_context.instance), CosRet::OK);
        m_context.cosType = cosType;
        m_sim.clearHistory();
    }
    ~PtyRig() override
    {
        COSFactory::releaseCOSInstance(m_context.instance);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(m_context.handle, nullptr), 0u);
    }
    _COSAPIContext *context() override { return &m_context; }

private:
    fpsim::SerialLine m_line{m_sim};
    _COSAPIContext m_context{nullptr, nullptr, 0};
};

enum class Link { Wbf, SerialRow, Pty };

struct RowCase {
    const char *name;
    uint32_t cosType;
    uint64_t enrolTimes;
    uint64_t rawWidth, rawHeight;
    Link link;
};

// One class per sensor row and transport.
inline const RowCase kRowCases[] = {
    {"wbf_vo520_16", 146, 16, 64, 80, Link::Wbf},    {"wbf_vo520_6", 167, 6, 64, 80, Link::Wbf},
    {"wbf_vo520_crop", 181, 12, 96, 112, Link::Wbf}, {"wbf_ri528", 158, 20, 120, 25, Link::Wbf},
    {"serial_ri528", 157, 20, 120, 25, Link::SerialRow}, {"serial_moh80", 144, 16, 64, 80, Link::SerialRow},
};
// The serial RI528 module on the real serial transport.
inline const RowCase kPtyRow = {"pty_ri528", 157, 20, 120, 25, Link::Pty};

constexpr uint32_t kFreeType = 113;  // a registry slot the serial row can take
constexpr uint32_t kFreeType2 = 114; // a second one

inline std::unique_ptr<Rig> makeRig(const RowCase &c, uint32_t freeType = kFreeType)
{
    switch (c.link) {
    case Link::SerialRow:
        return std::make_unique<SerialRig>(c.cosType, freeType);
    case Link::Pty:
        return std::make_unique<PtyRig>(c.cosType);
    case Link::Wbf:
        break;
    }
    return std::make_unique<WbfRig>(c.cosType);
}

// A temporary root for the host stores and a store directory for the key files.
class HostRoot
{
public:
    HostRoot()
    {
        LocalStorage::setRootPrefix(m_tmp.path().c_str());
        setenv("ZEL_T7410_STORAGE_DIR", (m_tmp.path() + "/keys").c_str(), 1);
    }
    ~HostRoot()
    {
        LocalStorage::setRootPrefix("");
        unsetenv("ZEL_T7410_STORAGE_DIR");
    }
    std::string path(const std::string &absolute) const { return m_tmp.path() + absolute; }
    bool exists(const std::string &absolute) const
    {
        struct stat st {
        };
        return stat(path(absolute).c_str(), &st) == 0;
    }
    Bytes read(const std::string &absolute) const
    {
        std::ifstream in(path(absolute), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string &absolute, const Bytes &bytes) const
    {
        std::ofstream out(path(absolute), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::string> list(const std::string &absoluteDir) const
    {
        std::vector<std::string> names;
        DIR *d = opendir(path(absoluteDir).c_str());
        if (d == nullptr)
            return names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }

private:
    TempDir m_tmp;
};

inline const std::string kTemplateDir = "/etc/vqfingers/com.zel.t7410/";
inline const std::string kRowStateFile = "/etc/vqfingeralg/VO520/dec_data.bin";
inline std::string stateFileOf(const RowCase &c)
{
    if (c.cosType == 144)
        return "/etc/vqfingeralg/vqfingeralg/VO520/dec_data.bin";
    return c.rawWidth == 120 ? "/etc/vqfingeralg/RI528/dec_data.bin" : kRowStateFile;
}
inline std::string slotFile(uint64_t index)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08llu", static_cast<unsigned long long>(index));
    return kTemplateDir + name;
}

inline _COSAPI_EnrollFPMessage enrolMessage(uint64_t index, uint64_t presses = 3)
{
    _COSAPI_EnrollFPMessage m{};
    m.record.type = COSAPI_FPDATA_INDEX;
    m.record.value = index;
    m.presses = presses;
    return m;
}

inline _COSAPI_VerifyFPMessage rangeMessage(uint64_t first, uint64_t count)
{
    _COSAPI_VerifyFPMessage m{};
    m.kind = COSAPI_VERIFY_RANGE;
    m.body.range.record.type = COSAPI_FPDATA_INDEX;
    m.body.range.record.value = first;
    m.body.range.count = count;
    return m;
}

// Module keys of the simulator, for the vendor-class connection's checks.
class ModuleKeys
{
public:
    ModuleKeys()
    {
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::ModuleCheckKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::ModulePublicKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
    }
    ~ModuleKeys()
    {
        COSKeySettings_Reset(COSKeyId::ModuleCheckKey);
        COSKeySettings_Reset(COSKeyId::ModulePublicKey);
    }
};

} // namespace mohtest
