// Small modules for exercising the USB test bed itself.
#pragma once
#include "fpsim/ByteModule.h"

#include <cstdint>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace fpsim::usb
{

// A stand-in for the simulated module: every complete request gets the plain
// reply "status 00, no data"; a request whose command byte (the first payload
// byte of the module frame, offset 15 of the envelope) is 0xFD, to loader,
// makes it leave the bus without answering and come back at a new address.
class StubModule : public ByteModule
{
public:
    Reply handle(const std::vector<uint8_t> &request) override;
    static const std::vector<uint8_t> &okReply();
};

// Passes requests to another module, but withholds the reply to those whose
// command byte (offset 15 of the envelope) is one of `commands`: the host's
// read then times out.
class WithholdingModule : public ByteModule
{
public:
    WithholdingModule(ByteModule &inner, std::set<uint8_t> commands)
        : inner_(inner), commands_(std::move(commands))
    {
    }
    Reply handle(const std::vector<uint8_t> &request) override;

private:
    ByteModule &inner_;
    std::set<uint8_t> commands_;
};

// Offset of the command byte in a plain envelope: 7 envelope bytes, then the
// frame's 4 marker bytes, 1 zero byte, the flag byte and the 2 length bytes.
inline constexpr size_t kCommandOffset = 15;

} // namespace fpsim::usb
