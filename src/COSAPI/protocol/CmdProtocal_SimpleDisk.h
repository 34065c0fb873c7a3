// The command protocol of the fingerprint disk's boot loader. A loader
// command (CmdSet_NUQ, "CMDSET_NUQ") travels as the request bytes of the
// mass-storage transport: the command-block length, the vendor command block,
// then the command's data.
//
//   offset  size     content
//   0       1        block length: 2 without parameter bytes, else 16
//   1       1        0xFC, the vendor SCSI operation code
//   2       1        the loader command byte
//   3       0 or 14  the parameter bytes, zero-padded to the 16-byte block
//   1 + L   n        the command's data, if any
//
// A reply is the loader's raw bytes, copied into the set as they came. No
// channel cipher and no frame parameters are read.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

class CmdProtocal_SimpleDisk : public CmdProtocal
{
public:
    static constexpr uint8_t kOpcode = 0xFC;
    static constexpr uint8_t kShortBlock = 2;
    static constexpr uint8_t kLongBlock = 16;
    // Parameter bytes a 16-byte block has room for after FC and the command.
    static constexpr uint64_t kMaxParamLen = kLongBlock - 2;

    ~CmdProtocal_SimpleDisk() override;

    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    // DATA_LEN_ERROR for more than kMaxParamLen parameter bytes; ARGUMENTBAD
    // for a null set or length, or a data count without data.
    static CosRet wrapCmd_NUQ(const CmdSet_NUQ *set, uint8_t *out, uint64_t *outLen);
    static CosRet unwrapCmd_NUQ(const uint8_t *in, uint64_t inLen, CmdSet_NUQ *set);
};
