// Decision data: the learning policy and the match order that the algorithm
// carries from one run to the next as a 64-byte AES-192 (ECB) record, and the
// older dynamic-threshold routines with their own globals.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define G3_DECISION_DATA_SIZE 64
// Magic, seven policy words and five match-order entries.
#define G3_DECISION_DATA_USED 36

// Learning policy: word 0 match threshold in effect, 1 accuracy level (read
// as int16), 2 and 3 kept, 4 learning threshold in effect, 5 verify_param
// copy, 6 kept.
extern uint16_t g_learning_policy[7];
// Verify-database slots in comparison order.
extern int32_t g_match_index_array[5];

// Builds, encrypts and copies the first min(length, 64) bytes of the record
// to out. Returns 0; when the record cannot be encrypted (no key) 64 zero
// bytes are written instead (they load as no record).
int32_t g3_encrypt_decision_data(uint8_t *out, int32_t length);
// Decrypts and loads a record. A record shorter than 64 bytes is no record.
// Returns 0, -1010 when the record is not valid (the sensor's defaults are
// loaded then), or -1022 when there is no option record to load against.
int32_t g3_decrypt_decision_data(const uint8_t *in, int32_t length);
// Writes magic, policy words and match order into a plain 64-byte record.
void g3_push_decision_data(uint8_t *record);
// Copies the first 36 bytes of a decrypted record when it starts with 'A',
// 'E'; 0, else -1 and nothing copied.
int32_t g3_pop_decision_data(const uint8_t *in, uint8_t *out);
// Loads the policy words, and the match order when check_match_idx_array
// accepts it, from a plain record.
void g3_set_decision_data(const uint8_t *record);
// 1 when the five stored entries are a rearrangement of the current five.
int32_t check_match_idx_array(const int32_t *stored, const int32_t *current);

// Dynamic thresholds (older routines).
extern int32_t g_lower_threshold;
extern int32_t g_upper_threshold;
extern int32_t g_matching_threshold;
extern int32_t g_accuracy_level;
extern int32_t g_default_level;
extern int32_t g_learning_low_th;
extern int32_t g_learning_upper_th;
extern int32_t g_level_0_lower, g_level_0_upper;
extern int32_t g_level_1_lower, g_level_1_upper;
extern int32_t g_level_2_lower, g_level_2_upper;
extern int32_t g_level_3_lower, g_level_3_upper;

int32_t set_accuracy_level(int32_t level);
int32_t IsUnderAttack(int32_t threshold);
int32_t can_learning(int32_t score, int32_t threshold);
int32_t dyth(int32_t threshold, int32_t score, int32_t *state);

#ifdef __cplusplus
}
#endif
