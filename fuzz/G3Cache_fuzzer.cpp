// Feeds arbitrary bytes to g3api_cache_add: a packed cache and a probe, each
// either as given or sealed first in its envelope under the fixed test key
// (written as the key file of a temporary store), so the cache's E reader,
// the probe's G reader, the insertion and the repacking all see attacker-
// chosen records. The option record is sensor 29's with ml_descriptor 0 and
// min_pairs 0, as the seeds were written.
//
// Input: flags byte (bit 0 seal the cache, bit 1 seal the probe), maximum
// byte, count byte, cache length (16-bit little-endian), the cache bytes, then
// the probe bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "G3TestKeyStore.h"
#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_keys.h"
#include "g3_learning_api.h"
#include "g3_lib_record.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g3fuzz::useTestKeyStore("cache");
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
    if (size < 5) {
        return 0;
    }
    const uint8_t flags = data[0];
    const int32_t maximum = data[1] % 70;
    const int32_t count = data[2] % 70;
    size_t clen = static_cast<size_t>(data[3]) | (static_cast<size_t>(data[4]) << 8);
    clen = clen > size - 5 ? size - 5 : clen;
    std::vector<uint8_t> cache = g3fuzz::sealedIf(data + 5, clen, (flags & 1) != 0, G3_TEMPLATE_KEY_SELECTOR);
    std::vector<uint8_t> probe =
        g3fuzz::sealedIf(data + 5 + clen, size - 5 - clen, (flags & 2) != 0, G3_PROBE_KEY_SELECTOR);

    std::vector<uint8_t> buffer(G3_MAX_ENVELOPE_SIZE, 0);
    memcpy(buffer.data(), cache.data(), cache.size());
    g3_cache_info info{static_cast<int32_t>(cache.size()), count, buffer.data()};
    _verify_info_ v{};
    v.probe = probe.empty() ? nullptr : probe.data();
    v.probe_size = static_cast<int32_t>(probe.size());
    const g3_cache_info before = info;
    const int32_t rc = g3api_cache_add(&info, &v, maximum);
    if (rc == 0) {
        if (info.count < 1 || info.count > G3_MAX_CACHE_SETS || info.size < 1 ||
            info.size > G3_MAX_ENVELOPE_SIZE) {
            abort();
        }
        g3_enroll_feature *list = nullptr;
        if (g3_unpack_enroll_template(&list, buffer.data(), info.size, nullptr) != 0) {
            abort();
        }
        g3_free_enroll_feature(list);
    } else if (rc > 0 || info.size != before.size || info.count != before.count) {
        abort(); // a refused insertion leaves the caller's cache alone
    }
    return 0;
}
