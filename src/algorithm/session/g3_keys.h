// The algorithm's keys. They are settings whose default is made once per
// installation: the 88-byte key file "algorithm.key" in the driver's store
// directory holds the decision-data key (24 bytes), then the template key and
// the probe key (32 bytes each). Losing the file makes stored templates
// unreadable (enrol again) and loads the default thresholds.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define G3_KEY_FILE_NAME "algorithm.key"
#define G3_DECISION_DATA_KEY_LEN 24
#define G3_TEMPLATE_KEY_LEN 32
#define G3_PROBE_KEY_LEN 32
#define G3_KEY_FILE_SIZE (G3_DECISION_DATA_KEY_LEN + G3_TEMPLATE_KEY_LEN + G3_PROBE_KEY_LEN)

// The 8-byte vector handed to the cipher with the keys (ECB ignores it).
extern const uint8_t G3_IV[8];

// Reads the key file, creating it on the first run. 0, or -1000 when it can
// neither be read nor created (the keys are then cleared).
int32_t g3_load_keys(void);
// 1 when the keys are in memory.
int32_t g3_keys_loaded(void);
// Wipes the keys from memory.
void g3_clear_keys(void);

// The keys in memory; all zero until g3_load_keys succeeds.
const uint8_t *g3_decision_data_key(void);
const uint8_t *g3_template_key(void);
const uint8_t *g3_probe_key(void);

#ifdef __cplusplus
}
#endif
