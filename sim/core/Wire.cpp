/*
 * Builds and reads the simulator's wire formats: an envelope (tag, big-endian u16 length, body)
 * that wraps either a module frame (sync, a zero byte, flag, u16 length, payload, CRC-16/Kermit of
 * the payload) or an APDU body. The request builders put the frame inside the envelope. The reply
 * parsers undo the layers in reverse: envelope, then frame, then SM4-CBC decryption when the
 * frame's flag has the encrypted bit set. In a module reply the first plain byte is the status and
 * the rest is the data.
 */
#include "fpsim/Wire.h"

#include "Crypto.h"

namespace fpsim
{

namespace
{

// Lookup table for the reflected polynomial 0x8408, built at compile time so that crc16Kermit
// handles each data byte with a single lookup.
struct CrcTable {
    uint16_t t[256];
    constexpr CrcTable() : t()
    {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t r = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k)
                r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
            t[i] = r;
        }
    }
};
constexpr CrcTable kCrc;
static_assert(kCrc.t[1] == 0x1189 && kCrc.t[255] == 0x0F78, "reflected CCITT table");

void putBe16(Bytes &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

} // namespace

uint16_t crc16Kermit(const uint8_t *data, size_t len)
{
    // The initial value is 0 and there is no final XOR; because the register is reflected, its low
    // byte is the one combined with each data byte.
    uint16_t r = 0;
    for (size_t i = 0; i < len; ++i)
        r = static_cast<uint16_t>((r >> 8) ^ kCrc.t[(r ^ data[i]) & 0xFF]);
    return r;
}

Bytes envelope(const Bytes &body)
{
    Bytes out(kEnvelopeTag.begin(), kEnvelopeTag.end());
    // The big-endian length counts the body only, not the tag or the length bytes themselves.
    putBe16(out, static_cast<uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes moduleFrame(uint8_t flag, const Bytes &payload)
{
    Bytes out(kFrameSync.begin(), kFrameSync.end());
    out.push_back(0x00);
    out.push_back(flag);
    putBe16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC covers the payload alone, which is the ciphertext for encrypted frames, and not the
    // header before it.
    putBe16(out, crc16Kermit(payload));
    return out;
}

Bytes commandRequest(uint8_t cmd, const Bytes &data)
{
    Bytes payload{cmd};
    payload.insert(payload.end(), data.begin(), data.end());
    return envelope(moduleFrame(0x00, payload));
}

Bytes encryptedCommandRequest(uint8_t cmd, const Bytes &data, const Key16 &key, const Key16 &iv)
{
    Bytes payload{cmd};
    payload.insert(payload.end(), data.begin(), data.end());
    // The command byte is encrypted together with its data, so only the flag and the length travel
    // in the clear.
    return envelope(moduleFrame(kFlagEncrypted, sm4CbcEncrypt(key, iv, payload)));
}

Bytes apduRequest(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint16_t le)
{
    Bytes body{cla, ins, p1, p2};
    // With no data, the two bytes after the header carry Le; the other overload puts the data
    // length there instead.
    putBe16(body, le);
    return envelope(body);
}

Bytes apduRequest(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data)
{
    Bytes body{cla, ins, p1, p2};
    putBe16(body, static_cast<uint16_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    return envelope(body);
}

WireError parseEnvelope(const Bytes &in, Bytes &body)
{
    if (in.size() < kEnvelopeHeader)
        return WireError::TooShort;
    for (size_t i = 0; i < kEnvelopeTag.size(); ++i)
        if (in[i] != kEnvelopeTag[i])
            return WireError::BadTag;
    // The length field follows the tag at offsets 5 and 6; any bytes past the stated length are
    // ignored.
    size_t len = be16(&in[5]);
    if (kEnvelopeHeader + len > in.size())
        return WireError::LengthPastEnd;
    body.assign(in.begin() + kEnvelopeHeader,
                in.begin() + static_cast<std::ptrdiff_t>(kEnvelopeHeader + len));
    return WireError::None;
}

WireError parseFrame(const Bytes &body, Frame &out)
{
    if (body.size() < kFrameOverhead)
        return WireError::TooShort;
    size_t len = be16(&body[6]);
    // Unlike the envelope, the frame must match its length field exactly, so trailing bytes fail
    // as BadLength.
    if (len + kFrameOverhead != body.size())
        return WireError::BadLength;
    const uint8_t *payload = body.data() + 8;
    if (crc16Kermit(payload, len) != be16(payload + len))
        return WireError::BadCrc;
    out.flag = body[5];
    out.payload.assign(payload, payload + len);
    return WireError::None;
}

ModuleReply parseModuleReply(const Bytes &in, const Key16 *key, const Key16 *iv)
{
    ModuleReply r;
    Bytes body;
    Frame f;
    if ((r.error = parseEnvelope(in, body)) != WireError::None)
        return r;
    if ((r.error = parseFrame(body, f)) != WireError::None)
        return r;
    Bytes plain;
    if (f.flag & kFlagEncrypted) {
        r.encrypted = true;
        // An encrypted reply with no key or IV fails as NoKey, but r.encrypted stays set so the
        // caller can tell why.
        if (key == nullptr || iv == nullptr) {
            r.error = WireError::NoKey;
            return r;
        }
        if (!sm4CbcDecrypt(*key, *iv, f.payload, plain)) {
            r.error = WireError::BadCipher;
            return r;
        }
    } else {
        plain = std::move(f.payload);
    }
    // The payload must hold at least the status byte; for example, plain {00 AA} gives status 0x00
    // and data {AA}.
    if (plain.empty()) {
        r.error = WireError::EmptyPayload;
        return r;
    }
    r.status = plain[0];
    r.data.assign(plain.begin() + 1, plain.end());
    return r;
}

ApduReply parseApduReply(const Bytes &in)
{
    ApduReply r;
    Bytes body;
    if ((r.error = parseEnvelope(in, body)) != WireError::None)
        return r;
    if (body.size() < 2) {
        r.error = WireError::TooShort;
        return r;
    }
    // The status word is the last two bytes and everything before it is data; for example, body
    // {01 02 90 00} gives sw 0x9000 and data {01 02}.
    r.sw = be16(&body[body.size() - 2]);
    r.data.assign(body.begin(), body.end() - 2);
    return r;
}

Bytes sm4CbcEncrypt(const Key16 &key, const Key16 &iv, const Bytes &plain)
{
    Bytes out;
    detail::sm4Cbc(true, key, iv, plain, out);
    return out;
}

bool sm4CbcDecrypt(const Key16 &key, const Key16 &iv, const Bytes &cipher, Bytes &plain)
{
    return detail::sm4Cbc(false, key, iv, cipher, plain);
}

Bytes sm2WrapKey(const std::array<uint8_t, 64> &publicKey, const Bytes &key)
{
    Bytes out;
    detail::sm2Encrypt(publicKey, key, out);
    return out;
}

} // namespace fpsim
