// The fingerprint-module frame, shared by the USB envelope, HID, serial,
// mass-storage bridge and Bluetooth protocols, which add only their own
// framing around it. All multi-byte fields are big-endian:
//
//   offset  size  field
//   0       4     sync EF 01 FF FF (not checked on replies)
//   4       1     reserved 00
//   5       1     flag; bit 0: payload encrypted on the channel
//   6       2     LEN: payload bytes as sent (ciphertext length when encrypted)
//   8       LEN   payload: command byte and data (requests), status byte and
//                 data (replies), or an extended APDU and its reply
//   8+LEN   2     CRC-16/KERMIT over the payload as sent, high byte first
//
// Channel encryption is SM4-CBC with PKCS#7 padding under the 16-byte key and
// IV of the exchange's CmdCryptParam. The IV is used as held, so every frame
// starts a fresh chain. On a keyed channel a reply must be encrypted: a plain
// reply is refused, so that a peer cannot step around the channel key.
//
// Builders append to a byte vector and leave it as it was on failure.
// Parsers read only the n bytes they are given. A reply that fails its CRC or
// padding check is reported with its code and never asked for again: a
// repeated command could act twice on the module.
#pragma once
#include <cstdint>
#include <vector>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"

constexpr uint8_t kModuleFrameSync[4] = {0xEF, 0x01, 0xFF, 0xFF};
constexpr uint64_t kModuleFrameHeaderLen = 8;
constexpr uint64_t kModuleFrameOverhead = 10; // header and CRC
constexpr uint8_t kModuleFrameFlagEncrypted = 0x01;
// Largest payload LEN can express, and the largest plain payload that still
// fits once padded to whole cipher blocks.
constexpr uint64_t kModuleFrameMaxPayload = 0xFFFF;
constexpr uint64_t kModuleFrameMaxPlainEncrypted = 0xFFEF;
// Key and IV bytes the channel cipher uses.
constexpr uint64_t kModuleFrameChannelKeyLen = 16;
constexpr uint64_t kModuleFrameChannelIvLen = 16;

// Frame around a plain payload, encrypted when `crypt` is given (flag 01),
// else sent as it is (flag 00). ARGUMENTBAD for a null payload with a length,
// or for cipher parameters without a 16-byte key and IV; DATA_LEN_ERROR when
// the payload as sent would not fit LEN; cipher failures converted.
CosRet ModuleFrame_Build(const CmdCryptParam *crypt, const uint8_t *payload, uint64_t len,
                         std::vector<uint8_t> &frame);

// Request of CmdSet_SModule: payload = command byte, then the data.
// ARGUMENTBAD for a data length without data.
CosRet ModuleFrame_BuildSModule(const CmdCryptParam *crypt, const CmdSet_SModule &set,
                                std::vector<uint8_t> &frame);

// Request of CmdSet_UartUKeyEx: payload = the serialised APDU; serialiser
// failures are returned unchanged.
CosRet ModuleFrame_BuildUartUKeyEx(const CmdCryptParam *crypt, const CmdSet_UartUKeyEx &set,
                                   std::vector<uint8_t> &frame);

// Request of CmdSet_SModuleBin: the caller's frame (more than 8 bytes, else
// ARGUMENTBAD) followed by the CRC over its bytes from offset 8. Never
// encrypted.
CosRet ModuleFrame_BuildSModuleBin(const CmdSet_SModuleBin &set, std::vector<uint8_t> &frame);

// Where a reply frame's CRC sits.
enum class ModuleFrameLayout : uint8_t {
    // Status replies: LEN + 10 may fall short of n; the CRC is the last two
    // bytes of the frame.
    Status,
    // APDU replies: LEN + 10 equals n; the CRC follows the payload.
    Exact,
};

// Checks a reply frame of n bytes and yields its payload, decrypted when the
// flag says so. RECEIVE_DATA_INVALID for a frame too short to hold a header
// and a CRC (Status: under 11 bytes), a LEN beyond the frame (Exact: a LEN
// that does not fill it), a CRC mismatch, an empty encrypted payload or a
// plain payload on a keyed channel; ARGUMENTBAD for a null frame or an
// encrypted payload without cipher parameters; a bad padding is the cipher
// wrapper's failure, converted (CRYPTO_FAIL).
CosRet ModuleFrame_ReadPayload(const CmdCryptParam *crypt, const uint8_t *frame, uint64_t n,
                               ModuleFrameLayout layout, std::vector<uint8_t> &payload);

// Reply of CmdSet_SModule: first payload byte to m_status, the rest as reply
// data. RECEIVE_DATA_INVALID for an empty payload.
CosRet ModuleFrame_ParseSModule(const CmdCryptParam *crypt, const uint8_t *frame, uint64_t n,
                                CmdSet_SModule &set);

// Reply of CmdSet_UartUKeyEx: the last two payload bytes to m_sw (SW1 high),
// the bytes before them as reply data. RECEIVE_DATA_INVALID for a payload
// under 2 bytes.
CosRet ModuleFrame_ParseUartUKeyEx(const CmdCryptParam *crypt, const uint8_t *frame, uint64_t n,
                                   CmdSet_UartUKeyEx &set);

// Reply of CmdSet_SModuleBin: the frame without its CRC, never decrypted.
// ARGUMENTBAD for a null frame or one under 11 bytes; LEN and CRC checked as
// for status replies.
CosRet ModuleFrame_ParseSModuleBin(const uint8_t *frame, uint64_t n, CmdSet_SModuleBin &set);
