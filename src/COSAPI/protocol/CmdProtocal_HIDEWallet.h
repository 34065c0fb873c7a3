// The HID e-wallet protocol. The frames are the HID key protocol's APDU and
// byte-stream frames; while the transport's channel is encrypted (a cipher
// record is passed) short and extended APDUs and byte streams travel as an
// encrypted body, both ways:
//
//   n (2 bytes, big-endian) || the n plain bytes || k bytes of value k,
//   k = (16 - (n + 2) mod 16) mod 16, AES-256-CBC without cipher padding
//   under the record's key (32 bytes) and IV.
//
// Little-endian extended APDUs (loader images) always travel plain. The
// parameter record is not read: the transport frames the reports.
#pragma once
#include <cstdint>

#include "CmdProtocal.h"

class CmdProtocal_HIDEWallet : public CmdProtocal
{
public:
    // Largest plain payload the 2-byte length of a body announces.
    static constexpr uint64_t kMaxPlain = 0xFFFF;

    CmdProtocal_HIDEWallet() = default;
    ~CmdProtocal_HIDEWallet() override;

    // Sets, in dispatch order: UKEY, UKEYEX, UKEYEX_LITTLEENDIAN, BINSTREAM.
    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

    // Body of `n` plain bytes, encrypted. ARGUMENTBAD for n 0 or a missing
    // input, key, IV or length pointer; DATA_LEN_ERROR above kMaxPlain. A null
    // `out` stores only the size; a smaller capacity stores the size and gives
    // BUFFER_TOO_SMALL.
    static CosRet encryptData(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint64_t n,
                              uint8_t *out, uint64_t *outLen);
    // Decrypts a body and checks it: fewer than 2 bytes, a length past the
    // body or a padding byte other than the padding count gives
    // RECEIVE_DATA_INVALID. ARGUMENTBAD for size 0 or missing pointers; a
    // null `out` stores the body size; a capacity below the body size stores
    // it and gives BUFFER_TOO_SMALL. On success the n plain bytes and n.
    static CosRet decryptData(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint64_t size,
                              uint8_t *out, uint64_t *outLen);
};
