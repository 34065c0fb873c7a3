// Feeds two packed templates of arbitrary bytes to the duplicate check of two
// templates, each either as given or sealed first in its envelope under the
// fixed test key (written as the key file of a temporary store), so that the
// envelope opener, the E reader and the template comparison all see
// attacker-chosen records. Each template is an exact heap copy.
//
// Input: flags byte (bit 0 seal A, bit 1 seal B, bit 2 pass a threshold),
// length of A (16-bit little-endian), A's bytes, then B's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "FuzzInput.h"
#include "G3TestKeyStore.h"
#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "g3_keys.h"
#include "g3_lib_record.h"
#include "g3_swipe.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g3fuzz::useTestKeyStore("dupcheck");
    g_log_level = 7;
    const uint8_t zeros[64] = {};
    if (algorithm_initialization_by_sensor(zeros, 64, 29, 0) != 0) {
        abort();
    }
    g_opt->ml_descriptor = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 3 + 2 * 65535) {
        return 0;
    }
    const uint8_t flags = data[0];
    size_t alen = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    alen = alen > size - 3 ? size - 3 : alen;
    const std::vector<uint8_t> a =
        g3fuzz::sealedIf(data + 3, alen, (flags & 1) != 0, G3_TEMPLATE_KEY_SELECTOR);
    const std::vector<uint8_t> b =
        g3fuzz::sealedIf(data + 3 + alen, size - 3 - alen, (flags & 2) != 0, G3_TEMPLATE_KEY_SELECTOR);
    auto ca = fuzzsupport::exactCopy(a.data(), a.size());
    auto cb = fuzzsupport::exactCopy(b.data(), b.size());
    const int32_t threshold = 40;
    const int32_t rc = g3api_algo_enroll_duplicate_check(ca.get(), cb.get(), static_cast<int32_t>(a.size()),
                                                         static_cast<int32_t>(b.size()),
                                                         (flags & 4) != 0 ? &threshold : nullptr);
    const bool known = rc == 101 || rc == 104 || (rc <= -1000 && rc >= -1030);
    if (!known) {
        abort();
    }
    return 0;
}
