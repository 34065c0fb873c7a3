// Symmetric ciphers, digests, MACs and encodings over OpenSSL 3 EVP, libb2
// and a small Keccak of our own. One calling pattern throughout: plain byte
// buffers in, a caller's output buffer with an in/out length (room on entry,
// bytes produced on return), a platform-utility code (UtilRet) as result.
// Keys and IVs are raw bytes of the cipher's fixed length.
#pragma once
#include <cstdint>

extern "C" {

// ---- Block and stream ciphers -------------------------------------------
// padding: non-zero switches PKCS#7 padding on (block modes only; OFB and CFB
// ignore it). encrypt: non-zero encrypts, 0 decrypts.
// Room needed in *outLen on entry: encryption with padding, the input rounded
// up to the next whole block (a whole block grows by one); every other case,
// the input length. Less gives 0x8000000B before anything is written.
// Missing key, IV (where the mode has one), input, output or length, or an
// empty input: 0x80000002. A cipher the system's OpenSSL lacks: 0x80000009.
// Set-up 0x8000000C, update 0x8000000E, final step (bad padding, partial
// block without padding) 0x8000000D; on failure no output byte is kept.
uint32_t CommUtil_aes256_ecb(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                             unsigned char *out, uint64_t *outLen, int padding, int encrypt);
uint32_t CommUtil_aes256_cbc(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                             uint64_t inLen, unsigned char *out, uint64_t *outLen, int padding, int encrypt);
uint32_t CommUtil_aes128_ecb(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                             unsigned char *out, uint64_t *outLen, int padding, int encrypt);
uint32_t CommUtil_aes128_cbc(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                             uint64_t inLen, unsigned char *out, uint64_t *outLen, int padding, int encrypt);
uint32_t CommUtil_3des_ede3_ecb(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                                unsigned char *out, uint64_t *outLen, int padding, int encrypt);
// The IV is required: no caller's wire format fixes one, so none is assumed.
uint32_t CommUtil_3des_ede3_cbc(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                                uint64_t inLen, unsigned char *out, uint64_t *outLen, int padding,
                                int encrypt);
uint32_t CommUtil_sm4_ecb(const unsigned char *key, const unsigned char *in, uint64_t inLen,
                          unsigned char *out, uint64_t *outLen, int padding, int encrypt);
uint32_t CommUtil_sm4_cbc(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                          uint64_t inLen, unsigned char *out, uint64_t *outLen, int padding, int encrypt);
uint32_t CommUtil_sm4_ofb(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                          uint64_t inLen, unsigned char *out, uint64_t *outLen, int padding, int encrypt);
// CFB with 128-bit feedback.
uint32_t CommUtil_sm4_cfb(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                          uint64_t inLen, unsigned char *out, uint64_t *outLen, int padding, int encrypt);

// ---- DES MAC --------------------------------------------------------------
// Single-DES CBC under key bytes 0-7 and the 8-byte IV over the data (a whole
// number of 8-byte blocks, else 0x8000000D), then the last block is decrypted
// under bytes 8-15 and encrypted under bytes 16-23: the 8-byte MAC. With
// bytes 16-23 equal to 0-7 this is ISO/IEC 9797-1 MAC algorithm 3 (retail MAC).
// Single DES lives in OpenSSL's legacy provider; without it: 0x80000009.
uint32_t CommUtil_2des_mac8(const unsigned char *key, const unsigned char *iv, const unsigned char *data,
                            uint64_t dataLen, unsigned char *out, uint64_t *outLen);

// ---- Digests ----------------------------------------------------------------
// out == nullptr asks only for the size (20, 32, 64, 20, 32). The data may be
// empty; the length pointer is required.
uint32_t CommUtil_sha1(const unsigned char *data, uint64_t dataLen, unsigned char *out, uint64_t *outLen);
uint32_t CommUtil_sha256(const unsigned char *data, uint64_t dataLen, unsigned char *out, uint64_t *outLen);
uint32_t CommUtil_sha512(const unsigned char *data, uint64_t dataLen, unsigned char *out, uint64_t *outLen);
uint32_t CommUtil_ripemd160(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                            uint64_t *outLen);
uint32_t CommUtil_sm3(const unsigned char *data, uint64_t dataLen, unsigned char *out, uint64_t *outLen);

// ---- HMACs ------------------------------------------------------------------
// The message must be non-empty; out == nullptr asks only for the size.
uint32_t CommUtil_hmac_sha1(const unsigned char *key, uint64_t keyLen, const unsigned char *msg,
                            uint64_t msgLen, unsigned char *out, uint64_t *outLen);
uint32_t CommUtil_hmac_sha256(const unsigned char *key, uint64_t keyLen, const unsigned char *msg,
                              uint64_t msgLen, unsigned char *out, uint64_t *outLen);
uint32_t CommUtil_hmac_sha512(const unsigned char *key, uint64_t keyLen, const unsigned char *msg,
                              uint64_t msgLen, unsigned char *out, uint64_t *outLen);

// ---- Keccak -------------------------------------------------------------------
// Keccak with the original padding (0x01 ... 0x80), not FIPS 202 SHA-3.
typedef struct sha3_context {
    uint64_t saved;         // bytes of a partly filled lane, little-endian
    uint64_t s[25];         // the 1600-bit state, lane x + 5y at index x + 5y
    uint32_t byteIndex;     // bytes already in saved (0-7)
    uint32_t wordIndex;     // next lane to absorb into (0-24)
    uint32_t capacityWords; // 2 x digest bits / 64
} sha3_context;

void sha3_Init256(sha3_context *ctx);
void sha3_Init384(sha3_context *ctx);
void sha3_Init512(sha3_context *ctx);
void sha3_Update(sha3_context *ctx, const void *data, uint64_t len);
// Pads, permutes and lays the state out as bytes in place; the digest is the
// first 32, 48 or 64 of them.
const unsigned char *sha3_Finalize(sha3_context *ctx);
void keccakf(uint64_t s[25]);

// Keccak-256 of non-empty data; out == nullptr asks only for the size (32).
uint32_t CommUtil_sha3(const unsigned char *data, uint64_t dataLen, unsigned char *out, uint64_t *outLen);

// ---- PBKDF2 (PKCS #5, RFC 8018) -------------------------------------------------
// A pseudo-random function with the HMAC wrappers' signature.
typedef uint32_t (*CommUtil_PRF)(const unsigned char *key, uint64_t keyLen, const unsigned char *msg,
                                 uint64_t msgLen, unsigned char *out, uint64_t *outLen);
// Derives ceil(bits / 8) bytes into out. Room below that stores the size
// needed and gives 0x8000000B. On success *outLen is left as given; output
// past the derived key may hold the rest of the last block. prfLen must be
// the PRF's own output size.
uint32_t CommUtil_pbkdf2(CommUtil_PRF prf, uint64_t prfLen, const unsigned char *password,
                         uint64_t passwordLen, const unsigned char *salt, uint64_t saltLen,
                         uint32_t iterations, uint64_t bits, unsigned char *out, uint64_t *outLen);

// ---- Base64 -----------------------------------------------------------------------
// One line of text with "=" padding and a terminating NUL; the size counts
// the NUL. out == nullptr asks only for the size; too little room stores it
// and gives 0x8000000B.
uint32_t CommUtil_EncodeBase64(const unsigned char *in, uint64_t inLen, char *out, uint64_t *outLen);
// Line breaks and white space are skipped. A character outside the alphabet
// or a final group of fewer than four characters gives 0x8000000E.
uint32_t CommUtil_DecodeBase64(const char *in, uint64_t inLen, unsigned char *out, uint64_t *outLen);

// ---- BLAKE2b (RFC 7693, unkeyed) ------------------------------------------------------
// digestLen from 1 to 64; out (when given) must hold digestLen bytes.
uint32_t CommUtil_blake2b(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                          uint64_t digestLen);
}
