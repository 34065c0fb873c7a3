// The other boot loaders' device objects through COSAPI_* against their
// simulated loaders (fpsim/loaders/LoaderSims.h) behind the device-row
// adapter: the connection's own transport, protocol and parser run down to
// DeviceIo_SendCmd_Ex, and each loader keeps what it installed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LoaderBed.h"
#include "fpsim/Wire.h"
#include "fpsim/loaders/LoaderSims.h"

namespace
{

using loader_bed::Bed;
using loader_bed::Bytes;
using loader_bed::Placement;
using loader_bed::Progress;
using loader_bed::text;
using namespace fpsim::loaders;

// Raw uint32_t values of the return codes, since the COSAPI_* entry points return uint32_t and are
// compared without CosRet.
constexpr uint32_t OK = 0;
constexpr uint32_t ARGUMENTBAD = 0x80000002;
constexpr uint32_t NOT_SUPPORTED = 0x8000000C;
constexpr uint32_t IN_DATA_INVALID = 0x8000000E;
constexpr uint32_t RECEIVE_DATA_INVALID = 0x8000000F;
constexpr uint32_t DEV_RUN_COMMAND_FAIL = 0x8000002D;

// Each loader's row placement; the trailing comments give the COS types the tests pass to Bed
// alongside it.
constexpr Placement kHexRow = {76, true};         // COS 103
constexpr Placement kZuroRow = {95, true};        // COS 160
constexpr Placement kSerialRow = {20, false};     // COS 32, 34
constexpr Placement kEWalletRow = {103, true};    // COS 163
constexpr Placement kLockLoaderRow = {112, true}; // COS 184

// Runs the update slot with Progress::record as callback, so every percentage the loader reports
// lands in p.values in order.
uint32_t update(Bed &bed, const Bytes &image, Progress &p)
{
    return COSAPI_FPModule_UpdateCOS(bed.ctx(), nullptr, image.data(), image.size(), Progress::record, &p);
}

// Same as update but through the download slot, which some loaders handle differently or not at
// all.
uint32_t download(Bed &bed, const Bytes &image, Progress &p)
{
    return COSAPI_FPModule_DownloadCOS(bed.ctx(), nullptr, image.data(), image.size(), Progress::record, &p);
}

// Byte i is seed + 7i + (i >> 8), truncated to eight bits; the i >> 8 term shifts each 256-byte
// block by one, so a chunk placed at the wrong offset differs. With seed 3, byte 0 is 3 and byte
// 256 is (3 + 1792 + 1) mod 256 = 4.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// Concatenates the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---------------------------------------------------------------- hex script

TEST(HexScriptLoader, WorkedExampleSendsLinesUpToTheEmptyOne)
{
    HexScriptLoader sim;
    Bed bed(sim, 103, kHexRow);
    Progress p;
    // Sixteen bytes: the CR before an LF is not taken as a digit, the empty third line ends the
    // script, and FFFF is never sent.
    const Bytes image = text("0102\r\nA0B1\n\nFFFF");
    ASSERT_EQ(update(bed, image, p), OK);
    EXPECT_EQ(sim.frames(), (std::vector<Bytes>{{0x01, 0x02}, {0xA0, 0xB1}}));
    // Progress is the next line's offset times 100 over 16, truncated: 6*100/16 = 37 and 11*100/16
    // = 68, then 100 at the empty line.
    EXPECT_EQ(sim.installed(), (Bytes{0x01, 0x02, 0xA0, 0xB1}));
    // 16 bytes: lines start at 0, 6 and 11; the empty line ends the script.
    EXPECT_EQ(p.values, (std::vector<uint64_t>{0, 37, 68, 100}));
}

TEST(HexScriptLoader, ScriptsThatSendNothingOrRefuse)
{
    struct Case {
        const char *name;
        std::string image;
        uint32_t expected;
        std::vector<uint64_t> progress;
    };
    // No case leaves a frame at the loader; the refused scripts report only the starting 0, while
    // the two OK cases report 0 then 100 with nothing sent.
    const Case cases[] = {
        {"not hex", "0G\n", ARGUMENTBAD, {0}},
        {"only CR", "\r\n", ARGUMENTBAD, {0}},
        {"odd digits", "012\n", ARGUMENTBAD, {0}},
        {"no LF", "0102", OK, {0, 100}},
        {"NUL before LF",
         std::string("01\0"
                     "2\n",
                     5),
         OK,
         {0, 100}},
        {"line of 2049", std::string(2049, 'A') + "\n", ARGUMENTBAD, {0}},
    };
    // A fresh simulator and bed per case, so frame lists and progress do not carry from one case
    // to the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HexScriptLoader sim;
        Bed bed(sim, 103, kHexRow);
        Progress p;
        EXPECT_EQ(update(bed, text(c.image), p), c.expected);
        EXPECT_TRUE(sim.frames().empty());
        EXPECT_EQ(p.values, c.progress);
    }
}

TEST(HexScriptLoader, LongestLineAndLastLineEndingTheImage)
{
    HexScriptLoader sim;
    Bed bed(sim, 103, kHexRow);
    Progress p;
    // 2046 digits and CR: 2047 characters before the LF; the last LF ends the image.
    const std::string line = std::string(2046, 'c') + "\r\n";
    ASSERT_EQ(update(bed, text(line + "0a\n"), p), OK);
    ASSERT_EQ(sim.frames().size(), 2u);
    EXPECT_EQ(sim.frames()[0], Bytes(1023, 0xCC));
    EXPECT_EQ(sim.frames()[1], Bytes{0x0A});
    EXPECT_EQ(p.values.back(), 100u);
    EXPECT_EQ(p.values[p.values.size() - 2], 100u) << "the end is found after the last LF: two calls of 100";
}

TEST(HexScriptLoader, ReplyStatusAndShortReply)
{
    struct Case {
        const char *name;
        Bytes reply;
        uint32_t expected;
    };
    // Each case scripts the reply to the first frame only; on failure the second frame is never
    // sent, while status E1 counts as success.
    const Case cases[] = {
        {"eight bytes", Bytes(8, 0x00), RECEIVE_DATA_INVALID},
        {"status E1 is success", fpsim::moduleFrame(0, {0xE1}), OK},
        {"status FC", fpsim::moduleFrame(0, {0xFC}), 0x8000000D},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HexScriptLoader sim;
        sim.scriptReply(0, c.reply);
        Bed bed(sim, 103, kHexRow);
        Progress p;
        EXPECT_EQ(update(bed, text("01\n02\n"), p), c.expected);
        EXPECT_EQ(sim.frames().size(), c.expected == OK ? 2u : 1u);
        // The empty check keeps back() off an empty vector: a failed run must end at 0 or report
        // nothing.
        EXPECT_EQ(p.values.empty() ? 0u : p.values.back(), c.expected == OK ? 100u : 0u);
    }
}

// ---------------------------------------------------------------- raw packets

Bytes zuroHeader(uint32_t address, uint16_t length)
{
    // Ten bytes: 0x21, the address least significant byte first, 0x01, the length least
    // significant byte first, then two zeros. For 0x80000000 and 4096 this gives 21 00 00 00 80 01
    // 00 10 00 00, as the test below spells out.
    return {0x21,
            static_cast<uint8_t>(address),
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 24),
            0x01,
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8),
            0x00,
            0x00};
}

// Fixed packets expected before the first data packet and after the last.
const Bytes kZuroStart = {0x10};
const Bytes kZuroSetUp = {0x22, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
const Bytes kZuroEnd = {0x12, 0x01};

TEST(ZuroLoader, TwoFullPacketsThenTheEmptyTail)
{
    ZuroLoader sim;
    Bed bed(sim, 160, kZuroRow);
    Progress p;
    // 8192 bytes split into two 4096-byte packets at 0x80000000 and 0x80001000; since the image
    // ends on a packet boundary, a header-only packet at 0x80002000 with length 0 follows, then
    // the end packet.
    const Bytes image = pattern(8192, 3);
    ASSERT_EQ(download(bed, image, p), OK);
    const auto &k = sim.packets();
    ASSERT_EQ(k.size(), 6u);
    EXPECT_EQ(k[0], kZuroStart);
    EXPECT_EQ(k[1], kZuroSetUp);
    EXPECT_EQ(k[2], cat({zuroHeader(0x80000000, 4096), Bytes(image.begin(), image.begin() + 4096)}));
    EXPECT_EQ(Bytes(k[2].begin(), k[2].begin() + 10),
              (Bytes{0x21, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(k[3], cat({zuroHeader(0x80001000, 4096), Bytes(image.begin() + 4096, image.end())}));
    EXPECT_EQ(k[4], (Bytes{0x21, 0x00, 0x20, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(k[5], kZuroEnd);
    // 4096*100/8192 = 50 after the first packet, 100 after the second, and a second 100 only once
    // the end packet is accepted.
    EXPECT_EQ(p.values, (std::vector<uint64_t>{0, 50, 100, 100}));
    EXPECT_TRUE(sim.finished());
    EXPECT_EQ(sim.installed(), image);
}

TEST(ZuroLoader, ShortImageIsOnePacket)
{
    ZuroLoader sim;
    Bed bed(sim, 160, kZuroRow);
    Progress p;
    // 100 bytes fit one packet whose length field reads 64 00; no empty tail follows, so four
    // packets go out: start, set-up, data, end.
    const Bytes image = pattern(100, 9);
    ASSERT_EQ(download(bed, image, p), OK);
    ASSERT_EQ(sim.packets().size(), 4u);
    EXPECT_EQ(sim.packets()[2],
              cat({Bytes{0x21, 0x00, 0x00, 0x00, 0x80, 0x01, 0x64, 0x00, 0x00, 0x00}, image}));
    EXPECT_EQ(p.values, (std::vector<uint64_t>{0, 100}));
    EXPECT_EQ(sim.installed(), image);
}

TEST(ZuroLoader, RefusedPacketsEndTheDownload)
{
    struct Case {
        const char *name;
        size_t imageSize;
        size_t packet; // index of the packet answered 00 01
        size_t sent;
        std::vector<uint64_t> progress;
    };
    // Replying 00 01 to packet i stops the download there with DEV_RUN_COMMAND_FAIL, so i + 1
    // packets go out; for the 4096-byte image index 3 is the empty tail and index 4 the end
    // packet.
    const Case cases[] = {
        {"set-up", 100, 1, 2, {0}},
        {"first data", 8192, 2, 3, {0}},
        {"end of a short image", 100, 3, 4, {0}},
        // A whole-packet image has reported 100 after its last full packet;
        // the closing 100 is not reported.
        {"end of a 4096-byte image", 4096, 4, 5, {0, 100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZuroLoader sim;
        sim.scriptReply(c.packet, {0x00, 0x01});
        Bed bed(sim, 160, kZuroRow);
        Progress p;
        EXPECT_EQ(download(bed, pattern(c.imageSize, 1), p), DEV_RUN_COMMAND_FAIL);
        EXPECT_EQ(sim.packets().size(), c.sent);
        EXPECT_EQ(p.values, c.progress);
    }
}

// ---------------------------------------------------------------- serial records

const Bytes kRecord3 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
// A record is five bytes, a 16-bit length least significant byte first at offsets 5 and 6, then
// that many data bytes: the record above carries 3 and is 10 bytes, this one carries none and is
// 7.
const Bytes kRecord0 = {0x06, 0x07, 0x08, 0x09, 0x0A, 0x00, 0x00};

TEST(SerialFPLoader, RecordsGoOutAsCommandEE)
{
    SerialLoader sim;
    Bed bed(sim, 32, kSerialRow);
    Progress p;
    // Progress after the first record is 10*100/17 = 58, then 100 after the second.
    const Bytes image = cat({kRecord3, kRecord0});
    ASSERT_EQ(update(bed, image, p), OK);
    ASSERT_EQ(sim.commands().size(), 2u);
    EXPECT_EQ(sim.commands()[0], cat({Bytes{0xEE}, kRecord3}));
    EXPECT_EQ(sim.commands()[1], cat({Bytes{0xEE}, kRecord0}));
    EXPECT_EQ(p.values, (std::vector<uint64_t>{0, 58, 100}));
    EXPECT_EQ(sim.installedRecords(), image);
    // Every write the bed records used a timeout of 800.
    for (uint64_t t : bed.writeTimeouts())
        EXPECT_EQ(t, 800u);
}

TEST(SerialFPLoader, VersionByteAndDownloadSlot)
{
    SerialLoader sim;
    // Only the 0x10 device-info bit is advertised; asking for it sends the single query command
    // checked below, and with version byte 0x05 the info struct holds 0x06 at byte 36.
    sim.setVersionByte(0x05);
    Bed bed(sim, 32, kSerialRow);
    uint32_t mask = 0;
    ASSERT_EQ(bed.dev()->getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0x10u);
    _COSAPI_DevInfo info;
    ASSERT_EQ(COSAPI_GetDeviceInfo(bed.ctx(), nullptr, 0x10, &info), OK);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&info)[36], 0x06);
    EXPECT_EQ(sim.commands(), (std::vector<Bytes>{{0xEE, 0xE0, 0xEE, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx(), nullptr, 0x8, &info), NOT_SUPPORTED);

    Progress p;
    // This loader's download slot returns OK without reporting any progress.
    EXPECT_EQ(download(bed, kRecord3, p), OK);
    EXPECT_TRUE(p.values.empty());
    EXPECT_EQ(sim.commands().size(), 1u) << "the download slot sends nothing";
}

// ---------------------------------------------------------------- N715

Bytes frame(uint8_t command, const Bytes &data)
{
    // Wraps the command byte and its data as one module frame through fpsim::moduleFrame.
    return fpsim::moduleFrame(0, cat({Bytes{command}, data}));
}

TEST(SerialN715Loader, ResumesAfterTheFramesTheLoaderHolds)
{
    const Bytes f1 = frame(0x51, {1, 2, 3});
    const Bytes f2 = frame(0x52, {});
    const Bytes f3 = frame(0x53, pattern(40, 5));
    const Bytes image = cat({f1, f2, f3});
    SerialLoader sim;
    // The loader reports holding two frames, so after the count query only f3 is sent; progress
    // still counts the skipped frames, stepping to each frame's end offset times 100 over the
    // image size.
    sim.setHeldFrames(2);
    Bed bed(sim, 34, kSerialRow);
    Progress p;
    ASSERT_EQ(update(bed, image, p), OK);
    ASSERT_EQ(sim.commands().size(), 2u);
    EXPECT_EQ(sim.commands()[0], (Bytes{0xEE, 0xE0, 0x01, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sim.installedFrames(), f3);
    const uint64_t l = image.size();
    EXPECT_EQ(p.values,
              (std::vector<uint64_t>{0, f1.size() * 100 / l, (f1.size() + f2.size()) * 100 / l, 100}));
}

TEST(SerialN715Loader, WholeImageHeldAndFreshStart)
{
    // With both frames already held only the count query goes out and progress still ends at 100;
    // a fresh loader holding none installs the whole image.
    const Bytes image = cat({frame(0x51, {9}), frame(0x52, {8, 7})});
    {
        SerialLoader sim;
        sim.setHeldFrames(2);
        Bed bed(sim, 34, kSerialRow);
        Progress p;
        ASSERT_EQ(update(bed, image, p), OK);
        EXPECT_EQ(sim.commands().size(), 1u) << "only the count query";
        EXPECT_EQ(p.values.back(), 100u);
    }
    SerialLoader sim;
    Bed bed(sim, 34, kSerialRow);
    Progress p;
    ASSERT_EQ(update(bed, image, p), OK);
    EXPECT_EQ(sim.installedFrames(), image);
}

TEST(SerialN715Loader, JRXScriptStopsAtTheFirstOtherLine)
{
    {
        SerialLoader sim;
        Bed bed(sim, 34, kSerialRow);
        Progress p;
        // Lines starting with U are sent without the U, and the X line ends the script with OK; a
        // lone U line with no LF, below, is refused with nothing sent.
        ASSERT_EQ(download(bed, text("UAB\nUCD\nX"), p), OK);
        EXPECT_EQ(sim.lines(), (std::vector<std::string>{"AB", "CD"}));
        EXPECT_EQ(p.values.back(), 100u);
    }

    SerialLoader sim2;
    Bed bed2(sim2, 34, kSerialRow);
    Progress p2;
    EXPECT_EQ(download(bed2, text("UAB"), p2), ARGUMENTBAD);
    EXPECT_TRUE(sim2.lines().empty());
}

TEST(SerialN715Loader, LineStatusAndLineSpeed)
{
    SerialLoader sim;
    // A status of 0x6A80 on the second line fails the download after two lines and keeps progress
    // short of 100.
    sim.scriptLineStatus(1, 0x6A80);
    Bed bed(sim, 34, kSerialRow);
    Progress p;
    EXPECT_NE(download(bed, text("UAB\nUCD\nUEF\n"), p), OK);
    EXPECT_EQ(sim.lines().size(), 2u);
    EXPECT_NE(p.values.back(), 100u);

    // 9600 is refused without any line reaching the loader; 115200 sends one line ending in the
    // speed's digits.
    EXPECT_EQ(COSAPI_SwitchSerialParameter(bed.ctx(), nullptr, 9600, 0, 8, 0, 1), ARGUMENTBAD);
    EXPECT_EQ(sim.lines().size(), 2u);
    EXPECT_EQ(COSAPI_SwitchSerialParameter(bed.ctx(), nullptr, 115200, 0, 8, 0, 1), OK);
    ASSERT_EQ(sim.lines().size(), 3u);
    EXPECT_EQ(sim.lines()[2], "0060115200");
}

TEST(SerialN715Loader, VersionWordAlwaysAsked)
{
    SerialLoader sim;
    sim.setVersionWord({0x04, 0x03, 0x02, 0x01});
    Bed bed(sim, 34, kSerialRow);
    _COSAPI_DevInfo info;
    ASSERT_EQ(COSAPI_GetDeviceInfo(bed.ctx(), nullptr, 0, &info), OK);
    // The four version bytes are read least significant first, so 04 03 02 01 becomes 0x01020304,
    // and mask 0 still sends the version query.
    EXPECT_EQ(info.version, 0x01020304u);
    EXPECT_EQ(sim.commands(), (std::vector<Bytes>{{0xEE, 0xE0, 0x04, 0, 0, 0, 0, 0}}));
}

TEST(SerialN715Loader, ShortVersionAndRawFramesOnTheModuleTransport)
{
    SerialLoader sim;
    sim.setVersionWord({0x01, 0x02, 0x03});
    Bed bed(sim, 34, kSerialRow);
    _COSAPI_DevInfo info;
    // Three version bytes are one short, so the query is refused as RECEIVE_DATA_INVALID.
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx(), nullptr, 0x10, &info), RECEIVE_DATA_INVALID);
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx(), nullptr, 0x8, &info), NOT_SUPPORTED);

    // A caller-built module frame (the protocol adds the CRC) reaches the
    // loader as a module command; the reply frame comes back without its CRC.
    const Bytes header = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x61, 0x07};
    uint8_t out[32];
    uint64_t outLen = sizeof out;
    // Selector 1 treats the input as a module frame: the loader receives only its payload 61 07,
    // and the reply frame comes back with its last two bytes removed; selector 3 is refused.
    ASSERT_EQ(COSAPI_SendCommandEx(bed.ctx(), nullptr, 1, header.data(), header.size(), out, &outLen), OK);
    EXPECT_EQ(sim.commands().back(), (Bytes{0x61, 0x07}));
    const Bytes reply = fpsim::moduleFrame(0, {0x00});
    EXPECT_EQ(Bytes(out, out + outLen), Bytes(reply.begin(), reply.end() - 2));
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx(), nullptr, 3, header.data(), header.size(), out, &outLen),
              NOT_SUPPORTED);
}

// ---------------------------------------------------------------- APDU records

TEST(ApduLoader, RecordsGoOutUnchanged)
{
    const Bytes r1 = {0x80, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB};
    // Same record layout as the serial loader: r1 carries 2 and is 9 bytes, r2 carries 0x012C =
    // 300 and is 307, the last carries none and is 7.
    const Bytes r2 = cat({Bytes{0x80, 0x12, 0x01, 0x02, 0x00, 0x2C, 0x01}, pattern(300, 4)});
    const Bytes image = cat({r1, r2, Bytes{0x80, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00}});
    struct Kind {
        const char *name;
        uint32_t cosType;
        Placement row;
        bool trailing;
    };
    for (const Kind &k :
         {Kind{"e-wallet", 163, kEWalletRow, true}, Kind{"lock loader", 184, kLockLoaderRow, false}}) {
        SCOPED_TRACE(k.name);
        ApduLoader sim(k.trailing);
        Bed bed(sim, k.cosType, k.row);
        Progress p;
        ASSERT_EQ(update(bed, image, p), OK);
        ASSERT_EQ(sim.messages().size(), 3u);
        EXPECT_EQ(sim.messages()[0], r1);
        EXPECT_EQ(sim.messages()[1], r2) << "the next record starts at offset 9";
        EXPECT_EQ(sim.installed(), image);
        const uint64_t l = image.size();
        // The image is 9 + 307 + 7 = 323 bytes, so progress is 0, 900/323 = 2, 31600/323 = 97,
        // then 100.
        EXPECT_EQ(p.values, (std::vector<uint64_t>{0, 9 * 100 / l, (9 + r2.size()) * 100 / l, 100}));
        _COSAPI_DevInfo info;
        // Neither APDU loader answers a device-info request, even with mask 0.
        EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx(), nullptr, 0, &info), NOT_SUPPORTED);
    }
}

TEST(ApduLoader, StatusWordEndsTheDownload)
{
    ApduLoader sim(true);
    // Status word 0x6A80 on the second message stops the update after two messages; progress shows
    // only 8*100/24 = 33 from the first.
    sim.scriptSw(1, 0x6A80);
    Bed bed(sim, 163, kEWalletRow);
    Progress p;
    const Bytes r = {0x80, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x11};
    EXPECT_NE(update(bed, cat({r, r, r}), p), OK);
    EXPECT_EQ(sim.messages().size(), 2u);
    EXPECT_EQ(p.values, (std::vector<uint64_t>{0, 33}));
}

// ---------------------------------------------------------------- malformed images, selector

TEST(BootLoaders, MalformedImagesStopBeforeTheBadUnit)
{
    const Bytes good = {0x80, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5A};
    const Bytes goodFrame = frame(0x51, {1, 2});
    struct Case {
        const char *name;
        int kind; // 0 serial records, 1 APDU records, 2 N715 frames, 3 hex
        Bytes image;
        bool nullImage;
        uint16_t held;
        uint32_t expected;
        size_t goodUnits;
    };
    // goodUnits counts units sent before the bad one; the N715 kind sends its count query first,
    // except for a null image, which is refused before any send.
    const Case cases[] = {
        {"record header cut", 0, cat({kRecord3, Bytes{1, 2, 3, 4, 5, 6}}), false, 0, IN_DATA_INVALID, 1},
        {"record past the end", 0, cat({kRecord3, Bytes{1, 2, 3, 4, 5, 9, 0, 1}}), false, 0, IN_DATA_INVALID,
         1},
        {"record null image", 0, kRecord3, true, 0, ARGUMENTBAD, 0},
        {"apdu header cut", 1, cat({good, Bytes{0x80, 0x10, 0x00}}), false, 0, IN_DATA_INVALID, 1},
        {"apdu past the end", 1, cat({good, good, Bytes{0x80, 0x10, 0, 0, 0, 0x10, 0x00, 1}}), false, 0,
         IN_DATA_INVALID, 2},
        {"apdu null image", 1, good, true, 0, ARGUMENTBAD, 0},
        {"frame with L = 0", 2, cat({goodFrame, Bytes{0xEF, 0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}), false, 0,
         IN_DATA_INVALID, 1},
        {"frame past the end", 2, cat({goodFrame, Bytes{0xEF, 0x01, 0xFF, 0xFF, 0, 0, 0, 9, 0x51}}), false, 0,
         IN_DATA_INVALID, 1},
        {"frame header cut", 2, cat({goodFrame, Bytes{0xEF, 0x01, 0xFF}}), false, 0, IN_DATA_INVALID, 1},
        {"count above frames", 2, cat({goodFrame, goodFrame}), false, 3, IN_DATA_INVALID, 0},
        {"frames null image", 2, goodFrame, true, 0, ARGUMENTBAD, 0},
        {"hex null image", 3, text("01\n"), true, 0, ARGUMENTBAD, 0},
        {"hex line of 2049", 3, text("01\n" + std::string(2049, '0') + "\n"), false, 0, ARGUMENTBAD, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Progress p;
        const uint8_t *image = c.nullImage ? nullptr : c.image.data();
        size_t sent = 0;
        uint32_t rc = 0;
        if (c.kind == 0 || c.kind == 2) {
            SerialLoader sim;
            // A held count of 3 over a two-frame image is refused with no frame sent.
            sim.setHeldFrames(c.held);
            Bed bed(sim, c.kind == 0 ? 32 : 34, kSerialRow);
            rc = COSAPI_FPModule_UpdateCOS(bed.ctx(), nullptr, image, c.image.size(), Progress::record, &p);
            sent = c.kind == 0 ? sim.records().size() : sim.frames().size();
            if (c.kind == 2) {
                EXPECT_EQ(sim.commands().size(), c.nullImage ? 0u : 1u + c.goodUnits) << "the count query";
            }
        } else if (c.kind == 1) {
            ApduLoader sim(true);
            Bed bed(sim, 163, kEWalletRow);
            rc = COSAPI_FPModule_UpdateCOS(bed.ctx(), nullptr, image, c.image.size(), Progress::record, &p);
            sent = sim.messages().size();
        } else {
            HexScriptLoader sim;
            Bed bed(sim, 103, kHexRow);
            rc = COSAPI_FPModule_UpdateCOS(bed.ctx(), nullptr, image, c.image.size(), Progress::record, &p);
            sent = sim.frames().size();
        }
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(sent, c.goodUnits);
        for (uint64_t v : p.values)
            EXPECT_LT(v, 100u) << "a refused image never reports 100";
    }
}

TEST(BootLoaders, SelectorOtherThanOneSendsNothing)
{
    const Bytes image = kRecord3;
    auto check = [&](fpsim::DeviceSimulator &sim, uint32_t cos, Placement row) {
        Bed bed(sim, cos, row);
        const size_t before = bed.row().exchanges().size();
        Progress p;
        // A final selector of 0 is refused with ARGUMENTBAD by each loader checked here, before
        // any exchange or progress.
        EXPECT_EQ(bed.dev()->updateCOS(bed.handle(), nullptr, image.data(),
                                       static_cast<unsigned long>(image.size()), Progress::recordLong, &p, 0),
                  CosRet::ARGUMENTBAD);
        EXPECT_EQ(bed.row().exchanges().size(), before);
        EXPECT_TRUE(p.values.empty());
    };
    {
        HexScriptLoader sim;
        check(sim, 103, kHexRow);
    }
    {
        SerialLoader sim;
        check(sim, 32, kSerialRow);
    }
    {
        SerialLoader sim;
        check(sim, 34, kSerialRow);
    }
    {
        ApduLoader sim(true);
        check(sim, 163, kEWalletRow);
    }
    {
        ApduLoader sim(false);
        check(sim, 184, kLockLoaderRow);
    }
    ZuroLoader zuro;
    Bed bed(zuro, 160, kZuroRow);
    Progress p;
    // The Zuro loader likewise refuses a null image with a non-zero length, sending no packet.
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(bed.ctx(), nullptr, nullptr, 5, Progress::record, &p), ARGUMENTBAD);
    EXPECT_TRUE(zuro.packets().empty());
    EXPECT_TRUE(p.values.empty());
}

TEST(BootLoaders, RawFramesPassThroughUnread)
{
    HexScriptLoader sim;
    // Only the first frame gets the scripted two-byte reply; the second gets the simulator's
    // default module frame.
    sim.scriptReply(0, {0xDE, 0xAD});
    Bed bed(sim, 103, kHexRow);
    const Bytes raw = {0x01, 0x02, 0x03};
    uint8_t out[32] = {};
    uint64_t outLen = 1;
    // One byte of room for a two-byte reply fails with 0x80000008.
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx(), nullptr, 2, raw.data(), raw.size(), out, &outLen), 0x80000008u);
    EXPECT_EQ(outLen, 2u); // the scripted reply's length, nothing copied
    EXPECT_EQ(out[0], 0u);
    outLen = sizeof out;
    ASSERT_EQ(COSAPI_SendCommandEx(bed.ctx(), nullptr, 2, raw.data(), raw.size(), out, &outLen), OK);
    // Selector 2 returns the reply untouched, check bytes included, unlike selector 1, which
    // strips the last two; the request reaches the loader byte for byte.
    EXPECT_EQ(Bytes(out, out + outLen), fpsim::moduleFrame(0, {0x00}));
    EXPECT_EQ(sim.frames().back(), raw);
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx(), nullptr, 3, raw.data(), raw.size(), out, &outLen),
              NOT_SUPPORTED);
    // A null request is refused with its own code, distinct from ARGUMENTBAD.
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx(), nullptr, 2, nullptr, 0, out, &outLen), 0x80000036u);
}

} // namespace
