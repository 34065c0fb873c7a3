// The HID key simulator HIDK: an HID key, a legacy HID key, a fingerprint
// module key or a multi-card reader, as the HID key transport reaches it
// through DeviceRow. Written without the library's headers; the reports come
// from the simulators' one HID report framer (fpsim/keystore/LinkFramers.h):
// "VRQL" with type byte C0 (a request of another type, such as D0, is
// refused and counted), or the legacy framing (F1/F2 tags, no type byte,
// 255-byte reports).
//
// Messages, answered with data then SW1 SW2 unless noted:
//   80 30 .. (short or extended, any Le)  the key information block (`info`, 25 bytes)
//   80 38 00 00 Lc serial                 stores the serial (`writtenSerial`), 90 00
//   00 FA 00 00 Le                        the challenge
//   80 3A / 80 39 / FE 77 (extended)      version word, module serial, version text
//   80 20 slot 00 00                      the card's answer to reset (reader)
//   80 22 slot 00 Lc APDU                 the card's response to the APDU, then 90 00
//   80 24 slot 00 00                      90 00 (reader)
//   anything else                         echoed unchanged (raw pass-through)
// Faults come from the configuration (an information block of 16 bytes, a
// 5-byte module serial, a 128-byte version text), from `scriptSw` (the next
// answer to an INS is that status word alone) and from the framer's empty
// reports between reply reports (`setEmptyReportsBetween`).
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fpsim/DeviceSimulator.h"
#include "fpsim/keystore/LinkFramers.h"

namespace fpsim::hidkey
{

using Bytes = std::vector<uint8_t>;

struct HidKeyConfig {
    // 25 bytes; bytes 9..16 are the serial number.
    Bytes info{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x01, 0x23, 0x45, 0x67,
               0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    Bytes version{0x05, 0x00, 0x01, 0x02};
    Bytes moduleSerial{0x4D, 0x4B, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31};
    std::string versionText = "HIDK module key 1.0";
    Bytes challenge{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    Bytes atr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F};
    // What the card in a slot answers to any APDU (its own data and SW).
    Bytes cardResponse{0xCA, 0xFE, 0x90, 0x00};
};

class HidKeySim : public DeviceSimulator
{
public:
    explicit HidKeySim(bool legacy = false, bool trailing = true);

    DeviceAnswer exchange(const DeviceCall &call) override;

    HidKeyConfig &config() { return m_config; }
    keystore::HidReportFramer &framer() { return m_framer; }
    // The next answer to this INS is the status word alone.
    void scriptSw(uint8_t ins, uint16_t sw);

    // Every whole message received, oldest first, and the last serial
    // written with 80 38.
    std::vector<Bytes> messages() const;
    Bytes writtenSerial() const;
    void clearRecords();

private:
    Bytes answer(const Bytes &message);

    mutable std::mutex m_mutex;
    HidKeyConfig m_config;
    keystore::HidReportFramer m_framer;
    std::map<uint8_t, uint16_t> m_scripted;
    std::vector<Bytes> m_messages;
    Bytes m_writtenSerial;
};

} // namespace fpsim::hidkey
