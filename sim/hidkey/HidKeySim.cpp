/*
 * Implements the HID key simulator: exchange holds the mutex while the HID report framer turns the
 * call into a whole message, passes it to answer and frames the reply. answer logs every message,
 * echoes any message that is not one of the nine known CLA/INS pairs, and otherwise gives a
 * one-shot scripted status word or the configured data with 90 00. The logged messages and the
 * written serial are read and cleared under the same mutex.
 */
#include "fpsim/hidkey/HidKeySim.h"

namespace fpsim::hidkey
{
namespace
{

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;

Bytes withSw(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

// The data field of a short case-3 APDU (CLA INS P1 P2 Lc data), if the
// message is one.
bool shortData(const Bytes &m, Bytes &data)
{
    // Lc at byte 4 must account for every byte after the header: 80 38 00 00 03 then three bytes
    // is 8 = 5 + 3 bytes and passes; a trailing Le byte makes it fail.
    if (m.size() < 5 || m.size() != 5u + m[4])
        return false;
    data.assign(m.begin() + 5, m.end());
    return true;
}

keystore::HidFraming framingOf(bool legacy, bool trailing)
{
    // Legacy framing takes no type byte; both framings take the trailing flag as given.
    keystore::HidFraming f = legacy ? keystore::HidFraming::legacy() : keystore::HidFraming::typed(0xC0);
    f.trailing = trailing;
    return f;
}

} // namespace

HidKeySim::HidKeySim(bool legacy, bool trailing) : m_framer(framingOf(legacy, trailing)) {}

DeviceAnswer HidKeySim::exchange(const DeviceCall &call)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_framer.exchange(call, [this](const Bytes &message) { return answer(message); });
}

void HidKeySim::scriptSw(uint8_t ins, uint16_t sw)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_scripted[ins] = sw;
}

std::vector<Bytes> HidKeySim::messages() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_messages;
}

Bytes HidKeySim::writtenSerial() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_writtenSerial;
}

void HidKeySim::clearRecords()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_messages.clear();
    m_writtenSerial.clear();
}

Bytes HidKeySim::answer(const Bytes &m)
{
    m_messages.push_back(m);
    // Fewer than four bytes cannot hold CLA INS P1 P2, so such a message is echoed.
    if (m.size() < 4)
        return m;
    const uint8_t cla = m[0];
    const uint8_t ins = m[1];
    const auto known = [&](uint8_t c, uint8_t i) { return cla == c && ins == i; };
    const bool apdu = known(0x80, 0x30) || known(0x80, 0x38) || known(0x00, 0xFA) || known(0x80, 0x3A) ||
                      known(0x80, 0x39) || known(0xFE, 0x77) || known(0x80, 0x20) || known(0x80, 0x22) ||
                      known(0x80, 0x24);
    if (!apdu)
        return m; // raw pass-through: echoed
    // Scripts are keyed by INS alone and erased on use, and they are checked before any length
    // check, so a scripted word also replaces a wrong-length answer.
    const auto scripted = m_scripted.find(ins);
    if (scripted != m_scripted.end()) {
        const uint16_t sw = scripted->second;
        m_scripted.erase(scripted);
        return withSw({}, sw);
    }
    const HidKeyConfig &c = m_config;
    Bytes data;
    switch (ins) {
    case 0x30:
        return withSw(c.info, kOk);
    case 0x38:
        if (!shortData(m, data))
            return withSw({}, kWrongLength);
        m_writtenSerial = data;
        return withSw({}, kOk);
    case 0xFA:
        return withSw(c.challenge, kOk);
    case 0x3A:
        return withSw(c.version, kOk);
    case 0x39:
        return withSw(c.moduleSerial, kOk);
    case 0x77:
        return withSw(Bytes(c.versionText.begin(), c.versionText.end()), kOk);
    case 0x20:
        return withSw(c.atr, kOk);
    case 0x22:
        // Unlike 80 38, an empty data field here is refused as well.
        if (!shortData(m, data) || data.empty())
            return withSw({}, kWrongLength);
        return withSw(c.cardResponse, kOk);
    // The nine known pairs have distinct INS bytes, so only 80 24 reaches here.
    default: // 0x24
        return withSw({}, kOk);
    }
}

} // namespace fpsim::hidkey
