// The command protocol of the Bluetooth keyboard and printer: raw byte
// streams, module frames and caller-built module frames, framed exactly as
// the HID key protocol frames them (its routines do the work). One request
// set becomes one frame; the transport sends it and reads one reply in a
// single exchange.
//
//   set                 request frame                          reply
//   CMDSET_BINSTREAM    the stream bytes                       raw bytes
//   CMDSET_SMODULEBIN   the caller's frame, then its CRC       the frame without its CRC
//   CMDSET_SMODULE      module frame: command byte and data    module frame: status byte and data
//
// A module-frame reply is checked (length, CRC, decryption on a keyed
// channel) and split into its status byte and data, so the caller sees what
// the device answered rather than a reply taken on trust.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

// The protocol reads no frame parameters; its record is empty.
class ProtocalParam_Bluetooth : public ProtocalParam
{
public:
    ~ProtocalParam_Bluetooth() override;
};

class CmdProtocal_Bluetooth : public CmdProtocal
{
public:
    CmdProtocal_Bluetooth() = default;
    ~CmdProtocal_Bluetooth() override;

    // Dispatch by name in the order of the table above. `param` is not read.
    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    // One routine per set and direction; each checks its own arguments.
    // `crypt` is read by the module-frame routines only.
    static CosRet wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_SModuleBin(const CmdSet_SModuleBin *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_SModule(const CmdCryptParam *crypt, const CmdSet_SModule *set, uint8_t *out,
                                  uint64_t *outLen);
    static CosRet unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set);
    static CosRet unwrapCmd_SModuleBin(const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set);
    // RECEIVE_DATA_INVALID for a reply of 10 bytes or less, a length beyond
    // the reply, a CRC mismatch or an empty payload; ARGUMENTBAD for a null
    // reply or set, or an encrypted reply without cipher parameters.
    static CosRet unwrapCmd_SModule(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                                    CmdSet_SModule *set);

    // CRC-16/KERMIT of the module frame (0 for an empty range).
    static uint16_t crc16_calc(const uint8_t *data, uint64_t len);
};
