// The APDU key transports against a recording row: the CCID status-word
// handling (6C resend, 61 GET RESPONSE chains, length checks) and the
// radio-terminal key's busy retries with an injected clock.
#include <gtest/gtest.h>

#include "BaseAPIEx_CCIDKey.h"
#include "CmdSet_APDU.h"
#include "EnvelopeTestUtil.h"
#include "RecordingRow.h"
#include "ScriptedProtocol.h"

namespace
{

using envtest::hex;
using envtest::inData;
using recording::Bytes;

// Each exchange sends the five-byte APDU 00 84 00 00 08 (Le 8) and clears `in` first, so data from
// an earlier exchange is not carried over.
class CCIDTest : public recording::RowTest
{
protected:
    CosRet challenge(CmdSet_UKey &in)
    {
        CmdSet_UKey out;
        EXPECT_EQ(out.compose(0x00, 0x84, 0x00, 0x00, 8), CosRet::OK);
        EXPECT_EQ(in.resetInData(), CosRet::OK);
        ProtocalParam_CCIDKey param;
        return transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in);
    }
    BaseAPIEx_CCIDKey transport;
};

// Direction 0 is a single combined exchange with a 102400-byte reply capacity. The last two reply
// bytes become m_sw, and the eight before them are the data.
TEST_F(CCIDTest, OneExchangeCarriesTheApduAndTheReplyEndsInTheStatusWord)
{
    reply(hex("11 22 33 44 55 66 77 88 90 00"));
    CmdSet_UKey in;
    ASSERT_EQ(challenge(in), CosRet::OK);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].request, hex("00 84 00 00 08"));
    EXPECT_EQ(calls()[0].direction, 0u);
    EXPECT_EQ(calls()[0].replyCapacity, 102400u);
    EXPECT_EQ(in.m_sw, 0x9000);
    EXPECT_EQ(inData(in), hex("11 22 33 44 55 66 77 88"));
}

// A 6C reply gives the length to use in SW2. The transport resends the same header with Le 0x10,
// and only the second reply's data is kept.
TEST_F(CCIDTest, WrongLengthIsAnsweredByResendingWithTheCardsLength)
{
    reply(hex("6C 10"));
    reply(hex("01 02 90 00"));
    CmdSet_UKey in;
    ASSERT_EQ(challenge(in), CosRet::OK);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].request, hex("00 84 00 00 10"));
    EXPECT_EQ(inData(in), hex("01 02"));
}

// Each 61 xx starts a GET RESPONSE with Le xx: first 20, then 05. Data from the replies is joined,
// and m_sw holds the final status word, 6283, which ends the chain.
TEST_F(CCIDTest, MoreDataIsFetchedWithGetResponseUntilTheCardIsDone)
{
    reply(hex("61 20"));
    reply(hex("AA BB 61 05"));
    reply(hex("CC 62 83"));
    CmdSet_UKey in;
    ASSERT_EQ(challenge(in), CosRet::OK);
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[1].request, hex("00 C0 00 00 20"));
    EXPECT_EQ(calls()[2].request, hex("00 C0 00 00 05"));
    EXPECT_EQ(in.m_sw, 0x6283);
    EXPECT_EQ(inData(in), hex("AA BB CC"));
}

// Each step gives the row's return code, the reply bytes and an optional claimed reply length.
TEST_F(CCIDTest, MalformedRepliesAndFailuresHaveTheirCodes)
{
    const struct {
        const char *name;
        std::vector<recording::Step> steps;
        CosRet expected;
    } cases[] = {
        {"one-byte reply", {{0, hex("90"), {}}}, CosRet::RECEIVE_DATA_INVALID},
        {"empty reply after 6C", {{0, hex("6C 08"), {}}, {0, {}, {}}}, CosRet::RECEIVE_DATA_INVALID},
        {"one-byte GET RESPONSE answer",
         {{0, hex("61 02"), {}}, {0, hex("00"), {}}},
         CosRet::RECEIVE_DATA_INVALID},
        {"joined data beyond the buffer",
         {{0, hex("61 00"), {}}, {0, Bytes(60000, 0x61), {}}, {0, Bytes(60000, 0x61), {}}},
         CosRet::RECEIVE_DATA_INVALID},
        {"transport timeout", {{toU32(DevRet::TIMEOUT), {}, {}}}, CosRet::DEV_TIMEOUT},
        {"row claims more than it had room for", {{0, hex("90 00"), 200000}}, CosRet::RECEIVE_DATA_INVALID},
        {"GET RESPONSE fails",
         {{0, hex("61 02"), {}}, {toU32(DevRet::COMMUNICATE_FAIL), {}, {}}},
         CosRet::COMMUNICATE_FAIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The script is replaced for each case so that steps left over from one case do not leak
        // into the next.
        recording::state().script.assign(c.steps.begin(), c.steps.end());
        CmdSet_UKey in;
        EXPECT_EQ(challenge(in), c.expected);
    }
}

// A good reset copies the 4 ATR bytes and sets atrLen to 4. A row timeout on reset maps to
// DEV_TIMEOUT. The separate output and input calls are not offered.
TEST_F(CCIDTest, ResetAndTheHalvesThatAreNotOffered)
{
    recording::state().atr = hex("3B 8F 80 01");
    uint8_t atr[64];
    uint64_t atrLen = sizeof atr;
    ASSERT_EQ(transport.resetReader(handle, nullptr, atr, &atrLen), CosRet::OK);
    EXPECT_EQ(Bytes(atr, atr + atrLen), hex("3B 8F 80 01"));
    recording::state().resetRc = toU32(DevRet::TIMEOUT);
    EXPECT_EQ(transport.resetReader(handle, nullptr, atr, &atrLen), CosRet::DEV_TIMEOUT);

    CmdSet_UKey set;
    EXPECT_EQ(transport.sendOutput(handle, nullptr, nullptr, nullptr, nullptr, &set), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, nullptr, &set), CosRet::NOT_SUPPORTED);
}

// ---- radio-terminal key

uint64_t g_slept = 0;
int g_sleeps = 0;
// Time advances only through fakeSleep, so the transport's waits can be checked exactly and no
// test really sleeps.
uint64_t fakeNow()
{
    return g_slept;
}
void fakeSleep(uint64_t ms)
{
    g_slept += ms;
    ++g_sleeps;
}

class TavrelTest : public recording::RowTest
{
protected:
    // The clock globals are shared by all tests and are reset here before the clock is injected.
    void SetUp() override
    {
        RowTest::SetUp();
        g_slept = 0;
        g_sleeps = 0;
        transport.setClock({fakeNow, fakeSleep});
    }
    CosRet send(CmdSet_BinStream &in)
    {
        CmdSet_BinStream out;
        const Bytes request = hex("01 02 03");
        EXPECT_EQ(out.compose(request.data(), request.size()), CosRet::OK);
        EXPECT_EQ(in.resetInData(), CosRet::OK);
        ProtocalParam_7315Tavrel param;
        return transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in);
    }
    // The test sets unwrapCodes through this shared state; the scripted protocol hands them out in
    // order, one per tagged reply.
    ScriptedProtocol::Shared shared;
    BaseAPIEx_7315Tavrel transport{new ScriptedProtocol(shared)};
};

// The untagged reply is logged and read again without a sleep. The two tagged replies unwrap to
// BUSY, then OK, after sleeps of 1 and 2 ms. That is one write and three reads, four calls in all.
TEST_F(TavrelTest, UntaggedRepliesAndBusyAnswersAreReadAgain)
{
    reply(hex("00 11 22"));
    reply(hex("45 46 41 53 01"));
    reply(hex("45 46 41 53 02"));
    shared.unwrapCodes = {CosRet::DEV_BUSY, CosRet::OK};
    CmdSet_BinStream in;
    testing::internal::CaptureStdout();
    ASSERT_EQ(send(in), CosRet::OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid response: 001122\n");
    EXPECT_EQ(inData(in), hex("45 46 41 53 02"));
    ASSERT_EQ(calls().size(), 4u);
    EXPECT_EQ(calls()[0].direction, 1u);
    EXPECT_EQ(calls()[0].request, hex("01 02 03"));
    EXPECT_EQ(calls()[1].direction, 2u);
    EXPECT_EQ(calls()[1].replyCapacity, 16384u);
    EXPECT_EQ(g_slept, 1u + 2u);
}

// 100 BUSY answers give 99 sleeps growing 1..99 ms, 4950 ms in total. With one write plus 100
// reads, that is 101 calls, and the exchange ends in DEV_TIMEOUT.
TEST_F(TavrelTest, GivesUpAfterAHundredBusyAnswers)
{
    for (int i = 0; i < 100; ++i) {
        reply(hex("45 46 41 53"));
        shared.unwrapCodes.push_back(CosRet::DEV_BUSY);
    }
    CmdSet_BinStream in;
    EXPECT_EQ(send(in), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(g_sleeps, 99);
    EXPECT_EQ(g_slept, 99u * 100u / 2u);
    EXPECT_EQ(calls().size(), 101u);
}

// A failed write ends after one call. A null protocol and a null parameter are each rejected as
// ARGUMENTBAD.
TEST_F(TavrelTest, FailuresEndTheExchange)
{
    failWrite(toU32(DevRet::TIMEOUT));
    CmdSet_BinStream in;
    EXPECT_EQ(send(in), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(calls().size(), 1u);
    BaseAPIEx_7315Tavrel bare{nullptr};
    CmdSet_BinStream out;
    ProtocalParam_7315Tavrel param;
    EXPECT_EQ(bare.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in), CosRet::ARGUMENTBAD);
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, nullptr, &out, &in),
              CosRet::ARGUMENTBAD);
}

} // namespace
