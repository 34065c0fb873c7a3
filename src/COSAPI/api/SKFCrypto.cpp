/*
 * Holds the header table of the cryptographic operations, the lookup into it, the big-endian
 * payload writer and runCrypto, which every cryptographic operation goes through. An operation
 * fills a CryptoDescriptor, and runCrypto takes the matching table row to compose the APDU: the
 * row supplies INS, Le and where P1/P2 come from, and the descriptor supplies the payload and the
 * reply handling. BeWriter collects the payload and keeps the first failure it meets. runCrypto
 * checks that failure before anything is sent. The writer's bytes are wiped whenever it is cleared
 * or destroyed.
 */
#include "SKFCrypto.h"

#include <algorithm>
#include <new>
#include <openssl/crypto.h>

#include "SKFLink.h"

namespace skf
{
namespace
{

using O = CryptoOp;
// One-letter aliases keep each table row on one line; N, F and C pick the Le rule, and Z and P
// pick whether P1/P2 are zero or come from the call.
constexpr LeRule N = LeRule::None;
constexpr LeRule F = LeRule::Fixed;
constexpr LeRule C = LeRule::FromCall;
constexpr ParamFrom Z = ParamFrom::Zero;
constexpr ParamFrom P = ParamFrom::Call;

} // namespace

// op, name, INS, case, Le rule, Le, P1, P2, reads the reply's data
const CryptoHeader kCryptoHeaders[kCryptoOpCount] = {
    {O::genECCKeyPair, "genECCKeyPair", 0x70, 4, F, 0, Z, Z, true},
    {O::importECCKeyPair, "importECCKeyPair", 0x72, 3, N, 0, Z, Z, false},
    {O::eccSignData, "eccSignData", 0x74, 4, F, 0, P, Z, true},
    {O::eccVerify, "eccVerify", 0x76, 3, N, 0, Z, Z, false},
    {O::eccExportSessionKey, "eccExportSessionKey", 0x78, 4, F, 0, Z, Z, true},
    {O::eccExportSessionKeyEx, "eccExportSessionKeyEx", 0x80, 4, F, 0, Z, Z, true},
    {O::extECCEncrypt, "extECCEncrypt", 0x7A, 4, F, 0, Z, Z, true},
    {O::extECCDecrypt, "extECCDecrypt", 0x7C, 4, F, 0, Z, Z, true},
    {O::extECCSign, "extECCSign", 0x7E, 4, F, 0, Z, Z, true},
    {O::generateAgreementDataWithECC, "generateAgreementDataWithECC", 0x82, 4, F, 0, Z, Z, true},
    {O::generateAgreementDataAndKeyWithECC, "generateAgreementDataAndKeyWithECC", 0x84, 4, F, 0, Z, Z, true},
    {O::generateKeyWithECC, "generateKeyWithECC", 0x86, 4, F, 4, Z, Z, true},
    {O::exportPublicKey, "exportPublicKey", 0x88, 4, F, 0, P, Z, true},
    {O::importSessionKey, "importSessionKey", 0xA0, 3, N, 0, Z, Z, true},
    {O::importSymmKey, "importSymmKey", 0xA2, 4, F, 2, Z, Z, true},
    {O::setSymmKey, "setSymmKey", 0x8C, 4, F, 2, Z, Z, true},
    {O::encryptInit, "encryptInit", 0xA4, 3, N, 0, Z, Z, false},
    {O::encrypt, "encrypt", 0xA6, 4, F, 0, Z, Z, true},
    {O::encryptUpdate, "encryptUpdate", 0xA8, 3, N, 0, Z, Z, true},
    {O::encryptFinal, "encryptFinal", 0xAA, 3, N, 0, Z, Z, true},
    {O::decryptInit, "decryptInit", 0xAC, 3, N, 0, Z, Z, false},
    {O::decrypt, "decrypt", 0xAE, 3, N, 0, Z, Z, true},
    {O::decryptUpdate, "decryptUpdate", 0xB0, 3, N, 0, Z, Z, true},
    {O::decryptFinal, "decryptFinal", 0xB2, 3, N, 0, Z, Z, true},
    {O::digestInit, "digestInit", 0xB4, 3, N, 0, Z, P, false},
    {O::digest, "digest", 0xB6, 3, N, 0, Z, Z, true},
    {O::digestUpdate, "digestUpdate", 0xB8, 3, N, 0, Z, Z, false},
    {O::digestFinal, "digestFinal", 0xBA, 3, N, 0, Z, Z, true},
    {O::macInit, "macInit", 0xBC, 3, N, 0, Z, Z, false},
    {O::mac, "mac", 0xBE, 4, F, 16, Z, Z, true},
    {O::macUpdate, "macUpdate", 0xC0, 3, N, 0, Z, Z, false},
    {O::macFinal, "macFinal", 0xC2, 4, F, 16, Z, Z, true},
    {O::destroySessionKey, "destroySessionKey", 0xC4, 4, F, 0, Z, Z, false},
    {O::genExtRSAKey, "genExtRSAKey", 0x52, 4, C, 0, Z, Z, true},
    {O::genRSAKeyPair, "genRSAKeyPair", 0x54, 4, F, 0, Z, Z, true},
    {O::importRSAKeyPair, "importRSAKeyPair", 0x56, 3, N, 0, Z, Z, false},
    {O::RSASignData, "RSASignData", 0x58, 3, N, 0, P, P, true},
    {O::RSAVerify, "RSAVerify", 0x5E, 3, N, 0, P, P, false},
    {O::RSAExportSessionKey, "RSAExportSessionKey", 0x5A, 3, N, 0, Z, Z, true},
    {O::RSAExportSessionKeyEx, "RSAExportSessionKeyEx", 0x5C, 4, C, 0, Z, Z, true},
    {O::extRSAPubKeyOperation, "extRSAPubKeyOperation", 0x60, 3, N, 0, Z, Z, true},
    {O::extRSAPriKeyOperation, "extRSAPriKeyOperation", 0x62, 3, N, 0, Z, Z, true},
};

// The enum value is used directly as the row index, so the rows must stay in CryptoOp order; for
// example, generateKeyWithECC is value 11 and selects the row with INS 0x86 and Le 4. No bounds
// check is made.
const CryptoHeader &cryptoHeader(CryptoOp op)
{
    return kCryptoHeaders[static_cast<unsigned>(op)];
}

// ---- BeWriter

BeWriter::~BeWriter()
{
    // Destroying the writer wipes the payload, because it may hold keys or plaintext.
    clear();
}

void BeWriter::clear()
{
    // Only size() bytes are wiped. Spare capacity never holds old payload bytes, because growth
    // moves the data into a fresh block.
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

BeWriter &BeWriter::bytes(const uint8_t *p, uint64_t n)
{
    // Failure is sticky: once a write fails, later writes do nothing, so failure() reports the
    // first error. n == 0 returns before the null check, which lets (nullptr, 0) through.
    if (m_failed != CosRet::OK || n == 0)
        return *this;
    if (p == nullptr) {
        m_failed = CosRet::ARGUMENTBAD;
        return *this;
    }
    // The whole payload must fit one extended APDU's data field; a longer one
    // is refused before it is copied.
    if (n > kMaxDataField || m_bytes.size() + n > kMaxDataField) {
        m_failed = CosRet::DATA_LEN_ERROR;
        return *this;
    }
    try {
        // Grow into a fresh block so no copy of earlier bytes is left unwiped.
        if (m_bytes.size() + n > m_bytes.capacity()) {
            std::vector<uint8_t> grown;
            // Capacity at least doubles, so growth stays amortised. Example: size 10, capacity 16,
            // adding 8 reserves max(18, 32) = 32.
            grown.reserve(std::max<uint64_t>(m_bytes.size() + n, 2 * m_bytes.capacity()));
            grown.assign(m_bytes.begin(), m_bytes.end());
            // The old block is wiped before the swap. grown then owns the wiped old storage and
            // frees it at scope end.
            clear();
            m_bytes.swap(grown);
        }
        m_bytes.insert(m_bytes.end(), p, p + n);
    } catch (const std::bad_alloc &) {
        // If reserve throws, m_bytes is left as it was. Only the failure code records the error.
        m_failed = CosRet::HOST_MEMORY;
    }
    return *this;
}

BeWriter &BeWriter::u8(uint8_t v)
{
    return bytes(&v, 1);
}

BeWriter &BeWriter::u16(uint16_t v)
{
    // Most significant byte first: 0x1234 is written as 12 34.
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return bytes(b, 2);
}

BeWriter &BeWriter::u32(uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return bytes(b, 4);
}

BeWriter &BeWriter::lengthAndBytes(const uint8_t *p, uint64_t n)
{
    // The length is checked before the 4-byte length field is written, so an oversized field
    // writes nothing. An earlier failure code is kept.
    if (n > kMaxDataField) {
        if (m_failed == CosRet::OK)
            m_failed = CosRet::DATA_LEN_ERROR;
        return *this;
    }
    return u32(static_cast<uint32_t>(n)).bytes(p, n);
}

// ---- output convention

CosRet answerOnHost(uint64_t n, uint64_t *outLength)
{
    // A size query answered on the host stores n and sends nothing.
    if (outLength == nullptr)
        return CosRet::ARGUMENTBAD;
    *outLength = n;
    return CosRet::OK;
}

CosRet requireCapacity(const CryptoOutput &out, uint64_t need)
{
    if (out.length == nullptr)
        return CosRet::ARGUMENTBAD;
    // An absent buffer passes, because it means a size query. Only a present buffer is measured
    // against need.
    if (out.buffer != nullptr && *out.length < need) {
        *out.length = need;
        return CosRet::BUFFER_TOO_SMALL;
    }
    return CosRet::OK;
}

// ---- the frame

CosRet runCrypto(Operation &op, void *handle, _cosDeviceContext *context, const CryptoDescriptor &d)
{
    // Transport, then parser, before any argument.
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    const CryptoHeader &row = cryptoHeader(d.op);

    // Arguments: the output's length pointer, then the operation's checks
    // and payload.
    if (d.hasOutput && d.output.length == nullptr)
        return CosRet::ARGUMENTBAD;
    CryptoRequest request;
    // Only bad_alloc from the build step is turned into HOST_MEMORY. Any other exception
    // propagates out of runCrypto.
    if (d.build) {
        try {
            rc = d.build(request);
        } catch (const std::bad_alloc &) {
            rc = CosRet::HOST_MEMORY;
        }
        if (rc != CosRet::OK)
            return rc;
    }
    // This check is made even when build returned OK, because a build step may chain writes
    // without testing them and the writer keeps the failure.
    if (request.payload.failed())
        return request.payload.failure();

    // Size queries and capacities the host answers without an exchange.
    if (d.hasOutput && d.sizeQuery != SizeQuery::Exchange) {
        // A size set by the build step wins. Example: if build sets hostSize to 32 and d.hostSize
        // is 0, 32 is reported.
        const uint64_t hostSize = request.hostSize.value_or(d.hostSize);
        if (d.output.buffer == nullptr)
            return answerOnHost(hostSize, d.output.length);
        // With Host, any capacity goes on to the exchange, and deliver checks it afterwards.
        // HostStrict refuses a short buffer before anything is sent.
        if (d.sizeQuery == SizeQuery::HostStrict) {
            rc = requireCapacity(d.output, hostSize);
            if (rc != CosRet::OK)
                return rc;
        }
    }

    // Every cryptographic command carries a data field, empty or not.
    Apdu apdu = Apdu::send(kCryptoCla, row.ins, row.p1 == ParamFrom::Call ? request.p1 : 0,
                           row.p2 == ParamFrom::Call ? request.p2 : 0, request.payload.data(),
                           request.payload.size());
    if (row.apduCase == 4) {
        apdu.hasLe = true;
        // FromCall rows (genExtRSAKey, RSAExportSessionKeyEx) take Le from the build step. Other
        // case-4 rows use the table value.
        apdu.le = row.leRule == LeRule::FromCall ? request.le : row.le;
    }
    rc = op.exchange(handle, context, apdu, row.readsReply);
    if (rc != CosRet::OK)
        return rc;

    // Rows that do not read the reply get a null data pointer, but the length still counts the
    // data the device sent.
    const ReplyView reply{row.readsReply ? op.data() : nullptr, op.dataLength()};
    ReplyView outputBytes;
    // If the reply rule fails, nothing is delivered and store is not run.
    if (d.reply) {
        rc = d.reply(reply, outputBytes);
        if (rc != CosRet::OK)
            return rc;
    }
    if (d.hasOutput) {
        // With no reply rule, outputBytes stays empty, so deliver is given zero bytes.
        rc = deliver(outputBytes.data, outputBytes.length, d.output.buffer, d.output.length);
        if (rc != CosRet::OK)
            return rc;
    }
    // store runs only after deliver succeeded. A BUFFER_TOO_SMALL from deliver returns before any
    // fixed-size value is stored.
    if (d.store)
        d.store(reply);
    return CosRet::OK;
}

} // namespace skf
