// Main-mode command table: one handler per module command byte.
#include "Crypto.h"
#include "State.h"

#include <algorithm>

namespace fpsim::detail
{

namespace
{

using Op = SimModule::Operation;

// Reads a big-endian 16-bit value; the caller must already have checked that two bytes exist. For
// example, 01 2C gives 300.
uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Appends the high byte first, so 300 appends 01 2C.
void putBe16(Bytes &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// A reply with only a status byte and no data; the flags are left off, so the module neither
// re-enumerates nor vanishes.
Outcome status(uint8_t s)
{
    return Outcome{s, {}, false, false};
}

// Any reply carrying data reports st::Ok.
Outcome withData(Bytes data)
{
    return Outcome{st::Ok, std::move(data), false, false};
}

// The reply is the version word's bytes, the capacity, the first index, then the serial. When
// infoReplyLength is set, the reply is zero-padded or truncated to that length.
Outcome info(State &s, const Bytes &)
{
    Bytes d(s.cfg.versionWord.begin(), s.cfg.versionWord.end());
    d.push_back(s.cfg.capacity);
    d.push_back(s.cfg.firstIndex);
    d.insert(d.end(), s.cfg.serial.begin(), s.cfg.serial.end());
    if (s.cfg.infoReplyLength)
        d.resize(*s.cfg.infoReplyLength, 0);
    return withData(std::move(d));
}

// powerUp() draws a new random IV, so the value read here changes after every restart.
Outcome channelIv(State &s, const Bytes &)
{
    return withData(Bytes(s.iv.begin(), s.iv.end()));
}

Outcome firmwareText(State &s, const Bytes &)
{
    return withData(Bytes(s.cfg.firmwareText.begin(), s.cfg.firmwareText.end()));
}

Outcome presses(State &s, const Bytes &)
{
    return withData(Bytes{s.cfg.presses});
}

// Two big-endian bytes, zero-padded to a fixed 64 bytes.
Outcome productId(State &s, const Bytes &)
{
    Bytes d;
    putBe16(d, s.cfg.productId);
    d.resize(64, 0);
    return withData(std::move(d));
}

Outcome moduleId(State &s, const Bytes &)
{
    return withData(s.cfg.moduleId);
}

// Calibration only counts calls, which calibrations() reports.
Outcome calibrate(State &s, const Bytes &)
{
    ++s.calibrations;
    return status(st::Ok);
}

Outcome list(State &s, const Bytes &)
{
    // A bitmap of used slots, least significant bit first: slot i is bit i%8 of byte i/8. With
    // capacity 10 and slots 0 and 9 used, the map is 01 02. listLength pads or cuts the result.
    Bytes map((s.slots.size() + 7) / 8, 0);
    for (size_t i = 0; i < s.slots.size(); ++i)
        if (s.slots[i])
            map[i / 8] = static_cast<uint8_t>(map[i / 8] | (1u << (i % 8)));
    if (s.cfg.listLength)
        map.resize(*s.cfg.listLength, 0);
    return withData(std::move(map));
}

// Chunked image upload: 0x46 starts it, 0x47 00 00 asks whether it is ready
// (the chunk count once it is), 0x47 01 i reads chunk i.
Outcome uploadStart(State &s, const Bytes &d)
{
    // Any data rejects the start. readyQueries is reset here, so the not-ready countdown starts
    // over with each upload.
    if (!d.empty())
        return status(st::Failed);
    s.uploadStarted = true;
    s.readyQueries = 0;
    return status(st::Ok);
}

Outcome uploadRead(State &s, const Bytes &d)
{
    if (!s.uploadStarted || d.size() != 2)
        return status(st::Failed);
    // Every ready query is counted. With chunkNotReady 2, the first two queries answer chunkWait
    // and the third answers the chunk count, cast to one byte. kAlwaysNotReady never becomes
    // ready.
    if (d[0] == 0x00 && d[1] == 0x00) {
        ++s.readyQueries;
        if (s.chunkNotReady == SimModule::kAlwaysNotReady || s.readyQueries <= s.chunkNotReady)
            return status(s.chunkWait);
        return withData(Bytes{static_cast<uint8_t>(s.chunks.size())});
    }
    // The index is a single byte and must be below the chunk count, so at most 256 chunks can be
    // read.
    if (d[0] != 0x01 || d[1] >= s.chunks.size())
        return status(st::Failed);
    return withData(s.chunks[d[1]]);
}

// 0x08: the scripted status and data.
Outcome deviceCheck(State &s, const Bytes &)
{
    // The call is counted even with no script. The first script byte is the status and the rest is
    // the data.
    ++s.selfTests.deviceChecks;
    if (s.deviceCheck.empty())
        return status(st::Ok);
    return Outcome{s.deviceCheck[0], Bytes(s.deviceCheck.begin() + 1, s.deviceCheck.end()), false, false};
}

// Partner extension: self data, per-slot template, hash and name, FIDO echo.
constexpr size_t kPartnerBlock = 32;
constexpr size_t kNameField = 96;

Outcome selfData(State &s, const Bytes &d)
{
    // Exactly 32 bytes, which replace any earlier self data.
    if (d.size() != kPartnerBlock)
        return status(st::Failed);
    s.partner.selfData = d;
    return status(st::Ok);
}

// slot byte, then the value (exactly `size` bytes unless size is 0)
Outcome putSlotValue(std::map<uint8_t, Bytes> &store, const Bytes &d, size_t size)
{
    // Needs the slot byte and at least one value byte. A size of 0 accepts any length, and writing
    // to a slot that already holds a value replaces it.
    if (d.size() < 2 || (size != 0 && d.size() != 1 + size))
        return status(st::Failed);
    store[d[0]] = Bytes(d.begin() + 1, d.end());
    return status(st::Ok);
}

// Exactly one slot byte. A slot that was never set answers Failed.
Outcome getSlotValue(const std::map<uint8_t, Bytes> &store, const Bytes &d)
{
    if (d.size() != 1)
        return status(st::Failed);
    auto it = store.find(d[0]);
    return it == store.end() ? status(st::Failed) : withData(it->second);
}

Outcome setTemplate(State &s, const Bytes &d) { return putSlotValue(s.partner.templates, d, 0); }
Outcome getTemplate(State &s, const Bytes &d) { return getSlotValue(s.partner.templates, d); }
Outcome setHash(State &s, const Bytes &d) { return putSlotValue(s.partner.hashes, d, kPartnerBlock); }
Outcome getHash(State &s, const Bytes &d) { return getSlotValue(s.partner.hashes, d); }
Outcome setName(State &s, const Bytes &d) { return putSlotValue(s.partner.names, d, kNameField); }
Outcome getName(State &s, const Bytes &d) { return getSlotValue(s.partner.names, d); }

// Every payload, even an empty one, is recorded and echoed back unchanged.
Outcome fido(State &s, const Bytes &d)
{
    s.partner.fido.push_back(d);
    return withData(d);
}

Outcome listBios(State &s, const Bytes &)
{
    return withData(s.biosMap);
}

// first slot, second slot: one byte each
Outcome compare(State &s, const Bytes &d)
{
    // A wrong length answers Failed, while a slot beyond capacity answers Storage. Ok needs both
    // slots enrolled with the same finger, so two empty slots fail.
    if (d.size() != 2)
        return status(st::Failed);
    if (d[0] >= s.slots.size() || d[1] >= s.slots.size())
        return status(st::Storage);
    const auto &a = s.slots[d[0]];
    const auto &b = s.slots[d[1]];
    return status(a && b && *a == *b ? st::Ok : st::Failed);
}

template <unsigned Kind> Outcome image(State &s, const Bytes &d)
{
    if (!d.empty())
        return status(st::Failed);
    // Kind selects both the byte pattern and the configured size.
    return withData(SimModule::sensorImage(Kind, s.imageSizes[Kind]));
}

// one value byte: a frame of the kind after the three numbered images
Outcome frame(State &s, const Bytes &d)
{
    // The value byte is added to 3 to pick the pattern, so byte 2 yields kind 5. Every frame uses
    // the size stored at index 3.
    constexpr unsigned kFrameSlot = 3;
    if (d.size() != 1)
        return status(st::Failed);
    return withData(SimModule::sensorImage(kFrameSlot + d[0], s.imageSizes[kFrameSlot]));
}

// 16 bytes: the three parameter bytes, then zeros
Outcome setSensorParams(State &s, const Bytes &d)
{
    // Only the first three bytes are kept; the remaining thirteen are not examined.
    if (d.size() != 16)
        return status(st::Failed);
    s.sensorParams.assign(d.begin(), d.begin() + 3);
    return status(st::Ok);
}

Outcome getSensorParams(State &s, const Bytes &)
{
    Bytes d = s.sensorParams;
    // sensorParamReplyLength pads with zeros or cuts the three stored bytes.
    if (s.cfg.sensorParamReplyLength)
        d.resize(*s.cfg.sensorParamReplyLength, 0);
    return withData(std::move(d));
}

// 0x46 and 0x47 mean the chunked image upload on modules given a chunked
// image, and the sensor parameters (read, set) on the others.
Outcome code46(State &s, const Bytes &d)
{
    // chunkedUpload is set by setChunkedImage(); until then, both codes act on the sensor
    // parameters.
    return s.chunkedUpload ? uploadStart(s, d) : getSensorParams(s, d);
}

Outcome code47(State &s, const Bytes &d)
{
    return s.chunkedUpload ? uploadRead(s, d) : setSensorParams(s, d);
}

// slot BE16, presses, 00, option byte
Outcome enrol(State &s, const Bytes &d)
{
    // d[2] is the number of presses and must be non-zero, and the last two bytes are ignored. A
    // new enrol replaces any running operation and restarts progress from zero.
    if (d.size() != 5 || d[2] == 0)
        return status(st::Failed);
    unsigned slot = be16(d.data());
    if (slot >= s.slots.size())
        return status(st::Storage);
    s.op = Op::Enrol;
    s.enrolSlot = slot;
    s.enrolNeeded = d[2];
    s.enrolTaken = 0;
    s.enrolFinger = 0;
    s.needLift = false;
    return status(st::Ok);
}

// The slot list is not checked here; pollVerify skips slots beyond capacity.
Outcome startVerify(State &s, std::vector<unsigned> slots)
{
    s.op = Op::Verify;
    s.verifySlots = std::move(slots);
    return status(st::Ok);
}

// first BE16, count BE16
Outcome verifyRange(State &s, const Bytes &d)
{
    if (d.size() != 4)
        return status(st::Failed);
    std::vector<unsigned> slots;
    // The sum is computed in unsigned arithmetic, so two 16-bit values cannot overflow. The range
    // is clipped to capacity: first 5, count 10 and capacity 8 give 5, 6, 7. A count of 0 leaves
    // an empty list, and the next good press then answers Failed.
    unsigned first = be16(d.data()), count = be16(d.data() + 2);
    for (unsigned i = first; i < first + count && i < s.slots.size(); ++i)
        slots.push_back(i);
    return startVerify(s, std::move(slots));
}

// one byte per slot, in the host's order
Outcome verifyList(State &s, const Bytes &d)
{
    // One byte per slot, so only slots 0 to 255 can be named. Duplicates are kept, and empty data
    // is accepted.
    return startVerify(s, std::vector<unsigned>(d.begin(), d.end()));
}

Outcome pollEnrol(State &s, const UserEvent &e)
{
    // After each accepted press, a Lift or NoFinger event must arrive before another press counts.
    // Only the first press's finger is stored, and later presses need not match it. With
    // enrolNeeded 3, the replies are GoodFinger, GoodFinger, then Ok with the slot filled.
    if (s.needLift)
        return status(st::LiftFinger);
    if (s.enrolTaken == 0)
        s.enrolFinger = e.finger;
    ++s.enrolTaken;
    s.needLift = true;
    if (s.enrolTaken < s.enrolNeeded)
        return status(st::GoodFinger);
    s.slots[s.enrolSlot] = s.enrolFinger;
    s.op = Op::None;
    return status(st::Ok);
}

Outcome pollVerify(State &s, const UserEvent &e)
{
    // The operation ends before the search, so a single good press finishes the verify whether or
    // not it matches. The first match in the host's order wins, and the reply is the slot and
    // matchValue, each big-endian.
    s.op = Op::None;
    for (unsigned slot : s.verifySlots) {
        if (slot < s.slots.size() && s.slots[slot] && *s.slots[slot] == e.finger) {
            Bytes d;
            putBe16(d, static_cast<uint16_t>(slot));
            putBe16(d, s.cfg.matchValue);
            return withData(std::move(d));
        }
    }
    return status(st::Failed);
}

Outcome poll(State &s, const Bytes &)
{
    // Each poll consumes at most one event. An empty queue behaves like Wait, so the operation
    // keeps running, and a cancel is reported once and then cleared to None.
    if (s.op == Op::None)
        return status(st::NoOperation);
    if (s.op == Op::Cancelled) {
        s.op = Op::None;
        return status(st::Cancelled);
    }
    UserEvent e = UserEvent::wait();
    if (!s.events.empty()) {
        e = s.events.front();
        s.events.pop_front();
    }
    switch (e.kind) {
    case UserEvent::Kind::Wait:
        return status(st::Waiting);
    case UserEvent::Kind::NoFinger:
        s.needLift = false;
        return status(st::NoFinger);
    case UserEvent::Kind::Lift:
        s.needLift = false;
        return status(st::Waiting);
    case UserEvent::Kind::Partial:
        return status(st::Partial);
    case UserEvent::Kind::BadImage:
        return status(st::BadImage);
    case UserEvent::Kind::Raw:
        // The scripted status is passed through as is, and the operation stays running.
        return status(e.status);
    case UserEvent::Kind::Good:
        // A good press goes to pollEnrol during an enrol and to pollVerify in every other case
        // reaching here.
        return s.op == Op::Enrol ? pollEnrol(s, e) : pollVerify(s, e);
    }
    // Reached only for a kind outside the listed cases.
    return status(st::Waiting);
}

// G3 personality: start capturing (one data byte 01).
Outcome startCapture(State &s, const Bytes &d)
{
    // The only data accepted is the single byte 01.
    if (d.size() != 1 || d[0] != 0x01)
        return status(st::Failed);
    s.g3Capturing = true;
    return status(st::Ok);
}

// G3 personality: one scripted capture per request.
Outcome capture(State &s, const Bytes &)
{
    // Each request takes one scripted capture, and an empty queue answers Waiting. Capturing stays
    // on after a frame until abort() or powerUp() turns it off.
    if (!s.g3Capturing)
        return status(st::NoOperation);
    G3Capture c = G3Capture::wait();
    if (!s.g3Captures.empty()) {
        c = std::move(s.g3Captures.front());
        s.g3Captures.pop_front();
    }
    switch (c.kind) {
    case G3Capture::Kind::Frame:
        return withData(std::move(c.frame));
    case G3Capture::Kind::Status:
        return status(c.status);
    case G3Capture::Kind::Wait:
        break;
    }
    return status(st::Waiting);
}

// A running enrol or verify becomes Cancelled, so the next poll reports it. The reply is Ok even
// when nothing was running.
Outcome abort(State &s, const Bytes &)
{
    s.g3Capturing = false;
    if (s.op == Op::Enrol || s.op == Op::Verify)
        s.op = Op::Cancelled;
    return status(st::Ok);
}

// first BE16, count BE16; the identifier table is left alone
Outcome remove(State &s, const Bytes &d)
{
    if (d.size() != 4)
        return status(st::Failed);
    // Both values are held in size_t, so the sum cannot overflow, and the range is clipped to
    // capacity. Table records are not touched.
    size_t first = be16(d.data()), count = be16(d.data() + 2);
    for (size_t i = first; i < first + count && i < s.slots.size(); ++i)
        s.slots[i].reset();
    return status(st::Ok);
}

Outcome removeAll(State &s, const Bytes &)
{
    std::fill(s.slots.begin(), s.slots.end(), std::nullopt);
    return status(st::Ok);
}

// offset BE16, length BE16 [, length bytes]: the range must lie inside the table
bool tableRange(const State &s, const Bytes &d, size_t &off, size_t &len)
{
    // Offset and length are big-endian in the first four bytes, and the range must end within the
    // table. With a 128-byte table, offset 100 with length 28 passes, but length 29 fails.
    if (d.size() < 4)
        return false;
    off = be16(d.data());
    len = be16(d.data() + 2);
    return off + len <= s.table.size();
}

Outcome tableRead(State &s, const Bytes &d)
{
    // The one-byte form stores 55 or FF and rejects every other value. It works even on modules
    // without a table.
    if (d.size() == 1) { // the partner modules' multi-finger switch
        if (d[0] != 0x55 && d[0] != 0xFF)
            return status(st::Failed);
        s.partner.multiFinger = d[0];
        return status(st::Ok);
    }
    size_t off = 0, len = 0;
    // Without a table, the reply is the same Unknown status that an unlisted command gets.
    if (!s.cfg.hasTable)
        return status(st::Unknown);
    if (d.size() != 4 || !tableRange(s, d, off, len))
        return status(st::Failed);
    auto from = s.table.begin() + static_cast<std::ptrdiff_t>(off);
    return withData(Bytes(from, from + static_cast<std::ptrdiff_t>(len)));
}

Outcome tableWrite(State &s, const Bytes &d)
{
    // Empty data reads the switch back, answering no data if it was never set.
    if (d.empty()) // the partner modules' multi-finger switch, read back
        return s.partner.multiFinger ? withData(Bytes{*s.partner.multiFinger}) : withData({});
    size_t off = 0, len = 0;
    if (!s.cfg.hasTable)
        return status(st::Unknown);
    // The data must be exactly the four range bytes plus len bytes.
    if (!tableRange(s, d, off, len) || d.size() != 4 + len)
        return status(st::Failed);
    std::copy(d.begin() + 4, d.end(), s.table.begin() + static_cast<std::ptrdiff_t>(off));
    return status(st::Ok);
}

Outcome toLoader(State &s, const Bytes &d)
{
    if (d.size() != 4)
        return status(st::Failed);
    // When a guard is configured, all four bytes must equal its first four bytes. With
    // loaderLeavesAtOnce, the mode stays Main. The reenumerate flag makes handle() restart the
    // module, and vanish turns the reply into an unplug.
    if (s.cfg.toLoaderGuard && !std::equal(d.begin(), d.end(), s.cfg.toLoaderGuard->begin()))
        return status(st::Failed);
    if (!s.cfg.loaderLeavesAtOnce)
        s.mode = Mode::Loader;
    Outcome o = status(st::Ok);
    o.reenumerate = true;
    o.vanish = s.cfg.toLoaderVanishes;
    return o;
}

// SM2 C1 C3 C2 of a 16-byte SM4 key under the module's public key. The key
// takes effect from the next frame.
Outcome channelKey(State &s, const Bytes &d)
{
    // The decrypted key must be exactly 16 bytes. handle() took its key snapshot when it read this
    // request, so this command's own reply still uses the previous key.
    Bytes key;
    if (!sm2DecryptWithTestKey(d, key) || key.size() != 16)
        return status(st::Failed);
    Key16 k;
    std::copy(key.begin(), key.end(), k.begin());
    s.key = k;
    return status(st::Ok);
}

// The caller's key bytes; the module keeps nothing the host can read back.
Outcome keyImport(State &, const Bytes &)
{
    // Accepts any data and changes nothing.
    return status(st::Ok);
}

// Accepts any data and changes nothing.
Outcome format(State &, const Bytes &)
{
    return status(st::Ok);
}

// A 32-byte digest, signed with the module's test key pair: r || s.
Outcome sign(State &, const Bytes &d)
{
    // Any failure of sm2SignWithTestKey answers Failed with no data.
    Bytes signature;
    if (!sm2SignWithTestKey(d, signature))
        return status(st::Failed);
    return withData(std::move(signature));
}

// 128-byte guard, checked against the configured one when there is one.
Outcome clearUser(State &s, const Bytes &d)
{
    // One byte runs a self test. 00 counts an SM2 test and returns the scripted answer, 01 or 02
    // is recorded as an SM4 test kind, and anything higher answers Failed.
    if (d.size() == 1) { // self tests: 01 / 02 the SM4 test, 00 the SM2 test
        if (d[0] == 0x00) {
            ++s.selfTests.sm2Tests;
            return withData(s.sm2Answer);
        }
        if (d[0] > 0x02)
            return status(st::Failed);
        s.selfTests.sm4Kinds.push_back(d[0]);
        return status(st::Ok);
    }
    if (d.size() != 128)
        return status(st::Failed);
    // Without a configured guard, any 128 bytes answer Ok. In either case, no module state is
    // changed.
    if (s.cfg.clearGuard && !std::equal(d.begin(), d.end(), s.cfg.clearGuard->begin()))
        return status(st::Failed);
    return status(st::Ok);
}

using Handler = Outcome (*)(State &, const Bytes &);
struct Command {
    uint8_t code;
    Handler run;
};

// Searched in order, so each code must appear only once or later entries can never be reached.
constexpr Command kCommands[] = {
    {0xA1, info},        {0xB1, channelIv},  {0xA9, firmwareText}, {0xB7, presses},    {0xA7, productId},
    {0xFC, moduleId},    {0x40, calibrate},  {0x1F, list},         {0x31, enrol},      {0xF1, poll},
    {0x32, verifyRange}, {0x33, verifyList}, {0xF2, abort},        {0x0C, remove},     {0x0D, removeAll},
    {0xA6, tableRead},   {0xA5, tableWrite}, {0xFD, toLoader},     {0xB5, channelKey},
    {0x1E, listBios},    {0xA3, compare},    {0x43, image<0>},     {0x44, image<1>},   {0x45, image<2>},
    {0xB0, keyImport},   {0xB2, format},     {0xB4, sign},         {0xFE, clearUser},
    {0x22, frame},       {0x46, code46},     {0x47, code47},       {0x08, deviceCheck},  {0x50, selfData},
    {0x51, setTemplate}, {0x52, getTemplate}, {0x53, setHash},      {0x54, getHash},      {0x55, setName},
    {0x56, getName},     {0x5F, fido},
    {0x20, startCapture}, {0x21, capture},
};

} // namespace

// A command byte that is not in the table answers Unknown.
Outcome runMainCommand(State &s, uint8_t cmd, const Bytes &data)
{
    for (const Command &c : kCommands)
        if (c.code == cmd)
            return c.run(s, data);
    return status(st::Unknown);
}

} // namespace fpsim::detail
