// The frame of the 42 cryptographic key-store operations, run over the common
// sequence of SKFLink.h.
//
// Every cryptographic operation is one APDU with class byte 0x80 and no
// secure messaging. What the 42 share lives here:
//   - kCryptoHeaders: one row per operation (INS, case, Le or its rule, where
//     P1/P2 come from, whether the reply's data is read);
//   - CryptoDescriptor: what one operation adds (argument checks and payload,
//     the reply rule, the output step), filled per call by the operation;
//   - runCrypto: the check order transport, parser, arguments, host-answered
//     size query, exchange, status word, reply length, output;
//   - BeWriter: the one big-endian payload writer (wiped when released);
//   - the output convention of the byte-string outputs (skf::deliver, with
//     the host-answered size queries of CryptoDescriptor::sizeQuery).
//
// An operation fills a descriptor and hands it to the member's runCrypto:
//
//   CosRet genECCKeyPair(CryptoFrame &f, void *h, _cosDeviceContext *c, uint16_t app, uint16_t cont,
//                        uint32_t bits, uint8_t *pk, uint64_t *pkLen)
//   {
//       CryptoDescriptor d(CryptoOp::genECCKeyPair);
//       d.outputTo(pk, pkLen);
//       d.sizeQuery = SizeQuery::Host;
//       d.hostSize = bits / 4;
//       d.build = [&](CryptoRequest &r) {
//           if (bits == 0) return CosRet::ARGUMENTBAD;
//           r.payload.u16(app).u16(cont).u32(bits);
//           return CosRet::OK;
//       };
//       d.reply = [&](const ReplyView &reply, ReplyView &out) {
//           if (reply.length < bits / 4) return CosRet::RECEIVE_DATA_INVALID;
//           out = {reply.data, bits / 4};
//           return CosRet::OK;
//       };
//       return f.run(h, c, d);
//   }
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "COSCommon.h"
#include "DeviceContext.h"
#include "SKFLink.h"

class SKFAPI;

namespace skf
{

// The 42 operations, in the order of SKFAPI's virtual operations.
enum class CryptoOp : uint8_t {
    genECCKeyPair,
    importECCKeyPair,
    eccSignData,
    eccVerify,
    eccExportSessionKey,
    eccExportSessionKeyEx,
    extECCEncrypt,
    extECCDecrypt,
    extECCSign,
    generateAgreementDataWithECC,
    generateAgreementDataAndKeyWithECC,
    generateKeyWithECC,
    exportPublicKey,
    importSessionKey,
    importSymmKey,
    setSymmKey,
    encryptInit,
    encrypt,
    encryptUpdate,
    encryptFinal,
    decryptInit,
    decrypt,
    decryptUpdate,
    decryptFinal,
    digestInit,
    digest,
    digestUpdate,
    digestFinal,
    macInit,
    mac,
    macUpdate,
    macFinal,
    destroySessionKey,
    genExtRSAKey,
    genRSAKeyPair,
    importRSAKeyPair,
    RSASignData,
    RSAVerify,
    RSAExportSessionKey,
    RSAExportSessionKeyEx,
    extRSAPubKeyOperation,
    extRSAPriKeyOperation,
};
constexpr unsigned kCryptoOpCount = 42;

// Class byte of every cryptographic command.
constexpr uint8_t kCryptoCla = 0x80;

// Le of a case-4 row: the row's value, or one the operation computes
// (CryptoRequest::le).
enum class LeRule : uint8_t { None, Fixed, FromCall };
// P1 or P2: 0, or what the operation computes (CryptoRequest::p1/p2).
enum class ParamFrom : uint8_t { Zero, Call };

struct CryptoHeader {
    CryptoOp op;
    const char *name;
    uint8_t ins;
    uint8_t apduCase; // 3 or 4
    LeRule leRule;
    uint16_t le; // LeRule::Fixed
    ParamFrom p1;
    ParamFrom p2;
    // True: the reply set gets its reply buffer and the reply's data is read;
    // false: the status word alone is read, whatever data follow.
    bool readsReply;
};

extern const CryptoHeader kCryptoHeaders[kCryptoOpCount];
const CryptoHeader &cryptoHeader(CryptoOp op);

// Big-endian payload writer: u16, u32 and bare bytes. The bytes may hold keys
// and plaintext; they are wiped when the writer is released or cleared.
class BeWriter
{
public:
    BeWriter() = default;
    ~BeWriter();
    BeWriter(const BeWriter &) = delete;
    BeWriter &operator=(const BeWriter &) = delete;

    BeWriter &u8(uint8_t v);
    BeWriter &u16(uint16_t v);
    BeWriter &u32(uint32_t v);
    // `n` bytes as they are (nothing for n == 0; `p` may then be null).
    BeWriter &bytes(const uint8_t *p, uint64_t n);
    // A 4-byte big-endian length, then the bytes. A length above 32 bits is
    // refused by the frame (DATA_LEN_ERROR) before anything is sent.
    BeWriter &lengthAndBytes(const uint8_t *p, uint64_t n);

    const uint8_t *data() const { return m_bytes.data(); }
    uint64_t size() const { return m_bytes.size(); }
    // True once an allocation failed or a field did not fit its length
    // field; the frame answers HOST_MEMORY or DATA_LEN_ERROR and sends nothing.
    bool failed() const { return m_failed != CosRet::OK; }
    CosRet failure() const { return m_failed; }
    void clear();

private:
    std::vector<uint8_t> m_bytes;
    CosRet m_failed = CosRet::OK;
};

// What an operation's build step fills: the payload and, where its header
// row takes them from the call, P1, P2 and Le.
struct CryptoRequest {
    BeWriter payload;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint64_t le = 0;
    // The size a host-answered size query reports, where it follows from an
    // argument the build step checks (a digest's getAlgBlockLen length);
    // unset: the descriptor's hostSize.
    std::optional<uint64_t> hostSize;
};

// Bytes of a reply, or a part of them. `data` is null when the operation reads
// only the status word (`length` still counts the data that followed).
struct ReplyView {
    const uint8_t *data = nullptr;
    uint64_t length = 0;
};

// The byte-string output of an operation: its buffer and its length
// (capacity in, length out).
struct CryptoOutput {
    uint8_t *buffer = nullptr;
    uint64_t *length = nullptr;
};

// How an absent output buffer (a size query) is answered.
enum class SizeQuery : uint8_t {
    // The exchange is made and the length reported: the operation changes
    // nothing on the device, or hands back a handle for what it made, or only
    // the device knows the output's size.
    Exchange,
    // Answered on the host with hostSize, nothing sent: a second exchange
    // would change what the device holds.
    Host,
    // As Host, and a capacity below hostSize is refused (BUFFER_TOO_SMALL,
    // hostSize stored) before sending: the exchange ends a device context
    // whose result would otherwise be lost.
    HostStrict,
};

// One operation's share of the frame.
struct CryptoDescriptor {
    explicit CryptoDescriptor(CryptoOp o) : op(o) {}

    // Declares the byte-string output (capacity in, length out). With an
    // output, an absent length pointer is ARGUMENTBAD.
    void outputTo(uint8_t *buffer, uint64_t *length)
    {
        output = {buffer, length};
        hasOutput = true;
    }

    CryptoOp op;
    CryptoOutput output;
    bool hasOutput = false;
    SizeQuery sizeQuery = SizeQuery::Exchange;
    uint64_t hostSize = 0;
    // Argument checks in the operation's order, then the payload (and P1, P2,
    // Le where the row says so). A nonzero result is returned, nothing sent.
    // Absent: no arguments to check and an empty payload.
    std::function<CosRet(CryptoRequest &)> build;
    // The reply rule: checks the reply's data (RECEIVE_DATA_INVALID on a
    // violation) and names the output bytes within it. Absent: no rule and
    // no output bytes.
    std::function<CosRet(const ReplyView &reply, ReplyView &outputBytes)> reply;
    // Fixed-size values (a key handle, a size, a flag) from the reply, stored
    // once the byte-string output was handed over (also on an exchanged size
    // query). Absent: none.
    std::function<void(const ReplyView &reply)> store;
};

// The frame's steps for one operation: ready (transport, parser), output
// length present, build, host size query, compose and exchange, status word,
// reply rule, output, store. The payload and the reply's bytes are wiped
// before they are released, on every path.
CosRet runCrypto(Operation &op, void *handle, _cosDeviceContext *context, const CryptoDescriptor &d);

// What an operation receives: the object (its check and length operations
// are called through its virtual table, so a subclass's override counts) and
// the running operation with its record and sequence number.
struct CryptoFrame {
    SKFAPI &api;
    Operation op;
    CosRet run(void *handle, _cosDeviceContext *context, const CryptoDescriptor &d)
    {
        return runCrypto(op, handle, context, d);
    }
};

// Output convention helpers for operations that hand back more than one
// byte string or answer on the host.
// A size query answered on the host: the length is set to `n`, nothing sent.
CosRet answerOnHost(uint64_t n, uint64_t *outLength);
// BUFFER_TOO_SMALL with `need` stored when a present buffer holds less.
CosRet requireCapacity(const CryptoOutput &out, uint64_t need);

// The hash code the device takes in P2 (digestInit, RSA signing and
// verifying) for a hash id: SM3 1, SHA-1 2, SHA-256 3; false for another id.
inline bool hashCode(uint32_t hashAlg, uint8_t &code)
{
    switch (hashAlg) {
    case 1:
        code = 1;
        return true;
    case 2:
        code = 2;
        return true;
    case 4:
        code = 3;
        return true;
    default:
        return false;
    }
}

} // namespace skf
