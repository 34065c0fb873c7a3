// Table-driven AES of the host algorithm. The tables come from
// tools/tables/gen_aes_tables.py; the cipher keeps no state between calls and
// wipes its round keys before returning.
#include "AES.h"

#include <string.h>

namespace {

#include "AES_tables.inc"

// Every mode works on whole 16-byte blocks. run divides data_len by this value and leaves the
// remainder as it was, so 40 bytes give 2 blocks and 8 trailing bytes untouched.
constexpr uint32_t kBlock = 16;
// This is the largest schedule: 14 rounds need 4 x (14 + 1) = 60 words, while 10 and 12 rounds use
// 44 and 52.
constexpr uint32_t kMaxRoundKeyWords = 60;

// IV of the two CBC wrappers: a constant of ours, built from two halves.
constexpr uint64_t kWrapperIvHigh = 0x5A75726F47334956ULL;
// wrapper_iv puts the high half into bytes 0..7 and the low half into bytes 8..15, most
// significant byte first.
constexpr uint64_t kWrapperIvLow = 0x0F1E2D3C4B5A6978ULL;

// Reads four bytes as one big-endian word, so bytes 01 02 03 04 give 0x01020304. The cipher state
// and the round keys are all held as such words.
inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Runs each of the four bytes of a word through the S-box on its own. Only the key schedule uses
// it.
inline uint32_t sub_word(uint32_t w)
{
    return (uint32_t(kAesSbox[w >> 24]) << 24) | (uint32_t(kAesSbox[(w >> 16) & 0xFF]) << 16) |
           (uint32_t(kAesSbox[(w >> 8) & 0xFF]) << 8) | uint32_t(kAesSbox[w & 0xFF]);
}

inline uint32_t rot_word(uint32_t w)
{
    // Rotates left by one byte, so 0x01020304 becomes 0x02030401.
    return (w << 8) | (w >> 24);
}

// Maps a key length in bytes to a round count and also serves as the length check. 16..23 give 10
// rounds, 24..31 give 12, 32..39 give 14, and any other length gives 0, which callers treat as a
// bad parameter.
int32_t rounds_for(uint32_t key_len)
{
    if (key_len < 16 || key_len > 39) {
        return 0;
    }
    return key_len < 24 ? 10 : (key_len < 32 ? 12 : 14);
}

void wipe(void *p, size_t n)
{
    // explicit_bzero keeps the clearing of round keys and keystream from being dropped as a dead
    // store before the buffer leaves scope.
    explicit_bzero(p, n);
}

// One block forward: Nr rounds with the round tables, the last without MixColumns.
void RijndaelCipher(const uint32_t *rk, int32_t nr, const uint8_t in[16], uint8_t out[16])
{
    // Round 0 is AddRoundKey alone. All four input words are loaded before anything is stored, so
    // in and out may be the same buffer, which the in-place callers rely on.
    uint32_t s0 = load_be32(in) ^ rk[0];
    uint32_t s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2];
    uint32_t s3 = load_be32(in + 12) ^ rk[3];
    for (int32_t r = 1; r < nr; ++r) {
        const uint32_t *k = rk + 4 * r;
        // Each Te lookup covers SubBytes and MixColumns for one byte. Taking the top byte from s0,
        // the next byte from s1 and so on is ShiftRows: row r of an output column comes from the
        // column r places to the right.
        uint32_t t0 = kAesTe0[s0 >> 24] ^ kAesTe1[(s1 >> 16) & 0xFF] ^ kAesTe2[(s2 >> 8) & 0xFF] ^ kAesTe3[s3 & 0xFF] ^ k[0];
        uint32_t t1 = kAesTe0[s1 >> 24] ^ kAesTe1[(s2 >> 16) & 0xFF] ^ kAesTe2[(s3 >> 8) & 0xFF] ^ kAesTe3[s0 & 0xFF] ^ k[1];
        uint32_t t2 = kAesTe0[s2 >> 24] ^ kAesTe1[(s3 >> 16) & 0xFF] ^ kAesTe2[(s0 >> 8) & 0xFF] ^ kAesTe3[s1 & 0xFF] ^ k[2];
        uint32_t t3 = kAesTe0[s3 >> 24] ^ kAesTe1[(s0 >> 16) & 0xFF] ^ kAesTe2[(s1 >> 8) & 0xFF] ^ kAesTe3[s2 & 0xFF] ^ k[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The final round uses the plain S-box and round key Nr. That key starts at word 4 x Nr, which
    // is word 40 for 10 rounds.
    const uint32_t *k = rk + 4 * nr;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t key) {
        return ((uint32_t(kAesSbox[a >> 24]) << 24) | (uint32_t(kAesSbox[(b >> 16) & 0xFF]) << 16) |
                (uint32_t(kAesSbox[(c >> 8) & 0xFF]) << 8) | uint32_t(kAesSbox[d & 0xFF])) ^
               key;
    };
    store_be32(out, last(s0, s1, s2, s3, k[0]));
    store_be32(out + 4, last(s1, s2, s3, s0, k[1]));
    store_be32(out + 8, last(s2, s3, s0, s1, k[2]));
    store_be32(out + 12, last(s3, s0, s1, s2, k[3]));
}

// One block inverse (equivalent inverse cipher): rk is the schedule with
// round keys 1 .. Nr-1 passed through InvMixColumns, used from round Nr down.
void RijndaelDecipher(const uint32_t *rk, int32_t nr, const uint8_t in[16], uint8_t out[16])
{
    // Starts from round key Nr and walks down to round 1. The Td tables combine InvSubBytes and
    // InvMixColumns, so the middle round keys must already have gone through InvMixColumns, which
    // means KeyExpan32 was called with inverse set.
    const uint32_t *k = rk + 4 * nr;
    uint32_t s0 = load_be32(in) ^ k[0];
    uint32_t s1 = load_be32(in + 4) ^ k[1];
    uint32_t s2 = load_be32(in + 8) ^ k[2];
    uint32_t s3 = load_be32(in + 12) ^ k[3];
    for (int32_t r = nr - 1; r > 0; --r) {
        k = rk + 4 * r;
        // Inverse ShiftRows shifts the other way: row r comes from the column r places to the
        // left, so s3, s2 and s1 follow s0.
        uint32_t t0 = kAesTd0[s0 >> 24] ^ kAesTd1[(s3 >> 16) & 0xFF] ^ kAesTd2[(s2 >> 8) & 0xFF] ^ kAesTd3[s1 & 0xFF] ^ k[0];
        uint32_t t1 = kAesTd0[s1 >> 24] ^ kAesTd1[(s0 >> 16) & 0xFF] ^ kAesTd2[(s3 >> 8) & 0xFF] ^ kAesTd3[s2 & 0xFF] ^ k[1];
        uint32_t t2 = kAesTd0[s2 >> 24] ^ kAesTd1[(s1 >> 16) & 0xFF] ^ kAesTd2[(s0 >> 8) & 0xFF] ^ kAesTd3[s3 & 0xFF] ^ k[2];
        uint32_t t3 = kAesTd0[s3 >> 24] ^ kAesTd1[(s2 >> 16) & 0xFF] ^ kAesTd2[(s1 >> 8) & 0xFF] ^ kAesTd3[s0 & 0xFF] ^ k[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t key) {
        return ((uint32_t(kAesInvSbox[a >> 24]) << 24) | (uint32_t(kAesInvSbox[(b >> 16) & 0xFF]) << 16) |
                (uint32_t(kAesInvSbox[(c >> 8) & 0xFF]) << 8) | uint32_t(kAesInvSbox[d & 0xFF])) ^
               key;
    };
    // The last step uses the inverse S-box and round key 0, which is never transformed.
    store_be32(out, last(s0, s3, s2, s1, rk[0]));
    store_be32(out + 4, last(s1, s0, s3, s2, rk[1]));
    store_be32(out + 8, last(s2, s1, s0, s3, rk[2]));
    store_be32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

inline void xor_block(uint8_t *dst, const uint8_t *src)
{
    for (uint32_t i = 0; i < kBlock; ++i) {
        dst[i] ^= src[i];
    }
}

void AESEncrypt_ECB(uint8_t *data, uint32_t blocks, const uint32_t *rk, int32_t nr)
{
    for (uint32_t b = 0; b < blocks; ++b) {
        RijndaelCipher(rk, nr, data + b * kBlock, data + b * kBlock);
    }
}

void AESDecrypt_ECB(uint8_t *data, uint32_t blocks, const uint32_t *rk, int32_t nr)
{
    for (uint32_t b = 0; b < blocks; ++b) {
        RijndaelDecipher(rk, nr, data + b * kBlock, data + b * kBlock);
    }
}

// Each plaintext block is XORed with the previous ciphertext block before enciphering; the first
// block uses the IV. prev can point into data because that block already holds its final
// ciphertext, and iv itself is only read.
void AESEncrypt_CBC(uint8_t *data, uint32_t blocks, const uint32_t *rk, int32_t nr, const uint8_t *iv)
{
    const uint8_t *prev = iv;
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t *blk = data + b * kBlock;
        xor_block(blk, prev);
        RijndaelCipher(rk, nr, blk, blk);
        prev = blk;
    }
}

// Deciphering in place overwrites the ciphertext that the next block needs as its chaining value.
// Each block is therefore copied to cur first and moved to prev afterwards.
void AESDecrypt_CBC(uint8_t *data, uint32_t blocks, const uint32_t *rk, int32_t nr, const uint8_t *iv)
{
    uint8_t prev[kBlock];
    uint8_t cur[kBlock];
    memcpy(prev, iv, kBlock);
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t *blk = data + b * kBlock;
        memcpy(cur, blk, kBlock);
        RijndaelDecipher(rk, nr, blk, blk);
        xor_block(blk, prev);
        memcpy(prev, cur, kBlock);
    }
}

// The keystream is the IV enciphered again and again, without regard to the data, so this same
// function also decrypts. run calls it in both directions with a forward schedule.
void AESEncrypt_OFB(uint8_t *data, uint32_t blocks, const uint32_t *rk, int32_t nr, const uint8_t *iv)
{
    uint8_t state[kBlock];
    memcpy(state, iv, kBlock);
    for (uint32_t b = 0; b < blocks; ++b) {
        RijndaelCipher(rk, nr, state, state);
        xor_block(data + b * kBlock, state);
    }
    wipe(state, sizeof state);
}

// The feedback for the next block is the ciphertext just produced, copied out of the block after
// the XOR.
void AESEncrypt_CFB(uint8_t *data, uint32_t blocks, const uint32_t *rk, int32_t nr, const uint8_t *iv)
{
    uint8_t state[kBlock];
    memcpy(state, iv, kBlock);
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t *blk = data + b * kBlock;
        RijndaelCipher(rk, nr, state, state);
        xor_block(blk, state);
        memcpy(state, blk, kBlock);
    }
    wipe(state, sizeof state);
}

// Here the feedback is the incoming ciphertext. It is saved in cipher before the XOR turns the
// block into plaintext. The forward cipher is used, not the inverse.
void AESDecrypt_CFB(uint8_t *data, uint32_t blocks, const uint32_t *rk, int32_t nr, const uint8_t *iv)
{
    uint8_t state[kBlock];
    uint8_t cipher[kBlock];
    memcpy(state, iv, kBlock);
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t *blk = data + b * kBlock;
        memcpy(cipher, blk, kBlock);
        RijndaelCipher(rk, nr, state, state);
        xor_block(blk, state);
        memcpy(state, cipher, kBlock);
    }
    wipe(state, sizeof state);
}

// Enciphers the counter into pad, XORs pad into the block, then adds 1 to the whole 16-byte
// counter as a big-endian number. An IV ending in FF continues with 00 and carries into the byte
// before it. Encrypting and decrypting are the same operation.
void AESEncrypt_CTR(uint8_t *data, uint32_t blocks, const uint32_t *rk, int32_t nr, const uint8_t *iv)
{
    uint8_t counter[kBlock];
    uint8_t pad[kBlock];
    memcpy(counter, iv, kBlock);
    for (uint32_t b = 0; b < blocks; ++b) {
        RijndaelCipher(rk, nr, counter, pad);
        xor_block(data + b * kBlock, pad);
        ArrayIncrement(counter, kBlock);
    }
    wipe(pad, sizeof pad);
}

bool mode_known(int32_t mode)
{
    // This check relies on the mode values forming the unbroken range 1..5.
    return mode >= AES_MODE_ECB && mode <= AES_MODE_CTR;
}

int32_t run(uint8_t *data, const uint8_t *key, uint32_t data_len, uint32_t key_len, const uint8_t *iv, int32_t mode,
            bool encrypt)
{
    // Key length, mode and key are checked before data_len, so a bad key is reported even for
    // empty data.
    if (rounds_for(key_len) == 0 || !mode_known(mode) || key == nullptr) {
        return AES_ERR_PARAM;
    }
    const uint32_t blocks = data_len / kBlock;
    // Fewer than 16 bytes means there is nothing to do. AES_OK comes back before data and iv are
    // checked, so null buffers pass in that case.
    if (blocks == 0) {
        return AES_OK;
    }
    // ECB never reads iv, so only the other four modes require it.
    if (data == nullptr || (mode != AES_MODE_ECB && iv == nullptr)) {
        return AES_ERR_PARAM;
    }
    // Only ECB and CBC decryption run the inverse cipher.
    const bool inverse = !encrypt && (mode == AES_MODE_ECB || mode == AES_MODE_CBC);
    // rk starts zeroed and is wiped after use. KeyExpan32 returns a nonzero round count here
    // because the length and the key pointer were already checked.
    uint32_t rk[kMaxRoundKeyWords] = {};
    // The inverse schedule is built only when RijndaelDecipher will run. OFB, CFB and CTR use the
    // forward cipher in both directions.
    const int32_t nr = KeyExpan32(key, key_len, rk, inverse ? 1 : 0);
    switch (mode) {
    case AES_MODE_ECB:
        (encrypt ? AESEncrypt_ECB : AESDecrypt_ECB)(data, blocks, rk, nr);
        break;
    case AES_MODE_CBC:
        (encrypt ? AESEncrypt_CBC : AESDecrypt_CBC)(data, blocks, rk, nr, iv);
        break;
    case AES_MODE_OFB:
        AESEncrypt_OFB(data, blocks, rk, nr, iv);
        break;
    case AES_MODE_CFB:
        (encrypt ? AESEncrypt_CFB : AESDecrypt_CFB)(data, blocks, rk, nr, iv);
        break;
    // After mode_known, CTR is the only value that can reach this branch.
    default:
        AESEncrypt_CTR(data, blocks, rk, nr, iv);
        break;
    }
    wipe(rk, sizeof rk);
    return AES_OK;
}

void wrapper_iv(uint8_t iv[16])
{
    for (int i = 0; i < 8; ++i) {
        // Shifts by 56, 48 and so on down to 0, taking the most significant byte first.
        iv[i] = uint8_t(kWrapperIvHigh >> (56 - 8 * i));
        iv[8 + i] = uint8_t(kWrapperIvLow >> (56 - 8 * i));
    }
}

} // namespace

extern "C" {

// Shift-and-add multiply: for each set bit of b, XOR the current a into r, then double a and
// reduce by 0x1B when its top bit falls out. For 0x57 x 0x83, r becomes 0x57, then 0xF9, and
// finally 0xF9 ^ 0x38 = 0xC1.
uint8_t Multiplication(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) {
            r ^= a;
        }
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return r;
}

void MatrixMultiplication(uint8_t c[4])
{
    // All four bytes are read before any is written, so the column can be replaced in place. The
    // coefficients 0E, 0B, 0D and 09 rotate one place per row.
    const uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
    c[0] = Multiplication(a0, 0x0E) ^ Multiplication(a1, 0x0B) ^ Multiplication(a2, 0x0D) ^ Multiplication(a3, 0x09);
    c[1] = Multiplication(a0, 0x09) ^ Multiplication(a1, 0x0E) ^ Multiplication(a2, 0x0B) ^ Multiplication(a3, 0x0D);
    c[2] = Multiplication(a0, 0x0D) ^ Multiplication(a1, 0x09) ^ Multiplication(a2, 0x0E) ^ Multiplication(a3, 0x0B);
    c[3] = Multiplication(a0, 0x0B) ^ Multiplication(a1, 0x0D) ^ Multiplication(a2, 0x09) ^ Multiplication(a3, 0x0E);
}

uint32_t MatrixMultiplication32(uint32_t w)
{
    // Td[InvSbox^-1(x)] is InvMixColumns of x in one row, so Td of Sbox[x] works as a lookup.
    return kAesTd0[kAesSbox[w >> 24]] ^ kAesTd1[kAesSbox[(w >> 16) & 0xFF]] ^ kAesTd2[kAesSbox[(w >> 8) & 0xFF]] ^
           kAesTd3[kAesSbox[w & 0xFF]];
}

int32_t KeyExpan32(const uint8_t *key, uint32_t key_len, uint32_t *w, int32_t inverse)
{
    const int32_t nr = rounds_for(key_len);
    if (nr == 0 || key == nullptr || w == nullptr) {
        return 0;
    }
    // The first Nk words are the key itself, read big-endian. Because Nk = key_len / 4, up to 3
    // trailing bytes are never read; a 39-byte key uses 36 bytes.
    const uint32_t nk = key_len / 4;
    const uint32_t total = 4 * uint32_t(nr + 1);
    for (uint32_t i = 0; i < nk && i < total; ++i) {
        w[i] = load_be32(key + 4 * i);
    }
    // Each later word is the word Nk places back XOR the previous word. At every multiple of Nk,
    // the previous word is rotated, substituted and XORed with a round constant. When Nk is above
    // 6, the word four past such a point is substituted as well. A 16-byte key fills words 4..43
    // and uses Rcon entries 0..9.
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = sub_word(rot_word(t)) ^ kAesRcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    if (inverse) {
        // Only words 4..4Nr-1 are transformed, which are round keys 1 to Nr-1. For 10 rounds,
        // words 0..3 and 40..43 stay as they are, because the decipher adds them outside the
        // InvMixColumns rounds.
        for (uint32_t i = 4; i < 4 * uint32_t(nr); ++i) {
            w[i] = MatrixMultiplication32(w[i]);
        }
    }
    return nr;
}

// Builds the forward word schedule and then stores it byte by byte. With inverse set, each 4-byte
// word of round keys 1..Nr-1 goes through the byte form of InvMixColumns, giving the big-endian
// bytes of the inverse KeyExpan32 schedule.
int32_t KeyExpan(const uint8_t *key, uint32_t key_len, uint8_t *round_keys, int32_t inverse)
{
    uint32_t w[kMaxRoundKeyWords] = {};
    const int32_t nr = KeyExpan32(key, key_len, w, 0);
    if (nr == 0 || round_keys == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < 4 * uint32_t(nr + 1); ++i) {
        store_be32(round_keys + 4 * i, w[i]);
        if (inverse && i >= 4 && i < 4 * uint32_t(nr)) {
            MatrixMultiplication(round_keys + 4 * i);
        }
    }
    wipe(w, sizeof w);
    return nr;
}

void ArrayIncrement(uint8_t *bytes, uint32_t n)
{
    // Adds 1 at the last byte and carries towards byte 0 only while a byte wraps to 0, so ...01 FF
    // becomes ...02 00. With n = 0 nothing changes.
    for (uint32_t i = n; i > 0; --i) {
        if (++bytes[i - 1] != 0) {
            return;
        }
    }
}

int32_t AESEncrypt(uint8_t *data, const uint8_t *key, uint32_t data_len, uint32_t key_len, const uint8_t *iv,
                   int32_t mode)
{
    return run(data, key, data_len, key_len, iv, mode, true);
}

int32_t AESDecrypt(uint8_t *data, const uint8_t *key, uint32_t data_len, uint32_t key_len, const uint8_t *iv,
                   int32_t mode)
{
    return run(data, key, data_len, key_len, iv, mode, false);
}

int32_t QVBAESCipher(uint8_t *data, const uint8_t *key, uint32_t key_len, uint32_t data_len)
{
    // The IV is rebuilt in a local buffer on each call. The result is 1 whatever AESEncrypt
    // returns.
    uint8_t iv[kBlock];
    wrapper_iv(iv);
    AESEncrypt(data, key, data_len, key_len, iv, AES_MODE_CBC);
    return 1;
}

int32_t QVBAESDeCipher(uint8_t *data, const uint8_t *key, uint32_t key_len, uint32_t data_len)
{
    // Uses the same key length rules and the same IV as QVBAESCipher, so it opens what that
    // function sealed with the same key.
    uint8_t iv[kBlock];
    wrapper_iv(iv);
    AESDecrypt(data, key, data_len, key_len, iv, AES_MODE_CBC);
    return 1;
}

} // extern "C"
