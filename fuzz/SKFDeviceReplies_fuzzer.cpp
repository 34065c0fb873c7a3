// Runs the key-store device operations that read reply data (device
// information, random bytes, PIN state, the MAC challenge, PIN verification
// and raw commands) over arbitrary replies, unwrapped by the HID key or the
// USB envelope protocol. Nothing may read past the reply or write past the
// caller's record or buffer, and a failed operation leaves the record as it
// was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DefaultAPI.h"
#include "FuzzInput.h"
#include "RecvParser_SKF.h"
#include "SKFDeviceOps.h"
#include "SKFLink.h"
#include "SKFReplyFuzz.h"

namespace
{

// The reply bytes of the current run, set before each operation, because the exchange hook is a
// plain function and has no other way to reach them.
const uint8_t *g_reply = nullptr;
size_t g_replyLen = 0;
uint8_t g_mode = 0;

// Ignores the request, so every exchange of one operation is handed the same reply, unwrapped as
// the HID key message or, when mode bit 3 is set, the USB envelope.
CosRet fuzzExchange(void *, void *, _cosDeviceContext *, CmdCryptParam *, ProtocalParam *record, CmdSet *,
                    CmdSet *reply)
{
    return skf_fuzz::unwrapKey((g_mode >> 3) & 1, record, g_reply, g_replyLen, reply);
}

// The HID key record hook and no channel cipher, with fuzzExchange as the exchange.
const skf::LinkRow kRow = {
    skf::Link::HIDKey,  "fuzz",      CmdSetId::UKeyEx, 0xFFFF, 0xFFFF, 0xFFFF, skf_fuzz::hidRecord,
    skf_fuzz::noCipher, fuzzExchange};
int g_transport = 0;
const RecvParser_SKF g_parser;

class FuzzMember : public DefaultAnswers<SKFAPI>
{
public:
    // Each call of the factory builds a fresh Operation on kRow, so every member routine talks
    // through fuzzExchange.
    skf::Member member()
    {
        return {*this, this, [](void *) { return skf::Operation(kRow, &g_transport, &g_parser, 0); }};
    }
    CosRet checkPinType(uint8_t t) override { return skf::checkZeroOrOne(t); }
    CosRet getAlgBlockLen(uint32_t alg, uint64_t *n) override { return skf::getAlgBlockLen(alg, n); }
    // Routes back into the skf routines through member(), so these calls also take their replies
    // from the input.
    CosRet encryptCmd(void *, Ctx *, uint32_t alg, const uint8_t *key, uint64_t keyLength, const uint8_t *iv,
                      uint64_t ivLength, const uint8_t *in, uint64_t inLength, uint8_t *out,
                      uint64_t *outLength, bool noFraming) override
    {
        return skf::encryptCmd(member(), alg, key, keyLength, iv, ivLength, in, inLength, out, outLength,
                               noFraming);
    }
    CosRet genRandom(void *h, Ctx *c, uint8_t *out, uint64_t count) override
    {
        return skf::genRandom(member(), h, c, out, count);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode: bits 0-2 the operation, bit 3 the protocol; the next byte a
    // count or capacity.
    if (!fuzzsupport::takeMode(data, size, g_mode) || size == 0)
        return 0;
    // One byte serves as the random count, the PIN type (its low bit) or the raw command's
    // capacity, depending on the operation.
    const size_t count = data[0];
    ++data;
    --size;
    const auto reply = fuzzsupport::exactCopy(data, size);
    g_reply = reply.get();
    g_replyLen = size;

    FuzzMember api;
    const skf::Member m = api.member();
    const uint8_t key[16] = {1, 2, 3};
    // Six cases from eight low-bit values, while bit 3 picks the protocol: mode 7 gives 7 % 6 = 1,
    // random bytes over the HID key; mode 8 gives 2, PIN state over the envelope.
    switch (g_mode % 6) {
    case 0: {
        _COSAPI_SKF_DevInfo info;
        // The 0xA5 fill shows a failed call that still wrote into the record; only the first byte
        // is checked.
        std::memset(&info, 0xA5, sizeof info);
        if (skf::getDevInfo(m, nullptr, nullptr, &info) != CosRet::OK && info.value0[0] != 0xA5)
            std::abort();
        break;
    }
    case 1: {
        // One guard byte follows the count bytes; with count 0 the vector holds only the guard.
        std::vector<uint8_t> out(count + 1, 0xA5);
        if (skf::genRandom(m, nullptr, nullptr, out.data(), count) == CosRet::OK && out[count] != 0xA5)
            std::abort();
        break;
    }
    case 2: {
        _COSAPI_SKF_PinInfo info{{0xA5, 0xA5, 0xA5}};
        if (skf::getPinInfo(m, nullptr, nullptr, count & 1, 0x0102, &info) != CosRet::OK &&
            info.bytes[0] != 0xA5)
            std::abort();
        break;
    }
    case 3: {
        const uint8_t command[] = {0x84, 0x16, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x02};
        // Four bytes of room plus a guard; whatever the result, neither the guard nor the length
        // may change.
        uint8_t mac[5] = {0, 0, 0, 0, 0xA5};
        uint64_t n = 4;
        (void)skf::doCmdMAC(m, nullptr, nullptr, 0x401, key, 16, command, sizeof command, mac, &n);
        if (mac[4] != 0xA5 || n != 4)
            std::abort();
        break;
    }
    case 4: {
        const uint8_t pin[] = {'1', '2', '3', '4'};
        (void)skf::verifyPin(m, nullptr, nullptr, count & 1, 0x0102, pin, sizeof pin);
        break;
    }
    default: {
        const uint8_t request[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
        std::vector<uint8_t> out(count + 1, 0xA5);
        uint64_t n = count;
        // A zero count passes no buffer, but the guard byte is still checked.
        const CosRet rc = skf::sendCommand(m, nullptr, nullptr, request, sizeof request,
                                           count == 0 ? nullptr : out.data(), &n);
        if (out[count] != 0xA5 || (rc == CosRet::OK && count != 0 && n > count))
            std::abort();
        break;
    }
    }
    return 0;
}
