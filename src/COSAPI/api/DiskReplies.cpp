/*
 * Turns raw reply bytes of the disk commands into caller fields: one-byte PIN counters and states,
 * a length-prefixed serial, a little-endian version word, the low bytes of a UTF-16LE text, a
 * zero-ended version text, a disk identifier and a challenge slice. Each reader checks its output
 * pointer first (ARGUMENTBAD), then the reply's size. Only the serial reader writes its field
 * before the size checks, by zeroing it.
 */
#include "DiskReplies.h"

#include <cstring>

namespace
{
// One of the 32 bytes is kept for the terminating zero, so at most 31 serial bytes fit.
constexpr uint64_t kSerialField = 32;
// The disk text is 24 two-byte characters from offset 4, so the reply needs 4 + 48 = 52 bytes.
constexpr uint64_t kTextChars = 24;
constexpr uint64_t kTextAt = 4;
// One byte of the 128 holds the terminator, so a version text has at most 127 characters.
constexpr uint64_t kVersionTextRoom = 128;
// Identifiers of up to 32 bytes go into a 64-byte field whose rest stays zero.
constexpr uint64_t kDiskIdMax = 32;
constexpr uint64_t kDiskIdField = 64;
constexpr uint64_t kChallengeAt = 32;
} // namespace

CosRet DiskReply_RetryCount(const uint8_t *data, uint64_t length, uint64_t *count)
{
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    if (data == nullptr || length < 2)
        return CosRet::DATA_LEN_ERROR;
    *count = data[1];
    return CosRet::OK;
}

CosRet DiskReply_InitState(const uint8_t *data, uint64_t length, uint8_t *state)
{
    if (state == nullptr)
        return CosRet::ARGUMENTBAD;
    if (data == nullptr || length < 1)
        return CosRet::DATA_LEN_ERROR;
    *state = data[0] == 0x00 ? 1 : 0;
    return CosRet::OK;
}

CosRet DiskReply_Serial(const uint8_t *reply, uint64_t length, uint8_t field[32])
{
    if (field == nullptr)
        return CosRet::ARGUMENTBAD;
    std::memset(field, 0, kSerialField);
    if (reply == nullptr || length < 1)
        return CosRet::RECEIVE_DATA_INVALID;
    // Example: reply 03 41 42 43 needs length 4 or more and gives field 41 42 43 00. A length byte
    // of 31 puts the zero at field[31], the last slot.
    const uint64_t n = reply[0];
    // The size check on n comes before the reply-length check, so an oversized prefix reports
    // BUFFER_TOO_SMALL even when the reply is also short.
    if (n > kSerialField - 1)
        return CosRet::BUFFER_TOO_SMALL;
    if (1 + n > length)
        return CosRet::RECEIVE_DATA_INVALID;
    std::memcpy(field, reply + 1, n);
    field[n] = 0;
    return CosRet::OK;
}

CosRet DiskReply_Version(const uint8_t *reply, uint64_t length, uint32_t *version)
{
    if (version == nullptr)
        return CosRet::ARGUMENTBAD;
    if (reply == nullptr || length < 4)
        return CosRet::RECEIVE_DATA_INVALID;
    *version = static_cast<uint32_t>(reply[0]) | static_cast<uint32_t>(reply[1]) << 8 |
               static_cast<uint32_t>(reply[2]) << 16 | static_cast<uint32_t>(reply[3]) << 24;
    return CosRet::OK;
}

CosRet DiskReply_DiskText(const uint8_t *reply, uint64_t length, uint8_t field[32])
{
    if (field == nullptr)
        return CosRet::ARGUMENTBAD;
    if (reply == nullptr || length < kTextAt + 2 * kTextChars)
        return CosRet::RECEIVE_DATA_INVALID;
    std::memset(field, 0, kSerialField);
    // Takes the even offsets 4, 6, ..., 50; field bytes 24..31 stay zero from the memset.
    for (uint64_t i = 0; i < kTextChars; ++i)
        field[i] = reply[kTextAt + 2 * i];
    return CosRet::OK;
}

CosRet DiskReply_VersionText(const uint8_t *data, uint64_t length, char text[128])
{
    if (text == nullptr || (data == nullptr && length != 0))
        return CosRet::ARGUMENTBAD;
    // memchr is skipped on empty input, so a null pointer with length 0 is never scanned; n is
    // then 0 and the text becomes empty.
    const void *zero = length != 0 ? std::memchr(data, 0, length) : nullptr;
    const uint64_t n =
        zero != nullptr ? static_cast<uint64_t>(static_cast<const uint8_t *>(zero) - data) : length;
    // Example: 200 bytes with a zero at offset 10 give n = 10 and pass; 128 bytes without a zero
    // fail.
    if (n > kVersionTextRoom - 1)
        return CosRet::RECEIVE_DATA_INVALID;
    if (n != 0)
        std::memcpy(text, data, n);
    text[n] = '\0';
    return CosRet::OK;
}

CosRet DiskReply_DiskId(const uint8_t *data, uint64_t length, uint8_t field[64])
{
    if (field == nullptr || (data == nullptr && length != 0))
        return CosRet::ARGUMENTBAD;
    // The size check runs before the memset, so on BUFFER_TOO_SMALL the field keeps its old bytes.
    if (length > kDiskIdMax)
        return CosRet::BUFFER_TOO_SMALL;
    std::memset(field, 0, kDiskIdField);
    if (length != 0)
        std::memcpy(field, data, length);
    return CosRet::OK;
}

CosRet DiskReply_Challenge(const uint8_t *reply, uint64_t length, uint8_t *out, uint64_t wanted)
{
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    // wanted > length is tested first so that length - wanted cannot wrap; a 512-byte reply allows
    // wanted up to 480.
    if (reply == nullptr || wanted > length || length - wanted < kChallengeAt)
        return CosRet::RECEIVE_DATA_INVALID;
    if (wanted != 0)
        std::memcpy(out, reply + kChallengeAt, wanted);
    return CosRet::OK;
}
