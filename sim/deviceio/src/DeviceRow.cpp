/*
 * Exposes a DeviceSimulator to the DeviceIo library as a user device type, with up to kMaxRows
 * rows live at once, each in its own global slot. The library reaches a row through its slot's
 * function list. enumDevice and connect find the row's Shared state by slot number, and connect
 * hands out a Connection that keeps that Shared alive for disconnect, sendCmd and reset. Every
 * entry point appends a RowCall to the Shared record, and faults queued through the inject methods
 * can steer sendCmd. Destroying a row frees its slot and clears the simulator pointer, so handles
 * still open afterwards fail instead of reaching the simulator.
 */
#include "fpsim/deviceio/DeviceRow.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace fpsim::deviceio
{

namespace
{

uint32_t code(DevRet r)
{
    return toU32(r);
}

// A queued fault. Code replaces the transport result of any call, while NoReply and ShortRead act
// only on calls that read.
struct Fault {
    enum class Kind { Code, NoReply, ShortRead } kind;
    uint64_t value; // the code, or the bytes a short read keeps
};

} // namespace

// State of one row, held jointly by the row, its global slot and each open Connection, so it
// outlives the DeviceRow while handles remain. Lock order is exchange before state, as in sendCmd,
// reset and the destructor.
struct DeviceRow::Shared {
    std::mutex exchange;                  // one exchange at a time
    mutable std::mutex state;             // guards everything below
    DeviceSimulator *simulator = nullptr; // null once the row is gone
    DeviceRowOptions options;
    uint32_t type = 0;
    std::deque<Fault> faults;
    std::vector<RowCall> calls;

    void record(RowCall call)
    {
        std::lock_guard<std::mutex> st(state);
        calls.push_back(std::move(call));
    }
    // The first fault that applies to a call, taken off the queue.
    bool takeFault(bool reads, Fault &out)
    {
        std::lock_guard<std::mutex> st(state);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            // A non-reading call passes over NoReply and ShortRead faults and leaves them queued.
            // For example, with [ShortRead, Code] queued, a write takes the Code fault and the
            // ShortRead waits for the next read.
            if (it->kind == Fault::Kind::Code || reads) {
                out = *it;
                faults.erase(it);
                return true;
            }
        }
        return false;
    }
};

namespace
{

std::mutex g_slotsMutex;
// Slot i holds the Shared of the row that claimed it, or is empty. g_slotsMutex guards the whole
// array.
std::shared_ptr<DeviceRow::Shared> g_slots[DeviceRow::kMaxRows];

// Returns a copy of the pointer, so the caller keeps the Shared alive after the global lock is
// released.
std::shared_ptr<DeviceRow::Shared> slotShared(unsigned slot)
{
    std::lock_guard<std::mutex> lock(g_slotsMutex);
    return g_slots[slot];
}

// What a handle from connect points to. It keeps its row's Shared alive until disconnect deletes
// it.
struct Connection {
    std::shared_ptr<DeviceRow::Shared> shared;
};

// The slot number is a template parameter because enumDevice and connect get no handle to find
// their row by, and each kList instance binds one slot. The list is the row path followed by two
// NULs, or empty with count 0 once the row is gone. A buffer that is too small still gets the
// needed length and count back, so the caller can size and retry.
template <unsigned N>
uint32_t enumDevice(const _cosDeviceContext *, char *buffer, uint64_t *length, uint64_t *count)
{
    if (length == nullptr || count == nullptr)
        return code(DevRet::ARGUMENTBAD);
    std::string paths;
    auto shared = slotShared(N);
    if (shared) {
        std::lock_guard<std::mutex> st(shared->state);
        if (shared->simulator != nullptr) {
            paths = shared->options.path;
            paths.push_back('\0');
            paths.push_back('\0');
        }
    }
    const uint64_t found = paths.empty() ? 0 : 1;
    uint32_t rc = code(DevRet::OK);
    if (buffer != nullptr) {
        if (*length < paths.size())
            rc = code(DevRet::BUFFER_TOO_SMALL);
        else
            std::memcpy(buffer, paths.data(), paths.size());
    }
    *length = paths.size();
    *count = found;
    // Only recorded while the slot holds a row, since an empty slot has no record to append to.
    if (shared) {
        RowCall call;
        call.entry = RowCall::Entry::Enum;
        call.code = rc;
        shared->record(std::move(call));
    }
    return rc;
}

// Succeeds only for the exact path of a live row in slot N. Any other path, or a row whose
// simulator is gone, gives UNKOWN. Failures are still recorded whenever the slot is occupied, so
// the call list shows rejected connects too.
template <unsigned N> uint32_t connect(const char *path, const _cosDeviceContext *, void **handle)
{
    if (handle == nullptr)
        return code(DevRet::ARGUMENTBAD);
    *handle = nullptr;
    auto shared = slotShared(N);
    if (!shared)
        return code(DevRet::UNKOWN);
    uint32_t rc = code(DevRet::OK);
    if (path == nullptr || path[0] == '\0') {
        rc = code(DevRet::ARGUMENTBAD);
    } else {
        std::lock_guard<std::mutex> st(shared->state);
        if (shared->simulator == nullptr || shared->options.path != path)
            rc = code(DevRet::UNKOWN);
    }
    if (rc == code(DevRet::OK)) {
        auto *conn = new (std::nothrow) Connection{shared};
        // On allocation failure the handle stays null and HOST_MEMORY is returned.
        if (conn == nullptr)
            rc = code(DevRet::HOST_MEMORY);
        *handle = conn;
    }
    RowCall call;
    call.entry = RowCall::Entry::Connect;
    call.code = rc;
    shared->record(std::move(call));
    return rc;
}

// One instance serves every slot because the handle itself leads to the row. The record is made
// before the Connection is deleted, since that Connection is what keeps the Shared alive here.
uint32_t disconnect(void *handle, const _cosDeviceContext *)
{
    if (handle == nullptr)
        return code(DevRet::ARGUMENTBAD);
    auto *conn = static_cast<Connection *>(handle);
    RowCall call;
    call.entry = RowCall::Entry::DisConnect;
    conn->shared->record(std::move(call));
    delete conn;
    return code(DevRet::OK);
}

// Builds a DeviceCall from the context and buffers, lets a queued fault override or trim the
// result, and otherwise forwards the call to the simulator. The exchange lock allows one exchange
// at a time per row and makes the destructor wait for a running one.
uint32_t sendCmd(void *handle, const _deviceContext *context, const uint8_t *request, uint64_t requestLength,
                 uint8_t *reply, uint64_t *replyLength)
{
    if (handle == nullptr)
        return code(DevRet::ARGUMENTBAD);
    DeviceRow::Shared &shared = *static_cast<Connection *>(handle)->shared;
    std::lock_guard<std::mutex> exchange(shared.exchange);

    RowCall rec;
    DeviceCall &call = rec.call;
    if (context != nullptr) {
        call.hasContext = true;
        call.direction = context->direction;
        call.specialOp = context->specialOp;
        call.specialParam = context->specialParam;
        // A timeout the context does not mark as given is recorded as 0.
        call.timeoutMs = context->timeoutGiven != 0 ? context->timeout : 0;
    }
    call.hasRequest = request != nullptr;
    if (request != nullptr && requestLength != 0)
        call.request.assign(request, request + requestLength);
    call.wantsReply = reply != nullptr && replyLength != nullptr;
    // The caller's capacity is captured here, before *replyLength is overwritten with the
    // delivered size.
    call.readLength = replyLength != nullptr ? *replyLength : 0;

    // The pointer is read under the state lock but used under the exchange lock only. The
    // destructor also takes the exchange lock before clearing it.
    DeviceSimulator *simulator = nullptr;
    {
        std::lock_guard<std::mutex> st(shared.state);
        simulator = shared.simulator;
    }
    Fault fault{};
    // Faults are consumed only while the row is alive, so a gone row leaves the queue untouched.
    const bool faulted = simulator != nullptr && shared.takeFault(call.reads(), fault);
    uint32_t rc = code(DevRet::OK);
    if (simulator == nullptr) {
        rc = code(DevRet::COMMUNICATE_FAIL);
    } else if (faulted && fault.kind == Fault::Kind::Code) {
        rc = static_cast<uint32_t>(fault.value);
    } else {
        // With NoReply the simulator still sees the request, but its answer is dropped, TIMEOUT is
        // returned and no bytes are copied.
        DeviceAnswer answer = simulator->exchange(call);
        rc = answer.code;
        if (faulted && fault.kind == Fault::Kind::NoReply) {
            rc = code(DevRet::TIMEOUT);
        } else if (rc == 0 && call.reads() && call.wantsReply) {
            // The delivered size is the smallest of the answer size, the caller's capacity and any
            // ShortRead limit. For example, a 20-byte answer, capacity 16 and ShortRead 4 deliver
            // 4 bytes, and those 4 are kept in delivered.
            uint64_t n = answer.bytes.size();
            if (n > *replyLength)
                n = *replyLength;
            if (faulted && fault.kind == Fault::Kind::ShortRead && n > fault.value)
                n = fault.value;
            if (n != 0)
                std::memcpy(reply, answer.bytes.data(), n);
            *replyLength = n;
            rec.delivered.assign(answer.bytes.begin(), answer.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    rec.code = rc;
    shared.record(std::move(rec));
    return rc;
}

// Asks the simulator for a reset answer sized to the caller's buffer, or 0 when there is no
// buffer. If the answer is larger than the buffer, the result is BUFFER_TOO_SMALL with nothing
// copied, yet *replyLength still gets the full size. With replyLength but no reply buffer, only
// the size is reported.
uint32_t reset(void *handle, const _deviceContext *, uint8_t *reply, uint64_t *replyLength)
{
    if (handle == nullptr)
        return code(DevRet::ARGUMENTBAD);
    DeviceRow::Shared &shared = *static_cast<Connection *>(handle)->shared;
    std::lock_guard<std::mutex> exchange(shared.exchange);
    DeviceSimulator *simulator = nullptr;
    {
        std::lock_guard<std::mutex> st(shared.state);
        simulator = shared.simulator;
    }
    RowCall rec;
    rec.entry = RowCall::Entry::Reset;
    uint32_t rc = code(DevRet::COMMUNICATE_FAIL);
    if (simulator != nullptr) {
        const uint64_t capacity = reply != nullptr && replyLength != nullptr ? *replyLength : 0;
        DeviceAnswer answer = simulator->reset(capacity);
        rc = answer.code;
        if (rc == 0 && replyLength != nullptr) {
            if (reply != nullptr && answer.bytes.size() > *replyLength) {
                rc = code(DevRet::BUFFER_TOO_SMALL);
            } else if (reply != nullptr && !answer.bytes.empty()) {
                std::memcpy(reply, answer.bytes.data(), answer.bytes.size());
                rec.delivered = answer.bytes;
            }
            *replyLength = answer.bytes.size();
        }
    }
    rec.code = rc;
    shared.record(std::move(rec));
    return rc;
}

// Only enumDevice and connect differ per slot. The other entries reach their row through the
// handle.
template <unsigned N>
constexpr _deviceFuncList kList = {enumDevice<N>, connect<N>, disconnect, sendCmd, reset};

const _deviceFuncList *const kLists[DeviceRow::kMaxRows] = {&kList<0>, &kList<1>, &kList<2>, &kList<3>};
static_assert(DeviceRow::kMaxRows == 4, "one function list per slot");

} // namespace

// Claims the first empty slot under the global lock. A path outside 1 to DEVICEIO_MAX_PATH_LENGTH
// characters throws invalid_argument, and a row beyond kMaxRows live ones throws logic_error.
DeviceRow::DeviceRow(DeviceSimulator &simulator, const DeviceRowOptions &options)
{
    if (options.path.empty() || options.path.size() > DEVICEIO_MAX_PATH_LENGTH)
        throw std::invalid_argument("fpsim::deviceio: a row path is 1 to 511 characters");
    auto shared = std::make_shared<Shared>();
    shared->simulator = &simulator;
    shared->options = options;
    std::lock_guard<std::mutex> lock(g_slotsMutex);
    for (unsigned i = 0; i < kMaxRows; ++i) {
        if (!g_slots[i]) {
            g_slots[i] = shared;
            slot_ = i;
            shared_ = std::move(shared);
            return;
        }
    }
    throw std::logic_error("fpsim::deviceio: all device rows are in use");
}

// Unregisters the type and empties the slot so enumDevice and connect stop finding the row. It
// then takes the exchange lock, so a running exchange finishes before the simulator pointer is
// cleared. Handles still open then get COMMUNICATE_FAIL from sendCmd and reset.
DeviceRow::~DeviceRow()
{
    uint32_t type = 0;
    {
        std::lock_guard<std::mutex> st(shared_->state);
        type = shared_->type;
    }
    if (type != 0)
        DeviceIo_DeleteUserDeviceType(type);
    {
        std::lock_guard<std::mutex> lock(g_slotsMutex);
        g_slots[slot_].reset();
    }
    std::lock_guard<std::mutex> exchange(shared_->exchange);
    std::lock_guard<std::mutex> st(shared_->state);
    shared_->simulator = nullptr;
    shared_->faults.clear();
}

// A different previously registered type is removed first. The type is kept only when the library
// accepts it, so a failed call leaves type 0 and the destructor has nothing to delete.
uint32_t DeviceRow::registerAs(uint32_t type)
{
    uint32_t previous = 0;
    {
        std::lock_guard<std::mutex> st(shared_->state);
        previous = shared_->type;
    }
    if (previous != 0 && previous != type)
        DeviceIo_DeleteUserDeviceType(previous);
    const uint32_t rc = DeviceIo_AddUserDeviceType(type, kLists[slot_]);
    std::lock_guard<std::mutex> st(shared_->state);
    shared_->type = rc == 0 ? type : 0;
    return rc;
}

const _deviceFuncList &DeviceRow::functionList() const
{
    return *kLists[slot_];
}

// Copies the path with its terminating NUL and the currently registered type, which is 0 when none
// is registered.
_deviceEnumElement DeviceRow::element() const
{
    _deviceEnumElement e{};
    std::lock_guard<std::mutex> st(shared_->state);
    e.type = shared_->type;
    std::memcpy(e.path, shared_->options.path.c_str(), shared_->options.path.size() + 1);
    return e;
}

const std::string &DeviceRow::path() const
{
    return shared_->options.path;
}

void DeviceRow::injectCode(uint32_t transportCode)
{
    std::lock_guard<std::mutex> st(shared_->state);
    shared_->faults.push_back({Fault::Kind::Code, transportCode});
}

void DeviceRow::injectNoReply()
{
    std::lock_guard<std::mutex> st(shared_->state);
    shared_->faults.push_back({Fault::Kind::NoReply, 0});
}

void DeviceRow::injectShortRead(uint64_t keepBytes)
{
    std::lock_guard<std::mutex> st(shared_->state);
    shared_->faults.push_back({Fault::Kind::ShortRead, keepBytes});
}

void DeviceRow::clearFaults()
{
    std::lock_guard<std::mutex> st(shared_->state);
    shared_->faults.clear();
}

// Returns a copy, so the caller can inspect it while calls keep being recorded.
std::vector<RowCall> DeviceRow::calls() const
{
    std::lock_guard<std::mutex> st(shared_->state);
    return shared_->calls;
}

// Keeps only entries marked SendCmd, in the order they were recorded.
std::vector<RowCall> DeviceRow::exchanges() const
{
    std::vector<RowCall> out;
    std::lock_guard<std::mutex> st(shared_->state);
    for (const RowCall &c : shared_->calls)
        if (c.entry == RowCall::Entry::SendCmd)
            out.push_back(c);
    return out;
}

void DeviceRow::clearCalls()
{
    std::lock_guard<std::mutex> st(shared_->state);
    shared_->calls.clear();
}

} // namespace fpsim::deviceio
