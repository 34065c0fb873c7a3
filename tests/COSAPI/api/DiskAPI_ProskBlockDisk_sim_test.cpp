// The block-disk crypto store's device and disk objects (COS type 44)
// against BDS behind the device-row adapter: special operations 2/3/4 on a
// private context, the byte lengths they pass, and the refusals made before
// the transport is called.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "../EnvelopeTestUtil.h"
#include "COSAPI.h"
#include "DiskKeyCardAPIs.h"
#include "RowConnection.h"
#include "fpsim/blockstore/BlockStoreSim.h"
#include "fpsim/deviceio/DeviceRow.h"

namespace
{

using envtest::Bytes;
using envtest::counting;
using fpsim::blockstore::BlockStoreSim;
using fpsim::blockstore::StoreOp;
using fpsim::deviceio::DeviceRow;

// Checks that the block-store disk object turns each block read, block write and sector-size query
// into one device-row exchange that carries no bytes and instead points the context at an op
// record (code 2 size, 3 write, 4 read) holding the first block and the byte length. StoreBed
// builds the simulated store, registers its row under a device type the registry does not list and
// opens a COS 44 connection, and every test goes through its disk() and dev() views. The tests
// read the store's op log and the row's exchange log to check converted error codes, refusals made
// before any exchange, unsupported slots, and that a caller's context is only copied.
constexpr uint32_t kStoreDeviceType = 121; // a type the registry does not list
constexpr uint32_t kStoreCos = 44;

class StoreBed
{
public:
    // The block size is what getSectorSize later reports; a failed registration or open shows up
    // as a failed expectation in every test that builds a bed.
    explicit StoreBed(uint64_t blockSize = 512) : bds(blockSize, 64), row(bds, {"sim-blockstore-0"})
    {
        EXPECT_EQ(row.registerAs(kStoreDeviceType), 0u);
        EXPECT_EQ(conn.open(row, kStoreCos), CosRet::OK);
    }
    DiskAPI &disk() const { return *conn.instance().m_diskAPI; }
    DevAPI_ProskBlockDisk &dev() const { return conn.dev<DevAPI_ProskBlockDisk>(); }
    void *handle() const { return conn.handle(); }
    // Tests compare this count before and after a call to prove the call never reached the
    // transport.
    size_t sends() const { return row.exchanges().size(); }

    BlockStoreSim bds;
    DeviceRow row;
    rowconn::Connection conn;
};

TEST(ProskBlockDisk, BlockReadsAndWritesPassTheirRecords)
{
    StoreBed bed;
    ASSERT_NE(dynamic_cast<DiskAPI_ProskBlockDisk *>(&bed.disk()), nullptr);
    const Bytes data = counting(3 * 512, 5);
    ASSERT_EQ(bed.disk().writeBlockData(bed.handle(), nullptr, 10, data.data(), 3), CosRet::OK);
    Bytes back(3 * 512);
    ASSERT_EQ(bed.disk().readBlockData(bed.handle(), nullptr, 10, back.data(), 3), CosRet::OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(bed.bds.disk(10 * 512, data.size()), data);

    // The store logs one op per call in order, write (3) then read (4); both carry block 10 and
    // the byte length 3 × 512 = 1536 rather than the block count.
    const auto ops = bed.bds.ops();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].op, 3u);
    EXPECT_EQ(ops[1].op, 4u);
    for (const StoreOp &op : ops) {
        EXPECT_EQ(op.firstBlock, 10u);
        EXPECT_EQ(op.length, 1536u);
    }
    // One exchange each, no bytes either way, the code and record in the context.
    for (const auto &call : bed.row.exchanges()) {
        EXPECT_FALSE(call.call.hasRequest);
        EXPECT_FALSE(call.call.wantsReply);
        EXPECT_NE(call.call.specialParam, nullptr);
    }

    // A count of 0 still calls, with length 0.
    ASSERT_EQ(bed.disk().writeBlockData(bed.handle(), nullptr, 7, data.data(), 0), CosRet::OK);
    ASSERT_EQ(bed.disk().readBlockData(bed.handle(), nullptr, 7, nullptr, 0), CosRet::OK);
    const auto zero = bed.bds.ops();
    ASSERT_EQ(zero.size(), 4u);
    EXPECT_EQ(zero[2].op, 3u);
    EXPECT_EQ(zero[2].length, 0u);
    EXPECT_EQ(zero[3].op, 4u);
    EXPECT_EQ(zero[3].length, 0u);
}

TEST(ProskBlockDisk, SectorSizeIsWhatTheStoreSays)
{
    StoreBed bed(4096);
    uint64_t size = 0;
    ASSERT_EQ(bed.disk().getSectorSize(bed.handle(), nullptr, &size), CosRet::OK);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(bed.bds.ops().back().op, 2u);

    // A failure comes back converted; the result stays as it was.
    bed.bds.failNext(BlockStoreSim::kOpSize, 0x80000013);
    // The preset 77 must survive the failed query, so the result is written only on success.
    size = 77;
    EXPECT_EQ(bed.disk().getSectorSize(bed.handle(), nullptr, &size),
              static_cast<CosRet>(COSCommon_DeviceIoRetConvert(0x80000013)));
    EXPECT_EQ(size, 77u);
    // With no code given the store fails with its own kFailed, which comes back through the same
    // conversion.
    bed.bds.failNext(BlockStoreSim::kOpRead);
    Bytes buffer(512);
    EXPECT_EQ(bed.disk().readBlockData(bed.handle(), nullptr, 0, buffer.data(), 1),
              static_cast<CosRet>(COSCommon_DeviceIoRetConvert(BlockStoreSim::kFailed)));
}

TEST(ProskBlockDisk, RefusalsBeforeTheTransport)
{
    StoreBed bed;
    const size_t before = bed.sends();
    Bytes buffer(512);
    // This count times 512 wraps past 2^64, so both block calls must refuse it before forming a
    // byte length.
    const uint64_t overflowing = std::numeric_limits<uint64_t>::max() / 512 + 1;
    EXPECT_EQ(bed.disk().readBlockData(bed.handle(), nullptr, 0, nullptr, 1), CosRet::ARGUMENTBAD);
    EXPECT_EQ(bed.disk().writeBlockData(bed.handle(), nullptr, 0, nullptr, 1), CosRet::ARGUMENTBAD);
    EXPECT_EQ(bed.disk().readBlockData(bed.handle(), nullptr, 0, buffer.data(), overflowing),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(bed.disk().writeBlockData(bed.handle(), nullptr, 0, buffer.data(), overflowing),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(bed.disk().getSectorSize(bed.handle(), nullptr, nullptr), CosRet::ARGUMENTBAD);
    // The exchange count is unchanged, so all five refusals happened inside the disk object.
    EXPECT_EQ(bed.sends(), before);
    // The largest count that still fits is passed on (the store refuses it).
    EXPECT_NE(bed.disk().readBlockData(bed.handle(), nullptr, 0, buffer.data(), overflowing - 1), CosRet::OK);
    // (max / 512) × 512 still fits in 64 bits, so this length reaches the store whole and only the
    // store rejects it.
    EXPECT_EQ(bed.bds.ops().back().length, (overflowing - 1) * 512);

    // Slots this store does not have, and the device object's.
    _COSAPI_LunInfo luns[2]{};
    uint64_t count = 2;
    uint8_t locked = 0;
    EXPECT_EQ(bed.disk().lockDisk(bed.handle(), nullptr, 0), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.disk().unlockDisk(bed.handle(), nullptr, 0), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.disk().getPartitionInfo(bed.handle(), nullptr, luns, &count), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.disk().setPartitionInfo(bed.handle(), nullptr, luns, 1), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.disk().getLockStatus(bed.handle(), nullptr, 0, &locked), CosRet::NOT_SUPPORTED);
    uint8_t reply[8];
    uint64_t replyLength = sizeof reply;
    EXPECT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, buffer.data(), 4, reply, &replyLength),
              toU32(CosRet::NOT_SUPPORTED));

    uint32_t mask = 1;
    EXPECT_EQ(bed.dev().getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0u);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.handle(), nullptr, 0, &info), CosRet::OK);
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.handle(), nullptr, 0x8, &info), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.dev().getDeviceInfo(bed.handle(), nullptr, 0, nullptr), CosRet::ARGUMENTBAD);
    // Only the oversized read above reached the row; the unsupported slots, SendCommand and the
    // device-object queries sent nothing.
    EXPECT_EQ(bed.sends(), before + 1);
}

TEST(ProskBlockDisk, TheCallersContextIsCopiedNeverChanged)
{
    StoreBed bed;
    _cosDeviceContext context{};
    context.timeoutGiven = 1;
    context.timeout = 1234;
    const _cosDeviceContext original = context;
    uint64_t size = 0;
    ASSERT_EQ(bed.disk().getSectorSize(bed.handle(), &context, &size), CosRet::OK);
    // The byte compare shows the disk object works on its own copy: the caller's context gains no
    // op or record pointer, yet its timeout still travels as the exchange's timeoutMs.
    EXPECT_EQ(std::memcmp(&context, &original, sizeof context), 0);
    const auto call = bed.row.exchanges().back().call;
    EXPECT_EQ(call.specialOp, 2u);
    EXPECT_EQ(call.timeoutMs, 1234u);

    // The context routines fill the record and aim the context at it.
    _cosDeviceContext own{};
    _device_paramter_read_sd read{};
    uint8_t buffer[4];
    // The context is left pointing at the caller's record, so that record must stay alive while
    // the context is used.
    ASSERT_EQ(DiskAPI_ProskBlockDisk::init_read_sd_context(&own, &read, 9, buffer, 1024), CosRet::OK);
    EXPECT_EQ(own.specialOp, 4u);
    EXPECT_EQ(own.specialParam, &read);
    EXPECT_EQ(read.firstBlock, 9u);
    EXPECT_EQ(read.buffer, buffer);
    EXPECT_EQ(read.length, 1024u);
    _device_paramter_write_sd write{};
    // A null context or a null record is refused; for getsize only the null record is exercised
    // here.
    EXPECT_EQ(DiskAPI_ProskBlockDisk::init_write_sd_context(nullptr, &write, 0, buffer, 0),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(DiskAPI_ProskBlockDisk::init_write_sd_context(&own, nullptr, 0, buffer, 0),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(DiskAPI_ProskBlockDisk::init_getsize_sd_context(&own, nullptr), CosRet::ARGUMENTBAD);
}

} // namespace
