// Frame-parameter records of the SCSI disk families: the secure disks, the
// fingerprint disks and the disk boot loader. The transports fill in the
// command blocks and the direction; the disk objects the rest.
#pragma once
#include <cstdint>

#include "ProtocalParam.h"

// Secure disks (SafeDisk) and fingerprint disks (Mevu): one 512-byte disk
// block per request, behind a vendor SCSI command block. An API object hands
// a zeroed record to the transport's sendCommand, which fills in the command
// blocks and the block flag; objects that call the write and read halves
// themselves set m_rawBlock, m_cdbPrefix, m_cdbPrefixLength and
// m_replyLength.
class ProtocalParam_DiskBlock : public ProtocalParam
{
public:
    ~ProtocalParam_DiskBlock() override;

    // 1: a CmdSet_Merisk's data is the whole block, sent as it stands, and the
    // reply is handed back whole, unchecked; 0: the protocol builds and
    // checks blocks.
    uint8_t m_rawBlock = 0;
    uint64_t m_replyLength = 0;           // bytes a read asks for (read by the transport)
    const uint8_t *m_cdbPrefix = nullptr; // the SCSI command block, not owned; must not be null
    uint64_t m_cdbPrefixLength = 0;       // at most 255, written as one length byte before it
    uint8_t m_hasBlock = 0;               // 1 write (the block follows the command block), 0 read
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

    // 1: the transport reads m_replyLength bytes, else 512. Not read by the
    // protocol.
    uint8_t m_replyLengthGiven = 0;
};

// Disk boot loader: the number of bytes a read command asks for.
class ProtocalParam_SimpleDisk : public ProtocalParam
{
public:
    ~ProtocalParam_SimpleDisk() override;

    uint64_t m_readLength = 0;
};
