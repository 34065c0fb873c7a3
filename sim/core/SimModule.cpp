// One exchange: read the envelope, read the frame (main mode) or the APDU
// (loader), pick an injected fault, run the command from its table, and put
// the reply back into an envelope, encrypted when the request was.
#include "fpsim/SimModule.h"

#include "Crypto.h"
#include "State.h"

#include <algorithm>
#include <cmath>

namespace fpsim
{

using detail::State;

namespace detail
{

// Slots and table are sized before powerUp() gives the channel a fresh IV.
State::State(const ModuleConfig &c) : cfg(c)
{
    fitCapacity();
    powerUp();
}

// Resizing keeps existing slots and table bytes below the new capacity, and new table bytes are
// set to kErased. Shrinking drops the higher slots and their records.
void State::fitCapacity()
{
    slots.resize(cfg.capacity);
    table.resize(static_cast<size_t>(cfg.capacity) * kRecordSize, kErased);
}

// Resets only what a restart loses: the operation, capture, channel key, download and the IV,
// which gets fresh random bytes. Slots, table, mode, events and faults all survive, so a host must
// set up the channel key again after every restart.
void State::powerUp()
{
    op = SimModule::Operation::None;
    g3Capturing = false;
    needLift = false;
    verifySlots.clear();
    key.reset();
    randomBytes(iv.data(), iv.size());
    downloading = false;
    download.clear();
    staged.reset();
}

} // namespace detail

namespace
{

// The request as the module read it.
struct Request {
    bool envelopeOk = false;
    bool framed = false;     // a module frame, not a loader APDU
    bool readable = false;   // the frame or APDU could be read
    bool encrypted = false;  // the request came on the keyed channel
    uint8_t frameStatus = 0; // a module frame that is not readable: the status to answer
    uint8_t command = 0;
    Bytes data;               // module frame: command data
    detail::Apdu apdu;        // loader mode, not a module frame
    std::optional<Key16> key; // channel key as it stood when the request came
};

// A bad envelope returns with envelopeOk false and nothing else set. In loader mode, a body that
// is long enough and begins with the sync bytes is read as a module frame; anything else is read
// as an APDU.
Request readRequest(const State &s, const Bytes &in)
{
    Request r;
    Bytes body;
    if (parseEnvelope(in, body) != WireError::None)
        return r;
    r.envelopeOk = true;
    // The loader reads module frames too (a host may still speak to the
    // module's own family); it runs none of their commands.
    const bool loaderFrame = s.mode == Mode::Loader && body.size() >= kFrameOverhead &&
                             std::equal(kFrameSync.begin(), kFrameSync.end(), body.begin());
    if (s.mode == Mode::Loader && !loaderFrame) {
        r.readable = detail::parseApdu(body, r.apdu);
        r.command = r.apdu.ins;
        return r;
    }
    r.framed = true;
    // The key is snapshotted only in main mode, so replies to frames sent to the loader are never
    // encrypted.
    if (s.mode == Mode::Main)
        r.key = s.key;
    // FrameError is the default status, so every early return below answers with it unless a later
    // line changes it.
    r.frameStatus = detail::st::FrameError;
    Frame f;
    if (parseFrame(body, f) != WireError::None)
        return r;
    Bytes plain;
    // Encrypted frames are refused by the loader and by a module without a key. A decryption
    // failure returns with encrypted already set, so its FrameError reply is itself encrypted.
    if (f.flag & kFlagEncrypted) {
        if (s.mode == Mode::Loader) {
            r.frameStatus = detail::st::LoaderOnly;
            return r;
        }
        if (!s.key) {
            r.frameStatus = detail::st::NoChannel;
            return r;
        }
        r.encrypted = true;
        if (!sm4CbcDecrypt(*s.key, s.iv, f.payload, plain))
            return r;
    } else {
        plain = std::move(f.payload);
    }
    // An empty plaintext has no command byte and stays unreadable.
    if (plain.empty())
        return r;
    r.readable = true;
    r.command = plain[0];
    r.data.assign(plain.begin() + 1, plain.end());
    return r;
}

// A module reply: encrypted under the request's key when the request was.
Bytes moduleReply(const State &s, const Request &r, bool plainFault, uint8_t status, const Bytes &data)
{
    // The payload is the status byte followed by the data. A payload too long for the frame is
    // replaced by a single Failed byte: for example, 70000 data bytes become just Failed.
    Bytes payload(1 + data.size());
    payload[0] = status;
    std::copy(data.begin(), data.end(), payload.begin() + 1);
    // Replies are built from settings a test may stretch; a payload that the
    // 16-bit length cannot carry is refused rather than truncated.
    if (payload.size() > 0xFFFF - 16)
        payload.assign(1, detail::st::Failed);
    // Encrypted only when the request was decrypted and no PlainReply fault applies. It uses the
    // request's key snapshot and the current IV.
    if (r.encrypted && r.key && !plainFault)
        return envelope(moduleFrame(kFlagEncrypted, sm4CbcEncrypt(*r.key, s.iv, payload)));
    return envelope(moduleFrame(0x00, payload));
}

// The data comes first, then the status word high byte first, so 0x1234 appends 12 34.
Bytes loaderReply(uint16_t sw, const Bytes &data)
{
    Bytes body(data);
    body.push_back(static_cast<uint8_t>(sw >> 8));
    body.push_back(static_cast<uint8_t>(sw & 0xFF));
    return envelope(body);
}

// Command matching needs a readable request; in loader mode, the command is the APDU's INS byte.
bool matches(const Fault &f, uint64_t index, const Request &r)
{
    switch (f.match) {
    case Fault::Match::Exchange:
        return f.exchange == index;
    case Fault::Match::Command:
        return r.readable && r.command == f.command;
    case Fault::Match::Every:
        return true;
    }
    return false;
}

// Takes the first fault that applies to this exchange, using it up.
std::optional<Fault> takeFault(State &s, uint64_t index, const Request &r)
{
    // Faults are tried in the order they were added. A matching fault that still has skips left
    // loses one skip and lets the search go on, so one exchange can lower the skip count of
    // several faults.
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (!matches(*it, index, r))
            continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        Fault f = *it;
        // An exchange fault or a last use is removed. times above 1 counts down, and times 0, as
        // set by always(), stays until clearFaults().
        if (it->match == Fault::Match::Exchange || it->times == 1)
            s.faults.erase(it);
        else if (it->times > 1)
            --it->times;
        return f;
    }
    return std::nullopt;
}

// Applied to the complete envelope bytes after the reply has been built.
void spoil(Reply &reply, const Fault &f, bool framed)
{
    switch (f.kind) {
    case FaultKind::NoReply:
        reply.kind = Reply::Kind::None;
        reply.bytes.clear();
        break;
    case FaultKind::ShortReply: {
        // Cuts value bytes from the end, or 1 byte when value is 0, but never more bytes than the
        // reply has.
        size_t cut = std::min<size_t>(f.value != 0 ? f.value : 1, reply.bytes.size());
        reply.bytes.resize(reply.bytes.size() - cut);
        break;
    }
    case FaultKind::BadCrc:
        // Only frame replies are changed; loader replies pass through untouched.
        if (framed && !reply.bytes.empty())
            reply.bytes.back() ^= 0xFF;
        break;
    case FaultKind::WrongTag:
        // Overwrites the byte at index 4 with value, or with 0xC1 when value is 0, provided the
        // reply is long enough.
        if (reply.bytes.size() > 4)
            reply.bytes[4] = static_cast<uint8_t>(f.value != 0 ? f.value : 0xC1);
        break;
    case FaultKind::Delay:
        reply.delayMs = f.value;
        break;
    case FaultKind::Busy:
    case FaultKind::Unplug:
    case FaultKind::PlainReply:
    case FaultKind::ShortData:
        break; // acted on before the reply was built
    }
}

} // namespace

// faultKindByName matches these strings, so they must stay distinct.
const char *faultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::NoReply:
        return "noreply";
    case FaultKind::ShortReply:
        return "short";
    case FaultKind::BadCrc:
        return "badcrc";
    case FaultKind::WrongTag:
        return "wrongtag";
    case FaultKind::Delay:
        return "delay";
    case FaultKind::Busy:
        return "busy";
    case FaultKind::Unplug:
        return "unplug";
    case FaultKind::PlainReply:
        return "plain";
    case FaultKind::ShortData:
        return "shortdata";
    }
    return "?";
}

// Unknown names give nullopt.
std::optional<FaultKind> faultKindByName(const std::string &name)
{
    for (FaultKind kind : kFaultKinds)
        if (name == faultKindName(kind))
            return kind;
    return std::nullopt;
}

// Fires once, at the exchange whose index equals index, counted from 0 from the module's first
// handle(), and is then removed.
Fault Fault::atExchange(uint64_t index, FaultKind kind, uint32_t value)
{
    Fault f;
    f.kind = kind;
    f.value = value;
    f.match = Match::Exchange;
    f.exchange = index;
    return f;
}

Fault Fault::onCommand(uint8_t command, FaultKind kind, uint32_t value)
{
    Fault f;
    f.kind = kind;
    f.value = value;
    f.match = Match::Command;
    f.command = command;
    return f;
}

// times 0 keeps this fault in the list until clearFaults().
Fault Fault::always(FaultKind kind, uint32_t value)
{
    Fault f;
    f.kind = kind;
    f.value = value;
    f.match = Match::Every;
    f.times = 0;
    return f;
}

SimModule::SimModule() : SimModule(ModuleConfig{}) {}

SimModule::SimModule(const ModuleConfig &config) : s_(std::make_unique<State>(config)) {}

SimModule::~SimModule() = default;

// The whole exchange runs under mu_, so requests from the SCSI bridge and a serial line cannot
// interleave.
Reply SimModule::handle(const std::vector<uint8_t> &request)
{
    std::lock_guard<std::mutex> lock(mu_);
    State &s = *s_;
    // The index advances even while unplugged, so exchange faults keep counting across an unplug.
    uint64_t index = s.exchanges++;
    Reply reply;
    // While unplugged, nothing is recorded and no fault is used up.
    if (s.unplugged) {
        reply.kind = Reply::Kind::Unplug;
        return reply;
    }

    // The mode is taken before the command runs, so a switch to the loader shapes only later
    // exchanges.
    const Mode mode = s.mode;
    Request r = readRequest(s, request);
    // Unreadable requests are recorded too. Only the newest kHistoryLimit entries are kept.
    s.history.push_back(ExchangeRecord{mode, r.readable, r.command, r.encrypted, r.data});
    if (s.history.size() > detail::kHistoryLimit)
        s.history.pop_front();
    std::optional<Fault> fault = takeFault(s, index, r);
    // The NoReply default is never acted on, because every use below also checks fault.
    FaultKind kind = fault ? fault->kind : FaultKind::NoReply;

    if (fault && kind == FaultKind::Unplug) {
        s.unplugged = true;
        reply.kind = Reply::Kind::Unplug;
        return reply;
    }
    // A bad envelope still uses up a matching fault, but the reply is None and is not spoiled.
    if (!r.envelopeOk) {
        // Not a whole request: a module would still be waiting for the rest.
        reply.kind = Reply::Kind::None;
        return reply;
    }

    bool plainFault = fault && kind == FaultKind::PlainReply;
    bool leave = false, vanish = false;
    // Busy skips the command entirely. The status defaults to 0xE0 for frames or sw::Busy for
    // APDUs, and a non-zero value replaces the default.
    if (fault && kind == FaultKind::Busy) {
        if (r.framed)
            reply.bytes =
                moduleReply(s, r, false, static_cast<uint8_t>(fault->value ? fault->value : 0xE0), {});
        else
            reply.bytes =
                loaderReply(static_cast<uint16_t>(fault->value ? fault->value : detail::sw::Busy), {});
    } else if (mode == Mode::Main) {
        detail::Outcome o = r.readable ? detail::runMainCommand(s, r.command, r.data)
                                       : detail::Outcome{r.frameStatus, {}, false, false};
        // Data is cut before encryption, so the short reply is still a well-formed frame.
        if (fault && kind == FaultKind::ShortData && o.data.size() > fault->value)
            o.data.resize(fault->value);
        reply.bytes = moduleReply(s, r, plainFault, o.status, o.data);
        leave = o.reenumerate;
        vanish = o.vanish;
    } else if (r.framed) {
        // The loader answers a readable frame with LoaderOnly and an unreadable one with its frame
        // status.
        reply.bytes = moduleReply(s, r, plainFault, r.readable ? detail::st::LoaderOnly : r.frameStatus, {});
    } else {
        // An APDU that cannot be parsed answers WrongLength.
        detail::LoaderOutcome o = r.readable ? detail::runLoaderCommand(s, r.apdu)
                                             : detail::LoaderOutcome{detail::sw::WrongLength, {}, false};
        reply.bytes = loaderReply(o.sw, o.data);
        leave = o.reenumerate;
    }

    if (fault)
        spoil(reply, *fault, r.framed);
    // The restart happens after the reply is built, so that reply still uses the old channel key.
    if (leave) {
        // The module restarts on the way out: channel, operation and download
        // state begin afresh once it is back on the bus.
        s.powerUp();
        reply.reenumerate = true;
        if (vanish) {
            reply.kind = Reply::Kind::Unplug;
            reply.bytes.clear();
        }
    }
    return reply;
}

ModuleConfig SimModule::config() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->cfg;
}

void SimModule::setConfig(const ModuleConfig &config)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->cfg = config;
    s_->fitCapacity();
    // An enrol whose slot no longer exists after a shrink is dropped, so pollEnrol cannot write
    // beyond the slots.
    if (s_->enrolSlot >= s_->slots.size() && s_->op == Operation::Enrol)
        s_->op = Operation::None;
}

void SimModule::pushEvent(const UserEvent &e)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->events.push_back(e);
}

void SimModule::pushEvents(std::initializer_list<UserEvent> events)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->events.insert(s_->events.end(), events.begin(), events.end());
}

size_t SimModule::pendingEvents() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->events.size();
}

void SimModule::clearEvents()
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->events.clear();
}

void SimModule::addFault(const Fault &f)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->faults.push_back(f);
}

void SimModule::clearFaults()
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->faults.clear();
}

size_t SimModule::activeFaults() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->faults.size();
}

bool SimModule::unplugged() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->unplugged;
}

// Replugging also restarts the module, so the channel key must be set up again.
void SimModule::replug()
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->unplugged = false;
    s_->powerUp();
}

std::optional<uint32_t> SimModule::slotFinger(unsigned slot) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return slot < s_->slots.size() ? s_->slots[slot] : std::nullopt;
}

std::vector<unsigned> SimModule::usedSlots() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<unsigned> out;
    for (unsigned i = 0; i < s_->slots.size(); ++i)
        if (s_->slots[i])
            out.push_back(i);
    return out;
}

void SimModule::enrolSlot(unsigned slot, uint32_t finger)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (slot < s_->slots.size())
        s_->slots[slot] = finger;
}

void SimModule::clearSlot(unsigned slot)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (slot < s_->slots.size())
        s_->slots[slot].reset();
}

// Copies 64 bytes starting at slot times kRecordSize. A slot beyond capacity gives all zeros.
std::array<uint8_t, 64> SimModule::tableRecord(unsigned slot) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::array<uint8_t, 64> out{};
    if (slot < s_->slots.size())
        std::copy_n(s_->table.begin() + static_cast<std::ptrdiff_t>(slot * detail::kRecordSize), out.size(),
                    out.begin());
    return out;
}

void SimModule::setTableRecord(unsigned slot, const std::array<uint8_t, 64> &record)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (slot < s_->slots.size())
        std::copy(record.begin(), record.end(),
                  s_->table.begin() + static_cast<std::ptrdiff_t>(slot * detail::kRecordSize));
}

void SimModule::setBiosBitmap(const Bytes &bitmap)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->biosMap = bitmap;
}

void SimModule::setChunkedImage(const std::vector<Bytes> &chunks, unsigned notReady, uint8_t waitStatus)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->chunkedUpload = true;
    s_->chunks = chunks;
    s_->chunkNotReady = notReady;
    s_->chunkWait = waitStatus;
}

unsigned SimModule::readyQueries() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->readyQueries;
}

void SimModule::setSelfTestAnswers(const Bytes &sm2Answer, const Bytes &deviceCheck)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->sm2Answer = sm2Answer;
    s_->deviceCheck = deviceCheck;
}

SelfTestRecord SimModule::selfTests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->selfTests;
}

PartnerStore SimModule::partner() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->partner;
}

// Kinds from kImageKinds upward are ignored, and the length is capped at kMaxImage.
void SimModule::setSensorImageSize(unsigned kind, size_t length)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (kind < detail::kImageKinds)
        s_->imageSizes[kind] = std::min(length, kMaxImage);
}

Bytes SimModule::sensorParams() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->sensorParams;
}

void SimModule::pushCapture(const G3Capture &c)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->g3Captures.push_back(c);
}

size_t SimModule::pendingCaptures() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->g3Captures.size();
}

void SimModule::clearCaptures()
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->g3Captures.clear();
}

bool SimModule::capturing() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->g3Capturing;
}

Bytes SimModule::g3Pattern(uint32_t finger, uint32_t impression, size_t width, size_t height)
{
    // Ridges at an angle of finger x 22.5 degrees with a period of 12 to 21
    // pixels; each impression shifts them by up to a pixel and adds noise.
    constexpr double kPi = 3.14159265358979323846;
    // Finger 9, for example, gives 9%8 = 1, an angle of pi/8 (22.5 degrees), and (9/8)%4 = 1, a
    // period of 15 pixels. Impression 0 shifts the ridges by -1 pixel.
    const double angle = static_cast<double>(finger % 8) * kPi / 8.0;
    const double period = 12.0 + 3.0 * static_cast<double>((finger / 8) % 4);
    const double shift = static_cast<double>(impression % 3) - 1.0;
    const double c = std::cos(angle), s = std::sin(angle);
    // The noise is seeded only from the finger and the impression, so the same pair always gives
    // the same image. It steps once per pixel, and its top three bits add -4 to 3 to a ridge value
    // of 128 plus or minus 90 before clamping.
    uint32_t noise = (0x9E3779B9u * (finger + 1)) ^ (impression * 0x85EBCA6Bu + 1);
    Bytes out(width * height);
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            const double t = (static_cast<double>(x) + shift) * c + static_cast<double>(y) * s;
            noise = noise * 1664525u + 1013904223u;
            const double v = 128.0 + 90.0 * std::cos(2.0 * kPi * t / period) +
                             static_cast<double>((noise >> 28) & 0x7) - 4.0;
            out[y * width + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return out;
}

// For kind 1, byte 0 is 85 and byte 1 is 92. Byte 256 is (1792 + 1 + 85) & 0xFF = 86, so every 256
// bytes the pattern moves on by one.
Bytes SimModule::sensorImage(unsigned kind, size_t length)
{
    // A pattern that differs per kind and per position, so a cut or shifted
    // copy shows.
    Bytes out(std::min(length, kMaxImage));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>((i * 7 + (i >> 8) + kind * 85) & 0xFF);
    return out;
}

Mode SimModule::mode() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->mode;
}

// The firmware is marked erased, so closing the loader without a staged image leaves the module in
// loader mode.
void SimModule::enterLoader()
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->mode = Mode::Loader;
    s_->firmwareErased = true;
}

SimModule::Operation SimModule::operation() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->op;
}

unsigned SimModule::pressesTaken() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->enrolTaken;
}

unsigned SimModule::calibrations() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->calibrations;
}

bool SimModule::channelKeyed() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->key.has_value();
}

std::optional<Key16> SimModule::channelKey() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->key;
}

Key16 SimModule::channelIv() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->iv;
}

// powerUp() replaces this IV with random bytes at the next restart.
void SimModule::setChannelIv(const Key16 &iv)
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->iv = iv;
}

uint64_t SimModule::exchanges() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return s_->exchanges;
}

std::vector<SimModule::ExchangeRecord> SimModule::history() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<ExchangeRecord>(s_->history.begin(), s_->history.end());
}

void SimModule::clearHistory()
{
    std::lock_guard<std::mutex> lock(mu_);
    s_->history.clear();
}

std::array<uint8_t, 64> SimModule::testPublicKey()
{
    return detail::sm2TestPublicKey();
}

} // namespace fpsim
