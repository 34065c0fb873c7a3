// Run-time configuration of an initialised algorithm: the capture count of
// the next enrolment, the stored-image switch, the match and learning
// thresholds, and an accuracy level that sets both thresholds from a
// per-sensor table.
#include "KernelSysLib.h"
#include "g3_session.h"
#include "g3_sys.h"

#define G3_LOG_FILE "ZuroG3AlgorithmAPI.cpp"

namespace
{

constexpr int32_t kBadSetting = -1889;
constexpr int32_t kLevels = 6;

// One sensor's accuracy levels: the threshold, the prediction mode and the
// verify-queue switch of each level.
struct LevelRow {
    int32_t sensor_type;
    uint16_t threshold[kLevels];
    int32_t predict_mode[kLevels];
    uint8_t queue[kLevels];
};
const LevelRow kLevelRows[] = {
    {29, {800, 900, 1000, 1100, 1300, 1800}, {4, 4, 3, 5, 5, 5}, {1, 1, 1, 0, 0, 0}},
    {23, {500, 600, 700, 800, 1000, 1500}, {4, 4, 3, 5, 5, 5}, {1, 1, 1, 0, 0, 0}},
};
// Other sensors: offsets from score_base, in unsigned 16-bit arithmetic.
const int32_t kBaseOffsets[kLevels] = {-200, -100, 0, 100, 200, 400};

void setThresholds(uint16_t t)
{
    g_learning_policy[0] = t;
    g_learning_policy[4] = t;
    g_opt->match_threshold = t;
    g_opt->learning_threshold = t;
}

int32_t setLevel(int32_t value)
{
    g_learning_policy[1] = static_cast<uint16_t>(static_cast<int16_t>(value));
    g_opt->normalize_score = 1;
    const uint16_t level = static_cast<uint16_t>(value);
    if (level >= kLevels) {
        return kBadSetting;
    }
    for (const LevelRow &row : kLevelRows) {
        if (row.sensor_type == g_g3_sensor_type) {
            setThresholds(row.threshold[level]);
            g_opt->predict_mode = row.predict_mode[level];
            if (g_verify_queue_alloc != 0) {
                g_verify_queue_enable = row.queue[level];
            }
            return 0;
        }
    }
    setThresholds(static_cast<uint16_t>(g_opt->score_base + kBaseOffsets[level]));
    return 0;
}

} // namespace

extern "C" {

int32_t g3api_set_algo_config(int32_t id, int32_t value)
{
    G3_LOG(3, "994601==>%d %d", id, value);
    if (g_opt == nullptr) {
        return -1022;
    }
    switch (id) {
    case 2000:
        g_opt->keep_image = value;
        break;
    case 2001:
        g_init_max_enroll = value;
        break;
    case 2002:
        setThresholds(static_cast<uint16_t>(value));
        break;
    case 2003:
        g_opt->config_value = value;
        break;
    case 2004:
        g_opt->merge_score = value;
        break;
    case 2005:
        return setLevel(value);
    default:
        return kBadSetting;
    }
    G3_LOG(3, "9946FF==>");
    return 0;
}

int32_t g3api_get_algo_config(int32_t id, int32_t *out)
{
    G3_LOG(3, "995101==>%d", id);
    if (g_opt == nullptr || out == nullptr) {
        return g_opt == nullptr ? -1022 : -1007;
    }
    int32_t value = 0;
    switch (id) {
    case 2000:
        value = g_opt->keep_image;
        break;
    case 2001:
        value = g_init_max_enroll;
        break;
    case 2002:
        value = g_learning_policy[0];
        break;
    case 2003:
        value = g_opt->config_value;
        break;
    case 2004:
        value = g_opt->merge_score;
        break;
    case 2005:
        value = static_cast<int16_t>(g_learning_policy[1]);
        break;
    default:
        return kBadSetting;
    }
    *out = value;
    G3_LOG(3, "9951FF==>%d", value);
    return 0;
}

} // extern "C"
