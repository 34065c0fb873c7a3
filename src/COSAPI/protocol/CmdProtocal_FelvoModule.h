// The protocol of the fingerprint module behind a USB mass-storage bridge.
// The module speaks module frames; the bridge carries them in two vendor SCSI
// commands per exchange, handed to the SCSI disk transport as its request
// bytes (block length, block, data):
//
//   offset  size  field
//   0       1     command block length 0x10
//   1       16    EF 01 (write) or EF 02 (read), then 14 zero bytes
//   17      n     write only: the module frame (the write's data phase)
//
// The read's data phase is the module's reply frame, possibly followed by
// filler up to the length asked for; every reply routine finds the frame's
// end through its length field, so bytes after the CRC never matter.
//
//   set                 write                                  reply
//   CMDSET_SMODULE      frame of command byte and data         status byte and data
//   CMDSET_SMODULEBIN   the caller's frame, then its CRC       the frame without its CRC
//
// Only CMDSET_SMODULE frames are encrypted, and only when the exchange
// carries cipher parameters.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

// Parameters of one bridge exchange. The protocol reads only the write flag;
// the transport copies the caller's record and sets that flag itself (1 for
// the request, 0 for the reply) and sizes the read from the other two.
class ProtocalParam_FelvoModule : public ProtocalParam
{
public:
    ~ProtocalParam_FelvoModule() override;

    uint8_t m_readLenGiven = 0; // the read asks for m_readLen bytes, else for kDefaultReadLen
    uint64_t m_readLen = 0;
    uint8_t m_write = 0; // 1: the write command with the frame; 0: the read command

    static constexpr uint64_t kDefaultReadLen = 1000;
};

class CmdProtocal_FelvoModule : public CmdProtocal
{
public:
    static constexpr uint8_t kCommandBlockLen = 0x10;
    static constexpr uint8_t kVendorCommand = 0xEF;
    static constexpr uint8_t kWriteCommand = 0x01;
    static constexpr uint8_t kReadCommand = 0x02;
    // Length byte and command block: the whole read request.
    static constexpr uint64_t kRequestHeaderLen = 1 + kCommandBlockLen;

    CmdProtocal_FelvoModule() = default;
    ~CmdProtocal_FelvoModule() override;

    // Dispatch by name in the order CMDSET_SMODULE, CMDSET_SMODULEBIN. `param`
    // must be a ProtocalParam_FelvoModule (anything else counts as missing).
    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    static CosRet wrapCmd_SModule(const CmdCryptParam *crypt, const ProtocalParam_FelvoModule *param,
                                  const CmdSet_SModule *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_SModuleBin(const ProtocalParam_FelvoModule *param, const CmdSet_SModuleBin *set,
                                     uint8_t *out, uint64_t *outLen);
    // Replies: the read's data phase, the frame from its first byte.
    // RECEIVE_DATA_INVALID for 10 bytes or less, a length field running past
    // the bytes given, a CRC mismatch or (SMODULE) an empty payload or a plain
    // payload on a keyed channel.
    static CosRet unwrapCmd_SModule(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                                    CmdSet_SModule *set);
    static CosRet unwrapCmd_SModuleBin(const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set);

    // CRC-16/KERMIT of the module frame (0 for an empty range).
    static uint16_t crc16_calc(const uint8_t *data, uint64_t len);
};
