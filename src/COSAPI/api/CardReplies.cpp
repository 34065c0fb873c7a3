/*
 * Parses the loader's firmware script one line at a time, reports how far through the script an
 * offset lies, and reads the fixed shapes of four crypto-card replies. A caller runs readLine
 * repeatedly, passing each Line::next back as the next offset until end is set. The prosk readers
 * are independent of each other and keep no state.
 */
#include "CardReplies.h"

#include <cstring>

#include "CommUtil_Helper.h"

namespace ccidscript
{

namespace
{

constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint64_t kHeader = 5; // CLA INS P1 P2 Lc

} // namespace

CosRet readLine(const uint8_t *script, uint64_t length, uint64_t offset, Line &line)
{
    // Both fields are reset first, so a reused Line never keeps the previous APDU's length after
    // an early return.
    line.end = false;
    line.apduLength = 0;
    if (script == nullptr && length != 0)
        return CosRet::ARGUMENTBAD;
    if (offset >= length) {
        line.end = true;
        return CosRet::OK;
    }
    const uint8_t *start = script + offset;
    const auto *feed = static_cast<const uint8_t *>(std::memchr(start, kLineFeed, length - offset));
    // A line feed right at offset is an empty line and ends the script, even if more lines follow
    // it.
    if (feed == nullptr || feed == start) {
        line.end = true;
        return CosRet::OK;
    }
    uint64_t chars = static_cast<uint64_t>(feed - start);
    // next is taken before the carriage return is dropped, so it lands just past the line feed.
    // chars is at least 1 here because feed lies after start.
    line.next = offset + chars + 1;
    if (start[chars - 1] == kCarriageReturn)
        --chars;
    if (chars > kMaxLineChars)
        return CosRet::BUFFER_TOO_SMALL;
    // An embedded NUL would end the text early: it is no hex digit.
    if (chars == 0 || std::memchr(start, 0, chars) != nullptr)
        return CosRet::ARGUMENTBAD;
    char text[kMaxLineChars + 1];
    std::memcpy(text, start, chars);
    text[chars] = '\0';
    uint64_t bytes = sizeof line.apdu;
    const uint32_t rc = CommUtil_String2Hex(text, line.apdu, &bytes);
    if (rc != 0)
        return static_cast<CosRet>(COSCommon_CommUtilRetConvert(rc));
    // apdu[4] is Lc. For the line "00A4040002AABB", seven bytes convert and 5 + 2 = 7 passes; any
    // bytes beyond 5 + Lc are left out of apduLength.
    if (bytes < kHeader || bytes < kHeader + line.apdu[4])
        return CosRet::ARGUMENTBAD;
    line.apduLength = kHeader + line.apdu[4];
    return CosRet::OK;
}

uint64_t progress(uint64_t offset, uint64_t length)
{
    if (length == 0)
        return 0;
    // Working in double keeps offset × 100 from wrapping for very large offsets. For example, 50
    // of 200 gives 25, and an offset past length is capped at 100.
    const double percent = static_cast<double>(offset) * 100.0 / static_cast<double>(length);
    return percent >= 100.0 ? 100 : static_cast<uint64_t>(percent);
}

} // namespace ccidscript

namespace prosk
{

using Bytes = std::vector<uint8_t>;

CosRet readPublicKey(const uint8_t *reply, uint64_t length, Bytes &key)
{
    if (reply == nullptr || length < 1)
        return CosRet::IN_DATA_INVALID;
    const uint8_t tag = reply[0];
    // A tag other than 1 or 2 skips both length rules, so a one-byte reply with such a tag yields
    // an empty key.
    const bool rsa = length == 129 || length == 145 || length == 257;
    if ((tag == 1 && !rsa) || (tag == 2 && length != 65))
        return CosRet::IN_DATA_INVALID;
    key.assign(reply + 1, reply + length);
    return CosRet::OK;
}

CosRet readIdentity(const uint8_t *reply, uint64_t length, Bytes &identity)
{
    constexpr uint64_t kDigitsAt = 9;
    constexpr uint64_t kDigits = 4;
    if (reply == nullptr || length < kDigitsAt + kDigits)
        return CosRet::IN_DATA_INVALID;
    identity.assign(reply, reply + length);
    // Only the copy is changed: a value 7 at index 9 becomes 0x37, the character '7'.
    for (uint64_t i = kDigitsAt; i < kDigitsAt + kDigits; ++i)
        identity[i] = static_cast<uint8_t>(identity[i] + 0x30);
    return CosRet::OK;
}

CosRet readFreeSpace(const uint8_t *reply, uint64_t length, uint32_t *size)
{
    if (reply == nullptr || length != 3)
        return CosRet::IN_DATA_INVALID;
    *size = static_cast<uint32_t>(reply[0]) << 16 | static_cast<uint32_t>(reply[1]) << 8 | reply[2];
    return CosRet::OK;
}

CosRet readCertLength(const uint8_t *reply, uint64_t length, uint64_t *total)
{
    if (reply == nullptr || length != 2)
        return CosRet::IN_DATA_INVALID;
    *total = static_cast<uint64_t>(reply[0]) << 8 | reply[1];
    return CosRet::OK;
}

} // namespace prosk
