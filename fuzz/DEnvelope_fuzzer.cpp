// Feeds arbitrary bytes to the envelope opener and to the template and probe
// routines behind it, under a fixed test key (written as the key file of a
// temporary store), so that seeds sealed with that key reach the G and E
// readers. The option record is sensor 29's with ml_descriptor 0 and min_pairs 0,
// as the seeds were written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "G3TestKeyStore.h"
#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_keys.h"
#include "g3_lib_record.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g3fuzz::useTestKeyStore("envelope");
    g_log_level = 7; // quiet
    const uint8_t zeros[64] = {};
    if (algorithm_initialization_by_sensor(zeros, 64, 29, 0) != 0) {
        abort();
    }
    g_opt->ml_descriptor = 0;
    g_opt->min_pairs = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > G3_MAX_ENVELOPE_SIZE + 1) {
        return 0;
    }
    const int32_t length = static_cast<int32_t>(size);
    for (int32_t selector : {0, 1}) {
        std::vector<uint8_t> copy(data, data + size);
        copy.resize(size + 1);
        int32_t n = length;
        const int32_t rc = g3api_decrypt_feature(copy.data(), &n, selector);
        if (rc == 0 ? (n < 0 || n + 5 != length) : (rc != -1008 && rc != -1010)) {
            abort();
        }
    }
    g3_enroll_feature *list = nullptr;
    uint8_t easy = 0;
    const int32_t tpl = g3_unpack_enroll_template(&list, size > 0 ? data : nullptr, length, &easy);
    if (tpl == 0 && (list == nullptr || list->count < 1 || list->count > G3_MAX_ENROLL_SETS)) {
        abort();
    }
    g3_free_enroll_feature(list);
    g3_features *probe = nullptr;
    const int32_t prb = g3_unpack_verify_template(&probe, size > 0 ? data : nullptr, length);
    if ((prb == 0) != (probe != nullptr)) {
        abort();
    }
    g3_free_features(probe);
    return 0;
}
