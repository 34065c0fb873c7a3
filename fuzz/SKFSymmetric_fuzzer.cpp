// Runs the session-key, cipher, MAC and digest operations over arbitrary reply
// bytes: the key-handle reply of the three imports, the MAC rule, the digest
// and cipher outputs with and without a buffer. The reply goes through a real
// protocol's reply routine. Nothing may read past the reply or write past the
// caller's buffer; a failure leaves the buffer, its length and the handle as
// they were, and a success never reports more than the buffer holds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "DefaultAPI.h"
#include "FuzzInput.h"
#include "RecvParser_SKF.h"
#include "SKFLink.h"
#include "SKFReplyFuzz.h"
#include "SKFSymmetric.h"

namespace
{

const uint8_t *g_reply = nullptr;
size_t g_replyLen = 0;
uint8_t g_protocol = 0;

CosRet fuzzExchange(void *, void *, _cosDeviceContext *, CmdCryptParam *, ProtocalParam *record, CmdSet *,
                    CmdSet *reply)
{
    return skf_fuzz::unwrap(skf_fuzz::unwrapOf(g_protocol % 3), record, g_reply, g_replyLen, reply);
}

// The members' own check and length operations.
class FuzzApi : public DefaultAnswers<SKFAPI>
{
public:
    CosRet checkHashAlg(uint32_t alg) override { return skf::checkHashAlg(alg); }
    CosRet getAlgBlockLen(uint32_t alg, uint64_t *length) override
    {
        return skf::getAlgBlockLen(alg, length);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode: bit 0 whether a buffer is given, bits 1-2 the protocol, bits 3-7
    // the operation; then the buffer's capacity.
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode) || size < 1)
        return 0;
    g_protocol = static_cast<uint8_t>(mode >> 1);
    const size_t capacity = data[0];
    ++data;
    --size;
    const auto reply = fuzzsupport::exactCopy(data, size);
    g_reply = reply.get();
    g_replyLen = size;

    const skf::LinkRow row = {
        skf::Link::Tavrel7315, "fuzz",      CmdSetId::UKeyEx, 0xFFFF, 0xFFFF, 0xFFFF, skf_fuzz::tavrelRecord,
        skf_fuzz::noCipher,    fuzzExchange};
    int transport = 0;
    const RecvParser_SKF parser;
    FuzzApi api;
    skf::CryptoFrame f{api, skf::Operation(row, &transport, &parser, 0)};

    std::vector<uint8_t> area(capacity + 32, 0xA5);
    uint8_t *buffer = (mode & 1) != 0 ? area.data() + 16 : nullptr;
    uint64_t length = capacity;
    uint16_t handle = 0x7777;
    const uint8_t input[40] = {1, 2, 3};
    CosRet rc = CosRet::OK;
    using skf::CryptoOp;
    switch ((mode >> 3) % 12) {
    case 0:
        rc = skf::importSymmKey(f, nullptr, nullptr, 1, 2, 0x401, input, 16, &handle);
        break;
    case 1:
        rc = skf::setSymmKey(f, nullptr, nullptr, 1, 2, 0x401, input, 16, &handle);
        break;
    case 2:
        rc = skf::importSessionKey(f, nullptr, nullptr, 1, 2, 0x401, 1, 32, input, 40, &handle);
        break;
    case 3:
        rc = skf::symmetricData(f, CryptoOp::mac, nullptr, nullptr, 1, 2, 3, input, 16, buffer, &length);
        break;
    case 4:
        rc =
            skf::symmetricData(f, CryptoOp::macFinal, nullptr, nullptr, 1, 2, 3, nullptr, 0, buffer, &length);
        break;
    case 5:
        rc = skf::symmetricData(f, CryptoOp::encrypt, nullptr, nullptr, 1, 2, 3, input, 16, buffer, &length);
        break;
    case 6:
        rc = skf::symmetricData(f, CryptoOp::decryptUpdate, nullptr, nullptr, 1, 2, 3, input, 7, buffer,
                                &length);
        break;
    case 7:
        rc = skf::symmetricData(f, CryptoOp::encryptFinal, nullptr, nullptr, 1, 2, 3, input, 5, buffer,
                                &length);
        break;
    case 8:
        rc =
            skf::symmetricData(f, CryptoOp::macUpdate, nullptr, nullptr, 1, 2, 3, input, 5, nullptr, nullptr);
        break;
    case 9:
        rc = skf::digest(f, nullptr, nullptr, 1, input, 3, buffer, &length);
        break;
    case 10:
        rc = skf::digestFinal(f, nullptr, nullptr, 2, nullptr, 0, buffer, &length);
        break;
    default:
        rc = skf::destroySessionKey(f, nullptr, nullptr, 1, 2, 3);
        break;
    }
    for (size_t i = 0; i < 16; ++i)
        if (area[i] != 0xA5 || area[area.size() - 1 - i] != 0xA5)
            std::abort();
    if (rc != CosRet::OK) {
        if (handle != 0x7777)
            std::abort();
        if (rc != CosRet::BUFFER_TOO_SMALL && length != capacity)
            std::abort();
        for (size_t i = 16; i < 16 + capacity; ++i)
            if (area[i] != 0xA5)
                std::abort();
    }
    if (rc == CosRet::OK && buffer != nullptr && length > capacity)
        std::abort();
    return 0;
}
