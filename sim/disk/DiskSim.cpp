/*
 * Simulates a disk reached through SCSI-style calls, where each request is a CDB length byte, the
 * CDB and any data. Buffer writes carry 512-byte blocks, which may be AES-256-ECB encrypted with
 * the family key. Each block is checked by length, CRC and an optional trailer word, then
 * dispatched to stream, APDU or command handlers, and the answer is held as one pending reply.
 * Buffer reads return idle blocks for a configured count and then that reply, shaped by any queued
 * faults and encrypted or not as the write was. Other opcodes go to raw handlers, and m_lock
 * guards all state.
 */
#include "fpsim/disk/DiskSim.h"

#include <memory>
#include <openssl/evp.h>
#include <stdexcept>

namespace fpsim::disk
{

namespace
{

constexpr uint32_t kArgumentBad = 0x80000002;
constexpr uint32_t kCommandFailed = 0x80000003; // what the SCSI row reports for a failed command
constexpr uint32_t kNotSupported = 0x8000000A;
constexpr size_t kBlock = 512;
// Offset of the little-endian trailer word in the last four bytes of a block. A block's checked
// contents must end before it.
constexpr size_t kTrailerAt = 508;
constexpr size_t kMaxCdb = 16;
// Size a reply is cut to under DiskFault::ShortReply.
constexpr size_t kShortReply = 8;
constexpr uint8_t kIdle[4] = {0x00, 0xD0, 0x00, 0x01};
constexpr uint8_t kApduUnknownIns[2] = {0x6D, 0x00};

// Big-endian 16-bit read. The caller must keep at + 1 inside b.
uint16_t be16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void putBe16(Bytes &b, size_t value)
{
    b.push_back(static_cast<uint8_t>(value >> 8));
    b.push_back(static_cast<uint8_t>(value));
}

// Linear search over small one-byte-keyed tables, where put keeps at most one row per key.
template <typename Handler>
const Handler *find(const std::vector<std::pair<uint8_t, Handler>> &table, uint8_t key)
{
    for (const auto &row : table)
        if (row.first == key)
            return &row.second;
    return nullptr;
}

// Registering a key again replaces its handler instead of adding a second row.
template <typename Handler> void put(std::vector<std::pair<uint8_t, Handler>> &table, uint8_t key, Handler h)
{
    for (auto &row : table)
        if (row.first == key) {
            row.second = std::move(h);
            return;
        }
    table.emplace_back(key, std::move(h));
}

} // namespace

DiskSim::DiskSim(DiskConfig config) : m_config(std::move(config))
{
    if (!m_config.familyKey.empty() && m_config.familyKey.size() != 32)
        throw std::invalid_argument("DSK: a family key is 32 bytes");
}

// Bitwise reflected CRC with polynomial 0x8408, starting from 0 and with no final inversion. Empty
// input gives 0.
uint16_t DiskSim::crc(const uint8_t *data, size_t length)
{
    uint16_t r = 0;
    for (size_t i = 0; i < length; ++i) {
        r ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
    }
    return r;
}

// Padding is off, so the output has the input's length. The extra 16 bytes only give the final
// step room, and any OpenSSL failure throws runtime_error.
Bytes DiskSim::aes256Ecb(const Bytes &key, const Bytes &in, bool encrypt)
{
    if (key.size() != 32 || in.size() % 16 != 0)
        throw std::invalid_argument("DSK: AES-256-ECB needs a 32-byte key and whole blocks");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        throw std::runtime_error("DSK: cipher failure");
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

void DiskSim::onCommand(uint8_t command, CommandHandler handler)
{
    std::lock_guard<std::mutex> g(m_lock);
    put(m_commands, command, std::move(handler));
}

void DiskSim::onApdu(uint8_t ins, ApduHandler handler)
{
    std::lock_guard<std::mutex> g(m_lock);
    put(m_apdus, ins, std::move(handler));
}

void DiskSim::onStream(StreamHandler handler)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_stream = std::move(handler);
}

void DiskSim::onRaw(uint8_t opcode, RawHandler handler)
{
    std::lock_guard<std::mutex> g(m_lock);
    put(m_raw, opcode, std::move(handler));
}

void DiskSim::onReplyIdle(IdleHook hook)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_idleHook = std::move(hook);
}

// Takes effect from the next write, which copies it into the countdown.
void DiskSim::setIdleAnswers(unsigned count)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_idleAnswers = count;
}

// EndlessIdle is a flag rather than a queued fault, so it stays until clearFaults. The other
// faults are used one per reply.
void DiskSim::addFault(DiskFault fault)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (fault == DiskFault::EndlessIdle)
        m_endlessIdle = true;
    else
        m_faults.push_back(fault);
}

void DiskSim::clearFaults()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_faults.clear();
    m_endlessIdle = false;
}

std::vector<DiskRecord> DiskSim::history() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_history;
}

unsigned DiskSim::rejectedBlocks() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_rejected;
}

unsigned DiskSim::idleAnswersGiven() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_idleGiven;
}

// Serves only calls with no special operation and direction 1 (data to the disk) or 2 (data from
// it). request[0] is the CDB length, from 1 to kMaxCdb, and the bytes after the CDB are the data.
// For example, 06, a six-byte CDB and 512 bytes give a six-byte cdb and a 512-byte block.
DeviceAnswer DiskSim::exchange(const DeviceCall &call)
{
    if (call.specialOp != 0 || (call.direction != 1 && call.direction != 2))
        return DeviceAnswer::fail(kNotSupported);
    if (call.request.empty())
        return DeviceAnswer::fail(kArgumentBad);
    const size_t cdbLength = call.request[0];
    if (cdbLength == 0 || cdbLength > kMaxCdb || call.request.size() < 1 + cdbLength)
        return DeviceAnswer::fail(kArgumentBad);
    const Bytes cdb(call.request.begin() + 1,
                    call.request.begin() + 1 + static_cast<std::ptrdiff_t>(cdbLength));
    const Bytes data(call.request.begin() + 1 + static_cast<std::ptrdiff_t>(cdbLength), call.request.end());

    std::unique_lock<std::mutex> g(m_lock);
    const RawHandler *raw = find(m_raw, cdb[0]);
    // With a raw handler for the buffer opcodes, only the vendor buffer
    // commands (3B 02 05, 3C 01 05) carry disk blocks; the rest is raw.
    const bool block = raw == nullptr || (cdb.size() >= 3 &&
                                          cdb[1] == (cdb[0] == kWriteOpcode ? 0x02 : 0x01) && cdb[2] == 0x05);
    // Block writes and reads run with m_lock held. A block opcode sent in the wrong direction
    // falls through to its raw handler, or to kCommandFailed.
    if (block && cdb[0] == kWriteOpcode && call.direction == 1)
        return write(cdb, data);
    if (block && cdb[0] == kReadOpcode && call.direction == 2)
        return read(call);
    if (raw == nullptr)
        return DeviceAnswer::fail(kCommandFailed);
    // The handler is copied and run unlocked, so a raw handler, unlike a dispatch handler, may
    // call back into the disk.
    const RawHandler handler = *raw;
    g.unlock();
    return handler(call, cdb, data);
}

// Needs exactly one 512-byte block. Whatever it finds becomes the single pending reply, rejected
// blocks included, replacing any earlier one, and the idle countdown restarts.
DeviceAnswer DiskSim::write(const Bytes &cdb, const Bytes &data)
{
    if (data.size() != kBlock)
        return DeviceAnswer::fail(kCommandFailed);
    DiskRecord record;
    record.cdb = cdb;
    // A block checks when its big-endian length l at offset 0 is at least 2, l + 2 is at most
    // kTrailerAt, and the CRC of bytes 2 to l - 1 is stored big-endian at l. For example, l = 12
    // covers ten bytes, with the CRC at 12 and 13.
    const auto checks = [this](const Bytes &b) {
        const size_t l = be16(b, 0);
        bool ok = l >= 2 && l + 2 <= kTrailerAt && be16(b, l) == crc(b.data() + 2, l - 2);
        if (ok && m_config.trailerWord) {
            const uint32_t trailer =
                static_cast<uint32_t>(b[kTrailerAt]) | static_cast<uint32_t>(b[kTrailerAt + 1]) << 8 |
                static_cast<uint32_t>(b[kTrailerAt + 2]) << 16 | static_cast<uint32_t>(b[kTrailerAt + 3]) << 24;
            ok = trailer == *m_config.trailerWord;
        }
        return ok;
    };
    // A keyed disk that takes plain blocks too answers a block that checks
    // in the clear in the clear.
    m_replyPlain = m_config.familyKey.empty() || (m_config.acceptPlain && checks(data));
    // The same m_replyPlain choice decides whether later reads encrypt their blocks.
    record.block = m_replyPlain ? data : aes256Ecb(m_config.familyKey, data, false);
    const Bytes &b = record.block;
    const size_t l = be16(b, 0);
    bool good = checks(b);
    // A command block has 55 AA 00 from offset 2, its command at 5 and a big-endian data length at
    // 8 that must equal l - 10. Any other good block is stream data from byte 2 up to l.
    record.commandBlock = good && l >= 10 && b[2] == 0x55 && b[3] == 0xAA && b[4] == 0x00;
    if (record.commandBlock) {
        const size_t n = be16(b, 8);
        good = n + 10 == l;
        record.command = b[5];
        if (good)
            record.data.assign(b.begin() + 10, b.begin() + 10 + static_cast<std::ptrdiff_t>(n));
    } else if (good) {
        record.data.assign(b.begin() + 2, b.begin() + static_cast<std::ptrdiff_t>(l));
    }
    record.accepted = good;
    BlockReply reply;
    if (good) {
        reply = dispatch(record);
    } else {
        ++m_rejected;
        reply.status = kStatusBadBlock;
    }
    m_pending = std::make_pair(reply, record.command);
    m_idleLeft = m_idleAnswers;
    // The hook applies only to command blocks, and returning nothing keeps the configured count.
    if (m_idleHook && record.commandBlock) {
        if (const std::optional<unsigned> idle = m_idleHook(record.command))
            m_idleLeft = *idle;
    }
    m_history.push_back(std::move(record));
    return DeviceAnswer::ok();
}

BlockReply DiskSim::dispatch(DiskRecord &record)
{
    // Handlers run under the disk's lock: they must not call back into it.
    if (!record.commandBlock) {
        // Non-command blocks go to the stream handler, or get kStatusUnknownCommand when there is
        // none.
        if (m_stream)
            return m_stream(record.data);
        BlockReply unknown;
        unknown.status = kStatusUnknownCommand;
        return unknown;
    }
    // Command 0 carries an APDU whose instruction byte is data[1]. Data shorter than 4 bytes, or
    // an unregistered instruction, gets the bytes 6D 00 with the default status, not
    // kStatusUnknownCommand.
    if (record.command == 0x00) {
        BlockReply apduReply;
        const ApduHandler *h = record.data.size() >= 4 ? find(m_apdus, record.data[1]) : nullptr;
        apduReply.data = h != nullptr ? (*h)(record.data) : Bytes(kApduUnknownIns, kApduUnknownIns + 2);
        return apduReply;
    }
    if (const CommandHandler *h = find(m_commands, record.command))
        return (*h)(record.data);
    BlockReply unknown;
    unknown.status = kStatusUnknownCommand;
    return unknown;
}

// Answers idle while endless idle is set, nothing is pending or the countdown is above 0. For
// example, with setIdleAnswers(2) the two reads after a write are idle and the third gets the
// reply. Each real reply takes at most one queued fault, oldest first.
DeviceAnswer DiskSim::read(const DeviceCall &)
{
    Bytes idle(kIdle, kIdle + sizeof kIdle);
    idle.resize(kBlock, 0);
    if (m_endlessIdle || !m_pending || m_idleLeft > 0) {
        if (m_idleLeft > 0 && !m_endlessIdle)
            --m_idleLeft;
        ++m_idleGiven;
        return DeviceAnswer::ok(m_replyPlain ? idle : seal(idle));
    }
    std::optional<DiskFault> fault;
    if (!m_faults.empty()) {
        fault = m_faults.front();
        m_faults.pop_front();
    }
    const auto pending = *m_pending;
    m_pending.reset();
    Bytes block = replyBlock(pending.first, pending.second, fault);
    // A short reply is cut to kShortReply bytes and goes out unencrypted even on a keyed disk.
    if (fault == DiskFault::ShortReply) {
        block.resize(kShortReply);
        return DeviceAnswer::ok(block);
    }
    return DeviceAnswer::ok(m_replyPlain ? block : seal(std::move(block)));
}

// Lays out 55 AA 00, the command (the handler's override or the request's), 00 and the status,
// then a big-endian length at 6, up to 502 data bytes, the CRC of everything before it, and zero
// padding to 512. For example, four data bytes put the CRC at 12 and 13. LengthBeyond adds kBlock
// to the stated length only, and WrongCrc flips the CRC's low bit.
Bytes DiskSim::replyBlock(const BlockReply &reply, uint8_t command, std::optional<DiskFault> fault) const
{
    Bytes b = {0x55, 0xAA, 0x00, reply.command.value_or(command), 0x00, reply.status};
    const size_t n = reply.data.size() > kBlock - 10 ? kBlock - 10 : reply.data.size();
    putBe16(b, fault == DiskFault::LengthBeyond ? n + kBlock : n);
    b.insert(b.end(), reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(n));
    uint16_t sum = crc(b.data(), b.size());
    if (fault == DiskFault::WrongCrc)
        sum ^= 0x0001;
    putBe16(b, sum);
    b.resize(kBlock, 0);
    return b;
}

// An unkeyed disk returns the block unchanged.
Bytes DiskSim::seal(Bytes block) const
{
    return m_config.familyKey.empty() ? block : aes256Ecb(m_config.familyKey, block, true);
}

} // namespace fpsim::disk
