// SM4-CBC with PKCS#7 padding under one channel key whose two contexts (one
// each way) are kept between messages, so that a message sets only its IV:
// the provider's context and the key schedule are made once per key instead
// of once per message. Results and codes are those of CommUtil_sm4_cbc with
// padding on; the key and IV are 16 bytes each.
//
// The key is compared, in constant time, with the one the contexts hold on
// every call, so a key changed in the caller's buffer is taken up at once.
// Thread-safe: a call that finds the contexts in use by another thread runs
// on a context of its own. The contexts and the key's copy are wiped when
// the key changes, after a failure and when the object goes.
#pragma once
#include <cstdint>
#include <mutex>
#include <openssl/types.h>

class CommUtil_KeyedSm4Cbc
{
public:
    static constexpr uint64_t kKeyLength = 16;

    CommUtil_KeyedSm4Cbc() = default;
    ~CommUtil_KeyedSm4Cbc();
    CommUtil_KeyedSm4Cbc(const CommUtil_KeyedSm4Cbc &) = delete;
    CommUtil_KeyedSm4Cbc &operator=(const CommUtil_KeyedSm4Cbc &) = delete;

    // As CommUtil_sm4_cbc(key, iv, in, inLen, out, outLen, 1, encrypt).
    uint32_t run(const unsigned char *key, const unsigned char *iv, const unsigned char *in, uint64_t inLen,
                 unsigned char *out, uint64_t *outLen, int encrypt);

private:
    void drop();

    std::mutex m_lock;
    EVP_CIPHER_CTX *m_contexts[2] = {}; // [0] decrypts, [1] encrypts
    unsigned char m_key[kKeyLength] = {};
    bool m_keyed = false;
};
