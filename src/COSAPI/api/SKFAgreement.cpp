/*
 * Builds the key-store requests for ECC key agreement and ECC key-pair import, and parses their
 * replies. Each operation fills a local CryptoDescriptor with a build step, which checks pointer
 * arguments and appends fields to the payload, an optional output destination and, where needed, a
 * reply step, then passes it to the caller's CryptoFrame::run. The lambdas capture by reference,
 * so they hold only while run executes inside the call. The two calls that answer an ephemeral key
 * share readAgreementReply.
 */
#include "SKFAgreement.h"

#include "SKFEcc.h"

namespace skf
{
namespace
{

// Reads four bytes as a big-endian u32: bytes 00 00 01 00 give 256.
uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The reply rule of the two calls that answer an ephemeral key: bits and the
// trailing field are stored before the output step, so a size query or a
// too-small buffer still hands back the handle of what the device made.
void agreementReply(CryptoDescriptor &d, uint32_t *bits, uint32_t *field)
{
    // Captures the two pointers by value, because this helper returns before the reply step runs.
    d.reply = [bits, field](const ReplyView &reply, ReplyView &o) {
        return readAgreementReply(reply, bits, o, field);
    };
}

} // namespace

// Layout is a big-endian u32 bit count b, then b/4 key bytes, then a big-endian u32 field, with
// any later bytes ignored. With b = 256, q = 64, so at least 4 + 64 + 4 = 72 bytes are needed; the
// key is bytes 4..67 and the field bytes 68..71.
CosRet readAgreementReply(const ReplyView &reply, uint32_t *bits, ReplyView &key, uint32_t *field)
{
    if (reply.data == nullptr || reply.length < 4)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint32_t b = be32(reply.data);
    const uint64_t q = static_cast<uint64_t>(b) / 4;
    // The order keeps each unsigned subtraction from wrapping: length >= 4 is already known, and
    // length - 4 - q is reached only once length - 4 >= q. On failure bits, key and field are left
    // untouched.
    if (!eccBitsUsable(b) || reply.length - 4 < q || reply.length - 4 - q < 4)
        return CosRet::RECEIVE_DATA_INVALID;
    *bits = b;
    key = {reply.data + 4, q};
    *field = be32(reply.data + 4 + q);
    return CosRet::OK;
}

CosRet readKeyHandleField(const ReplyView &reply, uint16_t *keyHandle)
{
    if (reply.data == nullptr || reply.length < 4)
        return CosRet::RECEIVE_DATA_INVALID;
    *keyHandle = static_cast<uint16_t>(reply.data[2] << 8 | reply.data[3]);
    return CosRet::OK;
}

CosRet generateAgreementDataWithECC(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId,
                                    uint16_t containerId, uint32_t alg, const uint8_t *id, uint64_t idLength,
                                    uint32_t *bits, uint8_t *tempKey, uint64_t *tempKeyLength,
                                    uint32_t *agreementHandle)
{
    CryptoDescriptor d(CryptoOp::generateAgreementDataWithECC);
    // tempKey and tempKeyLength are not checked by build; they go to the descriptor's output step.
    d.outputTo(tempKey, tempKeyLength);
    d.build = [&](CryptoRequest &r) {
        if (id == nullptr || bits == nullptr || agreementHandle == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(appId).u16(containerId).u32(alg).lengthAndBytes(id, idLength);
        return CosRet::OK;
    };
    // The reply's trailing u32 is stored whole into *agreementHandle.
    agreementReply(d, bits, agreementHandle);
    return f.run(h, c, d);
}

CosRet generateAgreementDataAndKeyWithECC(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId,
                                          uint16_t containerId, uint32_t alg, uint32_t initiatorBits,
                                          const uint8_t *initiatorKey, uint64_t initiatorKeyLength,
                                          uint32_t initiatorTempBits, const uint8_t *initiatorTempKey,
                                          uint64_t initiatorTempKeyLength, const uint8_t *ownId,
                                          uint64_t ownIdLength, const uint8_t *initiatorId,
                                          uint64_t initiatorIdLength, uint32_t *bits, uint8_t *tempKey,
                                          uint64_t *tempKeyLength, uint16_t *keyHandle)
{
    // Holds the trailing u32 before it is narrowed; it lives on this frame, which the by-reference
    // reply lambda relies on.
    uint32_t field = 0;
    CryptoDescriptor d(CryptoOp::generateAgreementDataAndKeyWithECC);
    d.outputTo(tempKey, tempKeyLength);
    d.build = [&](CryptoRequest &r) {
        if (initiatorKey == nullptr || initiatorTempKey == nullptr || ownId == nullptr ||
            initiatorId == nullptr || bits == nullptr || keyHandle == nullptr)
            return CosRet::ARGUMENTBAD;
        // Public keys go as raw bytes after their bit counts with no length of their own, while
        // the two IDs carry a length before their bytes.
        r.payload.u16(appId)
            .u16(containerId)
            .u32(alg)
            .u32(initiatorBits)
            .bytes(initiatorKey, initiatorKeyLength)
            .u32(initiatorTempBits)
            .bytes(initiatorTempKey, initiatorTempKeyLength)
            .lengthAndBytes(ownId, ownIdLength)
            .lengthAndBytes(initiatorId, initiatorIdLength);
        return CosRet::OK;
    };
    d.reply = [&](const ReplyView &reply, ReplyView &o) {
        const CosRet rc = readAgreementReply(reply, bits, o, &field);
        if (rc == CosRet::OK)
            *keyHandle = static_cast<uint16_t>(field);
        return rc;
    };
    return f.run(h, c, d);
}

CosRet generateKeyWithECC(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                          uint32_t agreementHandle, uint32_t responderBits, const uint8_t *responderKey,
                          uint64_t responderKeyLength, uint32_t responderTempBits,
                          const uint8_t *responderTempKey, uint64_t responderTempKeyLength,
                          const uint8_t *responderId, uint64_t responderIdLength, uint16_t *keyHandle)
{
    CryptoDescriptor d(CryptoOp::generateKeyWithECC);
    d.build = [&](CryptoRequest &r) {
        if (responderKey == nullptr || responderTempKey == nullptr || responderId == nullptr ||
            keyHandle == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(appId)
            .u16(containerId)
            .u32(agreementHandle)
            .u32(responderBits)
            .bytes(responderKey, responderKeyLength)
            .u32(responderTempBits)
            .bytes(responderTempKey, responderTempKeyLength)
            .lengthAndBytes(responderId, responderIdLength);
        return CosRet::OK;
    };
    // The output view is unused because this call sets no output; the result is only the handle
    // from bytes 2 and 3.
    d.reply = [&](const ReplyView &reply, ReplyView &) { return readKeyHandleField(reply, keyHandle); };
    return f.run(h, c, d);
}

CosRet importECCKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                        uint32_t version, uint32_t symmAlg, uint32_t bits, const uint8_t *cipherBlob,
                        uint64_t cipherBlobLength, uint32_t publicKeyBits, const uint8_t *publicKey,
                        uint64_t publicKeyLength, const uint8_t *encryptedPrivateKey,
                        uint64_t encryptedPrivateKeyLength)
{
    CryptoDescriptor d(CryptoOp::importECCKeyPair);
    d.build = [&](CryptoRequest &r) {
        if (encryptedPrivateKey == nullptr || publicKey == nullptr || cipherBlob == nullptr)
            return CosRet::ARGUMENTBAD;
        // The header fields go first, then eccBlobHostToDevice converts the cipher blob using
        // bits; an error from it ends the build with the payload part-written.
        r.payload.u16(appId).u16(containerId).u32(version).u32(symmAlg);
        const CosRet rc = eccBlobHostToDevice(bits, cipherBlob, cipherBlobLength, r.payload);
        if (rc != CosRet::OK)
            return rc;
        r.payload.u32(publicKeyBits)
            .bytes(publicKey, publicKeyLength)
            .lengthAndBytes(encryptedPrivateKey, encryptedPrivateKeyLength);
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

} // namespace skf
