// A minimal module for telling the bed's problems apart from the simulator's
// (fpsim-run --module=stub).
#pragma once
#include "fpsim/ByteModule.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fpsim::usb
{

// Every complete request gets the plain reply "status 00, no data"; a request
// whose command byte is 0xFD (to loader) makes it leave the bus without an
// answer and come back at a new address.
class StubModule : public ByteModule
{
public:
    Reply handle(const std::vector<uint8_t> &request) override;
    static const std::vector<uint8_t> &okReply();

    // Offset of the command byte in a plain request: 7 envelope bytes, then the
    // frame's 4 marker bytes, a zero byte, the flag byte and the 2 length bytes.
    static constexpr size_t kCommandOffset = 15;
};

} // namespace fpsim::usb
