/*
 * Simulates a key module reached through HID reports. handle() feeds each report to m_assembler
 * and acts only once a whole message is complete. It logs that message, applies at most one queued
 * Fault, builds a reply with answer(), and splits the reply into reports of m_reportSize with
 * reportsFor. answer() tells module frames, which start with kFrameSync, apart from APDUs, and
 * looks up canned replies stored by setCommandReply or setApduReply. All state is guarded by
 * m_mutex.
 */
#include "fpsim/HidKeyModule.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fpsim
{

namespace
{

constexpr size_t kTagLen = 4;
constexpr size_t kFirstHeader = kTagLen + 3; // tag, type, length

bool isModuleFrame(const Bytes &m)
{
    return m.size() >= kFrameSync.size() && std::equal(kFrameSync.begin(), kFrameSync.end(), m.begin());
}

} // namespace

HidKeyModule::HidKeyModule(size_t reportSize) : m_reportSize(reportSize)
{
    // A report needs room past the 7-byte first header (tag, type, length), so a size of 7 throws
    // and 8 is the smallest accepted.
    if (reportSize <= kFirstHeader)
        throw std::invalid_argument("fpsim: HID report too small");
}

void HidKeyModule::setCommandReply(uint8_t cmd, uint8_t status, const Bytes &data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commandReplies[cmd] = {status, data};
}

void HidKeyModule::setApduReply(uint8_t ins, uint16_t sw, const Bytes &data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apduReplies[ins] = {sw, data};
}

void HidKeyModule::addFault(Fault f)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(f);
}

std::deque<Bytes> HidKeyModule::messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

unsigned HidKeyModule::badReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_assembler.badReports();
}

Bytes HidKeyModule::reportsFor(const Bytes &message, const std::array<uint8_t, 4> &tag) const
{
    Bytes out;
    for (const Bytes &report : keystore::hidReports(message, kType, m_reportSize, tag))
        out.insert(out.end(), report.begin(), report.end());
    return out;
}

Reply HidKeyModule::handle(const Bytes &report)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Reply none;
    none.kind = Reply::Kind::None;
    std::optional<Bytes> whole = m_assembler.add(report);
    // A report that does not complete a message gets no reply and leaves the fault queue
    // untouched.
    if (!whole)
        return none;
    const Bytes &request = *whole;
    m_messages.push_back(request);

    Fault fault{};
    bool faulty = false;
    if (!m_faults.empty()) {
        fault = m_faults.front();
        m_faults.pop_front();
        faulty = true;
    }
    // With NoReply the message is still logged and the fault is used up.
    if (faulty && fault == Fault::NoReply)
        return none;
    Bytes message = answer(request);
    if (faulty && fault == Fault::BadCrc && !message.empty())
        message.back() ^= 0x01;
    if (faulty && fault == Fault::Truncate && !message.empty())
        message.pop_back();
    Reply r;
    r.bytes = reportsFor(
        message, faulty && fault == Fault::WrongTag ? std::array<uint8_t, 4>{0x56, 0x52, 0x51, 0x4D} : kTag);
    return r;
}

Bytes HidKeyModule::answer(const Bytes &message)
{
    if (isModuleFrame(message)) {
        // Plain frames only: command byte at offset 8.
        uint8_t status = 0x00;
        Bytes data;
        // A frame no longer than the overhead has no command byte, so it is answered with status
        // 0xFF.
        if (message.size() <= kFrameOverhead) {
            status = 0xFF; // nothing a module could read
        } else {
            auto found = m_commandReplies.find(message[8]);
            if (found != m_commandReplies.end()) {
                // A command with no canned reply gets status 0 and no data.
                status = found->second.first;
                data = found->second.second;
            }
        }
        Bytes payload{status};
        payload.insert(payload.end(), data.begin(), data.end());
        return moduleFrame(0x00, payload);
    }
    uint16_t sw = 0x9000;
    Bytes data;
    if (message.size() >= 2) {
        // Byte 1 is taken as INS. An unknown instruction gets 90 00 with no data, and a request
        // shorter than 2 bytes gets 67 00.
        auto found = m_apduReplies.find(message[1]);
        if (found != m_apduReplies.end()) {
            sw = found->second.first;
            data = found->second.second;
        }
    } else {
        sw = 0x6700; // wrong length
    }
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

} // namespace fpsim
