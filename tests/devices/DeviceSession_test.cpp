// The device session in process: the library's whole road (COSAPI, module
// family, envelope protocol, registry) against the simulated module behind
// the in-process row. Enumeration filtered by the configuration, connection
// with its retries and checks, the firmware update and the calibration with
// their operation-log entries.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DeviceTestUtil.h"
#include "fpsim/FirmwareImage.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"
#include "ruvex_util.h"
#include "../support/DriverMessages.h"

namespace
{

using namespace device_test;
using fpsim::Fault;
using fpsim::FaultKind;
using fpsim::SimModule;
using fpsim::deviceio::InProcessDevice;

// The device type number under which CountingRow is registered with DeviceIo for each test.
constexpr uint32_t kModuleType = 117;
// The command the calibration fault attaches to.
constexpr uint8_t kCalibrateCommand = 0x40;
// 64 uppercase hex characters for 32 bytes of 0x5A, the identifier the module reports by default.
// The calibration entry in the operation logs is keyed by this text.
const std::string kModuleIdHex = [] {
    std::string s;
    for (int i = 0; i < 32; ++i)
        s += "5A";
    return s;
}();

// The in-process row with every connection counted, and connections that can
// be made to fail with a transport code.
struct CountingRow {
    // Counts every Connect through this row, failed ones included. Tests reset it after setup
    // traffic, so a check counts only the test's own connections.
    static std::atomic<int> connects;
    static std::atomic<uint32_t> connectFailure; // transport code; 0: connect for real

    // Each function passes through to the in-process device's list; only Connect adds counting and
    // the optional failure.
    static const _deviceFuncList &inner() { return fpsim::deviceio::functionList(); }
    static uint32_t enumDevice(const _cosDeviceContext *c, char *b, uint64_t *l, uint64_t *n)
    {
        return inner().EnumDevice(c, b, l, n);
    }
    // When connectFailure is set, the call returns that code with a null handle and never reaches
    // the module.
    static uint32_t connect(const char *path, const _cosDeviceContext *c, void **handle)
    {
        ++connects;
        if (connectFailure.load() != 0) {
            *handle = nullptr;
            return connectFailure.load();
        }
        return inner().Connect(path, c, handle);
    }
    static uint32_t disconnect(void *h, const _cosDeviceContext *c) { return inner().DisConnect(h, c); }
    static uint32_t send(void *h, const _deviceContext *c, const uint8_t *q, uint64_t ql, uint8_t *r,
                         uint64_t *rl)
    {
        return inner().SendCmd(h, c, q, ql, r, rl);
    }
    static uint32_t reset(void *h, const _deviceContext *c, uint8_t *r, uint64_t *rl)
    {
        return inner().Reset(h, c, r, rl);
    }
    // Registered with DeviceIo_AddUserDeviceType. Its members are in _deviceFuncList order:
    // enumerate, connect, disconnect, send, reset.
    static const _deviceFuncList list;
};
std::atomic<int> CountingRow::connects{0};
std::atomic<uint32_t> CountingRow::connectFailure{0};
const _deviceFuncList CountingRow::list = {enumDevice, connect, disconnect, send, reset};

class Session : public ConfigFixture
{
protected:
    // The counters are static and shared by every test, so each test starts from zero and with
    // real connections.
    void SetUp() override
    {
        CountingRow::connects = 0;
        CountingRow::connectFailure = 0;
        ASSERT_EQ(DeviceIo_AddUserDeviceType(kModuleType, &CountingRow::list), kOk);
    }
    // The configuration fixture tears down first. The type is then unregistered, so the next SetUp
    // can register it again.
    void TearDown() override
    {
        ConfigFixture::TearDown();
        DeviceIo_DeleteUserDeviceType(kModuleType);
    }

    // A module configuration that differs from the default only in its firmware version text.
    static fpsim::ModuleConfig withFirmware(const std::string &text)
    {
        fpsim::ModuleConfig c;
        c.firmwareText = text;
        return c;
    }

    // The module answers the connection's device information; resets the
    // counters this check moved.
    void requireModuleFamily()
    {
        // Connects straight through COSAPI to the first module as COS type 202 and reads the
        // connection information with kFingerConnectInfoMask.
        _COSAPI_ENUM_ELEMENT e{202, {}};
        std::strcpy(e.path, device.path().c_str());
        _COSAPIContext *ctx = nullptr;
        uint32_t rc = COSAPI_Connect(&e, nullptr, &ctx);
        _COSAPI_DevInfo info{};
        if (rc == 0) {
            rc = COSAPI_GetDeviceInfo(ctx, nullptr, kFingerConnectInfoMask, &info);
            COSAPI_DisConnect(ctx, nullptr);
        }
        // Clears the count and the history before the assert, so later checks see only what the
        // test's own open does.
        CountingRow::connects = 0;
        sim.clearHistory();
        ASSERT_EQ(rc, kOk);
    }

    // Slots 2, 5 and 12 hold fingers 9, 12 and 19, the start index is 5:
    // one slot below what the driver lists, two in it.
    uint32_t openAroundStartFive(FingerDevice **out, int recordIsVector = CosTypeEntry{}.recordIsVector)
    {
        // The firmware step is off here, so the open reaches the module without an update attempt.
        CosTypeEntry e;
        e.updateFirmware = 0;
        e.startEnrollId = 5;
        e.recordIsVector = recordIsVector;
        ConfigShape shape;
        shape.cosTypes = {e};
        useConfig(shape);
        for (unsigned slot : {2u, 5u, 12u})
            sim.enrolSlot(slot, 7 + slot);
        return open(out);
    }

    // already reports whether getDevice reused a live connection: 0 for a fresh one and 1 for a
    // reused one, as the connection test checks. Callers that do not care get a scratch byte.
    uint32_t open(FingerDevice **out, uint8_t *already = nullptr)
    {
        uint8_t scratch = 0;
        return DeviceManager::getInstance()->getDevice(out, already ? already : &scratch);
    }

    // Asks the module for its firmware version text through the open device's own context.
    std::string firmwareTextOf(FingerDevice *dev)
    {
        _COSAPI_DevInfo info{};
        EXPECT_EQ(COSAPI_GetDeviceInfo(dev->getContext(), nullptr, kFingerFirmwareTextMask, &info), kOk);
        return info.firmwareVersion;
    }

    // Counts only the readable commands in the module's history that carry this command number.
    unsigned commandsSeen(uint8_t command)
    {
        unsigned n = 0;
        for (const auto &r : sim.history())
            if (r.readable && r.command == command)
                ++n;
        return n;
    }

    SimModule sim;
    InProcessDevice device{sim};
};

// Enumerates into 16 elements: count goes in as the capacity and comes back as the number written.
// On failure the list is emptied, so callers see elements only on success.
std::vector<_COSAPI_ENUM_ELEMENT> enumerateSelected(uint32_t *rc)
{
    std::vector<_COSAPI_ENUM_ELEMENT> list(16);
    uint64_t count = list.size();
    *rc = FingerDevice::enumDevice(list.data(), &count);
    list.resize(*rc == 0 ? count : 0);
    return list;
}

// ------------------------------------------------------------- enumeration

TEST_F(Session, UsbEnumerationKeepsConfiguredCosTypesInEnumerationOrder)
{
    // Configured as 203 then 202, to show that the configuration's order does not decide the
    // result.
    CosTypeEntry first, second;
    first.cosType = 203;
    second.cosType = 202;
    ConfigShape shape;
    shape.cosTypes = {first, second};
    useConfig(shape);
    SimModule other;
    device.addModule(other);

    uint32_t rc = 0;
    const auto list = enumerateSelected(&rc);
    ASSERT_EQ(rc, kOk);
    // The factory lists a module as 202, 201, 203, 204; per device in bus order.
    ASSERT_EQ(list.size(), 4u);
    const std::string a = device.path(0), b = device.path(1);
    const std::pair<uint32_t, std::string> expected[] = {{202, a}, {203, a}, {202, b}, {203, b}};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].cosType, expected[i].first) << i;
        EXPECT_EQ(list[i].path, expected[i].second) << i;
    }

    // A null buffer only asks for the count. Too small a buffer fails with BUFFER_TOO_SMALL yet
    // still reports the 4 needed. A null count is refused.
    uint64_t count = 0;
    EXPECT_EQ(FingerDevice::enumDevice(nullptr, &count), kOk);
    EXPECT_EQ(count, 4u);
    std::vector<_COSAPI_ENUM_ELEMENT> small(2);
    count = small.size();
    EXPECT_EQ(FingerDevice::enumDevice(small.data(), &count), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(FingerDevice::enumDevice(small.data(), nullptr), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(Session, SerialEnumerationFollowsTheConfiguredPathsOnePerPath)
{
    // The second module is added before the paths are configured, so device.path(1) exists.
    SimModule other;
    device.addModule(other);
    CosTypeEntry a, b;
    a.cosType = 203;
    b.cosType = 202;
    ConfigShape shape;
    shape.hwType = "uart";
    shape.cosTypes = {a, b};
    // The second module first, a path with nothing on it, then the first.
    shape.uartPaths = {device.path(1), "/dev/ttyS9", device.path(0)};
    useConfig(shape);

    config_test::LogCapture log;
    uint32_t rc = 0;
    const auto list = enumerateSelected(&rc);
    ASSERT_EQ(rc, kOk);
    // Three paths are configured and one has nothing on it. That gives two elements in configured
    // path order, each carrying 202 because 202 comes before 203 in the factory's order.
    ASSERT_EQ(list.size(), 2u);
    // One element per path: the first configured COS type in enumeration order.
    EXPECT_EQ(list[0].path, device.path(1));
    EXPECT_EQ(list[0].cosType, 202u);
    EXPECT_EQ(list[1].path, device.path(0));
    EXPECT_EQ(list[1].cosType, 202u);
    EXPECT_TRUE(log.contains("uart_path[1]: /dev/ttyS9 not found in device list"));
}

// A configured name that is a link to the listed port's file (as udev's
// /dev/serial/by-id/... names are) selects that port; the element keeps the
// listed path. The module's path is relative: the test works in a directory
// holding a file of that name.
TEST_F(Session, SerialPathsThatLinkToAListedPortSelectIt)
{
    // The module's path is relative and resolves inside m_dir once the test works there.
    // usb-module links to it through "..", usb-chain links to usb-module, usb-other links to a
    // different real file, and usb-missing is never created.
    const std::string listed = device.path(0);
    const std::string byId = m_dir.file("by-id");
    ASSERT_EQ(::mkdir(byId.c_str(), 0700), 0);
    config_test::writeText(m_dir.file(listed), "");
    config_test::writeText(m_dir.file("other"), "");
    ASSERT_EQ(::symlink(("../" + listed).c_str(), (byId + "/usb-module").c_str()), 0);
    ASSERT_EQ(::symlink((byId + "/usb-module").c_str(), (byId + "/usb-chain").c_str()), 0);
    ASSERT_EQ(::symlink("../other", (byId + "/usb-other").c_str()), 0);
    // Works in m_dir for the rest of the scope and returns at its end. getcwd with a null buffer
    // allocates, so the saved path is released with std::free.
    struct WorkIn {
        explicit WorkIn(const std::string &dir) : back(::getcwd(nullptr, 0)) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
        ~WorkIn()
        {
            if (back != nullptr) {
                EXPECT_EQ(::chdir(back), 0);
            }
            std::free(back);
        }
        char *back;
    } workIn(m_dir.path());

    struct Case {
        std::string configured;
        bool selected;
    };
    // Only the listed name, and links that end at its file directly or through another link,
    // select the port.
    const Case cases[] = {
        {listed, true},
        {byId + "/usb-module", true},
        {byId + "/usb-chain", true},
        {byId + "/usb-other", false},
        {byId + "/usb-missing", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configured);
        ConfigShape shape;
        shape.hwType = "uart";
        shape.uartPaths = {c.configured};
        useConfig(shape);
        uint32_t rc = 0;
        const auto list = enumerateSelected(&rc);
        EXPECT_EQ(rc, kOk);
        ASSERT_EQ(list.size(), c.selected ? 1u : 0u);
        if (c.selected) {
            EXPECT_EQ(list[0].path, listed);
        }
    }
}

TEST_F(Session, NothingConfiguredPresentIsAnEnumerationFailureAtTheManager)
{
    // COS type 190 is not among the types the module is listed under.
    CosTypeEntry other;
    other.cosType = 190;
    ConfigShape shape;
    shape.cosTypes = {other};
    useConfig(shape);
    uint32_t rc = 0;
    // Enumeration itself succeeds with an empty list; only getDevice turns that into ENUM_FAIL.
    EXPECT_TRUE(enumerateSelected(&rc).empty());
    EXPECT_EQ(rc, kOk);
    FingerDevice *dev = nullptr;
    EXPECT_EQ(open(&dev), toU32(CosRet::ENUM_FAIL));
    // Null arguments are refused before any enumeration.
    EXPECT_EQ(DeviceManager::getInstance()->getDevice(nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
}

// ------------------------------------------------------------- connection

// A library connect that keeps failing with CONNECT_FAIL: five connections in
// all, whether or not the firmware step made the first of them.
TEST_F(Session, ConnectFailureIsTriedExactlyFiveTimes)
{
    // With update 1, the firmware step makes the first of the connections; the total is five
    // either way.
    for (int update : {0, 1}) {
        SCOPED_TRACE(update);
        CosTypeEntry e;
        e.updateFirmware = update;
        ConfigShape shape;
        shape.cosTypes = {e};
        useConfig(shape);
        // Reset on each pass, because both settings run in one test.
        CountingRow::connects = 0;
        CountingRow::connectFailure = 0x80000008; // the transport's CONNECT_FAIL
        FingerDevice *dev = nullptr;
        EXPECT_EQ(open(&dev), toU32(CosRet::CONNECT_FAIL));
        EXPECT_EQ(CountingRow::connects.load(), 5);
    }
}

// One retry case: the fault kind on every exchange and the code getDevice must return.
struct RetryCase {
    const char *name;
    FaultKind kind;
    uint32_t code;
};

class SessionRetry : public Session, public ::testing::WithParamInterface<RetryCase>
{
};

// Every exchange spoiled: each connection fails at its first command, five
// connections in all (the firmware step's included).
TEST_P(SessionRetry, RetryableFailureIsTriedExactlyFiveTimes)
{
    useConfig(ConfigShape{});
    requireModuleFamily();
    // Fault::always spoils every exchange, so each connection fails at its first command.
    sim.addFault(Fault::always(GetParam().kind));
    FingerDevice *dev = nullptr;
    EXPECT_EQ(open(&dev), GetParam().code);
    EXPECT_EQ(CountingRow::connects.load(), 5);
    EXPECT_EQ(dev, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Codes, SessionRetry,
                         ::testing::Values(RetryCase{"NoReply", FaultKind::NoReply,
                                                     toU32(CosRet::DEV_TIMEOUT)},
                                           RetryCase{"BadCrc", FaultKind::BadCrc,
                                                     toU32(CosRet::RECEIVE_DATA_INVALID)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Session, ConnectsReadsInformationAndUsesTheModuleIdentifierAsSerial)
{
    useConfig(ConfigShape{});
    requireModuleFamily();
    FingerDevice *dev = nullptr;
    // Starts at 9 to show that the open overwrites it, with 0 for a fresh connection.
    uint8_t already = 9;
    ASSERT_EQ(open(&dev, &already), kOk);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(already, 0);
    // The module's defaults: 100 slots from index 0, product 0x7410, and 32 bytes of 0x5A as the
    // identifier, which becomes the serial.
    const _COSAPI_DevInfo *info = dev->getDevInfo();
    EXPECT_EQ(info->capacity, 100u);
    EXPECT_EQ(info->firstEnrollIndex, 0u);
    EXPECT_EQ(info->productId, 0x7410u);
    EXPECT_EQ(std::memcmp(info->pbSerialNumber, std::vector<uint8_t>(32, 0x5A).data(), 32), 0);
    // The device feature mirrors the information: index records, start 0, and the capacity as the
    // total.
    const fingerDevFeature *f = dev->getDevFeature();
    EXPECT_EQ(f->m_fpdata_type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(f->m_max_total_record_count, 100u);
    EXPECT_EQ(f->m_start_enroll_id, 0u);
    EXPECT_EQ(f->m_product_id, 0x7410);

    // A second open finds the connection alive; a dead one is made again.
    FingerDevice *again = nullptr;
    ASSERT_EQ(open(&again, &already), kOk);
    EXPECT_EQ(already, 1);
    EXPECT_EQ(again, dev);
    // Unplugging and plugging gives the module a new path, so the next open must connect afresh
    // (already 0) and carry the new path in its element.
    const std::string before = device.path();
    device.unplug();
    device.plug();
    ASSERT_NE(device.path(), before);
    ASSERT_EQ(open(&again, &already), kOk);
    EXPECT_EQ(already, 0);
    EXPECT_EQ(again->getElement()->path, device.path());
}

// One case: the configured max_total (0 for none), the start index (unset leaves it out), the
// module's first index, the expected return, the expected total and start, and the module's
// capacity.
struct FeatureCase {
    uint64_t maxTotal;
    std::optional<long> startEnrollId; // empty: left out
    uint8_t firstIndex;
    uint32_t rc;
    uint64_t total;
    uint64_t start;
    uint8_t capacity = 100; // the module's
};

class SessionFeature : public Session, public ::testing::WithParamInterface<FeatureCase>
{
};

// Every accepting case yields the smallest of maxTotal (when non-zero), capacity minus start, and
// 100. For example, capacity 250, start 10 and max 500 give min(500, 240, 100) = 100, and start 50
// on capacity 200 gives 100, not 150.
TEST_P(SessionFeature, SlotCountFollowsTheStartIndexAndNeverWraps)
{
    const FeatureCase &c = GetParam();
    CosTypeEntry e;
    e.updateFirmware = 0;
    e.maxTotal = c.maxTotal;
    e.startEnrollId = c.startEnrollId;
    ConfigShape shape;
    shape.cosTypes = {e};
    useConfig(shape);
    fpsim::ModuleConfig mc;
    mc.firstIndex = c.firstIndex;
    mc.capacity = c.capacity;
    sim.setConfig(mc);
    requireModuleFamily();
    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), c.rc);
    if (c.rc != kOk) {
        // Every refusing case sets startEnrollId, which the expected message below dereferences.
        EXPECT_EQ(CountingRow::connects.load(), 1); // not retried
        // A negative setting is named as written, never as the slot number it wraps to.
        EXPECT_TRUE(log.containsAt(LOG_WARNING, "\"start_enroll_id\" " + std::to_string(*c.startEnrollId) +
                                                    " in \"support_cos_types\" of the configuration file \"" +
                                                    configPath() + "\" is not one of the module's " +
                                                    std::to_string(c.capacity) +
                                                    " slots, numbered from 0: the module is not opened; set it "
                                                    "to one of them, or remove it to start at the module's "
                                                    "first slot"));
        return;
    }
    EXPECT_EQ(dev->getDevFeature()->m_max_total_record_count, c.total);
    EXPECT_EQ(dev->getDevFeature()->m_start_enroll_id, c.start);
}

// A start of 100 on 100 slots, or 200 on 200, lies past the last slot numbered from 0 and is
// refused. With no start set, the module's first index 20 becomes the start and cuts the total to
// 80.
INSTANTIATE_TEST_SUITE_P(Features, SessionFeature,
                         ::testing::Values(FeatureCase{0, std::nullopt, 0, kOk, 100, 0}, FeatureCase{0, 10, 0, kOk, 90, 10},
                                           FeatureCase{0, std::nullopt, 20, kOk, 80, 20},
                                           FeatureCase{50, 10, 0, kOk, 50, 10},
                                           FeatureCase{0, 100, 0, toU32(CosRet::NOT_SUPPORTED), 0, 0},
                                           FeatureCase{0, 250, 0, toU32(CosRet::NOT_SUPPORTED), 0, 0},
                                           // More slots than one list carries: as many as it carries,
                                           // counted from the start index, whatever their numbers.
                                           FeatureCase{0, 150, 0, kOk, 50, 150, 200},
                                           FeatureCase{0, 50, 0, kOk, 100, 50, 200},
                                           FeatureCase{0, std::nullopt, 0, kOk, 100, 0, 200},
                                           FeatureCase{30, 150, 0, kOk, 30, 150, 200},
                                           FeatureCase{80, 150, 0, kOk, 50, 150, 200},
                                           FeatureCase{500, 10, 0, kOk, 100, 10, 250},
                                           FeatureCase{0, 200, 0, toU32(CosRet::NOT_SUPPORTED), 0, 0, 200},
                                           // Negative: no slot, whatever it wraps to.
                                           FeatureCase{0, -1, 0, toU32(CosRet::NOT_SUPPORTED), 0, 0},
                                           FeatureCase{0, -2147483648L, 20, toU32(CosRet::NOT_SUPPORTED), 0, 0}));

TEST_F(Session, ProductIdentifierFilter)
{
    // The numbers are decimal: 7410 is not the module's 0x7410.
    struct Case {
        std::vector<uint32_t> pids;
        uint32_t rc;
        const char *listed; // as the refusal shows the list; null when opened
    } cases[] = {{{}, kOk, nullptr},
                 {{5, 0x7410}, kOk, nullptr},
                 {{5}, toU32(CosRet::NOT_SUPPORTED), "[5]"},
                 {{7410, 5}, toU32(CosRet::NOT_SUPPORTED), "[7410, 5]"}};
    // Each case runs with the firmware step off and disconnects at the end, so the next case
    // connects afresh. 0x7410 is 29712 in decimal, so of the lists only {5, 0x7410} names the
    // module; the empty list accepts any.
    for (const Case &c : cases) {
        ConfigShape shape;
        shape.pids = c.pids;
        shape.cosTypes[0].updateFirmware = 0;
        useConfig(shape);
        requireModuleFamily();
        config_test::LogCapture log;
        FingerDevice *dev = nullptr;
        EXPECT_EQ(open(&dev), c.rc);
        // The refusal's opening words must appear only when the case is refused, and must be
        // absent when it opens.
        const std::string refusal = "the module's USB product identifier 0x7410 (decimal 29712) is not in "
                                    "\"support_pids\" ";
        if (c.listed != nullptr)
            EXPECT_TRUE(log.containsAt(LOG_WARNING, refusal + c.listed + " of the configuration file \"" +
                                                        configPath() +
                                                        "\": the module is not opened; add 29712 to "
                                                        "\"support_pids\" (decimal numbers), or leave the list "
                                                        "empty to open any module"));
        else
            EXPECT_FALSE(log.contains(refusal));
        EXPECT_EQ(CountingRow::connects.load(), 1); // a refused identifier is not retried
        DeviceManager::getInstance()->disconnect();
    }
}

// ---------------------------------------------------------- firmware update

TEST_F(Session, OlderModuleIsUpdatedOnceAndComesBackWithTheNewVersion)
{
    // V1.0.2_01| is older than the driver's image V1.0.3_01|, so this open updates the module.
    sim.setConfig(withFirmware("V1.0.2_01|"));
    useConfig(ConfigShape{});
    requireModuleFamily();
    ASSERT_NE(Ruvex_Firmware_Get(), nullptr) << "the tests link the simulator's firmware image";
    const std::string before = device.path();

    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_TRUE(log.contains("to loader success"));
    EXPECT_TRUE(log.contains("connect loader success"));
    EXPECT_TRUE(log.contains("update firmware: 0"));
    EXPECT_TRUE(log.contains("update firmware: 100"));
    EXPECT_TRUE(log.contains("update firmware success"));
    EXPECT_EQ(firmwareTextOf(dev), "V1.0.3_01|");
    // The module came back under a new address, and the device followed it.
    EXPECT_NE(device.path(), before);
    EXPECT_EQ(dev->getElement()->path, device.path());
    // One update_firmware entry, keyed with sixteen zeros, in the configuration's operation logs.
    EXPECT_EQ(countOps(configPath(), "update_firmware", "0000000000000000"), 1u);

    // Another process with an older module again: the flag is global.
    DeviceManager::getInstance()->disconnect();
    // An older module plus a reload stand for a new process. The entry read back from the file
    // alone blocks a second update, so V1.0.1_01| stays.
    sim.setConfig(withFirmware("V1.0.1_01|"));
    reloadConfig();
    config_test::LogCapture second;
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_TRUE(second.containsAt(LOG_NOTICE, "no firmware update: the configuration file \"" + configPath() +
                                                  "\" records one already (an \"update_firmware\" entry in "
                                                  "\"operation_logs\"), and one update is made per file; only to "
                                                 "update another module or to a newer image, stop the service and "
                                                 "remove that entry"));
    EXPECT_EQ(firmwareTextOf(dev), "V1.0.1_01|");
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 1u);
}

TEST_F(Session, EqualOrNewerModuleIsNeverRewritten)
{
    // Equal, newer and shorter version texts: each is reported as not older, left as it is, and no
    // entry is written.
    for (const char *text : {"V1.0.3_01|", "V1.0.3_09|", "V1.0.4_01|", "V2.0.0_00|", "V1.0|"}) {
        SCOPED_TRACE(text);
        sim.setConfig(withFirmware(text));
        useConfig(ConfigShape{});
        requireModuleFamily();
        config_test::LogCapture log;
        FingerDevice *dev = nullptr;
        ASSERT_EQ(open(&dev), kOk);
        EXPECT_TRUE(log.containsAt(LOG_NOTICE, "is not older than the driver's image V1.0.3_01|"));
        EXPECT_FALSE(log.contains("to loader success"));
        EXPECT_EQ(firmwareTextOf(dev), text);
        EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);
        // Disconnects so the next text is read by a fresh connection.
        DeviceManager::getInstance()->disconnect();
    }
}

TEST_F(Session, TwoModulesOnTheBusMeanNoUpdate)
{
    // A second, older module on the bus: no update is attempted on either module.
    SimModule second(withFirmware("V1.0.1_01|"));
    device.addModule(second);
    sim.setConfig(withFirmware("V1.0.2_01|"));
    useConfig(ConfigShape{});
    requireModuleFamily();
    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    EXPECT_TRUE(log.containsAt(LOG_WARNING,
                               driver_messages::severalModules(2, "V1.0.3_01|")));
    // The first module's history shows no 0xFD command, and the second module stays in its main
    // mode.
    EXPECT_EQ(commandsSeen(0xFD), 0u);
    EXPECT_EQ(firmwareTextOf(dev), "V1.0.2_01|");
    EXPECT_EQ(second.mode(), fpsim::Mode::Main);
    EXPECT_EQ(countOps(configPath(), "update_firmware"), 0u);
}

TEST_F(Session, WithoutAnImageTheUpdateIsSkipped)
{
    sim.setConfig(withFirmware("V1.0.2_01|"));
    useConfig(ConfigShape{});
    // Removes the image. try_update_firmware then returns kOk without any connection and leaves
    // the element's path as it was.
    Ruvex_Firmware_Inner_Override(nullptr);
    config_test::LogCapture log;
    _COSAPI_ENUM_ELEMENT e{202, {}};
    std::strcpy(e.path, device.path().c_str());
    EXPECT_EQ(FingerDevice::try_update_firmware(&e, nullptr), kOk);
    EXPECT_TRUE(log.containsAt(LOG_NOTICE, "no firmware update: this driver was built without a firmware image "
                                           "(cmake -DT7410_FIRMWARE_IMAGE=...)"));
    EXPECT_EQ(CountingRow::connects.load(), 0);
    EXPECT_EQ(e.path, device.path());
}

TEST_F(Session, UpdateStepsThatStopEarly)
{
    // Switched off, already done, or a COS type the configuration lacks.
    CosTypeEntry off;
    off.updateFirmware = 0;
    ConfigShape shape;
    shape.cosTypes = {off};
    useConfig(shape);
    _COSAPI_ENUM_ELEMENT e{202, {}};
    std::strcpy(e.path, device.path().c_str());
    config_test::LogCapture log;
    EXPECT_EQ(FingerDevice::try_update_firmware(&e, nullptr), kOk);
    EXPECT_TRUE(log.containsAt(LOG_NOTICE, "no firmware update: \"update_firmware_valid\" is 0 for COS type 202 in "
                                           "the configuration file \"" +
                                               configPath() + "\""));

    ConfigShape done;
    // An update_firmware entry under any key sets the flag, so the step stops without connecting.
    done.opLogs = {{"0123456789ABCDEF", "update_firmware"}};
    useConfig(done);
    EXPECT_TRUE(Ruvex_Util_GetUpdateFWFlag());
    EXPECT_EQ(FingerDevice::try_update_firmware(&e, nullptr), kOk);
    EXPECT_TRUE(log.containsAt(LOG_NOTICE, "no firmware update: the configuration file \"" + configPath() +
                                               "\" records one already (an \"update_firmware\" entry in "
                                               "\"operation_logs\"), and one update is made per file; only to "
                                                 "update another module or to a newer image, stop the service and "
                                                 "remove that entry"));

    // COS type 201 is not in this configuration, so the step answers NOT_SUPPORTED. A null element
    // is a bad argument. None of these paths connects.
    _COSAPI_ENUM_ELEMENT unknown{201, {}};
    EXPECT_EQ(FingerDevice::try_update_firmware(&unknown, nullptr), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(FingerDevice::try_update_firmware(nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(CountingRow::connects.load(), 0);
}

TEST_F(Session, UpdateFlagIsAddedOnce)
{
    useConfig(ConfigShape{});
    EXPECT_FALSE(Ruvex_Util_GetUpdateFWFlag());
    // Two sets still write a single entry, and the flag reads back from the file after
    // reloadConfig.
    Ruvex_Util_SetUpdateFWFlag();
    Ruvex_Util_SetUpdateFWFlag();
    EXPECT_TRUE(Ruvex_Util_GetUpdateFWFlag());
    EXPECT_EQ(countOps(configPath(), "update_firmware", "0000000000000000"), 1u);
    reloadConfig();
    EXPECT_TRUE(Ruvex_Util_GetUpdateFWFlag());
}

// -------------------------------------------------------------- calibration

TEST_F(Session, CalibratesOncePerModuleAcrossReconnectsAndRestarts)
{
    CosTypeEntry e;
    e.updateFirmware = 0;
    ConfigShape shape;
    shape.cosTypes = {e};
    useConfig(shape);
    requireModuleFamily();
    // A null device is refused before anything reaches the module.
    EXPECT_EQ(Ruvex_Util_SmartCalibrate(nullptr), toU32(CosRet::ARGUMENTBAD));

    config_test::LogCapture log;
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    EXPECT_EQ(sim.calibrations(), 1u);
    EXPECT_TRUE(log.contains("calibrating..."));
    // Keyed by the module's identifier in hex, so each module gets at most one entry.
    EXPECT_EQ(countOps(configPath(), "calibrate", kModuleIdHex), 1u);
    // The identifier is the entry's key, never a log line's content.
    EXPECT_FALSE(log.contains(kModuleIdHex));
    EXPECT_FALSE(log.contains("5a5a5a5a"));

    // Reconnect in this process, then a new process reading the file again.
    device.unplug();
    device.plug();
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    DeviceManager::getInstance()->disconnect();
    // The reload makes the file the only memory of the calibration, as in a new process.
    reloadConfig();
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    EXPECT_EQ(sim.calibrations(), 1u);
    EXPECT_EQ(countOps(configPath(), "calibrate"), 1u);

    // Another module (another identifier) is calibrated once too.
    DeviceManager::getInstance()->disconnect();
    fpsim::ModuleConfig other;
    // An identifier of 32 bytes of 0x3C is new to the log. It is calibrated once, the repeat call
    // is skipped, and that makes two entries in all.
    other.moduleId = fpsim::Bytes(32, 0x3C);
    sim.setConfig(other);
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    EXPECT_EQ(sim.calibrations(), 2u);
    EXPECT_EQ(countOps(configPath(), "calibrate"), 2u);
}

TEST_F(Session, RefusedCalibrationIsTriedAgainAtTheNextConnection)
{
    CosTypeEntry e;
    e.updateFirmware = 0;
    ConfigShape shape;
    shape.cosTypes = {e};
    useConfig(shape);
    requireModuleFamily();
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    // The calibration command is answered busy, with status 0xE5. SmartCalibrate still returns kOk
    // so an open can go on, but it writes no entry.
    sim.addFault(Fault::onCommand(kCalibrateCommand, FaultKind::Busy, 0xE5));
    EXPECT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk); // the open goes on
    EXPECT_EQ(sim.calibrations(), 0u);
    EXPECT_EQ(countOps(configPath(), "calibrate"), 0u);

    // With no entry written, the next call calibrates. The fault does not refuse it again.
    ASSERT_EQ(Ruvex_Util_SmartCalibrate(dev), kOk);
    EXPECT_EQ(sim.calibrations(), 1u);
    EXPECT_EQ(countOps(configPath(), "calibrate", kModuleIdHex), 1u);
}

} // namespace

namespace
{

// ------------------------------------------------------------ template lists

TEST_F(Session, ListsTheTemplatesFromTheStartIndexAndDeletesThem)
{
    FingerDevice *dev = nullptr;
    ASSERT_EQ(openAroundStartFive(&dev), kOk);

    _COSAPI_FPRecord *list = nullptr;
    uint64_t count = 0;
    // Only slots at or above the start index are listed, as index records 5 and 12. Slot 2 is left
    // out.
    ASSERT_EQ(dev->getFPList(&list, &count), kOk);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(list[0].value, 5u);
    EXPECT_EQ(list[1].value, 12u);
    EXPECT_EQ(dev->getFPList(&list, nullptr), toU32(CosRet::ARGUMENTBAD));

    // Deleting only the first element removes slot 5, while the unlisted slot 2 and slot 12 stay.
    // The list is then freed with the count getFPList returned.
    ASSERT_EQ(dev->deleteFPList(list, 1), kOk);
    EXPECT_EQ(sim.usedSlots(), (std::vector<unsigned>{2, 12}));
    FingerDevice::freeFPList(list, count);

    // Nothing at or above the start index: no list at all.
    sim.clearSlot(12);
    ASSERT_EQ(dev->getFPList(&list, &count), kOk);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(Session, DataRecordsAreSelectedByTheirSlotIndex)
{
    CosTypeEntry e;
    e.updateFirmware = 0;
    e.startEnrollId = 3;
    e.recordIsVector = 1;
    ConfigShape shape;
    shape.cosTypes = {e};
    useConfig(shape);
    for (unsigned slot : {1u, 3u, 4u})
        sim.enrolSlot(slot, 20 + slot);
    // Table records: flag, slot (little-endian), identifier length, identifier.
    for (unsigned slot : {1u, 3u, 4u}) {
        // Layout written here: byte 0 is the flag (0), bytes 1 and 2 the slot (low byte first),
        // byte 3 the identifier length 32, and bytes 4 to 35 the identifier 0xC0 + slot.
        std::array<uint8_t, 64> record{};
        record[1] = static_cast<uint8_t>(slot);
        record[3] = 32;
        std::fill(record.begin() + 4, record.begin() + 36, static_cast<uint8_t>(0xC0 + slot));
        sim.setTableRecord(slot, record);
    }
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    // recordIsVector 1 switches the device to data records.
    EXPECT_EQ(dev->getDevFeature()->m_fpdata_type, COSAPI_FPDATA_DATA);

    config_test::LogCapture log;
    _COSAPI_FPRecord *list = nullptr;
    uint64_t count = 0;
    // Slot 1 lies below start 3, so two records come back, for slots 3 and 4 in order.
    ASSERT_EQ(dev->getFPList(&list, &count), kOk);
    ASSERT_EQ(count, 2u);
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(list[i].type, COSAPI_FPDATA_DATA);
        ASSERT_GT(list[i].length, 0u);
        // Slot (big-endian), then the identifier.
        const auto *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(list[i].value));
        const unsigned slot = i == 0 ? 3 : 4;
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(bytes[1], slot);
        EXPECT_EQ(bytes[2], 0xC0 + slot);
    }
    // The record log names type and length, not the identifier bytes.
    EXPECT_TRUE(log.contains("finger[0]: type 2, length"));
    // Slot 3's identifier bytes are 0xC3; their hex must not appear in either case.
    EXPECT_FALSE(log.contains("c3c3c3"));
    EXPECT_FALSE(log.contains("C3C3C3"));
    FingerDevice::freeFPList(list, count);
}

// A deletion the module answers with a failure is judged by the slots it
// asked for, read again whole: a slot below the start index (outside the
// enrolment's view) or an index record asked of a module that lists data
// records is still there when the module kept it, and the failure stands; a
// slot that is gone is a deletion whose reply was lost.
struct DeleteJudgeCase {
    const char *what;
    int recordIsVector;
    unsigned asked;     // the slot asked for, as an index record
    FaultKind kind;     // on the deletion's reply
    bool failureStands; // deleteFPList reports the module's failure
    std::vector<unsigned> slotsAfter;
};

void PrintTo(const DeleteJudgeCase &c, std::ostream *os)
{
    *os << c.what;
}

class SessionDeleteJudge : public Session, public ::testing::WithParamInterface<DeleteJudgeCase>
{
};

TEST_P(SessionDeleteJudge, AFailedDeletionIsJudgedByTheSlotsItAskedFor)
{
    const DeleteJudgeCase &c = GetParam();
    FingerDevice *dev = nullptr;
    ASSERT_EQ(openAroundStartFive(&dev, c.recordIsVector), kOk);

    _COSAPI_FPRecord *asked = nullptr;
    ASSERT_EQ(FingerDevice::newFPRecord(c.asked, &asked), kOk);
    // The fault sits on the deletion command 0x0C. A busy reply carries status 0xE0; the other
    // kinds take 0 as their third argument.
    sim.addFault(Fault::onCommand(0x0C, c.kind, c.kind == FaultKind::Busy ? 0xE0 : 0));
    // Set true first, so the check shows that deleteFPList cleared it after reading the slots
    // again.
    bool undecided = true;
    const uint32_t rc = dev->deleteFPList(asked, 1, &undecided);
    FingerDevice::freeFPRecord(asked);
    EXPECT_EQ(rc != kOk, c.failureStands) << std::hex << rc;
    EXPECT_FALSE(undecided) << "the slots were read again";
    EXPECT_EQ(sim.usedSlots(), c.slotsAfter);
}

// Busy means the module kept the slot, so slot 2 or 5 is still there and the failure stands.
// BadCrc spoils only the reply after the module deleted the slot, so the slot is gone and the
// deletion counts as done.
INSTANTIATE_TEST_SUITE_P(
    Deletions, SessionDeleteJudge,
    ::testing::Values(DeleteJudgeCase{"BelowTheStartIndexKept", 0, 2, FaultKind::Busy, true, {2, 5, 12}},
                      DeleteJudgeCase{"IndexAskedOfADataModuleKept", 1, 5, FaultKind::Busy, true, {2, 5, 12}},
                      DeleteJudgeCase{"DeletedBelowTheStartIndex", 0, 2, FaultKind::BadCrc, false, {5, 12}},
                      DeleteJudgeCase{"IndexAskedOfADataModuleDeleted", 1, 5, FaultKind::BadCrc, false, {2, 12}}),
    [](const auto &info) { return std::string(info.param.what); });

// The data records and the slot indices come from two reads of the module's
// list; a module whose list changes between them gives lists that do not pair
// up. A bitmap cut short on one of the reads (it would leave slot 9 out) is
// refused before that, as a bitmap that does not carry the module's slots.
TEST_F(Session, DataAndIndexListsThatDisagreeAreRefused)
{
    CosTypeEntry e;
    e.updateFirmware = 0;
    // Start 0, so slots 1, 3 and 9 all lie inside the listed range.
    e.startEnrollId = 0;
    e.recordIsVector = 1;
    ConfigShape shape;
    shape.cosTypes = {e};
    useConfig(shape);
    for (unsigned slot : {1u, 3u, 9u})
        sim.enrolSlot(slot, 20 + slot);
    FingerDevice *dev = nullptr;
    ASSERT_EQ(open(&dev), kOk);
    ASSERT_EQ(dev->getDevFeature()->m_fpdata_type, COSAPI_FPDATA_DATA);

    struct Case {
        const char *what;
        std::vector<fpsim::Fault> faults; // the first 0x1F takes the first
    };
    // Builds a ShortData fault that trims a 0x1F reply to the given number of bytes.
    const auto cutTo = [](uint32_t bytes) { return fpsim::Fault::onCommand(0x1F, fpsim::FaultKind::ShortData, bytes); };
    // First case: the first read is whole and the second is cut to one byte. Second case: only the
    // first read is cut. Either way the two lists end up with different counts.
    const Case cases[] = {
        {"three data records, two slot indices", {cutTo(32), cutTo(1)}}, // 32: the whole bitmap
        {"two data records, three slot indices", {cutTo(1)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &f : c.faults)
            sim.addFault(f);
        _COSAPI_FPRecord *list = nullptr;
        // Starts at 7 to show that the refusal resets it to 0, along with the null list.
        uint64_t count = 7;
        EXPECT_EQ(dev->getFPList(&list, &count), 0x8000000Fu);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(sim.activeFaults(), 0u) << "both reads were made";
    }
    // The same module without the fault lists all three.
    _COSAPI_FPRecord *list = nullptr;
    uint64_t count = 0;
    // With no faults left, both reads agree and all three slots are listed.
    ASSERT_EQ(dev->getFPList(&list, &count), kOk);
    EXPECT_EQ(count, 3u);
    FingerDevice::freeFPList(list, count);
}

} // namespace
