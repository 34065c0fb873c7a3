// The simulated module's inner state and its two command tables (main mode
// and boot loader). SimModule owns one State under its lock; the handlers run
// with that lock held.
#pragma once
#include "fpsim/FirmwareImage.h"
#include "fpsim/SimModule.h"

#include <deque>
#include <optional>
#include <vector>

namespace fpsim::detail
{

// Module statuses the simulator answers with.
namespace st
{
constexpr uint8_t Ok = 0x00;
constexpr uint8_t Waiting = 0xE0;
constexpr uint8_t Failed = 0xE2; // no match, or a request whose data do not fit the command
constexpr uint8_t Cancelled = 0xE3;
constexpr uint8_t GoodFinger = 0xE4;
constexpr uint8_t BadImage = 0xE6;
constexpr uint8_t NoFinger = 0xE7;
constexpr uint8_t Partial = 0xE8;
constexpr uint8_t Storage = 0xE9; // slot outside the module's storage
constexpr uint8_t LiftFinger = 0xD6;
constexpr uint8_t NoOperation = 0xFA; // a poll with nothing running
constexpr uint8_t NoChannel = 0xFB;   // an encrypted request before any channel key
constexpr uint8_t LoaderOnly = 0xFB;  // a module command while only the boot loader runs
constexpr uint8_t Unknown = 0xFC;     // unknown command, or no identifier table
constexpr uint8_t FrameError = 0xFF;  // bad CRC or a frame that cannot be read
} // namespace st

// Loader status words.
namespace sw
{
constexpr uint16_t Ok = 0x9000;
constexpr uint16_t WrongLength = 0x6700;
constexpr uint16_t NotAllowed = 0x6985; // block or end before the start command
constexpr uint16_t BadData = 0x6A80;    // block checksum, or an image that does not check out
constexpr uint16_t Full = 0x6A84;       // more than the flash holds
constexpr uint16_t BadP1P2 = 0x6A86;
constexpr uint16_t BadIns = 0x6D00;
constexpr uint16_t BadCla = 0x6E00;
constexpr uint16_t Busy = 0x6F00;
} // namespace sw

constexpr size_t kRecordSize = 64;
constexpr uint8_t kErased = 0xFF; // table bytes never written, as flash reads them
constexpr size_t kHistoryLimit = 1u << 16;
constexpr size_t kImageKinds = 4; // 0x43, 0x44, 0x45 and the frames of 0x22

struct Outcome {
    uint8_t status = st::Ok;
    Bytes data;
    bool reenumerate = false; // leave the bus after this reply and come back
    bool vanish = false;      // leave the bus instead of replying
};

struct LoaderOutcome {
    uint16_t sw = sw::Ok;
    Bytes data;
    bool reenumerate = false;
};

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    bool hasData = false;
    uint16_t le = 0;
    Bytes data;
};

struct State {
    explicit State(const ModuleConfig &c);

    ModuleConfig cfg;
    Mode mode = Mode::Main;
    std::vector<std::optional<uint32_t>> slots; // finger per slot, one per unit of capacity
    Bytes table;                                // 64-byte identifier records, one per slot (erased: FF)

    SimModule::Operation op = SimModule::Operation::None;
    unsigned enrolSlot = 0;
    unsigned enrolNeeded = 0;
    unsigned enrolTaken = 0;
    uint32_t enrolFinger = 0;
    bool needLift = false;
    std::vector<unsigned> verifySlots;
    unsigned calibrations = 0;
    Bytes biosMap;                                                // 0x1E reply data, as a test sets it
    std::array<size_t, kImageKinds> imageSizes{4096, 4096, 4096, 4096}; // 0x43, 0x44, 0x45, 0x22
    Bytes sensorParams{0x10, 0x20, 0x30};                             // set by 0x47, read by 0x46

    bool chunkedUpload = false;     // 0x46/0x47 are the upload (set by setChunkedImage)
    std::vector<Bytes> chunks;      // chunked upload
    unsigned chunkNotReady = 0;     // ready queries answered with chunkWait
    uint8_t chunkWait = st::Waiting;
    unsigned readyQueries = 0;
    bool uploadStarted = false;
    Bytes sm2Answer;                // 0xFE 00
    Bytes deviceCheck;              // 0x08: status || data
    SelfTestRecord selfTests;
    PartnerStore partner;

    Key16 iv{};
    std::optional<Key16> key;

    bool downloading = false;
    Bytes download;
    std::optional<FirmwareImageInfo> staged; // a good image, installed at close
    bool firmwareErased = false;             // a download began and no good image closed it

    bool g3Capturing = false;        // 0x20 01 seen, no 0xF2 since
    std::deque<G3Capture> g3Captures; // what each 0x21 answers

    std::deque<UserEvent> events;
    std::vector<Fault> faults;
    bool unplugged = false;
    uint64_t exchanges = 0;
    std::deque<SimModule::ExchangeRecord> history; // the latest kHistoryLimit exchanges

    void fitCapacity();
    // Power-on state of the volatile parts: no operation, no channel key, a
    // fresh channel IV, no download in progress.
    void powerUp();
};

Outcome runMainCommand(State &s, uint8_t cmd, const Bytes &data);
LoaderOutcome runLoaderCommand(State &s, const Apdu &apdu);
// Reads an APDU body; false when its length bytes do not fit the body.
bool parseApdu(const Bytes &body, Apdu &out);

} // namespace fpsim::detail
