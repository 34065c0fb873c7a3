// The package format of fingerprint lock modules on a serial line. Every
// package (all multi-byte numbers big-endian):
//
//   offset   size     field
//   0        2        sync EF 01
//   2        4        module address, as the command set holds it
//   6        1        package identifier: 01 command, 02 data, 07 acknowledgement, 08 end of data
//   7        2        LEN: body bytes + 2 (the checksum counts)
//   9        LEN - 2  body: code byte then payload (command, acknowledgement), or payload alone
//   7 + LEN  2        16-bit sum, modulo 65536, of the bytes from offset 6 to 6 + LEN
//
// Sets handled, in dispatch order:
//
//   set                    request                               reply
//   CMDSET_LOCKMODULE      package from type, address, code, data  package split into those fields
//   CMDSET_BINSTREAM       the bytes unchanged                    the received package as it came
//   CMDSET_LOCKMODULEBIN   the caller's package + its checksum    the package without its checksum
//
// No channel encryption: the cipher parameters are ignored. No I/O, no state.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

// The lock module's frame parameters: none. The protocol never reads it.
class ProtocalParam_SerialLockFPModule : public ProtocalParam
{
public:
    ~ProtocalParam_SerialLockFPModule() override;
};

class CmdProtocal_SerialLockFPModule : public CmdProtocal
{
public:
    static constexpr uint8_t kSync[2] = {0xEF, 0x01};
    static constexpr uint64_t kSyncLen = sizeof(kSync);
    // Sync, address, identifier and LEN.
    static constexpr uint64_t kHeaderLen = 9;
    static constexpr uint64_t kChecksumLen = 2;
    // Largest body LEN can announce (LEN counts the checksum too).
    static constexpr uint64_t kMaxBodyLen = 0xFFFF - kChecksumLen;

    // Package identifiers on the wire.
    static constexpr uint8_t kIdCommand = 0x01;
    static constexpr uint8_t kIdData = 0x02;
    static constexpr uint8_t kIdAcknowledgement = 0x07;
    static constexpr uint8_t kIdEndOfData = 0x08;

    CmdProtocal_SerialLockFPModule() = default;
    ~CmdProtocal_SerialLockFPModule() override;

    // Stores 2; ARGUMENTBAD for a null pointer.
    CosRet getSyncByteLen(uint64_t *len) override;
    // OK when the data opens with EF 01; null data, fewer than 2 bytes and a
    // mismatch are all ARGUMENTBAD.
    CosRet checkSyncBytes(const uint8_t *data, uint64_t len) override;

    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    // Package from the set's fields. ARGUMENTBAD for a null set or outLen,
    // NOT_SUPPORTED for a package type other than 1 to 4, DATA_LEN_ERROR for
    // a body LEN cannot announce.
    CosRet wrapCmd_LockModule(const CmdSet_LockModule *set, uint8_t *out, uint64_t *outLen);
    // The bytes unchanged; a length without data is ARGUMENTBAD.
    CosRet wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen);
    // The caller's package (more than 8 bytes) followed by the sum of its
    // bytes from offset 6; nothing in it is checked.
    CosRet wrapCmd_LockModuleBin(const CmdSet_LockModuleBin *set, uint8_t *out, uint64_t *outLen);

    // Splits a received package into the set's fields. ARGUMENTBAD for null
    // input or set; RECEIVE_DATA_INVALID for 10 bytes or less, wrong sync
    // bytes, a LEN beyond the bytes received, a checksum mismatch, an unknown
    // identifier or a LEN too small for the package kind.
    CosRet unwrapCmd_LockModule(const uint8_t *in, uint64_t inLen, CmdSet_LockModule *set);
    // The received bytes as they came.
    CosRet unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set);
    // The package without its last two bytes, after the LEN and checksum
    // checks (sync bytes not checked); 10 bytes or less is ARGUMENTBAD.
    CosRet unwrapCmd_LockModuleBin(const uint8_t *in, uint64_t inLen, CmdSet_LockModuleBin *set);

    // 16-bit sum of the bytes, modulo 65536.
    static uint16_t checksum(const uint8_t *data, uint64_t len);
};
