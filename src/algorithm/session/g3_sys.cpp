/*
 * Keeps the learning policy words and the match order, and moves them in and out of a sealed
 * 64-byte record. Encrypting runs push (magic, words and order into a zeroed buffer) and then AES
 * in ECB mode under the decision-data key. Decrypting reverses that, checks the magic and hands
 * the plain record to set_decision_data; when the record is missing, short or wrong it loads
 * defaults from the option record g_opt instead. The older threshold routines share
 * g_lower_threshold and g_upper_threshold: set_accuracy_level picks them, and dyth, can_learning
 * and IsUnderAttack compare against them.
 */
#include "g3_sys.h"

#include "AES.h"
#include "KernelSysLib.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_keys.h"

#include <string.h>

#define G3_LOG_FILE "g3_sys.cpp"

namespace {

constexpr uint8_t kMagic0 = 'A';
constexpr uint8_t kMagic1 = 'E';
// Seven 2-byte words fill bytes 2..15, so the order starts at 16; five 4-byte entries end at byte
// 35, which is why 36 bytes are in use.
constexpr size_t kWordsOffset = 2;
constexpr size_t kOrderOffset = 16;

// Little-endian on every host: 0x1234 is stored as 0x34, 0x12.
void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

uint16_t get_u16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

void put_i32(uint8_t *p, int32_t v)
{
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(u >> (8 * i));
    }
}

int32_t get_i32(const uint8_t *p)
{
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

// The keys are read at initialisation; a caller outside it loads them here.
bool key_ready()
{
    return g3_keys_loaded() != 0 || g3_load_keys() == 0;
}

} // namespace

extern "C" {

uint16_t g_learning_policy[7];
int32_t g_match_index_array[5] = {0, 1, 2, 3, 4};

int32_t g_lower_threshold = 46;
int32_t g_upper_threshold = 79;
int32_t g_matching_threshold = 47;
int32_t g_accuracy_level = 1;
int32_t g_default_level = 1;
int32_t g_learning_low_th = 65;
int32_t g_learning_upper_th = 150;
int32_t g_level_0_lower = 40, g_level_0_upper = 68;
int32_t g_level_1_lower = 46, g_level_1_upper = 79;
int32_t g_level_2_lower = 56, g_level_2_upper = 86;
int32_t g_level_3_lower = 86, g_level_3_upper = 87;

// Writes bytes 0..35 only, so the buffer must hold at least 36 bytes; encrypt passes a zeroed one,
// so bytes 36..63 are sealed as zeros.
void g3_push_decision_data(uint8_t *record)
{
    if (record == nullptr) {
        return;
    }
    record[0] = kMagic0;
    record[1] = kMagic1;
    for (int i = 0; i < 7; ++i) {
        put_u16(record + kWordsOffset + 2 * i, g_learning_policy[i]);
    }
    for (int i = 0; i < 5; ++i) {
        put_i32(record + kOrderOffset + 4 * i, g_match_index_array[i]);
    }
}

int32_t g3_pop_decision_data(const uint8_t *in, uint8_t *out)
{
    if (in == nullptr || out == nullptr || in[0] != kMagic0 || in[1] != kMagic1) {
        return -1;
    }
    memcpy(out, in, G3_DECISION_DATA_USED);
    return 0;
}

int32_t check_match_idx_array(const int32_t *stored, const int32_t *current)
{
    if (stored == nullptr || current == nullptr) {
        return 0;
    }
    // Each current entry can be claimed once, so duplicates must meet duplicates: stored
    // {1,1,2,3,4} against {0,1,2,3,4} fails on the second 1.
    bool claimed[5] = {};
    for (int i = 0; i < 5; ++i) {
        bool found = false;
        for (int j = 0; j < 5 && !found; ++j) {
            if (!claimed[j] && current[j] == stored[i]) {
                claimed[j] = true;
                found = true;
            }
        }
        if (!found) {
            return 0;
        }
    }
    return 1;
}

void g3_set_decision_data(const uint8_t *record)
{
    if (record == nullptr) {
        return;
    }
    for (int i = 0; i < 7; ++i) {
        g_learning_policy[i] = get_u16(record + kWordsOffset + 2 * i);
    }
    int32_t stored[5];
    for (int i = 0; i < 5; ++i) {
        stored[i] = get_i32(record + kOrderOffset + 4 * i);
    }
    // The policy words are loaded in any case; a stored order that is not a rearrangement of the
    // current one is dropped and the current order stays.
    if (check_match_idx_array(stored, g_match_index_array)) {
        memcpy(g_match_index_array, stored, sizeof stored);
    }
}

int32_t g3_encrypt_decision_data(uint8_t *out, int32_t length)
{
    G3_LOG(3, "990101==>");
    uint8_t record[G3_DECISION_DATA_SIZE] = {};
    g3_push_decision_data(record);
    bool sealed = key_ready() && AESEncrypt(record, g3_decision_data_key(), sizeof record, G3_DECISION_DATA_KEY_LEN,
                                            G3_IV, AES_MODE_ECB) == AES_OK;
    if (!sealed) {
        // Never hand out the policy in the clear: zeros load as no record.
        memset(record, 0, sizeof record);
        G3_LOG(6, "990102==>Fail");
    }
    if (out != nullptr && length > 0) {
        // At most 64 bytes go out: a length of 40 copies 40 and one of 100 copies 64. A null out,
        // or a length of 0 or less, copies nothing, yet 0 is still returned.
        memcpy(out, record, length < G3_DECISION_DATA_SIZE ? size_t(length) : sizeof record);
    }
    explicit_bzero(record, sizeof record);
    G3_LOG(3, "9901FF==>");
    return 0;
}

int32_t g3_decrypt_decision_data(const uint8_t *in, int32_t length)
{
    G3_LOG(3, "990201==>");
    const g3_option *opt = g_opt;
    if (opt == nullptr) {
        G3_LOG(6, "990203==>NULL");
        return -1022;
    }
    uint8_t record[G3_DECISION_DATA_SIZE] = {};
    bool valid = false;
    // A null record, one shorter than 64 bytes, or no key leaves valid false. Decryption runs on a
    // local copy.
    if (in != nullptr && length >= G3_DECISION_DATA_SIZE && key_ready()) {
        memcpy(record, in, sizeof record);
        valid = AESDecrypt(record, g3_decision_data_key(), sizeof record, G3_DECISION_DATA_KEY_LEN, G3_IV,
                           AES_MODE_ECB) == AES_OK &&
                record[0] == kMagic0 && record[1] == kMagic1;
    }
    // The defaults replace all seven policy words; the match order keeps whatever it held.
    if (!valid) {
        explicit_bzero(record, sizeof record);
        g_learning_policy[0] = uint16_t(opt->match_threshold);
        g_learning_policy[1] = 2;
        g_learning_policy[2] = 0;
        g_learning_policy[3] = 0;
        g_learning_policy[4] = uint16_t(opt->learning_threshold);
        g_learning_policy[5] = uint16_t(opt->verify_param);
        g_learning_policy[6] = 0;
        return -1010;
    }
    G3_LOG(3, "990202==>good");
    g3_set_decision_data(record);
    explicit_bzero(record, sizeof record);
    // A record never lowers the sensor's thresholds.
    if (int32_t(g_learning_policy[4]) < opt->learning_threshold) {
        g_learning_policy[4] = uint16_t(opt->learning_threshold);
    }
    if (int32_t(g_learning_policy[0]) < opt->match_threshold) {
        g_learning_policy[0] = uint16_t(opt->match_threshold);
    }
    G3_LOG(3, "9902FF==>");
    return 0;
}

int32_t set_accuracy_level(int32_t level)
{
    // Asking for the current level changes nothing, even when the g_level_* bounds have been
    // changed since.
    if (level == g_accuracy_level) {
        return 0;
    }
    const int32_t lower[4] = {g_level_0_lower, g_level_1_lower, g_level_2_lower, g_level_3_lower};
    const int32_t upper[4] = {g_level_0_upper, g_level_1_upper, g_level_2_upper, g_level_3_upper};
    // Level 2 gives lower and matching 56 and upper 86. A level outside 0..3 takes level 1's
    // bounds but records g_default_level as the level.
    if (level >= 0 && level <= 3) {
        g_matching_threshold = g_lower_threshold = lower[level];
        g_upper_threshold = upper[level];
        g_accuracy_level = level;
    } else {
        g_matching_threshold = g_lower_threshold = g_level_1_lower;
        g_upper_threshold = g_level_1_upper;
        g_accuracy_level = g_default_level;
    }
    return 0;
}

int32_t IsUnderAttack(int32_t threshold)
{
    return threshold != g_lower_threshold ? 1 : 0;
}

int32_t can_learning(int32_t score, int32_t threshold)
{
    // Both bounds are inclusive: at level 1, score 70 with threshold 46 gives 1, and score 151
    // gives 0.
    return (score >= g_learning_low_th && score <= g_learning_upper_th && threshold == g_lower_threshold) ? 1 : 0;
}

// Moves threshold t by a step taken from score s, then clamps the result to
// g_lower_threshold..g_upper_threshold. A score at or above t lowers t by 1..3 the first time,
// setting state to 1, or by 2..6 once state is nonzero. A score between the lower threshold and t
// lowers it by exactly 1, because the negative quotient is clamped up to 1. A score below the
// lower threshold clears state and raises t by up to 12. State may be null.
int32_t dyth(int32_t t, int32_t s, int32_t *state)
{
    int32_t lo, hi, divisor;
    if (s >= t) {
        if (state != nullptr && *state != 0) {
            lo = 2, hi = 6, divisor = 8;
        } else {
            if (state != nullptr) {
                *state = 1;
            }
            lo = 1, hi = 3, divisor = 16;
        }
    } else if (s >= g_lower_threshold) {
        lo = 1, hi = 3, divisor = 16;
    } else {
        if (state != nullptr) {
            *state = 0;
        }
        lo = -12, hi = 0, divisor = 8;
    }
    // int64 keeps s - t from overflowing, and division truncates toward zero. With t 60: s 100 and
    // state 0 give q 2 and a result of 58; s 30 gives q -3 and a result of 63.
    int64_t q = (int64_t(s) - int64_t(t)) / divisor;
    q = q < lo ? lo : (q > hi ? hi : q);
    const int64_t n = int64_t(t) - q;
    if (n >= g_lower_threshold) {
        return int32_t(n < g_upper_threshold ? n : g_upper_threshold);
    }
    return g_lower_threshold;
}
}
