#include "BulkOnlyInterface.h"

namespace fpsim::usb::detail
{
namespace
{

constexpr size_t kCbwLength = 31;
constexpr size_t kCswLength = 13;
constexpr uint8_t kDirectionIn = 0x80;
// A data stage the bed waits for; a wrapper announcing more is taken alone.
constexpr uint32_t kMaxOutStage = 16 * 1024 * 1024;

bool isCbw(const std::vector<uint8_t> &bytes)
{
    return bytes.size() >= kCbwLength && bytes[0] == 'U' && bytes[1] == 'S' && bytes[2] == 'B' && bytes[3] == 'C';
}

uint32_t le32(const std::vector<uint8_t> &bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

} // namespace

size_t bulkOnlyRequestLength(const std::vector<uint8_t> &pending)
{
    if (pending.size() < kCbwLength)
        return 0;
    if (!isCbw(pending) || (pending[12] & kDirectionIn) != 0)
        return kCbwLength;
    const uint32_t stage = le32(pending, 8);
    if (stage > kMaxOutStage)
        return kCbwLength;
    const size_t whole = kCbwLength + stage;
    return pending.size() >= whole ? whole : 0;
}

size_t bulkOnlyDataStage(const std::vector<uint8_t> &request, size_t replyLength)
{
    if (!isCbw(request) || (request[12] & kDirectionIn) == 0 || le32(request, 8) == 0 || replyLength < kCswLength)
        return kWholeReply;
    return replyLength - kCswLength;
}

} // namespace fpsim::usb::detail
