// The BIOS-list bitmap (0x1E), the comparison of two slots (0xA3) and the
// sensor images (0x43 to 0x45) of the simulated module.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

using namespace fpsim;
using namespace simtest;

namespace
{

// Every command here must be answered with bytes, which are then parsed.
ModuleReply ask(SimModule &m, uint8_t cmd, const Bytes &data = {})
{
    Reply r = m.handle(commandRequest(cmd, data));
    EXPECT_EQ(r.kind, Reply::Kind::Bytes);
    return parseModuleReply(r.bytes);
}

TEST(SimBiosList, AnswersTheBitmapATestSet)
{
    SimModule m;
    // Before setBiosBitmap is called, 0x1E succeeds with no data.
    ModuleReply r = ask(m, 0x1E);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_TRUE(r.data.empty());
    m.setBiosBitmap(hex("05 80"));
    r = ask(m, 0x1E);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data, hex("05 80"));
    m.enrolSlot(3, 1);
    EXPECT_EQ(ask(m, 0x1E).data, hex("05 80")) << "independent of the template slots";
}

TEST(SimCompare, MatchesWhenBothSlotsHoldTheSameFinger)
{
    SimModule m;
    m.enrolSlot(1, 7);
    m.enrolSlot(2, 7);
    m.enrolSlot(3, 8);
    struct Case {
        Bytes data;
        uint8_t status;
    };
    // Slots 1 and 2 hold finger 7 and slot 3 holds finger 8, so 01 02 matches in either order
    // while 01 03 gets E2. Slot 0x64 (100) and slot 0xFF are past slots 0 to 99 and get E9, and
    // one or three data bytes get E2.
    const Case cases[] = {
        {hex("01 02"), 0x00}, {hex("02 01"), 0x00},    {hex("01 03"), 0xE2},
        {hex("01 04"), 0xE2},                                                // 4 is empty
        {hex("04 05"), 0xE2}, {hex("01 64"), 0xE9},    {hex("FF 01"), 0xE9}, // past 100 slots
        {hex("01"), 0xE2},    {hex("01 02 03"), 0xE2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask(m, 0xA3, c.data).status, c.status) << toHex(c.data);
}

TEST(SimImage, EachKindHasItsOwnSize)
{
    SimModule m;
    // Kinds 0 to 2 are read by commands 43 to 45, and kind 2's 70000 bytes are cut to kMaxImage.
    m.setSensorImageSize(0, 10);
    m.setSensorImageSize(1, 0);
    m.setSensorImageSize(2, 70000); // more than a frame carries
    m.setSensorImageSize(3, 5);     // no such kind
    ModuleReply r = ask(m, 0x43);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data, SimModule::sensorImage(0, 10));
    EXPECT_TRUE(ask(m, 0x44).data.empty());
    r = ask(m, 0x45);
    EXPECT_EQ(r.error, WireError::None);
    EXPECT_EQ(r.data.size(), SimModule::kMaxImage);
    EXPECT_EQ(r.data, SimModule::sensorImage(2, SimModule::kMaxImage));
    EXPECT_NE(SimModule::sensorImage(0, 16), SimModule::sensorImage(1, 16));
    // 0x43 sent with a data byte is refused with E2.
    EXPECT_EQ(ask(m, 0x43, hex("00")).status, 0xE2);
}

} // namespace
