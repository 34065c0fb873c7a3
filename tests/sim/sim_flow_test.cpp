// Whole operations at the byte level: a scripted enrolment with its table
// write, then a matching and a non-matching verification; abort; the script.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

#include <thread>

using namespace fpsim;
using namespace simtest;

namespace
{

// talk sends a hex-written frame, requires a byte reply and returns it as hex for string
// comparison.
std::string talk(SimModule &m, const std::string &request)
{
    Reply r = m.handle(hex(request));
    EXPECT_EQ(r.kind, Reply::Kind::Bytes);
    return toHex(r.bytes);
}

// status builds a reply frame that carries only a status and CRC, from the shared tag and sync
// constants. Passing it through hex and toHex normalises its spacing to match talk's output.
std::string status(const char *statusAndCrc)
{
    return toHex(hex(std::string(kTag) + "00 0B " + kSync + "00 00 01 " + statusAndCrc));
}

// kPoll is the 0xF1 poll frame written out in full.
const std::string kPoll = std::string(kTag) + "00 0B " + kSync + "00 00 01 F1 E6 06";
// kRecord1 is 4 leading bytes, 32 bytes of 0x11 and 28 zero bytes, 64 bytes in all, matching the
// 64-byte record read and written below.
const std::string kRecord1 = "00 01 00 20 " + repeatHex("11", 32) + repeatHex("00", 28);

// pollStatus sends 0xF1 and keeps only the reply status.
uint8_t pollStatus(SimModule &m)
{
    return parseModuleReply(m.handle(commandRequest(0xF1)).bytes).status;
}

} // namespace

TEST(SimFlow, ScriptedEnrolmentThenVerifyAtByteLevel)
{
    SimModule m(goldenConfig());
    // Each poll consumes one scripted event in order, so the nine events below match the nine
    // polls.
    m.pushEvents({UserEvent::wait(), UserEvent::good(42), UserEvent::good(42), UserEvent::lift(),
                  UserEvent::good(42), UserEvent::noFinger(), UserEvent::partial(), UserEvent::badImage(),
                  UserEvent::good(42)});

    // enrol slot 1, three presses
    EXPECT_EQ(talk(m, std::string(kTag) + "00 10 " + kSync + "00 00 06 31 00 01 03 00 00 30 24"),
              status("00 00 00"));
    EXPECT_EQ(m.operation(), SimModule::Operation::Enrol);
    const char *polls[] = {
        "E0 E7 0E", // waiting
        "E4 A1 2A", // first press
        "D6 B3 BB", // finger not lifted: not counted
        "E0 E7 0E", // lifted
        "E4 A1 2A", // second press
        "E7 93 B1", // no finger
        "E8 6B 46", // partial
        "E6 82 38", // bad image
        "00 00 00", // third press: enrolment complete
    };
    for (const char *p : polls)
        EXPECT_EQ(talk(m, kPoll), status(p)) << p;
    // All nine events were consumed, one per poll.
    EXPECT_EQ(m.pendingEvents(), 0u);
    // Only three presses count. The press made with the finger not lifted and the failed images do
    // not.
    EXPECT_EQ(m.pressesTaken(), 3u);
    EXPECT_EQ(m.slotFinger(1), std::optional<uint32_t>(42));
    EXPECT_EQ(m.operation(), SimModule::Operation::None);
    // Once the enrolment completes, a poll answers 0xFA because nothing is running.
    EXPECT_EQ(talk(m, kPoll), status("FA 58 D5"));

    // table: read the never-written (erased) record of slot 1, write it, read it back
    EXPECT_EQ(
        talk(m, std::string(kTag) + "00 0F " + kSync + "00 00 05 A6 00 40 00 40 95 2E"),
        toHex(hex(std::string(kTag) + "00 4B " + kSync + "00 00 41 00 " + repeatHex("FF", 64) + "71 E4")));
    // This writes kRecord1 into slot 1's record. The read that follows must return it byte for
    // byte.
    EXPECT_EQ(talk(m, std::string(kTag) + "00 4F " + kSync + "00 00 45 A5 00 40 00 40 " + kRecord1 + "B5 B9"),
              status("00 00 00"));
    EXPECT_EQ(talk(m, std::string(kTag) + "00 0F " + kSync + "00 00 05 A6 00 40 00 40 95 2E"),
              toHex(hex(std::string(kTag) + "00 4B " + kSync + "00 00 41 00 " + kRecord1 + "1E 12")));

    // list: slot 1 only
    EXPECT_EQ(talk(m, std::string(kTag) + "00 0B " + kSync + "00 00 01 1F E8 76"),
              toHex(hex(std::string(kTag) + "00 0D " + kSync + "00 00 03 00 02 00 33 B0")));

    // matching verify over slots 1 and 3: 00, slot 00 01, value 00 64
    const std::string verify13 = std::string(kTag) + "00 0D " + kSync + "00 00 03 33 01 03 42 89";
    // The wait makes the first poll answer E0, and the press then matches on the second poll.
    m.pushEvents({UserEvent::wait(), UserEvent::good(42)});
    EXPECT_EQ(talk(m, verify13), status("00 00 00"));
    EXPECT_EQ(talk(m, kPoll), status("E0 E7 0E"));
    EXPECT_EQ(talk(m, kPoll),
              toHex(hex(std::string(kTag) + "00 0F " + kSync + "00 00 05 00 00 01 00 64 7F FE")));
    EXPECT_EQ(m.operation(), SimModule::Operation::None);

    // another finger: no match
    m.pushEvent(UserEvent::good(43));
    // Finger 43 was never enrolled, so the verify ends in E2.
    EXPECT_EQ(talk(m, verify13), status("00 00 00"));
    EXPECT_EQ(talk(m, kPoll), status("E2 C4 1C"));
}

TEST(SimFlow, VerifyMatchesOnlyRequestedSlots)
{
    SimModule m(goldenConfig());
    m.enrolSlot(4, 100);
    m.enrolSlot(9, 200);
    // Each case pairs the verify's slot list with the pressed finger and the slot expected to
    // match.
    struct {
        Bytes list;
        uint32_t finger;
        int slot; // -1: no match
    } cases[] = {
        {{4, 9}, 200, 9}, {{9, 4}, 100, 4}, {{4}, 200, -1}, {{}, 100, -1}, {{2, 3}, 100, -1}, {{99}, 100, -1},
    };
    for (auto &c : cases) {
        m.pushEvent(UserEvent::good(c.finger));
        ASSERT_EQ(parseModuleReply(m.handle(commandRequest(0x33, c.list)).bytes).status, 0x00);
        ModuleReply r = parseModuleReply(m.handle(commandRequest(0xF1)).bytes);
        if (c.slot < 0) {
            EXPECT_EQ(r.status, 0xE2) << toHex(c.list);
        } else {
            EXPECT_EQ(r.status, 0x00);
            // A match answers 00, the slot as two bytes, then 00 64.
            EXPECT_EQ(toHex(r.data), toHex(Bytes{0x00, static_cast<uint8_t>(c.slot), 0x00, 0x64}));
        }
    }
    // a range verify over slots 0..7 finds slot 4
    m.pushEvent(UserEvent::good(100));
    // 0x32 takes a range, here 00 00 00 08, instead of a slot list.
    m.handle(commandRequest(0x32, {0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(toHex(parseModuleReply(m.handle(commandRequest(0xF1)).bytes).data), "00 04 00 64");
}

TEST(SimFlow, VerifyPollsReportBadImagesAndKeepRunning)
{
    SimModule m(goldenConfig());
    m.enrolSlot(3, 5);
    // raw(0xEC) makes the poll answer that byte as its status.
    m.pushEvents({UserEvent::noFinger(), UserEvent::partial(), UserEvent::badImage(), UserEvent::lift(),
                  UserEvent::raw(0xEC), UserEvent::good(5)});
    m.handle(commandRequest(0x33, {3}));
    for (uint8_t want : {0xE7, 0xE8, 0xE6, 0xE0, 0xEC})
        EXPECT_EQ(pollStatus(m), want);
    // After five non-matching events, the verify is still running.
    EXPECT_EQ(m.operation(), SimModule::Operation::Verify);
    EXPECT_EQ(pollStatus(m), 0x00);
}

TEST(SimFlow, AbortEndsRunningOperation)
{
    SimModule m(goldenConfig());
    // This enrols slot 2 with three presses, following the slot and press layout of the enrol
    // frame in the scripted test.
    m.handle(commandRequest(0x31, {0x00, 0x02, 0x03, 0x00, 0x00}));
    m.pushEvent(UserEvent::good(1));
    EXPECT_EQ(pollStatus(m), 0xE4);
    EXPECT_EQ(parseModuleReply(m.handle(commandRequest(0xF2)).bytes).status, 0x00);
    // Abort leaves the state Cancelled until one poll delivers E3. After that, polls answer FA.
    EXPECT_EQ(m.operation(), SimModule::Operation::Cancelled);
    EXPECT_EQ(pollStatus(m), 0xE3); // the running operation's last word
    EXPECT_EQ(pollStatus(m), 0xFA);
    EXPECT_FALSE(m.slotFinger(2));

    // an abort with nothing running is a plain success
    EXPECT_EQ(parseModuleReply(m.handle(commandRequest(0xF2)).bytes).status, 0x00);
    EXPECT_EQ(m.operation(), SimModule::Operation::None);
}

TEST(SimFlow, EmptyScriptKeepsWaiting)
{
    SimModule m(goldenConfig());
    // With no events queued, every poll waits with E0 and nothing is taken.
    m.handle(commandRequest(0x31, {0x00, 0x00, 0x02, 0x00, 0x00}));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pollStatus(m), 0xE0);
    EXPECT_EQ(m.pressesTaken(), 0u);
}

TEST(SimFlow, NewStartReplacesRunningOperation)
{
    SimModule m(goldenConfig());
    m.enrolSlot(1, 9);
    // The enrolment of slot 2 is started, then replaced by a verify of slot 1. The first press
    // matches, and the second stays queued.
    m.handle(commandRequest(0x31, {0x00, 0x02, 0x02, 0x00, 0x00}));
    m.pushEvents({UserEvent::good(9), UserEvent::good(9)});
    m.handle(commandRequest(0x33, {1}));
    EXPECT_EQ(pollStatus(m), 0x00);
    EXPECT_FALSE(m.slotFinger(2));
    EXPECT_EQ(m.pendingEvents(), 1u);
    m.clearEvents();
    EXPECT_EQ(m.pendingEvents(), 0u);
}

TEST(SimFlow, ReEnrolOverwritesSlot)
{
    SimModule m(goldenConfig());
    m.enrolSlot(6, 1);
    // This one-press enrolment of slot 6 replaces finger 1 with finger 2.
    m.handle(commandRequest(0x31, {0x00, 0x06, 0x01, 0x00, 0x00}));
    m.pushEvent(UserEvent::good(2));
    EXPECT_EQ(pollStatus(m), 0x00);
    EXPECT_EQ(m.slotFinger(6), std::optional<uint32_t>(2));
}

TEST(SimFlow, ScriptingFromAnotherThread)
{
    SimModule m(goldenConfig());
    m.handle(commandRequest(0x31, {0x00, 0x03, 0x02, 0x00, 0x00}));
    // The test pushes events from a second thread while the main thread polls.
    std::thread user([&] {
        for (int i = 0; i < 200; ++i)
            m.pushEvent(UserEvent::wait());
        m.pushEvents({UserEvent::good(8), UserEvent::lift(), UserEvent::good(8)});
    });
    // The script ends in a complete enrolment, so this loop ends whatever the
    // interleaving.
    while (m.operation() == SimModule::Operation::Enrol)
        pollStatus(m);
    // The user thread is joined before the slot is checked.
    user.join();
    EXPECT_EQ(m.slotFinger(3), std::optional<uint32_t>(8));
}
