// The switch to the boot loader and the firmware download through it.
#include "SimTestUtil.h"

#include "fpsim/FirmwareImage.h"

#include <gtest/gtest.h>

using namespace fpsim;
using namespace simtest;

namespace
{

std::unique_ptr<SimModule> loaderModule()
{
    auto m = std::make_unique<SimModule>();
    Reply r = m->handle(commandRequest(0xFD, {0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(toHex(r.bytes), "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 00 00 00");
    EXPECT_TRUE(r.reenumerate);
    EXPECT_EQ(m->mode(), Mode::Loader);
    return m;
}

uint16_t sw(SimModule &m, const Bytes &request)
{
    ApduReply r = parseApduReply(m.handle(request).bytes);
    EXPECT_EQ(r.error, WireError::None);
    return r.sw;
}

Bytes blockApdu(const uint8_t *data, size_t n, int sumDelta = 0)
{
    Bytes body(kImageBlockSize, 0xFF);
    std::copy(data, data + n, body.begin());
    uint16_t sum = static_cast<uint16_t>(blockSum(body.data(), body.size()) + sumDelta);
    body.push_back(static_cast<uint8_t>(sum >> 8));
    body.push_back(static_cast<uint8_t>(sum & 0xFF));
    return apduRequest(0x00, 0x32, 0x01, 0x00, body);
}

// The host's download: start, 4096-byte blocks (the last padded with FF),
// end. Returns the first status word other than 90 00, or 90 00.
uint16_t download(SimModule &m, const Bytes &image, size_t badBlock = SIZE_MAX)
{
    uint16_t w = sw(m, apduRequest(0x00, 0x32, 0x00, 0x00, 0));
    if (w != 0x9000)
        return w;
    for (size_t pos = 0, i = 0; pos < image.size(); pos += kImageBlockSize, ++i) {
        size_t n = std::min(kImageBlockSize, image.size() - pos);
        w = sw(m, blockApdu(image.data() + pos, n, i == badBlock ? 1 : 0));
        if (w != 0x9000)
            return w;
    }
    return sw(m, apduRequest(0x00, 0x32, 0x02, 0x00, 0));
}

Reply closeUpdate(SimModule &m)
{
    return m.handle(apduRequest(0x00, 0x33, 0x00, 0x00, 0));
}

} // namespace

TEST(SimLoader, SerialAndVersionGolden)
{
    auto m = loaderModule();
    EXPECT_EQ(toHex(m->handle(hex("56 52 51 4C C0 00 06 00 30 00 00 00 00")).bytes),
              "56 52 51 4C C0 00 0E 46 50 53 49 4D 2D 4C 44 52 2D 30 31 90 00");
    EXPECT_EQ(toHex(m->handle(hex("56 52 51 4C C0 00 06 00 31 00 00 00 00")).bytes),
              "56 52 51 4C C0 00 06 03 00 01 00 90 00");
}

TEST(SimLoader, AcceptsGoodImageAndComesBackWithNewVersion)
{
    auto m = loaderModule();
    Bytes img = buildFirmwareImage("V1.0.4_01|", 0x00010004, 10000); // 3 blocks, the last padded
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(download(*m, img), 0x9000);
    EXPECT_EQ(m->mode(), Mode::Loader);
    Reply r = closeUpdate(*m);
    EXPECT_EQ(toHex(r.bytes), "56 52 51 4C C0 00 02 90 00");
    EXPECT_TRUE(r.reenumerate);
    EXPECT_EQ(m->mode(), Mode::Main);
    ModuleReply text = parseModuleReply(m->handle(commandRequest(0xA9)).bytes);
    EXPECT_EQ(std::string(text.data.begin(), text.data.end()), "V1.0.4_01|");
    EXPECT_EQ(m->config().loaderVersion, 0x00010004u);
    auto h = m->history();
    ASSERT_GE(h.size(), 3u);
    EXPECT_EQ(h[h.size() - 2].mode, Mode::Loader);
    EXPECT_EQ(h[h.size() - 2].command, 0x33);
}

TEST(SimLoader, ImageOfWholeBlocksNeedsNoPadding)
{
    auto m = loaderModule();
    Bytes img = buildFirmwareImage("V9.9.9_99|", 7, 2 * kImageBlockSize - kImageHeaderSize);
    ASSERT_EQ(img.size(), 2 * kImageBlockSize);
    EXPECT_EQ(download(*m, img), 0x9000);
    closeUpdate(*m);
    EXPECT_EQ(m->config().firmwareText, "V9.9.9_99|");
}

TEST(SimLoader, RefusesBadBlockChecksum)
{
    auto m = loaderModule();
    Bytes img = buildFirmwareImage("V1.0.4_01|", 1, 10000);
    EXPECT_EQ(download(*m, img, 1), 0x6A80);
    // the host stops there; the loader still answers and the end finds no image
    EXPECT_EQ(sw(*m, apduRequest(0x00, 0x32, 0x02, 0x00, 0)), 0x6A80);
    Reply r = closeUpdate(*m);
    EXPECT_TRUE(r.reenumerate);
    // the old firmware went with the start of the download: only the loader comes back
    EXPECT_EQ(m->mode(), Mode::Loader);
    EXPECT_EQ(m->config().firmwareText, "V1.0.3_01|");
    // and a second, good download brings the module back
    EXPECT_EQ(download(*m, img), 0x9000);
    closeUpdate(*m);
    EXPECT_EQ(m->mode(), Mode::Main);
    EXPECT_EQ(m->config().firmwareText, "V1.0.4_01|");
}

TEST(SimLoader, RefusesImageThatDoesNotCheckOut)
{
    struct {
        const char *name;
        Bytes image;
    } cases[] = {
        {"not an image", Bytes(5000, 0x42)},
        {"digest",
         [] {
             Bytes b = buildFirmwareImage("V1.0.4_01|", 1, 10000);
             b[5000] ^= 1;
             return b;
         }()},
        {"empty", Bytes{}},
    };
    for (auto &c : cases) {
        auto m = loaderModule();
        EXPECT_EQ(download(*m, c.image), 0x6A80) << c.name;
        closeUpdate(*m);
        EXPECT_EQ(m->mode(), Mode::Loader) << c.name;
        EXPECT_EQ(m->config().firmwareText, "V1.0.3_01|");
    }
}

TEST(SimLoader, CloseWithoutDownloadReturnsToOldFirmware)
{
    auto m = loaderModule();
    Reply r = closeUpdate(*m);
    EXPECT_TRUE(r.reenumerate);
    EXPECT_EQ(m->mode(), Mode::Main);
    EXPECT_EQ(m->config().firmwareText, "V1.0.3_01|");
}

TEST(SimLoader, CommandErrors)
{
    auto m = loaderModule();
    Bytes block(kImageBlockSize, 0);
    struct {
        const char *name;
        Bytes request;
        uint16_t sw;
    } cases[] = {
        {"block before start", blockApdu(block.data(), block.size()), 0x6985},
        {"end before start", apduRequest(0x00, 0x32, 0x02, 0x00, 0), 0x6985},
        {"unknown INS", apduRequest(0x00, 0x99, 0x00, 0x00, 0), 0x6D00},
        {"class not 00", apduRequest(0x80, 0x30, 0x00, 0x00, 0), 0x6E00},
        {"unknown P1", apduRequest(0x00, 0x32, 0x03, 0x00, 0), 0x6A86},
        {"length past body", hex("56 52 51 4C C0 00 07 00 32 01 00 00 05 AA"), 0x6700},
        {"five bytes", hex("56 52 51 4C C0 00 05 00 30 00 00 00"), 0x6700},
    };
    for (auto &c : cases)
        EXPECT_EQ(sw(*m, c.request), c.sw) << c.name;

    EXPECT_EQ(sw(*m, apduRequest(0x00, 0x32, 0x00, 0x00, 0)), 0x9000);
    EXPECT_EQ(sw(*m, apduRequest(0x00, 0x32, 0x01, 0x00, Bytes(100, 0))), 0x6700); // not 4096 + 2
    EXPECT_EQ(m->mode(), Mode::Loader);
}

// A host that connects the module's own family while only the loader runs
// (after 0xFD, or after a download that did not end well) sends module frames:
// the loader answers them with a module frame whose status says the module is
// in no state to run the command (FB), or FF for a frame it cannot read.
TEST(SimLoader, ModuleFramesGetStateInvalid)
{
    auto m = loaderModule();
    EXPECT_EQ(toHex(m->handle(commandRequest(0xA1)).bytes),
              "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 FB 49 5C");
    EXPECT_EQ(toHex(m->handle(hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 84")).bytes),
              "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 FF 0F 78");
    EXPECT_EQ(toHex(m->handle(hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 01 00 01 A1 B4 83")).bytes),
              "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 FB 49 5C"); // no channel key here
    EXPECT_EQ(m->mode(), Mode::Loader);
    auto h = m->history();
    EXPECT_TRUE(h[h.size() - 3].readable);
    EXPECT_EQ(h[h.size() - 3].command, 0xA1);
    // faults pick module frames by their command byte
    m->addFault(Fault::onCommand(0xB1, FaultKind::BadCrc));
    EXPECT_EQ(parseModuleReply(m->handle(commandRequest(0xB1)).bytes).error, WireError::BadCrc);
    // the loader's own commands are unaffected
    EXPECT_EQ(sw(*m, apduRequest(0x00, 0x31, 0x00, 0x00, 0)), 0x9000);
}

TEST(SimLoader, RefusesMoreThanTheFlashHolds)
{
    auto m = loaderModule();
    Bytes block(kImageBlockSize, 0x01);
    EXPECT_EQ(sw(*m, apduRequest(0x00, 0x32, 0x00, 0x00, 0)), 0x9000);
    for (size_t i = 0; i < kImageMaxSize / kImageBlockSize; ++i)
        ASSERT_EQ(sw(*m, blockApdu(block.data(), block.size())), 0x9000) << i;
    EXPECT_EQ(sw(*m, blockApdu(block.data(), block.size())), 0x6A84);
}

TEST(SimLoader, ToLoaderCanVanishInsteadOfAnswering)
{
    ModuleConfig c;
    c.toLoaderVanishes = true;
    SimModule m(c);
    Reply r = m.handle(commandRequest(0xFD, {0, 0, 0, 0}));
    EXPECT_EQ(r.kind, Reply::Kind::Unplug);
    EXPECT_TRUE(r.reenumerate);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(m.mode(), Mode::Loader);
    EXPECT_FALSE(m.unplugged()); // it comes back by itself, as the loader
    EXPECT_EQ(sw(m, apduRequest(0x00, 0x31, 0x00, 0x00, 0)), 0x9000);
}

TEST(SimLoader, FaultsInLoaderMode)
{
    auto m = loaderModule();
    m->addFault(Fault::onCommand(0x32, FaultKind::Busy));
    EXPECT_EQ(sw(*m, apduRequest(0x00, 0x32, 0x00, 0x00, 0)), 0x6F00);
    EXPECT_EQ(sw(*m, blockApdu(Bytes(10, 0).data(), 10)), 0x6985); // the start did not run
    m->addFault(Fault::onCommand(0x30, FaultKind::BadCrc));
    EXPECT_EQ(parseApduReply(m->handle(apduRequest(0x00, 0x30, 0x00, 0x00, 0)).bytes).sw, 0x9000);
    m->addFault(Fault::onCommand(0x31, FaultKind::NoReply));
    EXPECT_EQ(m->handle(apduRequest(0x00, 0x31, 0x00, 0x00, 0)).kind, Reply::Kind::None);
}
