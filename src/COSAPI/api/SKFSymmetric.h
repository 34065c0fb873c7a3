// Session keys, symmetric ciphers, MACs and digests of the key-store
// members, each one descriptor run through the cryptographic frame
// (SKFCrypto.h). The device keeps the keys and every running state; the host
// only checks arguments, builds the payload and reads the reply.
//
// Size queries (an absent output buffer) are answered on the host and send
// nothing, since a second exchange would feed the same data to the device's
// running state twice:
//   - encrypt, decrypt and their Update: input length + 16;
//   - encryptFinal, decryptFinal: input length + 32 (a held-back partial
//     block and a padding block);
//   - mac, macFinal: 16, and a capacity below 16 is refused before sending;
//   - digest, digestFinal: the hash's getAlgBlockLen length, and a smaller
//     capacity is refused before sending.
// A cipher operation whose buffer proves too small for the device's reply
// answers BUFFER_TOO_SMALL with the needed length; that call's output is lost
// on the device side, which the size query avoids.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"
#include "SKFCrypto.h"

namespace skf
{

// importSessionKey: the ECC form (eccFlag nonzero) takes the host-form blob
// (point of bits/4 bytes, 32-byte hash, cipher) and sends it in device form
// with its total length; the other form sends the length and the bytes.
CosRet importSessionKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                        uint32_t alg, uint8_t eccFlag, uint32_t bits, const uint8_t *key, uint64_t keyLength,
                        uint16_t *keyHandle);
// importSymmKey (with a key length field) and setSymmKey (without).
CosRet importSymmKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                     uint32_t alg, const uint8_t *key, uint64_t keyLength, uint16_t *keyHandle);
CosRet setSymmKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                  uint32_t alg, const uint8_t *key, uint64_t keyLength, uint16_t *keyHandle);
CosRet destroySessionKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                         uint16_t keyHandle);

// encryptInit, decryptInit and macInit (`op` names which).
CosRet symmetricInit(CryptoFrame &f, CryptoOp op, void *h, _cosDeviceContext *c, uint16_t app,
                     uint16_t container, uint16_t keyHandle, uint32_t alg, const uint8_t *iv,
                     uint64_t ivLength, uint32_t paddingType, uint32_t feedbackBits);
// The data operations of the three groups: encrypt, encryptUpdate,
// encryptFinal, decrypt, decryptUpdate, decryptFinal, mac, macUpdate (no
// output: out and outLength are ignored) and macFinal.
CosRet symmetricData(CryptoFrame &f, CryptoOp op, void *h, _cosDeviceContext *c, uint16_t app,
                     uint16_t container, uint16_t keyHandle, const uint8_t *in, uint64_t inLength,
                     uint8_t *out, uint64_t *outLength);

// Digests. digestInit sends the signer preamble when both a public key and a
// user id are given; one without the other is ARGUMENTBAD.
CosRet digestInit(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t hashAlg, uint32_t publicKeyBits,
                  const uint8_t *publicKey, uint64_t publicKeyLength, const uint8_t *userId,
                  uint64_t userIdLength);
CosRet digest(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t hashAlg, const uint8_t *data,
              uint64_t dataLength, uint8_t *out, uint64_t *outLength);
CosRet digestUpdate(CryptoFrame &f, void *h, _cosDeviceContext *c, const uint8_t *data, uint64_t dataLength);
CosRet digestFinal(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t hashAlg, const uint8_t *data,
                   uint64_t dataLength, uint8_t *out, uint64_t *outLength);

// Shortest MAC reply accepted; a shorter one is RECEIVE_DATA_INVALID.
constexpr uint64_t kMinMacReply = 4;

} // namespace skf
