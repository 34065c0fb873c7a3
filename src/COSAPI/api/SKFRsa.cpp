/*
 * Builds each RSA command as a descriptor for the crypto frame: a build callback checks arguments
 * and writes the request payload and P1, P2 or Le, an optional reply callback checks or trims the
 * device's reply, and an optional store callback writes results into caller memory. outputTo hands
 * the frame the caller's output buffer and length, leaving the size query and the copy to it.
 * readRsaKeyReply lays a generated key's reply into the fixed private-key record, and
 * bitsFitRecord bounds every bit length used to size copies in or out of that record.
 */
#include "SKFRsa.h"

#include <cstring>

namespace skf
{
namespace
{

uint8_t modeP1(uint8_t mode)
{
    // A nonzero mode selects P1 2, zero selects P1 1.
    return mode != 0 ? 2 : 1;
}

bool bitsFitRecord(uint32_t bits)
{
    // Zero is refused along with anything above kRsaMaxBits, because readRsaKeyReply and
    // extRSAPriKeyOperation size their copies from bits.
    return bits != 0 && bits <= kRsaMaxBits;
}

// The whole reply is the output.
CosRet wholeReply(const ReplyView &reply, ReplyView &out)
{
    out = reply;
    return CosRet::OK;
}

} // namespace

CosRet readRsaKeyReply(const uint8_t *reply, uint64_t length, uint32_t bits,
                       _COSAPI_SKF_RSAPRIVATEKEYBLOB *key)
{
    // Every check comes before the first copy, so on failure the record is left untouched.
    if (key == nullptr || !bitsFitRecord(bits) || reply == nullptr || length < rsaKeyReplyLength(bits))
        return CosRet::RECEIVE_DATA_INVALID;
    // E.g. bits 2048: n 256, h 128; the reply must hold 2*256 + 4 + 5*128 = 1156 bytes, filling
    // every field of the record exactly.
    const size_t n = bits / 8;
    const size_t h = bits / 16;
    const uint8_t *p = reply;
    // take copies the next count bytes and advances p, so the calls below fix the reply's order:
    // modulus, exponent, private exponent, then the five CRT values.
    const auto take = [&p](uint8_t *field, size_t count) {
        std::memcpy(field, p, count);
        p += count;
    };
    take(key->Modulus, n);
    // The public exponent is four bytes whatever bits is.
    take(key->PublicExponent, 4);
    take(key->PrivateExponent, n);
    take(key->Prime1, h);
    take(key->Prime2, h);
    take(key->Prime1Exponent, h);
    take(key->Prime2Exponent, h);
    take(key->Coefficient, h);
    // AlgID and BitLen are set only after all values are copied.
    key->AlgID = kRsaAlgId;
    key->BitLen = bits;
    return CosRet::OK;
}

CosRet genExtRSAKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t bits,
                    _COSAPI_SKF_RSAPRIVATEKEYBLOB *key)
{
    CryptoDescriptor d(CryptoOp::genExtRSAKey);
    d.build = [&](CryptoRequest &r) {
        // A modulus above 2,048 bits does not fit the record: refused here,
        // before the device makes a key that could not be delivered.
        if (key == nullptr || !bitsFitRecord(bits))
            return CosRet::ARGUMENTBAD;
        r.payload.u16(bits);
        // Le asks for 9n + 4 bytes, more than the 2n + 4 + 5h the reply must hold: 2308 against
        // 1156 at 2048 bits.
        r.le = rsaKeyLe(bits);
        return CosRet::OK;
    };
    d.reply = [&](const ReplyView &reply, ReplyView &) {
        // Only a minimum length is enforced; bytes past the layout pass here and readRsaKeyReply
        // ignores them.
        return reply.length < rsaKeyReplyLength(bits) ? CosRet::RECEIVE_DATA_INVALID : CosRet::OK;
    };
    // Written only once the whole exchange succeeded.
    d.store = [&](const ReplyView &reply) { readRsaKeyReply(reply.data, reply.length, bits, key); };
    return f.run(h, c, d);
}

CosRet genRSAKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                     uint16_t bits, uint8_t *out, uint64_t *outLength)
{
    CryptoDescriptor d(CryptoOp::genRSAKeyPair);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (bits == 0)
            return CosRet::ARGUMENTBAD;
        // Payload is app, container and bits, 16 bits each; the whole reply goes to the caller's
        // buffer.
        r.payload.u16(app).u16(container).u16(bits);
        return CosRet::OK;
    };
    d.reply = wholeReply;
    return f.run(h, c, d);
}

CosRet importRSAKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                        uint32_t symmAlg, const uint8_t *wrappedKey, uint32_t wrappedLength, uint32_t bits,
                        const uint8_t *pair, uint32_t pairLength)
{
    // No output and no reply rule: the returned status is the only result.
    CryptoDescriptor d(CryptoOp::importRSAKeyPair);
    d.build = [&](CryptoRequest &r) {
        if (bits == 0 || pairLength == 0 || wrappedLength == 0 || wrappedKey == nullptr || pair == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(app).u16(container).u32(symmAlg);
        // The wrapped key and the pair each carry a length prefix, with bits between them.
        r.payload.lengthAndBytes(wrappedKey, wrappedLength).u32(bits).lengthAndBytes(pair, pairLength);
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet RSASignData(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                   uint8_t mode, uint32_t hashAlg, const uint8_t *data, uint64_t dataLength,
                   uint8_t *signature, uint64_t *signatureLength)
{
    CryptoDescriptor d(CryptoOp::RSASignData);
    d.outputTo(signature, signatureLength);
    d.build = [&](CryptoRequest &r) {
        if (data == nullptr)
            return CosRet::ARGUMENTBAD;
        r.p1 = modeP1(mode);
        // hashCode writes the P2 code and fails for an unknown id, which is refused as
        // ARGUMENTBAD.
        if (!hashCode(hashAlg, r.p2))
            return CosRet::ARGUMENTBAD;
        // data goes without a length prefix, filling the payload to its end.
        r.payload.u16(app).u16(container).bytes(data, dataLength);
        return CosRet::OK;
    };
    d.reply = wholeReply;
    return f.run(h, c, d);
}

CosRet RSAVerify(CryptoFrame &f, void *h, _cosDeviceContext *c, uint8_t mode, uint32_t hashAlg, uint32_t bits,
                 const uint8_t *publicKey, uint64_t publicKeyLength, const uint8_t *data, uint64_t dataLength,
                 const uint8_t *signature, uint64_t signatureLength)
{
    CryptoDescriptor d(CryptoOp::RSAVerify);
    d.build = [&](CryptoRequest &r) {
        // The signature must be exactly bits/8 bytes, e.g. 256 for 2048 bits; any other length is
        // ARGUMENTBAD.
        const uint32_t s = bits >> 3;
        if (data == nullptr || signature == nullptr || publicKey == nullptr || signatureLength != s)
            return CosRet::ARGUMENTBAD;
        r.p1 = modeP1(mode);
        if (!hashCode(hashAlg, r.p2))
            return CosRet::ARGUMENTBAD;
        // The signature's length field is 16 bits; a longer signature
        // would not fit one APDU either.
        if (s > 0xFFFF)
            return CosRet::DATA_LEN_ERROR;
        // Order: bits, the public key with no prefix, the data with its length, then a 16-bit
        // signature length and the signature.
        r.payload.u32(bits).bytes(publicKey, publicKeyLength).lengthAndBytes(data, dataLength);
        r.payload.u16(static_cast<uint16_t>(s)).bytes(signature, signatureLength);
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet RSAExportSessionKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                           uint32_t sessionAlg, uint32_t bits, const uint8_t *publicKey,
                           uint64_t publicKeyLength, uint8_t *out, uint64_t *outLength, uint16_t *keyHandle)
{
    CryptoDescriptor d(CryptoOp::RSAExportSessionKey);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (keyHandle == nullptr || publicKey == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(app).u16(container).u32(sessionAlg).u32(bits).bytes(publicKey, publicKeyLength);
        return CosRet::OK;
    };
    // The handle is stored before the output step decides, so a size query
    // and a short buffer deliver it too.
    d.reply = [&](const ReplyView &reply, ReplyView &key) {
        if (reply.data == nullptr || reply.length < 2)
            return CosRet::RECEIVE_DATA_INVALID;
        *keyHandle = static_cast<uint16_t>(reply.data[0] << 8 | reply.data[1]);
        key = {reply.data + 2, reply.length - 2};
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet RSAExportSessionKeyEx(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                             uint16_t keyHandle, uint32_t bits, const uint8_t *publicKey,
                             uint64_t publicKeyLength, uint8_t *out, uint64_t *outLength)
{
    CryptoDescriptor d(CryptoOp::RSAExportSessionKeyEx);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (publicKey == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(app).u16(container).u16(keyHandle).u32(bits).bytes(publicKey, publicKeyLength);
        // Le asks for one RSA block, bits/8 bytes, e.g. 256 at 2048 bits.
        r.le = bits >> 3;
        return CosRet::OK;
    };
    d.reply = wholeReply;
    return f.run(h, c, d);
}

CosRet extRSAPubKeyOperation(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits,
                             const uint8_t *publicKey, uint64_t publicKeyLength, const uint8_t *in,
                             uint64_t inLength, uint8_t *out, uint64_t *outLength)
{
    CryptoDescriptor d(CryptoOp::extRSAPubKeyOperation);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (in == nullptr || publicKey == nullptr)
            return CosRet::ARGUMENTBAD;
        // The public key goes bare and the input with a length prefix.
        r.payload.u32(bits).bytes(publicKey, publicKeyLength).lengthAndBytes(in, inLength);
        return CosRet::OK;
    };
    d.reply = wholeReply;
    return f.run(h, c, d);
}

CosRet extRSAPriKeyOperation(CryptoFrame &f, void *h, _cosDeviceContext *c,
                             const _COSAPI_SKF_RSAPRIVATEKEYBLOB *key, const uint8_t *in, uint64_t inLength,
                             uint8_t *out, uint64_t *outLength)
{
    CryptoDescriptor d(CryptoOp::extRSAPriKeyOperation);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (in == nullptr || key == nullptr)
            return CosRet::ARGUMENTBAD;
        // The values are read from their fields with lengths from the bit
        // length: above 2,048 bits they would run past the record.
        const uint32_t bits = key->BitLen;
        if (!bitsFitRecord(bits))
            return CosRet::ARGUMENTBAD;
        // E.g. BitLen 1024 sends 128 bytes each of modulus and private exponent and 64 of each CRT
        // value, in record order, then the input with its length.
        const uint64_t b = bits / 8;
        const uint64_t hb = bits / 16;
        r.payload.u32(bits)
            .bytes(key->Modulus, b)
            .bytes(key->PublicExponent, 4)
            .bytes(key->PrivateExponent, b);
        r.payload.bytes(key->Prime1, hb).bytes(key->Prime2, hb).bytes(key->Prime1Exponent, hb);
        r.payload.bytes(key->Prime2Exponent, hb).bytes(key->Coefficient, hb).lengthAndBytes(in, inLength);
        return CosRet::OK;
    };
    d.reply = wholeReply;
    return f.run(h, c, d);
}

} // namespace skf
