// SKS: the key-store simulator, for the device-row adapter
// (fpsim/deviceio/DeviceRow.h). One APDU engine (ApduEngine.h) behind the
// framer of one link (LinkFramers.h):
//
//   link          what the transport class hands over
//   UsbEnvelope   one envelope per exchange, the APDU as its body
//   UsbCascade    envelope chunks, the APDU inside a module frame
//   Hid           64-byte HID reports, type byte 0xD0
//   Serial        the serial module frame, SM4-CBC when flagged
//   Tavrel        "SAFE" requests, "EFAS" replies
//
// Written without the library's headers.
#pragma once
#include <cstdint>
#include <mutex>

#include "fpsim/DeviceSimulator.h"
#include "fpsim/keystore/ApduEngine.h"
#include "fpsim/keystore/LinkFramers.h"
#include "fpsim/keystore/ObjectStore.h"

namespace fpsim::keystore
{

enum class KeyStoreLink { UsbEnvelope, UsbCascade, Hid, Serial, Tavrel };

// Type byte of the key stores' HID reports.
constexpr uint8_t kKeyStoreHidType = 0xD0;

class KeyStoreSim : public DeviceSimulator
{
public:
    explicit KeyStoreSim(KeyStoreLink link, uint64_t seed = 0x5EED5EED);

    DeviceAnswer exchange(const DeviceCall &call) override;

    ApduEngine &engine() { return m_engine; }
    // Applications, files, containers and certificates (ObjectStore.h).
    ObjectStore &objects() { return m_objects; }
    KeyStoreLink link() const { return m_link; }

    // The framers, for scripting and inspection (hold no reference across
    // exchanges of another thread).
    SerialFrameFramer &serial() { return m_serial; }
    TavrelFramer &tavrel() { return m_tavrel; }
    HidReportFramer &hid() { return m_hid; }
    UsbEnvelopeFramer &usb() { return m_usb; }
    // The HID link's report type byte and trailing report (the fingerprint
    // keys of the module families use 0xC0; some cores read no trailing
    // report).
    void setHidFraming(uint8_t type, bool trailing) { m_hid = HidReportFramer(type, 64, trailing); }

    // Exchanges seen, of any kind.
    unsigned exchanges() const;

private:
    KeyStoreLink m_link;
    ApduEngine m_engine;
    HidReportFramer m_hid;
    SerialFrameFramer m_serial;
    UsbEnvelopeFramer m_usb;
    TavrelFramer m_tavrel;
    mutable std::mutex m_mutex;
    unsigned m_exchanges = 0;
    ObjectStore m_objects{m_engine};
};

// RTK: the radio-terminal key, the "SAFE"/"EFAS" framer in front of a device
// that echoes what it receives.
// The radio-terminal key (RTK): echoes what it receives, except the usage
// counter query (the APDU 80 EB 00 00 00 00 01 [type]), which it answers with
// the scripted bytes and 90 00. Every message is recorded; index-file packets
// are what the key receives in frames of type 70 05.
class RadioTerminalKey : public DeviceSimulator
{
public:
    DeviceAnswer exchange(const DeviceCall &call) override;
    TavrelFramer &framer() { return m_framer; }
    std::vector<Bytes> received() const;
    // Messages received in frames of the index-file type 70 05.
    std::vector<Bytes> indexPackets() const;
    void setUsageAnswer(const Bytes &data);
    std::vector<uint8_t> usageTypes() const; // the type byte of every counter query

private:
    TavrelFramer m_framer;
    std::vector<Bytes> m_received;
    std::vector<Bytes> m_indexPackets;
    Bytes m_usage;
    std::vector<uint8_t> m_usageTypes;
    mutable std::mutex m_mutex;
};

} // namespace fpsim::keystore
