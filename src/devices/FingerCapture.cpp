// Enrolment and verification polling of the device: the start of an
// operation, one module poll per state call until a final state, the
// operations a stopping thread asks to end and waits for, and the
// reconnection and bad-image budgets of a verification.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "COSCommon.h"
#include "CommMutex.h"
#include "CommUtil_Log.h"
#include "FingerDevice.h"
#include "FingerMutexHold.h"
#include "FingerStorage.h"

namespace
{

constexpr uint32_t code(CosRet r)
{
    return toU32(r);
}

constexpr uint32_t kOk = 0;
constexpr uint32_t kWaiting = code(CosRet::DEV_WAITING);
constexpr uint32_t kCancel = code(CosRet::DEV_OP_CANCEL);
constexpr uint32_t kStateInvalid = code(CosRet::DEV_STATE_INVALID);
constexpr uint32_t kNoPreviousState = code(CosRet::UNKOWN);

std::atomic<FingerCaptureStateHook> g_stateHook{nullptr};

// The innermost operation the calling thread runs (on any device).
thread_local FingerDevice::Operation *t_operation = nullptr;

// What one module state does to each loop.
enum class EnrollStep : uint8_t {
    Ends,        // the loop stops with the state as its result
    Continue,    // poll again
    Report,      // callback with the state, poll again
    CountReport, // count a press, callback, poll again
    Success,
};
enum class VerifyStep : uint8_t {
    Ends,
    Continue,
    Reconnect,   // reconnect (3 attempts), start the comparison again, poll again
    BadImage,    // within the budget: callback and restart the comparison
    EndsRestart, // ends; the end step reconnects and starts afresh
    Success,
};

struct CaptureStateRow {
    CosRet state;
    EnrollStep enroll;
    VerifyStep verify;
};

constexpr CaptureStateRow kCaptureStates[] = {
    {CosRet::UNKOWN, EnrollStep::Ends, VerifyStep::Reconnect},
    {CosRet::COMMUNICATE_FAIL, EnrollStep::Ends, VerifyStep::Reconnect},
    {CosRet::RECEIVE_DATA_INVALID, EnrollStep::Ends, VerifyStep::Reconnect},
    {CosRet::CRYPTO_FAIL, EnrollStep::Ends, VerifyStep::EndsRestart},
    {CosRet::DEV_TIMEOUT, EnrollStep::Ends, VerifyStep::Reconnect},
    {CosRet::DEV_WAITING, EnrollStep::Continue, VerifyStep::Continue},
    {CosRet::DEV_BUSY, EnrollStep::Ends, VerifyStep::Reconnect},
    {CosRet::DEV_FP_NO_FINGER, EnrollStep::Report, VerifyStep::BadImage},
    {CosRet::DEV_FP_NOT_FULL_FINGER, EnrollStep::Report, VerifyStep::BadImage},
    {CosRet::DEV_FP_NO_FINGER_FEATURE, EnrollStep::Ends, VerifyStep::BadImage},
    {CosRet::DEV_FP_BAD_IMAGE, EnrollStep::Report, VerifyStep::BadImage},
    {CosRet::DEV_FP_REDUNDANT, EnrollStep::Report, VerifyStep::Ends},
    {CosRet::DEV_FP_GOOD_FINGER, EnrollStep::CountReport, VerifyStep::Ends},
    {CosRet::DEV_FP_WAIT_FINGEROFF, EnrollStep::Continue, VerifyStep::Continue},
    {CosRet::DEV_FP_NOT_FULL_FINGER_ACCEPT, EnrollStep::Report, VerifyStep::Ends},
    {CosRet::DEV_FP_SIMILAR, EnrollStep::CountReport, VerifyStep::Ends},
    {CosRet::OK, EnrollStep::Success, VerifyStep::Success},
};

const CaptureStateRow *stateRow(uint32_t state)
{
    for (const CaptureStateRow &row : kCaptureStates)
        if (code(row.state) == state)
            return &row;
    return nullptr;
}

EnrollStep enrollStep(uint32_t state)
{
    const CaptureStateRow *row = stateRow(state);
    return row != nullptr ? row->enroll : EnrollStep::Ends;
}

VerifyStep verifyStep(uint32_t state)
{
    const CaptureStateRow *row = stateRow(state);
    return row != nullptr ? row->verify : VerifyStep::Ends;
}

// A verification that ended in one of these states is reconnected and
// started afresh while the reconnection budget lasts.
bool restartsAtEnd(uint32_t state)
{
    const VerifyStep step = verifyStep(state);
    return step == VerifyStep::Reconnect || step == VerifyStep::EndsRestart;
}

const char *name(uint32_t rc)
{
    return COSCommon_GetCOSReturnString(rc);
}

// The two places a verification reconnects: after a poll that lost the
// module, and at its end before it starts afresh.
enum class ReconnectAt : uint8_t { Poll, End };

// The line each place logs before an attempt and after a failed one.
void logReconnect(ReconnectAt at, bool failed, uint32_t state, uint32_t attempt)
{
    if (at == ReconnectAt::Poll)
        RUVEX_LOG("communicate failed, reconnectCount = %zd", static_cast<size_t>(attempt));
    else if (!failed)
        RUVEX_LOG("need reconnected, %s, reconnectCount = %zd", name(state), static_cast<size_t>(attempt));
    else
        RUVEX_LOG("reconnected failed, %s", name(state));
}

// Reconnects with force until a connection is made or the attempts in
// *spent reach kFingerReconnectAttempts; every attempt spends one. The
// caller's counter is the whole verification's, whatever exchange was lost
// (a start, a poll, the end): a module that keeps failing ends the
// verification after that many. A stop ends the attempts: the user no
// longer waits.
bool reconnectWithin(FingerDevice &device, ReconnectAt at, uint32_t state, uint32_t *spent)
{
    while (*spent < kFingerReconnectAttempts && !device.stopAsked()) {
        ++*spent;
        logReconnect(at, false, state, *spent);
        uint8_t already = 0;
        if (device.connect(&already, 1) == kOk)
            return true;
        logReconnect(at, true, state, *spent);
    }
    return false;
}

uint32_t hooked(uint8_t enrolling, uint32_t state)
{
    const FingerCaptureStateHook hook = g_stateHook.load();
    return hook != nullptr ? hook(enrolling, state) : state;
}

// The three mutexes of a polling loop, taken in the order operation, list,
// abort and given back in the order list, abort, operation.
class LoopLocks
{
public:
    LoopLocks(void *op, void *list, void *abort) : m_op(op), m_list(list), m_abort(abort)
    {
        if (op == nullptr || list == nullptr || abort == nullptr || CommUtil_Mutex_Lock(op) != 0)
            return;
        if (CommUtil_Mutex_Lock(list) != 0) {
            CommUtil_Mutex_Unlock(op);
            return;
        }
        if (CommUtil_Mutex_Lock(abort) != 0) {
            CommUtil_Mutex_Unlock(list);
            CommUtil_Mutex_Unlock(op);
            return;
        }
        m_held = true;
    }
    ~LoopLocks()
    {
        if (!m_held)
            return;
        CommUtil_Mutex_Unlock(m_list);
        CommUtil_Mutex_Unlock(m_abort);
        CommUtil_Mutex_Unlock(m_op);
    }
    LoopLocks(const LoopLocks &) = delete;
    LoopLocks &operator=(const LoopLocks &) = delete;
    bool held() const { return m_held; }

private:
    void *m_op, *m_list, *m_abort;
    bool m_held = false;
};

// Record lists, messages and results of one operation, released with it.
struct RecordsHeld {
    _COSAPI_FPRecord *list = nullptr;
    uint64_t count = 0;
    ~RecordsHeld() { COSAPI_DeleteFPRecord(list, count); }
    uint32_t make(uint64_t n, uint32_t type)
    {
        const uint32_t rc = COSAPI_NewFPRecord(n, &list);
        if (rc != kOk)
            return rc;
        count = n;
        for (uint64_t i = 0; i < n; ++i)
            list[i].type = type;
        return kOk;
    }
};

struct EnrollMessageHeld {
    _COSAPI_EnrollFPMessage *message = nullptr;
    ~EnrollMessageHeld() { COSAPI_DeleteEnrollFPMessage(message, message != nullptr ? 1 : 0); }
};

struct VerifyHeld {
    _COSAPI_VerifyFPMessage *message = nullptr;
    _COSAPI_VerifyFPResult *results = nullptr;
    ~VerifyHeld()
    {
        COSAPI_DeleteVerifyFPMessage(message, message != nullptr ? 1 : 0);
        COSAPI_DeleteVerifyFPResult(results, results != nullptr ? kFingerVerifyResultCapacity : 0);
    }
};

} // namespace

void FingerDevice_Inner_SetStateHook(FingerCaptureStateHook hook)
{
    g_stateHook.store(hook);
}

// ---------------------------------------------------------------- operations

FingerDevice::Operation::Operation(FingerDevice &device, Kind kind)
    : m_device(device), m_outer(t_operation), m_running(kind)
{
    for (const Operation *op = m_outer; op != nullptr; op = op->m_outer)
        if (&op->m_device == &device)
            return;
    m_own = true;
    device.m_operations->add(&m_running);
    t_operation = this;
}

FingerDevice::Operation::~Operation()
{
    if (!m_own)
        return;
    t_operation = m_outer;
    m_device.m_operations->remove(&m_running);
}

bool FingerDevice::stopAsked() const
{
    for (const Operation *op = t_operation; op != nullptr; op = op->m_outer)
        if (&op->m_device == this)
            return op->m_running.stop.load();
    return false;
}

bool FingerDevice::runsOperation() const
{
    for (const Operation *op = t_operation; op != nullptr; op = op->m_outer)
        if (&op->m_device == this)
            return true;
    return false;
}

uint64_t FingerDevice::enrollProgress(uint64_t presses, uint64_t n, uint64_t k)
{
    // Products first, so that an exact percentage is never truncated to the
    // integer below it by a rounded quotient.
    const auto i = static_cast<double>(presses);
    double progress = 0;
    if (n == 0)
        progress = 0;
    else if (n <= k)
        progress = i * 100.0 / static_cast<double>(n);
    else if (presses <= k)
        progress = k == 0 ? 0 : i * 92.0 / static_cast<double>(k);
    else
        progress = 92.0 + static_cast<double>(presses - k) * 8.0 / static_cast<double>(n - k);
    return static_cast<uint64_t>(progress);
}

// ----------------------------------------------------------------- enrolment

uint32_t FingerDevice::enroll(FingerEnrollCallback callback, void *user, FingerEnrollSlotHook slotChosen)
{
    Operation operation(*this, Operation::Kind::Enrolment);
    LoopLocks locks(m_opMutex, m_getListMutex, m_abortMutex);
    if (!locks.held()) {
        if (callback != nullptr)
            callback(static_cast<int32_t>(code(CosRet::MUTEX_ERROR)), 0, nullptr, user);
        return code(CosRet::MUTEX_ERROR);
    }
    uint32_t rc = startEnroll(callback, user, slotChosen);
    if (rc != kOk)
        return rc;
    m_opEnroll = 1;
    rc = pollEnroll(callback, user);
    m_opEnroll = 0;
    // Once the module accepted the start, an enrolment that does not end in
    // success may have left a template (its final reply lost, its table
    // write or its caller's deletion failed): the next open looks.
    if (rc != kOk)
        m_syncOwed = 1;
    return rc;
}

uint32_t FingerDevice::startEnroll(FingerEnrollCallback callback, void *user, FingerEnrollSlotHook slotChosen)
{
    FingerMutexHold hold(m_opMutex);
    uint32_t rc = hold.held() ? kOk : code(CosRet::MUTEX_ERROR);
    RecordsHeld slots;
    EnrollMessageHeld message;
    if (rc == kOk && m_capturing != 0) {
        RUVEX_LOG("capture has already started");
        rc = kStateInvalid;
    }
    // A stop asked before the module enrols ends the enrolment here, with
    // nothing started (the slot's owner is not filed either).
    if (rc == kOk && stopAsked())
        rc = kCancel;
    uint64_t slotCount = 0;
    if (rc == kOk) {
        // All of them, the slots outside the window too: those are not free.
        rc = readSlotList(COSAPI_FPDATA_INDEX, &slots.list, &slots.count, &slotCount);
        RUVEX_LOG("COSAPI_GetFPList return %s, fpCount = %zd", name(rc), static_cast<size_t>(slotCount));
        if (rc == kOk)
            (void)printFPRecords(slots.list, slotCount);
    }
    uint64_t freeIndex = 0;
    if (rc == kOk) {
        rc = FingerStorage::findFreeIndex(m_devFeature.m_start_enroll_id, slots.list, slotCount, &freeIndex);
        RUVEX_LOG("findFreeIndex return %s, freeIndex = %zd", name(rc), static_cast<size_t>(freeIndex));
    }
    // Said where the enrolment ends, with the other refusals.
    if (rc == kOk && freeIndex - m_devFeature.m_start_enroll_id >= m_devFeature.m_max_total_record_count)
        rc = code(CosRet::DEV_STORAGE_FULL);
    if (rc == kOk && stopAsked())
        rc = kCancel;
    if (rc == kOk && slotChosen != nullptr)
        rc = slotChosen(freeIndex, user);
    if (rc == kOk)
        rc = COSAPI_NewEnrollFPMessage(1, &message.message);
    if (rc == kOk)
        rc = COSAPI_InitFPRecord_Index(&message.message->record, freeIndex);
    if (rc == kOk) {
        message.message->presses = m_devInfo.enrollPresses;
        message.message->option1 = message.message->option2 = message.message->option3 = 0;
        rc = exchange([&](_COSAPIContext *c) { return COSAPI_EnrollFP(c, nullptr, message.message); });
    }
    if (rc != kOk && rc != kCancel && stopAsked()) {
        // Whatever failed meanwhile (an exchange held back until its bound
        // included), the user asked to stop: the enrolment is cancelled, and
        // a module that may have begun it is told to abort.
        RUVEX_LOG("a stop was asked while the enrolment started (%s): it is cancelled", name(rc));
        (void)abortCapture();
        rc = kCancel;
    }
    if (rc != kOk) {
        if (callback != nullptr)
            callback(static_cast<int32_t>(rc), 0, nullptr, user);
        return rc;
    }
    // A stop asked from here on is seen at the first poll, which tells the
    // module to abort.
    m_capturing = 1;
    return kOk;
}

uint32_t FingerDevice::getEnrollStatus(FingerEnrollCallback callback, void *user)
{
    Operation operation(*this, Operation::Kind::Enrolment);
    LoopLocks locks(m_opMutex, m_getListMutex, m_abortMutex);
    if (!locks.held())
        return code(CosRet::MUTEX_ERROR);
    return pollEnroll(callback, user);
}

uint32_t FingerDevice::pollEnroll(FingerEnrollCallback callback, void *user)
{
    m_enrollProgress = 0;
    RecordsHeld record;
    uint32_t state = record.make(1, static_cast<uint32_t>(m_devFeature.m_fpdata_type));
    if (state == kOk) {
        if (callback != nullptr)
            callback(static_cast<int32_t>(kWaiting), 0, nullptr, user);
        const uint64_t n = m_devInfo.enrollPresses;
        const uint64_t k = m_devInfo.firstPhasePresses;
        uint64_t presses = 0;
        uint32_t previous = kNoPreviousState;
        for (;;) {
            state = hooked(1, exchange([&](_COSAPIContext *c) {
                               return COSAPI_GetEnrollFPState(c, nullptr, record.list);
                           }));
            const EnrollStep step = enrollStep(state);
            if (state != previous) {
                RUVEX_LOG("COSAPI_GetEnrollFPState return %s", name(state));
                if (step == EnrollStep::CountReport && presses < n) {
                    ++presses;
                    m_enrollProgress = enrollProgress(presses, n, k);
                }
                if ((step == EnrollStep::Report || step == EnrollStep::CountReport) && callback != nullptr)
                    callback(static_cast<int32_t>(state), m_enrollProgress, nullptr, user);
            }
            if (stopAsked()) {
                // A stop that comes as the module completes the enrolment is
                // too late: the template is there, so the enrolment is
                // reported (and filed) as the success it is.
                if (step != EnrollStep::Success) {
                    RUVEX_LOG("a stop was asked: the module is told to abort the enrolment");
                    (void)abortCapture();
                    state = kCancel;
                }
                break;
            }
            if (step == EnrollStep::Continue || step == EnrollStep::Report || step == EnrollStep::CountReport) {
                previous = state;
                continue;
            }
            break;
        }
    }
    if (state != kStateInvalid)
        m_capturing = 0;
    if (state == kOk)
        m_enrollProgress = 100; // the last press completes the enrolment
    if (callback != nullptr) {
        if (state == kOk)
            callback(0, 100, record.list, user);
        else
            callback(static_cast<int32_t>(state), m_enrollProgress, nullptr, user);
    }
    return state;
}

// -------------------------------------------------------------- verification

uint32_t FingerDevice::verify(_COSAPI_FPRecord *records, uint64_t count, uint64_t budget,
                              FingerVerifyCallback callback, void *user)
{
    Operation operation(*this, Operation::Kind::Comparison);
    m_opEnroll = 0;
    LoopLocks locks(m_opMutex, m_getListMutex, m_abortMutex);
    if (!locks.held()) {
        if (callback != nullptr)
            callback(static_cast<int32_t>(code(CosRet::MUTEX_ERROR)), 1, nullptr, 0, user);
        return code(CosRet::MUTEX_ERROR);
    }
    // A stop asked before the comparison starts ends it here, with nothing
    // started on the module.
    if (stopAsked()) {
        if (callback != nullptr)
            callback(static_cast<int32_t>(kCancel), 1, nullptr, 0, user);
        return kCancel;
    }
    const uint32_t rc = startVerify(callback, user);
    if (rc != kOk)
        return rc;
    if (records == nullptr || count == 0)
        return refuseEmptyVerify(callback, user);
    return pollVerify(records, count, budget, callback, user);
}

uint32_t FingerDevice::startVerify(FingerVerifyCallback callback, void *user)
{
    FingerMutexHold hold(m_opMutex);
    if (!hold.held())
        return code(CosRet::MUTEX_ERROR);
    if (m_capturing != 0) {
        RUVEX_LOG("capture has already started");
        if (callback != nullptr)
            callback(static_cast<int32_t>(kStateInvalid), 1, nullptr, 0, user);
        return kStateInvalid;
    }
    m_capturing = 1;
    return kOk;
}

uint32_t FingerDevice::refuseEmptyVerify(FingerVerifyCallback callback, void *user)
{
    (void)abortCapture();
    if (callback != nullptr)
        callback(static_cast<int32_t>(code(CosRet::ARGUMENTBAD)), 1, nullptr, 0, user);
    m_capturing = 0;
    return code(CosRet::ARGUMENTBAD);
}

uint32_t FingerDevice::getVerifyStatus(_COSAPI_FPRecord *records, uint64_t count, uint64_t budget,
                                       FingerVerifyCallback callback, void *user)
{
    if (records == nullptr || count == 0)
        return refuseEmptyVerify(callback, user);
    Operation operation(*this, Operation::Kind::Comparison);
    LoopLocks locks(m_opMutex, m_getListMutex, m_abortMutex);
    if (!locks.held())
        return code(CosRet::MUTEX_ERROR);
    return pollVerify(records, count, budget, callback, user);
}

uint32_t FingerDevice::pollVerify(_COSAPI_FPRecord *records, uint64_t count, uint64_t budget,
                                  FingerVerifyCallback callback, void *user)
{
    VerifyHeld held;
    uint32_t state = COSAPI_NewVerifyFPMessage(1, &held.message);
    if (state == kOk) {
        held.message->kind = COSAPI_VERIFY_LIST;
        held.message->body.list.records = records;
        held.message->body.list.count = count;
        state = COSAPI_NewVerifyFPResult(kFingerVerifyResultCapacity, &held.results);
    }
    if (state == kOk)
        held.results[0].record.type = static_cast<uint32_t>(m_devFeature.m_fpdata_type);

    uint64_t resultCount = 0;
    bool budgetSpent = false;
    // Reconnections over the whole verification, after a lost poll or at the
    // end before a start afresh: a module that keeps failing (one that never
    // answers a poll but reconnects well included) is not polled or
    // restarted without end.
    uint32_t reconnects = 0;
    bool startFailed = state != kOk;
    while (!startFailed) {
        state = verifyOnce(held.message, held.results, &resultCount, budget, callback, user, &budgetSpent,
                           &reconnects);
        (void)abortCapture();
        // A start or a poll that failed (each bounded by its exchange's
        // timeout) is where a stop asked meanwhile ends the verification,
        // before any reconnection or start afresh.
        if (restartsAtEnd(state) && stopAsked()) {
            state = kCancel;
            break;
        }
        if (!restartsAtEnd(state) || budgetSpent)
            break;
        const bool reconnected = reconnectWithin(*this, ReconnectAt::End, state, &reconnects);
        // A stop that came while it reconnected is what ends the
        // verification, not the failure before it.
        if (stopAsked()) {
            state = kCancel;
            break;
        }
        if (!reconnected)
            break;
    }

    // A stopped comparison ends as cancelled whatever its last step gave
    // (a reply held back until its bound, a refused restart).
    if (state != kOk && state != kCancel && stopAsked())
        state = kCancel;
    if (verifyStep(state) != VerifyStep::BadImage && callback != nullptr) {
        if (state == kOk)
            callback(0, 1, held.results, resultCount, user);
        else
            callback(static_cast<int32_t>(state), 1, nullptr, 0, user);
    }
    if (state != kStateInvalid)
        m_capturing = 0;
    return state;
}

uint32_t FingerDevice::verifyOnce(_COSAPI_VerifyFPMessage *message, _COSAPI_VerifyFPResult *results,
                                  uint64_t *resultCount, uint64_t budget, FingerVerifyCallback callback, void *user,
                                  bool *budgetSpent, uint32_t *reconnects)
{
    // A stop asked while the comparison was being started afresh (after a
    // reconnection) ends it before the module starts again.
    if (stopAsked())
        return kCancel;
    (void)abortCapture();
    uint32_t rc = exchange([&](_COSAPIContext *c) { return COSAPI_VerifyFP(c, nullptr, message); });
    RUVEX_LOG("COSAPI_VerifyFP return %s", name(rc));
    if (rc != kOk)
        return rc;
    if (callback != nullptr)
        callback(static_cast<int32_t>(kWaiting), 0, nullptr, 0, user);
    uint64_t badImages = 0;
    uint32_t previous = kNoPreviousState;
    for (;;) {
        *resultCount = kFingerVerifyResultCapacity;
        const uint32_t state = hooked(0, exchange([&](_COSAPIContext *c) {
                                          return COSAPI_GetVerifyFPState(c, nullptr, results, resultCount);
                                      }));
        const VerifyStep step = verifyStep(state);
        if (state != previous) {
            RUVEX_LOG("COSAPI_GetVerifyFPState return %s", name(state));
            if (step == VerifyStep::BadImage) {
                const bool last = badImages >= budget;
                if (callback != nullptr)
                    callback(static_cast<int32_t>(state), last ? 1 : 0, nullptr, 0, user);
                RUVEX_LOG("badImageCount = %zd / %zd", static_cast<size_t>(badImages + 1),
                          static_cast<size_t>(budget));
                if (last) {
                    RUVEX_LOG("badImageCount is enough, treat as failure");
                    return code(CosRet::DEV_FP_COMMON_ERROR);
                }
                // The comparison starts again; a module that refuses ends it.
                rc = exchange([&](_COSAPIContext *c) { return COSAPI_VerifyFP(c, nullptr, message); });
                if (rc != kOk) {
                    RUVEX_LOG("COSAPI_VerifyFP return %s", name(rc));
                    return rc;
                }
                ++badImages;
            }
        }
        if (stopAsked())
            return kCancel;
        if (step == VerifyStep::Reconnect) {
            // The lost poll spends from the verification's one budget.
            if (!reconnectWithin(*this, ReconnectAt::Poll, state, reconnects)) {
                *budgetSpent = true;
                return code(CosRet::COMMUNICATE_FAIL);
            }
            if (stopAsked())
                return kCancel;
            (void)abortCapture();
            rc = exchange([&](_COSAPIContext *c) { return COSAPI_VerifyFP(c, nullptr, message); });
            if (rc != kOk) {
                RUVEX_LOG("COSAPI_VerifyFP return %s", name(rc));
                return rc;
            }
        }
        if (step == VerifyStep::Continue || step == VerifyStep::BadImage || step == VerifyStep::Reconnect) {
            previous = state;
            continue;
        }
        if (state == kOk) {
            RUVEX_LOG("*********** verify success ***********");
            (void)printFPRecords(&results[0].record, 1);
        }
        return state;
    }
}

// ---------------------------------------------------------------------- stop

uint32_t FingerDevice::stopCapture()
{
    bool asked = false;
    const uint32_t stopped = m_operations->stopAll(kFingerStopWaitMs, &asked, &m_abort);
    if (asked)
        return stopped;
    // No operation runs: the module is told to abort whatever it may still
    // capture (the halves of an operation called apart), and nothing is
    // waited for.
    if (m_connected == 0 && m_capturing == 0) {
        RUVEX_LOG("device not connected");
        return code(CosRet::CONNECT_FAIL);
    }
    // The connection is held for this one exchange, so an open or a
    // reconnection that drops it meanwhile closes it after the abort; one
    // busy with another thread's exchange (an open's probe) runs no capture
    // to abort, and the stop does not wait for it.
    const std::shared_ptr<FingerConnection> live = connection();
    const uint32_t rc = live != nullptr
                            ? live->tryUse([](_COSAPIContext *c) { return COSAPI_AbortFP(c, nullptr); })
                            : code(CosRet::CONNECT_FAIL);
    if (rc == code(CosRet::DEV_BUSY))
        RUVEX_LOG("no operation runs and another exchange holds the module: no abort is sent");
    else
        RUVEX_LOG("no operation runs: the module was told to abort (%s)", name(rc));
    m_capturing = 0;
    return kOk;
}

uint32_t FingerDevice::abortCapture()
{
    return exchange([](_COSAPIContext *c) { return COSAPI_AbortFP(c, nullptr); });
}

uint32_t FingerDevice::stopEnroll()
{
    return stopCapture();
}

uint32_t FingerDevice::stopVerify()
{
    return stopCapture();
}

uint32_t FingerDevice::stop()
{
    return stopCapture();
}
