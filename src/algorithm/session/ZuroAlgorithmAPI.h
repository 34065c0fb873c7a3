// The plain session functions of the host fingerprint algorithm and the
// records the host builds for them. Each forwards its arguments unchanged to
// the g3api_ function of the same meaning (ZuroG3AlgorithmAPI.h).
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Enrolment context: owned by the algorithm from enroll_init to enroll_uninit.
typedef struct g3_enroll_context g3_enroll_context;

// Templates of one verify session.
typedef struct _verify_init_ {
    uint8_t **templates; // packed, encrypted templates
    int32_t *lengths;    // their lengths in bytes
    int32_t count;       // at most 5
} _verify_init_;

// One capture to extract.
typedef struct _extract_info {
    uint8_t *image;           // width x height bytes
    uint8_t *feature_out;     // encrypted probe record
    uint8_t *stack_image_out; // may be null
    int32_t width;
    int32_t height;
    int32_t second_width;
    int32_t second_height;
    int32_t capacity;     // bytes available in feature_out and stack_feature_out
    int32_t feature_size; // out
    int32_t stack_continue;
    int32_t stack_enable;
    int32_t stack_features_wanted;
    uint8_t *stack_feature_out; // may be null
    int32_t stack_feature_size; // out
} _extract_info;

// One match of a probe against the verify database.
typedef struct _verify_info_ {
    uint8_t *probe;
    uint8_t *out_template; // room for an updated template (286720 bytes)
    int32_t probe_size;
    int32_t out_size;      // out
    int32_t score;         // out
    int32_t matched_index; // out
    int32_t updated;       // out
    int32_t extract_result;
    int32_t finger_filter; // -1: every slot
    int32_t second_pass;
    int32_t learning;
    int32_t second_pass_hit;   // out
    int32_t second_pass_score; // out
    int32_t queue_index;       // out
} _verify_info_;

// A fixed-pattern reference as the caller keeps it: a probe record in its
// envelope (probe key).
typedef struct g3_fix_pattern_data {
    int32_t size;  // bytes in data
    uint8_t *data; // from KSAlloc when the algorithm hands it out
} g3_fix_pattern_data;

int32_t algorithm_initialization_by_sensor(const uint8_t *decision_data, int32_t length, uint32_t sensor_type,
                                           int32_t reserved);
int32_t algorithm_initialization(const uint8_t *decision_data, int32_t length, int32_t reserved);
void algorithm_uninitialization(uint8_t *decision_data_out, int32_t length);
int32_t algoAPI_set_sensor_type(int32_t type);

g3_enroll_context *enroll_init(void);
int32_t set_enroll_context(g3_enroll_context *ctx, int32_t id, int32_t value);
int32_t get_enroll_context(g3_enroll_context *ctx, int32_t id, int32_t *out);
int32_t enroll(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx, int32_t *progress,
               int32_t *engine_out);
int32_t enroll_ex(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx, int32_t *progress,
                  int32_t map_width, int32_t map_height, int32_t *dx, int32_t *dy, int32_t *match_score,
                  int32_t *direction, int32_t *engine_out);
int32_t enroll_practice(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                        int32_t ignored, int32_t *engine_out);
uint8_t *get_enroll_template(g3_enroll_context *ctx, int32_t *length);
int32_t enroll_uninit(g3_enroll_context *ctx);

int32_t verify_init(_verify_init_ *templates);
int32_t extract_feature(_extract_info *info);
int32_t verify(_verify_info_ *info);
int32_t verify_uninit(void);
void clear_enroll_db(void);

// Seal a record in / open it from the envelope (g3_lib_record.h).
int32_t encrypt_feature(uint8_t *buffer, int32_t *length, int32_t selector);
int32_t decrypt_feature(uint8_t *buffer, int32_t *length, int32_t selector);

int32_t set_algo_config(int32_t id, int32_t value);

int32_t get_fix_pattern_ref(g3_fix_pattern_data *record);
int32_t set_fix_pattern_ref(const g3_fix_pattern_data *record);

// Auxiliary entry points (g3_aux_api.h).
int32_t enroll_setDB(g3_enroll_context *ctx, _verify_init_ *templates);
int32_t algo_enroll_setDB(g3_enroll_context *ctx, _verify_init_ *templates);
int32_t algorithm_do_other(int32_t id, const uint8_t *input, uint8_t *output);
int32_t algo_wet_finger_detector(const uint8_t *image, int32_t w, int32_t h, int32_t *wet);
int32_t algo_count_percentage_bsd(const uint8_t *image, int32_t w, int32_t h, int32_t *coverage);
int32_t algo_check_vdm_coverage(const uint8_t *image, int32_t w, int32_t h, uint8_t *mask, uint32_t type);
int32_t algo_match_two_image(const uint8_t *image1, int32_t w1, int32_t h1, const uint8_t *image2, int32_t w2,
                             int32_t h2, int32_t *score, int32_t *dx, int32_t *dy, int32_t *rotation);
int32_t algo_check_enroll_template(const uint8_t *stored, uint32_t length);
void set_finger_on(uint8_t state);
int32_t disable_easy_mode(_verify_init_ *templates);

void cleanup_enrolltemp(void);
void clear_verify_data(void);

#ifdef __cplusplus
// The match-on-host API fills these records field by field: their layout is
// part of the interface.
static_assert(offsetof(_verify_init_, lengths) == 8 && offsetof(_verify_init_, count) == 16,
              "_verify_init_ layout");
static_assert(offsetof(_extract_info, width) == 24 && offsetof(_extract_info, capacity) == 40 &&
                  offsetof(_extract_info, feature_size) == 44 && offsetof(_extract_info, stack_enable) == 52 &&
                  offsetof(_extract_info, stack_feature_out) == 64 &&
                  offsetof(_extract_info, stack_feature_size) == 72,
              "_extract_info layout");
static_assert(offsetof(_verify_info_, out_template) == 8 && offsetof(_verify_info_, probe_size) == 16 &&
                  offsetof(_verify_info_, matched_index) == 28 && offsetof(_verify_info_, finger_filter) == 40 &&
                  offsetof(_verify_info_, learning) == 48 && offsetof(_verify_info_, queue_index) == 60 &&
                  sizeof(_verify_info_) == 64,
              "_verify_info_ layout");
#endif

#ifdef __cplusplus
}
#endif
