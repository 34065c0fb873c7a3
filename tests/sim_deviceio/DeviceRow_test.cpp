// The device-row adapter through the registry: one path enumerated and
// connected, every exchange handed whole to the simulator and recorded, the
// reset entry forwarded, the three injected faults, and rows for two device
// types at once.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "DeviceIo.h"
#include "DeviceIo_Ret.h"
#include "fpsim/deviceio/DeviceRow.h"

namespace
{

using fpsim::DeviceAnswer;
using fpsim::DeviceCall;
using fpsim::deviceio::DeviceRow;
using fpsim::deviceio::DeviceRowOptions;
using fpsim::deviceio::RowCall;
using Bytes = std::vector<uint8_t>;

// Zero is the success code the tests expect from DeviceIo entries. The two type numbers only need
// to differ so that both rows can be registered at once.
constexpr uint32_t kOK = 0;
constexpr uint32_t kTypeA = 124;
constexpr uint32_t kTypeB = 125;

// Answers each call from a queue (else an echo of the request) and keeps
// what it was given.
class ScriptSim : public fpsim::DeviceSimulator
{
public:
    // Every call is recorded before it is answered, so seen also holds calls whose queued answer
    // is a failure. Queued answers are used once each, in order.
    DeviceAnswer exchange(const DeviceCall &call) override
    {
        seen.push_back(call);
        if (!answers.empty()) {
            DeviceAnswer a = answers.front();
            answers.pop_front();
            return a;
        }
        return DeviceAnswer::ok(call.request);
    }
    // Records the buffer capacity the row forwards, including 0 when the caller gave no buffer,
    // and always answers with atr. Whether atr fits is left to the row.
    DeviceAnswer reset(uint64_t capacity) override
    {
        resetCapacities.push_back(capacity);
        return DeviceAnswer::ok(atr);
    }
    std::deque<DeviceAnswer> answers;
    std::vector<DeviceCall> seen;
    std::vector<uint64_t> resetCapacities;
    Bytes atr = {0x3B, 0x02, 0x14, 0x50};
};

// Zeroes every other field, so no special operation or timeout is set. The tests use 0 to write
// then read, 1 to write only and 2 to read only.
_deviceContext directed(uint32_t direction)
{
    _deviceContext c{};
    c.direction = direction;
    return c;
}

class DeviceRowTest : public ::testing::Test
{
protected:
    // Registers the row under kTypeA and connects to its element through the registry. A failed
    // ASSERT here skips the test body and leaves handle null, which TearDown checks for.
    void SetUp() override
    {
        ASSERT_EQ(row.registerAs(kTypeA), kOK);
        const _deviceEnumElement e = row.element();
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), kOK);
    }
    void TearDown() override
    {
        if (handle != nullptr) {
            EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), kOK);
        }
    }
    // One exchange; the reply as delivered, its code in *rc.
    Bytes send(const _deviceContext *context, const Bytes &request, uint64_t capacity, uint32_t *rc)
    {
        // length carries the capacity in and the delivered count out. The reply is trimmed to that
        // count on success and emptied on any other code. An empty request is passed as a null
        // pointer with size 0.
        Bytes reply(capacity);
        uint64_t length = capacity;
        *rc = DeviceIo_SendCmd_Ex(handle, context, request.empty() ? nullptr : request.data(), request.size(),
                                  reply.data(), &length);
        reply.resize(*rc == kOK ? length : 0);
        return reply;
    }

    // sim is declared before row, so it is constructed before row is built from it and destroyed
    // after row.
    ScriptSim sim;
    DeviceRow row{sim, DeviceRowOptions{"sim-disk-0"}};
    void *handle = nullptr;
};

TEST_F(DeviceRowTest, EnumeratesOnePathAndConnectsOnlyIt)
{
    uint64_t count = 0;
    // The first call, with no buffer, only reports how many elements all registered rows list. The
    // second call fills a vector of that size.
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &count), kOK);
    std::vector<_deviceEnumElement> all(count);
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, all.data(), &count), kOK);
    int ours = 0;
    for (const _deviceEnumElement &e : all)
        if (e.type == kTypeA) {
            ++ours;
            EXPECT_STREQ(e.path, "sim-disk-0");
        }
    EXPECT_EQ(ours, 1);

    _deviceEnumElement other = row.element();
    // An element whose path the row never listed is refused with UNKOWN, and the out handle stays
    // null.
    std::strcpy(other.path, "sim-disk-1");
    void *h = nullptr;
    EXPECT_EQ(DeviceIo_Connect_Ex(&other, nullptr, &h), toU32(DevRet::UNKOWN));
    EXPECT_EQ(h, nullptr);
}

TEST_F(DeviceRowTest, EveryExchangeReachesTheSimulatorWholeAndIsRecorded)
{
    // Drops anything recorded earlier, so the indices below start at this test's first exchange.
    row.clearCalls();
    uint32_t rc = 0;
    // Write then read, cut to the read's length.
    sim.answers.push_back(DeviceAnswer::ok(Bytes(600, 0xA5)));
    const _deviceContext both = directed(0);
    EXPECT_EQ(send(&both, {1, 2, 3}, 512, &rc), Bytes(512, 0xA5));
    EXPECT_EQ(rc, kOK);
    // Write only: the reply length is left alone.
    const _deviceContext write = directed(1);
    // With direction 1 the reply buffer may be null, and the length value is not written.
    uint64_t untouched = 77;
    const Bytes request = {0x10, 0x3B};
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &write, request.data(), request.size(), nullptr, &untouched), kOK);
    EXPECT_EQ(untouched, 77u);
    // Read only, with a special operation and its record.
    uint64_t record = 4096;
    // The record pointer reaches the simulator as the same address, and the given timeout arrives
    // as timeoutMs.
    _deviceContext special = directed(2);
    special.specialOp = 3;
    special.specialParam = &record;
    special.timeoutGiven = 1;
    special.timeout = 1500;
    sim.answers.push_back(DeviceAnswer::ok({9, 8, 7}));
    EXPECT_EQ(send(&special, {}, 16, &rc), (Bytes{9, 8, 7}));
    // A transport code from the simulator comes back unchanged.
    sim.answers.push_back(DeviceAnswer::fail(toU32(DevRet::CALL_NOT_SUPPORTED)));
    // A null context reaches the simulator with hasContext false. The failure code the simulator
    // returns is passed to the caller as is.
    send(nullptr, {5}, 8, &rc);
    EXPECT_EQ(rc, toU32(DevRet::CALL_NOT_SUPPORTED));

    ASSERT_EQ(sim.seen.size(), 4u);
    EXPECT_EQ(sim.seen[0].request, (Bytes{1, 2, 3}));
    EXPECT_EQ(sim.seen[0].readLength, 512u);
    EXPECT_TRUE(sim.seen[0].writes() && sim.seen[0].reads());
    EXPECT_EQ(sim.seen[1].direction, 1u);
    EXPECT_FALSE(sim.seen[1].reads());
    EXPECT_FALSE(sim.seen[1].wantsReply);
    EXPECT_EQ(sim.seen[2].direction, 2u);
    EXPECT_FALSE(sim.seen[2].hasRequest);
    EXPECT_EQ(sim.seen[2].specialOp, 3u);
    EXPECT_EQ(sim.seen[2].specialParam, &record);
    EXPECT_EQ(sim.seen[2].timeoutMs, 1500u);
    EXPECT_FALSE(sim.seen[3].hasContext);

    // exchanges() holds one RowCall per SendCmd: the call as the simulator saw it, the bytes
    // delivered and the code returned.
    const std::vector<RowCall> calls = row.exchanges();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].delivered.size(), 512u);
    EXPECT_EQ(calls[1].call.request, request);
    EXPECT_EQ(calls[2].delivered, (Bytes{9, 8, 7}));
    EXPECT_EQ(calls[3].code, toU32(DevRet::CALL_NOT_SUPPORTED));
}

TEST_F(DeviceRowTest, InjectedFaultsApplyInOrderToTheCallsTheyConcern)
{
    uint32_t rc = 0;
    const _deviceContext write = directed(1);
    const _deviceContext read = directed(2);
    // Three faults are queued at once. Each call takes only the faults that concern its direction,
    // the read faults in the order queued, and each fault is used once.
    row.injectNoReply();
    row.injectShortRead(3);
    row.injectCode(toU32(DevRet::COMMUNICATE_FAIL));

    // A write skips the read faults and takes the code: the simulator never sees it.
    const Bytes out = {1, 2, 3, 4, 5, 6};
    // The code fault is applied before the simulator is asked, so nothing reaches sim.seen.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &write, out.data(), out.size(), nullptr, nullptr),
              toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_TRUE(sim.seen.empty());
    // No reply: handled by the simulator, nothing delivered.
    sim.answers.push_back(DeviceAnswer::ok({1, 2, 3, 4}));
    // No-reply lets the simulator answer, then drops the answer and reports TIMEOUT.
    send(&read, {}, 16, &rc);
    EXPECT_EQ(rc, toU32(DevRet::TIMEOUT));
    EXPECT_EQ(sim.seen.size(), 1u);
    // A short read keeps the first bytes.
    sim.answers.push_back(DeviceAnswer::ok({1, 2, 3, 4}));
    // The short read of 3 cuts the 4 answered bytes to the first 3 and still reports success.
    EXPECT_EQ(send(&read, {}, 16, &rc), (Bytes{1, 2, 3}));
    EXPECT_EQ(rc, kOK);
    // Used up: the next read is whole.
    sim.answers.push_back(DeviceAnswer::ok({1, 2, 3, 4}));
    EXPECT_EQ(send(&read, {}, 16, &rc), (Bytes{1, 2, 3, 4}));

    // clearFaults drops the queued TIMEOUT code, so the one-byte echo comes back whole within the
    // 4-byte capacity.
    row.injectCode(toU32(DevRet::TIMEOUT));
    row.clearFaults();
    EXPECT_EQ(send(nullptr, {7}, 4, &rc), Bytes{7});
}

TEST_F(DeviceRowTest, ResetIsForwardedWithTheAnswerToReset)
{
    uint64_t length = 0;
    // Without a buffer, the reset forwards capacity 0 and reports success with the answer-to-reset
    // length needed, 4 here.
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, nullptr, nullptr, &length), kOK);
    EXPECT_EQ(length, sim.atr.size());
    Bytes atr(32);
    length = atr.size();
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, nullptr, atr.data(), &length), kOK);
    atr.resize(length);
    EXPECT_EQ(atr, sim.atr);
    length = 2;
    // A capacity of 2 is too small for the 4-byte answer. The call fails but still writes back the
    // length needed.
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, nullptr, atr.data(), &length), toU32(DevRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(length, sim.atr.size());
    EXPECT_EQ(sim.resetCapacities, (std::vector<uint64_t>{0, 32, 2}));
    int resets = 0;
    // calls() records every entry, not only exchanges. All three resets are counted, the refused
    // one included.
    for (const RowCall &c : row.calls())
        resets += c.entry == RowCall::Entry::Reset;
    EXPECT_EQ(resets, 3);
}

TEST_F(DeviceRowTest, TwoRowsAtOnceAndHandlesThatOutliveTheirRow)
{
    // entriesB keeps a copy of row B's function list, so its entries can still be called after row
    // B is destroyed.
    _deviceFuncList entriesB{};
    void *direct = nullptr; // opened through the row's own entries, not the registry
    {
        ScriptSim second;
        second.answers.push_back(DeviceAnswer::ok({0x42}));
        DeviceRow rowB(second, DeviceRowOptions{"sim-key-0"});
        ASSERT_EQ(rowB.registerAs(kTypeB), kOK);
        const _deviceEnumElement e = rowB.element();
        EXPECT_EQ(e.type, kTypeB);
        void *other = nullptr;
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &other), kOK);
        uint32_t rc = 0;
        // Row A's queue is empty, so its own simulator echoes the one-byte request.
        EXPECT_EQ(send(nullptr, {1}, 4, &rc), Bytes{1}) << "row A answers from its own simulator";
        Bytes reply(4);
        uint64_t length = reply.size();
        const uint8_t one = 1;
        EXPECT_EQ(DeviceIo_SendCmd_Ex(other, nullptr, &one, 1, reply.data(), &length), kOK);
        EXPECT_EQ(reply[0], 0x42);
        EXPECT_EQ(second.seen.size(), 1u);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(other, nullptr), kOK)
            << "registry handles close before the row goes";

        // Connecting by path through the row's own entries, without the registry, gives a handle
        // that outlives this block.
        entriesB = rowB.functionList();
        ASSERT_EQ(entriesB.Connect("sim-key-0", nullptr, &direct), kOK);
    }
    // Row B is gone: its type is no longer registered, its handle fails.
    _deviceFuncList list{};
    // Destroying row B unregisters kTypeB, so the registry no longer returns a function list for
    // it.
    EXPECT_NE(DeviceIo_GetUserDevFuncList(kTypeB, &list), kOK);
    Bytes reply(4);
    uint64_t length = reply.size();
    const uint8_t one = 1;
    // Once its row is gone, exchanges on the direct handle fail with COMMUNICATE_FAIL.
    // Disconnecting it still succeeds, so it can be released.
    EXPECT_EQ(entriesB.SendCmd(direct, nullptr, &one, 1, reply.data(), &length),
              toU32(DevRet::COMMUNICATE_FAIL));
    EXPECT_EQ(entriesB.DisConnect(direct, nullptr), kOK);
}

} // namespace
