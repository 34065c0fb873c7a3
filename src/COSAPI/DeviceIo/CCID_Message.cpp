/*
 * Builds the bulk messages this transport sends and checks the replies and interrupt messages it
 * reads, working only on byte buffers. The status check uses CCID_Inner_ReplyTypeFor to learn
 * which reply type must answer the request. The reply's length field is read with le32.
 * CCID_Inner_DescribeInterrupt turns a slot-change message into printable lines.
 */
#include "CCID_Message.h"

#include <cstdio>

namespace
{

// Byte positions of the header fields, the same in requests and replies.
constexpr uint64_t kTypeOffset = 0;
constexpr uint64_t kLengthOffset = 1;
constexpr uint64_t kSlotOffset = 5;
constexpr uint64_t kSequenceOffset = 6;
constexpr uint64_t kStatusOffset = 7;
constexpr uint64_t kErrorOffset = 8;
constexpr uint8_t kSlot = 0;

// Command status, bits 7-6 of the status byte.
constexpr uint8_t kCommandDone = 0;
constexpr uint8_t kCommandFailed = 1;
constexpr uint8_t kTimeExtension = 2;
// Card status, bits 1-0; 3 is reserved.
constexpr uint8_t kCardStatusReserved = 3;

constexpr int kSlotsPerByte = 4;
constexpr uint8_t kPresentBit = 0x01;
constexpr uint8_t kChangedBit = 0x02;

// Little-endian read of p[0..3]: bytes 05 01 00 00 give 261.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

uint8_t CCID_Inner_ReplyTypeFor(uint8_t requestType)
{
    switch (requestType) {
    case kCcidXfrBlock:
    case kCcidIccPowerOn:
        return kCcidDataBlock;
    case kCcidIccPowerOff:
    case kCcidGetSlotStatus:
        return kCcidSlotStatus;
    default:
        // Types this transport never sends map to 0.
        return 0;
    }
}

DevRet CCID_Inner_BuildMessage(uint8_t type, uint8_t sequence, const uint8_t *data, uint64_t length,
                               std::vector<uint8_t> &message)
{
    // A null `data` is accepted only together with length 0.
    if (length > kCcidMaxData || (length != 0 && data == nullptr))
        return DevRet::ARGUMENTBAD;
    try {
        // Reserving everything first means the appends below cannot reallocate, so the only
        // allocation failure is caught here. Bytes already in `message` are kept, and the new
        // message goes after them.
        message.reserve(message.size() + kCcidHeaderLen + length);
    } catch (...) {
        return DevRet::HOST_MEMORY;
    }
    message.push_back(type);
    // Length low byte first: 261 becomes 05 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        message.push_back(static_cast<uint8_t>((length >> shift) & 0xFF));
    message.push_back(kSlot);
    message.push_back(sequence);
    message.insert(message.end(), {0, 0, 0});
    if (length != 0)
        message.insert(message.end(), data, data + length);
    return DevRet::OK;
}

DevRet CCID_Inner_Ret_CCID2DeviceIo_Status(const uint8_t *reply, uint64_t n, uint8_t requestType,
                                           uint8_t sequence)
{
    if (reply == nullptr || n < kCcidHeaderLen)
        return DevRet::RECEIVE_DATA_INVALID;
    if (reply[kTypeOffset] != CCID_Inner_ReplyTypeFor(requestType) || reply[kSlotOffset] != kSlot ||
        reply[kSequenceOffset] != sequence)
        return DevRet::RECEIVE_DATA_INVALID;
    // The earlier check gives n >= 10, so n - 10 cannot wrap. A 12-byte reply must carry length 2.
    if (le32(reply + kLengthOffset) != n - kCcidHeaderLen)
        return DevRet::RECEIVE_DATA_INVALID;
    const uint8_t status = reply[kStatusOffset];
    const uint8_t command = static_cast<uint8_t>(status >> 6);
    // A time extension is reported before the other status checks, so the caller reads again.
    if (command == kTimeExtension)
        return DevRet::DEV_BUSY;
    if ((command != kCommandDone && command != kCommandFailed) || (status & 0x03) == kCardStatusReserved)
        return DevRet::RECEIVE_DATA_INVALID;
    if (command == kCommandFailed || reply[kErrorOffset] != 0)
        return DevRet::DEV_COMMAND_FAIL;
    return DevRet::OK;
}

std::string CCID_Inner_DescribeInterrupt(const uint8_t *message, uint64_t n)
{
    std::string lines;
    if (message == nullptr || n < 2 || message[0] != kCcidNotifySlotChange)
        return lines;
    for (uint64_t i = 1; i < n; ++i) {
        for (int k = 0; k < kSlotsPerByte; ++k) {
            // Byte i holds slots 4(i-1) to 4(i-1)+3, two bits each. With i=2 and value 0x0C, k=1
            // gives field 3, which prints "slot 5 connected".
            const uint8_t field = static_cast<uint8_t>((message[i] >> (2 * k)) & 0x03);
            if ((field & kChangedBit) == 0)
                continue;
            char line[48];
            std::snprintf(line, sizeof line, "slot %llu %s\n",
                          static_cast<unsigned long long>(kSlotsPerByte * (i - 1) + static_cast<uint64_t>(k)),
                          (field & kPresentBit) != 0 ? "connected" : "disconnected");
            lines += line;
        }
    }
    return lines;
}
