// Runs the key-store members' common sequence over arbitrary reply bytes: a
// link row whose exchange hands the input to a real protocol's reply routine
// (the radio-terminal frame, the USB envelope, the HID key message, or a
// cascade module frame), then the status-word mapping, the length checks and
// the output convention into a buffer of the input's chosen size. Nothing may
// read past the reply or write past the caller's buffer.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "RecvParser_SKF.h"
#include "SKFLink.h"
#include "SKFReplyFuzz.h"

namespace
{

const uint8_t *g_reply = nullptr;
size_t g_replyLen = 0;
uint8_t g_mode = 0;

CosRet fuzzExchange(void *, void *, _cosDeviceContext *, CmdCryptParam *, ProtocalParam *record, CmdSet *,
                    CmdSet *reply)
{
    // The fourth choice is the envelope again.
    const unsigned choice = (g_mode >> 2) % 4;
    return skf_fuzz::unwrap(skf_fuzz::unwrapOf(choice == 3 ? 1 : choice), record, g_reply, g_replyLen, reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode: bit 0 whether the reply's data is wanted, bits 2-3 the protocol
    // (3: the cascade set inside the envelope); the next byte the caller's
    // buffer size.
    if (!fuzzsupport::takeMode(data, size, g_mode) || size == 0)
        return 0;
    const size_t capacity = data[0];
    ++data;
    --size;
    const auto reply = fuzzsupport::exactCopy(data, size);
    g_reply = reply.get();
    g_replyLen = size;

    const bool cascade = ((g_mode >> 2) % 4) == 3;
    const skf::LinkRow row = {skf::Link::Tavrel7315,
                              "fuzz",
                              cascade ? CmdSetId::UartUKeyEx : CmdSetId::UKeyEx,
                              0xFFFF,
                              0xFFFF,
                              0xFFFF,
                              skf_fuzz::tavrelRecord,
                              skf_fuzz::noCipher,
                              fuzzExchange};
    int transport = 0;
    const RecvParser_SKF parser;
    skf::Operation op(row, &transport, &parser, 0);
    const uint8_t body[3] = {1, 2, 3};
    const CosRet rc =
        op.exchange(nullptr, nullptr, skf::Apdu::sendExpect(0x80, 0x50, 0, 0, body, 3, 8), (g_mode & 1) != 0);
    // A reply that came claims no more data than was received.
    if (op.replied() && op.dataLength() > size)
        std::abort();
    if (rc == CosRet::OK) {
        (void)op.expectExactly(8);
        std::vector<uint8_t> out(capacity);
        uint64_t n = capacity;
        if (skf::deliver(op.data(), op.dataLength(), capacity == 0 ? nullptr : out.data(), &n) ==
                CosRet::OK &&
            capacity != 0 && n > capacity)
            std::abort();
    }
    return 0;
}
