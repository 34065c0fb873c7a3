/*
 * Simulates a key-store device behind one of several transports. Each exchange is unwrapped by the
 * framer for the configured link, the inner message goes to the shared ApduEngine, and the answer
 * is wrapped back. RadioTerminalKey is a separate recording stub that echoes messages except for
 * one usage query.
 */
#include "fpsim/keystore/KeyStoreSim.h"

namespace fpsim::keystore
{

KeyStoreSim::KeyStoreSim(KeyStoreLink link, uint64_t seed)
    : m_link(link), m_engine(seed), m_hid(kKeyStoreHidType), m_usb(link == KeyStoreLink::UsbCascade)
{
}

DeviceAnswer KeyStoreSim::exchange(const DeviceCall &call)
{
    // The lock is held for the whole exchange, so engine calls from concurrent exchanges are
    // serialized. m_exchanges counts every attempt, failed ones included.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_exchanges;
    const MessageHandler handler = [this](const Bytes &message) { return m_engine.answer(message); };
    switch (m_link) {
    case KeyStoreLink::UsbEnvelope:
    case KeyStoreLink::UsbCascade:
        return m_usb.exchange(call, handler);
    case KeyStoreLink::Hid:
        return m_hid.exchange(call, handler);
    case KeyStoreLink::Serial:
        return m_serial.exchange(call, handler);
    case KeyStoreLink::Tavrel:
        return m_tavrel.exchange(call, handler);
    }
    // Reached only for a link value outside the listed enumerators.
    return DeviceAnswer::fail(kTransportBadArgument);
}

unsigned KeyStoreSim::exchanges() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exchanges;
}

DeviceAnswer RadioTerminalKey::exchange(const DeviceCall &call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framer.exchange(call, [this](const Bytes &message) {
        m_received.push_back(message);
        const auto types = m_framer.types();
        // Every inner message is logged, and those whose last framer type pair is 0x70, 0x05 are
        // also kept as index packets.
        if (!types.empty() && types.back() == std::make_pair(uint8_t{0x70}, uint8_t{0x05}))
            m_indexPackets.push_back(message);
        // 80 EB 00 00, extended Lc 00 00 01, the type byte.
        if (message.size() == 8 && message[0] == 0x80 && message[1] == 0xEB && message[2] == 0x00 &&
            message[3] == 0x00 && message[4] == 0x00 && message[5] == 0x00 && message[6] == 0x01) {
            m_usageTypes.push_back(message[7]);
            // Answers the configured usage bytes plus 0x90 0x00, the status KeyStoreSecurity names
            // kOk; any other message is echoed back unchanged.
            Bytes answer = m_usage;
            answer.push_back(0x90);
            answer.push_back(0x00);
            return answer;
        }
        return message;
    });
}

std::vector<Bytes> RadioTerminalKey::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<Bytes> RadioTerminalKey::indexPackets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_indexPackets;
}

void RadioTerminalKey::setUsageAnswer(const Bytes &data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_usage = data;
}

std::vector<uint8_t> RadioTerminalKey::usageTypes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_usageTypes;
}

} // namespace fpsim::keystore
