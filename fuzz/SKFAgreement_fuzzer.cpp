// The key-agreement reply readers of the key-store operations over arbitrary
// reply bytes: bits, the ephemeral key and the trailing handle field (0x82,
// 0x84) and the key-handle field (0x86). Nothing may read past the reply, a
// refused reply writes no out-parameter, and the key named lies inside it.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "SKFAgreement.h"
#include "SKFEcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    const auto copy = fuzzsupport::exactCopy(data, size);
    const uint8_t *reply = copy.get();
    const skf::ReplyView view{reply, size};
    if ((mode & 1) == 0) {
        constexpr uint32_t kUnset = 0xA5A5A5A5;
        uint32_t bits = kUnset, field = kUnset;
        skf::ReplyView key;
        if (skf::readAgreementReply(view, &bits, key, &field) != CosRet::OK) {
            if (bits != kUnset || field != kUnset)
                std::abort();
            return 0;
        }
        if (!skf::eccBitsUsable(bits) || key.length != bits / 4 || key.data != reply + 4 ||
            8 + key.length > size)
            std::abort();
    } else {
        uint16_t handle = 0xA5A5;
        if (skf::readKeyHandleField(view, &handle) != CosRet::OK) {
            if (handle != 0xA5A5 || size >= 4)
                std::abort();
            return 0;
        }
        if (size < 4 || handle != static_cast<uint16_t>(reply[2] << 8 | reply[3]))
            std::abort();
    }
    return 0;
}
