// The link framers of the key-store simulator SKS: each takes the bytes a
// transport class hands to DeviceIo_SendCmd_Ex, finds the message inside,
// has a handler answer it and frames the answer as the device would. They
// carry any payload (an APDU for the key stores, a module command for the
// module families). Written without the library's headers; the CRC-16/KERMIT,
// envelope, module frame and SM4-CBC helpers are the simulator's own
// (fpsim/Wire.h). Each framer is used under its owner's lock.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "fpsim/DeviceSimulator.h"
#include "fpsim/Wire.h"

namespace fpsim::keystore
{

using Bytes = std::vector<uint8_t>;
// Answers one whole message.
using MessageHandler = std::function<Bytes(const Bytes &message)>;

// Transport codes the framers answer with.
constexpr uint32_t kTransportTimeout = 0x80000013;
constexpr uint32_t kTransportBadArgument = 0x80000002;

// HID reports of `reportSize` bytes (default 64), zero-filled:
//   first         tag, type byte, total length N (16-bit BE), data
//   continuation  tag, sequence byte 0, 1, ..., data
// The one HID report framing of the simulators: the key stores (type 0xD0),
// the HID key module and keys (type 0xC0) and the e-wallet (channel bytes)
// use it with "VRQL" tags; the legacy keys with the one-byte tags F1 (host to
// device) and F2 (device to host), no type byte and 255-byte reports.
//
// How much a first report carries: the host fills reportSize - tag - 3 bytes
// whether or not a type byte is present (a legacy first report keeps its last
// byte zero); the device fills all that follows its length field. With a
// type byte both come to reportSize - 7. A continuation carries
// reportSize - tag - 1.
constexpr std::array<uint8_t, 4> kHidTag = {'V', 'R', 'Q', 'L'};

struct HidFraming {
    Bytes hostTag{kHidTag.begin(), kHidTag.end()};   // reports the host writes
    Bytes deviceTag{kHidTag.begin(), kHidTag.end()}; // reports the device answers
    bool typeByte = true;
    // Type bytes a request may carry (empty: any); replies carry the
    // request's unless the framer is told otherwise.
    std::vector<uint8_t> types{0xC0};
    size_t reportSize = 64;
    bool trailing = true;

    static HidFraming typed(uint8_t type, size_t reportSize = 64, bool trailing = true);
    // F1/F2 tags, no type byte, 255-byte reports, a trailing report.
    static HidFraming legacy();
};

// The reports that carry `message` (a message of 0 bytes is one report) as
// the device writes them.
std::vector<Bytes> hidReports(const Bytes &message, uint8_t type, size_t reportSize,
                              const std::array<uint8_t, 4> &tag = kHidTag);
std::vector<Bytes> hidDeviceReports(const Bytes &message, const HidFraming &framing, uint8_t type);
// The reports the host writes for `message`.
std::vector<Bytes> hidHostReports(const Bytes &message, const HidFraming &framing, uint8_t type);

// Takes OUT reports one by one and gives back each message once whole. A
// report without the tag, or a first report of a type not accepted, is
// counted and dropped (a message under way stays open); a continuation out of
// sequence is counted and drops the message it belonged to.
class HidReportAssembler
{
public:
    explicit HidReportAssembler(uint8_t type) : HidReportAssembler(HidFraming::typed(type)) {}
    explicit HidReportAssembler(HidFraming framing) : m_framing(std::move(framing)) {}
    std::optional<Bytes> add(const Bytes &report);
    bool open() const { return m_open; }
    unsigned badReports() const { return m_badReports; }
    // Type byte of the last message's first report (0 without type bytes).
    uint8_t lastType() const { return m_type; }

private:
    bool accepts(uint8_t type) const;

    HidFraming m_framing;
    Bytes m_partial;
    size_t m_expected = 0;
    bool m_open = false;
    uint8_t m_nextSequence = 0;
    uint8_t m_type = 0;
    unsigned m_badReports = 0;
};

// The HID link: the answer to each message goes back one report per read,
// followed by one trailing report (the last report again) when the framing
// says so; a read with nothing queued gets a zero report.
class HidReportFramer
{
public:
    static constexpr std::array<uint8_t, 4> kTag = kHidTag;

    explicit HidReportFramer(uint8_t type, size_t reportSize = 64, bool trailing = true)
        : HidReportFramer(HidFraming::typed(type, reportSize, trailing))
    {
    }
    explicit HidReportFramer(HidFraming framing);

    // One OUT report (write) or IN report (read).
    DeviceAnswer exchange(const DeviceCall &call, const MessageHandler &handler);

    std::vector<Bytes> reportsFor(const Bytes &message) const
    {
        return hidDeviceReports(message, m_framing, m_framing.types.empty() ? 0 : m_framing.types[0]);
    }
    unsigned badReports() const { return m_assembler.badReports(); }
    const HidFraming &framing() const { return m_framing; }

    // For a handler: the type byte of the message it is answering, and a
    // type byte for the reports of its answer in place of the request's.
    uint8_t requestType() const { return m_assembler.lastType(); }
    void answerWithType(uint8_t type) { m_answerType = type; }
    // Fault: an empty IN report (0 bytes) before every report of the answers
    // after the first, until switched off.
    void setEmptyReportsBetween(bool on) { m_emptyBetween = on; }

private:
    HidFraming m_framing;
    HidReportAssembler m_assembler;
    std::deque<Bytes> m_out;
    std::optional<uint8_t> m_answerType;
    bool m_emptyBetween = false;
};

// The serial module frame: EF 01 FF FF, 00, flag, LEN (BE16), payload, CRC
// (KERMIT over the payload as sent, BE16). Each write is one request: a
// frame with a good CRC carries its payload to the handler (SM4-CBC
// decrypted under the channel key when flag bit 0 is set) and is answered
// with a frame of the handler's bytes, encrypted when the request was. Any
// other write is answered with a plain frame carrying the handler's answer
// to the bytes as they came. Reads are served from a byte queue in whatever
// sizes the transport asks; an empty queue times out.
class SerialFrameFramer
{
public:
    void setChannelKey(const Key16 &key, const Key16 &iv);
    void clearChannelKey();

    DeviceAnswer exchange(const DeviceCall &call, const MessageHandler &handler);
    // Forgets the reply queued for the host (a module that stays silent).
    void dropPending() { m_queue.clear(); }
    // The next reply frame goes out with a wrong CRC (one-shot).
    void corruptNextCrc() { m_corruptCrc = true; }

    unsigned encryptedRequests() const { return m_encrypted; }
    unsigned rejectedFrames() const { return m_rejected; }

private:
    std::optional<std::pair<Key16, Key16>> m_key;
    std::deque<uint8_t> m_queue;
    bool m_corruptCrc = false;
    unsigned m_encrypted = 0;
    unsigned m_rejected = 0;
};

// The USB envelope ("VRQL" C0, L (BE16), body), one exchange per request.
// Plain: the body is the message, the answer goes back as the body. With
// `cascade` the body travels in chunks ("VRQL" C1, n, bytes while more
// follow; "VRQL" C0, n, bytes for the last) written one by one, and the
// answer comes back as chunks of 53 bytes, one per read; a body that is a
// module frame (sync, good CRC) carries the message as its payload and is
// answered with a module frame.
class UsbEnvelopeFramer
{
public:
    explicit UsbEnvelopeFramer(bool cascade) : m_cascade(cascade) {}

    DeviceAnswer exchange(const DeviceCall &call, const MessageHandler &handler);

    unsigned badRequests() const { return m_bad; }
    // The next module frame of a cascade answer goes out with a wrong CRC
    // (one-shot).
    void corruptNextCrc() { m_corruptCrc = true; }
    // The next cascade answer goes out as `bodyBytes` body bytes in all: the
    // answer, then 0xEE filler, in chunks as ever; a device that sends more
    // than any reply buffer holds (one-shot; no effect when not longer).
    void stretchNextAnswer(size_t bodyBytes) { m_stretch = bodyBytes; }

private:
    Bytes answerBody(const Bytes &body, const MessageHandler &handler);

    bool m_cascade;
    bool m_corruptCrc = false;
    size_t m_stretch = 0;
    Bytes m_body;
    std::deque<Bytes> m_chunks;
    unsigned m_bad = 0;
};

// The radio-terminal key frame. A request (write):
//   "SAFE", sequence (BE16), type 1, type 2, n (BE16), checksum (BE16), data,
//   zeros to a multiple of 8192
// checksum = 0xFFFF - (byte sum of bytes 0..11+n with bytes 10-11 zero).
// The reply (each read takes one):
//   "EFAS", sequence (BE16), status (BE16), n (BE16), checksum, data
// with the checksum over bytes 0..11+n less bytes 10-11. A request whose
// checksum or tag is wrong is counted and answered with status 3.
class TavrelFramer
{
public:
    // One-shot script for the next request: `busy` answers of status 4 before
    // the answer, a non-"EFAS" reply first, a wrong checksum, a sequence
    // number other than the request's.
    struct Script {
        unsigned busy = 0;
        bool foreignFirst = false;
        bool wrongChecksum = false;
        bool wrongSequence = false;
        std::optional<uint16_t> status; // answer with this status and no data
    };

    void script(const Script &s) { m_script = s; }

    DeviceAnswer exchange(const DeviceCall &call, const MessageHandler &handler);

    // Sequence numbers and type bytes of every request, in order.
    std::vector<uint16_t> sequences() const { return m_sequences; }
    std::vector<std::pair<uint8_t, uint8_t>> types() const { return m_types; }
    unsigned rejectedFrames() const { return m_rejected; }

    // The reply frame as this framer builds it.
    static Bytes replyFrame(uint16_t sequence, uint16_t status, const Bytes &data);
    static uint16_t checksum(const uint8_t *frame, size_t length);

private:
    Script m_script;
    std::deque<Bytes> m_replies;
    std::vector<uint16_t> m_sequences;
    std::vector<std::pair<uint8_t, uint8_t>> m_types;
    unsigned m_rejected = 0;
};

} // namespace fpsim::keystore
