// A minimal HID key module: the device side of the tagged HID reports and the
// frames inside them, for the HID transport and the HID key protocol to talk
// to. Written without the library's headers, like the rest of the simulator.
//
// Reports (reportSize bytes, zero-filled):
//   first         tag(4) "VRQL", type byte C0, total length N (BE16), data
//   continuation  tag(4) "VRQL", sequence byte (0, 1, ...), data
// A message of N bytes is the data of its first report and as many
// continuation reports as it takes. Replies go back the same way.
//
// Messages: a module frame (EF 01 FF FF ...) is answered with a module frame
// whose payload is a status byte and data; anything else is taken as an APDU
// and answered with data, then SW1 SW2.
#pragma once
#include "fpsim/ByteModule.h"
#include "fpsim/Wire.h"
#include "fpsim/keystore/LinkFramers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace fpsim
{

class HidKeyModule : public ByteModule
{
public:
    static constexpr std::array<uint8_t, 4> kTag = {0x56, 0x52, 0x51, 0x4C};
    static constexpr uint8_t kType = 0xC0;

    enum class Fault {
        NoReply,  // the message is taken but not answered
        BadCrc,   // the reply frame's CRC is off by one
        Truncate, // the reply message loses its last byte (the report says so too)
        WrongTag, // the reply's reports start with "VRQM"
    };

    explicit HidKeyModule(size_t reportSize = 64);

    // One OUT report; a reply (all its reports back to back) once a message is whole.
    Reply handle(const Bytes &report) override;

    // Answers to module commands (status byte, then data) and to APDUs by INS
    // (data, then SW1 SW2). Unset: status 00 and no data; SW 90 00 and no data.
    void setCommandReply(uint8_t cmd, uint8_t status, const Bytes &data);
    void setApduReply(uint8_t ins, uint16_t sw, const Bytes &data);
    // Faults apply to the next messages, one each, in the order added.
    void addFault(Fault f);

    // Messages received whole, oldest first; reports that could not be read.
    std::deque<Bytes> messages() const;
    unsigned badReports() const;

    // The reports that carry `message` (for tests that talk to the module).
    Bytes reportsFor(const Bytes &message, const std::array<uint8_t, 4> &tag = kTag) const;

private:
    Bytes answer(const Bytes &message);

    const size_t m_reportSize;
    mutable std::mutex m_mutex;
    keystore::HidReportAssembler m_assembler{kType}; // the report framing shared with SKS
    std::deque<Bytes> m_messages;
    std::deque<Fault> m_faults;
    std::map<uint8_t, std::pair<uint8_t, Bytes>> m_commandReplies;
    std::map<uint8_t, std::pair<uint16_t, Bytes>> m_apduReplies;
};

} // namespace fpsim
