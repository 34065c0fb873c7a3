/*
 * Drives the TF crypto card through a device, a PIN and a key-management object that share one
 * path. Each operation checks its inputs and builds a data field, and prosk::exchange wraps that
 * field as a class-80 command, sends it through BaseAPIEx_Prosk and maps the status word.
 * Key-management operations go through command, which looks up the INS and reply rule in kOps and
 * reads the reply by that rule; deliverBytes then hands the result to the caller's buffer. Long
 * data crosses in two phases: a header command announcing the total, then chunks of at most 4,000
 * bytes flagged by P1. The PIN and key objects each own a RecvParser_SKF that their ready()
 * requires before sending.
 */
#include "ProskTFAPIs.h"

#include <cstring>
#include <new>

#include "DevAPI_Common.h"
#include "CmdProtocal_Wipe.h"

using cmdprotocal::WipeOnExit;
using Bytes = std::vector<uint8_t>;

// ---- the exchange

namespace prosk
{

namespace
{

// This is the class byte of every command in this file; exchange is the only place it enters a
// command.
constexpr uint8_t kCla = 0x80;

// Appends only the low 16 bits, high byte first, and drops the rest. For example, 5,000 (0x1388)
// becomes 13 88. Callers keep values at or below 65,535 through their own checks.
void putU16(Bytes &out, uint64_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Appends all 32 bits, high byte first; slot 2 becomes 00 00 00 02. Certificate slot indexes use
// this.
void putU32(Bytes &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

} // namespace

CosRet exchange(BaseAPIEx_Prosk *transport, void *handle, _cosDeviceContext *context, uint8_t ins, uint8_t p1,
                uint8_t p2, const uint8_t *data, uint64_t lc, CmdSet_UKeyEx &reply)
{
    // An Lc above 65,535 cannot be announced, so it is refused before the command is composed or
    // the transport touched.
    if (lc > kMaxAnnounced)
        return CosRet::ARGUMENTBAD;
    CmdSet_UKeyEx command;
    command.compose(kCla, ins, p1, p2, data, lc);
    // Clears reply data left from an earlier use, so callers read only this answer's bytes. A
    // failure here stops before sending.
    CosRet rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_Prosk param;
    // A transport failure is returned unchanged, and the status word is then not consulted.
    rc = transport->sendCommand(handle, context, nullptr, nullptr, &param, &command, &reply);
    if (rc != CosRet::OK)
        return rc;
    // The status word alone decides the result; the reply data stays in reply for the caller to
    // read.
    return static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(reply.m_sw));
}

} // namespace prosk

namespace
{

using Ctx = _cosDeviceContext;

// A PIN must be non-NULL and 1 to kMaxPin (32) bytes, so its length always fits the one-byte
// length fields of initPIN and changePIN.
bool pinOk(const uint8_t *pin, uint64_t length)
{
    return pin != nullptr && length != 0 && length <= prosk::kMaxPin;
}

// Key slots run from 1 to 3; a slot travels as P1 or as a one-byte data field.
bool slotOk(uint32_t slot)
{
    return slot >= 1 && slot <= 3;
}

// The key-management operations: INS and the reply each expects. Bulk,
// certificate and deletion commands carry their P1 in the algorithm that
// sends them.
enum class Reply {
    Status,   // the status word alone
    Data,     // the reply data, handed over
    Two,      // exactly 2 bytes
    PubKey,   // prosk::readPublicKey
    Identity, // prosk::readIdentity
    Three,    // prosk::readFreeSpace
};

// row() indexes kOps by the enumerator's value, so kOps must list its rows in exactly this order.
// The static_assert below checks only the count.
enum class Op {
    GetKeyID,
    KeyLoaded,
    GenKeyPair,
    ExportPubKey,
    ImportMainKey,
    ImportWorkKey,
    Encrypt,
    Decrypt,
    DestroySEKey,
    WhoAmI,
    GetFlashID,
    WriteCert,
    ReadCert,
    DeleteCert,
    FreeSpace,
};

// Each row holds the INS sent for op and the rule command uses to read the reply.
struct OpRow {
    Op op;
    uint8_t ins;
    Reply reply;
};

constexpr OpRow kOps[] = {
    {Op::GetKeyID, 0x42, Reply::Data},        {Op::KeyLoaded, 0x46, Reply::Two},
    {Op::GenKeyPair, 0x48, Reply::Status},    {Op::ExportPubKey, 0x4A, Reply::PubKey},
    {Op::ImportMainKey, 0x4C, Reply::Status}, {Op::ImportWorkKey, 0x4E, Reply::Status},
    {Op::Encrypt, 0x50, Reply::Data},         {Op::Decrypt, 0x52, Reply::Data},
    {Op::DestroySEKey, 0x54, Reply::Status},  {Op::WhoAmI, 0x56, Reply::Identity},
    {Op::GetFlashID, 0x92, Reply::Data},      {Op::WriteCert, 0x82, Reply::Status},
    {Op::ReadCert, 0x84, Reply::Data},        {Op::DeleteCert, 0x86, Reply::Status},
    {Op::FreeSpace, 0x88, Reply::Three},
};

// There is no search. Op::Encrypt has value 6, so row(Op::Encrypt) is kOps[6], the row with INS
// 0x50.
const OpRow &row(Op op)
{
    return kOps[static_cast<size_t>(op)];
}

static_assert(sizeof kOps / sizeof kOps[0] == static_cast<size_t>(Op::FreeSpace) + 1, "one row per op");

// One command of `op` and its reply data, read by the op's rule into `out`
// (for Three: the count into *size); NULL outputs drop the data.
CosRet command(BaseAPIEx_Prosk *transport, void *handle, Ctx *context, Op op, uint8_t p1, uint8_t p2,
               const uint8_t *data, uint64_t lc, Bytes *out, uint32_t *size = nullptr)
{
    const OpRow &r = row(op);
    Bytes ignored;
    uint32_t ignoredSize = 0;
    // NULL outputs are pointed at locals so each reply rule below can write unconditionally; that
    // data is dropped on return.
    if (out == nullptr)
        out = &ignored;
    if (size == nullptr)
        size = &ignoredSize;
    CmdSet_UKeyEx reply;
    const CosRet rc = prosk::exchange(transport, handle, context, r.ins, p1, p2, data, lc, reply);
    if (rc != CosRet::OK)
        return rc;
    const uint8_t *in = reply.m_inData;
    const uint64_t n = reply.m_inDataLen;
    // Data appends, so repeated calls with one vector collect the chunk replies. Two replaces the
    // vector's contents and needs exactly two bytes. Status ignores any reply data.
    switch (r.reply) {
    case Reply::Status:
        return CosRet::OK;
    case Reply::Data:
        out->insert(out->end(), in, in + n);
        return CosRet::OK;
    case Reply::Two:
        if (n != 2)
            return CosRet::IN_DATA_INVALID;
        out->assign(in, in + n);
        return CosRet::OK;
    case Reply::PubKey:
        return prosk::readPublicKey(in, n, *out);
    case Reply::Identity:
        return prosk::readIdentity(in, n, *out);
    case Reply::Three:
        return prosk::readFreeSpace(in, n, size);
    }
    // Reached only if r.reply holds a value outside the enumerators.
    return CosRet::UNKOWN;
}

// Hands the bytes to a caller's buffer: a NULL buffer receives the length
// only; a capacity below the size is BUFFER_TOO_SMALL with nothing copied and
// the length left as it was; otherwise the bytes are copied and the size
// stored.
template <typename Length> CosRet deliverBytes(const Bytes &bytes, uint8_t *out, Length *length)
{
    const uint64_t n = bytes.size();
    if (out == nullptr) {
        *length = static_cast<Length>(n);
        // For a uint32_t length the largest storable value is 4,294,967,295. A larger size is
        // stored truncated and reported as BUFFER_TOO_SMALL.
        return n > static_cast<uint64_t>(static_cast<Length>(-1)) ? CosRet::BUFFER_TOO_SMALL : CosRet::OK;
    }
    if (*length < n)
        return CosRet::BUFFER_TOO_SMALL;
    // An empty result copies nothing, so bytes.data(), which an empty vector may leave null, never
    // reaches memcpy.
    if (n != 0)
        std::memcpy(out, bytes.data(), n);
    *length = static_cast<Length>(n);
    return CosRet::OK;
}

// Sends `data` in chunks of at most 4,000 bytes (P1 01, the last P1 02),
// appending each reply's data to `result` when given; each chunk's reply
// must then carry exactly as many bytes as the chunk.
CosRet sendChunks(BaseAPIEx_Prosk *transport, void *handle, Ctx *context, Op op, const uint8_t *data,
                  uint64_t length, Bytes *result)
{
    uint64_t remaining = length;
    // For example, 9,000 bytes go as 4,000 (P1 01), 4,000 (P1 01) and 1,000 (P1 02). A length of 0
    // sends nothing and returns OK.
    while (remaining != 0) {
        const bool last = remaining <= prosk::kChunk;
        const uint64_t chunk = last ? remaining : prosk::kChunk;
        // Taking the size before the call lets the check below measure only what this chunk's
        // reply appended.
        const uint64_t before = result != nullptr ? result->size() : 0;
        const CosRet rc = command(transport, handle, context, op, last ? 0x02 : 0x01, 0x00,
                                  data + (length - remaining), chunk, result);
        if (rc != CosRet::OK)
            return rc;
        // Without a result vector the reply data is dropped unchecked, as in writeCert.
        if (result != nullptr && result->size() - before != chunk)
            return CosRet::IN_DATA_INVALID;
        remaining -= chunk;
    }
    return CosRet::OK;
}

} // namespace

// ---- device object

DevAPI_ProskTF::DevAPI_ProskTF(BaseAPIEx_Prosk *transport)
    : PassThroughDevAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SKF())
{
}

// The parser comes from nothrow new and may be null; deleting null does nothing.
DevAPI_ProskTF::~DevAPI_ProskTF()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

CosRet DevAPI_ProskTF::getDeviceInfo(void *, Ctx *, uint32_t mask, _COSAPI_DevInfo *info)
{
    // handle and context are unused; the outcome comes from DevAPI_InfoChecks with this object's
    // transport and parser.
    return DevAPI_InfoChecks(m_transport, m_recvParser, info, mask, 0);
}

// ---- PIN object

AuthAPI_ProskTF::AuthAPI_ProskTF(BaseAPIEx_Prosk *transport)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SKF())
{
}

AuthAPI_ProskTF::~AuthAPI_ProskTF()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

// Deletes the parser early. Afterwards ready() answers RECVPARSER_INVALID, so every PIN operation
// fails before sending. Nulling the pointer keeps the destructor's later delete harmless.
void AuthAPI_ProskTF::dropParser()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

// The transport is checked first, so a missing transport reports BASEAPI_INVALID even when the
// parser is also missing. In this file the parser is only tested here and deleted; exchange maps
// the status words.
CosRet AuthAPI_ProskTF::ready() const
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    return m_recvParser == nullptr ? CosRet::RECVPARSER_INVALID : CosRet::OK;
}

CosRet AuthAPI_ProskTF::initPIN(void *handle, Ctx *context, uint8_t, const uint8_t *pin, uint64_t length)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (!pinOk(pin, length))
        return CosRet::RECVPARSER_INVALID;
    Bytes data;
    // WipeOnExit is declared after data, so it is destroyed first and wipes the vector while its
    // storage still exists.
    WipeOnExit wipe{data};
    // The field is 0A, the PIN length, then the PIN. A 4-byte PIN gives 6 bytes: 0A 04 followed by
    // the four PIN bytes. The length cast is exact because pinOk caps it at 32.
    data.push_back(0x0A);
    data.push_back(static_cast<uint8_t>(length));
    data.insert(data.end(), pin, pin + length);
    CmdSet_UKeyEx reply;
    return prosk::exchange(m_transport, handle, context, 0x8A, 0x00, 0x00, data.data(), data.size(), reply);
}

CosRet AuthAPI_ProskTF::verifyPIN(void *handle, Ctx *context, uint8_t, const uint8_t *pin, uint64_t length)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (!pinOk(pin, length))
        return CosRet::RECVPARSER_INVALID;
    // verifyPIN sends the PIN bytes alone, with no tag or length, under INS 20.
    Bytes data(pin, pin + length);
    WipeOnExit wipe{data};
    CmdSet_UKeyEx reply;
    return prosk::exchange(m_transport, handle, context, 0x20, 0x00, 0x00, data.data(), data.size(), reply);
}

CosRet AuthAPI_ProskTF::changePIN(void *handle, Ctx *context, uint8_t, const uint8_t *oldPin,
                                  uint64_t oldLength, const uint8_t *newPin, uint64_t newLength)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (!pinOk(oldPin, oldLength) || !pinOk(newPin, newLength))
        return CosRet::RECVPARSER_INVALID;
    Bytes data;
    WipeOnExit wipe{data};
    // Reserving the exact size up front keeps the vector from reallocating. A reallocation would
    // leave earlier copies of the PINs in freed memory, out of the wipe's reach.
    data.reserve(oldLength + newLength + 3);
    // The field is old length, old PIN, 0A, new length, new PIN. A 4-byte old and a 6-byte new PIN
    // give 1 + 4 + 1 + 1 + 6 = 13 bytes, matching the reserve.
    data.push_back(static_cast<uint8_t>(oldLength));
    data.insert(data.end(), oldPin, oldPin + oldLength);
    data.push_back(0x0A);
    data.push_back(static_cast<uint8_t>(newLength));
    data.insert(data.end(), newPin, newPin + newLength);
    CmdSet_UKeyEx reply;
    // This uses the same INS 8A as initPIN, told apart by P1 01.
    return prosk::exchange(m_transport, handle, context, 0x8A, 0x01, 0x00, data.data(), data.size(), reply);
}

// Does not call ready(); each caller checks it first. value is written only when the reply holds
// exactly one byte.
CosRet AuthAPI_ProskTF::oneByte(void *handle, Ctx *context, uint8_t ins, uint8_t *value)
{
    CmdSet_UKeyEx reply;
    const CosRet rc = prosk::exchange(m_transport, handle, context, ins, 0x00, 0x00, nullptr, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    if (reply.m_inDataLen != 1)
        return CosRet::IN_DATA_INVALID;
    *value = reply.m_inData[0];
    return CosRet::OK;
}

CosRet AuthAPI_ProskTF::getRetryCount(void *handle, Ctx *context, uint8_t, uint64_t *count)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    uint8_t value = 0;
    // INS 20 with no data asks for the count, while verifyPIN sends the PIN under the same INS.
    // The byte is widened into *count only on success.
    rc = oneByte(handle, context, 0x20, &value);
    if (rc == CosRet::OK)
        *count = value;
    return rc;
}

CosRet AuthAPI_ProskTF::getPINInitState(void *handle, Ctx *context, uint8_t, uint8_t *state)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (state == nullptr)
        return CosRet::ARGUMENTBAD;
    return oneByte(handle, context, 0x8C, state);
}

CosRet AuthAPI_ProskTF::clearPINState(void *handle, Ctx *context, uint8_t)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_UKeyEx reply;
    // There is no output and no data, so readiness is the only check before sending.
    return prosk::exchange(m_transport, handle, context, 0x8E, 0x00, 0x00, nullptr, 0, reply);
}

// ---- key-management object

NFRVAPI_ProskTF::NFRVAPI_ProskTF(BaseAPIEx_Prosk *transport)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SKF())
{
}

NFRVAPI_ProskTF::~NFRVAPI_ProskTF()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

// As with the PIN object, every operation here then fails in ready() with RECVPARSER_INVALID.
void NFRVAPI_ProskTF::dropParser()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

CosRet NFRVAPI_ProskTF::ready() const
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    return m_recvParser == nullptr ? CosRet::RECVPARSER_INVALID : CosRet::OK;
}

CosRet NFRVAPI_ProskTF::getKeyID(void *handle, Ctx *context, uint32_t key, uint8_t *buffer, uint32_t *length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (!slotOk(key) || length == nullptr)
        return CosRet::ARGUMENTBAD;
    Bytes id;
    // The slot goes as P1 with no data, and deliverBytes hands over the reply bytes as the
    // identifier.
    rc =
        command(m_transport, handle, context, Op::GetKeyID, static_cast<uint8_t>(key), 0x00, nullptr, 0, &id);
    return rc != CosRet::OK ? rc : deliverBytes(id, buffer, length);
}

CosRet NFRVAPI_ProskTF::keyLoaded(void *handle, Ctx *context, uint32_t key, uint8_t *loaded)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (!slotOk(key) || loaded == nullptr)
        return CosRet::ARGUMENTBAD;
    Bytes state;
    // The Two rule guarantees exactly two reply bytes on OK, which keeps the two-byte copy below
    // within state. loaded must have room for two bytes.
    rc = command(m_transport, handle, context, Op::KeyLoaded, static_cast<uint8_t>(key), 0x00, nullptr, 0,
                 &state);
    if (rc == CosRet::OK)
        std::memcpy(loaded, state.data(), 2);
    return rc;
}

CosRet NFRVAPI_ProskTF::genKeyPair(void *handle, Ctx *context, uint32_t key, uint32_t kind, uint32_t bits)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (!slotOk(key) || kind > 1)
        return CosRet::ARGUMENTBAD;
    // Kind 1 takes only 256 bits and keeps P2 00. Kind 0 maps 1024, 1152 and 2048 bits to P2 00,
    // 01 and 02. Anything else is ARGUMENTBAD.
    uint8_t sizeCode = 0;
    if (kind == 1) {
        if (bits != 256)
            return CosRet::ARGUMENTBAD;
    } else if (bits == 1024) {
        sizeCode = 0;
    } else if (bits == 1152) {
        sizeCode = 1;
    } else if (bits == 2048) {
        sizeCode = 2;
    } else {
        return CosRet::ARGUMENTBAD;
    }
    const uint8_t slot = static_cast<uint8_t>(key);
    // P1 is 01 for kind 0 and 02 for kind 1, and the slot is the single data byte. For example,
    // kind 0, 2048 bits and slot 3 send 80 48 01 02 with data 03.
    return command(m_transport, handle, context, Op::GenKeyPair, kind == 0 ? 0x01 : 0x02, sizeCode, &slot, 1,
                   nullptr);
}

CosRet NFRVAPI_ProskTF::exportPubKey(void *handle, Ctx *context, uint32_t key, uint8_t *buffer,
                                     uint32_t *length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (!slotOk(key) || length == nullptr)
        return CosRet::ARGUMENTBAD;
    Bytes publicKey;
    // The reply is not handed over raw: prosk::readPublicKey reads it into publicKey, and any
    // error it gives is returned as is.
    rc = command(m_transport, handle, context, Op::ExportPubKey, static_cast<uint8_t>(key), 0x00, nullptr, 0,
                 &publicKey);
    return rc != CosRet::OK ? rc : deliverBytes(publicKey, buffer, length);
}

CosRet NFRVAPI_ProskTF::importMainKey(void *handle, Ctx *context, const uint8_t *keyId,
                                      const uint8_t *keyData, uint32_t keyDataLength, uint32_t keyLength,
                                      uint32_t algorithm)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    // The bound 65,535 - 13 - 1 = 65,521 keeps the 13-byte identifier, the 0x10 byte and the key
    // data within one announceable Lc. keyLength is only checked, never sent.
    if (keyId == nullptr || keyData == nullptr || keyDataLength == 0 || keyLength != 16 ||
        (algorithm != 1 && algorithm != 2) || keyDataLength > prosk::kMaxAnnounced - prosk::kKeyIdLength - 1)
        return CosRet::ARGUMENTBAD;
    Bytes data;
    WipeOnExit wipe{data};
    data.reserve(prosk::kKeyIdLength + 1 + keyDataLength);
    // Exactly kKeyIdLength (13) bytes are read from keyId, so the caller's identifier must be that
    // long. The algorithm travels as P2.
    data.insert(data.end(), keyId, keyId + prosk::kKeyIdLength);
    data.push_back(0x10);
    data.insert(data.end(), keyData, keyData + keyDataLength);
    return command(m_transport, handle, context, Op::ImportMainKey, 0x00, static_cast<uint8_t>(algorithm),
                   data.data(), data.size(), nullptr);
}

CosRet NFRVAPI_ProskTF::importWorkKey(void *handle, Ctx *context, const uint8_t *keyId,
                                      const uint8_t *keyData, uint32_t keyDataLength, uint32_t keyLength,
                                      uint32_t algorithm, uint8_t option1, uint8_t option2)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (keyId == nullptr || keyData == nullptr || keyDataLength != 16 || keyLength != 16 ||
        (algorithm != 1 && algorithm != 2))
        return CosRet::ARGUMENTBAD;
    Bytes data;
    WipeOnExit wipe{data};
    data.reserve(prosk::kKeyIdLength + 16 + 2);
    // The field is the 13-byte identifier, 16 key bytes, option1 and option2, 31 bytes in all.
    data.insert(data.end(), keyId, keyId + prosk::kKeyIdLength);
    data.insert(data.end(), keyData, keyData + 16);
    data.push_back(option1);
    data.push_back(option2);
    return command(m_transport, handle, context, Op::ImportWorkKey, 0x00, static_cast<uint8_t>(algorithm),
                   data.data(), data.size(), nullptr);
}

CosRet NFRVAPI_ProskTF::bulk(void *handle, Ctx *context, uint8_t ins, const uint8_t *input, uint32_t length,
                             const uint8_t *keyId, uint8_t *out, uint32_t *outLength)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (input == nullptr || length == 0 || keyId == nullptr || outLength == nullptr ||
        length > prosk::kMaxAnnounced)
        return CosRet::ARGUMENTBAD;
    // Any INS other than Encrypt's 0x50 is treated as Decrypt; the two wrappers below pass one of
    // the two table values.
    const Op op = ins == row(Op::Encrypt).ins ? Op::Encrypt : Op::Decrypt;
    // The header is the 13-byte identifier plus the 2-byte total. For example, 5,000 bytes
    // announce 13 88, then go as chunks of 4,000 (P1 01) and 1,000 (P1 02), and the result must
    // reach 5,000 bytes.
    Bytes header(keyId, keyId + prosk::kKeyIdLength);
    prosk::putU16(header, length);
    rc = command(m_transport, handle, context, op, 0x00, 0x00, header.data(), header.size(), nullptr);
    if (rc != CosRet::OK)
        return rc;
    Bytes result;
    // The result is wiped on exit, after deliverBytes has copied it out.
    WipeOnExit wipe{result};
    result.reserve(length);
    rc = sendChunks(m_transport, handle, context, op, input, length, &result);
    return rc != CosRet::OK ? rc : deliverBytes(result, out, outLength);
}

CosRet NFRVAPI_ProskTF::encryptWithWorkKey(void *handle, Ctx *context, const uint8_t *data, uint32_t length,
                                           const uint8_t *keyId, uint8_t *out, uint32_t *outLength)
{
    return bulk(handle, context, row(Op::Encrypt).ins, data, length, keyId, out, outLength);
}

CosRet NFRVAPI_ProskTF::decryptWithWorkKey(void *handle, Ctx *context, const uint8_t *data, uint32_t length,
                                           const uint8_t *keyId, uint8_t *out, uint32_t *outLength)
{
    return bulk(handle, context, row(Op::Decrypt).ins, data, length, keyId, out, outLength);
}

CosRet NFRVAPI_ProskTF::destroySEKey(void *handle, Ctx *context)
{
    const CosRet ready_ = ready();
    if (ready_ != CosRet::OK)
        return ready_;
    CosRet first = CosRet::OK;
    for (uint8_t p1 = 0; p1 <= 3; ++p1) {
        const CosRet rc =
            command(m_transport, handle, context, Op::DestroySEKey, p1, 0x00, nullptr, 0, nullptr);
        if (first == CosRet::OK)
            first = rc;
    }
    return first;
}

CosRet NFRVAPI_ProskTF::whoAmI(void *handle, Ctx *context, uint8_t *buffer, uint32_t *length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    Bytes identity;
    // prosk::readIdentity reads the reply before it is delivered.
    rc = command(m_transport, handle, context, Op::WhoAmI, 0x00, 0x00, nullptr, 0, &identity);
    return rc != CosRet::OK ? rc : deliverBytes(identity, buffer, length);
}

CosRet NFRVAPI_ProskTF::getFlashID(void *handle, Ctx *context, uint8_t *buffer, uint32_t *length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    Bytes id;
    rc = command(m_transport, handle, context, Op::GetFlashID, 0x00, 0x00, nullptr, 0, &id);
    return rc != CosRet::OK ? rc : deliverBytes(id, buffer, length);
}

CosRet NFRVAPI_ProskTF::writeCert(void *handle, Ctx *context, uint32_t slot, const uint8_t *cert,
                                  uint32_t length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (cert == nullptr || length == 0 || length > prosk::kMaxAnnounced)
        return CosRet::ARGUMENTBAD;
    Bytes header;
    prosk::putU16(header, length);
    // The header is a 2-byte length, then a 4-byte slot; the slot's low byte also goes as P2. Slot
    // 1 with 1,200 bytes gives 04 B0 00 00 00 01. The slot is not range-checked here.
    prosk::putU32(header, slot);
    rc = command(m_transport, handle, context, Op::WriteCert, 0x00, static_cast<uint8_t>(slot), header.data(),
                 header.size(), nullptr);
    if (rc != CosRet::OK)
        return rc;
    // Passing no result skips the per-chunk reply length check. For example, 1,200 bytes go as one
    // chunk with P1 02.
    return sendChunks(m_transport, handle, context, Op::WriteCert, cert, length, nullptr);
}

CosRet NFRVAPI_ProskTF::innerDeleteCert(void *handle, Ctx *context, uint32_t slot, bool all)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    Bytes index;
    // Deleting all sends P1 00 with an empty field; deleting one certificate sends P1 01 with the
    // 4-byte slot.
    if (!all)
        prosk::putU32(index, slot);
    return command(m_transport, handle, context, Op::DeleteCert, all ? 0x00 : 0x01, 0x00, index.data(),
                   index.size(), nullptr);
}

CosRet NFRVAPI_ProskTF::deleteCert(void *handle, Ctx *context, uint32_t slot)
{
    return innerDeleteCert(handle, context, slot, false);
}

CosRet NFRVAPI_ProskTF::deleteAllCerts(void *handle, Ctx *context)
{
    // The slot argument is ignored when all is true.
    return innerDeleteCert(handle, context, 0, true);
}

CosRet NFRVAPI_ProskTF::readCert(void *handle, Ctx *context, uint32_t slot, uint8_t *buffer, uint32_t *length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    Bytes index;
    prosk::putU32(index, slot);
    Bytes header;
    // The first exchange, with P1 00, carries only the slot. Its reply is a header from which
    // prosk::readCertLength takes the total length.
    rc = command(m_transport, handle, context, Op::ReadCert, 0x00, 0x00, index.data(), index.size(), &header);
    if (rc != CosRet::OK)
        return rc;
    uint64_t total = 0;
    rc = prosk::readCertLength(header.data(), header.size(), &total);
    if (rc != CosRet::OK)
        return rc;
    Bytes cert;
    cert.reserve(total);
    // Each request announces its count in a 2-byte field, with P1 01 and P1 02 for the last. For
    // example, 9,000 bytes are fetched as 4,000, 4,000 and 1,000. A total of 0 skips the loop and
    // delivers an empty certificate.
    for (uint64_t remaining = total; remaining != 0;) {
        const bool last = remaining <= prosk::kChunk;
        const uint64_t count = last ? remaining : prosk::kChunk;
        Bytes asked;
        prosk::putU16(asked, count);
        const uint64_t before = cert.size();
        rc = command(m_transport, handle, context, Op::ReadCert, last ? 0x02 : 0x01, 0x00, asked.data(),
                     asked.size(), &cert);
        if (rc != CosRet::OK)
            return rc;
        // The Data rule appends to cert, so the growth since before is this chunk's byte count.
        if (cert.size() - before != count)
            return CosRet::IN_DATA_INVALID;
        remaining -= count;
    }
    return deliverBytes(cert, buffer, length);
}

CosRet NFRVAPI_ProskTF::getFreeSpaceSize(void *handle, Ctx *context, uint32_t *size)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (size == nullptr)
        return CosRet::RECVPARSER_INVALID;
    // Passing size lets the Three rule write the count straight into the caller's variable through
    // prosk::readFreeSpace.
    return command(m_transport, handle, context, Op::FreeSpace, 0x00, 0x00, nullptr, 0, nullptr, size);
}
