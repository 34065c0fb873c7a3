// Feeds arbitrary bytes to the public-key routines that read bytes from
// outside: SM2 ciphertexts and signatures (a module's wrapped keys and
// challenge signatures), EC points in both encodings, ECDSA and Ed25519
// signatures, RSA moduli and signatures. The first byte picks the routine.
// None may read past the bytes given or claim more output than it has room
// for, and a successful decryption must give the input length less 96.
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

// A fixed SM2 key: the input is the ciphertext, the key is not what is tested.
const unsigned char kSm2Priv[32] = {0x39, 0x45, 0x20, 0x8f, 0x7b, 0x21, 0x44, 0xb1, 0x3f, 0x36, 0xe3,
                                    0x8a, 0xc6, 0xd3, 0x9f, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                                    0xb5, 0x1a, 0x42, 0xfb, 0x81, 0xef, 0x4d, 0xf7, 0xc5, 0xb8};

using fuzzsupport::take;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t pick = data[0];
    const uint8_t type = data[1] % 4; // 0, 1, 2 (Ed25519), 3
    const uint8_t *p = data + 2;
    size_t left = size - 2;
    std::vector<unsigned char> out(600);
    uint64_t outLen = out.size();

    switch (pick % 8) {
    case 0: {
        const auto in = take(p, left, left);
        if (CommUtil_sm2_decrypt(kSm2Priv, 32, in.data(), in.size(), out.data(), &outLen) == 0)
            check(outLen == in.size() - 96);
        break;
    }
    case 1: {
        const auto pub = take(p, left, 64), digest = take(p, left, 32), sig = take(p, left, left);
        CommUtil_sm2_verify_signature_core(pub.data(), pub.size(), digest.data(), digest.size(), sig.data(),
                                           sig.size());
        break;
    }
    case 2: {
        const auto pub = take(p, left, 64), sig = take(p, left, 64), id = take(p, left, 18), msg = take(p, left, left);
        CommUtil_sm2_verify_signature(pub.data(), pub.size(), id.data(), id.size(), msg.data(), msg.size(),
                                      sig.data(), sig.size());
        break;
    }
    case 3: {
        const auto in = take(p, left, left);
        if (CommUtil_ec_compress2point_ex(type, in.data(), in.size(), out.data(), &outLen) == 0)
            check(outLen == 64);
        outLen = out.size();
        if (CommUtil_ec_point2compress_ex(type, in.data(), in.size(), out.data(), &outLen) == 0)
            check(outLen == 33);
        CommUtil_ec_point_is_infinity_ex(type, in.data(), in.size());
        break;
    }
    case 4: {
        const auto a = take(p, left, 64), b = take(p, left, left);
        if (CommUtil_ec_point_add_ex(type, a.data(), a.size(), b.data(), b.size(), out.data(), &outLen) == 0)
            check(outLen == 64 || outLen == 0);
        break;
    }
    case 5: {
        const size_t pubLen = type == 2 ? 32 : 64;
        const auto pub = take(p, left, pubLen), sig = take(p, left, 64), msg = take(p, left, left);
        CommUtil_ec_verify_signature_ex(type, pub.data(), pub.size(), msg.data(), msg.size(), sig.data(),
                                        sig.size());
        break;
    }
    case 6: {
        const auto digest = take(p, left, 32), sig = take(p, left, left);
        if (CommUtil_ec_recover_public_ex(type, pick >> 7, digest.data(), digest.size(), sig.data(), sig.size(),
                                          out.data(), &outLen) == 0)
            check(outLen == 64);
        break;
    }
    default: {
        const auto n = take(p, left, 128), sig = take(p, left, 128), msg = take(p, left, left);
        CommUtil_rsa_public_verify(n.data(), n.size(), msg.data(), msg.size(), sig.data(), sig.size());
        if (CommUtil_rsa_public_encrypt(n.data(), n.size(), sig.data(), sig.size(), out.data(), &outLen) == 0)
            check(outLen == 128);
        break;
    }
    }
    return 0;
}
