// The firmware update in-process: the built-in test image sent through the
// function interface, the boot loader's device object, the vendor-class
// transport and the registry row of the simulated module in its boot loader.
// A zero-length download runs against a row that accepts every command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "DeviceIo.h"
#include "firmware/FirmwareImage.h"
#include "fpsim/SimModule.h"
#include "fpsim/Wire.h"
#include "fpsim/deviceio/InProcessDevice.h"
#include "../support/FirmwareUpdateCheck.h"

namespace
{

using fwtest::Progress;

// The loader's COS type; connecting an element of this type reaches whatever is registered under
// kModuleDeviceType, as the accepting-loader test below shows by routing its requests to its own
// row.
constexpr uint32_t kLoaderCosType = 204;
constexpr uint32_t kModuleDeviceType = 117;

class FirmwareUpdateSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test starts from the loader with the older firmware, which is what the failure
        // tests compare against through fwtest::kOlderText and fwtest::kOlderWord.
        fwtest::toLoaderWithOlderFirmware(sim);
        ASSERT_EQ(device.registerAs(kModuleDeviceType), 0u);
        _COSAPI_ENUM_ELEMENT element{};
        element.cosType = kLoaderCosType;
        std::strcpy(element.path, device.path().c_str());
        ASSERT_EQ(COSAPI_Connect(&element, nullptr, &context), 0u);
        // Taken after connecting, so loaderCommandsSince(sim, from) counts only the update's
        // exchanges and not those made by COSAPI_Connect.
        from = sim.history().size();
    }
    void TearDown() override
    {
        // SetUp can stop at a failed assertion before connecting, leaving context null.
        if (context != nullptr)
            COSAPI_DisConnect(context, nullptr);
    }

    fpsim::SimModule sim;
    fpsim::deviceio::InProcessDevice device{sim};
    _COSAPIContext *context = nullptr;
    size_t from = 0;
};

TEST_F(FirmwareUpdateSim, BuiltInImageInstallsWithTheProgressOf61Blocks)
{
    const _T7410FirmwareImage *image = T7410Firmware_BuiltIn();
    ASSERT_NE(image, nullptr);
    Progress progress;
    ASSERT_EQ(T7410Firmware_Update(context, nullptr, image, Progress::record, &progress), 0u);

    // expectedProgress derives the whole sequence from the image length of 248736 bytes; the next
    // checks pin its size, its head and its tail so the sequence is checked as well as compared.
    EXPECT_EQ(progress.values, fwtest::expectedProgress(248736));
    ASSERT_EQ(progress.values.size(), 62u);
    EXPECT_EQ(std::vector<uint64_t>(progress.values.begin(), progress.values.begin() + 6),
              (std::vector<uint64_t>{0, 1, 3, 4, 6, 8}));
    EXPECT_EQ(std::vector<uint64_t>(progress.values.end() - 4, progress.values.end()),
              (std::vector<uint64_t>{95, 97, 98, 100}));

    // start, 61 blocks, end, close; then the module is back with the image's version.
    EXPECT_EQ(fwtest::loaderCommandsSince(sim, from).size(), 64u);
    // The close command makes the simulator leave the loader and report the installed image's
    // version text.
    EXPECT_EQ(sim.mode(), fpsim::Mode::Main);
    EXPECT_EQ(sim.config().firmwareText, "V1.0.3_01|");
    EXPECT_EQ(sim.config().loaderVersion, 0x00010003u);
}

TEST_F(FirmwareUpdateSim, LoaderReportsItsSerialAndVersion)
{
    _COSAPI_DevInfo info{};
    ASSERT_EQ(COSAPI_GetDeviceInfo(context, nullptr, 0x2 | 0x8 | 0x10, &info), 0u);
    EXPECT_EQ(info.cosType, kLoaderCosType);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.pbSerialNumber)), "FPSIM-LDR");
    EXPECT_EQ(info.version, fwtest::kOlderWord);
}

TEST_F(FirmwareUpdateSim, RefusedBlockStopsWithoutEndCloseOr100)
{
    // Exchanges from here: start, then blocks 1, 2, 3 (refused as busy).
    sim.addFault(fpsim::Fault::atExchange(sim.exchanges() + 3, fpsim::FaultKind::Busy));
    Progress progress;
    EXPECT_EQ(T7410Firmware_Update(context, nullptr, T7410Firmware_BuiltIn(), Progress::record, &progress),
              0x8000001Cu); // 6F 00
    // 0 comes after the start, then one value per accepted block (1 and 3 for blocks 1 and 2); the
    // refused block 3 adds nothing.
    EXPECT_EQ(progress.values, (std::vector<uint64_t>{0, 1, 3}));
    const std::vector<uint8_t> commands = fwtest::loaderCommandsSince(sim, from);
    // Start and blocks share command 0x32, so four exchanges means no end and no close (0x33)
    // followed the refusal.
    EXPECT_EQ(commands, (std::vector<uint8_t>{0x32, 0x32, 0x32, 0x32}));
    EXPECT_EQ(sim.mode(), fpsim::Mode::Loader);
    EXPECT_EQ(sim.config().firmwareText, fwtest::kOlderText);
}

TEST_F(FirmwareUpdateSim, RefusedCloseMeansNo100)
{
    // Only the close is refused, so the start, all 61 blocks and the end succeed.
    sim.addFault(fpsim::Fault::onCommand(0x33, fpsim::FaultKind::Busy));
    Progress progress;
    EXPECT_EQ(T7410Firmware_Update(context, nullptr, T7410Firmware_BuiltIn(), Progress::record, &progress),
              0x8000001Cu);
    std::vector<uint64_t> blocksOnly = fwtest::expectedProgress(248736);
    // Dropping only the final 100 leaves the block values intact, so 100 is reported only after
    // the close succeeds.
    blocksOnly.pop_back();
    EXPECT_EQ(progress.values, blocksOnly);
    // Still 64 commands, so the close was sent and the failure came from its reply.
    EXPECT_EQ(fwtest::loaderCommandsSince(sim, from).size(), 64u);
}

TEST_F(FirmwareUpdateSim, ImageWhoseDigestDoesNotMatchIsNotSent)
{
    const _T7410FirmwareImage *builtIn = T7410Firmware_BuiltIn();
    ASSERT_NE(builtIn, nullptr);
    // One body byte changed, the digest left as built.
    std::vector<uint8_t> bytes(builtIn->data, builtIn->data + builtIn->length);
    // Offset 200000 lies inside the 248736-byte body.
    bytes[200000] ^= 0x01;
    // The copy keeps the built-in length, version and digest; only data is redirected to the
    // altered bytes.
    _T7410FirmwareImage damaged = *builtIn;
    damaged.data = bytes.data();

    const uint64_t exchanges = sim.exchanges();
    Progress progress;
    EXPECT_EQ(T7410Firmware_Update(context, nullptr, &damaged, Progress::record, &progress), 0x8000000Eu);
    // No exchange at all, so the digest is checked before the start command is sent.
    EXPECT_EQ(sim.exchanges(), exchanges);
    EXPECT_TRUE(progress.values.empty());
    EXPECT_EQ(sim.config().firmwareText, fwtest::kOlderText);
}

TEST_F(FirmwareUpdateSim, ZeroLengthImageFailsAtTheLoadersEndWithoutClose)
{
    // The empty image's digest (FIPS 180-2).
    _T7410FirmwareImage empty{nullptr, 0, "V0", {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                                                 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
                                                 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c,
                                                 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55}};
    Progress progress;
    EXPECT_EQ(T7410Firmware_Update(context, nullptr, &empty, Progress::record, &progress),
              0x8000000Eu); // 6A 80: no image in the download
    // Only the start and the end (both 0x32) reach the loader; the end's refusal prevents the
    // close.
    EXPECT_EQ(fwtest::loaderCommandsSince(sim, from), (std::vector<uint8_t>{0x32, 0x32}));
    EXPECT_TRUE(progress.values.empty());
    EXPECT_EQ(sim.mode(), fpsim::Mode::Loader);
}

// ---- A loader that accepts everything -------------------------------------------

namespace accepting
{

// Global, so it is cleared at the start of the test that reads it.
std::vector<std::vector<uint8_t>> requests;
// Only its address is used, as the connection handle.
int g_handle;

// Enumeration reports no devices; the test connects by path instead.
uint32_t enumDevice(const _cosDeviceContext *, char *, uint64_t *length, uint64_t *count)
{
    *length = 0;
    *count = 0;
    return 0;
}
uint32_t connect(const char *, const _cosDeviceContext *, void **handle)
{
    *handle = &g_handle;
    return 0;
}
uint32_t disconnect(void *, const _cosDeviceContext *)
{
    return 0;
}
// Every request is answered with 90 00 in its envelope.
uint32_t sendCmd(void *, const _deviceContext *, const uint8_t *request, uint64_t length, uint8_t *reply,
                 uint64_t *replyLength)
{
    // The request is recorded before the reply buffer is checked, so even a call that fails for
    // lack of room appears in requests.
    requests.emplace_back(request, request + length);
    static const uint8_t ok[] = {'V', 'R', 'Q', 'L', 0xC0, 0x00, 0x02, 0x90, 0x00};
    if (reply == nullptr || replyLength == nullptr || *replyLength < sizeof ok)
        return 0x80000006;
    std::memcpy(reply, ok, sizeof ok);
    *replyLength = sizeof ok;
    return 0;
}
uint32_t reset(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    return 0;
}
const _deviceFuncList kRow = {enumDevice, connect, disconnect, sendCmd, reset};

} // namespace accepting

TEST(FirmwareUpdateAcceptingLoader, ZeroLengthImageSendsStartEndCloseAndReports100Once)
{
    accepting::requests.clear();
    // Registering the row under the module's device type makes the COS type 204 connection below
    // send every request through accepting::sendCmd.
    ASSERT_EQ(DeviceIo_AddUserDeviceType(kModuleDeviceType, &accepting::kRow), 0u);
    _COSAPI_ENUM_ELEMENT element{};
    element.cosType = kLoaderCosType;
    std::strcpy(element.path, "accepting");
    _COSAPIContext *context = nullptr;
    ASSERT_EQ(COSAPI_Connect(&element, nullptr, &context), 0u);

    Progress progress;
    // Called directly with null data and length 0, so no image digest is involved; with no blocks
    // to send, no 0 or block values appear, only the 100 after the close.
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(context, nullptr, nullptr, 0, Progress::record, &progress), 0u);
    EXPECT_EQ(progress.values, (std::vector<uint64_t>{100}));
    const std::vector<std::vector<uint8_t>> expected = {
        fpsim::apduRequest(0x00, 0x32, 0x00, 0x00, 0), // start
        fpsim::apduRequest(0x00, 0x32, 0x02, 0x00, 0), // end
        fpsim::apduRequest(0x00, 0x33, 0x00, 0x00, 0), // close
    };
    EXPECT_EQ(accepting::requests, expected);

    EXPECT_EQ(COSAPI_DisConnect(context, nullptr), 0u);
    // The registration is global, so it is removed here to keep the row out of the simulator
    // tests.
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(kModuleDeviceType), 0u);
}

} // namespace
