/*
 * Builds the disk requests and checks the disk replies for both disk protocols, which share one
 * template body and differ only in the accepted-set table given to its constructor. wrapCmd checks
 * the set, record and key, then writes the command-block length byte and prefix. When the record
 * asks for it, it also writes the 512-byte block from payload(): a command or stream block padded
 * by finishBlock with the trailer word, and encrypted when keyed. unwrapCmd copies and decrypts
 * the reply, hands raw Merisk replies back whole, detects the idle answer, checks length and CRC,
 * and fills the set through fillReply.
 */
#include "CmdProtocal_Disk.h"

#include <algorithm>
#include <vector>

#include "COSKeySettings.h"
#include "CmdProtocal_Wipe.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "CommUtil_Crypto.h"

namespace
{

using cmdprotocal::guarded;
using cmdprotocal::WipeOnExit;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kBlockSize = 512;
constexpr uint64_t kTrailerOffset = 508;
constexpr uint64_t kMaxFrameLength = 0xFFFF; // L is a 16-bit field
constexpr uint64_t kBlockHead = 10;          // L, 55 AA 00, command, 00 00, n
constexpr uint64_t kStreamHead = 2;          // L
constexpr uint64_t kCrcLength = 2;
constexpr uint64_t kReplyHead = 8;
constexpr uint64_t kStatusWord = 2;
constexpr uint64_t kCipherBlock = 16;
constexpr uint8_t kIdle[4] = {0x00, 0xD0, 0x00, 0x01};

constexpr CmdSetId kSafeDiskSets[] = {CmdSetId::Merisk, CmdSetId::UKey, CmdSetId::UKeyEx, CmdSetId::BinStream,
                                      CmdSetId::UKeyBin};
constexpr CmdSetId kMevuSets[] = {CmdSetId::Merisk, CmdSetId::UKey, CmdSetId::UKeyEx, CmdSetId::BinStream};

// Appends the low 16 bits of v high byte first, so 0x01F4 gives 01 F4; callers keep v within 16
// bits.
void putBE16(Bytes &b, uint64_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// AES-256-ECB without padding over the whole buffer, in place. The caller
// has checked the length is a multiple of 16.
CosRet channelCipher(const CmdCryptParam &crypt, Bytes &bytes, bool encrypt)
{
    if (bytes.empty())
        return CosRet::OK;
    Bytes out(bytes.size());
    // After the swap below, out holds the input bytes, so those are what the guard sees at exit.
    WipeOnExit wipe{out};
    uint64_t outLen = out.size();
    const uint32_t rc =
        CommUtil_aes256_ecb(crypt.m_key, bytes.data(), bytes.size(), out.data(), &outLen, 0, encrypt ? 1 : 0);
    if (rc != 0)
        return static_cast<CosRet>(COSCommon_CommUtilRetConvert(rc));
    // Without padding the result must be exactly as long as the input; any other length is
    // CRYPTO_FAIL.
    if (outLen != bytes.size())
        return CosRet::CRYPTO_FAIL;
    bytes.swap(out);
    return CosRet::OK;
}

// Serialised APDU of any set with the serialise(out, outLen) rule.
template <typename Set> CosRet serialized(const Set &set, Bytes &apdu)
{
    uint64_t size = 0;
    // The first pass, with a null buffer, only asks for the size; the second writes, and the
    // vector is then cut to what was really written.
    CosRet rc = set.serialize(nullptr, &size);
    if (rc != CosRet::OK)
        return rc;
    apdu.resize(size);
    uint64_t written = size;
    rc = set.serialize(apdu.data(), &written);
    if (rc != CosRet::OK)
        return rc;
    apdu.resize(written);
    return CosRet::OK;
}

// Pads a block built so far to 512 bytes and stores the trailer word.
CosRet finishBlock(Bytes &block)
{
    // Room must remain for the trailer. A command block is n + 12 bytes, so n = 496 gives 508 and
    // fits, while 497 gives 509 and fails. A stream block is m + 4 bytes, so m tops out at 504.
    if (block.size() > kTrailerOffset)
        return CosRet::DATA_LEN_ERROR;
    block.resize(kBlockSize, 0);
    const uint32_t trailer = CmdProtocal_DiskTrailer();
    // The trailer is stored little-endian, so 0x11223344 would become 44 33 22 11.
    for (unsigned i = 0; i < 4; ++i)
        block[kTrailerOffset + i] = static_cast<uint8_t>(trailer >> (8 * i));
    return CosRet::OK;
}

// The command block around n data bytes.
CosRet commandBlock(uint8_t command, const uint8_t *data, uint64_t n, Bytes &block)
{
    if (n > kMaxFrameLength - kBlockHead)
        return CosRet::DATA_LEN_ERROR;
    putBE16(block, n + kBlockHead);
    block.insert(block.end(), {0x55, 0xAA, 0x00, command, 0x00, 0x00});
    putBE16(block, n);
    if (n != 0)
        block.insert(block.end(), data, data + n);
    // The CRC skips L and covers bytes 2 to 9 + n; it is written high byte first.
    putBE16(block, crc16_calc(block.data() + kStreamHead, block.size() - kStreamHead));
    return finishBlock(block);
}

// The byte-stream block around m caller bytes.
CosRet streamBlock(const uint8_t *data, uint64_t m, Bytes &block)
{
    if (data == nullptr || m == 0)
        return CosRet::ARGUMENTBAD;
    if (m > kMaxFrameLength - kCrcLength)
        return CosRet::DATA_LEN_ERROR;
    putBE16(block, m + kCrcLength);
    block.insert(block.end(), data, data + m);
    putBE16(block, crc16_calc(data, m));
    return finishBlock(block);
}

// What follows the command block in a write: the block (or raw data) of the
// set, encrypted when keyed.
CosRet payload(CmdSetId id, const CmdSet *set, const ProtocalParam_DiskBlock &param,
               const CmdCryptParam *crypt, Bytes &bytes)
{
    CosRet rc = CosRet::OK;
    Bytes apdu;
    WipeOnExit wipeApdu{apdu};
    switch (id) {
    case CmdSetId::Merisk: {
        const auto &merisk = static_cast<const CmdSet_Merisk &>(*set);
        // Raw mode sends the Merisk data as it stands, with no framing, no padding and no trailer.
        if (param.m_rawBlock != 0) {
            if (merisk.m_dataLen != 0)
                bytes.assign(merisk.m_data, merisk.m_data + merisk.m_dataLen);
            // The cipher does not pad, so a keyed raw block must be a whole number of 16-byte
            // blocks. An empty one passes, because channelCipher returns at once on empty input.
            if (crypt != nullptr && bytes.size() % kCipherBlock != 0)
                return CosRet::CRYPTO_FAIL;
        } else {
            rc = commandBlock(merisk.m_cmd, merisk.m_data, merisk.m_dataLen, bytes);
        }
        break;
    }
    case CmdSetId::UKey:
        // APDU sets go out as a command block with command byte 00 and the serialised APDU as its
        // data.
        rc = serialized(static_cast<const CmdSet_UKey &>(*set), apdu);
        if (rc == CosRet::OK)
            rc = commandBlock(0x00, apdu.data(), apdu.size(), bytes);
        break;
    case CmdSetId::UKeyEx:
        rc = serialized(static_cast<const CmdSet_UKeyEx &>(*set), apdu);
        if (rc == CosRet::OK)
            rc = commandBlock(0x00, apdu.data(), apdu.size(), bytes);
        break;
    case CmdSetId::UKeyBin:
        rc = serialized(static_cast<const CmdSet_UKeyBin &>(*set), apdu);
        if (rc == CosRet::OK)
            rc = commandBlock(0x00, apdu.data(), apdu.size(), bytes);
        break;
    case CmdSetId::BinStream: {
        const auto &stream = static_cast<const CmdSet_BinStream &>(*set);
        rc = streamBlock(stream.m_data, stream.m_dataLen, bytes);
        break;
    }
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
    // A failed build or an unkeyed exchange returns here. A finished 512-byte block is always a
    // whole number of 16-byte cipher blocks.
    if (rc != CosRet::OK || crypt == nullptr)
        return rc;
    return channelCipher(*crypt, bytes, true);
}

// Does the set's object match the class its name stands for?
bool setTypeMatches(CmdSetId id, const CmdSet *set)
{
    // Guards the static_casts in payload and fillReply: a set whose name and class disagree is
    // refused before any cast.
    switch (id) {
    case CmdSetId::Merisk:
        return dynamic_cast<const CmdSet_Merisk *>(set) != nullptr;
    case CmdSetId::UKey:
        return dynamic_cast<const CmdSet_UKey *>(set) != nullptr;
    case CmdSetId::UKeyEx:
        return dynamic_cast<const CmdSet_UKeyEx *>(set) != nullptr;
    case CmdSetId::UKeyBin:
        return dynamic_cast<const CmdSet_UKeyBin *>(set) != nullptr;
    case CmdSetId::BinStream:
        return dynamic_cast<const CmdSet_BinStream *>(set) != nullptr;
    default:
        return false;
    }
}

// Fills the reply set from a checked reply (n data bytes at offset 8).
CosRet fillReply(CmdSetId id, const Bytes &reply, uint64_t n, CmdSet *set)
{
    const uint8_t *data = reply.data() + kReplyHead;
    switch (id) {
    case CmdSetId::Merisk: {
        auto &merisk = static_cast<CmdSet_Merisk &>(*set);
        // The old command and status are kept, so a failed setInData leaves the set as it was.
        const uint8_t command = merisk.m_cmd, status = merisk.m_status;
        merisk.m_cmd = reply[3];
        merisk.m_status = reply[5];
        const CosRet rc = merisk.setInData(data, n);
        if (rc != CosRet::OK) {
            merisk.m_cmd = command;
            merisk.m_status = status;
        }
        return rc;
    }
    case CmdSetId::UKey:
    case CmdSetId::UKeyEx: {
        if (n < kStatusWord)
            return CosRet::RECEIVE_DATA_INVALID;
        // The status word is the last two data bytes, high byte first, so data ending 90 00 gives
        // 0x9000. The set's data excludes it, and m_sw is set only on success.
        const auto sw = static_cast<uint16_t>(data[n - 2] << 8 | data[n - 1]);
        CosRet rc = set->setInData(data, n - kStatusWord);
        if (rc == CosRet::OK) {
            if (id == CmdSetId::UKey)
                static_cast<CmdSet_UKey &>(*set).m_sw = sw;
            else
                static_cast<CmdSet_UKeyEx &>(*set).m_sw = sw;
        }
        return rc;
    }
    case CmdSetId::UKeyBin:
        return set->setInData(data, n);
    case CmdSetId::BinStream:
        return set->setInData(reply.data(), kReplyHead + n);
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

} // namespace

uint32_t CmdProtocal_DiskTrailer()
{
    uint8_t bytes[4];
    uint64_t len = sizeof bytes;
    // A failed lookup, or a value that is not exactly 4 bytes long, falls back to the built-in
    // word.
    if (COSKeySettings_Get(COSKeyId::DiskTrailerWord, bytes, &len) != CosRet::OK || len != sizeof bytes)
        return CmdProtocal_DiskTrailerWord;
    // Little-endian assembly matches finishBlock's little-endian store, so block bytes 508 to 511
    // repeat the setting's bytes in order.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Stores the pointer only. The table is not copied and must outlive the object, which the static
// tables do.
template <class Param>
CmdProtocal_DiskBlock<Param>::CmdProtocal_DiskBlock(const CmdSetId *accepted, uint64_t count)
    : m_accepted(accepted), m_acceptedCount(count)
{
}

template <class Param> CmdProtocal_DiskBlock<Param>::~CmdProtocal_DiskBlock() = default;

template <class Param>
CosRet CmdProtocal_DiskBlock<Param>::wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param,
                                             const CmdSet *set, uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, m_accepted, m_acceptedCount, &id);
    if (rc != CosRet::OK)
        return rc;
    const auto *record = dynamic_cast<const Param *>(param);
    // A null record, or one of the other protocol's type, fails the dynamic_cast and counts as
    // ARGUMENTBAD.
    if (record == nullptr || record->m_cdbPrefix == nullptr || outLen == nullptr || !setTypeMatches(id, set))
        return CosRet::ARGUMENTBAD;
    if (record->m_cdbPrefixLength > kMaxCdbLength)
        return CosRet::ARGUMENTBAD;
    if (id == CmdSetId::Merisk) {
        const auto &merisk = static_cast<const CmdSet_Merisk &>(*set);
        // payload copies Merisk data from m_data, so a non-zero length needs a pointer.
        if (merisk.m_dataLen != 0 && merisk.m_data == nullptr)
            return CosRet::ARGUMENTBAD;
    }
    if (crypt != nullptr && crypt->m_key == nullptr)
        return CosRet::ARGUMENTBAD;

    return cmdprotocal::buildAndDeliver(
        [&](Bytes &bytes) {
            bytes.push_back(static_cast<uint8_t>(record->m_cdbPrefixLength));
            bytes.insert(bytes.end(), record->m_cdbPrefix, record->m_cdbPrefix + record->m_cdbPrefixLength);
            // Only a value of exactly 1 adds the block; any other value sends the length byte and
            // prefix alone.
            if (record->m_hasBlock != 1)
                return CosRet::OK;
            Bytes block;
            WipeOnExit wipe{block};
            const CosRet built = payload(id, set, *record, crypt, block);
            if (built == CosRet::OK)
                bytes.insert(bytes.end(), block.begin(), block.end());
            return built;
        },
        out, outLen, &CmdProtocal::deliver);
}

template <class Param>
CosRet CmdProtocal_DiskBlock<Param>::unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param,
                                               const uint8_t *in, uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, m_accepted, m_acceptedCount, &id);
    if (rc != CosRet::OK)
        return rc;
    const auto *record = dynamic_cast<const Param *>(param);
    if (record == nullptr || in == nullptr || !setTypeMatches(id, set))
        return CosRet::ARGUMENTBAD;
    if (crypt != nullptr && crypt->m_key == nullptr)
        return CosRet::ARGUMENTBAD;
    // Decryption works on whole 16-byte blocks, so a keyed reply of any other length is refused
    // before copying.
    if (crypt != nullptr && inLen % kCipherBlock != 0)
        return CosRet::CRYPTO_FAIL;

    return guarded([&] {
        Bytes reply(in, in + inLen);
        WipeOnExit wipe{reply};
        if (crypt != nullptr) {
            const CosRet decrypted = channelCipher(*crypt, reply, false);
            if (decrypted != CosRet::OK)
                return decrypted;
        }
        // Raw Merisk replies skip the idle, length and CRC checks entirely.
        if (id == CmdSetId::Merisk && record->m_rawBlock != 0)
            return set->setInData(reply.data(), reply.size());
        // The idle test comes first, so the 4-byte reply 00 D0 00 01 yields DEV_RETURN_IDLE rather
        // than RECEIVE_DATA_INVALID.
        if (reply.size() >= sizeof kIdle && std::equal(kIdle, kIdle + sizeof kIdle, reply.begin()))
            return CosRet::DEV_RETURN_IDLE;
        // Only what arrived is read: the header, then n data bytes and the CRC.
        if (reply.size() < kReplyHead + kCrcLength)
            return CosRet::RECEIVE_DATA_INVALID;
        const uint64_t n = static_cast<uint64_t>(reply[6]) << 8 | reply[7];
        // With 20 bytes and n = 10, 8 + 10 + 2 = 20 fits, while n = 11 needs 21 and fails. n is at
        // most 0xFFFF, so the sum cannot overflow.
        if (kReplyHead + n + kCrcLength > reply.size())
            return CosRet::RECEIVE_DATA_INVALID;
        const uint16_t crc = static_cast<uint16_t>(reply[kReplyHead + n] << 8 | reply[kReplyHead + n + 1]);
        // Unlike the request CRC, the reply CRC starts at byte 0 and so also covers the header.
        if (crc != crc16_calc(reply.data(), kReplyHead + n))
            return CosRet::RECEIVE_DATA_INVALID;
        return fillReply(id, reply, n, set);
    });
}

// The member definitions live in this file, so only these two record types are instantiated; the
// header's extern declarations refer here.
template class CmdProtocal_DiskBlock<ProtocalParam_SafeDisk>;
template class CmdProtocal_DiskBlock<ProtocalParam_Mevu>;

CmdProtocal_SafeDisk::CmdProtocal_SafeDisk()
    : CmdProtocal_DiskBlock(kSafeDiskSets, sizeof kSafeDiskSets / sizeof kSafeDiskSets[0])
{
}
CmdProtocal_SafeDisk::~CmdProtocal_SafeDisk() = default;

CmdProtocal_Mevu::CmdProtocal_Mevu()
    : CmdProtocal_DiskBlock(kMevuSets, sizeof kMevuSets / sizeof kMevuSets[0])
{
}
CmdProtocal_Mevu::~CmdProtocal_Mevu() = default;
