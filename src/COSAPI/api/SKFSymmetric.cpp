/*
 * Builds the session-key, symmetric cipher, MAC and digest commands as crypto-frame descriptors.
 * The three key imports check only that the reply holds two bytes, then a store step writes those
 * bytes as the caller's key handle. The cipher and MAC data operations are driven by kDataRows,
 * which sets per operation whether input may be absent and whether the output is cipher text, a
 * MAC or nothing, and so how the frame answers a size query. Init commands are checked apart by
 * isInit, and digest results are sized on the host from the algorithm's digest length.
 */
#include "SKFSymmetric.h"

#include "SKFAPI.h"

namespace skf
{
namespace
{

// Reply rule of the three key imports: the handle is the first two bytes.
CosRet handleReply(const ReplyView &reply, ReplyView &)
{
    // Only the length is checked here; storeHandle runs later and reads the two bytes this
    // guarantees.
    return reply.length < 2 ? CosRet::RECEIVE_DATA_INVALID : CosRet::OK;
}

void storeHandle(const ReplyView &reply, uint16_t *keyHandle)
{
    *keyHandle = static_cast<uint16_t>(reply.data[0] << 8 | reply.data[1]);
}

CosRet wholeReply(const ReplyView &reply, ReplyView &out)
{
    out = reply;
    return CosRet::OK;
}

// lengthField chooses a length-prefixed key (importSymmKey) or bare key bytes to the payload end
// (setSymmKey).
CosRet importKey(CryptoFrame &f, CryptoOp op, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                 uint32_t alg, const uint8_t *key, uint64_t keyLength, bool lengthField, uint16_t *keyHandle)
{
    CryptoDescriptor d(op);
    d.build = [&](CryptoRequest &r) {
        if (key == nullptr || keyHandle == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(app).u16(container).u32(alg);
        if (lengthField)
            r.payload.lengthAndBytes(key, keyLength);
        else
            r.payload.bytes(key, keyLength);
        return CosRet::OK;
    };
    d.reply = handleReply;
    d.store = [&](const ReplyView &reply) { storeHandle(reply, keyHandle); };
    return f.run(h, c, d);
}

// What the data operations of the cipher and MAC groups differ in.
enum class DataOutput : uint8_t { None, Cipher, Mac };
// One cipher or MAC data operation and how its input and output are handled.
struct DataRow {
    CryptoOp op;
    // Final operations: the input may be absent and is sent only when given.
    bool optionalInput;
    DataOutput output;
    // Cipher size query: input length + this.
    uint64_t sizeOverInput;
};

// The block size behind the cipher size estimates and the MAC's reported size.
constexpr uint64_t kBlock = 16;
// E.g. encrypt with 100 input bytes reports 116 to a size query; encryptFinal with no input
// reports 32.
const DataRow kDataRows[] = {
    {CryptoOp::encrypt, false, DataOutput::Cipher, kBlock},
    {CryptoOp::encryptUpdate, false, DataOutput::Cipher, kBlock},
    {CryptoOp::encryptFinal, true, DataOutput::Cipher, 2 * kBlock},
    {CryptoOp::decrypt, false, DataOutput::Cipher, kBlock},
    {CryptoOp::decryptUpdate, false, DataOutput::Cipher, kBlock},
    {CryptoOp::decryptFinal, true, DataOutput::Cipher, 2 * kBlock},
    {CryptoOp::mac, false, DataOutput::Mac, 0},
    {CryptoOp::macUpdate, false, DataOutput::None, 0},
    {CryptoOp::macFinal, true, DataOutput::Mac, 0},
};

// Init and any other op not listed give nullptr.
const DataRow *dataRow(CryptoOp op)
{
    for (const DataRow &row : kDataRows)
        if (row.op == op)
            return &row;
    return nullptr;
}

bool isInit(CryptoOp op)
{
    return op == CryptoOp::encryptInit || op == CryptoOp::decryptInit || op == CryptoOp::macInit;
}

// checkHashAlg and getAlgBlockLen through the object's virtual table; the
// length is the digest's size.
CosRet hashLength(SKFAPI &api, uint32_t hashAlg, uint64_t &length)
{
    CosRet rc = api.checkHashAlg(hashAlg);
    if (rc != CosRet::OK)
        return rc;
    // For digest ids the block length is the digest size.
    return api.getAlgBlockLen(hashAlg, &length);
}

CosRet digestWithOutput(CryptoFrame &f, CryptoOp op, void *h, _cosDeviceContext *c, uint32_t hashAlg,
                        const uint8_t *data, uint64_t dataLength, bool dataRequired, uint8_t *out,
                        uint64_t *outLength)
{
    CryptoDescriptor d(op);
    d.outputTo(out, outLength);
    // The command ends the device's digest: a second one for the size would
    // hash again, and a result too long for the buffer would be lost.
    d.sizeQuery = SizeQuery::HostStrict;
    d.build = [&](CryptoRequest &r) {
        // digest passes dataRequired true and digestFinal false, so only the final may come
        // without data.
        if (dataRequired && data == nullptr)
            return CosRet::ARGUMENTBAD;
        uint64_t length = 0;
        const CosRet rc = hashLength(f.api, hashAlg, length);
        if (rc != CosRet::OK)
            return rc;
        // The size a query reports is the digest length, e.g. 32 for id 1.
        r.hostSize = length;
        r.payload.bytes(data, dataLength);
        return CosRet::OK;
    };
    d.reply = wholeReply;
    return f.run(h, c, d);
}

} // namespace

CosRet importSessionKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                        uint32_t alg, uint8_t eccFlag, uint32_t bits, const uint8_t *key, uint64_t keyLength,
                        uint16_t *keyHandle)
{
    CryptoDescriptor d(CryptoOp::importSessionKey);
    d.build = [&](CryptoRequest &r) {
        if (key == nullptr || keyHandle == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(app).u16(container).u32(alg);
        // With eccFlag 0 the key takes a plain length prefix, as in importSymmKey.
        if (eccFlag == 0) {
            r.payload.lengthAndBytes(key, keyLength);
            return CosRet::OK;
        }
        // Host form: point (bits/4), hash (32), cipher. Device form: bits,
        // point, hash, cipher length, cipher; preceded by its total length.
        const uint64_t pointAndHash = bits / 4 + 32ull;
        if (keyLength < pointAndHash)
            return CosRet::ARGUMENTBAD;
        // keyLength is held to kMaxDataField before the 32-bit casts below.
        if (keyLength > kMaxDataField)
            return CosRet::DATA_LEN_ERROR;
        const uint64_t cipherLength = keyLength - pointAndHash;
        r.payload.u32(static_cast<uint32_t>(keyLength + 8))
            .u32(bits)
            .bytes(key, pointAndHash)
            .u32(static_cast<uint32_t>(cipherLength))
            .bytes(key + pointAndHash, cipherLength);
        return CosRet::OK;
    };
    d.reply = handleReply;
    d.store = [&](const ReplyView &reply) { storeHandle(reply, keyHandle); };
    return f.run(h, c, d);
}

CosRet importSymmKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                     uint32_t alg, const uint8_t *key, uint64_t keyLength, uint16_t *keyHandle)
{
    return importKey(f, CryptoOp::importSymmKey, h, c, app, container, alg, key, keyLength, true, keyHandle);
}

CosRet setSymmKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                  uint32_t alg, const uint8_t *key, uint64_t keyLength, uint16_t *keyHandle)
{
    return importKey(f, CryptoOp::setSymmKey, h, c, app, container, alg, key, keyLength, false, keyHandle);
}

CosRet destroySessionKey(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t container,
                         uint16_t keyHandle)
{
    CryptoDescriptor d(CryptoOp::destroySessionKey);
    d.build = [&](CryptoRequest &r) {
        // Payload is app, container and handle; there is no output.
        r.payload.u16(app).u16(container).u16(keyHandle);
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet symmetricInit(CryptoFrame &f, CryptoOp op, void *h, _cosDeviceContext *c, uint16_t app,
                     uint16_t container, uint16_t keyHandle, uint32_t alg, const uint8_t *iv,
                     uint64_t ivLength, uint32_t paddingType, uint32_t feedbackBits)
{
    // Refused before any descriptor is built, so a data op never goes out with an init payload.
    if (!isInit(op))
        return CosRet::ARGUMENTBAD;
    CryptoDescriptor d(op);
    d.build = [&](CryptoRequest &r) {
        // A zero length with a null IV passes and sends a zero length field.
        if (ivLength != 0 && iv == nullptr)
            return CosRet::ARGUMENTBAD;
        // The IV length travels in 16 bits.
        if (ivLength > 0xFFFF)
            return CosRet::DATA_LEN_ERROR;
        r.payload.u16(app)
            .u16(container)
            .u16(keyHandle)
            .u32(alg)
            .u16(static_cast<uint16_t>(ivLength))
            .bytes(iv, ivLength)
            .u32(paddingType != 0 ? 1 : 0)
            .u32(feedbackBits);
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet symmetricData(CryptoFrame &f, CryptoOp op, void *h, _cosDeviceContext *c, uint16_t app,
                     uint16_t container, uint16_t keyHandle, const uint8_t *in, uint64_t inLength,
                     uint8_t *out, uint64_t *outLength)
{
    const DataRow *row = dataRow(op);
    // Ops outside kDataRows, the inits included, are refused here.
    if (row == nullptr)
        return CosRet::ARGUMENTBAD;
    CryptoDescriptor d(op);
    // macUpdate's row has DataOutput::None, so it gets no output buffer and no reply rule.
    if (row->output == DataOutput::Cipher) {
        d.outputTo(out, outLength);
        d.sizeQuery = SizeQuery::Host;
        d.reply = wholeReply;
    } else if (row->output == DataOutput::Mac) {
        d.outputTo(out, outLength);
        // The MAC's size is the fixed kBlock rather than derived from the input, and its reply
        // must hold at least kMinMacReply bytes.
        d.sizeQuery = SizeQuery::HostStrict;
        d.hostSize = kBlock;
        d.reply = [](const ReplyView &reply, ReplyView &bytes) {
            if (reply.length < kMinMacReply)
                return CosRet::RECEIVE_DATA_INVALID;
            bytes = reply;
            return CosRet::OK;
        };
    }
    d.build = [&](CryptoRequest &r) {
        if (!row->optionalInput && in == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.u16(app).u16(container).u16(keyHandle);
        // Input is sent only when present and nonempty, so a final op without input sends just
        // app, container and handle.
        if (in != nullptr && inLength != 0)
            r.payload.bytes(in, inLength);
        if (row->output == DataOutput::Cipher && !r.payload.failed())
            r.hostSize = (in != nullptr ? inLength : 0) + row->sizeOverInput;
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet digestInit(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t hashAlg, uint32_t publicKeyBits,
                  const uint8_t *publicKey, uint64_t publicKeyLength, const uint8_t *userId,
                  uint64_t userIdLength)
{
    CryptoDescriptor d(CryptoOp::digestInit);
    d.build = [&](CryptoRequest &r) {
        CosRet rc = f.api.checkHashAlg(hashAlg);
        if (rc != CosRet::OK)
            return rc;
        // The hash is checked twice: by the API and by hashCode for P2.
        if (!hashCode(hashAlg, r.p2))
            return CosRet::ARGUMENTBAD;
        // A key without an identifier (or the reverse) would silently give a
        // digest without the signer's Z value.
        if ((publicKey == nullptr) != (userId == nullptr))
            return CosRet::ARGUMENTBAD;
        // Key bits, the bare key and the length-prefixed user id are sent only when both are
        // given; otherwise the payload is empty.
        if (publicKey != nullptr) {
            r.payload.u32(publicKeyBits)
                .bytes(publicKey, publicKeyLength)
                .lengthAndBytes(userId, userIdLength);
        }
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet digest(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t hashAlg, const uint8_t *data,
              uint64_t dataLength, uint8_t *out, uint64_t *outLength)
{
    return digestWithOutput(f, CryptoOp::digest, h, c, hashAlg, data, dataLength, true, out, outLength);
}

CosRet digestUpdate(CryptoFrame &f, void *h, _cosDeviceContext *c, const uint8_t *data, uint64_t dataLength)
{
    CryptoDescriptor d(CryptoOp::digestUpdate);
    d.build = [&](CryptoRequest &r) {
        if (data == nullptr)
            return CosRet::ARGUMENTBAD;
        r.payload.bytes(data, dataLength);
        return CosRet::OK;
    };
    return f.run(h, c, d);
}

CosRet digestFinal(CryptoFrame &f, void *h, _cosDeviceContext *c, uint32_t hashAlg, const uint8_t *data,
                   uint64_t dataLength, uint8_t *out, uint64_t *outLength)
{
    return digestWithOutput(f, CryptoOp::digestFinal, h, c, hashAlg, data, dataLength, false, out, outLength);
}

} // namespace skf
