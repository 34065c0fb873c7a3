// OpenSSL behind the simulator: the channel cipher, the SM2 key wrap of 0xB5,
// the SM2 signature of 0xB4, SHA-256 for firmware images and random bytes.
#pragma once
#include "fpsim/Wire.h"

#include <array>
#include <cstdint>

namespace fpsim::detail
{

// SM4-CBC with PKCS#7 padding; false (and `out` empty) on any failure.
bool sm4Cbc(bool encrypt, const Key16 &key, const Key16 &iv, const Bytes &in, Bytes &out);

// SM2 encryption to a public key (X || Y), output C1x C1y C3 C2.
bool sm2Encrypt(const std::array<uint8_t, 64> &publicKey, const Bytes &msg, Bytes &out);
// SM2 decryption of C1x C1y C3 C2 with the module's test private key.
bool sm2DecryptWithTestKey(const Bytes &cipher, Bytes &msg);
std::array<uint8_t, 64> sm2TestPublicKey();
// SM2 signature r || s (32 bytes each) with the module's test private key,
// over a 32-byte value taken as the digest itself.
bool sm2SignWithTestKey(const Bytes &digest, Bytes &signature);

std::array<uint8_t, 32> sha256(const uint8_t *data, size_t len);
void randomBytes(uint8_t *out, size_t len);

} // namespace fpsim::detail
