// The serial protocol of fingerprint modules, their boot loaders and the
// smart-card keys reached over a serial line. Every request and every reply
// is one module frame (CmdProtocal_ModuleFrame.h) opened by the sync bytes
// EF 01 FF FF:
//
//   set                 request                                  reply
//   CMDSET_SMODULE      frame: command byte and data             frame: status byte and data
//   CMDSET_BINSTREAM    the stream bytes, unchanged              raw bytes
//   CMDSET_SMODULEBIN   the caller's frame, then its CRC         a frame (handed back without CRC)
//   CMDSET_UKEYEX       frame around the serialised APDU         frame: data, SW1 SW2
//   CMDSET_UKEYBIN      frame around the caller's APDU bytes     frame: the whole payload
//
// Frames are encrypted when the exchange carries cipher parameters. The
// transport finds the start of a reply in the byte stream with the sync
// interface: byte by byte with checkSyncByte until getSyncByteLen bytes have
// matched, then the rest of the header, the payload length from header bytes
// 6-7, and the payload and CRC.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

// The serial module frames need no parameters; the API objects build one per
// exchange and the protocol never reads it.
class ProtocalParam_SerialFPModule : public ProtocalParam
{
public:
    ~ProtocalParam_SerialFPModule() override;
};

class CmdProtocal_SerialFPModule : public CmdProtocal
{
public:
    // The sync bytes that open every frame.
    static constexpr uint8_t m_sync[4] = {0xEF, 0x01, 0xFF, 0xFF};
    static constexpr uint64_t kSyncLen = sizeof(m_sync);

    CmdProtocal_SerialFPModule() = default;
    ~CmdProtocal_SerialFPModule() override;

    // Stores 4; ARGUMENTBAD for a null pointer.
    CosRet getSyncByteLen(uint64_t *len) override;
    // OK when `data` begins with EF 01 FF FF; ARGUMENTBAD for null data,
    // RECEIVE_DATA_INVALID for fewer than 4 bytes or a mismatch.
    CosRet checkSyncBytes(const uint8_t *data, uint64_t len) override;
    // OK when `byte` is sync byte number `position` (from 0);
    // RECEIVE_DATA_INVALID otherwise, also for a position past the sync bytes.
    CosRet checkSyncByte(uint8_t byte, uint64_t position) override;

    // Dispatch by name in the order CMDSET_SMODULE, CMDSET_BINSTREAM,
    // CMDSET_SMODULEBIN, CMDSET_UKEYEX, CMDSET_UKEYBIN; `param` is not read.
    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    // One routine per set and direction; each checks its own arguments.
    static CosRet wrapCmd_SModule(const CmdCryptParam *crypt, const CmdSet_SModule *set, uint8_t *out,
                                  uint64_t *outLen);
    static CosRet wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_SModuleBin(const CmdSet_SModuleBin *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_UKeyEx(const CmdCryptParam *crypt, const CmdSet_UKeyEx *set, uint8_t *out,
                                 uint64_t *outLen);
    static CosRet wrapCmd_UKeyBin(const CmdCryptParam *crypt, const CmdSet_UKeyBin *set, uint8_t *out,
                                  uint64_t *outLen);

    // A status reply: RECEIVE_DATA_INVALID for 10 bytes or fewer, a length
    // field past the reply, a CRC (the last two bytes) that does not match, an
    // empty payload, or a plain payload on a keyed channel.
    static CosRet unwrapCmd_SModule(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                                    CmdSet_SModule *set);
    static CosRet unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set);
    // ARGUMENTBAD for 10 bytes or fewer; RECEIVE_DATA_INVALID for a length
    // field past the reply or a CRC mismatch. Yields the frame without CRC.
    static CosRet unwrapCmd_SModuleBin(const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set);
    // APDU replies: RECEIVE_DATA_INVALID for 11 bytes or fewer, a length
    // field past the reply, a CRC (right after the payload) that does not
    // match, or a payload under 2 bytes. Bytes after the CRC are ignored.
    static CosRet unwrapCmd_UKeyEx(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                                   CmdSet_UKeyEx *set);
    static CosRet unwrapCmd_UKeyBin(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                                    CmdSet_UKeyBin *set);

    // CRC-16/KERMIT, the checksum of every frame of this protocol (0 for an
    // empty range).
    static uint16_t crc16_calc(const uint8_t *data, uint64_t len);
    // CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final XOR),
    // bit by bit. Used by no frame.
    static uint16_t crc16_ibm(const uint8_t *data, uint64_t len);
};
