// The bytes a module and its host exchange over the vendor-class bulk pipes,
// written from the module's side: the USB envelope, the module frame with its
// CRC-16/KERMIT, the boot loader's APDUs, and the channel cipher. Tests use the
// builders to talk to a SimModule and the parsers to read what it answers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fpsim
{

using Bytes = std::vector<uint8_t>;
using Key16 = std::array<uint8_t, 16>;

// Envelope: "VRQL" C0, body length L (big-endian u16), L body bytes.
constexpr std::array<uint8_t, 5> kEnvelopeTag = {0x56, 0x52, 0x51, 0x4C, 0xC0};
constexpr size_t kEnvelopeHeader = 7;
// Module frame: EF 01 FF FF, 00, flag, LEN (BE16), payload, CRC (BE16).
constexpr std::array<uint8_t, 4> kFrameSync = {0xEF, 0x01, 0xFF, 0xFF};
constexpr size_t kFrameOverhead = 10;
constexpr uint8_t kFlagEncrypted = 0x01;

// CRC-16/KERMIT (reflected 0x1021, init 0, no final xor). The wire carries it
// high byte first: "123456789" -> 0x2189 -> 21 89.
uint16_t crc16Kermit(const uint8_t *data, size_t len);
inline uint16_t crc16Kermit(const Bytes &b)
{
    return crc16Kermit(b.data(), b.size());
}

Bytes envelope(const Bytes &body);
Bytes moduleFrame(uint8_t flag, const Bytes &payload);

// A plain module command in its envelope: cmd || data as the payload.
Bytes commandRequest(uint8_t cmd, const Bytes &data = {});
// The same on a keyed channel: the payload is SM4-CBC/PKCS#7 under key and iv.
Bytes encryptedCommandRequest(uint8_t cmd, const Bytes &data, const Key16 &key, const Key16 &iv);

// Loader APDUs in the envelope (no 00 before the 16-bit lengths).
Bytes apduRequest(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint16_t le);
Bytes apduRequest(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data);

enum class WireError {
    None,
    TooShort,      // fewer bytes than the header needs
    BadTag,        // envelope prefix is not "VRQL" C0
    LengthPastEnd, // a length field runs past the bytes received
    BadLength,     // a length field disagrees with the bytes it frames
    BadCrc,
    NoKey,     // an encrypted frame but no channel key to read it
    BadCipher, // decryption failed (padding, block size)
    EmptyPayload,
};

// The body of one envelope; bytes after it are ignored.
WireError parseEnvelope(const Bytes &in, Bytes &body);

// A module frame as one whole envelope body (LEN + 10 must equal its size).
struct Frame {
    uint8_t flag = 0;
    Bytes payload; // as sent (ciphertext when flag bit 0 is set)
};
WireError parseFrame(const Bytes &body, Frame &out);

// A module reply read the way a host reads it: envelope, frame, CRC, and the
// payload decrypted when its flag says so (key and iv may then not be null).
struct ModuleReply {
    WireError error = WireError::None;
    bool encrypted = false;
    uint8_t status = 0;
    Bytes data;
};
ModuleReply parseModuleReply(const Bytes &in, const Key16 *key = nullptr, const Key16 *iv = nullptr);

// A loader reply: data, then SW1 SW2.
struct ApduReply {
    WireError error = WireError::None;
    uint16_t sw = 0;
    Bytes data;
};
ApduReply parseApduReply(const Bytes &in);

// SM4-CBC with PKCS#7 padding (always 1..16 bytes added).
Bytes sm4CbcEncrypt(const Key16 &key, const Key16 &iv, const Bytes &plain);
// False on a bad length or bad padding; `plain` is then left empty.
bool sm4CbcDecrypt(const Key16 &key, const Key16 &iv, const Bytes &cipher, Bytes &plain);

// SM2 encryption of a channel key to a module public key (X || Y, 64 bytes),
// laid out C1x(32) C1y(32) C3(32) C2 — the data of the 0xB5 command. Empty on
// failure.
Bytes sm2WrapKey(const std::array<uint8_t, 64> &publicKey, const Bytes &key);

} // namespace fpsim
