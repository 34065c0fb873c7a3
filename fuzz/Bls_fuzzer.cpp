// Feeds arbitrary bytes to the BLS12-381 readers of outside bytes: G1 points
// compressed (48) and serialised (96), point addition, and verification of a
// G2 signature (96) over a message. The first byte picks the routine. None
// may read past the bytes given; a point that decodes must encode back to the
// same bytes, and the infinity test must agree with the decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CommUtil_PubKey.h"
#include "FuzzInput.h"

namespace
{

void check(bool condition)
{
    if (!condition)
        std::abort();
}

using fuzzsupport::take;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    std::vector<unsigned char> out(96), back(96);
    uint64_t outLen = out.size(), backLen = back.size();

    switch (pick % 4) {
    case 0: {
        const auto in = take(p, left, 48);
        const uint32_t rc = CommUtil_Inner_blst_compress2point(in.data(), in.size(), out.data(), &outLen);
        const uint32_t inf = CommUtil_Inner_blst_point_is_infinity(in.data(), in.size());
        check((rc == 0) == (inf == 0 || inf == 1));
        if (rc == 0) {
            check(outLen == 96);
            check(CommUtil_Inner_blst_point2compress(out.data(), outLen, back.data(), &backLen) == 0);
            check(backLen == 48 && std::memcmp(back.data(), in.data(), 48) == 0);
        }
        break;
    }
    case 1: {
        const auto in = take(p, left, 96);
        if (CommUtil_Inner_blst_point2compress(in.data(), in.size(), out.data(), &outLen) == 0) {
            check(outLen == 48);
            check(CommUtil_Inner_blst_compress2point(out.data(), outLen, back.data(), &backLen) == 0);
            check(backLen == 96 && std::memcmp(back.data(), in.data(), 96) == 0);
        }
        break;
    }
    case 2: {
        const auto a = take(p, left, 48), b = take(p, left, left);
        if (CommUtil_Inner_blst_point_add(a.data(), a.size(), b.data(), b.size(), out.data(), &outLen) == 0)
            check(outLen == 48);
        break;
    }
    default: {
        const auto pub = take(p, left, 48), sig = take(p, left, 96), msg = take(p, left, left);
        CommUtil_Inner_blst_verify_signature(pub.data(), pub.size(), msg.data(), msg.size(), sig.data(),
                                             sig.size());
        break;
    }
    }
    return 0;
}
