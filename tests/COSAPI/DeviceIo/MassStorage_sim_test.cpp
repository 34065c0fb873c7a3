// The mass-storage bridge end to end: the bridge protocol's command blocks go
// through the registry's SCSI row and the SG_IO seam to a simulated bridge
// and module, and the module's replies come back as the bytes transferred.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fpsim/ScsiBridge.h>
#include <fpsim/SimModule.h>
#include <scsi/sg.h>
#include <unistd.h>

#include "CmdProtocal_FelvoModule.h"
#include "DeviceIo.h"
#include "MassStorage.h"

namespace fs = std::filesystem;

namespace
{

using Bytes = std::vector<uint8_t>;

fpsim::ScsiBridge *g_bridge = nullptr;

int bridgeIoctl(int, unsigned long request, void *arg)
{
    if (request != SG_IO || g_bridge == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    return g_bridge->handleSgIo(arg);
}

class FelvoBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_bridge = &m_bridge;
        MassStorage_Seams seams;
        seams.ioctlFn = bridgeIoctl;
        MassStorage_Inner_SetSeams(&seams);
        const char *base = std::getenv("ZEL_TEST_TMP");
        const fs::path root = (base != nullptr && *base != '\0') ? base : fs::temp_directory_path();
        fs::create_directories(root);
        m_node = (root / ("felvo-node-" + std::to_string(::getpid()))).string();
        std::ofstream(m_node).put('\0');
        _deviceEnumElement element{};
        element.type = 34; // the bridge's SCSI row
        m_node.copy(element.path, sizeof element.path - 1);
        ASSERT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &m_handle), 0u);
    }
    void TearDown() override
    {
        EXPECT_EQ(DeviceIo_DisConnect_Ex(m_handle, nullptr), 0u);
        MassStorage_Inner_SetSeams(nullptr);
        g_bridge = nullptr;
        std::error_code ec;
        fs::remove(m_node, ec);
    }

    // One bridge exchange as the transport object runs it: the write command
    // with the frame, then the read command for `readLen` bytes. Returns the
    // first failing transport code, else the protocol's code for the reply.
    uint32_t exchange(uint8_t command, const Bytes &data, CmdSet_SModule &reply,
                      uint64_t *transferred = nullptr,
                      uint64_t readLen = ProtocalParam_FelvoModule::kDefaultReadLen)
    {
        CmdSet_SModule request;
        EXPECT_EQ(request.compose(command, data.empty() ? nullptr : data.data(), data.size()), CosRet::OK);
        ProtocalParam_FelvoModule param;
        Bytes out(102400);
        uint64_t outLen = out.size();
        param.m_write = 1;
        EXPECT_EQ(m_protocol.wrapCmd(nullptr, &param, &request, out.data(), &outLen), CosRet::OK);
        _deviceContext ctx{};
        ctx.direction = 1;
        Bytes in(102400);
        uint64_t inLen = in.size();
        uint32_t rc = DeviceIo_SendCmd_Ex(m_handle, &ctx, out.data(), outLen, in.data(), &inLen);
        if (rc != 0)
            return rc;

        param.m_write = 0;
        outLen = out.size();
        EXPECT_EQ(m_protocol.wrapCmd(nullptr, &param, &request, out.data(), &outLen), CosRet::OK);
        ctx.direction = 2;
        inLen = readLen;
        rc = DeviceIo_SendCmd_Ex(m_handle, &ctx, out.data(), outLen, in.data(), &inLen);
        if (rc != 0)
            return rc;
        if (transferred != nullptr)
            *transferred = inLen;
        EXPECT_EQ(reply.resetInData(), CosRet::OK);
        return static_cast<uint32_t>(m_protocol.unwrapCmd(nullptr, &param, in.data(), inLen, &reply));
    }

    fpsim::SimModule m_module;
    fpsim::ScsiBridge m_bridge{m_module};
    CmdProtocal_FelvoModule m_protocol;
    void *m_handle = nullptr;
    std::string m_node;
};

TEST_F(FelvoBridgeTest, ModuleIdentifierComesBackAsTheBytesTransferred)
{
    CmdSet_SModule reply;
    uint64_t transferred = 0;
    ASSERT_EQ(exchange(0xFC, {}, reply, &transferred), 0u);
    EXPECT_EQ(reply.m_status, 0x00);
    EXPECT_EQ(Bytes(reply.m_inData, reply.m_inData + reply.m_inDataLen), Bytes(32, 0x5A));
    EXPECT_EQ(transferred, 10u + 1u + 32u) << "the reply frame alone, not the 1000 bytes asked for";
    EXPECT_EQ(m_bridge.writes(), 1u);
    EXPECT_EQ(m_bridge.reads(), 1u);
}

TEST_F(FelvoBridgeTest, WithheldCutAndUnpluggedRepliesFail)
{
    CmdSet_SModule reply;
    // A withheld reply: the read times out.
    m_module.addFault(fpsim::Fault::atExchange(0, fpsim::FaultKind::NoReply));
    EXPECT_EQ(exchange(0xFC, {}, reply), 0x80000003u);
    // The next exchange is answered again.
    ASSERT_EQ(exchange(0xFC, {}, reply), 0u);

    // A reply cut short: the frame's length field runs past the bytes
    // transferred, so no filler is read as part of it.
    m_module.addFault(fpsim::Fault::atExchange(2, fpsim::FaultKind::ShortReply, 1));
    uint64_t transferred = 0;
    EXPECT_EQ(exchange(0xFC, {}, reply, &transferred), 0x8000000Fu);
    EXPECT_EQ(transferred, 42u);

    // A corrupted reply.
    m_module.addFault(fpsim::Fault::atExchange(3, fpsim::FaultKind::BadCrc));
    EXPECT_EQ(exchange(0xFC, {}, reply), 0x8000000Fu);

    // A module that leaves the bus: the write itself fails.
    m_module.addFault(fpsim::Fault::atExchange(4, fpsim::FaultKind::Unplug));
    EXPECT_EQ(exchange(0xFC, {}, reply), 0x80000003u);
}

TEST_F(FelvoBridgeTest, AReadWithNothingWaitingFails)
{
    const Bytes read = {0x10, 0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    _deviceContext ctx{};
    ctx.direction = 2;
    Bytes in(1000);
    uint64_t inLen = in.size();
    EXPECT_EQ(DeviceIo_SendCmd_Ex(m_handle, &ctx, read.data(), read.size(), in.data(), &inLen), 0x80000003u);
    EXPECT_EQ(inLen, 1000u);
}

} // namespace
