/*
 * Simulates the device end of several host links: each framer turns a host write into one message
 * for a MessageHandler and queues the handler's answer, which later reads collect piece by piece.
 * HID framing splits messages into fixed-size reports: the first report carries the length and
 * later ones carry a sequence byte, and HidReportAssembler rebuilds host requests from them. The
 * serial framer wraps answers in module frames, optionally SM4-CBC encrypted with a channel key.
 * The USB framer speaks either one envelope per call or a chunked cascade, and the Tavrel framer
 * checks a checksummed request frame. Every exchange handles the call's write half first, then
 * serves its read half from a queue, and one-shot settings alter a single answer.
 */
#include "fpsim/keystore/LinkFramers.h"

#include <algorithm>
#include <cstring>

namespace fpsim::keystore
{
namespace
{

// With the four-byte tag, a 64-byte first report carries 57 message bytes.
constexpr size_t kHidHead = 7; // tag, type, length
// Largest payload one cascade chunk carries; a 120-byte answer goes out as 53, 53 and 14 bytes.
constexpr size_t kCascadeChunk = 53;
// Marker that more chunks follow; kLastChunk ends a body and triggers the answer.
constexpr uint8_t kMoreChunk = 0xC1;
constexpr uint8_t kLastChunk = 0xC0;
// Request layout: four-byte tag, then sequence, type pair, payload length and checksum, two bytes
// each; replies put a status where requests put the type pair.
constexpr size_t kTavrelHeader = 12;
constexpr uint16_t kStatusBusy = 4;
constexpr uint16_t kStatusCommunicateFail = 3;

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Only the low 16 bits of v are written, high byte first.
void appendBe16(Bytes &b, size_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

bool startsWith(const Bytes &b, const uint8_t *tag, size_t n)
{
    // False when b is shorter than the tag, so memcmp never reads past b.
    return b.size() >= n && std::memcmp(b.data(), tag, n) == 0;
}

// A module frame with a good CRC whose LEN fills it exactly.
bool readModuleFrame(const Bytes &bytes, Frame &frame)
{
    return startsWith(bytes, kFrameSync.data(), kFrameSync.size()) &&
           parseFrame(bytes, frame) == WireError::None;
}

} // namespace

// ---- HID reports

HidFraming HidFraming::typed(uint8_t type, size_t reportSize, bool trailing)
{
    HidFraming f;
    f.types = {type};
    f.reportSize = reportSize;
    f.trailing = trailing;
    return f;
}

HidFraming HidFraming::legacy()
{
    // One-byte tags, no type byte and 255-byte reports; an empty type list lets the assembler
    // accept any type.
    HidFraming f;
    f.hostTag = {0xF1};
    f.deviceTag = {0xF2};
    f.typeByte = false;
    f.types.clear();
    f.reportSize = 255;
    return f;
}

namespace
{

// `firstCarries`: message bytes of the first report.
std::vector<Bytes> reportsOf(const Bytes &message, const Bytes &tag, bool typeByte, uint8_t type,
                             size_t reportSize, size_t firstCarries)
{
    // The first report holds the tag, an optional type byte, the big-endian total length and up to
    // firstCarries bytes; each later report holds the tag, a sequence byte counting from 0 and up
    // to reportSize - t - 1 bytes. With a 4-byte tag, a type byte and 64-byte reports, 100 bytes
    // go as 57 in the first report and 43 in one continuation numbered 0. An empty message still
    // yields one report with length 0.
    std::vector<Bytes> reports;
    const size_t t = tag.size();
    Bytes r(reportSize, 0);
    std::copy(tag.begin(), tag.end(), r.begin());
    size_t at = t;
    if (typeByte)
        r[at++] = type;
    r[at++] = static_cast<uint8_t>(message.size() >> 8);
    r[at++] = static_cast<uint8_t>(message.size());
    size_t sent = std::min(message.size(), firstCarries);
    std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(sent),
              r.begin() + static_cast<std::ptrdiff_t>(at));
    reports.push_back(r);
    // The sequence byte wraps after 255.
    uint8_t sequence = 0;
    while (sent < message.size()) {
        // The reused buffer is zeroed so a short last piece is padded with zeros, not with bytes
        // of the previous report.
        std::fill(r.begin(), r.end(), 0);
        std::copy(tag.begin(), tag.end(), r.begin());
        r[t] = sequence++;
        const size_t piece = std::min(message.size() - sent, reportSize - t - 1);
        std::copy(message.begin() + static_cast<std::ptrdiff_t>(sent),
                  message.begin() + static_cast<std::ptrdiff_t>(sent + piece),
                  r.begin() + static_cast<std::ptrdiff_t>(t + 1));
        reports.push_back(r);
        sent += piece;
    }
    return reports;
}

} // namespace

std::vector<Bytes> hidReports(const Bytes &message, uint8_t type, size_t reportSize,
                              const std::array<uint8_t, 4> &tag)
{
    return reportsOf(message, Bytes(tag.begin(), tag.end()), true, type, reportSize, reportSize - kHidHead);
}

std::vector<Bytes> hidDeviceReports(const Bytes &message, const HidFraming &framing, uint8_t type)
{
    // Room actually left after the device head, unlike hidHostReports.
    const size_t head = framing.deviceTag.size() + (framing.typeByte ? 1 : 0) + 2;
    return reportsOf(message, framing.deviceTag, framing.typeByte, type, framing.reportSize,
                     framing.reportSize - head);
}

std::vector<Bytes> hidHostReports(const Bytes &message, const HidFraming &framing, uint8_t type)
{
    // The host reserves a type byte's room even when typeByte is false, so with legacy framing its
    // first report carries 251 of 255 bytes, not 252; HidReportAssembler::add reads the same
    // amount.
    return reportsOf(message, framing.hostTag, framing.typeByte, type, framing.reportSize,
                     framing.reportSize - framing.hostTag.size() - 3);
}

bool HidReportAssembler::accepts(uint8_t type) const
{
    // An empty list accepts every type.
    return m_framing.types.empty() ||
           std::find(m_framing.types.begin(), m_framing.types.end(), type) != m_framing.types.end();
}

std::optional<Bytes> HidReportAssembler::add(const Bytes &report)
{
    const Bytes &tag = m_framing.hostTag;
    const size_t t = tag.size();
    // A report with a wrong tag is counted and dropped without closing a message in progress.
    if (report.size() < t + 1 || !startsWith(report, tag.data(), t)) {
        ++m_badReports;
        return std::nullopt;
    }
    if (!m_open) {
        const size_t head = t + (m_framing.typeByte ? 1 : 0) + 2;
        if (report.size() < head || (m_framing.typeByte && !accepts(report[t]))) {
            ++m_badReports;
            return std::nullopt;
        }
        m_type = m_framing.typeByte ? report[t] : 0;
        m_expected = be16(report.data() + head - 2);
        // The host fills reportSize - t - 3 bytes of its first report.
        const size_t room = std::min(report.size() - head, report.size() - t - 3);
        // With legacy framing room is min(252, 251) = 251. An expected length of 0 completes the
        // message on this report, empty.
        const size_t n = std::min(m_expected, room);
        m_partial.assign(report.begin() + static_cast<std::ptrdiff_t>(head),
                         report.begin() + static_cast<std::ptrdiff_t>(head + n));
        m_open = true;
        m_nextSequence = 0;
    } else {
        // An out-of-order continuation drops the whole message, and this report is not taken as a
        // new first report.
        if (report[t] != m_nextSequence) {
            ++m_badReports;
            m_open = false;
            return std::nullopt;
        }
        ++m_nextSequence;
        const size_t n = std::min(m_expected - m_partial.size(), report.size() - t - 1);
        m_partial.insert(m_partial.end(), report.begin() + static_cast<std::ptrdiff_t>(t + 1),
                         report.begin() + static_cast<std::ptrdiff_t>(t + 1 + n));
    }
    if (m_partial.size() < m_expected)
        return std::nullopt;
    m_open = false;
    // m_partial is moved out; the next first report reassigns it.
    return std::move(m_partial);
}

// The framer keeps one copy of the framing for building answers and the assembler another for
// parsing requests.
HidReportFramer::HidReportFramer(HidFraming framing) : m_framing(framing), m_assembler(std::move(framing)) {}

DeviceAnswer HidReportFramer::exchange(const DeviceCall &call, const MessageHandler &handler)
{
    // Only writes with a non-empty request feed the assembler; other calls just read.
    if (call.writes() && call.hasRequest && !call.request.empty()) {
        // A new request: whatever the host left unread goes.
        if (!m_assembler.open())
            m_out.clear();
        if (std::optional<Bytes> message = m_assembler.add(call.request)) {
            // Cleared around the handler so only a type set while it runs overrides the request's
            // type.
            m_answerType.reset();
            const Bytes answer = handler(*message);
            const uint8_t type = m_answerType.value_or(m_assembler.lastType());
            m_answerType.reset();
            const std::vector<Bytes> reports = hidDeviceReports(answer, m_framing, type);
            // Continuation reports do not clear leftovers, so they are dropped here once the
            // answer exists.
            m_out.clear();
            for (size_t i = 0; i < reports.size(); ++i) {
                // With m_emptyBetween, each answer report after the first is preceded by an empty
                // one, and each costs a read.
                if (m_emptyBetween && i != 0)
                    m_out.push_back(Bytes{});
                m_out.push_back(reports[i]);
            }
            if (m_framing.trailing)
                m_out.push_back(reports.back());
        }
    }
    if (!call.reads())
        return DeviceAnswer::ok();
    // Reads with nothing queued get a zero-filled report, not a failure.
    if (m_out.empty())
        return DeviceAnswer::ok(Bytes(m_framing.reportSize, 0));
    Bytes report = std::move(m_out.front());
    m_out.pop_front();
    return DeviceAnswer::ok(std::move(report));
}

// ---- serial module frame

void SerialFrameFramer::setChannelKey(const Key16 &key, const Key16 &iv)
{
    // The same key and IV decrypt encrypted requests and encrypt their replies.
    m_key = std::make_pair(key, iv);
}

void SerialFrameFramer::clearChannelKey()
{
    m_key.reset();
}

DeviceAnswer SerialFrameFramer::exchange(const DeviceCall &call, const MessageHandler &handler)
{
    if (call.writes() && call.hasRequest) {
        // A new request: bytes the host left unread go.
        m_queue.clear();
        Frame frame;
        Bytes reply;
        // A request that is not a valid module frame goes to the handler whole, yet its reply is
        // still a plain module frame.
        if (readModuleFrame(call.request, frame)) {
            if (frame.flag & kFlagEncrypted) {
                Bytes plain;
                // Encrypted frames without a key or that fail to decrypt are counted and refused,
                // leaving the queue empty.
                if (!m_key || !sm4CbcDecrypt(m_key->first, m_key->second, frame.payload, plain)) {
                    ++m_rejected;
                    return DeviceAnswer::fail(kTransportBadArgument);
                }
                ++m_encrypted;
                reply =
                    moduleFrame(kFlagEncrypted, sm4CbcEncrypt(m_key->first, m_key->second, handler(plain)));
            } else {
                reply = moduleFrame(0, handler(frame.payload));
            }
        } else {
            reply = moduleFrame(0, handler(call.request));
        }
        // One-shot: every bit of the reply's last byte is flipped, then the flag clears.
        if (m_corruptCrc && !reply.empty()) {
            reply.back() ^= 0xFF;
            m_corruptCrc = false;
        }
        m_queue.insert(m_queue.end(), reply.begin(), reply.end());
    }
    if (!call.reads())
        return DeviceAnswer::ok();
    if (m_queue.empty())
        return DeviceAnswer::fail(kTransportTimeout);
    // A read takes at most readLength bytes and the rest waits: a 40-byte reply read 16 at a time
    // comes as 16, 16 and 8, then a timeout.
    const size_t n = std::min<size_t>(m_queue.size(), call.readLength);
    Bytes out(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(n));
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(n));
    return DeviceAnswer::ok(std::move(out));
}

// ---- USB envelope

Bytes UsbEnvelopeFramer::answerBody(const Bytes &body, const MessageHandler &handler)
{
    Frame frame;
    // Only an unencrypted module frame is unwrapped and its answer rewrapped; other bodies reach
    // the handler unchanged.
    if (m_cascade && readModuleFrame(body, frame) && !(frame.flag & kFlagEncrypted)) {
        Bytes reply = moduleFrame(0, handler(frame.payload));
        if (m_corruptCrc) {
            reply.back() ^= 0xFF;
            m_corruptCrc = false;
        }
        return reply;
    }
    return handler(body);
}

DeviceAnswer UsbEnvelopeFramer::exchange(const DeviceCall &call, const MessageHandler &handler)
{
    if (!m_cascade) {
        // Without cascade each call must write an envelope and read its answer in one go.
        if (!call.writes() || !call.reads()) {
            ++m_bad;
            return DeviceAnswer::fail(kTransportBadArgument);
        }
        Bytes body;
        // A malformed envelope is answered as a timeout, not a bad argument.
        if (parseEnvelope(call.request, body) != WireError::None) {
            ++m_bad;
            return DeviceAnswer::fail(kTransportTimeout);
        }
        return DeviceAnswer::ok(envelope(answerBody(body, handler)));
    }
    if (call.writes() && call.hasRequest) {
        const Bytes &c = call.request;
        // The tag is compared without its last byte, whose place holds the chunk marker; the
        // length field must equal the bytes after the header.
        const bool shaped = c.size() >= kEnvelopeHeader &&
                            std::equal(kEnvelopeTag.begin(), kEnvelopeTag.end() - 1, c.begin());
        const uint8_t marker = shaped ? c[4] : 0;
        const size_t n = shaped ? be16(c.data() + 5) : 0;
        // A bad chunk drops the body built so far and returns ok with no data, even when the call
        // also reads.
        if (!shaped || (marker != kMoreChunk && marker != kLastChunk) || n != c.size() - kEnvelopeHeader) {
            ++m_bad;
            m_body.clear();
            return DeviceAnswer::ok();
        }
        // The first chunk of a new body discards reply chunks the host never read.
        if (m_body.empty())
            m_chunks.clear();
        m_body.insert(m_body.end(), c.begin() + kEnvelopeHeader, c.end());
        if (marker == kLastChunk) {
            Bytes answer = answerBody(m_body, handler);
            m_body.clear();
            // One-shot padding with 0xEE up to m_stretch; a smaller stretch leaves the answer
            // alone.
            if (m_stretch > answer.size())
                answer.resize(m_stretch, 0xEE);
            m_stretch = 0;
            size_t at = 0;
            // A do-while, so an empty answer still yields one last chunk of length 0.
            do {
                const size_t piece = std::min(kCascadeChunk, answer.size() - at);
                const bool last = at + piece == answer.size();
                Bytes chunk(kEnvelopeTag.begin(), kEnvelopeTag.end());
                chunk.back() = last ? kLastChunk : kMoreChunk;
                appendBe16(chunk, piece);
                chunk.insert(chunk.end(), answer.begin() + static_cast<std::ptrdiff_t>(at),
                             answer.begin() + static_cast<std::ptrdiff_t>(at + piece));
                m_chunks.push_back(std::move(chunk));
                at += piece;
            } while (at < answer.size());
        }
    }
    if (!call.reads())
        return DeviceAnswer::ok();
    if (m_chunks.empty())
        return DeviceAnswer::fail(kTransportTimeout);
    // Each read returns one whole chunk, whatever readLength asks.
    Bytes chunk = std::move(m_chunks.front());
    m_chunks.pop_front();
    return DeviceAnswer::ok(std::move(chunk));
}

// ---- radio-terminal key frame

uint16_t TavrelFramer::checksum(const uint8_t *frame, size_t length)
{
    // Skips the checksum field at 10 and 11 so a frame can be checked in place; a sum of 0x1234
    // gives 0xEDCB.
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        if (i != 10 && i != 11)
            sum += frame[i];
    return static_cast<uint16_t>(0xFFFF - (sum & 0xFFFF));
}

Bytes TavrelFramer::replyFrame(uint16_t sequence, uint16_t status, const Bytes &data)
{
    Bytes f = {'E', 'F', 'A', 'S'};
    appendBe16(f, sequence);
    appendBe16(f, status);
    appendBe16(f, data.size());
    // Placeholder checksum, filled in once the whole frame is summed.
    appendBe16(f, 0);
    f.insert(f.end(), data.begin(), data.end());
    const uint16_t sum = checksum(f.data(), f.size());
    f[10] = static_cast<uint8_t>(sum >> 8);
    f[11] = static_cast<uint8_t>(sum);
    return f;
}

DeviceAnswer TavrelFramer::exchange(const DeviceCall &call, const MessageHandler &handler)
{
    if (call.writes() && call.hasRequest) {
        m_replies.clear();
        // The script is taken and reset, so its settings shape this request only.
        const Script s = m_script;
        m_script = Script{};
        const Bytes &r = call.request;
        static constexpr uint8_t kTag[4] = {'S', 'A', 'F', 'E'};
        const size_t n = r.size() >= kTavrelHeader ? be16(r.data() + 8) : 0;
        // Sound means a multiple of 8192 bytes whose declared payload fits and whose checksum
        // covers header and payload but not the padding.
        const bool sound = r.size() >= kTavrelHeader && startsWith(r, kTag, 4) && r.size() % 8192 == 0 &&
                           kTavrelHeader + n <= r.size() &&
                           be16(r.data() + 10) == checksum(r.data(), kTavrelHeader + n);
        // The sequence is echoed even in a refusal, once six bytes arrived.
        const uint16_t sequence = r.size() >= 6 ? be16(r.data() + 4) : 0;
        if (!sound) {
            ++m_rejected;
            m_replies.push_back(replyFrame(sequence, kStatusCommunicateFail, {}));
        } else {
            m_sequences.push_back(sequence);
            m_types.emplace_back(r[6], r[7]);
            // A 16-byte frame without the reply tag goes first.
            if (s.foreignFirst)
                m_replies.push_back(Bytes{'X', 'Y', 'Z', 'W', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
            for (unsigned i = 0; i < s.busy; ++i)
                m_replies.push_back(replyFrame(sequence, kStatusBusy, {}));
            // A scripted status replaces the answer without calling the handler; wrongSequence
            // echoes sequence + 1, wrapping at 65535.
            Bytes reply =
                s.status
                    ? replyFrame(sequence, *s.status, {})
                    : replyFrame(s.wrongSequence ? static_cast<uint16_t>(sequence + 1) : sequence, 0,
                                 handler(Bytes(r.begin() + kTavrelHeader,
                                               r.begin() + static_cast<std::ptrdiff_t>(kTavrelHeader + n))));
            // Flipping the checksum's low bit makes the frame fail its check.
            if (s.wrongChecksum)
                reply[11] ^= 0x01;
            m_replies.push_back(std::move(reply));
        }
    }
    if (!call.reads())
        return DeviceAnswer::ok();
    if (m_replies.empty())
        return DeviceAnswer::fail(kTransportTimeout);
    Bytes reply = std::move(m_replies.front());
    m_replies.pop_front();
    return DeviceAnswer::ok(std::move(reply));
}

} // namespace fpsim::keystore
