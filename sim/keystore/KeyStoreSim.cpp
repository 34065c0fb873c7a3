#include "fpsim/keystore/KeyStoreSim.h"

namespace fpsim::keystore
{

KeyStoreSim::KeyStoreSim(KeyStoreLink link, uint64_t seed)
    : m_link(link), m_engine(seed), m_hid(kKeyStoreHidType), m_usb(link == KeyStoreLink::UsbCascade)
{
}

DeviceAnswer KeyStoreSim::exchange(const DeviceCall &call)
{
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
        return message;
    });
}

std::vector<Bytes> RadioTerminalKey::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

} // namespace fpsim::keystore
