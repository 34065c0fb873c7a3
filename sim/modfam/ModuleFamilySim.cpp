/*
 * Serves one SimModule core over HID reports, mass-storage vendor blocks or a serial frame stream,
 * with one mutex taken in exchange and in every accessor and script setter. exchange picks the
 * path by link: HID and mass storage hand a whole module frame to answerFrame, while serial lets
 * the serial framer deliver each payload straight to answerPlain. answerPlain checks, in order,
 * silence, a scripted whole answer, a scripted status, the serial-only calibration and baud
 * commands and the serial-number command, and only then forwards to the core. Each frame is logged
 * before it is answered.
 */
#include "fpsim/modfam/ModuleFamilySim.h"

namespace fpsim::modfam
{

namespace
{

constexpr uint8_t kFlagEncrypted = 0x01;
constexpr uint8_t kCalibrate = 0xA5;
constexpr uint8_t kBaudRate = 0xA0;
constexpr uint8_t kWriteSerial = 0xA2;
constexpr uint8_t kSessionKey = 0xB5;
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kRefused = 0xE2;
constexpr size_t kCalibrationLength = 200;
constexpr uint8_t kHighestBaudByte = 4;
// Mass-storage requests: length byte 16, vendor opcode EF, 01 write / 02 read.
constexpr size_t kCommandBlock = 16;
constexpr uint8_t kVendorOpcode = 0xEF;
constexpr uint8_t kBlockWrite = 0x01;
constexpr uint8_t kBlockRead = 0x02;
constexpr uint32_t kNoReplyWaiting = 0x80000013;

// Consumes one use of a scripted count: zero means spent, and kAlways is never decreased, so it
// applies to every later frame; with times 2 the script answers two frames and the third falls
// through.
bool takeCount(unsigned &count)
{
    if (count == 0)
        return false;
    if (count != ModuleFamilySim::kAlways)
        --count;
    return true;
}

} // namespace

ModuleFamilySim::ModuleFamilySim(SimModule &module, ModuleLink link) : m_module(module), m_link(link) {}

void ModuleFamilySim::scriptStatus(uint8_t command, uint8_t status, unsigned times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status[command] = {status, times};
}

void ModuleFamilySim::scriptAnswer(uint8_t command, const Bytes &answer, unsigned times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[command] = {answer, times};
}

void ModuleFamilySim::silence(uint8_t command, unsigned times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent[command] = times;
}

std::vector<SeenFrame> ModuleFamilySim::seen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
}

std::vector<uint8_t> ModuleFamilySim::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint8_t> out;
    for (const SeenFrame &f : m_seen)
        out.push_back(f.command);
    return out;
}

void ModuleFamilySim::clearSeen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.clear();
}

unsigned ModuleFamilySim::calibrations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calibrations;
}

int ModuleFamilySim::baudByte() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_baud;
}

Bytes ModuleFamilySim::serialNumber() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serialNumber;
}

unsigned ModuleFamilySim::readsWithoutRequest() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_emptyReads;
}

bool ModuleFamilySim::answerPlain(const Bytes &payload, Bytes &answer)
{
    // An empty payload has no command byte, so it is refused with E2 and never forwarded.
    if (payload.empty()) {
        answer = {kRefused};
        return true;
    }
    const uint8_t command = payload[0];
    const Bytes data(payload.begin() + 1, payload.end());
    // Silence is checked first and wins over any scripted answer or status for the same command,
    // consuming its own count.
    auto silent = m_silent.find(command);
    if (silent != m_silent.end() && takeCount(silent->second))
        return false;
    auto whole = m_answers.find(command);
    // An empty scripted answer is skipped without consuming its count, so it never yields an empty
    // reply that would look like silence.
    if (whole != m_answers.end() && !whole->second.first.empty() && takeCount(whole->second.second)) {
        answer = whole->second.first;
        return true;
    }
    auto scripted = m_status.find(command);
    if (scripted != m_status.end() && takeCount(scripted->second.second)) {
        answer = {scripted->second.first};
        return true;
    }
    if (m_link == ModuleLink::Serial) {
        if (command == kCalibrate) {
            // Needs exactly 200 bytes alternating 55 AA, starting with 55; 199 bytes or a 55 55
            // pair is refused and the counter stays put.
            bool pattern = data.size() == kCalibrationLength;
            for (size_t i = 0; pattern && i < data.size(); ++i)
                pattern = data[i] == (i % 2 == 0 ? 0x55 : 0xAA);
            m_calibrations += pattern ? 1 : 0;
            answer = {pattern ? kOk : kRefused};
            return true;
        }
        if (command == kBaudRate) {
            // A refused baud request leaves m_baud as it was, so it stays -1 if no good request
            // came before.
            const bool good = data.size() == 1 && data[0] <= kHighestBaudByte;
            if (good)
                m_baud = data[0];
            answer = {good ? kOk : kRefused};
            return true;
        }
    }
    // Handled on every link and stored without any length check; empty data clears the stored
    // number.
    if (command == kWriteSerial) {
        m_serialNumber = data;
        answer = {kOk};
        return true;
    }
    // A non-byte reply from the core or one that does not parse is treated as silence rather than
    // answered.
    const Reply reply = m_module.handle(commandRequest(command, data));
    if (reply.kind != Reply::Kind::Bytes)
        return false;
    const ModuleReply parsed = parseModuleReply(reply.bytes);
    if (parsed.error != WireError::None)
        return false;
    answer = {parsed.status};
    answer.insert(answer.end(), parsed.data.begin(), parsed.data.end());
    if (m_link == ModuleLink::Serial && command == kSessionKey && parsed.status == kOk) {
        // The serial framer enciphers for the module: give it the key the
        // core just took.
        const auto key = m_module.channelKey();
        if (key)
            m_serial.setChannelKey(*key, m_module.channelIv());
    }
    return true;
}

Bytes ModuleFamilySim::answerFrame(const Bytes &frameBytes)
{
    Frame frame;
    // An unparsable frame is logged as plain with command 0 and its raw bytes, and answered with a
    // refused frame.
    if (parseFrame(frameBytes, frame) != WireError::None) {
        m_seen.push_back({false, 0, frameBytes});
        return moduleFrame(0, {kRefused});
    }
    // Enciphered frames never reach answerPlain, so scripted statuses, silence and the local
    // commands do not apply to them.
    if (frame.flag & kFlagEncrypted) {
        // The core holds the key: it deciphers and answers enciphered.
        m_seen.push_back({true, 0, {}});
        const Reply reply = m_module.handle(envelope(frameBytes));
        Bytes body;
        // A failed core reply or envelope gives an empty result, which the HID and mass-storage
        // paths treat as no answer.
        if (reply.kind != Reply::Kind::Bytes || parseEnvelope(reply.bytes, body) != WireError::None)
            return {};
        return body;
    }
    m_seen.push_back({false, frame.payload.empty() ? uint8_t{0} : frame.payload[0],
                      frame.payload.empty() ? Bytes{} : Bytes(frame.payload.begin() + 1, frame.payload.end())});
    Bytes answer;
    if (!answerPlain(frame.payload, answer))
        return {};
    return moduleFrame(0, answer);
}

DeviceAnswer ModuleFamilySim::massStorage(const DeviceCall &call)
{
    const Bytes &r = call.request;
    // Layout: byte 0 is 16, byte 1 EF, byte 2 the operation, and the frame starts after the
    // 16-byte block at offset 17; anything else fails with 0x80000003.
    if (!call.hasRequest || r.size() < 1 + kCommandBlock || r[0] != kCommandBlock || r[1] != kVendorOpcode)
        return DeviceAnswer::fail(0x80000003);
    if (r[2] == kBlockWrite) {
        // A write replaces any reply not yet read; a silent frame leaves the slot empty, so the
        // next read fails with the no-reply status.
        m_pending = answerFrame(Bytes(r.begin() + 1 + kCommandBlock, r.end()));
        return DeviceAnswer::ok();
    }
    if (r[2] == kBlockRead) {
        if (m_pending.empty()) {
            ++m_emptyReads;
            return DeviceAnswer::fail(kNoReplyWaiting);
        }
        // The reply is handed out once; the slot is cleared so a second read counts as a read
        // without request.
        Bytes out = std::move(m_pending);
        m_pending.clear();
        return DeviceAnswer::ok(std::move(out));
    }
    return DeviceAnswer::fail(0x80000003);
}

DeviceAnswer ModuleFamilySim::exchange(const DeviceCall &call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (m_link) {
    case ModuleLink::Hid:
        return m_hid.exchange(call, [this](const Bytes &message) { return answerFrame(message); });
    case ModuleLink::MassStorage:
        return massStorage(call);
    case ModuleLink::Serial:
        break;
    }
    // The framer's enciphered-request counter is sampled first so the callback can tell whether
    // the payload it receives came in enciphered.
    const unsigned encryptedBefore = m_serial.encryptedRequests();
    bool silent = false;
    DeviceAnswer answer = m_serial.exchange(call, [&](const Bytes &payload) {
        const bool encrypted = m_serial.encryptedRequests() != encryptedBefore;
        m_seen.push_back({encrypted, payload.empty() ? uint8_t{0} : payload[0],
                          payload.empty() ? Bytes{} : Bytes(payload.begin() + 1, payload.end())});
        Bytes out;
        silent = !answerPlain(payload, out);
        return out;
    });
    // When answerPlain chose silence the framer's queued reply is dropped, and a call that also
    // reads fails with the no-reply status instead.
    if (silent) {
        m_serial.dropPending();
        if (call.reads())
            return DeviceAnswer::fail(kNoReplyWaiting);
    }
    return answer;
}

} // namespace fpsim::modfam
