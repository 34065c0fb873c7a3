// Command protocol of the radio-terminal key (owned by BaseAPIEx_7315Tavrel).
// One request frame per exchange, big-endian fields:
//
//   0  "SAFE"   4  sequence number   6  type byte 1   7  type byte 2
//   8  n        10 checksum          12 n data bytes (the serialised extended
//   APDU, or the raw stream), then zeros up to the next multiple of 8192
//
// and one reply frame:
//
//   0  "EFAS"   4  sequence number   6  status (0..5)   8  n
//   10 checksum 12 n data bytes (an APDU reply ends in SW1 SW2)
//
// Checksum: 0xFFFF minus the byte sum modulo 65536, over the frame without
// its fill; the request's is taken while bytes 10 and 11 are still zero, the
// reply's leaves bytes 10 and 11 out. Bytes after a reply's data are ignored.
//
// The sequence number of a raw-stream reply must be the request's; an APDU
// reply's is not compared. Status 4 (busy) is DEV_BUSY, which the transport
// answers by reading again.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "CmdProtocal.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

class CmdProtocal_7315Tavrel : public CmdProtocal
{
public:
    static constexpr uint8_t kRequestTag[4] = {'S', 'A', 'F', 'E'};
    static constexpr uint64_t kHeaderLen = 12;
    // Requests are filled with zeros to a multiple of this.
    static constexpr uint64_t kFrameUnit = 8192;
    // The transport's request buffer is one unit: the longest data that
    // fits it.
    static constexpr uint64_t kMaxDataInOneUnit = kFrameUnit - kHeaderLen;

    CmdProtocal_7315Tavrel() = default;
    ~CmdProtocal_7315Tavrel() override;

    // CMDSET_UKEYEX and CMDSET_BINSTREAM; other names CMDSET_NOT_SUPPORT,
    // no set ARGUMENTBAD. The cipher is not read. `param` must be a
    // ProtocalParam_7315Tavrel (anything else counts as missing). Data over
    // 65,535 bytes cannot be announced: DATA_LEN_ERROR.
    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    CosRet wrapCmd_UKeyEx(const ProtocalParam_7315Tavrel *param, const CmdSet_UKeyEx *set, uint8_t *out,
                          uint64_t *outLen);
    CosRet wrapCmd_BinStream(const ProtocalParam_7315Tavrel *param, const CmdSet_BinStream *set, uint8_t *out,
                             uint64_t *outLen);
    // Checks in this order: record or input missing ARGUMENTBAD; 11 bytes or
    // fewer, or no "EFAS", RECEIVE_DATA_INVALID (no set: ARGUMENTBAD between
    // the two); a status above 5 UNKOWN, 1..5 its code; then the data
    // length, the sequence (raw streams), the checksum (DEV_CHECKDATA_FAIL).
    CosRet unwrapCmd_UKeyEx(const ProtocalParam_7315Tavrel *param, const uint8_t *in, uint64_t inLen,
                            CmdSet_UKeyEx *set);
    CosRet unwrapCmd_BinStream(const ProtocalParam_7315Tavrel *param, const uint8_t *in, uint64_t inLen,
                               CmdSet_BinStream *set);

    // The frame checksum over `length` bytes; with `skipChecksumField` the
    // bytes at offsets 10 and 11 are left out. Nothing summed gives 0xFFFF.
    static uint16_t calc_checksum(const uint8_t *data, uint64_t length, bool skipChecksumField);
    static uint16_t calc_checksum(const std::vector<uint8_t> &data);

    // Library code of a reply status: 0 OK, 1 COMMAND_INVALID, 2 DEV_TIMEOUT,
    // 3 COMMUNICATE_FAIL, 4 DEV_BUSY, 5 CMD_TYPE_INVALID, above UNKOWN.
    static CosRet statusCode(uint16_t status);

    // Appends one frame to the hex frame log. No exchange calls it, and
    // unless the build turns the log on (ZEL_TAVREL_FRAME_LOG) it writes
    // nothing and returns 0. When on: "apdu.log" in the store directory
    // (0600, no symbolic link), one line of "%02X" pairs and CR LF per
    // frame; a request whose APDU carries device-key or PIN data (INS 10,
    // 12, 16, 18, 1A) is logged as its headers alone; a line longer than the
    // buffer is cut at its end. The buffer goes to the file when full and
    // after a closing frame ("SAFE", 70 05, data 9F FF 02), which also closes
    // the file; that returns the result of closing, anything else 0.
    static int recordLog(const uint8_t *frame, uint64_t length);
};

// Sequence numbers of one API object: a 16-bit counter that starts at a
// value from getrandom() and steps by one for every operation, so that two
// operations never share a number however close in time they run. Thread-safe.
class Tavrel7315_Sequence
{
public:
    Tavrel7315_Sequence();
    uint16_t next() { return static_cast<uint16_t>(m_next.fetch_add(1, std::memory_order_relaxed)); }

private:
    std::atomic<uint32_t> m_next;
};
