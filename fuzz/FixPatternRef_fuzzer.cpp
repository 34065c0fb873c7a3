// Feeds arbitrary bytes to the fixed-pattern reference reader as the caller's
// stored reference, under a fixed test key (written as the key file of a
// temporary store) so that seeds sealed with that key reach the G reader. An
// accepted reference must hand out again, read back to the same entries, and
// survive the finder against itself; a refused one must leave no reference.
// The option record is sensor 29's with ml_descriptor 0, as the seeds were
// written.
#include <cstdint>
#include <cstdio>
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
#include "g3_spd.h"

namespace
{
void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

std::vector<uint8_t> entriesOf(const g3_features *s)
{
    const auto *p = reinterpret_cast<const uint8_t *>(s->entries);
    return std::vector<uint8_t>(p, p + sizeof(g3_feature) * static_cast<size_t>(s->count));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g3fuzz::useTestKeyStore("fixpattern");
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
    // An exact copy, so a read past the stated size is caught.
    std::vector<uint8_t> copy(data, data + size);
    g3_fix_pattern_data in{static_cast<int32_t>(size), size > 0 ? copy.data() : nullptr};
    g_fixed_pattern_enable = 0;
    const int32_t rc = set_fix_pattern_ref(&in);
    check(g_fixed_pattern_enable == 1);
    if (rc != 0) {
        check(g_fixed_pattern_ref == nullptr);
        return 0;
    }
    check(g_fixed_pattern_ref != nullptr);
    check(set_fix_pattern_ref(&in) == -1004);
    const std::vector<uint8_t> held = entriesOf(g_fixed_pattern_ref);

    // The finder against a copy of itself: every valid entry has its twin.
    g3_features *probe = g3_clone_features(g_fixed_pattern_ref);
    check(probe != nullptr);
    int32_t pct = -1;
    const int32_t revoked = g3_fix_pattern_finder(g_fixed_pattern_ref, probe, g_opt, &pct);
    check(revoked >= 0 && revoked <= probe->count && pct >= 0 && pct <= 128);
    g3_free_features(probe);

    g3_fix_pattern_data out{};
    const int32_t got = get_fix_pattern_ref(&out);
    if (got != 0) {
        // Too long to hand out, or a set the writer refuses: kept.
        check(got == -1008 || got == -1010);
        check(g_fixed_pattern_ref != nullptr && g_fixed_pattern_enable == 1);
        g3_free_features(g_fixed_pattern_ref);
        g_fixed_pattern_ref = nullptr;
        return 0;
    }
    check(g_fixed_pattern_ref == nullptr && g_fixed_pattern_enable == 0);
    check(out.data != nullptr && out.size > 0);
    check(set_fix_pattern_ref(&out) == 0);
    check(entriesOf(g_fixed_pattern_ref) == held);
    KSFree(out.data);
    g3_free_features(g_fixed_pattern_ref);
    g_fixed_pattern_ref = nullptr;
    return 0;
}
