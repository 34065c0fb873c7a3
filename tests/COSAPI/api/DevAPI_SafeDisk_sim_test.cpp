// The secure disks' device object (COS types 19, 50, 175) against DSK with
// the disk behaviour behind the device-row adapter (device type 108).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DiskRowBed.h"
#include "DiskKeyCardAPIs.h"

namespace
{

using namespace disktest;

// Each expected CDB is compared with request bytes 1–16 of a SendCmd.
const Bytes kChallengeCdb = hex("3C060100 00000000 00000000 00000000");
const Bytes kAuthCdb = hex("3B070101 00000000 00000000 00000000");
const Bytes kSerialCdb = hex("3C030000 00000000 00000000 00000000");

// buildSafe reads this global because the factory callback carries no state of its own.
uint32_t g_cosType = 19;
CosRet buildSafe(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, g_cosType, out);
}

class SafeBed
{
public:
    explicit SafeBed(uint32_t cosType = 19)
        : disk(diskConfig()), device(disk, deviceConfig()), row(disk, {"sim-fpdisk-0"})
    {
        EXPECT_EQ(row.registerAs(108), 0u);
        // The type is set before connectRow so that buildSafe builds the requested COS type.
        g_cosType = cosType;
        connectCode = disktest::connectRow(buildSafe, &ctx);
        mark = cdbs().size();
    }
    ~SafeBed()
    {
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
    }
    static DiskConfig diskConfig()
    {
        return disktest::diskConfig(arr(test_values::kSafeDiskChannelKey), true);
    }
    static FPDiskDeviceConfig deviceConfig()
    {
        return secureDeviceConfig(arr(test_values::kSafeDiskChannelKey));
    }
    DevAPI &dev() const { return *ctx->instance->m_devAPI; }
    // Only SendCmd entries are counted, with the first from of them skipped, so other row entries
    // such as DisConnect do not shift the mark.
    std::vector<Bytes> cdbs(size_t from = 0) const
    {
        std::vector<Bytes> out;
        size_t i = 0;
        for (const RowCall &c : row.exchanges())
            if (c.entry == RowCall::Entry::SendCmd && i++ >= from)
                out.push_back(cdbOf(c));
        return out;
    }
    std::vector<Bytes> cdbsSince() const { return cdbs(mark); }

    test_values::ScopedDeviceValues values;
    test_values::ScopedFPDiskValues fpValues;
    DiskSim disk;
    FPDiskDevice device;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
    uint32_t connectCode = 0;
    size_t mark = 0;
};

TEST(SafeDiskInit, AuthenticatesWithKeyIndexOneUnderTheChannelKey)
{
    for (uint32_t cosType : {19u, 50u, 175u}) {
        SafeBed bed(cosType);
        ASSERT_EQ(bed.connectCode, kOK) << cosType;
        // Each type connects with just the challenge read and the auth write. No connect CDB is
        // sent, so the controller stays disconnected.
        EXPECT_EQ(bed.cdbs(), (std::vector<Bytes>{kChallengeCdb, kAuthCdb})) << cosType;
        EXPECT_EQ(bed.device.authResults(), std::vector<bool>{true}) << cosType;
        EXPECT_FALSE(bed.device.controllerConnected());
    }
}

TEST(SafeDiskInit, EitherExchangeFailingEndsWithTheTransportsCode)
{
    SafeBed bed;
    // The injected code fails the challenge read, so no auth reaches the device and authResults
    // keeps only the result from connecting.
    bed.row.injectCode(0x80000003);
    const uint32_t readFault = toU32(bed.dev().initdevice(bed.ctx->handle, nullptr, nullptr, 0));
    EXPECT_NE(readFault, kOK);
    EXPECT_EQ(bed.device.authResults().size(), 1u);
    bed.device.configure([](FPDiskDeviceConfig &c) { c.authWriteFault = true; });
    bed.mark = bed.cdbs().size();
    // A failing auth write returns the same transport code as the failed read, after both CDBs
    // have been sent.
    EXPECT_EQ(toU32(bed.dev().initdevice(bed.ctx->handle, nullptr, nullptr, 0)), readFault);
    EXPECT_EQ(bed.cdbsSince(), (std::vector<Bytes>{kChallengeCdb, kAuthCdb}));
    // A rejected cryptogram is not seen: the disk answers nothing.
    bed.device.configure([](FPDiskDeviceConfig &c) {
        c.authWriteFault = false;
        c.authKey1 = Bytes(32, 0x00);
    });
    // With a wrong key the device rejects the cryptogram but answers nothing, so initdevice still
    // reports OK and only the device's record shows false.
    EXPECT_EQ(toU32(bed.dev().initdevice(bed.ctx->handle, nullptr, nullptr, 0)), kOK);
    EXPECT_EQ(bed.device.authResults().back(), false);
}

TEST(SafeDiskInfo, SerialOnly)
{
    SafeBed bed;
    _COSAPI_DevInfo info{};
    // Flag 0x10 is refused before anything is sent, while 0x8 sends exactly one serial CDB.
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.ctx->handle, nullptr, 0x10, &info), CosRet::NOT_SUPPORTED);
    EXPECT_TRUE(bed.cdbsSince().empty());
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.ctx->handle, nullptr, 0x8, &info), CosRet::OK);
    EXPECT_EQ(bed.cdbsSince(), std::vector<Bytes>{kSerialCdb});
    EXPECT_STREQ(reinterpret_cast<const char *>(info.pbSerialNumber), "SN0001");
    // Formatting is refused without sending, so the CDB count stays at one.
    EXPECT_EQ(COSAPI_FormatDevice(bed.ctx, nullptr, 0, nullptr, 0), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(bed.cdbsSince().size(), 1u);
}

TEST(SafeDiskRaw, ApduPassThroughKeepsTheStatusWord)
{
    SafeBed bed;
    Bytes seen;
    // The disk answers instruction 0x84 with three data bytes and two more; the reply length of 5
    // shows that those last two bytes are kept.
    bed.disk.onApdu(0x84, [&](const Bytes &apdu) {
        seen = apdu;
        return hex("0102036A82");
    });
    const Bytes apdu = hex("00840000 08");
    uint64_t length = 0;
    // Types 1 and 2 are refused without sending; only type 3 passes the APDU through.
    for (uint32_t type : {1u, 2u})
        EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx, nullptr, type, apdu.data(), apdu.size(), nullptr, &length),
                  toU32(CosRet::NOT_SUPPORTED));
    EXPECT_TRUE(bed.cdbsSince().empty());
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx, nullptr, 3, apdu.data(), apdu.size(), nullptr, &length), kOK);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(seen, apdu);
    uint8_t out[8] = {};
    // 4 is one short of the 5-byte reply.
    length = 4;
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx, nullptr, 3, apdu.data(), apdu.size(), out, &length),
              toU32(CosRet::BUFFER_TOO_SMALL));
    length = sizeof out;
    EXPECT_EQ(COSAPI_SendCommandEx(bed.ctx, nullptr, 3, apdu.data(), apdu.size(), out, &length), kOK);
    EXPECT_EQ(Bytes(out, out + length), hex("0102036A82"));
}

// The exchanges of one SendCmd: the CDB and the block written after it.
Bytes blockOf(const RowCall &c)
{
    return Bytes(c.call.request.begin() + 17, c.call.request.end());
}

// The ISO area, the serial number and the switch to the boot loader on the
// safe disk's own device object, for each of its COS types.
TEST(SafeDiskAreas, IsoAreaSerialNumberAndLoaderSwitch)
{
    for (uint32_t cosType : {19u, 50u, 175u}) {
        SCOPED_TRACE(cosType);
        SafeBed bed(cosType);
        ASSERT_EQ(bed.connectCode, kOK);
        DevAPI &dev = bed.dev();
        void *h = bed.ctx->handle;
        const auto last = [&bed] { return bed.row.exchanges().back(); };

        // 600 bytes at offset 0: two whole sectors, plain, the rest zero.
        Bytes data(600);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        bed.mark = bed.cdbs().size();
        // 600 bytes round up to two 512-byte sectors, so the written block is 1024 bytes: the
        // data, then 424 zeros.
        ASSERT_EQ(dev.writeISO(h, nullptr, uint64_t{0}, static_cast<const uint8_t *>(data.data()), uint64_t{600}),
                  CosRet::OK);
        ASSERT_EQ(bed.cdbsSince(), std::vector<Bytes>{hex("3B050000 00000002 00000000 00000000")});
        const Bytes wire = blockOf(last());
        ASSERT_EQ(wire.size(), 1024u);
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 600), data) << "plain on the keyed disk";
        EXPECT_EQ(Bytes(wire.begin() + 600, wire.end()), Bytes(424, 0));
        EXPECT_EQ(bed.device.iso(0, 600), data);

        // Offset 1000, one byte: one sector from sector 1.
        uint8_t one = 0;
        uint64_t length = 1;
        bed.mark = bed.cdbs().size();
        ASSERT_EQ(dev.readISO(h, nullptr, uint64_t{1000}, &one, &length), CosRet::OK);
        ASSERT_EQ(bed.cdbsSince(), std::vector<Bytes>{hex("3C020001 00000001 00000000 00000000")});
        // A one-byte read at offset 1000 still reads one whole 512-byte sector, starting from
        // sector 1.
        EXPECT_EQ(last().call.readLength, 512u);
        EXPECT_EQ(one, data[512]);
        EXPECT_EQ(length, 1u);

        // Refused before anything is sent.
        bed.mark = bed.cdbs().size();
        // A write at offset 1000, a write with null data and a read of length 0 are all refused
        // before any CDB is sent.
        EXPECT_EQ(dev.writeISO(h, nullptr, uint64_t{1000}, static_cast<const uint8_t *>(data.data()), uint64_t{1}),
                  CosRet::ARGUMENTBAD);
        EXPECT_EQ(dev.writeISO(h, nullptr, uint64_t{0}, static_cast<const uint8_t *>(nullptr), uint64_t{1}),
                  CosRet::ARGUMENTBAD);
        length = 0;
        EXPECT_EQ(dev.readISO(h, nullptr, uint64_t{0}, &one, &length), CosRet::ARGUMENTBAD);
        EXPECT_TRUE(bed.cdbsSince().empty());

        // The serial number: [length][bytes][zeros][trailer word], plain.
        const Bytes serial = {'S', 'D', '-', '4', '2'};
        ASSERT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, serial.data(), serial.size()), kOK);
        EXPECT_EQ(bed.cdbsSince(), std::vector<Bytes>{hex("3B040000 00000000 00000000 00000000")});
        EXPECT_EQ(bed.device.serialWritten(), serial);
        const Bytes snBlock = blockOf(last());
        ASSERT_EQ(snBlock.size(), 512u);
        // The block holds the length byte 05 and the five serial bytes, then zeros up to byte 507,
        // then the 4-byte trailer in bytes 508–511.
        EXPECT_EQ(Bytes(snBlock.begin(), snBlock.begin() + 6), hex("05 53 44 2D 34 32"));
        EXPECT_EQ(Bytes(snBlock.begin() + 6, snBlock.begin() + 508), Bytes(502, 0));
        EXPECT_EQ(Bytes(snBlock.begin() + 508, snBlock.end()), hex("54 53 45 54"));
        bed.mark = bed.cdbs().size();
        const Bytes tooLong(256, 'S');
        // A 256-byte serial and a null serial are each refused with a code of their own, and
        // nothing is sent.
        EXPECT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, tooLong.data(), tooLong.size()), 0x80000035u);
        EXPECT_EQ(COSAPI_FPModule_WriteSN(bed.ctx, nullptr, nullptr, 4), 0x80000002u);
        EXPECT_TRUE(bed.cdbsSince().empty());

        // The switch to the boot loader: the mode word under the channel key.
        ASSERT_EQ(COSAPI_FPModule_ClearCOS(bed.ctx, nullptr), kOK);
        EXPECT_EQ(bed.cdbsSince(), std::vector<Bytes>{hex("3B010000 00000000 00000000 00000000")});
        EXPECT_EQ(bed.device.loaderSwitches(), 1u);
        const Bytes sealed = blockOf(last());
        ASSERT_EQ(sealed.size(), 512u);
        Bytes mode(test_values::kDiskLoaderModeWord.begin(), test_values::kDiskLoaderModeWord.end());
        mode.resize(512, 0);
        EXPECT_NE(sealed, mode) << "never in plain";
        // Decrypting with the channel key gives the mode word padded with zeros to 512 bytes.
        EXPECT_EQ(DiskSim::aes256Ecb(arr(test_values::kSafeDiskChannelKey), sealed, false), mode);
    }
}

} // namespace
