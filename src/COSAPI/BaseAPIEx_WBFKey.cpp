/*
 * Carries a command set to a device and brings its reply back over DeviceIo_SendCmd_Ex. Each
 * exchange wraps the command through the CmdProtocal_WBFKey object into an envelope, moves it,
 * then unwraps the reply into the reply set; a successful exchange then waits the configured
 * pause. In cascade mode the send and receive halves run as separate transport calls. sendChunks
 * cuts the envelope body into chunks, each with its own header and length, and receiveChunks
 * rebuilds one envelope from such chunks before unwrapping. The constructor fixes the cascade
 * headers and sizes, and every chunked exchange reads them.
 */
#include "BaseAPIEx_WBFKey.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <vector>

#include "BaseAPIEx_Exchange.h"
#include "CmdProtocal_Wipe.h"
#include "CommUtil_Helper.h"
#include "DeviceIo.h"

namespace
{

// These values go into the device context's direction field, so that a transport call only writes
// or only reads.
constexpr uint32_t kDirectionSendOnly = 1;
constexpr uint32_t kDirectionReceiveOnly = 2;
// Width in bytes of every length field, both in the envelope and in each cascade chunk.
constexpr uint64_t kLengthField = 2;
// Prefix and length field in front of every envelope body.
constexpr uint64_t kEnvelopeHead = CmdProtocal_WBFKey::kPrefixLen + kLengthField;
// Replaces the last prefix byte in the header of every chunk that is followed by another one. The
// middle and last headers therefore differ unless the prefix already ends in this byte.
constexpr uint8_t kMoreMarker = 0xC1;
// Largest slice of the body carried by one sent chunk.
constexpr uint64_t kCascadeChunk = 53;

using baseapiex::ExchangeBuffer;
using baseapiex::transportCode;

using cmdprotocal::WipeOnExit;

// True when data begins with all of prefix. An empty prefix matches any input, and a length
// shorter than the prefix fails before memcmp can read past the data.
bool startsWith(const uint8_t *data, uint64_t length, const std::vector<uint8_t> &prefix)
{
    return length >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// Appends value big-endian in fieldSize bytes, high byte first; positions above the eighth byte
// are written as zero. Example: value 53 with fieldSize 2 appends 0x00 0x35, and 0x12345 with
// fieldSize 2 keeps only 0x23 0x45.
void appendLength(std::vector<uint8_t> &bytes, uint64_t value, uint64_t fieldSize)
{
    for (uint64_t i = fieldSize; i > 0; --i)
        bytes.push_back(static_cast<uint8_t>(i - 1 < 8 ? (value >> (8 * (i - 1))) & 0xFF : 0));
}

// Builds the transport's context and wraps the command into `out`; shared by
// the whole and the send-only exchange.
CosRet prepareRequest(CmdProtocal_WBFKey *protocol, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      ProtocalParam_WBFKey *param, CmdSet *command, _deviceContext &deviceContext,
                      ExchangeBuffer &out, uint64_t &outLen)
{
    // The constructor leaves the protocol object null when its allocation fails, and every
    // exchange then answers ARGUMENTBAD.
    if (protocol == nullptr)
        return CosRet::ARGUMENTBAD;
    CosRet rc = BaseAPIEx::init_devctx(context, &deviceContext);
    if (rc != CosRet::OK)
        return rc;
    if (!out.ok())
        return CosRet::HOST_MEMORY;
    // outLen goes in as the buffer's room and comes back as the envelope's length, which is then
    // handed to out.used.
    outLen = BaseAPIEx_WBFKey::kExchangeBufferSize;
    rc = protocol->wrapCmd(crypt, param, command, out.data(), &outLen);
    if (rc != CosRet::OK)
        return rc;
    out.used(outLen);
    return CosRet::OK;
}

} // namespace

BaseAPIEx_WBFKey::BaseAPIEx_WBFKey() : BaseAPIEx_WBFKey(0) {}

BaseAPIEx_WBFKey::BaseAPIEx_WBFKey(uint64_t sleepMs) : m_sleepMs(sleepMs)
{
    // nothrow: on failure the pointer stays null, and prepareRequest and sendInput refuse every
    // exchange.
    m_cmdProtocal = new (std::nothrow) CmdProtocal_WBFKey();
    // Buffers that cannot be had now are made when a key is set.
    m_cryptParam.allocBuffers();
    // Both cascade headers start as the envelope prefix. Only the header of a non-last chunk has
    // its final byte replaced, and each header is followed by a two-byte length.
    const uint8_t *tag = CmdProtocal_WBFKey::kPrefix;
    m_cascadeConfig.m_chunkHeader.assign(tag, tag + CmdProtocal_WBFKey::kPrefixLen);
    m_cascadeConfig.m_chunkHeader.back() = kMoreMarker;
    m_cascadeConfig.m_chunkLenSize = kLengthField;
    m_cascadeConfig.m_lastHeader.assign(tag, tag + CmdProtocal_WBFKey::kPrefixLen);
    m_cascadeConfig.m_lastLenSize = kLengthField;
    m_cascadeConfig.m_chunkSize = kCascadeChunk;
}

BaseAPIEx_WBFKey::~BaseAPIEx_WBFKey()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

void BaseAPIEx_WBFKey::pause() const
{
    // CommUtil_Sleep takes an int, so longer pauses are clamped: 5,000,000,000 ms becomes INT_MAX,
    // 2,147,483,647.
    if (m_sleepMs != 0)
        CommUtil_Sleep(m_sleepMs > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(m_sleepMs));
}

CosRet BaseAPIEx_WBFKey::sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                     CmdControlParam *control, ProtocalParam_WBFKey *param, CmdSet *command,
                                     CmdSet *reply)
{
    // The exchange is split into a send-only half and then a receive-only half. The reply is not
    // read if sending fails, and each successful half pauses, so a cascade exchange pauses twice.
    if (m_cascade) {
        // Each half wraps or unwraps by itself and pauses by itself.
        CosRet rc = sendOutput(handle, context, crypt, control, param, command);
        if (rc != CosRet::OK)
            return rc;
        return sendInput(handle, context, crypt, control, param, reply);
    }

    _deviceContext deviceContext;
    ExchangeBuffer out;
    uint64_t outLen = 0;
    CosRet rc = prepareRequest(protocol(), context, crypt, param, command, deviceContext, out, outLen);
    if (rc != CosRet::OK)
        return rc;

    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    uint64_t inLen = kExchangeBufferSize;
    // A single transport call carries both directions. inLen goes in as the room of in and comes
    // back as the reply's length.
    const uint32_t sent = DeviceIo_SendCmd_Ex(handle, &deviceContext, out.data(), outLen, in.data(), &inLen);
    in.used(inLen);
    if (sent != 0)
        return transportCode(sent);
    // A transport that reports more than the buffer holds is not believed.
    if (inLen > kExchangeBufferSize)
        return CosRet::RECEIVE_DATA_INVALID;
    rc = protocol()->unwrapCmd(crypt, param, in.data(), inLen, reply);
    if (rc != CosRet::OK)
        return rc;
    pause();
    return CosRet::OK;
}

CosRet BaseAPIEx_WBFKey::sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                    CmdControlParam *, ProtocalParam_WBFKey *param, CmdSet *command)
{
    _deviceContext deviceContext;
    ExchangeBuffer out;
    uint64_t outLen = 0;
    CosRet rc = prepareRequest(protocol(), context, crypt, param, command, deviceContext, out, outLen);
    if (rc != CosRet::OK)
        return rc;

    // Set before the cascade branch, so every chunk also goes out as a send-only call.
    deviceContext.direction = kDirectionSendOnly;
    if (m_cascade)
        return sendChunks(handle, deviceContext, out.data(), outLen);
    // A null receive buffer and length mean nothing is read back.
    const uint32_t sent = DeviceIo_SendCmd_Ex(handle, &deviceContext, out.data(), outLen, nullptr, nullptr);
    if (sent != 0)
        return transportCode(sent);
    pause();
    return CosRet::OK;
}

CosRet BaseAPIEx_WBFKey::sendChunks(void *handle, _deviceContext &context, const uint8_t *envelope,
                                    uint64_t length)
{
    const CascadeConfig &cfg = m_cascadeConfig;
    // The envelope must at least hold its own prefix and length field, which are dropped here
    // because each chunk gets its own header instead. A chunk size of 0 would never advance
    // offset.
    if (length < kEnvelopeHead || cfg.m_chunkSize == 0)
        return CosRet::ARGUMENTBAD;
    const uint8_t *body = envelope + kEnvelopeHead;
    const uint64_t bodyLen = length - kEnvelopeHead;

    std::vector<uint8_t> chunk;
    WipeOnExit wipe{chunk};
    try {
        chunk.reserve(cfg.m_chunkHeader.size() + cfg.m_chunkLenSize + cfg.m_lastHeader.size() +
                      cfg.m_lastLenSize + cfg.m_chunkSize);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
    // An empty body still goes out, as one last chunk of length 0.
    uint64_t offset = 0;
    // Example with 53-byte chunks: a 120-byte body goes out as 53 and 53 behind the middle header,
    // then 14 behind the last header. A 106-byte body ends on its second chunk, because n then
    // equals left.
    do {
        const uint64_t left = bodyLen - offset;
        const uint64_t n = left < cfg.m_chunkSize ? left : cfg.m_chunkSize;
        const bool last = n == left;
        const std::vector<uint8_t> &header = last ? cfg.m_lastHeader : cfg.m_chunkHeader;
        // The previous chunk's bytes are cleansed before clear, so body data from earlier rounds
        // does not stay in the reserved storage.
        OPENSSL_cleanse(chunk.data(), chunk.size());
        chunk.clear();
        chunk.insert(chunk.end(), header.begin(), header.end());
        appendLength(chunk, n, last ? cfg.m_lastLenSize : cfg.m_chunkLenSize);
        chunk.insert(chunk.end(), body + offset, body + offset + n);
        const uint32_t sent =
            DeviceIo_SendCmd_Ex(handle, &context, chunk.data(), chunk.size(), nullptr, nullptr);
        // A failed chunk ends the exchange at once. Earlier chunks have already gone out, and no
        // pause is taken.
        if (sent != 0)
            return transportCode(sent);
        offset += n;
    } while (offset < bodyLen);
    pause();
    return CosRet::OK;
}

CosRet BaseAPIEx_WBFKey::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                   CmdControlParam *, ProtocalParam_WBFKey *param, CmdSet *reply)
{
    // Does its own protocol check and context setup, because no request is wrapped on this path.
    if (protocol() == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    CosRet rc = init_devctx(context, &deviceContext);
    if (rc != CosRet::OK)
        return rc;
    deviceContext.direction = kDirectionReceiveOnly;
    if (m_cascade)
        return receiveChunks(handle, deviceContext, crypt, param, reply);

    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    uint64_t inLen = kExchangeBufferSize;
    const uint32_t received = DeviceIo_SendCmd_Ex(handle, &deviceContext, nullptr, 0, in.data(), &inLen);
    in.used(inLen);
    if (received != 0)
        return transportCode(received);
    if (inLen > kExchangeBufferSize)
        return CosRet::RECEIVE_DATA_INVALID;
    rc = protocol()->unwrapCmd(crypt, param, in.data(), inLen, reply);
    if (rc != CosRet::OK)
        return rc;
    pause();
    return CosRet::OK;
}

CosRet BaseAPIEx_WBFKey::receiveChunks(void *handle, _deviceContext &context, CmdCryptParam *crypt,
                                       ProtocalParam_WBFKey *param, CmdSet *reply)
{
    const CascadeConfig &cfg = m_cascadeConfig;
    // moreHead and lastHead are the header-plus-length sizes of a middle and a last chunk. maxBody
    // is 65,535 for the two-byte length field set in the constructor; a field of 8 or more bytes
    // gives UINT64_MAX so the shift never reaches 64.
    const uint64_t moreHead = cfg.m_chunkHeader.size() + cfg.m_chunkLenSize;
    const uint64_t lastHead = cfg.m_lastHeader.size() + cfg.m_lastLenSize;
    // Largest body the reassembled envelope's length field can announce.
    const uint64_t maxBody =
        cfg.m_lastLenSize >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * cfg.m_lastLenSize)) - 1;

    ExchangeBuffer chunk;
    if (!chunk.ok())
        return CosRet::HOST_MEMORY;
    std::vector<uint8_t> envelope;
    WipeOnExit wipe{envelope};
    try {
        envelope.reserve(kExchangeBufferSize);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
    // The envelope is rebuilt in the shape unwrapCmd expects: the last header, a zeroed length
    // field that is filled in after the final chunk, then the joined bodies.
    envelope.insert(envelope.end(), cfg.m_lastHeader.begin(), cfg.m_lastHeader.end());
    envelope.insert(envelope.end(), cfg.m_lastLenSize, 0x00);

    for (;;) {
        uint64_t inLen = kExchangeBufferSize;
        const uint32_t received = DeviceIo_SendCmd_Ex(handle, &context, nullptr, 0, chunk.data(), &inLen);
        chunk.used(inLen);
        if (received != 0)
            return transportCode(received);
        if (inLen > kExchangeBufferSize)
            return CosRet::RECEIVE_DATA_INVALID;
        // An empty read is refused rather than read again.
        if (inLen == 0)
            return CosRet::ARGUMENTBAD;
        // The middle header is tested first, so a chunk matching both headers counts as a middle
        // chunk, and a chunk shorter than its head is refused. The piece is every byte past the
        // head up to the length the transport reports; the chunk's own length field is not read.
        const bool more = startsWith(chunk.data(), inLen, cfg.m_chunkHeader) && inLen >= moreHead;
        const bool last = !more && startsWith(chunk.data(), inLen, cfg.m_lastHeader) && inLen >= lastHead;
        if (!more && !last)
            return CosRet::RECEIVE_DATA_INVALID;
        const uint64_t head = more ? moreHead : lastHead;
        const uint64_t piece = inLen - head;
        // Refused before anything is appended: the body must stay within
        // what the length field can announce and the exchange buffer holds.
        const uint64_t body = envelope.size() - lastHead;
        // Written as piece > maxBody - body so the sum cannot overflow; body stays within maxBody
        // because every earlier append passed this test. Example with maxBody 65,535: holding
        // 65,500 bytes and receiving a 53-byte piece gives 53 > 35, so the result is
        // BUFFER_TOO_SMALL.
        if (piece > maxBody - body || envelope.size() + piece > kExchangeBufferSize)
            return CosRet::BUFFER_TOO_SMALL;
        envelope.insert(envelope.end(), chunk.data() + head, chunk.data() + inLen);
        if (last)
            break;
    }

    // The length field is written big-endian from the total body length; bytes whose shift reaches
    // 64 stay zero.
    const uint64_t bodyLen = envelope.size() - lastHead;
    for (uint64_t i = 0; i < cfg.m_lastLenSize; ++i) {
        const uint64_t shift = 8 * (cfg.m_lastLenSize - 1 - i);
        envelope[cfg.m_lastHeader.size() + i] =
            static_cast<uint8_t>(shift < 64 ? (bodyLen >> shift) & 0xFF : 0);
    }
    // unwrapCmd sees one whole envelope, as on the non-cascade path, so unwrapping does not depend
    // on how many chunks arrived.
    const CosRet rc = protocol()->unwrapCmd(crypt, param, envelope.data(), envelope.size(), reply);
    if (rc != CosRet::OK)
        return rc;
    pause();
    return CosRet::OK;
}
