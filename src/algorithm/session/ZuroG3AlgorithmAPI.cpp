// Initialisation, uninitialisation and table loading of the host algorithm,
// with the process-wide API state. The sessions live in their own units.
#include "ZuroG3AlgorithmAPI.h"

#include "KernelSysLib.h"
#include "g3_keys.h"
#include "g3_sys.h"

#include <stddef.h>

#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

extern "C" {

// Indexed by sensor type. Entry 0 is the fallback name, and the entry count must equal
// G3_SENSOR_NAME_COUNT so that both sensor_name here and version_sensor_name in the auxiliary unit
// stay inside the table.
const char *const SENSOR_NAME[G3_SENSOR_NAME_COUNT] = {
    "Unknow", "ET300",   "ET310",    "ET320",   "ET505",  "ET510",   "ET511",  "ET516",  "ET516M", "ET512",
    "ET519",  "ET702old", "ET517",   "ET518",   "ET538",  "SP",      "ET725",  "ET600",  "ET601",  "VO520",
    "ET727",  "ET523",   "ET522",    "ZA616",   "ET613",  "ET516M0", "VO520M0", "ET613Q", "ET525", "RI528",
    "RI528_G6", "ET713", "ET701",    "ET702",   "ET602",  "ET617",   "ET617_G6",
};

// Initialisation runs only while this still holds G3_STATE_UNINITIALISED, and uninitialisation
// puts that value back.
int32_t g_g3_algo_api_state = G3_STATE_UNINITIALISED;
// Allocated by initialisation when null, and freed and reset to null by uninitialisation or by a
// failed sensor-type step. Entry points that read it test for null first.
g3_option *g_opt = nullptr;
int32_t g_g3_sensor_type = 0;
// Default sensor and stretch geometry; nothing in this file writes these.
int32_t g_sensor_width = 103;
int32_t g_sensor_height = 52;
int32_t g_stretch_width = 176;
int32_t g_stretch_height = 88;
// Written by g3api_algorithm_do_other and read only at initialisation, so a change takes effect at
// the next initialisation that finds no queue.
uint8_t g_verify_queue_alloc = 0;
struct g3_verify_queue *g_queue_list = nullptr;

// The type is stored before the options are applied, so g_g3_sensor_type holds the new type even
// when -1023 is returned. Returns -1022 without touching anything when there is no option record.
int32_t g3_algoAPI_set_sensor_type(int32_t type)
{
    G3_LOG(3, "990601==>");
    if (g_opt == nullptr) {
        G3_LOG(6, "990603==>NULL");
        return -1022;
    }
    g_g3_sensor_type = type;
    // An unsupported type keeps the defaults of type 0 with its own type code.
    (void)g3api_set_opt(type, g_opt);
    // Checked only after the sensor's options are applied: it rejects a sensor whose template size
    // limit is larger than G3_MAX_TEMPLATE_SIZE.
    if (g_opt->template_size_limit > G3_MAX_TEMPLATE_SIZE) {
        G3_LOG(6, "990602==>");
        return -1023;
    }
    G3_LOG(3, "9906FF==>");
    return 0;
}

static const char *sensor_name(uint32_t type)
{
    // The parameter is unsigned, so any type at or past the count, including a caller's negative
    // value, gets entry 0.
    return type < G3_SENSOR_NAME_COUNT ? SENSOR_NAME[type] : SENSOR_NAME[0];
}

// Policy words 3, 2, 4, 0, 5 and 1 after a six-character code.
#define G3_LOG_POLICY(code)                                                                                    \
    G3_LOG(3, code "==>%d %d %d %d %d %d", g_learning_policy[3], g_learning_policy[2], g_learning_policy[4], \
           g_learning_policy[0], g_learning_policy[5], static_cast<int16_t>(g_learning_policy[1]))

// Steps run in this order: state check, keys, option record, sensor type, queue, idle state,
// decision data. Every failure after the keys load clears them. A sensor-type failure also frees
// the option, so the state stays uninitialised and a retry starts from the beginning.
int32_t g3api_algorithm_initialization_by_sensor(const uint8_t *decision_data, int32_t length, uint32_t sensor_type,
                                                 int32_t reserved)
{
    (void)reserved;
    G3_LOG(4, "990701==>%s non-neon", sensor_name(sensor_type));
    if (g_g3_algo_api_state != G3_STATE_UNINITIALISED) {
        return -1022;
    }
    // The per-installation keys: without them nothing can be sealed.
    if (g3_load_keys() != 0) {
        G3_LOG(6, "990703==>key file");
        return -1000;
    }
    // An option record that is still allocated is reused rather than allocated again.
    if (g_opt == nullptr) {
        g_opt = g3_alloc_option();
        if (g_opt == nullptr) {
            G3_LOG(6, "990702==>");
            g3_clear_keys();
            return -1000;
        }
    }
    const int32_t rc = g3_algoAPI_set_sensor_type(static_cast<int32_t>(sensor_type));
    if (rc != 0) {
        G3_LOG(6, "990702==>");
        g3_free_option(g_opt);
        g_opt = nullptr;
        g3_clear_keys();
        return rc;
    }
    if (g_verify_queue_alloc != 0 && g_queue_list == nullptr) {
        G3_LOG(3, "990702==>");
        g_queue_list = alloc_queue_list();
    }
    // The state becomes idle before the decision data is read, so an unreadable record never fails
    // initialisation.
    g_g3_algo_api_state = G3_STATE_IDLE;
    // Not a valid record (none yet, foreign key, damaged): the sensor's defaults.
    (void)g3_decrypt_decision_data(decision_data, length);
    G3_LOG_POLICY("9907FF");
    return 0;
}

// Undoes initialisation in this order: option and queue are freed, the state is reset, and the
// decision data is sealed into the caller's buffer. Sealing comes before g3_clear_keys because the
// keys are needed for it.
void g3api_algorithm_uninitialization(uint8_t *decision_data_out, int32_t length)
{
    G3_LOG(3, "990801==>");
    g3_free_option(g_opt);
    g_opt = nullptr;
    if (g_queue_list != nullptr) {
        G3_LOG(3, "990802==>");
        free_queue_list(g_queue_list);
        g_queue_list = nullptr;
    }
    g_g3_algo_api_state = G3_STATE_UNINITIALISED;
    g3_encrypt_decision_data(decision_data_out, length);
    G3_LOG_POLICY("9908FF");
    g3_clear_keys();
}

// Only G3_TABLE_MATCH_PREDICT stores anything. The caller's pointer itself goes into g_opt, so the
// table must stay alive as long as the option record uses it. Any other id is logged and gets 0.
// The log reads five int32 words, so the table must hold at least five.
int32_t g3api_load_table(int32_t id, const void *table)
{
    if (table == nullptr) {
        return -1028;
    }
    const int32_t *words = static_cast<const int32_t *>(table);
    G3_LOG(3, "995401==>%d %d", id, g_g3_sensor_type);
    G3_LOG(3, "995402==>%d %d %d %d %d", words[0], words[1], words[2], words[3], words[4]);
    if (id == G3_TABLE_MATCH_PREDICT) {
        if (g_opt == nullptr) {
            G3_LOG(6, "995403==>NULL");
            return -1022;
        }
        g_opt->predict_weights = words;
    }
    G3_LOG(3, "9954FF==>");
    return 0;
}

// Only logs; it always returns 0.
int32_t g3api_set_accuracy_level(void)
{
    G3_LOG(3, "992401==>");
    return 0;
}
}
