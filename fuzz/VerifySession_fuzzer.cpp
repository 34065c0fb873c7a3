// Feeds arbitrary bytes to the verify session: one part as the stored
// template (through verify_init) and the rest as the probe (through verify),
// each either as given or sealed first in its envelope under the fixed test
// key (written as the key file of a temporary store), so that the E and G
// readers, matching, learning and repacking all see attacker-chosen records.
// The option record is sensor 29's with ml_descriptor 0 and min_pairs 0, as
// the seeds were written.
//
// Input: flags byte (bit 0 seal the template, bit 1 seal the probe, bits 2..4
// the finger filter - 1, bit 5 learning), template length (16-bit little-
// endian), the template bytes, then the probe bytes.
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
#include "g3_lib_record.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g3fuzz::useTestKeyStore("verify");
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
    if (size < 3 || size > 3 + 2 * 65535) {
        return 0;
    }
    const uint8_t flags = data[0];
    size_t tlen = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    tlen = tlen > size - 3 ? size - 3 : tlen;
    std::vector<uint8_t> tmpl = g3fuzz::sealedIf(data + 3, tlen, (flags & 1) != 0, G3_TEMPLATE_KEY_SELECTOR);
    std::vector<uint8_t> probe =
        g3fuzz::sealedIf(data + 3 + tlen, size - 3 - tlen, (flags & 2) != 0, G3_PROBE_KEY_SELECTOR);

    uint8_t *ptrs[1] = {tmpl.empty() ? nullptr : tmpl.data()};
    int32_t lens[1] = {static_cast<int32_t>(tmpl.size())};
    _verify_init_ vi{ptrs, lens, 1};
    if (verify_init(&vi) != 0) {
        abort();
    }
    std::vector<uint8_t> out(286720, 0);
    _verify_info_ v{};
    v.probe = probe.empty() ? nullptr : probe.data();
    v.probe_size = static_cast<int32_t>(probe.size());
    v.out_template = out.data();
    v.matched_index = -1;
    v.finger_filter = ((flags >> 2) & 7) - 1;
    v.learning = (flags >> 5) & 1;
    v.queue_index = -1;
    const int32_t rc = verify(&v);
    const bool known = rc == 0 || rc == 104 || rc == -1007 || rc == -1008 || rc == -1009 || rc == -1010 ||
                       rc == -1027 || rc == -1000;
    if (!known || v.out_size < 0 || v.out_size > 286720 || (rc != 0 && v.out_size != 0) ||
        (rc == 0 && v.matched_index != 0 && v.matched_index != -1)) {
        abort();
    }
    if (verify_uninit() != 0) {
        abort();
    }
    return 0;
}
