// Feeds arbitrary bytes to the decision-data loader, both as a stored
// (encrypted) record of any length and as a plain record sealed under the
// installation key, so the magic check, the match-order test and the
// threshold raise all see attacker-chosen content. After every load the
// match order must still be a rearrangement of 0..4 and the thresholds in
// effect never below the sensor's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "AES.h"
#include "KernelSysLib.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_keys.h"
#include "g3_sys.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/zel-fuzz-decision-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        abort();
    }
    setenv("ZEL_T7410_STORAGE_DIR", dir, 1);
    g_log_level = 7; // quiet
    const uint8_t zeros[64] = {};
    if (algorithm_initialization_by_sensor(zeros, 64, 29, 0) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const bool sealInput = (data[0] & 1) != 0;
    std::vector<uint8_t> record(data + 1, data + size);
    if (sealInput) {
        record.resize(64, 0);
        AESEncrypt(record.data(), g3_decision_data_key(), 64, G3_DECISION_DATA_KEY_LEN, G3_IV, AES_MODE_ECB);
    }
    const int32_t length = static_cast<int32_t>(record.size());
    const int32_t rc = g3_decrypt_decision_data(record.empty() ? nullptr : record.data(), length);
    if (rc != 0 && rc != -1010) {
        abort();
    }
    const int32_t identity[5] = {0, 1, 2, 3, 4};
    if (!check_match_idx_array(g_match_index_array, identity)) {
        abort();
    }
    if (g_learning_policy[0] < g_opt->match_threshold || g_learning_policy[4] < g_opt->learning_threshold) {
        abort();
    }
    uint8_t out[64];
    g3_encrypt_decision_data(out, 64);
    return 0;
}
