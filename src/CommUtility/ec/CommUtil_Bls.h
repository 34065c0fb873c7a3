// What the BLS12-381 wrappers share with their tests: the sizes, the
// ciphersuite tag, the hash to G2 the signer uses and the private scalar that
// wipes itself. Internal to the platform utilities.
#pragma once
#include <cstddef>
#include <cstdint>

#include <blst.h>

namespace bls
{

constexpr size_t kPrivLen = 32;   // private scalar, little-endian
constexpr size_t kG1CompLen = 48; // G1 point (public key), compressed
constexpr size_t kG1FullLen = 96; // G1 point, serialised
constexpr size_t kSigLen = 96;    // G2 point (signature), compressed

// The basic scheme with public keys in G1, hashing to G2 with SHA-256 and the
// simplified SWU map (random-oracle variant).
extern const unsigned char kTag[];
constexpr size_t kTagLen = 43;

// The message hashed to G2 under the tag given.
void hashToG2(blst_p2 &out, const unsigned char *msg, size_t msgLen, const unsigned char *tag, size_t tagLen);

// A private scalar read little-endian from 32 bytes; the copy is wiped when it
// goes out of scope.
class SecretScalar
{
public:
    explicit SecretScalar(const unsigned char le[kPrivLen]);
    ~SecretScalar();
    SecretScalar(const SecretScalar &) = delete;
    SecretScalar &operator=(const SecretScalar &) = delete;

    // 0 < scalar < r, the order of the groups.
    bool usable() const;
    const blst_scalar *get() const { return &s_; }

private:
    blst_scalar s_;
};

} // namespace bls
