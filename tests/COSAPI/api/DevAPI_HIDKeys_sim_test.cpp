// The HID key device objects and the multi-card reader through COSAPI_*
// against the HID key simulator HIDK behind the device-row adapter: the
// connection's own HID transport, HID key protocol and parser run down to
// DeviceIo_SendCmd_Ex. The HID rows cannot be taken over, so the simulator
// sits on a free device type and the objects are built for the family's COS
// type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPI_Inner.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "DevAPI_HIDKeys.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/hidkey/HidKeySim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::deviceio::DeviceRow;
using fpsim::hidkey::HidKeySim;

// Bed registers the key simulator's row under this device type, so the connection reaches the
// simulator.
constexpr uint32_t kDevType = 113; // a free registry row
constexpr uint32_t kElementCos = 186;
// The COSAPI_* calls return plain uint32_t, so the CosRet codes are repeated here as numbers to
// compare with.
constexpr uint32_t OK = 0;
constexpr uint32_t UNKOWN = 0x80000001;
constexpr uint32_t ARGUMENTBAD = 0x80000002;
constexpr uint32_t BUFFER_TOO_SMALL = 0x80000008;
constexpr uint32_t NOT_SUPPORTED = 0x8000000C;
constexpr uint32_t RECEIVE_DATA_INVALID = 0x8000000F;
constexpr uint32_t DATA_LEN_ERROR = 0x80000035;
constexpr uint32_t BASEAPI_INVALID = 0x80000036;
constexpr uint32_t RECVPARSER_INVALID = 0x8000005A;

// COS types of the families.
constexpr uint32_t kKeyCos = 7;       // ZorvikCore
constexpr uint32_t kModuleCos = 16;   // FPModuleCore
constexpr uint32_t kReaderCos = 21;   // HIDMultiCardCore
constexpr uint32_t kKeyboardCos = 41; // HIDKeyboardCore: no trailing report
constexpr uint32_t kLegacyCos = 70;   // HIDLegacyKeyCore

// Bed sets this before connecting, and buildAs passes it to getCOSInstance. So the device family
// is chosen here, not by the element's cosType or the callback's COS type argument.
uint32_t g_buildAs = kKeyCos;
CosRet buildAs(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, g_buildAs, out);
}

// Each int is cut to its low byte.
Bytes hex(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

// One key on the bus, connected as `cosType`.
class Bed
{
public:
    // legacy and trailing go to the simulator to choose the framing. Records are cleared after
    // connecting so sent() holds only what the test itself caused.
    explicit Bed(uint32_t cosType, bool legacy = false, bool trailing = true)
        : sim(legacy, trailing), row(sim, {"sim-hidkey-0"})
    {
        EXPECT_EQ(row.registerAs(kDevType), 0u);
        g_buildAs = cosType;
        _COSAPI_ENUM_ELEMENT e{};
        e.cosType = kElementCos;
        std::strcpy(e.path, "sim-hidkey-0");
        EXPECT_EQ(COSAPI_Inner_Connect(&e, nullptr, buildAs, &ctx), CosRet::OK);
        sim.clearRecords();
    }
    ~Bed()
    {
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
    }
    // These reach into the connected context's instance for its device object, reader object and
    // handle. The reader object is only checked as non-null for the multi-card reader.
    DevAPI *dev() const { return ctx->instance->m_devAPI; }
    ReaderAPI *reader() const { return ctx->instance->m_readerAPI; }
    void *handle() const { return ctx->handle; }
    std::vector<Bytes> sent() const { return sim.messages(); }
    uint32_t info(uint32_t mask, _COSAPI_DevInfo &out)
    {
        return COSAPI_GetDeviceInfo(ctx, nullptr, mask, &out);
    }

    HidKeySim sim;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
};

// Gives n bytes counting up from 0x30. For example, infoOf(3) is 30 31 32. It is used as the info
// reply around the 17-byte minimum.
Bytes infoOf(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(0x30 + i);
    return b;
}

} // namespace

TEST(HIDKeyInfo, MaskDecidesWhatIsSent)
{
    Bed bed(kKeyCos);
    _COSAPI_DevInfo info{};
    // Mask 0x18 is refused with NOT_SUPPORTED and mask 0 succeeds. Neither sends anything, so the
    // mask is checked before any command.
    EXPECT_EQ(bed.info(0x18, info), NOT_SUPPORTED);
    EXPECT_EQ(bed.info(0, info), OK);
    EXPECT_TRUE(bed.sent().empty());

    // Mask 0x8 sends exactly one command. The serial is copied into all 32 bytes of
    // pbSerialNumber: 8 bytes from the device, then zeros.
    ASSERT_EQ(bed.info(0x8, info), OK);
    ASSERT_EQ(bed.sent().size(), 1u);
    EXPECT_EQ(bed.sent()[0], hex({0x80, 0x30, 0x00, 0x00, 0x00, 0x00, 0x19}));
    uint8_t expected[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(std::memcmp(info.pbSerialNumber, expected, 32), 0);

    uint32_t mask = 0;
    EXPECT_EQ(bed.dev()->getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0x8u);
    EXPECT_EQ(bed.dev()->getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);
    // With the 0x8 bit set, a null info pointer is refused.
    EXPECT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0x8, nullptr), CosRet::ARGUMENTBAD);
}

TEST(HIDKeyInfo, SeventeenDataBytesAreTheLeastForBothKeyClasses)
{
    const struct {
        const char *name;
        uint32_t cos;
        bool legacy;
        Bytes wire;
        uint32_t shortCode;
    } rows[] = {
        {"key", kKeyCos, false, hex({0x80, 0x30, 0x00, 0x00, 0x00, 0x00, 0x19}), RECEIVE_DATA_INVALID},
        {"legacy key", kLegacyCos, true, hex({0x80, 0x30, 0x00, 0x00, 0x19}), UNKOWN},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Bed bed(row.cos, row.legacy);
        _COSAPI_DevInfo info{};
        bed.sim.config().info = infoOf(17);
        // A 17-byte reply is accepted and a 16-byte reply is refused. The refusal code differs by
        // family: RECEIVE_DATA_INVALID for the key, UNKOWN for the legacy key, which sends the
        // shorter five-byte command.
        EXPECT_EQ(bed.info(0x8, info), OK);
        bed.sim.config().info = infoOf(16);
        EXPECT_EQ(bed.info(0x8, info), row.shortCode);
        ASSERT_EQ(bed.sent().size(), 2u);
        EXPECT_EQ(bed.sent()[0], row.wire);
    }
}

TEST(HIDKeyInfo, LegacySerialIsUpperCaseHexText)
{
    Bed bed(kLegacyCos, true);
    _COSAPI_DevInfo info{};
    // Filling with 0x7E shows that the call writes the text's terminating NUL itself.
    std::memset(info.pbSerialNumber, 0x7E, sizeof info.pbSerialNumber);
    ASSERT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0x8, &info), CosRet::OK);
    EXPECT_STREQ(reinterpret_cast<const char *>(info.pbSerialNumber), "0123456789ABCDEF");
}

TEST(ModuleKeyInfo, ThreeCommandsInOrderAndTheTextLimit)
{
    Bed bed(kModuleCos);
    bed.sim.config().versionText = std::string(127, 'v');
    _COSAPI_DevInfo info{};
    // Mask 0x8018 sends all three commands in this order.
    ASSERT_EQ(bed.info(0x8018, info), OK);
    ASSERT_EQ(bed.sent().size(), 3u);
    EXPECT_EQ(bed.sent()[0], hex({0x80, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bed.sent()[1], hex({0x80, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bed.sent()[2], hex({0xFE, 0x77, 0x00, 0x00, 0x00, 0x00, 0x00}));
    uint32_t version = 0;
    const uint8_t versionBytes[4] = {0x05, 0x00, 0x01, 0x02};
    std::memcpy(&version, versionBytes, 4); // host byte order, as it came
    EXPECT_EQ(info.version, version);
    EXPECT_EQ(std::memcmp(info.pbSerialNumber, "MK000001", 8), 0);
    EXPECT_EQ(std::string(info.firmwareVersion), std::string(127, 'v'));

    // 128 bytes: refused after the version and the serial were written.
    bed.sim.clearRecords();
    // 127 characters fit, 128 do not. The version and serial are already written when the text is
    // refused, and firmwareVersion is left empty.
    bed.sim.config().versionText = std::string(128, 'w');
    bed.sim.config().version = {0x09, 0x08, 0x07, 0x06};
    _COSAPI_DevInfo second{};
    EXPECT_EQ(bed.info(0x8018, second), RECEIVE_DATA_INVALID);
    EXPECT_EQ(bed.sent().size(), 3u);
    EXPECT_NE(second.version, 0u);
    EXPECT_EQ(std::memcmp(second.pbSerialNumber, "MK000001", 8), 0);
    EXPECT_EQ(second.firmwareVersion[0], '\0');

    // A version word of 3 bytes and a serial past 32 bytes are refused.
    bed.sim.config().version = {1, 2, 3};
    // Each check is reached with its own mask: 0x10 alone for the version, 0x8 alone for the
    // serial.
    EXPECT_EQ(bed.info(0x10, second), RECEIVE_DATA_INVALID);
    bed.sim.config().moduleSerial = Bytes(33, 0x31);
    EXPECT_EQ(bed.info(0x8, second), RECEIVE_DATA_INVALID);
}

TEST(ModuleKeyInfo, ShortSerialFillsOnlyTheBytesThatCame)
{
    Bed bed(kModuleCos);
    bed.sim.config().moduleSerial = hex({0x11, 0x22, 0x33, 0x44, 0x55});
    _COSAPI_DevInfo info{};
    // Only the 5 bytes that came are written. The caller's 0xEE fill stays after them.
    std::memset(info.pbSerialNumber, 0xEE, sizeof info.pbSerialNumber);
    ASSERT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0x8, &info), CosRet::OK);
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 8),
              hex({0x11, 0x22, 0x33, 0x44, 0x55, 0xEE, 0xEE, 0xEE}));
}

TEST(MultiCardInfo, VersionZeroWithoutACommand)
{
    Bed bed(kReaderCos);
    _COSAPI_DevInfo info{};
    info.version = 0x1234;
    // The reader reports version 0 without sending any command, and it refuses the serial bit.
    ASSERT_EQ(bed.dev()->getDeviceInfo(bed.handle(), nullptr, 0x10, &info), CosRet::OK);
    EXPECT_EQ(info.version, 0u);
    EXPECT_EQ(bed.info(0x8, info), NOT_SUPPORTED);
    EXPECT_TRUE(bed.sent().empty());
    auto *multi = dynamic_cast<DevAPI_HIDMultiCard *>(bed.dev());
    ASSERT_NE(multi, nullptr);
    ASSERT_NE(multi->feature(), nullptr);
    const uint8_t four[4] = {1, 2, 3, 4};
    // The feature object accepts a four-byte feature set.
    EXPECT_EQ(multi->feature()->setFeatures(four, 4, nullptr, 0), CosRet::OK);
}

TEST(HIDKeyCommands, WriteSerialAndChallenge)
{
    Bed bed(kKeyCos);
    const Bytes serial = hex({0x53, 0x4E, 0x30, 0x31});
    // The serial goes out as 80 38 00 00 with its length as Lc and the data after it.
    ASSERT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, serial.data(), serial.size()), OK);
    EXPECT_EQ(bed.sent().back(), hex({0x80, 0x38, 0x00, 0x00, 0x04, 0x53, 0x4E, 0x30, 0x31}));
    EXPECT_EQ(bed.sim.writtenSerial(), serial);

    // The one length byte: 256 bytes are refused before anything is sent.
    bed.sim.clearRecords();
    const Bytes tooLong(256, 0x41);
    // 256 bytes do not fit the one-byte Lc. Both this refusal and the null-data refusal happen
    // before anything is sent, while 255 bytes still go out.
    EXPECT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, tooLong.data(), tooLong.size()), DATA_LEN_ERROR);
    EXPECT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, nullptr, 4), ARGUMENTBAD);
    EXPECT_TRUE(bed.sent().empty());
    const Bytes longest(255, 0x42);
    EXPECT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, longest.data(), longest.size()), OK);
    EXPECT_EQ(bed.sim.writtenSerial(), longest);
    // A refusing status word is the result.
    bed.sim.scriptSw(0x38, 0x6A80);
    EXPECT_NE(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, serial.data(), serial.size()), OK);

    bed.sim.clearRecords();
    uint64_t len = 8;
    EXPECT_EQ(bed.dev()->getChallenge(bed.handle(), nullptr, nullptr, &len), CosRet::ARGUMENTBAD);
    Bytes challenge(8);
    EXPECT_EQ(bed.dev()->getChallenge(bed.handle(), nullptr, challenge.data(), nullptr), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(bed.sent().empty());
    // With 7 bytes of room the call returns BUFFER_TOO_SMALL and leaves len at 7 rather than
    // writing the size it needs. With 8 it sends 00 FA 00 00 00 and fills the buffer.
    len = 7;
    EXPECT_EQ(bed.dev()->getChallenge(bed.handle(), nullptr, challenge.data(), &len),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 7u);
    len = 8;
    ASSERT_EQ(bed.dev()->getChallenge(bed.handle(), nullptr, challenge.data(), &len), CosRet::OK);
    EXPECT_EQ(challenge, bed.sim.config().challenge);
    EXPECT_EQ(bed.sent().back(), hex({0x00, 0xFA, 0x00, 0x00, 0x00}));
}

TEST(HIDKeyCommands, RawPassThroughOutputConvention)
{
    // Keys with and without the trailing report, and the legacy framing with
    // messages longer than one report.
    const struct {
        const char *name;
        uint32_t cos;
        bool legacy;
        bool trailing;
    } rows[] = {{"key", kKeyCos, false, true},
                {"keyboard", kKeyboardCos, false, false},
                {"legacy key", kLegacyCos, true, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Bed bed(row.cos, row.legacy, row.trailing);
        // 600 bytes are more than one report, so the framing has to split the message and join the
        // reply.
        Bytes raw(600);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<uint8_t>(i * 7);
        uint64_t len = 0;
        // A null output buffer only reports the length. One byte short gets BUFFER_TOO_SMALL with
        // len unchanged. Null data or a null len pointer gets BASEAPI_INVALID.
        ASSERT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, raw.data(), raw.size(), nullptr, &len), OK);
        EXPECT_EQ(len, raw.size());
        Bytes out(raw.size());
        len = raw.size() - 1;
        EXPECT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, raw.data(), raw.size(), out.data(), &len),
                  BUFFER_TOO_SMALL);
        EXPECT_EQ(len, raw.size() - 1);
        len = out.size();
        ASSERT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, raw.data(), raw.size(), out.data(), &len), OK);
        EXPECT_EQ(out, raw);
        EXPECT_EQ(bed.sent().back(), raw);
        EXPECT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, nullptr, 4, out.data(), &len), BASEAPI_INVALID);
        EXPECT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, raw.data(), 4, out.data(), nullptr), BASEAPI_INVALID);
    }
}

TEST(HIDKeyCommands, EmptyReportsBetweenReplyReportsAreSkipped)
{
    Bed bed(kKeyCos);
    // The simulator puts empty reports between reply reports. Both the 200-byte echo and the info
    // command after it still come back whole, so empty reports are passed over.
    bed.sim.framer().setEmptyReportsBetween(true);
    const Bytes raw(200, 0x5A);
    Bytes out(200);
    uint64_t len = out.size();
    ASSERT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, raw.data(), raw.size(), out.data(), &len), OK);
    EXPECT_EQ(out, raw);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(bed.info(0x8, info), OK);
    EXPECT_EQ(info.pbSerialNumber[0], 0x01);
}

TEST(HIDKeyCommands, MissingParserAndDefaults)
{
    Bed bed(kKeyCos);
    auto *key = dynamic_cast<DevAPI_HIDKey *>(bed.dev());
    ASSERT_NE(key, nullptr);
    // The HID key has no encrypted channel, so setCommCryptKey is not supported.
    EXPECT_EQ(key->setCommCryptKey(bed.handle(), nullptr, nullptr, 0), CosRet::NOT_SUPPORTED);
    // With the parser gone, getDeviceInfo and writeSN fail with RECVPARSER_INVALID before sending
    // anything.
    key->dropParser();
    _COSAPI_DevInfo info{};
    EXPECT_EQ(key->getDeviceInfo(bed.handle(), nullptr, 0x8, &info), CosRet::RECVPARSER_INVALID);
    EXPECT_EQ(toU32(key->writeSN(bed.handle(), nullptr, info.pbSerialNumber, uint64_t{4})),
              RECVPARSER_INVALID);
    EXPECT_TRUE(bed.sent().empty());

    DevAPI_HIDKey detached(nullptr);
    EXPECT_EQ(detached.getDeviceInfo(nullptr, nullptr, 0, &info), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(detached.initdevice(nullptr, nullptr, nullptr, 0), CosRet::BASEAPI_INVALID);
    DevAPI_ModuleKey module(nullptr);
    // ModuleKey reports getChallenge as not supported even with all-null arguments, so that answer
    // comes before any argument checks.
    EXPECT_EQ(module.getChallenge(nullptr, nullptr, nullptr, nullptr), CosRet::NOT_SUPPORTED);
}

TEST(MultiCardReader, SlotsThroughReaderFrames)
{
    Bed bed(kReaderCos);
    ReaderAPI *reader = bed.reader();
    ASSERT_NE(reader, nullptr);
    uint64_t len = 0;
    // A null ATR buffer makes powerOn report the ATR length after sending 80 20 with the slot
    // number as P1. The second call fills a buffer of that size.
    ASSERT_EQ(reader->powerOn(bed.handle(), nullptr, 1, nullptr, &len), CosRet::OK);
    EXPECT_EQ(len, bed.sim.config().atr.size());
    EXPECT_EQ(bed.sent().back(), hex({0x80, 0x20, 0x01, 0x00, 0x00}));
    Bytes atr(len);
    ASSERT_EQ(reader->powerOn(bed.handle(), nullptr, 1, atr.data(), &len), CosRet::OK);
    EXPECT_EQ(atr, bed.sim.config().atr);
    EXPECT_EQ(reader->powerOn(bed.handle(), nullptr, 1, atr.data(), nullptr), CosRet::ARGUMENTBAD);

    const Bytes apdu = hex({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00});
    Bytes reply(16);
    len = reply.size();
    // The APDU goes inside 80 22 with the slot as P1 and the APDU length as Lc (7 here). The reply
    // comes back without the reader's own status word.
    ASSERT_EQ(reader->sendAPDU(bed.handle(), nullptr, 2, apdu.data(), apdu.size(), reply.data(), &len),
              CosRet::OK);
    reply.resize(len);
    EXPECT_EQ(reply, bed.sim.config().cardResponse); // the reader's own 90 00 taken off
    Bytes expected = hex({0x80, 0x22, 0x02, 0x00, 0x07});
    expected.insert(expected.end(), apdu.begin(), apdu.end());
    EXPECT_EQ(bed.sent().back(), expected);

    bed.sim.clearRecords();
    const Bytes tooLong(256, 0);
    len = 16;
    // A 256-byte APDU does not fit Lc. A zero length or null data is refused too, and nothing is
    // sent in any of these cases.
    EXPECT_EQ(reader->sendAPDU(bed.handle(), nullptr, 2, tooLong.data(), tooLong.size(), reply.data(), &len),
              CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(reader->sendAPDU(bed.handle(), nullptr, 2, apdu.data(), 0, reply.data(), &len),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(reader->sendAPDU(bed.handle(), nullptr, 2, nullptr, 4, reply.data(), &len),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(bed.sent().empty());

    // powerOff sends 80 24 with the slot as P1. When the simulator answers it with 6A82, the call
    // fails.
    ASSERT_EQ(reader->powerOff(bed.handle(), nullptr, 3), CosRet::OK);
    EXPECT_EQ(bed.sent().back(), hex({0x80, 0x24, 0x03, 0x00, 0x00}));
    bed.sim.scriptSw(0x24, 0x6A82);
    EXPECT_NE(reader->powerOff(bed.handle(), nullptr, 3), CosRet::OK);

    // The reader offers no warm or cold reset.
    EXPECT_EQ(reader->warmReset(bed.handle(), nullptr, 0, atr.data(), &len), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(reader->coldReset(bed.handle(), nullptr, 0, atr.data(), &len), CosRet::NOT_SUPPORTED);
}
