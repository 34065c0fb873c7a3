// The match-on-chip module's device object over a simulated USB bus: the
// function interface connects this build's module (COS type 202) through the
// real libusb transport, initialises it, reads its information and keys its
// channel; nothing below the simulated module is replaced.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSInstance.h"
#include "COSKeySettings.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The COS type that connect() picks out of the enumeration, and the type the first test expects
// back in the device information. A device listed under another type at the same path is not
// taken.
constexpr uint32_t kCos = 202;

// Each test gets a fresh simulated module and USB testbed. SetUp installs the simulator's test
// public key as the module public key before any connection. TearDown resets that setting so it
// does not carry into later tests.
class WBFMOCOverUsb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_bed = std::make_unique<fpsim::usb::UsbTestbed>(m_sim);
        ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModulePublicKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
    }
    void TearDown() override
    {
        // m_context is still null when a test never connected or when connect() stopped on an
        // assertion, so only a live context is disconnected. This happens before the bed is
        // destroyed, so the library closes its handle while the simulated device is still
        // attached.
        if (m_context != nullptr)
            COSAPI_DisConnect(m_context, nullptr);
        m_bed.reset();
        COSKeySettings_Reset(COSKeyId::ModulePublicKey);
    }

    // Enumerates and connects the module as COS type 202.
    void connect()
    {
        // Enumeration takes two calls. The first, with no buffer, only reports how many elements
        // there are. The vector is sized from that count, and the second call fills it.
        uint64_t total = 0;
        ASSERT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &total), 0u);
        std::vector<_COSAPI_ENUM_ELEMENT> elements(total);
        ASSERT_EQ(COSAPI_EnumDevice(nullptr, elements.data(), &total), 0u);
        const _COSAPI_ENUM_ELEMENT *found = nullptr;
        // Both the COS type and the testbed's path must match. If several elements match, the last
        // one wins.
        for (const auto &e : elements)
            if (e.cosType == kCos && m_bed->path() == e.path)
                found = &e;
        ASSERT_NE(found, nullptr) << "the module is offered as COS type 202";
        // Connect takes a non-const element pointer, so a local copy is passed rather than the
        // vector's own entry.
        _COSAPI_ENUM_ELEMENT element = *found;
        ASSERT_EQ(COSAPI_Connect(&element, nullptr, &m_context), 0u);
    }

    fpsim::SimModule m_sim;
    std::unique_ptr<fpsim::usb::UsbTestbed> m_bed;
    _COSAPIContext *m_context = nullptr;
};

TEST_F(WBFMOCOverUsb, ConnectInitialisesAndReadsEveryGroup)
{
    connect();
    // At this point the simulator's history holds only what connecting sent, so its command bytes
    // show the exact initialisation sequence.
    std::vector<uint8_t> commands;
    for (const auto &r : m_sim.history())
        commands.push_back(r.command);
    EXPECT_EQ(commands, (std::vector<uint8_t>{0xA1, 0xB1})) << "the drain sends nothing";
    // The dynamic_cast to a reference throws if the instance's base API is not the WBF key
    // transport, and that fails the test. If the cast succeeds, the transport's crypt parameters
    // must hold the 16-byte IV the simulator chose for the channel.
    auto &transport = dynamic_cast<BaseAPIEx_WBFKey &>(*m_context->instance->m_baseAPI);
    const fpsim::Key16 iv = m_sim.channelIv();
    ASSERT_EQ(transport.m_cryptParam.m_ivLen, 16u);
    EXPECT_EQ(Bytes(transport.m_cryptParam.m_iv, transport.m_cryptParam.m_iv + 16), Bytes(iv.begin(), iv.end()));

    _COSAPI_DevInfo info;
    // The mask asks for the fields checked below together with the COS type. Each expected value
    // comes from the simulator's configuration.
    ASSERT_EQ(COSAPI_GetDeviceInfo(m_context, nullptr, 0x369818 | COSAPI_DEVINFO_COSTYPE, &info), 0u);
    const fpsim::ModuleConfig cfg = m_sim.config();
    EXPECT_EQ(info.cosType, kCos);
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), Bytes(cfg.serial.begin(), cfg.serial.end()));
    // The version is compared as the four bytes stored in memory, not as an integer value.
    const auto *word = reinterpret_cast<const uint8_t *>(&info.version);
    EXPECT_EQ(Bytes(word, word + 4), (Bytes{0x05, 0x00, 0x00, 0x01}));
    EXPECT_EQ(info.capacity, 100u);
    EXPECT_EQ(info.enrollPresses, 6u);
    EXPECT_EQ(info.productId, 0x7410u);
    EXPECT_STREQ(info.firmwareVersion, "V1.0.3_01|");
    EXPECT_EQ(Bytes(info.moduleId, info.moduleId + 32), Bytes(32, 0x5A));

    // A 37-byte information record is refused over the real bus too.
    fpsim::ModuleConfig shortInfo = cfg;
    shortInfo.infoReplyLength = 37;
    m_sim.setConfig(shortInfo);
    // The struct is zeroed first so the check below can show that the refused reply wrote nothing
    // into the serial number.
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(COSAPI_GetDeviceInfo(m_context, nullptr, 0x8, &info), 0x8000000Fu);
    EXPECT_EQ(info.pbSerialNumber[0], 0);
}

TEST_F(WBFMOCOverUsb, KeyedChannelCarriesTheInformation)
{
    connect();
    const Bytes key(16, 0x5C);
    // Keying the channel with a 16-byte key must reach the module, which then reports itself
    // keyed. The history is cleared afterwards so that only the information request's commands are
    // counted.
    ASSERT_EQ(COSAPI_SetCommCryptKey(m_context, nullptr, key.data(), key.size()), 0u);
    EXPECT_TRUE(m_sim.channelKeyed());
    m_sim.clearHistory();
    _COSAPI_DevInfo info;
    // Both commands this mask causes must travel encrypted, and the fields they fill must still
    // carry the simulator's values.
    ASSERT_EQ(COSAPI_GetDeviceInfo(m_context, nullptr, 0x200008, &info), 0u);
    EXPECT_EQ(info.pbSerialNumber[0], 'F');
    EXPECT_EQ(info.moduleId[0], 0x5A);
    ASSERT_EQ(m_sim.history().size(), 2u);
    for (const auto &r : m_sim.history())
        EXPECT_TRUE(r.encrypted);
}

TEST_F(WBFMOCOverUsb, ToLoaderSucceedsWhenTheModuleLeavesWithoutAnswer)
{
    // The vanishing behaviour is set before connecting, so the module already leaves without
    // answering when the request arrives. The call must still return 0, and the simulator must end
    // in loader mode.
    fpsim::ModuleConfig cfg = m_sim.config();
    cfg.toLoaderVanishes = true;
    m_sim.setConfig(cfg);
    connect();
    EXPECT_EQ(COSAPI_FPModule_ToLoader(m_context, nullptr, 0, 0), 0u);
    EXPECT_EQ(m_sim.mode(), fpsim::Mode::Loader);
}

} // namespace
