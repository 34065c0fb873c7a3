/*
 * Carries out the SM2 operations declared in SKFEcc.h and converts the cipher blob between its
 * device and host forms. Each operation fills a CryptoDescriptor: a build lambda checks arguments
 * and appends the request payload, and a reply lambda checks the device reply and names the output
 * bytes. The descriptor then goes to CryptoFrame::run. The lambdas capture the function's locals
 * by reference, so they are valid only within that run. Reply readers check every announced length
 * against the bytes received before reading, and converted blobs live in a WipedBytes buffer that
 * is wiped when the operation returns.
 */
#include "SKFEcc.h"

#include <new>
#include <openssl/crypto.h>

#include "SKFAPI.h"

namespace skf
{
namespace
{

// Length of the blob's hash field, which follows the point in both forms.
constexpr uint64_t kHashBytes = 32;

// Big-endian read; the caller must already have checked that four bytes are present. The bytes 00
// 00 01 00 give 256.
uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Big-endian, as the key handle that follows an exported session key.
uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Point (or key, or signature) bytes of a bit length, in 64 bits.
uint64_t quarter(uint32_t bits)
{
    // Widened before dividing, so later sums with offsets and reply lengths stay in 64 bits. 256
    // bits gives 64 bytes: X and Y of 32 bytes each.
    return static_cast<uint64_t>(bits) / 4;
}

// A reply that announces data it does not carry (no data pointer behind a
// length) is treated as a short one.
bool readable(const ReplyView &r, uint64_t need)
{
    // A need of 0 accepts a null data pointer, so an empty view is not refused when nothing is
    // required of it.
    return r.length >= need && (need == 0 || r.data != nullptr);
}

} // namespace

WipedBytes::~WipedBytes()
{
    // OPENSSL_cleanse is a write the compiler may not drop. It runs while the vector still owns
    // its storage, before the member's own destructor frees it.
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

// ---- cipher blob forms

CosRet eccBlobHostToDevice(uint32_t bits, const uint8_t *blob, uint64_t n, BeWriter &w, bool withBits)
{
    const uint64_t q = quarter(bits);
    // With bits 256, q is 64, so a host blob needs at least 96 bytes; nothing is appended when it
    // is shorter.
    if (blob == nullptr || n < q + kHashBytes)
        return CosRet::ARGUMENTBAD;
    if (withBits)
        w.u32(bits);
    // Point and hash go as one run. For n 112 that is 96 bytes, then L 16 and the 16 cipher bytes.
    w.bytes(blob, q + kHashBytes);
    // When n equals q + 32 exactly, L is 0 and no cipher bytes follow.
    w.lengthAndBytes(blob + q + kHashBytes, n - q - kHashBytes);
    return CosRet::OK;
}

CosRet eccBlobDeviceToHost(const uint8_t *reply, uint64_t m, uint64_t trailer, uint32_t *bitsOut,
                           WipedBytes &host, uint64_t *end)
{
    if (reply == nullptr || m < 4)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint32_t bits = be32(reply);
    if (!eccBitsUsable(bits))
        return CosRet::RECEIVE_DATA_INVALID;
    // Stored before the length checks, so the caller has the bits even when the blob later proves
    // short.
    if (bitsOut != nullptr)
        *bitsOut = bits;
    const uint64_t q = quarter(bits);
    // L sits at offset 36 + q (4 bits bytes, q point bytes, 32 hash bytes). With bits 256 it is at
    // 100, and the cipher starts at 104.
    if (m < 40 + q)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t l = be32(reply + 36 + q);
    // 40 + q + l + trailer stays far below 2^64: q < 2^31, l < 2^32.
    if (m < 40 + q + l + trailer)
        return CosRet::RECEIVE_DATA_INVALID;
    std::vector<uint8_t> &b = host.bytes();
    try {
        // clear keeps the old storage, so any earlier contents are wiped first and a reused buffer
        // keeps no old plain bytes.
        OPENSSL_cleanse(b.data(), b.size());
        b.clear();
        // Reserving the whole host form up front keeps the inserts below within capacity, so they
        // do not reallocate. A failed allocation here is reported as HOST_MEMORY.
        b.reserve(q + kHashBytes + l);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
    // Skips the bits field; the point and hash stay adjacent.
    b.insert(b.end(), reply + 4, reply + 4 + q + kHashBytes);
    // Skips the L field; only the cipher bytes follow the hash.
    b.insert(b.end(), reply + 40 + q, reply + 40 + q + l);
    // Where the trailer starts. With bits 256 and L 16 this is 120, and a 2-byte trailer then
    // needs m of at least 122.
    if (end != nullptr)
        *end = 40 + q + l;
    return CosRet::OK;
}

// ---- reply readers

CosRet readEccSignatureReply(const ReplyView &reply, uint32_t *bits, ReplyView &signature)
{
    if (!readable(reply, 4))
        return CosRet::RECEIVE_DATA_INVALID;
    const uint32_t b = be32(reply.data);
    if (!eccBitsUsable(b))
        return CosRet::RECEIVE_DATA_INVALID;
    *bits = b;
    const uint64_t n = quarter(b);
    // The signature view points into the reply without copying; bytes past 4 + n are ignored.
    if (reply.length < 4 + n)
        return CosRet::RECEIVE_DATA_INVALID;
    signature = {reply.data + 4, n};
    return CosRet::OK;
}

CosRet readPublicKeyReply(const ReplyView &reply, uint32_t *bits, uint8_t *eccFlag, ReplyView &key)
{
    if (!readable(reply, 4))
        return CosRet::RECEIVE_DATA_INVALID;
    const uint32_t b = be32(reply.data);
    // Bits 0 would pass as an empty ECC key.
    if (b == 0)
        return CosRet::RECEIVE_DATA_INVALID;
    *bits = b;
    // readable guaranteed at least 4 bytes, so this cannot wrap.
    const uint64_t n = reply.length - 4;
    // The ECC test comes first. Bits 32 with 8 key bytes matches both rules (32/4 and 32/8 + 4)
    // and is taken as ECC. Bits 1024 with 132 bytes gives flag 0. Unlike the signature reader,
    // only bits 0 is refused here.
    if (n == quarter(b))
        *eccFlag = 1;
    else if (n == static_cast<uint64_t>(b) / 8 + 4)
        *eccFlag = 0;
    else
        return CosRet::RECEIVE_DATA_INVALID;
    key = {reply.data + 4, n};
    return CosRet::OK;
}

CosRet readLengthPrefixedReply(const ReplyView &reply, ReplyView &plain)
{
    if (!readable(reply, 4))
        return CosRet::RECEIVE_DATA_INVALID;
    // P is at most 2^32 - 1 and is added in 64 bits, so 4 + P cannot wrap.
    const uint64_t p = be32(reply.data);
    if (reply.length < 4 + p)
        return CosRet::RECEIVE_DATA_INVALID;
    plain = {reply.data + 4, p};
    return CosRet::OK;
}

// ---- operations

CosRet genECCKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                     uint32_t bits, uint8_t *publicKey, uint64_t *publicKeyLength)
{
    CryptoDescriptor d(CryptoOp::genECCKeyPair);
    d.outputTo(publicKey, publicKeyLength);
    // Every exchange makes a new key pair: a size query is answered on the
    // host, and a buffer too small for the key is refused before one is made.
    d.sizeQuery = SizeQuery::HostStrict;
    // The size answered from bits: 256 bits gives 64 bytes.
    d.hostSize = quarter(bits);
    d.build = [&](CryptoRequest &r) {
        // Checked here because bits also sets the exact reply length below.
        if (!eccBitsUsable(bits))
            return CosRet::ARGUMENTBAD;
        r.payload.u16(appId).u16(containerId).u32(bits);
        return CosRet::OK;
    };
    d.reply = [&](const ReplyView &reply, ReplyView &out) {
        // The length must be exact: bits 256 requires a 64-byte reply. readable adds the null-data
        // check.
        if (!readable(reply, quarter(bits)) || reply.length != quarter(bits))
            return CosRet::RECEIVE_DATA_INVALID;
        out = {reply.data, reply.length};
        return CosRet::OK;
    };
    // The lambdas refer to this call's arguments, which stay alive until run returns.
    return f.run(h, c, d);
}

CosRet eccSignData(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                   uint8_t signType, const uint8_t *signerId, uint64_t signerIdLength, const uint8_t *data,
                   uint64_t dataLength, uint32_t *bits, uint8_t *signature, uint64_t *signatureLength)
{
    CryptoDescriptor d(CryptoOp::eccSignData);
    d.outputTo(signature, signatureLength);
    d.build = [&](CryptoRequest &r) {
        // bits is written by the reply reader, so it must be given.
        if (bits == nullptr || data == nullptr)
            return CosRet::ARGUMENTBAD;
        const CosRet rc = f.api.checkSignType(signType);
        if (rc != CosRet::OK)
            return rc;
        r.p1 = signType;
        r.payload.u16(appId).u16(containerId);
        // Only sign type 1 carries a length-prefixed signer ID between the container and the data.
        // The data goes without a length and fills the rest of the payload.
        if (signType == 1) {
            if (signerId == nullptr)
                return CosRet::ARGUMENTBAD;
            r.payload.lengthAndBytes(signerId, signerIdLength);
        }
        r.payload.bytes(data, dataLength);
        return CosRet::OK;
    };
    d.reply = [&](const ReplyView &reply, ReplyView &out) { return readEccSignatureReply(reply, bits, out); };
    return f.run(h, c, d);
}

CosRet eccVerify(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits, const uint8_t *publicKey,
                 uint64_t publicKeyLength, const uint8_t *data, uint64_t dataLength, const uint8_t *signature,
                 uint64_t signatureLength)
{
    CryptoDescriptor d(CryptoOp::eccVerify);
    d.build = [&](CryptoRequest &r) {
        if (data == nullptr || signature == nullptr || publicKey == nullptr)
            return CosRet::ARGUMENTBAD;
        // Key and signature are sent raw, and only the data carries a length.
        r.payload.u32(bits).bytes(publicKey, publicKeyLength);
        r.payload.lengthAndBytes(data, dataLength).bytes(signature, signatureLength);
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet eccExportSessionKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId,
                           uint16_t containerId, uint32_t alg, const uint8_t *publicKey,
                           uint64_t publicKeyLength, uint32_t publicKeyBits, uint32_t *blobBits, uint8_t *out,
                           uint64_t *outLength, uint16_t *keyHandle)
{
    // Declared before d, so it outlives the descriptor whose reply rule fills it. The output view
    // points into host.
    WipedBytes host;
    CryptoDescriptor d(CryptoOp::eccExportSessionKey);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (keyHandle == nullptr || blobBits == nullptr || publicKey == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(appId).u16(containerId).u32(alg).bytes(publicKey, publicKeyLength).u32(publicKeyBits);
        return CosRet::OK;
    };
    // The bits and the handle are stored before the output step: the key
    // exists on the device also when the caller's buffer proves too small.
    d.reply = [&](const ReplyView &reply, ReplyView &o) {
        uint64_t end = 0;
        // A trailer of 2 makes sure the key handle's bytes are present at end.
        const CosRet rc = eccBlobDeviceToHost(reply.data, reply.length, 2, blobBits, host, &end);
        if (rc != CosRet::OK)
            return rc;
        *keyHandle = be16(reply.data + end);
        o = {host.data(), host.size()};
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

namespace
{

// The reply rule of the operations that answer a bare cipher blob.
void blobReply(CryptoDescriptor &d, uint32_t *blobBits, WipedBytes &host)
{
    // blobBits is captured by value because the parameter is gone once blobReply returns. host is
    // captured by reference, so the caller's WipedBytes must outlive the run. A trailer of 0 lets
    // any extra reply bytes pass unread.
    d.reply = [blobBits, &host](const ReplyView &reply, ReplyView &o) {
        const CosRet rc = eccBlobDeviceToHost(reply.data, reply.length, 0, blobBits, host);
        if (rc == CosRet::OK)
            o = {host.data(), host.size()};
        return rc;
    };
}

} // namespace

CosRet eccExportSessionKeyEx(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId,
                             uint16_t containerId, uint16_t keyHandle, uint32_t publicKeyBits,
                             const uint8_t *publicKey, uint64_t publicKeyLength, uint32_t *blobBits,
                             uint8_t *out, uint64_t *outLength)
{
    WipedBytes host;
    CryptoDescriptor d(CryptoOp::eccExportSessionKeyEx);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (blobBits == nullptr || publicKey == nullptr)
            return CosRet::ARGUMENTBAD;
        // The device expects the existing key's handle before the wrapping public key.
        r.payload.u16(appId)
            .u16(containerId)
            .u16(keyHandle)
            .u32(publicKeyBits)
            .bytes(publicKey, publicKeyLength);
        return CosRet::OK;
    };
    blobReply(d, blobBits, host);
    return f.run(h, c, d);
}

CosRet extECCEncrypt(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits, const uint8_t *publicKey,
                     uint64_t publicKeyLength, const uint8_t *plain, uint64_t plainLength, uint32_t *blobBits,
                     uint8_t *out, uint64_t *outLength)
{
    WipedBytes host;
    CryptoDescriptor d(CryptoOp::extECCEncrypt);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (blobBits == nullptr || plain == nullptr || publicKey == nullptr)
            return CosRet::ARGUMENTBAD;
        // The plain text is length-prefixed; the reply is a device-form blob converted by
        // blobReply.
        r.payload.u32(bits).bytes(publicKey, publicKeyLength).lengthAndBytes(plain, plainLength);
        return CosRet::OK;
    };
    blobReply(d, blobBits, host);
    return f.run(h, c, d);
}

CosRet extECCDecrypt(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits, const uint8_t *privateKey,
                     uint64_t privateKeyLength, const uint8_t *cipherBlob, uint64_t cipherBlobLength,
                     uint8_t *out, uint64_t *outLength)
{
    CryptoDescriptor d(CryptoOp::extECCDecrypt);
    d.outputTo(out, outLength);
    d.build = [&](CryptoRequest &r) {
        if (cipherBlob == nullptr || privateKey == nullptr)
            return CosRet::ARGUMENTBAD;
        // One bits field serves the key and the blob: it heads the payload.
        r.payload.u32(bits).bytes(privateKey, privateKeyLength);
        // withBits is false because bits already heads the payload. A blob shorter than bits/4 +
        // 32 is ARGUMENTBAD.
        return eccBlobHostToDevice(bits, cipherBlob, cipherBlobLength, r.payload, false);
    };
    // The plain view points into the reply; bytes past P are ignored.
    d.reply = [](const ReplyView &reply, ReplyView &o) { return readLengthPrefixedReply(reply, o); };
    return f.run(h, c, d);
}

CosRet extECCSign(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t bits, const uint8_t *privateKey,
                  uint64_t privateKeyLength, const uint8_t *data, uint64_t dataLength, uint8_t *signature,
                  uint64_t *signatureLength)
{
    CryptoDescriptor d(CryptoOp::extECCSign);
    d.outputTo(signature, signatureLength);
    d.build = [&](CryptoRequest &r) {
        // Checked here because bits also sets the signature length taken from the reply.
        if (data == nullptr || privateKey == nullptr || !eccBitsUsable(bits))
            return CosRet::ARGUMENTBAD;
        r.payload.u32(bits).bytes(privateKey, privateKeyLength).lengthAndBytes(data, dataLength);
        return CosRet::OK;
    };
    // The bare signature; bytes after it are ignored.
    d.reply = [&](const ReplyView &reply, ReplyView &o) {
        if (!readable(reply, quarter(bits)))
            return CosRet::RECEIVE_DATA_INVALID;
        // Only the first bits/4 bytes are taken: 64 for bits 256.
        o = {reply.data, quarter(bits)};
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet exportPublicKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t appId, uint16_t containerId,
                       uint8_t keyPairSelector, uint8_t *eccFlag, uint32_t *bits, uint8_t *publicKey,
                       uint64_t *publicKeyLength)
{
    CryptoDescriptor d(CryptoOp::exportPublicKey);
    d.outputTo(publicKey, publicKeyLength);
    d.build = [&](CryptoRequest &r) {
        if (bits == nullptr || eccFlag == nullptr)
            return CosRet::ARGUMENTBAD;
        // The key-pair choice travels in P1, so the payload holds only the two identifiers.
        r.p1 = keyPairSelector;
        r.payload.u16(appId).u16(containerId);
        return CosRet::OK;
    };
    // The flag is set before the output step, also on a size query and a
    // buffer that proves too small.
    d.reply = [&](const ReplyView &reply, ReplyView &o) {
        // bits is stored by the reader too, as soon as it is read and nonzero.
        return readPublicKeyReply(reply, bits, eccFlag, o);
    };
    return f.run(h, c, d);
}

} // namespace skf
