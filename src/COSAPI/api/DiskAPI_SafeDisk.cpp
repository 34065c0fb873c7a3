/*
 * Implements the secure-disk block object. Reads and writes build a 16-byte CDB with blockCdb,
 * which adds the member's block base to the caller's offset. A read goes out through sendInput
 * with a reply length of count × 512 and is copied out by SafeDiskReply_Blocks; a write goes
 * through DiskRaw_Write. The partition table uses the fixed kCdbTable through DiskRaw_Read and the
 * fingerprint-disk record reader. Every entry point starts with checks(), which passes the
 * transport and marker to linkReady.
 */
#include "DiskAPI_SafeDisk.h"

#include <new>

#include "CmdControlParam.h"
#include "CmdSet_Stream.h"
#include "DevAPI_FPDisk.h"
#include "DiskPartitions.h"
#include "SafeDiskReplies.h"

namespace
{

constexpr uint64_t kCdb = 16;
constexpr uint64_t kMaxAddress = 0x100000000ULL; // the CDB's fields are 32 bits
// The 13 bytes not listed are zero.
constexpr uint8_t kCdbTable[kCdb] = {0x3C, 0x04, 0x02};

} // namespace

SafeDiskBlockAPI::SafeDiskBlockAPI(BaseAPIEx_SafeDisk *transport, uint64_t blockBase)
    : TransportAPI(transport), m_blockBase(blockBase), m_marker(new (std::nothrow) uint8_t(0))
{
}

CosRet SafeDiskBlockAPI::checks() const
{
    return linkReady(m_transport, m_marker);
}

CosRet SafeDiskBlockAPI::blockCdb(uint8_t opcode, uint8_t mode, uint64_t offset, uint64_t count,
                                  uint8_t cdb[16]) const
{
    // count is at most 200 here, so the sums cannot wrap.
    if (offset >= kMaxAddress || offset + m_blockBase + count > kMaxAddress)
        return CosRet::ARGUMENTBAD;
    // The range check above allows a range ending exactly at 2^32, for example DiskAPI_Safe2Disk
    // with offset 0xFFFFFFFF and count 1.
    const uint64_t address = offset + m_blockBase;
    const uint8_t head[3] = {opcode, mode, 0x05};
    // Zeroing all 16 bytes first leaves bytes 11 to 15 at 0.
    for (unsigned i = 0; i < kCdb; ++i)
        cdb[i] = 0;
    for (unsigned i = 0; i < 3; ++i)
        cdb[i] = head[i];
    // For example, DiskAPI_SafeDisk with offset 0x10 and count 2 gives address 0x80010, so bytes 3
    // to 6 are 10 00 08 00 and bytes 7 to 10 are 02 00 00 00.
    for (unsigned i = 0; i < 4; ++i) {
        cdb[3 + i] = static_cast<uint8_t>(address >> (8 * i));
        cdb[7 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    return CosRet::OK;
}

CosRet SafeDiskBlockAPI::readBlockData(void *handle, _cosDeviceContext *context, uint64_t offset,
                                       uint8_t *buffer, uint64_t count)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    // Tested before blockCdb, whose sums rely on count being at most 200 so they cannot wrap.
    if (count > kMaxReadBlocks)
        return CosRet::BUFFER_TOO_SMALL;
    uint8_t cdb[kCdb];
    rc = blockCdb(0x3C, 0x02, offset, count, cdb);
    if (rc != CosRet::OK)
        return rc;
    CmdSet_Merisk reply;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_SafeDisk param;
    param.m_rawBlock = 1;
    param.m_cdbPrefix = cdb;
    param.m_cdbPrefixLength = kCdb;
    // Fixes the expected answer size, up to 102,400 bytes at 200 blocks.
    param.m_replyLength = count * kBlockSize;
    CmdControlParam control;
    rc = m_transport->sendInput(handle, context, nullptr, &control, &param, &reply);
    if (rc != CosRet::OK)
        return rc;
    // The answer is checked against count × 512 bytes before anything reaches buffer.
    return SafeDiskReply_Blocks(reply.m_inData, reply.m_inDataLen, count * kBlockSize, buffer);
}

CosRet SafeDiskBlockAPI::writeBlockData(void *handle, _cosDeviceContext *context, uint64_t offset,
                                        const uint8_t *data, uint64_t count)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    // A pointer and a count must come together: NULL with count 0 sends the CDB alone, and any
    // other mismatch is ARGUMENTBAD.
    if ((data == nullptr) != (count == 0))
        return CosRet::ARGUMENTBAD;
    // One block fewer than a read, because the CDB shares the single output with the data.
    if (count > kMaxWriteBlocks)
        return CosRet::BUFFER_TOO_SMALL;
    uint8_t cdb[kCdb];
    rc = blockCdb(0x3B, 0x05, offset, count, cdb);
    if (rc != CosRet::OK)
        return rc;
    return DiskRaw_Write<BaseAPIEx_SafeDisk, ProtocalParam_SafeDisk>(m_transport, handle, context, nullptr,
                                                                     cdb, data, count * kBlockSize);
}

CosRet SafeDiskBlockAPI::getPartitionInfo(void *handle, _cosDeviceContext *context, _COSAPI_LunInfo *luns,
                                          uint64_t *count)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    // The CDB goes plain; the 512-byte answer comes under the channel key.
    CmdSet_Merisk reply;
    // The fixed table CDB asks for one 512-byte block, and the transport's m_cryptParam is used
    // for the answer.
    rc = DiskRaw_Read<BaseAPIEx_SafeDisk, ProtocalParam_SafeDisk>(
        m_transport, handle, context, &m_transport->m_cryptParam, kCdbTable, kBlockSize, reply);
    if (rc != CosRet::OK)
        return rc;
    return DiskReply_Partitions(reply.m_inData, reply.m_inDataLen, kDiskFPLunRecord, luns, count,
                                DiskReply_FPPartitions);
}

// Block b maps to disk address 0x80000 + b.
DiskAPI_SafeDisk::DiskAPI_SafeDisk(BaseAPIEx_SafeDisk *transport) : SafeDiskBlockAPI(transport, kBlockBase) {}

// Block b maps to disk address b.
DiskAPI_Safe2Disk::DiskAPI_Safe2Disk(BaseAPIEx_SafeDisk *transport) : SafeDiskBlockAPI(transport, 0) {}
