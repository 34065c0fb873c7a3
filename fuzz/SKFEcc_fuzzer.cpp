// The ECC reply readers of the key-store operations over arbitrary reply
// bytes: the cipher blob's device form (with and without the key handle
// after it), the signature reply, the public-key reply and the
// length-prefixed plain text; and the host form's conversion back. Nothing
// may read past the reply, and every output named lies inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "SKFEcc.h"

namespace
{

void inside(const skf::ReplyView &part, const uint8_t *reply, size_t size)
{
    if (part.length == 0)
        return;
    if (part.data < reply || part.length > size || part.data + part.length > reply + size)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    const auto copy = fuzzsupport::exactCopy(data, size);
    const uint8_t *reply = copy.get();
    const skf::ReplyView view{reply, size};
    uint32_t bits = 0;
    uint8_t flag = 0;
    skf::ReplyView part;
    switch (mode % 4) {
    case 0: {
        const uint64_t trailer = (mode & 4) != 0 ? 2 : 0;
        skf::WipedBytes host;
        uint64_t end = 0;
        if (skf::eccBlobDeviceToHost(reply, size, trailer, &bits, host, &end) != CosRet::OK)
            return 0;
        const uint64_t q = bits / 4;
        if (end + trailer > size || host.size() != q + 32 + (end - 40 - q) || !skf::eccBitsUsable(bits))
            std::abort();
        // Back to the device form: the bytes the reply started with.
        skf::BeWriter w;
        if (skf::eccBlobHostToDevice(bits, host.data(), host.size(), w) == CosRet::OK && !w.failed() &&
            (w.size() != end || std::memcmp(w.data(), reply, end) != 0))
            std::abort();
        break;
    }
    case 1:
        if (skf::readEccSignatureReply(view, &bits, part) == CosRet::OK)
            inside(part, reply, size);
        break;
    case 2:
        if (skf::readPublicKeyReply(view, &bits, &flag, part) == CosRet::OK) {
            inside(part, reply, size);
            if (flag > 1 || part.length + 4 != size)
                std::abort();
        }
        break;
    default:
        if (skf::readLengthPrefixedReply(view, part) == CosRet::OK)
            inside(part, reply, size);
        break;
    }
    return 0;
}
