// Feeds arbitrary bytes to the R record reader (first byte: descriptor size).
// An accepted environment must write a record of the same length that reads
// back; a refused one must be left empty.
#include "G3RecordFuzz.h"
#include "g3_enroll.h"
#include "g3_learning_api.h"

namespace
{
void release(g3_enroll_environment *env)
{
    g3_free_enroll_feature(env->result);
    env->result = nullptr;
    g3_free_enroll_environment(env);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7; // quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const g3_option opt = g3fuzz::optionFor(data[0]);
    g3_enroll_environment *env = g3_enroll_init2();
    if (env == nullptr) {
        return 0;
    }
    const int32_t rc = g3_decompress_enroll_environment(env, data + 1, size - 1, &opt);
    if (rc == 0) {
        uint8_t *buf = nullptr;
        int32_t n = 0;
        if (g3_compress_enroll_environment(env, &buf, &n, &opt) != 0) {
            abort();
        }
        g3_enroll_environment *again = g3_enroll_init2();
        if (again == nullptr ||
            g3_decompress_enroll_environment(again, buf, static_cast<size_t>(n), &opt) != 0 ||
            again->capacity != env->capacity || again->set_count != env->set_count) {
            abort();
        }
        uint8_t *buf2 = nullptr;
        int32_t n2 = 0;
        if (g3_compress_enroll_environment(again, &buf2, &n2, &opt) != 0 || n2 != n ||
            memcmp(buf, buf2, static_cast<size_t>(n)) != 0) {
            abort();
        }
        KSFree(buf);
        KSFree(buf2);
        release(again);
    } else if (rc != -1001 && rc != -1000 && rc != -1002) {
        abort();
    } else if (env->capacity != 0 || env->sets != nullptr || env->result != nullptr) {
        abort();
    }
    release(env);
    return 0;
}
