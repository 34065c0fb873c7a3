// Golden request and reply bytes for every command of the main road. The
// expected bytes are written field by field: envelope tag and length, frame
// sync, reserved, flag, LEN, payload, CRC (CRCs worked out separately).
#include "SimTestUtil.h"

#include <gtest/gtest.h>

using namespace fpsim;
using namespace simtest;

namespace
{

// One golden row: a name for test output, plus request and reply hex strings compared byte for
// byte.
struct Golden {
    const char *name;
    std::string request;
    std::string reply;
};

// Every row runs on a fresh module in the golden configuration, with the
// channel IV 00..0F, fingers 7, 8, 9 in slots 0, 2, 15, and table record 5
// {00, 05 00, 20, 80..9F, 28 zeros}.
std::unique_ptr<SimModule> goldenModule()
{
    auto m = std::make_unique<SimModule>(goldenConfig());
    // The counting IV makes the B1 reply show 00 to 0F in order.
    m->setChannelIv(ivCounting());
    // Slots 0, 2 and 15 give the list reply 05 80: bits 0 and 2 of the first byte and bit 7 of the
    // second, low bit first.
    m->enrolSlot(0, 7);
    m->enrolSlot(2, 8);
    m->enrolSlot(15, 9);
    // The record starts 00 05, matching the record index 5, then 0x20 and the 32 bytes 80 to 9F.
    // The last 28 bytes stay zero, which fills 64.
    std::array<uint8_t, 64> rec{};
    rec[1] = 0x05;
    rec[3] = 0x20;
    for (int i = 0; i < 32; ++i)
        rec[4 + i] = static_cast<uint8_t>(0x80 + i);
    m->setTableRecord(5, rec);
    return m;
}

// 4 + 32 + 28 = 64 bytes, the whole record that the table read returns and the table write sends.
const std::string kRecord5 = "00 05 00 20 "
                             "80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F "
                             "90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F " +
                             repeatHex("00", 28);

// A reply holding only a status: flag 00 and LEN 00 01, then the status and the two CRC bytes
// passed in, under envelope length 0B.
std::string statusOnly(const char *statusAndCrc)
{
    return std::string(kTag) + "00 0B " + kSync + "00 00 01 " + statusAndCrc;
}

// In every well-formed row the envelope length is LEN plus 10, for example information's reply LEN
// 27 (39) under 31 (49). Table offsets count bytes: A6 01 40 00 40 reads 0x40 = 64 bytes from
// 0x140 = 320 = 5 × 64, which is record 5. Enrol and delete give the slot in two bytes, so 00 11
// is slot 17. The bad-CRC row changes only the last CRC byte of the information request, and the
// LEN row changes only LEN.
const Golden kGolden[] = {
    {"information A1", std::string(kTag) + "00 0B " + kSync + "00 00 01 A1 B4 83",
     std::string(kTag) + "00 31 " + kSync + "00 00 27 00 04 00 00 0C 10 00 " + kSerialHex + " 4D 3F"},
    {"channel IV B1", std::string(kTag) + "00 0B " + kSync + "00 00 01 B1 A4 02",
     std::string(kTag) + "00 1B " + kSync +
         "00 00 11 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F BC 40"},
    {"firmware text A9", std::string(kTag) + "00 0B " + kSync + "00 00 01 A9 38 CB",
     std::string(kTag) + "00 15 " + kSync + "00 00 0B 00 56 31 2E 30 2E 33 5F 30 31 7C FC 13"},
    {"presses B7", std::string(kTag) + "00 0B " + kSync + "00 00 01 B7 C1 34",
     std::string(kTag) + "00 0C " + kSync + "00 00 02 00 06 65 36"},
    {"product id A7", std::string(kTag) + "00 0B " + kSync + "00 00 01 A7 D1 B5",
     std::string(kTag) + "00 4B " + kSync + "00 00 41 00 74 10 " + repeatHex("00", 62) + "40 81"},
    {"module id FC", std::string(kTag) + "00 0B " + kSync + "00 00 01 FC 3D E3",
     std::string(kTag) + "00 2B " + kSync + "00 00 21 00 " + repeatHex("5A", 32) + "6D 29"},
    {"calibrate 40", std::string(kTag) + "00 0B " + kSync + "00 00 01 40 42 04", statusOnly("00 00 00")},
    {"list 1F", std::string(kTag) + "00 0B " + kSync + "00 00 01 1F E8 76",
     std::string(kTag) + "00 0D " + kSync + "00 00 03 00 05 80 FA B0"},
    {"enrol 31 slot 5 three presses",
     std::string(kTag) + "00 10 " + kSync + "00 00 06 31 00 05 03 00 00 42 C8", statusOnly("00 00 00")},
    {"enrol 31 slot 17 past capacity",
     std::string(kTag) + "00 10 " + kSync + "00 00 06 31 00 11 03 00 00 F3 85", statusOnly("E9 7A CF")},
    {"poll F1 with nothing running", std::string(kTag) + "00 0B " + kSync + "00 00 01 F1 E6 06",
     statusOnly("FA 58 D5")},
    {"verify list 33", std::string(kTag) + "00 0E " + kSync + "00 00 04 33 02 05 09 3F FE",
     statusOnly("00 00 00")},
    {"verify list 33 empty", std::string(kTag) + "00 0B " + kSync + "00 00 01 33 03 18",
     statusOnly("00 00 00")},
    {"verify range 32", std::string(kTag) + "00 0F " + kSync + "00 00 05 32 00 00 00 10 D2 D8",
     statusOnly("00 00 00")},
    {"abort F2", std::string(kTag) + "00 0B " + kSync + "00 00 01 F2 D4 9D", statusOnly("00 00 00")},
    {"delete 0C", std::string(kTag) + "00 0F " + kSync + "00 00 05 0C 00 05 00 01 5F 04",
     statusOnly("00 00 00")},
    {"delete all 0D", std::string(kTag) + "00 0B " + kSync + "00 00 01 0D DB E5", statusOnly("00 00 00")},
    {"table read A6 slot 5", std::string(kTag) + "00 0F " + kSync + "00 00 05 A6 01 40 00 40 89 95",
     std::string(kTag) + "00 4B " + kSync + "00 00 41 00 " + kRecord5 + "10 95"},
    {"table write A5 slot 5",
     std::string(kTag) + "00 4F " + kSync + "00 00 45 A5 01 40 00 40 " + kRecord5 + "83 23",
     statusOnly("00 00 00")},
    {"to loader FD", std::string(kTag) + "00 0F " + kSync + "00 00 05 FD 12 34 56 78 84 22",
     statusOnly("00 00 00")},
    {"unknown command 99", std::string(kTag) + "00 0B " + kSync + "00 00 01 99 09 48",
     statusOnly("FC 3D E3")},
    {"bad CRC", std::string(kTag) + "00 0B " + kSync + "00 00 01 A1 B4 84", statusOnly("FF 0F 78")},
    {"LEN disagreeing with the envelope", std::string(kTag) + "00 0B " + kSync + "00 00 02 A1 B4 83",
     statusOnly("FF 0F 78")},
    {"encrypted flag before any channel key", std::string(kTag) + "00 0B " + kSync + "01 00 01 A1 B4 83",
     statusOnly("FB 49 5C")},
};

// gtest finds PrintTo by argument-dependent lookup in this namespace, so a failing row is printed
// by its name instead of its bytes.
void PrintTo(const Golden &g, std::ostream *os)
{
    *os << g.name;
}

class SimGolden : public ::testing::TestWithParam<Golden>
{
};

} // namespace

TEST_P(SimGolden, ReplyBytes)
{
    auto m = goldenModule();
    Reply r = m->handle(hex(GetParam().request));
    // Each golden request must get an immediate byte reply with no delay.
    ASSERT_EQ(r.kind, Reply::Kind::Bytes);
    EXPECT_EQ(r.delayMs, 0u);
    EXPECT_EQ(toHex(r.bytes), toHex(hex(GetParam().reply)));
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_';
// "enrol 31 slot 5 three presses" becomes "enrol_31_slot_5_three_presses". The cast to unsigned
// char keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(AllCommands, SimGolden, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(SimCommands, InformationFollowsConfiguration)
{
    ModuleConfig c;
    c.firmwareText = "V2.3.4_05|";
    c.presses = 9;
    c.productId = 0x1234;
    c.moduleId = Bytes(20, 0x01);
    SimModule m(c);
    auto ask = [&](uint8_t cmd) { return parseModuleReply(m.handle(commandRequest(cmd)).bytes); };
    Bytes text = ask(0xA9).data;
    EXPECT_EQ(std::string(text.begin(), text.end()), "V2.3.4_05|");
    EXPECT_EQ(toHex(ask(0xB7).data), "09");
    Bytes product = ask(0xA7).data;
    ASSERT_EQ(product.size(), 64u);
    EXPECT_EQ(product[0], 0x12);
    EXPECT_EQ(product[1], 0x34);
    EXPECT_EQ(toHex(ask(0xFC).data), toHex(Bytes(20, 0x01)));
    ModuleReply info = ask(0xA1);
    ASSERT_EQ(info.data.size(), 38u);
    EXPECT_EQ(toHex(Bytes(info.data.begin(), info.data.begin() + 6)),
              "04 00 00 01 64 00");        // defaults, capacity 100
    // 13 bytes hold 100 slot bits, since 100 / 8 rounds up to 13.
    EXPECT_EQ(ask(0x1F).data.size(), 13u); // 100 slots
}

TEST(SimCommands, ChannelIvIsRandomPerPowerUp)
{
    SimModule a, b;
    // Two default modules draw different IVs, and B1 answers exactly the module's own IV.
    EXPECT_NE(a.channelIv(), b.channelIv());
    ModuleReply r = parseModuleReply(a.handle(commandRequest(0xB1)).bytes);
    ASSERT_EQ(r.data.size(), 16u);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), a.channelIv().begin()));
}

// Each case runs on a fresh module. After each refusal the module is still in Main mode and
// unkeyed, so the refused FD and B5 left mode and channel as they were.
TEST(SimCommands, MalformedDataGetsFailureStatus)
{
    struct {
        uint8_t cmd;
        Bytes data;
        uint8_t status;
    } cases[] = {
        {0x31, {0x00, 0x01, 0x03, 0x00}, 0xE2},       // enrol one byte short
        {0x31, {0x00, 0x01, 0x00, 0x00, 0x00}, 0xE2}, // zero presses
        {0x32, {0x00, 0x00, 0x10}, 0xE2},             // range one byte short
        {0x0C, {0x00, 0x05}, 0xE2},                   // delete without count
        {0xA6, {0x00, 0x00, 0x00}, 0xE2},             // table read without length
        {0xA6, {0x03, 0xC0, 0x00, 0x80}, 0xE2},       // past the 16-slot table
        {0xA5, {0x00, 0x00, 0x00, 0x40, 0x01}, 0xE2}, // fewer bytes than the length
        {0xFD, {0x12, 0x34, 0x56}, 0xE2},             // guard one byte short
        {0xB5, Bytes(112, 0x00), 0xE2},               // not a wrapped key
        {0xB5, {}, 0xE2},
    };
    // For example, A6 03 C0 00 80 asks for 128 bytes from 960 = 15 × 64, which spans records 15
    // and 16, past the 16-record table.
    for (auto &c : cases) {
        SimModule m(goldenConfig());
        ModuleReply r = parseModuleReply(m.handle(commandRequest(c.cmd, c.data)).bytes);
        ASSERT_EQ(r.error, WireError::None);
        EXPECT_EQ(r.status, c.status) << std::hex << int(c.cmd) << " " << toHex(c.data);
        EXPECT_EQ(m.mode(), Mode::Main);
        EXPECT_FALSE(m.channelKeyed());
    }
}

TEST(SimCommands, ModuleWithoutTableAnswersFc)
{
    ModuleConfig c = goldenConfig();
    c.hasTable = false;
    SimModule m(c);
    // Offset 00 40 and length 00 40 address record 1, and the write carries that header plus 64
    // bytes.
    EXPECT_EQ(parseModuleReply(m.handle(commandRequest(0xA6, {0x00, 0x40, 0x00, 0x40})).bytes).status, 0xFC);
    Bytes w{0x00, 0x40, 0x00, 0x40};
    w.resize(4 + 64, 0);
    EXPECT_EQ(parseModuleReply(m.handle(commandRequest(0xA5, w)).bytes).status, 0xFC);
}

// A record that was never written reads as erased flash, so its stored slot
// index can never pass for the slot asked about (slot 0 included) and the host
// falls back to the default identifier for every such slot alike.
TEST(SimCommands, UnwrittenTableRecordsReadErased)
{
    SimModule m(goldenConfig());
    // 128 bytes from offset 0 cover records 0 and 1, all FF. LEN 81 is the status plus 128, and
    // the envelope 8B is LEN plus 10.
    EXPECT_EQ(
        toHex(m.handle(hex(std::string(kTag) + "00 0F " + kSync + "00 00 05 A6 00 00 00 80 55 54")).bytes),
        toHex(hex(std::string(kTag) + "00 8B " + kSync + "00 00 81 00 " + repeatHex("FF", 128) + "95 B7")));
    ModuleConfig c = goldenConfig();
    c.capacity = 20;
    // Raising the capacity to 20 grows the table, and the new records read as erased too.
    m.setConfig(c);
    std::array<uint8_t, 64> erased;
    erased.fill(0xFF);
    EXPECT_EQ(m.tableRecord(0), erased);
    EXPECT_EQ(m.tableRecord(19), erased); // records added with the capacity as well
}

TEST(SimCommands, ToLoaderGuardWhenConfigured)
{
    ModuleConfig c;
    c.toLoaderGuard = std::array<uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF};
    SimModule m(c);
    // A wrong guard gets E2 and leaves the module in Main without re-enumeration; only the
    // configured four bytes switch it to Loader.
    Reply wrong = m.handle(commandRequest(0xFD, {0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(parseModuleReply(wrong.bytes).status, 0xE2);
    EXPECT_FALSE(wrong.reenumerate);
    EXPECT_EQ(m.mode(), Mode::Main);
    Reply right = m.handle(commandRequest(0xFD, {0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(parseModuleReply(right.bytes).status, 0x00);
    EXPECT_TRUE(right.reenumerate);
    EXPECT_EQ(m.mode(), Mode::Loader);
}

TEST(SimCommands, DeleteClearsSlotsButKeepsTable)
{
    auto m = goldenModule();
    m->enrolSlot(5, 3);
    auto before = m->tableRecord(5);
    // Start 00 02 with count 00 04 covers slots 2 to 5, including the slot 5 enrolled above. Slots
    // 0 and 15 remain and the table record is untouched.
    m->handle(commandRequest(0x0C, {0x00, 0x02, 0x00, 0x04})); // slots 2..5
    EXPECT_EQ(m->usedSlots(), (std::vector<unsigned>{0, 15}));
    EXPECT_EQ(m->tableRecord(5), before);
    m->handle(commandRequest(0x0D));
    EXPECT_TRUE(m->usedSlots().empty());
}

TEST(SimCommands, CalibrationIsCounted)
{
    SimModule m;
    m.handle(commandRequest(0x40));
    m.handle(commandRequest(0x40));
    EXPECT_EQ(m.calibrations(), 2u);
}

TEST(SimCommands, HistoryRecordsCommands)
{
    SimModule m;
    m.handle(commandRequest(0xA1));
    // This request carries CRC 00 00, so it is recorded as unreadable, yet it still counts as an
    // exchange.
    m.handle(hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 A1 00 00"));
    auto h = m.history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_TRUE(h[0].readable);
    EXPECT_EQ(h[0].command, 0xA1);
    EXPECT_EQ(h[0].mode, Mode::Main);
    EXPECT_FALSE(h[1].readable);
    m.clearHistory();
    EXPECT_TRUE(m.history().empty());
    // clearHistory empties the history but leaves the exchange count at 2.
    EXPECT_EQ(m.exchanges(), 2u);
}

TEST(SimCommands, IncompleteEnvelopeGetsNoReply)
{
    SimModule m;
    const char *cases[] = {
        "56 52 51",                                              // shorter than the header
        "56 52 51 4C C1 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83", // wrong tag
        "56 52 51 4C C0 00 0C EF 01 FF FF 00 00 00 01 A1 B4 83", // length past the bytes
    };
    // A malformed envelope gets Kind::None, with no reply bytes at all.
    for (const char *c : cases)
        EXPECT_EQ(m.handle(hex(c)).kind, Reply::Kind::None) << c;
    // bytes after a whole envelope are ignored
    Reply r = m.handle(hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 40 42 04 99 99"));
    EXPECT_EQ(parseModuleReply(r.bytes).status, 0x00);
}
