/*
 * Builds and parses the module frame: sync bytes, a zero byte, a flag byte, a big-endian payload
 * length, the payload, and a big-endian crc16_calc value over the payload. Given a cipher record,
 * appendFrame encrypts the payload with the record's channel cipher and sets the encrypted flag,
 * and readPayload decrypts it again. Each public builder runs inside appendOrRollBack, so on
 * failure the caller's frame keeps its earlier bytes and gains none. The SModule and UART parsers
 * read through ModuleFrame_ReadPayload, then split the payload into status or status word and
 * data.
 */
#include "CmdProtocal_ModuleFrame.h"

#include <new>
#include <openssl/crypto.h>

#include "CmdProtocal_Crc16.h"
#include "CmdProtocal_Wipe.h"
#include "CommUtil_Crypto.h"

namespace
{

// The channel cipher block. Ciphertext is a whole number of blocks.
constexpr uint64_t kCipherBlock = 16;

uint16_t readBe16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void appendBe16(std::vector<uint8_t> &v, uint16_t value)
{
    v.push_back(static_cast<uint8_t>(value >> 8));
    v.push_back(static_cast<uint8_t>(value & 0xFF));
}

using cmdprotocal::WipeOnExit;

// Cipher parameters the channel can use: key and IV present, 16 bytes each.
bool channelReady(const CmdCryptParam &crypt)
{
    return crypt.m_key != nullptr && crypt.m_iv != nullptr && crypt.m_keyLen >= kModuleFrameChannelKeyLen &&
           crypt.m_ivLen >= kModuleFrameChannelIvLen;
}

// SM4-CBC with PKCS#7 padding over len (> 0) bytes. `out` is sized to len plus
// one block, the most either direction can produce; *produced receives the
// bytes written.
CosRet channelCipher(const CmdCryptParam &crypt, const uint8_t *in, uint64_t len, bool encrypt,
                     std::vector<uint8_t> &out, uint64_t *produced)
{
    if (!channelReady(crypt))
        return CosRet::ARGUMENTBAD;
    // Example: 17 plain bytes encrypt to 32, which fits the 33-byte buffer.
    out.assign(len + kCipherBlock, 0);
    uint64_t outLen = out.size();
    const uint32_t rc =
        crypt.m_channelCipher.run(crypt.m_key, crypt.m_iv, in, len, out.data(), &outLen, encrypt ? 1 : 0);
    if (rc != 0)
        return COSCommon_ConvertRet(static_cast<UtilRet>(rc));
    // A cipher that reports more bytes than the buffer holds is reported as CRYPTO_FAIL.
    if (outLen > out.size())
        return CosRet::CRYPTO_FAIL;
    *produced = outLen;
    return CosRet::OK;
}

CosRet appendFrame(const CmdCryptParam *crypt, const uint8_t *payload, uint64_t len,
                   std::vector<uint8_t> &frame)
{
    if (payload == nullptr && len != 0)
        return CosRet::ARGUMENTBAD;
    // With a cipher record the plain limit is kModuleFrameMaxPlainEncrypted. The ciphertext is
    // checked against kModuleFrameMaxPayload after encryption.
    if (len > (crypt != nullptr ? kModuleFrameMaxPlainEncrypted : kModuleFrameMaxPayload))
        return CosRet::DATA_LEN_ERROR;

    std::vector<uint8_t> cipher;
    const uint8_t *sent = payload;
    uint64_t sentLen = len;
    if (crypt != nullptr) {
        // The channel pads even an empty payload to one block, but the cipher
        // wrapper takes no empty input; no command sends one.
        if (len == 0)
            return CosRet::ARGUMENTBAD;
        const CosRet rc = channelCipher(*crypt, payload, len, true, cipher, &sentLen);
        if (rc != CosRet::OK)
            return rc;
        // The ciphertext must be whole blocks within kModuleFrameMaxPayload. Otherwise CRYPTO_FAIL
        // is returned and nothing is appended.
        if (sentLen > kModuleFrameMaxPayload || sentLen % kCipherBlock != 0)
            return CosRet::CRYPTO_FAIL;
        sent = cipher.data();
    }

    // The CRC covers the bytes actually sent, which are the ciphertext when encrypted. It never
    // covers the sync or header bytes.
    const uint16_t crc = crc16_calc(sent, sentLen);
    frame.reserve(frame.size() + kModuleFrameOverhead + sentLen);
    // Header order is sync, a zero byte, the flag, then LEN. readPayload takes the flag from
    // offset 5 and LEN from offset 6.
    frame.insert(frame.end(), kModuleFrameSync, kModuleFrameSync + sizeof(kModuleFrameSync));
    frame.push_back(0x00);
    frame.push_back(crypt != nullptr ? kModuleFrameFlagEncrypted : 0x00);
    appendBe16(frame, static_cast<uint16_t>(sentLen));
    if (sentLen != 0)
        frame.insert(frame.end(), sent, sent + sentLen);
    appendBe16(frame, crc);
    return CosRet::OK;
}

// Runs a builder and restores `frame` to its former size when it fails or
// runs out of memory.
template <typename F> CosRet appendOrRollBack(std::vector<uint8_t> &frame, F build)
{
    const size_t before = frame.size();
    CosRet rc;
    try {
        rc = build();
    } catch (const std::bad_alloc &) {
        rc = CosRet::HOST_MEMORY;
    }
    // Bytes appended before a failure are cut back, so a half-written frame never stays in the
    // caller's vector.
    if (rc != CosRet::OK)
        frame.resize(before);
    return rc;
}

CosRet readPayload(const CmdCryptParam *crypt, const uint8_t *frame, uint64_t n, ModuleFrameLayout layout,
                   std::vector<uint8_t> &payload)
{
    if (frame == nullptr)
        return CosRet::ARGUMENTBAD;
    // Status frames need a header, at least one payload byte and a CRC;
    // APDU frames are measured by LEN, which needs the header and the CRC.
    const uint64_t shortest =
        layout == ModuleFrameLayout::Status ? kModuleFrameOverhead + 1 : kModuleFrameOverhead;
    if (n < shortest)
        return CosRet::RECEIVE_DATA_INVALID;

    // In Status frames LEN need only fit, and the CRC comes from the last two bytes of n, so extra
    // bytes may sit between body and CRC. In Exact frames the CRC follows the body directly and
    // ends the frame.
    const uint64_t len = readBe16(frame + 6);
    if (layout == ModuleFrameLayout::Status ? len + kModuleFrameOverhead > n
                                            : len + kModuleFrameOverhead != n)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint8_t *body = frame + kModuleFrameHeaderLen;
    const uint16_t received = readBe16(layout == ModuleFrameLayout::Status ? frame + n - 2 : body + len);
    if (crc16_calc(body, len) != received)
        return CosRet::RECEIVE_DATA_INVALID;

    // The flag must match the caller. A plain frame on an encrypted exchange is
    // RECEIVE_DATA_INVALID, and an encrypted frame without cipher parameters is ARGUMENTBAD.
    const bool encrypted = (frame[5] & kModuleFrameFlagEncrypted) != 0;
    if (!encrypted) {
        if (crypt != nullptr)
            return CosRet::RECEIVE_DATA_INVALID;
        payload.assign(body, body + len);
        return CosRet::OK;
    }
    if (crypt == nullptr)
        return CosRet::ARGUMENTBAD;
    // An encrypted body cannot be empty, because the channel cipher takes no empty input.
    if (len == 0)
        return CosRet::RECEIVE_DATA_INVALID;
    std::vector<uint8_t> plain;
    WipeOnExit wipe{plain};
    uint64_t plainLen = 0;
    const CosRet rc = channelCipher(*crypt, body, len, false, plain, &plainLen);
    if (rc != CosRet::OK)
        return rc;
    // Only the plainLen bytes the cipher produced are kept, not the rest of the larger scratch
    // buffer.
    payload.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plainLen));
    return CosRet::OK;
}

} // namespace

CosRet ModuleFrame_Build(const CmdCryptParam *crypt, const uint8_t *payload, uint64_t len,
                         std::vector<uint8_t> &frame)
{
    return appendOrRollBack(frame, [&] { return appendFrame(crypt, payload, len, frame); });
}

CosRet ModuleFrame_BuildSModule(const CmdCryptParam *crypt, const CmdSet_SModule &set,
                                std::vector<uint8_t> &frame)
{
    if (set.m_data == nullptr && set.m_dataLen != 0)
        return CosRet::ARGUMENTBAD;
    // The payload is the command byte plus the data, so the data must stay below
    // kModuleFrameMaxPayload for the sum to fit. appendFrame then applies the encrypted limit when
    // crypt is set.
    if (set.m_dataLen >= kModuleFrameMaxPayload)
        return CosRet::DATA_LEN_ERROR;
    return appendOrRollBack(frame, [&] {
        // The command byte and data are joined first, so appendFrame encrypts and CRC-checks them
        // as one payload.
        std::vector<uint8_t> plain;
        WipeOnExit wipe{plain};
        plain.reserve(1 + set.m_dataLen);
        plain.push_back(set.m_cmd);
        if (set.m_dataLen != 0)
            plain.insert(plain.end(), set.m_data, set.m_data + set.m_dataLen);
        return appendFrame(crypt, plain.data(), plain.size(), frame);
    });
}

CosRet ModuleFrame_BuildUartUKeyEx(const CmdCryptParam *crypt, const CmdSet_UartUKeyEx &set,
                                   std::vector<uint8_t> &frame)
{
    uint64_t apduLen = 0;
    // The first serialize call only sizes the APDU, so an oversized one is refused before any
    // buffer is allocated.
    CosRet rc = set.serialize(nullptr, &apduLen);
    if (rc != CosRet::OK)
        return rc;
    if (apduLen > kModuleFrameMaxPayload)
        return CosRet::DATA_LEN_ERROR;
    return appendOrRollBack(frame, [&] {
        std::vector<uint8_t> plain(apduLen);
        WipeOnExit wipe{plain};
        uint64_t written = plain.size();
        const CosRet serialized = set.serialize(plain.data(), &written);
        if (serialized != CosRet::OK)
            return serialized;
        // Only the bytes that serialize reports as written go into the frame.
        return appendFrame(crypt, plain.data(), written, frame);
    });
}

CosRet ModuleFrame_BuildSModuleBin(const CmdSet_SModuleBin &set, std::vector<uint8_t> &frame)
{
    // The caller supplies its own header, and the frame is copied whole and never encrypted. The
    // CRC covers only the bytes after kModuleFrameHeaderLen.
    if (set.m_data == nullptr || set.m_dataLen <= kModuleFrameHeaderLen)
        return CosRet::ARGUMENTBAD;
    return appendOrRollBack(frame, [&] {
        const uint16_t crc =
            crc16_calc(set.m_data + kModuleFrameHeaderLen, set.m_dataLen - kModuleFrameHeaderLen);
        frame.reserve(frame.size() + set.m_dataLen + 2);
        frame.insert(frame.end(), set.m_data, set.m_data + set.m_dataLen);
        appendBe16(frame, crc);
        return CosRet::OK;
    });
}

CosRet ModuleFrame_ReadPayload(const CmdCryptParam *crypt, const uint8_t *frame, uint64_t n,
                               ModuleFrameLayout layout, std::vector<uint8_t> &payload)
{
    // readPayload allocates the payload and plain buffers. An allocation failure becomes
    // HOST_MEMORY instead of an exception.
    try {
        return readPayload(crypt, frame, n, layout, payload);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
}

CosRet ModuleFrame_ParseSModule(const CmdCryptParam *crypt, const uint8_t *frame, uint64_t n,
                                CmdSet_SModule &set)
{
    std::vector<uint8_t> payload;
    WipeOnExit wipe{payload};
    const CosRet rc = ModuleFrame_ReadPayload(crypt, frame, n, ModuleFrameLayout::Status, payload);
    if (rc != CosRet::OK)
        return rc;
    // A Status frame may carry LEN 0, so the payload can be empty and hold no status byte.
    if (payload.empty())
        return CosRet::RECEIVE_DATA_INVALID;
    // Example: payload 00 41 42 gives m_status 0x00 and data 41 42.
    set.m_status = payload[0];
    return set.setInData(payload.data() + 1, payload.size() - 1);
}

CosRet ModuleFrame_ParseUartUKeyEx(const CmdCryptParam *crypt, const uint8_t *frame, uint64_t n,
                                   CmdSet_UartUKeyEx &set)
{
    std::vector<uint8_t> payload;
    WipeOnExit wipe{payload};
    const CosRet rc = ModuleFrame_ReadPayload(crypt, frame, n, ModuleFrameLayout::Exact, payload);
    if (rc != CosRet::OK)
        return rc;
    // SW1 SW2 end the payload. Example: payload 61 62 90 00 gives m_sw 0x9000 and data 61 62.
    if (payload.size() < 2)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t dataLen = payload.size() - 2;
    set.m_sw = readBe16(payload.data() + dataLen);
    return set.setInData(payload.data(), dataLen);
}

CosRet ModuleFrame_ParseSModuleBin(const uint8_t *frame, uint64_t n, CmdSet_SModuleBin &set)
{
    // No cipher is used here. Too short an input is ARGUMENTBAD, where readPayload would give
    // RECEIVE_DATA_INVALID.
    if (frame == nullptr || n < kModuleFrameOverhead + 1)
        return CosRet::ARGUMENTBAD;
    const uint64_t len = readBe16(frame + 6);
    if (len + kModuleFrameOverhead > n)
        return CosRet::RECEIVE_DATA_INVALID;
    // As in the Status layout, the CRC is read from the last two bytes of n and compared with the
    // CRC of the LEN bytes after the header.
    if (crc16_calc(frame + kModuleFrameHeaderLen, len) != readBe16(frame + n - 2))
        return CosRet::RECEIVE_DATA_INVALID;
    // The set receives the frame from its first byte, header included, up to but not including the
    // last two bytes.
    return set.setInData(frame, n - 2);
}
