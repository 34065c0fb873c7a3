/*
 * Scripted simulators of several firmware loaders and lock modules. Each exchange parses what the
 * host writes, records it, and answers either from a per-index script or with a default success.
 * Framed loaders hand payloads to a framer or HID helper member whose callback builds the answer.
 * The serial-port simulators instead queue their answers and hand them to later reads through
 * serve. Script indexes count messages, packets, lines, records or frames from zero in arrival
 * order, and the installed getters concatenate what was kept.
 */
#include "fpsim/loaders/LoaderSims.h"

#include <algorithm>

#include "fpsim/Wire.h"

namespace fpsim::loaders
{

namespace
{

// Answered when a read finds nothing queued, or when a packet carries no request.
constexpr uint32_t kTransportTimeout = 0x80000013;

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void appendSw(Bytes &b, uint16_t sw)
{
    b.push_back(static_cast<uint8_t>(sw >> 8));
    b.push_back(static_cast<uint8_t>(sw));
}

Bytes concat(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Serves `queue` to a read of the caller's length.
DeviceAnswer serve(std::deque<uint8_t> &queue, const DeviceCall &call)
{
    // An empty queue times out instead of returning zero bytes. Otherwise the read takes
    // min(queued, asked) bytes off the front. Example: 6 queued bytes and a read of 4 give 4 now
    // and leave 2 for the next read.
    if (queue.empty())
        return DeviceAnswer::fail(kTransportTimeout);
    const size_t n = std::min<size_t>(queue.size(), call.readLength);
    Bytes out(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    return DeviceAnswer::ok(std::move(out));
}

} // namespace

// ---- hex script

DeviceAnswer HexScriptLoader::exchange(const DeviceCall &call)
{
    return m_framer.exchange(call, [this](const Bytes &frame) {
        // The index is taken before the frame is stored, so the first frame is index 0. A scripted
        // reply replaces the default answer, but the frame is kept either way, so installed
        // includes it.
        const size_t index = m_frames.size();
        m_frames.push_back(frame);
        auto s = m_scripted.find(index);
        if (s != m_scripted.end())
            return s->second;
        return moduleFrame(0, Bytes{0x00});
    });
}

Bytes HexScriptLoader::installed() const
{
    return concat(m_frames);
}

// ---- raw packets

bool ZuroLoader::take(const Bytes &p)
{
    // The set-up packet must match these twelve bytes exactly.
    static const Bytes kSetUp = {0x22, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    constexpr size_t kHeader = 10;
    constexpr uint32_t kStep = 4096;
    // Packets must come in the order start (10), set-up, data, finish (12 01). Set-up counts only
    // after start, finish only after set-up, and a data packet only between set-up and finish.
    if (p == Bytes{0x10}) {
        m_started = true;
        return true;
    }
    if (p == kSetUp) {
        m_setUp = m_started;
        return m_setUp;
    }
    if (p == Bytes{0x12, 0x01}) {
        m_finished = m_setUp;
        return m_finished;
    }
    // A data packet is 21, a little-endian 32-bit address, 01, a little-endian 16-bit length, 00
    // 00, then that many bytes.
    if (!m_setUp || m_finished || p.size() < kHeader || p[0] != 0x21 || p[5] != 0x01 || p[8] != 0 ||
        p[9] != 0)
        return false;
    const uint32_t address = static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 |
                             static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 24;
    const size_t length = le16(p.data() + 6);
    // Each packet must name the address one 4096-byte step past the previous one, whatever that
    // packet's length. After a chunk at 0x1000, the next must name 0x2000 even if the first
    // carried fewer bytes.
    if (address != m_nextAddress || length != p.size() - kHeader || length > kStep)
        return false;
    m_image.insert(m_image.end(), p.begin() + kHeader, p.end());
    m_nextAddress += kStep;
    return true;
}

DeviceAnswer ZuroLoader::exchange(const DeviceCall &call)
{
    if (!call.hasRequest || call.request.empty())
        return DeviceAnswer::fail(kTransportTimeout);
    const size_t index = m_packets.size();
    m_packets.push_back(call.request);
    // A scripted index is answered as given and bypasses take. That packet is still stored in
    // m_packets, but it does not advance the start, set-up or data state.
    auto s = m_scripted.find(index);
    if (s != m_scripted.end())
        return DeviceAnswer::ok(s->second);
    if (!take(call.request)) {
        ++m_refused;
        // A refusal answers 00 01 and is counted, while an accepted packet answers 00 00.
        return DeviceAnswer::ok(Bytes{0x00, 0x01});
    }
    return DeviceAnswer::ok(Bytes{0x00, 0x00});
}

// ---- serial loaders

Bytes SerialLoader::answer(const Bytes &payload)
{
    constexpr uint8_t kLoaderCommand = 0xEE;
    constexpr uint8_t kQueryClass = 0xE0;
    constexpr size_t kRecordHeader = 7;
    // Every payload is recorded, malformed ones included.
    m_commands.push_back(payload);
    if (payload.empty())
        return {0x01};
    if (payload[0] == kLoaderCommand) {
        const Bytes record(payload.begin() + 1, payload.end());
        // A record is a 7-byte header whose bytes 5..6 give the little-endian body length, and the
        // total must match exactly. Example: a length field of 10 00 needs 16 body bytes, 23 bytes
        // in all.
        if (record.size() < kRecordHeader || kRecordHeader + le16(record.data() + 5) != record.size())
            return {0x01};
        // Queries answer from configured values. They never use a script index and never enter
        // m_records. m_held is answered big-endian, followed by two zero bytes.
        if (record[0] == kQueryClass) {
            switch (record[1]) {
            case 0xEE:
                return {0x00, m_versionByte};
            case 0x04: {
                Bytes reply = {0x00};
                reply.insert(reply.end(), m_versionWord.begin(), m_versionWord.end());
                return reply;
            }
            case 0x01:
                return {0x00, static_cast<uint8_t>(m_held >> 8), static_cast<uint8_t>(m_held), 0x00, 0x00};
            default:
                return {0x01};
            }
        }
        // The same m_scripted map serves both records and frames, each keyed by its own count.
        const size_t index = m_records.size();
        auto s = m_scripted.find(index);
        const uint8_t status = s != m_scripted.end() ? s->second : 0x00;
        // A non-zero status stores an empty record, so the next record still gets the next index
        // and installedRecords adds no bytes for it.
        if (status == 0x00)
            m_records.push_back(record);
        else
            m_records.emplace_back(); // the index counts; nothing installed
        return {status};
    }
    // Any other module command: one frame of an N715 image.
    const size_t index = m_frames.size();
    auto s = m_scripted.find(index);
    const uint8_t status = s != m_scripted.end() ? s->second : 0x00;
    // Frames follow the same rule: a refused frame leaves an empty placeholder.
    m_frames.push_back(status == 0x00 ? moduleFrame(0, payload) : Bytes{});
    return {status};
}

DeviceAnswer SerialLoader::jrx(const DeviceCall &call)
{
    // Each write first discards any answer not yet read, even when the write is then dropped.
    m_lineQueue.clear();
    const Bytes &r = call.request;
    // A write shorter than two bytes, or not ending in a newline, is dropped without an answer.
    if (r.size() < 2 || r.back() != '\n')
        return DeviceAnswer::ok(); // not a whole line: no answer
    const size_t index = m_lines.size();
    // The stored line drops the leading U and the trailing newline, so U1234\n is stored as 1234.
    m_lines.emplace_back(r.begin() + 1, r.end() - 1);
    auto s = m_lineSw.find(index);
    const uint16_t sw = s != m_lineSw.end() ? s->second : 0x9000;
    static const char kHex[] = "0123456789ABCDEF";
    // The answer is U, the status word as four uppercase hex digits, then a newline. Example:
    // 0x9000 gives U9000\n and 0x6A82 gives U6A82\n.
    const std::string reply = {
        'U', kHex[(sw >> 12) & 0xF], kHex[(sw >> 8) & 0xF], kHex[(sw >> 4) & 0xF], kHex[sw & 0xF], '\n'};
    m_lineQueue.insert(m_lineQueue.end(), reply.begin(), reply.end());
    return DeviceAnswer::ok();
}

DeviceAnswer SerialLoader::exchange(const DeviceCall &call)
{
    if (call.writes() && call.hasRequest && !call.request.empty()) {
        // The first byte of each non-empty write chooses the mode. U selects line mode, and
        // anything else returns to the framed protocol. The mode then holds for later calls that
        // only read.
        m_lineMode = call.request[0] == 'U';
        if (m_lineMode) {
            const DeviceAnswer written = jrx(call);
            if (!call.reads())
                return written;
            return serve(m_lineQueue, call);
        }
    }
    if (m_lineMode) {
        if (!call.reads())
            return DeviceAnswer::ok();
        return serve(m_lineQueue, call);
    }
    return m_framer.exchange(call, [this](const Bytes &payload) { return answer(payload); });
}

Bytes SerialLoader::installedRecords() const
{
    return concat(m_records);
}

Bytes SerialLoader::installedFrames() const
{
    return concat(m_frames);
}

// ---- APDU records over HID

DeviceAnswer ApduLoader::exchange(const DeviceCall &call)
{
    return m_hid.exchange(call, [this](const Bytes &m) {
        constexpr size_t kHeader = 7;
        const size_t index = m_messages.size();
        m_messages.push_back(m);
        Bytes reply;
        // A message needs a 7-byte header with byte 4 zero and a little-endian length in bytes
        // 5..6 matching the rest. A malformed message gets 6700 but still uses up an index, since
        // it was stored above.
        if (m.size() < kHeader || m[4] != 0x00 || kHeader + le16(m.data() + 5) != m.size()) {
            appendSw(reply, 0x6700);
            return reply;
        }
        auto s = m_scripted.find(index);
        const uint16_t sw = s != m_scripted.end() ? s->second : 0x9000;
        // Only messages answered 9000 are added to m_accepted.
        if (sw == 0x9000)
            m_accepted.push_back(m);
        appendSw(reply, sw);
        return reply;
    });
}

Bytes ApduLoader::installed() const
{
    return concat(m_accepted);
}

// ---- HID lock module

DeviceAnswer HidLockModule::exchange(const DeviceCall &call)
{
    return m_hid.exchange(call, [this](const Bytes &m) {
        m_messages.push_back(m);
        Bytes reply;
        // Lock commands are class 80 with P1 and P2 zero. FB returns m_text, FE with four data
        // bytes checks the guard, and 1A counts a clear. Anything else, including a lock command
        // of the wrong length, is echoed back with 9000.
        const bool lockClass = m.size() >= 5 && m[0] == 0x80 && m[2] == 0 && m[3] == 0;
        if (lockClass && m[1] == 0xFB && m.size() == 5) {
            reply = m_text;
            appendSw(reply, 0x9000);
        } else if (lockClass && m[1] == 0xFE && m[4] == 0x04 && m.size() == 9) {
            // A guard mismatch answers 6A80 and is not counted.
            const bool good = Bytes(m.begin() + 5, m.end()) == m_guard;
            m_toLoader += good ? 1 : 0;
            appendSw(reply, good ? 0x9000 : 0x6A80);
        } else if (lockClass && m[1] == 0x1A && m.size() == 5) {
            ++m_clears;
            appendSw(reply, 0x9000);
        } else {
            reply = m;
            appendSw(reply, 0x9000);
        }
        return reply;
    });
}

// ---- serial lock module

Bytes SerialLockModule::package(uint8_t identifier, const Bytes &address, const Bytes &body)
{
    // A package is EF 01, four address bytes, the identifier, and a big-endian length counting the
    // body plus the two checksum bytes. Then comes the body, then a big-endian 16-bit sum of every
    // byte from the identifier on.
    Bytes p = {0xEF, 0x01};
    p.insert(p.end(), address.begin(), address.end());
    const size_t len = body.size() + 2;
    p.push_back(identifier);
    p.push_back(static_cast<uint8_t>(len >> 8));
    p.push_back(static_cast<uint8_t>(len));
    p.insert(p.end(), body.begin(), body.end());
    uint16_t sum = 0;
    // Example: identifier 07 with body 00 gives length 00 03 and sum 07+00+03+00 = 0x000A.
    for (size_t i = 6; i < p.size(); ++i)
        sum = static_cast<uint16_t>(sum + p[i]);
    p.push_back(static_cast<uint8_t>(sum >> 8));
    p.push_back(static_cast<uint8_t>(sum));
    return p;
}

DeviceAnswer SerialLockModule::exchange(const DeviceCall &call)
{
    constexpr uint8_t kAck = 0x07;
    constexpr uint8_t kFail = 0x01;
    if (call.writes() && call.hasRequest && !call.request.empty()) {
        // Each write discards any reply not yet read.
        m_queue.clear();
        const Bytes &p = call.request;
        // Until a valid header is seen, the reply carries address FF FF FF FF and reports kFail.
        Bytes address(4, 0xFF);
        uint8_t code = kFail;
        // The address is copied once EF 01 and twelve bytes are present, even if the checksum
        // check fails afterwards.
        if (p.size() >= 12 && p[0] == 0xEF && p[1] == 0x01) {
            address.assign(p.begin() + 2, p.begin() + 6);
            const size_t len = be16(p.data() + 7);
            uint16_t sum = 0;
            for (size_t i = 6; i + 2 < p.size(); ++i)
                sum = static_cast<uint16_t>(sum + p[i]);
            // The package must be a command (identifier 01) with a length of at least 3 (the code
            // plus the checksum). Its total size must be exactly nine header bytes plus the
            // length, and the sum of bytes 6 through size-3 must equal the trailing word.
            if (len >= 3 && p.size() == 9 + len && be16(p.data() + p.size() - 2) == sum && p[6] == 0x01) {
                const Command c{p[9], Bytes(p.begin() + 10, p.end() - 2), address};
                m_commands.push_back(c);
                switch (c.code) {
                case 0xFE:
                    code = c.payload == m_toLoaderGuard ? 0x00 : kFail;
                    m_toLoader += code == 0 ? 1 : 0;
                    break;
                case 0x1A:
                    code = c.payload == m_clearGuard ? 0x00 : kFail;
                    m_clears += code == 0 ? 1 : 0;
                    break;
                case 0x0E:
                    // Only the payload 04 followed by a value of 1..12 sets the speed. Any other
                    // payload fails and leaves the speed unchanged.
                    if (c.payload.size() == 2 && c.payload[0] == 0x04 && c.payload[1] >= 1 &&
                        c.payload[1] <= 12) {
                        m_speed = c.payload[1];
                        code = 0x00;
                    }
                    break;
                // Unknown codes are acknowledged with 00 and have no other effect.
                default:
                    code = 0x00;
                    break;
                }
            }
        }
        // Every write, valid or not, queues one acknowledgment package that echoes the address.
        // Reads then take it through serve.
        const Bytes reply = package(kAck, address, Bytes{code});
        m_queue.insert(m_queue.end(), reply.begin(), reply.end());
    }
    if (!call.reads())
        return DeviceAnswer::ok();
    return serve(m_queue, call);
}

// ---- SPI bridge

Bytes SpiBridge::reply(Bytes data)
{
    // An armed empty answer is given once, with no status byte, and then disarmed. It leaves
    // m_status and m_bare in place for the next answer.
    if (m_empty) {
        m_empty = false;
        return {};
    }
    // The status byte comes first, followed by the data unless bare is set. Both are reset after
    // one reply, so each setting affects only the next answer.
    Bytes r = {m_status};
    if (!m_bare)
        r.insert(r.end(), data.begin(), data.end());
    m_status = 0;
    m_bare = false;
    return r;
}

DeviceAnswer SpiBridge::exchange(const DeviceCall &call)
{
    if (call.hasRequest && !call.request.empty()) {
        const Bytes &f = call.request;
        m_frames.push_back(f);
        // Each request replaces the pending answer and returns no bytes. The answer is held for
        // the next read.
        m_hasPending = false;
        switch (f[0]) {
        case 0x91:
        case 0x92:
            // A one-byte 91 or 92 frame sets m_reset to 0 or 1, and a longer frame leaves it
            // unchanged.
            m_reset = f.size() == 1 ? f[0] - 0x91 : m_reset;
            break;
        case 0x93:
        case 0x94:
            m_cs = f.size() == 1 ? f[0] - 0x93 : m_cs;
            break;
        case 0xA1:
            // An A1 frame is a big-endian length followed by exactly that many bytes, which are
            // appended to m_written. A length mismatch answers status 01 without data.
            if (f.size() >= 3 && be16(f.data() + 1) == f.size() - 3) {
                m_written.insert(m_written.end(), f.begin() + 3, f.end());
                m_pending = reply({});
            } else {
                m_pending = {0x01};
            }
            m_hasPending = true;
            break;
        case 0xA2:
            if (f.size() == 3) {
                // An A2 frame asks for a big-endian count, and fewer bytes are returned when the
                // FIFO holds fewer. Example: asking for 0x0010 with 5 bytes queued gives the
                // status byte, then those 5 bytes.
                const size_t n = std::min<size_t>(be16(f.data() + 1), m_fifo.size());
                Bytes data(m_fifo.begin(), m_fifo.begin() + static_cast<std::ptrdiff_t>(n));
                m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<std::ptrdiff_t>(n));
                m_pending = reply(std::move(data));
            } else {
                m_pending = {0x01};
            }
            m_hasPending = true;
            break;
        case 0xA3:
            // Only the exact frame A3 00 01 returns the status byte and m_int.
            m_pending = f == Bytes{0xA3, 0x00, 0x01} ? reply({m_int}) : Bytes{0x01};
            m_hasPending = true;
            break;
        default:
            m_pending = {0x01};
            m_hasPending = true;
            break;
        }
        return DeviceAnswer::ok();
    }
    // A call without a request returns the pending answer once when a reply is wanted. A second
    // read gets an empty reply, and only these reads are counted in m_reads.
    if (!call.wantsReply)
        return DeviceAnswer::ok();
    ++m_reads;
    Bytes out = m_hasPending ? m_pending : Bytes{};
    m_hasPending = false;
    return DeviceAnswer::ok(std::move(out));
}

} // namespace fpsim::loaders
