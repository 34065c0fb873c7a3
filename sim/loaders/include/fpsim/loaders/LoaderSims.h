// Simulated boot loaders of the other device families, the two fingerprint
// lock modules and the USB-to-SPI bridge, each a DeviceSimulator for
// DeviceRow. Written without the library's headers: the HID and serial
// framings are the key-store simulator's framers (fpsim/keystore/LinkFramers.h),
// the module frame and its CRC come from fpsim/Wire.h; the lock-module
// package, the raw USB packets, the JRX lines and the bridge frames are read
// here. Each loader checks what it receives and keeps what it installed, so a
// test compares the installed bytes with the image it sent. Replies can be
// scripted per unit (0 = the first unit of the kind the loader counts).
// A simulator is used under its row's serialisation.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fpsim/DeviceSimulator.h"
#include "fpsim/keystore/LinkFramers.h"

namespace fpsim::loaders
{

using Bytes = std::vector<uint8_t>;

// Hex-script loader on the USB envelope row: every envelope body is one raw
// frame, answered by default with the module frame "status 00" (status at
// body byte 8).
class HexScriptLoader : public DeviceSimulator
{
public:
    DeviceAnswer exchange(const DeviceCall &call) override;

    // The reply body of frame `index`.
    void scriptReply(size_t index, Bytes body) { m_scripted[index] = std::move(body); }
    const std::vector<Bytes> &frames() const { return m_frames; }
    Bytes installed() const; // the frames, one after the other

private:
    keystore::UsbEnvelopeFramer m_framer{false};
    std::vector<Bytes> m_frames;
    std::map<size_t, Bytes> m_scripted;
};

// Raw-packet loader on the USB row, packets without envelope:
//   10 start; 22 00 00 00 80 00 00 10 00 00 00 00 set-up; 21 address(LE32)
//   01 length(LE16) 00 00 bytes, data at 0x80000000 + 4096 per packet;
//   12 01 end. Every packet answered 00 00; a packet out of order, at a
//   wrong address or with a wrong length is answered 00 01 and not taken.
class ZuroLoader : public DeviceSimulator
{
public:
    DeviceAnswer exchange(const DeviceCall &call) override;

    void scriptReply(size_t packet, Bytes reply) { m_scripted[packet] = std::move(reply); }
    const std::vector<Bytes> &packets() const { return m_packets; }
    const Bytes &installed() const { return m_image; }
    bool finished() const { return m_finished; }
    unsigned refused() const { return m_refused; }

private:
    bool take(const Bytes &packet);

    std::vector<Bytes> m_packets;
    std::map<size_t, Bytes> m_scripted;
    Bytes m_image;
    bool m_started = false;
    bool m_setUp = false;
    bool m_finished = false;
    uint32_t m_nextAddress = 0x80000000u;
    unsigned m_refused = 0;
};

// The serial loaders on one line of module frames (SerialFrameFramer).
// Module command 0xEE carries a loader record (7-byte header, data length
// LE16 at bytes 5..6, data). Class E0 records are queries: EE (version byte),
// 04 (version word, 4 bytes), 01 (record count, 4 bytes: frames held BE16,
// 00 00). Other records are installed. The N715 form also takes other module
// commands as image frames and JRX text lines ('U', text, LF; answered
// 'U' hex(SW) LF, 9000 by default) on the same line.
class SerialLoader : public DeviceSimulator
{
public:
    DeviceAnswer exchange(const DeviceCall &call) override;

    void setVersionByte(uint8_t v) { m_versionByte = v; }
    void setVersionWord(Bytes word) { m_versionWord = std::move(word); }
    void setHeldFrames(uint16_t n) { m_held = n; }
    // Status byte of the reply to image unit `index` (records or frames).
    void scriptStatus(size_t index, uint8_t status) { m_scripted[index] = status; }
    // Status word of JRX line `index`.
    void scriptLineStatus(size_t index, uint16_t sw) { m_lineSw[index] = sw; }

    const std::vector<Bytes> &records() const { return m_records; } // whole records installed
    const std::vector<Bytes> &frames() const { return m_frames; }   // module frames installed, rebuilt
    const std::vector<std::string> &lines() const { return m_lines; }
    const std::vector<Bytes> &commands() const { return m_commands; } // every payload, in order
    Bytes installedRecords() const;
    Bytes installedFrames() const;

private:
    Bytes answer(const Bytes &payload);
    DeviceAnswer jrx(const DeviceCall &call);

    keystore::SerialFrameFramer m_framer;
    std::deque<uint8_t> m_lineQueue;
    bool m_lineMode = false;
    uint8_t m_versionByte = 0;
    Bytes m_versionWord = {0, 0, 0, 0};
    uint16_t m_held = 0;
    std::map<size_t, uint8_t> m_scripted;
    std::map<size_t, uint16_t> m_lineSw;
    std::vector<Bytes> m_records;
    std::vector<Bytes> m_frames;
    std::vector<std::string> m_lines;
    std::vector<Bytes> m_commands;
};

// APDU-record loader of the e-wallets and the lock module on HID reports
// (type 0xC0; trailing report for the e-wallets' default record, none for the
// lock loader). An extended APDU with little-endian Lc (CLA INS P1 P2 00
// Lc-lo Lc-hi data, nothing after) is installed as the record it came from
// and answered 90 00; anything else is answered 67 00.
class ApduLoader : public DeviceSimulator
{
public:
    explicit ApduLoader(bool trailing) : m_hid(0xC0, 64, trailing) {}
    DeviceAnswer exchange(const DeviceCall &call) override;

    void scriptSw(size_t index, uint16_t sw) { m_scripted[index] = sw; }
    const std::vector<Bytes> &messages() const { return m_messages; }
    Bytes installed() const; // the accepted APDUs, one after the other

private:
    keystore::HidReportFramer m_hid;
    std::vector<Bytes> m_messages;
    std::vector<Bytes> m_accepted;
    std::map<size_t, uint16_t> m_scripted;
};

// The HID lock module (type 0xC0, no trailing report): short APDUs
// 80 FB 00 00 00 (firmware text), 80 FE 00 00 04 guard (to loader; a wrong
// guard 6A 80), 80 1A 00 00 00 (clear); any other message is echoed with
// 90 00 after it.
class HidLockModule : public DeviceSimulator
{
public:
    explicit HidLockModule(Bytes toLoaderGuard) : m_guard(std::move(toLoaderGuard)) {}
    DeviceAnswer exchange(const DeviceCall &call) override;

    void setFirmwareText(Bytes text) { m_text = std::move(text); }
    const std::vector<Bytes> &messages() const { return m_messages; }
    unsigned toLoaders() const { return m_toLoader; }
    unsigned clears() const { return m_clears; }

private:
    keystore::HidReportFramer m_hid{0xC0, 64, false};
    Bytes m_guard;
    Bytes m_text;
    std::vector<Bytes> m_messages;
    unsigned m_toLoader = 0;
    unsigned m_clears = 0;
};

// The serial lock module: packages EF 01, address(4), identifier, LEN (BE16,
// body + 2), body, 16-bit sum of identifier..body. A command package (01)
// is answered with an acknowledgement (07) whose body is the confirmation
// code (00; 01 for a wrong guard or a bad speed byte); any package's sum is
// checked (a wrong one is answered with code 01). FE to loader and 1A clear
// check their guards; 0E takes 04 and a speed byte 1..12.
class SerialLockModule : public DeviceSimulator
{
public:
    SerialLockModule(Bytes toLoaderGuard, Bytes clearGuard)
        : m_toLoaderGuard(std::move(toLoaderGuard)), m_clearGuard(std::move(clearGuard))
    {
    }
    DeviceAnswer exchange(const DeviceCall &call) override;

    struct Command {
        uint8_t code;
        Bytes payload;
        Bytes address;
    };
    const std::vector<Command> &commands() const { return m_commands; }
    int speedByte() const { return m_speed; } // -1 before any 0E
    unsigned toLoaders() const { return m_toLoader; }
    unsigned clears() const { return m_clears; }

    // A package as this module writes it.
    static Bytes package(uint8_t identifier, const Bytes &address, const Bytes &body);

private:
    Bytes m_toLoaderGuard;
    Bytes m_clearGuard;
    std::deque<uint8_t> m_queue;
    std::vector<Command> m_commands;
    int m_speed = -1;
    unsigned m_toLoader = 0;
    unsigned m_clears = 0;
};

// The USB-to-SPI bridge: a write carries one frame (command alone; command
// and a BE16 value; command, BE16 length and data), a read takes the reply
// of the last frame that has one (status, data), an empty read when there is
// none. 91/92 reset low/high, 93/94 chip select low/high (no reply); A1 write
// (bytes kept, reply status); A2 read (the next bytes of the read FIFO, at
// most the count asked); A3 00 01 interrupt level (status, level).
class SpiBridge : public DeviceSimulator
{
public:
    DeviceAnswer exchange(const DeviceCall &call) override;

    int resetLevel() const { return m_reset; } // -1 never set
    int csLevel() const { return m_cs; }
    void setIntLevel(uint8_t level) { m_int = level; }
    void queueRead(const Bytes &bytes) { m_fifo.insert(m_fifo.end(), bytes.begin(), bytes.end()); }
    // The next reply: this status instead of 00; `bare`: the status alone.
    void scriptStatus(uint8_t status, bool bare = false)
    {
        m_status = status;
        m_bare = bare;
    }
    // The next reply is empty.
    void scriptEmptyReply() { m_empty = true; }
    const std::vector<Bytes> &frames() const { return m_frames; }
    const Bytes &written() const { return m_written; }
    unsigned reads() const { return m_reads; }

private:
    Bytes reply(Bytes data);

    std::vector<Bytes> m_frames;
    Bytes m_written;
    std::deque<uint8_t> m_fifo;
    Bytes m_pending;
    bool m_hasPending = false;
    int m_reset = -1;
    int m_cs = -1;
    uint8_t m_int = 0;
    uint8_t m_status = 0;
    bool m_bare = false;
    bool m_empty = false;
    unsigned m_reads = 0;
};

} // namespace fpsim::loaders
