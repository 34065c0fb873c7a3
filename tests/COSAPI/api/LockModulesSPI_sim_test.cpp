// The lock modules' device objects and the raw SPI object through their
// connections against the simulated lock modules and bridge
// (fpsim/loaders/LoaderSims.h) behind the device-row adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LoaderBed.h"
#include "LockModuleGuards.h"
#include "SPIAPI.h"
#include "fpsim/loaders/LoaderSims.h"

namespace
{

using loader_bed::Bed;
using loader_bed::Bytes;
using loader_bed::Placement;
using namespace fpsim::loaders;

// The COSAPI_* entries return plain uint32_t codes, so the expected values are written as numbers.
constexpr uint32_t OK = 0;
constexpr uint32_t ARGUMENTBAD = 0x80000002;
constexpr uint32_t NOT_SUPPORTED = 0x8000000C;

// Serial simulators take the free type because their own row cannot be taken over. The HID lock
// module and the bridge take over their built-in rows.
constexpr Placement kHidLockRow = {111, true}; // COS 183
constexpr Placement kSerialRow = {20, false};  // COS 159
constexpr Placement kBridgeRow = {93, true};   // COS 141

// The guard bytes the connection must send are copied from the guard arrays so the simulators can
// check them.
const Bytes kToLoaderGuard(LockModule_ToLoaderGuard,
                           LockModule_ToLoaderGuard + sizeof LockModule_ToLoaderGuard);
const Bytes kClearGuard(LockModule_ClearGuard, LockModule_ClearGuard + sizeof LockModule_ClearGuard);

// ---------------------------------------------------------------- serial lock module

TEST(SerialLockModule, LineSpeeds)
{
    struct Case {
        uint32_t baud;
        uint32_t expected;
        int speedByte; // -1: nothing sent
    };
    // Only 9600, 57600 and 115200 are accepted, as speed bytes 0x01, 0x06 and 0x0C. Any other rate
    // is refused before a command goes out.
    const Case cases[] = {
        {9600, OK, 0x01},         {57600, OK, 0x06},       {115200, OK, 0x0C},
        {14400, ARGUMENTBAD, -1}, {4800, ARGUMENTBAD, -1}, {230400, ARGUMENTBAD, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        SerialLockModule sim(kToLoaderGuard, kClearGuard);
        Bed bed(sim, 159, kSerialRow);
        EXPECT_EQ(COSAPI_SwitchSerialParameter(bed.ctx(), nullptr, c.baud, 0, 8, 0, 1), c.expected);
        EXPECT_EQ(sim.speedByte(), c.speedByte);
        if (c.speedByte < 0) {
            EXPECT_TRUE(sim.commands().empty());
            continue;
        }
        ASSERT_EQ(sim.commands().size(), 1u);
        // One command 0x0E is sent to address FF FF FF FF, with payload 04 and the speed byte, and
        // it is written with an 800 ms timeout.
        EXPECT_EQ(sim.commands()[0].code, 0x0E);
        EXPECT_EQ(sim.commands()[0].payload, (Bytes{0x04, static_cast<uint8_t>(c.speedByte)}));
        EXPECT_EQ(sim.commands()[0].address, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(bed.writeTimeouts(), (std::vector<uint64_t>{800}));
    }
}

TEST(SerialLockModule, ToLoaderClearAndRawPackages)
{
    SerialLockModule sim(kToLoaderGuard, kClearGuard);
    Bed bed(sim, 159, kSerialRow);
    // Called directly on the device object with these zero arguments, the switch is refused and
    // nothing reaches the module, while the COSAPI entry with zeros below succeeds.
    EXPECT_EQ(bed.dev()->toLoader(bed.handle(), nullptr, uint64_t{0}, uint64_t{0}, 0), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sim.commands().empty());
    ASSERT_EQ(COSAPI_FPModule_ToLoader(bed.ctx(), nullptr, 0, 0), OK);
    EXPECT_EQ(sim.toLoaders(), 1u);
    // The switch to the loader is written with a 1000 ms timeout.
    EXPECT_EQ(bed.writeTimeouts(), (std::vector<uint64_t>{1000}));
    ASSERT_EQ(COSAPI_FPModule_ClearCOS(bed.ctx(), nullptr), OK);
    EXPECT_EQ(sim.clears(), 1u);

    _COSAPI_DevInfo info;
    // The serial lock module answers no device information at all.
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx(), nullptr, 0, &info), NOT_SUPPORTED);

    // A caller-built package without its sum; the reply comes back without it.
    const Bytes raw = {0xEF, 0x01, 0x12, 0x34, 0x56, 0x78, 0x01, 0x00, 0x03, 0x55};
    uint8_t out[32];
    uint64_t outLen = sizeof out;
    ASSERT_EQ(COSAPI_SendCommand(bed.ctx(), nullptr, raw.data(), raw.size(), out, &outLen), OK);
    const Bytes ack = SerialLockModule::package(0x07, {0x12, 0x34, 0x56, 0x78}, {0x00});
    // The module's ack is type 07 with payload 00, compared without its last two bytes.
    EXPECT_EQ(Bytes(out, out + outLen), Bytes(ack.begin(), ack.end() - 2));
    EXPECT_EQ(sim.commands().back().code, 0x55);
    // The extended send is refused for this module.
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx(), nullptr, 3, raw.data(), raw.size(), out, &outLen),
              NOT_SUPPORTED);
}

// ---------------------------------------------------------------- HID lock module

TEST(HidLockModule, FirmwareText)
{
    HidLockModule sim(kToLoaderGuard);
    sim.setFirmwareText({'L', 'K', '1', '.', '2'});
    Bed bed(sim, 183, kHidLockRow);
    uint32_t mask = 0;
    ASSERT_EQ(bed.dev()->getSupportedDevInfo(&mask), CosRet::OK);
    // Firmware text, bit 0x8000, is the only device information this module reports.
    EXPECT_EQ(mask, 0x8000u);

    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0x8000, &info), CosRet::OK);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&info);
    // The text lands at byte 86 of the info structure with a NUL at 91, and byte 92 keeps the
    // fill, so only text and terminator are written. One APDU, 80 FB 00 00 00, fetched it.
    EXPECT_EQ(Bytes(bytes + 86, bytes + 91), (Bytes{'L', 'K', '1', '.', '2'}));
    EXPECT_EQ(bytes[91], 0);
    EXPECT_EQ(bytes[92], 0xEE);
    EXPECT_EQ(sim.messages(), (std::vector<Bytes>{{0x80, 0xFB, 0x00, 0x00, 0x00}}));

    sim.setFirmwareText(Bytes(128, 'x'));
    std::memset(&info, 0xEE, sizeof info);
    // A 128-byte text is refused, and the whole structure is left byte for byte as filled.
    EXPECT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0x8000, &info), CosRet::RECEIVE_DATA_INVALID);
    _COSAPI_DevInfo untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);

    // 127 bytes is the longest text that fits with its terminator.
    sim.setFirmwareText(Bytes(127, 'y'));
    ASSERT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0x8000, &info), CosRet::OK);
    EXPECT_EQ(std::string(info.firmwareVersion), std::string(127, 'y'));

    const size_t sent = sim.messages().size();
    // An unsupported bit is refused and a mask of 0 succeeds, and neither sends anything.
    EXPECT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0x8, &info), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0, &info), CosRet::OK);
    EXPECT_EQ(sim.messages().size(), sent);
}

TEST(HidLockModule, ToLoaderClearAndRawApdus)
{
    HidLockModule sim(kToLoaderGuard);
    Bed bed(sim, 183, kHidLockRow);
    EXPECT_EQ(bed.dev()->toLoader(bed.handle(), nullptr, uint64_t{0}, uint64_t{0}, 0), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sim.messages().empty());
    ASSERT_EQ(COSAPI_FPModule_ToLoader(bed.ctx(), nullptr, 0, 0), OK);
    // The switch APDU is 80 FE 00 00 04 followed by the guard bytes; clearing is 80 1A 00 00 00.
    Bytes toLoader = {0x80, 0xFE, 0x00, 0x00, 0x04};
    toLoader.insert(toLoader.end(), kToLoaderGuard.begin(), kToLoaderGuard.end());
    EXPECT_EQ(sim.messages().back(), toLoader);
    EXPECT_EQ(sim.toLoaders(), 1u);
    ASSERT_EQ(COSAPI_FPModule_ClearCOS(bed.ctx(), nullptr), OK);
    EXPECT_EQ(sim.messages().back(), (Bytes{0x80, 0x1A, 0x00, 0x00, 0x00}));

    // The caller's ready APDU goes out as it is; the reply comes back whole.
    const Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t out[16];
    uint64_t outLen = sizeof out;
    ASSERT_EQ(COSAPI_SendCommand(bed.ctx(), nullptr, apdu.data(), apdu.size(), out, &outLen), OK);
    EXPECT_EQ(sim.messages().back(), apdu);
    // The simulator echoes the APDU and appends 90 00, giving 7 bytes.
    EXPECT_EQ(Bytes(out, out + outLen), (Bytes{0x00, 0x84, 0x00, 0x00, 0x08, 0x90, 0x00}));
    outLen = 3;
    // A 3-byte buffer is refused with 0x80000008, and outLen is set to the 7 bytes needed.
    EXPECT_EQ(COSAPI_SendCommand(bed.ctx(), nullptr, apdu.data(), apdu.size(), out, &outLen), 0x80000008u);
    EXPECT_EQ(outLen, 7u); // the length needed
    const size_t sent = sim.messages().size();
    // The extended send is refused without sending anything.
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx(), nullptr, 3, apdu.data(), apdu.size(), out, &outLen),
              NOT_SUPPORTED);
    EXPECT_EQ(sim.messages().size(), sent);
}

// Each report of an exchange, written or read, waits as long as the HID
// parameter record says: the switch to the loader its own 1,000 ms, whatever
// the caller's context gives; the other commands none of their own.
TEST(HidLockModule, EveryReportOfTheSwitchWaitsItsOwnTimeout)
{
    // A caller context that asks for 1234 ms, to show the module's own record wins over it.
    _cosDeviceContext caller{};
    caller.timeoutGiven = 1;
    caller.timeout = 1234;
    _COSAPI_DevInfo info;
    struct Case {
        const char *what;
        std::function<uint32_t(Bed &, _cosDeviceContext *)> call;
        uint64_t timeoutMs;
    };
    const Case cases[] = {
        {"to loader", [](Bed &b, _cosDeviceContext *c) { return COSAPI_FPModule_ToLoader(b.ctx(), c, 0, 0); },
         1000},
        {"clear", [](Bed &b, _cosDeviceContext *c) { return COSAPI_FPModule_ClearCOS(b.ctx(), c); }, 0},
        {"firmware text",
         [&info](Bed &b, _cosDeviceContext *c) { return COSAPI_GetDeviceInfo(b.ctx(), c, 0x8000, &info); }, 0},
    };
    for (const Case &c : cases) {
        for (_cosDeviceContext *context : {static_cast<_cosDeviceContext *>(nullptr), &caller}) {
            SCOPED_TRACE(std::string(c.what) + (context != nullptr ? ", caller's 1234 ms" : ", no context"));
            HidLockModule sim(kToLoaderGuard);
            Bed bed(sim, 183, kHidLockRow);
            // Each case runs in a fresh bed, so exchanges() holds only this call's reports.
            ASSERT_EQ(c.call(bed, context), OK);
            const auto calls = bed.row().exchanges();
            ASSERT_GE(calls.size(), 2u) << "a report out and one back at least";
            for (const auto &call : calls) {
                // Every report, in either direction, carries the record's value: 1000 ms for the
                // switch and 0 for the rest, whether or not the caller gave 1234.
                EXPECT_EQ(call.call.timeoutMs, c.timeoutMs) << "direction " << call.call.direction;
            }
        }
    }
    EXPECT_EQ(caller.timeout, 1234u) << "the caller's context is never changed";
}

// ---------------------------------------------------------------- SPI bridge

TEST(SpiBridge, LinesWritesReadsAndInterruptLevel)
{
    SpiBridge sim;
    Bed bed(sim, 141, kBridgeRow);
    SPIAPI *spi = bed.spi();
    ASSERT_NE(spi, nullptr);
    void *h = bed.handle();

    // Reset low, reset high, CS low and CS 0xFF go out as the one-byte frames 91, 92, 93 and 94;
    // any non-zero CS value drives the line high.
    ASSERT_EQ(spi->sensorSetReset(h, nullptr, 0), CosRet::OK);
    EXPECT_EQ(sim.resetLevel(), 0);
    ASSERT_EQ(spi->sensorSetReset(h, nullptr, 1), CosRet::OK);
    EXPECT_EQ(sim.resetLevel(), 1);
    ASSERT_EQ(spi->setCS(h, nullptr, 0), CosRet::OK);
    ASSERT_EQ(spi->setCS(h, nullptr, 0xFF), CosRet::OK);
    EXPECT_EQ(sim.csLevel(), 1);
    EXPECT_EQ(sim.frames(), (std::vector<Bytes>{{0x91}, {0x92}, {0x93}, {0x94}}));
    EXPECT_EQ(sim.reads(), 0u) << "line changes read no reply";

    const uint8_t data[] = {0x01, 0x02, 0x03};
    // A write is A1, a big-endian two-byte count, then the data.
    ASSERT_EQ(spi->spiWrite(h, nullptr, data, sizeof data), CosRet::OK);
    EXPECT_EQ(sim.frames().back(), (Bytes{0xA1, 0x00, 0x03, 0x01, 0x02, 0x03}));
    EXPECT_EQ(sim.written(), (Bytes{0x01, 0x02, 0x03}));
    // A null buffer with count 0 sends an empty write, but a real buffer with count 0 is refused.
    ASSERT_EQ(spi->spiWrite(h, nullptr, nullptr, 0), CosRet::OK);
    EXPECT_EQ(sim.frames().back(), (Bytes{0xA1, 0x00, 0x00}));
    EXPECT_EQ(spi->spiWrite(h, nullptr, data, 0), CosRet::ARGUMENTBAD);

    sim.queueRead({0xAA, 0xBB, 0xCC});
    uint64_t n = 0x0102;
    // A read sends A2 and the count asked, 0x0102 here. With a null buffer it still sets n to the
    // 3 bytes returned.
    ASSERT_EQ(spi->spiRead(h, nullptr, nullptr, &n), CosRet::OK);
    EXPECT_EQ(sim.frames().back(), (Bytes{0xA2, 0x01, 0x02}));
    EXPECT_EQ(n, 3u);
    sim.queueRead({0x11, 0x22});
    uint8_t out[4] = {};
    n = 1;
    // Asking for 1 of the two queued bytes returns 0x11 and leaves 0x22 queued.
    EXPECT_EQ(spi->spiRead(h, nullptr, out, &n), CosRet::OK) << "the bridge returns at most the count asked";
    EXPECT_EQ(out[0], 0x11);
    sim.queueRead({0x33, 0x44});
    n = 1;
    sim.scriptStatus(0x00);
    uint8_t big[4] = {};
    n = 4;
    ASSERT_EQ(spi->spiRead(h, nullptr, big, &n), CosRet::OK);
    // The 0x22 left from before comes first, then the new 33 44, so 3 of the 4 bytes asked are
    // returned.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(Bytes(big, big + 3), (Bytes{0x22, 0x33, 0x44}));

    sim.setIntLevel(1);
    uint8_t level = 0;
    ASSERT_EQ(spi->getIntLevel(h, nullptr, &level), CosRet::OK);
    // The level query is A3 00 01, and the reply's level is written out.
    EXPECT_EQ(sim.frames().back(), (Bytes{0xA3, 0x00, 0x01}));
    EXPECT_EQ(level, 1);
    sim.scriptStatus(0x00, true);
    // With this scripted reply the level read fails, though its status is 0.
    EXPECT_EQ(spi->getIntLevel(h, nullptr, &level), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(spi->getIntLevel(h, nullptr, nullptr), CosRet::ARGUMENTBAD);
}

TEST(SpiBridge, StatusMapAndLimits)
{
    struct Case {
        uint8_t status;
        CosRet expected;
    };
    // Status 0 maps to OK, 1 to a failed command and 2 to a timeout; any other, such as 7, maps to
    // UNKOWN.
    const Case cases[] = {
        {0x00, CosRet::OK},
        {0x01, CosRet::DEV_RUN_COMMAND_FAIL},
        {0x02, CosRet::DEV_TIMEOUT},
        {0x07, CosRet::UNKOWN},
    };
    SpiBridge sim;
    Bed bed(sim, 141, kBridgeRow);
    SPIAPI *spi = bed.spi();
    const uint8_t byte = 0x5A;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        sim.scriptStatus(c.status);
        EXPECT_EQ(spi->spiWrite(bed.handle(), nullptr, &byte, 1), c.expected);
    }
    sim.scriptEmptyReply();
    // A reply with no status byte is refused as invalid.
    EXPECT_EQ(spi->spiWrite(bed.handle(), nullptr, &byte, 1), CosRet::RECEIVE_DATA_INVALID);

    const size_t frames = sim.frames().size();
    const std::vector<uint8_t> tooMany(65536, 0x00);
    // 65536 bytes do not fit the two-byte count, so both the write and the read are refused before
    // any frame goes out.
    EXPECT_EQ(spi->spiWrite(bed.handle(), nullptr, tooMany.data(), tooMany.size()), CosRet::ARGUMENTBAD);
    uint64_t n = 65536;
    EXPECT_EQ(spi->spiRead(bed.handle(), nullptr, nullptr, &n), CosRet::ARGUMENTBAD);
    EXPECT_EQ(sim.frames().size(), frames) << "nothing sent";
    const std::vector<uint8_t> most(65535, 0x01);
    ASSERT_EQ(spi->spiWrite(bed.handle(), nullptr, most.data(), most.size()), CosRet::OK);
    // 65535 bytes, the most the count holds, go out in one frame of 3 + 65535 bytes.
    EXPECT_EQ(sim.frames().back().size(), 3u + 65535u);
}

} // namespace
