// A simulated fingerprint module of this build's family (vendor-class bulk,
// 0x4B9D:0x7410, the match-on-chip family with a per-slot identifier table)
// and its boot loader, answering request bytes with reply bytes.
//
// Main mode speaks module frames inside the envelope; after 0xFD the module
// re-enumerates as its boot loader, which speaks APDUs inside the same
// envelope until the update is closed (00 33), and then comes back in main
// mode (with the new firmware when the download was good). The loader answers
// a module frame (a host speaking to the module's own family) with status FB,
// state invalid, and runs none of its commands.
//
// Tests drive the user through a script of UserEvents (one per status poll of
// a running enrolment or verification) and spoil chosen exchanges with Faults.
// Every public member is thread-safe: an adapter may call handle() from its
// own thread while a test scripts the module from another.
#pragma once
#include "fpsim/ByteModule.h"
#include "fpsim/Wire.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fpsim
{

namespace detail
{
struct State;
}

enum class Mode { Main, Loader };

// What is on the sensor at one status poll (0xF1) of a running operation.
// An empty script means Wait. Replies:
//
//   event      enrolment                                  verification
//   Wait       E0 (waiting)                               E0
//   NoFinger   E7 (no finger)                             E7
//   Good(f)    E4 (press taken); 00 on the last press;    00 + slot BE16 + value BE16 when f is
//              D6 when the finger was not lifted since    enrolled in a requested slot, else E2;
//              the last press taken (not counted)         either ends the verification
//   Partial    E8                                         E8
//   BadImage   E6                                         E6
//   Lift       E0, and the finger counts as lifted        E0
//   Raw(s)     exactly status s, nothing else changes     the same
//
// 0xA3 compares two slots (one byte each): 00 when both hold the same finger,
// E2 when they differ or one is empty, E9 for a slot past the capacity.
// NoFinger also counts as lifted. Polls with no operation running answer FA
// and take no event; the poll after an abort answers E3 and takes none.
struct UserEvent {
    enum class Kind { Wait, NoFinger, Good, Partial, BadImage, Lift, Raw };
    Kind kind = Kind::Wait;
    uint32_t finger = 0; // Good: the finger placed (any id)
    uint8_t status = 0;  // Raw: the status to answer

    static UserEvent wait() { return {Kind::Wait, 0, 0}; }
    static UserEvent noFinger() { return {Kind::NoFinger, 0, 0}; }
    static UserEvent good(uint32_t finger) { return {Kind::Good, finger, 0}; }
    static UserEvent partial() { return {Kind::Partial, 0, 0}; }
    static UserEvent badImage() { return {Kind::BadImage, 0, 0}; }
    static UserEvent lift() { return {Kind::Lift, 0, 0}; }
    static UserEvent raw(uint8_t status) { return {Kind::Raw, 0, status}; }
};

// The match-on-host G3 personality: 0x20 01 starts capturing; each 0x21 then
// takes the next scripted capture (an empty script means Wait):
//
//   Wait        E0 (waiting for a finger)
//   Frame(b)    00 and exactly the bytes b (a whole raw frame, or a short one)
//   Status(s)   exactly status s
//
// 0x21 before any 0x20 01, or after 0xF2, answers FA and takes no capture.
struct G3Capture {
    enum class Kind { Wait, Frame, Status };
    Kind kind = Kind::Wait;
    Bytes frame;
    uint8_t status = 0;

    static G3Capture wait() { return {Kind::Wait, {}, 0}; }
    static G3Capture frameOf(Bytes bytes) { return {Kind::Frame, std::move(bytes), 0}; }
    static G3Capture failure(uint8_t status) { return {Kind::Status, {}, status}; }
};

// Faults injected on chosen exchanges. `value` per kind (0 picks the default):
//   NoReply     the reply is withheld (the host's read times out)
//   ShortReply  the last `value` bytes of the reply are cut off (default 1)
//   BadCrc      the frame CRC of the reply is wrong (module frames only: an
//               APDU reply carries no checksum, so it has no effect there)
//   WrongTag    the envelope tag byte becomes `value` (default C1)
//   Delay       the reply is held back `value` ms (Reply::delayMs)
//   Busy        the command is not run; a module frame is answered with status
//               `value` (default E0), a loader APDU with SW `value` (default 6F 00)
//   Unplug      the command is not run and the module leaves the bus; every
//               later exchange answers Unplug until replug()
//   PlainReply  on a keyed channel, the reply to an encrypted request goes
//               out in plain (no effect when the reply would be plain anyway)
//   ShortData   a module frame's reply data are cut to `value` bytes (0: none; no
//               effect when they are not longer); the frame itself stays
//               whole, its length and CRC those of the shorter data
// Except for Busy and Unplug the command runs and only its reply is spoiled.
enum class FaultKind { NoReply, ShortReply, BadCrc, WrongTag, Delay, Busy, Unplug, PlainReply, ShortData };

// Every kind, in the order above, and their names on command lines:
// noreply, short, badcrc, wrongtag, delay, busy, unplug, plain, shortdata.
inline constexpr FaultKind kFaultKinds[] = {FaultKind::NoReply, FaultKind::ShortReply, FaultKind::BadCrc,
                                            FaultKind::WrongTag, FaultKind::Delay,      FaultKind::Busy,
                                            FaultKind::Unplug,  FaultKind::PlainReply, FaultKind::ShortData};
const char *faultKindName(FaultKind kind);
std::optional<FaultKind> faultKindByName(const std::string &name);

struct Fault {
    enum class Match {
        Exchange, // the exchange with this index (0 = the first handle() call)
        Command,  // requests of this command byte (a loader APDU: its INS)
        Every,    // every exchange
    };
    FaultKind kind = FaultKind::NoReply;
    uint32_t value = 0;
    Match match = Match::Every;
    uint64_t exchange = 0;
    uint8_t command = 0;
    unsigned times = 1; // exchanges it applies to; 0 = persistent
    unsigned skip = 0;  // matching exchanges let through untouched before it applies

    static Fault atExchange(uint64_t index, FaultKind kind, uint32_t value = 0);
    static Fault onCommand(uint8_t command, FaultKind kind, uint32_t value = 0);
    static Fault always(FaultKind kind, uint32_t value = 0);
    Fault &repeat(unsigned n)
    {
        times = n;
        return *this;
    }
    // Applies from the (n + 1)-th matching exchange on: onCommand(c, k).after(2)
    // spoils the third request of command c.
    Fault &after(unsigned n)
    {
        skip = n;
        return *this;
    }
    Fault &persistent() { return repeat(0); }
};

// What the module reports about itself. Replies are built from these fields
// as they stand, so a test may also set values a host must refuse.
struct ModuleConfig {
    // 0xA1: version word (byte 0 + 1 is the product line; line 5 offers the
    // channel key, list verification and the product identifier), template
    // capacity, first template index and the 32-byte serial number.
    std::array<uint8_t, 4> versionWord = {0x04, 0x00, 0x00, 0x01};
    uint8_t capacity = 100;
    uint8_t firstIndex = 0;
    std::array<uint8_t, 32> serial = {'F', 'P', 'S', 'I', 'M', '-', 'S', 'E', 'R', 'I', 'A',
                                      'L', '-', '0', '0', '0', '0', '0', '0', '0', '0', '0',
                                      '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'};
    std::string firmwareText = "V1.0.3_01|"; // 0xA9
    uint8_t presses = 6;                     // 0xB7
    uint16_t productId = 0x7410;             // 0xA7, bytes 0..1 of 64
    Bytes moduleId = Bytes(32, 0x5A);        // 0xFC
    bool hasTable = true;                    // without it 0xA5/0xA6 answer FC
    uint16_t matchValue = 100;               // value in a verify match reply
    Bytes loaderSerial = Bytes{'F', 'P', 'S', 'I', 'M', '-', 'L', 'D', 'R', '-', '0', '1'}; // 00 30
    uint32_t loaderVersion = 0x00010003; // 00 31, sent little-endian
    // 0xFD: answer 00 and re-enumerate (default), or leave the bus without a
    // reply (the host sees a communication failure, which it also accepts):
    // handle() then returns Reply::Kind::Unplug with `reenumerate` set, and
    // the adapter brings the loader back as for any re-enumeration.
    bool toLoaderVanishes = false;
    // 0xFD answered 00 and the module re-enumerates, but in main mode: its
    // boot loader restarted the old firmware at once.
    bool loaderLeavesAtOnce = false;
    // What the module runs once its boot loader closed a download it took
    // whole: the new image (default), still its old firmware and version
    // text (a hardware revision that silently refuses the image), or the
    // boot loader again (a loader that rejects the image after its reset).
    enum class AfterDownload : uint8_t { RunsImage, KeepsOldFirmware, BackInLoader };
    AfterDownload afterDownload = AfterDownload::RunsImage;
    // 0xFD takes a 4-byte guard; when set, any other guard is refused (E2).
    std::optional<std::array<uint8_t, 4>> toLoaderGuard;
    // 0xA1: the reply data cut to (or padded with zeros to) this length, for
    // hosts that must refuse a short record.
    std::optional<size_t> infoReplyLength;
    // 0xFE takes a 128-byte guard; when set, any other guard is refused (E2).
    std::optional<std::array<uint8_t, 128>> clearGuard;
    // 0x46: the three sensor parameters cut to (or padded with zeros to) this
    // length, for hosts that must refuse a short reply.
    std::optional<size_t> sensorParamReplyLength;
    // 0x1F: the slot bitmap padded with zeros (or cut) to this many bytes;
    // unset, one bit per unit of capacity. 32 is the 256-slot bitmap of the
    // HID, mass-storage and serial modules.
    std::optional<size_t> listLength;
};

// The partner extension's store (0x50..0x56, 0x5F, 0xA6 with one byte, 0xA5
// without data), as the module keeps it.
struct PartnerStore {
    Bytes selfData;                    // 0x50, 32 bytes
    std::map<uint8_t, Bytes> templates; // 0x51 / 0x52 by slot byte
    std::map<uint8_t, Bytes> hashes;    // 0x53 / 0x54, 32 bytes each
    std::map<uint8_t, Bytes> names;     // 0x55 / 0x56, the 96-byte field as written
    std::optional<uint8_t> multiFinger; // 0xA6 byte (55 on, FF off); 0xA5 answers it, none: no data
    std::vector<Bytes> fido;            // 0x5F requests, each answered with itself
};

// The chunked image upload (0x46 start, 0x47 00 00 ready query, 0x47 01 i
// chunk i) and the self-test answers (0xFE with one byte, 0x08).
struct SelfTestRecord {
    std::vector<uint8_t> sm4Kinds; // data byte of every 0xFE 01 / 02
    unsigned sm2Tests = 0;         // 0xFE 00
    unsigned deviceChecks = 0;     // 0x08
};

class SimModule : public ByteModule
{
public:
    enum class Operation { None, Enrol, Verify, Cancelled };

    struct ExchangeRecord {
        Mode mode = Mode::Main;
        bool readable = false; // envelope and frame (or APDU) could be read
        uint8_t command = 0;   // module command, or the loader APDU's INS
        bool encrypted = false;
        Bytes data; // the request's data after the command byte, deciphered (module frames)
    };

    SimModule();
    explicit SimModule(const ModuleConfig &config);
    ~SimModule() override;
    SimModule(const SimModule &) = delete;
    SimModule &operator=(const SimModule &) = delete;

    Reply handle(const std::vector<uint8_t> &request) override;

    // Configuration (device information fields, table presence, ...).
    ModuleConfig config() const;
    void setConfig(const ModuleConfig &config); // slots past the capacity are dropped

    // User script.
    void pushEvent(const UserEvent &e);
    void pushEvents(std::initializer_list<UserEvent> events);
    size_t pendingEvents() const;
    void clearEvents();

    // Faults, tried in the order added; the first that matches applies.
    void addFault(const Fault &f);
    void clearFaults();
    size_t activeFaults() const;
    bool unplugged() const;
    void replug(); // back on the bus, powered up afresh (channel and operation reset)

    // Slots and the identifier table.
    std::optional<uint32_t> slotFinger(unsigned slot) const;
    std::vector<unsigned> usedSlots() const;
    void enrolSlot(unsigned slot, uint32_t finger); // no effect past the capacity
    void clearSlot(unsigned slot);
    std::array<uint8_t, 64> tableRecord(unsigned slot) const; // zeros past the capacity
    void setTableRecord(unsigned slot, const std::array<uint8_t, 64> &record);
    // Reply data of 0x1E, the slot bitmap of the BIOS list (empty at first).
    void setBiosBitmap(const Bytes &bitmap);

    // Sensor images (0x43, 0x44, 0x45 for kinds 0, 1, 2): `length` bytes of
    // sensorImage(kind, length); longer than kMaxImage is cut to it. 4096 at first.
    // Kind 3 sizes the frames of 0x22 (one value byte v): sensorImage(3 + v, length).
    static constexpr size_t kMaxImage = 0xFFFF - kFrameOverhead - 1 - 16; // room left by a keyed frame
    void setSensorImageSize(unsigned kind, size_t length);                // kinds past 3: no effect
    // Sensor parameters: 0x47 takes 16 bytes and keeps the first three; 0x46
    // answers the three kept (10 20 30 at first).
    Bytes sensorParams() const;
    static Bytes sensorImage(unsigned kind, size_t length);

    // Chunked upload: after 0x46, `notReady` ready queries are answered with
    // `waitStatus` (kAlwaysNotReady: every one), then 00 + the chunk count;
    // 0x47 01 i answers chunk i (E2 past the last, or before 0x46).
    static constexpr unsigned kAlwaysNotReady = ~0u;
    void setChunkedImage(const std::vector<Bytes> &chunks, unsigned notReady = 0, uint8_t waitStatus = 0xE0);
    unsigned readyQueries() const; // 0x47 00 00 since the last 0x46

    // Self tests: 0xFE 01 / 02 answer status 00 alone, 0xFE 00 answers 00 +
    // `sm2Answer`; 0x08 answers `deviceCheck` (status byte and data; empty: 00).
    void setSelfTestAnswers(const Bytes &sm2Answer, const Bytes &deviceCheck);
    SelfTestRecord selfTests() const;

    // The partner extension's store.
    PartnerStore partner() const;

    // G3 captures (see G3Capture).
    void pushCapture(const G3Capture &c);
    size_t pendingCaptures() const;
    void clearCaptures();
    bool capturing() const;
    // A small synthetic frame of `finger`, width x height row-major bytes:
    // ridges whose direction and period follow the finger, shifted a little
    // and noised per impression, so impressions of one finger correlate and
    // those of two fingers do not.
    static Bytes g3Pattern(uint32_t finger, uint32_t impression, size_t width, size_t height);

    // State.
    Mode mode() const;
    // In the boot loader with the firmware erased, as an update cut short
    // leaves the module: only a whole download brings main mode back.
    void enterLoader();
    Operation operation() const;
    unsigned pressesTaken() const; // of the running (or last) enrolment
    unsigned calibrations() const;
    bool channelKeyed() const;
    std::optional<Key16> channelKey() const; // the session key 0xB5 set, if any
    Key16 channelIv() const;
    void setChannelIv(const Key16 &iv);
    uint64_t exchanges() const;
    std::vector<ExchangeRecord> history() const; // the latest 65536 exchanges
    void clearHistory();

    // The module's channel-key pair is a fixed test key; this is its public
    // half (X || Y), to which 0xB5 wraps the session key and with which the
    // signatures of 0xB4 verify.
    static std::array<uint8_t, 64> testPublicKey();

private:
    mutable std::mutex mu_;
    std::unique_ptr<detail::State> s_;
};

} // namespace fpsim
