/*
 * Checks the two BaseAPIEx helpers that copy a caller's _cosDeviceContext field by field, into a
 * _deviceContext or into another _cosDeviceContext, and the fixed byte layout both records must
 * keep. One filled source from filledContext drives the copy tests, and two templated checkers
 * compare either destination type field by field. The tests also confirm that a null source yields
 * an all-zero record and a null destination is refused. A last test shows that deleting a subclass
 * through a BaseAPIEx pointer runs the subclass destructor.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "BaseAPIEx.h"

namespace
{

// Lives in static storage so specialParam can point at something that outlives every test; the
// copy tests compare its address, not its value.
uint64_t g_idle = 300;

_cosDeviceContext filledContext()
{
    _cosDeviceContext c;
    // Zeroing first makes any padding bytes predictable, so only the fields set below differ from
    // zero.
    std::memset(&c, 0, sizeof(c));
    c.direction = 2;
    c.specialOp = 8;
    c.specialParam = &g_idle;
    // Each field gets a different non-zero pattern, so a swapped or dropped field fails its
    // comparison.
    c.flag1 = 0x11;
    c.baudRate = 115200;
    c.flowControl = 0x22;
    c.dataBits = 3;
    c.parity = 0x33;
    c.stopBits = 0x44;
    c.timeoutGiven = 1;
    // All eight bytes differ, so a copy narrowed to 32 bits would not match.
    c.timeout = 0x0123456789ABCDEFull;
    c.flag2 = 0x55;
    c.lunGiven = 1;
    c.lun = 0xA5A5A5A5u;
    return c;
}

// Templated on the destination so one field list checks both record types; specialParam is
// compared as a pointer, so the copy must carry the same address.
template <typename T> void expectSameFields(const _cosDeviceContext &s, const T &d)
{
    EXPECT_EQ(d.direction, s.direction);
    EXPECT_EQ(d.specialOp, s.specialOp);
    EXPECT_EQ(d.specialParam, s.specialParam);
    EXPECT_EQ(d.flag1, s.flag1);
    EXPECT_EQ(d.baudRate, s.baudRate);
    EXPECT_EQ(d.flowControl, s.flowControl);
    EXPECT_EQ(d.dataBits, s.dataBits);
    EXPECT_EQ(d.parity, s.parity);
    EXPECT_EQ(d.stopBits, s.stopBits);
    EXPECT_EQ(d.timeoutGiven, s.timeoutGiven);
    EXPECT_EQ(d.timeout, s.timeout);
    EXPECT_EQ(d.flag2, s.flag2);
    EXPECT_EQ(d.lunGiven, s.lunGiven);
    EXPECT_EQ(d.lun, s.lun);
}

template <typename T> void expectAllZero(const T &d)
{
    EXPECT_EQ(d.direction, 0u);
    EXPECT_EQ(d.specialOp, 0u);
    EXPECT_EQ(d.specialParam, nullptr);
    EXPECT_EQ(d.flag1, 0);
    EXPECT_EQ(d.baudRate, 0u);
    EXPECT_EQ(d.flowControl, 0);
    EXPECT_EQ(d.dataBits, 0);
    EXPECT_EQ(d.parity, 0);
    EXPECT_EQ(d.stopBits, 0);
    EXPECT_EQ(d.timeoutGiven, 0);
    EXPECT_EQ(d.timeout, 0u);
    EXPECT_EQ(d.flag2, 0);
    EXPECT_EQ(d.lunGiven, 0);
    EXPECT_EQ(d.lun, 0u);
}

TEST(DeviceContext, DevctxCopiesEveryField)
{
    const _cosDeviceContext src = filledContext();
    _deviceContext dst;
    // The 0xEE fill means a field the copy skips keeps a visible non-zero value instead of
    // matching by accident.
    std::memset(&dst, 0xEE, sizeof(dst));
    EXPECT_EQ(BaseAPIEx::init_devctx(&src, &dst), CosRet::OK);
    expectSameFields(src, dst);
}

TEST(DeviceContext, CosctxCopiesEveryField)
{
    const _cosDeviceContext src = filledContext();
    _cosDeviceContext dst;
    std::memset(&dst, 0xEE, sizeof(dst));
    EXPECT_EQ(BaseAPIEx::init_cosctx(&src, &dst), CosRet::OK);
    expectSameFields(src, dst);
}

// The caller's record has a fixed 64-byte layout: the timeout pair sits on
// its own 8-byte boundary behind the serial settings.
TEST(DeviceContext, FixedLayout)
{
    // Any change to field order or field sizes breaks these offsets; both record types must agree
    // on where the timeout pair sits and on the 64-byte total.
    EXPECT_EQ(offsetof(_cosDeviceContext, specialOp), 4u);
    EXPECT_EQ(offsetof(_cosDeviceContext, specialParam), 8u);
    EXPECT_EQ(offsetof(_cosDeviceContext, baudRate), 20u);
    EXPECT_EQ(offsetof(_cosDeviceContext, stopBits), 27u);
    EXPECT_EQ(offsetof(_cosDeviceContext, timeoutGiven), 32u);
    EXPECT_EQ(offsetof(_cosDeviceContext, timeout), 40u);
    EXPECT_EQ(sizeof(_cosDeviceContext), 64u);
    EXPECT_EQ(offsetof(_deviceContext, timeoutGiven), 32u);
    EXPECT_EQ(offsetof(_deviceContext, timeout), 40u);
    EXPECT_EQ(sizeof(_deviceContext), 64u);
}

TEST(DeviceContext, NullSourceGivesZeros)
{
    _deviceContext dev;
    std::memset(&dev, 0xEE, sizeof(dev));
    // With no source the destination is cleared rather than left alone, and the call still reports
    // OK.
    EXPECT_EQ(BaseAPIEx::init_devctx(nullptr, &dev), CosRet::OK);
    expectAllZero(dev);

    _cosDeviceContext cos;
    std::memset(&cos, 0xEE, sizeof(cos));
    EXPECT_EQ(BaseAPIEx::init_cosctx(nullptr, &cos), CosRet::OK);
    expectAllZero(cos);
}

TEST(DeviceContext, NullDestinationRefused)
{
    const _cosDeviceContext src = filledContext();
    // The destination is checked first, so a call with both pointers null also returns the
    // destination error.
    EXPECT_EQ(toU32(BaseAPIEx::init_devctx(&src, nullptr)), 0x80000002u);
    EXPECT_EQ(toU32(BaseAPIEx::init_cosctx(&src, nullptr)), 0x80000002u);
    EXPECT_EQ(toU32(BaseAPIEx::init_devctx(nullptr, nullptr)), 0x80000002u);
    EXPECT_EQ(toU32(BaseAPIEx::init_cosctx(nullptr, nullptr)), 0x80000002u);
}

TEST(DeviceContext, ChangingTheCopyLeavesTheCallersRecord)
{
    const _cosDeviceContext src = filledContext();
    _cosDeviceContext caller = src;
    _deviceContext copy;
    ASSERT_EQ(BaseAPIEx::init_devctx(&caller, &copy), CosRet::OK);
    // Changing the copy must leave the caller's record as it was, which shows the destination
    // holds its own values.
    copy.direction = 1;
    copy.specialOp = 0;
    expectSameFields(src, caller);
}

// Its destructor sets the flag it was given, so the test can see whether delete through a base
// pointer reached the derived destructor.
class ProbeTransport : public BaseAPIEx
{
public:
    explicit ProbeTransport(bool *destroyed) : destroyed_(destroyed) {}
    ~ProbeTransport() override { *destroyed_ = true; }

private:
    bool *destroyed_;
};

TEST(BaseAPIEx, DefaultMutexSetUpSucceedsAndDeleteReachesSubclass)
{
    bool destroyed = false;
    BaseAPIEx *transport = new ProbeTransport(&destroyed);
    const char path[] = "0003:0012:00";
    // Only the destructor is overridden, so this runs the base initCommunicateMutex; the length
    // leaves out the terminating zero, and a null path of length zero also succeeds.
    EXPECT_EQ(transport->initCommunicateMutex(path, sizeof(path) - 1), CosRet::OK);
    EXPECT_EQ(transport->initCommunicateMutex(nullptr, 0), CosRet::OK);
    delete transport;
    EXPECT_TRUE(destroyed);
}

} // namespace
