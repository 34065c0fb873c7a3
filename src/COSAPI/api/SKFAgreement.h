// ECC (SM2) key agreement and ECC key-pair import of the key-store members.
// Each operation fills one CryptoDescriptor (SKFCrypto.h) and runs it through
// the member's frame.
//
// Agreement, three calls tied together by a device-issued handle:
//   1. initiator: generateAgreementDataWithECC -> its ephemeral key and an
//      agreement handle;
//   2. responder: generateAgreementDataAndKeyWithECC with the initiator's
//      public and ephemeral keys -> its ephemeral key and a session-key
//      handle;
//   3. initiator: generateKeyWithECC with the agreement handle and the
//      responder's keys -> its own session-key handle.
// Public keys go as bits(4) then the caller's bytes (their count is not
// sent); identifiers as a 4-byte length then the bytes.
//
// Every call is one exchange, a size query (absent key buffer) included: it
// starts an agreement (1) or makes a session key (2) on the device and hands
// back that handle, which the caller must use or release (destroySessionKey).
// A buffer smaller than B/4 gives BUFFER_TOO_SMALL with B/4 in the length,
// after the bit length and the handle were stored.
//
// A reply whose bit length B is 0 or not a multiple of 8, or that holds fewer
// than 8 + B/4 bytes (4 for generateKeyWithECC), is RECEIVE_DATA_INVALID with
// no out-parameter written; lengths derived from B are computed in 64 bits.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"
#include "SKFCrypto.h"

namespace skf
{

// Reply of 0x82 and 0x84: bits(4) | ephemeral key(bits/4) | field(4) |
// ignored. Writes *bits, `key` and *field only when the reply holds them all.
CosRet readAgreementReply(const ReplyView &reply, uint32_t *bits, ReplyView &key, uint32_t *field);
// Reply of 0x86: a 32-bit field whose low 16 bits are the key handle.
CosRet readKeyHandleField(const ReplyView &reply, uint16_t *keyHandle);

CosRet generateAgreementDataWithECC(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId,
                                    uint16_t containerId, uint32_t alg, const uint8_t *id, uint64_t idLength,
                                    uint32_t *bits, uint8_t *tempKey, uint64_t *tempKeyLength,
                                    uint32_t *agreementHandle);
CosRet generateAgreementDataAndKeyWithECC(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId,
                                          uint16_t containerId, uint32_t alg, uint32_t initiatorBits,
                                          const uint8_t *initiatorKey, uint64_t initiatorKeyLength,
                                          uint32_t initiatorTempBits, const uint8_t *initiatorTempKey,
                                          uint64_t initiatorTempKeyLength, const uint8_t *ownId,
                                          uint64_t ownIdLength, const uint8_t *initiatorId,
                                          uint64_t initiatorIdLength, uint32_t *bits, uint8_t *tempKey,
                                          uint64_t *tempKeyLength, uint16_t *keyHandle);
CosRet generateKeyWithECC(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                          uint32_t agreementHandle, uint32_t responderBits, const uint8_t *responderKey,
                          uint64_t responderKeyLength, uint32_t responderTempBits,
                          const uint8_t *responderTempKey, uint64_t responderTempKeyLength,
                          const uint8_t *responderId, uint64_t responderIdLength, uint16_t *keyHandle);

// importECCKeyPair: header, the host-form cipher blob of the protecting key
// (converted to device form), the public key with its bit length and the
// encrypted private key with its length; status only. The private key stays
// encrypted; the payload is wiped after the exchange.
CosRet importECCKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                        uint32_t version, uint32_t symmAlg, uint32_t bits, const uint8_t *cipherBlob,
                        uint64_t cipherBlobLength, uint32_t publicKeyBits, const uint8_t *publicKey,
                        uint64_t publicKeyLength, const uint8_t *encryptedPrivateKey,
                        uint64_t encryptedPrivateKeyLength);

} // namespace skf
