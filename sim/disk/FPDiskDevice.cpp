/*
 * Simulates a device behind a DiskSim. The constructor registers handlers for numbered block
 * commands, for streams, and for the raw write and read opcodes, and every handler and accessor
 * serialises on m_lock. PIN state lives in per-type Slots that slot() creates on first use from
 * the config's pin and maxRetries. Raw writes either store sectors in the iso image or the sparse
 * block map, or decode 512-byte control blocks and record the outcome. Raw reads return stored
 * sectors or build 512-byte replies, some of them passed through sealed(). Tests read the recorded
 * results back through the const accessors and can change the config through configure().
 */
#include "fpsim/disk/FPDiskDevice.h"

#include <algorithm>
#include <openssl/crypto.h>

namespace fpsim::disk
{

namespace
{

// Raw reads and writes return this code for every rejection; the one-byte constants below are
// BlockReply statuses for the numbered commands.
constexpr uint32_t kCommandFailed = 0x80000003;
constexpr size_t kBlock = 512;
// The serial write's check word sits in the last four bytes of the 512-byte block (508 + 4 = 512).
constexpr size_t kTrailerAt = 508;
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kBadData = 0x0B;
constexpr uint8_t kWrongPin = 0x0D;
constexpr uint8_t kRefused = 0x0F;
// Placed in BlockReply.command when a slot has no retries left.
constexpr uint8_t kLockedCommand = 0xD3;

// Little-endian; the caller must ensure that at + 3 is in range. For example, bytes 01 02 00 00
// give 0x0201 (513).
uint32_t le32(const Bytes &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A cdb shorter than the prefix never matches, so callers that read fixed offsets also check
// cdb.size() themselves.
bool starts(const Bytes &cdb, std::initializer_list<uint8_t> prefix)
{
    return cdb.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cdb.begin());
}

BlockReply status(uint8_t s)
{
    BlockReply r;
    r.status = s;
    return r;
}

} // namespace

FPDiskDevice::FPDiskDevice(DiskSim &disk, FPDiskDeviceConfig config) : m_config(std::move(config))
{
    // The image is sized once here from isoSectors and zero-filled; rawWrite and rawRead bound
    // their sector ranges by isoSectors.
    m_iso.assign(m_config.isoSectors * kBlock, 0);
    // The command handlers run under the disk's lock; they take only this one.
    disk.onCommand(0x51, [this](const Bytes &data) {
        std::lock_guard<std::mutex> g(m_lock);
        if (data.size() != 1)
            return status(kBadData);
        // This command takes the type from the high nibble (0x30 gives type 3), while 0x52, 0x53
        // and 0x54 use the whole first byte.
        const uint8_t type = m_config.typeFirst ? static_cast<uint8_t>(data[0] >> 4) : 0;
        return status(slot(type).verified ? kOk : kWrongPin);
    });
    disk.onCommand(0x52, [this](const Bytes &data) {
        std::lock_guard<std::mutex> g(m_lock);
        // With typeFirst the payload must be exactly the type byte; without it, it must be empty.
        if (data.size() != (m_config.typeFirst ? 1u : 0u))
            return status(kBadData);
        BlockReply r;
        // A configured pinInfoData replaces the computed reply and touches no slot.
        if (m_config.pinInfoData) {
            r.data = *m_config.pinInfoData;
            return r;
        }
        const Slot &s = slot(m_config.typeFirst ? data[0] : 0);
        // Byte 0 is 0 when pinInitialised is set and 1 otherwise; byte 1 is the slot's retry count
        // cut to 8 bits.
        r.data = {static_cast<uint8_t>(m_config.pinInitialised ? 0x00 : 0x01),
                  static_cast<uint8_t>(s.retries)};
        return r;
    });
    disk.onCommand(0x53, [this](const Bytes &data) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_config.typeFirst && data.empty())
            return status(kBadData);
        const size_t skip = m_config.typeFirst ? 1 : 0;
        // With typeFirst the first byte picks the slot and the rest is the PIN; otherwise the
        // whole payload is the PIN for slot 0.
        return verifyAgainst(skip ? data[0] : 0,
                             Bytes(data.begin() + static_cast<std::ptrdiff_t>(skip), data.end()));
    });
    disk.onCommand(0x54, [this](const Bytes &data) {
        std::lock_guard<std::mutex> g(m_lock);
        const size_t skip = m_config.typeFirst ? 1 : 0;
        if (data.size() < skip)
            return status(kBadData);
        // The old PIN runs up to the first 0xFF and the new PIN is everything after it. A payload
        // with no 0xFF is rejected before any retry is spent.
        const auto sep = std::find(data.begin() + static_cast<std::ptrdiff_t>(skip), data.end(), 0xFF);
        if (sep == data.end())
            return status(kBadData);
        const uint8_t type = skip ? data[0] : 0;
        BlockReply r = verifyAgainst(type, Bytes(data.begin() + static_cast<std::ptrdiff_t>(skip), sep));
        // The new PIN is stored only after the old one verified; a wrong old PIN still costs a
        // retry inside verifyAgainst.
        if (r.status == kOk)
            slot(type).pin.assign(sep + 1, data.end());
        return r;
    });
    disk.onCommand(0x58, [this](const Bytes &data) {
        std::lock_guard<std::mutex> g(m_lock);
        // This command exists only in typeFirst mode. It sets the PIN outright, restores the
        // retries and clears verified, with no check of the old PIN.
        if (!m_config.typeFirst || data.empty())
            return status(DiskSim::kStatusUnknownCommand);
        Slot &s = slot(data[0]);
        s.pin.assign(data.begin() + 1, data.end());
        s.retries = m_config.maxRetries;
        s.verified = false;
        return status(kOk);
    });
    disk.onCommand(0x55, [this](const Bytes &) {
        std::lock_guard<std::mutex> g(m_lock);
        // Only counts; no slot or image state changes.
        ++m_formats;
        return status(kOk);
    });
    disk.onCommand(0x7F, [this](const Bytes &) {
        std::lock_guard<std::mutex> g(m_lock);
        BlockReply r;
        r.data = m_config.versionText;
        return r;
    });
    disk.onCommand(0x7E, [this](const Bytes &) {
        std::lock_guard<std::mutex> g(m_lock);
        BlockReply r;
        r.data = m_config.diskId;
        return r;
    });
    disk.onCommand(0x7A, [this](const Bytes &data) {
        std::lock_guard<std::mutex> g(m_lock);
        // The payload must equal moduleLoaderBlock byte for byte, length included.
        if (data != m_config.moduleLoaderBlock)
            return status(kBadData);
        ++m_moduleLoader;
        return status(kOk);
    });
    disk.onStream([this](const Bytes &stream) {
        std::lock_guard<std::mutex> g(m_lock);
        // Every stream is kept in arrival order for streams().
        m_streams.push_back(stream);
        return status(kOk);
    });
    // The raw handlers ignore the DeviceCall; rawWrite and rawRead take m_lock themselves.
    disk.onRaw(DiskSim::kWriteOpcode, [this](const DeviceCall &, const Bytes &cdb, const Bytes &data) {
        return rawWrite(cdb, data);
    });
    disk.onRaw(DiskSim::kReadOpcode,
               [this](const DeviceCall &, const Bytes &cdb, const Bytes &) { return rawRead(cdb); });
}

// change runs while m_lock is held, so it must not call locking members of this object (std::mutex
// is not recursive). Slots already created keep their own pin and retries.
void FPDiskDevice::configure(const std::function<void(FPDiskDeviceConfig &)> &change)
{
    std::lock_guard<std::mutex> g(m_lock);
    change(m_config);
}

// The caller must hold m_lock. A type seen for the first time gets a copy of the current config
// pin and maxRetries.
FPDiskDevice::Slot &FPDiskDevice::slot(uint8_t type)
{
    auto it = m_slots.find(type);
    if (it == m_slots.end())
        it = m_slots.emplace(type, Slot{m_config.pin, m_config.maxRetries}).first;
    return it->second;
}

// When no retries are left, it refuses without comparing and leaves verified unchanged. Otherwise
// it compares lengths, then bytes with CRYPTO_memcmp, whose running time does not depend on where
// the bytes differ. With maxRetries 3, two wrong tries then a right one go 3, 2, 1, 3; three wrong
// tries reach 0 and lock the slot.
BlockReply FPDiskDevice::verifyAgainst(uint8_t type, const Bytes &pin)
{
    Slot &s = slot(type);
    if (s.retries == 0) {
        BlockReply r = status(kRefused);
        r.command = kLockedCommand;
        return r;
    }
    // Two empty PINs match without calling CRYPTO_memcmp.
    const bool right = pin.size() == s.pin.size() &&
                       (pin.empty() || CRYPTO_memcmp(pin.data(), s.pin.data(), pin.size()) == 0);
    s.verified = right;
    if (right) {
        s.retries = m_config.maxRetries;
        return status(kOk);
    }
    --s.retries;
    return status(kWrongPin);
}

Bytes FPDiskDevice::plain(const Bytes &block) const
{
    // With no channelKey, blocks pass through unchanged; otherwise aes256Ecb runs with channelKey
    // and false. sealed() does the same with true.
    return m_config.channelKey.empty() ? block : DiskSim::aes256Ecb(m_config.channelKey, block, false);
}

Bytes FPDiskDevice::sealed(const Bytes &block) const
{
    return m_config.channelKey.empty() ? block : DiskSim::aes256Ecb(m_config.channelKey, block, true);
}

// Builds a 512-byte table with the entry count in byte 7 and entries from byte 8. lunCount can
// make the count differ from the entries actually written. The loop stops at the first entry that
// would pass byte 512, which allows 21 entries of 24 bytes or 18 entries of 28 bytes (8 + 28 * 18
// = 512).
Bytes FPDiskDevice::partitionTable(bool mevu) const
{
    Bytes t(kBlock, 0);
    const size_t n = m_config.lunCount ? *m_config.lunCount : m_config.luns.size();
    t[7] = static_cast<uint8_t>(n);
    const size_t size = mevu ? 28 : 24;
    for (size_t i = 0; i < m_config.luns.size() && 8 + size * (i + 1) <= kBlock; ++i) {
        const auto &l = m_config.luns[i];
        uint8_t *r = t.data() + 8 + size * i;
        if (mevu) {
            // In the mevu form, start and length are cut to 32 bits and the three words are
            // written big-endian (b = 0 takes bits 24..31).
            const uint32_t words[3] = {static_cast<uint32_t>(l.start), static_cast<uint32_t>(l.length), l.attr};
            for (unsigned w = 0; w < 3; ++w)
                for (unsigned b = 0; b < 4; ++b)
                    r[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
            // Up to 16 extra bytes fill offsets 12..27; a shorter extra leaves the rest zero.
            std::copy_n(l.extra.begin(), std::min<size_t>(16, l.extra.size()), r + 12);
        } else {
            // The other form is little-endian: 32-bit id and type, then 64-bit start and length at
            // offsets 8 and 16.
            for (unsigned b = 0; b < 4; ++b) {
                r[b] = static_cast<uint8_t>(l.id >> (8 * b));
                r[4 + b] = static_cast<uint8_t>(l.type >> (8 * b));
            }
            for (unsigned b = 0; b < 8; ++b) {
                r[8 + b] = static_cast<uint8_t>(l.start >> (8 * b));
                r[16 + b] = static_cast<uint8_t>(l.length >> (8 * b));
            }
        }
    }
    return t;
}

// Order matters here. The iso and block forms come first because they accept many blocks. The mevu
// auth form must be tested before the general 0x3B 07 01 form, which shares its prefix. The serial
// and mevu forms run before plain(), so they see the data as written.
DeviceAnswer FPDiskDevice::rawWrite(const Bytes &cdb, const Bytes &data)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (starts(cdb, {0x3B, 0x05, 0x00}) && cdb.size() >= 11) {
        // The sector number is in cdb bytes 3..6 and the count in bytes 7..10. For example, first
        // 2 and count 3 need 1536 bytes, copied to image offset 1024.
        const size_t first = le32(cdb, 3), count = le32(cdb, 7);
        if (data.size() != count * kBlock || first + count > m_config.isoSectors)
            return DeviceAnswer::fail(kCommandFailed);
        std::copy(data.begin(), data.end(), m_iso.begin() + static_cast<std::ptrdiff_t>(first * kBlock));
        return DeviceAnswer::ok();
    }
    if (starts(cdb, {0x3B, 0x05, 0x05}) && cdb.size() >= 11) {
        // 64-bit sums keep first + count from wrapping, so address 0xFFFFFFFF with count 1 (sum
        // 0x100000000) is accepted and count 2 is not. Each 512-byte slice goes into the sparse
        // map; m_blockWrites counts commands, not blocks.
        const uint64_t first = le32(cdb, 3), count = le32(cdb, 7);
        if (data.size() != count * kBlock || first + count > 0x100000000ULL)
            return DeviceAnswer::fail(kCommandFailed);
        for (uint64_t i = 0; i < count; ++i)
            m_blocks[static_cast<uint32_t>(first + i)].assign(
                data.begin() + static_cast<std::ptrdiff_t>(i * kBlock),
                data.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBlock));
        ++m_blockWrites;
        return DeviceAnswer::ok();
    }
    // Every remaining form carries exactly one 512-byte block.
    if (data.size() != kBlock)
        return DeviceAnswer::fail(kCommandFailed);
    if (starts(cdb, {0x3B, 0x04})) {
        // The trailer word is checked only when one is configured.
        if (m_config.trailerWord && le32(data, kTrailerAt) != *m_config.trailerWord)
            return DeviceAnswer::fail(kCommandFailed);
        // Byte 0 is the serial length; at most 255 bytes follow, which stays inside the 512-byte
        // block.
        m_serialWritten.assign(data.begin() + 1, data.begin() + 1 + data[0]);
        return DeviceAnswer::ok();
    }
    if (starts(cdb, {0x3B, 0x07, 0x01}) && cdb.size() >= 15 && cdb[14] == 0x4F) {
        if (m_config.authWriteFault)
            return DeviceAnswer::fail(kCommandFailed);
        // The key is mevuRandom in reverse byte order; the whole block goes through aes256Ecb with
        // false.
        const Bytes key(m_config.mevuRandom.rbegin(), m_config.mevuRandom.rend());
        const Bytes block = DiskSim::aes256Ecb(key, data, false);
        // Expected prefix: mevuTag in bytes 0..17 with zeros up to 31, byte 32 holding the text
        // length plus one (11 for 10 bytes), the text at 33..42, and zeros up to 64. Bytes 65..511
        // must also be zero.
        Bytes want(65, 0);
        std::copy(m_config.mevuTag.begin(), m_config.mevuTag.end(), want.begin());
        want[32] = static_cast<uint8_t>(m_config.mevuText.size() + 1);
        std::copy(m_config.mevuText.begin(), m_config.mevuText.end(), want.begin() + 33);
        bool good = m_config.mevuTag.size() == 18 && m_config.mevuText.size() == 10 &&
                    CRYPTO_memcmp(block.data(), want.data(), want.size()) == 0;
        good = good && std::all_of(block.begin() + 65, block.end(), [](uint8_t b) { return b == 0; });
        // The write succeeds either way; the verdict is only visible through authResults().
        m_auth.push_back(good);
        return DeviceAnswer::ok();
    }
    // From here on, the block is first passed through plain(), so with a channelKey the checks see
    // the deciphered bytes.
    const Bytes block = plain(data);
    if (starts(cdb, {0x3B, 0x09, 0x03})) {
        if (block[0] != 0xFE)
            return DeviceAnswer::fail(kCommandFailed);
        m_lockBlocks.push_back(block);
        return DeviceAnswer::ok();
    }
    if (starts(cdb, {0x3B, 0x08})) {
        m_partitionBlocks.push_back(block);
        return DeviceAnswer::ok();
    }
    if (starts(cdb, {0x3B, 0x03, 0x05})) {
        // AA 55 connects and 55 AA disconnects; any other opening fails and leaves m_connected
        // unchanged.
        if (block[0] == 0xAA && block[1] == 0x55)
            m_connected = true;
        else if (block[0] == 0x55 && block[1] == 0xAA)
            m_connected = false;
        else
            return DeviceAnswer::fail(kCommandFailed);
        return DeviceAnswer::ok();
    }
    // Reached only when the mevu form above did not match. cdb[3] selects the key; a value above 1
    // is recorded as a failure. The check XORs challenge with bytes 0..31, runs aes256Ecb with
    // true, and compares the result with bytes 32..63; challenge must hold at least 32 bytes.
    if (starts(cdb, {0x3B, 0x07, 0x01}) && cdb.size() >= 4) {
        if (m_config.authWriteFault)
            return DeviceAnswer::fail(kCommandFailed);
        const Bytes &key = cdb[3] == 0 ? m_config.authKey0 : m_config.authKey1;
        bool good = cdb[3] <= 1 && key.size() == 32;
        if (good) {
            Bytes x(32);
            for (size_t i = 0; i < 32; ++i)
                x[i] = static_cast<uint8_t>(m_config.challenge[i] ^ block[i]);
            const Bytes y = DiskSim::aes256Ecb(key, x, true);
            good = CRYPTO_memcmp(y.data(), block.data() + 32, 32) == 0;
        }
        m_auth.push_back(good);
        return DeviceAnswer::ok();
    }
    if (starts(cdb, {0x3B, 0x01})) {
        // An empty modeWord rejects every block; otherwise the block must begin with modeWord.
        if (m_config.modeWord.empty() ||
            !std::equal(m_config.modeWord.begin(), m_config.modeWord.end(), block.begin()))
            return DeviceAnswer::fail(kCommandFailed);
        ++m_loader;
        return DeviceAnswer::ok();
    }
    return DeviceAnswer::fail(kCommandFailed);
}

// The mevu read forms are tested before the general 0x3C 05 01 and 0x3C 06 01 forms, which share
// their prefixes.
DeviceAnswer FPDiskDevice::rawRead(const Bytes &cdb)
{
    std::lock_guard<std::mutex> g(m_lock);
    Bytes reply;
    if (starts(cdb, {0x3C, 0x02, 0x00}) && cdb.size() >= 11) {
        const size_t first = le32(cdb, 3), count = le32(cdb, 7);
        if (first + count > m_config.isoSectors)
            return DeviceAnswer::fail(kCommandFailed);
        reply.assign(m_iso.begin() + static_cast<std::ptrdiff_t>(first * kBlock),
                     m_iso.begin() + static_cast<std::ptrdiff_t>((first + count) * kBlock));
        // A set isoShortReply cuts the reply to that many bytes when it is smaller than the range
        // read.
        if (m_config.isoShortReply && *m_config.isoShortReply < reply.size())
            reply.resize(*m_config.isoShortReply);
        return DeviceAnswer::ok(reply);
    }
    if (starts(cdb, {0x3C, 0x02, 0x05}) && cdb.size() >= 11) {
        const uint64_t first = le32(cdb, 3), count = le32(cdb, 7);
        if (first + count > 0x100000000ULL)
            return DeviceAnswer::fail(kCommandFailed);
        for (uint64_t i = 0; i < count; ++i) {
            const auto it = m_blocks.find(static_cast<uint32_t>(first + i));
            // Blocks never written read back as 512 zero bytes.
            if (it == m_blocks.end())
                reply.insert(reply.end(), kBlock, 0);
            else
                reply.insert(reply.end(), it->second.begin(), it->second.end());
        }
        return DeviceAnswer::ok(reply);
    }
    // The mevu read forms need byte 8 to be 0x01 and byte 14 to be 0x4F; other cdbs with the same
    // prefixes fall through to the forms below.
    const bool mevuCdb = cdb.size() >= 15 && cdb[8] == 0x01 && cdb[14] == 0x4F;
    if (mevuCdb && starts(cdb, {0x3C, 0x06, 0x01})) {
        // Up to 32 bytes of mevuRandom go at offset 2 of a zeroed block; this reply is not sealed.
        reply.assign(kBlock, 0);
        std::copy_n(m_config.mevuRandom.begin(), std::min<size_t>(32, m_config.mevuRandom.size()),
                    reply.begin() + 2);
        return DeviceAnswer::ok(reply);
    }
    if (mevuCdb && starts(cdb, {0x3C, 0x05, 0x01})) {
        reply = m_config.mevuDiskInfo;
        // resize pads mevuDiskInfo with zeros or cuts it to 512 bytes before sealing.
        reply.resize(kBlock, 0);
        return DeviceAnswer::ok(sealed(reply));
    }
    if (starts(cdb, {0x3C, 0x04, 0x05}) && cdb.size() >= 7) {
        // cdb[6] values 1..3 select lockStates rows 0..2, and two bytes of the row are copied.
        if (cdb[6] < 1 || cdb[6] > 3)
            return DeviceAnswer::fail(kCommandFailed);
        reply.assign(kBlock, 0);
        reply[0] = m_config.lockStates[cdb[6] - 1][0];
        reply[1] = m_config.lockStates[cdb[6] - 1][1];
        return DeviceAnswer::ok(sealed(reply));
    }
    if (starts(cdb, {0x3C, 0x04, 0x02})) {
        // Here the mevu table layout depends only on cdb[14], not on cdb[8].
        const bool mevu = cdb.size() >= 15 && cdb[14] == 0x4F;
        return DeviceAnswer::ok(sealed(partitionTable(mevu)));
    }
    if (starts(cdb, {0x3C, 0x03})) {
        reply.push_back(static_cast<uint8_t>(m_config.serial.size()));
        reply.insert(reply.end(), m_config.serial.begin(), m_config.serial.end());
    } else if (starts(cdb, {0x3C, 0x05, 0x01})) {
        // versionWord goes little-endian first, then each diskText character followed by a zero
        // byte, so "AB" gives 41 00 42 00.
        for (unsigned i = 0; i < 4; ++i)
            reply.push_back(static_cast<uint8_t>(m_config.versionWord >> (8 * i)));
        for (char c : m_config.diskText) {
            reply.push_back(static_cast<uint8_t>(c));
            reply.push_back(0x00);
        }
    } else if (starts(cdb, {0x3C, 0x06, 0x01})) {
        // 32 bytes of 0xA5, then the configured challenge.
        reply.assign(32, 0xA5);
        reply.insert(reply.end(), m_config.challenge.begin(), m_config.challenge.end());
    } else {
        return DeviceAnswer::fail(kCommandFailed);
    }
    // The three replies above are padded with zeros, or cut, to 512 bytes.
    reply.resize(kBlock, 0);
    return DeviceAnswer::ok(reply);
}

// Each accessor copies its state under m_lock, so callers get a snapshot even while handlers run.
bool FPDiskDevice::controllerConnected() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_connected;
}
std::vector<bool> FPDiskDevice::authResults() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_auth;
}
unsigned FPDiskDevice::loaderSwitches() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_loader;
}
unsigned FPDiskDevice::moduleLoaderSwitches() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_moduleLoader;
}
unsigned FPDiskDevice::formats() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_formats;
}
std::vector<Bytes> FPDiskDevice::streams() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_streams;
}
Bytes FPDiskDevice::serialWritten() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_serialWritten;
}
Bytes FPDiskDevice::iso(size_t offset, size_t length) const
{
    std::lock_guard<std::mutex> g(m_lock);
    // Written so that offset + length is never computed when it could wrap. With a 1024-byte
    // image, offset 1000 and length 100 give 100 > 24 and an empty result.
    if (offset > m_iso.size() || length > m_iso.size() - offset)
        return {};
    return Bytes(m_iso.begin() + static_cast<std::ptrdiff_t>(offset),
                 m_iso.begin() + static_cast<std::ptrdiff_t>(offset + length));
}
Bytes FPDiskDevice::block(uint32_t address) const
{
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = m_blocks.find(address);
    // Unwritten addresses read as 512 zero bytes, the same as rawRead.
    return it == m_blocks.end() ? Bytes(kBlock, 0) : it->second;
}
unsigned FPDiskDevice::blockWrites() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_blockWrites;
}
// Unlike slot(), these two members create no slot; for an unseen type they report the current
// config defaults.
unsigned FPDiskDevice::retriesLeft(uint8_t type) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_slots.find(type);
    return it == m_slots.end() ? m_config.maxRetries : it->second.retries;
}
Bytes FPDiskDevice::pinOf(uint8_t type) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_slots.find(type);
    return it == m_slots.end() ? m_config.pin : it->second.pin;
}

std::vector<Bytes> FPDiskDevice::lockBlocks() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_lockBlocks;
}
std::vector<Bytes> FPDiskDevice::partitionBlocks() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_partitionBlocks;
}

} // namespace fpsim::disk
