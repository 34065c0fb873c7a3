// Disk objects of the secure disks: the block area and the partition table.
// One body (SafeDiskBlockAPI) runs both members; they differ only in the
// disk address of the caller's block 0.
//
// Raw exchanges through the secure-disk transport, each with the object's
// own 16-byte CDB (address and count little-endian, low 32 bits):
//
//   3C 02 05 addr(4) count(4) 00*5   read count × 512 bytes, plain
//   3B 05 05 addr(4) count(4) 00*5   write: the caller's blocks follow, plain
//   3C 04 02 00*13                   partition table: 512 bytes under the
//                                    transport's channel key, N at 7,
//                                    24-byte LE records from 8
//
//   member              disk address of block b
//   DiskAPI_SafeDisk    0x80000 + b
//   DiskAPI_Safe2Disk   b
//
// One call is one exchange. The transport moves at most 102,400 bytes, so a
// read takes at most 200 blocks and a write (CDB and data in one output) at
// most 199; more is BUFFER_TOO_SMALL with nothing sent. A read answer must
// hold every block asked for (else RECEIVE_DATA_INVALID, nothing copied).
// An address range past 32 bits is ARGUMENTBAD (the CDB cannot carry it).
// Sector size, locking and the lock state are not offered (NOT_SUPPORTED).
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Disk.h"
#include "DefaultAPI.h"

class SafeDiskBlockAPI : public TransportAPI<DiskAPI, BaseAPIEx_SafeDisk>
{
public:
    static constexpr uint64_t kBlockSize = 512;
    static constexpr uint64_t kMaxReadBlocks = 200;
    static constexpr uint64_t kMaxWriteBlocks = 199;

    // Reads `count` blocks into `buffer` (room for count × 512 bytes); a null
    // buffer reads and discards.
    CosRet readBlockData(void *handle, _cosDeviceContext *context, uint64_t offset, uint8_t *buffer,
                         uint64_t count) override;
    // Writes the count × 512 bytes at `data`; count 0 with a null pointer
    // sends the CDB alone, a pointer without a count is ARGUMENTBAD.
    CosRet writeBlockData(void *handle, _cosDeviceContext *context, uint64_t offset, const uint8_t *data,
                          uint64_t count) override;
    CosRet getPartitionInfo(void *handle, _cosDeviceContext *context, _COSAPI_LunInfo *luns,
                            uint64_t *count) override;

    uint64_t blockBase() const { return m_blockBase; }

protected:
    SafeDiskBlockAPI(BaseAPIEx_SafeDisk *transport, uint64_t blockBase);

private:
    CosRet checks() const;
    // The 16-byte block CDB; ARGUMENTBAD when address or count pass 32 bits.
    CosRet blockCdb(uint8_t opcode, uint8_t mode, uint64_t offset, uint64_t count, uint8_t cdb[16]) const;

    uint64_t m_blockBase;
    std::unique_ptr<uint8_t> m_marker; // the reply-parser marker
};

class DiskAPI_SafeDisk : public SafeDiskBlockAPI
{
public:
    static constexpr uint64_t kBlockBase = 0x80000;
    explicit DiskAPI_SafeDisk(BaseAPIEx_SafeDisk *transport);
};

class DiskAPI_Safe2Disk : public SafeDiskBlockAPI
{
public:
    explicit DiskAPI_Safe2Disk(BaseAPIEx_SafeDisk *transport);
};
