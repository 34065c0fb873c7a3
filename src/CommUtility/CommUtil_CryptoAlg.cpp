#include "CommUtil_CryptoAlg.h"

#include <array>
#include <cstddef>
#include <iterator>

#include <openssl/err.h>
#include <openssl/provider.h>

namespace
{

// Single DES (and, on OpenSSL releases before 3.0.7, RIPEMD-160) is only in
// the legacy provider. It is loaded once, into a library context of our own,
// so that the process's default context, which the host application may have
// configured, is left exactly as it was.
struct LegacyContext {
    OSSL_LIB_CTX *ctx = nullptr;
    OSSL_PROVIDER *provider = nullptr;

    LegacyContext()
    {
        // A missing provider is an answer, not an error for the caller's
        // thread to find later in OpenSSL's error queue.
        ERR_set_mark();
        ctx = OSSL_LIB_CTX_new();
        if (ctx != nullptr) {
            provider = OSSL_PROVIDER_load(ctx, "legacy");
            if (provider == nullptr) {
                OSSL_LIB_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        ERR_pop_to_mark();
    }
};

// Kept for the life of the process: the fetched algorithms refer to it.
OSSL_LIB_CTX *legacyContext()
{
    static const LegacyContext legacy;
    return legacy.ctx;
}

struct CipherName {
    CryptoCipher id;
    const char *name;
    bool legacy;
};

constexpr CipherName kCiphers[] = {
    {CryptoCipher::AES_256_ECB, "AES-256-ECB", false},
    {CryptoCipher::AES_256_CBC, "AES-256-CBC", false},
    {CryptoCipher::AES_128_ECB, "AES-128-ECB", false},
    {CryptoCipher::AES_128_CBC, "AES-128-CBC", false},
    {CryptoCipher::DES_EDE3_ECB, "DES-EDE3-ECB", false},
    {CryptoCipher::DES_EDE3_CBC, "DES-EDE3-CBC", false},
    {CryptoCipher::SM4_ECB, "SM4-ECB", false},
    {CryptoCipher::SM4_CBC, "SM4-CBC", false},
    {CryptoCipher::SM4_OFB, "SM4-OFB", false},
    {CryptoCipher::SM4_CFB, "SM4-CFB", false},
    {CryptoCipher::DES_ECB, "DES-ECB", true},
    {CryptoCipher::DES_CBC, "DES-CBC", true},
};
static_assert(std::size(kCiphers) == static_cast<size_t>(CryptoCipher::Count));

constexpr bool rowsInEnumOrder()
{
    for (size_t i = 0; i < std::size(kCiphers); ++i)
        if (static_cast<size_t>(kCiphers[i].id) != i)
            return false;
    return true;
}
static_assert(rowsInEnumOrder(), "kCiphers is indexed by CryptoCipher");

constexpr const char *kDigests[] = {"SHA1", "SHA256", "SHA512", "RIPEMD160", "SM3"};
static_assert(std::size(kDigests) == static_cast<size_t>(CryptoDigest::Count));

using CipherTable = std::array<EVP_CIPHER *, static_cast<size_t>(CryptoCipher::Count)>;

// ctx nullptr: the default context. Fetches the rows whose provider is asked for.
CipherTable fetchCiphers(OSSL_LIB_CTX *ctx, bool legacy)
{
    CipherTable t{};
    ERR_set_mark();
    for (const auto &c : kCiphers)
        if (c.legacy == legacy && (ctx != nullptr || !legacy))
            t[static_cast<size_t>(c.id)] = EVP_CIPHER_fetch(ctx, c.name, nullptr);
    ERR_pop_to_mark();
    return t;
}

} // namespace

const EVP_CIPHER *CommUtil_Inner_Cipher(CryptoCipher which)
{
    const auto i = static_cast<size_t>(which);
    if (i >= static_cast<size_t>(CryptoCipher::Count))
        return nullptr;
    if (kCiphers[i].legacy) {
        // The legacy provider is loaded on the first use of an algorithm that needs it.
        static const CipherTable legacy = fetchCiphers(legacyContext(), true);
        return legacy[i];
    }
    static const CipherTable standard = fetchCiphers(nullptr, false);
    return standard[i];
}

const EVP_MD *CommUtil_Inner_Digest(CryptoDigest which)
{
    static const auto table = [] {
        std::array<EVP_MD *, static_cast<size_t>(CryptoDigest::Count)> t{};
        ERR_set_mark();
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = EVP_MD_fetch(nullptr, kDigests[i], nullptr);
        // RIPEMD-160 moved into the default provider only in 3.0.7.
        const auto rmd = static_cast<size_t>(CryptoDigest::RIPEMD160);
        if (t[rmd] == nullptr)
            if (OSSL_LIB_CTX *lc = legacyContext())
                t[rmd] = EVP_MD_fetch(lc, kDigests[rmd], nullptr);
        ERR_pop_to_mark();
        return t;
    }();
    const auto i = static_cast<size_t>(which);
    return i < table.size() ? table[i] : nullptr;
}

EVP_MAC *CommUtil_Inner_Hmac()
{
    static EVP_MAC *const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return hmac;
}
