// What the public-key wrappers share: owners for OpenSSL objects, the size
// answer, EC scalars, points and keys built from raw bytes, and the DER form
// of ECDSA/SM2 signatures. Internal to the platform utilities.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "CommUtil_Ret.h"

namespace pk
{

struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
    // Private numbers come from BN_secure_new, so they sit in the block that
    // OSSL_PARAM_free wipes.
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
    void operator()(BIGNUM *p) const { BN_clear_free(p); }
    void operator()(BN_CTX *p) const { BN_CTX_free(p); }
    void operator()(EC_GROUP *p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
    void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); }
};
template <class T> using Own = std::unique_ptr<T, Free>;

// Working memory that is wiped before it is released (private keys, plaintexts).
struct SecretBuf {
    unsigned char *p;
    size_t n;
    explicit SecretBuf(size_t len) : p(static_cast<unsigned char *>(std::calloc(len ? len : 1, 1))), n(len) {}
    ~SecretBuf()
    {
        if (p != nullptr)
            OPENSSL_cleanse(p, n);
        std::free(p);
    }
    SecretBuf(const SecretBuf &) = delete;
    SecretBuf &operator=(const SecretBuf &) = delete;
};

inline uint32_t code(UtilRet r)
{
    return toU32(r);
}

// The size answer of every producer: no buffer asks for the size (0), too
// little room stores it and gives BUFFER_TOO_SMALL. Empty: go on and write.
inline std::optional<uint32_t> sizeAnswer(const unsigned char *out, uint64_t *outLen, uint64_t size)
{
    if (out == nullptr) {
        *outLen = size;
        return code(UtilRet::OK);
    }
    if (*outLen < size) {
        *outLen = size;
        return code(UtilRet::BUFFER_TOO_SMALL);
    }
    return std::nullopt;
}

constexpr size_t kScalarLen = 32;
constexpr size_t kPointLen = 64;
constexpr size_t kCompressedLen = 33;
constexpr size_t kSigLen = 64;

// The group of an OpenSSL curve number; nullptr when it cannot be made.
Own<EC_GROUP> group(int curve);

// A private scalar from 32 bytes: CRYPTO_INIT_FAIL unless 0 < d < order.
UtilRet scalar(const EC_GROUP *g, const unsigned char *priv, Own<BIGNUM> &d);

// X || Y of a point (OK), CRYPTO_UPDATE_FAIL at infinity or on an encoding failure.
UtilRet pointXY(const EC_GROUP *g, const EC_POINT *pt, unsigned char xy[kPointLen]);
// A point from X || Y; nullptr when it is not on the curve.
Own<EC_POINT> pointFromXY(const EC_GROUP *g, const unsigned char xy[kPointLen]);
// d x G as X || Y.
UtilRet publicOf(const EC_GROUP *g, const BIGNUM *d, unsigned char xy[kPointLen]);

// An EVP key of type "EC" or "SM2" on the curve from the public point and,
// when d is given, the private scalar. nullptr when OpenSSL refuses it.
Own<EVP_PKEY> ecKey(const char *keyType, int curve, const BIGNUM *d, const unsigned char xy[kPointLen]);

// DER ECDSA-Sig-Value to r || s (32 bytes each, left-padded); false when the
// DER does not parse or a value is longer than 32 bytes.
bool sigFromDer(const unsigned char *der, size_t derLen, unsigned char rs[kSigLen]);
// r and s (big-endian, any length) to DER; empty on failure.
bool sigToDer(const unsigned char *r, size_t rLen, const unsigned char *s, size_t sLen,
              std::vector<unsigned char> &der);

} // namespace pk
