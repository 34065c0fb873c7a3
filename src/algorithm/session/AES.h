// AES (FIPS-197) of the host fingerprint algorithm, in the ECB, CBC, OFB,
// CFB-128 and CTR modes of SP 800-38A, working in place on whole 16-byte
// blocks. Key lengths 16..39 bytes are accepted (Nk = length / 4; 10, 12 or
// 14 rounds); only 16, 24 and 32 give standard AES.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AES_MODE_ECB = 1,
    AES_MODE_CBC = 2,
    AES_MODE_OFB = 3,
    AES_MODE_CFB = 4,
    AES_MODE_CTR = 5,
};

// Status of AESEncrypt / AESDecrypt.
enum {
    AES_OK = 0,
    AES_ERR_PARAM = -1, // key length outside 16..39, unknown mode or a missing buffer; data untouched
};

// Encrypt / decrypt the whole blocks of data in place; a trailing part shorter
// than one block is left as it was. iv (16 bytes) is read for modes 2..5 and
// never written; ECB ignores it.
int32_t AESEncrypt(uint8_t *data, const uint8_t *key, uint32_t data_len, uint32_t key_len, const uint8_t *iv,
                   int32_t mode);
int32_t AESDecrypt(uint8_t *data, const uint8_t *key, uint32_t data_len, uint32_t key_len, const uint8_t *iv,
                   int32_t mode);

// CBC with a fixed IV of the algorithm; return 1.
int32_t QVBAESCipher(uint8_t *data, const uint8_t *key, uint32_t key_len, uint32_t data_len);
int32_t QVBAESDeCipher(uint8_t *data, const uint8_t *key, uint32_t key_len, uint32_t data_len);

// Building blocks, exposed for the tests.
// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
uint8_t Multiplication(uint8_t a, uint8_t b);
// Key schedule into round_keys (at least 60 words); returns the round count
// (10, 12 or 14), or 0 for a key length outside 16..39. With inverse set,
// round keys 1 .. Nr-1 go through InvMixColumns (equivalent inverse cipher).
int32_t KeyExpan32(const uint8_t *key, uint32_t key_len, uint32_t *round_keys, int32_t inverse);
// The same schedule on bytes (4 bytes per word, at least 240 bytes).
int32_t KeyExpan(const uint8_t *key, uint32_t key_len, uint8_t *round_keys, int32_t inverse);
// InvMixColumns of one column given as bytes (in place) or as a big-endian word.
void MatrixMultiplication(uint8_t column[4]);
uint32_t MatrixMultiplication32(uint32_t column);
// Adds 1 to an n-byte big-endian number in place; all ones wrap to zeros.
void ArrayIncrement(uint8_t *bytes, uint32_t n);

#ifdef __cplusplus
}
#endif
