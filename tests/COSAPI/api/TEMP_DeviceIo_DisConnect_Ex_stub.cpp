// TEMPORARY: stands in for the transport layer's DeviceIo_DisConnect_Ex until
// the device-type registry is in the library; delete this file (stub and the
// tests below that steer it) when it is. The close tests in
// APIDefaults_test.cpp work with either.
#include <gtest/gtest.h>

#include <cstring>

#include "DevAPI.h"
#include "DeviceIo_Ret.h"

namespace
{
void *g_lastHandle = nullptr;
_deviceContext g_lastContext;
int g_calls = 0;
uint32_t g_answer = 0;
} // namespace

// Like the registry's dispatch: a missing handle is refused; otherwise the
// steered answer.
extern "C" uint32_t DeviceIo_DisConnect_Ex(void *handle, _deviceContext *ctx)
{
    ++g_calls;
    g_lastHandle = handle;
    if (ctx != nullptr)
        g_lastContext = *ctx;
    else
        std::memset(&g_lastContext, 0, sizeof(g_lastContext));
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    return g_answer;
}

namespace
{

class PlainDevAPI : public DevAPI
{
public:
    CosRet getSupportedDevInfo(uint32_t *) override { return CosRet::OK; }
    CosRet getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *) override
    {
        return CosRet::OK;
    }
};

class UninitDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_calls = 0;
        g_lastHandle = nullptr;
        g_answer = 0;
    }
    PlainDevAPI api;
    int handle = 0;
};

TEST_F(UninitDevice, ClosesTheHandleWithTheCallersContext)
{
    _cosDeviceContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.timeoutGiven = 1;
    ctx.timeout = 1500;
    ctx.direction = 2;
    EXPECT_EQ(api.uninitdevice(&handle, &ctx), CosRet::OK);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_lastHandle, &handle);
    EXPECT_EQ(g_lastContext.timeoutGiven, 1);
    EXPECT_EQ(g_lastContext.timeout, 1500u);
    EXPECT_EQ(g_lastContext.direction, 2u);
}

TEST_F(UninitDevice, MissingContextReadsAsZeros)
{
    EXPECT_EQ(api.uninitdevice(&handle, nullptr), CosRet::OK);
    EXPECT_EQ(g_lastContext.timeoutGiven, 0);
    EXPECT_EQ(g_lastContext.direction, 0u);
}

TEST_F(UninitDevice, TransportFailuresComeBackAsLibraryCodes)
{
    struct Row {
        DevRet transport;
        uint32_t library;
    };
    const Row rows[] = {
        {DevRet::PERMISSION_INVALID, 0x80000004},
        {DevRet::RECEIVE_DATA_INVALID, 0x8000000F},
        {DevRet::DEV_FUNC_INVALID, 0x8000001D},
        {DevRet::TIMEOUT, 0x8000001A},
    };
    for (const Row &row : rows) {
        g_answer = toU32(row.transport);
        EXPECT_EQ(toU32(api.uninitdevice(&handle, nullptr)), row.library) << std::hex << g_answer;
    }
    // An answer outside the transport's codes is still a failure.
    g_answer = 0x8000FFFF;
    EXPECT_EQ(api.uninitdevice(&handle, nullptr), CosRet::UNKOWN);
}

} // namespace
