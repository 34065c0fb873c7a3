// The function interface in-process: the module simulator as device type 117
// (its row wrapped to count opens and closes), an unrelated device on a user
// row of a type without a family, enumeration, connection and disconnection,
// and the failures that must leave no handle and no context behind.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSAPI_Inner.h"
#include "COSCommon.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "DefaultAPI.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"

namespace
{

constexpr uint32_t kOK = 0;

// The simulator's row, counting opens and closes; a close can be made to fail
// once without closing (the transport keeps the handle, as a failed close
// does).
struct Counts {
    // Successful opens through the counting row.
    int connects = 0;
    // Successful closes that reached the simulator.
    int disconnects = 0;
    // How many upcoming closes to answer with 0x80000003 without reaching the simulator, which
    // leaves the handle open.
    int closesToRefuse = 0;
};
// Global because the row holds plain function pointers with no user data; each SetUp resets it.
Counts g_counts;

uint32_t countingEnum(const _cosDeviceContext *c, char *buffer, uint64_t *length, uint64_t *count)
{
    // Passes straight through; only connect and disconnect are counted.
    return fpsim::deviceio::functionList().EnumDevice(c, buffer, length, count);
}
uint32_t countingConnect(const char *path, const _cosDeviceContext *c, void **handle)
{
    const uint32_t rc = fpsim::deviceio::functionList().Connect(path, c, handle);
    // Only successful opens count, so a refused connect cannot unbalance the check in TearDown.
    if (rc == 0)
        ++g_counts.connects;
    return rc;
}
uint32_t countingDisConnect(void *handle, const _cosDeviceContext *c)
{
    // The refusal comes before the simulator is called, so its handle stays open and a later close
    // still matches the same open.
    if (g_counts.closesToRefuse > 0) {
        --g_counts.closesToRefuse;
        return 0x80000003;
    }
    const uint32_t rc = fpsim::deviceio::functionList().DisConnect(handle, c);
    if (rc == 0)
        ++g_counts.disconnects;
    return rc;
}
uint32_t countingSend(void *handle, const _deviceContext *c, const uint8_t *request, uint64_t length,
                      uint8_t *reply, uint64_t *replyLength)
{
    return fpsim::deviceio::functionList().SendCmd(handle, c, request, length, reply, replyLength);
}
uint32_t countingReset(void *handle, const _deviceContext *c, uint8_t *reply, uint64_t *replyLength)
{
    return fpsim::deviceio::functionList().Reset(handle, c, reply, replyLength);
}
// Entries are in the order _deviceFuncList expects: enumerate, connect, disconnect, send, reset.
const _deviceFuncList kCountingRow = {countingEnum, countingConnect, countingDisConnect, countingSend,
                                      countingReset};

// A device of another kind on a user row whose type no family serves.
constexpr uint32_t kUnrelatedType = 121;
// Reports one device. With no buffer it returns the needed length and success, and with too small
// a buffer the needed length and 0x80000006. Otherwise it copies the path with its terminating
// zero.
uint32_t unrelatedEnum(const _cosDeviceContext *, char *buffer, uint64_t *length, uint64_t *count)
{
    static const char path[] = "unrelated:0001";
    *count = 1;
    if (buffer == nullptr || *length < sizeof path) {
        *length = sizeof path;
        return buffer == nullptr ? 0 : 0x80000006;
    }
    std::memcpy(buffer, path, sizeof path);
    *length = sizeof path;
    return 0;
}
// Only enumeration is filled in; the tests never connect to this device.
const _deviceFuncList kUnrelatedRow = {unrelatedEnum, nullptr, nullptr, nullptr, nullptr};

class COSAPISim : public ::testing::Test
{
protected:
    // Registers the in-process simulator as type 117, then replaces that row with the counting
    // wrappers, which forward to the simulator's own function list.
    void SetUp() override
    {
        g_counts = {};
        ASSERT_EQ(device_.registerAs(117), kOK);
        ASSERT_EQ(DeviceIo_AddUserDeviceType(117, &kCountingRow), kOK);
        ASSERT_EQ(DeviceIo_AddUserDeviceType(kUnrelatedType, &kUnrelatedRow), kOK);
    }
    void TearDown() override
    {
        DeviceIo_DeleteUserDeviceType(kUnrelatedType);
        // Every test must end with each counted open matched by a close.
        EXPECT_EQ(g_counts.connects, g_counts.disconnects) << "a handle was left open";
    }

    // Builds an element as enumeration would, with the simulator's path and a chosen cos type;
    // strcpy relies on the path fitting in e.path.
    _COSAPI_ENUM_ELEMENT element(uint32_t cosType) const
    {
        _COSAPI_ENUM_ELEMENT e{};
        e.cosType = cosType;
        std::strcpy(e.path, device_.path().c_str());
        return e;
    }

    fpsim::SimModule sim_;
    fpsim::deviceio::InProcessDevice device_{sim_};
};

// Calls enumeration twice: a null buffer gets the total, then a buffer of exactly that size must
// report the same count.
std::vector<_COSAPI_ENUM_ELEMENT> enumerateAll()
{
    uint64_t total = 0;
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &total), kOK);
    std::vector<_COSAPI_ENUM_ELEMENT> elements(total);
    uint64_t count = total;
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, elements.data(), &count), kOK);
    EXPECT_EQ(count, total);
    elements.resize(count);
    return elements;
}

TEST_F(COSAPISim, EnumerationOffersTheModuleAsItsFourFamiliesAndSkipsTheUnrelatedDevice)
{
    // The unrelated device is there for the transport layer ...
    std::vector<_deviceEnumElement> raw(256);
    uint64_t rawCount = raw.size();
    // 256 slots is taken to be room enough for every registered device.
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, raw.data(), &rawCount), kOK);
    bool unrelatedSeen = false;
    for (uint64_t i = 0; i < rawCount; ++i)
        unrelatedSeen |= raw[i].type == kUnrelatedType;
    ASSERT_TRUE(unrelatedSeen);

    // ... but does not hide the module, and yields no element itself.
    std::vector<uint32_t> moduleTypes;
    for (const _COSAPI_ENUM_ELEMENT &e : enumerateAll()) {
        EXPECT_NE(std::string(e.path), "unrelated:0001");
        if (std::string(e.path) == device_.path())
            moduleTypes.push_back(e.cosType);
    }
    // One bus device appears as four elements, one per family, in the order 202, 201, 203, 204;
    // enumerating opens no handle.
    EXPECT_EQ(moduleTypes, (std::vector<uint32_t>{202, 201, 203, 204}));
    EXPECT_EQ(g_counts.connects, 0);
}

TEST_F(COSAPISim, EnumerationRoomOneShortReportsTheTotal)
{
    uint64_t total = 0;
    ASSERT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &total), kOK);
    ASSERT_GE(total, 4u);
    std::vector<_COSAPI_ENUM_ELEMENT> elements(total);
    // One element short: the call returns BUFFER_TOO_SMALL and raises count to the total needed.
    uint64_t count = total - 1;
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, elements.data(), &count), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(count, total);
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, elements.data(), nullptr), toU32(CosRet::ARGUMENTBAD));

    // With the module off the bus its four elements go.
    device_.unplug();
    uint64_t without = 0;
    ASSERT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &without), kOK);
    // Only the module's four elements go; other devices still count.
    EXPECT_EQ(without, total - 4);
}

TEST_F(COSAPISim, EachFamilyConnectsAndDisconnectsReleasingEverything)
{
    for (uint32_t cos : {202u, 201u, 203u, 204u}) {
        _COSAPI_ENUM_ELEMENT e = element(cos);
        _COSAPIContext *context = nullptr;
        // Connect opens exactly one handle and builds a context holding the cos type, an instance
        // with a device object, and the handle; DisConnect closes the handle.
        ASSERT_EQ(COSAPI_Connect(&e, nullptr, &context), kOK) << cos;
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->cosType, cos);
        ASSERT_NE(context->instance, nullptr);
        EXPECT_NE(context->instance->m_devAPI, nullptr);
        EXPECT_NE(context->handle, nullptr);
        EXPECT_EQ(g_counts.connects - g_counts.disconnects, 1);
        EXPECT_EQ(COSAPI_DisConnect(context, nullptr), kOK) << cos;
        EXPECT_EQ(g_counts.connects, g_counts.disconnects) << cos;
    }
}

TEST_F(COSAPISim, ConnectionsThatCannotBeMadeOpenNothing)
{
    // A non-null sentinel shows that a failed connect leaves the output unwritten.
    _COSAPIContext *const untouched = reinterpret_cast<_COSAPIContext *>(0x1);
    _COSAPIContext *context = untouched;
    _COSAPI_ENUM_ELEMENT unknown = element(2);
    // Type 2 has no family, so Connect rejects it before opening anything; a path the bus does not
    // have fails the open with 0x80000001.
    EXPECT_EQ(COSAPI_Connect(&unknown, nullptr, &context), toU32(CosRet::DEV_TYPE_UNSUPPORT));
    _COSAPI_ENUM_ELEMENT elsewhere = element(202);
    std::strcpy(elsewhere.path, "0009:0009:00");
    EXPECT_EQ(COSAPI_Connect(&elsewhere, nullptr, &context), 0x80000001u);
    EXPECT_EQ(context, untouched);
    EXPECT_EQ(g_counts.connects, 0);

    _COSAPI_ENUM_ELEMENT e = element(202);
    EXPECT_EQ(COSAPI_Connect(nullptr, nullptr, &context), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_Connect(&e, nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_DisConnect(nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
}

// Test device objects: how initdevice and uninitdevice answer, and whether
// the object was destroyed.
int g_devicesDestroyed = 0;
// What the next TestDevice initdevice returns; reset in SetUp.
CosRet g_initAnswer = CosRet::OK;
CosRet g_uninitAnswer = CosRet::OK; // a failure answers without closing

// A DevAPI with default answers except for the two lifecycle calls; its destructor counts, so
// tests can see whether the instance was released.
struct TestDevice : DefaultAnswers<DevAPI> {
    ~TestDevice() override { ++g_devicesDestroyed; }
    CosRet initdevice(void *, _cosDeviceContext *, const uint8_t *path, uint64_t length) override
    {
        // Connect passes the path in a 512-byte buffer.
        EXPECT_EQ(length, 512u);
        EXPECT_NE(path, nullptr);
        return g_initAnswer;
    }
    CosRet uninitdevice(void *handle, _cosDeviceContext *context) override
    {
        if (g_uninitAnswer != CosRet::OK)
            return g_uninitAnswer;
        // On success it defers to the base uninitdevice, whose close reaches the counting row.
        return DevAPI::uninitdevice(handle, context);
    }
};

// Builds an instance with a BaseAPIEx_WBFKey transport and a TestDevice as its device object;
// every other slot is null.
CosRet testDeviceInstance(void *, _COSAPI_COSTYPE, COSInstance **out)
{
    *out = new COSInstance(new BaseAPIEx_WBFKey(), new TestDevice(), nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return CosRet::OK;
}
CosRet instanceWithoutDevice(void *, _COSAPI_COSTYPE, COSInstance **out)
{
    *out = new COSInstance(new BaseAPIEx_WBFKey(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return CosRet::OK;
}
// Reports an allocation failure and hands back no instance.
CosRet noInstance(void *, _COSAPI_COSTYPE, COSInstance **out)
{
    *out = nullptr;
    return CosRet::HOST_MEMORY;
}

class COSAPISimTestDevice : public COSAPISim
{
protected:
    void SetUp() override
    {
        COSAPISim::SetUp();
        g_devicesDestroyed = 0;
        g_initAnswer = CosRet::OK;
        g_uninitAnswer = CosRet::OK;
    }
};

TEST_F(COSAPISimTestDevice, AFailedPreparationClosesTheHandleAndLeavesNoContext)
{
    struct Case {
        const char *what;
        // Replaces the normal instance builder, so each failure on the connect path can be forced.
        COSAPI_InstanceBuilder build;
        CosRet init;
        CosRet expected;
        int destroyed;
    };
    const Case cases[] = {
        {"initdevice fails", testDeviceInstance, CosRet::DEV_AUTH_FAIL, CosRet::DEV_AUTH_FAIL, 1},
        {"no device object", instanceWithoutDevice, CosRet::OK, CosRet::NOT_SUPPORTED, 0},
        {"no instance", noInstance, CosRet::OK, CosRet::HOST_MEMORY, 0},
    };
    for (const Case &c : cases) {
        g_counts = {};
        g_devicesDestroyed = 0;
        g_initAnswer = c.init;
        _COSAPI_ENUM_ELEMENT e = element(202);
        _COSAPIContext *const untouched = reinterpret_cast<_COSAPIContext *>(0x1);
        _COSAPIContext *context = untouched;
        // Each failure comes after the handle was opened, so Inner_Connect must close it once and
        // leave context unwritten; a device object is destroyed only if one was built.
        EXPECT_EQ(COSAPI_Inner_Connect(&e, nullptr, c.build, &context), c.expected) << c.what;
        EXPECT_EQ(context, untouched) << c.what;
        EXPECT_EQ(g_counts.connects, 1) << c.what;
        EXPECT_EQ(g_counts.disconnects, 1) << c.what;
        EXPECT_EQ(g_devicesDestroyed, c.destroyed) << c.what;
    }
}

TEST_F(COSAPISimTestDevice, AFailedDisconnectionStillClosesAndFreesTheHandle)
{
    _COSAPI_ENUM_ELEMENT e = element(202);
    // The device object answers a failure without closing.
    _COSAPIContext *context = nullptr;
    ASSERT_EQ(COSAPI_Inner_Connect(&e, nullptr, testDeviceInstance, &context), CosRet::OK);
    // uninitdevice answers DEV_BUSY without closing; DisConnect passes that code on but still
    // closes the handle and destroys the device object.
    g_uninitAnswer = CosRet::DEV_BUSY;
    EXPECT_EQ(COSAPI_DisConnect(context, nullptr), toU32(CosRet::DEV_BUSY));
    EXPECT_EQ(g_counts.disconnects, 1);
    EXPECT_EQ(g_devicesDestroyed, 1);

    // The transport refuses the device object's close once.
    g_uninitAnswer = CosRet::OK;
    ASSERT_EQ(COSAPI_Inner_Connect(&e, nullptr, testDeviceInstance, &context), CosRet::OK);
    // The device object's close reaches the counting row and is refused once; DisConnect returns
    // that code and still closes, making the second disconnect.
    g_counts.closesToRefuse = 1;
    EXPECT_EQ(COSAPI_DisConnect(context, nullptr), 0x80000003u);
    EXPECT_EQ(g_counts.disconnects, 2);

    // A connection without a device object.
    void *handle = nullptr;
    // Opens a handle at the transport level and wraps it in a context with no device object, so
    // DisConnect reports NOT_SUPPORTED yet still closes the handle.
    _deviceEnumElement raw{117, {}};
    std::strcpy(raw.path, device_.path().c_str());
    ASSERT_EQ(DeviceIo_Connect_Ex(&raw, nullptr, &handle), kOK);
    ASSERT_EQ(COSAPI_Inner_InitContext(handle, 202, instanceWithoutDevice, &context), CosRet::OK);
    EXPECT_EQ(COSAPI_DisConnect(context, nullptr), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(g_counts.disconnects, 3);
}

} // namespace
