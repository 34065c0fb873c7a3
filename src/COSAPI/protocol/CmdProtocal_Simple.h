// Three small command protocols without channel encryption, parameter records
// or state:
//
// - CmdProtocal_SerialSimple: raw byte streams over a serial line, no framing.
// - CmdProtocal_SerialJRX: the serial boot loader's text lines. A request is
//   'U', the body and a line feed; the body is a text command as given or a
//   binary command as upper-case hex digits. A reply line is 'U', an even
//   number of hex digits (either case) and a line feed; the decoded bytes end
//   in the 2-byte status word, high byte first.
// - CmdProtocal_USBMockSPI: USB-to-SPI bridge frames, by CmdSet_Simplest's
//   kind: 1 = command, 16-bit big-endian data length, data; 2 = command,
//   16-bit big-endian value; anything else = the command byte alone. A reply
//   is a status byte followed by data.
//
// All follow CmdProtocal's conventions (dispatch by set name, size queries,
// BUFFER_TOO_SMALL for a short output or reply buffer).
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

// The three protocols read no frame parameters; their records are empty.
class ProtocalParam_SerialSimple : public ProtocalParam
{
};

class ProtocalParam_SerialJRX : public ProtocalParam
{
};

class ProtocalParam_USBMockSPI : public ProtocalParam
{
public:
    ProtocalParam_USBMockSPI();
    ~ProtocalParam_USBMockSPI() override;
};

// Accepts "CMDSET_BINSTREAM": the request goes out unchanged, every received
// byte is the reply.
class CmdProtocal_SerialSimple : public CmdProtocal
{
public:
    ~CmdProtocal_SerialSimple() override;

    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    CosRet wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen);
    CosRet unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set);
};

// Accepts "CMDSET_JRXTEXTCMD" and "CMDSET_JRXBINCMD" in that order. Malformed
// reply lines (short, wrong lead or end, odd or non-hex body, fewer than two
// decoded bytes) are ARGUMENTBAD, as the loader's line reader reports them.
class CmdProtocal_SerialJRX : public CmdProtocal
{
public:
    static constexpr uint8_t kLead = 0x55; // 'U'
    static constexpr uint8_t kEnd = 0x0A;  // line feed
    // Shortest reply line: the lead, the four digits of the status word and
    // the line feed.
    static constexpr uint64_t kMinReplyLine = 6;

    ~CmdProtocal_SerialJRX() override;

    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    CosRet wrapCmd_JRXTextCmd(const CmdSet_JRXTextCmd *set, uint8_t *out, uint64_t *outLen);
    CosRet wrapCmd_JRXBinCmd(const CmdSet_JRXBinCmd *set, uint8_t *out, uint64_t *outLen);
    CosRet unwrapCmd_JRXTextCmd(const uint8_t *in, uint64_t inLen, CmdSet_JRXTextCmd *set);
    CosRet unwrapCmd_JRXBinCmd(const uint8_t *in, uint64_t inLen, CmdSet_JRXBinCmd *set);
};

// Accepts "CMDSET_SIMPLEST". An empty reply is RECEIVE_DATA_INVALID.
class CmdProtocal_USBMockSPI : public CmdProtocal
{
public:
    ~CmdProtocal_USBMockSPI() override;

    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    CosRet wrapCmd_Simplest(const CmdSet_Simplest *set, uint8_t *out, uint64_t *outLen);
    CosRet unwrapCmd_Simplest(const uint8_t *in, uint64_t inLen, CmdSet_Simplest *set);
};
