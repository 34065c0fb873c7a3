// Every injected fault, and how faults pick their exchanges.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace fpsim;
using namespace simtest;

namespace
{

// This is the exact unfaulted reply to 0x40, compared byte by byte. The faults below are judged
// against it.
const std::string kOkReply = "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 00 00 00";

} // namespace

TEST(SimFaults, NoReplyStillRunsTheCommand)
{
    SimModule m;
    // NoReply suppresses the answer, but the calibrations() count shows that the command still
    // ran.
    m.addFault(Fault::onCommand(0x40, FaultKind::NoReply));
    Reply r = m.handle(commandRequest(0x40));
    EXPECT_EQ(r.kind, Reply::Kind::None);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(m.calibrations(), 1u);
    // A fault added without repeat() or persistent() fires once and is then dropped.
    EXPECT_EQ(m.activeFaults(), 0u); // one-shot
    EXPECT_EQ(toHex(m.handle(commandRequest(0x40)).bytes), kOkReply);
}

TEST(SimFaults, ShortReply)
{
    SimModule m;
    // The three faults fire one per exchange in the order they were added. The default cuts 1 byte
    // (18 to 17), 12 cuts 12 bytes (18 to 6), and 500, being longer than the frame, leaves
    // nothing.
    m.addFault(Fault::onCommand(0x40, FaultKind::ShortReply));
    m.addFault(Fault::onCommand(0x40, FaultKind::ShortReply, 12));
    m.addFault(Fault::onCommand(0x40, FaultKind::ShortReply, 500));
    Reply r = m.handle(commandRequest(0x40));
    EXPECT_EQ(toHex(r.bytes), "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 00 00");
    // The cut frame fails with LengthPastEnd because its declared length runs past the bytes
    // present.
    EXPECT_EQ(parseModuleReply(r.bytes).error, WireError::LengthPastEnd);
    EXPECT_EQ(toHex(m.handle(commandRequest(0x40)).bytes), "56 52 51 4C C0 00");
    EXPECT_TRUE(m.handle(commandRequest(0x40)).bytes.empty());
}

TEST(SimFaults, ShortDataKeepsTheFrameWhole)
{
    SimModule m;
    // ShortData 3 keeps only the first 3 of the 38 data bytes, and the frame still parses without
    // error.
    m.addFault(Fault::onCommand(0xA1, FaultKind::ShortData, 3));
    // A length of 500 exceeds the 38 data bytes, so the second reply below is whole.
    m.addFault(Fault::onCommand(0xA1, FaultKind::ShortData, 500)); // longer than the data: no effect
    const ModuleReply full = parseModuleReply(m.handle(commandRequest(0xA1)).bytes);
    ASSERT_EQ(full.error, WireError::None);
    EXPECT_EQ(full.status, 0x00);
    EXPECT_EQ(full.data.size(), 3u);
    const ModuleReply whole = parseModuleReply(m.handle(commandRequest(0xA1)).bytes);
    ASSERT_EQ(whole.error, WireError::None);
    EXPECT_EQ(whole.data.size(), 38u);
    // The short reply is a prefix of the full one, not different data.
    EXPECT_EQ(Bytes(whole.data.begin(), whole.data.begin() + 3), full.data);
}

TEST(SimFaults, BadCrc)
{
    SimModule m;
    // Only the final byte differs from kOkReply, and the parser reports BadCrc for it.
    m.addFault(Fault::onCommand(0x40, FaultKind::BadCrc));
    Reply r = m.handle(commandRequest(0x40));
    EXPECT_EQ(toHex(r.bytes), "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 00 00 FF");
    EXPECT_EQ(parseModuleReply(r.bytes).error, WireError::BadCrc);
}

TEST(SimFaults, WrongTag)
{
    SimModule m;
    // The default fault and a parameter of 0 both change the tag byte C0 to C1, while a nonzero
    // parameter such as 0xC2 becomes the tag itself.
    m.addFault(Fault::onCommand(0x40, FaultKind::WrongTag));
    m.addFault(Fault::onCommand(0x40, FaultKind::WrongTag, 0x00));
    m.addFault(Fault::onCommand(0x40, FaultKind::WrongTag, 0xC2));
    EXPECT_EQ(toHex(m.handle(commandRequest(0x40)).bytes),
              "56 52 51 4C C1 00 0B EF 01 FF FF 00 00 00 01 00 00 00");
    EXPECT_EQ(parseModuleReply(m.handle(commandRequest(0x40)).bytes).error, WireError::BadTag); // 0 -> C1
    EXPECT_EQ(m.handle(commandRequest(0x40)).bytes[4], 0xC2);
}

TEST(SimFaults, Delay)
{
    SimModule m;
    // Delay is reported in the reply's delayMs field, and the reply bytes stay intact.
    m.addFault(Fault::onCommand(0xF1, FaultKind::Delay, 2500));
    Reply r = m.handle(commandRequest(0xF1));
    EXPECT_EQ(r.kind, Reply::Kind::Bytes);
    EXPECT_EQ(r.delayMs, 2500u);
    // 0xF1 with nothing running answers 0xFA.
    EXPECT_EQ(parseModuleReply(r.bytes).status, 0xFA); // the reply itself is intact
    EXPECT_EQ(m.handle(commandRequest(0xF1)).delayMs, 0u);
}

TEST(SimFaults, BusyDoesNotRunTheCommand)
{
    SimModule m(goldenConfig());
    // Busy answers without running the command, so no enrolment starts. Without a parameter it
    // gives the status in the frame below.
    m.addFault(Fault::onCommand(0x31, FaultKind::Busy));
    EXPECT_EQ(toHex(m.handle(commandRequest(0x31, {0x00, 0x01, 0x03, 0x00, 0x00})).bytes),
              "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 E0 E7 0E");
    EXPECT_EQ(m.operation(), SimModule::Operation::None);
    // A parameter on Busy becomes the reply status, here 0xFB, and the 0x40 command is not run, so
    // calibrations stays 0.
    m.addFault(Fault::onCommand(0x40, FaultKind::Busy, 0xFB));
    EXPECT_EQ(parseModuleReply(m.handle(commandRequest(0x40)).bytes).status, 0xFB);
    EXPECT_EQ(m.calibrations(), 0u);
}

TEST(SimFaults, UnplugUntilReplug)
{
    SimModule m;
    m.addFault(Fault::onCommand(0x40, FaultKind::Unplug));
    // Before the fault fires, an unrelated command still gets bytes.
    EXPECT_EQ(m.handle(commandRequest(0xA1)).kind, Reply::Kind::Bytes);
    Reply r = m.handle(commandRequest(0x40));
    EXPECT_EQ(r.kind, Reply::Kind::Unplug);
    // An Unplug fault does not ask for re-enumeration.
    EXPECT_FALSE(r.reenumerate);
    EXPECT_EQ(m.calibrations(), 0u);
    EXPECT_TRUE(m.unplugged());
    // While unplugged, every request gets an Unplug reply, not just the faulted command.
    EXPECT_EQ(m.handle(commandRequest(0xA1)).kind, Reply::Kind::Unplug);
    Key16 iv = m.channelIv();
    m.replug();
    EXPECT_FALSE(m.unplugged());
    // replug() powers the module up afresh, so the channel IV changes.
    EXPECT_NE(m.channelIv(), iv); // powered up afresh
    EXPECT_EQ(m.handle(commandRequest(0xA1)).kind, Reply::Kind::Bytes);
}

TEST(SimFaults, SelectionByExchangeIndex)
{
    SimModule m;
    // Exchanges are counted from 0, so the fault at index 2 hits the third handle() call overall.
    m.handle(commandRequest(0xA1)); // exchange 0
    m.addFault(Fault::atExchange(2, FaultKind::NoReply));
    EXPECT_EQ(m.handle(commandRequest(0xA1)).kind, Reply::Kind::Bytes); // 1
    EXPECT_EQ(m.handle(commandRequest(0xA1)).kind, Reply::Kind::None);  // 2
    EXPECT_EQ(m.handle(commandRequest(0xA1)).kind, Reply::Kind::Bytes); // 3
    EXPECT_EQ(m.activeFaults(), 0u);
    // an index fault applies even to a request the module cannot read
    m.addFault(Fault::atExchange(m.exchanges(), FaultKind::Unplug));
    EXPECT_EQ(m.handle(hex("56 52")).kind, Reply::Kind::Unplug);
}

TEST(SimFaults, RepeatedPersistentAndOrdered)
{
    SimModule m;
    // Faults are tried in the order they were added. repeat(2) answers twice, and then the
    // persistent one takes over, giving delays 5, 5, 9, 9, 9.
    m.addFault(Fault::onCommand(0x40, FaultKind::Delay, 5).repeat(2));
    m.addFault(Fault::onCommand(0x40, FaultKind::Delay, 9).persistent());
    unsigned seen[5];
    for (unsigned &d : seen)
        d = m.handle(commandRequest(0x40)).delayMs;
    EXPECT_EQ(seen[0], 5u);
    EXPECT_EQ(seen[1], 5u);
    EXPECT_EQ(seen[2], 9u);
    EXPECT_EQ(seen[4], 9u);
    // Only the persistent fault remains after five exchanges.
    EXPECT_EQ(m.activeFaults(), 1u);
    EXPECT_EQ(m.handle(commandRequest(0xA1)).delayMs, 0u); // other commands untouched
    // clearFaults drops persistent faults as well.
    m.clearFaults();
    EXPECT_EQ(m.handle(commandRequest(0x40)).delayMs, 0u);

    // Fault::always matches every command and stays active after firing.
    m.addFault(Fault::always(FaultKind::NoReply));
    EXPECT_EQ(m.handle(commandRequest(0xA1)).kind, Reply::Kind::None);
    EXPECT_EQ(m.handle(commandRequest(0xB1)).kind, Reply::Kind::None);
    EXPECT_EQ(m.activeFaults(), 1u);
}

TEST(SimFaults, CommandFaultSkipsUnreadableRequests)
{
    SimModule m;
    m.addFault(Fault::onCommand(0xA1, FaultKind::NoReply));
    // A1 with a bad CRC is not read as A1: the fault waits for a real one
    Reply r = m.handle(hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 84"));
    // The unreadable frame gets status 0xFF, and the 0xA1 fault is not consumed by it.
    EXPECT_EQ(parseModuleReply(r.bytes).status, 0xFF);
    EXPECT_EQ(m.activeFaults(), 1u);
    EXPECT_EQ(m.handle(commandRequest(0xA1)).kind, Reply::Kind::None);
}
// The names command lines give the kinds: every kind has its own, and each
// name reads back as its kind.
TEST(SimFaults, EveryKindHasANameThatReadsBack)
{
    std::set<std::string> names;
    // A false result from insert would mean two kinds share a name.
    for (FaultKind kind : kFaultKinds) {
        const std::string name = faultKindName(kind);
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(faultKindByName(name), kind) << name;
    }
    EXPECT_EQ(names, (std::set<std::string>{"noreply", "short", "badcrc", "wrongtag", "delay", "busy", "unplug",
                                            "plain", "shortdata"}));
    // Lookup is case-sensitive, and an empty name matches no kind.
    EXPECT_EQ(faultKindByName("NoReply"), std::nullopt);
    EXPECT_EQ(faultKindByName(""), std::nullopt);
}
