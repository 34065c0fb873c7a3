// The simulated module on a serial line: the registry's serial row, the
// transport and the serial module protocol run against it unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <fpsim/SerialLine.h>
#include <fpsim/SimModule.h>

#include "SerialTestUtil.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Connects through registry type 20 to the simulated line's path, copied together with its closing
// NUL.
class SerialSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The simulated line must be up before connecting.
        ASSERT_TRUE(m_line.ok());
        _deviceEnumElement element{};
        element.type = 20;
        std::memcpy(element.path, m_line.path().c_str(), m_line.path().size() + 1);
        ASSERT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &m_handle), 0u);
    }
    void TearDown() override
    {
        // SetUp's ASSERT can stop before a handle is made, so disconnect is only attempted when
        // one exists.
        if (m_handle != nullptr) {
            EXPECT_EQ(DeviceIo_DisConnect_Ex(m_handle, nullptr), 0u);
        }
    }

    // Sends a command with no data and returns the protocol's result; when asked, the transport
    // code is also written to *transport.
    CosRet command(uint8_t cmd, CmdSet_SModule &reply, uint64_t timeoutMs = 3000, uint32_t *transport = nullptr)
    {
        CmdSet_SModule request;
        EXPECT_EQ(request.compose(cmd, nullptr, 0), CosRet::OK);
        return serialtest::exchange(m_handle, m_protocol, request, reply, timeoutMs, transport);
    }

    fpsim::SimModule m_sim;
    fpsim::SerialLine m_line{m_sim};
    CmdProtocal_SerialFPModule m_protocol;
    void *m_handle = nullptr;
};

TEST_F(SerialSim, ModuleAnswersItsInformationThroughLineNoise)
{
    m_line.setNoise(Bytes{0x00, 0xEF, 0x01, 0xFF, 0x55, 0xEF});
    // Three commands in a row must each get status 0 and 38 data bytes while noise is set, and the
    // line must count exactly three requests.
    for (int i = 0; i < 3; ++i) {
        CmdSet_SModule reply;
        ASSERT_EQ(command(0xA1, reply), CosRet::OK) << i;
        EXPECT_EQ(reply.m_status, 0x00);
        EXPECT_EQ(reply.m_inDataLen, 38u);
    }
    EXPECT_EQ(m_line.requests(), 3u);
}

TEST_F(SerialSim, SpoiltWithheldAndHungUpRepliesGiveTheirCodes)
{
    CmdSet_SModule reply;
    m_sim.addFault(fpsim::Fault::atExchange(0, fpsim::FaultKind::BadCrc));
    EXPECT_EQ(command(0xA1, reply), CosRet::RECEIVE_DATA_INVALID);

    m_sim.addFault(fpsim::Fault::atExchange(1, fpsim::FaultKind::NoReply));
    uint32_t transport = 0;
    // With the 200 ms timeout, the withheld reply gives COMMUNICATE_FAIL, and the transport code
    // 0x80000013 separates it from the hang-up's 0x80000003 below.
    EXPECT_EQ(command(0xA1, reply, 200, &transport), CosRet::COMMUNICATE_FAIL);
    EXPECT_EQ(transport, 0x80000013u);

    // The line still works after both.
    ASSERT_EQ(command(0xA1, reply), CosRet::OK);
    EXPECT_EQ(reply.m_status, 0x00);

    m_line.hangUp();
    EXPECT_EQ(command(0xA1, reply, 3000, &transport), CosRet::COMMUNICATE_FAIL);
    EXPECT_EQ(transport, 0x80000003u);
}

} // namespace
