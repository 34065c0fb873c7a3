// The module families behind other links: one module core (SimModule) behind
// the HID reports (type byte 0xC0), the mass-storage bridge's vendor command
// blocks (EF 01 write with the frame, EF 02 read) or the serial line's byte
// stream of module frames, as a DeviceSimulator for DeviceRow. The HID and
// serial framings are the key-store simulator's framers. Written without the
// library's headers.
//
// On top of the core it answers the serial modules' own commands (0xA5 line
// calibration: 200 bytes 55 AA ..., 0xA0 baud byte 0..4, 0xA2 serial number)
// and lets a test script a status (for example the module's CRC error 0xFF)
// or silence for chosen commands. Every module frame is logged: its command
// byte (when the frame is plain) and whether it was enciphered.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "fpsim/DeviceSimulator.h"
#include "fpsim/SimModule.h"
#include "fpsim/keystore/LinkFramers.h"

namespace fpsim::modfam
{

using Bytes = std::vector<uint8_t>;

enum class ModuleLink { Hid, MassStorage, Serial };

struct SeenFrame {
    bool encrypted = false;
    uint8_t command = 0; // 0 when encrypted and not readable here
    Bytes data;
};

class ModuleFamilySim : public DeviceSimulator
{
public:
    static constexpr uint8_t kHidType = 0xC0;
    static constexpr unsigned kAlways = ~0u;

    ModuleFamilySim(SimModule &module, ModuleLink link);

    DeviceAnswer exchange(const DeviceCall &call) override;

    // The next `times` frames of `command` are answered with `status` alone.
    void scriptStatus(uint8_t command, uint8_t status, unsigned times = 1);
    // The next `times` frames of `command` are answered with `answer`
    // (status byte, then data) instead of the module's reply.
    void scriptAnswer(uint8_t command, const Bytes &answer, unsigned times = 1);
    // The next `times` frames of `command` get no answer.
    void silence(uint8_t command, unsigned times = 1);

    std::vector<SeenFrame> seen() const;
    std::vector<uint8_t> commands() const; // plain frames' command bytes, encrypted ones as 0
    void clearSeen();
    unsigned calibrations() const;
    int baudByte() const; // -1 before any 0xA0
    Bytes serialNumber() const;
    unsigned readsWithoutRequest() const; // mass storage: reads with nothing queued

    keystore::HidReportFramer &hid() { return m_hid; }
    keystore::SerialFrameFramer &serial() { return m_serial; }

private:
    // Answers one module frame's payload (status || data); false: silent.
    bool answerPlain(const Bytes &payload, Bytes &answer);
    // A whole module frame (HID, mass storage): the reply frame, empty when silent.
    Bytes answerFrame(const Bytes &frame);
    DeviceAnswer massStorage(const DeviceCall &call);

    SimModule &m_module;
    ModuleLink m_link;
    keystore::HidReportFramer m_hid{kHidType};
    keystore::SerialFrameFramer m_serial;
    std::map<uint8_t, std::pair<uint8_t, unsigned>> m_status;
    std::map<uint8_t, unsigned> m_silent;
    std::map<uint8_t, std::pair<Bytes, unsigned>> m_answers;
    std::vector<SeenFrame> m_seen;
    unsigned m_calibrations = 0;
    int m_baud = -1;
    Bytes m_serialNumber;
    Bytes m_pending; // mass storage: the reply the next read takes
    unsigned m_emptyReads = 0;
    mutable std::mutex m_mutex;
};

} // namespace fpsim::modfam
