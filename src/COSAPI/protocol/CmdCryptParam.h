// A transport's channel cipher: algorithm, mode, key and IV. The API objects
// hand a pointer to it to the command protocol only while the channel is
// encrypted; the protocols pick their cipher by family and do not read the
// two identifiers.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "CommUtil_KeyedCipher.h"

// Cipher identifiers as the device APIs set them (3 with mode 2: SM4-CBC of
// the module channel; 2 with mode 1: AES-256-ECB of the disks).
typedef uint32_t _CmdCryptAlgID;
typedef uint32_t _CmdCryptMode;

class CmdCryptParam
{
public:
    // Size of each owned buffer: the longest key or IV accepted.
    static constexpr uint64_t kBufferSize = 128;

    CmdCryptParam() = default;
    // Wipes and releases both buffers.
    ~CmdCryptParam();
    CmdCryptParam(const CmdCryptParam &) = delete;
    CmdCryptParam &operator=(const CmdCryptParam &) = delete;

    // Makes whichever of the two buffers is missing (zero-filled).
    CosRet allocBuffers();

    // Stores algorithm and mode, then the key and then the IV. A NULL or empty
    // key or IV keeps the stored one; one longer than 128 bytes is refused with
    // DATA_LEN_ERROR and not stored (a key stored before a refused IV stays).
    CosRet setSymmKey(_CmdCryptAlgID algorithm, _CmdCryptMode mode, const uint8_t *key, uint64_t keyLength,
                      const uint8_t *iv, uint64_t ivLength);

    uint8_t *m_key = nullptr;
    uint64_t m_keyLen = 0;
    uint8_t *m_iv = nullptr;
    uint64_t m_ivLen = 0;
    _CmdCryptAlgID m_algID = 0;
    _CmdCryptMode m_mode = 0;
    // Channel byte of the HID e-wallet framing; 0 for every other family.
    uint8_t m_channelID = 0;
    // The module channel's SM4-CBC under m_key, kept between messages; it
    // follows m_key by itself.
    mutable CommUtil_KeyedSm4Cbc m_channelCipher;
};
