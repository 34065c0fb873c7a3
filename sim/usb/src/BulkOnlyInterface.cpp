/*
 * Stateless helpers the bed calls on its pending bulk OUT bytes and on each module reply. Requests
 * are sized from the wrapper's USBC signature, its direction bit (byte 12, 0x80 for data from the
 * device) and its little-endian data length (bytes 8-11). Replies to IN commands split before
 * their last 13 bytes, and status wrappers are built, or have their residue patched, in bytes
 * 8-11.
 */
#include "BulkOnlyInterface.h"

#include <algorithm>
#include <cstdint>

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
    // A wrapper for data from the device has no OUT stage, so it stands alone at 31 bytes, as do
    // bytes lacking the signature.
    if (!isCbw(pending) || (pending[12] & kDirectionIn) != 0)
        return kCbwLength;
    const uint32_t stage = le32(pending, 8);
    // Waiting for a stage above 16 MiB could stall the bed indefinitely, so that wrapper is taken
    // alone. Example: a length of 512 yields 543 once all bytes arrived.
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

uint32_t bulkOnlyOutStage(const std::vector<uint8_t> &pending)
{
    if (!isCbw(pending) || (pending[12] & kDirectionIn) != 0)
        return 0;
    return le32(pending, 8);
}

std::vector<uint8_t> bulkOnlyRefusedStatus(const std::vector<uint8_t> &cbw, uint32_t stage)
{
    std::vector<uint8_t> csw = {'U', 'S', 'B', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (cbw.size() >= 8)
        std::copy(cbw.begin() + 4, cbw.begin() + 8, csw.begin() + 4);
    for (size_t i = 0; i < 4; ++i)
        csw[8 + i] = static_cast<uint8_t>(stage >> (8 * i));
    return csw;
}

void bulkOnlyRaiseResidue(std::vector<uint8_t> &csw, size_t dropped)
{
    if (csw.size() < kCswLength)
        return;
    // Summed in 64 bits and clamped, so a large drop saturates at UINT32_MAX instead of wrapping.
    const uint64_t raised = static_cast<uint64_t>(le32(csw, 8)) + dropped;
    const uint32_t value = raised > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(raised);
    for (size_t i = 0; i < 4; ++i)
        csw[8 + i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace fpsim::usb::detail
