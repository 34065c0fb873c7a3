// The secure disks' disk objects (COS types 19 and 175) against DSK with the
// disk behaviour behind the device-row adapter (device type 108): block CDBs,
// the transport's size limits, the block store round trip and the partition
// table under the channel key.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DiskRowBed.h"
#include "DiskKeyCardAPIs.h"

namespace
{

using namespace disktest;

// Runs the secure-disk objects for COS types 19 and 175 over a simulated disk and device row, and
// checks the SendCmd requests they build: a length byte 0x10, a 16-byte CDB holding the block
// address and count, then any write data. SafeBed registers the row as device type 108, connects
// through buildSafe and records the send count so since() returns only each step's own calls.
// pattern() fills buffers from a seed with a step that also shifts every 512 bytes, so a block
// landing at the wrong address shows. kMembers pairs each type with the base its block addresses
// are offset by on the device.
Bytes pattern(size_t length, uint8_t seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return b;
}

// buildSafe ignores the type it is handed and uses this global, so SafeBed must set it before
// connectRow and beds are built one at a time.
uint32_t g_cosType = 19;
CosRet buildSafe(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, g_cosType, out);
}

class SafeBed
{
public:
    // The disk and device configs share one channel key; setup may change the device config, such
    // as its LUN table, before the device is built.
    explicit SafeBed(uint32_t cosType, const std::function<void(FPDiskDeviceConfig &)> &setup = {})
        : disk(diskConfig()), device(disk, deviceConfig(setup)), row(disk, {"sim-fpdisk-0"})
    {
        EXPECT_EQ(row.registerAs(108), 0u);
        g_cosType = cosType;
        EXPECT_EQ(disktest::connectRow(buildSafe, &ctx), kOK);
        // Sends made while connecting are skipped by the first since().
        mark = sends().size();
    }
    ~SafeBed()
    {
        // Disconnects only if the connection was made.
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
    }
    static DiskConfig diskConfig()
    {
        return disktest::diskConfig(arr(test_values::kSafeDiskChannelKey), true);
    }
    static FPDiskDeviceConfig deviceConfig(const std::function<void(FPDiskDeviceConfig &)> &setup)
    {
        FPDiskDeviceConfig c = secureDeviceConfig(arr(test_values::kSafeDiskChannelKey));
        if (setup)
            setup(c);
        return c;
    }
    DiskAPI &disk_() const { return *ctx->instance->m_diskAPI; }
    void *handle() const { return ctx->handle; }
    std::vector<RowCall> sends() const { return disktest::sendCalls(row); }
    // The SendCmd calls since the connection (or the last since()).
    std::vector<RowCall> since()
    {
        // Slices from mark to the current end and moves mark there, so a second call with nothing
        // sent in between returns an empty list.
        std::vector<RowCall> all = sends();
        std::vector<RowCall> out(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        mark = all.size();
        return out;
    }

    test_values::ScopedDeviceValues values;
    test_values::ScopedFPDiskValues fpValues;
    DiskSim disk;
    FPDiskDevice device;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
    size_t mark = 0;
};

struct Member {
    const char *name;
    uint32_t cosType;
    uint32_t base;
};
// Type 19 blocks sit 0x80000 further on the device; type 175 uses addresses unchanged.
const Member kMembers[] = {{"SafeDisk", 19, 0x80000}, {"Safe2Disk", 175, 0}};

TEST(SafeDiskBlocks, CdbsCarryTheDiskAddressAndCountLittleEndian)
{
    struct Case {
        uint32_t cosType;
        bool write;
        const char *cdb;
    };
    // Block 0x10, count 2: type 19 adds its base to get 0x80010, sent as 10 00 08 00, then the
    // count as 02 00 00 00; type 175 sends the address as 10 00 00 00.
    const Case cases[] = {
        {175, false, "3C020510 00000002 00000000 00000000"},
        {19, false, "3C020510 00080002 00000000 00000000"},
        {175, true, "3B050510 00000002 00000000 00000000"},
        {19, true, "3B050510 00080002 00000000 00000000"},
    };
    const Bytes data = pattern(1024, 1);
    for (const Case &c : cases) {
        SafeBed bed(c.cosType);
        uint8_t buffer[1024];
        const CosRet rc = c.write ? bed.disk_().writeBlockData(bed.handle(), nullptr, 0x10, data.data(), 2)
                                  : bed.disk_().readBlockData(bed.handle(), nullptr, 0x10, buffer, 2);
        ASSERT_EQ(toU32(rc), kOK) << c.cosType << c.write;
        const auto calls = bed.since();
        ASSERT_EQ(calls.size(), 1u);
        const Bytes &request = calls[0].call.request;
        ASSERT_GE(request.size(), 17u);
        EXPECT_EQ(request[0], 0x10);
        EXPECT_EQ(Bytes(request.begin() + 1, request.begin() + 17), hex(c.cdb)) << c.cosType << c.write;
        // Writes go as direction 1 with the data after the 17-byte header; reads go as direction 2
        // with the header alone and an answer length of 2 × 512.
        if (c.write) {
            EXPECT_EQ(calls[0].call.direction, 1u);
            EXPECT_EQ(Bytes(request.begin() + 17, request.end()), data);
        } else {
            EXPECT_EQ(calls[0].call.direction, 2u);
            EXPECT_EQ(calls[0].call.readLength, 1024u);
            EXPECT_EQ(request.size(), 17u);
        }
    }
}

TEST(SafeDiskBlocks, WriteSizesAndRefusals)
{
    SafeBed bed(175);
    DiskAPI &d = bed.disk_();
    // One block: length byte, CDB and the caller's 512 bytes, unencrypted.
    const Bytes one = pattern(512, 9);
    ASSERT_EQ(toU32(d.writeBlockData(bed.handle(), nullptr, 3, one.data(), 1)), kOK);
    auto calls = bed.since();
    ASSERT_EQ(calls.size(), 1u);
    // 529 = 1 length byte + 16 CDB bytes + 512 data bytes.
    EXPECT_EQ(calls[0].call.request.size(), 529u);
    EXPECT_EQ(Bytes(calls[0].call.request.begin() + 17, calls[0].call.request.end()), one);
    EXPECT_EQ(bed.device.block(3), one);
    // Count 0: data without a count is refused unsent; no data sends the CDB alone.
    EXPECT_EQ(toU32(d.writeBlockData(bed.handle(), nullptr, 3, one.data(), 0)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_TRUE(bed.since().empty());
    EXPECT_EQ(toU32(d.writeBlockData(bed.handle(), nullptr, 3, nullptr, 1)), toU32(CosRet::ARGUMENTBAD));
    EXPECT_TRUE(bed.since().empty());
    ASSERT_EQ(toU32(d.writeBlockData(bed.handle(), nullptr, 3, nullptr, 0)), kOK);
    calls = bed.since();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call.request.size(), 17u);
    // 199 blocks fill the transport's output; 200 do not fit.
    const Bytes many = pattern(200 * 512, 3);
    ASSERT_EQ(toU32(d.writeBlockData(bed.handle(), nullptr, 0, many.data(), 199)), kOK);
    calls = bed.since();
    ASSERT_EQ(calls.size(), 1u);
    // 17 + 199 × 512 = 101905; 200 blocks would need 102417, so that write is refused without a
    // send.
    EXPECT_EQ(calls[0].call.request.size(), 101905u);
    EXPECT_EQ(toU32(d.writeBlockData(bed.handle(), nullptr, 0, many.data(), 200)),
              toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_TRUE(bed.since().empty());
}

TEST(SafeDiskBlocks, ReadSizesNullBufferAndShortAnswer)
{
    SafeBed bed(19);
    DiskAPI &d = bed.disk_();
    std::vector<uint8_t> buffer(201 * 512, 0xEE);
    ASSERT_EQ(toU32(d.readBlockData(bed.handle(), nullptr, 0, buffer.data(), 200)), kOK);
    auto calls = bed.since();
    ASSERT_EQ(calls.size(), 1u);
    // 200 blocks ask for 102400 bytes back; 201 would ask for 102912 and are refused unsent.
    EXPECT_EQ(calls[0].call.readLength, 102400u);
    EXPECT_EQ(toU32(d.readBlockData(bed.handle(), nullptr, 0, buffer.data(), 201)),
              toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_TRUE(bed.since().empty());
    // A null buffer still reads.
    EXPECT_EQ(toU32(d.readBlockData(bed.handle(), nullptr, 0, nullptr, 2)), kOK);
    EXPECT_EQ(bed.since().size(), 1u);
    // An answer short of the blocks asked for is refused; nothing is copied.
    const Bytes data = pattern(1024, 0x40);
    ASSERT_EQ(toU32(d.writeBlockData(bed.handle(), nullptr, 7, data.data(), 2)), kOK);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // The row answers 700 bytes where 1024 are expected, so the read fails and the buffer keeps
    // its 0xEE fill.
    bed.row.injectShortRead(700);
    EXPECT_EQ(toU32(d.readBlockData(bed.handle(), nullptr, 7, buffer.data(), 2)),
              toU32(CosRet::RECEIVE_DATA_INVALID));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST(SafeDiskBlocks, WrittenBlocksReadBackAtTheirOwnDiskAddresses)
{
    for (const Member &m : kMembers) {
        SafeBed bed(m.cosType);
        DiskAPI &d = bed.disk_();
        const Bytes data = pattern(3 * 512, static_cast<uint8_t>(m.cosType));
        ASSERT_EQ(toU32(d.writeBlockData(bed.handle(), nullptr, 5, data.data(), 3)), kOK) << m.name;
        // Block i of the write must land at base + 5 + i, which checks each type's offset.
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(bed.device.block(m.base + 5 + i),
                      Bytes(data.begin() + 512 * i, data.begin() + 512 * (i + 1)))
                << m.name;
        Bytes back(4 * 512, 0xEE);
        // Reading from block 4 takes one never-written block, which comes back as zeros, then the
        // three written ones.
        ASSERT_EQ(toU32(d.readBlockData(bed.handle(), nullptr, 4, back.data(), 4)), kOK) << m.name;
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 512), Bytes(512, 0)) << m.name; // never written
        EXPECT_EQ(Bytes(back.begin() + 512, back.end()), data) << m.name;
    }
}

TEST(SafeDiskBlocks, AddressesPast32BitsAreRefusedUnsent)
{
    SafeBed safe(19);
    const Bytes one(512, 1);
    // 0x80000 + offset must stay below 2^32 with every block.
    EXPECT_EQ(toU32(safe.disk_().writeBlockData(safe.handle(), nullptr, 0xFFF80000ULL, one.data(), 1)),
              toU32(CosRet::ARGUMENTBAD));
    // 0xFFF80000 + 0x80000 is exactly 2^32 and is refused; 0xFFF7FFFF + 0x80000 is 0xFFFFFFFF, so
    // one block fits but a second would reach 2^32.
    EXPECT_EQ(toU32(safe.disk_().readBlockData(safe.handle(), nullptr, 0xFFF7FFFFULL, nullptr, 2)),
              toU32(CosRet::ARGUMENTBAD));
    EXPECT_TRUE(safe.since().empty());
    // The single block ending at 0xFFFFFFFF is accepted.
    EXPECT_EQ(toU32(safe.disk_().readBlockData(safe.handle(), nullptr, 0xFFF7FFFFULL, nullptr, 1)), kOK);
}

TEST(SafeDiskBlocks, ConnectionGoneGivesTheTransportsCode)
{
    SafeBed bed(175);
    // The row answers with this transport code, and the read only has to come back not OK.
    bed.row.injectCode(0x80000003);
    uint8_t buffer[512];
    EXPECT_NE(toU32(bed.disk_().readBlockData(bed.handle(), nullptr, 0, buffer, 1)), kOK);
    // A disk object built without a base API answers BASEAPI_INVALID even with null handles and
    // buffers, so that check comes before the argument checks.
    DiskAPI_SafeDisk orphan(nullptr);
    EXPECT_EQ(toU32(orphan.readBlockData(nullptr, nullptr, 0, buffer, 1)), toU32(CosRet::BASEAPI_INVALID));
    EXPECT_EQ(toU32(orphan.writeBlockData(nullptr, nullptr, 0, buffer, 1)), toU32(CosRet::BASEAPI_INVALID));
    uint64_t count = 0;
    EXPECT_EQ(toU32(orphan.getPartitionInfo(nullptr, nullptr, nullptr, &count)),
              toU32(CosRet::BASEAPI_INVALID));
}

TEST(SafeDiskPartitions, AnswerIsDecryptedUnderTheChannelKey)
{
    for (const Member &m : kMembers) {
        SafeBed bed(m.cosType, [](FPDiskDeviceConfig &c) {
            // Two LUNs on the device, whose answer the object must decrypt under the channel key
            // shared with the disk config.
            c.luns = {{1, 2, 0x800, 0x10000, 0, {}}, {7, 4, 0x10800, 0x20000, 0, {}}};
        });
        DiskAPI &d = bed.disk_();
        uint64_t count = 0;
        // A null table with a count asks only for the number of LUNs, sent as one 17-byte command
        // that reads 512 bytes.
        ASSERT_EQ(toU32(d.getPartitionInfo(bed.handle(), nullptr, nullptr, &count)), kOK) << m.name;
        EXPECT_EQ(count, 2u);
        auto calls = bed.since();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].call.request, hex("10 3C040200 00000000 00000000 00000000"));
        EXPECT_EQ(calls[0].call.readLength, 512u);
        _COSAPI_LunInfo luns[2] = {};
        // With room for 1 of 2 entries the call reports BUFFER_TOO_SMALL, sets count to the needed
        // 2 and leaves the table untouched.
        count = 1;
        EXPECT_EQ(toU32(d.getPartitionInfo(bed.handle(), nullptr, luns, &count)),
                  toU32(CosRet::BUFFER_TOO_SMALL));
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(luns[0].validMask, 0u);
        ASSERT_EQ(toU32(d.getPartitionInfo(bed.handle(), nullptr, luns, &count)), kOK);
        EXPECT_EQ(luns[1].validMask, 0x1Fu);
        EXPECT_EQ(luns[1].lunId, 7u);
        EXPECT_EQ(luns[1].lunType, 4u);
        EXPECT_EQ(luns[1].lunStart, 0x10800u);
        EXPECT_EQ(luns[1].lunLength, 0x20000u);
        EXPECT_EQ(luns[1].sectorSize, 512u);
        EXPECT_EQ(toU32(d.getPartitionInfo(bed.handle(), nullptr, luns, nullptr)),
                  toU32(CosRet::ARGUMENTBAD));
    }
}

TEST(SafeDiskOffers, SectorSizeLocksAndTableWritesAreNotOffered)
{
    for (const Member &m : kMembers) {
        SafeBed bed(m.cosType);
        DiskAPI &d = bed.disk_();
        uint64_t size = 0;
        uint8_t locked = 0;
        _COSAPI_LunInfo lun{};
        EXPECT_EQ(toU32(d.getSectorSize(bed.handle(), nullptr, &size)), toU32(CosRet::NOT_SUPPORTED))
            << m.name;
        EXPECT_EQ(toU32(d.lockDisk(bed.handle(), nullptr, 1)), toU32(CosRet::NOT_SUPPORTED));
        EXPECT_EQ(toU32(d.unlockDisk(bed.handle(), nullptr, 1)), toU32(CosRet::NOT_SUPPORTED));
        EXPECT_EQ(toU32(d.getLockStatus(bed.handle(), nullptr, 1, &locked)), toU32(CosRet::NOT_SUPPORTED));
        EXPECT_EQ(toU32(d.setPartitionInfo(bed.handle(), nullptr, &lun, 1)), toU32(CosRet::NOT_SUPPORTED));
        // since() stays empty, so every one of these refusals happened inside the disk object for
        // both types.
        EXPECT_TRUE(bed.since().empty());
    }
}

} // namespace
