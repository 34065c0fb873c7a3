// The HID key protocol: the frames that HID keys, smart-card keys, HID
// fingerprint modules, lock modules, loaders and the multi-card reader speak.
// One request set becomes one byte frame; one reassembled reply frame becomes
// the reply set. The HID transport classes carry each frame in fixed-size
// reports (their business, driven by ProtocalParam_HIDKey); this protocol
// never reads that record.
//
//   set                          request frame                          reply
//   CMDSET_UKEY                  the short APDU                         data, SW1 SW2
//   CMDSET_UKEYEX                the extended APDU                      data, SW1 SW2
//   CMDSET_UKEYEX_LITTLEENDIAN   the little-endian extended APDU        data, SW1 SW2
//   CMDSET_SMODULE               module frame: command byte and data    module frame: status byte and data
//   CMDSET_READER                80 cmd P1 P2 Lc(1) data                data, SW1 SW2
//   CMDSET_BINSTREAM             the stream bytes                       raw bytes
//   CMDSET_SMODULEBIN            the caller's frame, then its CRC       the frame without its CRC
//   CMDSET_UKEYBIN               the caller's APDU bytes                data and SW1 SW2, whole
//
// Module frames are encrypted when the exchange carries cipher parameters;
// every other frame is sent plain. Replies are read only within the bytes
// received.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

class CmdProtocal_HIDKey : public CmdProtocal
{
public:
    CmdProtocal_HIDKey() = default;
    ~CmdProtocal_HIDKey() override;

    // Dispatch by name in the order of the table above. `param` is not read.
    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    // One routine per set and direction; each checks its own arguments.
    // `crypt` is read by the module-frame routines only.
    static CosRet wrapCmd_UKey(const CmdSet_UKey *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_UKeyEx(const CmdSet_UKeyEx *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_UKeyEx_LittleEndian(const CmdSet_UKeyEx_LittleEndian *set, uint8_t *out,
                                              uint64_t *outLen);
    static CosRet wrapCmd_SModule(const CmdCryptParam *crypt, const CmdSet_SModule *set, uint8_t *out,
                                  uint64_t *outLen);
    // Reader data longer than the one-byte length field can announce is
    // refused with DATA_LEN_ERROR instead of going out with a wrong length.
    static CosRet wrapCmd_Reader(const CmdSet_Reader *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_SModuleBin(const CmdSet_SModuleBin *set, uint8_t *out, uint64_t *outLen);
    static CosRet wrapCmd_UKeyBin(const CmdSet_UKeyBin *set, uint8_t *out, uint64_t *outLen);

    static CosRet unwrapCmd_UKey(const uint8_t *in, uint64_t inLen, CmdSet_UKey *set);
    static CosRet unwrapCmd_UKeyEx(const uint8_t *in, uint64_t inLen, CmdSet_UKeyEx *set);
    static CosRet unwrapCmd_UKeyEx_LittleEndian(const uint8_t *in, uint64_t inLen,
                                                CmdSet_UKeyEx_LittleEndian *set);
    static CosRet unwrapCmd_SModule(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                                    CmdSet_SModule *set);
    static CosRet unwrapCmd_Reader(const uint8_t *in, uint64_t inLen, CmdSet_Reader *set);
    static CosRet unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set);
    static CosRet unwrapCmd_SModuleBin(const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set);
    // The whole reply, status word included; under 2 bytes it holds no
    // status word and is RECEIVE_DATA_INVALID.
    static CosRet unwrapCmd_UKeyBin(const uint8_t *in, uint64_t inLen, CmdSet_UKeyBin *set);

    // CRC-16/KERMIT of the module frame (0 for an empty range).
    static uint16_t crc16_calc(const uint8_t *data, uint64_t len);
};
