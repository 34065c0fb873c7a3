// Runs the frame of the cryptographic key-store operations over arbitrary
// reply bytes: any of the 42 header rows, an output buffer of the input's
// chosen size (or none), any size-query rule, and a reply rule that takes a
// length prefix from the reply. The reply goes through a real protocol's
// reply routine (the radio-terminal frame, the USB envelope, the HID key
// message). Nothing may read past the reply or write past the caller's
// buffer, and a failure leaves the buffer and its length as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "RecvParser_SKF.h"
#include "SKFCrypto.h"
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
    return skf_fuzz::unwrap(skf_fuzz::unwrapOf((g_mode >> 1) % 3), record, g_reply, g_replyLen, reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode: bit 0 whether a buffer is given, bits 1-2 the protocol, bits 3-4
    // the size-query rule; then the row and the buffer's capacity.
    if (!fuzzsupport::takeMode(data, size, g_mode) || size < 2)
        return 0;
    const skf::CryptoOp op = static_cast<skf::CryptoOp>(data[0] % skf::kCryptoOpCount);
    const size_t capacity = data[1];
    data += 2;
    size -= 2;
    const auto reply = fuzzsupport::exactCopy(data, size);
    g_reply = reply.get();
    g_replyLen = size;

    const skf::LinkRow row = {
        skf::Link::Tavrel7315, "fuzz",      CmdSetId::UKeyEx, 0xFFFF, 0xFFFF, 0xFFFF, skf_fuzz::tavrelRecord,
        skf_fuzz::noCipher,    fuzzExchange};
    int transport = 0;
    const RecvParser_SKF parser;
    skf::Operation operation(row, &transport, &parser, 0);

    // The buffer sits between two guard areas.
    std::vector<uint8_t> area(capacity + 32, 0xA5);
    uint8_t *buffer = (g_mode & 1) != 0 ? area.data() + 16 : nullptr;
    uint64_t length = capacity;
    skf::CryptoDescriptor d(op);
    d.outputTo(buffer, &length);
    d.sizeQuery = static_cast<skf::SizeQuery>((g_mode >> 3) % 3);
    d.hostSize = 32;
    d.build = [](skf::CryptoRequest &r) {
        r.payload.u16(1).u16(2).u32(0x401);
        r.le = 16;
        r.p1 = 1;
        r.p2 = 3;
        return CosRet::OK;
    };
    // A reply that names its own output: a length byte, then that many bytes.
    d.reply = [](const skf::ReplyView &view, skf::ReplyView &out) {
        if (view.data == nullptr)
            return CosRet::OK;
        if (view.length < 1 || view.data[0] > view.length - 1)
            return CosRet::RECEIVE_DATA_INVALID;
        out = {view.data + 1, view.data[0]};
        return CosRet::OK;
    };
    const CosRet rc = skf::runCrypto(operation, nullptr, nullptr, d);
    for (size_t i = 0; i < 16; ++i)
        if (area[i] != 0xA5 || area[area.size() - 1 - i] != 0xA5)
            std::abort();
    if (rc != CosRet::OK && rc != CosRet::BUFFER_TOO_SMALL) {
        if (length != capacity)
            std::abort();
        for (size_t i = 16; i < 16 + capacity; ++i)
            if (area[i] != 0xA5)
                std::abort();
    }
    if (rc == CosRet::OK && buffer != nullptr && length > capacity)
        std::abort();
    return 0;
}
