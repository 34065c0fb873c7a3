// The RSA commands of the key-store simulator SKS, added to its crypto core
// (KeyStoreCrypto) with on(). Written without the library's headers; the
// crypto is OpenSSL 3.0 EVP. Key byte forms: a public key is modulus (bits/8
// bytes) || exponent (4 bytes); a whole key pair is modulus (B) || exponent
// (4) || private exponent (B) || p, q, dp, dq, qinv (H each), B = bits/8,
// H = bits/16, every value high byte first and left-padded with zeros.
//
//   52        (bits 2): a new pair in the whole-pair form; bits a multiple
//             of 16 from 512 to 2048, else 6A80.
//   54        container; (bits 2): a new encryption pair of the container;
//             answers its public key.
//   56        container; alg(4) W(4) wrapped(W) bits(4) E(4) pair(E): the
//             wrapped key, PKCS#1 v1.5-decrypted by the container's RSA
//             signing key, is an SM4 key; the pair is the whole-pair form,
//             SM4-ECB encrypted with it (PKCS#7 padding). It becomes the
//             container's encryption pair. alg other than 0x401 6A99, no RSA
//             signing key 6A95, a wrapped key that does not decrypt 6A9B, a
//             pair that does not decrypt or is not a consistent key 6A80.
//   58 P1 P2  container; data: PKCS#1 v1.5 signature by the container's RSA
//             signing key (6A95 without one). P2 1 SM3, 2 SHA-1, 3 SHA-256
//             (else 6A9D). P1 1 hashes the data; P1 2 takes the data as the
//             ready digest (not the hash's length: 6A80); other P1 6A86.
//   5E P1 P2  bits(4) key(k) m(4) data(m) s(2) sig(s): 9000 or 6A98; P1, P2
//             as for 58.
//   5A        container; alg(4) bits(4) key(k): a new SM4 session key (alg
//             0x4xx, else 6A99) under a new handle; answers handle(2) ||
//             the key PKCS#1 v1.5-encrypted under the key given (6A9A when it
//             cannot be).
//   5C        container; handle(2) bits(4) key(k): that session key (6A8C
//             when unknown) encrypted as for 5A.
//   60        bits(4) key(k) m(4) in(m): raw RSA (no padding) with the public
//             key; 62 bits(4) whole pair m(4) in(m): raw RSA with the private
//             key. The input must be bits/8 bytes (6A80) and below the
//             modulus (6A9A for 60, 6A9B for 62). The key of the last 62
//             is kept and reused while the same key bytes come again.
// A key form whose length does not follow from bits answers 6A80, a field
// that runs past the data or data after the last field 6700.
#pragma once
#include "fpsim/keystore/KeyStoreCrypto.h"

namespace fpsim::keystore
{

class KeyStoreRsa
{
public:
    // Adds the RSA commands to `crypto`, which must outlive this object.
    explicit KeyStoreRsa(KeyStoreCrypto &crypto);
    ~KeyStoreRsa();
    KeyStoreRsa(const KeyStoreRsa &) = delete;
    KeyStoreRsa &operator=(const KeyStoreRsa &) = delete;

    // The whole-pair form of an RSA key (empty when it is not one of at most
    // 2048 bits), and the key of such a form (a null key when malformed, or
    // with `check` when the values do not form one key).
    static Bytes pairBytes(const KeyStoreCrypto::KeyPair &pair);
    static KeyStoreCrypto::KeyPair pairFromBytes(unsigned bits, const Bytes &form, bool check);
    // modulus || 4-byte exponent of an RSA key.
    static Bytes publicBytes(const KeyStoreCrypto::KeyPair &pair);

private:
    KeyStoreCrypto &m_crypto;
    // The key of the last 62 command and its whole-pair form (wiped when
    // replaced and at the end).
    Bytes m_lastForm;
    unsigned m_lastBits = 0;
    KeyStoreCrypto::KeyPair m_lastKey;
};

} // namespace fpsim::keystore
