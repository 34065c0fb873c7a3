/*
 * Runs one command exchange with the device for a link row and keeps its reply, alongside the
 * argument checks and algorithm length lookups the members share. An Operation makes its record
 * from the row and sequence when built. exchange composes an APDU in the row's command set, checks
 * its serialized size against the row's limit, sends it through run and maps the reply's status
 * word to a CosRet; exchangeRaw sends a byte stream as given. Each exchange first wipes and drops
 * the previous reply, so data() and dataLength() describe only the latest exchange. deliver copies
 * reply bytes out under a size-query contract.
 */
#include "SKFLink.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <openssl/crypto.h>

#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "RecvParser_SKF.h"

namespace skf
{
namespace
{

// The two APDU sets the members use share one layout; these reach the
// fields of whichever the row names.
template <CmdSetId Id> std::unique_ptr<CmdSet> composed(const Apdu &a)
{
    // nothrow allocation: a failed new leaves set null and nullptr is returned, which exchange
    // reports as HOST_MEMORY instead of throwing.
    std::unique_ptr<CmdSet_Apdu<Id>> set(new (std::nothrow) CmdSet_Apdu<Id>());
    if (!set)
        return nullptr;
    // The two flags pick one of four compose overloads (header only, Le only, data only, data with
    // Le); lc and le are ignored when their flag is clear.
    if (a.hasData && a.hasLe)
        set->compose(a.cla, a.ins, a.p1, a.p2, a.data, a.lc, a.le);
    else if (a.hasData)
        set->compose(a.cla, a.ins, a.p1, a.p2, a.data, a.lc);
    else if (a.hasLe)
        set->compose(a.cla, a.ins, a.p1, a.p2, a.le);
    else
        set->compose(a.cla, a.ins, a.p1, a.p2);
    return set;
}

std::unique_ptr<CmdSet> composedFor(CmdSetId id, const Apdu &a)
{
    // Any id other than UartUKeyEx is composed in the UKeyEx set.
    return id == CmdSetId::UartUKeyEx ? composed<CmdSetId::UartUKeyEx>(a) : composed<CmdSetId::UKeyEx>(a);
}

// The reply object is made in the same set as the command so that statusWord's cast below matches
// it.
std::unique_ptr<CmdSet> emptyFor(CmdSetId id)
{
    if (id == CmdSetId::UartUKeyEx)
        return std::unique_ptr<CmdSet>(new (std::nothrow) CmdSet_UartUKeyEx());
    return std::unique_ptr<CmdSet>(new (std::nothrow) CmdSet_UKeyEx());
}

// A null buffer makes serialize report only the length in n; the cast relies on set having been
// built for the same id.
CosRet serializedLength(CmdSetId id, const CmdSet &set, uint64_t &n)
{
    if (id == CmdSetId::UartUKeyEx)
        return static_cast<const CmdSet_UartUKeyEx &>(set).serialize(nullptr, &n);
    return static_cast<const CmdSet_UKeyEx &>(set).serialize(nullptr, &n);
}

// Read after run has filled the reply object made by emptyFor.
uint16_t statusWord(CmdSetId id, const CmdSet &set)
{
    if (id == CmdSetId::UartUKeyEx)
        return static_cast<const CmdSet_UartUKeyEx &>(set).m_sw;
    return static_cast<const CmdSet_UKeyEx &>(set).m_sw;
}

} // namespace

// Size-query contract: a null out only reports n; a buffer shorter than n gets BUFFER_TOO_SMALL
// with n written and nothing copied, e.g. n 20 and *outLength 16 give BUFFER_TOO_SMALL and
// *outLength 20.
CosRet deliver(const uint8_t *data, uint64_t n, uint8_t *out, uint64_t *outLength)
{
    // No data behind a length: the reply was taken without its data.
    if (outLength == nullptr || (data == nullptr && n != 0))
        return CosRet::ARGUMENTBAD;
    if (out != nullptr && *outLength < n) {
        *outLength = n;
        return CosRet::BUFFER_TOO_SMALL;
    }
    // An n of zero skips the copy, so null data with n 0 yields OK and length 0.
    if (out != nullptr && n != 0)
        std::memcpy(out, data, n);
    *outLength = n;
    return CosRet::OK;
}

// A failed record is not reported here; ready() returns HOST_MEMORY for it at each exchange.
Operation::Operation(const LinkRow &row, void *transport, const RecvParser_SKF *parser, uint16_t sequence)
    : m_row(row), m_transport(transport), m_parser(parser), m_sequence(sequence),
      m_record(row.makeRecord(sequence))
{
}

Operation::~Operation()
{
    releaseReply();
}

void Operation::releaseReply()
{
    // The reply may carry keys or plaintext: wipe what the unwrap copied.
    if (m_reply && m_reply->m_inData != nullptr)
        OPENSSL_cleanse(m_reply->m_inData, std::min<uint64_t>(m_reply->m_inDataLen, kCmdSetInDataSize));
    m_reply.reset();
}
Operation::Operation(Operation &&) noexcept = default;

// The order of the checks fixes which error a caller sees when several parts are missing: the
// record first.
CosRet Operation::ready() const
{
    if (!m_record)
        return CosRet::HOST_MEMORY;
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (m_parser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    return CosRet::OK;
}

CosRet Operation::run(void *handle, _cosDeviceContext *context, CmdSet &command, bool wantData)
{
    // Only when data is wanted is the reply's input buffer reset; a failure there returns before
    // anything is sent.
    if (wantData) {
        const CosRet rc = m_reply->resetInData();
        if (rc != CosRet::OK)
            return rc;
    }
    // The row's cipher for this transport is passed on every call, so keyed and plain transports
    // share this path.
    return m_row.exchange(m_transport, handle, context, m_row.cipher(m_transport), m_record.get(), &command,
                          m_reply.get());
}

CosRet Operation::exchange(void *handle, _cosDeviceContext *context, const Apdu &apdu, bool wantData)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    // Clearing reply, status and flag first means a failed exchange never leaves the previous
    // call's data or status readable.
    releaseReply();
    m_sw = 0;
    m_replied = false;
    // Lc and Le are bounded by kMaxDataField before composing, so no compose call sees a larger
    // field.
    if ((apdu.hasData && apdu.lc > kMaxDataField) || (apdu.hasLe && apdu.le > kMaxDataField))
        return CosRet::DATA_LEN_ERROR;
    std::unique_ptr<CmdSet> command = composedFor(m_row.apduSet, apdu);
    m_reply = emptyFor(m_row.apduSet);
    if (!command || !m_reply)
        return CosRet::HOST_MEMORY;
    uint64_t n = 0;
    rc = serializedLength(m_row.apduSet, *command, n);
    if (rc != CosRet::OK)
        return rc;
    // A transport with a cipher is held to maxApduKeyed instead of maxApdu.
    const uint64_t limit = m_row.cipher(m_transport) != nullptr ? m_row.maxApduKeyed : m_row.maxApdu;
    if (n > limit)
        return CosRet::DATA_LEN_ERROR;
    rc = run(handle, context, *command, wantData);
    if (rc != CosRet::OK)
        return rc;
    // m_replied is set once the device answered, even when the status word below maps to an error,
    // so m_sw and the data stay readable.
    m_replied = true;
    m_sw = statusWord(m_row.apduSet, *m_reply);
    return static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(m_sw));
}

CosRet Operation::exchangeRaw(void *handle, _cosDeviceContext *context, const uint8_t *bytes, uint64_t length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    releaseReply();
    m_sw = 0;
    m_replied = false;
    if (length > m_row.maxRaw)
        return CosRet::DATA_LEN_ERROR;
    CmdSet_BinStream command;
    rc = command.compose(bytes, length);
    if (rc != CosRet::OK)
        return rc;
    // Raw exchanges always pass wantData, so the reply's input buffer is reset before sending.
    m_reply.reset(new (std::nothrow) CmdSet_BinStream());
    if (!m_reply)
        return CosRet::HOST_MEMORY;
    rc = run(handle, context, command, true);
    // No status word is read here: success is only the transport's result.
    m_replied = rc == CosRet::OK;
    return rc;
}

CosRet Operation::expectExactly(uint64_t n) const
{
    // With no reply both checks fail, so they also fail after a failed exchange.
    return m_reply && m_reply->m_inDataLen == n ? CosRet::OK : CosRet::RECEIVE_DATA_INVALID;
}

CosRet Operation::expectAtLeast(uint64_t n) const
{
    return m_reply && m_reply->m_inDataLen >= n ? CosRet::OK : CosRet::RECEIVE_DATA_INVALID;
}

const uint8_t *Operation::data() const
{
    return m_reply ? m_reply->m_inData : nullptr;
}

uint64_t Operation::dataLength() const
{
    return m_reply ? m_reply->m_inDataLen : 0;
}

// ---- checks and lengths

namespace
{

// One algorithm id with its block and key lengths; lengthOf turns a zero field into ARGUMENTBAD.
struct AlgRow {
    uint32_t alg;
    uint8_t blockLength; // 0: none
    uint8_t keyLength;   // 0: none
};

// The digests (SM3, SHA-1, SHA-256) and the fifteen symmetric identifiers.
constexpr AlgRow kAlgs[] = {
    {0x1, 32, 0},    {0x2, 20, 0},    {0x4, 32, 0},    {0x101, 16, 16}, {0x102, 16, 16}, {0x104, 16, 16},
    {0x108, 16, 16}, {0x110, 16, 16}, {0x201, 16, 16}, {0x202, 16, 16}, {0x204, 16, 16}, {0x208, 16, 16},
    {0x210, 16, 16}, {0x401, 16, 16}, {0x402, 16, 16}, {0x404, 16, 16}, {0x408, 16, 16}, {0x410, 16, 16},
};

// Linear search; the first row with the id wins and an unknown id gives nullptr.
const AlgRow *findAlg(uint32_t alg)
{
    for (const AlgRow &row : kAlgs)
        if (row.alg == alg)
            return &row;
    return nullptr;
}

// field is a pointer to member, so one lookup serves both lengths: 0x2 with blockLength gives 20,
// with keyLength gives ARGUMENTBAD because its key length is 0.
CosRet lengthOf(uint32_t alg, uint64_t *length, uint8_t AlgRow::*field)
{
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    const AlgRow *row = findAlg(alg);
    if (row == nullptr || row->*field == 0)
        return CosRet::ARGUMENTBAD;
    *length = row->*field;
    return CosRet::OK;
}

} // namespace

CosRet checkSignType(uint8_t signType)
{
    return signType == 1 || signType == 2 ? CosRet::OK : CosRet::ARGUMENTBAD;
}

CosRet checkZeroOrOne(uint8_t type)
{
    return type == 0 || type == 1 ? CosRet::OK : CosRet::ARGUMENTBAD;
}

CosRet checkHashAlg(uint32_t hashAlg)
{
    // These are the three digest ids of kAlgs.
    return hashAlg == 1 || hashAlg == 2 || hashAlg == 4 ? CosRet::OK : CosRet::ARGUMENTBAD;
}

CosRet getAlgBlockLen(uint32_t alg, uint64_t *length)
{
    // For a digest id the block length is the digest size, e.g. 0x1 gives 32.
    return lengthOf(alg, length, &AlgRow::blockLength);
}

CosRet getAlgKeyLen(uint32_t alg, uint64_t *length)
{
    return lengthOf(alg, length, &AlgRow::keyLength);
}

} // namespace skf
