// The USB envelope protocol of the vendor-class fingerprint modules, their
// boot loaders and the keys that share their transport. Every request and
// every reply travels in one envelope (big-endian length):
//
//   offset  size  field
//   0       P     prefix, "VRQL" C0 (P = 5)
//   P       2     L: body length
//   P + 2   L     body
//
// The body depends on the command set:
//
//   set                 request body                          reply body
//   CMDSET_UKEYEX(2)    the serialised APDU                   data, SW1 SW2
//   CMDSET_BINSTREAM    the stream bytes                      raw bytes
//   CMDSET_SMODULEBIN   the caller's frame, then its CRC      a module frame (handed back without CRC)
//   CMDSET_SMODULE      module frame: command byte and data   module frame: status byte and data
//   CMDSET_UARTUKEYEX   module frame around the APDU          module frame: data, SW1 SW2
//
// CMDSET_PUREBINSTREAM bytes go out and come back with no envelope at all.
// Module frames are encrypted when the exchange carries cipher parameters;
// every other body is sent plain. A reply is read only within the bytes
// received: a length field that runs past them is refused, bytes after the
// body are ignored.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

// Envelope prefixes of one exchange. Built for each exchange with the default
// prefixes and handed to the transport, which passes it on to the protocol.
class ProtocalParam_WBFKey : public ProtocalParam
{
public:
    // Both prefixes "VRQL" C0, in separate copies.
    ProtocalParam_WBFKey();
    ~ProtocalParam_WBFKey() override;
    ProtocalParam_WBFKey(const ProtocalParam_WBFKey &) = delete;
    ProtocalParam_WBFKey &operator=(const ProtocalParam_WBFKey &) = delete;

    uint8_t *m_sendPrefix = nullptr; // owned; written before every request
    uint64_t m_sendPrefixLen = 0;
    uint8_t *m_recvPrefix = nullptr; // owned; expected at the start of every reply
    uint64_t m_recvPrefixLen = 0;
};

class CmdProtocal_WBFKey : public CmdProtocal
{
public:
    // The envelope tag with the complete-packet marker, as the prefixes hold it.
    static constexpr uint8_t kPrefix[5] = {'V', 'R', 'Q', 'L', 0xC0};
    static constexpr uint64_t kPrefixLen = sizeof(kPrefix);
    // Largest body the 16-bit length field can announce.
    static constexpr uint64_t kMaxBodyLen = 0xFFFF;

    CmdProtocal_WBFKey() = default;
    ~CmdProtocal_WBFKey() override;

    // Dispatch by name in the order CMDSET_UKEYEX, CMDSET_BINSTREAM,
    // CMDSET_SMODULEBIN, CMDSET_SMODULE, CMDSET_PUREBINSTREAM, CMDSET_UKEYEX2,
    // CMDSET_UARTUKEYEX. `param` must be a ProtocalParam_WBFKey (anything
    // else counts as missing). A body longer than kMaxBodyLen cannot be
    // announced and is refused with DATA_LEN_ERROR.
    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    // One routine per set and direction; each checks its own arguments.
    CosRet wrapCmd_UKeyEx(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                          const CmdSet_UKeyEx *set, uint8_t *out, uint64_t *outLen);
    CosRet wrapCmd_UKeyEx2(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                           const CmdSet_UKeyEx2 *set, uint8_t *out, uint64_t *outLen);
    CosRet wrapCmd_BinStream(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                             const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen);
    CosRet wrapCmd_SModuleBin(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                              const CmdSet_SModuleBin *set, uint8_t *out, uint64_t *outLen);
    CosRet wrapCmd_SModule(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                           const CmdSet_SModule *set, uint8_t *out, uint64_t *outLen);
    CosRet wrapCmd_PureBinStream(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                                 const CmdSet_PureBinStream *set, uint8_t *out, uint64_t *outLen);
    CosRet wrapCmd_UartUKeyEx(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                              const CmdSet_UartUKeyEx *set, uint8_t *out, uint64_t *outLen);

    CosRet unwrapCmd_UKeyEx(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param, const uint8_t *in,
                            uint64_t inLen, CmdSet_UKeyEx *set);
    CosRet unwrapCmd_UKeyEx2(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param, const uint8_t *in,
                             uint64_t inLen, CmdSet_UKeyEx2 *set);
    CosRet unwrapCmd_BinStream(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                               const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set);
    CosRet unwrapCmd_SModuleBin(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                                const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set);
    CosRet unwrapCmd_SModule(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param, const uint8_t *in,
                             uint64_t inLen, CmdSet_SModule *set);
    CosRet unwrapCmd_PureBinStream(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                                   const uint8_t *in, uint64_t inLen, CmdSet_PureBinStream *set);
    CosRet unwrapCmd_UartUKeyEx(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                                const uint8_t *in, uint64_t inLen, CmdSet_UartUKeyEx *set);

    // CRC-16/KERMIT of the module frame (0 for an empty range).
    static uint16_t crc16_calc(const uint8_t *data, uint64_t len);
};
