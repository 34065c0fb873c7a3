// The boundary between a simulated module and the adapters that put it on a
// bus (an in-process DeviceIo row, or a umockdev USB device). An adapter hands
// over the bytes of one complete request (one envelope) and delivers what comes
// back; everything about the module itself lives behind this interface.
#pragma once
#include <cstdint>
#include <vector>

namespace fpsim
{

struct Reply {
    enum class Kind {
        Bytes,  // deliver `bytes` on the bulk IN endpoint
        None,   // withhold the reply: the host's read times out
        Unplug, // the device disappears from the bus instead of answering
    };
    Kind kind = Kind::Bytes;
    std::vector<uint8_t> bytes;
    unsigned delayMs = 0;     // hold the reply back this long first
    bool reenumerate = false; // after this reply the module leaves the bus and comes back
                              // under the same USB identifiers at a new address
};

class ByteModule
{
public:
    virtual ~ByteModule() = default;
    // One complete request as the host wrote it (envelope header + body).
    virtual Reply handle(const std::vector<uint8_t> &request) = 0;
};

} // namespace fpsim
