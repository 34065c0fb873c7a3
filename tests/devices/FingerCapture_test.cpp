// Enrolment and verification polling against the simulated module behind the
// in-process row: progress, the states of both loops, the bad-image and
// reconnection budgets, and the stop hand-off between two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "COSCommon.h"
#include "CommMutex.h"
#include "DeviceTestUtil.h"
#include "ConfigManager.h"
#include "FingerDevice.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"
#include "ruvex_util.h"
#include "../support/ProgressWait.h"

namespace
{

using namespace device_test;
using fpsim::Fault;
using fpsim::FaultKind;
using fpsim::SimModule;
using fpsim::UserEvent;
using fpsim::deviceio::InProcessDevice;

constexpr uint32_t kModuleType = 117;
// Command bytes of the module family, counted in the simulator's history by commandsSeen or
// targeted by faults.
constexpr uint8_t kPoll = 0xF1;
constexpr uint8_t kVerifyList = 0x33;
constexpr uint8_t kAbort = 0xF2;
constexpr uint8_t kEnrolStart = 0x31;
// A status the module family reports but neither loop knows (several
// fingers): the marker the scripted states replace.
constexpr uint8_t kMarkerStatus = 0xEC;
// What scriptedState looks for: the driver state the tests expect kMarkerStatus to arrive as.
constexpr uint32_t kMarkerState = toU32(CosRet::DEV_FP_MULTI_FINGER);

// The in-process row, with connections that can be made to fail.
struct Row {
    static std::atomic<uint32_t> connectFailure; // transport code; 0: connect for real
    // With a failure set: every this-many-th connection is made for real (0: none).
    static std::atomic<unsigned> succeedEvery;
    // Counts every call to connect, whether it succeeds or not; tests reset it before the part
    // they measure.
    static std::atomic<unsigned> connects;
    // Set: a connection waits until this device is asked to stop, then
    // fails with connectFailure (a stop that falls while it reconnects).
    static std::atomic<FingerDevice *> holdUntilStop;
    // Set by a held connect, so a test can wait until the reconnection has really begun before it
    // stops the device.
    static std::atomic<bool> held; // a connection is waiting so
    static const _deviceFuncList &inner() { return fpsim::deviceio::functionList(); }
    static uint32_t enumDevice(const _cosDeviceContext *c, char *b, uint64_t *l, uint64_t *n)
    {
        return inner().EnumDevice(c, b, l, n);
    }
    static uint32_t connect(const char *path, const _cosDeviceContext *c, void **handle)
    {
        // The count is taken first, so held and failed attempts are counted too.
        const unsigned n = ++connects;
        if (FingerDevice *waiting = holdUntilStop.load()) {
            held = true;
            // Bounded by kStallLimit, so a test whose stop never comes still gets its connect
            // back.
            const auto limit = std::chrono::steady_clock::now() + test_support::kStallLimit;
            while (!waiting->stopAsked() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            *handle = nullptr;
            // A held connection never connects for real, whatever the timing of the stop.
            return connectFailure.load();
        }
        const unsigned every = succeedEvery.load();
        // With every = 3 and a failure set, calls 3, 6 and 9 connect for real and the rest fail.
        // With every = 0, n % every is never evaluated and no call gets through.
        const bool real = every != 0 && n % every == 0;
        if (connectFailure.load() != 0 && !real) {
            *handle = nullptr;
            return connectFailure.load();
        }
        // Reached with no failure set, or on a call that was let through.
        return inner().Connect(path, c, handle);
    }
    static uint32_t disconnect(void *h, const _cosDeviceContext *c) { return inner().DisConnect(h, c); }
    static uint32_t send(void *h, const _deviceContext *c, const uint8_t *q, uint64_t ql, uint8_t *r, uint64_t *rl)
    {
        return inner().SendCmd(h, c, q, ql, r, rl);
    }
    static uint32_t reset(void *h, const _deviceContext *c, uint8_t *r, uint64_t *rl)
    {
        return inner().Reset(h, c, r, rl);
    }
    static const _deviceFuncList list;
};
std::atomic<uint32_t> Row::connectFailure{0};
std::atomic<unsigned> Row::succeedEvery{0};
std::atomic<unsigned> Row::connects{0};
std::atomic<FingerDevice *> Row::holdUntilStop{nullptr};
std::atomic<bool> Row::held{false};
// Positional aggregate initialisation: the order must match the fields of _deviceFuncList.
const _deviceFuncList Row::list = {enumDevice, connect, disconnect, send, reset};

// The state the scripted marker stands for in the current test.
std::atomic<uint32_t> g_scripted{0};
// Installed as the driver's state hook, it swaps only the marker state for g_scripted and passes
// every other state through. One marker status byte can thus inject any state. The first argument
// is ignored.
uint32_t scriptedState(uint8_t, uint32_t state)
{
    return state == kMarkerState ? g_scripted.load() : state;
}

struct EnrollCall {
    uint32_t state;
    uint64_t progress;
    bool record;
    uint64_t slot;
};
struct VerifyCall {
    uint32_t state;
    uint8_t final;
    uint64_t count;
    uint64_t slot;
};

// Shared by the test thread and the threads that call back. The mutex guards the vectors, which
// the race test clears from the lane threads.
struct Calls {
    std::mutex mutex;
    std::vector<EnrollCall> enroll;
    std::vector<VerifyCall> verify;
    std::vector<uint8_t> opEnrollSeen;
    // When set, enrollCallback also records isOPEnroll at each call; Lane leaves it null, so lanes
    // record nothing here.
    FingerDevice *device = nullptr;
    // Runs after each verification callback and outside the mutex, so it may change the simulator
    // in the middle of a verification.
    std::function<void(const VerifyCall &)> onVerify;
};

int32_t enrollCallback(int32_t state, uint64_t progress, const _COSAPI_FPRecord *record, void *user)
{
    auto *calls = static_cast<Calls *>(user);
    std::lock_guard<std::mutex> lock(calls->mutex);
    calls->enroll.push_back(
        {static_cast<uint32_t>(state), progress, record != nullptr, record != nullptr ? record->value : 0});
    if (calls->device != nullptr)
        calls->opEnrollSeen.push_back(calls->device->isOPEnroll());
    return 0;
}

int32_t verifyCallback(int32_t state, uint8_t final, const _COSAPI_VerifyFPResult *results, uint64_t count,
                       void *user)
{
    auto *calls = static_cast<Calls *>(user);
    // Only the first result's slot is kept, and 0 when results is null.
    VerifyCall call{static_cast<uint32_t>(state), final, count, results != nullptr ? results[0].record.value : 0};
    {
        std::lock_guard<std::mutex> lock(calls->mutex);
        calls->verify.push_back(call);
    }
    // Called after the lock is released, so onVerify may itself lock calls.mutex without
    // deadlocking the non-recursive std::mutex.
    if (calls->onVerify)
        calls->onVerify(call);
    return 0;
}

class Capture : public ConfigFixture
{
protected:
    // Row's static state outlives each test, so it is reset before the row is registered and
    // before configure opens the device.
    void SetUp() override
    {
        Row::connectFailure = 0;
        Row::succeedEvery = 0;
        Row::holdUntilStop = nullptr;
        Row::held = false;
        g_scripted = 0;
        ASSERT_EQ(DeviceIo_AddUserDeviceType(kModuleType, &Row::list), kOk);
        configure(CosTypeEntry{});
    }
    void TearDown() override
    {
        // The hook is cleared first, so no later test sees scripted states. The base TearDown then
        // disconnects the device while the row is still registered, and only then is the row
        // removed.
        FingerDevice_Inner_SetStateHook(nullptr);
        Row::connectFailure = 0;
        Row::succeedEvery = 0;
        Row::holdUntilStop = nullptr;
        ConfigFixture::TearDown();
        DeviceIo_DeleteUserDeviceType(kModuleType);
    }

    void configure(CosTypeEntry entry)
    {
        // Whatever the caller passes, firmware updates are written as off.
        entry.updateFirmware = 0;
        ConfigShape shape;
        shape.cosTypes = {entry};
        useConfig(shape);
        // The held device is dropped first, so getDevice returns one obtained under the
        // configuration just loaded.
        DeviceManager::getInstance()->disconnect();
        uint8_t already = 0;
        ASSERT_EQ(DeviceManager::getInstance()->getDevice(&dev, &already), kOk);
        calls.device = dev;
        // Clears the commands sent while opening the device, so commandsSeen counts only those of
        // the test itself.
        sim.clearHistory();
    }

    // Slot 4 holds finger 7; the verification's end reports a cipher
    // failure and every reconnection after it fails.
    void endFailsAndEveryReconnectionFails()
    {
        sim.enrolSlot(4, 7);
        g_scripted = toU32(CosRet::CRYPTO_FAIL);
        FingerDevice_Inner_SetStateHook(scriptedState);
        // The marker comes back as CRYPTO_FAIL through scriptedState, so the end of the
        // verification asks for a reconnection. good(7) is what a restarted comparison would read.
        sim.pushEvents({UserEvent::raw(kMarkerStatus), UserEvent::good(7)});
        Row::connectFailure = toU32(CosRet::COMMUNICATE_FAIL);
        // Reset after the fixture's own connection, so only reconnections are counted.
        Row::connects = 0;
    }

    // Each press is a good image followed by a lift. Consecutive presses therefore change state,
    // and each one counts.
    void presses(uint32_t finger, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            sim.pushEvent(UserEvent::good(finger));
            sim.pushEvent(UserEvent::lift());
        }
    }

    unsigned commandsSeen(uint8_t command)
    {
        unsigned n = 0;
        // Unreadable frames are skipped, so a frame spoilt by a fault does not count as a command.
        for (const auto &r : sim.history())
            if (r.readable && r.command == command)
                ++n;
        return n;
    }

    // Each slot becomes an index record, and budget goes straight to verify as its third argument.
    uint32_t verifySlots(std::vector<uint64_t> slots, uint64_t budget = 3)
    {
        std::vector<_COSAPI_FPRecord> records(slots.size());
        for (size_t i = 0; i < slots.size(); ++i)
            records[i] = _COSAPI_FPRecord{COSAPI_FPDATA_INDEX, slots[i], 0};
        return dev->verify(records.data(), records.size(), budget, verifyCallback, &calls);
    }

    // Every mutex of the device can be taken by another thread at once.
    void expectMutexesFree()
    {
        // Each mutex is locked and released from another thread; a mutex left held by a finished
        // operation stalls the future until kStallLimit.
        for (void *m : {dev->opMutex(), dev->getListMutex(), dev->abortMutex()}) {
            auto taken = std::async(std::launch::async, [m] {
                CommUtil_Mutex_Lock(m);
                CommUtil_Mutex_Unlock(m);
            });
            // A free mutex is taken at once; the limit only catches one still held.
            ASSERT_EQ(taken.wait_for(test_support::kStallLimit), std::future_status::ready)
                << "mutex still held";
        }
    }

    SimModule sim;
    // Built from sim, which is declared before it and so constructed first.
    InProcessDevice device{sim};
    FingerDevice *dev = nullptr;
    Calls calls;
};

// ------------------------------------------------------------------ progress

TEST(EnrollProgress, FollowsTheTwoPhaseFormula)
{
    // The first eight values are i*92/8 truncated (3*92/8 = 34.5 gives 34). The last four share
    // the remaining 8 (press 9: 92 + 1*8/4 = 94).
    const uint64_t twoPhase[] = {11, 23, 34, 46, 57, 69, 80, 92, 94, 96, 98, 100};
    for (uint64_t i = 1; i <= 12; ++i)
        EXPECT_EQ(FingerDevice::enrollProgress(i, 12, 8), twoPhase[i - 1]) << i;
    // With both counts equal the value is i*100/total truncated: 1*100/6 = 16.67 gives 16.
    const uint64_t onePhase[] = {16, 33, 50, 66, 83, 100};
    for (uint64_t i = 1; i <= 6; ++i)
        EXPECT_EQ(FingerDevice::enrollProgress(i, 6, 6), onePhase[i - 1]) << i;
    EXPECT_EQ(FingerDevice::enrollProgress(3, 10, 10), 30u);
    EXPECT_EQ(FingerDevice::enrollProgress(57, 100, 100), 57u); // no quotient rounded below the integer
    // Zero presses of zero give 0 rather than dividing by zero.
    EXPECT_EQ(FingerDevice::enrollProgress(0, 0, 0), 0u);
    EXPECT_EQ(FingerDevice::enrollProgress(2, 5, 0), 95u); // 92 + 2 / 5 * 8
}

TEST_F(Capture, EnrolmentReportsEachPressAndEndsWithTheNewSlot)
{
    // The module reports one presses byte for both counts.
    ASSERT_EQ(dev->getDevInfo()->enrollPresses, 6u);
    ASSERT_EQ(dev->getDevInfo()->firstPhasePresses, 6u);
    // Slot 0 is taken, so the new template should land in slot 1, the first free one.
    sim.enrolSlot(0, 3);
    // Six presses for six required: five GOOD_FINGER calls carry progress, and the sixth ends with
    // the record at 100.
    presses(7, 6);
    EXPECT_EQ(dev->enroll(enrollCallback, &calls), kOk);

    std::vector<uint64_t> progress;
    for (const EnrollCall &c : calls.enroll)
        if (c.state == toU32(CosRet::DEV_FP_GOOD_FINGER))
            progress.push_back(c.progress);
    EXPECT_EQ(progress, (std::vector<uint64_t>{16, 33, 50, 66, 83}));
    ASSERT_GE(calls.enroll.size(), 2u);
    EXPECT_EQ(calls.enroll.front().state, toU32(CosRet::DEV_WAITING));
    const EnrollCall &last = calls.enroll.back();
    EXPECT_EQ(last.state, kOk);
    EXPECT_EQ(last.progress, 100u);
    EXPECT_TRUE(last.record);
    EXPECT_EQ(last.slot, 1u);
    EXPECT_EQ(sim.slotFinger(1), 7u);
    // Progress notifications show only while the loop polls.
    for (uint8_t seen : calls.opEnrollSeen)
        EXPECT_EQ(seen, 1);
    EXPECT_EQ(dev->isOPEnroll(), 0);
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

TEST_F(Capture, OnlyChangesOfStateCountPresses)
{
    // Two 0xE4 in a row count once. The wait makes the third 0xE4 a new press, so progress reaches
    // 33 (2 of 6). Then 0x77 ends the loop with UNKOWN, keeping 33 as the last progress.
    sim.pushEvents({UserEvent::raw(0xE4), UserEvent::raw(0xE4), UserEvent::wait(), UserEvent::raw(0xE4),
                    UserEvent::raw(0x77)});
    EXPECT_EQ(dev->enroll(enrollCallback, &calls), toU32(CosRet::UNKOWN));
    std::vector<uint64_t> progress;
    for (const EnrollCall &c : calls.enroll)
        if (c.state == toU32(CosRet::DEV_FP_GOOD_FINGER))
            progress.push_back(c.progress);
    EXPECT_EQ(progress, (std::vector<uint64_t>{16, 33}));
    EXPECT_EQ(calls.enroll.back().state, toU32(CosRet::UNKOWN));
    EXPECT_EQ(calls.enroll.back().progress, 33u);
}

TEST_F(Capture, EnrolmentGoesToTheFirstFreeSlotAfterTheStartAndRefusesAFullDevice)
{
    CosTypeEntry entry;
    // Start 10 with four allowed gives slots 10 to 13. Slot 3 lies below the start, and 10, 11 and
    // 13 are taken, so 12 is the first free slot.
    entry.startEnrollId = 10;
    entry.maxTotal = 4;
    configure(entry);
    for (unsigned slot : {3u, 10u, 11u, 13u})
        sim.enrolSlot(slot, slot);
    presses(7, 6);
    EXPECT_EQ(dev->enroll(enrollCallback, &calls), kOk);
    EXPECT_EQ(sim.slotFinger(12), 7u);

    // 10 to 13 taken: slot 14 is past the four the configuration allows.
    calls.enroll.clear();
    const unsigned before = commandsSeen(kEnrolStart);
    EXPECT_EQ(dev->enroll(enrollCallback, &calls), toU32(CosRet::DEV_STORAGE_FULL));
    // The refusal comes as a single callback, before any enrol-start command is sent.
    ASSERT_EQ(calls.enroll.size(), 1u);
    EXPECT_EQ(calls.enroll[0].state, toU32(CosRet::DEV_STORAGE_FULL));
    EXPECT_EQ(commandsSeen(kEnrolStart), before);
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

TEST_F(Capture, AStartWhileACaptureRunsIsRefusedThroughTheCallback)
{
    // With the flag set by hand, both starts find a capture in progress.
    dev->m_capturing = 1;
    EXPECT_EQ(dev->enroll(enrollCallback, &calls), toU32(CosRet::DEV_STATE_INVALID));
    ASSERT_EQ(calls.enroll.size(), 1u);
    EXPECT_EQ(calls.enroll[0].state, toU32(CosRet::DEV_STATE_INVALID));
    EXPECT_EQ(verifySlots({0}), toU32(CosRet::DEV_STATE_INVALID));
    ASSERT_EQ(calls.verify.size(), 1u);
    EXPECT_EQ(calls.verify[0].state, toU32(CosRet::DEV_STATE_INVALID));
    EXPECT_EQ(calls.verify[0].final, 1);
    // The running capture keeps its flag.
    EXPECT_EQ(dev->m_capturing.load(), 1);
    EXPECT_EQ(commandsSeen(kEnrolStart) + commandsSeen(kVerifyList), 0u);
    dev->m_capturing = 0;

    // A null record list with count 0 is refused as a bad argument and reported in a final
    // callback, leaving the flag clear.
    EXPECT_EQ(dev->verify(nullptr, 0, 3, verifyCallback, &calls), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(calls.verify.back().state, toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(calls.verify.back().final, 1);
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

// ------------------------------------------------------- states of the loops

enum class Source { Status, Fault, Scripted };
enum class EnrollOutcome { Ends, Continues, Reported, Counted };
enum class VerifyOutcome { Ends, Continues, BadImage, Reconnects, RestartsAfterEnd };

// One row per driver state: how the test makes the module produce it, and what each loop should do
// with it.
struct StateCase {
    const char *name;
    uint32_t state;
    Source source;
    uint8_t status;      // Status: the byte the module answers
    FaultKind fault;     // Fault: spoils one poll
    EnrollOutcome enroll;
    VerifyOutcome verify;
};

// Status answers a poll with the byte, and Fault spoils one poll with a bad CRC or no reply.
// Scripted uses the marker and the hook for states that no status byte here produces.
const StateCase kStateCases[] = {
    {"Unknown", toU32(CosRet::UNKOWN), Source::Status, 0x77, {}, EnrollOutcome::Ends,
     VerifyOutcome::Reconnects},
    {"CommunicateFail", toU32(CosRet::COMMUNICATE_FAIL), Source::Scripted, 0, {}, EnrollOutcome::Ends,
     VerifyOutcome::Reconnects},
    {"ReceiveDataInvalid", toU32(CosRet::RECEIVE_DATA_INVALID), Source::Fault, 0, FaultKind::BadCrc,
     EnrollOutcome::Ends, VerifyOutcome::Reconnects},
    {"CryptoFail", toU32(CosRet::CRYPTO_FAIL), Source::Scripted, 0, {}, EnrollOutcome::Ends,
     VerifyOutcome::RestartsAfterEnd},
    {"DevTimeout", toU32(CosRet::DEV_TIMEOUT), Source::Fault, 0, FaultKind::NoReply, EnrollOutcome::Ends,
     VerifyOutcome::Reconnects},
    {"Waiting", toU32(CosRet::DEV_WAITING), Source::Status, 0xE0, {}, EnrollOutcome::Continues,
     VerifyOutcome::Continues},
    {"DevBusy", toU32(CosRet::DEV_BUSY), Source::Scripted, 0, {}, EnrollOutcome::Ends,
     VerifyOutcome::Reconnects},
    {"NoFinger", toU32(CosRet::DEV_FP_NO_FINGER), Source::Status, 0xE7, {}, EnrollOutcome::Reported,
     VerifyOutcome::BadImage},
    {"NotFullFinger", toU32(CosRet::DEV_FP_NOT_FULL_FINGER), Source::Status, 0xE8, {},
     EnrollOutcome::Reported, VerifyOutcome::BadImage},
    {"NoFingerFeature", toU32(CosRet::DEV_FP_NO_FINGER_FEATURE), Source::Scripted, 0, {},
     EnrollOutcome::Ends, VerifyOutcome::BadImage},
    {"BadImage", toU32(CosRet::DEV_FP_BAD_IMAGE), Source::Status, 0xE6, {}, EnrollOutcome::Reported,
     VerifyOutcome::BadImage},
    {"Redundant", toU32(CosRet::DEV_FP_REDUNDANT), Source::Status, 0xE5, {}, EnrollOutcome::Reported,
     VerifyOutcome::Ends},
    {"GoodFinger", toU32(CosRet::DEV_FP_GOOD_FINGER), Source::Status, 0xE4, {}, EnrollOutcome::Counted,
     VerifyOutcome::Ends},
    {"WaitFingerOff", toU32(CosRet::DEV_FP_WAIT_FINGEROFF), Source::Status, 0xEB, {},
     EnrollOutcome::Continues, VerifyOutcome::Continues},
    {"NotFullAccept", toU32(CosRet::DEV_FP_NOT_FULL_FINGER_ACCEPT), Source::Scripted, 0, {},
     EnrollOutcome::Reported, VerifyOutcome::Ends},
    {"Similar", toU32(CosRet::DEV_FP_SIMILAR), Source::Scripted, 0, {}, EnrollOutcome::Counted,
     VerifyOutcome::Ends},
    {"OtherState", toU32(CosRet::DEV_STORAGE_ERROR), Source::Status, 0xE9, {}, EnrollOutcome::Ends,
     VerifyOutcome::Ends},
};

class CaptureState : public Capture, public ::testing::WithParamInterface<StateCase>
{
protected:
    // The case's state at the next poll, then the given events.
    void stateThen(std::initializer_list<UserEvent> after)
    {
        const StateCase &c = GetParam();
        switch (c.source) {
        case Source::Status:
            sim.pushEvent(UserEvent::raw(c.status));
            break;
        case Source::Fault:
            sim.addFault(Fault::onCommand(kPoll, c.fault));
            break;
        // The hook is installed only for Scripted rows; TearDown clears it.
        case Source::Scripted:
            g_scripted = c.state;
            FingerDevice_Inner_SetStateHook(scriptedState);
            sim.pushEvent(UserEvent::raw(kMarkerStatus));
            break;
        }
        for (const UserEvent &e : after)
            sim.pushEvent(e);
    }
    // True when the state appears in any later call that carried no record, that is, reported
    // rather than being the final success.
    bool reported(uint32_t state)
    {
        // The first call is the loop's own "waiting".
        for (size_t i = 1; i < calls.enroll.size(); ++i)
            if (calls.enroll[i].state == state && !calls.enroll[i].record)
                return true;
        return false;
    }
};

TEST_P(CaptureState, InEnrolment)
{
    const StateCase &c = GetParam();
    config_test::LogCapture log;
    if (c.source == Source::Fault)
        stateThen({}); // the fault spoils the first poll; the presses follow
    else
        stateThen({UserEvent::lift()});
    presses(7, 6);
    const uint32_t rc = dev->enroll(enrollCallback, &calls);
    ASSERT_FALSE(calls.enroll.empty());
    // The loop's "previous state" starts as UNKOWN, so only other states log a change.
    if (c.state != toU32(CosRet::UNKOWN)) {
        EXPECT_TRUE(
            log.contains(std::string("COSAPI_GetEnrollFPState return ") + COSCommon_GetCOSReturnString(c.state)));
    }
    // Ends: the state is returned after exactly two callbacks. Continues: it is never reported.
    // Reported: it shows at progress 0, before any press counts. Counted: it is itself the first
    // of six presses, so progress is 16.
    switch (c.enroll) {
    case EnrollOutcome::Ends:
        EXPECT_EQ(rc, c.state);
        EXPECT_EQ(calls.enroll.back().state, c.state);
        EXPECT_FALSE(calls.enroll.back().record);
        EXPECT_EQ(calls.enroll.size(), 2u); // waiting, then the end
        break;
    case EnrollOutcome::Continues:
        EXPECT_EQ(rc, kOk);
        EXPECT_FALSE(reported(c.state));
        break;
    case EnrollOutcome::Reported:
        EXPECT_EQ(rc, kOk);
        EXPECT_TRUE(reported(c.state));
        EXPECT_EQ(calls.enroll[1].progress, 0u);
        break;
    case EnrollOutcome::Counted:
        EXPECT_EQ(rc, kOk);
        ASSERT_GE(calls.enroll.size(), 2u);
        EXPECT_EQ(calls.enroll[1].state, c.state);
        EXPECT_EQ(calls.enroll[1].progress, 16u);
        break;
    }
    // A successful enrolment must end at 100, whatever the row.
    if (rc == kOk) {
        EXPECT_EQ(calls.enroll.back().progress, 100u);
    }
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

TEST_P(CaptureState, InVerification)
{
    const StateCase &c = GetParam();
    sim.enrolSlot(4, 7);
    config_test::LogCapture log;
    // After the state come a wait and a good image of finger 7, which matches slot 4.
    stateThen({UserEvent::wait(), UserEvent::good(7)});
    const unsigned startsBefore = commandsSeen(kVerifyList);
    const uint32_t rc = verifySlots({4});
    const unsigned starts = commandsSeen(kVerifyList) - startsBefore;
    ASSERT_FALSE(calls.verify.empty());
    EXPECT_EQ(calls.verify.front().state, toU32(CosRet::DEV_WAITING));
    const VerifyCall &last = calls.verify.back();
    EXPECT_EQ(last.final, 1);
    switch (c.verify) {
    case VerifyOutcome::Ends:
        EXPECT_EQ(rc, c.state);
        EXPECT_EQ(last.state, c.state);
        EXPECT_EQ(starts, 1u);
        break;
    case VerifyOutcome::Continues:
    case VerifyOutcome::BadImage:
    case VerifyOutcome::Reconnects:
    case VerifyOutcome::RestartsAfterEnd:
        EXPECT_EQ(rc, kOk);
        EXPECT_EQ(last.state, kOk);
        EXPECT_EQ(last.count, 1u);
        EXPECT_EQ(last.slot, 4u);
        // A Continues row keeps the first comparison. Every other row needs a second verify-list,
        // sent after a restart or a reconnection.
        EXPECT_EQ(starts, c.verify == VerifyOutcome::Continues ? 1u : 2u);
        break;
    }
    // Only Reconnects rows may log the first reconnection, and only RestartsAfterEnd rows the
    // reconnect-at-end message.
    const bool reconnected = log.contains("communicate failed, reconnectCount = 1");
    const bool restarted = log.contains("need reconnected");
    EXPECT_EQ(reconnected, c.verify == VerifyOutcome::Reconnects);
    EXPECT_EQ(restarted, c.verify == VerifyOutcome::RestartsAfterEnd);
    // A bad image is reported as a non-final call right after the opening waiting call.
    if (c.verify == VerifyOutcome::BadImage) {
        ASSERT_GE(calls.verify.size(), 2u);
        EXPECT_EQ(calls.verify[1].state, c.state);
        EXPECT_EQ(calls.verify[1].final, 0);
    }
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

// Each test is named after its row.
INSTANTIATE_TEST_SUITE_P(Table, CaptureState, ::testing::ValuesIn(kStateCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------- budgets

TEST_F(Capture, AFourthBadImageEndsTheVerificationWithTwoFinalCalls)
{
    sim.enrolSlot(4, 7);
    // A bad image, a partial and a no-finger image each spend one of the budget's 3, with waits
    // between them. The fourth, a bad image, is reported as final and followed by a final
    // COMMON_ERROR, so good(7) is never read.
    sim.pushEvents({UserEvent::badImage(), UserEvent::wait(), UserEvent::partial(), UserEvent::wait(),
                    UserEvent::noFinger(), UserEvent::wait(), UserEvent::badImage(), UserEvent::good(7)});
    EXPECT_EQ(verifySlots({4}), toU32(CosRet::DEV_FP_COMMON_ERROR));
    std::vector<std::pair<uint32_t, uint8_t>> seen;
    for (const VerifyCall &c : calls.verify)
        seen.emplace_back(c.state, c.final);
    const std::vector<std::pair<uint32_t, uint8_t>> expected = {{toU32(CosRet::DEV_WAITING), 0},
                                                                {toU32(CosRet::DEV_FP_BAD_IMAGE), 0},
                                                                {toU32(CosRet::DEV_FP_NOT_FULL_FINGER), 0},
                                                                {toU32(CosRet::DEV_FP_NO_FINGER), 0},
                                                                {toU32(CosRet::DEV_FP_BAD_IMAGE), 1},
                                                                {toU32(CosRet::DEV_FP_COMMON_ERROR), 1}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(commandsSeen(kVerifyList), 4u); // the start and three restarts
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

TEST_F(Capture, ThreeFailedReconnectsEndTheVerification)
{
    sim.enrolSlot(4, 7);
    // One lost poll, with every reconnection refused, so all three attempts of the budget are
    // spent.
    sim.addFault(Fault::onCommand(kPoll, FaultKind::NoReply));
    Row::connectFailure = 0x80000008; // the transport's CONNECT_FAIL
    config_test::LogCapture log;
    EXPECT_EQ(verifySlots({4}), toU32(CosRet::COMMUNICATE_FAIL));
    ASSERT_FALSE(calls.verify.empty());
    EXPECT_EQ(calls.verify.back().state, toU32(CosRet::COMMUNICATE_FAIL));
    EXPECT_EQ(calls.verify.back().final, 1);
    EXPECT_TRUE(log.contains("communicate failed, reconnectCount = 3"));
    EXPECT_FALSE(log.contains("communicate failed, reconnectCount = 4"));
    // The budget is spent: the end does not reconnect again.
    EXPECT_FALSE(log.contains("need reconnected"));
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

TEST_F(Capture, LostPollsSpendTheVerificationsOneBudget)
{
    sim.enrolSlot(4, 7);
    // Two polls lost in one verification, each cured by one reconnection:
    // the second spends the budget's second attempt, not a first of its own.
    // A poll whose reply is withheld still takes its event from the script.
    sim.addFault(Fault::onCommand(kPoll, FaultKind::NoReply).repeat(2));
    sim.pushEvents({UserEvent::wait(), UserEvent::wait(), UserEvent::good(7)});
    // Reset so that only this verification's reconnections are counted: two, one for each lost
    // poll.
    Row::connects = 0;
    config_test::LogCapture log;
    EXPECT_EQ(verifySlots({4}), kOk);
    EXPECT_EQ(Row::connects.load(), 2u);
    EXPECT_TRUE(log.contains("communicate failed, reconnectCount = 1"));
    EXPECT_TRUE(log.contains("communicate failed, reconnectCount = 2"));
    EXPECT_FALSE(log.contains("communicate failed, reconnectCount = 3"));
    EXPECT_EQ(commandsSeen(kVerifyList), 3u); // the start and one after each reconnection
    ASSERT_FALSE(calls.verify.empty());
    EXPECT_EQ(calls.verify.back().state, kOk);
    EXPECT_EQ(calls.verify.back().slot, 4u);
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

// A module that never answers a poll but reconnects and starts well: each
// lost poll once earned a fresh budget, so the verification went on without
// end. Now it ends after the budget's reconnections, with no stop.
TEST_F(Capture, AModuleThatNeverAnswersAPollEndsTheVerification)
{
    sim.enrolSlot(4, 7);
    // persistent keeps the fault on every poll, so each reconnection finds the same silent module.
    sim.addFault(Fault::onCommand(kPoll, FaultKind::NoReply).persistent());
    Row::connects = 0;
    config_test::LogCapture log;
    auto verification = std::async(std::launch::async, [this] { return verifySlots({4}); });
    // Far more reconnections than any budget: the verification would go on
    // for ever, and is stopped so that the test can report it.
    const bool ended = test_support::waitWhileProgressing(
        [&] { return test_support::isReady(verification) || Row::connects.load() > 12; },
        [] { return Row::connects.load(); });
    if (!test_support::isReady(verification)) {
        ADD_FAILURE() << (ended ? "the verification kept reconnecting: " : "the verification hung: ")
                      << Row::connects.load() << " connections";
        // Makes further reconnections fail too, so the stopped verification ends with
        // COMMUNICATE_FAIL and the future can be collected.
        Row::connectFailure = toU32(CosRet::COMMUNICATE_FAIL);
        dev->stopVerify();
    }
    EXPECT_EQ(verification.get(), toU32(CosRet::COMMUNICATE_FAIL));
    EXPECT_EQ(Row::connects.load(), kFingerReconnectAttempts);
    EXPECT_FALSE(log.contains("communicate failed, reconnectCount = 4"));
    ASSERT_FALSE(calls.verify.empty());
    EXPECT_EQ(calls.verify.back().state, toU32(CosRet::COMMUNICATE_FAIL));
    EXPECT_EQ(calls.verify.back().final, 1);
    EXPECT_EQ(dev->m_capturing.load(), 0);
    expectMutexesFree();
}

TEST_F(Capture, FailedReconnectionsAtTheEndSpendTheBudgetAndReportTheState)
{
    endFailsAndEveryReconnectionFails();
    config_test::LogCapture log;
    EXPECT_EQ(verifySlots({4}), toU32(CosRet::CRYPTO_FAIL));
    // Three attempts, all failing. No verify-list follows, since no reconnection succeeded.
    EXPECT_EQ(Row::connects.load(), 3u);
    EXPECT_TRUE(log.contains("need reconnected, CRYPTO_FAIL, reconnectCount = 3"));
    EXPECT_FALSE(log.contains("need reconnected, CRYPTO_FAIL, reconnectCount = 4"));
    EXPECT_EQ(log.count("reconnected failed, CRYPTO_FAIL"), 3u);
    EXPECT_FALSE(log.contains("communicate failed"));
    EXPECT_EQ(commandsSeen(kVerifyList), 1u); // never started afresh
    ASSERT_FALSE(calls.verify.empty());
    EXPECT_EQ(calls.verify.back().state, toU32(CosRet::CRYPTO_FAIL));
    EXPECT_EQ(calls.verify.back().final, 1);
    EXPECT_EQ(dev->m_capturing.load(), 0);
}

// A stop that falls while the end of a verification reconnects ends it as
// cancelled: the user asked, and the failure before the stop is no longer
// the answer. (The stopper also reads the connection state the reconnection
// writes: under ThreadSanitizer this is where a plain field shows.)
TEST_F(Capture, AStopDuringTheEndsReconnectionReportsCancelled)
{
    endFailsAndEveryReconnectionFails();
    // The first reconnection at the end waits in Row::connect until stopVerify is asked, then
    // fails.
    Row::holdUntilStop = dev;
    auto verification = std::async(std::launch::async, [this] { return verifySlots({4}); });
    // Goes on only once the verification is inside its reconnection.
    ASSERT_TRUE(test_support::waitWhileProgressing([] { return Row::held.load(); }, [] { return 0; }))
        << "the verification never reconnected";
    const uint32_t stopped = dev->stopVerify();
    ASSERT_EQ(verification.wait_for(test_support::kStallLimit), std::future_status::ready);
    EXPECT_EQ(stopped, kOk);
    EXPECT_EQ(verification.get(), toU32(CosRet::DEV_OP_CANCEL));
    ASSERT_FALSE(calls.verify.empty());
    EXPECT_EQ(calls.verify.back().state, toU32(CosRet::DEV_OP_CANCEL));
    EXPECT_EQ(calls.verify.back().final, 1);
    EXPECT_EQ(Row::connects.load(), 1u) << "no attempt after the stop";
    EXPECT_EQ(dev->m_capturing.load(), 0);
    // Neither flag may be left set after the cancel.
    EXPECT_EQ(dev->m_abort.load(), 0);
    expectMutexesFree();
}

TEST_F(Capture, RestartsAfterACipherFailureAreBounded)
{
    g_scripted = toU32(CosRet::CRYPTO_FAIL);
    // Every state becomes CRYPTO_FAIL, so each comparison's end asks for a restart until three
    // restarts are spent.
    FingerDevice_Inner_SetStateHook([](uint8_t, uint32_t) { return toU32(CosRet::CRYPTO_FAIL); });
    sim.enrolSlot(4, 7);
    config_test::LogCapture log;
    EXPECT_EQ(verifySlots({4}), toU32(CosRet::CRYPTO_FAIL));
    EXPECT_EQ(commandsSeen(kVerifyList), 4u); // the start and three restarts
    EXPECT_TRUE(log.contains("need reconnected, CRYPTO_FAIL, reconnectCount = 3"));
    EXPECT_EQ(calls.verify.back().state, toU32(CosRet::CRYPTO_FAIL));
    EXPECT_EQ(calls.verify.back().final, 1);
}

TEST_F(Capture, AFailedRestartOfTheComparisonEndsTheVerification)
{
    sim.enrolSlot(4, 7);
    // After a bad image the module refuses the new comparison.
    sim.pushEvents({UserEvent::badImage(), UserEvent::good(7)});
    // Armed from the bad image's callback, so only the restart's verify-list is refused, not the
    // first start. The test expects DEV_STORAGE_ERROR, the state the table gives for status 0xE9.
    calls.onVerify = [this](const VerifyCall &c) {
        if (c.state == toU32(CosRet::DEV_FP_BAD_IMAGE))
            sim.addFault(Fault::onCommand(kVerifyList, FaultKind::Busy, 0xE9));
    };
    EXPECT_EQ(verifySlots({4}), toU32(CosRet::DEV_STORAGE_ERROR));
    EXPECT_EQ(calls.verify.back().state, toU32(CosRet::DEV_STORAGE_ERROR));
    EXPECT_EQ(calls.verify.back().final, 1);

    // After a reconnection the same.
    calls.verify.clear();
    calls.onVerify = nullptr;
    sim.clearEvents();
    sim.clearFaults();
    sim.addFault(Fault::onCommand(kPoll, FaultKind::NoReply));
    // The hook takes a plain function pointer, so the lambda cannot capture this; it reaches the
    // simulator through a static pointer instead.
    static SimModule *module = nullptr;
    module = &sim;
    FingerDevice_Inner_SetStateHook([](uint8_t, uint32_t state) {
        // When the hook sees that state, it arms the same refusal for the next verify-list.
        if (state == 0x8000001A)
            module->addFault(Fault::onCommand(kVerifyList, FaultKind::Busy, 0xE9));
        return state;
    });
    sim.pushEvent(UserEvent::good(7));
    EXPECT_EQ(verifySlots({4}), toU32(CosRet::DEV_STORAGE_ERROR));
    EXPECT_EQ(calls.verify.back().state, toU32(CosRet::DEV_STORAGE_ERROR));
}

// ---------------------------------------------------------------------- stop

TEST_F(Capture, AStopWithNoOperationSendsOneAbortAndDoesNotCancelTheNext)
{
    // With nothing running, each stop still sends one abort. The following enrolment and
    // verification must not inherit a cancel from these stops.
    EXPECT_EQ(dev->stopEnroll(), kOk);
    EXPECT_EQ(commandsSeen(kAbort), 1u);
    EXPECT_EQ(dev->stopVerify(), kOk);
    EXPECT_EQ(commandsSeen(kAbort), 2u);
    presses(7, 6);
    EXPECT_EQ(dev->enroll(enrollCallback, &calls), kOk);
    sim.pushEvent(UserEvent::good(7));
    EXPECT_EQ(verifySlots({0}), kOk);
    expectMutexesFree();

    dev->disconnect();
    // Once disconnected, a stop cannot reach the module and reports CONNECT_FAIL.
    EXPECT_EQ(dev->stopEnroll(), toU32(CosRet::CONNECT_FAIL));
}

TEST_F(Capture, AStopBetweenSeparateStartAndPollingCallsIsNotLost)
{
    // The two halves called apart (no mutex held between them): the stop
    // reaches the module, whose next poll reports the cancel.
    ASSERT_EQ(dev->startEnroll(enrollCallback, &calls), kOk);
    EXPECT_EQ(dev->stopEnroll(), kOk);
    EXPECT_EQ(dev->getEnrollStatus(enrollCallback, &calls), toU32(CosRet::DEV_OP_CANCEL));
    EXPECT_EQ(calls.enroll.back().state, toU32(CosRet::DEV_OP_CANCEL));
    EXPECT_EQ(dev->m_capturing.load(), 0);
    expectMutexesFree();
}

// One module with its own device object: the stop race runs on several at
// once, since every exchange of this module family is followed by the
// family's 10 ms pause.
struct Lane {
    SimModule sim;
    std::unique_ptr<FingerDevice> dev;
    Calls calls;

    // A new lane on the bus, its device connected.
    static void add(InProcessDevice &device, std::vector<std::unique_ptr<Lane>> &lanes)
    {
        lanes.push_back(std::make_unique<Lane>());
        Lane &lane = *lanes.back();
        const size_t index = device.addModule(lane.sim);
        // COS type 202 with the lane's bus path. snprintf truncates a longer path to the field and
        // always terminates it.
        _COSAPI_ENUM_ELEMENT element{202, {}};
        std::snprintf(element.path, sizeof(element.path), "%s", device.path(index).c_str());
        lane.dev = std::make_unique<FingerDevice>(&element);
        uint8_t already = 0;
        ASSERT_EQ(lane.dev->connect(&already, 1), kOk);
    }
};

// Where a lane of the race is, for the report of one that hangs.
struct LaneWatch {
    enum Step { Starting, Stopping, Ending };
    std::atomic<int> run{0};
    std::atomic<int> step{Starting};
    std::atomic<int> delayUs{0};
    std::atomic<int64_t> sinceMs{0};
    std::atomic<bool> finished{false};
    int cancelled = -1; // the lane's result, read once it has finished
    static int64_t nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void at(Step s)
    {
        step = s;
        sinceMs = nowMs();
    }
    std::string where(int lane) const
    {
        // Indexed by step: Starting, Stopping, Ending.
        static const char *const kWhat[] = {"the operation never started capturing",
                                            "the stop did not return", "the operation did not end after the stop"};
        const int r = run;
        // Even runs enrol and odd runs verify, as in runLane.
        return "lane " + std::to_string(lane) + ", run " + std::to_string(r) + (r % 2 == 0 ? " (enrol" : " (verify") +
               ", stop " + std::to_string(delayUs.load()) + " us after the start): " + kWhat[step.load()];
    }
};

TEST_F(Capture, AStopAtAnyMomentAfterTheStartEndsTheOperationWithCancel)
{
    constexpr int kLanes = 20;
    constexpr int kRunsPerLane = 50; // 1,000 runs in all
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < kLanes; ++i) {
        ASSERT_NO_FATAL_FAILURE(Lane::add(device, lanes));
        lanes.back()->sim.enrolSlot(4, 7);
    }

    auto runLane = [](Lane &lane, LaneWatch &watch, unsigned seed) {
        FingerDevice *dev = lane.dev.get();
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> delayUs(0, 15000);
        int cancelled = 0;
        for (int run = 0; run < kRunsPerLane; ++run) {
            const bool enrolling = run % 2 == 0;
            // Some stops come at once, the others anywhere in the start and
            // the first polls (each exchange takes the family's 10 ms).
            const int delay = run % 10 == 0 ? 0 : delayUs(random);
            watch.run = run;
            watch.delayUs = delay;
            watch.at(LaneWatch::Starting);
            // A flag still set from the previous run means a capture never finished. The run is
            // stored negated, run 0 as -1, so the summary can name it, and the lane gives up.
            if (dev->m_capturing.load() != 0) {
                cancelled = -run - 1;
                break;
            }
            // [&] captures enrolling, lane and dev by reference; operation.get() below is reached
            // before the loop changes them.
            auto operation = std::async(std::launch::async, [&] {
                if (enrolling)
                    return dev->enroll(enrollCallback, &lane.calls);
                _COSAPI_FPRecord record{COSAPI_FPDATA_INDEX, 4, 0};
                return dev->verify(&record, 1, 3, verifyCallback, &lane.calls);
            });
            // Waits until the operation has set m_capturing, or has already returned, so the delay
            // counts from the start of the capture.
            while (dev->m_capturing.load() == 0 && !test_support::isReady(operation))
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            watch.at(LaneWatch::Stopping);
            const uint32_t stopped = enrolling ? dev->stopEnroll() : dev->stopVerify();
            watch.at(LaneWatch::Ending);
            const uint32_t rc = operation.get();
            // A run passes only when the stop succeeded, the operation returned DEV_OP_CANCEL and
            // both flags are clear. A failing run is reported and not counted.
            if (stopped != kOk || rc != toU32(CosRet::DEV_OP_CANCEL) || dev->m_abort.load() != 0 ||
                dev->m_capturing.load() != 0) {
                ADD_FAILURE() << "run " << run << (enrolling ? " enrol" : " verify") << " delay " << delay
                              << ": stop " << std::hex << stopped << ", result " << rc;
                continue;
            }
            ++cancelled;
            // Cleared under the lock, so the records do not grow over fifty runs.
            std::lock_guard<std::mutex> lock(lane.calls.mutex);
            lane.calls.enroll.clear();
            lane.calls.verify.clear();
        }
        watch.cancelled = cancelled;
        watch.finished = true;
    };

    std::vector<LaneWatch> watches(kLanes);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLanes; ++i) {
        watches[i].at(LaneWatch::Starting);
        // Each lane gets its own fixed seed, so delays differ between lanes but repeat from one
        // execution to the next.
        threads.emplace_back(runLane, std::ref(*lanes[i]), std::ref(watches[i]), 20261212u + i);
    }
    // Every step of a run (its start, its stop, its end) takes a small part of
    // a second, however loaded the machine: one that outlasts the bound has
    // hung. Its threads still use the lane's device, which nothing can join
    // or tear down under them (a future's destructor would wait for ever), so
    // the test names the lane and what it waits for, and ends the program.
    for (bool running = true; running;) {
        running = false;
        for (int i = 0; i < kLanes; ++i) {
            const LaneWatch &w = watches[i];
            if (w.finished)
                continue;
            running = true;
            // sinceMs is renewed at each step, so the bound applies to each step, not to the whole
            // run.
            if (LaneWatch::nowMs() - w.sinceMs > std::chrono::milliseconds(test_support::kStallLimit).count()) {
                ADD_FAILURE() << w.where(i) << " for " << test_support::kStallLimit.count() << " s: it hangs";
                // std::_Exit does not flush stdio, so the report is flushed first.
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(EXIT_FAILURE);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto &t : threads)
        t.join();
    int cancelled = 0;
    for (int i = 0; i < kLanes; ++i) {
        const int n = watches[i].cancelled;
        // A negative value names the run found with a capture still running: -n - 1 turns -1 back
        // into run 0.
        EXPECT_GE(n, 0) << "lane " << i << " found a capture still running before run " << -n - 1;
        cancelled += n > 0 ? n : 0;
    }
    // Only clean cancels are counted, so this holds only if all 1,000 runs were cancelled.
    EXPECT_EQ(cancelled, kLanes * kRunsPerLane);
    for (auto &lane : lanes) {
        // expectMutexesFree checks the fixture's dev, so dev is pointed at each lane's device in
        // turn.
        dev = lane->dev.get();
        expectMutexesFree();
        // Every run was cancelled, so only the slot enrolled before the race may be in use.
        EXPECT_EQ(lane->sim.usedSlots(), (std::vector<unsigned>{4}));
    }
    // Leaves no pointer to a lane's device, which is destroyed along with lanes.
    dev = nullptr;
}

// Opens on several framework threads at once (the hot-plug and method
// threads overlap) each calibrate their module and add its entry to the
// configuration's operation log, while discoveries record a firmware update:
// each module is recorded once, the update once, in memory and in the file,
// and (under ThreadSanitizer) nothing reads the log while another thread
// adds to it.
TEST_F(Capture, OpensOnSeveralThreadsRecordEachCalibrationOnce)
{
    constexpr int kOpens = 4;
    constexpr int kDiscoveries = 2;
    std::vector<std::unique_ptr<Lane>> lanes;
    // Distinct serials: two lanes sharing one would be expected to log a single calibration.
    std::set<std::vector<uint8_t>> modules;
    for (int i = 0; i < kOpens; ++i) {
        ASSERT_NO_FATAL_FAILURE(Lane::add(device, lanes));
        const Lane &lane = *lanes.back();
        const uint8_t *serial = lane.dev->getDevInfo()->pbSerialNumber;
        modules.insert(std::vector<uint8_t>(serial, serial + sizeof(lane.dev->getDevInfo()->pbSerialNumber)));
    }
    std::atomic<int> waiting{kOpens + kDiscoveries};
    // A spin barrier: each thread decrements the count and waits until all six have arrived, so
    // the calibrations and flag updates overlap.
    auto together = [&waiting] {
        --waiting;
        while (waiting.load() > 0)
            std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpens; ++i)
        threads.emplace_back([&, i] {
            together();
            uint32_t command = 1;
            EXPECT_EQ(Ruvex_Util_SmartCalibrate(lanes[i]->dev.get(), &command), kOk);
        });
    for (int i = 0; i < kDiscoveries; ++i)
        threads.emplace_back([&] {
            together();
            // Every discovery sets the flag, yet the log should still hold one update entry.
            Ruvex_Util_SetUpdateFWFlag();
            EXPECT_TRUE(Ruvex_Util_GetUpdateFWFlag());
        });
    for (auto &t : threads)
        t.join();

    DevConfigAll *config = nullptr;
    ASSERT_EQ(ConfigManager::getInstance()->getCurConfig(&config), kOk);
    size_t calibrations = 0, updates = 0;
    for (uint64_t i = 0; i < config->getOpLogCount(); ++i) {
        // Counted in the configuration held in memory; the file is checked separately below.
        calibrations += std::string(config->getOpLog(i)->getOperation()) == kOpLogCalibrate;
        updates += std::string(config->getOpLog(i)->getOperation()) == kOpLogUpdateFirmware;
    }
    EXPECT_EQ(calibrations, modules.size());
    EXPECT_EQ(updates, 1u);
    const std::string file = config_test::readText(configPath());
    auto count = [&file](const std::string &text) {
        size_t n = 0;
        // Searching again from at + 1 counts every occurrence, and the quotes keep a value from
        // matching inside a longer string.
        for (size_t at = file.find(text); at != std::string::npos; at = file.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("\"calibrate\""), modules.size()) << file;
    EXPECT_EQ(count("\"update_firmware\""), 1u) << file;
}

} // namespace
