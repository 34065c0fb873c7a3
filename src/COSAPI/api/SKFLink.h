// What the five key-store members share: the link-policy table (one row per
// member: its transport class, APDU set, parameter record, channel cipher and
// the longest request its link carries) and the common sequence of a device
// operation, written once and run over any row.
//
// An operation builds one Operation: it takes the member's next sequence
// number once, and every exchange of that operation (every chunk of a file
// read or write) carries it. An operation run inside another builds its own.
#pragma once
#include <cstdint>
#include <memory>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "DeviceContext.h"
#include "ProtocalParam.h"

class RecvParser_SKF;

namespace skf
{

enum class Link : uint8_t { UKey, UartUKey, HIDKey, Serial, Tavrel7315 };
constexpr unsigned kLinkCount = 5;

// Largest data field an extended APDU announces.
constexpr uint64_t kMaxDataField = 0xFFFF;

struct LinkRow {
    Link link;
    const char *member;
    // Set of every APDU (raw streams always go as CMDSET_BINSTREAM).
    CmdSetId apduSet;
    // Longest serialised APDU the link's frame carries, on a plain and on an
    // enciphered channel, and the longest raw stream.
    uint64_t maxApdu;
    uint64_t maxApduKeyed;
    uint64_t maxRaw;
    // The parameter record of one operation.
    std::unique_ptr<ProtocalParam> (*makeRecord)(uint16_t sequence);
    // The channel cipher the transport holds now; null for a plain channel.
    CmdCryptParam *(*cipher)(void *transport);
    // One exchange through the transport's sendCommand, no control record.
    CosRet (*exchange)(void *transport, void *handle, _cosDeviceContext *context, CmdCryptParam *crypt,
                       ProtocalParam *record, CmdSet *command, CmdSet *reply);
};

// The row of a link.
const LinkRow &linkRow(Link link);

// A request APDU: the header and, as the case needs, data (Lc) and Le.
struct Apdu {
    uint8_t cla = 0x80;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    const uint8_t *data = nullptr; // kept, not copied: valid until the exchange is over
    uint64_t lc = 0;
    bool hasData = false;
    uint64_t le = 0;
    bool hasLe = false;

    static Apdu header(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) { return {cla, ins, p1, p2}; }
    static Apdu expect(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint64_t le)
    {
        Apdu a{cla, ins, p1, p2};
        a.le = le;
        a.hasLe = true;
        return a;
    }
    static Apdu send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data, uint64_t lc)
    {
        Apdu a{cla, ins, p1, p2};
        a.data = data;
        a.lc = lc;
        a.hasData = true;
        return a;
    }
    static Apdu sendExpect(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data, uint64_t lc,
                           uint64_t le)
    {
        Apdu a = send(cla, ins, p1, p2, data, lc);
        a.le = le;
        a.hasLe = true;
        return a;
    }
};

// The output convention of every key-store operation: ARGUMENTBAD without a
// length pointer (or without data for a length n); a null buffer receives nothing and the length n; a
// capacity below n is BUFFER_TOO_SMALL with n stored in the length and
// nothing copied; otherwise the n bytes are copied and n stored.
CosRet deliver(const uint8_t *data, uint64_t n, uint8_t *out, uint64_t *outLength);

class Operation
{
public:
    Operation(const LinkRow &row, void *transport, const RecvParser_SKF *parser, uint16_t sequence);
    ~Operation();
    Operation(Operation &&) noexcept;
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    // Steps 1 to 3: HOST_MEMORY when the record could not be made, then
    // BASEAPI_INVALID without a transport, RECVPARSER_INVALID without a
    // parser. Every exchange starts with it.
    CosRet ready() const;

    // Steps 5 to 9 of one APDU: compose with the member's set, refuse a data
    // field over 65,535 bytes or an APDU longer than the link's frame
    // (DATA_LEN_ERROR, nothing sent), reset the reply set when the reply's
    // data is wanted, exchange, map the status word. The reply stays in the
    // operation (data, dataLength, sw) until the next exchange.
    CosRet exchange(void *handle, _cosDeviceContext *context, const Apdu &apdu, bool wantData);
    // A raw stream out, the reply's bytes back; no status word is mapped. A
    // stream longer than the link carries is DATA_LEN_ERROR.
    CosRet exchangeRaw(void *handle, _cosDeviceContext *context, const uint8_t *bytes, uint64_t length);

    // Step 10: RECEIVE_DATA_INVALID unless the reply holds exactly (or at
    // least) `n` data bytes.
    CosRet expectExactly(uint64_t n) const;
    CosRet expectAtLeast(uint64_t n) const;

    // The reply's data: null when the exchange did not want it (only its
    // length is recorded then).
    const uint8_t *data() const;
    uint64_t dataLength() const;
    uint16_t sw() const { return m_sw; }
    // True once the last exchange brought a reply.
    bool replied() const { return m_replied; }
    uint16_t sequence() const { return m_sequence; }
    const ProtocalParam *record() const { return m_record.get(); }

private:
    // Wipes the reply's data, then drops the reply set.
    void releaseReply();
    CosRet run(void *handle, _cosDeviceContext *context, CmdSet &command, bool wantData);

    const LinkRow &m_row;
    void *m_transport;
    const RecvParser_SKF *m_parser;
    uint16_t m_sequence;
    std::unique_ptr<ProtocalParam> m_record;
    std::unique_ptr<CmdSet> m_reply;
    uint16_t m_sw = 0;
    bool m_replied = false;
};

// The check and length operations, identical in every member.
CosRet checkSignType(uint8_t signType);
// checkPinType and checkPaddingType.
CosRet checkZeroOrOne(uint8_t type);
CosRet checkHashAlg(uint32_t hashAlg);
CosRet getAlgBlockLen(uint32_t alg, uint64_t *length);
CosRet getAlgKeyLen(uint32_t alg, uint64_t *length);

} // namespace skf
