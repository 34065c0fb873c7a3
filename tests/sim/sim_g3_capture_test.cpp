// The G3 capture personality of the simulated module: 0x20 01 starts
// capturing, each 0x21 answers the next scripted capture, 0xF2 stops.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace fpsim;
using namespace simtest;

namespace
{

// Like the other ask helpers, but it also requires a byte reply.
ModuleReply ask(SimModule &m, uint8_t cmd, const Bytes &data = {})
{
    Reply r = m.handle(commandRequest(cmd, data));
    EXPECT_EQ(r.kind, Reply::Kind::Bytes);
    return parseModuleReply(r.bytes);
}

TEST(SimG3Capture, AnswersTheScriptOnlyWhileCapturing)
{
    SimModule m;
    m.pushCapture(G3Capture::frameOf(hex("01 02 03")));
    // With capture not started, 0x21 answers FA and leaves the queued capture untouched.
    EXPECT_EQ(ask(m, 0x21).status, 0xFA) << "nothing started";
    EXPECT_EQ(m.pendingCaptures(), 1u);
    // 0x20 starts capturing only with the single byte 01. Both 02 and an empty payload are
    // refused.
    EXPECT_EQ(ask(m, 0x20, hex("02")).status, 0xE2);
    EXPECT_EQ(ask(m, 0x20).status, 0xE2);
    ASSERT_EQ(ask(m, 0x20, hex("01")).status, 0x00);
    EXPECT_TRUE(m.capturing());
    m.pushCapture(G3Capture::wait());
    m.pushCapture(G3Capture::failure(0xE8));
    // Queued captures are answered in order: the frame, then the wait as E0 with no data, then the
    // failure's status.
    ModuleReply r = ask(m, 0x21);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data, hex("01 02 03"));
    r = ask(m, 0x21);
    EXPECT_EQ(r.status, 0xE0);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(ask(m, 0x21).status, 0xE8);
    EXPECT_EQ(ask(m, 0x21).status, 0xE0) << "an empty script waits";
    // 0xF2 stops capturing. A capture queued afterwards stays pending.
    EXPECT_EQ(ask(m, 0xF2).status, 0x00);
    EXPECT_FALSE(m.capturing());
    m.pushCapture(G3Capture::frameOf(hex("04")));
    EXPECT_EQ(ask(m, 0x21).status, 0xFA);
    EXPECT_EQ(m.pendingCaptures(), 1u);
}

TEST(SimG3Capture, PatternsFollowTheFingerAndTheImpression)
{
    const Bytes a = SimModule::g3Pattern(1, 0, 64, 80);
    // The pattern's size is the product of its last two arguments, 64 * 80 = 5120.
    ASSERT_EQ(a.size(), 64u * 80u);
    EXPECT_EQ(a, SimModule::g3Pattern(1, 0, 64, 80)) << "deterministic";
    EXPECT_NE(a, SimModule::g3Pattern(1, 1, 64, 80));
    EXPECT_NE(a, SimModule::g3Pattern(2, 0, 64, 80));
    const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
    // The pattern must span dark and light values: some below 60 and some above 200.
    EXPECT_LT(*lo, 60);
    EXPECT_GT(*hi, 200);
    // A full frame travels in one reply.
    SimModule m;
    ASSERT_EQ(ask(m, 0x20, hex("01")).status, 0x00);
    m.pushCapture(G3Capture::frameOf(SimModule::g3Pattern(3, 0, 96, 112)));
    // All 96 * 112 = 10752 bytes come back in a single 0x21 reply.
    EXPECT_EQ(ask(m, 0x21).data.size(), 96u * 112u);
}

} // namespace
