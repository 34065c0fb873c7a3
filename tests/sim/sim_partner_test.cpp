// The simulated module's answers for the match-on-chip modules on other
// links and their partner extension: the 256-slot bitmap, the chunked image
// upload (0x46, 0x47), the self tests (0xFE with one byte, 0x08) and the
// partner store (0x50..0x56, 0x5F, the one-byte 0xA6 and the empty 0xA5).
#include "SimTestUtil.h"

#include <gtest/gtest.h>

using namespace fpsim;
using namespace simtest;

namespace
{

// Same helper as the other files, and it also requires a byte reply.
ModuleReply ask(SimModule &m, uint8_t cmd, const Bytes &data = {})
{
    Reply r = m.handle(commandRequest(cmd, data));
    EXPECT_EQ(r.kind, Reply::Kind::Bytes);
    return parseModuleReply(r.bytes);
}

TEST(SimList, PaddedToTheConfiguredLength)
{
    ModuleConfig c;
    // listLength pads the slot bitmap to 32 bytes. Slot 9 sets bit 1 of byte 1, which is 0x02.
    c.listLength = 32;
    SimModule m(c);
    m.enrolSlot(9, 1);
    const ModuleReply r = ask(m, 0x1F);
    ASSERT_EQ(r.data.size(), 32u);
    EXPECT_EQ(r.data[1], 0x02);
}

TEST(SimChunks, ReadyAfterTheScriptedWaitsThenChunksInOrder)
{
    SimModule m;
    // Two chunks are set up, with two ready queries answering E7 before the image is ready.
    m.setChunkedImage({hex("01 02"), hex("03")}, 2, 0xE7);
    EXPECT_EQ(ask(m, 0x47, hex("00 00")).status, 0xE2) << "before the start";
    EXPECT_EQ(ask(m, 0x46).status, 0x00);
    EXPECT_EQ(ask(m, 0x47, hex("00 00")).status, 0xE7);
    EXPECT_EQ(ask(m, 0x47, hex("00 00")).status, 0xE7);
    // The third ready query answers 00 with data 02, the number of chunks, which makes three ready
    // queries in all.
    ModuleReply r = ask(m, 0x47, hex("00 00"));
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data, hex("02"));
    // 01 nn fetches chunk nn, and index 2 is past the end, so it is refused with E2.
    EXPECT_EQ(ask(m, 0x47, hex("01 00")).data, hex("01 02"));
    EXPECT_EQ(ask(m, 0x47, hex("01 01")).data, hex("03"));
    EXPECT_EQ(ask(m, 0x47, hex("01 02")).status, 0xE2);
    EXPECT_EQ(m.readyQueries(), 3u);
}

TEST(SimSelfTests, StatusForSm4ScriptedBytesForSm2AndDeviceCheck)
{
    SimModule m;
    // The 0xFE 00 test answers AA BB. The 0x08 check answers its first byte, E2, as the status and
    // 01 as data.
    m.setSelfTestAnswers(hex("AA BB"), hex("E2 01"));
    // Kinds 01 and 02 succeed with no data and are recorded in sm4Kinds, while 03 is refused.
    EXPECT_EQ(ask(m, 0xFE, hex("01")).status, 0x00);
    EXPECT_TRUE(ask(m, 0xFE, hex("02")).data.empty());
    EXPECT_EQ(ask(m, 0xFE, hex("03")).status, 0xE2);
    EXPECT_EQ(ask(m, 0xFE, hex("00")).data, hex("AA BB"));
    const ModuleReply check = ask(m, 0x08);
    EXPECT_EQ(check.status, 0xE2);
    EXPECT_EQ(check.data, hex("01"));
    const SelfTestRecord t = m.selfTests();
    EXPECT_EQ(t.sm4Kinds, hex("01 02"));
    EXPECT_EQ(t.sm2Tests, 1u);
    EXPECT_EQ(t.deviceChecks, 1u);
    EXPECT_EQ(ask(m, 0xFE, Bytes(128, 0)).status, 0x00) << "the 128-byte clear is still there";
}

TEST(SimPartner, StoresPerSlotValuesAndTheSwitch)
{
    SimModule m;
    // 0x50 takes 32 bytes, and 31 bytes are refused.
    EXPECT_EQ(ask(m, 0x50, Bytes(32, 7)).status, 0x00);
    EXPECT_EQ(ask(m, 0x50, Bytes(31, 7)).status, 0xE2);
    // 0x51 stores three bytes for slot 4, which 0x52 reads back. Slot 5 was never set, so reading
    // it is refused.
    EXPECT_EQ(ask(m, 0x51, hex("04 10 20 30")).status, 0x00);
    EXPECT_EQ(ask(m, 0x52, hex("04")).data, hex("10 20 30"));
    EXPECT_EQ(ask(m, 0x52, hex("05")).status, 0xE2);
    EXPECT_EQ(ask(m, 0x53, Bytes(32, 1)).status, 0xE2) << "slot byte missing";
    // 0x53 needs a slot byte followed by a 32-byte hash, 33 bytes in all.
    Bytes hash(33, 9);
    hash[0] = 4;
    EXPECT_EQ(ask(m, 0x53, hash).status, 0x00);
    EXPECT_EQ(ask(m, 0x54, hex("04")).data, Bytes(32, 9));
    // 0x55 takes a slot byte and a 96-byte name, and 0x56 returns the 96 bytes.
    Bytes name(97, 0);
    name[0] = 4;
    name[1] = 'x';
    EXPECT_EQ(ask(m, 0x55, name).status, 0x00);
    EXPECT_EQ(ask(m, 0x56, hex("04")).data.size(), 96u);
    EXPECT_EQ(ask(m, 0x5F, hex("01 02")).data, hex("01 02"));
    // 0xA5 is empty until a one-byte 0xA6 stores 55, and 0xA6 with 01 is refused.
    EXPECT_TRUE(ask(m, 0xA5).data.empty());
    EXPECT_EQ(ask(m, 0xA6, hex("55")).status, 0x00);
    EXPECT_EQ(ask(m, 0xA5).data, hex("55"));
    EXPECT_EQ(ask(m, 0xA6, hex("01")).status, 0xE2);
    const PartnerStore p = m.partner();
    EXPECT_EQ(p.selfData, Bytes(32, 7));
    // Every per-slot write went to slot 4, and fido holds one entry.
    EXPECT_EQ(p.fido.size(), 1u);
    // The identifier table keeps its own forms of 0xA6 and 0xA5.
    EXPECT_EQ(ask(m, 0xA6, hex("00 00 00 40")).data.size(), 64u);
}

} // namespace
