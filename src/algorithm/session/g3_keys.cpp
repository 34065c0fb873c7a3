/*
 * Keeps the algorithm's keys in one process-wide buffer filled from the key file. The three
 * getters return fixed offsets into that buffer, so a pointer taken earlier sees a later reload or
 * clear.
 */
#include "g3_keys.h"

#include "CommUtil_KeyFile.h"

#include <string.h>

namespace {

uint8_t g_keys[G3_KEY_FILE_SIZE];
bool g_loaded = false;

} // namespace

extern "C" {

const uint8_t G3_IV[8] = {0x47, 0x33, 0x49, 0x56, 0x5A, 0x75, 0x72, 0x6F};

int32_t g3_load_keys(void)
{
    // The key file is read into a local buffer first, so g_keys is written only after a successful
    // load and the local copy is wiped afterwards.
    uint8_t fresh[G3_KEY_FILE_SIZE];
    const int32_t rc = CommUtil_LoadOrCreateKeyFile(G3_KEY_FILE_NAME, fresh, sizeof fresh);
    if (rc != KEYFILE_OK) {
        g3_clear_keys();
        return -1000;
    }
    memcpy(g_keys, fresh, sizeof g_keys);
    explicit_bzero(fresh, sizeof fresh);
    g_loaded = true;
    return 0;
}

int32_t g3_keys_loaded(void)
{
    return g_loaded ? 1 : 0;
}

void g3_clear_keys(void)
{
    explicit_bzero(g_keys, sizeof g_keys);
    g_loaded = false;
}

const uint8_t *g3_decision_data_key(void)
{
    return g_keys;
}

const uint8_t *g3_template_key(void)
{
    return g_keys + G3_DECISION_DATA_KEY_LEN;
}

const uint8_t *g3_probe_key(void)
{
    return g_keys + G3_DECISION_DATA_KEY_LEN + G3_TEMPLATE_KEY_LEN;
}
}
