// Feeds arbitrary bytes to the CCID reply check as the answer to each request
// type, and to the slot-change decoder. A reply the check accepts must hold
// exactly the data its length field announces.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CCID_Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes pick the request type and the sequence number.
    const uint8_t types[] = {kCcidIccPowerOn, kCcidIccPowerOff, kCcidGetSlotStatus, kCcidXfrBlock};
    const uint8_t type = types[data[0] % 4];
    const uint8_t sequence = data[1];
    // An exact-size copy, so that a read past the reply trips ASan.
    std::vector<uint8_t> reply(data + 2, data + size);
    reply.shrink_to_fit();
    const DevRet rc = CCID_Inner_Ret_CCID2DeviceIo_Status(reply.data(), reply.size(), type, sequence);
    if (rc == DevRet::OK) {
        const uint64_t announced = static_cast<uint64_t>(reply[1]) | static_cast<uint64_t>(reply[2]) << 8 |
                                   static_cast<uint64_t>(reply[3]) << 16 |
                                   static_cast<uint64_t>(reply[4]) << 24;
        if (reply.size() < kCcidHeaderLen || announced != reply.size() - kCcidHeaderLen)
            std::abort();
    }
    CCID_Inner_DescribeInterrupt(reply.data(), reply.size());
    return 0;
}
