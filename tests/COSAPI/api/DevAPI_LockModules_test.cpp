// The lock modules' shared operations refuse what they must before anything
// reaches a transport: a switch to the loader in another form than the
// module's, and every operation of an object without a transport.
#include <gtest/gtest.h>

#include <cstdint>

#include "DevAPI_LockModules.h"

namespace
{

struct LockObjects {
    BaseAPIEx_HIDKey hidTransport;
    BaseAPIEx_SerialLockFPModule serialTransport;
    DevAPI_HIDLockFPModule hid{&hidTransport};
    DevAPI_SerialLockFPModule serial{&serialTransport};
    DevAPI_HIDLockFPModule hidWithout{nullptr};
    DevAPI_SerialLockFPModule serialWithout{nullptr};
};

TEST(LockModules, TheSwitchToTheLoaderTakesOnlyTheModuleForm)
{
    LockObjects o;
    for (DevAPI *api : {static_cast<DevAPI *>(&o.hid), static_cast<DevAPI *>(&o.serial)}) {
        for (int selector : {0, 2, -1})
            EXPECT_EQ(api->toLoader(nullptr, nullptr, uint64_t{0}, uint64_t{0}, selector), CosRet::ARGUMENTBAD)
                << selector;
    }
}

TEST(LockModules, WithoutATransportEveryOperationIsRefused)
{
    LockObjects o;
    const unsigned char data[2] = {0x01, 0x02};
    unsigned char out[8] = {};
    for (DevAPI *api : {static_cast<DevAPI *>(&o.hidWithout), static_cast<DevAPI *>(&o.serialWithout)}) {
        unsigned long outLength = sizeof out;
        EXPECT_EQ(api->toLoader(nullptr, nullptr, uint64_t{0}, uint64_t{0}, 1), CosRet::BASEAPI_INVALID);
        EXPECT_EQ(api->clearCOS(nullptr, nullptr), CosRet::BASEAPI_INVALID);
        EXPECT_EQ(api->sendCommand(nullptr, nullptr, data, 2ul, out, &outLength), CosRet::BASEAPI_INVALID);
        EXPECT_EQ(api->sendCommandEx(nullptr, nullptr, COSAPI_CMDSET_MODULE_FRAME, data, 2ul, out, &outLength),
                  CosRet::BASEAPI_INVALID);
        EXPECT_EQ(outLength, sizeof out);
    }
    EXPECT_EQ(o.hidWithout.fpModuleToLoader(nullptr, nullptr), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(o.serialWithout.clearUserCOS(nullptr, nullptr), CosRet::BASEAPI_INVALID);
}

} // namespace
