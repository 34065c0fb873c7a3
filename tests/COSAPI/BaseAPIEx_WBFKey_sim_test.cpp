// The vendor-class transport object in-process with the simulated module
// registered as device type 117: enumeration, connection and exchanges run
// through the registry, the envelope protocol and the module frame, against a
// module whose wire code was written apart from ours.
//
// Keying the channel: the test wraps the session key to the module's public
// key with the library's SM2 encryption and sends it with 0xB5 as plain
// command data, so the simulator's own decryption checks the library's
// C1C3C2 bytes; the IV comes from 0xB1 like on a real connection. The same
// key and IV then go into the transport's cipher record, which becomes the
// current cipher.
#include <gtest/gtest.h>

#include <fpsim/SimModule.h>
#include <fpsim/Wire.h>
#include <fpsim/deviceio/InProcessDevice.h>

#include "BaseAPIEx_WBFKey.h"
#include "CommUtil_PubKey.h"
#include "DeviceIo.h"
#include "EnvelopeTestUtil.h"

namespace
{

using envtest::Bytes;
using envtest::inData;

// The 16-byte session key that keyTheChannel wraps to the module and then installs in the
// transport's cipher record.
const Bytes kSessionKey = envtest::hex("00112233445566778899aabbccddeeff");

class WBFKeyWithSimulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Registers the simulated module as device type 117. The enumeration below must then list
        // it under that type and the device's path.
        ASSERT_EQ(device.registerAs(117), 0u);
        // Room for 256 entries. count goes in as the capacity and comes back as the number of
        // entries found.
        std::vector<_deviceEnumElement> elements(256);
        uint64_t count = elements.size();
        ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), 0u);
        // Connects the first entry whose type and path both match; the loop ends once handle is
        // set.
        for (uint64_t i = 0; i < count && handle == nullptr; ++i) {
            if (elements[i].type == 117 && device.path() == elements[i].path) {
                ASSERT_EQ(DeviceIo_Connect_Ex(&elements[i], nullptr, &handle), 0u);
            }
        }
        ASSERT_NE(handle, nullptr) << "the simulated module is enumerated under device type 117";
        // The driver's context: a transfer timeout of 128 ms.
        context.timeoutGiven = 1;
        // Every command passes this same context, so each transfer gets the 128 ms timeout.
        context.timeout = 128;
    }
    void TearDown() override
    {
        // Tests that disconnect on their own set handle to null, so it is not disconnected twice.
        if (handle != nullptr) {
            EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
        }
    }

    // One module command through the transport; the reply set is reset first.
    CosRet command(uint8_t cmd, const Bytes &data, CmdSet_SModule &reply)
    {
        CmdSet_SModule out;
        // Passes a null pointer when there is no data, rather than a pointer into an empty vector.
        EXPECT_EQ(out.compose(cmd, data.empty() ? nullptr : data.data(), data.size()), CosRet::OK);
        EXPECT_EQ(reply.resetInData(), CosRet::OK);
        ProtocalParam_WBFKey param;
        // Passes transport.m_curCryptParam, which stays null until keyTheChannel sets it, so
        // earlier commands go in plain.
        return transport.sendCommand(handle, &context, transport.m_curCryptParam, nullptr, &param, &out,
                                     &reply);
    }

    // The information bytes of 0xA1 as the module is configured.
    Bytes expectedInfo() const
    {
        // Builds the bytes in the module's order: version word, capacity, first index, then
        // serial.
        const fpsim::ModuleConfig c = sim.config();
        Bytes info(c.versionWord.begin(), c.versionWord.end());
        info.push_back(c.capacity);
        info.push_back(c.firstIndex);
        info.insert(info.end(), c.serial.begin(), c.serial.end());
        return info;
    }

    void keyTheChannel()
    {
        CmdSet_SModule reply;
        // 0xB1 returns at least 16 bytes; the first 16 become the IV.
        ASSERT_EQ(command(0xB1, {}, reply), CosRet::OK);
        ASSERT_EQ(reply.m_status, 0x00);
        ASSERT_GE(reply.m_inDataLen, 16u);
        const Bytes iv(reply.m_inData, reply.m_inData + 16);

        const std::array<uint8_t, 64> modulePub = fpsim::SimModule::testPublicKey();
        // The first encrypt call, with a null output, only reports the needed length in
        // wrappedLen. The second call fills the buffer.
        uint64_t wrappedLen = 0;
        ASSERT_EQ(CommUtil_sm2_encrypt(modulePub.data(), modulePub.size(), kSessionKey.data(), kSessionKey.size(),
                                       nullptr, &wrappedLen),
                  0u);
        Bytes wrapped(wrappedLen);
        ASSERT_EQ(CommUtil_sm2_encrypt(modulePub.data(), modulePub.size(), kSessionKey.data(), kSessionKey.size(),
                                       wrapped.data(), &wrappedLen),
                  0u);
        // 64 bytes of C1 and the C3 bytes make 96 fixed bytes ahead of the 16-byte C2, so 112 in
        // all.
        ASSERT_EQ(wrappedLen, 96u + kSessionKey.size());
        ASSERT_EQ(command(0xB5, wrapped, reply), CosRet::OK);
        ASSERT_EQ(reply.m_status, 0x00);
        // The simulator's own state confirms that it decrypted the key.
        ASSERT_TRUE(sim.channelKeyed());

        // Installs the same key and IV in the transport. Commands are encrypted only once
        // m_curCryptParam points at this record.
        ASSERT_EQ(transport.m_cryptParam.setSymmKey(3, 2, kSessionKey.data(), kSessionKey.size(), iv.data(),
                                                    iv.size()),
                  CosRet::OK);
        transport.m_curCryptParam = &transport.m_cryptParam;
    }

    fpsim::SimModule sim;
    fpsim::deviceio::InProcessDevice device{sim};
    BaseAPIEx_WBFKey transport{10};
    _cosDeviceContext context{};
    void *handle = nullptr;
};

TEST_F(WBFKeyWithSimulator, InformationOnAPlainChannel)
{
    CmdSet_SModule reply;
    ASSERT_EQ(command(0xA1, {}, reply), CosRet::OK);
    EXPECT_EQ(reply.m_status, 0x00);
    EXPECT_EQ(inData(reply), expectedInfo());
    // On a plain channel the simulator records the last command as not encrypted.
    EXPECT_FALSE(sim.history().back().encrypted);
}

TEST_F(WBFKeyWithSimulator, InformationOnAKeyedChannel)
{
    keyTheChannel();
    CmdSet_SModule reply;
    ASSERT_EQ(command(0xA1, {}, reply), CosRet::OK);
    EXPECT_EQ(reply.m_status, 0x00);
    EXPECT_EQ(inData(reply), expectedInfo());
    // The same information bytes arrive over the encrypted channel, and the simulator saw 0xA1
    // encrypted.
    EXPECT_TRUE(sim.history().back().encrypted);
    EXPECT_EQ(sim.history().back().command, 0xA1);
}

TEST_F(WBFKeyWithSimulator, WrappedKeyWithAChangedHashIsRefusedByTheModule)
{
    const std::array<uint8_t, 64> modulePub = fpsim::SimModule::testPublicKey();
    // 112 bytes is exactly the wrapped size for a 16-byte key, so no size query is needed.
    Bytes wrapped(112);
    uint64_t len = wrapped.size();
    ASSERT_EQ(CommUtil_sm2_encrypt(modulePub.data(), modulePub.size(), kSessionKey.data(), kSessionKey.size(),
                                   wrapped.data(), &len),
              0u);
    // C3 starts right after the 64-byte C1, so flipping this bit makes the module's hash check
    // fail.
    wrapped[64] ^= 0x01; // first byte of C3
    CmdSet_SModule reply;
    // The exchange itself succeeds. The refusal shows only in the status byte, and the channel
    // stays unkeyed.
    ASSERT_EQ(command(0xB5, wrapped, reply), CosRet::OK);
    EXPECT_NE(reply.m_status, 0x00);
    EXPECT_FALSE(sim.channelKeyed());
}

TEST_F(WBFKeyWithSimulator, PlainReplyOnAKeyedChannelIsRefused)
{
    keyTheChannel();
    // Once the channel is keyed, the transport must refuse a reply that arrives unencrypted.
    sim.addFault(fpsim::Fault::onCommand(0xA1, fpsim::FaultKind::PlainReply));
    CmdSet_SModule reply;
    EXPECT_EQ(command(0xA1, {}, reply), CosRet::RECEIVE_DATA_INVALID);
}

TEST_F(WBFKeyWithSimulator, InjectedFaultsGiveTheirCodes)
{
    struct Case {
        const char *what;
        fpsim::FaultKind kind;
        CosRet expected;
    } cases[] = {
        {"short reply", fpsim::FaultKind::ShortReply, CosRet::RECEIVE_DATA_INVALID},
        {"bad CRC", fpsim::FaultKind::BadCrc, CosRet::RECEIVE_DATA_INVALID},
        {"more-follows tag", fpsim::FaultKind::WrongTag, CosRet::RECEIVE_DATA_INVALID},
        {"no reply", fpsim::FaultKind::NoReply, CosRet::DEV_TIMEOUT},
    };
    for (const Case &c : cases) {
        // Each fault is armed on 0xA1. The second 0xA1 below succeeds with the full information,
        // so the module is still usable after the fault.
        sim.addFault(fpsim::Fault::onCommand(0xA1, c.kind));
        CmdSet_SModule reply;
        EXPECT_EQ(command(0xA1, {}, reply), c.expected) << c.what;
        // m_inDataLen keeps the value resetInData gave it, which shows that no bytes were stored.
        EXPECT_EQ(reply.m_inDataLen, kCmdSetInDataSize) << c.what << ": nothing delivered";
        // The module stays usable.
        ASSERT_EQ(command(0xA1, {}, reply), CosRet::OK) << c.what;
        EXPECT_EQ(inData(reply), expectedInfo());
    }
}

TEST_F(WBFKeyWithSimulator, ReplyLaterThanTheTimeoutIsATimeout)
{
    // A reply delayed by 400 arrives after the 128 ms context timeout has passed.
    sim.addFault(fpsim::Fault::onCommand(0xA1, fpsim::FaultKind::Delay, 400));
    CmdSet_SModule reply;
    EXPECT_EQ(command(0xA1, {}, reply), CosRet::DEV_TIMEOUT);
}

TEST_F(WBFKeyWithSimulator, ModuleGoneIsACommunicationFailure)
{
    sim.addFault(fpsim::Fault::onCommand(0xA1, fpsim::FaultKind::Unplug));
    CmdSet_SModule reply;
    // After the unplug, a second command fails the same way.
    EXPECT_EQ(command(0xA1, {}, reply), CosRet::COMMUNICATE_FAIL);
    EXPECT_EQ(command(0xA1, {}, reply), CosRet::COMMUNICATE_FAIL);
}

TEST_F(WBFKeyWithSimulator, LoaderApdusTravelInTheSameEnvelope)
{
    CmdSet_SModule reply;
    const Bytes guard(4, 0x00);
    // 0xFD with four zero bytes. After it, the module is reached again through a new connection.
    ASSERT_EQ(command(0xFD, guard, reply), CosRet::OK);
    ASSERT_EQ(reply.m_status, 0x00);
    // Sets handle to null so TearDown does not disconnect it again. The reconnect below reuses the
    // simulated device's path under type 117.
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
    handle = nullptr;

    _deviceEnumElement loader{};
    loader.type = 117;
    std::snprintf(loader.path, sizeof loader.path, "%s", device.path().c_str());
    ASSERT_EQ(DeviceIo_Connect_Ex(&loader, nullptr, &handle), 0u);
    // A fresh transport with a pause of 1, and no cipher record is passed to it.
    BaseAPIEx_WBFKey loaderTransport(1);
    CmdSet_UKeyEx2 out, in;
    // An APDU with class 00, instruction 30, P1 and P2 zero and an expected length of zero. It
    // travels in the same envelope as module frames.
    ASSERT_EQ(out.compose(0x00, 0x30, 0x00, 0x00, uint64_t{0}), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ProtocalParam_WBFKey param;
    ASSERT_EQ(loaderTransport.sendCommand(handle, &context, nullptr, nullptr, &param, &out, &in), CosRet::OK);
    EXPECT_EQ(in.m_sw, 0x9000);
    EXPECT_EQ(inData(in), sim.config().loaderSerial);
}

} // namespace
