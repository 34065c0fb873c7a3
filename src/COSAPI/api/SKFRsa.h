// The RSA operations of the key-store members, each one descriptor of the
// cryptographic frame (SKFCrypto.h):
//   - genExtRSAKey (80 52): the device makes a key pair and sends all of it,
//     private part included, in the clear over the bus into the caller's
//     private-key record. Meant for keys the caller must hold; genRSAKeyPair
//     keeps the private key on the device.
//   - genRSAKeyPair (80 54), importRSAKeyPair (80 56): key pairs of a
//     container; the public key and the enveloped pair pass unread.
//   - RSASignData (80 58), RSAVerify (80 5E): P1 2 for a nonzero mode flag,
//     else 1; P2 the hash code (ids 1, 2, 4 -> 1, 2, 3).
//   - RSAExportSessionKey (80 5A), RSAExportSessionKeyEx (80 5C): a session
//     key encrypted under a caller's public key. The handle is stored before
//     the output step, so a size query or a short buffer also hands it out:
//     the key then exists on the device and the caller must destroy it.
//   - extRSAPubKeyOperation (80 60), extRSAPriKeyOperation (80 62): raw RSA
//     with a key the caller sends. The private operation sends the whole
//     private key at every call: for exportable keys only.
// Payloads and replies are wiped by the frame; no key byte is logged.
#pragma once
#include <cstddef>
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"
#include "SKFCrypto.h"

// An RSA key pair held by the caller (1,164 bytes). Values stand at the start
// of their fields, bits/8 bytes for modulus and private exponent, bits/16 for
// the five CRT values; bytes beyond a value are the caller's. The fields hold
// a modulus of at most 2,048 bits.
struct _COSAPI_SKF_RSAPRIVATEKEYBLOB {
    uint32_t AlgID;  // 0x00010000 after genExtRSAKey; never read
    uint32_t BitLen; // host byte order
    uint8_t Modulus[256];
    uint8_t PublicExponent[4]; // the device's byte order, unchanged
    uint8_t PrivateExponent[256];
    uint8_t Prime1[128];
    uint8_t Prime2[128];
    uint8_t Prime1Exponent[128];
    uint8_t Prime2Exponent[128];
    uint8_t Coefficient[128];
};
static_assert(sizeof(_COSAPI_SKF_RSAPRIVATEKEYBLOB) == 1164, "RSA private-key record");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, BitLen) == 4, "RSA record: bit length");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, Modulus) == 8, "RSA record: modulus");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, PublicExponent) == 264, "RSA record: exponent");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, PrivateExponent) == 268,
              "RSA record: private exponent");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, Prime1) == 524, "RSA record: prime 1");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, Prime2) == 652, "RSA record: prime 2");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, Prime1Exponent) == 780, "RSA record: prime 1 exponent");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, Prime2Exponent) == 908, "RSA record: prime 2 exponent");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, Coefficient) == 1036, "RSA record: coefficient");

namespace skf
{

// Algorithm id genExtRSAKey stores in the record.
constexpr uint32_t kRsaAlgId = 0x00010000;
// Largest modulus the record holds.
constexpr uint32_t kRsaMaxBits = 2048;

// The reply of genExtRSAKey at `bits` (2n + 4 + 5h bytes) and its Le
// (9n + 4), with n = bits/8 and h = bits/16.
constexpr uint64_t rsaKeyReplyLength(uint32_t bits)
{
    return 2ull * (bits / 8) + 4 + 5ull * (bits / 16);
}
constexpr uint64_t rsaKeyLe(uint32_t bits)
{
    return 9ull * (bits / 8) + 4;
}

// Copies a genExtRSAKey reply into `key`: RECEIVE_DATA_INVALID (nothing
// written) when the reply is shorter than rsaKeyReplyLength(bits) or bits is
// 0 or above kRsaMaxBits; bytes after the layout are ignored.
CosRet readRsaKeyReply(const uint8_t *reply, uint64_t length, uint32_t bits,
                       _COSAPI_SKF_RSAPRIVATEKEYBLOB *key);

CosRet genExtRSAKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t bits,
                    _COSAPI_SKF_RSAPRIVATEKEYBLOB *key);
CosRet genRSAKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                     uint16_t bits, uint8_t *out, uint64_t *outLength);
CosRet importRSAKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                        uint32_t symmAlg, const uint8_t *wrappedKey, uint32_t wrappedLength, uint32_t bits,
                        const uint8_t *pair, uint32_t pairLength);
CosRet RSASignData(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                   uint8_t mode, uint32_t hashAlg, const uint8_t *data, uint64_t dataLength,
                   uint8_t *signature, uint64_t *signatureLength);
CosRet RSAVerify(CryptoFrame &f, void *h, _cosDeviceContext *c, uint8_t mode, uint32_t hashAlg, uint32_t bits,
                 const uint8_t *publicKey, uint64_t publicKeyLength, const uint8_t *data, uint64_t dataLength,
                 const uint8_t *signature, uint64_t signatureLength);
CosRet RSAExportSessionKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                           uint32_t sessionAlg, uint32_t bits, const uint8_t *publicKey,
                           uint64_t publicKeyLength, uint8_t *out, uint64_t *outLength, uint16_t *keyHandle);
CosRet RSAExportSessionKeyEx(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                             uint16_t keyHandle, uint32_t bits, const uint8_t *publicKey,
                             uint64_t publicKeyLength, uint8_t *out, uint64_t *outLength);
CosRet extRSAPubKeyOperation(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits,
                             const uint8_t *publicKey, uint64_t publicKeyLength, const uint8_t *in,
                             uint64_t inLength, uint8_t *out, uint64_t *outLength);
CosRet extRSAPriKeyOperation(CryptoFrame &f, void *h, _cosDeviceContext *c,
                             const _COSAPI_SKF_RSAPRIVATEKEYBLOB *key, const uint8_t *in, uint64_t inLength,
                             uint8_t *out, uint64_t *outLength);

} // namespace skf
