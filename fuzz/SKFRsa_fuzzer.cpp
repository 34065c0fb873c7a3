// Runs the key-store RSA operations over arbitrary replies unwrapped by the
// USB envelope or the HID key protocol: the genExtRSAKey record reader, the
// RSAExportSessionKey handle-and-key reader and the byte-string outputs.
// Nothing may read past the reply or write past the caller's record or
// buffer; a failed operation leaves the record, the buffer and its length as
// they were (the session-key handle excepted, stored before the output step).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DefaultAPI.h"
#include "FuzzInput.h"
#include "RecvParser_SKF.h"
#include "SKFReplyFuzz.h"
#include "SKFRsa.h"

namespace
{

const uint8_t *g_reply = nullptr;
size_t g_replyLen = 0;
uint8_t g_mode = 0;

CosRet fuzzExchange(void *, void *, _cosDeviceContext *, CmdCryptParam *, ProtocalParam *record, CmdSet *,
                    CmdSet *reply)
{
    return skf_fuzz::unwrapKey((g_mode >> 4) & 1, record, g_reply, g_replyLen, reply);
}

const skf::LinkRow kRow = {
    skf::Link::HIDKey,  "fuzz",      CmdSetId::UKeyEx, 0xFFFF, 0xFFFF, 0xFFFF, skf_fuzz::hidRecord,
    skf_fuzz::noCipher, fuzzExchange};
int g_transport = 0;
const RecvParser_SKF g_parser;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode: bits 0-3 the operation, bit 4 the protocol, bit 5 whether a
    // buffer is given; the next two bytes the capacity and a bit-length
    // selector.
    if (!fuzzsupport::takeMode(data, size, g_mode) || size < 2)
        return 0;
    const size_t capacity = data[0];
    const uint8_t selector = data[1];
    data += 2;
    size -= 2;
    const auto reply = fuzzsupport::exactCopy(data, size);
    g_reply = reply.get();
    g_replyLen = size;

    DefaultAnswers<SKFAPI> api;
    skf::CryptoFrame f{api, skf::Operation(kRow, &g_transport, &g_parser, 0)};
    // The output buffer between two guard areas.
    std::vector<uint8_t> area(capacity + 32, 0xA5);
    uint8_t *buffer = (g_mode & 0x20) != 0 ? area.data() + 16 : nullptr;
    uint64_t length = capacity;
    const uint8_t key[260] = {0x80, 1, 2, 3};
    const uint8_t in[16] = {1, 2, 3};
    CosRet rc = CosRet::OK;
    bool hasOutput = true;
    switch (g_mode % 9) {
    case 0: {
        // The record ends its allocation, so any write past it is seen.
        static const uint16_t kBits[] = {0, 8, 512, 1024, 1032, 2048, 2049, 4096};
        const uint16_t bits = kBits[selector % 8];
        std::unique_ptr<_COSAPI_SKF_RSAPRIVATEKEYBLOB> rec(new _COSAPI_SKF_RSAPRIVATEKEYBLOB);
        std::memset(rec.get(), 0x5A, sizeof *rec);
        rc = skf::genExtRSAKey(f, nullptr, nullptr, bits, rec.get());
        if (rc != CosRet::OK)
            check(rec->AlgID == 0x5A5A5A5A && rec->Modulus[0] == 0x5A && rec->Coefficient[127] == 0x5A);
        else
            check(rec->AlgID == skf::kRsaAlgId && rec->BitLen == bits &&
                  size >= skf::rsaKeyReplyLength(bits) + 2);
        hasOutput = false;
        break;
    }
    case 1:
        rc = skf::genRSAKeyPair(f, nullptr, nullptr, 1, 2, selector | 1, buffer, &length);
        break;
    case 2:
        rc = skf::importRSAKeyPair(f, nullptr, nullptr, 1, 2, 0x401, in, 16, 1024, key, 100);
        hasOutput = false;
        break;
    case 3:
        rc = skf::RSASignData(f, nullptr, nullptr, 1, 2, selector, 4, in, sizeof in, buffer, &length);
        break;
    case 4:
        rc = skf::RSAVerify(f, nullptr, nullptr, 0, 4, 1024, key, 132, in, sizeof in, key, 128);
        hasOutput = false;
        break;
    case 5: {
        uint16_t handle = 0xA5A5;
        rc = skf::RSAExportSessionKey(f, nullptr, nullptr, 1, 2, 0x401, 1024, key, 132, buffer, &length,
                                      &handle);
        if (rc != CosRet::OK && rc != CosRet::BUFFER_TOO_SMALL && rc != CosRet::ARGUMENTBAD)
            check(handle == 0xA5A5);
        break;
    }
    case 6:
        rc = skf::RSAExportSessionKeyEx(f, nullptr, nullptr, 1, 2, 3, 1024, key, 132, buffer, &length);
        break;
    case 7:
        rc = skf::extRSAPubKeyOperation(f, nullptr, nullptr, 1024, key, 132, in, sizeof in, buffer, &length);
        break;
    default: {
        std::unique_ptr<_COSAPI_SKF_RSAPRIVATEKEYBLOB> rec(new _COSAPI_SKF_RSAPRIVATEKEYBLOB);
        std::memset(rec.get(), 0x11, sizeof *rec);
        rec->BitLen = selector * 16u;
        rc = skf::extRSAPriKeyOperation(f, nullptr, nullptr, rec.get(), in, sizeof in, buffer, &length);
        break;
    }
    }
    for (size_t i = 0; i < 16; ++i)
        check(area[i] == 0xA5 && area[area.size() - 1 - i] == 0xA5);
    if (!hasOutput)
        return 0;
    if (rc != CosRet::OK && rc != CosRet::BUFFER_TOO_SMALL) {
        check(length == capacity);
        for (size_t i = 16; i < 16 + capacity; ++i)
            check(area[i] == 0xA5);
    }
    if (rc == CosRet::OK && buffer != nullptr)
        check(length <= capacity);
    return 0;
}
