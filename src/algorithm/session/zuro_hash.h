// The damage check of the algorithm's stored records: a 16-byte state that
// starts as HASH_TBL and has every data byte i XORed into state byte i mod 16.
// It detects damage, not tampering: there is no key.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define G3_HASH_STATE_SIZE 16

// Initial value of the state.
extern const uint8_t HASH_TBL[G3_HASH_STATE_SIZE];

// Folds length bytes of data (none when data is null) into a fresh state and
// writes it to state.
void zuro_hash(const uint8_t *data, size_t length, uint8_t state[G3_HASH_STATE_SIZE]);
// Sum of the 16 state bytes of data, 0..4080; used in log lines only.
int32_t hash_value(const uint8_t *data, size_t length);

#ifdef __cplusplus
}
#endif
