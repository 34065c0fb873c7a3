#include "zuro_hash.h"

extern "C" {

// The first 16 bytes of SHA-256's initial hash value: a constant with nothing
// chosen about it.
const uint8_t HASH_TBL[G3_HASH_STATE_SIZE] = {0x6A, 0x09, 0xE6, 0x67, 0xBB, 0x67, 0xAE, 0x85,
                                              0x3C, 0x6E, 0xF3, 0x72, 0xA5, 0x4F, 0xF5, 0x3A};

void zuro_hash(const uint8_t *data, size_t length, uint8_t state[G3_HASH_STATE_SIZE])
{
    uint8_t s[G3_HASH_STATE_SIZE];
    for (size_t k = 0; k < G3_HASH_STATE_SIZE; ++k) {
        s[k] = HASH_TBL[k];
    }
    if (data != nullptr) {
        // Whole 16-byte rows first (the compiler turns this into vector XORs),
        // then the tail.
        size_t i = 0;
        for (; i + G3_HASH_STATE_SIZE <= length; i += G3_HASH_STATE_SIZE) {
            for (size_t k = 0; k < G3_HASH_STATE_SIZE; ++k) {
                s[k] ^= data[i + k];
            }
        }
        for (size_t k = 0; i + k < length; ++k) {
            s[k] ^= data[i + k];
        }
    }
    for (size_t k = 0; k < G3_HASH_STATE_SIZE; ++k) {
        state[k] = s[k];
    }
}

int32_t hash_value(const uint8_t *data, size_t length)
{
    uint8_t s[G3_HASH_STATE_SIZE];
    zuro_hash(data, length, s);
    int32_t sum = 0;
    for (uint8_t b : s) {
        sum += b;
    }
    return sum;
}
}
