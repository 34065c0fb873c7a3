// SM2 on the recommended 256-bit curve with OpenSSL 3.0 EVP, in the raw byte
// forms a key store speaks: public key X||Y (64 bytes), private key d (32
// bytes), signature r||s (64 bytes), cipher text X||Y||C3||C2 (C1 without
// its 04 byte, then the SM3 hash, then the cipher bytes). OpenSSL's DER forms
// are converted with BN_bn2binpad(..., 32). Used by the key-store simulator's
// ECC commands and by tests that check its answers on the host.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace fpsim::keystore::sm2
{

using Bytes = std::vector<uint8_t>;
using Key = std::shared_ptr<EVP_PKEY>;

constexpr size_t kPointBytes = 64;
constexpr size_t kScalarBytes = 32;
constexpr size_t kHashBytes = 32;

// A fresh key pair; null on failure.
Key generate();
// A public key from X||Y; null unless it is a point of the curve.
Key fromPublic(const Bytes &xy);
// A key pair from d (its public point computed); null for a d out of range.
Key fromPrivate(const Bytes &d);
// X||Y and d of a key (empty on failure or when the key has no private part).
Bytes publicXY(const EVP_PKEY *key);
Bytes privateD(const EVP_PKEY *key);

// Z of GB/T 32918 for an identifier and X||Y; e = SM3(Z || message).
Bytes z(const Bytes &id, const Bytes &xy);
Bytes digestE(const Bytes &id, const Bytes &xy, const Bytes &message);

// Signature r||s over the 32-byte digest e; empty on failure.
Bytes signDigest(EVP_PKEY *key, const Bytes &e);
// True when r||s verifies over e.
bool verifyDigest(EVP_PKEY *key, const Bytes &e, const Bytes &rs);

// Cipher text in raw form; empty on failure.
Bytes encrypt(EVP_PKEY *key, const Bytes &plain);
// Plain text of a raw cipher text; false on failure.
bool decrypt(EVP_PKEY *key, const Bytes &raw, Bytes &plain);

// DER forms <-> raw forms (empty on malformed input).
Bytes signatureToRaw(const Bytes &der);
Bytes signatureToDer(const Bytes &rs);
Bytes cipherToRaw(const Bytes &der);
Bytes cipherToDer(const Bytes &raw);

} // namespace fpsim::keystore::sm2
