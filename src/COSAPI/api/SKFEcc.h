// The ECC (SM2) operations of the key-store members: key pairs, signatures,
// public-key export, encryption and session-key export. Each fills one
// CryptoDescriptor (SKFCrypto.h) and runs it through the member's frame.
//
// Also the home of the ECC cipher blob's two forms and their conversion,
// shared by every operation that sends or receives a cipher text:
//   device form: bits(4) | point X,Y (bits/4) | hash(32) | L(4) | cipher(L)
//   host form:   point X,Y (bits/4) | hash(32) | cipher   (SM2's C1|C3|C2
//                without the 04 byte of C1; bits travels beside it)
//
// Lengths taken from replies (bits, L, P) are combined in 64 bits, so a
// field announcing nearly 4 GiB cannot wrap past the reply's end. Bit
// lengths that give empty or meaningless byte forms (0, not a multiple of 8)
// are refused: as an argument with ARGUMENTBAD before anything is sent, in a
// reply with RECEIVE_DATA_INVALID.
#pragma once
#include <cstdint>
#include <vector>

#include "COSCommon.h"
#include "DeviceContext.h"
#include "SKFCrypto.h"

namespace skf
{

// A byte buffer that is wiped before it is released (it may hold a cipher
// text's plain parts, a private key or a session key).
class WipedBytes
{
public:
    WipedBytes() = default;
    ~WipedBytes();
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    std::vector<uint8_t> &bytes() { return m_bytes; }
    const uint8_t *data() const { return m_bytes.data(); }
    uint64_t size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// True for a bit length whose byte forms are meaningful: nonzero and a
// multiple of 8.
constexpr bool eccBitsUsable(uint32_t bits)
{
    return bits != 0 && bits % 8 == 0;
}

// Host form of `n` bytes to device form, appended to `w`: bits (unless
// `withBits` is false: extECCDecrypt sends it apart), point, hash, the cipher
// length L = n - bits/4 - 32 and the cipher. ARGUMENTBAD when n < bits/4 + 32
// (nothing appended); a cipher too long for one data field is the writer's
// DATA_LEN_ERROR.
CosRet eccBlobHostToDevice(uint32_t bits, const uint8_t *blob, uint64_t n, BeWriter &w, bool withBits = true);

// Device form at the head of `reply` (`m` bytes) to host form in `host`.
// `trailer` bytes must follow the blob (2 for eccExportSessionKey's key
// handle). *bits receives the bits field as soon as it is read and found
// usable; `*end` (when given) the offset just past the cipher bytes.
// RECEIVE_DATA_INVALID for a reply shorter than its fields announce or a bits
// field of 0 or not a multiple of 8.
CosRet eccBlobDeviceToHost(const uint8_t *reply, uint64_t m, uint64_t trailer, uint32_t *bits,
                           WipedBytes &host, uint64_t *end = nullptr);

// Reply readers of the operations (the frame's reply rules), over the reply's
// data; each names the output bytes within the reply.
// eccSignData: bits(4) | signature(bits/4) | ignored. *bits stored once read
// and usable.
CosRet readEccSignatureReply(const ReplyView &reply, uint32_t *bits, ReplyView &signature);
// exportPublicKey: bits(4) | key(n). n == bits/4 sets *eccFlag 1, n == bits/8
// + 4 sets 0 (the ECC test first), else RECEIVE_DATA_INVALID with bits
// stored; bits 0 is refused with nothing stored.
CosRet readPublicKeyReply(const ReplyView &reply, uint32_t *bits, uint8_t *eccFlag, ReplyView &key);
// extECCDecrypt: P(4) | plain(P) | ignored.
CosRet readLengthPrefixedReply(const ReplyView &reply, ReplyView &plain);

// The operations, as the members call them. Argument order as in SKFAPI.
CosRet genECCKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                     uint32_t bits, uint8_t *publicKey, uint64_t *publicKeyLength);
CosRet eccSignData(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                   uint8_t signType, const uint8_t *signerId, uint64_t signerIdLength, const uint8_t *data,
                   uint64_t dataLength, uint32_t *bits, uint8_t *signature, uint64_t *signatureLength);
CosRet eccVerify(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits, const uint8_t *publicKey,
                 uint64_t publicKeyLength, const uint8_t *data, uint64_t dataLength, const uint8_t *signature,
                 uint64_t signatureLength);
CosRet eccExportSessionKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId,
                           uint16_t containerId, uint32_t alg, const uint8_t *publicKey,
                           uint64_t publicKeyLength, uint32_t publicKeyBits, uint32_t *blobBits, uint8_t *out,
                           uint64_t *outLength, uint16_t *keyHandle);
CosRet eccExportSessionKeyEx(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId,
                             uint16_t containerId, uint16_t keyHandle, uint32_t publicKeyBits,
                             const uint8_t *publicKey, uint64_t publicKeyLength, uint32_t *blobBits,
                             uint8_t *out, uint64_t *outLength);
CosRet extECCEncrypt(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits, const uint8_t *publicKey,
                     uint64_t publicKeyLength, const uint8_t *plain, uint64_t plainLength, uint32_t *blobBits,
                     uint8_t *out, uint64_t *outLength);
// extECCDecrypt and extECCSign send the caller's private key in the clear
// inside the command: use them only with keys that may leave the key store
// (exportable keys). The payload is wiped once the exchange is over.
CosRet extECCDecrypt(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits, const uint8_t *privateKey,
                     uint64_t privateKeyLength, const uint8_t *cipherBlob, uint64_t cipherBlobLength,
                     uint8_t *out, uint64_t *outLength);
CosRet extECCSign(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits, const uint8_t *privateKey,
                  uint64_t privateKeyLength, const uint8_t *data, uint64_t dataLength, uint8_t *signature,
                  uint64_t *signatureLength);
CosRet exportPublicKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                       uint8_t keyPairSelector, uint8_t *eccFlag, uint32_t *bits, uint8_t *publicKey,
                       uint64_t *publicKeyLength);

} // namespace skf
