// Public-key operations on raw key material over OpenSSL 3 EVP: RSA with the
// fixed public exponent 65537, SM2, ECDSA and point arithmetic on named
// curves, and Ed25519; BLS12-381 signatures over blst. Calling pattern as in CommUtil_Crypto.h: plain byte
// buffers in, a caller's output buffer with an in/out length (room on entry,
// bytes produced on return), a platform-utility code as result. Without an
// output buffer a producer answers the size; too little room stores the size
// and gives 0x8000000B.
//
// Encodings (all big-endian, fixed size, no library objects leave):
//   EC private key 32 bytes; EC public key or point 64 bytes X || Y (no 0x04
//   prefix); compressed point 33 bytes (0x02/0x03 || X); ECDSA and SM2
//   signature 64 bytes r || s. Ed25519: private 32, public 32, signature 64
//   (RFC 8032). RSA: modulus n of a multiple of 128 bytes with a non-zero
//   first byte, private exponent d of n's length; the public exponent is
//   always 65537. BLS12-381: private key 32 bytes little-endian (0 < k < r),
//   public key a G1 point of 48 bytes compressed or 96 serialised (the ZCash
//   encoding), signature a G2 point of 96 bytes compressed.
//
// Codes: 0 success; 0x80000001 recovery not offered for the key type;
// 0x80000002 bad argument; 0x80000009 operation not offered for the key type;
// 0x8000000A memory or object creation; 0x8000000B output too small;
// 0x8000000C key or context set-up (also a private scalar of 0 or not below
// the group order, a public key off the curve; a point handed to the point
// operations that does not decode gives 0x8000000E); 0x8000000D final step or
// signature check; 0x8000000E operation or signature check failed.
#pragma once
#include <cstdint>

extern "C" {

// ---- RSA ----------------------------------------------------------------------
// PKCS #1 v1.5 signature over SHA-256 of the data. n and d of equal length,
// 128 or 256 bytes (a longer modulus: 0x80000002). The signature is as long
// as n; no size query (sig is required).
uint32_t CommUtil_rsa_private_sig(const unsigned char *n, uint64_t nLen, const unsigned char *d, uint64_t dLen,
                                  const unsigned char *data, uint64_t dataLen, unsigned char *sig,
                                  uint64_t *sigLen);
// 0 when sig is a PKCS #1 v1.5 SHA-256 signature of the data, else 0x8000000E.
uint32_t CommUtil_rsa_public_verify(const unsigned char *n, uint64_t nLen, const unsigned char *data,
                                    uint64_t dataLen, const unsigned char *sig, uint64_t sigLen);
// Block by block, each block giving len(n) output bytes. Without padding the
// input is a multiple of len(n); with PKCS #1 v1.5 padding the blocks hold
// len(n) - 11 input bytes, the last one the rest.
uint32_t CommUtil_rsa_public_encrypt(const unsigned char *n, uint64_t nLen, const unsigned char *in,
                                     uint64_t inLen, unsigned char *out, uint64_t *outLen);
uint32_t CommUtil_rsa_public_encrypt_padding(const unsigned char *n, uint64_t nLen, const unsigned char *in,
                                             uint64_t inLen, unsigned char *out, uint64_t *outLen);
// The input is a multiple of len(n); the message is the concatenation of the
// decrypted blocks. The size query decrypts too (the size depends on padding).
uint32_t CommUtil_rsa_private_decrypt(const unsigned char *n, uint64_t nLen, const unsigned char *d,
                                      uint64_t dLen, const unsigned char *in, uint64_t inLen, unsigned char *out,
                                      uint64_t *outLen);
uint32_t CommUtil_rsa_private_decrypt_padding(const unsigned char *n, uint64_t nLen, const unsigned char *d,
                                              uint64_t dLen, const unsigned char *in, uint64_t inLen,
                                              unsigned char *out, uint64_t *outLen);
// padding: 3 (none) or 1 (PKCS #1 v1.5), OpenSSL's numbers.
uint32_t CommUtil_Inner_rsa_public_encrypt(int padding, const unsigned char *n, uint64_t nLen,
                                           const unsigned char *in, uint64_t inLen, unsigned char *out,
                                           uint64_t *outLen);
uint32_t CommUtil_Inner_rsa_private_decrypt(int padding, const unsigned char *n, uint64_t nLen,
                                            const unsigned char *d, uint64_t dLen, const unsigned char *in,
                                            uint64_t inLen, unsigned char *out, uint64_t *outLen);

// ---- SM2 --------------------------------------------------------------------------
// A fresh key pair: public 64 bytes, private 32 bytes (always 32, left-padded).
uint32_t CommUtil_sm2_genkey(unsigned char *pub, uint64_t *pubLen, unsigned char *priv, uint64_t *privLen);
// Signature over SM3(Z || msg), Z from the distinguishing identifier (none or
// length 0: "1234567812345678") and the public key computed from priv.
uint32_t CommUtil_sm2_signature(const unsigned char *priv, uint64_t privLen, const unsigned char *id,
                                uint64_t idLen, const unsigned char *msg, uint64_t msgLen, unsigned char *sig,
                                uint64_t *sigLen);
// sig is r (first half) || s (second half); a signature that does not verify
// gives 0x8000000D.
uint32_t CommUtil_sm2_verify_signature(const unsigned char *pub, uint64_t pubLen, const unsigned char *id,
                                       uint64_t idLen, const unsigned char *msg, uint64_t msgLen,
                                       const unsigned char *sig, uint64_t sigLen);
// On a ready 32-byte digest e = SM3(Z || msg); a signature that does not
// verify gives 0x8000000E.
uint32_t CommUtil_sm2_signature_core(const unsigned char *priv, uint64_t privLen, const unsigned char *digest,
                                     uint64_t digestLen, unsigned char *sig, uint64_t *sigLen);
uint32_t CommUtil_sm2_verify_signature_core(const unsigned char *pub, uint64_t pubLen,
                                            const unsigned char *digest, uint64_t digestLen,
                                            const unsigned char *sig, uint64_t sigLen);
// Ciphertext laid out C1x(32) C1y(32) C3(32) C2 (as long as the message): a
// wire format, it goes to modules as a wrapped channel key. Every call draws
// a fresh C1, the size query too.
uint32_t CommUtil_sm2_encrypt(const unsigned char *pub, uint64_t pubLen, const unsigned char *msg,
                              uint64_t msgLen, unsigned char *out, uint64_t *outLen);
// Input of at least 96 bytes in the same layout; the size query (the input
// length - 96) does not decrypt. A C3 that does not match: 0x8000000E.
uint32_t CommUtil_sm2_decrypt(const unsigned char *priv, uint64_t privLen, const unsigned char *in,
                              uint64_t inLen, unsigned char *out, uint64_t *outLen);

// ---- Curves by key-type code ------------------------------------------------------------
// 0 ECDSA on secp256k1, 1 ECDSA on P-256, 2 Ed25519, 3 the SM2 curve with plain
// EC arithmetic and ECDSA, 4 BLS12-381 (no recovery, no order). 5 is not
// offered: 0x80000009 (recovery 0x80000001). 6 and above: 0x80000002.
uint32_t CommUtil_ec_private2public_ex(uint8_t type, const unsigned char *priv, uint64_t privLen,
                                       unsigned char *pub, uint64_t *pubLen);
uint32_t CommUtil_ec_point2compress_ex(uint8_t type, const unsigned char *point, uint64_t pointLen,
                                       unsigned char *out, uint64_t *outLen);
uint32_t CommUtil_ec_compress2point_ex(uint8_t type, const unsigned char *in, uint64_t inLen,
                                       unsigned char *point, uint64_t *pointLen);
// The point at infinity as a sum is an empty result: length 0 and code 0.
uint32_t CommUtil_ec_point_add_ex(uint8_t type, const unsigned char *a, uint64_t aLen, const unsigned char *b,
                                  uint64_t bLen, unsigned char *sum, uint64_t *sumLen);
// 1 at infinity, 0 otherwise (a point given as X || Y never is).
uint32_t CommUtil_ec_point_is_infinity_ex(uint8_t type, const unsigned char *point, uint64_t pointLen);
// ECDSA: signs the digest (low s, canonical r and s); a given public key must
// match the private key and checks every signature. Ed25519: signs the
// message itself (any non-zero length); the public key is not used.
uint32_t CommUtil_ec_signature_ex(uint8_t type, const unsigned char *priv, uint64_t privLen,
                                  const unsigned char *pub, uint64_t pubLen, const unsigned char *data,
                                  uint64_t dataLen, unsigned char *sig, uint64_t *sigLen);
// ECDSA (secp256k1 and P-256 only): a 32-byte digest, high s accepted.
// Ed25519: a message of any non-zero length.
uint32_t CommUtil_ec_verify_signature_ex(uint8_t type, const unsigned char *pub, uint64_t pubLen,
                                         const unsigned char *data, uint64_t dataLen, const unsigned char *sig,
                                         uint64_t sigLen);
// The public key of an ECDSA signature (secp256k1 and P-256), recovery id 0 or 1.
uint32_t CommUtil_ec_recover_public_ex(uint8_t type, uint8_t recId, const unsigned char *digest,
                                       uint64_t digestLen, const unsigned char *sig, uint64_t sigLen,
                                       unsigned char *pub, uint64_t *pubLen);
uint32_t CommUtil_ec_get_order_ex(uint8_t type, unsigned char *order, uint64_t *orderLen);

// ---- The functions the key-type entries reach ----------------------------------------------
// curve: OpenSSL's curve number (NID_secp256k1, NID_X9_62_prime256v1, NID_sm2).
uint32_t CommUtil_Inner_ec_private2public(int curve, const unsigned char *priv, uint64_t privLen,
                                          unsigned char *pub, uint64_t *pubLen);
uint32_t CommUtil_Inner_ec_point2compress(int curve, const unsigned char *point, uint64_t pointLen,
                                          unsigned char *out, uint64_t *outLen);
uint32_t CommUtil_Inner_ec_compress2point(int curve, const unsigned char *in, uint64_t inLen,
                                          unsigned char *point, uint64_t *pointLen);
uint32_t CommUtil_Inner_ec_point_add(int curve, const unsigned char *a, uint64_t aLen, const unsigned char *b,
                                     uint64_t bLen, unsigned char *sum, uint64_t *sumLen);
uint32_t CommUtil_Inner_ec_point_is_infinity(int curve, const unsigned char *point, uint64_t pointLen);
uint32_t CommUtil_Inner_ec_get_order(int curve, unsigned char *order, uint64_t *orderLen);
uint32_t CommUtil_Inner_ec_signature(int curve, const unsigned char *priv, uint64_t privLen,
                                     const unsigned char *pub, uint64_t pubLen, const unsigned char *digest,
                                     uint64_t digestLen, unsigned char *sig, uint64_t *sigLen);
uint32_t CommUtil_Inner_ec_verify_signature(int curve, const unsigned char *pub, uint64_t pubLen,
                                            const unsigned char *digest, uint64_t digestLen,
                                            const unsigned char *sig, uint64_t sigLen);
uint32_t CommUtil_Inner_ec_recover_public(int curve, uint8_t recId, const unsigned char *digest,
                                          uint64_t digestLen, const unsigned char *sig, uint64_t sigLen,
                                          unsigned char *pub, uint64_t *pubLen);
// 1 when r and s each begin with a byte below 0x80 and, where that byte is 0,
// the next is 0x80 or above; 0 otherwise; 0x80000002 for a missing block or
// a length other than 64.
uint32_t CommUtil_Inner_ec_is_canonical(const unsigned char *sig, uint64_t sigLen);

// Ed25519. The size query of the public key answers 64 (the room asked for);
// 32 bytes are written and 32 stored.
uint32_t CommUtil_Inner_ed_private2public(const unsigned char *priv, uint64_t privLen, unsigned char *pub,
                                          uint64_t *pubLen);
// extra/extraLen: not used by the signature; when extra is given its length
// must not be 0.
uint32_t CommUtil_Inner_ed_signature(const unsigned char *priv, uint64_t privLen, const unsigned char *extra,
                                     uint64_t extraLen, const unsigned char *msg, uint64_t msgLen,
                                     unsigned char *sig, uint64_t *sigLen);
uint32_t CommUtil_Inner_ed_verify_signature(const unsigned char *pub, uint64_t pubLen, const unsigned char *msg,
                                            uint64_t msgLen, const unsigned char *sig, uint64_t sigLen);

// BLS12-381, the basic scheme with public keys in G1 and the ciphersuite tag
// "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_". A private key of 0 or not
// below r gives 0x80000002; a point that does not decode (off the curve, a
// bad encoding) 0x8000000C. Points handed to compress, add and the infinity
// test need not lie in the prime-order subgroup; verification refuses a public
// key at infinity or outside G1's subgroup and a signature outside G2's with
// 0x8000000D, as it does a signature that does not verify.
uint32_t CommUtil_Inner_blst_private2public(const unsigned char *priv, uint64_t privLen, unsigned char *pub,
                                            uint64_t *pubLen);
// 96 serialised bytes (without the compression flag) to 48.
uint32_t CommUtil_Inner_blst_point2compress(const unsigned char *point, uint64_t pointLen, unsigned char *out,
                                            uint64_t *outLen);
// 48 compressed bytes to 96.
uint32_t CommUtil_Inner_blst_compress2point(const unsigned char *in, uint64_t inLen, unsigned char *point,
                                            uint64_t *pointLen);
// The sum of two compressed points, compressed (the identity as 0xc0 then zeros).
uint32_t CommUtil_Inner_blst_point_add(const unsigned char *a, uint64_t aLen, const unsigned char *b,
                                       uint64_t bLen, unsigned char *sum, uint64_t *sumLen);
// 1 when the compressed point is the identity, else 0.
uint32_t CommUtil_Inner_blst_point_is_infinity(const unsigned char *point, uint64_t pointLen);
// The message (non-empty) hashed to G2 with the tag, times the private key.
uint32_t CommUtil_Inner_blst_signature(const unsigned char *priv, uint64_t privLen, const unsigned char *msg,
                                       uint64_t msgLen, unsigned char *sig, uint64_t *sigLen);
uint32_t CommUtil_Inner_blst_verify_signature(const unsigned char *pub, uint64_t pubLen, const unsigned char *msg,
                                              uint64_t msgLen, const unsigned char *sig, uint64_t sigLen);
}
