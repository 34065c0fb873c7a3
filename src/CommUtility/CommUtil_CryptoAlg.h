// The OpenSSL algorithms behind the crypto wrappers, fetched once per process
// and shared read-only by every call (a fetched algorithm is safe to use from
// any number of threads). Internal to the platform utilities.
#pragma once
#include <openssl/evp.h>

enum class CryptoCipher {
    AES_256_ECB,
    AES_256_CBC,
    AES_128_ECB,
    AES_128_CBC,
    DES_EDE3_ECB,
    DES_EDE3_CBC,
    SM4_ECB,
    SM4_CBC,
    SM4_OFB,
    SM4_CFB,
    DES_ECB, // legacy provider
    DES_CBC, // legacy provider
    Count
};

enum class CryptoDigest { SHA1, SHA256, SHA512, RIPEMD160, SM3, Count };

// nullptr when the system's OpenSSL does not offer the algorithm.
const EVP_CIPHER *CommUtil_Inner_Cipher(CryptoCipher which);
const EVP_MD *CommUtil_Inner_Digest(CryptoDigest which);
EVP_MAC *CommUtil_Inner_Hmac();
