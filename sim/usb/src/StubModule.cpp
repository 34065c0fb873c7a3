/*
 * A fixed responder: every request gets the same success reply, except one whose byte at
 * kCommandOffset is 0xFD, which gets no bytes and asks the bed to unplug and re-enumerate.
 */
#include "fpsim/usb/StubModule.h"

namespace fpsim::usb
{

const std::vector<uint8_t> &StubModule::okReply()
{
    // "VRQL" C0, L = 11; frame EF 01 FF FF 00 00, LEN = 1, status 00, CRC 00 00.
    static const std::vector<uint8_t> reply{0x56, 0x52, 0x51, 0x4C, 0xC0, 0x00, 0x0B, 0xEF, 0x01,
                                            0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    return reply;
}

Reply StubModule::handle(const std::vector<uint8_t> &request)
{
    Reply reply;
    // Requests too short to reach kCommandOffset get the success reply.
    if (request.size() > kCommandOffset && request[kCommandOffset] == 0xFD) {
        reply.kind = Reply::Kind::Unplug;
        reply.reenumerate = true;
        return reply;
    }
    reply.bytes = okReply();
    return reply;
}

} // namespace fpsim::usb
