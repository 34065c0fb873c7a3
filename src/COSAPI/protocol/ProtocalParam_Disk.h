// Frame-parameter records of the SCSI disk families: the secure disks, the
// fingerprint disks and the disk boot loader. The transports fill in the
// command blocks and the direction; the disk objects the rest.
#pragma once
#include <cstdint>

#include "ProtocalParam.h"

// Secure disks (SafeDisk) and fingerprint disks (Mevu): one 512-byte disk
// block per request, behind a 16-byte vendor SCSI command block.
class ProtocalParam_DiskBlock : public ProtocalParam
{
public:
    ~ProtocalParam_DiskBlock() override;

    uint8_t m_rawBlock = 0;               // 1: the set's data is the block, sent as it stands
    uint8_t m_replyLengthGiven = 0;       // fingerprint disks: read m_replyLength bytes, else 512
    uint64_t m_replyLength = 0;           // bytes a read asks for
    const uint8_t *m_cdbPrefix = nullptr; // the SCSI command block, not owned
    uint64_t m_cdbPrefixLength = 0;
    uint8_t m_hasBlock = 0; // 1 write (the block follows the command block), 0 read
};

class ProtocalParam_SafeDisk : public ProtocalParam_DiskBlock
{
public:
    ~ProtocalParam_SafeDisk() override;
};

class ProtocalParam_Mevu : public ProtocalParam_DiskBlock
{
public:
    ~ProtocalParam_Mevu() override;
};

// Disk boot loader: the number of bytes a read command asks for.
class ProtocalParam_SimpleDisk : public ProtocalParam
{
public:
    ~ProtocalParam_SimpleDisk() override;

    uint64_t m_readLength = 0;
};
