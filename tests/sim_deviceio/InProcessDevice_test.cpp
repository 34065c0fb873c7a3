// The simulated module as a DeviceIo row: enumeration and paths across
// re-enumeration, exchanges in one call or split by direction, the special
// operation that moves nothing, and each kind of reply the module can give
// (bytes, late bytes, none, gone).
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "DeviceIo.h"
#include "DeviceIo_Ret.h"
#include "fpsim/SimModule.h"
#include "fpsim/Wire.h"
#include "fpsim/deviceio/InProcessDevice.h"

namespace
{

using fpsim::Bytes;
using fpsim::SimModule;
using fpsim::deviceio::InProcessDevice;

// Success code returned by the row's entries.
constexpr uint32_t kOK = 0;

// The module row's own function list, called directly rather than looked up through the registry.
const _deviceFuncList &row()
{
    return fpsim::deviceio::functionList();
}

// Paths the row's enumerator reports.
std::vector<std::string> enumerate()
{
    // The first call, with no buffer, reports the bytes needed and the path count. The second
    // fills a buffer of that size. Paths come back NUL-separated, so the loop reads each as a C
    // string and steps past its NUL, stopping at the count or at the returned length.
    uint64_t length = 0, count = 0;
    EXPECT_EQ(row().EnumDevice(nullptr, nullptr, &length, &count), kOK);
    std::vector<char> buffer(length);
    uint64_t capacity = buffer.size();
    EXPECT_EQ(row().EnumDevice(nullptr, buffer.data(), &capacity, &count), kOK);
    std::vector<std::string> paths;
    size_t offset = 0;
    for (uint64_t i = 0; i < count && offset < capacity; ++i) {
        paths.emplace_back(buffer.data() + offset);
        offset += paths.back().size() + 1;
    }
    return paths;
}

_deviceContext contextWith(uint32_t direction, uint64_t timeoutMs = 0)
{
    _deviceContext c{};
    c.direction = direction;
    c.timeoutGiven = timeoutMs != 0;
    c.timeout = timeoutMs;
    return c;
}

struct Exchange {
    uint32_t rc;
    Bytes reply;
};

Exchange transfer(void *handle, const Bytes &request, const _deviceContext *context = nullptr)
{
    // One SendCmd writes the request and reads the reply. The 102400-byte buffer leaves room for
    // any reply here. On an error code the reply is emptied, so callers compare only the code.
    Bytes reply(102400);
    uint64_t length = reply.size();
    const uint32_t rc = row().SendCmd(handle, context, request.data(), request.size(), reply.data(), &length);
    reply.resize(rc == kOK ? length : 0);
    return {rc, reply};
}

Exchange receive(void *handle, uint64_t timeoutMs = 0)
{
    // Read-only call: direction 2, no request bytes, optional timeout.
    const _deviceContext c = contextWith(2, timeoutMs);
    Bytes reply(102400);
    uint64_t length = reply.size();
    const uint32_t rc = row().SendCmd(handle, &c, nullptr, 0, reply.data(), &length);
    reply.resize(rc == kOK ? length : 0);
    return {rc, reply};
}

uint32_t send(void *handle, const Bytes &bytes)
{
    // Write-only call with direction 1. No reply buffer or length pointer is passed.
    const _deviceContext c = contextWith(1);
    return row().SendCmd(handle, &c, bytes.data(), bytes.size(), nullptr, nullptr);
}

void *open(const std::string &path)
{
    // EXPECT rather than ASSERT, so a failed connect is reported and the null handle is still
    // returned to the test.
    void *handle = nullptr;
    EXPECT_EQ(row().Connect(path.c_str(), nullptr, &handle), kOK) << path;
    return handle;
}

// The information bytes of 0xA1 as the module is configured.
Bytes infoOf(const SimModule &sim)
{
    const fpsim::ModuleConfig c = sim.config();
    Bytes info(c.versionWord.begin(), c.versionWord.end());
    info.push_back(c.capacity);
    info.push_back(c.firstIndex);
    info.insert(info.end(), c.serial.begin(), c.serial.end());
    return info;
}

TEST(InProcessDevice, EnumeratesOnePathWithTheUsbLayout)
{
    SimModule sim;
    InProcessDevice device(sim);
    // The default path is bus 1, address 2, interface 0. 14 bytes = 12 path characters + the
    // path's NUL + the NUL that closes the list.
    EXPECT_EQ(device.path(), "0001:0002:00");
    uint64_t length = 0, count = 0;
    ASSERT_EQ(row().EnumDevice(nullptr, nullptr, &length, &count), kOK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(length, 14u) << "the path, its NUL and one more NUL";

    char small[8];
    uint64_t capacity = sizeof small;
    // An 8-byte buffer is refused, and the 14 bytes needed are written back into capacity.
    EXPECT_EQ(row().EnumDevice(nullptr, small, &capacity, &count), toU32(DevRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(capacity, 14u);

    EXPECT_EQ(enumerate(), std::vector<std::string>{"0001:0002:00"});
    // A missing length pointer is refused as a bad argument.
    EXPECT_EQ(row().EnumDevice(nullptr, nullptr, nullptr, &count), toU32(DevRet::ARGUMENTBAD));
}

TEST(InProcessDevice, OptionsChooseBusAddressAndInterface)
{
    SimModule sim;
    fpsim::deviceio::DeviceOptions options;
    options.bus = 3;
    options.firstAddress = 0x12;
    options.interfaceNumber = 1;
    InProcessDevice device(sim, options);
    // Address 0x12 shows as 0012, so the address field is written in hexadecimal, four digits
    // wide. The interface takes two digits.
    EXPECT_EQ(device.path(), "0003:0012:01");
    EXPECT_EQ(device.address(), 0x12);
}

TEST(InProcessDevice, NothingToFindWithoutADevice)
{
    // With no InProcessDevice alive nothing is listed, and Connect sets the out handle to null
    // even though it held a non-null value.
    EXPECT_TRUE(enumerate().empty());
    void *handle = reinterpret_cast<void *>(1);
    EXPECT_EQ(row().Connect("0001:0002:00", nullptr, &handle), toU32(DevRet::UNKOWN));
    EXPECT_EQ(handle, nullptr);
}

TEST(InProcessDevice, OnlyOneAtATime)
{
    SimModule a, b;
    InProcessDevice first(a);
    // A second InProcessDevice throws while the first exists. An address of 128 is refused at
    // construction.
    EXPECT_THROW(InProcessDevice second(b), std::logic_error);
    fpsim::deviceio::DeviceOptions badAddress;
    badAddress.firstAddress = 128;
    EXPECT_THROW(InProcessDevice third(b, badAddress), std::invalid_argument);
}

TEST(InProcessDevice, ConnectsOnlyTheCurrentPath)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = nullptr;
    // Address 3 is not the current path. An empty path or a null out-pointer is a bad argument. A
    // 600-character path gets its own refusal code.
    EXPECT_EQ(row().Connect("0001:0003:00", nullptr, &handle), toU32(DevRet::UNKOWN));
    EXPECT_EQ(row().Connect("", nullptr, &handle), toU32(DevRet::ARGUMENTBAD));
    EXPECT_EQ(row().Connect("0001:0002:00", nullptr, nullptr), toU32(DevRet::ARGUMENTBAD));
    const std::string tooLong(600, 'a');
    EXPECT_EQ(row().Connect(tooLong.c_str(), nullptr, &handle), 0x8000000Fu);
    handle = open("0001:0002:00");
    ASSERT_NE(handle, nullptr);
    // Reset with neither a buffer nor a length pointer succeeds.
    EXPECT_EQ(row().Reset(handle, nullptr, nullptr, nullptr), kOK);
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
    EXPECT_EQ(row().DisConnect(nullptr, nullptr), toU32(DevRet::ARGUMENTBAD));
}

TEST(InProcessDevice, OneCallExchangeReturnsTheModulesReply)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = open(device.path());
    // The module's reply to 0xA1 arrives whole in one call. parseModuleReply is called without a
    // key because this reply is not encrypted.
    const Exchange e = transfer(handle, fpsim::commandRequest(0xA1));
    ASSERT_EQ(e.rc, kOK);
    const fpsim::ModuleReply reply = fpsim::parseModuleReply(e.reply);
    ASSERT_EQ(reply.error, fpsim::WireError::None);
    EXPECT_EQ(reply.status, 0x00);
    EXPECT_EQ(reply.data, infoOf(sim));
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
}

TEST(InProcessDevice, SendAndReceiveMayBeSeparateCallsAndRequestsMayBeSplit)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = open(device.path());
    const Bytes request = fpsim::commandRequest(0xFC);
    // Four bytes are not a whole request, so the module does not run. It runs once the rest
    // arrives, and the reply waits until it is read.
    ASSERT_EQ(send(handle, Bytes(request.begin(), request.begin() + 4)), kOK);
    EXPECT_EQ(sim.exchanges(), 0u) << "no whole request yet";
    ASSERT_EQ(send(handle, Bytes(request.begin() + 4, request.end())), kOK);
    EXPECT_EQ(sim.exchanges(), 1u);
    const Exchange e = receive(handle);
    ASSERT_EQ(e.rc, kOK);
    EXPECT_EQ(fpsim::parseModuleReply(e.reply).data, sim.config().moduleId);

    // Two requests in one write: two replies, in order.
    Bytes both = fpsim::commandRequest(0xFC);
    const Bytes second = fpsim::commandRequest(0xA1);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_EQ(send(handle, both), kOK);
    EXPECT_EQ(fpsim::parseModuleReply(receive(handle).reply).data, sim.config().moduleId);
    EXPECT_EQ(fpsim::parseModuleReply(receive(handle).reply).data, infoOf(sim));
    EXPECT_EQ(receive(handle).rc, toU32(DevRet::TIMEOUT)) << "nothing left";
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
}

TEST(InProcessDevice, IdleCloserRequestMovesNothing)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = open(device.path());
    ASSERT_EQ(send(handle, fpsim::commandRequest(0xFC)), kOK);
    // Special operation 8 with parameter 800 returns success without sending the request or
    // delivering a reply. The length stays at the full 64 passed in.
    uint64_t idle = 800;
    _deviceContext c{};
    c.specialOp = 8;
    c.specialParam = &idle;
    const Bytes request = fpsim::commandRequest(0xA1);
    uint8_t reply[64];
    uint64_t length = sizeof reply;
    EXPECT_EQ(row().SendCmd(handle, &c, request.data(), request.size(), reply, &length), kOK);
    EXPECT_EQ(length, sizeof reply) << "no reply delivered";
    EXPECT_EQ(sim.exchanges(), 1u) << "no request sent";
    EXPECT_EQ(fpsim::parseModuleReply(receive(handle).reply).data, sim.config().moduleId)
        << "the reply queued before is still there";
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
}

TEST(InProcessDevice, WithheldReplyTimesOutAtOnce)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = open(device.path());
    sim.addFault(fpsim::Fault::onCommand(0xA1, fpsim::FaultKind::NoReply));
    const _deviceContext c = contextWith(0, 128);
    // The NoReply fault makes the one-call exchange end with TIMEOUT under a 128 ms timeout. The
    // next identical request is answered normally.
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xA1), &c).rc, toU32(DevRet::TIMEOUT));
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xA1), &c).rc, kOK) << "the module stays usable";
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
}

TEST(InProcessDevice, DelayedReplyArrivesWithinTheTimeoutOrForTheNextReceive)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = open(device.path());

    // A 20 ms delay fits within a 2000 ms timeout and is returned in the same call. A 300 ms delay
    // overruns a 20 ms timeout, so that call reports TIMEOUT. The reply is kept, and a later
    // receive with 2000 ms collects it.
    sim.addFault(fpsim::Fault::onCommand(0xFC, fpsim::FaultKind::Delay, 20));
    const _deviceContext generous = contextWith(0, 2000);
    const Exchange onTime = transfer(handle, fpsim::commandRequest(0xFC), &generous);
    ASSERT_EQ(onTime.rc, kOK);
    EXPECT_EQ(fpsim::parseModuleReply(onTime.reply).data, sim.config().moduleId);

    sim.addFault(fpsim::Fault::onCommand(0xFC, fpsim::FaultKind::Delay, 300));
    const _deviceContext tight = contextWith(0, 20);
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xFC), &tight).rc, toU32(DevRet::TIMEOUT));
    const Exchange late = receive(handle, 2000);
    ASSERT_EQ(late.rc, kOK);
    EXPECT_EQ(fpsim::parseModuleReply(late.reply).data, sim.config().moduleId);
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
}

TEST(InProcessDevice, ReplyLargerThanTheCallersBufferIsTakenOffTheBus)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = open(device.path());
    const Bytes request = fpsim::commandRequest(0xA1);
    // The reply does not fit in 8 bytes and needs 56: 7 envelope bytes + 10 frame bytes (8 header,
    // 2 CRC) + 1 status byte + 38 data bytes. The reply is still taken off the bus, so the next
    // receive times out.
    uint8_t reply[8];
    uint64_t length = sizeof reply;
    EXPECT_EQ(row().SendCmd(handle, nullptr, request.data(), request.size(), reply, &length),
              toU32(DevRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(length, 7u + 10u + 1u + 38u) << "the length needed";
    EXPECT_EQ(receive(handle).rc, toU32(DevRet::TIMEOUT));
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
}

TEST(InProcessDevice, UnplugFailsTheExchangeUntilPluggedAgainAtTheNextAddress)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = open(device.path());
    // The Unplug fault fails the exchange that triggers it with COMMUNICATE_FAIL. It also removes
    // the device from enumeration, and later exchanges on the handle fail too.
    sim.addFault(fpsim::Fault::onCommand(0xA1, fpsim::FaultKind::Unplug));
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xA1)).rc, toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_FALSE(device.present());
    EXPECT_TRUE(enumerate().empty());
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xFC)).rc, toU32(DevRet::COMMUNICATE_FAIL));

    // The module and the device are brought back separately. Plugging again takes the next
    // address, 3, so the old handle matches no current path.
    sim.replug();
    device.plug();
    EXPECT_EQ(device.path(), "0001:0003:00");
    EXPECT_EQ(enumerate(), std::vector<std::string>{"0001:0003:00"});
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xFC)).rc,
              toU32(DevRet::COMMUNICATE_FAIL)) << "the old handle is dead";
    void *again = open(device.path());
    EXPECT_EQ(transfer(again, fpsim::commandRequest(0xFC)).rc, kOK);
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
    EXPECT_EQ(row().DisConnect(again, nullptr), kOK);
}

TEST(InProcessDevice, ToTheLoaderAndBackChangesThePathEachTime)
{
    SimModule sim;
    InProcessDevice device(sim);
    void *handle = open(device.path());
    // Command 0xFD with four zero bytes switches the module to the loader. The reply comes first;
    // then the device reappears at the next address and the old handle fails.
    const Exchange toLoader = transfer(handle, fpsim::commandRequest(0xFD, Bytes(4, 0x00)));
    ASSERT_EQ(toLoader.rc, kOK);
    EXPECT_EQ(fpsim::parseModuleReply(toLoader.reply).status, 0x00) << "answered before leaving";
    EXPECT_EQ(device.path(), "0001:0003:00");
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xA1)).rc, toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);

    void *loader = open(device.path());
    // In loader mode the path takes APDUs, and INS 0x30 is answered with status word 0x9000.
    const Exchange serial = transfer(loader, fpsim::apduRequest(0x00, 0x30, 0x00, 0x00, 0));
    ASSERT_EQ(serial.rc, kOK);
    EXPECT_EQ(fpsim::parseApduReply(serial.reply).sw, 0x9000);
    // Closing the loader without a download brings the module back in main mode.
    const Exchange close = transfer(loader, fpsim::apduRequest(0x00, 0x33, 0x00, 0x00, 0));
    ASSERT_EQ(close.rc, kOK);
    EXPECT_EQ(sim.mode(), fpsim::Mode::Main);
    // Returning to main mode takes yet another address, 4.
    EXPECT_EQ(device.path(), "0001:0004:00");
    EXPECT_EQ(row().DisConnect(loader, nullptr), kOK);
}

TEST(InProcessDevice, ModuleThatVanishesOnToLoaderComesBackAtOnce)
{
    fpsim::ModuleConfig config;
    // With toLoaderVanishes the 0xFD exchange itself fails. Even so, the device is listed again at
    // once at address 3, with the module in loader mode.
    config.toLoaderVanishes = true;
    SimModule sim(config);
    InProcessDevice device(sim);
    void *handle = open(device.path());
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xFD, Bytes(4, 0x00))).rc,
              toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_TRUE(device.present());
    EXPECT_EQ(enumerate(), std::vector<std::string>{"0001:0003:00"});
    EXPECT_EQ(sim.mode(), fpsim::Mode::Loader);
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
}

TEST(InProcessDevice, AddressesWrapFrom127To2)
{
    SimModule sim;
    fpsim::deviceio::DeviceOptions options;
    // After address 127, plugging again continues at 2, not 128.
    options.firstAddress = 127;
    InProcessDevice device(sim, options);
    device.unplug();
    device.plug();
    EXPECT_EQ(device.address(), 2);
}

TEST(InProcessDevice, HandlesOutlivingTheDeviceFail)
{
    // The handle is opened inside the block and the device is destroyed at its end. Later
    // exchanges fail, but DisConnect still succeeds, so the handle can be released.
    SimModule sim;
    void *handle = nullptr;
    {
        InProcessDevice device(sim);
        handle = open(device.path());
    }
    EXPECT_EQ(transfer(handle, fpsim::commandRequest(0xA1)).rc, toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_EQ(row().DisConnect(handle, nullptr), kOK);
}

TEST(InProcessDevice, RegisteredAsTheModuleRowTheRegistryFindsAndReachesIt)
{
    SimModule sim;
    {
        InProcessDevice device(sim);
        // registerAs puts this row's entries under type 117 in place of the built-in row, so the
        // registry's SendCmd equals row().SendCmd.
        ASSERT_EQ(device.registerAs(), kOK);
        _deviceFuncList listed{};
        ASSERT_EQ(DeviceIo_GetUserDevFuncList(117, &listed), kOK);
        EXPECT_EQ(listed.SendCmd, row().SendCmd);

        std::vector<_deviceEnumElement> elements(256);
        // count carries the capacity of 256 elements in and the number filled out.
        uint64_t count = elements.size();
        ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), kOK);
        const _deviceEnumElement *found = nullptr;
        for (uint64_t i = 0; i < count; ++i)
            if (elements[i].type == 117)
                found = &elements[i];
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->path, "0001:0002:00");

        void *handle = nullptr;
        ASSERT_EQ(DeviceIo_Connect_Ex(found, nullptr, &handle), kOK);
        const Bytes request = fpsim::commandRequest(0xA1);
        Bytes reply(102400);
        uint64_t length = reply.size();
        ASSERT_EQ(DeviceIo_SendCmd_Ex(handle, nullptr, request.data(), request.size(), reply.data(), &length),
                  kOK);
        reply.resize(length);
        EXPECT_EQ(fpsim::parseModuleReply(reply).data, infoOf(sim));
        EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), kOK);
    }
    // The built-in row is back once the device is gone.
    _deviceFuncList listed{};
    // After the device is destroyed, type 117 is still registered, but with entries other than
    // this row's.
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(117, &listed), kOK);
    EXPECT_NE(listed.SendCmd, row().SendCmd);
}

} // namespace

namespace
{

// Two modules behind one device: both listed, each path reaching its own
// module, addresses never shared, each leaving and coming back on its own.
TEST(InProcessDevice, SeveralModulesAtDistinctAddresses)
{
    // Capacity 50 on the second module makes its 0xA1 data differ from the first's, so each reply
    // shows which module answered.
    SimModule a, b;
    fpsim::ModuleConfig cb = b.config();
    cb.capacity = 50;
    b.setConfig(cb);
    InProcessDevice device(a);
    // addModule returns the new module's index, 1, and gives it the next address, 3.
    EXPECT_EQ(device.addModule(b), 1u);
    EXPECT_EQ(device.moduleCount(), 2u);
    EXPECT_EQ(device.path(0), "0001:0002:00");
    EXPECT_EQ(device.path(1), "0001:0003:00");
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"0001:0002:00", "0001:0003:00"}));
    uint64_t length = 0, count = 0;
    ASSERT_EQ(row().EnumDevice(nullptr, nullptr, &length, &count), kOK);
    EXPECT_EQ(count, 2u);
    // 27 = two paths of 12 characters, each with its NUL, plus the NUL that closes the list.
    EXPECT_EQ(length, 27u) << "each path with its NUL, and one more NUL";

    void *ha = open(device.path(0));
    void *hb = open(device.path(1));
    const Exchange ra = transfer(ha, fpsim::commandRequest(0xA1));
    const Exchange rb = transfer(hb, fpsim::commandRequest(0xA1));
    ASSERT_EQ(ra.rc, kOK);
    ASSERT_EQ(rb.rc, kOK);
    EXPECT_EQ(fpsim::parseModuleReply(ra.reply).data, infoOf(a));
    EXPECT_EQ(fpsim::parseModuleReply(rb.reply).data, infoOf(b));

    // The first comes back past the second's address; the second's handle
    // lives on.
    device.unplug(0);
    EXPECT_EQ(enumerate(), std::vector<std::string>{"0001:0003:00"});
    device.plug(0);
    // Module 0 comes back at 4, past module 1's address 3, so addresses stay distinct. Its old
    // handle fails while module 1's handle still works.
    EXPECT_EQ(device.path(0), "0001:0004:00");
    EXPECT_EQ(transfer(ha, fpsim::commandRequest(0xA1)).rc, toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_EQ(transfer(hb, fpsim::commandRequest(0xA1)).rc, kOK);
    EXPECT_EQ(row().DisConnect(ha, nullptr), kOK);
    EXPECT_EQ(row().DisConnect(hb, nullptr), kOK);
    // There is no index 2 with two modules, so path(2) throws out_of_range.
    EXPECT_THROW(device.path(2), std::out_of_range);
}

} // namespace
