/*
 * Tests the HID key module's report framing. Messages are cut into 64-byte reports: the first has
 * the tag VRQL C0 and a two-byte length, later reports carry a sequence byte, and unused bytes are
 * zero. Incoming reports are put back together, and a reply comes only after the last one arrives.
 * A wrong tag or a skipped sequence drops the report and counts it. Faults added to the module are
 * used one per request, in the order added.
 */
#include "SimTestUtil.h"

#include "fpsim/HidKeyModule.h"

#include <gtest/gtest.h>

using namespace fpsim;
using simtest::hex;

namespace
{

// Returns the i-th 64-byte report of a concatenated stream, without a bounds check.
Bytes reportAt(const Bytes &reports, size_t i)
{
    return Bytes(reports.begin() + static_cast<long>(i * 64),
                 reports.begin() + static_cast<long>((i + 1) * 64));
}

} // namespace

TEST(SimHidKey, ReportsAreTaggedNumberedAndZeroFilled)
{
    HidKeyModule key;
    const Bytes one = key.reportsFor(Bytes(10, 0xAB));
    ASSERT_EQ(one.size(), 64u);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 7), hex("56 52 51 4C C0 00 0A"));
    EXPECT_EQ(one[16], 0xAB);
    EXPECT_EQ(one[17], 0x00);

    // 120 bytes: 57, then 59 (sequence 0), then 4 (sequence 1).
    const Bytes three = key.reportsFor(Bytes(120, 0x11));
    ASSERT_EQ(three.size(), 192u);
    EXPECT_EQ(reportAt(three, 1)[4], 0x00);
    EXPECT_EQ(reportAt(three, 2)[4], 0x01);
    EXPECT_EQ(reportAt(three, 2)[8], 0x11);
    EXPECT_EQ(reportAt(three, 2)[9], 0x00);
}

TEST(SimHidKey, AnswersAModuleFrameOnceItsLastReportArrives)
{
    HidKeyModule key;
    key.setCommandReply(0xA1, 0x00, Bytes(60, 0x5A));
    const Bytes request = key.reportsFor(hex("EF 01 FF FF 00 00 00 01 A1 B4 83"));
    Reply r = key.handle(request);
    ASSERT_EQ(r.kind, Reply::Kind::Bytes);
    // The 71-byte reply frame is the nine-byte head checked here, the 60 scripted bytes and two
    // closing bytes. That exceeds the first report's 57, so it takes two reports.
    ASSERT_EQ(r.bytes.size(), 128u); // 71-byte frame: two reports
    EXPECT_EQ(r.bytes[5], 0x00);
    EXPECT_EQ(r.bytes[6], 71);
    EXPECT_EQ(Bytes(r.bytes.begin() + 7, r.bytes.begin() + 16), hex("EF 01 FF FF 00 00 00 3D 00"));

    // A message over two reports is answered at the second only.
    const Bytes apdu(70, 0x00);
    const Bytes two = key.reportsFor(apdu);
    // 70 bytes exceed one report's 57, so the first report gets no reply and the message is
    // answered at the second.
    EXPECT_EQ(key.handle(reportAt(two, 0)).kind, Reply::Kind::None);
    r = key.handle(reportAt(two, 1));
    ASSERT_EQ(r.kind, Reply::Kind::Bytes);
    EXPECT_EQ(Bytes(r.bytes.begin() + 5, r.bytes.begin() + 9), hex("00 02 90 00"));
    ASSERT_EQ(key.messages().size(), 2u);
    EXPECT_EQ(key.messages().back(), apdu);
}

TEST(SimHidKey, BadReportsAndFaults)
{
    HidKeyModule key;
    EXPECT_EQ(key.handle(hex("56 52 51 4D C0 00 02 90 00")).kind, Reply::Kind::None); // wrong tag
    const Bytes two = key.reportsFor(Bytes(70, 0x00));
    Bytes skipped = reportAt(two, 1);
    skipped[4] = 0x01; // sequence 0 lost
    key.handle(reportAt(two, 0));
    EXPECT_EQ(key.handle(skipped).kind, Reply::Kind::None);
    // Both the wrong tag (4D) and the report whose sequence skipped 0 count as bad, and neither
    // gets a reply.
    EXPECT_EQ(key.badReports(), 2u);

    // NoReply is used by the first request and BadCrc by the second, so the same frame is first
    // left unanswered and then answered in its altered form.
    key.addFault(HidKeyModule::Fault::NoReply);
    key.addFault(HidKeyModule::Fault::BadCrc);
    const Bytes frame = key.reportsFor(hex("EF 01 FF FF 00 00 00 01 A1 B4 83"));
    EXPECT_EQ(key.handle(frame).kind, Reply::Kind::None);
    const Reply bad = key.handle(frame);
    ASSERT_EQ(bad.kind, Reply::Kind::Bytes);
    EXPECT_EQ(Bytes(bad.bytes.begin() + 7, bad.bytes.begin() + 18), hex("EF 01 FF FF 00 00 00 01 00 00 01"));
}
