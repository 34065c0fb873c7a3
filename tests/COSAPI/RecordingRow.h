// A transport row for the transport-class tests: registered with
// DeviceIo_AddUserDeviceType, it records every call (direction, timeout,
// request bytes, reply capacity). Calls without a reply buffer (writes)
// answer from `writes` (OK once it is used up); calls with one answer from a
// script of steps or, once the script is used up, from a byte stream (a
// serial line's view of the device).
#pragma once
#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceIo.h"

namespace recording
{

using Bytes = std::vector<uint8_t>;

// A scriptable device row that the transport-class tests register with DeviceIo and talk to
// through DeviceIo_Connect_Ex. Every row function reads and writes one function-local State, which
// RowTest::SetUp replaces with an empty one before registering type 251 and connecting; TearDown
// disconnects and removes the type. sendCmd logs each call as a Call, then answers a write (null
// reply buffer) from the writes queue and a read from the next Step, falling back to the byte
// stream once no steps are left. The RowTest helpers only append to those queues, so tests queue
// their answers before making the calls that consume them.
struct Call {
    uint32_t direction = 0;
    uint32_t specialOp = 0;
    // These four stay zero when the call carries no device context.
    uint8_t timeoutGiven = 0;
    uint64_t timeout = 0;
    Bytes request;
    bool hasRequest = false;
    // False for writes, which take the writes path of sendCmd.
    bool replyBuffer = false;
    // The capacity at entry, or 0 when no length pointer was given.
    uint64_t replyCapacity = 0;
};

struct Step {
    uint32_t rc = 0;
    Bytes reply;
    std::optional<uint64_t> reportedLength; // what the row claims to have delivered
};

struct State {
    std::vector<Call> calls;
    std::deque<Step> script;
    std::deque<uint32_t> writes;
    std::deque<uint8_t> stream;
    // A nonzero value makes reset fail with it and deliver no ATR.
    uint32_t resetRc = 0;
    // Copied into the reply buffer by a successful reset.
    Bytes atr;
};

// One instance shared by every row function and the RowTest helpers; only RowTest::SetUp empties
// it.
inline State &state()
{
    static State s;
    return s;
}

// Enumeration always reports no devices and a zero length.
inline uint32_t enumDevice(const _cosDeviceContext *, char *, uint64_t *length, uint64_t *count)
{
    *length = 0;
    *count = 0;
    return 0;
}

// Only its address is used, as the handle connect returns.
inline int g_handle;

inline uint32_t connect(const char *, const _cosDeviceContext *, void **handle)
{
    *handle = &g_handle;
    return 0;
}

inline uint32_t disconnect(void *, const _cosDeviceContext *)
{
    return 0;
}

inline uint32_t sendCmd(void *, const _deviceContext *context, const uint8_t *request, uint64_t requestLength,
                        uint8_t *reply, uint64_t *replyLength)
{
    // The call is logged before the answer is chosen, so failed and refused calls are counted too.
    State &s = state();
    Call call;
    if (context != nullptr) {
        call.direction = context->direction;
        call.specialOp = context->specialOp;
        call.timeoutGiven = context->timeoutGiven;
        call.timeout = context->timeout;
    }
    call.hasRequest = request != nullptr;
    if (request != nullptr)
        call.request.assign(request, request + requestLength);
    call.replyBuffer = reply != nullptr;
    call.replyCapacity = replyLength != nullptr ? *replyLength : 0;
    s.calls.push_back(call);

    // A write returns the next queued code, or 0 once the writes queue is empty.
    if (reply == nullptr) {
        if (s.writes.empty())
            return 0;
        const uint32_t rc = s.writes.front();
        s.writes.pop_front();
        return rc;
    }
    // With no steps left a read drains the stream up to the capacity; e.g. capacity 16 with 5
    // bytes queued returns those 5, and the next read with the stream empty returns 0 bytes and
    // TIMEOUT.
    if (s.script.empty()) {
        // Without a length pointer the stream is left alone and the read returns 0.
        if (replyLength != nullptr) {
            const uint64_t n = std::min<uint64_t>(*replyLength, s.stream.size());
            for (uint64_t i = 0; i < n; ++i) {
                reply[i] = s.stream.front();
                s.stream.pop_front();
            }
            *replyLength = n;
            if (n == 0)
                return toU32(DevRet::TIMEOUT);
        }
        return 0;
    }
    // The step is consumed before it is checked, so a failing or oversized step is not retried by
    // the next call.
    Step step = s.script.front();
    s.script.pop_front();
    // A failing step delivers no reply bytes.
    if (step.rc != 0)
        return step.rc;
    if (reply != nullptr && replyLength != nullptr) {
        // A reply larger than the caller's capacity is refused and nothing is copied.
        if (step.reply.size() > *replyLength)
            return toU32(DevRet::BUFFER_TOO_SMALL);
        std::copy(step.reply.begin(), step.reply.end(), reply);
        *replyLength = step.reportedLength ? *step.reportedLength : step.reply.size();
    }
    return 0;
}

inline uint32_t reset(void *, const _deviceContext *, uint8_t *reply, uint64_t *replyLength)
{
    State &s = state();
    if (s.resetRc != 0)
        return s.resetRc;
    if (reply != nullptr && replyLength != nullptr) {
        std::copy(s.atr.begin(), s.atr.end(), reply);
        *replyLength = s.atr.size();
    }
    return 0;
}

// Member order is the _deviceFuncList order: enumerate, connect, disconnect, send, reset.
inline const _deviceFuncList kList = {enumDevice, connect, disconnect, sendCmd, reset};

// Registers the row, connects to it and undoes both at the end.
class RowTest : public ::testing::Test
{
protected:
    // The type number the fixture registers and removes around each test.
    static constexpr uint32_t kType = 251;

    void SetUp() override
    {
        // Emptied before the row is registered, so no script or log carries over from an earlier
        // test.
        state() = State{};
        ASSERT_EQ(DeviceIo_AddUserDeviceType(kType, &kList), 0u);
        _deviceEnumElement element{};
        element.type = kType;
        std::snprintf(element.path, sizeof element.path, "recording");
        ASSERT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0u);
    }
    void TearDown() override
    {
        EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
        EXPECT_EQ(DeviceIo_DeleteUserDeviceType(kType), 0u);
    }

    static std::vector<Call> &calls() { return state().calls; }
    // Queues a successful read step answering with bytes.
    static void reply(const Bytes &bytes) { state().script.push_back({0, bytes, {}}); }
    // Queues a read step that fails with rc and delivers nothing.
    static void fail(uint32_t rc) { state().script.push_back({rc, {}, {}}); }
    // Queues a return code for the next write.
    static void failWrite(uint32_t rc) { state().writes.push_back(rc); }
    // Appends to the stream, which serves reads only after the step script is used up.
    static void stream(const Bytes &bytes)
    {
        state().stream.insert(state().stream.end(), bytes.begin(), bytes.end());
    }

    void *handle = nullptr;
};

} // namespace recording
