// The g3api_ functions of the host fingerprint algorithm: one process-wide
// instance with its API state, option record and sensor geometry.
#pragma once
#include <stdint.h>

#include "ZuroAlgorithmAPI.h"
#include "g3_sensor_config.h"

#ifdef __cplusplus
extern "C" {
#endif

// API states.
#define G3_STATE_UNINITIALISED 2147483647
// States between which sessions move. G3_STATE_UNINITIALISED is INT32_MAX, outside this range.
// g3api_algo_enroll_setDB needs ENROLLING and sets IDLE only around its call to g3api_verify_init.
#define G3_STATE_IDLE 7000
#define G3_STATE_ENROLLING 7001
#define G3_STATE_ENROLLED 7002
#define G3_STATE_VERIFYING 7003

// Table id of the match-prediction weights.
#define G3_TABLE_MATCH_PREDICT 2101

// Must equal the number of SENSOR_NAME entries, because both name lookups index the table with it.
#define G3_SENSOR_NAME_COUNT 37
extern const char *const SENSOR_NAME[G3_SENSOR_NAME_COUNT];

// Defined in ZuroG3AlgorithmAPI.cpp and shared by every session unit.
extern int32_t g_g3_algo_api_state;
extern g3_option *g_opt;
extern int32_t g_g3_sensor_type;
extern int32_t g_sensor_width;
extern int32_t g_sensor_height;
extern int32_t g_stretch_width;
extern int32_t g_stretch_height;

// The verify queue: allocated at initialisation only when the flag is set.
struct g3_verify_queue;
// When nonzero, initialisation allocates g_queue_list if it is still null. Set through
// g3api_algorithm_do_other.
extern uint8_t g_verify_queue_alloc;
extern struct g3_verify_queue *g_queue_list;
struct g3_verify_queue *alloc_queue_list(void);
void free_queue_list(struct g3_verify_queue *list);

// A second call without an uninitialisation in between returns -1022.
int32_t g3api_algorithm_initialization_by_sensor(const uint8_t *decision_data, int32_t length, uint32_t sensor_type,
                                                 int32_t reserved);
// Writes the sealed decision data into the caller's buffer of length bytes, then drops the keys.
void g3api_algorithm_uninitialization(uint8_t *decision_data_out, int32_t length);
int32_t g3api_load_table(int32_t id, const void *table);
// Needs the option record, so it fails with -1022 before initialisation has allocated one.
int32_t g3_algoAPI_set_sensor_type(int32_t type);
int32_t g3api_set_accuracy_level(void);

// Session entry points (enrolment, verify, configuration).
g3_enroll_context *g3api_enroll_init(void);
int32_t g3api_set_enroll_context(g3_enroll_context *ctx, int32_t id, int32_t value);
int32_t g3api_get_enroll_context(g3_enroll_context *ctx, int32_t id, int32_t *out);
int32_t g3api_enroll(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx, int32_t *progress,
                     int32_t *engine_out);
int32_t g3api_enroll_ex(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                        int32_t *progress, int32_t map_width, int32_t map_height, int32_t *dx, int32_t *dy,
                        int32_t *match_score, int32_t *direction, int32_t *engine_out);
int32_t g3api_enroll_practice(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                              int32_t ignored, int32_t *engine_out);
uint8_t *g3api_get_enroll_template(g3_enroll_context *ctx, int32_t *length);
int32_t g3api_enroll_uninit(g3_enroll_context *ctx);
// Also called by g3api_algo_enroll_setDB while it briefly sets the state to idle.
int32_t g3api_verify_init(_verify_init_ *templates);
int32_t g3api_extract_feature(_extract_info *info);
int32_t g3api_verify(_verify_info_ *info);
int32_t g3api_verify_uninit(void);
void g3api_clear_enroll_db(void);
int32_t g3api_set_algo_config(int32_t id, int32_t value);
int32_t g3api_get_algo_config(int32_t id, int32_t *out);

#ifdef __cplusplus
}
#endif
