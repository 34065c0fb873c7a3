// Command protocols of the secure disks (CmdProtocal_SafeDisk, owned by
// BaseAPIEx_SafeDisk) and the fingerprint disks (CmdProtocal_Mevu, owned by
// BaseAPIEx_Mevu and BaseAPIEx_MevuVQ). One body serves both; they differ
// only in their parameter record and in the sets they accept.
//
// Output of every wrap: one byte with the command-block length, the command
// block (m_cdbPrefix), then with m_hasBlock 1 the 512-byte disk block,
// AES-256-ECB encrypted under the channel key when a cipher record is given.
//
// Command block (n data bytes, at most 496):
//   0   L = n + 10 (big-endian)       2   55 AA 00
//   5   command byte (00 for APDUs)   6   00 00
//   8   n (big-endian)                10  data
//   10+n CRC-16/KERMIT over bytes 2..9+n, high byte first
//   then zeros; 508: the trailer word, little-endian
// Byte-stream block (m caller bytes, at most 504): L = m + 2, the bytes, their
// CRC, zeros, the trailer word. In raw mode a Merisk set's data goes out as
// it stands (encrypted when keyed; a length not a multiple of 16 cannot be).
//
// Reply (after decryption): 3 command byte, 5 status byte, 6 n (big-endian),
// 8 data, 8+n CRC over bytes 0..7+n. A reply starting 00 D0 00 01 is the
// disk's idle answer (DEV_RETURN_IDLE: the transport reads again). A reply
// shorter than 10 bytes, one whose data and CRC pass its end, an APDU reply
// with fewer than 2 data bytes and a CRC mismatch are RECEIVE_DATA_INVALID
// and leave the set untouched. Neither 55 AA nor the trailer of a reply is
// looked at; in raw mode the reply is handed back whole and unchecked.
//
// Only the key pointer of the cipher record is read: the 32 bytes it points
// at are the AES-256 key.
#pragma once
#include <cstdint>

#include "CmdProtocal.h"
#include "CmdProtocal_Crc16.h"
#include "ProtocalParam_Disk.h"

// The disk block's trailer word, written little-endian at offset 508 of every
// block the library builds (also by the disk objects that build raw blocks).
// A compatibility value: the disks never answer with it and the host never
// reads it back, but firmware that checks it expects this value. It is the
// default of the "disk_trailer_word" setting (COSKeySettings), which is what
// the builders read.
constexpr uint32_t CmdProtocal_DiskTrailerWord = 0x4B53445A; // "ZDSK" as bytes

// The trailer word as the setting gives it now (the default above unless
// replaced).
uint32_t CmdProtocal_DiskTrailer();

template <class Param> class CmdProtocal_DiskBlock : public CmdProtocal
{
public:
    // Longest command block: its length goes out as one byte.
    static constexpr uint64_t kMaxCdbLength = 255;

    ~CmdProtocal_DiskBlock() override;

    // `param` must be the protocol's own record (else ARGUMENTBAD).
    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    // The command layer's one CRC-16/KERMIT (crc16_ccitt_table).
    static uint16_t crc16_calc(const uint8_t *data, uint64_t len) { return ::crc16_calc(data, len); }

protected:
    // `accepted` is the table of set names, a static array.
    CmdProtocal_DiskBlock(const CmdSetId *accepted, uint64_t count);

private:
    const CmdSetId *m_accepted;
    uint64_t m_acceptedCount;
};

extern template class CmdProtocal_DiskBlock<ProtocalParam_SafeDisk>;
extern template class CmdProtocal_DiskBlock<ProtocalParam_Mevu>;

// Accepts CMDSET_MERISK, CMDSET_UKEY, CMDSET_UKEYEX, CMDSET_BINSTREAM and
// CMDSET_UKEYBIN.
class CmdProtocal_SafeDisk final : public CmdProtocal_DiskBlock<ProtocalParam_SafeDisk>
{
public:
    CmdProtocal_SafeDisk();
    ~CmdProtocal_SafeDisk() override;
};

// The same without CMDSET_UKEYBIN (CMDSET_NOT_SUPPORT).
class CmdProtocal_Mevu final : public CmdProtocal_DiskBlock<ProtocalParam_Mevu>
{
public:
    CmdProtocal_Mevu();
    ~CmdProtocal_Mevu() override;
};
